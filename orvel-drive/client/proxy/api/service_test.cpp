#include "orvel-drive/client/proxy/api/service.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "orvel-drive/client/proxy/mountrouter.h"
#include "orvel-drive/client/proxy/transport/stub_transport_test.h"
#include "orvel-drive/client/proxy/trashops/proxy_world_test.h"

namespace orveldrive::api {
namespace {

using testworld::kVolume;

class RecordingSink final : public metricreporter::Sink {
 public:
  void Report(const metricreporter::Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  }
  std::vector<metricreporter::Record> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<metricreporter::Record> records_;
};

class RecordingReporter final : public EventReporter {
 public:
  void Report(const base::Context&, apiclient::ChangeEvent e) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<apiclient::ChangeEvent> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<apiclient::ChangeEvent> events_;
};

class RouterAdapter final : public VolumeRouter {
 public:
  explicit RouterAdapter(std::shared_ptr<proxy::MountRouter> r) : r_(std::move(r)) {}
  RuntimePtr Route(const std::string& bucket) const override { return r_->Route(bucket); }

 private:
  std::shared_ptr<proxy::MountRouter> r_;
};

// Status and code of a service error: an S3 error's status and code, else
// the backend-style code and message.
std::pair<int, std::string> Outcome(const base::Error& err) {
  if (!err) return {200, ""};
  if (const auto* s3 = base::As<apiclient::S3ErrorNode>(err)) return {s3->s3().HTTPStatus, s3->s3().Code};
  if (const auto* e = base::As<apiclient::Error>(err)) return {e->info().Code, e->info().Message};
  return {transport::StatusCode(err), err.text()};
}
template <class T>
std::pair<int, std::string> Outcome(const base::Result<T>& r) {
  return Outcome(r.ok() ? base::Error() : r.error());
}

const base::Context& Bg() { return transport::Bg(); }

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w_.Mount({{"ro", {{"readonly", "true"}}}, {"repo", {{"git_dir", "cfg"}}}, {"hid", {{"hidden", "true"}}}},
             testworld::RewriteRules("sec", "L2/sec"));
    svc_ = Make(1, sink_);
  }

  std::shared_ptr<Service> Make(int32_t scene, std::shared_ptr<metricreporter::Sink> sink,
                                std::shared_ptr<transport::Transport> tx = nullptr) {
    auto vm = std::make_shared<volumemanager::Manager>(volumemanager::Config{
        .DeviceID = "d1", .Scene = scene, .UserID = 5, .AccountID = 100,
        .UserIssuer = volumemanager::IssuerFromClient(w_.api)});
    volumemanager::VolumeRuntime rt;
    rt.VolumeID = kVolume;
    rt.AccountID = 100;
    rt.PrefixPath = testworld::kPrefix;
    rt.BusinessLine = "drive";
    auto cred = std::make_shared<volumemanager::Credential>();
    cred->Endpoint = w_.storage.Endpoint();
    cred->Region = "zorb-local";
    rt.Credential = cred;
    vm->PutRoute(rt);
    auto router = std::make_shared<proxy::MountRouter>(proxy::SourceFromManager(vm));
    router->Put("main", kVolume, false);
    Config c;
    c.Resolver = ResolverFrom(w_.res);
    c.Router = std::make_shared<RouterAdapter>(router);
    c.VM = vm;
    c.Tx = tx ? tx : w_.tx;
    c.Reporter = reporter_;
    c.Trash = TrashFrom(std::make_shared<trashops::Ops>(trashops::ResolverFrom(w_.res),
                                                        trashops::APIFromClient(w_.api), w_.tx,
                                                        trashops::Options{.Cloud = false}));
    c.Policy = accesspolicy::NewStore(std::make_shared<const accesspolicy::Policy>(accesspolicy::ForLocal()));
    c.Capacity = CapacityFromClient(w_.api);
    c.MetricSink = std::move(sink);
    c.MetricUserID = 5;
    c.MetricAccountID = 100;
    c.MetricDeviceID = "d1";
    routers_.push_back(router);
    return New(std::move(c));
  }

  base::Result<PutResponse> Put(const std::string& key, std::string body = "data", transport::Meta meta = {},
                                Service* svc = nullptr) {
    base::MemoryBody b(body);
    PutRequest req{.Bucket = "main", .Key = key, .Body = &b, .Size = static_cast<int64_t>(body.size()),
                   .Meta = std::move(meta)};
    return (svc ? svc : svc_.get())->Put(Bg(), req);
  }
  transport::Meta StoredMeta(const std::string& key) {
    auto h = svc_->Head(Bg(), {.Bucket = "main", .Key = key});
    EXPECT_TRUE(h.ok()) << h.error().text();
    return h.ok() ? h->Meta : transport::Meta{};
  }

