// Contract tests of the engine's websocket client against an independent
// websocket server (python3-websockets).
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/halvane/halvane.h"
#include "platform/halvane/test_executor.h"
#include "platform/halvane/testhooks.h"
#include "testing/ws_peer/peer.h"

namespace {

using WsExecutor = halvane_testing::TestExecutor;

// The engine's I/O thread lets go of a connection's socket and TLS state
// after the connection's last callback, so a test can end first; the exit-time
// cleanup of OpenSSL must not run under that release.
class ConnectionsReleased : public ::testing::Environment {
 public:
  void TearDown() override {
    // Polls for at most 1000 × 10 ms, about ten seconds, so a connection that is never released
    // fails the check below instead of hanging the run.
    for (int i = 0; i < 1000 && HalvaneTest_ws_live_connections() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(HalvaneTest_ws_live_connections(), 0);
  }
};
// Registered during static initialization, before the tests run. GoogleTest takes ownership of the
// environment, so nothing here may delete it.
[[maybe_unused]] ::testing::Environment* const kConnectionsReleased =
    ::testing::AddGlobalTestEnvironment(new ConnectionsReleased);

// What one delegate saw.
struct Seen {
  // Guards the vectors and the two traffic counters. The executor id is written before the
  // delegate is registered, and the atomics are touched outside the lock.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int32_t> states;
  std::vector<std::string> messages;
  std::vector<std::string> errors;  // "<state> <msg>"
  std::vector<std::string> feedback;
  // Each traffic callback overwrites these, so they hold the latest reported values and are not
  // summed here.
  uint32_t sent = 0, received = 0;
  std::thread::id executor;
  std::atomic<bool> removed{false};
  std::atomic<int> wrong_thread{0};
  std::atomic<int> after_remove{0};

  // Every callback funnels through here. The thread and removal checks come first, then f changes
  // the record under mu, and the waiter is notified once the lock is free so it can take mu at
  // once.
  void Note(const std::function<void()>& f) {
    if (std::this_thread::get_id() != executor) ++wrong_thread;
    if (removed) ++after_remove;
    {
      std::lock_guard l(mu);
      f();
    }
    cv.notify_all();
  }
  // The predicate runs with mu held, so it may read the recorded fields directly but must not lock
  // mu itself. Returns false if the condition still does not hold after 60 seconds.
  template <class P>
  bool WaitFor(P pred) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(60), pred);
  }
  // Takes no lock: call it with mu held, as a WaitFor predicate does. In these tests 5 follows a
  // close and 6 a failure, so either one counts as the end.
  bool Ended() {
    for (int32_t s : states) {
      if (s >= 5) return true;
    }
    return false;
  }
};

// Valid only for delegates whose client context was set to a Seen, which has to happen before the
// delegate is added to a client.
Seen* Of(Cronet_WSClientDelegatePtr d) { return static_cast<Seen*>(Cronet_WSClientDelegate_GetClientContext(d)); }
void OnState(Cronet_WSClientDelegatePtr d, int32_t state, Cronet_String) {
  Of(d)->Note([&] { Of(d)->states.push_back(state); });
}
void OnError(Cronet_WSClientDelegatePtr d, int32_t state, Cronet_String, Cronet_String msg) {
  Of(d)->Note([&] { Of(d)->errors.push_back(std::to_string(state) + " " + msg); });
}
// Builds the string from pointer and length, so zero bytes inside a payload survive and an empty
// message is still recorded as one entry.
void OnMessage(Cronet_WSClientDelegatePtr d, const char* data, size_t len) {
  Of(d)->Note([&] { Of(d)->messages.emplace_back(data, len); });
}
void OnFeedback(Cronet_WSClientDelegatePtr d, Cronet_String text) {
  Of(d)->Note([&] { Of(d)->feedback.emplace_back(text); });
}
void OnTraffic(Cronet_WSClientDelegatePtr d, int64_t, uint32_t sent, uint32_t received) {
  Of(d)->Note([&] {
    Of(d)->sent = sent;
    Of(d)->received = received;
  });
}

// One engine websocket client with one or two recording delegates.
struct Ws {
  // Declared before d1 and d2 because their initializers call Make, which asks this executor for
  // its thread id.
  WsExecutor executor;
  Seen seen, seen2;
  Cronet_WSClientPtr client = Cronet_WSClient_Create();
  Cronet_WSClientDelegatePtr d1 = Make(&seen);
  Cronet_WSClientDelegatePtr d2 = Make(&seen2);

