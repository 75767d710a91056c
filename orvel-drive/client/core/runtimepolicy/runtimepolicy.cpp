/*
 * Turns a policy received from outside into one within fixed bounds, then shares it with readers
 * and wakes subscribers when it changes. ApplyServer runs the input through Normalize, which
 * refuses it, fills in zeros or clamps values, and then compares versions before Set publishes the
 * result. The current policy is an immutable snapshot behind a shared pointer, guarded by one
 * mutex, while the subscriber map has another; Set releases the first before it takes the second.
 * Diagnostic sampling carries its own expiry, so its effect depends on the time passed in as well
 * as on the stored policy.
 */
#include "orvel-drive/client/core/runtimepolicy/runtimepolicy.h"

#include <algorithm>
#include <set>

namespace orveldrive::runtimepolicy {
namespace {

template <class T>
void ClampTo(T& v, T lo, T hi) {
  v = std::clamp(v, lo, hi);
}

template <class T>
void ClampMax(T& v, T hi) {
  if (v > hi) v = hi;
}

// Sampling is kept whole or replaced by a default config; a bad sampling block does not make
// Normalize refuse the rest of the policy.
DiagnosticSamplingConfig NormalizeSampling(const DiagnosticSamplingConfig& s, base::Time now) {
  const int64_t now_ms = base::UnixMillis(now);
  // The count must be checked before the loop below uses it to index TargetVolumeIDs. An expiry
  // equal to now already counts as expired.
  bool keep = now_ms < s.ExpiresAtMs && s.ExpiresAtMs <= now_ms + kMaxDiagnosticSamplingAheadMs &&
              s.IntervalSeconds >= 10 && s.IntervalSeconds <= 60 && s.TargetVolumeCount >= 0 &&
              s.TargetVolumeCount <= kMaxDiagnosticTargets;
  if (keep) {
    std::set<int64_t> seen;
    for (int i = 0; i < s.TargetVolumeCount; ++i) {
      int64_t id = s.TargetVolumeIDs[i];
      // insert reports false for an ID already seen, so IDs 7, 7 drop the whole config just as an
      // ID of 0 does.
      if (id < 1 || !seen.insert(id).second) {
        keep = false;
        break;
      }
    }
  }
  return keep ? s : DiagnosticSamplingConfig{};
}

}  // namespace

// Evaluated against the given time on each call, so a stored config lapses without a Set and
// without waking subscribers.
bool DiagnosticSamplingConfig::ActiveAt(base::Time now) const {
  return base::UnixMillis(now) < ExpiresAtMs && IntervalSeconds >= 10 && IntervalSeconds <= 60 &&
         TargetVolumeCount >= 0 && TargetVolumeCount <= kMaxDiagnosticTargets;
}

std::optional<int64_t> DiagnosticSamplingConfig::TargetVolumeID(int i) const {
  if (i < 0 || i >= TargetVolumeCount || i >= kMaxDiagnosticTargets) return std::nullopt;
  return TargetVolumeIDs[i];
}

// With a normal interval of 120 and active sampling at 15, this gives 15 until ExpiresAtMs and 120
// from then on.
int32_t Policy::HeartbeatIntervalAt(base::Time now) const {
  return DiagnosticSampling.ActiveAt(now) ? DiagnosticSampling.IntervalSeconds : HeartbeatIntervalSeconds;
}

Policy Default() { return Policy{}; }

// Out-of-range values fall back to 60 rather than to the nearest bound: 20 and 301 both become 60,
// while 300 stays.
int32_t NormalizeHeadTimeoutSeconds(int32_t seconds) { return seconds >= 30 && seconds <= 300 ? seconds : 60; }

std::optional<Policy> Normalize(const Policy& in, base::Time now) {
  Policy p = in;
  p.ProxyRequestConfig.HeadTimeoutSeconds = NormalizeHeadTimeoutSeconds(p.ProxyRequestConfig.HeadTimeoutSeconds);

  // Zero passes here, unlike in the next group; a MaxUploadFileSizeBytes of 0 makes UploadBlocked
  // refuse every upload.
  if (p.ConfigVersion < 0 || p.MaxUploadFileSizeBytes < 0 || p.MaxUploadConcurrency < 0 ||
      p.MaxDownloadConcurrency < 0 || p.MaxTreeScanConcurrency < 0 || p.AuditCooldownSeconds < 0) {
    return std::nullopt;
  }
  // Zero or less refuses the whole policy, whereas a positive value that is too small is raised
  // later: a HeartbeatIntervalSeconds of 1 becomes 10.
  for (int32_t v : {p.LocalScanConfig.RateLimitPerSecond, p.HeartbeatIntervalSeconds, p.AuditIntervalSeconds,
                    p.LocalReconcileIntervalSeconds, p.VolumeRefreshIntervalSeconds,
                    p.DeviceSubscriptionPollIntervalSeconds, p.RuntimeSnapshotIntervalSeconds,
                    p.DiagnosticSnapshotRowLimit, p.ExceptionHeartbeatMinIntervalSeconds,
                    p.UploadApplyBacklogThresholdSeconds, p.ScanBacklogThresholdSeconds,
                    p.ContinuousFailureThreshold}) {
    if (v <= 0) return std::nullopt;
  }

  auto& cl = p.ChangeLogSyncConfig;
  // Zeros must be filled before the positive check below. Two of them inherit the top-level value,
  // so a zero there as well still fails that check.
  if (cl.IdlePullIntervalMilliseconds == 0) cl.IdlePullIntervalMilliseconds = 10000;
  if (cl.PullChangesLimit == 0) cl.PullChangesLimit = p.PullChangesLimit;
  if (cl.PullMinIntervalMilliseconds == 0) cl.PullMinIntervalMilliseconds = p.PullMinIntervalMilliseconds;
  for (int32_t v : {p.PullChangesLimit, p.PullMinIntervalMilliseconds, cl.IdlePullIntervalMilliseconds,
                    cl.PullChangesLimit, cl.PullMinIntervalMilliseconds, p.HeartbeatVolumeStatsLimit}) {
    if (v <= 0) return std::nullopt;
  }

  if (p.ProxyRequestConfig.TreeListPageSize == 0) p.ProxyRequestConfig.TreeListPageSize = 500;
  if (p.SQLiteConfig.MaxReadConnections < 0 || p.ProxyRequestConfig.TreeListPageSize < 0) return std::nullopt;

  p.DiagnosticSampling = NormalizeSampling(p.DiagnosticSampling, now);

  // Upper bound only, since negatives were refused above and zero must survive. The limit is 10
  // GiB (10,737,418,240 bytes), too large for 32 bits.
  ClampMax<int64_t>(p.MaxUploadFileSizeBytes, int64_t{10} << 30);
  ClampMax<int32_t>(p.MaxUploadConcurrency, 32);
  ClampMax<int32_t>(p.MaxDownloadConcurrency, 32);
  ClampMax<int32_t>(p.MaxTreeScanConcurrency, 4);
  ClampTo<int32_t>(p.LocalScanConfig.RateLimitPerSecond, 10, 200);
  ClampTo<int32_t>(p.HeartbeatIntervalSeconds, 10, 300);
  ClampTo<int32_t>(p.AuditIntervalSeconds, 60, 86400);
  ClampMax<int32_t>(p.AuditCooldownSeconds, 86400);
  ClampTo<int32_t>(p.LocalReconcileIntervalSeconds, 60, 86400);
  ClampTo<int32_t>(p.VolumeRefreshIntervalSeconds, 5, 3600);
  ClampTo<int32_t>(p.DeviceSubscriptionPollIntervalSeconds, 30, 3600);
  ClampTo<int32_t>(p.RuntimeSnapshotIntervalSeconds, 60, 3600);
  ClampTo<int32_t>(p.DiagnosticSnapshotRowLimit, 1, 20);
  ClampTo<int32_t>(p.ExceptionHeartbeatMinIntervalSeconds, 10, 300);
  ClampTo<int32_t>(p.UploadApplyBacklogThresholdSeconds, 60, 86400);
  ClampTo<int32_t>(p.ScanBacklogThresholdSeconds, 60, 86400);
  ClampTo<int32_t>(p.ContinuousFailureThreshold, 1, 20);
  ClampTo<int32_t>(p.PullChangesLimit, 1, 10000);
  ClampTo<int32_t>(p.PullMinIntervalMilliseconds, 100, 60000);
  ClampTo<int32_t>(cl.IdlePullIntervalMilliseconds, 1000, 60000);
  ClampTo<int32_t>(cl.PullChangesLimit, 1, 10000);
  ClampTo<int32_t>(cl.PullMinIntervalMilliseconds, 100, 60000);
  ClampTo<int32_t>(p.HeartbeatVolumeStatsLimit, 1, 1000);
  ClampTo<int32_t>(p.ProxyRequestConfig.TreeListPageSize, 100, 1000);
  ClampMax<int32_t>(p.SQLiteConfig.MaxReadConnections, 4);
  return p;
}

// A size equal to the limit passes; a limit of 0 blocks even an empty file.
bool UploadBlocked(int64_t limit_bytes, int64_t size_bytes) { return limit_bytes <= 0 || size_bytes > limit_bytes; }

Store::Store(base::Clock& clock) : clock_(clock), current_(std::make_shared<const Policy>(Default())) {}

// The lock covers only the pointer copy; a reader's snapshot stays alive and unchanged after Set
// replaces it.
std::shared_ptr<const Policy> Store::Current() const {
  std::lock_guard<std::mutex> lock(current_mu_);
  return current_;
}

Policy Store::Get() const {
  std::shared_ptr<const Policy> p = Current();
  return p ? *p : Default();
}

void Store::Set(const Policy& p) {
  std::shared_ptr<const Policy> cur = Current();
  // An equal policy wakes nobody.
  if (cur && *cur == p) return;
  auto next = std::make_shared<const Policy>(p);
  {
    std::lock_guard<std::mutex> lock(current_mu_);
    current_ = std::move(next);
  }
  // Notified only after the new snapshot is in place, so a woken subscriber that calls Get does
  // not read the old one.
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, sig] : subscribers_) sig.Notify();
}

