// A remote file whose local path is a real directory. Unless the remote side
// also holds a directory there, the directory is moved whole into the
// conflict area and the downloaded file is installed in its place. Each
// durable step is journaled in the ledger first, so a crash anywhere is
// rolled forward or back by RecoverDirectoryConversion at the next start.
#include <cerrno>

#include "base/crypto.h"
#include "base/failpoint.h"
#include "orvel-drive/client/core/applier/applier.h"
#include "orvel-drive/client/core/applier/internal.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/dao/dao.h"

namespace orveldrive::applier {

using namespace internal;

namespace {

// The key is private to this file, so a context can get the mark only through
// WithSubtreeConversion.
const base::ContextKey<bool> kSubtreeConversionKey;

// A context without the mark gives a null pointer, which counts as false. ApplyFileOverDirectory
// then refuses to touch the directory.
bool HasSubtreeConversion(const base::Context& ctx) {
  const bool* mark = ctx.Value(kSubtreeConversionKey);
  return mark != nullptr && *mark;
}

const Result kConversionSuperseded{.Done = true, .NoOp = true, .Reason = "conversion superseded"};

}  // namespace

// The probe answers whether the remote side holds a directory at a logical path. It is required
// for conversion: without it ApplyFileOverDirectory returns ErrFileTargetIsDirectory even when the
// context is marked.
Applier& Applier::WithRemoteDirectory(RemoteDirectoryFunc probe) {
  remote_directory_ = std::move(probe);
  return *this;
}
// The callback gets true once a conversion record is stored and false once that record is gone.
// After a failure that leaves the record in place, no false is sent.
Applier& Applier::WithConversionState(std::function<void(const std::string&, bool)> state) {
  conversion_state_ = std::move(state);
  return *this;
}
// Called only when recovery itself commits the interrupted conversion, with the pending row that
// was committed. A rollback does not call it.
Applier& Applier::WithConversionRecovered(std::function<void(const model::PendingApply&)> recovered) {
  conversion_recovered_ = std::move(recovered);
  return *this;
}

void Applier::SetConversionState(const std::string& logical_path, bool active) {
  if (conversion_state_) conversion_state_(logical_path, active);
}

base::Context Applier::WithSubtreeConversion(const base::Context& ctx) {
  return base::WithValue(ctx, kSubtreeConversionKey, true);
}

// Only a file row that puts content at the path qualifies, so a delete or a directory row gives
// false. Lstat does not follow links, so a symlink to a directory is no directory here, and a
// failed Lstat also gives false.
bool Applier::NeedsSubtreeConversion(const model::PendingApply& pa) {
  if (pa.Kind != "file") return false;
  if (pa.Op != "upsert" && pa.Op != "restore" && pa.Op != "move") return false;
  auto fi = fs_->Lstat(mapper_->ToLocal(pa.LogicalPath));
  return fi && fi->IsDir();
}

// Looks at the path alone, whatever the row's kind or operation. The root is checked first, so
// that its failure is returned as an error before an ENOENT below can be read as "no directory".
base::Result<bool> Applier::DirectoryTargetExists(const model::PendingApply& pa) {
  BASE_RETURN_IF_ERROR(RequireFreshHealthyRoot());
  auto fi = fs_->Lstat(mapper_->ToLocal(pa.LogicalPath));
  if (!fi) {
    if (base::ErrnoOf(fi.error()) == ENOENT) return false;
    return base::Errorf("applier: inspect retained directory: {}", fi.error());
  }
  return fi->IsDir();
}

// A missing target is fine for a file. If Lstat fails in another way, a root failure is reported
// in preference to the Lstat error, since it is the broader cause.
base::Error Applier::CheckFileTarget(const std::string& to) {
  auto fi = fs_->Lstat(to);
  if (!fi) {
    if (Missing(fi.error())) return {};
    BASE_RETURN_IF_ERROR(RequireFreshHealthyRoot());
    return base::Errorf("applier: inspect file target: {}", fi.error());
  }
  if (fi->IsDir()) return ErrFileTargetIsDirectory;
  return {};
}

// Asks the remote side twice, before and after the download, and converts only if both answers say
// there is no directory. Nothing local is moved before WithDownloadedMutation runs the conversion
// callback.
Outcome Applier::ApplyFileOverDirectory(const base::Context& ctx, const model::PendingApply& pa,
                                        const std::string& dst) {
  if (!HasSubtreeConversion(ctx) || !remote_directory_) return Fail("", ErrFileTargetIsDirectory);
  if (base::Error err = RequireFreshHealthyRoot()) return Fail("", err);
  // Read before the first probe and the download, then stored in the conversion record. The value
  // therefore predates whatever changes while the file is being fetched.
  auto baseline = applies_.AuditBaseline(ctx, volume_id_);
  if (!baseline) return Fail("", baseline.error());
  auto remote_dir = remote_directory_(ctx, pa.LogicalPath);
  if (!remote_dir) return Fail("", remote_dir.error());
  if (*remote_dir) return KeepRemoteDirectory(pa, dst);

  auto res = Download(ctx, pa);
  if (!res) {
    const base::Error& err = res.error();
    // A paused download is not a failure: the row is reported as deferred, and neither the
    // directory nor the ledger is changed here.
    if (base::Is(err, ErrDownloadPaused)) return Ok({.Deferred = true});
    // The object no longer exists remotely, so there is nothing to install. The pending row is
    // cleared and the local directory stays where it is.
    if (base::Is(err, ErrObjectNotFound)) {
      return WithCurrentMutation(pa, [&]() -> Outcome {
        if (base::Error derr = applies_.DeleteApplied(pa)) return Failed("clear obsolete apply failed: ", derr);
        return Ok({.Done = true, .NoOp = true, .Reason = "obsolete remote file"});
      });
    }
    return Fail("", err);
  }
  // A remote directory may have appeared while the download ran. Both a failed probe and a
  // positive answer give up the downloaded file, so the temp is removed and released before the
  // two cases part.
  auto again = remote_directory_(ctx, pa.LogicalPath);
  if (!again || *again) {
    RemoveTemp(res->TmpPath, "[applier] remove conversion temp after remote directory probe");
    ReleaseTempWith(*dl_, res->TmpPath);
    if (!again) return Fail("", again.error());
    return KeepRemoteDirectory(pa, dst);
  }
  return WithDownloadedMutation(pa, res->TmpPath, kConversionSuperseded,
                                [&] { return ConvertFileOverDirectory(ctx, pa, dst, *res, *baseline); });
}

// Settles the row without installing the file, using the same path as a file delete that finds a
// directory. A false return from RetainDirectoryOnFileDelete means the directory could not be kept
// as expected, so the row fails. The reason is replaced only on success, leaving an error outcome
// as it was.
Outcome Applier::KeepRemoteDirectory(const model::PendingApply& pa, const std::string& dst) {
  return WithCurrentMutation(pa, [&]() -> Outcome {
    Outcome out;
    if (!RetainDirectoryOnFileDelete(pa, dst, &out)) {
      return Fail("", base::NewError("applier: directory changed after remote probe"));
    }
    if (out.err) return out;
    out.result.Reason = "remote directory takes precedence over ordinary object";
    return out;
  });
}

// Picks a new path in the conflict area; the random UUID in the tag keeps repeated conversions of
// one path apart. Optional abilities of the mapper and the file system are found by dynamic_cast.
// A conflict root is prepared from up to 100 candidates only if none is selected and the file
// system can prepare one; otherwise the mapper picks the path itself.
base::Result<std::string> Applier::DirectoryBackupPath(const model::PendingApply& pa) {
  if (auto* u = dynamic_cast<UnavailableConflictRootMapper*>(mapper_.get()); u && u->ConflictRootUnavailable()) {
    return base::NewError("conflict backup directory is unavailable");
  }
  BASE_TRY(std::string uuid, base::NewUUIDv4());
  const std::string tag = "directory-" + uuid;
  auto* roots = dynamic_cast<ConflictRootMapper*>(mapper_.get());
  auto* selected = dynamic_cast<SelectedConflictRootMapper*>(mapper_.get());
  auto* preparer = dynamic_cast<ConflictRootPreparer*>(fs_.get());
  if (roots && (!selected || !selected->HasSelectedConflictRoot()) && preparer) {
    BASE_TRY(std::string root, preparer->PrepareConflictRoot(roots->ConflictRootCandidates(100)));
    return roots->ConflictCopyPathInRoot(pa.LogicalPath, tag, root);
  }
  return mapper_->ConflictCopyPath(pa.LogicalPath, tag);
}

// Runs in a fixed order: record, move, ledger cleanup, install, commit. An error after the record
// is stored leaves the record for recovery, except when the move failed and the backup path does
// not hold the directory.
Outcome Applier::ConvertFileOverDirectory(const base::Context& ctx, const model::PendingApply& pa,
                                          const std::string& dst, const DownloadResult& res, int64_t baseline) {
  if (base::Error err = ctx.Err()) return Fail("", err);
  if (base::Error err = RequireFreshHealthyRoot()) return Fail("", err);
  // The identity is read once and handed to the mover, which lets it refuse if another directory
  // has taken the path since. An empty ID is rejected below, because neither the move nor recovery
  // could then tell which directory is meant.
  const std::string id = fs_->PlatformFileID(dst);
  auto fi = fs_->Lstat(dst);
  if (!fi) return Fail("", fi.error());
  if (!fi->IsDir() || id.empty()) return Fail("", base::NewError("applier: directory target changed during download"));
  auto* mover = dynamic_cast<DirectoryMover*>(fs_.get());
  if (!mover) return Fail("", base::NewError("applier: safe directory move unsupported"));
  auto backup = DirectoryBackupPath(pa);
  if (!backup) return Fail("", backup.error());

  dao::DirectoryConversion rec;
  rec.VolumeID = volume_id_;
  rec.LogicalPath = pa.LogicalPath;
  rec.BackupPath = *backup;
  rec.DirectoryID = id;
  rec.Baseline = baseline;
  // ID, sequence and creation time together pin down the exact pending row. Recovery commits only
  // if all three still match, so a row that was replaced in the meantime is not marked as applied.
  rec.ApplyID = pa.ApplyID;
  rec.ApplySeq = pa.Seq;
  rec.ApplyCreatedAt = pa.CreatedAt;
  // Taken from the temp file before the install. Recovery looks for this same ID at the target
  // path to tell the installed file from one that someone else put there.
  rec.FileID = fs_->PlatformFileID(res.TmpPath);
  rec.FileHash = res.Hash;
  rec.FileSize = res.Size;
  // The download may come without a hash, but recovery compares both hash and size. They are then
  // computed from the temp file, and the conversion stops before anything is recorded if that
  // fails.
  if (rec.FileHash.empty()) {
    auto fp = fs_->LocalFingerprint(res.TmpPath);
    if (!fp || !fp->exists || fp->hash.empty() || rec.FileID.empty()) {
      return Fail("", base::Errorf("applier: inspect conversion download: {}", fp ? base::Error() : fp.error()));
    }
    rec.FileHash = fp->hash;
    rec.FileSize = fp->size;
  }
  if (rec.FileID.empty()) return Fail("", base::Errorf("applier: inspect conversion download: {}", base::Error()));
  rec.FileVersion = res.ZorbVersionID;
  rec.FileEtag = res.ETag;

  ORVEL_FAILPOINT("applier.conversion.deciding");
  // The record must be stored before the move. After a crash in between, recovery finds the
  // directory still in place and drops the record; in the reverse order, a moved directory would
  // have no entry saying where it went.
  if (base::Error err = applies_.PrepareDirectoryConversion(ctx, pa, rec)) return Fail("", err);
  ORVEL_FAILPOINT("applier.conversion.recorded");
  SetConversionState(pa.LogicalPath, true);

  if (base::Error err = mover->MoveDirectoryNoReplace(dst, rec.BackupPath, id)) {
    // Nothing was moved when the backup path does not hold our directory:
    // the record would only point recovery at a backup that never existed
    // and keep the subtree blocked, so it goes now.
    if (fs_->PlatformFileID(rec.BackupPath) != id) {
      // The state is cleared only if the record was really deleted. If the delete fails, the
      // record still exists and the path stays marked as converting.
      if (base::Error fin = applies_.FinishDirectoryConversion(ctx, rec)) {
        logs::Warnf("[applier] drop unused directory conversion record path={}: {}", pa.LogicalPath, fin);
      } else {
        SetConversionState(pa.LogicalPath, false);
      }
    }
    return Fail("", err);
  }
  ORVEL_FAILPOINT("applier.conversion.moved");
  // The ledger cleanup below must not run unless the backup path is confirmed to hold this very
  // directory. Otherwise the record stays and recovery decides.
  if (fs_->PlatformFileID(rec.BackupPath) != id) {
    return Fail("", base::NewError("applier: moved directory identity unavailable"));
  }
  if (base::Error err = applies_.CleanupDirectoryConversion(ctx, rec)) return Fail("", err);
  ORVEL_FAILPOINT("applier.conversion.cleaned");

  if (base::Error err = RequireFreshHealthyRoot()) return Fail("", err);
  // Something may have been created at the path since the move. Only a clear "missing" lets the
  // install go on; an existing entry or an unreadable path stops it.
  auto gone = fs_->Lstat(dst);
  if (gone || !Missing(gone.error())) {
    return Fail("", base::Errorf("applier: directory target recreated before file install: {}",
                                 gone ? base::Error() : gone.error()));
  }
  // From here each exit must end the own write with either AbortOwnWrite or CommitOwnWrite.
  BeginOwnWrite(dst);
  auto* installer = dynamic_cast<NoReplaceInstaller*>(fs_.get());
  if (!installer) {
    AbortOwnWrite(dst);
    return Fail("", base::NewError("applier: no-replace file install unsupported"));
  }
  // Installing without replacing covers the gap after the Lstat above: an entry created in that
  // moment makes the install fail instead of being overwritten.
  if (base::Error err = installer->InstallFileNoReplace(res.TmpPath, dst)) {
    AbortOwnWrite(dst);
    return Fail("", err);
  }
  ORVEL_FAILPOINT("applier.conversion.installed");
  const std::string file_id = fs_->PlatformFileID(dst);
  const int64_t mtime = fs_->LocalMtimeNs(dst);
  // The copy carries the hash and size from the record, because those in the download result may
  // have been empty.
  DownloadResult committed = res;
  committed.Hash = rec.FileHash;
  committed.Size = rec.FileSize;
  // The file's new state and the removal of the record share one transaction. If it fails, the
  // record remains beside the installed file, which is the situation RollForwardConversion
  // completes.
  base::Error err = db_->WithTx([&](store::Tx& tx) -> base::Error {
    BASE_RETURN_IF_ERROR(CommitUpsertState(tx, pa, dst, committed, file_id, mtime, "clean", rec.BackupPath));
    return tx
        .Exec("DELETE FROM directory_file_conversions WHERE volume_id=? AND logical_path=? AND directory_id=?",
              {volume_id_, pa.LogicalPath, id})
        .error();
  });
  // The installed file is left in place here, as is the directory in its backup.
  if (err) {
    AbortOwnWrite(dst);
    return Fail("", err);
  }
  ORVEL_FAILPOINT("applier.conversion.committed");
  CommitOwnWrite(dst, file_id, mtime);
  SetConversionState(pa.LogicalPath, false);
  logs::Infof("[applier] directory moved to Conflict, remote file installed: path={} backup={}", pa.LogicalPath,
              rec.BackupPath);
  return Ok({.Done = true, .Conflict = true, .Reason = "local directory preserved in Conflict; remote file applied"});
}

// Drops the record and moves nothing on disk: a directory already in the conflict area stays
// there. The state is cleared after the delete succeeds, so a failed delete keeps the path marked.
base::Error Applier::RollBackConversion(const base::Context& ctx, const dao::DirectoryConversion& rec) {
  BASE_RETURN_IF_ERROR(applies_.FinishDirectoryConversion(ctx, rec));
  SetConversionState(rec.LogicalPath, false);
  return {};
}

// Decides by file identities, not by names, how far the conversion got. An error return keeps the
// record, so the same decision can be tried again later.
base::Error Applier::RecoverDirectoryConversion(const base::Context& ctx, const dao::DirectoryConversion& rec) {
  BASE_RETURN_IF_ERROR(RequireFreshHealthyRoot());
  const std::string local = mapper_->ToLocal(rec.LogicalPath);
  const std::string path_id = fs_->PlatformFileID(local);
  auto backup = fs_->Lstat(rec.BackupPath);
  // The directory is still at its path. With nothing at the backup path, or something with another
  // ID, the move never happened and the record can go. A backup that cannot be inspected falls
  // through to the error below.
  if (path_id == rec.DirectoryID) {
    if (!backup && Missing(backup.error())) return RollBackConversion(ctx, rec);
    if (backup && fs_->PlatformFileID(rec.BackupPath) != rec.DirectoryID) return RollBackConversion(ctx, rec);
  }
  if (!backup) return base::Errorf("applier: directory recovery backup unavailable: {}", backup.error());
  if (!backup->IsDir() || fs_->PlatformFileID(rec.BackupPath) != rec.DirectoryID) {
    return base::NewError("applier: directory recovery backup identity changed");
  }
  // The crash may have come before or after this step in the conversion, so it is run again here
  // before the ledger is brought up to date.
  BASE_RETURN_IF_ERROR(applies_.CleanupDirectoryConversion(ctx, rec));
  bool committed = false;
  BASE_RETURN_IF_ERROR(RollForwardConversion(ctx, rec, local, &committed));
  if (committed) return {};
  // The file is not there as recorded, or its row moved on: the row (or
  // its newer state) is applied again normally; an installed file stays.
  return RollBackConversion(ctx, rec);
}

// Leaves committed false and returns no error when the facts do not match the record, which tells
// the caller to roll back. A returned error means the question could not be settled, and the
// record is kept.
base::Error Applier::RollForwardConversion(const base::Context& ctx, const dao::DirectoryConversion& rec,
                                           const std::string& local, bool* committed) {
  // Without the check for an empty ID, a record lacking one could match a path for which no ID can
  // be read.
  if (rec.FileID.empty() || fs_->PlatformFileID(local) != rec.FileID) return {};
  // The same ID is not enough, since the file may have been edited in place after the install.
  // Size and hash must also match before it is committed as clean.
  BASE_TRY(LocalFingerprintResult fp, fs_->LocalFingerprint(local));
  if (!fp.exists || fp.size != rec.FileSize || fp.hash != rec.FileHash) return {};
  auto row = applies_.Get(rec.ApplyID);
  if (!row) {
    if (row.error() == dao::ErrNotFound) return {};
    return row.error();
  }
  // For example, a row with Seq 12 and SupersededBySeq 20 has a newer state to apply, so the old
  // one is not committed over it.
  if (row->Seq != rec.ApplySeq || row->CreatedAt != rec.ApplyCreatedAt || row->SupersededBySeq > row->Seq) return {};
  const model::PendingApply pa = *row;
  // The flag is set inside the callback after the transaction succeeds. An outcome without an
  // error is therefore not enough to count as committed, as the callback may not have run.
  Outcome out = WithCurrentMutation(pa, [&]() -> Outcome {
    if (base::Error err = ctx.Err()) return Fail("", err);
    // The temp path is empty because the file is already installed; the version and ETag come from
    // the record.
    DownloadResult res{"", fp.size, fp.hash, rec.FileVersion, rec.FileEtag};
    base::Error err = db_->WithTx([&](store::Tx& tx) -> base::Error {
      BASE_RETURN_IF_ERROR(
          CommitUpsertState(tx, pa, local, res, rec.FileID, fs_->LocalMtimeNs(local), "clean", rec.BackupPath));
      return tx
          .Exec("DELETE FROM directory_file_conversions WHERE volume_id=? AND logical_path=?",
                {volume_id_, rec.LogicalPath})
          .error();
    });
    if (err) return Fail("", err);
    *committed = true;
    return Ok({.Done = true, .Conflict = true});
  });
  if (out.err) return out.err;
  if (!*committed) return {};
  SetConversionState(rec.LogicalPath, false);
  logs::Infof("[applier] interrupted directory conversion committed: path={} backup={}", rec.LogicalPath,
              rec.BackupPath);
  // Called last, after the record is gone and the path is no longer marked as converting.
  if (conversion_recovered_) conversion_recovered_(pa);
  return {};
}

}  // namespace orveldrive::applier
