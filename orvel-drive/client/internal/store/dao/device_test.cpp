/*
 * Runs the device-level access objects against a real ledger file in a temporary directory. The
 * tests write through the objects and read back through them, mainly to pin down what a repeated
 * key does in each table. Two of them look further: one uses a trigger to make a batch fail
 * midway, another passes the excluded roots through the registry that uses them. An Error converts
 * to true when it holds a failure, hence ASSERT_FALSE around successful writes.
 */
#include "orvel-drive/client/internal/store/dao/device.h"

#include <gtest/gtest.h>

#include <memory>

#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/test_util.h"

namespace orveldrive::dao {
namespace {

class DeviceDAOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = store::testutil::MustOpen(dir_.File("core.db"));
    ASSERT_TRUE(db_);
  }
  // Reads the counter kept in volume_queue_stats rather than counting stuck_changes, so the tests
  // notice if the two drift apart. A volume without a stats row counts as 0.
  int64_t StuckCount(const char* vol) {
    store::Pool w = db_->SQL();
    return store::testutil::QueryInt(
        w, "SELECT COALESCE((SELECT stuck_change_count FROM volume_queue_stats WHERE volume_id = ?), 0)", {vol});
  }
  store::testutil::TempDir dir_;
  // Declared after dir_ so that it is destroyed first and the ledger is closed before its
  // directory goes away.
  std::unique_ptr<store::DB> db_;
};

TEST_F(DeviceDAOTest, ConfigAndSubscription) {
  auto config = NewDeviceConfigDAO(db_.get());
  EXPECT_TRUE(config.Get("k").error() == ErrNotFound);
  ASSERT_FALSE(config.Set({"k", "v1", 1}));
  ASSERT_FALSE(config.Set({"k", "v2", 2}));
  EXPECT_EQ(config.Get("k")->Value, "v2");
  EXPECT_EQ(config.Get("k")->UpdatedAt, 2);

  auto subs = NewDeviceSubscriptionDAO(db_.get());
  EXPECT_TRUE(subs.Get("d", 1, 2).error() == ErrNotFound);
  ASSERT_FALSE(subs.Upsert({"d", 1, 2, true, "Mac", 3, 10, 11, 12}));
  // Unset optionals in the second write have to erase "Mac", 3 and 10, which shows that the upsert
  // replaces columns and does not merge them.
  ASSERT_FALSE(subs.Upsert({"d", 1, 2, false, std::nullopt, std::nullopt, std::nullopt, 13, 14}));
  auto got = subs.Get("d", 1, 2);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->Enabled);
  EXPECT_FALSE(got->DeviceName);
  EXPECT_FALSE(got->DeviceKind);
  EXPECT_FALSE(got->CreatedAtMs);
  EXPECT_EQ(got->UpdatedAtMs, 13);
  EXPECT_EQ(got->SyncedAt, 14);
  // Differs from the stored row in the account alone, so the lookup has to use the full three-part
  // key.
  EXPECT_TRUE(subs.Get("d", 1, 3).error() == ErrNotFound);
}

// Several rows are written together or not at all; a failed batch names
// the row that failed.
TEST_F(DeviceDAOTest, ConfigRowsWrittenTogether) {
  auto config = NewDeviceConfigDAO(db_.get());
  ASSERT_FALSE(config.Set({"b", "old", 1}));
  // The trigger aborts inserts of key c, which makes the third row of the batch fail after a and b
  // were already written in the same transaction.
  auto r = db_->SQL().Exec(
      "CREATE TRIGGER refuse_c BEFORE INSERT ON device_config WHEN NEW.key = 'c' BEGIN SELECT RAISE(ABORT, "
      "'refused'); END");
  ASSERT_TRUE(r.ok()) << r.error().text();
  // 99 is no valid index here, so the later 2 can only have been written by SetAll.
  size_t failed = 99;
  base::Error err = config.SetAll({{"a", "1", 2}, {"b", "2", 2}, {"c", "3", 2}}, &failed);
  EXPECT_NE(err.text().find("dao: device_config set \"c\": "), std::string::npos) << err.text();
  EXPECT_EQ(failed, 2u);
  EXPECT_TRUE(config.Get("a").error() == ErrNotFound);
  // The batch had already updated b when c was refused; seeing "old" again proves the rollback
  // covers updates as well as the new row a.
  EXPECT_EQ(config.Get("b")->Value, "old");
  ASSERT_FALSE(config.SetAll({{"a", "1", 2}, {"b", "2", 3}}, &failed));
  EXPECT_EQ(config.Get("a")->Value, "1");
  EXPECT_EQ(config.Get("b")->UpdatedAt, 3);
}

