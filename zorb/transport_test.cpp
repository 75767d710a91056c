// The client's HTTP transport against loopback peers: dialing through the
// DNS cache, the limits of each phase, TLS against the fake object storage,
// the slow-request lines and connection reuse.
#include "zorb/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/neterror.h"
#include "base/text.h"
#include "re2/re2.h"
#include "testing/fake_zorb/fake_zorb.h"
#include "testing/fakehttp/server.h"
#include "zorb/client.h"
#include "zorb/objects.h"

namespace zorb {
namespace transport_test {
namespace {

using namespace std::chrono_literals;
using Addrs = std::vector<std::string>;

// A context with no deadline or cancellation, so a time-out seen in these tests comes from the
// limits in the `TransportConfig` and not from the caller.
const base::Context kBg = base::Context::Background();

// Answers every host with a fixed list, or the list given for it.
struct FixedLookup {
  std::map<std::string, Addrs> hosts;
  Addrs all = {"127.0.0.1"};
  // Held by shared pointer because `Func` is const and hands out copies: the lambda and the test
  // still count on the same number. It is atomic because lookups may come from request threads and
  // from the cache's refresh at once.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  LookupFunc Func() const {
    // Both lists are captured by value, so addresses must be filled in before `Func` is called; a
    // later change does not reach a transport already built.
    return [h = hosts, a = all, c = calls](const base::Context&, std::string_view host) -> base::Result<Addrs> {
      c->fetch_add(1);
      auto it = h.find(std::string(host));
      return it != h.end() ? it->second : a;
    };
  }
};

// The GET body is far longer than the 10 bytes after which the stalled read test stops the server,
// so that response is cut short in its body. Other methods get two bytes.
fakehttp::Response Hello(fakehttp::Request& r) {
  fakehttp::Response resp;
  resp.SetBody(r.method == "GET" ? std::string(100000, 'g') : "ok");
  return resp;
}

// Gives null when the server cannot start, for example where the address does not exist on the
// machine; the IPv6 test uses that to skip itself.
std::unique_ptr<fakehttp::Server> StartHttp(std::string address = "127.0.0.1", bool tls = false) {
  fakehttp::Options o;
  o.address = std::move(address);
  o.tls = tls;
  auto s = fakehttp::Server::Start(std::move(o), Hello);
  return s ? std::move(*s) : nullptr;
}

// A bare request that bypasses the client and its builder. `host` carries the port, and a test
// that uploads must set the method, the content and the content length itself.
Request Get(std::string host, std::string path = "/x") {
  Request req;
  req.scheme = "http";
  req.method = "GET";
  req.host = std::move(host);
  req.path = std::move(path);
  return req;
}

TEST(TimeoutDialer, DeadCachedAddressesAreDroppedAndTheHostNameIsTheLastResort) {
  auto s = StartHttp("127.0.0.3");
  ASSERT_TRUE(s);
  const std::string port = std::to_string(s->port());
  FixedLookup lookup;
  lookup.hosts["dial.zorb.test"] = {"127.0.0.2", "127.0.0.3"};  // nothing listens on .2
  lookup.hosts["localhost"] = {"127.0.0.2", "127.0.0.4"};
  TransportOptions to;
  to.lookup = lookup.Func();
  DefaultTransport t(TransportConfig{}, to);
  ASSERT_NE(t.resolver(), nullptr);

  // The order is random: within a few fresh dials .2 is tried, fails and
  // leaves the cache; every dial succeeds.
  for (int i = 0; i < 64 && t.resolver()->cache().Get("dial.zorb.test") != Addrs{"127.0.0.3"}; ++i) {
    // The cache is still empty on the first pass, so the loop condition holds and this request
    // causes the lookup that fills it.
    Request req = Get("dial.zorb.test:" + port);
    auto resp = t.RoundTrip(kBg, req);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status_code, 200);
    resp->Close();
    // Without this the next request would reuse the open connection and not dial at all. If both
    // orders are equally likely, .2 goes first in about half of the dials, so 64 rounds without
    // trying it are practically impossible.
    t.CloseIdleConnections();
  }
  EXPECT_EQ(t.resolver()->cache().Get("dial.zorb.test"), Addrs{"127.0.0.3"});

