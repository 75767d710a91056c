// Fuzz entry point for the two listing cursor decoders: no token crashes
// them, an accepted token's index is below the prefix count, and a cursor
// encoded from the accepted fields decodes to the same fields.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "orvel-drive/client/proxy/api/service.h"

// Input: one byte of prefix count, then the token.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orveldrive::api;
  if (size == 0) return 0;
  const size_t count = data[0] % 4;
  const std::string token(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string scope = "scope-of-this-run";

  if (auto t = DecodeEffectiveTreeCursor(token, scope, count); t.ok()) {
    if (!token.empty() && (t->Index < 0 || static_cast<size_t>(t->Index) >= count)) std::abort();
    auto again = DecodeEffectiveTreeCursor(EncodeEffectiveTreeCursor(t->Index, t->Cursor, scope), scope,
                                           count == 0 ? 1 : count);
    if (!again.ok() || again->Index != t->Index || again->Cursor != t->Cursor) std::abort();
  }
  if (auto l = DecodeListCursor(token, count); l.ok()) {
    if (!token.empty() && (l->Index < 0 || static_cast<size_t>(l->Index) >= count)) std::abort();
    auto again = DecodeListCursor(EncodeListCursor(l->Index, l->Cursor), count == 0 ? 1 : count);
    if (!again.ok() || again->Index != l->Index || again->Cursor != l->Cursor) std::abort();
  }
  return 0;
}
