/*
 * Drives a real Client through its public operations against a fake gateway, then checks the
 * returned result or error, the requests the gateway recorded and the captured log. CheckUsage
 * stands for most operations because they share one request routine. Clients from MakeClient run
 * on the fixture's fake clock unless told otherwise, so a test that meets a retryable failure must
 * either advance that clock from another thread or pass the system clock with a tiny retry delay.
 * Answers queued with Script are used up in order, one per exchange.
 */
#include "orvel-drive/client/proxy/apiclient/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "orvel-drive/client/proxy/apiclient/apiclient_test_util.h"

namespace orveldrive::apiclient {
namespace {

using fake_backend::Answer;
using fake_backend::kUsageCheckPath;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testutil::Info;

class RequestTest : public testutil::ClientTest {};

TEST_F(RequestTest, HeaderTable) {
  // Routing headers are set outside any client, which is why TearDown has to clear them for the
  // tests that follow.
  backendreq::SetRoutingHeaders(base::HeaderMap{{"X-Kelvo-Env", {"ppe_test"}}});
  // The reserved names are spelled in mixed case to show that the filter ignores case. X-Two is
  // not reserved and has two values, both of which must arrive.
  auto client = MakeClient(Config{.Cookie = "sid=abc",
                                  .APIToken = "tok-1",
                                  .ExtraHeaders = {{"authorization", {"evil"}},
                                                   {"COOKIE", {"evil"}},
                                                   {"x-orvel-account", {"evil"}},
                                                   {"Quon-Js-Conv", {"evil"}},
                                                   {"X-Kelvo-Logid", {"evil"}},
                                                   {"X-Two", {"one", "two"}}}});
  ASSERT_TRUE(client->CheckUsage(base::Context::Background(), 42).ok());
  fake_backend::Recorded got = server_.Requests(kUsageCheckPath).at(0);
  EXPECT_EQ(got.method, "POST");
  // HeaderValues compares the whole list, so an extra header added beside the client's own value
  // would fail here, where looking at a single value could miss it.
  EXPECT_EQ(got.HeaderValues("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(got.HeaderValues("Quon-Js-Conv"), std::vector<std::string>{"str"});
  EXPECT_EQ(got.Header("X-Kelvo-Env"), "ppe_test");
  const std::string log_id = got.Header("X-Kelvo-Logid");
  EXPECT_EQ(log_id.size(), 34u) << log_id;
  EXPECT_EQ(got.HeaderValues("Cookie"), std::vector<std::string>{"sid=abc"});
  EXPECT_EQ(got.Header("X-Jwt-Token"), "tok-1");
  EXPECT_EQ(got.Header("X-Kelvo-Token"), "tok-1");
  EXPECT_EQ(got.HeaderValues("Authorization"), std::vector<std::string>{"Bearer tok-1"});
  EXPECT_EQ(got.HeaderValues("X-Orvel-Account"), std::vector<std::string>{"0"}) << "unknown account";
  EXPECT_EQ(got.HeaderValues("x-two"), (std::vector<std::string>{"one", "two"}));
  // Catches a reserved header that slipped through under any name, including ones not checked
  // above.
  for (const auto& [name, value] : got.headers) EXPECT_NE(value, "evil") << name;

  // No cookie and no token: none of their headers; the account in decimal.
  auto bare = MakeClient(Config{.CallerAccountID = 9001});
  ASSERT_TRUE(bare->CheckUsage(base::Context::Background(), 42).ok());
  // Both clients talk to the same server_, so the second client's request is at index 1.
  got = server_.Requests(kUsageCheckPath).at(1);
  for (const char* h : {"Cookie", "X-Jwt-Token", "X-Kelvo-Token", "Authorization"}) EXPECT_FALSE(got.HasHeader(h)) << h;
  EXPECT_EQ(got.Header("X-Orvel-Account"), "9001");
  EXPECT_NE(got.Header("X-Kelvo-Logid"), log_id) << "a fresh log id per exchange";
}

TEST_F(RequestTest, CredentialsTravelOnlyOverHTTPSOrToLoopback) {
  const char* kSecretHeaders[] = {"Cookie", "X-Jwt-Token", "X-Kelvo-Token", "Authorization"};
  const std::string port = std::to_string(server_.port());
  const std::string kWarning = "[apiclient] base url is neither https nor a loopback host";

  // Plain http to a host that is not loopback (it still reaches the fake).
  auto http = std::make_shared<httpclient::Client>(
      httpclient::Options{.connect_to = {"backend.example.test:" + port + ":127.0.0.1:" + port}});
  auto plain = MakeClient(Config{.BaseURL = "http://backend.example.test:" + port,
                                 .Cookie = "sid=abc",
                                 .APIToken = "tok",
                                 .HTTPClient = http});
  // Counted before any call is made, so the warning can only come from the constructor.
  EXPECT_EQ(log_->Count(kWarning), 1u);
  ASSERT_TRUE(plain->CheckUsage(base::Context::Background(), 1).ok());
  // Replacing the cookie must not start sending it: whether credentials travel is fixed at
  // construction, from the base URL.
  plain->UpdateCookie("sid=later");
  ASSERT_TRUE(plain->CheckUsage(base::Context::Background(), 1).ok());
  for (const auto& got : server_.Requests(kUsageCheckPath)) {
    for (const char* h : kSecretHeaders) EXPECT_FALSE(got.HasHeader(h)) << h;
    EXPECT_EQ(got.Header("X-Orvel-Account"), "0") << "the rest is sent as usual";
  }
  EXPECT_EQ(log_->Count(kWarning), 1u) << "warned once, at construction";

  // The same host over https: sent.
  fake_backend::Server tls(fake_backend::Options{.http = {.tls = true, .dns_names = {"backend.example.test"}}});
  const std::string tls_port = std::to_string(tls.port());
  auto https = std::make_shared<httpclient::Client>(httpclient::Options{
      .ca_file = tls.ca_file(), .connect_to = {"backend.example.test:" + tls_port + ":127.0.0.1:" + tls_port}});
  auto secure = MakeClient(Config{.BaseURL = "https://backend.example.test:" + tls_port,
                                  .Cookie = "sid=abc",
                                  .APIToken = "tok",
                                  .HTTPClient = https});
  ASSERT_TRUE(secure->CheckUsage(base::Context::Background(), 1).ok());
  auto got = tls.Requests(kUsageCheckPath).at(0);
  for (const char* h : kSecretHeaders) EXPECT_TRUE(got.HasHeader(h)) << h;
  // Still the one warning of the plain client; the https client added none.
  EXPECT_EQ(log_->Count(kWarning), 1u);
}

TEST_F(RequestTest, NewLogsHowItAuthenticatesWithoutTheSecrets) {
  // The client is dropped at once: the line under test is written by the constructor, so no call
  // is needed.
  MakeClient(Config{.Cookie = "sid=secret-cookie", .CallerAccountID = 5, .ExtraHeaders = {{"X-A", {"1"}}}});
  const std::string text = log_->Text();
  EXPECT_NE(text.find("[apiclient] backend auth configured: cookie_configured=true api_token_configured=false "
                      "caller_account_id=5 extra_headers=1"),
            std::string::npos)
      << text;
  // The log may say that a cookie is configured, but must never contain its value.
  EXPECT_EQ(text.find("secret-cookie"), std::string::npos);
}

// One row of the envelope and status table: what the gateway answers
// (each time it is asked) and the error the call ends with.
struct EnvelopeCase {
  const char* name;
  Answer answer;
  int32_t code;
  // Stays 0 when no answer arrived, as in the "reset" row.
  int http_status;
  const char* cls;
  // Also gives the expected Retryable and Attempts. A retryable failure uses the default two
  // retries and makes 3 exchanges; any other stops after 1.
  size_t exchanges;
  const char* public_message;
  // Only the start can be compared, because the rest of the message contains a generated log id.
  const char* message_prefix;
  std::optional<fakehttp::Rule> fault = std::nullopt;  // on every exchange
};

TEST_F(RequestTest, EnvelopeAndStatusTable) {
  const std::string p = " path=/v1/drive/usage/check logid=";
  // Rows that combine two signals fix which one wins. In "code beats BaseResp", 40010 is taken
  // over 50301, so a call that BaseResp alone would have had retried ends after one exchange. In
  // "envelope beats 503", the code 40440 likewise stops the retries that the status would cause.
  // "reset" and "cut body" both end with -2, but only the second has seen a status line and so
  // reports 200.
  EnvelopeCase cases[] = {
      {"envelope code on 200", Answer::Code(40404, "no such node"), 40404, 200, "not_found", 1, "no such node",
       "no such node path="},
      {"BaseResp when code is 0", Answer::BaseResp(50301, "busy"), 50301, 200, "transient_upstream", 3, "busy",
       "busy path="},
      {"msg when message is empty", Answer::JSON({{"code", 7}, {"message", ""}, {"msg", "from msg"}}), 7, 200,
       "internal", 1, "from msg", "from msg path="},
      {"StatusMessage last", Answer::JSON({{"code", 0}, {"BaseResp", {{"StatusCode", 40302}, {"StatusMessage", "deny"}}}}),
       40302, 200, "permission", 1, "deny", "deny path="},
      {"code beats BaseResp", Answer::JSON({{"code", 40010}, {"message", "m"}, {"BaseResp", {{"StatusCode", 50301}}}}),
       40010, 200, "invalid_argument", 1, "m", "m path="},
      {"envelope beats status", Answer::Code(40000, "bad"), 40000, 200, "invalid_argument", 1, "bad", "bad path="},
      {"envelope beats 503", [] { Answer a = Answer::Code(40440, "gone"); a.status = 503; return a; }(), 40440, 503,
       "not_found", 1, "gone", "gone path="},
      {"503 not JSON", Answer::Raw("upstream", 503), 503, 503, "transient_upstream", 3, "",
       "server 503 Service Unavailable path="},
      {"500 not retried", Answer::Raw("", 500), 500, 500, "internal", 1, "", "server 500 Internal Server Error path="},
      {"429 before 4xx", Answer::Status(429), 429, 429, "rate_limit", 3, "", "rate limited path="},
      {"404 empty", Answer::Status(404), 404, 404, "not_found", 1, "", "client 404 Not Found path="},
      {"401", Answer::JSON({{"code", 0}}, 401), 401, 401, "permission", 1, "", "client 401 Unauthorized path="},
      {"507", Answer::Status(507), 507, 507, "capacity", 1, "", "server 507 Insufficient Storage path="},
      {"502", Answer::Status(502), 502, 502, "transient_upstream", 3, "", "server 502 Bad Gateway path="},
      {"200 not JSON", Answer::Raw("<html>"), -1, 200, "internal", 1, "", "decode response: "},
      {"reset", Answer::JSON({}), -2, 0, "transient_upstream", 3, "", "Post \"",
       fakehttp::Rule{.times = -1, .reset_at_once = true}},
      {"cut body", Answer::JSON({{"upload_allowed", true}}), -2, 200, "transient_upstream", 3, "", "read body: ",
       fakehttp::Rule{.times = -1, .reset_after = 3}},
  };
  for (const EnvelopeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A server per row keeps the request counts and scripted answers of one row out of the next.
    fake_backend::Server server;
    // Five answers are more than the three exchanges a row can make, so the script does not run
    // out during the retries.
    server.Script(kUsageCheckPath, c.answer, 5);
    if (c.fault) server.Fault(kUsageCheckPath, *c.fault);
    // The retries wait for real here, 1 ms and then 2 ms. On the fixture's fake clock they would
    // block, since nothing in this loop advances it.
    auto client = MakeClient(Config{.BaseURL = server.BaseURL(), .RetryBase = milliseconds(1),
                                    .Clock = &base::SystemClock()});
    auto res = client->CheckUsage(base::Context::Background(), 42);
    ASSERT_FALSE(res.ok());
    const ErrorInfo* e = Info(res.error());
    ASSERT_NE(e, nullptr) << res.error().text();
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->HTTPStatus, c.http_status);
    EXPECT_EQ(e->Class, c.cls);
    EXPECT_EQ(e->Retryable, c.exchanges > 1);
    EXPECT_EQ(e->Attempts, static_cast<int>(c.exchanges));
    EXPECT_EQ(e->PublicMessage, c.public_message);
    EXPECT_TRUE(e->Message.starts_with(c.message_prefix)) << e->Message;
    // The server's own log: it also holds exchanges reset before the route.
    std::vector<fakehttp::LoggedRequest> log = server.http().Requests();
    ASSERT_EQ(log.size(), c.exchanges);
    // Each try gets its own log id, and the error must name that of the last one, which is the
    // exchange it describes.
    EXPECT_EQ(e->LogID, fakehttp::FindHeader(log.back().headers, "X-Kelvo-Logid").value_or(""));
    // Fixes the exact text of an error, which also ends up in the log line of a failed call.
    EXPECT_EQ(res.error().text(),
              fmt::format("apiclient: code={} http_status={} logid={} class={} attempts={} msg={}", e->Code,
                          e->HTTPStatus, e->LogID, e->Class, e->Attempts, e->Message));
  }
}

TEST_F(RequestTest, MessageSuffixes) {
  // The two answers serve the two calls below in this order. Neither 500 nor 404 is retried, so
  // each call uses up exactly one.
  server_.Script(kUsageCheckPath, Answer::Raw("upstream", 500).WithHeader("X-Kelvo-Logid", "srv-77"));
  server_.Script(kUsageCheckPath, Answer::Status(404));
  auto client = MakeClient();
  auto res = client->CheckUsage(base::Context::Background(), 42);
  // The volume id travels as a string, which makes the body 18 bytes long; the later checks write
  // that number out.
  const std::string body = R"({"volume_id":"42"})";
  // Bodies appear in messages by size alone: 18 bytes sent, and 8 received for "upstream".
  EXPECT_EQ(Info(res.error())->Message, "server 500 Internal Server Error path=/v1/drive/usage/check logid=srv-77 "
                                        "req_body_bytes=" + std::to_string(body.size()) + ": response_body_bytes=8");
  EXPECT_EQ(Info(res.error())->LogID, "srv-77") << "the answer's log id wins";
  res = client->CheckUsage(base::Context::Background(), 42);
  // This answer has no log id of its own, so the one sent with the request must appear in the
  // error.
  const std::string sent = server_.Requests(kUsageCheckPath).back().Header("X-Kelvo-Logid");
  EXPECT_EQ(Info(res.error())->Message, "client 404 Not Found path=/v1/drive/usage/check logid=" + sent +
                                            " req_body_bytes=18")
      << "no body, no body suffix";
  // The duration is exactly 0 because the fake clock does not move during the call.
  EXPECT_NE(log_->Text().find("[apiclient] call failed path=/v1/drive/usage/check logid=" + sent +
                              " http_status=404 duration_ms=0 err=apiclient: code=404 http_status=404"),
            std::string::npos)
      << log_->Text();

  // A request that cannot be built: code -1, no log id, nothing sent.
  auto broken = MakeClient(Config{.BaseURL = "no-scheme"});
  res = broken->CheckUsage(base::Context::Background(), 42);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(Info(res.error())->Code, -1);
  EXPECT_EQ(Info(res.error())->LogID, "");
  EXPECT_TRUE(Info(res.error())->Message.starts_with("parse \"no-scheme/v1/drive/usage/check\": ")) << res.error().text();
  EXPECT_TRUE(Info(res.error())->Message.ends_with(" path=/v1/drive/usage/check req_body_bytes=18"));
}

TEST_F(RequestTest, CodeZeroAndOtherStatusesSucceed) {
  server_.Script(kUsageCheckPath, Answer::JSON({{"code", 0}, {"BaseResp", {{"StatusCode", 0}}}, {"upload_allowed", true}}));
  // A text code does not fit the envelope's integer field, so the envelope is ignored and
  // upload_allowed is still decoded.
  server_.Script(kUsageCheckPath, Answer::JSON({{"code", "x"}, {"upload_allowed", true}}));  // no envelope
  // Only statuses from 400 up are failures; a 302 with a usable body is decoded like a 200.
  server_.Script(kUsageCheckPath, Answer::JSON({{"upload_allowed", true}}, 302));
  // With nothing to decode the result keeps its default, hence the final false in the list below.
  server_.Script(kUsageCheckPath, Answer::Raw(""));
  auto client = MakeClient();
  for (bool want : {true, true, true, false}) {
    auto res = client->CheckUsage(base::Context::Background(), 42);
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_EQ(*res, want);
  }
}

TEST_F(RequestTest, Int64FieldsTakeNumbersAndDecimalStrings) {
  // trash is the expected TrashID and is looked at only when ok is true.
  struct Case {
    base::json body;
    bool ok;
    int64_t trash;
  } cases[] = {
      {{{"trash_id", 123}}, true, 123},
      {{{"trash_id", "123"}}, true, 123},
      {{{"trash_id", "-9223372036854775808"}}, true, INT64_MIN},
      {{{"trash_id", nullptr}}, true, 0},
      {{{"trash_id", "12x"}}, false, 0},
      {{{"trash_id", ""}}, false, 0},
      {{{"trash_id", 1.5}}, false, 0},
      {{{"trash_id", "9223372036854775808"}}, false, 0},
      {{{"status", "5"}}, false, 0},  // a 32-bit field takes numbers only
      {{{"status", 5}, {"success_count", "2"}}, true, 0},
  };
  auto client = MakeClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    // One answer per case is enough: a decode failure is not retryable, so the call never waits on
    // the fake clock.
    server_.Script(fake_backend::kDeviceDeletePath, Answer::JSON(c.body));
    auto res = client->DeviceDeleteNode(base::Context::Background(), DeviceDeleteNodeArgs{});
    ASSERT_EQ(res.ok(), c.ok) << (res.ok() ? "" : res.error().text());
    if (c.ok) {
      EXPECT_EQ(res->TrashID, c.trash);
      continue;
    }
    // The exchange itself went well, so the failure is reported with the local code -1 and not
    // with the HTTP status.
    EXPECT_EQ(apiclient::CodeOf(res.error()), -1);
    EXPECT_EQ(ClassOf(res.error()), "internal");
    EXPECT_TRUE(Info(res.error())->Message.starts_with("decode response: ")) << res.error().text();
  }
}

// Runs call on a thread and checks, on the fake clock, that the exchanges
// are the given delays apart; returns the call's error.
base::Error ExpectBackoff(base::FakeClock& clock, fake_backend::Server& server,
                          const std::function<base::Error()>& call, std::vector<base::Duration> delays) {
  base::Error result;
  // The call blocks in its back-off until the clock moves, so it needs its own thread. result is
  // read only after join, which makes the plain variable enough.
  std::thread th([&] { result = call(); });
  size_t n = 1;
  EXPECT_TRUE(server.WaitForRequests(kUsageCheckPath, 1));
  for (base::Duration d : delays) {
    // The call must have set its timer before the clock moves. Advancing earlier would count the
    // delay from a later time, and the step below would then fall short and leave the call
    // waiting.
    clock.WaitForTimers(1);
    // Stops 1 ms before the deadline and then crosses it. For a delay of 100 ms the clock moves 99
    // ms with the count still at n, then 1 ms more, after which exchange n + 1 must arrive.
    clock.Advance(d - milliseconds(1));
    EXPECT_EQ(server.Requests(kUsageCheckPath).size(), n) << "too early, before " << d.count() << "ns";
    clock.Advance(milliseconds(1));
    EXPECT_TRUE(server.WaitForRequests(kUsageCheckPath, ++n));
  }
  th.join();
  // One first try plus one per delay; a larger count means the call retried more often than
  // expected.
  EXPECT_EQ(server.Requests(kUsageCheckPath).size(), delays.size() + 1);
  return result;
}

TEST_F(RequestTest, RetriesBackOffOnTheClock) {
  // The four runs below make 3 + 3 + 6 + 4 = 16 exchanges, well within 100.
  server_.Script(kUsageCheckPath, Answer::Status(503), 100);
  auto client = MakeClient();
  auto call = [&] { return client->CheckUsage(base::Context::Background(), 1).error(); };

  base::Error err = ExpectBackoff(clock_, server_, call, {milliseconds(100), milliseconds(200)});
  EXPECT_EQ(Info(err)->Attempts, 3);

  client->SetRetryPolicy(0, base::Duration::zero());  // changes nothing
  // ExpectBackoff counts requests from 1, so those of the previous run have to go first.
  server_.ClearRequests();
  err = ExpectBackoff(clock_, server_, call, {milliseconds(100), milliseconds(200)});
  EXPECT_EQ(Info(err)->Attempts, 3);

  // Five retries make six attempts, and the base stays at 100 ms. The last delay, 1.6 s, is still
  // below the 5 s cap.
  client->SetRetryPolicy(5, base::Duration::zero());  // the count alone
  server_.ClearRequests();
  err = ExpectBackoff(clock_, server_, call,
                      {milliseconds(100), milliseconds(200), milliseconds(400), milliseconds(800), milliseconds(1600)});
  EXPECT_EQ(Info(err)->Attempts, 6);

  client->SetRetryPolicy(3, seconds(8));
  server_.ClearRequests();
  // The first delay is the base itself, uncapped. Doubling it gives 16 s, which is cut to 5 s for
  // the second and third retries.
  err = ExpectBackoff(clock_, server_, call, {seconds(8), seconds(5), seconds(5)});
  EXPECT_EQ(Info(err)->Attempts, 4);
}

TEST_F(RequestTest, CancelDuringBackoffReturnsAtOnce) {
  server_.Script(kUsageCheckPath, Answer::Status(503), 10);
  auto client = MakeClient();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error err;
  std::thread th([&, ctx = ctx] { err = client->CheckUsage(ctx, 1).error(); });
  ASSERT_TRUE(server_.WaitForRequests(kUsageCheckPath, 1));
  // Waiting for the timer makes sure the cancel lands in the back-off and not in the exchange
  // before it.
  clock_.WaitForTimers(1);
  cancel();
  th.join();
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.text();
  // The bare text shows that the wait's error comes back without the "apiclient:" wrapping and
  // without the 503 before it.
  EXPECT_EQ(err.text(), "context canceled");
  // ClassOf also has an answer for errors that are not an apiclient Error.
  EXPECT_EQ(ClassOf(err), "internal");
  EXPECT_EQ(server_.Requests(kUsageCheckPath).size(), 1u) << "no exchange after the cancel";
}

TEST_F(RequestTest, CancelDuringAnExchangeEndsIt) {
  // Holding the answer before its headers keeps the exchange open until the cancel ends it.
  server_.Fault(kUsageCheckPath, fakehttp::Rule{.before_headers = fakehttp::Delay::Hold()});
  auto client = MakeClient();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // CheckUsage blocks this thread, so the cancel has to come from another one, and only once the
  // gateway really holds the request.
  std::thread canceller([&, cancel = cancel] {
    server_.http().WaitForHeld(1, std::chrono::seconds(10));
    cancel();
  });
  auto res = client->CheckUsage(ctx, 1);
  canceller.join();
  ASSERT_FALSE(res.ok());
  // Is looks through the wrapping, so this relies on the cause being passed along when the error
  // is built and rebuilt.
  EXPECT_TRUE(base::Is(res.error(), base::Canceled)) << res.error().text();
  EXPECT_EQ(server_.http().AcceptedConnections(), 1u) << "no second exchange";
}

TEST_F(RequestTest, IdentityAndTheLearnedUser) {
  auto client = MakeClient(Config{.CallerAccountID = 9});
  EXPECT_EQ(client->CallerUserID(), 0);
  EXPECT_EQ(client->CallerUserID(3), 3);
  EXPECT_EQ(client->CallerAccountID(), 9);
  EXPECT_EQ(client->CallerAccountID(4), 4);

  // The owners are chosen so that each wrong pick shows: 0 is no user and must be skipped, 77 is
  // the first real owner, 88 comes later, and 99 belongs to a subscribed volume.
  server_.proxy().AddVolume({.volume_id = 1, .owner_user_id = 0});
  server_.proxy().AddVolume({.volume_id = 2, .owner_user_id = 0});
  server_.proxy().AddVolume({.volume_id = 3, .owner_user_id = 77});
  server_.proxy().AddVolume({.volume_id = 4, .owner_user_id = 88});
  server_.proxy().AddVolume({.volume_id = 5, .owner_user_id = 99}, /*subscribed=*/true);
  ASSERT_TRUE(client->ListVolumes(base::Context::Background(), true).ok());
  EXPECT_EQ(client->CallerUserID(), 77);
  ASSERT_TRUE(client->GetProxyConfig(base::Context::Background()).ok());
  client->UpdateCookie("sid=new");
  EXPECT_EQ(client->CallerUserID(), 0) << "a new session forgets the learned user";
  ASSERT_TRUE(client->GetProxyConfig(base::Context::Background()).ok());
  // Raw bodies are compared, which fixes the key order too. After the cookie change user_id
  // disappears instead of being sent as 0, while the configured account stays.
  EXPECT_EQ(Bodies(fake_backend::kProxyConfigPath),
            (std::vector<std::string>{R"({"user_id":77,"account_id":9})", R"({"account_id":9})"}));
  EXPECT_EQ(server_.Requests(fake_backend::kProxyConfigPath).back().Header("Cookie"), "sid=new");

  // A configured user id is never replaced.
  auto configured = MakeClient(Config{.CallerUserID = 5});
  ASSERT_TRUE(configured->ListVolumes(base::Context::Background(), false).ok());
  EXPECT_EQ(configured->CallerUserID(), 5);
}

TEST(ClientPlatformTest, FromString) {
  // Covers trimming and case together; the newline below counts as white space as well.
  EXPECT_EQ(ClientPlatformFromString(" ECS "), 1);
  EXPECT_EQ(ClientPlatformFromString("pimsora"), 2);
  EXPECT_EQ(ClientPlatformFromString("Local\n"), 3);
  // Unknown and empty names give 0 and no error.
  EXPECT_EQ(ClientPlatformFromString("windows"), 0);
  EXPECT_EQ(ClientPlatformFromString(""), 0);
}

TEST_F(RequestTest, ManyTasksShareOneClient) {
  auto client = MakeClient(Config{.Cookie = "c0"});
  std::vector<std::thread> threads;
  // Atomic because all eight threads add to it.
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    // Thread 0 swaps the cookie and thread 1 changes the retry settings while all eight keep
    // sending, so reads and writes of the shared settings overlap. A race detector gets the most
    // out of this test.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (t == 0) client->UpdateCookie("c" + std::to_string(i));
        // The + 1 keeps both values above 0, since SetRetryPolicy would ignore a 0 and the write
        // would not happen.
        if (t == 1) client->SetRetryPolicy(i + 1, milliseconds(i + 1));
        if (client->CheckUsage(base::Context::Background(), t).ok()) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads times 10 calls: not one may fail because the settings changed around it.
  EXPECT_EQ(ok.load(), 80);
}

}  // namespace
}  // namespace orveldrive::apiclient
