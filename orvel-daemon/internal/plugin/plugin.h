// Plugin hosting: the coded refusals of every hosting component, and launch
// preparation, which turns one stdio MCP server entry of a loaded package
// into a StdioLaunch — the resolved, validated description of one sandboxed
// server process: absolute command, arguments, sorted environment, working
// directory, per-plugin data and scratch directories, sandbox policy.
//
// Callers Load the package a request names, build PrepareOptions with
// OfficialStdioPrepareOptionsWithHostEnv and call PrepareStdio; whatever
// starts the server then takes the launch's ProcessPlan or MCPSpec.
// Preparation creates the data directory and, in workspace-write mode, the
// private scratch directory "orvel-plugin-<16 hex>-<uid>" under the scratch
// root (mode 0700, owned by the daemon's user, never a link); it starts
// nothing and removes nothing.
//
// Thread safety: Package and StdioLaunch are immutable values; Load and
// PrepareStdio share no state and run concurrently (two preparations of
// one plugin may create the same directories at once).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "orvel-daemon/internal/mcp/manager.h"
#include "orvel-daemon/internal/plugin/spec/spec.h"
#include "orvel-daemon/internal/sandboxruntime/sandboxruntime.h"

namespace orveldaemon::plugin {

// The hosting catalogue (PLUGIN_* codes).
extern const base::Error ErrInvalidInstanceKey;
extern const base::Error ErrInvalidRequest;
extern const base::Error ErrCoordinatorClosed;
extern const base::Error ErrInstanceNotFound;
extern const base::Error ErrInstanceConflict;
extern const base::Error ErrTooManyInstances;
extern const base::Error ErrInstanceExited;
extern const base::Error ErrUnsupportedMethod;
extern const base::Error ErrRequestConflict;
extern const base::Error ErrRequestTimeout;
extern const base::Error ErrInvalidPreparation;
extern const base::Error ErrServerNotFound;
extern const base::Error ErrServerInvalid;
extern const base::Error ErrUnsupportedTransport;
extern const base::Error ErrUnsupportedCommand;  // raised nowhere here; kept for the wire tables
extern const base::Error ErrOverlappingRoots;
extern const base::Error ErrStreamManagerClosed;
extern const base::Error ErrStreamNotFound;
extern const base::Error ErrStreamClosed;
extern const base::Error ErrStreamInactivityTimeout;
extern const base::Error ErrStreamDeliveryFailed;
extern const base::Error ErrInvalidStreamOptions;
extern const base::Error ErrInvalidStreamMessage;

// Plain refusals of preparation (no code of their own).
extern const base::Error ErrCommandNotFound;   // "plugin: command was not found"
extern const base::Error ErrScratchUnusable;   // "plugin: scratch directory is unusable"

// JSON Pointer escaping of one token ("~" → "~0", "/" → "~1").
std::string EscapePointer(std::string_view token);

using FSMode = sandboxruntime::FSMode;
using Diagnostic = spec::Diagnostic;

// The host variables a plugin server inherits, in this order.
inline constexpr std::string_view kCoreEnvNames[] = {
    "PATH",   "HOME",     "SHELL", "USER", "LOGNAME",
    "LANG",   "LC_ALL",   "LC_CTYPE", "TERM", "TZ",
    "__CF_USER_TEXT_ENCODING", "ORVEL_DAEMON_ENVIRONMENT_TYPE", "ORVEL_RUNTIME_PATH"};
inline constexpr size_t kMaxLaunchPathEntries = 1024;

struct PrepareOptions {
  std::string server_name;
  std::string data_dir;  // absolute; created when missing
  std::map<std::string, std::string> base_env;
  FSMode fs_mode = FSMode::kWorkspaceWrite;  // workspace-write or full-access
  std::string scratch_root;  // required in workspace-write, forbidden otherwise
};

// The options of a request: the 13 core variables of host_env ("NAME=value"
// entries, the last of a name winning), full-access also keeping its
// TMPDIR; workspace-write places its scratch directory under the daemon's
// own TMPDIR, else /tmp.
PrepareOptions OfficialStdioPrepareOptionsWithHostEnv(std::string_view server_name, std::string_view data_dir,
                                                      FSMode mode, const std::vector<std::string>& host_env);

// The identity of one hosted server instance.
struct InstanceKey {
  std::string stream_id;
  std::string plugin_root;
  std::string server_name;
  // Every field set and an absolute plugin root, else ErrInvalidInstanceKey.
  base::Error Validate() const;
  bool operator==(const InstanceKey&) const = default;
};

class Package;

class StdioLaunch {
 public:
  StdioLaunch() = default;  // empty: refused by ProcessPlan and MCPSpec

  const std::string& PluginName() const { return plugin_name_; }
  const std::string& PluginVersion() const { return plugin_version_; }
  const std::string& ServerName() const { return server_name_; }
  const std::string& PluginRoot() const { return plugin_root_; }
  const std::string& PluginData() const { return plugin_data_; }
  const std::string& ScratchDir() const { return scratch_dir_; }
  const std::string& Command() const { return command_; }
  const std::optional<std::vector<std::string>>& Args() const { return args_; }
  const std::vector<std::string>& Env() const { return env_; }
  const std::string& Dir() const { return dir_; }
  std::vector<Diagnostic> Diagnostics() const { return diagnostics_; }
  sandboxruntime::Policy SandboxPolicy() const { return policy_; }

  InstanceKey Key(std::string_view stream_id) const;
  // What the sandbox runner starts: argv = command and args.
  base::Result<sandboxruntime::ProcessPlan> ProcessPlan() const;
  // The server's launch for the MCP process manager; its stderr sink,
  // notification callback and starter are left to the caller.
  base::Result<mcp::Spec> MCPSpec(std::string_view process_id) const;
  // SHA-256 of the eleven launch fields (diagnostics left out): equal for
  // equal launches, different when any field differs. Compared inside one
  // daemon only. Taken once, when PrepareStdio makes the launch: the pool
  // keys every call by it.
  std::array<uint8_t, 32> Fingerprint() const;
  // The launch came from PrepareStdio and its policy is one of the two it
  // makes; ErrInvalidPreparation otherwise.
  base::Error Validate() const;

 private:
  friend class Package;
  std::string plugin_name_, plugin_version_, server_name_, plugin_root_, plugin_data_, scratch_dir_, command_;
  std::optional<std::vector<std::string>> args_;
  std::vector<std::string> env_;
  bool env_present_ = false;
  std::string dir_;
  sandboxruntime::Policy policy_;
  std::vector<Diagnostic> diagnostics_;
  std::optional<std::array<uint8_t, 32>> fingerprint_;  // of the fields above, set last

  std::array<uint8_t, 32> ComputeFingerprint() const;
};

class Package {
 public:
  Package() = default;  // empty: refused by PrepareStdio
  const spec::Plugin* Parsed() const { return parsed_.get(); }
  // nullopt when the package has none.
  std::optional<std::vector<Diagnostic>> Diagnostics() const;
  base::Result<StdioLaunch> PrepareStdio(const PrepareOptions& opts) const;

 private:
  friend base::Result<Package> Load(std::string_view root);
  std::shared_ptr<const spec::Plugin> parsed_;
};

// spec::Load; its error unchanged.
base::Result<Package> Load(std::string_view root);

}  // namespace orveldaemon::plugin
