// Ancestor repair of failed applies and the audit evidence rows.

#include "base/text.h"
#include "orvel-drive/client/internal/store/dao/pending_apply.h"
#include "orvel-drive/client/internal/store/dao/read_side.h"

namespace orveldrive::dao {

using base::Context;
using base::Error;
using base::Errorf;
using base::Quote;
using base::Result;
using model::PendingApply;

namespace {

// The effective seq of the pending_applies row aliased `t`.
#define ORVEL_EFFECTIVE_SEQ(t) "(CASE WHEN " t ".seq = 0 THEN COALESCE(" t ".audit_observed_seq, 0) ELSE " t ".seq END)"

// ?1 child apply id, ?2 child seq, ?3 child created_at, ?4 parent volume,
// ?5 parent path.
constexpr const char* kChildStillJustifies =
    "SELECT EXISTS (SELECT 1 FROM pending_applies AS c WHERE c.apply_id = ?1 AND c.seq = ?2 AND c.created_at = ?3 "
    "AND c.superseded_by_seq <= c.seq AND NOT EXISTS (SELECT 1 FROM file_index AS fi WHERE fi.volume_id = ?4 "
    "AND fi.logical_path = ?5 AND fi.kind != 'directory' AND fi.last_seq > " ORVEL_EFFECTIVE_SEQ("c") "))";

// ?1 apply id, ?2 volume, ?3 path of the validated row.
constexpr const char* kAuthorityValid =
    "SELECT (NOT EXISTS (SELECT 1 FROM apply_ancestor_authority WHERE apply_id = ?1) OR EXISTS ("
    "SELECT 1 FROM apply_ancestor_authority AS a JOIN pending_applies AS c ON c.apply_id = a.child_id "
    "WHERE a.apply_id = ?1 AND c.seq = a.child_seq AND c.created_at = a.child_created_at "
    "AND c.superseded_by_seq <= c.seq AND NOT EXISTS (SELECT 1 FROM file_index AS fi WHERE fi.volume_id = ?2 "
    "AND fi.logical_path = ?3 AND fi.kind != 'directory' AND fi.last_seq > " ORVEL_EFFECTIVE_SEQ("c") "))) "
    "AND NOT EXISTS (SELECT 1 FROM pending_applies AS p JOIN file_index AS fi ON fi.volume_id = p.volume_id "
    "AND fi.logical_path = p.logical_path WHERE p.apply_id = ?1 AND p.seq = 0 AND p.audit_observed_seq IS NOT NULL "
    "AND fi.last_seq > p.audit_observed_seq)";

#undef ORVEL_EFFECTIVE_SEQ

// Shared by EnqueueAncestorRepair, which passes no observed seq, and InsertAuditIfAbsent, which
// passes its baseline. A row the insert declines to write is reported as false, not as an error,
// so callers must check the value as well as the status.
Result<bool> InsertObserved(const Context& ctx, store::SQLiteQueryer& q, const PendingApply& row,
                            std::optional<int64_t> observed) {
  BASE_TRY(store::Stmt st, q.Prepare(ctx, detail::kPendingApplyInsertObservedSQL));
  BASE_RETURN_IF_ERROR(detail::BindPendingApply(st, row));
  // The observed seq is bound apart from the row. For a repair row it stays NULL, which
  // kAuthorityValid reads as "no audit observation to outgrow".
  BASE_RETURN_IF_ERROR(st.Bind(22, observed));
  BASE_TRY(auto res, st.Run());
  return res.rows_affected > 0;
}

}  // namespace

// The check on the child and both inserts share one transaction, so the child cannot change
// between being judged and being recorded. False covers three outcomes that the caller cannot tell
// apart: the child is no longer current, a newer non-directory is indexed at the parent path, or a
// row already stands in the way of the parent.
Result<bool> PendingApplyDAO::EnqueueAncestorRepair(const Context& ctx, const PendingApply& child,
                                                    const PendingApply& parent) const {
  bool inserted = false;
  Error err = db_->WithTxContext(ctx, [&](store::Tx& tx) -> Error {
    BASE_TRY(auto check, tx.QueryRow(ctx, kChildStillJustifies,
                                     {child.ApplyID, child.Seq, child.CreatedAt, parent.VolumeID, parent.LogicalPath}));
    // An empty error ends the transaction normally, with inserted still false.
    if (!check.Bool(0)) return {};
    // Drops the finished SELECT before the writes, so that no read statement stays open on the
    // transaction's connection.
    check = store::Stmt();
    BASE_TRY(bool wrote, InsertObserved(ctx, tx, parent, std::nullopt));
    // A row that was already there must not get an authority entry, or its validity would start to
    // depend on this child.
    if (!wrote) return {};
    // Seq and created_at pin the exact version of the child. Once the child stored with seq 10 is
    // replaced by seq 11, ValidateAncestorAuthority no longer finds a match and the repair lapses.
    BASE_RETURN_IF_ERROR(tx.Exec(ctx,
                                 "INSERT INTO apply_ancestor_authority(apply_id, child_id, child_path, child_seq, "
                                 "child_created_at) VALUES (?, ?, ?, ?, ?)",
                                 {parent.ApplyID, child.ApplyID, child.LogicalPath, child.Seq, child.CreatedAt})
                             .error());
    inserted = true;
    return {};
  });
  if (err) return Errorf("dao: enqueue ancestor {} for {}: {}", Quote(parent.LogicalPath), Quote(child.ApplyID), err);
  return inserted;
}

// Gives the path of the child that justified a repair row, or an empty string when the apply has
// no authority entry.
Result<std::string> PendingApplyDAO::AncestorRepairSource(std::string_view applyID) const {
  ReadDeadline dl(db_->clock());
  auto st = db_->ReadSQL().QueryRow(dl.ctx, "SELECT child_path FROM apply_ancestor_authority WHERE apply_id = ?",
                                    {applyID});
  if (!st.ok()) {
    // No row counts as "no authority" only while the deadline has not passed; otherwise an expired
    // read would look like a real empty answer.
    if (base::Is(st.error(), store::ErrNoRows) && !dl.ctx.Err()) return std::string();
    return NormalizeReadSnapshotError(
        dl.ctx, Errorf("dao: ancestor repair source {}: {}", Quote(applyID), st.error()));
  }
  return st->Text(0);
}

// Without an authority entry the first half of the query holds at once; with one, the child must
// still be the recorded version and no newer non-directory may be indexed at the row's path. The
// second half concerns stored audit rows of seq 0: observed at 10, they hold while the index is at
// 10 and fail at 11. True does not prove that the row itself is stored.
Result<bool> PendingApplyDAO::ValidateAncestorAuthority(const PendingApply& row) const {
  ReadDeadline dl(db_->clock());
  auto st = db_->ReadSQL().QueryRow(dl.ctx, kAuthorityValid, {row.ApplyID, row.VolumeID, row.LogicalPath});
  if (!st.ok()) {
    return NormalizeReadSnapshotError(
        dl.ctx, Errorf("dao: validate ancestor authority {}: {}", Quote(row.ApplyID), st.error()));
  }
  return st->Bool(0);
}

// Lists failed rows strictly below the directory, in path order and at most limit of them; the
// directory's own row is left out.
Result<std::vector<PendingApply>> PendingApplyDAO::FailedUnderDirectory(const Context& ctx,
                                                                        std::string_view volumeID,
                                                                        std::string_view directory,
                                                                        int limit) const {
  if (limit < 0) limit = 0;  // SQLite reads a negative limit as none at all
  ReadDeadline dl(ctx, db_->clock());
  // "0" is the byte right after "/", so the half-open range from "a/" to "a0" takes a/b and a/b/c
  // but neither a, ab nor a0. Unlike a LIKE pattern it needs no escaping of the directory name.
  std::string from = std::string(directory) + "/";
  std::string to = std::string(directory) + "0";
  // INDEXED BY makes SQLite refuse the statement when that index cannot serve it, instead of
  // quietly choosing another plan. A change to the index or to these conditions must keep the two
  // in step.
  auto st = db_->ReadSQL().Query(
      dl.ctx,
      std::string("SELECT ") + detail::kPendingApplyColumns +
          " FROM pending_applies INDEXED BY idx_pending_applies_failed_path WHERE volume_id = ? AND state = 'error' "
          "AND logical_path >= ? AND logical_path < ? ORDER BY logical_path ASC LIMIT ?",
      {volumeID, from, to, limit});
  if (!st.ok()) {
    return NormalizeReadSnapshotError(
        dl.ctx, Errorf("dao: failed descendants {}: {}", Quote(directory), st.error()));
  }
  std::vector<PendingApply> out;
  while (true) {
    auto row = st->Step();
    // A failure part-way discards the rows read so far, so a cut-off list is not mistaken for a
    // full one.
    if (!row.ok()) return NormalizeReadSnapshotError(dl.ctx, row.error());
    if (!*row) break;
    out.push_back(detail::ScanPendingApply(*st));
  }
  return out;
}

// The comparison includes equality: a repair at 1000 answers failures at 999 and 1000, but not one
// at 1001, which happened after the repair. An empty string means that no such repair is recorded.
Result<std::string> PendingApplyDAO::RepairedDirectory(const Context& ctx, std::string_view volumeID,
                                                       std::string_view logicalPath, int64_t failedAtMs) const {
  ReadDeadline dl(ctx, db_->clock());
  auto st = db_->ReadSQL().QueryRow(
      dl.ctx,
      "SELECT file_id FROM repaired_directories WHERE volume_id = ? AND logical_path = ? AND repaired_at >= ?",
      {volumeID, logicalPath, failedAtMs});
  if (!st.ok()) {
    if (base::Is(st.error(), store::ErrNoRows) && !dl.ctx.Err()) return std::string();
    return NormalizeReadSnapshotError(
        dl.ctx, Errorf("dao: repaired directory {}: {}", Quote(logicalPath), st.error()));
  }
  return st->Text(0);
}

// The row must be passed as it was last read, because seq, created_at and updated_at together act
// as a compare-and-set. The queue row, the resume mark, the history and the failure record change
// in one transaction.
Result<bool> PendingApplyDAO::ResumeAfterAncestorRepair(const Context& ctx, const PendingApply& row,
                                                        int64_t nowMs) const {
  bool resumed = false;
  Error err = db_->WithTxContext(ctx, [&](store::Tx& tx) -> Error {
    // Besides the version match, the row must still be failed and not fenced by a higher seq, and
    // its version must carry no resume mark. That mark stops a version that keeps failing from
    // being resumed again and again.
    BASE_TRY(auto res,
             tx.Exec(ctx,
                     "UPDATE pending_applies SET state = 'pending', retry_count = 0, next_retry_at = NULL, "
                     "error = NULL, updated_at = ?1 WHERE apply_id = ?2 AND seq = ?3 AND created_at = ?4 "
                     "AND updated_at = ?5 AND state = 'error' AND superseded_by_seq <= seq AND NOT EXISTS ("
                     "SELECT 1 FROM apply_ancestor_resumes AS m WHERE m.apply_id = ?2 AND m.seq = ?3 "
                     "AND m.created_at = ?4)",
                     {nowMs, row.ApplyID, row.Seq, row.CreatedAt, row.UpdatedAt}));
    // Leaves before the mark and the history are touched, so a lost race does not use up the
    // version's single resume.
    if (res.rows_affected == 0) return {};
    // One mark is kept per apply id, and a newer version overwrites it: 10|100 becomes 12|100.
    BASE_RETURN_IF_ERROR(tx.Exec(ctx,
                                 "INSERT INTO apply_ancestor_resumes(apply_id, seq, created_at) VALUES (?, ?, ?) "
                                 "ON CONFLICT(apply_id) DO UPDATE SET seq = excluded.seq, "
                                 "created_at = excluded.created_at",
                                 {row.ApplyID, row.Seq, row.CreatedAt})
                             .error());
    // The history key holds the version too, so only the records of this attempt are reopened.
    std::string task = detail::ApplyHistoryTaskID(row.ApplyID, row.Seq, row.CreatedAt);
    // A history entry that already ended in success keeps its status and finish time. Matching no
    // row is not an error here or in the next update.
    BASE_RETURN_IF_ERROR(tx.Exec(ctx,
                                 "UPDATE sync_history SET status = 'queued', finished_at = NULL, error_code = NULL, "
                                 "error_message = NULL, updated_at = ? WHERE task_id = ? AND status != 'success'",
                                 {nowMs, task})
                             .error());
    BASE_RETURN_IF_ERROR(tx.Exec(ctx,
                                 "UPDATE sync_failures SET state = 'retrying', updated_at = ? WHERE task_id = ? "
                                 "AND state = 'failed'",
                                 {nowMs, task})
                             .error());
    resumed = true;
    return {};
  });
  if (err) return Errorf("dao: resume repaired ancestor apply {}: {}", Quote(row.ApplyID), err);
  return resumed;
}

// The COALESCE around the subquery yields one row even for a volume without progress, which reads
// as 0; there is no no-rows case to handle.
Result<int64_t> PendingApplyDAO::AuditBaseline(const Context& ctx, std::string_view volumeID) const {
  ReadDeadline dl(ctx, db_->clock());
  auto st = db_->ReadSQL().QueryRow(
      dl.ctx, "SELECT COALESCE((SELECT last_synced_seq FROM sync_progress WHERE volume_id = ?), 0)", {volumeID});
  if (!st.ok()) {
    return NormalizeReadSnapshotError(dl.ctx,
                                              Errorf("dao: audit baseline {}: {}", Quote(volumeID), st.error()));
  }
  return st->Int64(0);
}

// Takes no caller context, so a caller cannot cancel it. An existing row keeps the seq observed
// earlier. A baseline of 0 is still an observation, unlike the NULL of a repair row: any indexed
// seq above 0 then invalidates the evidence.
Result<bool> PendingApplyDAO::InsertAuditIfAbsent(const PendingApply& row, int64_t baseline) const {
  auto pool = db_->SQL();
  auto inserted = InsertObserved(Context::Background(), pool, row, baseline);
  if (!inserted.ok()) return Errorf("dao: audit apply insert {}: {}", Quote(row.ApplyID), inserted.error());
  return *inserted;
}

}  // namespace orveldrive::dao
