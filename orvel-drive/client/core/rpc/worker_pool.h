// Threads for the endpoint's handler calls: started as needed, kept until
// Stop. A task never waits behind another unless max_threads are busy.
//
// Thread safety: Submit and Threads may be called from any thread; Stop
// once, from a thread that is not one of the pool's.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orveldrive::rpc {

class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads) : max_threads_(max_threads) {}
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);
  // Runs the queued tasks, waits for the running ones and joins every
  // thread; tasks submitted afterwards are dropped.
  void Stop();
  // Threads started so far (all of them live until Stop).
  size_t Threads() const;

 private:
  void Run();

  const size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  // Threads not running a task: waiting, or started and not yet waiting.
  // Only a thread itself moves in and out of the count (a new one is
  // counted by Submit as it starts it): a woken thread that finds its task
  // taken by a finishing one stays counted, since it still waits.
  size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace orveldrive::rpc
