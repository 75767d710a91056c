// Triggers: queue counters, history and failure rows, clean-ups.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel-drive/client/internal/store/db.h"
#include "orvel-drive/client/internal/store/test_util.h"

namespace orveldrive::store {
namespace {

using testutil::MustExec;
using testutil::MustOpen;
using testutil::MustScript;
using testutil::QueryInt;
using testutil::QueryText;

// Runs SQL on the queue tables and checks what the database's triggers do to other tables:
// counters, history, failures and repair proofs. Small builders return INSERT text for volume 1,
// the fixture opens a new in-memory database for each test, and the tests change queue rows, then
// read the result back as one joined string. Nothing but the schema's triggers links the two
// sides, so no test writes an expected counter itself. The fixed times and sizes in the builders
// reappear in the expected strings, so changing a builder's values breaks tests further down.
constexpr const char* kCounters =
    "SELECT pending_scan_count || ',' || pending_upload_count || ',' || file_too_large_count || ',' || "
    "upload_error_count || ',' || pending_apply_count || ',' || apply_error_count || ',' || stuck_change_count || "
    "',' || scan_error_count FROM volume_queue_stats WHERE volume_id = '1'";

// The same numbers counted from the queues themselves.
constexpr const char* kRecount =
    "SELECT (SELECT count(*) FROM pending_scans WHERE volume_id = '1' AND status = 'pending') || ',' || "
    "(SELECT count(*) FROM pending_uploads WHERE volume_id = '1' AND state NOT IN ('file_too_large', 'error')) || ',' "
    "|| (SELECT count(*) FROM pending_uploads WHERE volume_id = '1' AND state = 'file_too_large') || ',' || "
    "(SELECT count(*) FROM pending_uploads WHERE volume_id = '1' AND state = 'error') || ',' || "
    "(SELECT count(*) FROM pending_applies WHERE volume_id = '1' AND state != 'error') || ',' || "
    "(SELECT count(*) FROM pending_applies WHERE volume_id = '1' AND state = 'error') || ',' || "
    "(SELECT count(*) FROM stuck_changes WHERE volume_id = '1') || ',' || "
    "(SELECT count(*) FROM pending_scans WHERE volume_id = '1' AND status = 'error')";

// The trailing semicolon lets several builders be joined with + into one script. The arguments go
// into the quoted SQL as they are, so they must not contain a single quote.
std::string Scan(const std::string& path, const std::string& status) {
  return "INSERT INTO pending_scans(volume_id, local_path, reason, first_seen_at, last_seen_at, scan_after_at, status) "
         "VALUES ('1', '" + path + "', 'fs_event', 1, 1, 1, '" + status + "');";
}
// client_op_id is derived from op_id, so u1 gives c-u1, which the failure row is later expected to
// carry. Both times are 1, which is why a row that fails on insert shows 1 as its finish and first
// failure time.
std::string Upload(const std::string& op_id, const std::string& path, const std::string& state, int64_t size = 10) {
  return "INSERT INTO pending_uploads(op_id, client_op_id, volume_id, op, kind, logical_path, size, state, "
         "retry_count, created_at, updated_at) VALUES ('" + op_id + "', 'c-" + op_id + "', '1', 'upsert', 'file', '" +
         path + "', " + std::to_string(size) + ", '" + state + "', 0, 1, 1);";
}
// seq also sets the version, so 5 gives v5. The creation time of 100 ends up in the history key:
// a1 with seq 5 becomes apply:a1:5:100.
std::string Apply(const std::string& id, const std::string& path, const std::string& state, int seq = 5) {
  return "INSERT INTO pending_applies(apply_id, volume_id, seq, op, kind, logical_path, zorb_version_id, size, state, "
         "retry_count, created_at, updated_at) VALUES ('" + id + "', '1', " + std::to_string(seq) +
         ", 'upsert', 'file', '" + path + "', 'v" + std::to_string(seq) + "', 20, '" + state + "', 0, 100, 100);";
}
// Only seq varies, so rows of one script need different numbers to be told apart, as the case that
// deletes seq 1 and keeps seq 2 does.
std::string Stuck(int seq) {
  return "INSERT INTO stuck_changes(volume_id, seq, object_key, event_type, error_code, first_seen_at) VALUES ('1', " +
         std::to_string(seq) + ", 'k', 1, 'e', 1);";
}

// Holds the database and the SQL handle used by the tests. db_ is declared before w_, so w_ is
// destroyed first, while the database still exists.
class TriggersTest : public ::testing::Test {
 protected:
  // MustOpen reports a failure but returns null instead of stopping the test, so the assertion has
  // to come before the handle is taken from db_.
  void SetUp() override {
    db_ = MustOpen(":memory:");
    ASSERT_TRUE(db_);
    w_ = db_->SQL();
  }
  std::unique_ptr<DB> db_;
  Pool w_;
};

// Runs each script on emptied tables and compares the trigger-kept counters with the expected
// string, then with a fresh count of the queues.
TEST_F(TriggersTest, QueueCountersFollowEveryQueueChange) {
  struct Case {
    std::string name;
    std::string script;
    std::string counters;  // scans,uploads,too_large,upload_errors,applies,apply_errors,stuck,scan_errors
  };
  // Each string lists the eight counters in the order kCounters selects them. In "uploads by
  // class", dirty counts as a pending upload, file_too_large fills the third place and error the
  // fourth, giving 0,1,1,1,0,0,0,0. An upload in any other state, such as deleted_local, still
  // counts as pending.
  const std::vector<Case> cases = {
      {"pending scan", Scan("/a", "pending"), "1,0,0,0,0,0,0,0"},
      {"error scan", Scan("/a", "error"), "0,0,0,0,0,0,0,1"},
      {"scan fails", Scan("/a", "pending") + "UPDATE pending_scans SET status = 'error';", "0,0,0,0,0,0,0,1"},
      {"scan recovers", Scan("/a", "error") + "UPDATE pending_scans SET status = 'pending';", "1,0,0,0,0,0,0,0"},
      {"status assigned unchanged", Scan("/a", "pending") + "UPDATE pending_scans SET status = 'pending';",
       "1,0,0,0,0,0,0,0"},
      {"scans deleted", Scan("/a", "pending") + Scan("/b", "error") + "DELETE FROM pending_scans;", "0,0,0,0,0,0,0,0"},
      {"uploads by class", Upload("u1", "a", "dirty") + Upload("u2", "b", "file_too_large") + Upload("u3", "c", "error"),
       "0,1,1,1,0,0,0,0"},
      {"upload too large", Upload("u1", "a", "dirty") + "UPDATE pending_uploads SET state = 'file_too_large';",
       "0,0,1,0,0,0,0,0"},
      {"upload reactivated", Upload("u1", "a", "file_too_large") + "UPDATE pending_uploads SET state = 'dirty';",
       "0,1,0,0,0,0,0,0"},
      {"ready to ready", Upload("u1", "a", "dirty") + "UPDATE pending_uploads SET state = 'deleted_local';",
       "0,1,0,0,0,0,0,0"},
      {"upload error then deleted",
       Upload("u1", "a", "dirty") + "UPDATE pending_uploads SET state = 'error';" + "DELETE FROM pending_uploads;",
       "0,0,0,0,0,0,0,0"},
      {"upload replaced in place", Upload("u1", "a", "dirty") + "UPDATE pending_uploads SET op_id = 'u2';",
       "0,1,0,0,0,0,0,0"},
      {"applies by class", Apply("a1", "p", "pending") + Apply("a2", "q", "error"), "0,0,0,0,1,1,0,0"},
      {"apply fails", Apply("a1", "p", "pending") + "UPDATE pending_applies SET state = 'error';", "0,0,0,0,0,1,0,0"},
      {"apply retried and done",
       Apply("a1", "p", "error") + "UPDATE pending_applies SET state = 'pending';" + "DELETE FROM pending_applies;",
       "0,0,0,0,0,0,0,0"},
      {"stuck changes", Stuck(1) + Stuck(2) + "DELETE FROM stuck_changes WHERE seq = 1;", "0,0,0,0,0,0,1,0"},
  };
  for (const Case& c : cases) {
    // All cases share one test body, so the trace is what names the failing case in the output.
    SCOPED_TRACE(c.name);
    // The queues are emptied first because their delete triggers touch the counters and can touch
    // history and failures; clearing those tables afterwards removes what the triggers wrote.
    // History has to go too, since the cases reuse ids such as u1.
    MustScript(w_, "DELETE FROM pending_scans; DELETE FROM pending_uploads; DELETE FROM pending_applies; "
                   "DELETE FROM stuck_changes; DELETE FROM volume_queue_stats; DELETE FROM sync_history; "
                   "DELETE FROM sync_failures;");
    MustScript(w_, c.script);
    // This reads a stored row, so a case that ends in all zeros also shows that the row stays in
    // place after the last queue entry is gone.
    EXPECT_EQ(QueryText(w_, kCounters), c.counters);
    // Checking the recount against the same string catches a wrong expectation in the table as
    // well as a counter that has drifted from its queue.
    EXPECT_EQ(QueryText(w_, kRecount), c.counters);
  }
}

// Removes the counter row while the queues are still filled, then checks that updates and deletes
// do not bring it back.
TEST_F(TriggersTest, OnlyInsertsCreateCounterRows) {
  MustScript(w_, Scan("/a", "pending") + Upload("u1", "a", "dirty") + Apply("a1", "p", "pending") + Stuck(1));
  MustExec(w_, "DELETE FROM volume_queue_stats");
  // Covers three deletes and one state change. A trigger that inserted a missing row here would
  // start it from zero and count downwards or miss the rows already queued.
  MustScript(w_, "DELETE FROM pending_scans; UPDATE pending_uploads SET state = 'error'; DELETE FROM pending_applies; "
                 "DELETE FROM stuck_changes;");
  EXPECT_EQ(QueryInt(w_, "SELECT count(*) FROM volume_queue_stats"), 0);
}

// Follows one upload from too large, to too large again with another size, and back to ready,
// checking history and failure rows at each stage.
TEST_F(TriggersTest, TooLargeUploadFailsInHistoryAndFailures) {
  MustExec(w_, Upload("u1", "big.bin", "file_too_large", 3670016));
  // The size in the text comes from the row: 3670016 / 1048576 = 3.5, shown with one decimal.
  const std::string message = "文件大小为 3.5 MiB，超过允许同步的大小限制";
  EXPECT_EQ(QueryText(w_, "SELECT history_id || '|' || direction || '|' || source || '|' || status || '|' || "
                          "error_code || '|' || error_message || '|' || finished_at || '|' || bytes_total "
                          "FROM sync_history WHERE task_id = 'upload:u1'"),
            "upload:u1|upload|local|failed|file_too_large|" + message + "|1|3670016");
  // The failure points at its history row through history_id, which here equals the task id.
  EXPECT_EQ(QueryText(w_, "SELECT history_id || '|' || state || '|' || error_code || '|' || error_message || '|' || "
                          "first_failed_at || '|' || client_op_id FROM sync_failures WHERE task_id = 'upload:u1'"),
            "upload:u1|failed|file_too_large|" + message + "|1|c-u1");

  // Too large again later: the same failure row, first failure and retries kept.
  MustExec(w_, "UPDATE sync_failures SET manual_retry_count = 2, state = 'retrying'");
  // The state already is file_too_large, so the trigger must also act when the state value stays
  // the same. If it only compared old and new state, the failure would stay retrying with the 3.5
  // MiB text.
  MustExec(w_, "UPDATE pending_uploads SET state = 'file_too_large', size = 1048576, updated_at = 9");
  // The leading count proves that the existing row was updated and no second one added. First
  // failure stays 1 and retries stay 2, while updated_at becomes 9 and 1048576 bytes read as 1.0
  // MiB.
  EXPECT_EQ(QueryText(w_, "SELECT count(*) || '|' || state || '|' || first_failed_at || '|' || updated_at || '|' || "
                          "manual_retry_count || '|' || error_message FROM sync_failures"),
            "1|failed|1|9|2|文件大小为 1.0 MiB，超过允许同步的大小限制");

  // Back to ready: the failure goes, the history is queued again.
  MustExec(w_, "UPDATE pending_uploads SET state = 'dirty', updated_at = 12");
  EXPECT_EQ(QueryInt(w_, "SELECT count(*) FROM sync_failures"), 0);
  // In SQL, joining NULL to text gives NULL, so without ifnull the cleared columns would turn the
  // whole string into NULL.
  EXPECT_EQ(QueryText(w_, "SELECT status || '|' || ifnull(error_code, 'null') || '|' || ifnull(error_message, 'null') "
                          "|| '|' || ifnull(finished_at, 'null') || '|' || updated_at FROM sync_history"),
            "queued|null|null|null|12");
  EXPECT_EQ(QueryText(w_, kCounters), "0,1,0,0,0,0,0,0");
}

// While the history row is queued, it copies path, size and update time from the upload; after its
// status changes to syncing, it no longer does.
TEST_F(TriggersTest, QueuedUploadHistoryFollowsItsRow) {
  MustExec(w_, Upload("u1", "a", "dirty"));
  MustExec(w_, "UPDATE pending_uploads SET logical_path = 'b', size = 99, updated_at = 4");
  EXPECT_EQ(QueryText(w_, "SELECT logical_path || '|' || bytes_total || '|' || updated_at FROM sync_history"),
            "b|99|4");
  // Once the task runs, the row is the worker's.
  MustExec(w_, "UPDATE sync_history SET status = 'syncing'");
  MustExec(w_, "UPDATE pending_uploads SET size = 100, updated_at = 5");
  // Still 99, although the upload row now says 100.
  EXPECT_EQ(QueryInt(w_, "SELECT bytes_total FROM sync_history"), 99);
}

// Changes op_id on an existing upload row, which ends one task and starts another, first without
// and then with a recorded failure.
TEST_F(TriggersTest, ReplacingAnUploadRetiresTheOldTask) {
  // Old task never failed: its queued history goes, the new task is queued.
  MustExec(w_, Upload("u1", "a", "dirty"));
  MustExec(w_, "UPDATE pending_uploads SET op_id = 'u2', updated_at = 3");
  // group_concat covers the whole table, so a leftover row for upload:u1 would show up in the
  // string.
  EXPECT_EQ(QueryText(w_, "SELECT group_concat(task_id || ':' || status) FROM sync_history"), "upload:u2:queued");

  // Old task has a failure: its history becomes failed with the failure's
  // code and message, and a retrying failure is failed again.
  MustExec(w_, "INSERT INTO sync_failures(task_id, history_id, volume_id, logical_path, kind, op, direction, source, "
               "error_code, error_message, state, first_failed_at, updated_at) VALUES ('upload:u2', 'upload:u2', '1', "
               "'a', 'file', 'upsert', 'upload', 'local', 'network_unavailable', 'offline', 'retrying', 2, 2)");
  MustExec(w_, "UPDATE pending_uploads SET op_id = 'u3', updated_at = 7");
  // The finish time of 3 is the updated_at the upload row had before this change, not the new 7
  // and not the failure's 2.
  EXPECT_EQ(QueryText(w_, "SELECT status || '|' || error_code || '|' || error_message || '|' || finished_at "
                          "FROM sync_history WHERE task_id = 'upload:u2'"),
            "failed|network_unavailable|offline|3");
  EXPECT_EQ(QueryText(w_, "SELECT state FROM sync_failures WHERE task_id = 'upload:u2'"), "failed");
  EXPECT_EQ(QueryText(w_, "SELECT status FROM sync_history WHERE task_id = 'upload:u3'"), "queued");
  // Replacing the task twice leaves one queue row, so the pending count must still be 1.
  EXPECT_EQ(QueryText(w_, kCounters), "0,1,0,0,0,0,0,0");
}

// The task id is built from apply_id, seq and created_at; the steps below change one part at a
// time.
TEST_F(TriggersTest, ApplyHistoryIsKeyedByIdSeqAndCreation) {
  MustExec(w_, Apply("a1", "p", "pending", 5));
  EXPECT_EQ(QueryText(w_, "SELECT history_id || '|' || direction || '|' || source || '|' || status || '|' || seq || "
                          "'|' || zorb_version_id || '|' || bytes_total FROM sync_history"),
            "apply:a1:5:100|download|remote|queued|5|v5|20");
  // Neither state nor retry_count is part of the key, so the task keeps its single history row.
  MustExec(w_, "UPDATE pending_applies SET state = 'downloading', retry_count = 1");
  EXPECT_EQ(QueryText(w_, "SELECT group_concat(task_id) FROM sync_history"), "apply:a1:5:100");
  // A new seq moves the task to a new key. The single entry in the result shows that the row for
  // seq 5 did not stay behind.
  MustExec(w_, "UPDATE pending_applies SET seq = 8, zorb_version_id = 'v8'");
  EXPECT_EQ(QueryText(w_, "SELECT group_concat(task_id || '/' || zorb_version_id) FROM sync_history"),
            "apply:a1:8:100/v8");
  // Finished, deleted and queued again: a new task even with the same id and seq.
  MustExec(w_, "UPDATE sync_history SET status = 'success'");
  MustExec(w_, "DELETE FROM pending_applies");
  // Only created_at, 500 instead of 100, separates this task from the finished one; without it the
  // two keys would be equal.
  MustExec(w_, "INSERT INTO pending_applies(apply_id, volume_id, seq, op, kind, logical_path, state, retry_count, "
               "created_at, updated_at) VALUES ('a1', '1', 8, 'upsert', 'file', 'p', 'pending', 0, 500, 500)");
  // The inner ORDER BY gives group_concat its rows in task order, which keeps the expected string
  // stable.
  EXPECT_EQ(QueryText(w_, "SELECT group_concat(task_id || '/' || status) FROM (SELECT * FROM sync_history ORDER BY task_id)"),
            "apply:a1:8:100/success,apply:a1:8:500/queued");
}

// Deletes three scans in turn: one with status error, one pending with a failure fingerprint, and
// one with neither.
TEST_F(TriggersTest, DeletedScanTakesItsFailureAlong) {
  // Adds a matching failure and failed history row for the task scan:id. The ids 1, 2 and 3 stand
  // for the scans in the order they are inserted below.
  auto failure = [&](int id) {
    std::string task = "'scan:" + std::to_string(id) + "'";
    MustScript(w_, "INSERT INTO sync_failures(task_id, history_id, volume_id, logical_path, kind, op, direction, "
                   "source, error_code, error_message, state, first_failed_at, updated_at) VALUES (" + task + ", " +
                   task + ", '1', 'a', 'file', 'upsert', 'upload', 'local', 'x', 'y', 'failed', 1, 1);"
                   "INSERT INTO sync_history(history_id, task_id, volume_id, logical_path, kind, op, direction, source, "
                   "status, started_at, created_at, updated_at) VALUES (" + task + ", " + task +
                   ", '1', 'a', 'file', 'upsert', 'upload', 'local', 'failed', 1, 1, 1);");
  };
  MustScript(w_, Scan("/err", "error") + Scan("/fp", "pending") + Scan("/ok", "pending"));
  MustExec(w_, "UPDATE pending_scans SET failure_fingerprint = 'f' WHERE local_path = '/fp'");
  failure(1);
  failure(2);
  failure(3);
  // Turns the third task into finished work without a failure, so that its history has a reason to
  // survive.
  MustExec(w_, "UPDATE sync_history SET status = 'success' WHERE task_id = 'scan:3'");
  MustExec(w_, "DELETE FROM sync_failures WHERE task_id = 'scan:3'");
  // The fingerprint does not affect the counters: /fp and /ok both count as pending, and only /err
  // as an error.
  EXPECT_EQ(QueryText(w_, kCounters), "2,0,0,0,0,0,0,1");

  MustExec(w_, "DELETE FROM pending_scans WHERE local_path = '/err'");
  EXPECT_EQ(QueryText(w_, kCounters), "2,0,0,0,0,0,0,0");
  EXPECT_EQ(QueryInt(w_, "SELECT count(*) FROM sync_failures WHERE task_id = 'scan:1'"), 0);
  EXPECT_EQ(QueryInt(w_, "SELECT count(*) FROM sync_history WHERE task_id = 'scan:1'"), 0);

  MustExec(w_, "DELETE FROM pending_scans WHERE local_path = '/fp'");
  EXPECT_EQ(QueryText(w_, kCounters), "1,0,0,0,0,0,0,0");
  // The count covers the whole table and reaches 0 because the failure of scan:3 was removed by
  // hand above.
  EXPECT_EQ(QueryInt(w_, "SELECT count(*) FROM sync_failures"), 0);
  // A scan without status error or fingerprint leaves its history alone.
  MustExec(w_, "DELETE FROM pending_scans WHERE local_path = '/ok'");
  // scan:3 being the only entry also shows that the history of scan:2 went with its scan.
  EXPECT_EQ(QueryText(w_, "SELECT group_concat(task_id) FROM sync_history"), "scan:3");
}

// The proofs share a path across volumes and a volume across paths, so the surviving 1e and 2d
// show that the trigger matches on both columns.
TEST_F(TriggersTest, DeletedFileIndexRowTakesItsRepairProof) {
  MustScript(w_, "INSERT INTO file_index(volume_id, logical_path, local_path, kind, state, updated_at) "
                 "VALUES ('1', 'd', '/d', 'directory', 'synced', 1), ('1', 'e', '/e', 'directory', 'synced', 1);"
                 "INSERT INTO repaired_directories VALUES ('1', 'd', 'f1', 1), ('1', 'e', 'f2', 1), ('2', 'd', 'f3', 1);");
  MustExec(w_, "DELETE FROM file_index WHERE logical_path = 'd'");
  EXPECT_EQ(QueryText(w_, "SELECT group_concat(volume_id || logical_path) FROM repaired_directories"), "1e,2d");
}

// Plants a history row that already uses the task id of the next upload, so the trigger's own
// insert breaks a constraint.
TEST_F(TriggersTest, TriggerFailureRollsBackTheQueueChange) {
  MustExec(w_, "INSERT INTO sync_history(history_id, task_id, volume_id, logical_path, kind, op, direction, source, "
               "status, started_at, created_at, updated_at) VALUES ('x', 'upload:u9', '1', 'a', 'file', 'upsert', "
               "'upload', 'local', 'success', 1, 1, 1)");
  // Calls Exec directly because MustExec would report the expected error as a test failure.
  auto r = w_.Exec(Upload("u9", "a", "dirty"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsConstraint(r.error()));
  EXPECT_EQ(QueryInt(w_, "SELECT count(*) FROM pending_uploads"), 0);
  // An upload insert normally creates the counter row too, so its absence shows that the trigger's
  // other writes were undone with the statement.
  EXPECT_EQ(QueryInt(w_, "SELECT count(*) FROM volume_queue_stats"), 0);
}

}  // namespace
}  // namespace orveldrive::store
