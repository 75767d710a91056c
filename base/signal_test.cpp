/*
 * Tests waiting on one-shot signals: which index WaitAny returns, how an ended context counts, how
 * ChangeSignal separates generations, and that threads wake on a fire or a cancel.
 */
#include "base/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(SignalTest, WaitAnyPicksTheFiredSignalOrTheContext) {
  OneShot a, b;
  b.Fire();
  EXPECT_EQ(WaitAny(Context::Background(), {a, b}), 1);
  // Both signals have fired, so the lowest index wins.
  EXPECT_EQ(WaitAny(Context::Background(), {OneShot::Fired(), b}), 0);

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(WaitAny(ctx, {a}), -1);
  EXPECT_TRUE(Is(a.Wait(ctx), Canceled));
  // A fired signal wins over an ended context.
  EXPECT_EQ(WaitAny(ctx, {a, b}), 1);
}

TEST(SignalTest, ChangeSignalWakesOnlyWaitersOfTheOldGeneration) {
  ChangeSignal change;
  // This copy shares its state with the signal held inside, so it sees the later Fire.
  OneShot before = change.Current();
  change.Fire();
  OneShot after = change.Current();
  EXPECT_TRUE(before.IsFired());
  EXPECT_FALSE(after.IsFired());
  EXPECT_FALSE(before == after);
}

TEST(SignalConcurrencyTest, ManyWaitersWakeOnFireAndOnCancel) {
  for (int round = 0; round < 20; ++round) {
    OneShot s;
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> by_signal{0}, by_ctx{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i, c = ctx] {
        OneShot other;
        // Even threads watch s at index 1, odd ones only their context, so 8 threads split 4 and
        // 4. Nobody fires other, so 0 is never returned.
        int got = i % 2 == 0 ? WaitAny(Context::Background(), {other, s}) : WaitAny(c, {other});
        if (got == 1) by_signal++;
        if (got == -1) by_ctx++;
      });
    }
    // Doesn't wait for the threads to block, so the fire may come before, during or after their
    // registration.
    s.Fire();
    cancel();
    for (auto& t : threads) t.join();
    EXPECT_EQ(by_signal.load(), 4);
    EXPECT_EQ(by_ctx.load(), 4);
  }
}

}  // namespace
}  // namespace base
