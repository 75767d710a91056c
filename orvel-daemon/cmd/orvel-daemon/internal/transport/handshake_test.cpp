#include "orvel-daemon/cmd/orvel-daemon/internal/transport/handshake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "orvel-daemon/internal/velmora/transport.h"
#include "testing/velmora_gateway/gateway.h"

namespace orveldaemon::transport {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::unique_ptr<velmora_gateway::Gateway> StartGateway(bool tls = false) {
  auto g = velmora_gateway::Gateway::Start(tls);
  EXPECT_TRUE(g.ok()) << g.error().text();
  return g.ok() ? std::move(*g) : nullptr;
}

std::string HttpBase(const velmora_gateway::Gateway& g) { return "http://127.0.0.1:" + std::to_string(g.port()); }

void ScriptKey(velmora_gateway::Gateway& g, int status, std::string body, std::optional<std::string> logid = {},
               int delay_ms = 0) {
  base::json cmd = {{"op", "key"}, {"status", status}, {"body", std::move(body)}, {"delay_ms", delay_ms}};
  if (logid) cmd["logid"] = *logid;
  ASSERT_FALSE(g.Command(cmd));
}

std::string HeaderOf(const base::json& ev, std::string_view name) {
  for (const auto& kv : ev["headers"]) {
    if (base::EqualFoldASCII(kv[0].get<std::string>(), name)) return kv[1].get<std::string>();
  }
  return "<absent>";
}

const std::string kGoodBody = R"({"code":0,"msg":"ok","data":{"access_key":"AK-secret","device_id":"dev-1"}})";

TEST(HandshakeTest, RejectedAnswersKeepStatusLogIdAndBodyHead) {
  auto g = StartGateway();
  ASSERT_TRUE(g);
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> logid;
    std::string want;
    bool auth;
  } cases[] = {
      {403, "", {}, "handshake HTTP 403 logid=", true},
      {401, "expired", "L-77", "handshake HTTP 401 logid=L-77: expired", true},
      {500, "boom", {}, "handshake HTTP 500 logid=: boom", false},
      {400, std::string(1000, 'b'), {}, "handshake HTTP 400 logid=: " + std::string(200, 'b'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ScriptKey(*g, c.status, c.body, c.logid);
    auto r = Handshake({.private_code = "pc", .endpoint = HttpBase(*g)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(IsAuthenticationError(r.error()), c.auth);
    const auto* h = base::As<HandshakeHTTPError>(r.error());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->status_code(), c.status);
  }
}

TEST(HandshakeTest, EchoedPrivateCodeIsRedactedFromTheDetail) {
  auto g = StartGateway();
  ASSERT_TRUE(g);
  ScriptKey(*g, 401, "bad token pc-77x9 for you");
  auto r = Handshake({.private_code = "pc-77x9", .endpoint = HttpBase(*g)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "handshake HTTP 401 logid=: bad token <redacted> for you");
}

TEST(HandshakeTest, RequestCarriesBearerAcceptAndKeepsPathPrefix) {
  auto g = StartGateway();
  ASSERT_TRUE(g);
  ScriptKey(*g, 200, kGoodBody);
  struct Case {
    std::string endpoint_suffix;
    std::string want_path;
  } cases[] = {
      {"", "/api/orvel_brask/resource/get_velmora_key"},
      {"/", "/api/orvel_brask/resource/get_velmora_key"},
      {"/edge/v1///", "/edge/v1/api/orvel_brask/resource/get_velmora_key"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint_suffix);
    auto r = Handshake({.private_code = "the-code", .endpoint = HttpBase(*g) + c.endpoint_suffix});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->access_key, "AK-secret");
    EXPECT_EQ(r->device_id, "dev-1");
    ASSERT_TRUE(g->WaitCount("key_request", ++n));
    auto ev = g->Events("key_request").back();
    EXPECT_EQ(ev["path"], c.want_path);
    EXPECT_EQ(ev["query"], "aid=1008033");
    EXPECT_EQ(HeaderOf(ev, "Authorization"), "Bearer the-code");
    EXPECT_EQ(HeaderOf(ev, "Accept"), "application/json");
  }
}

TEST(HandshakeTest, EnvironmentFlagAddsRoutingHeaders) {
  auto g = StartGateway();
  ASSERT_TRUE(g);
  ScriptKey(*g, 200, kGoodBody);
  struct Case {
    std::string flag;
    std::string env, ppe;
  } cases[] = {
      {"", "<absent>", "<absent>"},
      {"boe_stage", "boe_stage", "1"},
      {"vorn_lane", "vorn_lane", "<absent>"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    auto r = Handshake({.endpoint = HttpBase(*g), .ppe = ParseEnvFlag(c.flag)});
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_TRUE(g->WaitCount("key_request", ++n));
    auto ev = g->Events("key_request").back();
    EXPECT_EQ(HeaderOf(ev, "X-Kelvo-Env"), c.env);
    EXPECT_EQ(HeaderOf(ev, "X-Use-Ppe"), c.ppe);
    // Sent even for an empty code (the peer trims the trailing space).
    EXPECT_EQ(HeaderOf(ev, "Authorization"), "Bearer");
  }
}

TEST(HandshakeTest, ApplyHeadersReplacesEarlierValues) {
  base::Header h;
  h.Add("x-kelvo-env", "old");
  h.Add("X-USE-PPE", "0");
  ApplyHeaders(ParseEnvFlag("boe_a"), h);
  EXPECT_EQ(h.Values("X-Kelvo-Env"), std::vector<std::string>{"boe_a"});
  EXPECT_EQ(h.Values("X-Use-Ppe"), std::vector<std::string>{"1"});
}

TEST(HandshakeTest, EnvelopeDecoding) {
  struct Case {
    std::string body;
    std::string want;  // "ok:<key>/<device>" or the error text (prefix for decode failures)
  } cases[] = {
      {R"({"data":{"access_key":"","accessKey":"AK2","device_id":"d"}})", "ok:AK2/d"},
      {R"({"data":{"accessKey":"AK","deviceId":"D"}})", "ok:AK/D"},
      {R"({"code":null,"data":{"access_key":"a","device_id":"d"}})", "ok:a/d"},
      {R"({"CODE":0,"Data":{"access_key":"a","device_id":"d"}} {"not":"read"} garbage)", "ok:a/d"},
      {R"({"code":0,"Code":5,"data":{"access_key":"a","device_id":"d"}})", "ok:a/d"},
      {R"({"data":{"access_key":12,"device_id":"d"}})", "handshake response missing access_key/device_id"},
      {R"({"code":0})", "handshake response missing access_key/device_id"},
      {R"({"data":null})", "handshake response missing access_key/device_id"},
      {R"({"code":7,"msg":"denied","data":{"access_key":"a","device_id":"d"}})", "handshake code=7 msg=denied logid=L9"},
      {R"({"code":"0"})", "handshake decode failed: "},
      {R"({"code":1.5})", "handshake decode failed: "},
      {R"({"msg":3})", "handshake decode failed: "},
      {R"({"data":[1]})", "handshake decode failed: "},
      {R"([])", "handshake decode failed: "},
      {"", "handshake decode failed: "},
      {"<html>", "handshake decode failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = DecodeHandshakeBody(c.body, "L9");
    if (c.want.starts_with("ok:")) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ("ok:" + r->access_key + "/" + r->device_id, c.want);
    } else if (c.want.ends_with(": ")) {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().text(), StartsWith(c.want));
      EXPECT_GT(r.error().text().size(), c.want.size());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
}

TEST(HandshakeTest, CodeStringFailsEndToEnd) {
  auto g = StartGateway();
  ASSERT_TRUE(g);
  ScriptKey(*g, 200, R"({"code":"0","data":{"access_key":"a","device_id":"d"}})");
  auto r = Handshake({.endpoint = HttpBase(*g)});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), StartsWith("handshake decode failed: "));
}

TEST(HandshakeTest, PlainHttpOnlyForLoopbackHosts) {
  // Nothing listens at these names; a refusal must come before any attempt.
  for (std::string ep : {"http://example.invalid", "http://10.0.0.1:9", "http://user:pw@gateway.test/x"}) {
    SCOPED_TRACE(ep);
    auto r = Handshake({.private_code = "pc", .endpoint = ep});
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text(), HasSubstr("must use https"));
    EXPECT_THAT(r.error().text(), ::testing::Not(HasSubstr("pw")));
  }
  auto r = Handshake({.endpoint = "::not a url"});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), ::testing::Not(HasSubstr("handshake")));  // the request error, unwrapped
}

