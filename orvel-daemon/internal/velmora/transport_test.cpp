/*
 * Drives a Transport against a separate gateway process that obeys JSON commands (close, drop,
 * reset, stop reading) and reports what it saw as events, so both ends of the link can be checked.
 * The fixture starts a gateway before a test and afterwards waits until the transports made
 * through Make are gone, which shows that no task was left running. Recorder turns the transport's
 * callbacks, which arrive on other threads, into lists a test can wait on. Option checks,
 * keepalive negotiation, write deadlines and URL building are tested without a gateway, and the
 * wss test sets up its own gateway and proxy.
 */
#include "orvel-daemon/internal/velmora/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "orvel-daemon/internal/websocket/conn.h"
#include "platform/process/process.h"
#include "testing/loopback_http/ports.h"
#include "testing/loopback_http/tinyproxy.h"
#include "testing/velmora_gateway/gateway.h"

namespace orveldaemon::velmora {
namespace {

using base::json;
using testing::HasSubstr;
using testing::StartsWith;
using velmora_gateway::Gateway;

// Cap on the waits below. They return as soon as their condition holds, so a passing test does not
// spend it.
constexpr auto kLimit = std::chrono::seconds(60);

// Disconnects and deliveries seen by a transport's handlers.
struct Recorder {
  // Guards the vectors below: the handlers fill them on whatever thread the transport calls them,
  // while the test thread reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Disconnect> disconnects;
  std::vector<std::thread::id> disconnect_threads;
  std::vector<std::string> payloads;
  // Type and encoding joined as "type/encoding", at the same index as the message in payloads.
  std::vector<std::string> types;

  // Both handlers keep a plain pointer to this recorder, so it has to outlive the last call the
  // transport makes to them.
  void Attach(Transport& t) {
    t.OnDisconnect([this](const Disconnect& d) {
      std::lock_guard l(mu);
      disconnects.push_back(d);
      disconnect_threads.push_back(std::this_thread::get_id());
      cv.notify_all();
    });
    t.OnInboundMessage([this](const base::Context&, const InboundMessage& m) {
      std::lock_guard l(mu);
      payloads.emplace_back(m.payload);
      types.push_back(std::string(m.payload_type) + "/" + std::string(m.payload_encoding));
      cv.notify_all();
    });
  }
  // Returns the first disconnect recorded, at once if it came before the call, or nullopt when
  // kLimit runs out.
  std::optional<Disconnect> WaitDisconnect() {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, kLimit, [&] { return !disconnects.empty(); })) return std::nullopt;
    return disconnects.front();
  }
  // n counts from the recorder's creation, not from the last call, and more than n payloads also
  // satisfy the wait.
  bool WaitPayloads(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, kLimit, [&] { return payloads.size() >= n; });
  }
  // A snapshot without a wait: a zero says that no handler has run so far, not that none will.
  size_t DisconnectCount() {
    std::lock_guard l(mu);
    return disconnects.size();
  }
};

// Builds the frame object for the gateway's send commands. Another service number makes a frame
// that the transport should not deliver.
json DaemonFrame(const std::string& payload, int service = kVelmoraServiceID) {
  return json{{"service", service}, {"method", 1}, {"payload_type", "application/protobuf"},
              {"payload_encoding", "none"}, {"payload", payload}};
}

// A payload that does not decode becomes a marker text, so the caller's comparison fails instead
// of an empty result being dereferenced.
std::string Payload(const json& frame_event) {
  auto p = base::Base64Decode(frame_event["payload_b64"].get<std::string>());
  return p ? *p : "<bad base64>";
}

