// The runtime policy: limits, intervals and switches that the backend may
// tune while the drive core runs, and the process-wide `Store` holding the
// one policy in force.
//
// `Policy` is a plain value, copied on every read. Every policy from the
// server passes `Normalize` (required fields checked, defaults filled, ranges
// clamped) before `Store::ApplyServer` installs it. Subscribers get one
// coalesced wake-up per change and re-read with `Get`.
//
// Thread safety: `Store` is safe for concurrent use. `Get` only copies the
// reference to the current record under a short lock of its own, never
// waiting for a writer's notifications.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/task.h"

namespace orveldrive::runtimepolicy {

inline constexpr int kMaxDiagnosticTargets = 20;
// A sampling deadline may lie at most this far ahead.
inline constexpr int64_t kMaxDiagnosticSamplingAheadMs = 30 * 60 * 1000;

struct LocalScanConfig {
  int32_t RateLimitPerSecond = 50;
  friend bool operator==(const LocalScanConfig&, const LocalScanConfig&) = default;
};

struct ChangeLogSyncConfig {
  int32_t IdlePullIntervalMilliseconds = 10000;
  int32_t PullChangesLimit = 1000;
  int32_t PullMinIntervalMilliseconds = 100;
  friend bool operator==(const ChangeLogSyncConfig&, const ChangeLogSyncConfig&) = default;
};

struct ProxyRequestConfig {
  int32_t HeadTimeoutSeconds = 60;
  bool FlatTreeListEnabled = false;
  int32_t TreeListPageSize = 500;
  friend bool operator==(const ProxyRequestConfig&, const ProxyRequestConfig&) = default;
};

struct SQLiteConfig {
  int32_t MaxReadConnections = 1;
  friend bool operator==(const SQLiteConfig&, const SQLiteConfig&) = default;
};

// Faster heartbeats with per-volume detail until a deadline. All zero: off.
struct DiagnosticSamplingConfig {
  int64_t ExpiresAtMs = 0;  // Unix epoch milliseconds
  int32_t IntervalSeconds = 0;
  int32_t TargetVolumeCount = 0;  // the first TargetVolumeCount ids are used
  std::array<int64_t, kMaxDiagnosticTargets> TargetVolumeIDs{};

  // now is before the deadline, the interval is 10 to 60 s and the target
  // count 0 to 20.
  bool ActiveAt(base::Time now) const;
  // The i-th target while i is below both TargetVolumeCount and 20.
  std::optional<int64_t> TargetVolumeID(int i) const;

  friend bool operator==(const DiagnosticSamplingConfig&, const DiagnosticSamplingConfig&) = default;
};

struct Policy {
  int64_t ConfigVersion = 0;
  bool ClientEnabled = true;
  int64_t MaxUploadFileSizeBytes = int64_t{1} << 30;
  int32_t MaxUploadConcurrency = 3;
  int32_t MaxDownloadConcurrency = 3;
  int32_t MaxTreeScanConcurrency = 1;
  runtimepolicy::LocalScanConfig LocalScanConfig;
  int32_t HeartbeatIntervalSeconds = 30;
  int32_t AuditIntervalSeconds = 1800;
  int32_t AuditCooldownSeconds = 900;
  int32_t LocalReconcileIntervalSeconds = 900;
  int32_t VolumeRefreshIntervalSeconds = 30;
  int32_t DeviceSubscriptionPollIntervalSeconds = 300;
  int32_t RuntimeSnapshotIntervalSeconds = 600;
  int32_t DiagnosticSnapshotRowLimit = 20;
  int32_t ExceptionHeartbeatMinIntervalSeconds = 30;
  int32_t UploadApplyBacklogThresholdSeconds = 600;
  int32_t ScanBacklogThresholdSeconds = 1800;
  int32_t ContinuousFailureThreshold = 3;
  int32_t PullChangesLimit = 1000;
  int32_t PullMinIntervalMilliseconds = 100;
  runtimepolicy::ChangeLogSyncConfig ChangeLogSyncConfig;
  int32_t HeartbeatVolumeStatsLimit = 200;
  runtimepolicy::ProxyRequestConfig ProxyRequestConfig;
  runtimepolicy::SQLiteConfig SQLiteConfig;
  DiagnosticSamplingConfig DiagnosticSampling;

  // The sampling interval while sampling is active at now, else
  // HeartbeatIntervalSeconds.
  int32_t HeartbeatIntervalAt(base::Time now) const;

  friend bool operator==(const Policy&, const Policy&) = default;
};

// The defaults.
Policy Default();

// seconds if 30 <= seconds <= 300, else 60.
int32_t NormalizeHeadTimeoutSeconds(int32_t seconds);

// Checks, fills and clamps a policy from the server; the diagnostic
// sampling is judged against now. nullopt: the policy is refused whole.
std::optional<Policy> Normalize(const Policy& p, base::Time now);

// True when an upload of size bytes is not allowed under limit (a limit of
// 0 or below blocks every upload).
bool UploadBlocked(int64_t limit_bytes, int64_t size_bytes);

class Store {
 public:
  // A store holding Default(). clock judges the diagnostic sampling of
  // server policies.
  explicit Store(base::Clock& clock = base::SystemClock());
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A copy of the current policy.
  Policy Get() const;

  // Installs p unless it equals the current policy; on a change every
  // subscriber's signal is notified (never blocking; several changes before
  // a subscriber looks are one wake-up).
  void Set(const Policy& p);

  // A new subscription: its signal and the function that ends it (once;
  // later calls do nothing).
  std::pair<base::WakeSignal, std::function<void()>> Subscribe();

  // Normalises p and installs it when its ConfigVersion is at least the
  // current one. Returns the policy in force and whether p was applied.
  std::pair<Policy, bool> ApplyServer(const Policy& p);

  // The time limit of a proxy head request under the current policy.
  base::Duration HeadTimeout() const;

 private:
  std::shared_ptr<const Policy> Current() const;

  base::Clock& clock_;
  // Records are immutable once stored; readers copy the reference.
  mutable std::mutex current_mu_;
  std::shared_ptr<const Policy> current_;
  mutable std::mutex mu_;  // subscribers
  std::map<uint64_t, base::WakeSignal> subscribers_;
  uint64_t next_sub_id_ = 0;
};

std::shared_ptr<Store> NewStore(base::Clock& clock = base::SystemClock());

// Forms that accept a missing store: Get gives Default(); Subscribe gives a
// signal that never fires and an unsubscribe that does nothing.
Policy Get(const Store* store);
std::pair<base::WakeSignal, std::function<void()>> Subscribe(Store* store);

}  // namespace orveldrive::runtimepolicy
