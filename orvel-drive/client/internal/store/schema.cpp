/*
 * Brings a ledger database to the present schema, whether it is new or was made by an earlier run.
 * PrepareLedger is the entry point: it runs the schema text, adds missing columns, clears state
 * left by an interrupted run, rebuilds triggers, creates indexes, backfills counters and finally
 * checks for columns it cannot add. The steps share one connection and stop at the first error,
 * whose text names the step. They are written to be repeated: columns are looked up first, indexes
 * use IF NOT EXISTS, and flags in volume_queue_stats_meta keep the backfills from running again.
 */
#include "orvel-drive/client/internal/store/schema.h"

#include <string>

namespace orveldrive::store {

using base::Error;
using base::Errorf;

namespace {

// Whether table has column (exact name). Table names are constants.
base::Result<bool> HasColumn(SQLiteQueryer& q, std::string_view table, std::string_view column) {
  std::string sql = "PRAGMA table_info(" + std::string(table) + ")";
  auto st = q.Query(sql);
  if (!st.ok()) return Errorf("store: inspect schema table {}: {}", table, st.error());
  while (true) {
    auto row = st->Step();
    if (!row.ok()) return Errorf("store: inspect schema table {}: {}", table, row.error());
    // The rows ran out without a match. SQLite also returns no rows for a table that does not
    // exist, so a missing table reads as a missing column and the ALTER TABLE that follows reports
    // the error.
    if (!*row) return false;
    // cid, name, type, notnull, dflt_value, pk
    if (st->Text(1) == column) return true;
  }
}

// Runs one statement and puts the step's text in front of a failure; the statement's result is
// dropped.
Error ExecWrapped(SQLiteQueryer& q, std::string_view sql, std::string_view what) {
  if (auto r = q.Exec(sql); !r.ok()) return Errorf("{}: {}", what, r.error());
  return {};
}

// The same for text run through ExecScript, which the schema steps use.
Error ScriptWrapped(SQLiteQueryer& q, std::string_view sql, std::string_view what) {
  if (Error err = q.ExecScript(sql)) return Errorf("{}: {}", what, err);
  return {};
}

}  // namespace

// SQLite has no ADD COLUMN IF NOT EXISTS, and adding a column twice is an error, so the lookup
// makes the step repeatable. Rows already there take the default in the definition; SQLite demands
// a non-null default for a NOT NULL column, so a definition with NOT NULL must carry one.
Error AddColumnIfMissing(SQLiteQueryer& q, std::string_view table, std::string_view column,
                         std::string_view definition) {
  // The lookup's statement ends when HasColumn returns, before the ALTER TABLE runs on the same
  // connection.
  BASE_TRY(bool has, HasColumn(q, table, column));
  if (has) return {};
  std::string sql = "ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " +
                    std::string(definition);
  if (auto r = q.Exec(sql); !r.ok()) return Errorf("store: add {}.{}: {}", table, column, r.error());
  return {};
}

// Only checks and never changes the table. It is meant for columns whose absence no default value
// can make up for, so opening such a ledger ends in an error that tells the user what to do.
Error RequireColumn(SQLiteQueryer& q, std::string_view table, std::string_view column) {
  BASE_TRY(bool has, HasColumn(q, table, column));
  if (has) return {};
  return Errorf("store: incompatible local ledger: table {} lacks {}; clear the test client SQLite and cold-start",
                table, column);
}

// The script is installed only after its three columns are in place. If one cannot be added, the
// script does not run.
Error EnsureScanFailureSchema(SQLiteQueryer& q) {
  BASE_RETURN_IF_ERROR(AddColumnIfMissing(q, "pending_scans", "error", "TEXT"));
  BASE_RETURN_IF_ERROR(AddColumnIfMissing(q, "pending_scans", "failure_fingerprint", "TEXT"));
  BASE_RETURN_IF_ERROR(AddColumnIfMissing(q, "volume_queue_stats", "scan_error_count", "INTEGER NOT NULL DEFAULT 0"));
  return ScriptWrapped(q, schema::kScanFailureSchema, "store: install scan failure lifecycle");
}

Error RefreshSyncHistoryTriggers(SQLiteQueryer& q) {
  // Joined into one script in this order: drop the old triggers, rekey, then create the triggers
  // anew. A changed trigger text therefore reaches existing ledgers too, which creation alone
  // would not do for a trigger name already present.
  std::string first = std::string(schema::kDropHistoryTriggers) + schema::kRekeyQueuedApplyHistory +
                      schema::kHistoryTriggers;
  // The failure triggers follow only when the first script succeeded. Errors leave here without a
  // step name; PrepareLedger adds it.
  BASE_RETURN_IF_ERROR(q.ExecScript(first));
  return q.ExecScript(schema::kFailureTriggers);
}

// Fills the queue counters once per ledger, steered by two flags in a single row with id 1. Flags
// 0 and 0 run the full backfill, 1 and 0 only the one for stuck changes, and 1 and 1 nothing.
Error MigrateVolumeQueueStats(SQLiteQueryer& q) {
  int64_t migrated = 0;
  int64_t stuck_migrated = 0;
  bool have_row = false;
  {
    // The statement holds its connection: finish it before writing.
    auto row = q.QueryRow("SELECT migrated, stuck_migrated FROM volume_queue_stats_meta WHERE id = 1");
    if (row.ok()) {
      have_row = true;
      migrated = row->Int64(0);
      stuck_migrated = row->Int64(1);
    } else if (!base::Is(row.error(), ErrNoRows)) {
      // Only a missing row means a first run. Any other read error must stop here, or it would be
      // taken for a new ledger.
      return Errorf("store: read queue stats migration: {}", row.error());
    }
  }
  // After the insert both local flags are still 0, matching the new row, so the code goes on to
  // the full backfill without reading again.
  if (!have_row) {
    if (auto r = q.Exec("INSERT INTO volume_queue_stats_meta(id, migrated, stuck_migrated) VALUES (1, 0, 0)");
        !r.ok()) {
      return Errorf("store: initialize queue stats migration: {}", r.error());
    }
  }
  // The flag is set after the backfill, so a failed backfill leaves it at 0 and the next run tries
  // again. Both flags are set together, so the separate stuck backfill is skipped from then on.
  if (migrated == 0) {
    BASE_RETURN_IF_ERROR(ExecWrapped(q, schema::kBackfillQueueStats, "store: backfill volume queue stats"));
    return ExecWrapped(q, "UPDATE volume_queue_stats_meta SET migrated = 1, stuck_migrated = 1 WHERE id = 1",
                       "store: mark queue stats migrated");
  }
  // Reached by a ledger whose counters were filled before stuck_migrated existed: the column was
  // added with default 0 while migrated is already 1.
  if (stuck_migrated == 0) {
    BASE_RETURN_IF_ERROR(ExecWrapped(q, schema::kBackfillStuckChanges, "store: backfill queue stats stuck changes"));
    return ExecWrapped(q, "UPDATE volume_queue_stats_meta SET stuck_migrated = 1 WHERE id = 1",
                       "store: mark queue stats stuck migrated");
  }
  return {};
}

// Must run before any sync work uses the ledger, since it empties the tree scan staging and resets
// supersession fences that running work would still need. The order matters: columns come before
// the indexes and queries that name them.
Error PrepareLedger(SQLiteQueryer& q) {
  // 1. Schema text.
  BASE_RETURN_IF_ERROR(ScriptWrapped(q, schema::SchemaText(), "store: init schema"));
  // 2. Scan failure lifecycle.
  BASE_RETURN_IF_ERROR(EnsureScanFailureSchema(q));
  // 3. WAL truncated to 128 MiB after a checkpoint.
  BASE_RETURN_IF_ERROR(
      ScriptWrapped(q, "PRAGMA journal_size_limit=134217728", "store: set SQLite journal size limit"));
  // 4. Page snapshot scope columns.
  BASE_RETURN_IF_ERROR(
      AddColumnIfMissing(q, "sync_failure_page_snapshot_meta", "scope_version", "INTEGER NOT NULL DEFAULT 0"));
  BASE_RETURN_IF_ERROR(
      AddColumnIfMissing(q, "sync_failure_page_snapshot_scopes", "logical_path", "TEXT NOT NULL DEFAULT ''"));
  // Default 1 makes scope rows that predate the column count as recursive, while the next column
  // leaves them not exact.
  BASE_RETURN_IF_ERROR(
      AddColumnIfMissing(q, "sync_failure_page_snapshot_scopes", "recursive", "INTEGER NOT NULL DEFAULT 1"));
  BASE_RETURN_IF_ERROR(
      AddColumnIfMissing(q, "sync_failure_page_snapshot_scopes", "exact", "INTEGER NOT NULL DEFAULT 0"));
  BASE_RETURN_IF_ERROR(
      AddColumnIfMissing(q, "sync_failure_page_snapshot_scopes", "local_path_key", "TEXT NOT NULL DEFAULT ''"));
  BASE_RETURN_IF_ERROR(
      AddColumnIfMissing(q, "sync_failure_page_snapshot_scopes", "scope_version", "INTEGER NOT NULL DEFAULT 0"));
  // 5. Initial sync scheduling.
  BASE_RETURN_IF_ERROR(AddColumnIfMissing(q, "pending_applies", "initial_sync_run_id", "TEXT"));
  BASE_RETURN_IF_ERROR(
      AddColumnIfMissing(q, "initial_sync_runs", "priority_generation", "TEXT NOT NULL DEFAULT ''"));
  BASE_RETURN_IF_ERROR(
      AddColumnIfMissing(q, "pending_applies", "superseded_by_seq", "INTEGER NOT NULL DEFAULT 0"));
  // Has to follow the step that adds initial_sync_run_id, because the index names that column and
  // would fail on an older ledger without it.
  BASE_RETURN_IF_ERROR(ExecWrapped(q,
                                   "CREATE INDEX IF NOT EXISTS idx_pending_applies_initial_run_due "
                                   "ON pending_applies(initial_sync_run_id, state, next_retry_at, seq)",
                                   "store: create initial sync apply index"));
  // 6. Audit watermark.
  BASE_RETURN_IF_ERROR(AddColumnIfMissing(q, "pending_applies", "audit_observed_seq", "INTEGER"));
  // The queue time an upload intent keeps from the upsert it took the place of.
  BASE_RETURN_IF_ERROR(AddColumnIfMissing(q, "pending_uploads", "earlier_upsert_queued_at", "INTEGER"));
  // 7. A remote tree scan never resumes after a restart.
  BASE_RETURN_IF_ERROR(ExecWrapped(q, "DELETE FROM tree_scan_directory_frontier",
                                   "store: clear interrupted tree scan staging frontier"));
  // Both staging tables are emptied, so the next scan meets neither old frontier entries nor old
  // staged rows. On a new ledger this deletes nothing.
  BASE_RETURN_IF_ERROR(
      ExecWrapped(q, "DELETE FROM tree_scan_staging", "store: clear interrupted tree scan staging"));
  // 8. Acknowledged cursor.
  BASE_RETURN_IF_ERROR(AddColumnIfMissing(q, "sync_progress", "last_acked_seq", "INTEGER NOT NULL DEFAULT 0"));
  // 9. Every supersession fence belongs to a pull of the previous run.
  BASE_RETURN_IF_ERROR(
      ExecWrapped(q, "UPDATE pending_applies SET superseded_by_seq = 0 WHERE superseded_by_seq != 0",
                  "store: recover pending apply supersession fences"));
  // 10. History and failure triggers.
  if (Error err = RefreshSyncHistoryTriggers(q)) return Errorf("store: refresh sync history triggers: {}", err);
  // 11. Indexes that older ledgers may lack.
  struct IndexStep {
    // Pairs each statement with its error text, so a failure names the index concerned.
    const char* sql;
    const char* failure;
  };
  // IF NOT EXISTS compares names only. Changing the columns or the WHERE clause under an existing
  // name would leave older ledgers with the old index, so a changed index needs a new name or a
  // drop first. SQLite uses the partial ones only for queries whose own condition implies the
  // index's WHERE clause.
  static constexpr IndexStep kIndexes[] = {
      {"CREATE INDEX IF NOT EXISTS idx_sync_history_activity ON sync_history(updated_at DESC, history_id DESC)",
       "store: create sync history activity index"},
      {"CREATE INDEX IF NOT EXISTS idx_file_index_volume_updated ON file_index(volume_id, updated_at DESC)",
       "store: create file index diagnostic activity index"},
      {"CREATE INDEX IF NOT EXISTS idx_sync_history_volume_activity "
       "ON sync_history(volume_id, updated_at DESC, history_id DESC)",
       "store: create sync history volume activity index"},
      {"CREATE INDEX IF NOT EXISTS idx_sync_history_success_volume_activity "
       "ON sync_history(volume_id, updated_at DESC, task_id DESC) WHERE status = 'success'",
       "store: create sync history success activity index"},
      {"CREATE INDEX IF NOT EXISTS idx_pending_scans_volume_status_first_seen "
       "ON pending_scans(volume_id, status, first_seen_at)",
       "store: create pending scan oldest index"},
      {"CREATE INDEX IF NOT EXISTS idx_pending_uploads_volume_ready_created ON pending_uploads(volume_id, created_at) "
       "WHERE state NOT IN ('file_too_large', 'error')",
       "store: create pending upload oldest index"},
      {"CREATE INDEX IF NOT EXISTS idx_pending_applies_volume_created ON pending_applies(volume_id, created_at)",
       "store: create pending apply oldest index"},
      {"CREATE INDEX IF NOT EXISTS idx_pending_applies_volume_ready_created ON pending_applies(volume_id, created_at) "
       "WHERE state != 'error'",
       "store: create pending apply ready oldest index"},
  };
  for (const IndexStep& step : kIndexes) BASE_RETURN_IF_ERROR(ExecWrapped(q, step.sql, step.failure));
  // 12. Stuck change counter.
  if (Error err = AddColumnIfMissing(q, "volume_queue_stats", "stuck_change_count", "INTEGER NOT NULL DEFAULT 0")) {
    return Errorf("store: upgrade queue stats stuck counter: {}", err);
  }
  // MigrateVolumeQueueStats selects this column, so it has to exist before step 13. Its default 0
  // is what starts the stuck change backfill in an older ledger.
  if (Error err = AddColumnIfMissing(q, "volume_queue_stats_meta", "stuck_migrated", "INTEGER NOT NULL DEFAULT 0")) {
    return Errorf("store: upgrade queue stats stuck migration: {}", err);
  }
  BASE_RETURN_IF_ERROR(ExecWrapped(
      q, "CREATE INDEX IF NOT EXISTS idx_stuck_changes_volume_first_seen ON stuck_changes(volume_id, first_seen_at)",
      "store: create stuck change oldest index"));
  // 13. One-time counter backfill.
  BASE_RETURN_IF_ERROR(MigrateVolumeQueueStats(q));
  BASE_RETURN_IF_ERROR(ExecWrapped(q,
                                   "CREATE INDEX IF NOT EXISTS idx_sync_failures_volume_activity "
                                   "ON sync_failures(volume_id, updated_at DESC, task_id DESC)",
                                   "store: create sync failure volume activity index"));
  // 14. Columns no upgrade step can add.
  static constexpr std::pair<const char*, const char*> kRequired[] = {
      {"file_index", "directory_marker"},   {"pending_applies", "directory_marker"},
      {"pending_move_sources", "directory_marker"}, {"sync_history", "task_id"},
      {"sync_history", "from_logical_path"}, {"sync_history", "updated_at"},
      {"sync_history", "direction"},
  };
  // Stops at the first column that is missing, so the error names one table and column even when
  // several are absent.
  for (const auto& [table, column] : kRequired) BASE_RETURN_IF_ERROR(RequireColumn(q, table, column));
  return {};
}

}  // namespace orveldrive::store
