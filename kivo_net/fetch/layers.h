// The stack's own outer layers: request ids, the rate limiter, the
// whole-exchange (custom) and idle (dynamic) time-outs and the network
// limit. Each is a function from the inner service to a service.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kivo_net/fetch/fetch.h"
#include "kivo_net/ffi/config.h"

namespace fetch {

inline constexpr std::string_view kRequestIdHeader = "x-request-id";
inline constexpr std::string_view kRequestTimeoutHeader = "x-kivo-request-timeout";
inline constexpr std::string_view kBypassDynamicTimeoutHeader = "X-KivoNet-BypassDynamicTimeout";
inline constexpr base::Duration kIdleLimit = std::chrono::seconds(30);
inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(600);

// Every request leaves with one x-request-id header and the matching
// record among its extensions.
Service RequestIdLayer(Service inner);

// Request extension: the token-bucket rule of a request.
struct RateLimitRule {
  enum Kind { kByHost, kByUri, kByHeader, kByKey };
  Kind kind = kByHost;
  std::string arg;  // the header name of kByHeader, the key of kByKey
  uint64_t period_secs = 0;
  uint64_t capacity = 0;
};

// The bucket key of a request under its rule; nullopt: not limited.
std::optional<std::string> RateLimitKey(const RateLimitRule& rule, const Request& request);

// Token buckets keyed by text, shared by all fetches. A bucket keeps the
// numbers of the rule that made it; one whose period has passed since its
// last refill is dropped (its next use would refill it in full anyway).
class RateLimiter {
 public:
  explicit RateLimiter(base::Clock& clock) : clock_(clock) {}
  // Takes a token of the request's bucket: nil, or RateLimitError.
  base::Error Acquire(const Request& request);
  size_t buckets() const;

 private:
  struct Bucket {
    uint64_t capacity = 0;
    uint64_t tokens = 0;
    double rate = 0;
    base::Time last_refill;
    uint64_t period_secs = 0;
  };
  static bool PeriodPassed(const Bucket& b, base::Duration elapsed);
  void SweepLocked(base::Time now);

  base::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, Bucket> buckets_;
  base::Time last_sweep_{};
};

// Runs the rate limiter before inner; a refused request is never sent.
Service RateLimitLayer(Service inner, std::shared_ptr<RateLimiter> limiter);

// Removes every x-kivo-request-timeout value; the first one as whole
// seconds when it is an unsigned decimal of at most 2^64-1.
std::optional<uint64_t> TakeRequestTimeout(Request& request);

// One deadline for the whole exchange, to the last byte of the body.
Service CustomTimeoutLayer(Service inner, base::Clock& clock, base::Duration default_timeout = kDefaultTimeout);
// The 30 s idle limit between body frames of streamed uploads and of
// every response body, unless the bypass header is present.
Service DynamicTimeoutLayer(Service inner, base::Clock& clock);

// Asks the host's network-limit check once per fetch; NotReady without a
// configuration.
Service NetworkLimitLayer(Service inner, std::function<kivo_net::ffi::Config*()> config = kivo_net::ffi::GetConfig);

}  // namespace fetch
