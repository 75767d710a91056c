// The "status" and "stop" subcommands: find the daemon through its PID
// file, reach it through the control endpoint named by the runtime file
// beside it, and act only when both name the same process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "base/result.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/config/environment.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/control/control.h"

namespace orveldaemon::run {

// What the commands need of the operating system.
class ControlProcess {
 public:
  virtual ~ControlProcess() = default;
  virtual base::Result<int> PID(const std::string& path) = 0;
  virtual bool IsAlive(int pid) = 0;
  virtual bool IsDaemon(int pid) = 0;  // the strict identity test
  virtual base::Error Kill(int pid) = 0;
};
std::shared_ptr<ControlProcess> SystemControlProcess();

// What the commands need of the endpoint.
class ControlCaller {
 public:
  virtual ~ControlCaller() = default;
  virtual base::Error Call(const base::Context& ctx, int port, const std::string& method, const base::json& params,
                           base::json* result) = 0;
};
std::shared_ptr<ControlCaller> ClientControlCaller();

struct ControlDeps {
  std::shared_ptr<ControlProcess> process;
  std::shared_ptr<ControlCaller> caller;
};

struct DiscoveredDaemon {
  int pid = 0;
  bool running = false;
};
base::Result<DiscoveredDaemon> DiscoverDaemon(const ControlDeps& deps, const std::string& pid_file);
base::Result<control::Snapshot> QueryStatus(const base::Context& ctx, const ControlDeps& deps,
                                            const std::string& pid_file);
base::Error StopDaemon(const base::Context& ctx, const ControlDeps& deps, const std::string& pid_file,
                       base::Duration timeout);
// True when the process ended within timeout; tests at once, then every
// 50 ms.
bool WaitForDaemonExit(const base::Context& ctx, const ControlDeps& deps, int pid, base::Duration timeout);

int RunStatus(const std::vector<std::string>& args, base::Writer& out, base::Writer& err,
              const config::Environment& env, const ControlDeps& deps);
int RunStop(const std::vector<std::string>& args, base::Writer& out, base::Writer& err,
            const config::Environment& env, const ControlDeps& deps);

}  // namespace orveldaemon::run
