/*
 * Runs HTTPPullClient against a local fake backend and checks what goes over the wire, what comes
 * back, and what reaches the call log and the metrics. A typical test scripts the next answer for
 * a path, makes a call, then inspects the result, the requests the server recorded and the log.
 * Error texts are compared literally, so rewording one in the client breaks tests here. Two tests
 * hold a response back to act while a call is in flight, and the last one feeds seeded random
 * replies to the fuzz entry point without any server.
 */
#include "orvel-drive/client/core/syncer/pull_client.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "orvel-drive/client/core/syncer/pull_test_util.h"

// Must match the definition in pull_client_fuzz.cpp, which has to be linked into this test. With C
// linkage the symbol carries no parameter types, so the linker would not notice a difference.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace orveldrive::syncer {
namespace {

using fake_backend::Answer;
using fake_backend::FeedChange;

class PullClientTest : public testing::FeedTest {
 protected:
  // The reply answered to the next page request.
  void Reply(base::json body) { server_.Script(kPullChangesPath, Answer::JSON(std::move(body))); }
  // The default input names volume 42 and sets neither cursor nor limit, for tests that care only
  // about the reply.
  base::Result<PullChangesResult> Pull(HTTPPullClient& c, PullChangesInput in = {.DeviceID = "d1", .VolumeID = "42"}) {
    return c.PullChanges(base::Context::Background(), in);
  }
  // Body of the latest page request, or empty text when none has arrived.
  std::string LastBody() {
    auto reqs = server_.Requests(kPullChangesPath);
    return reqs.empty() ? "" : reqs.back().body;
  }
};

TEST_F(PullClientTest, RequestURLHeadersAndBody) {
  backendreq::SetRoutingHeaders(base::HeaderMap{{"X-Kelvo-Env", {"ppe_feed"}}});
  // The three extra slashes must vanish: the target checked below starts with a single one.
  auto client = MakeClient({.BaseURL = server_.BaseURL() + "///", .AccountID = 77, .Cookie = "sid=abc"});
  feed().Append(42, FeedChange{.object_key = "vol/a.txt", .event_time_ms = 5});
  auto page = Pull(*client, {.DeviceID = "d1", .VolumeID = "42", .AfterSeq = 0, .Limit = 5});
  // Reset before the first assertion, because a failing ASSERT leaves the test at once and the
  // routing header would stay set for later tests.
  backendreq::SetRoutingHeaders(std::nullopt);
  ASSERT_TRUE(page.ok()) << page.error().text();

  auto reqs = server_.Requests(kPullChangesPath);
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/drive/sync/changes/pull_one");
  // Compared as text, so the key order counts as well; "afterSeq":0 shows that a set cursor of 0
  // is not dropped.
  EXPECT_EQ(r.body, R"({"deviceId":"d1","volumeId":42,"afterSeq":0,"limit":5})");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("X-Orvel-Account"), "77");
  EXPECT_EQ(r.Header("X-Kelvo-Env"), "ppe_feed");
  EXPECT_EQ(r.Header("Cookie"), "sid=abc");
  EXPECT_EQ(r.Header("X-Kelvo-Logid").size(), 34u);
  // Without an answer log id the request's stays.
  EXPECT_EQ(page->BackendLogID, r.Header("X-Kelvo-Logid"));
  ASSERT_EQ(page->States.size(), 1u);
  EXPECT_EQ(page->States[0].ObjectKey, "vol/a.txt");
  EXPECT_EQ(page->NextCursor, 1);
}

TEST_F(PullClientTest, OptionalKeysAndVolumeIDForms) {
  auto client = MakeClient({.AccountID = 0});
  struct Case {
    PullChangesInput in;
    std::string body;
  } cases[] = {
      {{.DeviceID = "d", .VolumeID = "42"}, R"({"deviceId":"d","volumeId":42})"},
      {{.DeviceID = "d", .VolumeID = " 42\t", .AfterSeq = 9}, R"({"deviceId":"d","volumeId":42,"afterSeq":9})"},
      {{.DeviceID = "<d>", .VolumeID = "-3", .Limit = 1000}, R"({"deviceId":"\u003cd\u003e","volumeId":-3,"limit":1000})"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Pull(*client, c.in).ok());
    EXPECT_EQ(LastBody(), c.body);
  }
  // Account id 0 is sent like any other, whereas a client without a cookie sends no Cookie header
  // at all.
  EXPECT_EQ(server_.Requests(kPullChangesPath).back().Header("X-Orvel-Account"), "0");
  EXPECT_FALSE(server_.Requests(kPullChangesPath).back().HasHeader("Cookie"));
}

