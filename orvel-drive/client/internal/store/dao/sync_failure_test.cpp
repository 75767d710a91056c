/*
 * Runs SyncFailureDAO against the ledger database of the LedgerTest fixture, checking both its
 * return values and the rows it leaves behind. Each test stores failures through UpsertFailed or
 * fixture helpers, calls the DAO, then reads the tables with plain SQL, so a wrong write shows
 * even when the DAO answers as expected. The cases cover input checks, the outcomes of RetryTask,
 * two threads racing for one retry, and the deletes by path and by volume.
 */
#include "orvel-drive/client/internal/store/dao/sync_failure.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/dao/dao_test_util.h"

namespace orveldrive::dao {
namespace {

using testing::MustExec;
using testing::QueryInt;
using testing::QueryText;

class SyncFailureTest : public testing::LedgerTest {
 protected:
  std::string State(const std::string& task) {
    auto pool = sql();
    return QueryText(pool, "SELECT COALESCE((SELECT state FROM sync_failures WHERE task_id = ?), '<none>')", {task});
  }
};

TEST_F(SyncFailureTest, UpsertRules) {
  SyncFailureDAO dao(*db_);
  auto f = Failure("upload:a", "v", "a", "e", 10);
  EXPECT_EQ(dao.UpsertFailed(Failure("", "v", "a", "e", 1)).text(),
            "dao: sync_failure task/history/volume/path required");
  EXPECT_EQ(dao.UpsertFailed(Failure("x", "v", "a", "", 1)).text(), "dao: sync_failure error code/message required");
  auto retrying = f;
  retrying.State = "retrying";
  EXPECT_EQ(dao.UpsertFailed(retrying).text(), "dao: sync_failure upsert state must be failed");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the call
  // succeeded.
  ASSERT_FALSE(dao.UpsertFailed(f));
  auto got = dao.GetByHistoryID("upload:a");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->FirstFailedAt, 10);
  EXPECT_EQ(dao.GetByHistoryID("nope").error(), ErrNotFound);
  auto pool = sql();
  // Puts the row into a state UpsertFailed refuses to write, so the next upsert shows what it
  // resets (state, error code) and what it keeps (FirstFailedAt 10, retry count 2).
  MustExec(pool, "UPDATE sync_failures SET state = 'retrying', manual_retry_count = 2");
  f.UpdatedAt = 30;
  f.ErrorCode = "e2";
  ASSERT_FALSE(dao.UpsertFailed(f));
  got = dao.GetByHistoryID("upload:a");
  EXPECT_EQ(got->State, "failed");
  EXPECT_EQ(got->FirstFailedAt, 10);
  EXPECT_EQ(got->ManualRetryCount, 2);
  EXPECT_EQ(got->ErrorCode, "e2");
  // The row is back in "failed", not "retrying", so this call must succeed without changing
  // anything: the code stays "e2".
  ASSERT_FALSE(dao.UpdateRetryingFailed("upload:a", "x", "y", 40));
  EXPECT_EQ(dao.GetByHistoryID("upload:a")->ErrorCode, "e2");
}

TEST_F(SyncFailureTest, RetryCases) {
  SyncFailureDAO dao(*db_);
  auto pool = sql();
  // Conflict: refused, untouched.
  ASSERT_FALSE(dao.UpsertFailed(Failure("upload:c", "v", "c", "version_conflict", 5)));
  // A refusal is a false value, not an error. The time 9 must not reach the row either, so
  // updated_at stays 5.
  EXPECT_FALSE(*dao.RetryTask("upload:c", 9));
  EXPECT_EQ(QueryInt(pool, "SELECT updated_at FROM sync_failures WHERE task_id = 'upload:c'"), 5);

  // Upload in error: accepted once.
  Upload("v", "u", "op1", "error");
  ASSERT_FALSE(dao.UpsertFailed(Failure("upload:op1", "v", "u", "e", 5)));
  // An accepted retry moves three things together: the failure to "retrying", the upload to
  // "dirty" and the status to "queued". The second call finds the failure already retrying, so the
  // count stays 1.
  EXPECT_TRUE(*dao.RetryTask("upload:op1", 9));
  EXPECT_EQ(State("upload:op1"), "retrying");
  EXPECT_EQ(QueryText(pool, "SELECT state FROM pending_uploads WHERE op_id = 'op1'"), "dirty");
  EXPECT_EQ(Status("upload:op1"), "queued");
  EXPECT_FALSE(*dao.RetryTask("upload:op1", 10));
  EXPECT_EQ(QueryInt(pool, "SELECT manual_retry_count FROM sync_failures WHERE task_id = 'upload:op1'"), 1);

  // Obsolete: the intent got a new op id.
  Upload("v", "o", "op3", "dirty");
  ASSERT_FALSE(dao.UpsertFailed(Failure("upload:op2", "v", "o", "e", 5)));
  // The failure names op2 while the queue row for the path now carries op3. The retry is refused
  // and not counted, but unlike the conflict case it stamps updated_at with 11.
  EXPECT_FALSE(*dao.RetryTask("upload:op2", 11));
  EXPECT_EQ(State("upload:op2"), "failed");
  EXPECT_EQ(QueryInt(pool, "SELECT manual_retry_count FROM sync_failures WHERE task_id = 'upload:op2'"), 0);
  EXPECT_EQ(QueryInt(pool, "SELECT updated_at FROM sync_failures WHERE task_id = 'upload:op2'"), 11);

  // Apply id with colons.
  Apply("v", "dir/a:b", "pull:v:dir/a:b", 42, 1700, "error");
  ASSERT_FALSE(dao.UpsertFailed(Failure("apply:pull:v:dir/a:b:42:1700", "v", "dir/a:b", "e", 5, "download")));
  // The path itself holds a colon, so the id only splits correctly from the right: 1700, then 42,
  // and the rest is the apply id.
  EXPECT_TRUE(*dao.RetryTask("apply:pull:v:dir/a:b:42:1700", 12));
  EXPECT_EQ(QueryText(pool, "SELECT state FROM pending_applies WHERE apply_id = 'pull:v:dir/a:b'"), "pending");

  // Too large: the failure row leaves at once.
  Upload("v", "big", "op9", "file_too_large", 1, "delete");
  // The failure row is there right after Upload, with no UpsertFailed call in this case.
  EXPECT_EQ(State("upload:op9"), "failed");
  EXPECT_TRUE(*dao.RetryTask("upload:op9", 13));
  EXPECT_EQ(State("upload:op9"), "<none>");
  EXPECT_EQ(Status("upload:op9"), "queued");
  // A delete intent goes back to "deleted_local", where the upload of op1 went back to "dirty".
  EXPECT_EQ(QueryText(pool, "SELECT state FROM pending_uploads WHERE op_id = 'op9'"), "deleted_local");

  // Unknown prefix: obsolete.
  ASSERT_FALSE(dao.UpsertFailed(Failure("weird:1", "v", "w", "e", 5)));
  EXPECT_FALSE(*dao.RetryTask("weird:1", 14));
  EXPECT_EQ(State("weird:1"), "failed");
}

TEST_F(SyncFailureTest, ConcurrentRetriesGiveOneSuccess) {
  SyncFailureDAO dao(*db_);
  // Ten rounds, each with its own op and path, give the two threads more chances to overlap.
  for (int round = 0; round < 10; round++) {
    std::string op = "op" + std::to_string(round);
    Upload("v", "p" + std::to_string(round), op, "error");
    ASSERT_FALSE(dao.UpsertFailed(Failure("upload:" + op, "v", "p" + std::to_string(round), "e", 5)));
    std::atomic<int> accepted{0}, errors{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; i++) {
      ts.emplace_back([&] {
        auto r = dao.RetryTask("upload:" + op, 9);
        if (!r.ok()) errors++;
        else if (*r) accepted++;
      });
    }
    // The threads hold references to op, accepted and errors, so they must be joined before the
    // counters are read and the round's locals go away.
    for (auto& t : ts) t.join();
    // The loser must see a plain false: one acceptance and no error, even when both calls meet in
    // the database.
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_EQ(errors.load(), 0);
  }
}

TEST_F(SyncFailureTest, DeletesAndVolumeCleanup) {
  SyncFailureDAO dao(*db_);
  auto pool = sql();
  ASSERT_FALSE(dao.UpsertFailed(Failure("upload:a", "A", "x", "e", 5)));
  ASSERT_FALSE(dao.UpsertFailed(Failure("scan:7", "A", "x", "e", 5)));
  // Both rows share volume A and path x, but only the one with the "upload:" task id may go.
  ASSERT_FALSE(dao.DeleteUploadFailuresByPath("A", "x"));
  EXPECT_EQ(State("upload:a"), "<none>");
  EXPECT_EQ(State("scan:7"), "failed");
  ASSERT_FALSE(dao.UpsertFailed(Failure("upload:b", "B", "y", "e", 5)));
  // A snapshot whose scope has an empty volume id must also be dropped by the volume cleanup
  // below.
  MustExec(pool, "INSERT INTO sync_failure_page_snapshot_meta(snapshot_id, snapshot_created_at) VALUES ('g', 1)");
  MustExec(pool,
           "INSERT INTO sync_failure_page_snapshot_scopes(snapshot_id, volume_id) VALUES ('g', '')");
  ASSERT_FALSE(dao.DeleteVolumesNotIn({"A"}));
  EXPECT_EQ(State("upload:b"), "<none>");
  EXPECT_EQ(State("scan:7"), "failed");
  EXPECT_EQ(QueryInt(pool, "SELECT COUNT(*) FROM sync_failure_page_snapshot_meta"), 0);
  // An empty keep list keeps no volume, so the remaining row of A goes too.
  ASSERT_FALSE(dao.DeleteVolumesNotIn({}));
  EXPECT_EQ(QueryInt(pool, "SELECT COUNT(*) FROM sync_failures"), 0);
}

}  // namespace
}  // namespace orveldrive::dao
