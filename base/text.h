// Text forms that wire and log formats rely on, compatible with the Go
// formatting conventions the formats were defined with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace base {

// Double-quoted with backslash escapes (Go's %q / strconv.Quote): \" \\ \a
// \b \f \n \r \t \v, other non-printing characters as \xHH (bytes), \uHHHH
// or \UHHHHHHHH; invalid UTF-8 bytes as \xHH.
std::string Quote(std::string_view s);
// Appends Quote(s) to out.
void AppendQuoted(std::string& out, std::string_view s);

// Whether a key=value log value must be quoted: empty, or holding a space,
// '=', '"', a control, non-printing or white-space character, U+FFFD or
// invalid UTF-8.
bool NeedsLogQuoting(std::string_view s);

// Printable per Unicode (letters, marks, numbers, punctuation, symbols and
// U+0020), as Go's unicode.IsPrint. Unassigned code points count as
// printable except noncharacters and private use.
bool IsPrintRune(char32_t r);
bool IsSpaceRune(char32_t r);

// Decodes one UTF-8 sequence from s at i. Returns the rune and sets width;
// invalid input gives U+FFFD with width 1 (0 at the end).
char32_t DecodeRune(std::string_view s, size_t i, size_t* width);
bool ValidUTF8(std::string_view s);
void AppendRune(std::string& out, char32_t r);

// Duration text, largest unit first: "24h0m0s", "1m30s", "1.5s", "500ms",
// "1.2µs", "100ns", "0s" (Go's Duration.String).
std::string FormatDuration(Duration d);
// Parses the same forms and any sequence of decimal numbers with units
// ns, us, µs, ms, s, m, h ("1h30m", "-1.5s"); "0" alone is zero.
// Errors: `time: invalid duration "<s>"` and the like.
Result<Duration> ParseDuration(std::string_view s);

// RFC 3339 time. frac_digits: exactly that many fractional digits (0..9),
// or -1 for as many as needed, trailing zeros dropped (Go's RFC3339Nano).
// local: in the local time zone, else UTC. A zero offset prints "Z".
std::string FormatRFC3339(Time t, int frac_digits = 0, bool local = false);
// Parses RFC 3339 with optional fraction and "Z" or a numeric offset.
Result<Time> ParseRFC3339(std::string_view s);
// HTTP date in the IMF-fixdate form of RFC 7231, always in GMT, whole
// seconds: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(Time t);
// Parses the three HTTP date forms of RFC 7231 (GMT only): IMF-fixdate
// "Sun, 06 Nov 1994 08:49:37 GMT", RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT"
// (two-digit years from 69 are 19xx, the others 20xx) and asctime
// "Sun Nov  6 08:49:37 1994". The weekday must be a valid name; whether it
// agrees with the date is not checked. Error: `time: cannot parse "<s>" as
// an HTTP date`.
Result<Time> ParseHTTPDate(std::string_view s);
// Unix milliseconds of an HTTP date in any of the three forms; 0 when s is
// empty or none of them parses (a Last-Modified value read as an event
// time).
int64_t HTTPDateUnixMillis(std::string_view s);

// s with every control character of the Latin-1 range (U+0000..U+001F,
// U+007F..U+009F) replaced by a blank and every invalid UTF-8 byte by
// U+FFFD; the result is valid UTF-8.
std::string BlankControls(std::string_view s);
// The longest prefix of s of at most max_bytes that does not end inside a
// UTF-8 sequence (for valid UTF-8 input: whole characters only).
std::string_view CutUTF8(std::string_view s, size_t max_bytes);

// Lower-case base-36 digits of v.
std::string FormatBase36(uint64_t v);

// Copy of s without leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view s);
// s with ASCII letters in lower case (other bytes unchanged).
std::string LowerASCII(std::string_view s);
// Whether a and b are equal when ASCII letters are folded to one case.
bool EqualFoldASCII(std::string_view a, std::string_view b);
// s without leading and trailing Unicode white space (Go's strings.TrimSpace).
std::string_view TrimUnicodeSpace(std::string_view s);

// A decimal int64 as strconv.ParseInt(s, 10, 64) reads it: optional sign,
// at least one digit, nothing else, no overflow.
std::optional<int64_t> ParseInt64(std::string_view s);
// A decimal uint64 as strconv.ParseUint(s, 10, 64) reads it: digits only
// (no sign), at least one, no overflow.
std::optional<uint64_t> ParseUint64(std::string_view s);

// Percent-decodes s ("%XX", either case of hex digit); with plus_as_space a
// "+" reads as a blank (form encoding, Go's url.QueryUnescape). nullopt on
// a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space);

}  // namespace base
