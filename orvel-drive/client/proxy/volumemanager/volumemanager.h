// Volume routes and their object-storage credential.
//
// The manager holds one route per mounted volume and the one user-level
// credential the backend issues for this device, copied into every route
// beside the volume's own endpoint and region. Refreshes are single-flight:
// however many callers need a fresh credential at once, one issue is made,
// and it runs on a task of its own, so a caller that gives up does not fail
// the others. A refresh publishes only to the routes that existed when its
// issue began; a route added or removed meanwhile causes one more issue.
//
// Routes and credentials are immutable values behind shared_ptr: a refresh
// replaces each route whole, and callers may keep what they got.
//
// Thread safety: every member may be called from any thread. One
// read-write lock guards the routes and the two generations; it is never
// held during an issue.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/singleflight.h"
#include "orvel-drive/client/proxy/apiclient/types.h"
#include "base/sentinel.h"

namespace orveldrive::apiclient {
class Client;
}

namespace orveldrive::volumemanager {

inline const base::Error ErrNoRoute = base::NewSentinel("volumemanager: no route for volume");
inline const base::Error ErrNoIssuer = base::NewSentinel("volumemanager: user STS issuer unavailable");

// One volume's copy of the user credential. Secret-bearing: never logged.
struct Credential {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  int64_t ExpireAtMs = 0;
  std::string Bucket;
  std::string Prefix;
  std::string Endpoint;  // of this volume
  std::string Region;    // of this volume
  uint64_t Generation = 0;  // the manager's credential generation; 0 before the first issue
};

// One mounted volume's route.
struct VolumeRuntime {
  int64_t VolumeID = 0;
  std::string TenantID;
  int64_t AccountID = 0;
  std::string PrefixPath;  // the volume's key prefix in storage
  std::string BusinessLine;
  int32_t RuleVersion = 0;
  apiclient::SubRef Sub;
  std::shared_ptr<const volumemanager::Credential> Credential;  // may be null
  std::vector<std::string> ReadablePrefixes;

  // Of the route's credential; empty without one.
  std::string CredentialEndpoint() const { return Credential ? Credential->Endpoint : std::string(); }
  std::string CredentialRegion() const { return Credential ? Credential->Region : std::string(); }
};

// What the manager needs of the backend.
class UserStsIssuer {
 public:
  virtual ~UserStsIssuer() = default;
  virtual base::Result<apiclient::StsCredential> IssueUserSts(const base::Context& ctx,
                                                              const apiclient::IssueUserStsArgs& args) = 0;
};
// The backend API client as issuer.
std::shared_ptr<UserStsIssuer> IssuerFromClient(std::shared_ptr<apiclient::Client> client);

struct Config {
  std::string DeviceID;
  int32_t Scene = 1;  // 2 in a cloud runtime, else 1
  int64_t UserID = 0;
  int64_t AccountID = 0;
  std::shared_ptr<UserStsIssuer> UserIssuer;  // null: every refresh fails
  // A credential is fresh while now < expiry - this margin; 0 or less: 60 s.
  int64_t RefreshAheadMs = 60'000;
  // Pause before Credential's second issue attempt; 0 or less: none.
  base::Duration RefreshRetryBackoff = base::milliseconds(200);
  base::Clock* Clock = nullptr;  // null: the system clock
  // Upper bound of one shared issue (however its callers' contexts end).
  base::Duration IssueTimeout = base::seconds(60);
};

class Manager {
 public:
  explicit Manager(Config cfg);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Stores or replaces the route of its VolumeID.
  void PutRoute(VolumeRuntime route);
  void RemoveRoute(int64_t volume_id);
  // The current route; null when there is none.
  std::shared_ptr<const VolumeRuntime> Route(int64_t volume_id) const;

  // A usable credential for the volume: the current one while fresh, else
  // after a refresh; the old one while not expired if the refresh fails.
  base::Result<std::shared_ptr<const volumemanager::Credential>> Credential(const base::Context& ctx,
                                                                           int64_t volume_id);
  // Issues a new user credential and publishes it to every route. Nothing
  // to do (and no issue) without routes.
  base::Error RefreshUserCredential(const base::Context& ctx);

  // How many callers wait for the issue now running (diagnostics, tests).
  int IssueWaiters() const;

  const std::string& DeviceID() const { return cfg_.DeviceID; }
  // "cloud-<device id>" for scene 2, else "device-<device id>".
  std::string Author() const;

 private:
  base::Result<uint64_t> IssueAndPublish(const base::Context& ctx);
  base::Result<std::shared_ptr<const volumemanager::Credential>> Current(int64_t volume_id) const;
  int64_t NowMs() const;

  Config cfg_;
  base::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<int64_t, std::shared_ptr<const VolumeRuntime>> routes_;
  uint64_t route_generation_ = 0;
  uint64_t credential_generation_ = 0;
  base::SingleFlight<uint64_t> sf_;  // last: its calls use the members above
};

}  // namespace orveldrive::volumemanager
