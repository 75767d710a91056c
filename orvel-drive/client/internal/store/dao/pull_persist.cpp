/*
 * Writes a batch of pending applies, then the volume's sync progress, inside one transaction
 * callback. Two statements are prepared once and rerun per row, the fence before the upsert. Any
 * failure leaves the callback at once, so progress is written only after every row has succeeded.
 */
#include "orvel-drive/client/internal/store/dao/pull_persist.h"

#include "base/text.h"
#include "orvel-drive/client/internal/store/dao/pending_apply.h"
#include "orvel-drive/client/internal/store/dao/volume_binding.h"

namespace orveldrive::dao {

using base::Error;
using base::Errorf;
using base::Quote;

Error PullPersistDAO::PersistPullBatch(const base::Context& ctx, const model::SyncProgress& progress,
                                       const std::vector<model::PendingApply>& applies) const {
  if (progress.VolumeID.empty()) return base::NewError("dao: pull persist batch: empty volume id");
  return db_->WithTxContextProfiledForVolume(
      ctx, store::SQLiteCaller::kPullPersistBatch, progress.VolumeID, [&](store::Tx& tx) -> Error {
        auto upsert = tx.Prepare(ctx, detail::kPendingApplyUpsertSQL);
        if (!upsert.ok()) return Errorf("dao: pull persist prepare pending apply: {}", upsert.error());
        auto fence = tx.Prepare(ctx, detail::kPendingApplyFenceSQL);
        if (!fence.ok()) return Errorf("dao: pull persist prepare pending apply: {}", fence.error());
        for (const model::PendingApply& row : applies) {
          // Checked row by row: with progress for A and rows A, A, B, two rows have already run
          // when the third is refused.
          if (row.VolumeID != progress.VolumeID) {
            return Errorf("dao: pull persist mixed volume {}", Quote(row.VolumeID));
          }
          // Rows with Seq 0 or below go straight to the upsert.
          if (row.Seq > 0) {
            Error err = fence->Reset();
            if (!err) err = fence->BindAll({row.VolumeID, row.LogicalPath, row.Seq});
            if (!err) err = fence->Run().error();
            if (err) return Errorf("dao: pull persist fence {}: {}", Quote(row.LogicalPath), err);
          }
          Error err = upsert->Reset();
          // A SQLite reset keeps old bindings, so a parameter left unbound here would carry the
          // previous row's value.
          if (!err) err = upsert->ClearBindings();
          if (!err) err = detail::BindPendingApply(*upsert, row);
          if (!err) err = upsert->Run().error();
          if (err) return Errorf("dao: pull persist upsert {}: {}", Quote(row.ApplyID), err);
        }
        // An empty batch skips the loop and still stores the progress.
        if (Error err = UpsertSyncProgress(ctx, tx, progress)) {
          return Errorf("dao: pull persist progress {}: {}", Quote(progress.VolumeID), err);
        }
        return {};
      });
}

}  // namespace orveldrive::dao
