/*
 * Exercises the staging DAO against a real ledger database, checking both the values ListPage
 * returns and the raw rows behind them. Failures are provoked with temporary SQLite triggers that
 * raise "boom", which lets the tests check the error text and that the failed call left nothing
 * half done. Other tests cover the merge rules, the one-time expansion of directories, paging
 * order and the scope of each clear. One test plays a full listing, from staged pages to an
 * exhausted frontier, and the last one reopens the database.
 */
#include "orvel-drive/client/internal/store/dao/tree_scan_staging.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "orvel-drive/client/internal/store/dao/dao_test_util.h"

namespace orveldrive::dao {
namespace {

using testing::MustExec;
using testing::QueryInt;
using testing::QueryText;

// Hash and etag are derived from the version, for example "v1" gives "hash-v1" and "etag-v1", so a
// merge that mixed columns of two versions would fail the comparison.
TreeScanEntry File(const std::string& path, const std::string& version, int64_t size, int64_t mtime) {
  return TreeScanEntry{path, "file", false, version, size, "hash-" + version, "etag-" + version, mtime};
}
TreeScanEntry Dir(const std::string& path, bool marker, int64_t mtime) {
  // File columns on a directory entry are never stored.
  return TreeScanEntry{path, "directory", marker, "ver", 5, "hash", "etag", mtime};
}

// Returns the immediate parent: "a/b/c.txt" gives "a/b", while "top.txt" has no slash and gives
// empty text. Callers skip the empty result, so the root never enters the frontier.
std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

class TreeScanStagingTest : public testing::LedgerTest {
 protected:
  // Asks for 10000 rows because a limit of 0 would stop at 500. A failed listing is recorded as a
  // test failure and yields an empty list, so the caller goes on without reading a missing value.
  std::vector<TreeScanEntry> All(const TreeScanStagingDAO& dao, const std::string& scan) {
    auto page = dao.ListPage(scan, "", 10000);
    EXPECT_TRUE(page.ok()) << page.error().text();
    return page.ok() ? *page : std::vector<TreeScanEntry>{};
  }
  // The table name is joined into the SQL because a placeholder can bind only values; the scan id
  // is bound.
  int64_t Count(const std::string& table, const std::string& scan) {
    auto pool = sql();
    return QueryInt(pool, "SELECT COUNT(*) FROM " + table + " WHERE scan_id = ?", {scan});
  }
};

TEST_F(TreeScanStagingTest, DirectoryWinsMerge) {
  struct Case {
    const char* name;
    std::vector<TreeScanEntry> staged;  // in order, one batch each
    TreeScanEntry want;
  };
  // What a directory row reads back as: NULL file columns become empty texts and size -1, whatever
  // Dir passed in.
  const TreeScanEntry nullDir{"p", "directory", false, "", -1, "", "", 0};
  auto dirAt = [&](bool marker, int64_t mtime) {
    TreeScanEntry e = nullDir;
    e.DirectoryMarker = marker;
    e.ModifiedAtMs = mtime;
    return e;
  };
  // The time does not simply follow the newest or the last entry. A marker at 100 beats an implied
  // directory at 200 in either order, a file at 300 leaves a marker's 100 alone, and of two files
  // the second wins with time 50 over 100.
  const std::vector<Case> cases = {
      {"file then implied directory", {File("p", "v1", 10, 100), Dir("p", false, 200)}, dirAt(false, 200)},
      {"implied directory then file", {Dir("p", false, 200), File("p", "v1", 10, 100)}, dirAt(false, 200)},
      {"marker then implied directory", {Dir("p", true, 100), Dir("p", false, 200)}, dirAt(true, 100)},
      {"implied directory then marker", {Dir("p", false, 200), Dir("p", true, 100)}, dirAt(true, 100)},
      {"marker then file", {Dir("p", true, 100), File("p", "v1", 10, 300)}, dirAt(true, 100)},
      {"file then marker", {File("p", "v1", 10, 300), Dir("p", true, 100)}, dirAt(true, 100)},
      {"file twice", {File("p", "v1", 10, 100), File("p", "v2", 20, 50)}, File("p", "v2", 20, 50)},
      {"absent file values",
       {TreeScanEntry{"p", "file", false, "", -1, "", "", 7}},
       TreeScanEntry{"p", "file", false, "", -1, "", "", 7}},
      {"directory alone", {Dir("p", false, 9)}, dirAt(false, 9)},
  };
  TreeScanStagingDAO dao(*db_);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own scan id, since all of them stage the same path "p" and would
    // otherwise merge with each other.
    std::string scan = "scan-" + std::to_string(n++);
    for (const TreeScanEntry& e : c.staged) ASSERT_FALSE(dao.UpsertBatch(scan, "v", {e}));
    auto rows = All(dao, scan);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], c.want);
  }
  // Absent values are stored as NULL, not as empty texts or -1.
  auto pool = sql();
  // No scan filter here: the count covers the directory rows left by all the cases above.
  EXPECT_EQ(QueryInt(pool,
                     "SELECT COUNT(*) FROM tree_scan_staging WHERE kind = 'directory' AND (zorb_version_id IS NOT NULL "
                     "OR size IS NOT NULL OR content_hash IS NOT NULL OR remote_etag IS NOT NULL)"),
            0);
  // "scan-7" is the case "absent file values", the eighth in the list counted from 0. Adding or
  // moving a case before it changes which row this query reads.
  EXPECT_EQ(QueryText(pool,
                      "SELECT COALESCE(size, 'null') || '|' || COALESCE(content_hash, 'null') || '|' || "
                      "COALESCE(zorb_version_id, 'null') FROM tree_scan_staging WHERE scan_id = 'scan-7'"),
            "null|null|null");
  // A merge never moves a row to another volume.
  ASSERT_FALSE(dao.UpsertBatch("scan-0", "other", {File("p", "v9", 1, 1)}));
  // The conflict clause does not update volume_id, so the row keeps the volume that staged it
  // first. Begin for "v" would still clear it, and Begin for "other" would not.
  EXPECT_EQ(QueryText(pool, "SELECT volume_id FROM tree_scan_staging WHERE scan_id = 'scan-0'"), "v");
}

