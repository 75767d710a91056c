#include "orvel-drive/client/proxy/s3/server.h"

#include <gtest/gtest.h>

#include "orvel-drive/client/proxy/s3/front.h"
#include "orvel-drive/client/proxy/s3/parse.h"
#include "orvel-drive/client/proxy/s3/s3_test_util.h"

namespace orveldrive::s3 {
namespace {

using testing::FrontWorld;
using testing::Req;
using testing::ReqH;
using testing::RequestSpec;

std::string CodeOf(const std::string& body) {
  size_t a = body.find("<Code>");
  size_t b = body.find("</Code>");
  if (a == std::string::npos || b == std::string::npos) return "";
  return body.substr(a + 6, b - a - 6);
}

void AnswerObjects(testing::FakeTransport& tx) {
  tx.head = [](const std::string&) -> base::Result<transport::HeadResult> {
    transport::HeadResult h;
    h.ContentLength = 5;
    h.Header.Add("Etag", "\"e1\"");
    return h;
  };
  tx.get = [](const std::string&) -> base::Result<transport::GetResult> {
    transport::GetResult g;
    g.Body = std::make_unique<base::MemoryBody>("hello");
    g.ContentLength = 5;
    return g;
  };
}

struct RouteCase {
  std::string name;
  int scope;
  RequestSpec req;
  int status;
  std::string code;        // error code of the answer; empty: no error document
  std::string storage_op;  // the one storage call expected; empty: none
  std::string storage_key;
};

class RoutingTable : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RoutingTable, AnswersAndStorageCalls) {
  const RouteCase& c = GetParam();
  FrontWorld world(c.scope);
  AnswerObjects(*world.fake_tx);
  RecordingWriter w = world.Serve(c.req);
  EXPECT_EQ(w.status(), c.status) << w.body();
  EXPECT_EQ(CodeOf(w.body()), c.code) << w.body();
  auto calls = world.fake_tx->calls();
  if (c.storage_op.empty()) {
    EXPECT_TRUE(calls.empty()) << calls.front().op << " " << calls.front().key;
  } else {
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, c.storage_op);
    EXPECT_EQ(calls[0].key, c.storage_key);
  }
}


