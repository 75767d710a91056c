/*
 * Exercises the transport and its free helpers, mostly through a StorageWorld built anew for a
 * test or a table row. That world joins the transport, a storage fake whose versions and received
 * requests can be read back, and a hook layer between the two. A before-hook sees the request
 * first: a result it returns stands in for the service's answer, while nullopt lets the request go
 * on to the fake. An after-hook edits the reply on its way back, so headers can be dropped or
 * forged. Hooks must be set before the call they are to influence.
 */
#include "orvel-drive/client/proxy/transport/zorb_transport.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "base/crypto.h"
#include "base/text.h"
#include "orvel-drive/client/proxy/transport/transport_world_test.h"
#include "zorb/errors.h"

namespace orveldrive::transport {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Both ends of the range belong to it: 300 s passes unchanged, 300 s plus 1 ns does not. A value
// outside is replaced by 60 s and not cut to the nearer limit, so -5 s gives 60 s, not 1 ns. A
// source that returns 0 therefore still sets a budget; the null source is the one that gives 0,
// meaning none.
TEST(HeadBudgetTest, ClampsTheSourceValue) {
  struct Case {
    const char* name;
    HeadTimeoutFunc source;
    base::Duration want;
  };
  const Case cases[] = {
      {"300s kept", [] { return base::Duration(seconds(300)); }, seconds(300)},
      {"1ns kept", [] { return base::Duration(nanoseconds(1)); }, nanoseconds(1)},
      {"300s+1ns", [] { return base::Duration(seconds(300) + nanoseconds(1)); }, seconds(60)},
      {"zero", [] { return base::Duration(0); }, seconds(60)},
      {"negative", [] { return base::Duration(seconds(-5)); }, seconds(60)},
      {"no source", nullptr, base::Duration(0)},
  };
  for (const Case& c : cases) EXPECT_EQ(HeadBudget(c.source), c.want) << c.name;
}

TEST(HeadBudgetTest, TimeoutErrorNamesTheBudgetAndIsADeadline) {
  // The time-out is wrapped in another error first, so Is and As have to find it through the chain
  // of causes, as they would for a caller that added its own text.
  base::Error err = base::Errorf("head of a/b: {}", NewHeadTimeoutError(seconds(60)));
  EXPECT_EQ(err.causes().front().text(), "transport: HEAD request timed out (budget 1m0s)");
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded));
  const auto* h = base::As<HeadTimeoutError>(err);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Duration(), seconds(60));
  EXPECT_TRUE(h->Timeout());
}

// A HEAD that waits at the service until its context ends.
void StallHeads(StorageWorld& w, std::function<void()> on_stall = nullptr) {
  w.hooked->SetBefore([on_stall](const base::Context& ctx,
                                 zorb::Request& req) -> std::optional<base::Result<zorb::Response>> {
    // Other methods go on to the fake, so a test can stall HEADs and still write objects.
    if (req.method != "HEAD") return std::nullopt;
    // Runs once the HEAD has reached the hook and before the wait, so a cancel passed in here hits
    // a request that is already under way.
    if (on_stall) on_stall();
    // The context's own end becomes the cause of the exchange error, and the false says that the
    // exchange itself did not time out. The transport must then tell a spent budget from a
    // cancelled caller by the contexts.
    return base::Result<zorb::Response>(zorb::NewExchangeError("stalled", false, WaitForEnd(ctx)));
  });
}

// The stalled HEAD is ended by the 20 ms budget, not by the caller, whose context is still
// running. That is the condition for turning the error into HeadTimeoutError, which reports the
// budget that applied.
TEST(ZorbTransportHeadTest, OutlivingTheBudgetIsHeadTimeoutError) {
  StorageWorld w([] { return base::Duration(std::chrono::milliseconds(20)); });
  StallHeads(w);
  auto r = w.transport->HeadObject(Bg(), w.cred, "k", {});
  ASSERT_FALSE(r.ok());
  const auto* h = base::As<HeadTimeoutError>(r.error());
  ASSERT_NE(h, nullptr) << r.error().text();
  EXPECT_EQ(h->Duration(), std::chrono::milliseconds(20));
  EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded));
}

