#include "orvel-drive/client/core/wiring/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/io.h"
#include "orvel-drive/client/core/applier/download.h"
#include "orvel-drive/client/core/pathmap/pathmap.h"
#include "orvel-drive/client/core/watcher/watcher.h"
#include "orvel-drive/client/core/wiring/pipeline_test_util.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/dao/file_index.h"
#include "orvel-drive/client/internal/store/dao/pending_apply.h"
#include "orvel-drive/client/internal/store/dao/pending_apply_test_util.h"
#include "orvel-drive/client/internal/store/local_path.h"
#include "orvel-drive/client/internal/store/test_util.h"
#include "testing/fake_backend/changefeed_routes.h"
#include "testing/fake_backend/fake_backend.h"
#include "testing/fake_object_service/fake_object_service.h"

namespace orveldrive::wiring {
namespace {

namespace fs = std::filesystem;
using fake_object_service::FakeObjectService;
using ::testing::HasSubstr;

using testutil::Eventually;
using testutil::kVol42;
using testutil::Mounts;
using testutil::ReadFile;
using PipelineTest = testutil::PipelineFixture;

// A bound facade that answers List from scripted pages.
class ProbePages final : public driveapi::ObjectService {
 public:
  std::vector<api::ListResponse> pages;  // answered in order, the last one repeated
  std::vector<api::ListRequest> asked;
  base::Result<api::ListResponse> List(const base::Context&, const api::ListRequest& req) override {
    asked.push_back(req);
    if (pages.empty()) return base::NewError("scripted: list refused");
    return pages[std::min(asked.size(), pages.size()) - 1];
  }
  base::Result<api::EffectiveTreePageResponse> ListEffectiveTreePage(const base::Context&,
                                                                     const api::EffectiveTreePageRequest&) override {
    return Nope();
  }
  base::Result<api::HeadResponse> Head(const base::Context&, const api::HeadRequest&) override { return Nope(); }
  base::Result<api::GetResponse> Get(const base::Context&, const api::GetRequest&) override { return Nope(); }
  base::Result<api::PutResponse> Put(const base::Context&, const api::PutRequest&) override { return Nope(); }
  base::Result<api::RenameResponse> Rename(const base::Context&, const api::RenameRequest&) override { return Nope(); }
  base::Result<api::DeleteResponse> Delete(const base::Context&, const api::DeleteRequest&) override { return Nope(); }