// Waits until every task of the transports has ended: they hold their
// transport, so it is gone once they are.
void ExpectReleased(std::vector<std::weak_ptr<Transport>>& made) {
  // The limit starts anew for each transport. A shared pointer still held by the caller would also
  // keep the transport alive, so it must be dropped before this call.
  for (auto& w : made) {
    auto until = std::chrono::steady_clock::now() + kLimit;
    while (!w.expired() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(w.expired()) << "a transport task is still running";
  }
  made.clear();
}

class TransportTest : public ::testing::Test {
 protected:
  // Keeps just a weak pointer, so the fixture itself does not prolong the transport's life and
  // TearDown can see it end.
  std::shared_ptr<Transport> Make(Options o) {
    auto t = Transport::Create(std::move(o));
    made_.push_back(t);
    return t;
  }
  // Runs after the test body's locals are destroyed, so by now a transport can be held by its own
  // tasks but no longer by the test's pointer.
  void TearDown() override { ExpectReleased(made_); }
  std::vector<std::weak_ptr<Transport>> made_;
  // A failed assertion here makes gtest skip the test body, so tests may use gw_ without a null
  // check.
  void SetUp() override {
    auto g = Gateway::Start(false);
    ASSERT_TRUE(g) << g.error().text();
    gw_ = std::move(*g);
  }
  // Needs a started gateway for the URL. The keepalive is left at its default, and tests about
  // pings set their own.
  Options Opts() {
    Options o;
    o.url = gw_->Url("/ws/v2?access_key=sekret-key&device_id=dev1");
    o.auth_token = "private-code";
    o.origin = "https://app.orvel.test";
    o.envelope = DaemonEnvelope();
    o.max_frame_bytes = 1 << 20;
    return o;
  }
  std::unique_ptr<Gateway> gw_;
};

TEST_F(TransportTest, UpgradeCarriesSubprotocolBearerOriginAndCanonicalHeaders) {
  Options o = Opts();
  // The two qos parameters must vanish and the rest come out sorted by name: access_key, alpha,
  // zeta.
  o.url = gw_->Url("/ws/v2?qos_level=1&zeta=2&access_key=k1&qos_sdk_version=3&alpha=1");
  o.header["x-kelvo-env"] = {"blue"};
  // These compete with auth_token and o.origin, and the option fields must win. x-accept-ack has
  // no such field and must be dropped altogether.
  o.header["authorization"] = {"Basic c3B5"};
  o.header["ORIGIN"] = {"https://evil.test"};
  o.header["x-accept-ack"] = {"1"};
  auto t = Make(o);
  ASSERT_FALSE(t->Start());
  auto up = gw_->WaitEvent("upgrade");
  ASSERT_TRUE(up);
  EXPECT_EQ((*up)["path"], "/ws/v2");
  EXPECT_EQ((*up)["query"], "access_key=k1&alpha=1&zeta=2");
  EXPECT_EQ((*up)["subprotocols"], json::array({"pbbp2"}));
  // A multimap keeps repeated headers, so one sent twice, such as a second Authorization beside
  // the bearer token, fails the exact comparisons below.
  std::multimap<std::string, std::string> headers;
  for (const auto& h : (*up)["headers"]) headers.emplace(h[0].get<std::string>(), h[1].get<std::string>());
  auto values = [&](const std::string& name) {
    std::vector<std::string> out;
    for (auto [it, end] = headers.equal_range(name); it != end; ++it) out.push_back(it->second);
    return out;
  };
  EXPECT_EQ(values("Authorization"), std::vector<std::string>{"Bearer private-code"});
  EXPECT_EQ(values("Origin"), std::vector<std::string>{"https://app.orvel.test"});
  EXPECT_EQ(values("X-Kelvo-Env"), std::vector<std::string>{"blue"});
  EXPECT_TRUE(values("X-Accept-Ack").empty());
  EXPECT_TRUE(t->IsConnected());
  EXPECT_FALSE(t->Stop("bye"));
}

TEST_F(TransportTest, RefusedUpgradeIsAnHTTPErrorWithoutTheURL) {
  // Sets the gateway's answer before Start, so that the upgrade itself is refused with status 401.
  ASSERT_FALSE(gw_->Command({{"op", "handshake"}, {"status", 401}, {"body", "no"}}));
  auto t = Make(Opts());
  base::Error err = t->Start();
  ASSERT_TRUE(err);
  auto* http = base::As<HTTPError>(err);
  ASSERT_NE(http, nullptr) << err.text();
  EXPECT_EQ(http->status_code(), 401);
  EXPECT_THAT(err.text(), StartsWith("velmora: connect failed: HTTP 401: "));
  // Opts puts this key in the query of the dial URL, so its absence shows that the error text does
  // not repeat the URL.
  EXPECT_THAT(err.text(), testing::Not(HasSubstr("sekret-key")));
  EXPECT_FALSE(t->IsConnected());
}

TEST(TransportOptionsTest, DialURLAndEnvelopeChecks) {
  struct Case {
    std::string url;
    int32_t service;
    std::string want;  // exact error text; empty: passes the checks
  } cases[] = {
      {"https://gw.orvel.test/ws", kVelmoraServiceID, "velmora: invalid options: dial URL scheme \"https\"; want ws or wss"},
      {"ws://gw.orvel.test/ws?access_key=abc", kVelmoraServiceID,
       "velmora: invalid options: dial URL scheme \"ws\" is allowed only for loopback hosts; want wss"},
      {"ws:opaque", kVelmoraServiceID, "velmora: invalid options: dial URL has no host; want ws://host or wss://host"},
      {"ws:///path", kVelmoraServiceID, "velmora: invalid options: dial URL has no host; want ws://host or wss://host"},
      {"://nothing", kVelmoraServiceID, "velmora: invalid options: dial URL does not parse: missing protocol scheme"},
      {"ws://127.0.0.1:1/ws", 0, "velmora: invalid options: Options.Envelope.Service is required"},
      // Accepted by the checks; nothing listens there.
      {"WSS://127.0.0.1:1/ws", kVelmoraServiceID, ""},
      {"ws://localhost:1/ws", kVelmoraServiceID, ""},
      {"ws://[::1]:1/ws", kVelmoraServiceID, ""},
  };
  for (const auto& c : cases) {
    Options o;
    o.url = c.url;
    o.envelope = DaemonEnvelope();
    o.envelope.service = c.service;
    auto t = Transport::Create(o);
    base::Error err = t->Start();
    ASSERT_TRUE(err) << c.url;
    // Start fails in both branches. What tells a passed check from a failed one is whether the
    // error is ErrInvalidOptions.
    if (c.want.empty()) {
      EXPECT_THAT(err.text(), StartsWith("velmora: connect failed: ")) << c.url;
      EXPECT_FALSE(base::Is(err, ErrInvalidOptions)) << c.url;
    } else {
      EXPECT_EQ(err.text(), c.want);
      EXPECT_TRUE(base::Is(err, ErrInvalidOptions)) << c.url;
    }
  }
}

// True once this process has a TCP connection to port in state ESTABLISHED.
bool ConnectedTo(uint16_t port) {
  // This table lists IPv4 sockets. The gateway's own end of a connection has the port in the local
  // column, so matching the remote column picks the dialing end.
  std::ifstream f("/proc/net/tcp");
  std::string line;
  char want[8];
  // Ports appear there as four hex digits: 8080 gives ":1F90" and 80 gives ":0050". That is five
  // characters and a terminator, which fit in want.
  snprintf(want, sizeof want, ":%04X", port);
  // The heading line is split like the others but matches neither the port nor state 01, which
  // stands for ESTABLISHED.
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, st;
    in >> sl >> local >> remote >> st;
    if (remote.ends_with(want) && st == "01") return true;
  }
  return false;
}

