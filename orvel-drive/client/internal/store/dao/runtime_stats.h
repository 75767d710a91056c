// Runtime statistics read from the per-volume queue counters that the
// ledger's triggers keep, plus the earliest and latest rows per volume.
// All reads run on the read side and are counted as "runtime_stats".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/internal/store/db.h"

namespace orveldrive::dao {

struct RuntimeCounts {
  int64_t VolumeCount = 0;
  int64_t PendingScanCount = 0;
  int64_t PendingUploadCount = 0;
  int64_t PendingApplyCount = 0;
  int64_t FileTooLargeCount = 0;
  int64_t ErrorFileCount = 0;
  friend bool operator==(const RuntimeCounts&, const RuntimeCounts&) = default;
};

struct VolumeRuntimeCounts {
  std::string VolumeID;
  int64_t PendingScanCount = 0;
  int64_t PendingUploadCount = 0;
  int64_t PendingApplyCount = 0;
  int64_t FileTooLargeCount = 0;
  int64_t ErrorFileCount = 0;
  int64_t ScanErrorCount = 0;
  int64_t StuckChangeCount = 0;
  int64_t OldestScanAtMs = 0;
  int64_t OldestUploadAtMs = 0;
  int64_t OldestApplyAtMs = 0;
  int64_t OldestStuckAtMs = 0;
  int64_t LastProgressAtMs = 0;
  std::string LastProgressKind;
  std::string LastFailureCode;
  std::string LastFailureStage;
  int64_t LastFailureAtMs = 0;
  int64_t FailureSinceAtMs = 0;
  std::string RetryState;
  friend bool operator==(const VolumeRuntimeCounts&, const VolumeRuntimeCounts&) = default;
};

// Queued and failed work of one volume, from its queue counters.
struct QueueStatusCounts {
  int64_t Pending = 0;  // pending uploads and applies
  int64_t Failed = 0;   // failed uploads, applies and scans, and files too large
  friend bool operator==(const QueueStatusCounts&, const QueueStatusCounts&) = default;
};

class RuntimeStatsDAO {
 public:
  explicit RuntimeStatsDAO(store::DB* db) : db_(db) {}
  base::Result<RuntimeCounts> Counts();
  // The first limit volumes by id and the number of bound volumes.
  base::Result<std::pair<std::vector<VolumeRuntimeCounts>, int64_t>> VolumeCounts(int limit);
  base::Result<std::vector<VolumeRuntimeCounts>> AllVolumeCounts();
  // One entry per volume that has a counter row (pending scans are not
  // counted); cheap enough for every status request. Read side, under the
  // read deadline taken from ctx.
  base::Result<std::map<std::string, QueueStatusCounts>> SyncStatusCounts(const base::Context& ctx);

 private:
  store::DB* db_;
};
inline RuntimeStatsDAO NewRuntimeStatsDAO(store::DB* db) { return RuntimeStatsDAO(db); }

// The per-volume statement (exposed for query plan tests).
extern const char* const kVolumeRuntimeCountsSQL;

}  // namespace orveldrive::dao
