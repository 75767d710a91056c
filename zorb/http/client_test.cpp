/*
 * Runs the client over real loopback sockets and checks both ends of the exchange: the answer or
 * error that Do gives, and what the peer saw. Start launches a fakehttp server, with Echo as its
 * default handler, and fault rules make that server stall, reset or answer early. The number of
 * accepted connections shows whether the pool reused one or dialed again. That count depends on
 * reading each answer to its end, because only then does its connection go back to the pool.
 */
#include "zorb/http/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "base/neterror.h"
#include "testing/fakehttp/server.h"
#include "testing/loopback_http/server.h"

namespace zorb::http {
namespace {

using namespace std::chrono_literals;
using fakehttp::Rule;

// Upper bound handed to the server's wait calls, so an event that never comes fails the test
// instead of hanging it.
constexpr auto kWait = std::chrono::seconds(60);

// Sends the request body back, so one comparison at the client covers both the upload and the
// download.
fakehttp::Response Echo(fakehttp::Request& r) {
  fakehttp::Response resp;
  resp.SetBody(r.body);
  resp.SetHeader("X-Method", r.method);
  return resp;
}

// Reports a failed start with EXPECT and returns null, since gtest's ASSERT macros only work in
// functions that return void. The name zorb.test is what the certificate test connects to.
std::unique_ptr<fakehttp::Server> Start(bool tls = false, fakehttp::Handler h = Echo) {
  fakehttp::Options o;
  o.tls = tls;
  o.dns_names = {"zorb.test"};
  auto s = fakehttp::Server::Start(std::move(o), std::move(h));
  EXPECT_TRUE(s) << s.error().text();
  return s ? std::move(*s) : nullptr;
}

// Draining the body also hands its connection back to the pool, so the reuse tests call this even
// where the data is of no interest.
std::string ReadAll(base::Body& b) {
  base::ReadAllResult r = base::ReadUpTo(b, SIZE_MAX);
  EXPECT_FALSE(r.err) << r.err.text();
  return r.data;
}

// Dials 127.0.0.1 at the port asked for, whatever the host name.
class LoopbackDialer final : public Dialer {
 public:
  base::Result<int> DialContext(const base::Context& ctx, std::string_view, std::string_view address) override {
    dials.fetch_add(1);
    return DialTCP(ctx, "127.0.0.1" + std::string(address.substr(address.rfind(':'))), 10s, 0s);
  }
  std::atomic<int> dials{0};
};

// A body that gives its bytes only up to a length, in small reads, and
// does not know its size.
class StreamBody final : public base::Body {
 public:
  explicit StreamBody(std::string data) : data_(std::move(data)) {}
  base::IOResult Read(char* p, size_t len) override {
    // The end is reported by a read of its own with 0 bytes, never together with data.
    if (pos_ == data_.size()) return {0, base::ErrEOF};
    // At most 1000 bytes a call: a 5000-byte body takes five reads, and the sixth gives ErrEOF.
    size_t n = std::min({len, data_.size() - pos_, size_t(1000)});
    std::copy_n(data_.data() + pos_, n, p);
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

TEST(HttpClient, SendsBodiesAndReadsAnswersPlainAndTLS) {
  struct Case {
    const char* name;
    bool tls;
    // Picks both the body type and the content_length below, so the client gets either a sized
    // body with its length or a stream with -1.
    bool known_length;
    size_t size;
  } cases[] = {
      {"plain, known length", false, true, 100000},
      {"plain, chunked", false, false, 300000},
      {"tls, known length", true, true, 1 << 20},
      {"tls, chunked", true, false, 5000},
      {"plain, empty", false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps its log down to the single request checked below.
    auto s = Start(c.tls);
    Options o;
    if (c.tls) o.tls.root_cas = {s->ca_pem()};
    Client client(o);
    std::string data(c.size, 'x');
    // A repeating alphabet makes misplaced data visible: a block moved by 1000 bytes is off by
    // 1000 % 26 = 12 letters.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 26);
    base::StringBody known(data);
    StreamBody stream(data);
    Request req;
    req.method = "PUT";
    req.url = s->BaseUrl() + "/a%20b?x=1";
    req.header.Set("X-Custom", "v");
    req.body = c.known_length ? static_cast<base::Body*>(&known) : &stream;
    req.content_length = c.known_length ? int64_t(data.size()) : -1;
    auto resp = client.Do(base::Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status_code, 200);
    EXPECT_EQ(resp->header.Get("X-Method"), "PUT");
    // The echo carries a known length even when the upload was chunked; the framing of the two
    // directions is independent.
    EXPECT_EQ(resp->content_length, int64_t(data.size()));
    EXPECT_EQ(ReadAll(*resp->body), data);

    auto log = s->Requests();
    ASSERT_EQ(log.size(), 1u);
    // The escaped path must arrive as written: "%20" neither decoded to a space nor escaped again
    // to "%2520".
    EXPECT_EQ(log[0].target, "/a%20b?x=1");
    EXPECT_EQ(log[0].body_length, data.size());
    auto te = fakehttp::FindHeader(log[0].headers, "Transfer-Encoding");
    auto cl = fakehttp::FindHeader(log[0].headers, "Content-Length");
    // Exactly one kind of framing may be sent, as HTTP/1.1 forbids Content-Length next to
    // Transfer-Encoding. The empty body still has a known length and sends "0".
    if (c.known_length) {
      EXPECT_FALSE(te);
      EXPECT_EQ(cl.value_or(""), std::to_string(data.size()));
    } else {
      EXPECT_EQ(te.value_or(""), "chunked");
      EXPECT_FALSE(cl);
    }
    EXPECT_EQ(fakehttp::FindHeader(log[0].headers, "X-Custom").value_or(""), "v");
    EXPECT_FALSE(fakehttp::FindHeader(log[0].headers, "Accept-Encoding"));
  }
}

TEST(HttpClient, ReusesOneConnectionForSequentialRequests) {
  auto s = Start(true);
  Options o;
  o.tls.root_cas = {s->ca_pem()};
  Client client(o);
  for (int i = 0; i < 50; ++i) {
    Request req;
    req.url = s->BaseUrl() + "/x";
    auto resp = client.Do(base::Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().text();
    ReadAll(*resp->body);
    // HEAD answers carry no body bytes and keep the connection too.
    Request head;
    head.method = "HEAD";
    head.url = s->BaseUrl() + "/x";
    // This body is never read, yet the next round's GET has to find the connection free again.
    auto h = client.Do(base::Context::Background(), head);
    ASSERT_TRUE(h) << h.error().text();
  }
  // 50 rounds of one GET and one HEAD make 100 requests over a single TLS handshake.
  EXPECT_EQ(s->AcceptedConnections(), 1u);

  // A body closed before its end takes its connection with it.
  Request big;
  big.method = "PUT";
  std::string data(1 << 20, 'z');
  base::StringBody body(data);
  big.body = &body;
  big.content_length = int64_t(data.size());
  big.url = s->BaseUrl() + "/x";
  auto resp = client.Do(base::Context::Background(), big);
  ASSERT_TRUE(resp);
  char buf[10];
  // Takes at most 10 bytes of a 1 MiB echo. The rest is still on its way, and on a reused
  // connection it would be read as the start of the next answer.
  resp->body->Read(buf, sizeof buf);
  resp->body->Close();
  Request again;
  again.url = s->BaseUrl() + "/x";
  auto r2 = client.Do(base::Context::Background(), again);
  ASSERT_TRUE(r2);
  ReadAll(*r2->body);
  // The big request still went over the first connection; only the request after Close needed a
  // second one.
  EXPECT_EQ(s->AcceptedConnections(), 2u);
}

TEST(HttpClient, IdleConnectionsCloseAfterTheIdleLimit) {
  auto s = Start();
  // Time moves only through Advance, so the idle limit is tested without sleeping.
  base::FakeClock clock;
  Options o;
  o.clock = &clock;
  o.idle_conn_timeout = 60s;
  Client client(o);
  // A failing ASSERT in here leaves the lambda only, not the test.
  auto get = [&] {
    Request req;
    req.url = s->BaseUrl() + "/x";
    auto resp = client.Do(base::Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().text();
    ReadAll(*resp->body);
  };
  get();
  clock.Advance(59s);
  get();  // still idle within the limit: reused
  EXPECT_EQ(s->AcceptedConnections(), 1u);
  // The connection was last used at 59s, so at 119s it has been idle for exactly the 60s limit.
  clock.Advance(60s);  // the sweep closes it
  get();
  EXPECT_EQ(s->AcceptedConnections(), 2u);
  client.CloseIdleConnections();
  get();
  EXPECT_EQ(s->AcceptedConnections(), 3u);
}

TEST(HttpClient, ChunkedAnswersAndTheHeaderLimit) {
  loopback_http::Server peer;
  Options o;
  o.max_response_header_bytes = 4096;
  Client client(o);
  // Repeated so that later rounds can use a connection on which a chunked body has already ended;
  // leftover bytes of its framing would spoil the next answer.
  for (int i = 0; i < 3; ++i) {
    Request req;
    req.url = peer.Url("/chunked");
    auto resp = client.Do(base::Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().text();
    // A chunked answer does not announce its size, so both the response and its body report -1.
    EXPECT_EQ(resp->content_length, -1);
    EXPECT_EQ(resp->body->Remaining(), -1);
    EXPECT_EQ(ReadAll(*resp->body), "onetwothree");
  }
  Request empty;
  empty.url = peer.Url("/empty");
  auto resp = client.Do(base::Context::Background(), empty);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status_code, 204);
  // A 204 has no body by definition, but the pointer is still set and the first read gives the
  // end.
  EXPECT_EQ(ReadAll(*resp->body), "");

  auto big = Start(false, [](fakehttp::Request&) {
    fakehttp::Response r;
    // 8000 bytes in one value are well over the 4096 allowed above, so Do itself has to fail.
    r.SetHeader("X-Big", std::string(8000, 'h'));
    return r;
  });
  Request req;
  req.url = big->BaseUrl() + "/x";
  resp = client.Do(base::Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().text().find("header limit exceeded"), std::string::npos) << resp.error().text();
}

TEST(HttpClient, ReplaysOnAFreshConnectionWhenTheIdleOneWasClosed) {
  // The server closes every connection after its answer, without saying so.
  auto s = Start(false, [](fakehttp::Request&) {
    fakehttp::Response r;
    r.SetBody("ok");
    return r;
  });
  s->faults().Add([] {
    Rule r;
    r.times = -1;
    r.reset_after = 2;  // all of the body "ok", then the reset
    return r;
  }());
  Client client;
  // Each answer arrives complete, so its connection goes to the pool although the server resets
  // it. The next request may then pick a dead connection, and Do must dial again instead of
  // passing that error on.
  for (int i = 0; i < 3; ++i) {
    Request req;
    req.url = s->BaseUrl() + "/x";
    auto resp = client.Do(base::Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(ReadAll(*resp->body), "ok");
  }
  // One connection for each of the three requests: none of the reset ones could serve twice.
  EXPECT_EQ(s->AcceptedConnections(), 3u);
}

TEST(HttpClient, TimeLimitsOfEachPhase) {
  struct Case {
    const char* name;
    Rule rule;
    Options opt;
    // Bytes to send: 0 makes the request a GET without a body, any other size a PUT.
    size_t upload;
    bool read_body;
    std::string want_text;
  };
  Options short_read;
  short_read.read_timeout = 2s;  // the header must come within it, on a loaded machine too
  Options short_write;
  short_write.write_timeout = 300ms;
  Options short_header;
  short_header.response_header_timeout = 300ms;
  Rule stall_body;
  // The header and 10 of the 100000 body bytes get through, so Do succeeds and the time-out
  // strikes while the body is read.
  stall_body.stall_after = 10;
  stall_body.stall = fakehttp::Delay::Hold();
  Rule never_read;
  // The server holds before it reads the headers. The 64 MiB upload is meant to overfill the
  // socket buffers, so that a write blocks until its limit.
  never_read.before_headers = fakehttp::Delay::Hold();
  Rule no_answer;
  // The request is taken in full but not answered, which leaves only the response header limit to
  // end the wait.
  no_answer.after_body = fakehttp::Delay::Hold();
  Case cases[] = {
      {"stalled body read", stall_body, short_read, 0, true, "read tcp 127.0.0.1:"},
      {"stalled write", never_read, short_write, 64 << 20, false, "write tcp 127.0.0.1:"},
      {"missing response header", no_answer, short_header, 0, false, "net/http: timeout awaiting response headers"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Start(false, [](fakehttp::Request&) {
      fakehttp::Response r;
      r.SetBody(std::string(100000, 'b'));
      return r;
    });
    s->faults().Add(c.rule);
    Client client(c.opt);
    std::string data(c.upload, 'u');
    base::StringBody body(data);
    Request req;
    req.method = c.upload ? "PUT" : "GET";
    req.url = s->BaseUrl() + "/x";
    if (c.upload) {
      req.body = &body;
      req.content_length = int64_t(data.size());
    }
    base::Error err;
    auto resp = client.Do(base::Context::Background(), req);
    if (!resp) {
      err = resp.error();
    } else {
      // An answer is right only for the stalled body; in the other cases Do had to fail.
      ASSERT_TRUE(c.read_body) << "answered";
      err = base::ReadUpTo(*resp->body, SIZE_MAX).err;
    }
    // Released ahead of the ASSERT below, which may leave the test.
    s->ReleaseHeld();
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::IsTimeout(err)) << err.text();
    EXPECT_NE(err.text().find(c.want_text), std::string::npos) << err.text();
    // The text alone is not enough: callers recognise network failures by their type, so time-outs
    // must carry it too.
    EXPECT_NE(base::As<base::NetError>(err), nullptr);
  }
}

TEST(HttpClient, ExpectContinue) {
  std::string data(100000, 'e');
  struct Case {
    const char* name;
    Rule rule;
    base::Duration wait;  // for "100 Continue"
    int status;
    uint64_t body_read;
  };
  Rule no_continue;
  no_continue.no_continue = true;
  Rule refuse;
  refuse.status = 403;
  refuse.early = true;
  // The 60s waits make sure the server's reply decides the outcome, not the clock. If the wait ran
  // out in the 403 case, the body would be sent and body_read would no longer be 0.
  Case cases[] = {
      {"100 Continue, then the body", Rule{.times = 0}, 60s, 200, data.size()},
      {"no interim answer: the body after the wait", no_continue, 200ms, 200, data.size()},
      {"403 at once: the body stays here", refuse, 60s, 403, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Start();
    s->faults().Add(c.rule);
    Options o;
    o.expect_continue_timeout = c.wait;
    Client client(o);
    base::StringBody body(data);
    Request req;
    req.method = "PUT";
    req.url = s->BaseUrl() + "/x";
    req.header.Set("Expect", "100-continue");
    req.body = &body;
    req.content_length = int64_t(data.size());
    auto resp = client.Do(base::Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status_code, c.status);
    base::ReadUpTo(*resp->body, SIZE_MAX);
    ASSERT_TRUE(s->WaitForRequests(1, kWait));
    EXPECT_EQ(s->Requests()[0].body_length, c.body_read);
    // Shows how far the caller's body was consumed: after the 403 all 100000 bytes remain, so it
    // can be sent again without a rewind.
    EXPECT_EQ(body.Remaining(), int64_t(data.size() - c.body_read));
  }
}

TEST(HttpClient, RedirectsComeBackAndTheEnvironmentProxyIsIgnored) {
  auto s = Start(false, [](fakehttp::Request&) {
    fakehttp::Response r;
    r.status = 302;
    r.SetHeader("Location", "/elsewhere");
    return r;
  });
  // Port 1 is expected to have no listener, so a client that used the proxy would fail to connect.
  // The variables are set before the Client exists, which covers a lookup at construction as well
  // as one per request.
  setenv("https_proxy", "http://127.0.0.1:1", 1);
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  Client client;
  Request req;
  req.url = s->BaseUrl() + "/x";
  auto resp = client.Do(base::Context::Background(), req);
  // Unset before the first ASSERT, so that a failure here does not leak the proxy into later
  // tests.
  unsetenv("https_proxy");
  unsetenv("http_proxy");
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status_code, 302);
  EXPECT_EQ(resp->header.Get("Location"), "/elsewhere");
  // A followed redirect would show up as a second request for /elsewhere.
  EXPECT_EQ(s->Requests().size(), 1u);
}

TEST(HttpClient, CertificateChecks) {
  auto s = Start(true);
  auto other = Start(true);  // another test authority
  struct Case {
    const char* name;
    std::string host;
    std::vector<std::string> roots;
    std::string want;  // empty: succeeds
    bool extra = false;  // s's authority in extra_cas
  } cases[] = {
      {"trusted authority, IP name", "127.0.0.1", {s->ca_pem()}, ""},
      {"trusted authority, DNS name", "zorb.test", {s->ca_pem()}, ""},
      {"authority added to the system's", "zorb.test", {}, "", true},
      {"unknown authority", "127.0.0.1", {other->ca_pem()}, "tls: failed to verify certificate"},
      {"system store only", "127.0.0.1", {}, "tls: failed to verify certificate"},
      {"wrong host name", "wrong.test", {s->ca_pem()}, "tls: failed to verify certificate: hostname mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    // An empty list keeps the system trust store in use, which does not hold the test authority.
    o.tls.root_cas = c.roots;
    if (c.extra) o.tls.extra_cas = {s->ca_pem()};
    // Lets zorb.test and wrong.test reach the local server without DNS. Both rows trust the same
    // authority, so only the name can make the second one fail.
    o.dialer = std::make_shared<LoopbackDialer>();
    Client client(o);
    Request req;
    req.url = "https://" + c.host + ":" + std::to_string(s->port()) + "/x";
    auto resp = client.Do(base::Context::Background(), req);
    if (c.want.empty()) {
      ASSERT_TRUE(resp) << resp.error().text();
      EXPECT_EQ(resp->status_code, 200);
    } else {
      ASSERT_FALSE(resp);
      EXPECT_NE(resp.error().text().find(c.want), std::string::npos) << resp.error().text();
    }
  }
}

TEST(HttpClient, CancelEndsAWaitAtOnce) {
  auto s = Start();
  Rule hold;
  hold.after_body = fakehttp::Delay::Hold();
  s->faults().Add(hold);
  Client client;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([&, cancel = cancel] {
    // Cancels only once the server holds the request, so Do is already under way. EXPECT rather
    // than ASSERT lets cancel run even if the wait fails; without it Do could block for good, as
    // the default options set no response header limit.
    EXPECT_TRUE(s->WaitForHeld(1, kWait));
    cancel();
  });
  Request req;
  req.url = s->BaseUrl() + "/x";
  auto resp = client.Do(ctx, req);
  // Joined before any ASSERT can return, because destroying a joinable std::thread ends the
  // process.
  t.join();
  s->ReleaseHeld();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), base::Canceled)) << resp.error().text();
}

TEST(HttpClient, RefusesBadInput) {
  Client client;
  struct Case {
    const char* name;
    std::string url;
    std::string header_value;
    std::string want;
  } cases[] = {
      {"scheme", "ftp://h/x", "v", "unsupported protocol scheme \"ftp\""},
      {"no scheme", "h/x", "v", "missing protocol scheme"},
      {"header injection", "http://127.0.0.1:1/x", "v\r\nX-Evil: 1", "invalid header field value for \"X-H\""},
      {"space in target", "http://127.0.0.1:1/a b", "v", "invalid character"},
  };
  // Two rows name a port where a dial would be refused. Getting the expected text instead shows
  // that the input was rejected first. Sent as is, the line break in the header value would start
  // a second header, X-Evil.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.url = c.url;
    req.header.Set("X-H", c.header_value);
    auto resp = client.Do(base::Context::Background(), req);
    ASSERT_FALSE(resp);
    EXPECT_NE(resp.error().text().find(c.want), std::string::npos) << resp.error().text();
  }
}

TEST(HttpClient, ABodyShorterThanItsLengthFails) {
  auto s = Start();
  Client client;
  base::StringBody body("abc");
  Request req;
  req.method = "PUT";
  req.url = s->BaseUrl() + "/x";
  req.body = &body;
  // Promises 10 bytes where the body has 3. The server would go on waiting for the other 7, so the
  // client has to fail the request itself.
  req.content_length = 10;
  auto resp = client.Do(base::Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "http: ContentLength=10 with Body length 3");
}

TEST(HttpClient, DialFailuresAreNetworkErrors) {
  Options o;
  Client client(o);
  Request req;
  req.url = "http://127.0.0.1:1/x";
  auto resp = client.Do(base::Context::Background(), req);
  ASSERT_FALSE(resp);
  // Port 1 is expected to be closed on the test machine. The last part is the system's own text
  // for ECONNREFUSED.
  EXPECT_EQ(resp.error().text(), "dial tcp 127.0.0.1:1: connect: Connection refused");
  EXPECT_EQ(base::ErrnoOf(resp.error()), ECONNREFUSED);
  EXPECT_NE(base::As<base::NetOpError>(resp.error()), nullptr);

  // The .invalid domain is reserved and never resolves, so the failure comes from the lookup and
  // not from a connect.
  req.url = "http://no-such-host.invalid/x";
  resp = client.Do(base::Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_NE(base::As<base::DNSError>(resp.error()), nullptr) << resp.error().text();
}

TEST(HttpClient, ParallelRequestsShareThePool) {
  auto s = Start(true);
  Options o;
  o.tls.root_cas = {s->ca_pem()};
  // Must not be below the 8 open connections allowed. With the default of 2, surplus connections
  // would be closed on return and dialed again, pushing the accepted count past 8.
  o.max_idle_conns_per_host = 64;
  o.max_conns_per_host = 8;
  Client client(o);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // 16 threads compete for 8 connections, so some have to wait until another thread has read its
  // answer to the end.
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        std::string data(5000, 'p');
        base::StringBody body(data);
        Request req;
        req.method = "PUT";
        req.url = s->BaseUrl() + "/x";
        req.body = &body;
        req.content_length = int64_t(data.size());
        auto resp = client.Do(base::Context::Background(), req);
        // Failures are not reported from the threads; they show as a count below 16 * 20 = 320.
        if (resp && base::ReadUpTo(*resp->body, SIZE_MAX).data == data) ok.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 16 * 20);
  // Counts connections over the whole run, not just those open at one time, so it checks reuse as
  // well as the limit.
  EXPECT_LE(s->AcceptedConnections(), 8u);
}

}  // namespace
}  // namespace zorb::http
