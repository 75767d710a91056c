// The file/directory clashes that upserts and deletes meet: a remote
// directory over a local file, and a remote file deletion over a local
// directory.
#include <cerrno>

#include "base/clock.h"
#include "orvel-drive/client/core/applier/applier.h"
#include "orvel-drive/client/core/applier/internal.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/dao/pending_upload.h"

namespace orveldrive::applier {

using namespace internal;

// Returns true when the delete has been dealt with here, failures included, and `*out` then holds
// the outcome. False leaves `*out` untouched and means the caller still has a delete to do: `dst`
// is missing or is not a directory. The directory itself is never touched; just the ledger rows
// change.
bool Applier::RetainDirectoryOnFileDelete(const model::PendingApply& pa, const std::string& dst, Outcome* out) {
  if (base::Error err = RequireHealthyRoot()) {
    *out = Fail("", err);
    return true;
  }
  auto fi = fs_->Lstat(dst);
  if (!fi) {
    if (Missing(fi.error())) return false;
    // A root that has gone bad may be why the lstat failed, so its error is reported ahead of the
    // lstat error.
    base::Error root = RequireFreshHealthyRoot();
    *out = Fail("", root ? root : base::Errorf("applier: inspect file delete target: {}", fi.error()));
    return true;
  }
  if (!fi->IsDir()) return false;
  if (base::Error root = RequireFreshHealthyRoot()) {
    *out = Fail("", root);
    return true;
  }
  base::Error err = db_->WithTx([&](store::Tx& tx) -> base::Error {
    // The conditions spare a directory's row, rows in other states and rows from a newer change:
    // with Seq 10, a row at last_seq 12 stays, while one at 10 or with a null last_seq goes.
    // Sharing a transaction with the pending row's removal keeps a failure from leaving half of
    // the work recorded.
    BASE_RETURN_IF_ERROR(tx.Exec("DELETE FROM file_index WHERE volume_id=? AND logical_path=?\n"
                                 "AND kind='file' AND state IN ('clean','deleted_local') AND COALESCE(last_seq,0)<=?",
                                 {volume_id_, pa.LogicalPath, pa.Seq})
                             .error());
    return tx.Exec(dao::kDeleteAppliedPendingApplySQL, {pa.ApplyID, pa.Seq}).error();
  });
  if (err) {
    *out = Fail("", base::Errorf("applier: retain directory on file delete: {}", err));
    return true;
  }
  *out = Ok({.Done = true, .NoOp = true, .Reason = "file tombstone does not delete directory container"});
  return true;
}

// Clears the way for a directory at `dst` but does not make it; `*created` tells the caller that
// nothing stands there now. A regular file is copied, the copy recorded in the ledger, both
// compared, and only then is the file removed. The outputs are set only on success.
base::Error Applier::PrepareDirectoryTarget(const model::PendingApply& pa, const std::string& dst,
                                            DirectoryBackup* backup, bool* created) {
  // A row with Seq 0 must prove its authority again before it may displace a local file; an
  // excluded source or a lost authority makes it obsolete.
  if (pa.Seq == 0) {
    if (excluded_path_ && !pa.AncestorRepairSource.empty() && excluded_path_(pa.AncestorRepairSource)) {
      return ErrAncestorRepairObsolete;
    }
    BASE_TRY(bool authorised, applies_.ValidateAncestorAuthority(pa));
    if (!authorised) return ErrAncestorRepairObsolete;
  }
  BASE_RETURN_IF_ERROR(RequireHealthyRoot());
  auto recorded = applies_.DirectoryBackup(pa.ApplyID, pa.Seq);
  if (!recorded) return base::Errorf("applier: read directory recovery: {}", recorded.error());

  auto fi = fs_->Lstat(dst);
  if (!fi && !Missing(fi.error())) {
    BASE_RETURN_IF_ERROR(RequireFreshHealthyRoot());
    return base::Errorf("applier: inspect directory target: {}", fi.error());
  }
  // This is also where a retry lands after an earlier attempt removed the file. The recorded
  // backup is handed on so that the commit still learns of it, but only if the copy is still a
  // regular file on disk.
  if (!fi || fi->IsDir()) {
    *created = !fi;
    if (!recorded->BackupPath.empty()) {
      auto b = fs_->Lstat(recorded->BackupPath);
      if (!b || !b->IsRegular()) {
        return base::Errorf("applier: directory recovery backup unavailable: {}", b ? base::Error() : b.error());
      }
      BASE_RETURN_IF_ERROR(RequireFreshHealthyRoot());
    }
    *backup = DirectoryBackup{recorded->BackupPath, recorded->UploadOpID, recorded->UploadUpdatedAt};
    return {};
  }
  if (!fi->IsRegular()) {
    return base::NewError("applier: directory target is not a regular file: " + ModeText(*fi));
  }
  BASE_RETURN_IF_ERROR(RequireFreshHealthyRoot());
  BASE_TRY(Backup copy, BackupLocalVersion(dst, pa, false));
  DirectoryBackup made{copy.path, "", 0};
  // Recorded before the file is removed, so a crash in between cannot lose track of the copy. The
  // queued upload's id and update time are kept as a snapshot for CommitDirectoryTarget; with no
  // upload queued, the id stays empty and the commit skips that step.
  base::Error err = db_->WithTx([&](store::Tx& tx) -> base::Error {
    auto up = tx.QueryRow("SELECT op_id, updated_at FROM pending_uploads WHERE volume_id = ? AND logical_path = ?",
                          {volume_id_, pa.LogicalPath});
    if (up) {
      made.op_id = up->Text(0);
      made.updated_at = up->Int64(1);
    } else if (up.error() != store::ErrNoRows) {
      return up.error();
    }
    up = store::Stmt();
    return tx
        .Exec("INSERT INTO apply_directory_backups(apply_id, seq, backup_path, upload_op_id, upload_updated_at)\n"
              "VALUES (?, ?, ?, ?, ?) ON CONFLICT(apply_id) DO UPDATE SET seq=excluded.seq,\n"
              "backup_path=excluded.backup_path, upload_op_id=excluded.upload_op_id, "
              "upload_updated_at=excluded.upload_updated_at",
              {pa.ApplyID, pa.Seq, made.path, made.op_id, made.updated_at})
        .error();
  });
  if (err) return base::Errorf("applier: persist directory recovery: {}", err);
  // Device and inode reveal a save that renamed a new file over the old one. A rewrite in place
  // keeps both, which is why the hashes are compared next.
  auto again = fs_->Lstat(dst);
  if (!again || !again->IsRegular() || again->dev != fi->dev || again->ino != fi->ino) {
    return base::Errorf("applier: directory target changed during backup: {}", again ? base::Error() : again.error());
  }
  auto s = fs_->LocalFingerprint(dst);
  auto c = fs_->LocalFingerprint(made.path);
  // An empty hash is refused, since two empty hashes would compare equal and prove nothing.
  if (!s || !c || !s->exists || !c->exists || s->hash.empty() || s->hash != c->hash || s->size != c->size) {
    return base::Errorf("applier: directory target/backup changed: source={} backup={}", s ? base::Error() : s.error(),
                        c ? base::Error() : c.error());
  }
  BASE_RETURN_IF_ERROR(RequireFreshHealthyRoot());
  ORVEL_FAILPOINT("applier.directory_target.verified");
  // Passes the stat taken before the hashing, not a newer one, so the removal is tied to the file
  // that was verified.
  if (base::Error rm = RemoveUnchanged(dst, LocalView{true, *again})) {
    return base::Errorf("applier: remove backed-up directory target: {}", rm);
  }
  BASE_RETURN_IF_ERROR(RequireFreshHealthyRoot());
  *backup = made;
  *created = true;
  return {};
}

// Runs in the caller's transaction, so the repair record, the upload's removal and the directory's
// state stand or fall together. An empty backup path means no file was displaced.
base::Error Applier::CommitDirectoryTarget(store::Tx& tx, const model::PendingApply& pa, const std::string& dst,
                                           const DirectoryBackup& backup, const std::string& file_id,
                                           int64_t mtime_ns) {
  // Without a file id the repair cannot be recorded, but the directory is still committed.
  if (!backup.path.empty() && file_id.empty()) {
    logs::Warnf(
        "[applier] directory repaired without file identity; automatic child recovery unavailable volume={} seq={}",
        volume_id_, pa.Seq);
  }
  if (!backup.path.empty() && !file_id.empty()) {
    auto r = tx.Exec(
        "INSERT INTO repaired_directories(volume_id,logical_path,file_id,repaired_at)\n"
        "VALUES(?,?,?,?) ON CONFLICT(volume_id,logical_path) DO UPDATE SET "
        "file_id=excluded.file_id,repaired_at=excluded.repaired_at",
        {volume_id_, pa.LogicalPath, file_id, base::UnixMillis(base::SystemClock().Now())});
    if (!r) return base::Errorf("applier: record repaired directory: {}", r.error());
  }
  if (!backup.op_id.empty()) {
    BASE_RETURN_IF_ERROR(
        dao::DeletePendingUploadSnapshotTx(tx, volume_id_, pa.LogicalPath, backup.op_id, backup.updated_at));
  }
  // A directory has no downloaded content, so the result carries just the version id, or an empty
  // string when the row has none.
  DownloadResult res{"", 0, "", pa.ZorbVersionID.value_or(""), ""};
  return CommitUpsertState(tx, pa, dst, res, file_id, mtime_ns, "clean", backup.path);
}

}  // namespace orveldrive::applier
