#include "orvel-drive/client/internal/httpclient/httpclient.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "base/io.h"
#include "testing/fakehttp/server.h"

namespace orveldrive::httpclient {
namespace {

using fakehttp::Response;

Request Post(const std::string& url, std::string body = {}) {
  auto req = NewRequest("POST", url, std::move(body));
  EXPECT_TRUE(req.ok()) << req.error().text();
  return *req;
}

TEST(HTTPClientTest, PostCarriesBodyAndHeadersAndReadsTheAnswer) {
  fakehttp::Server server([](const fakehttp::Request&) {
    return Response{.status = 404,
                    .headers = {{"X-Kelvo-Logid", "abc"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}},
                    .body = "missing"};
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

  ASSERT_EQ(server.RequestCount(), 1u);
  fakehttp::Request got = server.Requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v1/thing?x=1");
  EXPECT_EQ(got.path, "/v1/thing");
  EXPECT_EQ(got.body, R"({"a":1})");
  EXPECT_EQ(got.Header("content-type"), "application/json");
  EXPECT_EQ(got.HeaderValues("X-Two"), (std::vector<std::string>{"one", "two"}));
  // Nothing the caller did not ask for beyond Host and the length.
  EXPECT_FALSE(got.HasHeader("Expect"));
  EXPECT_FALSE(got.HasHeader("Accept"));
}

TEST(HTTPClientTest, NoContentTypeUnlessGivenAndEmptyBodies) {
  fakehttp::Server server([](const fakehttp::Request&) { return Response{.status = 204}; });
  Client client;
  auto res = client.Do(base::Context::Background(), Post(server.BaseURL() + "/x"));
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(res->body, "");
  fakehttp::Request got = server.Requests()[0];
  EXPECT_FALSE(got.HasHeader("Content-Type"));
  EXPECT_EQ(got.Header("Content-Length"), "0");
}

TEST(HTTPClientTest, ConnectionsAreReused) {
  fakehttp::Server server([](const fakehttp::Request&) { return Response{.body = "ok"}; });
  Client client;
  for (int i = 0; i < 3; ++i) {
    auto res = client.Do(base::Context::Background(), Post(server.BaseURL() + "/x", "b"));
    ASSERT_TRUE(res.ok()) << res.error().text();
  }
  EXPECT_EQ(server.Connections(), 1u);
}

TEST(HTTPClientTest, ClientTimeOutWrapsDeadlineExceeded) {
  fakehttp::Server server([](const fakehttp::Request&) { return Response{.delay = std::chrono::seconds(30)}; });
  Client client(Options{.timeout = std::chrono::milliseconds(200)});
  auto res = client.Do(base::Context::Background(), Post(server.BaseURL() + "/slow"));
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(base::Is(res.error(), base::DeadlineExceeded)) << res.error().text();
  EXPECT_TRUE(res.error().text().starts_with("Post \"" + server.BaseURL() + "/slow\": context deadline exceeded"))
      << res.error().text();
}

TEST(HTTPClientTest, CancellingTheContextEndsTheExchange) {
  fakehttp::Server server([](const fakehttp::Request&) { return Response{.delay = std::chrono::seconds(30)}; });
  Client client;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    server.WaitForRequests(1);
    cancel();
  });
  auto res = client.Do(ctx, Post(server.BaseURL() + "/slow"));
  canceller.join();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(base::Is(res.error(), base::Canceled)) << res.error().text();

  // An already cancelled context sends nothing.
  server.ClearRequests();
  auto again = client.Do(ctx, Post(server.BaseURL() + "/slow"));
  EXPECT_TRUE(base::Is(again.error(), base::Canceled));
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(HTTPClientTest, TransportFailures) {
  std::string refused_url;
  {
    fakehttp::Server gone([](const fakehttp::Request&) { return Response{}; });
    refused_url = gone.BaseURL() + "/x";
  }
  Client client;
  auto refused = client.Do(base::Context::Background(), Post(refused_url));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(base::ErrnoOf(refused.error()), ECONNREFUSED) << refused.error().text();

  fakehttp::Server server([](const fakehttp::Request& r) {
    if (r.path == "/drop") return Response{.drop = true};
    return Response{.body = "0123456789", .cut_after = 4};
  });
  auto dropped = client.Do(base::Context::Background(), Post(server.BaseURL() + "/drop"));
  ASSERT_FALSE(dropped.ok());
  EXPECT_TRUE(dropped.error().text().starts_with("Post \"")) << dropped.error().text();

  // The answer began: status and partial body with the failure beside them.
  auto cut = client.Do(base::Context::Background(), Post(server.BaseURL() + "/cut"));
  ASSERT_TRUE(cut.ok()) << cut.error().text();
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body, "0123");
  EXPECT_TRUE(cut->body_error);
}

TEST(HTTPClientTest, HeaderValuesWithLineBreaksAreRefused) {
  fakehttp::Server server([](const fakehttp::Request&) { return Response{}; });
  Client client;
  for (std::string bad : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    Request req = Post(server.BaseURL() + "/x");
    req.header.Set("Cookie", bad);
    auto res = client.Do(base::Context::Background(), req);
    ASSERT_FALSE(res.ok());
    EXPECT_NE(res.error().text().find("invalid value of header \"Cookie\""), std::string::npos) << res.error().text();
  }
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(HTTPClientTest, TLSWithTestAuthorityAndConnectTo) {
  fakehttp::Server server([](const fakehttp::Request&) { return Response{.body = "secure"}; },
                          fakehttp::Options{.tls = true, .dns_names = {"backend.example.test"}});
  const std::string port = std::to_string(server.port());

  Client untrusting;
  auto refused = untrusting.Do(base::Context::Background(), Post(server.BaseURL() + "/x"));
  EXPECT_FALSE(refused.ok()) << "a certificate of an unknown authority is refused";

  Client client(Options{.ca_file = server.ca_file(),
                        .connect_to = {"backend.example.test:" + port + ":127.0.0.1:" + port}});
  auto direct = client.Do(base::Context::Background(), Post(server.BaseURL() + "/x"));
  ASSERT_TRUE(direct.ok()) << direct.error().text();
  EXPECT_EQ(direct->body, "secure");
  auto named = client.Do(base::Context::Background(), Post("https://backend.example.test:" + port + "/named"));
  ASSERT_TRUE(named.ok()) << named.error().text();
  EXPECT_EQ(server.Requests().back().Header("Host"), "backend.example.test:" + port);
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

TEST(HTTPClientConcurrencyTest, OneClientManyThreads) {
  fakehttp::Server server([](const fakehttp::Request& r) { return Response{.body = r.body}; });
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
