/*
 * Splits and escapes URL text for fakes, leaving the decoding itself to base. Query strings are
 * split first and decoded afterwards, so an escaped "&" or "=" stays part of its name or value.
 */
#include "testing/fakehttp/url.h"

#include "base/text.h"

namespace fakehttp {

std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space) {
  return base::PercentDecode(s, plus_as_space);
}

// "a=1&&b" gives ("a", "1") and ("b", ""): empty parts are skipped and repeated names are kept.
// One bad escape discards the whole result.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos < query.size()) {
    size_t amp = query.find('&', pos);
    std::string_view part = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    pos = amp == std::string_view::npos ? query.size() : amp + 1;
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto name = PercentDecode(part.substr(0, eq), true);
    auto value = PercentDecode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (!name || !value) return std::nullopt;
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

std::string PercentEncode(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type keeps bytes above 127 from becoming negative table indexes below; 0xE9 gives
  // "%E9".
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~' || (keep_slash && c == '/');
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace fakehttp