  Cronet_WSClientDelegatePtr Make(Seen* s) {
    s->executor = executor.thread_id();
    auto* d = Cronet_WSClientDelegate_CreateWith(&OnState, &OnError, &OnMessage, &OnFeedback, &OnTraffic);
    Cronet_WSClientDelegate_SetClientContext(d, s);
    return d;
  }
  // Delegates are added before the connection starts, so the first state change is recorded too;
  // tests compare whole state lists beginning with 1. A failed ASSERT here leaves only Start, not
  // the calling test.
  void Start(const std::string& url, std::vector<std::string> headers = {}, bool second = false) {
    auto* p = Cronet_WSClientConnectionParams_Create();
    Cronet_WSClientConnectionParams_urls_add(p, url.c_str());
    for (auto& h : headers) Cronet_WSClientConnectionParams_customHeaders_add(p, h.c_str());
    ASSERT_EQ(Cronet_WSClient_ConfigConnection(client, p), 0);
    Cronet_WSClientConnectionParams_Destroy(p);  // the client copied it
    Cronet_WSClient_AddDelegate(client, d1, executor.get());
    if (second) Cronet_WSClient_AddDelegate(client, d2, executor.get());
    ASSERT_EQ(Cronet_WSClient_StartConnection(client), 0);
  }
  // Runs before any member is destroyed, so both Seen records and the executor still exist while
  // the delegates are detached. Stop and RemoveDelegate may be repeats here, and d2 is often never
  // added, so the client has to accept such calls.
  ~Ws() {
    Cronet_WSClient_StopConnection(client);
    Cronet_WSClient_RemoveDelegate(client, d1);
    Cronet_WSClient_RemoveDelegate(client, d2);
    Cronet_WSClientDelegate_Destroy(d1);
    Cronet_WSClientDelegate_Destroy(d2);
    Cronet_WSClient_Destroy(client);
  }
};

// A start failure is recorded with its text and turned into nullptr; each caller must then stop
// with ASSERT_TRUE(peer) before using it.
std::unique_ptr<ws_peer::Peer> StartPeer(ws_peer::Options o) {
  auto p = ws_peer::Peer::Start(o);
  EXPECT_TRUE(p.ok()) << p.error().text();
  return p.ok() ? std::move(*p) : nullptr;
}

TEST(HalvaneWs, BinaryEchoIsByteExactForEverySize) {
  auto peer = StartPeer({});
  ASSERT_TRUE(peer);
  Ws ws;
  ws.Start(peer->Url());
  ASSERT_TRUE(ws.seen.WaitFor([&] { return !ws.seen.states.empty() && ws.seen.states.back() == 4; }));
  // The fixed seed gives the same payload bytes on every run.
  std::mt19937 rng(7);
  std::vector<std::string> payloads;
  // The sizes straddle the points where the websocket frame header changes its length encoding:
  // 125 to 126 and 65535 to 65536. Zero and 1 MiB add an empty and a large message.
  for (size_t n : {0u, 1u, 125u, 126u, 65535u, 65536u, 1u << 20}) {
    std::string p(n, '\0');
    for (auto& c : p) c = static_cast<char>(rng());
    payloads.push_back(p);
    ASSERT_EQ(Cronet_WSClient_AsyncSendBinary(ws.client, p.data(), static_cast<uint32_t>(p.size())), 0);
  }
  ASSERT_TRUE(ws.seen.WaitFor([&] { return ws.seen.messages.size() == payloads.size(); }));
  uint32_t total = 0;
  for (auto& p : payloads) total += static_cast<uint32_t>(p.size());
  // Both counters must reach the sum of the payload sizes, 1179899 bytes, so frame headers are not
  // counted. This is a separate wait because traffic reports may come after the last message.
  EXPECT_TRUE(ws.seen.WaitFor([&] { return ws.seen.sent == total && ws.seen.received == total; }));
  // Declared after ws, so mu is released before the destructor of ws runs and a late callback can
  // still take it.
  std::lock_guard l(ws.seen.mu);
  for (size_t i = 0; i < payloads.size(); ++i) EXPECT_EQ(ws.seen.messages[i], payloads[i]) << "payload " << i;
  EXPECT_EQ(ws.seen.states, (std::vector<int32_t>{1, 3, 4}));
  EXPECT_EQ(ws.seen.wrong_thread, 0);
}

