/*
 * Checks the request builder through a client whose transport is scripted and whose clock is fake,
 * so nothing goes over a network. Small input records with field tables stand in for real
 * operations and show which fields become headers or query parameters and which are left out. From
 * there the tests follow a request through its life: addressing, escaping, merging of generic
 * input, body length and signing, retries, presigned URLs and the decoding of the answer. Fixture
 * supplies client, clock and transport to the tests that need them, and each test makes its own,
 * so no state passes between them.
 */
#include "zorb/request.h"

#include <gtest/gtest.h>

#include "testing/fake_zorb_transport/scripted_transport.h"
#include "zorb/client.h"
#include "zorb/clock_pump_test.h"

namespace zorb {
namespace {

using fake_zorb_transport::ErrorAnswer;
using fake_zorb_transport::ScriptedTransport;

// Input records shaped like the operations' own.
struct BasicPutInput {
  int64_t content_length = 0;
  std::string cache_control;
  std::string content_disposition;
  bool forbid_overwrite = false;
  std::string if_match;
  Metadata meta;
  std::string video_operations;  // after the metadata: never looked at
  // The order of the entries matters. The walk ends at the metadata entry, so the video operations
  // entry behind it is there to prove that it is not reached. The extra true on
  // Content-Disposition asks for its file name to be escaped.
  static constexpr auto kFields = std::to_array<Field<BasicPutInput>>({
      {"Content-Length", Location::kHeader, &BasicPutInput::content_length},
      {"Cache-Control", Location::kHeader, &BasicPutInput::cache_control},
      {"Content-Disposition", Location::kHeader, &BasicPutInput::content_disposition, true},
      {"X-Zorb-Forbid-Overwrite", Location::kHeader, &BasicPutInput::forbid_overwrite},
      {"X-Zorb-If-Match", Location::kHeader, &BasicPutInput::if_match},
      {"", Location::kHeaders, &BasicPutInput::meta},
      {"X-Zorb-Video-Operations", Location::kHeader, &BasicPutInput::video_operations},
  });
};

// Embeds the basic record in front of a field of its own. The metadata ends only the walk of the
// inner record, so the storage class must still be sent.
struct PutInput {
  BasicPutInput basic;
  std::string storage_class;
  static constexpr auto kFields = std::to_array<Field<PutInput>>({
      {"", Location::kQuery, &Embed<PutInput, &PutInput::basic>},
      {"X-Zorb-Storage-Class", Location::kHeader, &PutInput::storage_class},
  });
};

// Like the basic record, but Content-Disposition lacks the escaping flag, and the metadata comes
// last so that it cuts nothing off.
struct SetMetaInput {
  std::string content_disposition;
  base::Time expires{};
  Metadata meta;
  static constexpr auto kFields = std::to_array<Field<SetMetaInput>>({
      {"Content-Disposition", Location::kHeader, &SetMetaInput::content_disposition},
      {"Expires", Location::kHeader, &SetMetaInput::expires},
      {"", Location::kHeaders, &SetMetaInput::meta},
  });
};

// Query fields of three types, to show that an empty string and a zero number are left out while a
// false bool is sent.
struct ListInput {
  std::string prefix;
  std::string continuation_token;
  int64_t max_keys = 0;
  bool fetch_meta = false;
  static constexpr auto kFields = std::to_array<Field<ListInput>>({
      {"prefix", Location::kQuery, &ListInput::prefix},
      {"continuation-token", Location::kQuery, &ListInput::continuation_token},
      {"max-keys", Location::kQuery, &ListInput::max_keys},
      {"fetch-meta", Location::kQuery, &ListInput::fetch_meta},
  });
};

// The client is given the clock's address, so clock is declared before client: members are
// destroyed in reverse order and the client goes first. The transport is shared, which lets a test
// queue answers and read what was sent after the client exists.
struct Fixture {
  base::FakeClock clock;
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::unique_ptr<ClientV2> client;

