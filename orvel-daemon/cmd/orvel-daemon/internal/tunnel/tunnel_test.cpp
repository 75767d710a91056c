#include "orvel-daemon/cmd/orvel-daemon/internal/tunnel/tunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/signal.h"
#include "base/text.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/jsonrpc/jsonrpc.h"
#include "orvel-daemon/internal/errcode/errcode.h"
#include "orvel-daemon/internal/plugin/opaque_backend.h"
#include "orvel-daemon/internal/plugin/opaque_stream.h"
#include "orvel-daemon/internal/plugin/plugin.h"
#include "orvel-daemon/internal/plugin/quota.h"
#include "orvel-daemon/internal/plugin/spec/spec.h"
#include "testing/daemon_logs/daemon_logs.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/tunnel/test_wire.h"
#include "testing/loopback_http/ports.h"
#include "testing/tunnel_service/service.h"

extern char** environ;

namespace orveldaemon::daemontunnel {
namespace {

namespace dp = daemonprotocol;
using nlohmann::json;
using namespace std::chrono_literals;

// A tunnel connection that records how it was closed; reads wait for the close.
class FakeConn : public TunnelConn {
 public:
  base::Result<size_t> Read(char*, size_t) override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_; });
    return tunnel::ErrConnClosed;
  }
  base::Error Write(std::string_view) override { return {}; }
  base::Error Close() override { return CloseWithCode(1000); }
  base::Error CloseWithCode(uint16_t code) override {
    std::lock_guard l(mu_);
    if (!closed_) code_ = code;
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  int code() {
    std::lock_guard l(mu_);
    return code_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int code_ = 0;
};

// A gate a test holds shut and opens: waiting callers count themselves.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  int waiting = 0;
  void Close() {
    std::lock_guard l(mu);
    open = false;
  }
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  void Pass() {
    std::unique_lock l(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    --waiting;
  }
  bool WaitWaiting(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 60s, [&] { return waiting >= n; });
  }
};

class FakeDialer : public WSSDialer {
 public:
  base::Result<std::shared_ptr<TunnelConn>> DialTunnel(const base::Context&, const std::string&,
                                                       const std::string& log_id) override {
    gate.Pass();
    std::lock_guard l(mu);
    log_ids.push_back(log_id);
    auto c = std::make_shared<FakeConn>();
    conns.push_back(c);
    return std::shared_ptr<TunnelConn>(c);
  }
  size_t Dials() {
    std::lock_guard l(mu);
    return conns.size();
  }
  Gate gate;
  std::mutex mu;
  std::vector<std::string> log_ids;
  std::vector<std::shared_ptr<FakeConn>> conns;
};

// A local side that runs until aborted or its run context ends.
class FakeAttachment : public ChannelAttachment {
 public:
  void Abort() override { aborted.Fire(); }
  base::Error Run(const base::Context& ctx, TunnelConn& conn) override {
    (void)base::WaitAny(ctx, {aborted});
    (void)conn.CloseWithCode(ctx.Done() ? 4002 : 1000);
    if (stubborn) (void)release.Wait(base::Context::Background());
    return {};
  }
  base::OneShot aborted;
  bool stubborn = false;
  base::DoneSignal release;
};

// An opener of the type "test.local" whose openings pass a gate.
class FakeOpener : public ChannelOpener {
 public:
  std::string ChannelType() const override { return "test.local"; }
  base::Duration HandshakeBudget(const dp::RawJSON&) const override { return {}; }
  base::Result<std::shared_ptr<ChannelAttachment>> OpenChannel(const base::Context&, const std::string&,
                                                               const dp::RawJSON&) override {
    gate.Pass();
    auto a = std::make_shared<FakeAttachment>();
    a->stubborn = stubborn;
    std::lock_guard l(mu);
    made.push_back(a);
    return std::shared_ptr<ChannelAttachment>(a);
  }
  Gate gate;
  bool stubborn = false;
  std::mutex mu;
  std::vector<std::shared_ptr<FakeAttachment>> made;
};

dp::TunnelOpenParams Params(base::Time now, const std::string& type = "daemon.socket.tcp", json channel_params = {{"port", 1}}) {
  dp::TunnelOpenParams p;
  p.version = 1;
  p.tunnel_id = "tunnel-secret-id";
  p.target_user_id = 42;
  p.expires_at = now + 60s;
  p.channel.type = type;
  p.channel.parameters = channel_params.dump();
  return p;
}

