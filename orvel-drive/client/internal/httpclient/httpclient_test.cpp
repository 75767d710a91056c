#include "orvel-drive/client/internal/httpclient/httpclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "base/io.h"
#include "base/text.h"
#include "testing/fakehttp/server.h"

namespace orveldrive::httpclient {
namespace {

using fakehttp::Response;

constexpr auto kWait = std::chrono::seconds(10);

// A fake server whose handler sees every request; bodies are kept here
// (the server's own log keeps their lengths).
class TestServer {
 public:
  explicit TestServer(std::function<Response(fakehttp::Request&)> answer, fakehttp::Options opt = {})
      : answer_(std::move(answer)) {
    auto s = fakehttp::Server::Start(std::move(opt), [this](fakehttp::Request& r) {
      {
        std::lock_guard lock(mu_);
        got_.push_back(r);
      }
      return answer_(r);
    });
    EXPECT_TRUE(s.ok()) << s.error().text();
    server_ = std::move(*s);
  }
  fakehttp::Server& http() { return *server_; }
  std::string BaseURL() const { return server_->BaseUrl(); }
  std::vector<fakehttp::Request> Requests() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::function<Response(fakehttp::Request&)> answer_;
  std::mutex mu_;
  std::vector<fakehttp::Request> got_;
  std::unique_ptr<fakehttp::Server> server_;
};

Response Answer(int status, std::string body = {}, fakehttp::Headers headers = {}) {
  Response r;
  r.status = status;
  r.headers = std::move(headers);
  r.SetBody(std::move(body));
  return r;
}

std::vector<std::string> Values(const fakehttp::Request& r, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : r.headers) {
    if (base::EqualFoldASCII(n, name)) out.push_back(v);
  }
  return out;
}

Request Post(const std::string& url, std::string body = {}) {
  auto req = NewRequest("POST", url, std::move(body));
  EXPECT_TRUE(req.ok()) << req.error().text();
  return *req;
}

TEST(HTTPClientTest, PostCarriesBodyAndHeadersAndReadsTheAnswer) {
  TestServer server([](fakehttp::Request&) {
    return Answer(404, "missing", {{"X-Kelvo-Logid", "abc"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}});
  });
  Client client;
  Request req = Post(server.BaseURL() + "/v1/thing?x=1", R"({"a":1})");
  req.header.Set("Content-Type", "application/json");
  req.header.Add("X-Two", "one");
  req.header.Add("X-Two", "two");
  auto res = client.Do(base::Context::Background(), req);
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->status_text, "404 Not Found");
  EXPECT_EQ(res->header.Get("x-kelvo-logid"), "abc");
  EXPECT_EQ(res->header.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(res->body, "missing");
  EXPECT_FALSE(res->body_error);

  ASSERT_EQ(server.Requests().size(), 1u);
  fakehttp::Request got = server.Requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v1/thing?x=1");
  EXPECT_EQ(got.body, R"({"a":1})");
  EXPECT_EQ(Values(got, "content-type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(Values(got, "X-Two"), (std::vector<std::string>{"one", "two"}));
  // Nothing the caller did not ask for beyond Host and the length.
  EXPECT_FALSE(got.Header("Expect"));
  EXPECT_FALSE(got.Header("Accept"));
}

TEST(HTTPClientTest, NoContentTypeUnlessGivenAndEmptyBodies) {
  TestServer server([](fakehttp::Request&) { return Answer(204); });
  Client client;
  auto res = client.Do(base::Context::Background(), Post(server.BaseURL() + "/x"));
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(res->status_text, "204 No Content");
  EXPECT_EQ(res->body, "");
  fakehttp::Request got = server.Requests()[0];
  EXPECT_FALSE(got.Header("Content-Type"));
  EXPECT_EQ(got.Header("Content-Length").value_or(""), "0");
}

// Collects the body in pieces; its Begin sees the head, and it can refuse
// at either step.
class CollectingSink final : public BodySink {
 public:
  base::Error Begin(const httpclient::Response& head) override {
    status = head.status;
    begun++;
    return refuse_begin ? refusal : base::Error();
  }
  base::Error Write(std::string_view chunk) override {
    got.append(chunk);
    return got.size() > limit ? refusal : base::Error();
  }
  int status = 0;
  int begun = 0;
  bool refuse_begin = false;
  size_t limit = SIZE_MAX;
  std::string got;
  base::Error refusal = base::NewError("sink: enough");
};

TEST(HTTPClientTest, BodySinkTakesTheBodyAndItsErrorStopsTheTransfer) {
  const std::string body(300000, 'x');
  TestServer server([&](fakehttp::Request&) { return Answer(200, body); });
  Client client;
  auto get = NewRequest("GET", server.BaseURL() + "/big");
  ASSERT_TRUE(get.ok());

  CollectingSink all;
  auto res = client.Do(base::Context::Background(), *get, &all);
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(all.got, body);
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.begun, 1);

  CollectingSink at_head;
  at_head.refuse_begin = true;
  auto refused = client.Do(base::Context::Background(), *get, &at_head);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), at_head.refusal)) << refused.error().text();
  EXPECT_EQ(at_head.got, "");

  CollectingSink midway;
  midway.limit = 1000;
  auto stopped = client.Do(base::Context::Background(), *get, &midway);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().text(), "sink: enough");
  EXPECT_LT(midway.got.size(), body.size());
}

