/*
 * Drives BootstrapRunner from end to end on a real ledger file, with a fake gateway serving the
 * change feed and a scripted lister serving the tree. A successful run reads the feed to its end
 * to get s0, lists the tree, queues a pending apply for each entry that is not in sync, and
 * records s0 as the volume's progress. The tests lean on that progress row as the mark of a
 * finished bootstrap: a failed or killed attempt leaves none, so the next runner starts over on
 * the same ledger. Ledger tables and policy live in the fixture, so table-driven tests must reset
 * between cases whatever would change the next one.
 */
#include "orvel-drive/client/core/syncer/bootstrap.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "orvel-drive/client/core/ratelimit/ratelimit.h"
#include "orvel-drive/client/core/runtimepolicy/runtimepolicy.h"
#include "orvel-drive/client/core/syncer/bootstrap_stores.h"
#include "orvel-drive/client/core/syncer/fake_tree_lister.h"
#include "orvel-drive/client/core/syncer/pull_stores.h"
#include "orvel-drive/client/core/syncer/pull_test_util.h"
#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/test_util.h"
#include "testing/selfexec/selfexec.h"

namespace orveldrive::syncer::bootstrap_test {
namespace {

using fake_backend::FeedChange;
using store::testutil::MustExec;
using store::testutil::QueryInt;
using syncer::testing::FakeTreeLister;

// The same volume in the two forms the code needs: the feed takes the number, the ledger the
// string. Expected apply ids, log lines and object keys also spell out 42, so they change
// together.
constexpr int64_t kVolume = 42;
const std::string kVolumeID = "42";
// The runner's clock is frozen here, which lets CreatedAt, LastPullAt and CompletedAt be compared
// for equality.
constexpr int64_t kNow = 1'800'000'000'000;

// An empty version or etag stands for a value the listing did not give. The default size of 10 is
// read back by QueuesEntriesNotInSync.
TreeEntry File(std::string path, std::string version = "", std::string etag = "", int64_t size = 10) {
  TreeEntry e;
  e.LogicalPath = std::move(path);
  e.Kind = "file";
  e.ZorbVersionID = std::move(version);
  e.Etag = std::move(etag);
  e.Size = size;
  e.ModifiedAtMs = 5;
  return e;
}
TreeEntry Dir(std::string path, bool marker = false) {
  TreeEntry e;
  e.LogicalPath = std::move(path);
  e.Kind = "directory";
  e.DirectoryMarker = marker;
  return e;
}

// Hides the batch capabilities of the ledger stores, for the entry-by-entry
// path.
class PlainApplies final : public PendingApplySink {
 public:
  // The inner pointer is borrowed. The fixture declares the ledger stores before their wrappers,
  // so the wrappers are destroyed first.
  explicit PlainApplies(PendingApplySink* inner) : inner_(inner) {}
  base::Error Upsert(const model::PendingApply& row) override { return inner_->Upsert(row); }

 private:
  PendingApplySink* inner_;
};
class PlainIndex final : public FileIndexReader {
 public:
  explicit PlainIndex(FileIndexReader* inner) : inner_(inner) {}
  base::Result<model::FileIndex> Get(std::string_view v, std::string_view p) override { return inner_->Get(v, p); }

 private:
  FileIndexReader* inner_;
};

// The runner on a real ledger against the fake gateway's change feed and a
// fake tree lister. The parameter picks the batch path (true) or the
// entry-by-entry path.
class BootstrapTest : public syncer::testing::FeedTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The base SetUp has to come first because it provides the feed server that MakeClient connects
  // to. The assertion on db_ leaves SetUp before a store could dereference a null ledger.
  void SetUp() override {
    FeedTest::SetUp();
    db_ = store::testutil::MustOpen(dir_.File("core.db"), 1);
    ASSERT_TRUE(db_);
    progress_ = std::make_unique<LedgerPullProgress>(*db_);
    applies_ = std::make_unique<LedgerBootstrapApplies>(*db_);
    index_ = std::make_unique<LedgerFileIndexReader>(*db_);
    runs_ = std::make_unique<LedgerInitialSyncRuns>(*db_);
    staging_ = std::make_unique<LedgerTreeScanStaging>(*db_);
    plain_applies_ = std::make_unique<PlainApplies>(applies_.get());
    plain_index_ = std::make_unique<PlainIndex>(index_.get());
    client_ = MakeClient();
  }

