// What every stage records per unit of work: the local task observation of
// the request-window metrics, and the one "[file_sync_result]" line per
// finished file transfer (downloads by the apply stage, uploads by the
// upload stage).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "orvel-drive/client/core/observability/syncwork/syncwork.h"
#include "orvel-drive/client/core/observability/windowmetrics/windowmetrics.h"
#include "orvel-drive/client/internal/model/model.h"

namespace orveldrive::syncer {

// One observation under target local: outcome "success" unless outcome is
// a retryable or terminal failure ("unknown"), latency now − started.
// Nothing without a collector.
void ObserveLocalTask(windowmetrics::Collector* metrics, windowmetrics::Operation op, base::Time started,
                      base::Time now, syncwork::Outcome outcome, int64_t bytes);

// nowMs − startedAtMs when the start is known and before the end, else 0.
int64_t ResultDurationMs(int64_t started_at_ms, int64_t now_ms);

// The two result lines, as written (redacted error text, Go quoting).
std::string ApplyFileSyncResultLine(const model::PendingApply& row, std::string_view outcome,
                                    std::string_view reason_code, int64_t started_at_ms, int64_t now_ms,
                                    const base::Error& err);
std::string FileSyncResultLine(const model::PendingUpload& task, std::string_view outcome,
                               std::string_view reason_code, int64_t started_at_ms, int64_t now_ms,
                               const base::Error& err);

// Log the lines: debug for "success", info for every other outcome.
void LogApplyFileSyncResult(const model::PendingApply& row, std::string_view outcome, std::string_view reason_code,
                            int64_t started_at_ms, int64_t now_ms, const base::Error& err);
void LogFileSyncResult(const model::PendingUpload& task, std::string_view outcome, std::string_view reason_code,
                       int64_t started_at_ms, int64_t now_ms, const base::Error& err);

}  // namespace orveldrive::syncer