 private:
  static base::Error Nope() { return base::NewError("scripted: not scripted"); }
};

TEST(DirectoryProbe, Cases) {
  auto entry = [](std::string key) { return api::ObjectEntry{.Key = std::move(key), .Type = "file"}; };
  struct Case {
    std::string name;
    std::vector<api::ListResponse> pages;
    bool want_exists;
    std::string want_err;  // "" none
    size_t want_pages;
  } cases[] = {
      {"first page holds a child", {{.Entries = {entry("d/x")}}}, true, "", 1},
      {"empty and done", {{}}, false, "", 1},
      {"out of scope", {{.Entries = {entry("e/x")}}}, false, "directory probe: out-of-scope response", 1},
      {"hidden entries, then a child",
       {{.NextCursor = "c1", .HasMore = true}, {.NextCursor = "c2", .HasMore = true}, {.Entries = {entry("d/y")}}},
       true, "", 3},
      {"repeated cursor", {{.NextCursor = "c1", .HasMore = true}, {.NextCursor = "c1", .HasMore = true}}, false,
       "directory probe: invalid cursor", 2},
      {"empty cursor with more", {{.HasMore = true}}, false, "directory probe: invalid cursor", 1},
      {"list error", {}, false, "scripted: list refused", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pages = std::make_shared<ProbePages>();
    pages->pages = c.pages;
    auto drive = driveapi::New();
    drive->BindVolumeNameResolver(std::make_shared<Mounts>());
    drive->Bind(pages);
    auto r = NewDirectoryProbe(drive, kVol42)(base::Context::Background(), "d");
    if (c.want_err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, c.want_exists);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.want_err);
    }
    ASSERT_EQ(pages->asked.size(), c.want_pages);
    EXPECT_EQ(pages->asked[0].Prefix, "d/");
    EXPECT_EQ(pages->asked[0].Delimiter, "/");
    EXPECT_EQ(pages->asked[0].Limit, 1);
  }
}

TEST(DirectoryProbe, PageBudgetAndNotReady) {
  // 100 empty pages with more to come: an error, not a miss.
  class Endless final : public driveapi::ObjectService {
   public:
    int calls = 0;
    base::Result<api::ListResponse> List(const base::Context&, const api::ListRequest&) override {
      ++calls;
      return api::ListResponse{.NextCursor = "c" + std::to_string(calls), .HasMore = true};
    }
    base::Result<api::EffectiveTreePageResponse> ListEffectiveTreePage(const base::Context&,
                                                                       const api::EffectiveTreePageRequest&) override {
      return base::NewError("no");
    }
    base::Result<api::HeadResponse> Head(const base::Context&, const api::HeadRequest&) override {
      return base::NewError("no");
    }
    base::Result<api::GetResponse> Get(const base::Context&, const api::GetRequest&) override {
      return base::NewError("no");
    }
    base::Result<api::PutResponse> Put(const base::Context&, const api::PutRequest&) override {
      return base::NewError("no");
    }
    base::Result<api::RenameResponse> Rename(const base::Context&, const api::RenameRequest&) override {
      return base::NewError("no");
    }
    base::Result<api::DeleteResponse> Delete(const base::Context&, const api::DeleteRequest&) override {
      return base::NewError("no");
    }
  };
  auto endless = std::make_shared<Endless>();
  auto drive = driveapi::New();
  drive->BindVolumeNameResolver(std::make_shared<Mounts>());
  drive->Bind(endless);
  auto r = NewDirectoryProbe(drive, kVol42)(base::Context::Background(), "d");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "directory probe: page budget exceeded");
  EXPECT_EQ(endless->calls, 100);

  auto half = driveapi::New();
  half->BindVolumeNameResolver(std::make_shared<Mounts>());
  EXPECT_EQ(NewDirectoryProbe(half, kVol42)(base::Context::Background(), "d").error(),
            applier::ErrDownloaderNotReady);
  EXPECT_EQ(NewDirectoryProbe(drive, 7)(base::Context::Background(), "d").error(), applier::ErrDownloaderNotReady);
}

TEST(PipelinePolicy, AuditScheduleAndNumericIDs) {
  EXPECT_EQ(PolicyAuditInterval(nullptr, {}), std::chrono::seconds(1800));
  EXPECT_EQ(PolicyAuditCooldown(nullptr, {}), std::chrono::seconds(900));
  auto store = runtimepolicy::NewStore();
  auto p = store->Get();
  p.AuditIntervalSeconds = 600;
  p.AuditCooldownSeconds = 60;
  store->Set(p);
  EXPECT_EQ(PolicyAuditInterval(store.get(), {}), std::chrono::seconds(600));
  EXPECT_EQ(PolicyAuditCooldown(store.get(), {}), std::chrono::seconds(60));
  EXPECT_EQ(PolicyAuditInterval(store.get(), std::chrono::seconds(3)), std::chrono::seconds(3));
  EXPECT_EQ(PolicyAuditCooldown(store.get(), std::chrono::seconds(2)), std::chrono::seconds(2));

  auto out = std::make_shared<base::MemoryWriter>();
  logs::SetOutput(out);
  EXPECT_EQ(NumericVolumeID("42"), 42);
  EXPECT_EQ(NumericVolumeID("-7"), -7);
  for (const char* bad : {"", "4x2", "vol", "99999999999999999999", " 42"}) EXPECT_EQ(NumericVolumeID(bad), -1) << bad;
  logs::SetOutput(nullptr);
  EXPECT_EQ(out->Count("data plane will stay NotReady"), 5u);
  EXPECT_EQ(out->Count("[wiring] volume=vol parse id failed: "), 1u);
}

