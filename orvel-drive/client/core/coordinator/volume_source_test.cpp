/*
 * Runs the remote and local volume sources against a real ledger and real folders, with a fake
 * client standing in for the server. A typical test seeds bindings, sets what the client returns,
 * takes one listing, then checks both the returned entries and the rows the listing left behind.
 * The rows are read back through the sqlite3 tool instead of the store, so a mistake in the
 * store's own reading cannot hide one in its writing. Two further tests cover the lock ranking
 * used around the coordinator and the path comparison.
 */
#include "orvel-drive/client/core/coordinator/volume_source.h"

#include <gtest/gtest.h>

#include "orvel-drive/client/core/coordinator/coordinator_fakes.h"
#include "orvel-drive/client/core/coordinator/coordinator_internal.h"
#include "orvel-drive/client/core/coordinator/coordinator_test_util.h"

namespace orveldrive::coordinator {
namespace {

using testutil::FakeVolumeClient;
using testutil::ScopedLogCapture;
namespace fs = std::filesystem;

// The fixture's clock. Seeded rows carry small times such as 50, so an updated_at of 5000 shows
// that the listing rewrote the row, and an unchanged one shows that it left the row alone.
constexpr int64_t kNow = 5000;

// A result entry in short: id, folder (relative to the sync root), desired
// folder, superseded id.
std::string Entry(const VolumeInfo& v, const std::string& sync_root) {
  // Strips the root only when a separator follows it, so a path outside the sync root, or a
  // sibling sharing its prefix, is printed in full and fails the comparison visibly.
  auto rel = [&](const std::string& p) {
    return p.rfind(sync_root + "/", 0) == 0 ? p.substr(sync_root.size() + 1) : p;
  };
  // A dash stands for an empty field, so the columns keep their places. Volume 1 kept in Plans but
  // renamed to Roadmap reads "1 Plans Roadmap -"; a disabled volume gets " off" at the end.
  return v.VolumeID + " " + rel(v.LocalRoot) + " " + (v.DesiredLocalRoot.empty() ? "-" : rel(v.DesiredLocalRoot)) +
         " " + (v.SupersededVolumeID.empty() ? "-" : v.SupersededVolumeID) + (v.Enabled ? "" : " off");
}

// An empty prefix yields an empty PrefixPath rather than "/1", which is what makes the volume one
// that is not synced. CreatedAtMs depends on the id, so a created_at taken from the server (102
// for id 2) can be told from the clock's 5000.
RemoteVolume Remote(int64_t id, const std::string& name, const std::string& prefix = "p") {
  RemoteVolume v;
  v.VolumeID = id;
  v.Name = name;
  v.PrefixPath = prefix.empty() ? "" : prefix + "/" + std::to_string(id);
  v.TenantID = "t";
  v.BusinessLine = "drive";
  v.RuleVersion = 2;
  v.CreatedAtMs = 100 + id;
  return v;
}

class VolumeSourceTest : public testutil::VolumeFolderTest {
 protected:
  void SetUp() override {
    // The base fixture has to be set up first, because the sync root and the ledger used below
    // belong to it.
    VolumeFolderTest::SetUp();
    fs::create_directories(sync_root_);
    client_ = std::make_shared<FakeVolumeClient>();
    store_ = std::make_shared<LedgerVolumeBindings>(db_.get());
    source_ = std::make_shared<RemoteVolumeSource>(client_, Identity{}, store_, sync_root_, [] { return kNow; });
  }
  // Writes a binding through the ledger store, bypassing any source. A folder beginning with a
  // slash is stored as given, another is placed under the sync root, and an empty one stays empty.
  void Seed(const std::string& id, const std::string& name, const std::string& folder, bool enabled,
            const std::string& status, int64_t created) {
    model::VolumeBinding b;
    b.VolumeID = id;
    b.VolumeName = name;
    b.LocalRoot = folder.empty() ? "" : (folder[0] == '/' ? folder : Root(folder));
    b.Enabled = enabled;
    b.Status = status;
    b.VolumePrefixPath = "p/" + id;
    b.CreatedAt = created;
    // Equal to created_at, so a later change of updated_at can only come from the listing.
    b.UpdatedAt = created;
    ASSERT_FALSE(store_->Upsert(b));
  }
  // The bindings as the sqlite3 tool reads them, folders relative.
  std::string Rows() {
    // A separate process reads the ledger file, so it sees only committed writes.
    std::string out = testutil::Shell(
        "sqlite3 -separator '|' " + testutil::ShellQuote(ledger_path_) +
        " \"SELECT volume_id, volume_name, replace(local_root, '" + sync_root_ +
        "/', ''), enabled, status, created_at, updated_at FROM volume_bindings ORDER BY volume_id\"");
    return out;
  }

