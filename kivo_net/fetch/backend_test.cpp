/*
 * Exercises the top and bottom of the fetch stack without an engine or a network. One table feeds
 * requests to the engine header preparation and compares the headers and the proxy mode that come
 * out. The layer tests wrap small stand-alone services, poll the returned future once and read the
 * result at once, which works because those futures are ready or throw on the first poll. A
 * recording service at the bottom of the layer chain shows what a request looks like after the
 * layers above it have run.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "kivo_net/fetch/backend.h"
#include "kivo_net/fetch/client.h"
#include "kivo_net/fetch/composite.h"

namespace fetch::backend_test {
namespace {

namespace ffi = kivo_net::ffi;

Request Get() {
  Request r;
  r.url = boost::urls::url("http://h/p");
  return r;
}

TEST(FetchBackendHeaders, ControlHeadersTable) {
  // The byte 0x01 is a control character, so no header value can be built from this host. One row
  // captures the object by reference, so it has to live as long as the table.
  ffi::ProxyScheme bad_host;
  bad_host.host = "h\x01";
  bad_host.port = 1;
  struct Case {
    std::string name;
    std::function<void(Request&)> setup;
    std::vector<std::pair<std::string, std::string>> want;  // name → value ("<none>": absent)
    // Empty means that no mode may come back, which differs from a returned mode of kind None.
    std::optional<ffi::ProxyMode::Kind> mode;
  } cases[] = {
      {"isolation key", [](Request& r) { r.extensions.Insert(IsolationKey{"k1"}); }, {{kIsolationHeader.data(), "k1"}},
       std::nullopt},
      {"isolation key with a line feed", [](Request& r) { r.extensions.Insert(IsolationKey{"a\nb"}); },
       {{kIsolationHeader.data(), "default-isolation"}}, std::nullopt},
      {"quic bypass", [](Request& r) { r.extensions.Insert(QuicBypass{}); }, {{kQuicBrokenHeader.data(), "1"}},
       std::nullopt},
      {"a proxy header that does not parse", [](Request& r) { r.headers.Append("X-KivoNet-Proxy", "garbage"); },
       {{"x-kivonet-proxy", "<none>"}}, std::nullopt},
      {"the extension's mode, taken off",
       [](Request& r) { r.extensions.Insert(ffi::ProxyMode::None()); }, {{kProxyLocationHeader.data(), "<none>"}},
       ffi::ProxyMode::Kind::kNone},
      {"the header wins over the extension",
       [](Request& r) {
         // The extension goes in first and says None, so a Fixed result can only come from the
         // header. The array form gives host, port, username and password, and only host and port
         // show up in the location header.
         r.extensions.Insert(ffi::ProxyMode::None());
         r.headers.Append("x-kivonet-proxy", R"({"Fixed":["p",8080,"u","pw"]})");
       },
       {{kProxyLocationHeader.data(), "http://p:8080;https=p:8080"}, {"x-kivonet-proxy", "<none>"}},
       ffi::ProxyMode::Kind::kFixed},
      {"a proxy host that is no header value",
       [&](Request& r) { r.extensions.Insert(ffi::ProxyMode::Fixed(bad_host)); },
       {{kProxyLocationHeader.data(), "<none>"}}, ffi::ProxyMode::Kind::kFixed},
      {"the host's bypass cookie is replaced", [](Request& r) { r.headers.Append("X-Tarvex-Bypass-Cookie", "1"); },
       {{kBypassCookieHeader.data(), "0"}}, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = Get();
    c.setup(r);
    auto mode = PrepareEngineHeaders(r);
    for (auto& [name, value] : c.want) {
      auto values = r.headers.Values(name);
      if (value == "<none>") {
        EXPECT_TRUE(values.empty()) << name;
      } else {
        EXPECT_EQ(values, std::vector<std::string>{value}) << name;
      }
    }
    EXPECT_EQ(mode ? std::optional(mode->kind) : std::nullopt, c.mode);
    // Checked for every row: the extension has to be gone even when the header supplied the mode.
    EXPECT_FALSE(r.extensions.Has<ffi::ProxyMode>());
  }
}

class ThrowingFuture : public Future<ResponseResult> {
 public:
  std::optional<ResponseResult> Poll(const Waker&) override { throw std::runtime_error("poll broke"); }
};

TEST(FetchClientLayers, ExceptionsBecomePanicErrors) {
  Service throws_on_call = [](Request) -> ResponseFuture { throw std::runtime_error("call broke"); };
  Service throws_on_poll = [](Request) -> ResponseFuture { return std::make_unique<ThrowingFuture>(); };
  for (auto& [inner, text] : {std::pair{throws_on_call, "panic happened: call broke"},
                              std::pair{throws_on_poll, "panic happened: poll broke"}}) {
    // One service throws while it is called and the other while its future is polled. Either way
    // the caller must get a ready error instead of an exception.
    auto f = ErrorConversionLayer(inner)(Get());
    auto r = f->Poll([] {});
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().text(), text);
    EXPECT_EQ(HostCode(r->error()), 3001);
  }
}

TEST(FetchClientLayers, HeaderLayers) {
  Request seen;
  Service record = [&](Request r) -> ResponseFuture {
    seen = CloneRequest(r);
    Response resp;
    resp.headers.Append("set-cookie", "a=1");
    // Only this path answers with an id of its own, so one service covers both the copied and the
    // kept response id.
    if (r.url.path() == "/own-id") resp.headers.Append("x-request-id", "server");
    return Ready(std::move(resp));
  };
  Service s = SensitiveRequestHeadersLayer(
      PropagateRequestIdLayer(DefaultAcceptLayer(SensitiveResponseHeadersLayer(record))));
  Request r = Get();
  r.headers.Append("Authorization", "secret");
  r.headers.Append("X-KivoNet-Proxy", "\"None\"");
  r.headers.Append("x-request-id", "mine");
  auto resp = std::move(*s(std::move(r))->Poll([] {})).value();
  // The headers are only marked as sensitive. The value itself must reach the inner service
  // unchanged, as the check on "secret" shows.
  EXPECT_TRUE(seen.headers.First("authorization")->sensitive);
  EXPECT_TRUE(seen.headers.First("x-kivonet-proxy")->sensitive);
  EXPECT_EQ(seen.headers.First("authorization")->value, "secret");
  EXPECT_EQ(seen.headers.Values("accept"), std::vector<std::string>{"*/*"});
  EXPECT_TRUE(resp.headers.First("set-cookie")->sensitive);
  EXPECT_EQ(resp.headers.Values("x-request-id"), std::vector<std::string>{"mine"});

  Request own = Get();
  own.url = boost::urls::url("http://h/own-id");
  own.headers.Append("x-request-id", "mine");
  own.headers.Append("Accept", "text/html");
  auto resp2 = std::move(*s(std::move(own))->Poll([] {})).value();
  // Exactly one value is expected, so the request's "mine" is neither added to the server's id nor
  // put in its place.
  EXPECT_EQ(resp2.headers.Values("x-request-id"), std::vector<std::string>{"server"});
  EXPECT_EQ(seen.headers.Values("accept"), std::vector<std::string>{"text/html"});
}

}  // namespace
}  // namespace fetch::backend_test
