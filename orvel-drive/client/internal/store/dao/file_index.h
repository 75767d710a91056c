// FileIndexDAO: the read side of the file index, its two small writes (the
// delete of one row and the dirty mark), the resolution of a local path to
// the logical path it stands for, and the per-path sync status listing.
//
// It holds only the ledger handle and a clock; any number may exist at once
// and each is safe for concurrent use. Reads marked "read side" use the read
// pool while it is routed, else the writer, under a 5-second deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/internal/model/model.h"
#include "orvel-drive/client/internal/store/db.h"

namespace orveldrive::dao {

// A volume-relative logical path (empty for the whole volume) with its
// recursive and exact flags, matched by orvel_path_scope_match.
struct PathScope {
  std::string LogicalPath;
  bool Recursive = false;
  bool Exact = false;
};

struct SyncStatusFilter {
  std::string VolumeID;  // empty: every volume
  PathScope Scope;
  bool PathOrder = false;
};

struct SyncStatusRow {
  std::string VolumeID;
  std::string LogicalPath;
  std::string LocalPath;
  std::string Kind;
  std::string State;
  int64_t UpdatedAt = 0;
  int ConflictRank = 1;
  bool Failed = false;
  std::string Source;
};

struct SyncStatusCursor {
  int ConflictRank = 0;
  int64_t UpdatedAt = 0;
  std::string VolumeID;
  std::string LogicalPath;
  std::string ScopePath;
  bool Recursive = false;
  bool Exact = false;
  bool PathOrder = false;
  std::string QueryVolume;
  std::string LocalPathKey;
  bool Legacy = false;
};

// JSON keys "syncing", "failed", "conflict", "synced".
struct SyncStatusCounts {
  int64_t Syncing = 0;
  int64_t Failed = 0;
  int64_t Conflict = 0;
  int64_t Synced = 0;
  friend bool operator==(const SyncStatusCounts&, const SyncStatusCounts&) = default;
};

struct SyncStatusPage {
  std::vector<SyncStatusRow> Rows;
  SyncStatusCounts Counts;
};

class FileIndexDAO {
 public:
  // Times and deadlines come from the ledger handle's clock.
  explicit FileIndexDAO(store::DB& db) : db_(&db), clock_(&db.clock()) {}

  // Read side. ErrNotFound when absent.
  base::Result<model::FileIndex> Get(std::string_view volumeID, std::string_view logicalPath) const;
  // At most 500 paths per statement; absent paths are absent from the map.
  base::Result<std::map<std::string, model::FileIndex>> GetByPaths(std::string_view volumeID,
                                                                   const std::vector<std::string>& paths) const;
  // Keyed by LocalPathIdentityKey of the stored local path.
  base::Result<std::map<std::string, model::FileIndex>> GetByLocalPaths(
      std::string_view volumeID, const std::vector<std::string>& localPaths) const;
  base::Result<model::FileIndex> FindByPlatformFileID(std::string_view volumeID, std::string_view fileID) const;
  base::Result<bool> HasDescendantLocalPathSince(std::string_view volumeID, std::string_view localPath,
                                                 int64_t sinceMs) const;
  base::Result<std::vector<std::string>> ListLocalPathsPageUnderRoot(std::string_view volumeID,
                                                                     std::string_view root, std::string_view after,
                                                                     int limit) const;
  base::Result<std::vector<std::string>> ListLocalPathsByVolume(std::string_view volumeID) const;
  // The stored local paths strictly below localPath, compared as local
  // paths compare (ORVEL_LOCAL_PATH), in that order.
  base::Result<std::vector<std::string>> ListLocalPathsBelow(std::string_view volumeID,
                                                             std::string_view localPath) const;
  base::Result<std::vector<model::FileIndex>> ListByVolume(std::string_view volumeID) const;
  // The implicit folders (clean directory rows without a marker) with no
  // row below them and no queued upload or held move source at or below
  // them, deepest first: folders the store holds nothing in any more.
  base::Result<std::vector<std::string>> ListBareImplicitDirectories(std::string_view volumeID) const;
  base::Result<std::string> ResolveKnownKind(std::string_view volumeID, std::string_view logicalPath) const;
  base::Result<std::string> ResolveLiveLogicalPathByLocalPath(std::string_view volumeID,
                                                              std::string_view localPath) const;
  base::Result<std::string> ResolveKnownLogicalPathByLocalPath(std::string_view volumeID,
                                                               std::string_view localPath) const;
  // The logical path of a row recorded at this very local path; unlike the
  // two above, never one derived below a recorded folder.
  base::Result<std::string> ResolveRecordedLogicalPathByLocalPath(std::string_view volumeID,
                                                                  std::string_view localPath) const;
  base::Error Delete(std::string_view volumeID, std::string_view logicalPath) const;
  base::Error MarkDirty(std::string_view volumeID, std::string_view logicalPath, std::string_view state,
                        std::string_view dirtyBaseVersionID, int64_t nowMs) const;

  // One page (limit below 1 means 50) and the counts of the whole filtered
  // view, read in one read-only snapshot.
  base::Result<SyncStatusPage> ListAndCountForSyncStatus(const SyncStatusFilter& filter,
                                                         const std::optional<SyncStatusCursor>& after,
                                                         int limit) const;

  // Tests: called with the text of every batched statement.
  void SetStatementObserverForTest(std::function<void(std::string_view)> fn) { on_statement_ = std::move(fn); }

 private:
  base::Result<std::string> ResolveLogicalPathByLocalPath(std::string_view volumeID, std::string_view localPath,
                                                          bool liveOnly, bool exactOnly = false) const;
  store::DB* db_;
  base::Clock* clock_;
  std::function<void(std::string_view)> on_statement_;
};

// Inside the caller's transaction: the volume's rows strictly below the
// logical path logicalRoot that were last written before beforeMs.
base::Result<int64_t> DeleteFileIndexBelowBeforeTx(store::Tx& tx, std::string_view volumeID,
                                                   std::string_view logicalRoot, int64_t beforeMs);

// Helpers of the local-path resolution, exposed for tests.
std::string CleanLedgerLocalPath(std::string_view path);
std::vector<std::string> LedgerLocalPathCandidates(std::string_view cleaned);
// The escaped LIKE pattern of the paths strictly below root.
std::string LocalPathPrefixPattern(std::string_view root);

// The page and count statements of the sync status listing (page limit 50),
// exposed for query plan tests.
std::string SyncStatusPageSQL(const SyncStatusFilter& filter, const std::optional<SyncStatusCursor>& after);
std::string SyncStatusCountSQL(const SyncStatusFilter& filter);

}  // namespace orveldrive::dao
