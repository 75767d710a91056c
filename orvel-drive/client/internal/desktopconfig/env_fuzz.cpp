// Fuzz target of env.json: any content gives the routing headers or an
// error; no header value holds a line break; nothing throws.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvel-drive/client/internal/desktopconfig/desktopconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto headers = orveldrive::desktopconfig::ParseHeaders(std::string_view(reinterpret_cast<const char*>(data), size));
  if (headers.ok() && headers->has_value()) {
    for (const auto& [name, values] : **headers) {
      for (const std::string& v : values) {
        if (v.find_first_of("\r\n") != std::string::npos) std::abort();
      }
    }
  }
  return 0;
}