// An opener under the TCP type that hands out fake attachments.
class FakeTCPOpener : public FakeOpener {
 public:
  std::string ChannelType() const override { return "daemon.socket.tcp"; }
};

struct Harness {
  explicit Harness(std::shared_ptr<ChannelOpener> opener = nullptr, std::shared_ptr<WSSDialer> d = nullptr) {
    fake_opener = std::make_shared<FakeTCPOpener>();
    dialer = std::make_shared<FakeDialer>();
    ManagerOptions o;
    o.openers = {opener ? opener : std::shared_ptr<ChannelOpener>(fake_opener)};
    o.advertised_channel_types = {"daemon.socket.tcp"};
    o.dialer = d ? d : std::shared_ptr<WSSDialer>(dialer);
    o.clock = &clock;
    auto m = Manager::New(std::move(o));
    EXPECT_TRUE(m.ok()) << m.error().text();
    manager = *m;
    auto s = Service::New(manager);
    EXPECT_TRUE(s.ok());
    service = *s;
  }
  ~Harness() { (void)manager->Close(base::Context::Background()); }

  base::FakeClock clock{base::Time(std::chrono::seconds(1'800'000'000))};
  std::shared_ptr<FakeTCPOpener> fake_opener;
  std::shared_ptr<FakeDialer> dialer;
  std::shared_ptr<Manager> manager;
  std::shared_ptr<Service> service;
};

using tunneltest::Wire;

json WireParams(base::Time now, base::Duration ahead, json channel = {{"type", "daemon.socket.tcp"}, {"parameters", {{"port", 1}}}}) {
  return {{"version", 1},
          {"tunnelId", "tunnel-secret-id"},
          {"targetUserId", 42},
          {"expiresAt", base::FormatRFC3339(now + ahead)},
          {"channel", channel}};
}

std::string CodeOf(const json& answer) {
  if (!answer.contains("error") || !answer["error"].contains("data")) return "";
  return answer["error"]["data"]["code"].get<std::string>();
}

TEST(TunnelManagerTest, NewRefusesBadOptions) {
  auto dialer = std::make_shared<FakeDialer>();
  auto tcp = std::make_shared<FakeTCPOpener>();
  struct Case {
    const char* name;
    ManagerOptions opts;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"no dialer", {.openers = {tcp}}, "daemon tunnel: tunnel dialer is required"},
           {"nil opener", {.openers = {nullptr}, .dialer = dialer}, "daemon tunnel: channel opener is nil"},
           {"twice", {.openers = {tcp, tcp}, .dialer = dialer},
            "daemon tunnel: channel opener \"daemon.socket.tcp\" is registered twice"},
           {"advertised", {.openers = {tcp}, .advertised_channel_types = {"daemon.socket.unix"}, .dialer = dialer},
            "daemon tunnel: advertised channel type \"daemon.socket.unix\" is not registered"},
       }) {
    SCOPED_TRACE(c.name);
    auto m = Manager::New(c.opts);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().text(), c.want);
  }
  EXPECT_EQ(Service::New(nullptr).error().text(), "tunnel: manager is required");
}

