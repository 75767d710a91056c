// The failure lifecycle of pending scans: parking a scan that keeps failing
// and reopening it when its file has changed since.

#include <errno.h>
#include <sys/stat.h>

#include <map>
#include <tuple>

#include "fmt/format.h"
#include "orvel-drive/client/internal/store/dao/pending_scan.h"
#include "orvel-drive/client/internal/store/dao/pending_scan_internal.h"
#include "orvel-drive/client/internal/store/dao/read_side.h"

namespace orveldrive::dao {

using base::Error;
using base::Errorf;
using base::Result;
using model::PendingScan;

// The result takes one of three forms: "mode:size:mtime" for something that exists, "absent" when
// nothing is there, and an empty string when lstat fails for another reason, so the state is
// unknown. A regular file with mode 0644, 10 bytes and an mtime of 5 s and 7 ns gives
// "33188:10:5000000007". Callers compare the strings only for equality, so a change of format
// makes stored fingerprints look changed.
std::string ScanFailureFingerprint(std::string_view localPath) {
  std::string path(localPath);
  // lstat does not follow a final symlink, so a dangling link counts as existing and gets its own
  // fingerprint.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR: a leading component is not a directory, so nothing is there.
    if (errno == ENOENT || errno == ENOTDIR) return "absent";
    return "";
  }
  // The cast comes before the multiplication so that the product is computed in 64 bits whatever
  // the width of time_t.
  int64_t mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return fmt::format("{}:{}:{}", static_cast<uint64_t>(st.st_mode), static_cast<int64_t>(st.st_size), mtimeNs);
}

// Parks the scan by compare-and-set: the row must still hold the values in s and be pending, or
// nothing is written and the result is false. The queue row, the failure and the history entry
// change in one transaction. The fingerprint is stored for ReopenChangedScan to compare against
// later.
Result<bool> PendingScanDAO::FailUnchanged(const PendingScan& s, std::string_view logicalPath,
                                           std::string_view diagnostic, std::string_view fingerprint,
                                           int64_t nowMs) const {
  detail::ReadDeadline deadline(db_->clock(), detail::kCompareAndSetTimeout);
  const std::string task = "scan:" + std::to_string(s.ID);
  bool failed = false;
  Error err = db_->WithTxContext(deadline.ctx, [&](store::Tx& tx) -> Error {
    // Reset inside the callback, so the result describes this run of it alone.
    failed = false;
    BASE_TRY(auto cas,
             tx.Exec(deadline.ctx,
                     "UPDATE pending_scans SET status = 'error', retry_count = retry_count + 1, error = ?, "
                     "failure_fingerprint = ?, logical_path_hint = ? "
                     "WHERE id = ? AND volume_id = ? AND event_mask = ? AND last_seen_at = ? AND scan_after_at = ? "
                     "AND retry_count = ? AND status = 'pending'",
                     {diagnostic, fingerprint, logicalPath, s.ID, s.VolumeID, s.EventMask, s.LastSeenAt, s.ScanAfterAt,
                      s.RetryCount}));
    // The row was merged, retried or removed since s was read. That is a normal outcome, so the
    // transaction ends without the two inserts and the caller gets false, not an error.
    if (cas.rows_affected == 0) return {};
    // One id serves as both task_id and history_id. On conflict first_failed_at is left out of the
    // SET list, so a task that fails at 50 and again at 90 keeps 50 there and gets 90 in
    // updated_at. The diagnostic goes only to pending_scans; this table and the history get the
    // fixed message.
    BASE_RETURN_IF_ERROR(
        tx.Exec(deadline.ctx,
                "INSERT INTO sync_failures(task_id, history_id, volume_id, logical_path, kind, op, direction, "
                "source, error_code, error_message, state, first_failed_at, updated_at) "
                "VALUES (?1, ?1, ?2, ?3, 'unknown', 'scan', 'upload', 'local', 'upload_failed', ?4, 'failed', ?5, ?5) "
                "ON CONFLICT(task_id) DO UPDATE SET logical_path = excluded.logical_path, state = 'failed', "
                "error_code = 'upload_failed', error_message = excluded.error_message, "
                "updated_at = excluded.updated_at",
                {task, s.VolumeID, logicalPath, kScanFailedMessage, nowMs})
            .error());
    // started_at and created_at likewise survive a repeated failure, while finished_at and
    // updated_at move on.
    BASE_RETURN_IF_ERROR(
        tx.Exec(deadline.ctx,
                "INSERT INTO sync_history(history_id, task_id, volume_id, logical_path, kind, op, direction, source, "
                "status, error_code, error_message, started_at, finished_at, created_at, updated_at) "
                "VALUES (?1, ?1, ?2, ?3, 'unknown', 'scan', 'upload', 'local', 'failed', 'upload_failed', ?4, "
                "?5, ?5, ?5, ?5) "
                "ON CONFLICT(task_id) DO UPDATE SET logical_path = excluded.logical_path, status = 'failed', "
                "error_code = excluded.error_code, error_message = excluded.error_message, "
                "finished_at = excluded.finished_at, updated_at = excluded.updated_at",
                {task, s.VolumeID, logicalPath, kScanFailedMessage, nowMs})
            .error());
    failed = true;
    return {};
  });
  if (err) return Errorf("dao: fail scan {}: {}", s.ID, err);
  return failed;
}