INSTANTIATE_TEST_SUITE_P(
    Rows, RoutingTable,
    ::testing::Values(
        RouteCase{"BarePathHasNoBucket", 3, Req("GET", "/"), 400, "InvalidArgument", "", ""},
        RouteCase{"DotSegment", 3, Req("GET", "/docs/a/./b"), 400, "InvalidArgument", "", ""},
        RouteCase{"DotDotSegment", 3, Req("GET", "/docs/a/../b"), 400, "InvalidArgument", "", ""},
        RouteCase{"NulInKey", 3, Req("GET", "/docs/a%00b"), 400, "InvalidArgument", "", ""},
        RouteCase{"EmptySegmentAccepted", 3, Req("GET", "/docs/a//b"), 200, "", "get", "vol1/a//b"},
        RouteCase{"UnknownBucketKey", 3, Req("GET", "/unknown/x"), 404, "NoSuchKey", "", ""},
        RouteCase{"UnknownBucketListsWithoutRuntime", 3, Req("GET", "/unknown"), 200, "", "", ""},
        RouteCase{"SharedAggregateLocal", 3, Req("GET", "/mnt/shared/pub/file"), 404, "NoSuchKey", "", ""},
        RouteCase{"SharedAggregateCloud", 1, Req("GET", "/mnt/shared/pub/file"), 200, "", "get", "vol3/file"},
        RouteCase{"SharedFolderLocal", 3, Req("GET", "/mnt/shared"), 404, "NoSuchKey", "", ""},
        RouteCase{"SharedFolderByPathNamesNoMount", 1, Req("GET", "/mnt/shared"), 404, "NoSuchKey", "", ""},
        RouteCase{"SharedFolderVirtualHostCloud", 1, Req("GET", "/mnt/shared", "s3.zorb.test"), 200, "", "", ""},
        RouteCase{"SharedFolderVirtualHostLocal", 3, Req("GET", "/mnt/shared", "s3.zorb.test"), 404, "NoSuchKey", "",
                  ""},
        RouteCase{"ListRequest", 3, Req("GET", "/docs?list-type=2&prefix="), 200, "", "list", "vol1/"},
        RouteCase{"MountRootGet", 3, Req("GET", "/mnt"), 200, "", "", ""},
        RouteCase{"MountRootHead", 3, Req("HEAD", "/mnt"), 200, "", "", ""},
        RouteCase{"MountRootPut", 3, Req("PUT", "/mnt"), 405, "MethodNotAllowed", "", ""},
        RouteCase{"MountRootDotGet", 3, Req("GET", "/mnt/."), 200, "", "", ""},
        RouteCase{"MountRootDotPut", 3, Req("PUT", "/mnt/."), 405, "MethodNotAllowed", "", ""},
        RouteCase{"PrefixRouteRoot", 3, Req("GET", "/pfx"), 200, "", "", ""},
        RouteCase{"PrefixRouteKey", 3, Req("GET", "/pfx/a.txt"), 200, "", "get", "vol1/a.txt"},
        RouteCase{"AggregateVolumeKey", 3, Req("GET", "/mnt/docs/a.txt"), 200, "", "get", "vol1/a.txt"},
        RouteCase{"AggregateDirKeepsSlash", 3, Req("HEAD", "/mnt/docs/dir/"), 200, "", "head", "vol1/dir/"},
        RouteCase{"BucketHead", 3, Req("HEAD", "/docs"), 200, "", "", ""},
        RouteCase{"BucketDelete", 3, Req("DELETE", "/docs"), 204, "", "", ""},
        RouteCase{"BucketPut", 3, Req("PUT", "/docs"), 200, "", "", ""},
        RouteCase{"BucketPost", 3, Req("POST", "/docs"), 200, "", "", ""},
        RouteCase{"BucketOptions", 3, Req("OPTIONS", "/docs"), 200, "", "", ""},
        RouteCase{"KeyOptions", 3, Req("OPTIONS", "/docs/a"), 405, "MethodNotAllowed", "", ""},
        RouteCase{"TrashPut", 3, Req("PUT", "/docs/.orvel_trash/x"), 403, "AccessDenied", "", ""},
        RouteCase{"TrashGet", 3, Req("GET", "/docs/.orvel_trash/x"), 404, "NoSuchKey", "", ""},
        RouteCase{"TrashDelete", 3, Req("DELETE", "/docs/.orvel_trash_2/x"), 404, "NoSuchKey", "", ""},
        RouteCase{"ObjectHead", 3, Req("HEAD", "/docs/a.txt"), 200, "", "head", "vol1/a.txt"},
        RouteCase{"ObjectGet", 3, Req("GET", "/docs/a.txt"), 200, "", "get", "vol1/a.txt"},
        RouteCase{"MountedSubtree", 3, Req("GET", "/work/x"), 200, "", "get", "vol2/team/x"},
        RouteCase{"DirectoryKey", 3, Req("GET", "/docs/dir/"), 200, "", "get", "vol1/dir/"},
        RouteCase{"Put", 3, Req("PUT", "/docs/a"), 500, "InternalError", "put", "vol1/a"},
        RouteCase{"Copy", 3, ReqH("PUT", "/docs/a", {{"X-Amz-Copy-Source", "/docs/b"}}), 500, "InternalError", "copy",
                  "vol1/b"},
        RouteCase{"Rename", 3, Req("PUT", "/docs/a/?rename&name=docs/b"), 500, "InternalError", "copy", "vol1/a/"},
        RouteCase{"UploadPart", 3, Req("PUT", "/docs/a?uploadId=u&partNumber=1"), 500, "InternalError", "part",
                  "vol1/a"},
        RouteCase{"CreateMultipart", 3, Req("POST", "/docs/a?uploads"), 500, "InternalError", "create", "vol1/a"},
        RouteCase{"AbortMultipart", 3, Req("DELETE", "/docs/a?uploadId=u"), 500, "InternalError", "abort", "vol1/a"},
        RouteCase{"SetMeta", 3, Req("POST", "/docs/a?metadata"), 500, "InternalError", "setmeta", "vol1/a"},
        RouteCase{"DeleteGoesToTrashOps", 3, Req("DELETE", "/docs/a"), 500, "InternalError", "", ""},
        RouteCase{"OtherPost", 3, Req("POST", "/docs/a"), 405, "MethodNotAllowed", "", ""},
        RouteCase{"Patch", 3, Req("PATCH", "/docs/a"), 405, "MethodNotAllowed", "", ""},
        RouteCase{"HostBucket", 3, Req("GET", "/a.txt", "docs.localhost:9000"), 200, "", "get", "vol1/a.txt"},
        RouteCase{"SingleLabelHostFallsBackToPath", 3, Req("GET", "/docs/a.txt", "nas"), 200, "", "get",
                  "vol1/a.txt"},
        RouteCase{"IPv6HostUsesPath", 3, Req("GET", "/docs/a.txt", "[::1]:9000"), 200, "", "get", "vol1/a.txt"},
        RouteCase{"IPv4HostUsesPath", 3, Req("GET", "/docs/a.txt", "10.0.0.1"), 200, "", "get", "vol1/a.txt"},
        RouteCase{"LocalhostUsesPath", 3, Req("GET", "/docs/a.txt", "localhost"), 200, "", "get", "vol1/a.txt"}),
    [](const auto& info) { return info.param.name; });

