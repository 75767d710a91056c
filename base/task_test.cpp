/*
 * Exercises task groups, detached tasks, wake, done and turn signals, tickers and detached
 * contexts through their public calls. Waits that should time out or tick run on a hand-moved
 * clock, so no test sleeps for real periods; a blocking call then often runs in std::async while
 * the test thread moves the clock, cancels or signals. Where a result depends on a timer being
 * armed, the test waits for that timer before it advances. An Error converts to false when nil, so
 * EXPECT_FALSE around a wait means success.
 */
#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <condition_variable>

namespace base {
namespace {

// The first member waits on a signal that nobody raises, so only the group's cancellation can end
// it. Its own Canceled error reaches Fail second: Fail stores kBoom before it cancels the context,
// and a later error finds first_ set.
TEST(TaskGroupTest, FirstErrorCancelsTheOthersAndIsReturned) {
  const Error kBoom = NewError("syncer: pull failed");
  TaskGroup group(Context::Background());
  std::atomic<bool> other_saw_cancel{false};
  group.Go([&](const Context& ctx) -> Error {
    WakeSignal never;
    Error err = never.Wait(ctx);
    other_saw_cancel = Is(err, Canceled) && ctx.Cause() == kBoom;
    return err;
  });
  group.Go([&](const Context&) { return kBoom; });
  Error err = group.Wait();
  EXPECT_EQ(err, kBoom);
  EXPECT_TRUE(other_saw_cancel);
  EXPECT_TRUE(group.context().Done());
}

TEST(TaskGroupTest, AllSucceedGivesNilAndCancelsAfterwards) {
  TaskGroup group(Context::Background());
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) {
    group.Go([&](const Context&) {
      ++ran;
      return Error();
    });
  }
  // With no error Fail never runs, so the context checked below can only have been ended by Wait
  // itself, after its joins.
  EXPECT_FALSE(group.Wait());
  EXPECT_EQ(ran.load(), 5);
  EXPECT_TRUE(group.context().Done());
}

TEST(TaskGroupTest, CrashBecomesPanicErrorOfTheGroup) {
  TaskGroup group(Context::Background());
  // Written on the crashing member's thread and read here without a lock; the join inside Wait
  // orders the two.
  std::string seen;
  group.Go([](const Context& ctx) -> Error {
    WakeSignal never;
    return never.Wait(ctx);
  });
  group.Go([](const Context&) -> Error { throw Panic("index out of range"); },
           [&](const PanicInfo& info) { seen = info.value; });
  Error err = group.Wait();
  ASSERT_TRUE(err);
  const auto* pe = As<PanicError>(err);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(seen, "index out of range");
  // rfind with position 0 tests for a prefix, since the stack after it differs from run to run.
  EXPECT_EQ(err.text().rfind("panic error: index out of range, \nstack: ", 0), 0u) << err.text();
  EXPECT_FALSE(pe->info().stack.empty());
}

TEST(TaskGroupTest, ParentCancellationReachesMembers) {
  auto [parent, cancel] = WithCancel(Context::Background());
  TaskGroup group(parent);
  group.Go([](const Context& ctx) -> Error {
    WakeSignal never;
    return never.Wait(ctx);
  });
  cancel();
  // The parent's cancel does not mark the group as failed by itself: the member returns Canceled,
  // and Fail records that as the first error.
  EXPECT_EQ(group.Wait(), Canceled);
}

TEST(GoRecoveringTest, CrashIsReportedAndProcessGoesOn) {
  std::promise<PanicInfo> crashed;
  GoRecovering([] { throw std::runtime_error("nil map write"); },
               [&](const PanicInfo& info) { crashed.set_value(info); });
  PanicInfo info = crashed.get_future().get();
  EXPECT_EQ(info.value, "nil map write");
  EXPECT_FALSE(info.stack.empty());
}

// Tasks reuse idle threads, yet a task never waits behind a busy one: each
// wave below can only finish if all of its tasks run at the same time.
TEST(GoRecoveringTest, TasksRunAtOnceEvenWhenThreadsAreReused) {
  constexpr int kWidth = 16;
  for (int wave = 0; wave < 3; ++wave) {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    std::promise<void> done;
    std::atomic<int> finished{0};
    for (int i = 0; i < kWidth; ++i) {
      GoRecovering(
          [&] {
            std::unique_lock<std::mutex> lock(mu);
            ++arrived;
            cv.notify_all();
            // Holds each task until the sixteenth arrives. If one were queued behind a waiting
            // task, the count would stop short and the wave would hang.
            cv.wait(lock, [&] { return arrived == kWidth; });
            lock.unlock();
            // fetch_add returns the old count, so only the last task sees 15 + 1 == 16 and sets
            // the promise. Tasks count themselves after their last use of mu and cv, which end
            // with this wave.
            if (finished.fetch_add(1) + 1 == kWidth) done.set_value();
          },
          nullptr);
    }
    done.get_future().get();
  }
  // A crash on a pooled thread leaves the thread fit for the next task.
  std::promise<void> crashed, ran;
  GoRecovering([] { throw std::runtime_error("boom"); }, [&](const PanicInfo&) { crashed.set_value(); });
  crashed.get_future().get();
  GoRecovering([&] { ran.set_value(); }, nullptr);
  ran.get_future().get();
}

TEST(WakeSignalTest, NotificationsCoalesceIntoOneSlot) {
  WakeSignal s;
  s.Notify();
  s.Notify();
  s.Notify();
  EXPECT_TRUE(s.TryTake());
  EXPECT_FALSE(s.TryTake());
}

TEST(WakeSignalTest, WaitForWokenTimeoutCancelled) {
  FakeClock clock;
  WakeSignal s;
  s.Notify();
  EXPECT_EQ(s.WaitFor(Context::Background(), seconds(1), clock), WakeSignal::Wake::kWoken);

  std::future<WakeSignal::Wake> f =
      std::async(std::launch::async, [&] { return s.WaitFor(Context::Background(), seconds(1), clock); });
  // The clock may move only once the timer is armed; a timer armed after the advance would count
  // its second from the later time and the wait would not end.
  clock.WaitForTimers(1);
  clock.Advance(seconds(1));
  EXPECT_EQ(f.get(), WakeSignal::Wake::kTimeout);

  auto [ctx, cancel] = WithCancel(Context::Background());
  // The init-capture gives the lambda a context of its own; before C++20 a structured binding
  // cannot be captured by name directly.
  f = std::async(std::launch::async, [&, ctx = ctx] { return s.WaitFor(ctx, hours(1), clock); });
  clock.WaitForTimers(1);
  cancel();
  EXPECT_EQ(f.get(), WakeSignal::Wake::kCanceled);

  f = std::async(std::launch::async, [&] { return s.WaitFor(Context::Background(), hours(1), clock); });
  // WaitFor stops its timer before it returns, so the cancelled wait above leaves none behind and
  // the timer awaited here is the new one.
  clock.WaitForTimers(1);
  s.Notify();
  EXPECT_EQ(f.get(), WakeSignal::Wake::kWoken);
}

// A wake already pending is taken at once, without a timer on the clock:
// a test clock that sees a timer armed may take its owner for asleep.
TEST(WakeSignalTest, PendingWakeArmsNoTimer) {
  struct CountingClock final : Clock {
    Time Now() const override { return fake.Now(); }
    std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
      ++armed;
      return fake.AfterFunc(d, std::move(fn));
    }
    FakeClock fake;
    int armed = 0;
  } clock;
  WakeSignal s;
  s.Notify();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Ended before the first wait, so that wait also shows that a pending wake wins over
  // cancellation.
  cancel();
  EXPECT_EQ(s.WaitFor(ctx, seconds(1), clock), WakeSignal::Wake::kWoken);
  EXPECT_EQ(clock.armed, 0);
  // Nothing is pending now, so this call does arm a timer before it sees the ended context; the
  // check for zero has to come first.
  EXPECT_EQ(s.WaitFor(ctx, seconds(1), clock), WakeSignal::Wake::kCanceled);
}

