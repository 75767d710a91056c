// The four numbers that bound every message and fragment, their
// validation, and the limits a sender may use towards a peer.
//
// Thread safety: pure functions over values.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/result.h"

namespace orveldaemon::messagechannel {

struct Limits {
  int64_t max_encoded_fragment_bytes = 0;
  int64_t max_fragment_data_bytes = 0;
  int64_t max_fragment_count = 0;
  int64_t max_message_bytes = 0;
  friend bool operator==(const Limits&, const Limits&) = default;
};

// Distinct types so that senders are built from send limits and receivers
// from receive limits; both convert one-to-one.
struct SendLimits : Limits {};
struct ReceiveLimits : Limits {};

inline constexpr int64_t kBootstrapMaxRawDataBytes = 32768;
inline constexpr int64_t kBootstrapMaxEncodedFragmentBytes = 65536;
inline constexpr Limits kBootstrapLimits{65536, 32768, 1, 32768};
inline constexpr size_t kMaxReturnKeyBytes = 256;
// The daemon's default: the largest payload of a 1 MiB gateway frame, 512
// KiB per fragment, 32 fragments, 16 MiB per message.
inline constexpr Limits kDefaultLimits{1048513, 524288, 32, 16777216};

// nil, or a CONFIG_INVALID Error naming the first rule broken.
base::Error Validate(const Limits& l);

// The intersection of the local, transport and peer limits, shrunk so that
// a legal fragment exists; CONFIG_INVALID otherwise.
base::Result<Limits> EffectiveLimits(const Limits& local, const Limits& transport, const Limits& peer);

// The largest data length that a fragment of at most max_encoded bytes can
// carry with the worst-case metadata of the given index, count and sizes.
int64_t MaxDataUnderEncoded(int64_t max_encoded, int64_t worst_index, int64_t worst_count, int64_t worst_total);
int64_t MaxDataUnderEncodedOverhead(int64_t max_encoded, int64_t overhead);

}  // namespace orveldaemon::messagechannel
