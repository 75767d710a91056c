/*
 * Drains the due scan rows of one volume and then turns expired move sources into delete uploads.
 * DetectPendingWithResult sets the order: root check, bulk prefilter, listing of due rows,
 * ProcessScan and FinishScan for each row, ExpireMoveSources last. ProcessScan consumes or
 * reschedules a row itself and leaves it in place on a retryable failure, which FinishScan then
 * records. Batch carries the time base and the collected row errors, Task the outcome of a single
 * scan. Follow-up scans are queued before the row that caused them is deleted, so an interrupted
 * scan is repeated rather than lost.
 */
#include "orvel-drive/client/core/syncer/detect.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <unordered_set>

#include "base/io.h"
#include "base/text.h"
#include "orvel-drive/client/core/detector/ledger.h"
#include "orvel-drive/client/core/syncer/result_lines.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/dao/pending_scan.h"
#include "orvel-drive/client/internal/store/local_path.h"
#include "platform/filepath/filepath.h"
#include "platform/fsops/fsops.h"

namespace orveldrive::syncer {

namespace {

using detector::ChangeKind;
using WorkOutcome = syncwork::Outcome;
// A task starts undecided, and FinishScan puts it back to this when the root check fails, so the
// failure is not charged to the scan.
constexpr auto kNoOutcome = static_cast<WorkOutcome>(0);

// Decides what marks a batch as progressed. A retryable failure does not, so a batch whose scans
// all fail that way reports no progress on their account.
bool Counts(WorkOutcome o) {
  return o == WorkOutcome::kSucceeded || o == WorkOutcome::kDeferred || o == WorkOutcome::kTerminalFailure;
}

// One of the two bits is enough: a mask of create and rename (1 + 8 = 9) is destructive as well
// and has to pass the fence.
bool Destructive(const model::PendingScan& s) { return (s.EventMask & (kMaskRemove | kMaskRename)) != 0; }
bool CreateAndRename(const model::PendingScan& s) {
  return (s.EventMask & kMaskCreate) != 0 && (s.EventMask & kMaskRename) != 0;
}

}  // namespace

int BurstForRate(const DetectRateConfig& cfg) {
  if (cfg.Burst > 0) return cfg.Burst;
  if (cfg.PerSec >= 1) return static_cast<int>(cfg.PerSec);
  // Rates below 1 land here: 0.5 would be cut to a burst of 0, while 2.9 gives 2 above.
  return 1;
}

int64_t ScanRetryDelayMs(int64_t retry_count) {
  if (retry_count < 0) retry_count = 0;
  // Counts 0 to 4 give 2000, 4000, 8000, 16000 and 32000 ms. Leaving here also keeps a large count
  // from shifting past the width of the integer.
  if (retry_count >= 5) return kScanRetryCapMs;  // 2000 × 32 already passes the cap
  return std::min<int64_t>(kScanRetryBaseMs << retry_count, kScanRetryCapMs);
}

// The state of one batch.
struct DetectAdapter::Batch {
  // The caller's time, fixed for the whole batch; due rows and the fence are judged by it however
  // long the batch runs.
  int64_t now_ms = 0;
  base::Time started;
  base::Clock* clock = nullptr;
  BatchResult result;
  std::vector<base::Error> errs;
  // The batch's now plus the time it has taken so far.
  int64_t RetryNow() const {
    // With now_ms 10000 and 1500 ms spent, this gives 11500. Delays counted from now_ms alone
    // would be shortened by the time the batch has already used.
    return now_ms + std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now() - started).count();
  }
};

// The state of one scan's task.
struct DetectAdapter::Task {
  WorkOutcome outcome = kNoOutcome;
  std::string stage = "inspect";
  base::Error failure;
  // Filled only for rows whose next failure would be the last one.
  std::string fingerprint;
};

