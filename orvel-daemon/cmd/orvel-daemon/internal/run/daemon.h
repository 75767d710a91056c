// The daemon's composition root: checks the prerequisites, builds every
// long-lived component in a fixed order, registers the undo step of each
// as soon as it exists, runs the gateway session loop until the daemon is
// told to stop (SIGINT, SIGTERM or the control endpoint's stop), then
// undoes everything in reverse order, each step with its own deadline.
//
// Everything outside the process is injected (signals, the gateway link,
// the PID lock, the shell probe, the services), so the whole start-up and
// shutdown runs in a test.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/config/config.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/config/environment.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/dispatch/dispatch.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/pidlock/pidlock.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/run/run.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/run/services.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/transport/link.h"
#include "orvel-daemon/internal/shellenv/monitor.h"
#include "platform/hostinfo/hostinfo.h"

namespace platform {
class ShutdownSignals;
}

namespace orveldaemon::run {

// The names of the undo steps, in the order a normal shutdown runs them.
inline const std::vector<std::string> kShutdownOrder = {
    "MCP request service close",
    "tunnel manager close",
    "raw plugin stream manager close",
    "MCP stream service close",
    "shell monitor close",
    "control server shutdown",
    "PID lock release",
    "control server close",
    "root context cancel",
};

// What the plugin-hosting services are built with.
struct ServiceInputs {
  // Plugin root to sandbox filesystem mode (1 workspace write, 2 full).
  std::function<int(const std::string& plugin_root)> filesystem_mode;
  // The environment plugin processes start from.
  std::function<std::vector<std::string>()> host_env;
};

// How each service is built; null members build the real ones (local
// operations, drive bridge, MCP services and reverse tunnels).
struct ServiceBuilders {
  // Null: the local operations (files, uploads, packages, shell commands).
  std::function<base::Error(dispatch::Dispatcher&)> register_operations;
  // Null: the drive bridge over the desktop runtime files under home.
  std::function<base::Error(dispatch::Dispatcher&)> register_drive_bridge;
  std::function<base::Error()> new_quota;
  std::function<base::Result<std::shared_ptr<StreamService>>(const ServiceInputs&)> new_streams;
  std::function<base::Result<std::shared_ptr<TunnelService>>(const ServiceInputs&)> new_tunnels;
  std::function<base::Result<std::shared_ptr<RequestService>>(const ServiceInputs&)> new_requests;
};

// A context that ends on SIGINT or SIGTERM, under parent, and the function
// that stops watching.
using SignalWatcher = std::function<std::pair<base::Context, std::function<void()>>(const base::Context& parent)>;

struct DaemonDeps {
  base::Writer* err = nullptr;             // standard error
  config::Environment* env = nullptr;      // read at start-up only
  std::shared_ptr<transport::GatewayLink> link;
  base::Clock* clock = nullptr;            // null: the system clock
  SignalWatcher watch_signals;
  std::function<std::unique_ptr<pidlock::Lock>(const std::string& pid_file)> new_pid_lock;  // null: pidlock::Lock
  std::function<base::Result<shellenv::Shell>()> detect_shell;  // null: detection
  shellenv::Monitor::Seams monitor_seams;
  std::function<platform::hostinfo::Facts()> host_facts;  // null: this host's
  ServiceBuilders services;
  // Hears the name of each undo step before it runs (see kShutdownOrder).
  std::function<void(const std::string&)> on_undo;
};

int RunConfiguredDaemon(const SandboxCheckFunc& check, const config::Config& cfg, const DaemonDeps& deps);

// SIGINT and SIGTERM through signals (which must have been created before
// any thread started).
SignalWatcher WatchShutdownSignals(platform::ShutdownSignals* signals);

// The process's own streams, environment, network link, signals (created
// at the first call) and the daemon's own services.
DaemonDeps ProductionDaemonDeps(platform::ShutdownSignals* signals);

// Whether args run the daemon itself (not version, status, stop or
// service), so main knows to take over the shutdown signals first.
bool IsDaemonInvocation(const std::vector<std::string>& args);

// The sandbox filesystem mode of a plugin root: 2 (full access) for a
// managed plugin release under home whose id is in full_access_ids, else
// 1 (workspace write). home counts only when absolute.
std::function<int(const std::string& plugin_root)> NewPluginFilesystemMode(std::string home_dir,
                                                                          std::vector<std::string> full_access_ids);

}  // namespace orveldaemon::run
