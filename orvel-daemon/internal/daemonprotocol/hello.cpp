#include "orvel-daemon/internal/daemonprotocol/hello.h"

#include <limits>

#include <fmt/format.h>

#include "base/text.h"
#include "orvel-daemon/internal/daemonprotocol/environment_type.h"
#include "orvel-daemon/internal/errcode/errcode.h"

namespace orveldaemon::daemonprotocol {
namespace {


// Decodes one UTF-8 sequence at s[i]; the caller has checked validity.
char32_t DecodeAt(std::string_view s, size_t i, size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *len = 1;
    return c;
  }
  int n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  char32_t r = c & (0x7F >> n);
  for (int k = 1; k < n; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  *len = static_cast<size_t>(n);
  return r;
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::vector<std::pair<size_t, size_t>> Runes(std::string_view s) {
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    DecodeAt(s, i, &len);
    out.push_back({i, len});
    i += len;
  }
  return out;
}



}  // namespace

std::string NormalizeText(std::string_view v, size_t limit) {
  if (!base::ValidUTF8(v)) return "";
  auto runes = Runes(v);
  size_t b = 0, e = runes.size();
  auto at = [&](size_t k) {
    size_t len;
    return DecodeAt(v, runes[k].first, &len);
  };
  while (b < e && IsUnicodeSpace(at(b))) ++b;
  while (e > b && IsUnicodeSpace(at(e - 1))) --e;
  if (b == e) return "";
  std::string_view t = v.substr(runes[b].first, runes[e - 1].first + runes[e - 1].second - runes[b].first);
  if (t.size() > limit) return "";
  for (size_t k = b; k < e; ++k) {
    char32_t r = at(k);
    bool control = r <= 0x1F || (r >= 0x7F && r <= 0x9F);
    bool allowed = r == '\t' || r == '\n' || r == '\v' || r == '\f' || r == '\r' || r == 0x85;
    if (control && !allowed) return "";
  }
  return std::string(t);
}

std::string NormalizeDaemonVersion(std::string_view v) { return NormalizeText(v, 128); }

std::string NormalizePlatform(std::string_view v) {
  std::string t = NormalizeText(v, 32);
  return (t == "darwin" || t == "linux" || t == "windows") ? t : "";
}

std::string NormalizeArch(std::string_view v) {
  std::string t = NormalizeText(v, 32);
  if (t.empty()) return "";
  for (char c : t) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return "";
  }
  return t;
}

namespace {

std::optional<ShellInfo> NormalizeShell(const std::optional<ShellInfo>& shell, std::string_view platform) {
  std::string p = NormalizePlatform(platform);
  if (!shell || p.empty()) return std::nullopt;
  std::string type = NormalizeText(shell->type, 32);
  std::string path = NormalizeText(shell->path, 4096);
  if (type.empty() || path.empty()) return std::nullopt;
  if (p != "darwin" && p != "linux") return std::nullopt;
  if (path.front() != '/' || (type != "bash" && type != "zsh" && type != "sh")) return std::nullopt;
  std::string_view trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string_view last = trimmed.substr(trimmed.rfind('/') + 1);
  if (last != type) return std::nullopt;
  return ShellInfo{type, path};
}

}  // namespace

std::optional<SystemInfo> NormalizeSystemInfo(const std::optional<SystemInfo>& info, std::string_view platform) {
  if (!info || info->schema_version <= 0) return std::nullopt;
  SystemInfo out;
  out.schema_version = 1;
  out.environment_type = NormalizeEnvironmentType(info->environment_type);
  out.hostname = NormalizeText(info->hostname, 255);
  out.os_name = NormalizeText(info->os_name, 256);
  out.os_version = NormalizeText(info->os_version, 256);
  out.kernel_version = NormalizeText(info->kernel_version, 256);
  out.home_dir = NormalizeText(info->home_dir, 1024);
  out.orvel_dir = NormalizeText(info->orvel_dir, 1024);
  out.shell = NormalizeShell(info->shell, platform);
  if (out.environment_type.empty() && out.hostname.empty() && out.os_name.empty() && out.os_version.empty() &&
      out.kernel_version.empty() && out.home_dir.empty() && out.orvel_dir.empty() && !out.shell) {
    return std::nullopt;
  }
  return out;
}

