/*
 * Drives the reporter with a hand-moved clock and a fake sender that records calls and can fail or
 * hold them. The timing tests run the loop on a thread and compare the clock time of each send.
 * The overflow tests call FlushShutdown without the loop, so the content of each batch is exact.
 * The remaining tests check the lifecycle error helpers and run writers, loop and flushes together
 * on real time.
 */
#include "orvel-drive/client/proxy/metricreporter/reporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include "orvel-drive/client/proxy/gitbind/errors.h"

namespace orveldrive::metricreporter {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Tests mark a context under this key, so that a recorded call shows whether the loop or a flush
// made it.
const base::ContextKey<std::string> kCaller;

// What one ReportProxyMetrics call carried, and when (on the test clock).
struct Call {
  std::string caller;  // "run" or "flush": which context sent it
  base::Time at;
  std::vector<std::string> records;  // InterfaceName of each record
  std::vector<LifecycleStage> events;
  int64_t dropped = 0, lifecycle_dropped = 0, fallback = 0;
};

// Records each call first, then blocks while held, then fails or succeeds. The loop's thread and
// the test's thread both use it, so mu_ guards the recorded calls and both switches.
class FakeSender final : public Sender {
 public:
  explicit FakeSender(base::Clock& clock) : clock_(clock) {}

  base::Result<ReportResult> ReportProxyMetrics(const base::Context& ctx, const std::vector<Record>& records,
                                                const std::vector<LifecycleEvent>& events, int64_t dropped,
                                                int64_t lifecycle_dropped, int64_t fallback) override {
    Call c;
    // A context without the mark, such as a plain Background(), is recorded with an empty caller.
    const std::string* caller = ctx.Value(kCaller);
    c.caller = caller ? *caller : "";
    c.at = clock_.Now();
    for (const Record& r : records) c.records.push_back(r.InterfaceName);
    for (const LifecycleEvent& e : events) c.events.push_back(e.Stage);
    c.dropped = dropped;
    c.lifecycle_dropped = lifecycle_dropped;
    c.fallback = fallback;
    std::unique_lock lock(mu_);
    // The call is recorded and announced before the hold, so WaitCalls can return while the send
    // is still in flight. Waiting on cv_ releases mu_, which lets the test read the calls and lift
    // the hold.
    calls_.push_back(c);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    // A failing call has been recorded by now, so the call counts in the tests include failed
    // sends.
    if (fail_next_ > 0) {
      --fail_next_;
      return base::NewError("backend down");
    }
    return ReportResult{static_cast<int32_t>(records.size() + events.size()), 0};
  }

  void FailNext(int n) {
    std::lock_guard lock(mu_);
    fail_next_ = n;
  }
  void Hold(bool hold) {
    {
      std::lock_guard lock(mu_);
      hold_ = hold;
    }
    // Held sends and WaitCalls wait on the same condition variable, so all waiters are woken and
    // each tests its own condition.
    cv_.notify_all();
  }
  // Waits until n calls have arrived and returns them all.
  std::vector<Call> WaitCalls(size_t n) {
    std::unique_lock lock(mu_);
    // There is no time limit: a call that never arrives hangs the test instead of failing an
    // expectation.
    cv_.wait(lock, [&] { return calls_.size() >= n; });
    return calls_;
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  int fail_next_ = 0;
  bool hold_ = false;
};

Record Rec(std::string name) {
  Record r;
  r.InterfaceName = std::move(name);
  return r;
}

// The reporter as the proxy core builds it, with its loop on a thread.
class ReporterTest : public ::testing::Test {
 protected:
  // Tests call this themselves, which lets them arm FailNext before the loop can send.
  void StartRun() {
    auto [ctx, cancel] = base::WithCancel(base::WithValue(base::Context::Background(), kCaller, std::string("run")));
    cancel_ = cancel;
    // The thread keeps its own copy of the context, as the local one ends with this function.
    run_ = std::thread([this, ctx = ctx] { reporter_.Run(ctx); });
  }
  void TearDown() override {
    // The hold goes first: a loop blocked inside a held send would not return, and join would wait
    // forever. The thread is not joinable if the test never started it or has joined it already.
    sender_.Hold(false);
    if (run_.joinable()) {
      cancel_();
      run_.join();
    }
  }
  base::Error Flush() {
    return reporter_.FlushShutdown(base::WithValue(base::Context::Background(), kCaller, std::string("flush")));
  }
  base::Time T(base::Duration d) { return start_ + d; }

