// InitialSyncRunDAO: the durable scheduling windows of cold starts and full
// rebuilds (table initial_sync_runs).
//
// A run carries its volume's initial-sync priority so that its downloads can
// be scheduled ahead of other volumes, and stays active ("pending" or
// "running") until every pending apply tagged with it is gone. A ledger
// without runs keeps plain first-in-first-out scheduling. This DAO is the
// only writer of the table and also moves pending applies between runs;
// completed and cancelled runs are kept as history (the volume purge and
// reset remove them).
//
// Stateless apart from the ledger handle; safe for concurrent use. The three
// multi-statement writes are single transactions, so a replacement, the
// cancellation it implies and the transfer of applies are seen together or
// not at all, and completion tests for tagged applies in the transaction
// that changes the state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/internal/model/model.h"
#include "orvel-drive/client/internal/store/db.h"

namespace orveldrive::dao {

inline constexpr std::string_view kInitialSyncPending = "pending";
inline constexpr std::string_view kInitialSyncRunning = "running";
inline constexpr std::string_view kInitialSyncCompleted = "completed";
inline constexpr std::string_view kInitialSyncCancelled = "cancelled";

class InitialSyncRunDAO {
 public:
  explicit InitialSyncRunDAO(store::DB& db) : db_(&db) {}

  // Inserts the run; an existing run id is left as it is (no error).
  base::Error Create(const model::InitialSyncRun& run) const;
  // The volume's oldest active run; ErrNotFound (unwrapped) when none.
  base::Result<model::InitialSyncRun> ActiveForVolume(std::string_view volumeID) const;
  // ErrNotFound (unwrapped) when there is no such run.
  base::Result<model::InitialSyncRun> Get(std::string_view runID) const;
  // Sets the generation of an active run that has none; otherwise nothing.
  base::Error BindGenerationIfEmpty(std::string_view runID, std::string_view generation) const;
  // Cancels the active run oldRunID of the replacement's volume, inserts the
  // replacement and moves the old run's applies onto it. Wraps ErrNotFound
  // when the old run is no longer active.
  base::Error ReplaceActiveRun(std::string_view oldRunID, const model::InitialSyncRun& replacement,
                               int64_t nowMs) const;
  // Cancels every active run of the volumes in cancelVolumeIDs, then sets
  // priority and generation on the active runs of each update's volume (of
  // an update only VolumeID, Priority and PriorityGeneration count). Returns
  // the updated volumes that had no active run, in update order.
  base::Result<std::vector<std::string>> ApplyControlChanges(const std::vector<model::InitialSyncRun>& updates,
                                                             const std::vector<std::string>& cancelVolumeIDs,
                                                             int64_t nowMs) const;
  // Completes a "running" run that no pending apply names any more. Returns
  // the completed row and true, or an empty run and false.
  base::Result<std::pair<model::InitialSyncRun, bool>> CompleteIfDrained(std::string_view runID,
                                                                          int64_t nowMs) const;

 private:
  store::DB* db_;
};
inline InitialSyncRunDAO NewInitialSyncRunDAO(store::DB& db) { return InitialSyncRunDAO(db); }

}  // namespace orveldrive::dao
