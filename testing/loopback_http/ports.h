// Loopback ports of the peer fixtures.
#pragma once

#include <cstdint>

namespace loopback_http {

// A port on 127.0.0.1 that was free a moment ago.
uint16_t FreePort();
// Whether something accepts connections on 127.0.0.1:port.
bool Listening(uint16_t port);

}  // namespace loopback_http
