/*
 * Checks mutual exclusion by counting from eight threads, then try_lock and condition waits by
 * handing one mutex between two threads.
 */
#include "base/adaptive_mutex.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(AdaptiveMutex, ExcludesUnderContention) {
  AdaptiveMutex mu;
  int64_t counter = 0;  // unsynchronised but for the mutex
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::lock_guard<AdaptiveMutex> lock(mu);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  // A lost update would leave the total under 160000.
  EXPECT_EQ(counter, 8 * 20000);
}

TEST(AdaptiveMutex, TryLockFailsWhileHeldAndServesConditionWaits) {
  AdaptiveMutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  std::unique_lock<AdaptiveMutex> lock(mu);
  // Runs on another thread because try_lock by the thread that already owns a std::mutex is
  // undefined.
  std::thread([&] { EXPECT_FALSE(mu.try_lock()); }).join();
  std::thread other([&] {
    std::lock_guard<AdaptiveMutex> l(mu);  // waits until the wait below unlocks
    ready = true;
    cv.notify_all();
  });
  cv.wait(lock, [&] { return ready; });
  lock.unlock();
  other.join();
  // The join above ensures the other thread's guard has released mu.
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

}  // namespace
}  // namespace base
