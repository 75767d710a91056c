// The directory/file conversion journal on a real ledger: the prepare
// checks, the snapshot, the version-checked cleanup in bounded transactions,
// and the audit's file/directory recovery.

#include <gtest/gtest.h>

#include <functional>

#include "base/context.h"
#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/dao/dao_test_util.h"
#include "orvel-drive/client/internal/store/dao/pending_apply.h"
#include "orvel-drive/client/internal/store/dao/pending_apply_test_util.h"

namespace orveldrive::dao {
namespace {

using base::Context;
using base::Error;
using model::PendingApply;
using testing::ApplyRow;
using testing::MustExec;
using testing::QueryInt;
using testing::QueryText;

// Checks the DAO calls that replace a ledger directory with a file, and the audit calls that
// queue, retire or resume an apply whose kind clashes with what is on disk. The tests seed a real
// SQLite ledger through the fixture's helpers, make one DAO call and read the tables back. For a
// conversion the order is prepare, which stores a record and a snapshot of the tree, then cleanup,
// which works through that snapshot, then finish, which removes the record. A returned Error tests
// true when it holds a failure, so ASSERT_FALSE around a write means that it succeeded.
const Context kBg = Context::Background();

// The members are public because the case tables' setup lambdas call them on an
// ApplyConversionTest reference from inside a TEST_F body. That body belongs to a derived class,
// which may not reach protected members through a reference to its base.
class ApplyConversionTest : public testing::LedgerTest {
 public:
  // Builds a new DAO over the same db_ for each call, so whatever carries over between two calls
  // in a test comes from the ledger and not from the DAO object.
  PendingApplyDAO dao() { return PendingApplyDAO(*db_); }
  void Exec(std::string_view q, store::Args args = {}) {
    auto pool = sql();
    MustExec(pool, q, args);
  }
  int64_t Int(std::string_view q, store::Args args = {}) {
    auto pool = sql();
    return QueryInt(pool, q, args);
  }
  std::string Text(std::string_view q, store::Args args = {}) {
    auto pool = sql();
    return QueryText(pool, q, args);
  }
  // An upsert, so a test can call it repeatedly and move the cursor backwards too; the resume test
  // goes from 11 down to 7.
  void Cursor(int64_t seq) {
    Exec("INSERT INTO sync_progress(volume_id, last_synced_seq) VALUES ('v', ?) "
         "ON CONFLICT(volume_id) DO UPDATE SET last_synced_seq = excluded.last_synced_seq",
         {seq});
  }
  // A lastSeq of nullopt stores NULL, which the snapshot later records as seq 0. The defaults,
  // clean and updatedAt 1, are what the bulk insert in the cleanup test writes as well.
  void Index(const std::string& path, const std::string& kind, std::optional<int64_t> lastSeq,
             const std::string& state = "clean", int64_t updatedAt = 1) {
    Exec("INSERT INTO file_index(volume_id, logical_path, local_path, kind, state, last_seq, updated_at) "
         "VALUES ('v', ?, ?, ?, ?, ?, ?)",
         {path, "/r/" + path, kind, state, lastSeq, updatedAt});
  }
  // The snapshot keeps expires as the row's updated_at and detected as its created_at, so
  // Move("d/m", 30, 90) shows up there as move:d/m:90:30:0.
  void Move(const std::string& path, int64_t detected, int64_t expires) {
    Exec("INSERT INTO pending_move_sources(generation, volume_id, logical_path, local_path, kind, platform_file_id, "
         "detected_at, expires_at) VALUES ('g', 'v', ?, ?, 'file', ?, ?, ?)",
         {path, "/r/" + path, "fid:" + path, detected, expires});
  }
  // Adds a failure and marks the task's history row as failed. The UPDATE changes nothing if that
  // history row does not exist yet, so queue the apply first. Task ids are built from apply id,
  // seq and creation time, as in apply:pull:v:d/a:5:40.
  void FailTask(const std::string& task, const std::string& path) {
    Exec("INSERT INTO sync_failures(task_id, history_id, volume_id, logical_path, kind, op, direction, source, "
         "error_code, error_message, state, first_failed_at, updated_at) VALUES (?, ?, 'v', ?, 'file', 'upsert', "
         "'download', 'remote', 'x', 'y', 'failed', 5, 5)",
         {task, task, path});
    Exec("UPDATE sync_history SET status = 'failed' WHERE task_id = ?", {task});
  }