std::pair<base::WakeSignal, std::function<void()>> Store::Subscribe() {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t id = next_sub_id_++;
  base::WakeSignal sig;
  subscribers_.emplace(id, sig);
  // The unsubscribe function must not outlive the store.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return {sig, [this, id, done] {
            // The flag is shared by all copies of this function, so a repeated call returns before
            // it touches the store.
            if (done->exchange(true)) return;
            std::lock_guard<std::mutex> lock(mu_);
            subscribers_.erase(id);
          }};
}

std::pair<Policy, bool> Store::ApplyServer(const Policy& p) {
  std::optional<Policy> n = Normalize(p, clock_.Now());
  Policy cur = Get();
  // An equal version is accepted: with version 7 current, another 7 applies and 6 is refused. On
  // refusal the caller gets the policy still in force.
  if (!n || n->ConfigVersion < cur.ConfigVersion) return {cur, false};
  Set(*n);
  return {*n, true};
}

base::Duration Store::HeadTimeout() const {
  // Normalized again because Set stores what it is given without checking ranges.
  return base::seconds(NormalizeHeadTimeoutSeconds(Get().ProxyRequestConfig.HeadTimeoutSeconds));
}

std::shared_ptr<Store> NewStore(base::Clock& clock) { return std::make_shared<Store>(clock); }

Policy Get(const Store* store) { return store ? store->Get() : Default(); }

std::pair<base::WakeSignal, std::function<void()>> Subscribe(Store* store) {
  // Without a store, the signal is registered nowhere and the unsubscribe function does nothing.
  if (!store) return {base::WakeSignal{}, [] {}};
  return store->Subscribe();
}

}  // namespace orveldrive::runtimepolicy