DetectAdapter::DetectAdapter(std::shared_ptr<PendingScanSource> scans, std::shared_ptr<detector::Detector> det,
                             std::shared_ptr<PathLocker> locker, int batch_max, DetectRateConfig rate,
                             base::Clock& clock)
    : scans_(std::move(scans)),
      det_(std::move(det)),
      locker_(locker ? std::move(locker) : NewPathLocker()),
      clock_(clock),
      batch_max_(batch_max > 0 ? batch_max : kDetectBatchMax) {
  // These pointers look at the object that scans_ owns and live as long as it does. Null means the
  // store lacks the capability, and the step that needs it is skipped or done in a simpler way.
  transient_ = dynamic_cast<TransientCreateRenameSource*>(scans_.get());
  batch_sink_ = dynamic_cast<PendingScanContextBatchSink*>(scans_.get());
  descendants_ = dynamic_cast<PendingScanDescendantLookup*>(scans_.get());
  failer_ = dynamic_cast<ScanFailureRecorder*>(scans_.get());
  retrier_ = dynamic_cast<ScanRetryRecorder*>(scans_.get());
  // Without a positive rate here no limiter exists, and a rate policy set later does not create
  // one, because RefreshRateLimit returns when limiter_ is null.
  if (rate.PerSec > 0) {
    configured_rate_ = rate.PerSec;
    configured_burst_ = BurstForRate(rate);
    limiter_ = std::make_unique<TokenBucket>(configured_rate_, configured_burst_, clock_);
  }
  if (det_) {
    volume_id_ = det_->VolumeID();
    // The callback is handed to the detector, so it holds the locker weakly and does not extend
    // its life. Once the locker is gone, an attempt reports that the work did not run.
    std::weak_ptr<PathLocker> weak = locker_;
    det_->WithMoveSourceLock([weak](const std::string& path, const std::function<base::Error()>& work) {
      auto locker = weak.lock();
      if (!locker) return detector::LockAttempt{false, {}};
      TryResult r = locker->TryWithLock(path, work);
      return detector::LockAttempt{r.ran, r.err};
    });
  }
}

DetectAdapter& DetectAdapter::EnableMoveExpiry(std::string volume_id, std::shared_ptr<ExpiredMoveSourceStore> moves,
                                               std::shared_ptr<detector::IDGen> ids) {
  // An empty id keeps the one the constructor took from the detector.
  if (!volume_id.empty()) volume_id_ = std::move(volume_id);
  moves_ = std::move(moves);
  // The cast reads moves_, so it has to follow the assignment above; with a null store it yields
  // null.
  window_keeper_ = dynamic_cast<MoveSourceWindowKeeper*>(moves_.get());
  ids_ = ids ? std::move(ids) : std::make_shared<detector::UUIDGen>();
  return *this;
}
DetectAdapter& DetectAdapter::WithRatePolicy(std::function<DetectRateConfig()> policy) {
  rate_policy_ = std::move(policy);
  return *this;
}
DetectAdapter& DetectAdapter::WithMetrics(std::shared_ptr<windowmetrics::Collector> metrics) {
  metrics_ = std::move(metrics);
  return *this;
}
DetectAdapter& DetectAdapter::WithSyncWorkMetrics(std::shared_ptr<syncwork::Tracker> tracker) {
  sync_work_ = std::move(tracker);
  return *this;
}
DetectAdapter& DetectAdapter::WithLocalRecovery(std::shared_ptr<LocalRecoveryStepper> recovery) {
  recovery_ = std::move(recovery);
  // When the walk also takes requests, ProcessScan hands it newly created directories instead of
  // listing them within the batch.
  recovery_requester_ = dynamic_cast<LocalRecoveryRequester*>(recovery_.get());
  return *this;
}
DetectAdapter& DetectAdapter::WithExcludedPath(std::function<bool(std::string_view)> excluded) {
  excluded_ = std::move(excluded);
  return *this;
}
DetectAdapter& DetectAdapter::WithRootHealthGuard(std::function<base::Error()> check) {
  root_health_ = std::move(check);
  return *this;
}
DetectAdapter& DetectAdapter::WithDestructiveEventFence(std::shared_ptr<DestructiveEventFence> fence) {
  // A null fence allows destructive work at all times.
  fence_ = std::move(fence);
  return *this;
}
void DetectAdapter::SetUploadWake(std::function<void()> fn) { on_upload_ready_ = std::move(fn); }

void DetectAdapter::NotifyUpload() const {
  if (on_upload_ready_) on_upload_ready_();
}

base::Error DetectAdapter::DetectPending(const base::Context& ctx, int64_t now_ms) {
  return DetectPendingWithResult(ctx, now_ms).err;
}

