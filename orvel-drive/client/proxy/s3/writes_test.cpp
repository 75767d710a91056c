// Object writes, copies, deletes and metadata replacement over the
// observed transport and the fake object storage; tree deletes by the real
// trash operations against the fake backend.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/text.h"
#include "orvel-drive/client/proxy/s3/host.h"
#include "orvel-drive/client/proxy/s3/store_test_util.h"
#include "testing/fakehttp/client.h"
#include "orvel-drive/client/proxy/s3/writeparse.h"

namespace orveldrive::s3 {
namespace {

using testing::Req;
using testing::ReqH;
using testing::RequestSpec;
using testing::StoreWorld;

// Six is the length of "<Code>": in "<Code>X</Code>" the tags start at 0 and 7, so one character
// is taken from position 6. A body without the tag gives an empty string, which is what successful
// cases expect.
std::string ErrorCodeIn(const std::string& body) {
  auto a = body.find("<Code>");
  auto b = body.find("</Code>");
  return a == std::string::npos ? std::string() : body.substr(a + 6, b - a - 6);
}

// The stored user metadata of key's latest version, names without the
// header prefix.
std::map<std::string, std::string> StoredMeta(StoreWorld& w, const std::string& key) {
  std::map<std::string, std::string> out;
  auto versions = w.fake->Versions("b-1", key);
  // A key that was never stored gives an empty map, so a comparison with expected metadata fails
  // instead of reading past the list.
  if (versions.empty()) return out;
  for (const auto& [k, v] : versions.back()->attrs.meta) {
    std::string name = base::LowerASCII(k);
    // Twelve is the length of the prefix. A name without it is kept whole, so a stray attribute
    // would show up in the comparison.
    if (name.rfind("x-zorb-meta-", 0) == 0) name = name.substr(12);
    out[name] = v;
  }
  return out;
}

// Tells whether a delete got as far as the backend: 0 proves that it was refused before that call.
size_t DeviceDeletes(StoreWorld& w) { return w.backend->Requests(fake_backend::kDeviceDeletePath).size(); }

// The seeds cover the awkward neighbours: a folder marker "d/" with a child, a file "k" beside a
// marker "k/", and an object already in the trash. "ro.txt" is marked read-only by its path inside
// the volume, without "vol1", and is not stored, so its 403 comes from the access check.
void SeedWrites(StoreWorld& w) {
  w.Seed("vol1/src.txt", "source bytes", {{"color", "blue"}});
  w.Seed("vol1/d/", "");
  w.Seed("vol1/d/inner", "i");
  w.Seed("vol1/.orvel_trash/gone", "g");
  w.Seed("vol1/tree/one", "1");
  w.Seed("vol1/tree/two", "2");
  w.Seed("vol1/m.txt", "meta");
  w.Seed("vol1/k", "object k");
  w.Seed("vol1/k/", "");
  w.front->resolver->readonly.insert("ro.txt");
}

// One request and its expected answer. The check runs after the status and code are compared and
// may be null when those say enough.
struct WriteCase {
  std::string name;
  RequestSpec req;
  std::string body;
  int status;
  std::string code;  // of the error document; empty: none
  std::function<void(StoreWorld&, const RecordingWriter&)> check;
};

// The name of each case becomes part of the test's name, so it must be unique and made of letters
// and digits.
class WriteTable : public ::testing::TestWithParam<WriteCase> {};

// Each case builds and seeds its own world, so stored objects, events and call counts start fresh
// and the cases can run in any order.
TEST_P(WriteTable, Answer) {
  const WriteCase& c = GetParam();
  StoreWorld world;
  SeedWrites(world);
  RecordingWriter w = world.ServeBody(c.req, c.body);
  EXPECT_EQ(w.status(), c.status) << w.body();
  EXPECT_EQ(ErrorCodeIn(w.body()), c.code) << w.body();
  if (c.check) c.check(world, w);
}

using WMeta = std::map<std::string, std::string>;

// In these cases "/docs" leads to "vol1" and "/work" to "vol2/team", which is why the client's key
// and the stored key differ.
INSTANTIATE_TEST_SUITE_P(
    Edges, WriteTable,
    ::testing::Values(
        WriteCase{"PutKeepsClientAuthor",
                  ReqH("PUT", "/docs/new.txt", {{"X-Zorb-Meta-Color", "red"}, {"x-zorb-meta-author", "someone"}}),
                  "hello", 200, "",
                  [](StoreWorld& w, const RecordingWriter& r) {
                    EXPECT_EQ(w.Stored("vol1/new.txt"), "hello");
                    // The two headers were sent in different letter case; both names come back in
                    // lower case, and the client's author is not replaced.
                    EXPECT_EQ(StoredMeta(w, "vol1/new.txt"), (WMeta{{"author", "someone"}, {"color", "red"}}));
                    EXPECT_FALSE(r.sent_header().Get("ETag").empty());
                    auto ev = w.front->events->events();
                    // An ASSERT, because the lines below index the first event; with an empty list
                    // they would read out of range.
                    ASSERT_EQ(ev.size(), 1u);
                    EXPECT_EQ(ev[0].EventType, 1);
                    EXPECT_EQ(ev[0].ObjectKey, "vol1/new.txt");
                    // The length of "hello", taken from the storage result.
                    EXPECT_EQ(ev[0].Size, 5);
                    // The event and the client must agree on the etag, since both come from the
                    // same upload result.
                    EXPECT_EQ(ev[0].ETag, r.sent_header().Get("ETag"));
                    EXPECT_EQ(ev[0].VolumeID, 1);
                    EXPECT_EQ(ev[0].VolumePrefix, "vol1");
                    EXPECT_EQ(ev[0].SourceDeviceID, "dev-1");
                    EXPECT_GT(ev[0].EventTimeMs, 0);
                  }},
        WriteCase{"PutEmptyAuthorIsTheDevice", ReqH("PUT", "/docs/new.txt", {{"X-Zorb-Meta-Author", ""}}), "x", 200,
                  "",
                  [](StoreWorld& w, const RecordingWriter&) {
                    // The header is present but blank, which counts the same as no author at all.
                    EXPECT_EQ(StoredMeta(w, "vol1/new.txt"), (WMeta{{"author", "device-dev-1"}}));
                  }},
        WriteCase{"PutAmzMetaNotRead", ReqH("PUT", "/docs/new.txt", {{"X-Amz-Meta-Color", "red"}}), "x", 200, "",
                  [](StoreWorld& w, const RecordingWriter&) {
                    // The amz form of the prefix is not user metadata here, so nothing but the
                    // default author is stored.
                    EXPECT_EQ(StoredMeta(w, "vol1/new.txt"), (WMeta{{"author", "device-dev-1"}}));
                  }},
        WriteCase{"PutReadOnly", Req("PUT", "/docs/ro.txt"), "x", 403, "AccessDenied",
                  [](StoreWorld& w, const RecordingWriter&) {
                    // The refusal must come before any storage request, and a refused write must
                    // not be announced.
                    EXPECT_EQ(w.StorageCalls(), 0u);
                    EXPECT_TRUE(w.front->events->events().empty());
                  }},
        WriteCase{"CopySameVolumeReplacesMeta", ReqH("PUT", "/docs/copy.txt", {{"X-Amz-Copy-Source", "/docs/src.txt"}}),
                  "", 200, "",
                  [](StoreWorld& w, const RecordingWriter& r) {
                    EXPECT_EQ(w.Stored("vol1/copy.txt"), "source bytes");
                    // The source was seeded with color=blue; its absence shows that metadata is
                    // replaced and not carried over.
                    EXPECT_EQ(StoredMeta(w, "vol1/copy.txt"), (WMeta{{"author", "device-dev-1"}}));
                    EXPECT_NE(r.body().find("<CopyObjectResult><ETag>"), std::string::npos) << r.body();
                    // A search limited to position 0 is a test for a prefix: the XML declaration
                    // must open the body.
                    EXPECT_EQ(r.body().rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u);
                    auto ev = w.front->events->events();
                    ASSERT_EQ(ev.size(), 1u);
                    EXPECT_EQ(ev[0].EventType, 3);
                    EXPECT_EQ(ev[0].OriginKey, "vol1/src.txt");
                    EXPECT_EQ(ev[0].OriginVolumeID, 1);
                    // A copy made inside storage reports no size, so the event keeps 0 although
                    // the object has 12 bytes.
                    EXPECT_EQ(ev[0].Size, 0);
                  }},
        WriteCase{"CopyAcrossVolumesStreamsWithBothKeys",
                  ReqH("PUT", "/work/copied.txt", {{"X-Amz-Copy-Source", "docs/src.txt"}}), "", 200, "",
                  [](StoreWorld& w, const RecordingWriter&) {
                    EXPECT_EQ(w.Stored("vol2/team/copied.txt"), "source bytes");
                    // Each volume has its own key: the read must be signed with the source's and
                    // the write with the destination's. Swapping the credentials in HandleCopy
                    // would fail here.
                    EXPECT_EQ(w.SignersOf("GET", "vol1/src.txt"), std::vector<std::string>{"fake-access-key"});
                    EXPECT_EQ(w.SignersOf("PUT", "vol2/team/copied.txt"),
                              std::vector<std::string>{"second-access-key"});
                    auto ev = w.front->events->events();
                    ASSERT_EQ(ev.size(), 1u);
                    // "source bytes" is 12 bytes long. Here the proxy uploads the data itself, so
                    // unlike the copy inside one volume the size is known.
                    EXPECT_EQ(ev[0].Size, 12);
                    EXPECT_EQ(ev[0].OriginVolumeID, 1);
                    EXPECT_EQ(ev[0].VolumeID, 2);
                    // The prefix in the event is the volume's, without the mount's sub-folder
                    // "team", which appears in the object key instead.
                    EXPECT_EQ(ev[0].VolumePrefix, "vol2");
                  }},
        WriteCase{"CopyDirectorySourceKeepsSlash",
                  ReqH("PUT", "/docs/e/", {{"X-Zorb-Copy-Source", "/docs/d/"}, {"User-Agent", "zorb-fuse/1"}}), "",
                  200, "",
                  [](StoreWorld& w, const RecordingWriter& r) {
                    EXPECT_EQ(w.Stored("vol1/e/"), "");
                    // The User-Agent of this case is what selects the JSON answer over the XML
                    // one.
                    EXPECT_EQ(r.sent_header().Get("Content-Type"), "application/json");
                    EXPECT_EQ(r.body().rfind("{\"ETag\":", 0), 0u) << r.body();
                  }},
        WriteCase{"CopyFromTrash", ReqH("PUT", "/docs/x", {{"X-Amz-Copy-Source", "/docs/.orvel_trash/gone"}}), "", 404,
                  "NoSuchKey", [](StoreWorld& w, const RecordingWriter&) { EXPECT_EQ(w.StorageCalls(), 0u); }},
        WriteCase{"CopyFromUnmountedBucket", ReqH("PUT", "/docs/x", {{"X-Amz-Copy-Source", "/elsewhere/a"}}), "", 404,
                  "NoSuchKey", nullptr},
        WriteCase{"CopySourceNamesNothing", ReqH("PUT", "/docs/x", {{"X-Amz-Copy-Source", "/"}}), "", 400,
                  "InvalidArgument", nullptr},
        WriteCase{"CopySourceDotSegment", ReqH("PUT", "/docs/x", {{"X-Amz-Copy-Source", "/docs/a/../src.txt"}}), "",
                  400, "InvalidArgument", [](StoreWorld& w, const RecordingWriter&) { EXPECT_EQ(w.StorageCalls(), 0u); }},
        WriteCase{"DeleteVersionRefused", Req("DELETE", "/docs/src.txt?versionId=1"), "", 400, "InvalidArgument",
                  [](StoreWorld& w, const RecordingWriter&) { EXPECT_EQ(DeviceDeletes(w), 0u); }},
        WriteCase{"DeleteIfMatchMismatch", ReqH("DELETE", "/docs/src.txt", {{"If-Match", "\"other\""}}), "", 412,
                  "PreconditionFailed", [](StoreWorld& w, const RecordingWriter&) { EXPECT_EQ(DeviceDeletes(w), 0u); }},
        WriteCase{"DeleteIfMatchMismatchBesideMarker", ReqH("DELETE", "/docs/k", {{"If-Match", "\"other\""}}), "", 412,
                  "PreconditionFailed", [](StoreWorld& w, const RecordingWriter&) { EXPECT_EQ(DeviceDeletes(w), 0u); }},
        WriteCase{"DeleteFile", Req("DELETE", "/docs/src.txt"), "", 204, "",
                  [](StoreWorld& w, const RecordingWriter& r) {
                    EXPECT_EQ(r.body(), "");
                    EXPECT_EQ(DeviceDeletes(w), 1u);
                    // The proxy itself must stay silent about a delete, or the change would be
                    // recorded twice.
                    EXPECT_TRUE(w.front->events->events().empty());
                  }},
        WriteCase{"DeleteMissing", Req("DELETE", "/docs/none"), "", 404, "NoSuchKey", nullptr},
        WriteCase{"DeleteReadOnly", Req("DELETE", "/docs/ro.txt"), "", 403, "AccessDenied",
                  [](StoreWorld& w, const RecordingWriter&) { EXPECT_EQ(w.StorageCalls(), 0u); }},
        WriteCase{"SetMetaReports", ReqH("POST", "/docs/m.txt?metadata", {{"X-Zorb-Meta-Tag", "t"}}), "", 200, "",
                  [](StoreWorld& w, const RecordingWriter&) {
                    // Just the tag is left, with no author added, in contrast to an upload.
                    EXPECT_EQ(StoredMeta(w, "vol1/m.txt"), (WMeta{{"tag", "t"}}));
                    auto ev = w.front->events->events();
                    ASSERT_EQ(ev.size(), 1u);
                    EXPECT_EQ(ev[0].EventType, 1);
                    // The length of the stored text "meta". It comes from the HEAD made after the
                    // change, as do the etag and the time checked below.
                    EXPECT_EQ(ev[0].Size, 4);
                    EXPECT_FALSE(ev[0].ETag.empty());
                    EXPECT_GT(ev[0].EventTimeMs, 0);
                    // Holds either storage's own request ID or the fallback built from the key, so
                    // the event is never without one.
                    EXPECT_FALSE(ev[0].RequestID.empty());
                  }}),
    [](const auto& info) { return info.param.name; });

// A delete that the backend reports as partly failed must not look like success; the client is
// told to repeat it.
TEST(Writes, PartialTreeDeleteAsksForARetry) {
  StoreWorld world;
  SeedWrites(world);
  // The scripted answer counts one success and one failure for the two objects under "tree/". It
  // serves the first delete, and the second gets the fake's normal answer.
  world.backend->Script(fake_backend::kDeviceDeletePath,
                        fake_backend::Answer::JSON(
                            {{"code", 0}, {"trash_id", "1"}, {"status", 1}, {"success_count", "1"}, {"failed_count", "1"}}));
  RecordingWriter w = world.Serve(Req("DELETE", "/docs/tree/"));
  EXPECT_EQ(w.status(), 500) << w.body();
  EXPECT_EQ(w.body(),
            "<Error><Code>InternalError</Code><Message>partial delete failure, retry to resume</Message>"
            "<Resource>/docs/tree/</Resource></Error>");
  // The second try goes through.
  RecordingWriter again = world.Serve(Req("DELETE", "/docs/tree/"));
  EXPECT_EQ(again.status(), 204) << again.body();
}

// A body larger than a read-ahead piece reaches storage whole and in order.
TEST(Writes, LargePutIsStoredWhole) {
  StoreWorld world;
  // 3145728 bytes, enough to need several read-ahead pieces.
  std::string data(3 << 20, '\0');
  // The product alone repeats every 256 bytes, so swapped pieces would go unnoticed. The quotient
  // breaks the pattern: byte 0 is 0, while byte 65536 is 0 + 64.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 1021);
  RecordingWriter w = world.ServeBody(Req("PUT", "/docs/large.bin"), data);
  ASSERT_EQ(w.status(), 200) << w.body();
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
  EXPECT_TRUE(world.Stored("vol1/large.bin") == data);
}

// Over the host the request body is read ahead while the upload sends it;
// parallel uploads each store their own bytes, and a refused one is
// answered without its body being read.
TEST(Writes, UploadsOverTheHost) {
  StoreWorld world;
  // Stored this time, so the test can show that the refused upload left the old content in place.
  world.Seed("vol1/ro.txt", "r");
  // Set before the host starts and the threads run, so nothing changes the set while requests read
  // it.
  world.front->resolver->readonly.insert("ro.txt");
  auto host = Host::Start(world.front->server);
  ASSERT_TRUE(host.ok()) << host.error().text();
  std::vector<std::thread> clients;
  for (int t = 0; t < 3; ++t) {
    clients.emplace_back([&, t] {
      auto c = fakehttp::Client::Connect((*host)->port());
      // An ASSERT inside the lambda ends this client alone; the others go on and the failure is
      // still recorded.
      ASSERT_TRUE(c.ok());
      // The sizes differ by client: 2097152, 2101251 and 2105350 bytes, so a body stored under the
      // wrong key or cut at a shared length is noticed.
      std::string data((2 << 20) + t * 4099, '\0');
      // The factor t + 3 gives each client its own pattern, which would expose bytes mixed between
      // parallel uploads.
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * (t + 3) + i / 997);
      auto put = (*c)->Send({.method = "PUT", .target = "/docs/up" + std::to_string(t), .body = data});
      ASSERT_TRUE(put.ok());
      EXPECT_EQ(put->status, 200) << put->body;
      EXPECT_TRUE(world.Stored("vol1/up" + std::to_string(t)) == data);
      // The host answers before reading the body and then closes, so the
      // client may see the reset while it is still writing instead of the
      // answer; either way nothing is stored.
      auto refused = (*c)->Send({.method = "PUT", .target = "/docs/ro.txt", .body = data});
      if (refused.ok()) EXPECT_EQ(refused->status, 403);
      EXPECT_TRUE(world.Stored("vol1/ro.txt") == "r");
      // The refused upload may have closed the first connection, so the read back needs a new one.
      auto fresh = fakehttp::Client::Connect((*host)->port());
      ASSERT_TRUE(fresh.ok());
      auto again = (*fresh)->Send({.method = "GET", .target = "/docs/up" + std::to_string(t)});
      ASSERT_TRUE(again.ok());
      EXPECT_TRUE(again->body == data);
    });
  }
  // The threads hold references to world and host, so all must end before either is destroyed.
  for (auto& c : clients) c.join();
}

// Follows the branch where the metadata change succeeds but the object's state cannot be read
// afterwards.
TEST(Writes, SetMetaReportsWithoutStateWhenTheHeadFails) {
  StoreWorld world;
  SeedWrites(world);
  testing::LogCapture log;
  // The fault applies to HEAD requests for this key, so the metadata change itself still goes
  // through.
  world.fake->faults().Add(fake_zorb::ErrorFault("HEAD", "vol1/m.txt", 403, "AccessDenied", "", 10));
  RecordingWriter w = world.Serve(ReqH("POST", "/docs/m.txt?metadata", {{"X-Zorb-Meta-Tag", "t"}}));
  // The client's answer does not depend on the HEAD, because the change it asked for was made.
  EXPECT_EQ(w.status(), 200) << w.body();
  auto ev = world.front->events->events();
  ASSERT_EQ(ev.size(), 1u);
  // These are the event's untouched defaults; exactly one event is still sent, so the change is
  // not lost.
  EXPECT_EQ(ev[0].EventTimeMs, 0);
  EXPECT_EQ(ev[0].ETag, "");
  EXPECT_EQ(ev[0].Size, 0);
  // The expected text stops at "err=", so the wording of the storage error is not fixed by this
  // test.
  EXPECT_EQ(log.Count("[proxy.s3] set meta head failed, reporting without object state. key=vol1/m.txt err="), 1u);
}

TEST(WriteParts, CopySourceForms) {
  struct Case {
    std::string in, normal;
  } cases[] = {
      {"docs/a%20b", "/docs/a b"}, {"/docs/a+b", "/docs/a+b"}, {"//docs/x", "//docs/x"},
      {"docs/%zz", "/docs/%zz"},   {"", "/"},
  };
  // The first pair shows decoding and the added slash, "/docs/a+b" that a plus is no space, and
  // "docs/%zz" that a malformed escape keeps the text as sent.
  for (const auto& c : cases) EXPECT_EQ(NormalizeCopySource(c.in), c.normal) << c.in;

  testing::FrontWorld world;
  Front f(*world.server);
  struct Resolved {
    std::string in, bucket, key;
    int64_t volume;  // 0: no runtime
    bool ok;
  } resolved[] = {
      {"/docs/dir/", "docs", "dir/", 1, true},
      {"/mnt/docs/a", "mnt/docs", "a", 1, true},
      {"/pfx/a/", "pfx", "a/", 1, true},
      {"/elsewhere/a", "elsewhere", "a", 0, true},
      {"/", "", "", 0, false},
  };
  // The sources are given in normal form already, as HandleCopy passes them. "/elsewhere/a"
  // differs from "/" in being accepted without a runtime, and "a/" must keep its slash whichever
  // route found it.
  for (const auto& c : resolved) {
    CopySourceRef ref = f.ResolveCopySource(c.in);
    EXPECT_EQ(ref.Ok, c.ok) << c.in;
    EXPECT_EQ(ref.Bucket, c.bucket) << c.in;
    EXPECT_EQ(ref.Key, c.key) << c.in;
    EXPECT_EQ(ref.Runtime ? ref.Runtime->VolumeID : 0, c.volume) << c.in;
  }

  base::Header h;
  h.Add("X-Zorb-Meta-Color", "red");
  // A header with an empty value is still metadata and must appear as an entry, unlike a header
  // with another prefix.
  h.Add("x-zorb-meta-Empty", "");
  h.Add("X-Amz-Meta-Other", "no");
  transport::Meta meta = ExtractUserMeta(h);
  EXPECT_EQ(meta, (transport::Meta{{"color", "red"}, {"empty", ""}}));
  // The first call fills in an author that is missing; the second, below, must leave an existing
  // one alone.
  EnsureAuthorMeta(meta, "device-1");
  EXPECT_EQ(meta["author"], "device-1");
  meta["author"] = "kept";
  EnsureAuthorMeta(meta, "device-1");
  EXPECT_EQ(meta["author"], "kept");
}

}  // namespace
}  // namespace orveldrive::s3
