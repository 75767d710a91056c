// The engine binding over the real engine library, against servers on
// loopback: the test HTTP server, and nginx for TLS and HTTP/2.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "kivo_net/engine/client.h"
#include "testing/loopback_http/nginx.h"
#include "testing/loopback_http/server.h"

namespace kivo_net::engine {
namespace {

using namespace std::chrono_literals;

// nginx stays null when it could not be started. Tests that need TLS then skip and print nginx_why
// as the reason, while the plain HTTP tests still run.
struct Servers {
  loopback_http::Server http;
  std::unique_ptr<loopback_http::Nginx> nginx;
  std::string nginx_why;
};

// Set by the first TheServers() call and freed in TearDown. A raw pointer has no destructor of its
// own, so the servers stop at that point and not during static destruction.
Servers* g_servers = nullptr;

// Stops the servers when the tests end (joining their threads); the engine
// client itself lives on.
class ServersEnvironment : public ::testing::Environment {
 public:
  // gtest calls this after the last test. When no test asked for a server the pointer is still
  // null, and deleting null does nothing.
  void TearDown() override {
    delete g_servers;
    g_servers = nullptr;
  }
};
// The initializer runs before main, so the environment is registered before the tests start. gtest
// takes ownership of the object; the variable exists to give the call a place at namespace scope.
const auto* const kServersEnv = ::testing::AddGlobalTestEnvironment(new ServersEnvironment);

// Starts the servers on first use. There is no lock, so the first call must not race with another;
// the pump threads in this file leave it to the test thread.
Servers& TheServers() {
  if (!g_servers) {
    g_servers = new Servers;
    // g_servers is assigned first because Start writes its failure text into a member of the new
    // object.
    g_servers->nginx = loopback_http::Nginx::Start(&g_servers->nginx_why);
  }
  return *g_servers;
}

// The static's initializer starts the engine on the first call; later calls go straight to Get().
// The servers come up before the engine, since nginx's certificate has to be in the parameters
// that Init receives.
Client& TheClient() {
  static bool once = [] {
    Cronet_EngineParamsPtr p = Cronet_EngineParams_Create();
    Cronet_EngineParams_enable_http2_set(p, true);
    if (TheServers().nginx) {
      Cronet_OpaqueDataPtr d = Cronet_OpaqueData_Create();
      for (char c : TheServers().nginx->cert_der()) Cronet_OpaqueData_data_add(d, static_cast<uint8_t>(c));
      Cronet_EngineParams_opaque_data_store_add(p, d);
      Cronet_OpaqueData_Destroy(d);
      Cronet_EngineParams_enable_opaque_data_store_set(p, true);
    }
    auto r = GlobalClient::Init(p, {"t:tarvex"});
    Cronet_EngineParams_Destroy(p);
    // False would mean that something else had already set the client, without these parameters.
    // EXPECT is used because an ASSERT macro returns void, which does not compile in a lambda
    // returning bool.
    EXPECT_TRUE(r.ok() && *r);
    return true;
  }();
  (void)once;
  return GlobalClient::Get();
}

std::string Url(const std::string& path) { return TheServers().http.Url(path); }

// The receipt is held apart from the future, so a test can destroy the future and still read how
// the request ended.
struct Sent {
  base::Result<SendFuture> future;
  LogReceiptReceiver receipt;
};

// Prepares a request but does not start it: the engine request begins with the first Poll or Wait
// on the future. By default there is no body and a redirect is not followed.
Sent Send(const std::string& method, const std::string& url, Body body = Body::Full(std::nullopt),
          bool follow = false, HeaderList headers = {}) {
  RequestHead head;
  head.method = method;
  head.url = url;
  head.headers = std::move(headers);
  auto [tx, rx] = PairLogReceipt();
  auto f = TheClient().SendRaw(url.c_str(), RequestParams::FromHead(head), follow, std::move(body), std::move(tx));
  return Sent{std::move(f), std::move(rx)};
}

base::Context Ctx() { return base::Context::Background(); }

// How the request ended, as text: "status 200" or the error's text.
std::string ReceiptText(LogReceiptReceiver& rx, std::string* log = nullptr) {
  auto v = rx.Wait(Ctx());
  // Two layers can be empty: the wait itself may fail, or it may succeed without a value. Both
  // become a text that matches no expectation, so a test fails with a readable message and nothing
  // empty is dereferenced.
  if (!v.ok() || !v->has_value()) return "no receipt";
  ReceiptValue& r = **v;
  if (log) {
    // The view is borrowed from the request that r keeps alive, so the text is copied into *log
    // before v goes out of scope.
    auto text = r.log.Get();
    *log = text ? std::string(text->data()) : "";
  }
  if (auto* s = std::get_if<uint16_t>(&r.end)) return "status " + std::to_string(*s);
  return std::get<base::Error>(r.end).text();
}

TEST(EngineClient, InitIsOncePerProcess) {
  TheClient();
  EXPECT_TRUE(GlobalClient::IsInitialized());
  Cronet_EngineParamsPtr p = Cronet_EngineParams_Create();
  auto again = GlobalClient::Init(p, {"t:tarvex"});
  Cronet_EngineParams_Destroy(p);
  // A repeated Init is not an error: the result is ok and holds false, and the running client is
  // kept.
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  // The listeners can be installed once per process, so this first call succeeds only while no
  // other test in the binary installs them.
  EXPECT_EQ(TheClient().InitInnerRequestInfoListener(nullptr, nullptr), base::Error());
  EXPECT_EQ(TheClient().InitInnerRequestInfoListener(nullptr, nullptr).text(), "Custom Error: already inited");
}

TEST(EngineClient, GetStreamsTheBodyAndTheReceiptGetsTheStatus) {
  Sent s = Send("GET", Url("/hello"));
  ASSERT_TRUE(s.future.ok()) << s.future.error().text();
  auto resp = s.future->Wait(Ctx());
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->head.status, 200);
  EXPECT_EQ(resp->head.version, HttpVersion::kHttp11);
  // "hello world" is 5 + 1 + 5 = 11 bytes, which the server declares in Content-Length.
  EXPECT_EQ(resp->body.declared_length(), 11u);
  auto body = resp->body.ReadAll(Ctx());
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "hello world");
  std::string log;
  // ReceiptText also fills log, so it has to run before the search below. The status arrives here
  // only because the body was read to its end first.
  EXPECT_EQ(ReceiptText(s.receipt, &log), "status 200");
  EXPECT_NE(log.find("succeeded"), std::string::npos) << log;
}

