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

// The version of the settled folder marker the ledger records for the
// path; empty when it records none.
std::string MarkerVersion(const model::FileIndex& row) {
  if (row.Kind != "directory" || !row.DirectoryMarker || row.State != "clean") return "";
  return row.RemoteVersionID.value_or("");
}

// The same, only of a marker this device wrote (markers all share one
// ETag); empty when the row's version came with the feed.
std::string OwnMarkerVersion(const model::FileIndex& row) { return FromChangeFeed(row) ? "" : MarkerVersion(row); }

base::Error DeleteIndexAndApply(store::Tx& tx, const std::string& volume_id, const model::PendingApply& pa) {
  auto r = tx.Exec("DELETE FROM file_index WHERE volume_id = ? AND logical_path = ?", {volume_id, pa.LogicalPath});
  if (!r) return base::Errorf("del file_index: {}", r.error());
  r = tx.Exec(dao::kDeleteAppliedPendingApplySQL, {pa.ApplyID, pa.Seq});
  if (!r) return base::Errorf("del pending_apply: {}", r.error());
  return {};
}

std::string ConflictBackupSuffix(const model::PendingApply& pa) {
  return pa.ApplyID.empty() ? "conflict" : "conflict-" + pa.ApplyID;
}

}  // namespace

// A remote delete removes what the store held at the path when it was
// made. A file this device wrote there may have reached the store after
// the delete although its upload committed before the delete is applied:
// then the store holds it still, and the delete no longer concerns it. A
// folder marker is asked about only when this device wrote it (its row has
// no feed seq: no change of the feed wrote it).
base::Result<std::string> Applier::OwnWriteAfterDelete(const base::Context& ctx, const model::PendingApply& pa) {
  if (!remote_object_ || (pa.Kind != "file" && pa.Kind != "directory")) return std::string();
  auto row = index_.Get(volume_id_, pa.LogicalPath);
  if (!row) {
    if (row.error() == dao::ErrNotFound) return std::string();
    return base::Errorf("applier: read delete target ledger: {}", row.error());
  }
  if (pa.Kind == "file") return StoreHoldsRecordedFile(ctx, pa.LogicalPath, *row);
  const std::string recorded = MarkerVersion(*row);
  if (recorded.empty()) return std::string();
  BASE_TRY(std::optional<std::string> held, remote_object_(ctx, pa.LogicalPath + "/"));
  if (!held) return std::string();
  // Any marker the store holds over one this device wrote is newer than the
  // delete. A row whose marker came with the feed may record this device's
  // marker written over it since (an upload keeps the feed's seq): only the
  // very version it records tells so.
  if (!OwnMarkerVersion(*row).empty() || *held == recorded) return recorded;
  return std::string();
}

// The ETag of the file the ledger records for the path, when the store
// still holds it there; empty when the row is no settled file (with
// deleted_here, also a file deleted here whose delete is still to go up) or
// the store holds something else. A row with a feed seq is asked about
// too: an upload keeps the seq of the feed's last change of the path, so
// this device's own write of a file that came down once has one.
base::Result<std::string> Applier::StoreHoldsRecordedFile(const base::Context& ctx, const std::string& logical_path,
                                                          const model::FileIndex& row, bool deleted_here) {
  const bool settled = row.State == "clean" || row.State == "dirty" || (deleted_here && row.State == "deleted_local");
  if (row.Kind != "file" || !settled) return std::string();
  const std::string known(BareEtag(row.RemoteEtag.value_or("")));
  if (known.empty()) return std::string();
  BASE_TRY(std::optional<std::string> held, remote_object_(ctx, logical_path));
  if (!held || BareEtag(*held) != known) return std::string();
  return known;
}

