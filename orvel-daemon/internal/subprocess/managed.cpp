/*
 * Starts a child as a session leader and controls its whole process group until the child is
 * reaped. StartManaged validates the spec, spawns through Command and wraps the result in a
 * backend, to which the public handle forwards its calls. The backend serialises signals, listings
 * and close with one operation lock, and records exit, close and wait results through once flags.
 * Wait ties these together: observe the exit, kill the group, then reap. Once the root's pid can
 * no longer be relied on, group signals and listings are refused.
 */
#include "orvel-daemon/internal/subprocess/managed.h"

#include <signal.h>

#include <mutex>
#include <thread>

#include "base/io.h"
#include "base/sentinel.h"
#include "base/task.h"
#include "orvel-daemon/internal/subprocess/command.h"
#include "platform/process/process.h"

namespace orveldaemon::subprocess {

const base::Error ErrManagedProcessUnsupported =
    base::NewSentinel("subprocess: managed processes are unsupported on this platform");
const base::Error ErrManagedWindowsRestrictedTokenUnavailable =
    base::NewSentinel("subprocess: Windows restricted token is unavailable");
const base::Error ErrManagedRootIdentityLost = base::NewSentinel("subprocess: managed root identity was lost");
const base::Error ErrNilManagedProcess = base::NewSentinel("subprocess: nil managed process");

namespace {

constexpr int kGroupObservationAttempts = 5;
constexpr auto kGroupObservationRetry = std::chrono::milliseconds(1);
constexpr size_t kMaxManagedProcessNames = 4;

base::Error ManagedOperationContext(const base::Context& ctx) {
  if (ctx.Done()) return base::Errorf("subprocess: operation canceled: {}", ctx.Err());
  return {};
}

// skip leaves one pid out of the listing and -1 leaves out none. Callers that only ask whether
// anyone is alive pass a limit of 1.
base::Result<std::vector<std::string>> GroupProcesses(pid_t pgid, size_t limit, pid_t skip) {
  auto names = platform::process::ListGroup(pgid, limit, skip);
  if (!names) return base::Errorf("subprocess: inspect process group: {}", names.error());
  return names;
}

// ESRCH (nobody left in the group) is success; EPERM is success too when
// the group turns out to hold only zombies, which cannot be signalled on
// some systems.
base::Error NormalizeManagedGroupSignal(pid_t pgid, base::Error err) {
  if (!err) return {};
  int code = base::ErrnoOf(err);
  if (code == ESRCH) return {};
  if (code != EPERM) return err;
  // Members may still be turning into zombies when EPERM arrives, so the group is looked at up to
  // five times with four pauses of 1 ms between. If a live member remains after the fifth look,
  // the EPERM stands.
  for (int attempt = 1; attempt <= kGroupObservationAttempts; ++attempt) {
    auto live = GroupProcesses(pgid, 1, -1);
    // An unreadable group proves nothing, so the signal error is kept and the listing error added.
    if (!live) return base::Join({err, live.error()});
    if (live->empty()) return {};
    if (attempt < kGroupObservationAttempts) std::this_thread::sleep_for(kGroupObservationRetry);
  }
  return err;
}

// exec takes C strings, which end at the first NUL: "a\0b" would reach the child as "a". Such
// input is refused rather than cut short.
bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

base::Error ValidateManagedSpec(const base::Context& ctx, const ManagedSpec& spec) {
  if (ctx.Done()) return base::Errorf("subprocess: start canceled: {}", ctx.Err());
  if (spec.argv.empty() || spec.argv[0].empty()) return base::NewError("subprocess: managed argv[0] is required");
  for (const std::string& a : spec.argv)
    if (HasNul(a)) return base::NewError("subprocess: managed argv contains NUL");
  if (HasNul(spec.dir)) return base::NewError("subprocess: managed working directory contains NUL");
  if (spec.env) {
    for (const std::string& e : *spec.env)
      if (HasNul(e)) return base::NewError("subprocess: managed environment contains NUL");
  }
  if (HasNul(spec.windows_command_line)) {
    return base::NewError("subprocess: managed Windows command line contains NUL");
  }
  if (!spec.stdin_file || !spec.stdout_file || !spec.stderr_file) {
    return base::NewError("subprocess: managed standard files are required");
  }
  // Options meant for other platforms are refused instead of ignored, so a caller cannot believe
  // they took effect.
  if (!spec.linux_extra_files.empty()) {
    return base::NewError("subprocess: managed Linux extra files are unsupported on this platform");
  }
  if (spec.windows_restricted_token) {
    return base::NewError("subprocess: managed Windows restricted token is unsupported on this platform");
  }
  if (!spec.windows_command_line.empty()) {
    return base::NewError("subprocess: managed Windows command line is unsupported on this platform");
  }
  return {};
}

// Whether the pid of an exited root is still reserved for us: not when the
// kernel reaps children by itself.
std::pair<bool, base::Error> RetainedManagedRoot() {
  // With SIGCHLD ignored the kernel discards an exited child at once, and its pid, which is also
  // the group id, may be given to a new process.
  if (platform::process::SigchldIgnored()) {
    return {false, base::Errorf("{}: SIGCHLD is ignored", ErrManagedRootIdentityLost)};
  }
  return {true, {}};
}

class UnixManagedProcess final : public ManagedBackend {
 public:
  // The pid_ initialiser reads through cmd_, which works because cmd_ is declared first; swapping
  // the two members would dereference an empty pointer.
  explicit UnixManagedProcess(std::unique_ptr<Command> cmd) : cmd_(std::move(cmd)), pid_(cmd_->pid()) {}