// Removes create-and-rename rows whose path has already vanished in bulk, before the rows are
// scanned one by one. It sets ended only when it deleted something.
base::Error DetectAdapter::Prefilter(const base::Context& ctx, Batch& b, bool& ended) {
  if (transient_ == nullptr) return {};
  auto cands = transient_->ListVanishedCreateRenameCandidates(volume_id_, b.now_ms, kTransientCandidatesMax);
  if (!cands.ok()) return cands.error();
  if (cands->empty()) return {};
  if (base::Error err = ctx.Err()) return err;
  std::vector<int64_t> drop;
  if (auto ids = det_->DropTransientCreateRenames(*cands); ids.ok()) {
    drop = std::move(*ids);
  } else {
    // A failed check is not an error of the batch: drop stays empty, and the rows go through the
    // ordinary loop, which tries the same test on each row.
    logs::Debugf("[syncer] transient rename cleanup fallback volume={} candidates={} {}", volume_id_, cands->size(),
                 detector::FailureDiagnostic(ids.error()));
  }
  if (drop.empty()) return {};
  // The snapshots go along with the ids so that the store can leave out rows that changed since
  // they were listed.
  auto n = transient_->DeleteUnchangedCreateRenameCandidates(*cands, drop);
  if (!n.ok()) return n.error();
  if (*n > 0) {
    // The batch stops here and lists no due rows. A full page of 1024 candidates reports that more
    // may follow; 300 candidates report progress only.
    b.result = {static_cast<int>(cands->size()) == kTransientCandidatesMax, true};
    ended = true;
  }
  return {};
}

BatchOutcome DetectAdapter::DetectPendingWithResult(const base::Context& ctx, int64_t now_ms) {
  Batch b;
  b.now_ms = now_ms;
  b.clock = &clock_;
  b.started = clock_.Now();
  // Comes before the first read or write of a row, so an unhealthy root ends the batch with the
  // rows as they were.
  if (base::Error err = RootHealth()) return {{}, err};

  bool ended = false;
  if (base::Error err = Prefilter(ctx, b, ended)) return {{}, err};
  if (ended) return {b.result, {}};

  auto due = scans_->ListDue(volume_id_, now_ms, batch_max_);
  if (!due.ok()) return {{}, due.error()};
  // Recovery gets a turn only when no event scan is due. The second listing lets scans queued by
  // the step run in this same batch.
  if (due->empty() && recovery_) {
    if (base::Error err = recovery_->Step(ctx, now_ms)) return {{}, base::Errorf("local recovery: {}", err)};
    due = scans_->ListDue(volume_id_, now_ms, batch_max_);
    if (!due.ok()) return {{}, due.error()};
  }
  // A full page is taken as a sign of more: exactly 256 due rows with a limit of 256 also report
  // it.
  b.result.More = static_cast<int>(due->size()) == batch_max_;

  for (const model::PendingScan& scan : *due) {
    // Rows not reached when the context ends stay due for a later batch.
    if (base::Error err = ctx.Err()) return {b.result, err};
    if (CreateAndRename(scan)) {
      // An error from this check is passed over, and the scan takes the normal path below.
      if (auto drop = det_->DropTransientCreateRename(scan); drop.ok() && *drop) {
        if (base::Error err = scans_->Delete(scan.ID)) return {b.result, err};
        b.result.Progressed = true;
        continue;
      }
    }
    // Done ahead of the limiter, so skipped paths use up no scan rate. A scan without a logical
    // path cannot be matched and goes on to inspection.
    if (excluded_) {
      auto logical = det_->LogicalPathForScan(scan);
      if (logical && excluded_(*logical)) {
        if (base::Error err = scans_->Delete(scan.ID)) return {b.result, err};
        logs::Infof("[git-exclude] skipped direction=upload entry=detect volume={} path={}", volume_id_,
                    base::Quote(*logical));
        b.result.Progressed = true;
        continue;
      }
    }
    if (limiter_) {
      RefreshRateLimit();
      if (base::Error err = limiter_->Wait(ctx)) return {b.result, err};
    }
    Task t;
    base::Time task_started = clock_.Now();
    syncwork::Finish finish = syncwork::Start(sync_work_.get(), syncwork::Kind::kScan, syncwork::Source::kConsumer);
    // Taken before processing, so it belongs to the path as this attempt found it and not to a
    // state that came up during the work.
    if (scan.RetryCount >= kScanTerminalRetryCount) t.fingerprint = dao::ScanFailureFingerprint(scan.LocalPath);
    ProcessScan(ctx, scan, b, t);
    FinishScan(ctx, scan, b, t);
    finish(t.outcome);
    ObserveLocalTask(metrics_.get(), windowmetrics::Operation::kScanConsume, task_started, clock_.Now(), t.outcome,
                     0);
    if (Counts(t.outcome)) b.result.Progressed = true;
  }

  // Runs after the scans, so a new path inspected in this batch can still be paired with its
  // vanished source before that source becomes a delete.
  if (base::Error err = ExpireMoveSources(now_ms)) return {b.result, err};
  return {b.result, base::Join(std::move(b.errs))};
}

