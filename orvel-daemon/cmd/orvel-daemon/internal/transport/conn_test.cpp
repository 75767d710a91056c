#include "orvel-daemon/cmd/orvel-daemon/internal/transport/conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/json.h"
#include "testing/velmora_gateway/gateway.h"

namespace orveldaemon::transport {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kKeyBody = R"({"code":0,"data":{"access_key":"AK/secret+1","device_id":"dev-9"}})";

struct Fixture {
  std::unique_ptr<velmora_gateway::Gateway> g;
  bool tls = false;

  static Fixture Make(bool tls = false) {
    Fixture f;
    f.tls = tls;
    auto g = velmora_gateway::Gateway::Start(tls);
    EXPECT_TRUE(g.ok()) << g.error().text();
    if (g.ok()) {
      f.g = std::move(*g);
      EXPECT_FALSE(f.g->Command({{"op", "key"}, {"status", 200}, {"body", kKeyBody}}));
    }
    return f;
  }

  Options Opts() const {
    Options o;
    o.private_code = "private-code-1";
    std::string port = std::to_string(g->port());
    o.handshake_url = tls ? "https://localhost:" + port : "http://127.0.0.1:" + port;
    o.velmora_url = g->Url("");
    if (tls) o.extra_ca_file = g->certs().ca_file;
    return o;
  }
};

// Records what the connection hands out, for waits without sleeps.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> fragments;
  std::vector<std::string> reasons;

  Conn::FragmentHandler Handler(base::Error result = {}) {
    return [this, result](const base::Context&, std::string_view p) {
      std::lock_guard lock(mu);
      fragments.emplace_back(p);
      cv.notify_all();
      return result;
    };
  }
  Conn::DisconnectCallback Callback() {
    return [this](const std::string& r) {
      std::lock_guard lock(mu);
      reasons.push_back(r);
      cv.notify_all();
    };
  }
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
};

base::json Frame(std::string payload, std::string type = "application/protobuf", std::string enc = "none") {
  return {{"service", velmora::kVelmoraServiceID}, {"method", 1},  {"payload_type", type},
          {"payload_encoding", enc},               {"payload", payload}};
}

TEST(ConnTest, PongMustExceedPingBeforeAnyTraffic) {
  auto f = Fixture::Make();
  ASSERT_TRUE(f.g);
  Options o = f.Opts();
  o.ping_interval = std::chrono::seconds(10);
  o.pong_timeout = std::chrono::seconds(10);
  auto c = Conn::Dial(base::Context::Background(), o);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "velmora: PongTimeout (10s) must exceed PingInterval (10s)");
  o.ping_interval = std::chrono::seconds(50);
  o.pong_timeout = {};
  c = Conn::Dial(base::Context::Background(), o);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "velmora: PongTimeout (45s) must exceed PingInterval (50s)");
  EXPECT_TRUE(f.g->Events("key_request").empty());
}

TEST(ConnTest, DialsWithTheKeyAndSendsFragmentsAsFrames) {
  auto f = Fixture::Make();
  ASSERT_TRUE(f.g);
  Options o = f.Opts();
  o.ppe = ParseEnvFlag("boe_x");
  auto c = Conn::Dial(base::Context::Background(), o);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ((*c)->Handshake().device_id, "dev-9");
  auto up = f.g->WaitEvent("upgrade");
  ASSERT_TRUE(up);
  EXPECT_EQ((*up)["path"], "/ws/v2");
  EXPECT_EQ((*up)["query"], "access_key=AK%2Fsecret%2B1&aid=1008033&device_id=dev-9&fpid=1289");
  std::map<std::string, std::string> headers;
  for (const auto& kv : (*up)["headers"]) headers[kv[0].get<std::string>()] = kv[1].get<std::string>();
  EXPECT_EQ(headers["Authorization"], "Bearer private-code-1");
  EXPECT_EQ(headers["X-Kelvo-Env"], "boe_x");
  EXPECT_EQ(headers["X-Use-Ppe"], "1");

  ASSERT_FALSE((*c)->SendPayloadContext(base::Context::Background(), "fragment-1"));
  auto fr = f.g->WaitEvent("frame");
  ASSERT_TRUE(fr);
  EXPECT_EQ((*fr)["service"], velmora::kVelmoraServiceID);
  EXPECT_EQ((*fr)["method"], 1);
  EXPECT_EQ((*fr)["payload_type"], "application/protobuf");
  EXPECT_EQ((*fr)["payload_encoding"], "none");
  EXPECT_EQ((*fr)["payload_b64"], "ZnJhZ21lbnQtMQ==");
  EXPECT_FALSE((*c)->Close("done"));
}

