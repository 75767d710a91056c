// Identity of backend requests: the routing headers of the desktop host
// (kept for the process), a fresh log id per request in "X-Kelvo-Logid",
// the log id of the answer, the suffixes error texts share, and 64-bit
// integers the backend sends as JSON numbers or decimal strings.
//
// Thread safety: the routing headers are process-wide and safe to set and
// read from any thread; requests work on a copy.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/http_header.h"
#include "base/result.h"

namespace orveldrive::backendreq {

inline constexpr std::string_view kLogIDHeader = "X-Kelvo-Logid";

// Replaces the process's routing headers by a copy of headers (nullopt
// clears them).
void SetRoutingHeaders(const std::optional<base::HeaderMap>& headers);
std::optional<base::HeaderMap> RoutingHeaders();

// Puts the routing headers on req (replacing its values of the same
// names), sets a new log id in "X-Kelvo-Logid" and returns that id.
std::string AttachLogID(base::Header& req, base::Clock& clock = base::SystemClock());

// 14 digits of the UTC time (yyyyMMddHHmmss) and 20 digits of 8 random
// bytes; if the random source fails, the 14 digits and 9 digits of the
// nanoseconds within the second.
std::string NewLogID(base::Clock& clock = base::SystemClock());

// The answer's "X-Kelvo-Logid" when there is an answer and the value is
// not empty; else fallback (the id that was sent).
std::string ResponseLogID(const base::Header* response, std::string_view fallback);

// "" or " logid=<id>".
std::string LogIDSuffix(std::string_view log_id);
// "" or ": response_body_bytes=<n>".
std::string BodySuffix(std::string_view body);
// "" or " req_body_bytes=<n>".
std::string RequestBodySuffix(std::string_view body);

// A JSON field that may be a number, a decimal string or null.
struct FlexInt64 {
  int64_t Value = 0;
  bool Set = false;

  // Decodes raw (one JSON value's text). On an error, or a value that is
  // not set (null, empty string), the field is left as it was.
  base::Error UnmarshalJSON(std::string_view raw);
  friend bool operator==(const FlexInt64&, const FlexInt64&) = default;
};

// null and "" give {0, not set}; a decimal string or a JSON integer gives
// {value, set}; anything else (a fraction, an exponent, out of range, not a
// number, a string that is not a decimal integer) is an error.
base::Result<FlexInt64> JSONInt64(std::string_view raw);

}  // namespace orveldrive::backendreq
