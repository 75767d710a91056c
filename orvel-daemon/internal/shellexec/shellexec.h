// Runs one shell command for a remote caller: in the user's login shell,
// with the user's shell environment, confined by the sandbox runner, with
// a time-out and a per-stream output cap. Every outcome, refusals and
// failures before the start included, is one ExecResult.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "orvel-daemon/internal/sandboxruntime/sandboxruntime.h"
#include "orvel-daemon/internal/shellenv/shellenv.h"

namespace orveldaemon::shellexec {

inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(60);
inline constexpr base::Duration kMaxTimeout = std::chrono::hours(5);
inline constexpr int64_t kMaxOutputBytes = 209715200;

struct ExecRequest {
  std::string command;
  std::string cwd;                // required
  std::vector<std::string> env;   // NAME=value, laid over the shell environment
  int64_t timeout_seconds = 0;    // <= 0: kDefaultTimeout
  std::vector<std::string> writable_roots;
  std::vector<std::string> readable_roots;
  int fs_mode = 0;  // a sandboxruntime::FSMode; 0: workspace-write
  std::vector<sandboxruntime::PathRule> rules;
  // Per-stream cap; nullopt or <= 0: kMaxOutputBytes. Callers whose reply
  // must fit a smaller budget set it, so output is cut rather than lost.
  std::optional<int64_t> max_output_bytes;
};

struct ExecResult {
  std::string exit_code;  // decimal; empty on every failure
  std::string stdout_text;
  std::string stderr_text;
  std::string system_error;  // empty on success
  std::string system_warning;
  std::string failure;  // one of the failure classes; empty on success
  base::Error diagnostic;
};

// The environment of a command.
class EnvProvider {
 public:
  virtual ~EnvProvider() = default;
  virtual base::Result<std::vector<std::string>> Environ(const base::Context& ctx, const shellenv::Shell& shell,
                                                         const std::string& cwd,
                                                         const std::vector<std::string>& request_env,
                                                         base::Time deadline) = 0;
};

// A provider that takes session variables.
class EnvUpdater {
 public:
  virtual ~EnvUpdater() = default;
  virtual void UpdateCachedEnv(const std::vector<std::string>& env) = 0;
};

// The current shell environment (the environment monitor).
class MonitorSource {
 public:
  virtual ~MonitorSource() = default;
  virtual std::vector<std::string> CurrentEnv() = 0;
};

// The monitor's environment, then the session variables, the request's and
// PWD, later layers winning. Without a source: the process environment.
class MonitorEnvProvider final : public EnvProvider, public EnvUpdater {
 public:
  explicit MonitorEnvProvider(std::shared_ptr<MonitorSource> source) : source_(std::move(source)) {}
  base::Result<std::vector<std::string>> Environ(const base::Context& ctx, const shellenv::Shell& shell,
                                                 const std::string& cwd, const std::vector<std::string>& request_env,
                                                 base::Time deadline) override;
  void UpdateCachedEnv(const std::vector<std::string>& env) override;

 private:
  std::shared_ptr<MonitorSource> source_;
  std::mutex mu_;
  std::vector<std::string> overlays_;
};

class SandboxExecutor {
 public:
  struct Config {
    std::shared_ptr<shellenv::ShellResolver> shell_resolver;  // null: detection
    std::shared_ptr<EnvProvider> env_provider;                 // required
    std::function<std::vector<std::string>()> default_writable_roots;
    base::Clock* clock = nullptr;  // null: the system clock
  };
  explicit SandboxExecutor(Config cfg);

  // Never fails as a call; the result says what happened.
  ExecResult Exec(const base::Context& ctx, const ExecRequest& req) const;
  // Session variables for every later command.
  void UpdateCachedEnv(const std::vector<std::string>& env) const;

 private:
  Config cfg_;
};

// The default workspace, created (mode 0755) when missing; empty when the
// home directory is unknown or the directory cannot be made.
std::vector<std::string> DefaultWorkspaceRoots();

namespace internal {
base::Duration EffectiveTimeout(int64_t seconds);
std::string TimeoutSystemError(base::Duration timeout);
std::string AppendTimeoutStderr(const std::string& stderr_text, base::Duration timeout);
base::Result<std::string> ResolveCommandPath(const std::string& command, const std::vector<std::string>& env,
                                             const std::string& cwd);
}  // namespace internal

}  // namespace orveldaemon::shellexec
