#include "orvel-drive/client/core/syncer/auditor.h"

#include <gtest/gtest.h>

#include <map>

#include "orvel-drive/client/core/syncer/auditor_stores.h"
#include "orvel-drive/client/core/syncer/fake_tree_lister.h"
#include "orvel-drive/client/core/syncer/syncer_test_util.h"
#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/test_util.h"

namespace orveldrive::syncer::audit_test {
namespace {

using store::testutil::MustExec;
using store::testutil::QueryInt;
using syncer::testing::FakeTreeLister;

const std::string kVolumeID = "42";
constexpr int64_t kNow = 1'800'000'000'000;
constexpr auto kCooldown = std::chrono::minutes(15);
constexpr int64_t kCooldownMs = 15 * 60 * 1000;

TreeEntry RemoteFile(std::string path, int64_t mtime, std::string version = "v1") {
  return TreeEntry{.LogicalPath = std::move(path), .Kind = "file", .Size = 3, .ZorbVersionID = std::move(version),
                   .ModifiedAtMs = mtime};
}

// Runs a callback after the snapshot read the ledger rows, to change the
// ledger between collection and repair.
class IndexWithHook final : public AuditIndexLister {
 public:
  explicit IndexWithHook(AuditIndexLister* inner) : inner_(inner) {}
  base::Result<model::FileIndex> Get(std::string_view v, std::string_view p) override { return inner_->Get(v, p); }
  base::Result<std::vector<model::FileIndex>> ListByVolume(std::string_view v) override {
    auto rows = inner_->ListByVolume(v);
    if (after_list) after_list();
    return rows;
  }
  std::function<void()> after_list;

 private:
  AuditIndexLister* inner_;
};

// The ledger's apply store with a synthetic list of failed applies.
class AppliesWithFailures final : public AuditApplyStore {
 public:
  explicit AppliesWithFailures(AuditApplyStore* inner) : inner_(inner) {}
  base::Result<bool> HasRetryable(std::string_view v, std::string_view p) override {
    return inner_->HasRetryable(v, p);
  }
  base::Result<bool> InsertIfAbsent(const model::PendingApply& row) override { return inner_->InsertIfAbsent(row); }
  base::Result<std::vector<model::PendingApply>> ListByVolume(std::string_view) override { return failures; }
  std::vector<model::PendingApply> failures;

 private:
  AuditApplyStore* inner_;
};

class AuditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs::SetOutput(log_);
    db_ = store::testutil::MustOpen(dir_.File("core.db"), 1);
    ASSERT_TRUE(db_);
    index_ = std::make_unique<LedgerAuditIndex>(*db_);
    hooked_index_ = std::make_unique<IndexWithHook>(index_.get());
    applies_ = std::make_unique<LedgerAuditApplies>(*db_);
    uploads_ = std::make_unique<LedgerAuditUploads>(*db_);
    findings_ = std::make_unique<LedgerAuditFindings>(*db_);
    clock_.Set(base::FromUnixMillis(kNow));
  }
  void TearDown() override { logs::SetOutput(nullptr); }

  std::unique_ptr<ConsistencyAuditor> Make(base::Duration cooldown = kCooldown, AuditApplyStore* applies = nullptr) {
    AuditConfig cfg{.VolumeID = kVolumeID, .VolumeName = "Team", .Cooldown = cooldown};
    return std::make_unique<ConsistencyAuditor>(cfg, &lister_, hooked_index_.get(),
                                                applies ? applies : applies_.get(), uploads_.get(), findings_.get(),
                                                nullptr, clock_);
  }
  void IndexRow(const std::string& path, const std::string& kind, const std::string& state,
                std::optional<std::string> version, int64_t mtime_ms) {
    auto pool = db_->SQL();
    MustExec(pool,
             "INSERT INTO file_index(volume_id, logical_path, local_path, kind, remote_version_id, local_mtime_ns, "
             "state, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 1)",
             {kVolumeID, path, "/r/" + path, kind, version, mtime_ms * 1'000'000, state});
  }
  void Upload(const std::string& path) {
    auto pool = db_->SQL();
    MustExec(pool,
             "INSERT INTO pending_uploads(op_id, client_op_id, volume_id, op, kind, logical_path, size, state, "
             "retry_count, created_at, updated_at) VALUES (?, ?, ?, 'upsert', 'file', ?, 10, 'pending', 0, 1, 1)",
             {"op-" + path, "op-" + path, kVolumeID, path});
  }
  std::map<std::string, model::PendingApply> Rows() {
    std::map<std::string, model::PendingApply> out;
    auto rows = dao::PendingApplyDAO(*db_).ListByVolume(kVolumeID);
    EXPECT_TRUE(rows.ok());
    if (rows.ok()) {
      for (auto& r : *rows) out[r.LogicalPath] = r;
    }
    return out;
  }
  std::map<std::string, model::AuditFinding> Findings() {
    std::map<std::string, model::AuditFinding> out;
    auto all = findings_->ListByVolume(kVolumeID);
    EXPECT_TRUE(all.ok());
    if (all.ok()) {
      for (auto& f : *all) out[f.LogicalPath] = f;
    }
    return out;
  }