  testworld::ProxyWorld w_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<RecordingReporter> reporter_ = std::make_shared<RecordingReporter>();
  std::vector<std::shared_ptr<proxy::MountRouter>> routers_;
  std::shared_ptr<Service> svc_;
};

TEST_F(ServiceTest, GuardTable) {
  w_.Store("vol7/a//b");
  w_.Store("vol7/a/b/", "");
  w_.Store("vol7/ro/f");
  w_.Store("vol7/repo/x");
  w_.Store("vol7/shared/x");
  w_.Store("vol7/L2/sec/f");
  const std::string seg240(240, 's'), seg241(241, 's');
  // A key of segments of at most 200 bytes whose physical key ("vol7/" +
  // key) has n bytes.
  auto key_of_physical = [](size_t n) {
    std::string k;
    while (k.size() < n - 5) k += (k.empty() ? "" : "/") + std::string(std::min<size_t>(200, n - 5 - k.size() - !k.empty()), 'k');
    return k;
  };
  ASSERT_EQ(key_of_physical(1001).size(), 996u);

  struct Case {
    const char* op;
    std::string bucket, key;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"head", "  ", "a", 40000, "bucket required"},
      {"put", "", "a", 40000, "bucket required"},
      {"head", "other", "a", 404, "NoSuchKey"},
      {"head", "main", "a/./b", 40000, "invalid key"},
      {"get", "main", "a/../b", 40000, "invalid key"},
      {"head", "main", "a//b", 200, ""},
      {"head", "main", "a/b/", 200, ""},  // the marker keeps its slash
      {"head", "main", "", 40000, "key required"},
      {"get", "main", "", 40000, "key required"},
      {"head", "main", "shared/x", 404, "NoSuchKey"},  // hidden by the policy: missing, not forbidden
      {"put", "main", "shared/x", 404, "NoSuchKey"},
      {"head", "main", "hid", 404, "NoSuchKey"},
      {"head", "main", "ro/f", 200, ""},
      {"get", "main", "ro/f", 200, ""},
      {"put", "main", "ro/f", 403, "AccessDenied"},
      {"head", "main", "repo", 409, "GitRootZORBWriteBlocked"},
      {"get", "main", "repo/x", 409, "GitRootZORBWriteBlocked"},
      {"put", "main", "repo/y", 409, "GitRootZORBWriteBlocked"},
      {"head", "main", "sec/f", 404, "NoSuchKey"},  // rewritten into L2
      {"head", "main", "missing", 404, "NoSuchKey"},
      {"put", "main", "d/" + seg241, 40000, "file or directory name exceeds 240 bytes"},
      {"put", "main", "d/" + seg240, 200, ""},
      {"put", "main", key_of_physical(1001), 40000, "zorb key exceeds 1000 bytes"},
      {"put", "main", key_of_physical(1000), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " [" + c.bucket + "] " + c.key.substr(0, 40));
    std::pair<int, std::string> got;
    if (std::string_view(c.op) == "head") {
      got = Outcome(svc_->Head(Bg(), {.Bucket = c.bucket, .Key = c.key}));
    } else if (std::string_view(c.op) == "get") {
      auto r = svc_->Get(Bg(), {.Bucket = c.bucket, .Key = c.key});
      if (r.ok()) EXPECT_FALSE(r->Body->Close());
      got = Outcome(r);
    } else {
      base::MemoryBody b("x");
      got = Outcome(svc_->Put(Bg(), {.Bucket = c.bucket, .Key = c.key, .Body = &b, .Size = 1}));
    }
    EXPECT_EQ(got, std::make_pair(c.status, c.code));
  }
  EXPECT_TRUE(w_.Exists("vol7/d/" + seg240));
  EXPECT_FALSE(w_.Exists("vol7/d/" + seg241));
}

TEST_F(ServiceTest, PutWithoutBodyIsRefusedFirst) {
  EXPECT_EQ(Outcome(svc_->Put(Bg(), {.Bucket = "nowhere", .Key = "k"})), std::make_pair(40000, std::string("body required")));
}