TEST_F(TreeScanStagingTest, AFailingEntryAbortsItsBatch) {
  TreeScanStagingDAO dao(*db_);
  ASSERT_FALSE(dao.UpsertBatch("s", "v", {File("kept", "1", 1, 1)}));
  auto pool = sql();
  // A TEMP trigger exists only on the connection that created it, so this test relies on the DAO's
  // writes going through that same connection. The WHEN clause lets other paths through.
  MustExec(pool,
           "CREATE TEMP TRIGGER fail_stage BEFORE INSERT ON tree_scan_staging WHEN NEW.logical_path = 'bad' "
           "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  MustExec(pool,
           "CREATE TEMP TRIGGER fail_frontier BEFORE INSERT ON tree_scan_directory_frontier "
           "WHEN NEW.logical_path = 'bad' BEGIN SELECT RAISE(ABORT, 'boom'); END");
  // "a" is inserted before "bad" fails and must be undone with it; "c" is never reached. Only
  // "kept", from the earlier batch, may remain.
  base::Error err = dao.UpsertBatch("s", "v", {File("a", "1", 1, 1), File("bad", "1", 1, 1), File("c", "1", 1, 1)});
  EXPECT_EQ(err.text(), "dao: stage tree entry \"bad\": boom");
  // "d1" goes in before "bad" fails, so the frontier count of 0 below shows that it was rolled
  // back.
  err = dao.AddDirectoryFrontier("s", {"d1", "bad"});
  EXPECT_EQ(err.text(), "dao: stage tree scan directory \"bad\": boom");
  ASSERT_EQ(All(dao, "s").size(), 1u);
  EXPECT_EQ(All(dao, "s")[0].LogicalPath, "kept");
  EXPECT_EQ(Count("tree_scan_directory_frontier", "s"), 0);

  // A failed take marks nothing: every directory is handed out later.
  ASSERT_FALSE(dao.AddDirectoryFrontier("s", {"d1", "d2", "d3"}));
  // Directories are marked in path order, so "d1" has already been marked when "d2" fails. The
  // count of expanded rows proves that this mark is undone too.
  MustExec(pool,
           "CREATE TEMP TRIGGER fail_mark BEFORE UPDATE ON tree_scan_directory_frontier "
           "WHEN NEW.logical_path = 'd2' BEGIN SELECT RAISE(ABORT, 'boom'); END");
  auto taken = dao.TakeUnexpandedDirectories("s", 10);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().text(), "dao: mark expanded tree directory \"d2\": boom");
  EXPECT_EQ(QueryInt(pool, "SELECT COUNT(*) FROM tree_scan_directory_frontier WHERE expanded != 0"), 0);
  MustExec(pool, "DROP TRIGGER fail_mark");
  taken = dao.TakeUnexpandedDirectories("s", 10);
  ASSERT_TRUE(taken.ok()) << taken.error().text();
  EXPECT_EQ(*taken, (std::vector<std::string>{"d1", "d2", "d3"}));
}

