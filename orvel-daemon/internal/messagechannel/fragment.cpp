/*
 * Converts fragments to and from their protobuf wire form and computes the encoded size in
 * advance. Decoding is one loop that reads a tag, then either skips an unknown field or hands a
 * known one to DecodeField, consuming the input view from the front. Low-level readers return bare
 * wire faults, and the layer above wraps them with the field name and FRAGMENT_INVALID. The
 * encoder and the size functions describe the same layout separately, so they must change
 * together.
 */
#include "orvel-daemon/internal/messagechannel/fragment.h"

#include <cstring>
#include <vector>

#include "base/protowire.h"
#include "base/sentinel.h"
#include "orvel-daemon/internal/messagechannel/errors.h"
#include "orvel-daemon/internal/messagechannel/route.h"

namespace orveldaemon::messagechannel {

namespace pw = base::protowire;

namespace {

// Faults of the wire itself, kept as the cause of the decoder's errors.
const base::Error ErrWireTruncated = base::NewSentinel("messagechannel: unexpected end of fragment");
const base::Error ErrWireVarintOverflow = base::NewSentinel("messagechannel: varint overflows 64 bits");
const base::Error ErrWireFieldNumber = base::NewSentinel("messagechannel: invalid field number");
const base::Error ErrWireReserved = base::NewSentinel("messagechannel: reserved wire type");
const base::Error ErrWireEndGroup = base::NewSentinel("messagechannel: unmatched end-group marker");
const base::Error ErrWireGroupDepth = base::NewSentinel("messagechannel: groups nested too deeply");

constexpr int kMaxGroupDepth = 10000;
// Bounds both the field numbers in ReadTag and the two enum fields in DecodeField.
constexpr uint64_t kMaxInt32 = 2147483647;
constexpr uint64_t kMaxUint32 = 4294967295;

// A negative enum value becomes a 64-bit number with the high bits set, so -1 takes ten varint
// bytes, as protobuf writes a negative int32.
uint64_t SignExtend(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

// Call this with a real fault only: kNone would come out as an overflow.
base::Error Fault(pw::ReadFault f) { return f == pw::ReadFault::kTruncated ? ErrWireTruncated : ErrWireVarintOverflow; }

base::Error Invalid(std::string msg, base::Error cause = {}) {
  return cause ? NewErrorWithCause(kFragmentInvalid, std::move(cause), std::move(msg)) : NewError(kFragmentInvalid, std::move(msg));
}

// Reads a tag; nil on success.
base::Error ReadTag(std::string_view& in, uint64_t& field, uint64_t& wt) {
  uint64_t tag = 0;
  if (pw::ReadFault f = pw::ReadVarint(in, tag); f != pw::ReadFault::kNone) return Fault(f);
  // Tag 0x5A is 90: 90 >> 3 gives field 11, and 90 & 7 gives wire type 2.
  field = tag >> 3;
  wt = tag & 7;
  if (field == 0 || field > kMaxInt32) return ErrWireFieldNumber;
  return {};
}

// Skips the value of one field whose tag has been read, groups included.
base::Error SkipValue(std::string_view& in, uint64_t field, uint64_t wt) {
  // Open groups are kept in a list rather than by recursion, so nested input costs heap, up to
  // kMaxGroupDepth entries, and not call stack.
  std::vector<uint64_t> open_groups;
  for (;;) {
    switch (wt) {
      case 0: {
        uint64_t v;
        if (pw::ReadFault f = pw::ReadVarint(in, v); f != pw::ReadFault::kNone) return Fault(f);
        break;
      }
      case 1:
      case 5: {
        const size_t n = wt == 1 ? 8 : 4;
        if (in.size() < n) return ErrWireTruncated;
        in.remove_prefix(n);
        break;
      }
      case 2: {
        std::string_view b;
        if (pw::ReadFault f = pw::ReadBytes(in, b); f != pw::ReadFault::kNone) return Fault(f);
        break;
      }
      case 3:
        if (open_groups.size() >= kMaxGroupDepth) return ErrWireGroupDepth;
        open_groups.push_back(field);
        break;
      case 4:
        // An end marker must carry the number of the innermost open group: after 0x5B opens group
        // 11, 0x64 would close group 12 and is refused.
        if (open_groups.empty() || open_groups.back() != field) return ErrWireEndGroup;
        open_groups.pop_back();
        break;
      default:
        return ErrWireReserved;
    }
    // With no group open the value is complete, which for a plain field is after one round.
    // Otherwise the next tag inside the group is read and its value goes through the same switch.
    if (open_groups.empty()) return {};
    if (in.empty()) return ErrWireTruncated;
    if (base::Error err = ReadTag(in, field, wt)) return err;
  }
}

// Indexed by field number. Only 1 to 10 get here: ReadTag refuses 0, and DecodeFragment skips
// larger numbers.
const char* const kFieldNames[] = {"",     "message_id",       "index",         "count",       "total_bytes", "sha256",
                                   "data", "message_encoding", "message_bytes", "return_kind", "return_key"};

base::Error WantType(uint64_t field, uint64_t wt, uint64_t want) {
  if (wt == want) return {};
  return Invalid(fmt::format("{} has wire type {}, want {}", kFieldNames[field], wt, want == 0 ? "varint" : "bytes"));
}

base::Error ConsumeVarint(std::string_view& in, uint64_t field, uint64_t wt, uint64_t& v) {
  if (base::Error err = WantType(field, wt, 0)) return err;
  if (pw::ReadFault f = pw::ReadVarint(in, v); f != pw::ReadFault::kNone)
    return Invalid(fmt::format("consume {}", kFieldNames[field]), Fault(f));
  return {};
}

base::Error ConsumeBounded(std::string_view& in, uint64_t field, uint64_t wt, uint64_t bound, const char* type, uint64_t& v) {
  if (base::Error err = ConsumeVarint(in, field, wt, v)) return err;
  if (v > bound) return Invalid(fmt::format("{} value {} exceeds {}", kFieldNames[field], v, type));
  return {};
}

base::Error ConsumeLengthDelimited(std::string_view& in, uint64_t field, uint64_t wt, std::string_view& out) {
  if (base::Error err = WantType(field, wt, 2)) return err;
  if (pw::ReadFault f = pw::ReadBytes(in, out); f != pw::ReadFault::kNone)
    return Invalid(fmt::format("consume {}", kFieldNames[field]), Fault(f));
  return {};
}

template <size_t N>
base::Error ConsumeFixedBytes(std::string_view& in, uint64_t field, uint64_t wt, std::array<uint8_t, N>& out) {
  std::string_view b;
  if (base::Error err = ConsumeLengthDelimited(in, field, wt, b)) return err;
  // This check must come before the copy, which takes N bytes from the input whatever its length.
  if (b.size() != N) return Invalid(fmt::format("{} length {}, want {}", kFieldNames[field], b.size(), N));
  std::memcpy(out.data(), b.data(), N);
  return {};
}

base::Error DecodeField(std::string_view& in, uint64_t field, uint64_t wt, Fragment& f) {
  uint64_t v = 0;
  switch (field) {
    case 1: return ConsumeFixedBytes(in, field, wt, f.message_id);
    case 2:
    case 3: {
      base::Error err = ConsumeBounded(in, field, wt, kMaxUint32, "uint32", v);
      (field == 2 ? f.index : f.count) = static_cast<uint32_t>(v);
      return err;
    }
    case 4: {
      base::Error err = ConsumeVarint(in, field, wt, v);
      f.total_bytes = v;
      return err;
    }
    case 5: return ConsumeFixedBytes(in, field, wt, f.sha256);
    case 6: return ConsumeLengthDelimited(in, field, wt, f.data);
    case 7:
    case 9: {
      base::Error err = ConsumeBounded(in, field, wt, kMaxInt32, "int32", v);
      (field == 7 ? f.encoding : f.return_kind) = static_cast<int32_t>(v);
      return err;
    }
    case 8: {
      base::Error err = ConsumeVarint(in, field, wt, v);
      f.message_bytes = v;
      return err;
    }
    // Field 10, the last number the caller lets through.
    default: return ConsumeLengthDelimited(in, field, wt, f.return_key);
  }
}

// The tag is a single byte, which suffices for field numbers up to 15: field 10 with wire type 2
// is 10 << 3 | 2 = 0x52.
void PutBytes(std::string& out, char tag, std::string_view b) {
  out.push_back(tag);
  pw::AppendBytes(out, b);
}

void PutVarint(std::string& out, char tag, uint64_t v) {
  out.push_back(tag);
  pw::AppendVarint(out, v);
}

std::string_view View(const auto& arr) { return {reinterpret_cast<const char*>(arr.data()), arr.size()}; }

}  // namespace

std::optional<std::string_view> MessageEncodingName(int32_t v) {
  switch (v) {
    case 0: return "MESSAGE_ENCODING_IDENTITY";
    case 1: return "MESSAGE_ENCODING_ZSTD";
    default: return std::nullopt;
  }
}

std::optional<MessageEncoding> MessageEncodingFromName(std::string_view name) {
  if (name == "MESSAGE_ENCODING_IDENTITY") return MessageEncoding::kIdentity;
  if (name == "MESSAGE_ENCODING_ZSTD") return MessageEncoding::kZstd;
  return std::nullopt;
}

std::optional<std::string_view> ReturnKindName(int32_t v) {
  switch (v) {
    case 0: return "RETURN_KIND_UNSPECIFIED";
    case 1: return "RETURN_KIND_SYNC_RESPONSE";
    case 2: return "RETURN_KIND_STREAM_RETURN";
    default: return std::nullopt;
  }
}

std::optional<ReturnKind> ReturnKindFromName(std::string_view name) {
  // The bound 2 is the highest ReturnKind value; a new kind must raise it, or its name will not be
  // found.
  for (int32_t v = 0; v <= 2; ++v) {
    if (ReturnKindName(v) == name) return static_cast<ReturnKind>(v);
  }
  return std::nullopt;
}

int64_t FragmentMetaOverhead(uint32_t index, uint32_t count, uint64_t total_bytes, int32_t encoding, uint64_t message_bytes) {
  // The 58 fixed bytes are 18 for message_id (tag, length, 16), 34 for sha256 (tag, length, 32)
  // and one tag each for index, count, total_bytes, data, encoding and message_bytes. The length
  // and content of data are left to FragmentEncodedMessageSize. With five one-byte varints the
  // result is 63; a length byte and 3 bytes of data bring the message to 67.
  return 58 + pw::VarintSize(index) + pw::VarintSize(count) + pw::VarintSize(total_bytes) + pw::VarintSize(SignExtend(encoding)) +
         pw::VarintSize(message_bytes);
}

int64_t FragmentEncodedMessageSize(uint32_t index, uint32_t count, uint64_t total_bytes, int32_t encoding,
                                   uint64_t message_bytes, int64_t data_len) {
  return FragmentMetaOverhead(index, count, total_bytes, encoding, message_bytes) + pw::VarintSize(static_cast<uint64_t>(data_len)) +
         data_len;
}

int64_t ReturnFieldsSize(int32_t kind, size_t key_len) {
  return 2 + pw::VarintSize(SignExtend(kind)) + pw::VarintSize(key_len) + static_cast<int64_t>(key_len);
}

int64_t FragmentExactEncodedSize(const Fragment& f) {
  int64_t n = FragmentEncodedMessageSize(f.index, f.count, f.total_bytes, f.encoding, f.message_bytes,
                                         static_cast<int64_t>(f.data.size()));
  // Must test the same condition as EncodeFragment, where one flag alone writes both fields.
  if (f.HasReturnFields()) n += ReturnFieldsSize(f.return_kind, f.return_key.size());
  return n;
}

std::string EncodeFragment(const Fragment& f) {
  std::string out;
  // FragmentExactEncodedSize must follow any change to the fields written below; a size too small
  // would cost another allocation.
  out.reserve(static_cast<size_t>(FragmentExactEncodedSize(f)));
  PutBytes(out, 0x0A, View(f.message_id));
  PutVarint(out, 0x10, f.index);
  PutVarint(out, 0x18, f.count);
  PutVarint(out, 0x20, f.total_bytes);
  PutBytes(out, 0x2A, View(f.sha256));
  PutBytes(out, 0x32, f.data);
  PutVarint(out, 0x38, SignExtend(f.encoding));
  PutVarint(out, 0x40, f.message_bytes);
  if (f.HasReturnFields()) {
    PutVarint(out, 0x48, SignExtend(f.return_kind));
    PutBytes(out, 0x52, f.return_key);
  }
  return out;
}

base::Result<Fragment> DecodeFragment(std::string_view in) {
  Fragment f;
  uint32_t present = 0;
  while (!in.empty()) {
    uint64_t field = 0, wt = 0;
    if (base::Error err = ReadTag(in, field, wt)) return Invalid("consume tag", err);
    // Unknown fields set no bit in present, so they may repeat.
    if (field > 10) {
      if (base::Error err = SkipValue(in, field, wt)) return Invalid(fmt::format("skip unknown field {}", field), err);
      continue;
    }
    if (base::Error err = DecodeField(in, field, wt, f)) return err;
    // Field n owns bit n - 1, so fields 1 to 8 fill the mask 0xFF and the return fields use bits 8
    // and 9. The value is decoded before the duplicate test, so a malformed repeat reports its own
    // fault.
    const uint32_t bit = 1u << (field - 1);
    if (present & bit) return Invalid(fmt::format("duplicate field {}", field));
    present |= bit;
  }
  if ((present & 0xFF) != 0xFF) return Invalid(fmt::format("fragment missing required fields (present bitmask 0b{:08b})", present & 0xFF));
  f.has_return_kind = present & (1u << 8);
  f.has_return_key = present & (1u << 9);
  return f;
}

base::Error ValidateReturnFields(const Fragment& f) {
  if (!f.has_return_kind && !f.has_return_key) return {};
  // With only one field present the other still holds its default, so the pair is settled before
  // the values are judged.
  if (f.has_return_kind != f.has_return_key) return Invalid("return_kind and return_key must be present as a pair");
  return ValidateReturnFields(f.return_kind, f.return_key);
}

}  // namespace orveldaemon::messagechannel
