#include "orvel-drive/client/proxy/gitbind/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace orveldrive::gitbind {
namespace {

constexpr auto kWait = std::chrono::seconds(60);  // generous: the machine may be loaded

// Counts passes; each pass waits until the test lets it finish.
struct Passes {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int released = 0;
  int finished = 0;

  base::Error Run() {
    std::unique_lock lock(mu);
    int me = ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return released >= me; });
    ++finished;
    cv.notify_all();
    return base::NewError("pass " + std::to_string(me) + " failed");
  }
  bool WaitStarted(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, [&] { return started >= n; });
  }
  bool WaitFinished(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, [&] { return finished >= n; });
  }
  void Release(int n) {
    std::lock_guard lock(mu);
    released = n;
    cv.notify_all();
  }
};

// The loops outlive a test's scope by a little (they end on their own
// after cancellation), so what their callbacks touch is shared with them.
struct WorkerState {
  Passes passes;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reports;
};

TEST(WorkerTest, RequestsDuringAPassMergeIntoOne) {
  auto st = std::make_shared<WorkerState>();
  Passes& passes = st->passes;
  Worker worker([st](const base::Context&) { return st->passes.Run(); },
                [st](const base::Error& err) {
                  std::lock_guard lock(st->mu);
                  st->reports.push_back(err.text());
                  st->cv.notify_all();
                });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  worker.Start(ctx);
  ASSERT_TRUE(passes.WaitStarted(1));  // the initial pass
  for (int i = 0; i < 10; ++i) worker.Request();
  passes.Release(1);
  ASSERT_TRUE(passes.WaitStarted(2));
  // The second pass took the one pending request: nothing else waits.
  EXPECT_FALSE(worker.requests().TryTake());
  cancel();
  passes.Release(2);
  std::unique_lock lock(st->mu);
  ASSERT_TRUE(st->cv.wait_for(lock, kWait, [&] { return st->reports.size() >= 2; }));
  EXPECT_EQ((std::vector<std::string>{"pass 1 failed", "pass 2 failed"}), st->reports);
  std::lock_guard plock(passes.mu);
  EXPECT_EQ(2, passes.started);
}

TEST(WorkerTest, ConcurrentRequestsDuringPasses) {
  struct State {
    std::atomic<int> passes{0};
    std::mutex mu;
    std::condition_variable cv;
  };
  auto st = std::make_shared<State>();
  std::atomic<int>& passes = st->passes;
  Worker worker(
      [st](const base::Context&) -> base::Error {
        {
          std::lock_guard lock(st->mu);
          st->passes++;
        }
        st->cv.notify_all();
        return {};
      },
      nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  worker.Start(ctx);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) worker.Request();
    });
  }
  for (auto& t : threads) t.join();
  // Every request made before this point is served by a pass that starts
  // after it; one more request must therefore lead to at least one more pass.
  int before = passes.load();
  worker.Request();
  std::unique_lock lock(st->mu);
  EXPECT_TRUE(st->cv.wait_for(lock, kWait, [&] { return passes.load() > before; }));
  EXPECT_LE(passes.load(), 1 + 8 * 200 + 1);
  cancel();
}

TEST(WorkerTest, StartsNothingWithoutFunctions) {
  Worker worker(nullptr, nullptr);
  worker.Start(base::Context::Background());
  EXPECT_FALSE(worker.requests().TryTake());  // not even the initial request
  RootWatcher watcher(nullptr, [] { return true; }, nullptr, nullptr);
  watcher.Start(base::Context::Background());
  RootWatcher no_demand([](const base::Context&) -> base::Result<Mount> { return Mount{}; }, nullptr, nullptr,
                        nullptr);
  no_demand.Start(base::Context::Background());
}

// A probe scripted by the test: each call takes the next answer, records
// the fake time, and tells the test.
struct Script {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<base::Result<Mount>> answers;
  std::vector<base::Time> times;
  std::vector<RootMountState> reports;
  int requests = 0;
  bool demand = true;

  bool WaitProbes(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, [&] { return times.size() >= n; });
  }
};

Mount M(int64_t id) { return Mount{id, 1, "0:42", "/", "tmpfs", "/mnt/root", "tmpfs"}; }

struct World {
  base::FakeClock clock;
  Script script;
};

class RootWatcherTest : public ::testing::Test {
 protected:
  void Start() {
    auto w = world_;
    watcher_ = std::make_unique<RootWatcher>(
        [w](const base::Context&) -> base::Result<Mount> {
          std::lock_guard lock(w->script.mu);
          w->script.times.push_back(w->clock.Now());
          base::Result<Mount> r = base::NewError("not ready");
          if (!w->script.answers.empty()) {
            r = w->script.answers.front();
            w->script.answers.pop_front();
          }
          w->script.cv.notify_all();
          return r;
        },
        [w] {
          std::lock_guard lock(w->script.mu);
          return w->script.demand;
        },
        [w] {
          std::lock_guard lock(w->script.mu);
          w->script.requests++;
        },
        [w](const RootMountState& st) {
          std::lock_guard lock(w->script.mu);
          w->script.reports.push_back(st);
        },
        w->clock);
    watcher_->Start(ctx_);
  }
  // Moves time to the next probe, checking that none comes earlier.
  void Step(base::Duration want, size_t probes_so_far) {
    clock_.WaitForTimers(1);
    clock_.Advance(want - base::milliseconds(1));
    EXPECT_EQ(1u, clock_.PendingTimers()) << "probe came before "
                                      << std::chrono::duration_cast<std::chrono::milliseconds>(want).count() << "ms";
    clock_.Advance(base::milliseconds(1));
    ASSERT_TRUE(s_.WaitProbes(probes_so_far + 1));
  }
  std::vector<base::Duration> Gaps() {
    std::lock_guard lock(s_.mu);
    std::vector<base::Duration> out;
    for (size_t i = 1; i < s_.times.size(); ++i) out.push_back(s_.times[i] - s_.times[i - 1]);
    return out;
  }
  void TearDown() override {
    clock_.WaitForTimers(1);  // the loop is waiting, past its callbacks
    cancel_();
    // The loop ends on cancellation without another probe.
    size_t probes;
    {
      std::lock_guard lock(s_.mu);
      probes = s_.times.size();
    }
    clock_.Advance(base::seconds(10));
    std::lock_guard lock(s_.mu);
    EXPECT_EQ(probes, s_.times.size());
  }

