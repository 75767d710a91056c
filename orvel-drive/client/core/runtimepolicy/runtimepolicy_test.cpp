/*
 * Checks how a server policy is validated and how the store publishes it. The table test changes
 * one field, or a related pair, of the defaults, runs Normalize and compares a single field of the
 * result. The sampling tests measure deadlines from the fixed kNow, so they don't depend on the
 * wall clock. The store tests follow a policy through ApplyServer or Set to Get and the
 * subscribers' signals. TryTake consumes a pending wake-up, so checking a signal also resets it
 * for the next step.
 */
#include "orvel-drive/client/core/runtimepolicy/runtimepolicy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace orveldrive::runtimepolicy {
namespace {

// Deadlines are built as offsets from this instant and the same instant is passed as now, which
// makes the edge cases exact to the millisecond.
const base::Time kNow = base::FromUnixMillis(1'700'000'000'000);

// When ok is false the test body never calls field, so the rows that expect a refusal pass nullptr
// and 0 for field and want.
struct NormalizeCase {
  std::string name;
  // Edits a fresh Default(), so the fields a row leaves alone are valid and can't cause the
  // refusal.
  std::function<void(Policy&)> mutate;
  bool ok;
  // Widened to int64_t so that one signature serves the int32_t fields and the upload size, whose
  // 10 GiB bound doesn't fit in 32 bits.
  std::function<int64_t(const Policy&)> field;
  int64_t want;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the row's name in failure
// messages instead of a dump of the struct's bytes.
void PrintTo(const NormalizeCase& c, std::ostream* os) { *os << c.name; }

class NormalizeTable : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeTable, Case) {
  const NormalizeCase& c = GetParam();
  Policy p = Default();
  c.mutate(p);
  std::optional<Policy> n = Normalize(p, kNow);
  // ASSERT, not EXPECT: if a valid row is refused, n is empty and must not be dereferenced below.
  ASSERT_EQ(n.has_value(), c.ok);
  if (c.ok) {
    EXPECT_EQ(c.field(*n), c.want);
  }
}

// Both macros expand to a captureless lambda whose parameter is called p, which is why the rows
// can use p without declaring it. The argument of M may hold several statements joined by
// semicolons.
#define F(expr) [](const Policy& p) -> int64_t { return expr; }
#define M(stmt) [](Policy& p) { stmt; }

// Zero is treated differently per field: refused for the heartbeat interval, kept for upload
// concurrency and audit cooldown, replaced by 500 for the page size. Values out of range go to the
// nearest bound, except the head timeout, where 20 and 400 both become 60. A zero change-log limit
// borrows the top-level value before clamping, so 20000 there ends as 10000. Row names become test
// names through the last argument, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Policy, NormalizeTable,
    ::testing::Values(
        NormalizeCase{"heartbeat_5_to_10", M(p.HeartbeatIntervalSeconds = 5), true, F(p.HeartbeatIntervalSeconds), 10},
        NormalizeCase{"heartbeat_1000_to_300", M(p.HeartbeatIntervalSeconds = 1000), true,
                      F(p.HeartbeatIntervalSeconds), 300},
        NormalizeCase{"heartbeat_0_rejected", M(p.HeartbeatIntervalSeconds = 0), false, nullptr, 0},
        NormalizeCase{"upload_concurrency_0_kept", M(p.MaxUploadConcurrency = 0), true, F(p.MaxUploadConcurrency), 0},
        NormalizeCase{"upload_concurrency_minus1_rejected", M(p.MaxUploadConcurrency = -1), false, nullptr, 0},
        NormalizeCase{"upload_concurrency_99_to_32", M(p.MaxUploadConcurrency = 99), true, F(p.MaxUploadConcurrency),
                      32},
        NormalizeCase{"tree_scan_9_to_4", M(p.MaxTreeScanConcurrency = 9), true, F(p.MaxTreeScanConcurrency), 4},
        NormalizeCase{"upload_size_20gib_to_10gib", M(p.MaxUploadFileSizeBytes = int64_t{20} << 30), true,
                      F(p.MaxUploadFileSizeBytes), int64_t{10} << 30},
        NormalizeCase{"config_version_negative_rejected", M(p.ConfigVersion = -1), false, nullptr, 0},
        NormalizeCase{"audit_cooldown_0_kept", M(p.AuditCooldownSeconds = 0), true, F(p.AuditCooldownSeconds), 0},
        NormalizeCase{"audit_cooldown_negative_rejected", M(p.AuditCooldownSeconds = -1), false, nullptr, 0},
        NormalizeCase{"scan_rate_1_to_10", M(p.LocalScanConfig.RateLimitPerSecond = 1), true,
                      F(p.LocalScanConfig.RateLimitPerSecond), 10},
        NormalizeCase{"scan_rate_0_rejected", M(p.LocalScanConfig.RateLimitPerSecond = 0), false, nullptr, 0},
        NormalizeCase{"failure_threshold_0_rejected", M(p.ContinuousFailureThreshold = 0), false, nullptr, 0},
        NormalizeCase{"row_limit_50_to_20", M(p.DiagnosticSnapshotRowLimit = 50), true,
                      F(p.DiagnosticSnapshotRowLimit), 20},
        NormalizeCase{"head_timeout_20_to_60", M(p.ProxyRequestConfig.HeadTimeoutSeconds = 20), true,
                      F(p.ProxyRequestConfig.HeadTimeoutSeconds), 60},
        NormalizeCase{"head_timeout_400_to_60", M(p.ProxyRequestConfig.HeadTimeoutSeconds = 400), true,
                      F(p.ProxyRequestConfig.HeadTimeoutSeconds), 60},
        NormalizeCase{"head_timeout_0_to_60", M(p.ProxyRequestConfig.HeadTimeoutSeconds = 0), true,
                      F(p.ProxyRequestConfig.HeadTimeoutSeconds), 60},
        NormalizeCase{"head_timeout_45_kept", M(p.ProxyRequestConfig.HeadTimeoutSeconds = 45), true,
                      F(p.ProxyRequestConfig.HeadTimeoutSeconds), 45},
        NormalizeCase{"page_size_0_to_500", M(p.ProxyRequestConfig.TreeListPageSize = 0), true,
                      F(p.ProxyRequestConfig.TreeListPageSize), 500},
        NormalizeCase{"page_size_50_to_100", M(p.ProxyRequestConfig.TreeListPageSize = 50), true,
                      F(p.ProxyRequestConfig.TreeListPageSize), 100},
        NormalizeCase{"page_size_5000_to_1000", M(p.ProxyRequestConfig.TreeListPageSize = 5000), true,
                      F(p.ProxyRequestConfig.TreeListPageSize), 1000},
        NormalizeCase{"page_size_negative_rejected", M(p.ProxyRequestConfig.TreeListPageSize = -1), false, nullptr, 0},
        NormalizeCase{"read_connections_9_to_4", M(p.SQLiteConfig.MaxReadConnections = 9), true,
                      F(p.SQLiteConfig.MaxReadConnections), 4},
        NormalizeCase{"read_connections_negative_rejected", M(p.SQLiteConfig.MaxReadConnections = -1), false, nullptr,
                      0},
        NormalizeCase{"changelog_limit_0_takes_top_level_before_clamp",
                      M(p.PullChangesLimit = 20000; p.ChangeLogSyncConfig.PullChangesLimit = 0), true,
                      F(p.ChangeLogSyncConfig.PullChangesLimit), 10000},
        NormalizeCase{"changelog_limit_0_takes_top_level",
                      M(p.PullChangesLimit = 250; p.ChangeLogSyncConfig.PullChangesLimit = 0), true,
                      F(p.ChangeLogSyncConfig.PullChangesLimit), 250},
        NormalizeCase{"changelog_min_interval_0_takes_top_level",
                      M(p.PullMinIntervalMilliseconds = 700; p.ChangeLogSyncConfig.PullMinIntervalMilliseconds = 0),
                      true, F(p.ChangeLogSyncConfig.PullMinIntervalMilliseconds), 700},
        NormalizeCase{"changelog_idle_0_to_10000", M(p.ChangeLogSyncConfig.IdlePullIntervalMilliseconds = 0), true,
                      F(p.ChangeLogSyncConfig.IdlePullIntervalMilliseconds), 10000},
        NormalizeCase{"changelog_idle_10_to_1000", M(p.ChangeLogSyncConfig.IdlePullIntervalMilliseconds = 10), true,
                      F(p.ChangeLogSyncConfig.IdlePullIntervalMilliseconds), 1000},
        NormalizeCase{"changelog_negative_rejected", M(p.ChangeLogSyncConfig.PullChangesLimit = -3), false, nullptr,
                      0},
        NormalizeCase{"changelog_0_with_top_level_0_rejected",
                      M(p.PullChangesLimit = 0; p.ChangeLogSyncConfig.PullChangesLimit = 0), false, nullptr, 0},
        NormalizeCase{"pull_min_interval_10_to_100", M(p.PullMinIntervalMilliseconds = 10), true,
                      F(p.PullMinIntervalMilliseconds), 100},
        NormalizeCase{"volume_stats_limit_0_rejected", M(p.HeartbeatVolumeStatsLimit = 0), false, nullptr, 0},
        NormalizeCase{"volume_stats_limit_5000_to_1000", M(p.HeartbeatVolumeStatsLimit = 5000), true,
                      F(p.HeartbeatVolumeStatsLimit), 1000}),
    [](const ::testing::TestParamInfo<NormalizeCase>& info) { return info.param.name; });

