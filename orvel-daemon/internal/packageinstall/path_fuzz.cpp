// Fuzz entry point: an accepted archive entry path is relative, holds no
// NUL, backslash, empty, "." or ".." part, and is accepted again as it is.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "orvel-daemon/internal/packageinstall/internal.h"

namespace {
void Fail(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using orveldaemon::packageinstall::internal::SafeArchivePath;
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  auto safe = SafeArchivePath(name);
  if (!safe) return 0;
  const std::string& p = *safe;
  if (p.empty() || p.front() == '/' || p.back() == '/') Fail("not a relative path");
  if (p.find('\0') != std::string::npos || p.find('\\') != std::string::npos) Fail("NUL or backslash kept");
  const std::string wrapped = "/" + p + "/";
  for (std::string_view bad : {"//", "/./", "/../"}) {
    if (wrapped.find(bad) != std::string::npos) Fail("an empty, \".\" or \"..\" part kept");
  }
  if (SafeArchivePath(p) != safe) Fail("not stable");
  return 0;
}
