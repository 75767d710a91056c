// The handler of shell/exec.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/text.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/logging/logging.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/operations/internal.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/operations/operations.h"
#include "orvel-daemon/internal/pathguard/pathguard.h"
#include "orvel-daemon/internal/redact/redact.h"
#include "orvel-daemon/internal/sandboxruntime/sandboxruntime.h"

namespace orveldaemon::operations {

namespace {

namespace dp = daemonprotocol;
namespace sr = sandboxruntime;

constexpr int64_t kDefaultTimeoutSeconds = 60;
constexpr int64_t kMaxTimeoutSeconds = 18000;

class SandboxShellExecutor final : public ShellExecutor {
 public:
  explicit SandboxShellExecutor(std::shared_ptr<shellexec::SandboxExecutor> e) : e_(std::move(e)) {}
  shellexec::ExecResult Exec(const base::Context& ctx, const shellexec::ExecRequest& req) override {
    return e_->Exec(ctx, req);
  }

 private:
  std::shared_ptr<shellexec::SandboxExecutor> e_;
};

// The error's text with credentials masked, then the details of the causes
// it wraps that the text does not already hold.
std::string DiagnosticDetail(const base::Error& err) {
  if (!err) return "";
  std::string out = redact::CredentialText(err.text());
  for (const base::Error& cause : err.causes()) {
    std::string detail = DiagnosticDetail(cause);
    if (!detail.empty() && out.find(detail) == std::string::npos) out += ": " + detail;
  }
  return out;
}

// The system error and the diagnostic's detail, joined.
std::string JoinSystemError(const std::string& system_error, const base::Error& diagnostic) {
  std::string detail = DiagnosticDetail(diagnostic);
  if (system_error.empty()) return detail;
  if (detail.empty() || detail == system_error) return system_error;
  return system_error + ": " + detail;
}

int64_t Milliseconds(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

struct PolicyMapping {
  int fs_mode = 0;
  std::vector<std::string> readable_roots, writable_roots;
  std::vector<sr::PathRule> rules;
};

const char* const kDeniedNeedsCustom = "filesystemPolicy.deniedRoots requires custom mode";

base::Result<PolicyMapping> MapFilesystemPolicy(const std::optional<dp::FilesystemPolicy>& policy, bool full_access) {
  const std::string mode = policy ? policy->mode : "";
  const bool denied = policy && !policy->denied_roots.empty();
  PolicyMapping out;
  if (mode.empty() && !denied && full_access) {
    out.fs_mode = static_cast<int>(sr::FSMode::kFullAccess);
    return out;
  }
  if (mode.empty() || mode == dp::kShellFilesystemWorkspaceWrite) {
    if (mode.empty() && denied) return base::NewError(kDeniedNeedsCustom);
    if (!mode.empty() && full_access) {
      return base::NewError("filesystemPolicy.mode workspace-write conflicts with fullAccess=true");
    }
    out.fs_mode = static_cast<int>(sr::FSMode::kWorkspaceWrite);
    if (!policy) return out;
    if (denied) return base::NewError(kDeniedNeedsCustom);
    out.readable_roots = policy->readable_roots;
    out.writable_roots = policy->writable_roots;
    return out;
  }
  if (mode == dp::kShellFilesystemFullAccess) {
    if (denied) return base::NewError(kDeniedNeedsCustom);
    out.fs_mode = static_cast<int>(sr::FSMode::kFullAccess);
    return out;
  }
  if (mode == dp::kShellFilesystemCustom) {
    if (full_access) return base::NewError("filesystemPolicy.mode custom conflicts with fullAccess=true");
    out.fs_mode = static_cast<int>(sr::FSMode::kCustom);
    auto add = [&](const std::vector<std::string>& paths, sr::PathPermission perm) {
      for (const auto& p : paths) out.rules.push_back(sr::PathRule{p, perm, {}});
    };
    add(policy->denied_roots, sr::PathPermission::kDeny);
    add(policy->readable_roots, sr::PathPermission::kReadOnly);
    add(policy->writable_roots, sr::PathPermission::kReadWrite);
    return out;
  }
  return base::NewError("filesystemPolicy.mode " + base::Quote(mode) + " is unsupported");
}

// A result holding only a system error.
base::Result<dispatch::Value> SystemErrorResult(std::string system_error) {
  dp::ShellExecResult r;
  r.system_error = std::move(system_error);
  return internal::EncodeResult(r);
}

void LogOutcome(const dp::ShellExecResult& r, const std::string& request_id, const std::string& target_device_id,
                base::Duration elapsed) {
  const bool clean_exit = r.exit_code.empty() || r.exit_code == "0";
  if (clean_exit && r.stderr_text.empty() && r.system_error.empty() && r.system_warning.empty()) return;
  const bool only_warning = r.exit_code == "0" && r.stderr_text.empty() && r.system_error.empty();
  logging::Log("warn", only_warning ? "daemon ShellExec execution warning" : "daemon ShellExec execution failed",
               {{"requestId", request_id},
                {"targetDeviceId", target_device_id},
                {"durationMs", Milliseconds(elapsed)},
                {"exitCode", r.exit_code},
                {"stderr", redact::CredentialText(r.stderr_text)},
                {"systemError", redact::CredentialText(r.system_error)},
                {"systemWarning", redact::CredentialText(r.system_warning)}});
}

// Every occurrence of the token replaced by "<redacted>".
std::string MaskToken(std::string text, const std::string& token) {
  if (token.empty()) return text;
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + redact::kRedacted.size())) {
    text.replace(at, token.size(), redact::kRedacted);
  }
  return text;
}

}  // namespace

