/*
 * Checks the gate that holds back destructive work until a quiet period has passed since the last
 * observation. Each query is given its time as an argument, so one fence state can be probed at
 * several instants without moving a clock.
 */
#include "orvel-drive/client/core/syncer/destructive_fence.h"

#include <gtest/gtest.h>

namespace orveldrive::syncer {
namespace {

TEST(DestructiveEventFence, QuietPeriodRestartsFromTheLastObservation) {
  base::FakeClock clock;
  auto fence = NewDestructiveEventFence(clock);
  const int64_t t = base::UnixMillis(clock.Now());

  EXPECT_TRUE(fence->AllowsDestructive(t)) << "nothing observed yet";
  fence->Observe();
  clock.Advance(base::milliseconds(500));
  fence->Observe();

  struct Probe {
    int64_t at;
    bool allows;
    int64_t retry_at;
  };
  // The second observation falls at t + 500 and the gate opens at t + 2500, so the period is 2000
  // ms. The end is inclusive: 2499 is refused and 2500 allowed. Once open, the retry time is
  // simply the time asked about.
  const Probe probes[] = {
      {t, false, t + 2500},
      {t + 1000, false, t + 2500},
      {t + 2000, false, t + 2500},  // the first period would have ended here
      {t + 2499, false, t + 2500},
      {t + 2500, true, t + 2500},
      {t + 9000, true, t + 9000},
  };
  for (const auto& p : probes) {
    SCOPED_TRACE(p.at - t);
    EXPECT_EQ(fence->AllowsDestructive(p.at), p.allows);
    EXPECT_EQ(fence->RetryAtMs(p.at), p.retry_at);
  }
}

TEST(DestructiveEventFence, SwitchedOffOrMissingAlwaysAllows) {
  base::FakeClock clock;
  int64_t now = base::UnixMillis(clock.Now());
  DestructiveEventFence zero(0, [&] { return now; });
  DestructiveEventFence negative(-5, [&] { return now; });
  zero.Observe();
  negative.Observe();
  Observe(nullptr);
  // The instant before the observation is probed too, so a period of 0 or less must not block even
  // there.
  for (int64_t at : {now - 1, now, now + 1}) {
    EXPECT_TRUE(zero.AllowsDestructive(at));
    EXPECT_TRUE(negative.AllowsDestructive(at));
    EXPECT_TRUE(AllowsDestructive(nullptr, at));
    EXPECT_EQ(zero.RetryAtMs(at), at);
    EXPECT_EQ(negative.RetryAtMs(at), at);
    EXPECT_EQ(RetryAtMs(nullptr, at), at);
  }
}

TEST(DestructiveEventFence, FreeFormsForwardToAFence) {
  int64_t now = 10'000;
  DestructiveEventFence fence(100, [&] { return now; });
  // Observed at 10'000 with a period of 100, the fence opens at 10'100.
  Observe(&fence);
  EXPECT_FALSE(AllowsDestructive(&fence, 10'050));
  EXPECT_EQ(RetryAtMs(&fence, 10'050), 10'100);
  EXPECT_TRUE(AllowsDestructive(&fence, 10'100));
}

}  // namespace
}  // namespace orveldrive::syncer