  // The converted apply: a file at "d" where the ledger holds a directory,
  // observed at cursor 10, with a tree below it.
  PendingApply apply_ = ApplyRow("v", "d", 10, 100);
  // ApplyID, ApplySeq and ApplyCreatedAt together name one queued version of the apply, and
  // Baseline equals the cursor that Tree() sets. A test that changes either side gets a conversion
  // that no longer matches the ledger.
  DirectoryConversion Conversion() {
    DirectoryConversion c;
    c.VolumeID = "v";
    c.LogicalPath = "d";
    c.BackupPath = "/backup/d";
    c.DirectoryID = "uuid:1";
    c.Baseline = 10;
    c.ApplyID = apply_.ApplyID;
    c.ApplySeq = apply_.Seq;
    c.ApplyCreatedAt = apply_.CreatedAt;
    c.FileID = "uuid:2";
    c.FileHash = "hash";
    c.FileSize = 7;
    c.FileVersion = "ver-10";
    c.FileEtag = "etag";
    return c;
  }
  // Puts six rows inside d that belong in the snapshot: three index rows, one upload, one move
  // source and the apply for d/a. The neighbours dd and d0 test the edge of the subtree: '0' is
  // the character right after '/' in ASCII, so d0 sorts directly behind everything that starts
  // with "d/". Its seq of 50 is above the baseline 10, so treating it as a child would make
  // prepare fail.
  void Tree() {
    Cursor(10);
    ASSERT_FALSE(dao().Upsert(apply_));
    Index("d", "directory", 4);
    Index("d/x", "file", 3);
    Index("d/y/z", "file", std::nullopt);
    Index("dd", "file", 3);
    Upload("v", "d/x", "op-x", "dirty", 20);
    Upload("v", "dd", "op-dd", "dirty", 20);
    Move("d/m", 30, 90);
    ASSERT_FALSE(dao().Upsert(ApplyRow("v", "d/a", 5, 40)));
    ASSERT_FALSE(dao().Upsert(ApplyRow("v", "d0", 50, 40)));
  }
  // Counts snapshot rows of the whole table, without filtering by volume or root.
  int64_t Snapshot() { return Int("SELECT count(*) FROM directory_file_conversion_rows"); }
  // Prints kind:row_key:updated_at:created_at:seq per row. The inner ORDER BY gives group_concat
  // its rows in a fixed order, so the result can be compared as one string.
  std::string SnapshotKeys() {
    return Text("SELECT group_concat(kind || ':' || row_key || ':' || updated_at || ':' || created_at || ':' || seq, "
                "' ') FROM (SELECT * FROM directory_file_conversion_rows ORDER BY kind, row_key)");
  }
};

TEST_F(ApplyConversionTest, EachPrepareCheckFailsWithItsOwnTextAndWritesNothing) {
  // setup runs after Tree() and breaks one condition, either in the ledger or in the arguments
  // about to be passed. Tree() on its own passes the checks, as the next test shows, so the
  // expected text comes from that one change.
  struct Case {
    const char* name;
    std::function<void(ApplyConversionTest&, PendingApply& arg, DirectoryConversion& c)> setup;
    const char* want;
  };
  const Case cases[] = {
      {"pull cursor moved", [](auto& t, auto&, auto&) { t.Cursor(11); }, "conversion observation superseded"},
      {"no progress row while the baseline is set", [](auto& t, auto&, auto&) { t.Exec("DELETE FROM sync_progress"); },
       "conversion observation superseded"},
      {"apply replaced by a newer pull",
       [](auto& t, auto&, auto&) { ASSERT_FALSE(t.dao().Upsert(ApplyRow("v", "d", 11, 100))); },
       "conversion observation superseded"},
      {"apply fenced", [](auto& t, auto&, auto&) { ASSERT_FALSE(t.dao().FenceSuperseded("v", "d", 11)); },
       "conversion observation superseded"},
      {"apply queued again", [](auto&, auto& a, auto&) { a.CreatedAt = 101; }, "conversion observation superseded"},
      {"index row at the path newer than the baseline",
       [](auto& t, auto&, auto&) { t.Exec("UPDATE file_index SET last_seq = 11 WHERE logical_path = 'd'"); },
       "directory conversion superseded by newer ledger"},
      {"index row newer than what the audit observed",
       [](auto& t, auto& a, auto&) {
         // Swaps the pulled apply for an audit row with seq 0 that observed seq 3. The index row
         // at d has last_seq 4, which is within the baseline 10 but above 3, so here the audit's
         // observation sets the limit and not the baseline.
         ASSERT_FALSE(t.dao().Delete(a.ApplyID));
         a = ApplyRow("v", "d", 0, 100);
         ASSERT_TRUE(*t.dao().InsertAuditIfAbsent(a, 3));
       },
       "directory conversion superseded by newer ledger"},
      {"excluded root below the path",
       [](auto& t, auto&, auto&) {
         t.Exec("INSERT INTO sync_excluded_roots(volume_id, logical_path, reason, first_seen_at) "
                "VALUES ('v', 'd/y', 'git', 1)");
       },
       "directory conversion contains excluded subtree"},
      {"excluded root at the path",
       [](auto& t, auto&, auto&) {
         t.Exec("INSERT INTO sync_excluded_roots(volume_id, logical_path, reason, first_seen_at) "
                "VALUES ('v', 'd', 'git', 1)");
       },
       "directory conversion contains excluded subtree"},
      {"child apply newer than the baseline",
       [](auto& t, auto&, auto&) { ASSERT_FALSE(t.dao().Upsert(ApplyRow("v", "d/y/new", 11, 1))); },
       "directory conversion has newer child state"},
      {"child apply fenced", [](auto& t, auto&, auto&) { ASSERT_FALSE(t.dao().FenceSuperseded("v", "d/a", 8)); },
       "directory conversion has newer child state"},
      {"record already present",
       [](auto& t, auto& a, auto& c) { ASSERT_FALSE(t.dao().PrepareDirectoryConversion(kBg, a, c)); },
       "UNIQUE constraint failed: directory_file_conversions.volume_id, directory_file_conversions.logical_path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so the tables that Tree() and the setups write to are emptied
    // first. A new case that writes to another table has to add it here, or its rows leak into
    // later cases.
    for (const char* t : {"pending_applies", "sync_history", "file_index", "pending_uploads", "pending_move_sources",
                          "sync_progress", "sync_excluded_roots", "directory_file_conversions"}) {
      Exec(std::string("DELETE FROM ") + t);
    }
    Tree();
    PendingApply arg = apply_;
    // Built from the fixture's apply_ and not from arg, so a setup that changes arg leaves conv as
    // it was unless it edits that too.
    DirectoryConversion conv = Conversion();
    c.setup(*this, arg, conv);
    // Counted after setup, because the last case prepares a conversion itself. There the values
    // are already 1 and 6, and the refused second call must leave them so.
    int64_t records = Int("SELECT count(*) FROM directory_file_conversions");
    int64_t snapshot = Snapshot();
    Error err = dao().PrepareDirectoryConversion(kBg, arg, conv);
    ASSERT_TRUE(err);
    // The prefix quotes the apply id, such as "pull:v:d", whereas cleanup errors quote the logical
    // path.
    EXPECT_EQ(err.text(), "dao: prepare directory conversion \"" + arg.ApplyID + "\": " + c.want);
    EXPECT_EQ(Int("SELECT count(*) FROM directory_file_conversions"), records);
    EXPECT_EQ(Snapshot(), snapshot);
  }
}

TEST_F(ApplyConversionTest, PrepareRecordsTheConversionAndSnapshotsTheTree) {
  Tree();
  DirectoryConversion c = Conversion();
  ASSERT_FALSE(dao().PrepareDirectoryConversion(kBg, apply_, c));
  auto got = dao().DirectoryConversion(kBg, "v", "d");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, c);
  // A single lookup reports a missing record as ErrNotFound, while the listing below returns an
  // empty result without an error for a volume that has none.
  EXPECT_EQ(dao().DirectoryConversion(kBg, "v", "dd").error(), ErrNotFound);
  auto all = dao().DirectoryConversions(kBg, "v");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_TRUE(dao().DirectoryConversions(kBg, "w")->empty());
  // The converted apply itself and everything outside d stay out.
  EXPECT_EQ(SnapshotKeys(),
            "apply:pull:v:d/a:40:40:5 index:d:1:0:4 index:d/x:1:0:3 index:d/y/z:1:0:0 move:d/m:90:30:0 "
            "upload:op-x:20:20:0");
}

TEST_F(ApplyConversionTest, CleanupRunsInBoundedTransactionsAndKeepsChangedRows) {
  Tree();
  // With the six rows from Tree() and the apply for d/c added below, 243 rows bring the snapshot
  // to 250. Their last_seq runs up to 243, far beyond the baseline 10, and prepare must still
  // succeed: the baseline check on index rows concerns the row at d itself, while below d it is
  // newer applies that block.
  Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 243) "
       "INSERT INTO file_index(volume_id, logical_path, local_path, kind, state, last_seq, updated_at) "
       "SELECT 'v', 'd/bulk/' || i, '/r/d/bulk/' || i, 'file', 'clean', i, 1 FROM n");
  ASSERT_FALSE(dao().Upsert(ApplyRow("v", "d/c", 6, 41)));
  // Gives the two child applies different histories, failed for d/a and success for d/c, so that
  // the checks at the end can tell which history rows go with a deleted apply.
  FailTask("apply:pull:v:d/a:5:40", "d/a");
  Exec("UPDATE sync_history SET status = 'success' WHERE task_id = 'apply:pull:v:d/c:6:41'");
  DirectoryConversion c = Conversion();
  ASSERT_FALSE(dao().PrepareDirectoryConversion(kBg, apply_, c));
  ASSERT_EQ(Snapshot(), 250);

