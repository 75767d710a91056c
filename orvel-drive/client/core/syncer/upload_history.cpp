// Failed attempts, retry schedule and the history and failure rows of the
// upload stage.
#include <algorithm>

#include "base/text.h"
#include "orvel-drive/client/core/syncer/failure_presentation.h"
#include "orvel-drive/client/core/syncer/upload.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/dao/pending_upload.h"

namespace orveldrive::syncer {

namespace {

// RecordHistory and UploadHistory choose their branches by comparing with these values, so a
// status passed in must match one exactly to have its effect.
constexpr std::string_view kStatusQueued = "queued";
constexpr std::string_view kStatusSuccess = "success";
constexpr std::string_view kStatusFailed = "failed";
constexpr std::string_view kSourceLocal = "local";
constexpr std::string_view kKindDirectory = "directory";

// The columns every upload history row takes from its intent.
model::SyncHistory UploadHistoryRow(const model::PendingUpload& u, std::string_view status) {
  model::SyncHistory h;
  // Both ids derive from OpID alone, so each status change of one intent addresses the same
  // history row.
  h.HistoryID = h.TaskID = UploadHistoryTaskID(u.OpID);
  h.VolumeID = u.VolumeID;
  h.LogicalPath = u.LogicalPath;
  h.FromLogicalPath = u.FromLogicalPath;
  h.Kind = u.Kind;
  h.Op = u.Op;
  h.Direction = std::string(kDirectionUpload);
  h.Source = std::string(kSourceLocal);
  h.Status = std::string(status);
  h.ClientOpID = u.ClientOpID;
  return h;
}

}  // namespace

// Intent "op7" becomes "upload:op7". History rows, failure rows and the calls that clear them all
// meet on this key, so its form must stay the same everywhere.
std::string UploadHistoryTaskID(std::string_view op_id) { return "upload:" + std::string(op_id); }

FailureText UploadHistoryError(const base::Error& cause) {
  // base::Is also finds the conflict inside wrapped errors. The check comes first to give
  // conflicts their own code before the general mapping is asked.
  if (base::Is(cause, ErrUploadVersionConflict)) {
    return {"version_conflict", "文件已在云端更新，无法覆盖，请确认后重新保存"};
  }
  return FailurePresentation(cause, kDirectionUpload);
}

std::string FileTooLargeMessage(int64_t size) {
  return fmt::format("文件大小为 {:.1f} MiB，超过允许同步的大小限制", static_cast<double>(size) / 1048576.0);
}

// Doubles the base once per earlier attempt up to the cap. With a base of 2 s and a cap of 60 s,
// counts 0, 1 and 4 give 2, 4 and 32 s, and count 5 would give 64 s and so returns 60 s. Leaving
// the loop at the cap also keeps a huge count from overflowing the delay.
base::Duration UploadRetryDelay(int64_t retry_count) {
  base::Duration delay = kUploadRetryBase;
  for (int64_t i = 0; i < retry_count; ++i) {
    delay *= 2;
    if (delay >= kUploadRetryCap) return kUploadRetryCap;
  }
  return std::min(delay, kUploadRetryCap);
}

// Spreads the delay evenly over 1 - frac to 1 + frac times its length, given a source that returns
// 0 up to but not including 1. For 2000 ms and frac 0.2, a draw of 0 gives 1600 ms and 0.5 gives
// 2000 ms. The cap was applied earlier, so a capped 60 s can grow to almost 72 s.
base::Duration JitteredDelay(base::Duration delay, double frac, const RandomFunc& rand) {
  // Written as a negation so that NaN, too, returns the plain delay.
  if (!(frac > 0) || !rand) return delay;
  frac = std::min(frac, 1.0);
  double ns = static_cast<double>(delay.count()) * (1 - frac + 2 * frac * rand());
  return base::Duration(static_cast<int64_t>(std::max(ns, 0.0)));
}

// Books one failed attempt: stores the retry in the queue, logs it, then writes history. On the
// last attempt RecordHistory also writes the failure row.
void UploadAdapter::Backoff(const model::PendingUpload& u, const base::Error& cause) {
  const int64_t now = NowMs();
  const int64_t attempt = u.RetryCount + 1;
  // RetryCount holds the failures before this one. With a limit of 8, a row read with count 7 is
  // on its eighth attempt and ends in the error state; earlier ones keep the state they had.
  const bool terminal = attempt >= kMaxUploadAttempts;
  const std::string state = terminal ? std::string(dao::kUploadStateError) : u.State;
  const std::string_view status = terminal ? kStatusFailed : kStatusQueued;

  base::Duration delay = JitteredDelay(UploadRetryDelay(std::max<int64_t>(u.RetryCount, 0)), jitter_frac_, rand_fn_);
  const int64_t next = now + std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
  // Whole characters only: the text is shown in the failure list.
  const std::string_view text = base::CutUTF8(cause ? std::string_view(cause.text()) : std::string_view(),
                                              kUploadErrorTextMax);

  base::Error mark_err = uploads_->MarkRetry(u.OpID, state, next, text, now);
  const std::string name = base::Quote(volume_name_);
  const std::string path = base::Quote(u.LogicalPath);
  // A failed write is logged in place of the retry or failure line, since neither would be true of
  // the stored row.
  if (mark_err) {
    logs::Errorf("[syncer] persist upload retry failed volume={} name={} op={} kind={} path={} err={}", volume_id_,
                 name, u.Op, u.Kind, path, mark_err);
  } else if (terminal) {
    logs::Errorf("[syncer] upload failed volume={} name={} op={} kind={} path={} retry={}/{} error={}", volume_id_,
                 name, u.Op, u.Kind, path, attempt, kMaxUploadAttempts, cause);
  } else {
    logs::Warnf(
        "[syncer] upload retry scheduled volume={} name={} op={} kind={} path={} retry={}/{} next_retry_at_ms={} "
        "error={}",
        volume_id_, name, u.Op, u.Kind, path, attempt, kMaxUploadAttempts, next, cause);
  }
  // Written also when the retry could not be stored.
  RecordHistory(u, UploadResult{}, status, cause);
  // A terminal failure has already been upserted by RecordHistory. With attempts left no failure
  // row is written, so one being retried by hand has to be closed here.
  if (!terminal) CloseManualRetryFailure(u, cause, now);
}

// A history write that fails is just logged, so the failure rows are still brought up to date.
void UploadAdapter::RecordHistory(const model::PendingUpload& u, const UploadResult& r, std::string_view status,
                                  const base::Error& cause) {
  model::SyncHistory h = UploadHistory(u, r, status, cause);
  if (history_) {
    if (base::Error err = history_->Upsert(h)) {
      logs::Warnf("[syncer] upsert upload history {}: {}", u.LogicalPath, err);
    }
  }
  // Passing h.UpdatedAt gives the history row and the failure row the same time. A failed status
  // without a cause has no code to show and writes no failure row.
  if (status == kStatusFailed && cause) RecordFailure(u, h, h.UpdatedAt);
  if (status == kStatusSuccess) ResolveFailuresAfterSuccess(u);
}

model::SyncHistory UploadAdapter::UploadHistory(const model::PendingUpload& u, const UploadResult& r,
                                                std::string_view status, const base::Error& cause) const {
  const int64_t now = NowMs();
  model::SyncHistory h = UploadHistoryRow(u, status);
  if (!r.ZorbVersionID.empty()) h.ZorbVersionID = r.ZorbVersionID;
  // Zero or unknown sizes leave the total unset. A successful upsert of an empty file therefore
  // has BytesDone 0 and no BytesTotal.
  if (u.Size.value_or(0) > 0) h.BytesTotal = u.Size;
  if (status == kStatusSuccess && u.Op == dao::kUploadOpUpsert && u.Kind != kKindDirectory) {
    h.BytesDone = u.Size.value_or(0);
  }
  if (status == kStatusFailed && cause) {
    FailureText f = UploadHistoryError(cause);
    h.ErrorCode = std::move(f.code);
    h.ErrorMessage = std::move(f.message);
  }
  h.StartedAt = h.CreatedAt = h.UpdatedAt = now;
  // Other statuses, such as queued, leave the finish time unset because the task is still open.
  if (status == kStatusSuccess || status == kStatusFailed) h.FinishedAt = now;
  return h;
}

void UploadAdapter::RecordFailure(const model::PendingUpload& u, const model::SyncHistory& h, int64_t now_ms) {
  if (!failures_ || !h.ErrorCode || !h.ErrorMessage) return;
  model::SyncFailure f = FailureFromHistory(h, now_ms);
  if (base::Error err = failures_->UpsertFailed(f)) {
    logs::Warnf("[syncer] upsert upload failure volume={} path={}: {}", u.VolumeID, base::Quote(u.LogicalPath), err);
  }
}

// Each deletion stands alone: an error is logged and the next one still runs, so a single failure
// does not keep the other stale rows alive.
void UploadAdapter::ResolveFailuresAfterSuccess(const model::PendingUpload& u) {
  if (!failures_) return;
  if (base::Error err = failures_->DeleteByTask(UploadHistoryTaskID(u.OpID))) {
    logs::Warnf("[syncer] clear completed upload failure {}: {}", u.LogicalPath, err);
  }
  // Failures of earlier intents for this path have other task ids, so the deletion by task above
  // does not reach them.
  if (base::Error err = failures_->DeleteUploadFailuresByPath(u.VolumeID, u.LogicalPath)) {
    logs::Warnf("[syncer] clear superseded upload failures {}: {}", u.LogicalPath, err);
  }
  if (u.Op == dao::kUploadOpDelete && u.Kind == kKindDirectory) {
    if (base::Error err = failures_->DeleteObsoleteUploadFailuresAtOrBelow(u.VolumeID, u.LogicalPath)) {
      logs::Warnf("[syncer] clear deleted-directory upload failures {}: {}", u.LogicalPath, err);
    }
  }
  const bool move_with_source = u.Op == dao::kUploadOpMove && u.FromLogicalPath && !u.FromLogicalPath->empty();
  // A move settles the conflict at the path it left: moving a/old to b/new clears conflicts of
  // a/old. Other operations clear those of their own path.
  const std::string& conflict_path = move_with_source ? *u.FromLogicalPath : u.LogicalPath;
  if (base::Error err = failures_->DeleteConflictByPath(u.VolumeID, conflict_path)) {
    logs::Warnf("[syncer] clear resolved upload conflict {}: {}", conflict_path, err);
  }
}

// Turns a failure row in the retrying state back to failed with the new cause. It creates no row,
// so ordinary retries stay out of the failure list.
void UploadAdapter::CloseManualRetryFailure(const model::PendingUpload& u, const base::Error& cause,
                                            int64_t now_ms) {
  if (!failure_retry_updater_) return;
  FailureText f = UploadHistoryError(cause);
  if (base::Error err = failure_retry_updater_->UpdateRetryingFailed(UploadHistoryTaskID(u.OpID), f.code, f.message,
                                                                     now_ms)) {
    logs::Warnf("[syncer] close manual upload retry {}: {}", u.LogicalPath, err);
  }
}

void UploadAdapter::DeleteHistory(const model::PendingUpload& u) {
  const std::string task = UploadHistoryTaskID(u.OpID);
  // The discarder takes precedence and the deleter is used just when there is none; with neither,
  // the history stays as it is.
  if (history_discarder_) {
    if (base::Error err = history_discarder_->DiscardActiveByTask(task)) {
      logs::Warnf("[syncer] discard superseded upload history {}: {}", u.LogicalPath, err);
    }
  } else if (history_deleter_) {
    if (base::Error err = history_deleter_->DeleteByTask(task)) {
      logs::Warnf("[syncer] delete superseded upload history {}: {}", u.LogicalPath, err);
    }
  }
}

// Builds its row directly because code and text are fixed and no error object exists. The size
// comes from the caller, not from u.Size, and the retry count in the queue is not touched.
void UploadAdapter::RecordFileTooLargeHistory(const model::PendingUpload& u, int64_t size) {
  const int64_t now = NowMs();
  model::SyncHistory h = UploadHistoryRow(u, kStatusFailed);
  h.BytesTotal = size;
  h.ErrorCode = "file_too_large";
  h.ErrorMessage = FileTooLargeMessage(size);
  h.StartedAt = h.CreatedAt = h.UpdatedAt = now;
  h.FinishedAt = now;
  if (history_) {
    if (base::Error err = history_->Upsert(h)) {
      logs::Warnf("[syncer] upsert file-too-large history {}: {}", u.LogicalPath, err);
    }
  }
  RecordFailure(u, h, now);
}

}  // namespace orveldrive::syncer