  ScopedLogCapture log_;
  std::shared_ptr<FakeVolumeClient> client_;
  std::shared_ptr<LedgerVolumeBindings> store_;
  std::shared_ptr<RemoteVolumeSource> source_;
};

TEST_F(VolumeSourceTest, MergeCasesOnARealLedger) {
  struct Case {
    const char* what;
    std::function<void()> seed;
    std::vector<RemoteVolume> remote;
    std::vector<std::string> want;  // result entries
    std::string rows;               // bindings afterwards
  };
  // Rows read id, name, folder, enabled, status, created_at, updated_at. In the first case volume
  // 1 takes folder Docs with the server's created_at of 101, while volume 2 collides with it, gets
  // no folder and no result entry, and is recorded with the clock's 5000 for both times.
  const std::vector<Case> cases = {
      {"names differing only in case: the first wins",
       [] {},
       {Remote(1, "Docs"), Remote(2, "docs")},
       {"1 Docs - -"},
       "1|Docs|Docs|1|active|101|5000\n2|docs||0|name_conflict|5000|5000"},
      {"a conflict-backup name is a name conflict",
       [] {},
       {Remote(1, "Conflict (2)")},
       {},
       "1|Conflict (2)||0|name_conflict|5000|5000"},
      {"renamed in letter case only: the marked folder stays, no move",
       [&] {
         Seed("1", "Plans", "Plans", true, "active", 50);
         // The marker names volume 1, so the folder keeps its spelling. Only the name column
         // follows the rename, and no move target is given since the two names differ in letter
         // case alone.
         MakeFolder(Root("Plans"), "1", "plans");
       },
       {Remote(1, "plans")},
       {"1 Plans - -"},
       "1|plans|Plans|1|active|50|5000"},
      {"renamed: the marked folder stays and the new name is where to move",
       [&] {
         Seed("1", "Plans", "Plans", true, "active", 50);
         MakeFolder(Root("Plans"), "1", "plans");
       },
       {Remote(1, "Roadmap")},
       {"1 Plans Roadmap -"},
       "1|Roadmap|Plans|1|active|50|5000"},
      {"renamed without a marker: pointed at the new name, nothing moves",
       [&] {
         Seed("1", "Plans", "Plans", true, "active", 50);
         // With no owner in the marker nothing proves that the folder belongs to volume 1, so the
         // binding goes straight to Roadmap instead of keeping Plans with a move target.
         MakeFolder(Root("Plans"), "", "plans");
       },
       {Remote(1, "Roadmap")},
       {"1 Roadmap - -"},
       "1|Roadmap|Roadmap|1|active|50|5000"},
      {"a vanished volume whose name a new one carries is superseded",
       [&] { Seed("1", "Docs", "Docs", true, "active", 50); },
       {Remote(2, "docs")},
       {"2 Docs - 1"},
       "1|Docs|Docs|0|replace_pending|50|5000"},
      {"the superseding volume without a prefix: skipped, the old one not_enabled",
       [&] { Seed("1", "Docs", "Docs", true, "active", 50); },
       {Remote(2, "Docs", "")},
       {},
       "1|Docs|Docs|0|not_enabled|50|5000"},
      {"two new volumes match one vanished volume: one purge entry",
       [&] { Seed("1", "Docs", "Docs", true, "active", 50); },
       {Remote(2, "Docs"), Remote(3, "DOCS")},
       {"2 Docs - 1"},
       "1|Docs|Docs|0|replace_pending|50|5000"},
      {"a tombstone listed again still gets its purge entry",
       [&] { Seed("1", "Docs", "Docs", false, "replace_pending", 50); },
       {Remote(1, "Docs")},
       {"1 Docs - 1"},
       "1|Docs|Docs|0|replace_pending|50|50"},
      {"an empty list: every enabled binding not_enabled, tombstones purged",
       [&] {
         Seed("1", "A", "A", true, "active", 50);
         // Already a tombstone, so its row is not rewritten and updated_at stays 60, yet it still
         // yields a purge entry naming itself as superseded.
         Seed("2", "B", "B", false, "replace_pending", 60);
       },
       {},
       {"2 B - 2"},
       "1|A|A|0|not_enabled|50|5000\n2|B|B|0|replace_pending|60|60"},
      {"a listed volume without a prefix is skipped",
       [&] { Seed("1", "A", "A", true, "active", 50); },
       {Remote(1, "A", "")},
       {},
       "1|A|A|0|not_enabled|50|5000"},
      {"a binding in the conflict folder is quarantined; still listed, it gets a fresh folder",
       [&] { Seed("1", "A", "Conflict/A", true, "active", 50); },
       {Remote(1, "A")},
       {"1 A - -"},
       "1|A|A|1|active|50|5000"},
      {"quarantined and named Conflict: a name conflict without a folder",
       [&] { Seed("1", "Conflict", "Conflict/X", true, "active", 50); },
       {Remote(1, "Conflict")},
       {},
       "1|Conflict||0|name_conflict|50|5000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty table and an empty sync root. The source object is shared by
    // the cases on purpose or not, so bindings it holds over from an earlier listing would show up
    // as wrong entries here.
    ASSERT_EQ(testutil::Shell("sqlite3 " + testutil::ShellQuote(ledger_path_) + " 'DELETE FROM volume_bindings'"), "");
    fs::remove_all(sync_root_);
    fs::create_directories(sync_root_);
    // Seeding comes after the folders are reset, because some seeds create marked folders that the
    // reset would remove.
    c.seed();
    client_->Set(c.remote);
    base::Result<VolumeList> got = source_->ListVolumes(base::Context::Background());
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_TRUE(got->Authoritative);
    std::vector<std::string> entries;
    for (const VolumeInfo& v : got->Volumes) entries.push_back(Entry(v, sync_root_));
    EXPECT_EQ(entries, c.want);
    EXPECT_EQ(Rows(), c.rows);
  }
}

// Forwards to the ledger's bindings, recording the writes as they arrive.
class RecordingBindings : public VolumeBindingStore {
 public:
  // Offers no batch capability even though the wrapped ledger store has one, so a source given
  // this object has to write row by row.
  explicit RecordingBindings(std::shared_ptr<LedgerVolumeBindings> inner) : inner_(std::move(inner)) {}
  base::Result<std::vector<model::VolumeBinding>> List() override { return inner_->List(); }
  base::Error Upsert(const model::VolumeBinding& b) override {
    // Recorded before forwarding, so the log shows the order of the attempts, including one that
    // fails.
    writes.push_back("upsert " + b.VolumeID + " " + b.Status);
    return inner_->Upsert(b);
  }
  std::vector<std::string> writes;

 protected:
  std::shared_ptr<LedgerVolumeBindings> inner_;
};
// Adds the batch interface that the source looks for with a dynamic_cast. One call makes one log
// line, so a listing split over two batches would show as two entries.
class RecordingBatchBindings final : public RecordingBindings, public VolumeBindingBatchWriter {
 public:
  using RecordingBindings::RecordingBindings;
  base::Error UpsertAll(const std::vector<model::VolumeBinding>& bindings) override {
    std::string line = "batch";
    for (const model::VolumeBinding& b : bindings) line += " " + b.VolumeID + " " + b.Status;
    writes.push_back(line);
    return inner_->UpsertAll(bindings);
  }
};

// The writes of one listing reach the store at its end, in the order they
// were decided: as one batch where the store takes batches, else one by
// one; the rows are the same either way.
TEST_F(VolumeSourceTest, AListingsWritesArriveTogetherInTheirOrder) {
  // Seeds through the fixture's store, not the recording one, so the log holds only the listing's
  // writes. The checks inside are EXPECT because ASSERT cannot be used in a lambda that returns a
  // value.
  auto run = [&](std::shared_ptr<RecordingBindings> store) {
    EXPECT_EQ(testutil::Shell("sqlite3 " + testutil::ShellQuote(ledger_path_) + " 'DELETE FROM volume_bindings'"), "");
    Seed("1", "A", "A", true, "active", 50);
    Seed("9", "Z", "Z", true, "active", 40);
    // The ids are out of order so that sorting would be noticed: 2, 1 and 3 are decided in server
    // order, with "b" losing to the earlier "B", and the unlisted 9 comes last as not_enabled.
    client_->Set({Remote(2, "B"), Remote(1, "A"), Remote(3, "b")});
    RemoteVolumeSource source(client_, Identity{}, store, sync_root_, [] { return kNow; });
    base::Result<VolumeList> got = source.ListVolumes(base::Context::Background());
    EXPECT_TRUE(got.ok()) << got.error().text();
    return std::make_pair(store->writes, Rows());
  };
  auto [batched, batched_rows] = run(std::make_shared<RecordingBatchBindings>(store_));
  EXPECT_EQ(batched, (std::vector<std::string>{"batch 2 active 1 active 3 name_conflict 9 not_enabled"}));
  auto [single, single_rows] = run(std::make_shared<RecordingBindings>(store_));
  EXPECT_EQ(single, (std::vector<std::string>{"upsert 2 active", "upsert 1 active", "upsert 3 name_conflict",
                                              "upsert 9 not_enabled"}));
  EXPECT_EQ(single_rows, batched_rows);
  // Volumes 1 and 9 keep their stored created_at, 2 takes the server's 102, and 3, a name
  // conflict, takes the clock's 5000.
  EXPECT_EQ(batched_rows,
            "1|A|A|1|active|50|5000\n2|B|B|1|active|102|5000\n3|b||0|name_conflict|5000|5000\n9|Z|Z|0|not_enabled|40|5000");
}

TEST_F(VolumeSourceTest, AnAcceptedVolumeCarriesTheServerFields) {
  client_->Set({Remote(7, "Docs")});
  base::Result<VolumeList> got = source_->ListVolumes(base::Context::Background());
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->Volumes.size(), 1u);
  // The numeric id becomes the text "7", while "p/7" and 107 are what Remote derives from that id.
  VolumeInfo want;
  want.VolumeID = "7";
  want.VolumeName = "Docs";
  want.LocalRoot = Root("Docs");
  want.Enabled = true;
  want.VolumePrefixPath = "p/7";
  want.BusinessLine = "drive";
  want.RuleVersion = 2;
  want.TenantID = "t";
  want.CreatedAtMs = 107;
  EXPECT_EQ(got->Volumes[0], want);
}

TEST_F(VolumeSourceTest, QuarantineWritesOnceAndWarnsEveryPass) {
  Seed("1", "A", "Conflict/A", true, "active", 50);
  client_->Set({});
  ASSERT_TRUE(source_->ListVolumes(base::Context::Background()).ok());
  EXPECT_EQ(Rows(), "1|A|Conflict/A|0|reserved_conflict_dir|50|5000");
  // A new source with a clock one tick later: a second write would leave 5001, so the 5000 below
  // proves there was none. It also shows that the quarantine is recognised from the stored row,
  // not from memory in the source.
  source_ = std::make_shared<RemoteVolumeSource>(client_, Identity{}, store_, sync_root_, [] { return kNow + 1; });
  ASSERT_TRUE(source_->ListVolumes(base::Context::Background()).ok());
  EXPECT_EQ(Rows(), "1|A|Conflict/A|0|reserved_conflict_dir|50|5000");
  EXPECT_EQ(log_->Count("volume=1 binding root="), 2);
}

// The four rows cover the outcomes of the fallback: enabled, disabled, in need of quarantine, and
// tombstone.
TEST_F(VolumeSourceTest, ClientFailures) {
  Seed("1", "A", "A", true, "active", 50);
  Seed("2", "B", "B", false, "not_enabled", 60);
  Seed("3", "C", "Conflict/C", true, "active", 70);
  Seed("4", "D", "D", false, "replace_pending", 80);
  const std::string before = Rows();

  // Refusals pass through and write nothing.
  for (const base::Error& refusal : {base::Errorf("proxy: {}", ErrRemoteAccessDenied), ErrInvalidRemoteVolume}) {
    client_->Fail(refusal);
    base::Result<VolumeList> got = source_->ListVolumes(base::Context::Background());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), refusal.text());
    EXPECT_EQ(Rows(), before);
  }

