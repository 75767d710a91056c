/*
 * Builds the text of channel errors once, at construction, and classifies finished error chains.
 * The factories and both constructors hand the cause to the base node, and base::As follows those
 * links when a chain is classified. A code is therefore found through outer wrappers, and the text
 * is never parsed for it.
 */
#include "orvel-daemon/internal/messagechannel/errors.h"

namespace orveldaemon::messagechannel {

namespace {

std::string ErrorText(std::string_view code, const std::string& msg, const base::Error& cause) {
  std::string t(code);
  if (!msg.empty()) t += ": " + msg;
  if (cause) t += ": " + cause.text();
  return t;
}

}  // namespace

std::string MessageIDHex(const std::array<uint8_t, 16>& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(32);
  for (uint8_t b : id) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

// The base node is initialised before the members, so ErrorText reads msg and cause before either
// is moved into its member.
Error::Error(std::string_view code, std::string msg, base::Error cause)
    : base::ErrorNode(ErrorText(code, msg, cause), std::string(code), {cause}), msg_(std::move(msg)), cause_(std::move(cause)) {}

base::Error NewError(std::string_view code, std::string msg) { return base::MakeError<Error>(code, std::move(msg), base::Error()); }

base::Error NewErrorWithCause(std::string_view code, base::Error cause, std::string msg) {
  return base::MakeError<Error>(code, std::move(msg), std::move(cause));
}

std::optional<Code> ErrorCode(const base::Error& err) {
  if (const Error* e = base::As<Error>(err)) return e->code();
  return std::nullopt;
}

bool HasCode(const base::Error& err, std::string_view code) {
  auto c = ErrorCode(err);
  return c && *c == code;
}

std::optional<std::string> SafeDiagnostic(const base::Error& err) {
  // The code is tried first, so a SendFailure caused by a FRAME_TOO_LARGE Error gives
  // FRAME_TOO_LARGE, not SEND_FAILED.
  if (auto c = ErrorCode(err)) return *c;
  if (base::As<SendFailure>(err)) return std::string(kSendFailed);
  return std::nullopt;
}

// The empty code lets a search for the first non-empty code go on to the cause.
SendFailure::SendFailure(int64_t index, uint32_t count, const std::array<uint8_t, 16>& message_id, base::Error cause)
    : base::ErrorNode(fmt::format("messagechannel: send fragment {}/{} (messageID {}): {}", index, count, MessageIDHex(message_id), cause),
                      "", {cause}),
      index_(index),
      count_(count),
      message_id_(message_id) {}

}  // namespace orveldaemon::messagechannel