  explicit Fixture(std::string endpoint = "http://h.test", std::string token = "") {
    auto c = NewClientV2(endpoint, {WithRegion("zorb-local"),
                                    WithCredentials(std::make_shared<StaticCredentials>(Credential{"ak", "sk", token})),
                                    WithTransport(transport), WithClock(&clock)});
    // A fatal ASSERT can't be used in a constructor, as it expands to a return with a value, so
    // this check is an EXPECT.
    EXPECT_TRUE(c.ok());
    client = std::move(*c);
  }
};

// The same call gives the bucket a place in the host for a named endpoint and in the path for an
// IP address. The path is expected unescaped in Request and escaped only in URL(), where "+" stays
// and a blank becomes %20.
TEST(Addressing, BothStyles) {
  struct Case {
    std::string endpoint, bucket, key;
    std::string host, path, url;
  } cases[] = {
      {"http://h.test", "b", "dir/a.txt", "b.h.test", "/dir/a.txt", "http://b.h.test/dir/a.txt"},
      {"http://h.test", "b", "", "b.h.test", "/", "http://b.h.test/"},
      {"http://h.test", "", "", "h.test", "/", "http://h.test/"},
      {"http://10.0.0.5:9000", "b", "dir/a.txt", "10.0.0.5:9000", "/b/dir/a.txt", "http://10.0.0.5:9000/b/dir/a.txt"},
      {"http://10.0.0.5:9000", "b", "", "10.0.0.5:9000", "/b", "http://10.0.0.5:9000/b"},
      {"http://h.test", "b", "a b+c", "b.h.test", "/a b+c", "http://b.h.test/a%20b+c"},
      {"http://h.test", "b", "q?#%\xC3\xA9", "b.h.test", "/q?#%\xC3\xA9", "http://b.h.test/q%3F%23%25%C3%A9"},
  };
  for (const Case& c : cases) {
    Fixture f(c.endpoint);
    Request r = f.client->NewBuilder(c.bucket, c.key).Build("GET", nullptr);
    EXPECT_EQ(r.host, c.host) << c.endpoint << " " << c.key;
    EXPECT_EQ(r.path, c.path) << c.key;
    EXPECT_EQ(r.URL(), c.url) << c.key;
    EXPECT_EQ(r.key, c.key);
  }
}

// Follows a record from its fields to the URL. Names come out in ascending order whatever the
// order of the table, "p/" becomes "p%2F", and the blank in the token becomes "+", unlike in a
// path.
TEST(Params, QueryRules) {
  Fixture f;
  ListInput in;
  in.prefix = "p/";
  in.continuation_token = "tok en";
  RequestBuilder b = f.client->NewBuilder("b", "");
  b.WithParams(in);
  Request r = b.Build("GET", nullptr);
  EXPECT_EQ(r.query.count("max-keys"), 0u);  // zero: not sent
  EXPECT_EQ(r.query.at("fetch-meta"), std::vector<std::string>{"false"});
  EXPECT_EQ(r.URL(), "http://b.h.test/?continuation-token=tok+en&fetch-meta=false&prefix=p%2F");
  EXPECT_FALSE(r.header.Has("Content-Type"));  // no key, no type
  in.max_keys = 10;
  in.fetch_meta = true;
  // A second builder is used so that values left by the first walk can't be taken for results of
  // this one.
  RequestBuilder b2 = f.client->NewBuilder("b", "");
  b2.WithParams(in);
  EXPECT_EQ(b2.query().at("max-keys"), std::vector<std::string>{"10"});
  EXPECT_EQ(b2.query().at("fetch-meta"), std::vector<std::string>{"true"});
}

// Covers the rules for header fields in one record: the flagged disposition, metadata, zero and
// empty values, the field behind the metadata and the one behind the embedded record.
TEST(Params, HeaderRulesOnAPut) {
  Fixture f;
  PutInput in;
  in.basic.content_disposition = "attachment; filename=\"\xE6\x8A\xA5\xE5\x91\x8A 1.pdf\"";
  in.basic.meta = {{"a b", "\xC3\xA9"}, {"empty", ""}};
  in.basic.video_operations = "never";
  in.storage_class = "STANDARD";
  RequestBuilder b = f.client->NewBuilder("b", "r.pdf");
  b.WithParams(in);
  const base::Header& h = b.header();
  // The two characters are six UTF-8 bytes and so give six escapes; the quotes and the blank
  // before "1.pdf" stay.
  EXPECT_EQ(h.Get("Content-Disposition"), "attachment; filename=\"%E6%8A%A5%E5%91%8A 1.pdf\"");
  // The metadata name "a b" is escaped to "a%20b". The lookup asks for it with a capital "A", so
  // it also relies on header names matching across case.
  EXPECT_EQ(h.Values("X-Zorb-Meta-A%20b"), std::vector<std::string>{"%C3%A9"});
  EXPECT_TRUE(h.Has("X-Zorb-Meta-Empty"));  // an empty metadata value is sent
  EXPECT_EQ(h.Get("X-Zorb-Forbid-Overwrite"), "false");
  EXPECT_FALSE(h.Has("X-Zorb-Video-Operations"));
  EXPECT_FALSE(h.Has("Content-Length"));  // zero
  EXPECT_FALSE(h.Has("Cache-Control"));   // empty
  EXPECT_FALSE(h.Has("X-Zorb-If-Match"));
  EXPECT_EQ(h.Get("X-Zorb-Storage-Class"), "STANDARD");  // after the embedded record's metadata: still walked
  // Nothing in the record sets a type; it follows from the key's ending, ".pdf".
  EXPECT_EQ(h.Get("Content-Type"), "application/pdf");
  EXPECT_EQ(h.Get("User-Agent"), DefaultUserAgent());
}

// Without the field's flag the value must pass through byte for byte, even outside ASCII. The time
// is given in seconds since the epoch and has to come out as an HTTP date.
TEST(Params, SetMetaSendsTheDispositionUnescaped) {
  Fixture f;
  SetMetaInput in;
  in.content_disposition = "attachment; filename=\"\xE6\x8A\xA5.pdf\"";
  in.expires = base::Time(std::chrono::seconds(784111777));
  RequestBuilder b = f.client->NewBuilder("b", "k");
  b.WithParams(in);
  EXPECT_EQ(b.header().Get("Content-Disposition"), in.content_disposition);
  EXPECT_EQ(b.header().Get("Expires"), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// The cases pin the limits of the escaping: a blank stays, the name matches in any case and with
// blanks before "=", "filename*" is left alone, and the same bytes are escaped in filename but not
// in b.
TEST(Escapes, ContentDisposition) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"inline", "inline"},
      {"attachment; filename=a b.txt", "attachment; filename=a b.txt"},
      {"attachment;FileName = \"x/y\"", "attachment;FileName = \"x%2Fy\""},
      {"attachment; filename*=UTF-8''%E6", "attachment; filename*=UTF-8''%E6"},
      {"a=1;filename=\xC3\xA9;b=\xC3\xA9", "a=1;filename=%C3%A9;b=\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeContentDisposition(c.in), c.want) << c.in;
  // EscapeHeader keeps fewer bytes: here the blank is escaped as well.
  EXPECT_EQ(EscapeHeader("a b/\xC3\xA9-._~"), "a%20b%2F%C3%A9-._~");
}

// Generic headers on the ignore list are dropped whatever their case, and others pass, even with
// an empty value.
TEST(Generic, IgnoredHeadersAndPrecedence) {
  Fixture f;
  GenericInput g;
  g.request_header = {{"Authorization", "x"}, {"host", "evil"}, {"x-zorb-date", "d"}, {"RANGE", "bytes=0-1"},
                      {"If-Match", "\"e\""}, {"X-Zorb-If-Match", "generic"}, {"X-Custom", ""}};
  g.request_query = {{"versionId", "v1"}};
  PutInput in;
  in.basic.if_match = "record";
  RequestBuilder b = f.client->NewBuilder("b", "k");
  // The order of the calls is what is tested: X-Zorb-If-Match is set by both, and the record wins
  // because it is applied last.
  b.SetGeneric(g).WithParams(in);
  const base::Header& h = b.header();
  EXPECT_FALSE(h.Has("Authorization"));
  EXPECT_FALSE(h.Has("Host"));
  EXPECT_FALSE(h.Has("X-Zorb-Date"));
  EXPECT_FALSE(h.Has("Range"));
  EXPECT_EQ(h.Get("If-Match"), "\"e\"");
  EXPECT_EQ(h.Get("X-Zorb-If-Match"), "record");
  EXPECT_TRUE(h.Has("X-Custom"));
  EXPECT_EQ(b.query().at("versionId"), std::vector<std::string>{"v1"});
  // Pins the length of the list, so a change to it has to be made here too.
  EXPECT_EQ(IgnoreHeader().size(), 8u);
}

// The length comes from what is left to read, not from the size of the body, and a copy request
// moves its version id out of the query.
TEST(Build, BodyLengthAndCopySource) {
  Fixture f;
  base::MemoryBody body("0123456789");
  // Four of ten bytes are skipped, so six remain, and the limited body below cuts these to two.
  ASSERT_EQ(*body.Seek(4, base::Whence::kStart), 4);
  Request r = f.client->NewBuilder("b", "k").Build("PUT", &body);
  EXPECT_EQ(r.content_length, 6);
  Request given = f.client->NewBuilder("b", "k").WithContentLength(3).Build("PUT", &body);
  EXPECT_EQ(given.content_length, 3);
  base::LimitedBody limited(body, 2);
  EXPECT_EQ(f.client->NewBuilder("b", "k").Build("PUT", &limited).content_length, 2);
  // Tests that the optional is absent; a length of zero would pass for a value.
  EXPECT_FALSE(f.client->NewBuilder("b", "k").Build("PUT", nullptr).content_length);

  RequestBuilder copy = f.client->NewBuilder("b", "dst");
  copy.WithQuery("versionId", "v 1").WithCopySource("src", "a b+c/d");
  Request c = copy.Build("PUT", nullptr);
  // The key is escaped with its slash, while the version id keeps its blank.
  EXPECT_EQ(c.header.Get("X-Zorb-Copy-Source"), "/src/a+b%2Bc%2Fd?versionId=v 1");
  EXPECT_EQ(c.query.count("versionId"), 0u);
  EXPECT_TRUE(c.header.Get("Authorization").starts_with("ZORB4-HMAC-SHA256 Credential=ak/"));
  // The header's name can stand in Authorization only if the header was set before signing.
  EXPECT_NE(c.header.Get("Authorization").find("x-zorb-copy-source"), std::string::npos);
}

// One failed attempt and one that gets through, compared as they were sent. The second must carry
// the retry count, and its date and signature must be new.
TEST(Send, RetriesCarryTheCountAFreshDateAndSignature) {
  Fixture f("http://h.test", "tok");
  f.transport->Push(ErrorAnswer(503, "ServiceUnavailable", "0001-00000002"));
  f.transport->Push({});
  // Each send takes a second, so each attempt has its own date.
  f.transport->OnSend([&](const Request&) { f.clock.Advance(std::chrono::seconds(1)); });
  ClockPump pump(f.clock);
  base::MemoryBody body("payload");
  RequestBuilder b = f.client->NewBuilder("b", "k");
  auto resp = b.Send(base::Context::Background(), "PUT", &body, [&](const base::Context& ctx, Request& req) {
    return f.client->RoundTrip(ctx, req, 200);
  });
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  auto sent = f.transport->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].header.Has("X-Sdk-Retry-Count"));
  // The count appears once, and max is the number of backoff steps of the client's retryer.
  EXPECT_EQ(sent[1].header.Values("X-Sdk-Retry-Count"), std::vector<std::string>{"attempt=1; max=3"});
  EXPECT_NE(sent[0].header.Get("X-Zorb-Date"), sent[1].header.Get("X-Zorb-Date"));
  EXPECT_NE(sent[0].header.Get("Authorization"), sent[1].header.Get("Authorization"));
  // A single value shows that the token is replaced on signing again and not added a second time.
  EXPECT_EQ(sent[1].header.Values("X-Zorb-Security-Token"), std::vector<std::string>{"tok"});
  EXPECT_EQ(sent[0].body, "payload");
  // The body is put back but not rewound without a hook: the retry reads
  // what is left.
  EXPECT_EQ(sent[1].body, "");
}

// The first send and the first retry both get a 500. The hook rewinds the body before the first
// retry, so "abc" goes out again, and fails before the second, which ends Send with the hook's own
// error and not the server's.
TEST(Send, RewindHookAndItsFailure) {
  Fixture f;
  f.transport->PushN(ErrorAnswer(500, "InternalError", "0001-00000001"), 2);
  ClockPump pump(f.clock);
  base::MemoryBody body("abc");
  int rewinds = 0;
  RequestBuilder b = f.client->NewBuilder("b", "k");
  b.WithRetry(
      [&](Request& req) -> base::Error {
        if (++rewinds == 2) return base::NewError("rewind failed");
        return req.content->Reset();
      },
      StatusCodeClassifier());
  auto resp = b.Send(base::Context::Background(), "PUT", &body, [&](const base::Context& ctx, Request& req) {
    return f.client->RoundTrip(ctx, req, 200);
  });
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().text(), "rewind failed");
  auto sent = f.transport->sent();
  ASSERT_EQ(sent.size(), 2u);  // the failed rewind sent nothing
  EXPECT_EQ(sent[1].body, "abc");
}

