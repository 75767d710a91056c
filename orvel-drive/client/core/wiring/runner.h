// The volume runner: one volume's assembled sync pipeline and the way it
// runs.
//
// Run restores interrupted file/directory conversions, waits (retrying
// every 500 ms) until the remote tree can be listed, and then runs one task
// group (watcher, syncer, temporary-download cleaner, reconcile loop, audit
// loop) until the first member fails or crashes or the worker is cancelled,
// or until the server asks for a full resynchronisation, which ends the run
// with a request to start over.
// A runner serves one worker start; a restarted worker gets a new one.
//
// The members are held as small operation sets, so the assembly
// (pipeline.h) fills them with the real components and tests with fakes.
//
// Thread safety: Run runs on the coordinator's worker task; WakeFailureRetry
// may be called from any task at any time, also during or after Run.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/signal.h"
#include "orvel-drive/client/core/connectivity/connectivity.h"
#include "orvel-drive/client/core/coordinator/coordinator.h"
#include "orvel-drive/client/core/runtimepolicy/runtimepolicy.h"
#include "orvel-drive/client/core/syncer/auditor.h"

namespace orveldrive::wiring {

inline constexpr base::Duration kBootstrapRetryInterval = std::chrono::milliseconds(500);
inline constexpr base::Duration kReconcileBacklogRetryInterval = std::chrono::seconds(30);
inline constexpr base::Duration kDownloadTempCleanupInterval = std::chrono::minutes(10);

// The syncer as the runner drives it.
class SyncLoops {
 public:
  virtual ~SyncLoops() = default;
  virtual base::Error Run(const base::Context& ctx) = 0;
  virtual void NotifyLocalChange() = 0;
  virtual void NotifyRemoteChange() = 0;
  // Connectivity, downlink, scan and upload wakes.
  virtual void NotifyRemoteAvailable() = 0;
};

class Bootstrapper {
 public:
  virtual ~Bootstrapper() = default;
  virtual base::Result<bool> Bootstrap(const base::Context& ctx) = 0;
};

class TempCleaner {
 public:
  virtual ~TempCleaner() = default;
  virtual void CleanupInactiveTemps() = 0;
  virtual void CleanupStoppedTemps() = 0;
};

using AuditRun = std::function<base::Error(const base::Context&, runtimepolicy::Store*,
                                           syncer::ConsistencyAuditor::ScheduleFunc)>;

// What one runner runs. Absent parts are left out of the run.
struct RunnerParts {
  std::string VolumeID;
  std::string Root;
  std::function<base::Error(const base::Context&)> Watcher;  // required
  std::shared_ptr<SyncLoops> Sync;                           // required
  std::shared_ptr<Bootstrapper> Bootstrap;
  std::function<base::Error(const base::Context&)> Reconcile;  // one pass of the local reconciler
  // Waits until the watcher watches the whole root; the reconcile loop
  // starts after it, so that a change made before the watch existed is
  // found by its first pass. Absent: no wait.
  std::function<base::Error(const base::Context&)> WaitWatching;
  AuditRun Audit;
  std::shared_ptr<runtimepolicy::Store> Policy;
  std::shared_ptr<connectivity::Tracker> Connectivity;
  std::shared_ptr<TempCleaner> Temps;
  // The reconcile loop waits while either answers true. Downloads parked
  // in "error" do not count: nothing works on them until a manual retry or
  // a newer change, and the loop must not wait for them.
  std::function<base::Result<bool>()> HasPendingApplies;
  std::function<base::Result<bool>()> HasPendingScans;
  base::Duration AuditIntervalOverride{};
  base::Duration AuditCooldownOverride{};
  std::function<void()> CloseLocalRecovery;
  std::function<base::Error(const base::Context&)> RestoreDirectoryConversions;
  // Removes the folders an earlier run left empty (after the conversions,
  // before the group); a failure is logged and the run goes on.
  std::function<base::Error(const base::Context&)> RemoveEmptiedFolders;
  // Fired when the server asked for a full resynchronisation: the run ends
  // with coordinator::ErrWorkerRestart, and the worker's next start
  // resynchronises. Absent: never.
  std::optional<base::OneShot> FullSyncRequested;
  // The components the operations above reach, kept alive with the runner.
  std::shared_ptr<void> Keep;
  // The clock of the runner's own waits (bootstrap retry, cleaner ticks,
  // reconcile schedule); null: the system clock.
  base::Clock* Clock = nullptr;
};

class VolumeRunner final : public coordinator::VolumeRunner, public coordinator::FailureRetryWaker {
 public:
  explicit VolumeRunner(RunnerParts parts);
  ~VolumeRunner() override;

  base::Error Run(const base::Context& ctx) override;
  // "download" wakes the apply loop, anything else the detect loop.
  void WakeFailureRetry(std::string_view direction) override;

  const RunnerParts& parts() const { return parts_; }

 private:
  RunnerParts parts_;
  base::Clock& clock_;
};

// Bootstrap until it succeeds; ErrTreeListerNotReady waits the interval
// (500 ms when not above 0) and tries again, without a limit.
base::Error BootstrapUntilReady(const base::Context& ctx, std::string_view volume_id, Bootstrapper& b,
                                base::Duration retry, base::Clock& clock = base::SystemClock());

// CleanupInactiveTemps at every tick (10 min when not above 0) until ctx
// ends; nil at once without a cleaner.
base::Error RunDownloadTempCleanup(const base::Context& ctx, TempCleaner* cleaner, base::Duration interval,
                                   base::Clock& clock = base::SystemClock());

// (ran, error) of one reconcile attempt.
using ReconcileAttempt = std::function<std::pair<bool, base::Error>(const base::Context&)>;

// One attempt at once, then one per interval of the current policy (30 s
// after an attempt that was deferred), rescheduled without an attempt on a
// policy change; attempt errors are logged. Ends with ctx's error.
base::Error RunReconcileWithPolicy(const base::Context& ctx, runtimepolicy::Store* policy,
                                   const std::function<base::Duration(const runtimepolicy::Policy&)>& interval,
                                   std::string_view name, const ReconcileAttempt& attempt,
                                   base::Clock& clock = base::SystemClock());

// Defers (not ran, no error) while local scans or downlink applies of the
// volume are pending; else one pass of run.
ReconcileAttempt NewBacklogAwareReconcileRun(std::string volume_id, std::function<base::Result<bool>()> has_scans,
                                             std::function<base::Result<bool>()> has_applies,
                                             std::function<base::Error(const base::Context&)> run);

}  // namespace orveldrive::wiring
