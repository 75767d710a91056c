/*
 * Drives the reporter with scripted senders and a fake clock, then once under real threads and
 * real time. The fixture builds a Reporter in Make, starts Run on its own thread with StartLoop,
 * and checks the batches that ScriptedSender recorded. Make must come first, and answers are
 * scripted before the batches they are meant for. A recorded call does not mean the reporter has
 * dealt with the answer, so tests wait on the queue length or a log line before looking at its
 * state. The last test uses FlakySender to look for lost, doubled or overlapping sends.
 */
#include "orvel-drive/client/proxy/reporter/reporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "base/io.h"
#include "orvel-drive/client/internal/logs/logs.h"

namespace orveldrive::reporter {
namespace {

using base::milliseconds;
using base::seconds;

using LogCapture = base::MemoryWriter;

// Answers scripted outcomes in order (then success) and records every batch.
class ScriptedSender final : public EventSender {
 public:
  // With err set the whole request fails and failed is ignored; both left empty means success.
  struct Answer {
    std::vector<int32_t> failed;
    base::Error err;
  };
  void Script(Answer a) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(a));
  }
  base::Result<std::vector<int32_t>> ReportChangeEvents(const base::Context&,
                                                        const std::vector<ChangeEvent>& events) override {
    std::lock_guard lock(mu_);
    // Recorded before the answer is chosen, so failed attempts count as calls and can be compared
    // with their retries.
    batches_.push_back(events);
    cv_.notify_all();
    if (script_.empty()) return std::vector<int32_t>{};
    Answer a = script_.front();
    script_.erase(script_.begin());
    if (a.err) return a.err;
    return a.failed;
  }
  std::vector<std::vector<ChangeEvent>> Batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  // n counts every call since the sender was made, not new ones. It returns while the reporter may
  // still be handling the answer.
  void WaitCalls(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return batches_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Answer> script_;
  std::vector<std::vector<ChangeEvent>> batches_;
};

class CountingSink final : public FallbackMetricSink {
 public:
  void ReportChangeLogEventTimeFallback() override { ++count; }
  std::atomic<int> count{0};
};

// The default time of 1 is above zero, so the reporter leaves it alone; pass 0 to exercise the
// fallback.
ChangeEvent Event(int n, int64_t time_ms = 1) {
  ChangeEvent e;
  e.ObjectKey = "k" + std::to_string(n);
  e.EventType = apiclient::kEventObjectWritten;
  e.EventTimeMs = time_ms;
  e.VolumeID = 7;
  return e;
}

std::vector<std::string> Keys(const std::vector<ChangeEvent>& batch) {
  std::vector<std::string> out;
  for (const auto& e : batch) out.push_back(e.ObjectKey);
  return out;
}

std::vector<size_t> Sizes(const std::vector<std::vector<ChangeEvent>>& batches) {
  std::vector<size_t> out;
  for (const auto& b : batches) out.push_back(b.size());
  return out;
}

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override { logs::SetOutput(log_); }
  void TearDown() override {
    // The loop uses r_, and a std::thread destroyed while joinable terminates the program, so it
    // is joined before the members go.
    StopLoop();
    logs::SetOutput(nullptr);
  }
  void Make(Config cfg = {}) {
    // Replaces whatever sink the caller's Config holds, so a test can read the count from sink_.
    cfg.MetricSink = sink_;
    r_ = std::make_unique<Reporter>(sender_, cfg, &clock_);
  }
  void StartLoop() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    loop_ = std::thread([this, ctx = ctx] { r_->Run(ctx); });
  }
  void StopLoop() {
    // Makes a second call harmless: a test may stop the loop itself and TearDown stops it again.
    if (!loop_.joinable()) return;
    cancel_();
    loop_.join();
  }
  void ReportN(int from, int n) {
    for (int i = from; i < from + n; ++i) r_->Report(bg_, Event(i));
  }
  // Waits for the reporter to settle a batch it already handed over.
  void WaitQueueLen(int n) {
    while (r_->QueueLen() != n) std::this_thread::yield();
  }
  // Waits for a line that the reporter writes after it settled a batch.
  void WaitLog(std::string_view line) {
    while (log_->Count(line) == 0) std::this_thread::yield();
  }

  base::Context bg_ = base::Context::Background();
  base::FakeClock clock_;
  std::shared_ptr<ScriptedSender> sender_ = std::make_shared<ScriptedSender>();
  std::shared_ptr<CountingSink> sink_ = std::make_shared<CountingSink>();
  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  std::unique_ptr<Reporter> r_;
  std::thread loop_;
  base::CancelFunc cancel_;
};