  // Builds a fresh runner over the shared ledger, so calling it twice in a test acts like a
  // restart: only what was stored carries over. VolumeID, DeviceID and Staging are overwritten
  // whatever cfg holds, while a Policy set by the caller is kept. The runner borrows fixture
  // members and must not outlive the test.
  std::unique_ptr<BootstrapRunner> Make(BootstrapConfig cfg = {}) {
    cfg.VolumeID = kVolumeID;
    cfg.DeviceID = "dev-self";
    if (!cfg.Policy) cfg.Policy = &policy_;
    cfg.Staging = staging_.get();
    const bool batch = GetParam();
    // The casts give both arms of each conditional a common pointer type, as the ledger store and
    // its plain wrapper are unrelated classes. They change only the static type, so the batch
    // interface of the object behind the pointer stays discoverable.
    auto r = std::make_unique<BootstrapRunner>(
        cfg, &lister_, client_.get(), progress_.get(),
        batch ? static_cast<PendingApplySink*>(applies_.get()) : plain_applies_.get(),
        batch ? static_cast<FileIndexReader*>(index_.get()) : plain_index_.get(), [] { return kNow; });
    r->SetRunStore(runs_.get());
    return r;
  }
  // Nothing switches this back within a test, so a table that mixes both modes must put its flat
  // cases last.
  void UseFlat() {
    auto p = policy_.Get();
    p.ProxyRequestConfig.FlatTreeListEnabled = true;
    p.ProxyRequestConfig.TreeListPageSize = 100;
    policy_.Set(p);
  }

  // Keyed by path, so the size counts distinct paths, not table rows. Indexing the result with a
  // missing path inserts a default row, which is why tests check the size or use count() where
  // absence matters.
  std::map<std::string, model::PendingApply> Rows() {
    std::map<std::string, model::PendingApply> out;
    auto rows = dao::PendingApplyDAO(*db_).ListByVolume(kVolumeID);
    EXPECT_TRUE(rows.ok());
    if (rows.ok()) {
      for (auto& r : *rows) out[r.LogicalPath] = r;
    }
    return out;
  }
  // Any read error also comes out as nullopt, not just a missing row.
  std::optional<model::SyncProgress> Progress() {
    auto p = progress_->Get(kVolumeID);
    if (!p.ok()) return std::nullopt;
    return *p;
  }
  // An empty version or etag is stored as NULL, so a row can be known by only one of the two.
  void IndexRow(const std::string& path, const std::string& state, const std::string& version,
                const std::string& etag, const std::string& kind = "file") {
    auto pool = db_->SQL();
    MustExec(pool,
             "INSERT INTO file_index(volume_id, logical_path, local_path, kind, remote_version_id, remote_etag, "
             "state, updated_at) VALUES (?, ?, ?, ?, NULLIF(?, ''), NULLIF(?, ''), ?, 1)",
             {kVolumeID, path, "/root/" + path, kind, version, etag, state});
  }
  // Adds up both staging tables, so zero means that neither staged entries nor frontier
  // directories were left behind.
  int64_t StagedRows() {
    auto pool = db_->SQL();
    return QueryInt(pool, "SELECT COUNT(*) FROM tree_scan_staging") +
           QueryInt(pool, "SELECT COUNT(*) FROM tree_scan_directory_frontier");
  }
  // On a fresh feed the last of n changes has sequence n, so Feed(5) makes s0 equal to 5.
  void Feed(int n) {
    for (int i = 0; i < n; ++i) feed().Append(kVolume, FeedChange{.object_key = "vol42/f" + std::to_string(i)});
  }

