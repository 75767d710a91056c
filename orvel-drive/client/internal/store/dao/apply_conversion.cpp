// The directory/file conversion journal and the audit's file/directory
// recovery.

#include "base/text.h"
#include "orvel-drive/client/internal/store/dao/dao.h"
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

// Cleanup deletes at most this many snapshot rows per write transaction.
constexpr int kCleanupBatch = 100;

constexpr const char* kConversionColumns =
    "volume_id, logical_path, backup_path, directory_id, baseline, apply_id, apply_seq, apply_created_at, file_id, "
    "file_hash, file_size, file_version, file_etag";

// The pull cursor of volume ?1 (0 without a progress row).
#define ORVEL_PULL_CURSOR(param) "COALESCE((SELECT last_synced_seq FROM sync_progress WHERE volume_id = " param "), 0)"

DirectoryConversion ScanConversion(const store::Stmt& st) {
  DirectoryConversion c;
  c.VolumeID = st.Text(0);
  c.LogicalPath = st.Text(1);
  c.BackupPath = st.Text(2);
  c.DirectoryID = st.Text(3);
  c.Baseline = st.Int64(4);
  c.ApplyID = st.Text(5);
  c.ApplySeq = st.Int64(6);
  c.ApplyCreatedAt = st.Int64(7);
  c.FileID = st.Text(8);
  c.FileHash = st.Text(9);
  c.FileSize = st.Int64(10);
  c.FileVersion = st.Text(11);
  c.FileEtag = st.Text(12);
  return c;
}

// Removes a task's failure and its history rows that did not succeed.
Error DeleteTaskTrail(const Context& ctx, store::Tx& tx, const std::string& task) {
  BASE_RETURN_IF_ERROR(tx.Exec(ctx, "DELETE FROM sync_failures WHERE task_id = ?", {task}).error());
  return tx.Exec(ctx, "DELETE FROM sync_history WHERE task_id = ? AND status != 'success'", {task}).error();
}

Result<bool> Holds(const Context& ctx, store::Tx& tx, std::string_view sql, store::Args args) {
  BASE_TRY(auto st, tx.QueryRow(ctx, sql, args));
  return st.Bool(0);
}

}  // namespace

