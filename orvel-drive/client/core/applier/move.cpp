// Remote moves. A file is renamed locally, without a download, only when
// both ends are verifiably what the ledger recorded; anything else falls
// back to an upsert of the target, which downloads and backs up. The
// source the ledger knew is then released first, as a remote delete of it
// would be: the remote no longer has that path, so a copy left there would
// never be synced again (an unchanged copy goes, a changed one is kept in
// the conflict area; of a source already gone here only the row goes, so
// that a local move of it, not yet sent, goes up as a new entry). Not so
// when the store still holds, at the source, the version the ledger
// records there and that version is another than the one that moved, or
// this device's own write (even of the moved content): it was written
// after the move (this device uploaded a file of that name once the store
// had moved the earlier one away), so the move no longer concerns the
// source. A source the ledger never knew is the user's new file and stays,
// unless it holds the content that came down at the target and its upload,
// queued by an earlier run or tried already, may have reached the store:
// the store took that upload before a run recorded it, and the move took
// it away. A target this device wrote after the move, which the store
// still holds, stays as it is: the move is older than that write and only
// releases its source. A directory move only concerns directory markers,
// and likewise leaves a source marker that the store holds again.
#include <cerrno>

#include "base/failpoint.h"
#include "orvel-drive/client/core/applier/applier.h"
#include "orvel-drive/client/core/applier/internal.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/dao/pending_upload.h"
#include "base/sentinel.h"
#include "platform/filepath/filepath.h"