  // Declaration order matters: the start time, the sender and the reporter are all built from the
  // clock, and the reporter is destroyed before the sender and clock it points to.
  base::FakeClock clock_;
  base::Time start_ = clock_.Now();
  FakeSender sender_{clock_};
  Reporter reporter_{&sender_, Config{}, clock_};
  std::thread run_;
  base::CancelFunc cancel_;
};

TEST_F(ReporterTest, PartialBatchWaitsForTheFlushIntervalAndAFullOneGoesAtOnce) {
  StartRun();
  reporter_.Report(Rec("first"));
  // The loop's timer must exist before the clock moves, so that the deadline is measured from the
  // time of the report.
  clock_.WaitForTimers(1);
  // One millisecond short of the default FlushInterval; the second step reaches it exactly.
  clock_.Advance(seconds(10) - milliseconds(1));
  EXPECT_TRUE(sender_.Calls().empty()) << "not due yet";
  clock_.Advance(milliseconds(1));
  std::vector<Call> calls = sender_.WaitCalls(1);
  EXPECT_EQ(calls[0].at, T(seconds(10)));
  EXPECT_EQ(calls[0].records, std::vector<std::string>{"first"});

  // 99 items wait; the 100th sends them all without the clock moving.
  for (int i = 0; i < 100; ++i) reporter_.Report(Rec("r" + std::to_string(i)));
  calls = sender_.WaitCalls(2);
  EXPECT_EQ(calls[1].at, T(seconds(10)));
  ASSERT_EQ(calls[1].records.size(), 100u);
  EXPECT_EQ(calls[1].records.front(), "r0");
  EXPECT_EQ(calls[1].records.back(), "r99");
}

TEST_F(ReporterTest, FallbackCountAloneGoesAtOnceButWaitsBehindAPartialBatch) {
  StartRun();
  reporter_.ReportChangeLogEventTimeFallback();
  std::vector<Call> calls = sender_.WaitCalls(1);
  // With an empty queue a pending count has no delay, so the send happens without the clock
  // moving.
  EXPECT_EQ(calls[0].at, start_);
  EXPECT_TRUE(calls[0].records.empty());
  EXPECT_TRUE(calls[0].events.empty());
  EXPECT_EQ(calls[0].fallback, 1);

  // The record has to come first. With a queued item the batch rules decide, and the wake from the
  // count finds a partial batch that is not yet due; on an empty queue the count would go alone.
  reporter_.Report(Rec("partial"));
  reporter_.ReportChangeLogEventTimeFallback();
  clock_.WaitForTimers(1);
  clock_.Advance(seconds(10));
  calls = sender_.WaitCalls(2);
  EXPECT_EQ(calls[1].at, T(seconds(10))) << "the count waited for the batch";
  EXPECT_EQ(calls[1].records, std::vector<std::string>{"partial"});
  EXPECT_EQ(calls[1].fallback, 1) << "the count sent before is not sent again";
}

TEST_F(ReporterTest, FailedSendPausesTheLoopButNotFlushShutdown) {
  // Armed before the loop starts, so that the first full batch is the one that fails.
  sender_.FailNext(1);
  StartRun();
  for (int i = 0; i < 100; ++i) reporter_.Report(Rec("a" + std::to_string(i)));
  sender_.WaitCalls(1);  // fails at start_
  for (int i = 0; i < 150; ++i) reporter_.Report(Rec("b" + std::to_string(i)));
  // The loop sleeps until the pause ends although more than a batch waits.
  clock_.WaitForTimers(1);
  // The pause runs from 0 s to 10 s, so at 9 s the loop must still be silent.
  clock_.Advance(seconds(9));
  // The loop is stopped before the flush, so that each later call can only come from the flush.
  cancel_();
  run_.join();
  ASSERT_EQ(sender_.Calls().size(), 1u);

  ASSERT_FALSE(Flush());
  std::vector<Call> calls = sender_.Calls();
  // The 100 failed records are still queued in front of the 150 new ones. The flush sends these
  // 250 as 100, 100 and 50, which makes four calls with the failed one.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].caller, "run");
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(calls[i].caller, "flush");
    EXPECT_EQ(calls[i].at, T(seconds(9)));
  }
  EXPECT_EQ(calls[0].records, calls[1].records) << "the failed batch is sent again, first";
  EXPECT_EQ(calls[1].records.size(), 100u);
  EXPECT_EQ(calls[2].records.size(), 100u);
  EXPECT_EQ(calls[3].records.size(), 50u);
  EXPECT_EQ(calls[3].records.back(), "b149");
}

TEST_F(ReporterTest, LoopResumesWhenThePauseEnds) {
  sender_.FailNext(1);
  StartRun();
  // The names are all equal because this test looks at the number of records and the send time
  // alone.
  for (int i = 0; i < 100; ++i) reporter_.Report(Rec("x"));
  sender_.WaitCalls(1);
  clock_.WaitForTimers(1);
  // The failed send happened at 0 s, so the retry is due at 10 s; this stops a millisecond before
  // it.
  clock_.Advance(seconds(10) - milliseconds(1));
  EXPECT_EQ(sender_.Calls().size(), 1u);
  clock_.Advance(milliseconds(1));
  std::vector<Call> calls = sender_.WaitCalls(2);
  EXPECT_EQ(calls[1].at, T(seconds(10)));
  EXPECT_EQ(calls[1].records.size(), 100u);
}

TEST_F(ReporterTest, FlushShutdownSendsEveryBatchAndStopsAtTheFirstError) {
  for (int i = 0; i < 250; ++i) reporter_.Report(Rec("r" + std::to_string(i)));
  // No loop runs here. The first flush makes one failing call and stops, the second sends 100, 100
  // and 50, and the third finds nothing, so the total stays at four.
  sender_.FailNext(1);
  base::Error err = Flush();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "backend down");
  // The clock has not moved since the failure, so the pause is still in force during this flush.
  ASSERT_FALSE(Flush()) << "the pause does not hold a flush back";
  std::vector<Call> calls = sender_.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].records.size(), 100u);
  EXPECT_EQ(calls[2].records.size(), 100u);
  EXPECT_EQ(calls[3].records.size(), 50u);
  EXPECT_FALSE(Flush());
  EXPECT_EQ(sender_.Calls().size(), 4u) << "nothing left to send";
}