int64_t NegotiateProtocolVersion(int64_t v) { return v <= 1 ? 1 : 2; }
int64_t MessageChannelHelloResponse::EffectiveProtocolVersion() const {
  return NegotiateProtocolVersion(protocol_version);
}

base::Result<HelloParams> NewMessageChannelHelloParams(std::string_view version, std::string_view hardware_device_id,
                                                      const MessageChannelLimits& receive_limits,
                                                      const std::optional<SystemInfo>& info) {
  BASE_RETURN_IF_ERROR(messagechannel::Validate(receive_limits));
  HelloParams p;
  p.platform = NormalizePlatform("darwin");
  p.arch = NormalizeArch("amd64");
  p.version = NormalizeDaemonVersion(version);
  p.hardware_device_id = std::string(hardware_device_id);
  p.system_info = NormalizeSystemInfo(info, p.platform);
  p.receive_limits = receive_limits;
  return p;
}

HealthParams NewHealthParams(std::string_view version, std::string_view hardware_device_id, int64_t uptime_ms) {
  return HealthParams{std::string(hardware_device_id), std::string(version), uptime_ms};
}

base::ordered_json ToJSON(const MessageChannelLimits& v) {
  base::ordered_json j = base::ordered_json::object();
  j["maxEncodedFragmentBytes"] = v.max_encoded_fragment_bytes;
  j["maxFragmentDataBytes"] = v.max_fragment_data_bytes;
  j["maxFragmentCount"] = v.max_fragment_count;
  j["maxMessageBytes"] = v.max_message_bytes;
  return j;
}

base::ordered_json ToJSON(const SystemInfo& v) {
  base::ordered_json j = base::ordered_json::object();
  j["schemaVersion"] = v.schema_version;
  auto put = [&](const char* k, const std::string& s) {
    if (!s.empty()) j[k] = s;
  };
  put("environmentType", v.environment_type);
  put("hostname", v.hostname);
  put("osName", v.os_name);
  put("osVersion", v.os_version);
  put("kernelVersion", v.kernel_version);
  put("homeDir", v.home_dir);
  put("orvelDir", v.orvel_dir);
  if (v.shell) j["shell"] = {{"type", v.shell->type}, {"path", v.shell->path}};
  return j;
}

base::ordered_json ToJSON(const HelloParams& v) {
  base::ordered_json j = base::ordered_json::object();
  j["protocolVersion"] = v.protocol_version;
  j["version"] = v.version;
  j["hardwareDeviceId"] = v.hardware_device_id;
  base::ordered_json tc = base::ordered_json::object();
  if (v.receive_limits) tc["messageChannelReceiveLimits"] = ToJSON(*v.receive_limits);
  j["transportCapabilities"] = tc;
  if (v.application_capabilities) {
    base::ordered_json ac = base::ordered_json::object();
    if (const auto& dt = v.application_capabilities->daemon_tunnel) {
      base::ordered_json t = base::ordered_json::object();
      t["version"] = dt->version;
      t["channelTypes"] = dt->channel_types ? base::ordered_json(*dt->channel_types) : base::ordered_json();
      ac["daemonTunnel"] = t;
    }
    if (v.application_capabilities->mcp_request_pool_version) {
      ac["mcpRequestPool"] = {{"version", *v.application_capabilities->mcp_request_pool_version}};
    }
    j["applicationCapabilities"] = ac;
  }
  j["platform"] = v.platform;
  j["arch"] = v.arch;
  if (v.system_info) j["systemInfo"] = ToJSON(*v.system_info);
  return j;
}

