/*
 * Converts between text and typed values: UTF-8 and code points, quoted strings, durations,
 * timestamps, integers and percent-escapes. DecodeRune is the base of the Unicode half: ValidUTF8,
 * AppendQuoted, NeedsLogQuoting, BlankControls and TrimUnicodeSpace walk a string by the width it
 * reports and tell a malformed byte from a real U+FFFD by that width. The date parsers share
 * Digits and DaysFromCivil, so they compute UTC seconds without the C library's time zone. Parsers
 * report bad input through Result or optional, and most put the offending text through Quote for
 * the message. The functions keep no state between calls.
 */
#include "base/text.h"

#include <ctime>
#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace base {

// Decodes the character at byte i and sets *width to the bytes it takes. Malformed input gives
// U+FFFD with width 1, so a caller can step over one byte and resume; a correctly encoded U+FFFD
// has width 3. Past the end the width is 0, so a loop must test i < s.size() itself or it would
// not advance.
char32_t DecodeRune(std::string_view s, size_t i, size_t* width) {
  if (i >= s.size()) {
    *width = 0;
    return 0xFFFD;
  }
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  if (c0 < 0x80) {
    *width = 1;
    return c0;
  }
  // Checks the bound before reading, so a sequence cut off by the end of s counts as malformed.
  // The width is then preset to 1 for the error returns below and raised only once a sequence has
  // passed its checks.
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  *width = 1;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII. Example: C3
  // A9 gives (0x03 << 6) | 0x29 = 0xE9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(i + 1)) return 0xFFFD;
    *width = 2;
    return (char32_t(c0 & 0x1F) << 6) | (b(i + 1) & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0xFFFD;
    unsigned char c1 = b(i + 1);
    if ((c0 == 0xE0 && c1 < 0xA0) || (c0 == 0xED && c1 > 0x9F)) return 0xFFFD;  // overlong, surrogate
    *width = 3;
    return (char32_t(c0 & 0x0F) << 12) | (char32_t(c1 & 0x3F) << 6) | (b(i + 2) & 0x3F);
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0xFFFD;
    unsigned char c1 = b(i + 1);
    // After F0 a second byte below 0x90 would be an overlong form; after F4 one above 0x8F would
    // pass U+10FFFF.
    if ((c0 == 0xF0 && c1 < 0x90) || (c0 == 0xF4 && c1 > 0x8F)) return 0xFFFD;
    *width = 4;
    return (char32_t(c0 & 0x07) << 18) | (char32_t(c1 & 0x3F) << 12) | (char32_t(b(i + 2) & 0x3F) << 6) |
           (b(i + 3) & 0x3F);
  }
  // Reached by stray continuation bytes, 0xC0, 0xC1 and 0xF5 upwards; the width is still 1.
  return 0xFFFD;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    // The width test lets a properly encoded U+FFFD through.
    if (r == 0xFFFD && w == 1) return false;
    i += w;
  }
  return true;
}

// Encodes r in one to four bytes. Surrogates and values above U+10FFFF become U+FFFD, so what is
// appended is well-formed whatever r is.
void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(char(r));
  } else if (r < 0x800) {
    out.push_back(char(0xC0 | (r >> 6)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(char(0xE0 | (r >> 12)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (r >> 18)));
    out.push_back(char(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  }
}

namespace {
// Both ends belong to the range; a single code point has lo equal to hi.
struct Range {
  char32_t lo, hi;
};
// Code points at or above U+00A0 that are not printable: spaces other than
// U+0020, format characters, surrogates, private use and noncharacters.
constexpr Range kNonPrint[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x1680, 0x1680},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFEFF, 0xFEFF},
    {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
};
}  // namespace

// Settles ASCII and the controls U+007F to U+009F by comparison before looking at the table. The
// plain space counts as printable.
bool IsPrintRune(char32_t r) {
  if (r < 0x20) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;
  if (r > 0x10FFFF) return false;
  for (const Range& g : kNonPrint) {
    if (r < g.lo) return true;
    if (r <= g.hi) return false;
  }
  return true;
}

// U+200B, the zero width space, lies just past the last range and does not count as a space.
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

void AppendQuoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    if (w == 1 && r == 0xFFFD) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      i += 1;
      continue;
    }
    // Advance before the branches below, since several of them leave through continue.
    i += w;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(char(r));
      continue;
    }
    if (IsPrintRune(r)) {
      AppendRune(out, r);
      continue;
    }
    // Inside the switch, continue goes on with the enclosing for loop; only the default case falls
    // out to the numeric escapes.
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < ' ' || r == 0x7F) {
      out += "\\x";
      out.push_back(hex[(r >> 4) & 15]);
      out.push_back(hex[r & 15]);
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(r >> shift) & 15]);
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out.push_back(hex[(r >> shift) & 15]);
    }
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  // Room for the quotes and unescaped text; escapes make the string grow further.
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

