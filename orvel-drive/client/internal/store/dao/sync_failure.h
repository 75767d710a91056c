// SyncFailureDAO: one row per unresolved single-file sync failure, and the
// manual retry that reactivates exactly the failed task with compare-and-set
// statements in one transaction. Stateless; safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/internal/model/model.h"
#include "orvel-drive/client/internal/store/dao/page_snapshot.h"
#include "orvel-drive/client/internal/store/db.h"

namespace orveldrive::dao {

inline constexpr std::string_view kSyncDisabledMessage = "设备或此目录同步已关闭，请开启后重试";

class SyncFailureDAO {
 public:
  explicit SyncFailureDAO(store::DB& db) : db_(&db) {}

  base::Error UpsertFailed(const model::SyncFailure& row) const;
  base::Result<model::SyncFailure> GetByHistoryID(std::string_view historyID) const;
  base::Result<std::vector<model::SyncFailure>> ListFailed() const;
  // True when the task was reactivated; false when the failure is absent,
  // already retrying, a conflict, or its task is obsolete.
  base::Result<bool> RetryTask(std::string_view taskID, int64_t nowMs) const;
  base::Error MarkSyncDisabled(std::string_view taskID, int64_t nowMs) const;
  base::Error UpdateRetryingFailed(std::string_view taskID, std::string_view code, std::string_view message,
                                   int64_t nowMs) const;
  base::Error DeleteByTask(std::string_view taskID) const;
  base::Error DeleteUploadFailuresByPath(std::string_view volumeID, std::string_view logicalPath) const;
  base::Error DeleteObsoleteUploadFailuresAtOrBelow(std::string_view volumeID, std::string_view logicalPath) const;
  base::Error DeleteConflictByPath(std::string_view volumeID, std::string_view logicalPath) const;
  base::Error DeleteByVolume(std::string_view volumeID) const;
  base::Error DeleteVolumesNotIn(const std::vector<std::string>& volumeIDs) const;

  // Page snapshots (see page_snapshot.h); without a filter every failure.
  base::Result<std::string> CreatePageSnapshot(const std::vector<FailureFilter>& filters = {}) const;
  base::Result<SnapshotPage<model::SyncFailure>> ListSnapshotPageAndCount(std::string_view snapshotID,
                                                                          int64_t offset, int limit) const;
  base::Result<std::pair<PageSnapshotScope, bool>> PageSnapshotScopeOf(std::string_view snapshotID) const;

 private:
  store::DB* db_;
};

// The 20 columns of sync_failures, task_id first.
extern const char* const kSyncFailureColumns;
model::SyncFailure ScanSyncFailure(const store::Stmt& st, int first = 0);

}  // namespace orveldrive::dao
