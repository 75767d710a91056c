/*
 * Folds text to a single case and uses that fold to recognise the reserved directory name.
 * FoldRune handles ASCII by arithmetic and looks other runes up in a table, FoldUnicode applies it
 * along a string, and IsReserved compares the folded first segment of a path.
 */
#include "orvel-drive/client/internal/syncpath/syncpath.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/text.h"

namespace orveldrive::syncpath {

namespace {

struct FoldEntry {
  char32_t from;
  char32_t to;
};

// Entries must ascend by from, because FoldRune finds them by binary search.
constexpr FoldEntry kFoldTable[] = {
#include "orvel-drive/client/internal/syncpath/casefold_table.inc"
};

}  // namespace

char32_t FoldRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 0x20 : r;
  auto it = std::lower_bound(std::begin(kFoldTable), std::end(kFoldTable), r,
                             [](const FoldEntry& e, char32_t v) { return e.from < v; });
  if (it != std::end(kFoldTable) && it->from == r) return it->to;
  return r;
}

std::string FoldUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  // ASCII, most names, is its own encoding: a byte at a time, then the
  // rest rune by rune.
  out.resize(s.size());
  for (; i < s.size() && static_cast<unsigned char>(s[i]) < 0x80; ++i) {
    out[i] = static_cast<char>(FoldRune(static_cast<unsigned char>(s[i])));
  }
  out.resize(i);
  while (i < s.size()) {
    size_t width = 0;
    char32_t r = base::DecodeRune(s, i, &width);
    // A step of at least one byte keeps the loop moving when the decoder reports no width.
    if (width == 0) width = 1;
    base::AppendRune(out, FoldRune(r));
    i += width;
  }
  return out;
}

bool IsReserved(std::string_view logicalPath) {
  size_t begin = logicalPath.find_first_not_of('/');
  if (begin == std::string_view::npos) return false;
  size_t end = logicalPath.find_last_not_of('/');
  std::string_view trimmed = logicalPath.substr(begin, end - begin + 1);
  std::string_view first = trimmed.substr(0, trimmed.find('/'));
  // Fast reject: a case variant of ".orvel-drive" is never much longer.
  if (first.size() < kReservedDirName.size() || first.size() > 4 * kReservedDirName.size()) return false;
  // Both sides are folded, so the key is ".ORVEL-DRIVE". The length test above admits segments of
  // 12 to 48 bytes.
  static const std::string kReservedKey = FoldUnicode(kReservedDirName);
  return FoldUnicode(first) == kReservedKey;
}

}  // namespace orveldrive::syncpath
