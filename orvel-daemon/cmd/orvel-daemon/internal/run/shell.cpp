#include "orvel-daemon/cmd/orvel-daemon/internal/run/shell.h"

#include "platform/process/process.h"

namespace orveldaemon::run {

OnceShellResolver::OnceShellResolver(std::function<base::Result<shellenv::Shell>()> detect)
    : detect_(detect ? std::move(detect) : [] { return shellenv::Detect(); }) {}

base::Result<shellenv::Shell> OnceShellResolver::Resolve() {
  auto answer = answer_.load();
  if (!answer) {
    std::call_once(detect_once_, [&] {
      auto r = detect_();
      auto detected = std::make_shared<const Answer>(r.ok() ? Answer{r.value(), {}} : Answer{{}, r.error()});
      std::lock_guard lock(mu_);
      if (!answer_.load()) answer_.store(detected);
    });
    answer = answer_.load();
  }
  if (answer->err) return answer->err;
  return answer->shell;
}

void OnceShellResolver::Fix(shellenv::Shell shell, base::Error err) {
  std::lock_guard lock(mu_);
  answer_.store(std::make_shared<const Answer>(Answer{std::move(shell), std::move(err)}));
}

void OnceShellResolver::FixFromProbe(const shellenv::Snapshot& snapshot) {
  if (!snapshot.shell.path.empty()) return Fix(snapshot.shell, {});
  std::vector<base::Error> errs;
  for (const auto& e : {snapshot.shell_err, snapshot.err}) {
    if (e) errs.push_back(e);
  }
  Fix({}, errs.empty() ? shellenv::ErrUnavailable : base::Join(std::move(errs)));
}

std::vector<std::string> MonitorEnvSource::CurrentEnv() {
  return monitor_ ? monitor_->CurrentEnv() : platform::process::Environ();
}

std::vector<std::string> SessionEntries(const config::Environment& env) {
  return {"ORVEL_API_TOKEN=" + env.Lookup("ORVEL_API_TOKEN").value_or(""),
          "ORVEL_ACCOUNT_ID=" + env.Lookup("ORVEL_ACCOUNT_ID").value_or("")};
}

ShellEnvironmentComposition NewShellEnvironmentComposition(std::shared_ptr<shellenv::ShellResolver> resolver,
                                                           std::shared_ptr<shellexec::MonitorSource> monitor,
                                                           const std::vector<std::string>& session_entries) {
  shellexec::SandboxExecutor::Config cfg;
  cfg.shell_resolver = std::move(resolver);
  cfg.env_provider = std::make_shared<shellexec::MonitorEnvProvider>(monitor);
  cfg.default_writable_roots = shellexec::DefaultWorkspaceRoots;
  auto executor = std::make_shared<shellexec::SandboxExecutor>(cfg);
  executor->UpdateCachedEnv(session_entries);
  auto host_env = [monitor] { return monitor ? monitor->CurrentEnv() : platform::process::Environ(); };
  return {std::move(executor), std::move(host_env)};
}

std::function<base::Error(const control::SessionUpdate&)> NewSessionUpdater(
    config::Environment& env, std::shared_ptr<shellexec::SandboxExecutor> executor,
    std::function<void()> credential_changed) {
  auto mu = std::make_shared<std::mutex>();
  return [&env, executor = std::move(executor), credential_changed = std::move(credential_changed),
          mu](const control::SessionUpdate& u) -> base::Error {
    std::lock_guard lock(*mu);
    std::vector<std::string> changed;
    if (u.token) {
      if (auto err = env.Set("ORVEL_API_TOKEN", *u.token)) return base::Errorf("set ORVEL_API_TOKEN: {}", err);
      changed.push_back("ORVEL_API_TOKEN=" + *u.token);
    }
    if (u.account_id) {
      if (auto err = env.Set("ORVEL_ACCOUNT_ID", *u.account_id)) return base::Errorf("set ORVEL_ACCOUNT_ID: {}", err);
      changed.push_back("ORVEL_ACCOUNT_ID=" + *u.account_id);
    }
    if (executor) executor->UpdateCachedEnv(changed);
    if (credential_changed) credential_changed();
    return {};
  };
}

}  // namespace orveldaemon::run
