// What the detector consumes, as small interfaces of its own.
//
// The required interfaces come first; each optional capability is a
// separate interface that an implementation of a required one may also
// offer. The detector finds them with dynamic_cast and skips the step that
// needs a missing one. ledger.h binds all of them to the ledger's stores.
//
// Every call is scoped by the volume id where it takes one. A single-row
// read that finds nothing returns dao::ErrNotFound (or ErrNotIndexed).
// Implementations must be safe for use from the detect stage's thread while
// other stages use the same ledger.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/internal/model/model.h"

namespace orveldrive::detector {

// The ledger's file_index rows.
class FileIndexStore {
 public:
  virtual ~FileIndexStore() = default;
  virtual base::Error Delete(std::string_view volume_id, std::string_view logical_path) = 0;
  virtual base::Result<model::FileIndex> Get(std::string_view volume_id, std::string_view logical_path) = 0;
  // Sets state, the dirty base version (null for "") and updated_at.
  virtual base::Error MarkDirty(std::string_view volume_id, std::string_view logical_path, std::string_view state,
                                std::string_view dirty_base_version_id, int64_t now_ms) = 0;
};

// The pending upload queue: one intent per (volume, logical path).
class UploadQueue {
 public:
  virtual ~UploadQueue() = default;
  virtual base::Error DeleteByLogicalPath(std::string_view volume_id, std::string_view logical_path) = 0;
  virtual base::Error Upsert(const model::PendingUpload& intent) = 0;
};

// The move-source pairing window.
class MoveSourceStore {
 public:
  virtual ~MoveSourceStore() = default;
  virtual base::Result<model::PendingMoveSource> FindByPlatformFileID(std::string_view volume_id,
                                                                      std::string_view file_id) = 0;
  // Consumes the unexpired source and queues the move in one transaction.
  virtual base::Error PromoteToMove(const model::PendingMoveSource& source, const model::PendingUpload& move) = 0;
  // Holds the source; a repeated hold never extends its window.
  virtual base::Error Put(const model::PendingMoveSource& source) = 0;
};

// Pending remote changes.
class PendingApplyLookup {
 public:
  virtual ~PendingApplyLookup() = default;
  // A pending apply of exactly this path that is not in state "error".
  virtual base::Result<bool> HasRetryable(std::string_view volume_id, std::string_view logical_path) = 0;
};

class PathMapper {
 public:
  virtual ~PathMapper() = default;
  // The logical path of a local path inside the volume (not the root, not
  // the reserved directory); nullopt otherwise.
  virtual std::optional<std::string> ToLogical(std::string_view local_path) = 0;
  // The local path of a logical path; "" where the mapper cannot tell.
  virtual std::string ToLocal(std::string_view /*logical_path*/) { return {}; }
};

class IDGen {
 public:
  virtual ~IDGen() = default;
  // A new unique identifier; "" when none could be made.
  virtual std::string NewID() = 0;
};

// Optional capabilities of the file index.
class FileIdentityLookup {
 public:
  virtual ~FileIdentityLookup() = default;
  virtual base::Result<model::FileIndex> FindByPlatformFileID(std::string_view volume_id,
                                                              std::string_view file_id) = 0;
};
class LocalDescendantIndexLookup {
 public:
  virtual ~LocalDescendantIndexLookup() = default;
  // A row strictly below local_path updated at or after since_ms.
  virtual base::Result<bool> HasDescendantLocalPathSince(std::string_view volume_id, std::string_view local_path,
                                                         int64_t since_ms) = 0;
};
class LocalDescendantPathLister {
 public:
  virtual ~LocalDescendantPathLister() = default;
  // The local paths of the rows strictly below local_path.
  virtual base::Result<std::vector<std::string>> ListLocalPathsBelow(std::string_view volume_id,
                                                                     std::string_view local_path) = 0;
};
class LocalPathBatchIndexLookup {
 public:
  virtual ~LocalPathBatchIndexLookup() = default;
  // Rows keyed by store::LocalPathIdentityKey of their local path.
  virtual base::Result<std::map<std::string, model::FileIndex>> GetByLocalPaths(
      std::string_view volume_id, const std::vector<std::string>& local_paths) = 0;
};

// Optional capabilities of the upload queue.
class LogicalDescendantUploadLookup {
 public:
  virtual ~LogicalDescendantUploadLookup() = default;
  // An intent strictly below logical_path updated at or after since_ms.
  virtual base::Result<bool> HasDescendantLogicalPathSince(std::string_view volume_id,
                                                           std::string_view logical_path, int64_t since_ms) = 0;
};
class MoveIntentLookup {
 public:
  virtual ~MoveIntentLookup() = default;
  // A "move" intent not in state "error" from exactly this path; with a
  // non-empty identity, only one of the entry that has it (or of one
  // recorded without any).
  virtual base::Result<bool> HasMoveFrom(std::string_view volume_id, std::string_view from_logical_path,
                                         std::string_view platform_file_id) = 0;
  // A "move" intent of this kind to exactly this path that is to be sent
  // (in neither state "error" nor "file_too_large").
  virtual base::Result<bool> HasMoveTo(std::string_view volume_id, std::string_view logical_path,
                                       std::string_view kind) = 0;
  // The target of the "move" intent not in state "error" from exactly this
  // path of the entry with this identity (or of one recorded without any);
  // nullopt when there is none.
  virtual base::Result<std::optional<std::string>> MoveTargetFrom(std::string_view volume_id,
                                                                  std::string_view from_logical_path,
                                                                  std::string_view platform_file_id) = 0;
};
class StaleUpsertDeleter {
 public:
  virtual ~StaleUpsertDeleter() = default;
  // Removes only the path's "upsert" intent, never one whose receipt is
  // pending, nor one whose earlier attempt may have reached the store (made
  // before created_since_ms, or retried).
  virtual base::Error DeleteUpsertByLogicalPath(std::string_view volume_id, std::string_view logical_path,
                                                int64_t created_since_ms) = 0;
  // Whether the path has such an "upsert" intent that may have reached the
  // store.
  virtual base::Result<bool> HasAttemptedUpsert(std::string_view volume_id, std::string_view logical_path,
                                                int64_t created_since_ms) = 0;
};

// Optional capability of the pending applies.
class PendingApplySubtreeLookup {
 public:
  virtual ~PendingApplySubtreeLookup() = default;
  // HasRetryable of the path or of any path below it.
  virtual base::Result<bool> HasRetryableAtOrBelow(std::string_view volume_id, std::string_view logical_path) = 0;
};

// Optional capability of the move-source store.
class ImplicitDirectoryMoveStore {
 public:
  virtual ~ImplicitDirectoryMoveStore() = default;
  // Consumes the source and moves the ledger row of a directory without
  // marker to new_row's path, merging into target (the clean directory row
  // already there) when given; one transaction.
  virtual base::Error PromoteImplicitDirectory(const model::PendingMoveSource& source, const model::FileIndex& new_row,
                                               const std::optional<model::FileIndex>& target) = 0;
};

}  // namespace orveldrive::detector
