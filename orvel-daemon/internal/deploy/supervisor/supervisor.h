// A small service supervisor: it validates the description of one per-user
// agent (`Service`), renders it for the host's service manager, installs
// the definition atomically (a 0600 staging file flushed and renamed over
// the definition) and drives the manager's command line tool.
//
// Two back ends: "launchd" (a property list in ~/Library/LaunchAgents and
// launchctl in the GUI login domain) and "systemd-user" (a unit in the
// user's systemd configuration, the environment in a separate 0600 file,
// and `systemctl --user`). The tool's path is a constructor parameter, so a
// recording runner drives either back end anywhere.
//
// Captured values (the environment holds credentials) never appear in an
// error: errors name the offending variable only.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sentinel.h"

namespace orveldaemon::deploy::supervisor {

inline const base::Error ErrInvalidService = base::NewSentinel("supervisor: invalid service");
inline const base::Error ErrUnsupported = base::NewSentinel("supervisor: unsupported host");
inline const base::Error ErrCommandNotRun = base::NewSentinel("supervisor: service manager command did not run");

struct Service {
  std::string name;         // the job's label and the definition's file name
  std::string description;  // validated; not written by launchd
  std::string program;      // absolute path of the executable
  std::vector<std::string> args;
  std::string working_dir;  // absolute, optional
  std::map<std::string, std::string> env;
  std::string log_file;  // absolute, optional: standard output and error
};

// Runs one program without a shell: its standard output and error together,
// also when it fails.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual base::Error Run(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                          std::string* output) = 0;
};

// The real runner. A program that did not start: "<program>: <ErrCommandNotRun>:
// <cause>"; a failing exit: "<program>: <exit error>[: <hint of the output>]",
// with the context's error in between when the context ended first.
std::shared_ptr<Runner> ExecRunner();

// The hint made of a failed command's output: trimmed, cut to 400 bytes
// (invalid UTF-8 dropped, "…" appended) and line feeds as "; ".
std::string OutputHint(std::string_view output);

struct Options {
  std::shared_ptr<Runner> runner;  // default ExecRunner()
  std::string home_dir;            // default the user's home directory
  std::string config_dir;          // systemd-user: where the unit goes
  std::string system_unit_dir;     // for system-wide managers; unused
  std::string uid;                 // decimal; default the real user id
};

struct State {
  bool installed = false;
  bool running = false;
  int64_t pid = 0;
  std::string definition;  // holds the captured credentials: never print it
};

using Kind = std::string;
inline constexpr std::string_view kLaunchd = "launchd";
inline constexpr std::string_view kSystemdUser = "systemd-user";

class Supervisor {
 public:
  virtual ~Supervisor() = default;
  virtual std::string Definition() const = 0;
  virtual base::Error Install(const base::Context& ctx) = 0;
  virtual Kind GetKind() const = 0;
  virtual base::Error Restart(const base::Context& ctx) = 0;
  virtual base::Error Start(const base::Context& ctx) = 0;
  // The state in *out, filled as far as it got also on an error.
  virtual base::Error Status(const base::Context& ctx, State* out) = 0;
  virtual base::Error Stop(const base::Context& ctx) = 0;
  virtual base::Error Uninstall(const base::Context& ctx) = 0;
};

// Checks a service description; errors wrap ErrInvalidService.
base::Error Validate(const Service& s);

// The launchd back end (the host's on macOS).
base::Result<std::unique_ptr<Supervisor>> NewLaunchd(const Service& s, const Options& o,
                                                     std::string launchctl = "/bin/launchctl");
// The systemd user back end (the host's on Linux).
base::Result<std::unique_ptr<Supervisor>> NewSystemdUser(const Service& s, const Options& o,
                                                         std::string systemctl = "/usr/bin/systemctl");
// The host's back end: launchd on macOS, systemd-user elsewhere.
base::Result<std::unique_ptr<Supervisor>> New(const Service& s, const Options& o);

// The launchd property list of a service.
std::string RenderPlist(const Service& s);
// The first "\tpid = N" line (one leading tab, N > 0) of `launchctl print`; 0 when none.
int64_t PidFromPrint(std::string_view output);

// The systemd unit of a service whose environment is read from env_file
// (none when empty), and the environment file's text.
std::string RenderUnit(const Service& s, const std::string& env_file);
std::string RenderEnvironmentFile(const std::map<std::string, std::string>& env);

// Writes text to path through a 0600 staging file ".supervisor-*" in the
// same directory (created 0755 when missing): flushed, closed, renamed over
// path. No staging file is left on any failure.
base::Error WriteAtomically(const std::string& path, std::string_view text, mode_t dir_mode = 0755);

}  // namespace orveldaemon::deploy::supervisor
