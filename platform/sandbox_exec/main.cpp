// sandbox-exec: runs a command confined by a profile the daemon built, or
// not at all (exit 71).
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sandbox_exec/sandbox_exec.h"

namespace {

constexpr const char* kBwrap = "/usr/bin/bwrap";

[[noreturn]] void Refuse(const std::string& why) {
  std::string line = "sandbox-exec: " + why + "\n";
  if (line.starts_with("sandbox-exec: sandbox-exec: ")) line.erase(0, 14);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(platform::sandbox_exec::kExitUnconfined);
}

// Whether this process may make the namespaces bwrap needs: a child tries
// the user (unless root) and PID namespaces. The mount namespace takes the
// same right as the PID one (CAP_SYS_ADMIN, in a user namespace of its own
// when unprivileged) but costs milliseconds to make and tear down, once
// more on every start, so it is left to bwrap, which refuses to run the
// command without it.
std::string NamespaceProblem() {
  pid_t pid = ::fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    int flags = CLONE_NEWPID;
    if (::geteuid() != 0) flags |= CLONE_NEWUSER;
    ::_exit(::unshare(flags) == 0 ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return "cannot create the user, mount and PID namespaces the sandbox needs";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto inv = platform::sandbox_exec::Parse(args);
  if (!inv) Refuse(inv.error().text());
  if (::access(kBwrap, X_OK) != 0) Refuse(std::string("bubblewrap is unavailable: ") + kBwrap + ": " + std::strerror(errno));
  if (auto why = NamespaceProblem(); !why.empty()) Refuse(why);
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) Refuse(std::string("getcwd: ") + std::strerror(errno));
  std::vector<std::string> bw = platform::sandbox_exec::BwrapArgs(inv.value(), cwd);
  bw.insert(bw.begin(), kBwrap);
  std::vector<char*> cargv;
  for (auto& a : bw) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  ::execv(kBwrap, cargv.data());
  Refuse(std::string("exec ") + kBwrap + ": " + std::strerror(errno));
}