TEST_F(ReporterTest, OverflowDropsTheOldestAndCountsIt) {
  // This fills the default Capacity exactly; one more record pushes out r0. The 10000 that remain
  // make 100 batches of 100.
  for (int i = 0; i < 10000; ++i) reporter_.Report(Rec("r" + std::to_string(i)));
  reporter_.Report(Rec("r10000"));
  ASSERT_FALSE(Flush());
  std::vector<Call> calls = sender_.Calls();
  ASSERT_EQ(calls.size(), 100u);
  EXPECT_EQ(calls[0].records.front(), "r1");
  // The first batch carries the whole drop count, and its success takes that count off again.
  EXPECT_EQ(calls[0].dropped, 1);
  EXPECT_EQ(calls[1].dropped, 0) << "reset after a successful send";
  EXPECT_EQ(calls[99].records.back(), "r10000");
}

TEST(ReporterOverflowTest, EventsAndRecordsCountSeparately) {
  base::FakeClock clock;
  FakeSender sender(clock);
  // BatchSize is above Capacity, so everything that survives fits into one call.
  Reporter reporter(&sender, Config{.BatchSize = 10, .Capacity = 3}, clock);
  LifecycleEvent ev;
  ev.Stage = LifecycleStage::kMountVolume;
  reporter.ReportLifecycle(ev);    // dropped
  reporter.Report(Rec("r1"));      // dropped
  reporter.ReportLifecycle(ev);    // dropped
  reporter.Report(Rec("r2"));
  reporter.ReportLifecycle(ev);
  reporter.Report(Rec("r3"));
  ASSERT_FALSE(reporter.FlushShutdown(base::Context::Background()));
  std::vector<Call> calls = sender.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The queue held r2, an event and r3. Records and events travel in separate lists, each in queue
  // order.
  EXPECT_EQ(calls[0].records, (std::vector<std::string>{"r2", "r3"}));
  EXPECT_EQ(calls[0].events.size(), 1u);
  EXPECT_EQ(calls[0].dropped, 1);
  EXPECT_EQ(calls[0].lifecycle_dropped, 2);
}

TEST(ReporterOverflowTest, CountersKeepWhatGrewDuringTheSend) {
  base::FakeClock clock;
  FakeSender sender(clock);
  Reporter reporter(&sender, Config{.BatchSize = 2, .Capacity = 2}, clock);
  for (const char* n : {"r1", "r2", "r3"}) reporter.Report(Rec(n));  // r1 dropped
  reporter.ReportChangeLogEventTimeFallback();
  reporter.ReportChangeLogEventTimeFallback();
  // Set before the flush starts, so that its first send is sure to stay open while the queue
  // changes.
  sender.Hold(true);
  std::thread flush([&] { EXPECT_FALSE(reporter.FlushShutdown(base::Context::Background())); });
  sender.WaitCalls(1);
  // These calls return although a send is in flight, since the queue lock is free during it.
  // Records r5 and r6 have ids 5 and 6, above the last sent id 3, so the first send's success does
  // not remove them.
  for (const char* n : {"r4", "r5", "r6"}) reporter.Report(Rec(n));  // r2 r3 (in flight) and r4 dropped
  reporter.ReportChangeLogEventTimeFallback();
  sender.Hold(false);
  flush.join();
  std::vector<Call> calls = sender.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].records, (std::vector<std::string>{"r2", "r3"}));
  EXPECT_EQ(calls[0].dropped, 1);
  EXPECT_EQ(calls[0].fallback, 2);
  EXPECT_EQ(calls[1].records, (std::vector<std::string>{"r5", "r6"}));
  EXPECT_EQ(calls[1].dropped, 3) << "4 counted, minus the 1 of the first send's snapshot";
  // Three were counted in all, and the first send took two of them.
  EXPECT_EQ(calls[1].fallback, 1);
}

