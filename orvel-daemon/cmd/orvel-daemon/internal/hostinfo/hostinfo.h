// Collects the host description the daemon sends with its hello: the
// platform's host facts plus the daemon's own directories, the user's
// home directory and the shell the start-up probe settled on, normalised
// for the platform. Each of the eight facts is logged as present, absent
// or failed ("daemon system info collection"), so an operator can tell a
// host that hides a fact from one where reading it broke.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "orvel-daemon/internal/daemonprotocol/hello.h"
#include "orvel-daemon/internal/shellenv/shellenv.h"
#include "platform/hostinfo/hostinfo.h"

namespace orveldaemon::hostinfo {

struct Inputs {
  std::string environment_type;
  std::string orvel_dir;
  std::string platform;  // the build's platform, "darwin"
  // The process-wide shell resolution; null or an error: no shell.
  std::function<base::Result<shellenv::Shell>()> resolve_shell;
  // The user's home directory lookup.
  base::Result<std::string> home_dir = std::string();
};

struct Observation {
  std::string field;
  std::string result;  // "present", "absent" or "failure"
  friend bool operator==(const Observation&, const Observation&) = default;
};

// Always eight rows: environment_type, hostname, os_name, os_version,
// kernel_version, home_dir, orvel_dir, shell. A row is "failure" when its
// fact could not be read, else "present" when the normalised record has
// it, else "absent" (also for values the normalisation dropped).
std::vector<Observation> Observations(const platform::hostinfo::Facts& host,
                                      const std::optional<daemonprotocol::SystemInfo>& info, bool shell_failed,
                                      bool home_failed);

// The normalised record from the given host facts (none when nothing
// remains), with the observations logged.
std::optional<daemonprotocol::SystemInfo> CollectFromHost(const Inputs& in, const platform::hostinfo::Facts& host);
// CollectFromHost over this host's facts.
std::optional<daemonprotocol::SystemInfo> Collect(const Inputs& in);

}  // namespace orveldaemon::hostinfo
