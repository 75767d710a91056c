/*
 * Drives the runner on a fake clock against a stubbed exchange, and checks when beats go out and
 * what an answer changes. Timing tests run the loop on its own thread and step the clock only once
 * the loop sleeps; the others call Beat directly on the test thread. The fixture joins the rig's
 * collector, policy store, limiters and clock to the runner, so a test sets the stub's answer,
 * beats, and then reads the effects from the rig, the tracker or the captured log.
 */
#include "orvel-drive/client/core/heartbeat/runner.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/io.h"
#include "orvel-drive/client/core/heartbeat/collector_test_util.h"
#include "orvel-drive/client/internal/logs/logs.h"

namespace orveldrive::heartbeat {
namespace {

using namespace std::chrono_literals;
using testing::CollectorRig;

// The exchange as a stub: records when (fake seconds since start) each
// beat was sent and answers with the policy the test sets.
class StubExchange {
 public:
  explicit StubExchange(base::FakeClock& clock) : clock_(clock), start_(clock.Now()) {}

  HeartbeatFunc Func() {
    return [this](const base::Context&, const Request&) -> base::Result<runtimepolicy::Policy> {
      // The time is recorded before the hold is waited on, so a test can see that a beat is under
      // way while it is still blocked. The outcome is read after the hold, so Answer or Fail may
      // still change it during that time.
      std::unique_lock lock(mu_);
      times_.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock_.Now() - start_).count());
      cv_.notify_all();
      cv_.wait_for(lock, 60s, [&] { return !hold_; });
      if (fail_) return fail_;
      return answer_;
    };
  }
  void Answer(runtimepolicy::Policy p) {
    std::lock_guard lock(mu_);
    answer_ = std::move(p);
    // Clearing the error matters because a set fail_ wins over answer_; a failure therefore lasts
    // until the next Answer.
    fail_ = {};
  }
  void Fail(base::Error err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }
  void Hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    // Wakes a beat that is blocked on the hold; without it, the beat would sit there until its 60
    // s limit.
    cv_.notify_all();
  }
  // Waits (bounded generously) until n beats were sent.
  std::vector<int64_t> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // On a timeout the list comes back short, so the caller's comparison fails instead of the test
    // hanging. With n = 0 it returns at once.
    cv_.wait_for(lock, 60s, [&] { return times_.size() >= n; });
    return times_;
  }

 private:
  base::FakeClock& clock_;
  base::Time start_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> times_;
  runtimepolicy::Policy answer_ = runtimepolicy::Default();
  base::Error fail_;
  bool hold_ = false;
};

