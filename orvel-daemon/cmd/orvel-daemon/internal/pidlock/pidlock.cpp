#include "orvel-daemon/cmd/orvel-daemon/internal/pidlock/pidlock.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/io.h"
#include "base/text.h"

extern char** environ;

namespace orveldaemon::pidlock {
namespace {

constexpr int kDefaultMaxAttempt = 50;
constexpr auto kDefaultInterval = std::chrono::milliseconds(20);
// A claim file without a valid pid is only ever a leftover: the claim is
// published by linking a file that already holds the pid. Such a file is
// removed once it is this old, so a leftover cannot block start-up.
constexpr auto kUnreadableClaimMaxAge = std::chrono::seconds(2);

std::optional<int> ParsePID(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty() || t.front() == '+' || t.front() == '-') return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size() || v <= 0) return std::nullopt;
  return v;
}

// Files of the lock are never opened through a symbolic link: one planted
// under the pid file's name would have its target truncated.
base::Error WriteFileMode(const std::string& path, std::string_view data, int flags) {
  int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return base::ErrnoError("open " + path, errno);
  base::FdWriter w(fd);
  base::Error err = w.Write(data);
  if (::close(fd) != 0 && !err) err = base::ErrnoError("close " + path, errno);
  return err;
}

base::Result<std::string> ReadFd(int fd, const std::string& path) {
  std::string out;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("read " + path, errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

base::Result<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::ErrnoError("open " + path, errno);
  base::Result<std::string> out = ReadFd(fd, path);
  ::close(fd);
  return out;
}

// Takes an exclusive flock on fd and reports whether path still names the
// file open on fd. Every removal of a claim happens under this lock, so
// while it is held the name keeps pointing at that file.
bool LockIfStillNamed(const std::string& path, int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// Removes our own claim, unless a contender has already removed it (it
// named a process it took for dead) and the name now belongs to another.
void RemoveClaimIfSame(const std::string& claim, int own_fd) {
  if (LockIfStillNamed(claim, own_fd)) ::unlink(claim.c_str());
}

// Runs ps with the given output column for pid; nullopt when ps could not
// run or exited with an error.
std::optional<std::string> RunPS(const char* column, int pid) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string pid_text = std::to_string(pid);
  std::string col = column;
  char* argv[] = {const_cast<char*>("ps"), const_cast<char*>("-o"), col.data(), const_cast<char*>("-p"),
                  pid_text.data(), nullptr};
  pid_t child = 0;
  int rc = posix_spawnp(&child, "ps", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

class SystemProbe final : public ProcessProbe {
 public:
  bool IsAlive(int pid) override { return IsProcessAlive(pid); }
  bool IsDaemon(int pid) override { return MatchesDaemonProcess(pid); }
};

}  // namespace

std::shared_ptr<ProcessProbe> DefaultProcessProbe() { return std::make_shared<SystemProbe>(); }

bool IsNotExist(const base::Error& err) { return base::ErrnoOf(err) == ENOENT; }

base::Result<int> ReadPIDFile(const std::string& path) {
  BASE_TRY(std::string text, ReadWhole(path));
  std::optional<int> pid = ParsePID(text);
  if (!pid) return base::Errorf("invalid PID file {}", path);
  return *pid;
}

bool IsProcessAlive(int pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

bool MatchesDaemonProcess(int pid) {
  std::optional<std::string> out = RunPS("command=", pid);
  if (!out) return true;
  std::string_view t = base::TrimSpace(*out);
  return !t.empty() && t.find("orvel-daemon") != std::string_view::npos;
}

bool IsDaemonProcess(int pid) {
  if (pid <= 0) return false;
  std::optional<std::string> out = RunPS("comm=", pid);
  if (!out) return false;
  std::string_view t = base::TrimSpace(*out);
  size_t slash = t.rfind('/');
  if (slash != std::string_view::npos) t = t.substr(slash + 1);
  return t == "orvel-daemon";
}

int Lock::SelfID() const { return self_pid > 0 ? self_pid : static_cast<int>(::getpid()); }

base::Error Lock::WithClaimLock(int self, const std::function<base::Error()>& step) {
  const std::string claim = pid_file + ".lock";
  std::filesystem::path dir = std::filesystem::path(claim).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
      if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        // Missing parents too.
        std::filesystem::create_directories(dir, ec);
        if (ec) return base::Errorf("create pid directory {}: {}", dir.string(), ec.message());
        ::chmod(dir.c_str(), 0755);
      }
    }
  }
  ProcessProbe& p = *probe;
  const int attempts = claim_lock_max_attempt > 0 ? claim_lock_max_attempt : kDefaultMaxAttempt;
  const base::Duration interval = claim_lock_interval > base::Duration(0) ? claim_lock_interval
                                                                           : base::Duration(kDefaultInterval);
  for (int i = 0; i < attempts; ++i) {
    // The claim becomes visible already holding our pid: write a private
    // file, then link it under the claim name (fails if the name exists).
    std::string tmp = claim + "." + base::RandomHex(8).value_or(std::to_string(self)) + ".tmp";
    int own = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (own < 0) return base::ErrnoError("open " + tmp, errno);
    if (base::Error err = base::FdWriter(own).Write(std::to_string(self))) {
      ::close(own);
      ::unlink(tmp.c_str());
      return err;
    }
    int rc = ::link(tmp.c_str(), claim.c_str());
    int link_errno = errno;
    ::unlink(tmp.c_str());
    if (rc == 0) {
      base::Error result = step();
      RemoveClaimIfSame(claim, own);
      ::close(own);
      return result;
    }
    ::close(own);
    if (link_errno != EEXIST) return base::ErrnoError("create claim file " + claim, link_errno);

    // The name is taken. Judge the claim under a lock on that very file, so
    // that it cannot be removed or replaced while we look at it: a fresh
    // claim published after our reading is never removed in place of the
    // stale one we read.
    int fd = ::open(claim.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;  // vanished meanwhile: try again at once
    if (!LockIfStillNamed(claim, fd)) {
      ::close(fd);
      continue;  // removed or replaced meanwhile: try again at once
    }
    base::Result<std::string> text = ReadFd(fd, claim);
    std::optional<int> holder = text.ok() ? ParsePID(*text) : std::nullopt;
    bool wait = false;
    if (!holder) {
      struct stat st {};
      auto age = std::chrono::seconds(0);
      if (::fstat(fd, &st) == 0) {
        age = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch() - std::chrono::seconds(st.st_mtime));
      }
      wait = age <= kUnreadableClaimMaxAge;
    } else {
      wait = *holder != self && p.IsAlive(*holder);
    }
    if (!wait) ::unlink(claim.c_str());  // stale: the next attempt goes at once
    ::close(fd);                         // drops the lock
    if (wait) std::this_thread::sleep_for(interval);
  }
  return base::Errorf("failed to acquire claim lock: {}", claim);
}

