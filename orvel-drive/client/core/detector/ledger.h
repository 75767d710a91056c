// The detector's consumer interfaces bound to what the volume runner hands
// it: the ledger's DAOs (with every optional capability), the volume's path
// mapper and random UUIDs.
//
// Each binding only forwards; it holds a copy of the DAO (a ledger handle)
// or a reference that must outlive it, and is as thread-safe as what it
// forwards to.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvel-drive/client/core/detector/stores.h"
#include "orvel-drive/client/core/pathmap/pathmap.h"
#include "orvel-drive/client/internal/store/dao/file_index.h"
#include "orvel-drive/client/internal/store/dao/pending_apply.h"
#include "orvel-drive/client/internal/store/dao/pending_move_source.h"
#include "orvel-drive/client/internal/store/dao/pending_upload.h"

namespace orveldrive::detector {

// The ledger's file rows, seen through one required interface and four optional ones. The detector
// holds a FileIndexStore pointer and finds the others by dynamic_cast, so each base must stay
// public. Removing one still compiles but changes behaviour quietly: without FileIdentityLookup,
// FindMoveSource finds only sources held in the window; without LocalDescendantPathLister,
// LedgerPathsBelow returns an empty list.
class LedgerFileIndex final : public FileIndexStore,
                              public FileIdentityLookup,
                              public LocalDescendantIndexLookup,
                              public LocalDescendantPathLister,
                              public LocalPathBatchIndexLookup {
 public:
  explicit LedgerFileIndex(dao::FileIndexDAO dao) : dao_(std::move(dao)) {}
  base::Error Delete(std::string_view volume_id, std::string_view logical_path) override;
  base::Result<model::FileIndex> Get(std::string_view volume_id, std::string_view logical_path) override;
  base::Error MarkDirty(std::string_view volume_id, std::string_view logical_path, std::string_view state,
                        std::string_view dirty_base_version_id, int64_t now_ms) override;
  base::Result<model::FileIndex> FindByPlatformFileID(std::string_view volume_id, std::string_view file_id) override;
  base::Result<bool> HasDescendantLocalPathSince(std::string_view volume_id, std::string_view local_path,
                                                 int64_t since_ms) override;
  base::Result<std::vector<std::string>> ListLocalPathsBelow(std::string_view volume_id,
                                                             std::string_view local_path) override;
  // DropTransientCreateRenames looks its scans up in the result by store::LocalPathIdentityKey,
  // not by the path it passed in, so the map's keys must have that form. A path without an entry
  // counts as having no row.
  base::Result<std::map<std::string, model::FileIndex>> GetByLocalPaths(
      std::string_view volume_id, const std::vector<std::string>& local_paths) override;

 private:
  dao::FileIndexDAO dao_;
};

// The queue of upload intents. As with the file index, the three further bases are found by
// dynamic_cast. Without StaleUpsertDeleter, DeleteStaleUpsert would fall back to
// DeleteByLogicalPath, and HasAttemptedUpsert would answer false.
class LedgerUploads final : public UploadQueue,
                            public LogicalDescendantUploadLookup,
                            public MoveIntentLookup,
                            public StaleUpsertDeleter {
 public:
  explicit LedgerUploads(dao::PendingUploadDAO dao) : dao_(std::move(dao)) {}
  base::Error DeleteByLogicalPath(std::string_view volume_id, std::string_view logical_path) override;
  base::Error Upsert(const model::PendingUpload& intent) override;
  base::Result<bool> HasDescendantLogicalPathSince(std::string_view volume_id, std::string_view logical_path,
                                                   int64_t since_ms) override;
  // An empty platform_file_id asks about a move of whatever entry leaves the path; a given one
  // narrows the question to the entry with that identity.
  base::Result<bool> HasMoveFrom(std::string_view volume_id, std::string_view from_logical_path,
                                 std::string_view platform_file_id) override;
  base::Result<bool> HasMoveTo(std::string_view volume_id, std::string_view logical_path,
                               std::string_view kind) override;
  // PersistMove asks this before it promotes a new move, because the new one replaces the earlier.
  // If an entry went from a to b and now stands at c, the answer is b, and the file left at b is
  // then queued as a new one. Asked after the promotion, b would be lost.
  base::Result<std::optional<std::string>> MoveTargetFrom(std::string_view volume_id,
                                                          std::string_view from_logical_path,
                                                          std::string_view platform_file_id) override;
  base::Error DeleteUpsertByLogicalPath(std::string_view volume_id, std::string_view logical_path,
                                        int64_t created_since_ms) override;
  base::Result<bool> HasAttemptedUpsert(std::string_view volume_id, std::string_view logical_path,
                                        int64_t created_since_ms) override;

 private:
  dao::PendingUploadDAO dao_;
};

// Vanished entries waiting to be paired with a new path. PersistDirectoryMove needs
// ImplicitDirectoryMoveStore, found by dynamic_cast, for folders without a marker; without that
// base such a move ends as deferred with an error.
class LedgerMoveSources final : public MoveSourceStore, public ImplicitDirectoryMoveStore {
 public:
  explicit LedgerMoveSources(dao::PendingMoveSourceDAO dao) : dao_(std::move(dao)) {}
  base::Result<model::PendingMoveSource> FindByPlatformFileID(std::string_view volume_id,
                                                              std::string_view file_id) override;
  base::Error PromoteToMove(const model::PendingMoveSource& source, const model::PendingUpload& move) override;
  base::Error Put(const model::PendingMoveSource& source) override;
  // Moves a folder's ledger row without queueing an upload intent. target is the row the caller
  // read at the new path, nullopt if there was none; PersistDirectoryMove lets only a clean
  // directory row without a conflict copy path through.
  base::Error PromoteImplicitDirectory(const model::PendingMoveSource& source, const model::FileIndex& new_row,
                                       const std::optional<model::FileIndex>& target) override;

