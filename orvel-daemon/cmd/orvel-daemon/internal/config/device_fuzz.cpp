// Fuzz target of device.json: any content gives a device id or an error;
// nothing throws.
#include <cstdint>
#include <string_view>

#include "orvel-daemon/cmd/orvel-daemon/internal/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)orveldaemon::config::ParseDeviceIDFile(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
