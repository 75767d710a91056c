// The connection, its generation and a real dispatcher against the fake
// gateway: the hello binds the peer's limits through its resolve callback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "base/crypto.h"
#include "base/json.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/dispatch/dispatch.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/transport/conn.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/transport/generation.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/transport/settings.h"
#include "orvel-daemon/internal/daemonprotocol/hello.h"
#include "orvel-daemon/internal/messagechannel/fragment.h"
#include "orvel-daemon/internal/messagechannel/route.h"
#include "testing/velmora_gateway/gateway.h"

namespace orveldaemon::transport {
namespace {

namespace mc = messagechannel;

std::string OneFragment(std::string_view message) {
  mc::Fragment f;
  auto id = base::RandomBytes(16);
  std::copy(id->begin(), id->end(), f.message_id.begin());
  f.count = 1;
  f.total_bytes = message.size();
  f.sha256 = base::Sha256(message);
  f.message_bytes = message.size();
  f.data = message;
  return mc::EncodeFragment(f);
}

base::json FrameOf(std::string_view message) {
  return {{"service", velmora::kVelmoraServiceID}, {"method", 1}, {"payload_type", "application/protobuf"},
          {"payload_encoding", "none"}, {"payload_b64", base::Base64Encode(OneFragment(message))}};
}

// The message inside the daemon's n-th frame at the fake.
std::string DaemonMessage(velmora_gateway::Gateway& g, size_t n) {
  EXPECT_TRUE(g.WaitCount("frame", n));
  auto frames = g.Events("frame");
  auto payload = base::Base64Decode(frames.at(n - 1)["payload_b64"].get<std::string>());
  auto f = mc::DecodeFragment(*payload);
  EXPECT_TRUE(f.ok());
  return std::string(f->data);
}

struct Session {
  std::unique_ptr<velmora_gateway::Gateway> g;
  std::shared_ptr<Conn> conn;
  std::shared_ptr<MessageChannelDeps> deps;
  std::shared_ptr<MessageChannelGeneration> gen;
  // Shared with the connection's callbacks, which may run on its tasks
  // until they end, after the session itself.
  struct Shared {
    dispatch::Dispatcher dispatcher;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> reasons;
    // Runs before each fragment goes to the connection, when set.
    std::function<void(std::string_view fragment)> before_send;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  dispatch::Dispatcher& dispatcher = shared->dispatcher;