TEST(Routing, FixedAnswersCarryTheirHeaders) {
  FrontWorld world;
  RecordingWriter root = world.Serve(Req("GET", "/mnt/."));
  EXPECT_EQ(root.body(), "");
  EXPECT_EQ(root.sent_header().Get("Content-Length"), "0");
  EXPECT_EQ(root.sent_header().Get("Content-Type"), "application/x-directory");
  EXPECT_EQ(root.sent_header().Get("X-Zorb-Directory"), "true");
  EXPECT_EQ(root.sent_header().Get("Last-Modified"), "Thu, 01 Jan 1970 00:00:00 GMT");

  RecordingWriter stat = world.Serve(Req("GET", "/mnt/.?stat"));
  EXPECT_EQ(stat.body(),
            R"({"Key":"mnt","Size":0,"LastModified":"1970-01-01T00:00:00.000Z","CRC32":"","CRC64":"0",)"
            R"("ETag":"\"d41d8cd98f00b204e9800998ecf8427e\"","Type":""})");
  EXPECT_EQ(stat.sent_header().Get("Content-Type"), "application/json");
  EXPECT_EQ(stat.sent_header().Get("Content-Length"), std::to_string(stat.body().size()));

  RecordingWriter cors = world.Serve(Req("OPTIONS", "/docs"));
  EXPECT_EQ(cors.sent_header().Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(cors.sent_header().Get("Access-Control-Allow-Methods"), "GET, HEAD, PUT, POST, DELETE");
  EXPECT_EQ(cors.sent_header().Get("Access-Control-Allow-Headers"), "*");

  RecordingWriter probe = world.Serve(Req("HEAD", "/docs"));
  EXPECT_EQ(probe.sent_header().Get("Content-Length"), "0");
  EXPECT_EQ(probe.body(), "");
}

TEST(Routing, ReadsPassVersionRangeAndExtraQuery) {
  FrontWorld world;
  AnswerObjects(*world.fake_tx);
  RequestSpec spec = Req("GET", "/docs/a.txt?versionId=v7&stat&type=x");
  spec.headers = {{"Range", "bytes=0-1"}};
  world.Serve(spec);
  auto calls = world.fake_tx->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].version, "v7");
  EXPECT_EQ(calls[0].range, "bytes=0-1");
  EXPECT_EQ(calls[0].extra, (std::map<std::string, std::string>{{"stat", ""}, {"type", "x"}}));
  EXPECT_EQ(calls[0].cred.VolumeID, 1);
  EXPECT_EQ(calls[0].cred.STSGeneration, 3u);
  EXPECT_EQ(calls[0].cred.Bucket, "b-1");
}

