// A client of the object storage library wired to an in-process fake of
// the service (testing/fake_zorb) through the loopback transport, and a
// look at what the fake received. For the library's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "testing/fake_zorb/fake_zorb.h"
#include "testing/fake_zorb_transport/loopback_transport.h"
#include "zorb/client.h"

namespace zorb {

// Hands each request to the loopback transport and then closes the
// request's body, as an HTTP client does once it has sent it.
class ClosingTransport final : public Transport {
 public:
  explicit ClosingTransport(uint16_t port) : inner_(port) {}
  base::Result<Response> RoundTrip(const base::Context& ctx, Request& req) override {
    base::Result<Response> r = inner_.RoundTrip(ctx, req);
    if (req.content) (void)req.content->Close();
    return r;
  }

 private:
  fake_zorb_transport::LoopbackTransport inner_;
};

struct FakeWorld {
  std::unique_ptr<fake_zorb::Server> fake;
  std::unique_ptr<ClientV2> client;

  explicit FakeWorld(bool virtual_host = false, std::string token = "", std::vector<std::string> buckets = {"b-1"}) {
    fake_zorb::Options o;
    o.buckets = std::move(buckets);
    o.credentials = {{"fake-access-key", "fake-secret-key", token}};
    auto s = fake_zorb::Server::Start(std::move(o));
    EXPECT_TRUE(s.ok()) << s.error().text();
    fake = std::move(*s);
    std::string endpoint = (virtual_host ? "http://zorb.test:" : "http://127.0.0.1:") + std::to_string(fake->port());
    auto c = NewClientV2(endpoint, {WithRegion("zorb-local"),
                                    WithCredentials(std::make_shared<StaticCredentials>(
                                        Credential{"fake-access-key", "fake-secret-key", token})),
                                    WithTransport(std::make_shared<ClosingTransport>(fake->port()))});
    EXPECT_TRUE(c.ok());
    client = std::move(*c);
  }

  // The requests the fake received with this method.
  std::vector<fakehttp::LoggedRequest> Received(std::string_view method) const {
    std::vector<fakehttp::LoggedRequest> out;
    for (auto& r : fake->Requests())
      if (r.method == method) out.push_back(r);
    return out;
  }
  std::string Stored(const std::string& key, const std::string& bucket = "b-1") const {
    auto v = fake->Versions(bucket, key);
    return v.empty() ? std::string("<none>") : fake_zorb::Server::Content(*v.back());
  }
};

inline const base::Context& Ctx() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// The message of a client or server error, else the error's text.
inline std::string MessageOf(const base::Error& err) {
  if (auto* s = base::As<ZorbServerError>(err)) return s->fields().base.message;
  if (auto* c = base::As<ZorbClientError>(err)) return c->fields().message;
  return err.text();
}

// The first value of a header as received (any letter case), or "<none>".
inline std::string HeaderOf(const fakehttp::LoggedRequest& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (base::EqualFoldASCII(n, name)) return v;
  return "<none>";
}

}  // namespace zorb