// Signs three URLs: one with defaults, one with another endpoint and signed headers, and one from
// a client without credentials.
TEST(PreSignedURL, DefaultExpiryAndSignedHeaders) {
  Fixture f;
  PreSignedURLInput in;
  in.http_method = "GET";
  in.bucket = "b";
  in.key = "dir/a b.txt";
  in.query = {{"versionId", "v1"}};
  auto out = f.client->PreSignedURL(in);
  ASSERT_TRUE(out.ok());
  // The default is written back into the input, so the caller's own record changes from zero to
  // 3600.
  EXPECT_EQ(in.expires, 3600);
  EXPECT_TRUE(out->signed_url.starts_with("http://b.h.test/dir/a%20b.txt?X-Zorb-Algorithm=ZORB4-HMAC-SHA256&"))
      << out->signed_url;
  EXPECT_NE(out->signed_url.find("&X-Zorb-Expires=3600&"), std::string::npos);
  EXPECT_NE(out->signed_url.find("&X-Zorb-SignedHeaders=host&"), std::string::npos);
  EXPECT_NE(out->signed_url.find("&X-Zorb-Signature="), std::string::npos);
  // Upper case sorts before lower case, so the caller's versionId comes after the X-Zorb
  // parameters.
  EXPECT_TRUE(out->signed_url.ends_with("&versionId=v1")) << out->signed_url;
  EXPECT_EQ(out->signed_header.at("User-Agent"), DefaultUserAgent());
  EXPECT_EQ(out->signed_header.at("Content-Type"), "text/plain");
  // These two headers are returned although the URL lists only host as signed.
  EXPECT_EQ(out->signed_header.size(), 2u);

  PreSignedURLInput alt;
  alt.http_method = "PUT";
  alt.bucket = "b";
  alt.key = "k";
  alt.expires = 300;
  alt.alternative_endpoint = "https://other.test:8443";
  alt.header = {{"X-Custom", "1"}};
  alt.is_signed_all_headers = true;
  auto out2 = f.client->PreSignedURL(alt);
  ASSERT_TRUE(out2.ok());
  // The alternative endpoint replaces scheme, host and port, and the bucket is still put in front
  // of it.
  EXPECT_TRUE(out2->signed_url.starts_with("https://b.other.test:8443/k?")) << out2->signed_url;
  // %3B is the escaped ";" between the signed names, which now include the caller's own header.
  EXPECT_NE(out2->signed_url.find("X-Zorb-SignedHeaders=host%3Bx-custom"), std::string::npos) << out2->signed_url;
  EXPECT_EQ(out2->signed_header.at("X-Custom"), "1");

  auto unsigned_client = NewClientV2("http://h.test");
  ASSERT_TRUE(unsigned_client.ok());
  PreSignedURLInput plain = in;
  auto out3 = (*unsigned_client)->PreSignedURL(plain);
  // Without credentials the URL carries just the caller's query; the expiry copied from in leaves
  // no trace.
  EXPECT_EQ(out3->signed_url, "http://b.h.test/dir/a%20b.txt?versionId=v1");
}

