/*
 * Drives the raw HEAD and GET path against a fake storage server and checks requests, parsed
 * results and error texts. A test seeds an object, installs hooks on the HTTP transport, calls the
 * raw transport and inspects the result beside the recorded requests. A before hook sees a request
 * ahead of the fake and may answer it itself; an after hook edits the fake's reply before the raw
 * transport reads it. Requests are recorded once Before() has been called, so tests that read the
 * list call it first. The last test runs without hooks, over real HTTP.
 */
#include "orvel-drive/client/proxy/transport/raw_http.h"

#include <gtest/gtest.h>

#include <mutex>

#include "orvel-drive/client/proxy/transport/stub_transport_test.h"
#include "orvel-drive/client/proxy/transport/transport_world_test.h"
#include "zorb/errors.h"

namespace orveldrive::transport {
namespace {

// The raw reads over the zorb transport of a storage world, their plain
// HTTP requests going through a hooked loopback transport to the fake,
// which checks each presigned URL.
struct RawWorld {
  // Declared first so that it is destroyed last: the loopback transport and the raw transport are
  // both built from it.
  StorageWorld storage;
  std::shared_ptr<fake_zorb_transport::HookedTransport> http;
  std::unique_ptr<RawHTTPTransport> raw;
  std::mutex mu;
  std::vector<zorb::Request> sent;