Error PendingApplyDAO::PrepareDirectoryConversion(const Context& ctx, const PendingApply& apply,
                                                  const dao::DirectoryConversion& c) const {
  Error err = db_->WithTxContext(ctx, [&](store::Tx& tx) -> Error {
    BASE_TRY(bool observed,
             Holds(ctx, tx,
                   "SELECT EXISTS (SELECT 1 FROM pending_applies WHERE apply_id = ?1 AND seq = ?2 AND created_at = ?3 "
                   "AND superseded_by_seq <= seq) AND " ORVEL_PULL_CURSOR("?4") " = ?5",
                   {apply.ApplyID, apply.Seq, apply.CreatedAt, apply.VolumeID, c.Baseline}));
    if (!observed) return base::NewError("conversion observation superseded");

    BASE_TRY(bool newerLedger,
             Holds(ctx, tx,
                   "SELECT EXISTS (SELECT 1 FROM file_index AS fi WHERE fi.volume_id = ?1 AND fi.logical_path = ?2 "
                   "AND (fi.last_seq > ?3 OR (?4 = 0 AND fi.last_seq > (SELECT COALESCE(pa.audit_observed_seq, 0) "
                   "FROM pending_applies AS pa WHERE pa.apply_id = ?5))))",
                   {apply.VolumeID, apply.LogicalPath, c.Baseline, apply.Seq, apply.ApplyID}));
    if (newerLedger) return base::NewError("directory conversion superseded by newer ledger");

    BASE_TRY(bool excluded, Holds(ctx, tx,
                                  "SELECT EXISTS (SELECT 1 FROM sync_excluded_roots AS x WHERE x.volume_id = ?1 "
                                  "AND " ORVEL_AT_OR_BELOW("x", "?2") ")",
                                  {apply.VolumeID, apply.LogicalPath}));
    if (excluded) return base::NewError("directory conversion contains excluded subtree");

    BASE_TRY(bool newerChild,
             Holds(ctx, tx,
                   "SELECT EXISTS (SELECT 1 FROM pending_applies AS pa WHERE pa.volume_id = ?1 "
                   "AND " ORVEL_BELOW("pa", "?2") " AND (pa.seq > ?3 OR pa.superseded_by_seq > pa.seq))",
                   {apply.VolumeID, apply.LogicalPath, c.Baseline}));
    if (newerChild) return base::NewError("directory conversion has newer child state");

    BASE_RETURN_IF_ERROR(tx.Exec(ctx,
                                 std::string("INSERT INTO directory_file_conversions(") + kConversionColumns +
                                     ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
                                 {c.VolumeID, c.LogicalPath, c.BackupPath, c.DirectoryID, c.Baseline, c.ApplyID,
                                  c.ApplySeq, c.ApplyCreatedAt, c.FileID, c.FileHash, c.FileSize, c.FileVersion,
                                  c.FileEtag})
                             .error());

    constexpr const char* kInsert =
        "INSERT INTO directory_file_conversion_rows(volume_id, logical_root, kind, row_key, updated_at, created_at, "
        "seq) ";
    const char* snapshots[] = {
        "SELECT ?1, ?2, 'index', t.logical_path, t.updated_at, 0, COALESCE(t.last_seq, 0) FROM file_index AS t "
        "WHERE t.volume_id = ?1 AND " ORVEL_AT_OR_BELOW("t", "?2"),
        "SELECT ?1, ?2, 'upload', t.op_id, t.updated_at, t.created_at, 0 FROM pending_uploads AS t "
        "WHERE t.volume_id = ?1 AND " ORVEL_AT_OR_BELOW("t", "?2"),
        "SELECT ?1, ?2, 'move', t.logical_path, t.expires_at, t.detected_at, 0 FROM pending_move_sources AS t "
        "WHERE t.volume_id = ?1 AND " ORVEL_AT_OR_BELOW("t", "?2"),
        "SELECT ?1, ?2, 'apply', t.apply_id, t.updated_at, t.created_at, t.seq FROM pending_applies AS t "
        "WHERE t.volume_id = ?1 AND " ORVEL_BELOW("t", "?2") " AND t.seq <= ?3",
    };
    for (const char* select : snapshots) {
      std::string sql = std::string(kInsert) + select;
      auto res = sql.find("?3") == std::string::npos ? tx.Exec(ctx, sql, {c.VolumeID, c.LogicalPath})
                                                     : tx.Exec(ctx, sql, {c.VolumeID, c.LogicalPath, c.Baseline});
      BASE_RETURN_IF_ERROR(res.error());
    }
    return {};
  });
  if (err) return Errorf("dao: prepare directory conversion {}: {}", Quote(apply.ApplyID), err);
  return {};
}

Error PendingApplyDAO::CleanupDirectoryConversion(const Context& ctx, const dao::DirectoryConversion& c) const {
  struct SnapshotRow {
    std::string kind, key;
    int64_t updatedAt = 0, createdAt = 0, seq = 0;
  };
  while (true) {
    bool done = false;
    Error err = db_->WithTxContext(ctx, [&](store::Tx& tx) -> Error {
      std::vector<SnapshotRow> rows;
      {
        BASE_TRY(auto st, tx.Query(ctx,
                                   "SELECT kind, row_key, updated_at, created_at, seq FROM "
                                   "directory_file_conversion_rows WHERE volume_id = ? AND logical_root = ? LIMIT ?",
                                   {c.VolumeID, c.LogicalPath, kCleanupBatch}));
        while (true) {
          BASE_TRY(bool row, st.Step());
          if (!row) break;
          rows.push_back({st.Text(0), st.Text(1), st.Int64(2), st.Int64(3), st.Int64(4)});
        }
      }
      if (rows.empty()) {
        done = true;
        return {};
      }
      for (const SnapshotRow& r : rows) {
        store::ExecResult res;
        if (r.kind == "index") {
          BASE_TRY(res, tx.Exec(ctx,
                                "DELETE FROM file_index WHERE volume_id = ? AND logical_path = ? AND updated_at = ? "
                                "AND COALESCE(last_seq, 0) = ?",
                                {c.VolumeID, r.key, r.updatedAt, r.seq}));
        } else if (r.kind == "upload") {
          BASE_TRY(res, tx.Exec(ctx,
                                "DELETE FROM pending_uploads WHERE volume_id = ? AND op_id = ? AND updated_at = ? "
                                "AND created_at = ?",
                                {c.VolumeID, r.key, r.updatedAt, r.createdAt}));
          if (res.rows_affected > 0) BASE_RETURN_IF_ERROR(DeleteTaskTrail(ctx, tx, "upload:" + r.key));
        } else if (r.kind == "move") {
          BASE_TRY(res, tx.Exec(ctx,
                                "DELETE FROM pending_move_sources WHERE volume_id = ? AND logical_path = ? "
                                "AND expires_at = ? AND detected_at = ?",
                                {c.VolumeID, r.key, r.updatedAt, r.createdAt}));
        } else if (r.kind == "apply") {
          BASE_TRY(res, tx.Exec(ctx,
                                "DELETE FROM pending_applies WHERE volume_id = ? AND apply_id = ? AND updated_at = ? "
                                "AND created_at = ? AND seq = ?",
                                {c.VolumeID, r.key, r.updatedAt, r.createdAt, r.seq}));
          if (res.rows_affected > 0) {
            BASE_RETURN_IF_ERROR(DeleteTaskTrail(ctx, tx, detail::ApplyHistoryTaskID(r.key, r.seq, r.createdAt)));
          }
        } else {
          return base::NewError("invalid conversion snapshot kind");
        }
        BASE_RETURN_IF_ERROR(tx.Exec(ctx,
                                     "DELETE FROM directory_file_conversion_rows WHERE volume_id = ? AND "
                                     "logical_root = ? AND kind = ? AND row_key = ?",
                                     {c.VolumeID, c.LogicalPath, r.kind, r.key})
                                 .error());
      }
      return {};
    });
    if (err) return Errorf("dao: cleanup directory conversion {}: {}", Quote(c.LogicalPath), err);
    if (done) return {};
  }
}

