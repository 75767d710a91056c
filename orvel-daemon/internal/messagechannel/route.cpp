/*
 * Checks return routes and carries them in a context. Validate reduces a route to its raw fields,
 * so both forms share the rules of ValidateReturnFields.
 */
#include "orvel-daemon/internal/messagechannel/route.h"

#include "base/text.h"
#include "orvel-daemon/internal/messagechannel/errors.h"
#include "orvel-daemon/internal/messagechannel/limits.h"

namespace orveldaemon::messagechannel {

namespace {
// Setter and getter must use this same key. It is local to this file, so other code reaches the
// route only through those two functions.
const base::ContextKey<ReturnRoute> kReturnRouteKey;
}  // namespace

base::Error ValidateReturnFields(int32_t kind, std::string_view key) {
  // The kind arrives as a plain number, so unknown values and kUnspecified are both refused here.
  if (kind != static_cast<int32_t>(ReturnKind::kSyncResponse) && kind != static_cast<int32_t>(ReturnKind::kStreamReturn)) {
    return Errorf(kFragmentInvalid, "return_kind {}, want SYNC_RESPONSE or STREAM_RETURN", kind);
  }
  if (key.empty()) return NewError(kFragmentInvalid, "return_key must not be empty");
  if (key.size() > kMaxReturnKeyBytes) return Errorf(kFragmentInvalid, "return_key {} exceeds {} bytes", key.size(), kMaxReturnKeyBytes);
  if (!base::ValidUTF8(key)) return NewError(kFragmentInvalid, "return_key must be valid UTF-8");
  return {};
}

base::Error Validate(const ReturnRoute& r) { return ValidateReturnFields(static_cast<int32_t>(r.kind), r.key); }

base::Context WithReturnRoute(const base::Context& ctx, ReturnRoute route) {
  return base::WithValue(ctx, kReturnRouteKey, std::move(route));
}

std::optional<ReturnRoute> ReturnRouteFromContext(const base::Context& ctx) {
  // Returns a copy, which stays valid after the context is gone.
  if (const ReturnRoute* r = ctx.Value(kReturnRouteKey)) return *r;
  return std::nullopt;
}

}  // namespace orveldaemon::messagechannel
