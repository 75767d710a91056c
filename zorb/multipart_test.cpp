// Multipart uploads and copies against the fake object storage.
#include "zorb/multipart.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/crypto.h"
#include "zorb/fake_world_test.h"
#include "zorb/objects.h"

namespace zorb {
namespace {

// Starts an upload in bucket b-1 and returns its upload id. The EXPECT checks don't stop the
// calling test, so a failed create comes back as an empty string; a caller that can't go on
// without an id has to assert on it, as the first test does.
std::string Create(FakeWorld& w, const std::string& key) {
  CreateMultipartUploadV2Input in;
  in.bucket = "b-1";
  in.key = key;
  // The value holds a space, so reading it back unchanged takes an escape on the way out and an
  // unescape on the way in.
  in.meta = {{"client-op-id", "op 1"}};
  auto c = w.client->CreateMultipartUploadV2(Ctx(), in);
  EXPECT_TRUE(c.ok()) << c.error().text();
  if (!c.ok()) return {};
  EXPECT_EQ(c->bucket, "b-1");
  EXPECT_EQ(c->key, key);
  EXPECT_FALSE(c->info.request_id.empty());
  return c->upload_id;
}

// Builds a part input that points at body without owning it, so the body has to outlive the
// returned struct. The default length of 0 leaves it to the client to take the length from the
// body.
UploadPartV2Input PartOf(const std::string& key, const std::string& upload, int64_t number, base::Body* body,
                         int64_t length = 0) {
  UploadPartV2Input in;
  in.basic.bucket = "b-1";
  in.basic.key = key;
  in.basic.upload_id = upload;
  in.basic.part_number = number;
  in.content = body;
  in.content_length = length;
  return in;
}

// Sends three parts as 3, 1, 2 and passes them to the completion in that same order, so the stored
// text is right only if the client sorts them by part number.
TEST(MultipartTest, PartsInAnyOrderCompleteInAscendingOrder) {
  FakeWorld w;
  std::string upload = Create(w, "big.bin");
  ASSERT_FALSE(upload.empty());
  const std::string parts[] = {"first-", "second-", "third"};
  std::vector<UploadedPartV2> done;
  for (int64_t n : {3, 1, 2}) {
    base::MemoryBody body(parts[n - 1]);
    UploadPartV2Input in = PartOf("big.bin", upload, n, &body);
    auto p = w.client->UploadPartV2(Ctx(), &in);
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(p->part_number, n);
    // The part's answer carries the checksum of that part alone; the completion further down
    // carries the one of the joined object.
    EXPECT_EQ(p->hash_crc64ecma, base::Crc64Of(parts[n - 1]));
    done.push_back({p->part_number, p->etag});
  }
  // The service refuses parts out of order; a 503 makes the body go again.
  fakehttp::Rule busy = fake_zorb::ErrorFault("POST", "big.bin", 503, "ServiceUnavailable");
  // Both the create and the completion are POSTs on this key. The upload id in the query singles
  // out the completion.
  busy.query_param = "uploadId";
  w.fake->faults().Add(busy);
  CompleteMultipartUploadV2Input in;
  in.bucket = "b-1";
  in.key = "big.bin";
  in.upload_id = upload;
  in.parts = done;
  auto c = w.client->CompleteMultipartUploadV2(Ctx(), in);
  ASSERT_TRUE(c.ok()) << c.error().text();
  const std::string whole = "first-second-third";
  EXPECT_EQ(w.Stored("big.bin"), whole);
  EXPECT_EQ(c->hash_crc64ecma, base::Crc64Of(whole));
  EXPECT_FALSE(c->etag.empty());
  EXPECT_FALSE(c->version_id.empty());
  EXPECT_EQ(c->key, "big.bin");
  auto posts = w.Received("POST");
  ASSERT_EQ(posts.size(), 3u);  // create, refused completion, completion
  // Equal lengths show that the retry sent the full part list again and not the rest of a body
  // that was already read.
  EXPECT_EQ(posts[1].body_length, posts[2].body_length);
  EXPECT_EQ(HeaderOf(posts[2], "X-Zorb-Forbid-Overwrite"), "false");

  HeadObjectV2Input head;
  head.bucket = "b-1";
  head.key = "big.bin";
  auto h = w.client->HeadObjectV2(Ctx(), head);
  ASSERT_TRUE(h.ok());
  // Metadata is given when the upload is created, yet it shows up on the finished object, with the
  // space in its value intact.
  EXPECT_EQ(h->meta.meta, (Metadata{{"client-op-id", "op 1"}}));
}

// Uploads eight parts from eight threads through one client, then completes with the list
// reversed.
TEST(MultipartTest, PartsSentFromSeveralTasksAtOnce) {
  FakeWorld w;
  std::string upload = Create(w, "par.bin");
  constexpr int kParts = 8;
  // The three vectors get their full size before any thread starts, so no element moves while
  // threads run. Each thread writes only to slot i of done and errors, which is why no lock is
  // needed.
  std::vector<std::string> data(kParts);
  std::vector<UploadedPartV2> done(kParts);
  std::vector<std::string> errors(kParts);
  {
    // The jthreads join when this vector goes out of scope at the end of the block. Reading errors
    // or done before that point would race with the uploads.
    std::vector<std::jthread> tasks;
    for (int i = 0; i < kParts; ++i) {
      // Every part differs in both length and letter (70000 times 'a', 70001 times 'b', and so
      // on), so a swapped, lost or cut part changes the joined text.
      data[i] = std::string(70000 + i, char('a' + i));
      tasks.emplace_back([&, i] {
        base::MemoryBody body(data[i]);
        UploadPartV2Input in = PartOf("par.bin", upload, i + 1, &body);
        auto p = w.client->UploadPartV2(Ctx(), &in);
        if (!p.ok()) {
          // A fatal assertion in here would leave just the lambda and not the test, so the text is
          // kept and compared on the main thread after the join.
          errors[i] = p.error().text();
          return;
        }
        done[i] = {p->part_number, p->etag};
      });
    }
  }
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  CompleteMultipartUploadV2Input in;
  in.bucket = "b-1";
  in.key = "par.bin";
  in.upload_id = upload;
  // Part numbers run from 8 down to 1 here, the exact reverse of what the service accepts.
  in.parts = {done.rbegin(), done.rend()};
  auto c = w.client->CompleteMultipartUploadV2(Ctx(), in);
  ASSERT_TRUE(c.ok()) << c.error().text();
  std::string whole;
  for (const std::string& d : data) whole += d;
  EXPECT_EQ(w.Stored("par.bin"), whole);
}

// Each input has one fault, and each must be refused by the client itself. No upload is created:
// the id "u" is made up and would be unknown to the service.
TEST(MultipartTest, InputsRefusedWithoutARequest) {
  FakeWorld w;
  base::MemoryBody body("x");
  UploadPartV2Input zero = PartOf("k", "u", 0, &body);
  UploadPartV2Input no_upload = PartOf("k", "", 1, &body);
  UploadPartV2Input no_key = PartOf("", "u", 1, &body);
  struct Case {
    const UploadPartV2Input* in;
    base::Error want;
    std::string message;
  } cases[] = {
      {nullptr, InputInvalidClientError, "input data is invalid. "},
      {&zero, InvalidPartNumber, "input part number is invalid. "},
      {&no_upload, InvalidUploadID, "input upload id is invalid. "},
      {&no_key, InvalidObjectNameLength, "invalid object name, the length must be [1, 696]"},
  };
  for (const Case& c : cases) {
    auto r = w.client->UploadPartV2(Ctx(), c.in);
    ASSERT_FALSE(r.ok());
    // Both the identity of the error and its exact text are checked, since callers may match on
    // either.
    EXPECT_TRUE(base::Is(r.error(), c.want)) << r.error().text();
    EXPECT_EQ(MessageOf(r.error()), c.message);
  }
  CompleteMultipartUploadV2Input none;
  none.bucket = "b-1";
  none.key = "k";
  none.upload_id = "u";
  auto c = w.client->CompleteMultipartUploadV2(Ctx(), none);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(MessageOf(c.error()), "You must specify at least one part");

  CopyObjectInput copy;
  copy.bucket = "b-1";
  copy.key = "t";
  copy.src_bucket = "b-1";
  copy.src_key = "s";
  // The directive must be COPY, REPLACE or empty; any other word is refused before the copy is
  // sent.
  copy.metadata_directive = "KEEP";
  auto cp = w.client->CopyObject(Ctx(), copy);
  ASSERT_FALSE(cp.ok());
  EXPECT_EQ(MessageOf(cp.error()), "invalid metadata directive type");
  // With the directive cleared, the source bucket is the one fault left. "B" is both upper case
  // and a single character, and the length is what gets reported.
  copy.metadata_directive.clear();
  copy.src_bucket = "B";
  EXPECT_TRUE(base::Is(w.client->CopyObject(Ctx(), copy).error(), InvalidBucketNameLength));
  // Covers all the calls above: the four parts, the completion without parts and both copies left
  // no trace at the fake.
  EXPECT_TRUE(w.fake->Requests().empty());
}

// Checks how a part's declared length decides on the Expect header, and that a part whose checksum
// differs from the answer's fails.
TEST(MultipartTest, PartLengthsAndItsCrcCheck) {
  FakeWorld w;
  std::string upload = Create(w, "p");
  // A length of -1 stays unknown for parts, and an unknown length asks for 100-continue. A length
  // of 0 is replaced by the 10 bytes the body holds, which is not above the client's threshold, so
  // no Expect header goes out.
  struct Case {
    int64_t length;
    std::string expect, content_length;
  } cases[] = {{-1, "100-continue", "10"}, {0, "<none>", "10"}};
  int64_t n = 1;
  for (const Case& c : cases) {
    base::MemoryBody body("0123456789");
    UploadPartV2Input in = PartOf("p", upload, n++, &body, c.length);
    auto r = w.client->UploadPartV2(Ctx(), &in);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(HeaderOf(w.Received("PUT").back(), "Expect"), c.expect) << c.length;
  }

  // The rule forces a checksum of 1 onto the answer, which can't match the one computed over
  // "part" while it was sent.
  fakehttp::Rule wrong;
  wrong.method = "PUT";
  wrong.headers = {{"X-Zorb-Hash-Crc64ecma", "1"}};
  w.fake->faults().Add(wrong);
  base::MemoryBody body("part");
  UploadPartV2Input in = PartOf("p", upload, 3, &body);
  auto r = w.client->UploadPartV2(Ctx(), &in);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(MessageOf(r.error()),
            "zorb: crc64 check failed, expected:1, in fact:" + std::to_string(base::Crc64Of("part")));
  // Two PUTs come from the table above and one from here, so a checksum mismatch is not retried.
  EXPECT_EQ(w.Received("PUT").size(), 3u);
}

TEST(MultipartTest, RetryPolicyOfPartsAndPuts) {
  FakeWorld w;
  std::string upload = Create(w, "r");
  // A part is retried after a 400 as after a 5xx; a put is not.
  struct Case {
    bool part;
    // The fault answers once. A retried call therefore reaches the fake twice and succeeds; one
    // that isn't retried is sent once and fails.
    int status;
    std::string code;
    size_t sent;
    bool ok;
  } cases[] = {
      {true, 400, "InvalidArgument", 2, true},
      {true, 503, "ServiceUnavailable", 2, true},
      {false, 400, "InvalidArgument", 1, false},
      {false, 503, "ServiceUnavailable", 2, true},
  };
  int64_t n = 1;
  for (const Case& c : cases) {
    // Drops a fault that the previous case may have left unused, so that each case meets just its
    // own.
    w.fake->faults().Clear();
    w.fake->faults().Add(fake_zorb::ErrorFault("PUT", "r", c.status, c.code));
    // The fake's record grows over all cases, hence the difference in counts instead of a total.
    size_t before = w.Received("PUT").size();
    base::MemoryBody body("payload");
    bool ok;
    if (c.part) {
      UploadPartV2Input in = PartOf("r", upload, n++, &body);
      ok = w.client->UploadPartV2(Ctx(), &in).ok();
    } else {
      PutObjectV2Input in;
      in.basic.bucket = "b-1";
      in.basic.key = "r";
      in.content = &body;
      ok = w.client->PutObjectV2(Ctx(), in).ok();
    }
    EXPECT_EQ(ok, c.ok) << c.part << " " << c.status;
    EXPECT_EQ(w.Received("PUT").size() - before, c.sent) << c.part << " " << c.status;
  }
}

// Copies four ranges of one source as parts 1 to 4 and compares the joined object with the same
// slices cut locally.
TEST(MultipartTest, PartCopyRanges) {
  FakeWorld w;
  std::string source(200, '\0');
  // The repeating alphabet makes a shifted range visible: byte 10 is 'k', so bytes 10 to 19 read
  // "klmnopqrst".
  for (size_t i = 0; i < source.size(); ++i) source[i] = char('a' + i % 26);
  ASSERT_TRUE(w.fake->Seed("b-1", "src.txt", source).ok());
  std::string upload = Create(w, "dst.txt");
  // A range text wins over the numbers. An end below the start, as in 100-99 or 5-0, is no error
  // here: the range header is left out and the whole source is copied.
  struct Case {
    std::string text;
    int64_t start, end;
    std::string header;  // "<none>": the whole source
  } cases[] = {
      {"bytes=10-19", 0, 0, "bytes=10-19"},
      {"", 0, 99, "bytes=0-99"},
      {"", 100, 99, "<none>"},
      {"", 5, 0, "<none>"},
  };
  std::vector<UploadedPartV2> done;
  int64_t n = 1;
  std::string want;
  for (const Case& c : cases) {
    UploadPartCopyV2Input in;
    in.bucket = "b-1";
    in.key = "dst.txt";
    in.upload_id = upload;
    in.part_number = n++;
    in.src_bucket = "b-1";
    in.src_key = "src.txt";
    in.copy_source_range = c.text;
    in.copy_source_range_start = c.start;
    in.copy_source_range_end = c.end;
    auto r = w.client->UploadPartCopyV2(Ctx(), in);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->part_number, in.part_number);
    EXPECT_FALSE(r->etag.empty());
    EXPECT_NE(r->last_modified, base::Time{});
    auto sent = w.Received("PUT").back();
    EXPECT_EQ(HeaderOf(sent, "X-Zorb-Copy-Source-Range"), c.header);
    EXPECT_EQ(HeaderOf(sent, "X-Zorb-Copy-Source"), "/b-1/src.txt");
    done.push_back({r->part_number, r->etag});
    // Both ends of a range are inclusive, so 10-19 gives 10 bytes and 0-99 gives 100. With the two
    // whole copies of 200 bytes the object comes to 510 bytes.
    want += c.header == "bytes=10-19" ? source.substr(10, 10) : c.header == "bytes=0-99" ? source.substr(0, 100)
                                                                                       : source;
  }
  CompleteMultipartUploadV2Input in;
  in.bucket = "b-1";
  in.key = "dst.txt";
  in.upload_id = upload;
  in.parts = done;
  ASSERT_TRUE(w.client->CompleteMultipartUploadV2(Ctx(), in).ok());
  EXPECT_EQ(w.Stored("dst.txt"), want);

