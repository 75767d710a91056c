// Request rewrite rules: a rule whose filters all hold changes the
// request's URL or headers, or attaches extensions that steer the layers
// beneath (engine time-outs, retries, rate limits, composite variants).
// The rule list starts empty; nothing of the library fills it.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "kivo_net/fetch/composite.h"
#include "kivo_net/fetch/fetch.h"
#include "kivo_net/fetch/layers.h"

namespace fetch {

struct Filter {
  enum Kind { kNever, kMethods, kUrlEquals, kUrlPrefix, kHeaderPresent, kHeaderEquals };
  Kind kind = kNever;
  std::vector<std::string> items;                           // methods, URLs, prefixes, header names
  std::vector<std::pair<std::string, std::string>> pairs;  // kHeaderEquals
};

struct Action {
  enum Kind { kSetTimeouts, kSetUrl, kReplaceHost, kRemoveHeader, kSetHeader, kSetRetry, kSetRateLimit, kSetComposite };
  Kind kind = kSetUrl;
  int32_t request_timeout = 0, read_timeout = 0, write_timeout = 0, connect_timeout = 0;  // kSetTimeouts
  std::string text;   // kSetUrl, kReplaceHost: the new text; header actions: the name
  std::string value;  // kSetHeader
  uint64_t count = 0;  // kSetRetry
  RateLimitRule rule;  // kSetRateLimit
  std::vector<CompositeRequestConfig> composite;  // kSetComposite
};

struct CloudConfig {
  std::vector<Filter> filters;
  std::vector<Action> actions;
};

// The shared rule list; readers hold the read lock for one rewrite.
struct CloudConfigs {
  std::shared_mutex mu;
  std::vector<CloudConfig> rules;
};

inline constexpr std::string_view kCloudConfigTarget = "kivo_net::fetch::layer::cloud_config";

bool FilterHolds(const Filter& filter, const Request& request);
void ApplyAction(const Action& action, Request& request);
// Applies every rule that holds, in order; never fails.
void ConfigureRequest(Request& request, const std::vector<CloudConfig>& rules);

}  // namespace fetch
