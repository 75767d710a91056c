// The single-object operations and the listing against the fake object
// storage, and the readers of answer headers.
#include "zorb/objects.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "base/crypto.h"
#include "zorb/fake_world_test.h"
#include "zorb/readers.h"

namespace zorb {
namespace {

// Bytes that can be read once: no seek, no reset, no known length.
class StreamBody final : public base::Body {
 public:
  explicit StreamBody(std::string data) : data_(std::move(data)) {}
  // The last bytes come back with no error, and the end is reported by a further read that yields
  // 0 bytes. With "abc" and a large buffer, the first read gives 3 bytes and the second gives
  // ErrEOF.
  base::IOResult Read(char* p, size_t len) override {
    if (pos_ >= data_.size()) return {0, base::ErrEOF};
    size_t n = std::min(len, data_.size() - pos_);
    std::memcpy(p, data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A temporary file holding data, open for reading at offset.
struct TempFile {
  // Stays -1 when no descriptor could be had, which the destructor checks before closing.
  int fd = -1;
  std::string path;
  TempFile(const std::string& data, off_t offset) {
    // mkstemp writes the chosen name over the six X's, so the template has to be a writable array,
    // and path can be copied from it only after the call.
    char tmpl[] = "/tmp/zorb-objects-XXXXXX";
    fd = mkstemp(tmpl);
    path = tmpl;
    EXPECT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
    // Writing leaves the file position at the end. Moving it back to offset makes a body built
    // over fd start there: with "0123456789" and offset 4, the first byte read is '4'.
    lseek(fd, offset, SEEK_SET);
  }
  // The descriptor and the file name both belong to this object, so it must outlive each body that
  // reads through fd.
  ~TempFile() {
    if (fd >= 0) close(fd);
    unlink(path.c_str());
  }
  // Asking for the descriptor's flags fails on a closed descriptor and leaves the file position
  // alone, so the check can follow an upload without disturbing it.
  bool Open() const { return fcntl(fd, F_GETFD) != -1; }
};

// The body is only pointed to, so it has to live until the put returns. A length of 0 or below
// leaves the client to work out the size from the body.
PutObjectV2Input PutOf(const std::string& key, base::Body* body, int64_t length = 0) {
  PutObjectV2Input in;
  in.basic.bucket = "b-1";
  in.basic.key = key;
  in.basic.content_length = length;
  in.content = body;
  return in;
}

TEST(ObjectsTest, PutSendsItsConditionsAndMetadata) {
  FakeWorld w;
  base::MemoryBody first("one");
  PutObjectV2Input in = PutOf("k.txt", &first);
  // The space in the value shows the encoding on the wire: "x y" must travel as "x%20y", and the
  // key gets the "X-Zorb-Meta-" prefix.
  in.basic.meta = {{"client-op-id", "x y"}};
  auto put = w.client->PutObjectV2(Ctx(), in);
  ASSERT_TRUE(put.ok()) << put.error().text();
  ASSERT_FALSE(put->etag.empty());
  EXPECT_FALSE(put->version_id.empty());
  auto sent = w.Received("PUT");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(HeaderOf(sent[0], "X-Zorb-Forbid-Overwrite"), "false");
  EXPECT_EQ(HeaderOf(sent[0], "X-Zorb-Meta-Client-Op-Id"), "x%20y");
  // The input names no content type, so this one follows from the ".txt" ending of the key.
  EXPECT_EQ(HeaderOf(sent[0], "Content-Type"), "text/plain");

  // The order of the cases matters. The first one matches the current etag and replaces "one" with
  // "two", which makes put->etag stale for the get at the end. The other two must leave the object
  // alone.
  struct Case {
    std::string if_match;
    bool forbid_overwrite;
    bool stored;
  } cases[] = {
      {put->etag, false, true},
      {"\"0000\"", false, false},
      {"", true, false},  // the key exists
  };
  for (const Case& c : cases) {
    base::MemoryBody body("two");
    PutObjectV2Input again = PutOf("k.txt", &body);
    again.basic.if_match = c.if_match;
    again.basic.forbid_overwrite = c.forbid_overwrite;
    auto r = w.client->PutObjectV2(Ctx(), again);
    EXPECT_EQ(r.ok(), c.stored) << c.if_match;
    if (!r.ok()) {
      EXPECT_EQ(base::As<ZorbServerError>(r.error())->status_code(), 412);
    }
    auto last = w.Received("PUT").back();
    EXPECT_EQ(HeaderOf(last, "X-Zorb-If-Match"), c.if_match.empty() ? "<none>" : c.if_match);
    // A put sends its condition only under the service's own header name. The standard header must
    // stay absent even when if_match is set.
    EXPECT_EQ(HeaderOf(last, "If-Match"), "<none>");
    EXPECT_EQ(HeaderOf(last, "X-Zorb-Forbid-Overwrite"), c.forbid_overwrite ? "true" : "false");
  }
  EXPECT_EQ(w.Stored("k.txt"), "two");

  // A get's condition is the plain If-Match.
  GetObjectV2Input get;
  get.bucket = "b-1";
  get.key = "k.txt";
  // This etag belongs to "one", which the first case above overwrote, so the get has to be refused
  // with 412.
  get.if_match = put->etag;  // no longer current
  auto g = w.client->GetObjectV2(Ctx(), get);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(base::As<ZorbServerError>(g.error())->status_code(), 412);
  EXPECT_EQ(HeaderOf(w.Received("GET").back(), "If-Match"), put->etag);
}

TEST(ObjectsTest, PutLengthsAndTheCallersFile) {
  FakeWorld w;
  // In memory, length 0: the length of what is left.
  base::MemoryBody memory("0123456789");
  ASSERT_TRUE(w.client->PutObjectV2(Ctx(), PutOf("m", &memory, 0)).ok());
  EXPECT_EQ(HeaderOf(w.Received("PUT").back(), "Content-Length"), "10");
  EXPECT_EQ(w.Stored("m"), "0123456789");

  // No body: an empty object.
  ASSERT_TRUE(w.client->PutObjectV2(Ctx(), PutOf("none", nullptr)).ok());
  EXPECT_EQ(w.Stored("none"), "");

  // Lengths of -1 and 0 both mean "what is left": from offset 4 of ten bytes that is 6 bytes. The
  // last case has 14 bytes left after offset 2, but the stated length stops the upload after 5.
  struct Case {
    std::string data;
    off_t offset;
    int64_t length;
    std::string stored;
  } cases[] = {
      {"0123456789", 4, -1, "456789"},
      {"0123456789", 4, 0, "456789"},
      {"0123456789abcdef", 2, 5, "23456"},
  };
  for (const Case& c : cases) {
    TempFile f(c.data, c.offset);
    base::FileBody file(f.fd, false);
    auto r = w.client->PutObjectV2(Ctx(), PutOf("f", &file, c.length));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(w.Stored("f"), c.stored) << c.length;
    // The announced length must count from the file's position and not from its start: 6, 6 and 5
    // for the three cases.
    EXPECT_EQ(HeaderOf(w.Received("PUT").back(), "Content-Length"), std::to_string(c.stored.size()));
    // The transport closed what it sent; the caller's file stays open.
    EXPECT_TRUE(f.Open());
  }
}

TEST(ObjectsTest, ExpectContinueAboveTheThreshold) {
  FakeWorld w;
  // The threshold itself is still sent without the header: 65536 bytes do not ask, 65537 do. A
  // body of unknown length asks even at 10 bytes, as its size can't be compared.
  struct Case {
    size_t size;
    bool stream;
    std::string expect;
  } cases[] = {{65536, false, "<none>"}, {65537, false, "100-continue"}, {10, true, "100-continue"}};
  for (const Case& c : cases) {
    std::string data(c.size, 'x');
    base::MemoryBody memory(data);
    StreamBody stream(data);
    // The cast gives both branches a common type. The two pointer types are unrelated to each
    // other, so the conditional would not compile without it.
    base::Body* body = c.stream ? static_cast<base::Body*>(&stream) : &memory;
    auto r = w.client->PutObjectV2(Ctx(), PutOf("e", body, c.stream ? -1 : 0));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(HeaderOf(w.Received("PUT").back(), "Expect"), c.expect) << c.size;
    EXPECT_EQ(w.Stored("e"), data);
  }
}

// A file body of the caller's own making (one that checks what it reads,
// say): it reads a file and says so; closing it closes the file.
class OwnFileBody final : public base::Body {
 public:
  explicit OwnFileBody(int fd) : file_(fd, false) {}
  base::IOResult Read(char* p, size_t len) override {
    // Reading after a close fails here as it would on a truly closed file, so a retry that had
    // closed the body would break the test and not pass unnoticed.
    if (closed_) return {0, base::ErrClosed};
    return file_.Read(p, len);
  }
  // Only the flag changes. The descriptor stays with the TempFile, which closes it, and closed()
  // can later tell whether the client called this.
  base::Error Close() override {
    closed_ = true;
    return {};
  }
  bool CanSeek() const override { return true; }
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override {
    if (closed_) return base::ErrClosed;
    return file_.Seek(offset, whence);
  }
  // After a close the length is unknown, given as -1, in line with Read and Seek, which fail from
  // then on.
  int64_t Remaining() const override { return closed_ ? -1 : file_.Remaining(); }
  // This marks the body as standing for a file, though it is not a base::FileBody. The retry test
  // expects such a body to be left open by the send.
  bool IsFileHandle() const override { return true; }
  bool closed() const { return closed_; }

 private:
  base::FileBody file_;
  bool closed_ = false;
};

TEST(ObjectsTest, RetriedPutRewindsToWhereTheBodyStood) {
  FakeWorld w;
  // The CRC check after the retry passes only if the digest covered the
  // last attempt alone.
  base::MemoryBody memory("0123456789");
  // Starting at 3 tells a correct rewind from a plain jump to the start: the second attempt must
  // store "3456789", not all ten digits.
  ASSERT_TRUE(memory.Seek(3, base::Whence::kStart).ok());
  TempFile f("abcdefghij", 4);
  base::FileBody file(f.fd, false);
  // The caller's own file body is left open by the send, as a file is.
  TempFile g("klmnopqrst", 2);
  OwnFileBody own(g.fd);
  struct Case {
    std::string key;
    base::Body* body;
    std::string stored;
  } cases[] = {{"mem", &memory, "3456789"}, {"file", &file, "efghij"}, {"own", &own, "mnopqrst"}};
  for (const Case& c : cases) {
    // The fault answers the first attempt for this key with 503. The retry then gets through, so a
    // success here means that the body was rewound and sent a second time.
    w.fake->faults().Add(fake_zorb::ErrorFault("PUT", c.key, 503, "ServiceUnavailable"));
    auto r = w.client->PutObjectV2(Ctx(), PutOf(c.key, c.body));
    ASSERT_TRUE(r.ok()) << c.key << ": " << r.error().text();
    EXPECT_EQ(w.Stored(c.key), c.stored);
  }
  EXPECT_FALSE(own.closed());
  // Three bodies with two attempts each make six requests.
  EXPECT_EQ(w.Received("PUT").size(), 6u);
  // The last request is a retry, so its counter stands at 1. Attempts are counted from 0.
  EXPECT_EQ(HeaderOf(w.Received("PUT").back(), "X-Sdk-Retry-Count"), "attempt=1; max=3");

  // A body that can neither seek nor start over is sent once.
  StreamBody stream("once");
  w.fake->faults().Add(fake_zorb::ErrorFault("PUT", "stream", 503, "ServiceUnavailable"));
  // The length is given as -1 because the stream can't tell its own. The 503 comes back to the
  // caller at once, since a second attempt would have no bytes left to send.
  auto r = w.client->PutObjectV2(Ctx(), PutOf("stream", &stream, -1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::As<ZorbServerError>(r.error())->status_code(), 503);
  // Six requests from the cases above plus this single one.
  EXPECT_EQ(w.Received("PUT").size(), 7u);
}

TEST(ObjectsTest, PutChecksTheServiceCrc) {
  FakeWorld w;
  const std::string data = "checked bytes";
  const uint64_t local = base::Crc64Of(data);
  // A missing or empty checksum turns the comparison off and the put succeeds. A readable number
  // has to equal the local one, and text that is no unsigned decimal number is an error of its
  // own, with a different message.
  struct Case {
    std::optional<std::string> header;  // none: the header is removed
    std::string message;                // empty: success
  } cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {std::to_string(local), ""},
      {"12345", "zorb: crc64 check failed, expected:12345, in fact:" + std::to_string(local)},
      {"12a", "zorb: server returned invalid crc"},
      {"-1", "zorb: server returned invalid crc"},
  };
  int n = 0;
  for (const Case& c : cases) {
    fakehttp::Rule rule;
    rule.method = "PUT";
    // The keys run from "c0" to "c5", so one pattern covers each case.
    rule.pattern = "c.*";
    if (c.header)
      rule.headers = {{"X-Zorb-Hash-Crc64ecma", *c.header}};
    else
      rule.remove_headers = {"X-Zorb-Hash-Crc64ecma"};
    // The previous case's rule has to go first, or it could still change this case's answer.
    w.fake->faults().Clear();
    w.fake->faults().Add(rule);
    std::string key = "c" + std::to_string(n++);
    base::MemoryBody body(data);
    auto r = w.client->PutObjectV2(Ctx(), PutOf(key, &body));
    // The comparison needs the service's answer, so it runs after the object was written. A failed
    // check therefore does not mean that nothing was stored.
    EXPECT_EQ(w.Stored(key), data) << "stored either way";
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r.ok());
    auto* s = base::As<ZorbServerError>(r.error());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->fields().base.message, c.message);
    // The error keeps the status of the answer it was made from, so a failed check reports 200.
    // Callers can't tell it from a success by the status.
    EXPECT_EQ(s->status_code(), 200);
    EXPECT_EQ(s->fields().base.req_id.size(), 32u);
    EXPECT_NE(s->fields().base.request_url.find("/b-1/" + key), std::string::npos);
  }
  EXPECT_EQ(w.Received("PUT").size(), std::size(cases)) << "a check failure is not retried";
}

// With the default max this reads to the end of the body. A smaller max stops short of the end,
// which the checksum test uses to avoid the comparison.
base::ReadAllResult ReadAll(base::Body& b, size_t max = SIZE_MAX) { return base::ReadUpTo(b, max); }

TEST(ObjectsTest, WholeGetComparesItsCrcAtTheEnd) {
  FakeWorld w;
  const std::string data(100000, 'q');
  ASSERT_TRUE(w.fake->Seed("b-1", "big", data).ok());
  const uint64_t local = base::Crc64Of(data);
  GetObjectV2Input in;
  in.bucket = "b-1";
  in.key = "big";

  // Matching: all bytes, no error.
  auto g = w.client->GetObjectV2(Ctx(), in);
  ASSERT_TRUE(g.ok()) << g.error().text();
  EXPECT_EQ(g->meta.hash_crc64ecma, local);
  EXPECT_EQ(g->meta.content_length, int64_t(data.size()));
  base::ReadAllResult all = ReadAll(*g->content);
  EXPECT_TRUE(all.err.ok()) << all.err.text();
  EXPECT_EQ(all.data, data);
  EXPECT_TRUE(g->content->Close().ok());

  fakehttp::Rule wrong;
  wrong.method = "GET";
  wrong.headers = {{"X-Zorb-Hash-Crc64ecma", "77"}};
  // The rule keeps answering with checksum 77 until Clear is called. It covers both rounds of the
  // loop and also the early stop and the ranged get after it, so their success shows that nothing
  // was compared.
  wrong.times = -1;
  w.fake->faults().Add(wrong);
  base::Error first;
  for (int i = 0; i < 2; ++i) {
    auto bad = w.client->GetObjectV2(Ctx(), in);
    // The call itself succeeds in spite of the wrong checksum, since the mismatch can only be
    // known once the bytes have been read.
    ASSERT_TRUE(bad.ok());
    // Every byte is delivered; the read that meets the end fails.
    std::string got(data.size(), '\0');
    size_t have = 0;
    base::IOResult r;
    // The error may arrive together with the last bytes or on a read after them. The loop keeps
    // r.n bytes before it looks at the error, so both ways count the same data.
    while (have < data.size()) {
      r = bad->content->Read(got.data() + have, data.size() - have);
      have += r.n;
      if (r.err) break;
    }
    // When the loop ended with no error, one more read has to meet the end. It delivers no byte,
    // so the start of got stays as it was for the comparison below.
    if (r.err.ok()) r = bad->content->Read(got.data(), 1);
    EXPECT_EQ(got.substr(0, have), data);
    ASSERT_TRUE(IsCrcCheckFail(r.err)) << r.err.text();
    auto* c = base::As<ZorbClientError>(r.err);
    ASSERT_NE(c->cause(), nullptr);
    EXPECT_EQ(c->cause().text(), "expect crc: 77 , actual crc:" + std::to_string(local));
    EXPECT_FALSE(r.err == first) << "each failure is its own error";
    first = r.err;
  }

  // Stopped one byte early: no compare.
  auto early = w.client->GetObjectV2(Ctx(), in);
  ASSERT_TRUE(early.ok());
  // Stopping at 99999 of 100000 bytes means the end is never met, so the wrong checksum goes
  // unnoticed.
  base::ReadAllResult part = ReadAll(*early->content, data.size() - 1);
  EXPECT_TRUE(part.err.ok());
  EXPECT_EQ(part.data.size(), data.size() - 1);

  // Ranged: never compared.
  GetObjectV2Input ranged = in;
  // This range covers the whole object, yet it is still a ranged request answered with 206. What
  // decides is that a range was asked for, not how many bytes come back.
  ranged.range = "bytes=0-";
  auto rg = w.client->GetObjectV2(Ctx(), ranged);
  ASSERT_TRUE(rg.ok()) << rg.error().text();
  EXPECT_EQ(rg->info.status_code, 206);
  base::ReadAllResult rall = ReadAll(*rg->content);
  EXPECT_TRUE(rall.err.ok()) << rall.err.text();
  EXPECT_EQ(rall.data, data);

  // Without a checksum: never compared.
  w.fake->faults().Clear();
  fakehttp::Rule none;
  none.method = "GET";
  none.remove_headers = {"X-Zorb-Hash-Crc64ecma"};
  w.fake->faults().Add(none);
  auto plain = w.client->GetObjectV2(Ctx(), in);
  ASSERT_TRUE(plain.ok());
  // A missing checksum reads as 0, and the get then delivers its bytes without a comparison.
  EXPECT_EQ(plain->meta.hash_crc64ecma, 0u);
  base::ReadAllResult pall = ReadAll(*plain->content);
  EXPECT_TRUE(pall.err.ok());
  EXPECT_EQ(pall.data, data);
}

TEST(ObjectsTest, GetRanges) {
  FakeWorld w;
  ASSERT_TRUE(w.fake->Seed("b-1", "r", "0123456789").ok());
  // Both ends of a range are included, so 2 and 4 give the three bytes "234". In the last case the
  // text "bytes=7-9" wins over the numbers 1 and 2, which are not sent.
  struct Case {
    std::string range;
    int64_t start, end;
    std::string body;   // "<error>": the call fails
    std::string header; // the Range sent
  } cases[] = {
      {"bytes=0-", 0, 0, "0123456789", "bytes=0-"},
      {"", 2, 4, "234", "bytes=2-4"},
      {"", 0, 3, "0123", "bytes=0-3"},
      {"bytes=7-9", 1, 2, "789", "bytes=7-9"},
  };
  for (const Case& c : cases) {
    GetObjectV2Input in;
    in.bucket = "b-1";
    in.key = "r";
    in.range = c.range;
    in.range_start = c.start;
    in.range_end = c.end;
    auto g = w.client->GetObjectV2(Ctx(), in);
    ASSERT_TRUE(g.ok()) << g.error().text();
    EXPECT_EQ(ReadAll(*g->content).data, c.body);
    EXPECT_FALSE(g->content_range.empty());
    EXPECT_EQ(HeaderOf(w.Received("GET").back(), "Range"), c.header);
  }

  // End before start: refused before anything is sent.
  size_t before = w.Received("GET").size();
  GetObjectV2Input bad;
  bad.bucket = "b-1";
  bad.key = "r";
  bad.range_start = 5;
  bad.range_end = 4;
  auto r = w.client->GetObjectV2(Ctx(), bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "zorb: invalid range");
  EXPECT_EQ(w.Received("GET").size(), before);

  // A ranged read answered 200 is an unexpected status.
  fakehttp::Rule whole;
  // The rule answers with status and body by itself. A service that ignores the range would send
  // bytes from the wrong place, so 200 must be an error even though the body looks complete.
  whole.method = "GET";
  whole.status = 200;
  whole.body = "0123456789";
  w.fake->faults().Add(whole);
  GetObjectV2Input in;
  in.bucket = "b-1";
  in.key = "r";
  in.range = "bytes=0-";
  auto g = w.client->GetObjectV2(Ctx(), in);
  ASSERT_FALSE(g.ok());
  EXPECT_TRUE(MessageOf(g.error()).starts_with(
      "zorb: unexpected status code error: StatusCode=200, ExpectedCodes=[206]"))
      << MessageOf(g.error());
}

TEST(ObjectsTest, HeadReadsTheObjectMetadata) {
  FakeWorld w;
  base::MemoryBody body("hello");
  PutObjectV2Input in = PutOf("dir/h.bin", &body);
  // The second pair holds a space, a slash, a plus sign and a two-byte UTF-8 letter, all of which
  // must survive the trip through the headers. The key comes back in lower case, the value
  // unchanged.
  in.basic.meta = {{"client-op-id", "x y"}, {"K \xC3\xA9", "v/\xC3\xA9+"}};
  in.basic.content_type = "application/x-test";
  ASSERT_TRUE(w.client->PutObjectV2(Ctx(), in).ok());

  HeadObjectV2Input head;
  head.bucket = "b-1";
  head.key = "dir/h.bin";
  auto h = w.client->HeadObjectV2(Ctx(), head);
  ASSERT_TRUE(h.ok()) << h.error().text();
  EXPECT_EQ(h->meta.content_length, 5);
  EXPECT_EQ(h->meta.content_type, "application/x-test");
  EXPECT_EQ(h->meta.meta, (Metadata{{"client-op-id", "x y"}, {"k \xC3\xA9", "v/\xC3\xA9+"}}));
  EXPECT_EQ(h->meta.hash_crc64ecma, base::Crc64Of("hello"));
  EXPECT_NE(h->meta.last_modified, base::Time{});
  // With no "X-Zorb-Last-Modified-Ns" header there is nothing to add, so the two times are equal.
  EXPECT_EQ(h->meta.last_modify_timestamp, h->meta.last_modified);
  EXPECT_EQ(h->meta.storage_class, "STANDARD");
  EXPECT_FALSE(h->meta.version_id.empty());

  fakehttp::Rule extra;
  extra.method = "HEAD";
  // The raw length must win over the real Content-Length, so 100 is reported for a 5-byte object.
  // The 250 nanoseconds are added to the whole-second modification time.
  extra.headers = {{"X-Zorb-Raw-Content-Length", "100"}, {"X-Zorb-Last-Modified-Ns", "250"}};
  w.fake->faults().Add(extra);
  auto raw = w.client->HeadObjectV2(Ctx(), head);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->meta.content_length, 100);
  EXPECT_EQ(raw->meta.last_modify_timestamp - raw->meta.last_modified, std::chrono::nanoseconds(250));