#undef F
#undef M

// The deadline lies ahead_ms after kNow, so 0 gives one equal to now. The count is the full length
// of ids, while the copy stops at the array's 20 slots.
DiagnosticSamplingConfig Sampling(int64_t ahead_ms, int32_t interval, std::vector<int64_t> ids) {
  DiagnosticSamplingConfig s;
  s.ExpiresAtMs = base::UnixMillis(kNow) + ahead_ms;
  s.IntervalSeconds = interval;
  s.TargetVolumeCount = static_cast<int32_t>(ids.size());
  for (size_t i = 0; i < ids.size() && i < s.TargetVolumeIDs.size(); ++i) s.TargetVolumeIDs[i] = ids[i];
  return s;
}

// Bad sampling doesn't refuse the policy: Normalize still returns one, with the sampling block
// reset to zeros as a whole. The cases sit close to the limits: 31 minutes against a horizon of
// 30, intervals of 9 and 61 against 10 to 60 s, and a deadline equal to now, which already counts
// as expired.
TEST(NormalizeSampling, InvalidSamplingIsSwitchedOffWhole) {
  const int64_t min = 60'000;
  std::vector<int64_t> many(21, 0);
  for (int i = 0; i < 21; ++i) many[i] = i + 1;
  struct Case {
    const char* name;
    DiagnosticSamplingConfig s;
  } cases[] = {
      {"31 minutes ahead", Sampling(31 * min, 15, {4, 9})},
      {"interval 9", Sampling(10 * min, 9, {4, 9})},
      {"interval 61", Sampling(10 * min, 61, {4, 9})},
      {"repeated target", Sampling(10 * min, 15, {4, 4})},
      {"target 0", Sampling(10 * min, 15, {0})},
      {"already expired", Sampling(0, 15, {4})},
  };
  for (const auto& c : cases) {
    Policy p = Default();
    p.DiagnosticSampling = c.s;
    auto n = Normalize(p, kNow);
    ASSERT_TRUE(n) << c.name;
    EXPECT_EQ(n->DiagnosticSampling, DiagnosticSamplingConfig{}) << c.name;
  }
  // 21 targets: the count is beyond the array.
  Policy p = Default();
  p.DiagnosticSampling = Sampling(10 * min, 15, {1, 2});
  p.DiagnosticSampling.TargetVolumeCount = 21;
  auto n = Normalize(p, kNow);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->DiagnosticSampling, DiagnosticSamplingConfig{});
}

