/*
 * Drives the fake server over real loopback connections and compares what reaches the client with
 * what the server logs. A test builds Options and a handler, starts a server, adds fault rules,
 * and then talks to it through the HTTP client or through a raw socket where exact bytes and the
 * way a connection ends matter. Tests of pauses put the request on a second thread, wait until the
 * server reports the pause, and release it from the main thread. Separate groups cover the URL
 * helpers and request bodies streamed into a sink.
 */
#include "testing/fakehttp/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "testing/fakehttp/client.h"
#include "testing/fakehttp/url.h"

namespace fakehttp {
namespace {

using base::seconds;

// Upper bound on waiting for another thread; a wait returns as soon as its condition holds, so
// this much time passes only when a test is failing.
constexpr auto kWait = std::chrono::seconds(10);

// Answers every request with its own method, target and body, plus a
// header naming the body's length.
Response Echo(Request& req) {
  Response r;
  r.SetHeader("X-Echo-Length", std::to_string(req.body.size()));
  r.SetHeader("Content-Type", "text/plain");
  r.SetBody(req.method + " " + req.target + " " + req.body);
  return r;
}

// The message after EXPECT_TRUE is evaluated on failure alone, so error() is not called on a
// successful result.
std::unique_ptr<Server> Start(Options opt = {}, Handler h = Echo) {
  auto s = Server::Start(std::move(opt), std::move(h));
  EXPECT_TRUE(s.ok()) << s.error().text();
  return std::move(*s);
}

// Makes one exchange on a connection of its own, so each call adds one to AcceptedConnections. A
// transport failure is recorded as a test failure and yields a default ClientResponse, which lets
// callers on a second thread go on and be joined.
ClientResponse Get(Server& s, const std::string& target, const std::string& method = "GET", std::string body = "") {
  ClientRequest req;
  req.method = method;
  req.target = target;
  req.body = std::move(body);
  auto r = RoundTrip(s.port(), req);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : ClientResponse{};
}

// A raw connection for what the client cannot show: interim answers,
// bytes before a reset.
class Raw {
 public:
  explicit Raw(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // errno is saved right after connect, before a later call can overwrite it; tests read it to
    // tell a refused connection from other failures.
    connect_errno_ = connected_ ? 0 : errno;
  }
  ~Raw() { ::close(fd_); }
  bool connected() const { return connected_; }
  int connect_errno() const { return connect_errno_; }
  // ASSERT_EQ needs a function returning void, and on failure it leaves Send, not the calling
  // test. MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
  // SIGPIPE that would end the test process.
  void Send(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // Reads until `want` bytes arrived or the stream ended; returns them and
  // the errno of the ending (0 for an orderly end).
  std::string Read(size_t want, int* err = nullptr) {
    std::string out;
    char buf[4096];
    while (out.size() < want) {
      // Never asks for more than is still wanted, so later bytes stay in the socket for the next
      // Read. A test can thus read 100 bytes of a body, act, and then read the rest.
      ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, want - out.size()), 0);
      if (n <= 0) {
        if (err) *err = n < 0 ? errno : 0;
        return out;
      }
      out.append(buf, size_t(n));
    }
    if (err) *err = 0;
    return out;
  }
  // The count is merely a cap out of reach here: the call returns when the server ends the
  // connection, and blocks on one kept alive.
  std::string ReadAll(int* err) { return Read(size_t(1) << 30, err); }
  // Reads up to and including the end of the response headers.
  std::string ReadHead() {
    std::string out;
    while (out.size() < 4 || out.compare(out.size() - 4, 4, "\r\n\r\n") != 0) {
      // One byte at a time, so that nothing of the body is consumed with the headers. An empty
      // result means the stream ended early, and the partial head is returned.
      std::string c = Read(1);
      if (c.empty()) break;
      out += c;
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  int connect_errno_ = 0;
};

TEST(ServerTest, AnswersAndLogsRequestsOnOneConnection) {
  auto s = Start();
  auto client = Client::Connect(s->port());
  ASSERT_TRUE(client.ok());
  for (int i = 0; i < 3; ++i) {
    ClientRequest req;
    req.method = "PUT";
    req.target = "/a%20b/" + std::to_string(i) + "?x=1";
    req.headers = {{"X-Custom", "v  w"}};
    // Bodies of 0, 10 and 20 bytes: the first round covers an empty body, and the next ones show
    // that each body was read to its exact end, or the following request on this connection would
    // be misread.
    req.body = std::string(size_t(i) * 10, 'z');
    auto r = (*client)->Send(req);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "PUT " + req.target + " " + req.body);
    EXPECT_EQ(r->Header("X-Echo-Length"), std::to_string(req.body.size()));
    EXPECT_FALSE(r->Header("Date").empty());
  }
  EXPECT_EQ(s->AcceptedConnections(), 1u);
  auto log = s->Requests();
  ASSERT_EQ(log.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(log[i].seq, i + 1);
    EXPECT_EQ(log[i].connection, 1u);
    EXPECT_EQ(log[i].method, "PUT");
    EXPECT_EQ(log[i].target, "/a%20b/" + std::to_string(i) + "?x=1");
    EXPECT_EQ(log[i].body_length, i * 10);
    EXPECT_EQ(log[i].status, 200);
    EXPECT_EQ(log[i].rule, -1);
    // The lookup ignores case, while the value keeps both of its inner spaces.
    EXPECT_EQ(FindHeader(log[i].headers, "x-custom").value_or(""), "v  w");
  }
}

TEST(ServerTest, AFixedPortServesAgainAfterARestartAndATakenOneIsRefused) {
  auto first = Start();
  const uint16_t port = first->port();
  Options same;
  same.port = port;
  // The first server still listens on this port, so a second start must fail, with an error that
  // names the port.
  auto taken = Server::Start(same, Echo);
  ASSERT_FALSE(taken.ok());
  EXPECT_NE(taken.error().text().find("port " + std::to_string(port)), std::string::npos) << taken.error().text();
  // The port must be given up before the next start can bind it.
  first->Stop();
  auto again = Start(same);
  EXPECT_EQ(again->port(), port);
  ClientRequest req;
  req.target = "/back";
  auto r = RoundTrip(port, req);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->body, "GET /back ");
}

TEST(ServerTest, HeadGetsTheLengthWithoutTheBytes) {
  auto s = Start({}, [](Request&) {
    Response r;
    r.SetBody(std::string(1234, 'x'));
    return r;
  });
  Raw raw(s->port());
  // Both requests go out in one write. Body bytes wrongly sent for the HEAD would land in front of
  // the second status line; "Connection: close" on the GET ends the stream so that ReadAll
  // returns.
  raw.Send("HEAD /x HTTP/1.1\r\nHost: h\r\n\r\nGET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  int err = 0;
  std::string all = raw.ReadAll(&err);
  size_t first = all.find("\r\n\r\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(all.substr(0, first).find("Content-Length: 1234"), std::string::npos);
  // The second answer follows the first's headers at once.
  EXPECT_EQ(all.compare(first + 4, 15, "HTTP/1.1 200 OK"), 0) << all.substr(0, first + 40);
  // What follows the second blank line is the GET's body: total size, less the offset of that
  // blank line, less its 4 bytes.
  EXPECT_EQ(all.size() - all.find("\r\n\r\n", first + 4) - 4, 1234u);
}

TEST(ServerTest, ContinueIsSentUnlessTheRuleWithholdsIt) {
  auto s = Start();
  {
    Raw raw(s->port());
    raw.Send("PUT /k HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    // The interim answer is exactly 25 bytes: 21 for the status line and 4 for the two line ends.
    // The body is sent only after it, as a waiting client would do.
    EXPECT_EQ(raw.Read(25), "HTTP/1.1 100 Continue\r\n\r\n");
    raw.Send("abc");
    EXPECT_EQ(raw.Read(15), "HTTP/1.1 200 OK");
  }
  Rule r;
  r.no_continue = true;
  s->faults().Add(r);
  Raw raw(s->port());
  // The body goes along with the headers, since no interim answer will come to wait for. The first
  // 15 bytes read are then already the final status line.
  raw.Send("PUT /k HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nabc");
  EXPECT_EQ(raw.Read(15), "HTTP/1.1 200 OK");
}

TEST(ServerTest, RulesActByMethodSubjectQueryAndAttempt) {
  Options opt;
  opt.decorate = [](const Request&, Response& r) { r.SetHeader("X-Decorated", "1"); };
  auto s = Start(opt);
  Rule busy;
  busy.method = "PUT";
  busy.pattern = "/dir/.*";
  // The rule acts on its 2nd and 3rd matching requests. Of the PUTs to /dir/a, b, c and d below, b
  // and c get the 503, while a and d reach the handler.
  busy.from = 2;
  busy.times = 2;
  busy.status = 503;
  busy.headers = {{"Retry-After", "3"}};
  busy.body = "{\"Code\":\"SlowDown\"}";
  EXPECT_EQ(s->faults().Add(busy), 0);
  Rule parts;
  parts.query_param = "partNumber";
  parts.times = -1;
  parts.status = 500;
  EXPECT_EQ(s->faults().Add(parts), 1);
  Rule edits;  // the handler still answers; headers changed
  edits.method = "GET";
  edits.pattern = "/edit";
  edits.headers = {{"X-Echo-Length", "999"}};
  edits.remove_headers = {"date", "Content-Type"};
  EXPECT_EQ(s->faults().Add(edits), 2);
  // An unclosed group is not a valid pattern, so Add reports -1 instead of an index.
  EXPECT_EQ(s->faults().Add(Rule{.pattern = "("}), -1);

  struct Case {
    std::string method, target;
    int status;
    int rule;
  };
  std::vector<Case> cases = {
      {"PUT", "/dir/a", 200, -1},            // attempt 1 of the busy rule
      {"GET", "/dir/a", 200, -1},            // another method
      {"PUT", "/dir/b", 503, 0},             // attempt 2
      {"PUT", "/other", 200, -1},            // another subject
      {"PUT", "/dir/c", 503, 0},             // attempt 3
      {"PUT", "/dir/d", 200, -1},            // past the rule's window
      {"PUT", "/p?uploadId=u&partNumber=1", 500, 1},
      {"PUT", "/p?uploadId=u&partNumber=2", 500, 1},
      {"PUT", "/p?uploadId=u", 200, -1},
      {"GET", "/edit", 200, 2},
  };
  for (const Case& c : cases) {
    auto r = Get(*s, c.target, c.method);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // Checked for the 503 and 500 answers too: decorate also runs on answers that a rule makes
    // without the handler.
    EXPECT_EQ(r.Header("X-Decorated"), "1") << c.target;
    if (c.status == 503) {
      EXPECT_EQ(r.Header("Retry-After"), "3");
      EXPECT_EQ(r.body, "{\"Code\":\"SlowDown\"}");
    }
  }
  auto edited = Get(*s, "/edit");
  // The handler's own value for an empty body, not the rule's 999.
  EXPECT_EQ(edited.Header("X-Echo-Length"), "0");  // the edit acted once
  auto log = s->Requests();
  ASSERT_EQ(log.size(), cases.size() + 1);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(log[i].rule, cases[i].rule) << cases[i].target;
  auto last_edit = Get(*s, "/edit");
  (void)last_edit;
  // Matched counts matching requests, including those outside the rule's window: four PUTs under
  // /dir/ though two were answered 503, and three GETs of /edit though one was edited.
  EXPECT_EQ(s->faults().Matched(0), 4);
  EXPECT_EQ(s->faults().Matched(1), 2);
  EXPECT_EQ(s->faults().Matched(2), 3);
  s->faults().Clear();
  s->faults().Add(edits);
  auto r = Get(*s, "/edit");
  EXPECT_EQ(r.Header("X-Echo-Length"), "999");
  // An absent header reads as an empty string. Date can be removed because the rule's edits come
  // after the server has added it, and the rule's "date" matches it despite the case.
  EXPECT_EQ(r.Header("Date"), "");
  EXPECT_EQ(r.Header("Content-Type"), "");
  EXPECT_EQ(r.Header("X-Decorated"), "1");
}

TEST(ServerTest, EarlyAnswerLeavesTheBodyUnsent) {
  auto s = Start();
  Rule r;
  r.status = 403;
  r.early = true;
  r.body = "denied";
  s->faults().Add(r);
  Raw raw(s->port());
  // Announces 100000 bytes and sends none of them; the 403 has to come in place of "100 Continue".
  raw.Send("PUT /k HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\nExpect: 100-continue\r\n\r\n");
  int err = 0;
  std::string all = raw.ReadAll(&err);
  EXPECT_EQ(all.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << all;
  // The connection cannot be reused: the server has not read the announced body, so it could not
  // tell where a next request begins.
  EXPECT_NE(all.find("Connection: close"), std::string::npos);
  EXPECT_EQ(all.substr(all.size() - 6), "denied");
  EXPECT_EQ(err, 0);
  ASSERT_EQ(s->Requests().size(), 1u);
  EXPECT_EQ(s->Requests()[0].body_length, 0u);
}

TEST(ServerTest, HeldAnswersWaitForRelease) {
  auto s = Start();
  Rule before;
  before.pattern = "/before";
  before.before_headers = Delay::Hold();
  s->faults().Add(before);
  Rule after;
  after.pattern = "/after";
  after.after_body = Delay::Hold();
  s->faults().Add(after);
  for (std::string path : {"/before", "/after"}) {
    std::atomic<int> status{0};
    // Get blocks until the answer arrives, so it needs its own thread. It writes to locals of this
    // round, which is why the thread is joined before the round ends.
    std::thread t([&] { status = Get(*s, path, "PUT", "body").status; });
    ASSERT_TRUE(s->WaitForHeld(1, kWait));
    EXPECT_EQ(status.load(), 0);
    // Held after the body: the request is read; held before: not yet.
    EXPECT_EQ(s->Requests().size(), 0u);
    s->ReleaseHeld();
    t.join();
    EXPECT_EQ(status.load(), 200);
    EXPECT_EQ(s->Held(), 0u);
    ASSERT_EQ(s->Requests().size(), 1u);
    EXPECT_EQ(s->Requests()[0].body_length, 4u);
    // Empties the log so that the next path again starts from zero entries.
    s->ClearRequests();
  }
}

TEST(ServerTest, TimedDelaysRunOnTheServersClock) {
  // Declared before the server, and so destroyed after it, because the server keeps a pointer to
  // this clock.
  base::FakeClock clock;
  Options opt;
  opt.clock = &clock;
  auto s = Start(opt);
  Rule r;
  r.before_headers = Delay::For(seconds(30));
  s->faults().Add(r);
  std::atomic<int> status{0};
  std::thread t([&] { status = Get(*s, "/x").status; });
  // The pause must be waiting on the clock before time moves. Advancing earlier would leave it to
  // start a full 30 seconds from the new time, with nothing to advance the clock again and
  // t.join() blocked.
  clock.WaitForTimers(1);
  EXPECT_EQ(status.load(), 0);
  clock.Advance(seconds(30));
  t.join();
  EXPECT_EQ(status.load(), 200);
}

TEST(ServerTest, BodiesAreCutOffStalledAndPaced) {
  const std::string body(10000, 'b');
  auto s = Start({}, [&](Request&) {
    Response r;
    r.SetBody(body);
    return r;
  });
  const std::string request = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
  // From a reset right after the headers (0) to one after the complete body (10000), where the
  // bytes all arrive and the connection still ends in a reset.
  for (uint64_t n : {uint64_t(0), uint64_t(1), uint64_t(4096), uint64_t(10000)}) {
    s->faults().Clear();
    Rule r;
    r.reset_after = n;
    s->faults().Add(r);
    Raw raw(s->port());
    raw.Send(request);
    int err = 0;
    std::string all = raw.ReadAll(&err);
    size_t head = all.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << n;
    EXPECT_EQ(all.size() - head - 4, n);
    EXPECT_EQ(err, ECONNRESET) << n;
  }
  s->faults().Clear();
  Rule reset;
  reset.reset_at_once = true;
  s->faults().Add(reset);
  {
    Raw raw(s->port());
    raw.Send(request);
    int err = 0;
    EXPECT_EQ(raw.ReadAll(&err), "");
    EXPECT_EQ(err, ECONNRESET);
    // A request that was reset without an answer is still logged, with status 0.
    EXPECT_EQ(s->Requests().back().status, 0);
  }
  s->faults().Clear();
  Rule stall;
  stall.stall_after = 100;
  stall.stall = Delay::Hold();
  stall.slow_chunk = 999;
  s->faults().Add(stall);
  Raw raw(s->port());
  raw.Send(request);
  EXPECT_NE(raw.ReadHead().find("Content-Length: 10000"), std::string::npos);
  EXPECT_EQ(raw.Read(100), body.substr(0, 100));
  ASSERT_TRUE(s->WaitForHeld(1, kWait));
  s->ReleaseHeld();
  // Asks for the exact 9900 bytes left; the connection stays open after the answer, so reading to
  // its end would block.
  std::string rest = raw.Read(body.size() - 100);
  EXPECT_EQ(rest, body.substr(100));
}

TEST(ServerTest, RefusesConnectionsForAWhile) {
  base::FakeClock clock;
  Options opt;
  opt.clock = &clock;
  auto s = Start(opt);
  uint16_t port = s->port();
  s->RefuseConnections();
  {
    Raw raw(port);
    EXPECT_FALSE(raw.connected());
    EXPECT_EQ(raw.connect_errno(), ECONNREFUSED);
  }
  s->AcceptConnections();
  EXPECT_EQ(s->port(), port);
  EXPECT_EQ(Get(*s, "/x").status, 200);
  s->RefuseConnectionsFor(seconds(5));
  EXPECT_FALSE(Raw(port).connected());
  clock.Advance(seconds(5));
  EXPECT_EQ(Get(*s, "/x").status, 200);
  // The two successful Gets; refused attempts do not count as accepted.
  EXPECT_EQ(s->AcceptedConnections(), 2u);
}

TEST(ServerTest, ServesTLSForTheCertificatesNames) {
  Options opt;
  opt.tls = true;
  opt.dns_names = {"zorb.test", "*.zorb.test"};
  auto s = Start(opt);
  ASSERT_FALSE(s->ca_pem().empty());
  EXPECT_EQ(s->BaseUrl().rfind("https://127.0.0.1:", 0), 0u);
  // "localhost" is in the certificate without being listed in dns_names, and "bucket-1.zorb.test"
  // is covered by the wildcard.
  for (std::string name : {"localhost", "zorb.test", "bucket-1.zorb.test"}) {
    auto c = Client::Connect(s->port(), true, s->ca_pem(), name);
    ASSERT_TRUE(c.ok()) << name << ": " << c.error().text();
    ClientRequest req;
    req.target = "/t";
    auto r = (*c)->Send(req);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->body, "GET /t ");
  }
  EXPECT_FALSE(Client::Connect(s->port(), true, s->ca_pem(), "other.test").ok());
  Options other = opt;
  auto s2 = Start(other);
  // The name is valid here, so the failure comes from the CA: each server makes its own, and the
  // second one's does not vouch for the first one's certificate.
  EXPECT_FALSE(Client::Connect(s->port(), true, s2->ca_pem(), "localhost").ok());
}

TEST(ServerTest, StopEndsHeldRequestsAndOpenConnections) {
  auto s = Start();
  Rule r;
  r.before_headers = Delay::Hold();
  s->faults().Add(r);
  std::atomic<bool> failed{false};
  std::thread t([&] {
    ClientRequest req;
    failed = !RoundTrip(s->port(), req).ok();
  });
  Raw idle(s->port());
  // Stop must find the request already paused; an earlier Stop could fail the client merely by
  // refusing its connection.
  ASSERT_TRUE(s->WaitForHeld(1, kWait));
  s->Stop();
  t.join();
  EXPECT_TRUE(failed.load());
  int err = 0;
  // That this returns at all shows that the idle connection, which never sent a request, was
  // closed by Stop.
  EXPECT_EQ(idle.ReadAll(&err), "");
}

TEST(ServerTest, RefusesOversizeBodiesAndSurvivesAThrowingHandler) {
  Options opt;
  opt.max_body = 10;
  auto s = Start(opt, [](Request& req) -> Response {
    if (req.target == "/throw") throw std::runtime_error("boom");
    return Echo(req);
  });
  // One byte over the limit is refused, while a body of exactly max_body bytes is accepted.
  EXPECT_EQ(Get(*s, "/x", "PUT", std::string(11, 'a')).status, 413);
  EXPECT_EQ(Get(*s, "/x", "PUT", std::string(10, 'a')).status, 200);
  auto r = Get(*s, "/throw");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "fakehttp: handler failed: boom");
}

TEST(ServerTest, ManyClientsAtOnce) {
  auto s = Start();
  constexpr int kClients = 8, kEach = 20;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int c = 0; c < kClients; ++c) {
    // The client number is captured by value, as the loop changes c while threads run. Failures
    // inside a thread just leave ok short of 160, which the check after the joins reports.
    threads.emplace_back([&, c] {
      auto client = Client::Connect(s->port());
      if (!client.ok()) return;
      for (int i = 0; i < kEach; ++i) {
        ClientRequest req;
        req.method = "POST";
        req.target = "/c" + std::to_string(c);
        req.body = std::to_string(i);
        auto r = (*client)->Send(req);
        if (r.ok() && r->body == "POST " + req.target + " " + req.body) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kClients * kEach);
  EXPECT_EQ(s->Requests().size(), size_t(kClients * kEach));
  EXPECT_EQ(s->AcceptedConnections(), uint64_t(kClients));
}

TEST(UrlTest, DecodesAndEncodes) {
  // The second argument decides whether "+" means a space; "%2B" decodes to a plus sign either
  // way. The "?" fallback makes a failed decode show up as a mismatch.
  EXPECT_EQ(PercentDecode("a%20b+c%2B", false).value_or("?"), "a b+c+");
  EXPECT_EQ(PercentDecode("a%20b+c%2B", true).value_or("?"), "a b c+");
  EXPECT_FALSE(PercentDecode("a%2", false));
  EXPECT_FALSE(PercentDecode("a%zz", false));
  // Order is kept, a name without "=" gets an empty value, and the empty piece between the two "&"
  // is dropped.
  auto q = ParseQuery("b=2&a&c=x+y%2F&&d=");
  ASSERT_TRUE(q);
  std::vector<std::pair<std::string, std::string>> want = {{"b", "2"}, {"a", ""}, {"c", "x y/"}, {"d", ""}};
  EXPECT_EQ(*q, want);
  EXPECT_FALSE(ParseQuery("a=%"));
  EXPECT_TRUE(QueryHasParam("uploads&x=1", "uploads"));
  // The name must match as a whole, not as a prefix of a longer one.
  EXPECT_FALSE(QueryHasParam("uploadsx=1", "uploads"));
  // The second argument keeps "/" unescaped. Other characters are escaped per UTF-8 byte, so "é"
  // becomes two escapes.
  EXPECT_EQ(PercentEncode("a b/~é", true), "a%20b/~%C3%A9");
  EXPECT_EQ(PercentEncode("a/b", false), "a%2Fb");
}

}  // namespace
}  // namespace fakehttp

namespace fakehttp {
namespace {

// Collects what the server hands it.
class Collect : public BodySink {
 public:
  // Space is not overridden and so returns null, which makes the server deliver every piece
  // through Write.
  void Write(std::string_view piece) override {
    data += piece;
    ++pieces;
  }
  std::string data;
  int pieces = 0;
};

TEST(BodySinkTest, TakesBodiesOfKnownLengthAndChunkedOnesInPlaceOfTheRequestBody) {
  Options opt;
  opt.body_sink = [](const Request& req) -> std::shared_ptr<BodySink> {
    // A null sink leaves the body in Request::body, the path the POST below takes.
    if (req.method != "PUT") return nullptr;
    return std::make_shared<Collect>();
  };
  auto s = Start(std::move(opt), [](Request& req) {
    Response r;
    // A null sink pointer casts to null, so the same handler reports either route by its prefix.
    auto* c = dynamic_cast<Collect*>(req.sink.get());
    r.SetBody((c ? "sink:" + c->data : "body:" + req.body) + " " + std::to_string(req.body_length));
    return r;
  });
  std::string big(3 << 20, 'b');  // more than one piece
  // A single odd byte in an otherwise uniform body makes pieces swapped or shifted around it
  // visible.
  big[12345] = 'x';
  ClientResponse r = Get(*s, "/k", "PUT", big);
  EXPECT_EQ(r.body, "sink:" + big + " " + std::to_string(big.size()));
  EXPECT_EQ(s->Requests().back().body_length, big.size());
  EXPECT_EQ(Get(*s, "/k", "POST", "small").body, "body:small 5");

  ClientRequest chunked;
  chunked.method = "PUT";
  chunked.target = "/c";
  chunked.headers = {{"Transfer-Encoding", "chunked"}};
  // Chunks of 3 and 2 bytes and the closing empty one, framed by hand. The sink and body_length
  // see the 5 bytes of content without the framing.
  chunked.body = "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  auto c = RoundTrip(s->port(), chunked);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->body, "sink:abcde 5");

  // The keep-alive connection goes on after a streamed body.
  auto client = Client::Connect(s->port());
  ASSERT_TRUE(client.ok());
  // The second answer holds "two" alone, because body_sink makes a new Collect for each request.
  for (const char* body : {"one", "two"}) {
    ClientRequest put;
    put.method = "PUT";
    put.target = "/k";
    put.body = body;
    auto got = (*client)->Send(put);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->body, std::string("sink:") + body + " 3");
  }
}

}  // namespace
}  // namespace fakehttp
