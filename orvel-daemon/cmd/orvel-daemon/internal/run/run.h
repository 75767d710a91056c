// The entry of orvel-daemon: command routing, the daemon's options and
// the optional log file.
//
// Run looks only at the first argument after the program path: "-v",
// "--version" and "version" print the version; "status", "stop" and
// "service" go to their subcommands; anything else is parsed as daemon
// options, after which the sandbox self-check is answered or the daemon
// runner is called. The sandbox check, the daemon runner and the
// subcommands are passed in, so the entry runs without the real ones.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/config/config.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/config/environment.h"

namespace orveldaemon::run {

inline constexpr std::string_view kVersion = config::kVersion;

// Exit statuses of the daemon command.
inline constexpr int kExitOK = 0;
inline constexpr int kExitOperationFailed = 1;  // status, stop or service failed
inline constexpr int kExitConfigError = 2;
inline constexpr int kExitAlreadyRunning = 3;
inline constexpr int kExitSandboxNotReady = 4;

// "sandbox check requested": --check-sandbox was given.
extern const base::Error ErrSandboxCheckRequested;

// The platform sandbox check result; JSON members "ready", "backend" and,
// when non-empty, "bwrap", "errorCode", "error", "detail".
struct SandboxCheckResult {
  bool ready = false;
  std::string backend;
  std::string bwrap;
  std::string error_code;
  std::string error;
  std::string detail;
};

using SandboxCheckFunc = std::function<SandboxCheckResult(const base::Context&)>;
using ConfiguredDaemonRunner = std::function<int(const SandboxCheckFunc&, const config::Config&)>;
// A subcommand: the arguments after its name, standard output, standard
// error; returns the exit status.
using Subcommand = std::function<int(const std::vector<std::string>&, base::Writer&, base::Writer&)>;

struct Runtime {
  base::Writer* out = nullptr;
  base::Writer* err = nullptr;
  config::Environment* env = nullptr;
  SandboxCheckFunc check_sandbox;
  ConfiguredDaemonRunner run_configured;
  Subcommand status;
  Subcommand stop;
  Subcommand service;
};

// The process's own streams and environment, with the commands this build
// provides.
Runtime ProductionRuntime();

// args[0] is the program path. Returns the exit status.
int Run(const std::vector<std::string>& args);
int Run(const std::vector<std::string>& args, const Runtime& rt);

// Parses the daemon options, answers --check-sandbox and help, installs
// the log file when configured and calls the daemon runner.
int RunAfterConfigValidation(const std::vector<std::string>& args, const Runtime& rt);

// Writes the check result as one JSON line to output; 0 when ready, else 4.
int WriteSandboxCheck(const base::Context& ctx, base::Writer& output, base::Writer& err,
                      const SandboxCheckFunc& check);

// Builds the configuration from the environment and the options in args
// (args[0] is the program path). Parser errors and the usage text go to
// output. Returns ErrHelp for a help request and ErrSandboxCheckRequested
// for --check-sandbox. Exports ORVEL_API_TOKEN, ORVEL_ACCOUNT_ID and
// ORVEL_DAEMON_ENVIRONMENT_TYPE into env as the options require.
base::Result<config::Config> LoadConfigWithOutput(const std::vector<std::string>& args, base::Writer& output,
                                                  config::Environment& env);

// "fragment reassembly timeout %s is below minimum %s ..." below 84 s.
base::Error ValidateReassemblyTimeout(base::Duration d);

}  // namespace orveldaemon::run
