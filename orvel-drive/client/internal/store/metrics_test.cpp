/*
 * Tests the operation metrics and the caller profile, first as bare classes and then through a
 * real ledger handle. The metrics tests use a fake clock or explicit window times, so durations
 * and window bounds are exact. The profile tests feed calls straight into SQLiteCallerProfile to
 * check percentiles, then go through the handle to check target validation, which calls are
 * profiled, the fallback on a timeout, and counts from several threads. The function returned when
 * a profile begins ends it and yields the summary.
 */
#include "orvel-drive/client/internal/store/metrics.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/clock.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/db.h"
#include "orvel-drive/client/internal/store/test_util.h"

namespace orveldrive::store {
namespace {

using base::milliseconds;
using base::seconds;

// Collects log output in one string so that tests can count warnings. Both methods take the mutex,
// so writes and counts may come from different threads.
class CaptureWriter : public base::Writer {
 public:
  base::Error Write(std::string_view p) override {
    std::lock_guard<std::mutex> lock(mu);
    text += p;
    return {};
  }
  size_t Count(std::string_view needle) {
    std::lock_guard<std::mutex> lock(mu);
    size_t n = 0;
    // Moves on by one character after each hit, so overlapping matches would count as well.
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) n++;
    return n;
  }
  std::mutex mu;
  std::string text;
};

TEST(SQLiteMetrics, CountsSlowBandsAndWarnsOncePerMinute) {
  auto capture = std::make_shared<CaptureWriter>();
  logs::SetOutput(capture);
  base::FakeClock clock;
  SQLiteMetrics m(clock, Pool(), Pool());
  // Moves the fake clock by d between start and Observe, so the measured latency is exactly d.
  auto observe = [&](SQLiteOperation op, base::Duration d, base::Error err = {}) {
    base::Time start = clock.Now();
    clock.Advance(d);
    m.Observe(op, start, err);
  };
  // 99 ms lies just below the first slow band and 100 ms just on it; the 1000 ms call is the first
  // to warn.
  observe(SQLiteOperation::kRuntimeStats, milliseconds(99));
  observe(SQLiteOperation::kRuntimeStats, milliseconds(100));
  observe(SQLiteOperation::kRuntimeStats, milliseconds(1000), base::NewError("boom"));
  // The next two calls end 31 and 36 seconds after the first warning, so both stay silent although
  // they are slow.
  clock.Advance(seconds(30));
  observe(SQLiteOperation::kRuntimeStats, milliseconds(1000));
  observe(SQLiteOperation::kRuntimeStats, milliseconds(5000));
  EXPECT_EQ(capture->Count("[sqlite] slow operation=runtime_stats duration_ms=1000"), 1u) << capture->text;
  EXPECT_EQ(capture->Count("[sqlite] slow operation="), 1u) << capture->text;
  // The 1200 ms call ends 97.2 seconds after the first warning, past the one-minute limit, so it
  // warns again.
  clock.Advance(seconds(60));
  observe(SQLiteOperation::kRuntimeStats, milliseconds(1200));
  EXPECT_EQ(capture->Count("[sqlite] slow operation=runtime_stats duration_ms=1200"), 1u) << capture->text;
  // Out-of-range codes change nothing; negative durations count as 0.
  m.Observe(SQLiteOperation::kUnknown, clock.Now() - seconds(9), {});
  m.Observe(static_cast<SQLiteOperation>(16), clock.Now() - seconds(9), {});
  // A start 9 seconds in the future gives a negative duration: the call is counted, with latency
  // 0.
  m.Observe(SQLiteOperation::kTransaction, clock.Now() + seconds(9), {});
  // Replaces the capture before the ASSERT lines, which can leave the test early.
  logs::SetOutput(nullptr);

  m.Refresh(Pool(), Pool(), 0);
  auto snap = m.Published();
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->Operations.size(), 2u);
  EXPECT_EQ(snap->Operations[0], (SQLiteOperationStats{SQLiteOperation::kTransaction, 1, 0, 0, 0, 0, 0, 0}));
  // Six calls, one failed: 99 + 100 + 1000 + 1000 + 5000 + 1200 = 8399 ms. Five reach 100 ms, four
  // reach 1000 ms and one reaches 5000 ms.
  EXPECT_EQ(snap->Operations[1],
            (SQLiteOperationStats{SQLiteOperation::kRuntimeStats, 6, 1, 8399, 5000, 5, 4, 1}));
}