// A local change of the path waiting for its upload, while the store holds
// a file there again: the delete is older than that file, whose own change
// (this device's upload that a cut-off run never recorded, or another
// device's write) follows it in the feed. The local change stays for it.
base::Result<bool> Applier::StoreWroteAfterDeleteOverUpload(const base::Context& ctx, const model::PendingApply& pa) {
  if (!remote_object_ || pa.Kind != "file") return false;
  BASE_TRY(bool queued, dao::PendingUploadDAO(*db_).HasUpsertAt(volume_id_, pa.LogicalPath));
  if (!queued) return false;
  BASE_TRY(std::optional<std::string> held, remote_object_(ctx, pa.LogicalPath));
  return held.has_value();
}

Outcome Applier::ApplyDelete(const base::Context& ctx, const model::PendingApply& pa) {
  auto kept = OwnWriteAfterDelete(ctx, pa);
  if (!kept) return Fail("", kept.error());
  base::Result<bool> rewritten = false;
  if (kept->empty()) rewritten = StoreWroteAfterDeleteOverUpload(ctx, pa);
  if (!rewritten) return Fail("", rewritten.error());
  return WithCurrentMutation(pa, [&]() -> Outcome {
    // The delete is dropped as older than what the store holds at the path.
    auto drop = [&](std::string_view kept_what, std::string reason) -> Outcome {
      if (base::Error err = applies_.DeleteApplied(pa)) return Failed("clear obsolete delete: ", err);
      logs::Infof("[applier] delete older than {} kept: path={} seq={}", kept_what, pa.LogicalPath, pa.Seq);
      return Ok({.Done = true, .NoOp = true, .Reason = std::move(reason)});
    };
    if (*rewritten) {
      // Still waiting for its upload?
      auto queued = dao::PendingUploadDAO(*db_).HasUpsertAt(volume_id_, pa.LogicalPath);
      if (!queued) return Failed("read queued upload: ", queued.error());
      if (*queued) {
        return drop("the store's file at the path, local change", "delete made before the store's file at the path");
      }
    }
    if (!kept->empty()) {
      // Still the write the store was asked about?
      auto row = index_.Get(volume_id_, pa.LogicalPath);
      if (row && pa.Kind == "directory" && MarkerVersion(*row) == *kept) {
        return drop("this device's folder, folder", "delete made before this device's folder at the path");
      }
      if (row && pa.Kind == "file" && BareEtag(row->RemoteEtag.value_or("")) == *kept) {
        return drop("this device's write, file", "delete made before this device's write of the path");
      }
    }
    return ApplyDeleteMutation(pa);
  });
}

Outcome Applier::ApplyDeleteMutation(const model::PendingApply& pa) {
  const std::string dst = mapper_->ToLocal(pa.LogicalPath);
  if (pa.Kind == "directory") return ApplyDirectoryMarkerDeleteMutation(pa, dst);
  if (Outcome retained; RetainDirectoryOnFileDelete(pa, dst, &retained)) return retained;

  auto row = index_.Get(volume_id_, pa.LogicalPath);
  if (!row) {
    if (row.error() == dao::ErrNotFound) return DeleteUnindexedMutation(pa, dst);
    return Fail("", base::Errorf("applier: read file_index: {}", row.error()));
  }
  if (row->State == "dirty") return DeleteOverDirtyMutation(pa, dst);
  if (row->State != "clean" && row->State != "deleted_local") {
    logs::Debugf("[applier] delete deferred: local state={} path={}", row->State, pa.LogicalPath);
    return Ok({.Conflict = true, .Reason = "local in conflict state: " + row->State});
  }
  // What the verification below reads; the removal goes ahead only while
  // dst still is that file.
  auto seen = LocalView::Of(*fs_, dst);
  if (!seen) return Ok({.Reason = "verify local before delete: " + seen.error().text()});
  // The row records the file gone here, and a tombstone may hold no hash
  // to compare with: a file at the name now was written since, a local
  // change like a new file.
  if (row->State == "deleted_local" && seen->exists && seen->info.IsRegular()) {
    return DeleteOverDirtyMutation(pa, dst);
  }
  if (row->LocalHash && !row->LocalHash->empty()) {
    auto local = fs_->LocalFingerprint(dst);
    if (!local) return Ok({.Reason = "verify local before delete: " + local.error().text()});
    if (local->exists && !local->hash.empty() &&
        (local->size != row->Size.value_or(0) || local->hash != *row->LocalHash)) {
      return DeleteOverDirtyMutation(pa, dst);
    }
  }
  ORVEL_FAILPOINT("applier.delete.verified");
  if (base::Error err = RequireHealthyRoot()) return Failed("volume root unavailable: ", err);
  if (base::Error err = RemoveUnchanged(dst, *seen)) {
    if (base::Is(err, ErrLocalChangedDuringDelete)) return Outcome{{.Conflict = true, .Reason = err.text()}, err};
    return Failed("remove failed: ", err);
  }
  ORVEL_FAILPOINT("applier.delete.removed");
  if (base::Error err = db_->WithTx([&](store::Tx& tx) { return DeleteIndexAndApply(tx, volume_id_, pa); })) {
    return Failed("commit ledger failed: ", err);
  }
  CleanupEmptyImplicitAncestors(pa.LogicalPath);
  return Ok({.Done = true, .Reason = "delete applied (physical)"});
}

