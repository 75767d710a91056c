/*
 * Runs FileIndexDAO against a fresh ledger in a temporary directory for each test, on a fake
 * clock. Rows go in through raw SQL helpers, so a test can set up states and times directly and
 * then read them back through the DAO. The listing tests work out the expected answer a second
 * way: one plain SQL view ranks the sources of a path together, its rows are counted in C++, and
 * the DAO's pages, joined by cursors built from the last row of each page, must give the same
 * rows, order and counts. Other tests watch the statement text or the query plan, to pin batching
 * and index use as well as results.
 */
#include "orvel-drive/client/internal/store/dao/file_index.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "base/clock.h"
#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/test_util.h"

namespace orveldrive::dao {
namespace {

using store::testutil::MustExec;
using store::testutil::TempDir;

// The listing in its plainest form: every source row of every path ranked
// together in one view. ?1 is the volume id or '' for every volume, ?2..?4
// the scope.
#define ORVEL_LIVE(alias) alias ".state != 'deleted_local'"
// Rank 0 marks a conflict and 1 everything else, so ascending order puts conflicts first. A
// conflict copy is enough by itself: a row in state 'synced' with conflict_copy_path set still
// ranks 0. The alias must be a string literal, since it is joined to its neighbours at compile
// time.
#define ORVEL_CR(alias)                                                               \
  "(CASE WHEN " alias ".state IN ('conflicted_local', 'delete_conflicted') OR " alias \
  ".conflict_copy_path IS NOT NULL THEN 0 ELSE 1 END)"

// A path can come from several sources, and row_num = 1 keeps one of them: lowest cr first, then
// scan, move source, upload, apply, index, then the newest. A conflicted index row (cr 0) with an
// upload in error gives two candidates at cr 0; the upload wins, so the entry shows state 'error'
// with rank 0. A pending scan of the same path has cr 1 and loses to both. The failed flag is
// looked up by path, so it holds even when the failing row did not win. Scope and visibility
// filter after the ranking and cannot change a winner.
constexpr const char* kReferenceView =
    "WITH sync_status_sources AS (\n"
    // 1 live index rows
    "SELECT fi.volume_id, fi.logical_path, fi.local_path, fi.kind, fi.state, fi.updated_at, " ORVEL_CR("fi")
    " AS cr, 'index' AS source FROM file_index AS fi WHERE " ORVEL_LIVE("fi") " AND (?1 = '' OR fi.volume_id = ?1)\n"
    // 2 uploads without an index row
    "UNION ALL SELECT pu.volume_id, pu.logical_path, '', pu.kind, pu.state, pu.updated_at, 1, 'upload' "
    "FROM pending_uploads AS pu WHERE (?1 = '' OR pu.volume_id = ?1) AND NOT EXISTS (SELECT 1 FROM file_index AS fi "
    "WHERE fi.volume_id = pu.volume_id AND fi.logical_path = pu.logical_path AND " ORVEL_LIVE("fi") ")\n"
    // 3 uploads paired with their index row
    "UNION ALL SELECT fi.volume_id, fi.logical_path, fi.local_path, fi.kind, pu.state, pu.updated_at, " ORVEL_CR("fi")
    ", 'upload' FROM pending_uploads AS pu JOIN file_index AS fi ON fi.volume_id = pu.volume_id "
    "AND fi.logical_path = pu.logical_path AND " ORVEL_LIVE("fi") " WHERE (?1 = '' OR pu.volume_id = ?1)\n"
    // 4 applies with neither index row nor upload
    "UNION ALL SELECT pa.volume_id, pa.logical_path, '', pa.kind, pa.state, pa.updated_at, 1, 'apply' "
    "FROM pending_applies AS pa WHERE (?1 = '' OR pa.volume_id = ?1) AND NOT EXISTS (SELECT 1 FROM file_index AS fi "
    "WHERE fi.volume_id = pa.volume_id AND fi.logical_path = pa.logical_path AND " ORVEL_LIVE("fi") ") "
    "AND NOT EXISTS (SELECT 1 FROM pending_uploads AS pu WHERE pu.volume_id = pa.volume_id "
    "AND pu.logical_path = pa.logical_path)\n"
    // 5 applies paired with their index row, no upload
    "UNION ALL SELECT fi.volume_id, fi.logical_path, fi.local_path, fi.kind, pa.state, pa.updated_at, " ORVEL_CR("fi")
    ", 'apply' FROM pending_applies AS pa JOIN file_index AS fi ON fi.volume_id = pa.volume_id "
    "AND fi.logical_path = pa.logical_path AND " ORVEL_LIVE("fi") " WHERE (?1 = '' OR pa.volume_id = ?1) "
    "AND NOT EXISTS (SELECT 1 FROM pending_uploads AS pu WHERE pu.volume_id = pa.volume_id "
    "AND pu.logical_path = pa.logical_path)\n"
    // 6 pending scans over the index rows they cover
    "UNION ALL SELECT fi.volume_id, fi.logical_path, fi.local_path, fi.kind, 'pending_scan', ps.last_seen_at, 1, "
    "'scan' FROM pending_scans AS ps JOIN file_index AS fi ON fi.volume_id = ps.volume_id AND " ORVEL_LIVE("fi")
    " AND ((ps.recursive != 0 AND orvel_path_scope_match(fi.logical_path, ps.logical_path_hint, 1, 0) = 1) "
    "OR (ps.recursive = 0 AND orvel_path_scope_match(fi.logical_path, ps.logical_path_hint, 0, 1) = 1)) "
    "WHERE ps.status = 'pending' AND ps.logical_path_hint IS NOT NULL AND (?1 = '' OR ps.volume_id = ?1)\n"
    // 7 pending scans of paths known nowhere else
    "UNION ALL SELECT ps.volume_id, ps.logical_path_hint, '', 'unknown', 'pending_scan', ps.last_seen_at, 1, 'scan' "
    "FROM pending_scans AS ps WHERE ps.status = 'pending' AND ps.logical_path_hint IS NOT NULL "
    "AND (?1 = '' OR ps.volume_id = ?1) "
    "AND NOT EXISTS (SELECT 1 FROM file_index AS fi WHERE fi.volume_id = ps.volume_id "
    "AND fi.logical_path = ps.logical_path_hint AND " ORVEL_LIVE("fi") ") "
    "AND NOT EXISTS (SELECT 1 FROM pending_uploads AS pu WHERE pu.volume_id = ps.volume_id "
    "AND pu.logical_path = ps.logical_path_hint) "
    "AND NOT EXISTS (SELECT 1 FROM pending_applies AS pa WHERE pa.volume_id = ps.volume_id "
    "AND pa.logical_path = ps.logical_path_hint) "
    "AND NOT EXISTS (SELECT 1 FROM pending_move_sources AS pm WHERE pm.volume_id = ps.volume_id "
    "AND pm.logical_path = ps.logical_path_hint)\n"
    // 8 move sources
    "UNION ALL SELECT pm.volume_id, pm.logical_path, pm.local_path, pm.kind, 'pending_move', pm.detected_at, 1, "
    "'move_source' FROM pending_move_sources AS pm WHERE (?1 = '' OR pm.volume_id = ?1)\n"
    // 9 failed scans
    "UNION ALL SELECT ps.volume_id, ps.logical_path_hint, ps.local_path, 'unknown', 'error', ps.last_seen_at, 1, "
    "'scan' FROM pending_scans AS ps WHERE ps.status = 'error' AND ps.logical_path_hint IS NOT NULL "
    "AND (?1 = '' OR ps.volume_id = ?1)\n"
    "), ranked AS (\n"
    "SELECT s.volume_id, s.logical_path, s.local_path, s.kind, s.state, s.updated_at, s.cr, s.source, "
    "ROW_NUMBER() OVER (PARTITION BY s.volume_id, s.logical_path ORDER BY s.cr ASC, "
    "CASE s.source WHEN 'scan' THEN 0 WHEN 'move_source' THEN 1 WHEN 'upload' THEN 2 WHEN 'apply' THEN 3 ELSE 4 END "
    "ASC, s.updated_at DESC) AS row_num FROM sync_status_sources AS s\n"
    "), entries AS (\n"
    "SELECT r.volume_id, r.logical_path, r.local_path, r.kind, r.state, r.updated_at, r.cr, r.source, "
    "(EXISTS (SELECT 1 FROM pending_uploads AS pu WHERE pu.volume_id = r.volume_id "
    "AND pu.logical_path = r.logical_path AND pu.state IN ('error', 'file_too_large')) "
    "OR EXISTS (SELECT 1 FROM pending_applies AS pa WHERE pa.volume_id = r.volume_id "
    "AND pa.logical_path = r.logical_path AND pa.state = 'error') "
    "OR EXISTS (SELECT 1 FROM pending_scans AS ps WHERE ps.volume_id = r.volume_id "
    "AND ps.logical_path_hint = r.logical_path AND ps.status = 'error')) AS failed "
    "FROM ranked AS r WHERE r.row_num = 1 AND orvel_logical_path_visible(r.logical_path) = 1 "
    "AND (?1 = '' OR r.volume_id = ?1) AND orvel_path_scope_match(r.logical_path, ?2, ?3, ?4) = 1\n"
    ")\n";

#undef ORVEL_LIVE
#undef ORVEL_CR

// The view leaves one row per volume and path, so ending both orders with those two columns makes
// the order total, and the pages can be compared position by position. Status order puts conflicts
// first and then the newest.
std::vector<SyncStatusRow> ReferenceRows(store::DB& db, const SyncStatusFilter& f) {
  std::string sql = std::string(kReferenceView) +
                    "SELECT volume_id, logical_path, local_path, kind, state, updated_at, cr, failed, source FROM "
                    "entries ORDER BY " +
                    (f.PathOrder ? "volume_id, logical_path" : "cr, updated_at DESC, volume_id, logical_path");
  std::vector<SyncStatusRow> out;
  auto pool = db.SQL();
  // The binding order is the view's ?1 to ?4: volume, scope path, recursive, exact. An empty
  // volume id selects every volume.
  auto st = pool.Query(sql, {f.VolumeID, f.Scope.LogicalPath, f.Scope.Recursive, f.Scope.Exact});
  EXPECT_TRUE(st.ok()) << st.error().text();
  // A failed query is recorded as a test failure and gives no rows, so the caller goes on and
  // compares with an empty list.
  if (!st.ok()) return out;
  while (*st->Step()) {
    // The row is filled by position, so the SELECT list above must keep the field order of
    // SyncStatusRow, with failed between cr and source.
    out.push_back(SyncStatusRow{st->Text(0), st->Text(1), st->Text(2), st->Text(3), st->Text(4), st->Int64(5),
                                st->Int(6), st->Bool(7), st->Text(8)});
  }
  return out;
}

// Each row lands in exactly one bucket, so the four counts add up to the number of rows. The order
// of the tests decides: a conflicted path whose upload failed counts as a conflict and not as
// failed.
SyncStatusCounts ReferenceCounts(const std::vector<SyncStatusRow>& rows) {
  SyncStatusCounts c;
  for (const auto& r : rows) {
    if (r.ConflictRank == 0) {
      c.Conflict++;
    } else if (r.Failed) {
      // This has to come before the source test. An upload in error also has a source other than
      // 'index' and would otherwise count as syncing.
      c.Failed++;
    } else if (r.Source != "index" || r.State == "pending_scan" || r.State == "pending_move" || r.State == "dirty") {
      // An index row can be unsettled without any queue row behind it, so its own state is tested
      // as well as the source.
      c.Syncing++;
    } else {
      c.Synced++;
    }
  }
  return c;
}

// Copies the keys of both sort orders, so the same cursor serves path order and status order. The
// scope and query fields keep their defaults; the paging tests pass the filter again with each
// call.
SyncStatusCursor CursorAfter(const SyncStatusRow& r) {
  SyncStatusCursor c;
  c.ConflictRank = r.ConflictRank;
  c.UpdatedAt = r.UpdatedAt;
  c.VolumeID = r.VolumeID;
  c.LogicalPath = r.LogicalPath;
  return c;
}

// Joins every field into one line. SyncStatusRow has no comparison operator, and a text mismatch
// shows at once which field differs.
std::string Describe(const SyncStatusRow& r) {
  return r.VolumeID + "|" + r.LogicalPath + "|" + r.LocalPath + "|" + r.Kind + "|" + r.State + "|" +
         std::to_string(r.UpdatedAt) + "|" + std::to_string(r.ConflictRank) + "|" + std::to_string(r.Failed) + "|" +
         r.Source;
}

// The ledger handle keeps a pointer to clock_, so the member order matters: members are destroyed
// in reverse, which drops db_ before the directory and the clock it uses.
class FileIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reads run under a deadline on the handle's clock: a fake one here, so
    // that a slow machine does not cut short a page read of a large ledger.
    auto db = store::DB::OpenWithOptions(dir_.File("core.db"), store::OpenOptions{1, &clock_});
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs with a
    // null db_.
    ASSERT_TRUE(db.ok()) << db.error().text();
    db_ = std::move(*db);
  }
  // Writes the index row directly, since the DAO has no insert. Leaving out the conflict argument
  // stores NULL, which matters because the ranking tests that column with IS NOT NULL; an empty
  // string would turn the row into a conflict.
  void Row(const std::string& vol, const std::string& logical, const std::string& local, const std::string& kind,
           const std::string& state = "synced", int64_t updated = 1, std::optional<std::string> conflict = {}) {
    auto pool = db_->SQL();
    MustExec(pool,
             "INSERT INTO file_index(volume_id, logical_path, local_path, kind, state, conflict_copy_path, updated_at) "
             "VALUES (?, ?, ?, ?, ?, ?, ?)",
             {vol, logical, local, kind, state, conflict, updated});
  }
  // Queues an upload whether or not an index row exists for the path, which is how the tests get
  // entries known only from the queue. The op_id also serves as client_op_id, and callers pass a
  // different one for each upload.
  void Upload(const std::string& vol, const std::string& path, const std::string& op_id,
              const std::string& state = "dirty", int64_t updated = 5) {
    auto pool = db_->SQL();
    MustExec(pool,
             "INSERT INTO pending_uploads(op_id, client_op_id, volume_id, op, kind, logical_path, state, retry_count, "
             "created_at, updated_at) VALUES (?, ?, ?, 'upsert', 'file', ?, ?, 0, ?, ?)",
             {op_id, op_id, vol, path, state, updated, updated});
  }
  // The local path is derived from the hint, so two calls with the same hint give the same local
  // path. The test that needs several scans of one path uses its own insert with a serial number
  // added.
  void Scan(const std::string& vol, const std::string& hint, bool recursive, const std::string& status,
            int64_t seen = 7) {
    auto pool = db_->SQL();
    MustExec(pool,
             "INSERT INTO pending_scans(volume_id, local_path, logical_path_hint, recursive, reason, first_seen_at, "
             "last_seen_at, scan_after_at, status) VALUES (?, ?, ?, ?, 'fs_event', ?, ?, ?, ?)",
             {vol, "/r/" + hint, hint, recursive, seen, seen, seen, status});
  }
  base::FakeClock clock_;
  TempDir dir_;
  std::unique_ptr<store::DB> db_;
};

