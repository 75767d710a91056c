// Fuzz entry point: any byte string as a logical path must map below the
// volume root, and mapping the result back must give a logical path that
// stays inside the volume.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "orvel-drive/client/core/pathmap/pathmap.h"

namespace orveldrive::pathmap {

// Empty when every property holds, else what went wrong.
std::string CheckMappingStaysInVolume(std::string_view logical) {
  static const Mapper m = NewMapper("v", "/sync/Vol");
  const std::string local = m.ToLocal(logical);
  if (local != m.Root() && !PathWithin(m.Root(), local)) return "ToLocal left the root: " + local;
  if (local.find("/../") != std::string::npos || local.ends_with("/..")) return "ToLocal kept a '..': " + local;
  if (local.find(std::string_view("\0", 1)) != std::string::npos) return "ToLocal kept a NUL byte";
  auto back = m.ToLogical(local);
  if (!back) return {};
  if (*back == ".." || back->starts_with("../") || back->starts_with("/")) return "ToLogical left the volume: " + *back;
  for (size_t start = 0;;) {
    size_t end = back->find('/', start);
    std::string_view seg = std::string_view(*back).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") return "ToLogical gave an unsafe segment: " + *back;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (m.ToLocal(*back) == m.Root() || !PathWithin(m.Root(), m.ToLocal(*back))) return "round trip left: " + *back;
  return {};
}

}  // namespace orveldrive::pathmap

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string why = orveldrive::pathmap::CheckMappingStaysInVolume(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::abort();
  }
  return 0;
}
