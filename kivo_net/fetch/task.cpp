#include "kivo_net/fetch/task.h"

#include <random>

namespace fetch {

bool CoinFlip() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1) != 0;
}

void PollTask::Start(const Spawner& spawn, std::function<bool(const Waker&)> step) {
  if (!spawn) return;
  auto task = std::make_shared<PollTask>(spawn, std::move(step));
  // The waker holds the task: whatever waits for an event keeps it alive.
  // The cycle (the task's own copy, the step's futures) ends when the step
  // is done.
  task->waker_ = [task] { task->Wake(); };
  task->state_.store(kScheduled);
  spawn([task] { task->Run(); });
}

void PollTask::Wake() {
  int s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (s == kIdle) {
      if (state_.compare_exchange_weak(s, kScheduled, std::memory_order_acq_rel)) {
        spawn_([self = shared_from_this()] { self->Run(); });
        return;
      }
    } else if (s == kRunning) {
      if (state_.compare_exchange_weak(s, kRunningWoken, std::memory_order_acq_rel)) return;
    } else {
      return;  // scheduled, woken already, or done
    }
  }
}

void PollTask::Run() {
  std::shared_ptr<PollTask> keep = shared_from_this();
  state_.store(kRunning, std::memory_order_release);
  // A step that keeps being woken yields its worker now and then.
  for (int rounds = 0;; ++rounds) {
    bool done = step_(waker_);
    if (done) {
      state_.store(kDone, std::memory_order_release);
      auto step = std::move(step_);
      step = nullptr;
      waker_ = nullptr;
      return;
    }
    int s = kRunning;
    if (state_.compare_exchange_strong(s, kIdle, std::memory_order_acq_rel)) return;
    // Woken during the step.
    if (rounds >= 16) {
      state_.store(kScheduled, std::memory_order_release);
      spawn_([self = std::move(keep)] { self->Run(); });
      return;
    }
    state_.store(kRunning, std::memory_order_release);
  }
}

}  // namespace fetch
