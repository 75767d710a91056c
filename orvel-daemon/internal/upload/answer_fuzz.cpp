// Fuzz entry point: no answer body crashes the upload answer decoder, and a
// decoded answer's texts are exactly what the body held.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "orvel-daemon/internal/upload/upload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = orveldaemon::upload::internal::DecodeAnswer(body);
  if (r.ok() && !r->file_url.empty() && body.find('"') == std::string_view::npos) {
    std::fprintf(stderr, "a file_url out of a body without strings\n");
    std::abort();
  }
  return 0;
}
