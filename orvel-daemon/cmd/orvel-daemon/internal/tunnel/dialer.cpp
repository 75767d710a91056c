#include "base/text.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/tunnel/tunnel.h"
#include "orvel-daemon/internal/websocket/url.h"

namespace orveldaemon::daemontunnel {

namespace {

constexpr std::string_view kLogIDHeader = "X-Kelvo-Logid";

bool SameName(std::string_view a, std::string_view b) {
  return base::CanonicalHeaderKey(a) == base::CanonicalHeaderKey(b);
}

}  // namespace

base::Result<std::shared_ptr<ReverseWSSDialer>> ReverseWSSDialer::New(WSSDialerOptions o) {
  std::string raw(base::TrimSpace(o.base_url));
  if (raw.empty()) return base::NewError("daemon tunnel: tunnel base URL must be https, got scheme \"\"");
  base::Result<websocket::URL> u = websocket::ParseURL(raw);
  if (!u.ok()) return base::Errorf("daemon tunnel: tunnel base URL is invalid: {}", u.error());
  if (u->scheme != "https") {
    return base::Errorf("daemon tunnel: tunnel base URL must be https, got scheme {}", base::Quote(u->scheme));
  }
  u->scheme = "wss";
  u->path = "/ws/daemon/tunnel";
  u->raw_query.clear();
  u->force_query = false;
  u->fragment.clear();
  std::shared_ptr<ReverseWSSDialer> d(new ReverseWSSDialer());
  d->url_ = u->String();
  for (const auto& [name, values] : o.extra_headers) {
    if (SameName(name, kLogIDHeader)) continue;
    auto& out = d->header_[base::CanonicalHeaderKey(name)];
    out.insert(out.end(), values.begin(), values.end());
  }
  d->extra_ca_pem_ = std::move(o.extra_ca_pem);
  d->timing_ = o.timing;
  return d;
}

base::Result<std::shared_ptr<TunnelConn>> ReverseWSSDialer::DialTunnel(const base::Context& ctx,
                                                                       const std::string& tunnel_id,
                                                                       const std::string& log_id) {
  tunnel::DialOptions o;
  o.url = url_;
  o.tunnel_id = tunnel_id;
  o.header = header_;
  std::string valid = daemonprotocol::NormalizeTunnelLogID(log_id);
  if (!valid.empty()) o.header[base::CanonicalHeaderKey(kLogIDHeader)] = {valid};
  o.handshake_timeout = std::chrono::seconds(30);
  o.extra_ca_pem = extra_ca_pem_;
  o.timing = timing_;
  auto conn = tunnel::Dial(ctx, o);
  if (!conn.ok()) return base::Errorf("{}: {}", daemonprotocol::ErrTunnelConnectFailed, conn.error().text());
  return std::shared_ptr<TunnelConn>(*conn);
}

base::HeaderMap RoutingHeaders(const std::string& env_flag) {
  base::HeaderMap h;
  if (env_flag.empty()) return h;
  h[base::CanonicalHeaderKey("x-kelvo-env")] = {env_flag};
  if (env_flag.rfind("vorn_", 0) != 0) h[base::CanonicalHeaderKey("x-use-ppe")] = {"1"};
  return h;
}

}  // namespace orveldaemon::daemontunnel