Outcome Applier::DeleteUnindexedMutation(const model::PendingApply& pa, const std::string& dst) {
  if (base::Error err = RequireHealthyRoot()) return Fail("", err);
  auto fi = fs_->Lstat(dst);
  if (!fi) {
    if (!Missing(fi.error())) {
      if (base::Error root = RequireFreshHealthyRoot()) return Fail("", root);
      return Fail("", base::Errorf("applier: inspect unindexed delete target: {}", fi.error()));
    }
    // Absent only counts while the root is verifiably there.
    if (base::Error root = RequireFreshHealthyRoot()) return Fail("", root);
    base::Error err = db_->WithTx([&](store::Tx& tx) -> base::Error {
      auto r = tx.Exec(dao::kDeleteAppliedPendingApplySQL, {pa.ApplyID, pa.Seq});
      if (!r) return base::Errorf("delete absent unindexed pending_apply: {}", r.error());
      return dao::DeletePendingUploadAfterRemoteDeleteTx(tx, volume_id_, pa.LogicalPath);
    });
    if (err) return Fail("", base::Errorf("applier: commit absent unindexed delete: {}", err));
    return Ok({.Done = true, .NoOp = true, .Reason = "delete no-op (local file absent)"});
  }
  if (fi->IsRegular()) return DeleteOverDirtyMutation(pa, dst);
  return Fail("", base::NewError("applier: unindexed delete target is not a regular file: " + ModeText(*fi)));
}

Outcome Applier::DeleteOverDirtyMutation(const model::PendingApply& pa, const std::string& dst) {
  if (base::Error err = RequireHealthyRoot()) {
    return Outcome{{.Conflict = true, .Reason = "volume root unavailable: " + err.text()}, err};
  }
  // What the backup copies; the removal goes ahead only while dst still
  // holds it.
  auto seen = LocalView::Of(*fs_, dst);
  if (!seen) {
    return Outcome{{.Conflict = true, .Reason = "inspect conflict source: " + seen.error().text()}, seen.error()};
  }
  auto backup = BackupLocalVersion(dst, pa, true);
  if (!backup) {
    if (std::optional<Outcome> gone = DeleteGoneDirtyMutation(pa, dst)) return *gone;
    logs::Warnf("[applier] save conflict copy before delete failed path={}: {}, defer", dst, backup.error());
    return Outcome{{.Conflict = true, .Reason = "save conflict copy failed: " + backup.error().text()},
                   backup.error()};
  }
  ORVEL_FAILPOINT("applier.delete.backed_up");
  if (base::Error err = RemoveUnchanged(dst, *seen, backup->path)) {
    // A save after the copy stays in place; the retry keeps it as a
    // conflict copy in turn.
    if (base::Is(err, ErrLocalChangedDuringDelete)) return Outcome{{.Conflict = true, .Reason = err.text()}, err};
    return Outcome{{.Conflict = true, .Reason = "remove failed: " + err.text()}, err};
  }
  ORVEL_FAILPOINT("applier.delete.removed");
  base::Error err = db_->WithTx([&](store::Tx& tx) -> base::Error {
    BASE_RETURN_IF_ERROR(DeleteIndexAndApply(tx, volume_id_, pa));
    return dao::DeletePendingUploadAfterRemoteDeleteTx(tx, volume_id_, pa.LogicalPath);
  });
  if (err) return Outcome{{.Conflict = true, .Reason = "commit ledger failed: " + err.text()}, err};
  logs::Infof("[applier] delete-over-dirty backed up local version: path={} conflict_copy={}", pa.LogicalPath,
              backup->path);
  // The local version lives on in its copy; a folder the store held only
  // through this entry goes here as after any delete.
  CleanupEmptyImplicitAncestors(pa.LogicalPath);
  return Ok({.Done = true, .Conflict = true, .Reason = "local version backed up to Conflict, followed remote delete"});
}

