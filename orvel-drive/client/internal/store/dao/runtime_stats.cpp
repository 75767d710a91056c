/*
 * Reads queue statistics for all volumes together or volume by volume, mostly from the counter
 * rows in volume_queue_stats instead of counting the queues. The two detailed per-volume reads
 * share one statement and one row reader, which are tied together by column position. Each method
 * refuses a null handle, notes the start time, reads on the read side and reports the outcome,
 * good or bad, as one runtime-stats operation. Only the status read puts a deadline on its query.
 */
#include "orvel-drive/client/internal/store/dao/runtime_stats.h"

#include <algorithm>

#include "orvel-drive/client/internal/store/dao/read_snapshot.h"

namespace orveldrive::dao {

using base::Context;
using base::Error;
using base::Errorf;
using base::Result;

// Starts from the bindings and joins the rest from the left, so a bound volume without activity
// still gives a row of zeros and empty strings. The latest success and failure are picked by
// updated_at, then by the greater task id: t1 and t2 both at 100 give t2. Oldest times skip failed
// entries, and skip files too large among uploads. The scan stage is tested before the direction,
// so a failed scan marked as upload reports "scan". ORDER BY stays last because a caller appends
// LIMIT.
const char* const kVolumeRuntimeCountsSQL =
    "SELECT b.volume_id, "
    "COALESCE(s.pending_scan_count, 0), COALESCE(s.pending_upload_count, 0), COALESCE(s.pending_apply_count, 0), "
    "COALESCE(s.file_too_large_count, 0), "
    "COALESCE(s.upload_error_count, 0) + COALESCE(s.apply_error_count, 0) + COALESCE(s.scan_error_count, 0), "
    "COALESCE(s.scan_error_count, 0), COALESCE(s.stuck_change_count, 0), "
    "COALESCE((SELECT ps.first_seen_at FROM pending_scans ps WHERE ps.volume_id = b.volume_id AND "
    "ps.status = 'pending' ORDER BY ps.first_seen_at LIMIT 1), 0), "
    "COALESCE((SELECT pu.created_at FROM pending_uploads pu WHERE pu.volume_id = b.volume_id AND "
    "pu.state NOT IN ('file_too_large', 'error') ORDER BY pu.created_at LIMIT 1), 0), "
    "COALESCE((SELECT pa.created_at FROM pending_applies pa WHERE pa.volume_id = b.volume_id AND "
    "pa.state != 'error' ORDER BY pa.created_at LIMIT 1), 0), "
    "COALESCE((SELECT sc.first_seen_at FROM stuck_changes sc WHERE sc.volume_id = b.volume_id "
    "ORDER BY sc.first_seen_at LIMIT 1), 0), "
    "COALESCE(h.updated_at, 0), "
    "CASE WHEN h.task_id IS NULL THEN '' WHEN h.direction = 'upload' THEN 'upload_committed' "
    "ELSE 'apply_committed' END, "
    "COALESCE(f.error_code, ''), "
    "CASE WHEN f.task_id IS NULL THEN '' WHEN f.op = 'scan' THEN 'scan' WHEN f.direction = 'upload' THEN 'upload' "
    "ELSE 'apply' END, "
    "COALESCE(f.updated_at, 0), COALESCE(f.first_failed_at, 0), "
    "CASE WHEN f.task_id IS NULL THEN '' WHEN f.state = 'retrying' THEN 'retrying' ELSE 'action_required' END "
    "FROM volume_bindings b "
    "LEFT JOIN volume_queue_stats s ON s.volume_id = b.volume_id "
    "LEFT JOIN sync_history h ON h.task_id = (SELECT hh.task_id FROM sync_history hh WHERE "
    "hh.volume_id = b.volume_id AND hh.status = 'success' ORDER BY hh.updated_at DESC, hh.task_id DESC LIMIT 1) "
    "LEFT JOIN sync_failures f ON f.task_id = (SELECT ff.task_id FROM sync_failures ff WHERE "
    "ff.volume_id = b.volume_id ORDER BY ff.updated_at DESC, ff.task_id DESC LIMIT 1) "
    "ORDER BY b.volume_id ASC";

namespace {

// Appends to out until the statement has no more rows. A failing step leaves the rows read so far
// in out, and both callers then return the error instead of the list.
Error ScanVolumes(store::Stmt& st, std::vector<VolumeRuntimeCounts>& out) {
  while (true) {
    auto row = st.Step();
    if (!row.ok()) return Errorf("dao: runtime volume stats rows: {}", row.error());
    if (!*row) return {};
    VolumeRuntimeCounts v;
    // The indexes follow the select list of the shared statement; a column added in its middle
    // shifts all the later ones.
    v.VolumeID = st.Text(0);
    v.PendingScanCount = st.Int64(1);
    v.PendingUploadCount = st.Int64(2);
    v.PendingApplyCount = st.Int64(3);
    v.FileTooLargeCount = st.Int64(4);
    v.ErrorFileCount = st.Int64(5);
    v.ScanErrorCount = st.Int64(6);
    v.StuckChangeCount = st.Int64(7);
    v.OldestScanAtMs = st.Int64(8);
    v.OldestUploadAtMs = st.Int64(9);
    v.OldestApplyAtMs = st.Int64(10);
    v.OldestStuckAtMs = st.Int64(11);
    v.LastProgressAtMs = st.Int64(12);
    v.LastProgressKind = st.Text(13);
    v.LastFailureCode = st.Text(14);
    v.LastFailureStage = st.Text(15);
    v.LastFailureAtMs = st.Int64(16);
    v.FailureSinceAtMs = st.Int64(17);
    v.RetryState = st.Text(18);
    out.push_back(std::move(v));
  }
}

using detail::Unavailable;

}  // namespace

Result<RuntimeCounts> RuntimeStatsDAO::Counts() {
  if (db_ == nullptr) return Unavailable();
  base::Time started = db_->clock().Now();
  store::Pool r = db_->ReadSQL();
  // An aggregate without GROUP BY returns one row even from an empty table, where SUM is NULL;
  // COALESCE makes that 0. The volume count comes from the bindings, so volumes without a counter
  // row are included.
  auto st = r.QueryRow(
      "SELECT (SELECT count(*) FROM volume_bindings), COALESCE(SUM(pending_scan_count), 0), "
      "COALESCE(SUM(pending_upload_count), 0), COALESCE(SUM(pending_apply_count), 0), "
      "COALESCE(SUM(file_too_large_count), 0), "
      "COALESCE(SUM(upload_error_count + apply_error_count + scan_error_count), 0) FROM volume_queue_stats");
  if (!st.ok()) {
    Error err = Errorf("dao: runtime stats: {}", st.error());
    db_->ObserveSQLite(store::SQLiteOperation::kRuntimeStats, started, err);
    return err;
  }
  RuntimeCounts c{st->Int64(0), st->Int64(1), st->Int64(2), st->Int64(3), st->Int64(4), st->Int64(5)};
  db_->ObserveSQLite(store::SQLiteOperation::kRuntimeStats, started, {});
  return c;
}

Result<std::pair<std::vector<VolumeRuntimeCounts>, int64_t>> RuntimeStatsDAO::VolumeCounts(int limit) {
  // Checked before the handle, so a limit of 0 gives this error even when the handle is null.
  if (limit <= 0) return base::NewError("dao: runtime volume stats limit must be positive");
  if (db_ == nullptr) return Unavailable();
  base::Time started = db_->clock().Now();
  // Wrapped in a lambda so that every early return inside still reaches the one report below.
  auto run = [&]() -> Result<std::pair<std::vector<VolumeRuntimeCounts>, int64_t>> {
    store::Pool r = db_->ReadSQL();
    int64_t count = 0;
    {
      // The block drops this result before the page query starts. The count covers all bound
      // volumes, whatever the limit.
      auto total = r.QueryRow("SELECT count(*) FROM volume_bindings");
      if (!total.ok()) return Errorf("dao: runtime volume count: {}", total.error());
      count = total->Int64(0);
    }
    std::vector<VolumeRuntimeCounts> out;
    // Reserves the smaller of the two: limit 1000 with 3 volumes reserves 3. A huge limit
    // therefore costs no memory.
    out.reserve(static_cast<size_t>(std::min<int64_t>(limit, count)));
    auto st = r.Query(std::string(kVolumeRuntimeCountsSQL) + " LIMIT ?", {limit});
    if (!st.ok()) return Errorf("dao: runtime volume stats query: {}", st.error());
    BASE_RETURN_IF_ERROR(ScanVolumes(*st, out));
    return std::make_pair(std::move(out), count);
  };
  auto result = run();
  db_->ObserveSQLite(store::SQLiteOperation::kRuntimeStats, started, result.ok() ? Error() : result.error());
  return result;
}

Result<std::vector<VolumeRuntimeCounts>> RuntimeStatsDAO::AllVolumeCounts() {
  if (db_ == nullptr) return Unavailable();
  base::Time started = db_->clock().Now();
  std::vector<VolumeRuntimeCounts> out;
  auto read = [&](const Context& ctx, store::SQLiteQueryer& q) -> Error {
    // Starts from an empty list, so running the callback again cannot double the rows.
    out.clear();
    auto st = q.Query(ctx, kVolumeRuntimeCountsSQL);
    if (!st.ok()) return Errorf("dao: runtime all volume stats query: {}", st.error());
    return ScanVolumes(*st, out);
  };
  Error err;
  auto profiled = db_->WithAnySQLiteCallerProfile(store::SQLiteCaller::kRuntimeStatsAllVolumes, read);
  // When no caller profile took the read, it runs here on the read pool, without a deadline.
  if (profiled.handled) {
    err = profiled.err;
  } else {
    store::Pool r = db_->ReadSQL();
    err = read(Context::Background(), r);
  }
  db_->ObserveSQLite(store::SQLiteOperation::kRuntimeStats, started, err);
  if (err) return err;
  return out;
}

Result<std::map<std::string, QueueStatusCounts>> RuntimeStatsDAO::SyncStatusCounts(const Context& ctx) {
  if (db_ == nullptr) return Unavailable();
  base::Time started = db_->clock().Now();
  // No structured binding: clang 14 does not let the lambda capture one.
  auto scope = base::WithTimeout(ctx, kReadSnapshotTimeout, db_->clock());
  // Both references point into scope, which has to live until the read is done and cancel has been
  // called.
  const Context& rctx = scope.first;
  auto& cancel = scope.second;
  std::map<std::string, QueueStatusCounts> out;
  auto read = [&]() -> Error {
    store::Pool r = db_->ReadSQL();
    auto st = r.Query(rctx,
                      "SELECT volume_id, pending_upload_count + pending_apply_count, upload_error_count + "
                      "file_too_large_count + apply_error_count + scan_error_count FROM volume_queue_stats");
    if (!st.ok()) return st.error();
    while (true) {
      auto row = st->Step();
      if (!row.ok()) return row.error();
      if (!*row) return {};
      out[st->Text(0)] = QueueStatusCounts{st->Int64(1), st->Int64(2)};
    }
  };
  Error err = read();
  // Must come before cancel(): afterwards the context would count as ended, and an ordinary SQL
  // error would be reported as a cancellation.
  if (err) err = Errorf("dao: sync status counts: {}", NormalizeReadSnapshotError(rctx, err));
  cancel();
  db_->ObserveSQLite(store::SQLiteOperation::kRuntimeStats, started, err);
  if (err) return err;
  return out;
}

}  // namespace orveldrive::dao