  pid_t Pid() const override { return pid_; }

  base::Error WaitForExit() override {
    // Concurrent callers block in call_once until the first has finished, then return the same
    // recorded result.
    std::call_once(exit_once_, [this] {
      // Outside the lock: this blocks for as long as the root lives.
      cmd_->exit_watch()->exited().Wait(base::Context::Background());
      auto [retained, err] = RetainedManagedRoot();
      // The lock is held just to publish the outcome, since signals and group checks read
      // identity_lost_ under it.
      Acquire();
      identity_lost_ = !retained;
      exit_err_ = err;
      Release();
    });
    return exit_err_;
  }

  base::Error Terminate(const base::Context& ctx) override { return SignalGroup(ctx, SIGTERM); }
  base::Error Kill(const base::Context& ctx) override { return SignalGroup(ctx, SIGKILL); }

  std::pair<bool, base::Error> HasRunningProcesses() override {
    Acquire();
    std::pair<bool, base::Error> out;
    if (auto uncertain = UncertainLocked()) {
      out = *uncertain;
    } else {
      auto live = GroupProcesses(pid_, 1, -1);
      // A failed listing answers true, so a caller never takes an unknown group for an empty one.
      out = live ? std::pair<bool, base::Error>{!live->empty(), {}} : std::pair<bool, base::Error>{true, live.error()};
    }
    Release();
    return out;
  }

  std::pair<std::vector<std::string>, base::Error> ResidualProcessNames() override {
    Acquire();
    std::pair<std::vector<std::string>, base::Error> out;
    if (auto uncertain = UncertainLocked()) {
      out.second = uncertain->second;
    } else {
      // The root is skipped, leaving only processes it left behind in the group, at most
      // kMaxManagedProcessNames of them.
      auto names = GroupProcesses(pid_, kMaxManagedProcessNames, pid_);
      if (names) {
        out.first = std::move(*names);
      } else {
        out.second = names.error();
      }
    }
    Release();
    return out;
  }