  // Every cached address dead: the name itself through the system
  // resolver, and the host leaves the cache with its last address.
  auto local = StartHttp("127.0.0.1");
  Request req = Get("localhost:" + std::to_string(local->port()));
  auto resp = t.RoundTrip(kBg, req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_FALSE(t.resolver()->cache().Get("localhost"));
}

TEST(TimeoutDialer, IPv6AddressesAreBracketed) {
  auto s = StartHttp("::1");
  if (!s) GTEST_SKIP() << "no IPv6 loopback here";
  FixedLookup lookup;
  // An IPv6 address has colons of its own, so it must be dialed as "[::1]:port" to keep the port
  // apart. The cache holds the bare form, as the last check shows.
  lookup.all = {"::1"};
  TransportOptions to;
  to.lookup = lookup.Func();
  DefaultTransport t(TransportConfig{}, to);
  Request req = Get("v6.zorb.test:" + std::to_string(s->port()));
  auto resp = t.RoundTrip(kBg, req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(t.resolver()->cache().Get("v6.zorb.test"), Addrs{"::1"});
}

TEST(DefaultTransport, Defaults) {
  DefaultTransport t(TransportConfig{});
  EXPECT_NE(t.resolver(), nullptr);
  EXPECT_EQ(t.high_latency_log_threshold(), 100);
  TransportConfig short_cache;
  // One second under the 60 s from which a DNS cache is built, so this transport has no resolver.
  short_cache.dns_cache_time = 59s;
  // An unset threshold falls back to 100. That differs from a threshold set to 0, with which
  // `IsSlowTransfer` judges nothing as slow.
  short_cache.high_latency_log_threshold.reset();
  DefaultTransport no_cache(short_cache);
  EXPECT_EQ(no_cache.resolver(), nullptr);
  EXPECT_EQ(no_cache.high_latency_log_threshold(), 100);
}

TEST(DefaultTransport, FailedExchangesAreRetryableClientErrors) {
  struct Case {
    const char* name;
    fakehttp::Rule rule;
    size_t upload;
    bool timeout;
    std::string want;  // a regular expression over the message
  };
  // The server stops before it reads the headers, so the 64 MiB upload fills the socket buffers
  // and a write blocks until the write limit. A small body would fit in the buffers and run into
  // the header limit instead.
  fakehttp::Rule never_read;
  never_read.before_headers = fakehttp::Delay::Hold();
  // Here the 10 bytes are taken in full and the server then stays silent, so the limit on the wait
  // for the response header is the one that ends the exchange.
  fakehttp::Rule no_answer;
  no_answer.after_body = fakehttp::Delay::Hold();
  fakehttp::Rule reset;
  reset.reset_at_once = true;
  Case cases[] = {
      {"stalled write", never_read, 64 << 20, true,
       R"(Put "http://127\.0\.0\.1:\d+/k": write tcp 127\.0\.0\.1:\d+: i/o timeout)"},
      {"missing response header", no_answer, 10, true,
       R"(Put "http://127\.0\.0\.1:\d+/k": net/http: timeout awaiting response headers)"},
      // The reset shows on the write of the body or on the read after it.
      {"reset", reset, 10, false, R"(Put "http://127\.0\.0\.1:\d+/k": (read|write) tcp 127\.0\.0\.1:\d+: .*)"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = StartHttp();
    // The rule has to be in place before the request is sent, as the server applies it to what
    // arrives afterwards.
    s->faults().Add(c.rule);
    TransportConfig cfg;
    cfg.write_timeout = 300ms;
    cfg.response_header_timeout = 300ms;
    DefaultTransport t(cfg);
    std::string data(c.upload, 'u');
    base::StringBody body(data);
    Request req = Get("127.0.0.1:" + std::to_string(s->port()), "/k");
    req.method = "PUT";
    req.content = &body;
    req.content_length = int64_t(data.size());
    auto resp = t.RoundTrip(kBg, req);
    // Lets the held server side go before the assertions: a failed ASSERT returns from the test at
    // once, and the server would then be destroyed with a handler still waiting.
    s->ReleaseHeld();
    ASSERT_FALSE(resp);
    const base::Error& err = resp.error();
    auto* ce = base::As<ZorbClientError>(err);
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->fields().request_url, req.URL());
    EXPECT_TRUE(RE2::FullMatch(ce->fields().message, c.want)) << ce->fields().message;
    EXPECT_NE(base::As<base::URLError>(err), nullptr);
    // The reset is no time-out, yet the two classifiers below must retry it as well: being
    // retryable does not depend on `IsTimeout`.
    EXPECT_EQ(base::IsTimeout(err), c.timeout) << err.text();
    EXPECT_EQ(StatusCodeClassifier().Classify(err), RetryAction::kRetry);
    EXPECT_EQ(PartServerErrorClassifier().Classify(err), RetryAction::kRetry);
  }
}

TEST(DefaultTransport, StalledBodyReadTimesOut) {
  auto s = StartHttp();
  fakehttp::Rule stall;
  // The header and 10 of the 100000 body bytes get through. `RoundTrip` therefore succeeds, and
  // the time-out shows up later, while the body is read.
  stall.stall_after = 10;
  stall.stall = fakehttp::Delay::Hold();
  s->faults().Add(stall);
  TransportConfig cfg;
  cfg.read_timeout = 2s;  // the header must come within it, on a loaded machine too
  DefaultTransport t(cfg);
  Request req = Get("127.0.0.1:" + std::to_string(s->port()));
  auto resp = t.RoundTrip(kBg, req);
  ASSERT_TRUE(resp) << resp.error().text();
  // The read gives back both the bytes that came before the failure and the error, so the two are
  // checked separately.
  base::ReadAllResult got = base::ReadUpTo(*resp->body, SIZE_MAX);
  s->ReleaseHeld();
  EXPECT_EQ(got.data.size(), 10u);
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(base::IsTimeout(got.err)) << got.err.text();
  EXPECT_NE(base::As<base::NetOpError>(got.err), nullptr);
}

// A client of the fake object storage over TLS, through its own transport.
struct World {
  // Declared before the transport and the client because members are destroyed in reverse order:
  // the server outlives both of its users.
  std::unique_ptr<fake_zorb::Server> fake;
  std::shared_ptr<DefaultTransport> transport;
  std::unique_ptr<ClientV2> client;
  base::MemoryWriter out;
  FixedLookup lookup;

  explicit World(TransportConfig cfg = {}, bool trust = true, base::Clock* clock = nullptr) {
    fake_zorb::Options o;
    o.buckets = {"b-1"};
    o.http.tls = true;
    auto s = fake_zorb::Server::Start(std::move(o));
    EXPECT_TRUE(s.ok()) << s.error().text();
    fake = std::move(*s);
    // `cfg` is a copy, so the authority can be added here; it exists only once the fake has
    // started. Without it the handshake fails on an unknown authority.
    if (trust) cfg.root_cas = {fake->ca_pem()};
    TransportOptions to;
    to.lookup = lookup.Func();
    // No logger is set, so the slow lines go to this writer, where the tests read them.
    to.std_out = &out;
    to.clock = clock;
    transport = NewDefaultTransport(cfg, to);
    Endpoint("zorb.test");
  }

  // Replaces the client but keeps the transport, its DNS cache and the port, so a test can ask the
  // same server under another name.
  void Endpoint(const std::string& domain) {
    auto c = NewClientV2("https://" + domain + ":" + std::to_string(fake->port()),
                         {WithRegion("zorb-local"),
                          WithCredentials(std::make_shared<StaticCredentials>(
                              Credential{"fake-access-key", "fake-secret-key", ""})),
                          WithTransport(transport)});
    EXPECT_TRUE(c.ok());
    client = std::move(*c);
  }

  // Sends through the builder, so signing and retries apply, but leaves out the object operations.
  // `body` may be null, and then no content length is set.
  base::Result<Response> Call(std::string_view method, const std::string& key, base::Body* body,
                              bool slow_log = false) {
    RequestBuilder b = client->NewBuilder("b-1", key);
    if (body) b.WithContentLength(body->Remaining());
    return b.Send(kBg, method, body, [&](const base::Context& ctx, Request& req) {
      // Set inside the callback because the builder makes the request, and the flag has to be on
      // it before the transport sees it.
      req.enable_slow_log = slow_log;
      return client->RoundTrip(ctx, req, 200);
    });
  }
};

TEST(DefaultTransport, TLSAgainstTheFake) {
  struct Case {
    const char* name;
    bool trust;
    std::string domain;
    std::string want;  // empty: works
  } cases[] = {
      {"its authority trusted", true, "zorb.test", ""},
      {"unknown authority", false, "zorb.test", "tls: failed to verify certificate"},
      {"wrong host name", true, "wrong.test", "tls: failed to verify certificate: hostname mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w(TransportConfig{}, c.trust);
    // The connection still reaches the fake under the other name; what fails is the check of the
    // certificate against the name that was asked for.
    w.Endpoint(c.domain);
    base::MemoryBody body("over tls");
    auto put = w.Call("PUT", "k", &body);
    if (c.want.empty()) {
      ASSERT_TRUE(put) << put.error().text();
      put->Close();
      auto got = w.Call("GET", "k", nullptr);
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(base::ReadUpTo(*got->body, 100).data, "over tls");
    } else {
      ASSERT_FALSE(put);
      EXPECT_NE(put.error().text().find(c.want), std::string::npos) << put.error().text();
      // A failed handshake is a failed exchange: it was tried four times.
      EXPECT_EQ(w.fake->AcceptedConnections(), 4u);
    }
  }
}

// One parsed timing line. Costs are in milliseconds, and -1 marks a step that did not take place,
// such as the lookup on a reused connection.
struct SlowLine {
  std::string prefix;
  std::string method, host, uri;
  int64_t dns, dial, tls, send, wait, request;
};

// Each match moves `in` past the text it covered, so the lines come back in printed order and text
// of another form, such as the status line, is skipped. `l` can be reused because a match
// overwrites all of its fields.
std::vector<SlowLine> TimingLines(const std::string& text) {
  std::vector<SlowLine> out;
  re2::StringPiece in(text);
  SlowLine l;
  while (RE2::FindAndConsume(&in,
                             R"((\[zorb slow[^,\n]*), method: (\w+), host: ([^,]+), request uri: ([^,]+), )"
                             R"(dns cost: (-?\d+) ms, dial cost: (-?\d+) ms, tls handshake cost: (-?\d+) ms, )"
                             R"(send headers and body cost: (-?\d+) ms, wait response cost: (-?\d+) ms, )"
                             R"(request cost: (-?\d+) ms\n)",
                             &l.prefix, &l.method, &l.host, &l.uri, &l.dns, &l.dial, &l.tls, &l.send, &l.wait,
                             &l.request)) {
    out.push_back(l);
  }
  return out;
}

TEST(DefaultTransport, SlowUploadsPrintTwoLines) {
  World w;
  fakehttp::Rule late;
  late.method = "PUT";
  // Matches the keys "slow1" and "slow2" but not "fast". With the pause, 10 KiB take over 1 s,
  // which is under 10 KiB/s and well below the default of 100.
  late.pattern = "slow.*";
  // Keeps the rule in force after its first use, since the second upload must be held up too.
  late.times = -1;
  late.after_body = fakehttp::Delay::For(1s);
  w.fake->faults().Add(late);
  const std::string data(10 << 10, 'd');
  const std::string host = "b-1.zorb.test:" + std::to_string(w.fake->port());

  // Fresh TLS connection: every cost measured.
  base::StringBody first(data);
  auto put = w.Call("PUT", "slow1", &first, true);
  ASSERT_TRUE(put) << put.error().text();
  const std::string id = put->header.Get("X-Zorb-Request-Id");
  ASSERT_FALSE(id.empty());
  put->Close();
  std::string text = w.out.Text();
  auto lines = TimingLines(text);
  ASSERT_EQ(lines.size(), 1u) << text;
  EXPECT_EQ(lines[0].prefix, "[zorb slow log] requestId: " + id);
  EXPECT_EQ(lines[0].method, "PUT");
  EXPECT_EQ(lines[0].host, host);
  EXPECT_EQ(lines[0].uri, "/slow1");
  for (int64_t cost : {lines[0].dns, lines[0].dial, lines[0].tls, lines[0].send, lines[0].wait, lines[0].request})
    EXPECT_GE(cost, 0) << text;
  EXPECT_GE(lines[0].wait, 900);  // the server's pause may start just before the last write returns
  int64_t cost = -1;
  // The leading newline and the closing anchor pin the order: the status line follows the timing
  // line and is the last thing printed.
  ASSERT_TRUE(RE2::PartialMatch(text, "\n\\[zorb slow log\\] requestId: " + RE2::QuoteMeta(id) +
                                          R"( Response StatusCode:200, Cost:(\d+) ms\n$)", &cost)) << text;
  EXPECT_GE(cost, 1000);

  // Reused connection: no lookup, connect or handshake.
  base::StringBody second(data);
  put = w.Call("PUT", "slow2", &second, true);
  ASSERT_TRUE(put) << put.error().text();
  put->Close();
  lines = TimingLines(w.out.Text());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].dns, -1);
  EXPECT_EQ(lines[1].dial, -1);
  EXPECT_EQ(lines[1].tls, -1);
  EXPECT_GE(lines[1].send, 0);
  // Confirms what the -1 costs say: both uploads went over a single connection.
  EXPECT_EQ(w.fake->AcceptedConnections(), 1u);

  // A fast upload and a slow download print nothing.
  size_t before = w.out.Text().size();
  const std::string big(1 << 20, 'f');  // slow only if it took over 10 s
  base::StringBody fast(big);
  put = w.Call("PUT", "fast", &fast, true);
  ASSERT_TRUE(put) << put.error().text();
  put->Close();
  // The copy keeps the pattern and the pause, so this download is delayed by 1 s as well. Its
  // request body has 0 bytes, which would count as slow if it were judged, so the silence shows
  // that downloads are left out.
  fakehttp::Rule late_get = late;
  late_get.method = "GET";
  w.fake->faults().Add(late_get);
  auto got = w.Call("GET", "slow1", nullptr, true);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(base::ReadUpTo(*got->body, SIZE_MAX).data, data);
  EXPECT_EQ(w.out.Text().size(), before) << w.out.Text();
}

TEST(DefaultTransport, SlowFailedUploadPrintsTheErrorLine) {
  TransportConfig cfg;
  // Above the 500 ms below which nothing is judged: 10 KiB in 0.7 s is about 14 KiB/s, so the
  // failed upload counts as slow. A limit under 500 ms would print no line.
  cfg.response_header_timeout = 700ms;
  World w(cfg);
  fakehttp::Rule late;
  late.method = "PUT";
  late.times = -1;
  late.after_body = fakehttp::Delay::Hold();
  w.fake->faults().Add(late);
  base::MemoryBody body(std::string(10 << 10, 'd'));
  RequestBuilder b = w.client->NewBuilder("b-1", "k");
  b.WithContentLength(body.Remaining());
  // Keeps it to one attempt. With retries, further slow attempts would print lines of their own
  // and the count below would not be 1.
  b.WithRetry(nullptr, NoRetryClassifier());
  auto put = b.Send(kBg, "PUT", &body, [&](const base::Context& ctx, Request& req) {
    req.enable_slow_log = true;
    return w.client->RoundTrip(ctx, req, 200);
  });
  w.fake->http().ReleaseHeld();
  ASSERT_FALSE(put);
  std::string text = w.out.Text();
  auto lines = TimingLines(text);
  ASSERT_EQ(lines.size(), 1u) << text;
  // No response came, so there is no request id to put in the prefix.
  EXPECT_EQ(lines[0].prefix, "[zorb slow]");
  EXPECT_TRUE(RE2::PartialMatch(text, R"(\n\[zorb slow\] http error:Put "https://b-1\.zorb\.test:\d+/k": )"
                                      R"(net/http: timeout awaiting response headers, Cost:\d+ ms\.\n$)"))
      << text;
}

// Keeps the lines with their level in front, so one list shows both level and order. The lock lets
// threads log at the same time, and `Lines` returns a copy taken under it.
class LinesLogger final : public Logger {
 public:
  void Debug(const std::string& l) override { Add("debug " + l); }
  void Info(const std::string& l) override { Add("info " + l); }
  void Warn(const std::string& l) override { Add("warn " + l); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void Add(std::string l) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(l));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(DefaultTransport, AccessLinesGoToTheLogger) {
  auto s = StartHttp();
  auto logger = std::make_shared<LinesLogger>();
  TransportOptions to;
  to.logger = logger;
  DefaultTransport t(TransportConfig{}, to);
  const std::string host = "127.0.0.1:" + std::to_string(s->port());
  Request req = Get(host, "/a b");
  auto resp = t.RoundTrip(kBg, req);
  ASSERT_TRUE(resp) << resp.error().text();
  resp->Close();
  // Nothing is expected to listen on port 1, so the connect is refused. A failed exchange also
  // gives two lines, which makes four in all.
  Request refused = Get("127.0.0.1:1");
  ASSERT_FALSE(t.RoundTrip(kBg, refused));

  auto lines = logger->Lines();
  ASSERT_EQ(lines.size(), 4u);
  // The id is empty because `Hello` sends none, and the handshake cost is -1 over plain HTTP. The
  // request was fast and not marked for the slow log, so lines for a logger depend on neither.
  EXPECT_TRUE(RE2::FullMatch(lines[0], "debug \\[zorb\\] requestId:  method: GET, host: " + RE2::QuoteMeta(host) +
                                           R"(, request uri: /a%20b, dns cost: \d+ ms, dial cost: \d+ ms, )"
                                           R"(tls handshake cost: -1 ms, send headers and body cost: \d+ ms, )"
                                           R"(wait response cost: \d+ ms, request cost: \d+ ms)"))
      << lines[0];
  EXPECT_TRUE(RE2::FullMatch(lines[1], R"(info \[zorb\] requestId:  Response StatusCode:200, Cost:\d+ ms)")) << lines[1];
  EXPECT_TRUE(RE2::FullMatch(lines[2], R"(debug \[zorb\] method: GET, host: 127\.0\.0\.1:1, .*)")) << lines[2];
  EXPECT_TRUE(RE2::FullMatch(lines[3], R"(info \[zorb\]  http error:Get "http://127\.0\.0\.1:1/x": )"
                                       R"(dial tcp 127\.0\.0\.1:1: connect: Connection refused, Cost:\d+ ms\.)"))
      << lines[3];
}

// The rate is the size in KiB over the seconds taken: 2 << 20 bytes are 2048 KiB, over 30 s about
// 68. An empty body has a rate of 0, which is below any positive threshold.
TEST(DefaultTransport, SlowJudgement) {
  struct Case {
    int64_t bytes;
    base::Duration elapsed;
    int64_t threshold;
    bool slow;
  } cases[] = {
      {2 << 20, 30s, 100, true},    // about 68 KiB/s
      {2 << 20, 400ms, 100, false},  // below 500 ms: never judged
      {2 << 20, 10s, 100, false},   // 204.8 KiB/s
      {0, 1s, 100, true},
      {200 << 10, 1s, 100, false},  // 200 KiB/s
      {2 << 20, 30s, 0, false},     // no threshold
  };
  for (const Case& c : cases) EXPECT_EQ(IsSlowTransfer(c.bytes, c.elapsed, c.threshold), c.slow) << c.bytes;
}

// Counts how often it was closed.
class CountingBody final : public base::Body {
 public:
  explicit CountingBody(std::string data) : inner_(std::move(data)) {}
  base::IOResult Read(char* p, size_t len) override { return inner_.Read(p, len); }
  // Counts the call without closing `inner_`, so a second close would show up as 2 and not be
  // hidden.
  base::Error Close() override {
    ++closed;
    return {};
  }
  int64_t Remaining() const override { return inner_.Remaining(); }
  int closed = 0;

 private:
  base::MemoryBody inner_;
};

TEST(DefaultTransport, TheRequestBodyIsClosedWhenTheExchangeEnds) {
  auto s = StartHttp();
  DefaultTransport t(TransportConfig{});
  // The first host answers, the second refuses the connection before any of the body is sent. The
  // result is not checked, because the body must be closed exactly once either way.
  for (std::string host : {"127.0.0.1:" + std::to_string(s->port()), std::string("127.0.0.1:1")}) {
    SCOPED_TRACE(host);
    CountingBody body("abc");
    Request req = Get(host);
    req.method = "PUT";
    req.content = &body;
    req.content_length = 3;
    auto resp = t.RoundTrip(kBg, req);
    EXPECT_EQ(body.closed, 1);
  }
}

TEST(DefaultTransport, ObjectOperationsOverTLS) {
  World w;
  const std::string data(3 << 20, 'o');
  base::StringBody body(data);
  PutObjectV2Input in;
  in.basic.bucket = "b-1";
  in.basic.key = "dir/big.bin";
  in.content = &body;
  auto put = w.client->PutObjectV2(kBg, in);
  ASSERT_TRUE(put) << put.error().text();
  // The hash comes out as nonzero only if the upload's result was filled in.
  EXPECT_NE(put->hash_crc64ecma, 0u);

  GetObjectV2Input get;
  get.bucket = "b-1";
  get.key = "dir/big.bin";
  auto got = w.client->GetObjectV2(kBg, get);
  ASSERT_TRUE(got) << got.error().text();
  base::ReadAllResult all = base::ReadUpTo(*got->content, SIZE_MAX);
  EXPECT_FALSE(all.err) << all.err.text();
  EXPECT_EQ(all.data, data);
  got->content->Close();
  // Upload and download share a connection, so `PutObjectV2` must have finished with its response
  // before the download starts.
  EXPECT_EQ(w.fake->AcceptedConnections(), 1u);
  EXPECT_EQ(w.out.Text(), "");  // a fast upload prints nothing
}

TEST(DefaultTransport, SequentialRequestsShareOneConnection) {
  World w;
  base::MemoryBody body("x");
  ASSERT_TRUE(w.Call("PUT", "k", &body));
  for (int i = 0; i < 1000; ++i) {
    // Alternates GET, whose one byte must be read to the end, with HEAD, which has no body
    // although the object has a size. Mixing them up would leave stray bytes on the connection or
    // make the client wait for missing ones.
    auto got = w.Call(i % 2 ? "HEAD" : "GET", "k", nullptr);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(base::ReadUpTo(*got->body, SIZE_MAX).data, i % 2 ? "" : "x");
    got->Close();
  }
  // All 1001 requests, the upload and the 1000 that follow, used the same connection.
  EXPECT_EQ(w.fake->AcceptedConnections(), 1u);
}

TEST(DefaultTransport, ParallelRequestsWhileTheCacheRefreshes) {
  // Handed to the DNS cache alone. The network limits run on real time, so the large steps below
  // do not make requests time out.
  base::FakeClock clock;
  World w(TransportConfig{}, true, &clock);
  base::MemoryBody seed("y");
  ASSERT_TRUE(w.Call("PUT", "k", &seed));
  std::atomic<bool> stop{false};
  std::thread refresher([&] {
    // Refreshes while the requests run, and until one has looked up again.
    auto limit = std::chrono::steady_clock::now() + 60s;
    // The seed upload made the first lookup. The loop runs on after `stop` until a second one is
    // seen, and the 60 s of real time keep it from hanging if none comes.
    while (!stop || (w.lookup.calls->load() <= 1 && std::chrono::steady_clock::now() < limit)) {
      clock.Advance(30s);
      std::this_thread::sleep_for(1ms);  // pacing only
    }
  });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 64; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto got = w.Call("GET", "k", nullptr);
        // Results are added up in an atomic and checked after the threads are joined, so a failure
        // shows as a sum below 320.
        if (got && base::ReadUpTo(*got->body, SIZE_MAX).data == "y") ok.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Set after the request threads are joined, so the cache keeps refreshing as long as requests
  // run. The refresher must be joined before the test ends, as destroying a running std::thread
  // ends the program.
  stop = true;
  refresher.join();
  EXPECT_EQ(ok.load(), 64 * 5);
  // With 64 threads and one request at a time in each, no more than 64 connections are needed as
  // long as finished ones are reused.
  EXPECT_LE(w.fake->AcceptedConnections(), 64u);
  EXPECT_GT(w.lookup.calls->load(), 1);  // the refresh looked the host up again
  w.client->Close();
  // Closing a second time must do no harm.
  w.client->Close();
}

}  // namespace
}  // namespace transport_test
}  // namespace zorb