TEST_F(PullClientTest, BadVolumeIDFailsBeforeSendingButIsLogged) {
  auto client = MakeClient();
  auto page = Pull(*client, {.DeviceID = "d", .VolumeID = "4 2"});
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error().text(), R"(syncer: invalid volume_id "4 2": strconv.ParseInt: parsing "4 2": invalid syntax)");
  base::Error ack = client->AckCursor(base::Context::Background(), {.DeviceID = "d", .VolumeID = "x", .AckedSeq = 1});
  EXPECT_EQ(ack.text(), R"(syncer: invalid volume_id "x": strconv.ParseInt: parsing "x": invalid syntax)");
  // Both calls stopped at the volume id, ahead of Send, so the server saw nothing.
  EXPECT_TRUE(server_.Requests().empty());
  // Log id, status and code are still at CallRecord's initial values, yet the line is written,
  // because the record is opened before the id is parsed.
  EXPECT_EQ(log_->Count("[backend] call failed operation=PullChanges logid= http_status=0 code=0"), 1u) << log_->Text();
  EXPECT_EQ(log_->Count("[backend] call failed operation=AckCursor logid= http_status=0 code=0"), 1u);

  // A missing base URL is no error at construction; it is the call that reports it.
  HTTPPullClient empty({});
  EXPECT_EQ(Pull(empty).error().text(), "syncer: empty QUON base url");
}

