// BufferedSyncHistoryWriter: the one history sink of the sync stages.
//
// "queued" reports are written at once, guarded by the task's queue row;
// every other report is kept in memory, one per task (the latest wins), and
// written in one transaction per flush: every `interval`, or at once when
// `maxRows` tasks are buffered. Deletions and discards made after a report
// always win over it (generations). Run also does the hourly idle cleanup.
//
// Safe for concurrent use by any number of tasks. Lock order: cleanup_mu_,
// write_mu_, mu_; mu_ is never held across a ledger statement.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task.h"
#include "orvel-drive/client/internal/model/model.h"
#include "orvel-drive/client/internal/store/dao/sync_history.h"

namespace orveldrive::dao {

class BufferedSyncHistoryWriter {
 public:
  explicit BufferedSyncHistoryWriter(SyncHistoryDAO history, size_t maxRows = 200,
                                     base::Duration interval = std::chrono::seconds(1));

  base::Error Upsert(const model::SyncHistory& row);
  base::Error DeleteByTask(std::string_view taskID);
  base::Error DiscardActiveByTask(std::string_view taskID);
  base::Result<int64_t> DeleteActiveAtOrBelow(std::string_view volumeID, std::string_view logicalRoot);
  base::Error Flush(const base::Context& ctx);
  // Flush loop and hourly idle cleanup until ctx ends; no final flush.
  void Run(const base::Context& ctx);

  // One idle cleanup step; rows deleted.
  base::Result<int64_t> CleanupIdleHistory(base::Time now, base::Duration readBudget, base::Duration writeBudget);

  // For tests.
  size_t BufferedCount() const;
  size_t DeletionMarkCount() const;
  size_t DeletedRangeCount() const;
  HistoryCleanupCursor CleanupCursor() const;
  base::WakeSignal& wake() { return wake_; }

 private:
  struct Buffered {
    model::SyncHistory row;
    uint64_t gen = 0;
  };
  struct DeletedRange {
    std::string volumeID;
    std::string logicalRoot;
    uint64_t gen = 0;
  };

  base::Error UpsertQueued(const model::SyncHistory& row);
  // REQUIRES: mu_. A later mark, range or pending report supersedes b.
  bool SupersededLocked(const std::string& task, const Buffered& b, bool checkPending) const;
  void RestoreLocked(std::unordered_map<std::string, Buffered>& snapshot);
  // REQUIRES: mu_. Drops marks and ranges no running flush can need.
  void PruneLocked();

  SyncHistoryDAO history_;
  size_t maxRows_;
  base::Duration interval_;

  mutable std::mutex mu_;
  uint64_t nextGen_ = 0;
  std::unordered_map<std::string, Buffered> pending_;
  std::unordered_map<std::string, uint64_t> deleted_;
  std::vector<DeletedRange> deletedRanges_;
  // Generation at which each in-flight flush took its snapshot.
  std::multiset<uint64_t> inFlight_;
  base::WakeSignal wake_;

  std::mutex writeMu_;
  std::mutex cleanupMu_;
  HistoryCleanupCursor cleanupCursor_;
};

}  // namespace orveldrive::dao
