#include "orvel-drive/client/core/coordinator/root_health_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace orveldrive::coordinator {
namespace {

using std::chrono::milliseconds;

// Answers queued results (healthy when none is left) and records how the
// checks overlapped.
class FakeChecker final : public RootHealthChecker {
 public:
  base::Result<RootHealth> CheckHealth(std::string_view volume_id, const std::string& root) override {
    int now = ++running_;
    int seen = max_running_.load();
    while (now > seen && !max_running_.compare_exchange_weak(seen, now)) {
    }
    // Give another caller every chance to get in meanwhile.
    for (int i = 0; i < 50; ++i) std::this_thread::yield();
    --running_;
    ++calls_;
    last_volume_ = std::string(volume_id);
    last_root_ = root;
    std::lock_guard lock(mu_);
    if (answers_.empty()) return RootHealth{"healthy", "", ""};
    base::Result<RootHealth> r = answers_.front();
    answers_.pop_front();
    return r;
  }
  void Queue(base::Result<RootHealth> r) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(r));
  }
  std::atomic<int> calls_{0};
  std::atomic<int> running_{0};
  std::atomic<int> max_running_{0};
  std::string last_volume_, last_root_;

 private:
  std::mutex mu_;
  std::deque<base::Result<RootHealth>> answers_;
};

class RootHealthGateTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeChecker> checker_ = std::make_shared<FakeChecker>();
  base::FakeClock clock_;
  DataPlaneRootHealthGate gate_{checker_, "1234", "/sync/Docs", std::chrono::seconds(1), &clock_};
};

TEST_F(RootHealthGateTest, ChecksOncePerTimeToLive) {
  EXPECT_FALSE(gate_.Check());
  EXPECT_EQ(checker_->last_volume_, "1234");
  EXPECT_EQ(checker_->last_root_, "/sync/Docs");
  clock_.Advance(milliseconds(500));
  EXPECT_FALSE(gate_.Check());
  EXPECT_EQ(checker_->calls_, 1);
  clock_.Advance(milliseconds(500));  // 1 s after the first check started
  EXPECT_FALSE(gate_.Check());
  EXPECT_EQ(checker_->calls_, 2);
}

TEST_F(RootHealthGateTest, FreshChecksAlwaysRunAndFeedTheCache) {
  EXPECT_FALSE(gate_.CheckFresh());
  EXPECT_FALSE(gate_.CheckFresh());
  EXPECT_EQ(checker_->calls_, 2);
  checker_->Queue(RootHealth{"tampered", "local_volume_root_tampered", "m"});
  EXPECT_TRUE(base::Is(gate_.CheckFresh(), ErrLocalRootUnhealthy));
  clock_.Advance(milliseconds(900));
  EXPECT_TRUE(base::Is(gate_.Check(), ErrLocalRootUnhealthy));
  EXPECT_EQ(checker_->calls_, 3);
}

TEST_F(RootHealthGateTest, ErrorsAreWrappedAndKept) {
  const base::Error cause = base::NewError("read local root state: disk I/O error");
  checker_->Queue(cause);
  base::Error first = gate_.Check();
  EXPECT_EQ(first.text(), "check local sync directory: read local root state: disk I/O error");
  EXPECT_TRUE(base::Is(first, cause));
  clock_.Advance(milliseconds(999));
  EXPECT_EQ(gate_.Check(), first) << "the same error, unchanged, within the second";
  EXPECT_EQ(checker_->calls_, 1);
  clock_.Advance(milliseconds(1));
  EXPECT_FALSE(gate_.Check());
}

TEST_F(RootHealthGateTest, EveryStatusButHealthyIsUnhealthy) {
  for (const char* status : {"missing", "tampered", "not_materialized", "whatever", ""}) {
    checker_->Queue(RootHealth{status, "", ""});
    EXPECT_TRUE(base::Is(gate_.CheckFresh(), ErrLocalRootUnhealthy)) << status;
  }
}

TEST_F(RootHealthGateTest, InvalidateDropsTheKeptAnswer) {
  checker_->Queue(RootHealth{"missing", "", ""});
  EXPECT_TRUE(gate_.Check());
  gate_.Invalidate();
  EXPECT_FALSE(gate_.Check());
  EXPECT_EQ(checker_->calls_, 2);
}

TEST_F(RootHealthGateTest, NoCheckerAnswersNil) {
  DataPlaneRootHealthGate gate(nullptr, "1234", "/sync/Docs", std::chrono::seconds(1), &clock_);
  EXPECT_FALSE(gate.Check());
  EXPECT_FALSE(gate.CheckFresh());
  gate.Invalidate();
  EXPECT_FALSE(gate.Check());
}

TEST_F(RootHealthGateTest, FourThreadsNeverCheckTwiceAtOnce) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        switch ((t + i) % 3) {
          case 0:
            (void)gate_.Check();
            break;
          case 1:
            (void)gate_.CheckFresh();
            break;
          default:
            gate_.Invalidate();
        }
      }
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(checker_->max_running_, 1);
  EXPECT_GT(checker_->calls_, 0);
}

}  // namespace
}  // namespace orveldrive::coordinator