  struct OpenOptions {
    base::json channel = nullptr;    // the fake's "channel" script, or null
    base::json handshake = nullptr;  // the fake's "handshake" script, or null
    bool tls = false;
    std::function<void(config::Config&)> tune;  // adjusts the daemon's configuration
  };
  void Open(base::json channel = nullptr) { OpenWith({.channel = std::move(channel)}); }
  void OpenWith(OpenOptions o) {
    const bool tls = o.tls;
    auto gw = velmora_gateway::Gateway::Start(tls);
    ASSERT_TRUE(gw.ok()) << gw.error().text();
    g = std::move(*gw);
    if (!o.channel.is_null()) {
      o.channel["op"] = "channel";
      ASSERT_FALSE(g->Command(o.channel));
    }
    if (!o.handshake.is_null()) {
      o.handshake["op"] = "handshake";
      ASSERT_FALSE(g->Command(o.handshake));
    }
    ASSERT_FALSE(g->Command({{"op", "key"}, {"status", 200},
                             {"body", R"({"data":{"access_key":"ak","device_id":"dev-e2e"}})"}}));
    config::Config cfg;
    cfg.handshake_url = (tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(g->port());
    cfg.velmora_url = g->Url("");
    if (o.tune) o.tune(cfg);
    Options opts = DialOptionsFrom(cfg, "pc");
    if (tls) opts.extra_ca_file = g->certs().ca_file;
    auto c = Conn::Dial(base::Context::Background(), opts);
    ASSERT_TRUE(c.ok()) << c.error().text();
    conn = *c;
    auto mcc = MessageChannelConfigFrom(cfg);
    ASSERT_TRUE(mcc.ok());
    EXPECT_EQ(mcc->max_inflight_send_work_bytes, 33552416u);
    deps = *NewMessageChannelDeps(*mcc);
    auto gn = deps->NewGeneration(
        {"orvel-daemon", "local", conn->Handshake().device_id},
        // Weak: the connection holds the generation through its handler.
        [w = std::weak_ptr<Conn>(conn), sh = shared](const base::Context& ctx, std::string_view f) {
          std::function<void(std::string_view)> hook;
          {
            std::lock_guard lock(sh->mu);
            hook = sh->before_send;
          }
          if (hook) hook(f);
          auto c = w.lock();
          return c ? c->SendPayloadContext(ctx, f) : velmora::ErrNotConnected;
        },
        AdaptMessageChannelSourcedFrameHandler(
            [sh = shared](const base::Context& ctx, const MessageChannelSource& src, const jsonrpc::Message& m) {
              sh->dispatcher.EnqueueFrameFromSource(ctx, src.ID(), &m);
            }));
    ASSERT_TRUE(gn.ok()) << gn.error().text();
    gen = *gn;
    conn->OnMessageChannelFragment([gen = gen](const base::Context& ctx, std::string_view f) {
      return gen->Receive(ctx, f);
    });
    conn->OnDisconnect([sh = shared, w = std::weak_ptr<MessageChannelGeneration>(gen)](const std::string& r) {
      auto [ended, cancel] = base::WithCancel(base::Context::Background());
      cancel();
      if (auto g = w.lock()) (void)g->Close(ended);
      sh->dispatcher.RejectAllPending(base::NewError("velmora disconnected: " + r));
      std::lock_guard lock(sh->mu);
      sh->reasons.push_back(r);
      sh->cv.notify_all();
    });
    dispatcher.SetSender(*NewMessageChannelFrameSender(gen));
    conn->Start();
  }
  ~Session() {
    if (conn) (void)conn->Close("test end");
    if (gen) (void)gen->Close(base::Context::Background());
    dispatcher.SetSender(nullptr);  // the generation's handler holds the dispatcher
  }
  std::future<base::Error> Hello() {
    return std::async(std::launch::async, [this] {
      jsonrpc::Value out;
      return dispatcher.SendRequestWithResolve(
          base::Context::Background(), "daemon/hello", jsonrpc::Value::MakeObject(), std::chrono::seconds(60), &out,
          [this](const jsonrpc::Value& result) -> base::Error {
            BASE_TRY(auto j, base::ParseJSON(jsonrpc::Encode(result)));
            BASE_TRY(auto h, daemonprotocol::DecodeHelloResponse(j));
            return gen->BindPeerReceiveLimits(h.PeerReceiveLimits(), static_cast<int>(h.EffectiveProtocolVersion()));
          });
    });
  }
  std::string WaitReason() {
    std::unique_lock lock(shared->mu);
    shared->cv.wait_for(lock, std::chrono::seconds(60), [&] { return !shared->reasons.empty(); });
    return shared->reasons.empty() ? "" : shared->reasons[0];
  }
};

std::string HelloResult(std::string_view id, int version) {
  return fmt::format(
      R"({{"id":"{}","jsonrpc":"2.0","result":{{"protocolVersion":{},"transportCapabilities":{{"messageChannelReceiveLimits":)"
      R"({{"maxEncodedFragmentBytes":1048513,"maxFragmentDataBytes":524288,"maxFragmentCount":32,"maxMessageBytes":16777216}}}}}}}})",
      id, version);
}

TEST(SessionTest, HelloBindsPeerLimitsThroughTheDispatcher) {
  for (auto [version, want] : {std::pair{7, 2}, {0, 1}}) {
    SCOPED_TRACE(version);
    Session s;
    ASSERT_NO_FATAL_FAILURE(s.Open());
    auto hello = s.Hello();
    auto req = base::ParseJSON(DaemonMessage(*s.g, 1));
    ASSERT_TRUE(req.ok());
    EXPECT_EQ((*req)["method"], "daemon/hello");
    ASSERT_FALSE(s.g->Command({{"op", "send"}, {"frames", {FrameOf(HelloResult((*req)["id"].get<std::string>(), version))}}}));
    EXPECT_FALSE(hello.get());
    EXPECT_EQ(s.gen->ProtocolVersion(), want);
    ASSERT_TRUE(s.gen->SendLimits().has_value());
    // Business traffic now flows: a notification reaches the fake.
    ASSERT_FALSE(s.dispatcher.SendNotification(base::Context::Background(), "daemon/health", std::nullopt));
    EXPECT_THAT(DaemonMessage(*s.g, 2), ::testing::HasSubstr("daemon/health"));
  }
}

TEST(SessionTest, ConcurrentTrafficWhileTheLinkDrops) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(s.Open());
  auto hello = s.Hello();
  auto req = base::ParseJSON(DaemonMessage(*s.g, 1));
  ASSERT_TRUE(req.ok());
  ASSERT_FALSE(s.g->Command({{"op", "send"}, {"frames", {FrameOf(HelloResult((*req)["id"].get<std::string>(), 2))}}}));
  ASSERT_FALSE(hello.get());

