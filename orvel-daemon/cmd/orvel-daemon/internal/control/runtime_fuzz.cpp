// Fuzz target of runtime.json: any content decodes to a port in 1..65535
// or to an error; nothing throws.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvel-daemon/cmd/orvel-daemon/internal/control/control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto rt = orveldaemon::control::DecodeRuntime(std::string_view(reinterpret_cast<const char*>(data), size));
  if (rt.ok() && (rt->port < 1 || rt->port > 65535)) std::abort();
  return 0;
}
