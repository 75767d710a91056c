// The reverse tunnels as the start-up builds them: the reverse dialer over
// the configured tunnel origin, the TCP, Unix and plugin stdio openers (the
// last over an opaque stream manager on the raw stdio backend), one tunnel
// manager advertising the TCP and Unix types, and "tunnel/open".
#pragma once

#include "orvel-daemon/internal/plugin/quota.h"

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/config/config.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/run/services.h"

namespace orveldaemon::run {

struct TunnelInputs {
  std::string tunnel_http_base;
  std::string env_flag;
  // The daemon's control runtime file and the desktop runtime files, whose
  // ports no tunnel may reach.
  std::string daemon_runtime_file;
  std::vector<std::string> desktop_runtime_files;
  std::function<int(const std::string& plugin_root)> filesystem_mode;
  std::function<std::vector<std::string>()> host_env;
  std::string extra_ca_pem;  // trusted beside the default verify paths (tests)
  // The daemon-wide plugin instance quota; null: one of the tunnels' own.
  std::shared_ptr<plugin::InstanceQuota> quota;
};

base::Result<std::shared_ptr<TunnelService>> NewReverseTunnels(const TunnelInputs& in);

}  // namespace orveldaemon::run