TEST(HTTPClientTest, ConnectionsAreReused) {
  TestServer server([](fakehttp::Request&) { return Answer(200, "ok"); });
  Client client;
  for (int i = 0; i < 3; ++i) {
    auto res = client.Do(base::Context::Background(), Post(server.BaseURL() + "/x", "b"));
    ASSERT_TRUE(res.ok()) << res.error().text();
  }
  EXPECT_EQ(server.http().AcceptedConnections(), 1u);
}

TEST(HTTPClientTest, ClientTimeOutWrapsDeadlineExceeded) {
  TestServer server([](fakehttp::Request&) { return Answer(200); });
  server.http().faults().Add(fakehttp::Rule{.before_headers = fakehttp::Delay::Hold()});
  Client client(Options{.timeout = std::chrono::milliseconds(200)});
  auto res = client.Do(base::Context::Background(), Post(server.BaseURL() + "/slow"));
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(base::Is(res.error(), base::DeadlineExceeded)) << res.error().text();
  EXPECT_TRUE(res.error().text().starts_with("Post \"" + server.BaseURL() + "/slow\": context deadline exceeded"))
      << res.error().text();
}

TEST(HTTPClientTest, CancellingTheContextEndsTheExchange) {
  TestServer server([](fakehttp::Request&) { return Answer(200); });
  server.http().faults().Add(fakehttp::Rule{.times = -1, .before_headers = fakehttp::Delay::Hold()});
  Client client;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    server.http().WaitForHeld(1, kWait);
    cancel();
  });
  auto res = client.Do(ctx, Post(server.BaseURL() + "/slow"));
  canceller.join();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(base::Is(res.error(), base::Canceled)) << res.error().text();

  // An already cancelled context sends nothing.
  server.http().ClearRequests();
  auto again = client.Do(ctx, Post(server.BaseURL() + "/slow"));
  EXPECT_TRUE(base::Is(again.error(), base::Canceled));
  EXPECT_TRUE(server.http().Requests().empty());
}