// The ledger's local-path lookups follow what the probe says of the root:
// folding where names ignore letter case (the product's platform), exact
// where they do not; rows written before the probe are found either way.
TEST(LocalPathCase, LookupsFollowTheProbedRoot) {
  struct Case {
    std::string what;
    NamesCaseSensitiveProbe probe;
    std::string want_upper;  // the logical path found for ".../B.md"
  };
  const std::vector<Case> cases = {
      {"names ignore letter case", [](const std::string&) -> base::Result<bool> { return false; }, "b.md"},
      {"names tell letter case apart", [](const std::string&) -> base::Result<bool> { return true; }, "B.md"},
      {"the probe fails: folding stays",
       [](const std::string&) -> base::Result<bool> { return base::NewError("probe refused"); }, "b.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char tmpl[] = "/tmp/orvel-local-case-XXXXXX";
    const std::string base = ::mkdtemp(tmpl);
    const std::string root = base + "/Drive/docs";
    auto db = store::testutil::MustOpen(base + "/core.db");
    ASSERT_TRUE(db);
    dao::FileIndexDAO index(*db);
    std::vector<std::string> names = {"a.md", "b.md", "c.md"};
    // The other name exists too where the file system tells them apart.
    if (c.want_upper == "B.md") names.push_back("B.md");
    for (const std::string& name : names) {
      auto r = db->SQL().Exec(
          "INSERT INTO file_index(volume_id, logical_path, local_path, kind, directory_marker, state, last_seq, "
          "updated_at) VALUES ('7', ?, ?, 'file', 0, 'clean', 1, 1)",
          {name, root + "/" + name});
      ASSERT_TRUE(r.ok()) << r.error().text();
    }
    MatchLocalPathCase(*db, root, c.probe);
    auto lower = index.ResolveLiveLogicalPathByLocalPath("7", root + "/b.md");
    auto upper = index.ResolveLiveLogicalPathByLocalPath("7", root + "/B.md");
    ASSERT_TRUE(lower.ok()) << lower.error().text();
    ASSERT_TRUE(upper.ok()) << upper.error().text();
    EXPECT_EQ(*lower, "b.md");
    EXPECT_EQ(*upper, c.want_upper);
    auto rows = index.GetByLocalPaths("7", {root + "/B.md", root + "/A.md"});
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    EXPECT_EQ(rows->size(), c.want_upper == "B.md" ? 1u : 2u);
    store::SetCaseSensitiveLocalRoot(root, false);
    (void)db->Close();
    fs::remove_all(base);
  }
}

// A volume runner built by the factory over the fixture, with the change
// feed served by a fake backend, running on its own thread until Stop. It
// keeps the dependencies, as the coordinator's factory does: the runner
// borrows the pull client.
class RunningVolume {
 public:
  RunningVolume(Deps deps, const std::string& sync_root, const coordinator::VolumeInfo& info)
      : deps_(std::move(deps)) {
    deps_.PullClient =
        std::make_shared<syncer::HTTPPullClient>(syncer::HTTPPullClientConfig{.BaseURL = backend.BaseURL()});
    deps_.Connectivity = std::make_shared<connectivity::Tracker>();
    auto built = NewRunnerFactory(sync_root, deps_)(info, "this-device");
    if (!built.ok()) {
      ADD_FAILURE() << built.error().text();
      return;
    }
    std::shared_ptr<coordinator::VolumeRunner> runner = *built;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, runner, ctx = ctx] {
      result_ = runner->Run(ctx);
      ended_ = true;
    });
  }
  ~RunningVolume() { Stop(); }
  bool started() const { return thread_.joinable() || ended_; }
  bool ended() const { return ended_.load(); }
  // Cancels the run and waits for it; the run's result.
  base::Error Stop() {
    if (thread_.joinable()) {
      cancel_();
      thread_.join();
    }
    return result_;
  }

  fake_backend::Server backend;

 private:
  Deps deps_;
  base::CancelFunc cancel_;
  std::thread thread_;
  std::atomic<bool> ended_{false};
  base::Error result_;
};