  ASSERT_TRUE(w.fake->Seed("b-1", "plain", "x").ok());
  head.key = "plain";
  auto plain = w.client->HeadObjectV2(Ctx(), head);
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->meta.meta.empty());

  head.key = "missing";
  auto missing = w.client->HeadObjectV2(Ctx(), head);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(base::As<ZorbServerError>(missing.error())->status_code(), 404);
}

TEST(ObjectsTest, HeaderReadersKeepZeroValuesForUnreadableText) {
  // A text that can't be unescaped is kept as it is, key and value each on its own: "a%ZZ" stays,
  // while "a+b" becomes "a b". The key is put in lower case either way, so "K%Z1" gives "k%z1".
  struct Case {
    std::string name, value;
    std::string key, decoded;  // user metadata entry expected
  } meta_cases[] = {
      {"X-Zorb-Meta-Client-Op", "a%20b", "client-op", "a b"},
      {"X-Zorb-Meta-Client-Op", "a%ZZ", "client-op", "a%ZZ"},
      {"X-Zorb-Meta-Client-Op", "a+b", "client-op", "a b"},
      {"x-zorb-meta-A%20B", "v", "a b", "v"},
      {"X-Zorb-Meta-K%Z1", "%", "k%z1", "%"},
  };
  for (const Case& c : meta_cases) {
    base::Header h;
    h.Add(c.name, c.value);
    // This name shares the letters "X-Zorb-Meta" with user metadata but lacks the dash after them.
    // It must not show up as an entry.
    h.Add("X-Zorb-Metadata-Directive", "REPLACE");
    EXPECT_EQ(UserMetadata(h, false), (Metadata{{c.key, c.decoded}})) << c.name << ": " << c.value;
  }
  base::Header raw;
  // With decoding turned off the escapes stay in key and value. The key is still put in lower
  // case.
  raw.Add("X-Zorb-Meta-A%20B", "a%20b");
  EXPECT_EQ(UserMetadata(raw, true), (Metadata{{"a%20b", "a%20b"}}));

  base::Header h;
  // A number must be readable as a whole: "12x" gives 0, not 12.
  h.Add("Content-Length", "12x");
  h.Add("Last-Modified", "yesterday");
  h.Add("X-Zorb-Hash-Crc64ecma", "-5");
  h.Add("X-Zorb-Delete-Marker", "yes");
  h.Add("Content-Disposition", "attachment; filename=%E6%8A%A5.txt");
  h.Add("Content-Encoding", "zorb-raw-trailer,gzip");
  // An unreadable raw length is passed over in favour of Content-Length, which is unreadable here
  // too, so the result is 0.
  h.Add("X-Zorb-Raw-Content-Length", "nope");
  // A negative nanosecond count is not applied, so the timestamp stays at its zero value and does
  // not fall below it.
  h.Add("X-Zorb-Last-Modified-Ns", "-3");
  // This flag is read more strictly than the delete marker: "True" leaves it false here, while a
  // plain "T" is enough for the delete marker below.
  h.Add("X-Zorb-Directory", "True");
  ObjectMetaV2 m = ObjectMetaFromHeader(h, false);
  EXPECT_EQ(m.content_length, 0);
  EXPECT_EQ(m.last_modified, base::Time{});
  EXPECT_EQ(m.hash_crc64ecma, 0u);
  EXPECT_FALSE(m.delete_marker);
  EXPECT_EQ(m.content_disposition, "attachment; filename=\xE6\x8A\xA5.txt");
  EXPECT_EQ(m.content_encoding, "gzip");
  EXPECT_FALSE(m.is_directory);
  EXPECT_EQ(m.last_modify_timestamp, base::Time{});
  // A lone percent sign at the end can't be unescaped, so the text is kept whole.
  h.Set("Content-Disposition", "100%");
  // Cutting the prefix leaves nothing, and the result is then empty, not the original text.
  h.Set("Content-Encoding", "zorb-raw-trailer,");
  h.Set("X-Zorb-Delete-Marker", "T");
  m = ObjectMetaFromHeader(h, false);
  EXPECT_EQ(m.content_disposition, "100%");
  EXPECT_EQ(m.content_encoding, "");
  EXPECT_TRUE(m.delete_marker);

  // No pairs give no value at all, which differs from an empty map and lets a listing show that an
  // entry had no metadata.
  EXPECT_EQ(ParseUserMetaData({}), std::nullopt);
  EXPECT_EQ(ParseUserMetaData({{"Client-Op", "a%20b"}, {"x", "a%ZZ"}}),
            (Metadata{{"client-op", "a b"}, {"x", "a%ZZ"}}));
}

TEST(ObjectsTest, RangesAndPartNumbersExpect206) {
  FakeWorld w;
  // Empty text counts as absent for the header and for the parameter: an empty part number still
  // expects 200, while "1" expects 206.
  struct Case {
    std::string range;
    std::optional<std::string> part_number;  // none: no such parameter
    int want;
  } cases[] = {{"", std::nullopt, 200}, {"bytes=0-", std::nullopt, 206}, {"", "1", 206}, {"", "", 200}};
  for (const Case& c : cases) {
    RequestBuilder b = w.client->NewBuilder("b-1", "k");
    b.WithHeader("Range", c.range);
    if (c.part_number) b.WithQuery("partNumber", *c.part_number);
    EXPECT_EQ(ExpectedCode(b), c.want) << c.range << "/" << c.part_number.value_or("<none>");
  }
}

TEST(ObjectsTest, DeleteAndSetMeta) {
  FakeWorld w;
  ASSERT_TRUE(w.fake->Seed("b-1", "d.txt", "x").ok());
  SetObjectMetaInput set;
  set.bucket = "b-1";
  set.key = "d.txt";
  set.meta = {{"author", "me too"}};
  set.cache_control = "no-cache";
  auto s = w.client->SetObjectMeta(Ctx(), set);
  ASSERT_TRUE(s.ok()) << s.error().text();
  // The input sets no content type, yet one is sent: it is derived from the key's extension, as
  // for a put.
  EXPECT_EQ(HeaderOf(w.Received("POST").back(), "Content-Type"), "text/plain");
  HeadObjectV2Input head;
  head.bucket = "b-1";
  head.key = "d.txt";
  auto h = w.client->HeadObjectV2(Ctx(), head);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->meta.meta, (Metadata{{"author", "me too"}}));
  EXPECT_EQ(h->meta.cache_control, "no-cache");

