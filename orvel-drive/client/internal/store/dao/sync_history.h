// SyncHistoryDAO: the sync history table (display data, one row per task),
// its guarded and batched upserts, discards of active rows, the bounded
// retention trim and the statements of the idle cleanup.
//
// Stateless apart from the handle and a clock; safe for concurrent use. The
// retention setting is process-wide.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/internal/model/model.h"
#include "orvel-drive/client/internal/store/dao/page_snapshot.h"
#include "orvel-drive/client/internal/store/db.h"

namespace orveldrive::dao {

struct HistoryRetention {
  int64_t MaxPerVolume = 1000;
  base::Duration MaxAge{0};  // zero or less: no age rule
};

// Replaces the process-wide retention (max per volume <= 0 becomes 1000).
void ConfigureHistoryRetention(int64_t maxPerVolume, base::Duration maxAge);
HistoryRetention CurrentHistoryRetention();
base::Error PersistHistoryRetentionConfig(store::DB& db, int64_t maxPerVolume, base::Duration maxAge);

// Position in (updated_at, history_id) ascending; zero value is the start.
struct HistoryCleanupCursor {
  int64_t updatedAt = 0;
  std::string historyID;
};
struct HistoryCleanupCandidate {
  HistoryCleanupCursor cursor;
  std::string taskID;
  std::string volumeID;
  std::string direction;
  std::string status;
  bool idle = false;
};

class SyncHistoryDAO {
 public:
  // Times and deadlines come from the ledger handle's clock.
  explicit SyncHistoryDAO(store::DB& db) : db_(&db), clock_(&db.clock()) {}

  base::Error Upsert(const model::SyncHistory& row) const;
  // Guarded for "queued"/"syncing": written only while the task's queue row
  // is active, never over "success". True when a row changed.
  base::Result<bool> UpsertActive(const model::SyncHistory& row) const;
  // One transaction, all or nothing.
  base::Error UpsertBatch(const std::vector<model::SyncHistory>& rows, bool requirePending) const;
  base::Error Trim(int64_t nowMs) const;
  base::Error DeleteByTask(std::string_view taskID) const;
  base::Error DiscardActiveByTask(std::string_view taskID) const;
  base::Result<int64_t> DeleteActiveAtOrBelow(std::string_view volumeID, std::string_view logicalRoot) const;
  // Reads only from the read pool: empty while reads go to the writer.
  base::Result<std::vector<HistoryCleanupCandidate>> CleanupPage(const base::Context& ctx,
                                                                 const HistoryCleanupCursor& after,
                                                                 int64_t cutoffMs) const;
  base::Result<int64_t> DeleteIdleHistory(const base::Context& ctx,
                                          const std::vector<HistoryCleanupCandidate>& candidates,
                                          int64_t cutoffMs) const;

  // Page snapshots (see page_snapshot.h).
  base::Result<std::string> CreateScopedPageSnapshot(const PageSnapshotScope& scope) const;
  base::Result<SnapshotPage<model::SyncHistory>> ListSnapshotPage(std::string_view snapshotID, int64_t offset,
                                                                  int limit) const;
  base::Result<std::pair<PageSnapshotScope, bool>> PageSnapshotScopeOf(std::string_view snapshotID) const;

  store::DB& db() const { return *db_; }
  base::Clock& clock() const { return *clock_; }

 private:
  store::DB* db_;
  base::Clock* clock_;
};

// Inside the caller's transaction: active rows of the tasks that taskQuery
// yields become "failed" when a failure row exists (and retrying failures
// return to "failed"), else are deleted.
base::Error DiscardActiveHistoryTx(store::Tx& tx, std::string_view taskQuery, store::Args args);

// Inside the caller's transaction: the upsert of one history row that
// Upsert runs, written only while condition holds. condition is an SQL
// expression over the row's values, ?1..?21 in column order (history_id,
// task_id, volume_id, logical_path, from_logical_path, kind, op, direction,
// source, status, ...), and over extra, bound from ?22 on. True when a row
// changed.
base::Result<bool> UpsertHistoryWhereTx(store::Tx& tx, const model::SyncHistory& row, std::string_view condition,
                                        store::Args extra = {});

// "apply:" + apply id + ":" + seq + ":" + created_at, read from the right.
struct ApplyTaskID {
  std::string applyID;
  int64_t seq = 0;
  int64_t createdAt = 0;
};
bool ParseApplyTaskID(std::string_view taskID, ApplyTaskID& out);

}  // namespace orveldrive::dao
