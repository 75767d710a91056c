/*
 * Answers the detector's ledger questions by handing each call to a DAO held by value, arguments
 * and results unchanged, so that a caller's test such as IsNotIndexed sees the DAO's own error.
 * Two pieces do more than forward: the id generator turns a failure into an empty id, and the path
 * resolver turns a failed lookup into nullopt. Nothing here locks, retries or orders calls. An
 * order that matters, such as storing a move source before promoting it, is kept by the detector's
 * steps.
 */
#include "orvel-drive/client/core/detector/ledger.h"

#include "base/crypto.h"

namespace orveldrive::detector {

base::Error LedgerFileIndex::Delete(std::string_view volume_id, std::string_view logical_path) {
  return dao_.Delete(volume_id, logical_path);
}
// A missing row arrives as an error, not as an empty row. DropTransientCreateRename tells the two
// cases apart with IsNotIndexed and fails its step on any other error, so an error must not be
// swallowed or replaced here.
base::Result<model::FileIndex> LedgerFileIndex::Get(std::string_view volume_id, std::string_view logical_path) {
  return dao_.Get(volume_id, logical_path);
}
base::Error LedgerFileIndex::MarkDirty(std::string_view volume_id, std::string_view logical_path,
                                       std::string_view state, std::string_view dirty_base_version_id,
                                       int64_t now_ms) {
  return dao_.MarkDirty(volume_id, logical_path, state, dirty_base_version_id, now_ms);
}
base::Result<model::FileIndex> LedgerFileIndex::FindByPlatformFileID(std::string_view volume_id,
                                                                     std::string_view file_id) {
  return dao_.FindByPlatformFileID(volume_id, file_id);
}
// HasLedgerRowBelow passes since_ms 0 to set no lower bound in time, while HasPersistedDescendant
// passes the scan's FirstSeenAt to ask about what was recorded since the scan was first seen.
base::Result<bool> LedgerFileIndex::HasDescendantLocalPathSince(std::string_view volume_id,
                                                                std::string_view local_path, int64_t since_ms) {
  return dao_.HasDescendantLocalPathSince(volume_id, local_path, since_ms);
}
base::Result<std::vector<std::string>> LedgerFileIndex::ListLocalPathsBelow(std::string_view volume_id,
                                                                            std::string_view local_path) {
  return dao_.ListLocalPathsBelow(volume_id, local_path);
}
base::Result<std::map<std::string, model::FileIndex>> LedgerFileIndex::GetByLocalPaths(
    std::string_view volume_id, const std::vector<std::string>& local_paths) {
  return dao_.GetByLocalPaths(volume_id, local_paths);
}

base::Error LedgerUploads::DeleteByLogicalPath(std::string_view volume_id, std::string_view logical_path) {
  return dao_.DeleteByLogicalPath(volume_id, logical_path);
}
base::Error LedgerUploads::Upsert(const model::PendingUpload& intent) { return dao_.Upsert(intent); }
base::Result<bool> LedgerUploads::HasDescendantLogicalPathSince(std::string_view volume_id,
                                                                std::string_view logical_path, int64_t since_ms) {
  return dao_.HasDescendantLogicalPathSince(volume_id, logical_path, since_ms);
}
base::Result<bool> LedgerUploads::HasMoveFrom(std::string_view volume_id, std::string_view from_logical_path,
                                              std::string_view platform_file_id) {
  return dao_.HasMoveFrom(volume_id, from_logical_path, platform_file_id);
}
base::Result<bool> LedgerUploads::HasMoveTo(std::string_view volume_id, std::string_view logical_path,
                                            std::string_view kind) {
  return dao_.HasMoveTo(volume_id, logical_path, kind);
}
base::Result<std::optional<std::string>> LedgerUploads::MoveTargetFrom(std::string_view volume_id,
                                                                       std::string_view from_logical_path,
                                                                       std::string_view platform_file_id) {
  return dao_.MoveTargetFrom(volume_id, from_logical_path, platform_file_id);
}
// The DAO method has the narrower name: it spares upserts that an attempt may have taken to the
// store. DeleteStaleUpsert passes the time of the detector's first inspection as created_since_ms,
// the same bound it gives to HasAttemptedUpsert, so both calls draw the line at one moment.
base::Error LedgerUploads::DeleteUpsertByLogicalPath(std::string_view volume_id, std::string_view logical_path,
                                                     int64_t created_since_ms) {
  return dao_.DeleteUnattemptedUpsertByLogicalPath(volume_id, logical_path, created_since_ms);
}
base::Result<bool> LedgerUploads::HasAttemptedUpsert(std::string_view volume_id, std::string_view logical_path,
                                                     int64_t created_since_ms) {
  return dao_.HasAttemptedUpsert(volume_id, logical_path, created_since_ms);
}

base::Result<model::PendingMoveSource> LedgerMoveSources::FindByPlatformFileID(std::string_view volume_id,
                                                                               std::string_view file_id) {
  return dao_.FindByPlatformFileID(volume_id, file_id);
}
base::Error LedgerMoveSources::PromoteToMove(const model::PendingMoveSource& source,
                                             const model::PendingUpload& move) {
  return dao_.PromoteToMove(source, move);
}
// PersistMove calls this right before PromoteToMove, with DetectedAt and ExpiresAt already filled
// in by StartWindow.
base::Error LedgerMoveSources::Put(const model::PendingMoveSource& source) { return dao_.Put(source); }
base::Error LedgerMoveSources::PromoteImplicitDirectory(const model::PendingMoveSource& source,
                                                        const model::FileIndex& new_row,
                                                        const std::optional<model::FileIndex>& target) {
  return dao_.PromoteImplicitDirectory(source, new_row, target);
}

base::Result<bool> LedgerApplies::HasRetryable(std::string_view volume_id, std::string_view logical_path) {
  return dao_.HasRetryable(volume_id, logical_path);
}
base::Result<bool> LedgerApplies::HasRetryableAtOrBelow(std::string_view volume_id, std::string_view logical_path) {
  return dao_.HasRetryableAtOrBelow(volume_id, logical_path);
}

// A failure to make a UUID becomes "", since NewID has no error to return. Callers must test for
// it: FindMoveSource turns an empty generation into kNoIdentifier instead of building a source
// with it.
std::string UUIDGen::NewID() { return base::NewUUIDv4().value_or(""); }

std::function<std::optional<std::string>(const std::string&)> LiveLogicalPathResolver(dao::FileIndexDAO dao,
                                                                                     std::string volume_id) {
  // The closure owns its DAO handle and volume id, so it may outlive the arguments it was made
  // from. std::function needs a copyable callable, so whatever is captured here must stay
  // copyable.
  return [dao = std::move(dao), volume_id = std::move(volume_id)](const std::string& local_path)
             -> std::optional<std::string> {
    auto r = dao.ResolveLiveLogicalPathByLocalPath(volume_id, local_path);
    // The error is dropped on purpose of the hook's type: LogicalPathForScan answers nullopt by
    // falling back to the path mapper's result, so a failed lookup does not stop a scan.
    if (!r) return std::nullopt;
    // The move is spelled out because *r is not a local variable's name, and a plain return of it
    // would copy.
    return std::move(*r);
  };
}

}  // namespace orveldrive::detector