// Tells whether a value would be ambiguous or unreadable if written bare: empty, or holding a
// space, an equals sign, a double quote, a control or an unprintable character.
bool NeedsLogQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b != '\\' && (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F)) return true;
      ++i;
      continue;
    }
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    // No width test here: a real U+FFFD asks for quotes just as a malformed byte does.
    if (r == 0xFFFD || IsSpaceRune(r) || !IsPrintRune(r)) return true;
    i += w;
  }
  return false;
}

namespace {
// Writes the fraction of v/10^prec (trailing zeros dropped) and returns
// v/10^prec; as Go's fmtFrac.
uint64_t FmtFrac(std::string& out, uint64_t v, int prec) {
  char buf[24];
  int n = 0;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    // Digits come off lowest first, so they are stored from the first non-zero one and written
    // back in reverse. With v = 1500 and prec = 3 the digits are 0, 0, 5: ".5" is appended and 1
    // returned.
    int digit = int(v % 10);
    print = print || digit != 0;
    if (print) buf[n++] = char('0' + digit);
    v /= 10;
  }
  if (print) {
    out.push_back('.');
    for (int i = n - 1; i >= 0; --i) out.push_back(buf[i]);
  }
  return v;
}
}  // namespace

// Below one second a single unit is used (ns, µs or ms); from one second on, the form is hours,
// minutes and seconds, with leading zero units left out. 1,500,000 ns gives "1.5ms" and 5400 s
// gives "1h30m0s". Hours are not split into days.
std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  bool neg = ns < 0;
  // Negated as unsigned because the lowest int64_t has no positive counterpart, and negating it as
  // signed would overflow.
  uint64_t u = neg ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    std::string frac;
    const char* unit;
    uint64_t whole;
    if (u < 1000) {
      whole = u;
      unit = "ns";
    } else if (u < 1'000'000) {
      whole = FmtFrac(frac, u, 3);
      unit = "\xC2\xB5s";  // µs
    } else {
      whole = FmtFrac(frac, u, 6);
      unit = "ms";
    }
    out = (neg ? "-" : "") + std::to_string(whole) + frac + unit;
    return out;
  }
  std::string frac;
  // From here u holds whole seconds, then minutes, then hours; the text is built from the right.
  u = FmtFrac(frac, u, 9);
  std::string secs = std::to_string(u % 60) + frac + "s";
  u /= 60;
  if (u > 0) {
    secs = std::to_string(u % 60) + "m" + secs;
    u /= 60;
    if (u > 0) secs = std::to_string(u) + "h" + secs;
  }
  return (neg ? "-" : "") + secs;
}