// Settles the row on success or deferral. On a retryable failure it only fills in the task, and
// the row is left for FinishScan.
void DetectAdapter::ProcessScan(const base::Context& ctx, const model::PendingScan& scan, Batch& b, Task& t) {
  auto retryable = [&](std::string stage, base::Error err) {
    t.stage = std::move(stage);
    t.failure = std::move(err);
    t.outcome = WorkOutcome::kRetryableFailure;
  };
  auto reschedule = [&](int64_t at, const char* what) {
    t.outcome = WorkOutcome::kDeferred;
    // A failed write joins the batch errors and does not stop the remaining scans.
    if (base::Error err = scans_->Reschedule(scan.ID, at)) {
      b.errs.push_back(err);
      logs::Warnf("[syncer] {} id={}: {}", what, scan.ID, err);
    }
  };

  if (Destructive(scan) && !AllowsDestructive(fence_.get(), b.now_ms)) {
    // The fence is judged at the batch start, but the new time is never before the current moment:
    // with a quiet period ending at 2500, a batch begun at 2000 that has run 700 ms sets the row
    // to 2700.
    reschedule(RetryAtMs(fence_.get(), b.RetryNow()), "delay destructive scan");
    return;
  }

  detector::InspectResult r = InspectScan(scan, b.now_ms);
  if (r.err) {
    // Tried before the failure is recorded, because a path that cannot exist any more would fail
    // on each retry.
    if (DropStaleScan(scan, r.err)) {
      t.outcome = WorkOutcome::kSucceeded;
      return;
    }
    std::string stage = scan.Recursive ? "inspect_recursive_root" : "inspect";
    LogScanFailure(scan, stage, r.err);
    retryable(stage, r.err);
    return;
  }
  if (r.kind == ChangeKind::kDeferred) {
    reschedule(b.RetryNow() + kScanDeferMs,
               scan.Recursive ? "reschedule deferred recursive root" : "reschedule deferred scan");
    return;
  }
  // A scan of such a path lists nothing again: the folder's listing held
  // every path below it.
  if (!r.vacated.empty() && scan.Reason != kReasonVacatedFolder) {
    // On failure the row of the folder remains, and its retry lists the ledger paths again.
    if (base::Error err = ScanVacatedFolder(ctx, scan, r.vacated, b.now_ms)) return retryable("scan_vacated_folder", err);
  }

  // A recursive scan is expanded whatever kind of change the inspection found, and the cases below
  // are not looked at.
  if (scan.Recursive) {
    if (base::Error err = ExpandDirectoryScan(ctx, scan, b.now_ms)) return retryable("expand_recursive", err);
    if (base::Error err = scans_->Delete(scan.ID)) return retryable("consume_recursive", err);
    t.outcome = WorkOutcome::kSucceeded;
    return;
  }

  if (r.kind == ChangeKind::kMoved) {
    // Entries below a moved directory need scans of their own at the new place. For a moved file
    // this does nothing, since the expansion returns early unless the path is a directory.
    if (base::Error err = ExpandDirectoryScan(ctx, scan, b.now_ms)) return retryable("expand_moved_directory", err);
  } else if (r.kind == ChangeKind::kCreated) {
    auto expand = ShouldExpandRootOnlyCreatedDirectory(scan);
    if (!expand.ok()) return retryable("inspect_created_directory", expand.error());
    if (*expand) {
      // Requesting a walk spreads a large new tree over later recovery steps; without a requester
      // the whole tree is listed now.
      if (recovery_requester_) {
        if (base::Error err = recovery_requester_->Request(scan.LocalPath, b.now_ms)) {
          return retryable("request_local_recovery", err);
        }
      } else if (base::Error err = ExpandDirectoryScan(ctx, scan, b.now_ms)) {
        return retryable("expand_created_directory", err);
      }
    }
  }
  // Deleted last: if queuing the children failed above, the row would still be there to start
  // over.
  if (base::Error err = scans_->Delete(scan.ID)) return retryable("consume_scan", err);
  t.outcome = WorkOutcome::kSucceeded;
}