class RunnerTest : public ::testing::Test {
 protected:
  // Wires the runner by hand before a thread exists, as its fields must be set before Run starts.
  // The copied Limits point to the same limiters as the rig, so tests can read the applied limits
  // through rig_.
  void SetUp() override {
    logs::SetOutput(log_);
    runner_.Collector = &rig_.collector;
    runner_.Client = stub_.Func();
    runner_.Policy = &rig_.policy;
    runner_.Limits = rig_.limits;
    runner_.Clock = &rig_.clock;
    runner_.UserID = 7;
    runner_.AccountID = 9;
  }
  void TearDown() override {
    // The loop must have ended before the log output is taken away and the members it uses are
    // destroyed.
    Stop();
    logs::SetOutput(nullptr);
  }
  void Start() {
    runner_.EnableTriggers();
    thread_ = std::thread([this] { run_err_ = runner_.Run(ctx_); });
  }
  // The hold is lifted first, or the join would wait on a blocked beat. The joinable check lets a
  // test call this itself and TearDown call it again. run_err_ is written by the thread, so it may
  // be read only after the join.
  void Stop() {
    stub_.Hold(false);
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  // Waits until n beats went out and the loop sleeps again.
  std::vector<int64_t> Beats(size_t n) {
    std::vector<int64_t> t = stub_.WaitFor(n);
    // Without this wait, a test could advance the clock before the loop has computed its deadline,
    // and the next beat would then fall due later than expected.
    rig_.clock.WaitForTimers(1);
    return t;
  }
  runtimepolicy::Policy Version(int64_t v) {
    runtimepolicy::Policy p = runtimepolicy::Default();
    p.ConfigVersion = v;
    return p;
  }

  std::shared_ptr<base::MemoryWriter> log_ = std::make_shared<base::MemoryWriter>();
  CollectorRig rig_;
  // Must be declared after rig_, whose clock it reads when it is constructed.
  StubExchange stub_{rig_.clock};
  Runner runner_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Error run_err_;

 public:
  RunnerTest() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
};

// With the default policy's interval of 30 s, the early beat at 5 s moves the timer to 35 s. The
// trigger at 15 s falls inside the minimum spacing and leaves that deadline alone, so the third
// beat comes at 35 s.
TEST_F(RunnerTest, EarlyBeatsAreSpacedByTheMinimumInterval) {
  Start();
  EXPECT_EQ(Beats(1), (std::vector<int64_t>{0}));
  rig_.clock.Advance(5s);
  runner_.Trigger();
  EXPECT_EQ(Beats(2), (std::vector<int64_t>{0, 5}));
  rig_.clock.Advance(10s);
  runner_.Trigger();  // 10 s after the early beat: dropped
  rig_.clock.Advance(10s);
  rig_.clock.Advance(10s);  // 30 s after the early beat: the timer
  EXPECT_EQ(Beats(3), (std::vector<int64_t>{0, 5, 35}));
  Stop();
  EXPECT_EQ(run_err_, base::Canceled);
}

TEST_F(RunnerTest, TriggerDuringABeatIsJudgedAfterIt) {
  stub_.Hold(true);
  Start();
  stub_.WaitFor(1);
  // The signal stays pending while the beat is held. The loop finds it on its first wait, and with
  // no earlier early beat on record it is accepted, so both beats carry time 0.
  runner_.Trigger();
  Trigger(nullptr);  // an absent runner does nothing
  stub_.Hold(false);
  EXPECT_EQ(Beats(2), (std::vector<int64_t>{0, 0}));
}

TEST_F(RunnerTest, SamplingShortensTheIntervalUntilItExpires) {
  runtimepolicy::Policy p = Version(2);
  // Sampling ends 25 s in. The beats at 0, 10 and 20 s see it active and schedule the next one 10
  // s later; the beat at 30 s sees it expired and falls back to 30 s, which gives 60.
  p.DiagnosticSampling.ExpiresAtMs = rig_.NowMs() + 25'000;
  p.DiagnosticSampling.IntervalSeconds = 10;
  stub_.Answer(p);
  Start();
  for (size_t n = 1; n <= 3; ++n) {
    Beats(n);
    rig_.clock.Advance(10s);
  }
  Beats(4);
  rig_.clock.Advance(30s);
  EXPECT_EQ(Beats(5), (std::vector<int64_t>{0, 10, 20, 30, 60}));
  std::vector<std::string> applied = log_->Lines("[heartbeat] runtime policy applied");
  ASSERT_EQ(applied.size(), 2u);  // the first one and the change of the sampling state; the rest at debug level
  EXPECT_NE(applied[0].find("config_version=2 "), std::string::npos);
  EXPECT_NE(applied[0].find("diagnostic_sampling_active=true"), std::string::npos);
  EXPECT_NE(applied[1].find("diagnostic_sampling_active=false"), std::string::npos);
}

TEST(LimitersTest, ApplySetsTheThreeLimits) {
  struct Case {
    const char* name;
    bool enabled;
    int32_t up, down, tree;
    std::array<int32_t, 3> want;
  };
  const std::vector<Case> cases = {
      {"enabled", true, 5, 4, 2, {5, 4, 2}},
      {"disabled", false, 5, 4, 2, {0, 0, 0}},
      {"re-enabled with tree scan 0", true, 0, 0, 0, {0, 0, 1}},
      {"negative tree scan", true, 1, 1, -3, {1, 1, 1}},
  };
  // The cases share these limiters and run in order, so the third one really raises the tree scan
  // limit from the 0 that the second one left.
  Limiters l{ratelimit::New(3), ratelimit::New(3), ratelimit::New(1)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtimepolicy::Policy p = runtimepolicy::Default();
    p.ClientEnabled = c.enabled;
    p.MaxUploadConcurrency = c.up;
    p.MaxDownloadConcurrency = c.down;
    p.MaxTreeScanConcurrency = c.tree;
    l.Apply(p);
    EXPECT_EQ((std::array<int32_t, 3>{l.Upload->Snapshot().Limit, l.Download->Snapshot().Limit,
                                      l.TreeScan->Snapshot().Limit}),
              c.want);
  }
  // With one limiter absent, Apply changes none of them: Upload keeps 3 although the client is
  // disabled.
  Limiters partial{ratelimit::New(3), nullptr, ratelimit::New(1)};
  runtimepolicy::Policy off = runtimepolicy::Default();
  off.ClientEnabled = false;
  partial.Apply(off);
  EXPECT_EQ(partial.Upload->Snapshot().Limit, 3);
}

TEST_F(RunnerTest, RaisingTheSizeLimitReactivatesUploads) {
  std::vector<std::pair<int64_t, int64_t>> calls;
  runner_.ReactivateUploads = [&](int64_t max, int64_t now) -> base::Result<int64_t> {
    calls.emplace_back(max, now);
    return 4;
  };
  constexpr int64_t kGiB = int64_t{1} << 30;
  runtimepolicy::Policy p = Version(2);
  p.MaxUploadFileSizeBytes = 2 * kGiB;
  stub_.Answer(p);
  EXPECT_EQ(runner_.Beat(base::Context::Background()).MaxUploadFileSizeBytes, 2 * kGiB);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::make_pair(2 * kGiB, rig_.NowMs()));
  EXPECT_EQ(log_->Count("[heartbeat] reactivated file_too_large count=4 max_bytes=2147483648"), 1u);

