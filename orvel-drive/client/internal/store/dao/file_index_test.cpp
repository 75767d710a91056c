#include "orvel-drive/client/internal/store/dao/file_index.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/test_util.h"

namespace orveldrive::dao {
namespace {

using store::testutil::MustExec;
using store::testutil::MustOpen;
using store::testutil::TempDir;

class FileIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = MustOpen(dir_.File("core.db"), 1);
    ASSERT_NE(db_, nullptr);
  }
  void Row(const std::string& vol, const std::string& logical, const std::string& local, const std::string& kind,
           const std::string& state = "synced", int64_t updated = 1, std::optional<std::string> conflict = {}) {
    auto pool = db_->SQL();
    MustExec(pool,
             "INSERT INTO file_index(volume_id, logical_path, local_path, kind, state, conflict_copy_path, updated_at) "
             "VALUES (?, ?, ?, ?, ?, ?, ?)",
             {vol, logical, local, kind, state, conflict, updated});
  }
  void Upload(const std::string& vol, const std::string& path, const std::string& op_id,
              const std::string& state = "dirty", int64_t updated = 5) {
    auto pool = db_->SQL();
    MustExec(pool,
             "INSERT INTO pending_uploads(op_id, client_op_id, volume_id, op, kind, logical_path, state, retry_count, "
             "created_at, updated_at) VALUES (?, ?, ?, 'upsert', 'file', ?, ?, 0, ?, ?)",
             {op_id, op_id, vol, path, state, updated, updated});
  }
  void Scan(const std::string& vol, const std::string& hint, bool recursive, const std::string& status,
            int64_t seen = 7) {
    auto pool = db_->SQL();
    MustExec(pool,
             "INSERT INTO pending_scans(volume_id, local_path, logical_path_hint, recursive, reason, first_seen_at, "
             "last_seen_at, scan_after_at, status) VALUES (?, ?, ?, ?, 'fs_event', ?, ?, ?, ?)",
             {vol, "/r/" + hint, hint, recursive, seen, seen, seen, status});
  }
  TempDir dir_;
  std::unique_ptr<store::DB> db_;
};

TEST_F(FileIndexTest, GetAndBatches) {
  FileIndexDAO dao(*db_);
  EXPECT_EQ(dao.Get("v", "missing").error(), ErrNotFound);
  std::vector<std::string> paths;
  for (int i = 0; i < 1001; i++) {
    paths.push_back("p" + std::to_string(i));
    if (i % 2 == 0) Row("v", paths.back(), "/r/" + paths.back(), "file");
  }
  int statements = 0;
  std::vector<size_t> sizes;
  dao.SetStatementObserverForTest([&](std::string_view sql) {
    statements++;
    sizes.push_back(std::count(sql.begin(), sql.end(), '?'));
  });
  auto got = dao.GetByPaths("v", paths);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(statements, 3);
  EXPECT_EQ(sizes, (std::vector<size_t>{501, 501, 2}));
  EXPECT_EQ(got->size(), 501u);
  EXPECT_EQ(got->at("p1000").LocalPath, "/r/p1000");
  statements = 0;
  EXPECT_TRUE(dao.GetByPaths("v", {})->empty());
  EXPECT_EQ(statements, 0);
}

TEST_F(FileIndexTest, LocalPathLookupsFoldCaseAndEscapePatterns) {
  FileIndexDAO dao(*db_);
  Row("v", "a", "/Users/a/Sync/Doc.txt", "file");
  auto got = dao.GetByLocalPaths("v", {"/users/A/sync/doc.TXT"});
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->count("/USERS/A/SYNC/DOC.TXT"), 1u);

  Row("v", "x", "/Users/a/Sync/x", "file", "synced", 10);
  Row("v", "root", "/Users/a/Sync", "directory", "synced", 10);
  Row("v", "other", "/Users/a/SyncOther/x", "file", "synced", 10);
  Row("v", "pct", "/d/50%_off/f", "file", "synced", 10);
  Row("v", "pct2", "/d/50abXoff/f", "file", "synced", 10);
  EXPECT_TRUE(*dao.HasDescendantLocalPathSince("v", "/Users/a/Sync", 10));
  EXPECT_FALSE(*dao.HasDescendantLocalPathSince("v", "/Users/a/Sync", 11));
  EXPECT_FALSE(*dao.HasDescendantLocalPathSince("v", "/Users/a/Sync/x", 0));
  auto under = dao.ListLocalPathsPageUnderRoot("v", "/d/50%_off", "", 0);
  ASSERT_TRUE(under.ok());
  EXPECT_EQ(*under, (std::vector<std::string>{"/d/50%_off/f"}));
  EXPECT_EQ(LocalPathPrefixPattern("/d/50%_off/"), "/d/50\\%\\_off/%");
  EXPECT_EQ(LocalPathPrefixPattern(""), "/%");
  EXPECT_EQ(LocalPathPrefixPattern("C:\\x"), "C:\\\\x\\\\%");

  // Paging over every path of the volume.
  std::vector<std::string> all;
  std::string after;
  while (true) {
    auto page = dao.ListLocalPathsPageUnderRoot("v", "/", after, 2);
    ASSERT_TRUE(page.ok());
    if (page->empty()) break;
    all.insert(all.end(), page->begin(), page->end());
    after = page->back();
  }
  EXPECT_EQ(all.size(), 6u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
}