// With 1001 paths and at most 500 to a statement, the batches hold 500, 500 and 1.
TEST_F(FileIndexTest, GetAndBatches) {
  FileIndexDAO dao(*db_);
  EXPECT_EQ(dao.Get("v", "missing").error(), ErrNotFound);
  std::vector<std::string> paths;
  for (int i = 0; i < 1001; i++) {
    paths.push_back("p" + std::to_string(i));
    // Only even numbers get a row: 0 to 1000 makes 501 rows, and the odd paths must be missing
    // from the result without causing an error.
    if (i % 2 == 0) Row("v", paths.back(), "/r/" + paths.back(), "file");
  }
  int statements = 0;
  std::vector<size_t> sizes;
  dao.SetStatementObserverForTest([&](std::string_view sql) {
    statements++;
    // Counting the question marks gives the bound values of a statement: the volume id plus its
    // paths, hence 501, 501 and 2.
    sizes.push_back(std::count(sql.begin(), sql.end(), '?'));
  });
  auto got = dao.GetByPaths("v", paths);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(statements, 3);
  EXPECT_EQ(sizes, (std::vector<size_t>{501, 501, 2}));
  EXPECT_EQ(got->size(), 501u);
  // p1000 is the only path of the last, shortest batch, so finding it shows that the remainder is
  // read too.
  EXPECT_EQ(got->at("p1000").LocalPath, "/r/p1000");
  statements = 0;
  // An empty list must return before any statement is built. The observer is still installed, so
  // the counter would show one.
  EXPECT_TRUE(dao.GetByPaths("v", {})->empty());
  EXPECT_EQ(statements, 0);
}

