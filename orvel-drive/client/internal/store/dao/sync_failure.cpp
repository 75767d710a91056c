/*
 * Maintains the sync_failures table: it records failed tasks, reads them back, returns one to its
 * queue on request and deletes those that no longer apply. A row is either 'failed' or 'retrying':
 * RetryTask makes the first step and resets the queue and history rows with it, and
 * UpdateRetryingFailed takes the row back if the retry fails. The form of the task id decides
 * which queue table RetryTask updates. The deletions by volume also remove related page snapshots
 * in the same transaction.
 */
#include "orvel-drive/client/internal/store/dao/sync_failure.h"

#include <charconv>

#include "base/text.h"
#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/dao/sync_history.h"

namespace orveldrive::dao {

using base::Error;
using base::Errorf;
using base::Quote;
using base::Result;
using model::SyncFailure;

// The order is shared with ScanSyncFailure, which reads by position, and with the values bound in
// UpsertFailed. A new column has to be added in all three places, along with a placeholder.
const char* const kSyncFailureColumns =
    "task_id, history_id, volume_id, logical_path, from_logical_path, kind, op, direction, source, client_op_id, "
    "seq, zorb_version_id, bytes_total, bytes_done, error_code, error_message, state, first_failed_at, updated_at, "
    "manual_retry_count";

// c is the index of the first of these columns, so a query may select others before them: with c =
// 2, task_id is read from 2 and manual_retry_count from 21. The Opt readers are used for the
// columns that may be NULL.
SyncFailure ScanSyncFailure(const store::Stmt& st, int c) {
  SyncFailure f;
  f.TaskID = st.Text(c + 0);
  f.HistoryID = st.Text(c + 1);
  f.VolumeID = st.Text(c + 2);
  f.LogicalPath = st.Text(c + 3);
  f.FromLogicalPath = st.OptText(c + 4);
  f.Kind = st.Text(c + 5);
  f.Op = st.Text(c + 6);
  f.Direction = st.Text(c + 7);
  f.Source = st.Text(c + 8);
  f.ClientOpID = st.OptText(c + 9);
  f.Seq = st.OptInt64(c + 10);
  f.ZorbVersionID = st.OptText(c + 11);
  f.BytesTotal = st.OptInt64(c + 12);
  f.BytesDone = st.OptInt64(c + 13);
  f.ErrorCode = st.Text(c + 14);
  f.ErrorMessage = st.Text(c + 15);
  f.State = st.Text(c + 16);
  f.FirstFailedAt = st.Int64(c + 17);
  f.UpdatedAt = st.Int64(c + 18);
  f.ManualRetryCount = st.Int64(c + 19);
  return f;
}

// Inserts a failure or overwrites the one with the same task id. first_failed_at and
// manual_retry_count are not in the SET list, so an existing row keeps its own values and the ones
// passed in count only for a new row.
Error SyncFailureDAO::UpsertFailed(const SyncFailure& in) const {
  if (in.TaskID.empty() || in.HistoryID.empty() || in.VolumeID.empty() || in.LogicalPath.empty()) {
    return base::NewError("dao: sync_failure task/history/volume/path required");
  }
  if (in.ErrorCode.empty() || in.ErrorMessage.empty()) {
    return base::NewError("dao: sync_failure error code/message required");
  }
  SyncFailure r = in;
  if (r.State.empty()) r.State = "failed";
  // An empty state has just become 'failed', so this rejects any other value; 'retrying' is
  // entered through RetryTask.
  if (r.State != "failed") return base::NewError("dao: sync_failure upsert state must be failed");
  // A missing first failure time is taken from UpdatedAt, so 0 and 90 become 90 and 90. If
  // UpdatedAt is itself not positive, the next check returns before anything is stored.
  if (r.FirstFailedAt <= 0) r.FirstFailedAt = r.UpdatedAt;
  if (r.UpdatedAt <= 0) return base::NewError("dao: sync_failure updated_at required");
  auto res = db_->SQL().Exec(
      std::string("INSERT INTO sync_failures(") + kSyncFailureColumns +
          ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(task_id) DO UPDATE SET "
          "history_id = excluded.history_id, volume_id = excluded.volume_id, logical_path = excluded.logical_path, "
          "from_logical_path = excluded.from_logical_path, kind = excluded.kind, op = excluded.op, "
          "direction = excluded.direction, source = excluded.source, client_op_id = excluded.client_op_id, "
          "seq = excluded.seq, zorb_version_id = excluded.zorb_version_id, bytes_total = excluded.bytes_total, "
          "bytes_done = excluded.bytes_done, error_code = excluded.error_code, "
          "error_message = excluded.error_message, state = 'failed', updated_at = excluded.updated_at",
      {r.TaskID, r.HistoryID, r.VolumeID, r.LogicalPath, r.FromLogicalPath, r.Kind, r.Op, r.Direction, r.Source,
       r.ClientOpID, r.Seq, r.ZorbVersionID, r.BytesTotal, r.BytesDone, r.ErrorCode, r.ErrorMessage, r.State,
       r.FirstFailedAt, r.UpdatedAt, r.ManualRetryCount});
  if (!res.ok()) return Errorf("dao: sync_failure upsert {}: {}", Quote(r.TaskID), res.error());
  return {};
}

// A missing row is reported as ErrNotFound, unwrapped, so that callers can tell it from a database
// error.
Result<SyncFailure> SyncFailureDAO::GetByHistoryID(std::string_view historyID) const {
  auto st = db_->SQL().QueryRow(
      std::string("SELECT ") + kSyncFailureColumns + " FROM sync_failures WHERE history_id = ? LIMIT 1", {historyID});
  if (!st.ok()) {
    if (base::Is(st.error(), store::ErrNoRows)) return ErrNotFound;
    return Errorf("dao: sync_failure get history {}: {}", Quote(historyID), st.error());
  }
  return ScanSyncFailure(*st);
}

// Rows being retried are left out. The task id breaks ties between equal times, which keeps the
// order stable from call to call.
Result<std::vector<SyncFailure>> SyncFailureDAO::ListFailed() const {
  auto st = db_->SQL().Query(std::string("SELECT ") + kSyncFailureColumns +
                             " FROM sync_failures WHERE state = 'failed' ORDER BY updated_at DESC, task_id DESC");
  if (!st.ok()) return Errorf("dao: list sync_failures: {}", st.error());
  std::vector<SyncFailure> out;
  while (true) {
    auto row = st->Step();
    if (!row.ok()) return Errorf("dao: scan sync_failure: {}", row.error());
    if (!*row) break;
    out.push_back(ScanSyncFailure(*st));
  }
  return out;
}

namespace {
// Accepts the text only if all of it is a number in range: "42" and "-5" pass, while "", "+5",
// "42x" and an overflowing value fail. v may have been set even when the result is false, as with
// "42x".
bool ParseInt64(std::string_view s, int64_t& v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}
}  // namespace

// Returns true only if both the failure and exactly one queue row could be reset. False means that
// there was nothing to retry: no such failed task, a version conflict, or a queue row that has
// moved on since.
Result<bool> SyncFailureDAO::RetryTask(std::string_view taskID, int64_t nowMs) const {
  auto txr = db_->SQL().Begin(base::Context::Background());
  if (!txr.ok()) return Errorf("dao: begin retry sync_failure {}: {}", Quote(taskID), txr.error());
  store::Tx tx = std::move(*txr);
  // The update is both the check and the claim. A second call finds the state already 'retrying',
  // changes no row and gets false.
  auto mark = tx.Exec(
      "UPDATE sync_failures SET state = 'retrying', updated_at = ?, manual_retry_count = manual_retry_count + 1 "
      "WHERE task_id = ? AND state = 'failed' AND error_code NOT IN ('version_conflict', 'local_version_conflict')",
      {nowMs, taskID});
  if (!mark.ok()) return Errorf("dao: mark retrying {}: {}", Quote(taskID), mark.error());
  if (mark->rows_affected != 1) {
    if (Error e = tx.Rollback()) return Errorf("dao: rollback unaccepted retry {}: {}", Quote(taskID), e);
    return false;
  }
  SyncFailure f;
  {
    // Read inside the transaction, after the mark. The volume and path found here restrict the
    // queue updates below, so a task id alone is not enough to reset a row.
    auto st = tx.QueryRow(std::string("SELECT ") + kSyncFailureColumns + " FROM sync_failures WHERE task_id = ?",
                          {taskID});
    if (!st.ok()) return Errorf("dao: get retrying failure {}: {}", Quote(taskID), st.error());
    f = ScanSyncFailure(*st);
  }
  int64_t changed = 0;
  std::string_view id = taskID;
  ApplyTaskID apply;
  int64_t scanID = 0;
  // rfind with position 0 looks only at the start, so it is a prefix test. "scan:42" gives scanID
  // 42, while "scan:" or "scan:4x" does not parse and goes on to the other branches.
  if (id.rfind("scan:", 0) == 0 && ParseInt64(id.substr(5), scanID)) {
    // The hint equals the failure's path because PendingScanDAO::FailUnchanged stores the same
    // value in both rows. Setting scan_after_at to nowMs drops any delay left from earlier
    // retries.
    auto r = tx.Exec(
        "UPDATE pending_scans SET status = 'pending', retry_count = 0, error = NULL, scan_after_at = ? "
        "WHERE id = ? AND volume_id = ? AND logical_path_hint = ? AND status = 'error'",
        {nowMs, scanID, f.VolumeID, f.LogicalPath});
    if (!r.ok()) return Errorf("dao: retry scan {}: {}", scanID, r.error());
    changed = r->rows_affected;
  } else if (id.rfind("upload:", 0) == 0 && id.size() > 7) {
    // A delete returns to 'deleted_local' and every other operation to 'dirty', since the upload's
    // starting state depends on its op. The size check above rules out an id with nothing after
    // the prefix.
    auto r = tx.Exec(
        "UPDATE pending_uploads SET state = CASE WHEN op = 'delete' THEN 'deleted_local' ELSE 'dirty' END, "
        "retry_count = 0, next_retry_at = NULL, error = NULL, updated_at = ? "
        "WHERE op_id = ? AND volume_id = ? AND logical_path = ? AND state IN ('error', 'file_too_large')",
        {nowMs, id.substr(7), f.VolumeID, f.LogicalPath});
    if (!r.ok()) return Errorf("dao: reset upload task {}: {}", Quote(taskID), r.error());
    changed = r->rows_affected;
  } else if (ParseApplyTaskID(id, apply)) {
    // seq and created_at come from the task id and must match as well, so an old task id does not
    // reset a later apply that has the same apply_id.
    auto r = tx.Exec(
        "UPDATE pending_applies SET state = 'pending', retry_count = 0, next_retry_at = NULL, error = NULL, "
        "updated_at = ? WHERE apply_id = ? AND volume_id = ? AND logical_path = ? AND seq = ? AND created_at = ? "
        "AND state = 'error'",
        {nowMs, apply.applyID, f.VolumeID, f.LogicalPath, apply.seq, apply.createdAt});
    if (!r.ok()) return Errorf("dao: reset apply task {}: {}", Quote(taskID), r.error());
    changed = r->rows_affected;
  }
  // The history update does not check how many rows it changed, so a task without a history row
  // can still be retried.
  if (changed == 1) {
    auto h = tx.Exec(
        "UPDATE sync_history SET status = 'queued', error_code = NULL, error_message = NULL, finished_at = NULL, "
        "updated_at = ? WHERE task_id = ?",
        {nowMs, taskID});
    if (!h.ok()) return Errorf("dao: reset retry history {}: {}", Quote(taskID), h.error());
    if (Error e = tx.Commit()) return Errorf("dao: commit retry sync_failure {}: {}", Quote(taskID), e);
    return true;
  }
  // The queue row is gone or no longer in an error state, so the mark is undone: the state returns
  // to 'failed' and a count that went from 2 to 3 goes back to 2. This is committed, not rolled
  // back, so updated_at keeps nowMs.
  auto restore = tx.Exec(
      "UPDATE sync_failures SET state = 'failed', manual_retry_count = MAX(manual_retry_count - 1, 0) "
      "WHERE task_id = ? AND state = 'retrying'",
      {taskID});
  if (!restore.ok()) return Errorf("dao: restore obsolete retry {}: {}", Quote(taskID), restore.error());
  if (Error e = tx.Commit()) return Errorf("dao: commit obsolete retry {}: {}", Quote(taskID), e);
  return false;
}

// Applies whatever state the row is in, so a retry in progress also ends as failed. A task without
// a failure row is not an error.
Error SyncFailureDAO::MarkSyncDisabled(std::string_view taskID, int64_t nowMs) const {
  auto r = db_->SQL().Exec(
      "UPDATE sync_failures SET state = 'failed', error_code = 'sync_disabled', error_message = ?, updated_at = ? "
      "WHERE task_id = ?",
      {kSyncDisabledMessage, nowMs, taskID});
  if (!r.ok()) return Errorf("dao: sync_failure mark sync disabled {}: {}", Quote(taskID), r.error());
  return {};
}

// Changes the row only while it is 'retrying'. If it was deleted or has already failed in the
// meantime, nothing is written and the call still succeeds.
Error SyncFailureDAO::UpdateRetryingFailed(std::string_view taskID, std::string_view code, std::string_view message,
                                           int64_t nowMs) const {
  if (code.empty() || message.empty()) return base::NewError("dao: retry failure error code/message required");
  auto r = db_->SQL().Exec(
      "UPDATE sync_failures SET state = 'failed', error_code = ?, error_message = ?, updated_at = ? "
      "WHERE task_id = ? AND state = 'retrying'",
      {code, message, nowMs, taskID});
  if (!r.ok()) return Errorf("dao: mark retry failure {}: {}", Quote(taskID), r.error());
  return {};
}

Error SyncFailureDAO::DeleteByTask(std::string_view taskID) const {
  auto r = db_->SQL().Exec("DELETE FROM sync_failures WHERE task_id = ?", {taskID});
  if (!r.ok()) return Errorf("dao: sync_failure delete task {}: {}", Quote(taskID), r.error());
  return {};
}

// Matches the exact path only. Scan failures are also stored with direction 'upload', so they are
// excluded by the five characters of their prefix; otherwise a parked scan would lose its failure
// row while still in error.
Error SyncFailureDAO::DeleteUploadFailuresByPath(std::string_view volumeID, std::string_view logicalPath) const {
  auto r = db_->SQL().Exec(
      "DELETE FROM sync_failures WHERE volume_id = ? AND logical_path = ? AND direction = 'upload' "
      "AND substr(task_id, 1, 5) != 'scan:'",
      {volumeID, logicalPath});
  if (!r.ok()) {
    return Errorf("dao: sync_failure delete upload path {}/{}: {}", Quote(volumeID), Quote(logicalPath), r.error());
  }
  return {};
}

// Covers the path and what lies below it, but keeps a failure as long as its upload is still in
// pending_uploads, found by rebuilding the task id from op_id. orvel_path_scope_match is not built
// into SQLite, so it must be registered on the connection that runs this.
Error SyncFailureDAO::DeleteObsoleteUploadFailuresAtOrBelow(std::string_view volumeID,
                                                            std::string_view logicalPath) const {
  auto r = db_->SQL().Exec(
      "DELETE FROM sync_failures WHERE volume_id = ?1 AND direction = 'upload' AND substr(task_id, 1, 5) != 'scan:' "
      "AND orvel_path_scope_match(logical_path, ?2, 1, 0) = 1 AND NOT EXISTS (SELECT 1 FROM pending_uploads AS pu "
      "WHERE pu.volume_id = ?1 AND 'upload:' || pu.op_id = sync_failures.task_id)",
      {volumeID, logicalPath});
  if (!r.ok()) {
    return Errorf("dao: sync_failure delete upload subtree {}/{}: {}", Quote(volumeID), Quote(logicalPath),
                  r.error());
  }
  return {};
}

// Limited to the two error codes that RetryTask refuses, so other failures of the same path stay.
Error SyncFailureDAO::DeleteConflictByPath(std::string_view volumeID, std::string_view logicalPath) const {
  auto r = db_->SQL().Exec(
      "DELETE FROM sync_failures WHERE volume_id = ? AND logical_path = ? "
      "AND error_code IN ('version_conflict', 'local_version_conflict')",
      {volumeID, logicalPath});
  if (!r.ok()) {
    return Errorf("dao: sync_failure delete conflict {}/{}: {}", Quote(volumeID), Quote(logicalPath), r.error());
  }
  return {};
}

Error SyncFailureDAO::DeleteByVolume(std::string_view volumeID) const {
  std::string v(volumeID);
  // Finds snapshots by their own rows or by their scopes; a scope with an empty volume_id counts
  // for whichever volume is being deleted. Since the deletes go by snapshot_id, a snapshot that
  // also holds rows of other volumes is removed whole.
  constexpr const char* kSnaps =
      "SELECT snapshot_id FROM sync_failure_page_snapshots WHERE volume_id = ?1 "
      "UNION SELECT snapshot_id FROM sync_failure_page_snapshot_scopes WHERE volume_id = ?1 OR volume_id = ''";
  // The order matters because the subquery reads the snapshot and scope tables. If the scopes went
  // first, a snapshot reachable only through its scope would no longer be found and its rows would
  // stay behind.
  return db_->WithTx([&](store::Tx& tx) -> Error {
    auto r = tx.Exec(std::string("DELETE FROM sync_failure_page_snapshot_meta WHERE snapshot_id IN (") + kSnaps + ")",
                     {v});
    if (!r.ok()) return Errorf("dao: sync_failure delete snapshot metadata for volume {}: {}", Quote(v), r.error());
    r = tx.Exec(std::string("DELETE FROM sync_failure_page_snapshots WHERE snapshot_id IN (") + kSnaps + ")", {v});
    if (!r.ok()) return Errorf("dao: sync_failure delete snapshots for volume {}: {}", Quote(v), r.error());
    r = tx.Exec("DELETE FROM sync_failure_page_snapshot_scopes WHERE volume_id = ? OR volume_id = ''", {v});
    if (!r.ok()) return Errorf("dao: sync_failure delete snapshot scopes for volume {}: {}", Quote(v), r.error());
    r = tx.Exec("DELETE FROM sync_failures WHERE volume_id = ?", {v});
    if (!r.ok()) return Errorf("dao: sync_failure delete volume {}: {}", Quote(v), r.error());
    return {};
  });
}

// Keeps only what belongs to the given volumes. An empty list means that no volume is left and
// clears all four tables, so a caller must not pass one merely because it failed to obtain the
// list.
Error SyncFailureDAO::DeleteVolumesNotIn(const std::vector<std::string>& volumes) const {
  if (volumes.empty()) {
    return db_->WithTx([&](store::Tx& tx) -> Error {
      auto r = tx.Exec("DELETE FROM sync_failure_page_snapshot_scopes");
      if (!r.ok()) return Errorf("dao: clear sync failure snapshot scopes for empty authoritative list: {}", r.error());
      r = tx.Exec("DELETE FROM sync_failure_page_snapshot_meta");
      if (!r.ok()) {
        return Errorf("dao: clear sync failure snapshot metadata for empty authoritative list: {}", r.error());
      }
      r = tx.Exec("DELETE FROM sync_failure_page_snapshots");
      if (!r.ok()) return Errorf("dao: clear sync failure snapshots for empty authoritative list: {}", r.error());
      r = tx.Exec("DELETE FROM sync_failures");
      if (!r.ok()) return Errorf("dao: clear sync_failures for empty authoritative list: {}", r.error());
      return {};
    });
  }
  // One placeholder per volume id, repeated where the list appears twice.
  std::string list = "(";
  // Three volumes give "(?,?,?)". Only the number of ids shapes the SQL text; the ids themselves
  // are bound as values.
  for (size_t i = 0; i < volumes.size(); i++) list += i == 0 ? "?" : ",?";
  list += ")";
  std::string snaps = "SELECT snapshot_id FROM sync_failure_page_snapshots WHERE volume_id NOT IN " + list +
                      " UNION SELECT snapshot_id FROM sync_failure_page_snapshot_scopes WHERE volume_id = '' OR "
                      "volume_id NOT IN " + list;
  // repeats must equal the number of times list occurs in sql. The index starts at 1 and runs on
  // across the repeats, so volumes a and b with repeats 2 are bound as a, b, a, b to parameters 1
  // to 4.
  auto exec = [&](store::Tx& tx, const std::string& sql, int repeats) -> Error {
    BASE_TRY(store::Stmt st, tx.Prepare(sql));
    int i = 1;
    for (int k = 0; k < repeats; k++) {
      for (const auto& v : volumes) BASE_RETURN_IF_ERROR(st.Bind(i++, v));
    }
    return st.Run().error();
  };
  return db_->WithTx([&](store::Tx& tx) -> Error {
    // snaps contains the list twice, hence 2 here and in the next delete. Both must run before the
    // scopes are deleted, for the same reason as in DeleteByVolume.
    if (Error e = exec(tx, "DELETE FROM sync_failure_page_snapshot_meta WHERE snapshot_id IN (" + snaps + ")", 2)) {
      return Errorf("dao: clear absent volume failure snapshot metadata: {}", e);
    }
    if (Error e = exec(tx, "DELETE FROM sync_failure_page_snapshots WHERE snapshot_id IN (" + snaps + ")", 2)) {
      return Errorf("dao: clear absent volume failure snapshots: {}", e);
    }
    // From here on the list occurs once in each statement, so it is bound once.
    if (Error e = exec(tx, "DELETE FROM sync_failure_page_snapshot_scopes WHERE volume_id = '' OR volume_id NOT IN " +
                               list, 1)) {
      return Errorf("dao: clear absent volume failure snapshot scopes: {}", e);
    }
    if (Error e = exec(tx, "DELETE FROM sync_failures WHERE volume_id NOT IN " + list, 1)) {
      return Errorf("dao: clear absent volume failures: {}", e);
    }
    return {};
  });
}

}  // namespace orveldrive::dao
