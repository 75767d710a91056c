/*
 * Runs the object service against a fake storage and a fake backend and checks three things: the
 * answer, what the storage holds afterwards, and which metric records and change events came out.
 * A fixture mounts one volume under the name "main", builds a service over it, and the tests send
 * requests with logical keys but seed and inspect physical ones, which begin with "vol7/".
 * Failures are provoked by storage faults, request hooks, scripted backend answers or a stub
 * transport. The rename and list fixtures build on the basic one and share its sink and reporter,
 * so counts add up within a test. A custom resolver must be set before the service is built, and a
 * hook that captures locals must be cleared before they die.
 */
#include "orvel-drive/client/proxy/api/service.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "orvel-drive/client/proxy/mountrouter.h"
#include "orvel-drive/client/proxy/transport/stub_transport_test.h"
#include "orvel-drive/client/proxy/trashops/proxy_world_test.h"

namespace orveldrive::api {
namespace {

using testworld::kVolume;

// Keeps a copy of each finished request record. The lock is needed because a record is reported by
// whichever task finishes the operation, which for a body may be a reading or a closing task.
class RecordingSink final : public metricreporter::Sink {
 public:
  void Report(const metricreporter::Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  }
  // Returns a snapshot, so a test may loop over it without the lock. Records reported later are
  // not in it; call it again after the next operation.
  std::vector<metricreporter::Record> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<metricreporter::Record> records_;
};

// Plays both reporter roles and keeps their events apart: events_ holds what was queued,
// confirmed_ what was sent synchronously. A test can therefore tell by which of the two ways an
// operation announced itself.
class RecordingReporter final : public EventReporter, public ConfirmedReporter {
 public:
  void Report(const base::Context&, apiclient::ChangeEvent e) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<apiclient::ChangeEvent> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The base class returns null here, meaning that no synchronous send is offered. Returning this
  // object makes the synchronous send available to renames.
  ConfirmedReporter* AsConfirmedReporter() override { return this; }
  base::Error ReportConfirmed(const base::Context&, const apiclient::ChangeEvent& e) override {
    std::lock_guard lock(mu_);
    // A refusal works once: the flag is cleared under the same lock that reads it, so the next
    // attempt succeeds. The refused event is not stored, and Confirmed() therefore counts accepted
    // events only, which the retry tests rely on.
    if (refuse_next_) {
      refuse_next_ = false;
      return base::Errorf("backend refused the event");
    }
    confirmed_.push_back(e);
    return {};
  }
  void RefuseNextConfirmation() {
    std::lock_guard lock(mu_);
    refuse_next_ = true;
  }
  std::vector<apiclient::ChangeEvent> Confirmed() const {
    std::lock_guard lock(mu_);
    return confirmed_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<apiclient::ChangeEvent> events_;
  std::vector<apiclient::ChangeEvent> confirmed_;
  bool refuse_next_ = false;
};

// Lets the service's router interface be served by the proxy's mount router. It shares ownership
// of that router, so the mount table lives as long as the service's configuration.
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
  // Success becomes {200, ""}, so one table can hold good and bad rows alike. The S3 form is
  // looked for first, then the backend form, and other errors fall back to the transport's status
  // and the full text. A hidden path gives {404, "NoSuchKey"}, while a missing key gives {40000,
  // "key required"}, where the second part is the message and not a code.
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

// The test framework builds a new fixture object for each test, so stored objects, faults, hooks,
// records and events do not carry over from one test to another. Inside one test they do.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w_.Mount({{"ro", {{"readonly", "true"}}}, {"repo", {{"git_dir", "cfg"}}}, {"hid", {{"hidden", "true"}}}},
             testworld::RewriteRules("sec", "L2/sec"));
    svc_ = Make(1, sink_);
  }

  // Builds a service whose mount "main" leads to the test volume. Each call replaces policy_ and
  // vm_ with those of the newest service, while routers_ grows, so routers_.front() stays the
  // router of the first call. A test that mixes them after a second call would change one service
  // and look at another.
  std::shared_ptr<Service> Make(int32_t scene, std::shared_ptr<metricreporter::Sink> sink,
                                std::shared_ptr<transport::Transport> tx = nullptr) {
    // The scene shows up in the author a put writes: scene 1 gives "device-d1" and scene 2
    // "cloud-d1", both ending in the device id set here.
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
    // The router takes its routes from this manager. A test can later put a changed copy of the
    // route into the same manager, and "main" then leads to the changed one without a new service.
    vm->PutRoute(rt);
    auto router = std::make_shared<proxy::MountRouter>(proxy::SourceFromManager(vm));
    router->Put("main", kVolume, false);
    Config c;
    // resolver_ is read only at this point. Setting it later has no effect on a service that
    // already exists, including the one SetUp made.
    c.Resolver = resolver_ ? resolver_ : ResolverFrom(w_.res);
    c.Router = std::make_shared<RouterAdapter>(router);
    c.VM = vm;
    // A given transport replaces the service's own one only. The trash operations below keep the
    // world's transport and resolver, so a tree delete still works on the fake storage.
    c.Tx = tx ? tx : w_.tx;
    c.Reporter = reporter_;
    c.Trash = TrashFrom(std::make_shared<trashops::Ops>(trashops::ResolverFrom(w_.res),
                                                        trashops::APIFromClient(w_.api), w_.tx,
                                                        trashops::Options{.Cloud = false}));
    // The local policy hides the root "shared", which the tables use as their hidden path. The
    // store is kept in policy_ so that a test can swap the policy while the service runs.
    c.Policy = accesspolicy::NewStore(std::make_shared<const accesspolicy::Policy>(accesspolicy::ForLocal()));
    policy_ = c.Policy;
    vm_ = vm;
    // Capacity is asked of the fake backend, so a test steers it with SetUploadAllowed or with a
    // scripted answer.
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
    // The request only points at the body, so b must live until Put returns, which it does here.
    // Size has to match the body and is read from the string after b was made, which is why the
    // string is not moved into b.
    base::MemoryBody b(body);
    PutRequest req{.Bucket = "main", .Key = key, .Body = &b, .Size = static_cast<int64_t>(body.size()),
                   .Meta = std::move(meta)};
    return (svc ? svc : svc_.get())->Put(Bg(), req);
  }
  transport::Meta StoredMeta(const std::string& key) {
    // Reads through svc_ even when another service wrote the object, as both share one storage.
    // EXPECT is used because ASSERT cannot leave a function that returns a value; after a failed
    // head the test goes on with an empty map.
    auto h = svc_->Head(Bg(), {.Bucket = "main", .Key = key});
    EXPECT_TRUE(h.ok()) << h.error().text();
    return h.ok() ? h->Meta : transport::Meta{};
  }

  // Declared first and so destroyed last: the services and managers declared below use the world's
  // storage, resolver and backend client.
  testworld::ProxyWorld w_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<RecordingReporter> reporter_ = std::make_shared<RecordingReporter>();
  std::vector<std::shared_ptr<proxy::MountRouter>> routers_;
  std::shared_ptr<Service> svc_;
  std::shared_ptr<Resolver> resolver_;  // when set, Make uses it
  std::shared_ptr<const accesspolicy::Store> policy_;
  std::shared_ptr<volumemanager::Manager> vm_;
};