TEST(WakeSignalTest, ManyNotifiersOneWaiterNeverHangs) {
  WakeSignal s;
  std::atomic<bool> stop{false};
  std::vector<std::thread> notifiers;
  for (int i = 0; i < 4; ++i) {
    notifiers.emplace_back([&] {
      while (!stop) s.Notify();
    });
  }
  // The notifiers run until all 1000 waits are over, so a lost wake-up would show as a hang.
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(s.Wait(Context::Background()));
  stop = true;
  for (auto& t : notifiers) t.join();
}

TEST(TickerTest, TicksEveryPeriodAndDropsMissedTicks) {
  FakeClock clock;
  Ticker ticker(seconds(10), clock);
  clock.WaitForTimers(1);
  clock.Advance(seconds(10));
  EXPECT_FALSE(ticker.Wait(Context::Background()));
  // Three periods pass unobserved: one tick is kept, the rest dropped.
  clock.Advance(seconds(10));
  clock.Advance(seconds(10));
  clock.Advance(seconds(10));
  EXPECT_FALSE(ticker.Wait(Context::Background()));
  // The clock stands at 40 s and the next tick is due at 50 s, so this deadline at 41 s comes
  // first. A second kept tick would make the wait return nil instead.
  auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(1), clock);
  std::future<Error> f = std::async(std::launch::async, [&, ctx = ctx] { return ticker.Wait(ctx); });
  clock.Advance(seconds(1));
  EXPECT_EQ(f.get(), DeadlineExceeded);
}

