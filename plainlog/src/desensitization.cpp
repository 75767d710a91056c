/*
 * Masks sensitive parts of a log buffer in place with asterisks, never changing its length. Six
 * passes run one after another over the whole buffer, each looking for one kind of text: marked
 * spans, two forms of document token, object tokens, user names in home paths, and JWT bodies.
 * Later passes see the asterisks of earlier ones. Most token passes keep a short prefix readable,
 * and their scan loops skip ahead after a failed match only as far as no token could start.
 */
#include "plainlog/src/desensitization.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace plainlog::desensitization {

namespace {

// Not alphanumeric, so the token passes 2 to 4 cannot match across bytes that are already masked.
constexpr std::uint8_t kMask = '*';

constexpr std::string_view kStartMarkers[] = {"XN0YXJ0-", "U7CK1RF-", "XuWTfDp-"};
constexpr std::string_view kEndMarkers[] = {"-WVuZA", "-NN5W4", "-KDlE6"};
// Every start marker must have 8 bytes and every end marker 6, since the masking offsets use these
// lengths for all of them. Any start may pair with any end.
constexpr std::size_t kStartLen = 8, kEndLen = 6;

constexpr std::string_view kDocTypes[] = {"sht", "doc", "bas", "app", "sld", "bmn", "fld", "nod", "box", "jsn",
                                          "img", "isv", "wik", "wia", "wib", "wic", "wid", "wie", "dox"};
constexpr std::string_view kDocRegions[] = {"cn", "us", "lg", "jp"};
// 3 letters of type, 2 of region and 22 more characters.
constexpr std::size_t kDocTokenLen = 27;

constexpr std::string_view kObjectPrefixes[] = {"obcn", "obus"};
constexpr std::size_t kObjectTokenLen = 24;

// base64url of {"alg":"RS256","typ":"JWT"} and the period behind it.
constexpr std::string_view kJwtHeader = "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.";
// The 27 bytes of JSON give 36 characters, and the period makes 37. A header with other fields or
// another field order does not match.
static_assert(kJwtHeader.size() == 37);

bool IsDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }
bool IsUpper(std::uint8_t c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(std::uint8_t c) { return c >= 'a' && c <= 'z'; }
bool IsAlnum(std::uint8_t c) { return IsDigit(c) || IsUpper(c) || IsLower(c); }
bool IsLowerAlnum(std::uint8_t c) { return IsDigit(c) || IsLower(c); }
bool IsSep(std::uint8_t c) { return c == '/' || c == '\\'; }

bool In(std::string_view set, std::uint8_t c) { return c < 0x80 && set.find(char(c)) != std::string_view::npos; }

// Reads `s.size()` bytes at `p`; the caller must know that they lie inside the buffer.
bool Equal(const std::uint8_t* p, std::string_view s) { return std::memcmp(p, s.data(), s.size()) == 0; }

template <std::size_t N>
bool OneOf(const std::uint8_t* p, const std::string_view (&words)[N]) {
  for (std::string_view w : words)
    if (Equal(p, w)) return true;
  return false;
}

void Mask(std::uint8_t* data, std::size_t begin, std::size_t end) {
  if (begin < end) std::memset(data + begin, kMask, end - begin);
}

// Pass 1: the content between a start and an end marker.
void MaskMarkedSpans(std::uint8_t* data, std::size_t length) {
  struct Mark {
    bool end;
    std::size_t pos;  // first byte of a start, one past the last byte of an end
  };
  std::vector<Mark> marks;
  std::string_view text(reinterpret_cast<const char*>(data), length);
  for (std::string_view m : kStartMarkers)
    for (std::size_t at = text.find(m); at != std::string_view::npos; at = text.find(m, at + 1))
      marks.push_back({false, at});
  for (std::string_view m : kEndMarkers)
    for (std::size_t at = text.find(m); at != std::string_view::npos; at = text.find(m, at + 1))
      marks.push_back({true, at + m.size()});
  if (marks.empty()) return;
  // At equal positions the stable sort keeps a start before an end, as starts were collected
  // first. So when one span ends exactly where the next begins, the two merge into one if the
  // second also has an end.
  std::stable_sort(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) { return a.pos < b.pos; });

  // Alternating start, end, start, end...: the earliest start and the latest
  // end of each run.
  std::vector<Mark> list;
  // An end before any start is dropped. Starts at 10 and 30 with ends at 60 and 90 become the
  // single span 10..90, of which bytes 18..83 are masked. A last start without an end stays in the
  // list but is not paired below.
  for (const Mark& m : marks) {
    if (!m.end) {
      if (list.empty() || list.back().end) list.push_back(m);
    } else if (!list.empty()) {
      if (list.back().end)
        list.back() = m;
      else
        list.push_back(m);
    }
  }
  for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
    std::size_t s = list[i].pos, e = list[i + 1].pos;
    // Markers that share bytes leave nothing between them.
    if (e < s + kStartLen + kEndLen) continue;
    // A span of exactly 50 bytes keeps 4 content bytes behind the start marker and 6 before the
    // end marker. With s = 100 and e = 150, bytes 112..137 are masked, 26 of the 36 content bytes.
    if (e - s == 50)
      Mask(data, s + 12, e - 12);
    else
      Mask(data, s + kStartLen, e - kEndLen);
  }
}