namespace {

// What was read of a parked row. The UPDATE that reopens it repeats lastSeenAt and fingerprint in
// its WHERE clause to detect a change in between.
struct FailedRow {
  int64_t id = 0;
  int64_t lastSeenAt = 0;
  std::optional<std::string> fingerprint;
};

// The event must be strictly later than the one the row failed on: with lastSeenAt 10, an event at
// 10 does not count and one at 60 does. A null or empty fingerprint on either side means the state
// is unknown, which is not taken as a change.
bool Eligible(const FailedRow& row, const PendingScan& scan, const std::string& current) {
  return row.lastSeenAt < scan.LastSeenAt && row.fingerprint && !row.fingerprint->empty() && !current.empty() &&
         *row.fingerprint != current;
}

}  // namespace

// Reads the parked rows and examines the file before the write transaction opens, so that file
// access does not prolong it. The guarded UPDATE then makes up for the gap between reading and
// writing.
Error PendingScanDAO::ReopenChangedScan(const base::Context& ctx, const PendingScan& scan) const {
  if (scan.Reason != "fs_event") return {};
  std::vector<FailedRow> failed;
  {
    // The block ends the read statement before the write begins. The query does not filter on
    // recursive, so each parked row of the path is a candidate. The unary plus keeps SQLite from
    // using an index for the status term.
    BASE_TRY(auto st, db_->ReadSQL().Query(ctx,
                                           "SELECT id, last_seen_at, failure_fingerprint FROM pending_scans "
                                           "WHERE volume_id = ? AND local_path = ? AND +status = 'error'",
                                           {scan.VolumeID, scan.LocalPath}));
    while (true) {
      BASE_TRY(bool row, st.Step());
      if (!row) break;
      failed.push_back(FailedRow{st.Int64(0), st.Int64(1), st.OptText(2)});
    }
  }
  std::vector<FailedRow> eligible;
  if (!failed.empty()) {
    std::string current = ScanFailureFingerprint(scan.LocalPath);
    for (const FailedRow& row : failed) {
      if (Eligible(row, scan, current)) eligible.push_back(row);
    }
    // Parked rows exist but none qualifies, so the event is not enqueued here either. With no
    // parked rows at all the code goes on to the enqueue below.
    if (eligible.empty()) return {};
  }
  PendingScan fresh = scan;
  fresh.RetryCount = 0;
  return db_->WithTxContext(ctx, [&](store::Tx& tx) -> Error {
    for (const FailedRow& row : eligible) {
      BASE_TRY(auto res,
               tx.Exec(ctx,
                       "UPDATE pending_scans SET status = 'pending', retry_count = 0, error = NULL, "
                       "event_mask = event_mask | ?, last_seen_at = ?, scan_after_at = ?, "
                       "reason = 'fs_event' "
                       "WHERE id = ? AND status = 'error' AND last_seen_at = ? AND failure_fingerprint = ?",
                       {scan.EventMask, scan.LastSeenAt, scan.ScanAfterAt, row.id, row.lastSeenAt, row.fingerprint}));
      // The row changed after it was read, so its failure and history must stay as they are.
      if (res.rows_affected == 0) continue;
      std::string task = "scan:" + std::to_string(row.id);
      BASE_RETURN_IF_ERROR(tx.Exec(ctx, "DELETE FROM sync_failures WHERE task_id = ?", {task}).error());
      BASE_RETURN_IF_ERROR(
          tx.Exec(ctx, "DELETE FROM sync_history WHERE task_id = ? AND status != 'success'", {task}).error());
    }
    // Runs after the reopening and in the same transaction, so the enqueue meets rows that are
    // already pending.
    BASE_TRY(auto st, tx.Prepare(ctx, detail::kEnqueueScan));
    BASE_RETURN_IF_ERROR(detail::BindEnqueue(st, fresh));
    return st.Run().error();
  });
}

// Folds the fs_event scans by volume, path and recursive flag, then handles each key in order of
// first appearance. Each one has its own transaction, so an error leaves the earlier keys
// reopened.
Error PendingScanDAO::ReopenChangedBatch(const base::Context& ctx, const std::vector<PendingScan>& scans) const {
  using Key = std::tuple<std::string, std::string, bool>;
  std::map<Key, size_t> slot;
  std::vector<PendingScan> merged;
  for (const PendingScan& s : scans) {
    if (s.Reason != "fs_event") continue;
    Key key{s.VolumeID, s.LocalPath, s.Recursive};
    auto it = slot.find(key);
    if (it == slot.end()) {
      slot.emplace(std::move(key), merged.size());
      merged.push_back(s);
      continue;
    }
    PendingScan& have = merged[it->second];
    // The mask is joined before have may be overwritten, or the earlier bits would be lost. Scans
    // seen at 70, 60 and 70 with masks 2, 4 and 16 end as the third scan with mask 22.
    int64_t mask = have.EventMask | s.EventMask;
    if (s.LastSeenAt >= have.LastSeenAt) have = s;
    have.EventMask = mask;
  }
  for (const PendingScan& s : merged) {
    BASE_RETURN_IF_ERROR(ReopenChangedScan(ctx, s));
  }
  return {};
}

}  // namespace orveldrive::dao
