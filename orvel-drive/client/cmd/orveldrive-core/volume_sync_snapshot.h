// The volume sync snapshot line, written after every reconciliation pass
// of the coordinator's volume list: the sync state counts of all listed
// volumes and, at most once a minute, every volume with its state.
//
//   [core] volume sync snapshot total=2 authoritative=true device_enabled=true enabled=1
//     not_enabled=1 syncing=0 synced=1 sync_failed=0 full=true volumes=[{id=7 name="a" ...} ...]
//
// Thread safety: called from the coordinator's reconciliation task only,
// one pass at a time.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "orvel-drive/client/core/coordinator/coordinator.h"
#include "orvel-drive/client/core/rpc/methods.h"

namespace orveldrive::corecmd {

// What the line reads of the sync control service; never asks the backend.
class VolumeSyncStatusSource {
 public:
  virtual ~VolumeSyncStatusSource() = default;
  virtual base::Result<bool> CachedDeviceSyncEnabled() = 0;
  virtual base::Result<std::vector<rpc::VolumeSyncStatusResult>> CachedVolumeSyncStatuses(
      const std::vector<std::string>& volume_ids) = 0;
};

inline constexpr base::Duration kVolumeSyncFullListingInterval = std::chrono::seconds(60);

class VolumeSyncSnapshotLogger {
 public:
  explicit VolumeSyncSnapshotLogger(base::Clock& clock = base::SystemClock()) : clock_(clock) {}

  // states: volume id to worker state ("paused" for paused volumes).
  void Log(VolumeSyncStatusSource& sync, const std::map<std::string, coordinator::VolumeState>& states,
           const coordinator::VolumeList& list);

 private:
  base::Clock& clock_;
  base::Time next_full_at_{};
};

}  // namespace orveldrive::corecmd