TEST_F(FileIndexTest, LocalPathLookupsFoldCaseAndEscapePatterns) {
  FileIndexDAO dao(*db_);
  Row("v", "a", "/Users/a/Sync/Doc.txt", "file");
  auto got = dao.GetByLocalPaths("v", {"/users/A/sync/doc.TXT"});
  ASSERT_TRUE(got.ok());
  // The result is keyed by the folded form of the stored path, neither the spelling asked for nor
  // the one stored, so callers must fold a path before looking it up.
  ASSERT_EQ(got->count("/USERS/A/SYNC/DOC.TXT"), 1u);

  Row("v", "x", "/Users/a/Sync/x", "file", "synced", 10);
  Row("v", "root", "/Users/a/Sync", "directory", "synced", 10);
  // This sibling begins with the same letters as the Sync folder but does not lie below it; it
  // would match if the prefix were compared without its separator.
  Row("v", "other", "/Users/a/SyncOther/x", "file", "synced", 10);
  Row("v", "pct", "/d/50%_off/f", "file", "synced", 10);
  // A decoy for unescaped patterns: in '/d/50%_off/%' a bare % would match 'ab' and a bare _ would
  // match 'X', so this path would turn up under the other folder.
  Row("v", "pct2", "/d/50abXoff/f", "file", "synced", 10);
  // The time bound is inclusive: x was written at 10, so it counts since 10 and no longer since
  // 11.
  EXPECT_TRUE(*dao.HasDescendantLocalPathSince("v", "/Users/a/Sync", 10));
  EXPECT_FALSE(*dao.HasDescendantLocalPathSince("v", "/Users/a/Sync", 11));
  // A path is not its own descendant, even with a bound of 0 that admits any of these rows.
  EXPECT_FALSE(*dao.HasDescendantLocalPathSince("v", "/Users/a/Sync/x", 0));
  // Strictly below, in any letter case, never a sibling that only shares
  // the name's beginning.
  auto below = dao.ListLocalPathsBelow("v", "/users/a/SYNC/");
  ASSERT_TRUE(below.ok()) << below.error().text();
  // The paths come back in their stored spelling although the query used other letter case and a
  // trailing slash. The row at the folder itself is left out.
  EXPECT_EQ(*below, (std::vector<std::string>{"/Users/a/Sync/Doc.txt", "/Users/a/Sync/x"}));
  EXPECT_TRUE(dao.ListLocalPathsBelow("v", "/Users/a/Sync/x")->empty());
  EXPECT_TRUE(dao.ListLocalPathsBelow("w", "/Users/a/Sync")->empty());
  // A limit of 0 does not mean an empty page: the matching row is still returned.
  auto under = dao.ListLocalPathsPageUnderRoot("v", "/d/50%_off", "", 0);
  ASSERT_TRUE(under.ok());
  EXPECT_EQ(*under, (std::vector<std::string>{"/d/50%_off/f"}));
  // The trailing slash is not doubled, and % and _ are escaped so that they match only themselves.
  EXPECT_EQ(LocalPathPrefixPattern("/d/50%_off/"), "/d/50\\%\\_off/%");
  EXPECT_EQ(LocalPathPrefixPattern(""), "/%");
  // A drive path gets a backslash as its separator. Backslash is also the escape character, so
  // both the one in the path and the one added are doubled.
  EXPECT_EQ(LocalPathPrefixPattern("C:\\x"), "C:\\\\x\\\\%");

  // Paging over every path of the volume.
  std::vector<std::string> all;
  std::string after;
  // The volume has six rows, so pages of two give three full pages and then an empty one, which
  // ends the loop. That needs an exclusive cursor: if the path in 'after' came back, the loop
  // would not end.
  while (true) {
    auto page = dao.ListLocalPathsPageUnderRoot("v", "/", after, 2);
    ASSERT_TRUE(page.ok());
    if (page->empty()) break;
    all.insert(all.end(), page->begin(), page->end());
    after = page->back();
  }
  EXPECT_EQ(all.size(), 6u);
  // The page order is plain byte order, unlike the case-blind matching above: '/Users/...' comes
  // before '/d/...' because 'U' is a smaller byte than 'd'. A folded order would fail here.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
}