 private:
  dao::PendingMoveSourceDAO dao_;
};

// Detector::Impl keeps this as a PendingApplyLookup pointer, so the question about a whole subtree
// can be reached only by a cast to the second base.
class LedgerApplies final : public PendingApplyLookup, public PendingApplySubtreeLookup {
 public:
  explicit LedgerApplies(dao::PendingApplyDAO dao) : dao_(std::move(dao)) {}
  base::Result<bool> HasRetryable(std::string_view volume_id, std::string_view logical_path) override;
  base::Result<bool> HasRetryableAtOrBelow(std::string_view volume_id, std::string_view logical_path) override;

 private:
  dao::PendingApplyDAO dao_;
};

class MapperPaths final : public PathMapper {
 public:
  explicit MapperPaths(const pathmap::Mapper& mapper) : mapper_(mapper) {}
  // nullopt means that the path has no logical counterpart in this volume.
  // DropTransientCreateRename answers true for such a scan, so it is dropped without a look at the
  // disk.
  std::optional<std::string> ToLogical(std::string_view local_path) override { return mapper_.ToLogical(local_path); }
  std::string ToLocal(std::string_view logical_path) override { return mapper_.ToLocal(logical_path); }

 private:
  // Held by reference, unlike the DAOs above: a temporary Mapper given to the constructor would
  // compile and leave this dangling.
  const pathmap::Mapper& mapper_;
};

// A new random UUID in its 36-character form per call.
class UUIDGen final : public IDGen {
 public:
  // Returns "" when no UUID could be made, so the result must be checked before it is stored as an
  // identifier.
  std::string NewID() override;
};

// The resolver hook: the ledger's logical path of a local path, rows in
// state "deleted_local" left out; nullopt when unknown or unreadable.
std::function<std::optional<std::string>(const std::string&)> LiveLogicalPathResolver(dao::FileIndexDAO dao,
                                                                                     std::string volume_id);

}  // namespace orveldrive::detector
