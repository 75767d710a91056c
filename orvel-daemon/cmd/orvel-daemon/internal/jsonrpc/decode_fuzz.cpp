// Fuzz entry point: no input crashes the strict message decoder, and an
// accepted message encodes and decodes again to the same message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "orvel-daemon/cmd/orvel-daemon/internal/jsonrpc/jsonrpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orveldaemon::jsonrpc;
  auto m = DecodeMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  const std::string enc = Encode(*m);
  auto again = DecodeMessage(enc);
  if (!again || *again != *m || Encode(*again) != enc) {
    std::fprintf(stderr, "re-encoded message does not decode to the same message: %s\n", enc.c_str());
    std::abort();
  }
  return 0;
}