  // The order of these members matters, since they are destroyed in reverse: the stores go before
  // the ledger they work on, and the ledger goes before the directory that holds its file.
  store::testutil::TempDir dir_;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<LedgerPullProgress> progress_;
  std::unique_ptr<LedgerBootstrapApplies> applies_;
  std::unique_ptr<LedgerFileIndexReader> index_;
  std::unique_ptr<LedgerInitialSyncRuns> runs_;
  std::unique_ptr<LedgerTreeScanStaging> staging_;
  std::unique_ptr<PlainApplies> plain_applies_;
  std::unique_ptr<PlainIndex> plain_index_;
  std::unique_ptr<HTTPPullClient> client_;
  runtimepolicy::Store policy_;
  FakeTreeLister lister_;
  base::Context ctx_ = base::Context::Background();
};

// Runs each TEST_P twice, once with false for single entries and once with true for batches.
INSTANTIATE_TEST_SUITE_P(Paths, BootstrapTest, ::testing::Bool());

TEST_P(BootstrapTest, NeedDependsOnProgressRow) {
  struct Case {
    const char* name;
    std::optional<bool> stored_full_sync;  // nullopt: no row
    bool runs;
  } cases[] = {{"no row", std::nullopt, true}, {"full sync asked", true, true}, {"synced", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = db_->SQL();
    MustExec(pool, "DELETE FROM sync_progress");
    if (c.stored_full_sync) {
      model::SyncProgress p{.VolumeID = kVolumeID, .LastSyncedSeq = 1, .NeedFullSync = *c.stored_full_sync};
      // An Error converts to true when it holds a failure, so ASSERT_FALSE is the check for
      // success here and in the tests below.
      ASSERT_FALSE(progress_->Upsert(p));
    }
    lister_.SetEntries({File("a.txt", "v1")});
    auto ran = Make()->Bootstrap(ctx_);
    ASSERT_TRUE(ran.ok()) << ran.error().text();
    EXPECT_EQ(*ran, c.runs);
    EXPECT_EQ(Rows().count("a.txt"), c.runs ? 1u : 0u);
    // A leftover a.txt row would make the "synced" case fail, as it expects a count of zero. The
    // progress row is cleared at the top of the loop instead.
    MustExec(pool, "DELETE FROM pending_applies");
    MustExec(pool, "DELETE FROM sync_history");
  }
}

TEST_P(BootstrapTest, ResolvesS0FromFeedBeforeListingAndWritesProgressLast) {
  Feed(5);
  auto p = policy_.Get();
  // Five changes at two per page take three requests, of 2, 2 and 1 changes. The position reached,
  // 5, is then expected both as the Seq of the queued row and as LastSyncedSeq.
  p.PullChangesLimit = 2;
  policy_.Set(p);
  lister_.SetEntries({File("a.txt", "v1")});
  auto ran = Make()->Bootstrap(ctx_);
  ASSERT_TRUE(ran.ok()) << ran.error().text();
  EXPECT_TRUE(*ran);
  auto reqs = server_.Requests(kPullChangesPath);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(base::json::parse(reqs[0].body).at("afterSeq"), 0);
  auto prog = Progress();
  ASSERT_TRUE(prog);
  EXPECT_EQ(prog->LastSyncedSeq, 5);
  EXPECT_FALSE(prog->NeedFullSync);
  EXPECT_EQ(prog->LastPullAt, kNow);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows["a.txt"].Seq, 5);
  EXPECT_TRUE(log_->Count("[bootstrap] done volume=42 s0=5") > 0);
}

TEST_P(BootstrapTest, QueuesEntriesNotInSync) {
  // These rows cover the ways to match: a clean row is in sync when the version or the etag
  // agrees, even if the other is absent. dirty.txt agrees on both and is still queued because of
  // its state, and other.txt agrees on neither.
  IndexRow("same-version.txt", "clean", "v1", "");
  IndexRow("same-etag.txt", "clean", "", "e1");
  IndexRow("dirty.txt", "dirty", "v1", "e1");
  IndexRow("other.txt", "clean", "v0", "e0");
  lister_.SetEntries({
      File("same-version.txt", "v1", "", 999),  // size differs: still in sync
      File("same-etag.txt", "", "e1"),
      File("dirty.txt", "v1", "e1"),
      File("other.txt", "v1", "e1"),
      TreeEntry{.LogicalPath = "nokind", .Size = -1},
      Dir("docs", true),
      File("a/../b"),
      File(".orvel-drive/state"),
      File("x/.DS_Store"),
      File("excluded/y"),
  });
  auto r = Make();
  r->WithExcludedPath([](std::string_view p) { return p.starts_with("excluded/"); });
  auto ran = r->Bootstrap(ctx_);
  ASSERT_TRUE(ran.ok()) << ran.error().text();
  auto rows = Rows();
  std::vector<std::string> paths;
  // The map iterates in sorted order, so the expected list is alphabetical and does not depend on
  // the order of listing or writing.
  for (const auto& [p, _] : rows) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{"dirty.txt", "docs", "nokind", "other.txt"}));
  // This entry came without a kind and with size -1. The missing kind becomes "file", and the
  // negative size must not reach the row.
  const auto& nk = rows["nokind"];
  EXPECT_EQ(nk.Kind, "file");
  EXPECT_FALSE(nk.Size);
  EXPECT_FALSE(nk.ZorbVersionID);
  EXPECT_FALSE(nk.InitialSyncRunID);  // no priority: no run
  EXPECT_EQ(nk.ApplyID, "pull:42:nokind");
  EXPECT_EQ(nk.Op, "upsert");
  EXPECT_EQ(nk.State, "pending");
  EXPECT_EQ(nk.CreatedAt, kNow);
  EXPECT_TRUE(rows["docs"].DirectoryMarker);
  EXPECT_EQ(rows["other.txt"].Size, 10);
  EXPECT_EQ(rows["other.txt"].RemoteEtag, "e1");
  // In a raw string the backslashes are literal, so these searches expect the quotes to be escaped
  // in the captured log text.
  EXPECT_TRUE(log_->Count(R"([git-exclude] skipped direction=download entry=bootstrap volume=42 path=\"excluded/y\")") > 0);
  EXPECT_TRUE(log_->Count(R"([bootstrap] skip invalid tree entry volume=42 path=\"a/../b\")") > 0);
  // The ten entries split into the four paths above and six skips: two in sync, one invalid path,
  // two internal or system names and one excluded path.
  EXPECT_TRUE(log_->Count("[bootstrap] tree enqueue summary volume=42 pages=1 entries=10 queued=4 skipped=6") > 0);
}