TEST(ZorbTransportHeadTest, CancelledCallerGetsItsOwnError) {
  StorageWorld w([] { return base::Duration(seconds(300)); });
  auto [ctx, cancel] = base::WithCancel(Bg());
  // The caller's context ends while the HEAD waits, long before the 300 s are spent. The caller's
  // own end takes precedence over the budget, so Canceled must come through unchanged; a
  // HeadTimeoutError here would report a time-out that never happened.
  StallHeads(w, [cancel = cancel] { cancel(); });
  auto r = w.transport->HeadObject(ctx, w.cred, "k", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::As<HeadTimeoutError>(r.error()), nullptr) << r.error().text();
  EXPECT_TRUE(base::Is(r.error(), base::Canceled)) << r.error().text();
}

TEST(ZorbTransportHeadTest, ExchangeTimeoutsBecomeHeadTimeoutOnlyUnderABudget) {
  for (bool budget : {true, false}) {
    // A source that returns 0 is out of range and counts as 60 s, hence "1m0s" in the text below.
    // The exchange fails at once with its time-out flag set, so no budget runs out: the flag alone
    // causes the mapping, and without a source the same error passes unchanged.
    StorageWorld w(budget ? HeadTimeoutFunc([] { return base::Duration(0); }) : nullptr);
    w.hooked->SetBefore([](const base::Context&, zorb::Request& req) -> std::optional<base::Result<zorb::Response>> {
      if (req.method != "HEAD") return std::nullopt;
      return base::Result<zorb::Response>(zorb::NewExchangeError("i/o timeout", true));
    });
    auto r = w.transport->HeadObject(Bg(), w.cred, "k", {});
    ASSERT_FALSE(r.ok());
    const auto* h = base::As<HeadTimeoutError>(r.error());
    EXPECT_EQ(h != nullptr, budget) << r.error().text();
    if (h) {
      EXPECT_EQ(r.error().text(), "transport: HEAD request timed out (budget 1m0s)");
    }
  }
}

// Case and surrounding white space are ignored only to recognise the word null. Any other value
// comes back exactly as given, so " v-1 " keeps its spaces and is not trimmed to "v-1".
TEST(VersionRuleTest, OnlyABareNullIsEmptied) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", ""},           {"NULL", ""},           {" Null ", ""},       {"\tnull\n", ""},
      {"nullx", "nullx"},     {"xnull", "xnull"},     {"v-1", "v-1"},       {" v-1 ", " v-1 "},
      {"nu ll", "nu ll"},     {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanVersionID(in), want) << '"' << in << '"';
}

