// Fuzz entry point: a file name taken from a Content-Disposition value is
// always one portable path part, never a path.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "orvel-daemon/internal/packageinstall/internal.h"
#include "orvel-daemon/internal/pathguard/pathguard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  auto name = orveldaemon::packageinstall::internal::DispositionFilename(header);
  if (name && (!orveldaemon::pathguard::IsPortablePathPart(*name) || name->find('/') != std::string::npos)) {
    std::fprintf(stderr, "unsafe file name taken\n");
    std::abort();
  }
  return 0;
}
