// The message channel's error type and its classification helpers.
//
// Every error the channel raises itself is an `Error` node: a code first,
// then an optional message, then an optional cause ("CODE", "CODE: msg",
// "CODE: cause", "CODE: msg: cause"). `ErrorCode` and `HasCode` look at the
// first `Error` of a chain only: an `Error` wrapping another with a
// different code answers for its own code. (errcode::Of instead finds the
// first non-empty code of any kind.)
//
// Thread safety: immutable values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"

namespace orveldaemon::messagechannel {

using Code = std::string;

inline constexpr std::string_view kFrameTooLarge = "FRAME_TOO_LARGE";
inline constexpr std::string_view kFragmentInvalid = "FRAGMENT_INVALID";
inline constexpr std::string_view kFragmentConflict = "FRAGMENT_CONFLICT";
inline constexpr std::string_view kReassemblyTimeout = "REASSEMBLY_TIMEOUT";
inline constexpr std::string_view kReassemblyPartExpired = "REASSEMBLY_PART_EXPIRED";
inline constexpr std::string_view kReassemblyCapacityExceeded = "REASSEMBLY_CAPACITY_EXCEEDED";
inline constexpr std::string_view kReassemblyChecksumMismatch = "REASSEMBLY_CHECKSUM_MISMATCH";
inline constexpr std::string_view kReassemblyStoreUnavailable = "REASSEMBLY_STORE_UNAVAILABLE";
inline constexpr std::string_view kMessageDecodeFailed = "MESSAGE_DECODE_FAILED";
inline constexpr std::string_view kDecodeCapacityExceeded = "DECODE_CAPACITY_EXCEEDED";
inline constexpr std::string_view kSendCapacityExceeded = "SEND_CAPACITY_EXCEEDED";
inline constexpr std::string_view kConfigInvalid = "CONFIG_INVALID";
inline constexpr std::string_view kEncoderConfigInvariantFailure = "ENCODER_CONFIG_INVARIANT_FAILURE";
inline constexpr std::string_view kConnectionContextInvalid = "CONNECTION_CONTEXT_INVALID";

// The diagnostic name of a failed fragment send; no Error carries it.
inline constexpr std::string_view kSendFailed = "SEND_FAILED";

class Error : public base::ErrorNode {
 public:
  Error(std::string_view code, std::string msg, base::Error cause);
  const std::string& msg() const { return msg_; }
  const base::Error& cause() const { return cause_; }

 private:
  std::string msg_;
  base::Error cause_;
};

base::Error NewError(std::string_view code, std::string msg);
base::Error NewErrorWithCause(std::string_view code, base::Error cause, std::string msg);

template <class... Args>
base::Error Errorf(std::string_view code, fmt::format_string<Args...> f, Args&&... args) {
  return NewError(code, fmt::format(f, std::forward<Args>(args)...));
}

// The code of the first Error in the chain (the error itself first).
std::optional<Code> ErrorCode(const base::Error& err);
// Whether the first Error in the chain has this code; false for nil.
bool HasCode(const base::Error& err, std::string_view code);

// A name that is safe to log where the full text is not: the code of the
// first Error, else "SEND_FAILED" for a failed fragment send, else none.
std::optional<std::string> SafeDiagnostic(const base::Error& err);

// A message id as 32 lower-case hexadecimal digits.
std::string MessageIDHex(const std::array<uint8_t, 16>& id);

// A fragment the transport failed to send. Not an Error; unwrapping gives
// the cause. Text: "messagechannel: send fragment <index>/<count>
// (messageID <32 hex digits>): <cause>".
class SendFailure : public base::ErrorNode {
 public:
  SendFailure(int64_t index, uint32_t count, const std::array<uint8_t, 16>& message_id, base::Error cause);
  int64_t index() const { return index_; }
  uint32_t count() const { return count_; }
  const std::array<uint8_t, 16>& message_id() const { return message_id_; }

 private:
  int64_t index_;
  uint32_t count_;
  std::array<uint8_t, 16> message_id_;
};

}  // namespace orveldaemon::messagechannel
