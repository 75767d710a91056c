/*
 * Starts child processes, watches for their exit, collects their wait status and lists processes
 * from /proc. RunCombined shows the usual path: Spawn starts the child, an ExitWatch lets
 * cancellation kill it, the output is read to its end, and Reap takes the status. Exit watching is
 * shared by the whole process: one thread waits on an epoll set of pidfds and fires the signal of
 * the watch concerned. It does not reap, so the status remains for Reap. The listing functions
 * share one walk over /proc and differ in their filter and visitor.
 */
#include "platform/process/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/io.h"
#include "base/text.h"

extern char** environ;

namespace platform::process {

File::~File() {
  if (owned_) (void)Close();
}

// The three standard streams are shared and not owned, so closing or dropping them leaves
// descriptors 0 to 2 open. Any other index makes at() throw.
std::shared_ptr<File> File::Std(int index) {
  static const std::array<std::shared_ptr<File>, 3> files = {
      std::shared_ptr<File>(new File(0, false)), std::shared_ptr<File>(new File(1, false)),
      std::shared_ptr<File>(new File(2, false))};
  return files.at(size_t(index));
}

base::Error File::Close() {
  if (!owned_) return {};
  // The exchange lets one caller win. Two racing calls can then not both close the number, which
  // the kernel may already have given to another file; the later one gets ErrClosed.
  int fd = fd_.exchange(-1, std::memory_order_acq_rel);
  if (fd < 0) return base::ErrClosed;
  if (::close(fd) != 0 && errno != EINTR) return base::ErrnoError("close", errno);
  return {};
}

base::Result<FileRef> OpenFile(const std::string& path, int flags, mode_t mode) {
  // Close-on-exec is added whatever the caller passes, so a program started at the same moment by
  // another thread does not inherit the file.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return base::ErrnoError("open " + path, errno);
  return std::make_shared<File>(fd);
}

namespace {

// posix_spawn attributes and file actions, destroyed on every return.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// The pointers borrow from v, which must stay alive and unchanged while the result is used. The
// closing null is what exec expects at the end of argv and the environment.
std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

base::Result<pid_t> Spawn(const SpawnRequest& req) {
  if (req.argv.empty() || req.argv[0].empty()) return base::NewError("spawn: no program");
  SpawnSetup s;
  // A child inherits the signal mask and ignored signals across exec. Starting from an empty mask
  // and default actions keeps this process's choices, such as a blocked or ignored signal, out of
  // the program.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A new session already makes the child leader of its own group, so the group request counts
  // only without one. There, group 0 means a new group named after the child's pid; another value
  // joins that group.
  if (req.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (req.new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&s.attr, req.group);
  }
  posix_spawnattr_setflags(&s.attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);

  // A source descriptor below 3 could be overwritten by an earlier dup2 of
  // the sequence (or keep its close-on-exec flag when it is already in
  // place): hand the child a fresh copy above 2 instead.
  std::array<int, 3> copies{-1, -1, -1};
  auto close_copies = [&] {
    for (int fd : copies)
      if (fd >= 0) ::close(fd);
  };
  // Take stdio {1, 0, 2}, which swaps input and output: dup2(1, 0) would destroy descriptor 0
  // before dup2(0, 1) reads it. With copies at, say, 5, 6 and 7, the child runs dup2(5, 0),
  // dup2(6, 1) and dup2(7, 2).
  for (int i = 0; i < 3; ++i) {
    int src = req.stdio[size_t(i)];
    if (src < 0) {
      close_copies();
      return base::NewError(fmt::format("spawn: standard descriptor {} is missing", i));
    }
    if (src < 3) {
      copies[size_t(i)] = fcntl(src, F_DUPFD_CLOEXEC, 3);
      if (copies[size_t(i)] < 0) {
        int err = errno;
        close_copies();
        return base::ErrnoError("spawn: copy standard descriptor", err);
      }
      src = copies[size_t(i)];
    }
    posix_spawn_file_actions_adddup2(&s.actions, src, i);
  }
  // The actions run in the child in the order added. This one must follow the three dup2 calls,
  // since it closes their sources, along with every other descriptor the child would inherit.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  // The directory changes before the program is executed, so a relative argv[0] containing a slash
  // is resolved from req.dir.
  if (!req.dir.empty()) posix_spawn_file_actions_addchdir_np(&s.actions, req.dir.c_str());

  std::vector<char*> argv = CStrings(req.argv);
  std::vector<char*> envp;
  char** env = environ;
  // Without req.env the child gets this process's environment. A list that is present but empty
  // gives it no variables at all.
  if (req.env) {
    envp = CStrings(*req.env);
    env = envp.data();
  }
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so rc goes into the error rather than errno. The
  // parent's copies are closed either way; a started child has its own.
  int rc = posix_spawnp(&pid, argv[0], &s.actions, &s.attr, argv.data(), env);
  close_copies();
  if (rc != 0) return base::ErrnoError(fmt::format("start {}", base::Quote(req.argv[0])), rc);
  return pid;
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

base::Result<std::string> LookPath(const std::string& name) {
  auto executable = [](const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a program counts. Directories are refused although they
    // usually carry execute bits; one execute bit for anyone is enough.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  };
  if (name.empty()) return base::NewError("look up program: empty name");
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return base::NewError(fmt::format("look up {}: not an executable file", base::Quote(name)));
  }
  const char* path = ::getenv("PATH");
  std::string_view dirs = path ? path : "";
  // Walks the list from left to right and the first hit wins. Empty elements are passed over, not
  // read as the current directory: "/a::/b" tries /a and then /b.
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + name;
      if (executable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return base::NewError(fmt::format("look up {}: executable file not found in $PATH", base::Quote(name)));
}

namespace {
// Takes a status in wait's encoding: 768 (3 << 8) gives "exit status 3", and 9 gives "signal:
// KILL". A signal without a known abbreviation is shown by its number.
std::string ExitStatusText(int status) {
  if (WIFSIGNALED(status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    return fmt::format("signal: {}", name ? name : std::to_string(WTERMSIG(status)));
  }
  return fmt::format("exit status {}", WIFEXITED(status) ? WEXITSTATUS(status) : status);
}
}  // namespace

// The cause is appended to the text and also kept as a child node, so callers can still find it in
// the error. Without a cause the node has no children.
ExitStatusError::ExitStatusError(int status, base::Error cause)
    : base::ErrorNode(cause ? ExitStatusText(status) + ": " + cause.text() : ExitStatusText(status), std::string(),
                      cause ? std::vector<base::Error>{cause} : std::vector<base::Error>{}),
      status_(status) {}

base::Result<std::string> CombinedOutput(const base::Context& ctx, SpawnRequest req) {
  std::string out;
  if (base::Error err = RunCombined(ctx, std::move(req), &out)) return err;
  return out;
}

base::Error RunCombined(const base::Context& ctx, SpawnRequest req, std::string* output) {
  // Cleared before anything can fail, so the caller does not mistake old contents for this
  // command's output.
  output->clear();
  if (ctx.Done()) return ctx.Err();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::ErrnoError("pipe", errno);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return base::ErrnoError("open /dev/null", e);
  }
  // Standard output and standard error share one pipe, so their bytes arrive in the order the
  // child wrote them.
  req.stdio = {null_fd, fds[1], fds[1]};
  auto pid = Spawn(req);
  ::close(null_fd);
  ::close(fds[1]);
  // The parent's writing end is closed by now. Left open, it would keep the read loop below from
  // ever seeing the end of the output.
  if (!pid) {
    ::close(fds[0]);
    return pid.error();
  }
  auto watch = ExitWatch::Open(*pid);
  // Declared before hook and therefore destroyed after it, because the cancel callback writes to
  // it.
  std::atomic<bool> killed{false};
  std::unique_ptr<base::CancelHook> hook;
  if (watch) {
    hook.reset(new base::CancelHook(ctx.OnCancel([w = *watch, &killed] {
      killed.store(true);
      (void)w->Signal(SIGKILL);
    })));
  }
  std::string& out = *output;
  char buf[4096];
  // Reading comes before reaping: a child that fills the pipe would block in its write and not
  // exit while nobody reads. The end comes when the last holder of the writing end closes it,
  // which may be a process the child started.
  while (true) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fds[0]);
  auto status = Reap(*pid);
  hook.reset();  // waits for a kill in progress
  if (!status) return status.error();
  if (*status != 0) {
    // The context's error is attached only when the callback really asked for a kill, so a program
    // failing by itself is not reported as cancelled. A child that still ends with status 0 counts
    // as success.
    return base::MakeError<ExitStatusError>(*status, killed.load() ? ctx.Err() : base::Error());
  }
  return {};
}

// --- exit observation -------------------------------------------------------

struct ExitWatch::State {
  // Owned by the ExitWatch, whose destructor closes it after taking it out of the observer.
  int pidfd = -1;
  uint64_t id = 0;
  base::DoneSignal exited;
};

namespace {

// The one epoll instance and thread that see every watched child's exit.
class ExitObserver {
 public:
  static ExitObserver& Get() {
    // Never destroyed: its thread runs for the life of the process.
    static ExitObserver* observer = new ExitObserver();
    return *observer;
  }

  base::Error Add(const std::shared_ptr<ExitWatch::State>& st) {
    if (epfd_ < 0) return base::ErrnoError("epoll_create1", start_errno_);
    // The lock covers both the epoll registration and the map entry. A child that has already
    // exited makes its pidfd readable at once, and the observer thread must not look up the id
    // before it is stored.
    std::lock_guard<std::mutex> lock(mu_);
    // Ids count up from 1 and are not reused, unlike descriptor numbers. An event for a removed
    // watch thus finds no entry instead of somebody else's.
    st->id = ++next_id_;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = st->id;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, st->pidfd, &ev) != 0) return base::ErrnoError("epoll_ctl", errno);
    watches_.emplace(st->id, st);
    return {};
  }

  void Remove(const ExitWatch::State& st) {
    std::lock_guard<std::mutex> lock(mu_);
    // No entry means the exit was already handled, or Add failed, and there is nothing to take out
    // of epoll.
    if (watches_.erase(st.id) == 0) return;
    epoll_ctl(epfd_, EPOLL_CTL_DEL, st.pidfd, nullptr);
  }

 private:
  ExitObserver() {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) {
      start_errno_ = errno;
      return;
    }
    // The thread starts last, after the fields it uses are set. Run must not call Get: the static
    // there is still being constructed while the constructor waits for running_.
    std::thread([this] { Run(); }).detach();
    // A new thread's start-up may open descriptors of its own for a moment
    // (the sanitizers' runtime does); wait it out so that whoever counts
    // descriptors after starting the observer sees a settled table.
    (void)running_.Wait(base::Context::Background());
  }

