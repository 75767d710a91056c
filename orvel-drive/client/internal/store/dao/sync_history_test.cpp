/*
 * Checks how sync history rows are written, merged, trimmed and discarded, and how apply task ids
 * are parsed. Queue rows are set up through Upload and Apply, status reports then go in through
 * the DAO or UpsertHistoryWhereTx, and the stored result is read back with Status or plain SQL.
 * Several tests depend on the order of their steps, because each report is merged into the row
 * that the previous one left. Retention is shared by the whole process, so the fixture puts it
 * back after each test.
 */
#include "orvel-drive/client/internal/store/dao/sync_history.h"

#include <gtest/gtest.h>

#include "orvel-drive/client/internal/store/dao/dao_test_util.h"

namespace orveldrive::dao {
namespace {

using testing::QueryInt;
using testing::QueryText;

class SyncHistoryTest : public testing::LedgerTest {
 protected:
  // Retention outlives the fixture, so a small cap such as the 2 in TrimTiesAndAge would otherwise
  // carry over into later tests of the same process.
  void TearDown() override { ConfigureHistoryRetention(1000, base::Duration(0)); }
  // Inserts n success rows in one transaction, bypassing the DAO. Row i gets updated_at at0 + i
  // and a zero-padded id, so time order and id order agree: with n = 2500 and the default start
  // the times run from 1 to 2500.
  void Fill(const std::string& vol, int n, int64_t at0 = 1) {
    ASSERT_FALSE(db_->WithTx([&](store::Tx& tx) -> base::Error {
      for (int i = 0; i < n; i++) {
        char id[32];
        snprintf(id, sizeof id, "upload:%s-%06d", vol.c_str(), i);
        auto r = tx.Exec(
            "INSERT INTO sync_history(history_id, task_id, volume_id, logical_path, kind, op, direction, source, "
            "status, started_at, created_at, updated_at) VALUES (?1, ?1, ?2, ?1, 'file', 'upsert', 'upload', "
            "'local', 'success', ?3, ?3, ?3)",
            {std::string(id), vol, at0 + i});
        if (!r.ok()) return r.error();
      }
      return {};
    }));
  }
  int64_t Count(const std::string& vol) {
    auto pool = sql();
    return QueryInt(pool, "SELECT COUNT(*) FROM sync_history WHERE volume_id = ?", {vol});
  }
};

TEST_F(SyncHistoryTest, GuardedUpsert) {
  SyncHistoryDAO dao(*db_);
  // No queue row: nothing written.
  auto applied = dao.UpsertActive(History("upload:gone", "v", "a", "syncing", 5));
  ASSERT_TRUE(applied.ok());
  EXPECT_FALSE(*applied);
  EXPECT_EQ(Status("upload:gone"), "<none>");

  // Queued at t1 by the trigger, syncing with start t2, success with start t3.
  Upload("v", "b", "op1", "dirty", 100);
  auto syncing = History("upload:op1", "v", "b", "syncing", 200);
  // The start moves from the queued time 100 to 200 here, while created_at stays 100.
  EXPECT_TRUE(*dao.UpsertActive(syncing));
  auto success = History("upload:op1", "v", "b", "success", 300);
  // Once a row has left the queued state its start is kept, so 300 does not replace 200.
  EXPECT_TRUE(*dao.UpsertActive(success));
  auto pool = sql();
  EXPECT_EQ(QueryInt(pool, "SELECT started_at FROM sync_history WHERE task_id = 'upload:op1'"), 200);
  EXPECT_EQ(QueryInt(pool, "SELECT created_at FROM sync_history WHERE task_id = 'upload:op1'"), 100);
  // A late queued report never overwrites the success.
  EXPECT_FALSE(*dao.UpsertActive(History("upload:op1", "v", "b", "queued", 400)));
  EXPECT_EQ(Status("upload:op1"), "success");

  // A failed or superseded apply row refuses active reports.
  Apply("v", "c", "pull:v:c", 7, 50, "error");
  // The task id carries the apply id, sequence and creation time of the queue row: pull:v:c, 7 and
  // 50. That row is in state error, which does not count as active.
  EXPECT_FALSE(*dao.UpsertActive(History("apply:pull:v:c:7:50", "v", "c", "syncing", 60, "download")));
  Apply("v", "d", "pull:v:d", 8, 50);
  EXPECT_TRUE(*dao.UpsertActive(History("apply:pull:v:d:8:50", "v", "d", "syncing", 60, "download")));
}

TEST_F(SyncHistoryTest, ConditionalUpsertInsideTheCallersTransaction) {
  Upload("v", "b", "op1", "dirty", 100);
  // The condition sees the row's values (?3 volume, ?10 status) and the extra
  // values from ?22 on.
  const char* cond = "?3 = ?22 AND ?10 = ?23";
  // Binds vol as ?22 and status as ?23, and returns whether a row changed. An error from the
  // upsert fails the test instead of passing for an unmet condition.
  auto upsert = [&](const model::SyncHistory& h, std::string_view vol, std::string_view status) {
    bool written = false;
    base::Error err = db_->WithTx([&](store::Tx& tx) -> base::Error {
      BASE_TRY(written, UpsertHistoryWhereTx(tx, h, cond, {vol, status}));
      return {};
    });
    EXPECT_FALSE(err) << err.text();
    return written;
  };
  auto failed = History("upload:op1", "v", "b", "failed", 300);
  // A differing history id shows which one survives the merge.
  failed.HistoryID = "other-id";
  EXPECT_FALSE(upsert(failed, "w", "failed"));
  // The stored row is queued at this point, yet the condition fails, because ?10 is the status of
  // the incoming row, failed.
  EXPECT_FALSE(upsert(failed, "v", "queued"));
  EXPECT_EQ(Status("upload:op1"), "queued");
  // Merged like Upsert: the stored identity and creation time stay, the
  // queued start gives way.
  EXPECT_TRUE(upsert(failed, "v", "failed"));
  auto pool = sql();
  EXPECT_EQ(QueryText(pool,
                      "SELECT history_id || '|' || status || '|' || started_at || '|' || created_at "
                      "FROM sync_history WHERE task_id = 'upload:op1'"),
            "upload:op1|failed|300|100");
  // A new task is inserted; the write goes with the caller's rollback.
  auto fresh = History("upload:new", "v", "n", "failed", 5);
  base::Error boom = base::NewError("boom");
  EXPECT_EQ(db_->WithTx([&](store::Tx& tx) -> base::Error {
    auto w = UpsertHistoryWhereTx(tx, fresh, cond, {"v", "failed"});
    EXPECT_TRUE(w.ok() && *w);
    // The row counts as written inside the transaction, but returning an error rolls it back, and
    // WithTx hands the same error to its caller.
    return boom;
  }),
            boom);
  EXPECT_EQ(Status("upload:new"), "<none>");
  EXPECT_TRUE(upsert(fresh, "v", "failed"));
  EXPECT_EQ(Status("upload:new"), "failed");
}

TEST_F(SyncHistoryTest, BatchIsAllOrNothing) {
  SyncHistoryDAO dao(*db_);
  std::vector<model::SyncHistory> rows = {History("upload:x", "v", "x", "success", 1),
                                          History("", "v", "y", "success", 1)};
  base::Error err = dao.UpsertBatch(rows, true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "dao: sync_history task_id required");
  EXPECT_EQ(Status("upload:x"), "<none>");
  EXPECT_EQ(dao.Upsert(History("", "v", "y", "success", 1)).text(), "dao: sync_history task_id required");
}

TEST_F(SyncHistoryTest, TrimIsBounded) {
  SyncHistoryDAO dao(*db_);
  ConfigureHistoryRetention(1000, base::Duration(0));
  Fill("a", 2500);
  Fill("b", 1200);
  ASSERT_FALSE(dao.Trim(0));
  // One call removes a limited number of rows: volume a is 1500 over its cap and loses 1000, while
  // b, 200 over, is not touched yet. The remaining 500 of a go in the next call.
  EXPECT_EQ(Count("a"), 1500);
  EXPECT_EQ(Count("b"), 1200);
  ASSERT_FALSE(dao.Trim(0));
  EXPECT_EQ(Count("a"), 1000);
  auto pool = sql();
  // The oldest rows go first, so of the times 1 to 2500 the newest thousand, 1501 to 2500, remain.
  EXPECT_EQ(QueryInt(pool, "SELECT MIN(updated_at) FROM sync_history WHERE volume_id = 'a'"), 1501);
  ASSERT_FALSE(dao.Trim(0));
  EXPECT_EQ(Count("b"), 1000);
  ASSERT_FALSE(dao.Trim(0));  // nothing over the cap: no error
}

TEST_F(SyncHistoryTest, TrimTiesAndAge) {
  SyncHistoryDAO dao(*db_);
  ConfigureHistoryRetention(2, base::Duration(0));
  auto pool = sql();
  for (std::string id : {"t1", "t2", "t3", "t4"}) {
    ASSERT_FALSE(dao.Upsert(History(id, "v", id, "success", 10)));
  }
  ASSERT_FALSE(dao.Trim(0));
  // Cutoff is the 2nd newest by (updated_at, id) desc: t3. Smaller ids go.
  EXPECT_EQ(QueryText(pool, "SELECT group_concat(task_id) FROM (SELECT task_id FROM sync_history ORDER BY 1)"),
            "t3,t4");
  // The cap is now far above the two rows left, so only the age rule can delete them.
  ConfigureHistoryRetention(1000, std::chrono::milliseconds(5));
  // The age limit is exclusive: at 15 the cutoff is 15 - 5 = 10 and rows updated at 10 stay, at 16
  // it is 11 and they go.
  ASSERT_FALSE(dao.Trim(15));
  EXPECT_EQ(QueryInt(pool, "SELECT COUNT(*) FROM sync_history"), 2);
  ASSERT_FALSE(dao.Trim(16));
  EXPECT_EQ(QueryInt(pool, "SELECT COUNT(*) FROM sync_history"), 0);
}

TEST_F(SyncHistoryTest, DiscardAndDeleteActive) {
  SyncHistoryDAO dao(*db_);
  auto pool = sql();
  Upload("v", "a", "op1");
  // With a failure row present, discarding keeps the history row as failed and copies the error
  // code into it; op2 below has none, so its row is deleted.
  testing::MustExec(pool,
                    "INSERT INTO sync_failures(task_id, history_id, volume_id, logical_path, kind, op, direction, "
                    "source, error_code, error_message, state, first_failed_at, updated_at) VALUES ('upload:op1', "
                    "'upload:op1', 'v', 'a', 'file', 'upsert', 'upload', 'local', 'e1', 'm1', 'retrying', 1, 1)");
  ASSERT_FALSE(dao.DiscardActiveByTask("upload:op1"));
  EXPECT_EQ(Status("upload:op1"), "failed");
  EXPECT_EQ(testing::QueryText(pool, "SELECT error_code FROM sync_history WHERE task_id = 'upload:op1'"), "e1");
  EXPECT_EQ(testing::QueryText(pool, "SELECT state FROM sync_failures WHERE task_id = 'upload:op1'"), "failed");
  Upload("v", "b", "op2");
  ASSERT_FALSE(dao.DiscardActiveByTask("upload:op2"));
  EXPECT_EQ(Status("upload:op2"), "<none>");

  // Only h1 and h2 match: a/bc shares the leading characters of a/b but is not below it, and a/b/d
  // is no longer active.
  for (auto [id, path, status] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"h1", "a/b", "queued"}, {"h2", "a/b/c", "syncing"}, {"h3", "a/bc", "queued"}, {"h4", "a/b/d", "success"}}) {
    // Upsert has no queue guard, so active rows can be stored here without any queue row.
    ASSERT_FALSE(dao.Upsert(History(id, "w", path, status, 1)));
  }
  auto n = dao.DeleteActiveAtOrBelow("w", "a/b");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(Status("h3"), "queued");
  EXPECT_EQ(Status("h4"), "success");
}

TEST_F(SyncHistoryTest, ApplyTaskIDsReadFromTheRight) {
  ApplyTaskID id;
  // The last two fields are the numbers 42 and 1700, and everything before them belongs to the
  // apply id, which may itself contain colons.
  ASSERT_TRUE(ParseApplyTaskID("apply:pull:v1:dir/a:b:42:1700", id));
  EXPECT_EQ(id.applyID, "pull:v1:dir/a:b");
  EXPECT_EQ(id.seq, 42);
  EXPECT_EQ(id.createdAt, 1700);
  // In turn: nothing after the prefix, one number too few, an empty apply id, an empty last
  // number, a sequence that is not a number, and the wrong prefix.
  for (std::string bad : {"apply:", "apply:x:1", "apply::1:2", "apply:x:1:", "apply:x:a:2", "upload:x:1:2"}) {
    EXPECT_FALSE(ParseApplyTaskID(bad, id)) << bad;
  }
}

}  // namespace
}  // namespace orveldrive::dao