  // Changed after the snapshot: these survive the cleanup.
  Exec("UPDATE file_index SET updated_at = 2 WHERE logical_path = 'd/x'");
  // The snapshot holds 20 for this upload, so at 21 the version no longer matches and cleanup has
  // to leave the row alone.
  Exec("UPDATE pending_uploads SET updated_at = 21 WHERE op_id = 'op-x'");

  // Takes and acknowledges the metrics gathered so far, so that the transaction count read after
  // the cleanup leaves out those of the setup and the prepare.
  db_->RefreshSQLiteMetricsSnapshot(0);
  if (auto snap = db_->SQLiteMetricsSnapshot()) db_->AckSQLiteMetricsSnapshot(*snap);
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_FALSE(dao().CleanupDirectoryConversion(kBg, c));
  clock_.Advance(std::chrono::seconds(1));
  db_->RefreshSQLiteMetricsSnapshot(0);
  auto snap = db_->SQLiteMetricsSnapshot();
  ASSERT_TRUE(snap.has_value());
  int64_t transactions = 0;
  for (const auto& op : snap->Operations) {
    if (op.Operation == store::SQLiteOperation::kTransaction) transactions = op.Count;
  }
  EXPECT_EQ(transactions, 4) << "100, 100, 50 and one that finds none";

