// The daemon's settings: defaults, the environment overlay, the hardware
// device identity and the required-sandbox switch.
//
// One Config is built per process by the command line (which starts from
// FromEnv and lets an option win over its variable) and then only read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/config/environment.h"
#include "orvel-daemon/internal/messagechannel/limits.h"

namespace orveldaemon::daemonprotocol {
struct SystemInfo;
}

namespace orveldaemon::config {

inline constexpr std::string_view kVersion = "v0.0.21";
// Built-in origin of the reverse-tunnel service; override with
// ORVEL_DAEMON_TUNNEL_HTTP_BASE or --tunnel-http-base.
inline constexpr std::string_view kDefaultTunnelHTTPBase = "https://tunnel.orvel.invalid";
inline constexpr int64_t kMaxHardwareDeviceIDBytes = 256;
inline constexpr std::string_view kHardwareDIDVariable = "ORVEL_HARDWARE_DID";

// The message-channel limits of the gateway link: receive, send and
// transport limits of every connection.
using MessageChannelLimits = messagechannel::Limits;

struct Config {
  std::string pid_file;
  int64_t control_port = 0;
  std::string private_code;
  std::string account_id;
  bool require_sandbox = false;
  std::string handshake_url;
  std::vector<std::string> tunnel_channel_types;
  std::string velmora_url;
  std::string tunnel_http_base;
  std::string env_flag;
  std::string environment_type;
  std::string orvel_dir;
  std::string log_file;
  std::string hardware_device_id;
  // "ORVEL_HARDWARE_DID", "--hardware-did" or empty.
  std::string hardware_device_id_source;
  std::string device_id_file;
  std::string version = std::string(kVersion);
  std::shared_ptr<const daemonprotocol::SystemInfo> system_info;
  int64_t velmora_max_frame_bytes = 1'048'576;
  MessageChannelLimits message_channel_limits = messagechannel::kDefaultLimits;
  base::Duration reassembly_timeout = std::chrono::seconds(300);
  int64_t max_inflight_groups = 64;
  int64_t max_reassembly_bytes = 67'108'864;
  int64_t max_inflight_fragment_sends = 1;
  base::Duration health_interval = std::chrono::seconds(10);
  bool health_interval_explicit = false;
  base::Duration initial_backoff = std::chrono::seconds(1);
  base::Duration max_backoff = std::chrono::seconds(30);
  base::Duration hello_timeout = std::chrono::seconds(30);
  base::Duration connect_timeout{0};
  base::Duration ping_interval{0};
  base::Duration pong_timeout{0};
  int64_t max_health_send_failures = 3;
  int64_t upload_max_file_bytes = 104'857'600;
};

// Defaults overlaid with the environment. Text variables count only when
// non-empty, except ORVEL_HARDWARE_DID, which counts whenever it is set.
// Numeric variables that do not parse as decimal integers above 0 are
// ignored.
Config FromEnv(const Environment& env);
Config FromEnv();

// ORVEL_DAEMON_REQUIRE_SANDBOX: unset, "" or "0" false, "1" true, else
// "ORVEL_DAEMON_REQUIRE_SANDBOX must be 0 or 1".
base::Result<bool> RequireSandboxFromEnv(const Environment& env);

// <home>/.orvel/desktop/device.json; home is the override when non-empty.
base::Result<std::string> DeviceIDPath(std::string_view home_override, const Environment& env);

// An explicit value (from explicit_source) is validated and returned;
// otherwise the device identity file at path_override, or the default
// path, is read and its "deviceId" validated.
base::Result<std::string> ResolveDeviceID(std::string_view explicit_value, std::string_view explicit_source,
                                          std::string_view path_override, const Environment& env);

// The checks of a hardware device id: non-empty, no surrounding white
// space, at most 256 bytes.
base::Error ValidateHardwareDeviceID(std::string_view value);

// Decodes the device identity file's content: one object with exactly the
// string member "deviceId".
base::Result<std::string> ParseDeviceIDFile(std::string_view data);

// Parses a signed decimal integer ("+" or "-" allowed); nullopt otherwise.
std::optional<int64_t> ParseDecimal(std::string_view s);


}  // namespace orveldaemon::config