// The objects are stored beforehand so that a refusal can be told from a plain miss: "shared/x"
// does exist in storage, and its 404 comes from the policy. Reads of "repo" answer 409 just as
// writes do, while "ro" refuses only the put.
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
    // The prefix "vol7/" takes 5 bytes, so n = 1001 needs a logical key of 996. The segments grow
    // it to 200, 401, 602 and 803 bytes, and the last one adds a slash and 192 bytes: 996.
    // Segments stay below the 240-byte name limit, or that check would refuse the key instead of
    // the one for the whole length.
    std::string k;
    while (k.size() < n - 5) k += (k.empty() ? "" : "/") + std::string(std::min<size_t>(200, n - 5 - k.size() - !k.empty()), 'k');
    return k;
  };
  // Checks the helper itself, 1001 - 5 = 996. With a wrong length the two rows on the key limit
  // would prove nothing.
  ASSERT_EQ(key_of_physical(1001).size(), 996u);

  struct Case {
    const char* op;
    std::string bucket, key;
    int status;
    std::string code;
  };
  // Both length limits are tested on each side of the edge: a name of 240 bytes passes and one of
  // 241 fails; a physical key of 1000 bytes passes and one of 1001 fails. The second limit counts
  // the volume's prefix, so the logical key may have 995 bytes here.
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
      // A body that was handed out has to be closed by its receiver; closing it also finishes the
      // record of that get.
      if (r.ok()) EXPECT_FALSE(r->Body->Close());
      got = Outcome(r);
    } else {
      // Any op other than "head" and "get" ends here, so a misspelt one would run as a put.
      base::MemoryBody b("x");
      got = Outcome(svc_->Put(Bg(), {.Bucket = c.bucket, .Key = c.key, .Body = &b, .Size = 1}));
    }
    EXPECT_EQ(got, std::make_pair(c.status, c.code));
  }
  EXPECT_TRUE(w_.Exists("vol7/d/" + seg240));
  // The refused name must leave nothing behind: the length is checked before anything is written.
  EXPECT_FALSE(w_.Exists("vol7/d/" + seg241));
}

TEST_F(ServiceTest, PutWithoutBodyIsRefusedFirst) {
  // The bucket is not mounted either, which alone would give 404 NoSuchKey as for "other" in the
  // guard table. Getting "body required" shows that the body is checked before the volume is
  // routed.
  EXPECT_EQ(Outcome(svc_->Put(Bg(), {.Bucket = "nowhere", .Key = "k"})), std::make_pair(40000, std::string("body required")));
}

TEST_F(ServiceTest, GetRecordsTheBytesItDelivered) {
  w_.Store("vol7/f", std::string(100, 'z'));
  {
    auto r = svc_->Get(Bg(), {.Bucket = "main", .Key = "f"});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(sink_->Records().empty());  // the body owns the record
    EXPECT_EQ(transport::ReadAll(*r->Body).size(), 100u);
    // A read past the end returns 0 bytes and must not change the count, and the second Close must
    // not add a record. The totals below, 100 bytes and two records, depend on both.
    char c;
    EXPECT_EQ(r->Body->Read(&c, 1).n, 0u);
    EXPECT_FALSE(r->Body->Close());
    EXPECT_FALSE(r->Body->Close());
  }
  {
    auto r = svc_->Get(Bg(), {.Bucket = "main", .Key = "f"});
    ASSERT_TRUE(r.ok());
    // A read may return less than asked for, hence the loop. Each round asks only for the rest, 10
    // - got, so exactly 10 of the 100 bytes are taken before the close.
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
    // This holds for the second body too: closing before the end is a success with fewer bytes,
    // not an error.
    EXPECT_TRUE(rec.Success);
    EXPECT_EQ(rec.ErrorType, "none");
  }
  // The count is what was delivered to the reader, not the object's length: the second record says
  // 10 though the object has 100 bytes.
  EXPECT_EQ(recs[0].ResponseBytes, 100);
  EXPECT_EQ(recs[1].ResponseBytes, 10);
}

// A body read by one task and closed by another ends its record once.
TEST_F(ServiceTest, BodyReadAndClosedFromTwoTasksRecordsOnce) {
  auto stub = std::make_shared<transport::StubTransport>();
  // At 512 bytes a read, 64 KiB takes at least 128 reads, which gives the close a chance to land
  // in the middle. When it lands depends on scheduling, so the test repeats it with 40 bodies.
  stub->body_size = 64 * 1024;
  auto svc = Make(1, sink_, stub);
  constexpr int kBodies = 40;
  for (int i = 0; i < kBodies; ++i) {
    auto r = svc->Get(Bg(), {.Bucket = "main", .Key = "f"});
    ASSERT_TRUE(r.ok());
    base::Body* body = r->Body.get();
    auto reader = std::async(std::launch::async, [body] {
      char buf[512];
      // Runs until Read reports an error, so it ends only if both the end of the data and a close
      // by the other task show up as one.
      while (!body->Read(buf, sizeof buf).err) {
      }
    });
    auto closer = std::async(std::launch::async, [body] { body->Close(); });
    // Both tasks use a raw pointer into r, so they must be done before this round ends and r
    // destroys the body.
    reader.get();
    closer.get();
  }
  auto recs = sink_->Records();
  ASSERT_EQ(recs.size(), size_t(kBodies));
  for (const auto& rec : recs) {
    ASSERT_TRUE(rec.ResponseBytes.has_value());
    // Only an upper bound can be checked, as the close may cut the reading off at any point. What
    // matters is one record per body, with its byte count set.
    EXPECT_LE(*rec.ResponseBytes, 64 * 1024);
  }
}