// Valid sampling comes through untouched and the deadline is exclusive: the heartbeat is 15 s one
// millisecond before the 10 minutes are up, and the default 30 s exactly at 10 minutes.
TEST(NormalizeSampling, ValidSamplingShortensHeartbeatUntilDeadline) {
  Policy p = Default();
  p.DiagnosticSampling = Sampling(10 * 60'000, 15, {4, 9});
  auto n = Normalize(p, kNow);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->DiagnosticSampling, p.DiagnosticSampling);
  EXPECT_EQ(n->DiagnosticSampling.TargetVolumeID(0), 4);
  EXPECT_EQ(n->DiagnosticSampling.TargetVolumeID(1), 9);
  // Slot 2 exists in the array and holds 0, but the count is 2, so the lookup gives nullopt
  // instead of a zero id.
  EXPECT_EQ(n->DiagnosticSampling.TargetVolumeID(2), std::nullopt);
  EXPECT_EQ(n->HeartbeatIntervalAt(kNow), 15);
  EXPECT_EQ(n->HeartbeatIntervalAt(kNow + base::minutes(10) - base::milliseconds(1)), 15);
  EXPECT_EQ(n->HeartbeatIntervalAt(kNow + base::minutes(10)), 30);
}

// An empty target list is valid, because the count may be 0: the interval still drops from 30 to
// 20 s.
TEST(NormalizeSampling, ActiveWithoutTargetsStillShortensInterval) {
  Policy p = Default();
  p.DiagnosticSampling = Sampling(60'000, 20, {});
  auto n = Normalize(p, kNow);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->HeartbeatIntervalAt(kNow), 20);
}

