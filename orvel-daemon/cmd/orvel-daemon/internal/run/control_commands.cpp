#include "orvel-daemon/cmd/orvel-daemon/internal/run/control_commands.h"

#include <signal.h>

#include <cerrno>
#include <thread>

#include "orvel-daemon/cmd/orvel-daemon/internal/config/config.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/pidlock/pidlock.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/run/flags.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/run/run.h"

namespace orveldaemon::run {
namespace {

constexpr auto kCallTimeout = std::chrono::seconds(2);
constexpr auto kTick = std::chrono::milliseconds(50);
constexpr auto kForceStopWait = std::chrono::seconds(5);

class SystemProcess final : public ControlProcess {
 public:
  base::Result<int> PID(const std::string& path) override { return pidlock::ReadPID(path); }
  bool IsAlive(int pid) override { return pidlock::IsProcessAlive(pid); }
  bool IsDaemon(int pid) override { return pidlock::IsDaemonProcess(pid); }
  base::Error Kill(int pid) override {
    if (pid <= 0) return base::NewError("invalid pid");
    if (::kill(pid, SIGKILL) != 0) return base::ErrnoError("kill", errno);
    return {};
  }
};

class ClientCaller final : public ControlCaller {
 public:
  base::Error Call(const base::Context& ctx, int port, const std::string& method, const base::json& params,
                   base::json* result) override {
    return control::Client{}.Call(ctx, port, method, params, result);
  }
};

base::Error CallWithDeadline(const base::Context& ctx, const ControlDeps& deps, int port, const std::string& method,
                             const base::json& params, base::json* result) {
  auto [call_ctx, cancel] = base::WithTimeout(ctx, kCallTimeout);
  base::Error err = deps.caller->Call(call_ctx, port, method, params, result);
  cancel();
  return err;
}

// Reads the runtime file and checks that the endpoint speaks for pid.
base::Result<std::pair<int, control::Snapshot>> ReachDaemon(const base::Context& ctx, const ControlDeps& deps,
                                                            const std::string& pid_file, int pid) {
  base::Result<control::Runtime> rt = control::ReadRuntime(control::RuntimeFile(pid_file));
  if (!rt.ok()) {
    return base::Errorf("daemon process {} is running but control endpoint is unavailable: {}", pid, rt.error());
  }
  base::json answer;
  BASE_RETURN_IF_ERROR(CallWithDeadline(ctx, deps, rt->port, "daemon.healthCheck", base::json::object(), &answer));
  BASE_TRY(control::Snapshot snap, control::SnapshotFromJSON(answer));
  if (snap.pid != pid) return base::Errorf("control endpoint PID {} does not match daemon PID {}", snap.pid, pid);
  return std::make_pair(rt->port, snap);
}

std::string PIDFileFromEnv(const config::Environment& env) { return config::FromEnv(env).pid_file; }

}  // namespace

std::shared_ptr<ControlProcess> SystemControlProcess() { return std::make_shared<SystemProcess>(); }
std::shared_ptr<ControlCaller> ClientControlCaller() { return std::make_shared<ClientCaller>(); }

base::Result<DiscoveredDaemon> DiscoverDaemon(const ControlDeps& deps, const std::string& pid_file) {
  if (pid_file.empty()) return base::NewError("PID file is not configured");
  base::Result<int> pid = deps.process->PID(pid_file);
  if (!pid.ok()) {
    if (pidlock::IsNotExist(pid.error())) return DiscoveredDaemon{};
    return pid.error();
  }
  return DiscoveredDaemon{*pid, deps.process->IsAlive(*pid)};
}

base::Result<control::Snapshot> QueryStatus(const base::Context& ctx, const ControlDeps& deps,
                                            const std::string& pid_file) {
  BASE_TRY(DiscoveredDaemon d, DiscoverDaemon(deps, pid_file));
  if (!d.running) return control::Snapshot{std::string(control::kStatusStopped), 0};
  BASE_TRY(auto reached, ReachDaemon(ctx, deps, pid_file, d.pid));
  return reached.second;
}

bool WaitForDaemonExit(const base::Context& ctx, const ControlDeps& deps, int pid, base::Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (!deps.process->IsAlive(pid)) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline || ctx.Done()) return false;
    auto wait = std::min<std::chrono::steady_clock::duration>(kTick, deadline - now);
    if (base::Sleep(ctx, std::chrono::duration_cast<base::Duration>(wait))) return false;
  }
}