  // Snapshot rows are used up even where the ledger row was kept: the entries for d/x and op-x are
  // gone although both rows survive. Otherwise the loop would find them again in each round.
  EXPECT_EQ(Snapshot(), 0);
  EXPECT_EQ(Text("SELECT group_concat(logical_path, ' ') FROM (SELECT logical_path FROM file_index "
                 "ORDER BY logical_path)"),
            "d/x dd");
  EXPECT_EQ(Text("SELECT group_concat(op_id, ' ') FROM (SELECT op_id FROM pending_uploads ORDER BY op_id)"),
            "op-dd op-x");
  EXPECT_EQ(Int("SELECT count(*) FROM pending_move_sources"), 0);
  // d is the converted apply, which prepare keeps out of the snapshot, and d0 lies outside the
  // tree.
  EXPECT_EQ(Text("SELECT group_concat(logical_path, ' ') FROM (SELECT logical_path FROM pending_applies "
                 "ORDER BY logical_path)"),
            "d d0");
  // The deleted applies take their failure and unfinished history along; a
  // successful history row stays.
  EXPECT_EQ(Int("SELECT count(*) FROM sync_failures"), 0);
  EXPECT_EQ(Status("apply:pull:v:d/a:5:40"), "<none>");
  EXPECT_EQ(Status("apply:pull:v:d/c:6:41"), "success");
  // The upload was kept, so its history row must stay as well.
  EXPECT_EQ(Status("upload:op-x"), "queued");
  // The queue counters must follow the cleanup's deletes: d and d0 remain as applies, op-x and
  // op-dd as uploads.
  EXPECT_EQ(Int("SELECT pending_apply_count FROM volume_queue_stats WHERE volume_id = 'v'"), 2);
  EXPECT_EQ(Int("SELECT pending_upload_count FROM volume_queue_stats WHERE volume_id = 'v'"), 2);
  EXPECT_TRUE(dao().DirectoryConversion(kBg, "v", "d").ok()) << "the record stays until the recovery finishes";
}

