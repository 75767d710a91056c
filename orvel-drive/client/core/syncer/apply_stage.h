// The downlink step of one volume: each batch takes the due pending applies
// of the volume, applies each through the volume's Applier under the row's
// path locks and records the attempt in the row (retry schedule, deferral),
// in the sync history and in the sync failures.
//
// File downloads on unrelated paths run side by side, at most as many as
// the download limiter allows at that moment; every other row runs alone
// after all rows before it have finished, so rows of overlapping paths keep
// their order. A failed row is retried after 2, 4, 8 … 60 s and gives up
// after its 8th attempt. Rows that cannot run now (paused downloads, the
// download chain not ready, an unreachable backend) are deferred without
// counting an attempt, and the rows behind them that need no download are
// applied in the same batch.
//
// The recovery operations that share the adapter (ancestor repair,
// interrupted directory conversions, file/directory conflicts) are in
// apply_recovery.cpp.
//
// Thread safety: one task (the downlink loop) calls ApplyPendingWithResult;
// the recovery operations may run at the same time from other tasks. Stores,
// the locker and the applier are shared objects safe for concurrent use.
// The setters are called before any of that starts.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/core/applier/applier.h"
#include "orvel-drive/client/core/observability/applyprofile/applyprofile.h"
#include "orvel-drive/client/core/observability/syncwork/syncwork.h"
#include "orvel-drive/client/core/observability/windowmetrics/windowmetrics.h"
#include "orvel-drive/client/core/ratelimit/ratelimit.h"
#include "orvel-drive/client/core/syncer/pathlock.h"
#include "orvel-drive/client/core/syncer/pull_adapter.h"
#include "orvel-drive/client/core/syncer/syncer.h"
#include "orvel-drive/client/core/syncer/upload.h"
#include "orvel-drive/client/internal/model/model.h"
#include "orvel-drive/client/internal/store/dao/pending_apply.h"

