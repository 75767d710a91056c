// A serial executor for engine tests: one thread of its own that runs each
// runnable, destroys it and counts it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/halvane/halvane.h"

namespace halvane_testing {

class TestExecutor {
 public:
  TestExecutor() {
    ex_ = Cronet_Executor_CreateWith(&Execute);
    Cronet_Executor_SetClientContext(ex_, this);
    thread_ = std::thread([this] { Loop(); });
  }
  ~TestExecutor() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    Cronet_Executor_Destroy(ex_);
  }
  Cronet_ExecutorPtr get() { return ex_; }
  std::thread::id thread_id() const { return thread_.get_id(); }
  int executed() {
    std::lock_guard lock(mu_);
    return executed_;
  }
  int queued() {
    std::lock_guard lock(mu_);
    return static_cast<int>(queue_.size());
  }
  // The terminal callback is seen before its runnable is counted as done:
  // wait (bounded) until n runnables have finished.
  int WaitExecuted(int n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return executed_ >= n; });
    return executed_;
  }

 private:
  static void Execute(Cronet_ExecutorPtr self, Cronet_RunnablePtr r) {
    auto* t = static_cast<TestExecutor*>(Cronet_Executor_GetClientContext(self));
    std::lock_guard lock(t->mu_);
    t->queue_.push_back(r);
    t->cv_.notify_all();
  }
  void Loop() {
    for (;;) {
      Cronet_RunnablePtr r;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        r = queue_.front();
        queue_.pop_front();
      }
      Cronet_Runnable_Run(r);
      Cronet_Runnable_Destroy(r);
      std::lock_guard lock(mu_);
      ++executed_;
      cv_.notify_all();
    }
  }
  Cronet_ExecutorPtr ex_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Cronet_RunnablePtr> queue_;
  bool stop_ = false;
  int executed_ = 0;
  std::thread thread_;
};

}  // namespace halvane_testing
