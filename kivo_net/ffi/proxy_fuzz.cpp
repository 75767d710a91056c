// Fuzz target: the proxy JSON of the host and the per-request header value.
// Whatever the bytes, parsing must not crash, and an accepted mode must
// survive the engine-string conversion, and its diagnostic form never
// shows the password.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kivo_net/ffi/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using kivo_net::ffi::ProxyMode;
  auto mode = kivo_net::ffi::ParseProxyMode(text);
  if (mode.ok()) {
    auto engine = kivo_net::ffi::EngineProxyString(*mode);
    if (mode->kind != ProxyMode::Kind::kFixed && (!engine.ok() || !engine->empty())) std::abort();
    // The diagnostic form does not depend on the password (a search for
    // the password in it would also find a host or user name of the same
    // text).
    if (!mode->fixed.password.empty()) {
      ProxyMode other = *mode;
      other.fixed.password = "x";
      if (kivo_net::ffi::DebugString(*mode) != kivo_net::ffi::DebugString(other)) std::abort();
    }
  }
  auto header = kivo_net::ffi::ParseProxyHeader(text);
  // The header form is the JSON form restricted to visible ASCII.
  if (header && !mode.ok()) std::abort();
  return 0;
}
