#include <cerrno>
#include <optional>

#include "base/failpoint.h"
#include "base/text.h"
#include "orvel-drive/client/core/applier/applier.h"
#include "orvel-drive/client/core/applier/internal.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/dao/pending_upload.h"

namespace orveldrive::applier {

using namespace internal;

namespace {

const Result kDownloadSuperseded{.Done = true, .NoOp = true, .Reason = "download superseded by newer pending state"};
const Result kObsoleteSuperseded{.Done = true, .NoOp = true, .Reason = "obsolete apply superseded by newer pending state"};
const Result kUnindexedDownloadSuperseded{
    .Done = true, .NoOp = true, .Conflict = true, .Reason = "download superseded by newer pending state"};
const Result kUnindexedObsoleteSuperseded{
    .Done = true, .NoOp = true, .Conflict = true, .Reason = "obsolete apply superseded by newer pending state"};
const Result kDirtyDownloadSuperseded = kUnindexedDownloadSuperseded;
const Result kDirtyObsoleteSuperseded{
    .Done = true, .NoOp = true, .Conflict = true, .Reason = "obsolete dirty apply superseded by newer pending state"};
const Result kRemoteGone{.Done = true, .NoOp = true, .Reason = "remote object gone, obsolete change event dropped"};

// How often a replace puts a local version back while saves keep landing
// between its swaps; past that, what came out last is left to the caller.
constexpr int kMaxReplaceSwapBacks = 8;

DownloadSpec SpecOf(const std::string& volume_id, const model::PendingApply& pa) {
  DownloadSpec s;
  s.VolumeID = volume_id;
  s.LogicalPath = pa.LogicalPath;
  s.ZorbVersionID = pa.ZorbVersionID.value_or("");
  s.ExpectSize = pa.Size.value_or(0);
  s.ExpectHash = pa.ContentHash.value_or("");
  s.InitialSyncRunID = pa.InitialSyncRunID;
  s.PendingSeq = pa.Seq;
  return s;
}

}  // namespace

base::Result<DownloadResult> Applier::Download(const base::Context& ctx, const model::PendingApply& pa) {
  return DownloadWith(*dl_, ctx, SpecOf(volume_id_, pa));
}

Outcome Applier::ApplyUpsert(const base::Context& ctx, const model::PendingApply& pa) {
  return ApplyUpsertAt(ctx, pa, mapper_->ToLocal(pa.LogicalPath));
}

Outcome Applier::ApplyUpsertAt(const base::Context& ctx, const model::PendingApply& pa, const std::string& dst) {
  if (pa.Kind == "directory") {
    return WithCurrentMutation(pa, [&] { return ApplyDirectoryUpsertMutation(ctx, pa, dst); });
  }
  auto view = LocalView::Of(*fs_, dst);
  if (!view) {
    if (base::Error root = RequireFreshHealthyRoot()) return Fail("", root);
    return Fail("", base::Errorf("applier: inspect file target: {}", view.error()));
  }
  if (view->exists && view->info.IsDir()) return ApplyFileOverDirectory(ctx, pa, dst);

  auto row = index_.Get(volume_id_, pa.LogicalPath);
  if (!row && row.error() != dao::ErrNotFound) {
    return Fail("", base::Errorf("applier: read file_index: {}", row.error()));
  }
  if (row) {
    auto own = OwnWriteAfterUpsert(ctx, pa, *row);
    if (!own) return Failed("", own.error());
    if (!own->empty()) {
      bool kept = false;
      Outcome out = WithCurrentMutation(pa, [&]() -> Outcome {
        // Still the write the store was asked about?
        auto now = index_.Get(volume_id_, pa.LogicalPath);
        if (!now || BareEtag(now->RemoteEtag.value_or("")) != *own) return Ok({});
        kept = true;
        if (base::Error err = applies_.DeleteApplied(pa)) return Failed("clear obsolete upsert: ", err);
        logs::Infof("[applier] remote write older than this device's write, file kept: path={} seq={}",
                    pa.LogicalPath, pa.Seq);
        return Ok({.Done = true, .NoOp = true, .Reason = "remote write made before this device's write of the path"});
      });
      if (kept || out.err || out.result.Done) return out;
      // The ledger moved on while the store was asked: decided anew on it.
      return ApplyUpsertAt(ctx, pa, dst);
    }
    if (row->State == "dirty") return UpsertOverDirty(ctx, pa, dst);
    if (row->State != "clean" && row->State != "deleted_local") {
      logs::Debugf("[applier] upsert deferred: local state={} path={}", row->State, pa.LogicalPath);
      return Ok({.Conflict = true, .Reason = "local in conflict state: " + row->State});
    }
  }
  // A file at a name the ledger does not know, or records deleted here, is
  // a local change the detector has not seen yet: it is kept.
  if (!row || row->State == "deleted_local") {
    auto local = fs_->LocalFingerprint(dst);
    if (!local) return Ok({.Reason = "verify local before overwrite: " + local.error().text()});
    if (local->exists && !local->hash.empty()) {
      return UpsertOverUnindexed(ctx, pa, dst, *view, local->size, local->hash);
    }
  }
  if (row && row->State == "clean" && pa.ZorbVersionID && row->RemoteVersionID &&
      *pa.ZorbVersionID == *row->RemoteVersionID) {
    return WithCurrentMutation(pa, [&]() -> Outcome {
      if (base::Error err = applies_.DeleteApplied(pa)) return Failed("clear pending_apply failed: ", err);
      return Ok({.Done = true, .NoOp = true, .Reason = "already at target version"});
    });
  }
  if (row && row->State == "clean" && row->LocalHash && !row->LocalHash->empty()) {
    // Another file in the recorded one's place (a restore) may carry its
    // very time: it is read too.
    auto replaced = [&] {
      return row->PlatformFileID && !row->PlatformFileID->empty() &&
             model::OtherFileThanRecorded(row->PlatformFileID, fs_->PlatformFileID(dst));
    };
    if (!row->LocalMtimeNS || *row->LocalMtimeNS != fs_->LocalMtimeNs(dst) || replaced()) {
      auto local = fs_->LocalFingerprint(dst);
      if (!local) return Ok({.Reason = "verify local before overwrite: " + local.error().text()});
      if (local->exists && !local->hash.empty() &&
          (local->size != row->Size.value_or(0) || local->hash != *row->LocalHash)) {
        return UpsertOverDirty(ctx, pa, dst);
      }
    }
  }

  return DownloadAndReplace(ctx, pa, dst, *view);
}

// A remote write replaces what the store held at the path when it was
// made. Where the store accepted this device's write after another
// device's, the feed may bring the other write only once this one
// committed here, and the store, still holding this device's write, shows
// it older; so it may be with a move onto the path. The ledger cannot tell
// this device's write from a version that came with the feed (an upload
// keeps the row's feed seq), so the store is asked whenever the remote
// write is not the version the ledger records: while it holds what the
// ledger records, the remote write is older than that.
base::Result<std::string> Applier::OwnWriteAfterUpsert(const base::Context& ctx, const model::PendingApply& pa,
                                                       const model::FileIndex& row) {
  if (!remote_object_ || pa.Kind != "file") return std::string();
  if (pa.Op != "upsert" && pa.Op != "restore" && pa.Op != "move") return std::string();
  // The change of the version the ledger records is no older write.
  if (pa.ZorbVersionID && row.RemoteVersionID && *pa.ZorbVersionID == *row.RemoteVersionID) return std::string();
  // A file deleted here keeps the version it was deleted over: a change
  // older than that version, which the store still holds, revives nothing.
  // A change of that very content (the file renamed away and back
  // elsewhere) is no older one, and brings it back.
  BASE_TRY(std::string own, StoreHoldsRecordedFile(ctx, pa.LogicalPath, row, true));
  if (row.State == "deleted_local" && (!pa.RemoteEtag || BareEtag(*pa.RemoteEtag) == own)) return std::string();
  return own;
}

Outcome Applier::DownloadAndReplace(const base::Context& ctx, const model::PendingApply& pa, const std::string& dst,
                                    const LocalView& view, bool drop_uploads) {
  const base::Time started = base::SystemClock().Now();
  auto res = Download(ctx, pa);
  Profile(applyprofile::Stage::kDownload, started);
  if (!res) {
    const base::Error& err = res.error();
    if (base::Is(err, ErrDownloadPaused)) return Ok({.Deferred = true, .Reason = "download paused"});
    if (base::Is(err, ErrDownloaderNotReady)) return Fail("proxy not ready", err);
    if (base::Is(err, ErrObjectNotFound)) {
      return WithDownloadedMutation(pa, "", kObsoleteSuperseded, [&]() -> Outcome {
        if (base::Error derr = applies_.DeleteApplied(pa)) return Failed("clear obsolete apply failed: ", derr);
        logs::Warnf("[applier] skip obsolete upsert: remote object gone (deleted after change event) volume={} path={}",
                    volume_id_, pa.LogicalPath);
        return Ok(kRemoteGone);
      });
    }
    return Failed("download failed: ", err);
  }
  return WithDownloadedMutation(pa, res->TmpPath, kDownloadSuperseded,
                                [&] { return ReplaceMutation(pa, dst, view, *res, drop_uploads); });
}

Outcome Applier::ReplaceMutation(const model::PendingApply& pa, const std::string& dst, const LocalView& view,
                                 const DownloadResult& res, bool drop_uploads) {
  if (base::Error err = RequireHealthyRoot()) {
    RemoveTemp(res.TmpPath, "[applier] remove temp after root became unhealthy");
    return Failed("volume root unavailable: ", err);
  }
  // The target was checked before the download; whatever was written there
  // since is a local change and is preserved first.
  auto now = LocalView::Of(*fs_, dst);
  if (!now) {
    if (base::Error root = RequireFreshHealthyRoot()) return Fail("", root);
    return Fail("", base::Errorf("applier: inspect file target: {}", now.error()));
  }
  if (!now->SameAs(view)) {
    logs::Infof("[applier] local target changed during download, preserving it: path={}", pa.LogicalPath);
    return BackupAndReplace(pa, dst, res);
  }
  ORVEL_FAILPOINT("applier.upsert.target_checked");
  KeepPermissions(res.TmpPath, *now);
  // The rename keeps the file's identity and time: read them from the file
  // we wrote, so a local edit right after the rename is not taken for ours.
  const std::string file_id = fs_->PlatformFileID(res.TmpPath);
  const int64_t mtime = fs_->LocalMtimeNs(res.TmpPath);
  BeginOwnWrite(dst);
  base::Time started = base::SystemClock().Now();
  base::Error err = ReplaceExpected(res.TmpPath, dst, *now);
  Profile(applyprofile::Stage::kAtomicReplace, started);
  if (err) {
    AbortOwnWrite(dst);
    if (base::Is(err, ErrLocalChangedDuringReplace)) {
      RemoveTemp(res.TmpPath, "[applier] remove temp after the local file changed");
      return Outcome{{.Conflict = true, .Reason = err.text()}, err};
    }
    return Failed("atomic replace failed: ", err);
  }
  ORVEL_FAILPOINT("applier.upsert.replaced");
  started = base::SystemClock().Now();
  err = db_->WithTx([&](store::Tx& tx) -> base::Error {
    BASE_RETURN_IF_ERROR(CommitUpsertState(tx, pa, dst, res, file_id, mtime, "clean", ""));
    return drop_uploads ? dao::DeletePendingUploadByPathTx(tx, volume_id_, pa.LogicalPath) : base::Error();
  });
  Profile(applyprofile::Stage::kSqliteCommit, started);
  if (err) {
    AbortOwnWrite(dst);
    return Failed("commit ledger failed: ", err);
  }
  CommitOwnWrite(dst, file_id, mtime);
  return Ok({.Done = true, .Reason = "upsert applied"});
}

Outcome Applier::UpsertOverUnindexed(const base::Context& ctx, const model::PendingApply& pa, const std::string& dst,
                                     const LocalView& view, int64_t local_size, const std::string& local_hash) {
  if (pa.Size && *pa.Size != local_size) return UpsertOverDirty(ctx, pa, dst);
  if (!pa.ContentHash) {
    auto res = Download(ctx, pa);
    if (!res) {
      const base::Error& err = res.error();
      if (base::Is(err, ErrDownloadPaused)) return Ok({.Deferred = true, .Reason = "download paused"});
      if (base::Is(err, ErrDownloaderNotReady)) return Fail("proxy not ready", err);
      if (base::Is(err, ErrObjectNotFound)) {
        return WithDownloadedMutation(pa, "", kUnindexedObsoleteSuperseded, [&]() -> Outcome {
          if (base::Error derr = applies_.DeleteApplied(pa)) return Failed("clear obsolete apply failed: ", derr);
          logs::Warnf("[applier] skip obsolete create/create upsert: remote object gone volume={} path={}",
                      volume_id_, pa.LogicalPath);
          if (local_rescan_) local_rescan_(pa.LogicalPath, dst);
          return Ok(kRemoteGone);
        });
      }
      return Failed("download failed: ", err);
    }
    return WithDownloadedMutation(pa, res->TmpPath, kUnindexedDownloadSuperseded, [&]() -> Outcome {
      auto now = LocalView::Of(*fs_, dst);
      if (now && now->SameAs(view) && !res->Hash.empty() && res->Hash == local_hash) {
        RemoveTemp(res->TmpPath, "[applier] remove temp after identical create/create failed");
        return BindExistingAsClean(pa, dst, local_size, local_hash, *res);
      }
      return UpsertOverDirtyWith(ctx, pa, dst, &*res);
    });
  }
  if (local_size == pa.Size.value_or(0) && local_hash == *pa.ContentHash) {
    return WithCurrentMutation(pa, [&]() -> Outcome {
      auto now = LocalView::Of(*fs_, dst);
      if (!now || !now->SameAs(view)) {
        // Edited since it was hashed: the next attempt looks again.
        return Ok({.Reason = "local file changed during verification"});
      }
      DownloadResult verified{"", local_size, local_hash, pa.ZorbVersionID.value_or(""), pa.RemoteEtag.value_or("")};
      return BindExistingAsClean(pa, dst, local_size, local_hash, verified);
    });
  }
  return UpsertOverDirty(ctx, pa, dst);
}

Outcome Applier::BindExistingAsClean(const model::PendingApply& pa, const std::string& dst, int64_t size,
                                     const std::string& hash, DownloadResult verified) {
  const std::string file_id = fs_->PlatformFileID(dst);
  const int64_t mtime = fs_->LocalMtimeNs(dst);
  verified.Size = size;
  verified.Hash = hash;
  if (base::Error err = db_->WithTx(
          [&](store::Tx& tx) { return CommitUpsertState(tx, pa, dst, verified, file_id, mtime, "clean", ""); })) {
    return Failed("commit ledger failed: ", err);
  }
  logs::Infof("[applier] create/create identical content, bound as clean: path={}", pa.LogicalPath);
  return Ok({.Done = true, .NoOp = true, .Reason = "local file identical to remote, bound as clean"});
}

Outcome Applier::UpsertOverDirty(const base::Context& ctx, const model::PendingApply& pa, const std::string& dst) {
  return UpsertOverDirtyWith(ctx, pa, dst, nullptr);
}

Outcome Applier::UpsertOverDirtyWith(const base::Context& ctx, const model::PendingApply& pa, const std::string& dst,
                                     const DownloadResult* pre) {
  if (pre) return BackupAndReplace(pa, dst, *pre);
  auto local = fs_->LocalFingerprint(dst);
  if (!local) {
    return Outcome{{.Conflict = true, .Reason = "inspect conflict source: " + local.error().text()}, local.error()};
  }
  if (!local->exists) {
    // The changed local file is gone (deleted before its change went up):
    // nothing is left to keep, and the remote version comes down. The
    // change's queued uploads go with it: left behind, one would act later
    // on the remote version's file, on the old change's base.
    logs::Infof("[applier] changed local file is gone, applying the remote version: path={}", pa.LogicalPath);
    return DownloadAndReplace(ctx, pa, dst, LocalView{}, /*drop_uploads=*/true);
  }
  auto res = Download(ctx, pa);
  if (!res) {
    const base::Error& err = res.error();
    if (base::Is(err, ErrDownloadPaused)) {
      return Ok({.Conflict = true, .Deferred = true, .Reason = "download paused"});
    }
    if (base::Is(err, ErrDownloaderNotReady)) return Outcome{{.Conflict = true, .Reason = "proxy not ready"}, err};
    if (base::Is(err, ErrObjectNotFound)) {
      return WithDownloadedMutation(pa, "", kDirtyObsoleteSuperseded, [&]() -> Outcome {
        if (base::Error derr = applies_.DeleteApplied(pa)) {
          return Outcome{{.Conflict = true, .Reason = "clear obsolete apply failed: " + derr.text()}, derr};
        }
        logs::Warnf(
            "[applier] skip obsolete dirty upsert: remote object gone (deleted after change event) volume={} path={}",
            volume_id_, pa.LogicalPath);
        if (local_rescan_) local_rescan_(pa.LogicalPath, dst);
        return Ok(kRemoteGone);
      });
    }
    return Outcome{{.Conflict = true, .Reason = "download failed: " + err.text()}, err};
  }
  return WithDownloadedMutation(pa, res->TmpPath, kDirtyDownloadSuperseded,
                                [&] { return BackupAndReplace(pa, dst, *res); });
}

Outcome Applier::BackupAndReplace(const model::PendingApply& pa, const std::string& dst, const DownloadResult& res) {
  if (base::Error err = RequireHealthyRoot()) {
    RemoveTemp(res.TmpPath, "[applier] remove temp after root became unhealthy");
    return Outcome{{.Conflict = true, .Reason = "volume root unavailable: " + err.text()}, err};
  }
  // What the backup copies; the replace below goes ahead only while dst
  // still holds it.
  auto before = LocalView::Of(*fs_, dst);
  if (!before) {
    RemoveTemp(res.TmpPath, "[applier] remove unused temp after failed conflict backup");
    return Outcome{{.Conflict = true, .Reason = "inspect conflict source: " + before.error().text()}, before.error()};
  }
  auto backup = BackupLocalVersion(dst, pa, false);
  if (!backup) {
    RemoveTemp(res.TmpPath, "[applier] remove unused temp after failed conflict backup");
    logs::Warnf("[applier] save conflict copy failed path={}: {}, defer", dst, backup.error());
    return Outcome{{.Conflict = true, .Reason = "save conflict copy failed: " + backup.error().text()},
                   backup.error()};
  }
  ORVEL_FAILPOINT("applier.upsert.backed_up");
  KeepPermissions(res.TmpPath, *before);
  const std::string file_id = fs_->PlatformFileID(res.TmpPath);
  const int64_t mtime = fs_->LocalMtimeNs(res.TmpPath);
  BeginOwnWrite(dst);
  if (base::Error err = ReplaceExpected(res.TmpPath, dst, *before, backup->path)) {
    AbortOwnWrite(dst);
    if (base::Is(err, ErrLocalChangedDuringReplace)) {
      // The copy kept the version before; the newer one stays in place
      // and the apply is retried over it.
      RemoveTemp(res.TmpPath, "[applier] remove temp after the local file changed");
      return Outcome{{.Conflict = true, .Reason = err.text()}, err};
    }
    return Outcome{{.Conflict = true, .Reason = "atomic replace failed: " + err.text()}, err};
  }
  ORVEL_FAILPOINT("applier.upsert.replaced");
  base::Error err = db_->WithTx([&](store::Tx& tx) -> base::Error {
    BASE_RETURN_IF_ERROR(CommitUpsertState(tx, pa, dst, res, file_id, mtime, "clean", ""));
    return dao::DeletePendingUploadByPathTx(tx, volume_id_, pa.LogicalPath);
  });
  if (err) {
    AbortOwnWrite(dst);
    return Outcome{{.Conflict = true, .Reason = "commit ledger failed: " + err.text()}, err};
  }
  CommitOwnWrite(dst, file_id, mtime);
  logs::Infof("[applier] upsert-over-dirty backed up local version: path={} conflict_copy={}", pa.LogicalPath,
              backup->path);
  return Ok({.Done = true, .Conflict = true, .Reason = "local version backed up to Conflict, followed remote"});
}

// A download is written readable by this user only; the file it replaces
// keeps the permission bits it had here (a script stays executable, a
// file shared with other users stays readable by them). Failing that, the
// content still comes down.
void Applier::KeepPermissions(const std::string& tmp, const LocalView& replaced) {
  if (!replaced.exists || !replaced.info.IsRegular()) return;
  auto* setter = dynamic_cast<PermissionSetter*>(fs_.get());
  if (setter == nullptr) return;
  const uint32_t perm = replaced.info.perm & 0777;
  if (base::Error err = setter->SetPermissions(tmp, perm)) {
    logs::Warnf("[applier] keep permissions of replaced file failed tmp={}: {}", tmp, err);
  }
}

// A save of the local file between the caller's look at dst (and the
// conflict copy made of it) and the rename would be overwritten unseen: the
// download is swapped in instead, and what came out must be the file
// looked at. Anything else is a newer local version: it is swapped back and
// the apply fails with ErrLocalChangedDuringReplace, to be retried over it.
// Where nothing stood, the download takes the name only while it is free:
// a file made there since is kept the same way. A file system that can do
// neither keeps the plain rename.
base::Error Applier::ReplaceExpected(const std::string& tmp, const std::string& dst, const LocalView& expected,
                                     const std::string& keep_at) {
  if (!expected.exists) {
    auto* renamer = dynamic_cast<NoReplaceRenamer*>(fs_.get());
    if (renamer == nullptr) return fs_->AtomicReplace(tmp, dst);
    base::Error err = renamer->RenameNoReplace(tmp, dst);
    if (base::ErrnoOf(err) != EEXIST) return err;
    logs::Infof("[applier] local file made during replace, kept: path={}", dst);
    return ErrLocalChangedDuringReplace;
  }
  auto* exchanger = dynamic_cast<Exchanger*>(fs_.get());
  if (!expected.info.IsRegular() || exchanger == nullptr) return fs_->AtomicReplace(tmp, dst);
  auto download = LocalView::Of(*fs_, tmp);
  if (!download) return base::Errorf("applier: inspect download temp: {}", download.error());
  if (base::Error err = exchanger->Exchange(tmp, dst)) {
    // Deleted meanwhile: nothing is left to overwrite, and the download
    // takes the name only while it is free.
    if (base::ErrnoOf(err) != ENOENT || fs_->Lstat(dst)) return err;
    ORVEL_FAILPOINT("applier.replace.target_gone");
    return ReplaceExpected(tmp, dst, LocalView{}, keep_at);
  }
  ORVEL_FAILPOINT("applier.replace.exchanged");
  auto out = LocalView::Of(*fs_, tmp);
  if (out && out->SameAs(expected)) {
    if (base::Error err = keep_at.empty() ? fs_->Remove(tmp) : KeepInPlaceOfCopy(tmp, keep_at)) {
      logs::Warnf("[applier] remove replaced local file path={}: {}", tmp, err);
    }
    return {};
  }
  // A newer local version came out: it goes back in place. A save at dst
  // between the two swaps comes out then instead of the download; it
  // replaced the version just put back, so it goes back in turn, until
  // what comes out is the download or the version a save replaced (what
  // the caller then removes from tmp).
  LocalView want = *download;
  std::optional<LocalView> put_back;
  if (out) put_back = *out;
  for (int swaps = 1;; ++swaps) {
    if (base::Error err = exchanger->Exchange(tmp, dst)) {
      // Moved aside or deleted since the swap (an editor saving by moving
      // the file away and writing a new one): the local version goes back
      // while the name is free, or, once a new file stands there, is
      // swapped with it like any later save.
      if (base::ErrnoOf(err) == ENOENT && !fs_->Lstat(dst)) {
        auto* renamer = dynamic_cast<NoReplaceRenamer*>(fs_.get());
        base::Error back = renamer != nullptr ? renamer->RenameNoReplace(tmp, dst) : fs_->AtomicReplace(tmp, dst);
        if (!back) {
          logs::Infof("[applier] local file changed during replace, kept: path={}", dst);
          return ErrLocalChangedDuringReplace;
        }
        if (base::ErrnoOf(back) == EEXIST && swaps < kMaxReplaceSwapBacks) continue;
        err = back;
      }
      logs::Errorf("[applier] local file changed during replace and could not be put back: path={} kept_at={}: {}",
                   dst, tmp, err);
      return base::Errorf("applier: put back local file changed during replace: {}", err);
    }
    auto came = LocalView::Of(*fs_, tmp);
    if (!came || came->SameAs(want) || !put_back || swaps == kMaxReplaceSwapBacks) break;
    logs::Infof("[applier] local file saved again during replace, the newest kept: path={}", dst);
    want = *put_back;
    put_back = *came;
  }
  logs::Infof("[applier] local file changed during replace, kept: path={}", dst);
  return ErrLocalChangedDuringReplace;
}

Outcome Applier::ApplyDirectoryUpsertMutation(const base::Context& ctx, const model::PendingApply& pa,
                                              const std::string& dst) {
  DirectoryBackup backup;
  bool created = false;
  if (base::Error err = PrepareDirectoryTarget(pa, dst, &backup, &created)) {
    return Failed("inspect directory target failed: ", err);
  }
  if (base::Error err = RequireHealthyRoot()) return Failed("volume root unavailable: ", err);
  // A folder the ledger records here with its identity, gone from here
  // since, was deleted or moved away, and the scan of that change may still
  // be on its way. Made again for the remote marker, it takes the recorded
  // identity, so that scan would find it in place and never look for what
  // the ledger records below it (the store would keep those entries at the
  // old place). Its creation is therefore no own write: the watcher reports
  // it, and the scan of a folder that appeared where the ledger knows one
  // looks for every recorded path below it.
  bool own = created;
  if (created && backup.path.empty()) {
    auto row = index_.Get(volume_id_, pa.LogicalPath);
    if (!row && row.error() != dao::ErrNotFound) return Failed("read file_index failed: ", row.error());
    if (row && row->Kind == "directory" && row->PlatformFileID && !row->PlatformFileID->empty()) {
      own = false;
      logs::Infof("[applier] directory recorded here was gone, made again for a remote marker: path={} seq={}",
                  pa.LogicalPath, pa.Seq);
    }
    // A folder the ledger does not know, for a marker the store no longer
    // holds: the marker went or moved since its change, this device's own
    // move of the folder among them, which the feed never hands back here.
    // Made here, the folder would be recorded as synced with nothing of it
    // in the store. A first sync's listing has just seen its markers.
    if (!row && pa.DirectoryMarker && pa.InitialSyncRunID.value_or("").empty() && remote_object_) {
      auto held = remote_object_(ctx, pa.LogicalPath + "/");
      if (!held) return Failed("look up directory marker failed: ", held.error());
      if (!*held) {
        if (base::Error err = applies_.DeleteApplied(pa)) return Failed("clear obsolete directory upsert: ", err);
        logs::Infof("[applier] directory marker gone from the store since its change, nothing made: path={} seq={}",
                    pa.LogicalPath, pa.Seq);
        return Ok({.Done = true, .NoOp = true, .Reason = "directory marker gone from the store"});
      }
    }
  }
  if (own) BeginOwnWrite(dst);
  if (base::Error err = fs_->MkdirAll(dst)) {
    if (own) AbortOwnWrite(dst);
    return Failed("mkdir directory failed: ", err);
  }
  const std::string file_id = fs_->PlatformFileID(dst);
  const int64_t mtime = fs_->LocalMtimeNs(dst);
  if (base::Error err = db_->WithTx(
          [&](store::Tx& tx) { return CommitDirectoryTarget(tx, pa, dst, backup, file_id, mtime); })) {
    if (own) AbortOwnWrite(dst);
    return Failed("commit directory ledger failed: ", err);
  }
  if (own) CommitOwnDirectoryWrite(dst, file_id);
  logs::Debugf("[applier] directory upsert applied: path={}", pa.LogicalPath);
  return Ok({.Done = true, .Conflict = !backup.path.empty(), .Reason = "directory upsert applied"});
}

base::Error Applier::CommitImplicitParentDirectories(store::Tx& tx, const model::PendingApply& pa) {
  for (const std::string& ancestor : ProperAncestors(pa.LogicalPath)) {
    const std::string local = mapper_->ToLocal(ancestor);
    const std::optional<std::string> file_id = NullIfEmpty(fs_->PlatformFileID(local));
    const std::optional<int64_t> mtime = NullIfZero(fs_->LocalMtimeNs(local));
    auto r = tx.Exec(
        "INSERT INTO file_index(volume_id, logical_path, local_path, kind, directory_marker, platform_file_id, size, "
        "local_mtime_ns, state, last_seq, updated_at) VALUES (?, ?, ?, 'directory', 0, ?, 0, ?, 'clean', ?, ?) "
        "ON CONFLICT(volume_id, logical_path) DO NOTHING",
        {volume_id_, ancestor, local, file_id, mtime, pa.Seq, pa.UpdatedAt});
    if (!r) return base::Errorf("insert implicit parent directory {}: {}", base::Quote(ancestor), r.error());
    BASE_RETURN_IF_ERROR(ReviveDeletedParentDirectory(tx, pa, ancestor, local, file_id, mtime));
  }
  return {};
}

// A folder deleted here whose delete has not gone up yet stands again: the
// remote change just written below it made it anew. The store deletes a
// folder with whatever it holds, so the queued delete would take that
// change from the store while it stays here; the change wins, as it does
// over a deleted file, and the folder is recorded as it now stands. What
// else the folder held locally has deletes of its own.
base::Error Applier::ReviveDeletedParentDirectory(store::Tx& tx, const model::PendingApply& pa,
                                                  const std::string& ancestor, const std::string& local,
                                                  const std::optional<std::string>& file_id,
                                                  const std::optional<int64_t>& mtime) {
  auto revived = tx.Exec(
      "UPDATE file_index SET state = 'clean', delete_base_version_id = NULL, local_path = ?, platform_file_id = ?, "
      "local_mtime_ns = ?, updated_at = ? WHERE volume_id = ? AND logical_path = ? AND kind = 'directory' AND "
      "state = 'deleted_local'",
      {local, file_id, mtime, pa.UpdatedAt, volume_id_, ancestor});
  if (!revived) return base::Errorf("revive deleted parent directory {}: {}", base::Quote(ancestor), revived.error());
  if (revived->rows_affected == 0) return {};
  auto dropped = dao::DiscardPendingUploadsTx(tx, "volume_id = ? AND logical_path = ? AND op = 'delete'",
                                              {volume_id_, ancestor});
  if (!dropped.ok()) {
    return base::Errorf("drop delete of revived directory {}: {}", base::Quote(ancestor), dropped.error());
  }
  logs::Infof("[applier] folder deleted here came back with a remote change below it; its delete gives way: "
              "path={} change={} deletes_dropped={}",
              base::Quote(ancestor), base::Quote(pa.LogicalPath), *dropped);
  return {};
}

// A file deleted here whose delete has not gone up yet stands again with
// the remote version just written: the change wins over the delete, as it
// does for a folder. Sent afterwards, the delete would take that version
// from the store while it stays here (a move elsewhere keeps the content
// the delete expects).
base::Error Applier::DropDeleteOfRevivedFile(store::Tx& tx, const model::PendingApply& pa) {
  if (pa.Kind != "file") return {};
  auto dropped = dao::DiscardPendingUploadsTx(
      tx,
      "volume_id = ? AND logical_path = ? AND op = 'delete' AND EXISTS (SELECT 1 FROM file_index WHERE "
      "file_index.volume_id = pending_uploads.volume_id AND file_index.logical_path = pending_uploads.logical_path "
      "AND file_index.state = 'deleted_local')",
      {volume_id_, pa.LogicalPath});
  if (!dropped.ok()) {
    return base::Errorf("drop delete of revived file {}: {}", base::Quote(pa.LogicalPath), dropped.error());
  }
  if (*dropped > 0) {
    logs::Infof("[applier] file deleted here came back with a remote change; its delete gives way: path={} seq={}",
                base::Quote(pa.LogicalPath), pa.Seq);
  }
  return {};
}

base::Error Applier::CommitUpsertState(store::Tx& tx, const model::PendingApply& pa, const std::string& local_path,
                                       const DownloadResult& res, const std::string& file_id, int64_t mtime_ns,
                                       std::string_view state, const std::string& conflict_copy_path) {
  BASE_RETURN_IF_ERROR(CommitImplicitParentDirectories(tx, pa));
  BASE_RETURN_IF_ERROR(DropDeleteOfRevivedFile(tx, pa));
  auto r = tx.Exec(
      "INSERT INTO file_index(volume_id, logical_path, local_path, kind, directory_marker, platform_file_id, "
      "remote_version_id, remote_etag, size, local_mtime_ns, local_hash, state, last_seq, conflict_copy_path, "
      "dirty_base_version_id, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?) "
      "ON CONFLICT(volume_id, logical_path) DO UPDATE SET local_path = excluded.local_path, kind = excluded.kind, "
      "directory_marker = excluded.directory_marker, platform_file_id = excluded.platform_file_id, "
      "remote_version_id = excluded.remote_version_id, remote_etag = excluded.remote_etag, size = excluded.size, "
      "local_mtime_ns = excluded.local_mtime_ns, local_hash = excluded.local_hash, state = excluded.state, "
      "last_seq = excluded.last_seq, conflict_copy_path = excluded.conflict_copy_path, "
      "dirty_base_version_id = NULL, updated_at = excluded.updated_at",
      {volume_id_, pa.LogicalPath, local_path, pa.Kind, pa.DirectoryMarker, NullIfEmpty(file_id),
       NullIfEmpty(res.ZorbVersionID), NullIfEmpty(res.ETag), res.Size, NullIfZero(mtime_ns), res.Hash,
       std::string(state), pa.Seq, NullIfEmpty(conflict_copy_path), pa.UpdatedAt});
  if (!r) return base::Errorf("upsert file_index: {}", r.error());
  auto d = tx.Exec(dao::kDeleteAppliedPendingApplySQL, {pa.ApplyID, pa.Seq});
  if (!d) return base::Errorf("del pending_apply: {}", d.error());
  return {};
}


}  // namespace orveldrive::applier
