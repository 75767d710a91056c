#include "orvel-daemon/cmd/orvel-daemon/internal/transport/generation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "base/crypto.h"
#include "base/json.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/logging/logging.h"
#include "orvel-daemon/internal/messagechannel/fragment.h"
#include "orvel-daemon/internal/messagechannel/route.h"

namespace orveldaemon::transport {
namespace {

namespace mc = messagechannel;
using ::testing::HasSubstr;

MessageChannelConfig DaemonConfig() {
  MessageChannelConfig c;
  c.receive_limits = mc::ReceiveLimits{mc::kDefaultLimits};
  c.send_limits = mc::SendLimits{mc::kDefaultLimits};
  c.transport_limits = mc::kDefaultLimits;
  c.group_ttl = std::chrono::seconds(300);
  c.fragment_send_timeout = std::chrono::seconds(30);
  c.logical_send_timeout = std::chrono::seconds(180);
  c.max_inflight_groups = 64;
  c.max_reserved_bytes = 64 << 20;
  c.max_inflight_sends = 1;
  c.max_inflight_send_work_bytes = 33552416;
  return c;
}

jsonrpc::Message Msg(std::string_view json) {
  auto m = jsonrpc::DecodeMessage(json);
  EXPECT_TRUE(m.ok()) << json;
  return m.ok() ? *m : jsonrpc::Message{};
}

class CapturingLogger : public logging::Logger {
 public:
  void Log(std::string_view level, std::string_view msg, const nlohmann::json& fields) override {
    std::lock_guard lock(mu);
    lines.push_back({{"level", level}, {"msg", msg}, {"fields", fields}});
  }
  std::mutex mu;
  std::vector<nlohmann::json> lines;
};

// The gateway end of one generation, in process: its own limiter, codec
// and store; what the daemon sends is reassembled here, and the routes of
// its fragments are kept.
struct Peer {
  std::shared_ptr<mc::SendWorkLimiter> limiter = *mc::NewSendWorkLimiter(4, 1 << 30);
  std::shared_ptr<mc::ReassemblyLimiter> reassembly = *mc::NewReassemblyLimiter(64, 64 << 20);
  std::shared_ptr<mc::CompressionCodec> codec = *mc::NewCompressionCodec({16 << 20, 4, 4, 64 << 20});
  std::shared_ptr<mc::MemoryStore> store = *mc::NewMemoryStore(std::chrono::seconds(300), reassembly, nullptr);
  std::optional<mc::Receiver<std::string>> rx;
  std::mutex mu;
  std::vector<std::string> got;
  std::vector<std::pair<int32_t, bool>> routes;  // per fragment: kind, has kind
  bool fail_sends = false;

  Peer() {
    rx.emplace(*mc::NewReceiver<std::string>(
        mc::ReceiveLimits{mc::kDefaultLimits}, store,
        [this](const base::Context&, const std::string&, std::string_view m) -> base::Error {
          std::lock_guard lock(mu);
          got.emplace_back(m);
          return {};
        },
        nullptr, {mc::WithCompression(codec)}));
  }
  ~Peer() { (void)store->Close(base::Context::Background()); }

  FragmentSendFunc FromDaemon() {
    return [this](const base::Context& ctx, std::string_view frag) -> base::Error {
      if (fail_sends) return base::NewError("link down");
      auto f = mc::DecodeFragment(frag);
      if (!f.ok()) return f.error();
      {
        std::lock_guard lock(mu);
        routes.emplace_back(f->return_kind, f->has_return_kind);
      }
      return rx->Receive(ctx, "gateway-scope", "gw", frag);
    };
  }
  mc::Sender SenderTo(std::shared_ptr<MessageChannelGeneration> gen, mc::Limits limits, bool compress) {
    std::vector<mc::EndpointOption> opts;
    if (compress) opts.push_back(mc::WithCompression(codec));
    return *mc::NewSender(
        mc::SendLimits{limits}, limiter,
        [gen](const base::Context& ctx, std::string frag) { return gen->Receive(ctx, frag); }, nullptr, opts);
  }
};

// One raw fragment carrying message as it is.
std::string RawFragment(std::string_view message, uint32_t count = 1, int32_t encoding = 0) {
  mc::Fragment f;
  auto id = base::RandomBytes(16);
  std::copy(id->begin(), id->end(), f.message_id.begin());
  f.index = 0;
  f.count = count;
  f.total_bytes = message.size();
  f.sha256 = base::Sha256(message);
  f.encoding = encoding;
  f.message_bytes = message.size();
  f.data = message;
  return mc::EncodeFragment(f);
}

struct Daemon {
  std::shared_ptr<MessageChannelDeps> deps = *NewMessageChannelDeps(DaemonConfig());
  Peer peer;
  std::shared_ptr<MessageChannelGeneration> gen;
  std::shared_ptr<MessageChannelFrameSender> sender;
  std::mutex mu;
  std::vector<jsonrpc::Message> handled;

