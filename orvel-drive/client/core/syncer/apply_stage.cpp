/*
 * Takes due rows of remote changes from a queue, applies them to the local tree and writes the
 * outcome back. ApplyPendingWithResult lists the rows, holds back those behind a waiting retry,
 * gathers independent file rows into a window and runs the rest one by one. ApplyOne takes the
 * path locks and calls LockedBody, which checks that the row still stands, finishes a pending
 * directory recovery, applies the row and sorts the result into success, conflict, deferral, retry
 * or final failure. Rows running in parallel share one Batch, guarded by its mutex. Optional
 * abilities of the queue and the sinks are found by dynamic_cast, and a step whose interface is
 * absent is skipped.
 */
#include "orvel-drive/client/core/syncer/apply_stage.h"

#include <algorithm>

#include "base/task.h"
#include "base/text.h"
#include "orvel-drive/client/core/syncer/failure_presentation.h"
#include "orvel-drive/client/core/syncer/result_lines.h"
#include "orvel-drive/client/core/syncerror/syncerror.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/dao/initial_sync_run.h"

namespace orveldrive::syncer {

namespace {

constexpr base::Duration kBackoffBase = std::chrono::seconds(2);
constexpr base::Duration kBackoffCap = std::chrono::seconds(60);
// Applies to each deferral reason separately, see ApplyDeferLog::Allow.
constexpr int64_t kDeferWarnIntervalMs = 60'000;
// LogDeferred indexes this table with the numeric value of ApplyDeferReason, so the order here
// must follow that enum.
constexpr std::string_view kDeferNames[kApplyDeferReasonCount] = {"root_unavailable", "network_unavailable",
                                                                   "download_paused", "proxy_not_ready"};
// Recorded for a row that was applied while a local change was moved aside: the history shows it
// as failed so that the user merges the backup.
constexpr std::string_view kConflictCode = "local_version_conflict";
constexpr std::string_view kConflictMessage = "本地修改已备份到 Conflict 文件夹，请合并后在同步目录中重新保存";

// Deletes, moves and directory rows are left out, since they can affect a whole subtree or two
// paths; the batch loop runs them alone after flushing the window.
bool ParallelCandidate(const model::PendingApply& row) {
  return row.Kind == "file" && (row.Op == "upsert" || row.Op == "restore");
}

// True for equal paths or when one lies below the other. The slash test keeps siblings apart:
// "a/b" overlaps "a/b/c" but not "a/bc". The size test must come first, as it keeps the index
// within the view.
bool PathsOverlap(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto under = [](std::string_view x, std::string_view root) {
    return x.size() > root.size() && x.starts_with(root) && x[root.size()] == '/';
  };
  return under(a, b) || under(b, a);
}

// Comparing LogicalPath is enough here because a move never enters the window.
bool ConflictsWithWindow(const std::vector<model::PendingApply>& window, const model::PendingApply& row) {
  return std::any_of(window.begin(), window.end(),
                     [&](const model::PendingApply& w) { return PathsOverlap(w.LogicalPath, row.LogicalPath); });
}

// Whether two rows touch a common path: their paths, and a move's source.
bool RowsOverlap(const model::PendingApply& a, const model::PendingApply& b) {
  auto paths = [](const model::PendingApply& r) {
    // The views point into the row, so they are valid only as long as the row is neither moved nor
    // changed.
    std::array<std::string_view, 2> out{r.LogicalPath, {}};
    if (r.FromLogicalPath && !r.FromLogicalPath->empty()) out[1] = *r.FromLogicalPath;
    return out;
  };
  for (std::string_view x : paths(a)) {
    for (std::string_view y : paths(b)) {
      // A row without a source leaves the second slot empty. Two empty slots compare as equal, so
      // without this test any two such rows would seem to overlap.
      if (!x.empty() && !y.empty() && PathsOverlap(x, y)) return true;
    }
  }
  return false;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast is needed because tolower is undefined for negative values, which bytes of non-ASCII
  // text can be where char is signed.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// ---- Ledger adapters ----

base::Result<std::vector<model::PendingApply>> LedgerApplyQueue::ListDue(std::string_view volume_id, int64_t now_ms,
                                                                         int limit) {
  return dao_.ListDue(volume_id, now_ms, limit);
}
// This and the methods below only forward to the DAO. ApplyAdapter reaches many of them through
// narrow interfaces, so another queue may leave some out at the price of the matching step.
base::Error LedgerApplyQueue::MarkDeferred(std::string_view apply_id, int64_t now_ms) {
  return dao_.MarkDeferred(apply_id, now_ms);
}
base::Error LedgerApplyQueue::MarkRetry(std::string_view apply_id, std::string_view state, int64_t next_retry_at_ms,
                                        std::string_view error_text, int64_t now_ms) {
  return dao_.MarkRetry(apply_id, state, next_retry_at_ms, error_text, now_ms);
}
// Feeds HoldBehindRetries, which passes the highest listed sequence as before_seq.
base::Result<std::vector<model::PendingApply>> LedgerApplyQueue::ListWaitingForRetry(std::string_view volume_id,
                                                                                     int64_t now_ms,
                                                                                     int64_t before_seq, int limit) {
  return dao_.ListWaitingForRetry(volume_id, now_ms, before_seq, limit);
}
base::Result<std::vector<model::PendingApply>> LedgerApplyQueue::ListLocalOnlyDueAfter(std::string_view volume_id,
                                                                                       int64_t now_ms,
                                                                                       int64_t after_seq, int limit) {
  return dao_.ListLocalOnlyDueAfter(volume_id, now_ms, after_seq, limit);
}
// Asked by ApplyOne for rows of sequence 0 only, before the row is applied.
base::Result<std::string> LedgerApplyQueue::AncestorRepairSource(std::string_view apply_id) {
  return dao_.AncestorRepairSource(apply_id);
}
base::Error LedgerApplyQueue::Delete(std::string_view apply_id) { return dao_.Delete(apply_id); }
// LockedBody asks this once the locks are held, and again after a directory recovery, which can
// settle the row by itself.
base::Result<bool> LedgerApplyQueue::IsCurrent(std::string_view apply_id, int64_t seq) {
  return dao_.IsCurrent(apply_id, seq);
}
base::Result<model::PendingApply> LedgerApplyQueue::Get(std::string_view apply_id) { return dao_.Get(apply_id); }
base::Result<bool> LedgerApplyQueue::EnqueueAncestorRepair(const base::Context& ctx, const model::PendingApply& child,
                                                           const model::PendingApply& repair) {
  return dao_.EnqueueAncestorRepair(ctx, child, repair);
}
base::Result<std::vector<model::PendingApply>> LedgerApplyQueue::FailedUnderDirectory(const base::Context& ctx,
                                                                                      std::string_view volume_id,
                                                                                      std::string_view parent,
                                                                                      int limit) {
  return dao_.FailedUnderDirectory(ctx, volume_id, parent, limit);
}
base::Result<bool> LedgerApplyQueue::ResumeAfterAncestorRepair(const base::Context& ctx,
                                                               const model::PendingApply& row, int64_t now_ms) {
  return dao_.ResumeAfterAncestorRepair(ctx, row, now_ms);
}
base::Result<dao::DirectoryConversion> LedgerApplyQueue::DirectoryConversion(const base::Context& ctx,
                                                                             std::string_view volume_id,
                                                                             std::string_view logical_path) {
  return dao_.DirectoryConversion(ctx, volume_id, logical_path);
}
base::Result<std::vector<dao::DirectoryConversion>> LedgerApplyQueue::DirectoryConversions(
    const base::Context& ctx, std::string_view volume_id) {
  return dao_.DirectoryConversions(ctx, volume_id);
}
base::Result<bool> LedgerApplyQueue::RetireFileDirectoryConflict(const base::Context& ctx,
                                                                 const model::PendingApply& row, int64_t baseline) {
  return dao_.RetireFileDirectoryConflict(ctx, row, baseline);
}
base::Result<bool> LedgerApplyQueue::ResumeFileDirectory(const base::Context& ctx, const model::PendingApply& row,
                                                         int64_t baseline, int64_t now_ms) {
  return dao_.ResumeFileDirectory(ctx, row, baseline, now_ms);
}

base::Result<std::pair<model::InitialSyncRun, bool>> LedgerInitialRuns::CompleteIfDrained(std::string_view run_id,
                                                                                          int64_t now_ms) {
  // The DAO is built for each call on the borrowed database, which must therefore outlive this
  // object.
  return dao::InitialSyncRunDAO(*db_).CompleteIfDrained(run_id, now_ms);
}
base::Result<model::InitialSyncRun> LedgerInitialRuns::ActiveForVolume(std::string_view volume_id) {
  return dao::InitialSyncRunDAO(*db_).ActiveForVolume(volume_id);
}

// ---- Helpers ----

bool ApplyDeferLog::Allow(int reason, int64_t now_ms) {
  // The range check protects last_, which is indexed by the reason.
  if (reason < 0 || reason >= kApplyDeferReasonCount) return false;
  // Parallel rows of one batch can defer at the same moment.
  std::lock_guard lock(mu_);
  const int64_t last = last_[reason];
  // Zero means that nothing was logged yet, and a clock that went backwards also lets the line
  // through. With a last warning at 100000, a call at 150000 is refused and one at 160000 passes.
  // A refusal leaves last_ alone, so a steady stream still yields a line a minute.
  if (last != 0 && now_ms >= last && now_ms - last < kDeferWarnIntervalMs) return false;
  last_[reason] = now_ms;
  return true;
}

// All attempts of one row share this key, so each status overwrites the same history entry, and a
// later success finds the failure to clear. Every reader and writer must build it here; a change
// of format would orphan the stored entries.
std::string ApplyHistoryTaskID(const model::PendingApply& row) {
  return fmt::format("apply:{}:{}:{}", row.ApplyID, row.Seq, row.CreatedAt);
}

// Doubles from 2 s: counts 0 to 4 give 2, 4, 8, 16 and 32 s, and from 5 on the cap of 60 s holds,
// since 64 would pass it. Returning at the cap also keeps a huge count from overflowing the
// duration. A negative count gives 2 s.
base::Duration NextRetryDelay(int64_t retry_count) {
  base::Duration d = kBackoffBase;
  for (int64_t i = 0; i < retry_count; ++i) {
    if (d * 2 >= kBackoffCap) return kBackoffCap;
    d *= 2;
  }
  return d;
}

std::string TruncateErr(std::string_view s, size_t max) { return std::string(base::CutUTF8(s, max)); }

// Works on the error text that Backoff stored in the row, so the wording of the applier and of the
// system errors is part of the contract. Unlike FileDirectoryFailure it accepts a row in any
// state.
bool AncestorFailure(const model::PendingApply& row) {
  if (!row.Error || row.Error->empty()) return false;
  if (row.Op != "upsert" && row.Op != "restore" && row.Op != "move") return false;
  const std::string t = Lower(*row.Error);
  // For a directory row this text is enough. For a file row the same text falls through to the
  // tests below and fails them for lack of "mkdir" or "ancestor".
  if (row.Kind == "directory" && t.starts_with("statat ") && t.ends_with(": not a directory")) return true;
  if (t.starts_with("applier: mkdir parent ") && t.ends_with(": file exists")) return true;
  // The second phrase is how Windows words the same condition.
  const bool not_dir = t.find("not a directory") != std::string::npos ||
                       t.find("directory name is invalid") != std::string::npos;
  const bool what = t.find("mkdir") != std::string::npos || t.find("ancestor") != std::string::npos;
  // Both halves are required: "applier: ancestor is a file (not a directory): a" has the two,
  // while "statat a/b: not a directory" has only the first.
  return not_dir && what;
}

// Covers a file row that met a directory at its target, and only after the retries ran out, as the
// state must be "error".
bool FileDirectoryFailure(const model::PendingApply& row) {
  if (row.Kind != "file" || row.State != "error" || !row.Error || row.Error->empty()) return false;
  const std::string t = Lower(*row.Error);
  // The middle of the text varies with the failed operation, so the fixed start and end are
  // compared, as in "applier: directory not empty: remove x: directory not empty".
  if (row.Op == "delete") return t.starts_with("applier: directory not empty: ") && t.ends_with(": directory not empty");
  if (row.Op == "upsert" || row.Op == "restore" || row.Op == "move") {
    // The first text has no variable part and must match whole; the rename text carries paths
    // between its two fixed ends.
    return t == "applier: file target is a directory" ||
           (t.starts_with("applier: atomic rename ") && t.ends_with(": is a directory"));
  }
  return false;
}

// ---- The adapter ----

struct ApplyAdapter::Batch {
  // Guards both fields below, because Flush lets several ApplyOne calls work on the same Batch.
  std::mutex mu;
  BatchResult result;
  // Highest sequence deferred in this batch. It starts at -1 and not 0 because a repair row has
  // sequence 0 and can be deferred too.
  int64_t deferred_after = -1;

  void MarkProgressed() {
    std::lock_guard lock(mu);
    result.Progressed = true;
  }
  void MarkDeferred(int64_t seq) {
    std::lock_guard lock(mu);
    // Parallel rows finish in any order, so the maximum is kept and not the latest value.
    deferred_after = std::max(deferred_after, seq);
  }
  BatchResult Result() {
    std::lock_guard lock(mu);
    return result;
  }
};

ApplyAdapter::ApplyAdapter(std::string volume_id, std::shared_ptr<PendingApplySource> applies,
                           std::shared_ptr<applier::Applier> ap, std::shared_ptr<PathLocker> locker)
    : volume_id_(std::move(volume_id)),
      applies_(std::move(applies)),
      ap_(std::move(ap)),
      locker_(std::move(locker)),
      clock_(&base::SystemClock()) {
  if (ap_) {
    // The callback holds a bare this while the applier is shared, so the adapter must outlive
    // every apply that can still call it. It reports a conversion finished during recovery, which
    // would otherwise leave no trace of the backed-up local directory.
    ap_->WithConversionRecovered([this](const model::PendingApply& row) {
      RecordLocalConflict("local directory preserved in Conflict; recovered remote file commit", row);
    });
  }
}

// Like the other setters it returns the adapter for chaining and takes no lock, so the wiring has
// to be done before the first batch. A null clock keeps the present one.
ApplyAdapter& ApplyAdapter::WithHistory(std::shared_ptr<SyncHistorySink> history, base::Clock* clock) {
  history_ = std::move(history);
  if (clock != nullptr) clock_ = clock;
  return *this;
}
ApplyAdapter& ApplyAdapter::WithFailures(std::shared_ptr<SyncFailureSink> failures) {
  failures_ = std::move(failures);
  return *this;
}
ApplyAdapter& ApplyAdapter::WithInitialSyncCompletion(std::shared_ptr<InitialSyncCompletionStore> runs) {
  initial_runs_ = std::move(runs);
  return *this;
}
ApplyAdapter& ApplyAdapter::SetOnInitialSyncRunCompleted(std::function<void(const model::InitialSyncRun&)> fn) {
  on_initial_run_completed_ = std::move(fn);
  return *this;
}
// Besides being held for transfers, the limiter's Limit decides how many rows a batch applies at
// once, see Parallelism.
ApplyAdapter& ApplyAdapter::WithTransferLimit(std::shared_ptr<ratelimit::Limiter> limiter) {
  transfer_limit_ = std::move(limiter);
  return *this;
}
ApplyAdapter& ApplyAdapter::WithExcludedPath(std::function<bool(const std::string&)> excluded) {
  excluded_ = std::move(excluded);
  return *this;
}
ApplyAdapter& ApplyAdapter::WithMetrics(std::shared_ptr<windowmetrics::Collector> metrics) {
  metrics_ = std::move(metrics);
  return *this;
}
ApplyAdapter& ApplyAdapter::WithSyncWorkMetrics(std::shared_ptr<syncwork::Tracker> tracker) {
  sync_work_ = std::move(tracker);
  return *this;
}
ApplyAdapter& ApplyAdapter::WithApplyProfile(std::shared_ptr<applyprofile::Collector> profile) {
  profile_ = std::move(profile);
  return *this;
}
ApplyAdapter& ApplyAdapter::WithVolumeName(std::string name) {
  volume_name_ = std::move(name);
  return *this;
}
ApplyAdapter& ApplyAdapter::WithClock(base::Clock* clock) {
  if (clock != nullptr) clock_ = clock;
  return *this;
}

// Read once per batch, so a changed limit takes effect with the next one. Without a limiter, or
// with a limit of 0 or less, the result is 1: the window is then flushed after each row and the
// batch is serial.
int ApplyAdapter::Parallelism() const {
  if (!transfer_limit_) return 1;
  const int32_t limit = transfer_limit_->Snapshot().Limit;
  return limit > 0 ? limit : 1;
}

BatchOutcome ApplyAdapter::ApplyPendingWithResult(const base::Context& ctx) {
  // One instant serves all the lists of this batch, so they agree on which rows are due and which
  // still wait.
  const int64_t now = Now();
  auto rows = applies_->ListDue(volume_id_, now, batch_max_);
  if (!rows) return {{}, rows.error()};
  Batch batch;
  // Must be computed before HoldBehindRetries shrinks the list. A full page means that more rows
  // may follow, even if it happened to be the last one.
  batch.result.More = int(rows->size()) == batch_max_;
  if (base::Error err = HoldBehindRetries(*rows, now)) return {{}, err};
  const size_t parallelism = size_t(Parallelism());
  std::vector<model::PendingApply> window;
  window.reserve(parallelism);
  for (model::PendingApply& row : *rows) {
    base::Error err;
    // With room for four, files "a" and "b" gather in the window; a delete of "c" then flushes
    // both and runs alone. A file overlapping a path in the window takes the same route, so
    // changes to one path keep their list order.
    if (ParallelCandidate(row) && !ConflictsWithWindow(window, row)) {
      window.push_back(std::move(row));
      if (window.size() >= parallelism) err = Flush(ctx, batch, window);
    } else {
      err = Flush(ctx, batch, window);
      if (!err) err = ApplyOne(ctx, batch, std::move(row));
    }
    // The first error ends the batch but still reports the progress made so far; rows not reached
    // stay in the queue.
    if (err) return {batch.Result(), err};
  }
  if (base::Error err = Flush(ctx, batch, window)) return {batch.Result(), err};

  int64_t deferred_after;
  {
    std::lock_guard lock(batch.mu);
    deferred_after = batch.deferred_after;
  }
  // A row deferred for lack of network is left unchanged and stays due, so such rows could fill
  // page after page. A second list, starting after the highest deferred sequence, lets rows that
  // can go ahead get past them.
  if (deferred_after >= 0) {
    if (auto* local = dynamic_cast<LocalOnlyPendingApplySource*>(applies_.get())) {
      auto more = local->ListLocalOnlyDueAfter(volume_id_, now, deferred_after, batch_max_);
      if (!more) return {batch.Result(), more.error()};
      if (base::Error err = HoldBehindRetries(*more, now)) return {batch.Result(), err};
      for (model::PendingApply& row : *more) {
        // These rows run one at a time, and a deferral among them does not lead to a third list.
        if (base::Error err = ApplyOne(ctx, batch, std::move(row))) return {batch.Result(), err};
      }
    }
  }
  // Reached only when no row or list returned an error, so a broken batch never completes the
  // initial run.
  return {batch.Result(), CompleteDrainedInitialRun()};
}

// A row that failed waits for its next attempt outside the due list; a
// later row of an overlapping path waits behind it, and the rows behind
// that one in turn, or it would be applied first: a folder's remote move
// applied before the folder's own earlier change, which then made the
// folder again at the name the store had moved it from.
base::Error ApplyAdapter::HoldBehindRetries(std::vector<model::PendingApply>& rows, int64_t now) {
  auto* retrying = dynamic_cast<RetryingPendingApplySource*>(applies_.get());
  if (retrying == nullptr || rows.empty()) return {};
  // Only a row before the last one listed can hold any of them back.
  int64_t last = 0;
  for (const model::PendingApply& row : rows) last = std::max(last, row.Seq);
  // With the highest sequence at 1 or below there is no numbered change before it, so the query is
  // spared.
  if (last <= 1) return {};
  auto waiting = retrying->ListWaitingForRetry(volume_id_, now, last, batch_max_);
  if (!waiting) return waiting.error();
  if (waiting->empty()) return {};
  // Grows as rows are held, which is what carries the wait onward. If "a" waits at 5, a move of
  // "a" to "b" at 6 is held, and then an upsert of "b/c" at 7 as well, although it never touches
  // "a". This needs the earlier row to come first in the list.
  std::vector<model::PendingApply> held = std::move(*waiting);
  std::vector<model::PendingApply> runnable;
  runnable.reserve(rows.size());
  for (model::PendingApply& row : rows) {
    // A repair row has sequence 0 and is never held: the waiting rows may depend on the very
    // directory it restores.
    const bool behind = row.Seq > 0 && std::any_of(held.begin(), held.end(), [&](const model::PendingApply& h) {
                          return h.Seq < row.Seq && RowsOverlap(h, row);
                        });
    if (behind) {
      logs::Debugf("[syncer] apply waits behind an earlier change of its path volume={} path={} seq={}", volume_id_,
                   base::Quote(row.LogicalPath), row.Seq);
      held.push_back(std::move(row));
    } else {
      runnable.push_back(std::move(row));
    }
  }
  // Held rows are just dropped from this batch. Nothing is written for them, so the next batch
  // lists and judges them again.
  rows = std::move(runnable);
  return {};
}

// Runs the gathered rows and leaves the window empty, also on error, so the caller can go on
// filling it.
base::Error ApplyAdapter::Flush(const base::Context& ctx, Batch& batch, std::vector<model::PendingApply>& window) {
  if (window.empty()) return {};
  // A single row runs on the calling thread, with no task group.
  if (window.size() == 1) {
    model::PendingApply row = std::move(window.front());
    window.clear();
    return ApplyOne(ctx, batch, std::move(row));
  }
  base::TaskGroup group(ctx);
  for (const model::PendingApply& row : window) {
    // Each row runs under the batch's own context: one row's failure does
    // not cancel its neighbours.
    group.Go([this, &ctx, &batch, row](const base::Context&) { return ApplyOne(ctx, batch, row); });
  }
  // Clearing before the wait is possible because each task captured its own copy of the row. The
  // context and the batch are captured by reference, so the function must not return before Wait
  // does.
  window.clear();
  return group.Wait();
}

base::Error ApplyAdapter::WithApplyLocks(const base::Context& ctx, const std::vector<std::string>& keys,
                                         const std::string& path, bool conversion, const ContextFunc& body) {
  // Ordinary rows lock just their own keys. A conversion of a directory, or a path still marked
  // for recovery, takes the subtree locks, and the context tells the applier that it holds them.
  if (!conversion && !locker_->HasSubtreeRecovery(path)) return locker_->WithLocksContext(ctx, keys, body);
  return locker_->WithSubtreeLocksContext(ctx, keys, [&](const base::Context& lock_ctx) {
    return body(applier::Applier::WithSubtreeConversion(lock_ctx));
  });
}

// An error returned from here ends the whole batch, so a failure that concerns this row alone is
// written to the queue and reported as no error.
base::Error ApplyAdapter::ApplyOne(const base::Context& ctx, Batch& batch, model::PendingApply row) {
  // Sequence 0 stands for a queued ancestor repair; its source is looked up now so that the
  // applier receives it with the row.
  if (row.Seq == 0) {
    if (auto* lookup = dynamic_cast<AncestorRepairSourceLookup*>(applies_.get())) {
      BASE_TRY(row.AncestorRepairSource, lookup->AncestorRepairSource(row.ApplyID));
    }
  }
  if (base::Error err = ctx.Err()) return err;
  // An excluded path is dropped from the queue without being applied. A path marked for recovery
  // still goes through, or its interrupted conversion would never be finished.
  if (Excluded(row.LogicalPath) && !locker_->HasSubtreeRecovery(row.LogicalPath)) {
    if (auto* del = dynamic_cast<PendingApplyDeleter*>(applies_.get())) {
      BASE_RETURN_IF_ERROR(del->Delete(row.ApplyID));
    }
    logs::Infof("[git-exclude] skipped direction=download entry=apply volume={} path={}", volume_id_,
                base::Quote(row.LogicalPath));
    batch.MarkProgressed();
    return {};
  }

  const base::Time started = clock_->Now();
  syncwork::Finish finish = syncwork::Start(sync_work_.get(), syncwork::Kind::kApply, syncwork::Source::kConsumer);
  syncwork::Outcome outcome = syncwork::Outcome(0);
  // Reports on every way out of the function. It refers to row, finish and outcome, so it must be
  // declared after them; being destroyed first, it still sees the final outcome.
  struct Observe {
    ApplyAdapter* a;
    const model::PendingApply& row;
    base::Time started;
    syncwork::Finish& finish;
    syncwork::Outcome& outcome;
    ~Observe() {
      if (finish) finish(outcome);
      ObserveLocalTask(a->metrics_.get(), windowmetrics::Operation::kApply, started, a->clock_->Now(), outcome,
                       row.Size.value_or(0));
    }
  } observe{this, row, started, finish, outcome};

  const base::Time lock_started = clock_->Now();
  const std::vector<std::string> keys = ApplyLockPaths(row);
  // Asked before locking, because the answer decides which kind of lock is taken.
  const bool conversion = ap_->NeedsSubtreeConversion(row);
  // LockedBody only fills in these two; the follow-up work happens below, after the locks have
  // been released.
  std::string blocked_parent;
  bool repaired_directory = false;
  base::Error lock_err = WithApplyLocks(ctx, keys, row.LogicalPath, conversion, [&](const base::Context& apply_ctx) {
    // Measured inside the callback, where the locks have just been obtained, so it covers the wait
    // and not the apply.
    if (profile_) profile_->Observe(volume_id_, applyprofile::Stage::kPathLockWait, clock_->Now() - lock_started);
    return LockedBody(ctx, apply_ctx, batch, row, &outcome, &blocked_parent, &repaired_directory);
  });
  // A row that failed and was given a new retry time returns no error, so the repair of its parent
  // is queued in that case too.
  if (!lock_err && !blocked_parent.empty()) {
    BASE_TRY(bool inserted, RepairAncestor(ctx, blocked_parent, row));
    if (inserted) batch.MarkProgressed();
  }
  // The path was a local file and is a directory now, so rows below it that had failed on that
  // file get another chance.
  if (!lock_err && repaired_directory) {
    BASE_TRY(bool resumed, ResumeRepairedChildren(ctx, row.LogicalPath));
    if (resumed) batch.MarkProgressed();
  }
  if (profile_) profile_->Observe(volume_id_, applyprofile::Stage::kApplyTotal, clock_->Now() - started);
  // A row overtaken by a newer change is no failure; passing the error on would stop the remaining
  // rows.
  if (lock_err && base::Is(lock_err, ErrPathSuperseded)) return {};
  return lock_err;
}

// Runs with the path locks held. batch_ctx covers the whole batch, while apply_ctx can also be
// cancelled for this row alone, and comparing the two tells a stop of the batch from a newer
// change to the path.
base::Error ApplyAdapter::LockedBody(const base::Context& batch_ctx, const base::Context& apply_ctx, Batch& batch,
                                     const model::PendingApply& row, syncwork::Outcome* outcome,
                                     std::string* blocked_parent, bool* repaired_directory) {
  // The row was read before the locks were taken, so it may have been replaced during the wait;
  // applying the old snapshot would put an outdated state over a newer one.
  auto* current = dynamic_cast<PendingApplyCurrentChecker*>(applies_.get());
  if (current) {
    BASE_TRY(bool is_current, current->IsCurrent(row.ApplyID, row.Seq));
    if (!is_current) {
      logs::Debugf("[syncer] skip durably superseded downlink snapshot volume={} path={} seq={}", volume_id_,
                   base::Quote(row.LogicalPath), row.Seq);
      return ErrPathSuperseded;
    }
  }
  if (auto* reader = dynamic_cast<PendingApplyReader*>(applies_.get())) {
    auto stored = reader->Get(row.ApplyID);
    if (!stored) {
      // A row that is gone has already been dealt with, so there is nothing left to do and nothing
      // to report as an error.
      if (base::Is(stored.error(), dao::ErrNotFound)) {
        logs::Debugf("[syncer] skip consumed downlink snapshot volume={} path={} seq={}", volume_id_,
                     base::Quote(row.LogicalPath), row.Seq);
        return {};
      }
      return stored.error();
    }
    // The same apply ID can carry a newer change by now; that change comes up as its own row.
    if (stored->Seq != row.Seq) {
      logs::Debugf("[syncer] skip superseded downlink snapshot volume={} path={} old_seq={} new_seq={}", volume_id_,
                   base::Quote(row.LogicalPath), row.Seq, stored->Seq);
      return {};
    }
  }
  const int64_t started_at_ms = Now();
  // Must be read before the recovery, which can clear the mark.
  const bool recovering = locker_->HasSubtreeRecovery(row.LogicalPath);
  base::Error e = RecoverDirectoryAt(apply_ctx, row.LogicalPath);
  // A recovery can commit the row's own change. If the row is no longer current afterwards it
  // counts as done, and applying it again is avoided.
  if (!e && recovering && current) {
    BASE_TRY(bool still, current->IsCurrent(row.ApplyID, row.Seq));
    if (!still) {
      batch.MarkProgressed();
      *outcome = syncwork::Outcome::kSucceeded;
      return {};
    }
  }
  RecordHistory("syncing", nullptr, row);
  applier::Result result;
  // A failed recovery skips the apply, and its error passes through the same sorting as an apply
  // error.
  if (!e) {
    applier::Outcome out = ap_->ApplyContext(apply_ctx, row);
    result = std::move(out.result);
    e = std::move(out.err);
  }
  // The blocking path is only handed back here; ApplyOne queues the repair once the locks are
  // free.
  if (const auto* anc = base::As<applier::AncestorFileError>(e)) {
    *blocked_parent = anc->LogicalPath();
  } else if ((e || (!result.Done && !result.Deferred)) && !apply_ctx.Err()) {
    if (const auto* blocker = base::As<applier::AncestorFileError>(ap_->CheckAncestors(row))) {
      *blocked_parent = blocker->LogicalPath();
    }
  }
  *repaired_directory = !e && result.Done && result.Conflict && row.Kind == "directory";

  const int64_t now = Now();
  if (e) {
    // Only this row was cancelled, so a newer change has taken the path. This has to be tested
    // before the error itself is sorted, or a cancelled row would be charged with a retry.
    if (apply_ctx.Err() && !batch_ctx.Err()) return ErrPathSuperseded;
    // The whole batch is stopping: the row goes back to "queued" in the history, keeps its retry
    // count and ends the batch.
    if (batch_ctx.Err()) {
      RecordHistory("queued", nullptr, row);
      return batch_ctx.Err();
    }
    if (base::Is(e, applier::ErrDownloaderNotReady)) {
      // A row that already carries the deferred state with no retry time or error needs no further
      // write, which spares the queue one in each batch.
      const bool already = row.State == "deferred" && !row.NextRetryAt && (!row.Error || row.Error->empty());
      if (!already) BASE_RETURN_IF_ERROR(applies_->MarkDeferred(row.ApplyID, now));
      LogDeferred(ApplyDeferReason::kNotReady, e, row);
      batch.MarkDeferred(row.Seq);
      RecordHistory("queued", nullptr, row);
      *outcome = syncwork::Outcome::kDeferred;
      return {};
    }
    // The root is shared by all rows of the volume, so the error is returned and ends the batch.
    // The row itself is not changed and loses no attempt.
    if (base::Is(e, applier::ErrVolumeRootUnavailable)) {
      LogDeferred(ApplyDeferReason::kRoot, e, row);
      RecordHistory("queued", nullptr, row);
      *outcome = syncwork::Outcome::kDeferred;
      return e;
    }
    // The row stays as it is in the queue and the batch goes on; the recorded sequence lets
    // ApplyPendingWithResult look for rows beyond it.
    if (base::Is(e, applier::ErrRemoteUnavailable) || syncerror::CodeOf(e) == syncerror::kNetworkUnavailable) {
      LogDeferred(ApplyDeferReason::kNetwork, e, row);
      RecordHistory("queued", nullptr, row);
      batch.MarkDeferred(row.Seq);
      *outcome = syncwork::Outcome::kDeferred;
      return {};
    }
    // Any other error counts as an attempt.
    return FailRow(e, e.text(), row, batch, started_at_ms, outcome);
  }
  if (!result.Done) {
    // The applier itself put the row off, without an error. Unlike the network case this is
    // written to the queue.
    if (result.Deferred) {
      LogDeferred(ApplyDeferReason::kPolicy, {}, row);
      BASE_RETURN_IF_ERROR(applies_->MarkDeferred(row.ApplyID, now));
      batch.MarkDeferred(row.Seq);
      RecordHistory("queued", nullptr, row);
      *outcome = syncwork::Outcome::kDeferred;
      return {};
    }
    if (batch_ctx.Err()) {
      RecordHistory("queued", nullptr, row);
      return batch_ctx.Err();
    }
    // Not done, not deferred and no error: the reason stands in for the error text, which the
    // failure classifiers may later read from the row.
    return FailRow(base::NewError(result.Reason), result.Reason, row, batch, started_at_ms, outcome);
  }
  logs::Debugf("[syncer] apply {}: done={} noop={} conflict={} ({})", row.LogicalPath, result.Done, result.NoOp,
               result.Conflict, result.Reason);
  *outcome = syncwork::Outcome::kSucceeded;
  // Nothing changed on disk, so the "syncing" entry written above is removed; otherwise it would
  // remain as a task without an end. Earlier failures of the row are cleared as well.
  if (result.NoOp) {
    DeleteHistory(row);
    ResolveFailuresAfterSuccess(row);
    batch.MarkProgressed();
    return {};
  }
  if (!result.Conflict) {
    RecordHistory("success", nullptr, row);
    batch.MarkProgressed();
    LogApplyFileSyncResult(row, "success", "", started_at_ms, Now(), {});
    return {};
  }
  // The remote change is in place, yet the entry is recorded as failed with the conflict code and
  // is not cleared as a success would be, so the user still learns of the backup.
  RecordLocalConflict(result.Reason, row);
  batch.MarkProgressed();
  logs::Infof("[syncer] downlink conflict resolved volume={} name={} op={} kind={} path={} result={}", volume_id_,
              base::Quote(volume_name_), row.Op, row.Kind, base::Quote(row.LogicalPath), result.Reason);
  LogApplyFileSyncResult(row, "conflict", kConflictCode, started_at_ms, Now(), base::NewError(result.Reason));
  return {};
}

base::Error ApplyAdapter::FailRow(const base::Error& cause, const std::string& reason, const model::PendingApply& row,
                                  Batch& batch, int64_t started_at_ms, syncwork::Outcome* outcome) {
  // The queue comes first: if the retry cannot be stored, the error ends the batch and no history
  // claims an outcome that the queue does not hold.
  BASE_RETURN_IF_ERROR(Backoff(reason, row));
  // RetryCount does not include the attempt that just failed, hence the 1. The test must agree
  // with the one in Backoff, or history and queue would disagree on whether the row is finished.
  const bool final = row.RetryCount + 1 >= kApplyMaxRetries;
  *outcome = final ? syncwork::Outcome::kTerminalFailure : syncwork::Outcome::kRetryableFailure;
  LogApplyFileSyncResult(row, "failed", "apply_failed", started_at_ms, Now(), cause);
  RecordHistory(final ? "failed" : "queued", &cause, row);
  // A final failure updates the failure list through RecordHistory. A "queued" status does not, so
  // a failure being retried by hand is closed here.
  if (!final) CloseManualRetryFailure(cause, row);
  // A failed attempt counts as progress too, since the row's state in the queue has changed.
  batch.MarkProgressed();
  return {};
}

// Stores the failed attempt with the time of the next one. The state "error" ends the automatic
// attempts and is what FileDirectoryFailure requires.
base::Error ApplyAdapter::Backoff(const std::string& reason, const model::PendingApply& row) {
  const int64_t attempt = row.RetryCount + 1;
  const std::string_view state = attempt < kApplyMaxRetries ? "pending" : "error";
  const int64_t now = Now();
  // The delay uses the count before this attempt: at time 1000 with RetryCount 2 it is 8 s, so the
  // next attempt is due at 9000. A negative count is taken as 0.
  const int64_t next =
      now + std::chrono::duration_cast<std::chrono::milliseconds>(NextRetryDelay(std::max<int64_t>(row.RetryCount, 0)))
                .count();
  if (base::Error err = applies_->MarkRetry(row.ApplyID, state, next, TruncateErr(reason), now)) {
    logs::Warnf("[syncer] apply mark retry {}: {}", row.ApplyID, err);
    return err;
  }
  if (state == "error") {
    logs::Errorf("[syncer] downlink failed volume={} name={} op={} kind={} path={} retry={}/{} error={}", volume_id_,
                 base::Quote(volume_name_), row.Op, row.Kind, base::Quote(row.LogicalPath), attempt, kApplyMaxRetries,
                 reason);
  } else {
    logs::Warnf(
        "[syncer] downlink retry scheduled volume={} name={} op={} kind={} path={} retry={}/{} next_retry_at_ms={} "
        "error={}",
        volume_id_, base::Quote(volume_name_), row.Op, row.Kind, base::Quote(row.LogicalPath), attempt,
        kApplyMaxRetries, next, reason);
  }
  return {};
}

void ApplyAdapter::LogDeferred(ApplyDeferReason reason, const base::Error& cause, const model::PendingApply& row) {
  // Limited per reason and not per row, so the line names just the row that happened to come
  // first; the others deferred in that minute go unlogged.
  if (!defer_log_.Allow(int(reason), Now())) return;
  logs::Warnf("[syncer] apply deferred volume={} seq={} op={} kind={} reason={} error={}", volume_id_, row.Seq,
              row.Op, row.Kind, kDeferNames[int(reason)], cause);
}

base::Error ApplyAdapter::CompleteDrainedInitialRun() {
  if (!initial_runs_) return {};
  auto* active = dynamic_cast<ActiveInitialSyncRunReader*>(initial_runs_.get());
  if (!active) return {};
  auto run = active->ActiveForVolume(volume_id_);
  if (!run) {
    // Having no active run is an ordinary state and not an error.
    if (base::Is(run.error(), dao::ErrNotFound)) return {};
    return base::Errorf("read active initial sync run: {}", run.error());
  }
  auto done = initial_runs_->CompleteIfDrained(run->RunID, Now());
  if (!done) return base::Errorf("complete initial sync run: {}", done.error());
  // The callback runs on the thread of the batch, before ApplyPendingWithResult returns, and only
  // when the returned flag is set.
  if (done->second && on_initial_run_completed_) on_initial_run_completed_(done->first);
  return {};
}

// ---- History and failures ----

model::SyncHistory ApplyAdapter::HistoryEntry(std::string_view status, const base::Error* cause,
                                              const model::PendingApply& row) const {
  const int64_t now = Now();
  model::SyncHistory h;
  // Both IDs carry the same key, so the next status of this row updates the entry and adds no
  // second one.
  h.HistoryID = h.TaskID = ApplyHistoryTaskID(row);
  h.VolumeID = row.VolumeID;
  h.LogicalPath = row.LogicalPath;
  h.FromLogicalPath = row.FromLogicalPath;
  h.Kind = row.Kind;
  h.Op = row.Op;
  h.Direction = std::string(kDirectionDownload);
  h.Source = "remote";
  h.Status = std::string(status);
  h.Seq = row.Seq;
  h.ZorbVersionID = row.ZorbVersionID;
  h.BytesTotal = row.Size;
  // Only a finished upsert or restore of a file has moved content; moves, deletes and directories
  // leave BytesDone unset.
  if (status == "success" && (row.Op == "upsert" || row.Op == "restore") && row.Kind != "directory") {
    h.BytesDone = row.Size;
  }
  // RecordLocalConflict passes no cause with its "failed" status and fills in its own code and
  // message.
  if (status == "failed" && cause != nullptr) {
    FailureText text = FailurePresentation(*cause, kDirectionDownload);
    h.ErrorCode = text.code;
    h.ErrorMessage = text.message;
  }
  h.StartedAt = now;
  // Only end states get a finish time; "queued" and "syncing" entries stay open.
  if (status == "success" || status == "failed") h.FinishedAt = now;
  h.CreatedAt = h.UpdatedAt = now;
  return h;
}

// Also keeps the failure list in step: "failed" adds an entry and "success" clears it. Both happen
// even without a history sink.
void ApplyAdapter::RecordHistory(std::string_view status, const base::Error* cause, const model::PendingApply& row) {
  model::SyncHistory h = HistoryEntry(status, cause, row);
  if (history_) {
    // Errors of the sinks are logged and swallowed here and below, so trouble with the history
    // never blocks or repeats an apply.
    if (base::Error err = history_->Upsert(h)) {
      logs::Warnf("[syncer] upsert apply history {}: {}", row.LogicalPath, err);
    }
  }
  if (status == "failed" && h.ErrorCode && h.ErrorMessage) RecordFailure(h, row);
  if (status == "success") ResolveFailuresAfterSuccess(row);
}

// Reached from LockedBody and from the recovery callback set in the constructor, so it relies only
// on the row and the adapter's fields.
void ApplyAdapter::RecordLocalConflict(const std::string& reason, const model::PendingApply& row) {
  model::SyncHistory h = HistoryEntry("failed", nullptr, row);
  h.ErrorCode = std::string(kConflictCode);
  h.ErrorMessage = std::string(kConflictMessage);
  if (history_) {
    if (base::Error err = history_->Upsert(h)) {
      logs::Warnf("[syncer] upsert apply conflict history {}: {}", row.LogicalPath, err);
    }
  }
  RecordFailure(h, row);
  logs::Warnf("[syncer] downlink local conflict volume={} name={} op={} kind={} path={} reason={}", row.VolumeID,
              base::Quote(volume_name_), row.Op, row.Kind, base::Quote(row.LogicalPath), reason);
}

void ApplyAdapter::RecordFailure(const model::SyncHistory& h, const model::PendingApply& row) {
  // An entry without both code and message is not shown as a failure.
  if (!failures_ || !h.ErrorCode || !h.ErrorMessage) return;
  model::SyncFailure f = FailureFromHistory(h, Now());
  if (base::Error err = failures_->UpsertFailed(f)) {
    logs::Warnf("[syncer] upsert downlink failure volume={} path={}: {}", row.VolumeID, base::Quote(row.LogicalPath),
                err);
  }
}

void ApplyAdapter::ResolveFailuresAfterSuccess(const model::PendingApply& row) {
  if (!failures_) return;
  if (base::Error err = failures_->DeleteByTask(ApplyHistoryTaskID(row))) {
    logs::Warnf("[syncer] clear completed downlink failure {}: {}", row.LogicalPath, err);
  }
}

void ApplyAdapter::CloseManualRetryFailure(const base::Error& cause, const model::PendingApply& row) {
  // A dynamic_cast of a null pointer gives null, so one check covers both a missing sink and a
  // sink without this ability.
  auto* updater = dynamic_cast<SyncFailureRetryUpdater*>(failures_.get());
  if (updater == nullptr) return;
  // The code and message come from the latest cause, so the closed entry shows why the new attempt
  // failed.
  FailureText text = FailurePresentation(cause, kDirectionDownload);
  if (base::Error err = updater->UpdateRetryingFailed(ApplyHistoryTaskID(row), text.code, text.message, Now())) {
    logs::Warnf("[syncer] close manual downlink retry {}: {}", row.LogicalPath, err);
  }
}

// Used for rows that changed nothing; a history sink that cannot delete simply keeps the entry.
void ApplyAdapter::DeleteHistory(const model::PendingApply& row) {
  auto* deleter = dynamic_cast<HistoryTaskDeleter*>(history_.get());
  if (deleter == nullptr) return;
  if (base::Error err = deleter->DeleteByTask(ApplyHistoryTaskID(row))) {
    logs::Warnf("[syncer] delete noop apply history {}: {}", row.LogicalPath, err);
  }
}

}  // namespace orveldrive::syncer
