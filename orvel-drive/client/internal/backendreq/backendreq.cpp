/*
 * Stamps outgoing requests with routing headers and a log id, and decodes integers that arrive as
 * JSON numbers or strings. AttachLogID takes a snapshot of the process-wide headers under a shared
 * lock, applies it, and sets the id from NewLogID last. JSONInt64 does the decoding, with
 * ParseDecimal for strings, and FlexInt64 stores the result only if a value was present.
 */
#include "orvel-drive/client/internal/backendreq/backendreq.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>
#include <limits>
#include <shared_mutex>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"

namespace orveldrive::backendreq {
namespace {

std::shared_mutex routing_mu;
// Built on first use; read or write the returned reference only while holding routing_mu.
std::optional<base::HeaderMap>& Routing() {
  static std::optional<base::HeaderMap> headers;
  return headers;
}

// gmtime_r counts years from 1900 and months from 0, hence the offsets. 1700000000 s gives
// 20231114221320.
std::string UTCStamp(base::Time now) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// strconv-style decimal parse: optional sign, digits only.
base::Result<int64_t> ParseDecimal(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool syntax_ok = !digits.empty();
  for (char c : digits) syntax_ok = syntax_ok && c >= '0' && c <= '9';
  if (!syntax_ok) return base::Errorf("parse int64 {}: invalid syntax", base::Quote(s));
  int64_t v = 0;
  // from_chars accepts a leading '-' but not '+', so a plus is skipped. s[0] exists because an
  // empty s was refused above, as was "+-7".
  const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
  auto [ptr, ec] = std::from_chars(begin, s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return base::Errorf("parse int64 {}: value out of range", base::Quote(s));
  if (ec != std::errc() || ptr != s.data() + s.size()) return base::Errorf("parse int64 {}: invalid syntax", base::Quote(s));
  return v;
}

}  // namespace

void SetRoutingHeaders(const std::optional<base::HeaderMap>& headers) {
  // Copied before locking, which keeps the exclusive section short.
  std::optional<base::HeaderMap> copy = headers;
  std::unique_lock<std::shared_mutex> lock(routing_mu);
  Routing() = std::move(copy);
}

std::optional<base::HeaderMap> RoutingHeaders() {
  std::shared_lock<std::shared_mutex> lock(routing_mu);
  // The copy is made before the lock is released.
  return Routing();
}

std::string AttachLogID(base::Header& req, base::Clock& clock) {
  if (std::optional<base::HeaderMap> routing = RoutingHeaders()) {
    for (const auto& [name, values] : *routing) {
      // Deleting first replaces the caller's values, while Add keeps several routing values of one
      // name.
      req.Del(name);
      for (const std::string& v : values) req.Add(name, v);
    }
  }
  std::string id = NewLogID(clock);
  // Comes after the routing headers, so one of the same name cannot replace the fresh id.
  req.Set(kLogIDHeader, id);
  return id;
}

std::string NewLogID(base::Clock& clock) {
  base::Time now = clock.Now();
  std::string stamp = UTCStamp(now);
  auto bytes = base::RandomBytes(8);
  if (!bytes || bytes->size() != 8) {
    auto ns = (now.time_since_epoch() % std::chrono::seconds(1)).count();
    // The remainder is negative for times before 1970: -5 becomes 999999995.
    if (ns < 0) ns += 1'000'000'000;
    return fmt::format("{}{:09}", stamp, ns);
  }
  uint64_t v = 0;
  for (unsigned char b : *bytes) v = (v << 8) | b;
  // The largest 64-bit value has 20 digits, so padding to 20 gives a fixed length of 34.
  return fmt::format("{}{:020}", stamp, v);
}

std::string ResponseLogID(const base::Header* response, std::string_view fallback) {
  if (response) {
    std::string id = response->Get(kLogIDHeader);
    if (!id.empty()) return id;
  }
  return std::string(fallback);
}

std::string LogIDSuffix(std::string_view log_id) {
  return log_id.empty() ? std::string() : fmt::format(" logid={}", log_id);
}

std::string BodySuffix(std::string_view body) {
  return body.empty() ? std::string() : fmt::format(": response_body_bytes={}", body.size());
}

std::string RequestBodySuffix(std::string_view body) {
  return body.empty() ? std::string() : fmt::format(" req_body_bytes={}", body.size());
}

base::Result<FlexInt64> JSONInt64(std::string_view raw) {
  if (raw == "null") return FlexInt64{};
  auto parsed = base::ParseJSON(raw);
  if (!parsed) return parsed.error();
  const base::json& v = *parsed;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.empty()) return FlexInt64{};
    BASE_TRY(int64_t n, ParseDecimal(s));
    return FlexInt64{n, true};
  }
  // Tested before is_number_integer, which is also true for unsigned values; without the range
  // check, 9223372036854775808 would turn negative.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return base::Errorf("json: cannot unmarshal number {} into int64", std::string(raw));
    }
    return FlexInt64{static_cast<int64_t>(v.get<uint64_t>()), true};
  }
  if (v.is_number_integer()) return FlexInt64{v.get<int64_t>(), true};
  // Fractions and exponents end here too, since 1e3 parses as a floating-point number.
  return base::Errorf("json: cannot unmarshal {} {} into int64", v.type_name(), std::string(raw));
}

base::Error FlexInt64::UnmarshalJSON(std::string_view raw) {
  auto r = JSONInt64(raw);
  if (!r) return r.error();
  if (r->Set) *this = *r;
  return {};
}

}  // namespace orveldrive::backendreq
