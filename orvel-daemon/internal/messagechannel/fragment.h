// The message-channel fragment: one slice of one logical message with the
// metadata to join, check and decode the message again. It is the payload
// of every daemon gateway frame; fragment.proto beside this file is its
// schema.
//
// The codec is written by hand and is stricter than generic protobuf
// parsing: required fields, no duplicates, fixed lengths, checked wire
// types. Encoding makes one allocation of the exact final size. A decoded
// fragment's `data` and `return_key` are views into the decoded payload,
// which must outlive them.
//
// Thread safety: pure functions over values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace orveldaemon::messagechannel {

enum class MessageEncoding : int32_t { kIdentity = 0, kZstd = 1 };
enum class ReturnKind : int32_t { kUnspecified = 0, kSyncResponse = 1, kStreamReturn = 2 };

// Wire names ("MESSAGE_ENCODING_IDENTITY", "RETURN_KIND_SYNC_RESPONSE", ...);
// nullopt for a value or name outside the enumeration.
std::optional<std::string_view> MessageEncodingName(int32_t v);
std::optional<MessageEncoding> MessageEncodingFromName(std::string_view name);
std::optional<std::string_view> ReturnKindName(int32_t v);
std::optional<ReturnKind> ReturnKindFromName(std::string_view name);

inline constexpr size_t kMessageIDLen = 16;
inline constexpr size_t kSHA256Len = 32;

struct Fragment {
  std::array<uint8_t, kMessageIDLen> message_id{};
  uint32_t index = 0;
  uint32_t count = 0;
  uint64_t total_bytes = 0;
  std::array<uint8_t, kSHA256Len> sha256{};
  // Kept as a signed 32-bit number: the decoder accepts any value that
  // fits, the receiver judges legality.
  int32_t encoding = 0;
  uint64_t message_bytes = 0;
  std::string_view data;
  int32_t return_kind = 0;
  std::string_view return_key;
  bool has_return_kind = false;
  bool has_return_key = false;

  bool HasReturnFields() const { return has_return_kind || has_return_key; }
};

// Encodes in field-number order; never fails.
std::string EncodeFragment(const Fragment& f);
// Decodes one payload; every error is a FRAGMENT_INVALID Error.
base::Result<Fragment> DecodeFragment(std::string_view payload);

// The pairing rule of the two return fields, then the route rules.
base::Error ValidateReturnFields(const Fragment& f);

// Size arithmetic; varint sizes take signed values sign-extended.
int64_t FragmentMetaOverhead(uint32_t index, uint32_t count, uint64_t total_bytes, int32_t encoding, uint64_t message_bytes);
int64_t FragmentEncodedMessageSize(uint32_t index, uint32_t count, uint64_t total_bytes, int32_t encoding,
                                   uint64_t message_bytes, int64_t data_len);
int64_t ReturnFieldsSize(int32_t kind, size_t key_len);
int64_t FragmentExactEncodedSize(const Fragment& f);

}  // namespace orveldaemon::messagechannel