TEST_F(PullClientTest, ReplyDecodingTable) {
  auto client = MakeClient();
  const std::string lid = "20261215000000123";
  const std::string sfx = " logid=" + lid;
  // Builds the smallest change the decoder accepts; the keys in extra are added or replace these,
  // so a row can spoil just one field.
  auto state = [](base::json extra) {
    base::json s = {{"objectKey", "v/k"}, {"updatedSeq", 3}, {"eventTimeMs", 1700}};
    if (extra.is_object()) s.update(extra);
    return s;
  };
  // Each row is one reply. In err, an expected failure is given as the beginning of its text;
  // cursor and size apply to rows that succeed, and an unset size means the decoded Size must be
  // empty too.
  struct Case {
    std::string name;
    base::json reply;
    std::string err;  // empty: success
    int64_t cursor = 0;
    std::optional<int64_t> size;
  } cases[] = {
      {"cursor as number", {{"nextCursor", 12}}, "", 12},
      {"cursor as string", {{"nextCursor", "12"}}, "", 12},
      {"cursor empty string", {{"nextCursor", ""}}, "syncer: decode PullChanges nextCursor" + sfx + ": empty int64"},
      {"cursor null", {{"nextCursor", nullptr}}, "syncer: decode PullChanges nextCursor" + sfx + ": empty int64"},
      {"cursor missing", {{"hasMore", true}}, "syncer: decode PullChanges nextCursor" + sfx + ": empty int64"},
      {"cursor not decimal", {{"nextCursor", "1e3"}}, "syncer: decode PullChanges" + sfx + ": field nextCursor: "},
      {"keys in any case", {{"NEXTCURSOR", 4}, {"States", {state({{"SIZE", "0"}})}}}, "", 4, 0},
      {"size null", {{"nextCursor", 1}, {"states", {state({{"size", nullptr}})}}}, "", 1},
      {"size empty", {{"nextCursor", 1}, {"states", {state({{"size", ""}})}}}, "", 1},
      {"size missing", {{"nextCursor", 1}, {"states", {state({})}}}, "", 1},
      {"size zero string", {{"nextCursor", 1}, {"states", {state({{"size", "0"}})}}}, "", 1, 0},
      {"size number", {{"nextCursor", 1}, {"states", {state({{"size", 77}})}}}, "", 1, 77},
      {"size fraction", {{"nextCursor", 1}, {"states", {state({{"size", 1.5}})}}}, "syncer: decode PullChanges" + sfx},
      {"quoted event type", {{"nextCursor", 1}, {"states", {state({{"eventType", "8"}})}}},
       "syncer: decode PullChanges" + sfx + ": json: cannot unmarshal string into field eventType of type int32"},
      {"no updatedSeq", {{"nextCursor", 1}, {"states", {state({{"updatedSeq", nullptr}})}}},
       "syncer: decode PullChanges state \"v/k\"" + sfx + ": updatedSeq: empty int64"},
      {"code", {{"code", 7}, {"message", "m7"}, {"BaseResp", {{"StatusCode", 5}, {"StatusMessage", "s5"}}}},
       "syncer: PullChanges code=7 msg=m7" + sfx},
      {"BaseResp", {{"code", 0}, {"nextCursor", 1}, {"BaseResp", {{"StatusCode", 5}, {"StatusMessage", "s5"}}}},
       "syncer: PullChanges code=5 msg=s5" + sfx},
      {"BaseResp zero", {{"nextCursor", 2}, {"BaseResp", {{"StatusCode", 0}}}}, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer carries its own log id, which replaces the one made for the request, so the
    // expected texts can be fixed.
    server_.Script(kPullChangesPath, Answer::JSON(c.reply).WithHeader("X-Kelvo-Logid", lid));
    auto page = Pull(*client);
    if (c.err.empty()) {
      ASSERT_TRUE(page.ok()) << page.error().text();
      EXPECT_EQ(page->NextCursor, c.cursor);
      EXPECT_EQ(page->BackendLogID, lid);
      // Rows without changes have no size to compare.
      if (!page->States.empty()) {
        EXPECT_EQ(page->States[0].Size, c.size);
      }
    } else {
      ASSERT_FALSE(page.ok());
      // Only the first err.size() characters are compared. The row for "1e3", for example, stops
      // after "field nextCursor: " and leaves the rest of the message open.
      EXPECT_EQ(page.error().text().substr(0, c.err.size()), c.err) << page.error().text();
    }
  }
  // The business code reaches the call log.
  EXPECT_EQ(log_->Count("operation=PullChanges logid=" + lid + " http_status=200 code=7"), 1u) << log_->Text();
  // This one line stems from the row with "code" 0. The row with "code" 7 also holds StatusCode 5,
  // but a top-level code other than 0 wins, so 5 is counted once.
  EXPECT_EQ(log_->Count("operation=PullChanges logid=" + lid + " http_status=200 code=5"), 1u);
}

TEST_F(PullClientTest, FullChangeObjectAndOnePageFailsWhole) {
  auto client = MakeClient();
  // The cursor is the largest int64, sent as a string, and must arrive exactly; a detour through a
  // double would round it. The reply also mixes quoted and plain numbers and has an unknown key,
  // which is ignored.
  Reply({{"nextCursor", "9223372036854775807"},
         {"hasMore", true},
         {"needFullSync", true},
         {"unknown", {1, 2}},
         {"states",
          {{{"objectKey", "v/d/"},
            {"originKey", "v/o/"},
            {"originVolumeId", "-4"},
            {"eventType", 8},
            {"isDeleted", true},
            {"updatedSeq", "5"},
            {"eventTimeMs", 6},
            {"etag", "e"},
            {"versionId", "ver"},
            {"size", 10},
            {"sourceDeviceId", "dev2"}}}}});
  auto page = Pull(*client);
  ASSERT_TRUE(page.ok()) << page.error().text();
  EXPECT_EQ(page->NextCursor, INT64_MAX);
  EXPECT_TRUE(page->HasMore);
  EXPECT_TRUE(page->NeedFullSync);
  // Positional, so the values follow the field order of ObjectState; reordering the fields there
  // changes what this line means.
  ObjectState want{"v/d/", "v/o/", -4, 8, true, 5, 6, "e", "ver", 10, "dev2"};
  ASSERT_EQ(page->States.size(), 1u);
  EXPECT_EQ(page->States[0], want);

  base::json states = base::json::array();
  for (int i = 0; i < 100; ++i) {
    base::json s = {{"objectKey", "v/f" + std::to_string(i)}, {"updatedSeq", i + 1}, {"eventTimeMs", 1}};
    // One change of 100 lacks its time. The 57 complete ones before it must not be returned, and
    // the error has to name v/f57.
    if (i == 57) s.erase("eventTimeMs");
    states.push_back(s);
  }
  Reply({{"nextCursor", 100}, {"states", states}});
  page = Pull(*client);
  ASSERT_FALSE(page.ok());
  EXPECT_NE(page.error().text().find("syncer: decode PullChanges state \"v/f57\" logid="), std::string::npos);
  EXPECT_NE(page.error().text().find(": eventTimeMs: empty int64"), std::string::npos);
}

TEST_F(PullClientTest, HTTPStatuses) {
  auto client = MakeClient();
  server_.Script(kPullChangesPath, Answer::Status(404).WithHeader("X-Kelvo-Logid", "L404"));
  EXPECT_EQ(Pull(*client).error().text(), "syncer: PullChanges http 404 Not Found logid=L404");
  server_.Script(kPullChangesPath, Answer::Raw("upstream down", 502).WithHeader("X-Kelvo-Logid", "L502"));
  // "upstream down" is 13 bytes long: the error gives the size of the body, not its content. The
  // 404 above has no body and so no such part.
  EXPECT_EQ(Pull(*client).error().text(), "syncer: PullChanges http 502 Bad Gateway logid=L502: response_body_bytes=13");
  server_.Script(kAckCursorPath, Answer::Status(503).WithHeader("X-Kelvo-Logid", "LA"));
  EXPECT_EQ(client->AckCursor(base::Context::Background(), {.DeviceID = "d", .VolumeID = "1", .AckedSeq = 2}).text(),
            "syncer: AckCursor http 503 Service Unavailable logid=LA");
  EXPECT_EQ(log_->Count("operation=PullChanges logid=L404 http_status=404 code=0"), 1u) << log_->Text();
  // A 200 that is not JSON is a decode failure.
  server_.Script(kPullChangesPath, Answer::Raw("", 200).WithHeader("X-Kelvo-Logid", "LE"));
  // Empty text is not valid JSON. Only the start is compared, as the parser's own message follows.
  EXPECT_EQ(Pull(*client).error().text().rfind("syncer: decode PullChanges logid=LE: ", 0), 0u);
}

TEST_F(PullClientTest, AckBodyEnvelopesAndRecordedCursor) {
  auto client = MakeClient();
  auto ack = [&](int64_t seq) {
    return client->AckCursor(base::Context::Background(), {.DeviceID = "d1", .VolumeID = " 42 ", .AckedSeq = seq});
  };
  // A base::Error tests true when it holds an error, so ASSERT_FALSE here means that the
  // acknowledgement succeeded.
  ASSERT_FALSE(ack(9));
  EXPECT_EQ(server_.Requests(kAckCursorPath).back().body, R"({"deviceId":"d1","volumeId":42,"ackedSeq":9})");
  EXPECT_EQ(feed().AckedCursors(42), std::vector<int64_t>{9});
  // The two scripted answers carry the business code in different places, under BaseResp and as a
  // top-level code; AckCursor must report both in the same form.
  server_.Script(kAckCursorPath, Answer::BaseResp(5, "busy").WithHeader("X-Kelvo-Logid", "LB"));
  EXPECT_EQ(ack(10).text(), "syncer: AckCursor code=5 msg=busy logid=LB");
  server_.Script(kAckCursorPath, Answer::Code(3, "bad").WithHeader("X-Kelvo-Logid", "LC"));
  EXPECT_EQ(ack(11).text(), "syncer: AckCursor code=3 msg=bad logid=LC");
  EXPECT_EQ(log_->Count("operation=AckCursor logid=LC http_status=200 code=3"), 1u);
}

TEST_F(PullClientTest, EveryCallIsObservedInTheRequestWindow) {
  // Declared ahead of the client, and so destroyed after it, because the client keeps a bare
  // pointer to the collector.
  windowmetrics::Collector metrics;
  auto client = MakeClient({.Metrics = &metrics});
  ASSERT_TRUE(Pull(*client).ok());
  server_.Script(kAckCursorPath, Answer::Status(500));
  ASSERT_TRUE(client->AckCursor(base::Context::Background(), {.DeviceID = "d", .VolumeID = "42", .AckedSeq = 1}));
  // Never reaches the server, but still has to count as a request and as an error.
  ASSERT_FALSE(Pull(*client, {.DeviceID = "d", .VolumeID = "bad"}).ok());
  auto snap = metrics.TakeAt(base::UnixMillis(base::SystemClock().Now()));
  ASSERT_TRUE(snap.ok());
  int64_t pulls = 0, pull_errors = 0, acks = 0, ack_errors = 0;
  for (const auto& e : snap->Entries) {
    EXPECT_EQ(e.Key.Target, windowmetrics::Target::kServer);
    // CallRecord reports 0 bytes for both operations.
    EXPECT_EQ(e.TransferredBytes, 0);
    if (e.Key.Operation == windowmetrics::Operation::kPull) {
      pulls += e.RequestCount;
      pull_errors += e.ErrorCount;
    } else if (e.Key.Operation == windowmetrics::Operation::kAck) {
      acks += e.RequestCount;
      ack_errors += e.ErrorCount;
    }
  }
  // One good pull plus the one with the bad volume id; the only acknowledgement is the one
  // answered with 500.
  EXPECT_EQ(pulls, 2);
  EXPECT_EQ(pull_errors, 1);
  EXPECT_EQ(acks, 1);
  EXPECT_EQ(ack_errors, 1);
}

TEST_F(PullClientTest, CookieSetDuringACallIsUsedFromTheNext) {
  auto client = MakeClient({.Cookie = "sid=old"});
  fakehttp::Rule hold;
  // Holds the answer back before its headers, which keeps the first call in flight while the
  // cookie is changed.
  hold.before_headers = fakehttp::Delay::Hold();
  server_.Fault(kPullChangesPath, hold);
  // Only a starting value; the thread overwrites it, and it may be read only after the join.
  base::Result<PullChangesResult> first = base::NewError("not run");
  std::thread t([&] { first = Pull(*client); });
  // Once a request is held, its headers have been sent with the old cookie. Updating earlier could
  // let the first request pick up the new one.
  ASSERT_TRUE(server_.http().WaitForHeld(1, std::chrono::seconds(30)));
  client->UpdateCookie("sid=new");
  server_.http().ReleaseHeld();
  t.join();
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(Pull(*client).ok());
  // An empty cookie removes the header from the third request instead of sending an empty one.
  client->UpdateCookie("");
  ASSERT_TRUE(Pull(*client).ok());
  auto reqs = server_.Requests(kPullChangesPath);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Header("Cookie"), "sid=old");
  EXPECT_EQ(reqs[1].Header("Cookie"), "sid=new");
  EXPECT_FALSE(reqs[2].HasHeader("Cookie"));
}

