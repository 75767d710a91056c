// The destructive-event fence of one volume.
//
// Destructive local work (delete and move uploads, destructive scans, expiry
// of move sources) waits until the volume's tree has seen no remove or
// rename event for a quiet period. The watcher calls Observe on each such
// event; the detect and upload stages ask AllowsDestructive and RetryAtMs
// with their own notion of now. A quiet period of 0 or less switches the
// fence off, and so does having no fence at all (the free functions below
// take a null fence).
//
// Thread safety: safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>

#include "base/clock.h"

namespace orveldrive::syncer {

// The quiet period of every volume's fence.
inline constexpr int64_t kDestructiveQuietMs = 2000;

class DestructiveEventFence {
 public:
  // now_ms returns the current Unix time in milliseconds.
  DestructiveEventFence(int64_t quiet_for_ms, std::function<int64_t()> now_ms);
  DestructiveEventFence(const DestructiveEventFence&) = delete;
  DestructiveEventFence& operator=(const DestructiveEventFence&) = delete;

  // Starts a quiet period at the fence's now; a later observation restarts
  // it from its own time (periods do not add up).
  void Observe();
  // Whether the quiet period has ended by now_ms.
  bool AllowsDestructive(int64_t now_ms) const;
  // When destructive work may run: the end of the quiet period, or now_ms
  // when it has ended.
  int64_t RetryAtMs(int64_t now_ms) const;

 private:
  mutable std::shared_mutex mu_;
  const int64_t quiet_for_ms_;
  const std::function<int64_t()> now_ms_;
  int64_t until_ms_ = 0;
};

std::shared_ptr<DestructiveEventFence> NewDestructiveEventFence(int64_t quiet_for_ms, std::function<int64_t()> now_ms);
// The volume's fence: kDestructiveQuietMs on clock, which must outlive it.
std::shared_ptr<DestructiveEventFence> NewDestructiveEventFence(base::Clock& clock);

// Forms that accept a missing fence, which always allows.
void Observe(DestructiveEventFence* f);
bool AllowsDestructive(const DestructiveEventFence* f, int64_t now_ms);
int64_t RetryAtMs(const DestructiveEventFence* f, int64_t now_ms);

}  // namespace orveldrive::syncer
