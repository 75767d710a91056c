#include "orvel-drive/client/core/rpc/worker_pool.h"

namespace orveldrive::rpc {

void WorkerPool::Submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stop_) return;
  queue_.push_back(std::move(task));
  // Every queued task has a free thread of its own, or gets a new one.
  if (idle_ >= queue_.size() || threads_.size() >= max_threads_) {
    cv_.notify_one();
  } else {
    ++idle_;  // counted from the start, so that the next task does not start another
    threads_.emplace_back([this] { Run(); });
  }
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void WorkerPool::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return !queue_.empty() || stop_; });
    --idle_;
    if (queue_.empty()) return;  // stopped
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
    ++idle_;
  }
}

}  // namespace orveldrive::rpc