base::ordered_json ToJSON(const HealthParams& v) {
  base::ordered_json j = base::ordered_json::object();
  j["hardwareDeviceId"] = v.hardware_device_id;
  j["version"] = v.version;
  j["uptimeMs"] = v.uptime_ms;
  return j;
}

base::ordered_json ToJSON(const HelloErrorData& v) {
  base::ordered_json j = base::ordered_json::object();
  j["reason"] = v.reason;
  if (v.retry_after_ms != 0) j["retryAfterMs"] = v.retry_after_ms;
  return j;
}

base::ordered_json ToJSON(const MessageChannelHelloResponse& v) {
  base::ordered_json j = base::ordered_json::object();
  j["protocolVersion"] = v.protocol_version;
  j["gatewayVersion"] = v.gateway_version;
  j["connectionId"] = v.connection_id;
  j["serverTimeMs"] = v.server_time_ms;
  j["healthIntervalMs"] = v.health_interval_ms;
  base::ordered_json tc = base::ordered_json::object();
  if (v.receive_limits) tc["messageChannelReceiveLimits"] = ToJSON(*v.receive_limits);
  j["transportCapabilities"] = tc;
  return j;
}

namespace {

// Lenient member reads: absent or null leaves the default; a wrong type
// fails.
template <class T>
base::Error Read(const base::json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  try {
    if constexpr (std::is_same_v<T, int64_t>) {
      if (!it->is_number_integer()) throw std::invalid_argument("not an integer");
    }
    out = it->get<T>();
  } catch (const std::exception&) {
    return base::NewError(fmt::format("json: cannot unmarshal {} into field {}", it->type_name(), key));
  }
  return {};
}

}  // namespace

base::Result<MessageChannelHelloResponse> DecodeHelloResponse(const base::json& j) {
  if (!j.is_object()) return base::NewError(fmt::format("json: cannot unmarshal {} into hello response", j.type_name()));
  MessageChannelHelloResponse r;
  BASE_RETURN_IF_ERROR(Read(j, "protocolVersion", r.protocol_version));
  BASE_RETURN_IF_ERROR(Read(j, "gatewayVersion", r.gateway_version));
  BASE_RETURN_IF_ERROR(Read(j, "connectionId", r.connection_id));
  BASE_RETURN_IF_ERROR(Read(j, "serverTimeMs", r.server_time_ms));
  BASE_RETURN_IF_ERROR(Read(j, "healthIntervalMs", r.health_interval_ms));
  auto tc = j.find("transportCapabilities");
  if (tc != j.end() && tc->is_object()) {
    auto lim = tc->find("messageChannelReceiveLimits");
    if (lim != tc->end() && lim->is_object()) {
      MessageChannelLimits l;
      BASE_RETURN_IF_ERROR(Read(*lim, "maxEncodedFragmentBytes", l.max_encoded_fragment_bytes));
      BASE_RETURN_IF_ERROR(Read(*lim, "maxFragmentDataBytes", l.max_fragment_data_bytes));
      BASE_RETURN_IF_ERROR(Read(*lim, "maxFragmentCount", l.max_fragment_count));
      BASE_RETURN_IF_ERROR(Read(*lim, "maxMessageBytes", l.max_message_bytes));
      r.receive_limits = l;
    }
  }
  if (!r.receive_limits) return base::NewError("message channel hello response is missing receive limits");
  if (base::Error err = messagechannel::Validate(*r.receive_limits)) {
    return base::Errorf("invalid peer message channel receive limits: {}", err);
  }
  r.peer_receive_limits = *r.receive_limits;
  return r;
}

base::Result<HelloErrorData> DecodeHelloErrorData(const base::json& j) {
  HelloErrorData d;
  if (!j.is_object()) return d;
  BASE_RETURN_IF_ERROR(Read(j, "reason", d.reason));
  BASE_RETURN_IF_ERROR(Read(j, "retryAfterMs", d.retry_after_ms));
  return d;
}

}  // namespace orveldaemon::daemonprotocol
