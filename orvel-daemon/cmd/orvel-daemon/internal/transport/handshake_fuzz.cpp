// Fuzz entry point: no body crashes the key envelope decoder, and an
// accepted body always yields a non-empty access key and device id.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "orvel-daemon/cmd/orvel-daemon/internal/transport/handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = orveldaemon::transport::DecodeHandshakeBody(std::string_view(reinterpret_cast<const char*>(data), size),
                                                       "log");
  if (r.ok() && (r->access_key.empty() || r->device_id.empty())) {
    std::fprintf(stderr, "accepted an envelope without key or device id\n");
    std::abort();
  }
  return 0;
}