// Reads an optional sign followed by one or more number-and-unit pairs, which are added up in any
// order: "1h30m" or "1.5h". A unit is required except for a bare "0". The sign covers the whole
// sum.
Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return NewError("time: invalid duration " + Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) return invalid();
  // 2^63 is one more than the largest positive count. It is let through while summing because a
  // negative duration may reach it.
  const uint64_t max = uint64_t(1) << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    // Sticky: v may wrap on later digits, but the flag stays set and the number is refused after
    // the loop.
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (v > (max - 1) / 10) overflow = true;
      v = v * 10 + uint64_t(s[i] - '0');
      if (v > max) overflow = true;
      ++i;
    }
    if (overflow) return invalid();
    bool pre = i > 0;
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits that no longer fit are skipped without touching f or scale, so the two keep
        // matching and only precision is lost.
        if (f <= (std::numeric_limits<uint64_t>::max() - 9) / 10 && scale < 1e18) {
          f = f * 10 + uint64_t(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      post = i > start;
    }
    // Refuses a lone dot; "1.s" and ".5s" both pass.
    if (!pre && !post) return invalid();
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return NewError("time: missing unit in duration " + Quote(orig));
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    // Microseconds are accepted with "us" and with either Unicode letter, the micro sign U+00B5 or
    // Greek mu U+03BC.
    if (unit_text == "ns") unit = 1;
    else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") unit = 1000;
    else if (unit_text == "ms") unit = 1'000'000;
    else if (unit_text == "s") unit = 1'000'000'000ULL;
    else if (unit_text == "m") unit = 60'000'000'000ULL;
    else if (unit_text == "h") unit = 3'600'000'000'000ULL;
    else return NewError("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(orig));
    // Tested by division before the multiplication, which could wrap.
    if (v > max / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, so 5 * (3.6e12 / 10) adds 1.8e12 ns to the hour already
      // in v.
      v += uint64_t(double(f) * (double(unit) / scale));
      if (v > max) return invalid();
    }
    total += v;
    if (total > max) return invalid();
  }
  // Subtracting 1 first keeps the cast within int64_t when total is 2^63; the result is then the
  // lowest value.
  if (neg) return Duration(-int64_t(total - 1) - 1);
  if (total > max - 1) return invalid();
  return Duration(int64_t(total));
}

// A positive frac_digits gives that many fraction digits, at most 9, cut and not rounded. Zero
// gives none, and a negative value gives as many as needed without trailing zeros. With local set,
// the process's time zone is used and its offset appended.
std::string FormatRFC3339(Time t, int frac_digits, bool local) {
  int64_t ns = UnixNanos(t);
  int64_t secs = ns / 1'000'000'000;
  int64_t sub = ns % 1'000'000'000;
  // Division rounds towards zero, so times before 1970 need moving to the second below: -1 ns
  // becomes second -1 with 999,999,999 ns.
  if (sub < 0) {
    sub += 1'000'000'000;
    secs -= 1;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (local) {
    localtime_r(&tt, &tm);
  } else {
    gmtime_r(&tt, &tm);
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac_digits > 0) {
    std::string digits = fmt::format("{:09d}", sub);
    out += '.';
    out += digits.substr(0, size_t(std::min(frac_digits, 9)));
  } else if (frac_digits < 0 && sub != 0) {
    std::string digits = fmt::format("{:09d}", sub);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  long off = local ? tm.tm_gmtoff : 0;
  // A local zone at offset zero is also written as Z.
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a / 60) % 60);
  }
  return out;
}

std::string FormatHTTPDate(Time t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int64_t ns = UnixNanos(t);
  // Rounds down for times before 1970, as FormatRFC3339 does; the fraction itself is not shown.
  int64_t secs = ns / 1'000'000'000 - (ns % 1'000'000'000 < 0 ? 1 : 0);
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace {
// Days from 1970-01-01 in the Gregorian calendar, negative before it. The caller must have checked
// month and day.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. January and February belong to the
  // year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days. For 1970-01-01: era 4, yoe 369, doy 306 and doe 135080,
  // so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
// Reads exactly n digits at pos, without a sign. *out is written only on success.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}
}  // namespace

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return NewError("time: cannot parse " + Quote(s) + " as RFC 3339"); };
  int year, mon, day, hh, mm, ss;
  // The length test must stay ahead of the fixed-position reads such as s[4]; 20 is the shortest
  // form, with a one-letter zone.
  if (!Digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &mon) || s[7] != '-' ||
      !Digits(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, &hh) || s[13] != ':' ||
      !Digits(s, 14, 2, &mm) || s[16] != ':' || !Digits(s, 17, 2, &ss)) {
    return bad();
  }
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is checked before it indexes mdays. February has 29 there, so common years are
  // handled apart: 2000 is a leap year, 1900 is not. Second 60 is refused.
  if (mon < 1 || mon > 12 || day < 1 || day > mdays[mon - 1] || (mon == 2 && day == 29 && !leap) || hh > 23 ||
      mm > 59 || ss > 59) {
    return bad();
  }
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Each digit has its place value, so ".5" adds 500,000,000 ns. After nine digits scale is 0
      // and further ones are read but add nothing.
      frac += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!Digits(s, i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !Digits(s, i + 4, 2, &om) || oh > 23 ||
        om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  int64_t days = DaysFromCivil(year, unsigned(mon), unsigned(day));
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00 UTC.
  int64_t secs = days * 86400 + hh * 3600 + mm * 60 + ss - offset;
  // Time counts nanoseconds in 64 bits: roughly the years 1678 to 2262.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  // The strict bounds leave room for the fraction added below.
  if (secs >= kMaxSecs || secs <= -kMaxSecs) {
    return NewError("time: " + Quote(s) + " is outside the representable range");
  }
  return Time(std::chrono::seconds(secs) + std::chrono::nanoseconds(frac));
}

