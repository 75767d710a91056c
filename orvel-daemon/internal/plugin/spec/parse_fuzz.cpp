// Fuzz entry point for the two configuration parsers: arbitrary bytes
// never crash them, and every refusal, whole-file or per entry, carries a
// SPEC_* code.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "orvel-daemon/internal/errcode/errcode.h"
#include "orvel-daemon/internal/plugin/spec/internal.h"

namespace {

void RequireSpecCode(const base::Error& err) {
  if (orveldaemon::errcode::Of(err).rfind("SPEC_", 0) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orveldaemon::plugin::spec;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto manifest = internal::ParseManifest(in);
  if (!manifest.ok()) {
    RequireSpecCode(manifest.error());
  } else {
    for (const auto& d : manifest.value().second) RequireSpecCode(d.err);
  }
  auto servers = internal::ParseMCP(in, "/nonexistent/orvel-fuzz-plugin");
  if (!servers.ok()) {
    RequireSpecCode(servers.error());
  } else {
    for (const auto& d : servers.value().second) RequireSpecCode(d.err);
  }
  return 0;
}
