// Fuzz entry point for the two parsers of untrusted text: the probe's
// output and the user database. Neither may crash; every probe entry kept
// has a key, and a login shell found is a field of the input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "orvel-daemon/internal/shellenv/shellenv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orveldaemon::shellenv;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto env = internal::ParseProbeOutput(in);
  if (env.ok()) {
    if (env.value().empty()) std::abort();
    for (const auto& e : env.value()) {
      if (e.find('=') == std::string::npos || e.front() == '=' || e.find('\0') != std::string::npos) std::abort();
    }
  }
  auto shell = internal::PasswdLoginShell(in, 501, "me");
  if (!shell.empty() && in.find(shell) == std::string_view::npos) std::abort();
  return 0;
}