base::Error Lock::Acquire() {
  if (pid_file.empty()) return {};
  if (!probe) probe = DefaultProcessProbe();
  const int self = SelfID();
  if (self <= 0) return base::NewError("invalid self pid");
  auto other_daemon = [&]() -> base::Error {
    base::Result<int> owner = ReadPIDFile(pid_file);
    if (owner.ok() && *owner != self && probe->IsAlive(*owner) && probe->IsDaemon(*owner)) {
      return base::Errorf("orvel-daemon already running (pid {})", *owner);
    }
    return {};
  };
  BASE_RETURN_IF_ERROR(other_daemon());
  return WithClaimLock(self, [&]() -> base::Error {
    base::Result<int> owner = ReadPIDFile(pid_file);
    if (owner.ok() && *owner != self) {
      if (probe->IsAlive(*owner) && probe->IsDaemon(*owner)) {
        return base::Errorf("orvel-daemon already running (pid {})", *owner);
      }
      ::unlink(pid_file.c_str());
    }
    BASE_RETURN_IF_ERROR(WriteFileMode(pid_file, std::to_string(self), O_CREAT | O_TRUNC));
    held = true;
    return {};
  });
}

base::Error Lock::Release() {
  if (!held || pid_file.empty()) return {};
  held = false;
  base::Result<int> owner = ReadPIDFile(pid_file);
  if (!owner.ok() || *owner != SelfID()) return {};
  if (::unlink(pid_file.c_str()) != 0) return base::ErrnoError("remove " + pid_file, errno);
  return {};
}

}  // namespace orveldaemon::pidlock
