/*
 * Runs the bucket on a fake clock, so tokens are earned only through Advance and the refill times
 * can be checked exactly. The sleeping cases put Wait on a second thread and hold until its timer
 * is armed.
 */
#include "orvel-drive/client/core/syncer/token_bucket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orveldrive::syncer {
namespace {

using std::chrono::milliseconds;

TEST(TokenBucket, StartsFullThenRefillsAtItsRate) {
  base::FakeClock clock;
  TokenBucket b(2, 3, clock);
  EXPECT_TRUE(b.Allow());
  EXPECT_TRUE(b.Allow());
  EXPECT_TRUE(b.Allow());
  EXPECT_FALSE(b.Allow());
  // One token takes 500 ms at rate 2; after 499 ms the balance is 0.998, still short of 1.
  clock.Advance(milliseconds(499));
  EXPECT_FALSE(b.Allow());
  clock.Advance(milliseconds(1));
  EXPECT_TRUE(b.Allow());
  clock.Advance(std::chrono::seconds(10));  // never more than the burst
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(b.Allow());
  EXPECT_FALSE(b.Allow());
}

TEST(TokenBucket, ReconfigurationKeepsEarnedTokensWithinTheNewBurst) {
  base::FakeClock clock;
  TokenBucket b(10, 10, clock);
  b.SetAt(clock.Now(), 1, 2);
  EXPECT_EQ(b.rate(), 1);
  EXPECT_EQ(b.burst(), 2);
  EXPECT_TRUE(b.Allow());
  EXPECT_TRUE(b.Allow());
  EXPECT_FALSE(b.Allow());
  clock.Advance(milliseconds(1000));
  EXPECT_TRUE(b.Allow());
}

TEST(TokenBucket, WaitSleepsOnTheClockUntilItsToken) {
  base::FakeClock clock;
  TokenBucket b(4, 1, clock);
  // A false error means success: this takes the only token without sleeping.
  ASSERT_FALSE(b.Wait(base::Context::Background()));
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    EXPECT_FALSE(b.Wait(base::Context::Background()));
    done = true;
  });
  // If the clock moved before the waiter armed its timer, the deadline would lie beyond the
  // advance and join would hang.
  clock.WaitForTimers(1);
  EXPECT_FALSE(done);
  clock.Advance(milliseconds(250));
  waiter.join();
  EXPECT_TRUE(done);
}

TEST(TokenBucket, CancelledWaitReturnsItsErrorAndGivesTheTokenBack) {
  base::FakeClock clock;
  TokenBucket b(1, 1, clock);
  ASSERT_TRUE(b.Allow());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error got;
  std::thread waiter([&, ctx = ctx] { got = b.Wait(ctx); });
  clock.WaitForTimers(1);
  // The wait had taken the balance from 0 to -1. Back at 0, one second earns exactly one token;
  // without the return, the first Allow below would fail.
  cancel();
  waiter.join();
  EXPECT_TRUE(base::Is(got, base::Canceled)) << got.text();
  clock.Advance(milliseconds(1000));
  EXPECT_TRUE(b.Allow()) << "the cancelled reservation was returned";
  EXPECT_FALSE(b.Allow());
}

}  // namespace
}  // namespace orveldrive::syncer