void DetectAdapter::FinishScan(const base::Context& ctx, const model::PendingScan& scan, Batch& b, Task& t) {
  // A cancelled context often makes work fail by itself, so such a failure is neither counted nor
  // rescheduled, and the row stays due.
  if (t.outcome != WorkOutcome::kRetryableFailure || ctx.Done()) return;
  if (base::Error err = RootHealth()) {
    // The root's failure, not the scan's: the row stays as it is.
    b.errs.push_back(err);
    t.outcome = kNoOutcome;
    return;
  }
  // Reached on the eighth failure: the row has RetryCount 7, and the log line below shows retry 8.
  if (failer_ && scan.RetryCount >= kScanTerminalRetryCount) {
    auto logical = det_->LogicalPathForScan(scan);
    if (!logical) {
      b.errs.push_back(base::Errorf("cannot resolve failed scan {}", scan.ID));
      return;
    }
    std::string diag = t.failure ? detector::FailureDiagnostic(t.failure) : "scan processing failed";
    std::string reason = fmt::format("scan_diagnostic_v1 stage={} {}", t.stage, diag);
    // A false result means the row was changed meanwhile; the task is then not marked terminal,
    // and the newer row stands.
    auto changed = failer_->FailUnchanged(scan, *logical, reason, t.fingerprint, b.RetryNow());
    if (!changed.ok()) {
      b.errs.push_back(changed.error());
    } else if (*changed) {
      t.outcome = WorkOutcome::kTerminalFailure;
      logs::Warnf("[syncer] scan stopped volume={} id={} retry={} error={}", volume_id_, scan.ID,
                  scan.RetryCount + 1, reason);
    }
    return;
  }
  if (retrier_) {
    // The whole row is passed so that the store can compare it with the current one. With
    // RetryCount 3 the next attempt comes 16000 ms after the present moment.
    if (base::Error err = retrier_->RetryUnchanged(scan, b.RetryNow() + ScanRetryDelayMs(scan.RetryCount))) {
      b.errs.push_back(err);
      logs::Warnf("[syncer] persist scan retry id={}: {}", scan.ID, err);
    }
    return;
  }
  // A store that cannot record retries gets a fixed delay of 3000 ms, without a count or a growing
  // pause.
  if (base::Error err = scans_->Reschedule(scan.ID, b.RetryNow() + kScanDeferMs)) {
    b.errs.push_back(err);
    logs::Warnf("[syncer] reschedule failed scan id={}: {}", scan.ID, err);
  }
}

detector::InspectResult DetectAdapter::InspectScan(const model::PendingScan& scan, int64_t now_ms) {
  // ExpireMoveSources locks by logical path too, so using the same key keeps an inspection and the
  // expiry of that path apart. The local path serves only when no logical one can be derived.
  std::string key = det_->LogicalPathForScan(scan).value_or(scan.LocalPath);
  detector::InspectResult r;
  TryResult tr = locker_->TryWithLock(key, [&] {
    // Checked again inside the lock, right before the look at the disk: under a root that has gone
    // away, existing files would seem deleted.
    if (base::Error err = RootHealth()) return err;
    r = det_->Inspect(scan, now_ms);
    return r.err;
  });
  // The lock was busy and nothing was inspected, so the scan is put off and not counted as failed.
  if (!tr.ran) return {ChangeKind::kDeferred, {}};
  // A failed root check never reaches r, so the error has to be taken from the lock result.
  r.err = tr.err;
  if (!r.err && r.kind != ChangeKind::kUnchanged && r.kind != ChangeKind::kDeferred) NotifyUpload();
  return r;
}

bool DetectAdapter::DropStaleScan(const model::PendingScan& scan, const base::Error& failure) {
  // ENOTDIR says that a parent in the path is no longer a directory, so nothing can exist at the
  // path. Other errors may pass and go to the retry path.
  if (base::ErrnoOf(failure) != ENOTDIR) return false;
  if (base::Error err = scans_->Delete(scan.ID)) {
    logs::Warnf("[syncer] delete stale scan id={} path={}: {}", scan.ID, scan.LocalPath, err);
    // The row is still there, so the caller treats the original failure as retryable.
    return false;
  }
  return true;
}

