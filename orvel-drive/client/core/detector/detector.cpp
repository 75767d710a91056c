// Classification of one scanned path and the upload intents it yields.

#include "orvel-drive/client/core/detector/detector.h"

#include "base/failpoint.h"
#include "orvel-drive/client/core/detector/internal.h"
#include "orvel-drive/client/core/ignore/ignore.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/dao/pending_upload.h"
#include "platform/filepath/filepath.h"
#include "platform/fsops/fsops.h"

namespace orveldrive::detector {

using model::FileIndex;
using model::PendingUpload;

namespace {

constexpr std::string_view kStateDeletedLocal = dao::kUploadStateDeletedLocal;

}  // namespace

// --- construction -----------------------------------------------------------

Detector::Detector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Detector::~Detector() = default;

std::unique_ptr<Detector> Detector::New(std::string volume_id, FS& fs, FileIndexStore& index, UploadQueue& uploads,
                                        PathMapper& mapper, PendingApplyLookup* applies, IDGen& ids,
                                        const runtimepolicy::Store* policy) {
  auto impl = std::make_unique<Impl>();
  impl->volume_id = std::move(volume_id);
  impl->fs = &fs;
  impl->index = &index;
  impl->uploads = &uploads;
  impl->mapper = &mapper;
  impl->applies = applies;
  impl->ids = &ids;
  impl->policy = policy;
  return std::unique_ptr<Detector>(new Detector(std::move(impl)));
}

std::unique_ptr<Detector> Detector::NewWithMoves(std::string volume_id, FS& fs, FileIndexStore& index,
                                                 UploadQueue& uploads, MoveSourceStore& moves, PathMapper& mapper,
                                                 PendingApplyLookup* applies, IDGen& ids,
                                                 const runtimepolicy::Store* policy) {
  auto d = New(std::move(volume_id), fs, index, uploads, mapper, applies, ids, policy);
  d->impl_->moves = &moves;
  return d;
}

void Detector::WithExcludedPath(std::function<bool(const std::string&)> fn) { impl_->excluded_path = std::move(fn); }
void Detector::WithLogicalPathResolver(std::function<std::optional<std::string>(const std::string&)> fn) {
  impl_->resolve_logical_path = std::move(fn);
}
void Detector::WithMoveSourceLock(MoveSourceLock fn) { impl_->try_move_source_lock = std::move(fn); }
void Detector::SetOnUploadEnqueued(std::function<void()> fn) { impl_->on_upload_enqueued = std::move(fn); }
const std::string& Detector::VolumeID() const { return impl_->volume_id; }

InspectResult Detector::Inspect(const model::PendingScan& scan, int64_t now_ms) const {
  return impl_->Inspect(scan, now_ms);
}

// --- Inspect ----------------------------------------------------------------

int64_t Detector::Impl::UploadLimit() const {
  return policy ? policy->Get().MaxUploadFileSizeBytes : kDefaultMaxUploadFileSizeBytes;
}

InspectResult Detector::Impl::Inspect(const model::PendingScan& scan, int64_t now_ms) const {
  constexpr ChangeKind kUnchanged = ChangeKind::kUnchanged;
  constexpr ChangeKind kDeferred = ChangeKind::kDeferred;
  int64_t unset = 0;
  first_inspect_ms.compare_exchange_strong(unset, now_ms);

  // 1. The logical path.
  auto logical = LogicalPathForScan(scan);
  if (!logical) return {};
  const std::string& path = *logical;

  // 2. What is there now.
  auto stat = fs->Stat(scan.LocalPath);
  if (!stat) {
    if (IsFileBusy(stat.error())) return {kDeferred};
    return {kUnchanged, OperationError("stat_local", stat.error())};
  }
  const StatResult& cur = *stat;

  // 3. The ledger row.
  std::optional<FileIndex> row;
  if (auto got = index->Get(volume_id, path); got.ok()) {
    row = std::move(*got);
  } else if (!IsNotIndexed(got.error())) {
    return {kUnchanged, OperationError("index_get", got.error())};
  }

  // 4. Directory or not.
  bool is_dir = cur.Exists ? cur.IsDir : (row && row->Kind == kKindDirectory);

  // 5. Names that are never synchronised.
  if (auto [rule, matched] = ignore::MatchCloudDriveExclusion(path, is_dir); matched) {
    if (base::Error err = uploads->DeleteByLogicalPath(volume_id, path)) {
      return {kUnchanged, OperationError("discard_excluded_upload", err)};
    }
    logs::Infof("[cloud-drive-exclude] skipped direction=upload entry=detector volume={} rule={}", volume_id, rule);
    return {};
  }

  // 6. A pending remote change of the path wins.
  if (applies != nullptr) {
    auto pending = applies->HasRetryable(volume_id, path);
    if (!pending) return {kUnchanged, OperationError("apply_has_retryable", pending.error())};
    if (*pending) return {kDeferred};
  }

  // 7. Symbolic links are never synchronised.
  if (cur.Exists && cur.IsSymlink) {
    if (base::Error err = uploads->DeleteByLogicalPath(volume_id, path)) {
      return {kUnchanged, OperationError("discard_symlink_upload", err)};
    }
    logs::Warnf("[detector] ignored local symlink volume={} path={}", volume_id, path);
    return {};
  }

  // 8. A directory with remote changes pending below it.
  if (cur.Exists && cur.IsDir) {
    if (auto* subtree = dynamic_cast<PendingApplySubtreeLookup*>(applies)) {
      auto pending = subtree->HasRetryableAtOrBelow(volume_id, path);
      if (!pending) return {kUnchanged, OperationError("apply_has_retryable_subtree", pending.error())};
      if (*pending) return {kDeferred};
    }
  }

  // 9. The upload size limit.
  int64_t limit = UploadLimit();

  // 10. A known entry that moved here.
  bool target_blocks_move =
      row && (row->State != kStateClean || (row->ConflictCopyPath && !row->ConflictCopyPath->empty()));
  if (moves != nullptr && cur.Exists && !cur.PlatformFileID.empty() && !target_blocks_move) {
    if (auto moved = DetectMove(path, scan.LocalPath, row, cur, limit, now_ms)) return *moved;
  }

  // A folder new here (no known one moved here) at the name that a queued
  // move of the recorded folder leaves: until that move is committed the
  // row stands for the folder that moved, not for this one, which is
  // looked at once it is.
  if (cur.Exists && cur.IsDir && row && row->Kind == kKindDirectory) {
    auto leaving = MoveLeaves(path);
    if (!leaving) return {kUnchanged, OperationError("upload_has_move_from", leaving.error())};
    if (*leaving) return {kDeferred};
  }

  bool file_exists = cur.Exists && !cur.IsDir;
  // 11. Same size and mtime as the ledger: unchanged, the file is not read.
  // Not when another file stands there (a restore or an unpacked archive
  // replaces files with versions of the same size and time): its content
  // is read like that of any file whose time changed.
  if (row && row->Kind != kKindDirectory && row->State != kStateDeletedLocal && file_exists &&
      model::MatchesRecordedFingerprint(row->Size, row->LocalMtimeNS, row->PlatformFileID, cur.Size, cur.MtimeNs,
                                        cur.PlatformFileID)) {
    return {};
  }

  // An entry at the target of a queued move that did not pair with it
  // again (put there in place of the moved one): the move stands. When the
  // upload stage sends it, it compares what it finds there with the
  // pairing and uploads the change after the move; an upsert in its place
  // would leave the source, gone from here, in the store.
  if (cur.Exists) {
    auto arriving = MoveArrives(path, cur.IsDir ? kKindDirectory : kKindFile);
    if (!arriving) return {kUnchanged, OperationError("upload_has_move_to", arriving.error())};
    if (*arriving) return {};
  }

  // 12. Too large: classified without reading the file.
  if (file_exists && runtimepolicy::UploadBlocked(limit, cur.Size)) {
    return PersistDecision(path, row, ClassifyWithLimit(row, cur, "", limit), now_ms, false);
  }

  // 13. The content hash.
  std::string hash;
  if (file_exists) {
    auto h = fs->HashFile(scan.LocalPath);
    if (!h) {
      if (IsFileBusy(h.error())) return {kDeferred};
      // A pipe, socket or device is never synchronised, like a link: its
      // scan must not fail and be retried for as long as it exists.
      if (base::Is(h.error(), ErrUnsupportedLocalFileType)) {
        if (base::Error err = uploads->DeleteByLogicalPath(volume_id, path)) {
          return {kUnchanged, OperationError("discard_unsupported_upload", err)};
        }
        logs::Warnf("[detector] ignored unsupported local file volume={} path={}", volume_id, path);
        return {};
      }
      return {kUnchanged, OperationError("hash_file", h.error())};
    }
    hash = std::move(*h);
  }

  // 14. Classification.
  Decision decision = ClassifyWithLimit(row, cur, hash, limit);

  // 15. Unchanged; an absent unknown path loses a leftover upsert, unless
  // an attempt of it may have landed (an earlier run queued it, and may
  // have ended between the write and its commit, or it was retried): the
  // upload stage, finding the file gone, looks for that write in the store
  // and deletes it there.
  if (decision.kind == kUnchanged) {
    // A folder that its last entry left while it could not be read.
    if (cur.Exists && cur.IsDir && KeepAwaited(path)) KeepEmptyFolder(path, scan.LocalPath, now_ms);
    if (!cur.Exists && !row) {
      auto attempted = HasAttemptedUpsert(path);
      if (!attempted) return {kUnchanged, OperationError("attempted_upload", attempted.error())};
      if (*attempted) {
        logs::Infof("[detector] volume={} path={} -> gone; its upload queued by an earlier run or retried is left "
                    "to look for its write in the store",
                    volume_id, path);
      } else if (base::Error err = DeleteStaleUpsert(path)) {
        return {kUnchanged, OperationError("discard_stale_upload", err)};
      }
      // An entry that never reached the store may still have been the
      // last one of its folder here.
      KeepEmptiedFolder(path, scan.LocalPath, now_ms);
      // A folder can be gone from the ledger while entries of it are still
      // recorded: the applier drops the row of a folder that exists only
      // through its entries when it deletes the last one it knows of, and
      // the folder may have left here just before. What is recorded below
      // went with it.
      auto below = HasLedgerRowBelow(scan.LocalPath);
      if (!below) return {kUnchanged, OperationError("index_has_descendant", below.error())};
      if (*below) return {.kind = kUnchanged, .vacated = scan.LocalPath};
    }
    return {};
  }

  // 16. A vanished clean entry with an identity may be a move source.
  InspectResult out;
  if (decision.kind == ChangeKind::kDeleted && moves != nullptr && row->State == kStateClean &&
      row->PlatformFileID && !row->PlatformFileID->empty()) {
    out = HoldDeletedSource(path, *row, now_ms);
  } else {
    // 17. Everything else is recorded.
    out = PersistDecision(path, row, decision, now_ms, cur.IsDir);
  }
  if (decision.kind == ChangeKind::kDeleted && !out.err) {
    KeepEmptiedFolder(path, scan.LocalPath, now_ms);
    if (row->Kind == kKindDirectory) out.vacated = scan.LocalPath;
  }
  return out;
}

void Detector::Impl::KeepEmptiedFolder(const std::string& logical_path, const std::string& local_path,
                                       int64_t now_ms) const {
  const size_t slash = logical_path.rfind('/');
  if (slash == std::string::npos) return;
  KeepEmptyFolder(logical_path.substr(0, slash), platform::filepath::Dir(local_path), now_ms);
}

void Detector::Impl::KeepEmptyFolder(const std::string& folder, const std::string& local, int64_t now_ms) const {
  {
    std::lock_guard lock(unread_folders_mu);
    unread_folders.erase(folder);
  }
  if (Excluded(folder)) return;
  // A keep that fails is tried again when the folder is next looked at.
  auto warn = [&](std::string_view stage, const base::Error& err) {
    {
      std::lock_guard lock(unread_folders_mu);
      unread_folders.insert(folder);
    }
    logs::Warnf("[detector] keep emptied folder volume={} path={} stage={}: {}", volume_id, folder, stage, err);
  };
  if (auto got = index->Get(volume_id, folder); got.ok()) {
    if (got->Kind != kKindDirectory || got->DirectoryMarker) return;
  } else if (!IsNotIndexed(got.error())) {
    return warn("index_get", got.error());
  }
  auto st = fs->Stat(local);
  if (!st) return warn("stat_local", st.error());
  if (!st->Exists || !st->IsDir || st->IsSymlink) return;
  auto empty = fs->IsEmptyDirectory(local);
  if (!empty.ok()) return warn("read_local", empty.error());
  if (!*empty) return;
  // A folder move queued to it brings its marker to the store; a new
  // folder intent in its place would drop the move, and the source would
  // stay there.
  auto arriving = MoveArrives(folder, kKindDirectory);
  if (!arriving) return warn("upload_has_move_to", arriving.error());
  if (*arriving) return;
  // Built as a new folder: the upload writes the marker and its commit
  // turns the ledger row (if any) into a marked one.
  auto built = BuildUpload(volume_id, folder, kKindDirectory, std::nullopt, *ids,
                           {ChangeKind::kCreated, "", *st, {}}, now_ms);
  if (!built) return warn("enqueue_upload", built.error());
  if (!*built) return;
  if (base::Error err = uploads->Upsert(**built)) return warn("enqueue_upload", err);
  UploadEnqueued();
  logs::Infof("[detector] volume={} path={} -> folder kept after its last entry left", volume_id, folder);
}

bool Detector::Impl::KeepAwaited(const std::string& folder) const {
  std::lock_guard lock(unread_folders_mu);
  return unread_folders.contains(folder);
}

base::Result<bool> Detector::Impl::MoveLeaves(const std::string& logical_path,
                                              std::string_view platform_file_id) const {
  auto* moves_from = dynamic_cast<MoveIntentLookup*>(uploads);
  if (moves_from == nullptr) return false;
  return moves_from->HasMoveFrom(volume_id, logical_path, platform_file_id);
}

base::Result<bool> Detector::Impl::MoveArrives(const std::string& logical_path, std::string_view kind) const {
  auto* moves_to = dynamic_cast<MoveIntentLookup*>(uploads);
  if (moves_to == nullptr) return false;
  return moves_to->HasMoveTo(volume_id, logical_path, kind);
}

base::Result<std::optional<std::string>> Detector::Impl::MoveTargetFrom(const std::string& logical_path,
                                                                       const std::string& platform_file_id) const {
  auto* moves_from = dynamic_cast<MoveIntentLookup*>(uploads);
  if (moves_from == nullptr) return std::optional<std::string>();
  return moves_from->MoveTargetFrom(volume_id, logical_path, platform_file_id);
}

// A file put at the target of a queued move waits for that move: the upload
// stage takes it up once the move is sent. When the entry's move is queued
// anew to another target, the file there has nothing left to wait for and
// goes up as a new file.
void Detector::Impl::UploadLeftMoveTarget(const std::string& target, int64_t now_ms) const {
  auto warn = [&](std::string_view stage, const base::Error& err) {
    logs::Warnf("[detector] file at a left move target volume={} path={} stage={}: {}", volume_id, target, stage, err);
  };
  if (Excluded(target)) return;
  const std::string local = mapper->ToLocal(target);
  if (local.empty()) return;
  auto st = fs->Stat(local);
  if (!st) return warn("stat_local", st.error());
  if (!st->Exists || st->IsDir || st->IsSymlink) return;
  // A recorded entry there is looked at by its own scans.
  if (auto got = index->Get(volume_id, target); got.ok()) {
    return;
  } else if (!IsNotIndexed(got.error())) {
    return warn("index_get", got.error());
  }
  const int64_t limit = UploadLimit();
  std::string hash;
  if (!runtimepolicy::UploadBlocked(limit, st->Size)) {
    auto h = fs->HashFile(local);
    if (!h) return warn("hash", h.error());
    hash = std::move(*h);
  }
  InspectResult out = PersistDecision(target, std::nullopt, ClassifyWithLimit(std::nullopt, *st, hash, limit), now_ms,
                                      false);
  if (out.err) return warn("enqueue_upload", out.err);
  logs::Infof("[detector] volume={} path={} -> a queued move left it; the file there goes up as new", volume_id,
              target);
}

InspectResult Detector::Impl::HoldDeletedSource(const std::string& logical_path, const FileIndex& row,
                                                int64_t now_ms) const {
  constexpr ChangeKind kDeleted = ChangeKind::kDeleted;
  // A move queued from here accounts for the entry only when it moves that
  // entry: one paired with a source held before another version came down
  // at this path moves the entry that left, not the one recorded now.
  auto has = MoveLeaves(logical_path, row.PlatformFileID.value_or(""));
  if (!has) return {kDeleted, OperationError("upload_has_move_from", has.error())};
  if (*has) return {kDeleted};  // the move already accounts for it
  // A folder that is gone here is not to be made in the store, whatever
  // it turns out to be.
  if (row.Kind == kKindDirectory) {
    if (base::Error err = DeleteStaleUpsert(logical_path)) return {kDeleted, OperationError("discard_stale_upload", err)};
  }
  std::string generation = ids->NewID();
  if (generation.empty()) return {kDeleted, OperationError("stage_deleted_move_source", kNoIdentifier)};
  model::PendingMoveSource src = SourceFromRow(row, std::move(generation), row.PlatformFileID.value_or(""));
  src.DetectedAt = now_ms;
  src.ExpiresAt = now_ms + kMoveSourceWindowMs;
  if (base::Error err = moves->Put(src)) return {kDeleted, OperationError("stage_deleted_move_source", err)};
  logs::Infof("[detector] volume={} path={} -> possible move source (expires_at={})", volume_id, logical_path,
              src.ExpiresAt);
  return {kDeleted};
}

// --- classification ---------------------------------------------------------

Decision ClassifyWithLimit(const std::optional<FileIndex>& row, const StatResult& cur, const std::string& hash,
                           int64_t limit) {
  const Fingerprint& now = cur;
  if (cur.Exists && !cur.IsDir) {
    if (runtimepolicy::UploadBlocked(limit, cur.Size)) return {ChangeKind::kTooLarge, "", now, {}};
    if (!row) return {ChangeKind::kCreated, hash, now, {}};
    if (row->State == kStateDeletedLocal) return {ChangeKind::kModified, hash, now, {}};
    if (row->LocalHash && *row->LocalHash == hash && !hash.empty()) return {};
    return {ChangeKind::kModified, hash, now, {}};
  }
  if (cur.Exists) {
    if (!row) return {ChangeKind::kCreated, "", now, {}};
    // A folder where the ledger knows a file: the folder replaces it.
    if (row->Kind != kKindDirectory) return {ChangeKind::kModified, "", now, {}};
    return {};
  }
  if (row) return {ChangeKind::kDeleted, "", {}, {}};
  return {};
}

InspectResult Detector::Impl::PersistDecision(const std::string& logical_path, const std::optional<FileIndex>& row,
                                              const Decision& decision, int64_t now_ms, bool is_directory) const {
  bool deleted = decision.kind == ChangeKind::kDeleted;
  std::string_view kind =
      is_directory || (deleted && row && row->Kind == kKindDirectory) ? kKindDirectory : kKindFile;

  // A directory without marker exists remotely only through its children:
  // only its ledger row goes.
  if (deleted && kind == kKindDirectory && row && !row->DirectoryMarker) {
    if (base::Error err = index->Delete(volume_id, logical_path)) {
      return {decision.kind, OperationError("delete_implicit_directory_index", err)};
    }
    // Nor does a marker still queued for it.
    if (base::Error err = DeleteStaleUpsert(logical_path)) {
      return {decision.kind, OperationError("discard_stale_upload", err)};
    }
    logs::Infof("[detector] removed local-only directory ledger volume={} path={}", volume_id, logical_path);
    return {decision.kind};
  }

  auto built = BuildUpload(volume_id, logical_path, kind, row, *ids, decision, now_ms);
  if (!built) return {decision.kind, OperationError("enqueue_upload", built.error())};
  if (!*built) return {decision.kind};
  const PendingUpload& intent = **built;

  // The queue first, then the mark, in two transactions: a crash between
  // them leaves an intent that the next inspection finds identical.
  if (base::Error err = uploads->Upsert(intent)) return {decision.kind, OperationError("enqueue_upload", err)};
  UploadEnqueued();
  ORVEL_FAILPOINT("detector.persist.enqueued");
  if (row) {
    if (base::Error err =
            index->MarkDirty(volume_id, logical_path, intent.State, row->RemoteVersionID.value_or(""), now_ms)) {
      return {decision.kind, OperationError("mark_index_dirty", err)};
    }
  }
  logs::Debugf("[detector] volume={} path={} -> {} (op={} state={})", volume_id, logical_path,
               String(decision.kind), intent.Op, intent.State);
  return {decision.kind};
}

base::Result<std::optional<PendingUpload>> BuildUpload(const std::string& volume_id, const std::string& logical_path,
                                                       std::string_view kind, const std::optional<FileIndex>& row,
                                                       IDGen& ids, const Decision& d, int64_t now_ms) {
  switch (d.kind) {
    case ChangeKind::kUnchanged:
    case ChangeKind::kDeferred:
      return std::optional<PendingUpload>();
    case ChangeKind::kMoved:
      if (!d.source || d.source->LogicalPath.empty()) return std::optional<PendingUpload>();
      break;
    default:
      break;
  }

  PendingUpload u;
  u.OpID = ids.NewID();
  u.ClientOpID = ids.NewID();
  if (u.OpID.empty() || u.ClientOpID.empty()) return kNoIdentifier;
  u.VolumeID = volume_id;
  u.Kind = std::string(kind);
  u.LogicalPath = logical_path;
  u.CreatedAt = u.UpdatedAt = now_ms;
  u.RetryCount = 0;
  if (row) {
    u.BaseVersionID = row->RemoteVersionID;
    u.BaseEtag = row->RemoteEtag;
    u.PlatformVolumeID = row->PlatformVolumeID;
    u.PlatformFileID = row->PlatformFileID;
  }

  auto current_size_and_identity = [&] {
    u.Size = d.cur.Size;
    u.LocalMtimeNS = d.cur.MtimeNs;
    if (!d.cur.PlatformFileID.empty()) u.PlatformFileID = d.cur.PlatformFileID;
  };
  switch (d.kind) {
    case ChangeKind::kCreated:
    case ChangeKind::kModified:
      u.Op = dao::kUploadOpUpsert;
      u.State = dao::kUploadStateDirty;
      u.TargetMustNotExist = d.kind == ChangeKind::kCreated;
      u.LocalHash = d.cur_hash;  // present even when empty (a directory)
      current_size_and_identity();
      break;
    case ChangeKind::kTooLarge:
      u.Op = dao::kUploadOpUpsert;
      u.State = dao::kUploadStateFileTooLarge;
      // A file new here keeps the guard of a created one: a raised limit
      // lets it go later, when another device may have put a file there.
      u.TargetMustNotExist = !row;
      current_size_and_identity();
      break;
    case ChangeKind::kDeleted:
      u.Op = dao::kUploadOpDelete;
      u.State = dao::kUploadStateDeletedLocal;
      break;
    case ChangeKind::kMoved: {
      const FileIndex& src = *d.source;
      u.Op = dao::kUploadOpMove;
      u.State = dao::kUploadStateDirty;
      u.FromLogicalPath = src.LogicalPath;
      u.BaseVersionID = src.RemoteVersionID;
      u.BaseEtag = src.RemoteEtag;
      u.PlatformVolumeID = src.PlatformVolumeID;
      u.PlatformFileID = src.PlatformFileID;
      // Guards against the object at the target: the one the ledger knows
      // there, or none at all.
      if (row) {
        u.TargetBaseEtag = row->RemoteEtag;
        u.TargetPlatformFileID = row->PlatformFileID;
      } else {
        u.TargetMustNotExist = true;
      }
      if (!d.cur.PlatformFileID.empty()) u.LocalPlatformFileID = d.cur.PlatformFileID;
      if (!d.cur_hash.empty()) u.LocalHash = d.cur_hash;
      u.Size = d.cur.Size;
      u.LocalMtimeNS = d.cur.MtimeNs;
      break;
    }
    case ChangeKind::kUnchanged:
    case ChangeKind::kDeferred:
      break;
  }
  return std::optional<PendingUpload>(std::move(u));
}

}  // namespace orveldrive::detector
