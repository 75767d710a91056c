// Return routes: where the gateway delivers a message (the answer to a
// request, keyed by the request id, or a stream, keyed by the stream id),
// and how a request's handling context carries its route.
//
// Thread safety: routes are values; a context made by WithReturnRoute is
// immutable and may be shared.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "orvel-daemon/internal/messagechannel/fragment.h"

namespace orveldaemon::messagechannel {

struct ReturnRoute {
  ReturnKind kind = ReturnKind::kUnspecified;
  std::string key;
  friend bool operator==(const ReturnRoute&, const ReturnRoute&) = default;
};

// The route rules: kind 1 or 2, a key of 1 to 256 bytes of valid UTF-8;
// FRAGMENT_INVALID otherwise.
base::Error ValidateReturnFields(int32_t kind, std::string_view key);
base::Error Validate(const ReturnRoute& r);

base::Context WithReturnRoute(const base::Context& ctx, ReturnRoute route);
std::optional<ReturnRoute> ReturnRouteFromContext(const base::Context& ctx);

}  // namespace orveldaemon::messagechannel
