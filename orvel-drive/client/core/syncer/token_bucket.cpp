/*
 * Keeps a token balance that may fall below zero. Each operation that takes tokens or changes the
 * settings first settles the refill since last_ under the mutex, and Wait then sleeps off its debt
 * outside the lock, so other callers can reserve meanwhile.
 */
#include "orvel-drive/client/core/syncer/token_bucket.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace orveldrive::syncer {

TokenBucket::TokenBucket(double rate, int burst, base::Clock& clock)
    : clock_(clock), rate_(rate > 0 ? rate : 1), burst_(std::max(burst, 1)), tokens_(burst_), last_(clock.Now()) {}

void TokenBucket::AdvanceLocked(base::Time now) {
  // A time at or before last_ changes nothing, so no span is earned twice.
  if (now > last_) {
    double earned = std::chrono::duration<double>(now - last_).count() * rate_;
    tokens_ = std::min<double>(burst_, tokens_ + earned);
    last_ = now;
  }
}

base::Error TokenBucket::Wait(const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return err;
  base::Duration wait{};
  {
    std::lock_guard<std::mutex> lock(mu_);
    AdvanceLocked(clock_.Now());
    // Taken before it is there, which queues the waiters: at rate 4 from an empty bucket, the
    // first goes to -1 and sleeps 250 ms, the second to -2 and sleeps 500 ms.
    tokens_ -= 1;
    if (tokens_ < 0) {
      // Rounded up, so the token is there when the sleep ends.
      wait = std::chrono::ceil<base::Duration>(std::chrono::duration<double>(-tokens_ / rate_));
    }
  }
  if (wait <= base::Duration::zero()) return {};
  if (base::Error err = base::Sleep(ctx, wait, clock_)) {
    std::lock_guard<std::mutex> lock(mu_);
    AdvanceLocked(clock_.Now());
    tokens_ = std::min<double>(burst_, tokens_ + 1);
    return err;
  }
  return {};
}

bool TokenBucket::Allow() {
  std::lock_guard<std::mutex> lock(mu_);
  AdvanceLocked(clock_.Now());
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

void TokenBucket::SetAt(base::Time now, double rate, int burst) {
  std::lock_guard<std::mutex> lock(mu_);
  // The time up to now is settled at the old rate before the new one takes over.
  AdvanceLocked(now);
  if (rate > 0) rate_ = rate;
  burst_ = std::max(burst, 1);
  // Only a surplus is cut; the debt of sleeping waiters stays.
  tokens_ = std::min<double>(burst_, tokens_);
}

double TokenBucket::rate() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rate_;
}

int TokenBucket::burst() const {
  std::lock_guard<std::mutex> lock(mu_);
  return burst_;
}

}  // namespace orveldrive::syncer
