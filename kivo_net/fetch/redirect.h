// Redirect following and retries beneath the network limit. Every request
// the follower sends, the first and each redirected one, passes through
// the retry layer with its own retry budget.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_net/fetch/fetch.h"

namespace fetch {

inline constexpr int kMaxRedirects = 10;

// The next request of a redirect: its URL, method and whether the body
// goes along.
struct Hop {
  boost::urls::url url;
  std::string method;
  bool keep_body = false;
};

// The redirect step: nullopt when the response is final (not a redirect
// status, Location missing, not UTF-8, unresolvable or naming its host
// ambiguously, or a method-keeping redirect whose body could not be kept).
std::optional<Hop> NextHop(const boost::urls::url& current, std::string_view method, uint16_t status,
                           const std::optional<std::string>& location, bool body_kept);
// Whether a and b differ in scheme, host or port.
bool CrossOrigin(const boost::urls::url& a, const boost::urls::url& b);

// Follows at most kMaxRedirects redirects; an 11th fails with
// TooManyRedirect. NoFollowRedirect delivers the first 3xx as it is.
Service RedirectLayer(Service inner);

// Engine internal codes that allow a retry; empty unless filled.
struct RetryInternalCodes {
  std::shared_mutex mu;
  std::vector<int32_t> codes;
};
RetryInternalCodes& RetryInternalCode();

// Whether a failed request is sent again after `attempts` retries.
bool ShouldRetry(const Request& request, const base::Error& err, uint64_t attempts);
// Retries requests whose body is held in memory: by default twice on the
// engine's pre-connection failures (codes 1, 7, 9).
Service RetryLayer(Service inner);

}  // namespace fetch
