// Fuzz target of the multipart completion body in both forms: nothing
// crashes; an accepted body has parts, none of whose etags keeps a quote at
// either end, and it is JSON exactly when it begins with "{".
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "orvel-drive/client/proxy/s3/writeparse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orveldrive::s3;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto got = ParseCompleteBody(body);
  if (!got.ok()) return 0;
  if (got->Parts.empty()) std::abort();
  for (const auto& p : got->Parts) {
    if (!p.ETag.empty() && (p.ETag.front() == '"' || p.ETag.back() == '"')) std::abort();
  }
  const std::string_view trimmed = base::TrimSpace(body);
  if (got->JSON != (!trimmed.empty() && trimmed.front() == '{')) std::abort();
  return 0;
}
