#include "base/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
}

TEST(ContextTest, CancelPropagatesToDescendantsNotAncestors) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err(), Canceled));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancel_parent();
  EXPECT_TRUE(sibling.Done());
}

TEST(ContextTest, CauseIsKeptAndInherited) {
  const Error kStop = NewError("worker: stopped by toggle");
  auto [parent, cancel] = WithCancelCause(Context::Background());
  auto [child, unused] = WithCancel(parent);
  cancel(kStop);
  cancel(NewError("later"));  // idempotent: the first cause stays
  EXPECT_EQ(parent.Err(), Canceled);
  EXPECT_EQ(parent.Cause(), kStop);
  EXPECT_EQ(child.Cause(), kStop);
  auto [plain, cancel_plain] = WithCancel(Context::Background());
  cancel_plain();
  EXPECT_EQ(plain.Cause(), Canceled);
}

TEST(ContextTest, ChildOfCancelledParentStartsCancelled) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, unused] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  auto [timed, unused2] = WithTimeout(parent, hours(1));
  EXPECT_TRUE(timed.Done());
}

TEST(ContextTest, DeadlineFiresOnFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(5), clock);
  auto [child, unused] = WithCancel(ctx);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_EQ(*child.Deadline(), clock.Now() + seconds(5));
  clock.Advance(seconds(4));
  EXPECT_FALSE(child.Done());
  clock.Advance(seconds(1));
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err(), DeadlineExceeded);
  EXPECT_EQ(ctx.Cause(), DeadlineExceeded);
}

TEST(ContextTest, EarlierParentDeadlineWins) {
  FakeClock clock;
  auto [parent, c1] = WithTimeout(Context::Background(), seconds(1), clock);
  auto [child, c2] = WithTimeout(parent, seconds(10), clock);
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  clock.Advance(seconds(1));
  EXPECT_EQ(child.Err(), DeadlineExceeded);
}

TEST(ContextTest, PastDeadlineIsAlreadyExceeded) {
  FakeClock clock;
  auto [ctx, cancel] = WithDeadline(Context::Background(), clock.Now() - seconds(1), clock);
  EXPECT_EQ(ctx.Err(), DeadlineExceeded);
}

const ContextKey<std::string> kRequestID;
const ContextKey<int> kBudget;

TEST(ContextTest, ValuesAreFoundUpTheChainAndShareCancellation) {
  auto [root, cancel] = WithCancel(Context::Background());
  Context a = WithValue(root, kRequestID, std::string("req-1"));
  Context b = WithValue(a, kBudget, 42);
  Context c = WithValue(b, kRequestID, std::string("req-2"));
  EXPECT_EQ(*b.Value(kRequestID), "req-1");
  EXPECT_EQ(*c.Value(kRequestID), "req-2");
  EXPECT_EQ(*c.Value(kBudget), 42);
  EXPECT_EQ(root.Value(kBudget), nullptr);
  cancel();
  EXPECT_TRUE(c.Done());
}

TEST(ContextTest, CancelFromTakesTheGovernorsEndAndKeepsTheParentsValues) {
  FakeClock clock;
  auto [values, cancel_values] = WithCancel(Context::Background());
  Context parent = WithValue(values, kRequestID, std::string("req-1"));
  auto [timed, unused] = WithTimeout(WithValue(Context::Background(), kBudget, 7), seconds(5), clock);
  auto [governor, cancel_governor] = WithCancelCause(timed);
  Context ctx = WithCancelFrom(parent, governor);
  EXPECT_EQ(*ctx.Value(kRequestID), "req-1");
  EXPECT_EQ(ctx.Value(kBudget), nullptr);  // the governor's values stay its own
  EXPECT_TRUE(ctx.CanEnd());
  EXPECT_EQ(*ctx.Deadline(), clock.Now() + seconds(5));
  cancel_values();  // the parent's end does not carry over
  EXPECT_FALSE(ctx.Done());
  const Error why = NewError("stopped");
  cancel_governor(why);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err(), Canceled);
  EXPECT_EQ(ctx.Cause(), why);

  // A governor that ends by its deadline gives that error; one that can
  // never end gives a context that never ends.
  auto [timed2, unused2] = WithTimeout(Context::Background(), seconds(1), clock);
  Context by_deadline = WithCancelFrom(parent, timed2);
  clock.Advance(seconds(1));
  EXPECT_EQ(by_deadline.Err(), DeadlineExceeded);
  EXPECT_EQ(by_deadline.Cause(), DeadlineExceeded);
  EXPECT_FALSE(WithCancelFrom(parent, Context::Background()).CanEnd());
}

TEST(ContextTest, SleepEndsOnTimeOrCancellation) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Error slept = NewError("unset");
  std::thread sleeper([&, ctx = ctx] { slept = Sleep(ctx, seconds(30), clock); });
  clock.WaitForTimers(1);
  clock.Advance(seconds(30));
  sleeper.join();
  EXPECT_FALSE(slept);

  std::thread sleeper2([&, ctx = ctx] { slept = Sleep(ctx, hours(1), clock); });
  clock.WaitForTimers(1);
  cancel();
  sleeper2.join();
  EXPECT_EQ(slept, Canceled);
}

TEST(ContextTest, CancellationCrossesThreadsToEveryWaiter) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&, ctx = ctx] {
      auto [child, unused] = WithCancel(ctx);
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock<std::mutex> lock(mu);
      bool pred = WaitUntil(child, cv, lock, [] { return false; });
      if (!pred && child.Done()) ++woke;
    });
  }
  std::this_thread::sleep_for(milliseconds(20));
  cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 8);
}

