// The incoming-message policy of a pooled server connection and the
// progress tokens of pool calls.
//
// A pooled server may speak only when spoken to: during start-up only the
// answers to the client's own requests pass; during a call, that call's
// response and "notifications/progress" for the call's token before the
// response; between calls nothing. The first violation is final.
//
// Thread safety: an IncomingPolicy may be used from any thread (the
// session's reader validates while call tasks move the phases).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/result.h"
#include "orvel-daemon/internal/mcp/session/pending.h"

namespace orveldaemon::plugin::requestpool {

extern const base::Error ErrUnexpectedIncoming;       // "plugin request backend: unexpected server message"
extern const base::Error ErrIncomingPolicyState;      // "plugin request backend: invalid incoming policy state"
extern const base::Error ErrUnsupportedProgressToken; // "plugin request backend: progress token must be a string or integer"

inline constexpr size_t kMaxNumericProgressTokenBytes = 64;

// A progress-token value as a caller hands it: none, a text or a signed
// integer is a token; unsigned and floating-point numbers and booleans are
// refused.
using ProgressTokenValue = std::variant<std::monostate, std::string, int64_t, int32_t, uint64_t, double, bool>;

struct ProgressToken {
  bool valid = false;
  std::string text;
  int64_t number = 0;
  bool is_text = false;

  friend bool operator==(const ProgressToken&, const ProgressToken&) = default;
  // A "notifications/progress" params object for this token.
  bool Matches(std::string_view params) const;
};

base::Result<ProgressToken> ProgressTokenFromValue(const ProgressTokenValue& value);
// From the JSON text of a "progressToken" member: a JSON string, or an
// exact integer in the int64 range written in at most 64 bytes (1.0 and
// 1e2 are 1 and 100). Never goes through a double.
base::Result<ProgressToken> ProgressTokenFromJSON(std::string_view raw);
// A JSON number (not null, not a text).
bool ValidProgress(std::string_view raw);

enum class IncomingPhase : uint8_t { kStartup = 0, kIdle = 1, kActive = 2, kRejected = 3 };

class IncomingPolicy {
 public:
  base::Error Validate(const mcp::session::IncomingMessage& msg);
  base::Error FinishStartup();
  base::Error BeginCall(const ProgressTokenValue& token);
  base::Error FinishCall();

  IncomingPhase phase() const;

 private:
  base::Error RejectLocked();
  base::Error TransitionErrorLocked(std::string_view operation) const;

  mutable std::mutex mu_;
  IncomingPhase phase_ = IncomingPhase::kStartup;
  ProgressToken progress_;
  bool response_seen_ = false;
  base::Error rejection_;
};

}  // namespace orveldaemon::plugin::requestpool
