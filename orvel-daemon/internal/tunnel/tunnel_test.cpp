#include "orvel-daemon/internal/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/neterror.h"
#include "testing/tunnel_service/service.h"

namespace orveldaemon::tunnel {
namespace {

// A local endpoint in memory: Feed hands it bytes to read, Written shows
// what it was given, and its close is recorded with its code.
class MemoryEndpoint : public Endpoint {
 public:
  base::Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !in_.empty() || eof_ || closed_; });
    if (closed_) return ErrConnClosed;
    if (in_.empty()) return size_t{0};
    size_t take = std::min(n, in_.size());
    std::copy_n(in_.data(), take, buf);
    in_.erase(0, take);
    return take;
  }
  base::Error Write(std::string_view data) override {
    std::lock_guard l(mu_);
    if (closed_) return ErrConnClosed;
    out_.append(data);
    cv_.notify_all();
    return {};
  }
  base::Error Close() override { return CloseWithCode(1000); }
  base::Error CloseWithCode(uint16_t code) override {
    std::lock_guard l(mu_);
    if (!closed_) close_code_ = code;
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  void Feed(std::string_view data) {
    std::lock_guard l(mu_);
    in_.append(data);
    cv_.notify_all();
  }
  void End() {
    std::lock_guard l(mu_);
    eof_ = true;
    cv_.notify_all();
  }
  bool WaitWritten(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return out_.size() >= n; });
  }
  std::string Written() {
    std::lock_guard l(mu_);
    return out_;
  }
  int close_code() {
    std::lock_guard l(mu_);
    return close_code_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string in_, out_;
  bool eof_ = false;
  bool closed_ = false;
  int close_code_ = 0;
};

class TunnelConnTest : public ::testing::Test {
 protected:
  void StartService(tunnel_service::Options o = {}) {
    auto s = tunnel_service::Service::Start(o);
    ASSERT_TRUE(s.ok()) << s.error().text();
    svc_ = std::move(*s);
  }
  base::Result<std::shared_ptr<Conn>> DialService(Timing timing = {}, base::HeaderMap header = {}) {
    DialOptions o;
    o.url = svc_->Url();
    o.tunnel_id = "tun-1";
    o.header = std::move(header);
    o.extra_ca_pem = svc_->certs().ca_pem;
    o.timing = timing;
    return Dial(base::Context::Background(), o);
  }
  std::shared_ptr<Conn> MustDial(Timing timing = {}) {
    auto c = DialService(timing);
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c.ok() ? *c : nullptr;
  }
  // The close code the service saw on its first connection.
  int PeerCloseCode() {
    EXPECT_TRUE(svc_->WaitCount("closed", 1));
    auto ev = svc_->Events("closed");
    return ev.empty() || ev[0]["code"].is_null() ? -1 : ev[0]["code"].get<int>();
  }

  std::unique_ptr<tunnel_service::Service> svc_;
};

TEST_F(TunnelConnTest, UpgradeCarriesTheTunnelIDAndSubprotocol) {
  StartService();
  base::HeaderMap h;
  h["X-Orvel-Daemon-Tunnel-Id"] = {"forged"};
  h["X-Extra"] = {"1"};
  auto c = DialService({}, h);
  ASSERT_TRUE(c.ok()) << c.error().text();
  ASSERT_TRUE(svc_->WaitCount("handshake", 1));
  auto hs = svc_->Events("handshake")[0];
  EXPECT_EQ(hs["path"], "/ws/daemon/tunnel");
  std::vector<std::string> ids, protocols, extra;
  for (const auto& kv : hs["headers"]) {
    std::string name = kv[0].get<std::string>();
    for (auto& ch : name) ch = static_cast<char>(std::tolower(ch));
    if (name == "x-orvel-daemon-tunnel-id") ids.push_back(kv[1]);
    if (name == "sec-websocket-protocol") protocols.push_back(kv[1]);
    if (name == "x-extra") extra.push_back(kv[1]);
  }
  EXPECT_EQ(ids, std::vector<std::string>{"tun-1"});
  EXPECT_EQ(protocols, std::vector<std::string>{"orvel-daemon-tunnel.v1"});
  EXPECT_EQ(extra, std::vector<std::string>{"1"});
}

