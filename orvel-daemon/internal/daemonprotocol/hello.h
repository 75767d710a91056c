// The session messages "daemon/hello" and "daemon/health", the host
// description the hello carries, and the normalisation rules of their
// texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "orvel-daemon/internal/messagechannel/limits.h"

namespace orveldaemon::daemonprotocol {

// The receive limits the hello carries are the message channel's own
// limits, checked by messagechannel::Validate: the hello refuses exactly
// what the channel refuses.
using MessageChannelLimits = messagechannel::Limits;

struct ShellInfo {
  std::string type;
  std::string path;
};

struct SystemInfo {
  int64_t schema_version = 0;
  std::string environment_type, hostname, os_name, os_version, kernel_version, home_dir, orvel_dir;
  std::optional<ShellInfo> shell;
};

struct DaemonTunnelCapabilities {
  int64_t version = 0;
  std::optional<std::vector<std::string>> channel_types;  // null when absent
};

struct ApplicationCapabilities {
  std::optional<DaemonTunnelCapabilities> daemon_tunnel;
  std::optional<int64_t> mcp_request_pool_version;
};

struct HelloParams {
  int64_t protocol_version = 2;
  std::string version;
  std::string hardware_device_id;
  std::optional<MessageChannelLimits> receive_limits;
  std::optional<ApplicationCapabilities> application_capabilities;
  std::string platform;
  std::string arch;
  std::optional<SystemInfo> system_info;
};

struct HealthParams {
  std::string hardware_device_id;
  std::string version;
  int64_t uptime_ms = 0;
};

struct HelloErrorData {
  std::string reason;
  int64_t retry_after_ms = 0;
};

struct MessageChannelHelloResponse {
  int64_t protocol_version = 0;
  std::string gateway_version;
  std::string connection_id;
  int64_t server_time_ms = 0;
  int64_t health_interval_ms = 0;
  std::optional<MessageChannelLimits> receive_limits;
  MessageChannelLimits peer_receive_limits;  // not on the wire

  const MessageChannelLimits& PeerReceiveLimits() const { return peer_receive_limits; }
  int64_t EffectiveProtocolVersion() const;
};

base::ordered_json ToJSON(const MessageChannelLimits& v);
base::ordered_json ToJSON(const SystemInfo& v);
base::ordered_json ToJSON(const HelloParams& v);
base::ordered_json ToJSON(const HealthParams& v);
base::ordered_json ToJSON(const HelloErrorData& v);
base::ordered_json ToJSON(const MessageChannelHelloResponse& v);

// Lenient decoding with the limit checks of the hello answer.
base::Result<MessageChannelHelloResponse> DecodeHelloResponse(const base::json& j);
base::Result<HelloErrorData> DecodeHelloErrorData(const base::json& j);

int64_t NegotiateProtocolVersion(int64_t v);

base::Result<HelloParams> NewMessageChannelHelloParams(std::string_view version, std::string_view hardware_device_id,
                                                      const MessageChannelLimits& receive_limits,
                                                      const std::optional<SystemInfo>& info);
HealthParams NewHealthParams(std::string_view version, std::string_view hardware_device_id, int64_t uptime_ms);

std::optional<SystemInfo> NormalizeSystemInfo(const std::optional<SystemInfo>& info, std::string_view platform);
inline SystemInfo CloneSystemInfo(const SystemInfo& info) { return info; }
std::string NormalizeDaemonVersion(std::string_view v);
std::string NormalizePlatform(std::string_view v);
std::string NormalizeArch(std::string_view v);
// The text rule of the hello: valid UTF-8, trimmed, 1..limit bytes, no
// control characters other than white space ones.
std::string NormalizeText(std::string_view v, size_t limit);

}  // namespace orveldaemon::daemonprotocol
