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

std::shared_ptr<CredentialStore> CredentialStore::FromEnvironment(const config::Environment& env) {
  return std::make_shared<CredentialStore>(
      Values{env.Lookup("ORVEL_API_TOKEN").value_or(""), env.Lookup("ORVEL_ACCOUNT_ID").value_or("")});
}

CredentialStore::Values CredentialStore::Get() const {
  std::lock_guard lock(mu_);
  return v_;
}

void CredentialStore::Update(const std::optional<std::string>& token, const std::optional<std::string>& account_id) {
  std::lock_guard lock(mu_);
  if (token) v_.token = *token;
  if (account_id) v_.account_id = *account_id;
}

std::vector<std::string> SessionEntries(const CredentialStore& store) {
  CredentialStore::Values v = store.Get();
  return {"ORVEL_API_TOKEN=" + v.token, "ORVEL_ACCOUNT_ID=" + v.account_id};
}

std::vector<std::string> ReplacePresent(std::vector<std::string> env, const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string_view prefix(entry.data(), eq + 1);
    for (std::string& e : env) {
      if (e.starts_with(prefix)) e = entry;
    }
  }
  return env;
}

base::Error ValidateSessionUpdate(const control::SessionUpdate& u) {
  for (const auto* v : {&u.token, &u.account_id}) {
    if (*v && v->value().find('\0') != std::string::npos) return base::NewError("session value contains NUL");
  }
  return {};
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
    std::shared_ptr<CredentialStore> store, std::shared_ptr<shellexec::SandboxExecutor> executor,
    std::function<void()> credential_changed) {
  auto mu = std::make_shared<std::mutex>();
  return [store = std::move(store), executor = std::move(executor),
          credential_changed = std::move(credential_changed), mu](const control::SessionUpdate& u) -> base::Error {
    BASE_RETURN_IF_ERROR(ValidateSessionUpdate(u));
    std::lock_guard lock(*mu);
    std::vector<std::string> changed;
    if (u.token) changed.push_back("ORVEL_API_TOKEN=" + *u.token);
    if (u.account_id) changed.push_back("ORVEL_ACCOUNT_ID=" + *u.account_id);
    store->Update(u.token, u.account_id);
    if (executor) executor->UpdateCachedEnv(changed);
    if (credential_changed) credential_changed();
    return {};
  };
}

}  // namespace orveldaemon::run