// Lower-case words as indexes: 3 letters into 26^3 entries, 2 into 26^2.
struct DocWordTables {
  bool type[26 * 26 * 26] = {};
  bool region[26 * 26] = {};
  constexpr DocWordTables() {
    // The index reads the word as a base-26 number, with 676 = 26 * 26. "sht" gives 18 * 676 + 7 *
    // 26 + 19 = 12369. Words must be lower case, or the index leaves the table.
    for (std::string_view w : kDocTypes) type[(w[0] - 'a') * 676 + (w[1] - 'a') * 26 + (w[2] - 'a')] = true;
    for (std::string_view w : kDocRegions) region[(w[0] - 'a') * 26 + (w[1] - 'a')] = true;
  }
};
constexpr DocWordTables kDocWords;

// A type word followed by a region word.
bool IsDocPrefix(const std::uint8_t* t) {
  // Must come before the lookups: a byte outside a..z would give an index outside the tables.
  if (!IsLower(t[0]) || !IsLower(t[1]) || !IsLower(t[2]) || !IsLower(t[3]) || !IsLower(t[4])) return false;
  return kDocWords.type[(t[0] - 'a') * 676 + (t[1] - 'a') * 26 + (t[2] - 'a')] &&
         kDocWords.region[(t[3] - 'a') * 26 + (t[4] - 'a')];
}

// Pass 2: <type><region> and 22 alphanumerics.
void MaskDocumentTokens(std::uint8_t* data, std::size_t length) {
  if (length < kDocTokenLen) return;
  std::size_t p = 0;
  while (p + kDocTokenLen <= length) {
    if (!IsDocPrefix(data + p)) {
      p += 1;
      continue;
    }
    std::size_t j = 0;
    while (j < 22 && IsAlnum(data[p + 5 + j])) ++j;
    if (j < 22) {
      // The byte at p + 5 + j is not alphanumeric, and a token starting at p + 1 to p + j would
      // need it among its 22. With j = 3, the bad byte is at p + 8 and the scan resumes at p + 4.
      p += j + 1;
      continue;
    }
    Mask(data, p + 5, p + kDocTokenLen);
    p += kDocTokenLen;
  }
}

// Pass 3: the same letters interleaved with alphanumerics.
void MaskInterleavedTokens(std::uint8_t* data, std::size_t length) {
  if (length < kDocTokenLen) return;
  struct Slot {
    std::size_t at;
    std::string_view letters;
  };
  // Offsets and allowed letters of the three type and two region positions. Each is tested alone,
  // so mixed words such as "aix" pass too, although no type has that name.
  static constexpr Slot kSlots[] = {{4, "abdfijnsw"}, {9, "ahilmops"}, {14, "abcdegknpstvx"}, {19, "cjlu"},
                                    {24, "gnps"}};
  std::size_t p = 0;
  while (p + kDocTokenLen <= length) {
    const std::uint8_t* t = data + p;
    std::size_t skip = 0;  // 0: match so far
    if (!IsUpper(t[0])) skip = 1;
    for (std::size_t k = 1; skip == 0 && k < kDocTokenLen; ++k) {
      const Slot* slot = nullptr;
      for (const Slot& s : kSlots)
        if (s.at == k) slot = &s;
      if (slot) {
        // Moves on by one only, because a letter that is wrong in this slot may be right at
        // another offset.
        if (!In(slot->letters, t[k])) skip = 1;
      } else if (!IsAlnum(t[k])) {
        skip = k + 1;  // no token can hold this byte
      }
    }
    if (skip) {
      p += skip;
      continue;
    }
    // The first 5 bytes stay readable, including the letter of the first slot; the other 22 are
    // masked.
    Mask(data, p + 5, p + kDocTokenLen);
    p += kDocTokenLen;
  }
}

