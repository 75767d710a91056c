/*
 * Starts one child with up to three piped streams and supervises it until the process has been
 * waited for and its streams have finished. Start rolls back what it opened when a step fails, and
 * on success hands over to Watch, a task that alone writes the final status and error and fires
 * done_. Graceful close and the drain bound are timers that can end in Force, while Abort forces
 * at once with a cause. state_mu_ guards the force flags and the cause; the result fields are
 * written before a signal fires and read after it.
 */
#include "orvel-daemon/internal/stdioproc/stdioproc.h"

#include "base/sentinel.h"
#include "base/text.h"
#include "orvel-daemon/internal/stdioproc/tracked.h"

namespace orveldaemon::stdioproc {

const base::Error ErrClosed = base::NewSentinel("stdioproc: process is closed");
const base::Error ErrCleanupBarrierFailed = base::NewSentinel("stdioproc: process cleanup barrier failed");

namespace {

const base::Error kErrNilManagedProcess = base::NewSentinel("stdioproc: start returned a nil managed process");

void ReportTaskCrash(const base::PanicInfo& crash) {
  (void)base::StderrWriter().Write("stdioproc: supervisor task panic: " + crash.value + "\n" + crash.stack + "\n");
}

void Go(std::function<void()> fn) { base::GoRecovering(std::move(fn), ReportTaskCrash); }

// The managed processes of subprocess, as the supervisor sees them.
class ManagedAdapter final : public ManagedProcess {
 public:
  explicit ManagedAdapter(subprocess::ManagedProcess p) : p_(std::move(p)) {}
  base::Error Close() override { return p_.Close(); }
  int PID() override { return p_.PID(); }
  std::pair<subprocess::ExitStatus, base::Error> Wait() override { return p_.Wait(); }
  base::Error WaitForExit() override { return p_.WaitForExit(); }

 private:
  subprocess::ManagedProcess p_;
};

// Nil when errs holds no error; otherwise one error that matches ErrCleanupBarrierFailed and keeps
// the detail: {"stuck", nil} gives "stdioproc: process cleanup barrier failed: stuck".
base::Error MarkCleanupBarrierFailure(std::vector<base::Error> errs) {
  base::Error joined = base::Join(std::move(errs));
  if (!joined) return {};
  return base::Errorf("{}: {}", ErrCleanupBarrierFailed, joined);
}

// The cast goes sideways to an interface ManagedProcess does not derive from, and gives null for a
// process without it, such as ManagedAdapter.
base::Error ReleaseResourcesOf(ManagedProcess* p) {
  if (auto* r = dynamic_cast<ResourceReleaser*>(p)) return r->ReleaseResources();
  return {};
}

// Close comes before Wait, which could otherwise block on a running child. Wait and the release
// follow even when Close failed, and primary stays first in the text.
base::Error RollbackStart(const std::shared_ptr<ManagedProcess>& p, subprocess::Stdio& stdio, base::Error primary) {
  if (!p) return base::Join({primary, stdio.Close()});
  base::Error close_err = p->Close();
  base::Error wait_err = p->Wait().second;
  base::Error barrier = MarkCleanupBarrierFailure({close_err, wait_err});
  base::Error release_err = ReleaseResourcesOf(p.get());
  return base::Join({primary, barrier, release_err, stdio.Close()});
}

// Waits up to grace for s; a signal arriving together with the timer
// still counts.
bool AwaitWithin(const base::DoneSignal& s, base::Duration grace) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), grace);
  (void)s.Wait(ctx);
  cancel();
  return s.Fired();
}

}  // namespace

std::pair<std::shared_ptr<ManagedProcess>, base::Error> StartManagedDefault(const base::Context& ctx,
                                                                            const subprocess::ManagedSpec& spec) {
  auto p = subprocess::StartManaged(ctx, spec);
  if (!p) return {nullptr, p.error()};
  return {std::make_shared<ManagedAdapter>(std::move(*p)), {}};
}