// A changed file that is gone from the folder (deleted or moved away before
// its change went up) leaves nothing to keep: the remote delete meets a
// local one. Nothing would bring the file back to be backed up, and the
// local delete cannot be recorded while this delete is pending, so waiting
// for either only retries until the row fails. nullopt while something
// stands at dst or its absence cannot be trusted.
std::optional<Outcome> Applier::DeleteGoneDirtyMutation(const model::PendingApply& pa, const std::string& dst) {
  auto fi = fs_->Lstat(dst);
  if (fi || !Missing(fi.error())) return std::nullopt;
  // Absent only counts while the root is verifiably there.
  if (RequireFreshHealthyRoot()) return std::nullopt;
  base::Error err = db_->WithTx([&](store::Tx& tx) -> base::Error {
    BASE_RETURN_IF_ERROR(DeleteIndexAndApply(tx, volume_id_, pa));
    return dao::DeletePendingUploadAfterRemoteDeleteTx(tx, volume_id_, pa.LogicalPath);
  });
  if (err) return Outcome{{.Conflict = true, .Reason = "commit ledger failed: " + err.text()}, err};
  logs::Infof("[applier] changed local file is gone, remote delete needs no local change: path={}", pa.LogicalPath);
  return Ok({.Done = true, .NoOp = true, .Reason = "delete no-op (local file absent)"});
}

