#include "orvel-daemon/cmd/orvel-daemon/internal/run/daemon.h"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/json.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/control/control.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/drivesync/drivesync.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/run/tunnels.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/hostinfo/hostinfo.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/logging/logging.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/operations/operations.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/run/mcp_services.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/run/session.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/run/shell.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/transport/handshake.h"
#include "orvel-daemon/internal/packageinstall/packageinstall.h"
#include "orvel-daemon/internal/pathguard/pathguard.h"
#include "orvel-daemon/internal/upload/upload.h"
#include "platform/process/process.h"
#include "platform/signals.h"

namespace orveldaemon::run {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kShellInitialTimeout = 2s;
constexpr base::Duration kShellRefreshTimeout = 5s;
constexpr base::Duration kShellRefreshInterval = 300s;
constexpr base::Duration kShellFailureInterval = 30s;
constexpr base::Duration kServiceCloseTimeout = 10s;
constexpr base::Duration kControlShutdownTimeout = 5s;

int64_t Millis(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

base::json ProbeFields(const shellenv::Snapshot& s) {
  return {{"durationMs", Millis(s.duration)},
          {"hasShell", !s.shell.path.empty()},
          {"hasShellErr", static_cast<bool>(s.shell_err)},
          {"hasEnvErr", static_cast<bool>(s.err)}};
}

void LogProbe(const shellenv::Snapshot& s) {
  if (s.err) {
    logging::Log("warn", "shell environment probe finished with fallback", ProbeFields(s));
  } else if (s.shell_err) {
    logging::Log("warn", "shell environment probe updated without shell", ProbeFields(s));
  } else {
    logging::Log("info", "shell environment probe updated", ProbeFields(s));
  }
}

// The undo steps registered so far; Exit runs them newest first.
class Undo {
 public:
  explicit Undo(std::function<void(const std::string&)> observe) : observe_(std::move(observe)) {}
  ~Undo() { Run(); }
  void Push(std::string name, std::function<void()> fn) { steps_.emplace_back(std::move(name), std::move(fn)); }
  int Exit(int status) {
    Run();
    return status;
  }

 private:
  void Run() {
    while (!steps_.empty()) {
      auto [name, fn] = std::move(steps_.back());
      steps_.pop_back();
      if (observe_) observe_(name);
      fn();
    }
  }
  std::function<void(const std::string&)> observe_;
  std::vector<std::pair<std::string, std::function<void()>>> steps_;
};

// fn within its own deadline, counted from now; a failure is logged.
void CloseWithin(base::Clock& clock, base::Duration deadline, std::string_view warn,
                 const std::function<base::Error(const base::Context&)>& fn) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), deadline, clock);
  base::Error err = fn(ctx);
  cancel();
  if (err) logging::Log("warn", warn, {{"err", err.text()}});
}

void WriteErr(base::Writer* w, const std::string& line) {
  if (w) (void)w->Write(line + "\n");
}

// The local operations: files, uploads, packages and shell commands. Uploads
// go to the handshake origin with the current credential, read at every
// upload, and the non-production routing headers of the environment flag.
base::Error RegisterLocalOperations(dispatch::Dispatcher& dispatcher, const config::Config& cfg,
                                    std::shared_ptr<shellexec::SandboxExecutor> executor,
                                    std::shared_ptr<CredentialStore> credentials, const std::string& home) {
  const transport::PPEOverride routing = transport::ParseEnvFlag(cfg.env_flag);
  upload::Config ucfg;
  ucfg.base_url = cfg.handshake_url;
  ucfg.token_source = [credentials] { return credentials->Token(); };
  ucfg.account_id_source = [credentials] { return credentials->AccountID(); };
  ucfg.kelvo_env = routing.kelvo_env;
  ucfg.use_ppe = routing.use_ppe;
  operations::ServiceConfig ocfg;
  ocfg.executor = operations::WrapSandboxExecutor(std::move(executor));
  ocfg.shell_exec_preparation_log = operations::LogShellPreparation;
  ocfg.uploader = operations::WrapUploadClient(std::make_shared<upload::Client>(std::move(ucfg)));
  ocfg.max_upload_file_bytes = cfg.upload_max_file_bytes;
  ocfg.installer = operations::WrapInstaller(std::make_shared<packageinstall::Installer>(packageinstall::Config{}));
  ocfg.home_dir = home;
  ocfg.session_token = [credentials] { return credentials->Token(); };
  BASE_TRY(std::shared_ptr<operations::Service> service, operations::NewWithShellExecutor(std::move(ocfg)));
  return operations::Register(service, &dispatcher);
}

}  // namespace