  void Run() {
    running_.Fire();
    epoll_event events[64];
    for (;;) {
      int n = epoll_wait(epfd_, events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        std::shared_ptr<ExitWatch::State> st;
        {
          std::lock_guard<std::mutex> lock(mu_);
          // epoll_event is packed: its data is read by value, never bound to
          // a reference (the map's find takes one) at a misaligned address.
          const uint64_t id = events[i].data.u64;
          auto it = watches_.find(id);
          if (it == watches_.end()) continue;
          // The shared reference keeps the state alive until Fire returns, even if its ExitWatch
          // is destroyed meanwhile. The pidfd leaves epoll under the lock, which the destructor
          // must also take before closing it.
          st = std::move(it->second);
          watches_.erase(it);
          epoll_ctl(epfd_, EPOLL_CTL_DEL, st->pidfd, nullptr);
        }
        // Fired outside the lock, so whatever it wakes can add or remove watches without waiting
        // for this thread.
        st->exited.Fire();
      }
    }
  }

  int epfd_ = -1;
  int start_errno_ = 0;
  base::DoneSignal running_;
  std::mutex mu_;
  uint64_t next_id_ = 0;
  std::unordered_map<uint64_t, std::shared_ptr<ExitWatch::State>> watches_;
};

}  // namespace