TEST_P(BootstrapTest, FlatListingStagesAncestorsAndMergesKinds) {
  UseFlat();
  // The parent "a" is never listed, only implied by a/b.txt, and still gets its own directory row.
  // "x" arrives as a file on the first page and as a directory on the second; the directory wins
  // and the file's version and size are dropped. Three listed entries thus end as the three rows
  // a, a/b.txt and x.
  lister_.Script({.Entries = {File("a/b.txt", "vb"), File("x", "vx")}, .NextCursor = "p2", .HasMore = true});
  lister_.Script({.Entries = {Dir("x")}, .NextCursor = "", .HasMore = false});
  auto ran = Make()->Bootstrap(ctx_);
  ASSERT_TRUE(ran.ok()) << ran.error().text();
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows["a"].Kind, "directory");
  EXPECT_EQ(rows["a/b.txt"].Kind, "file");
  EXPECT_EQ(rows["a/b.txt"].ZorbVersionID, "vb");
  EXPECT_EQ(rows["x"].Kind, "directory");
  EXPECT_FALSE(rows["x"].ZorbVersionID);
  EXPECT_FALSE(rows["x"].Size);
  auto inputs = lister_.Inputs();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].Mode, TreeListMode::kFlat);
  EXPECT_EQ(inputs[0].Limit, 100);
  EXPECT_EQ(inputs[1].Cursor, "p2");
  // Staging is only a work area, so a finished flat run has to leave it empty.
  EXPECT_EQ(StagedRows(), 0);
}

