/*
 * Runs a child program with its three standard streams on pipes, and lets a program serve until
 * told to stop. RunProgram spawns the child, moves data in a poll loop until its pipe ends are
 * closed, and then collects the exit status. The stop functions work as a pair on one signal set,
 * which is blocked first and later taken with sigwait.
 */
#include "testing/fakehttp/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/io.h"

extern char** environ;

namespace fakehttp {

base::Result<ProgramResult> RunProgram(const std::vector<std::string>& argv, const std::string& input) {
  if (argv.empty()) return base::NewError("run program: no program");
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the original descriptors out of the child, which gets just the dup2 copies. If
  // it inherited the write end of its own input, it would never see the end of that input.
  if (::pipe2(in, O_CLOEXEC) != 0) return base::ErrnoError("run program: pipe", errno);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    // close may overwrite errno, so it is saved first.
    int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return base::ErrnoError("run program: pipe", e);
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return base::ErrnoError("run program: pipe", e);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawnp returns the error number itself, so errno is not consulted here.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return base::ErrnoError("run program: start " + argv[0], rc);
  }
  // Feed the input and drain both outputs together, so that a program that
  // writes much before reading all its input never blocks us.
  ProgramResult result;
  size_t written = 0;
  // A program that exits without reading its input must not kill us with
  // SIGPIPE: block it on this thread and take a pending one afterwards.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  int in_fd = in[1];
  // Nothing to write: closing at once gives the child end of file on its input.
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  int out_fd = out[0], err_fd = err[0];
  while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (::poll(fds, nfds_t(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (fd == in_fd) {
        ssize_t w = ::write(fd, input.data() + written, input.size() - written);
        if (w > 0) written += size_t(w);
        // A failed write, such as EPIPE from a child that closed its input, counts as all written,
        // so the pipe is closed and the outputs are still read.
        if (w < 0 && errno != EINTR && errno != EAGAIN) written = input.size();
        if (written == input.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        (fd == out_fd ? result.out : result.err).append(buf, size_t(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fd);
        (fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  timespec zero{};
  // Must run before the old mask comes back, or a pending SIGPIPE would be delivered then. The
  // zero timeout makes the call return at once when none is pending.
  while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WaitForStop() {
  // End of input is turned into a SIGTERM to the process, so sigwait below has one kind of event
  // to wait for. The thread inherits the blocked mask, and is detached because its read may never
  // return.
  std::thread([] {
    char buf[256];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();
  sigset_t set = StopSignals();
  int sig = 0;
  sigwait(&set, &sig);
}

}  // namespace fakehttp