  // Two zeros count as no range, so the numbers can't ask for the first byte alone; the text
  // "bytes=0-0" can. Any other equal pair is a range of one byte, as 7-7 shows below.
  EXPECT_EQ(CopyRangeV2(0, 0), "");
  EXPECT_EQ(CopyRangeV2(0, 99), "bytes=0-99");
  EXPECT_EQ(CopyRangeV2(100, 99), "");
  EXPECT_EQ(CopyRangeV2(7, 7), "bytes=7-7");
}

// Walks through the source header, a copy with replaced metadata, a conditional copy of one source
// version, and a copy refused inside a 200 answer.
TEST(MultipartTest, CopyObject) {
  // The source key is escaped as a single piece: the space turns into '+' and the slash into %2F.
  // The version id in the next line is appended as it stands.
  EXPECT_EQ(CopySourceHeader("b1", "a b/c.txt", ""), "/b1/a+b%2Fc.txt");
  EXPECT_EQ(CopySourceHeader("b1", "a b/c.txt", "v 1/2"), "/b1/a+b%2Fc.txt?versionId=v 1/2");

  FakeWorld w;
  auto src = w.fake->Seed("b-1", "a b/c.txt", "copied");
  ASSERT_TRUE(src.ok());
  CopyObjectInput in;
  in.bucket = "b-1";
  in.key = "to/d.json";
  in.src_bucket = "b-1";
  in.src_key = "a b/c.txt";
  in.metadata_directive = "REPLACE";
  in.meta = {{"orvel-rename-source-key", "a b/c.txt"}};
  auto c = w.client->CopyObject(Ctx(), in);
  ASSERT_TRUE(c.ok()) << c.error().text();
  // The copy has the same bytes as its source and is expected to report the same ETag.
  EXPECT_EQ(c->etag, (*src)->etag);
  EXPECT_FALSE(c->last_modified.empty());
  EXPECT_FALSE(c->version_id.empty());
  EXPECT_EQ(c->source_version_id, (*src)->id);
  auto sent = w.Received("PUT").back();
  EXPECT_EQ(HeaderOf(sent, "X-Zorb-Copy-Source"), "/b-1/a+b%2Fc.txt");
  EXPECT_EQ(HeaderOf(sent, "X-Zorb-Forbid-Overwrite"), "false");
  EXPECT_EQ(HeaderOf(sent, "X-Zorb-If-Match"), "<none>");
  // No content type was given, so it was derived from the .json ending of the target key.
  EXPECT_EQ(HeaderOf(sent, "Content-Type"), "application/json");
  EXPECT_EQ(w.Stored("to/d.json"), "copied");
  HeadObjectV2Input head;
  head.bucket = "b-1";
  head.key = "to/d.json";
  auto h = w.client->HeadObjectV2(Ctx(), head);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->meta.meta, in.meta);
  EXPECT_EQ(h->meta.content_type, "application/json");

