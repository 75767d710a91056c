/*
 * Runs the host on a free loopback port with a lambda as its handler, then talks to it over real
 * sockets and checks both ends of each exchange. A lambda runs on a connection task, so what it
 * records in the test's locals is guarded by a mutex or read only after Stop has waited for the
 * tasks. Ordinary requests go through the fakehttp client, while pipelined, truncated or malformed
 * ones are written byte for byte over a raw socket. Those locals are declared before the host, so
 * they are destroyed after it, once its destructor has waited for the tasks that use them.
 */
#include "orvel-drive/client/proxy/s3/host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "testing/fakehttp/client.h"

namespace orveldrive::s3 {
namespace {

// The host calls this from several connection tasks at once, and they share the one fn_, so
// whatever the function captures needs its own locking.
class FuncHandler final : public Handler {
 public:
  explicit FuncHandler(std::function<void(ResponseWriter&, Request&)> fn) : fn_(std::move(fn)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { fn_(w, r); }

 private:
  std::function<void(ResponseWriter&, Request&)> fn_;
};

// Expects a clean end of body. The check is an EXPECT because gtest's ASSERT macros return without
// a value and so cannot be used in a function that returns a string.
std::string ReadBody(Request& r) {
  if (!r.body) return "";
  base::ReadAllResult all = base::ReadUpTo(*r.body, SIZE_MAX);
  EXPECT_FALSE(all.err) << all.err.text();
  return all.data;
}

// Gives null when the host did not start, after recording the failure. With the default options
// the port is 0, so tests running side by side do not compete for a port number.
std::unique_ptr<Host> StartHost(std::function<void(ResponseWriter&, Request&)> fn, HostOptions o = {}) {
  auto h = Host::Start(std::make_shared<FuncHandler>(std::move(fn)), o);
  EXPECT_TRUE(h.ok()) << h.error().text();
  return h.ok() ? std::move(*h) : nullptr;
}

// A raw connection for exchanges the client cannot express.
class Raw {
 public:
  explicit Raw(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A host that never answers fails the test instead of hanging it.
    timeval limit{.tv_sec = 120, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Raw() { ::close(fd_); }
  // MSG_NOSIGNAL turns a send to a connection the host has closed into a failed assertion instead
  // of a SIGPIPE that would end the test process.
  void Send(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // Closes only the sending half: the host reads end of stream, yet its answer can still be
  // received.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Reads until the received text holds needle (or the peer closes).
  std::string ReadUntil(std::string_view needle) {
    while (got_.find(needle) == std::string::npos) {
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is the peer's close, and a negative value is an error or the receive limit running
      // out. Either way the caller gets the text so far, and its own checks show what is missing.
      if (n <= 0) break;
      got_.append(buf, size_t(n));
    }
    // Returns the text through the end of needle and keeps the rest for the next call, so two
    // answers that arrive in one packet can still be examined one after the other.
    size_t at = got_.find(needle);
    size_t end = at == std::string::npos ? got_.size() : at + needle.size();
    std::string out = got_.substr(0, end);
    got_.erase(0, end);
    return out;
  }
  // Everything until the peer closes.
  std::string ReadToEnd() { return ReadUntil(std::string_view("\x01\x02never", 7)); }

 private:
  int fd_ = -1;
  std::string got_;
};

TEST(Host, RequestFieldsReachTheHandler) {
  std::mutex mu;
  Request seen;
  std::string body;
  auto host = StartHost([&](ResponseWriter& w, Request& r) {
    std::string b = ReadBody(r);
    std::lock_guard lock(mu);
    seen = r;
    // The body object lives on the connection task's stack only while the request is served, so
    // the copy must not keep a pointer to it.
    seen.body = nullptr;
    body = b;
    w.WriteHeader(204);
  });
  fakehttp::ClientRequest req;
  req.method = "PUT";
  req.target = "/docs/a%20b/c?X-Amz-Signature=s&flag&x=1&x=2";
  req.headers = {{"Host", "docs.localhost:9"}, {"x-zorb-meta-owner", "me"}, {"Content-Length", "5"}};
  req.body = "hello";
  auto res = fakehttp::RoundTrip(host->port(), req);
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->status, 204);
  // The 204 goes out inside WriteHeader while the handler still holds mu, so the client may have
  // its answer before the handler returns.
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.path, "/docs/a b/c");
  EXPECT_EQ(seen.EscapedPath(), "/docs/a%20b/c");
  EXPECT_TRUE(seen.query.Has("flag"));
  // Get yields the first of the repeated values, while All keeps both x=1 and x=2.
  EXPECT_EQ(seen.query.Get("x"), "1");
  EXPECT_EQ(seen.query.All().at("x").size(), 2u);
  EXPECT_EQ(seen.host, "docs.localhost:9");
  // Host is delivered in its own field and left out of the header collection.
  EXPECT_FALSE(seen.header.Has("Host"));
  EXPECT_EQ(seen.header.Get("X-Zorb-Meta-Owner"), "me");
  EXPECT_EQ(seen.content_length, 5);
  // The client's port is picked by the system, so only the address prefix can be compared.
  EXPECT_EQ(seen.remote_addr.rfind("127.0.0.1:", 0), 0u) << seen.remote_addr;
  EXPECT_EQ(body, "hello");
}

TEST(Host, ChunkedRequestBody) {
  std::mutex mu;
  Request seen;
  std::string body;
  auto host = StartHost([&](ResponseWriter& w, Request& r) {
    std::string b = ReadBody(r);
    std::lock_guard lock(mu);
    seen = r;
    body = b;
    w.Header().Set("Content-Length", std::to_string(b.size()));
    (void)w.Write(b);
  });
  Raw c(host->port());
  // Two chunks of 3 and 2 bytes, then the zero chunk that ends the body: the handler must see
  // "abcde" with no framing in it.
  c.Send("POST /b/k HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  std::string answer = c.ReadUntil("abcde");
  EXPECT_NE(answer.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << answer;
  std::lock_guard lock(mu);
  EXPECT_EQ(body, "abcde");
  // A chunked body has no length known in advance, unlike a request without a body, for which the
  // host sets 0.
  EXPECT_EQ(seen.content_length, -1);
  EXPECT_EQ(seen.transfer_encoding, std::vector<std::string>{"chunked"});
}

// Reads a body in reads of at most piece bytes, as a handler passing it on
// would; the text of the error that ended it ("" for a clean end).
struct PiecewiseRead {
  std::string data;
  std::string end;
  // Remaining returns 0 or more, or -1 for an unknown length, so -2 marks a field that was never
  // filled in.
  int64_t remaining_before = -2;
  int64_t remaining_after = -2;
};

PiecewiseRead ReadInPieces(Request& r, size_t piece) {
  PiecewiseRead out;
  out.remaining_before = r.body->Remaining();
  std::string buf(piece, '\0');
  while (true) {
    base::IOResult rd = r.body->Read(buf.data(), piece);
    EXPECT_LE(rd.n, piece);
    // Appended before the error is looked at, since a read may return bytes and an error together.
    out.data.append(buf.data(), rd.n);
    if (rd.err) {
      if (!base::Is(rd.err, base::ErrEOF)) out.end = rd.err.text();
      break;
    }
  }
  out.remaining_after = r.body->Remaining();
  return out;
}

TEST(Host, DeclaredLengthBodiesArriveWholeAndLeaveTheNextRequest) {
  std::string big(3 << 20, '\0');
  uint32_t x = 12345;
  // A fixed-seed generator fills the body with varied bytes, so a lost, repeated or misplaced
  // piece shows up in the comparison, and each run sends the same data.
  for (char& c : big) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  struct Case {
    const char* name;
    std::string body;
    size_t piece;      // the handler's read size
    size_t send_step;  // the client's send size; 0: header, body and the next request in one send
  };
  // In "small reads", 20 bytes are taken at most 3 at a time. After six full reads 2 bytes are
  // left, and the host asks for min(3, 2) = 2, so the "P" of the next PUT stays in its buffer.
  const Case cases[] = {
      {"with the header and the next request", "hello", 64 << 10, 0},
      {"small reads", "0123456789abcdefghij", 3, 0},
      {"byte by byte sends", "pieces of a body", 5, 1},
      {"large body, large reads", big, 512 << 10, 0},
      {"large body, small sends", big, 100000, 4093},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::mutex mu;
    std::vector<PiecewiseRead> reads;
    auto host = StartHost([&](ResponseWriter& w, Request& r) {
      PiecewiseRead rd = ReadInPieces(r, tc.piece);
      w.Header().Set("X-Got", std::to_string(rd.data.size()));
      w.Header().Set("Content-Length", "0");
      w.WriteHeader(200);
      std::lock_guard lock(mu);
      reads.push_back(std::move(rd));
    });
    Raw c(host->port());
    std::string first = "PUT /a HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(tc.body.size()) + "\r\n\r\n";
    std::string next = "PUT /b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz";
    if (tc.send_step == 0) {
      c.Send(first + tc.body + next);
    } else {
      c.Send(first);
      for (size_t at = 0; at < tc.body.size(); at += tc.send_step) c.Send(std::string_view(tc.body).substr(at, tc.send_step));
      c.Send(next);
    }
    // The line end in the needle matters: the large body's answer says "X-Got: 3145728", which a
    // bare "X-Got: 3" would match too early.
    std::string answers = c.ReadUntil("X-Got: 3\r\n");
    EXPECT_EQ(answers.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answers;
    EXPECT_NE(answers.find("X-Got: " + std::to_string(tc.body.size()) + "\r\n"), std::string::npos) << answers;
    // The handler stores its result after the answer has gone out. Stop waits for the connection
    // task, so both entries are present and reads can be used without the lock.
    host->Stop();
    ASSERT_EQ(reads.size(), 2u);
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes rather than megabytes of
    // data.
    EXPECT_TRUE(reads[0].data == tc.body) << reads[0].data.size() << " bytes of " << tc.body.size();
    EXPECT_EQ(reads[0].end, "");
    EXPECT_EQ(reads[0].remaining_before, int64_t(tc.body.size()));
    EXPECT_EQ(reads[0].remaining_after, 0);
    EXPECT_EQ(reads[1].data, "xyz");
    EXPECT_EQ(reads[1].end, "");
  }
}

TEST(Host, TruncatedDeclaredBodyEndsInUnexpectedEOF) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<PiecewiseRead> read;
  auto host = StartHost([&](ResponseWriter& w, Request& r) {
    PiecewiseRead rd = ReadInPieces(r, 64 << 10);
    {
      std::lock_guard lock(mu);
      read = rd;
    }
    cv.notify_all();
    w.WriteHeader(400);
  });
  Raw c(host->port());
  c.Send("PUT /a HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabcd");
  // The host gets 4 of the 10 declared bytes and then end of stream, which leaves 10 - 4 = 6
  // remaining and makes the read end in ErrUnexpectedEOF.
  c.ShutdownWrite();
  std::string answer = c.ReadToEnd();
  EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return read.has_value(); }));
  EXPECT_EQ(read->data, "abcd");
  EXPECT_EQ(read->end, base::ErrUnexpectedEOF.text());
  EXPECT_EQ(read->remaining_before, 10);
  EXPECT_EQ(read->remaining_after, 6);
}

TEST(Host, ResponseFraming) {
  auto host = StartHost([](ResponseWriter& w, Request& r) {
    if (r.path == "/chunked") {
      // No length is set, so the first Write sends a 200 header with chunked encoding, and each
      // call becomes one chunk.
      for (const char* piece : {"one,", "two,", "three"}) ASSERT_FALSE(w.Write(piece));
    } else if (r.path == "/length") {
      w.Header().Set("Content-Length", "5");
      w.Header().Set("Transfer-Encoding", "identity");  // never passed on
      w.WriteHeader(206);
      (void)w.Write("hello");
    } else if (r.path == "/head") {
      // The declared 11 goes out although the text below has 15 bytes: for HEAD, Write returns
      // before it compares the body with the length.
      w.Header().Set("Content-Length", "11");
      w.Header().Append("x-zorb-meta-owner", "me");
      (void)w.Write("not sent at all");
    }
  });
  auto client = fakehttp::Client::Connect(host->port());
  ASSERT_TRUE(client.ok());
  auto chunked = (*client)->Send({.target = "/chunked"});
  ASSERT_TRUE(chunked.ok()) << chunked.error().text();
  EXPECT_EQ(chunked->body, "one,two,three");
  EXPECT_EQ(chunked->Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(chunked->Header("Content-Length"), "");
  auto length = (*client)->Send({.target = "/length"});
  ASSERT_TRUE(length.ok());
  EXPECT_EQ(length->status, 206);
  EXPECT_EQ(length->body, "hello");
  EXPECT_EQ(length->Header("Transfer-Encoding"), "");

  Raw raw(host->port());
  // Both requests go out in one send, so the second answer directly follows the first and any
  // stray HEAD body would come before its status line.
  raw.Send("HEAD /head HTTP/1.1\r\nHost: h\r\n\r\nGET /length HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string first = raw.ReadUntil("\r\n\r\n");
  EXPECT_NE(first.find("Content-Length: 11\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("x-zorb-meta-owner: me\r\n"), std::string::npos) << first;
  // The next bytes are the second answer: the HEAD answer carried no body.
  std::string second = raw.ReadUntil("hello");
  EXPECT_EQ(second.rfind("HTTP/1.1 206", 0), 0u) << second;
}

TEST(Host, ExpectContinueAnsweredWhenTheBodyIsRead) {
  auto host = StartHost([](ResponseWriter& w, Request& r) {
    if (r.path == "/refuse") {
      w.WriteHeader(403);
      return;
    }
    if (r.path == "/late") {
      w.WriteHeader(202);
      // The final status has already gone out without "100 Continue", so the read must fail at
      // once; waiting for the 5 declared bytes would block, as the client never sends them.
      base::ReadAllResult rest = base::ReadUpTo(*r.body, SIZE_MAX);
      EXPECT_TRUE(base::Is(rest.err, base::ErrUnexpectedEOF)) << rest.err.text();
      return;
    }
    std::string b = ReadBody(r);
    w.Header().Set("Content-Length", std::to_string(b.size()));
    (void)w.Write(b);
  });
  {
    Raw c(host->port());
    c.Send("PUT /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    // The client holds the body back until this arrives, so the exchange moves on only because the
    // handler's first read sends it.
    EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    c.Send("hello");
    std::string answer = c.ReadUntil("hello");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  }
  {
    // Answered first, read afterwards: the body never comes, nothing waits.
    Raw c(host->port());
    c.Send("PUT /late HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    std::string answer = c.ReadToEnd();
    EXPECT_EQ(answer.rfind("HTTP/1.1 202 Accepted\r\n", 0), 0u) << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
  }
  {
    Raw c(host->port());
    c.Send("PUT /refuse HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    std::string answer = c.ReadToEnd();
    EXPECT_EQ(answer.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
    // The refused body was never sent, so the host cannot tell where a next request would begin
    // and gives the connection up.
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  }
}

TEST(Host, UnreadBodyIsDrainedAndTheConnectionKept) {
  auto host = StartHost([](ResponseWriter& w, Request&) { w.WriteHeader(200); });
  auto client = fakehttp::Client::Connect(host->port());
  ASSERT_TRUE(client.ok());
  for (int i = 0; i < 3; ++i) {
    // 100000 bytes is under the host's drain limit of 1 MiB. Left undrained, they would be parsed
    // as the start of the next request.
    auto res = (*client)->Send({.method = "PUT", .target = "/x", .body = std::string(100000, 'b')});
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_EQ(res->status, 200);
  }
}

TEST(Host, MalformedTargetsAre400) {
  auto host = StartHost([](ResponseWriter& w, Request&) { w.WriteHeader(200); });
  // The first target fails percent-decoding; the other two do not start with a slash and fail when
  // split into path and query. The handler is not called for them.
  for (const char* target : {"/a%zz", "nopath", "*"}) {
    Raw c(host->port());
    c.Send(std::string("GET ") + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c.ReadToEnd().rfind("HTTP/1.1 400", 0), 0u) << target;
  }
}

TEST(Host, BindsLoopbackOnly) {
  for (const char* addr : {"0.0.0.0", "192.0.2.7", "::", "2001:db8::1"}) {
    auto h = Host::Start(std::make_shared<FuncHandler>([](ResponseWriter&, Request&) {}), {.address = addr});
    ASSERT_FALSE(h.ok()) << addr;
    EXPECT_TRUE(base::Is(h.error(), ErrNotLoopback)) << h.error().text();
  }
  auto bad = Host::Start(std::make_shared<FuncHandler>([](ResponseWriter&, Request&) {}), {.address = "nonsense"});
  EXPECT_FALSE(bad.ok());
  auto other = StartHost([](ResponseWriter& w, Request&) { w.WriteHeader(204); }, {.address = "127.0.0.3"});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->BaseURL(), "http://127.0.0.3:" + std::to_string(other->port()));
}

TEST(Host, StopCancelsHandlersInProgress) {
  std::mutex mu;
  // The _any variant is needed because its waits accept a stop token, which lets cancelling the
  // request wake the handler.
  std::condition_variable_any cv;
  bool entered = false;
  base::Error seen;
  auto host = StartHost([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      entered = true;
    }
    cv.notify_all();
    std::unique_lock lock(mu);
    // Waits, as a storage call would, until the request is cancelled.
    cv.wait_for(lock, r.ctx.stop_token(), std::chrono::seconds(120), [] { return false; });
    seen = r.ctx.Err();
    w.WriteHeader(503);
  });
  Raw c(host->port());
  c.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered; }));
  }
  // Called with mu released: the woken handler has to take it again before it can finish, and Stop
  // waits for that handler.
  host->Stop();
  std::lock_guard lock(mu);
  EXPECT_TRUE(base::Is(seen, base::Canceled)) << seen.text();
}

TEST(Host, StopEndsIdleAndBusyConnections) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  auto host = StartHost([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      entered = true;
    }
    cv.notify_all();
    (void)base::ReadUpTo(*r.body, SIZE_MAX);  // waits for a body that never comes, until Stop
    w.WriteHeader(200);
  });
  Raw idle(host->port());
  Raw busy(host->port());
  busy.Send("PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabc");
  {
    std::unique_lock lock(mu);
    // Without this wait Stop could run before the request reached the handler, and no busy
    // connection would be tested.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered; }));
  }
  host->Stop();
  // A second call finds the host already stopping with no tasks left and returns; the destructor
  // later makes the same call.
  host->Stop();
  // A connection that never sent a request is closed without an answer, not even a 400.
  EXPECT_EQ(idle.ReadToEnd(), "");
}

}  // namespace
}  // namespace orveldrive::s3
