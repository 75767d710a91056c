// What the channel's endpoints report to an observer: one event per
// noteworthy outcome of receiving, reassembling or sending. Observers run
// on the reporting thread, sometimes under a store's lock: they must be
// short and must not call back into the channel.
#pragma once

#include <functional>

namespace orveldaemon::messagechannel {

enum class Event : int {
  kFragmentInvalid = 0,
  kReceiveFrameTooLarge = 1,
  kCollecting = 2,
  kDuplicate = 3,
  kConflict = 4,
  kReassemblyTimeout = 5,
  kChecksumMismatch = 6,
  kCapacityRejected = 7,
  kMessageDecodeFailed = 8,
  kDecodeCapacityRejected = 9,
  kDelivered = 10,
  kSendFrameTooLarge = 11,
  kSendCapacityRejected = 12,
  kSendFailed = 13,
};
inline constexpr int kEventCount = 14;

using ObserveFunc = std::function<void(Event)>;

// The observer itself, or one that does nothing.
inline ObserveFunc OrNoop(ObserveFunc f) {
  if (f) return f;
  return [](Event) {};
}

}  // namespace orveldaemon::messagechannel