// The trigger below fires once per deleted row, so both tables need a row for scan "s" or a clear
// would succeed. Since each clear fails and rolls back, the same two rows serve all the cases.
TEST_F(TreeScanStagingTest, FailedClearsNameTheirStepAndKeepEverything) {
  TreeScanStagingDAO dao(*db_);
  ASSERT_FALSE(dao.UpsertBatch("s", "v", {File("x", "1", 1, 1)}));
  ASSERT_FALSE(dao.AddDirectoryFrontier("s", {"d"}));
  struct Case {
    const char* table;
    std::function<base::Error()> clear;
    std::string want;
  };
  // In the two staging cases the frontier delete has already succeeded when the second delete
  // fails, so finding the frontier row afterwards shows that both steps share one transaction.
  const std::vector<Case> cases = {
      {"tree_scan_directory_frontier", [&] { return dao.Begin("v"); },
       "dao: clear tree scan directory frontier volume \"v\": boom"},
      {"tree_scan_staging", [&] { return dao.Begin("v"); }, "dao: clear tree scan staging volume \"v\": boom"},
      {"tree_scan_directory_frontier", [&] { return dao.Clear("s"); },
       "dao: clear tree scan directory frontier \"s\": boom"},
      {"tree_scan_staging", [&] { return dao.Clear("s"); }, "dao: clear tree scan staging scan \"s\": boom"},
  };
  auto pool = sql();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    MustExec(pool, std::string("CREATE TEMP TRIGGER fail_clear BEFORE DELETE ON ") + c.table +
                       " BEGIN SELECT RAISE(ABORT, 'boom'); END");
    EXPECT_EQ(c.clear().text(), c.want);
    // Must be dropped before the next case, which creates a trigger of the same name.
    MustExec(pool, "DROP TRIGGER fail_clear");
    EXPECT_EQ(Count("tree_scan_staging", "s"), 1);
    EXPECT_EQ(Count("tree_scan_directory_frontier", "s"), 1);
  }
}

TEST_F(TreeScanStagingTest, DirectoryFrontierExpandsEachDirectoryOnce) {
  TreeScanStagingDAO dao(*db_);
  ASSERT_FALSE(dao.AddDirectoryFrontier("s", {}));
  // Added out of order on purpose: the take sorts by path, so with limit 2 it returns "a" and
  // "a/x" and leaves "b".
  ASSERT_FALSE(dao.AddDirectoryFrontier("s", {"b", "a", "a/x"}));
  auto taken = dao.TakeUnexpandedDirectories("s", 2);
  ASSERT_TRUE(taken.ok()) << taken.error().text();
  EXPECT_EQ(*taken, (std::vector<std::string>{"a", "a/x"}));
  // Adding taken directories again does not make them unexpanded.
  ASSERT_FALSE(dao.AddDirectoryFrontier("s", {"a", "a/x", "c"}));
  taken = dao.TakeUnexpandedDirectories("s", 10);
  // "b" is left over from the first take and "c" is new; "a" and "a/x" were added again but stay
  // expanded.
  EXPECT_EQ(*taken, (std::vector<std::string>{"b", "c"}));
  taken = dao.TakeUnexpandedDirectories("s", 10);
  ASSERT_TRUE(taken.ok());
  EXPECT_TRUE(taken->empty());

  // Limit 0 means 500.
  std::vector<std::string> many;
  // The names run from "d1000" to "d1500", all with four digits, so text order equals number
  // order. With 501 of them, a default take of 500 leaves exactly "d1500", which the call with -3
  // then returns.
  for (int i = 0; i < 501; i++) many.push_back("d" + std::to_string(1000 + i));
  ASSERT_FALSE(dao.AddDirectoryFrontier("big", many));
  EXPECT_EQ(dao.TakeUnexpandedDirectories("big", 0)->size(), 500u);
  EXPECT_EQ(*dao.TakeUnexpandedDirectories("big", -3), (std::vector<std::string>{"d1500"}));
}