base::Result<std::shared_ptr<Process>> Process::Start(const base::Context& ctx, const Spec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) return base::NewError("stdioproc: argv[0] is required");
  if (spec.shutdown.exit_grace < base::Duration::zero()) {
    return base::NewError("stdioproc: exit grace must not be negative");
  }
  if (ctx.Done()) return base::Errorf("stdioproc: start canceled: {}", ctx.Err());
  BASE_TRY(subprocess::Stdio stdio,
           subprocess::OpenStdio({spec.stdin_stream, spec.stdout_stream, spec.stderr_stream}));

  subprocess::ManagedSpec ms;
  ms.argv = spec.argv;
  ms.env = spec.env;
  ms.dir = spec.dir;
  ms.windows_command_line = spec.windows_command_line;
  auto child = stdio.ChildFiles();
  ms.stdin_file = child[0];
  ms.stdout_file = child[1];
  ms.stderr_file = child[2];
  const StartFunc& start = spec.start ? spec.start : StartFunc(StartManagedDefault);
  auto [proc, err] = start(ctx, ms);
  std::string name = base::Quote(spec.argv[0]);
  if (err) return base::Errorf("stdioproc: start {}: {}", name, RollbackStart(proc, stdio, err));
  if (!proc) return base::Errorf("stdioproc: start {}: {}", name, RollbackStart(nullptr, stdio, kErrNilManagedProcess));
  // The daemon drops its copies of the child's ends only after the start. While it held the write
  // end of stdout, a read there could never reach end of file.
  if (base::Error close_err = stdio.CloseChild()) {
    return base::Errorf("stdioproc: release {} child handles: {}", name, RollbackStart(proc, stdio, close_err));
  }
  // The context can end while start is running; without this second look the child would run on.
  if (ctx.Done()) {
    return base::Errorf("stdioproc: start {} canceled: {}", name, RollbackStart(proc, stdio, ctx.Err()));
  }
  base::Duration grace = spec.shutdown.exit_grace == base::Duration::zero() ? kDefaultExitGrace : spec.shutdown.exit_grace;
  // Init is separate from the constructor because weak_from_this and shared_from_this need an
  // owning shared_ptr first.
  std::shared_ptr<Process> p(new Process(std::move(proc), grace));
  p->Init(stdio);
  return p;
}

Process::Process(std::shared_ptr<ManagedProcess> process, base::Duration grace)
    : process_(std::move(process)), exit_grace_(grace) {}

Process::~Process() = default;

void Process::Init(subprocess::Stdio& stdio) {
  if (stdio.Stdin()) stdin_ = std::make_unique<TrackedWriter>(stdio.Stdin());
  if (stdio.Stdout()) {
    // The Process owns the reader, so a strong pointer in the callback would be a cycle that keeps
    // both alive.
    std::weak_ptr<Process> weak = weak_from_this();
    stdout_ = std::make_unique<TrackedReader>(stdio.Stdout(), [weak](const base::Error& err) {
      auto self = weak.lock();
      if (!self) return;
      if (base::Is(err, base::ErrEOF)) {
        self->StartGracefulClose();
      } else {
        self->Abort(base::Errorf("stdioproc: read child stdout: {}", err));
      }
    });
  }
  if (stdio.Stderr()) stderr_ = std::make_unique<TrackedReader>(stdio.Stderr(), nullptr);
  auto self = shared_from_this();
  Go([self] { self->Watch(); });
}

std::vector<StreamTracker*> Process::Streams() const {
  std::vector<StreamTracker*> out;
  if (stdin_) out.push_back(stdin_.get());
  if (stdout_) out.push_back(stdout_.get());
  if (stderr_) out.push_back(stderr_.get());
  return out;
}

void Process::WaitStreamsFinished() const {
  for (StreamTracker* s : Streams()) (void)s->done().Wait(base::Context::Background());
}