TEST(HalvaneWs, CustomHeadersArriveInListOrder) {
  auto peer = StartPeer({});
  ASSERT_TRUE(peer);
  Ws ws;
  // The list is flat, name then value: seven entries make three pairs, and the last name has no
  // value.
  ws.Start(peer->Url("/path?q=1"), {"x-zulu", "2", "x-alpha", "1", "x-mike", "3", "dangling"});
  ASSERT_TRUE(peer->WaitCount("handshake", 1));
  auto hs = peer->Events("handshake")[0];
  EXPECT_EQ(hs["path"], "/path?q=1");
  std::vector<std::string> got;
  for (auto& h : hs["headers"]) {
    std::string name = h[0];
    // Lets "dangling" through the filter on purpose: had it been sent, it would show up in got and
    // break the comparison, which expects it to be dropped.
    if (name.rfind("x-", 0) == 0 || name == "dangling") got.push_back(name + "=" + h[1].get<std::string>());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"x-zulu=2", "x-alpha=1", "x-mike=3"}));
}

TEST(HalvaneWs, RefusedHandshakeReportsTheStateAndAMessage) {
  auto peer = StartPeer({.mode = "refuse", .status = 403});
  ASSERT_TRUE(peer);
  Ws ws;
  ws.Start(peer->Url());
  ASSERT_TRUE(ws.seen.WaitFor([&] { return ws.seen.Ended(); }));
  std::lock_guard l(ws.seen.mu);
  // The wait ends on the final state, so this relies on the error being delivered before state 6.
  // The leading 3 is the state passed with the error, the last one reached before the failure.
  EXPECT_EQ(ws.seen.errors, (std::vector<std::string>{"3 handshake declined: HTTP 403"}));
  EXPECT_EQ(ws.seen.states, (std::vector<int32_t>{1, 3, 6}));
}

TEST(HalvaneWs, ServerCloseEndsWithFiveAndADroppedConnectionFails) {
  for (std::string cmd : {"close", "drop"}) {
    auto peer = StartPeer({});
    ASSERT_TRUE(peer);
    Ws ws;
    ws.Start(peer->Url());
    ASSERT_TRUE(ws.seen.WaitFor([&] { return !ws.seen.states.empty() && ws.seen.states.back() == 4; }));
    ASSERT_FALSE(peer->Command(cmd));
    ASSERT_TRUE(ws.seen.WaitFor([&] { return ws.seen.Ended(); })) << cmd;
    std::lock_guard l(ws.seen.mu);
    if (cmd == "close") {
      EXPECT_EQ(ws.seen.states.back(), 5);
      EXPECT_TRUE(ws.seen.errors.empty());
      // Carries the close code and reason from the server, and has to be delivered before state 5
      // for this check to find it.
      EXPECT_EQ(ws.seen.feedback.back(), "closed 1000 bye");
    } else {
      EXPECT_EQ(ws.seen.states.back(), 6);
      ASSERT_EQ(ws.seen.errors.size(), 1u);
      // Only the start of the text is compared, since the rest may vary; the leading 4 shows that
      // the loss hit an established connection.
      EXPECT_EQ(ws.seen.errors[0].rfind("4 connection lost", 0), 0u) << ws.seen.errors[0];
    }
  }
}

TEST(HalvaneWs, NoDelegateCallAfterRemoveDelegateReturns) {
  auto peer = StartPeer({});
  ASSERT_TRUE(peer);
  Ws ws;
  ws.Start(peer->Url(), {}, /*second=*/true);
  ASSERT_TRUE(ws.seen.WaitFor([&] { return !ws.seen.states.empty() && ws.seen.states.back() == 4; }));
  // Echoes stream in while the first delegate is removed.
  for (int i = 0; i < 200; ++i) Cronet_WSClient_AsyncSendBinary(ws.client, "abcd", 4);
  Cronet_WSClient_RemoveDelegate(ws.client, ws.d1);
  // Set only after RemoveDelegate has returned, because callbacks that run during that call are
  // still allowed. From here on, Note counts any call to this record in after_remove.
  ws.seen.removed = true;
  for (int i = 0; i < 50; ++i) Cronet_WSClient_AsyncSendBinary(ws.client, "efgh", 4);
  // The second delegate sees every echo, so the removed one had its chance.
  ASSERT_TRUE(ws.seen2.WaitFor([&] { return ws.seen2.messages.size() == 250; }));
  EXPECT_EQ(ws.seen.after_remove, 0);
  EXPECT_EQ(ws.seen.wrong_thread + ws.seen2.wrong_thread, 0);
}