Outcome Applier::ApplyDirectoryMarkerDeleteMutation(const model::PendingApply& pa, const std::string& dst) {
  if (!pa.DirectoryMarker) {
    if (base::Error err = applies_.DeleteApplied(pa)) return Failed("clear non-marker directory delete: ", err);
    return Ok({.Done = true, .NoOp = true, .Reason = "non-marker directory delete ignored"});
  }
  auto row = index_.Get(volume_id_, pa.LogicalPath);
  if (!row && row.error() != dao::ErrNotFound) {
    return Fail("", base::Errorf("applier: read directory marker ledger: {}", row.error()));
  }
  if (row && !(row->Kind == "directory" && row->State == "clean")) {
    return Ok({.Conflict = true, .Reason = "directory marker has local non-clean state"});
  }
  auto local = fs_->LocalFingerprint(dst);
  if (!local) return Failed("inspect directory marker target: ", local.error());
  bool retain = false;
  std::string file_id;
  int64_t mtime = 0;
  if (local->exists && !local->hash.empty()) {
    return Ok({.Conflict = true, .Reason = "directory marker target is a local file"});
  }
  if (local->exists) {
    if (base::Error err = RequireHealthyRoot()) return Failed("volume root unavailable: ", err);
    if (base::Error err = fs_->Remove(dst)) {
      if (!base::Is(err, ErrDirectoryNotEmpty)) return Failed("remove directory marker target: ", err);
      retain = true;
      mtime = fs_->LocalMtimeNs(dst);
      file_id = fs_->PlatformFileID(dst);
    }
  }
  base::Error err = db_->WithTx([&](store::Tx& tx) -> base::Error {
    if (retain) {
      auto r = tx.Exec(
          "INSERT INTO file_index(volume_id, logical_path, local_path, kind, directory_marker, platform_file_id, "
          "size, local_mtime_ns, state, last_seq, updated_at) VALUES (?, ?, ?, 'directory', 0, ?, 0, ?, 'clean', ?, ?) "
          "ON CONFLICT(volume_id, logical_path) DO UPDATE SET local_path = excluded.local_path, kind = 'directory', "
          "directory_marker = 0, platform_file_id = excluded.platform_file_id, remote_version_id = NULL, "
          "remote_etag = NULL, size = 0, local_mtime_ns = excluded.local_mtime_ns, local_hash = NULL, "
          "state = excluded.state, last_seq = excluded.last_seq, updated_at = excluded.updated_at",
          {volume_id_, pa.LogicalPath, dst, file_id.empty() ? store::Arg(nullptr) : store::Arg(file_id),
           mtime == 0 ? store::Arg(nullptr) : store::Arg(mtime), pa.Seq, pa.UpdatedAt});
      if (!r) return base::Errorf("convert deleted directory marker to implicit container: {}", r.error());
    } else {
      auto r = tx.Exec("DELETE FROM file_index WHERE volume_id = ? AND logical_path = ?", {volume_id_, pa.LogicalPath});
      if (!r) return base::Errorf("delete directory marker ledger: {}", r.error());
    }
    auto r = tx.Exec(dao::kDeleteAppliedPendingApplySQL, {pa.ApplyID, pa.Seq});
    if (!r) return base::Errorf("delete directory marker apply: {}", r.error());
    return {};
  });
  if (err) return Failed("commit directory marker delete: ", err);
  if (!retain) CleanupEmptyImplicitAncestors(pa.LogicalPath);
  return Ok({.Done = true, .NoOp = retain, .Reason = "directory marker deleted"});
}

base::Result<Applier::Backup> Applier::BackupLocalVersion(const std::string& src, const model::PendingApply& pa,
                                                          bool allow_missing_source) {
  const std::string tag = ConflictBackupSuffix(pa);
  std::function<std::string(const std::string&)> path_of = [&](const std::string& name) {
    return mapper_->ConflictCopyPath(pa.LogicalPath, name);
  };
  if (auto* u = dynamic_cast<UnavailableConflictRootMapper*>(mapper_.get()); u && u->ConflictRootUnavailable()) {
    return base::NewError("conflict backup directory is unavailable");
  }
  auto* roots = dynamic_cast<ConflictRootMapper*>(mapper_.get());
  auto* selected = dynamic_cast<SelectedConflictRootMapper*>(mapper_.get());
  auto* preparer = dynamic_cast<ConflictRootPreparer*>(fs_.get());
  std::string claimed;
  if (roots && (!selected || !selected->HasSelectedConflictRoot()) && preparer) {
    auto root = preparer->PrepareConflictRoot(roots->ConflictRootCandidates(100));
    if (!root) return base::Errorf("prepare conflict backup root: {}", root.error());
    claimed = *root;
    path_of = [&](const std::string& name) { return roots->ConflictCopyPathInRoot(pa.LogicalPath, name, claimed); };
  }
  for (int n = 1;; ++n) {
    const std::string candidate = path_of(n == 1 ? tag : tag + "-" + std::to_string(n));
    auto s = fs_->LocalFingerprint(src);
    auto c = fs_->LocalFingerprint(candidate);
    if (!s || !c) {
      return base::Errorf("inspect existing conflict backup: src={} dst={}", s ? base::Error() : s.error(),
                          c ? base::Error() : c.error());
    }
    const bool src_file = s->exists && !s->hash.empty();
    const bool cand_file = c->exists && !c->hash.empty();
    if (allow_missing_source && !s->exists && cand_file) return Backup{candidate, false};
    if (s->exists && c->exists) {
      if (src_file && cand_file && s->size == c->size && s->hash == c->hash) return Backup{candidate, false};
      continue;
    }
    if (s->exists) {
      base::Error err = fs_->CopyFile(src, candidate);
      if (!err) return Backup{candidate, true};
      if (base::Is(err, ErrConflictBackupExists)) continue;
      return err;
    }
    return base::NewError("conflict source " + base::Quote(src) + " missing and no reusable backup");
  }
}