TEST_F(FileIndexTest, ResolutionCases) {
  struct Case {
    std::string name;
    std::vector<std::tuple<std::string, std::string, std::string, std::string, int64_t>> rows;  // logical, local,
                                                                                                 // kind, state, at
    std::string query;
    std::string live;   // "" = not found
    std::string known;  // "" = not found
  };
  std::vector<Case> cases = {
      {"directory ancestor", {{"a", "/r/v/a", "directory", "synced", 1}}, "/r/V/a/b.txt", "a/b.txt", "a/b.txt"},
      {"file ancestor passed over",
       {{"a", "/r/v/a", "file", "synced", 1}, {"top", "/r/v", "directory", "synced", 1}},
       "/r/v/a/b.txt",
       "top/a/b.txt",
       "top/a/b.txt"},
      {"live beats tombstone",
       {{"old", "/r/f", "file", "deleted_local", 9}, {"new", "/r/f", "file", "synced", 1}},
       "/r/f",
       "new",
       "new"},
      {"newer wins", {{"b", "/r/f", "file", "synced", 1}, {"c", "/r/f", "file", "synced", 2}}, "/r/f", "c", "c"},
      {"tie by path", {{"b", "/r/f", "file", "synced", 2}, {"a", "/r/f", "file", "synced", 2}}, "/r/f", "a", "a"},
      {"tombstone only",
       {{"gone", "/r/d/f", "file", "deleted_local", 1}, {"d", "/r/d", "directory", "synced", 1}},
       "/r/d/f",
       "d/f",
       "gone"},
      {"filesystem root", {{"root", "/", "directory", "synced", 1}}, "/x/y", "", ""},
      {"cleaned path keeps case", {{"a", "/r/a", "directory", "synced", 1}}, "/r//a/./B/../C/", "a/C", "a/C"},
      {"no match", {}, "/nothing", "", ""},
  };
  int vol = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string v = "vol" + std::to_string(vol++);
    for (auto& [logical, local, kind, state, at] : c.rows) Row(v, logical, local, kind, state, at);
    FileIndexDAO dao(*db_);
    int statements = 0;
    dao.SetStatementObserverForTest([&](std::string_view) { statements++; });
    auto live = dao.ResolveLiveLogicalPathByLocalPath(v, c.query);
    auto known = dao.ResolveKnownLogicalPathByLocalPath(v, c.query);
    EXPECT_EQ(statements, 2);
    if (c.live.empty()) {
      EXPECT_EQ(live.error(), ErrNotFound);
    } else {
      ASSERT_TRUE(live.ok()) << live.error().text();
      EXPECT_EQ(*live, c.live);
    }
    if (c.known.empty()) {
      EXPECT_EQ(known.error(), ErrNotFound);
    } else {
      ASSERT_TRUE(known.ok()) << known.error().text();
      EXPECT_EQ(*known, c.known);
    }
  }
}

TEST_F(FileIndexTest, KnownKindDeleteAndMarkDirty) {
  FileIndexDAO dao(*db_);
  Row("v", "a", "/r/a", "file", "deleted_local");
  Upload("v", "a", "op1");
  EXPECT_EQ(*dao.ResolveKnownKind("v", "a"), "file");
  EXPECT_EQ(dao.ResolveKnownKind("v", "zzz").error(), ErrNotFound);
  EXPECT_FALSE(dao.MarkDirty("v", "a", "dirty", "", 42));
  auto row = dao.Get("v", "a");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->State, "dirty");
  EXPECT_FALSE(row->DirtyBaseVersionID.has_value());
  EXPECT_EQ(row->UpdatedAt, 42);
  EXPECT_FALSE(dao.MarkDirty("v", "absent", "dirty", "x", 1));
  EXPECT_FALSE(dao.Delete("v", "a"));
  EXPECT_FALSE(dao.Delete("v", "a"));
  EXPECT_EQ(dao.FindByPlatformFileID("v", "").error(), ErrNotFound);
}

