/*
 * Runs purge, reset and rebase on a SQLite file in a temporary directory, and checks how a read
 * error is joined with its context's deadline. The fixture gives A and B the same kinds of rows,
 * so a test can act on A and use B to show that the volume filter holds. Expected counts follow
 * from the seed: four file_index rows per volume, eight in all. An Error tests true when it holds
 * a failure, hence ASSERT_FALSE on success.
 */
#include "orvel-drive/client/internal/store/dao/volume_maintenance.h"

#include <gtest/gtest.h>

#include "orvel-drive/client/internal/store/dao/read_snapshot.h"
#include "orvel-drive/client/internal/store/test_util.h"

namespace orveldrive::dao {
namespace {

using store::testutil::MustExec;
using store::testutil::QueryInt;

// Two bound volumes "A" and "B" with rows in the queues, history, failures
// and page snapshots; a third snapshot scope covers all volumes.
class VolumeMaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = store::testutil::MustOpen(dir_.File("core.db"));
    // A fatal failure leaves SetUp here, before the null db_ would be used, and the test body is
    // skipped.
    ASSERT_TRUE(db_);
    w_ = db_->SQL();
    for (const char* v : {"A", "B"}) {
      // Both volumes share one root, so a rebase of A without a volume filter would also change
      // B's rows.
      std::string root = std::string("/a/old");
      MustExec(w_,
               "INSERT INTO volume_bindings(volume_id, volume_name, local_root, enabled, status, created_at, "
               "updated_at) VALUES (?, ?, ?, 1, 'active', 1, 1)",
               {v, v, root});
      MustExec(w_, "INSERT INTO sync_progress(volume_id, last_synced_seq, last_acked_seq) VALUES (?, 5, 5)", {v});
      MustExec(w_, "INSERT INTO volume_root_states(volume_id, root_file_id, updated_at) VALUES (?, 'r', 1)", {v});
      // A path below the root, a sibling with the same leading characters, the root itself and a
      // path that differs in case. The logical path is the same text without its first slash, such
      // as a/old/x.
      for (const char* p : {"/a/old/x", "/a/older/x", "/a/old", "/A/old/x"}) {
        MustExec(w_,
                 "INSERT INTO file_index(volume_id, logical_path, local_path, kind, state, updated_at) "
                 "VALUES (?, ?, ?, 'file', 'synced', 1)",
                 {v, std::string(p).substr(1), p});
      }
      // Set on one row; the others keep NULL, which the rebase has to leave alone.
      MustExec(w_, "UPDATE file_index SET conflict_copy_path = '/a/old/x (conflict)' WHERE volume_id = ? AND "
                   "local_path = '/a/old/x'", {v});
      MustExec(w_,
               "INSERT INTO pending_scans(volume_id, local_path, reason, first_seen_at, last_seen_at, scan_after_at) "
               "VALUES (?, '/a/old/dir', 'fs_event', 1, 1, 1)",
               {v});
      // The job's path equals the root, so a rebase takes the branch that replaces the whole
      // value.
      MustExec(w_, "INSERT INTO local_recovery_jobs(volume_id, root_path, updated_at) VALUES (?, '/a/old', 1)", {v});
      MustExec(w_,
               "INSERT INTO local_recovery_frontier(volume_id, generation, local_path) VALUES (?, 1, '/a/old/q')",
               {v});
      MustExec(w_,
               "INSERT INTO sync_history(history_id, task_id, volume_id, logical_path, kind, op, direction, source, "
               "status, started_at, created_at, updated_at) VALUES (?, ?, ?, 'x', 'file', 'create', 'upload', "
               "'local', 'success', 1, 1, 1)",
               {std::string("h") + v, std::string("t") + v, v});
      MustExec(w_,
               "INSERT INTO sync_failures(task_id, history_id, volume_id, logical_path, kind, op, direction, source, "
               "error_code, error_message, state, first_failed_at, updated_at) VALUES (?, ?, ?, 'y', 'file', "
               "'create', 'upload', 'local', 'E', 'm', 'failed', 1, 1)",
               {std::string("f") + v, std::string("hf") + v, v});
      std::string fs = std::string("fs") + v;
      MustExec(w_, "INSERT INTO sync_failure_page_snapshot_meta(snapshot_id, snapshot_created_at) VALUES (?, 1)",
               {fs});
      MustExec(w_, "INSERT INTO sync_failure_page_snapshot_scopes(snapshot_id, volume_id) VALUES (?, ?)", {fs, v});
      MustExec(w_,
               "INSERT INTO sync_failure_page_snapshots(snapshot_id, position, task_id, history_id, volume_id, "
               "logical_path, kind, op, direction, source, error_code, error_message, state, first_failed_at, "
               "updated_at, manual_retry_count, snapshot_created_at) VALUES (?, 0, 't', 'h', ?, 'y', 'file', "
               "'create', 'upload', 'local', 'E', 'm', 'failed', 1, 1, 0, 1)",
               {fs, v});
      MustExec(w_,
               "INSERT INTO sync_history_page_snapshot_meta(snapshot_id, snapshot_created_at, volume_id, "
               "logical_path, recursive, exact) VALUES (?, 1, ?, '', 1, 0)",
               {std::string("hs") + v, v});
    }
    // This page has a scope with an empty volume_id and no page rows, so a reset can find it only
    // through the scopes table.
    MustExec(w_, "INSERT INTO sync_failure_page_snapshot_meta(snapshot_id, snapshot_created_at) VALUES ('fsall', 1)");
    MustExec(w_, "INSERT INTO sync_failure_page_snapshot_scopes(snapshot_id, volume_id) VALUES ('fsall', '')");
  }