TEST_F(ServiceTest, OuterSpanGetsTheVolumeAndNoRecordOfItsOwn) {
  w_.Store("vol7/f", "abc");
  // The span gets a raw pointer to this sink, so the sink must outlive it. Declaring the sink
  // first ensures that.
  auto outer_sink = std::make_shared<RecordingSink>();
  auto span = metricreporter::NewSpan({}, outer_sink.get());
  const base::Context ctx = metricreporter::WithSpan(Bg(), span);
  ASSERT_TRUE(svc_->Head(ctx, {.Bucket = "main", .Key = "f"}).ok());
  auto r = svc_->Get(ctx, {.Bucket = "main", .Key = "f"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(transport::ReadAll(*r->Body), "abc");
  EXPECT_FALSE(r->Body->Close());
  EXPECT_TRUE(sink_->Records().empty());
  // The span belongs to the test, which finishes it after both operations. One record results for
  // the head and the get together, and it carries the volume the service set on the span.
  ASSERT_TRUE(span->Finish());
  ASSERT_EQ(outer_sink->Records().size(), 1u);
  EXPECT_EQ(outer_sink->Records()[0].VolumeID, kVolume);
}

TEST_F(ServiceTest, WithoutASinkEverythingWorks) {
  // A null sink turns the records off without changing any result. The fixture's own sink stays
  // empty, because this service was never given it.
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
  // The hook answers HEAD itself with an expired deadline; nullopt lets other requests go on to
  // the storage. It captures nothing, so it may stay set until the fixture ends.
  w_.storage.hooked->SetBefore([](const base::Context&, zorb::Request& req) -> std::optional<base::Result<zorb::Response>> {
    if (req.method != "HEAD") return std::nullopt;
    return base::Result<zorb::Response>(base::Wrap(base::DeadlineExceeded, "head"));
  });
  auto r = svc_->Head(Bg(), {.Bucket = "main", .Key = "t"});
  ASSERT_FALSE(r.ok());
  // The timeout must still be recognisable after passing through the service. Turned into a 404,
  // it would tell the caller that an existing object is gone.
  EXPECT_TRUE(transport::ReportsTimeout(r.error())) << r.error().text();
  ASSERT_EQ(sink_->Records().size(), 1u);
  EXPECT_EQ(sink_->Records()[0].ErrorType, "timeout");
}

TEST_F(ServiceTest, GetKeepsEveryFailureButNotFound) {
  w_.Store("vol7/g");
  // Must exist before the first get, since the counts at the end cover all four failures: 404,
  // 403, 503 and the timeout.
  transport::LogCapture log;
  EXPECT_EQ(Outcome(svc_->Get(Bg(), {.Bucket = "main", .Key = "nothing"})).first, 404);
  w_.storage.fake->faults().Add(fake_zorb::ErrorFault("GET", "vol7/g", 403, "AccessDenied", "", -1));
  EXPECT_EQ(transport::StatusCode(svc_->Get(Bg(), {.Bucket = "main", .Key = "g"}).error()), 403);
  // Cleared before the next fault on the same key is added, so that the 403 cannot answer in place
  // of the 503.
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
  // One line for each failed get, the plain 404 included. Each also names the storage bucket, so
  // the log shows the physical place next to the mount name.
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
  // The service adds an author when the key is absent or its value is empty, and otherwise keeps
  // the caller's. The lookup is case-sensitive: "Author" does not count as "author", so the last
  // row sends both.
  const std::vector<Case> cases = {
      {{{"client-op-id", "op-1"}}, {{"client-op-id", "op-1"}, {"author", "device-d1"}}},
      {{{"author", "someone"}}, {{"author", "someone"}}},
      {{{"author", ""}}, {{"author", "device-d1"}}},
      {{{"Author", "other"}}, {{"Author", "other"}, {"author", "device-d1"}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Put("m", "v", c.meta, svc.get()).ok());
    EXPECT_EQ(stub->last_put.Meta, c.sent);
    // A put that names no condition must reach the transport without one, or plain overwrites
    // would start to fail.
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
  // Ten bytes are read and then the close fails. The close error reaches the caller and also
  // becomes the record's outcome, so Success is false although the reads went well; the bytes read
  // so far are still counted. The second Close adds no record.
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
  // Capacity is checked before the upload: a refused volume answers 507 and the storage never sees
  // the object.
  EXPECT_EQ(Outcome(Put("q1")), std::make_pair(507, std::string("InsufficientStorage")));
  EXPECT_FALSE(w_.Exists("vol7/q1"));
  w_.backend.proxy().SetUploadAllowed(kVolume, true);

  // A check that fails is not a refusal. The backend's error is logged and the write allowed, so a
  // backend outage does not stop uploads.
  w_.backend.Script(fake_backend::kUsageCheckPath, fake_backend::Answer::Code(40000, "bad"));
  ASSERT_TRUE(Put("q2").ok());
  EXPECT_EQ(log.Count("[proxy.api] check capacity failed; allow. volume_id=7"), 1u);
  EXPECT_TRUE(w_.Exists("vol7/q2"));

  w_.storage.fake->faults().Add(fake_zorb::ErrorFault("PUT", "vol7/q3", 400, "InvalidRequest"));
  EXPECT_FALSE(Put("q3").ok());

  auto events = reporter_->Events();
  // Of the three puts only "q2" is announced: "q1" was refused by the capacity check and "q3" by
  // the storage. An event follows a completed write only, and it names the object by its physical
  // key.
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
  // The refused put must leave "two" in place. The next put proves it, since it succeeds with the
  // etag that the second put returned.
  auto stale = svc_->Put(Bg(), {.Bucket = "main", .Key = "o", .Body = &b, .Size = 5, .IfMatch = "\"nope\""});
  EXPECT_EQ(Outcome(stale), std::make_pair(412, std::string("PreconditionFailed")));
  base::MemoryBody c("four");
  EXPECT_TRUE(svc_->Put(Bg(), {.Bucket = "main", .Key = "o", .Body = &c, .Size = 4, .IfMatch = second->ETag}).ok());
}

TEST_F(ServiceTest, RacingCreateOnlyPutsOneWins) {
  // Each call has its own body object, so the two tasks share only the service, which allows
  // concurrent calls.
  auto create = [&](std::string body) {
    base::MemoryBody b(body);
    return Outcome(svc_->Put(Bg(), {.Bucket = "main", .Key = "race", .Body = &b,
                                    .Size = static_cast<int64_t>(body.size()), .ForbidOverwrite = true}));
  };
  auto a = std::async(std::launch::async, create, "A");
  auto b = std::async(std::launch::async, create, "B");
  std::vector<std::pair<int, std::string>> got = {a.get(), b.get()};
  // Either task may win. Sorting puts the 200 before the 412, so the checks do not depend on which
  // one it was.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got[0].first, 200);
  EXPECT_EQ(got[1], std::make_pair(412, std::string("PreconditionFailed")));
  // One version means the loser wrote nothing, not even for a moment before the winner.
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
  // The order of the last two rows matters: the wrong etag must be refused while "file" still
  // exists, and the row after it deletes the object with the etag that Store returned.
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
  // The backend reports one object deleted and one failed. A directory delete that is only partly
  // done must be an error, not Deleted = true.
  w_.backend.Script(fake_backend::kDeviceDeletePath,
                    fake_backend::Answer::JSON({{"code", 0}, {"success_count", 1}, {"failed_count", 1}}));
  EXPECT_EQ(Outcome(svc_->Delete(Bg(), {.Bucket = "main", .Key = "dir/"})),
            std::make_pair(500, std::string("InternalError")));
  // Deletes queue no change event with the reporter, whether they succeed or fail.
  EXPECT_TRUE(reporter_->Events().empty());
  // Nothing the tree delete refused reached the backend.
  EXPECT_EQ(w_.DeviceDeletes().size(), 2u);
}

}  // namespace

namespace {

class RenameTest : public ServiceTest {
 protected:
  base::Result<RenameResponse> Rename(RenameRequest req) {
    // Only an empty bucket is replaced by "main". A blank one, " ", goes through unchanged, which
    // the refusal table needs for its "source bucket/key required" row.
    if (req.Bucket.empty()) req.Bucket = "main";
    if (req.SourceBucket.empty()) req.SourceBucket = "main";
    return svc_->Rename(Bg(), req);
  }
  // Copies the fake was asked for onto the storage key.
  size_t CopiesTo(const std::string& key) const {
    // Counts the requests since the last ClearRequests, whether the storage granted them or not. A
    // copy is a PUT with a copy-source header, whose name is compared without regard to case. The
    // key is matched as a part of the target, so "vol7/t1" would also count a copy to "vol7/t10";
    // use keys that do not begin with one another.
    size_t n = 0;
    for (const auto& r : w_.storage.fake->Requests()) {
      if (r.method != "PUT" || r.target.find("/" + key) == std::string::npos) continue;
      for (const auto& [name, value] : r.headers) {
        if (base::EqualFoldASCII(name, "x-zorb-copy-source")) ++n;
      }
    }
    return n;
  }
  std::string Current(const std::string& key) const {
    auto v = w_.storage.fake->Versions("b-1", key);
    return v.empty() ? "<none>" : fake_zorb::Server::Content(*v.back());
  }
};

TEST_F(RenameTest, MovesTheObjectWithExactlyTheRenameMetadataAndAConfirmedEvent) {
  ASSERT_TRUE(Put("a", "body", {{"colour", "red"}}).ok());
  auto r = Rename({.Key = "b", .SourceKey = "a", .ClientOpID = "op-1"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(w_.Exists("vol7/a"));
  EXPECT_EQ(Current("vol7/b"), "body");
  EXPECT_EQ(r->Size, 4);
  const transport::Meta meta = StoredMeta("b");
  // The rename's four keys and the author, nothing else: the source's own "colour" is not carried
  // over. The four keys say which operation made the copy and from which key, volume and etag, and
  // that is how a retry knows its own copy.
  EXPECT_EQ(meta.size(), 5u);
  EXPECT_EQ(meta.count("colour"), 0u);
  EXPECT_EQ(meta.at("orvel-rename-client-op-id"), "op-1");
  EXPECT_EQ(meta.at("orvel-rename-source-key"), "vol7/a");
  EXPECT_EQ(meta.at("orvel-rename-source-volume-id"), "7");
  EXPECT_FALSE(meta.at("orvel-rename-source-etag").empty());
  EXPECT_FALSE(meta.at("author").empty());
  // A rename is announced by the synchronous send, so its event is in Confirmed() and not in
  // Events().
  const auto events = reporter_->Confirmed();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].EventType, apiclient::kEventRenamed);
  EXPECT_EQ(events[0].ObjectKey, "vol7/b");
  EXPECT_EQ(events[0].OriginKey, "vol7/a");
  EXPECT_EQ(events[0].OriginVolumeID, kVolume);
  EXPECT_EQ(events[0].VolumePrefix, "vol7");
  EXPECT_EQ(events[0].ETag, r->ETag);
  EXPECT_EQ(CopiesTo("vol7/b"), 1u);
}

// Each half-done state, then a retry with the same operation id: no second
// copy, one confirmed event.
TEST_F(RenameTest, RetryFinishesEachHalfDoneState) {
  struct Case {
    std::string src, dst;
    std::function<void()> fail;
  };
  // The two rows stop the rename at different points. In the first the copy exists and the source
  // does too. In the second the source is already deleted and only the event is missing, so the
  // retry has nothing but the target's metadata to go by.
  const std::vector<Case> cases = {
      {"s1", "t1",  // the source delete fails after the copy
       [this] { w_.storage.fake->faults().Add(fake_zorb::ErrorFault("DELETE", "vol7/s1", 403, "AccessDenied")); }},
      {"s2", "t2", [this] { reporter_->RefuseNextConfirmation(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    // The copy count below is per row. The confirmed events cannot be cleared, so their number is
    // taken before the rename and compared as a difference.
    w_.storage.fake->http().ClearRequests();
    ASSERT_TRUE(Put(c.src, "body").ok());
    const size_t confirmed_before = reporter_->Confirmed().size();
    c.fail();
    auto first = Rename({.Key = c.dst, .SourceKey = c.src, .ClientOpID = "op-" + c.src});
    ASSERT_FALSE(first.ok());
    auto retry = Rename({.Key = c.dst, .SourceKey = c.src, .ClientOpID = "op-" + c.src});
    ASSERT_TRUE(retry.ok()) << retry.error().text();
    EXPECT_FALSE(w_.Exists("vol7/" + c.src));
    EXPECT_EQ(Current("vol7/" + c.dst), "body");
    EXPECT_EQ(CopiesTo("vol7/" + c.dst), 1u);
    EXPECT_EQ(reporter_->Confirmed().size(), confirmed_before + 1);
    // The retry copied nothing, yet it must answer with the size and etag of the finished target,
    // as the first attempt would have done.
    EXPECT_EQ(retry->Size, 4);
    EXPECT_EQ(reporter_->Confirmed().back().ETag, retry->ETag);
  }
}

TEST_F(RenameTest, ConfirmationFailureIsReportedWithItsCause) {
  ASSERT_TRUE(Put("a").ok());
  reporter_->RefuseNextConfirmation();
  auto r = Rename({.Key = "b", .SourceKey = "a", .ClientOpID = "op-3"});
  ASSERT_FALSE(r.ok());
  // The object has already moved when this error comes back. The caller has to repeat the rename
  // with the same operation id to get the event sent.
  EXPECT_EQ(r.error().text(), "report rename change: backend refused the event");
}

TEST_F(RenameTest, WithoutOperationIdNothingIsRecovered) {
  ASSERT_TRUE(Put("a", "body").ok());
  w_.storage.fake->faults().Add(fake_zorb::ErrorFault("DELETE", "vol7/a", 403, "AccessDenied"));
  ASSERT_FALSE(Rename({.Key = "b", .SourceKey = "a"}).ok());
  // The key is written even without an operation id, with an empty value. An empty id must not
  // count as a match, or any rename without one could take another's copy for its own.
  EXPECT_EQ(StoredMeta("b").at("orvel-rename-client-op-id"), "");
  // The retry copies again and finishes; a target-must-not-exist retry is
  // refused by the copy.
  EXPECT_EQ(Outcome(Rename({.Key = "b", .SourceKey = "a", .TargetMustNotExist = true})).first, 412);
  EXPECT_TRUE(w_.Exists("vol7/a"));
}

TEST_F(RenameTest, TargetMustNotExistFinishesOnlyItsOwnEarlierCopy) {
  ASSERT_TRUE(Put("a", "body").ok());
  w_.storage.fake->faults().Add(fake_zorb::ErrorFault("DELETE", "vol7/a", 403, "AccessDenied"));
  ASSERT_FALSE(Rename({.Key = "b", .SourceKey = "a", .TargetMustNotExist = true, .ClientOpID = "op-4"}).ok());
  auto again = Rename({.Key = "b", .SourceKey = "a", .TargetMustNotExist = true, .ClientOpID = "op-4"});
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_FALSE(w_.Exists("vol7/a"));

  // "c" was written by a plain put and has none of the rename's metadata, so "op-5" cannot claim
  // it. The copy's condition refuses the rename with 412, and both objects keep their content.
  ASSERT_TRUE(Put("c", "other").ok());
  ASSERT_TRUE(Put("d", "mine").ok());
  auto onto_other = Rename({.Key = "c", .SourceKey = "d", .TargetMustNotExist = true, .ClientOpID = "op-5"});
  EXPECT_EQ(Outcome(onto_other).first, 412);
  EXPECT_EQ(Current("vol7/c"), "other");
  EXPECT_EQ(Current("vol7/d"), "mine");
}

TEST_F(RenameTest, CapitalisedMetadataKeysStillMatch) {
  auto src = w_.storage.fake->Seed("b-1", "vol7/a", "body");
  ASSERT_TRUE(src.ok());
  fake_zorb::ObjectAttributes attrs;
  // Looks like the finished copy of "op-6" with the key names in other cases, as metadata names
  // may come back from storage in a different case. The etag must be the source's real one, since
  // the copy has to belong to this very state of the source.
  attrs.meta = {{"ORVEL-RENAME-CLIENT-OP-ID", "op-6"},
                {"Orvel-Rename-Source-Key", "vol7/a"},
                {"ORVEL-RENAME-SOURCE-VOLUME-ID", "7"},
                {"ORVEL-RENAME-SOURCE-ETAG", (*src)->etag}};
  ASSERT_TRUE(w_.storage.fake->Seed("b-1", "vol7/b", "body", attrs).ok());
  w_.storage.fake->http().ClearRequests();
  auto r = Rename({.Key = "b", .SourceKey = "a", .ClientOpID = "op-6"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  // No copy at all: the seeded target was recognised, and only the delete of the source was left
  // to do.
  EXPECT_EQ(CopiesTo("vol7/b"), 0u);
  EXPECT_FALSE(w_.Exists("vol7/a"));
}

// The source changes between the copy and its delete: the copy is taken
// back, and an object the copy replaced is current again.
TEST_F(RenameTest, SourceChangedAfterTheCopyUndoesOnlyTheCopy) {
  struct Case {
    std::string src, dst;
    bool prior_target;
  };
  for (const Case& c : {Case{"a1", "b1", true}, Case{"a2", "b2", false}}) {
    SCOPED_TRACE(c.dst);
    ASSERT_TRUE(Put(c.src, "new").ok());
    std::string prior_etag;
    if (c.prior_target) {
      auto p = Put(c.dst, "prior");
      ASSERT_TRUE(p.ok());
      prior_etag = p->ETag;
    }
    bool changed = false;
    w_.storage.hooked->SetBefore([&](const base::Context&, zorb::Request& req)
                                     -> std::optional<base::Result<zorb::Response>> {
      // Changes the source just before the rename's first DELETE is carried out, so its etag
      // condition no longer holds. The flag limits this to one change; without it each further
      // DELETE would seed the source again.
      if (req.method == "DELETE" && !changed) {
        changed = true;
        EXPECT_TRUE(w_.storage.fake->Seed("b-1", "vol7/" + c.src, "changed").ok());
      }
      return std::nullopt;
    });
    // Exactly one target condition is set in each row: the prior etag when a target exists,
    // otherwise that none may exist.
    auto r = Rename({.Key = c.dst, .SourceKey = c.src, .TargetIfMatch = prior_etag,
                     .TargetMustNotExist = !c.prior_target, .ClientOpID = "op-7"});
    // The hook refers to variables of this loop round, so it must be gone before they are.
    w_.storage.hooked->SetBefore(nullptr);
    EXPECT_EQ(Outcome(r).first, 412) << (r.ok() ? "" : r.error().text());
    EXPECT_EQ(Current("vol7/" + c.src), "changed");
    // Taking the copy back depends on what it replaced: "b1" shows "prior" again, and "b2", which
    // did not exist before, is left with no version.
    EXPECT_EQ(Current("vol7/" + c.dst), c.prior_target ? "prior" : "<none>");
  }
}

// The source is gone when its delete comes (another device moved or
// deleted it after the copy, or a first delete went through and its answer
// was lost): the copy stands, and the rename ends as a retry with its
// operation id would end it, announced, instead of leaving an object that
// no change event names.
TEST_F(RenameTest, SourceGoneBeforeItsDeleteFinishesTheRename) {
  ASSERT_TRUE(Put("a", "body").ok());
  bool taken = false;
  w_.storage.hooked->SetBefore([&](const base::Context&, zorb::Request& req)
                                   -> std::optional<base::Result<zorb::Response>> {
    if (req.method == "DELETE" && !taken) {
      taken = true;
      // Removes the source straight in the fake's store, before the service's own DELETE goes on,
      // which then finds nothing. Unlike a changed source, a missing one does not undo the copy:
      // undoing it would lose the only copy of the data.
      EXPECT_GT(w_.storage.fake->store().Delete("b-1", "vol7/a", ""), 0u);
    }
    return std::nullopt;
  });
  auto r = Rename({.Key = "b", .SourceKey = "a", .TargetMustNotExist = true, .ClientOpID = "op-8"});
  w_.storage.hooked->SetBefore(nullptr);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(Current("vol7/b"), "body");
  EXPECT_FALSE(w_.Exists("vol7/a"));
  const auto events = reporter_->Confirmed();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].EventType, apiclient::kEventRenamed);
  EXPECT_EQ(events[0].ObjectKey, "vol7/b");
  EXPECT_EQ(events[0].OriginKey, "vol7/a");
  EXPECT_EQ(events[0].ETag, r->ETag);
}

TEST_F(RenameTest, RefusalTable) {
  w_.Store("vol7/ro/f");
  ASSERT_TRUE(Put("f").ok());
  const std::string seg241(241, 's');
  struct Case {
    RenameRequest req;
    int status;
    std::string code;
  };
  // Both sides pass the guard. A read-only source is refused as well as a read-only target,
  // because a rename deletes its source. The rows share the source "f", so each refusal must leave
  // it in place for the next one.
  const std::vector<Case> cases = {
      {{.Key = "b", .SourceBucket = " ", .SourceKey = "f"}, 40000, "source bucket/key required"},
      {{.Key = "b", .SourceKey = "  "}, 40000, "source bucket/key required"},
      {{.Key = "f", .SourceKey = "f"}, 40000, "rename source and target must differ"},
      {{.Key = "x", .SourceKey = "ro/f"}, 403, "AccessDenied"},
      {{.Key = "ro/g", .SourceKey = "f"}, 403, "AccessDenied"},
      {{.Key = "d/" + seg241, .SourceKey = "f"}, 40000, "file or directory name exceeds 240 bytes"},
      {{.Key = "b", .SourceKey = "missing"}, 404, "NoSuchKey"},
      {{.Key = "b", .SourceKey = "f", .SourceIfMatch = "\"nope\""}, 412, "PreconditionFailed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.Key.substr(0, 20) + " <- " + c.req.SourceKey);
    EXPECT_EQ(Outcome(Rename(c.req)), std::make_pair(c.status, c.code));
  }
  EXPECT_TRUE(w_.Exists("vol7/f"));
}

TEST_F(RenameTest, SourceIfMatchComparesQuotedAndUnquoted) {
  auto p = Put("f");
  ASSERT_TRUE(p.ok());
  // The etag is passed without quotes and with spaces around it, so the rename succeeds only if
  // both sides are normalised before they are compared.
  auto r = Rename({.Key = "g", .SourceKey = "f", .SourceIfMatch = " " + NormalizeETag(p->ETag) + " "});
  EXPECT_TRUE(r.ok()) << r.error().text();
  // Trimming the spaces leaves \"\"abc\", and then all quotes at both ends go, not just one pair:
  // abc.
  EXPECT_EQ(NormalizeETag(" \"\"abc\" "), "abc");
}

TEST_F(RenameTest, WithoutConditionalMoverIsNotImplemented) {
  auto stub = std::make_shared<transport::StubTransport>();
  stub->m = false;
  auto svc = Make(1, sink_, stub);
  ASSERT_TRUE(Put("f").ok());
  // Without conditional copies and deletes the service refuses with 501. It does not fall back to
  // a plain copy and delete, which could overwrite or remove a change made in between.
  EXPECT_EQ(Outcome(svc->Rename(Bg(), {.Bucket = "main", .Key = "g", .SourceBucket = "main", .SourceKey = "f"})),
            std::make_pair(501, std::string("NotImplemented")));
}

TEST_F(RenameTest, DirectoryRenameMovesOnlyTheMarker) {
  w_.Store("vol7/a/", "");
  w_.Store("vol7/a/child");
  // The keys are given without a slash; IsDir makes them name the marker objects "a/" and "b/".
  // Objects below the directory are separate and stay under "a/".
  auto r = Rename({.Key = "b", .SourceKey = "a", .ClientOpID = "op-8", .IsDir = true});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(w_.Exists("vol7/a/"));
  EXPECT_TRUE(w_.Exists("vol7/b/"));
  EXPECT_TRUE(w_.Exists("vol7/a/child"));
  EXPECT_FALSE(w_.Exists("vol7/b/child"));
}

}  // namespace

namespace {

// The real resolver, but the root directory maps to two physical prefixes.
class TwoPrefixResolver final : public Resolver {
 public:
  explicit TwoPrefixResolver(std::shared_ptr<Resolver> inner) : inner_(std::move(inner)) {}
  std::optional<std::vector<viewrule::Entry>> ApplyOverlay(int64_t v, std::vector<viewrule::Entry> e) const override {
    return inner_->ApplyOverlay(v, std::move(e));
  }
  std::optional<resolver::AccessDecision> CheckAccess(int64_t v, std::string_view l) const override {
    return inner_->CheckAccess(v, l);
  }
  std::optional<std::vector<std::string>> LogicalDirToPrefixes(int64_t, std::string_view) const override {
    // Any directory of any volume maps to these two, relative to the volume's own prefix, so the
    // objects lie under "vol7/p1/" and "vol7/p2/". The optional capabilities are not passed on, so
    // git roots and the snapshot generation are unknown to a service using this resolver.
    return std::vector<std::string>{"p1/", "p2/"};
  }
  std::optional<std::string> PhysicalKeyForAccess(int64_t v, std::string_view l,
                                                  const resolver::AccessDecision& d) const override {
    return inner_->PhysicalKeyForAccess(v, l, d);
  }
  std::optional<std::string> PhysicalToLogical(int64_t v, std::string_view p) const override {
    return inner_->PhysicalToLogical(v, p);
  }

 private:
  std::shared_ptr<Resolver> inner_;
};

class ListTest : public ServiceTest {
 protected:
  // Without the rewrite rule: the mount's root is one physical prefix.
  void SetUp() override {
    // Replaces the basic setup instead of adding to it, so "ro" has no attribute here. In "h" only
    // the child "x" is hidden and the directory itself is not, which the effective tree test
    // needs.
    w_.Mount({{"repo", {{"git_dir", "cfg"}}}, {"hid", {{"hidden", "true"}}}, {"h/x", {{"hidden", "true"}}}});
    svc_ = Make(1, sink_);
  }
  std::vector<std::string> Keys(const std::vector<ObjectEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.Type + ":" + e.Key + (e.DirectoryMarker ? "*" : ""));
    return out;
  }
  // Targets of the storage listings since the last clear.
  std::vector<std::string> Listings() const {
    std::vector<std::string> out;
    for (const auto& r : w_.storage.fake->Requests()) {
      // Counts listing pages only; a get of an object is a GET as well but has no list-type
      // parameter.
      if (r.method == "GET" && r.target.find("list-type=2") != std::string::npos) out.push_back(r.target);
    }
    return out;
  }
  // Takes a physical key and writes past the service, so keys the service itself would refuse,
  // such as "vol7/d/../z", can be put in place. A failed ASSERT leaves only this helper, not the
  // test that called it.
  void Seed(const std::string& key) { ASSERT_TRUE(w_.storage.fake->Seed("b-1", key, "x").ok()); }
};

TEST_F(ListTest, DirectoryListingFoldsFiltersAndMarksDirectories) {
  for (const char* k : {"vol7/d/", "vol7/d/f", "vol7/d/a", "vol7/d/a/", "vol7/d/g/h", "vol7/d/../z",
                        "vol7/d/hid", "vol7/shared/s"}) {
    Seed(k);
  }
  auto r = svc_->List(Bg(), {.Bucket = "main", .Prefix = "d"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  // "d/a" exists both as a file and as a directory and is listed once, as the directory. "d/g/h"
  // folds into "d/g/", and the key with ".." is dropped. "d/hid" stays, since the hidden attribute
  // belongs to "hid" at the root and not to the name.
  EXPECT_EQ(Keys(r->Entries), (std::vector<std::string>{"dir:d/*", "dir:d/a/", "file:d/f", "dir:d/g/", "file:d/hid"}));
  EXPECT_FALSE(r->HasMore);

  auto root = svc_->List(Bg(), {.Bucket = "main"});
  ASSERT_TRUE(root.ok()) << root.error().text();
  for (const auto& e : root->Entries) EXPECT_NE(e.Key, "shared/") << "hidden by the policy";
}

TEST_F(ListTest, TrashAndHiddenPathsAnswerAnEmptyPageWithoutStorage) {
  Seed("vol7/.orvel_trash/x");
  Seed("vol7/shared/x");
  for (const char* prefix : {".orvel_trash", ".orvel_trash_1/a", "shared"}) {
    SCOPED_TRACE(prefix);
    w_.storage.fake->http().ClearRequests();
    auto r = svc_->List(Bg(), {.Bucket = "main", .Prefix = prefix});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(r->Entries.empty());
    EXPECT_FALSE(r->HasMore);
    // The answer is given before any storage request, and it is an empty page rather than an
    // error. Requests are cleared for each prefix so that one cannot cover for another.
    EXPECT_TRUE(Listings().empty());
  }
  auto root = svc_->List(Bg(), {.Bucket = "main"});
  ASSERT_TRUE(root.ok());
  for (const auto& e : root->Entries) EXPECT_FALSE(e.Key.starts_with(".orvel_trash")) << e.Key;
}

TEST_F(ListTest, DefaultsOfLimitAndDelimiter) {
  w_.storage.fake->http().ClearRequests();
  ASSERT_TRUE(svc_->List(Bg(), {.Bucket = "main", .Prefix = "d"}).ok());
  auto t = Listings();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_NE(t[0].find("max-keys=200"), std::string::npos) << t[0];
  EXPECT_NE(t[0].find("delimiter=%2F"), std::string::npos) << t[0];
  EXPECT_EQ(Outcome(svc_->List(Bg(), {.Bucket = "main", .Prefix = "a/../b"})),
            std::make_pair(40000, std::string("invalid key")));
  // Listing inside a git-managed tree is refused like any other access there, though the root
  // listing does show the git root itself.
  EXPECT_EQ(Outcome(svc_->List(Bg(), {.Bucket = "main", .Prefix = "repo/x"})).first, 409);
}

// Several physical prefixes page one after the other: every key once.
TEST_F(ListTest, TwoPrefixesPageEveryKeyExactlyOnce) {
  for (int p = 1; p <= 2; ++p) {
    // 450 keys do not divide evenly into pages of 200, so the change from the first prefix to the
    // second falls inside the walk and not on a full page, which is where keys could be lost or
    // repeated.
    for (int i = 0; i < 450; ++i) Seed(fmt::format("vol7/p{}/k{:03}", p, i));
  }
  resolver_ = std::make_shared<TwoPrefixResolver>(ResolverFrom(w_.res));
  auto svc = Make(1, sink_);
  std::map<std::string, int> seen;
  std::string cursor;
  // The limit of 20 pages ends the test if the cursor stops moving on; the count of 900 then fails
  // instead of the loop running for ever.
  for (int pages = 0; pages < 20; ++pages) {
    auto r = svc->List(Bg(), {.Bucket = "main", .Cursor = cursor, .Limit = 200});
    ASSERT_TRUE(r.ok()) << r.error().text();
    for (const auto& e : r->Entries) ++seen[e.Key];
    if (!r->HasMore) break;
    ASSERT_FALSE(r->NextCursor.empty());
    cursor = r->NextCursor;
  }
  EXPECT_EQ(seen.size(), 900u);
  for (const auto& [k, n] : seen) EXPECT_EQ(n, 1) << k;
  EXPECT_EQ(Outcome(svc->List(Bg(), {.Bucket = "main", .Cursor = "orvel-list-v1:!!"})).first, 40000);

  // The flat tree refuses several prefixes, but a bad cursor first.
  auto flat = svc->ListEffectiveTreePage(Bg(), {.Bucket = "main"});
  ASSERT_FALSE(flat.ok());
  EXPECT_TRUE(base::Is(flat.error(), ErrFlatTreeListUnsupported));
  EXPECT_EQ(Outcome(svc->ListEffectiveTreePage(Bg(), {.Bucket = "main", .Cursor = "junk"})),
            std::make_pair(40000, std::string("invalid effective tree cursor")));
}

TEST_F(ListTest, EffectiveTreePagesWithItsCursor) {
  // h holds only a hidden file and is listed; hid is hidden itself.
  for (const char* k : {"vol7/a", "vol7/b/c", "vol7/b/d", "vol7/e/", "vol7/h/x", "vol7/hid/x", "vol7/shared/y",
                        "vol7/f"}) {
    Seed(k);
  }
  std::vector<std::string> all;
  std::string cursor;
  for (int pages = 0; pages < 20; ++pages) {
    auto r = svc_->ListEffectiveTreePage(Bg(), {.Bucket = "main", .Cursor = cursor, .Limit = 2});
    ASSERT_TRUE(r.ok()) << r.error().text();
    for (auto& k : Keys(r->Entries)) all.push_back(k);
    if (!r->HasMore) break;
    ASSERT_TRUE(r->NextCursor.starts_with("orvel-tree-v1:"));
    cursor = r->NextCursor;
  }
  std::sort(all.begin(), all.end());
  // A directory may turn up on more than one page of the flat tree, so repeats are removed before
  // comparing. Only the set of entries is checked here, not that each comes once.
  all.erase(std::unique(all.begin(), all.end()), all.end());
  // "b" has no entry of its own, as its files imply it. "e/" is there through its marker and "h/"
  // because its only object is hidden and would otherwise leave no sign of the directory.
  EXPECT_EQ(all, (std::vector<std::string>{"dir:e/*", "dir:h/", "file:a", "file:b/c", "file:b/d", "file:f"}));

  w_.storage.fake->http().ClearRequests();
  ASSERT_TRUE(svc_->ListEffectiveTreePage(Bg(), {.Bucket = "main"}).ok());
  ASSERT_TRUE(svc_->ListEffectiveTreePage(Bg(), {.Bucket = "main", .Limit = 5000}).ok());
  auto t = Listings();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_NE(t[0].find("max-keys=500"), std::string::npos) << t[0];
  // A limit of 5000 is cut to 1000 and not refused.
  EXPECT_NE(t[1].find("max-keys=1000"), std::string::npos) << t[1];
}

TEST_F(ListTest, EffectiveTreeCursorIsBoundToItsScope) {
  for (int i = 0; i < 4; ++i) Seed(fmt::format("vol7/k{}", i));
  auto first = svc_->ListEffectiveTreePage(Bg(), {.Bucket = "main", .Limit = 2});
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(first->HasMore);
  const std::string cursor = first->NextCursor;
  ASSERT_TRUE(svc_->ListEffectiveTreePage(Bg(), {.Bucket = "main", .Cursor = cursor, .Limit = 2}).ok());

  const std::string body = cursor.substr(std::string("orvel-tree-v1:").size());
  auto raw = base::Base64URLDecode(body);
  ASSERT_TRUE(raw.ok());
  // Each token is wrong in one way: an unknown version, a character outside base64url, JSON that
  // breaks off, an index of 1 where there is one prefix, and a foreign scope. The fourth reuses
  // the scope of the valid cursor, so only its index can be the reason.
  const std::vector<std::string> broken = {
      "orvel-tree-v2:" + body, "orvel-tree-v1:" + body + "*", "orvel-tree-v1:" + base::Base64URLEncode("{\"i\":0,"),
      EncodeEffectiveTreeCursor(1, "x", base::json::parse(*raw)["s"].get<std::string>()),
      EncodeEffectiveTreeCursor(0, "x", "other-scope")};
  for (const auto& c : broken) {
    SCOPED_TRACE(c);
    EXPECT_EQ(Outcome(svc_->ListEffectiveTreePage(Bg(), {.Bucket = "main", .Cursor = c})),
              std::make_pair(40000, std::string("invalid effective tree cursor")));
  }

  // A policy change refuses the cursor; a new listing starts fresh.
  auto p = std::make_shared<accesspolicy::Policy>(accesspolicy::ForLocal());
  p->HiddenRoots.push_back("other");
  // Config holds the store as const because the service only reads it; the cast is there to reach
  // Update. The added root hides nothing that exists, which shows that the cursor is bound to the
  // policy itself and not to its effect on the listing.
  std::const_pointer_cast<accesspolicy::Store>(policy_)->Update(p);
  EXPECT_EQ(Outcome(svc_->ListEffectiveTreePage(Bg(), {.Bucket = "main", .Cursor = cursor})).first, 40000);
  auto fresh = svc_->ListEffectiveTreePage(Bg(), {.Bucket = "main", .Limit = 2});
  ASSERT_TRUE(fresh.ok());

  // So does a change of the readable prefixes.
  volumemanager::VolumeRuntime rt = *routers_.front()->Route("main");
  // A route is shared and const, so the test changes a copy and puts it back under the same
  // volume. The cursor tested next was made after the policy change, so only the prefixes can make
  // it invalid.
  rt.ReadablePrefixes = {"k"};
  vm_->PutRoute(rt);
  EXPECT_EQ(Outcome(svc_->ListEffectiveTreePage(Bg(), {.Bucket = "main", .Cursor = fresh->NextCursor})).first,
            40000);
}

// A refresh of the volume's rules or node attributes moves the resolver's
// snapshot: a cursor of the earlier tree is refused, a new listing starts.
TEST_F(ListTest, EffectiveTreeCursorIsRefusedAfterARuleOrAttributeRefresh) {
  for (int i = 0; i < 4; ++i) Seed(fmt::format("vol7/k{}", i));
  auto cursor_now = [&] {
    // Two of four keys per page, so there is more to list and the cursor is not empty. An empty
    // one would mean the first page and would be accepted after any change.
    auto r = svc_->ListEffectiveTreePage(Bg(), {.Bucket = "main", .Limit = 2});
    EXPECT_TRUE(r.ok() && r->HasMore) << (r.ok() ? "" : r.error().text());
    return r.ok() ? r->NextCursor : std::string();
  };
  const resolver::VolumeRoute route{kVolume, 100, "drive", testworld::kPrefix};

  std::string cursor = cursor_now();
  ASSERT_FALSE(w_.res->RefreshNodeAttributesWithSnapshot(
      route, std::make_shared<const resolver::Attributes>(resolver::Attributes{{"k0", {{"hidden", "true"}}}})));
  EXPECT_EQ(Outcome(svc_->ListEffectiveTreePage(Bg(), {.Bucket = "main", .Cursor = cursor})),
            std::make_pair(40000, std::string("invalid effective tree cursor")));

  // A refresh that brings the same rules keeps the cursor; new rules end it.
  cursor = cursor_now();
  // The backend still has the same rules, so a refresh alone must not end a walk that is under
  // way. The new rule set below takes effect only with the second refresh.
  ASSERT_FALSE(w_.res->RefreshBusinessLine(Bg(), "drive"));
  EXPECT_TRUE(svc_->ListEffectiveTreePage(Bg(), {.Bucket = "main", .Cursor = cursor}).ok());
  w_.backend.proxy().SetRuleSet("drive", testworld::RewriteRules("sec", "L2/sec"));
  ASSERT_FALSE(w_.res->RefreshBusinessLine(Bg(), "drive"));
  // With the rewrite rule the root is no longer one prefix, which the flat tree also refuses. The
  // answer is still about the cursor, because that is checked first.
  EXPECT_EQ(Outcome(svc_->ListEffectiveTreePage(Bg(), {.Bucket = "main", .Cursor = cursor})),
            std::make_pair(40000, std::string("invalid effective tree cursor")));
}

// A storage page that says there is more but gives no token would end the
// walk early: it is an error, not a short tree.
TEST_F(ListTest, EffectiveTreePageWithMoreButNoTokenFails) {
  for (int i = 0; i < 3; ++i) Seed(fmt::format("vol7/k{}", i));
  w_.storage.hooked->SetAfter([](const zorb::Request& req, zorb::Response& resp) {
    if (req.method != "GET" || !resp.body) return;
    // Parsing with exceptions off gives a value that is no object when the body is not JSON, and
    // is_object then skips the change.
    base::json page = base::json::parse(base::ReadUpTo(*resp.body, SIZE_MAX).data, nullptr, false);
    if (page.is_object()) page.erase("NextContinuationToken");
    std::string text = page.dump();
    // The length must fit the shortened page, and it is taken before text is moved into the new
    // body.
    resp.content_length = static_cast<int64_t>(text.size());
    resp.body = std::make_unique<base::MemoryBody>(std::move(text));
  });
  auto r = svc_->ListEffectiveTreePage(Bg(), {.Bucket = "main", .Limit = 2});
  w_.storage.hooked->SetAfter(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "effective tree list bucket=\"main\" prefix=\"vol7/\" returned has_more with empty cursor");
}

// A key with a NUL below a listed directory is never listed, git roots
// without objects of their own are, and readable prefixes narrow the page
// to themselves and their ancestors.
TEST_F(ListTest, DirectoryListingAddsGitRootsAndAppliesReadablePrefixes) {
  for (const char* k : {"vol7/d/keep", "vol7/d/other", "vol7/k1", "vol7/z1"}) Seed(k);
  // The explicit length is needed: built from the literal alone, the string would stop at the NUL
  // and the key would be the ordinary "vol7/d/nul", which would be listed.
  ASSERT_TRUE(w_.storage.fake->Seed("b-1", std::string("vol7/d/nul\0key", 15), "x").ok());
  auto d = svc_->List(Bg(), {.Bucket = "main", .Prefix = "d"});
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(Keys(d->Entries), (std::vector<std::string>{"file:d/keep", "file:d/other"}));

  auto root = svc_->List(Bg(), {.Bucket = "main"});
  ASSERT_TRUE(root.ok()) << root.error().text();
  auto keys = Keys(root->Entries);
  EXPECT_NE(std::find(keys.begin(), keys.end(), "dir:repo/"), keys.end()) << "the git root has no object";

  volumemanager::VolumeRuntime rt = *routers_.front()->Route("main");
  rt.ReadablePrefixes = {"k1", "d/keep"};
  vm_->PutRoute(rt);
  auto narrowed = svc_->List(Bg(), {.Bucket = "main"});
  ASSERT_TRUE(narrowed.ok()) << narrowed.error().text();
  // "k1" is readable itself, and "d/" is shown as the way to "d/keep". "z1" and the git root
  // "repo/" are neither and drop out. Inside "d" the same rule keeps "keep" and drops "other".
  EXPECT_EQ(Keys(narrowed->Entries), (std::vector<std::string>{"dir:d/", "file:k1"}));
  auto inside = svc_->List(Bg(), {.Bucket = "main", .Prefix = "d"});
  ASSERT_TRUE(inside.ok()) << inside.error().text();
  EXPECT_EQ(Keys(inside->Entries), (std::vector<std::string>{"file:d/keep"}));
}

TEST_F(ListTest, ScopeHashOfAVolumeWithoutReadablePrefixes) {
  const volumemanager::VolumeRuntime rt = *routers_.front()->Route("main");
  ASSERT_TRUE(rt.ReadablePrefixes.empty());
  const uint64_t generation = w_.res->EffectiveTreeSnapshotGeneration(kVolume).value_or(0);
  // The hashed text is fixed to the byte: field order, null for no readable prefixes, and empty
  // lists as []. Any change to it gives every volume a new scope, so cursors handed out before
  // would be refused.
  const std::string golden = fmt::format(
      R"({{"volume_id":7,"prefix_path":"vol7","sub_prefix_path":"","readable_prefixes":null,"rule_version":0,)"
      R"("physical_prefixes":["vol7/"],"resolver_generation":{},"policy":{{"Runtime":1,"Scope":0,)"
      R"("WritableRoots":[],"ReadonlyRoots":[],"AllowRoots":[],"HiddenRoots":["shared"]}}}})",
      generation);
  const base::Sha256Digest d = base::Sha256(golden);
  const std::string want = base::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  EXPECT_EQ(svc_->EffectiveTreeViewScope(rt, {"vol7/"}), want);
  // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a character that is 43 characters
  // without padding.
  EXPECT_EQ(want.size(), 43u);
}

}  // namespace
}  // namespace orveldrive::api
