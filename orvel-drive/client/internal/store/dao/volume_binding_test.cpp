/*
 * Runs the binding, root state and progress access objects against real ledger files in temporary
 * directories. The fixture tests check what an upsert replaces or keeps, how a batch ends on a
 * refused row, and that reused list entries carry nothing over. Progress is also written from
 * several threads at once, and a separate test with a fake clock holds the ledger so that a read
 * runs into its deadline.
 */
#include "orvel-drive/client/internal/store/dao/volume_binding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/test_util.h"

namespace orveldrive::dao {
namespace {

class VolumeBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = store::testutil::MustOpen(dir_.File("core.db"), 1);
    ASSERT_TRUE(db_);
  }
  // Members are destroyed in reverse order, so declaring the directory first means the ledger is
  // closed before its directory goes.
  store::testutil::TempDir dir_;
  std::unique_ptr<store::DB> db_;
};

TEST_F(VolumeBindingTest, BindingUpsertKeepsFirstCreatedAt) {
  auto dao = NewVolumeBindingDAO(db_.get());
  auto empty = dao.List();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(dao.Get("1").error() == ErrNotFound);

  model::VolumeBinding b{"1", "One", "/r/one", true, "active", "p", "bl", 3, "t", 100, 100};
  ASSERT_FALSE(dao.Upsert(b));
  ASSERT_FALSE(dao.Upsert(model::VolumeBinding{"2", "Two", "/r/two", false, "active", "", "", 0, "", 50, 50}));
  // The second upsert changes both times and two other fields; only the new created_at must be
  // ignored.
  b.CreatedAt = 900;
  b.UpdatedAt = 901;
  b.Enabled = false;
  b.LocalRoot = "/r/uno";
  ASSERT_FALSE(dao.Upsert(b));
  auto got = dao.Get("1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->CreatedAt, 100);
  EXPECT_EQ(got->UpdatedAt, 901);
  EXPECT_FALSE(got->Enabled);
  EXPECT_EQ(got->LocalRoot, "/r/uno");
  EXPECT_EQ(got->RuleVersion, 3);
  auto all = dao.List();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  // Volume 2 was inserted later but carries created_at 50 against 100, so it leads the list.
  EXPECT_EQ((*all)[0].VolumeID, "2");  // by created_at
  ASSERT_FALSE(dao.Delete("2"));
  EXPECT_TRUE(dao.Get("2").error() == ErrNotFound);
}

// The batch upsert writes like one upsert per row, and a refused row ends
// it with the rows before it written and none after.
TEST_F(VolumeBindingTest, UpsertAllWritesInOrderAndKeepsRowsBeforeAFailure) {
  auto dao = NewVolumeBindingDAO(db_.get());
  ASSERT_FALSE(dao.Upsert(model::VolumeBinding{"1", "One", "/r/one", true, "active", "p", "bl", 3, "t", 100, 100}));
  ASSERT_FALSE(dao.UpsertAll({}));
  // Volume 1 already exists, so its created_at stays 100 although the batch says 900. Volume 2
  // appears twice: the second row conflicts with the first inside the same transaction, which
  // changes the root to /r/deux but keeps created_at 50.
  ASSERT_FALSE(dao.UpsertAll({
      {"1", "Uno", "/r/uno", false, "not_enabled", "p", "bl", 4, "t", 900, 901},
      {"2", "Two", "/r/two", true, "active", "", "", 0, "", 50, 50},
      {"2", "Two", "/r/deux", true, "active", "", "", 0, "", 60, 61},
  }));
  auto one = dao.Get("1");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->CreatedAt, 100);
  EXPECT_EQ(one->UpdatedAt, 901);
  EXPECT_EQ(one->VolumeName, "Uno");
  EXPECT_FALSE(one->Enabled);
  EXPECT_EQ(one->RuleVersion, 4);
  auto two = dao.Get("2");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->LocalRoot, "/r/deux");  // the later row of the same volume
  EXPECT_EQ(two->CreatedAt, 50);

  // RAISE(ABORT) undoes just the failing statement and leaves the transaction open, which is what
  // allows the commit to keep the row before it.
  auto trigger = db_->SQL().Exec(
      "CREATE TRIGGER refuse_bad BEFORE INSERT ON volume_bindings WHEN NEW.volume_id = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  ASSERT_TRUE(trigger.ok()) << trigger.error().text();
  base::Error err = dao.UpsertAll({
      {"3", "Three", "/r/three", true, "active", "", "", 0, "", 70, 70},
      {"bad", "Bad", "/r/bad", true, "active", "", "", 0, "", 71, 71},
      {"4", "Four", "/r/four", true, "active", "", "", 0, "", 72, 72},
  });
  ASSERT_TRUE(err);
  // The message must name the refused volume, in quotes, and carry the reason given by the
  // trigger.
  EXPECT_NE(err.text().find("\"bad\""), std::string::npos) << err.text();
  EXPECT_NE(err.text().find("refused"), std::string::npos) << err.text();
  EXPECT_TRUE(dao.Get("3").ok());
  EXPECT_TRUE(dao.Get("bad").error() == ErrNotFound);
  EXPECT_TRUE(dao.Get("4").error() == ErrNotFound);
}