  constexpr int kEach = 25;
  std::vector<std::future<base::Error>> requests, responses;
  auto sender = *NewMessageChannelFrameSender(s.gen);
  for (int i = 0; i < kEach; ++i) {
    requests.push_back(std::async(std::launch::async, [&s] {
      jsonrpc::Value out;
      return s.dispatcher.SendRequest(base::Context::Background(), "fs/stat", std::nullopt, std::chrono::minutes(10),
                                      &out);
    }));
    responses.push_back(std::async(std::launch::async, [sender, i] {
      auto ctx = mc::WithReturnRoute(base::Context::Background(),
                                     {mc::ReturnKind::kSyncResponse, "g" + std::to_string(i)});
      auto m = jsonrpc::DecodeMessage(R"({"id":"g)" + std::to_string(i) + R"(","jsonrpc":"2.0","result":{}})");
      return sender->Send(ctx, *m);
    }));
  }
  // Some of the traffic is on the wire before the link goes.
  ASSERT_TRUE(s.g->WaitCount("frame", 2));
  ASSERT_FALSE(s.g->Command({{"op", "drop"}}));
  EXPECT_THAT(s.WaitReason(), ::testing::Not(::testing::IsEmpty()));
  for (auto& r : requests) {
    base::Error err = r.get();
    // Every request not answered is rejected, none hangs.
    ASSERT_TRUE(err);
  }
  for (auto& r : responses) (void)r.get();  // sent, or failed with the link
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  (void)s.gen->Close(ctx);
  cancel();
  EXPECT_TRUE(base::Is(sender->Send(base::Context::Background(), *jsonrpc::DecodeMessage(R"({"id":"z","result":1})")),
                       ErrMessageChannelClosed));
  EXPECT_EQ(s.deps->SendLoad(), mc::LimiterLoad{});
  EXPECT_EQ(s.deps->ReassemblyLoad(), mc::LimiterLoad{});
}

TEST(SessionTest, LargeMessagesBothWaysThroughTheFakesOwnCodec) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(s.Open({{"hello", {{"version", 7}}}, {"echo_zstd", true}}));
  ASSERT_FALSE(s.Hello().get());
  EXPECT_EQ(s.gen->ProtocolVersion(), 2);
  constexpr size_t kSize = (16 << 20) - 256;
  std::string pad = *base::RandomHex(kSize / 2);
  jsonrpc::Value out;
  auto params = jsonrpc::Value::MakeObject(
      {{"size", jsonrpc::Value::Int(kSize)}, {"pad", jsonrpc::Value::String(pad)}});
  ASSERT_FALSE(s.dispatcher.SendRequest(base::Context::Background(), "test/echo", params, std::chrono::minutes(5), &out));
  ASSERT_EQ(out.members().at("data").text().size(), kSize);
  // The fake records the request before it answers, but its record may
  // still be on its way to us.
  ASSERT_TRUE(s.g->WaitCount("message", 2));
  auto msgs = s.g->Events("message");
  ASSERT_EQ(msgs.size(), 2u);  // the hello, then the echo request
  EXPECT_GT(msgs[1]["len"].get<size_t>(), kSize);
  EXPECT_GT(msgs[1]["count"].get<int>(), 1);
  EXPECT_TRUE(msgs[1]["sha_ok"].get<bool>());
}

TEST(SessionTest, FakeBreaksTheGate) {
  struct Case {
    std::string name;
    base::json hello;
    base::json before;  // a message the fake sends first, or null
  } cases[] = {
      {"wrong response id", {{"mode", "wrong_id"}}, nullptr},
      {"duplicate hello response", {{"mode", "duplicate"}}, nullptr},
      {"notification first", {{"mode", "answer"}}, {{"text", R"({"jsonrpc":"2.0","method":"daemon/ping"})"}}},
      {"two fragments", {{"mode", "answer"}}, {{"text", R"({"jsonrpc":"2.0","id":"x","result":{}})"}, {"count", 2}}},
      {"zstd", {{"mode", "answer"}}, {{"text", R"({"jsonrpc":"2.0","id":"x","result":{}})"}, {"zstd", true}}},
      {"over 32 KiB",
       {{"mode", "answer"}},
       {{"text", R"({"jsonrpc":"2.0","id":"x","result":")" + std::string(33 << 10, 'a') + "\"}"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Session s;
    ASSERT_NO_FATAL_FAILURE(s.Open({{"hello", tc.hello}}));
    if (!tc.before.is_null()) {
      base::json cmd = tc.before;
      cmd["op"] = "send_message";
      ASSERT_FALSE(s.g->Command(cmd));
    }
    auto hello = s.Hello();
    // The fake answers at once, so the hello's own fragment send may still
    // be in flight when the answer retires the generation: that send is
    // cancelled with it and may retire the link first.
    EXPECT_THAT(s.WaitReason(), ::testing::AnyOf("message channel ingress rejected",
                                                 "velmora: send context ended: context canceled"));
    EXPECT_TRUE(s.g->WaitEvent("closed"));
    (void)hello.get();  // settled by the disconnect either way
    EXPECT_TRUE(base::Is(s.gen->Send(base::Context::Background(), "{}"), ErrMessageChannelClosed));
  }
}

TEST(SessionTest, PreHelloViolationClosesTheConnection) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(s.Open());
  ASSERT_FALSE(s.g->Command({{"op", "send"}, {"frames", {FrameOf(R"({"jsonrpc":"2.0","method":"daemon/ping"})")}}}));
  EXPECT_EQ(s.WaitReason(), "message channel ingress rejected");
  auto closed = s.g->WaitEvent("closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["reason"], "message channel ingress rejected");
}

// A 16 MiB request from the gateway and the daemon's 16 MiB answer: the
// answer rides the request's SYNC_RESPONSE route under protocol version 2
// and carries no route under version 1.
TEST(SessionTest, LargeGatewayRequestIsAnsweredOnItsReturnRoute) {
  struct Case {
    const char* name;
    int hello_version;
    bool tls;
    base::json routes;  // what the fake reads on every fragment of the answer
  } cases[] = {
      {"version 2", 7, false, base::json::array({base::json::array({1, "big-1"})})},
      {"version 1", 0, false, base::json::array({base::json::array({nullptr, nullptr})})},
      {"version 2 over TLS", 2, true, base::json::array({base::json::array({1, "big-1"})})},
  };
  constexpr size_t kSize = (16 << 20) - 256;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Session s;
    auto answer = std::make_shared<std::string>(*base::RandomHex(kSize / 2));
    auto received = std::make_shared<std::atomic<size_t>>(0);
    s.dispatcher.RegisterExtension(
        "test/big", [answer, received](const base::Context&, const jsonrpc::Message& m) -> base::Result<jsonrpc::Value> {
          received->store(m.find("params")->second.members().at("pad").text().size());
          return jsonrpc::Value::MakeObject({{"data", jsonrpc::Value::String(*answer)}});
        });
    ASSERT_NO_FATAL_FAILURE(s.OpenWith({.channel = {{"hello", {{"version", tc.hello_version}}}}, .tls = tc.tls}));
    ASSERT_FALSE(s.Hello().get());
    ASSERT_FALSE(s.g->Command({{"op", "send_request"}, {"rid", "big-1"}, {"method", "test/big"}, {"size", kSize}}));
    auto got = s.g->WaitEvent(
        "message", [](const base::json& e) { return e["len"].get<size_t>() > kSize; }, std::chrono::minutes(3));
    ASSERT_TRUE(got);
    EXPECT_EQ(received->load(), kSize);
    EXPECT_EQ((*got)["len"].get<size_t>(), kSize + std::string_view(R"({"id":"big-1","jsonrpc":"2.0","result":{"data":""}})").size());
    EXPECT_TRUE((*got)["sha_ok"].get<bool>());
    EXPECT_GT((*got)["count"].get<int>(), 1);
    EXPECT_EQ((*got)["routes"], tc.routes);
  }
}

// The ping interval on the wire: the gateway's "Handshake-Options" value
// replaces the configured one; without it the configured interval applies,
// raised to the 5 s floor. Pings never come before their interval, so each
// span is a lower bound from the upgrade to the last ping counted.
TEST(SessionTest, PingIntervalOnTheWire) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    base::json handshake;
    base::Duration ping;
    base::Duration pong;
    size_t pings;
    double min_span_seconds;
  } cases[] = {
      // Configured at 300 s: any ping within the wait comes from the header.
      {"header", {{"options", "ping-interval=2"}}, 300s, 600s, 3, 3 * 2.0},
      // 1 s asked, 5 s used.
      {"no header", nullptr, 1s, 60s, 2, 2 * 5.0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Session s;
    ASSERT_NO_FATAL_FAILURE(s.OpenWith({.handshake = tc.handshake, .tune = [&](config::Config& cfg) {
                                          cfg.ping_interval = tc.ping;
                                          cfg.pong_timeout = tc.pong;
                                        }}));
    ASSERT_TRUE(s.g->WaitCount("ping", tc.pings, std::chrono::minutes(2)));
    auto upgrade = s.g->WaitEvent("upgrade");
    ASSERT_TRUE(upgrade);
    auto pings = s.g->Events("ping");
    EXPECT_GE(pings[tc.pings - 1]["t"].get<double>() - (*upgrade)["t"].get<double>(), tc.min_span_seconds);
    // Every ping was answered in time: the link is still up.
    EXPECT_TRUE(s.g->Events("closed").empty());
    std::lock_guard lock(s.shared->mu);
    EXPECT_THAT(s.shared->reasons, ::testing::IsEmpty());
  }
}

// The fake ends only its write side with traffic in flight and reads on.
// One answer's fragment is held on its way to the connection until the
// daemon has retired the link: it and everything queued behind it fail and
// never reach the wire, every pending request is rejected, the daemon
// closes its end, and every answer whose send reported success is on the
// wire.
TEST(SessionTest, NothingIsSentAfterRetirement) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(s.Open({{"hello", {{"version", 2}}}}));
  ASSERT_FALSE(s.Hello().get());
  base::DoneSignal holding, release;
  {
    std::lock_guard lock(s.shared->mu);
    s.shared->before_send = [&holding, &release](std::string_view f) {
      if (f.find("\"held\"") == std::string_view::npos) return;
      holding.Fire();
      (void)release.Wait(base::Context::Background());
    };
  }
  constexpr int kEach = 25;
  auto sender = *NewMessageChannelFrameSender(s.gen);
  auto respond = [&sender](const std::string& id) {
    auto ctx = mc::WithReturnRoute(base::Context::Background(), {mc::ReturnKind::kSyncResponse, id});
    return sender->Send(ctx, *jsonrpc::DecodeMessage(R"({"id":")" + id + R"(","jsonrpc":"2.0","result":{}})"));
  };
  std::vector<std::future<base::Error>> requests, responses;
  // Before the futures end, also on an early return.
  struct Release {
    base::DoneSignal& signal;
    ~Release() { signal.Fire(); }
  } release_on_exit{release};
  for (int i = 0; i < kEach; ++i) {
    requests.push_back(std::async(std::launch::async, [&s] {
      jsonrpc::Value out;
      return s.dispatcher.SendRequest(base::Context::Background(), "fs/stat", std::nullopt, std::chrono::minutes(10),
                                      &out);
    }));
    if (i == kEach / 2) {
      responses.push_back(std::async(std::launch::async, [&respond] { return respond("held"); }));
    } else {
      responses.push_back(std::async(std::launch::async, [&respond, i] { return respond("g" + std::to_string(i)); }));
    }
  }
  {
    auto [wait, cancel_wait] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(1));
    ASSERT_FALSE(holding.Wait(wait));
    cancel_wait();
  }
  ASSERT_FALSE(s.g->Command({{"op", "drop"}, {"half", true}}));
  EXPECT_THAT(s.WaitReason(), ::testing::Not(::testing::IsEmpty()));
  release.Fire();
  for (auto& r : requests) ASSERT_TRUE(r.get());
  std::set<std::string> delivered;
  for (int i = 0; i < kEach; ++i) {
    base::Error err = responses[i].get();
    if (i == kEach / 2) {
      EXPECT_TRUE(base::Is(err, ErrMessageChannelClosed)) << err.text();
    } else if (!err) {
      delivered.insert("g" + std::to_string(i));
    }
  }

