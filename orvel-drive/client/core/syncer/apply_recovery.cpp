// The recovery work of the apply stage: rows that waiting cannot heal
// because the local tree itself blocks them. A file where a directory is
// wanted gets a repair row and, once the directory exists, the rows that
// failed below it are resumed; interrupted file-over-directory conversions
// are finished or rolled back at volume start; failed file rows blocked by
// a local directory are retired or resumed as the auditor decides.
#include "base/text.h"
#include "orvel-drive/client/core/syncer/apply_stage.h"
#include "orvel-drive/client/core/syncer/pull_adapter.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/dao/dao.h"

namespace orveldrive::syncer {

namespace {

// One allowance for a whole ResumeRepairedChildren call, shared by the query and all the rows it
// returns.
constexpr base::Duration kResumeBudget = std::chrono::milliseconds(500);
constexpr int kResumeChildrenMax = 200;

// Running out of the budget is no failure: what is left stays failed for
// the auditor.
base::Error RecoveryBudgetError(const base::Context& caller, const base::Context& budget, const base::Error& err) {
  // The caller comes first: its cancellation also ends the budget derived from it, and would
  // otherwise be taken for a spent budget and reported as success.
  if (base::Error c = caller.Err()) return c;
  if (!budget.Err()) return err;
  // Even with the budget spent, only the errors that its end produces are dropped; a real store or
  // file error is still returned.
  if (base::Is(err, base::DeadlineExceeded) || base::Is(err, base::Canceled)) return {};
  return err;
}

// ErrPathSuperseded while the caller goes on: a newer version of the path
// makes the work pointless and is applied normally.
base::Error DropSuperseded(const base::Context& ctx, const base::Error& err) {
  if (err && base::Is(err, ErrPathSuperseded) && !ctx.Err()) return {};
  return err;
}

}  // namespace

// Queues a pending directory row for parent, the path where a file blocks row. True means that a
// new row went in; false covers a store without repair support, an excluded path, a row that no
// longer qualifies and a superseded path.
base::Result<bool> ApplyAdapter::RepairAncestor(const base::Context& ctx, const std::string& parent,
                                                const model::PendingApply& row) {
  auto* store = dynamic_cast<AncestorRepairStore*>(applies_.get());
  if (store == nullptr) return false;
  if (auto valid = ValidateLogicalPath(parent); !valid) return valid.error();
  if (Excluded(parent) || Excluded(row.LogicalPath)) return false;
  bool inserted = false;
  // Both paths are locked, since the check and the insert depend on the state of the parent and of
  // the blocked row alike.
  const std::vector<std::string> keys = {parent, row.LogicalPath};
  base::Error err = locker_->WithLocksContext(ctx, keys, [&](const base::Context& lock_ctx) -> base::Error {
    return locker_->WithMutationFence(keys, [&]() -> base::Error {
      // The context may have ended while this call waited for the locks or the fence.
      if (base::Error e = lock_ctx.Err()) return e;
      // The caller found the blocker without holding these locks, so the finding is checked again
      // before anything is written.
      BASE_TRY(bool valid, ap_->ValidateAncestorRepair(row, parent));
      if (!valid) return {};
      const int64_t now = Now();
      model::PendingApply repair;
      // The ID is built from volume and directory, not from the failed row. Failures at a/b/x and
      // a/b/y in volume v1 both lead to pull:v1:a/b, and so name the same repair.
      repair.ApplyID = "pull:" + row.VolumeID + ":" + parent;
      repair.VolumeID = row.VolumeID;
      repair.Seq = 0;
      repair.Op = "upsert";
      repair.Kind = "directory";
      repair.LogicalPath = parent;
      repair.State = "pending";
      repair.CreatedAt = repair.UpdatedAt = now;
      BASE_TRY(inserted, store->EnqueueAncestorRepair(lock_ctx, row, repair));
      return {};
    });
  });
  // Signalled after the locks are released, and just when there is a new row to pick up.
  if (inserted) syncwork::Enqueued(sync_work_.get(), {syncwork::Kind::kApply, syncwork::Source::kConsumer});
  if (base::Error e = DropSuperseded(ctx, err)) return e;
  return inserted;
}

// Handles a failed row in one of two ways. If a file still blocks an ancestor, a repair is queued;
// if the ancestors are clear and one of them was repaired, the row itself is resumed. True means
// either of these happened.
base::Result<bool> ApplyAdapter::RecoverAncestorFailure(const base::Context& ctx, const model::PendingApply& row) {
  if (base::Error err = ctx.Err()) return err;
  if (row.State != "error" || !AncestorFailure(row)) return false;
  if (Excluded(row.LogicalPath)) return false;
  auto* store = dynamic_cast<AncestorRepairStore*>(applies_.get());
  if (store == nullptr) return false;
  if (base::Error err = ap_->CheckAncestors(row)) {
    // Only a file in an ancestor's place can be repaired; any other check error goes back to the
    // caller.
    if (const auto* blocker = base::As<applier::AncestorFileError>(err)) {
      return RepairAncestor(ctx, blocker->LogicalPath(), row);
    }
    return err;
  }
  BASE_TRY(std::string parent, ap_->RepairedAncestor(ctx, row));
  if (parent.empty()) return false;
  bool resumed = false;
  const std::vector<std::string> keys = {parent, row.LogicalPath};
  base::Error err = locker_->WithLocksContext(ctx, keys, [&](const base::Context& lock_ctx) -> base::Error {
    return locker_->WithMutationFence(keys, [&]() -> base::Error {
      if (base::Error e = lock_ctx.Err()) return e;
      // The first check ran without locks, so it is repeated. A blocker that has appeared since is
      // returned as an error here and does not start a repair.
      BASE_RETURN_IF_ERROR(ap_->CheckAncestors(row));
      BASE_TRY(std::string again, ap_->RepairedAncestor(lock_ctx, row));
      // The locks were chosen for the ancestor found earlier. If the lookup now gives a/b instead
      // of a, the held keys do not cover it, so the row is left failed and the result is false.
      if (again != parent) return {};
      BASE_TRY(resumed, store->ResumeAfterAncestorRepair(lock_ctx, row, Now()));
      return {};
    });
  });
  if (resumed) syncwork::Enqueued(sync_work_.get(), {syncwork::Kind::kApply, syncwork::Source::kConsumer});
  if (base::Error e = DropSuperseded(ctx, err)) return e;
  return resumed;
}

// Works through failed rows below parent until the rows, the limit or the time run out. True can
// also mean that a row got a repair queued for another blocked ancestor, not that it was resumed.
base::Result<bool> ApplyAdapter::ResumeRepairedChildren(const base::Context& ctx, const std::string& parent) {
  auto [budget, cancel] = base::WithTimeout(ctx, kResumeBudget, *clock_);
  // Cancels the budget on every return path, so its timer does not outlive the call.
  struct Cancel {
    base::CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_on_exit{cancel};
  auto* store = dynamic_cast<AncestorRepairStore*>(applies_.get());
  if (store == nullptr) return false;
  bool changed = false;
  base::Error err;
  auto rows = store->FailedUnderDirectory(budget, volume_id_, parent, kResumeChildrenMax);
  if (!rows) {
    err = rows.error();
  } else {
    for (const model::PendingApply& row : *rows) {
      if (budget.Err()) break;
      auto resumed = RecoverAncestorFailure(budget, row);
      if (!resumed) {
        // The first failing row ends the pass. Rows resumed before it stay resumed, but a real
        // error is returned in place of changed.
        err = resumed.error();
        break;
      }
      changed = changed || *resumed;
    }
  }
  if (base::Error e = RecoveryBudgetError(ctx, budget, err)) return e;
  return changed;
}

base::Error ApplyAdapter::RestoreDirectoryConversions(const base::Context& ctx) {
  auto* store = dynamic_cast<DirectoryConversionStore*>(applies_.get());
  if (store == nullptr) return {};
  BASE_TRY(std::vector<dao::DirectoryConversion> records, store->DirectoryConversions(ctx, volume_id_));
  // Every root is marked before the first recovery, so an apply that
  // starts meanwhile already takes the exclusive subtree locks.
  for (const auto& rec : records) locker_->SetSubtreeRecovery(rec.LogicalPath, true);
  for (const auto& rec : records) {
    if (base::Error err = ctx.Err()) return err;
    // Each conversion is recovered under its own subtree lock, so one record does not hold up
    // applies elsewhere while another is worked on.
    base::Error err = locker_->WithSubtreeLocksContext(
        ctx, {rec.LogicalPath}, [&](const base::Context& lock_ctx) { return ap_->RecoverDirectoryConversion(lock_ctx, rec); });
    // Checked before the warning, so that a shutdown ends the loop with its own error. Any other
    // failure is logged and the next record is tried, with the path's mark not cleared here.
    if (base::Error c = ctx.Err()) return c;
    if (err) logs::Warnf("[syncer] directory conversion recovery pending volume={}: {}", volume_id_, err);
  }
  return {};
}

// Recovers one path on demand. It takes no locks itself, whereas RestoreDirectoryConversions wraps
// the same recovery in a subtree lock.
base::Error ApplyAdapter::RecoverDirectoryAt(const base::Context& ctx, const std::string& path) {
  if (!locker_->HasSubtreeRecovery(path)) return {};
  auto* store = dynamic_cast<DirectoryConversionStore*>(applies_.get());
  // An error here, not a quiet return: the path is marked for recovery, and going on would treat
  // an unfinished conversion as settled.
  if (store == nullptr) return base::NewError("directory conversion store unavailable");
  auto rec = store->DirectoryConversion(ctx, volume_id_, path);
  if (!rec) {
    if (base::Is(rec.error(), dao::ErrNotFound)) {
      // No record means nothing is left to recover, so the mark is stale and is removed; later
      // calls for this path return at the first test.
      locker_->SetSubtreeRecovery(path, false);
      return {};
    }
    return rec.error();
  }
  return ap_->RecoverDirectoryConversion(ctx, *rec);
}

base::Result<bool> ApplyAdapter::RecoverFileDirectoryConflict(const base::Context& ctx, const model::PendingApply& row,
                                                              int64_t baseline) {
  if (!FileDirectoryFailure(row)) return false;
  if (Excluded(row.LogicalPath)) return false;
  auto* retirer = dynamic_cast<FileDirectoryRetirer*>(applies_.get());
  if (retirer == nullptr) return false;
  bool changed = false;
  const std::vector<std::string> keys = ApplyLockPaths(row);
  base::Error err = locker_->WithLocksContext(ctx, keys, [&](const base::Context& lock_ctx) -> base::Error {
    return locker_->WithMutationFence(keys, [&]() -> base::Error {
      // Looked up under the locks, because the directory may have gone since the row failed.
      // Without it there is no conflict to retire, so the row stays as it is and the result is
      // false.
      BASE_TRY(bool dir, ap_->DirectoryTargetExists(row));
      if (!dir) return {};
      BASE_TRY(changed, retirer->RetireFileDirectoryConflict(lock_ctx, row, baseline));
      return {};
    });
  });
  err = DropSuperseded(ctx, err);
  // Logged after the locks are released, and not when the operation ended in an error.
  if (changed && !err) {
    logs::Infof("[syncer] retired file-directory conflict volume={} seq={} op={}", row.VolumeID, row.Seq, row.Op);
  }
  if (err) return err;
  return changed;
}

base::Result<bool> ApplyAdapter::ResumeFileDirectoryConflict(const base::Context& ctx, const model::PendingApply& row,
                                                             int64_t baseline) {
  // Deletes are turned away here, while RecoverFileDirectoryConflict accepts them: a failed delete
  // can be retired but not resumed.
  if (!FileDirectoryFailure(row) || row.Op == "delete") return false;
  if (Excluded(row.LogicalPath)) return false;
  auto* resumer = dynamic_cast<FileDirectoryResumer*>(applies_.get());
  if (resumer == nullptr) return false;
  bool changed = false;
  const std::vector<std::string> keys = ApplyLockPaths(row);
  base::Error err = locker_->WithLocksContext(ctx, keys, [&](const base::Context& lock_ctx) -> base::Error {
    return locker_->WithMutationFence(keys, [&]() -> base::Error {
      BASE_TRY(bool dir, ap_->DirectoryTargetExists(row));
      if (!dir) return {};
      // The store decides against the given baseline whether the row is resumed, and its answer
      // becomes the result.
      BASE_TRY(changed, resumer->ResumeFileDirectory(lock_ctx, row, baseline, Now()));
      return {};
    });
  });
  if (base::Error e = DropSuperseded(ctx, err)) return e;
  return changed;
}

}  // namespace orveldrive::syncer