TEST(HTTPClientTest, TransportFailures) {
  TestServer server([](fakehttp::Request&) { return Answer(200, "0123456789"); });
  server.http().RefuseConnections();
  Client client;
  auto refused = client.Do(base::Context::Background(), Post(server.BaseURL() + "/x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(base::ErrnoOf(refused.error()), ECONNREFUSED) << refused.error().text();
  server.http().AcceptConnections();

  server.http().faults().Add(fakehttp::Rule{.pattern = "/reset", .reset_at_once = true});
  server.http().faults().Add(fakehttp::Rule{.pattern = "/cut", .reset_after = 4});
  auto reset = client.Do(base::Context::Background(), Post(server.BaseURL() + "/reset"));
  ASSERT_FALSE(reset.ok());
  EXPECT_TRUE(reset.error().text().starts_with("Post \"")) << reset.error().text();

  // The answer began: status and partial body with the failure beside them.
  auto cut = client.Do(base::Context::Background(), Post(server.BaseURL() + "/cut"));
  ASSERT_TRUE(cut.ok()) << cut.error().text();
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body, "0123");
  EXPECT_TRUE(cut->body_error);
}

TEST(HTTPClientTest, HeaderValuesWithLineBreaksAreRefused) {
  TestServer server([](fakehttp::Request&) { return Answer(200); });
  Client client;
  for (std::string bad : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    Request req = Post(server.BaseURL() + "/x");
    req.header.Set("Cookie", bad);
    auto res = client.Do(base::Context::Background(), req);
    ASSERT_FALSE(res.ok());
    EXPECT_NE(res.error().text().find("invalid value of header \"Cookie\""), std::string::npos) << res.error().text();
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST(HTTPClientTest, TLSWithTestAuthorityAndConnectTo) {
  TestServer server([](fakehttp::Request&) { return Answer(200, "secure"); },
                    fakehttp::Options{.tls = true, .dns_names = {"backend.example.test"}});
  const std::string port = std::to_string(server.http().port());

  Client untrusting;
  auto refused = untrusting.Do(base::Context::Background(), Post(server.BaseURL() + "/x"));
  EXPECT_FALSE(refused.ok()) << "a certificate of an unknown authority is refused";

  Client client(Options{.ca_file = server.http().ca_file(),
                        .connect_to = {"backend.example.test:" + port + ":127.0.0.1:" + port}});
  auto direct = client.Do(base::Context::Background(), Post(server.BaseURL() + "/x"));
  ASSERT_TRUE(direct.ok()) << direct.error().text();
  EXPECT_EQ(direct->body, "secure");
  auto named = client.Do(base::Context::Background(), Post("https://backend.example.test:" + port + "/named"));
  ASSERT_TRUE(named.ok()) << named.error().text();
  EXPECT_EQ(server.Requests().back().Header("Host").value_or(""), "backend.example.test:" + port);
}

TEST(HTTPClientTest, NewRequestRefusesUnusableURLs) {
  for (const char* url : {"", "/v1/drive/x", "ftp://host/x", "http://", "not a url"}) {
    auto req = NewRequest("POST", url);
    ASSERT_FALSE(req.ok()) << url;
    EXPECT_TRUE(req.error().text().starts_with(std::string("parse \"") + url + "\": ")) << req.error().text();
  }
  EXPECT_TRUE(NewRequest("POST", "https://api.example.test/v1").ok());
  EXPECT_FALSE(NewRequest("PO ST", "https://api.example.test/v1").ok());
}

TEST(HTTPClientTest, SecureOrLoopback) {
  struct Case {
    const char* url;
    bool want;
  } cases[] = {
      {"https://api.example.test", true},   {"https://10.0.0.1:8443/x", true},
      {"http://127.0.0.1:8080", true},      {"http://127.9.8.7/x", true},
      {"http://localhost:1/x", true},       {"http://LocalHost/x", true},
      {"http://[::1]:80/x", true},          {"http://[::ffff:127.0.0.1]/x", true},
      {"http://api.example.test/x", false}, {"http://10.0.0.1/x", false},
      {"http://128.0.0.1/x", false},        {"http://localhost.example.test/x", false},
      {"http://[::2]/x", false},            {"ftp://127.0.0.1/x", false},
      {"", false},                          {"127.0.0.1:80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SecureOrLoopback(c.url), c.want) << c.url;
}

TEST(HTTPClientTest, WithoutUserinfoKeepsNoCredentialForLogs) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://api.example.test/v1", "http://api.example.test/v1"},
      {"http://alice:s3cret@api.example.test:8080/v1?x=1", "http://api.example.test:8080/v1?x=1"},
      {"https://token@api.example.test", "https://api.example.test/"},
      {"http://:pw@10.0.0.1/", "http://10.0.0.1/"},
      {"not a url", "<unparsable url>"},
  };
  for (const Case& c : cases) EXPECT_EQ(WithoutUserinfo(c.url), c.want) << c.url;
}

TEST(HTTPClientConcurrencyTest, OneClientManyThreads) {
  TestServer server([](fakehttp::Request& r) { return Answer(200, r.body); });
  Client client;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string body = std::to_string(t) + "/" + std::to_string(i);
        auto res = client.Do(base::Context::Background(), Post(server.BaseURL() + "/echo", body));
        if (res.ok() && res->body == body) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 160);
}

}  // namespace
}  // namespace orveldrive::httpclient