// Runs the three resolutions on the same rows. The live one ignores deleted_local rows, the known
// one accepts them, and both fall back to the nearest recorded directory above the path, adding
// the remainder to its logical path. The recorded one takes only a row at the path itself.
TEST_F(FileIndexTest, ResolutionCases) {
  struct Case {
    std::string name;
    std::vector<std::tuple<std::string, std::string, std::string, std::string, int64_t>> rows;  // logical, local,
                                                                                                 // kind, state, at
    std::string query;
    std::string live;   // "" = not found
    std::string known;  // "" = not found
    // Defaults to none, so the cases whose answer is derived from a folder need not spell it out.
    std::string recorded = "";  // a row at the very path; "" = none
  };
  // In the first case '/r/V/a/b.txt' matches the folder at '/r/v/a' despite the capital, and the
  // rest, 'b.txt', is added to 'a'. A file cannot contain anything, so the second case passes it
  // over and climbs to '/r/v', giving 'top/a/b.txt'. With only a tombstone at the path, the live
  // answer is derived as 'd/f' while the others return 'gone'. A folder recorded at '/' is not
  // used as an ancestor. '/r//a/./B/../C/' is cleaned to '/r/a/C' before matching.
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
       "new",
       "new"},
      {"newer wins", {{"b", "/r/f", "file", "synced", 1}, {"c", "/r/f", "file", "synced", 2}}, "/r/f", "c", "c", "c"},
      {"tie by path", {{"b", "/r/f", "file", "synced", 2}, {"a", "/r/f", "file", "synced", 2}}, "/r/f", "a", "a", "a"},
      {"tombstone only",
       {{"gone", "/r/d/f", "file", "deleted_local", 1}, {"d", "/r/d", "directory", "synced", 1}},
       "/r/d/f",
       "d/f",
       "gone",
       "gone"},
      {"filesystem root", {{"root", "/", "directory", "synced", 1}}, "/x/y", "", ""},
      {"a backslash below a folder is a name character",
       {{"a", "/r/a", "directory", "synced", 1}},
       "/r/a/back\\slash.txt",
       "a/back\\slash.txt",
       "a/back\\slash.txt"},
      {"cleaned path keeps case", {{"a", "/r/a", "directory", "synced", 1}}, "/r//a/./B/../C/", "a/C", "a/C"},
      {"no match", {}, "/nothing", "", ""},
  };
  int vol = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A volume of its own keeps the rows of one case out of the lookups of the next, as all cases
    // share one ledger.
    std::string v = "vol" + std::to_string(vol++);
    for (auto& [logical, local, kind, state, at] : c.rows) Row(v, logical, local, kind, state, at);
    FileIndexDAO dao(*db_);
    int statements = 0;
    dao.SetStatementObserverForTest([&](std::string_view) { statements++; });
    auto live = dao.ResolveLiveLogicalPathByLocalPath(v, c.query);
    auto known = dao.ResolveKnownLogicalPathByLocalPath(v, c.query);
    auto recorded = dao.ResolveRecordedLogicalPathByLocalPath(v, c.query);
    // One statement for each resolution, however many ancestors the path has and whether or not
    // anything matches.
    EXPECT_EQ(statements, 3);
    if (c.recorded.empty()) {
      EXPECT_EQ(recorded.error(), ErrNotFound);
    } else {
      ASSERT_TRUE(recorded.ok()) << recorded.error().text();
      EXPECT_EQ(*recorded, c.recorded);
    }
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