// Answers true only for a real directory about which nothing below is pending or recorded, which
// is the case where its contents would otherwise go unnoticed.
base::Result<bool> DetectAdapter::ShouldExpandRootOnlyCreatedDirectory(const model::PendingScan& scan) {
  if ((scan.EventMask & kMaskDirCandidate) == 0) return false;
  struct stat st;
  if (::lstat(scan.LocalPath.c_str(), &st) != 0) {
    // The directory vanished again before this look; that leaves nothing to expand and is no
    // failure.
    if (errno == ENOENT) return false;
    return base::ErrnoError("lstat " + scan.LocalPath, errno);
  }
  if (!S_ISDIR(st.st_mode)) return false;
  if (descendants_ == nullptr) return false;
  // Events for entries below, seen since this row was first seen, already have scans of their own,
  // so a listing would queue them twice.
  auto pending = descendants_->HasPendingDescendantSince(volume_id_, scan.LocalPath, scan.FirstSeenAt);
  if (!pending.ok()) return pending.error();
  if (*pending) return false;
  auto persisted = det_->HasPersistedDescendant(scan);
  if (!persisted.ok()) return persisted.error();
  return !*persisted;
}

// The child scans of one scan, written in batches of kExpansionBatch.
struct DetectAdapter::ChildScans {
  DetectAdapter& stage;
  const base::Context& ctx;
  const model::PendingScan& parent;
  int64_t now_ms;
  std::vector<model::PendingScan> batch;

  // A batch is written as one, so the same result is recorded for each of its n rows.
  void Observe(size_t n, const base::Error& err) {
    for (size_t i = 0; i < n; ++i) {
      windowmetrics::Observe(stage.metrics_.get(), windowmetrics::Target::kLocal,
                             windowmetrics::Operation::kScanEnqueueRecursive, windowmetrics::Classify(err),
                             base::Duration::zero(), 0);
      if (!err) syncwork::Enqueued(stage.sync_work_.get(), {syncwork::Kind::kScan, syncwork::Source::kRecursiveScan});
    }
  }
  base::Error Write() {
    if (batch.empty()) return {};
    if (base::Error err = ctx.Err()) return err;
    if (base::Error err = stage.RootHealth()) return err;
    // Limits a single write to two seconds, so a blocked store cannot hold up the detect loop for
    // as long as the outer context lasts.
    auto [wctx, cancel] = base::WithTimeout(ctx, kExpansionWriteLimit, stage.clock_);
    base::Error err = stage.batch_sink_->EnqueueBatchContext(wctx, batch);
    cancel();
    Observe(batch.size(), err);
    // Emptied after a failure as well. The error reaches the caller, the parent row stays, and its
    // retry builds the children anew.
    batch.clear();
    return err;
  }
  base::Error Add(const std::string& path, int64_t mask, std::string_view reason) {
    model::PendingScan c;
    c.VolumeID = parent.VolumeID;
    c.LocalPath = path;
    c.EventMask = mask;
    c.Reason = std::string(reason);
    c.FirstSeenAt = parent.FirstSeenAt;
    // Children are due at once, while their first sighting is inherited from the parent.
    c.LastSeenAt = c.ScanAfterAt = now_ms;
    c.LogicalPathHint = stage.det_->LogicalPathForScan(c);
    // Without a batch sink each child is written immediately, and the closing Write finds an empty
    // batch.
    if (stage.batch_sink_ == nullptr) {
      auto id = stage.scans_->Enqueue(c);
      Observe(1, id.ok() ? base::Error() : id.error());
      return id.ok() ? base::Error() : id.error();
    }
    batch.push_back(std::move(c));
    // Callers must finish with Write: of 70 children, two batches of 32 go out from here and the
    // last 6 only then.
    return batch.size() >= kExpansionBatch ? Write() : base::Error();
  }
  // A path the ledger records that is gone from where it was: its scan
  // tells a vanished entry (held as a possible move source, then deleted)
  // and, like the remove event it stands for, waits for a quiet tree.
  base::Error AddVacated(const std::string& path) { return Add(path, kMaskRemove, kReasonVacatedFolder); }
};

