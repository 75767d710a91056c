// Long-lived sandboxed processes and the sandbox self-check.
#include <stdlib.h>

#include <filesystem>

#include "orvel-daemon/internal/sandboxruntime/internal.h"
#include "platform/filepath/filepath.h"

namespace orveldaemon::sandboxruntime {

using internal::NewError;

// Without a managed process there is nothing to close, and the empty error counts as success.
base::Error Process::Close() { return managed_ ? managed_.Close() : base::Error{}; }

int Process::PID() { return managed_ ? managed_.PID() : 0; }

base::Error Process::WaitForExit() { return managed_.WaitForExit(); }

// Wait and ReleaseResources may be called in any order, repeatedly or from several threads. The
// once flag lets a single call collect the exit status while the others block until it is stored,
// after which the fields no longer change.
void Process::Finish() {
  std::call_once(wait_once_, [this] {
    auto [st, err] = managed_.Wait();
    status_ = st;
    wait_err_ = err;
    resource_err_ = {};
  });
}

std::pair<subprocess::ExitStatus, base::Error> Process::Wait() {
  Finish();
  return {status_, wait_err_};
}

// Also waits for the process to end, because the result is set in Finish together with the exit
// status.
base::Error Process::ReleaseResources() {
  Finish();
  return resource_err_;
}

// Reuses the checks for one-shot plans by filling in a Plan from the process plan. Files and
// context are tested first, so a call that can't start does no filesystem work.
base::Result<std::shared_ptr<Process>> StartProcess(const base::Context& ctx, const ProcessFiles& files,
                                                    const ProcessPlan& pp) {
  Plan plan;
  plan.target = pp.target;
  plan.dir = pp.dir;
  plan.policy = pp.policy;
  // Validation demands a positive timeout. The value isn't copied into the managed spec below, so
  // it sets no limit on how long the process runs.
  plan.timeout = std::chrono::nanoseconds(1);
  if (!files.stdin_file || !files.stdout_file || !files.stderr_file)
    return NewError("InvalidPlan", "standard files must not be nil", plan.dir, SandboxType::kUnspecified);
  if (ctx.Done())
    return NewError("ContextCanceled", "context canceled before process start", plan.dir, SandboxType::kUnspecified,
                    ctx.Err());
  auto prepared = internal::PrepareForPlatform(internal::kPlatform, plan);
  if (!prepared) return prepared.error();
  auto cmd = internal::CommandForPlan(prepared.value());
  if (!cmd) return cmd.error();
  subprocess::ManagedSpec spec;
  // LaunchArgv may put another launcher in place of sandbox-exec; environment and directory come
  // from the command unchanged.
  spec.argv = internal::LaunchArgv(cmd.value());
  spec.env = cmd.value().env;
  spec.dir = cmd.value().dir;
  spec.stdin_file = files.stdin_file;
  spec.stdout_file = files.stdout_file;
  spec.stderr_file = files.stderr_file;
  auto m = subprocess::StartManaged(ctx, spec);
  SandboxType sandbox = prepared.value().sandbox;
  if (!m) {
    const base::Error& e = m.error();
    // Cancellation during the start gives the same code and message as the early check above, so
    // callers see one outcome whichever moment it hit. It is tested before the general
    // SpawnFailed.
    if (base::Is(e, base::Canceled) || base::Is(e, base::DeadlineExceeded))
      return NewError("ContextCanceled", "context canceled before process start", plan.dir, sandbox, e);
    if (base::Is(e, subprocess::ErrManagedProcessUnsupported))
      return NewError("BackendUnavailable", "process management is unavailable", plan.dir, sandbox, e);
    return NewError("SpawnFailed", "process did not start", plan.dir, sandbox, e);
  }
  return std::make_shared<Process>(m.value());
}

namespace {

constexpr auto kCheckTimeout = std::chrono::seconds(5);
constexpr int64_t kProbeOutputCap = 1024;

CheckResult Failed(std::string backend, std::string code, std::string message) {
  CheckResult r;
  r.backend = std::move(backend);
  r.error_code = std::move(code);
  r.error = std::move(message);
  return r;
}

// A fresh directory under the system's temporary directory, removed with
// everything in it when this goes away.
class CheckWorkspace {
 public:
  // A relative TMPDIR is ignored, since the plan built from this path needs absolute directories.
  CheckWorkspace() {
    const char* tmp = ::getenv("TMPDIR");
    std::string base = tmp && tmp[0] == '/' ? tmp : "/tmp";
    std::string tmpl = platform::filepath::Join({base, "orvel-sandbox-check-XXXXXX"});
    // mkdtemp writes the final name into the template itself. path_ is set only on success, so the
    // destructor removes only a directory created here.
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~CheckWorkspace() {
    if (path_.empty()) return;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

// Proves the backend by a real run: it prepares a plan, builds the command and executes
// /usr/bin/true in a fresh directory. Each stage that fails has its own error code.
CheckResult Check(const base::Context& ctx) {
  if (ctx.Done()) return Failed("unspecified", "invalid_context", "sandbox check context is already canceled");
  const std::string backend(String(SandboxType::kMacOSSeatbelt));
  CheckWorkspace ws;
  if (ws.path().empty())
    return Failed(backend, "policy_preparation_failed", "sandbox probe working directory is unavailable");
  Plan plan;
  plan.target.argv = {"/usr/bin/true"};
  // An empty list, not an absent one, so the probe doesn't depend on the daemon's variables.
  plan.target.env = std::vector<std::string>{};
  plan.dir = ws.path();
  plan.timeout = kCheckTimeout;
  plan.policy.filesystem.mode = FSMode::kWorkspaceWrite;
  plan.policy.filesystem.writable_roots = {ws.path()};
  plan.max_output_bytes = kProbeOutputCap;
  auto prepared = internal::PrepareForPlatform(internal::kPlatform, plan);
  if (!prepared) return Failed(backend, "policy_preparation_failed", "sandbox probe plan could not be prepared");
  auto cmd = internal::CommandForSandbox(prepared.value());
  if (!cmd) return Failed(backend, "seatbelt_unavailable", "macOS Seatbelt backend is unavailable");
  auto [res, err] = internal::RunCommand(ctx, prepared.value(), cmd.value());
  // A zero exit code alone isn't enough; a timeout or cut-off output also fails the probe.
  if (err || res.exit_code != 0 || res.timed_out || res.output_truncated)
    return Failed(backend, "probe_execution_failed", "sandbox probe did not complete successfully");
  CheckResult ok;
  ok.ready = true;
  ok.backend = backend;
  return ok;
}

}  // namespace orveldaemon::sandboxruntime