TEST(ReporterOverflowTest, WithoutASenderNothingIsSentAndRunReturns) {
  Reporter reporter(nullptr, Config{.Capacity = 2});
  for (int i = 0; i < 5; ++i) reporter.Report(Rec("r"));
  // This context is never cancelled, so the return can come only from the test for a null sender.
  reporter.Run(base::Context::Background());  // returns at once
  // Two records are still queued, yet no error is reported.
  EXPECT_FALSE(reporter.FlushShutdown(base::Context::Background()));
}

TEST(LifecycleTest, ClassifyLifecycleError) {
  const base::Error plain = base::NewError("boom");
  // Errors reach the classifier with text added around them, so each case expects the inner error
  // to be recognized through the wrapping.
  auto wrap = [](const base::Error& e) { return base::Errorf("mount: {}", e); };
  using S = LifecycleStage;
  // The stage matters as much as the error. A duplicate mount path has its own name at
  // kMountVolume but is "list_volumes_failed" at kListVolumes, and a stale file handle is named at
  // kGitBinding but "unknown" at kMountVolume. An empty error gives "none".
  struct Case {
    S stage;
    base::Error err;
    const char* want;
  } cases[] = {
      {S::kProxyStart, {}, "none"},
      {S::kGitBinding, {}, "none"},
      {S::kListVolumes, wrap(ErrDuplicateMountPath), "list_volumes_failed"},
      {S::kMountVolume, wrap(ErrDuplicateMountPath), "duplicate_mount_path"},
      {S::kMountVolume, wrap(ErrInvalidVolumeRoute), "invalid_volume_route"},
      {S::kProxyStart, wrap(ErrResolverBootstrap), "resolver_bootstrap_failed"},
      {S::kRefreshCredential, wrap(ErrResolverBootstrap), "resolver_bootstrap_failed"},
      {S::kRefreshCredential, plain, "refresh_runtime_failed"},
      {S::kGitBinding, wrap(gitbind::ErrStaleFileHandle), "stale_file_handle"},
      {S::kGitBinding, wrap(gitbind::ErrMountRootNotReady), "git_mount_root_not_ready"},
      {S::kGitBinding, wrap(gitbind::ErrMountSourceMissing), "git_mount_source_missing"},
      {S::kGitBinding, wrap(gitbind::ErrMountTargetUnsafe), "git_mount_target_unsafe"},
      {S::kGitBinding, wrap(gitbind::ErrMountTargetConflict), "git_mount_target_conflict"},
      {S::kGitBinding, wrap(gitbind::ErrMountBindFailed), "git_mount_bind_failed"},
      {S::kGitBinding, wrap(gitbind::ErrMountSnapshotFailed), "git_mount_snapshot_failed"},
      {S::kGitBinding, wrap(gitbind::ErrMountInstanceMismatch), "git_mount_instance_mismatch"},
      {S::kGitBinding, wrap(gitbind::ErrMountSnapshotStale), "git_mount_snapshot_stale"},
      {S::kGitBinding, wrap(gitbind::ErrGitNotAvailable), "git_bind_reconcile_failed"},
      {S::kGitBinding, plain, "git_bind_reconcile_failed"},
      {S::kMountVolume, wrap(gitbind::ErrStaleFileHandle), "unknown"},
      {S::kMountVolume, plain, "unknown"},
      {S::kProxyStart, plain, "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyLifecycleError(c.stage, c.err), c.want) << static_cast<int>(c.stage) << " " << c.err.text();
  }
}

TEST(LifecycleTest, SanitizeLifecycleErrorMessage) {
  std::string han;
  // Each character takes 3 bytes in UTF-8, 2100 in all. A cut at 1024 would split one, so the
  // result ends at 341 * 3 = 1023.
  for (int i = 0; i < 700; ++i) han += "\u4e2d";
  std::string cut = SanitizeLifecycleErrorMessage(han);
  EXPECT_EQ(cut.size(), 1023u);
  EXPECT_EQ(cut, han.substr(0, 1023)) << "341 whole characters";

  // Tabs and line breaks become spaces, outer blanks go, and an invalid byte turns into the
  // replacement character. In the last case the cut at 1024 bytes keeps 1023 spaces and the "t",
  // and trimming then leaves the "t".
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\tb\nc", "a b c"},
      {" \t\n ", ""},
      {"  padded  ", "padded"},
      {"bad \xff byte", "bad \uFFFD byte"},
      {"\x01lead", "lead"},
      {std::string(1030, 'x') + " ", std::string(1024, 'x')},
      {std::string(1023, ' ') + "tail", "t"},  // cut first, then trimmed
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeLifecycleErrorMessage(c.in), c.want) << c.in;

  std::string secret = SanitizeLifecycleErrorMessage("open https://x.test/?token=abc123 failed");
  // Only the absence of the token's value is required; the text put in its place is left open.
  EXPECT_EQ(secret.find("abc123"), std::string::npos) << secret;
}