  std::shared_ptr<World> world_ = std::make_shared<World>();
  base::FakeClock& clock_ = world_->clock;
  Script& s_ = world_->script;
  std::pair<base::Context, base::CancelFunc> scope_ = base::WithCancel(base::Context::Background());
  base::Context ctx_ = scope_.first;
  base::CancelFunc cancel_ = scope_.second;
  std::unique_ptr<RootWatcher> watcher_;
};

using base::milliseconds;
using base::seconds;

TEST_F(RootWatcherTest, BacksOffWhileNotReadyThenProbesEveryFiveSeconds) {
  for (int i = 0; i < 5; ++i) s_.answers.push_back(base::NewError("not mounted"));
  s_.answers.push_back(M(7));
  s_.answers.push_back(M(7));
  Start();
  ASSERT_TRUE(s_.WaitProbes(1));  // the first probe happens at once
  std::vector<base::Duration> waits = {milliseconds(200), milliseconds(400), milliseconds(800),
                                       milliseconds(1600), milliseconds(3200), seconds(5)};
  for (size_t i = 0; i < waits.size(); ++i) Step(waits[i], i + 1);
  EXPECT_EQ(waits, Gaps());
  clock_.WaitForTimers(1);
  std::lock_guard lock(s_.mu);
  ASSERT_EQ(2u, s_.reports.size());  // the first failure, then the success
  EXPECT_FALSE(s_.reports[0].Ready);
  EXPECT_EQ("not mounted", s_.reports[0].Err.text());
  EXPECT_TRUE(s_.reports[1].Ready);
  EXPECT_EQ(7, s_.reports[1].Mount.ID);
  EXPECT_FALSE(s_.reports[1].Err);
  EXPECT_EQ(1, s_.requests);
}

TEST_F(RootWatcherTest, BackoffIsCappedAtFiveSeconds) {
  Start();  // never ready
  ASSERT_TRUE(s_.WaitProbes(1));
  std::vector<base::Duration> waits = {milliseconds(200), milliseconds(400), milliseconds(800), milliseconds(1600),
                                       milliseconds(3200), seconds(5), seconds(5)};
  for (size_t i = 0; i < waits.size(); ++i) Step(waits[i], i + 1);
  EXPECT_EQ(waits, Gaps());
  std::lock_guard lock(s_.mu);
  EXPECT_EQ(1u, s_.reports.size());
  EXPECT_EQ(0, s_.requests);
}

TEST_F(RootWatcherTest, RemountIsReportedAndRequestedOnce) {
  Mount replaced = M(7);
  replaced.ID = 8;
  Mount reparented = M(7);
  reparented.ParentID = 99;  // the parent is not part of the identity
  for (auto m : {M(7), M(7), reparented, replaced, replaced}) s_.answers.push_back(m);
  Start();
  ASSERT_TRUE(s_.WaitProbes(1));
  for (size_t i = 1; i < 5; ++i) Step(seconds(5), i);
  std::lock_guard lock(s_.mu);
  ASSERT_EQ(2u, s_.reports.size());
  EXPECT_EQ(7, s_.reports[0].Mount.ID);
  EXPECT_EQ(8, s_.reports[1].Mount.ID);
  EXPECT_EQ(2, s_.requests);
}

TEST_F(RootWatcherTest, WakeProbesAtOnceAndNoDemandForgetsTheState) {
  s_.answers.push_back(M(7));
  s_.answers.push_back(M(7));
  Start();
  ASSERT_TRUE(s_.WaitProbes(1));
  clock_.WaitForTimers(1);
  watcher_->Wake();
  ASSERT_TRUE(s_.WaitProbes(2));
  EXPECT_EQ(base::Duration::zero(), Gaps().at(0));
  {
    std::lock_guard lock(s_.mu);
    EXPECT_EQ(1u, s_.reports.size());  // unchanged mount: no second report
    s_.demand = false;
    s_.answers.push_back(M(7));
  }
  // Without demand: no probe, the state is forgotten; with demand back the
  // same mount counts as new again.
  clock_.WaitForTimers(1);
  clock_.Advance(seconds(5));
  clock_.WaitForTimers(1);
  {
    std::lock_guard lock(s_.mu);
    EXPECT_EQ(2u, s_.times.size());
    s_.demand = true;
  }
  clock_.Advance(seconds(5));
  ASSERT_TRUE(s_.WaitProbes(3));
  clock_.WaitForTimers(1);  // the probe's report and request are done
  std::lock_guard lock(s_.mu);
  EXPECT_EQ(2u, s_.reports.size());
  EXPECT_EQ(2, s_.requests);
}

}  // namespace
}  // namespace orveldrive::gitbind