TEST(SQLiteMetrics, WindowsPublishUntilAcknowledged) {
  // The clock stands still here; the window ends come from the times passed to Refresh.
  base::FakeClock clock;
  SQLiteMetrics m(clock, Pool(), Pool());
  int64_t t0 = base::UnixMillis(clock.Now());
  // Nothing counted: nothing published, but the next window starts here.
  m.Refresh(Pool(), Pool(), t0 + 1000);
  EXPECT_FALSE(m.Published());
  m.Observe(SQLiteOperation::kHistoryTrim, clock.Now(), {});
  m.Refresh(Pool(), Pool(), t0 + 2000);
  auto first = m.Published();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->WindowStartedAtMs, t0 + 1000);
  EXPECT_EQ(first->WindowEndedAtMs, t0 + 2000);

  m.Observe(SQLiteOperation::kHistoryTrim, clock.Now(), {});
  m.Observe(SQLiteOperation::kHistoryTrim, clock.Now(), {});
  m.Refresh(Pool(), Pool(), t0 + 3000);
  EXPECT_EQ(m.Published(), first);  // unacknowledged: left as it is

  // One millisecond off in the end time is enough for Ack to ignore the snapshot.
  SQLiteMetricsSnapshot other = *first;
  other.WindowEndedAtMs++;
  m.Ack(other);
  EXPECT_EQ(m.Published(), first);
  m.Ack(*first);
  EXPECT_FALSE(m.Published());

  m.Refresh(Pool(), Pool(), t0 + 4000);
  auto second = m.Published();
  ASSERT_TRUE(second);
  // The refused Refresh at t0 + 3000 cut nothing, so this window starts where the first one ended
  // and holds both calls counted while that one was pending.
  EXPECT_EQ(second->WindowStartedAtMs, t0 + 2000);
  ASSERT_EQ(second->Operations.size(), 1u);
  EXPECT_EQ(second->Operations[0].Count, 2);
}

TEST(SQLiteMetrics, Names) {
  EXPECT_EQ(SQLiteOperationName(SQLiteOperation::kTransaction), "transaction");
  EXPECT_EQ(SQLiteOperationName(SQLiteOperation::kUploadVolumeRead), "upload_volume_read");
  // 16 and 24 are the first values past the two enums.
  EXPECT_EQ(SQLiteOperationName(static_cast<SQLiteOperation>(16)), "unknown");
  EXPECT_EQ(SQLiteCallerName(SQLiteCaller::kPendingApplyListDue), "apply_list_due");
  EXPECT_EQ(SQLiteCallerName(SQLiteCaller::kPullPersistBatch), "pull_persist_batch");
  EXPECT_EQ(SQLiteCallerName(static_cast<SQLiteCaller>(24)), "unknown");
}

TEST(SQLiteCallerProfile, Percentiles) {
  struct Case {
    std::vector<std::pair<int, int64_t>> calls;  // count, ms
    int64_t p50, p95, p99;
  };
  // A percentile is a bin's upper bound, not a measured time: ten calls of 3 ms give 5. With 100
  // calls, p99 needs 99 of them, so one long call stays hidden in the second case while two push
  // p99 into the last bin in the third.
  std::vector<Case> cases = {
      {{{10, 3}}, 5, 5, 5},
      {{{99, 1}, {1, 70000}}, 1, 1, 1},
      {{{98, 1}, {2, 70000}}, 1, 1, 60001},
  };
  for (const auto& c : cases) {
    SQLiteCallerProfile p({"1"});
    for (auto [n, ms] : c.calls) {
      for (int i = 0; i < n; i++) p.Observe(SQLiteCaller::kScanListDue, {}, milliseconds(ms), false);
    }
    auto s = p.Finish();
    EXPECT_EQ(s["sqlite_profile_scan_list_due_execute_p50_ms"], c.p50);
    EXPECT_EQ(s["sqlite_profile_scan_list_due_execute_p95_ms"], c.p95);
    EXPECT_EQ(s["sqlite_profile_scan_list_due_execute_p99_ms"], c.p99);
    // One caller yields 12 keys: count, errors, a sum and a maximum for wait and execution, and
    // three percentiles for each of the two.
    EXPECT_EQ(s.size(), 12u);
  }
  EXPECT_EQ(SQLiteCallerProfilePercentile({}, 0, 50), 0);
}