// The session cookie goes only over https or to a loopback host: a plain
// http base URL naming another host gets no Cookie header and one warning.
TEST_F(PullClientTest, CookieWithheldFromPlainHTTPToAnotherHost) {
  const std::string host = "feed.example.test:" + std::to_string(server_.port());
  auto http = std::make_shared<httpclient::Client>(
      httpclient::Options{.connect_to = {host + ":127.0.0.1:" + std::to_string(server_.port())}});
  auto client = MakeClient({.BaseURL = "http://" + host, .Cookie = "sid=secret", .HTTPClient = http});
  ASSERT_TRUE(Pull(*client).ok());
  ASSERT_FALSE(client->AckCursor(base::Context::Background(), {.DeviceID = "d", .VolumeID = "42", .AckedSeq = 1}));
  for (const auto& r : server_.Requests()) EXPECT_FALSE(r.HasHeader("Cookie")) << r.path;
  // Two calls were made, but the warning appears once; the cookie's value must not show up in the
  // log either.
  EXPECT_EQ(log_->Count("cookie will not be sent"), 1u) << log_->Text();
  EXPECT_EQ(log_->Count("sid=secret"), 0u);
}

class TLSPullClientTest : public ::testing::Test {
 protected:
  // A fixture of its own because this server speaks TLS, with a certificate issued for the host
  // name the test puts in its URL.
  fake_backend::Server server_{fake_backend::Options{.http = {.tls = true, .dns_names = {"feed.example.test"}}}};
};