  std::shared_ptr<syncer::testing::LogCapture> log_ = std::make_shared<syncer::testing::LogCapture>();
  store::testutil::TempDir dir_;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<LedgerAuditIndex> index_;
  std::unique_ptr<IndexWithHook> hooked_index_;
  std::unique_ptr<LedgerAuditApplies> applies_;
  std::unique_ptr<LedgerAuditUploads> uploads_;
  std::unique_ptr<LedgerAuditFindings> findings_;
  base::FakeClock clock_;
  FakeTreeLister lister_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(AuditorTest, MissingRowRepairRespectsCooldown) {
  struct Case {
    const char* name;
    base::Duration cooldown;
    int64_t mtime;  // 0: not reported
    bool repaired;
  } cases[] = {
      {"exactly one cooldown old", kCooldown, kNow - kCooldownMs, false},
      {"older than the cooldown", kCooldown, kNow - kCooldownMs - 1, true},
      {"recent", kCooldown, kNow - 1, false},
      {"cooldown 0, 1 ms old", base::Duration::zero(), kNow - 1, true},
      {"no modification time", base::Duration::zero(), 0, false},
  };
  ASSERT_FALSE(dao::SyncProgressDAO(db_.get()).Upsert({.VolumeID = kVolumeID, .LastSyncedSeq = 7}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = db_->SQL();
    MustExec(pool, "DELETE FROM pending_applies");
    MustExec(pool, "DELETE FROM sync_history");
    lister_.SetEntries({RemoteFile("a.txt", c.mtime)});
    // A configured cooldown of 0 means the default; a schedule may still
    // ask for a pass with none.
    auto a = Make();
    auto err = a->RunPass(ctx_, c.cooldown);
    ASSERT_FALSE(err) << err.text();
    auto rows = Rows();
    ASSERT_EQ(rows.size(), c.repaired ? 1u : 0u);
    if (!c.repaired) continue;
    EXPECT_EQ(rows["a.txt"].Seq, 0);
    EXPECT_EQ(rows["a.txt"].ApplyID, "pull:42:a.txt");
    EXPECT_EQ(rows["a.txt"].ZorbVersionID, "v1");
    EXPECT_EQ(QueryInt(pool, "SELECT audit_observed_seq FROM pending_applies"), 7);
    // A second pass adds nothing while that row exists.
    ASSERT_FALSE(a->RunOnce(ctx_));
    EXPECT_EQ(Rows().size(), 1u);
  }
}

TEST_F(AuditorTest, NormalizedDirectoryOverCleanFileIsRepaired) {
  const int64_t old = kNow - 2 * kCooldownMs;
  IndexRow("d", "file", "clean", "v0", old);
  IndexRow("d/x.txt", "file", "clean", "v1", old);
  Upload("d");  // blocks only the repair of a missing row
  Upload("new.txt");
  lister_.SetEntries({RemoteFile("d/x.txt", old), RemoteFile("new.txt", old)});
  int notified = 0;
  auto a = Make();
  a->SetOnDownlinkEnqueued([&] { ++notified; });
  ASSERT_FALSE(a->RunOnce(ctx_));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows["d"].Kind, "directory");
  EXPECT_FALSE(rows["d"].ZorbVersionID);
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(log_->Count(R"([audit] run volume=42 name=\"Team\" remote=3 local=2 downlink=1/1 uplink=0)"), 1u);
}

TEST_F(AuditorTest, KindMismatchChangedBeforeRepairInsertsNothing) {
  const int64_t old = kNow - 2 * kCooldownMs;
  IndexRow("d", "file", "clean", "v0", old);
  lister_.SetEntries({RemoteFile("d/x.txt", old)});
  hooked_index_->after_list = [&] {
    auto pool = db_->SQL();
    MustExec(pool, "UPDATE file_index SET updated_at = 2 WHERE logical_path = 'd'");
  };
  ASSERT_FALSE(Make()->RunOnce(ctx_));
  // d/x.txt is missing from the ledger and repaired; d is not.
  auto rows = Rows();
  EXPECT_EQ(rows.count("d"), 0u);
  EXPECT_EQ(rows.count("d/x.txt"), 1u);
}

TEST_F(AuditorTest, FindingsClassifiedSweptAndFirstSeenKept) {
  const int64_t old = kNow - 2 * kCooldownMs;
  IndexRow("gone-remote.txt", "file", "clean", "v1", old);
  IndexRow("orphan.txt", "file", "clean", std::nullopt, old);
  IndexRow("uploading.txt", "file", "clean", "v1", old);
  IndexRow("recent.txt", "file", "clean", "v1", kNow - 1);
  IndexRow("dirty.txt", "file", "dirty", "v1", old);
  Upload("uploading.txt");
  lister_.SetEntries({});
  ASSERT_FALSE(Make()->RunOnce(ctx_));
  auto f = Findings();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f["gone-remote.txt"].Classification, "remote_deleted_suspect");
  EXPECT_EQ(f["orphan.txt"].Classification, "orphan_suspect");
  EXPECT_EQ(f["orphan.txt"].LastReason, "audit: local clean but absent on remote");
  EXPECT_EQ(f["orphan.txt"].FirstSeenAt, kNow);

