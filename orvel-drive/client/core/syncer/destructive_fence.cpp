/*
 * Keeps a single deadline that Observe overwrites under the exclusive lock and the two queries
 * read under the shared one. The deadline comes from the fence's own clock but is compared with
 * the caller's now_ms, so both must be Unix milliseconds.
 */
#include "orvel-drive/client/core/syncer/destructive_fence.h"

#include <mutex>
#include <utility>

namespace orveldrive::syncer {

DestructiveEventFence::DestructiveEventFence(int64_t quiet_for_ms, std::function<int64_t()> now_ms)
    : quiet_for_ms_(quiet_for_ms), now_ms_(std::move(now_ms)) {}

void DestructiveEventFence::Observe() {
  if (quiet_for_ms_ <= 0) return;
  // The clock callback runs before the lock is taken, so it never holds up readers.
  const int64_t now = now_ms_();
  std::unique_lock lock(mu_);
  until_ms_ = now + quiet_for_ms_;
}

bool DestructiveEventFence::AllowsDestructive(int64_t now_ms) const {
  if (quiet_for_ms_ <= 0) return true;
  std::shared_lock lock(mu_);
  // The end is inclusive: an event at 10000 with a quiet period of 2000 blocks 11999 and allows
  // 12000.
  return now_ms >= until_ms_;
}

int64_t DestructiveEventFence::RetryAtMs(int64_t now_ms) const {
  if (quiet_for_ms_ <= 0) return now_ms;
  std::shared_lock lock(mu_);
  return now_ms < until_ms_ ? until_ms_ : now_ms;
}

std::shared_ptr<DestructiveEventFence> NewDestructiveEventFence(int64_t quiet_for_ms, std::function<int64_t()> now_ms) {
  return std::make_shared<DestructiveEventFence>(quiet_for_ms, std::move(now_ms));
}

std::shared_ptr<DestructiveEventFence> NewDestructiveEventFence(base::Clock& clock) {
  return NewDestructiveEventFence(kDestructiveQuietMs, [&clock] { return base::UnixMillis(clock.Now()); });
}

void Observe(DestructiveEventFence* f) {
  if (f) f->Observe();
}

bool AllowsDestructive(const DestructiveEventFence* f, int64_t now_ms) { return !f || f->AllowsDestructive(now_ms); }

int64_t RetryAtMs(const DestructiveEventFence* f, int64_t now_ms) { return f ? f->RetryAtMs(now_ms) : now_ms; }

}  // namespace orveldrive::syncer