TEST(SQLiteCallerProfile, BeginChecksInOrder) {
  auto db = testutil::MustOpen(":memory:");
  ASSERT_TRUE(db);
  std::vector<int64_t> many;
  // 21 targets is one more than kMaxSQLiteCallerProfileTargets allows.
  for (int i = 1; i <= 21; i++) many.push_back(i);
  EXPECT_EQ(db->BeginSQLiteCallerProfile({}).error().text(), "invalid sqlite caller profile targets");
  EXPECT_EQ(db->BeginSQLiteCallerProfile(many).error().text(), "invalid sqlite caller profile targets");
  // The list holds both a zero and a repeated 3; the expected text shows that the zero is
  // reported.
  EXPECT_EQ(db->BeginSQLiteCallerProfile({3, 0, 3}).error().text(), "invalid sqlite caller profile target");
  EXPECT_EQ(db->BeginSQLiteCallerProfile({3, 3}).error().text(), "duplicate sqlite caller profile target");
  auto finish = db->BeginSQLiteCallerProfile({7});
  ASSERT_TRUE(finish.ok());
  // A second profile is refused while the first is active, even for another volume.
  EXPECT_EQ(db->BeginSQLiteCallerProfile({8}).error().text(), "sqlite caller profile already active");

  // A read of another volume is not profiled; one of volume 7 is.
  auto other = db->WithSQLiteCallerProfile("8", SQLiteCaller::kVolumeRootGet,
                                           [](const base::Context&, SQLiteQueryer&) { return base::Error(); });
  EXPECT_FALSE(other.handled);
  auto read = db->WithSQLiteCallerProfile("7", SQLiteCaller::kVolumeRootGet,
                                          [](const base::Context& ctx, SQLiteQueryer& q) {
                                            // The query can yield no row, so the body returns
                                            // ErrNoRows; the result is still handled and the
                                            // caller gets that error.
                                            return q.QueryRow(ctx, "SELECT 1 WHERE 0").error();
                                          });
  EXPECT_TRUE(read.handled);
  EXPECT_TRUE(base::Is(read.err, ErrNoRows));
  // A transaction names no volume, yet it is profiled under its own caller.
  ASSERT_FALSE(db->WithTx([](Tx& tx) { return tx.Exec("SELECT 1").error(); }));
  auto summary = (*finish)();
  EXPECT_EQ(summary["sqlite_profile_volume_root_get_count"], 1);
  EXPECT_EQ(summary["sqlite_profile_volume_root_get_error_count"], 0);  // no rows is no failure
  EXPECT_EQ(summary["sqlite_profile_transaction_count"], 1);
  // Two callers with 12 keys each; the call for volume 8 left no trace.
  EXPECT_EQ(summary.size(), 24u);
  // Ending the first profile makes room for a new one.
  EXPECT_TRUE(db->BeginSQLiteCallerProfile({8}).ok());
}

TEST(SQLiteCallerProfile, ProfiledReadTimingOutFallsBack) {
  testutil::TempDir dir;
  auto db = testutil::MustOpen(dir.File("core.db"));
  ASSERT_TRUE(db);
  auto finish = db->BeginSQLiteCallerProfile({5});
  ASSERT_TRUE(finish.ok());
  // Nothing really times out: the body returns a wrapped deadline error. The result is then not
  // handled and carries no error, so the caller runs its ordinary path, while the profile still
  // counts a failure.
  auto r = db->WithSQLiteCallerProfile("5", SQLiteCaller::kScanListDue, [](const base::Context&, SQLiteQueryer&) {
    return base::Errorf("scan: {}", base::DeadlineExceeded);
  });
  EXPECT_FALSE(r.handled);
  EXPECT_FALSE(r.err);
  auto summary = (*finish)();
  EXPECT_EQ(summary["sqlite_profile_scan_list_due_error_count"], 1);
}

TEST(SQLiteMetrics, TransactionsAreCounted) {
  base::FakeClock clock;
  auto opened = DB::OpenWithOptions(":memory:", OpenOptions{0, &clock});
  ASSERT_TRUE(opened.ok());
  auto& db = *opened;
  ASSERT_FALSE(db->WithTx([](Tx& tx) { return tx.Exec("SELECT 1").error(); }));
  // An error returned by the body counts as a failed transaction, through WithTx and WithTxContext
  // alike.
  EXPECT_TRUE(db->WithTx([](Tx&) { return base::NewError("no"); }));
  EXPECT_TRUE(db->WithTxContext(base::Context::Background(), [](Tx&) { return base::NewError("no"); }));
  clock.Advance(seconds(1));
  db->RefreshSQLiteMetricsSnapshot(0);
  auto snap = db->SQLiteMetricsSnapshot();
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->Operations.size(), 1u);
  EXPECT_EQ(snap->Operations[0].Operation, SQLiteOperation::kTransaction);
  // Exactly three shows that opening the ledger added no transactions to the window.
  EXPECT_EQ(snap->Operations[0].Count, 3);
  EXPECT_EQ(snap->Operations[0].ErrorCount, 2);
}

TEST(SQLiteCallerProfile, FinishWaitsForAdmittedCalls) {
  testutil::TempDir dir;
  auto db = testutil::MustOpen(dir.File("core.db"));
  ASSERT_TRUE(db);
  auto finish = db->BeginSQLiteCallerProfile({1, 2});
  ASSERT_TRUE(finish.ok());
  std::vector<std::thread> threads;
  // Four threads with 20 rounds each make 80 transactions and 80 profiled writes.
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20; j++) {
        (void)db->WithTx([](Tx& tx) { return tx.Exec("SELECT 1").error(); });
        (void)db->WithSQLiteWriteCallerProfile("1", SQLiteCaller::kSyncProgressWrite,
                                               [](const base::Context& ctx, SQLiteQueryer& q) {
                                                 return q.Exec(ctx, "SELECT 1").error();
                                               });
      }
    });
  }
  // All threads are joined before the profile ends, so no call may be missing from the summary; a
  // lost update would show as a count below 80.
  for (auto& t : threads) t.join();
  auto summary = (*finish)();
  EXPECT_EQ(summary["sqlite_profile_transaction_count"], 80);
  EXPECT_EQ(summary["sqlite_profile_sync_progress_write_count"], 80);
}

}  // namespace
}  // namespace orveldrive::store
