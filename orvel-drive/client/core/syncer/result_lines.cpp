/*
 * Turns a finished transfer into one log line and a finished local task into one metrics
 * observation. Downloads and uploads each have a pure formatter and a logging wrapper that calls
 * it, so the text can be tested without a logger. Both formatters share the duration rule and the
 * error redaction below, which keeps the common fields the same in both directions.
 */
#include "orvel-drive/client/core/syncer/result_lines.h"

#include <fmt/format.h>

#include "base/text.h"
#include "orvel-drive/client/internal/logs/logs.h"

namespace orveldrive::syncer {

namespace {

// No error gives an empty string, which the formatters still quote, so the line ends in error=""
// and the field is never missing.
std::string Message(const base::Error& err) { return err ? logs::Redact(err.text()) : std::string(); }

void LogResult(std::string_view outcome, const std::string& line) {
  logs::Log(outcome == "success" ? logs::Level::kDebug : logs::Level::kInfo, line);
}

}  // namespace

void ObserveLocalTask(windowmetrics::Collector* metrics, windowmetrics::Operation op, base::Time started,
                      base::Time now, syncwork::Outcome outcome, int64_t bytes) {
  if (metrics == nullptr) return;
  // A deferred task is not a failure here and counts as success.
  bool failed = outcome == syncwork::Outcome::kRetryableFailure || outcome == syncwork::Outcome::kTerminalFailure;
  // Unlike the duration in the result lines, this latency is not clamped: it is passed as the
  // plain difference.
  metrics->Observe(windowmetrics::Target::kLocal, op,
                   failed ? windowmetrics::Outcome::kUnknown : windowmetrics::Outcome::kSuccess, now - started,
                   bytes);
}

int64_t ResultDurationMs(int64_t started_at_ms, int64_t now_ms) {
  // 1000 to 1250 gives 250; an unset start (0), a negative one, or a clock that went back (600 to
  // 500) gives 0, so a line never shows a negative duration.
  return started_at_ms > 0 && now_ms > started_at_ms ? now_ms - started_at_ms : 0;
}

std::string ApplyFileSyncResultLine(const model::PendingApply& row, std::string_view outcome,
                                    std::string_view reason_code, int64_t started_at_ms, int64_t now_ms,
                                    const base::Error& err) {
  // Path and error text are quoted because they may hold spaces or quotes; the other fields are
  // written bare.
  return fmt::format(
      "[file_sync_result] volume_id={} relative_path={} direction=download op={} outcome={} reason_code={} "
      "apply_id={} seq={} retry_count={} duration_ms={} error={}",
      row.VolumeID, base::Quote(row.LogicalPath), row.Op, outcome, reason_code, row.ApplyID, row.Seq, row.RetryCount,
      ResultDurationMs(started_at_ms, now_ms), base::Quote(Message(err)));
}

std::string FileSyncResultLine(const model::PendingUpload& task, std::string_view outcome,
                               std::string_view reason_code, int64_t started_at_ms, int64_t now_ms,
                               const base::Error& err) {
  return fmt::format(
      "[file_sync_result] volume_id={} relative_path={} direction=upload op={} outcome={} reason_code={} op_id={} "
      "client_op_id={} retry_count={} duration_ms={} error={}",
      task.VolumeID, base::Quote(task.LogicalPath), task.Op, outcome, reason_code, task.OpID, task.ClientOpID,
      task.RetryCount, ResultDurationMs(started_at_ms, now_ms), base::Quote(Message(err)));
}

void LogApplyFileSyncResult(const model::PendingApply& row, std::string_view outcome, std::string_view reason_code,
                            int64_t started_at_ms, int64_t now_ms, const base::Error& err) {
  // Checked before formatting, so a successful transfer costs no redaction or string building
  // while debug logging is off.
  if (outcome == "success" && !logs::DebugEnabled()) return;
  LogResult(outcome, ApplyFileSyncResultLine(row, outcome, reason_code, started_at_ms, now_ms, err));
}

void LogFileSyncResult(const model::PendingUpload& task, std::string_view outcome, std::string_view reason_code,
                       int64_t started_at_ms, int64_t now_ms, const base::Error& err) {
  if (outcome == "success" && !logs::DebugEnabled()) return;
  LogResult(outcome, FileSyncResultLine(task, outcome, reason_code, started_at_ms, now_ms, err));
}

}  // namespace orveldrive::syncer
