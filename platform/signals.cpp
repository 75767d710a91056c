/*
 * Turns shutdown signals into readable descriptors and gives SIGPIPE a harmless handler. Wait
 * polls a signalfd beside an eventfd that context cancellation writes to, so one blocking call
 * answers to both.
 */
#include "platform/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {

namespace {
void IgnorePipeSignal(int) {}
}  // namespace

void InstallSigpipeHandler() {
  // A static initializer runs once, even when several threads call at the same time.
  static const bool once = [] {
    struct sigaction old {};
    // SA_SIGINFO is tested first, because a handler set that way is not held in sa_handler.
    if (sigaction(SIGPIPE, nullptr, &old) == 0 &&
        ((old.sa_flags & SA_SIGINFO) || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN))) {
      return true;
    }
    struct sigaction sa {};
    sa.sa_handler = IgnorePipeSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &sa, nullptr);
    return true;
  }();
  (void)once;
}

ShutdownSignals::ShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Unblocked signals would take their default action instead of waiting for the signalfd.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

ShutdownSignals::~ShutdownSignals() {
  if (signal_fd_ >= 0) close(signal_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

int ShutdownSignals::Wait(const base::Context& ctx) {
  int wake = wake_fd_;
  auto hook = ctx.OnCancel([wake] {
    uint64_t one = 1;
    (void)!write(wake, &one, sizeof(one));
  });
  for (;;) {
    if (ctx.Done()) return 0;
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(signal_fd_, &info, sizeof(info)) == sizeof(info)) return int(info.ssi_signo);
    }
    if (fds[1].revents & POLLIN) {
      // Resets the eventfd; a leftover count would make later polls return at once.
      uint64_t v;
      (void)!read(wake_fd_, &v, sizeof(v));
    }
  }
}

}  // namespace platform
