#include "orvel-daemon/internal/windows/ordinal/ordinal.h"

#include <locale.h>
#include <wctype.h>

#include <vector>

#include "base/text.h"

namespace orveldaemon::ordinal {

namespace {

// The C library's Unicode character tables; nullptr when no UTF-8 locale
// is available, in which case only ASCII letters are mapped.
locale_t UnicodeLocale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (l == locale_t(0)) l = newlocale(LC_CTYPE_MASK, "C.utf8", locale_t(0));
    return l;
  }();
  return loc;
}

void AppendUTF16(std::vector<char16_t>& out, char32_t r) {
  if (r < 0x10000) {
    out.push_back(static_cast<char16_t>(r));
    return;
  }
  r -= 0x10000;
  out.push_back(static_cast<char16_t>(0xD800 + (r >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
}

std::vector<char16_t> FoldedUnits(std::string_view s) {
  std::vector<char16_t> out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t width = 0;
    char32_t r = base::DecodeRune(s, i, &width);
    if (width == 0) break;
    i += width;
    AppendUTF16(out, SimpleUpper(r));
  }
  return out;
}

}  // namespace

char32_t SimpleUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  if (r >= 0xD800 && r <= 0xDFFF) return r;
  locale_t loc = UnicodeLocale();
  if (loc == locale_t(0)) return r;
  wint_t up = towupper_l(static_cast<wint_t>(r), loc);
  return static_cast<char32_t>(up);
}

int CompareFold(std::string_view left, std::string_view right) {
  std::vector<char16_t> a = FoldedUnits(left);
  std::vector<char16_t> b = FoldedUnits(right);
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace orveldaemon::ordinal
