/*
 * Tests the physical key's whole length, then walks the logical key segment by segment, counting
 * bytes, not characters.
 */
#include "orvel-drive/client/proxy/keyguard/keyguard.h"

namespace orveldrive::keyguard {

base::Error ValidateCreateTarget(std::string_view logical_key, std::string_view physical_key) {
  if (physical_key.size() > kMaxKeyBytes) return ErrZORBKeyTooLong;
  for (size_t start = 0;;) {
    size_t end = logical_key.find('/', start);
    size_t len = (end == std::string_view::npos ? logical_key.size() : end) - start;
    // Empty segments have length 0 and pass; the last one is measured before the break.
    if (len > kMaxSegmentBytes) return ErrPathSegmentTooLong;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

}  // namespace orveldrive::keyguard
