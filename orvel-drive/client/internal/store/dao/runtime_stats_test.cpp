/*
 * Checks the runtime statistics against a ledger filled with plain inserts, where the queue
 * counters have to follow on their own. The shared fixture holds a busy volume, a lightly used one
 * and one without activity, and its times are chosen so that a wrong filter or tie-break changes
 * the result. The tests compare totals with a recount, read the per-volume rows field by field,
 * follow a cancelled read into the metrics, and inspect the query plan.
 */
#include "orvel-drive/client/internal/store/dao/runtime_stats.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "orvel-drive/client/internal/store/test_util.h"

namespace orveldrive::dao {
namespace {

using store::testutil::MustExec;
using store::testutil::QueryInt;

class RuntimeStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = store::testutil::MustOpen(dir_.File("core.db"), 1);
    ASSERT_TRUE(db_);
    w_ = db_->SQL();
    // Inserted out of order, so the reads have to sort by id themselves to return v1, v2, v3.
    for (const char* v : {"v2", "v1", "v3"}) {
      MustExec(w_,
               "INSERT INTO volume_bindings(volume_id, volume_name, local_root, enabled, status, created_at, "
               "updated_at) VALUES (?, ?, '/r', 1, 'active', 1, 1)",
               {v, v});
    }
    auto scan = [&](const char* v, const char* path, const char* status, int64_t first) {
      MustExec(w_,
               "INSERT INTO pending_scans(volume_id, local_path, reason, status, first_seen_at, last_seen_at, "
               "scan_after_at) VALUES (?, ?, 'fs_event', ?, ?, ?, 0)",
               {v, path, status, first, first});
    };
    scan("v1", "/r/a", "pending", 10);
    scan("v1", "/r/b", "pending", 5);
    // Has the earliest time of the scans, 1, but is in error; the oldest pending scan must still
    // be 5.
    scan("v1", "/r/c", "error", 1);
    auto upload = [&](const char* v, const char* id, const char* state, int64_t created) {
      MustExec(w_,
               "INSERT INTO pending_uploads(op_id, client_op_id, volume_id, op, kind, logical_path, state, "
               "retry_count, created_at, updated_at) VALUES (?, ?, ?, 'create', 'file', ?, ?, 0, ?, ?)",
               {id, id, v, id, state, created, created});
    };
    upload("v1", "u1", "pending", 30);
    // This row and the next are older than the pending upload at 30, so counting either as waiting
    // would give 20 or 3 as the oldest time.
    upload("v1", "u2", "file_too_large", 20);
    upload("v1", "u3", "error", 3);
    upload("v2", "u4", "pending", 44);
    auto apply = [&](const char* v, const char* id, const char* state, int64_t created) {
      MustExec(w_,
               "INSERT INTO pending_applies(apply_id, volume_id, seq, op, kind, logical_path, state, retry_count, "
               "created_at, updated_at) VALUES (?, ?, 1, 'create', 'file', ?, ?, 0, ?, ?)",
               {id, v, id, state, created, created});
    };
    apply("v1", "a1", "pending", 40);
    // Older than a1 but in error, so the oldest apply stays at 40.
    apply("v1", "a2", "error", 7);
    MustExec(w_,
             "INSERT INTO stuck_changes(volume_id, seq, object_key, event_type, error_code, first_seen_at) "
             "VALUES ('v1', 9, 'k', 1, 'E', 8)");
    auto history = [&](const char* v, const char* task, const char* direction, int64_t updated) {
      MustExec(w_,
               "INSERT INTO sync_history(history_id, task_id, volume_id, logical_path, kind, op, direction, source, "
               "status, started_at, created_at, updated_at) VALUES (?, ?, ?, 'x', 'file', 'create', ?, 'local', "
               "'success', 1, 1, ?)",
               {std::string("h-") + task, task, v, direction, updated});
    };
    history("v1", "t1", "upload", 100);
    history("v1", "t2", "download", 100);  // same time, greater task id wins
    history("v1", "t0", "upload", 50);
    auto failure = [&](const char* v, const char* task, const char* op, const char* direction, const char* state,
                       int64_t updated) {
      MustExec(w_,
               "INSERT INTO sync_failures(task_id, history_id, volume_id, logical_path, kind, op, direction, source, "
               "error_code, error_message, state, first_failed_at, updated_at) VALUES (?, ?, ?, 'y', 'file', ?, ?, "
               "'local', ?, 'm', ?, 2, ?)",
               {task, std::string("hf-") + task, v, op, direction, std::string("E-") + task, state, updated});
    };
    // The newest failure of v1 at 200 against 150. Its direction is upload, yet the stage must be
    // "scan", because the operation is looked at first.
    failure("v1", "f1", "scan", "upload", "failed", 200);
    failure("v1", "f0", "create", "upload", "retrying", 150);
    failure("v2", "f2", "create", "upload", "retrying", 60);
  }