TEST_F(TreeScanStagingTest, ListPagePagesInByteOrder) {
  TreeScanStagingDAO dao(*db_);
  std::vector<TreeScanEntry> entries;
  for (int i = 0; i < 501; i++) entries.push_back(File("f" + std::to_string(1000 + i), "v", i, i));
  // Byte order puts "B" before the lower-case names, and "a-b" before "a/b" because '-' sorts
  // below '/'. A case-insensitive collation would fail here.
  entries.push_back(File("B", "v", 1, 1));
  entries.push_back(File("a/b", "v", 1, 1));
  entries.push_back(File("a-b", "v", 1, 1));
  ASSERT_FALSE(dao.UpsertBatch("s", "v", entries));
  auto page = dao.ListPage("s", "", 0);
  ASSERT_TRUE(page.ok()) << page.error().text();
  ASSERT_EQ(page->size(), 500u);
  EXPECT_EQ((*page)[0].LogicalPath, "B");
  EXPECT_EQ((*page)[1].LogicalPath, "a-b");
  EXPECT_EQ((*page)[2].LogicalPath, "a/b");
  auto rest = dao.ListPage("s", page->back().LogicalPath, 0);
  ASSERT_TRUE(rest.ok());
  // There are 504 rows in all. The first page holds these three names and "f1000" to "f1496",
  // which leaves "f1497" to "f1500" for the second.
  ASSERT_EQ(rest->size(), 4u);
  EXPECT_EQ(rest->back().LogicalPath, "f1500");
  // The cursor is exclusive, so starting from the last path gives an empty page and not that row
  // again.
  EXPECT_TRUE(dao.ListPage("s", "f1500", 10)->empty());
  EXPECT_TRUE(dao.ListPage("other-scan", "", 10)->empty());
}

TEST_F(TreeScanStagingTest, BeginAndClearAreScopedToTheirVolumeAndScan) {
  TreeScanStagingDAO dao(*db_);
  ASSERT_FALSE(dao.UpsertBatch("old-v", "v", {File("x", "1", 1, 1)}));
  ASSERT_FALSE(dao.AddDirectoryFrontier("old-v", {"d"}));
  ASSERT_FALSE(dao.UpsertBatch("scan-w", "w", {File("y", "1", 1, 1)}));
  ASSERT_FALSE(dao.AddDirectoryFrontier("scan-w", {"e"}));
  // A scan that has not staged an entry yet keeps its frontier.
  ASSERT_FALSE(dao.AddDirectoryFrontier("fresh", {"f"}));

  // Begin finds scans through the staged rows of the volume. That reaches "old-v" but neither
  // "scan-w", staged under another volume, nor "fresh", which has no staged rows.
  ASSERT_FALSE(dao.Begin("v"));
  EXPECT_EQ(Count("tree_scan_staging", "old-v"), 0);
  EXPECT_EQ(Count("tree_scan_directory_frontier", "old-v"), 0);
  EXPECT_EQ(Count("tree_scan_staging", "scan-w"), 1);
  EXPECT_EQ(Count("tree_scan_directory_frontier", "scan-w"), 1);
  EXPECT_EQ(Count("tree_scan_directory_frontier", "fresh"), 1);

  // Clear goes by scan id, so it removes the frontier that Begin could not reach.
  ASSERT_FALSE(dao.Clear("fresh"));
  EXPECT_EQ(Count("tree_scan_directory_frontier", "fresh"), 0);
  ASSERT_FALSE(dao.Clear("scan-w"));
  EXPECT_EQ(Count("tree_scan_staging", "scan-w"), 0);
  EXPECT_EQ(Count("tree_scan_directory_frontier", "scan-w"), 0);
}