TEST(HandshakeTest, ExpiredContextIsATimeout) {
  auto g = StartGateway();
  ASSERT_TRUE(g);
  ScriptKey(*g, 200, kGoodBody, {}, 30000);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  auto r = Handshake({.context = ctx, .endpoint = HttpBase(*g)});
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), StartsWith("handshake timeout: "));
  EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded));
  EXPECT_EQ(g->Events("key_request").size(), 1u);  // no retry
}

TEST(HandshakeTest, RefusedConnectionIsARequestFailure) {
  auto r = Handshake({.endpoint = "http://127.0.0.1:1"});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), StartsWith("handshake request failed: "));
}

TEST(HandshakeTest, OverTls) {
  auto g = StartGateway(/*tls=*/true);
  ASSERT_TRUE(g);
  ScriptKey(*g, 200, kGoodBody);
  auto r = Handshake({.endpoint = "https://localhost:" + std::to_string(g->port()), .ca_file = g->certs().ca_file});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->device_id, "dev-1");
}

TEST(HandshakeTest, AuthenticationErrorLooksThroughTheChain) {
  auto upgrade401 = base::MakeError<velmora::HTTPError>(401, base::NewError("unauthorized"));
  auto upgrade500 = base::MakeError<velmora::HTTPError>(500, base::NewError("boom"));
  auto hs500 = base::MakeError<HandshakeHTTPError>(500, "", "");
  EXPECT_TRUE(IsAuthenticationError(base::Errorf("dial: {}", upgrade401)));
  EXPECT_FALSE(IsAuthenticationError(upgrade500));
  // The handshake's status decides even above an upgrade failure.
  EXPECT_FALSE(IsAuthenticationError(base::Join({hs500, upgrade401})));
  EXPECT_FALSE(IsAuthenticationError(base::NewError("other")));
  EXPECT_FALSE(IsAuthenticationError({}));
}

}  // namespace
}  // namespace orveldaemon::transport
