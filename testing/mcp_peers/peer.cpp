/*
 * Locates the MCP servers used by tests and runs one as a child process with pipes for input and
 * output and a temporary file for standard error. The command functions check that the script or
 * program exists, so an absent one gives a readable error before anything is spawned. Both public
 * starters go through Start, which hands the parent's pipe ends to the Peer. Stop ends the child
 * and keeps its status, and the destructor calls it before deleting the file.
 */
#include "testing/mcp_peers/peer.h"

#include <fcntl.h>
#include <spawn.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/io.h"

extern char** environ;

namespace mcp_peers {

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// node on PATH, as the install script uses it.
std::string FindNode() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry means the current directory: "/a::/b" is tried as /a/node, ./node and
    // /b/node.
    std::string candidate = (dir.empty() ? "." : dir) + "/node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace

base::Result<std::vector<std::string>> EverythingCommand() {
  const std::string dir = ORVEL_MCP_PEERS_DIR;
  const std::string script = dir + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  if (!Exists(script)) {
    return base::NewError("mcp_peers: server-everything is not installed in " + dir +
                          " (run scripts/install-deps)");
  }
  std::string node = FindNode();
  if (node.empty()) return base::NewError("mcp_peers: node is not on PATH (run scripts/install-deps)");
  return std::vector<std::string>{node, script, "stdio"};
}

base::Result<std::vector<std::string>> FilesystemCommand() {
  const std::string dir = ORVEL_MCP_PEERS_DIR;
  const std::string script = dir + "/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js";
  if (!Exists(script)) {
    return base::NewError("mcp_peers: server-filesystem is not installed in " + dir +
                          " (run scripts/install-deps)");
  }
  std::string node = FindNode();
  if (node.empty()) return base::NewError("mcp_peers: node is not on PATH (run scripts/install-deps)");
  return std::vector<std::string>{node, script};
}

std::string PeersDir() { return ORVEL_MCP_PEERS_DIR; }

base::Result<std::string> FixtureProgram() {
  const std::string program = ORVEL_MCP_FIXTURE_SERVER;
  if (!Exists(program)) return base::NewError("mcp_peers: fixture server is not built: " + program);
  return program;
}

base::Result<std::unique_ptr<Peer>> Peer::StartEverything() {
  BASE_TRY(std::vector<std::string> command, EverythingCommand());
  return Start(std::move(command), PeersDir());
}

base::Result<std::unique_ptr<Peer>> Peer::StartFixture(const std::string& scenario) {
  BASE_TRY(std::string program, FixtureProgram());
  return Start({program, scenario}, "/");
}

base::Result<std::unique_ptr<Peer>> Peer::Start(std::vector<std::string> args, const std::string& dir) {
  // mkstemp replaces the XXXXXX in place, so tmpl must be a writable array and holds the real path
  // only after the call.
  char tmpl[] = "/tmp/mcp-peer-stderr-XXXXXX";
  int err_fd = mkstemp(tmpl);
  if (err_fd < 0) return base::ErrnoError("mcp_peers: stderr file", errno);

  std::unique_ptr<Peer> p(new Peer());
  // Set before the steps that can fail, so that the destructor of an abandoned Peer still deletes
  // the file.
  p->stderr_path_ = tmpl;
  // Plain pipes: the child's ends stay blocking; the parent's ends become
  // FdStreams.
  int fds[2][2];
  if (pipe2(fds[0], O_CLOEXEC) != 0 || pipe2(fds[1], O_CLOEXEC) != 0) {
    ::close(err_fd);
    return base::ErrnoError("mcp_peers: pipe", errno);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves descriptors 0, 1 and 2 without close-on-exec, so they survive the exec, while the
  // O_CLOEXEC originals of the pipes close in the child. A pipe end left open there would keep the
  // other side from seeing end of file.
  posix_spawn_file_actions_adddup2(&actions, fds[0][0], 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1][1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must stay unchanged until posix_spawn
  // returns; the list ends with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&p->pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0][0]);
  ::close(fds[1][1]);
  ::close(err_fd);
  if (rc != 0) {
    ::close(fds[0][1]);
    ::close(fds[1][0]);
    // posix_spawn returns its error number instead of setting errno, hence rc here.
    return base::ErrnoError("mcp_peers: start " + args[0], rc);
  }
  p->stdin_ = std::make_shared<platform::FdStream>(fds[0][1]);
  p->stdout_ = std::make_shared<platform::FdStream>(fds[1][0]);
  return p;
}

int Peer::Stop() {
  // Covers a second call, which returns the saved status, and a Peer whose start failed early,
  // whose streams are still null.
  if (pid_ < 0) return status_;
  // End of file on its input is the server's request to exit, so this comes before the wait.
  stdin_->Close();
  // Waits for the exit on a pidfd, at most 5 seconds.
  int pidfd = int(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd pfd{pidfd, POLLIN, 0};
    int n;
    do {
      n = ::poll(&pfd, 1, 5000);
    } while (n < 0 && errno == EINTR);
    ::close(pidfd);
    // poll gives 0 only on timeout. The child is not reaped yet, so pid_ still names it, and the
    // kill lets the waitpid below return.
    if (n == 0) ::kill(pid_, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  stdout_->Close();
  pid_ = -1;
  // An exit with code 3 gives 3; death by a signal, including the SIGKILL above, gives -1.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return status_;
}

Peer::~Peer() {
  Stop();
  if (!stderr_path_.empty()) ::unlink(stderr_path_.c_str());
}

// Reads the file afresh at each call, so it also works while the server runs; after Stop it
// includes what the server wrote while exiting.
std::string Peer::Stderr() const {
  std::ifstream f(stderr_path_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace mcp_peers