TEST(ContextTest, RealClockDeadlineAcrossThreads) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(20));
  EXPECT_EQ(Sleep(ctx, hours(1)), DeadlineExceeded);
}

// The real clock's timer thread sleeps until its first timer is due: a
// sooner timer queued behind later ones must wake it, a later one need not.
TEST(ContextTest, RealClockTimerQueuedBeforeLaterOnesFires) {
  // The thread is up and waiting before the timers under test are queued.
  auto [warm, c0] = WithTimeout(Context::Background(), milliseconds(1));
  EXPECT_EQ(Sleep(warm, hours(1)), DeadlineExceeded);
  auto far = SystemClock().AfterFunc(hours(1), [] {});
  auto [first, c1] = WithTimeout(Context::Background(), milliseconds(30));
  auto [later, c2] = WithTimeout(Context::Background(), hours(2));
  EXPECT_EQ(Sleep(first, hours(1)), DeadlineExceeded);
  EXPECT_FALSE(later.Done());
  far->Stop();
}

// A real-clock timer stopped long before it is due lets go of its function
// (and what that holds, such as a released deadline's state) at once, and
// the timers queued around it still fire on time.
TEST(ContextTest, RealClockTimerStoppedEarlyLetsGoAtOnce) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> seen = held;
  auto idle = SystemClock().AfterFunc(hours(1), [held = std::move(held)] {});
  EXPECT_FALSE(seen.expired());
  EXPECT_TRUE(idle->Stop());
  EXPECT_TRUE(seen.expired()) << "a stopped timer still holds its function";
  EXPECT_FALSE(idle->Stop());

  std::atomic<bool> stopped_ran{false};
  std::promise<void> fired;
  auto first = SystemClock().AfterFunc(milliseconds(10), [&] { stopped_ran = true; });
  auto second = SystemClock().AfterFunc(milliseconds(20), [&] { fired.set_value(); });
  EXPECT_TRUE(first->Stop());
  ASSERT_EQ(fired.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(stopped_ran.load());
  EXPECT_FALSE(second->Stop()) << "it has fired";
}

TEST(ContextTest, OnCancelRunsOnceAndNotAfterHookIsGone) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int ran = 0, dropped = 0;
  CancelHook hook = ctx.OnCancel([&] { ++ran; });
  { CancelHook gone = ctx.OnCancel([&] { ++dropped; }); }
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  CancelHook after = ctx.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "a hook on a cancelled context runs at once";
}

// Hooks may drop themselves or one another while the cancel runs them: a
// dropped hook that has not run never runs, and each sees the context done.
TEST(ContextTest, HooksDroppedWhileTheCancelRunsThem) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::string> ran;
  std::unique_ptr<CancelHook> self, a, b;
  self = std::make_unique<CancelHook>(ctx.OnCancel([&, ctx = ctx] {
    ran.push_back(ctx.Done() ? "self" : "self before done");
    self.reset();
  }));
  // Whichever of the two runs first drops the other.
  a = std::make_unique<CancelHook>(ctx.OnCancel([&] {
    ran.push_back("pair");
    b.reset();
  }));
  b = std::make_unique<CancelHook>(ctx.OnCancel([&] {
    ran.push_back("pair");
    a.reset();
  }));
  auto [child, child_cancel] = WithCancel(ctx);
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(self, nullptr);
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"pair", "self"}));
}

// A hook dropped on another thread while it runs: the drop returns only
// once the run has ended, so what the hook touches may go right after.
TEST(ContextTest, DroppingARunningHookWaitsForItsEnd) {
  for (int round = 0; round < 20; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<bool> started{false}, finished{false};
    auto hook = std::make_unique<CancelHook>(ctx.OnCancel([&] {
      started = true;
      std::this_thread::sleep_for(milliseconds(2));
      finished = true;
    }));
    std::thread canceller([&, cancel = cancel] { cancel(); });
    while (!started) std::this_thread::yield();
    hook.reset();
    EXPECT_TRUE(finished.load()) << "round " << round;
    canceller.join();
  }
}

TEST(ContextTest, ConcurrentCancelAndDeriveIsSafe) {
  for (int round = 0; round < 50; ++round) {
    auto [root, cancel] = WithCancel(Context::Background());
    std::vector<std::thread> ts;
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&, root = root] {
        for (int k = 0; k < 20; ++k) {
          auto [c, cc] = WithCancel(root);
          if (c.Done()) ++done;
        }
      });
    }
    cancel();
    for (auto& t : ts) t.join();
    auto [late, unused] = WithCancel(root);
    EXPECT_TRUE(late.Done());
  }
}

// A context's error and its done state change together: whoever sees the
// error also sees the context done (code that checks one and then the
// other, or reads the cause once it sees the error, relies on it).
TEST(ContextTest, ErrorIsSeenOnlyOnceTheContextIsDone) {
  for (int round = 0; round < 2000; ++round) {
    auto [ctx, cancel] = WithCancelCause(Context::Background());
    std::atomic<bool> ready{false};
    bool done_when_err = true;
    std::thread watcher([&, ctx = ctx] {
      ready = true;
      while (!ctx.Err()) {
      }
      done_when_err = ctx.Done();
    });
    while (!ready) {
    }
    cancel(DeadlineExceeded);
    watcher.join();
    ASSERT_TRUE(done_when_err) << "round " << round;
    EXPECT_EQ(ctx.Cause(), DeadlineExceeded);
  }
}

}  // namespace
}  // namespace base