  DeleteObjectV2Input del;
  del.bucket = "b-1";
  del.key = "d.txt";
  // The input has no field for a condition, so it goes in through the generic headers. The made-up
  // etag is refused with 412, and the one read by the head call is then accepted.
  del.generic.request_header = {{"If-Match", "\"0000\""}};
  auto refused = w.client->DeleteObjectV2(Ctx(), del);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(base::As<ZorbServerError>(refused.error())->status_code(), 412);
  del.generic.request_header = {{"If-Match", h->meta.etag}};
  auto d = w.client->DeleteObjectV2(Ctx(), del);
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->info.status_code, 204);
  EXPECT_EQ(w.Stored("d.txt"), "<none>");

  // A delete answered 200 is an unexpected status.
  fakehttp::Rule ok;
  ok.method = "DELETE";
  ok.status = 200;
  w.fake->faults().Add(ok);
  // The condition is dropped so that the 200 from the rule is the sole cause of failure. A delete
  // accepts 204 and nothing else.
  del.generic.request_header.clear();
  auto r = w.client->DeleteObjectV2(Ctx(), del);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(MessageOf(r.error()).starts_with("zorb: unexpected status code error: StatusCode=200, "
                                               "ExpectedCodes=[204]"))
      << MessageOf(r.error());
}

