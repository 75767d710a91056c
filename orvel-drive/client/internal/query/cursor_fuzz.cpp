// Fuzz target of the listing cursors: the input as a cursor text, and its
// base64url form (so that the JSON inside is reached). A cursor decodes or
// fails cleanly, and one that decodes survives encoding again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/crypto.h"
#include "orvel-drive/client/internal/query/cursor.h"

namespace {

void DecodeAll(std::string_view text) {
  namespace q = orveldrive::query;
  if (auto c = q::DecodeSyncStatusCursor(text); c.ok()) {
    if (!q::DecodeSyncStatusCursor(q::EncodeSyncStatusCursor(*c)).ok()) std::abort();
  }
  if (auto c = q::DecodeHistoryCursor(text); c.ok()) {
    if (!q::DecodeHistoryCursor(q::EncodePageCursor(*c)).ok()) std::abort();
  }
  if (auto c = q::DecodeFailureCursor(text); c.ok()) {
    if (!q::DecodeFailureCursor(q::EncodePageCursor(*c)).ok()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  DecodeAll(input);
  DecodeAll(base::Base64URLEncode(input, false));
  return 0;
}
