// URLs of websocket endpoints and proxies: a small parser in the shape of
// Go's net/url (scheme lower-cased, host, port, path, raw query), query
// members in form encoding, and the proxy chosen from the environment.
//
// Thread safety: pure functions over values (ProxyFromEnvironment reads the
// process environment).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orveldaemon::websocket {

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // set for "scheme:rest" without "//"
  std::string userinfo;
  std::string host;  // without brackets for IPv6 literals
  std::string port;  // empty when absent
  std::string path;  // as written (not decoded)
  std::string raw_query;
  bool force_query = false;  // "?" with nothing after it
  std::string fragment;

  // "host" or "host:port", brackets around IPv6 literals.
  std::string HostPort() const;
  // The port, or the scheme's default (80 for ws/http, 443 for wss/https).
  std::string PortOrDefault() const;
  // path (or "/") and "?query": the request target of an upgrade.
  std::string RequestTarget() const;
  std::string String() const;
};

// The parse error names what is wrong, never the URL text.
base::Result<URL> ParseURL(std::string_view raw);

// Query members by name, values in order (Go's url.Values).
using QueryValues = std::map<std::string, std::vector<std::string>>;
// Malformed members are skipped.
QueryValues ParseQuery(std::string_view raw);
// Form encoding, members sorted by name.
std::string EncodeQuery(const QueryValues& values);
// Form encoding of one name or value.
std::string QueryEscape(std::string_view s);

// 127.0.0.0/8, ::1 and "localhost" (any case, with or without a final dot).
bool IsLoopbackHost(std::string_view host);

// The proxy for a connection to url from https_proxy/HTTPS_PROXY (wss,
// https), http_proxy/HTTP_PROXY (ws, http) and no_proxy/NO_PROXY; nullopt
// when none applies. A proxy value without a scheme is read as http://.
base::Result<std::optional<URL>> ProxyFromEnvironment(const URL& url);

}  // namespace orveldaemon::websocket