// The owner of a delegate may destroy its executor as soon as RemoveDelegate
// returns, while the connection is still posting to the other delegates.
TEST(HalvaneWs, AnExecutorMayGoAsSoonAsItsDelegateIsRemoved) {
  auto peer = StartPeer({});
  ASSERT_TRUE(peer);
  Ws ws;
  ws.Start(peer->Url());
  ASSERT_TRUE(ws.seen.WaitFor([&] { return !ws.seen.states.empty() && ws.seen.states.back() == 4; }));
  // Running total over all rounds, since the permanent delegate records every echo: after the
  // third round it is 150.
  size_t want = 0;
  for (int round = 0; round < 20; ++round) {
    Seen seen;
    auto own = std::make_unique<WsExecutor>();
    seen.executor = own->thread_id();
    auto* d = Cronet_WSClientDelegate_CreateWith(&OnState, &OnError, &OnMessage, &OnFeedback, &OnTraffic);
    Cronet_WSClientDelegate_SetClientContext(d, &seen);
    Cronet_WSClient_AddDelegate(ws.client, d, own->get());
    for (int i = 0; i < 50; ++i) Cronet_WSClient_AsyncSendBinary(ws.client, "abcd", 4);
    want += 50;
    // Makes sure this round's executor has really run a callback, so the removal happens on a
    // delegate in active use.
    ASSERT_TRUE(seen.WaitFor([&] { return !seen.messages.empty(); }));
    Cronet_WSClient_RemoveDelegate(ws.client, d);
    // Destroyed right after the removal, while echoes of this round may still be arriving for the
    // permanent delegate.
    own.reset();
    Cronet_WSClientDelegate_Destroy(d);
    // Drains the round's remaining echoes, so the next round's temporary delegate starts with none
    // outstanding.
    ASSERT_TRUE(ws.seen.WaitFor([&] { return ws.seen.messages.size() == want; }));
  }
}

// Returns an empty string when no certificate can be parsed, so callers that need a real root must
// check for that.
std::string PemToDer(const std::string& pem) {
  // The memory BIO reads pem in place without copying, so pem must stay alive until the BIO is
  // freed.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!x) return {};
  unsigned char* out = nullptr;
  // With out null, OpenSSL allocates the buffer itself, which is why it is released with
  // OPENSSL_free. A negative result is an encoding error and gives an empty string below.
  int n = i2d_X509(x, &out);
  std::string der(reinterpret_cast<char*>(out), n > 0 ? n : 0);
  OPENSSL_free(out);
  X509_free(x);
  return der;
}

// An engine started with the given root (DER), whose store websockets use.
struct RootedEngine {
  Cronet_EnginePtr engine = Cronet_Engine_Create();
  explicit RootedEngine(const std::string& der) {
    Cronet_EngineParamsPtr p = Cronet_EngineParams_Create();
    Cronet_OpaqueDataPtr d = Cronet_OpaqueData_Create();
    // The certificate goes in one byte at a time; the cast keeps bytes above 127 from turning
    // negative where char is signed.
    for (char c : der) Cronet_OpaqueData_data_add(d, static_cast<uint8_t>(c));
    Cronet_EngineParams_opaque_data_store_add(p, d);
    Cronet_OpaqueData_Destroy(d);
    Cronet_EngineParams_enable_opaque_data_store_set(p, true);
    EXPECT_EQ(Cronet_Engine_StartWithParams(engine, p), 0);
    Cronet_EngineParams_Destroy(p);
  }
  ~RootedEngine() {
    Cronet_Engine_Shutdown(engine);
    Cronet_Engine_Destroy(engine);
  }
};

TEST(HalvaneWs, WssTrustsTheRootsOfUrlRequests) {
  auto peer = StartPeer({.tls = true});
  ASSERT_TRUE(peer);
  {
    // Lives in an inner scope so this engine is shut down before the one with the other store
    // starts. The client is declared after it and so is destroyed first.
    RootedEngine other(PemToDer(peer->certs().ca_pem));
    ASSERT_FALSE(PemToDer(peer->certs().ca_pem).empty());
    Ws ws;
    ws.Start(peer->Url());
    // Waits for 4 or higher, so a failed connection ends the wait at once and shows up in the
    // state list instead of running into the timeout. Unlike a plain connection, the list contains
    // state 2.
    ASSERT_TRUE(ws.seen.WaitFor([&] { return !ws.seen.states.empty() && ws.seen.states.back() >= 4; }));
    EXPECT_EQ(ws.seen.states, (std::vector<int32_t>{1, 2, 3, 4}));
    Cronet_WSClient_AsyncSendBinary(ws.client, "tls", 3);
    ASSERT_TRUE(ws.seen.WaitFor([&] { return ws.seen.messages.size() == 1; }));
    std::lock_guard l(ws.seen.mu);
    EXPECT_EQ(ws.seen.messages[0], "tls");
  }
  RootedEngine unrelated(PemToDer(std::string()));  // a store without the test authority
  Ws ws;
  ws.Start(peer->Url());
  ASSERT_TRUE(ws.seen.WaitFor([&] { return ws.seen.Ended(); }));
  std::lock_guard l(ws.seen.mu);
  ASSERT_EQ(ws.seen.errors.size(), 1u);
  // The leading 2 places the failure in the state that only the wss connection passes through,
  // before 3 is reached.
  EXPECT_EQ(ws.seen.errors[0].rfind("2 TLS handshake failed", 0), 0u) << ws.seen.errors[0];
}

