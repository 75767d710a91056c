/*
 * Keeps the client in contact with the backend: a loop sends a beat, sleeps until a deadline and
 * lets a trigger cut the sleep short. Within a beat, data goes from the collector through the
 * exchange into the policy store, and from there to the limiters, the callback and the upload
 * re-activation. A beat that fails hands back the policy read at its start, so the loop still has
 * an interval to sleep by. A separate sampler loop refreshes the snapshots that the collector
 * builds its requests from.
 */
#include "orvel-drive/client/core/heartbeat/runner.h"

#include <utility>

#include "orvel-drive/client/internal/logs/logs.h"

namespace orveldrive::heartbeat {

// Created on first use under the lock, so Run and Trigger share one signal whichever comes first.
// Callers get a shared pointer and notify or wait without holding the lock.
std::shared_ptr<base::WakeSignal> Runner::TriggerSignal() {
  std::lock_guard lock(trigger_mu_);
  if (!trigger_) trigger_ = std::make_shared<base::WakeSignal>();
  return trigger_;
}

void Runner::EnableTriggers() { (void)TriggerSignal(); }

void Runner::Trigger() { TriggerSignal()->Notify(); }

void Trigger(Runner* r) {
  if (r) r->Trigger();
}

base::Error Runner::Run(const base::Context& ctx) {
  std::shared_ptr<base::WakeSignal> trigger = TriggerSignal();
  while (true) {
    if (ctx.Done()) return ctx.Err();
    const runtimepolicy::Policy in_force = Beat(ctx);
    // The deadline counts from the end of the beat, so a slow exchange pushes the next one back.
    // The interval is asked for at the current time because diagnostic sampling can shorten it
    // until it expires.
    const base::Time deadline = clock().Now() + std::chrono::seconds(in_force.HeartbeatIntervalAt(clock().Now()));
    const auto min_spacing = std::chrono::seconds(in_force.ExceptionHeartbeatMinIntervalSeconds);
    while (true) {
      const base::WakeSignal::Wake wake = trigger->WaitFor(ctx, deadline - clock().Now(), clock());
      if (wake == base::WakeSignal::Wake::kCanceled) return ctx.Err();
      if (wake == base::WakeSignal::Wake::kTimeout) break;
      const base::Time now = clock().Now();
      // Only accepted triggers set last_exception_beat_; beats from the timer do not count towards
      // the spacing. A dropped trigger goes back to waiting for the same deadline: with a spacing
      // of 20 s and an early beat at 5 s, a trigger at 15 s is dropped and the timer stays where
      // it was.
      if (last_exception_beat_ && now - *last_exception_beat_ < min_spacing) continue;  // dropped
      last_exception_beat_ = now;
      break;
    }
  }
}

runtimepolicy::Policy Runner::Beat(const base::Context& ctx) {
  const runtimepolicy::Policy previous = Policy ? Policy->Get() : runtimepolicy::Default();
  auto failed = [&](const base::Error& err) {
    logs::Warnf("[heartbeat] failed, retain current policy: {}", err);
    return previous;
  };
  // This exit and the next come before the exchange, so they leave the connectivity tracker
  // untouched.
  if (!Collector || !Client || !Policy) return failed(base::NewError("heartbeat runner not configured"));
  base::Result<BuiltRequest> built = Collector->Request(UserID, AccountID);
  if (!built.ok()) return failed(built.error());

  base::Result<runtimepolicy::Policy> server = [&] {
    auto [call_ctx, cancel] = base::WithTimeout(ctx, kBeatTimeout);  // a network time limit: real time
    base::Result<runtimepolicy::Policy> r = Client(call_ctx, built->Request);
    cancel();
    return r;
  }();

  base::Error err;
  std::optional<runtimepolicy::Policy> effective;
  // The windows are released before the policy is judged: the backend has answered the request
  // that carried them, even if its policy is refused. ObserveSuccess also comes first, so recovery
  // subscribers still see the old policy in the store.
  if (server.ok()) {
    Collector->AckObservabilitySnapshot(built->Observed);
    if (built->SQLiteWindow && Collector->SQLite) Collector->SQLite->AckSQLiteMetricsSnapshot(*built->SQLiteWindow);
    if (built->Resources && Collector->Resources) Collector->Resources->Ack(*built->Resources);
    if (Connectivity && Connectivity->ObserveSuccess()) logs::Infof("[connectivity] online after heartbeat success");
    effective = ApplyServerPolicy(previous, *server);
    if (effective) return *effective;
    err = base::NewError("invalid or stale policy");
  } else {
    err = server.error();
  }
  // Both a failed exchange and a refused policy get here, the latter after ObserveSuccess has
  // already run.
  if (Connectivity && Connectivity->ObserveFailure(err)) logs::Infof("[connectivity] offline after heartbeat failure");
  return failed(err);
}

std::optional<runtimepolicy::Policy> Runner::ApplyServerPolicy(const runtimepolicy::Policy& previous,
                                                               const runtimepolicy::Policy& server) {
  auto [effective, applied] = Policy->ApplyServer(server);
  if (!applied) return std::nullopt;
  Limits.Apply(effective);
  if (OnPolicyApplied) OnPolicyApplied(effective);
  const bool sampling = effective.DiagnosticSampling.ActiveAt(clock().Now());
  // The sampling state is compared separately because it can end by time alone while the policy
  // stays equal. Repeats with no change go to debug level.
  const bool loud = !policy_logged_ || !(effective == previous) || sampling != logged_sampling_active_;
  logs::Log(loud ? logs::Level::kInfo : logs::Level::kDebug,
            fmt::format("[heartbeat] runtime policy applied config_version={} client_enabled={} upload={} download={} "
                        "tree_scan={} sqlite_read_max={} pull_limit={} local_scan_rate_limit={}/s audit_interval={}s "
                        "audit_cooldown={}s local_reconcile_interval={}s volume_refresh_interval={}s "
                        "subscription_poll_interval={}s diagnostic_sampling_active={}",
                        effective.ConfigVersion, effective.ClientEnabled, effective.MaxUploadConcurrency,
                        effective.MaxDownloadConcurrency, effective.MaxTreeScanConcurrency,
                        effective.SQLiteConfig.MaxReadConnections, effective.ChangeLogSyncConfig.PullChangesLimit,
                        effective.LocalScanConfig.RateLimitPerSecond, effective.AuditIntervalSeconds,
                        effective.AuditCooldownSeconds, effective.LocalReconcileIntervalSeconds,
                        effective.VolumeRefreshIntervalSeconds, effective.DeviceSubscriptionPollIntervalSeconds,
                        sampling));
  policy_logged_ = true;
  logged_sampling_active_ = sampling;
  ReactivateIfRaised(previous, effective);
  return effective;
}

void Runner::ReactivateIfRaised(const runtimepolicy::Policy& previous, const runtimepolicy::Policy& effective) {
  // Only a strict raise counts, measured against the policy from the start of the beat: 1 GiB to 2
  // GiB calls the store, while an equal or lower limit does not.
  if (!ReactivateUploads || effective.MaxUploadFileSizeBytes <= previous.MaxUploadFileSizeBytes) return;
  base::Result<int64_t> n = ReactivateUploads(effective.MaxUploadFileSizeBytes, base::UnixMillis(clock().Now()));
  if (!n.ok()) {
    logs::Warnf("[heartbeat] reactivate file_too_large failed: {}", n.error());
  } else if (*n > 0) {
    logs::Infof("[heartbeat] reactivated file_too_large count={} max_bytes={}", *n, effective.MaxUploadFileSizeBytes);
  }
}

void RunRuntimeSnapshotSampler(const base::Context& ctx, Collector* c, base::Duration interval, base::Clock& clock) {
  if (!c) return;
  if (interval <= base::Duration::zero()) interval = kSamplerInterval;
  c->UseRuntimeSnapshot();
  base::WakeSignal never;  // nothing wakes it: only the timer or the end of ctx
  while (true) {
    // The runtime snapshot goes first because the observability refresh reads its volume rows. A
    // failure here does not skip the second refresh.
    if (base::Error err = c->RefreshRuntimeSnapshot()) {
      logs::Warnf("[heartbeat] runtime snapshot refresh failed; retaining previous snapshot: {}", err);
    }
    if (base::Error err = c->RefreshObservabilitySnapshot(base::UnixMillis(clock.Now()))) {
      logs::Warnf("[heartbeat] observability snapshot refresh failed; retaining previous snapshot: {}", err);
    }
    if (never.WaitFor(ctx, interval, clock) == base::WakeSignal::Wake::kCanceled) return;
  }
}

}  // namespace orveldrive::heartbeat
