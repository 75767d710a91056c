// The front of s3_test_util.h over real storage: the fake object storage
// behind the observed transport, and tree deletes by the real trash
// operations against the fake backend.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "orvel-drive/client/proxy/apiclient/client.h"
#include "orvel-drive/client/proxy/s3/s3_test_util.h"
#include "orvel-drive/client/proxy/transport/observed.h"
#include "orvel-drive/client/proxy/transport/zorb_transport.h"
#include "orvel-drive/client/proxy/trashops/trashops.h"
#include "testing/fake_backend/fake_backend.h"
#include "testing/fake_backend/proxy_routes.h"
#include "testing/fake_zorb/fake_zorb.h"

namespace orveldrive::s3::testing {

// The tree delete's view of FakeResolver: every path maps to itself.
class TrashResolver final : public trashops::Resolver {
 public:
  explicit TrashResolver(std::shared_ptr<FakeResolver> r) : r_(std::move(r)) {}
  std::optional<resolver::AccessDecision> CheckAccess(int64_t v, std::string_view logical) const override {
    return r_->CheckAccess(v, logical);
  }
  std::optional<std::vector<std::string>> LogicalDirToPrefixes(int64_t v, std::string_view dir) const override {
    return r_->LogicalDirToPrefixes(v, dir);
  }
  std::optional<std::string> LogicalToPhysical(int64_t v, std::string_view logical) const override {
    return r_->LogicalToPhysical(v, logical);
  }
  std::optional<std::string> PhysicalToLogical(int64_t v, std::string_view physical) const override {
    if (!r_->volumes.count(v)) return std::nullopt;
    return std::string(physical);
  }

 private:
  std::shared_ptr<FakeResolver> r_;
};

class OpsTrashAdapter final : public TrashOps {
 public:
  explicit OpsTrashAdapter(std::shared_ptr<trashops::Ops> ops) : ops_(std::move(ops)) {}
  base::Result<trashops::DeleteTreeResult> DeleteTree(const base::Context& ctx, const trashops::Target& t,
                                                      std::string_view key) override {
    return ops_->DeleteTree(ctx, t, key);
  }

 private:
  std::shared_ptr<trashops::Ops> ops_;
};

struct StoreWorld {
  std::unique_ptr<fake_zorb::Server> fake;
  std::unique_ptr<fake_backend::Server> backend = std::make_unique<fake_backend::Server>();
  std::shared_ptr<transport::Transport> tx;
  std::unique_ptr<FrontWorld> front;

  explicit StoreWorld(int32_t scope = 3) {
    fake_zorb::Options o;
    o.buckets = {"b-1"};
    o.credentials.push_back({"second-access-key", "second-secret-key", ""});
    auto s = fake_zorb::Server::Start(std::move(o));
    EXPECT_TRUE(s.ok()) << s.error().text();
    fake = std::move(*s);
    tx = transport::NewObservedTransport(std::make_shared<transport::ZorbTransport>());
    front = std::make_unique<FrontWorld>(scope, "mnt", tx);
    front->creds->cred.Endpoint = fake->BaseUrl();
    front->creds->keys[2] = {"second-access-key", "second-secret-key"};
    auto api = apiclient::New(apiclient::Config{.BaseURL = backend->BaseURL()});
    front->trash->inner = std::make_shared<OpsTrashAdapter>(std::make_shared<trashops::Ops>(
        std::make_shared<TrashResolver>(front->resolver), trashops::APIFromClient(api), tx,
        trashops::Options{.Cloud = false}));
  }

  void Seed(const std::string& key, std::string data, fakehttp::Headers meta = {}) {
    fake_zorb::ObjectAttributes attrs;
    attrs.meta = std::move(meta);
    attrs.content_type = "text/plain";
    auto v = fake->Seed("b-1", key, std::move(data), attrs);
    ASSERT_TRUE(v.ok()) << v.error().text();
  }
  // The latest stored bytes of key; nullopt when absent or deleted.
  std::optional<std::string> Stored(const std::string& key) const {
    auto versions = fake->Versions("b-1", key);
    if (versions.empty()) return std::nullopt;
    return fake_zorb::Server::Content(*versions.back());
  }
  RecordingWriter Serve(const RequestSpec& spec, base::Context ctx = base::Context::Background()) {
    RecordingWriter w;
    Request r = MakeRequest(spec);
    r.ctx = std::move(ctx);
    front->server->ServeHTTP(w, r);
    return w;
  }
  RecordingWriter ServeBody(const RequestSpec& spec, std::string body) {
    RecordingWriter w;
    Request r = MakeRequest(spec);
    r.content_length = static_cast<int64_t>(body.size());
    base::MemoryBody b(std::move(body));
    r.body = &b;
    front->server->ServeHTTP(w, r);
    return w;
  }
  size_t Received(const std::string& method) const {
    size_t n = 0;
    for (const auto& r : fake->Requests()) n += r.method == method;
    return n;
  }
  size_t StorageCalls() const { return fake->Requests().size(); }
  // The storage requests of method whose target names key, with the access
  // key each was signed with.
  std::vector<std::string> SignersOf(const std::string& method, const std::string& key) const {
    std::vector<std::string> out;
    for (const auto& r : fake->Requests()) {
      if (r.method != method || r.target.find(key) == std::string::npos) continue;
      for (const auto& [name, value] : r.headers) {
        if (!base::EqualFoldASCII(name, "Authorization")) continue;
        for (const char* k : {"fake-access-key", "second-access-key"}) {
          if (value.find(std::string("Credential=") + k + "/") != std::string::npos) out.push_back(k);
        }
      }
    }
    return out;
  }
};

}  // namespace orveldrive::s3::testing
