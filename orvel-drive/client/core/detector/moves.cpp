// Move detection by stable file identity, and the detector's other answers
// to the detect stage: a scan's logical path, transient create-and-rename
// scans, persisted descendants, expired sources and stale upserts.
//
// A rename reaches the detector as two scans in either order. The vanished
// path is held as a move source (Inspect, step 16) for the pairing window;
// the new path looks its identity up, in the window first and then in the
// ledger, and turns the pair into one "move" intent.

#include <fmt/format.h>

#include "orvel-drive/client/core/detector/internal.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/dao/pending_upload.h"
#include "orvel-drive/client/internal/store/local_path.h"
#include "base/sentinel.h"

namespace orveldrive::detector {

using model::FileIndex;
using model::PendingMoveSource;
using model::PendingScan;

namespace {

const base::Error kCannotMigrateImplicit = base::NewSentinel("move store cannot migrate implicit directory");
const base::Error kImplicitTargetNotClean = base::NewSentinel("implicit directory move target is not a clean directory");

// The seven flags that say what a failed move met.
std::string MoveState(const PendingMoveSource& src, const std::optional<FileIndex>& row) {
  return fmt::format(
      " source_staged_before_attempt={} source_directory={} source_marker={} target_indexed={} "
      "target_directory={} target_clean={} target_marker={}",
      src.DetectedAt != 0, src.Kind == kKindDirectory, src.DirectoryMarker, row.has_value(),
      row && row->Kind == kKindDirectory, row && row->State == kStateClean, row && row->DirectoryMarker);
}

// A source not stored before gets its window now.
void StartWindow(PendingMoveSource& src, int64_t now_ms) {
  if (src.DetectedAt == 0) src.DetectedAt = now_ms;
  if (src.ExpiresAt == 0) src.ExpiresAt = now_ms + kMoveSourceWindowMs;
}

}  // namespace

FileIndex SourceView(const PendingMoveSource& s) {
  FileIndex v;
  v.VolumeID = s.VolumeID;
  v.LogicalPath = s.LogicalPath;
  v.LocalPath = s.LocalPath;
  v.Kind = s.Kind;
  v.DirectoryMarker = s.DirectoryMarker;
  v.PlatformVolumeID = s.PlatformVolumeID;
  v.PlatformFileID = s.PlatformFileID;
  v.RemoteVersionID = s.RemoteVersionID;
  v.RemoteEtag = s.RemoteEtag;
  v.Size = s.Size;
  v.LocalMtimeNS = s.LocalMtimeNS;
  v.LocalHash = s.LocalHash;
  v.State = kStateClean;
  return v;
}

PendingMoveSource SourceFromRow(const FileIndex& row, std::string generation, std::string identity) {
  PendingMoveSource s;
  s.Generation = std::move(generation);
  s.VolumeID = row.VolumeID;
  s.LogicalPath = row.LogicalPath;
  s.LocalPath = row.LocalPath;
  s.Kind = row.Kind;
  s.DirectoryMarker = row.DirectoryMarker;
  s.PlatformVolumeID = row.PlatformVolumeID;
  s.PlatformFileID = std::move(identity);
  s.RemoteVersionID = row.RemoteVersionID;
  s.RemoteEtag = row.RemoteEtag;
  s.Size = row.Size;
  s.LocalMtimeNS = row.LocalMtimeNS;
  s.LocalHash = row.LocalHash;
  return s;
}

// --- the logical path of a scan -----------------------------------------------

// A backslash is a character of a name here (the store's names and the
// folder's may hold one), not a separator.
bool ValidLogicalPathHint(std::string_view path) {
  if (path.empty()) return false;
  size_t at = 0;
  for (;;) {
    size_t slash = path.find('/', at);
    std::string_view elem = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

std::optional<std::string> Detector::LogicalPathForScan(const PendingScan& scan) const {
  return impl_->LogicalPathForScan(scan);
}

std::optional<std::string> Detector::Impl::LogicalPathForScan(const PendingScan& scan) const {
  auto mapped = mapper->ToLogical(scan.LocalPath);
  if (!mapped) return std::nullopt;
  if (resolve_logical_path) {
    auto canonical = resolve_logical_path(scan.LocalPath);
    if (canonical && ValidLogicalPathHint(*canonical)) {
      if (scan.LogicalPathHint && ValidLogicalPathHint(*scan.LogicalPathHint) && *scan.LogicalPathHint != *canonical) {
        logs::Warnf("[detector] ignore stale logical path hint volume={} local={} hint={} canonical={}", volume_id,
                    scan.LocalPath, *scan.LogicalPathHint, *canonical);
      }
      return canonical;
    }
  }
  return mapped;
}

// --- finding the source -------------------------------------------------------

Detector::Impl::Found Detector::Impl::FindMoveSource(const std::string& target, const std::string& identity) const {
  // 1. Held in the window.
  auto held = moves->FindByPlatformFileID(volume_id, identity);
  if (held.ok()) {
    if (Excluded(held->LogicalPath)) return {};
    return {std::move(*held), {}};
  }
  if (!IsNotIndexed(held.error())) return {std::nullopt, OperationError("move_source_find_identity", held.error())};

  // 2. A ledger row with the identity.
  auto* by_identity = dynamic_cast<FileIdentityLookup*>(index);
  if (by_identity == nullptr) return {};
  auto got = by_identity->FindByPlatformFileID(volume_id, identity);
  if (!got) {
    if (IsNotIndexed(got.error())) return {};
    return {std::nullopt, OperationError("move_index_find_identity", got.error())};
  }
  const FileIndex& row = *got;

  // 3. Only a clean row elsewhere, outside excluded roots.
  if (row.State != kStateClean || row.LogicalPath == target || Excluded(row.LogicalPath)) return {};

  // 4. Still in its place (a hard link, or a file that only looks alike)?
  // Only another letter case, or nothing, lets it go.
  auto old = fs->Stat(row.LocalPath);
  if (!old) return {std::nullopt, OperationError("move_source_stat", old.error())};
  if (old->Exists) {
    ExactPathAnswer exact = ExactPathExists(*fs, row.LocalPath);
    if (exact.err) return {std::nullopt, OperationError("move_source_exact_path", exact.err)};
    if (!exact.supported || exact.exists) return {};
  }

  // 5. A source built from the row, not stored yet.
  std::string generation = ids->NewID();
  if (generation.empty()) return {std::nullopt, OperationError("move_index_find_identity", kNoIdentifier)};
  PendingMoveSource src = SourceFromRow(row, std::move(generation), identity);
  return {std::move(src), {}};
}

std::optional<InspectResult> Detector::Impl::DetectMove(const std::string& logical_path,
                                                        const std::string& local_path,
                                                        const std::optional<FileIndex>& row, const StatResult& cur,
                                                        int64_t limit, int64_t now_ms) const {
  Found found = FindMoveSource(logical_path, cur.PlatformFileID);
  if (found.err) return InspectResult{ChangeKind::kUnchanged, found.err};
  // A source held for this very path stays until the detect stage finds
  // the file present again.
  if (!found.source || found.source->LogicalPath == logical_path) return std::nullopt;
  // A rename keeps an entry's kind: a folder that has the identity a file
  // had (a freed inode number handed on) is new, and so is the reverse.
  if (found.source->Kind != (cur.IsDir ? kKindDirectory : kKindFile)) return std::nullopt;

  auto persist = [&](PendingMoveSource src) {
    return cur.IsDir ? PersistDirectoryMove(logical_path, local_path, row, std::move(src), cur, now_ms)
                     : PersistMove(logical_path, row, std::move(src), cur, limit, local_path, now_ms);
  };
  if (!try_move_source_lock) return persist(std::move(*found.source));

  // Under the source's lock the source is looked up again: it may have
  // been consumed, expired or replaced since.
  const std::string source_path = found.source->LogicalPath;
  InspectResult out{ChangeKind::kDeferred};
  LockAttempt attempt = try_move_source_lock(source_path, [&]() -> base::Error {
    Found fresh = FindMoveSource(logical_path, cur.PlatformFileID);
    if (fresh.err) {
      out.err = fresh.err;
      return fresh.err;
    }
    if (!fresh.source || fresh.source->LogicalPath != source_path ||
        fresh.source->Kind != (cur.IsDir ? kKindDirectory : kKindFile)) {
      return {};
    }
    out = persist(std::move(*fresh.source));
    return out.err;
  });
  if (!attempt.ran) return InspectResult{ChangeKind::kDeferred, attempt.err};
  if (!out.err) out.err = attempt.err;
  return out;
}

// --- recording the move -----------------------------------------------------

InspectResult Detector::Impl::PersistMove(const std::string& logical_path, const std::optional<FileIndex>& row,
                                          PendingMoveSource source, const StatResult& cur, int64_t limit,
                                          const std::string& local_path, int64_t now_ms) const {
  constexpr ChangeKind kMoved = ChangeKind::kMoved;
  const std::string state = MoveState(source, row);

  // 1. The content: an oversized file is not read and keeps the source's hash.
  bool oversized = runtimepolicy::UploadBlocked(limit, cur.Size);
  std::string hash = source.LocalHash.value_or("");
  if (!oversized) {
    auto h = fs->HashFile(local_path);
    if (!h) {
      if (IsFileBusy(h.error())) return {ChangeKind::kDeferred};
      return {kMoved, OperationError("hash_move_target", h.error(), state)};
    }
    hash = std::move(*h);
  }

  // 2.-3. The intent with its target guards.
  auto built = BuildUpload(volume_id, logical_path, kKindFile, row, *ids, {kMoved, hash, cur, SourceView(source)},
                           now_ms);
  if (!built) return {kMoved, OperationError("stage_file_move_source", built.error(), state)};
  if (!*built) return {};
  model::PendingUpload move = std::move(**built);
  // 4. Oversized: parked, without hash.
  if (oversized) {
    move.State = dao::kUploadStateFileTooLarge;
    move.LocalHash.reset();
  }
  // 5. Content changed besides moving: upload after the rename.
  if (!source.LocalHash || *source.LocalHash != hash) move.MoveFollowup = std::string(dao::kUploadOpUpsert);

  // 6. Where a move of the entry queued before goes, which this one replaces.
  auto earlier = MoveTargetFrom(source.LogicalPath, source.PlatformFileID);
  if (!earlier) return {kMoved, OperationError("upload_move_target_from", earlier.error(), state)};

  // 7. Store the source, then promote it in one transaction.
  StartWindow(source, now_ms);
  if (base::Error err = moves->Put(source)) return {kMoved, OperationError("stage_file_move_source", err, state)};
  if (base::Error err = moves->PromoteToMove(source, move)) {
    return {kMoved, OperationError("promote_file_move", err, state)};
  }
  UploadEnqueued();
  if (*earlier && **earlier != logical_path) UploadLeftMoveTarget(**earlier, now_ms);
  logs::Infof("[detector] volume={} move={} -> {} followup={}", volume_id, source.LogicalPath, logical_path,
              move.MoveFollowup.value_or(""));
  KeepEmptiedFolder(source.LogicalPath, source.LocalPath, now_ms);
  return {kMoved};
}

InspectResult Detector::Impl::PersistDirectoryMove(const std::string& logical_path, const std::string& local_path,
                                                   const std::optional<FileIndex>& row, PendingMoveSource source,
                                                   const StatResult& cur, int64_t now_ms) const {
  const std::string state = MoveState(source, row);
  const bool staged_before = source.DetectedAt != 0;

  if (source.DirectoryMarker) {
    constexpr ChangeKind kMoved = ChangeKind::kMoved;
    auto built = BuildUpload(volume_id, logical_path, kKindDirectory, row, *ids,
                             {kMoved, "", cur, SourceView(source)}, now_ms);
    if (!built) return {kMoved, OperationError("stage_directory_move_source", built.error(), state)};
    if (!*built) return {};
    StartWindow(source, now_ms);
    if (base::Error err = moves->Put(source)) {
      return {kMoved, OperationError("stage_directory_move_source", err, state)};
    }
    if (base::Error err = moves->PromoteToMove(source, **built)) {
      return {kMoved, OperationError("promote_directory_move", err, state)};
    }
    UploadEnqueued();
    logs::Infof("[detector] volume={} directory move={} -> {}", volume_id, source.LogicalPath, logical_path);
    KeepEmptiedFolder(source.LogicalPath, source.LocalPath, now_ms);
    // Only the marker moves; the entries below follow one by one.
    return {.kind = kMoved, .vacated = source.LocalPath};
  }

  // An implicit directory: only its ledger row moves; its children follow
  // one by one when the detect stage expands the new path.
  constexpr ChangeKind kDeferred = ChangeKind::kDeferred;
  auto* implicit = dynamic_cast<ImplicitDirectoryMoveStore*>(moves);
  if (implicit == nullptr) return {kDeferred, OperationError("promote_implicit_directory", kCannotMigrateImplicit, state)};
  if (row && !(row->Kind == kKindDirectory && row->State == kStateClean &&
               !(row->ConflictCopyPath && !row->ConflictCopyPath->empty()))) {
    return {kDeferred, OperationError("validate_implicit_directory_target", kImplicitTargetNotClean, state)};
  }
  if (!staged_before) {
    StartWindow(source, now_ms);
    if (base::Error err = moves->Put(source)) {
      return {kDeferred, OperationError("stage_implicit_directory_source", err, state)};
    }
  }
  FileIndex moved;
  moved.VolumeID = source.VolumeID;
  moved.LogicalPath = logical_path;
  moved.LocalPath = local_path;
  moved.Kind = kKindDirectory;
  moved.PlatformVolumeID = source.PlatformVolumeID;
  if (!cur.PlatformFileID.empty()) moved.PlatformFileID = cur.PlatformFileID;
  moved.State = kStateClean;
  moved.UpdatedAt = now_ms;
  if (base::Error err = implicit->PromoteImplicitDirectory(source, moved, row)) {
    return {kDeferred, OperationError("promote_implicit_directory", err, state)};
  }
  logs::Infof("[detector] volume={} moved implicit directory ledger={} -> {}", volume_id, source.LogicalPath,
              logical_path);
  KeepEmptiedFolder(source.LogicalPath, source.LocalPath, now_ms);
  // Moved empty, nothing in the store stands for it under its new name.
  KeepEmptyFolder(logical_path, local_path, now_ms);
  return {.kind = ChangeKind::kMoved, .vacated = source.LocalPath};
}

// --- the detect stage's other questions ---------------------------------------

base::Result<bool> Detector::MoveSourceStillMissing(const PendingMoveSource& source) const {
  auto st = impl_->fs->Stat(source.LocalPath);
  if (!st) return OperationError("expired_move_source_stat", st.error());
  return !st->Exists;
}

void Detector::KeepFolderFoundAgain(const PendingMoveSource& source, int64_t now_ms) const {
  if (source.Kind != kKindDirectory || source.DirectoryMarker) return;
  impl_->KeepEmptyFolder(source.LogicalPath, source.LocalPath, now_ms);
}

base::Result<std::vector<std::string>> Detector::LedgerPathsBelow(const std::string& local_path) const {
  auto* lister = dynamic_cast<LocalDescendantPathLister*>(impl_->index);
  if (lister == nullptr) return std::vector<std::string>();
  auto paths = lister->ListLocalPathsBelow(impl_->volume_id, local_path);
  if (!paths) return OperationError("index_list_below", paths.error());
  return paths;
}

base::Result<bool> Detector::DropTransientCreateRename(const PendingScan& scan) const {
  const Impl& d = *impl_;
  auto logical = d.LogicalPathForScan(scan);
  if (!logical) return true;
  auto st = d.fs->Stat(scan.LocalPath);
  if (!st) return OperationError("transient_stat_local", st.error());
  if (st->Exists) return false;
  auto row = d.index->Get(d.volume_id, *logical);
  if (row.ok()) return false;
  if (!IsNotIndexed(row.error())) return OperationError("transient_index_get", row.error());
  return LeftNothingRecorded(scan.LocalPath);
}

// A folder the ledger knows only through its entries (a download made it)
// and that was renamed away before its scan ran looks like a path that
// came and went, having no row of its own. But it took the entries the
// ledger records below it along, and no other event names them: its scan
// stays, and finds them gone.
base::Result<bool> Detector::LeftNothingRecorded(const std::string& local_path) const {
  auto below = impl_->HasLedgerRowBelow(local_path);
  if (!below) return OperationError("transient_index_has_descendant", below.error());
  return !*below;
}

base::Result<std::vector<int64_t>> Detector::DropTransientCreateRenames(const std::vector<PendingScan>& scans) const {
  const Impl& d = *impl_;
  std::vector<int64_t> drop;
  if (scans.empty()) return drop;
  auto* batch = dynamic_cast<LocalPathBatchIndexLookup*>(d.index);
  if (batch == nullptr) {
    for (const PendingScan& scan : scans) {
      BASE_TRY(bool gone, DropTransientCreateRename(scan));
      if (gone) drop.push_back(scan.ID);
    }
    return drop;
  }
  std::vector<std::string> paths;
  paths.reserve(scans.size());
  for (const PendingScan& scan : scans) paths.push_back(scan.LocalPath);
  auto rows = batch->GetByLocalPaths(d.volume_id, paths);
  if (!rows) return OperationError("transient_index_get_batch", rows.error());
  for (const PendingScan& scan : scans) {
    if (!d.LogicalPathForScan(scan)) {
      drop.push_back(scan.ID);
      continue;
    }
    if (rows->count(store::LocalPathIdentityKey(scan.LocalPath)) != 0) continue;
    auto st = d.fs->Stat(scan.LocalPath);
    if (!st) return OperationError("transient_batch_stat_local", st.error());
    if (st->Exists) continue;
    BASE_TRY(bool nothing_below, LeftNothingRecorded(scan.LocalPath));
    if (nothing_below) drop.push_back(scan.ID);
  }
  return drop;
}

base::Result<bool> Detector::HasPersistedDescendant(const PendingScan& scan) const {
  const Impl& d = *impl_;
  if (auto* rows = dynamic_cast<LocalDescendantIndexLookup*>(d.index)) {
    auto has = rows->HasDescendantLocalPathSince(d.volume_id, scan.LocalPath, scan.FirstSeenAt);
    if (!has) return OperationError("index_has_descendant", has.error());
    if (*has) return true;
  }
  if (auto* intents = dynamic_cast<LogicalDescendantUploadLookup*>(d.uploads)) {
    if (auto logical = d.LogicalPathForScan(scan)) {
      auto has = intents->HasDescendantLogicalPathSince(d.volume_id, *logical, scan.FirstSeenAt);
      if (!has) return OperationError("upload_has_descendant", has.error());
      return *has;
    }
  }
  return false;
}

base::Result<bool> Detector::Impl::HasLedgerRowBelow(const std::string& local_path) const {
  auto* rows = dynamic_cast<LocalDescendantIndexLookup*>(index);
  if (rows == nullptr) return false;
  return rows->HasDescendantLocalPathSince(volume_id, local_path, 0);
}

base::Result<bool> Detector::Impl::HasAttemptedUpsert(const std::string& logical_path) const {
  auto* stale = dynamic_cast<StaleUpsertDeleter*>(uploads);
  if (stale == nullptr) return false;
  return stale->HasAttemptedUpsert(volume_id, logical_path, first_inspect_ms.load());
}

base::Error Detector::Impl::DeleteStaleUpsert(const std::string& logical_path) const {
  if (auto* stale = dynamic_cast<StaleUpsertDeleter*>(uploads)) {
    return stale->DeleteUpsertByLogicalPath(volume_id, logical_path, first_inspect_ms.load());
  }
  return uploads->DeleteByLogicalPath(volume_id, logical_path);
}

}  // namespace orveldrive::detector