  // Anything else: the bindings, quarantine applied, tombstones left out.
  client_->Fail(base::NewError("desktop proxy discovery snapshot unavailable"));
  base::Result<VolumeList> got = source_->ListVolumes(base::Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_FALSE(got->Authoritative);
  std::vector<std::string> entries;
  for (const VolumeInfo& v : got->Volumes) entries.push_back(Entry(v, sync_root_));
  // Volume 2 is still listed, marked off, whereas 3 and 4 are absent: one was just quarantined and
  // the other awaits its purge.
  EXPECT_EQ(entries, (std::vector<std::string>{"1 A - -", "2 B - - off"}));
  EXPECT_TRUE(log_->Has("remote ListVolumes failed, fallback to local bindings: desktop proxy discovery snapshot"));
  EXPECT_NE(Rows().find("3|C|Conflict/C|0|reserved_conflict_dir"), std::string::npos);
}

TEST_F(VolumeSourceTest, LocalSourceListsTheBindingsAsTheyAre) {
  Seed("1", "A", "A", true, "active", 50);
  Seed("2", "B", "B", false, "not_enabled", 60);
  Seed("3", "C", "Conflict/C", true, "active", 70);
  // Enabled on purpose, to show that the replace_pending status alone keeps a binding out of the
  // list.
  Seed("4", "D", "D", true, "replace_pending", 80);
  LocalVolumeSource local(store_, sync_root_);
  base::Result<VolumeList> got = local.ListVolumes(base::Context::Background());
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->Authoritative);
  std::vector<std::string> entries;
  for (const VolumeInfo& v : got->Volumes) entries.push_back(Entry(v, sync_root_));
  EXPECT_EQ(entries, (std::vector<std::string>{"1 A - -", "2 B - - off"}));
  // A context canceled beforehand must give the cancellation error, not a list.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(base::Is(local.ListVolumes(ctx).error(), base::Canceled));
}