TEST(ConnTest, InboundWaitsForStart) {
  auto f = Fixture::Make();
  ASSERT_TRUE(f.g);
  auto c = Conn::Dial(base::Context::Background(), f.Opts());
  ASSERT_TRUE(c.ok()) << c.error().text();
  Recorder rec;
  (*c)->OnMessageChannelFragment(rec.Handler());
  (*c)->OnDisconnect(rec.Callback());
  ASSERT_FALSE(f.g->Command({{"op", "send"}, {"frames", {Frame("early"), Frame("second")}}}));
  {
    std::lock_guard lock(rec.mu);
    EXPECT_TRUE(rec.fragments.empty());
  }
  (*c)->Start();
  ASSERT_TRUE(rec.WaitFor([&] { return rec.fragments.size() == 2; }));
  EXPECT_EQ(rec.fragments, (std::vector<std::string>{"early", "second"}));
  (void)(*c)->Close("done");
}

TEST(ConnTest, RefusedInboundClosesWithItsReason) {
  struct Case {
    base::json frame;
    base::Error handler_result;
    bool install;
    std::string reason;
  } cases[] = {
      {Frame("x", "application/json"), {}, true, "invalid message channel payload metadata"},
      {Frame("x", "application/protobuf", "zstd"), {}, true, "invalid message channel payload metadata"},
      {Frame("x"), base::NewError("bad fragment"), true, "message channel ingress rejected"},
      {Frame("x"), {}, false, "message channel receiver is not installed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.reason);
    auto f = Fixture::Make();
    ASSERT_TRUE(f.g);
    auto c = Conn::Dial(base::Context::Background(), f.Opts());
    ASSERT_TRUE(c.ok()) << c.error().text();
    Recorder rec;
    if (tc.install) (*c)->OnMessageChannelFragment(rec.Handler(tc.handler_result));
    (*c)->OnDisconnect(rec.Callback());
    (*c)->Start();
    ASSERT_FALSE(f.g->Command({{"op", "send"}, {"frames", {tc.frame}}}));
    ASSERT_TRUE(rec.WaitFor([&] { return !rec.reasons.empty(); }));
    EXPECT_EQ(rec.reasons, std::vector<std::string>{tc.reason});
    auto closed = f.g->WaitEvent("closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["reason"], tc.reason);
    EXPECT_TRUE(base::Is((*c)->SendPayloadContext(base::Context::Background(), "late"), velmora::ErrNotConnected));
  }
}

// The delivery ends with the dialing context (the daemon shutting down):
// a handler that fails because of that drops its message, and the link
// stays for its owner to close with its own reason.
TEST(ConnTest, AHandlerEndedWithTheDeliveryLeavesTheCloseToTheOwner) {
  auto f = Fixture::Make();
  ASSERT_TRUE(f.g);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto c = Conn::Dial(ctx, f.Opts());
  ASSERT_TRUE(c.ok()) << c.error().text();
  Recorder rec;
  auto inner = rec.Handler();
  (*c)->OnMessageChannelFragment([&](const base::Context& hctx, std::string_view p) -> base::Error {
    (void)inner(hctx, p);
    // Held until the delivery ends, then failing with its end.
    (void)base::Sleep(hctx, std::chrono::minutes(2));
    return hctx.Err();
  });
  (*c)->OnDisconnect(rec.Callback());
  (*c)->Start();
  ASSERT_FALSE(f.g->Command({{"op", "send"}, {"frames", {Frame("in flight")}}}));
  ASSERT_TRUE(rec.WaitFor([&] { return !rec.fragments.empty(); }));
  cancel();
  EXPECT_FALSE(rec.WaitFor([&] { return !rec.reasons.empty(); }, std::chrono::milliseconds(500)))
      << testing::PrintToString(rec.reasons);
  ASSERT_FALSE((*c)->Close("daemon shutdown"));
  auto closed = f.g->WaitEvent("closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["reason"], "daemon shutdown");
  EXPECT_EQ(rec.reasons, std::vector<std::string>{"daemon shutdown"});
}

TEST(ConnTest, LateDisconnectCallbackFiresOnceWithStoredReason) {
  auto f = Fixture::Make();
  ASSERT_TRUE(f.g);
  auto c = Conn::Dial(base::Context::Background(), f.Opts());
  ASSERT_TRUE(c.ok()) << c.error().text();
  (void)(*c)->Close("first reason");
  (void)(*c)->Close("second reason");
  Recorder rec;
  (*c)->OnDisconnect(rec.Callback());
  EXPECT_EQ(rec.reasons, std::vector<std::string>{"first reason"});
  Recorder again;
  (*c)->OnDisconnect(again.Callback());
  EXPECT_TRUE(again.reasons.empty());
  EXPECT_TRUE(base::Is((*c)->SendPayloadContext(base::Context::Background(), "x"), velmora::ErrNotConnected));
}

TEST(ConnTest, HandshakeTakingTheWholeBudgetLeavesNoTimeToUpgrade) {
  auto f = Fixture::Make();
  ASSERT_TRUE(f.g);
  ASSERT_FALSE(f.g->Command({{"op", "key"}, {"status", 200}, {"body", kKeyBody}, {"delay_ms", 1500}}));
  Options o = f.Opts();
  o.open_timeout = std::chrono::seconds(1);
  auto c = Conn::Dial(base::Context::Background(), o);
  ASSERT_FALSE(c.ok());
  // Which side of the deadline the answer lands on depends on scheduling;
  // both end the attempt with the deadline in the chain and no upgrade.
  EXPECT_THAT(c.error().text(), AnyOf(StartsWith("velmora connect failed: "), StartsWith("handshake timeout: ")));
  EXPECT_TRUE(base::Is(c.error(), base::DeadlineExceeded));
  EXPECT_TRUE(f.g->Events("upgrade").empty());
}

TEST(ConnTest, RefusedUpgradeIsAnAuthenticationError) {
  auto f = Fixture::Make();
  ASSERT_TRUE(f.g);
  ASSERT_FALSE(f.g->Command({{"op", "handshake"}, {"status", 401}, {"body", "no"}}));
  auto c = Conn::Dial(base::Context::Background(), f.Opts());
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(IsAuthenticationError(c.error()));
  EXPECT_THAT(c.error().text(), ::testing::Not(HasSubstr("AK/secret")));
  EXPECT_THAT(c.error().text(), ::testing::Not(HasSubstr("private-code-1")));
}

TEST(ConnTest, CancelledCallerEndsTheDial) {
  auto f = Fixture::Make();
  ASSERT_TRUE(f.g);
  ASSERT_FALSE(f.g->Command({{"op", "key"}, {"status", 200}, {"body", kKeyBody}, {"delay_ms", 30000}}));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([&, cancel = cancel] {
    f.g->WaitEvent("key_request");
    cancel();
  });
  auto c = Conn::Dial(ctx, f.Opts());
  t.join();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(base::Is(c.error(), base::Canceled));
}

TEST(ConnTest, OverTls) {
  auto f = Fixture::Make(/*tls=*/true);
  ASSERT_TRUE(f.g);
  auto c = Conn::Dial(base::Context::Background(), f.Opts());
  ASSERT_TRUE(c.ok()) << c.error().text();
  Recorder rec;
  (*c)->OnMessageChannelFragment(rec.Handler());
  (*c)->Start();
  ASSERT_FALSE(f.g->Command({{"op", "send"}, {"frames", {Frame("over-tls")}}}));
  ASSERT_TRUE(rec.WaitFor([&] { return rec.fragments.size() == 1; }));
  (void)(*c)->Close("done");
}

}  // namespace
}  // namespace orveldaemon::transport