// A cursor that does not move on fails instead of listing the same page for
// ever, and leaves neither progress nor staging behind.
TEST_P(BootstrapTest, CursorThatDoesNotAdvanceFails) {
  // The flat cases come last because UseFlat stays in force for the rest of the test.
  struct Case {
    const char* name;
    bool flat;
    std::string next;
    std::string want;
  } cases[] = {
      {"bfs unchanged", false, "c1", "bootstrap: tree list returned invalid continuation cursor \"c1\""},
      {"bfs empty", false, "", "bootstrap: tree list returned invalid continuation cursor \"\""},
      {"flat unchanged", true, "c1", "bootstrap: flat tree list returned invalid continuation cursor \"c1\""},
      {"flat empty", true, "", "bootstrap: flat tree list returned invalid continuation cursor \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.flat) UseFlat();
    // The first c1 is a valid step from the empty start cursor. The fault comes with the second
    // page, which claims more pages but returns c1 again or nothing at all.
    lister_.Script({.Entries = {File("a/b.txt")}, .NextCursor = "c1", .HasMore = true});
    lister_.Script({.Entries = {File("c/d.txt")}, .NextCursor = c.next, .HasMore = true});
    auto ran = Make()->Bootstrap(ctx_);
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(ran.error().text(), c.want);
    // The missing progress row also makes the next case bootstrap again, without any cleanup in
    // the loop.
    EXPECT_FALSE(Progress());
    EXPECT_EQ(StagedRows(), 0);
  }
}

TEST_P(BootstrapTest, S0CursorThatDoesNotAdvanceFails) {
  // The first page moves the position from 0 to 3; the second asks to go on but stays at 3, which
  // is the value named in the error.
  feed().ScriptPage(kVolume, {{"nextCursor", 3}, {"hasMore", true}, {"states", base::json::array()}});
  feed().ScriptPage(kVolume, {{"nextCursor", 3}, {"hasMore", true}, {"states", base::json::array()}});
  auto ran = Make()->Bootstrap(ctx_);
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().text(), "bootstrap: resolve s0: change feed cursor did not advance past 3");
  // An empty input list shows that the feed position is settled before the tree is listed. Listing
  // first could miss a change that lands between the two steps.
  EXPECT_TRUE(lister_.Inputs().empty());
}

TEST_P(BootstrapTest, NotReadyListerWritesNothing) {
  lister_.SetNotReady(true);
  BootstrapConfig cfg;
  // The priority is what makes the runner attach a run; without one, queued rows carry no run id.
  cfg.InitialSyncPriority = 5;
  auto r = Make(cfg);
  auto ran = r->Bootstrap(ctx_);
  ASSERT_FALSE(ran.ok());
  EXPECT_TRUE(base::Is(ran.error(), ErrTreeListerNotReady));
  EXPECT_TRUE(Rows().empty());
  EXPECT_FALSE(Progress());
  EXPECT_FALSE(r->RunID().empty());  // attached before the listing
  // The next attempt adopts the same run.
  lister_.SetNotReady(false);
  const std::string run = r->RunID();
  auto again = Make(cfg);
  ASSERT_TRUE(again->Bootstrap(ctx_).ok());
  // Looked up by the id saved from the first runner, since a runner forgets its run on completion.
  // The lister has no entries, so the second attempt queues nothing and the adopted run completes
  // at once.
  auto active = dao::InitialSyncRunDAO(*db_).Get(run);
  ASSERT_TRUE(active.ok());
  EXPECT_EQ(active->State, "completed");
}

