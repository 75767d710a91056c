#include "kivo_net/ffi/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kivo_net/ffi/cell.h"

namespace kivo_net::ffi {
namespace {

TEST(Runtime, TasksRunOnRecognisableWorkersAndSurviveCrashes) {
  auto rt = Runtime::New(2);
  ASSERT_TRUE(rt.ok());
  EXPECT_EQ((*rt)->workers(), 2u);
  EXPECT_FALSE(Runtime::OnWorkerThread());
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  bool all_on_workers = true;
  (*rt)->Spawn([] { throw std::runtime_error("task fault"); });
  for (int i = 0; i < 20; ++i) {
    (*rt)->Spawn([&] {
      bool on = Runtime::OnWorkerThread();
      std::lock_guard l(mu);
      all_on_workers &= on;
      ++done;
      cv.notify_all();
    });
  }
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return done == 20; }));
  EXPECT_TRUE(all_on_workers);
}

TEST(OnceCell, ConcurrentInitialisersRunOnce) {
  OnceCell<int> cell;
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      base::Error err = cell.TryInit([&]() -> base::Result<int> {
        ++runs;
        return i;
      });
      EXPECT_FALSE(err);
      ASSERT_NE(cell.Get(), nullptr);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  int first = *cell.Get();
  EXPECT_FALSE(cell.Set(first + 1));
  EXPECT_EQ(*cell.Get(), first);
}

TEST(OnceCell, FailedInitLeavesItUnset) {
  OnceCell<int> cell;
  base::Error err = cell.TryInit([]() -> base::Result<int> { return base::NewError("no"); });
  EXPECT_EQ(err.text(), "no");
  EXPECT_EQ(cell.Get(), nullptr);
  EXPECT_TRUE(cell.Set(3));
  EXPECT_EQ(*cell.Get(), 3);
}

}  // namespace
}  // namespace kivo_net::ffi
