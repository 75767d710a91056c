// The root health gate of one running volume: the guard its pipeline
// stages call before touching the volume root.
//
// Check runs the preparer's health check (RootHealthChecker) and turns it
// into nil ("healthy") or an error, and keeps that answer for a
// time-to-live, so frequent guards cost one check per time-to-live; errors
// are kept like successes. CheckFresh always checks anew (and refreshes the
// kept answer); Invalidate drops it, for the watcher that saw the root
// itself removed or moved.
//
// Thread safety: safe for concurrent use. One mutex serialises the three
// operations, so at most one health check of the gate runs at a time;
// callers arriving meanwhile wait and then see its answer (unless they
// asked for a fresh one). No other lock is held during a check.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "orvel-drive/client/core/coordinator/root_preparer.h"

namespace orveldrive::coordinator {

class DataPlaneRootHealthGate {
 public:
  // checker may be null: every guard then answers nil. clock null: the
  // system clock.
  DataPlaneRootHealthGate(std::shared_ptr<RootHealthChecker> checker, std::string volume_id, std::string root,
                          base::Duration ttl, base::Clock* clock = nullptr);
  DataPlaneRootHealthGate(const DataPlaneRootHealthGate&) = delete;
  DataPlaneRootHealthGate& operator=(const DataPlaneRootHealthGate&) = delete;

  // The kept answer while it lives, else a new check. A checker error
  // comes back as "check local sync directory: <cause>", a status other
  // than "healthy" as ErrLocalRootUnhealthy.
  base::Error Check();
  base::Error CheckFresh();
  void Invalidate();

 private:
  base::Error CheckLocked(base::Time now);

  std::shared_ptr<RootHealthChecker> checker_;
  std::string volume_id_;
  std::string root_;
  base::Duration ttl_;
  base::Clock* clock_;
  std::mutex mu_;
  base::Time valid_until_{};  // zero: no kept answer
  base::Error cached_err_;
};

std::shared_ptr<DataPlaneRootHealthGate> NewDataPlaneRootHealthGate(std::shared_ptr<RootHealthChecker> checker,
                                                                    std::string volume_id, std::string root,
                                                                    base::Duration ttl, base::Clock* clock = nullptr);

}  // namespace orveldrive::coordinator
