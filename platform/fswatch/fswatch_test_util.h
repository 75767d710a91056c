// Test helpers for code over the inotify watch: a gate that pauses the
// reader, and a flood that overflows the kernel queue while it is paused.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/fswatch/fswatch.h"

namespace platform::fswatch::testutil {

// Installed as Options::before_read: while paused, the reader blocks
// before its next read of the kernel queue.
class ReaderGate {
 public:
  explicit ReaderGate(bool paused = false) : paused_(paused) {}
  void Install(Options& options) {
    options.before_read = [this] {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return !paused_; });
    };
  }
  void Pause() {
    std::lock_guard<std::mutex> lock(mu_);
    paused_ = true;
  }
  void Resume() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      paused_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool paused_;
};

// Queues more records than fs.inotify.max_queued_events holds, by writes
// that alternate between two files in dir (so the kernel cannot merge
// them). False when the limit is unreadable or a write fails.
inline bool FloodKernelQueue(const std::string& dir) {
  const int64_t limit = MaxQueuedEvents();
  if (limit <= 0) return false;
  int fds[2] = {::open((dir + "/flood-x").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644),
                ::open((dir + "/flood-y").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)};
  bool ok = fds[0] >= 0 && fds[1] >= 0;
  for (int64_t i = 0; ok && i < limit + 64; ++i) ok = ::write(fds[i % 2], "x", 1) == 1;
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  return ok;
}

}  // namespace platform::fswatch::testutil