TEST_F(TransportTest, StopDuringDialFailsTheStartAndRunsNoHandler) {
  Recorder rec;
  auto t = Make(Opts());
  rec.Attach(*t);
  bool connected_handler = false;
  t->OnConnect([&] { connected_handler = true; });
  // Frozen before Start, so the gateway cannot answer the upgrade and the dial stays pending until
  // Stop arrives.
  ASSERT_EQ(kill(gw_->pid(), SIGSTOP), 0);
  base::Error start_err;
  std::thread starter([&] { start_err = t->Start(); });
  // The kernel completes the TCP handshake; the upgrade answer waits.
  auto until = std::chrono::steady_clock::now() + kLimit;
  // Waiting for the connection puts the Stop in the middle of the handshake rather than before the
  // dial has begun.
  while (!ConnectedTo(gw_->port()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(t->Stop("daemon shutdown"));
  // The gateway may answer the upgrade now, but the stop came first, so Start still has to fail.
  kill(gw_->pid(), SIGCONT);
  starter.join();
  EXPECT_EQ(start_err.text(), "velmora: stopped while connecting: velmora: connection not open");
  EXPECT_TRUE(base::Is(start_err, ErrNotConnected));
  EXPECT_FALSE(connected_handler);
  // The link never counted as connected, so its end is told by the error of Start and not by a
  // disconnect handler.
  EXPECT_EQ(rec.DisconnectCount(), 0u);
  EXPECT_FALSE(t->IsConnected());
}

TEST_F(TransportTest, UndeliverableInboundMessagesAreDroppedAndReadingGoesOn) {
  Recorder rec;
  std::mutex mu;
  std::vector<int> drops;
  Options o = Opts();
  o.on_inbound_drop = [&](const InboundDrop& d) {
    std::lock_guard l(mu);
    drops.push_back(d.kind);
  };
  auto t = Make(o);
  rec.Attach(*t);
  ASSERT_FALSE(t->Start());
  ASSERT_FALSE(gw_->Command({{"op", "send_text"}, {"text", "hello"}}));
  // The good frame goes last. Messages are read in order, so once "ok" is delivered the ones
  // before it have been dealt with.
  ASSERT_FALSE(gw_->Command({{"op", "send"}, {"frames", {DaemonFrame("other", 7), DaemonFrame(""), DaemonFrame("ok")}}}));
  ASSERT_TRUE(rec.WaitPayloads(1));
  {
    std::lock_guard l(rec.mu);
    EXPECT_EQ(rec.payloads, std::vector<std::string>{"ok"});
    EXPECT_EQ(rec.types, std::vector<std::string>{"application/protobuf/none"});
  }
  {
    std::lock_guard l(mu);
    // Two reports for three dropped messages: the text message "hello" is passed over without a
    // call to on_inbound_drop.
    EXPECT_EQ(drops, (std::vector<int>{InboundDrop::kOtherService, InboundDrop::kNoPayload}));
  }
  EXPECT_FALSE(t->Stop("done"));
}

TEST_F(TransportTest, MessageAboveTheFrameLimitIsAnsweredWith1009) {
  Recorder rec;
  auto t = Make(Opts());
  rec.Attach(*t);
  ASSERT_FALSE(t->Start());
  // One byte more than max_frame_bytes, which Opts sets to 1 << 20.
  ASSERT_FALSE(gw_->Command({{"op", "send_raw"}, {"size", (1 << 20) + 1}}));
  auto d = rec.WaitDisconnect();
  ASSERT_TRUE(d);
  EXPECT_THAT(d->reason, StartsWith("velmora: read loop closed: "));
  // The peer sent no close frame, so the code is 0. The 1009 (message too big) went the other way
  // and is seen by the gateway.
  EXPECT_EQ(d->close_code, 0);
  auto closed = gw_->WaitEvent("closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["code"], 1009);
}

TEST_F(TransportTest, EndsOfTheLinkGiveTheirCloseCodes) {
  // A close frame hands its code on. A plain end of stream has none and becomes 1006, while a
  // reset is an ordinary read error and leaves 0.
  struct Case {
    json command;
    int code;
  } cases[] = {
      {{{"op", "close"}, {"code", 1001}, {"reason", "going"}}, 1001},
      {{{"op", "drop"}}, 1006},
      {{{"op", "reset"}}, 0},
  };
  for (const auto& c : cases) {
    Recorder rec;
    auto t = Make(Opts());
    rec.Attach(*t);
    ASSERT_FALSE(t->Start());
    ASSERT_FALSE(gw_->Command(c.command));
    auto d = rec.WaitDisconnect();
    ASSERT_TRUE(d) << c.command.dump();
    EXPECT_THAT(d->reason, StartsWith("velmora: read loop closed: ")) << c.command.dump();
    EXPECT_EQ(d->close_code, c.code) << c.command.dump();
    EXPECT_FALSE(t->IsConnected());
    EXPECT_EQ(rec.DisconnectCount(), 1u);
  }
}

TEST_F(TransportTest, StopSendsCloseFrameAndRunsEachHandlerOnce) {
  std::mutex mu;
  std::vector<std::pair<int, Disconnect>> runs;
  auto t = Make(Opts());
  for (int i = 0; i < 2; ++i) {
    t->OnDisconnect([&, i](const Disconnect& d) {
      std::lock_guard l(mu);
      runs.emplace_back(i, d);
    });
  }
  ASSERT_FALSE(t->Start());
  ASSERT_TRUE(gw_->WaitEvent("upgrade"));
  EXPECT_FALSE(t->Stop("daemon shutdown"));
  // A second Stop must succeed too, without running the handlers again or replacing the first
  // reason.
  EXPECT_FALSE(t->Stop("again"));
  auto closed = gw_->WaitEvent("closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["code"], 1000);
  EXPECT_EQ((*closed)["reason"], "daemon shutdown");
  std::lock_guard l(mu);
  // The runs are read without a wait, so both handlers must have finished by now, in the order in
  // which they were added.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].first, 0);
  EXPECT_EQ(runs[1].first, 1);
  // The code is 0 for a local stop, although the close frame sent to the peer carried 1000.
  for (const auto& r : runs) EXPECT_EQ(r.second, (Disconnect{"daemon shutdown", 0}));
}

TEST_F(TransportTest, KeepaliveRetiresAStoppedPeer) {
  Recorder rec;
  Options o = Opts();
  // The first value is the silence before a ping, the second the time after which a silent peer is
  // given up.
  o.keepalive = {std::chrono::milliseconds(200), std::chrono::milliseconds(600)};
  auto t = Make(o);
  rec.Attach(*t);
  ASSERT_FALSE(t->Start());
  ASSERT_TRUE(gw_->WaitEvent("upgrade"));
  // A stopped process keeps its socket open, so there is no read error and the missing answers
  // alone can end the link.
  ASSERT_EQ(kill(gw_->pid(), SIGSTOP), 0);
  auto d = rec.WaitDisconnect();
  // Resumed before the assertion, which may leave the test early and would otherwise leave the
  // gateway frozen.
  kill(gw_->pid(), SIGCONT);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Disconnect{"velmora: keepalive timeout", 0}));
}

TEST_F(TransportTest, KeepalivePingsAnIdlePeerThatAnswers) {
  Recorder rec;
  Options o = Opts();
  // The time-out is far beyond the test's needs. Three pings at 200 ms take well under a second
  // and show that pinging goes on after an answer.
  o.keepalive = {std::chrono::milliseconds(200), std::chrono::seconds(30)};
  auto t = Make(o);
  rec.Attach(*t);
  ASSERT_FALSE(t->Start());
  ASSERT_TRUE(gw_->WaitCount("ping", 3));
  EXPECT_EQ(rec.DisconnectCount(), 0u);
  EXPECT_TRUE(t->IsConnected());
  EXPECT_FALSE(t->Stop("done"));
}

TEST_F(TransportTest, InboundTrafficKeepsPingsAway) {
  Recorder rec;
  Options o = Opts();
  // Generous against a loaded machine: a message every 100 ms, a ping only
  // after 2 s of silence.
  o.keepalive = {std::chrono::seconds(2), std::chrono::seconds(6)};
  auto t = Make(o);
  rec.Attach(*t);
  ASSERT_FALSE(t->Start());
  // 30 messages at 100 ms take about 3 s, longer than the 2 s of silence that call for a ping.
  // Without inbound traffic putting the ping off, one would show up in the events.
  constexpr int kCount = 30;
  ASSERT_FALSE(gw_->Command({{"op", "send_every"}, {"frame", DaemonFrame("tick")}, {"ms", 100}, {"count", kCount}}));
  ASSERT_TRUE(rec.WaitPayloads(kCount));
  EXPECT_TRUE(gw_->Events("ping").empty());
  EXPECT_FALSE(t->Stop("done"));
}

TEST(VelmoraKeepaliveTest, HandshakeOptionsNegotiation) {
  const Keepalive configured{std::chrono::seconds(15), std::chrono::seconds(45)};
  // The header can replace the interval and leaves the time-out alone. Values of 1 or less switch
  // keepalive off, so 2 is the smallest interval in use. Unusable entries are skipped and a later
  // one can still count: "abc" is passed over and 25 taken. The name is matched with its case, and
  // 9223372037 seconds is ignored, being more than 64-bit nanoseconds can hold.
  struct Case {
    std::string header;
    Keepalive want;
  } cases[] = {
      {"", configured},
      {"ping-interval=2", {std::chrono::seconds(2), std::chrono::seconds(45)}},
      {"ping-interval=30", {std::chrono::seconds(30), std::chrono::seconds(45)}},
      {"ping-interval=1", {}},
      {"ping-interval=0", {}},
      {"ping-interval=-5", {}},
      {"ping-interval=20s", configured},
      {"compress=0; ping-interval = 20", {std::chrono::seconds(20), std::chrono::seconds(45)}},
      {"ping-interval=abc; ping-interval=25", {std::chrono::seconds(25), std::chrono::seconds(45)}},
      {"Ping-Interval=25", configured},
      {"ping-interval", configured},
      {"ping-interval=9223372037", configured},
  };
  for (const auto& c : cases) EXPECT_EQ(NegotiateKeepalive(configured, c.header), c.want) << c.header;
  // A keepalive that is switched off locally stays off, whatever the header offers.
  EXPECT_EQ(NegotiateKeepalive(Keepalive{}, "ping-interval=30"), Keepalive{});
}

TEST(VelmoraSendPathTest, WriteDeadlineGrowsPerWholeMiB) {
  base::Time now = base::Time(std::chrono::seconds(1000));
  EXPECT_EQ(WriteDeadline(now, 100) - now, std::chrono::seconds(30));
  // The base is 30 s, and each whole MiB adds 8 s. One byte less than a MiB adds nothing, while 16
  // MiB give 30 + 16 * 8 = 158 s.
  EXPECT_EQ(WriteDeadline(now, 1048575) - now, std::chrono::seconds(30));
  EXPECT_EQ(WriteDeadline(now, 1048576) - now, std::chrono::seconds(38));
  EXPECT_EQ(WriteDeadline(now, 16 * 1048576) - now, std::chrono::seconds(158));
}

TEST(VelmoraURLTest, WebsocketURL) {
  // Parameters are sorted by name and encoded as in a form, so the space in "key 1" becomes a plus
  // sign.
  EXPECT_EQ(WebsocketURL("wss://gw.orvel.test/", "key 1", "dev", {{"fpid", "1289"}, {"aid", "1008033"}}),
            "wss://gw.orvel.test/ws/v2?access_key=key+1&aid=1008033&device_id=dev&fpid=1289");
  // Trailing slashes are cut first, so a path that already ends in /ws/v2 does not get it twice.
  // The aid passed in replaces the one in the URL, and x is kept.
  EXPECT_EQ(WebsocketURL("wss://gw.orvel.test/ws/v2//?aid=1&x=2", "k", "d", {{"aid", "7"}}),
            "wss://gw.orvel.test/ws/v2?access_key=k&aid=7&device_id=d&x=2");
  EXPECT_EQ(WebsocketURL("wss://gw.orvel.test/edge", "k", "d", {}), "wss://gw.orvel.test/edge/ws/v2?access_key=k&device_id=d");
  // Text that does not parse, or has no host, comes back unchanged instead of raising an error.
  EXPECT_EQ(WebsocketURL("not a url", "k", "d", {}), "not a url");
  EXPECT_EQ(WebsocketURL("wss:///nohost", "k", "d", {}), "wss:///nohost");
}

TEST_F(TransportTest, ConcurrentSendsArriveIntactWithDistinctNumbers) {
  auto t = Make(Opts());
  ASSERT_FALSE(t->Start());
  constexpr int kSenders = 10;
  std::vector<std::thread> senders;
  // Sized before the threads start, and each sender writes its own slot, so no lock is needed. The
  // join makes the results visible here.
  std::vector<base::Error> errs(kSenders);
  for (int i = 0; i < kSenders; ++i) {
    // Length and letter differ for each sender, from 1000 times 'a' to 1009 times 'j', so bytes
    // mixed between two frames would show.
    senders.emplace_back([&, i] { errs[i] = t->SendPayload(std::string(1000 + i, static_cast<char>('a' + i))); });
  }
  for (auto& s : senders) s.join();
  for (const auto& e : errs) EXPECT_FALSE(e) << e.text();
  ASSERT_TRUE(gw_->WaitCount("frame", kSenders));
  std::set<uint64_t> seqs;
  std::set<std::string> payloads;
  for (const auto& f : gw_->Events("frame")) {
    seqs.insert(f["seq"].get<uint64_t>());
    payloads.insert(Payload(f));
    EXPECT_EQ(f["service"], kVelmoraServiceID);
    EXPECT_EQ(f["payload_type"], "application/protobuf");
  }
  // A set, because the order in which the senders get their turn is open. Ten different numbers
  // without a gap are what counts.
  EXPECT_EQ(seqs, (std::set<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  for (int i = 0; i < kSenders; ++i) EXPECT_TRUE(payloads.contains(std::string(1000 + i, static_cast<char>('a' + i))));
  EXPECT_FALSE(t->Stop("done"));
}

TEST_F(TransportTest, BlockedWriteWithEndedContextRetiresAfterReleasingTheTurn) {
  Options o = Opts();
  // The 1 MiB payload plus its frame fields would exceed the limit set by Opts, and the send would
  // be refused before it could block.
  o.max_frame_bytes = 4 << 20;
  auto t = Make(o);
  std::mutex mu;
  std::vector<Disconnect> seen;
  std::vector<std::thread::id> where;
  base::Error send_from_handler;
  t->OnDisconnect([&](const Disconnect& d) {
    // The turn is free again: a send here does not wait on its own writer.
    base::Error e = t->SendPayload("late");
    std::lock_guard l(mu);
    seen.push_back(d);
    where.push_back(std::this_thread::get_id());
    send_from_handler = e;
  });
  ASSERT_FALSE(t->Start());
  // With nobody reading, the socket buffers on both sides fill up until a write can no longer
  // finish.
  ASSERT_FALSE(gw_->Command({{"op", "stop_reading"}}));
  const std::string big(1 << 20, 'z');
  base::Error err;
  int sent = 0;
  for (; sent < 200; ++sent) {
    // Each send gets a fresh second, so the time spent on earlier sends does not count against the
    // one that blocks.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
    err = t->SendPayloadContext(ctx, big);
    cancel();
    if (err) break;
  }
  ASSERT_TRUE(err) << "the socket buffers never filled";
  EXPECT_EQ(err, base::DeadlineExceeded) << err.text();
  // No wait is needed: the handler ran on this thread, inside the failing send, as the thread id
  // below confirms.
  std::lock_guard l(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (Disconnect{"velmora: send context ended: context deadline exceeded", 0}));
  EXPECT_EQ(where[0], std::this_thread::get_id());
  EXPECT_EQ(send_from_handler, ErrNotConnected);
  EXPECT_FALSE(t->IsConnected());
}

TEST_F(TransportTest, OversizedFrameIsRefusedAndTakesItsNumber) {
  Options o = Opts();
  o.max_frame_bytes = 1024;
  auto t = Make(o);
  ASSERT_FALSE(t->Start());
  ASSERT_FALSE(t->SendPayload("first"));
  // The second frame: a one-byte number and a nine-byte time.
  Frame probe;
  probe.seq_id = 2;
  // The transport will use another time, but nanosecond counts of this size all take nine bytes,
  // so the measured size stays right.
  probe.log_id = static_cast<uint64_t>(base::UnixNanos(base::SystemClock().Now()));
  Envelope env = DaemonEnvelope();
  probe.service = env.service;
  probe.method = env.method;
  probe.payload_type = env.payload_type;
  probe.payload_encoding = env.payload_encoding;
  probe.has_payload = true;
  std::string payload(900, 'p');
  probe.payload = payload;
  // Adds what is missing to 1025 bytes, one above the limit: a measured 960 would call for 65
  // more. The length prefix keeps its size because both lengths need two bytes.
  payload.append(static_cast<size_t>(1025 - MarshaledSize(probe)), 'p');
  // Set again because the frame's payload does not follow the string when it grows.
  probe.payload = payload;
  ASSERT_EQ(MarshaledSize(probe), 1025);
  base::Error err = t->SendPayload(payload);
  auto* big = base::As<FrameTooLargeError>(err);
  ASSERT_NE(big, nullptr) << err.text();
  EXPECT_EQ(big->size(), 1025);
  EXPECT_EQ(big->limit(), 1024);
  EXPECT_EQ(err.text(), "velmora: outbound frame too large: 1025 > 1024");
  EXPECT_TRUE(t->IsConnected());
  ASSERT_FALSE(t->SendPayload("third"));
  // Frame 3 is the last one sent, so when it is seen the events of the earlier frames are in as
  // well.
  ASSERT_TRUE(gw_->WaitEvent("frame", [](const json& f) { return f["seq"] == 3; }));
  std::vector<uint64_t> seqs;
  for (const auto& f : gw_->Events("frame")) seqs.push_back(f["seq"].get<uint64_t>());
  // The refused frame never reached the wire but used up number 2, so the receiver sees a gap.
  EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 3}));
  EXPECT_FALSE(t->Stop("done"));
}

TEST_F(TransportTest, PinnedSenderOfARetiredWebsocketStaysRetired) {
  Options o = Opts();
  std::mutex mu;
  std::vector<std::shared_ptr<Sender>> pinned;
  // Called once for each websocket, so the second Start adds a second sender and pinned[0] belongs
  // to the retired one.
  o.bind_context = [&](const base::Context& ctx, std::shared_ptr<Sender> s) {
    std::lock_guard l(mu);
    pinned.push_back(std::move(s));
    return ctx;
  };
  auto t = Make(o);
  ASSERT_FALSE(t->Start());
  ASSERT_FALSE(pinned.at(0)->SendPayload("one"));
  EXPECT_FALSE(t->Stop("restart"));
  ASSERT_FALSE(t->Start());
  ASSERT_EQ(pinned.size(), 2u);
  EXPECT_FALSE(pinned[0]->IsConnected());
  EXPECT_TRUE(pinned[1]->IsConnected());
  // The old sender must not carry on over the new websocket, even though the transport is
  // connected again.
  EXPECT_EQ(pinned[0]->SendPayloadContext(base::Context::Background(), "stale"), ErrNotConnected);
  EXPECT_FALSE(t->SendPayload("two"));
  // Numbering goes on across the restart: "one" was 1, the stale send took none, and "two" is 2.
  ASSERT_TRUE(gw_->WaitEvent("frame", [](const json& f) { return f["seq"] == 2; }));
  EXPECT_FALSE(t->Stop("done"));
}

struct EnvGuard {
  std::vector<std::string> names;
  void Set(const std::string& name, const std::string& value) {
    names.push_back(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  // Removes the variables rather than restoring earlier values. A name that was set twice is
  // removed twice, which does no harm.
  ~EnvGuard() {
    for (const auto& n : names) unsetenv(n.c_str());
  }
};

TEST(TransportTLSTest, WssThroughProxyTrustsSSLCertFileAndChecksTheHostName) {
  auto g = Gateway::Start(true);
  ASSERT_TRUE(g) << g.error().text();
  auto& gw = *g;
  std::string why;
  auto proxy = loopback_http::Tinyproxy::Start(&why);
  ASSERT_NE(proxy, nullptr) << why;
  // Settings inherited from the environment would otherwise decide which way the dials below go.
  for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) unsetenv(n);
  EnvGuard env;
  // OpenSSL's default verify paths honour this variable, so it must be set before a transport sets
  // up TLS.
  env.Set("SSL_CERT_FILE", gw->certs().ca_file);
  Options o;
  o.url = gw->Url("/ws/v2?access_key=k");
  o.envelope = DaemonEnvelope();

  // A proxy that is not there: the dial goes through the proxy setting.
  env.Set("https_proxy", "http://127.0.0.1:" + std::to_string(loopback_http::FreePort()));
  std::vector<std::weak_ptr<Transport>> made;
  auto track = [&](std::shared_ptr<Transport> t) {
    made.push_back(t);
    return t;
  };
  base::Error err = track(Transport::Create(o))->Start();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), StartsWith("velmora: connect failed: "));

  // The options are the same as in the failed dial and just the proxy port differs, so success
  // shows that the link runs through the proxy.
  env.Set("https_proxy", "http://127.0.0.1:" + std::to_string(proxy->port()));
  auto t = track(Transport::Create(o));
  ASSERT_FALSE(t->Start());
  ASSERT_FALSE(t->SendPayload("through"));
  ASSERT_TRUE(gw->WaitEvent("frame"));
  EXPECT_FALSE(t->Stop("done"));

  // ::1 is not a name the certificate holds.
  env.Set("no_proxy", "*");
  // With the proxy bypassed, this dial goes straight to the gateway. The issuer is still the
  // trusted one, so what fails is the host check.
  o.url = "wss://[::1]:" + std::to_string(gw->port6()) + "/ws/v2";
  err = track(Transport::Create(o))->Start();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), StartsWith("velmora: connect failed: "));
  EXPECT_THAT(err.text(), HasSubstr("certificate verify failed"));
  // This pointer is still in scope and would keep the transport alive until the wait gives up.
  t.reset();
  ExpectReleased(made);
}

}  // namespace
}  // namespace orveldaemon::velmora
