#include "orvel-daemon/internal/shellexec/shellexec.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "base/io.h"
#include "base/sentinel.h"
#include "base/text.h"
#include "orvel-daemon/internal/errcode/errcode.h"
#include "orvel-daemon/internal/pathguard/pathguard.h"
#include "platform/filepath/filepath.h"
#include "platform/fsops/fsops.h"
#include "platform/process/process.h"

namespace orveldaemon::shellexec {

namespace fp = platform::filepath;
namespace sr = sandboxruntime;

namespace {

const base::Error kErrNotExist = base::NewSentinel("file does not exist");
const base::Error kErrNotFound = base::NewSentinel("executable file not found in $PATH");

struct Class {
  const char* failure;
  const char* text;
};

const std::map<std::string, Class, std::less<>>& SandboxFailureClasses() {
  static const auto* table = new std::map<std::string, Class, std::less<>>{
      {"SANDBOX_INVALID_PLAN", {"invalid_request", "invalid sandbox execution plan"}},
      {"SANDBOX_UNSUPPORTED_POLICY", {"sandbox_unavailable", "sandbox policy unsupported"}},
      {"SANDBOX_BACKEND_UNAVAILABLE", {"sandbox_unavailable", "sandbox backend unavailable"}},
      {"SANDBOX_SPAWN_FAILED", {"start_failed", "command launch failed"}},
      {"SANDBOX_CLEANUP_FAILED", {"cleanup_failed", "sandbox cleanup failed"}},
  };
  return *table;
}

ExecResult Fail(std::string system_error, std::string failure, base::Error diagnostic = {}) {
  ExecResult r;
  r.system_error = std::move(system_error);
  r.failure = std::move(failure);
  r.diagnostic = std::move(diagnostic);
  return r;
}

bool UnsupportedDirectBackgroundCommand(std::string_view command) {
  return base::TrimSpace(command).ends_with('&');
}

base::Error EnsureDirectory(const std::string& cwd) {
  struct stat st{};
  if (::stat(cwd.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT) return base::NewError("shell working directory not found: " + cwd);
    return base::Errorf("failed to access shell working directory {}: {}", base::Quote(cwd),
                        base::ErrnoError("stat " + cwd, e));
  }
  if (!S_ISDIR(st.st_mode)) return base::NewError("shell working directory is not a directory: " + cwd);
  return {};
}

base::Result<std::string> ResolveLaunchCwd(const std::string& cwd) {
  if (cwd.empty()) return base::NewError("shellexec: terminal create requires cwd");
  std::string clean = pathguard::CleanAbs(cwd);
  if (auto err = EnsureDirectory(clean)) return err;
  return clean;
}

bool IsExecutableCommand(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::pair<std::string, std::string> ContextExecFailure(const base::Context& ctx, const base::Error& err) {
  bool deadline = base::Is(err, base::DeadlineExceeded);
  std::string failure = deadline && !ctx.Done() ? "timed_out" : "canceled";
  std::string text;
  if (ctx.Done()) {
    text = "command canceled: " + ctx.Err().text();
  } else if (deadline) {
    text = "command canceled: context deadline exceeded";
  } else if (base::Is(err, base::Canceled)) {
    text = "command canceled: context canceled";
  } else {
    text = "command canceled";
  }
  return {text, failure};
}

}  // namespace

namespace internal {

base::Duration EffectiveTimeout(int64_t seconds) {
  if (seconds <= 0) return kDefaultTimeout;
  if (seconds > 18000) return kMaxTimeout;
  return std::chrono::seconds(seconds);
}

std::string TimeoutSystemError(base::Duration timeout) {
  return "command timed out after " + base::FormatDuration(timeout);
}

std::string AppendTimeoutStderr(const std::string& stderr_text, base::Duration timeout) {
  std::string line = fmt::format("Command timed out after {}ms",
                                 std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  if (stderr_text.empty()) return line;
  if (stderr_text.back() == '\n') return stderr_text + line;
  return stderr_text + "\n" + line;
}

base::Result<std::string> ResolveCommandPath(const std::string& command, const std::vector<std::string>& env,
                                             const std::string& cwd) {
  if (command.empty()) return kErrNotExist;
  if (command.find('/') != std::string::npos) return command;
  std::optional<std::string> path;
  for (const auto& e : env) {
    size_t eq = e.find('=');
    if (eq != std::string::npos && eq > 0 && std::string_view(e).substr(0, eq) == "PATH") path = e.substr(eq + 1);
  }
  if (path) {
    size_t start = 0;
    while (start <= path->size() && !path->empty()) {
      size_t colon = path->find(':', start);
      std::string dir = path->substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      start = colon == std::string::npos ? path->size() + 1 : colon + 1;
      if (dir.empty()) continue;
      if (!fp::IsAbs(dir)) dir = fp::Join({cwd, dir});
      std::string candidate = fp::Join({dir, command});
      if (IsExecutableCommand(candidate)) return candidate;
    }
  }
  return base::Errorf("{}: {}", kErrNotFound, command);
}

}  // namespace internal

base::Result<std::vector<std::string>> MonitorEnvProvider::Environ(const base::Context&, const shellenv::Shell&,
                                                                   const std::string& cwd,
                                                                   const std::vector<std::string>& request_env,
                                                                   base::Time) {
  std::vector<std::string> base_env = source_ ? source_->CurrentEnv() : platform::process::Environ();
  std::vector<std::string> overlays;
  {
    std::lock_guard lock(mu_);
    overlays = overlays_;
  }
  if (!overlays.empty()) base_env = shellenv::Overlay({base_env, overlays});
  return shellenv::Overlay({base_env, request_env, {"PWD=" + cwd}});
}

void MonitorEnvProvider::UpdateCachedEnv(const std::vector<std::string>& env) {
  std::lock_guard lock(mu_);
  overlays_ = shellenv::Overlay({overlays_, env});
}

SandboxExecutor::SandboxExecutor(Config cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.shell_resolver) cfg_.shell_resolver = std::make_shared<shellenv::AutoResolver>();
  if (cfg_.clock == nullptr) cfg_.clock = &base::SystemClock();
}

void SandboxExecutor::UpdateCachedEnv(const std::vector<std::string>& env) const {
  if (auto* updater = dynamic_cast<EnvUpdater*>(cfg_.env_provider.get())) updater->UpdateCachedEnv(env);
}

ExecResult SandboxExecutor::Exec(const base::Context& ctx, const ExecRequest& req) const {
  base::Clock& clock = *cfg_.clock;
  const base::Time start = clock.Now();
  if (req.command.empty()) return Fail("Bash command is empty", "invalid_request");
  if (UnsupportedDirectBackgroundCommand(req.command)) {
    return Fail("background commands ending in & are not supported", "invalid_request");
  }
  const base::Duration timeout = internal::EffectiveTimeout(req.timeout_seconds);
  const base::Time deadline = start + timeout;
  auto checkpoint = [&]() -> std::optional<ExecResult> {
    if (clock.Now() >= deadline) return Fail(internal::TimeoutSystemError(timeout), "timed_out", base::DeadlineExceeded);
    if (ctx.Done()) return Fail("command canceled: " + ctx.Err().text(), "canceled", ctx.Err());
    return std::nullopt;
  };

  auto shell = cfg_.shell_resolver->Resolve();
  if (!shell.ok()) return Fail("shell unavailable", "shell_unavailable", shell.error());
  auto argv = shellenv::Argv(shell.value(), req.command, shellenv::Mode{.login = true});
  if (!argv.ok()) return Fail("shell unavailable", "shell_unavailable", argv.error());
  if (auto r = checkpoint()) return *r;

  auto cwd = ResolveLaunchCwd(req.cwd);
  if (!cwd.ok()) return Fail("working directory unavailable", "cwd_unavailable", cwd.error());
  if (auto r = checkpoint()) return *r;

  if (!cfg_.env_provider) return Fail("command environment unavailable", "environment_unavailable");
  auto env = cfg_.env_provider->Environ(ctx, shell.value(), cwd.value(), req.env, deadline);
  if (!env.ok()) {
    const auto& err = env.error();
    if (base::Is(err, base::DeadlineExceeded)) {
      if (!ctx.Done()) return Fail(internal::TimeoutSystemError(timeout), "timed_out", err);
      return Fail("command canceled: context deadline exceeded", "canceled", err);
    }
    if (base::Is(err, base::Canceled)) return Fail("command canceled: context canceled", "canceled", err);
    return Fail("command environment unavailable", "environment_unavailable", err);
  }
  if (auto r = checkpoint()) return *r;

  auto program = internal::ResolveCommandPath(argv.value()[0], env.value(), cwd.value());
  if (!program.ok()) return Fail("command launch failed", "start_failed", program.error());
  argv.value()[0] = program.value();

  base::Duration remaining = deadline - clock.Now();
  if (remaining <= base::Duration::zero()) {
    return Fail(internal::TimeoutSystemError(timeout), "timed_out", base::DeadlineExceeded);
  }
  if (ctx.Done()) return Fail("command canceled: " + ctx.Err().text(), "canceled", ctx.Err());

  const int64_t cap = req.max_output_bytes.value_or(0) > 0 ? *req.max_output_bytes : kMaxOutputBytes;
  sr::Plan plan;
  plan.target.argv = std::move(argv).value();
  plan.target.env = std::move(env).value();
  plan.dir = cwd.value();
  plan.timeout = remaining;
  plan.max_output_bytes = cap;
  auto& fs = plan.policy.filesystem;
  auto mode = req.fs_mode == 0 ? sr::FSMode::kWorkspaceWrite : static_cast<sr::FSMode>(req.fs_mode);
  fs.mode = mode;
  if (mode == sr::FSMode::kWorkspaceWrite) {
    fs.writable_roots = !req.writable_roots.empty()      ? req.writable_roots
                        : cfg_.default_writable_roots ? cfg_.default_writable_roots()
                                                      : std::vector<std::string>{};
    fs.readable_roots = req.readable_roots;
  } else if (mode == sr::FSMode::kCustom) {
    fs.writable_roots = req.writable_roots;
    fs.readable_roots = req.readable_roots;
  }
  fs.rules = req.rules;
  fs.exclude_tmpdir_env_var = false;
  fs.exclude_slash_tmp = false;
  plan.policy.network.mode = sr::NetworkMode::kOpen;

  auto [run, run_err] = sr::Run(ctx, plan);
  ExecResult r;
  r.stdout_text = std::move(run.stdout_text);
  r.stderr_text = std::move(run.stderr_text);
  r.system_warning = std::move(run.system_warning);
  if (run_err) {
    std::string code = errcode::Of(run_err);
    auto& table = SandboxFailureClasses();
    if (auto it = table.find(code); it != table.end()) {
      r.system_error = it->second.text;
      r.failure = it->second.failure;
    } else if (code == "SANDBOX_CONTEXT_CANCELED") {
      std::tie(r.system_error, r.failure) = ContextExecFailure(ctx, run_err);
    } else {
      r.system_error = "sandbox runtime failed";
      r.failure = "start_failed";
    }
    r.diagnostic = run_err;
  } else if (run.timed_out) {
    r.stderr_text = internal::AppendTimeoutStderr(r.stderr_text, timeout);
    r.system_error = internal::TimeoutSystemError(timeout);
    r.failure = "timed_out";
  } else if (run.output_truncated) {
    r.system_error = fmt::format("command output reached {} bytes and was truncated", cap);
    r.failure = "output_limit_exceeded";
  } else {
    r.exit_code = std::to_string(run.exit_code);
  }
  return r;
}

std::vector<std::string> DefaultWorkspaceRoots() {
  auto resolver = pathguard::NewResolver();
  if (!resolver.ok()) return {};
  std::string dir = pathguard::CleanAbs(resolver.value().default_workspace);
  if (!fp::IsAbs(dir)) return {};
  if (platform::fsops::MkdirAll(dir, 0755)) return {};
  return {dir};
}

}  // namespace orveldaemon::shellexec