TEST_F(ReporterTest, HundredEventsGoAsOneThresholdBatch) {
  Make();
  StartLoop();
  ReportN(0, 99);
  clock_.WaitForTimers(1);  // the loop waits for the age of the first event
  // The clock never moves in this test, so only the full batch can trigger the send.
  ReportN(99, 1);
  sender_->WaitCalls(1);
  WaitQueueLen(0);
  EXPECT_EQ(Sizes(sender_->Batches()), std::vector<size_t>{100});
}

TEST_F(ReporterTest, OneEventGoesAfterTheFlushInterval) {
  Make();
  StartLoop();
  ReportN(0, 1);
  clock_.WaitForTimers(1);
  clock_.Advance(milliseconds(99));
  // The report's wake may end the loop's first wait after the test saw its
  // timer; the loop then waits again, up to the same deadline.
  clock_.WaitForTimers(1);
  EXPECT_TRUE(sender_->Batches().empty());
  clock_.Advance(milliseconds(1));
  sender_->WaitCalls(1);
  EXPECT_EQ(Keys(sender_->Batches()[0]), std::vector<std::string>{"k0"});
}

TEST_F(ReporterTest, TwoHundredFiftyGoAsTwoFullBatchesThenATimedOne) {
  Make();
  // All 250 are queued before the loop starts, so the first two batches go by size alone; the last
  // 50 wait for their age, counted from the same fake instant.
  ReportN(0, 250);
  StartLoop();
  sender_->WaitCalls(2);
  clock_.WaitForTimers(1);
  EXPECT_EQ(sender_->Batches().size(), 2u);
  clock_.Advance(milliseconds(100));
  sender_->WaitCalls(3);
  auto batches = sender_->Batches();
  EXPECT_EQ(Sizes(batches), (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(batches[0][0].ObjectKey, "k0");
  EXPECT_EQ(batches[1][0].ObjectKey, "k100");
  EXPECT_EQ(batches[2][49].ObjectKey, "k249");
}

TEST_F(ReporterTest, PartialFailurePutsBackOnlyTheRejectedAndBlocks) {
  Make();
  // Position 1 is repeated and 7 lies outside the batch of 3, so just k1 goes back.
  sender_->Script({.failed = {1, 1, 7}});
  StartLoop();
  ReportN(0, 3);
  clock_.WaitForTimers(1);
  clock_.Advance(milliseconds(100));
  sender_->WaitCalls(1);
  WaitLog("[change-log] batch partially failed: trigger=timer batch_size=3 failed=1 queue_len=1 duration=0s");
  EXPECT_EQ(r_->QueueLen(), 1);
  ReportN(3, 1);  // blocked: no signal, no timer
  clock_.Advance(seconds(10));
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  EXPECT_EQ(sender_->Batches().size(), 1u);
  // The flush sends while blocked and takes both in one batch, the rejected k1 ahead of the newer
  // k3.
  r_->Flush(bg_);
  auto batches = sender_->Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(Keys(batches[1]), (std::vector<std::string>{"k1", "k3"}));
  EXPECT_EQ(r_->QueueLen(), 0);
}

TEST_F(ReporterTest, FailedBatchKeepsOrderAndTheNextFlushOpens) {
  Make();
  sender_->Script({.err = base::NewError("apiclient: boom")});
  ReportN(0, 130);
  StartLoop();
  sender_->WaitCalls(1);
  // The queue length is 130 both before the send and after the failure, so only the log line shows
  // that the batch was put back.
  WaitLog("[change-log] batch failed: trigger=threshold batch_size=100 queue_len=130 duration=0s "
          "err=apiclient: boom");
  EXPECT_EQ(r_->QueueLen(), 130);
  r_->Flush(bg_);
  auto batches = sender_->Batches();
  ASSERT_EQ(Sizes(batches), (std::vector<size_t>{100, 100, 30}));
  // The retry repeats the failed batch's keys in order, and the 30 left behind follow it.
  EXPECT_EQ(Keys(batches[1]), Keys(batches[0]));
  EXPECT_EQ(batches[2][0].ObjectKey, "k100");
  EXPECT_EQ(batches[2][29].ObjectKey, "k129");
  ReportN(200, 1);  // open again: the loop sends on its own
  clock_.WaitForTimers(1);
  clock_.Advance(milliseconds(100));
  sender_->WaitCalls(4);
}

TEST_F(ReporterTest, EmptyFlushSendsNothing) {
  Make();
  r_->Flush(bg_);
  r_->FlushShutdown(bg_);
  EXPECT_TRUE(sender_->Batches().empty());
}

TEST_F(ReporterTest, MissingTimeIsFilledOnceAcrossRetries) {
  Make();
  sender_->Script({.err = base::NewError("down")});
  sender_->Script({.failed = {0}});
  // Time 0 triggers the fallback on the first flush. The two retries come 5 s apart and must still
  // carry first_ms, with one count and one warning across all three sends.
  r_->Report(bg_, Event(0, 0));
  const int64_t first_ms = base::UnixMillis(clock_.Now());
  r_->Flush(bg_);
  clock_.Advance(seconds(5));
  r_->Flush(bg_);
  clock_.Advance(seconds(5));
  r_->Flush(bg_);
  auto batches = sender_->Batches();
  ASSERT_EQ(batches.size(), 3u);
  for (const auto& b : batches) EXPECT_EQ(b.at(0).EventTimeMs, first_ms);
  EXPECT_EQ(sink_->count.load(), 1);
  EXPECT_EQ(log_->Count("[change-log] event timestamp missing; using current time event_type=1 volume_id=7 "
                        "fallback_event_time_ms=" +
                        std::to_string(first_ms)),
            1u);
  EXPECT_EQ(r_->QueueLen(), 0);
}

TEST_F(ReporterTest, ReportConfirmed) {
  Make();
  struct Case {
    ScriptedSender::Answer answer;
    std::string err;
  };
  // Positions are checked against a request of one event, but the error text quotes the raw list,
  // repeats and strays included.
  const std::vector<Case> cases = {
      {{.failed = {0}}, "change-log rejected indexes [0]"},
      {{.failed = {3}}, ""},
      {{.failed = {0, 0, 5}}, "change-log rejected indexes [0 0 5]"},
      {{.err = base::NewError("apiclient: code=5")}, "apiclient: code=5"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    sender_->Script(c.answer);
    base::Error err = r_->ReportConfirmed(bg_, Event(1));
    EXPECT_EQ(err ? err.text() : "", c.err);
  }
  EXPECT_EQ(sender_->Batches().size(), cases.size());
  // Confirmed events never enter the queue, not even when refused.
  EXPECT_EQ(r_->QueueLen(), 0);
}

TEST_F(ReporterTest, UpdateConfigNormalises) {
  // Under these settings 100 events would sit for an hour; the zeros in the update fall back to
  // 100 events and 100 ms.
  Make({.BatchSize = 500, .FlushInterval = seconds(3600)});
  ReportN(0, 100);
  r_->UpdateConfig({.BatchSize = 0, .FlushInterval = {}});
  StartLoop();
  sender_->WaitCalls(1);  // 100 is a full batch again, sent without waiting
  EXPECT_EQ(Sizes(sender_->Batches()), std::vector<size_t>{100});
  ReportN(100, 1);
  clock_.WaitForTimers(1);
  clock_.Advance(milliseconds(100));
  sender_->WaitCalls(2);
}

TEST_F(ReporterTest, CancelledLoopLeavesEventsForTheShutdownFlush) {
  Make();
  StartLoop();
  ReportN(0, 3);
  // A pending timer shows that the loop reached its timed wait, and as the clock stands still, no
  // send comes due before the cancel.
  clock_.WaitForTimers(1);
  StopLoop();
  EXPECT_TRUE(sender_->Batches().empty());
  EXPECT_EQ(r_->QueueLen(), 3);
  r_->FlushShutdown(bg_);
  EXPECT_EQ(Sizes(sender_->Batches()), std::vector<size_t>{3});
}

// A sender that fails about every fifth request, wholly or in part, checks
// that no two requests overlap and records what it accepted.
class FlakySender final : public EventSender {
 public:
  base::Result<std::vector<int32_t>> ReportChangeEvents(const base::Context&,
                                                        const std::vector<ChangeEvent>& events) override {
    // A previous value above zero means another request is still inside.
    if (in_flight_.fetch_add(1) != 0) overlaps_.fetch_add(1);
    base::Result<std::vector<int32_t>> out = std::vector<int32_t>{};
    uint64_t n = calls_.fetch_add(1);
    // Calls 4, 14 and 24 are even and fail wholly; 9, 19 and 29 are odd and reject positions 0, 3,
    // 6 and so on. A request of one loses its only event in both cases.
    bool fail = !healthy_.load() && n % 5 == 4;
    std::vector<int32_t> failed;
    if (fail && n % 2 == 0) out = base::NewError("flaky: down");
    if (fail && n % 2 == 1) {
      for (size_t i = 0; i < events.size(); i += 3) failed.push_back(static_cast<int32_t>(i));
      out = failed;
    }
    if (out.ok()) {
      std::set<size_t> rejected(failed.begin(), failed.end());
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < events.size(); ++i)
        if (!rejected.contains(i)) ++accepted_[events[i].ObjectKey];
    }
    in_flight_.fetch_sub(1);
    return out;
  }
  std::map<std::string, int> Accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  std::atomic<bool> healthy_{false};
  std::atomic<int> overlaps_{0};

 private:
  std::atomic<int> in_flight_{0};
  std::atomic<uint64_t> calls_{0};
  std::mutex mu_;
  std::map<std::string, int> accepted_;
};

TEST(ReporterConcurrency, EveryEventAcceptedOnceAndSendsNeverOverlap) {
  constexpr int kPerWriter = 20'000;
  logs::SetOutput(std::make_shared<LogCapture>());
  auto sender = std::make_shared<FlakySender>();
  Reporter r(sender, {.BatchSize = 50, .FlushInterval = milliseconds(5)});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop([&, ctx = ctx] { r.Run(ctx); });
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Each writer touches its own element, and the main thread reads them after the joins, so no
  // lock is needed.
  std::vector<int> written(8, 0);
  for (int w = 0; w < 8; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; !stop.load() && i < kPerWriter; ++i) {
        ChangeEvent e = Event(0);
        e.ObjectKey = "w" + std::to_string(w) + "-" + std::to_string(i);
        r.Report(base::Context::Background(), e);
        written[w] = i + 1;
        if (i % 64 == 63) std::this_thread::yield();
      }
    });
  }
  // Failures block the loop; the periodic flush is what opens it again during the run.
  std::thread flusher([&, &ctx = ctx] {
    base::Ticker tick(milliseconds(20));
    while (!stop.load() && !tick.Wait(ctx)) r.Flush(ctx);
  });
  std::map<std::string, bool> confirmed;  // key -> reported accepted
  std::thread confirmer([&] {
    for (int i = 0; !stop.load(); ++i) {
      ChangeEvent e = Event(0);
      e.ObjectKey = "c-" + std::to_string(i);
      confirmed[e.ObjectKey] = !r.ReportConfirmed(base::Context::Background(), e);
    }
  });
  base::DoneSignal never;
  auto [wait_ctx, wait_cancel] = base::WithTimeout(base::Context::Background(), seconds(10));
  never.Wait(wait_ctx);  // the run's length
  stop.store(true);
  for (auto& t : threads) t.join();
  flusher.join();
  confirmer.join();
  // The writers are done by now, so stopping the loop leaves a fixed set of events for the final
  // flush.
  cancel();
  loop.join();

  // From here every request succeeds, so one flush empties the queue even if the last batch left
  // it blocked.
  sender->healthy_.store(true);
  r.FlushShutdown(base::Context::Background());
  EXPECT_EQ(r.QueueLen(), 0);
  EXPECT_EQ(sender->overlaps_.load(), 0);
  auto accepted = sender->Accepted();
  for (int w = 0; w < 8; ++w) {
    for (int i = 0; i < written[w]; ++i) {
      std::string key = "w" + std::to_string(w) + "-" + std::to_string(i);
      // A missing key reads as 0, so a lost event fails here just as one accepted twice does.
      ASSERT_EQ(accepted[key], 1) << key;
    }
  }
  // ReportConfirmed does not retry, so a refused event must not turn up at all.
  for (const auto& [key, ok] : confirmed) ASSERT_EQ(accepted[key], ok ? 1 : 0) << key;
  logs::SetOutput(nullptr);
}

}  // namespace
}  // namespace orveldrive::reporter