// Listing into a list that already holds bindings (more, fewer, or other
// values in every field) gives exactly what List gives.
TEST_F(VolumeBindingTest, ListIntoOverwritesTheBindingsItReuses) {
  auto dao = NewVolumeBindingDAO(db_.get());
  // Each field differs from what the loop writes, and several texts must shrink to empty, so a
  // field that ListInto fails to overwrite shows up in the comparison.
  const model::VolumeBinding stale{"stale id", "stale name that is long enough to need room", "/stale/root/far/away",
                                   true, "stale", "stale/prefix", "stale line", 99, "stale tenant", 1, 2};
  // The ledger is kept between rounds: the round of three upserts rows 0 and 1 again and adds row
  // 2, so the table holds exactly as many rows as the round says.
  for (int rows : {0, 2, 3}) {
    SCOPED_TRACE(rows);
    for (int i = 0; i < rows; ++i) {
      ASSERT_FALSE(dao.Upsert({std::to_string(i), "", "/r/" + std::to_string(i), i % 2 == 0, "active", "p", "", i,
                               "", 10 + i, 20 + i}));
    }
    auto want = dao.List();
    ASSERT_TRUE(want.ok());
    ASSERT_EQ(want->size(), static_cast<size_t>(rows));
    // Starting with none, one or five bindings covers growing, partial reuse and shrinking. With
    // three rows, one held binding is reused and two are added, while five held bindings lose two.
    for (size_t held : {size_t{0}, size_t{1}, size_t{5}}) {
      std::vector<model::VolumeBinding> out(held, stale);
      ASSERT_FALSE(dao.ListInto(out));
      ASSERT_EQ(out.size(), want->size()) << held;
      for (size_t i = 0; i < out.size(); ++i) {
        const model::VolumeBinding& a = out[i];
        const model::VolumeBinding& b = (*want)[i];
        // Compares all eleven fields; the trace and the message name the row count, the held count
        // and the index.
        EXPECT_TRUE(a.VolumeID == b.VolumeID && a.VolumeName == b.VolumeName && a.LocalRoot == b.LocalRoot &&
                    a.Enabled == b.Enabled && a.Status == b.Status && a.VolumePrefixPath == b.VolumePrefixPath &&
                    a.BusinessLine == b.BusinessLine && a.RuleVersion == b.RuleVersion && a.TenantID == b.TenantID &&
                    a.CreatedAt == b.CreatedAt && a.UpdatedAt == b.UpdatedAt)
            << held << " " << i;
      }
    }
  }
}

TEST_F(VolumeBindingTest, RootStates) {
  auto dao = NewVolumeRootStateDAO(db_.get());
  EXPECT_TRUE(dao.Get("7").error() == ErrNotFound);
  ASSERT_FALSE(dao.Upsert({"7", "fid", "healthy", "", "", 1}));
  // The same volume again: the later file id, status and error texts must replace the first ones.
  ASSERT_FALSE(dao.Upsert({"7", "fid2", "missing", "E1", "gone", 2}));
  ASSERT_FALSE(dao.Upsert({"3", "f3", "healthy", "", "", 1}));
  auto got = dao.Get("7");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->RootFileID, "fid2");
  EXPECT_EQ(got->RootStatus, "missing");
  EXPECT_EQ(got->ErrorMessage, "gone");
  auto all = dao.List();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].VolumeID, "3");
  ASSERT_FALSE(dao.Delete("7"));
  // The repeated delete finds no row and must still succeed.
  ASSERT_FALSE(dao.Delete("7"));
  EXPECT_TRUE(dao.Get("7").error() == ErrNotFound);

  // Under a profile of the volume the read is attributed to its caller.
  auto finish = db_->BeginSQLiteCallerProfile({3});
  ASSERT_TRUE(finish.ok());
  ASSERT_TRUE(dao.Get("3").ok());
  EXPECT_TRUE(dao.Get("7").error() == ErrNotFound);
  auto summary = (*finish)();
  // The profile names volume 3 alone, so of the two reads above just one is counted.
  EXPECT_EQ(summary["sqlite_profile_volume_root_get_count"], 1);
}

