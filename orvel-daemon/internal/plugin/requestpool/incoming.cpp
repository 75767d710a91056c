/*
 * Decides whether a message from a pooled server may pass, and turns progress tokens into one
 * comparable form. BeginCall stores the caller's token through ProgressTokenFromValue; Validate
 * later compares it with the token in a progress notification, read through ProgressTokenFromJSON.
 * The phase runs from start-up to idle, then between idle and active with each call, and a
 * violation moves it to rejected for good. The phase, token, response flag and stored rejection
 * change together under mu_.
 */
#include "orvel-daemon/internal/plugin/requestpool/incoming.h"

#include <fmt/format.h>

#include <limits>

#include "base/json.h"
#include "base/sentinel.h"

namespace orveldaemon::plugin::requestpool {

const base::Error ErrUnexpectedIncoming = base::NewSentinel("plugin request backend: unexpected server message");
const base::Error ErrIncomingPolicyState = base::NewSentinel("plugin request backend: invalid incoming policy state");
const base::Error ErrUnsupportedProgressToken =
    base::NewSentinel("plugin request backend: progress token must be a string or integer");

namespace {

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

// The exact value of a JSON number text when it is an integer in the int64
// range. The number is read as digits × 10^exponent in integer arithmetic.
std::optional<int64_t> ExactInteger(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && s[i] == '-') negative = true, ++i;
  if (i >= s.size() || !Digit(s[i])) return std::nullopt;
  // JSON forbids leading zeros, so 01 is refused while 0 and 0.5 get past this test.
  if (s[i] == '0' && i + 1 < s.size() && Digit(s[i + 1])) return std::nullopt;  // leading zero
  std::string digits;
  while (i < s.size() && Digit(s[i])) digits += s[i++];
  int64_t exponent = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !Digit(s[i])) return std::nullopt;
    while (i < s.size() && Digit(s[i])) digits += s[i++], --exponent;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i] == '-', ++i;
    if (i >= s.size() || !Digit(s[i])) return std::nullopt;
    int64_t e = 0;
    while (i < s.size() && Digit(s[i])) {
      e = e * 10 + (s[i++] - '0');
      // Capping cannot change a result for callers that limit the text to 64 bytes: with so few
      // digits, an exponent near 1000 either way is out of range or leaves a fraction.
      if (e > 1000) e = 1000;  // far past any int64; keeps the sum bounded
    }
    exponent += exp_negative ? -e : e;
  }
  if (i != s.size()) return std::nullopt;

  size_t first = digits.find_first_not_of('0');
  // Zero must leave here, since 0e999 would otherwise fail the digit count below.
  if (first == std::string::npos) return 0;  // zero, whatever the exponent
  // The first digit is now nonzero, so the loop that strips trailing zeros stops before the string
  // is empty. For 2500e-2 it removes two zeros and ends with 25 and exponent 0.
  digits.erase(0, first);
  while (exponent < 0 && digits.back() == '0') digits.pop_back(), ++exponent;
  if (exponent < 0) return std::nullopt;  // a fraction remains
  // The largest int64 has 19 digits, so a longer number cannot fit. The test also bounds the zeros
  // appended next: 1e2 has 1 + 2 = 3 digits and becomes 100.
  if (static_cast<int64_t>(digits.size()) + exponent > 19) return std::nullopt;
  digits.append(static_cast<size_t>(exponent), '0');
  unsigned __int128 v = 0;
  for (char c : digits) v = v * 10 + static_cast<unsigned>(c - '0');
  const unsigned __int128 max_pos = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // The negative range reaches one further than the positive. Negation happens in 128 bits
    // because the magnitude of the lowest int64 does not fit in an int64.
    if (v > max_pos + 1) return std::nullopt;
    return static_cast<int64_t>(-static_cast<__int128>(v));
  }
  if (v > max_pos) return std::nullopt;
  return static_cast<int64_t>(v);
}

// The indexes follow the order of alternatives in ProgressTokenValue and must change with it. The
// accepted alternatives return before this is called.
const char* TypeName(const ProgressTokenValue& v) {
  switch (v.index()) {
    case 4: return "uint64_t";
    case 5: return "double";
    case 6: return "bool";
  }
  return "unknown";
}

}  // namespace

base::Result<ProgressToken> ProgressTokenFromValue(const ProgressTokenValue& value) {
  ProgressToken t;
  // No token is a success with valid false: the call may run, but Matches then refuses all
  // progress for it.
  if (std::holds_alternative<std::monostate>(value)) return t;
  if (auto* s = std::get_if<std::string>(&value)) {
    t.valid = true, t.is_text = true, t.text = *s;
    return t;
  }
  if (auto* n = std::get_if<int64_t>(&value)) {
    t.valid = true, t.number = *n;
    return t;
  }
  if (auto* n = std::get_if<int32_t>(&value)) {
    t.valid = true, t.number = *n;
    return t;
  }
  // The sentinel is wrapped with the type name, so callers should test with base::Is rather than
  // equality.
  return base::Errorf("{}: {}", ErrUnsupportedProgressToken, TypeName(value));
}

