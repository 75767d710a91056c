#include "orvel-daemon/internal/websocket/url.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "base/text.h"

namespace orveldaemon::websocket {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

std::string Getenv(const char* lower, const char* upper) {
  if (const char* v = std::getenv(lower); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  return "";
}

// no_proxy entries: "*", a host, ".domain" or "domain" (matching the domain
// and its subdomains), each optionally with ":port".
bool NoProxyMatches(std::string_view list, const URL& url) {
  std::string host = Lower(url.host);
  std::string port = url.PortOrDefault();
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string entry = Lower(base::TrimUnicodeSpace(list.substr(pos, comma - pos)));
    pos = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string entry_port;
    if (size_t colon = entry.rfind(':'); colon != std::string::npos && entry.find(']') == std::string::npos &&
                                         entry.find(':') == colon) {
      entry_port = entry.substr(colon + 1);
      entry = entry.substr(0, colon);
    }
    if (entry.size() > 1 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    if (!entry_port.empty() && entry_port != port) continue;
    if (entry.front() == '.') entry = entry.substr(1);
    if (host == entry) return true;
    if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string URL::HostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port.empty() ? h : h + ":" + port;
}

std::string URL::PortOrDefault() const {
  if (!port.empty()) return port;
  return (scheme == "wss" || scheme == "https") ? "443" : "80";
}

std::string URL::RequestTarget() const {
  std::string t = path.empty() ? "/" : path;
  if (!raw_query.empty() || force_query) t += "?" + raw_query;
  return t;
}

std::string URL::String() const {
  std::string out = scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += HostPort();
    out += path;
  }
  if (!raw_query.empty() || force_query) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

base::Result<URL> ParseURL(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return base::NewError("invalid control character in URL");
    }
  }
  URL u;
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(raw.substr(hash + 1));
    raw = raw.substr(0, hash);
  }
  size_t colon = raw.find(':');
  if (colon == std::string_view::npos || colon == 0) return base::NewError("missing protocol scheme");
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(raw[i], i == 0)) return base::NewError("first path segment in URL cannot contain colon");
  }
  u.scheme = Lower(raw.substr(0, colon));
  std::string_view rest = raw.substr(colon + 1);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    u.force_query = u.raw_query.empty();
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("//")) {
    if (!rest.empty() && rest.front() != '/') {
      u.opaque = std::string(rest);
    } else {
      u.path = std::string(rest);
    }
    return u;
  }
  rest = rest.substr(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::NewError("missing ']' in host");
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::NewError("invalid port after host");
      port = after.substr(1);
    }
  } else {
    size_t c = authority.rfind(':');
    if (c != std::string_view::npos) {
      port = authority.substr(c + 1);
      authority = authority.substr(0, c);
    }
    u.host = std::string(authority);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return base::NewError("invalid port after host");
  }
  for (char c : u.host) {
    if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' ||
        c == '^' || c == '`' || c == '%') {
      return base::NewError("invalid character in host name");
    }
  }
  u.port = std::string(port);
  return u;
}

QueryValues ParseQuery(std::string_view raw) {
  QueryValues out;
  size_t pos = 0;
  while (pos <= raw.size() && !raw.empty()) {
    size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view member = raw.substr(pos, amp - pos);
    pos = amp + 1;
    if (member.empty() || member.find(';') != std::string_view::npos) {
      if (amp == raw.size()) break;
      continue;
    }
    size_t eq = member.find('=');
    auto name = base::PercentDecode(member.substr(0, eq), true);
    auto value = base::PercentDecode(eq == std::string_view::npos ? "" : member.substr(eq + 1), true);
    if (name && value) out[*name].push_back(*value);
    if (amp == raw.size()) break;
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    for (const std::string& v : list) {
      if (!out.empty()) out += '&';
      out += QueryEscape(name);
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = Lower(host);
  if (h.ends_with(".")) h.pop_back();
  if (h == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

base::Result<std::optional<URL>> ProxyFromEnvironment(const URL& url) {
  bool secure = url.scheme == "wss" || url.scheme == "https";
  std::string proxy = secure ? Getenv("https_proxy", "HTTPS_PROXY") : Getenv("http_proxy", "HTTP_PROXY");
  if (proxy.empty()) return std::optional<URL>();
  if (NoProxyMatches(Getenv("no_proxy", "NO_PROXY"), url)) return std::optional<URL>();
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  auto parsed = ParseURL(proxy);
  if (!parsed) return base::Errorf("invalid proxy address: {}", parsed.error());
  if (parsed->scheme != "http" || parsed->host.empty()) {
    return base::NewError("invalid proxy address: want http://host:port");
  }
  return std::optional<URL>(std::move(*parsed));
}

}  // namespace orveldaemon::websocket