// Queues what is on disk first and then what the ledger has in addition. A path that is gone or is
// not a directory succeeds with nothing queued.
base::Error DetectAdapter::ExpandDirectoryScan(const base::Context& ctx, const model::PendingScan& scan,
                                               int64_t now_ms) {
  if (base::Error err = RootHealth()) return err;
  struct stat st;
  if (::lstat(scan.LocalPath.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::ErrnoError("lstat " + scan.LocalPath, errno);
  }
  if (!S_ISDIR(st.st_mode)) return {};

  ChildScans out{*this, ctx, scan, now_ms, {}};
  std::unordered_set<std::string> walked;
  // Depth first, the entries of each directory in byte order, links not
  // followed.
  std::function<base::Error(const std::string&)> walk = [&](const std::string& dir) -> base::Error {
    auto entries = platform::fsops::ReadDir(dir);
    if (!entries.ok()) return entries.error();
    for (const auto& e : *entries) {
      if (base::Error err = ctx.Err()) return err;
      if (base::Error err = RootHealth()) return err;
      std::string path = platform::filepath::Join({dir, e.name});
      // Recorded before the type filter, so a link standing at a path the ledger knows counts as
      // met and is not reported as vacated.
      walked.insert(store::LocalPathIdentityKey(path));
      if (e.type != S_IFDIR && e.type != S_IFREG) continue;
      // Children inherit the event bits: below a folder scanned with the rename bit, they are
      // destructive too and wait for the fence.
      if (base::Error err = out.Add(path, scan.EventMask, "recursive_dir_create")) return err;
      if (e.type == S_IFDIR) {
        if (base::Error err = walk(path)) return err;
      }
    }
    return {};
  };
  // A walk that broke off must not reach the comparison below, which would take the entries it
  // never read for gone.
  if (base::Error err = walk(scan.LocalPath)) return err;
  // A folder that appeared where the ledger knows one may not be the one it
  // knows (deleted here and made again, or replaced): what the ledger
  // records below it and the walk did not meet is gone.
  BASE_TRY(std::vector<std::string> recorded, det_->LedgerPathsBelow(scan.LocalPath));
  for (const std::string& path : recorded) {
    // If the ledger has a and b below the folder and the walk met only a, just b gets a vacated
    // scan. Both sides use the identity key, so spellings that share a key match.
    if (walked.count(store::LocalPathIdentityKey(path)) != 0) continue;
    if (base::Error err = out.AddVacated(path)) return err;
  }
  return out.Write();
}

base::Error DetectAdapter::ScanVacatedFolder(const base::Context& ctx, const model::PendingScan& scan,
                                             const std::string& vacated, int64_t now_ms) {
  if (base::Error err = RootHealth()) return err;
  BASE_TRY(std::vector<std::string> recorded, det_->LedgerPathsBelow(vacated));
  // Nothing is recorded below a plain file or an empty folder, so there is nothing to queue.
  if (recorded.empty()) return {};
  logs::Infof("[syncer] detect volume={} folder {} is gone from its place; scanning the {} paths the ledger records "
              "below it",
              volume_id_, base::Quote(vacated), recorded.size());
  ChildScans out{*this, ctx, scan, now_ms, {}};
  for (const std::string& path : recorded) {
    if (base::Error err = ctx.Err()) return err;
    if (base::Error err = out.AddVacated(path)) return err;
  }
  return out.Write();
}

// Handles one page of expired sources. A failing source does not stop the others; the first error
// is returned after the loop.
base::Error DetectAdapter::ExpireMoveSources(int64_t now_ms) {
  if (!moves_) return {};
  if (window_keeper_) {
    // The window pairs a vanished entry with where it appears in the events
    // of those ten seconds, whose scans the scan rate may keep waiting for
    // longer: of a big folder renamed at once, every entry is vacated
    // before the first new path is looked at. Kept open one more window
    // from now, past the start of the next batch, whose looks all take the
    // time of that start.
    const int64_t at = base::UnixMillis(clock_.Now());
    // Comes before the fence check, so windows are extended even while the tree is busy, and
    // before the listing, so sources held here can drop out of it.
    auto held = window_keeper_->HoldForWaitingScans(volume_id_, at, at + detector::kMoveSourceWindowMs);
    if (!held.ok()) return held.error();
    if (*held > 0) {
      logs::Debugf("[syncer] detect volume={} move sources held for waiting scans count={}", volume_id_, *held);
    }
  }
  // While the fence is closed, no source is examined and all of them stay for a later batch.
  if (!AllowsDestructive(fence_.get(), now_ms)) return {};
  auto expired = moves_->ListExpired(volume_id_, now_ms, batch_max_);
  if (!expired.ok()) return expired.error();
  base::Error first;
  bool converted_any = false;
  for (const model::PendingMoveSource& src : *expired) {
    // If the path is locked elsewhere, the work does not run and the source stays in the store for
    // another batch.
    TryResult r = locker_->TryWithLock(src.LogicalPath, [&]() -> base::Error {
      if (excluded_ && excluded_(src.LogicalPath)) return moves_->Delete(src);
      // The disk is asked again under the lock, because the entry may have come back since the
      // source was recorded.
      auto missing = det_->MoveSourceStillMissing(src);
      if (!missing.ok()) {
        logs::Warnf("[syncer] inspect expired move source path={}: {}", src.LogicalPath, missing.error());
        return missing.error();
      }
      if (!*missing) {
        det_->KeepFolderFoundAgain(src, now_ms);
        return moves_->Delete(src);
      }
      // A directory without a marker is expired on its own and produces no delete upload.
      if (src.Kind == "directory" && !src.DirectoryMarker) {
        auto removed = moves_->ExpireImplicitDirectory(src);
        return removed.ok() ? base::Error() : removed.error();
      }
      model::PendingUpload del;
      del.OpID = ids_->NewID();
      del.ClientOpID = ids_->NewID();
      // Stops before anything is written, so the source survives and can be converted later.
      if (del.OpID.empty() || del.ClientOpID.empty()) return base::NewError("syncer: no identifier for delete intent");
      del.VolumeID = src.VolumeID;
      del.Kind = src.Kind;
      del.LogicalPath = src.LogicalPath;
      del.Op = "delete";
      del.State = "deleted_local";
      // The delete carries the remote version and etag held by the source, tying it to the state
      // known when the entry vanished.
      del.BaseVersionID = src.RemoteVersionID;
      del.BaseEtag = src.RemoteEtag;
      del.PlatformVolumeID = src.PlatformVolumeID;
      if (!src.PlatformFileID.empty()) del.PlatformFileID = src.PlatformFileID;
      del.CreatedAt = src.DetectedAt;
      del.UpdatedAt = now_ms;
      // Source and intent go to the store in one call, so this code never deletes the source
      // separately from adding the intent.
      auto converted = moves_->ExpireToDelete(src, del);
      if (!converted.ok()) return converted.error();
      converted_any = converted_any || *converted;
      return {};
    });
    if (r.err) {
      logs::Warnf("[syncer] expire move source path={}: {}", src.LogicalPath, r.err);
      if (!first) first = r.err;
    }
  }
  // One wake covers all conversions and is sent after the path locks taken in the loop are
  // released.
  if (converted_any) NotifyUpload();
  return first;
}

void DetectAdapter::RefreshRateLimit() {
  if (!limiter_ || !rate_policy_) return;
  DetectRateConfig cfg = rate_policy_();
  // A policy that returns 0 or less leaves the last rate in force; it does not switch the limit
  // off.
  if (cfg.PerSec <= 0) return;
  int burst = BurstForRate(cfg);
  // The bucket is touched only on a real change, since this runs before each scan that gets as far
  // as the limiter.
  if (cfg.PerSec == configured_rate_ && burst == configured_burst_) return;
  limiter_->SetAt(clock_.Now(), cfg.PerSec, burst);
  configured_rate_ = cfg.PerSec;
  configured_burst_ = burst;
}

void DetectAdapter::LogScanFailure(const model::PendingScan& scan, std::string_view stage,
                                   const base::Error& failure) const {
  // The attempt is logged counting from 1, so a row with RetryCount 0 shows retry=1.
  logs::Warnf("[syncer] detect scan volume={} id={} stage={} retry={} recursive={} event_mask={}: {}", volume_id_,
              scan.ID, stage, scan.RetryCount + 1, scan.Recursive, scan.EventMask, failure);
}

}  // namespace orveldrive::syncer