// The profiled reads run under a profile of their volume and are counted
// under their callers; the volume read is also measured as an operation.
TEST_F(FileIndexTest, ProfiledReadsCountUnderTheirCallers) {
  FileIndexDAO dao(*db_);
  // The volume id is numeric text here because the profile is opened for volume number 42.
  Row("42", "d", "/r/d", "directory");
  Row("42", "d/f", "/r/d/f", "file");
  auto finish = db_->BeginSQLiteCallerProfile({42});
  ASSERT_TRUE(finish.ok());
  auto listed = dao.ListByVolume("42");
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  EXPECT_EQ(listed->size(), 2u);
  auto got = dao.GetByLocalPaths("42", {"/R/D/F"});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->count("/R/D/F"), 1u);
  EXPECT_EQ(*dao.ResolveLiveLogicalPathByLocalPath("42", "/r/d/new"), "d/new");
  EXPECT_TRUE(dao.ListByVolume("7").ok());  // another volume: not profiled
  // Calling the returned function yields the counts, so it must come after all the reads that are
  // to be counted.
  auto counts = (*finish)();
  EXPECT_EQ(counts["sqlite_profile_file_index_list_by_volume_count"], 1);
  EXPECT_EQ(counts["sqlite_profile_file_index_get_by_local_paths_count"], 1);
  // Counted under the resolution, although the path itself has no row and the answer comes from
  // its parent folder.
  EXPECT_EQ(counts["sqlite_profile_file_index_resolve_local_path_count"], 1);

  // The metrics are read from a snapshot, so it is refreshed after the reads and before it is
  // fetched.
  db_->RefreshSQLiteMetricsSnapshot(0);
  auto snap = db_->SQLiteMetricsSnapshot();
  ASSERT_TRUE(snap);
  auto it = std::find_if(snap->Operations.begin(), snap->Operations.end(),
                         [](const auto& s) { return s.Operation == store::SQLiteOperation::kFileIndexVolumeRead; });
  ASSERT_NE(it, snap->Operations.end());
  // Both volume reads count here, including volume 7, which the profile above left out: the
  // operation metric is not tied to a profiled volume.
  EXPECT_EQ(it->Count, 2);
  EXPECT_EQ(it->ErrorCount, 0);
}

