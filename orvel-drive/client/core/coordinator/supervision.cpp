// Workers: the start gates, the worker task and its exit bookkeeping, the
// exit diagnostic and the recovery pass that restarts failed workers.
#include <cmath>

#include "base/panic.h"
#include "base/text.h"
#include "orvel-drive/client/core/coordinator/coordinator_internal.h"
#include "orvel-drive/client/core/syncerror/syncerror.h"
#include "orvel-drive/client/core/watcher/watcher.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/safego/safego.h"
#include "orvel-drive/client/proxy/apiclient/errors.h"

namespace orveldrive::coordinator {
namespace {

// A worker that ran at least this long before failing begins the delay schedule anew: a failure
// after six minutes counts as attempt 1 again.
constexpr auto kRecoveryCountReset = std::chrono::minutes(5);
// A worker starts over at once at most once a minute; a request sooner
// than that (a server that asks again and again) goes the way of a
// failure, with its growing delays.
constexpr auto kRestartSpacing = std::chrono::minutes(1);

// The time until t to the nearest whole second, as "10s", "1m0s", "5m0s".
std::string RetryIn(base::Duration d) {
  // Log lines compute the time left a moment after it was set, so 9.998 seconds must round to
  // "10s" and not drop to 9. A time already past becomes "0s".
  auto s = std::chrono::duration_cast<std::chrono::duration<double>>(d).count();
  return base::FormatDuration(std::chrono::seconds(static_cast<int64_t>(std::llround(std::max(s, 0.0)))));
}

}  // namespace

// Picks the code in passes, where a later match overwrites an earlier one: first the sync error
// code, then the class of an API error, then the panic text. What no pass recognises keeps the
// defaults.
WorkerExitDiagnostic ClassifyWorkerExit(std::string_view volume_id, const base::Error& err, int64_t now_ms) {
  WorkerExitDiagnostic d{std::string(volume_id), "unknown", "syncer", now_ms};
  const std::string& text = err.text();
  // The stage is recognised by message text alone, so rewording these messages where they are made
  // changes the diagnostic.
  if (text.find("bootstrap:") != std::string::npos || text.find("tree list ") != std::string::npos) {
    d.Stage = "bootstrap";
  }
  const std::string code = syncerror::CodeOf(err);
  if (code == syncerror::kLocalDiskFull) {
    d.Code = "local_disk_full";
  } else if (code == syncerror::kCloudStorageFull) {
    d.Code = "remote_unavailable";
  } else if (code == syncerror::kNetworkUnavailable) {
    d.Code = "network_unavailable";
  } else if (code == syncerror::kLocalPermissionDenied) {
    d.Code = "local_permission_denied";
  }
  // An API error with a class not listed here keeps the code found above.
  if (base::As<apiclient::Error>(err)) {
    const std::string cls = apiclient::ClassOf(err);
    // Tested before the other classes, so code 40000 gives remote_invalid_key whatever class comes
    // with it.
    if (apiclient::CodeOf(err) == 40000 || cls == apiclient::kClassInvalidArgument) {
      d.Code = "remote_invalid_key";
    } else if (cls == apiclient::kClassTransientUpstream || cls == apiclient::kClassRateLimit) {
      d.Code = "network_unavailable";
    } else if (cls == apiclient::kClassPermission) {
      d.Code = "auth_unavailable";
    } else if (cls == apiclient::kClassInternal) {
      d.Code = "remote_unavailable";
    }
  }
  // Comes last so that a crash is reported as one, even if the text or cause also matched
  // something above.
  if (text.find("panic error:") != std::string::npos) d.Code = "worker_panic";
  return d;
}

// Needs mu held. An error means that nothing can start now; skip means that this volume should not
// start, which is no failure. A failed worker still in the table also causes a skip, so whoever
// restarts one must first take it out.
base::Error Coordinator::Impl::StartGateLocked(const VolumeInfo& info, bool& skip) const {
  skip = false;
  if (!RunLiveLocked()) return base::NewError("coordinator: not running");
  if (accessBlocked) return base::Errorf("{}: coordinator access blocked", ErrRemoteAccessDenied);
  skip = syncRootStatus != kRootHealthy || workers.count(info.VolumeID) || paused.count(info.VolumeID) ||
         !deviceSubscribed || !userEnabled.count(info.VolumeID);
  return {};
}

// Starts a worker unless the gate or the root forbids it. A skipped start also returns no error,
// so a caller that must tell the difference passes started. The gate runs twice because mu is
// released for the root checks in between.
base::Error Coordinator::Impl::StartWorker(VolumeInfo info, bool* started) {
  if (started) *started = false;
  std::shared_ptr<VolumeRootPreparer> preparer;
  {
    std::lock_guard lock(mu);
    bool skip;
    if (base::Error err = StartGateLocked(info, skip)) return err;
    if (skip) return {};
    preparer = rootPreparer;
  }
  // Taken while mu is free and kept until the return, so the order is syncRootMu first, then mu.
  // Taking them the other way round elsewhere could deadlock with this.
  std::lock_guard root_lock(syncRootMu);
  {
    std::lock_guard lock(mu);
    // The status may have changed while this thread waited for syncRootMu.
    if (syncRootStatus != kRootHealthy) return {};
  }
  if (preparer) {
    BASE_TRY(RootHealth health, preparer->CheckHealth(info.VolumeID, info.LocalRoot));
    // An unhealthy root is not an error for the caller. The volume is left alone, and Prepare is
    // not run on it.
    if (health.Status != kRootHealthy) {
      logs::Warnf("[coordinator] volume={} root status={}, worker remains stopped", info.VolumeID, health.Status);
      return {};
    }
    BASE_RETURN_IF_ERROR(preparer->Prepare(info.VolumeID, info.LocalRoot).error());
  }
  std::lock_guard lock(mu);
  bool skip;
  // While mu was free the volume may have been paused or disabled, or another start may have put a
  // worker in the table. This second pass keeps it to one worker for a volume.
  if (base::Error err = StartGateLocked(info, skip)) return err;
  if (skip) return {};
  // The request that is current when the worker starts travels with it.
  auto prio = initialSyncPriority.find(info.VolumeID);
  auto gen = initialSyncGeneration.find(info.VolumeID);
  // A volume without a recorded request starts with priority 0 and an empty generation.
  info.InitialSyncPriority = prio == initialSyncPriority.end() ? 0 : prio->second;
  info.InitialSyncGeneration = gen == initialSyncGeneration.end() ? std::string() : gen->second;
  // Comes before the table is touched, so a failing factory leaves no entry behind.
  BASE_TRY(std::shared_ptr<VolumeRunner> runner, factory(info, deviceID));

  auto w = std::make_shared<VolumeWorker>();
  // Derived from the run's context: ending the run ends this worker too, while its own cancel
  // stops it alone.
  auto [ctx, cancel] = base::WithCancel(*runCtx);
  w->info = info;
  w->runner = std::move(runner);
  w->cancel = cancel;
  w->ctx = ctx;
  w->done = std::make_shared<base::DoneSignal>();
  w->startedAt = clock.Now();
  // Entered before the task is launched, with mu still held. A task that ends at once has to wait
  // for mu in RunWorker and then finds itself in the table.
  workers[info.VolumeID] = w;
  if (started) *started = true;
  // The task holds its own reference, so the worker outlives its removal from the table.
  Go(ctx, [this, w] { RunWorker(w); });
  logs::Infof("[coordinator] volume={} name={} worker started", info.VolumeID, base::Quote(info.VolumeName));
  return {};
}

// Runs the worker to its end, then decides under mu between four outcomes: start again, root
// fault, failure with a scheduled retry, or plain stop. The follow-up work happens after mu is
// released, since StartWorker takes it again.
void Coordinator::Impl::RunWorker(std::shared_ptr<VolumeWorker> w) {
  // The done signal is closed on every way out, so a stop never waits for
  // a task that has ended.
  struct FireDone {
    base::DoneSignal& d;
    ~FireDone() { d.Fire(); }
  } fire_done{*w->done};

  // A crash escaping Run is an unexpected exit like any failure: the entry
  // must not stay "running" without a task.
  base::Error err;
  if (std::optional<base::PanicInfo> crash = base::RunRecovering([&] { err = w->runner->Run(w->ctx); })) {
    // From here a crash is handled as an ordinary error, so it gets a diagnostic and a retry.
    err = safego::LogPanic(w->ctx, *crash);
  }

  std::optional<base::Context> run;
  std::string volume_id;  // a pass may rewrite w->info in place
  bool root_fault = false;
  bool restart = false;
  std::optional<WorkerExitDiagnostic> notify;
  WorkerExitObserver observer;
  {
    std::lock_guard lock(mu);
    run = LiveRunLocked();
    volume_id = w->info.VolumeID;
    // A finished context means the worker was told to stop, so an error it returns then is not
    // treated as a failure.
    const bool live = !w->ctx.Done();
    // Compares the worker itself and not just the id, because a successor may already stand under
    // the same volume and must not be erased.
    const bool current = [&] {
      auto it = workers.find(w->info.VolumeID);
      return it != workers.end() && it->second == w;
    }();
    if (err && live && current && base::Is(err, ErrWorkerRestart)) {
      auto last = workerRestartedAt.find(w->info.VolumeID);
      // With a restart at 0 s, a request at 40 s is refused and handled as a failure. The stored
      // time does not move then, so a request at 70 s is granted.
      restart = last == workerRestartedAt.end() || clock.Now() - last->second >= kRestartSpacing;
      if (restart) workerRestartedAt[w->info.VolumeID] = clock.Now();
    }
    // A granted restart skips this check; StartWorker examines the root itself.
    if (err && live && !restart) root_fault = RecordStoppedRootFaultLocked(w->info, err);
    if (restart) {
      w->state = std::string(kStateStopped);
      // The entry must go before RestartWorker runs, because the start gate skips a volume that
      // has one.
      workers.erase(w->info.VolumeID);
      logs::Infof("[coordinator] volume={} name={} worker starts again: {}", w->info.VolumeID,
                  base::Quote(w->info.VolumeName), err);
    } else if (root_fault) {
      w->state = std::string(kStateStopped);
      if (current) workers.erase(w->info.VolumeID);
    } else if (err && live) {
      // The entry stays in the table in its error state, which is where RecoverFailedWorkers looks
      // for it.
      MarkFailedLocked(*w, err);
      observer = workerExitObserver;
      // Copied under mu, so the observer can be called below without the lock.
      if (observer) notify = w->exit;
      logs::Errorf("[coordinator] volume={} name={} worker exited: {}; retry_attempt={} retry_in={}", w->info.VolumeID,
                   base::Quote(w->info.VolumeName), err, w->retryAttempt, RetryIn(w->retryAt - clock.Now()));
    } else if (w->state == kStateRunning) {
      // Reached when Run returned no error or the worker was cancelled. A state already set by
      // someone else is kept.
      w->state = std::string(kStateStopped);
    }
  }
  if (notify) observer(*notify);
  if (restart && run && !run->Done()) RestartWorker(w);
  if (root_fault && run) {
    // An error that arrives after the run has ended is expected during shutdown and is not logged.
    if (base::Error perr = ReconcileVolumes(*run); perr && !run->Done()) {
      logs::Warnf("[coordinator] reconcile after root fault volume={}: {}", volume_id, perr);
    }
  }
}

// A worker that asked to start over gets a new one at once; when that
// start fails, the old one stays as a failed worker whose recovery is
// scheduled, as after any failure.
void Coordinator::Impl::RestartWorker(const std::shared_ptr<VolumeWorker>& w) {
  base::Error err = StartWorker(w->info);
  // Also taken when the start was skipped: the old worker then stays out of the table.
  if (!err) return;
  std::lock_guard lock(mu);
  const std::string& id = w->info.VolumeID;
  // StartWorker has released mu, so the volume may have been disabled or given another worker
  // since. Putting the old one back would then overwrite or revive something wrongly.
  if (!RunLiveLocked() || !userEnabled.count(id) || !deviceSubscribed || accessBlocked || workers.count(id)) return;
  MarkFailedLocked(*w, err);
  workers[w->info.VolumeID] = w;
  logs::Errorf("[coordinator] volume={} name={} worker start failed: {}; retry_attempt={} retry_in={}",
               w->info.VolumeID, base::Quote(w->info.VolumeName), err, w->retryAttempt,
               RetryIn(w->retryAt - clock.Now()));
}

// A failed worker with its exit diagnostic and its next recovery attempt.
void Coordinator::Impl::MarkFailedLocked(VolumeWorker& w, const base::Error& err) {
  w.state = std::string(kStateError);
  w.err = err;
  w.exit = ClassifyWorkerExit(w.info.VolumeID, err, NowMs());
  // Advances the attempt count, so it must run once for a failure. The start time lets a long run
  // reset that count.
  auto [attempt, at] = NextWorkerRecoveryLocked(w.info.VolumeID, w.startedAt);
  w.retryAttempt = attempt;
  w.retryAt = at;
  w.retryScheduled = true;
}

// True means that the root explains the exit, and the caller drops the worker instead of
// scheduling retries. Without a preparer, or when a check or the saving fails, the answer is false
// and the exit counts as an ordinary failure.
bool Coordinator::Impl::RecordStoppedRootFaultLocked(const VolumeInfo& info, const base::Error& err) {
  if (!rootPreparer) return false;
  if (base::Is(err, watcher::ErrRootChanged)) {
    if (base::Error merr = rootPreparer->MarkObservedRootChange(info.VolumeID, info.LocalRoot)) {
      logs::Warnf("[coordinator] volume={} persist observed root change: {}", info.VolumeID, merr);
      return false;
    }
    logs::Warnf("[coordinator] volume={} watcher observed root change; sync remains frozen until user recovery",
                info.VolumeID);
    return true;
  }
  logs::Debugf("[coordinator] volume={} worker exited, checking root health: {}", info.VolumeID, err);
  base::Result<RootHealth> health = rootPreparer->CheckHealth(info.VolumeID, info.LocalRoot);
  if (!health.ok()) {
    logs::Warnf("[coordinator] volume={} check root after worker exit failed: {}", info.VolumeID, health.error());
    return false;
  }
  if (health->Status == kRootHealthy) return false;
  logs::Warnf("[coordinator] volume={} worker stopped for root status={} code={}", info.VolumeID, health->Status,
              health->ErrorCode);
  return true;
}

// Returns the attempt number and the time for it, and counts up as it goes. With a schedule of two
// delays, the first three calls see n = 0, 1 and 2 and use entries 0, 1 and 1.
std::pair<int, base::Time> Coordinator::Impl::NextWorkerRecoveryLocked(const std::string& volume_id,
                                                                      std::optional<base::Time> started) {
  const base::Time now = clock.Now();
  // Without a start time the worker never ran, so the count is kept.
  if (started && now - *started >= kRecoveryCountReset) workerRecoveryAttempts.erase(volume_id);
  const int n = workerRecoveryAttempts[volume_id];
  workerRecoveryAttempts[volume_id] = n + 1;
  const std::vector<base::Duration> schedule =
      workerRecoverySchedule.empty() ? DefaultWorkerRecoverySchedule() : workerRecoverySchedule;
  // The last delay repeats once the schedule is used up. The index needs a non-empty schedule,
  // which is why an empty one is replaced by the default above.
  const base::Duration delay = schedule[std::min<size_t>(n, schedule.size() - 1)];
  return {n + 1, now + delay};
}

// False covers both an unhealthy root and a check that failed, so recovery does not start on an
// unknown root. The check itself runs without mu.
bool Coordinator::Impl::WorkerRecoveryRootHealthy(const VolumeInfo& info) {
  std::shared_ptr<VolumeRootPreparer> preparer;
  {
    std::lock_guard lock(mu);
    if (syncRootStatus != kRootHealthy) return false;
    preparer = rootPreparer;
  }
  if (!preparer) return true;
  base::Result<RootHealth> health = preparer->CheckHealth(info.VolumeID, info.LocalRoot);
  if (!health.ok()) {
    logs::Warnf("[coordinator] volume={} check root before worker recovery: {}", info.VolumeID, health.error());
    return false;
  }
  return health->Status == kRootHealthy;
}

// Takes the due workers out of the table under mu, then handles them one by one without it. A
// candidate is replaced by a new worker, put back with a later retry, put back frozen, or dropped
// when the volume should no longer run.
void Coordinator::Impl::RecoverFailedWorkers() {
  const base::Time now = clock.Now();
  std::vector<std::shared_ptr<VolumeWorker>> candidates;
  {
    std::lock_guard lock(mu);
    for (auto it = workers.begin(); it != workers.end();) {
      const std::shared_ptr<VolumeWorker>& w = it->second;
      // A frozen worker has retryScheduled false and is passed over here. One that is paused or
      // disabled keeps its schedule and is looked at again in a later pass.
      const bool due = w->state == kStateError && w->retryScheduled && w->retryAt <= now &&
                       userEnabled.count(it->first) && deviceSubscribed && !accessBlocked &&
                       !paused.count(it->first);
      if (!due) {
        ++it;
        continue;
      }
      // Copied before the erase, because w refers into the element being removed.
      candidates.push_back(w);
      it = workers.erase(it);
    }
  }
  // Puts a failed worker back without a further automatic retry.
  auto freeze = [this](const std::shared_ptr<VolumeWorker>& old) {
    std::lock_guard lock(mu);
    // A start from elsewhere may have filled the place meanwhile; the newer worker is kept.
    if (workers.count(old->info.VolumeID)) return;
    old->retryAt = {};
    old->retryScheduled = false;
    workers[old->info.VolumeID] = old;
  };
  for (const std::shared_ptr<VolumeWorker>& old : candidates) {
    const std::string& id = old->info.VolumeID;
    // With a bad root a retry would only fail again, so the worker stays in its error state and
    // automatic attempts end.
    if (!WorkerRecoveryRootHealthy(old->info)) {
      freeze(old);
      continue;
    }
    bool started = false;
    if (base::Error err = StartWorker(old->info, &started)) {
      std::lock_guard lock(mu);
      if (!RunLiveLocked() || !userEnabled.count(id) || !deviceSubscribed || accessBlocked || workers.count(id)) {
        continue;
      }
      old->err = err;
      old->exit = ClassifyWorkerExit(id, err, NowMs());
      // No start time is passed, since the new worker never ran. The old one's start lies further
      // back with each wait and could wrongly reset the count, so the delays would stop growing.
      auto [attempt, at] = NextWorkerRecoveryLocked(id, std::nullopt);
      old->retryAttempt = attempt;
      old->retryAt = at;
      old->retryScheduled = true;
      workers[id] = old;
      logs::Warnf("[coordinator] volume={} worker recovery start failed: {}; retry_attempt={} retry_in={}", id, err,
                  attempt, RetryIn(at - clock.Now()));
      continue;
    }
    // Told by the start itself: the new worker may already have ended and
    // left the table (a worker that asks to start over leaves it at once).
    if (started) {
      logs::Infof("[coordinator] volume={} name={} worker recovery started", id, base::Quote(old->info.VolumeName));
    } else {
      // The start was skipped without an error, for instance because the root was found unhealthy
      // or the volume was paused in the meantime.
      freeze(old);
    }
  }
}

}  // namespace orveldrive::coordinator