TEST(TunnelManagerTest, OpenAnswersThroughTheDispatcher) {
  Harness h;
  dispatch::Dispatcher d;
  d.SetTargetDeviceValidator(std::make_shared<dispatch::TargetDeviceValidator>());
  ASSERT_FALSE(h.service->Register(&d));
  EXPECT_EQ(h.service->Register(nullptr).text(), "tunnel: nil dispatcher");
  auto wire = std::make_shared<Wire>();
  d.SetSender(wire);
  const base::Time now = h.clock.Now();
  struct Case {
    const char* name;
    std::string source;
    json params;
    int64_t code;  // 0: success
    std::string wire_code;
    std::string message;  // checked when set
  };
  json v2 = WireParams(now, 60s);
  v2["version"] = 2;
  json bad_time = WireParams(now, 60s);
  bad_time["expiresAt"] = "tomorrow";
  json unknown = WireParams(now, 60s, {{"type", "daemon.nope"}, {"parameters", json::object()}});
  for (const Case& c : std::vector<Case>{
           {"no frame source", "", WireParams(now, 60s), -32041, "TUNNEL_UNAUTHORIZED", "tunnel open failed"},
           {"expiry now", "gen-1", WireParams(now, 0s), -32041, "TUNNEL_EXPIRED", ""},
           {"600 s ahead", "gen-1", WireParams(now, 600s), 0, "", ""},
           {"601 s ahead", "gen-1", WireParams(now, 601s), -32602, "", "tunnel parameters are invalid"},
           {"version 2", "gen-1", v2, -32041, "TUNNEL_UNSUPPORTED", ""},
           {"unknown type", "gen-1", unknown, -32041, "TUNNEL_UNSUPPORTED", ""},
           {"not a time", "gen-1", bad_time, -32602, "", "tunnel parameters are invalid"},
           {"no params", "gen-1", json(), -32602, "", "tunnel parameters are invalid"},
       }) {
    SCOPED_TRACE(c.name);
    json answer = wire->Call(d, c.source, c.params);
    if (c.code == 0) {
      EXPECT_EQ(answer["result"], json({{"state", "active"}})) << answer.dump();
      continue;
    }
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_EQ(answer["error"]["code"], c.code);
    EXPECT_EQ(CodeOf(answer), c.wire_code);
    if (!c.message.empty()) {
      EXPECT_EQ(answer["error"]["message"], c.message);
    }
    if (c.code == -32602) {
      EXPECT_FALSE(answer["error"].contains("data"));
    }
  }
  EXPECT_EQ(h.dialer->Dials(), 1u);
}

TEST(TunnelManagerTest, The65thPendingOpenIsRefused) {
  Harness h;
  h.fake_opener->gate.Close();
  std::vector<std::thread> opens;
  for (size_t i = 0; i < kMaxPendingOpens; ++i) {
    opens.emplace_back([&] { (void)h.manager->Open(base::Context::Background(), "gen", Params(h.clock.Now())); });
  }
  ASSERT_TRUE(h.fake_opener->gate.WaitWaiting(kMaxPendingOpens));
  auto extra = h.manager->Open(base::Context::Background(), "gen", Params(h.clock.Now()));
  ASSERT_FALSE(extra.ok());
  EXPECT_EQ(extra.error().text(), "daemonprotocol: tunnel capacity is exceeded: 64 opens are pending");
  EXPECT_EQ(errcode::Of(extra.error()), "TUNNEL_CAPACITY_EXCEEDED");
  h.fake_opener->gate.Open();
  for (auto& t : opens) t.join();
  EXPECT_EQ(h.manager->PendingCount(), 0u);
  EXPECT_EQ(h.manager->ActiveCount(), kMaxPendingOpens);
}

