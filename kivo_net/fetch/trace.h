// The trace layer: a "fetch" span per request and the events of its start,
// its response head, a late first body chunk and its failure (an error or
// a 5xx status), through the library's log facility. Recording never
// changes a result.
#pragma once

#include <memory>
#include <string>

#include "kivo_net/fetch/cloud_config.h"
#include "kivo_net/fetch/fetch.h"
#include "kivo_net/fetch/layers.h"

namespace fetch {

inline constexpr std::string_view kTraceTarget = "kivo_net::fetch::layer::trace";
inline constexpr base::Duration kSlowFirstChunk = std::chrono::milliseconds(500);

// "200 OK"; "<unknown status code>" in place of a missing reason.
std::string StatusDisplay(uint16_t status);
// A duration as the log facility shows it: "501ms", "1.5s", "60s".
std::string DurationDebug(base::Duration d);
// {"name": "value", …}; a sensitive value shows as Sensitive.
std::string HeaderMapDebug(const HeaderMap& headers);

Service TraceLayer(Service inner, base::Clock& clock);

// The trace layer's inner call: the rewrite under the rules' read lock,
// then the rate limiter, then inner.
Service RewriteAndRateLimit(Service inner, std::shared_ptr<CloudConfigs> configs,
                            std::shared_ptr<RateLimiter> limiter);

}  // namespace fetch
