// The process-wide HTTP client of the fetch exports: per request a new chain
// of the stack's layers over the engine backend, sharing the client's rule
// list and rate-limit buckets.
#pragma once

#include <memory>
#include <string_view>

#include "kivo_net/fetch/cloud_config.h"
#include "kivo_net/fetch/fetch.h"
#include "kivo_net/fetch/layers.h"

namespace fetch {

// Values of these request headers are shown as Sensitive in diagnostic
// output (and still sent). The per-request proxy header carries a password.
inline constexpr std::string_view kRequestSensitive[] = {"authorization", "proxy-authorization", "cookie",
                                                         "x-kivonet-proxy"};
inline constexpr std::string_view kResponseSensitive[] = {"set-cookie"};

class HttpClient {
 public:
  // `clock` drives the time-outs, the trace and composite delays.
  explicit HttpClient(base::Clock& clock);

  // The chain for one request, outermost first: error conversion, body
  // boxing, sensitive request headers, request id, trace, rewrite and rate
  // limit, custom and dynamic time-outs, network limit, request-id
  // propagation, redirects, retry, default accept, sensitive response
  // headers, composite requests, `backend` (the engine by default).
  Service GetService() const;
  Service GetService(Service backend) const;

  const std::shared_ptr<CloudConfigs>& cloud_configs() const { return cloud_configs_; }
  const std::shared_ptr<RateLimiter>& buckets() const { return buckets_; }

 private:
  base::Clock& clock_;
  std::shared_ptr<CloudConfigs> cloud_configs_;
  std::shared_ptr<RateLimiter> buckets_;
};

// The one client of the process (CLIENT), made on first use over the
// library runtime's clock, else the system clock.
HttpClient& GlobalHttpClient();

// The small layers of the chain.
// Every failure comes out as an error value, also an exception thrown by a
// layer below while it is called or polled (a PanicError).
Service ErrorConversionLayer(Service inner);
Service SensitiveRequestHeadersLayer(Service inner);
Service PropagateRequestIdLayer(Service inner);
Service DefaultAcceptLayer(Service inner);
Service SensitiveResponseHeadersLayer(Service inner);

}  // namespace fetch
