/*
 * Turns each pull's outcome into the next wait, carrying an empty-pull streak and a back-off
 * between calls.
 */
#include "orvel-drive/client/core/syncer/poll_scheduler.h"

#include <algorithm>
#include <chrono>

namespace orveldrive::syncer {

using namespace std::chrono_literals;

PollConfig DefaultPollConfig() { return PollConfig{100ms, 10s, 5, 60s}; }

base::Duration PollScheduler::First() const { return Adaptive() ? cfg_.Active : fixed_; }

base::Duration PollScheduler::Next(bool progressed, bool failed) {
  if (!Adaptive()) return fixed_;
  // A failure leaves empty_streak_ alone: after five empty pulls and one failure, the next empty
  // pull waits Idle again.
  if (failed) {
    backoff_ = backoff_ > base::Duration(0) ? backoff_ * 2 : cfg_.Active;
    if (cfg_.BackoffMax > base::Duration(0)) backoff_ = std::min(backoff_, cfg_.BackoffMax);
    return backoff_;
  }
  backoff_ = base::Duration(0);
  if (progressed) {
    empty_streak_ = 0;
    return cfg_.Active;
  }
  ++empty_streak_;
  return empty_streak_ >= cfg_.IdleAfter ? cfg_.Idle : cfg_.Active;
}

}  // namespace orveldrive::syncer
