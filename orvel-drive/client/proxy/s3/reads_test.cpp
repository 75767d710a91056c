// Reads over the observed transport and the fake object storage.
#include <gtest/gtest.h>

#include <thread>

#include "orvel-drive/client/proxy/s3/front.h"
#include "orvel-drive/client/proxy/s3/host.h"
#include "orvel-drive/client/proxy/s3/s3_test_util.h"
#include "orvel-drive/client/proxy/s3/store_test_util.h"
#include "orvel-drive/client/proxy/transport/observed.h"
#include "orvel-drive/client/proxy/transport/zorb_transport.h"
#include "testing/fake_zorb/fake_zorb.h"
#include "testing/fakehttp/client.h"

namespace orveldrive::s3 {
namespace {

using testing::Req;
using testing::RequestSpec;

using testing::StoreWorld;

// Sends requests through the front and compares status, body and headers with fixed expectations.
// Most tests seed a StoreWorld, in which the mount name docs leads to keys under vol1/, and call
// Serve; storage faults, held answers and a hand-made transport result cover the failures.
// CopyBody is also driven directly with a body and a writer made for it, and the last test runs
// parallel clients against a started Host. Worlds are built anew for each case, so seeds and
// faults do not carry over.
const std::string kStatDoc = R"({"Key":"docs/)";

// One row of the table. The name becomes part of the gtest name, so it must be unique and made of
// letters and digits, and Answer also looks for "HeadObject" by name.
struct ReadCase {
  std::string name;
  RequestSpec req;
  int status;
  std::string body;  // "*": not compared
  std::vector<std::pair<std::string, std::string>> headers;  // expected exactly; "" value: absent
};

class Reads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(Reads, Answer) {
  const ReadCase& c = GetParam();
  StoreWorld world;
  world.Seed("vol1/a.txt", "hello world", {{"owner", "me"}, {"author", "device-9"}});
  // Only the child is stored, so "vol1/dir" exists merely as a prefix; the marker below is a real,
  // empty object whose key ends in a slash.
  world.Seed("vol1/dir/child", "c");
  world.Seed("vol1/marker/", "");
  world.Seed("vol1/vdir/x", "x");
  // The pair for the stat rewrite: this document names a key below its own and is replaced, the
  // next names itself and passes unchanged.
  world.Seed("vol1/s", R"({"Key":"vol1/s/child","Size":3})");
  world.Seed("vol1/s2", R"({"Key":"vol1/s2","Size":3})");
  RecordingWriter w = world.Serve(c.req);
  EXPECT_EQ(w.status(), c.status) << w.body();
  if (c.body != "*") EXPECT_EQ(w.body(), c.body);
  // The lookups depend on the exact spelling of the names, which is how a row can demand
  // x-zorb-meta-owner and at the same time the absence of X-Zorb-Meta-Owner.
  const auto& all = w.sent_header().All();
  if (c.name == "HeadObject") {
    EXPECT_EQ(all.count("ETag"), 1u);
    EXPECT_EQ(all.count("x-zorb-hash-crc64ecma"), 1u);
  }
  for (const auto& [name, value] : c.headers) {
    auto it = all.find(name);
    if (value.empty()) {
      EXPECT_EQ(it, all.end()) << name;
    } else {
      ASSERT_NE(it, all.end()) << name << " in " << [&] { std::string s; for (auto& [k, v] : all) s += k + " "; return s; }();
      // Compares the whole list of values, so a header sent twice fails even if both values are
      // right.
      EXPECT_EQ(it->second, std::vector<std::string>{value}) << name;
    }
  }
}

// Must match WriteMountRootStat byte for byte, field order included; a change there has to be made
// here too.
std::string StatOf(const std::string& key) {
  return R"({"Key":")" + key +
         R"(","Size":0,"LastModified":"1970-01-01T00:00:00.000Z","CRC32":"","CRC64":"0",)"
         R"("ETag":"\"d41d8cd98f00b204e9800998ecf8427e\"","Type":""})";
}