base::Error StopDaemon(const base::Context& ctx, const ControlDeps& deps, const std::string& pid_file,
                       base::Duration timeout) {
  BASE_TRY(DiscoveredDaemon d, DiscoverDaemon(deps, pid_file));
  if (!d.running) return {};
  BASE_TRY(auto reached, ReachDaemon(ctx, deps, pid_file, d.pid));
  base::json answer;
  base::json params = {{"reason", "cli requested stop"}, {"expectedPid", d.pid}};
  if (base::Error err = CallWithDeadline(ctx, deps, reached.first, "daemon.stop", params, &answer)) {
    if (!deps.process->IsAlive(d.pid)) return {};
    return err;
  }
  auto ok = answer.is_object() ? answer.find("ok") : answer.end();
  if (!answer.is_object() || ok == answer.end() || !ok->is_boolean() || !ok->get<bool>()) {
    return base::NewError("daemon rejected stop request");
  }
  if (WaitForDaemonExit(ctx, deps, d.pid, timeout)) return {};
  base::Result<int> again = deps.process->PID(pid_file);
  if (!again.ok()) {
    if (pidlock::IsNotExist(again.error())) return {};
    return base::Errorf("daemon {} did not exit and its PID file cannot be verified: {}", d.pid, again.error());
  }
  if (*again != d.pid) return {};
  if (!deps.process->IsDaemon(d.pid)) {
    return base::Errorf("daemon {} did not exit and its process identity cannot be verified", d.pid);
  }
  if (base::Error err = deps.process->Kill(d.pid)) return base::Errorf("force stop daemon {}: {}", d.pid, err);
  if (WaitForDaemonExit(ctx, deps, d.pid, kForceStopWait)) return {};
  return base::Errorf("daemon {} did not exit after force stop", d.pid);
}

int RunStatus(const std::vector<std::string>& args, base::Writer& out, base::Writer& err,
              const config::Environment& env, const ControlDeps& deps) {
  FlagSet fs("orvel-daemon status", err);
  bool json = false;
  fs.Bool("json", &json, "print status as JSON");
  if (fs.Parse(args) || !fs.Args().empty()) return kExitConfigError;
  base::Result<control::Snapshot> snap = QueryStatus(base::Context::Background(), deps, PIDFileFromEnv(env));
  if (!snap.ok()) {
    (void)err.Write("orvel-daemon status: " + snap.error().text() + "\n");
    return kExitOperationFailed;
  }
  if (json) {
    (void)out.Write(base::MarshalJSON(control::ToJSON(*snap)) + "\n");
  } else if (snap->pid > 0) {
    (void)out.Write(snap->status + " (pid " + std::to_string(snap->pid) + ")\n");
  } else {
    (void)out.Write(snap->status + "\n");
  }
  return snap->status == control::kStatusRunning ? kExitOK : kExitAlreadyRunning;
}

int RunStop(const std::vector<std::string>& args, base::Writer& out, base::Writer& err,
            const config::Environment& env, const ControlDeps& deps) {
  FlagSet fs("orvel-daemon stop", err);
  base::Duration timeout = std::chrono::seconds(5);
  fs.Duration("timeout", &timeout, "graceful stop timeout");
  if (fs.Parse(args) || !fs.Args().empty()) return kExitConfigError;
  if (timeout <= base::Duration(0)) {
    (void)err.Write("orvel-daemon stop: timeout must be positive\n");
    return kExitConfigError;
  }
  if (base::Error e = StopDaemon(base::Context::Background(), deps, PIDFileFromEnv(env), timeout)) {
    (void)err.Write("orvel-daemon stop: " + e.text() + "\n");
    return kExitOperationFailed;
  }
  (void)out.Write("stopped\n");
  return kExitOK;
}

}  // namespace orveldaemon::run
