/*
 * Keeps one atomic maximum, the latest request time of a drained pull, and compares it with a
 * given moment.
 */
#include "orvel-drive/client/core/syncer/feed_catchup.h"

namespace orveldrive::syncer {

void FeedCatchUp::Drained(int64_t requested_ms) {
  int64_t seen = drained_ms_.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so a later time stored by a racing pull ends the loop and is
  // not overwritten.
  while (seen < requested_ms &&
         !drained_ms_.compare_exchange_weak(seen, requested_ms, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

bool FeedCatchUp::CaughtUpSince(int64_t since_ms) const {
  return drained_ms_.load(std::memory_order_acquire) > since_ms;
}

}  // namespace orveldrive::syncer