  // Members are destroyed in reverse order: the pool goes before the database it came from, and
  // the database before the directory that holds its file.
  store::testutil::TempDir dir_;
  std::unique_ptr<store::DB> db_;
  store::Pool w_;
};

TEST_F(RuntimeStatsTest, CountsEqualARecount) {
  auto dao = NewRuntimeStatsDAO(db_.get());
  auto counts = dao.Counts();
  ASSERT_TRUE(counts.ok()) << counts.error().text();
  // Counts the queue tables directly with the conditions the counters stand for, so a counter that
  // missed an insert shows up as a difference.
  RuntimeCounts recount{
      QueryInt(w_, "SELECT count(*) FROM volume_bindings"),
      QueryInt(w_, "SELECT count(*) FROM pending_scans WHERE status = 'pending'"),
      QueryInt(w_, "SELECT count(*) FROM pending_uploads WHERE state NOT IN ('file_too_large', 'error')"),
      QueryInt(w_, "SELECT count(*) FROM pending_applies WHERE state != 'error'"),
      QueryInt(w_, "SELECT count(*) FROM pending_uploads WHERE state = 'file_too_large'"),
      QueryInt(w_, "SELECT (SELECT count(*) FROM pending_uploads WHERE state = 'error') + "
                   "(SELECT count(*) FROM pending_applies WHERE state = 'error') + "
                   "(SELECT count(*) FROM pending_scans WHERE status = 'error')"),
  };
  EXPECT_EQ(*counts, recount);
  // Fixed numbers as well, in case both sides are wrong in the same way: 3 volumes, scans a and b,
  // uploads u1 and u4, apply a1, u2 too large, and the errors u3, a2 and scan c.
  EXPECT_EQ(*counts, (RuntimeCounts{3, 2, 2, 1, 1, 3}));
}

TEST_F(RuntimeStatsTest, PerVolumeRows) {
  auto dao = NewRuntimeStatsDAO(db_.get());
  auto all = dao.AllVolumeCounts();
  ASSERT_TRUE(all.ok()) << all.error().text();
  ASSERT_EQ(all->size(), 3u);
  const VolumeRuntimeCounts& v1 = (*all)[0];
  EXPECT_EQ(v1.VolumeID, "v1");
  EXPECT_EQ(v1.PendingScanCount, 2);
  // One failed upload, one failed apply and one failed scan; u2 is too large and is counted in its
  // own field.
  EXPECT_EQ(v1.ErrorFileCount, 3);
  EXPECT_EQ(v1.ScanErrorCount, 1);
  EXPECT_EQ(v1.StuckChangeCount, 1);
  EXPECT_EQ(v1.OldestScanAtMs, 5);
  EXPECT_EQ(v1.OldestUploadAtMs, 30);
  EXPECT_EQ(v1.OldestApplyAtMs, 40);
  EXPECT_EQ(v1.OldestStuckAtMs, 8);
  EXPECT_EQ(v1.LastProgressAtMs, 100);
  // t1 and t2 both finished at 100. t2 wins by its greater task id, and its direction is download.
  EXPECT_EQ(v1.LastProgressKind, "apply_committed");
  EXPECT_EQ(v1.LastFailureCode, "E-f1");
  EXPECT_EQ(v1.LastFailureStage, "scan");
  EXPECT_EQ(v1.LastFailureAtMs, 200);
  EXPECT_EQ(v1.FailureSinceAtMs, 2);
  // Any failure state other than "retrying" is shown as needing action; f1 is "failed".
  EXPECT_EQ(v1.RetryState, "action_required");
  EXPECT_EQ((*all)[1].LastFailureStage, "upload");
  EXPECT_EQ((*all)[1].RetryState, "retrying");
  // Default field values must equal what the statement returns for missing rows, zeros and empty
  // strings, or this comparison breaks.
  VolumeRuntimeCounts idle;
  idle.VolumeID = "v3";
  EXPECT_EQ((*all)[2], idle);  // a volume without activity

  EXPECT_EQ(dao.VolumeCounts(0).error().text(), "dao: runtime volume stats limit must be positive");
  auto first = dao.VolumeCounts(1);
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_EQ(first->first.size(), 1u);
  EXPECT_EQ(first->first[0], v1);
  // The second value is the number of bound volumes, not the number of rows returned under the
  // limit of 1.
  EXPECT_EQ(first->second, 3);

  // Under any caller profile the whole read is attributed to its caller.
  auto finish = db_->BeginSQLiteCallerProfile({42});
  ASSERT_TRUE(finish.ok());
  ASSERT_TRUE(dao.AllVolumeCounts().ok());
  EXPECT_EQ((*finish)()["sqlite_profile_runtime_stats_all_volumes_count"], 1);
}

