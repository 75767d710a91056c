#include "base/spin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/signal.h"
#include "base/task.h"

namespace base {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

TEST(SpinForTest, TrueOnceReadyFalseWhenTheBudgetRunsOut) {
  std::atomic<bool> flag{true};
  EXPECT_TRUE(SpinFor([&] { return flag.load(); }, microseconds(0)));
  flag = false;
  EXPECT_FALSE(SpinFor([&] { return flag.load(); }, microseconds(0)));
  EXPECT_FALSE(SpinFor([&] { return flag.load(); }, microseconds(200)));

  // Set by another thread while this one spins (the budget is far longer
  // than the other thread needs, however loaded the machine).
  std::thread setter([&] { flag = true; });
  EXPECT_TRUE(SpinFor([&] { return flag.load(); }, seconds(60)));
  setter.join();
}

// A waiter that finds its signal fired while it spins sees everything the
// firing thread wrote before it fired (ThreadSanitizer checks the order).
TEST(SpinForTest, ASignalTakenWhileSpinningCarriesTheWritesBeforeIt) {
  for (int round = 0; round < 200; ++round) {
    int plain = 0;
    DoneSignal done;
    OneShot shot;
    std::thread firer([&] {
      plain = round + 1;
      done.Fire();
      shot.Fire();
    });
    EXPECT_FALSE(done.Wait(Context::Background()));
    EXPECT_EQ(plain, round + 1);
    EXPECT_EQ(WaitAny(Context::Background(), {shot}), 0);
    firer.join();
  }
}

// Each task starts the next one as it ends, so the next one mostly goes to
// a worker that has just finished and is still looking for work; every task
// runs and sees what the one before it wrote.
TEST(SpinForTest, TasksStartedAsOthersEndRunAndSeeTheirStartersWrites) {
  constexpr int kChain = 2000;
  struct Chain {
    int values[kChain] = {};
    DoneSignal done;
    void Step(int i) {
      if (i > 0) values[i] = values[i - 1] + 1;
      if (i + 1 == kChain) return done.Fire();
      GoRecovering([this, i] { Step(i + 1); }, nullptr);
    }
  };
  auto chain = std::make_unique<Chain>();
  chain->Step(0);
  EXPECT_FALSE(chain->done.Wait(Context::Background()));
  EXPECT_EQ(chain->values[kChain - 1], kChain - 1);
}

}  // namespace
}  // namespace base
