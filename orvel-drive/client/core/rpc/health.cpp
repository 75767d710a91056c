// Health probe, version text, cookie store and the loopback rules.
#include <algorithm>
#include <mutex>

#include <boost/asio/ip/address.hpp>

#include "base/text.h"
#include "orvel-drive/client/core/rpc/rpc.h"

namespace orveldrive::rpc {
namespace {

// Holds small pieces of process state that several threads may touch, and decides whether a host
// or an origin belongs to this machine. The version text sits behind one reader-writer lock shared
// by SetVersion and Version, while a CookieStore guards its own string with its own lock; both
// getters return copies, so no caller keeps a reference to locked data. The loopback checks keep
// no state: IsLoopbackHost and IsAllowedOrigin cut off a port with SplitHost and hand the bare
// host to IsLoopbackName.
std::shared_mutex version_mu;
std::string& VersionText() {
  static std::string v;
  return v;
}

using base::EqualFoldASCII;

bool IsLoopbackName(std::string_view name) {
  if (EqualFoldASCII(name, "localhost")) return true;
  boost::system::error_code ec;
  boost::asio::ip::address addr = boost::asio::ip::make_address(std::string(name), ec);
  return !ec && addr.is_loopback();
}

// "host:port" or "[v6]:port" split into the host; nullopt when there is
// no port to split off (a bare name, a bare v6 address, "[::1]").
std::optional<std::string_view> SplitHost(std::string_view hostport) {
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos || close + 1 >= hostport.size() || hostport[close + 1] != ':') {
      return std::nullopt;
    }
    if (hostport.find(':', close + 2) != std::string_view::npos) return std::nullopt;
    // For "[::1]:8080" close is 4, so this takes three characters from index 1: "::1".
    return hostport.substr(1, close - 1);
  }
  size_t colon = hostport.find(':');
  if (colon == std::string_view::npos || hostport.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return hostport.substr(0, colon);
}

}  // namespace

StoreProbe::StoreProbe(base::Time started_at, Pinger pinger)
    : started_at_(started_at), pinger_(std::move(pinger)) {}

// A missing pinger counts as unhealthy; otherwise an empty error from the ping means healthy.
bool StoreProbe::Healthy() { return pinger_ && !pinger_(); }
bool StoreProbe::Ready() { return ready_.load(std::memory_order_acquire); }
base::Time StoreProbe::StartedAt() { return started_at_; }
// The release store pairs with the acquire load in Ready, so a thread that sees true also sees
// what was written before this call.
void StoreProbe::SetReady() { ready_.store(true, std::memory_order_release); }

void SetVersion(std::string_view version) {
  std::unique_lock lock(version_mu);
  VersionText() = std::string(version);
}

std::string Version() {
  std::shared_lock lock(version_mu);
  return VersionText();
}

CookieStore::CookieStore(std::string cookie) : cookie_(std::move(cookie)) {}

std::string CookieStore::Get() const {
  std::shared_lock lock(mu_);
  return cookie_;
}

void CookieStore::Set(std::string cookie) {
  std::unique_lock lock(mu_);
  cookie_ = std::move(cookie);
}

bool IsLoopbackHost(std::string_view host) {
  if (host.empty()) return false;
  return IsLoopbackName(SplitHost(host).value_or(host));
}

bool IsAllowedOrigin(std::string_view origin) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string_view scheme = origin.substr(0, sep);
  if (!EqualFoldASCII(scheme, "http") && !EqualFoldASCII(scheme, "https")) return true;
  std::string_view hostport = origin.substr(sep + 3);
  // What follows the scheme may only be a host and port; these characters would start a path,
  // query, fragment or end a user part.
  if (hostport.empty() || hostport.find_first_of("/?#@") != std::string_view::npos) return false;
  if (auto host = SplitHost(hostport)) return IsLoopbackName(*host);
  if (hostport.front() == '[') {  // "[::1]" without a port
    if (hostport.back() != ']') return false;
    return IsLoopbackName(hostport.substr(1, hostport.size() - 2));
  }
  if (hostport.find(':') != std::string_view::npos) return false;
  return IsLoopbackName(hostport);
}

}  // namespace orveldrive::rpc
