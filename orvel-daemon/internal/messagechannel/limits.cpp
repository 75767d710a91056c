/*
 * Decides whether a set of limits is consistent and works out the limits that three sets have in
 * common. Validate accepts limits only if a fragment with worst-case metadata still has room for
 * its data and if the allowed fragments together can hold the largest message. EffectiveLimits
 * validates its three inputs, takes their minimums, lowers the message limit to the capacity that
 * remains and runs Validate again on the result.
 */
#include "orvel-daemon/internal/messagechannel/limits.h"

#include <algorithm>
#include <limits>

#include "base/protowire.h"
#include "orvel-daemon/internal/messagechannel/errors.h"
#include "orvel-daemon/internal/messagechannel/fragment.h"

namespace orveldaemon::messagechannel {

namespace {

// The largest uint32 value. Validate applies it before MaxDataUnderEncoded narrows the index and
// the count to uint32_t, so neither cast loses bits there.
constexpr int64_t kMaxWireCount = 4294967295;

// True on overflow; out then holds the wrapped product and must not be used.
bool MulOverflows(int64_t a, int64_t b, int64_t& out) { return __builtin_mul_overflow(a, b, &out); }

}  // namespace

// The data's length prefix grows with the data, so one subtraction can't give the maximum. A
// longer length never needs less room, which is what makes the binary search valid. With
// max_encoded 12 and overhead 10, length 1 plus its 1-byte prefix fits exactly and 2 does not, so
// the result is 1. A result of 0 means that at most empty data fits.
int64_t MaxDataUnderEncodedOverhead(int64_t max_encoded, int64_t overhead) {
  if (max_encoded <= 0) return 0;
  int64_t lo = 0, hi = max_encoded, best = 0;
  while (lo <= hi) {
    // Adding lo and hi directly could overflow when max_encoded is near the int64 maximum.
    const int64_t mid = lo + (hi - lo) / 2;
    const int64_t room = max_encoded - overhead - base::protowire::VarintSize(static_cast<uint64_t>(mid));
    if (room >= 0 && room >= mid) {
      best = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return best;
}

int64_t MaxDataUnderEncoded(int64_t max_encoded, int64_t worst_index, int64_t worst_count, int64_t worst_total) {
  const int64_t overhead =
      FragmentMetaOverhead(static_cast<uint32_t>(worst_index), static_cast<uint32_t>(worst_count), static_cast<uint64_t>(worst_total),
                           static_cast<int32_t>(MessageEncoding::kZstd), static_cast<uint64_t>(worst_total));
  return MaxDataUnderEncodedOverhead(max_encoded, overhead);
}

base::Error Validate(const Limits& l) {
  if (l.max_encoded_fragment_bytes <= 0)
    return Errorf(kConfigInvalid, "MaxEncodedFragmentBytes must be positive, got {}", l.max_encoded_fragment_bytes);
  if (l.max_fragment_data_bytes <= 0)
    return Errorf(kConfigInvalid, "MaxFragmentDataBytes must be positive, got {}", l.max_fragment_data_bytes);
  if (l.max_fragment_count <= 0) return Errorf(kConfigInvalid, "MaxFragmentCount must be at least 1, got {}", l.max_fragment_count);
  if (l.max_fragment_count > kMaxWireCount)
    return Errorf(kConfigInvalid, "MaxFragmentCount {} exceeds uint32 wire field", l.max_fragment_count);
  if (l.max_message_bytes <= 0) return Errorf(kConfigInvalid, "MaxMessageBytes must be positive, got {}", l.max_message_bytes);
  const int64_t w =
      MaxDataUnderEncoded(l.max_encoded_fragment_bytes, l.max_fragment_count - 1, l.max_fragment_count, l.max_message_bytes);
  if (w <= 0)
    return Errorf(kConfigInvalid, "MaxEncodedFragmentBytes {} cannot carry any data under worst-case metadata",
                  l.max_encoded_fragment_bytes);
  if (w < l.max_fragment_data_bytes)
    return Errorf(kConfigInvalid, "MaxFragmentDataBytes {} exceeds wire-safe data bytes {}", l.max_fragment_data_bytes, w);
  int64_t capacity = 0;
  if (MulOverflows(l.max_fragment_data_bytes, l.max_fragment_count, capacity))
    return NewError(kConfigInvalid, "MaxFragmentDataBytes \u00d7 MaxFragmentCount overflows int");
  if (capacity < l.max_message_bytes)
    return Errorf(kConfigInvalid, "MaxMessageBytes {} exceeds fragment capacity {}", l.max_message_bytes, capacity);
  if (l.max_message_bytes < kBootstrapMaxRawDataBytes)
    return Errorf(kConfigInvalid, "MaxMessageBytes {} is below bootstrap minimum {}", l.max_message_bytes, kBootstrapMaxRawDataBytes);
  return {};
}

base::Result<Limits> EffectiveLimits(const Limits& local, const Limits& transport, const Limits& peer) {
  const std::pair<const char*, const Limits*> named[] = {{"local", &local}, {"transport", &transport}, {"peer", &peer}};
  for (const auto& [name, l] : named) {
    if (base::Error err = Validate(*l)) return NewErrorWithCause(kConfigInvalid, err, fmt::format("{} limits invalid", name));
  }
  const int64_t max_encoded =
      std::min({local.max_encoded_fragment_bytes, transport.max_encoded_fragment_bytes, peer.max_encoded_fragment_bytes});
  const int64_t max_count = std::min({local.max_fragment_count, transport.max_fragment_count, peer.max_fragment_count});
  const int64_t msg_intersect = std::min({local.max_message_bytes, transport.max_message_bytes, peer.max_message_bytes});
  const int64_t data_intersect =
      std::min({local.max_fragment_data_bytes, transport.max_fragment_data_bytes, peer.max_fragment_data_bytes});
  const int64_t wire_safe = MaxDataUnderEncoded(max_encoded, max_count - 1, max_count, msg_intersect);
  const int64_t max_data = std::min(wire_safe, data_intersect);
  int64_t capacity = 0;
  if (max_count < 0 || max_data < 0 || MulOverflows(max_count, max_data, capacity))
    return NewError(kConfigInvalid, "effective fragment capacity overflows int");
  // The smallest data size and the smallest count can come from different inputs, so their product
  // may lie below every input's own message limit: 1024 bytes from one and 1 fragment from another
  // leave 1024.
  const Limits out{max_encoded, max_data, max_count, std::min(msg_intersect, capacity)};
  // Lowering the message limit to the capacity can take it below kBootstrapMaxRawDataBytes, so
  // valid inputs alone do not guarantee a valid result.
  if (base::Error err = Validate(out))
    return NewErrorWithCause(kConfigInvalid, err, "effective limits do not permit a legal fragment");
  return out;
}

}  // namespace orveldaemon::messagechannel