  // A null head_timeout is handed on as it is, for tests that set no HEAD budget.
  explicit RawWorld(HeadTimeoutFunc head_timeout = nullptr) {
    http = std::make_shared<fake_zorb_transport::HookedTransport>(
        std::make_shared<fake_zorb_transport::LoopbackTransport>(storage.fake->port()));
    // Moves the transport out of storage, which leaves storage.transport null; from here on the
    // inner transport is reached through raw.
    std::shared_ptr<Transport> inner = std::move(storage.transport);
    RawHTTPOptions o;
    o.head_timeout = std::move(head_timeout);
    raw = std::make_unique<RawHTTPTransport>(inner, http, std::move(o));
  }
  // Records each request, then lets before (if any) answer it.
  void Before(fake_zorb_transport::HookedTransport::Before before = nullptr) {
    // The hook captures this, so the world must stay in place while requests run. The request is
    // stored before the inner hook runs, which means stalled or failed exchanges are recorded too.
    http->SetBefore([this, before](const base::Context& ctx,
                                   zorb::Request& req) -> std::optional<base::Result<zorb::Response>> {
      {
        std::lock_guard lock(mu);
        sent.push_back(req);
      }
      // An empty optional lets the request go on to the fake; a filled one becomes the reply or
      // the error.
      return before ? before(ctx, req) : std::nullopt;
    });
  }
  const Credential& cred() const { return storage.cred; }
};

std::string QueryValue(const zorb::Request& r, const std::string& name) {
  auto it = r.query.find(name);
  return it == r.query.end() || it->second.empty() ? "<none>" : it->second.front();
}

TEST(RawHTTPTest, VersionIdTakesPrecedenceOverTheExtraParameter) {
  RawWorld w;
  w.Before();
  auto v1 = w.storage.fake->Seed("b-1", "k", "one");
  auto v2 = w.storage.fake->Seed("b-1", "k", "two!");
  ASSERT_TRUE(v1.ok() && v2.ok());
  struct Case {
    std::string version, extra, want;
  };
  // The id of v1 is the older one, so getting it back proves that the parameter was honoured. The
  // first case sets both and the version wins, the second has only the extra one, and the third
  // has neither and gets the latest, v2.
  const Case cases[] = {
      {(*v1)->id, (*v2)->id, (*v1)->id},
      {"", (*v1)->id, (*v1)->id},
      {"", "", (*v2)->id},
  };
  for (const Case& c : cases) {
    HeadOptions o;
    o.VersionID = c.version;
    if (!c.extra.empty()) o.ExtraQuery["versionId"] = c.extra;
    auto r = w.raw->HeadObject(Bg(), w.cred(), "k", o);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->VersionID, c.want);
    // No versionId may be sent when neither source names one. Only the third case wants v2, so
    // comparing with its id picks out that case.
    EXPECT_EQ(QueryValue(w.sent.back(), "versionId"), c.want == (*v2)->id ? "<none>" : c.want);
    // The signature travels in the query, which is why error texts must not quote the URL.
    EXPECT_NE(QueryValue(w.sent.back(), "X-Zorb-Signature"), "<none>");
  }
}

TEST(RawHTTPTest, HeadReadsTheReplyHeaders) {
  RawWorld w;
  ASSERT_TRUE(w.storage.fake->Seed("b-1", "k", "hello").ok());
  struct Case {
    const char* name;
    std::function<void(base::Header&)> edit;
    std::function<void(const HeadResult&)> check;
  };
  const Case cases[] = {
      {"metadata names and joined values",
       [](base::Header& h) {
         // Names lose their prefix and are put in canonical case, so client-op-id comes back as
         // Client-Op-Id. The two tag headers, also spelled with a lower-case prefix, are joined
         // with a comma into "a,b".
         h.Add("X-Zorb-Meta-client-op-id", "abc");
         h.Add("x-zorb-meta-tag", "a");
         h.Add("x-zorb-meta-tag", "b");
       },
       [](const HeadResult& r) {
         EXPECT_EQ(r.Meta, (Meta{{"Client-Op-Id", "abc"}, {"Tag", "a,b"}}));
         EXPECT_EQ(r.ContentLength, 5);
         EXPECT_EQ(r.HashCrc64ecma, 0u);
       }},
      {"no content length", [](base::Header& h) { h.Del("Content-Length"); },
       [](const HeadResult& r) { EXPECT_EQ(r.ContentLength, 0); }},
      {"date only",
       [](base::Header& h) {
         h.Del("Last-Modified");
         // Without Last-Modified the event time comes from Date: this moment is 784111777 seconds
         // after the Unix epoch, times 1000 for milliseconds. The LastModified string stays empty
         // and is not filled from Date.
         h.Set("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
       },
       [](const HeadResult& r) {
         EXPECT_EQ(r.EventTimeMs, 784111777000);
         EXPECT_EQ(r.LastModified, "");
       }},
      {"null version", [](base::Header& h) { h.Set("X-Zorb-Version-Id", "null"); },
       [](const HeadResult& r) { EXPECT_EQ(r.VersionID, ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew on each turn, replacing the former hook, so edits do not add up across cases.
    w.http->SetAfter([&](const zorb::Request&, zorb::Response& resp) { c.edit(resp.header); });
    auto r = w.raw->HeadObject(Bg(), w.cred(), "k", {});
    ASSERT_TRUE(r.ok()) << r.error().text();
    c.check(*r);
  }
}

// The message is the trimmed body, cut at 4096 bytes, or the status line when nothing is left
// after trimming. An empty body therefore gives the text "zorb raw http: 404 404 Not Found", the
// first 404 being the prefix's own.
TEST(RawHTTPTest, FailedReadsBecomeRawHTTPErrors) {
  RawWorld w;
  const std::string long_body(5000, 'e');
  struct Case {
    const char* name;
    std::optional<std::string> body;  // none: the fake's own error document
    std::string want_message;
  };
  const Case cases[] = {
      {"empty body", std::string(), "404 Not Found"},
      {"blank body", std::string(" \r\n "), "404 Not Found"},
      {"trimmed body", std::string("  <Error>gone</Error>\n"), "<Error>gone</Error>"},
      {"long body", long_body, std::string(4096, 'e')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.http->SetAfter([&](const zorb::Request&, zorb::Response& resp) {
      // Replaces just the body, so the status 404 and the request id still come from the fake's
      // reply.
      resp.body = std::make_unique<base::MemoryBody>(*c.body);
    });
    auto r = w.raw->GetObject(Bg(), w.cred(), "missing", {});
    ASSERT_FALSE(r.ok());
    const auto* e = base::As<ZorbHTTPError>(r.error());
    ASSERT_NE(e, nullptr) << r.error().text();
    EXPECT_EQ(e->Message(), c.want_message);
    EXPECT_EQ(r.error().text(), "zorb raw http: 404 " + c.want_message);
    EXPECT_FALSE(e->RequestID().empty());
    EXPECT_TRUE(IsNotFound(r.error()));
  }
  // Takes the body hook off so that the failed condition below is answered by the fake alone. The
  // object exists, but its ETag is not "other", which gives status 412 and not 404.
  w.http->SetAfter(nullptr);
  ASSERT_TRUE(w.storage.fake->Seed("b-1", "k", "x").ok());
  GetOptions o;
  o.IfMatch = "\"other\"";
  auto pre = w.raw->GetObject(Bg(), w.cred(), "k", o);
  ASSERT_FALSE(pre.ok());
  EXPECT_TRUE(IsPreconditionFailed(pre.error())) << pre.error().text();
}

TEST(RawHTTPTest, RangeIsSentAndThePartialReplyReturned) {
  RawWorld w;
  w.Before();
  std::string data(1000, '\0');
  // A repeating alphabet makes a shifted range visible: a reply that began one byte late would
  // start with b and fail the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 26);
  ASSERT_TRUE(w.storage.fake->Seed("b-1", "k", data).ok());
  GetOptions o;
  // Both ends of a byte range are inclusive, so 0-99 is 100 bytes. ContentLength counts this part,
  // and the whole size of 1000 appears only in ContentRange.
  o.Range = "bytes=0-99";
  auto r = w.raw->GetObject(Bg(), w.cred(), "k", o);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(w.sent.back().header.Get("Range"), "bytes=0-99");
  EXPECT_EQ(r->ContentRange, "bytes 0-99/1000");
  EXPECT_EQ(r->ContentLength, 100);
  EXPECT_EQ(ReadAll(*r->Body), data.substr(0, 100));
  EXPECT_FALSE(r->Body->Close());
}

// A GET hands its body on to be read later, so a deadline on its context could cut a long
// download; a HEAD has no body to wait for.
TEST(RawHTTPTest, HeadsHaveABudgetAndGetsNone) {
  RawWorld w([] { return base::Duration(std::chrono::milliseconds(20)); });
  ASSERT_TRUE(w.storage.fake->Seed("b-1", "k", "x").ok());
  std::optional<base::Time> get_deadline;
  w.Before([&](const base::Context& ctx, zorb::Request& req) -> std::optional<base::Result<zorb::Response>> {
    if (req.method == "GET") {
      // Keeps the deadline the GET's exchange was given, then lets the fake answer it. The final
      // check wants this empty although a HEAD budget is set.
      get_deadline = ctx.Deadline();
      return std::nullopt;
    }
    // The HEAD is never passed to the fake. It ends with the error of its own context, which the
    // raw transport must report as a HeadTimeoutError.
    return base::Result<zorb::Response>(zorb::NewExchangeError("stalled", false, WaitForEnd(ctx)));
  });
  auto head = w.raw->HeadObject(Bg(), w.cred(), "k", {});
  ASSERT_FALSE(head.ok());
  EXPECT_NE(base::As<HeadTimeoutError>(head.error()), nullptr) << head.error().text();
  auto get = w.raw->GetObject(Bg(), w.cred(), "k", {});
  ASSERT_TRUE(get.ok()) << get.error().text();
  EXPECT_FALSE(get_deadline.has_value());
  (void)get->Body->Close();
}

TEST(RawHTTPTest, FailedExchangesNameNoSignatureOrToken) {
  RawWorld w;
  LogCapture log;
  Credential c = w.cred();
  c.SessionToken = "tok-very-secret";
  auto [ctx, cancel] = base::WithCancel(Bg());
  bool cancel_it = false;
  // The init capture is needed because C++17 lambdas cannot capture a structured binding by name.
  w.Before([&, &cancel = cancel](const base::Context&,
                                 zorb::Request& req) -> std::optional<base::Result<zorb::Response>> {
    if (cancel_it) cancel();
    // What an HTTP client reports: its message and the whole URL.
    zorb::ZorbErrorFields f;
    f.message = "Get \"" + req.URL() + "\": connection reset by peer";
    f.request_url = req.URL();
    // The presigned URL sits in three places: the message, the request_url field and the wrapped
    // cause. Cleaning just the outer text would still let the signature through.
    return base::Result<zorb::Response>(base::MakeError<zorb::ZorbClientError>(
        std::move(f), base::WrapWithText("dial " + req.URL(), {base::Canceled})));
  });
  // HEAD must come first: the GET's hook cancels the shared context, and a HEAD after it would
  // start on an ended one. The two turns thus cover a cancelled cause with a live context and with
  // a cancelled one.
  for (bool head : {true, false}) {
    cancel_it = !head;
    base::Error err = head ? w.raw->HeadObject(ctx, c, "dir/k", {}).error() : w.raw->GetObject(ctx, c, "dir/k", {}).error();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().find("X-Zorb-Signature"), std::string::npos) << err.text();
    EXPECT_EQ(err.text().find("tok-very-secret"), std::string::npos) << err.text();
    // The text must still say which method and object failed, so dropping the whole message would
    // not pass.
    EXPECT_NE(err.text().find(head ? "HEAD" : "GET"), std::string::npos) << err.text();
    EXPECT_NE(err.text().find("/b-1/dir/k"), std::string::npos) << err.text();
    EXPECT_TRUE(base::Is(err, base::Canceled)) << "callers still see a cancellation";
  }
  EXPECT_EQ(log.Text().find("X-Zorb-Signature"), std::string::npos);
  EXPECT_EQ(log.Text().find("tok-very-secret"), std::string::npos);
}

// The PUT goes through the inner zorb transport and the GET through the raw path. Both reach the
// same fake, so equal version ids show that they see one object.
TEST(RawHTTPTest, OtherOperationsGoToTheInnerTransport) {
  RawWorld w;
  base::StringBody body("data");
  auto put = w.raw->PutObject(Bg(), w.cred(), "k", &body, 4, {});
  ASSERT_TRUE(put.ok()) << put.error().text();
  auto get = w.raw->GetObject(Bg(), w.cred(), "k", {});
  ASSERT_TRUE(get.ok()) << get.error().text();
  EXPECT_EQ(ReadAll(*get->Body), "data");
  EXPECT_EQ(get->VersionID, put->VersionID);
  (void)get->Body->Close();
  ASSERT_TRUE(w.raw->AsObjectDeleter()->DeleteObject(Bg(), w.cred(), "k").ok());
  EXPECT_EQ(w.storage.Current("k"), "<none>");
  EXPECT_NE(w.raw->AsObjectVersionDeleter(), nullptr);
}

TEST(RawHTTPTest, MissingInnerCapabilitiesFailWithoutARequest) {
  auto inner = std::make_shared<StubTransport>();
  // There is no next transport behind this one, as no request is expected to get that far.
  auto http = std::make_shared<fake_zorb_transport::HookedTransport>(nullptr);
  RawHTTPTransport raw(inner, http);
  Credential c;
  EXPECT_EQ(raw.DeleteObject(Bg(), c, "k").error().text(), "transport does not support hard delete");
  EXPECT_EQ(raw.CopyObjectConditional(Bg(), c, "b", "a", "d", {}, "", "", false).error().text(),
            "transport: conditional copy unsupported");
  EXPECT_EQ(raw.DeleteObjectConditional(Bg(), c, "k", "e").error().text(),
            "transport: conditional delete unsupported");
  EXPECT_EQ(raw.UploadPartCopy(Bg(), c, "a", "d", "u", 1, "").error().text(),
            "transport does not support upload part copy");
  // The stub does implement these operations and would count a call, so zero shows that the raw
  // transport asked the capability queries first.
  EXPECT_EQ(inner->calls.load(), 0);
  EXPECT_EQ(raw.AsObjectVersionDeleter(), nullptr);
  EXPECT_NE(raw.AsObjectDeleter(), nullptr) << "offered itself, failing per call";
}

TEST(RawHTTPTest, EmptyBucketFailsBeforeSigning) {
  RawWorld w;
  w.Before();
  Credential c = w.cred();
  c.Bucket.clear();
  EXPECT_EQ(w.raw->HeadObject(Bg(), c, "k", {}).error().text(), "transport: endpoint/region/bucket required");
  EXPECT_EQ(w.raw->GetObject(Bg(), c, "k", {}).error().text(), "transport: endpoint/region/bucket required");
  // Before() records each request that reaches the HTTP transport, so an empty list proves that
  // both calls failed earlier.
  EXPECT_TRUE(w.sent.empty());
}

TEST(MergeQueryTest, VersionReplacesTheExtraParameter) {
  // A version replaces x with v and leaves a alone; an empty version keeps x and adds no empty
  // versionId.
  EXPECT_EQ(MergeQuery({{"versionId", "x"}, {"a", "1"}}, "v"),
            (std::map<std::string, std::string>{{"a", "1"}, {"versionId", "v"}}));
  EXPECT_EQ(MergeQuery({{"versionId", "x"}}, ""), (std::map<std::string, std::string>{{"versionId", "x"}}));
  EXPECT_TRUE(MergeQuery({}, "").empty());
}

}  // namespace
}  // namespace orveldrive::transport

namespace orveldrive::transport {
namespace {

// The stack as the proxy builds it, over real HTTP to the fake: the zorb
// transport on the SDK's own HTTP transport and the raw reads on a default
// plain client.
TEST(RawHTTPTest, OverRealHTTPToTheFake) {
  // The server is declared ahead of the transports and so outlives them.
  fake_zorb::Options o;
  o.buckets = {"b-1"};
  auto fake = fake_zorb::Server::Start(std::move(o));
  ASSERT_TRUE(fake.ok()) << fake.error().text();
  std::shared_ptr<Transport> zt = NewZORBTransportWithHeadTimeout([] { return base::Duration(std::chrono::seconds(30)); });
  auto raw = NewRawHTTPTransportWithHeadTimeout(zt, [] { return base::Duration(std::chrono::seconds(30)); });
  Credential c;
  c.AccessKeyID = "fake-access-key";
  c.SecretAccessKey = "fake-secret-key";
  // Both clients find the fake through this address, which the credential carries; neither
  // transport is told the port.
  c.Endpoint = (*fake)->BaseUrl();
  c.Region = (*fake)->region();
  c.Bucket = "b-1";
  std::string data(1000, 'z');
  base::StringBody body(data);
  auto put = raw->PutObject(Bg(), c, "dir/o.bin", &body, int64_t(data.size()), {});
  ASSERT_TRUE(put.ok()) << put.error().text();
  auto head = raw->HeadObject(Bg(), c, "dir/o.bin", {});
  ASSERT_TRUE(head.ok()) << head.error().text();
  EXPECT_EQ(head->ContentLength, 1000);
  EXPECT_EQ(head->VersionID, put->VersionID);
  // Zero would mean that the reply gave no event time.
  EXPECT_GT(head->EventTimeMs, 0);
  GetOptions range;
  range.Range = "bytes=0-99";
  auto get = raw->GetObject(Bg(), c, "dir/o.bin", range);
  ASSERT_TRUE(get.ok()) << get.error().text();
  EXPECT_EQ(ReadAll(*get->Body), data.substr(0, 100));
  EXPECT_FALSE(get->Body->Close());
  auto missing = raw->GetObject(Bg(), c, "dir/none", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::As<ZorbHTTPError>(missing.error()) != nullptr) << missing.error().text();
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().text().find("X-Zorb-Signature"), std::string::npos);
}

}  // namespace
}  // namespace orveldrive::transport