TEST(ObjectsTest, NamesAreCheckedBeforeAnythingIsSent) {
  FakeWorld w;
  base::MemoryBody body("x");
  EXPECT_TRUE(base::Is(w.client->PutObjectV2(Ctx(), PutOf("", &body)).error(), InvalidObjectNameLength));
  PutObjectV2Input bad_bucket = PutOf("k", &body);
  // Three characters are long enough, so this name fails on its characters and not on its length.
  bad_bucket.basic.bucket = "B_1";
  EXPECT_TRUE(base::Is(w.client->PutObjectV2(Ctx(), bad_bucket).error(), InvalidBucketNameCharacter));
  GetObjectV2Input get;
  get.bucket = "b-1";
  EXPECT_TRUE(base::Is(w.client->GetObjectV2(Ctx(), get).error(), InvalidObjectNameLength));
  ListObjectsType2Input list;
  // This name is both too short and starts with a dash. The expected error shows that the length
  // is checked first.
  list.bucket = "-b";
  EXPECT_TRUE(base::Is(w.client->ListObjectsType2(Ctx(), list).error(), InvalidBucketNameLength));
  EXPECT_TRUE(w.fake->Requests().empty());
}

std::vector<std::string> MaxKeysAsked(const FakeWorld& w) {
  std::vector<std::string> out;
  for (const auto& r : w.Received("GET")) {
    size_t at = r.target.find("max-keys=");
    // The 9 is the length of "max-keys=". When no '&' follows, find gives npos, and the count
    // stays far larger than the text, so substr takes the rest. For "max-keys=600&x" the result is
    // "600".
    out.push_back(at == std::string::npos ? "<none>" : r.target.substr(at + 9, r.target.find('&', at) - at - 9));
  }
  return out;
}

