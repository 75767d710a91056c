// Fuzz entry point of the owner marker parser and the root identity
// comparison. Input: a marker text, a NUL byte, a stored identity, a NUL
// byte, a current identity (missing parts are empty).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "orvel-drive/client/core/coordinator/owner_marker.h"

namespace orveldrive::coordinator {

// Empty when every property holds, else what went wrong.
std::string CheckMarkerAndIdentityRules(std::string_view input) {
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t nul = input.find('\0');
    parts[i] = input.substr(0, nul);
    input = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  }
  const std::string_view content = parts[0], stored = parts[1], current = parts[2];

  if (std::optional<VolumeOwnerMarker> m = ParseVolumeOwnerValue(content)) {
    if (m->VolumeID.empty()) return "accepted an empty volume id";
    if (m->Legacy) {
      if (m->UserID != 0 || m->AccountID != 0) return "legacy marker with an owner";
      if (m->VolumeID.find('_') != std::string::npos) return "legacy volume id with an underscore";
      if (ParseVolumeOwnerValue(m->VolumeID + "\n") != m) return "legacy marker does not read back";
    } else {
      if (m->UserID <= 0 || m->AccountID < 0) return "identity marker with an invalid owner";
      // The written form reads back as the same marker.
      std::string written = m->VolumeID + "_" + std::to_string(m->UserID) + "_" + std::to_string(m->AccountID) + "\n";
      if (ParseVolumeOwnerValue(written) != m) return "identity marker does not read back: " + written;
    }
  }

  if (!PlatformRootIdentityMatches(current, current)) return "an identity does not match itself";
  if (stored != current && PlatformRootIdentityMatches(stored, current)) {
    // Only the older forms match another text, and only by the file number.
    size_t colon = current.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return "matched a current identity without a file number";
    std::string_view file_id = current.substr(colon + 1);
    if (!base::ParseUint64(file_id)) return "matched a current identity with a bad file number";
    size_t hyphen = stored.rfind('-');
    const bool oldest = stored == file_id;
    const bool dev_form = hyphen != std::string_view::npos && hyphen > 0 && stored.substr(hyphen + 1) == file_id &&
                          base::ParseUint64(stored.substr(0, hyphen));
    if (!oldest && !dev_form) return "matched a stored identity of the current form that differs";
  }
  return {};
}

}  // namespace orveldrive::coordinator

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string why =
      orveldrive::coordinator::CheckMarkerAndIdentityRules(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::abort();
  }
  return 0;
}