TEST_F(ServiceTest, GetRecordsTheBytesItDelivered) {
  w_.Store("vol7/f", std::string(100, 'z'));
  {
    auto r = svc_->Get(Bg(), {.Bucket = "main", .Key = "f"});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(sink_->Records().empty());  // the body owns the record
    EXPECT_EQ(transport::ReadAll(*r->Body).size(), 100u);
    char c;
    EXPECT_EQ(r->Body->Read(&c, 1).n, 0u);
    EXPECT_FALSE(r->Body->Close());
    EXPECT_FALSE(r->Body->Close());
  }
  {
    auto r = svc_->Get(Bg(), {.Bucket = "main", .Key = "f"});
    ASSERT_TRUE(r.ok());
    char buf[10];
    size_t got = 0;
    while (got < 10) got += r->Body->Read(buf + got, 10 - got).n;
    EXPECT_FALSE(r->Body->Close());
    EXPECT_FALSE(r->Body->Close());
  }
  auto recs = sink_->Records();
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& rec : recs) {
    EXPECT_EQ(rec.InterfaceName, "get_object");
    EXPECT_EQ(rec.Method, "LOCAL");
    EXPECT_EQ(rec.VolumeID, kVolume);
    EXPECT_EQ(rec.UserID, 5);
    EXPECT_EQ(rec.AccountID, 100);
    EXPECT_EQ(rec.DeviceID, "d1");
    EXPECT_TRUE(rec.Success);
    EXPECT_EQ(rec.ErrorType, "none");
  }
  EXPECT_EQ(recs[0].ResponseBytes, 100);
  EXPECT_EQ(recs[1].ResponseBytes, 10);
}

// A body read by one task and closed by another ends its record once.
TEST_F(ServiceTest, BodyReadAndClosedFromTwoTasksRecordsOnce) {
  auto stub = std::make_shared<transport::StubTransport>();
  stub->body_size = 64 * 1024;
  auto svc = Make(1, sink_, stub);
  constexpr int kBodies = 40;
  for (int i = 0; i < kBodies; ++i) {
    auto r = svc->Get(Bg(), {.Bucket = "main", .Key = "f"});
    ASSERT_TRUE(r.ok());
    base::Body* body = r->Body.get();
    auto reader = std::async(std::launch::async, [body] {
      char buf[512];
      while (!body->Read(buf, sizeof buf).err) {
      }
    });
    auto closer = std::async(std::launch::async, [body] { body->Close(); });
    reader.get();
    closer.get();
  }
  auto recs = sink_->Records();
  ASSERT_EQ(recs.size(), size_t(kBodies));
  for (const auto& rec : recs) {
    ASSERT_TRUE(rec.ResponseBytes.has_value());
    EXPECT_LE(*rec.ResponseBytes, 64 * 1024);
  }
}