TEST(ObjectsTest, ListingGathersPagesUpToMaxKeys) {
  FakeWorld w;
  // The numbers are padded to four digits so that the order of the names is also the order of the
  // numbers, which the checks on the first and last key rely on.
  for (int i = 0; i < 1200; ++i) ASSERT_TRUE(w.fake->Seed("b-1", fmt::format("k{:04}", i), "x").ok());
  w.fake->SetPageLimit(400);
  ListObjectsType2Input in;
  in.bucket = "b-1";
  in.fetch_meta = true;
  auto l = w.client->ListObjectsType2(Ctx(), in);
  ASSERT_TRUE(l.ok()) << l.error().text();
  // An unset max_keys means 1000. Each page holds at most 400, so the listing asks for what is
  // still wanted: 1000, then 600, then 200, and stops there with 200 of the 1200 objects unread.
  EXPECT_EQ(MaxKeysAsked(w), (std::vector<std::string>{"1000", "600", "200"}));
  ASSERT_EQ(l->contents.size(), 1000u);
  EXPECT_EQ(l->key_count, 1000);
  EXPECT_TRUE(l->is_truncated) << "stopped at max-keys although more remain";
  EXPECT_EQ(l->contents.front().key, "k0000");
  EXPECT_EQ(l->contents.back().key, "k0999");
  EXPECT_EQ(l->contents[5].size, 1);
  EXPECT_EQ(l->contents[5].hash_crc64ecma, base::Crc64Of("x"));
  EXPECT_EQ(l->contents[5].meta, std::nullopt);
  EXPECT_EQ(l->contents[5].owner.id, "fake-owner");
  EXPECT_NE(l->contents[5].last_modified, base::Time{});
  // The fixed parameters have to be on each page's request, not only on the first.
  for (const auto& r : w.Received("GET")) {
    EXPECT_NE(r.target.find("list-type=2"), std::string::npos);
    EXPECT_NE(r.target.find("fetch-owner=true"), std::string::npos);
    EXPECT_NE(r.target.find("fetch-meta=true"), std::string::npos);
    EXPECT_EQ(HeaderOf(r, "Content-Type"), "<none>");
  }

  // A prefix with a delimiter and user metadata.
  base::MemoryBody body("m");
  PutObjectV2Input put = PutOf("p/q/one", &body);
  put.basic.meta = {{"client-op-id", "a b"}};
  ASSERT_TRUE(w.client->PutObjectV2(Ctx(), put).ok());
  ASSERT_TRUE(w.fake->Seed("b-1", "p/two", "y").ok());
  // Below "p/", the key "p/q/one" has another slash and is folded into the common prefix "p/q/".
  // "p/two" has none and is listed as an object.
  in.prefix = "p/";
  in.delimiter = "/";
  auto d = w.client->ListObjectsType2(Ctx(), in);
  ASSERT_TRUE(d.ok()) << d.error().text();
  ASSERT_EQ(d->common_prefixes.size(), 1u);
  EXPECT_EQ(d->common_prefixes[0].prefix, "p/q/");
  ASSERT_EQ(d->contents.size(), 1u);
  EXPECT_EQ(d->contents[0].key, "p/two");
  // Without the delimiter nothing is folded, so the object itself is listed. fetch_meta is still
  // set from above, and its metadata comes along decoded.
  in.delimiter.clear();
  in.prefix = "p/q/";
  auto m = w.client->ListObjectsType2(Ctx(), in);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->contents.size(), 1u);
  EXPECT_EQ(m->contents[0].meta, (Metadata{{"client-op-id", "a b"}}));
}