namespace orveldrive::syncer {

inline constexpr int kApplyMaxRetries = 8;
inline constexpr int kApplyBatchMax = 256;
inline constexpr size_t kStoredErrorMax = 1024;

// ---- What the stage consumes ----

class PendingApplySource {
 public:
  virtual ~PendingApplySource() = default;
  virtual base::Result<std::vector<model::PendingApply>> ListDue(std::string_view volume_id, int64_t now_ms,
                                                                 int limit) = 0;
  virtual base::Error MarkDeferred(std::string_view apply_id, int64_t now_ms) = 0;
  virtual base::Error MarkRetry(std::string_view apply_id, std::string_view state, int64_t next_retry_at_ms,
                                std::string_view error_text, int64_t now_ms) = 0;
};
// Optional capabilities of a PendingApplySource, found with dynamic_cast.
class LocalOnlyPendingApplySource {
 public:
  virtual ~LocalOnlyPendingApplySource() = default;
  virtual base::Result<std::vector<model::PendingApply>> ListLocalOnlyDueAfter(std::string_view volume_id,
                                                                               int64_t now_ms, int64_t after_seq,
                                                                               int limit) = 0;
};
// The rows before before_seq that failed and wait for their next attempt,
// in seq order.
class RetryingPendingApplySource {
 public:
  virtual ~RetryingPendingApplySource() = default;
  virtual base::Result<std::vector<model::PendingApply>> ListWaitingForRetry(std::string_view volume_id,
                                                                             int64_t now_ms, int64_t before_seq,
                                                                             int limit) = 0;
};
class AncestorRepairSourceLookup {
 public:
  virtual ~AncestorRepairSourceLookup() = default;
  virtual base::Result<std::string> AncestorRepairSource(std::string_view apply_id) = 0;
};
class PendingApplyDeleter {
 public:
  virtual ~PendingApplyDeleter() = default;
  virtual base::Error Delete(std::string_view apply_id) = 0;
};
class PendingApplyCurrentChecker {
 public:
  virtual ~PendingApplyCurrentChecker() = default;
  virtual base::Result<bool> IsCurrent(std::string_view apply_id, int64_t seq) = 0;
};
// The recovery capabilities.
class AncestorRepairStore {
 public:
  virtual ~AncestorRepairStore() = default;
  virtual base::Result<bool> EnqueueAncestorRepair(const base::Context& ctx, const model::PendingApply& child,
                                                   const model::PendingApply& repair) = 0;
  virtual base::Result<std::vector<model::PendingApply>> FailedUnderDirectory(const base::Context& ctx,
                                                                              std::string_view volume_id,
                                                                              std::string_view parent, int limit) = 0;
  virtual base::Result<bool> ResumeAfterAncestorRepair(const base::Context& ctx, const model::PendingApply& row,
                                                       int64_t now_ms) = 0;
};
class DirectoryConversionStore {
 public:
  virtual ~DirectoryConversionStore() = default;
  virtual base::Result<dao::DirectoryConversion> DirectoryConversion(const base::Context& ctx,
                                                                     std::string_view volume_id,
                                                                     std::string_view logical_path) = 0;
  virtual base::Result<std::vector<dao::DirectoryConversion>> DirectoryConversions(const base::Context& ctx,
                                                                                   std::string_view volume_id) = 0;
};
class FileDirectoryRetirer {
 public:
  virtual ~FileDirectoryRetirer() = default;
  virtual base::Result<bool> RetireFileDirectoryConflict(const base::Context& ctx, const model::PendingApply& row,
                                                         int64_t baseline) = 0;
};
class FileDirectoryResumer {
 public:
  virtual ~FileDirectoryResumer() = default;
  virtual base::Result<bool> ResumeFileDirectory(const base::Context& ctx, const model::PendingApply& row,
                                                 int64_t baseline, int64_t now_ms) = 0;
};

class InitialSyncCompletionStore {
 public:
  virtual ~InitialSyncCompletionStore() = default;
  // The completed run and true, or false when it is not drained yet.
  virtual base::Result<std::pair<model::InitialSyncRun, bool>> CompleteIfDrained(std::string_view run_id,
                                                                                  int64_t now_ms) = 0;
};
// Optional on an InitialSyncCompletionStore.
class ActiveInitialSyncRunReader {
 public:
  virtual ~ActiveInitialSyncRunReader() = default;
  // The oldest pending or running run of the volume; dao::ErrNotFound when none.
  virtual base::Result<model::InitialSyncRun> ActiveForVolume(std::string_view volume_id) = 0;
};

// Every capability above over the ledger's pending-apply journal.
class LedgerApplyQueue final : public PendingApplySource,
                               public LocalOnlyPendingApplySource,
                               public RetryingPendingApplySource,
                               public AncestorRepairSourceLookup,
                               public PendingApplyDeleter,
                               public PendingApplyCurrentChecker,
                               public PendingApplyReader,
                               public AncestorRepairStore,
                               public DirectoryConversionStore,
                               public FileDirectoryRetirer,
                               public FileDirectoryResumer {
 public:
  explicit LedgerApplyQueue(store::DB& db) : dao_(db) {}
  base::Result<std::vector<model::PendingApply>> ListDue(std::string_view volume_id, int64_t now_ms,
                                                         int limit) override;
  base::Error MarkDeferred(std::string_view apply_id, int64_t now_ms) override;
  base::Error MarkRetry(std::string_view apply_id, std::string_view state, int64_t next_retry_at_ms,
                        std::string_view error_text, int64_t now_ms) override;
  base::Result<std::vector<model::PendingApply>> ListLocalOnlyDueAfter(std::string_view volume_id, int64_t now_ms,
                                                                       int64_t after_seq, int limit) override;
  base::Result<std::vector<model::PendingApply>> ListWaitingForRetry(std::string_view volume_id, int64_t now_ms,
                                                                     int64_t before_seq, int limit) override;
  base::Result<std::string> AncestorRepairSource(std::string_view apply_id) override;
  base::Error Delete(std::string_view apply_id) override;
  base::Result<bool> IsCurrent(std::string_view apply_id, int64_t seq) override;
  base::Result<model::PendingApply> Get(std::string_view applyID) override;
  base::Result<bool> EnqueueAncestorRepair(const base::Context& ctx, const model::PendingApply& child,
                                           const model::PendingApply& repair) override;
  base::Result<std::vector<model::PendingApply>> FailedUnderDirectory(const base::Context& ctx,
                                                                      std::string_view volume_id,
                                                                      std::string_view parent, int limit) override;
  base::Result<bool> ResumeAfterAncestorRepair(const base::Context& ctx, const model::PendingApply& row,
                                               int64_t now_ms) override;
  base::Result<dao::DirectoryConversion> DirectoryConversion(const base::Context& ctx, std::string_view volume_id,
                                                             std::string_view logical_path) override;
  base::Result<std::vector<dao::DirectoryConversion>> DirectoryConversions(const base::Context& ctx,
                                                                           std::string_view volume_id) override;
  base::Result<bool> RetireFileDirectoryConflict(const base::Context& ctx, const model::PendingApply& row,
                                                 int64_t baseline) override;
  base::Result<bool> ResumeFileDirectory(const base::Context& ctx, const model::PendingApply& row, int64_t baseline,
                                         int64_t now_ms) override;

 private:
  dao::PendingApplyDAO dao_;
};

// The ledger's initial-sync runs.
class LedgerInitialRuns final : public InitialSyncCompletionStore, public ActiveInitialSyncRunReader {
 public:
  explicit LedgerInitialRuns(store::DB& db) : db_(&db) {}
  base::Result<std::pair<model::InitialSyncRun, bool>> CompleteIfDrained(std::string_view run_id,
                                                                          int64_t now_ms) override;
  base::Result<model::InitialSyncRun> ActiveForVolume(std::string_view volume_id) override;