TEST(TunnelManagerTest, The257thActiveTunnelIsRefusedAfterItsDial) {
  Harness h;
  for (size_t i = 0; i < kMaxActiveTunnels; ++i) {
    auto r = h.manager->Open(base::Context::Background(), "gen-" + std::to_string(i % 3), Params(h.clock.Now()));
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  auto r = h.manager->Open(base::Context::Background(), "gen-x", Params(h.clock.Now()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "daemonprotocol: tunnel capacity is exceeded: 256 tunnels are active");
  ASSERT_EQ(h.dialer->Dials(), kMaxActiveTunnels + 1);
  // Both ends of the refused tunnel are closed.
  EXPECT_TRUE(h.fake_opener->made.back()->aborted.IsFired());
  EXPECT_EQ(h.dialer->conns.back()->code(), 1000);
  EXPECT_EQ(h.manager->PendingCount(), 0u);
  ASSERT_FALSE(h.manager->Close(base::Context::Background()));
  EXPECT_EQ(h.manager->ActiveCount(), 0u);
  for (const auto& c : h.dialer->conns) EXPECT_NE(c->code(), 0);
  auto after = h.manager->Open(base::Context::Background(), "gen", Params(h.clock.Now()));
  EXPECT_EQ(after.error(), ErrTunnelManagerClosed);
}

TEST(TunnelManagerTest, ADetachDuringTheDialClosesBothEnds) {
  Harness h;
  dispatch::Dispatcher d;
  d.SetTargetDeviceValidator(std::make_shared<dispatch::TargetDeviceValidator>());
  ASSERT_FALSE(h.service->Register(&d));
  auto wire = std::make_shared<Wire>();
  d.SetSender(wire);
  h.dialer->gate.Close();
  json answer;
  std::thread open([&] { answer = wire->Call(d, "gen-1", WireParams(h.clock.Now(), 60s)); });
  ASSERT_TRUE(h.dialer->gate.WaitWaiting(1));
  ASSERT_FALSE(h.service->DetachGeneration(base::Context::Background(), "gen-1"));
  h.dialer->gate.Open();
  open.join();
  EXPECT_EQ(answer["error"]["message"], "daemon tunnel: tunnel manager is closed");
  EXPECT_EQ(CodeOf(answer), "TUNNEL_CHANNEL_UNAVAILABLE");
  EXPECT_TRUE(h.fake_opener->made.at(0)->aborted.IsFired());
  EXPECT_EQ(h.dialer->conns.at(0)->code(), 1000);
  EXPECT_EQ(h.manager->ActiveCount(), 0u);
  EXPECT_EQ(h.manager->PendingCount(), 0u);
}

TEST(TunnelManagerTest, DetachAbortsTheGenerationsTunnels) {
  Harness h;
  ASSERT_TRUE(h.manager->Open(base::Context::Background(), "a", Params(h.clock.Now())).ok());
  ASSERT_TRUE(h.manager->Open(base::Context::Background(), "b", Params(h.clock.Now())).ok());
  ASSERT_FALSE(h.manager->DetachGeneration(base::Context::Background(), "a"));
  EXPECT_EQ(h.dialer->conns[0]->code(), 4002);
  EXPECT_EQ(h.dialer->conns[1]->code(), 0);
  EXPECT_EQ(h.manager->ActiveCount(), 1u);
  // The detached generation's later opens are refused at commit.
  auto again = h.manager->Open(base::Context::Background(), "a", Params(h.clock.Now()));
  EXPECT_EQ(again.error(), ErrTunnelManagerClosed);
  // A generation without tunnels is remembered too; 1,025 forget the first.
  for (int i = 0; i < 1025; ++i) ASSERT_FALSE(h.manager->DetachGeneration(base::Context::Background(), "g" + std::to_string(i)));
  EXPECT_FALSE(h.manager->GenerationDetached("g0"));
  EXPECT_TRUE(h.manager->GenerationDetached("g1"));
  EXPECT_TRUE(h.manager->Open(base::Context::Background(), "g0", Params(h.clock.Now())).ok());
}

TEST(TunnelManagerTest, DetachWithinAnEndedContextLeavesTunnelsToEnd) {
  Harness h;
  h.fake_opener->stubborn = true;
  ASSERT_TRUE(h.manager->Open(base::Context::Background(), "a", Params(h.clock.Now())).ok());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(h.manager->DetachGeneration(ctx, "a"), base::Canceled);
  EXPECT_TRUE(h.fake_opener->made[0]->aborted.IsFired());
  h.fake_opener->made[0]->release.Fire();
  EXPECT_FALSE(h.manager->Close(base::Context::Background()));
}

TEST(TunnelManagerTest, LogsCarryTheTunnelIDHashAndOnlyValidLogIDs) {
  daemon_logs::Capture logs;
  Harness h;
  struct Case {
    std::string log_id;
    std::string want;  // logged and sent
  };
  for (const Case& c : std::vector<Case>{{"log-1", "log-1"}, {"a b", ""}, {std::string(129, 'x'), ""},
                                         {std::string(128, 'y'), std::string(128, 'y')}}) {
    logs.Clear();
    auto p = Params(h.clock.Now());
    p.log_id = c.log_id;
    ASSERT_TRUE(h.manager->Open(base::Context::Background(), "gen", p).ok());
    EXPECT_EQ(h.dialer->log_ids.back(), c.want);
    auto line = logs.WaitFor("tunnel reverse websocket connected");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->fields["tunnelIDHash"], base::Sha256Hex("tunnel-secret-id"));
    EXPECT_EQ(line->fields["channelType"], "daemon.socket.tcp");
    if (c.want.empty()) {
      EXPECT_FALSE(line->fields.contains("logId"));
    } else {
      EXPECT_EQ(line->fields["logId"], c.want);
    }
    for (const auto& l : logs.Lines()) EXPECT_EQ(l.fields.dump().find("tunnel-secret-id"), std::string::npos);
  }
}

// Opens, detaches and a close all at once: whatever wins each race, no
// tunnel stays active, no pending slot is lost and every connection that
// was dialled is closed.
TEST(TunnelManagerTest, DetachAndCloseRaceOpens) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "detach racing commits" : "close racing opens");
    Harness h;
    std::atomic<bool> stop{false};
    std::vector<std::thread> openers;
    for (int t = 0; t < 6; ++t) {
      openers.emplace_back([&, t] {
        for (int i = 0; i < 40 && !stop.load(); ++i) {
          (void)h.manager->Open(base::Context::Background(), "gen-" + std::to_string((t + i) % 4), Params(h.clock.Now()));
        }
      });
    }
    std::thread closer([&] {
      for (int i = 0; i < 40; ++i) {
        (void)h.manager->DetachGeneration(base::Context::Background(), "gen-" + std::to_string(i % 4) +
                                                                          (round == 0 ? "" : "-other"));
        if (round == 1 && i == 20) (void)h.manager->Close(base::Context::Background());
      }
    });
    closer.join();
    stop = true;
    for (auto& t : openers) t.join();
    ASSERT_FALSE(h.manager->Close(base::Context::Background()));
    EXPECT_EQ(h.manager->ActiveCount(), 0u);
    EXPECT_EQ(h.manager->PendingCount(), 0u);
    std::lock_guard l(h.dialer->mu);
    for (const auto& c : h.dialer->conns) EXPECT_NE(c->code(), 0);
  }
}