TEST_F(RuntimeStatsTest, SyncStatusCountsReadTheCounters) {
  // A counter row of its own: 3 uploads and 2 applies pending, 1 failed
  // scan and 4 files too large.
  MustExec(w_,
           "INSERT INTO volume_queue_stats(volume_id, pending_scan_count, pending_upload_count, pending_apply_count, "
           "scan_error_count, file_too_large_count) VALUES ('v9', 7, 3, 2, 1, 4)");
  auto dao = NewRuntimeStatsDAO(db_.get());
  auto counts = dao.SyncStatusCounts(base::Context::Background());
  ASSERT_TRUE(counts.ok()) << counts.error().text();
  // v1 and v2 as their queues left them; v3 never had a counter row.
  std::map<std::string, QueueStatusCounts> want{{"v1", {2, 4}}, {"v2", {1, 0}}, {"v9", {5, 5}}};
  EXPECT_EQ(*counts, want);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call, so the read fails whatever the timing. The text must start with the
  // context's error, and the chain must still contain it.
  cancel();
  auto ended = dao.SyncStatusCounts(ctx);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().text().rfind("dao: sync status counts: context canceled: ", 0), 0u) << ended.error().text();
  EXPECT_TRUE(base::Is(ended.error(), base::Canceled));

  // The snapshot is refreshed first so that it includes the two calls above.
  db_->RefreshSQLiteMetricsSnapshot(0);
  auto snap = db_->SQLiteMetricsSnapshot();
  ASSERT_TRUE(snap);
  auto it = std::find_if(snap->Operations.begin(), snap->Operations.end(),
                         [](const auto& s) { return s.Operation == store::SQLiteOperation::kRuntimeStats; });
  ASSERT_NE(it, snap->Operations.end());
  // The successful and the cancelled call both count, and the cancelled one also counts as an
  // error.
  EXPECT_EQ(it->Count, 2);
  EXPECT_EQ(it->ErrorCount, 1);
}

TEST_F(RuntimeStatsTest, EarliestRowLookupsUseIndexes) {
  auto st = w_.Query(std::string("EXPLAIN QUERY PLAN ") + kVolumeRuntimeCountsSQL);
  ASSERT_TRUE(st.ok()) << st.error().text();
  std::string plan;
  while (true) {
    auto row = st->Step();
    ASSERT_TRUE(row.ok());
    if (!*row) break;
    // Column 3 of EXPLAIN QUERY PLAN holds the readable detail. The newline ends each step, which
    // the sort check at the end relies on.
    plan += st->Text(3) + "\n";
  }
  // The scan lookup must use this one index and read nothing but the index; for the other lookups
  // any index will do.
  for (const char* want : {"SEARCH ps USING COVERING INDEX idx_pending_scans_volume_status_first_seen",
                           "SEARCH pu USING", "SEARCH pa USING", "SEARCH sc USING", "SEARCH hh USING",
                           "SEARCH ff USING"}) {
    EXPECT_NE(plan.find(want), std::string::npos) << want << "\n" << plan;
  }
  EXPECT_EQ(plan.find("SCAN ps"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("SCAN pu"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("SCAN pa"), std::string::npos) << plan;
  // Matches a step that sorts by the whole ORDER BY. The lookups with LIMIT 1 should take their
  // first row from an index instead of sorting a volume's queue.
  EXPECT_EQ(plan.find("USE TEMP B-TREE FOR ORDER BY\n"), std::string::npos) << plan;
}

}  // namespace
}  // namespace orveldrive::dao