void Process::Watch() {
  auto self = shared_from_this();
  base::Error exit_err = process_->WaitForExit();
  if (exit_err) {
    Force();
  } else {
    // Fired before the Wait below, so the grace timers see the exit at once.
    exited_.Fire();
    // The caller may never close stdin; unless it is stopped here, WaitStreamsFinished could wait
    // forever.
    Go([self] {
      if (self->stdin_ && self->stdin_->Stop(ErrClosed)) self->Force();
    });
  }
  auto [status, process_err] = process_->Wait();
  base::Error resource_err = ReleaseResourcesOf(process_.get());
  // After a failed WaitForExit the exit counts as known only now; BoundDraining waits for this
  // signal without a deadline.
  if (exit_err) exited_.Fire();
  if (exit_err || process_err) Force();
  WaitStreamsFinished();
  base::Error cause;
  bool forced;
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    // From here on Force and Abort do nothing, so the cause and the decision to force can no
    // longer change.
    finishing_ = true;
    cause = abort_cause_;
    forced = force_start_;
  }
  // force_err_ belongs to the force task until force_done_ fires.
  if (forced) (void)force_done_.Wait(base::Context::Background());
  base::Error barrier = MarkCleanupBarrierFailure({exit_err, process_err, force_err_});
  status_ = status;
  std::vector<base::Error> close_errs;
  for (StreamTracker* s : Streams()) close_errs.push_back(s->close_err());
  wait_err_ = base::Join({cause, barrier, resource_err, base::Join(std::move(close_errs))});
  done_.Fire();
}

void Process::StartGracefulClose() {
  std::call_once(graceful_once_, [this] {
    auto self = shared_from_this();
    Go([self] {
      if (self->stdin_ && self->stdin_->Stop(ErrClosed)) self->Force();
    });
    Go([self] {
      if (!AwaitWithin(self->exited_, self->exit_grace_)) self->Force();
    });
  });
}

void Process::BoundDraining() {
  std::call_once(drain_once_, [this] {
    auto self = shared_from_this();
    // One signal for all streams gives them a single shared grace. With the default of 5 s, an
    // exit after 4 s leaves them until second 9.
    auto quiet = std::make_shared<base::DoneSignal>();
    Go([self, quiet] {
      self->WaitStreamsFinished();
      quiet->Fire();
    });
    Go([self, quiet] {
      (void)self->exited_.Wait(base::Context::Background());
      if (!AwaitWithin(*quiet, self->exit_grace_)) self->Force();
    });
  });
}

// Records no cause, so a child killed for outlasting the grace ends with a nil error if the
// cleanup worked.
void Process::Force() {
  std::lock_guard<std::mutex> lock(state_mu_);
  if (finishing_) return;
  StartForceLocked();
}

void Process::StartForceLocked() {
  if (force_start_) return;
  force_start_ = true;
  // Marked under the lock, so that reads and writes answer ErrClosed by the time Abort returns;
  // the actual Stop and Close run in a task, outside the lock.
  for (StreamTracker* s : Streams()) s->MarkStopped(ErrClosed);
  auto self = shared_from_this();
  Go([self] {
    for (StreamTracker* s : self->Streams()) (void)s->Stop(ErrClosed);
    self->force_err_ = self->process_->Close();
    self->force_done_.Fire();
  });
}

void Process::Abort(base::Error cause) {
  std::lock_guard<std::mutex> lock(state_mu_);
  if (finishing_) return;
  // A cause is still taken after a grace has forced the child, as long as Watch has not begun to
  // finish.
  if (!abort_cause_) abort_cause_ = cause ? std::move(cause) : ErrClosed;
  StartForceLocked();
}

base::Error Process::CloseStdin() {
  if (!stdin_) return {};
  return stdin_->Stop(ErrClosed);
}

base::Error Process::Close(const base::Context& ctx) {
  StartGracefulClose();
  BoundDraining();
  if (!done_.Wait(ctx)) return wait_err_;
  Force();
  // Supervision may have ended between the wait and here; its result then beats ctx's error.
  if (done_.Fired()) return wait_err_;
  return ctx.Err();
}

std::pair<subprocess::ExitStatus, base::Error> Process::Wait(const base::Context& ctx) {
  if (!done_.Wait(ctx) || done_.Fired()) return {status_, wait_err_};
  return {subprocess::ExitStatus{-1, 0}, ctx.Err()};
}

int Process::PID() const { return process_->PID(); }

// The pointers belong to the Process; hold its shared_ptr while using them.
base::ByteWriter* Process::Stdin() const { return stdin_.get(); }
base::ByteReader* Process::Stdout() const { return stdout_.get(); }
base::ByteReader* Process::Stderr() const { return stderr_.get(); }

}  // namespace orveldaemon::stdioproc
