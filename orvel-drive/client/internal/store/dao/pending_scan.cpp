/*
 * Turns queue operations on pending_scans into SQL: one insert-or-merge statement serves both
 * single and batch enqueues, and one row reader serves both list queries. An enqueue that writes
 * nothing has met a failed scan, and control then passes to the reopen step. Lists hand out full
 * row snapshots, and the later retry and transient delete put snapshot fields into their WHERE
 * clauses, so a row that changed in between is left alone. Some reads go through a per-volume
 * caller profile first and fall back to a pool.
 */
#include "orvel-drive/client/internal/store/dao/pending_scan.h"

#include <chrono>
#include <map>

#include "base/text.h"
#include "orvel-drive/client/internal/store/dao/file_index.h"
#include "orvel-drive/client/internal/store/dao/pending_scan_internal.h"
#include "orvel-drive/client/internal/store/dao/read_side.h"

namespace orveldrive::dao {

using base::Error;
using base::Errorf;
using base::Quote;
using base::Result;
using model::PendingScan;
using store::SQLiteCaller;
using store::SQLiteOperation;
using store::Stmt;

namespace detail {

// The order is a contract with ScanPendingScan, which reads by position, 0 for id up to 14 for
// platform_event_id. ListVanishedCreateRenameCandidates spells out the same order with a table
// prefix, so a column change has to be made in all three places.
const char* const kPendingScanColumns =
    "id, volume_id, local_path, logical_path_hint, recursive, event_mask, reason, first_seen_at, last_seen_at, "
    "scan_after_at, retry_count, status, lease_owner, lease_until, platform_event_id";

// Inserts the scan unless a failed scan of its volume and local path
// exists; a row of the same key is merged while it is not failed.
const char* const kEnqueueScan =
    "INSERT INTO pending_scans(volume_id, local_path, logical_path_hint, recursive, event_mask, reason, "
    "first_seen_at, last_seen_at, scan_after_at, retry_count, status, lease_owner, lease_until, platform_event_id) "
    "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14 "
    "WHERE NOT EXISTS (SELECT 1 FROM pending_scans WHERE volume_id = ?1 AND local_path = ?2 AND +status = 'error') "
    "ON CONFLICT(volume_id, local_path, recursive) DO UPDATE SET "
    "logical_path_hint = excluded.logical_path_hint, "
    "event_mask = pending_scans.event_mask | excluded.event_mask, "
    "reason = CASE WHEN pending_scans.reason = 'fs_event' AND excluded.reason IN ('reconcile', 'reconcile_delete') "
    "THEN pending_scans.reason ELSE excluded.reason END, "
    "last_seen_at = excluded.last_seen_at, "
    "scan_after_at = excluded.scan_after_at, "
    "status = 'pending', "
    "platform_event_id = excluded.platform_event_id "
    "WHERE pending_scans.status != 'error'";

// The value order must match ?1 to ?14 of kEnqueueScan. The reset comes first so that a batch can
// run one prepared statement for scan after scan. First-seen time, retry count, status and lease
// values take effect only on an insert: a merge keeps the stored first-seen time, count and lease
// and sets the status to "pending" itself.
Error BindEnqueue(Stmt& st, const PendingScan& s) {
  BASE_RETURN_IF_ERROR(st.Reset());
  return st.BindAll({s.VolumeID, s.LocalPath, s.LogicalPathHint, s.Recursive, s.EventMask, s.Reason, s.FirstSeenAt,
                     s.LastSeenAt, s.ScanAfterAt, s.RetryCount, s.Status, s.LeaseOwner, s.LeaseUntil,
                     s.PlatformEventID});
}

// Expects a statement positioned on a row whose columns follow kPendingScanColumns. The hint, both
// lease columns and the platform event id go through the optional getters, the rest through the
// plain ones.
PendingScan ScanPendingScan(const Stmt& st) {
  PendingScan s;
  s.ID = st.Int64(0);
  s.VolumeID = st.Text(1);
  s.LocalPath = st.Text(2);
  s.LogicalPathHint = st.OptText(3);
  s.Recursive = st.Int64(4) != 0;
  s.EventMask = st.Int64(5);
  s.Reason = st.Text(6);
  s.FirstSeenAt = st.Int64(7);
  s.LastSeenAt = st.Int64(8);
  s.ScanAfterAt = st.Int64(9);
  s.RetryCount = st.Int64(10);
  s.Status = st.Text(11);
  s.LeaseOwner = st.OptText(12);
  s.LeaseUntil = st.OptInt64(13);
  s.PlatformEventID = st.OptText(14);
  return s;
}

}  // namespace detail

namespace {

using detail::BindEnqueue;
using detail::kEnqueueScan;
using detail::kPendingScanColumns;
using detail::ScanPendingScan;

// Runs a read of the volume on the profiled connection when a caller
// profile targets it, else on pool.
Error ProfiledRead(store::DB& db, std::string_view volumeID, SQLiteCaller caller, store::Pool pool,
                   const store::SQLiteProfiledFunc& body) {
  // A handled result is final, error included: the body is not tried again on pool after a
  // profiled failure. The fallback runs with a background context, so it has no deadline of its
  // own.
  auto prof = db.WithSQLiteCallerProfile(volumeID, caller, body);
  if (prof.handled) return prof.err;
  return body(base::Context::Background(), pool);
}

// Steps until the statement reports no further row. A failing step returns its error and drops the
// rows gathered so far, so callers never get a partial list.
Result<std::vector<PendingScan>> CollectScans(Stmt& st) {
  std::vector<PendingScan> out;
  while (true) {
    BASE_TRY(bool row, st.Step());
    if (!row) break;
    out.push_back(ScanPendingScan(st));
  }
  return out;
}

// The LIKE pattern (escape "\") of every path strictly below localPath.
std::string DescendantPattern(std::string_view localPath) {
  // With "/r/a_b" the result is "/r/a\_b/%". The added separator keeps out the path itself and
  // siblings such as "/r/a_bc".
  std::string prefix = CleanLedgerLocalPath(localPath);
  // The root already ends in its separator.
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  std::string out;
  out.reserve(prefix.size() + 8);
  for (char c : prefix) {
    // Unescaped, "_" would match any single character and "%" any run of them, so "/r/a_b" would
    // also take in what lies below "/r/axb".
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

}  // namespace

// A returned row means the scan was inserted or merged, and its id is the answer. For example,
// mask 2 arriving on a row with mask 1 stores 3 and returns that row's id. No row means a failed
// scan stood in the way. The inner block destroys the statement before the reopen and the lookup
// run.
Result<int64_t> PendingScanDAO::Enqueue(const PendingScan& scan) const {
  store::Pool writer = db_->SQL();
  {
    auto st = writer.Prepare(std::string(kEnqueueScan) + " RETURNING id");
    if (!st.ok()) return Errorf("dao: pending_scans enqueue {}/{}: {}", scan.VolumeID, scan.LocalPath, st.error());
    if (Error e = BindEnqueue(*st, scan)) {
      return Errorf("dao: pending_scans enqueue {}/{}: {}", scan.VolumeID, scan.LocalPath, e);
    }
    auto row = st->Step();
    if (!row.ok()) return Errorf("dao: pending_scans enqueue {}/{}: {}", scan.VolumeID, scan.LocalPath, row.error());
    if (*row) {
      int64_t id = st->Int64(0);
      // Finish the statement so that its write is complete.
      auto rest = st->Step();
      if (!rest.ok()) {
        return Errorf("dao: pending_scans enqueue {}/{}: {}", scan.VolumeID, scan.LocalPath, rest.error());
      }
      return id;
    }
  }
  // Reached only when the statement above wrote nothing. An error from the reopen ends the call
  // before any id is looked up.
  if (Error e = ReopenChangedScan(base::Context::Background(), scan)) return e;
  // A row with the same recursive flag wins, then the lowest id: for a recursive scan with rows 3
  // (not recursive) and 7 (recursive), the result is 7. If only row 3 exists, it is returned
  // although its flag differs.
  auto st = db_->ReadSQL().Query(
      "SELECT id FROM pending_scans WHERE volume_id = ? AND local_path = ? "
      "ORDER BY CASE WHEN (recursive != 0) = ? THEN 0 ELSE 1 END, id LIMIT 1",
      {scan.VolumeID, scan.LocalPath, scan.Recursive});
  if (!st.ok()) return Errorf("dao: pending_scans enqueue {}/{}: {}", scan.VolumeID, scan.LocalPath, st.error());
  auto row = st->Step();
  if (!row.ok()) return Errorf("dao: pending_scans enqueue {}/{}: {}", scan.VolumeID, scan.LocalPath, row.error());
  return *row ? st->Int64(0) : 0;
}

Error PendingScanDAO::EnqueueBatch(const std::vector<PendingScan>& scans) const {
  return EnqueueBatchContext(base::Context::Background(), scans);
}

// An empty batch returns before a transaction is opened, which also makes the later scans.front()
// valid. The first scan that fails to bind or run ends the batch with an error naming its volume
// and path, and no reopen is attempted.
Error PendingScanDAO::EnqueueBatchContext(const base::Context& ctx, const std::vector<PendingScan>& scans) const {
  if (scans.empty()) return {};
  std::string profileVolume = scans.front().VolumeID;
  // The profile is chosen for one volume, so a batch that mixes volumes clears the name instead of
  // being attributed to the volume of its first scan.
  for (const PendingScan& s : scans) {
    if (s.VolumeID != profileVolume) {
      profileVolume.clear();
      break;
    }
  }
  std::vector<PendingScan> blocked;
  base::Time start = db_->clock().Now();
  Error err = db_->WithTxContextProfiledForVolume(
      ctx, SQLiteCaller::kScanEnqueueBatch, profileVolume, [&](store::Tx& tx) -> Error {
        // Cleared inside the body, so that if the body is run again, scans collected by an earlier
        // run are not offered twice.
        blocked.clear();
        auto st = tx.Prepare(ctx, kEnqueueScan);
        if (!st.ok()) return Errorf("dao: pending_scans prepare batch enqueue: {}", st.error());
        for (const PendingScan& s : scans) {
          Error e = BindEnqueue(*st, s);
          // A bind error is wrapped as a result so that binding and running share one error path.
          Result<store::ExecResult> res = e ? Result<store::ExecResult>(e) : st->Run();
          if (!res.ok()) {
            return Errorf("dao: pending_scans batch enqueue {}/{}: {}", s.VolumeID, s.LocalPath, res.error());
          }
          // An insert or a merge affects one row, so zero affected rows identifies a scan blocked
          // by a failed one.
          if (s.Reason == "fs_event" && res->rows_affected == 0) blocked.push_back(s);
        }
        return {};
      });
  // Recorded for success and failure alike, and before the reopen, so the measured time covers the
  // transaction alone.
  detail::ObserveOperation(*db_, SQLiteOperation::kScanQueueBatchWrite, start, err);
  if (err) return err;
  // Runs after the transaction has ended, so an error from here does not undo the scans already
  // written by the batch.
  return ReopenChangedBatch(ctx, blocked);
}

// EXISTS yields exactly one row, 0 or 1, so a volume without rows gives false, not an error.
Result<bool> PendingScanDAO::HasPendingByVolume(std::string_view volumeID) const {
  auto st = db_->ReadSQL().QueryRow(
      "SELECT EXISTS (SELECT 1 FROM pending_scans WHERE volume_id = ? AND status = 'pending')", {volumeID});
  if (!st.ok()) return Errorf("dao: pending_scans has pending {}: {}", Quote(volumeID), st.error());
  return st->Bool(0);
}

// The body hands its number out through the captured count. COUNT(*) returns a row even when
// nothing matches, so an unknown volume gives 0.
Result<int> PendingScanDAO::CountPendingByVolume(std::string_view volumeID) const {
  int count = 0;
  Error err = ProfiledRead(*db_, volumeID, SQLiteCaller::kScanCountPending, db_->SQL(),
                           [&](const base::Context& ctx, store::SQLiteQueryer& q) -> Error {
                             BASE_TRY(Stmt st, q.QueryRow(ctx,
                                                          "SELECT COUNT(*) FROM pending_scans "
                                                          "WHERE volume_id = ? AND status = 'pending'",
                                                          {volumeID}));
                             count = st.Int(0);
                             return {};
                           });
  if (err) return Errorf("dao: count pending scans {}: {}", Quote(volumeID), err);
  return count;
}

// The row of localPath itself does not count, as the pattern requires a separator after it. The
// time bound is inclusive: with sinceMs 50, a descendant last seen at 50 matches.
Result<bool> PendingScanDAO::HasPendingDescendantSince(std::string_view volumeID, std::string_view localPath,
                                                       int64_t sinceMs) const {
  auto st = db_->SQL().QueryRow(
      "SELECT EXISTS (SELECT 1 FROM pending_scans WHERE volume_id = ? AND local_path LIKE ? ESCAPE '\\' "
      "AND last_seen_at >= ?)",
      {volumeID, DescendantPattern(localPath), sinceMs});
  if (!st.ok()) {
    return Errorf("dao: pending_scans has descendant {}/{}: {}", Quote(volumeID), Quote(localPath), st.error());
  }
  return st->Bool(0);
}

// The limit check matters because SQLite treats a negative LIMIT as no limit at all. The recursive
// flag outranks the reason: a recursive "reconcile" row comes before a non-recursive "fs_event"
// one. Both time bounds are inclusive, so a row due at 100 is listed when nowMs is 100. INDEXED BY
// makes the query fail, rather than pick another plan, if that index is missing or cannot be used.
Result<std::vector<PendingScan>> PendingScanDAO::ListDue(std::string_view volumeID, int64_t nowMs, int limit) const {
  if (limit <= 0) return std::vector<PendingScan>{};
  std::vector<PendingScan> out;
  base::Time start = db_->clock().Now();
  Error err = ProfiledRead(
      *db_, volumeID, SQLiteCaller::kScanListDue, db_->ReadSQL(),
      [&](const base::Context& ctx, store::SQLiteQueryer& q) -> Error {
        BASE_TRY(Stmt st, q.Query(ctx,
                                  std::string("SELECT ") + kPendingScanColumns +
                                      " FROM pending_scans INDEXED BY idx_pending_scans_volume_priority "
                                      "WHERE volume_id = ? AND status = 'pending' AND scan_after_at <= ? "
                                      "ORDER BY recursive DESC, CASE WHEN reason = 'fs_event' THEN 0 "
                                      "WHEN reason IN ('reconcile', 'reconcile_delete') THEN 2 ELSE 1 END ASC, "
                                      "scan_after_at ASC, id ASC LIMIT ?",
                                  {volumeID, nowMs, limit}));
        BASE_TRY(out, CollectScans(st));
        return {};
      });
  detail::ObserveOperation(*db_, SQLiteOperation::kScanQueueRead, start, err);
  if (err) return Errorf("dao: pending_scans list due: {}", err);
  return out;
}

// The test (event_mask & 9) = 9 needs both bits, 1 for create and 8 for rename: mask 11 passes,
// mask 8 does not. The file index lookup compares paths under the ORVEL_LOCAL_PATH collation, so a
// path equal under that collation counts as indexed and excludes the row. As in ListDue, a limit
// of zero or less returns an empty list without a query.
Result<std::vector<PendingScan>> PendingScanDAO::ListVanishedCreateRenameCandidates(std::string_view volumeID,
                                                                                    int64_t nowMs, int limit) const {
  if (limit <= 0) return std::vector<PendingScan>{};
  std::vector<PendingScan> out;
  Error err = ProfiledRead(
      *db_, volumeID, SQLiteCaller::kScanVanishedCandidates, db_->ReadSQL(),
      [&](const base::Context& ctx, store::SQLiteQueryer& q) -> Error {
        // The candidate condition must stay identical to the partial index's.
        BASE_TRY(Stmt st, q.Query(ctx,
                                  "SELECT ps.id, ps.volume_id, ps.local_path, ps.logical_path_hint, ps.recursive, "
                                  "ps.event_mask, ps.reason, ps.first_seen_at, ps.last_seen_at, ps.scan_after_at, "
                                  "ps.retry_count, ps.status, ps.lease_owner, ps.lease_until, ps.platform_event_id "
                                  "FROM pending_scans AS ps INDEXED BY idx_pending_scans_transient_candidates "
                                  "WHERE ps.volume_id = ?1 AND ps.scan_after_at <= ?2 "
                                  "AND ps.status = 'pending' AND ps.recursive = 0 AND (ps.event_mask & 9) = 9 "
                                  "AND NOT EXISTS (SELECT 1 FROM file_index AS fi WHERE fi.volume_id = ?1 "
                                  "AND fi.local_path = ps.local_path COLLATE ORVEL_LOCAL_PATH) "
                                  "ORDER BY ps.scan_after_at ASC, ps.id ASC LIMIT ?3",
                                  {volumeID, nowMs, limit}));
        BASE_TRY(out, CollectScans(st));
        return {};
      });
  if (err) return Errorf("dao: pending_scans list vanished create-rename candidates: {}", err);
  return out;
}

// The affected row count is not checked, so deleting an id that no longer exists succeeds.
Error PendingScanDAO::Delete(int64_t id) const {
  auto r = db_->SQL().Exec("DELETE FROM pending_scans WHERE id = ?", {id});
  if (!r.ok()) return Errorf("dao: pending_scans delete {}: {}", id, r.error());
  return {};
}

Result<int> PendingScanDAO::DeleteUnchangedCreateRenameCandidates(const std::vector<PendingScan>& snapshots,
                                                                  const std::vector<int64_t>& ids) const {
  if (ids.empty()) return 0;
  std::map<int64_t, const PendingScan*> byID;
  // The map points into snapshots, which stays alive for the whole call. If an id occurs twice,
  // the later snapshot wins.
  for (const PendingScan& s : snapshots) byID[s.ID] = &s;
  int deleted = 0;
  Error err = db_->WithTx([&](store::Tx& tx) -> Error {
    deleted = 0;
    // The conditions repeat the snapshot's fields because an event may merge after the read. If
    // the snapshot has last_seen_at 10 and an event seen at 12 has merged, no row matches, the row
    // stays and the count does not grow.
    auto st = tx.Prepare(
        "DELETE FROM pending_scans WHERE id = ? AND volume_id = ? AND local_path = ? AND event_mask = ? "
        "AND last_seen_at = ? AND scan_after_at = ? AND status = 'pending' AND recursive = 0 "
        "AND (event_mask & 9) = 9");
    if (!st.ok()) return Errorf("dao: pending_scans prepare conditional transient delete: {}", st.error());
    for (int64_t id : ids) {
      auto it = byID.find(id);
      // Returning an error from the body abandons the transaction, including deletes already made
      // for earlier ids.
      if (it == byID.end()) return base::NewError(fmt::format("dao: pending_scans missing transient snapshot {}", id));
      const PendingScan& s = *it->second;
      Error e = st->Reset();
      if (!e) e = st->BindAll({id, s.VolumeID, s.LocalPath, s.EventMask, s.LastSeenAt, s.ScanAfterAt});
      Result<store::ExecResult> res = e ? Result<store::ExecResult>(e) : st->Run();
      if (!res.ok()) return Errorf("dao: pending_scans conditional transient delete {}: {}", id, res.error());
      // Adds 0 or 1 per id. An id listed twice counts once, since its row is gone by the second
      // run.
      deleted += static_cast<int>(res->rows_affected);
    }
    return {};
  });
  if (err) return err;
  return deleted;
}

// Takes no snapshot, so it overwrites the due time even if an event has just moved it. An id that
// is missing or in "error" changes nothing and still returns success.
Error PendingScanDAO::Reschedule(int64_t id, int64_t scanAfterMs) const {
  auto r = db_->SQL().Exec(
      "UPDATE pending_scans SET scan_after_at = ?, status = 'pending' WHERE id = ? AND status != 'error'",
      {scanAfterMs, id});
  if (!r.ok()) return Errorf("dao: pending_scans reschedule {}: {}", id, r.error());
  return {};
}

// Comparing retry_count as well makes a repeat of the same call harmless: a snapshot with count 3
// raises the row to 4, and a second call with it no longer matches. The caller is not told whether
// a row was updated, and the retry maximum is not checked here. The deadline object must outlive
// the Exec that uses its context.
Error PendingScanDAO::RetryUnchanged(const PendingScan& s, int64_t nextScanAtMs) const {
  detail::ReadDeadline deadline(db_->clock(), detail::kCompareAndSetTimeout);
  auto r =
      db_->SQL().Exec(deadline.ctx,
                      "UPDATE pending_scans SET retry_count = retry_count + 1, scan_after_at = ? "
                      "WHERE id = ? AND volume_id = ? AND event_mask = ? AND last_seen_at = ? AND scan_after_at = ? "
                      "AND retry_count = ? AND status = 'pending'",
                      {nextScanAtMs, s.ID, s.VolumeID, s.EventMask, s.LastSeenAt, s.ScanAfterAt, s.RetryCount});
  if (!r.ok()) return Errorf("dao: pending_scans retry {}: {}", s.ID, r.error());
  return {};
}

}  // namespace orveldrive::dao