  // A source version goes into the header, not the query.
  in.src_version_id = (*src)->id;
  // The two conditions look at different objects: if_match at the target, which the first copy has
  // just written, and copy_source_if_match at the source.
  in.if_match = c->etag;
  in.copy_source_if_match = (*src)->etag;
  auto v = w.client->CopyObject(Ctx(), in);
  ASSERT_TRUE(v.ok()) << v.error().text();
  sent = w.Received("PUT").back();
  EXPECT_EQ(HeaderOf(sent, "X-Zorb-Copy-Source"), "/b-1/a+b%2Fc.txt?versionId=" + (*src)->id);
  // The field table of the input lists src_version_id as a query parameter, so this checks that
  // the call keeps it out of the query.
  EXPECT_EQ(sent.target.find("versionId"), std::string::npos) << sent.target;
  EXPECT_EQ(HeaderOf(sent, "X-Zorb-If-Match"), c->etag);

  // 200 with an error document instead of an ETag.
  fakehttp::Rule refused;
  refused.method = "PUT";
  refused.pattern = "to/e.txt";
  refused.status = 200;
  refused.body = R"({"Code":"AccessDenied","Message":"no copy for you","RequestId":"r","HostId":"h",)"
                 R"("Resource":"/b-1/to/e.txt","EC":"0003-00000001"})";
  refused.headers = {{"X-Zorb-Request-Id", "rid-7"}};
  w.fake->faults().Add(refused);
  in.key = "to/e.txt";
  in.src_version_id.clear();
  in.if_match.clear();
  auto bad = w.client->CopyObject(Ctx(), in);
  ASSERT_FALSE(bad.ok());
  auto* s = base::As<ZorbServerError>(bad.error());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->fields().base.message, "no copy for you");
  // The request id comes from the header, not from the "r" in the body.
  EXPECT_EQ(s->fields().base.req_id, "rid-7");
  EXPECT_EQ(s->fields().host_id, "h");
  EXPECT_EQ(s->fields().resource, "/b-1/to/e.txt");
  EXPECT_EQ(s->fields().code, "AccessDenied");
  EXPECT_EQ(s->fields().ec, "0003-00000001");
  // The body names no key; this one is the target key of the request.
  EXPECT_EQ(s->fields().key, "to/e.txt");
  EXPECT_EQ(s->status_code(), 200);
  // The rule answered in place of the copy, so no object was made.
  EXPECT_EQ(w.Stored("to/e.txt"), "<none>");
}

