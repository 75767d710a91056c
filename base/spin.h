// Bounded spinning before a blocking wait.
//
// Handing work from one thread to another through a condition variable
// costs the waker a futex wake and the waiter a trip through the scheduler,
// several microseconds on a virtual machine, where the work handed over
// often takes a fraction of that. `SpinFor` polls a lock-free readiness
// test for a short, bounded time; a waiter that finds it true skips the
// sleep, one that does not goes on to its normal blocking wait.
//
// The first polls are separated by a CPU pause; after them the spinner
// gives the processor to any other thread that is ready to run between
// polls, because the thread it waits for has often been woken onto the same
// processor, and a spin must never keep it from running. On a busy machine
// the spin thus costs the others little; on a machine with one processor
// nothing spins.
//
// The readiness test must read atomics (acquire loads) that the waker sets
// after its data, so that a true result also makes that data visible.
//
// Thread safety: stateless.
#pragma once

#include <chrono>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace base {

// A hint to the processor that this thread is spinning.
inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// How long the waits of base/ (DoneSignal, OneShot, the task pool's idle
// workers) look before they sleep: about one round trip to a local process.
inline constexpr std::chrono::microseconds kWaitSpin{50};

// Polls ready() for about budget at most; true as soon as it holds.
template <class Ready>
bool SpinFor(Ready ready, std::chrono::nanoseconds budget = kWaitSpin) {
  if (ready()) return true;
  static const bool kMultiCore = std::thread::hardware_concurrency() > 1;
  if (!kMultiCore || budget <= std::chrono::nanoseconds::zero()) return false;
  const auto until = std::chrono::steady_clock::now() + budget;
  constexpr int kPauses = 32;
  for (int i = 0; i < kPauses; ++i) {
    CpuPause();
    if (ready()) return true;
  }
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
    if (ready()) return true;
  }
  return false;
}

}  // namespace base