TEST_F(TLSPullClientTest, CookieSentOverHTTPSToAnotherHost) {
  const std::string host = "feed.example.test:" + std::to_string(server_.port());
  // ca_file makes the client accept the test server's certificate; connect_to again maps the name
  // to the local port.
  auto http = std::make_shared<httpclient::Client>(httpclient::Options{
      .ca_file = server_.ca_file(), .connect_to = {host + ":127.0.0.1:" + std::to_string(server_.port())}});
  HTTPPullClient client({.BaseURL = "https://" + host + "/", .Cookie = "sid=secret", .HTTPClient = http});
  auto page = client.PullChanges(base::Context::Background(), {.DeviceID = "d", .VolumeID = "1"});
  ASSERT_TRUE(page.ok()) << page.error().text();
  EXPECT_EQ(server_.Requests(kPullChangesPath).at(0).Header("Cookie"), "sid=secret");
}

TEST_F(PullClientTest, CancelledContextEndsTheCall) {
  auto client = MakeClient();
  fakehttp::Rule hold;
  hold.before_headers = fakehttp::Delay::Hold();
  server_.Fault(kPullChangesPath, hold);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels only once the server holds the request, so the cancellation meets a call in flight and
  // not one that has yet to start. PullChanges blocks this thread, hence the second one.
  std::thread t([&, c = cancel] {
    server_.http().WaitForHeld(1, std::chrono::seconds(30));
    c();
  });
  auto page = client->PullChanges(ctx, {.DeviceID = "d", .VolumeID = "1"});
  t.join();
  // Lets the held request go after the call has ended, so the cancellation, not an answer, is what
  // ended it.
  server_.http().ReleaseHeld();
  ASSERT_FALSE(page.ok());
  // The word "request" marks the branch of Send in which no response was obtained.
  EXPECT_EQ(page.error().text().rfind("syncer: PullChanges request logid=", 0), 0u) << page.error().text();
  // Wrapping the error in Send's text must keep its cause, so that callers can still recognise a
  // cancellation.
  EXPECT_TRUE(base::Is(page.error(), base::Canceled));
}

