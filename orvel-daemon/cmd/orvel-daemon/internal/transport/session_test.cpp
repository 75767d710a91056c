// The connection, its generation and a real dispatcher against the fake
// gateway: the hello binds the peer's limits through its resolve callback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "base/crypto.h"
#include "base/json.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/dispatch/dispatch.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/transport/conn.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/transport/generation.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/transport/settings.h"
#include "orvel-daemon/internal/daemonprotocol/hello.h"
#include "orvel-daemon/internal/messagechannel/fragment.h"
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
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  dispatch::Dispatcher& dispatcher = shared->dispatcher;

  // channel: the fake's message-channel script ("channel" command), or null.
  void Open(base::json channel = nullptr) {
    auto gw = velmora_gateway::Gateway::Start(false);
    ASSERT_TRUE(gw.ok()) << gw.error().text();
    g = std::move(*gw);
    if (!channel.is_null()) {
      channel["op"] = "channel";
      ASSERT_FALSE(g->Command(channel));
    }
    ASSERT_FALSE(g->Command({{"op", "key"}, {"status", 200},
                             {"body", R"({"data":{"access_key":"ak","device_id":"dev-e2e"}})"}}));
    config::Config cfg;
    cfg.handshake_url = "http://127.0.0.1:" + std::to_string(g->port());
    cfg.velmora_url = g->Url("");
    auto c = Conn::Dial(base::Context::Background(), DialOptionsFrom(cfg, "pc"));
    ASSERT_TRUE(c.ok()) << c.error().text();
    conn = *c;
    auto mcc = MessageChannelConfigFrom(cfg);
    ASSERT_TRUE(mcc.ok());
    EXPECT_EQ(mcc->max_inflight_send_work_bytes, 33552416u);
    deps = *NewMessageChannelDeps(*mcc);
    auto gn = deps->NewGeneration(
        {"orvel-daemon", "local", conn->Handshake().device_id},
        // Weak: the connection holds the generation through its handler.
        [w = std::weak_ptr<Conn>(conn)](const base::Context& ctx, std::string_view f) {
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

}  // namespace
}  // namespace orveldaemon::transport