Error PendingApplyDAO::FinishDirectoryConversion(const Context& ctx, const dao::DirectoryConversion& c) const {
  auto r = db_->SQL().Exec(
      ctx, "DELETE FROM directory_file_conversions WHERE volume_id = ? AND logical_path = ? AND directory_id = ?",
      {c.VolumeID, c.LogicalPath, c.DirectoryID});
  if (!r.ok()) return Errorf("dao: finish directory conversion {}: {}", Quote(c.LogicalPath), r.error());
  return {};
}

Result<std::vector<dao::DirectoryConversion>> PendingApplyDAO::DirectoryConversions(const Context& ctx,
                                                                                    std::string_view volumeID) const {
  ReadDeadline dl(ctx, db_->clock());
  std::vector<dao::DirectoryConversion> out;
  auto run = [&]() -> Error {
    BASE_TRY(auto st, db_->ReadSQL().Query(dl.ctx,
                                           std::string("SELECT ") + kConversionColumns +
                                               " FROM directory_file_conversions WHERE volume_id = ?",
                                           {volumeID}));
    while (true) {
      BASE_TRY(bool row, st.Step());
      if (!row) return {};
      out.push_back(ScanConversion(st));
    }
  };
  if (Error err = run()) {
    return NormalizeReadSnapshotError(
        dl.ctx, Errorf("dao: directory conversions volume={}: {}", Quote(volumeID), err));
  }
  return out;
}

Result<dao::DirectoryConversion> PendingApplyDAO::DirectoryConversion(const Context& ctx, std::string_view volumeID,
                                                                      std::string_view logicalPath) const {
  ReadDeadline dl(ctx, db_->clock());
  auto st = db_->ReadSQL().QueryRow(dl.ctx,
                                    std::string("SELECT ") + kConversionColumns +
                                        " FROM directory_file_conversions WHERE volume_id = ? AND logical_path = ?",
                                    {volumeID, logicalPath});
  if (!st.ok()) {
    if (base::Is(st.error(), store::ErrNoRows) && !dl.ctx.Err()) return ErrNotFound;
    return NormalizeReadSnapshotError(
        dl.ctx, Errorf("dao: directory conversion {}: {}", Quote(logicalPath), st.error()));
  }
  return ScanConversion(*st);
}

Result<DirectoryBackupInfo> PendingApplyDAO::DirectoryBackup(std::string_view applyID, int64_t seq) const {
  ReadDeadline dl(db_->clock());
  auto st = db_->ReadSQL().QueryRow(
      dl.ctx,
      "SELECT backup_path, upload_op_id, upload_updated_at FROM apply_directory_backups WHERE apply_id = ? AND seq <= ?",
      {applyID, seq});
  if (!st.ok()) {
    if (base::Is(st.error(), store::ErrNoRows) && !dl.ctx.Err()) return DirectoryBackupInfo{};
    return NormalizeReadSnapshotError(dl.ctx,
                                              Errorf("dao: directory backup {}: {}", Quote(applyID), st.error()));
  }
  return DirectoryBackupInfo{st->Text(0), st->Text(1), st->Int64(2)};
}