// Creating the observer ahead of time moves its thread and epoll descriptor to a moment the caller
// chooses, instead of the first Open.
void StartExitObserver() { (void)ExitObserver::Get(); }

base::Result<std::shared_ptr<ExitWatch>> ExitWatch::Open(pid_t pid) {
  ExitObserver& observer = ExitObserver::Get();
  // From here on the pidfd stands for this very process. Call Open before the child is reaped, as
  // its number may afterwards belong to another process.
  int fd = int(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return base::ErrnoError("pidfd_open", errno);
  auto st = std::make_shared<State>();
  st->pidfd = fd;
  std::shared_ptr<ExitWatch> watch(new ExitWatch(st));
  // On failure watch is destroyed on return, which closes the pidfd; Remove then finds no entry
  // for it.
  if (base::Error err = observer.Add(st)) return err;
  return watch;
}

ExitWatch::~ExitWatch() {
  ExitObserver::Get().Remove(*state_);
  ::close(state_->pidfd);
}

const base::DoneSignal& ExitWatch::exited() const { return state_->exited; }

base::Error ExitWatch::Signal(int sig) const {
  // Goes through the pidfd, so a signal sent after the child was reaped fails instead of reaching
  // a new process with the same number.
  if (syscall(SYS_pidfd_send_signal, state_->pidfd, sig, nullptr, 0) == 0) return {};
  return base::ErrnoError(fmt::format("signal {}", sig), errno);
}

// --- reaping and signals ----------------------------------------------------

base::Result<int> Reap(pid_t pid) {
  // waitid reports the kind of end and its value separately; the switch packs them into the
  // classic wait status that WIFEXITED and the like read. Exit code 3 becomes 0x300, death by
  // signal 9 becomes 9, and signal 11 with a core dump becomes 0x8b.
  siginfo_t info{};
  for (;;) {
    if (waitid(P_PID, id_t(pid), &info, WEXITED) == 0) break;
    if (errno != EINTR) return base::ErrnoError("waitid", errno);
  }
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_KILLED:
      return info.si_status & 0x7f;
    case CLD_DUMPED:
      return (info.si_status & 0x7f) | 0x80;
    default:
      return 0x7f;  // stopped or traced: no exit
  }
}