TEST(Policy, DefaultsAndHelpers) {
  Policy d = Default();
  EXPECT_EQ(d.MaxUploadFileSizeBytes, 1'073'741'824);
  EXPECT_TRUE(d.ClientEnabled);
  EXPECT_EQ(Normalize(d, kNow), d);  // the defaults pass unchanged
  EXPECT_EQ(NormalizeHeadTimeoutSeconds(30), 30);
  EXPECT_EQ(NormalizeHeadTimeoutSeconds(300), 300);
  // One above the range falls back to 60, not to the bound of 300.
  EXPECT_EQ(NormalizeHeadTimeoutSeconds(301), 60);
  // A limit of 0 blocks even an empty upload, which comparing the size with the limit alone would
  // let through. Under a positive limit, a size equal to it is allowed.
  EXPECT_TRUE(UploadBlocked(0, 0));
  EXPECT_TRUE(UploadBlocked(-1, 1));
  EXPECT_TRUE(UploadBlocked(100, 101));
  EXPECT_FALSE(UploadBlocked(100, 100));
  EXPECT_EQ(NewStore()->HeadTimeout(), base::seconds(60));
}

// The steps build on each other: the store holds version 7 before version 6 and the invalid
// version 8 are tried, and each successful TryTake clears the signal, so a later false shows that
// no new one came.
TEST(Store, ApplyServerOrdersByVersion) {
  // Declared before the store, which keeps a reference to the clock and so must be destroyed
  // first.
  base::FakeClock clock(kNow);
  Store store(clock);
  auto [sig, unsubscribe] = store.Subscribe();

  Policy v7 = Default();
  v7.ConfigVersion = 7;
  // Below the minimum, so both ApplyServer and Get must show the normalised 10, not the 5 that was
  // sent.
  v7.HeartbeatIntervalSeconds = 5;
  auto [eff, applied] = store.ApplyServer(v7);
  EXPECT_TRUE(applied);
  EXPECT_EQ(eff.HeartbeatIntervalSeconds, 10);
  EXPECT_EQ(store.Get().HeartbeatIntervalSeconds, 10);
  EXPECT_TRUE(sig.TryTake());

  // Same version, a different field: replaces and signals.
  Policy v7b = v7;
  v7b.MaxUploadConcurrency = 5;
  EXPECT_TRUE(store.ApplyServer(v7b).second);
  EXPECT_TRUE(sig.TryTake());
  // The same policy again: applied, but nobody is signalled.
  EXPECT_TRUE(store.ApplyServer(v7b).second);
  // The bool from ApplyServer tells that the policy was accepted, not that anything changed. The
  // heartbeat of 5 in v7b is normalised to 10 again, so the result equals the stored policy.
  EXPECT_FALSE(sig.TryTake());

  Policy v6 = Default();
  v6.ConfigVersion = 6;
  // The older version is turned away and the caller gets the policy in force, still version 7 with
  // an upload concurrency of 5.
  auto [cur, applied6] = store.ApplyServer(v6);
  EXPECT_FALSE(applied6);
  EXPECT_EQ(cur.ConfigVersion, 7);
  EXPECT_EQ(cur.MaxUploadConcurrency, 5);

  Policy bad = v7b;
  bad.ConfigVersion = 8;
  // Version 8 is newer than 7, so the zero heartbeat is what causes the refusal.
  bad.HeartbeatIntervalSeconds = 0;
  EXPECT_FALSE(store.ApplyServer(bad).second);
  EXPECT_EQ(store.Get(), cur);
  EXPECT_FALSE(sig.TryTake());
  unsubscribe();
}

TEST(Store, SignalsCoalesceAndUnsubscribeStops) {
  Store store;
  auto [a, unsub_a] = store.Subscribe();
  auto [b, unsub_b] = store.Subscribe();
  Policy p = Default();
  for (int i = 1; i <= 5; ++i) {
    // Set ignores a policy equal to the current one, so each round needs a new version to count as
    // a change.
    p.ConfigVersion = i;
    store.Set(p);
  }
  EXPECT_TRUE(a.TryTake());
  EXPECT_FALSE(a.TryTake());  // five changes, one signal
  EXPECT_TRUE(b.TryTake());
  unsub_a();
  unsub_a();  // a second call does nothing
  p.ConfigVersion = 6;
  store.Set(p);
  // The signal object still exists here, but its subscription has ended, so version 6 reaches only
  // b.
  EXPECT_FALSE(a.TryTake());
  EXPECT_TRUE(b.TryTake());
  unsub_b();
}

TEST(Store, MissingStoreRunsOnDefaults) {
  EXPECT_EQ(Get(nullptr), Default());
  auto [sig, unsub] = Subscribe(nullptr);
  unsub();
  EXPECT_FALSE(sig.TryTake());
}

// Four readers copy the policy while 2000 installs run. The readers only count mismatches, and the
// main thread checks the total once they have finished.
TEST(Store, ConcurrentReadersSeeWholeRecords) {
  Store store;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<int> torn{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        Policy p = store.Get();
        // Writers keep the two fields equal; a torn read would differ.
        if (p.ConfigVersion != 0 && p.ConfigVersion != p.PullChangesLimit) torn.fetch_add(1);
      }
    });
  }
  auto [sig, unsub] = store.Subscribe();
  for (int v = 1; v <= 2000; ++v) {
    Policy p = Default();
    // Starts at 1 because readers skip version 0: the initial defaults pair version 0 with a limit
    // of 1000, which would look torn.
    p.ConfigVersion = v;
    p.PullChangesLimit = v;
    p.ChangeLogSyncConfig.PullChangesLimit = v;
    store.Set(p);
  }
  stop.store(true);
  // The lambdas capture store, stop and torn by reference, so the threads must end before these go
  // out of scope. Destroying a thread that is still joinable would also terminate the process.
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(sig.TryTake());
  unsub();
}

}  // namespace
}  // namespace orveldrive::runtimepolicy