Result<bool> PendingApplyDAO::InsertAuditTypeMismatch(const Context& ctx, const PendingApply& row,
                                                      const model::FileIndex& observed, int64_t baseline) const {
  auto run = [&]() -> Result<bool> {
    auto pool = db_->SQL();
    BASE_TRY(auto st,
             pool.Prepare(ctx,
                          std::string("INSERT INTO pending_applies(") + detail::kPendingApplyColumns +
                              ", audit_observed_seq) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
                              "?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22 WHERE EXISTS (SELECT 1 FROM file_index "
                              "AS fi WHERE fi.volume_id = ?2 AND fi.logical_path = ?7 AND fi.kind = ?23 AND "
                              "fi.state = ?24 AND fi.updated_at = ?25 AND COALESCE(fi.last_seq, 0) <= ?22) AND " ORVEL_PULL_CURSOR(
                                  "?2") " = ?22 ON CONFLICT DO NOTHING"));
    BASE_RETURN_IF_ERROR(detail::BindPendingApply(st, row));
    BASE_RETURN_IF_ERROR(st.Bind(22, baseline));
    BASE_RETURN_IF_ERROR(st.Bind(23, observed.Kind));
    BASE_RETURN_IF_ERROR(st.Bind(24, observed.State));
    BASE_RETURN_IF_ERROR(st.Bind(25, observed.UpdatedAt));
    BASE_TRY(auto res, st.Run());
    return res.rows_affected > 0;
  };
  auto inserted = run();
  if (!inserted.ok()) return Errorf("dao: audit type mismatch {}: {}", Quote(row.ApplyID), inserted.error());
  return *inserted;
}

Result<bool> PendingApplyDAO::RetireFileDirectoryConflict(const Context& ctx, const PendingApply& apply,
                                                          int64_t baseline) const {
  if (apply.Kind != "file" || apply.State != "error" || apply.Seq > baseline) return false;
  bool changed = false;
  Error err = db_->WithTxContext(ctx, [&](store::Tx& tx) -> Error {
    BASE_TRY(auto res, tx.Exec(ctx,
                               "DELETE FROM pending_applies WHERE apply_id = ?1 AND volume_id = ?2 "
                               "AND logical_path = ?3 AND seq = ?4 AND created_at = ?5 AND updated_at = ?6 AND op = ?7 "
                               "AND retry_count = ?8 AND error = ?9 AND kind = 'file' AND state = 'error' "
                               "AND superseded_by_seq <= seq AND " ORVEL_PULL_CURSOR("?2") " = ?10",
                               {apply.ApplyID, apply.VolumeID, apply.LogicalPath, apply.Seq, apply.CreatedAt,
                                apply.UpdatedAt, apply.Op, apply.RetryCount, apply.Error, baseline}));
    if (res.rows_affected == 0) return {};
    BASE_RETURN_IF_ERROR(tx.Exec(ctx,
                                 "DELETE FROM file_index WHERE volume_id = ? AND logical_path = ? AND kind = 'file' "
                                 "AND state IN ('clean', 'deleted_local') AND COALESCE(last_seq, 0) <= ?",
                                 {apply.VolumeID, apply.LogicalPath, apply.Seq})
                             .error());
    BASE_RETURN_IF_ERROR(
        DeleteTaskTrail(ctx, tx, detail::ApplyHistoryTaskID(apply.ApplyID, apply.Seq, apply.CreatedAt)));
    changed = true;
    return {};
  });
  if (err) return Errorf("dao: retire directory-conflicting apply {}: {}", Quote(apply.ApplyID), err);
  return changed;
}

Result<bool> PendingApplyDAO::ResumeFileDirectory(const Context& ctx, const PendingApply& apply, int64_t baseline,
                                                  int64_t nowMs) const {
  BASE_TRY(int64_t cursor, AuditBaseline(ctx, apply.VolumeID));
  if (cursor != baseline || apply.Seq > baseline) return false;
  return ResumeAfterAncestorRepair(ctx, apply, nowMs);
}

#undef ORVEL_PULL_CURSOR

}  // namespace orveldrive::dao
