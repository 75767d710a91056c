/*
 * Checks the scheduler's delays and streak by feeding it outcomes in sequence: one case walks the
 * adaptive settings through idling, back-off and reset, the other turns adaptation off.
 */
#include "orvel-drive/client/core/syncer/syncer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace orveldrive::syncer {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

TEST(PollSchedulerTest, DelaysOfTheWiringSettings) {
  struct Step {
    bool progressed, failed;
    ms want;
    int streak;
  };
  // Five empty pulls, a failure (streak kept), failures doubling to the cap,
  // then progress resetting both.
  const std::vector<Step> steps = {
      {false, false, 100ms, 1}, {false, false, 100ms, 2}, {false, false, 100ms, 3}, {false, false, 100ms, 4},
      {false, false, 10000ms, 5}, {false, true, 100ms, 5},   {false, false, 10000ms, 6}, {false, true, 100ms, 6},
      {false, true, 200ms, 6},   {false, true, 400ms, 6},   {false, true, 800ms, 6},   {false, true, 1600ms, 6},
      {false, true, 3200ms, 6},  {false, true, 6400ms, 6},  {false, true, 12800ms, 6}, {false, true, 25600ms, 6},
      {false, true, 51200ms, 6}, {false, true, 60000ms, 6}, {false, true, 60000ms, 6}, {true, false, 100ms, 0},
      {false, true, 100ms, 0},   {false, false, 100ms, 1},
  };
  // The volume wiring's settings.
  PollScheduler s(PollConfig{100ms, 10s, 5, 60s}, 1s);
  EXPECT_EQ(s.First(), 100ms);
  // One scheduler serves the whole table, so a row's expected values depend on the rows before it;
  // inserting or moving a row can change those that follow.
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::chrono::duration_cast<ms>(s.Next(steps[i].progressed, steps[i].failed)), steps[i].want);
    EXPECT_EQ(s.EmptyStreak(), steps[i].streak);
  }
}

TEST(PollSchedulerTest, FixedDelayWhenNotAdaptive) {
  // Active of zero selects the fixed one-second delay. Next then returns before it touches the
  // streak, so even the empty outcome leaves it at 0.
  PollScheduler s(PollConfig{0ms, 10s, 5, 60s}, 1s);
  EXPECT_FALSE(s.Adaptive());
  EXPECT_EQ(s.First(), 1s);
  for (auto [p, f] : {std::pair{true, false}, {false, true}, {false, false}}) EXPECT_EQ(s.Next(p, f), 1s);
  EXPECT_EQ(s.EmptyStreak(), 0);
}

}  // namespace
}  // namespace orveldrive::syncer
