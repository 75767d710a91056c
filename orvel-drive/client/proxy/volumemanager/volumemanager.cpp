/*
 * Keeps a map of volume routes and puts one user credential on all of them. Credential serves the
 * cached one until it nears expiry, then goes through RefreshUserCredential to IssueAndPublish,
 * which fetches a new one and writes it to each route. mu_ guards the map and both generation
 * counters. Published routes and credentials are replaced, not edited, so a caller can go on using
 * the pointer it holds after the lock is released.
 */
#include "orvel-drive/client/proxy/volumemanager/volumemanager.h"

#include <mutex>

#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/proxy/apiclient/client.h"
#include "orvel-drive/client/proxy/apiclient/errors.h"

namespace orveldrive::volumemanager {

namespace {

class ClientIssuer final : public UserStsIssuer {
 public:
  explicit ClientIssuer(std::shared_ptr<apiclient::Client> c) : c_(std::move(c)) {}
  base::Result<apiclient::StsCredential> IssueUserSts(const base::Context& ctx,
                                                      const apiclient::IssueUserStsArgs& args) override {
    return c_->IssueUserSts(ctx, args);
  }

 private:
  std::shared_ptr<apiclient::Client> c_;
};

// One key serves all volumes, because a single issue run renews the credential of each route.
constexpr std::string_view kFlightKey = "user-credential";

}  // namespace

std::shared_ptr<UserStsIssuer> IssuerFromClient(std::shared_ptr<apiclient::Client> client) {
  return std::make_shared<ClientIssuer>(std::move(client));
}

// The later initialisers read cfg_, as cfg has been moved from by then, so the class must declare
// cfg_ ahead of clock_ and sf_. A timeout of zero or less becomes 60 seconds.
Manager::Manager(Config cfg)
    : cfg_(std::move(cfg)),
      clock_(cfg_.Clock ? *cfg_.Clock : base::SystemClock()),
      sf_(cfg_.IssueTimeout > base::Duration::zero() ? cfg_.IssueTimeout : base::seconds(60)) {
  if (cfg_.RefreshAheadMs <= 0) cfg_.RefreshAheadMs = 60'000;
}

// Scene 2 with device "d1" gives "cloud-d1"; other scenes give "device-d1".
std::string Manager::Author() const { return (cfg_.Scene == 2 ? "cloud-" : "device-") + cfg_.DeviceID; }

int Manager::IssueWaiters() const { return sf_.Waiting(std::string(kFlightKey)); }

int64_t Manager::NowMs() const { return base::UnixMillis(clock_.Now()); }

void Manager::PutRoute(VolumeRuntime route) {
  auto r = std::make_shared<const VolumeRuntime>(std::move(route));
  std::unique_lock lock(mu_);
  routes_[r->VolumeID] = std::move(r);
  // Replacing an existing route counts as a change too, so an issue run in progress starts over
  // instead of publishing for the old set.
  ++route_generation_;
}

void Manager::RemoveRoute(int64_t volume_id) {
  std::unique_lock lock(mu_);
  // Removing an unknown volume changes nothing and must not force a new issue.
  if (routes_.erase(volume_id)) ++route_generation_;
}

std::shared_ptr<const VolumeRuntime> Manager::Route(int64_t volume_id) const {
  std::shared_lock lock(mu_);
  auto it = routes_.find(volume_id);
  return it == routes_.end() ? nullptr : it->second;
}

base::Result<std::shared_ptr<const volumemanager::Credential>> Manager::Current(int64_t volume_id) const {
  auto route = Route(volume_id);
  // A route that has no credential yet is reported just like a missing route.
  if (!route || !route->Credential) return ErrNoRoute;
  return route->Credential;
}

base::Result<std::shared_ptr<const volumemanager::Credential>> Manager::Credential(const base::Context& ctx, int64_t volume_id) {
  auto route = Route(volume_id);
  if (!route) return ErrNoRoute;
  // The reference stays valid because the local route keeps its object alive, even after a refresh
  // has put another one in the map.
  const auto& old = route->Credential;
  // With expiry at 600000 and 60000 ahead, the cached credential is served up to 539999; from
  // 540000 on a refresh is tried.
  if (old && NowMs() < old->ExpireAtMs - cfg_.RefreshAheadMs) return old;

  base::Error err = RefreshUserCredential(ctx);
  if (!err) return Current(volume_id);
  // Inside the refresh window the old credential still works, so a failed refresh is hidden from
  // the caller until real expiry.
  if (old && NowMs() < old->ExpireAtMs) return old;
  if (cfg_.RefreshRetryBackoff > base::Duration::zero()) {
    // If the wait fails, its error is returned and the second, last attempt is not made.
    if (base::Error e = base::Sleep(ctx, cfg_.RefreshRetryBackoff, clock_)) return e;
  }
  err = RefreshUserCredential(ctx);
  if (!err) return Current(volume_id);
  logs::Warnf("[volumemanager] credential unavailable volume_id={} code={} err={}", volume_id,
              apiclient::CodeOf(err), err.text());
  return err;
}

base::Error Manager::RefreshUserCredential(const base::Context& ctx) {
  if (!cfg_.UserIssuer) return ErrNoIssuer;
  {
    // This lock must be released before the issue run, which takes mu_ exclusively.
    std::shared_lock lock(mu_);
    if (routes_.empty()) return {};
  }
  auto r = sf_.Do(ctx, std::string(kFlightKey), [this](const base::Context& c) { return IssueAndPublish(c); });
  return r.ok() ? base::Error() : r.error();
}

base::Result<uint64_t> Manager::IssueAndPublish(const base::Context& ctx) {
  const apiclient::IssueUserStsArgs args{cfg_.Scene, Author(), 0};
  for (;;) {
    uint64_t seen;
    {
      std::shared_lock lock(mu_);
      // Read before the request and compared after it. If seen is 4 and a PutRoute raises the
      // counter to 5 meanwhile, the answer is dropped. No lock is held during the request, so
      // readers are not blocked by it.
      seen = route_generation_;
    }
    auto issued = cfg_.UserIssuer->IssueUserSts(ctx, args);
    if (!issued) {
      logs::Warnf("[volumemanager] user sts refresh failed code={} err={}", apiclient::CodeOf(issued.error()),
                  issued.error().text());
      return issued.error();
    }
    std::unique_lock lock(mu_);
    if (route_generation_ != seen) continue;  // the routes changed: issue again for the new set
    const uint64_t gen = ++credential_generation_;
    for (auto& [id, route] : routes_) {
      auto cred = std::make_shared<volumemanager::Credential>();
      cred->AccessKeyID = issued->AccessKeyID;
      cred->SecretAccessKey = issued->SecretAccessKey;
      cred->SessionToken = issued->SessionToken;
      cred->ExpireAtMs = issued->ExpireAtMs;
      cred->Bucket = issued->Bucket;
      cred->Prefix = issued->Prefix;
      // Endpoint and region are carried over from the route's previous credential, since the
      // issued values are not used for them.
      if (route->Credential) {
        cred->Endpoint = route->Credential->Endpoint;
        cred->Region = route->Credential->Region;
      }
      cred->Generation = gen;
      auto next = std::make_shared<VolumeRuntime>(*route);
      next->Credential = std::move(cred);
      // Publishing leaves route_generation_ alone, so it does not pass for a change of the route
      // set.
      route = std::move(next);
    }
    return gen;
  }
}

}  // namespace orveldrive::volumemanager