// In either of these settings the kernel discards the status of exited children, so a later wait
// for one fails with ECHILD. The handler field is meaningful only without SA_SIGINFO, hence the
// order of the tests.
bool SigchldIgnored() {
  struct sigaction sa {};
  if (sigaction(SIGCHLD, nullptr, &sa) != 0) return false;
  if (sa.sa_flags & SA_NOCLDWAIT) return true;
  return !(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_IGN;
}

base::Error SendSignal(pid_t pid, int sig) {
  // The usual rules of kill apply: signal 0 only tests for existence, and a pid below -1 addresses
  // a whole group.
  if (::kill(pid, sig) == 0) return {};
  return base::ErrnoError(fmt::format("kill {} (signal {})", pid, sig), errno);
}

// --- group listing ----------------------------------------------------------

std::optional<StatLine> ParseStatLine(std::string_view line) {
  // The name may itself hold spaces and parentheses, so it runs from the first "(" to the last
  // ")". "7 (a) b) S 1 7 0" gives the name "a) b", state S, parent 1 and group 7.
  size_t open = line.find('(');
  size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  StatLine out;
  out.comm = std::string(line.substr(open + 1, close - open - 1));
  // After the name: " <state> <ppid> <pgrp> ..."
  std::string_view rest = line.substr(close + 1);
  auto next_field = [&rest]() -> std::string_view {
    size_t b = rest.find_first_not_of(' ');
    if (b == std::string_view::npos) return {};
    rest.remove_prefix(b);
    size_t e = rest.find(' ');
    std::string_view f = rest.substr(0, e);
    rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
    return f;
  };
  std::string_view state = next_field();
  std::string_view ppid = next_field();
  std::string_view pgrp = next_field();
  if (state.size() != 1 || ppid.empty() || pgrp.empty()) return std::nullopt;
  out.state = state[0];
  if (std::from_chars(ppid.data(), ppid.data() + ppid.size(), out.ppid).ec != std::errc()) return std::nullopt;
  auto [p, ec] = std::from_chars(pgrp.data(), pgrp.data() + pgrp.size(), out.pgrp);
  if (ec != std::errc() || p != pgrp.data() + pgrp.size()) return std::nullopt;
  return out;
}

namespace {

// Reads /proc/<pid>/stat; nullopt when the process is gone.
base::Result<std::optional<StatLine>> ReadStat(const char* pid_name) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%s/stat", pid_name);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ESRCH) return std::optional<StatLine>();
    return base::ErrnoError(fmt::format("open {}", path), errno);
  }
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  // Saved before close, which may change errno.
  int err = errno;
  ::close(fd);
  if (n < 0) {
    // The process can end between open and read; ESRCH, like an empty read, then means gone and
    // not failed.
    if (err == ESRCH) return std::optional<StatLine>();
    return base::ErrnoError(fmt::format("read {}", path), err);
  }
  if (n == 0) return std::optional<StatLine>();
  auto parsed = ParseStatLine(std::string_view(buf, size_t(n)));
  if (!parsed) return base::NewError(fmt::format("read {}: malformed", path));
  return parsed;
}

}  // namespace