// An abort accepts 204 alone, so even a 200 is an error.
TEST(MultipartTest, AbortExpects204) {
  FakeWorld w;
  std::string upload = Create(w, "a");
  AbortMultipartUploadInput in;
  in.bucket = "b-1";
  in.key = "a";
  in.upload_id = upload;
  fakehttp::Rule ok;
  ok.method = "DELETE";
  ok.status = 200;
  w.fake->faults().Add(ok);
  auto r = w.client->AbortMultipartUpload(Ctx(), in);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(MessageOf(r.error()).starts_with("zorb: unexpected status code error: StatusCode=200, "
                                               "ExpectedCodes=[204]"));
  // The forced 200 kept the first abort from taking effect, so the upload still exists and this
  // one ends it. The third finds it gone.
  auto a = w.client->AbortMultipartUpload(Ctx(), in);
  ASSERT_TRUE(a.ok()) << a.error().text();
  auto again = w.client->AbortMultipartUpload(Ctx(), in);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(base::As<ZorbServerError>(again.error())->fields().code, "NoSuchUpload");
}

// Calls the decoder directly, without a server; the response supplies no more than the request id.
TEST(MultipartTest, CompletionAnswerKeysMatchWithoutCase) {
  Response resp;
  resp.header.Set("X-Zorb-Request-Id", "rid");
  struct Case {
    std::string body;
    std::string etag, location, version;
    uint64_t crc;
    std::string error;
  } cases[] = {
      {R"({"etag":"\"e\"","LOCATION":"loc","versionid":"v","hashcrc64ECMA":12})", "\"e\"", "loc", "v", 12, ""},
      {R"({"ETag":"x","CompletedParts":[{"partnumber":2,"ETAG":"p","size":5}]})", "x", "", "hdr", 7, ""},
      {R"({"HashCrc64ecma":"12"})", "", "", "hdr", 7, "json: cannot unmarshal string into field HashCrc64ecma"},
      {R"({"HashCrc64ecma":-1})", "", "", "hdr", 7, "json: cannot unmarshal number into field HashCrc64ecma"},
      {R"(["ETag"])", "", "", "hdr", 7, "json: cannot unmarshal array into a completion"},
  };
  for (const Case& c : cases) {
    CompleteMultipartUploadV2Output out;
    // These two values stand for what the headers gave. A key missing from the body must leave
    // them alone, which is why "hdr" and 7 come back in the cases without a version or checksum.
    out.version_id = "hdr";
    out.hash_crc64ecma = 7;
    auto body = base::ParseJSON(c.body);
    ASSERT_TRUE(body.ok());
    base::Error err = DecodeCompletion(*body, resp, &out);
    EXPECT_EQ(err ? MessageOf(err) : "", c.error) << c.body;
    // After a failure the output is not checked, as it may be partly filled.
    if (err) continue;
    EXPECT_EQ(out.etag, c.etag);
    EXPECT_EQ(out.location, c.location);
    EXPECT_EQ(out.version_id, c.version);
    EXPECT_EQ(out.hash_crc64ecma, c.crc);
  }
  // The second body again, this time for its part list: keys inside the array elements are matched
  // without regard to case too.
  CompleteMultipartUploadV2Output out;
  ASSERT_TRUE(DecodeCompletion(*base::ParseJSON(cases[1].body), resp, &out).ok());
  ASSERT_EQ(out.completed_parts.size(), 1u);
  EXPECT_EQ(out.completed_parts[0].part_number, 2);
  EXPECT_EQ(out.completed_parts[0].etag, "p");
  EXPECT_EQ(out.completed_parts[0].size, 5);
}

}  // namespace
}  // namespace zorb
