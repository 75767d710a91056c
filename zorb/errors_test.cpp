/*
 * Checks how CheckError turns a response into a ZorbServerError, how error documents are parsed
 * and printed, and which errors the retry classifiers accept. The responses are built in memory by
 * Answer with a fixed request id and EC in the headers. The documents carry other values, so an
 * expectation shows which source a field came from. A bool owned by the test records whether the
 * body was closed, because it can still be read when the body itself is gone. Table rows name
 * themselves in failure messages.
 */
#include "zorb/errors.h"

#include <gtest/gtest.h>

#include "zorb/request.h"

namespace zorb {
namespace {

// A body that records whether it was closed.
class TrackedBody final : public base::Body {
 public:
  // The flag behind closed must outlive this body, since Close writes through it. A default fail
  // means no failure, and reads then come from the data.
  TrackedBody(std::string data, bool* closed, base::Error fail = {}) : inner_(std::move(data)), closed_(closed), fail_(fail) {}
  base::IOResult Read(char* p, size_t len) override {
    // The failure is checked before the data, so none of the data is delivered: the "403 failed
    // read" case holds "x" but its reader gets 0 bytes and the error.
    if (fail_) return {0, fail_};
    return inner_.Read(p, len);
  }
  base::Error Close() override {
    *closed_ = true;
    return {};
  }

 private:
  base::MemoryBody inner_;
  bool* closed_;
  base::Error fail_;
};

// Without a body r.body stays null and *closed is not touched. That differs from an empty string,
// which gives a real body that ends at once, as in "403 empty body".
Response Answer(int status, std::optional<std::string> body, bool* closed, base::Error fail = {}) {
  Response r;
  r.status_code = status;
  r.header.Set("X-Zorb-Request-Id", "rid");
  r.header.Set("X-Zorb-Ec", "hdr-ec");
  r.request_url = "http://b.h.test/k";
  r.key = "k";
  if (body) r.body = std::make_unique<TrackedBody>(*body, closed, fail);
  return r;
}

TEST(CheckError, Cases) {
  const std::string doc = R"({"Code":"AccessDenied","Message":"no \"way\"","RequestId":"doc-id","HostId":"h","Resource":"/b/k","EC":"0003-00000001"})";
  // The 70000 letters push the closing quote and brace past 64 KiB (65536 bytes). A text cut there
  // ends inside the Message string and is no longer valid JSON, though the whole document is.
  const std::string long_doc = R"({"Code":"X","Message":")" + std::string(70000, 'm') + R"("})";
  struct Case {
    const char* name;
    int status;
    std::optional<std::string> body;
    bool read_body;
    // Status codes accepted besides the 200 passed to CheckError: {206} makes the expected list
    // print as [200 206].
    std::vector<int> others;
    base::Error read_fail;
    // expectations; an empty message means no error
    std::string message;
    // What the fields themselves hold, apart from the header values in base. In these cases ec
    // falls back to "hdr-ec" when an unexpected status comes with no readable document. It stays
    // empty when a document parses but has no EC, as with {"Code":"Moved"}.
    std::string code, ec;
  } cases[] = {
      {"expected", 200, "ok", true, {}, {}, "", "", ""},
      {"other expected", 206, "ok", true, {206}, {}, "", "", ""},
      {"304 with a body", 304, "not modified", true, {206}, {},
       "zorb: unexpected status code error: StatusCode=304, ExpectedCodes=[200 206], RequestID=rid, "
       "ResponseErr:not modified",
       "", "hdr-ec"},
      {"HEAD 404", 404, std::nullopt, false, {}, {},
       "zorb: unexpected status code error: StatusCode=404, ExpectedCodes=[200], RequestID=rid", "", "hdr-ec"},
      {"HEAD 404 with a body not read", 404, doc, false, {}, {},
       "zorb: unexpected status code error: StatusCode=404, ExpectedCodes=[200], RequestID=rid", "", "hdr-ec"},
      {"403 error document", 403, doc, true, {}, {}, "no \"way\"", "AccessDenied", "0003-00000001"},
      {"403 not JSON", 403, "<html>", true, {}, {}, "zorb: server returned an invalid body", "", ""},
      {"403 empty body", 403, "", true, {}, {}, "zorb: server returned an invalid body", "", ""},
      {"403 failed read", 403, "x", true, {}, base::NewError("reset"), "zorb: server returned an empty body", "", ""},
      {"500 without a body", 500, std::nullopt, true, {}, {},
       "zorb: unexpected status code error: StatusCode=500, ExpectedCodes=[200], RequestID=rid", "", "hdr-ec"},
      {"302 with a document", 302, doc, true, {}, {},
       "zorb: unexpected status code error: StatusCode=302, ExpectedCodes=[200], RequestID=rid, ResponseErr:" + doc,
       "AccessDenied", "0003-00000001"},
      {"302 with a document without EC", 302, R"({"Code":"Moved"})", true, {}, {},
       "zorb: unexpected status code error: StatusCode=302, ExpectedCodes=[200], RequestID=rid, "
       "ResponseErr:{\"Code\":\"Moved\"}",
       "Moved", ""},
      {"cut at 64 KiB", 400, long_doc, true, {}, {}, "zorb: server returned an invalid body", "", ""},
  };
  for (const Case& c : cases) {
    bool closed = false;
    Response r = Answer(c.status, c.body, &closed, c.read_fail);
    base::Error err = CheckError(r, c.read_body, 200, c.others);
    // An accepted status must give no error and leave the body alone, as the caller has yet to
    // read it. There is no server error to look into, so the row ends here.
    if (c.message.empty()) {
      EXPECT_TRUE(err.ok()) << c.name;
      EXPECT_FALSE(closed) << c.name << ": the body stays open";
      continue;
    }
    auto* s = base::As<ZorbServerError>(err);
    // An assertion that ends the test, since s is dereferenced below; the rows after a failing one
    // are then not run.
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(s->fields().base.message, c.message) << c.name;
    EXPECT_EQ(s->status_code(), c.status) << c.name;
    EXPECT_EQ(s->fields().code, c.code) << c.name;
    EXPECT_EQ(s->fields().ec, c.ec) << c.name;
    // The base fields keep the header's values in each failing case, even where the document says
    // "doc-id" and "0003-00000001".
    EXPECT_EQ(s->fields().base.req_id, "rid") << c.name;
    EXPECT_EQ(s->fields().base.ec_code, "hdr-ec") << c.name;
    EXPECT_EQ(s->fields().base.request_url, "http://b.h.test/k") << c.name;
    EXPECT_EQ(err.text(), "zorb: request error:  Message=" + c.message + ", RequestID=rid, EC=hdr-ec") << c.name;
    // Applies to the row whose body is not read as well: a failing CheckError closes the body
    // either way, so its connection is not left held. A response without a body has nothing to
    // close.
    if (c.body) {
      EXPECT_TRUE(closed) << c.name << ": the body is closed";
    }
  }
}