// Pass 4: "obcn"/"obus" and 20 lower alphanumerics; the last 6 stay.
void MaskObjectTokens(std::uint8_t* data, std::size_t length) {
  if (length < kObjectTokenLen) return;
  std::size_t p = 0;
  while (p + kObjectTokenLen <= length) {
    if (data[p] != 'o' || !OneOf(data + p, kObjectPrefixes)) {
      p += 1;
      continue;
    }
    std::size_t j = 0;
    while (j < 20 && IsLowerAlnum(data[p + 4 + j])) ++j;
    if (j < 20) {
      p += j + 1;
      continue;
    }
    // Masks offsets 4..17, which leaves the 4-byte prefix and offsets 18..23.
    Mask(data, p + 4, p + 18);
    p += kObjectTokenLen;
  }
}

// Pass 5: the segment behind "<sep>Users<sep>", when another separator
// follows it.
void MaskHomeUserNames(std::uint8_t* data, std::size_t length) {
  std::size_t i = 0;
  for (;;) {
    while (i < length && !IsSep(data[i])) ++i;
    if (i >= length) return;
    // Runs of separators count as one, so doubled backslashes in escaped Windows paths match as
    // well. `k` ends on the last separator of the run.
    std::size_t k = i;
    while (k + 1 < length && IsSep(data[k + 1])) ++k;
    // "Users" takes k + 1 to k + 5 and its separator k + 6, so all of these must lie inside the
    // buffer before the comparison.
    if (k + 6 >= length) return;
    if (!Equal(data + k + 1, "Users")) {
      i = k + 1;
      continue;
    }
    if (!IsSep(data[k + 6])) {
      i = k + 7;
      continue;
    }
    std::size_t begin = k + 7;
    while (begin < length && IsSep(data[begin])) ++begin;
    if (begin >= length) return;
    std::size_t end = begin;
    while (end < length && !IsSep(data[end])) ++end;
    // Without a closing separator the segment is left as it is, and no later match is possible.
    if (end >= length) return;
    Mask(data, begin, end);
    // Resumes on the closing separator, which may itself open another "/Users/". In "/Users/abc/x"
    // the name is bytes 7..9 and the scan goes on at 10.
    i = end;
  }
}

// Pass 6: everything behind an RS256 JWT header that may belong to the token.
void MaskJwtBodies(std::uint8_t* data, std::size_t length) {
  if (length < kJwtHeader.size()) return;
  std::size_t p = 0;
  while (p + kJwtHeader.size() <= length) {
    if (data[p] != kJwtHeader[0] || !Equal(data + p, kJwtHeader)) {
      p += 1;
      continue;
    }
    // The header stays readable. The periods are masked too, so payload and signature become one
    // run of asterisks up to the first byte that is not a letter, digit, '-', '.' or '_'.
    std::size_t q = p + kJwtHeader.size();
    while (q < length && (IsAlnum(data[q]) || data[q] == '-' || data[q] == '.' || data[q] == '_')) data[q++] = kMask;
    p = q;
  }
}

}  // namespace

void RemoveSensitiveLog(std::uint8_t* data, std::size_t length) {
  // Null or empty input is left alone; the passes below expect a valid pointer.
  if (data == nullptr || length == 0) return;
  MaskMarkedSpans(data, length);
  MaskDocumentTokens(data, length);
  MaskInterleavedTokens(data, length);
  MaskObjectTokens(data, length);
  MaskHomeUserNames(data, length);
  MaskJwtBodies(data, length);
}

}  // namespace plainlog::desensitization
