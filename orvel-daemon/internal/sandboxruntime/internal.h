// Internals of the sandbox runtime shared by its parts and its tests:
// validated plans, path inspection and the sandbox command line.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "orvel-daemon/internal/sandboxruntime/sandboxruntime.h"

namespace orveldaemon::sandboxruntime::internal {

inline constexpr std::string_view kPlatform = "darwin";
inline constexpr std::string_view kMarkerPrefix = "ORVEL_SANDBOX=";
inline constexpr int kMaxSymlinkHops = 40;

// The sandbox-exec program run for every sandboxed command.
const std::string& SandboxExecPath();
// Replaces SandboxExecPath for the rest of the process (tests).
void SetSandboxExecPathForTest(std::string path);

// The current user's home directory from the user database.
std::string UserHomeDirectory();
// Replaces the user database lookup (tests); nullptr restores it.
using UserHomeFunc = std::string (*)();
UserHomeFunc& UserHomeOverride();

struct PlanPath {
  std::string logical;
  std::string real;
  bool exists = false;
};

struct PreparedRule {
  PlanPath path;
  PathPermission permission = PathPermission::kDeny;
  std::vector<std::string> options;
};

struct PreparedPlan {
  Plan plan;
  PlanPath dir;
  std::vector<PlanPath> writable_roots;
  std::vector<PlanPath> readable_roots;
  std::vector<PreparedRule> rules;
  SandboxType sandbox = SandboxType::kUnspecified;
};

struct CommandSpec {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string dir;
};

base::Error NewError(std::string_view code, std::string message, std::string dir, SandboxType sandbox,
                     base::Error cause = {});

base::Result<PreparedPlan> PrepareForPlatform(std::string_view platform, const Plan& plan);
base::Result<PlanPath> InspectPath(const std::string& path, bool must_exist);
base::Result<std::string> ResolveExistingPrefix(const std::string& path);
bool PathWithinRoot(const std::string& path, const std::string& root);
PathPermission EffectiveCustomPermission(const std::string& path, const std::vector<PreparedRule>& rules);

struct SeatbeltDefinition {
  std::string key;
  std::string value;
};
std::pair<std::string, std::vector<SeatbeltDefinition>> BuildSeatbeltProfile(const PreparedPlan& p,
                                                                               const std::string& executable);
base::Result<CommandSpec> CommandForSandbox(const PreparedPlan& p);
base::Result<CommandSpec> CommandForPlan(const PreparedPlan& p);
// The command line that starts cmd: for our own sandbox-exec, the bwrap
// command it would run, started in its place; cmd's own where sandbox-exec
// has to run (it would refuse, and says why) or the tool was replaced.
std::vector<std::string> LaunchArgv(const CommandSpec& cmd);
std::vector<std::string> DaemonEnvironment();

struct RunHooks {
  base::Error cleanup_err;
};
std::pair<Result, base::Error> RunCommand(const base::Context& ctx, const PreparedPlan& p, const CommandSpec& cmd,
                                          const RunHooks& hooks = {});

}  // namespace orveldaemon::sandboxruntime::internal
