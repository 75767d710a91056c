/*
 * Creates history and failure snapshots in a real ledger and reads them back through their page
 * and scope methods. The tests cover page order, scope matching, the ten-minute lifetime, the cap
 * of twenty and what deleting a volume's failures does to snapshots. Time moves only when a test
 * advances the ledger's clock, so the boundaries are exact to the millisecond. Row counts are also
 * read straight from the tables, since a trimmed snapshot must vanish there and not just from the
 * read methods.
 */
#include "orvel-drive/client/internal/store/dao/page_snapshot.h"

#include <gtest/gtest.h>

#include "orvel-drive/client/internal/store/dao/dao_test_util.h"
#include "orvel-drive/client/internal/store/dao/sync_failure.h"
#include "orvel-drive/client/internal/store/dao/sync_history.h"

namespace orveldrive::dao {
namespace {

using testing::QueryInt;

class PageSnapshotTest : public testing::LedgerTest {};

TEST_F(PageSnapshotTest, HistoryOrderScopeAndExpiry) {
  SyncHistoryDAO dao(*db_);
  ASSERT_FALSE(dao.Upsert(History("h1", "v", "docs/a", "success", 10)));
  ASSERT_FALSE(dao.Upsert(History("h3", "v", "docs/b", "success", 10)));
  ASSERT_FALSE(dao.Upsert(History("h2", "v", "docs/c", "success", 20)));
  auto moved = History("h4", "v", "elsewhere/d", "success", 5);
  // The current path lies outside "docs", so this row can match only through the path it was moved
  // from.
  moved.FromLogicalPath = "docs/d";
  ASSERT_FALSE(dao.Upsert(moved));
  ASSERT_FALSE(dao.Upsert(History("h5", "v", "other", "success", 30)));

  PageSnapshotScope scope{"v", PathScope{"docs", true, false}, "key"};
  auto id = dao.CreateScopedPageSnapshot(scope);
  ASSERT_TRUE(id.ok()) << id.error().text();
  // 16 random bytes written as hex make 32 characters.
  EXPECT_EQ(id->size(), 32u);
  // Limit 0 selects the default page size, which holds all four rows.
  auto page = dao.ListSnapshotPage(*id, 0, 0);
  ASSERT_TRUE(page.ok());
  ASSERT_TRUE(page->Found);
  std::vector<std::string> ids;
  for (auto& r : page->Rows) ids.push_back(r.TaskID);
  // Update times are 20, 10, 10 and 5. The tie at 10 goes to the larger id, h3 before h1. h5 is
  // the newest of all but lies outside the scope.
  EXPECT_EQ(ids, (std::vector<std::string>{"h2", "h3", "h1", "h4"}));
  auto pool = sql();
  EXPECT_EQ(QueryInt(pool, "SELECT MAX(position) FROM sync_history_page_snapshots WHERE snapshot_id = ?", {*id}), 3);
  auto rest = dao.ListSnapshotPage(*id, 3, 10);
  ASSERT_EQ(rest->Rows.size(), 1u);
  // An offset past the end is an empty page of a live snapshot, not a missing one.
  EXPECT_TRUE(dao.ListSnapshotPage(*id, 9, 10)->Found);
  EXPECT_EQ(dao.ListSnapshotPage(*id, -1, 10).error().text(), "dao: negative sync history snapshot offset");
  auto got = dao.PageSnapshotScopeOf(*id);
  ASSERT_TRUE(got.ok() && got->second);
  EXPECT_EQ(got->first, scope);

  // No history exists for this volume, yet the snapshot is created and found, because its metadata
  // is stored regardless of rows.
  auto empty = dao.CreateScopedPageSnapshot({"nobody", PathScope{"", true, false}, ""});
  ASSERT_TRUE(empty.ok());
  auto emptyPage = dao.ListSnapshotPage(*empty, 0, 10);
  EXPECT_TRUE(emptyPage->Found);
  EXPECT_TRUE(emptyPage->Rows.empty());

  clock_.Advance(std::chrono::minutes(10));
  // Exactly ten minutes old is still readable; the next millisecond ends it for both the page and
  // the scope.
  EXPECT_TRUE(dao.ListSnapshotPage(*id, 0, 10)->Found);
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(dao.ListSnapshotPage(*id, 0, 10)->Found);
  EXPECT_FALSE(dao.PageSnapshotScopeOf(*id)->second);
}

TEST_F(PageSnapshotTest, AtMostTwentyOfEachKind) {
  SyncHistoryDAO history(*db_);
  SyncFailureDAO failures(*db_);
  ASSERT_FALSE(history.Upsert(History("h", "v", "a", "success", 1)));
  ASSERT_FALSE(failures.UpsertFailed(Failure("f", "v", "a", "e", 1)));
  std::vector<std::string> hs, fs;
  for (int i = 0; i < 25; i++) {
    // Gives each snapshot its own creation time, so which ones are oldest is certain and does not
    // fall to the random ids.
    clock_.Advance(std::chrono::seconds(1));
    hs.push_back(*history.CreateScopedPageSnapshot({"", PathScope{"", true, false}, ""}));
    fs.push_back(*failures.CreatePageSnapshot());
  }
  auto pool = sql();
  EXPECT_EQ(QueryInt(pool, "SELECT COUNT(*) FROM sync_history_page_snapshot_meta"), 20);
  EXPECT_EQ(QueryInt(pool, "SELECT COUNT(DISTINCT snapshot_id) FROM sync_history_page_snapshots"), 20);
  EXPECT_EQ(QueryInt(pool, "SELECT COUNT(*) FROM sync_failure_page_snapshot_meta"), 20);
  EXPECT_EQ(QueryInt(pool, "SELECT COUNT(*) FROM sync_failure_page_snapshot_scopes"), 20);
  // Of the 25 made, indexes 0 to 4 are trimmed and 5 to 24 remain, so 4 and 5 are the two sides of
  // the cut.
  EXPECT_FALSE(history.ListSnapshotPage(hs[4], 0, 1)->Found);
  EXPECT_TRUE(history.ListSnapshotPage(hs[5], 0, 1)->Found);
  auto fp = failures.ListSnapshotPageAndCount(fs[24], 0, 0);
  ASSERT_TRUE(fp.ok());
  EXPECT_TRUE(fp->Found);
  EXPECT_EQ(fp->Total, 1);
  EXPECT_FALSE(failures.ListSnapshotPageAndCount(fs[0], 0, 0)->Found);

  // Expired snapshots go at the next creation.
  clock_.Advance(std::chrono::minutes(11));
  ASSERT_TRUE(failures.CreatePageSnapshot().ok());
  // The twenty old ones are past their lifetime and leave during the creation, so just the new one
  // remains.
  EXPECT_EQ(QueryInt(pool, "SELECT COUNT(*) FROM sync_failure_page_snapshot_meta"), 1);
}

TEST_F(PageSnapshotTest, FailureSnapshotsEndWithTheirVolumes) {
  SyncFailureDAO failures(*db_);
  SyncHistoryDAO history(*db_);
  ASSERT_FALSE(failures.UpsertFailed(Failure("f", "v", "a", "e", 1)));
  auto global = failures.CreatePageSnapshot();
  // Scoped to a volume without failures, to compare with the snapshot over every volume.
  auto other = failures.CreatePageSnapshot({{"w", PathScope{"", true, false}, ""}});
  auto hist = history.CreateScopedPageSnapshot({"", PathScope{"", true, false}, ""});
  ASSERT_TRUE(global.ok() && other.ok() && hist.ok());
  EXPECT_EQ(failures.ListSnapshotPageAndCount(*global, 0, 10)->Total, 1);
  // Volume "x" has no failures at all, yet the snapshot over every volume ends, as its scope
  // includes "x". The one for "w" and the history snapshot stay.
  ASSERT_FALSE(failures.DeleteByVolume("x"));
  EXPECT_FALSE(failures.ListSnapshotPageAndCount(*global, 0, 10)->Found);
  EXPECT_TRUE(failures.ListSnapshotPageAndCount(*other, 0, 10)->Found);
  EXPECT_TRUE(history.ListSnapshotPage(*hist, 0, 10)->Found);
  EXPECT_EQ(failures.ListSnapshotPageAndCount(*other, -1, 10).error().text(),
            "dao: negative sync failure snapshot offset");
}

}  // namespace
}  // namespace orveldrive::dao
