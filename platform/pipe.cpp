/*
 * Implements streams whose blocked operations can be ended from another thread. Each operation
 * registers with Enter, tries the system call first, waits in WaitReady when it would block, and
 * signs off with Leave. Close marks the stream closed, wakes the waiters through an eventfd and
 * waits for the user count to reach zero before it gives up the descriptors.
 */
#include "platform/pipe.h"

#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <limits.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {

// Non-blocking mode makes a call return EAGAIN instead of sleeping where Close could not reach it.
// The flag belongs to the open file description, so duplicates of fd see it too.
FdStream::FdStream(int fd) : fd_(fd), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  InstallSigpipeHandler();
  int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  struct stat st;
  fifo_ = fstat(fd_, &st) == 0 && S_ISFIFO(st.st_mode);
}

FdStream::~FdStream() { Close(); }

// The closed check and the count share one lock: an operation is either refused or counted before
// Close looks at users_.
bool FdStream::Enter() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  ++users_;
  return true;
}

void FdStream::Leave() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--users_ == 0) idle_.notify_all();
}

base::Error FdStream::WaitReady(short events, const char* op) {
  for (;;) {
    pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError(op, errno);
    }
    // The wake descriptor is looked at first, so closing wins over readiness. Nothing reads it, so
    // it stays readable and wakes every waiter.
    if (fds[1].revents != 0) return base::ErrClosed;
    // Any event counts, hang-up and error included: the retried call then reports the real
    // condition.
    if (fds[0].revents != 0) return {};
  }
}

base::IOResult FdStream::Read(char* p, size_t len) {
  if (!Enter()) return {0, base::ErrClosed};
  base::IOResult res;
  for (;;) {
    ssize_t n = ::read(fd_, p, len);
    if (n > 0) {
      res.n = size_t(n);
      break;
    }
    if (n == 0) {
      // A zero return means the end of the stream only when bytes were asked for.
      res.err = len == 0 ? base::Error() : base::ErrEOF;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      res.err = base::ErrnoError("read", errno);
      break;
    }
    if (base::Error err = WaitReady(POLLIN, "read")) {
      res.err = err;
      break;
    }
  }
  Leave();
  return res;
}

base::IOResult FdStream::Write(std::string_view p) {
  if (!Enter()) return {0, base::ErrClosed};
  base::IOResult res;
  {
    // Held across the waits, so the pieces of a long write are not mixed with another writer's. On
    // an error res.n still tells how much went out.
    std::lock_guard<std::mutex> serial(write_mu_);
    while (res.n < p.size()) {
      ssize_t n = ::write(fd_, p.data() + res.n, p.size() - res.n);
      if (n > 0) {
        res.n += size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        res.err = base::ErrnoError("write", errno);
        break;
      }
      if (base::Error err = WaitReady(POLLOUT, "write")) {
        res.err = err;
        break;
      }
    }
  }
  Leave();
  return res;
}

base::IOResult FdStream::TryWrite(std::string_view p) {
  // Checked before Enter, so an oversized or empty write gets ErrWouldBlock even on a closed
  // stream.
  if (!fifo_ || p.empty() || p.size() > PIPE_BUF) return {0, base::ErrWouldBlock};
  if (!Enter()) return {0, base::ErrClosed};
  base::IOResult res{0, base::ErrWouldBlock};
  // A held lock means another write is under way, perhaps waiting for room; queueing behind it
  // would block.
  if (write_mu_.try_lock()) {
    for (;;) {
      ssize_t n = ::write(fd_, p.data(), p.size());
      if (n >= 0) {
        // A pipe takes a write of at most PIPE_BUF bytes whole.
        res = {size_t(n), size_t(n) == p.size() ? base::Error() : base::ErrShortWrite};
      } else if (errno == EINTR) {
        continue;
      } else if (errno != EAGAIN) {
        res.err = base::ErrnoError("write", errno);
      }
      break;
    }
    write_mu_.unlock();
  }
  Leave();
  return res;
}

base::Error FdStream::Close() {
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) return {};
  closed_ = true;
  uint64_t one = 1;
  ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
  (void)ignored;
  // Waiting releases mu_, which Leave needs in order to count down.
  idle_.wait(lock, [&] { return users_ == 0; });
  base::Error err;
  // Linux has released the descriptor even when close reports EINTR, so that is no error and must
  // not be retried.
  if (::close(fd_) != 0 && errno != EINTR) err = base::ErrnoError("close", errno);
  ::close(wake_fd_);
  return err;
}

base::Result<Pipe> NewPipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::ErrnoError("pipe", errno);
  return Pipe{std::make_shared<FdStream>(fds[0]), std::make_shared<FdStream>(fds[1])};
}

}  // namespace platform
