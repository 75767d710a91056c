// The daemon's shell services: the process-wide shell resolver, the one
// shell executor with its environment, and the session updates that reach
// every later command.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/config/environment.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/control/control.h"
#include "orvel-daemon/internal/shellenv/monitor.h"
#include "orvel-daemon/internal/shellenv/shellenv.h"
#include "orvel-daemon/internal/shellexec/shellexec.h"

namespace orveldaemon::run {

// Answers with one shell for the life of the process: detection's first
// answer, unless the start-up probe fixes another (Fix replaces any
// earlier answer). Safe for concurrent use.
class OnceShellResolver final : public shellenv::ShellResolver {
 public:
  // Null detect: shell detection.
  explicit OnceShellResolver(std::function<base::Result<shellenv::Shell>()> detect = nullptr);
  base::Result<shellenv::Shell> Resolve() override;
  void Fix(shellenv::Shell shell, base::Error err);
  // The shell of a start-up probe: without an error when its path is
  // known, else the probe's errors, else shellenv::ErrUnavailable.
  void FixFromProbe(const shellenv::Snapshot& snapshot);

 private:
  struct Answer {
    shellenv::Shell shell;
    base::Error err;
  };
  std::function<base::Result<shellenv::Shell>()> detect_;
  std::once_flag detect_once_;
  std::mutex mu_;  // serialises replacing the answer
  std::atomic<std::shared_ptr<const Answer>> answer_;
};

// The monitor as the executor's environment source.
class MonitorEnvSource final : public shellexec::MonitorSource {
 public:
  explicit MonitorEnvSource(std::shared_ptr<shellenv::Monitor> monitor) : monitor_(std::move(monitor)) {}
  std::vector<std::string> CurrentEnv() override;

 private:
  std::shared_ptr<shellenv::Monitor> monitor_;
};

// The daemon's current credential: the API token and the account id,
// seeded from the process environment at start-up and changed only
// together, under one lock, by session updates. Everything that needs the
// credential after start-up (the gateway dial, uploads, child
// environments) reads it here: the process environment is never written
// once threads run, since setenv beside a concurrent getenv can crash.
class CredentialStore {
 public:
  struct Values {
    std::string token;
    std::string account_id;
  };
  explicit CredentialStore(Values v = {}) : v_(std::move(v)) {}
  // ORVEL_API_TOKEN and ORVEL_ACCOUNT_ID of env (unset reads as empty).
  static std::shared_ptr<CredentialStore> FromEnvironment(const config::Environment& env);

  Values Get() const;
  std::string Token() const { return Get().token; }
  std::string AccountID() const { return Get().account_id; }
  // Absent members keep their value; both change at once.
  void Update(const std::optional<std::string>& token, const std::optional<std::string>& account_id);

 private:
  mutable std::mutex mu_;
  Values v_;
};

// "ORVEL_API_TOKEN=<value>" and "ORVEL_ACCOUNT_ID=<value>", also when
// empty.
std::vector<std::string> SessionEntries(const CredentialStore& store);
std::vector<std::string> SessionEntries(const config::Environment& env);

// env with the value of each of entries' names that env already holds
// replaced by the entry's (NAME=value forms); nothing is added.
std::vector<std::string> ReplacePresent(std::vector<std::string> env, const std::vector<std::string>& entries);

// "session value contains NUL" when a present token or account id holds
// a NUL byte.
base::Error ValidateSessionUpdate(const control::SessionUpdate& u);

struct ShellEnvironmentComposition {
  std::shared_ptr<shellexec::SandboxExecutor> executor;
  // The monitor's current environment; the process environment without one.
  std::function<std::vector<std::string>()> host_env;
};

// The one executor of the process: the resolver, the monitor-backed
// environment and the default workspace as its writable root, with the
// session entries laid over every command's environment.
ShellEnvironmentComposition NewShellEnvironmentComposition(std::shared_ptr<shellenv::ShellResolver> resolver,
                                                           std::shared_ptr<shellexec::MonitorSource> monitor,
                                                           const std::vector<std::string>& session_entries);

// The control endpoint's session update: refuses a value with a NUL byte
// (nothing changes), stores the new values, hands the changed entries
// (token first) to the executor and then calls credential_changed (the
// session loop's wake-up, which must not block). Updates are serialised.
std::function<base::Error(const control::SessionUpdate&)> NewSessionUpdater(
    std::shared_ptr<CredentialStore> store, std::shared_ptr<shellexec::SandboxExecutor> executor,
    std::function<void()> credential_changed);

}  // namespace orveldaemon::run
