#include "orvel-daemon/internal/daemonprotocol/methods.h"

#include "base/json.h"
#include "base/text.h"

namespace orveldaemon::daemonprotocol {

std::pair<base::Duration, bool> TimeoutSeconds(std::optional<int64_t> seconds, int64_t default_s, int64_t max_s) {
  int64_t v = seconds.value_or(0);
  if (v == 0) return {std::chrono::seconds(default_s), true};
  if (v < 1 || v > max_s) return {base::Duration(0), false};
  return {std::chrono::seconds(v), true};
}

namespace {

template <class T>
bool Get(const base::json& obj, const char* key, T& out, std::string* err) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, int64_t>) {
    if (!it->is_number_integer()) {
      *err = std::string("json: cannot unmarshal ") + it->type_name() + " into field " + key;
      return false;
    }
  } else if (!it->is_string()) {
    *err = std::string("json: cannot unmarshal ") + it->type_name() + " into field " + key;
    return false;
  }
  out = it->get<T>();
  return true;
}

}  // namespace

base::Result<TunnelChannelParams> TunnelChannel::Decode() const {
  if (type.empty()) return base::Errorf("{}: channel type is required", ErrTunnelInvalidParams);
  const bool known = type == "daemon.socket.tcp" || type == "daemon.socket.unix" || type == "daemon.mcp.stdio";
  if (!known) {
    std::string shown = type.size() > 64 ? type.substr(0, 64) + "..." : type;
    return base::Errorf("{}: channel type {}", ErrTunnelUnsupported, base::Quote(shown));
  }
  std::string_view raw = base::TrimSpace(parameters);
  if (raw.empty() || raw == "null") return base::Errorf("{}: parameters are required", ErrTunnelInvalidParams);
  base::Result<base::json> j = base::ParseJSON(raw);
  std::string err;
  if (!j.ok()) return base::Errorf("{}: {}", ErrTunnelInvalidParams, j.error().text());
  if (!j->is_object()) {
    return base::Errorf("{}: json: cannot unmarshal {} into parameters", ErrTunnelInvalidParams, j->type_name());
  }
  if (type == "daemon.socket.tcp") {
    TunnelSocketTCPParams p;
    if (!Get(*j, "port", p.port, &err)) return base::Errorf("{}: {}", ErrTunnelInvalidParams, err);
    if (p.port < 1 || p.port > 65535) return base::Errorf("{}: port {}", ErrTunnelInvalidParams, p.port);
    return TunnelChannelParams(p);
  }
  if (type == "daemon.socket.unix") {
    TunnelSocketUnixParams p;
    if (!Get(*j, "path", p.path, &err)) return base::Errorf("{}: {}", ErrTunnelInvalidParams, err);
    if (p.path.empty() || p.path.size() > 108) {
      return base::Errorf("{}: unix socket path bound violated", ErrTunnelInvalidParams);
    }
    return TunnelChannelParams(p);
  }
  TunnelMCPStdioParams p;
  if (auto pl = j->find("plugin"); pl != j->end() && pl->is_object()) {
    if (!Get(*pl, "pluginRoot", p.plugin.plugin_root, &err) || !Get(*pl, "pluginData", p.plugin.plugin_data, &err) ||
        !Get(*pl, "serverName", p.plugin.server_name, &err)) {
      return base::Errorf("{}: {}", ErrTunnelInvalidParams, err);
    }
  }
  if (!Get(*j, "startupTimeoutSeconds", p.startup_timeout_seconds, &err) ||
      !Get(*j, "idleTimeoutSeconds", p.idle_timeout_seconds, &err)) {
    return base::Errorf("{}: {}", ErrTunnelInvalidParams, err);
  }
  auto in = [](const std::string& s, size_t max) { return !s.empty() && s.size() <= max; };
  if (!in(p.plugin.plugin_root, 65536) || !in(p.plugin.plugin_data, 65536) || !in(p.plugin.server_name, 256)) {
    return base::Errorf("{}: plugin descriptor bound violated", ErrTunnelInvalidParams);
  }
  if (!TimeoutSeconds(p.startup_timeout_seconds, 60, 60).second) {
    return base::Errorf("{}: startup timeout out of range", ErrTunnelInvalidParams);
  }
  if (!TimeoutSeconds(p.idle_timeout_seconds, 1800, 1800).second) {
    return base::Errorf("{}: idle timeout out of range", ErrTunnelInvalidParams);
  }
  return TunnelChannelParams(p);
}

base::Error TunnelOpenParams::Validate(base::Time now) const {
  if (version != 1) return base::Errorf("{}: version {}", ErrTunnelUnsupported, version);
  if (tunnel_id.empty() || tunnel_id.size() > 256) {
    return base::Errorf("{}: identity bound violated", ErrTunnelInvalidParams);
  }
  if (target_user_id <= 0) return base::Errorf("{}: target user identity is required", ErrTunnelInvalidParams);
  if (!expires_at) return base::Errorf("{}: expiry is required", ErrTunnelInvalidParams);
  if (*expires_at <= now) {
    return base::Errorf("{}: expiry {}", ErrTunnelExpired,
                        base::FormatRFC3339(*expires_at));
  }
  if (*expires_at > now + std::chrono::seconds(600)) {
    return base::Errorf("{}: expiry beyond the intent TTL", ErrTunnelInvalidParams);
  }
  base::Result<TunnelChannelParams> decoded = channel.Decode();
  if (!decoded.ok()) return decoded.error();
  return {};
}

bool ValidDriveVolumeID(std::string_view id) {
  if (id.empty() || id.size() > 19 || id[0] < '1' || id[0] > '9') return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string NormalizeTunnelLogID(std::string_view id) {
  if (id.empty() || id.size() > 128) return "";
  for (char c : id) {
    if (c < 0x21 || c > 0x7E) return "";
  }
  return std::string(id);
}

}  // namespace orveldaemon::daemonprotocol
