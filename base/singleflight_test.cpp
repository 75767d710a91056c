/*
 * Exercises the group with real threads: sharing one execution, cancelling one caller, passing on
 * errors and crashes, and the time limit. The sharing tests hold a call open with Gate and wait
 * until the callers have joined before they cancel or release. The limit test moves a FakeClock
 * instead of sleeping.
 */
#include "base/singleflight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace base {
namespace {

// A call that blocks until released, counting how often it ran.
struct Gate {
  // Counts executions, not callers, so it stays at 1 when a call is shared.
  std::atomic<int> calls{0};
  DoneSignal entered;
  DoneSignal release;
  // The returned function points to this Gate, which must live until the call has returned.
  std::function<Result<int>(const Context&)> Fn(int value) {
    return [this, value](const Context& ctx) -> Result<int> {
      ++calls;
      entered.Fire();
      // Waits under the call's context, not the caller's, so a cancelled caller doesn't end it.
      if (Error err = release.Wait(ctx)) return err;
      return value;
    };
  }
};

// Blocks until the call of key has n waiters.
void WaitForWaiters(const SingleFlight<int>& sf, const std::string& key, int n) {
  while (sf.Waiting(key) < n) std::this_thread::sleep_for(milliseconds(1));
}

TEST(SingleFlightTest, ConcurrentCallersOfOneKeyShareOneCall) {
  SingleFlight<int> sf(seconds(60));
  Gate gate;
  std::vector<std::future<Result<int>>> waiters;
  for (int i = 0; i < 8; ++i) {
    // Each caller brings its own value, so equal results prove that one function served them all.
    waiters.push_back(std::async(std::launch::async, [&, i] { return sf.Do(Context::Background(), "k", gate.Fn(i)); }));
  }
  // All 8 must have joined before the release; a late caller would find the key gone and start a
  // second call.
  WaitForWaiters(sf, "k", 8);
  // Another key runs on its own meanwhile.
  EXPECT_EQ(*sf.Do(Context::Background(), "other", [](const Context&) -> Result<int> { return 50; }), 50);
  gate.release.Fire();
  std::set<int> results;
  for (auto& w : waiters) {
    Result<int> r = w.get();
    ASSERT_TRUE(r.ok()) << r.error().text();
    results.insert(*r);
  }
  // Which i wins depends on who reaches Do first, so only the number of distinct results is
  // checked.
  EXPECT_EQ(results.size(), 1u);
  EXPECT_EQ(gate.calls.load(), 1);
  // The key is erased before the result is published, so it is gone once a caller has returned.
  EXPECT_EQ(sf.Waiting("k"), 0);
}

// The call runs free of its first caller's cancellation: cancelling that
// caller ends only its own wait.
TEST(SingleFlightTest, CancellingTheFirstCallerLeavesTheCallToTheOthers) {
  SingleFlight<int> sf(seconds(60));
  Gate gate;
  auto [first_ctx, cancel_first] = WithCancel(Context::Background());
  auto first = std::async(std::launch::async, [&, c = first_ctx] { return sf.Do(c, "k", gate.Fn(7)); });
  // Once entered fires, the first caller's function is running, so the second caller can only join
  // it.
  ASSERT_FALSE(gate.entered.Wait(Context::Background()));
  auto second = std::async(std::launch::async, [&] { return sf.Do(Context::Background(), "k", gate.Fn(99)); });
  WaitForWaiters(sf, "k", 2);
  cancel_first();
  Result<int> r1 = first.get();
  ASSERT_FALSE(r1.ok());
  EXPECT_TRUE(Is(r1.error(), Canceled));
  gate.release.Fire();
  Result<int> r2 = second.get();
  ASSERT_TRUE(r2.ok()) << r2.error().text();
  // 7 comes from the caller that left; the function returning 99 never ran.
  EXPECT_EQ(*r2, 7);
  EXPECT_EQ(gate.calls.load(), 1);
}

TEST(SingleFlightTest, ErrorsAndCrashesReachEveryWaiterAndAreNotKept) {
  SingleFlight<int> sf(seconds(60));
  const Error kBoom = NewError("fetch failed");
  Result<int> r = sf.Do(Context::Background(), "k", [&](const Context&) -> Result<int> { return kBoom; });
  EXPECT_EQ(r.error(), kBoom);
  // Runs anew under the same key, since the failed call was erased. The throw reaches the recovery
  // handler, which publishes a PanicError as the result.
  r = sf.Do(Context::Background(), "k", [](const Context&) -> Result<int> { throw std::runtime_error("bad"); });
  ASSERT_FALSE(r.ok());
  EXPECT_NE(As<PanicError>(r.error()), nullptr);
  EXPECT_EQ(*sf.Do(Context::Background(), "k", [](const Context&) -> Result<int> { return 3; }), 3);
}

TEST(SingleFlightTest, TheCallIsBoundedByTheGroupsOwnLimit) {
  FakeClock clock;
  SingleFlight<int> sf(seconds(30), clock);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto f = std::async(std::launch::async, [&, c = ctx] {
    return sf.Do(c, "k", [](const Context& call) -> Result<int> {
      // The caller's context has no deadline, so one seen here comes from the group's limit.
      if (!call.Deadline()) return NewError("no deadline");
      DoneSignal never;
      return never.Wait(call);
    });
  });
  // Advancing before the call sets its timer would put the deadline at 60 seconds instead of 30,
  // and f.get() would block.
  clock.WaitForTimers(1);  // the call's limit
  clock.Advance(seconds(30));
  Result<int> r = f.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), DeadlineExceeded)) << r.error().text();
}

}  // namespace
}  // namespace base
