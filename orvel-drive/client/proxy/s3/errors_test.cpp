/*
 * Checks how the front turns failures into answers, from the exact text of the XML and JSON
 * documents up to whole requests served by a FrontWorld with fake collaborators. Some tests call
 * the Front methods directly with a recording writer, which shows whether anything was written at
 * all; others go through Serve, so that routing and handlers take part. The guard is driven by a
 * table of keys and operations over one prepared volume. Several tests also read the captured log,
 * and many end by checking that the fake storage transport was never called, which proves that the
 * refusal came first. Each test builds its own world, and so do the cases inside the looped ones,
 * because they change its fakes.
 */
#include <gtest/gtest.h>

#include "orvel-drive/client/proxy/apiclient/errors.h"
#include "orvel-drive/client/proxy/s3/front.h"
#include "orvel-drive/client/proxy/s3/parse.h"
#include "orvel-drive/client/proxy/s3/s3_test_util.h"

namespace orveldrive::s3 {
namespace {

using testing::FrontWorld;
using testing::MakeRequest;
using testing::Req;
using testing::ReqH;
using testing::RequestSpec;


TEST(ErrorDocuments, GoldenXMLAndJSON) {
  apiclient::S3Error e{.HTTPStatus = 404, .Code = "NoSuchKey", .Message = "the specified key does not exist"};
  // The resource holds all five characters that XML escapes. Both quote marks are expected in
  // numeric form, so an escaper that writes &quot; and &apos; would fail here although its XML is
  // equivalent.
  EXPECT_EQ(ErrorXML(e, "/docs/a&b<c>\"'"),
            "<Error><Code>NoSuchKey</Code><Message>the specified key does not exist</Message>"
            "<Resource>/docs/a&amp;b&lt;c&gt;&#34;&#39;</Resource></Error>");
  // An empty resource drops the whole element rather than leaving an empty one; the request id
  // follows the same rule.
  EXPECT_EQ(ErrorXML(e, ""), "<Error><Code>NoSuchKey</Code><Message>the specified key does not exist</Message></Error>");
  e.RequestID = "log-1";
  EXPECT_EQ(ErrorXML(e, "/r"),
            "<Error><Code>NoSuchKey</Code><Message>the specified key does not exist</Message><Resource>/r</Resource>"
            "<RequestId>log-1</RequestId></Error>");
  // The JSON form carries no resource, and its closing newline is part of the expected bytes.
  EXPECT_EQ(ErrorJSON(e), "{\"Code\":\"NoSuchKey\",\"Message\":\"the specified key does not exist\",\"RequestId\":\"log-1\"}\n");
  e.RequestID.clear();
  e.Message = "a<b>&c";
  EXPECT_EQ(ErrorJSON(e), "{\"Code\":\"NoSuchKey\",\"Message\":\"a\\u003cb\\u003e\\u0026c\"}\n");
}

// Each case is checked twice, by the classifier alone and by the answer a served request gets, so
// the two can't drift apart. The stat query selects JSON for GET but not for HEAD, the content
// type matches in mixed case and with a parameter, and an X-Amz-Date header does not count as a
// trigger.
TEST(ErrorDocuments, DialectTriggers) {
  struct Case {
    RequestSpec req;
    bool zorb;
  } cases[] = {
      {Req("GET", "/docs/missing?stat"), true},
      {Req("HEAD", "/docs/missing?stat"), false},
      {ReqH("GET", "/docs/missing", {{"User-Agent", "Zorb-FUSE/2.1"}}), true},
      {ReqH("GET", "/docs/missing", {{"User-Agent", "dorix-zorb-sdk"}}), true},
      {ReqH("GET", "/docs/missing", {{"User-Agent", "MIVEX agent"}}), true},
      {ReqH("GET", "/docs/missing", {{"X-Zorb-Date", "now"}}), true},
      {ReqH("GET", "/docs/missing", {{"Content-Type", "Application/JSON; charset=utf-8"}}), true},
      {ReqH("GET", "/docs/missing", {{"User-Agent", "Boto3/1.26"}, {"X-Amz-Date", "now"}}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsZORBRequest(MakeRequest(c.req)), c.zorb) << c.req.target;
    FrontWorld world;
    RecordingWriter w = world.Serve(c.req);
    // The status is the same in both dialects; only the content type and the body differ. The HEAD
    // case expects a body too, because the recording writer keeps whatever the front writes.
    EXPECT_EQ(w.status(), 404);
    if (c.zorb) {
      EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/json");
      EXPECT_EQ(w.body(), "{\"Code\":\"NoSuchKey\",\"Message\":\"the specified key does not exist\"}\n");
    } else {
      EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/xml");
      EXPECT_EQ(w.body(),
                "<Error><Code>NoSuchKey</Code><Message>the specified key does not exist</Message>"
                "<Resource>/docs/missing</Resource></Error>");
    }
  }
}

// Follows one backend refusal through the credential step to the client and the log. The backend's
// log id must come out as the RequestId of the answer, which lets a client's report be matched to
// the backend's records.
TEST(ErrorDocuments, BackendPermissionErrorKeepsItsLogID) {
  testing::LogCapture log;
  FrontWorld world;
  // The HTTP status is 200 while the code says permission denied, so the expected 403 can only
  // come from the code.
  world.creds->fail = apiclient::MakeError(apiclient::Classified(
      {.Code = 40301, .HTTPStatus = 200, .LogID = "log-40301", .Message = "no", .Attempts = 1}));
  RecordingWriter w = world.Serve(Req("GET", "/docs/a"));
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.body(),
            "<Error><Code>AccessDenied</Code><Message>access denied</Message><Resource>/docs/a</Resource>"
            "<RequestId>log-40301</RequestId></Error>");
  // The path's quote marks are searched for with a backslash before each, as they appear in the
  // captured text.
  EXPECT_EQ(log.Count("[s3] mapped error method=GET path=\\\"/docs/a\\\" downstream_code=40301 "
                      "downstream_http_status=200 downstream_logid=log-40301 class=permission retryable=false "
                      "attempts=1 mapped_http_status=403 mapped_code=AccessDenied"),
            1u)
      << log.Text();
  EXPECT_EQ(log.Count("[s3] sts credential failed volume_id=1 code=40301"), 1u) << log.Text();
  // The credential step failed, so no storage call may have been made.
  EXPECT_EQ(world.fake_tx->count(), 0u);
}

TEST(ErrorDocuments, MapRequestError) {
  // The sentinel is wrapped, so this passes only if the whole error chain is searched. The request
  // id stays empty, since no backend answer is involved.
  apiclient::S3Error nf = Front::MapRequestError(base::Wrap(transport::ErrNotFound, "get"));
  EXPECT_EQ(nf.HTTPStatus, 404);
  EXPECT_EQ(nf.Code, "NoSuchKey");
  EXPECT_EQ(nf.RequestID, "");
  // An S3 error inside a wrapper must come back with its own status, code and message, without
  // being classified a second time.
  apiclient::S3Error wrapped = Front::MapRequestError(
      base::Wrap(apiclient::MakeS3Error({.HTTPStatus = 429, .Code = "SlowDown", .Message = "slow"}), "outer"));
  EXPECT_EQ(wrapped.HTTPStatus, 429);
  EXPECT_EQ(wrapped.Code, "SlowDown");
  EXPECT_EQ(wrapped.Message, "slow");
  // An error that no rule recognises falls through to the general 500.
  apiclient::S3Error other = Front::MapRequestError(base::NewError("storage: connection reset"));
  EXPECT_EQ(other.HTTPStatus, 500);
  EXPECT_EQ(other.Code, "InternalError");
}

// "/unknown/" is 9 characters, so with 600 more the path is 609 long. The log keeps the first 512,
// that is the prefix and 503 letters, followed by the truncation mark, while the client gets all
// 609 back in Resource.
TEST(ErrorDocuments, LongPathCutInLogWholeInResource) {
  testing::LogCapture log;
  FrontWorld world;
  std::string key(600, 'k');
  RecordingWriter w = world.Serve(Req("GET", "/unknown/" + key));
  EXPECT_NE(w.body().find("<Resource>/unknown/" + key + "</Resource>"), std::string::npos);
  std::string cut = ("/unknown/" + key).substr(0, 512);
  EXPECT_EQ(log.Count("path=\\\"" + cut + "...<truncated>\\\" downstream_code=0"), 1u) << log.Text();
}

// The bare RecordingWriter is not wrapped in a LoggingResponseWriter and so brings no request.
// WriteS3Error then can't tell the dialect and must fall back to XML without logging.
TEST(ErrorDocuments, WriterWithoutRequestGetsXMLAndNoLine) {
  testing::LogCapture log;
  FrontWorld world;
  RecordingWriter w;
  Front(*world.server).WriteS3Error(w, "/r", apiclient::AccessDeniedErr());
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/xml");
  EXPECT_EQ(log.Count("mapped error"), 0u);
}

// Covers an error that turns up after the answer has begun. LoggingResponseWriter ignores the
// second status, so 200 stands, but the error document is still written to the body.
TEST(ErrorDocuments, StatusAlreadySentKeepsFirst) {
  FrontWorld world;
  Request r = MakeRequest(Req("GET", "/docs/a"));
  RecordingWriter inner;
  LoggingResponseWriter w(inner, r);
  w.WriteHeader(200);
  Front(*world.server).WriteS3Error(w, r.path, apiclient::NoSuchKey());
  EXPECT_EQ(inner.status(), 200);
  EXPECT_NE(inner.body().find("<Code>NoSuchKey</Code>"), std::string::npos);
}

// The guard over a volume whose resolver knows: a git root "repo", the
// hidden "secret", the read-only "ro", "l2" mapped into "L2/x", the
// unmapped "lost", and the policy-hidden "ph".
struct GuardCase {
  std::string name;
  std::string key;
  std::string op;
  int status;  // 0: allowed
  std::string code;
  // Compared only when access is allowed; refused cases leave it empty.
  std::string physical;
};

class Guard : public ::testing::TestWithParam<GuardCase> {};

// Fills both layers that the guard asks: the resolver's sets first, then the policy's roots. The
// paths are kept apart, so each refusal in the table can be traced to a single layer.
void SetUpGuardWorld(FrontWorld& world) {
  world.resolver->git_roots = {"repo"};
  world.resolver->hidden = {"secret"};
  world.resolver->readonly = {"ro"};
  // "moved" leads to an ordinary place elsewhere in the volume and is allowed, in contrast to
  // "l2", whose target is refused.
  world.resolver->overrides = {{"l2", "L2/x"}, {"moved", "elsewhere/m"}};
  world.resolver->unmapped = {"lost"};
  auto p = std::make_shared<accesspolicy::Policy>();
  p->HiddenRoots = {"ph"};
  // "pro" is read-only by policy and "ro" by the resolver, so both read-only tests in the guard
  // are exercised.
  p->ReadonlyRoots = {"pro"};
  world.policy->Update(p);
}

TEST_P(Guard, Decides) {
  const GuardCase& c = GetParam();
  FrontWorld world;
  SetUpGuardWorld(world);
  // The request is a PUT in every case, even for reads: the guard classes the access by the op
  // string, not by the method.
  Request r = MakeRequest(Req("PUT", "/docs/" + c.key));
  RecordingWriter inner;
  LoggingResponseWriter w(inner, r);
  auto rt = world.source->Route(1);
  std::optional<std::string> physical = Front(*world.server).GuardAndResolve(w, r, *rt, c.key, c.op);
  if (c.status == 0) {
    ASSERT_TRUE(physical.has_value()) << inner.body();
    EXPECT_EQ(*physical, c.physical);
    // Status 0 means that nothing was sent, which the guard promises whenever it returns a key.
    EXPECT_EQ(inner.status(), 0);
  } else {
    EXPECT_FALSE(physical.has_value());
    EXPECT_EQ(inner.status(), c.status);
    EXPECT_NE(inner.body().find("<Code>" + c.code + "</Code>"), std::string::npos) << inner.body();
  }
  // The guard only decides and maps; it must not touch storage, whatever the outcome.
  EXPECT_EQ(world.fake_tx->count(), 0u);
}

// Many rows work in pairs that differ in one thing. "ro" may be read but not changed, a copy
// source counts as a read, an unknown op counts as a write, and the segment of 241 letters is
// refused on "put" yet passes on "delete", since only creation checks the name.
INSTANTIATE_TEST_SUITE_P(
    Table, Guard,
    ::testing::Values(
        GuardCase{"PlainRead", "a/b", "get", 0, "", "vol1/a/b"},
        GuardCase{"PlainWrite", "a/b", "put", 0, "", "vol1/a/b"},
        GuardCase{"DirectoryKeepsSlash", "moved/", "get", 0, "", "vol1/elsewhere/m/"},
        GuardCase{"GitRootGet", "repo", "get", 409, "GitRootZORBWriteBlocked", ""},
        GuardCase{"UnderGitRootGet", "repo/x", "get", 409, "GitRootZORBWriteBlocked", ""},
        GuardCase{"UnderGitRootHead", "repo/x", "head", 409, "GitRootZORBWriteBlocked", ""},
        GuardCase{"UnderGitRootPut", "repo/x", "put", 409, "GitRootZORBWriteBlocked", ""},
        GuardCase{"UnderGitRootDelete", "repo/x/y", "delete", 409, "GitRootZORBWriteBlocked", ""},
        GuardCase{"L2Read", "l2", "get", 404, "NoSuchKey", ""},
        GuardCase{"L2Write", "l2", "put", 404, "NoSuchKey", ""},
        GuardCase{"ResolverHidden", "secret", "get", 404, "NoSuchKey", ""},
        GuardCase{"PolicyHidden", "ph/x", "head", 404, "NoSuchKey", ""},
        GuardCase{"Unmapped", "lost", "get", 404, "NoSuchKey", ""},
        GuardCase{"ReadOnlyRead", "ro", "get", 0, "", "vol1/ro"},
        GuardCase{"ReadOnlyWrite", "ro", "setmeta", 403, "AccessDenied", ""},
        GuardCase{"PolicyReadOnlyWrite", "pro/x", "delete", 403, "AccessDenied", ""},
        GuardCase{"PolicyReadOnlyCopySource", "pro/x", "copy-source", 0, "", "vol1/pro/x"},
        GuardCase{"OtherOpIsWrite", "ro", "anything", 403, "AccessDenied", ""},
        GuardCase{"LongSegmentOnCreate", std::string(241, 's'), "put", 400, "InvalidArgument", ""},
        GuardCase{"LongSegmentOnDelete", std::string(241, 's'), "delete", 0, "", "vol1/" + std::string(241, 's')}),
    [](const auto& info) { return info.param.name; });

TEST(GuardCapacity, FailingCheckProceedsRefusalStopsFirst) {
  testing::LogCapture log;
  FrontWorld world;
  auto rt = world.source->Route(1);
  // Runs the guard once and returns its key together with the refusal body; the body is left empty
  // when no status was written.
  auto run = [&](const std::string& key, const std::string& op) {
    Request r = MakeRequest(Req("PUT", "/docs/" + key));
    RecordingWriter inner;
    LoggingResponseWriter w(inner, r);
    auto p = Front(*world.server).GuardAndResolve(w, r, *rt, key, op);
    return std::make_pair(p, inner.status() == 0 ? std::string() : inner.body());
  };

  // A check that fails is not a refusal: the write gets its key, and only a warning is logged.
  world.capacity->fail = base::NewError("usage: backend down");
  auto [p1, b1] = run("a", "put");
  EXPECT_EQ(p1, "vol1/a");
  EXPECT_EQ(log.Count("[proxy.s3] check capacity failed; allow. err=usage: backend down"), 1u) << log.Text();

  // The failure has to be cleared first, because CheckCapacity looks at the error before the
  // answer and would let the write through.
  world.capacity->fail = {};
  world.capacity->allowed = false;
  auto [p2, b2] = run("a", "multipart-init");
  EXPECT_FALSE(p2.has_value());
  EXPECT_NE(b2.find("<Code>InsufficientStorage</Code><Message>storage quota exceeded</Message>"), std::string::npos);
  EXPECT_EQ(log.Count("[proxy.s3] capacity exceeded; deny write. volume_id=1"), 1u);

  // A full volume answers 507 before the key guard looks at the name.
  auto [p3, b3] = run(std::string(241, 's'), "put");
  // The name alone would give 400, so seeing InsufficientStorage proves the order of the two
  // checks.
  EXPECT_FALSE(p3.has_value());
  EXPECT_NE(b3.find("InsufficientStorage"), std::string::npos);

  // Reads and deletes never ask.
  int asked = world.capacity->calls;
  run("a", "get");
  run("a", "delete");
  // The counter must stand where it stood before the two calls.
  EXPECT_EQ(world.capacity->calls, asked);
}

// The guard itself refuses "repo" with 409, as its table shows. Through the whole server, though,
// HEAD, GET and stat on the root answer as a directory, so these requests must be served without
// reaching that refusal. One level down, the refusal applies.
TEST(GitRoot, ItselfIsADirectoryBelowIsRefused) {
  FrontWorld world;
  SetUpGuardWorld(world);
  RecordingWriter head = world.Serve(Req("HEAD", "/docs/repo"));
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.sent_header().Get("X-Zorb-Directory"), "true");
  RecordingWriter get = world.Serve(Req("GET", "/docs/repo/"));
  EXPECT_EQ(get.status(), 200);
  EXPECT_EQ(get.body(), "");
  RecordingWriter stat = world.Serve(Req("GET", "/docs/repo?stat"));
  // The key in the stat answer includes the bucket name.
  EXPECT_NE(stat.body().find("\"Key\":\"docs/repo\""), std::string::npos);
  RecordingWriter below = world.Serve(Req("GET", "/docs/repo/x"));
  EXPECT_EQ(below.status(), 409);
  EXPECT_NE(below.body().find("git directory is managed externally; operation is not allowed"), std::string::npos);
  EXPECT_EQ(world.fake_tx->count(), 0u);
}

// Tells apart three outcomes of the credential step: errors that would map to 500 become 503,
// classified ones keep their own status (403 or 429), and a success without a credential gives
// 500. GET and HEAD must agree in each case.
TEST(Credentials, FailuresMapTo503Or403) {
  struct Case {
    std::string name;
    base::Error err;
    // Makes the fake succeed with a null pointer; the error in that row is empty, so the failure
    // path is not taken.
    bool null_credential;
    int status;
    std::string code, message;
  } cases[] = {
      {"Unknown", base::NewError("sts: broken"), false, 503, "ServiceUnavailable", "sts temporarily unavailable"},
      {"Internal", apiclient::MakeError(apiclient::Classified({.Code = 50000, .HTTPStatus = 500})), false, 503,
       "ServiceUnavailable", "sts temporarily unavailable"},
      {"NoRoute", volumemanager::ErrNoRoute, false, 503, "ServiceUnavailable", "sts temporarily unavailable"},
      {"Permission", apiclient::MakeError(apiclient::Classified({.Code = 40302, .HTTPStatus = 200})), false, 403,
       "AccessDenied", "access denied"},
      {"RateLimit", apiclient::MakeError(apiclient::Classified({.Code = 429, .HTTPStatus = 429})), false, 429,
       "SlowDown", "please reduce your request rate"},
      {"NilCredential", {}, true, 500, "InternalError", "internal error"},
  };
  for (const auto& c : cases) {
    FrontWorld world;
    world.creds->fail = c.err;
    world.creds->null_credential = c.null_credential;
    for (const char* method : {"GET", "HEAD"}) {
      RecordingWriter w = world.Serve(Req(method, "/docs/a"));
      EXPECT_EQ(w.status(), c.status) << c.name;
      EXPECT_NE(w.body().find("<Code>" + c.code + "</Code><Message>" + c.message + "</Message>"), std::string::npos)
          << c.name << " " << w.body();
    }
    // Whatever went wrong, neither request may reach storage without a credential.
    EXPECT_EQ(world.fake_tx->count(), 0u);
  }
}

}  // namespace
}  // namespace orveldrive::s3
