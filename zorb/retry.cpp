/*
 * Waits come from one table and Run is the loop over it: each failure is classified, its wait
 * computed and checked by WorthToRetry, then slept on the same clock.
 */
#include "zorb/retry.h"

#include <algorithm>

namespace zorb {

Retryer::Retryer(base::Clock* clock)
    : Retryer({std::chrono::milliseconds(100), std::chrono::milliseconds(200), std::chrono::milliseconds(400)},
              clock) {}

// A given clock is held by reference, so it must outlive the Retryer.
Retryer::Retryer(std::vector<base::Duration> backoff, base::Clock* clock)
    : backoff_(std::move(backoff)), clock_(clock ? *clock : base::SystemClock()) {}

bool WorthToRetry(const base::Context* ctx, base::Duration wait, base::Clock& clock) {
  if (!ctx) return true;
  if (ctx->Done()) return false;
  if (std::optional<base::Time> deadline = ctx->Deadline()) return *deadline >= clock.Now() + wait;
  return true;
}

base::Error Retryer::Run(const base::Context* ctx, const std::function<AttemptResult(int attempt)>& work,
                         const Classifier& classifier) const {
  AttemptResult last = work(0);
  for (size_t attempt = 1; attempt <= backoff_.size(); ++attempt) {
    if (classifier.Classify(last.err) != RetryAction::kRetry) break;
    // Clamping comes before the conversion to Duration, so a huge server value cannot overflow it.
    // Step 100 ms with 1 s asked gives 1 s.
    base::Duration wait = std::max<base::Duration>(
        backoff_[attempt - 1], std::chrono::seconds(std::clamp<int64_t>(last.server_wait_seconds, 0, 60)));
    wait = std::min(wait, kMaxRetryWait);
    if (!WorthToRetry(ctx, wait, clock_)) break;
    (void)base::Sleep(base::Context::Background(), wait, clock_);
    last = work(int(attempt));
  }
  return last.err;
}

}  // namespace zorb