TEST(ObjectsTest, ListingFailsOnAnUnreadableAnswer) {
  FakeWorld w;
  struct Case {
    std::string body;
    std::string message;  // empty: success
  } cases[] = {
      {R"({"Contents":[{"Key":"a","HashCrc64Ecma":"12a"}]})", "zorb: server returned invalid HashCrc64Ecma"},
      {R"({"Contents":[{"Key":"a","HashCrc32c":"-1"}]})", "zorb: server returned invalid HashCrc32c"},
      {R"({"Contents":[{"Key":"a","HashCrc64Ecma":"","HashCrc32c":""}]})", ""},
      {R"({"KeyCount":"3"})", "json: cannot unmarshal string into field KeyCount"},
      {R"({"Contents":{"Key":"a"}})", "json: cannot unmarshal object into field Contents"},
      {R"([])", "json: cannot unmarshal array into a listing"},
      {"", "server returns empty result"},
      {"{", ""},  // the decoder's own message
  };
  for (const Case& c : cases) {
    w.fake->faults().Clear();
    fakehttp::Rule answer;
    answer.method = "GET";
    answer.status = 200;
    answer.body = c.body;
    // These values must reappear in the error, so that a listing which can't be read can still be
    // traced to its request.
    answer.headers = {{"X-Zorb-Ec", "ec-9"}, {"X-Zorb-Request-Id", "rid-9"}};
    w.fake->faults().Add(answer);
    ListObjectsType2Input in;
    in.bucket = "b-1";
    auto l = w.client->ListObjectsType2(Ctx(), in);
    // An empty message stands for success except for the body "{", which has to fail with a text
    // that is not compared. It is therefore named here on its own.
    if (c.body != "{" && c.message.empty()) {
      ASSERT_TRUE(l.ok()) << l.error().text();
      // An empty checksum string is accepted and reads as 0, unlike "12a" or "-1".
      EXPECT_EQ(l->contents.at(0).hash_crc64ecma, 0u);
      continue;
    }
    ASSERT_FALSE(l.ok()) << c.body;
    auto* s = base::As<ZorbServerError>(l.error());
    ASSERT_NE(s, nullptr) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(s->fields().base.message, c.message);
    }
    EXPECT_EQ(s->fields().base.ec_code, "ec-9");
    EXPECT_EQ(s->fields().base.req_id, "rid-9");
    // The answer had status 200, but an unreadable listing reports 0. This differs from a failed
    // upload checksum, whose error keeps the 200.
    EXPECT_EQ(s->status_code(), 0);
  }

  // A failing later page fails the whole listing.
  w.fake->faults().Clear();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w.fake->Seed("b-1", "k" + std::to_string(i), "x").ok());
  w.fake->SetPageLimit(2);
  fakehttp::Rule later = fake_zorb::ErrorFault("GET", "", 403, "AccessDenied");
  // The first page is let through and the fault begins with the second request. Five objects at
  // two per page make sure that there is a second one, and the keys already read are not handed
  // out as a partial result.
  later.from = 2;
  w.fake->faults().Add(later);
  ListObjectsType2Input in;
  in.bucket = "b-1";
  auto l = w.client->ListObjectsType2(Ctx(), in);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(base::As<ZorbServerError>(l.error())->status_code(), 403);
}