TEST_F(TunnelConnTest, DialFailures) {
  struct Case {
    const char* name;
    tunnel_service::Options opts;
    std::string prefix;
  };
  for (const Case& c : std::vector<Case>{
           {"no subprotocol", {.no_subprotocol = true},
            "tunnel: server did not negotiate subprotocol \"orvel-daemon-tunnel.v1\""},
           {"401", {.refuse_status = 401}, "tunnel: dial failed with HTTP 401: "},
           {"404", {.refuse_status = 404}, "tunnel: dial failed with HTTP 404: "},
       }) {
    SCOPED_TRACE(c.name);
    StartService(c.opts);
    auto conn = DialService();
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().text().substr(0, c.prefix.size()), c.prefix) << conn.error().text();
    if (c.opts.no_subprotocol) {
      // The connection was dropped without a close frame: nothing stays open.
      EXPECT_EQ(PeerCloseCode(), 1006);
    }
  }
  DialOptions o;
  o.url = "wss://127.0.0.1:1/ws/daemon/tunnel";
  auto none = Dial(base::Context::Background(), o);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "tunnel: dial requires a tunnel ID");
}

TEST_F(TunnelConnTest, WritesAreSplitIntoMessagesOfAtMost64KiB) {
  StartService();
  auto c = MustDial();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Write(std::string(150'000, 'x')));
  ASSERT_FALSE(c->Write(""));  // sends nothing
  ASSERT_TRUE(svc_->WaitCount("message", 3));
  std::vector<int> lens;
  for (const auto& m : svc_->Events("message")) {
    lens.push_back(m["len"].get<int>());
    EXPECT_TRUE(m["binary"].get<bool>());
  }
  EXPECT_EQ(lens, (std::vector<int>{65'536, 65'536, 18'928}));
  // The echo comes back whole, in pieces of at most 64 KiB.
  std::string got;
  char buf[100'000];
  while (got.size() < 150'000) {
    auto n = c->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().text();
    ASSERT_LE(*n, kChunk);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, std::string(150'000, 'x'));
}

TEST_F(TunnelConnTest, SmallReadsTakeAMessageInPieces) {
  StartService();
  auto c = MustDial();
  ASSERT_TRUE(c);
  ASSERT_FALSE(svc_->SendText(std::string(100, 't')));
  std::string got;
  for (int i = 0; i < 10; ++i) {
    char buf[10];
    auto n = c->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().text();
    ASSERT_EQ(*n, 10u);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, std::string(100, 't'));
  ASSERT_FALSE(svc_->SendBinary(5));
  char buf[10];
  auto n = c->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "bbbbb");
}

TEST_F(TunnelConnTest, ReadDeadlines) {
  StartService();
  auto c = MustDial();
  ASSERT_TRUE(c);
  c->SetReadDeadline(base::SystemClock().Now() - std::chrono::seconds(1));
  char buf[16];
  auto n = c->Read(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(base::Is(n.error(), ErrDeadlineExceeded));
  EXPECT_TRUE(base::IsTimeout(n.error()));
  c->SetReadDeadline(base::Time{});
  std::thread later([&] { (void)svc_->SendText("late"); });
  n = c->Read(buf, sizeof buf);
  later.join();
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(std::string(buf, *n), "late");
}

TEST_F(TunnelConnTest, ClosingTwiceSendsOneFrame) {
  StartService();
  auto c = MustDial();
  ASSERT_TRUE(c);
  base::Error first = c->CloseWithCode(4002);
  base::Error second = c->Close();
  EXPECT_EQ(first, second);
  EXPECT_EQ(PeerCloseCode(), 4002);
  EXPECT_EQ(svc_->Events("closed").size(), 1u);
  char buf[4];
  auto n = c->Read(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(base::Is(n.error(), ErrConnClosed));
  EXPECT_TRUE(base::Is(c->Write("x"), ErrConnClosed));
}

// How the peer's end of the websocket maps to the bridge's outcome and to
// the close codes of both ends.
TEST_F(TunnelConnTest, PeerEndsAndTheirCloseCodes) {
  struct Case {
    const char* name;
    int peer_code;  // 0: drop the TCP connection
    int want_code;  // the local end's close code
    int want_outcome;  // 0: clean; else CloseError code; -1: other failure
  };
  for (const Case& c : std::vector<Case>{
           {"1000", 1000, 1000, 0},
           {"1001", 1001, 1000, 0},
           {"1005", 1005, 1000, 0},
           {"4001", 4001, 4001, 4001},
           {"drop", 0, 4002, 1006},
       }) {
    SCOPED_TRACE(c.name);
    StartService();
    auto conn = MustDial();
    ASSERT_TRUE(conn);
    MemoryEndpoint local;
    ASSERT_TRUE(svc_->WaitCount("open", 1));
    std::thread peer([&] {
      if (c.peer_code == 0) {
        (void)svc_->DropAll();
      } else if (c.peer_code == 1005) {
        (void)svc_->CloseAll(1005);
      } else {
        (void)svc_->CloseAll(c.peer_code, "bye");
      }
    });
    base::Error outcome = Bridge(base::Context::Background(), local, *conn);
    peer.join();
    if (c.want_outcome == 0) {
      EXPECT_FALSE(outcome) << outcome.text();
    } else {
      auto* ce = base::As<CloseError>(outcome);
      ASSERT_NE(ce, nullptr) << outcome.text();
      EXPECT_EQ(ce->code(), c.want_outcome);
    }
    EXPECT_EQ(local.close_code(), c.want_code);
  }
}

TEST_F(TunnelConnTest, BridgeCopiesBothWays) {
  StartService();
  auto conn = MustDial();
  ASSERT_TRUE(conn);
  MemoryEndpoint local;
  std::atomic<int> activity{0};
  base::Error outcome;
  std::thread t([&] { outcome = Bridge(base::Context::Background(), local, *conn, [&] { activity++; }); });
  std::string data(200'000, 'd');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  local.Feed(data);
  ASSERT_TRUE(local.WaitWritten(data.size()));  // the service echoes
  EXPECT_EQ(local.Written(), data);
  local.End();  // the local side ends cleanly
  t.join();
  EXPECT_FALSE(outcome) << outcome.text();
  EXPECT_GT(activity.load(), 1);
  EXPECT_EQ(PeerCloseCode(), 1000);
}

TEST_F(TunnelConnTest, AnEndedContextClosesWith4002) {
  StartService();
  auto conn = MustDial();
  ASSERT_TRUE(conn);
  MemoryEndpoint local;
  auto [ctx, cancel] = base::WithCancelCause(base::Context::Background());
  base::Error cause = base::NewError("generation detached");
  base::Error outcome;
  std::thread t([&, ctx = ctx] { outcome = Bridge(ctx, local, *conn); });
  ASSERT_TRUE(svc_->WaitCount("open", 1));
  cancel(cause);
  t.join();
  EXPECT_EQ(outcome, cause);
  EXPECT_EQ(local.close_code(), 4002);
  EXPECT_EQ(PeerCloseCode(), 4002);
}

TEST_F(TunnelConnTest, ASilentPeerIsGivenUpAfterTheReadIdleLimit) {
  StartService({.silent = true});
  Timing timing;
  timing.ping_interval = std::chrono::milliseconds(100);
  timing.read_idle = std::chrono::milliseconds(300);
  auto conn = MustDial(timing);
  ASSERT_TRUE(conn);
  MemoryEndpoint local;
  base::Error outcome = Bridge(base::Context::Background(), local, *conn);
  EXPECT_TRUE(base::IsTimeout(outcome)) << outcome.text();
  EXPECT_EQ(local.close_code(), 4002);
  EXPECT_EQ(PeerCloseCode(), 4002);
}

}  // namespace
}  // namespace orveldaemon::tunnel
