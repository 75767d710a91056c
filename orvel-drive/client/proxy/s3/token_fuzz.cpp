// Fuzz target of the listing's continuation token: whatever the token, the
// decoder does not crash; an accepted token names a prefix of the list, and
// the token encoded from what it names decodes to the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"
#include "orvel-drive/client/proxy/s3/listing.h"

// Input: one byte picking the prefix list and the delimiter, then the token.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orveldrive::s3;
  if (size == 0) return 0;
  static const std::vector<std::string> lists[] = {{}, {"vol/a/"}, {"vol/a/", "vol/b/"}, {"v/1", "v/2", "v/3"}};
  const std::vector<std::string>& prefixes = lists[data[0] % 4];
  const std::string delimiter = (data[0] & 4) ? "/" : "";
  const std::string token(reinterpret_cast<const char*>(data + 1), size - 1);
  auto at = DecodeListCursor(token, prefixes, delimiter);
  if (!at.ok()) return 0;
  if (!token.empty() && (at->Index < 0 || static_cast<size_t>(at->Index) >= prefixes.size())) std::abort();
  // A storage cursor taken raw (one prefix, no "v1." token) that is not
  // UTF-8 cannot travel inside the JSON token unchanged; storage cursors
  // are text.
  if (token.empty() || !base::ValidUTF8(at->Cursor)) return 0;
  auto again = DecodeListCursor(EncodeListCursor(at->Index, at->Cursor, prefixes, delimiter), prefixes, delimiter);
  if (!again.ok() || again->Index != at->Index || again->Cursor != at->Cursor) std::abort();
  // Another delimiter is another scope.
  if (DecodeListCursor(EncodeListCursor(at->Index, at->Cursor, prefixes, delimiter), prefixes, delimiter + "-").ok()) {
    std::abort();
  }
  return 0;
}
