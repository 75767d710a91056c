// The outermost layer of the object storage stack: passes every call to
// its inner transport unchanged and, when the call's context carries a
// request metric span, adds one ZORBCall record per storage call (name,
// method, volume, times, outcome, status, error class, byte counts). A get
// is recorded when its body ends, fails or is closed, with the bytes read.
//
// It offers exactly the capabilities of the transport it wraps: each
// capability query answers this layer when the inner transport answers
// one, else null.
//
// Shared by every task; it keeps no state besides the inner transport.
#pragma once

#include <memory>
#include <string_view>

#include "orvel-drive/client/proxy/transport/transport.h"

namespace orveldrive::transport {

// The error class of a recorded call: "none", "timeout", "permission",
// "not_found", "conflict" or "zorb".
std::string_view ErrorClass(const base::Error& err);

std::unique_ptr<Transport> NewObservedTransport(std::shared_ptr<Transport> inner);

}  // namespace orveldrive::transport