TEST_F(ApplyConversionTest, CleanupStopsAtAnUnknownSnapshotKind) {
  Tree();
  DirectoryConversion c = Conversion();
  ASSERT_FALSE(dao().PrepareDirectoryConversion(kBg, apply_, c));
  // No prepare writes this kind, so it is added by hand. The snapshot then has 6 + 1 = 7 rows,
  // which fit into one batch of 100, so the error undoes whatever that batch had already deleted.
  Exec("INSERT INTO directory_file_conversion_rows(volume_id, logical_root, kind, row_key, updated_at, created_at, "
       "seq) VALUES ('v', 'd', 'bogus', 'k', 0, 0, 0)");
  Error err = dao().CleanupDirectoryConversion(kBg, c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "dao: cleanup directory conversion \"d\": invalid conversion snapshot kind");
  EXPECT_EQ(Snapshot(), 7) << "the failing transaction is rolled back whole";
}

// Finish compares DirectoryID with the stored record. A mismatch returns no error and changes
// nothing, so a caller cannot tell from the result whether the record was removed.
TEST_F(ApplyConversionTest, FinishNeedsTheRecordedDirectory) {
  Tree();
  DirectoryConversion c = Conversion();
  ASSERT_FALSE(dao().PrepareDirectoryConversion(kBg, apply_, c));
  DirectoryConversion other = c;
  other.DirectoryID = "uuid:9";
  ASSERT_FALSE(dao().FinishDirectoryConversion(kBg, other));
  EXPECT_TRUE(dao().DirectoryConversion(kBg, "v", "d").ok());
  // Cleanup has not run here, so the six snapshot rows are still present and finish has to remove
  // them itself.
  ASSERT_FALSE(dao().FinishDirectoryConversion(kBg, c));
  EXPECT_EQ(dao().DirectoryConversion(kBg, "v", "d").error(), ErrNotFound);
  EXPECT_EQ(Snapshot(), 0) << "the snapshot goes with its record";
}

// A backup stored at seq 10 is returned for a request at 10 or 11, but not at 9. Finding none is
// no error: the result then has empty strings and 0, which prints as "||0".
TEST_F(ApplyConversionTest, DirectoryBackupOfTheSameOrAnOlderSeq) {
  ASSERT_FALSE(dao().Upsert(apply_));
  Exec("INSERT INTO apply_directory_backups(apply_id, seq, backup_path, upload_op_id, upload_updated_at) "
       "VALUES (?, 10, '/backup/f', 'op-1', 77)",
       {apply_.ApplyID});
  struct Case {
    std::string id;
    int64_t seq;
    std::string want;
  };
  for (const Case& c : {Case{apply_.ApplyID, 10, "/backup/f|op-1|77"}, Case{apply_.ApplyID, 11, "/backup/f|op-1|77"},
                        Case{apply_.ApplyID, 9, "||0"}, Case{"pull:v:none", 10, "||0"}}) {
    SCOPED_TRACE(c.id + "@" + std::to_string(c.seq));
    auto b = dao().DirectoryBackup(c.id, c.seq);
    ASSERT_TRUE(b.ok()) << b.error().text();
    EXPECT_EQ(b->BackupPath + "|" + b->UploadOpID + "|" + std::to_string(b->UploadUpdatedAt), c.want);
  }
  ASSERT_FALSE(dao().Delete(apply_.ApplyID));
  EXPECT_EQ(Int("SELECT count(*) FROM apply_directory_backups"), 0) << "the backup row lives as long as its apply";
}