namespace {
constexpr std::string_view kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Consumes one of names at the front of s; false when none is there.
template <size_t N>
bool TakeName(std::string_view& s, const std::string_view (&names)[N], int* index) {
  for (size_t i = 0; i < N; ++i) {
    if (s.starts_with(names[i])) {
      s.remove_prefix(names[i].size());
      *index = static_cast<int>(i);
      return true;
    }
  }
  return false;
}
// Like TakeName and TakeDigits, removes text from the front only on a match. A chain of these can
// fail halfway with s partly consumed, so the date parsers work on their own copy.
bool TakeLiteral(std::string_view& s, std::string_view lit) {
  if (!s.starts_with(lit)) return false;
  s.remove_prefix(lit.size());
  return true;
}
bool TakeDigits(std::string_view& s, size_t n, int* out) {
  if (!Digits(s, 0, n, out)) return false;
  s.remove_prefix(n);
  return true;
}
// "HH:MM:SS"
bool TakeClock(std::string_view& s, int* hh, int* mm, int* ss) {
  return TakeDigits(s, 2, hh) && TakeLiteral(s, ":") && TakeDigits(s, 2, mm) && TakeLiteral(s, ":") &&
         TakeDigits(s, 2, ss);
}

// Checks the fields and turns a UTC date into Time, with mon from 1 to 12. Returns nothing for an
// impossible date or one that nanoseconds in 64 bits cannot hold.
std::optional<Time> CivilTime(int year, int mon, int day, int hh, int mm, int ss) {
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (mon < 1 || mon > 12 || day < 1 || day > mdays[mon - 1] || (mon == 2 && day == 29 && !leap) || hh > 23 ||
      mm > 59 || ss > 59) {
    return std::nullopt;
  }
  int64_t secs = DaysFromCivil(year, unsigned(mon), unsigned(day)) * 86400 + hh * 3600 + mm * 60 + ss;
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (secs >= kMaxSecs || secs <= -kMaxSecs) return std::nullopt;
  return Time(std::chrono::seconds(secs));
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Time> ParseIMFFixdate(std::string_view s) {
  int wd, day, mon, year, hh, mm, ss;
  // The weekday must be a known name but is not compared with the date.
  if (!TakeName(s, kShortDays, &wd) || !TakeLiteral(s, ", ") || !TakeDigits(s, 2, &day) || !TakeLiteral(s, " ") ||
      !TakeName(s, kMonthNames, &mon) || !TakeLiteral(s, " ") || !TakeDigits(s, 4, &year) || !TakeLiteral(s, " ") ||
      !TakeClock(s, &hh, &mm, &ss) || s != " GMT") {
    return std::nullopt;
  }
  // TakeName gives an index from 0, while CivilTime counts months from 1.
  return CivilTime(year, mon + 1, day, hh, mm, ss);
}

// "Sunday, 06-Nov-94 08:49:37 GMT": two-digit years from 69 are 19xx.
std::optional<Time> ParseRFC850(std::string_view s) {
  int wd, day, mon, yy, hh, mm, ss;
  if (!TakeName(s, kLongDays, &wd) || !TakeLiteral(s, ", ") || !TakeDigits(s, 2, &day) || !TakeLiteral(s, "-") ||
      !TakeName(s, kMonthNames, &mon) || !TakeLiteral(s, "-") || !TakeDigits(s, 2, &yy) || !TakeLiteral(s, " ") ||
      !TakeClock(s, &hh, &mm, &ss) || s != " GMT") {
    return std::nullopt;
  }
  return CivilTime(yy >= 69 ? 1900 + yy : 2000 + yy, mon + 1, day, hh, mm, ss);
}

// "Sun Nov  6 08:49:37 1994": the day padded with a blank or a zero.
std::optional<Time> ParseAsctime(std::string_view s) {
  int wd, day, mon, year, hh, mm, ss;
  if (!TakeName(s, kShortDays, &wd) || !TakeLiteral(s, " ") || !TakeName(s, kMonthNames, &mon) ||
      !TakeLiteral(s, " ")) {
    return std::nullopt;
  }
  // The separating blank is already gone, so a second one means a one-digit day.
  if (TakeLiteral(s, " ")) {
    if (!TakeDigits(s, 1, &day)) return std::nullopt;
  } else if (!TakeDigits(s, 2, &day)) {
    return std::nullopt;
  }
  if (!TakeLiteral(s, " ") || !TakeClock(s, &hh, &mm, &ss) || !TakeLiteral(s, " ") || !TakeDigits(s, 4, &year) ||
      !s.empty()) {
    return std::nullopt;
  }
  return CivilTime(year, mon + 1, day, hh, mm, ss);
}
}  // namespace

// Tries the three forms in turn, each on the full text; the first that fits wins.
Result<Time> ParseHTTPDate(std::string_view s) {
  for (auto parse : {ParseIMFFixdate, ParseRFC850, ParseAsctime}) {
    if (std::optional<Time> t = parse(s)) return *t;
  }
  return NewError("time: cannot parse " + Quote(s) + " as an HTTP date");
}

// Gives 0 when the date cannot be parsed, the same value as for the epoch itself.
int64_t HTTPDateUnixMillis(std::string_view s) {
  Result<Time> t = ParseHTTPDate(s);
  return t.ok() ? UnixMillis(*t) : 0;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string FormatBase36(uint64_t v) {
  static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  // The loop below would leave zero as an empty string.
  if (v == 0) return "0";
  std::string out;
  while (v) {
    // The lowest digit comes first, hence the insertion at the front: 36 gives "0", then "10".
    out.insert(out.begin(), digits[v % 36]);
    v /= 36;
  }
  return out;
}

// Folds only A to Z, whatever the locale; other bytes, UTF-8 included, must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Replaces each control character, U+007F to U+009F included, with one space, and each malformed
// byte with U+FFFD. The latter takes three bytes, so the result can be longer than the input.
std::string BlankControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t w = 0;
    char32_t r = DecodeRune(s, i, &w);
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) {
      out.push_back(' ');
    } else if (r == 0xFFFD && w == 1) {
      AppendRune(out, 0xFFFD);
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

// Returns a view of at most max_bytes that does not end inside a character. Cutting "aé" (61 C3
// A9) at 2 finds A9 at the cut, backs off to C3 and leaves "a".
std::string_view CutUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t end = max_bytes;
  // Back off continuation bytes to the start of the character cut in two.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    size_t w = 0;
    char32_t r = DecodeRune(s, 0, &w);
    if (w == 0 || !IsSpaceRune(r)) break;
    s.remove_prefix(w);
  }
  while (!s.empty()) {
    // Going backwards, the start of the last character is found by stepping over continuation
    // bytes, at most four bytes in all.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    size_t w = 0;
    char32_t r = DecodeRune(s, start, &w);
    // The decoded character must reach exactly to the end; otherwise the tail is malformed and
    // trimming stops.
    if (w != s.size() - start || !IsSpaceRune(r)) break;
    s.remove_suffix(w);
  }
  return s;
}

std::optional<uint64_t> ParseUint64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = uint64_t(c - '0');
    // Tests v * 10 + d <= UINT64_MAX without computing it. With v = 1844674407370955161, a next
    // digit of 5 passes and 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone sign leaves an empty string and a second sign a non-digit; ParseUint64 refuses both.
  std::optional<uint64_t> v = ParseUint64(s);
  if (!v) return std::nullopt;
  if (neg) {
    if (*v > uint64_t(INT64_MAX) + 1) return std::nullopt;
    // The magnitude 2^63 fits only as a negative number and cannot be negated as int64_t, so it is
    // returned directly.
    return *v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(*v);
  }
  if (*v > uint64_t(INT64_MAX)) return std::nullopt;
  return int64_t(*v);
}

// Returns nothing if a percent sign lacks two hex digits after it. Decoded bytes are not examined,
// so the result may hold NUL or malformed UTF-8. An escaped %2B stays a plus even with
// plus_as_space.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex(s[i + 1]);
      int lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two hex digits; the loop steps over the percent sign.
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace base