// Random replies over the reply's keys with the values that matter to the
// decoder, plus damaged copies, through the fuzz entry.
TEST(PullReplyFuzzTest, GeneratedCorpus) {
  // The fixed seed gives the same replies in each run, so a failure can be repeated.
  std::mt19937 rng(20261215);
  // Gives an index from 0 to n - 1; n must not be 0.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // Values at the edges of number parsing: signs, a leading space, an exponent, a fraction, the
  // largest int64 and the number one above it, besides values of the wrong type.
  const std::vector<base::json> scalars = {nullptr, "", "0", "12", "-5", "+7", "1e3", " 1", "9223372036854775807",
                                           "9223372036854775808", 0, 3, -1, 1.5, true, false, "x", INT64_MAX,
                                           base::json::array(), base::json::object()};
  // "UPDATEDSEQ" can stand beside "updatedSeq" in one change, which tests matching in any case
  // with two candidates; "other" is a key the decoder does not know.
  const std::vector<std::string> state_keys = {"objectKey", "originKey", "originVolumeId", "eventType", "isDeleted",
                                               "updatedSeq", "eventTimeMs", "etag", "versionId", "size",
                                               "sourceDeviceId", "UPDATEDSEQ", "other"};
  for (int i = 0; i < 3000; ++i) {
    base::json doc = base::json::object();
    // Three times in four the cursor is a plain number from 0 to 999, so that many replies get
    // past the cursor check and reach the round trip.
    doc["nextCursor"] = pick(4) == 0 ? scalars[pick(scalars.size())] : base::json(pick(1000));
    if (pick(2)) doc["hasMore"] = pick(3) ? base::json(bool(pick(2))) : scalars[pick(scalars.size())];
    if (pick(4) == 0) doc["code"] = scalars[pick(scalars.size())];
    if (pick(6) == 0) doc["BaseResp"] = {{"StatusCode", scalars[pick(scalars.size())]}, {"StatusMessage", "m"}};
    base::json states = base::json::array();
    for (size_t n = pick(5); n > 0; --n) {
      base::json s = {{"objectKey", "v/" + std::to_string(pick(50))}, {"updatedSeq", pick(100)}, {"eventTimeMs", 1}};
      // Up to three keys are overwritten or added, half of the time with an edge value and
      // otherwise with a number from 0 to 99 as a string.
      for (size_t k = pick(4); k > 0; --k) {
        const std::string& key = state_keys[pick(state_keys.size())];
        s[key] = pick(2) ? scalars[pick(scalars.size())] : base::json(std::to_string(pick(100)));
      }
      // One change in twenty becomes null, which the structure check lets through and the check
      // for updatedSeq rejects.
      states.push_back(pick(20) ? s : base::json(nullptr));
    }
    doc["states"] = states;
    std::string text = doc.dump();
    // There is nothing to assert here: the entry point aborts the process if an accepted page does
    // not survive re-encoding.
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // Overwrites one byte, then cuts the text to a random length from 0 up to its full size. The
    // text is never empty at this point, since doc always has "nextCursor", so the modulo is
    // valid.
    text[rng() % text.size()] = static_cast<char>(rng() % 256);
    text.resize(rng() % (text.size() + 1));
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
}

}  // namespace
}  // namespace orveldrive::syncer
