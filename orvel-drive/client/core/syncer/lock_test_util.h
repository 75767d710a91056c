// Helpers of the path-lock tests: waiting for a state other threads reach,
// and functions that hold a lock until the test lets them go.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orveldrive::syncer::testutil {

using Keys = std::vector<std::string>;

inline const base::Context kBackground = base::Context::Background();

// Polls until pred holds; fails the test after a generous bound.
inline void Eventually(const std::function<bool()>& pred) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "condition never held";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Runs fn on a thread of its own.
template <class F>
auto Async(F fn) {
  return std::async(std::launch::async, std::move(fn));
}

template <class T>
bool Finished(const std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// A lock body that reports that it runs and then blocks until Open.
// Each Gate serves one body.
class Gate {
 public:
  base::Error Hold() {
    entered_.count_down();
    open_.wait();
    return {};
  }
  void WaitEntered() { entered_.wait(); }
  bool Entered() { return entered_.try_wait(); }
  void Open() { open_.count_down(); }

 private:
  std::latch entered_{1};
  std::latch open_{1};
};

}  // namespace orveldrive::syncer::testutil