// The one-table loop the fast paths must agree with.
uint64_t Crc64OneTable(uint64_t crc, std::string_view data) {
  // The table is built on the first call and shared by later ones.
  static const auto table = [] {
    std::array<uint64_t, 256> t{};
    for (uint64_t b = 0; b < 256; ++b) {
      uint64_t c = b;
      // Eight steps take in one byte, lowest bit first. The constant is mixed in only when the bit
      // shifted out was 1, so the entry for byte 0 stays 0.
      for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ 0xC96C5795D7870F42ULL : c >> 1;
      t[b] = c;
    }
    return t;
  }();
  // The value is inverted on entry and again on return. The two cancel between calls, so passing
  // an earlier result as crc continues it, and empty data gives crc back unchanged.
  crc = ~crc;
  // The low byte of the running value, mixed with the next data byte, picks the table entry. The
  // other 56 bits move down by one byte.
  for (unsigned char ch : data) crc = table[(crc ^ ch) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

TEST(Crc64Test, DigestAgreesWithTheOneTableLoopWhateverTheSplit) {
  Digest one;
  one.Write("123456789");
  EXPECT_EQ(one.Sum64(), 0x995DC9BBDF1939FAULL);
  Digest nine;
  // Each view points at the loop's own character and holds for that one call, so this also needs
  // Write to take in the bytes before it returns.
  for (char c : std::string("123456789")) nine.Write(std::string_view(&c, 1));
  EXPECT_EQ(nine.Sum64(), 0x995DC9BBDF1939FAULL);
  // Sum puts its eight bytes after the given prefix, highest byte first. The length of 9 is the
  // one prefix byte plus these eight.
  EXPECT_EQ(nine.Sum("p"), std::string("p\x99\x5D\xC9\xBB\xDF\x19\x39\xFA", 9));
  nine.Reset();
  EXPECT_EQ(nine.Sum64(), 0u);

  // The fixed seed gives the same data and splits on each run, so a failure can be repeated.
  std::mt19937_64 rng(1215);
  for (int round = 0; round < 50; ++round) {
    std::string data(rng() % 20000, '\0');
    for (char& c : data) c = char(rng());
    uint64_t reference = Crc64OneTable(0, data);
    Digest whole;
    whole.Write(data);
    ASSERT_EQ(whole.Sum64(), reference) << data.size();
    Digest split;
    size_t at = 0;
    while (at < data.size()) {
      // A piece may have any size from 0 to 699 bytes. An empty piece must leave the digest
      // unchanged, and the loop then simply tries again.
      size_t n = std::min<size_t>(data.size() - at, rng() % 700);
      split.Write(std::string_view(data).substr(at, n));
      at += n;
    }
    ASSERT_EQ(split.Sum64(), reference) << data.size();
  }
}

TEST(ReadersTest, LayersSeekResetAndClose) {
  // A limited file read again after a seek to the start yields its bytes again.
  TempFile f("0123456789", 0);
  base::FileBody file(f.fd, false);
  // The limit equals the file's size. The seek below has to restore the allowance along with the
  // position, or the second read would yield nothing.
  LimitedFileReader limited(file, 10);
  EXPECT_EQ(ReadAll(limited).data, "0123456789");
  ASSERT_TRUE(limited.Seek(0, base::Whence::kStart).ok());
  EXPECT_EQ(ReadAll(limited).data, "0123456789");
  EXPECT_TRUE(base::Is(limited.Seek(0, base::Whence::kEnd).error(), NotSupportSeekEnd));

  StreamBody stream("abc");
  NopCloser nop(stream);
  // The layer can only seek when what lies under it can, so the stream's inability shows through.
  EXPECT_TRUE(base::Is(nop.Seek(0, base::Whence::kStart).error(), NotSupportSeek));
  EXPECT_EQ(nop.Reset().text(), "io Reader not support reset. ");
  CrcReader crc(nop, 0);
  // The checksum layer answers with its own text and not with the one of the layer beneath, which
  // the line above it in the test reported.
  EXPECT_EQ(crc.Reset().text(), "readCloserWithCRC not support Reset");
  EXPECT_TRUE(base::Is(crc.Seek(0, base::Whence::kStart).error(), NotSupportSeek));

  base::MemoryBody memory("abcdef");
  CrcReader over(memory, 0);
  EXPECT_EQ(ReadAll(over).data, "abcdef");
  EXPECT_EQ(over.digest().Sum64(), base::Crc64Of("abcdef"));
  EXPECT_EQ(over.TrailerValue(), base::Base64Encode(over.digest().Sum()));
  // Eight digest bytes encode to 12 Base64 characters, padding included.
  EXPECT_EQ(over.TrailerValue().size(), 12u);
  // After the seek the digest covers only what is read from there on, which is what lets a retried
  // upload be checked against its last attempt alone.
  ASSERT_TRUE(over.Seek(2, base::Whence::kStart).ok());
  EXPECT_EQ(ReadAll(over).data, "cdef");
  EXPECT_EQ(over.digest().Sum64(), base::Crc64Of("cdef")) << "the digest starts over on a seek";
  // Reset goes back to where the body first stood, here the start, and not to the position of the
  // last seek.
  ASSERT_TRUE(over.Reset().ok());
  EXPECT_EQ(ReadAll(over).data, "abcdef");
  EXPECT_EQ(over.digest().Sum64(), base::Crc64Of("abcdef"));
}

}  // namespace
}  // namespace zorb