// Several rows differ in one detail that decides the outcome: /docs/dir is a directory with
// type=true and missing without it. Range ends are inclusive, so bytes=0-4 of the 11 bytes gives
// the 5 of "hello".
INSTANTIATE_TEST_SUITE_P(
    Table, Reads,
    ::testing::Values(
        ReadCase{"HeadObject",
                 Req("HEAD", "/docs/a.txt"),
                 200,
                 "",
                 {{"Content-Length", "11"},
                  {"Content-Type", "text/plain"},
                  {"x-zorb-meta-owner", "me"},
                  {"x-zorb-meta-author", ""},
                  {"X-Zorb-Meta-Author", ""},
                  {"X-Zorb-Meta-Owner", ""},
                  {"Connection", ""},
                  {"Etag", ""}}},
        ReadCase{"HeadMissing", Req("HEAD", "/docs/none"), 404, "*", {{"Content-Type", "application/xml"}}},
        ReadCase{"HeadVirtualDirectory",
                 Req("HEAD", "/docs/dir?type=true"),
                 200,
                 "",
                 {{"Content-Length", "0"},
                  {"Content-Type", "application/x-directory"},
                  {"X-Zorb-Directory", "true"},
                  {"Last-Modified", "Thu, 01 Jan 1970 00:00:00 GMT"}}},
        ReadCase{"HeadMissingWithoutTypeIsMissing", Req("HEAD", "/docs/dir"), 404, "*", {}},
        ReadCase{"HeadDirectoryMarker",
                 Req("HEAD", "/docs/marker/"),
                 200,
                 "",
                 {{"Content-Length", "0"}, {"Content-Type", "application/x-directory"}, {"X-Zorb-Directory", "true"}}},
        ReadCase{"GetObject", Req("GET", "/docs/a.txt"), 200, "hello world", {{"Content-Length", "11"}}},
        ReadCase{"GetRange",
                 testing::ReqH("GET", "/docs/a.txt", {{"Range", "bytes=0-4"}}),
                 206,
                 "hello",
                 {{"Content-Length", "5"}, {"Content-Range", "bytes 0-4/11"}}},
        ReadCase{"GetVirtualDirectory",
                 Req("GET", "/docs/vdir/"),
                 200,
                 "",
                 {{"Content-Length", "0"}, {"X-Zorb-Directory", "true"}}},
        ReadCase{"GetVirtualDirectoryStat", Req("GET", "/docs/vdir/?stat"), 200, StatOf("docs/vdir"), {}},
        ReadCase{"GetMissingFile", Req("GET", "/docs/none"), 404, "*", {}},
        ReadCase{"StatNamingChildIsRewritten", Req("GET", "/docs/s?stat"), 200, StatOf("docs/s"),
                 {{"Content-Type", "application/json"}}},
        ReadCase{"StatNamingItselfPassesThrough", Req("GET", "/docs/s2?stat"), 200,
                 R"({"Key":"vol1/s2","Size":3})", {{"Content-Type", "text/plain"}}}),
    [](const auto& info) { return info.param.name; });

// A client may treat a 404 as proof that the file is gone, so of these storage errors only the 404
// may come out as NoSuchKey; 503 and both 403 answers have to become a 500.
TEST(ReadMends, StorageFailuresAreNotMissingFiles) {
  struct Case {
    std::string name;
    fakehttp::Rule rule;
    int status;
    std::string code;
  } cases[] = {
      {"Unavailable", fake_zorb::ErrorFault("", "vol1/a.txt", 503, "ServiceUnavailable", "", -1), 500,
       "InternalError"},
      {"Denied", fake_zorb::ErrorFault("", "vol1/a.txt", 403, "AccessDenied", "", -1), 500, "InternalError"},
      {"Expired", fake_zorb::ErrorFault("", "vol1/a.txt", 403, "ExpiredToken", "", -1), 500, "InternalError"},
      {"Missing", fake_zorb::ErrorFault("", "vol1/a.txt", 404, "NoSuchKey", "", -1), 404, "NoSuchKey"},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      StoreWorld world;
      world.Seed("vol1/a.txt", "hello");
      world.fake->faults().Add(c.rule);
      RecordingWriter w = world.Serve(Req(method, "/docs/a.txt"));
      EXPECT_EQ(w.status(), c.status) << c.name << " " << method;
      // Holds for HEAD too, because the RecordingWriter keeps whatever the handler writes as a
      // body.
      EXPECT_NE(w.body().find("<Code>" + c.code + "</Code>"), std::string::npos) << c.name << " " << w.body();
    }
  }
}

