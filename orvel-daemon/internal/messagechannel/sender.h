// The sending side of the message channel: one logical message (the bytes
// of one JSON-RPC message) becomes the fewest near-equal fragments that
// fit the limits, compressed first when that pays, each stamped with a
// fresh random message id and the SHA-256 of the representation, and
// handed in index order to the owner's send function.
//
// A process-wide SendWorkLimiter bounds the encoded bytes in flight and
// the number of multi-fragment sends. A send that finds no room waits for
// it, in arrival order, for as long as its context allows, holding no
// compression reservation meanwhile: an answer is delayed, never lost to a
// busy moment. A message that could never fit is refused at once.
//
// Thread safety: a Sender is immutable and safe for concurrent use; the
// send function must itself tolerate concurrent calls.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-daemon/internal/messagechannel/codec.h"
#include "orvel-daemon/internal/messagechannel/events.h"
#include "orvel-daemon/internal/messagechannel/fragment.h"
#include "orvel-daemon/internal/messagechannel/limits.h"
#include "orvel-daemon/internal/messagechannel/reservation.h"

namespace orveldaemon::messagechannel {

// Delivers one encoded fragment; the buffer is the function's to keep.
using SendFragmentFunc = std::function<base::Error(const base::Context&, std::string fragment)>;

class SendWorkLimiter {
 public:
  enum class Outcome { kGranted, kNeverFits, kContextEnded };

  SendWorkLimiter(int64_t max_sends, uint64_t max_bytes) : max_sends_(max_sends), max_bytes_(max_bytes) {}

  // Grants at once or refuses. A multi-fragment send (sends > 0) never
  // overtakes a waiting one; a single-fragment send may, when the waiter
  // at the head still finds its bytes afterwards.
  bool TryAcquire(int64_t sends, uint64_t work_bytes);
  // As TryAcquire, else waits in arrival order until granted or ctx ends.
  Outcome Acquire(const base::Context& ctx, int64_t sends, uint64_t work_bytes);
  // Giving back more than is held stops the process.
  void Release(int64_t sends, uint64_t work_bytes);

  LimiterLoad Load() const;  // jobs = multi-fragment sends held
  size_t Waiting() const;

 private:
  struct Waiter {
    int64_t sends;
    uint64_t bytes;
    bool granted = false;
  };
  bool FitsLocked(int64_t sends, uint64_t bytes) const;
  bool TryAcquireLocked(int64_t sends, uint64_t bytes);
  void GrantWaitersLocked();

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  const int64_t max_sends_;
  const uint64_t max_bytes_;
  int64_t sends_ = 0;
  uint64_t bytes_ = 0;
  std::deque<Waiter*> queue_;
};

// CONFIG_INVALID for a non-positive setting.
base::Result<std::shared_ptr<SendWorkLimiter>> NewSendWorkLimiter(int64_t max_inflight_sends,
                                                                  uint64_t max_inflight_work_bytes);

class Sender {
 public:
  // A message without return route.
  base::Error Send(const base::Context& ctx, std::string_view raw) const;
  // A message whose every fragment carries the return route (kind, key).
  base::Error SendReturn(const base::Context& ctx, std::string_view raw, ReturnKind kind, std::string_view key) const;

  const Limits& limits() const { return limits_; }

 private:
  friend base::Result<Sender> NewSender(const SendLimits&, std::shared_ptr<SendWorkLimiter>, SendFragmentFunc,
                                        ObserveFunc, const std::vector<EndpointOption>&);
  Sender() = default;
  base::Error SendImpl(const base::Context& ctx, std::string_view raw, bool has_route, ReturnKind kind,
                       std::string_view key) const;

  Limits limits_;
  std::shared_ptr<SendWorkLimiter> limiter_;
  SendFragmentFunc send_;
  ObserveFunc observe_;
  std::shared_ptr<CompressionCodec> compression_;
};

base::Result<Sender> NewSender(const SendLimits& limits, std::shared_ptr<SendWorkLimiter> limiter,
                               SendFragmentFunc send, ObserveFunc observe,
                               const std::vector<EndpointOption>& options = {});

}  // namespace orveldaemon::messagechannel
