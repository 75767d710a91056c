// A mounted volume over in-process fakes: the object storage fake behind
// the zorb transport, the backend gateway fake behind the real API client,
// and the real resolver bootstrapped from that gateway. For the tests of
// the tree delete and the object service.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "orvel-drive/client/proxy/apiclient/client.h"
#include "orvel-drive/client/proxy/resolver/resolver.h"
#include "orvel-drive/client/proxy/transport/transport_world_test.h"
#include "testing/fake_backend/fake_backend.h"
#include "testing/fake_backend/proxy_routes.h"

namespace orveldrive::testworld {

inline constexpr int64_t kVolume = 7;
inline constexpr const char* kPrefix = "vol7";

// The storage fake knows the first credentials the gateway fake issues.
struct Storage {
  std::unique_ptr<fake_zorb::Server> fake;
  std::shared_ptr<fake_zorb_transport::HookedTransport> hooked;
  transport::Credential cred;

  Storage() {
    fake_zorb::Options o;
    o.buckets = {"b-1"};
    for (int n = 1; n <= 8; ++n) {
      const std::string i = std::to_string(n);
      o.credentials.push_back({"AKFAKE" + i, "fake-secret-" + i, "fake-session-" + i});
    }
    auto s = fake_zorb::Server::Start(std::move(o));
    EXPECT_TRUE(s.ok()) << s.error().text();
    fake = std::move(*s);
    hooked = std::make_shared<fake_zorb_transport::HookedTransport>(
        std::make_shared<fake_zorb_transport::LoopbackTransport>(fake->port()));
    cred.VolumeID = kVolume;
    cred.AccessKeyID = "fake-access-key";
    cred.SecretAccessKey = "fake-secret-key";
    cred.Endpoint = Endpoint();
    cred.Region = "zorb-local";
    cred.Bucket = "b-1";
  }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(fake->port()); }
};

struct ProxyWorld {
  Storage storage;
  std::shared_ptr<transport::Transport> tx;
  fake_backend::Server backend;
  std::shared_ptr<apiclient::Client> api;
  std::shared_ptr<resolver::Resolver> res;

  ProxyWorld() {
    transport::ZorbTransportOptions opts;
    opts.client_options = {zorb::WithTransport(storage.hooked)};
    tx = std::make_shared<transport::ZorbTransport>(std::move(opts));
    backend.proxy().SetCredentialBucket("b-1", "");
    api = apiclient::New(apiclient::Config{.BaseURL = backend.BaseURL()});
    res = std::make_shared<resolver::Resolver>(resolver::APIFromClient(api), viewrule::Scope::kLocal);
  }

  // Mounts the volume with node attributes (logical path -> key -> value)
  // and, when given, the business line's rule set.
  void Mount(resolver::Attributes attrs = {}, base::json rules = nullptr) {
    if (!rules.is_null()) backend.proxy().SetRuleSet("drive", std::move(rules));
    ASSERT_FALSE(res->BootstrapWithNodeAttributes(base::Context::Background(),
                                                  {kVolume, 100, "drive", kPrefix},
                                                  std::make_shared<const resolver::Attributes>(std::move(attrs))));
  }

  // Stores body at the storage key; its etag, quoted.
  std::string Store(const std::string& key, const std::string& body = "x") {
    base::MemoryBody b(body);
    auto r = tx->PutObject(base::Context::Background(), storage.cred, key, &b, static_cast<int64_t>(body.size()), {});
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? r->ETag : "";
  }
  bool Exists(const std::string& key) const { return !storage.fake->Versions("b-1", key).empty(); }

  std::vector<fake_backend::Recorded> DeviceDeletes() const { return backend.Requests(fake_backend::kDeviceDeletePath); }
};

// {"rule_set"} of one prefix rewrite from -> to.
inline base::json RewriteRules(const std::string& from, const std::string& to) {
  return {{"business_line", "drive"},
          {"rule_version", 2},
          {"rules",
           {{{"id", "rw"},
             {"enabled", true},
             {"priority", 1},
             {"type", 4},
             {"match", base::json::object()},
             {"action", {{"from", from}, {"to", to}}}}}}};
}

}  // namespace orveldrive::testworld