  // The default condition 1 holds for each row, so Count(table) counts the whole table.
  int64_t Count(const std::string& table, const std::string& where = "1") {
    return QueryInt(w_, "SELECT count(*) FROM " + table + " WHERE " + where);
  }
  // Reads the first column of one row. A failed query and NULL come back as text in angle
  // brackets, so a failed comparison shows the cause.
  std::string Text(const std::string& sql) {
    auto st = w_.QueryRow(sql);
    if (!st.ok()) return "<" + st.error().text() + ">";
    return st->IsNull(0) ? "<null>" : st->Text(0);
  }

  // Members are destroyed in reverse order: w_ and db_ go before dir_, which holds the database
  // file.
  store::testutil::TempDir dir_;
  std::unique_ptr<store::DB> db_;
  store::Pool w_;
};

TEST_F(VolumeMaintenanceTest, PurgeForgetsTheVolumeAndEveryPageSnapshot) {
  EXPECT_EQ(PurgeVolume(*db_, "").text(), "dao: purge volume: empty volume id");
  // Still 4 + 4 rows: the empty id is refused before any delete.
  EXPECT_EQ(Count("file_index"), 8);
  ASSERT_FALSE(PurgeVolume(*db_, "A"));
  for (const char* t : {"volume_bindings", "file_index", "sync_progress", "volume_root_states", "pending_scans",
                        "local_recovery_jobs", "local_recovery_frontier", "sync_history", "sync_failures",
                        "volume_queue_stats"}) {
    EXPECT_EQ(Count(t, "volume_id = 'A'"), 0) << t;
  }
  EXPECT_EQ(Count("file_index", "volume_id = 'B'"), 4);
  EXPECT_EQ(Count("volume_bindings", "volume_id = 'B'"), 1);
  EXPECT_EQ(Count("sync_history", "volume_id = 'B'"), 1);
  // Counted without a volume filter, as B's pages must go too.
  for (const char* t : {"sync_failure_page_snapshots", "sync_failure_page_snapshot_meta",
                        "sync_failure_page_snapshot_scopes", "sync_history_page_snapshot_meta"}) {
    EXPECT_EQ(Count(t), 0) << t;
  }
}

TEST_F(VolumeMaintenanceTest, ResetClearsSyncStateButKeepsBindingAndHistory) {
  // The valid id stands first, so this would catch a reset that deletes A before it reaches the
  // empty id.
  EXPECT_EQ(ResetVolumeSyncStates(*db_, {"A", ""}).text(), "dao: reset volume sync state: empty volume id");
  EXPECT_EQ(Count("file_index", "volume_id = 'A'"), 4);
  ASSERT_FALSE(ResetVolumeSyncStates(*db_, {}));
  // A repeated id is reduced to one and is no error; the empty list above succeeds without a
  // transaction.
  ASSERT_FALSE(ResetVolumeSyncStates(*db_, {"A", "A"}));
  for (const char* t : {"file_index", "sync_progress", "volume_root_states", "pending_scans", "local_recovery_jobs",
                        "local_recovery_frontier", "sync_failures"}) {
    EXPECT_EQ(Count(t, "volume_id = 'A'"), 0) << t;
    EXPECT_GT(Count(t, "volume_id = 'B'"), 0) << t;
  }
  EXPECT_EQ(Count("volume_bindings", "volume_id = 'A'"), 1);
  EXPECT_EQ(Count("sync_history", "volume_id = 'A'"), 1);
  // A's failure page and the all-volumes page are gone; B's pages and every
  // history page stay valid.
  EXPECT_EQ(Count("sync_failure_page_snapshot_meta", "snapshot_id IN ('fsA', 'fsall')"), 0);
  EXPECT_EQ(Count("sync_failure_page_snapshot_scopes", "snapshot_id IN ('fsA', 'fsall')"), 0);
  EXPECT_EQ(Count("sync_failure_page_snapshots", "snapshot_id = 'fsA'"), 0);
  EXPECT_EQ(Count("sync_failure_page_snapshot_meta", "snapshot_id = 'fsB'"), 1);
  // hsA and hsB: a reset touches no history page.
  EXPECT_EQ(Count("sync_history_page_snapshot_meta"), 2);
  // The acknowledged position may start again lower after a reset.
  MustExec(w_, "INSERT INTO sync_progress(volume_id, last_synced_seq, last_acked_seq) VALUES ('A', 1, 1)");
}