TEST_F(DeviceDAOTest, AuditFindingsKeepFirstSighting) {
  auto dao = NewAuditFindingDAO(db_.get());
  ASSERT_FALSE(dao.Upsert({"v", "b", "file", "orphan_suspect", 5, std::nullopt, "synced", 20, 20, std::nullopt}));
  ASSERT_FALSE(dao.Upsert({"v", "a", "file", "orphan_suspect", std::nullopt, std::nullopt, std::nullopt, 10, 10,
                           std::nullopt}));
  // Passes 99 as first sighting and 30 as last: the stored 20 must survive while the other columns
  // change, and the unset state must clear "synced".
  ASSERT_FALSE(dao.Upsert(
      {"v", "b", "file", "remote_deleted_suspect", 6, 7, std::nullopt, 99, 30, std::string("again")}));
  auto list = dao.ListByVolume("v");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  // Path a was inserted second but first seen at 10, before the 20 of b, so this checks the sort
  // by time and not by insertion.
  EXPECT_EQ((*list)[0].LogicalPath, "a");
  EXPECT_EQ((*list)[1].Classification, "remote_deleted_suspect");
  EXPECT_EQ((*list)[1].FirstSeenAt, 20);
  EXPECT_EQ((*list)[1].LastSeenAt, 30);
  EXPECT_EQ((*list)[1].LastReason, "again");
  EXPECT_FALSE((*list)[1].FileIndexState);
  ASSERT_FALSE(dao.DeleteByLogicalPath("v", "b"));
  // The second deletion finds no row and must still succeed.
  ASSERT_FALSE(dao.DeleteByLogicalPath("v", "b"));
  EXPECT_EQ(dao.ListByVolume("v")->size(), 1u);
}

TEST_F(DeviceDAOTest, StuckChangesCountOnceAndClearUpTo) {
  auto dao = NewStuckChangeDAO(db_.get());
  ASSERT_FALSE(dao.Insert({"v", 90, "o90", 1, "E1", std::nullopt, 5}));
  ASSERT_FALSE(dao.Insert({"v", 90, "o90", 1, "E2", std::string("later"), 9}));
  EXPECT_EQ(StuckCount("v"), 1);
  for (int64_t seq : {100, 101}) ASSERT_FALSE(dao.Insert({"v", seq, "o", 1, "E", std::nullopt, seq}));
  for (int64_t seq : {1, 2}) ASSERT_FALSE(dao.Insert({"w", seq, "o", 1, "E", std::nullopt, seq}));
  auto all = dao.ListAll(2);
  ASSERT_TRUE(all.ok());
  // Volume v holds 90, 100 and 101 and volume w holds 1 and 2, so the total is 5 although the
  // limit cuts the list to two.
  EXPECT_EQ(all->second, 5);
  ASSERT_EQ(all->first.size(), 2u);
  EXPECT_EQ(all->first[0].Seq, 90);
  EXPECT_EQ(all->first[0].ErrorCode, "E1");
  EXPECT_EQ(all->first[0].FirstSeenAt, 5);
  EXPECT_EQ(dao.ListAll(0).error().text(), "dao: stuck_changes list limit must be positive");

  ASSERT_FALSE(dao.ClearUpTo("v", 100));
  all = dao.ListAll(10);
  ASSERT_TRUE(all.ok());
  // Clearing v up to 100 removes 90 and 100; what remains is 101 of v and both rows of w, whose
  // lower seqs are untouched because they belong to another volume.
  ASSERT_EQ(all->first.size(), 3u);
  EXPECT_EQ(all->first[0].Seq, 101);
  EXPECT_EQ(StuckCount("v"), 1);
  EXPECT_EQ(StuckCount("w"), 2);
}

TEST_F(DeviceDAOTest, ExcludedRootsPerReason) {
  auto dao = std::make_shared<SyncExcludedRootDAO>(db_.get());
  syncexclude::Store& store = *dao;
  ASSERT_FALSE(store.InsertIgnore({"v", "p", "too_deep", 1}));
  ASSERT_FALSE(store.InsertIgnore({"v", "p", "case_conflict", 2}));
  ASSERT_FALSE(store.InsertIgnore({"v", "p", "too_deep", 3}));
  ASSERT_FALSE(store.InsertIgnore({"a", "z", "too_deep", 4}));
  auto list = store.List();
  ASSERT_TRUE(list.ok());
  // Four inserts leave three rows, since the second "too_deep" for v and p is ignored and the time
  // 1 stays.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].VolumeID, "a");
  EXPECT_EQ((*list)[1].Reason, "case_conflict");
  EXPECT_EQ((*list)[2].FirstSeenAt, 1);

  // The registry keeps what it finds in the ledger and loads it again.
  auto registry = syncexclude::Registry::New(dao);
  ASSERT_TRUE(registry.ok()) << registry.error().text();
  auto found = (*registry)->ObserveGitRoots({{"v", "src/repo"}}, 9);
  ASSERT_FALSE(found.err) << found.err.text();
  ASSERT_EQ(found.added.size(), 1u);
  // A second registry on a new access object shares no memory with the first, so what it excludes
  // must have come from the ledger.
  auto reloaded = syncexclude::Registry::New(std::make_shared<SyncExcludedRootDAO>(db_.get()));
  ASSERT_TRUE(reloaded.ok()) << reloaded.error().text();
  EXPECT_TRUE((*reloaded)->Excluded("v", "src/repo/file.txt"));
  EXPECT_TRUE((*reloaded)->Excluded("a", "z"));
  EXPECT_FALSE((*reloaded)->Excluded("v", "src/other"));
  list = store.List();
  ASSERT_TRUE(list.ok());
  // The three earlier rows plus the root just observed; "src/repo" sorts after "p" within v and
  // therefore comes last.
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[3].LogicalPath, "src/repo");
  EXPECT_EQ((*list)[3].Reason, syncexclude::kReasonGitDir);
  EXPECT_EQ((*list)[3].FirstSeenAt, 9);
}

}  // namespace
}  // namespace orveldrive::dao