// A chunk is limited by the smaller of the declared length and 16384 bytes: 5 declared gives at
// most 5, 100000 gives at most 16384, and a chunked response without a length also gets 16384. The
// check is an upper bound because the network may deliver smaller pieces.
TEST(EngineClient, ReadSizeFollowsTheDeclaredLength) {
  struct Case {
    const char* path;
    size_t largest_chunk;
  } cases[] = {{"/bytes?n=5", 5}, {"/bytes?n=100000", 16384}, {"/chunked", 16384}};
  for (const auto& c : cases) {
    Sent s = Send("GET", Url(c.path));
    auto resp = s.future->Wait(Ctx());
    ASSERT_TRUE(resp.ok());
    size_t largest = 0, total = 0;
    for (;;) {
      Body::Frame f = resp->body.NextFrame(Ctx());
      // Any frame other than data ends the loop. An error frame fails the check inside and prints
      // its text, so a broken download is not taken for a short one.
      if (f.kind != Body::FrameKind::kData) {
        EXPECT_EQ(f.kind, Body::FrameKind::kEnd) << f.error.text();
        break;
      }
      largest = std::max(largest, f.data.size());
      total += f.data.size();
    }
    EXPECT_LE(largest, c.largest_chunk) << c.path;
    EXPECT_GT(total, 0u);
  }
}