std::shared_ptr<ShellExecutor> WrapSandboxExecutor(std::shared_ptr<shellexec::SandboxExecutor> executor) {
  if (!executor) return nullptr;
  return std::make_shared<SandboxShellExecutor>(std::move(executor));
}

std::shared_ptr<shellexec::SandboxExecutor> NewShellExecutorWithEnvProvider(
    std::shared_ptr<shellenv::ShellResolver> resolver, std::shared_ptr<shellexec::EnvProvider> env_provider) {
  shellexec::SandboxExecutor::Config cfg;
  cfg.shell_resolver = std::move(resolver);
  cfg.env_provider = std::move(env_provider);
  cfg.default_writable_roots = shellexec::DefaultWorkspaceRoots;
  return std::make_shared<shellexec::SandboxExecutor>(std::move(cfg));
}

void LogShellPreparation(const ExecLogEvent& event) {
  if (event.system_error.empty() && !event.cause) return;
  nlohmann::json fields = {{"phase", event.phase},
                           {"durationMs", Milliseconds(event.duration)},
                           {"systemError", redact::CredentialText(event.system_error)}};
  if (event.cause) fields["err"] = DiagnosticDetail(event.cause);
  logging::Log("warn", "daemon shell command preparation failed", fields);
}

base::Result<dispatch::Value> Service::ShellExec(const base::Context& ctx, const dispatch::Message& msg) const {
  const auto start = std::chrono::steady_clock::now();
  const std::string request_id = internal::RequestIDText(msg);
  BASE_TRY(auto p, internal::DecodeRequest<dp::ShellExecParams>(msg, "shell exec params are invalid: "));
  if (p.target_device_id.empty()) return base::NewError("targetDeviceId is required");
  if (p.command.empty()) return base::NewError("command is required");
  if (p.stdin_text && !p.stdin_text->empty()) {
    LogShellPreparation(ExecLogEvent{"skipped", p.cwd, {}, "", "stdin is not supported", {}});
    return SystemErrorResult("stdin is not supported");
  }

  // The working directory: absolute, resolvable, an existing directory.
  auto cwd_failure = [&](const std::string& path, const std::string& summary, const base::Error& cause) {
    if (cfg_.shell_exec_preparation_log) {
      cfg_.shell_exec_preparation_log(ExecLogEvent{"failed", path, {}, "", summary, cause});
    }
    return SystemErrorResult(JoinSystemError(summary, cause));
  };
  if (p.cwd.empty() || p.cwd[0] != '/') {
    return cwd_failure(p.cwd, "cwd must be a non-empty host-native absolute path",
                       base::NewError("cwd validation rejected a non-absolute path"));
  }
  auto [cwd, resolved] = pathguard::AssertWithinRoots(p.cwd, {p.cwd});
  if (!resolved) {
    return cwd_failure(p.cwd, "cwd could not be safely resolved", base::NewError("cwd path resolution was rejected"));
  }
  struct stat st {};
  if (::stat(cwd.c_str(), &st) != 0) {
    return cwd_failure(cwd, "cwd is not an existing directory", base::ErrnoError("stat " + cwd, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return cwd_failure(cwd, "cwd is not an existing directory",
                       base::NewError("cwd " + base::Quote(cwd) + " is not a directory"));
  }

  if (!cfg_.executor) {
    LogShellPreparation(ExecLogEvent{"failed", cwd, {}, "", "ShellExec executor is unavailable", {}});
    return SystemErrorResult("ShellExec executor is unavailable");
  }
  BASE_TRY(PolicyMapping policy, MapFilesystemPolicy(p.filesystem_policy, p.full_access.value_or(false)));

  shellexec::ExecRequest req;
  req.command = p.command;
  req.cwd = cwd;
  for (const auto& [name, value] : p.env) req.env.push_back(name + "=" + value);  // the map is in byte order
  int64_t timeout = p.timeout.value_or(0);
  req.timeout_seconds = timeout <= 0 ? kDefaultTimeoutSeconds : std::min(timeout, kMaxTimeoutSeconds);
  req.writable_roots = std::move(policy.writable_roots);
  req.readable_roots = std::move(policy.readable_roots);
  req.fs_mode = policy.fs_mode;
  req.rules = std::move(policy.rules);
  // Both streams must fit the one answer.
  if (auto budget = dispatch::ResponseBudgetFromContext(ctx)) req.max_output_bytes = std::max<int64_t>(*budget / 2, 1);

  shellexec::ExecResult res = cfg_.executor->Exec(ctx, req);
  // Every command sees the session token in its environment; it must not
  // travel back in what the command printed.
  const std::string token = cfg_.session_token ? cfg_.session_token() : "";
  dp::ShellExecResult out;
  out.exit_code = res.exit_code;
  out.stdout_text = MaskToken(std::move(res.stdout_text), token);
  out.stderr_text = MaskToken(std::move(res.stderr_text), token);
  out.system_error = JoinSystemError(res.system_error, res.diagnostic);
  out.system_warning = redact::CredentialText(res.system_warning);
  LogOutcome(out, request_id, p.target_device_id, std::chrono::steady_clock::now() - start);
  return internal::EncodeResult(out);
}

}  // namespace orveldaemon::operations