TEST_F(VolumeBindingTest, ProgressAckNeverMovesBackwards) {
  auto dao = NewSyncProgressDAO(db_.get());
  EXPECT_TRUE(dao.Get("1").error() == ErrNotFound);
  ASSERT_FALSE(dao.MarkAcked("1", 30));  // no row: none created
  EXPECT_TRUE(dao.Get("1").error() == ErrNotFound);

  model::SyncProgress p{"1", 40, 25, 5, std::nullopt, false, std::nullopt};
  ASSERT_FALSE(dao.Upsert(p));
  p.LastSyncedSeq = 20;
  p.LastAckedSeq = 10;
  // The synced position may fall from 40 to 20, but the acknowledged 10 loses to the stored 25.
  ASSERT_FALSE(dao.Upsert(p));
  auto got = dao.Get("1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->LastSyncedSeq, 20);
  EXPECT_EQ(got->LastAckedSeq, 25);
  EXPECT_EQ(got->LastPullAt, 5);
  EXPECT_FALSE(got->LastApplyAt);
  // 20 lies below the stored 25 and changes nothing; the 30 that follows does raise it.
  ASSERT_FALSE(dao.MarkAcked("1", 20));
  EXPECT_EQ(dao.Get("1")->LastAckedSeq, 25);
  ASSERT_FALSE(dao.MarkAcked("1", 30));
  EXPECT_EQ(dao.Get("1")->LastAckedSeq, 30);

  store::Pool w = db_->SQL();
  // Written by direct SQL because the DAO stores a bool; it shows that a flag of 2 still reads as
  // true.
  store::testutil::MustExec(w, "UPDATE sync_progress SET need_full_sync = 2");
  EXPECT_TRUE(dao.Get("1")->NeedFullSync);

  // Writes counted as one operation kind.
  db_->RefreshSQLiteMetricsSnapshot(0);
  auto snap = db_->SQLiteMetricsSnapshot();
  ASSERT_TRUE(snap);
  auto it = std::find_if(snap->Operations.begin(), snap->Operations.end(), [](const auto& s) {
    return s.Operation == store::SQLiteOperation::kSyncProgressWrite;
  });
  ASSERT_NE(it, snap->Operations.end());
  // Two upserts and three MarkAcked calls make five, including the first MarkAcked, which found no
  // row. Reads and the direct UPDATE are not counted.
  EXPECT_EQ(it->Count, 5);
}

TEST_F(VolumeBindingTest, ConcurrentProgressWritesKeepTheLargestAck) {
  auto dao = NewSyncProgressDAO(db_.get());
  // The row has to exist before the threads start, since a MarkAcked that finds none would be
  // lost, the final 1000 with it.
  ASSERT_FALSE(dao.Upsert({"9", 0, 0, std::nullopt, std::nullopt, false, std::nullopt}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      // One generator per thread, seeded by its index, avoids sharing rng state between threads.
      std::mt19937 rng(t);
      for (int i = 0; i < 25; i++) {
        int64_t seq = rng() % 1000;
        if (i % 2 == 0) {
          EXPECT_FALSE(dao.MarkAcked("9", seq));
        } else {
          EXPECT_FALSE(dao.Upsert({"9", seq, seq, std::nullopt, std::nullopt, false, std::nullopt}));
        }
        auto now = dao.Get("9");
        EXPECT_TRUE(now.ok());
      }
    });
  }
  // The threads draw values up to 999, so 1000 is the largest. It is written while they may still
  // be running, and their later upserts with smaller values must not pull it down.
  ASSERT_FALSE(dao.MarkAcked("9", 1000));
  for (auto& th : threads) th.join();
  EXPECT_EQ(dao.Get("9")->LastAckedSeq, 1000);
}

TEST(SyncProgressDeadline, ReadReportsTheDeadlineFirst) {
  store::testutil::TempDir dir;
  // The clock is declared before the ledger that points to it, so it outlives the ledger.
  base::FakeClock clock;
  auto opened = store::DB::OpenWithOptions(dir.File("core.db"), store::OpenOptions{0, &clock});
  ASSERT_TRUE(opened.ok());
  auto& db = *opened;
  auto dao = NewSyncProgressDAO(db.get());
  // The read side is the writer here; hold it so the read must wait.
  store::Pool w = db->SQL();
  auto tx = w.Begin(base::Context::Background());
  ASSERT_TRUE(tx.ok());
  base::Error err;
  std::thread reader([&] { err = dao.Get("1").error(); });
  // Waiting until the reader has armed its timer keeps the clock from moving before there is a
  // deadline to reach.
  clock.WaitForTimers(1);
  clock.Advance(std::chrono::seconds(5));
  // The join comes before the rollback, so the read cannot get the ledger and succeed, and err is
  // read only once the reader thread is done.
  reader.join();
  ASSERT_FALSE(tx->Rollback());
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded));
  // rfind with position 0 tests for a prefix: the deadline text must come first, followed by the
  // message naming the volume.
  EXPECT_EQ(err.text().rfind("context deadline exceeded: dao: sync_progress get \"1\": ", 0), 0u) << err.text();
}

}  // namespace
}  // namespace orveldrive::dao