namespace orveldrive::applier {

using namespace internal;

namespace {

// Travels only from the rename mutation to ApplyMove.
const base::Error ErrMoveRenameFallback = base::NewSentinel("applier: move rename fallback");

std::string_view LastSegment(std::string_view logical_path) {
  size_t slash = logical_path.rfind('/');
  return slash == std::string_view::npos ? logical_path : logical_path.substr(slash + 1);
}

// A move that does not rename its entry (only its folder changes) keeps the
// local name the entry has: a name the user gave that the mapping would
// escape stays as it is. An entry already at either name keeps its place.
std::string KeptNameTarget(LocalFS& fs, const model::PendingApply& pa, const std::string& from,
                           const std::string& to) {
  if (!pa.FromLogicalPath || LastSegment(pa.LogicalPath) != LastSegment(*pa.FromLogicalPath)) return to;
  const std::string kept = platform::filepath::Join({platform::filepath::Dir(to), platform::filepath::Base(from)});
  if (kept == to || fs.Lstat(to).ok() || fs.Lstat(kept).ok()) return to;
  return kept;
}

bool SameContent(const LocalFingerprintResult& fp, const model::FileIndex& row) {
  return fp.exists && !fp.hash.empty() && fp.size == row.Size.value_or(0) && fp.hash == row.LocalHash.value_or("");
}

// A settled row that records the content this device holds (its size and
// hash), to compare a file with.
bool RecordsContent(const model::FileIndex& row) {
  return row.State == "clean" && row.LocalHash && !row.LocalHash->empty();
}

// The row was tried before, or set aside, so later changes may have been
// applied ahead of it.
bool Waited(const model::PendingApply& pa) { return pa.RetryCount > 0 || pa.State == "deferred"; }

}  // namespace

Outcome Applier::ApplyMove(const base::Context& ctx, const model::PendingApply& pa) {
  if (pa.Kind == "directory") return ApplyDirectoryMove(ctx, pa);
  std::string to = mapper_->ToLocal(pa.LogicalPath);
  if (pa.FromLogicalPath && !pa.FromLogicalPath->empty()) {
    to = KeptNameTarget(*fs_, pa, mapper_->ToLocal(*pa.FromLogicalPath), to);
  }
  if (auto fi = fs_->Lstat(to); fi && fi->IsDir()) return ApplyFileOverDirectory(ctx, pa, to);
  if (base::Error err = CheckFileTarget(to)) return Fail("", err);
  if (!pa.FromLogicalPath || pa.FromLogicalPath->empty()) return ApplyUpsert(ctx, pa);

  const std::string from = mapper_->ToLocal(*pa.FromLogicalPath);
  auto src_row = index_.Get(volume_id_, *pa.FromLogicalPath);
  // The source is recorded at a later change than this move: the file was
  // moved away and back (the move back came here first and found it in
  // place), or written there again. The move no longer speaks for the
  // source, which stays; its target comes down as the store holds it, if
  // it still does.
  if (src_row && src_row->LastSeq && pa.Seq > 0 && *src_row->LastSeq > pa.Seq) {
    logs::Infof("[applier] move source recorded at a later change, kept: {} -> {} seq={} source_seq={}",
                *pa.FromLogicalPath, pa.LogicalPath, pa.Seq, *src_row->LastSeq);
    return ApplyUpsertAt(ctx, pa, to);
  }
  if (src_row && Waited(pa) && remote_object_) {
    // The store may hold the source again since this move (moved back, or
    // the same content written there): that later change may have been
    // applied while this move waited, finding the file in place. The
    // source then stays as the store has it, even where it is gone here
    // (a local delete still to go up), and the target comes down as the
    // store holds it, if it still does.
    auto held_again = StoreHoldsRecordedFile(ctx, *pa.FromLogicalPath, *src_row);
    if (!held_again) return Fail("", held_again.error());
    if (!held_again->empty()) {
      logs::Infof("[applier] move source held by the store again, kept: {} -> {} seq={}", *pa.FromLogicalPath,
                  pa.LogicalPath, pa.Seq);
      return ApplyUpsertAt(ctx, pa, to);
    }
  }
  if (!src_row || src_row->State != "clean" || !pa.RemoteEtag || pa.RemoteEtag->empty() ||
      src_row->RemoteEtag.value_or("") != *pa.RemoteEtag) {
    return MoveByDownload(ctx, pa, from, to);
  }
  // This device's write at the source may be newer than the move although
  // it holds the moved content: the store tells.
  if (!FromChangeFeed(*src_row)) {
    auto written_after = SourceWrittenAfterMove(ctx, pa);
    if (!written_after) return Fail("", written_after.error());
    if (*written_after) return MoveByDownload(ctx, pa, from, to);
  }
  auto source = fs_->LocalFingerprint(from);
  if (!source) return Ok({.Reason = "verify move source: " + source.error().text()});
  if (!SameContent(*source, *src_row)) return MoveByDownload(ctx, pa, from, to);

  std::optional<model::FileIndex> target_row;
  if (auto r = index_.Get(volume_id_, pa.LogicalPath)) target_row = *r;
  if (target_row && target_row->State != "clean") return MoveByDownload(ctx, pa, from, to);
  if (target_row && remote_object_) {
    // This device's write at the target that the store still holds came
    // after the move there: the upsert path drops the move as older.
    auto own = StoreHoldsRecordedFile(ctx, pa.LogicalPath, *target_row);
    if (!own) return Fail("", own.error());
    if (!own->empty()) return MoveByDownload(ctx, pa, from, to);
  }
  if (!target_row && remote_object_ && Waited(pa)) {
    // The store may have moved the file on from the target, or removed
    // it, since this move: the later move is named by its own target, so
    // it need not have waited for this one. Renamed, the file would stand
    // recorded as synced at a path the store no longer has; the source
    // goes as the move says, and the target comes down only if the store
    // holds it again. A move taken in its turn comes before any such
    // change, and the change's own row follows it here.
    auto held = remote_object_(ctx, pa.LogicalPath);
    if (!held) return Fail("", held.error());
    if (!held->has_value()) return MoveByDownload(ctx, pa, from, to);
  }
  auto target = fs_->LocalFingerprint(to);
  if (!target) return Ok({.Reason = "verify move target: " + target.error().text()});
  const bool target_absent = !target->exists;
  if (!target_absent && !(target_row && SameContent(*target, *target_row))) return MoveByDownload(ctx, pa, from, to);

  Outcome out = WithCurrentMutation(
      pa, [&] { return MoveRenameMutation(pa, from, to, *source, target_absent, target_row); });
  if (out.err && base::Is(out.err, ErrMoveRenameFallback)) return MoveByDownload(ctx, pa, from, to);
  return out;
}

Applier& Applier::WithRemoteObject(RemoteObjectFunc probe) {
  remote_object_ = std::move(probe);
  return *this;
}

Applier& Applier::WithLocalRescan(std::function<void(const std::string&, const std::string&)> rescan) {
  local_rescan_ = std::move(rescan);
  return *this;
}

base::Result<bool> Applier::SourceWrittenAfterMove(const base::Context& ctx, const model::PendingApply& pa) {
  if (!remote_object_ || !pa.FromLogicalPath || !pa.RemoteEtag) return false;
  const std::string_view moved = BareEtag(*pa.RemoteEtag);
  if (moved.empty()) return false;
  auto row = index_.Get(volume_id_, *pa.FromLogicalPath);
  if (!row) {
    if (row.error() == dao::ErrNotFound) return false;
    return base::Errorf("applier: read move source ledger: {}", row.error());
  }
  if (row->Kind != "file" || !row->RemoteEtag) return false;
  const std::string known(BareEtag(*row->RemoteEtag));
  if (known.empty()) return false;
  // A version that came with the feed and is the one that moved left the
  // source with the move. This device's own write of the same content
  // can have followed it there.
  if (known == moved && FromChangeFeed(*row)) return false;
  auto held = remote_object_(ctx, *pa.FromLogicalPath);
  if (!held) return held.error();
  return held->has_value() && BareEtag(**held) == known;
}

Outcome Applier::MoveByDownload(const base::Context& ctx, const model::PendingApply& pa, const std::string& from,
                                const std::string& to) {
  auto written_after = SourceWrittenAfterMove(ctx, pa);
  if (!written_after) return Fail("", written_after.error());
  std::string copy;
  if (*written_after) {
    logs::Infof("[applier] move source written again after the move, kept: {} -> {}", *pa.FromLogicalPath,
                pa.LogicalPath);
  } else {
    Outcome released = WithCurrentMutation(pa, [&] { return ReleaseMoveSourceMutation(pa, from, to, copy); });
    if (released.err) return released;
  }
  Outcome out = ApplyUpsertAt(ctx, pa, to);
  if (!copy.empty() && !out.err) {
    out.result.Conflict = !(out.result.Done && !out.result.NoOp) || KeepMoveSourceCopy(pa, copy);
  }
  if (!*written_after && !out.err && out.result.Done && !out.result.NoOp) ReleaseUploadedMoveSource(pa, from, to);
  return out;
}

void Applier::ReleaseUploadedMoveSource(const model::PendingApply& pa, const std::string& from,
                                        const std::string& to) {
  const std::string& source_path = *pa.FromLogicalPath;
  base::Error err = WithinMutationFence(pa, [&]() -> base::Error {
    if (auto row = index_.Get(volume_id_, source_path); row || row.error() != dao::ErrNotFound) {
      return row ? base::Error() : row.error();
    }
    // Only an upload that may have reached the store can be what the move
    // took there; one queued in this run and not yet tried is the user's
    // file of the same content, written after the move.
    BASE_TRY(bool queued, dao::PendingUploadDAO(*db_).HasUpsertThatMayHaveLanded(volume_id_, source_path, started_ms_));
    if (!queued) return {};
    auto target = index_.Get(volume_id_, pa.LogicalPath);
    if (!target) return target.error() == dao::ErrNotFound ? base::Error() : target.error();
    if (!RecordsContent(*target)) return {};
    auto fi = fs_->Lstat(from);
    if (!fi) return Missing(fi.error()) ? base::Error() : fi.error();
    if (!fi->IsRegular()) return {};
    // A file written here since this device heard of the move is the user's
    // own, new one (copies share their content), not what the move left.
    if (pa.CreatedAt > 0 && fs_->LocalMtimeNs(from) >= pa.CreatedAt * 1'000'000) return {};
    // Where letter case does not tell the paths apart, they are one file.
    const std::string source_id = fs_->PlatformFileID(from);
    if (!source_id.empty() && source_id == fs_->PlatformFileID(to)) return {};
    BASE_TRY(auto local, fs_->LocalFingerprint(from));
    if (!SameContent(local, *target)) return {};
    BASE_RETURN_IF_ERROR(RequireHealthyRoot());
    BASE_RETURN_IF_ERROR(RemoveUnchanged(from, LocalView{true, *fi}));
    BASE_RETURN_IF_ERROR(
        db_->WithTx([&](store::Tx& tx) { return dao::DeletePendingUploadByPathTx(tx, volume_id_, source_path); }));
    CleanupEmptyImplicitAncestors(source_path);
    logs::Infof("[applier] move source held the moved content of its queued upload, released: {} -> {}", source_path,
                pa.LogicalPath);
    return {};
  });
  if (err) logs::Warnf("[applier] release uploaded move source path={}: {}", source_path, err);
}

bool Applier::KeepMoveSourceCopy(const model::PendingApply& pa, const std::string& copy) {
  bool kept = true;
  base::Error err = WithinMutationFence(pa, [&]() -> base::Error {
    auto target = index_.Get(volume_id_, pa.LogicalPath);
    if (!target) return target.error() == dao::ErrNotFound ? base::Error() : target.error();
    if (!RecordsContent(*target)) return {};
    BASE_TRY(auto saved, fs_->LocalFingerprint(copy));
    if (!SameContent(saved, *target)) return {};
    BASE_RETURN_IF_ERROR(fs_->Remove(copy));
    kept = false;
    logs::Infof("[applier] move source's change came down at the target, conflict copy removed: {} -> {} copy={}",
                *pa.FromLogicalPath, pa.LogicalPath, copy);
    return {};
  });
  if (err) {
    logs::Warnf("[applier] check conflict copy of move source path={} copy={}: {}", *pa.FromLogicalPath, copy, err);
  }
  return kept;
}

Outcome Applier::ReleaseMoveSourceMutation(const model::PendingApply& pa, const std::string& from,
                                           const std::string& to, std::string& copy_out) {
  const std::string& source_path = *pa.FromLogicalPath;
  auto row = index_.Get(volume_id_, source_path);
  if (!row) {
    if (row.error() == dao::ErrNotFound) return Ok({});  // a file the ledger never knew is the user's new file
    return Fail("", base::Errorf("applier: read move source ledger: {}", row.error()));
  }
  if (row->Kind != "file") return Ok({});
  auto fi = fs_->Lstat(from);
  if (!fi) {
    if (Missing(fi.error())) return ReleaseMissingMoveSource(pa);
    return Fail("", base::Errorf("applier: inspect move source: {}", fi.error()));
  }
  if (!fi->IsRegular()) return Ok({});
  // Where letter case does not tell the paths apart, source and target are
  // one file, which the upsert replaces.
  const std::string source_id = fs_->PlatformFileID(from);
  if (!source_id.empty() && source_id == fs_->PlatformFileID(to)) return Ok({});
  if (base::Error err = RequireHealthyRoot()) return Failed("volume root unavailable: ", err);
  auto local = fs_->LocalFingerprint(from);
  if (!local) return Failed("verify move source: ", local.error());
  const bool unchanged = row->State == "clean" && local->exists && !local->hash.empty() &&
                         local->size == row->Size.value_or(0) && local->hash == row->LocalHash.value_or("");
  std::string copy;
  if (!unchanged) {
    model::PendingApply at_source = pa;
    at_source.LogicalPath = source_path;
    auto backup = BackupLocalVersion(from, at_source, true);
    if (!backup) {
      logs::Warnf("[applier] save conflict copy of move source failed path={}: {}, defer", from, backup.error());
      return Outcome{{.Conflict = true, .Reason = "save conflict copy failed: " + backup.error().text()},
                     backup.error()};
    }
    copy = backup->path;
  }
  ORVEL_FAILPOINT("applier.move.source_verified");
  // Only the file looked at goes; a save over it since stays for the retry.
  if (base::Error err = RemoveUnchanged(from, LocalView{true, *fi}, copy)) {
    if (base::Is(err, ErrLocalChangedDuringDelete)) return Outcome{{.Conflict = true, .Reason = err.text()}, err};
    return Failed("remove move source: ", err);
  }
  if (base::Error err = CommitMoveSourceRelease(source_path)) return Failed("commit move source release: ", err);
  if (!copy.empty()) {
    logs::Infof("[applier] move source changed locally, backed up: path={} conflict_copy={}", source_path, copy);
  }
  copy_out = std::move(copy);
  return Ok({});
}

base::Error Applier::CommitMoveSourceRelease(const std::string& source_path) {
  BASE_RETURN_IF_ERROR(db_->WithTx([&](store::Tx& tx) -> base::Error {
    auto r = tx.Exec("DELETE FROM file_index WHERE volume_id = ? AND logical_path = ?", {volume_id_, source_path});
    if (!r) return base::Errorf("del file_index (move src): {}", r.error());
    return dao::DeletePendingUploadByPathTx(tx, volume_id_, source_path);
  }));
  CleanupEmptyImplicitAncestors(source_path);
  return {};
}

Outcome Applier::ReleaseMissingMoveSource(const model::PendingApply& pa) {
  const std::string& source_path = *pa.FromLogicalPath;
  // A root that is gone shows every entry missing.
  if (base::Error err = RequireHealthyRoot()) return Failed("volume root unavailable: ", err);
  if (base::Error err = CommitMoveSourceRelease(source_path)) return Failed("commit move source release: ", err);
  logs::Infof("[applier] move source already gone here, its record released: {} -> {}", source_path,
              pa.LogicalPath);
  return Ok({});
}

Outcome Applier::MoveRenameMutation(const model::PendingApply& pa, const std::string& from, const std::string& to,
                                    const LocalFingerprintResult& source, bool target_absent,
                                    const std::optional<model::FileIndex>& target_row) {
  if (base::Error err = RequireHealthyRoot()) return Failed("volume root unavailable: ", err);
  auto fallback = [&](const base::Error& err) {
    logs::Warnf("[applier] move local rename failed path={} from={}: {}, fallback to download", to, from, err);
    return Fail("", ErrMoveRenameFallback);
  };
  base::Error err;
  if (target_absent) {
    // The target was verified absent before the fence: whatever appeared
    // there since is the user's and must not be replaced.
    auto* renamer = dynamic_cast<NoReplaceRenamer*>(fs_.get());
    if (!renamer) return fallback(base::NewError("applier: no-replace rename unsupported"));
    err = renamer->RenameNoReplace(from, to);
  } else {
    // A clean target may be overwritten only while it still is what the
    // ledger recorded: the file verified here, not one saved over it since.
    auto seen = LocalView::Of(*fs_, to);
    if (!seen) return fallback(seen.error());
    auto now = fs_->LocalFingerprint(to);
    if (!now) return fallback(now.error());
    if (!target_row || !SameContent(*now, *target_row)) {
      return fallback(base::NewError("applier: move target changed after verification"));
    }
    ORVEL_FAILPOINT("applier.move.target_verified");
    err = ReplaceExpected(from, to, *seen);
  }
  if (err) return fallback(err);
  // What this device wrote at the source no longer stands there: a file put
  // there next is the user's, even this very file moved back.
  AbortOwnWrite(from);
  ORVEL_FAILPOINT("applier.move.renamed");
  const std::string file_id = fs_->PlatformFileID(to);
  const int64_t mtime = fs_->LocalMtimeNs(to);
  err = db_->WithTx([&](store::Tx& tx) -> base::Error {
    BASE_RETURN_IF_ERROR(CommitImplicitParentDirectories(tx, pa));
    auto r = tx.Exec(
        "INSERT INTO file_index(volume_id, logical_path, local_path, kind, directory_marker, platform_file_id, "
        "remote_version_id, remote_etag, size, local_mtime_ns, local_hash, state, last_seq, conflict_copy_path, "
        "dirty_base_version_id, updated_at) VALUES (?, ?, ?, ?, 0, ?, ?, ?, ?, ?, ?, 'clean', ?, NULL, NULL, ?) "
        "ON CONFLICT(volume_id, logical_path) DO UPDATE SET local_path = excluded.local_path, kind = excluded.kind, "
        "directory_marker = excluded.directory_marker, platform_file_id = excluded.platform_file_id, "
        "remote_version_id = excluded.remote_version_id, remote_etag = excluded.remote_etag, size = excluded.size, "
        "local_mtime_ns = excluded.local_mtime_ns, local_hash = excluded.local_hash, state = excluded.state, "
        "last_seq = excluded.last_seq, conflict_copy_path = NULL, dirty_base_version_id = NULL, "
        "updated_at = excluded.updated_at",
        {volume_id_, pa.LogicalPath, to, pa.Kind, NullIfEmpty(file_id), pa.ZorbVersionID, pa.RemoteEtag, source.size,
         NullIfZero(mtime), NullIfEmpty(source.hash), pa.Seq, pa.UpdatedAt});
    if (!r) return base::Errorf("upsert file_index (move dst): {}", r.error());
    auto d = tx.Exec("DELETE FROM file_index WHERE volume_id = ? AND logical_path = ?",
                     {volume_id_, *pa.FromLogicalPath});
    if (!d) return base::Errorf("del file_index (move src): {}", d.error());
    auto p = tx.Exec(dao::kDeleteAppliedPendingApplySQL, {pa.ApplyID, pa.Seq});
    if (!p) return base::Errorf("del pending_apply: {}", p.error());
    return {};
  });
  if (err) return Failed("commit move ledger failed: ", err);
  CleanupEmptyImplicitAncestors(*pa.FromLogicalPath);
  logs::Infof("[applier] move applied: {} -> {}", *pa.FromLogicalPath, pa.LogicalPath);
  return Ok({.Done = true, .Reason = "move applied (local rename)"});
}

bool Applier::MoveSourceIsOwnFolder(const std::string& logical_path, const std::string& target_id) {
  const std::string from = mapper_->ToLocal(logical_path);
  const std::string source_id = fs_->PlatformFileID(from);
  if (source_id.empty() || source_id == target_id) return false;
  auto fi = fs_->Lstat(from);
  return fi && fi->IsDir();
}

// The source folder of a directory move is recorded as a folder without a
// marker since the move's commit: it goes now when nothing is left in it,
// else with the last entry that moves out (CleanupEmptyImplicitAncestors).
// Kept, it would be taken for a new local folder and come back on the
// remote; a run that ends before it goes leaves it to the next volume start
// (RemoveEmptiedImplicitDirectories).
void Applier::RemoveEmptyMoveSourceDirectory(const std::string& logical_path) {
  ORVEL_FAILPOINT("applier.emptied_folders.removing");
  if (RemoveEmptyImplicitDirectory(logical_path)) CleanupEmptyImplicitAncestors(logical_path);
}

// The source marker's row once the store moved the marker away. A folder
// still here stays recorded, without a marker, until it is removed: a row
// dropped before the folder goes would leave it looking made here.
base::Error Applier::ReleaseDirectoryMoveSource(store::Tx& tx, const model::PendingApply& pa, bool source_folder) {
  if (source_folder) {
    auto d = tx.Exec(
        "UPDATE file_index SET directory_marker = 0, remote_version_id = NULL, remote_etag = NULL, "
        "last_seq = ?, updated_at = ? WHERE volume_id = ? AND logical_path = ?",
        {pa.Seq, pa.UpdatedAt, volume_id_, *pa.FromLogicalPath});
    if (!d) return base::Errorf("unmark directory move source ledger: {}", d.error());
    return {};
  }
  auto d = tx.Exec("DELETE FROM file_index WHERE volume_id = ? AND logical_path = ?", {volume_id_, *pa.FromLogicalPath});
  if (!d) return base::Errorf("delete directory move source ledger: {}", d.error());
  return {};
}

void Applier::CleanUpDirectoryMoveSource(const std::string& logical_path, bool source_folder) {
  if (source_folder) {
    RemoveEmptyMoveSourceDirectory(logical_path);
  } else {
    // The source folder is gone here already: no entry is left to move
    // out of the folders above it, which go now if it emptied them.
    CleanupEmptyImplicitAncestors(logical_path);
  }
}

// The store held the source's marker when it moved it; a marker there now
// was written after the move (this device made a folder of that name once
// the store had moved the earlier one away, or another device did), so the
// move no longer concerns the source.
base::Result<bool> Applier::SourceMarkerWrittenAfterMove(const base::Context& ctx, const model::PendingApply& pa) {
  if (!remote_object_) return false;
  BASE_TRY(std::optional<std::string> held, remote_object_(ctx, *pa.FromLogicalPath + "/"));
  return held.has_value();
}

Outcome Applier::ApplyDirectoryMove(const base::Context& ctx, const model::PendingApply& pa) {
  std::string to = mapper_->ToLocal(pa.LogicalPath);
  std::optional<model::FileIndex> src_row;
  if (pa.FromLogicalPath && !pa.FromLogicalPath->empty()) {
    if (auto r = index_.Get(volume_id_, *pa.FromLogicalPath)) src_row = *r;
    to = KeptNameTarget(*fs_, pa, mapper_->ToLocal(*pa.FromLogicalPath), to);
  }
  if (!src_row || src_row->State != "clean" || src_row->Kind != "directory" || !src_row->DirectoryMarker) {
    return WithCurrentMutation(pa, [&] { return ApplyDirectoryUpsertMutation(ctx, pa, to); });
  }
  // A source folder that cannot be looked at (a folder above it cannot be
  // searched) is not gone: taken for gone, its row would go while it
  // stays here, unknown to the ledger. The move waits for its next try.
  if (auto fi = fs_->Lstat(mapper_->ToLocal(*pa.FromLogicalPath)); !fi && !Missing(fi.error())) {
    return Fail("", base::Errorf("applier: inspect directory move source: {}", fi.error()));
  }
  auto source_kept = SourceMarkerWrittenAfterMove(ctx, pa);
  if (!source_kept) return Fail("", source_kept.error());
  if (*source_kept) {
    // With the source's marker written again, a move whose target the
    // store no longer holds was undone or moved on since (this device's
    // own move back to the source, which the feed never hands back here,
    // among them): nothing is made at the target.
    auto target_held = remote_object_(ctx, pa.LogicalPath + "/");
    if (!target_held) return Fail("", target_held.error());
    if (!*target_held) {
      return WithCurrentMutation(pa, [&]() -> Outcome {
        if (base::Error err = applies_.DeleteApplied(pa)) return Failed("clear obsolete directory move: ", err);
        logs::Infof("[applier] directory move undone in the store since, source kept and nothing made: {} -> {}",
                    *pa.FromLogicalPath, pa.LogicalPath);
        return Ok({.Done = true, .NoOp = true, .Reason = "directory move undone in the store since"});
      });
    }
  }
  // A target the ledger does not know, whose marker the store no longer
  // holds: the marker moved on or went since this move, this device's own
  // later move of the folder among them, which the feed never hands back
  // here. Made here, the folder would be recorded as synced with nothing of
  // it in the store; the source goes as the move says, and nothing is made.
  bool target_gone = false;
  if (!*source_kept && remote_object_ && pa.InitialSyncRunID.value_or("").empty()) {
    auto target_row = index_.Get(volume_id_, pa.LogicalPath);
    if (!target_row && target_row.error() != dao::ErrNotFound) {
      return Failed("read directory move target ledger failed: ", target_row.error());
    }
    if (!target_row) {
      auto held = remote_object_(ctx, pa.LogicalPath + "/");
      if (!held) return Fail("", held.error());
      target_gone = !*held;
    }
  }
  if (target_gone) {
    return WithCurrentMutation(pa, [&]() -> Outcome {
      const bool source_folder = MoveSourceIsOwnFolder(*pa.FromLogicalPath, "");
      base::Error err = db_->WithTx([&](store::Tx& tx) -> base::Error {
        BASE_RETURN_IF_ERROR(ReleaseDirectoryMoveSource(tx, pa, source_folder));
        auto p = tx.Exec(dao::kDeleteAppliedPendingApplySQL, {pa.ApplyID, pa.Seq});
        if (!p) return base::Errorf("delete directory move apply: {}", p.error());
        return {};
      });
      if (err) return Failed("commit directory move ledger failed: ", err);
      CleanUpDirectoryMoveSource(*pa.FromLogicalPath, source_folder);
      logs::Infof("[applier] directory move target gone from the store since, nothing made: {} -> {}",
                  *pa.FromLogicalPath, pa.LogicalPath);
      return Ok({.Done = true, .Reason = "directory move target gone from the store"});
    });
  }
  return WithCurrentMutation(pa, [&]() -> Outcome {
    DirectoryBackup backup;
    bool created = false;
    if (base::Error err = PrepareDirectoryTarget(pa, to, &backup, &created)) return Fail("", err);
    if (created) BeginOwnWrite(to);
    if (base::Error err = fs_->MkdirAll(to)) {
      if (created) AbortOwnWrite(to);
      return Failed("mkdir directory move target failed: ", err);
    }
    const std::string file_id = fs_->PlatformFileID(to);
    const int64_t mtime = fs_->LocalMtimeNs(to);
    const bool source_folder = !*source_kept && MoveSourceIsOwnFolder(*pa.FromLogicalPath, file_id);
    base::Error err = db_->WithTx([&](store::Tx& tx) -> base::Error {
      BASE_RETURN_IF_ERROR(CommitDirectoryTarget(tx, pa, to, backup, file_id, mtime));
      if (!*source_kept) BASE_RETURN_IF_ERROR(ReleaseDirectoryMoveSource(tx, pa, source_folder));
      auto p = tx.Exec(dao::kDeleteAppliedPendingApplySQL, {pa.ApplyID, pa.Seq});
      if (!p) return base::Errorf("delete directory move apply: {}", p.error());
      return {};
    });
    if (err) {
      if (created) AbortOwnWrite(to);
      return Failed("commit directory move ledger failed: ", err);
    }
    if (created) CommitOwnDirectoryWrite(to, file_id);
    if (*source_kept) {
      logs::Infof("[applier] directory move source written again after the move, kept: {} -> {}",
                  *pa.FromLogicalPath, pa.LogicalPath);
    } else {
      CleanUpDirectoryMoveSource(*pa.FromLogicalPath, source_folder);
    }
    logs::Infof("[applier] directory move marker applied: {} -> {}", *pa.FromLogicalPath, pa.LogicalPath);
    return Ok({.Done = true, .Conflict = !backup.path.empty(), .Reason = "directory move marker applied"});
  });
}

}  // namespace orveldrive::applier
