#include "testing/fakehttp/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "orvel-drive/client/internal/httpclient/httpclient.h"

namespace fakehttp {
namespace {

namespace hc = orveldrive::httpclient;

hc::Request Req(const std::string& method, const std::string& url, std::string body = {}) {
  auto r = hc::NewRequest(method, url, std::move(body));
  EXPECT_TRUE(r.ok());
  return *r;
}

TEST(FakeHTTPTest, RecordsRequestsAsSentAndAnswersThroughTheHandler) {
  Server server([](const Request& r) {
    return Response{.status = 201, .headers = {{"X-Path", r.path}}, .body = r.method + " " + r.body};
  });
  hc::Client client;
  hc::Request req = Req("PUT", server.BaseURL() + "/a/b?q=1", "payload");
  req.header.Add("x-mixed-Case", "v1");
  req.header.Add("x-mixed-Case", "v2");
  auto res = client.Do(base::Context::Background(), req);
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->header.Get("X-Path"), "/a/b");
  EXPECT_EQ(res->body, "PUT payload");

  auto head = client.Do(base::Context::Background(), Req("HEAD", server.BaseURL() + "/h"));
  ASSERT_TRUE(head.ok()) << head.error().text();
  EXPECT_EQ(head->body, "") << "no body after HEAD";
  EXPECT_EQ(head->header.Get("Content-Length"), "5");

  std::vector<Request> got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "/a/b?q=1");
  EXPECT_EQ(got[0].HeaderValues("X-MIXED-CASE"), (std::vector<std::string>{"v1", "v2"}));
  EXPECT_EQ(got[0].connection, got[1].connection) << "one kept-alive connection";
  EXPECT_EQ(server.Connections(), 1u);
}

TEST(FakeHTTPTest, StopEndsDelayedAnswersAndOpenConnections) {
  Server server([](const Request&) { return Response{.delay = std::chrono::hours(1)}; });
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    hc::Client client;
    auto res = client.Do(base::Context::Background(), Req("POST", server.BaseURL() + "/wait"));
    EXPECT_FALSE(res.ok());
    returned = true;
  });
  ASSERT_TRUE(server.WaitForRequests(1));
  server.Stop();
  caller.join();
  EXPECT_TRUE(returned);
  server.Stop();  // twice is harmless
}

TEST(FakeHTTPTest, TestAuthorityNamesEveryAddress) {
  auto ca = TestCA::Make({"127.0.0.1", "localhost", "*.zorb.example.test"});
  ASSERT_TRUE(ca.ok()) << ca.error().text();
  EXPECT_TRUE(ca->ca_pem.starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(ca->key_pem.starts_with("-----BEGIN PRIVATE KEY-----"));

  Server server([](const Request&) { return Response{.body = "tls"}; },
                Options{.tls = true, .dns_names = {"*.zorb.example.test"}});
  const std::string port = std::to_string(server.port());
  hc::Client client(hc::Options{.ca_file = server.ca_file(),
                                .connect_to = {"bucket.zorb.example.test:" + port + ":127.0.0.1:" + port}});
  for (const std::string& base : {server.BaseURL(), "https://localhost:" + port,
                                  "https://bucket.zorb.example.test:" + port}) {
    auto res = client.Do(base::Context::Background(), Req("GET", base + "/x"));
    ASSERT_TRUE(res.ok()) << base << ": " << res.error().text();
    EXPECT_EQ(res->body, "tls");
  }
}

}  // namespace
}  // namespace fakehttp
