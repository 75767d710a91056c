// The upload of one intent (re-validation, slot, transfer, commit) and the
// batch step that runs the due intents of a volume under their path locks.
//
// Before anything leaves the machine an intent is checked against the
// connectivity state, the git working-copy exclusions, the root health, the
// quiet period after destructive local events, the queue (is it still the
// current intent?), the cloud-drive ignore rules and the local file's
// fingerprint. A file is hashed before the slot only when its size or mtime
// moved since its last validation, and once more after the slot only when
// they did not: an unchanged file is read once per attempt.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/failpoint.h"
#include "base/text.h"
#include "orvel-drive/client/core/ignore/ignore.h"
#include "orvel-drive/client/core/syncer/result_lines.h"
#include "orvel-drive/client/core/syncer/subtree_admission.h"
#include "orvel-drive/client/core/syncer/upload.h"
#include "orvel-drive/client/core/syncer/upload_commit_sql.h"
#include "orvel-drive/client/core/syncerror/syncerror.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/safego/safego.h"
#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/dao/pending_upload.h"

namespace orveldrive::syncer {

namespace {

constexpr std::string_view kStepQueued = "queued";
constexpr std::string_view kStepSyncing = "syncing";
constexpr std::string_view kStepDirectory = "directory";
constexpr std::string_view kStepFollowupDelete = "delete";
constexpr std::string_view kStepFollowupUpsert = "upsert";
constexpr std::string_view kRequestTimeout = "request_timeout";
constexpr int64_t kUploadFailureGateMs = 1000;

// The work outcomes of one intent (syncwork::Outcome; 0 is none).
constexpr int kOutcomeNone = 0;
constexpr int kOutcomeSucceeded = 1;
constexpr int kOutcomeDeferred = 2;
constexpr int kOutcomeRetried = 3;
constexpr int kOutcomeTerminal = 4;

constexpr std::string_view kSplitSourceRowSQL =
    "DELETE FROM file_index WHERE volume_id = ? AND logical_path = ? AND platform_file_id IS ?";
constexpr std::string_view kSplitDeleteMoveSQL = "DELETE FROM pending_uploads WHERE op_id = ? AND op = 'move'";
constexpr std::string_view kSplitPathQueuedSQL =
    "SELECT COUNT(*) FROM pending_uploads WHERE volume_id = ? AND logical_path = ?";
constexpr std::string_view kSplitSourceDeletedSQL =
    "UPDATE file_index SET state = 'deleted_local', delete_base_version_id = remote_version_id, "
    "dirty_base_version_id = NULL, updated_at = ? WHERE volume_id = ? AND logical_path = ? AND "
    "platform_file_id IS ?";

bool IsMove(const model::PendingUpload& u) { return u.Op == dao::kUploadOpMove; }
bool IsDelete(const model::PendingUpload& u) { return u.Op == dao::kUploadOpDelete; }
bool IsUpsert(const model::PendingUpload& u) { return u.Op == dao::kUploadOpUpsert; }
bool IsDirectory(const model::PendingUpload& u) { return u.Kind == kStepDirectory; }
bool HasSource(const model::PendingUpload& u) { return u.FromLogicalPath && !u.FromLogicalPath->empty(); }

int FailureOutcome(const model::PendingUpload& u) {
  return u.RetryCount + 1 < kMaxUploadAttempts ? kOutcomeRetried : kOutcomeTerminal;
}

std::optional<std::string> NonEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Whether path may join a parallel window: no overlap with any row in it.
bool JoinsWindow(const model::PendingUpload& u, const std::vector<model::PendingUpload>& window) {
  if (!IsUpsert(u) || u.Kind != "file") return false;
  for (const model::PendingUpload& w : window) {
    if (PathsOverlap(w.LogicalPath, u.LogicalPath)) return false;
  }
  return true;
}

}  // namespace

// ---- The batch ----

int UploadAdapter::TransferParallelism() const {
  if (!limiter_) return 1;
  const int32_t limit = limiter_->Snapshot().Limit;
  return limit > 0 ? limit : 1;
}

base::Error UploadAdapter::RunUploads(const base::Context& ctx) { return RunUploadsWithResult(ctx).err; }

BatchOutcome UploadAdapter::RunUploadsWithResult(const base::Context& ctx) {
  BatchOutcome out;
  const int64_t now = NowMs();
  if (ctx.Done()) return {out.result, ctx.Err()};
  if (now < retry_after_ms_.load(std::memory_order_acquire) || Offline() ||
      (limiter_ && limiter_->Snapshot().Limit == 0)) {
    return out;
  }
  const uint64_t epoch = locker_ ? locker_->ConversionEpoch() : 0;
  auto rows = uploads_->ListDue(volume_id_, now, batch_max_);
  if (!rows.ok()) return {out.result, rows.error()};
  out.result.More = rows->size() >= static_cast<size_t>(batch_max_);
  const size_t parallelism = static_cast<size_t>(TransferParallelism());

  std::mutex mu;  // guards failed and out.result.Progressed while rows run
  bool failed = false;
  auto run_row = [&](const model::PendingUpload& u) {
    bool progressed = false;
    base::Error err = RunUploadRow(ctx, u, epoch, progressed);
    {
      std::lock_guard lock(mu);
      if (err) failed = true;
      if (progressed) out.result.Progressed = true;
    }
    if (err) {
      logs::Debugf("[syncer] upload task returned error volume={} op={} kind={} path={} retry={} err={}", volume_id_,
                   u.Op, u.Kind, u.LogicalPath, u.RetryCount, err);
    }
  };
  std::vector<model::PendingUpload> window;
  auto run_window = [&] {
    if (window.size() == 1) {
      run_row(window.front());
    } else if (window.size() > 1) {
      base::TaskGroup group(ctx);
      for (model::PendingUpload& u : window) {
        safego::GoErr(ctx, group, [&run_row, row = std::move(u)](const base::Context&) {
          run_row(row);
          return base::Error();
        });
      }
      // Only a crashed row reports an error here.
      if (base::Error crashed = group.Wait()) {
        std::lock_guard lock(mu);
        failed = true;
      }
    }
    window.clear();
  };

  for (model::PendingUpload& u : *rows) {
    if (ctx.Done()) return {out.result, ctx.Err()};
    if (JoinsWindow(u, window)) {
      window.push_back(std::move(u));
      if (window.size() >= parallelism) run_window();
      continue;
    }
    run_window();
    run_row(u);
  }
  run_window();

  if (failed) {
    retry_after_ms_.store(NowMs() + kUploadFailureGateMs, std::memory_order_release);
    out.result.More = false;
  }
  if (ctx.Done()) return {out.result, ctx.Err()};
  return out;
}

base::Error UploadAdapter::RunUploadRow(const base::Context& ctx, const model::PendingUpload& u,
                                        uint64_t listed_epoch, bool& progressed) {
  if (ctx.Done()) return {};
  auto body = [&]() -> base::Error {
    if (locker_ && locker_->ConversionEpoch() != listed_epoch && queue_caps_.get) {
      // A conversion recovery began after the listing: the copy may be stale.
      auto current = queue_caps_.get->Get(u.OpID);
      if (!current.ok()) return base::Is(current.error(), dao::ErrNotFound) ? base::Error() : current.error();
      if (current->CreatedAt != u.CreatedAt || current->UpdatedAt != u.UpdatedAt) return {};
    }
    return UploadOneWithProgress(ctx, u, progressed);
  };
  if (!locker_) return body();
  std::vector<std::string> keys{u.LogicalPath};
  if (IsMove(u) && HasSource(u)) keys.push_back(*u.FromLogicalPath);
  TryResult r = locker_->TryWithLocks(keys, body);
  if (!r.ran) return DeferUpload(u, "path_busy");
  return r.err;
}

// ---- One intent ----

int64_t UploadAdapter::MaxUploadFileSize() const {
  if (!policy_) return kDefaultMaxUploadFileSizeBytes;
  return policy_->Get().MaxUploadFileSizeBytes;
}

bool UploadAdapter::Offline() const { return connectivity::Offline(connectivity_.get()); }

bool UploadAdapter::AllowsDestructiveNow() const {
  return syncer::AllowsDestructive(destructive_fence_.get(), NowMs());
}

bool UploadAdapter::IsExcluded(const model::PendingUpload& u) const {
  if (!excluded_) return false;
  return excluded_(u.LogicalPath) || (HasSource(u) && excluded_(*u.FromLogicalPath));
}

UploadSpec UploadAdapter::BuildSpec(const model::PendingUpload& u) const {
  UploadSpec spec;
  spec.VolumeID = u.VolumeID;
  spec.Op = u.Op;
  spec.Kind = u.Kind;
  spec.LogicalPath = u.LogicalPath;
  if (!IsDelete(u)) {
    spec.LocalPath = mapper_->ToLocal(u.LogicalPath);
    if (mapper_root_) spec.LocalRoot = mapper_root_->Root();
  }
  spec.ClientOpID = u.ClientOpID;
  spec.BaseVersionID = u.BaseVersionID.value_or("");
  spec.BaseEtag = u.BaseEtag.value_or("");
  spec.LocalHash = u.LocalHash.value_or("");
  spec.Size = u.Size.value_or(0);
  spec.FromLogicalPath = u.FromLogicalPath.value_or("");
  spec.TargetBaseEtag = u.TargetBaseEtag.value_or("");
  spec.TargetMustNotExist = u.TargetMustNotExist;
  spec.PlatformVolumeID = u.PlatformVolumeID.value_or("");
  spec.PlatformFileID = u.PlatformFileID.value_or("");
  return spec;
}

base::Error UploadAdapter::UploadOneWithProgress(const base::Context& ctx, model::PendingUpload u, bool& progressed) {
  const base::Time started = clock_.Now();
  const int64_t bytes = u.Size.value_or(0);
  syncwork::Finish finish =
      syncwork::Start(sync_work_metrics_.get(), syncwork::Kind::kUpload, syncwork::Source::kConsumer);
  int outcome = kOutcomeNone;
  base::Error err = UploadSteps(ctx, u, progressed, outcome, base::UnixMillis(started));
  finish(static_cast<syncwork::Outcome>(outcome));
  ObserveLocalTask(metrics_.get(), windowmetrics::Operation::kUpload, started, clock_.Now(),
                   static_cast<syncwork::Outcome>(outcome), bytes);
  return err;
}

base::Error UploadAdapter::UploadSteps(const base::Context& ctx, model::PendingUpload& u, bool& progressed,
                                       int& outcome, int64_t started_ms) {
  auto offline = [&] {
    if (!Offline()) return false;
    RecordHistory(u, UploadResult{}, kStepQueued, {});
    outcome = kOutcomeDeferred;
    return true;
  };
  auto fenced = [&] { return (IsDelete(u) || IsMove(u)) && !AllowsDestructiveNow(); };
  // The excluded sides of a move: (source, target).
  auto excluded_sides = [&]() -> std::pair<bool, bool> {
    if (!IsMove(u) || !excluded_) return {false, false};
    return {HasSource(u) && excluded_(*u.FromLogicalPath), excluded_(u.LogicalPath)};
  };

  if (offline()) return {};
  if (!IsMove(u) && IsExcluded(u)) return DiscardExcludedUpload(u);
  if (root_health_) {
    if (base::Error err = root_health_()) return err;
  }
  if (offline()) return {};
  if (fenced()) {
    outcome = kOutcomeDeferred;
    return DeferUpload(u, "destructive_fence");
  }
  if (queue_caps_.exists) {
    auto exists = queue_caps_.exists->Exists(u.OpID);
    if (!exists.ok()) return exists.error();
    if (!*exists) {
      ForgetBaseMissing(u.OpID);
      DeleteHistory(u);
      logs::Debugf("[syncer] skip superseded upload intent: path={} op_id={}", u.LogicalPath, u.OpID);
      return {};
    }
  }
  if (auto [source_excluded, target_excluded] = excluded_sides(); source_excluded || target_excluded) {
    if (target_excluded && !source_excluded) {
      auto recreated = MoveSourceRecreated(u);
      if (!recreated.ok()) return recreated.error();
      if (*recreated) return DiscardSupersededExcludedMove(u, "source_recreated");
    }
    return SplitExcludedMove(u, source_excluded, target_excluded);
  }
  if (IsDelete(u) && IsDirectory(u)) {
    auto waiting = DeferDirectoryDelete(u);
    if (!waiting.ok()) {
      Backoff(u, base::Errorf("check directory delete barrier: {}", waiting.error()));
      return waiting.error();
    }
    if (*waiting) {
      outcome = kOutcomeDeferred;
      return DeferUpload(u, "child_move");
    }
  }
  if (IsUpsert(u)) {
    UploadReadiness r = ResolveBaseMissing(u, outcome);
    if (r.err || !r.ready) return r.err;
    r = AwaitFeedForUncertainCreate(u, outcome);
    if (r.err || !r.ready) return r.err;
    r = YieldToRemoteChange(u, outcome);
    if (r.err || !r.ready) return r.err;
  }
  if (IsUpsert(u) && !IsDirectory(u) && u.BaseEtag && !u.BaseEtag->empty()) {
    auto moving = MoveOutPending(u);
    if (!moving.ok()) {
      Backoff(u, base::Errorf("check moves out of a replaced folder: {}", moving.error()));
      return moving.error();
    }
    if (*moving) {
      outcome = kOutcomeDeferred;
      return DeferUpload(u, "child_move");
    }
  }
  if (IsMove(u) && !IsDirectory(u)) {
    UploadReadiness r = YieldToRemoteChange(u, outcome);
    if (r.err || !r.ready) return r.err;
  }
  if (IsMove(u)) {
    if (UploadReadiness dropped = DropSupersededMove(u); dropped.ready || dropped.err) return dropped.err;
    UploadReadiness r = RefreshMoveFingerprint(u);
    if (r.err || !r.ready) return r.err;
  }
  const bool recover_receipt = IsUpsert(u) && u.UploadFingerprint == dao::kUploadReceiptEtagPending;
  if (UploadReadiness ignored = DiscardIgnoredUpsert(u); ignored.ready || ignored.err) return ignored.err;
  if (IsUpsert(u) && !IsDirectory(u) && !recover_receipt) {
    UploadReadiness r = RefreshUploadFingerprint(ctx, u);
    if (r.err || !r.ready) return r.err;
  }
  if (IsUpsert(u) && IsDirectory(u) && !recover_receipt) {
    UploadReadiness r = RequireLocalFolder(ctx, u);
    if (r.err || !r.ready) return r.err;
  }

  // The slot is held until this call returns, the commit included.
  auto slot = ratelimit::AcquireEnabled(limiter_.get(), ctx);
  if (!slot.ok()) {
    if (base::Is(slot.error(), ratelimit::ErrPaused)) {
      outcome = kOutcomeDeferred;
      return DeferUpload(u, "upload_paused");
    }
    return slot.error();
  }
  struct SlotRelease {
    ratelimit::Release& release;
    ~SlotRelease() {
      if (release) release();
    }
  } slot_release{*slot};

  if ((IsUpsert(u) || IsMove(u)) && !IsDirectory(u) && !recover_receipt) {
    UploadReadiness r = RecheckUploadFingerprint(ctx, u);
    if (r.err) return r.err;
    if (!r.ready) return IsMove(u) ? RefreshMoveFingerprint(u).err : base::Error();
  }
  if (root_health_) {
    if (base::Error err = root_health_()) return err;
  }
  if (auto [source_excluded, target_excluded] = excluded_sides(); source_excluded || target_excluded) {
    return SplitExcludedMove(u, source_excluded, target_excluded);
  }
  if (IsExcluded(u)) return DiscardExcludedUpload(u);
  if (fenced()) {
    outcome = kOutcomeDeferred;
    return DeferUpload(u, "destructive_fence");
  }
  return TransferAndCommit(ctx, u, recover_receipt, progressed, outcome, started_ms);
}

base::Error UploadAdapter::TransferAndCommit(const base::Context& ctx, const model::PendingUpload& u,
                                             bool recover_receipt, bool& progressed, int& outcome,
                                             int64_t started_ms) {
  RecordHistory(u, UploadResult{}, kStepSyncing, {});
  UploadSpec spec = BuildSpec(u);
  // A delete that took the place of an upsert keeps its queue time: an
  // attempt of that upsert may have left this device's write at the path.
  if (IsUpsert(u) || IsDelete(u)) spec.MayHaveLanded = MayHaveLanded(u);
  base::Result<UploadResult> answer = ErrUploadReceiptMissingETag;
  if (!recover_receipt) {
    answer = up_->Upload(ctx, spec);
  } else if (receipt_recoverer_) {
    answer = receipt_recoverer_->RecoverUploadReceipt(ctx, spec, u.UploadedZorbVersionID.value_or(""));
  }
  ORVEL_FAILPOINT("syncer.upload.transferred");
  const std::string path = base::Quote(u.LogicalPath);

  if (!answer.ok()) {
    const base::Error& err = answer.error();
    NoteUncertainAttempt(u, err);
    if (ctx.Done()) {
      RecordHistory(u, UploadResult{}, kStepQueued, {});
      return ctx.Err();
    }
    const std::string code = syncerror::CodeOf(err);
    if (code == connectivity::kNetworkUnavailable && connectivity_ && connectivity_->ObserveFailure(err)) {
      logs::Infof("[connectivity] offline after upload failure volume={} op={} path={}", volume_id_, u.Op, path);
    }
    if (code == connectivity::kNetworkUnavailable || (code == kRequestTimeout && Offline())) {
      RecordHistory(u, UploadResult{}, kStepQueued, {});
      outcome = kOutcomeDeferred;
      return DeferUpload(u, "network");
    }
    if (base::Is(err, ErrUploadLocalPathUnsafe)) return DiscardUnsafeLocalUpload(u);
    if (base::Is(err, ErrUploaderNotReady)) {
      RecordHistory(u, UploadResult{}, kStepQueued, {});
      logs::Debugf("[syncer] upload skipped (proxy not ready): path={}", u.LogicalPath);
      outcome = kOutcomeDeferred;
      return DeferUpload(u, "proxy_not_ready");
    }
    if (base::Is(err, ErrUploadAlreadyDeleted) && IsDelete(u)) return CommitDelete(u, UploadResult{});
    if (base::Is(err, ErrUploadBaseMissing) && IsUpsert(u) && feed_catch_up_ && remote_changes_) {
      return HoldBaseMissingUpload(u, outcome);
    }
    ForgetBaseMissing(u.OpID);
    if (base::Is(err, ErrUploadVersionConflict)) {
      LogFileSyncResult(u, "conflict", "version_conflict", started_ms, NowMs(), err);
      if (IsMove(u)) return DegradeConflictedMove(u, false);
      if (base::Error handed = HandOverConflictingFile(u, err)) {
        Backoff(u, base::Errorf("queue the apply of the conflicting remote file: {}", handed));
        return handed;
      }
      return DiscardConflictedUpload(u);
    }
    if (base::Is(err, ErrUploadSourceMissing) && IsMove(u)) return DegradeConflictedMove(u, true);
    Backoff(u, err);
    outcome = FailureOutcome(u);
    LogFileSyncResult(u, "failed", "upload_failed", started_ms, NowMs(), err);
    return err;
  }

  if (connectivity_ && connectivity_->ObserveSuccess()) {
    logs::Infof("[connectivity] online after upload success volume={} op={} path={}", volume_id_, u.Op, path);
  }
  ForgetBaseMissing(u.OpID);
  base::Error err;
  if (IsMove(u)) {
    err = CommitMove(u, *answer);
  } else if (IsDelete(u)) {
    err = CommitDelete(u, *answer, started_ms);
  } else {
    err = CommitUpsert(u, *answer);
  }
  if (err) {
    outcome = FailureOutcome(u);
    LogFileSyncResult(u, "failed", "upload_failed", started_ms, NowMs(), err);
    return err;
  }
  ORVEL_FAILPOINT("syncer.upload.committed");
  if (IsUpsert(u) || IsMove(u)) ForgetUncertainAttempt(u.LogicalPath);
  outcome = kOutcomeSucceeded;
  progressed = true;
  LogFileSyncResult(u, "success", "", started_ms, NowMs(), {});
  return {};
}

// ---- Upserts whose base the store no longer has ----

namespace {

constexpr std::string_view kRebaseAsNewSQL =
    "UPDATE pending_uploads SET base_version_id = NULL, base_etag = NULL, target_base_etag = NULL, "
    "target_must_not_exist = 1, updated_at = ? WHERE op_id = ? AND op = 'upsert' AND updated_at = ?";

}  // namespace

UploadAdapter& UploadAdapter::WithConflictApplies(std::shared_ptr<ConflictApplyQueue> applies) {
  conflict_applies_ = std::move(applies);
  return *this;
}

base::Error UploadAdapter::HandOverConflictingFile(const model::PendingUpload& u, const base::Error& err) {
  const auto* found = base::As<UploadConflictError>(err);
  if (!conflict_applies_ || !found || IsDirectory(u) || found->VersionID().empty()) return {};
  const int64_t now = NowMs();
  model::PendingApply a;
  a.ApplyID = "pull:" + u.VolumeID + ":" + u.LogicalPath;
  a.VolumeID = u.VolumeID;
  a.Op = "upsert";
  a.Kind = "file";
  a.LogicalPath = u.LogicalPath;
  a.ZorbVersionID = found->VersionID();
  if (!found->ETag().empty()) a.RemoteEtag = found->ETag();
  if (found->Size() >= 0) a.Size = found->Size();
  a.State = "pending";
  a.CreatedAt = now;
  a.UpdatedAt = now;
  BASE_TRY(bool inserted, conflict_applies_->InsertIfAbsent(a));
  if (inserted) {
    logs::Infof("[syncer] conflicting remote file queued for apply volume={} path={} version={}", volume_id_,
                base::Quote(u.LogicalPath), found->VersionID());
  }
  return {};
}

UploadAdapter& UploadAdapter::WithBaseMissingWait(std::shared_ptr<FeedCatchUp> feed,
                                                  std::shared_ptr<PendingRemoteChangeLookup> remote) {
  feed_catch_up_ = std::move(feed);
  remote_changes_ = std::move(remote);
  return *this;
}

void UploadAdapter::ForgetBaseMissing(const std::string& op_id) {
  std::lock_guard lock(base_missing_mu_);
  base_missing_since_.erase(op_id);
}

namespace {

// A create-only upsert: its write is refused when anything stands at the
// path, so a write of its own that landed unseen is found only by op id.
bool IsCreateOnly(const model::PendingUpload& u) {
  return (!u.BaseEtag || u.BaseEtag->empty()) && (!u.BaseVersionID || u.BaseVersionID->empty());
}

// Refusals the store gave before writing anything, and failures before any
// request went out.
bool WroteNothing(const base::Error& err) {
  return base::Is(err, ErrUploadVersionConflict) || base::Is(err, ErrUploadBaseMissing) ||
         base::Is(err, ErrUploadLocalPathUnsafe) || base::Is(err, ErrUploaderNotReady) ||
         base::Is(err, ErrUploadAlreadyDeleted) || base::Is(err, ErrUploadSourceMissing);
}

// The mark of an intent whose wait is over.
constexpr int64_t kFeedWaitDone = -1;

}  // namespace

void UploadAdapter::ForgetUncertainAttempt(const std::string& logical_path) {
  std::lock_guard lock(base_missing_mu_);
  uncertain_.erase(logical_path);
}

void UploadAdapter::NoteUncertainAttempt(const model::PendingUpload& u, const base::Error& err) {
  // A move's attempt writes its target like an upsert: its copy may stand
  // there unrecorded when the move is later refused.
  if (!(IsUpsert(u) || IsMove(u)) || IsDirectory(u) || WroteNothing(err)) return;
  const int64_t now = NowMs();
  std::lock_guard lock(base_missing_mu_);
  auto [it, inserted] = uncertain_.try_emplace(u.LogicalPath, UncertainPath{now, now});
  if (!inserted && it->second.feed_wait_since == kFeedWaitDone) it->second.feed_wait_since = now;
  it->second.cut_off_at = now;
}

bool UploadAdapter::QueuedByEarlierRun(const model::PendingUpload& u) const {
  return u.CreatedAt < started_ms_ || (u.EarlierUpsertQueuedAt && *u.EarlierUpsertQueuedAt < started_ms_);
}

bool UploadAdapter::MayHaveLanded(const model::PendingUpload& u) {
  if (QueuedByEarlierRun(u)) return true;
  std::lock_guard lock(base_missing_mu_);
  return uncertain_.contains(u.LogicalPath);
}

bool UploadAdapter::LateCreateMayLand(const model::PendingUpload& u) {
  if (!IsCreateOnly(u) || !receipt_recoverer_ || u.ClientOpID.empty()) return false;
  int64_t since = QueuedByEarlierRun(u) ? started_ms_ : 0;
  {
    std::lock_guard lock(base_missing_mu_);
    if (auto it = uncertain_.find(u.LogicalPath); it != uncertain_.end()) since = std::max(since, it->second.cut_off_at);
  }
  return since > 0 && NowMs() - since < kLateCreateWindowMs;
}

// A folder waits too: its marker may stand in the store by another device's
// move by now, and the folder gone here would then take that folder with it.
UploadReadiness UploadAdapter::AwaitFeedForUncertainCreate(const model::PendingUpload& u, int& outcome) {
  if (!feed_catch_up_ || !IsCreateOnly(u)) return {true, {}};
  int64_t since = 0;
  {
    std::lock_guard lock(base_missing_mu_);
    auto it = uncertain_.find(u.LogicalPath);
    if (it == uncertain_.end()) {
      // An intent of an earlier run: its attempt may have been cut off
      // after the write. The wait starts when this run first meets it.
      if (!QueuedByEarlierRun(u)) return {true, {}};
      it = uncertain_.emplace(u.LogicalPath, UncertainPath{.feed_wait_since = NowMs()}).first;
    }
    if (it->second.feed_wait_since == kFeedWaitDone) return {true, {}};
    since = it->second.feed_wait_since;
  }
  if (!feed_catch_up_->CaughtUpSince(since)) {
    logs::Debugf("[syncer] new entry waits for the change feed after an attempt that may have landed volume={} "
                 "op={} path={}",
                 volume_id_, u.OpID, base::Quote(u.LogicalPath));
    outcome = kOutcomeDeferred;
    return {false, DeferUpload(u, "feed_catch_up")};
  }
  {
    std::lock_guard lock(base_missing_mu_);
    uncertain_[u.LogicalPath].feed_wait_since = kFeedWaitDone;
  }
  return {true, {}};
}

base::Error UploadAdapter::HoldBaseMissingUpload(const model::PendingUpload& u, int& outcome) {
  const int64_t now = NowMs();
  {
    std::lock_guard lock(base_missing_mu_);
    // The first refusal counts: a pull that left after it is what the wait
    // needs, and later refusals must not push that further away.
    base_missing_since_.try_emplace(u.OpID, now);
  }
  logs::Infof("[syncer] upload base no longer in the store; waiting for the change feed volume={} op={} path={}",
              volume_id_, u.OpID, base::Quote(u.LogicalPath));
  RecordHistory(u, UploadResult{}, kStepQueued, {});
  outcome = kOutcomeDeferred;
  return DeferUpload(u, "base_missing");
}

UploadReadiness UploadAdapter::ResolveBaseMissing(model::PendingUpload& u, int& outcome) {
  int64_t since = 0;
  {
    std::lock_guard lock(base_missing_mu_);
    auto it = base_missing_since_.find(u.OpID);
    if (it == base_missing_since_.end()) return {true, {}};
    since = it->second;
  }
  auto wait = [&](std::string_view reason) -> UploadReadiness {
    outcome = kOutcomeDeferred;
    return {false, DeferUpload(u, reason)};
  };
  // Every remote change made before the refusal must be in the ledger first.
  if (!feed_catch_up_->CaughtUpSince(since)) return wait("feed_catch_up");
  auto touching = remote_changes_->HasUnappliedTouching(u.VolumeID, u.LogicalPath);
  if (!touching.ok()) {
    Backoff(u, base::Errorf("look up remote changes of a missing upload base: {}", touching.error()));
    return {false, touching.error()};
  }
  // Its apply decides; it keeps a changed local file as a conflict copy and
  // takes the intent away, else the intent is looked at again afterwards.
  if (*touching) return wait("remote_change_pending");
  const int64_t now = NowMs();
  int64_t rewritten = 0;
  base::Error err = db_->WithTx([&](store::Tx& tx) -> base::Error {
    auto r = tx.Exec(kRebaseAsNewSQL, {now, u.OpID, u.UpdatedAt});
    if (!r.ok()) return r.error();
    rewritten = r->rows_affected;
    return {};
  });
  if (err) {
    Backoff(u, base::Errorf("rebase upload with a missing base as new: {}", err));
    return {false, err};
  }
  ForgetBaseMissing(u.OpID);
  // A changed row is the next listing's.
  if (rewritten == 0) return {};
  u.BaseVersionID.reset();
  u.BaseEtag.reset();
  u.TargetBaseEtag.reset();
  u.TargetMustNotExist = true;
  u.UpdatedAt = now;
  logs::Infof("[syncer] upload base gone with no remote change to follow; uploading as new volume={} op={} path={}",
              volume_id_, u.OpID, base::Quote(u.LogicalPath));
  return {true, {}};
}

UploadReadiness UploadAdapter::YieldToRemoteChange(const model::PendingUpload& u, int& outcome) {
  if (!remote_changes_) return {true, {}};
  // A file's move also waits for a remote change of its source: sent first,
  // it would take what the store holds there, and the change applied after
  // it would bring that entry back here under a name the store no longer has.
  std::vector<std::string_view> paths{u.LogicalPath};
  if (IsMove(u) && HasSource(u)) paths.emplace_back(*u.FromLogicalPath);
  bool due = false;
  for (std::string_view path : paths) {
    auto touching = remote_changes_->HasRetryableTouching(u.VolumeID, path);
    if (!touching.ok()) {
      Backoff(u, base::Errorf("look up remote changes of the path: {}", touching.error()));
      return {false, touching.error()};
    }
    if ((due = *touching)) break;
  }
  if (!due) return {true, {}};
  // Its apply goes first: it keeps a changed local file (as a conflict copy
  // where the remote change replaces it) and may take the intent away.
  logs::Debugf("[syncer] upload waits for a remote change of the path volume={} op={} path={}", volume_id_, u.OpID,
               base::Quote(u.LogicalPath));
  outcome = kOutcomeDeferred;
  return {false, DeferUpload(u, "remote_change_pending")};
}

base::Result<bool> UploadAdapter::MoveOutPending(const model::PendingUpload& u) {
  if (!queue_caps_.move_from) return false;
  return queue_caps_.move_from->HasMoveFromAtOrBelow(u.VolumeID, u.LogicalPath);
}

// ---- Drops and rewrites before the transfer ----

base::Error UploadAdapter::DiscardExcludedUpload(const model::PendingUpload& u) {
  if (base::Error err = uploads_->Delete(u.OpID)) return err;
  DeleteHistory(u);
  logs::Infof("[sync-exclude] discard queued upload volume={} op={} path={} reason=git_dir", volume_id_, u.Op,
              base::Quote(u.LogicalPath));
  return {};
}

base::Error UploadAdapter::DiscardUnsafeLocalUpload(const model::PendingUpload& u) {
  if (base::Error err = uploads_->Delete(u.OpID)) return err;
  DeleteHistory(u);
  logs::Warnf("[syncer] upload blocked volume={} name={} op={} path={} reason=unsafe_local_path", volume_id_,
              base::Quote(volume_name_), u.Op, base::Quote(u.LogicalPath));
  return {};
}

base::Error UploadAdapter::DiscardSupersededExcludedMove(const model::PendingUpload& u, std::string_view reason) {
  if (base::Error err = uploads_->Delete(u.OpID)) return err;
  DeleteHistory(u);
  logs::Infof("[sync-exclude] discard queued move volume={} from={} target={} reason={}", volume_id_,
              base::Quote(u.FromLogicalPath.value_or("")), base::Quote(u.LogicalPath), reason);
  return {};
}

base::Error UploadAdapter::SplitExcludedMove(const model::PendingUpload& u, bool source_excluded,
                                             bool target_excluded) {
  if (!HasSource(u)) return DiscardExcludedUpload(u);
  const std::string& from = *u.FromLogicalPath;
  const int64_t now = NowMs();
  base::Error err = db_->WithTx([&](store::Tx& tx) -> base::Error {
    auto moved = tx.Exec(kSplitDeleteMoveSQL, {u.OpID});
    if (!moved.ok()) return moved.error();
    if (source_excluded && target_excluded) return {};
    if (moved->rows_affected == 0) return {};
    if (source_excluded) {
      // Out of an excluded area: the target is a new file to the remote side.
      auto source_row = tx.Exec(kSplitSourceRowSQL, {u.VolumeID, from, u.PlatformFileID});
      if (!source_row.ok()) return source_row.error();
      auto queued = tx.QueryRow(kSplitPathQueuedSQL, {u.VolumeID, u.LogicalPath});
      if (!queued.ok()) return queued.error();
      if (queued->Int64(0) > 0) return {};
      auto t = dao::MoveTargetUpsert(u, now);
      if (!t.ok()) return t.error();
      return commitsql::InsertPendingUpload(tx, *t);
    }
    // Into an excluded area: the source is gone for the remote side, unless
    // another intent already speaks for the source path.
    auto queued = tx.QueryRow(kSplitPathQueuedSQL, {u.VolumeID, from});
    if (!queued.ok()) return queued.error();
    if (queued->Int64(0) > 0) return {};
    auto marked = tx.Exec(kSplitSourceDeletedSQL, {now, u.VolumeID, from, u.PlatformFileID});
    if (!marked.ok()) return marked.error();
    if (marked->rows_affected == 0) return {};
    auto t = FreshIntentOf(u, dao::kUploadOpDelete, from, now);
    if (!t.ok()) return t.error();
    t->BaseVersionID = u.BaseVersionID;
    t->BaseEtag = u.BaseEtag;
    t->PlatformFileID = u.PlatformFileID;
    t->State = std::string(dao::kUploadStateDeletedLocal);
    return commitsql::InsertPendingUpload(tx, *t);
  });
  if (err) return err;
  DeleteHistory(u);
  logs::Infof(
      "[sync-exclude] split queued move volume={} from={} target={} source_excluded={} target_excluded={}",
      volume_id_, base::Quote(from), base::Quote(u.LogicalPath), source_excluded, target_excluded);
  return {};
}

base::Result<bool> UploadAdapter::MoveSourceRecreated(const model::PendingUpload& u) {
  if (!HasSource(u)) return false;
  auto st = fs_->Stat(mapper_->ToLocal(*u.FromLogicalPath));
  if (!st.ok()) return base::Errorf("stat recreated move source {}: {}", base::Quote(*u.FromLogicalPath), st.error());
  return st->Exists;
}

// Until a move commits, the ledger row at its source names the entry it
// moves. Once that row is gone, or another entry's (a folder moved or a
// file written to that name since), the move can no longer commit, and
// sent it would move whatever the store holds at the source now: it is
// dropped before it goes, and what stands at its target here goes up as a
// new entry under the move's guard of the target. Where the ledger has
// come to record an entry at the target meanwhile (the other device made
// the same move, and it came down), the write goes up over that entry
// instead: as a new one it would meet it, and give way to the version the
// ledger already holds, leaving a change made here since out of the store.
UploadReadiness UploadAdapter::DropSupersededMove(const model::PendingUpload& u) {
  if (!HasSource(u)) return {};
  bool superseded = false, dropped = false, target_recorded = false;
  base::Error err = db_->WithTx([&](store::Tx& tx) -> base::Error {
    auto source = LedgerIdentity(tx, u.VolumeID, *u.FromLogicalPath);
    if (source.ok()) {
      if (!u.PlatformFileID || *source == u.PlatformFileID) return {};
    } else if (!base::Is(source.error(), store::ErrNoRows)) {
      return source.error();
    }
    superseded = true;
    auto moved = tx.Exec(kSplitDeleteMoveSQL, {u.OpID});
    if (!moved.ok()) return moved.error();
    if (moved->rows_affected == 0) return {};  // replaced meanwhile
    dropped = true;
    auto t = dao::MoveTargetUpsert(u, NowMs());
    if (!t.ok()) return t.error();
    auto known = tx.QueryRow(
        "SELECT remote_version_id, remote_etag, state, local_hash, size, local_mtime_ns, platform_file_id "
        "FROM file_index WHERE volume_id = ? AND logical_path = ? AND "
        "state != 'deleted_local' AND remote_etag IS NOT NULL AND remote_etag != ''",
        {u.VolumeID, u.LogicalPath});
    if (known.ok()) {
      // The entry the ledger records there is what stands here, unchanged
      // (the other device's file came down in place of this move's, which
      // was gone here since): nothing of this device's is left to send.
      if (known->OptText(2) == "clean" && !known->OptText(3).value_or("").empty() &&
          TargetHoldsRecorded(u, known->OptInt64(4), known->OptInt64(5), known->OptText(6))) {
        target_recorded = true;
        return {};
      }
      t->BaseVersionID = known->OptText(0);
      t->BaseEtag = known->OptText(1);
      t->TargetMustNotExist = false;
    } else if (!base::Is(known.error(), store::ErrNoRows)) {
      return known.error();
    }
    return commitsql::InsertPendingUpload(tx, *t);
  });
  if (err) {
    Backoff(u, base::Errorf("check move source ledger: {}", err));
    return {false, err};
  }
  if (!superseded) return {};
  if (!dropped) return {true, {}};
  DeleteHistory(u);
  logs::Infof("[syncer] dropped move whose source the ledger gives to another entry volume={} from={} target={}{}",
              volume_id_, base::Quote(*u.FromLogicalPath), base::Quote(u.LogicalPath),
              target_recorded ? "; the target holds the version the ledger records" : "");
  return {true, {}};
}

bool UploadAdapter::TargetHoldsRecorded(const model::PendingUpload& u, std::optional<int64_t> size,
                                        std::optional<int64_t> mtime_ns, const std::optional<std::string>& id) {
  if (!size || !mtime_ns) return false;
  auto st = fs_->Stat(mapper_->ToLocal(u.LogicalPath));
  if (!st.ok() || !st->Exists || st->IsDir || st->IsSymlink) return false;
  return model::MatchesRecordedFingerprint(size, mtime_ns, id, st->Size, st->MtimeNs, st->PlatformFileID);
}

// A move whose entry went back to its old place before the move was sent
// (its target gone, the ledger's entry at its source again) is undone: the
// store still holds the entry there. Sent, it would move the entry and
// then delete it at the target, while it stands here at the source. A file
// changed since it left goes up at the source as a change of the ledger's
// version.
UploadReadiness UploadAdapter::DropUndoneMove(const model::PendingUpload& u) {
  if (!HasSource(u) || !u.PlatformFileID || u.PlatformFileID->empty()) return {};
  const std::string& from = *u.FromLogicalPath;
  auto st = fs_->Stat(mapper_->ToLocal(from));
  if (!st.ok()) {
    Backoff(u, base::Errorf("pre-move source stat: {}", st.error()));
    return {false, st.error()};
  }
  if (!st->Exists || st->IsSymlink || st->IsDir != IsDirectory(u) || st->PlatformFileID != *u.PlatformFileID) {
    return {};
  }
  bool dropped = false, changed = false;
  base::Error err = db_->WithTx([&](store::Tx& tx) -> base::Error {
    auto row = tx.QueryRow(
        "SELECT platform_file_id, size, local_mtime_ns FROM file_index WHERE volume_id = ? AND logical_path = ?",
        {u.VolumeID, from});
    if (!row.ok()) return base::Is(row.error(), store::ErrNoRows) ? base::Error() : row.error();
    if (row->OptText(0) != u.PlatformFileID) return {};
    changed = !IsDirectory(u) && (row->OptInt64(1) != st->Size || row->OptInt64(2) != st->MtimeNs);
    auto moved = tx.Exec(kSplitDeleteMoveSQL, {u.OpID});
    if (!moved.ok()) return moved.error();
    if (moved->rows_affected == 0) return {};  // replaced meanwhile
    dropped = true;
    if (!changed) return {};
    auto queued = tx.QueryRow(kSplitPathQueuedSQL, {u.VolumeID, from});
    if (!queued.ok()) return queued.error();
    if (queued->Int64(0) > 0) return {};  // another intent speaks for the source
    auto t = FreshIntentOf(u, dao::kUploadOpUpsert, from, NowMs());
    if (!t.ok()) return t.error();
    t->BaseVersionID = u.BaseVersionID;
    t->BaseEtag = u.BaseEtag;
    t->PlatformFileID = t->LocalPlatformFileID = u.PlatformFileID;
    t->State = std::string(dao::kUploadStateDirty);  // hashed when it is sent
    return commitsql::InsertPendingUpload(tx, *t);
  });
  if (err) {
    Backoff(u, base::Errorf("check undone move: {}", err));
    return {false, err};
  }
  if (!dropped) return {};
  DeleteHistory(u);
  logs::Infof("[syncer] dropped move whose entry is back at its source volume={} from={} target={} changed={}",
              volume_id_, base::Quote(from), base::Quote(u.LogicalPath), changed);
  return {true, {}};
}

base::Result<bool> UploadAdapter::DeferDirectoryDelete(const model::PendingUpload& u) {
  if (!queue_caps_.move_from) return false;
  return queue_caps_.move_from->HasMoveFromAtOrBelow(u.VolumeID, u.LogicalPath);
}

UploadReadiness UploadAdapter::DiscardIgnoredUpsert(const model::PendingUpload& u) {
  if (!IsUpsert(u)) return {};
  auto [rule, matched] = ignore::MatchCloudDriveExclusion(u.LogicalPath, IsDirectory(u));
  if (!matched) return {};
  if (base::Error err = uploads_->Delete(u.OpID)) return {false, err};
  DeleteHistory(u);
  logs::Infof("[cloud-drive-exclude] skipped direction=upload entry=upload_worker volume={} rule={}", volume_id_,
              rule);
  return {true, {}};
}

// ---- Fingerprints ----

// A folder's marker goes up only while the folder is there. One that went
// away loses its upsert; if an earlier attempt of it landed (the run ended
// between the write and its commit), the marker is deleted in the store.
UploadReadiness UploadAdapter::RequireLocalFolder(const base::Context& ctx, const model::PendingUpload& u) {
  const std::string local = mapper_->ToLocal(u.LogicalPath);
  auto st = fs_->Stat(local);
  if (!st.ok()) {
    Backoff(u, base::Errorf("pre-upload stat: {}", st.error()));
    return {false, st.error()};
  }
  if (st->Exists) return {true, {}};
  return DropVanishedUpsert(ctx, u, local, "folder");
}

// The upsert's entry went away: a write an earlier attempt left in the
// store is deleted there, or, for a known file, one the store may still
// complete. A create whose cut-off write may still land stays until that
// can no longer happen, and its write, once there, is deleted in turn;
// otherwise the intent is dropped.
UploadReadiness UploadAdapter::DropVanishedUpsert(const base::Context& ctx, const model::PendingUpload& u,
                                                  const std::string& local, std::string_view entry) {
  auto removed = RemoveInterruptedUpload(ctx, u, local);
  if (!removed.ok()) return {false, removed.error()};
  if (*removed) return {};
  auto replaced = DeleteOnBaseOfInterruptedUpload(u, local);
  if (!replaced.ok()) return {false, replaced.error()};
  if (*replaced) return {};
  if (LateCreateMayLand(u)) {
    logs::Debugf("[syncer] vanished new entry waits for a cut-off write of it that may still land volume={} op={} "
                 "path={}",
                 volume_id_, u.OpID, base::Quote(u.LogicalPath));
    return {false, DeferUpload(u, "late_create")};
  }
  if (base::Error err = ForgetUnsentFingerprint(u)) return {false, err};
  if (base::Error err = uploads_->Delete(u.OpID)) return {false, err};
  DeleteHistory(u);
  logs::Infof("[syncer] discarded stale upsert for missing local {}: path={}", entry, u.LogicalPath);
  return {};
}

// The row of a known file may record the very content the dropped upsert
// was to send: the guarded update queued for a file rewritten during its
// upload takes the rewrite as the row's fingerprint. Dropped with the
// upsert, the row would still say so, and the file, back here unchanged
// (renamed away and back), would pass for one the store holds. The row
// lets that fingerprint go first, so that the file is read again when it
// is next looked at; a crash before the upsert's drop leaves only a row
// that is read once more.
base::Error UploadAdapter::ForgetUnsentFingerprint(const model::PendingUpload& u) {
  if (u.Kind == commitsql::kKindDirectory) return {};
  base::Error err = db_->WithTx([&](store::Tx& tx) -> base::Error {
    auto res = tx.Exec(
        "UPDATE file_index SET size = NULL, local_mtime_ns = NULL, local_hash = NULL, updated_at = ? "
        "WHERE volume_id = ? AND logical_path = ? AND state = 'dirty' AND size IS ? AND local_mtime_ns IS ? "
        "AND local_hash IS ?",
        {NowMs(), u.VolumeID, u.LogicalPath, u.Size, u.LocalMtimeNS, u.LocalHash});
    return res.ok() ? base::Error{} : res.error();
  });
  if (err) return base::Errorf("forget unsent fingerprint of {}: {}", base::Quote(u.LogicalPath), err);
  return {};
}

base::Result<bool> UploadAdapter::ReplacedByStoreVersion(const model::PendingUpload& u,
                                                         const detector::StatResult& st) {
  if (u.Size == st.Size && u.LocalMtimeNS == st.MtimeNs &&
      !model::OtherFileThanRecorded(u.PlatformFileID, st.PlatformFileID)) {
    return false;  // the file the upsert was queued for
  }
  auto row = db_->ReadSQL().QueryRow(
      "SELECT size, local_mtime_ns, platform_file_id FROM file_index WHERE volume_id = ? AND logical_path = ? "
      "AND state = 'clean'",
      {u.VolumeID, u.LogicalPath});
  if (!row.ok()) {
    if (base::Is(row.error(), store::ErrNoRows)) return false;
    return base::Errorf("pre-upload ledger look-up: {}", row.error());
  }
  return model::MatchesRecordedFingerprint(row->OptInt64(0), row->OptInt64(1), row->OptText(2), st.Size, st.MtimeNs,
                                           st.PlatformFileID);
}

UploadReadiness UploadAdapter::RefreshUploadFingerprint(const base::Context& ctx, model::PendingUpload& u) {
  const std::string local = mapper_->ToLocal(u.LogicalPath);
  auto st = fs_->Stat(local);
  if (!st.ok()) {
    Backoff(u, base::Errorf("pre-upload stat: {}", st.error()));
    return {false, st.error()};
  }
  if (!st->Exists) return DropVanishedUpsert(ctx, u, local, "file");
  if (st->IsDir) {
    if (base::Error err = uploads_->Delete(u.OpID)) return {false, err};
    DeleteHistory(u);
    return {};
  }
  if (st->IsSymlink) return {false, DiscardUnsafeLocalUpload(u)};
  // The file the upsert stood for may have gone (moved away or deleted)
  // and the store's version of the path come down in its place: the ledger
  // then records this very file as the store's, and nothing of the
  // upsert's change is left here. Sent, it would write the store's own
  // version back as this device's change, or bring the path back where
  // the store has moved it away since.
  auto replaced = ReplacedByStoreVersion(u, *st);
  if (!replaced.ok()) {
    Backoff(u, replaced.error());
    return {false, replaced.error()};
  }
  if (*replaced) {
    if (base::Error err = uploads_->Delete(u.OpID)) return {false, err};
    DeleteHistory(u);
    logs::Infof("[syncer] discarded stale upsert of a file the store's version replaced: path={}", u.LogicalPath);
    return {};
  }
  const int64_t limit = MaxUploadFileSize();
  if (runtimepolicy::UploadBlocked(limit, st->Size)) {
    auto updated = uploads_->UpdateValidation(u.OpID, dao::kUploadStateFileTooLarge, u.LocalHash, st->Size,
                                              st->MtimeNs, NowMs());
    if (!updated.ok()) return {false, updated.error()};
    if (*updated) {
      logs::Warnf(
          "[syncer] upload blocked volume={} name={} op={} path={} reason=file_too_large size_bytes={} "
          "limit_bytes={}",
          volume_id_, base::Quote(volume_name_), u.Op, base::Quote(u.LogicalPath), st->Size, limit);
      RecordFileTooLargeHistory(u, st->Size);
    }
    return {};
  }
  // Unchanged since its validation: ready as it is. An intent without a
  // hash (one that a raised size limit let out of "file_too_large") is
  // hashed first, or the recheck after the slot, which wants the hash,
  // would hold it back on every pass.
  if (u.State != dao::kUploadStateFileTooLarge && u.LocalHash && st->Size == u.Size.value_or(0) &&
      st->MtimeNs == u.LocalMtimeNS.value_or(0)) {
    return {true, {}};
  }
  auto hash = fs_->HashFile(local);
  if (!hash.ok()) {
    Backoff(u, base::Errorf("pre-upload hash: {}", hash.error()));
    return {false, hash.error()};
  }
  const int64_t now = NowMs();
  auto updated = uploads_->UpdateValidation(u.OpID, dao::kUploadStateDirty, *hash, st->Size, st->MtimeNs, now);
  if (!updated.ok()) return {false, updated.error()};
  if (!*updated) return {};
  u.State = std::string(dao::kUploadStateDirty);
  u.LocalHash = std::move(*hash);
  u.Size = st->Size;
  u.LocalMtimeNS = st->MtimeNs;
  u.UpdatedAt = now;
  return {true, {}};
}

UploadReadiness UploadAdapter::RefreshMoveFingerprint(model::PendingUpload& u) {
  if (!HasSource(u)) {
    base::Error err = base::NewError("move missing source path");
    Backoff(u, err);
    return {false, err};
  }
  const std::string local = mapper_->ToLocal(u.LogicalPath);
  auto st = fs_->Stat(local);
  if (!st.ok()) {
    Backoff(u, base::Errorf("pre-move stat: {}", st.error()));
    return {false, st.error()};
  }
  if (st->Exists && st->IsSymlink) return {false, DiscardUnsafeLocalUpload(u)};
  if (st->Exists && !st->IsDir) {
    // A content change found when the move was paired stays due: the hash
    // below is compared with that of the pairing, not with the source's.
    std::optional<std::string> followup;
    if (u.MoveFollowup == kStepFollowupUpsert) followup = std::string(kStepFollowupUpsert);
    if (u.LocalPlatformFileID && !st->PlatformFileID.empty() && *u.LocalPlatformFileID != st->PlatformFileID) {
      followup = std::string(kStepFollowupUpsert);
    }
    u.LocalPlatformFileID.reset();
    const int64_t limit = MaxUploadFileSize();
    if (runtimepolicy::UploadBlocked(limit, st->Size)) {
      u.State = std::string(dao::kUploadStateFileTooLarge);
      u.MoveFollowup.reset();
      u.LocalHash.reset();
      u.Size = st->Size;
      u.LocalMtimeNS = st->MtimeNs;
      auto updated = uploads_->UpdateValidation(u.OpID, dao::kUploadStateFileTooLarge, std::nullopt, st->Size,
                                                st->MtimeNs, NowMs());
      if (!updated.ok()) return {false, updated.error()};
      if (!*updated) return {false, base::NewError("upload intent was replaced")};
      return {};
    }
    auto hash = fs_->HashFile(local);
    if (!hash.ok()) {
      Backoff(u, base::Errorf("pre-move hash: {}", hash.error()));
      return {false, hash.error()};
    }
    if (!u.LocalHash || *u.LocalHash != *hash) followup = std::string(kStepFollowupUpsert);
    u.MoveFollowup = followup;
    u.LocalHash = *hash;
    u.Size = st->Size;
    u.LocalMtimeNS = st->MtimeNs;
    u.LocalPlatformFileID = NonEmpty(st->PlatformFileID);
    return UpdateMoveValidation(u, *st, *hash);
  }
  if (st->Exists && IsDirectory(u)) {
    u.MoveFollowup.reset();
    u.LocalPlatformFileID = NonEmpty(st->PlatformFileID);
    return UpdateMoveValidation(u, *st, std::nullopt);
  }
  if (!st->Exists) {
    if (UploadReadiness undone = DropUndoneMove(u); undone.ready || undone.err) return {false, undone.err};
  }
  // The target is gone, or a directory stands where a file was moved.
  u.MoveFollowup = std::string(kStepFollowupDelete);
  u.LocalPlatformFileID.reset();
  return UpdateMoveValidation(u, *st, std::nullopt);
}

UploadReadiness UploadAdapter::UpdateMoveValidation(model::PendingUpload& u, const detector::StatResult& st,
                                                    const std::optional<std::string>& hash) {
  if (!queue_caps_.move_validation) return {true, {}};
  const int64_t now = NowMs();
  u.UpdatedAt = now;
  std::optional<std::string> stored_hash;
  if (hash && !hash->empty()) stored_hash = hash;
  auto updated = queue_caps_.move_validation->UpdateMoveValidation(u.OpID, u.MoveFollowup, u.LocalPlatformFileID,
                                                                   stored_hash, st.Size, st.MtimeNs, now);
  if (!updated.ok()) return {false, updated.error()};
  return {*updated, {}};
}

UploadReadiness UploadAdapter::RecheckUploadFingerprint(const base::Context& ctx, const model::PendingUpload& u) {
  const std::string local = mapper_->ToLocal(u.LogicalPath);
  auto st = fs_->Stat(local);
  if (!st.ok()) {
    Backoff(u, base::Errorf("slot recheck stat: {}", st.error()));
    return {false, st.error()};
  }
  if (st->Exists && st->IsSymlink) return {false, DiscardUnsafeLocalUpload(u)};
  if (!st->Exists || st->IsDir) {
    if (IsMove(u)) return {true, {}};
    // Gone while it waited for the slot: as gone before it.
    if (!st->Exists) return {false, DropVanishedUpsert(ctx, u, local, "file").err};
    if (base::Error err = uploads_->Delete(u.OpID)) return {false, err};
    DeleteHistory(u);
    return {};
  }
  const bool unchanged = st->Size == u.Size.value_or(0) && st->MtimeNs == u.LocalMtimeNS.value_or(0);
  const int64_t limit = MaxUploadFileSize();
  if (runtimepolicy::UploadBlocked(limit, st->Size)) {
    if (IsMove(u)) return {unchanged, {}};
    auto updated = uploads_->UpdateValidation(u.OpID, dao::kUploadStateFileTooLarge, u.LocalHash, st->Size,
                                              st->MtimeNs, NowMs());
    if (!updated.ok()) return {false, updated.error()};
    if (*updated) RecordFileTooLargeHistory(u, st->Size);
    return {};
  }
  // Changed since the validation: the next batch (an upsert) or the move's
  // second validation takes it up.
  if (!unchanged) return {};
  if (IsMove(u) && u.LocalPlatformFileID && !st->PlatformFileID.empty() &&
      *u.LocalPlatformFileID != st->PlatformFileID) {
    return {};
  }
  auto hash = fs_->HashFile(local);
  if (!hash.ok()) {
    Backoff(u, base::Errorf("slot recheck hash: {}", hash.error()));
    return {false, hash.error()};
  }
  return {u.LocalHash && *u.LocalHash == *hash, {}};
}

}  // namespace orveldrive::syncer
