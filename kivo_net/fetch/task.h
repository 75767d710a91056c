// A task over poll futures on the library runtime: its step function is run
// on a worker whenever something it waits for wakes it. Wakes from any
// thread coalesce into one pending run, runs never overlap, and a wake that
// arrives during a run makes the step run again.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "kivo_net/fetch/fetch.h"

namespace fetch {

// Starts a task, detached; dropped without a runtime.
using Spawner = std::function<void(std::function<void()>)>;

// A fair coin of the calling thread: the order in which a task that races
// two branches polls them, drawn anew at each wake-up.
bool CoinFlip();

class PollTask : public std::enable_shared_from_this<PollTask> {
 public:
  // `step` gets the task's waker and returns true once the task is done; it
  // is then destroyed on the worker, never called again.
  static void Start(const Spawner& spawn, std::function<bool(const Waker&)> step);

  PollTask(Spawner spawn, std::function<bool(const Waker&)> step) : spawn_(std::move(spawn)), step_(std::move(step)) {}

 private:
  enum State : int { kIdle, kScheduled, kRunning, kRunningWoken, kDone };
  void Wake();
  void Run();

  Spawner spawn_;
  std::function<bool(const Waker&)> step_;  // touched by the running worker only
  Waker waker_;
  std::atomic<int> state_{kIdle};
};

}  // namespace fetch
