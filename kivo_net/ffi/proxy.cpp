#include "kivo_net/ffi/proxy.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace kivo_net::ffi {
namespace {

// Line and column (1-based, in bytes) of the last byte of `part`, a view
// into `text`.
std::string Where(std::string_view text, std::string_view part) {
  size_t end = static_cast<size_t>(part.data() - text.data()) + part.size();
  if (end == 0) end = 1;
  size_t line = 1, col = 0;
  for (size_t i = 0; i < end && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return fmt::format(" at line {} column {}", line, col);
}

std::string_view TrimWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string Kind(const base::json& v) {
  switch (v.type()) {
    case base::json::value_t::null: return "null";
    case base::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case base::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case base::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case base::json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case base::json::value_t::string: return base::Quote(v.get<std::string>()).insert(0, "string ");
    case base::json::value_t::array: return "sequence";
    case base::json::value_t::object: return "map";
    default: return "value";
  }
}

base::Error Fail(std::string_view text, std::string_view part, std::string msg) {
  return base::NewError(msg + Where(text, part));
}

base::Error Variant(std::string_view text, std::string_view part, std::string_view name) {
  return Fail(text, part, fmt::format("unknown variant `{}`, expected one of `None`, `System`, `Fixed`", name));
}

base::Result<std::string> TextField(std::string_view text, std::string_view part, const base::json& v,
                                    std::string_view field) {
  if (!v.is_string()) return Fail(text, part, fmt::format("invalid type: {}, expected a string for `{}`", Kind(v), field));
  return v.get<std::string>();
}

base::Result<uint16_t> PortField(std::string_view text, std::string_view part, const base::json& v) {
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
    uint64_t n = v.get<uint64_t>();
    if (n > 65535) return Fail(text, part, fmt::format("invalid value: integer `{}`, expected u16", n));
    return static_cast<uint16_t>(n);
  }
  if (v.is_number_integer()) {
    return Fail(text, part, fmt::format("invalid value: integer `{}`, expected u16", v.get<int64_t>()));
  }
  return Fail(text, part, fmt::format("invalid type: {}, expected u16", Kind(v)));
}

base::Result<ProxyScheme> ParseScheme(std::string_view text, std::string_view raw) {
  BASE_TRY(base::json v, base::ParseJSON(raw));
  ProxyScheme s;
  if (v.is_array()) {
    size_t n = v.size();
    if (n < 2 || n > 5) return Fail(text, raw, fmt::format("invalid length {}, expected 2 to 5 elements", n));
    BASE_TRY(s.host, TextField(text, raw, v[0], "host"));
    BASE_TRY(s.port, PortField(text, raw, v[1]));
    std::string* optional[] = {&s.username, &s.password, &s.bypass_list};
    const char* names[] = {"username", "password", "bypass_list"};
    for (size_t k = 2; k < n; ++k) {
      BASE_TRY(*optional[k - 2], TextField(text, raw, v[k], names[k - 2]));
    }
    return s;
  }
  if (!v.is_object()) return Fail(text, raw, fmt::format("invalid type: {}, expected struct ProxyScheme", Kind(v)));
  BASE_TRY(auto members, base::RawObjectMembers(raw));
  bool have_host = false, have_port = false, have_user = false, have_pass = false, have_bypass = false;
  for (const base::RawMember& m : members) {
    auto once = [&](bool& seen) -> base::Error {
      if (seen) return Fail(text, m.raw, fmt::format("duplicate field `{}`", m.key));
      seen = true;
      return {};
    };
    std::string* target = nullptr;
    bool* seen = nullptr;
    if (m.key == "port") {
      BASE_RETURN_IF_ERROR(once(have_port));
      BASE_TRY(base::json pv, base::ParseJSON(m.raw));
      BASE_TRY(s.port, PortField(text, m.raw, pv));
      continue;
    }
    if (m.key == "host") {
      target = &s.host;
      seen = &have_host;
    } else if (m.key == "username") {
      target = &s.username;
      seen = &have_user;
    } else if (m.key == "password") {
      target = &s.password;
      seen = &have_pass;
    } else if (m.key == "bypass_list") {
      target = &s.bypass_list;
      seen = &have_bypass;
    } else {
      continue;  // unknown members are ignored
    }
    BASE_RETURN_IF_ERROR(once(*seen));
    BASE_TRY(base::json fv, base::ParseJSON(m.raw));
    BASE_TRY(*target, TextField(text, m.raw, fv, m.key));
  }
  if (!have_host) return Fail(text, raw, "missing field `host`");
  if (!have_port) return Fail(text, raw, "missing field `port`");
  return s;
}

}  // namespace

base::Result<ProxyMode> ParseProxyMode(std::string_view text) {
  BASE_TRY(base::json v, base::ParseJSON(text));
  std::string_view whole = TrimWS(text);
  if (v.is_string()) {
    std::string name = v.get<std::string>();
    if (name == "None") return ProxyMode::None();
    if (name == "System") return ProxyMode::System();
    if (name == "Fixed") return Fail(text, whole, "invalid type: unit variant, expected struct variant `Fixed`");
    return Variant(text, whole, name);
  }
  if (!v.is_object()) return Fail(text, whole, fmt::format("invalid type: {}, expected a proxy mode", Kind(v)));
  BASE_TRY(auto members, base::RawObjectMembers(text));
  if (members.size() != 1) {
    return Fail(text, whole, fmt::format("invalid length {}, expected a map with a single key", members.size()));
  }
  const base::RawMember& m = members[0];
  if (m.key == "None" || m.key == "System") {
    std::string_view raw = TrimWS(m.raw);
    if (raw != "null") {
      BASE_TRY(base::json mv, base::ParseJSON(raw));
      return Fail(text, m.raw, fmt::format("invalid type: {}, expected unit variant `{}`", Kind(mv), m.key));
    }
    return m.key == "None" ? ProxyMode::None() : ProxyMode::System();
  }
  if (m.key == "Fixed") {
    BASE_TRY(ProxyScheme s, ParseScheme(text, TrimWS(m.raw)));
    return ProxyMode::Fixed(std::move(s));
  }
  return Variant(text, m.raw, m.key);
}

base::Result<std::string> EngineProxyString(const ProxyScheme& s) {
  std::string out = fmt::format("http={}:{};https={}:{}", s.host, s.port, s.host, s.port);
  if (!s.bypass_list.empty()) out += "~BYPASS~" + s.bypass_list;
  if (size_t nul = out.find('\0'); nul != std::string::npos) {
    return base::NewError(fmt::format("nul byte found in provided data at position: {}", nul));
  }
  return out;
}

base::Result<std::string> EngineProxyString(const ProxyMode& mode) {
  if (mode.kind != ProxyMode::Kind::kFixed) return std::string();
  return EngineProxyString(mode.fixed);
}

std::string DebugString(const ProxyMode& mode) {
  switch (mode.kind) {
    case ProxyMode::Kind::kNone: return "None";
    case ProxyMode::Kind::kSystem: return "System";
    case ProxyMode::Kind::kFixed: break;
  }
  const ProxyScheme& s = mode.fixed;
  return fmt::format("Fixed(ProxyScheme {{ host: {}, port: {}, username: {}, password: {}, bypass_list: {} }})",
                     base::Quote(s.host), s.port, base::Quote(s.username), s.password.empty() ? "\"\"" : "\"***\"",
                     base::Quote(s.bypass_list));
}

std::optional<ProxyMode> ParseProxyHeader(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  auto r = ParseProxyMode(value);
  if (!r.ok()) return std::nullopt;
  return std::move(*r);
}

}  // namespace kivo_net::ffi