// --- Channels and the reverse dialer -----------------------------------------

// A listening socket that never accepts.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  bool SawConnection() const {
    int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c >= 0;
  }
  int fd = -1;
  int port = 0;
};

struct TempDir {
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "tunnels-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path + "/" + name;
    std::ofstream(p) << content;
    return p;
  }
  std::string path;
};

TEST(TunnelChannelsTest, ARefusedPortIsNeverDialled) {
  Harness h(std::make_shared<SocketTCPOpener>());
  dispatch::Dispatcher d;
  d.SetTargetDeviceValidator(std::make_shared<dispatch::TargetDeviceValidator>());
  ASSERT_FALSE(h.service->Register(&d));
  auto wire = std::make_shared<Wire>();
  d.SetSender(wire);
  const int port = loopback_http::FreePort();
  json answer = wire->Call(d, "gen", WireParams(h.clock.Now(), 60s,
                                                {{"type", "daemon.socket.tcp"}, {"parameters", {{"port", port}}}}));
  EXPECT_EQ(CodeOf(answer), "TUNNEL_CHANNEL_UNAVAILABLE");
  EXPECT_NE(answer["error"]["message"].get<std::string>().find("connection refused"), std::string::npos)
      << answer.dump();
  EXPECT_EQ(h.dialer->Dials(), 0u);
}

TEST(TunnelChannelsTest, DaemonEndpointsAreRefusedBeforeAnyConnection) {
  TempDir dir;
  Listener control, drive, beta, other;
  std::string daemon_rt = dir.Write("runtime.json", fmt::format(R"({{"port":{}}})", control.port));
  std::string desktop = dir.Write("desktop.json", fmt::format(R"({{"drive":{{"port":{}}}}})", drive.port));
  std::string desktop_beta = dir.Write("beta.json", fmt::format(R"({{"drive":{{"port":{}}}}})", beta.port));
  Harness h(std::make_shared<SocketTCPOpener>(RuntimeFilePorts(daemon_rt, {desktop, desktop_beta, dir.path + "/missing"})));
  for (const Listener* l : {&control, &drive, &beta}) {
    auto r = h.manager->Open(base::Context::Background(), "gen",
                             Params(h.clock.Now(), "daemon.socket.tcp", {{"port", l->port}}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "daemonprotocol: tunnel identity or binding is unauthorized: target is a daemon endpoint");
    EXPECT_EQ(errcode::Of(r.error()), "TUNNEL_UNAUTHORIZED");
    EXPECT_FALSE(l->SawConnection());
  }
  EXPECT_EQ(h.dialer->Dials(), 0u);
  // Any other port is reached.
  auto ok = h.manager->Open(base::Context::Background(), "gen",
                            Params(h.clock.Now(), "daemon.socket.tcp", {{"port", other.port}}));
  EXPECT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_TRUE(other.SawConnection());
}

TEST(TunnelChannelsTest, AMissingUnixSocketIsNotNamedInTheError) {
  SocketUnixOpener opener;
  const std::string path = "/tmp/no-such-dir-for-tunnels/secret.sock";
  auto r = opener.OpenChannel(base::Context::Background(), "t", json{{"path", path}}.dump());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "daemon tunnel: dial unix socket: no such file or directory");
  auto abstract = opener.OpenChannel(base::Context::Background(), "t", json{{"path", "@no-such-tunnel-socket"}}.dump());
  ASSERT_FALSE(abstract.ok());
  EXPECT_EQ(abstract.error().text(), "daemon tunnel: dial unix socket: connection refused");
}

