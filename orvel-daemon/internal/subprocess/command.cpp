/*
 * Spawns a child process, watches its exit, kills it alone or with its group, and reaps it. Start
 * publishes the pid and exit watch under the command's mutex and only then arms the context hook;
 * Wait reaps and afterwards disarms that hook. Kill goes through the watch, whereas group kills
 * signal the negated pid and then call Kill as well. Configure has to run before Start, because
 * the attributes are read at spawn time.
 */
#include "orvel-daemon/internal/subprocess/command.h"

#include <fcntl.h>
#include <signal.h>


#include "base/io.h"
#include "base/sentinel.h"

namespace orveldaemon::subprocess {

const base::Error ErrProcessDone = base::NewSentinel("os: process already finished");

namespace {

const base::Error kErrNotStarted = base::NewSentinel("subprocess: command has not started");
const base::Error kErrTreeClosed = base::NewSentinel("subprocess: process tree is closed");
constexpr long long kMaxProcessID = 2147483647;

base::Result<pid_t> ConfiguredPID(const Command* cmd) {
  if (!cmd || !cmd->started()) return kErrNotStarted;
  long long pid = cmd->pid();
  // The pid gets negated for the group signal, so small values are dangerous: kill(2) takes 0 as
  // the caller's own group and -1, from pid 1, as every process it may signal.
  if (pid < 2 || pid > kMaxProcessID) return base::NewError(fmt::format("subprocess: invalid pid {}", pid));
  return pid_t(pid);
}

base::Error SignalConfiguredProcessTree(pid_t pid) { return platform::process::SendSignal(-pid, SIGKILL); }

}  // namespace

Command::Command(std::vector<std::string> argv) : argv(std::move(argv)) {}

Command::Command(const base::Context& ctx, std::vector<std::string> argv) : argv(std::move(argv)), ctx_(ctx) {
  // The default hook captures this, so it is valid only while this object stays at its address.
  cancel = [this] { return Kill(); };
}

// The registered callback uses this object, so it must be gone before the members are destroyed.
Command::~Command() { StopCancelHook(); }

void Command::StopCancelHook() { cancel_hook_.reset(); }

base::Error Command::Start() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (pid_ != 0) return base::NewError("subprocess: command already started");
  }
  if (argv.empty() || argv[0].empty()) return base::NewError("subprocess: command has no program");
  if (ctx_ && ctx_->Done()) return ctx_->Err();
  platform::process::SpawnRequest req;
  req.argv = argv;
  req.env = env;
  req.dir = dir;
  std::array<FileRef, 3> null_files;
  for (size_t i = 0; i < 3; ++i) {
    FileRef f = files[i];
    if (!f) {
      auto opened = platform::process::OpenFile("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
      if (!opened) return opened.error();
      // null_files holds the reference until Spawn has run; f alone would drop it at the end of
      // this iteration and could leave a dead descriptor number in req.
      null_files[i] = f = *opened;
    }
    req.stdio[i] = f->fd();
    if (req.stdio[i] < 0) return base::NewError(fmt::format("subprocess: standard file {} is closed", i));
  }
  if (attr) {
    req.new_session = attr->setsid;
    req.new_group = attr->setpgid;
    req.group = attr->pgid;
  }
  BASE_TRY(pid_t pid, platform::process::Spawn(req));
  auto watch = platform::process::ExitWatch::Open(pid);
  if (!watch) {
    // Without a watch the process could be neither observed nor signalled
    // safely: end it and reap it now.
    (void)platform::process::SendSignal(pid, SIGKILL);
    (void)platform::process::Reap(pid);
    return watch.error();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    pid_ = pid;
    watch_ = *watch;
  }
  // Armed only after pid_ and watch_ are set: the callback reads watch_, and Kill would answer
  // "not started" without a pid.
  if (ctx_ && ctx_->CanEnd()) {
    cancel_hook_.reset(new base::CancelHook(ctx_->OnCancel([this] {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (reaped_ || watch_->exited().Fired()) return;
      }
      if (cancel) (void)cancel();
    })));
  }
  return {};
}

base::Result<int> Command::Wait() {
  pid_t pid;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (pid_ == 0) return kErrNotStarted;
    if (reaped_) return base::NewError("subprocess: command already waited for");
    pid = pid_;
  }
  // Blocks without mu_, so Kill, pid() and the cancel callback can still take the lock while the
  // process runs.
  base::Result<int> status = platform::process::Reap(pid);
  {
    std::lock_guard<std::mutex> lock(mu_);
    reaped_ = true;
  }
  // Must stay outside mu_: stopping waits for a running callback, and that callback itself takes
  // mu_.
  StopCancelHook();
  return status;
}

base::Error Command::Kill() {
  std::shared_ptr<platform::process::ExitWatch> watch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (pid_ == 0) return kErrNotStarted;
    if (reaped_) return ErrProcessDone;
    watch = watch_;
  }
  base::Error err = watch->Signal(SIGKILL);
  // The process can be gone before reaped_ is set; ESRCH from the watch then gives the same answer
  // as a recorded reap.
  if (base::ErrnoOf(err) == ESRCH) return ErrProcessDone;
  return err;
}

bool Command::started() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pid_ != 0;
}

pid_t Command::pid() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pid_;
}

std::shared_ptr<platform::process::ExitWatch> Command::exit_watch() const {
  std::lock_guard<std::mutex> lock(mu_);
  return watch_;
}

void Configure(Command* cmd) {
  if (!cmd) return;
  if (!cmd->attr) cmd->attr.emplace();
  // A session leader already leads its own group, and setpgid on it would fail with EPERM, so the
  // two attributes are kept exclusive.
  if (!cmd->attr->setsid) {
    cmd->attr->setpgid = true;
    cmd->attr->pgid = 0;
  } else {
    cmd->attr->setpgid = false;
  }
  if (cmd->cancel) {
    cmd->cancel = [cmd, previous = std::move(cmd->cancel)]() -> base::Error {
      // The previous hook runs only if neither signal got through; after a successful kill its
      // result is not consulted. The raw cmd pointer must outlive the hook.
      if (!KillConfigured(cmd)) return {};
      return previous();
    };
  }
}

base::Error KillConfigured(Command* cmd) {
  BASE_TRY(pid_t pid, ConfiguredPID(cmd));
  base::Error group_err = SignalConfiguredProcessTree(pid);
  base::Error process_err = cmd->Kill();
  // One delivered signal is enough here: an unconfigured command leads no group, yet its own
  // process can still be killed.
  if (group_err && process_err) return base::Join({group_err, process_err});
  return {};
}

base::Error Tree::Kill(const base::Context&) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return kErrTreeClosed;
  BASE_TRY(pid_t pid, ConfiguredPID(cmd_));
  base::Error group_err = SignalConfiguredProcessTree(pid);
  base::Error process_err = cmd_->Kill();
  // Stricter than KillConfigured: a failed group signal is an error even if the process kill
  // worked, since other members may survive. The process error alone is dropped.
  if (group_err) return base::Join({group_err, process_err});
  return {};
}

base::Error Tree::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  return {};
}

std::unique_ptr<Tree> NewTree(Command* cmd) { return std::make_unique<Tree>(cmd); }

base::Error KillTree(Tree* tree, const base::Context& ctx) {
  if (!tree) return base::NewError("subprocess: nil process tree");
  return tree->Kill(ctx);
}

base::Error CloseTree(Tree* tree) {
  if (!tree) return {};
  return tree->Close();
}

}  // namespace orveldaemon::subprocess