  // The version rises with each new answer so that the store does not refuse it as stale. The
  // limit drops from 2 GiB to 1 GiB here, so no second call is made.
  p.ConfigVersion = 3;
  p.MaxUploadFileSizeBytes = kGiB;
  stub_.Answer(p);
  runner_.Beat(base::Context::Background());
  EXPECT_EQ(calls.size(), 1u);

  // A failed re-activation is a warning; the policy stays applied.
  runner_.ReactivateUploads = [](int64_t, int64_t) -> base::Result<int64_t> { return base::NewError("disk I/O"); };
  p.ConfigVersion = 4;
  p.MaxUploadFileSizeBytes = 3 * kGiB;
  stub_.Answer(p);
  EXPECT_EQ(runner_.Beat(base::Context::Background()).ConfigVersion, 4);
  EXPECT_EQ(log_->Count("[heartbeat] reactivate file_too_large failed: disk I/O"), 1u);
}

TEST_F(RunnerTest, StalePolicyStillAcknowledgesTheWindows) {
  connectivity::Tracker tracker;
  runner_.Connectivity = &tracker;
  rig_.policy.Set(Version(5));
  // One observation gives the window an entry; an empty window would not be kept and there would
  // be nothing to release.
  rig_.metrics.Observe(windowmetrics::Target::kLocal, windowmetrics::Operation::kPull,
                       windowmetrics::Outcome::kSuccess, 1ms, 0);
  rig_.clock.Advance(30s);
  stub_.Answer(Version(3));
  EXPECT_EQ(runner_.Beat(base::Context::Background()).ConfigVersion, 5);
  EXPECT_EQ(rig_.policy.Get().ConfigVersion, 5);
  EXPECT_EQ(log_->Count("[heartbeat] failed, retain current policy: invalid or stale policy"), 1u);
  // The tracker stays online although the refused policy's error is reported to it after the
  // success.
  EXPECT_EQ(tracker.State(), connectivity::State::kOnline);
  // The window went out and was released: the next request carries none.
  rig_.clock.Advance(30s);
  base::Result<BuiltRequest> next = rig_.collector.Request(7, 9);
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_FALSE(next->Request.RequestMetrics);
}

TEST_F(RunnerTest, ReturnFromOfflineRunsRecoveryBeforeThePolicy) {
  // Classifies each error as a network failure, so that the refused connection below takes the
  // tracker offline.
  connectivity::Tracker tracker([](const base::Error&) { return std::string(connectivity::kNetworkUnavailable); });
  runner_.Connectivity = &tracker;
  int64_t version_at_recovery = -1;
  auto unsubscribe = tracker.SubscribeRecovery([&] { version_at_recovery = rig_.policy.Get().ConfigVersion; });
  stub_.Fail(base::NewError("connect: connection refused"));
  runner_.Beat(base::Context::Background());
  EXPECT_TRUE(tracker.Offline());
  EXPECT_EQ(log_->Count("[connectivity] offline after heartbeat failure"), 1u);

  stub_.Answer(Version(8));
  EXPECT_EQ(runner_.Beat(base::Context::Background()).ConfigVersion, 8);
  EXPECT_EQ(tracker.State(), connectivity::State::kOnline);
  // The callback ran while the store still held version 0, before 8 was applied; -1 would mean
  // that it did not run.
  EXPECT_EQ(version_at_recovery, 0);
  EXPECT_EQ(log_->Count("[connectivity] online after heartbeat success"), 1u);
  unsubscribe();
}

TEST_F(RunnerTest, CollectorFailureLeavesTheTrackerAlone) {
  connectivity::Tracker tracker;
  runner_.Connectivity = &tracker;
  // A missing limiter makes the collector refuse to build a request, so the beat ends before the
  // exchange and the stub records no call.
  rig_.collector.Limits.TreeScan = nullptr;
  EXPECT_EQ(runner_.Beat(base::Context::Background()), runtimepolicy::Default());
  EXPECT_EQ(tracker.State(), connectivity::State::kUnknown);
  EXPECT_EQ(stub_.WaitFor(0).size(), 0u);
  EXPECT_EQ(log_->Count("[heartbeat] failed, retain current policy: heartbeat collector not fully configured"), 1u);
}

TEST_F(RunnerTest, PolicyAppliedCallbackAndLimiters) {
  std::vector<int> read_max;
  runner_.OnPolicyApplied = [&](const runtimepolicy::Policy& p) { read_max.push_back(p.SQLiteConfig.MaxReadConnections); };
  runtimepolicy::Policy p = Version(2);
  p.ClientEnabled = false;
  p.SQLiteConfig.MaxReadConnections = 3;
  stub_.Answer(p);
  runner_.Beat(base::Context::Background());
  EXPECT_EQ(read_max, (std::vector<int>{3}));
  // A disabled client gets limits of 0, tree scan included, although an enabled one keeps at least
  // 1 there.
  EXPECT_EQ(rig_.limits.Upload->Snapshot().Limit, 0);
  EXPECT_EQ(rig_.limits.TreeScan->Snapshot().Limit, 0);
}

}  // namespace
}  // namespace orveldrive::heartbeat