TEST(Parsing, HostBucket) {
  struct Case {
    std::string host, bucket;
  } cases[] = {
      {"pics.localhost:9000", "pics"}, {"127.0.0.1", ""},         {"127.0.0.1:9000", ""},
      {"[::1]:9000", ""},              {"localhost", ""},         {"localhost:80", ""},
      {"nas", "nas"},                  {"NAS.Example.test.", "nas"}, {"example.com", ""},
      {"example.org:8080", ""},        {"example.net", ""},       {"", ""},
      {".x.test", ""},                 {"localhost.x.test", ""},  {"[fe80::1%25eth0]:1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BucketFromHost(c.host), c.bucket) << c.host;
}

TEST(Parsing, PathStyleAndKeys) {
  EXPECT_EQ(ParsePathStyle("/"), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(ParsePathStyle("/b"), (std::pair<std::string, std::string>{"b", ""}));
  EXPECT_EQ(ParsePathStyle("/b/"), (std::pair<std::string, std::string>{"b", ""}));
  EXPECT_EQ(ParsePathStyle("/b/dir/"), (std::pair<std::string, std::string>{"b", "dir/"}));
  EXPECT_EQ(ParsePathStyle("b/k/x"), (std::pair<std::string, std::string>{"b", "k/x"}));
  for (std::string_view ok : std::initializer_list<std::string_view>{"", "a", "a//b", "a/", "..a", "a./.b", "...", "a/.../b"}) {
    EXPECT_TRUE(IsValidKey(ok)) << ok;
  }
  for (std::string_view bad : std::initializer_list<std::string_view>{".", "..", "a/.", "./a", "a/../b",
                                                                       std::string_view("a\0b", 3), "a//."}) {
    EXPECT_FALSE(IsValidKey(bad)) << bad;
  }
  EXPECT_EQ(NormalizeKeyPrefix("  /mnt/root//  "), "mnt/root");
}

TEST(Parsing, BucketNameOfAnswers) {
  FrontWorld world;
  Front f(*world.server);
  auto rt = world.source->Route(1);
  EXPECT_EQ(f.BucketNameOf(testing::MakeRequest(Req("GET", "/docs/a")), rt), "docs");
  EXPECT_EQ(f.BucketNameOf(testing::MakeRequest(Req("GET", "/a", "docs.localhost")), rt), "docs");
  EXPECT_EQ(f.BucketNameOf(testing::MakeRequest(Req("GET", "/pfx/a")), rt), "b-1");
  EXPECT_EQ(f.BucketNameOf(testing::MakeRequest(Req("GET", "/pfx/a")), nullptr), "pfx");
  EXPECT_EQ(f.BucketNameOf(testing::MakeRequest(Req("GET", "/")), nullptr), "");
}

TEST(Routing, WithoutATransportReadsFailInsteadOfCrashing) {
  FrontWorld world;
  Config cfg;
  cfg.Resolver = world.resolver;
  cfg.Router = std::make_shared<MountRouterAdapter>(world.router);
  cfg.VM = world.creds;
  auto server = New(std::move(cfg));
  for (const char* method : {"GET", "HEAD"}) {
    RecordingWriter w;
    Request r = testing::MakeRequest(Req(method, "/docs/a"));
    server->ServeHTTP(w, r);
    EXPECT_EQ(w.status(), 500) << method;
  }
}

TEST(Parsing, ResolvedKeyKeepsTrailingSlash) {
  FrontWorld world;
  Server::Target t = world.server->ResolveTarget(testing::MakeRequest(Req("GET", "/docs/dir/")));
  EXPECT_EQ(t.bucket, "docs");
  EXPECT_EQ(t.key, "dir/");
  t = world.server->ResolveTarget(testing::MakeRequest(Req("GET", "/mnt/docs/dir/")));
  EXPECT_EQ(t.bucket, "mnt/docs");
  EXPECT_EQ(t.key, "dir/");
  ASSERT_TRUE(t.runtime);
  EXPECT_EQ(t.runtime->VolumeID, 1);
}

TEST(Logging, RequestEntryMasksAndCuts) {
  RequestSpec spec = Req("PUT", "/docs/a%20b?X-Amz-Signature=abc&X-Amz-Security-Token=t&long=" + std::string(600, 'v') +
                                    "&plain=1&plain=2");
  spec.headers = {{"Authorization", "ZORB4-HMAC-SHA256 Credential=AK/1, Signature=sig"},
                  {"User-Agent", "boto3 <x>&"},
                  {"X-Zorb-Meta-Owner", "me"},
                  {"X-Zorb-Security-Token", "secret-token"},
                  {"Range", "bytes=0-1"}};
  Request r = testing::MakeRequest(spec);
  r.content_length = 12;
  r.transfer_encoding = {"chunked"};
  std::string entry = RequestLogEntry(r);
  EXPECT_EQ(entry, R"({"method":"PUT","path":"/docs/a%20b","host":"127.0.0.1:9000","remote_addr":"127.0.0.1:50000",)"
                   R"("content_length":12,"transfer_encoding":["chunked"],"query":{"X-Amz-Security-Token":)"
                   R"(["\u003credacted\u003e"],"X-Amz-Signature":["\u003credacted\u003e"],"long":[")" +
                       std::string(512, 'v') +
                       R"(...\u003ctruncated\u003e"],"plain":["1","2"]},"headers":{"Range":["bytes=0-1"],)"
                       R"("User-Agent":["boto3 \u003cx\u003e\u0026"],"X-Zorb-Meta-Owner":["me"]}})");
  EXPECT_EQ(entry.find("Authorization"), std::string::npos);
  EXPECT_EQ(entry.find("secret-token"), std::string::npos);

  Request bare = testing::MakeRequest(Req("GET", "/"));
  bare.remote_addr.clear();
  EXPECT_EQ(RequestLogEntry(bare), R"({"method":"GET","path":"/","host":"127.0.0.1:9000","content_length":-1})");
}

