// Composite requests: several variants of one request, each after its own
// delay and with its own connection settings; the first response wins and
// the others are released (a sent one is cancelled, a waiting one never
// sent).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kivo_net/fetch/fetch.h"

namespace fetch {

struct CompositeRequestConfig {
  bool isolation = false;
  bool quic_bypass = false;
  std::optional<std::string> isolation_key;
  int32_t delay_ms = 0;
};
// Request extension: the variants of a composite request.
struct CompositeConfigs {
  std::vector<CompositeRequestConfig> list;
};

inline constexpr std::string_view kDefaultIsolationKey = "https://isolationkey";
inline constexpr std::string_view kCompositeTarget = "kivo_net::fetch::layer::composite_request";

std::string DebugString(const CompositeRequestConfig& c);
std::string DebugString(const std::vector<CompositeRequestConfig>& list);

// Puts the markers of one variant on its request.
void HandleCompositeRequestExtensions(const CompositeRequestConfig& config, Request& request);

// Only requests that may safely be sent more than once are raced: GET,
// HEAD, OPTIONS or ones marked Idempotent; others are sent once.
bool MayRace(const Request& request);

Service CompositeRequestLayer(Service backend, base::Clock& clock);

}  // namespace fetch