TEST_F(FileIndexTest, KnownKindDeleteAndMarkDirty) {
  FileIndexDAO dao(*db_);
  Row("v", "a", "/r/a", "file", "deleted_local");
  Upload("v", "a", "op1");
  // The kind is still known although the index row is a tombstone; the queued upload carries the
  // same kind.
  EXPECT_EQ(*dao.ResolveKnownKind("v", "a"), "file");
  EXPECT_EQ(dao.ResolveKnownKind("v", "zzz").error(), ErrNotFound);
  // An error converts to true, so EXPECT_FALSE on these writes means that they succeeded.
  EXPECT_FALSE(dao.MarkDirty("v", "a", "dirty", "", 42));
  auto row = dao.Get("v", "a");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->State, "dirty");
  // An empty base version is stored as no value rather than as an empty string.
  EXPECT_FALSE(row->DirtyBaseVersionID.has_value());
  EXPECT_EQ(row->UpdatedAt, 42);
  // Marking a path without a row is not an error, and neither is the second delete below; callers
  // cannot tell from the result whether a row was there.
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
  // Paths under .orvel-drive are hidden from the listing, so this row appears neither on the page
  // nor in the counts.
  Row("v", ".orvel-drive/state", "/r/.orvel-drive/state", "file", "synced", 1);
  Row("v", "done", "/r/done", "file", "synced", 1);

  auto page = dao.ListAndCountForSyncStatus(SyncStatusFilter{"v", PathScope{"", true, false}, true}, {}, 0);
  ASSERT_TRUE(page.ok()) << page.error().text();
  std::map<std::string, SyncStatusRow> rows;
  for (auto& r : page->Rows) rows[r.LogicalPath] = r;
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows["clean"].State, "dirty");
  EXPECT_EQ(rows["clean"].Source, "upload");
  // The upload wins the ranking but has no local path to offer; the path comes from the index row
  // it is paired with.
  EXPECT_EQ(rows["clean"].LocalPath, "/r/clean");
  EXPECT_EQ(rows["conf"].ConflictRank, 0);
  // The state comes from the failed upload and the rank from the conflicted index row.
  EXPECT_EQ(rows["conf"].State, "error");
  EXPECT_EQ(rows["newfile"].Kind, "unknown");
  EXPECT_EQ(rows["newfile"].State, "pending_scan");
  // The recursive scan of 'dir' covers the folder and what is below it, so both rows show as
  // pending although their index rows are synced.
  EXPECT_EQ(rows["dir/x"].State, "pending_scan");
  EXPECT_EQ(rows["bad"].State, "error");
  EXPECT_TRUE(rows["bad"].Failed);
  // Syncing is clean, newfile, dir and dir/x; failed is bad; conflict is conf, despite its failed
  // upload; synced is done. Together they make the seven rows.
  EXPECT_EQ(page->Counts, (SyncStatusCounts{4, 1, 1, 1}));
}

// A plain scan of the volume root covers the paths directly under it, not
// the ones further down.
TEST_F(FileIndexTest, SyncStatusPlainRootScanCoversTopLevelPaths) {
  FileIndexDAO dao(*db_);
  Row("v", "top", "/r/top", "file", "synced", 1);
  Row("v", "d", "/r/d", "directory", "synced", 1);
  Row("v", "d/x", "/r/d/x", "file", "synced", 1);
  Scan("v", "", false, "pending", 9);
  auto page = dao.ListAndCountForSyncStatus(SyncStatusFilter{"v", PathScope{"", true, false}, true}, {}, 0);
  ASSERT_TRUE(page.ok()) << page.error().text();
  std::map<std::string, std::string> got;
  for (const auto& r : page->Rows) got[r.LogicalPath] = Describe(r);
  // The time 9 is the scan's last_seen_at, not the index row's 1, because the scan is the winning
  // source.
  EXPECT_EQ(got["top"], "v|top|/r/top|file|pending_scan|9|1|0|scan");
  EXPECT_EQ(got["d"], "v|d|/r/d|directory|pending_scan|9|1|0|scan");
  EXPECT_EQ(got["d/x"], "v|d/x|/r/d/x|file|synced|1|1|0|index");
}