// An empty body has to read as success with an empty string. The 404 case also shows that an HTTP
// error status is an ordinary response and not a failed result.
TEST(EngineClient, EmptyBodiesEndCleanly) {
  for (const char* path : {"/empty", "/headers", "/status?code=404"}) {
    Sent s = Send("GET", Url(path));
    auto resp = s.future->Wait(Ctx());
    ASSERT_TRUE(resp.ok()) << path;
    auto body = resp->body.ReadAll(Ctx());
    ASSERT_TRUE(body.ok()) << path << ": " << body.error().text();
    EXPECT_EQ(*body, "");
  }
}

TEST(EngineClient, ResponseHeadersKeepRepeatsAndTabs) {
  Sent s = Send("GET", Url("/headers"));
  auto resp = s.future->Wait(Ctx());
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->head.Values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  // A tab inside a value is legal, so the header stays in the normal list and the list of invalid
  // headers remains empty.
  EXPECT_EQ(resp->head.Values("x-tabbed"), (std::vector<std::string>{"one\ttwo"}));
  EXPECT_TRUE(resp->head.invalid.http_headers.empty());
}

// X-Empty must be dropped before sending, because headers with an empty value are skipped, while
// the two X-Twice entries must both arrive and keep their order.
TEST(EngineClient, RequestHeadReachesTheServer) {
  Sent s = Send("PURGE", Url("/echo?head"), Body::Full(std::nullopt), false,
                {{"X-Empty", ""}, {"X-Ok", "1"}, {"X-Twice", "a"}, {"X-Twice", "b"}});
  auto resp = s.future->Wait(Ctx());
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->head.Values("x-echo-method"), (std::vector<std::string>{"PURGE"}));
  for (const auto& r : TheServers().http.Requests()) {
    // The server's record also holds requests of other tests; the query "head" picks out this one.
    if (r.target != "/echo?head") continue;
    std::vector<std::string> twice;
    bool empty = false, ok = false;
    for (auto& [n, v] : r.headers) {
      if (n == "X-Twice") twice.push_back(v);
      empty |= n == "X-Empty";
      ok |= n == "X-Ok" && v == "1";
    }
    EXPECT_EQ(twice, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(empty);
    EXPECT_TRUE(ok);
  }
}

// The caller gets the 302 itself as a successful response, yet the receipt reports a cancel: the
// engine request is stopped at the redirect and never reaches a normal end.
TEST(EngineClient, UnfollowedRedirectIsTheResponseAndTheRequestIsCanceled) {
  Sent s = Send("GET", Url("/redirect"));
  auto resp = s.future->Wait(Ctx());
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->head.status, 302);
  EXPECT_EQ(resp->head.Values("location"), (std::vector<std::string>{"/hello"}));
  // The body is a ready, empty one and not a stream, so reading it does not depend on the engine
  // request that was just canceled.
  EXPECT_TRUE(resp->body.is_full());
  EXPECT_EQ(*resp->body.ReadAll(Ctx()), "");
  EXPECT_EQ(ReceiptText(s.receipt), "Custom Error: request canceled");
}

TEST(EngineClient, FollowedRedirectGivesTheFinalResponse) {
  Sent s = Send("GET", Url("/redirect"), Body::Full(std::nullopt), /*follow=*/true);
  auto resp = s.future->Wait(Ctx());
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->head.status, 200);
  EXPECT_EQ(*resp->body.ReadAll(Ctx()), "hello world");
  EXPECT_EQ(ReceiptText(s.receipt), "status 200");
}