// The insert happens when the index row still has the observed kind, state and updated_at, its
// last_seq is within the baseline, the cursor equals the baseline and no apply is queued at the
// path. A failed condition gives false and not an error, hence the ok() check before the value is
// compared.
TEST_F(ApplyConversionTest, AuditTypeMismatchInsertsOnlyOnAnUnchangedObservation) {
  model::FileIndex observed;
  observed.Kind = "directory";
  observed.State = "clean";
  observed.UpdatedAt = 5;
  struct Case {
    const char* name;
    std::function<void(ApplyConversionTest&, model::FileIndex&)> setup;
    bool want;
  };
  const Case cases[] = {
      {"unchanged", [](auto&, auto&) {}, true},
      {"index row updated since", [](auto& t, auto&) { t.Exec("UPDATE file_index SET updated_at = 6"); }, false},
      {"kind observed differently", [](auto&, auto& o) { o.Kind = "file"; }, false},
      {"state observed differently", [](auto&, auto& o) { o.State = "dirty"; }, false},
      {"index newer than the baseline", [](auto& t, auto&) { t.Exec("UPDATE file_index SET last_seq = 11"); },
       false},
      {"pull cursor moved", [](auto& t, auto&) { t.Cursor(11); }, false},
      {"index row gone", [](auto& t, auto&) { t.Exec("DELETE FROM file_index"); }, false},
      {"row present at the path",
       [](auto& t, auto&) { ASSERT_FALSE(t.dao().Upsert(ApplyRow("v", "p", 3, 1))); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* t : {"pending_applies", "sync_history", "file_index", "sync_progress"}) {
      Exec(std::string("DELETE FROM ") + t);
    }
    Cursor(10);
    // Matches observed in kind, state and updated_at, and last_seq equals the baseline of 10,
    // which is still accepted. The case with 11 leaves updated_at at 5, so the sequence check is
    // what must refuse it.
    Index("p", "directory", 10, "clean", 5);
    model::FileIndex obs = observed;
    c.setup(*this, obs);
    PendingApply evidence = ApplyRow("v", "p", 0, 50);
    auto inserted = dao().InsertAuditTypeMismatch(kBg, evidence, obs, 10);
    ASSERT_TRUE(inserted.ok()) << inserted.error().text();
    EXPECT_EQ(*inserted, c.want);
    // The new row must carry the baseline as its audit_observed_seq. Filtering on seq 0 keeps the
    // apply with seq 3 from the last case out of the count.
    EXPECT_EQ(Int("SELECT count(*) FROM pending_applies WHERE seq = 0 AND audit_observed_seq = 10"), c.want ? 1 : 0);
  }
}

// The caller passes the row as it read it, and retiring goes ahead if the stored row still agrees.
// Most setups therefore alter the passed copy, which looks to the DAO just like a stored row that
// has changed since.
TEST_F(ApplyConversionTest, RetireDropsOnlyTheUnchangedFailedFileApply) {
  struct Case {
    const char* name;
    std::function<void(ApplyConversionTest&, PendingApply&, int64_t& baseline)> setup;
    bool want;
  };
  const Case cases[] = {
      {"unchanged", [](auto&, auto&, auto&) {}, true},
      {"error text changed", [](auto&, auto& a, auto&) { a.Error = "other"; }, false},
      {"retried since", [](auto&, auto& a, auto&) { a.RetryCount = 1; }, false},
      {"updated since", [](auto&, auto& a, auto&) { a.UpdatedAt += 1; }, false},
      {"op differs", [](auto&, auto& a, auto&) { a.Op = "delete"; }, false},
      {"pull cursor moved", [](auto& t, auto&, auto&) { t.Cursor(11); }, false},
      {"fenced", [](auto& t, auto&, auto&) { ASSERT_FALSE(t.dao().FenceSuperseded("v", "f", 11)); }, false},
      {"baseline below the seq", [](auto&, auto&, auto& b) { b = 7; }, false},
      {"not a file apply", [](auto&, auto& a, auto&) { a.Kind = "directory"; }, false},
      {"not in error", [](auto&, auto& a, auto&) { a.State = "pending"; }, false},
      {"no error text",
       [](auto& t, auto& a, auto&) {
         // Clears the text on both sides, so the stored and passed rows still agree. The refusal
         // comes from the rule that an apply without error text is not retired.
         t.Exec("UPDATE pending_applies SET error = NULL");
         a.Error.reset();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* t : {"pending_applies", "sync_history", "sync_failures", "file_index", "sync_progress"}) {
      Exec(std::string("DELETE FROM ") + t);
    }
    Cursor(10);
    PendingApply failed = ApplyRow("v", "f", 8, 100);
    ASSERT_FALSE(dao().Upsert(failed));
    ASSERT_FALSE(dao().MarkRetry(failed.ApplyID, "error", std::nullopt, "is a directory", 200));
    // Fixes the stored count at 0, so that the 1 in the "retried since" case is certain to differ.
    Exec("UPDATE pending_applies SET retry_count = 0");
    // Read back after the raw UPDATE, so that failed equals the stored row, including the state,
    // error and updated_at set by MarkRetry.
    failed = *dao().Get(failed.ApplyID);
    FailTask("apply:pull:v:f:8:100", "f");
    Index("f", "file", 8);
    // Sits below f and must survive in each case, because retiring removes the index row at the
    // exact path and not its subtree.
    Index("f/inner", "file", 8);
    int64_t baseline = 10;
    c.setup(*this, failed, baseline);
    auto changed = dao().RetireFileDirectoryConflict(kBg, failed, baseline);
    ASSERT_TRUE(changed.ok()) << changed.error().text();
    EXPECT_EQ(*changed, c.want);
    EXPECT_EQ(Int("SELECT count(*) FROM pending_applies"), c.want ? 0 : 1);
    EXPECT_EQ(Int("SELECT count(*) FROM file_index WHERE logical_path = 'f'"), c.want ? 0 : 1);
    EXPECT_EQ(Int("SELECT count(*) FROM file_index WHERE logical_path = 'f/inner'"), 1);
    EXPECT_EQ(Int("SELECT count(*) FROM sync_failures"), c.want ? 0 : 1);
    EXPECT_EQ(Status("apply:pull:v:f:8:100"), c.want ? "<none>" : "failed");
  }

  // A dirty index row at the path is local work and stays.
  for (const char* t : {"pending_applies", "sync_history", "sync_failures", "file_index"}) {
    // sync_progress is left out on purpose of the check below: it needs the cursor at 10, which
    // the last case of the loop leaves in place. A case that moves the cursor must not be put
    // last.
    Exec(std::string("DELETE FROM ") + t);
  }
  PendingApply failed = ApplyRow("v", "f", 8, 100);
  ASSERT_FALSE(dao().Upsert(failed));
  ASSERT_FALSE(dao().MarkRetry(failed.ApplyID, "error", std::nullopt, "is a directory", 200));
  Index("f", "file", 8, "dirty");
  // Returns true because the apply itself was retired; keeping the dirty index row does not turn
  // the result into false.
  EXPECT_TRUE(*dao().RetireFileDirectoryConflict(kBg, *dao().Get(failed.ApplyID), 10));
  EXPECT_EQ(Int("SELECT count(*) FROM file_index WHERE logical_path = 'f' AND state = 'dirty'"), 1);
}

// The refusals come first and must leave the row in error, since the later success needs it in
// that state. Each one breaks a single condition while the others hold.
TEST_F(ApplyConversionTest, ResumeFileDirectoryOncePerVersionWhileTheCursorHolds) {
  Cursor(10);
  PendingApply failed = ApplyRow("v", "f", 8, 100);
  ASSERT_FALSE(dao().Upsert(failed));
  ASSERT_FALSE(dao().MarkRetry(failed.ApplyID, "error", std::nullopt, "is a directory", 200));
  failed = *dao().Get(failed.ApplyID);

  EXPECT_FALSE(*dao().ResumeFileDirectory(kBg, failed, 9, 300)) << "cursor differs from the baseline";
  EXPECT_EQ(dao().Get(failed.ApplyID)->State, "error");
  // Cursor and baseline are both 11 and so is the passed seq, which leaves the stored seq of 8 as
  // the mismatch.
  PendingApply ahead = failed;
  ahead.Seq = 11;
  Cursor(11);
  EXPECT_FALSE(*dao().ResumeFileDirectory(kBg, ahead, 11, 300)) << "the apply is not the stored version";
  // Cursor and baseline agree at 7, so what refuses the call is the apply's seq of 8.
  Cursor(7);
  EXPECT_FALSE(*dao().ResumeFileDirectory(kBg, failed, 7, 300)) << "the apply is newer than the baseline";
  Cursor(10);
  EXPECT_TRUE(*dao().ResumeFileDirectory(kBg, failed, 10, 300));
  EXPECT_EQ(dao().Get(failed.ApplyID)->State, "pending");
  // Fails the same version again. The row is back in error and is read afresh for the next call,
  // so the refusal shows that the earlier resume is remembered across MarkRetry.
  ASSERT_FALSE(dao().MarkRetry(failed.ApplyID, "error", std::nullopt, "is a directory", 400));
  EXPECT_FALSE(*dao().ResumeFileDirectory(kBg, *dao().Get(failed.ApplyID), 10, 500)) << "once per version";
}

}  // namespace
}  // namespace orveldrive::dao