TEST_F(PipelineTest, FactoryPicksTheRootAndLeavesOutTheRemoteParts) {
  auto factory = NewRunnerFactory(sync_root_, BaseDeps());
  auto info = Info();
  info.LocalRoot.clear();
  auto r = factory(info, "device-a");
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto* runner = dynamic_cast<VolumeRunner*>(r->get());
  ASSERT_NE(runner, nullptr);
  EXPECT_EQ(runner->parts().Root, sync_root_ + "/vol");
  // A name the volume folder cannot take fails the build.
  info.VolumeName = "Conflict";
  auto bad = factory(info, "device-a");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), pathmap::ErrReservedVolumeDir);
  // Without a prefix path or pull client: no bootstrap and no audit.
  auto plain = factory(Info(), "device-b");
  ASSERT_TRUE(plain.ok());
  auto* p = dynamic_cast<VolumeRunner*>(plain->get());
  EXPECT_FALSE(p->parts().Bootstrap);
  EXPECT_FALSE(p->parts().Audit);
  EXPECT_TRUE(p->parts().Reconcile);
  EXPECT_TRUE(p->parts().Temps);
}

// One volume syncing both ways through the whole pipeline: the real
// ledger, watcher, stages and syncer; the object service scripted in
// memory and the change feed served over HTTP by the fake backend.
TEST_F(PipelineTest, OneVolumeSyncsBothWays) {
  RunningVolume run(BaseDeps(), sync_root_, Info());
  ASSERT_TRUE(run.started());

  // Up: a new local file becomes one object with its op id, and a clean row.
  std::ofstream(root_ + "/hello.txt") << "hello from here";
  dao::FileIndexDAO index(*db_);
  ASSERT_TRUE(Eventually([&] {
    auto row = index.Get("42", "hello.txt");
    return row.ok() && row->State == "clean";
  })) << "no clean row for hello.txt";
  auto obj = svc_->Current("vol", "hello.txt");
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(obj->Data, "hello from here");
  EXPECT_FALSE(obj->Meta["client-op-id"].empty());
  EXPECT_EQ(svc_->History("vol", "hello.txt").size(), 1u);
  auto row = index.Get("42", "hello.txt");
  EXPECT_EQ(row->RemoteVersionID.value_or(""), obj->VersionID);

  // Down: a change on the feed becomes a local file.
  auto v = svc_->Write("vol", "remote.txt", "from the cloud");
  run.backend.changefeed().Append(kVol42, {.object_key = "vol42/remote.txt",
                                            .event_type = 1,
                                            .etag = v.ETag,
                                            .version_id = v.VersionID,
                                            .size = static_cast<int64_t>(v.Data.size()),
                                            .source_device_id = "another-device"});
  ASSERT_TRUE(Eventually([&] { return ReadFile(root_ + "/remote.txt") == "from the cloud"; }))
      << "remote.txt never arrived";
  ASSERT_TRUE(Eventually([&] {
    auto r = index.Get("42", "remote.txt");
    return r.ok() && r->State == "clean";
  }));
  // The download is not uploaded back.
  EXPECT_EQ(svc_->History("vol", "remote.txt").size(), 1u);

  // The volume folder removed: the worker ends with the root change.
  fs::remove_all(root_);
  ASSERT_TRUE(Eventually([&] { return run.ended(); })) << "runner did not end";
  base::Error result = run.Stop();
  EXPECT_TRUE(base::Is(result, watcher::ErrRootChanged)) << result.text();
}