// Random ledgers with every kind of source row, compared with the plain form
// of the view for every volume, scope and order: the pages, joined, give
// exactly its entries in its order, and every page carries its counts.
TEST_F(FileIndexTest, SyncStatusPagesEqualTheWholeView) {
  // The fixed seed makes the ledger repeatable, so a failure can be run again.
  std::mt19937 rng(11);
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  std::vector<std::string> paths;
  // The folder names are picked to trip path matching: 'ab' begins like 'a' without lying below
  // it, 'A' differs only in case, 'a_%' holds LIKE wildcards, '.orvel-drive' is hidden, and the
  // last is not ASCII.
  for (std::string dir : {"", "a", "a/b", "a/b/c", "ab", "A", ".orvel-drive", "a_%", "\xc3\xa9"}) {
    if (!dir.empty()) paths.push_back(dir);
    for (int i = 0; i < 6; i++) paths.push_back((dir.empty() ? "" : dir + "/") + "f" + std::to_string(i));
  }
  static const char* kIndexStates[] = {
      "synced", "synced", "synced", "dirty", "conflicted_local", "delete_conflicted", "deleted_local", "pending_scan"};
  static const char* kUploadStates[] = {"dirty", "dirty", "error", "file_too_large", "deleted_local"};
  static const char* kApplyStates[] = {"pending", "pending", "error"};
  // The time of the scan is the last key of the ranking. Two scans of one path with equal times
  // would leave the winner open, and the two queries could rightly disagree.
  int64_t scan_time = 100;  // scans of one path never tie
  // Keeps op ids, scan local paths and platform file ids distinct across both volumes.
  int serial = 0;
  auto pool = db_->SQL();
  auto scan = [&](const std::string& vol, const std::string& hint, bool recursive, const char* status) {
    MustExec(pool,
             "INSERT INTO pending_scans(volume_id, local_path, logical_path_hint, recursive, reason, first_seen_at, "
             "last_seen_at, scan_after_at, status) VALUES (?, ?, ?, ?, 'fs_event', 1, ?, 1, ?)",
             {vol, "/r/" + hint + "#" + std::to_string(serial++), hint, recursive, scan_time++, status});
  };
  for (std::string vol : {"v", "w"}) {
    for (const auto& p : paths) {
      int64_t t = pick(8);
      if (pick(4) != 0) {
        std::optional<std::string> copy;
        if (pick(8) == 0) copy = "/r/" + p + " (conflict)";
        Row(vol, p, "/r/" + p, p.rfind('f') == p.size() - 2 ? "file" : "directory", kIndexStates[pick(8)], t, copy);
      }
      // Drawn independently of the index row, so uploads occur both with and without one, which
      // are separate sources in the view.
      if (pick(4) == 0) Upload(vol, p, "op" + std::to_string(serial++), kUploadStates[pick(5)], pick(8));
      if (pick(4) == 0) {
        MustExec(pool,
                 "INSERT INTO pending_applies(apply_id, volume_id, seq, op, kind, logical_path, state, retry_count, "
                 "created_at, updated_at) VALUES (?, ?, 1, 'upsert', 'file', ?, ?, 0, 1, ?)",
                 {"pull:" + vol + ":" + p, vol, p, kApplyStates[pick(3)], pick(8)});
      }
      if (pick(8) == 0) {
        MustExec(pool,
                 "INSERT INTO pending_move_sources(generation, volume_id, logical_path, local_path, kind, "
                 "platform_file_id, detected_at, expires_at) VALUES ('g', ?, ?, ?, 'file', ?, ?, 99)",
                 {vol, p, "/r/" + p, "id" + std::to_string(serial++), pick(8)});
      }
      if (pick(6) == 0) scan(vol, p, false, "pending");
      if (pick(10) == 0) scan(vol, p, false, "error");
    }
    scan(vol, "a/b", true, "pending");
    scan(vol, "A", true, "pending");
    scan(vol, "a_%", true, "pending");
  }
  // A failed scan marks only the path of its hint, even when it is recursive: the paths below 'a'
  // must not become failed.
  scan("v", "a", true, "error");
  FileIndexDAO dao(*db_);
  // 'missing' matches no path and covers the empty result: its first page has no rows but must
  // still carry counts, all of them zero.
  std::vector<PathScope> scopes = {{"", true, false},   {"", false, false},      {"a", true, false},
                                   {"a", false, false}, {"a/b/f1", false, true}, {"missing", true, false},
                                   {"a_%", true, false}, {"\xc3\xa9", false, false}};
  // The second round repeats all the filters after adding a scan of each volume's root, recursive
  // in w and plain in v. These rows stay in the ledger, so the round without them has to run
  // first.
  for (bool whole_volume_scan : {false, true}) {
    if (whole_volume_scan) {
      scan("w", "", true, "pending");
      scan("v", "", false, "pending");
    }
    for (std::string vol : {"v", "w", ""}) {
      for (const auto& scope : scopes) {
        for (bool path_order : {false, true}) {
          SyncStatusFilter filter{vol, scope, path_order};
          SCOPED_TRACE("volume " + vol + " scope " + scope.LogicalPath + (scope.Recursive ? " recursive" : "") +
                       (scope.Exact ? " exact" : "") + (path_order ? " path order" : "") +
                       (whole_volume_scan ? " with a whole-volume scan" : ""));
          // Read once for each filter; nothing is written while the pages are read, so it stays
          // valid for the whole walk.
          std::vector<SyncStatusRow> want = ReferenceRows(*db_, filter);
          SyncStatusCounts counts = ReferenceCounts(want);
          std::vector<std::string> got;
          std::optional<SyncStatusCursor> cursor;
          while (true) {
            // Page sizes vary from 3 to 42, so the page breaks fall at different places among rows
            // with equal times.
            auto page = dao.ListAndCountForSyncStatus(filter, cursor, 3 + pick(40));
            ASSERT_TRUE(page.ok()) << page.error().text();
            // Checked before the loop can end, so the final empty page must carry the full counts
            // too.
            ASSERT_EQ(page->Counts, counts);
            if (page->Rows.empty()) break;
            for (const auto& r : page->Rows) got.push_back(Describe(r));
            cursor = CursorAfter(page->Rows.back());
          }
          std::vector<std::string> want_text;
          for (const auto& r : want) want_text.push_back(Describe(r));
          ASSERT_EQ(got, want_text);
        }
      }
    }
  }
}

