// Fuzz target: the redirect step. Input: one status byte, then the current
// URL and the Location bytes separated by a newline. Whatever the bytes,
// the step must not crash, and a redirect it follows must lead to an
// absolute URL that parses again and names its host unambiguously; a 303
// never keeps the body.
#include <boost/url/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/url/url.h"
#include "kivo_net/fetch/redirect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static constexpr uint16_t kStatuses[] = {200, 300, 301, 302, 303, 304, 305, 306, 307, 308, 309, 404};
  uint16_t status = kStatuses[data[0] % std::size(kStatuses)];
  bool body_kept = (data[0] & 0x80) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t nl = rest.find('\n');
  std::string_view current_text = nl == std::string_view::npos ? rest : rest.substr(0, nl);
  std::optional<std::string> location;
  if (nl != std::string_view::npos) location = std::string(rest.substr(nl + 1));
  auto current = boost::urls::parse_uri(current_text);
  if (!current) return 0;
  boost::urls::url base(*current);
  for (std::string_view method : {"GET", "POST", "HEAD", "PUT"}) {
    auto hop = fetch::NextHop(base, method, status, location, body_kept);
    if (!hop) continue;
    if (!boost::urls::parse_uri(hop->url.buffer()) || !base::HostUnambiguous(hop->url)) std::abort();
    if (status == 303 && hop->keep_body) std::abort();
    if (hop->keep_body && !body_kept) std::abort();
    (void)fetch::CrossOrigin(base, hop->url);
  }
  return 0;
}