 private:
  store::DB* db_;
};

// Why a row waits without counting an attempt; each reason warns at most
// once a minute.
enum class ApplyDeferReason : int { kRoot = 0, kNetwork = 1, kPolicy = 2, kNotReady = 3 };
inline constexpr int kApplyDeferReasonCount = 4;

// The rate limit of the "apply deferred" warnings, for the whole adapter.
class ApplyDeferLog {
 public:
  // Whether a warning for reason may be printed at now_ms; records it if so.
  // A clock that went backwards allows it at once.
  bool Allow(int reason, int64_t now_ms);

 private:
  std::mutex mu_;
  std::array<int64_t, kApplyDeferReasonCount> last_{};
};

// "apply:<apply id>:<seq>:<created at>", the task of an apply attempt.
std::string ApplyHistoryTaskID(const model::PendingApply& row);
// The wait before the next attempt of a row listed with retry_count.
base::Duration NextRetryDelay(int64_t retry_count);
// s cut to at most max bytes, never inside a UTF-8 sequence.
std::string TruncateErr(std::string_view s, size_t max = kStoredErrorMax);
// Whether a failed row waits for an ancestor that is a local file, and
// whether it is blocked by a local directory at its file target.
bool AncestorFailure(const model::PendingApply& row);
bool FileDirectoryFailure(const model::PendingApply& row);

class ApplyAdapter final : public RemoteApplyStep, public ApplyBatchReporter {
 public:
  // With the system clock. When ap is set it also binds the applier's
  // conversion-recovered hook to a local-conflict record of the row.
  ApplyAdapter(std::string volume_id, std::shared_ptr<PendingApplySource> applies,
               std::shared_ptr<applier::Applier> ap, std::shared_ptr<PathLocker> locker);

  ApplyAdapter& WithHistory(std::shared_ptr<SyncHistorySink> history, base::Clock* clock = nullptr);
  ApplyAdapter& WithFailures(std::shared_ptr<SyncFailureSink> failures);
  ApplyAdapter& WithInitialSyncCompletion(std::shared_ptr<InitialSyncCompletionStore> runs);
  ApplyAdapter& SetOnInitialSyncRunCompleted(std::function<void(const model::InitialSyncRun&)> fn);
  ApplyAdapter& WithTransferLimit(std::shared_ptr<ratelimit::Limiter> limiter);
  ApplyAdapter& WithExcludedPath(std::function<bool(const std::string&)> excluded);
  ApplyAdapter& WithMetrics(std::shared_ptr<windowmetrics::Collector> metrics);
  ApplyAdapter& WithSyncWorkMetrics(std::shared_ptr<syncwork::Tracker> tracker);
  ApplyAdapter& WithApplyProfile(std::shared_ptr<applyprofile::Collector> profile);
  ApplyAdapter& WithVolumeName(std::string name);
  ApplyAdapter& WithClock(base::Clock* clock);