// Pages read the plain index rows in page order off an index and stop at
// the limit: no page statement walks the whole table, and a later page's
// cursor narrows only the plain rows (the queues stay the way in to the
// ranked paths).
TEST_F(FileIndexTest, SyncStatusPagesReadIndexRowsInOrder) {
  SyncStatusCursor after;
  after.ConflictRank = 1;
  after.UpdatedAt = 5;
  after.VolumeID = "v";
  after.LogicalPath = "p";
  struct Case {
    SyncStatusFilter filter;
    std::optional<SyncStatusCursor> after;
    std::string search;
    bool once;  // the search is the plain rows' and no other part's
  };
  // The cases are a later page in status order, a later page in path order, a first page in path
  // order, and a first page below folder 'a', where the scope has to become a range with both a
  // lower and an upper bound on the path.
  const Case cases[] = {
      {{"v", {"", true, false}, false}, after, "SEARCH fi USING INDEX idx_file_index_volume_updated (volume_id=? AND "
                                               "updated_at<?)", true},
      {{"v", {"", true, false}, true}, after, "(volume_id=? AND logical_path>?)", true},
      {{"v", {"", true, false}, true}, std::nullopt, "SEARCH fi USING INDEX", false},
      {{"v", {"a", true, false}, true}, std::nullopt, "(volume_id=? AND logical_path>? AND logical_path<?)", false},
  };
  auto pool = db_->SQL();
  for (const auto& c : cases) {
    std::string sql = SyncStatusPageSQL(c.filter, c.after);
    auto st = pool.Prepare("EXPLAIN QUERY PLAN " + sql);
    ASSERT_TRUE(st.ok()) << st.error().text();
    std::string plan;
    while (*st->Step()) plan += st->Text(3) + "\n";
    // The newline is part of the search: it catches a bare walk of the table but lets through
    // 'SCAN fi USING INDEX', which reads in index order.
    EXPECT_EQ(plan.find("SCAN fi\n"), std::string::npos) << plan;
    size_t first = plan.find(c.search);
    ASSERT_NE(first, std::string::npos) << c.search << "\n" << plan;
    if (c.once) {
      // A second match would mean that the cursor also narrows the ranked paths by their index
      // row. In status order with a cursor at time 5, a path indexed at 9 with an upload at 3
      // belongs after the cursor, yet its index row lies before it and the entry would be lost.
      EXPECT_EQ(plan.find(c.search, first + 1), std::string::npos) << c.search << "\n" << plan;
    }
  }
}

// Times are drawn from only 20 values for 340 paths, so many rows tie and a page often ends inside
// a tie; the cursor then has to go on by path.
TEST_F(FileIndexTest, RandomisedPagingNeitherRepeatsNorSkips) {
  std::mt19937 rng(7);
  static const char* kStates[] = {"synced", "synced", "conflicted_local", "dirty"};
  for (int i = 0; i < 300; i++) {
    std::string p = "f" + std::to_string(i);
    Row("v", p, "/r/" + p, "file", kStates[rng() % 4], rng() % 20);
    if (rng() % 5 == 0) Upload("v", p, "op" + std::to_string(i), rng() % 2 ? "dirty" : "error", rng() % 20);
    if (rng() % 7 == 0) Scan("v", p, false, "pending", rng() % 20);
  }
  // These paths have no index row and reach the listing only through the upload queue.
  for (int i = 0; i < 40; i++) Upload("v", "new" + std::to_string(i), "opn" + std::to_string(i), "dirty", rng() % 20);
  FileIndexDAO dao(*db_);
  for (bool path_order : {false, true}) {
    SyncStatusFilter filter{"v", PathScope{"", true, false}, path_order};
    // A limit above the 340 paths puts the whole listing on one page, the yardstick for the small
    // pages below.
    auto first = dao.ListAndCountForSyncStatus(filter, {}, 1000);
    ASSERT_TRUE(first.ok());
    std::set<std::string> seen;
    std::optional<SyncStatusCursor> cursor;
    while (true) {
      auto page = dao.ListAndCountForSyncStatus(filter, cursor, 1 + rng() % 37);
      ASSERT_TRUE(page.ok()) << page.error().text();
      EXPECT_EQ(page->Counts, first->Counts);
      if (page->Rows.empty()) break;
      // The insert reports false for a path already seen, which catches a repeat; comparing the
      // sizes after the loop catches a skip.
      for (auto& r : page->Rows) EXPECT_TRUE(seen.insert(r.LogicalPath).second) << r.LogicalPath;
      auto& last = page->Rows.back();
      cursor = CursorAfter(last);
    }
    EXPECT_EQ(seen.size(), first->Rows.size());
    // Also ties the counts to the rows: each path is counted in one bucket and no more.
    EXPECT_EQ(static_cast<int64_t>(seen.size()),
              first->Counts.Syncing + first->Counts.Failed + first->Counts.Conflict + first->Counts.Synced);
  }
}

}  // namespace
}  // namespace orveldrive::dao