TEST(Logging, ResponseLineLevelsByStatus) {
  testing::LogCapture log;
  FrontWorld world;
  world.Serve(Req("GET", "/unknown/x"));
  EXPECT_EQ(log.Count("level=WARN msg=\"[s3] response method=GET path=\\\"/unknown/x\\\" status=404 bytes="), 1u)
      << log.Text();
  world.creds->fail = base::NewError("boom");
  world.Serve(Req("GET", "/docs/a"));
  EXPECT_EQ(log.Count("status=503 bytes="), 1u) << log.Text();
  EXPECT_EQ(log.Count("level=ERROR msg=\"[s3] response method=GET"), 1u) << log.Text();
  // Below 400 the line is at debug level, which is not written.
  world.Serve(Req("HEAD", "/docs"));
  EXPECT_EQ(log.Count("status=200"), 0u);
}

TEST(Writer, FirstStatusWinsAndBodyAloneIs200) {
  Request r = testing::MakeRequest(Req("GET", "/x"));
  RecordingWriter inner;
  LoggingResponseWriter w(inner, r);
  w.WriteHeader(404);
  w.WriteHeader(500);
  ASSERT_FALSE(w.Write("abc"));
  EXPECT_EQ(inner.status(), 404);
  EXPECT_EQ(inner.write_header_calls(), 1);
  EXPECT_EQ(w.StatusCode(), 404);
  EXPECT_EQ(w.BytesWritten(), 3);
  EXPECT_EQ(w.ErrorRequest(), &r);

  RecordingWriter inner2;
  LoggingResponseWriter w2(inner2, r);
  EXPECT_EQ(w2.StatusCode(), 200);
  ASSERT_FALSE(w2.Write("xy"));
  EXPECT_EQ(inner2.status(), 200);
  EXPECT_EQ(inner2.body(), "xy");
}

TEST(Metrics, InterfaceNames) {
  struct Case {
    RequestSpec req;
    std::string name;
  } cases[] = {
      {Req("HEAD", "/b"), "head_bucket"},
      {Req("HEAD", "/b/"), "head_bucket"},
      {Req("HEAD", "/", "b.zorb.test"), "head_bucket"},
      {Req("HEAD", "/k", "b.zorb.test"), "head_object"},
      {Req("HEAD", "/b/k"), "head_object"},
      {Req("GET", "/b?list-type=2"), "list_objects_v2"},
      {Req("GET", "/b?fetch-owner"), "list_objects_v2"},
      {Req("GET", "/b/k"), "get_object"},
      {{"PUT", "/b/k?uploadId=u&partNumber=1", "h", {{"x-amz-copy-source", "/b/src"}}}, "upload_part_copy"},
      {Req("PUT", "/b/k?uploadId=u&partNumber=1"), "upload_part"},
      {Req("PUT", "/b/k?rename&name=n"), "rename_object"},
      {{"PUT", "/b/k", "h", {{"x-zorb-copy-source", "/b/src"}}}, "copy_object"},
      {Req("PUT", "/b/k"), "put_object"},
      {Req("POST", "/b/k?uploads"), "create_multipart_upload"},
      {Req("POST", "/b/k?uploadId=u"), "complete_multipart_upload"},
      {Req("POST", "/b/k?metadata"), "set_object_meta"},
      {Req("DELETE", "/b/k?uploadId=u"), "abort_multipart_upload"},
      {Req("DELETE", "/b/k"), "delete_object"},
      {Req("OPTIONS", "/b/k"), "unsupported_method"},
      {Req("POST", "/b/k"), "unsupported_method"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MetricInterface(testing::MakeRequest(c.req)), c.name) << c.req.method << " " << c.req.target;
  }
}