TEST_P(BootstrapTest, InitialSyncRunTable) {
  // Adoption needs an active run whose generation is either empty or equal to the runner's. An
  // empty generation on the runner's side is no wildcard: against "g1" it counts as different and
  // replaces the run.
  struct Case {
    const char* name;
    std::optional<std::string> active_generation;  // nullopt: no active run
    std::string runner_generation;
    bool same_run;  // the runner adopts the active run
    std::string want_generation;
  } cases[] = {
      {"none: created", std::nullopt, "g2", false, "g2"},
      {"empty: bound", "", "g2", true, "g2"},
      {"equal: adopted", "g2", "g2", true, "g2"},
      {"both empty: adopted", "", "", true, ""},
      {"different: replaced", "g1", "g2", false, "g2"},
      {"runner empty: replaced", "g1", "", false, ""},
  };
  dao::InitialSyncRunDAO runs(*db_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = db_->SQL();
    // The runs and the progress row both decide what the next case does: a leftover active run
    // would be adopted or replaced, and leftover progress would skip the bootstrap.
    MustExec(pool, "DELETE FROM initial_sync_runs");
    MustExec(pool, "DELETE FROM pending_applies");
    MustExec(pool, "DELETE FROM sync_history");
    MustExec(pool, "DELETE FROM sync_progress");
    if (c.active_generation) {
      ASSERT_FALSE(runs.Create({.RunID = "old", .VolumeID = kVolumeID, .Priority = 3,
                                .PriorityGeneration = *c.active_generation, .EnqueueSeq = 1, .State = "running",
                                .CreatedAt = 1}));
      // A row the earlier attempt queued for a path no longer listed.
      model::PendingApply old{.ApplyID = "pull:42:gone", .VolumeID = kVolumeID, .Seq = 1, .Op = "upsert",
                              .Kind = "file", .LogicalPath = "gone", .InitialSyncRunID = "old", .State = "pending"};
      ASSERT_FALSE(applies_->Upsert(old));
    }
    lister_.SetEntries({File("a.txt", "v1")});
    BootstrapConfig cfg;
    cfg.InitialSyncPriority = 7;
    cfg.InitialSyncGeneration = c.runner_generation;
    auto r = Make(cfg);
    auto ran = r->Bootstrap(ctx_);
    ASSERT_TRUE(ran.ok()) << ran.error().text();
    const std::string id = r->RunID();
    ASSERT_FALSE(id.empty());
    // With no active run the new id differs from "old" as well, so one comparison serves all the
    // cases.
    EXPECT_EQ(id == "old", c.same_run);
    auto run = runs.Get(id);
    ASSERT_TRUE(run.ok());
    // The run stays open because the row for a.txt, and "gone" where it was seeded, are still
    // pending. Queuing alone does not complete a run.
    EXPECT_EQ(run->State, "running");
    EXPECT_EQ(run->PriorityGeneration, c.want_generation);
    auto rows = Rows();
    // Every row of the volume's initial sync must hang on the current run, whether it was adopted,
    // created or put in place of another.
    EXPECT_EQ(rows["a.txt"].InitialSyncRunID, id);
    if (c.active_generation) {
      EXPECT_EQ(rows["gone"].InitialSyncRunID, id);  // moved with a replacement
      if (!c.same_run) EXPECT_EQ(runs.Get("old")->State, "cancelled");
    }
  }
}

TEST_P(BootstrapTest, AllInSyncCompletesNewRunAtOnce) {
  // The index already holds v1 as clean, so the listing queues nothing and the new run has no work
  // to wait for.
  IndexRow("a.txt", "clean", "v1", "");
  lister_.SetEntries({File("a.txt", "v1")});
  BootstrapConfig cfg;
  cfg.InitialSyncPriority = 7;
  cfg.InitialSyncGeneration = "g1";
  auto r = Make(cfg);
  std::vector<model::InitialSyncRun> completed;
  r->SetOnRunCompleted([&](const model::InitialSyncRun& run) { completed.push_back(run); });
  auto ran = r->Bootstrap(ctx_);
  ASSERT_TRUE(ran.ok()) << ran.error().text();
  EXPECT_TRUE(*ran);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].State, "completed");
  EXPECT_EQ(completed[0].CompletedAt, kNow);
  // Completion also clears the runner's own state: the run id becomes empty and the priority falls
  // back to 0.
  EXPECT_EQ(r->RunID(), "");
  EXPECT_EQ(r->Priority(), 0);
  EXPECT_TRUE(Rows().empty());
}