// A clock whose first timer fires inside AfterFunc, before the caller has
// the timer in hand: the ticker's first tick then races its own start.
class EagerFirstTimerClock final : public base::Clock {
 public:
  struct Entry final : base::Timer {
    // exchange returns the old flag, so only the first Stop of a timer that has not fired reports
    // true.
    bool Stop() override { return !stopped.exchange(true); }
    std::atomic<bool> stopped{false};
  };
  base::Time Now() const override { return base::Time{}; }
  std::shared_ptr<base::Timer> AfterFunc(base::Duration, std::function<void()> fn) override {
    auto e = std::make_shared<Entry>();
    bool first;
    {
      std::lock_guard lock(mu);
      first = timers.empty();
      timers.push_back(e);
    }
    if (first) {
      e->stopped = true;  // fired
      // Called with mu released, because the tick arms its successor through AfterFunc, which
      // locks mu again.
      fn();
    }
    return e;
  }
  size_t Live() {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (auto& t : timers) n += t->stopped ? 0 : 1;
    return n;
  }
  std::mutex mu;
  std::vector<std::shared_ptr<Entry>> timers;
};

TEST(TickerTest, StopReachesATimerArmedByAnEarlyFirstTick) {
  EagerFirstTimerClock clock;
  {
    base::Ticker ticker(std::chrono::seconds(1), clock);
    EXPECT_FALSE(ticker.Wait(base::Context::Background()));  // the early tick
    ticker.Stop();
    // The early tick stored the second timer before Schedule had the first in hand. Had Schedule
    // overwritten it, Stop would miss the second and Live would be 1.
    EXPECT_EQ(clock.Live(), 0u);
  }
  EXPECT_EQ(clock.timers.size(), 2u);
}

TEST(TickerTest, ResetAndStop) {
  FakeClock clock;
  Ticker ticker(seconds(10), clock);
  clock.Advance(seconds(5));
  ticker.Reset(seconds(10));
  clock.Advance(seconds(5));  // the old schedule would tick here
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // With an ended context Wait does not block: it returns nil if a tick is pending and Canceled if
  // not. Reset at 5 s moved the tick to 15 s, and the clock stands at 10 s.
  EXPECT_EQ(ticker.Wait(ctx), Canceled);
  clock.Advance(seconds(5));
  EXPECT_FALSE(ticker.Wait(Context::Background()));
  ticker.Stop();
  // The tick at 15 s armed the next one, which Stop has to reach.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}


TEST(DoneSignalTest, FiresOnceForEveryWaiterNowAndLater) {
  DoneSignal done;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(done.Wait(ctx), Canceled);
  auto waiter = std::async(std::launch::async, [&] { return done.Wait(Context::Background()); });
  // This may come before the waiter starts, while it spins or once it sleeps; the result is the
  // same, as the fired state stays set.
  done.Fire();
  done.Fire();
  EXPECT_FALSE(waiter.get());
  EXPECT_TRUE(done.Fired());
  EXPECT_FALSE(done.Wait(ctx));  // already fired wins over an ended context
}

TEST(TurnTest, OneHolderAtATimeAndWaitersHonourTheirContext) {
  Turn turn;
  ASSERT_TRUE(turn.TryTake());
  EXPECT_FALSE(turn.TryTake());
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The turn is held throughout, so this Take can end only through its context.
  auto refused = std::async(std::launch::async, [&, c = ctx] { return turn.Take(c); });
  cancel();
  EXPECT_EQ(refused.get(), Canceled);
  auto next = std::async(std::launch::async, [&] { return turn.Take(Context::Background()); });
  turn.Give();
  EXPECT_FALSE(next.get());
  // The turn is still held although the thread that took it has ended: it belongs to no thread,
  // and this one may give it back.
  EXPECT_FALSE(turn.TryTake());
  turn.Give();
}

TEST(ContextTest, WithoutCancelKeepsValuesAndNeverEnds) {
  static const ContextKey<int> kKey;
  auto [parent, cancel] = WithCancel(WithValue(Context::Background(), kKey, 7));
  Context detached = WithoutCancel(parent);
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  // Waits rely on this: when CanEnd is false they sleep without a cancel hook.
  EXPECT_FALSE(detached.CanEnd());
  EXPECT_TRUE(parent.CanEnd());
  EXPECT_FALSE(Context::Background().CanEnd());
  ASSERT_NE(detached.Value(kKey), nullptr);
  EXPECT_EQ(*detached.Value(kKey), 7);
  // A child of a detached context can be cancelled again, but its cancel does not travel up to the
  // detached one.
  auto [child, cancel_child] = WithCancel(detached);
  EXPECT_TRUE(child.CanEnd());
  cancel_child();
  EXPECT_FALSE(detached.Done());
}

}  // namespace
}  // namespace base