base::Result<ProgressToken> ProgressTokenFromJSON(std::string_view raw) {
  raw = TrimSpace(raw);
  if (raw.empty()) return ErrUnsupportedProgressToken;
  ProgressToken t;
  // Text goes through the parser so that escapes are decoded and compare equal to the caller's
  // plain string. The byte limit below applies to numbers alone.
  if (raw.front() == '"') {
    auto parsed = base::ParseJSON(raw);
    if (!parsed.ok()) return base::Join({ErrUnsupportedProgressToken, parsed.error()});
    if (!parsed->is_string()) return ErrUnsupportedProgressToken;
    t.valid = true, t.is_text = true, t.text = parsed->get<std::string>();
    return t;
  }
  if (raw.size() > kMaxNumericProgressTokenBytes) return ErrUnsupportedProgressToken;
  auto n = ExactInteger(raw);
  if (!n) return ErrUnsupportedProgressToken;
  t.valid = true, t.number = *n;
  return t;
}

bool ValidProgress(std::string_view raw) {
  raw = TrimSpace(raw);
  if (raw.empty() || raw == "null") return false;
  auto parsed = base::ParseJSON(raw);
  return parsed.ok() && parsed->is_number();
}

// Works on the raw member text, so a numeric token reaches ExactInteger with its digits intact. If
// a key comes up twice in the list, the later one counts. The defaulted comparison includes
// is_text, which keeps the text "7" apart from the number 7.
bool ProgressToken::Matches(std::string_view params) const {
  if (!valid) return false;
  auto members = base::RawObjectMembers(params.empty() ? std::string_view("null") : params);
  if (!members.ok()) return false;
  std::optional<std::string_view> progress, token;
  for (const auto& m : *members) {
    if (m.key == "progress") progress = m.raw;
    if (m.key == "progressToken") token = m.raw;
  }
  if (!progress || !token || !ValidProgress(*progress)) return false;
  auto got = ProgressTokenFromJSON(*token);
  return got.ok() && *got == *this;
}

IncomingPhase IncomingPolicy::phase() const {
  std::lock_guard<std::mutex> lock(mu_);
  return phase_;
}

// The caller must hold mu_. Repeated calls keep the stored error, and the token is dropped because
// no later message can match it.
base::Error IncomingPolicy::RejectLocked() {
  if (phase_ != IncomingPhase::kRejected) {
    phase_ = IncomingPhase::kRejected;
    progress_ = {};
    response_seen_ = false;
    rejection_ = ErrUnexpectedIncoming;
  }
  return rejection_;
}

base::Error IncomingPolicy::TransitionErrorLocked(std::string_view operation) const {
  base::Error err = base::Errorf("{}: {} from phase {}", ErrIncomingPolicyState, operation, static_cast<int>(phase_));
  // Joining the stored rejection lets base::Is find ErrUnexpectedIncoming, which StartWorker
  // relies on to seal the connection.
  if (rejection_) return base::Join({err, rejection_});
  return err;
}

// An empty error means the message passes; a refusal also changes the phase, so this is more than
// a query.
base::Error IncomingPolicy::Validate(const mcp::session::IncomingMessage& msg) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto* response = std::get_if<jsonrpc2::Response>(&msg.message);
  switch (phase_) {
    case IncomingPhase::kStartup:
      if (response && msg.matched_outgoing && !msg.matched_pending) return {};
      return RejectLocked();
    case IncomingPhase::kActive:
      if (response) {
        if (!msg.matched_pending) return RejectLocked();
        // The response does not end the call. The phase stays active until FinishCall, but
        // progress is refused from here on.
        response_seen_ = true;
        return {};
      } else {
        const auto& req = std::get<jsonrpc2::Request>(msg.message);
        if (!req.IsCall() && req.method == "notifications/progress" && !response_seen_ && progress_.Matches(req.params)) {
          return {};
        }
        return RejectLocked();
      }
    case IncomingPhase::kRejected:
      return rejection_;
    case IncomingPhase::kIdle:
      break;
  }
  return RejectLocked();
}

base::Error IncomingPolicy::FinishStartup() {
  std::lock_guard<std::mutex> lock(mu_);
  if (phase_ != IncomingPhase::kStartup) return TransitionErrorLocked("finish startup");
  phase_ = IncomingPhase::kIdle;
  return {};
}

base::Error IncomingPolicy::BeginCall(const ProgressTokenValue& value) {
  // Converting before the phase is touched means a refused token leaves the policy idle and ready
  // for another call.
  auto token = ProgressTokenFromValue(value);
  if (!token.ok()) return token.error();
  std::lock_guard<std::mutex> lock(mu_);
  if (phase_ != IncomingPhase::kIdle) return TransitionErrorLocked("begin call");
  phase_ = IncomingPhase::kActive;
  progress_ = *token;
  response_seen_ = false;
  return {};
}

// After a rejection this returns the joined error, which FinishPublished hands on as the worker's
// verdict.
base::Error IncomingPolicy::FinishCall() {
  std::lock_guard<std::mutex> lock(mu_);
  if (phase_ != IncomingPhase::kActive) return TransitionErrorLocked("finish call");
  phase_ = IncomingPhase::kIdle;
  progress_ = {};
  response_seen_ = false;
  return {};
}

}  // namespace orveldaemon::plugin::requestpool