// Each failure must name the request it belongs to, so the identifying fields are checked along
// with the message.
TEST(MarshalOutput, DecodesOrFailsWithTheAnswersIdentity) {
  struct Case {
    // nullopt means that the response has no body object, as opposed to a body with no bytes; both
    // must give the same message.
    std::optional<std::string> body;
    base::Error read_fail;
    std::string message;  // empty: decoded; "*": the decoder's own message
  } cases[] = {
      {"  {\"a\":1}\n", {}, ""},
      {"", {}, "server returns empty result"},
      {" \n\t", {}, "server returns empty result"},
      {std::nullopt, {}, "server returns empty result"},
      {"{\"a\":", {}, "*"},
      {"{} x", {}, "*"},
      {"x", base::NewError("connection reset"), "zorb: read body err:connection reset"},
  };
  for (const Case& c : cases) {
    Response r;
    r.status_code = 200;
    r.request_url = "http://b.h.test/?list-type=2";
    r.header.Set("X-Zorb-Request-Id", "rid");
    r.header.Set("X-Zorb-Ec", "ec");
    if (c.read_fail) {
      // Fails on the first read without giving a byte. The read error must then be reported,
      // although the data is empty as well.
      struct Failing final : base::Body {
        base::Error err;
        base::IOResult Read(char*, size_t) override { return {0, err}; }
      };
      auto f = std::make_unique<Failing>();
      f->err = c.read_fail;
      r.body = std::move(f);
    } else if (c.body) {
      r.body = std::make_unique<base::MemoryBody>(*c.body);
    }
    base::json out;
    base::Error err = MarshalOutput(r, &out);
    if (c.message.empty()) {
      ASSERT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(out["a"], 1);
      continue;
    }
    auto* s = base::As<ZorbServerError>(err);
    ASSERT_NE(s, nullptr) << c.message;
    // The decoder's wording is not pinned; the check further down only requires that there is
    // some.
    if (c.message != "*") {
      EXPECT_EQ(s->fields().base.message, c.message);
    }
    EXPECT_FALSE(s->fields().base.message.empty());
    // The error has status 0 although the response said 200, which sets a failure to decode apart
    // from a status sent by the server.
    EXPECT_EQ(s->status_code(), 0);
    EXPECT_EQ(s->fields().base.req_id, "rid");
    EXPECT_EQ(s->fields().info.request_id, "rid");
    EXPECT_EQ(s->fields().base.ec_code, "ec");
    EXPECT_EQ(s->fields().base.request_url, "http://b.h.test/?list-type=2");
  }
}

}  // namespace
}  // namespace zorb