// Uses a fake clock, so the 30 second deadline passes without real waiting.
TEST(ReadMends, TimedOutReadIsNotMissing) {
  for (const char* method : {"GET", "HEAD"}) {
    StoreWorld world;
    world.Seed("vol1/a.txt", "hello");
    fakehttp::Rule hold;
    hold.pattern = "vol1/a.txt";
    hold.times = -1;
    hold.before_headers = fakehttp::Delay::Hold();
    world.fake->faults().Add(hold);
    base::FakeClock clock;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::seconds(30), clock);
    // Serve blocks on the held answer, so another thread has to move the clock. It first waits
    // until storage holds the request; otherwise the deadline could pass before the read began.
    // The 31 seconds then overrun the limit of 30.
    std::thread expire([&] {
      EXPECT_TRUE(world.fake->http().WaitForHeld(1, base::seconds(120)));
      clock.Advance(base::seconds(31));
    });
    RecordingWriter w = world.Serve(Req(method, "/docs/a.txt"), ctx);
    expire.join();
    world.fake->http().ReleaseHeld();
    EXPECT_NE(w.status(), 404) << method << " " << w.body();
    EXPECT_GE(w.status(), 500) << method;
    cancel();
  }
}

// The stat query alone must not make a 10 MiB object a stat document: it has to arrive complete,
// with the length storage gave.
TEST(ReadMends, LargeStatAnswerPassesThroughWhole) {
  StoreWorld world;
  std::string big(10 << 20, '\0');
  // A cycle of 23 letters does not line up with blocks whose size is a power of two, so a lost or
  // repeated block of that kind shifts the pattern and is noticed.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  world.Seed("vol1/big", big);
  RecordingWriter w = world.Serve(Req("GET", "/docs/big?stat"));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sent_header().Get("Content-Length"), std::to_string(big.size()));
  // Compares inside EXPECT_TRUE so that a failure prints the size instead of megabytes of text.
  EXPECT_TRUE(w.body() == big) << w.body().size();
}

// The body breaks on its first read although 40 bytes were announced. The error answer must not
// inherit that Content-Length, or the client would expect 40 bytes of something else.
TEST(ReadMends, FailedStatReadIsAnErrorNotAnEmptyAnswer) {
  testing::FrontWorld world;
  world.fake_tx->get = [](const std::string&) -> base::Result<transport::GetResult> {
    struct Broken final : base::Body {
      base::IOResult Read(char*, size_t) override { return {0, base::NewError("read: connection reset")}; }
    };
    transport::GetResult g;
    g.Body = std::make_unique<Broken>();
    g.ContentLength = 40;
    g.Header.Add("Content-Length", "40");
    return g;
  };
  RecordingWriter w = world.Serve(Req("GET", "/docs/a?stat"));
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.sent_header().Get("Content-Length"), "");
}

TEST(Reads, ExtraQueryReachesStorageAndSpanCountsTheCall) {
  StoreWorld world;
  world.Seed("vol1/a.txt", "hello world");
  RecordingWriter w = world.Serve(Req("GET", "/docs/a.txt?stat&type=true"));
  EXPECT_EQ(w.status(), 200);
  bool seen = false;
  for (const auto& r : world.fake->Requests()) {
    // Looks at the request as storage received it, where the path holds the bucket and the
    // physical key in place of /docs.
    if (r.method == "GET" && r.target.find("/b-1/vol1/a.txt?") == 0) {
      seen = r.target.find("stat") != std::string::npos && r.target.find("type=true") != std::string::npos;
    }
  }
  EXPECT_TRUE(seen);
  auto recs = world.front->sink->records();
  // An ASSERT, since the lines below index into the list; the same goes for the next one.
  ASSERT_EQ(recs.size(), 1u);
  ASSERT_EQ(recs[0].ZORBCalls.size(), 1u);
  EXPECT_TRUE(recs[0].ZORBCalls[0].Success);
  EXPECT_EQ(recs[0].ZORBCalls[0].ResponseBytes, 11);
  EXPECT_EQ(recs[0].VolumeID, 1);
}

}  // namespace
}  // namespace orveldrive::s3