#ifndef NDEBUG
TEST(LockOrderDeathTest, AnOuterLockTakenUnderAnInnerOneAborts) {
  // The threadsafe style runs the death test in a freshly started process, so threads already
  // running in this one cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto inverted = [] {
    RankedMutex main(RankedMutex::kMain);
    RankedMutex reconcile(RankedMutex::kReconcile);
    std::lock_guard inner(main);
    // The abort is expected here: the reconcile lock ranks outside the main lock, which is already
    // held.
    std::lock_guard outer(reconcile);
  };
  EXPECT_DEATH(inverted(), "lock order");
  // Outermost first is fine.
  RankedMutex sync_root(RankedMutex::kSyncRoot), main(RankedMutex::kMain);
  std::lock_guard a(sync_root);
  std::lock_guard b(main);
}
#endif

TEST(SameLocalPathTest, CleanedThenByteForByte) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // The first pair both clean to /a/b. In the second, "c/.." is resolved on the text alone, so no
  // such folder has to exist. The last pair shows that a shared prefix is not enough.
  for (const Case& c : std::vector<Case>{{"/a/b/", "/a//b", true},
                                         {"/a/./b", "/a/c/../b", true},
                                         {"/a/B", "/a/b", false},
                                         {"/a/b", "/a/b/c", false}}) {
    EXPECT_EQ(SameLocalPath(c.a, c.b), c.same) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace orveldrive::coordinator