TEST_F(FileIndexTest, SyncStatusSources) {
  FileIndexDAO dao(*db_);
  Row("v", "clean", "/r/clean", "file", "synced", 1);
  Upload("v", "clean", "op1", "dirty", 5);
  Row("v", "conf", "/r/conf", "file", "conflicted_local", 1);
  Upload("v", "conf", "op2", "error", 6);
  Scan("v", "newfile", false, "pending", 7);
  Row("v", "dir", "/r/dir", "directory", "synced", 1);
  Row("v", "dir/x", "/r/dir/x", "file", "synced", 1);
  Scan("v", "dir", true, "pending", 8);
  Scan("v", "bad", false, "error", 9);
  Row("v", ".orvel-drive/state", "/r/.orvel-drive/state", "file", "synced", 1);
  Row("v", "done", "/r/done", "file", "synced", 1);

  auto page = dao.ListAndCountForSyncStatus(SyncStatusFilter{"v", PathScope{"", true, false}, true}, {}, 0);
  ASSERT_TRUE(page.ok()) << page.error().text();
  std::map<std::string, SyncStatusRow> rows;
  for (auto& r : page->Rows) rows[r.LogicalPath] = r;
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows["clean"].State, "dirty");
  EXPECT_EQ(rows["clean"].Source, "upload");
  EXPECT_EQ(rows["clean"].LocalPath, "/r/clean");
  EXPECT_EQ(rows["conf"].ConflictRank, 0);
  EXPECT_EQ(rows["conf"].State, "error");
  EXPECT_EQ(rows["newfile"].Kind, "unknown");
  EXPECT_EQ(rows["newfile"].State, "pending_scan");
  EXPECT_EQ(rows["dir/x"].State, "pending_scan");
  EXPECT_EQ(rows["bad"].State, "error");
  EXPECT_TRUE(rows["bad"].Failed);
  EXPECT_EQ(page->Counts, (SyncStatusCounts{4, 1, 1, 1}));
}

TEST_F(FileIndexTest, RandomisedPagingNeitherRepeatsNorSkips) {
  std::mt19937 rng(7);
  static const char* kStates[] = {"synced", "synced", "conflicted_local", "dirty"};
  for (int i = 0; i < 300; i++) {
    std::string p = "f" + std::to_string(i);
    Row("v", p, "/r/" + p, "file", kStates[rng() % 4], rng() % 20);
    if (rng() % 5 == 0) Upload("v", p, "op" + std::to_string(i), rng() % 2 ? "dirty" : "error", rng() % 20);
    if (rng() % 7 == 0) Scan("v", p, false, "pending", rng() % 20);
  }
  for (int i = 0; i < 40; i++) Upload("v", "new" + std::to_string(i), "opn" + std::to_string(i), "dirty", rng() % 20);
  FileIndexDAO dao(*db_);
  for (bool path_order : {false, true}) {
    SyncStatusFilter filter{"v", PathScope{"", true, false}, path_order};
    auto first = dao.ListAndCountForSyncStatus(filter, {}, 1000);
    ASSERT_TRUE(first.ok());
    std::set<std::string> seen;
    std::optional<SyncStatusCursor> cursor;
    while (true) {
      auto page = dao.ListAndCountForSyncStatus(filter, cursor, 1 + rng() % 37);
      ASSERT_TRUE(page.ok()) << page.error().text();
      EXPECT_EQ(page->Counts, first->Counts);
      if (page->Rows.empty()) break;
      for (auto& r : page->Rows) EXPECT_TRUE(seen.insert(r.LogicalPath).second) << r.LogicalPath;
      auto& last = page->Rows.back();
      cursor = SyncStatusCursor{last.ConflictRank, last.UpdatedAt, last.VolumeID, last.LogicalPath};
    }
    EXPECT_EQ(seen.size(), first->Rows.size());
    EXPECT_EQ(static_cast<int64_t>(seen.size()),
              first->Counts.Syncing + first->Counts.Failed + first->Counts.Conflict + first->Counts.Synced);
  }
}

}  // namespace
}  // namespace orveldrive::dao