TEST(CheckError, DocumentFieldsAndTexts) {
  bool closed = false;
  Response r = Answer(403, R"({"Code":"AccessDenied","Message":"m","RequestId":"doc-id","HostId":"h","Resource":"/b/k","EC":"e"})", &closed);
  base::Error err = CheckError(r, true, 200);
  auto* s = base::As<ZorbServerError>(err);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->fields().host_id, "h");
  EXPECT_EQ(s->fields().resource, "/b/k");
  // The key comes from the response, which Answer sets to "k"; the document has a Resource but no
  // key of its own.
  EXPECT_EQ(s->fields().key, "k");
  EXPECT_EQ(s->fields().info.request_id, "rid");  // the header's id, not the document's

  // The message is printed quoted, with its quotes and newline escaped, so the text stays on one
  // line. The resource "/b" is stored but does not appear in the text.
  ErrorDocument d{404, "NoSuchKey", "say \"hi\"\n", "r", "h", "/b", "0017-00000001"};
  EXPECT_EQ(d.Text(), "zorb: request error: StatusCode=404, Code=NoSuchKey, Message=\"say \\\"hi\\\"\\n\", "
                      "RequestID=r, HostID=h, EC=0017-00000001");
  EXPECT_EQ(ErrorDocument{}.ToJSON(), "{}");
  ErrorDocument parsed;
  // A known member of the wrong type and a document that is not an object both fail, while an
  // unknown member such as "Other" is skipped whatever its type.
  EXPECT_FALSE(ErrorDocument::Parse(R"({"Code": 1})", &parsed).ok());
  EXPECT_FALSE(ErrorDocument::Parse("[]", &parsed).ok());
  EXPECT_TRUE(ErrorDocument::Parse(R"({"Code":"C","Other":[1]})", &parsed).ok());
  EXPECT_EQ(parsed.code, "C");

  // With an empty response_msg the ResponseErr part is left out altogether, rather than printed
  // empty.
  UnexpectedStatusCodeError u{304, {200, 206}, "rid", "", {}};
  EXPECT_EQ(u.DebugText(), "zorb.UnexpectedStatusCodeError{StatusCode:304, ExpectedCodes:[200 206], RequestID:rid}");
  u.response_msg = "body";
  EXPECT_EQ(u.DebugText(),
            "zorb.UnexpectedStatusCodeError{StatusCode:304, ExpectedCodes:[200 206], RequestID:rid, ResponseErr:body}");
}