TEST(EngineClient, FailureBeforeTheResponseReachesFutureAndReceipt) {
  // Nothing is expected to listen on loopback port 1, so the connection is refused at once and no
  // response head exists.
  Sent s = Send("GET", "http://127.0.0.1:1/");
  auto resp = s.future->Wait(Ctx());
  ASSERT_FALSE(resp.ok());
  const EngineError* e = AsEngineError(resp.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind(), ErrorKind::kFailed);
  EXPECT_EQ(e->code, 7u);  // connection refused
  // The message is filled when the upload provider supplied the failure text, as in the upload
  // tests below; a connection failure carries codes alone.
  EXPECT_FALSE(e->msg.has_value());
  EXPECT_EQ(ReceiptText(s.receipt), resp.error().text());
}

TEST(EngineClient, InvalidUrlIsAResultCode) {
  Sent s = Send("GET", "ftp://127.0.0.1/x");
  // The URL is rejected inside SendRaw, so there is no future to poll and the error comes back
  // directly.
  ASSERT_FALSE(s.future.ok());
  EXPECT_EQ(s.future.error().text(), "Cronet Result Code: -101");
}

// ---- request bodies ----

struct UploadCase {
  // Used both as the test's name suffix, where gtest allows letters, digits and underscores, and
  // as the query of the echo URL.
  const char* name;
  // A streaming case puts its Sender into the vector; a full body leaves it empty. The test
  // decides from that whether it needs a pump thread.
  std::function<Body(std::vector<std::unique_ptr<Sender>>&)> make;
  std::vector<std::string> chunks;  // sent by a pump thread when the body streams
  std::string want_body;
  const char* want_content_length;  // "-": none
  const char* want_chunked;
};

class EngineUploadTest : public ::testing::TestWithParam<UploadCase> {};

TEST_P(EngineUploadTest, TheServerReceivesTheBody) {
  const UploadCase& tc = GetParam();
  std::vector<std::unique_ptr<Sender>> senders;
  Body body = tc.make(senders);
  Sent s = Send("POST", Url(std::string("/echo?") + tc.name), std::move(body));
  ASSERT_TRUE(s.future.ok());
  std::thread pump;
  if (!senders.empty()) {
    // chunks is copied into the thread, but senders is captured by reference, so the thread has to
    // be joined before that vector goes out of scope.
    pump = std::thread([&, chunks = tc.chunks] {
      // This blocks while the queue is full, and the engine takes chunks only once Wait has
      // started the request. Sending several chunks on the test thread before Wait would therefore
      // hang.
      for (const auto& c : chunks) senders[0]->SendDataBlocking(c, Ctx());
      senders.clear();  // the end of the body
    });
  }
  auto resp = s.future->Wait(Ctx());
  // Joined before the assertion below: a failing ASSERT returns from the test, and destroying a
  // joinable std::thread terminates the process.
  if (pump.joinable()) pump.join();
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(*resp->body.ReadAll(Ctx()), tc.want_body);
  EXPECT_EQ(resp->head.Values("x-echo-content-length"), (std::vector<std::string>{tc.want_content_length}));
  EXPECT_EQ(resp->head.Values("x-echo-chunked"), (std::vector<std::string>{tc.want_chunked}));
}

Body Streamed(std::vector<std::unique_ptr<Sender>>& senders, std::optional<uint64_t> length) {
  auto [tx, body] = Body::Channel(length);
  senders.push_back(std::make_unique<Sender>(std::move(tx)));
  // body is a structured binding, which a return statement does not move from by itself, so the
  // move is written out.
  return std::move(body);
}