  Daemon() {
    auto g = deps->NewGeneration({"orvel-daemon", "local", "dev-1"}, peer.FromDaemon(),
                                 AdaptMessageChannelSourcedFrameHandler(
                                     [this](const base::Context&, const MessageChannelSource&, const jsonrpc::Message& m) {
                                       std::lock_guard lock(mu);
                                       handled.push_back(m);
                                     }));
    EXPECT_TRUE(g.ok()) << g.error().text();
    gen = *g;
    sender = *NewMessageChannelFrameSender(gen);
  }
  ~Daemon() {
    (void)gen->Close(base::Context::Background());
    EXPECT_EQ(deps->SendLoad(), mc::LimiterLoad{});
    EXPECT_EQ(deps->ReassemblyLoad(), mc::LimiterLoad{});
  }
  base::Error HelloRequest(std::string id = "d1") {
    return sender->Send(base::Context::Background(),
                        Msg(R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"daemon/hello","params":{}})"));
  }
  base::Error PeerSays(std::string_view json) {
    return peer.SenderTo(gen, mc::kBootstrapLimits, false).Send(base::Context::Background(), json);
  }
  void Bind(int version) {
    ASSERT_FALSE(HelloRequest());
    ASSERT_FALSE(PeerSays(R"({"id":"d1","jsonrpc":"2.0","result":{}})"));
    ASSERT_FALSE(gen->BindPeerReceiveLimits(mc::kDefaultLimits, version));
  }
  bool Retired() { return base::Is(gen->Send(base::Context::Background(), "{}"), ErrMessageChannelClosed); }
};

TEST(MessageChannelDepsTest, ConstructionChecksInOrder) {
  struct Case {
    std::function<void(MessageChannelConfig&)> mutate;
    std::string want;
  } cases[] = {
      {[](auto& c) { c.receive_limits.max_fragment_count = 0; }, "velmora: invalid message channel receive limits: "},
      {[](auto& c) { c.send_limits.max_message_bytes = 0; }, "velmora: invalid message channel send limits: "},
      {[](auto& c) { c.transport_limits.max_fragment_data_bytes = 0; },
       "velmora: invalid message channel transport limits: "},
      {[](auto& c) { c.transport_limits = {65535, 32768, 1, 32768}; },
       "velmora: transport MaxEncodedFragmentBytes 65535 is below bootstrap requirement 65536"},
      {[](auto& c) { c.group_ttl = {}; }, "velmora: message channel group TTL must be positive"},
      {[](auto& c) { c.fragment_send_timeout = {}; }, "velmora: message channel fragment send timeout must be positive"},
      {[](auto& c) { c.logical_send_timeout = {}; }, "velmora: message channel logical send timeout must be positive"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    auto cfg = DaemonConfig();
    tc.mutate(cfg);
    auto d = NewMessageChannelDeps(cfg);
    ASSERT_FALSE(d.ok());
    EXPECT_THAT(d.error().text(), ::testing::StartsWith(tc.want));
  }
  EXPECT_TRUE(NewMessageChannelDeps(DaemonConfig()).ok());
}

TEST(MessageChannelScopeTest, IdentityAndLength) {
  struct Case {
    MessageChannelIdentity id;
    std::string want;  // empty: ok
  } cases[] = {
      {{"orvel-daemon", "lo_cal", "dev"}, "velmora: message channel user identity must match [a-zA-Z0-9-]+"},
      {{"orvel-daemon", "local", ""}, "velmora: message channel connection identity must match [a-zA-Z0-9-]+"},
      {{"", "local", "dev"}, "velmora: message channel service identity must match [a-zA-Z0-9-]+"},
      {{"orvel-daemon", "local", std::string(204, 'd')}, ""},
      {{"orvel-daemon", "local", std::string(205, 'd')}, "velmora: message channel connection scope exceeds 256 bytes"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    auto s = NewMessageChannelScope(tc.id);
    if (tc.want.empty()) {
      ASSERT_TRUE(s.ok()) << s.error().text();
      EXPECT_EQ(s->size(), 256u);
      EXPECT_THAT(*s, ::testing::StartsWith("orvel-daemon_local_ddd"));
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().text(), tc.want);
    }
  }
}

TEST(GenerationGateTest, InboundViolationsBeforeHelloRetire) {
  struct Case {
    std::string name;
    std::string fragment;
  } cases[] = {
      {"notification", RawFragment(R"({"jsonrpc":"2.0","method":"daemon/health"})")},
      {"other request", RawFragment(R"({"jsonrpc":"2.0","id":"x","method":"fs/read"})")},
      {"wrong response id", RawFragment(R"({"jsonrpc":"2.0","id":"d2","result":{}})")},
      {"not json", RawFragment("{{")},
      {"two fragments", RawFragment(R"({"jsonrpc":"2.0","id":"d1","result":{}})", 2)},
      {"zstd", RawFragment(R"({"jsonrpc":"2.0","id":"d1","result":{}})", 1, 1)},
      {"over 32 KiB", RawFragment(R"({"jsonrpc":"2.0","id":"d1","result":")" + std::string(33000, 'a') + "\"}")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Daemon d;
    ASSERT_FALSE(d.HelloRequest());
    EXPECT_TRUE(d.gen->Receive(base::Context::Background(), tc.fragment));
    EXPECT_TRUE(d.Retired());
    EXPECT_TRUE(base::Is(d.gen->Receive(base::Context::Background(), RawFragment(R"({"id":"d1","result":{}})")),
                         ErrMessageChannelClosed));
    EXPECT_TRUE(d.handled.empty());
  }
}

TEST(GenerationGateTest, OutboundBeforeHello) {
  Daemon d;
  auto bg = base::Context::Background();
  EXPECT_TRUE(base::Is(d.sender->Send(bg, Msg(R"({"jsonrpc":"2.0","method":"daemon/health"})")),
                       ErrMessageChannelBootstrapFrame));
  EXPECT_TRUE(base::Is(d.sender->Send(bg, Msg(R"({"jsonrpc":"2.0","id":7,"method":"daemon/hello"})")),
                       ErrMessageChannelBootstrapFrame));
  EXPECT_TRUE(base::Is(d.gen->Send(bg, "{}"), ErrMessageChannelHelloIncomplete));
  EXPECT_EQ(d.gen->SendLimits(), std::nullopt);
  // A response may pass before the hello.
  EXPECT_FALSE(d.sender->Send(bg, Msg(R"({"jsonrpc":"2.0","id":"g1","result":{}})")));
  d.peer.fail_sends = true;
  EXPECT_TRUE(d.HelloRequest("h1"));
  d.peer.fail_sends = false;
  EXPECT_FALSE(d.HelloRequest("h2"));  // the failed one is no longer pending
  EXPECT_TRUE(base::Is(d.HelloRequest("h3"), ErrMessageChannelHelloPending));
}

TEST(GenerationGateTest, BindClampsVersionAndHappensOnce) {
  for (auto [given, want] : {std::pair{7, 2}, {0, 1}, {-3, 1}, {2, 2}}) {
    SCOPED_TRACE(given);
    Daemon d;
    d.Bind(given);
    EXPECT_EQ(d.gen->ProtocolVersion(), want);
    EXPECT_TRUE(d.gen->SendLimits().has_value());
    EXPECT_TRUE(base::Is(d.gen->BindPeerReceiveLimits(mc::kDefaultLimits, 2), ErrMessageChannelHelloBound));
    ASSERT_EQ(d.handled.size(), 1u);  // the hello response reached the handler
  }
  Daemon closed;
  ASSERT_FALSE(closed.gen->Close(base::Context::Background()));
  EXPECT_TRUE(base::Is(closed.gen->BindPeerReceiveLimits(mc::kDefaultLimits, 2), ErrMessageChannelClosed));
}

TEST(GenerationGateTest, LargeMessagesBothWaysWithRoutesByVersion) {
  std::string blob = *base::RandomHex((16 << 20) / 2 - 64);
  for (int version : {2, 1}) {
    SCOPED_TRACE(version);
    Daemon d;
    d.Bind(version);
    std::string request = R"({"id":"r1","jsonrpc":"2.0","method":"echo","params":{"b":")" + blob + "\"}}";
    ASSERT_LE(request.size(), size_t{16 << 20});
    ASSERT_FALSE(d.peer.SenderTo(d.gen, mc::kDefaultLimits, true).Send(base::Context::Background(), request));
    ASSERT_EQ(d.handled.size(), 2u);
    EXPECT_EQ(jsonrpc::Encode(d.handled[1]), request);

    d.peer.routes.clear();
    auto ctx = mc::WithReturnRoute(base::Context::Background(), {mc::ReturnKind::kSyncResponse, "r1"});
    std::string response = R"({"id":"r1","jsonrpc":"2.0","result":{"b":")" + blob + "\"}}";
    ASSERT_FALSE(d.sender->Send(ctx, Msg(response)));
    ASSERT_EQ(d.peer.got.size(), 2u);  // the hello request, then the response
    EXPECT_EQ(d.peer.got[1], response);
    ASSERT_GT(d.peer.routes.size(), 1u);
    for (auto [kind, has] : d.peer.routes) {
      EXPECT_EQ(has, version == 2);
      EXPECT_EQ(kind, version == 2 ? 1 : 0);
    }
  }
}

TEST(GenerationGateTest, DuplicateHelloResponseRetires) {
  Daemon d;
  d.Bind(2);
  auto peer = d.peer.SenderTo(d.gen, mc::kDefaultLimits, true);
  EXPECT_FALSE(peer.Send(base::Context::Background(), R"({"id":"other","jsonrpc":"2.0","result":{}})"));
  EXPECT_TRUE(base::Is(peer.Send(base::Context::Background(), R"({"ID":"d1","jsonrpc":"2.0","result":{}})"),
                       ErrMessageChannelBootstrapFrame));
  EXPECT_TRUE(d.Retired());
}

TEST(GenerationGateTest, InvalidBusinessJSONIsDroppedAndTheLinkStays) {
  auto logger = std::make_shared<CapturingLogger>();
  auto previous = logging::DefaultLogger();
  logging::SetDefaultLogger(logger);
  {
    Daemon d;
    d.Bind(2);
    auto peer = d.peer.SenderTo(d.gen, mc::kDefaultLimits, true);
    EXPECT_FALSE(peer.Send(base::Context::Background(), "[not json"));
    EXPECT_FALSE(peer.Send(base::Context::Background(), R"({"jsonrpc":"2.0","method":"daemon/ping"})"));
    EXPECT_EQ(d.handled.size(), 2u);  // hello response and the notification
    EXPECT_FALSE(d.Retired());
  }
  logging::SetDefaultLogger(previous);
  ASSERT_EQ(logger->lines.size(), 1u);
  EXPECT_EQ(logger->lines[0]["level"], "warn");
  EXPECT_EQ(logger->lines[0]["msg"], "message channel message dropped");
  EXPECT_EQ(logger->lines[0]["fields"]["event"], "daemon.message_channel.message_dropped");
  EXPECT_EQ(logger->lines[0]["fields"]["reason"], "jsonrpc_invalid");
}

TEST(GenerationGateTest, SendsAfterRetirementFailAndSendNothing) {
  Daemon d;
  d.Bind(2);
  size_t before = d.peer.routes.size();
  ASSERT_FALSE(d.gen->Close(base::Context::Background()));
  EXPECT_TRUE(base::Is(d.sender->Send(base::Context::Background(), Msg(R"({"jsonrpc":"2.0","method":"x"})")),
                       ErrMessageChannelClosed));
  EXPECT_EQ(d.peer.routes.size(), before);
}

TEST(GenerationGateTest, NilArguments) {
  auto deps = *NewMessageChannelDeps(DaemonConfig());
  auto h = AdaptMessageChannelSourcedFrameHandler(nullptr);
  EXPECT_EQ(h(base::Context::Background(), {}, "{}").text(), "velmora: sourced message channel frame handler is nil");
  EXPECT_EQ(deps->NewGeneration({"a", "b", "c"}, nullptr, h).error().text(),
            "velmora: message channel send function is nil");
  EXPECT_EQ(deps->NewGeneration({"a", "b", "c"}, [](auto&, auto) { return base::Error(); }, nullptr).error().text(),
            "velmora: message channel handler is nil");
  EXPECT_EQ(NewMessageChannelFrameSender(nullptr).error().text(), "velmora: message channel generation is nil");
}

}  // namespace
}  // namespace orveldaemon::transport