TEST(Metrics, ErrorTypes) {
  std::pair<int, std::string> cases[] = {{200, "none"},     {206, "none"},     {304, "none"},      {400, "client"},
                                         {401, "permission"}, {403, "permission"}, {404, "not_found"},
                                         {405, "client"},   {409, "conflict"}, {412, "conflict"},  {429, "client"},
                                         {500, "server"},   {501, "server"},   {503, "server"},    {507, "client"}};
  for (const auto& [status, type] : cases) EXPECT_EQ(ErrorTypeForStatus(status), type) << status;
}

TEST(Metrics, OneRecordPerRequest) {
  FrontWorld world;
  AnswerObjects(*world.fake_tx);
  RequestSpec put = Req("PUT", "/docs/a");
  Request r = testing::MakeRequest(put);
  r.content_length = 9;
  RecordingWriter w;
  world.server->ServeHTTP(w, r);
  world.Serve(Req("GET", "/docs/a.txt"));
  world.Serve(Req("GET", "/nowhere/x"));

  auto recs = world.sink->records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].InterfaceName, "put_object");
  EXPECT_EQ(recs[0].Protocol, metricreporter::Protocol::kS3);
  EXPECT_EQ(recs[0].Environment, metricreporter::Environment::kDesktop);
  EXPECT_EQ(recs[0].Method, "PUT");
  EXPECT_EQ(recs[0].UserID, 11);
  EXPECT_EQ(recs[0].AccountID, 22);
  EXPECT_EQ(recs[0].DeviceID, "dev-1");
  EXPECT_EQ(recs[0].RequestBytes, 9);
  EXPECT_EQ(recs[0].VolumeID, 1);
  EXPECT_EQ(recs[0].StatusCode, 500);
  EXPECT_EQ(recs[0].ErrorType, "server");
  EXPECT_FALSE(recs[0].Success);

  EXPECT_EQ(recs[1].InterfaceName, "get_object");
  EXPECT_EQ(recs[1].StatusCode, 200);
  EXPECT_EQ(recs[1].ResponseBytes, 5);
  EXPECT_EQ(recs[1].ErrorType, "none");
  EXPECT_TRUE(recs[1].Success);
  EXPECT_FALSE(recs[1].RequestBytes.has_value());
  EXPECT_GE(recs[1].FinishedAtMs, recs[1].StartedAtMs);

  EXPECT_EQ(recs[2].StatusCode, 404);
  EXPECT_EQ(recs[2].ErrorType, "not_found");
  EXPECT_FALSE(recs[2].VolumeID.has_value());
}

TEST(Metrics, IdentityLeftOutWhenUnset) {
  FrontWorld world;
  Config cfg;
  cfg.Router = std::make_shared<MountRouterAdapter>(world.router);
  cfg.MetricSink = world.sink;
  cfg.MetricAccountID = 5;
  auto server = New(std::move(cfg));
  RecordingWriter w;
  Request r = testing::MakeRequest(Req("HEAD", "/docs"));
  server->ServeHTTP(w, r);
  auto recs = world.sink->records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_FALSE(recs[0].UserID.has_value());
  EXPECT_FALSE(recs[0].DeviceID.has_value());
  EXPECT_EQ(recs[0].AccountID, 5);
  EXPECT_EQ(recs[0].InterfaceName, "head_bucket");
}

}  // namespace
}  // namespace orveldrive::s3