namespace orveldrive::s3 {
namespace {

// Gives the bytes of data in pieces of varying size, then fails or ends.
class PieceBody final : public base::Body {
 public:
  // An empty fail_at_end makes the body finish with ErrEOF.
  PieceBody(std::string data, base::Error fail_at_end) : data_(std::move(data)), fail_(std::move(fail_at_end)) {}
  base::IOResult Read(char* p, size_t len) override {
    if (pos_ == data_.size()) return {0, fail_ ? fail_ : base::ErrEOF};
    // The sizes run 1, 7920, 15839 and so on, capped by len and by what is left. The 1 added keeps
    // a read from returning nothing while data remains.
    size_t n = std::min({len, data_.size() - pos_, size_t(1 + (reads_++ * 7919) % 300000)});
    std::memcpy(p, data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  size_t pos() const { return pos_; }

 private:
  std::string data_;
  base::Error fail_;
  size_t pos_ = 0;
  size_t reads_ = 0;
};

// Accepts writes up to limit bytes in total. A write that would pass the limit is refused whole
// and not counted, and the status is ignored.
class FailingWriter final : public ResponseWriter {
 public:
  explicit FailingWriter(size_t limit) : limit_(limit) {}
  ResponseHeader& Header() override { return h_; }
  void WriteHeader(int) override {}
  base::Error Write(std::string_view p) override {
    if (taken_ + p.size() > limit_) return base::NewError("write: broken pipe");
    taken_ += p.size();
    return {};
  }

 private:
  ResponseHeader h_;
  size_t limit_;
  size_t taken_ = 0;
};

TEST(CopyBody, RelaysEveryByteInOrderAndReportsFailures) {
  std::string data(9 << 20, '\0');
  // The first term alone repeats every 256 bytes; the second moves the pattern on by one every
  // 4099 bytes, so that pieces in the wrong order can be told apart.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 4099);
  // Even "tiny" reaches the read-ahead path: the first read gives one byte and no end, so CopyBody
  // goes on to start the reader thread.
  for (const std::string& sample : {std::string("tiny"), data}) {
    PieceBody body(sample, {});
    RecordingWriter w;
    EXPECT_FALSE(CopyBody(w, body));
    EXPECT_TRUE(w.body() == sample) << w.body().size() << " of " << sample.size();
  }
  base::Error cut = base::NewError("read: connection reset");
  PieceBody failing(data, cut);
  RecordingWriter w;
  // The very error of the body has to come back through the reader thread, and all 9 MiB read
  // before it must still have been written.
  EXPECT_TRUE(base::Is(CopyBody(w, failing), cut));
  EXPECT_TRUE(w.body() == data);

  // A client that goes away stops the reading; nothing waits for the rest.
  PieceBody long_body(data, {});
  FailingWriter gone(3 << 20);
  base::Error err = CopyBody(gone, long_body);
  EXPECT_EQ(err.text(), "write: broken pipe");
  // The reader may be ahead of the 3 MiB the writer took, but only by the pieces in flight, so the
  // check relies on those being less than the other 6 MiB.
  EXPECT_LT(long_body.pos(), data.size());
}

}  // namespace
}  // namespace orveldrive::s3

namespace orveldrive::s3 {
namespace {

// Each file has its own length and letter, so an answer handed to the wrong request shows up in
// Content-Length and, on a GET, in the body.
TEST(ReadsOverTheHost, ParallelRequestsEachGetTheirAnswer) {
  StoreWorld world;
  for (int i = 0; i < 4; ++i) world.Seed("vol1/f" + std::to_string(i), std::string(100000 + i, char('a' + i)));
  auto host = Host::Start(world.front->server);
  ASSERT_TRUE(host.ok()) << host.error().text();
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      auto c = fakehttp::Client::Connect((*host)->port());
      if (!c.ok()) return;
      for (int n = 0; n < 10; ++n) {
        int i = (t + n) % 4;
        // Requests 0, 3, 6 and 9 of each client are HEADs, which mixes answers without a body into
        // the parallel traffic.
        auto r = (*c)->Send({.method = n % 3 == 0 ? "HEAD" : "GET", .target = "/docs/f" + std::to_string(i)});
        if (!r.ok() || r->status != 200) continue;
        bool ok = r->Header("Content-Length") == std::to_string(100000 + i) &&
                  (n % 3 == 0 ? r->body.empty() : r->body == std::string(100000 + i, char('a' + i)));
        good += ok ? 1 : 0;
      }
    });
  }
  for (auto& c : clients) c.join();
  // 8 clients with 10 requests each. A failed connect or a wrong answer is not reported by its
  // thread; it only leaves this count short.
  EXPECT_EQ(good.load(), 80);
  (*host)->Stop();
  EXPECT_EQ(world.front->sink->records().size(), 80u);
}

}  // namespace
}  // namespace orveldrive::s3