// Builds a server error with nothing but the status and EC set, the two inputs the classifier
// table varies for server errors.
base::Error Server(int status, std::string ec = "") {
  ZorbServerErrorFields f;
  f.info.status_code = status;
  f.ec = std::move(ec);
  return base::MakeError<ZorbServerError>(std::move(f));
}

TEST(Classifiers, Matrix) {
  const base::Error exchange = NewZorbClientError("dial", NewExchangeError("connection refused", false));
  const base::Error timeout = NewZorbClientError("read", NewExchangeError("i/o timeout", true));
  const base::Error local = NewZorbClientError("crc check not equal", base::NewError("expect crc: 1 , actual crc:2"));
  const base::Error bare = NewZorbClientError("no cause");
  // The refused dial sits two levels down, inside a net error inside a URL error, and must still
  // count as retryable, unlike the bare cause in local.
  const base::Error url = NewZorbClientError(
      "put", base::NewURLError("Put", "https://h/k", base::NewNetOpError("dial", "tcp", "h:443", base::NewError("refused"))));
  const base::Error net_timeout = NewZorbClientError("read", base::NewTimeoutError("i/o timeout"));
  const base::Error dns = NewZorbClientError("lookup", base::NewDNSError("h", base::NewError("no such host")));
  const base::Error wrapped = base::Wrap(Server(503), "upload");  // not searched inside a chain
  struct Case {
    const char* name;
    base::Error err;
    // One column for each classifier. They part ways at two places: client errors from the network
    // are retried by the first and third but not the second, and a 400 is retried by the first
    // only with the EC 0005-00000044, by the third with either EC shown.
    bool status_code, server_error, part_server_error;
  } cases[] = {
      {"none", {}, false, false, false},
      {"500", Server(500), true, true, true},
      {"503", Server(503), true, true, true},
      {"599", Server(599), true, true, true},
      {"429", Server(429), true, true, true},
      {"408", Server(408), true, true, true},
      {"400 retryable EC", Server(400, "0005-00000044"), true, false, true},
      {"400 other EC", Server(400, "0005-00000001"), false, false, true},
      {"404", Server(404), false, false, false},
      {"412", Server(412), false, false, false},
      {"403", Server(403), false, false, false},
      {"failed exchange", exchange, true, false, true},
      {"timed-out exchange", timeout, true, false, true},
      {"url error of a failed dial", url, true, false, true},
      {"client time-out", net_timeout, true, false, true},
      {"failed lookup", dns, true, false, true},
      {"client error with another cause", local, false, false, false},
      {"client error without a cause", bare, false, false, false},
      {"wrapped server error", wrapped, false, false, false},
      {"plain error", base::NewError("x"), false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusCodeClassifier().Classify(c.err) == RetryAction::kRetry, c.status_code) << c.name;
    EXPECT_EQ(ServerErrorClassifier().Classify(c.err) == RetryAction::kRetry, c.server_error) << c.name;
    EXPECT_EQ(PartServerErrorClassifier().Classify(c.err) == RetryAction::kRetry, c.part_server_error) << c.name;
    EXPECT_EQ(NoRetryClassifier().Classify(c.err), RetryAction::kNoRetry) << c.name;
  }
}

}  // namespace
}  // namespace zorb
