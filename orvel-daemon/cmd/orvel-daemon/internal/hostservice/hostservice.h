// `orvel-daemon service install|restart|uninstall`: installs the daemon as
// a per-user agent of the host's service manager (launchd on macOS, the
// systemd user manager on Linux), restarts it from its installed
// definition, or removes it. `install` captures the daemon's settings from
// the installer's environment into the definition.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/config/environment.h"
#include "orvel-daemon/internal/deploy/supervisor/supervisor.h"

namespace orveldaemon::hostservice {

namespace supervisor = orveldaemon::deploy::supervisor;

// The variables `install` captures, in this order.
inline constexpr std::array<std::string_view, 28> kCapturedNames = {
    "ORVEL_DAEMON_PRIVATE_CODE",
    "ORVEL_API_TOKEN",
    "ORVEL_ACCOUNT_ID",
    "ORVEL_DAEMON_HANDSHAKE_URL",
    "ORVEL_DAEMON_VELMORA_URL",
    "ORVEL_DAEMON_ENV",
    "ORVEL_DAEMON_ENVIRONMENT_TYPE",
    "ORVEL_DAEMON_LOG_FILE",
    "ORVEL_DAEMON_DEVICE_ID_FILE",
    "ORVEL_HARDWARE_DID",
    "ORVEL_DAEMON_REASSEMBLY_TIMEOUT_MS",
    "ORVEL_DAEMON_MAX_INFLIGHT_GROUPS",
    "ORVEL_DAEMON_MAX_REASSEMBLY_BYTES",
    "ORVEL_DAEMON_MAX_INFLIGHT_FRAGMENT_SENDS",
    "ORVEL_DAEMON_PID_FILE",
    "ORVEL_DAEMON_REQUIRE_SANDBOX",
    "ORVEL_DAEMON_UPLOAD_MAX_FILE_BYTES",
    "PATH",
    "HTTP_PROXY",
    "HTTPS_PROXY",
    "NO_PROXY",
    "ALL_PROXY",
    "http_proxy",
    "https_proxy",
    "no_proxy",
    "all_proxy",
    "SSL_CERT_FILE",
    "SSL_CERT_DIR",
};

// The daemon's service for a home directory; with env, "HOME" and every
// captured variable that is set (also when empty).
supervisor::Service ServiceForHome(const std::string& home, const config::Environment* env);

using ManagerFactory =
    std::function<base::Result<std::unique_ptr<supervisor::Supervisor>>(const supervisor::Service&,
                                                                        const supervisor::Options&)>;

// The command with the arguments after "service": its exit status.
int Run(const std::vector<std::string>& args, base::Writer& out, base::Writer& err, const config::Environment& env,
        const ManagerFactory& new_manager);

// The same with the host's service manager.
int Run(const std::vector<std::string>& args, base::Writer& out, base::Writer& err, const config::Environment& env);

}  // namespace orveldaemon::hostservice