// An edit validated at one size, then replaced by a larger file just
// before its upload opens it: the store gets the new file whole on a later
// attempt, never the head of it under the old length.
TEST_F(PipelineTest, AFileReplacedJustBeforeItsUploadReachesTheStoreWhole) {
  RunningVolume run(BaseDeps(), sync_root_, Info());
  ASSERT_TRUE(run.started());
  auto out = std::make_shared<base::MemoryWriter>();
  logs::SetOutput(out);

  const std::string path = root_ + "/a.txt";
  const std::string first = "first";
  const std::string edit(5017, 'e');
  const std::string replacement(262144, 'r');
  dao::FileIndexDAO index(*db_);
  auto clean_with = [&](const std::string& content) {
    auto row = index.Get("42", "a.txt");
    auto obj = svc_->Current("vol", "a.txt");
    return row.ok() && row->State == "clean" && obj && obj->Data == content &&
           row->RemoteVersionID.value_or("") == obj->VersionID;
  };
  std::ofstream(path, std::ios::binary) << first;
  ASSERT_TRUE(Eventually([&] { return clean_with(first); })) << "a.txt never synced";

  // The edit's write guard asks the store first; the file is replaced
  // then, after the intent was validated and before the file is opened.
  std::atomic<bool> replaced{false};
  svc_->SetHook([&](const std::string& op, const std::string& key) {
    if (op == "head" && key == "a.txt" && !replaced.exchange(true)) {
      std::ofstream(path + ".tmp", std::ios::binary) << replacement;
      std::filesystem::rename(path + ".tmp", path);
    }
    return base::Error();
  });
  std::ofstream(path, std::ios::binary | std::ios::trunc) << edit;
  ASSERT_TRUE(Eventually([&] { return clean_with(replacement); })) << "the replacement never synced";
  EXPECT_TRUE(replaced.load());
  EXPECT_THAT(out->Text(), HasSubstr("local file has 262144 bytes, the upload was validated at 5017"));
  for (const auto& v : svc_->History("vol", "a.txt")) {
    EXPECT_TRUE(v.Data == first || v.Data == edit || v.Data == replacement)
        << "the store held " << v.Data.size() << " bytes no side wrote";
  }
  logs::SetOutput(nullptr);
}

// A download parked in "error" (a name this file system cannot take, say)
// waits for a manual retry. The local reconcile, which finds what changed
// while the core was not running, must not wait for it too.
TEST_F(PipelineTest, ADownloadParkedInErrorDoesNotHoldBackTheLocalReconcile) {
  dao::PendingApplyDAO applies(*db_);
  model::PendingApply parked = dao::testing::ApplyRow("42", "parked.txt", 1, 1);
  parked.State = "error";
  parked.RetryCount = 8;
  parked.Error = "applier: inspect file target: file name too long";
  ASSERT_FALSE(applies.Upsert(parked));
  std::ofstream(root_ + "/offline.txt") << "made while the core was away";

  RunningVolume run(BaseDeps(), sync_root_, Info());
  ASSERT_TRUE(run.started());

  dao::FileIndexDAO index(*db_);
  // The reconcile's first pass runs at once; a deferred one would come
  // back every 30 s and never run.
  EXPECT_TRUE(Eventually(
      [&] {
        auto row = index.Get("42", "offline.txt");
        auto obj = svc_->Current("vol", "offline.txt");
        return row.ok() && row->State == "clean" && obj && obj->Data == "made while the core was away";
      },
      std::chrono::seconds(20)))
      << "the file made offline never went up";
  auto still = applies.Get(parked.ApplyID);
  ASSERT_TRUE(still.ok()) << still.error().text();
  EXPECT_EQ(still->State, "error") << "the parked download waits for its retry";
}

}  // namespace
}  // namespace orveldrive::wiring