TEST(HalvaneWs, StopEndsTheConnectionWithACloseFrame) {
  auto peer = StartPeer({});
  ASSERT_TRUE(peer);
  Ws ws;
  ws.Start(peer->Url());
  ASSERT_TRUE(ws.seen.WaitFor([&] { return !ws.seen.states.empty() && ws.seen.states.back() == 4; }));
  Cronet_WSClient_StopConnection(ws.client);
  ASSERT_TRUE(ws.seen.WaitFor([&] { return ws.seen.Ended(); }));
  EXPECT_EQ(ws.seen.states.back(), 5);
  EXPECT_TRUE(peer->WaitCount("closed", 1));
  // Once the connection has ended, a send is refused with a nonzero result instead of being
  // queued.
  EXPECT_NE(Cronet_WSClient_AsyncSendBinary(ws.client, "x", 1), 0);
}

// A stop right after sends closes only once they are written: the server
// sees every message before the close frame.
TEST(HalvaneWs, StopAfterSendsWritesThemBeforeTheCloseFrame) {
  // With 4096-byte payloads, 20 sends leave up to 81920 bytes to write when the stop arrives.
  for (int n : {1, 3, 20}) {
    auto peer = StartPeer({});
    ASSERT_TRUE(peer);
    Ws ws;
    ws.Start(peer->Url());
    ASSERT_TRUE(ws.seen.WaitFor([&] { return !ws.seen.states.empty() && ws.seen.states.back() == 4; }));
    const std::string payload(4096, 'q');
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(Cronet_WSClient_AsyncSendBinary(ws.client, payload.data(), static_cast<uint32_t>(payload.size())), 0);
    }
    Cronet_WSClient_StopConnection(ws.client);
    ASSERT_TRUE(ws.seen.WaitFor([&] { return ws.seen.Ended(); })) << n;
    // The server's close event is awaited first, so its message count is final when it is compared
    // with n.
    ASSERT_TRUE(peer->WaitCount("closed", 1)) << n;
    EXPECT_EQ(peer->Events("message").size(), static_cast<size_t>(n)) << n;
    std::lock_guard l(ws.seen.mu);
    EXPECT_EQ(ws.seen.states.back(), 5) << n;
  }
}

TEST(HalvaneWs, ScriptedConnectionPlaysItsSteps) {
  HalvaneTest_ws_reset();
  // One step per line. A bare "message" delivers an empty message, and "echo" makes later sends
  // come back as messages. The error is the last step, so seeing it means the earlier ones have
  // been played.
  HalvaneTest_ws_script("state 1\nfeedback hi\ntraffic 3 4\nstate 4\nmessage abc\nmessage\necho\nerror 4 boom");
  Ws ws;
  // The .invalid domain is reserved and never resolves, so the callbacks can only come from the
  // script.
  ws.Start("ws://scripted.invalid/");
  ASSERT_TRUE(ws.seen.WaitFor([&] { return ws.seen.errors.size() == 1; }));
  Cronet_WSClient_AsyncSendBinary(ws.client, "back", 4);
  // Three messages: "abc" and the empty one from the script, then the echo of "back", which still
  // arrives after the scripted error.
  ASSERT_TRUE(ws.seen.WaitFor([&] { return ws.seen.messages.size() == 3; }));
  std::lock_guard l(ws.seen.mu);
  EXPECT_EQ(ws.seen.states, (std::vector<int32_t>{1, 4}));
  EXPECT_EQ(ws.seen.messages, (std::vector<std::string>{"abc", "", "back"}));
  EXPECT_EQ(ws.seen.errors[0], "4 boom");
  EXPECT_EQ(ws.seen.feedback, (std::vector<std::string>{"hi"}));
  // Stays at the scripted 3 although four bytes were sent, so the counters come from the traffic
  // step and not from real sends.
  EXPECT_EQ(ws.seen.sent, 3u);
  EXPECT_EQ(ws.seen.received, 4u);
  std::string calls = HalvaneTest_ws_calls();
  // The call log writes the payload in hex: "back" is 62 61 63 6b.
  EXPECT_NE(calls.find("AsyncSendBinary=6261636b\n"), std::string::npos) << calls;
}

}  // namespace
