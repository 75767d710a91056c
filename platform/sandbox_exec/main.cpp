// sandbox-exec: runs a command confined by a profile the daemon built, or
// not at all (exit 71).
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sandbox_exec/sandbox_exec.h"

namespace {

constexpr const char* kBwrap = platform::sandbox_exec::kBwrapPath;

[[noreturn]] void Refuse(const std::string& why) {
  std::string line = "sandbox-exec: " + why + "\n";
  if (line.starts_with("sandbox-exec: sandbox-exec: ")) line.erase(0, 14);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(platform::sandbox_exec::kExitUnconfined);
}

constexpr const char* kNoNamespaces = "cannot create the user, mount and PID namespaces the sandbox needs";

// Whether this process may make the namespaces bwrap needs: a PID namespace,
// and a user namespace unless root. The mount namespace takes the same
// right as the PID one (CAP_SYS_ADMIN, in a user namespace of its own when
// unprivileged) but costs milliseconds to make and tear down, once more on
// every start, so it is left to bwrap, which refuses to run the command
// without it.
//
// As root no child is needed: the new PID namespace is made for this
// process's future children and at once undone by joining our own again,
// two system calls instead of a child whose start and exit cost a round of
// scheduling on every start. Otherwise (a user namespace cannot be left) a
// child is cloned into the namespaces; the clone's result is the answer,
// and the child, which only exits, is reaped in Finish once the command
// line has been built.
class NamespaceProbe {
 public:
  NamespaceProbe() {
    if (::geteuid() == 0) {
      int own = ::open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
      if (own >= 0) {
        if (::unshare(CLONE_NEWPID) != 0) {
          problem_ = kNoNamespaces;
        } else if (::setns(own, CLONE_NEWPID) != 0) {
          problem_ = std::string("rejoin the PID namespace: ") + std::strerror(errno);
        }
        ::close(own);
        return;
      }
    }
    unsigned long flags = CLONE_NEWPID | SIGCHLD;
    if (::geteuid() != 0) flags |= CLONE_NEWUSER;
    // Fork semantics (no new stack): the child returns 0 and exits at once.
    long pid = ::syscall(SYS_clone, flags, nullptr, nullptr, nullptr, nullptr);
    if (pid == 0) ::_exit(0);
    if (pid > 0) {
      child_ = static_cast<pid_t>(pid);
    } else if (errno == EAGAIN || errno == ENOMEM) {
      problem_ = std::string("clone: ") + std::strerror(errno);
    } else {
      problem_ = kNoNamespaces;
    }
  }

  // Reaps the child; the problem, empty when there is none.
  std::string Finish() {
    if (child_ > 0) {
      while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
      }
      child_ = 0;
    }
    return problem_;
  }

 private:
  pid_t child_ = 0;
  std::string problem_;
};

}  // namespace

int main(int argc, char** argv) {
  NamespaceProbe probe;
  std::vector<std::string> args(argv, argv + argc);
  auto inv = platform::sandbox_exec::Parse(args);
  if (!inv) Refuse(inv.error().text());
  if (::access(kBwrap, X_OK) != 0) Refuse(std::string("bubblewrap is unavailable: ") + kBwrap + ": " + std::strerror(errno));
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) Refuse(std::string("getcwd: ") + std::strerror(errno));
  std::vector<std::string> bw = platform::sandbox_exec::BwrapArgs(inv.value(), cwd);
  bw.insert(bw.begin(), kBwrap);
  std::vector<char*> cargv;
  for (auto& a : bw) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  if (auto why = probe.Finish(); !why.empty()) Refuse(why);
  ::execv(kBwrap, cargv.data());
  Refuse(std::string("exec ") + kBwrap + ": " + std::strerror(errno));
}
