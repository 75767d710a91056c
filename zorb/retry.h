// The retry schedule of a client: a failed attempt that its classifier
// finds worth another is repeated after 100, 200, then 400 ms (at most 4
// attempts), unless the context has ended or its deadline comes before the
// wait is over. The schedule is read-only: safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "zorb/errors.h"

namespace zorb {

// Waits are never longer than this, whatever the service asks.
inline constexpr base::Duration kMaxRetryWait = std::chrono::seconds(60);

struct AttemptResult {
  int64_t server_wait_seconds = 0;  // what the service asked to wait, 0 for none
  base::Error err;
};

class Retryer {
 public:
  // 100 ms doubled at each of three steps; jitter 0.25 (kept, not applied).
  explicit Retryer(base::Clock* clock = nullptr);
  Retryer(std::vector<base::Duration> backoff, base::Clock* clock);

  // Runs attempt 0, then, while the classifier retries the last error and
  // fewer than 1 + backoff().size() attempts have run, sleeps the wait of
  // the step (or the server's, when longer; at most 60 s; not cut short by
  // cancellation) and runs the next. ctx null: no context. Returns the last
  // attempt's error.
  base::Error Run(const base::Context* ctx, const std::function<AttemptResult(int attempt)>& work,
                  const Classifier& classifier) const;

  const std::vector<base::Duration>& backoff() const { return backoff_; }
  double jitter() const { return jitter_; }
  base::Clock& clock() const { return clock_; }

 private:
  std::vector<base::Duration> backoff_;
  double jitter_ = 0.25;
  base::Clock& clock_;
};

// Whether a retry after `wait` still makes sense: no context, or one that
// has not ended and whose deadline (if any) is not before now + wait.
bool WorthToRetry(const base::Context* ctx, base::Duration wait, base::Clock& clock);

}  // namespace zorb
