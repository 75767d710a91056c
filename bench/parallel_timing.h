// Wall-clock seconds for a number of threads to run one step many times
// each, started together and joined.
#pragma once

#include <chrono>
#include <thread>
#include <vector>

namespace bench {

template <class F>
double TimedOnThreads(int threads, int per_thread, F fn) {
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i) fn();
    });
  }
  for (auto& th : pool) th.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench
