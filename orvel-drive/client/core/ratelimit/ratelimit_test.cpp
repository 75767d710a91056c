/*
 * Tests the limiter with real threads, mostly by comparing snapshots in the order limit, slots
 * held, waiters. Where a test needs blocked threads, it polls until the snapshot counts them, and
 * only then changes the limit, cancels or releases. That fixes the order of events without relying
 * on the length of a sleep.
 */
#include "orvel-drive/client/core/ratelimit/ratelimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace orveldrive::ratelimit {
namespace {

// Polls until pred holds; fails the test after a generous bound.
void Eventually(const std::function<bool()>& pred) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    // A failed assertion returns from this helper only; the calling test goes on.
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "condition never held";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(Limiter, ThirdWaitsAndDoubleReleaseFreesOneSlot) {
  auto l = New(2);
  auto ctx = base::Context::Background();
  auto a = l->Acquire(ctx);
  auto b = l->Acquire(ctx);
  ASSERT_TRUE(a && b);
  std::atomic<bool> got{false};
  Release c_release;
  std::thread c([&] {
    auto r = l->Acquire(ctx);
    ASSERT_TRUE(r);
    c_release = *r;
    got = true;
  });
  // The limit of 2 is used up, so a waiter count of 1 means that c has entered and found no slot.
  Eventually([&] { return l->Snapshot().Waiting == 1; });
  EXPECT_FALSE(got.load());
  (*a)();
  (*a)();  // a second call of the same release is a no-op
  c.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(l->Snapshot(), (Snapshot{2, 2, 0}));  // b and c hold slots

  // The limiter is still full: a cancelled wait proves nobody else fits.
  auto [short_ctx, cancel] = base::WithCancel(ctx);
  std::thread d([&, &short_ctx = short_ctx] { EXPECT_EQ(l->Acquire(short_ctx).error(), base::Canceled); });
  Eventually([&] { return l->Snapshot().Waiting == 1; });
  cancel();
  d.join();
  EXPECT_EQ(l->Snapshot(), (Snapshot{2, 2, 0}));
  (*b)();
  c_release();
  EXPECT_EQ(l->Snapshot(), (Snapshot{2, 0, 0}));
}

TEST(Limiter, PauseRefusesEnabledWaitersAndHoldsOthers) {
  auto l = New(1);
  auto ctx = base::Context::Background();
  auto [wait_ctx, cancel] = base::WithCancel(ctx);
  auto held = l->Acquire(ctx);
  ASSERT_TRUE(held);

  std::atomic<int> paused{0}, passed{0}, canceled{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, &wait_ctx = wait_ctx] {
      auto r = l->AcquireEnabled(wait_ctx);
      if (!r && r.error() == ErrPaused) paused++;
    });
  }
  // Sized before the threads start, so each one writes its own element and nothing is moved.
  std::vector<Release> releases(2);
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i, &wait_ctx = wait_ctx] {
      auto r = l->Acquire(wait_ctx);
      if (r) {
        releases[i] = *r;
        passed++;
      } else if (r.error() == base::Canceled) {
        canceled++;
      }
    });
  }
  Eventually([&] { return l->Snapshot().Waiting == 5; });
  l->SetLimit(0);
  Eventually([&] { return paused.load() == 3; });
  (*held)();  // a free slot under limit 0 lets nobody in
  // A waiter stays counted while it wakes and checks again, so the 2 is exact even right after the
  // release.
  EXPECT_EQ(l->Snapshot(), (Snapshot{0, 0, 2}));
  EXPECT_EQ(passed.load(), 0);

  l->SetLimit(1);
  Eventually([&] { return passed.load() == 1; });
  // One of the two plain waiters now has the slot. Which one is open, so the test counts outcomes,
  // and the cancel below ends the other.
  EXPECT_EQ(l->Snapshot(), (Snapshot{1, 1, 1}));
  cancel();
  for (auto& t : threads) t.join();
  EXPECT_EQ(canceled.load(), 1);
  EXPECT_EQ(l->Snapshot(), (Snapshot{1, 1, 0}));
  // The cancelled thread left its entry empty, and calling an empty std::function throws.
  for (auto& r : releases)
    if (r) r();
}

TEST(Limiter, EdgeCases) {
  auto l = New(3);
  l->SetLimit(-5);
  EXPECT_EQ(l->Snapshot().Limit, 0);
  EXPECT_EQ(l->AcquireEnabled(base::Context::Background()).error(), ErrPaused);
  EXPECT_EQ(l->AcquireEnabled(base::Context::Background()).error().text(), "ratelimit: category paused");

  l->SetLimit(1);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // A cancelled context fails before a free slot is taken.
  EXPECT_EQ(l->Acquire(ctx).error(), base::Canceled);
  EXPECT_EQ(l->Snapshot(), (Snapshot{1, 0, 0}));
}

TEST(Limiter, ChangesFiresOnLimitChangeAndRelease) {
  auto l = New(1);
  Signal s1 = l->Changes();
  EXPECT_FALSE(s1.Fired());
  l->SetLimit(1);  // unchanged value still fires
  EXPECT_TRUE(s1.Fired());
  Signal s2 = l->Changes();
  EXPECT_FALSE(s2.Fired());
  // Taking a slot fires nothing, since it cannot help a waiter.
  auto r = l->Acquire(base::Context::Background());
  ASSERT_TRUE(r);
  EXPECT_FALSE(s2.Fired());
  (*r)();
  EXPECT_TRUE(s2.Fired());
}

TEST(Limiter, ReleaseOutlivesCallerReference) {
  Release r;
  {
    auto l = New(1);
    auto got = l->Acquire(base::Context::Background());
    ASSERT_TRUE(got);
    r = *got;
  }
  r();  // the limiter is kept alive by the release
}

TEST(Limiter, MissingLimiter) {
  SetLimit(nullptr, 4);
  auto r = Acquire(nullptr, base::Context::Background());
  ASSERT_TRUE(r);
  (*r)();
  auto e = AcquireEnabled(nullptr, base::Context::Background());
  ASSERT_TRUE(e);
  EXPECT_EQ(GetSnapshot(nullptr), Snapshot{});
  EXPECT_FALSE(Changes(nullptr).Fired());
}

TEST(Limiter, NeverMoreHoldersThanLimit) {
  auto l = New(3);
  std::atomic<int> holders{0}, peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // One thread moves the limit through 1, 2, 3 twice while the others compete: i = 50 gives
        // 1 + 1 % 3 = 2, and i = 150 gives 1 + 3 % 3 = 1. The limit never exceeds 3, so 3 bounds
        // the peak even though lowering it takes no slot back.
        if (t == 0 && i % 50 == 0) l->SetLimit(1 + (i / 50) % 3);
        auto r = l->Acquire(base::Context::Background());
        ASSERT_TRUE(r);
        int now = ++holders;
        int p = peak.load();
        // A failed exchange reloads p, so the loop ends once peak is at least now.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        // Counted down before the slot is given back; the other way round, the next holder could
        // be counted too early and push the peak above the limit.
        --holders;
        (*r)();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(l->Snapshot().Inflight, 0);
  EXPECT_EQ(l->Snapshot().Waiting, 0);
}

}  // namespace
}  // namespace orveldrive::ratelimit