std::function<int(const std::string&)> NewPluginFilesystemMode(std::string home_dir,
                                                               std::vector<std::string> full_access_ids) {
  std::string home;
  if (!home_dir.empty() && home_dir.front() == '/') home = std::filesystem::path(home_dir).lexically_normal().string();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return [home, ids = std::move(full_access_ids)](const std::string& root) {
    if (home.empty()) return 1;
    auto [id, ok] = pathguard::PluginIDFromInstalledRoot(home, root);
    if (!ok) return 1;
    for (const std::string& allowed : ids) {
      if (allowed == id) return 2;
    }
    return 1;
  };
}

int RunConfiguredDaemon(const SandboxCheckFunc& check, const config::Config& input, const DaemonDeps& deps) {
  config::Config cfg = input;
  base::Clock& clock = deps.clock ? *deps.clock : base::SystemClock();
  Undo undo(deps.on_undo);

  // 1. The required sandbox, before anything else is looked at.
  if (cfg.require_sandbox) {
    SandboxCheckResult r = check(base::Context::Background());
    if (r.ready) {
      logging::Log("info", "required sandbox is ready", {{"backend", r.backend}});
    } else {
      logging::Log("error", "required sandbox is unavailable",
                   {{"backend", r.backend}, {"errorCode", r.error_code}, {"detail", r.detail}});
      WriteErr(deps.err, "orvel-daemon: required sandbox is unavailable: " + r.error_code);
      if (!r.detail.empty()) WriteErr(deps.err, "orvel-daemon: " + r.detail);
      return undo.Exit(kExitSandboxNotReady);
    }
  }
  // 2-4. Credential, PID file, device id.
  if (cfg.private_code.empty()) {
    logging::Log("error", "missing private code", {{"env", "ORVEL_DAEMON_PRIVATE_CODE"}});
    return undo.Exit(kExitConfigError);
  }
  if (cfg.pid_file.empty()) {
    logging::Log("error", "PID file is required for local daemon control");
    return undo.Exit(kExitConfigError);
  }
  {
    auto id = config::ResolveDeviceID(cfg.hardware_device_id, cfg.hardware_device_id_source, cfg.device_id_file,
                                      *deps.env);
    if (!id.ok()) {
      logging::Log("error", "resolve hardware device id", {{"err", id.error().text()}});
      return undo.Exit(kExitConfigError);
    }
    cfg.hardware_device_id = *id;
  }

  // 5. The root context: signals, and the stop callback below.
  auto [signal_ctx, stop_watching] = deps.watch_signals
                                         ? deps.watch_signals(base::Context::Background())
                                         : std::pair<base::Context, std::function<void()>>{
                                               base::Context::Background(), [] {}};
  auto [root, cancel_root] = base::WithCancel(signal_ctx);
  undo.Push("root context cancel", [cancel = cancel_root, stop = stop_watching] {
    cancel();
    if (stop) stop();
  });

  // 6. Status, credential and its wake-up.
  auto state = std::make_shared<control::State>();
  auto credential_signal = std::make_shared<base::WakeSignal>();
  auto credentials = std::make_shared<CredentialStore>(
      CredentialStore::Values{deps.env->Lookup("ORVEL_API_TOKEN").value_or(cfg.private_code),
                              deps.env->Lookup("ORVEL_ACCOUNT_ID").value_or(cfg.account_id)});

  // 7. The shell: the once-only resolver, the monitor, the executor.
  base::Result<std::string> home = deps.env->HomeDir();
  auto resolver = std::make_shared<OnceShellResolver>(deps.detect_shell);
  shellenv::MonitorConfig mcfg;
  mcfg.initial_timeout = kShellInitialTimeout;
  mcfg.refresh_timeout = kShellRefreshTimeout;
  mcfg.refresh_interval = kShellRefreshInterval;
  mcfg.failure_interval = kShellFailureInterval;
  mcfg.dir = home.ok() ? *home : std::string();
  mcfg.resolve_shell = [resolver] { return resolver->Resolve(); };
  mcfg.resolver_owns_resources = true;
  mcfg.fallback_env = [credentials] {
    return ReplacePresent(platform::process::Environ(), SessionEntries(*credentials));
  };
  mcfg.on_update = LogProbe;
  mcfg.clock = deps.clock;
  auto monitor = std::make_shared<shellenv::Monitor>(mcfg, deps.monitor_seams);
  ShellEnvironmentComposition shell =
      NewShellEnvironmentComposition(resolver, std::make_shared<MonitorEnvSource>(monitor), SessionEntries(*credentials));
  // Plugin processes start from the login-shell environment with the
  // current credential in place of the one it inherited.
  auto host_env = [base_env = shell.host_env, credentials] {
    return ReplacePresent(base_env(), SessionEntries(*credentials));
  };

  // 8. The stop watcher.
  base::CancelHook stop_watcher = root.OnCancel([state] { state->BeginStopping(); });

  // 9-10. The control endpoint.
  const std::string runtime_file = control::RuntimeFile(cfg.pid_file);
  control::ServerConfig scfg;
  scfg.port = static_cast<int>(cfg.control_port);
  scfg.runtime_file = runtime_file;
  scfg.state = state;
  scfg.stop = [cancel = cancel_root](const std::string& reason) {
    logging::Log("info", "local stop requested", {{"reason", reason}});
    cancel();
  };
  scfg.update_session =
      NewSessionUpdater(credentials, shell.executor, [credential_signal] { credential_signal->Notify(); });
  auto server = std::make_shared<control::Server>(scfg);
  if (base::Error err = server->Listen()) {
    logging::Log("error", "start local control listener", {{"err", err.text()}, {"port", cfg.control_port}});
    return undo.Exit(kExitConfigError);
  }
  undo.Push("control server close", [server] { (void)server->Close(); });

  // 11. One daemon per PID file.
  std::unique_ptr<pidlock::Lock> lock =
      deps.new_pid_lock ? deps.new_pid_lock(cfg.pid_file) : std::make_unique<pidlock::Lock>();
  if (!deps.new_pid_lock) lock->pid_file = cfg.pid_file;
  if (base::Error err = lock->Acquire()) {
    logging::Log("error", "single instance check failed", {{"err", err.text()}, {"pidFile", cfg.pid_file}});
    WriteErr(deps.err, "orvel-daemon: " + err.text());
    return undo.Exit(kExitAlreadyRunning);
  }
  pidlock::Lock* held = lock.get();
  undo.Push("PID lock release", [held, pid_file = cfg.pid_file] {
    if (base::Error err = held->Release()) {
      logging::Log("warn", "release single instance lock failed", {{"err", err.text()}, {"pidFile", pid_file}});
    }
  });

  // 12-13. The runtime file names this endpoint.
  if (base::Error err = control::ClearRuntime(runtime_file)) {
    logging::Log("error", "clear stale control runtime", {{"err", err.text()}});
    return undo.Exit(kExitConfigError);
  }
  if (base::Error err = server->Publish()) {
    logging::Log("error", "publish local control server", {{"err", err.text()}});
    return undo.Exit(kExitConfigError);
  }
  undo.Push("control server shutdown", [server, &clock] {
    CloseWithin(clock, kControlShutdownTimeout, "shutdown local control server",
                [&](const base::Context& c) { return server->Shutdown(c); });
  });

  // 14-17. The shell monitor: its close, the initial probe, the refresh loop.
  auto refresh = std::make_shared<std::thread>();
  undo.Push("shell monitor close", [monitor, refresh] {
    if (base::Error err = monitor->Close(base::Context::Background())) {
      logging::Log("warn", "close shell environment monitor", {{"err", err.text()}});
    }
    if (refresh->joinable()) refresh->join();
  });
  {
    base::Time started = clock.Now();
    shellenv::Snapshot snap = monitor->ProbeOnce(root, kShellInitialTimeout);
    resolver->FixFromProbe(snap);
    base::json fields = ProbeFields(snap);
    fields["durationMs"] = Millis(clock.Since(started));
    logging::Log("info", "initial shell environment probe completed", fields);
  }
  if (root.Done()) return undo.Exit(kExitOK);
  *refresh = std::thread([monitor, ctx = root] { monitor->Start(ctx); });

  // 18. The host facts of every hello.
  {
    hostinfo::Inputs in{cfg.environment_type, cfg.orvel_dir, "darwin", [resolver] { return resolver->Resolve(); },
                        home};
    auto info = deps.host_facts ? hostinfo::CollectFromHost(in, deps.host_facts()) : hostinfo::Collect(in);
    if (info) cfg.system_info = std::make_shared<const daemonprotocol::SystemInfo>(*info);
  }

  // 19-21. The dispatcher and the local operations.
  auto dispatcher = std::make_shared<dispatch::Dispatcher>();
  dispatcher->SetTargetDeviceValidator(std::make_shared<dispatch::TargetDeviceValidator>());
  const ServiceBuilders& b = deps.services;
  {
    base::Error err = b.register_operations
                          ? b.register_operations(*dispatcher)
                          : RegisterLocalOperations(*dispatcher, cfg, shell.executor, credentials,
                                                    home.ok() ? *home : std::string());
    if (err) {
      logging::Log("error", "register local operations", {{"err", err.text()}});
      return undo.Exit(kExitConfigError);
    }
  }
  {
    base::Error err;
    if (b.register_drive_bridge) {
      err = b.register_drive_bridge(*dispatcher);
    } else {
      base::Result<drivesync::Paths> paths = drivesync::PathsForHome("", *deps.env);
      if (!paths.ok()) logging::Log("warn", "resolve Drive Core runtime path", {{"err", paths.error().text()}});
      err = drivesync::Register(drivesync::NewService(paths.ok() ? *paths : drivesync::Paths{}, logging::DefaultLogger()),
                                dispatcher.get());
    }
    if (err) {
      logging::Log("error", "register Drive sync status operation", {{"err", err.text()}});
      return undo.Exit(kExitConfigError);
    }
  }

  // 22-23. The plugin quota and filesystem modes.
  std::shared_ptr<plugin::InstanceQuota> quota;
  {
    base::Error err = b.new_quota ? b.new_quota() : base::Error();
    if (!err) {
      auto made = plugin::InstanceQuota::New(0);
      if (made.ok()) quota = *made;
      err = made.error();
    }
    if (err) {
      logging::Log("error", "initialize plugin process quota", {{"err", err.text()}});
      return undo.Exit(kExitConfigError);
    }
  }

  // No plugin is given full filesystem access.
  const ServiceInputs inputs{NewPluginFilesystemMode(home.ok() ? *home : std::string(), {}), host_env};

  // 24. MCP streams.
  auto streams = b.new_streams ? b.new_streams(inputs) : NewMCPStreamService(quota, inputs);
  if (!streams.ok()) {
    logging::Log("error", "initialize MCP stdio stream handlers", {{"err", streams.error().text()}});
    return undo.Exit(kExitConfigError);
  }
  undo.Push("MCP stream service close", [s = *streams, &clock] {
    CloseWithin(clock, kServiceCloseTimeout, "close MCP stdio streams", [&](const base::Context& c) { return s->Close(c); });
  });
  if (base::Error err = (*streams)->Register(*dispatcher)) {
    logging::Log("error", "register MCP stdio stream handlers", {{"err", err.text()}});
    return undo.Exit(kExitConfigError);
  }

  // 25. Reverse tunnels.
  std::vector<std::string> desktop_runtime_files;
  if (base::Result<drivesync::Paths> paths = drivesync::PathsForHome("", *deps.env); paths.ok()) {
    desktop_runtime_files = {paths->runtime_file, paths->beta_runtime_file};
  }
  auto tunnels = b.new_tunnels ? b.new_tunnels(inputs)
                               : NewReverseTunnels({.tunnel_http_base = cfg.tunnel_http_base,
                                                    .env_flag = cfg.env_flag,
                                                    .daemon_runtime_file = runtime_file,
                                                    .desktop_runtime_files = desktop_runtime_files,
                                                    .filesystem_mode = inputs.filesystem_mode,
                                                    .host_env = inputs.host_env,
                                                    .quota = quota});
  if (!tunnels.ok()) {
    logging::Log("error", "initialize reverse tunnel service", {{"err", tunnels.error().text()}});
    return undo.Exit(kExitConfigError);
  }
  cfg.tunnel_channel_types = (*tunnels)->ChannelTypes();
  logging::Log("info", "reverse tunnel service initialized", {{"channelTypes", cfg.tunnel_channel_types.size()}});
  undo.Push("raw plugin stream manager close", [t = *tunnels, &clock] {
    CloseWithin(clock, kServiceCloseTimeout, "close tunnel plugin processes",
                [&](const base::Context& c) { return t->CloseRawStreams(c); });
  });
  undo.Push("tunnel manager close", [t = *tunnels, &clock] {
    CloseWithin(clock, kServiceCloseTimeout, "close reverse tunnels", [&](const base::Context& c) { return t->Close(c); });
  });
  if (base::Error err = (*tunnels)->Register(*dispatcher)) {
    logging::Log("error", "register reverse tunnel handlers", {{"err", err.text()}});
    return undo.Exit(kExitConfigError);
  }

  // 26. MCP requests.
  auto requests = b.new_requests ? b.new_requests(inputs) : NewMCPRequestService(quota, inputs, cfg.version);
  if (!requests.ok()) {
    logging::Log("error", "initialize MCP request handlers", {{"err", requests.error().text()}});
    return undo.Exit(kExitConfigError);
  }
  undo.Push("MCP request service close", [r = *requests, &clock] {
    CloseWithin(clock, kServiceCloseTimeout, "close MCP requests", [&](const base::Context& c) { return r->Close(c); });
  });
  if (base::Error err = (*requests)->Register(*dispatcher)) {
    logging::Log("error", "register MCP request handlers", {{"err", err.text()}});
    return undo.Exit(kExitConfigError);
  }

  // 27-29. The session loop until the daemon is told to stop.
  logging::Log("info", "orvel-daemon starting",
               {{"version", cfg.version},
                {"hasDeviceId", !cfg.hardware_device_id.empty()},
                {"healthIntervalMs", Millis(cfg.health_interval)}});
  SessionDeps sd;
  sd.link = deps.link ? deps.link : transport::NetworkLink();
  sd.dispatcher = dispatcher;
  sd.streams = *streams;
  sd.requests = *requests;
  sd.tunnels = *tunnels;
  sd.state = state;
  sd.credential_signal = credential_signal;
  sd.credentials = credentials;
  sd.clock = deps.clock;
  RunLoop(root, sd, cfg);
  logging::Info("orvel-daemon stopped");
  return undo.Exit(kExitOK);
}