namespace {

// Calls visit(pid, stat) for every process that wanted(pid) accepts, in
// pid order, until visit returns false. Processes that vanish meanwhile are
// skipped.
template <class Wanted, class Visit>
base::Error ScanProcesses(Wanted wanted, Visit visit) {
  DIR* dir = opendir("/proc");
  if (!dir) return base::ErrnoError("open /proc", errno);
  base::Error err;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must be zero before each call.
    errno = 0;
    dirent* e = readdir(dir);
    if (!e) {
      if (errno != 0) err = base::ErrnoError("read /proc", errno);
      break;
    }
    const char* name = e->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    pid_t pid = 0;
    auto [p, ec] = std::from_chars(name, name + strlen(name), pid);
    if (ec != std::errc() || *p != '\0') continue;
    // Asked before the stat file is opened, so a cheap filter saves the expensive read.
    if (!wanted(pid)) continue;
    auto st = ReadStat(name);
    if (!st) {
      err = st.error();
      break;
    }
    if (*st && !visit(pid, **st)) break;
  }
  closedir(dir);
  return err;
}

}  // namespace

base::Result<std::vector<std::string>> ListGroup(pid_t pgid, size_t limit, pid_t skip) {
  std::vector<std::string> names;
  if (limit == 0) return names;
  // No process at all in the group, not even a zombie: nothing to read.
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return names;
  // Only members are read: their group id is one system call, a stat line
  // is the kernel formatting some fifty fields, and most processes of the
  // machine are not members. A process that vanishes (ESRCH) is no member.
  auto member = [pgid, skip](pid_t pid) { return pid != skip && ::getpgid(pid) == pgid; };
  base::Error err = ScanProcesses(member, [&](pid_t pid, StatLine& st) {
    // The group is compared again because the process may have changed it, or its number been
    // reused, since the filter ran. Zombies and dead entries are left out.
    if (pid == skip || st.pgrp != pgid || st.state == 'Z' || st.state == 'X') return true;
    names.push_back(std::move(st.comm));
    // False ends the scan as soon as the list is full: with limit 2, right after the second name.
    return names.size() < limit;
  });
  if (err) return err;
  return names;
}

base::Result<std::vector<std::pair<pid_t, StatLine>>> ListProcesses() {
  std::vector<std::pair<pid_t, StatLine>> out;
  // Accepts every process, zombies included, so callers must look at the state themselves. An
  // error during the scan discards what was gathered.
  base::Error err = ScanProcesses([](pid_t) { return true; }, [&](pid_t pid, StatLine& st) {
    out.emplace_back(pid, std::move(st));
    return true;
  });
  if (err) return err;
  return out;
}

}  // namespace platform::process