TEST(TunnelChannelsTest, ReverseDialerAddresses) {
  struct Case {
    std::string base;
    std::string url;  // empty: refused with err
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {"https://tunnel.example:8443/some/path?q=1#frag", "wss://tunnel.example:8443/ws/daemon/tunnel", ""},
           {"  https://tunnel.example  ", "wss://tunnel.example/ws/daemon/tunnel", ""},
           {"http://tunnel.example", "", "daemon tunnel: tunnel base URL must be https, got scheme \"http\""},
           {"", "", "daemon tunnel: tunnel base URL must be https, got scheme \"\""},
       }) {
    SCOPED_TRACE(c.base);
    base::HeaderMap extra;
    extra["x-kelvo-logid"] = {"leak"};
    extra["X-Kelvo-Env"] = {"ppe_a"};
    auto d = ReverseWSSDialer::New({.base_url = c.base, .extra_headers = extra});
    if (c.url.empty()) {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(d.ok()) << d.error().text();
    EXPECT_EQ((*d)->url(), c.url);
    EXPECT_EQ((*d)->headers().count("X-Kelvo-Logid"), 0u);
    EXPECT_EQ((*d)->headers().count("X-Kelvo-Env"), 1u);
  }
  EXPECT_EQ(RoutingHeaders(""), base::HeaderMap{});
  EXPECT_EQ(RoutingHeaders("ppe_x"), (base::HeaderMap{{"X-Kelvo-Env", {"ppe_x"}}, {"X-Use-Ppe", {"1"}}}));
  EXPECT_EQ(RoutingHeaders("vorn_x"), (base::HeaderMap{{"X-Kelvo-Env", {"vorn_x"}}}));
}

// The reverse dialer against the fake service: the per-dial log id is the
// only one sent, and a refused upgrade is a connect failure that leaves
// the local side aborted.
TEST(TunnelChannelsTest, ReverseDialsAgainstTheService) {
  for (int status : {0, 401}) {
    SCOPED_TRACE(status);
    auto svc = tunnel_service::Service::Start({.refuse_status = status});
    ASSERT_TRUE(svc.ok()) << svc.error().text();
    base::HeaderMap extra = RoutingHeaders("ppe_x");
    extra["X-KELVO-LOGID"] = {"configured"};
    auto d = ReverseWSSDialer::New({.base_url = (*svc)->Origin() + "/ignored?q=1#f", .extra_headers = extra,
                                    .extra_ca_pem = (*svc)->certs().ca_pem});
    ASSERT_TRUE(d.ok());
    Harness h(nullptr, *d);
    auto p = Params(h.clock.Now());
    p.log_id = "log-77";
    auto r = h.manager->Open(base::Context::Background(), "gen", p);
    ASSERT_TRUE((*svc)->WaitCount("handshake", 1));
    auto hs = (*svc)->Events("handshake")[0];
    EXPECT_EQ(hs["path"], "/ws/daemon/tunnel");
    std::map<std::string, std::vector<std::string>> got;
    for (const auto& kv : hs["headers"]) got[base::CanonicalHeaderKey(kv[0].get<std::string>())].push_back(kv[1]);
    EXPECT_EQ(got["X-Kelvo-Logid"], std::vector<std::string>{"log-77"});
    EXPECT_EQ(got["X-Kelvo-Env"], std::vector<std::string>{"ppe_x"});
    EXPECT_EQ(got["X-Use-Ppe"], std::vector<std::string>{"1"});
    EXPECT_EQ(got["X-Orvel-Daemon-Tunnel-Id"], std::vector<std::string>{"tunnel-secret-id"});
    if (status == 0) {
      EXPECT_TRUE(r.ok()) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r.ok());
    const std::string prefix =
        "daemonprotocol: reverse tunnel connection failed: daemonprotocol: reverse tunnel connection failed: "
        "tunnel: dial failed with HTTP 401: ";
    EXPECT_EQ(r.error().text().substr(0, prefix.size()), prefix);
    EXPECT_EQ(errcode::Of(r.error()), "TUNNEL_CONNECT_FAILED");
    EXPECT_TRUE(h.fake_opener->made.at(0)->aborted.IsFired());
    EXPECT_EQ(h.manager->PendingCount(), 0u);
  }
}

