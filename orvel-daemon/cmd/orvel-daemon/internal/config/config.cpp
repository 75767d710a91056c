#include "orvel-daemon/cmd/orvel-daemon/internal/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/io.h"
#include "base/json.h"
#include "base/text.h"
#include "orvel-daemon/internal/jsonx/jsonx.h"

namespace orveldaemon::config {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void OverlayText(const Environment& env, std::string_view name, std::string& field) {
  std::string v = env.Get(name);
  if (!v.empty()) field = std::move(v);
}

template <class T>
void OverlayPositive(const Environment& env, std::string_view name, T& field) {
  std::optional<int64_t> v = ParseDecimal(env.Get(name));
  if (v && *v > 0) field = static_cast<T>(*v);
}

base::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open " + path, errno);
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::ErrnoError("read " + path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

Config FromEnv(const Environment& env) {
  Config c;
  if (std::string pid = env.Get("ORVEL_DAEMON_PID_FILE"); !pid.empty()) {
    c.pid_file = pid;
  } else if (auto home = env.HomeDir(); home.ok() && !home->empty()) {
    c.pid_file = *home + "/.orvel/daemon/daemon.pid";
  }
  OverlayText(env, "ORVEL_DAEMON_PRIVATE_CODE", c.private_code);
  OverlayText(env, "ORVEL_ACCOUNT_ID", c.account_id);
  OverlayText(env, "ORVEL_DAEMON_HANDSHAKE_URL", c.handshake_url);
  OverlayText(env, "ORVEL_DAEMON_VELMORA_URL", c.velmora_url);
  c.tunnel_http_base = std::string(kDefaultTunnelHTTPBase);
  OverlayText(env, "ORVEL_DAEMON_TUNNEL_HTTP_BASE", c.tunnel_http_base);
  OverlayText(env, "ORVEL_DAEMON_ENV", c.env_flag);
  OverlayText(env, "ORVEL_DAEMON_ENVIRONMENT_TYPE", c.environment_type);
  OverlayText(env, "ORVEL_DAEMON_LOG_FILE", c.log_file);
  if (auto did = env.Lookup(kHardwareDIDVariable)) {
    c.hardware_device_id = *did;
    c.hardware_device_id_source = std::string(kHardwareDIDVariable);
  }
  OverlayText(env, "ORVEL_DAEMON_DEVICE_ID_FILE", c.device_id_file);
  if (std::optional<int64_t> ms = ParseDecimal(env.Get("ORVEL_DAEMON_REASSEMBLY_TIMEOUT_MS")); ms && *ms > 0) {
    c.reassembly_timeout = std::chrono::milliseconds(*ms);
  }
  OverlayPositive(env, "ORVEL_DAEMON_MAX_INFLIGHT_GROUPS", c.max_inflight_groups);
  OverlayPositive(env, "ORVEL_DAEMON_MAX_REASSEMBLY_BYTES", c.max_reassembly_bytes);
  OverlayPositive(env, "ORVEL_DAEMON_MAX_INFLIGHT_FRAGMENT_SENDS", c.max_inflight_fragment_sends);
  OverlayPositive(env, "ORVEL_DAEMON_UPLOAD_MAX_FILE_BYTES", c.upload_max_file_bytes);
  return c;
}

Config FromEnv() { return FromEnv(ProcessEnvironment()); }

base::Result<bool> RequireSandboxFromEnv(const Environment& env) {
  constexpr std::string_view kName = "ORVEL_DAEMON_REQUIRE_SANDBOX";
  std::string v = env.Get(kName);
  if (v.empty() || v == "0") return false;
  if (v == "1") return true;
  return base::Errorf("{} must be 0 or 1", kName);
}

base::Result<std::string> DeviceIDPath(std::string_view home_override, const Environment& env) {
  std::string home(home_override);
  if (home.empty()) {
    base::Result<std::string> h = env.HomeDir();
    if (!h.ok()) return base::Errorf("resolve user home for device identity: {}", h.error());
    home = *h;
  }
  if (base::TrimUnicodeSpace(home).empty()) return base::NewError("device identity home directory is empty");
  return home + "/.orvel/desktop/device.json";
}

base::Error ValidateHardwareDeviceID(std::string_view value) {
  if (value.empty()) return base::NewError("value is empty");
  if (base::TrimUnicodeSpace(value) != value) return base::NewError("value has leading or trailing whitespace");
  if (static_cast<int64_t>(value.size()) > kMaxHardwareDeviceIDBytes) {
    return base::Errorf("value length {} exceeds {}", value.size(), kMaxHardwareDeviceIDBytes);
  }
  return {};
}

base::Result<std::string> ParseDeviceIDFile(std::string_view data) {
  std::string_view rest;
  base::Result<base::json> doc = jsonx::DecodeFirst(data, &rest);
  if (!doc.ok()) return base::Errorf("decode JSON: {}", doc.error());
  if (!doc->is_object() && !doc->is_null()) {
    return base::Errorf("decode JSON: {}", base::NewError("json: cannot decode " + std::string(doc->type_name()) +
                                                          " into an object"));
  }
  for (char c : rest) {
    if (!IsBlank(c)) return base::NewError("config contains trailing JSON");
  }
  if (doc->is_null() || doc->size() != 1) return base::NewError("config must contain only deviceId");
  auto it = doc->find("deviceId");
  if (it == doc->end()) return base::NewError("config is missing deviceId");
  if (it->is_null()) return std::string();
  if (!it->is_string()) return base::NewError("deviceId must be a string");
  return it->get<std::string>();
}

base::Result<std::string> ResolveDeviceID(std::string_view explicit_value, std::string_view explicit_source,
                                          std::string_view path_override, const Environment& env) {
  if (!explicit_source.empty()) {
    if (base::Error err = ValidateHardwareDeviceID(explicit_value)) {
      return base::Errorf("invalid hardware DID from {}: {}", explicit_source, err);
    }
    return std::string(explicit_value);
  }
  std::string path(path_override);
  if (path.empty()) {
    BASE_TRY(path, DeviceIDPath("", env));
  }
  base::Result<std::string> id = ReadFile(path);
  if (id.ok()) id = ParseDeviceIDFile(*id);
  if (!id.ok()) return base::Errorf("read hardware DID config {}: {}", base::Quote(path), id.error());
  if (base::Error err = ValidateHardwareDeviceID(*id)) {
    return base::Errorf("invalid hardware DID in config {}: {}", base::Quote(path), err);
  }
  return *id;
}

}  // namespace orveldaemon::config