// Eight reporting tasks, the loop and flushes at once: every record is
// delivered at most once, and what never arrived was counted as dropped.
void RunConcurrently(int capacity) {
  // Keeps a multiset, so that a record delivered twice stays visible as two entries.
  struct CountingSender final : Sender {
    std::mutex mu;
    std::multiset<std::string> delivered;
    int64_t dropped = 0;
    int calls = 0;
    base::Result<ReportResult> ReportProxyMetrics(const base::Context&, const std::vector<Record>& records,
                                                  const std::vector<LifecycleEvent>&, int64_t d, int64_t, int64_t) override {
      std::lock_guard lock(mu);
      // Every seventh call fails before anything is stored. The reporter keeps that batch and its
      // counts, so they must not be added here or the retry would count them twice.
      if (++calls % 7 == 0) return base::NewError("flaky");
      for (const Record& r : records) delivered.insert(r.InterfaceName);
      dropped += d;
      return ReportResult{};
    }
  } sender;
  // Intervals of a millisecond on the real clock make timed sends and retries overlap with the
  // writers.
  Reporter reporter(&sender,
                    Config{.BatchSize = 50, .FlushInterval = milliseconds(1), .Capacity = capacity,
                           .RetryInterval = milliseconds(1)});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread run([&, ctx = ctx] { reporter.Run(ctx); });
  constexpr int kThreads = 8, kPerThread = 2000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Names such as "3-1999" are unique across writers, so a repeated name can only be a
        // repeated delivery.
        reporter.Report(Rec(std::to_string(t) + "-" + std::to_string(i)));
        if (i % 500 == 0) reporter.ReportChangeLogEventTimeFallback();
      }
    });
  }
  std::thread flusher([&] {
    // Errors are ignored here, as a failed batch stays queued for a later send.
    for (int i = 0; i < 20; ++i) (void)reporter.FlushShutdown(base::Context::Background());
  });
  for (auto& w : writers) w.join();
  flusher.join();
  // A flush stops at each failing call, so it is repeated until one ends without an error. The
  // writers have finished by then, so nothing can refill the queue. This must come before the
  // cancel, because Run flushes nothing when it ends.
  while (reporter.FlushShutdown(base::Context::Background())) {
  }
  cancel();
  run.join();

  std::lock_guard lock(sender.mu);
  std::set<std::string> unique(sender.delivered.begin(), sender.delivered.end());
  EXPECT_EQ(unique.size(), sender.delivered.size()) << "delivered twice";
  const int64_t total = kThreads * kPerThread;
  // The count may exceed the number missing: a record pushed out while its batch is in flight is
  // counted and may still be delivered. No count is left behind, since a drop always leaves newer
  // items whose send carries it.
  EXPECT_LE(total - static_cast<int64_t>(unique.size()), sender.dropped);
  // With room for all 8 * 2000 = 16000 records nothing can be dropped, so delivery must be
  // complete.
  if (capacity >= total) {
    EXPECT_EQ(static_cast<int64_t>(unique.size()), total);
    EXPECT_EQ(sender.dropped, 0);
  }
}

// 1 << 20 is 1048576, well above the 16000 records, so the strict checks apply.
TEST(ReporterConcurrencyTest, EightWritersLoopAndFlushes) { RunConcurrently(1 << 20); }
// 300 places hold six batches of 50, so writers can outrun the sends; here the checks are for
// double delivery and uncounted losses.
TEST(ReporterConcurrencyTest, EightWritersOverASmallQueue) { RunConcurrently(300); }

}  // namespace
}  // namespace orveldrive::metricreporter