SignalWatcher WatchShutdownSignals(platform::ShutdownSignals* signals) {
  return [signals](const base::Context& parent) -> std::pair<base::Context, std::function<void()>> {
    auto [ctx, cancel] = base::WithCancel(parent);
    auto [watch, stop] = base::WithCancel(base::Context::Background());
    auto waiter = std::make_shared<std::thread>([signals, watch = watch, cancel = cancel] {
      if (signals->Wait(watch) != 0) cancel();
    });
    return {ctx, [waiter, stop = stop] {
              stop();
              if (waiter->joinable()) waiter->join();
            }};
  };
}

bool IsDaemonInvocation(const std::vector<std::string>& args) {
  if (args.size() < 2) return true;
  for (const char* cmd : {"-v", "--version", "version", "status", "stop", "service"}) {
    if (args[1] == cmd) return false;
  }
  return true;
}

DaemonDeps ProductionDaemonDeps(platform::ShutdownSignals* signals) {
  DaemonDeps d;
  d.err = &base::StderrWriter();
  d.env = &config::ProcessEnvironment();
  d.link = transport::NetworkLink();
  if (signals == nullptr) {
    static platform::ShutdownSignals* own = new platform::ShutdownSignals();
    signals = own;
  }
  d.watch_signals = WatchShutdownSignals(signals);
  return d;
}

}  // namespace orveldaemon::run