// socat serving `cat` on an address; stopped with the test.
struct Socat {
  explicit Socat(const std::string& listen) {
    std::vector<std::string> args = {"/usr/bin/socat", listen + ",reuseaddr,fork", "EXEC:cat"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ok = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0;
  }
  ~Socat() {
    if (ok) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  pid_t pid = -1;
  bool ok = false;
};

// Opens one tunnel through the real dialer to the fake service and waits
// until the service has received want bytes.
class TunnelEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = tunnel_service::Service::Start({.sink = true});
    ASSERT_TRUE(s.ok()) << s.error().text();
    svc_ = std::move(*s);
    auto d = ReverseWSSDialer::New({.base_url = svc_->Origin(), .extra_ca_pem = svc_->certs().ca_pem});
    ASSERT_TRUE(d.ok()) << d.error().text();
    ManagerOptions o;
    o.openers = {std::make_shared<SocketTCPOpener>(), std::make_shared<SocketUnixOpener>()};
    o.dialer = *d;
    auto m = Manager::New(o);
    ASSERT_TRUE(m.ok());
    manager_ = *m;
    fds_before_ = OpenDescriptors();
  }
  void TearDown() override {
    if (!manager_) return;
    EXPECT_FALSE(manager_->Close(base::Context::Background()));
    // Every socket of the tunnels is released. The service's own threads
    // may have closed a descriptor of theirs meanwhile: none may be left
    // over, fewer is no leak.
    EXPECT_LE(OpenDescriptors(), fds_before_) << DescribeDescriptors();
  }
  static std::string DescribeDescriptors() {
    std::string out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      out += e.path().filename().string() + " -> " + std::filesystem::read_symlink(e.path(), ec).string() + "\n";
    }
    return out;
  }
  static size_t OpenDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  }
  size_t fds_before_ = 0;
  // Retries while socat is still starting.
  base::Result<dp::TunnelOpenResult> OpenEventually(const std::string& gen, const std::string& type, json params) {
    base::Result<dp::TunnelOpenResult> r = base::NewError("not tried");
    for (int i = 0; i < 200; ++i) {
      r = manager_->Open(base::Context::Background(), gen, Params(base::SystemClock().Now(), type, params));
      if (r.ok()) return r;
      std::this_thread::sleep_for(25ms);
    }
    return r;
  }
  // The service sends the pattern on its open connection and gets it back
  // through the local echo; everything it has received must be exactly
  // the patterns it sent, in order.
  void RoundTrip(size_t bytes) {
    ASSERT_TRUE(svc_->WaitCount("open", rounds_.size() + 1));
    rounds_.push_back(bytes);
    ASSERT_FALSE(svc_->SendPattern(bytes));
    std::string block;
    for (int i = 0; i < 4096; ++i)
      for (int b = 0; b < 256; ++b) block.push_back(static_cast<char>(b));
    base::Sha256Hasher want;
    size_t total = 0;
    for (size_t round : rounds_) {
      total += round;
      for (size_t left = round; left > 0;) {
        size_t n = std::min(left, block.size());
        want.Update(std::string_view(block.data(), n));
        left -= n;
      }
    }
    const std::string want_hex = base::HexEncode(want.Finish());
    for (int i = 0; i < 6000; ++i) {
      auto dg = svc_->Digest();
      ASSERT_TRUE(dg.ok());
      if (dg->first >= total) {
        EXPECT_EQ(dg->first, total);
        EXPECT_EQ(dg->second, want_hex);
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the echo did not come back";
  }

  std::unique_ptr<tunnel_service::Service> svc_;
  std::shared_ptr<Manager> manager_;
  std::vector<size_t> rounds_;
};

TEST_F(TunnelEndToEndTest, TCPThroughSocatMovesEveryByteBothWays) {
  const int port = loopback_http::FreePort();
  Socat socat("TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1");
  ASSERT_TRUE(socat.ok);
  auto r = OpenEventually("gen", "daemon.socket.tcp", {{"port", port}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  RoundTrip(100u << 20);
}

TEST_F(TunnelEndToEndTest, UnixAndAbstractSockets) {
  TempDir dir;
  const std::string path = dir.path + "/echo.sock";
  const std::string abstract = "tunnel-test-" + std::to_string(::getpid());
  Socat file("UNIX-LISTEN:" + path);
  Socat abs("ABSTRACT-LISTEN:" + abstract);
  ASSERT_TRUE(file.ok && abs.ok);
  auto r = OpenEventually("gen-1", "daemon.socket.unix", {{"path", path}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  RoundTrip(300'000);
  // A detached generation's tunnel ends with 4002 at the service.
  ASSERT_FALSE(manager_->DetachGeneration(base::Context::Background(), "gen-1"));
  ASSERT_TRUE(svc_->WaitCount("closed", 1));
  EXPECT_EQ(svc_->Events("closed")[0]["code"], 4002);
  r = OpenEventually("gen-2", "daemon.socket.unix", {{"path", "@" + abstract}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  RoundTrip(300'000);
}

// A plugin whose one stdio server is cat: the tunnel service's bytes go
// through the plugin's standard streams and come back.
TEST_F(TunnelEndToEndTest, PluginStdioThroughTheOpaqueStreamManager) {
  TempDir dir;
  const std::string root = dir.path + "/pkg";
  std::filesystem::create_directories(root + "/bin");
  std::ofstream(root + "/bin/srv") << "#!/bin/sh\nexec /bin/cat\n";
  std::filesystem::permissions(root + "/bin/srv", std::filesystem::perms::owner_all);
  std::ofstream(root + "/plugin.json") << R"({"$schema":")" << plugin::spec::ManifestSchemaURL()
                                       << R"(","name":"tunnel-test","version":"1.0"})";
  std::ofstream(root + "/mcp.json") << R"({"$schema":")" << plugin::spec::MCPSchemaURL()
                                    << R"(","mcpServers":{"srv":{"type":"stdio","command":"./bin/srv"}}})";
  auto backend = plugin::RawOpaqueStdioBackend::New({});
  auto quota = plugin::InstanceQuota::New(0);
  ASSERT_TRUE(backend.ok() && quota.ok());
  auto raw = plugin::OpaqueStreamManager::New({.backend = *backend, .quota = *quota});
  ASSERT_TRUE(raw.ok()) << raw.error().text();
  auto mcp = MCPStdioOpener::New({.owner = NewOpaqueOwnerAdapter(*raw),
                                  .host_env = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin"}; }});
  ASSERT_TRUE(mcp.ok());
  auto d = ReverseWSSDialer::New({.base_url = svc_->Origin(), .extra_ca_pem = svc_->certs().ca_pem});
  ASSERT_TRUE(d.ok());
  auto m = Manager::New({.openers = {*mcp}, .dialer = *d});
  ASSERT_TRUE(m.ok());
  const json params = {{"plugin", {{"pluginRoot", root}, {"pluginData", dir.path + "/data"}, {"serverName", "srv"}}}};
  {
    // The process layer's own long-lived helpers start with the first
    // plugin process; what the tunnels hold is counted from here.
    auto first = (*m)->Open(base::Context::Background(), "warm", Params(base::SystemClock().Now(), "daemon.mcp.stdio", params));
    ASSERT_TRUE(first.ok()) << first.error().text();
    ASSERT_FALSE((*m)->DetachGeneration(base::Context::Background(), "warm"));
    ASSERT_TRUE(svc_->WaitCount("closed", 1));
    rounds_.push_back(0);  // that connection took part in no round
    // The aborted stream's process is cleaned up on its own task.
    for (int i = 0; i < 30000 && (*raw)->StreamCount() > 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ((*raw)->StreamCount(), 0u);
    fds_before_ = OpenDescriptors();
  }
  auto r = (*m)->Open(base::Context::Background(), "gen", Params(base::SystemClock().Now(), "daemon.mcp.stdio", params));
  ASSERT_TRUE(r.ok()) << r.error().text();
  RoundTrip(200'000);
  // The stream id is the tunnel id: a second tunnel of that id cannot start.
  auto again =
      (*m)->Open(base::Context::Background(), "gen", Params(base::SystemClock().Now(), "daemon.mcp.stdio", params));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(errcode::Of(again.error()), "TUNNEL_CHANNEL_UNAVAILABLE");
  EXPECT_FALSE((*m)->Close(base::Context::Background()));
  EXPECT_FALSE((*raw)->Close(base::Context::Background()));
  EXPECT_EQ((*raw)->StreamCount(), 0u);
}

}  // namespace
}  // namespace orveldaemon::daemontunnel