// streamed_known sends 3 + 7 = 10 bytes and matches its declared length, so Content-Length is
// used. streamed_unknown goes out chunked, and its empty second chunk must neither end the body
// nor show up in the echo. A known length of zero looks the same on the wire as no body.
INSTANTIATE_TEST_SUITE_P(
    Bodies, EngineUploadTest,
    ::testing::Values(
        UploadCase{"full", [](auto&) { return Body::Full("payload"); }, {}, "payload", "7", "0"},
        UploadCase{"full_large", [](auto&) { return Body::Full(std::string(50000, 'z')); }, {}, std::string(50000, 'z'),
                   "50000", "0"},
        UploadCase{"full_empty", [](auto&) { return Body::Full(std::string()); }, {}, "", "-", "0"},
        UploadCase{"no_body", [](auto&) { return Body::Full(std::nullopt); }, {}, "", "-", "0"},
        UploadCase{"streamed_known", [](auto& s) { return Streamed(s, 10); }, {"abc", "defghij"}, "abcdefghij", "10",
                   "0"},
        UploadCase{"streamed_zero", [](auto& s) { return Streamed(s, 0); }, {}, "", "-", "0"},
        UploadCase{"streamed_unknown", [](auto& s) { return Streamed(s, std::nullopt); },
                   {"one,", "", "two,", std::string(40000, 'x')}, "one,two," + std::string(40000, 'x'), "-", "1"}),
    [](const auto& info) { return info.param.name; });

// A failure from the upload provider reaches the caller with its message.
std::string UploadFailure(Sent& s) {
  auto resp = s.future->Wait(Ctx());
  if (resp.ok()) return "succeeded with status " + std::to_string(resp->head.status);
  // The diagnostic form is compared because text() prints only the two codes and leaves the
  // message out.
  return DebugString(resp.error());
}

TEST(EngineClient, StreamedBodyShorterThanDeclaredFails) {
  std::vector<std::unique_ptr<Sender>> senders;
  Body body = Streamed(senders, 10);
  Sent s = Send("POST", Url("/echo?short"), std::move(body));
  std::thread pump([&] {
    senders[0]->SendDataBlocking("123456", Ctx());
    // Dropping the only sender ends the body after 6 of the 10 declared bytes.
    senders.clear();
  });
  EXPECT_EQ(UploadFailure(s), "Failed { code: 0, internal_code: 0, msg: Some(\"unexpected eof\") }");
  pump.join();
  EXPECT_EQ(ReceiptText(s.receipt), "Cronet Error: code=0 / internal_code=0");
}

// A 307 redirect keeps the method and the body, so following it means sending the payload a second
// time from its start, which the provider refuses.
TEST(EngineClient, BodyThatMustBeSentAgainFailsWithoutRewind) {
  Sent s = Send("POST", Url("/redirect307"), Body::Full("payload"), /*follow=*/true);
  EXPECT_EQ(UploadFailure(s), "Failed { code: 0, internal_code: 0, msg: Some(\"does not support rewind\") }");
}

// ---- cancellation ----

// A listening socket that never accepts: requests to it get no head.
class SilentPort {
 public:
  // The kernel completes TCP handshakes for a listening socket up to its backlog, so a client
  // connects and sends its request but waits for an answer without end.
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the address leaves the port at 0, which asks the kernel to pick a free one;
    // getsockname below reads back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_;
  uint16_t port_;
};

TEST(EngineClient, ReleasingTheFutureBeforeTheHeadCancels) {
  SilentPort silent;
  Sent s = Send("GET", silent.Url());
  ASSERT_TRUE(s.future.ok());
  EXPECT_FALSE(s.future->Poll([] {}).has_value());  // started, waiting for the head
  { base::Result<SendFuture> gone = std::move(s.future); }
  EXPECT_EQ(ReceiptText(s.receipt), "Custom Error: request canceled");
}

TEST(EngineClient, FutureReleasedBeforeItsFirstPollSendsNothing) {
  size_t before = TheServers().http.Requests().size();
  {
    Sent s = Send("POST", Url("/echo?never"), Body::Full("never sent"));
    ASSERT_TRUE(s.future.ok());
  }
  // A request sent by mistake would need a moment to reach the server, so the count is compared
  // after a pause and not right away.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(TheServers().http.Requests().size(), before);
}

// The caller has already seen status 200, but the receipt tells how the whole request ended: the
// body is still open when it is released, so the result is a cancel.
TEST(EngineClient, ReleasingTheBodyAfterTheHeadCancels) {
  Sent s = Send("GET", Url("/stall"));
  auto resp = s.future->Wait(Ctx());
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->head.status, 200);
  { Body gone = std::move(resp->body); }
  EXPECT_EQ(ReceiptText(s.receipt), "Custom Error: request canceled");
}