  base::Error Close() override {
    std::call_once(close_once_, [this] {
      Acquire();
      // From here on SignalGroup and the group checks answer from close_err_ and no longer touch
      // the group id, which Wait may release soon after.
      closed_ = true;
      if (identity_lost_) {
        close_err_ = ErrManagedRootIdentityLost;
      } else {
        close_err_ = NormalizeManagedGroupSignal(pid_, platform::process::SendSignal(-pid_, SIGKILL));
        // The members' deaths are not waited for here.
      }
      Release();
    });
    return close_err_;
  }

  std::pair<ExitStatus, base::Error> Wait() override {
    std::call_once(wait_once_, [this] {
      // The order matters: the unreaped root keeps the group id reserved while Close signals it.
      // Reaping first could send SIGKILL to an unrelated group that had taken over the number. If
      // the identity was lost, Close sends nothing and both steps contribute that error.
      base::Error exit_err = WaitForExit();
      base::Error close_err = Close();
      base::Result<int> reaped = cmd_->Wait();
      base::Error reap_err;
      if (reaped) {
        wait_status_ = ExitStatusOf(*reaped);
      } else {
        // Without a status the result is code -1 and signal 0, and the reap error tells it apart
        // from a death by signal.
        wait_status_ = ExitStatusOf(std::nullopt);
        reap_err = reaped.error();
      }
      wait_err_ = base::Join({exit_err, close_err, reap_err});
    });
    return {wait_status_, wait_err_};
  }

 private:
  // The background context never ends, so this wait cannot be cancelled and the result of Take is
  // dropped.
  void Acquire() { (void)op_.Take(base::Context::Background()); }
  void Release() { op_.Give(); }

  base::Error AcquireContext(const base::Context& ctx) {
    BASE_RETURN_IF_ERROR(ManagedOperationContext(ctx));
    if (op_.Take(ctx)) return base::Errorf("subprocess: operation canceled: {}", ctx.Err());
    // The context may end just as the lock is won. The second check stops a cancelled call from
    // still sending its signal, and the lock must be given back because the caller releases it
    // only after success.
    if (base::Error err = ManagedOperationContext(ctx)) {
      op_.Give();
      return err;
    }
    return {};
  }

  base::Error SignalGroup(const base::Context& ctx, int sig) {
    BASE_RETURN_IF_ERROR(AcquireContext(ctx));
    base::Error out;
    // Checked before closed_, so a lost root is reported as such even after Close. No signal is
    // sent, as -pid_ might name someone else's group.
    if (identity_lost_) {
      out = ErrManagedRootIdentityLost;
    } else if (closed_) {
      // Close has already signalled the group, so a later Terminate or Kill reports how that went.
      out = close_err_;
    } else {
      out = NormalizeManagedGroupSignal(pid_, platform::process::SendSignal(-pid_, sig));
    }
    Release();
    return out;
  }

  // The answer of a group check that must not list the group; requires the
  // lock.
  std::optional<std::pair<bool, base::Error>> UncertainLocked() const {
    if (identity_lost_) {
      return std::pair<bool, base::Error>{
          true, base::Errorf("{}; process-group state is uncertain", ErrManagedRootIdentityLost)};
    }
    // nullopt tells the caller to list the group itself, which is allowed only while the tree is
    // open and its root retained.
    if (!closed_) return std::nullopt;
    // After a successful Close the answer is false without a look at the group: it says the kill
    // was accepted, not that each death was observed.
    if (!close_err_) return std::pair<bool, base::Error>{false, {}};
    return std::pair<bool, base::Error>{true, base::Errorf("subprocess: process-group cleanup is uncertain: {}", close_err_)};
  }

  std::unique_ptr<Command> cmd_;
  const pid_t pid_;
  // Unlike a std::mutex, waiting for it can be bounded by a context, which Terminate and Kill rely
  // on.
  base::Turn op_;  // the operation lock
  // Under the operation lock.
  bool closed_ = false;
  // Written once, when the exit is observed; until then it is false and signals go out normally.
  bool identity_lost_ = false;