  // After the retirement every way out fails.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(base::Is(respond("late-" + std::to_string(i)), ErrMessageChannelClosed));
    jsonrpc::Value out;
    EXPECT_TRUE(s.dispatcher.SendRequest(base::Context::Background(), "late/request", std::nullopt,
                                         std::chrono::minutes(1), &out));
    EXPECT_TRUE(base::Is(s.conn->SendPayloadContext(base::Context::Background(),
                                                    OneFragment(R"({"jsonrpc":"2.0","method":"late/raw"})")),
                         velmora::ErrNotConnected));
  }
  EXPECT_EQ(s.dispatcher.PendingCount(), 0u);

  // The daemon closes its end; the fake has then read all it was sent.
  ASSERT_TRUE(s.g->WaitEvent("closed"));
  std::set<std::string> seen;
  for (const auto& m : s.g->Events("message")) {
    std::string text = m.value("text", "");
    EXPECT_THAT(text, ::testing::Not(::testing::AnyOf(::testing::HasSubstr("late"), ::testing::HasSubstr("held"))));
    auto j = base::ParseJSON(text);
    ASSERT_TRUE(j.ok()) << text;
    if (j->contains("result") && (*j)["id"].get<std::string>().starts_with("g")) seen.insert((*j)["id"]);
  }
  // A failed send may still have reached the peer (the write went out as
  // the read side ended), a successful one always has.
  EXPECT_THAT(delivered, ::testing::IsSubsetOf(seen));

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  EXPECT_FALSE(s.gen->Close(ctx));
  cancel();
  EXPECT_FALSE(s.conn->Close("test end"));
  EXPECT_EQ(s.deps->SendLoad(), mc::LimiterLoad{});
  EXPECT_EQ(s.deps->ReassemblyLoad(), mc::LimiterLoad{});
  std::lock_guard lock(s.shared->mu);
  s.shared->before_send = nullptr;
}

}  // namespace
}  // namespace orveldaemon::transport