// The three times are far apart, so the reported value shows which source was used. The rows take
// the sources away in order of preference: Last-Modified, then Date, then the HEAD.
TEST(ZorbTransportEventTimeTest, WriteEventTimeSources) {
  const base::Time service_time = base::Time(seconds(1'600'000'000));
  const base::Time date_time = base::Time(seconds(1'650'000'000));
  const base::Time local_time = base::Time(seconds(1'700'000'123));
  struct Case {
    const char* name;
    bool keep_last_modified, keep_date, head_fails;
    int64_t want_ms;
    size_t want_heads, want_warnings;
  };
  const Case cases[] = {
      {"last-modified", true, true, false, base::UnixMillis(service_time), 0, 0},
      {"date only", false, true, false, base::UnixMillis(date_time), 0, 0},
      {"neither, head answers", false, false, false, base::UnixMillis(service_time), 1, 0},
      {"neither, head fails", false, false, true, base::UnixMillis(local_time), 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock local(local_time);
    StorageWorld w(nullptr, &local);
    LogCapture log;
    w.hooked->SetAfter([&](const zorb::Request& req, zorb::Response& resp) {
      // Only PUT replies are edited. The HEAD that may follow keeps the headers of the fake, which
      // the third row depends on.
      if (req.method != "PUT") return;
      resp.header.Set("Last-Modified", base::FormatHTTPDate(service_time));
      resp.header.Set("Date", base::FormatHTTPDate(date_time));
      // Both headers are set to known values first and removed after, so a row's result does not
      // depend on what the fake sent.
      if (!c.keep_last_modified) resp.header.Del("Last-Modified");
      if (!c.keep_date) resp.header.Del("Date");
    });
    size_t heads = 0;
    w.hooked->SetBefore([&](const base::Context&, zorb::Request& req) -> std::optional<base::Result<zorb::Response>> {
      if (req.method != "HEAD") return std::nullopt;
      // Counted before the row decides on failure, so a refused HEAD counts as well: the last row
      // expects one HEAD and one warning.
      ++heads;
      if (!c.head_fails) return std::nullopt;  // the service's own time of the version
      return base::Result<zorb::Response>(zorb::NewExchangeError("connection refused", false));
    });
    base::StringBody body("hello");
    auto r = w.transport->PutObject(Bg(), w.cred, "dir/a.txt", &body, 5, {});
    ASSERT_TRUE(r.ok()) << r.error().text();
    // A HEAD that is answered brings the fake's own time for the stored version, so here the
    // expectation is read from the version list and not from want_ms.
    if (c.want_heads == 1 && !c.head_fails) {
      auto v = w.fake->Versions("b-1", "dir/a.txt");
      ASSERT_FALSE(v.empty());
      // An HTTP date has whole seconds, so the milliseconds are cut from the stored time:
      // 1700000000987 becomes 1700000000000.
      EXPECT_EQ(r->EventTimeMs, base::UnixMillis(v.back()->modified) / 1000 * 1000);
    } else {
      EXPECT_EQ(r->EventTimeMs, c.want_ms);
    }
    EXPECT_EQ(heads, c.want_heads);
    EXPECT_EQ(log.Count("[zorb] event time fallback to proxy clock: operation=put_object request_id="),
              c.want_warnings);
    // The count above fixes the operation name and the start of the line; this shorter text would
    // also match a fallback line worded differently, so together they rule out extra warnings.
    EXPECT_EQ(log.Count("event time fallback"), c.want_warnings);
    EXPECT_EQ(r->Size, 5);
    // The time of a put is reported in EventTimeMs alone: LastModified stays empty even in the
    // first row, whose reply has that header.
    EXPECT_EQ(r->LastModified, "");
  }
}

// Fractions are kept to the millisecond and the rest is dropped: .123456789 gives 123. Offsets are
// applied, so 11:20:30.5+01:00 is 10:20:30.5 UTC and ends in 430500. Text that does not parse
// counts like empty text: the Date header decides, and without one the result is 0, which callers
// must expect.
TEST(CopyEventTimeTest, FromTheTextElseTheHeaders) {
  base::Header none;
  base::Header dated;
  dated.Set("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
  const int64_t date_ms = 784111777000;
  struct Case {
    const char* text;
    const base::Header* header;
    int64_t want;
  };
  const Case cases[] = {
      {"2024-03-01T10:20:30.123456789Z", &none, 1709288430123},
      {"2024-03-01T11:20:30.5+01:00", &none, 1709288430500},
      {"Fri, 01 Mar 2024 10:20:30 GMT", &none, 1709288430000},
      {"not a time", &none, 0},
      {"", &none, 0},
      {"not a time", &dated, date_ms},
      {"", &dated, date_ms},
  };
  for (const Case& c : cases) EXPECT_EQ(CopyEventTimeMs(c.text, *c.header), c.want) << c.text;
}

TEST(ZorbTransportTest, UploadPartReportsTheLocalCrcWhenTheServiceGivesNone) {
  StorageWorld w;
  w.hooked->SetAfter([](const zorb::Request& req, zorb::Response& resp) {
    // With the header gone there is no service checksum to compare or pass on, so the reported
    // value has to be computed from the bytes sent.
    if (req.method == "PUT") resp.header.Del("X-Zorb-Hash-Crc64ecma");
  });
  auto up = w.transport->CreateMultipartUpload(Bg(), w.cred, "big.bin", {}, "application/octet-stream");
  ASSERT_TRUE(up.ok()) << up.error().text();
  // More than 64 KiB, so a checksum taken over a first block of that size alone would not match.
  const std::string data(70000, 'x');
  base::StringBody body(data);
  auto part = w.transport->UploadPart(Bg(), w.cred, "big.bin", up->UploadID, 3, &body, int64_t(data.size()));
  ASSERT_TRUE(part.ok()) << part.error().text();
  EXPECT_EQ(part->HashCrc64ecma, base::Crc64Of(data));
  EXPECT_EQ(part->PartNumber, 3);
  EXPECT_FALSE(part->ETag.empty());
}

TEST(ZorbTransportTest, ServiceCrcIsReportedWhenGiven) {
  StorageWorld w;
  w.hooked->SetAfter([](const zorb::Request& req, zorb::Response& resp) {
    // The forged number is not the checksum of "abc", so the call ends in an error although the
    // fake itself took the part. In the test above, the missing header leads to no comparison and
    // the upload succeeds.
    if (req.method == "PUT") resp.header.Set("X-Zorb-Hash-Crc64ecma", "12345");
  });
  auto up = w.transport->CreateMultipartUpload(Bg(), w.cred, "big.bin", {}, "");
  ASSERT_TRUE(up.ok());
  base::StringBody body("abc");
  // The SDK checks the part against the service's checksum: a mismatch fails.
  auto part = w.transport->UploadPart(Bg(), w.cred, "big.bin", up->UploadID, 1, &body, 3);
  EXPECT_FALSE(part.ok());
}

// The reply is forged only after the fake has stored the new bytes, so for a moment the corrupt
// version is the current one. The clean-up must name that version: removing it makes "previous"
// current again, while a plain delete of the key would leave no current object.
TEST(ZorbTransportTest, PutFailingItsCrcCheckLeavesThePreviousVersionCurrent) {
  StorageWorld w;
  ASSERT_TRUE(w.fake->Seed("b-1", "doc.txt", "previous").ok());
  LogCapture log;
  w.hooked->SetAfter([](const zorb::Request& req, zorb::Response& resp) {
    if (req.method == "PUT") resp.header.Set("X-Zorb-Hash-Crc64ecma", "1");
  });
  base::StringBody body("corrupted on the way");
  auto r = w.transport->PutObject(Bg(), w.cred, "doc.txt", &body, 20, {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("crc64 check failed"), std::string::npos) << r.error().text();
  EXPECT_EQ(w.Current("doc.txt"), "previous");
  // One version left and one DELETE received show that the corrupt version was removed and nothing
  // else was touched.
  EXPECT_EQ(w.fake->Versions("b-1", "doc.txt").size(), 1u);
  EXPECT_EQ(w.Received("DELETE"), 1u);
}

TEST(ZorbTransportTest, OtherPutFailuresDeleteNothing) {
  StorageWorld w;
  ASSERT_TRUE(w.fake->Seed("b-1", "doc.txt", "previous").ok());
  base::StringBody body("new");
  PutOptions opts;
  // The service refuses the write before storing anything, so there is no version of this call to
  // remove. A clean-up DELETE after such a failure could only hit data that belongs to someone
  // else.
  opts.IfMatch = "\"not-the-etag\"";
  auto r = w.transport->PutObject(Bg(), w.cred, "doc.txt", &body, 3, opts);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsPreconditionFailed(r.error())) << r.error().text();
  EXPECT_EQ(w.Received("DELETE"), 0u);
  EXPECT_EQ(w.Current("doc.txt"), "previous");
}

TEST(ZorbTransportTest, EmptyBucketFailsEveryOperationBeforeSending) {
  StorageWorld w;
  Credential c = w.cred;
  c.Bucket.clear();
  base::StringBody body("x");
  ZorbTransport& t = *w.transport;
  // Each entry reduces its result to a base::Error, so calls with different result types can share
  // one table. A new operation of the transport should get its entry here.
  const std::function<base::Error()> ops[] = {
      [&] { return t.AbortMultipartUpload(Bg(), c, "k", "u"); },
      [&] { return t.CompleteMultipartUpload(Bg(), c, "k", "u", {{1, "e"}}).error(); },
      [&] { return t.CopyObject(Bg(), c, "a", "b", {}).error(); },
      [&] { return t.CreateMultipartUpload(Bg(), c, "k", {}, "").error(); },
      [&] { return t.GetObject(Bg(), c, "k", {}).error(); },
      [&] { return t.HeadBucket(Bg(), c).error(); },
      [&] { return t.HeadObject(Bg(), c, "k", {}).error(); },
      [&] { return t.ListObjectsV2(Bg(), c, "", "", "", 0).error(); },
      [&] { return t.PutObject(Bg(), c, "k", &body, 1, {}).error(); },
      [&] { return t.SetObjectMeta(Bg(), c, "k", {}, "", "", "").error(); },
      [&] { return t.UploadPart(Bg(), c, "k", "u", 1, &body, 1).error(); },
      [&] { return t.DeleteObject(Bg(), c, "k").error(); },
      [&] { return t.CopyObjectConditional(Bg(), c, "b-1", "a", "b", {}, "", "", false).error(); },
      [&] { return t.DeleteObjectConditional(Bg(), c, "k", "e").error(); },
      [&] { return t.UploadPartCopy(Bg(), c, "a", "b", "u", 1, "").error(); },
      [&] { return t.DeleteObjectVersion(Bg(), c, "k", "v").error(); },
  };
  for (size_t i = 0; i < std::size(ops); ++i) {
    base::Error err = ops[i]();
    EXPECT_EQ(err.text(), "transport: endpoint/region/bucket required") << "operation " << i;
  }
  // Checked after the whole table: the credential is refused when the client is built, so none of
  // the operations reached the fake.
  EXPECT_TRUE(w.fake->Requests().empty());
}

TEST(ZorbTransportTest, GetBodyClosedTwiceGivesTheClientBackOnce) {
  StorageWorld w;
  ASSERT_TRUE(w.fake->Seed("b-1", "a.txt", "abc").ok());
  // Both gets use the same credential and so share one pooled client, with one hold for each open
  // body.
  auto a = w.transport->GetObject(Bg(), w.cred, "a.txt", {});
  auto b = w.transport->GetObject(Bg(), w.cred, "a.txt", {});
  ASSERT_TRUE(a.ok() && b.ok());
  // A newer credential retires the first client; the two bodies still hold it.
  Credential newer = w.cred;
  newer.STSGeneration = 2;
  // The higher generation makes the pool build a second client and retire the first. Two stay open
  // because the bodies still read through the retired one.
  ASSERT_TRUE(w.transport->HeadObject(Bg(), newer, "a.txt", {}).ok());
  EXPECT_EQ(w.transport->pool().OpenClients(), 2u);
  EXPECT_EQ(ReadAll(*a->Body), "abc");
  EXPECT_FALSE(a->Body->Close());
  // Close must release its hold only once. If this second call released another, the count would
  // drop to 1 and the client would be closed while b is still unread.
  EXPECT_FALSE(a->Body->Close());
  EXPECT_EQ(w.transport->pool().OpenClients(), 2u) << "the second close released b's hold";
  EXPECT_FALSE(b->Body->Close());
  // The last hold on the retired client is gone, so it is closed now; the one left belongs to the
  // newer credential.
  EXPECT_EQ(w.transport->pool().OpenClients(), 1u);
}

// A failed get returns no body whose Close could release the client, so the transport must do it
// on the error path. The newer generation makes this visible: a hold left by the first get would
// keep its retired client open and the count would be 2.
TEST(ZorbTransportTest, FailedGetGivesTheClientBack) {
  StorageWorld w;
  auto r = w.transport->GetObject(Bg(), w.cred, "missing", {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsNotFound(r.error()));
  Credential newer = w.cred;
  newer.STSGeneration = 2;
  ASSERT_FALSE(w.transport->GetObject(Bg(), newer, "missing", {}).ok());
  EXPECT_EQ(w.transport->pool().OpenClients(), 1u);
}

TEST(ZorbTransportTest, OperationsMapTheServiceAnswers) {
  StorageWorld w;
  PutOptions po;
  po.Meta = {{"Client-Op-Id", "op-1"}};
  po.ContentType = "text/plain";
  base::StringBody body("hello world");
  auto put = w.transport->PutObject(Bg(), w.cred, "dir/a.txt", &body, 11, po);
  ASSERT_TRUE(put.ok()) << put.error().text();
  EXPECT_FALSE(put->VersionID.empty());
  EXPECT_FALSE(put->ETag.empty());

  auto head = w.transport->HeadObject(Bg(), w.cred, "dir/a.txt", {});
  ASSERT_TRUE(head.ok()) << head.error().text();
  EXPECT_EQ(head->ContentLength, 11);
  EXPECT_EQ(head->ETag, put->ETag);
  EXPECT_EQ(head->VersionID, put->VersionID);
  EXPECT_EQ(head->ContentType, "text/plain");
  // Metadata names come back in lower case whatever case they were written in, so look-ups must
  // use the lower-case form.
  EXPECT_EQ(head->Meta, (Meta{{"client-op-id", "op-1"}}));
  EXPECT_EQ(head->EventTimeMs, put->EventTimeMs);
  // Formatting EventTimeMs gives back the exact header text because the time came from an HTTP
  // date and has no fraction of a second.
  EXPECT_EQ(head->LastModified, base::FormatHTTPDate(base::FromUnixMillis(put->EventTimeMs)));

  GetOptions go;
  // Both ends of the range are included, so 0-4 is five bytes.
  go.Range = "bytes=0-4";
  auto get = w.transport->GetObject(Bg(), w.cred, "dir/a.txt", go);
  ASSERT_TRUE(get.ok()) << get.error().text();
  EXPECT_EQ(ReadAll(*get->Body), "hello");
  EXPECT_EQ(get->ContentRange, "bytes 0-4/11");
  EXPECT_FALSE(get->Body->Close());

  // With the delimiter, "dir/a.txt" is folded into the prefix "dir/" and is not listed as an
  // object. A limit of 0 does not mean an empty page.
  auto list = w.transport->ListObjectsV2(Bg(), w.cred, "", "/", "", 0);
  ASSERT_TRUE(list.ok()) << list.error().text();
  EXPECT_EQ(list->CommonPrefixes, std::vector<std::string>{"dir/"});
  auto inner = w.transport->ListObjectsV2(Bg(), w.cred, "dir/", "", "", 10);
  ASSERT_TRUE(inner.ok());
  ASSERT_EQ(inner->Objects.size(), 1u);
  EXPECT_EQ(inner->Objects[0].Key, "dir/a.txt");
  EXPECT_EQ(inner->Objects[0].Size, 11);
  EXPECT_EQ(inner->Objects[0].Meta, (Meta{{"client-op-id", "op-1"}}));
  EXPECT_FALSE(inner->HasMore);

  // The copy is bound at both ends: the source must still have the etag of the put, and the target
  // must not exist. The repeat below drops the source condition and fails on the target alone,
  // which now exists.
  auto copy = w.transport->CopyObjectConditional(Bg(), w.cred, "b-1", "dir/a.txt", "dir/b.txt", {{"k", "v"}},
                                                 put->ETag, "", true);
  ASSERT_TRUE(copy.ok()) << copy.error().text();
  EXPECT_FALSE(copy->VersionID.empty());
  EXPECT_GT(copy->EventTimeMs, 0);
  EXPECT_EQ(w.Current("dir/b.txt"), "hello world");
  auto again = w.transport->CopyObjectConditional(Bg(), w.cred, "b-1", "dir/a.txt", "dir/b.txt", {}, "", "", true);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(StatusCode(again.error()), 0);

  // The refused delete must leave the object as it was; the delete with the right etag that
  // follows depends on it.
  auto bad = w.transport->DeleteObjectConditional(Bg(), w.cred, "dir/a.txt", "\"other\"");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(IsPreconditionFailed(bad.error()));
  ASSERT_TRUE(w.transport->DeleteObjectConditional(Bg(), w.cred, "dir/a.txt", put->ETag).ok());
  EXPECT_EQ(w.Current("dir/a.txt"), "<none>");
}

TEST(ZorbTransportTest, DeleteObjectVersionRemovesThatVersionOnly) {
  StorageWorld w;
  auto v1 = w.fake->Seed("b-1", "k", "one");
  auto v2 = w.fake->Seed("b-1", "k", "two");
  ASSERT_TRUE(v1.ok() && v2.ok());
  // The older version is deleted, not the current one, so a delete that ignored the version id
  // would leave the wrong version behind.
  ASSERT_TRUE(w.transport->DeleteObjectVersion(Bg(), w.cred, "k", (*v1)->id).ok());
  auto left = w.fake->Versions("b-1", "k");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]->id, (*v2)->id);
}

TEST(ZorbTransportTest, MultipartUploadAndPartCopy) {
  StorageWorld w;
  ASSERT_TRUE(w.fake->Seed("b-1", "src", std::string(100, 's')).ok());
  auto up = w.transport->CreateMultipartUpload(Bg(), w.cred, "dst", {{"a", "b"}}, "text/plain");
  ASSERT_TRUE(up.ok()) << up.error().text();
  EXPECT_EQ(up->Key, "dst");
  EXPECT_EQ(up->Bucket, "b-1");
  base::StringBody body("tail");
  auto p2 = w.transport->UploadPart(Bg(), w.cred, "dst", up->UploadID, 2, &body, 4);
  ASSERT_TRUE(p2.ok()) << p2.error().text();
  // Part 1 is made after part 2, from the first ten of the source's 100 bytes, since the range
  // includes both ends.
  auto p1 = w.transport->UploadPartCopy(Bg(), w.cred, "src", "dst", up->UploadID, 1, "bytes=0-9");
  ASSERT_TRUE(p1.ok()) << p1.error().text();
  EXPECT_EQ(p1->PartNumber, 1);
  ASSERT_TRUE(base::ParseRFC3339(p1->LastModified).ok()) << p1->LastModified;
  EXPECT_TRUE(p1->LastModified.ends_with("Z"));
  // The parts are passed as 2, 1, yet the object must be joined by part number: ten bytes of "s"
  // and then "tail".
  auto done = w.transport->CompleteMultipartUpload(Bg(), w.cred, "dst", up->UploadID,
                                                   {{2, p2->ETag}, {1, p1->ETag}});
  ASSERT_TRUE(done.ok()) << done.error().text();
  EXPECT_GT(done->EventTimeMs, 0);
  EXPECT_FALSE(done->VersionID.empty());
  EXPECT_EQ(w.Current("dst"), std::string(10, 's') + "tail");

  auto up2 = w.transport->CreateMultipartUpload(Bg(), w.cred, "gone", {}, "");
  ASSERT_TRUE(up2.ok());
  EXPECT_FALSE(w.transport->AbortMultipartUpload(Bg(), w.cred, "gone", up2->UploadID));
  // A second abort of the same upload reports not found, so a caller that may repeat an abort has
  // to accept that error.
  EXPECT_TRUE(IsNotFound(w.transport->AbortMultipartUpload(Bg(), w.cred, "gone", up2->UploadID)));
}

TEST(ZorbTransportTest, NullVersionHeadersLeaveNoVersion) {
  StorageWorld w;
  w.hooked->SetAfter([](const zorb::Request&, zorb::Response& resp) {
    // The header is replaced only where the reply already has one. The odd case and the spaces
    // check that the version rule is applied to real replies, of the put as well as of the head.
    if (resp.header.Has("X-Zorb-Version-Id")) resp.header.Set("X-Zorb-Version-Id", " Null ");
  });
  base::StringBody body("x");
  auto put = w.transport->PutObject(Bg(), w.cred, "k", &body, 1, {});
  ASSERT_TRUE(put.ok()) << put.error().text();
  EXPECT_EQ(put->VersionID, "");
  auto head = w.transport->HeadObject(Bg(), w.cred, "k", {});
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->VersionID, "");
}

}  // namespace
}  // namespace orveldrive::transport

namespace orveldrive::transport {
namespace {

TEST(ZorbTransportTest, HeadBucketAsksForTheCredentialsBucket) {
  StorageWorld w;
  auto ok = w.transport->HeadBucket(Bg(), w.cred);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_FALSE(ok->RequestID.empty());
  // HeadBucket has no bucket argument, so changing the credential's bucket is what makes it ask
  // for another one.
  Credential other = w.cred;
  other.Bucket = "no-such-bucket";
  auto missing = w.transport->HeadBucket(Bg(), other);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().text();
}

}  // namespace
}  // namespace orveldrive::transport