base::Error Applier::RemoveUnchanged(const std::string& dst, const LocalView& seen, const std::string& keep_at) {
  auto now = LocalView::Of(*fs_, dst);
  if (!now) return now.error();
  if (!now->exists) return {};
  if (!now->SameAs(seen)) {
    logs::Infof("[applier] local file changed before its delete, kept: path={}", dst);
    return ErrLocalChangedDuringDelete;
  }
  BASE_RETURN_IF_ERROR(keep_at.empty() ? fs_->Remove(dst) : KeepInPlaceOfCopy(dst, keep_at));
  // A file put there next is the user's, even this very file put back.
  AbortOwnWrite(dst);
  return {};
}

base::Error Applier::KeepInPlaceOfCopy(const std::string& file, const std::string& copy) {
  base::Error err = fs_->Rename(file, copy);
  if (!err) return {};
  logs::Warnf("[applier] keep local file in place of its conflict copy path={} copy={}: {}", file, copy, err);
  return fs_->Remove(file);
}

void Applier::CleanupEmptyImplicitAncestors(const std::string& logical_path) {
  ORVEL_FAILPOINT("applier.emptied_folders.removing");
  std::vector<std::string> ancestors = ProperAncestors(logical_path);
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
    if (!RemoveEmptyImplicitDirectory(*it)) return;
  }
}

bool Applier::RemoveEmptyImplicitDirectory(const std::string& logical_path) {
  if (RequireHealthyRoot()) return false;
  auto row = index_.Get(volume_id_, logical_path);
  if (!row && row.error() != dao::ErrNotFound) return false;
  std::string local;
  if (row) {
    if (row->Kind != "directory" || row->DirectoryMarker || row->State != "clean") return false;
    local = row->LocalPath;
  } else {
    local = mapper_->ToLocal(logical_path);
  }
  // Only a folder: a file or a link the user put in its place stays.
  auto fi = fs_->Lstat(local);
  if (!fi || !fi->IsDir()) return false;
  if (base::Error err = fs_->Remove(local)) {
    if (!base::Is(err, ErrDirectoryNotEmpty)) {
      logs::Warnf("[applier] cleanup implicit directory failed path={}: {}", local, err);
    }
    return false;
  }
  if (row) {
    if (base::Error err = index_.Delete(volume_id_, logical_path)) {
      logs::Warnf("[applier] cleanup implicit directory ledger failed path={}: {}", local, err);
      return false;
    }
  }
  logs::Debugf("[applier] removed empty implicit directory: {}", logical_path);
  return true;
}

base::Error Applier::RemoveEmptiedImplicitDirectories(const base::Context& ctx) {
  BASE_TRY(std::vector<std::string> bare, index_.ListBareImplicitDirectories(volume_id_));
  for (const std::string& logical_path : bare) {  // deepest first
    if (base::Error err = ctx.Err()) return err;
    if (Excluded(logical_path)) continue;
    BASE_RETURN_IF_ERROR(RequireHealthyRoot());
    auto row = index_.Get(volume_id_, logical_path);
    if (!row) {
      if (row.error() == dao::ErrNotFound) continue;
      return row.error();
    }
    // A folder gone here is the detector's to record.
    if (!RemoveEmptyImplicitDirectory(logical_path)) continue;
    logs::Infof("[applier] folder left empty by an earlier run removed: {}", logical_path);
    CleanupEmptyImplicitAncestors(logical_path);
  }
  return {};
}

}  // namespace orveldrive::applier