  BatchOutcome ApplyPendingWithResult(const base::Context& ctx) override;
  base::Error ApplyPending(const base::Context& ctx) override { return ApplyPendingWithResult(ctx).err; }

  // Recovery: the auditor's hooks and the volume start.
  base::Result<bool> RecoverAncestorFailure(const base::Context& ctx, const model::PendingApply& row);
  base::Result<bool> RecoverFileDirectoryConflict(const base::Context& ctx, const model::PendingApply& row,
                                                  int64_t baseline);
  base::Result<bool> ResumeFileDirectoryConflict(const base::Context& ctx, const model::PendingApply& row,
                                                 int64_t baseline);
  base::Error RestoreDirectoryConversions(const base::Context& ctx);

 private:
  struct Batch;

  int Parallelism() const;
  base::Error Flush(const base::Context& ctx, Batch& batch, std::vector<model::PendingApply>& window);
  // Drops from rows those behind an earlier row of an overlapping path
  // that waits for its retry.
  base::Error HoldBehindRetries(std::vector<model::PendingApply>& rows, int64_t now);
  base::Error ApplyOne(const base::Context& ctx, Batch& batch, model::PendingApply row);
  base::Error LockedBody(const base::Context& batch_ctx, const base::Context& apply_ctx, Batch& batch,
                         const model::PendingApply& row, syncwork::Outcome* outcome, std::string* blocked_parent,
                         bool* repaired_directory);
  base::Error FailRow(const base::Error& cause, const std::string& reason, const model::PendingApply& row,
                      Batch& batch, int64_t started_at_ms, syncwork::Outcome* outcome);
  base::Error Backoff(const std::string& reason, const model::PendingApply& row);
  base::Error CompleteDrainedInitialRun();
  void LogDeferred(ApplyDeferReason reason, const base::Error& cause, const model::PendingApply& row);
  bool Excluded(const std::string& logical_path) const { return excluded_ && excluded_(logical_path); }
  int64_t Now() const { return NowMs(*clock_); }

  // History and failures; write errors are logged and ignored.
  model::SyncHistory HistoryEntry(std::string_view status, const base::Error* cause,
                                  const model::PendingApply& row) const;
  void RecordHistory(std::string_view status, const base::Error* cause, const model::PendingApply& row);
  void RecordLocalConflict(const std::string& reason, const model::PendingApply& row);
  void RecordFailure(const model::SyncHistory& entry, const model::PendingApply& row);
  void ResolveFailuresAfterSuccess(const model::PendingApply& row);
  void CloseManualRetryFailure(const base::Error& cause, const model::PendingApply& row);
  void DeleteHistory(const model::PendingApply& row);

  // Recovery used by the batch.
  base::Result<bool> RepairAncestor(const base::Context& ctx, const std::string& parent,
                                    const model::PendingApply& row);
  base::Result<bool> ResumeRepairedChildren(const base::Context& ctx, const std::string& parent);
  base::Error RecoverDirectoryAt(const base::Context& ctx, const std::string& path);
  base::Error WithApplyLocks(const base::Context& ctx, const std::vector<std::string>& keys,
                             const std::string& path, bool conversion, const ContextFunc& body);

  ApplyDeferLog defer_log_;
  std::string volume_id_;
  std::string volume_name_;
  std::shared_ptr<PendingApplySource> applies_;
  std::shared_ptr<applier::Applier> ap_;
  std::shared_ptr<PathLocker> locker_;
  base::Clock* clock_;
  int batch_max_ = kApplyBatchMax;
  std::shared_ptr<SyncHistorySink> history_;
  std::shared_ptr<SyncFailureSink> failures_;
  std::shared_ptr<InitialSyncCompletionStore> initial_runs_;
  std::function<void(const model::InitialSyncRun&)> on_initial_run_completed_;
  std::shared_ptr<ratelimit::Limiter> transfer_limit_;
  std::function<bool(const std::string&)> excluded_;
  std::shared_ptr<windowmetrics::Collector> metrics_;
  std::shared_ptr<syncwork::Tracker> sync_work_;
  std::shared_ptr<applyprofile::Collector> profile_;
};

}  // namespace orveldrive::syncer
