// Value rules shared by the gateway method handlers: time-out accessors,
// tunnel intent validation and channel decoding, drive volume ids and
// tunnel log ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-daemon/internal/errcode/errcode.h"

namespace orveldaemon::daemonprotocol {

inline const base::Error ErrTunnelUnsupported =
    errcode::New("TUNNEL_UNSUPPORTED", "daemonprotocol: tunnel version or channel type is unsupported");
inline const base::Error ErrTunnelExpired = errcode::New("TUNNEL_EXPIRED", "daemonprotocol: tunnel intent is expired");
inline const base::Error ErrTunnelUnauthorized =
    errcode::New("TUNNEL_UNAUTHORIZED", "daemonprotocol: tunnel identity or binding is unauthorized");
inline const base::Error ErrTunnelCapacityExceeded =
    errcode::New("TUNNEL_CAPACITY_EXCEEDED", "daemonprotocol: tunnel capacity is exceeded");
inline const base::Error ErrTunnelChannelUnavailable =
    errcode::New("TUNNEL_CHANNEL_UNAVAILABLE", "daemonprotocol: tunnel channel is unavailable");
inline const base::Error ErrTunnelConnectFailed =
    errcode::New("TUNNEL_CONNECT_FAILED", "daemonprotocol: reverse tunnel connection failed");
inline const base::Error ErrTunnelInvalidParams = base::NewError("daemonprotocol: tunnel parameters are invalid");

inline constexpr std::string_view ProductIDStr = "1289";
inline constexpr std::string_view AppIDStr = "1008033";

// (duration, valid): 0 or absent takes the default; else 1..max seconds.
std::pair<base::Duration, bool> TimeoutSeconds(std::optional<int64_t> seconds, int64_t default_s, int64_t max_s);

struct MCPPluginRuntime {
  std::string plugin_root, plugin_data, server_name;
};
struct TunnelSocketTCPParams {
  int64_t port = 0;
};
struct TunnelSocketUnixParams {
  std::string path;
};
struct TunnelMCPStdioParams {
  MCPPluginRuntime plugin;
  int64_t startup_timeout_seconds = 0;
  int64_t idle_timeout_seconds = 0;
};
using TunnelChannelParams = std::variant<TunnelSocketTCPParams, TunnelSocketUnixParams, TunnelMCPStdioParams>;

struct TunnelChannel {
  std::string type;
  std::string parameters;  // raw JSON
  base::Result<TunnelChannelParams> Decode() const;
};

struct TunnelOpenParams {
  int64_t version = 0;
  std::string tunnel_id;
  int64_t target_user_id = 0;
  std::string log_id;
  std::optional<base::Time> expires_at;
  TunnelChannel channel;
  base::Error Validate(base::Time now) const;
};

bool ValidDriveVolumeID(std::string_view id);
std::string NormalizeTunnelLogID(std::string_view id);

}  // namespace orveldaemon::daemonprotocol
