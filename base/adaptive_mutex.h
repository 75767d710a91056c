// A mutex for short critical sections shared by many threads.
//
// `AdaptiveMutex` tries for a little while before it sleeps: a thread that
// finds it held spins (with a CPU pause) for about as long as a short
// critical section lasts, and only then blocks as std::mutex does. Where a
// lock is held for well under a microsecond but taken by several threads at
// once, this saves the sleep and wake-up that a plain mutex pays on every
// collision, which costs far more than the critical section itself. Use it
// only for such sections; long holds should use std::mutex.
//
// Meets Lockable: use it with std::lock_guard, std::unique_lock and
// std::condition_variable_any. Thread safety: as std::mutex.
#pragma once

#include <mutex>

#include "base/spin.h"

namespace base {

class AdaptiveMutex {
 public:
  AdaptiveMutex() = default;
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() {
    for (int i = 0; i < kSpins; ++i) {
      if (mu_.try_lock()) return;
      CpuPause();
    }
    mu_.lock();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  static constexpr int kSpins = 100;

  std::mutex mu_;
};

}  // namespace base