TEST_F(ServiceTest, OuterSpanGetsTheVolumeAndNoRecordOfItsOwn) {
  w_.Store("vol7/f", "abc");
  auto outer_sink = std::make_shared<RecordingSink>();
  auto span = metricreporter::NewSpan({}, outer_sink.get());
  const base::Context ctx = metricreporter::WithSpan(Bg(), span);
  ASSERT_TRUE(svc_->Head(ctx, {.Bucket = "main", .Key = "f"}).ok());
  auto r = svc_->Get(ctx, {.Bucket = "main", .Key = "f"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(transport::ReadAll(*r->Body), "abc");
  EXPECT_FALSE(r->Body->Close());
  EXPECT_TRUE(sink_->Records().empty());
  ASSERT_TRUE(span->Finish());
  ASSERT_EQ(outer_sink->Records().size(), 1u);
  EXPECT_EQ(outer_sink->Records()[0].VolumeID, kVolume);
}

TEST_F(ServiceTest, WithoutASinkEverythingWorks) {
  auto svc = Make(1, nullptr);
  base::MemoryBody b("hello");
  ASSERT_TRUE(svc->Put(Bg(), {.Bucket = "main", .Key = "n", .Body = &b, .Size = 5}).ok());
  auto r = svc->Get(Bg(), {.Bucket = "main", .Key = "n"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(transport::ReadAll(*r->Body), "hello");
  EXPECT_FALSE(r->Body->Close());
  EXPECT_TRUE(svc->Delete(Bg(), {.Bucket = "main", .Key = "n"}).ok());
  EXPECT_TRUE(sink_->Records().empty());
}

TEST_F(ServiceTest, HeadTimeoutKeepsTheTransportError) {
  w_.Store("vol7/t");
  w_.storage.hooked->SetBefore([](const base::Context&, zorb::Request& req) -> std::optional<base::Result<zorb::Response>> {
    if (req.method != "HEAD") return std::nullopt;
    return base::Result<zorb::Response>(base::Wrap(base::DeadlineExceeded, "head"));
  });
  auto r = svc_->Head(Bg(), {.Bucket = "main", .Key = "t"});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(transport::ReportsTimeout(r.error())) << r.error().text();
  ASSERT_EQ(sink_->Records().size(), 1u);
  EXPECT_EQ(sink_->Records()[0].ErrorType, "timeout");
}

TEST_F(ServiceTest, GetKeepsEveryFailureButNotFound) {
  w_.Store("vol7/g");
  transport::LogCapture log;
  EXPECT_EQ(Outcome(svc_->Get(Bg(), {.Bucket = "main", .Key = "nothing"})).first, 404);
  w_.storage.fake->faults().Add(fake_zorb::ErrorFault("GET", "vol7/g", 403, "AccessDenied", "", -1));
  EXPECT_EQ(transport::StatusCode(svc_->Get(Bg(), {.Bucket = "main", .Key = "g"}).error()), 403);
  w_.storage.fake->faults().Clear();
  w_.storage.fake->faults().Add(fake_zorb::ErrorFault("GET", "vol7/g", 503, "ServiceUnavailable", "", -1));
  EXPECT_EQ(transport::StatusCode(svc_->Get(Bg(), {.Bucket = "main", .Key = "g"}).error()), 503);
  w_.storage.fake->faults().Clear();
  w_.storage.hooked->SetBefore([](const base::Context&, zorb::Request& req) -> std::optional<base::Result<zorb::Response>> {
    if (req.method != "GET") return std::nullopt;
    return base::Result<zorb::Response>(base::Wrap(base::DeadlineExceeded, "get"));
  });
  auto timed_out = svc_->Get(Bg(), {.Bucket = "main", .Key = "g"});
  ASSERT_FALSE(timed_out.ok());
  EXPECT_NE(Outcome(timed_out).first, 404);
  EXPECT_TRUE(transport::ReportsTimeout(timed_out.error()));
  EXPECT_EQ(log.Count("[proxy] get object failed bucket=main key="), 4u);
  EXPECT_EQ(log.Count("zorb_bucket=b-1"), 4u);
}

TEST_F(ServiceTest, PutAuthorTable) {
  auto stub = std::make_shared<transport::StubTransport>();
  auto svc = Make(1, sink_, stub);
  struct Case {
    transport::Meta meta;
    transport::Meta sent;
  };
  const std::vector<Case> cases = {
      {{{"client-op-id", "op-1"}}, {{"client-op-id", "op-1"}, {"author", "device-d1"}}},
      {{{"author", "someone"}}, {{"author", "someone"}}},
      {{{"author", ""}}, {{"author", "device-d1"}}},
      {{{"Author", "other"}}, {{"Author", "other"}, {"author", "device-d1"}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Put("m", "v", c.meta, svc.get()).ok());
    EXPECT_EQ(stub->last_put.Meta, c.sent);
    EXPECT_TRUE(stub->last_put.IfMatch.empty());
    EXPECT_FALSE(stub->last_put.ForbidOverwrite);
  }
  // Through storage, in both credential scenes.
  ASSERT_TRUE(Put("m1", "v", {{"client-op-id", "op-1"}}).ok());
  EXPECT_EQ(StoredMeta("m1")["client-op-id"], "op-1");
  EXPECT_EQ(StoredMeta("m1")["author"], "device-d1");
  auto cloud = Make(2, sink_);
  ASSERT_TRUE(Put("m5", "v", {}, cloud.get()).ok());
  EXPECT_EQ(StoredMeta("m5")["author"], "cloud-d1");
}

TEST_F(ServiceTest, BodyClosedEarlyRecordsItsBytesAndTheCloseError) {
  auto stub = std::make_shared<transport::StubTransport>();
  stub->close_err = base::NewError("close failed");
  auto svc = Make(1, sink_, stub);
  auto r = svc->Get(Bg(), {.Bucket = "main", .Key = "f"});
  ASSERT_TRUE(r.ok());
  char buf[10];
  size_t got = 0;
  while (got < 10) got += r->Body->Read(buf + got, 10 - got).n;
  EXPECT_EQ(r->Body->Close().text(), "close failed");
  r->Body->Close();
  auto recs = sink_->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].ResponseBytes, 10);
  EXPECT_FALSE(recs[0].Success);
  EXPECT_EQ(recs[0].ErrorType, "unknown");
}

TEST_F(ServiceTest, PutQuotaAndEvents) {
  transport::LogCapture log;
  w_.backend.proxy().SetUploadAllowed(kVolume, false);
  EXPECT_EQ(Outcome(Put("q1")), std::make_pair(507, std::string("InsufficientStorage")));
  EXPECT_FALSE(w_.Exists("vol7/q1"));
  w_.backend.proxy().SetUploadAllowed(kVolume, true);

  w_.backend.Script(fake_backend::kUsageCheckPath, fake_backend::Answer::Code(40000, "bad"));
  ASSERT_TRUE(Put("q2").ok());
  EXPECT_EQ(log.Count("[proxy.api] check capacity failed; allow. volume_id=7"), 1u);
  EXPECT_TRUE(w_.Exists("vol7/q2"));

  w_.storage.fake->faults().Add(fake_zorb::ErrorFault("PUT", "vol7/q3", 400, "InvalidRequest"));
  EXPECT_FALSE(Put("q3").ok());

  auto events = reporter_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ObjectKey, "vol7/q2");
  EXPECT_EQ(events[0].EventType, apiclient::kEventObjectWritten);
  EXPECT_EQ(events[0].VolumeID, kVolume);
  EXPECT_EQ(events[0].VolumePrefix, "vol7");
  EXPECT_EQ(events[0].SourceDeviceID, "d1");
  EXPECT_FALSE(events[0].ETag.empty());
}

TEST_F(ServiceTest, PutOverwritesUnlessAConditionIsGiven) {
  ASSERT_TRUE(Put("o", "one").ok());
  auto second = Put("o", "two");
  ASSERT_TRUE(second.ok());
  base::MemoryBody b("three");
  auto stale = svc_->Put(Bg(), {.Bucket = "main", .Key = "o", .Body = &b, .Size = 5, .IfMatch = "\"nope\""});
  EXPECT_EQ(Outcome(stale), std::make_pair(412, std::string("PreconditionFailed")));
  base::MemoryBody c("four");
  EXPECT_TRUE(svc_->Put(Bg(), {.Bucket = "main", .Key = "o", .Body = &c, .Size = 4, .IfMatch = second->ETag}).ok());
}

TEST_F(ServiceTest, RacingCreateOnlyPutsOneWins) {
  auto create = [&](std::string body) {
    base::MemoryBody b(body);
    return Outcome(svc_->Put(Bg(), {.Bucket = "main", .Key = "race", .Body = &b,
                                    .Size = static_cast<int64_t>(body.size()), .ForbidOverwrite = true}));
  };
  auto a = std::async(std::launch::async, create, "A");
  auto b = std::async(std::launch::async, create, "B");
  std::vector<std::pair<int, std::string>> got = {a.get(), b.get()};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got[0].first, 200);
  EXPECT_EQ(got[1], std::make_pair(412, std::string("PreconditionFailed")));
  EXPECT_EQ(w_.storage.fake->Versions("b-1", "vol7/race").size(), 1u);
}

TEST_F(ServiceTest, DeleteOutcomeTable) {
  const std::string etag = w_.Store("vol7/file");
  w_.Store("vol7/ro/f");
  w_.Store("vol7/shared/s");
  w_.Store("vol7/repo/x");
  w_.Store("vol7/dir/a");
  w_.Store("vol7/dir/b");
  w_.Store("vol7/keep");
  struct Case {
    std::string key, if_match;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"", "", 40000, "key required"},
      {"nothing", "", 404, "NoSuchKey"},
      {"shared/s", "", 404, "NoSuchKey"},
      {"ro/f", "", 403, "AccessDenied"},
      {"repo", "", 409, "GitRootZORBWriteBlocked"},
      {"file", "\"other\"", 412, "PreconditionFailed"},
      {"file", etag, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto r = svc_->Delete(Bg(), {.Bucket = "main", .Key = c.key, .IfMatch = c.if_match});
    EXPECT_EQ(Outcome(r), std::make_pair(c.status, c.code));
    if (r.ok()) EXPECT_TRUE(r->Deleted);
  }
  EXPECT_EQ(Outcome(svc_->Delete(Bg(), {.Bucket = " ", .Key = "file"})), std::make_pair(40000, std::string("bucket required")));
  w_.backend.Script(fake_backend::kDeviceDeletePath,
                    fake_backend::Answer::JSON({{"code", 0}, {"success_count", 1}, {"failed_count", 1}}));
  EXPECT_EQ(Outcome(svc_->Delete(Bg(), {.Bucket = "main", .Key = "dir/"})),
            std::make_pair(500, std::string("InternalError")));
  EXPECT_TRUE(reporter_->Events().empty());
  // Nothing the tree delete refused reached the backend.
  EXPECT_EQ(w_.DeviceDeletes().size(), 2u);
}

}  // namespace
}  // namespace orveldrive::api
