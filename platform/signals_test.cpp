#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

namespace platform {
namespace {

TEST(ShutdownSignalsTest, DeliversSigtermAndSigintToTheWaiter) {
  ShutdownSignals signals;
  for (int sig : {SIGTERM, SIGINT}) {
    auto got = std::async(std::launch::async, [&] { return signals.Wait(base::Context::Background()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(getpid(), sig);
    EXPECT_EQ(got.get(), sig);
  }
}

TEST(ShutdownSignalsTest, CancellationEndsTheWait) {
  ShutdownSignals signals;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto got = std::async(std::launch::async, [&, ctx = ctx] { return signals.Wait(ctx); });
  cancel();
  EXPECT_EQ(got.get(), 0);
}

}  // namespace
}  // namespace platform