  // Seen again later: FirstSeenAt stays. A path listed remotely again is
  // swept.
  clock_.Advance(std::chrono::minutes(1));
  lister_.SetEntries({RemoteFile("orphan.txt", old)});
  ASSERT_FALSE(Make()->RunOnce(ctx_));
  f = Findings();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f["gone-remote.txt"].FirstSeenAt, kNow);
  EXPECT_EQ(f["gone-remote.txt"].LastSeenAt, kNow + 60'000);
}

TEST_F(AuditorTest, RecoveryTakesTurnsOverFailures) {
  AppliesWithFailures applies(applies_.get());
  std::vector<TreeEntry> remote;
  for (int i = 0; i < 250; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "%03d", i);
    const std::string path = std::string("p") + id + "/f";
    applies.failures.push_back({.ApplyID = std::string("pull:42:") + path, .VolumeID = kVolumeID, .Op = "upsert",
                                .Kind = "file", .LogicalPath = path, .State = "error",
                                .Error = "applier: mkdir ancestor: not a directory"});
    remote.push_back(RemoteFile(path, 0));
  }
  lister_.SetEntries(remote);
  std::vector<std::string> visited;
  auto a = Make(kCooldown, &applies);
  a->WithAncestorRecovery([&](const base::Context&, const model::PendingApply& row) -> base::Result<bool> {
    visited.push_back(row.LogicalPath);
    return false;
  });
  ASSERT_FALSE(a->RunOnce(ctx_));
  ASSERT_EQ(visited.size(), 200u);
  EXPECT_EQ(visited.front(), "p000/f");
  EXPECT_EQ(visited.back(), "p199/f");
  visited.clear();
  ASSERT_FALSE(a->RunOnce(ctx_));
  ASSERT_EQ(visited.size(), 200u);
  EXPECT_EQ(visited.front(), "p200/f");
  EXPECT_EQ(visited[49], "p249/f");
  EXPECT_EQ(visited[50], "p000/f");
}

TEST_F(AuditorTest, NotReadyListerDefersWithoutError) {
  lister_.SetNotReady(true);
  IndexRow("orphan.txt", "file", "clean", std::nullopt, kNow - 2 * kCooldownMs);
  EXPECT_FALSE(Make()->RunOnce(ctx_));
  EXPECT_TRUE(Findings().empty());
  EXPECT_EQ(log_->Count(R"([audit] deferred (proxy tree lister not ready) volume=42 name=\"Team\")"), 1u);
}

TEST_F(AuditorTest, StuckCursorFailsThePass) {
  lister_.Script({.Entries = {RemoteFile("a", 1)}, .NextCursor = "c", .HasMore = true});
  lister_.Script({.Entries = {RemoteFile("b", 1)}, .NextCursor = "c", .HasMore = true});
  auto err = Make()->RunOnce(ctx_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "audit: tree list returned invalid continuation cursor \"c\"");
  EXPECT_TRUE(Rows().empty());
}

TEST(NormalizeDirectoriesTest, AncestorsBecomeBareDirectories) {
  std::map<std::string, TreeEntry> remote{
      {"a", TreeEntry{.LogicalPath = "a", .Kind = "file", .Size = 4, .ZorbVersionID = "v"}},
      {"a/b/c.txt", TreeEntry{.LogicalPath = "a/b/c.txt", .Kind = "file"}},
      {"m", TreeEntry{.LogicalPath = "m", .Kind = "directory", .DirectoryMarker = true, .ModifiedAtMs = 9}},
  };
  NormalizeDirectories(remote);
  ASSERT_EQ(remote.size(), 4u);
  EXPECT_EQ(remote["a"], (TreeEntry{.LogicalPath = "a", .Kind = "directory", .Size = 0}));
  EXPECT_EQ(remote["a/b"], (TreeEntry{.LogicalPath = "a/b", .Kind = "directory", .Size = 0}));
  EXPECT_TRUE(remote["m"].DirectoryMarker);  // a listed directory stays as listed
  EXPECT_EQ(remote["m"].ModifiedAtMs, 9);
}

}  // namespace
}  // namespace orveldrive::syncer::audit_test