// The bootstrap's use: pages staged with their parents in the frontier,
// then the frontier expanded until it is exhausted.
TEST_F(TreeScanStagingTest, FrontierExpansionStagesEveryAncestorAsDirectory) {
  TreeScanStagingDAO dao(*db_);
  ASSERT_FALSE(dao.Begin("v"));
  const std::vector<std::vector<TreeScanEntry>> pages = {
      {File("a/b/c.txt", "1", 3, 30), File("a/d.txt", "2", 4, 40)},
      {Dir("a/b", true, 5), File("x/y/z/deep.txt", "3", 1, 1), File("top.txt", "4", 1, 1)},
      {File("a", "5", 9, 9)},  // a file listed where a directory is implied
  };
  // After these pages the frontier holds "a", "a/b" and "x/y/z". "top.txt" and the file "a" have
  // no parent to add, and the second mention of "a" is ignored.
  for (const auto& page : pages) {
    ASSERT_FALSE(dao.UpsertBatch("s", "v", page));
    std::vector<std::string> parents;
    for (const auto& e : page) {
      if (!Parent(e.LogicalPath).empty()) parents.push_back(Parent(e.LogicalPath));
    }
    ASSERT_FALSE(dao.AddDirectoryFrontier("s", parents));
  }
  int rounds = 0;
  for (;; rounds++) {
    // With limit 2 the takes return "a" and "a/b", then "x/y/z", "x/y" and "x", and the fifth is
    // empty. If marks were lost the same directories would return forever, and this bound ends the
    // loop.
    ASSERT_LT(rounds, 10);
    auto dirs = dao.TakeUnexpandedDirectories("s", 2);
    ASSERT_TRUE(dirs.ok()) << dirs.error().text();
    if (dirs->empty()) break;
    std::vector<TreeScanEntry> staged;
    std::vector<std::string> parents;
    for (const auto& d : *dirs) {
      // Staged as implied directories at time 1000. This turns the file "a" into a directory,
      // while "a/b" was listed with a marker and keeps its time of 5, as checked at the end.
      staged.push_back(Dir(d, false, 1000));
      if (!Parent(d).empty()) parents.push_back(Parent(d));
    }
    ASSERT_FALSE(dao.UpsertBatch("s", "v", staged));
    // Adding the parents of what was just taken climbs one level per round, so "x" is reached
    // although no page named it as an immediate parent.
    ASSERT_FALSE(dao.AddDirectoryFrontier("s", parents));
  }
  std::vector<std::string> dirs, files;
  for (const auto& e : All(dao, "s")) (e.Kind == "directory" ? dirs : files).push_back(e.LogicalPath);
  EXPECT_EQ(dirs, (std::vector<std::string>{"a", "a/b", "x", "x/y", "x/y/z"}));
  EXPECT_EQ(files, (std::vector<std::string>{"a/b/c.txt", "a/d.txt", "top.txt", "x/y/z/deep.txt"}));
  // The first path after "a" is "a/b", so a page of one row picks out just that directory.
  auto marker = dao.ListPage("s", "a", 1);
  ASSERT_EQ(marker->size(), 1u);
  EXPECT_EQ(marker->front(), (TreeScanEntry{"a/b", "directory", true, "", -1, "", "", 5}));
  // Each directory was handed out once.
  EXPECT_EQ(Count("tree_scan_directory_frontier", "s"), 5);
}

TEST_F(TreeScanStagingTest, StagingIsEmptyAfterReopen) {
  {
    // The inner block ends this DAO before the database is replaced, because it keeps a plain
    // pointer to the handle.
    TreeScanStagingDAO dao(*db_);
    ASSERT_FALSE(dao.UpsertBatch("s", "v", {File("x", "1", 1, 1)}));
    ASSERT_FALSE(dao.AddDirectoryFrontier("s", {"d"}));
  }
  ASSERT_FALSE(db_->Close());
  auto reopened = store::DB::OpenWithOptions(dir_.File("core.db"), store::OpenOptions{1, &clock_});
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  db_ = std::move(*reopened);
  TreeScanStagingDAO dao(*db_);
  EXPECT_TRUE(All(dao, "s").empty());
  // "d" was never taken before the close, so an empty take means its row is gone and not merely
  // marked as expanded.
  EXPECT_TRUE(dao.TakeUnexpandedDirectories("s", 10)->empty());
}

}  // namespace
}  // namespace orveldrive::dao