  std::once_flag exit_once_, wait_once_, close_once_;
  base::Error exit_err_;
  ExitStatus wait_status_;
  base::Error wait_err_;
  base::Error close_err_;
};

}  // namespace

ExitStatus ExitStatusOf(std::optional<int> wait_status) {
  if (!wait_status) return {-1, 0};
  int st = *wait_status;
  // The low seven bits hold the ending signal and are 0 after a normal exit, whose code sits in
  // the next byte: 256 & 0x7f is 0 and 256 >> 8 is 1, so exit 1 gives {1, 0}.
  if ((st & 0x7f) == 0) return {st >> 8, 0};
  // 0x7f marks a stopped process, not an ended one, so there is neither a code nor an ending
  // signal to report.
  if ((st & 0x7f) == 0x7f) return {-1, 0};
  // The mask also removes the core dump bit: 139 & 0x7f is 11, giving {-1, 11}.
  return {-1, st & 0x7f};
}

base::Result<ManagedProcess> StartManaged(const base::Context& ctx, const ManagedSpec& spec) {
  BASE_RETURN_IF_ERROR(ValidateManagedSpec(ctx, spec));
  // The caller's spec is const, so the fields are moved out of a private copy.
  ManagedSpec copy = spec;
  // Refused before anything is spawned: the root's pid would not stay reserved after its exit, and
  // group signals depend on that.
  if (platform::process::SigchldIgnored()) {
    return base::Errorf("{}: SIGCHLD is ignored", ErrManagedProcessUnsupported);
  }
  if (ctx.Done()) return ctx.Err();
  // Built without ctx, so the command has no cancel hook and the end of ctx cannot kill the child
  // later.
  auto cmd = std::make_unique<Command>(std::move(copy.argv));
  cmd->env = std::move(copy.env);
  cmd->dir = std::move(copy.dir);
  cmd->files = {copy.stdin_file, copy.stdout_file, copy.stderr_file};
  cmd->attr = ProcAttr{.setsid = true};
  // With setsid set, this just makes sure setpgid is off; the new session already provides the
  // group whose id is the root's pid.
  Configure(cmd.get());
  BASE_RETURN_IF_ERROR(cmd->Start());
  return ManagedProcess(std::make_shared<UnixManagedProcess>(std::move(cmd)));
}

pid_t ManagedProcess::PID() const { return backend_ ? backend_->Pid() : 0; }

base::Error ManagedProcess::WaitForExit() const {
  return backend_ ? backend_->WaitForExit() : ErrNilManagedProcess;
}

std::pair<ExitStatus, base::Error> ManagedProcess::Wait() const {
  if (!backend_) return {ExitStatus{-1, 0}, ErrNilManagedProcess};
  return backend_->Wait();
}

base::Error ManagedProcess::Terminate(const base::Context& ctx) const {
  if (!backend_) return ErrNilManagedProcess;
  // An ended context is answered here for any backend, before it is asked to do anything.
  BASE_RETURN_IF_ERROR(ManagedOperationContext(ctx));
  return backend_->Terminate(ctx);
}

base::Error ManagedProcess::Kill(const base::Context& ctx) const {
  if (!backend_) return ErrNilManagedProcess;
  BASE_RETURN_IF_ERROR(ManagedOperationContext(ctx));
  return backend_->Kill(ctx);
}

std::pair<bool, base::Error> ManagedProcess::HasRunningProcesses() const {
  // With no backend nothing can be known about a group, so the cautious true accompanies the
  // error.
  if (!backend_) return {true, ErrNilManagedProcess};
  return backend_->HasRunningProcesses();
}

std::pair<std::vector<std::string>, base::Error> ManagedProcess::ResidualProcessNames() const {
  if (!backend_) return {{}, ErrNilManagedProcess};
  return backend_->ResidualProcessNames();
}

// Closing an empty handle succeeds, so cleanup code can call it without checking whether a start
// succeeded.
base::Error ManagedProcess::Close() const { return backend_ ? backend_->Close() : base::Error(); }

}  // namespace orveldaemon::subprocess