TEST_F(VolumeMaintenanceTest, RebaseMovesPathsBelowTheOldRootOnly) {
  ASSERT_FALSE(RebaseVolumePaths(*db_, "A", "/a/old", "/b/new"));
  auto local = [&](const std::string& vol, const std::string& logical) {
    return Text("SELECT local_path FROM file_index WHERE volume_id = '" + vol + "' AND logical_path = '" + logical +
                "'");
  };
  // /a/old has 6 characters, so the kept suffix starts at the 7th: /x.
  EXPECT_EQ(local("A", "a/old/x"), "/b/new/x");
  EXPECT_EQ(local("A", "a/older/x"), "/a/older/x");
  EXPECT_EQ(local("A", "a/old"), "/a/old");      // the root itself is no file index path
  EXPECT_EQ(local("A", "A/old/x"), "/A/old/x");  // exact comparison
  EXPECT_EQ(local("B", "a/old/x"), "/a/old/x");  // other volumes untouched
  EXPECT_EQ(Text("SELECT conflict_copy_path FROM file_index WHERE volume_id = 'A' AND logical_path = 'a/old/x'"),
            "/b/new/x (conflict)");
  EXPECT_EQ(Text("SELECT conflict_copy_path FROM file_index WHERE volume_id = 'A' AND logical_path = 'a/older/x'"),
            "<null>");
  EXPECT_EQ(Text("SELECT local_path FROM pending_scans WHERE volume_id = 'A'"), "/b/new/dir");
  EXPECT_EQ(Text("SELECT root_path FROM local_recovery_jobs WHERE volume_id = 'A'"), "/b/new");
  EXPECT_EQ(Text("SELECT local_path FROM local_recovery_frontier WHERE volume_id = 'A'"), "/b/new/q");
}

// The old root has 12 characters but 16 bytes in UTF-8. The suffix must start at character 13,
// which gives /f; a start at 17 would lie past the 14-character path and leave only /n.
TEST_F(VolumeMaintenanceTest, RebaseCountsCharactersNotBytes) {
  MustExec(w_,
           "INSERT INTO file_index(volume_id, logical_path, local_path, kind, state, updated_at) "
           "VALUES ('A', 'u', '/Übergröße/ä/f', 'file', 'synced', 1)");
  ASSERT_FALSE(RebaseVolumePaths(*db_, "A", "/Übergröße/ä", "/n"));
  EXPECT_EQ(Text("SELECT local_path FROM file_index WHERE volume_id = 'A' AND logical_path = 'u'"), "/n/f");
  // The reverse case: a short ASCII root gives way to one with a multi-byte letter, and only the
  // old root's length matters.
  ASSERT_FALSE(RebaseVolumePaths(*db_, "A", "/n", "/Ωmega"));
  EXPECT_EQ(Text("SELECT local_path FROM file_index WHERE volume_id = 'A' AND logical_path = 'u'"), "/Ωmega/f");
  // Nothing to do.
  ASSERT_FALSE(RebaseVolumePaths(*db_, "A", "", "/x"));
  ASSERT_FALSE(RebaseVolumePaths(*db_, "A", "/x", "/x"));
}

TEST(ReadSnapshotTest, DeadlineLeadsTheText) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::nanoseconds(1));
  // Even a timeout of one nanosecond may not have passed yet, so the loop waits until the context
  // reports its end.
  while (!ctx.Err()) {
  }
  base::Error err = NormalizeReadSnapshotError(ctx, base::NewError("dao: x: interrupted"));
  EXPECT_EQ(err.text(), "context deadline exceeded: dao: x: interrupted");
  // The joined error must still be recognised as a deadline, not just read like one.
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded));
  base::Error plain = base::NewError("boom");
  // A context that has not ended, or a null one, leaves the error text as it was.
  EXPECT_EQ(NormalizeReadSnapshotError(base::Context::Background(), plain).text(), "boom");
  EXPECT_EQ(NormalizeReadSnapshotError(nullptr, plain).text(), "boom");
  cancel();
}

}  // namespace
}  // namespace orveldrive::dao
