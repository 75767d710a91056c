/*
 * Takes one volume from its startup repairs through bootstrap into a group of concurrent loops,
 * and runs the exit steps however the run ends. VolumeRunner::Run does the ordered startup steps
 * itself, then starts the loops on the group's shared context and returns what the group's Wait
 * reports. The free functions hold the retry and timing logic and take their collaborators and
 * clock as arguments. Reconciling is split in two: NewBacklogAwareReconcileRun decides whether a
 * pass may run now, and RunReconcileWithPolicy decides when to ask again.
 */
#include "orvel-drive/client/core/wiring/runner.h"

#include "base/task.h"
#include "base/text.h"
#include "orvel-drive/client/core/syncer/tree_lister.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/safego/safego.h"

namespace orveldrive::wiring {

namespace {

base::Duration Seconds(int32_t s) { return std::chrono::seconds(s); }

}  // namespace

// clock_ is chosen from parts_, since the argument has been moved from by then; parts_ must
// therefore stay declared before clock_. Only a reference is kept, so a supplied clock has to
// outlive the runner.
VolumeRunner::VolumeRunner(RunnerParts parts)
    : parts_(std::move(parts)), clock_(parts_.Clock ? *parts_.Clock : base::SystemClock()) {}

VolumeRunner::~VolumeRunner() = default;

void VolumeRunner::WakeFailureRetry(std::string_view direction) {
  if (!parts_.Sync) return;
  if (direction == "download") {
    parts_.Sync->NotifyRemoteChange();
  } else {
    parts_.Sync->NotifyLocalChange();
  }
}

base::Error VolumeRunner::Run(const base::Context& ctx) {
  std::function<void()> unsubscribe;
  // The exit steps, on every way out, in this order.
  struct Exit {
    VolumeRunner& r;
    // A reference, because the subscription is made later in Run; an early return before that
    // finds the function empty and skips it.
    std::function<void()>& unsubscribe;
    ~Exit() {
      if (unsubscribe) unsubscribe();
      if (r.parts_.CloseLocalRecovery) r.parts_.CloseLocalRecovery();
      if (r.parts_.Temps) r.parts_.Temps->CleanupStoppedTemps();
    }
  } exit{*this, unsubscribe};

  // A failed restore ends the run before any loop touches the volume, unlike the folder removal
  // after it, whose failure is only logged.
  if (parts_.RestoreDirectoryConversions) {
    if (base::Error err = parts_.RestoreDirectoryConversions(ctx)) {
      return base::Errorf("wiring: restore directory conversions volume={}: {}", parts_.VolumeID, err);
    }
  }
  if (parts_.RemoveEmptiedFolders) {
    if (base::Error err = parts_.RemoveEmptiedFolders(ctx)) {
      // Cancellation during the removal ends the run here instead of being logged as a removal
      // failure.
      if (base::Error c = ctx.Err()) return c;
      logs::Warnf("[wiring] remove emptied folders volume={}: {}", parts_.VolumeID, err);
    }
  }
  if (base::Error err = ctx.Err()) return err;
  if (parts_.Connectivity) {
    // The callback holds the syncer weakly, so the subscription does not extend its life; a
    // recovery reported after the syncer is gone does nothing.
    std::weak_ptr<SyncLoops> sync = parts_.Sync;
    unsubscribe = parts_.Connectivity->SubscribeRecovery([sync] {
      if (auto s = sync.lock()) s->NotifyRemoteAvailable();
    });
  }
  if (parts_.Bootstrap) {
    if (base::Error err = BootstrapUntilReady(ctx, parts_.VolumeID, *parts_.Bootstrap, kBootstrapRetryInterval,
                                              clock_)) {
      // Once the context has ended, its own error is returned, so a cancelled worker is not
      // reported as a bootstrap failure.
      return ctx.Done() ? ctx.Err() : err;
    }
  }

  // Declared after the exit guard: the guard's steps run after Wait has returned, and the members
  // may capture this because Run is still on the stack.
  base::TaskGroup group(ctx);
  const base::Context& gctx = group.context();
  safego::GoErr(gctx, group, parts_.Watcher);
  safego::GoErr(gctx, group, [this](const base::Context& c) { return parts_.Sync->Run(c); });
  if (parts_.Temps) {
    safego::GoErr(gctx, group, [this](const base::Context& c) {
      return RunDownloadTempCleanup(c, parts_.Temps.get(), kDownloadTempCleanupInterval, clock_);
    });
  }
  if (parts_.Reconcile) {
    auto attempt =
        NewBacklogAwareReconcileRun(parts_.VolumeID, parts_.HasPendingScans, parts_.HasPendingApplies, parts_.Reconcile);
    safego::GoErr(gctx, group, [this, attempt](const base::Context& c) {
      if (parts_.WaitWatching) {
        if (base::Error err = parts_.WaitWatching(c)) return err;
      }
      return RunReconcileWithPolicy(
          c, parts_.Policy.get(),
          [](const runtimepolicy::Policy& p) { return Seconds(p.LocalReconcileIntervalSeconds); },
          "reconcile volume=" + parts_.VolumeID, attempt, clock_);
    });
  }
  if (parts_.FullSyncRequested) {
    safego::GoErr(gctx, group, [this, requested = *parts_.FullSyncRequested](const base::Context& c) {
      // Wait returning no error means the request fired; the member then returns an error of its
      // own, which is what brings the whole group down.
      if (base::Error err = requested.Wait(c)) return err;
      return base::Errorf("wiring: volume={} needs a full sync: {}", parts_.VolumeID, coordinator::ErrWorkerRestart);
    });
  }
  if (parts_.Audit) {
    // The overrides apply independently: an interval override of 3 s with a zero cooldown override
    // gives 3 s and the policy's cooldown.
    const base::Duration interval = parts_.AuditIntervalOverride, cooldown = parts_.AuditCooldownOverride;
    safego::GoErr(gctx, group, [this, interval, cooldown](const base::Context& c) {
      return parts_.Audit(c, parts_.Policy.get(), [interval, cooldown](const runtimepolicy::Policy& p) {
        return syncer::AuditSchedule{
            .Interval = interval > base::Duration::zero() ? interval : Seconds(p.AuditIntervalSeconds),
            .Cooldown = cooldown > base::Duration::zero() ? cooldown : Seconds(p.AuditCooldownSeconds)};
      });
    });
  }
  return group.Wait();
}

base::Error BootstrapUntilReady(const base::Context& ctx, std::string_view volume_id, Bootstrapper& b,
                                base::Duration retry, base::Clock& clock) {
  if (retry <= base::Duration::zero()) retry = kBootstrapRetryInterval;
  for (;;) {
    auto r = b.Bootstrap(ctx);
    if (r.ok()) return {};
    // Only the not-ready error is retried; any other goes straight to the caller. The boolean in a
    // successful result is not looked at.
    if (!base::Is(r.error(), syncer::ErrTreeListerNotReady)) return r.error();
    logs::Warnf("[wiring] bootstrap waiting for proxy tree lister volume={}", volume_id);
    if (base::Error err = base::Sleep(ctx, retry, clock)) return err;
  }
}

base::Error RunDownloadTempCleanup(const base::Context& ctx, TempCleaner* cleaner, base::Duration interval,
                                   base::Clock& clock) {
  if (!cleaner) return {};
  if (interval <= base::Duration::zero()) interval = kDownloadTempCleanupInterval;
  base::Ticker ticker(interval, clock);
  for (;;) {
    // The wait comes first, so the first cleanup happens one full interval after the start.
    if (base::Error err = ticker.Wait(ctx)) {
      ticker.Stop();
      return err;
    }
    cleaner->CleanupInactiveTemps();
  }
}

base::Error RunReconcileWithPolicy(const base::Context& ctx, runtimepolicy::Store* policy,
                                   const std::function<base::Duration(const runtimepolicy::Policy&)>& interval,
                                   std::string_view name, const ReconcileAttempt& attempt, base::Clock& clock) {
  // Declared before the unsubscribe guard so that it is destroyed after it; the store is still
  // alive when the subscription is dropped.
  std::shared_ptr<runtimepolicy::Store> fallback;
  if (!policy) {
    fallback = runtimepolicy::NewStore();
    policy = fallback.get();
  }
  auto [changes, unsubscribe] = policy->Subscribe();
  struct Unsub {
    std::function<void()>& fn;
    ~Unsub() { fn(); }
  } unsub{unsubscribe};

  bool deferred = false;
  auto run_once = [&] {
    auto [ran, err] = attempt(ctx);
    // An attempt that failed is not deferred: when the scan query fails, the result is (false,
    // error) and the next try waits the normal interval, not the backlog one.
    deferred = !ran && !err;
    if (err && !ctx.Done()) logs::Warnf("[wiring] {}: {}", name, err);
  };
  run_once();
  for (;;) {
    // Computed anew each round, so a wake restarts the full wait. If 600 s becomes 300 s after 500
    // s, the next attempt comes at about 800 s. While deferred, the policy's interval is not
    // consulted.
    base::Duration wait = deferred ? kReconcileBacklogRetryInterval : interval(policy->Get());
    // A zero or negative policy interval becomes 1 s; without this floor the loop could spin.
    if (wait < std::chrono::nanoseconds(1)) wait = std::chrono::seconds(1);
    switch (changes.WaitFor(ctx, wait, clock)) {
      case base::WakeSignal::Wake::kTimeout:
        run_once();
        break;
      case base::WakeSignal::Wake::kWoken:
        logs::Infof("[wiring] {} interval updated; rescheduling", name);
        break;
      case base::WakeSignal::Wake::kCanceled:
        return ctx.Err();
    }
  }
}

// A missing check counts as no backlog, and scans are asked before applies. A check that fails
// blocks the pass and passes its error on, since the backlog is then unknown.
ReconcileAttempt NewBacklogAwareReconcileRun(std::string volume_id, std::function<base::Result<bool>()> has_scans,
                                             std::function<base::Result<bool>()> has_applies,
                                             std::function<base::Error(const base::Context&)> run) {
  return [volume_id = std::move(volume_id), has_scans = std::move(has_scans), has_applies = std::move(has_applies),
          run = std::move(run)](const base::Context& ctx) -> std::pair<bool, base::Error> {
    if (has_scans) {
      auto pending = has_scans();
      if (!pending.ok()) return {false, pending.error()};
      if (*pending) {
        logs::Infof("[reconcile] defer volume={}: pending local scans", volume_id);
        return {false, {}};
      }
    }
    if (has_applies) {
      auto pending = has_applies();
      if (!pending.ok()) return {false, pending.error()};
      if (*pending) {
        logs::Infof("[reconcile] defer volume={}: pending downlink applies", volume_id);
        return {false, {}};
      }
    }
    // Reports ran even when the pass fails, so a failing pass is not mistaken for a deferral.
    return {true, run(ctx)};
  };
}

}  // namespace orveldrive::wiring