TEST_P(BootstrapTest, NothingToBootstrap) {
  // NeedFullSync keeps its default of false, so the stored row alone makes the bootstrap
  // unnecessary in both blocks.
  ASSERT_FALSE(progress_->Upsert({.VolumeID = kVolumeID, .LastSyncedSeq = 9}));
  BootstrapConfig cfg;
  cfg.InitialSyncPriority = 4;
  cfg.InitialSyncGeneration = "g1";
  {
    SCOPED_TRACE("no active run: the not-needed hook once");
    auto r = Make(cfg);
    int calls = 0;
    r->SetOnRunNotNeeded([&](const std::string& v, int64_t prio, const std::string& gen) {
      ++calls;
      EXPECT_EQ(v, kVolumeID);
      EXPECT_EQ(prio, 4);
      EXPECT_EQ(gen, "g1");
    });
    // The second call checks that the hook does not repeat. The first one has already dropped the
    // priority to 0.
    for (int i = 0; i < 2; ++i) {
      auto ran = r->Bootstrap(ctx_);
      ASSERT_TRUE(ran.ok());
      EXPECT_FALSE(*ran);
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(r->Priority(), 0);
  }
  {
    SCOPED_TRACE("a drained active run completes");
    // No pending applies belong to r1, so it counts as drained. The runner finds it although
    // Bootstrap has nothing to list, completes it and reports it through the completed hook
    // instead of the not-needed one.
    ASSERT_FALSE(dao::InitialSyncRunDAO(*db_).Create({.RunID = "r1", .VolumeID = kVolumeID, .Priority = 4,
                                                      .EnqueueSeq = 1, .State = "running", .CreatedAt = 1}));
    auto r = Make(cfg);
    std::vector<std::string> completed;
    r->SetOnRunCompleted([&](const model::InitialSyncRun& run) { completed.push_back(run.RunID); });
    r->SetOnRunNotNeeded([&](const std::string&, int64_t, const std::string&) { ADD_FAILURE(); });
    auto ran = r->Bootstrap(ctx_);
    ASSERT_TRUE(ran.ok()) << ran.error().text();
    EXPECT_FALSE(*ran);
    EXPECT_EQ(completed, std::vector<std::string>{"r1"});
    EXPECT_EQ(r->RunID(), "");
  }
}

TEST_P(BootstrapTest, LimiterSlotHeldOnlyForTheListing) {
  // With a single slot, one that the runner failed to give back would leave none for the
  // acquisitions below.
  ratelimit::Limiter limiter(1);
  lister_.SetEntries({File("a.txt", "v1")});
  BootstrapConfig cfg;
  cfg.Limiter = &limiter;
  ASSERT_TRUE(Make(cfg)->Bootstrap(ctx_).ok());
  // Released on success and on failure alike.
  auto slot = limiter.AcquireEnabled(ctx_);
  ASSERT_TRUE(slot.ok());
  (*slot)();
  auto pool = db_->SQL();
  // Without this the stored progress would end the second bootstrap before it reached the listing,
  // and the failure path would not be tested.
  MustExec(pool, "DELETE FROM sync_progress");
  lister_.SetNotReady(true);
  ASSERT_FALSE(Make(cfg)->Bootstrap(ctx_).ok());
  slot = limiter.AcquireEnabled(ctx_);
  ASSERT_TRUE(slot.ok());
  (*slot)();
}

TEST_P(BootstrapTest, LargeTreeOneRowPerEntry) {
  if (!GetParam()) GTEST_SKIP() << "the entry-by-entry path is covered by the small tables";
  constexpr int kEntries = 100'000;
  std::vector<TreeEntry> tree;
  tree.reserve(kEntries);
  // Spreads the files over 100 directories, for example i = 1234 gives d34/f1234. The SQL below
  // must build exactly the same paths for its rows to match.
  for (int i = 0; i < kEntries; ++i) tree.push_back(File("d" + std::to_string(i % 100) + "/f" + std::to_string(i), "v"));
  // Every tenth one is in sync already.
  {
    auto pool = db_->SQL();
    // The recursion yields 0, 10, up to 99990, which is 10,000 clean rows with version v. That
    // leaves 90,000 of the 100,000 entries to queue. The first placeholder is the bound inside the
    // recursion, the second the volume id.
    MustExec(pool,
             "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 10 FROM n WHERE i + 10 < ?) "
             "INSERT INTO file_index(volume_id, logical_path, local_path, kind, remote_version_id, state, "
             "updated_at) SELECT ?, 'd' || (i % 100) || '/f' || i, '/r/' || i, 'file', 'v', 'clean', 1 FROM n",
             {int64_t{kEntries}, kVolumeID});
  }
  lister_.SetEntries(std::move(tree));
  Feed(3);
  auto ran = Make()->Bootstrap(ctx_);
  ASSERT_TRUE(ran.ok()) << ran.error().text();
  auto pool = db_->SQL();
  // The two counts together show that there is no row beyond the expected ones and that each
  // carries s0 = 3.
  EXPECT_EQ(QueryInt(pool, "SELECT COUNT(*) FROM pending_applies WHERE seq = 3"), kEntries - kEntries / 10);
  EXPECT_EQ(QueryInt(pool, "SELECT COUNT(*) FROM pending_applies"), kEntries - kEntries / 10);
  EXPECT_EQ(Progress()->LastSyncedSeq, 3);
}

// Kills its process when asked for the second page, after the first page
// was queued.
class DyingLister final : public TreeLister {
 public:
  base::Result<ListEffectiveTreeResult> ListEffectiveTree(const base::Context&,
                                                          const ListEffectiveTreeInput& in) override {
    // SIGKILL cannot be caught and runs no destructors, so only what already reached the ledger
    // survives. The request for a second page is the proof that the first one was handled.
    if (!in.Cursor.empty()) raise(SIGKILL);
    return ListEffectiveTreeResult{.Entries = {File("first.txt", "v1")}, .NextCursor = "2", .HasMore = true};
  }
};

TEST_P(BootstrapTest, KilledDuringListingBootstrapsAgain) {
  // The child bootstraps into the parent's ledger from the parent's feed and
  // dies during the listing. It is this binary started again, not a fork.
  if (auto path = selfexec::ChildValue("BOOTSTRAP_CRASH_DB")) {
    auto db = store::testutil::MustOpen(*path, 1);
    // The exit codes 4 and 3 tell a ledger that did not open from a listing that returned. Either
    // one fails the parent's check for a signal.
    if (!db) _exit(4);
    LedgerPullProgress progress(*db);
    LedgerBootstrapApplies applies(*db);
    LedgerFileIndexReader index(*db);
    auto client = MakeClient({.BaseURL = *selfexec::ChildValue("BOOTSTRAP_CRASH_FEED")});
    DyingLister lister;
    BootstrapRunner r({.VolumeID = kVolumeID, .DeviceID = "dev-self"}, &lister, client.get(), &progress, &applies,
                      &index);
    (void)r.Bootstrap(base::Context::Background());
    _exit(3);  // the listing did not kill it
  }
  // The feed has to be filled before the child starts, since the child reads s0 from this server.
  Feed(4);
  auto pid = selfexec::SpawnCurrentTest({{"BOOTSTRAP_CRASH_DB", dir_.File("core.db")},
                                         {"BOOTSTRAP_CRASH_FEED", server_.BaseURL()}});
  ASSERT_TRUE(pid.ok()) << pid.error().text();
  int status = 0;
  ASSERT_EQ(waitpid(*pid, &status, 0), *pid);
  // WTERMSIG means something only once WIFSIGNALED holds, hence the order of the two tests.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_FALSE(Progress());
  EXPECT_EQ(Rows().count("first.txt"), 1u);  // queued rows stay
  // first.txt is listed again and written over the row left by the killed child, so the retry ends
  // with two paths and not a duplicate.
  lister_.SetEntries({File("first.txt", "v1"), File("second.txt", "v2")});
  auto ran = Make()->Bootstrap(ctx_);
  ASSERT_TRUE(ran.ok()) << ran.error().text();
  EXPECT_TRUE(*ran);
  EXPECT_EQ(Progress()->LastSyncedSeq, 4);
  EXPECT_EQ(Rows().size(), 2u);
}

// The delay is the hash taken modulo the interval in whole milliseconds. For "a" the hash is
// 3826002220, which modulo one hour leaves 2802220 ms, about 47 minutes. The hash is above the
// signed 32-bit range, so it must be handled as unsigned or the delay could turn negative.
TEST(AuditInitialDelayTest, HashModuloInterval) {
  // FNV-1a 32 of "" is 2166136261, of "a" 0xe40c292c.
  EXPECT_EQ(AuditInitialDelay("", std::chrono::milliseconds(1000)), std::chrono::milliseconds(2166136261 % 1000));
  EXPECT_EQ(AuditInitialDelay("a", std::chrono::hours(1)), std::chrono::milliseconds(0xe40c292cLL % 3600000));
  // 999 microseconds are zero whole milliseconds, which cannot serve as a divisor, so the delay is
  // zero.
  EXPECT_EQ(AuditInitialDelay("a", std::chrono::microseconds(999)), base::Duration::zero());
}

}  // namespace
}  // namespace orveldrive::syncer::bootstrap_test