TEST(EngineClient, CanceledUploadThatNeverProducedDataIsReleased) {
  std::vector<std::unique_ptr<Sender>> senders;
  Body body = Streamed(senders, std::nullopt);
  Sent s = Send("POST", Url("/stall"), std::move(body));
  EXPECT_FALSE(s.future->Poll([] {}).has_value());
  std::this_thread::sleep_for(100ms);  // the engine is waiting for upload data
  { base::Result<SendFuture> gone = std::move(s.future); }
  EXPECT_EQ(ReceiptText(s.receipt), "Custom Error: request canceled");
  // The binding closed the provider: its body is gone, the host's sender
  // finds the queue closed.
  BodyItem probe(std::string("late"));
  Sender::TryResult r = Sender::TryResult::kQueued;
  // The provider is closed on the executor thread some time after the future is gone, so the
  // sender is tried for up to 200 x 5 ms = 1 s.
  for (int i = 0; i < 200; ++i) {
    r = senders[0]->TrySend(probe);
    if (r == Sender::TryResult::kClosed) break;
    // The probe is filled again after a successful try, so the next one offers text whatever
    // TrySend left in it.
    if (r == Sender::TryResult::kQueued) probe = std::string("late");
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(r, Sender::TryResult::kClosed);
}

// ---- back-pressure ----

TEST(EngineClient, AStalledConsumerStopsEngineReads) {
  // 64 << 20 is 67108864 bytes, chosen to be far more than the socket buffers hold, so a reader
  // that ignores the stalled consumer shows up in the server's count.
  constexpr uint64_t kTotal = 64ull << 20;
  Sent s = Send("GET", Url("/bytes?n=" + std::to_string(kTotal)));
  auto resp = s.future->Wait(Ctx());
  ASSERT_TRUE(resp.ok());
  Body::Frame first = resp->body.NextFrame(Ctx());
  ASSERT_EQ(first.kind, Body::FrameKind::kData);
  // Once the socket buffers are full nothing more may go out.
  uint64_t sent = TheServers().http.SettledBytesSent(200ms, 60s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(TheServers().http.BytesSent(), sent) << "the download went on while nobody read";
  EXPECT_LT(sent, kTotal / 2);
  // The count starts with the frame taken before the stall. Draining the rest has to reach exactly
  // kTotal, which shows that pausing lost and repeated nothing.
  uint64_t total = first.data.size();
  for (;;) {
    Body::Frame f = resp->body.NextFrame(Ctx());
    if (f.kind != Body::FrameKind::kData) break;
    total += f.data.size();
  }
  EXPECT_EQ(total, kTotal);
  EXPECT_EQ(ReceiptText(s.receipt), "status 200");
}

// ---- TLS ----

TEST(EngineClient, Http2AndHttp1OverTls) {
  if (!TheServers().nginx) GTEST_SKIP() << "no TLS server: " << TheServers().nginx_why;
  struct Case {
    uint16_t port;
    HttpVersion version;
  } cases[] = {{TheServers().nginx->h2_port(), HttpVersion::kHttp2}, {TheServers().nginx->h1_port(), HttpVersion::kHttp11}};
  // The same file is fetched from both ports, so only the negotiated protocol may differ between
  // the two rounds.
  for (const auto& c : cases) {
    Sent s = Send("GET", "https://127.0.0.1:" + std::to_string(c.port) + "/big.bin");
    auto resp = s.future->Wait(Ctx());
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    EXPECT_EQ(resp->head.version, c.version);
    auto body = resp->body.ReadAll(Ctx());
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body->size(), 100000u);
    EXPECT_EQ(ReceiptText(s.receipt), "status 200");
  }
}

}  // namespace
}  // namespace kivo_net::engine
