// The pull stage's stores over the ledger: the progress, apply, batch and
// stuck-change interfaces of pull_adapter.h bound to their DAOs, with every
// optional capability.
//
// Thread safety: as the DAOs; stateless around the ledger handle.
#pragma once

#include "orvel-drive/client/core/syncer/pull_adapter.h"
#include "orvel-drive/client/internal/store/dao/device.h"
#include "orvel-drive/client/internal/store/dao/pending_apply.h"
#include "orvel-drive/client/internal/store/dao/pull_persist.h"
#include "orvel-drive/client/internal/store/dao/volume_binding.h"

namespace orveldrive::syncer {

// Forwards each store call of the pull stage to a DAO on the ledger, passing arguments and results
// through unchanged. The adapter takes the progress and apply stores at construction and the batch
// store as an option. With a batch store, rows and cursor reach the ledger in one call;
// acknowledgement is a separate, later step. Each class takes the ledger by reference and does not
// own it.
class LedgerPullProgress final : public PullProgressStore, public AcknowledgedPullProgressStore {
 public:
  explicit LedgerPullProgress(store::DB& db) : dao_(&db) {}
  base::Result<model::SyncProgress> Get(std::string_view volumeID) override { return dao_.Get(volumeID); }
  base::Error Upsert(const model::SyncProgress& p) override { return dao_.Upsert(p); }
  base::Error MarkAcked(std::string_view volumeID, int64_t seq) override { return dao_.MarkAcked(volumeID, seq); }

 private:
  dao::SyncProgressDAO dao_;
};

// One object serves four interfaces, so rows and supersession fences go through the same DAO.
class LedgerPendingApplies final : public PendingApplySink,
                                   public PendingApplyReader,
                                   public PendingApplySupersessionFencer,
                                   public PendingApplySupersessionFenceClearer {
 public:
  explicit LedgerPendingApplies(store::DB& db) : dao_(db) {}
  base::Error Upsert(const model::PendingApply& row) override { return dao_.Upsert(row); }
  base::Result<model::PendingApply> Get(std::string_view applyID) override { return dao_.Get(applyID); }
  // A fence is named by volume, logical path and sequence; ClearSupersededFence takes the same
  // three values to name the fence it lifts.
  base::Error FenceSuperseded(std::string_view volumeID, std::string_view logicalPath, int64_t seq) override {
    return dao_.FenceSuperseded(volumeID, logicalPath, seq);
  }
  base::Error ClearSupersededFence(std::string_view volumeID, std::string_view logicalPath, int64_t seq) override {
    return dao_.ClearSupersededFence(volumeID, logicalPath, seq);
  }

 private:
  dao::PendingApplyDAO dao_;
};

class LedgerPullBatches final : public PullBatchStore {
 public:
  explicit LedgerPullBatches(store::DB& db) : dao_(db) {}
  // Progress and rows travel together because a cursor stored without its rows would let the next
  // pull skip those changes. A pull killed after the commit leaves, for example, 25 rows and a
  // synced cursor of 25.
  base::Error PersistPullBatch(const base::Context& ctx, const model::SyncProgress& progress,
                               const std::vector<model::PendingApply>& rows) override {
    return dao_.PersistPullBatch(ctx, progress, rows);
  }

 private:
  dao::PullPersistDAO dao_;
};

class LedgerStuckChanges final : public StuckSink {
 public:
  explicit LedgerStuckChanges(store::DB& db) : dao_(&db) {}
  // Takes a volume and a sequence bound rather than one change, so a single call can cover several
  // stuck changes.
  base::Error ClearUpTo(std::string_view volumeID, int64_t seq) override { return dao_.ClearUpTo(volumeID, seq); }
  base::Error Insert(const model::StuckChange& c) override { return dao_.Insert(c); }

 private:
  dao::StuckChangeDAO dao_;
};

}  // namespace orveldrive::syncer
