/*
 * Pins the exact output and the refusals of the text helpers with tables of literal inputs and
 * expected results. Most tests walk a local table and stream the input into the failure message,
 * so a failing row names itself. EXPECT lets the remaining rows run, while ASSERT guards the lines
 * that go on to dereference a result. The tests share no data, but the local-time test changes the
 * process-wide TZ variable and has to put it back.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace base {
namespace {

// Invalid bytes and a real U+FFFD must come out differently, though DecodeRune gives the same rune
// for both: "\xff" has width 1 and is escaped, while the three bytes EF BF BD are printable and
// stay. ED A0 80 would encode a surrogate, which UTF-8 forbids, so its bytes are escaped one by
// one.
TEST(QuoteTest, MatchesGoQuoting) {
  struct Case {
    // A std::string rather than a const char*, because the row with "\x00" passes an explicit
    // length of 4; a plain literal would end at its NUL.
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a \"q\" \\ b", R"("a \"q\" \\ b")"},
      {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
      {std::string("\x00\x07\x1b\x7f", 4), R"("\x00\a\x1b\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87", "\"caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87\""},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// The rule is not the same as "Quote would change it": a lone backslash stays unquoted, while
// U+FFFD forces quotes although Quote copies it unchanged. E2 80 83 is U+2003, a space outside
// ASCII.
TEST(QuoteTest, LogValueQuotingRule) {
  struct Case {
    std::string in;
    bool quote;
  } cases[] = {
      {"", true},          {"abc", false},       {"a b", true},      {"k=v", true},
      {"say\"", true},     {"back\\slash", false}, {"tab\t", true},  {"\xff", true},
      {"\xef\xbf\xbd", true}, {"\xe2\x80\x83", true}, {"[core]", false}, {"\xe4\xb8\xad", false},
  };
  // The input is printed through Quote so that control and invalid bytes are readable in the
  // message.
  for (const auto& c : cases) EXPECT_EQ(NeedsLogQuoting(c.in), c.quote) << Quote(c.in);
}

// Below one second a single unit with a fraction is used, so 1200 µs reads "1.2ms". From a minute
// up the smaller units stay even when zero, as in "24h0m0s", and anything under a second becomes a
// fraction of the seconds: 4 ms gives "0.004s".
TEST(DurationTest, FormatsLargestUnitFirst) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration::zero(), "0s"},
      {hours(24), "24h0m0s"},
      {seconds(90), "1m30s"},
      {milliseconds(500), "500ms"},
      {milliseconds(1500), "1.5s"},
      {microseconds(1200), "1.2ms"},
      {nanoseconds(1500), "1.5\xc2\xb5s"},
      {nanoseconds(100), "100ns"},
      {-seconds(5), "-5s"},
      {hours(2) + minutes(3) + milliseconds(4), "2h3m0.004s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

// A sign, a missing digit before the point and a fraction on any unit are accepted: "-1.5h" is
// minus 90 minutes. Only a zero may lack its unit, hence the separate error for "10". 9999999999h
// is well formed but about 3.6e22 ns, far above the int64 limit of about 9.2e18.
TEST(DurationTest, ParsesAndRejects) {
  struct Case {
    const char* in;
    Duration want;
  } ok[] = {
      {"0", Duration::zero()},       {"24h0m0s", hours(24)},      {"1m30s", seconds(90)},
      {"500ms", milliseconds(500)}, {"1.5s", milliseconds(1500)}, {"-1.5h", -minutes(90)},
      {"1h30m", minutes(90)},       {"2us", microseconds(2)},     {"3\xc2\xb5s", microseconds(3)},
      {".5s", milliseconds(500)},   {"+10ns", nanoseconds(10)},
  };
  for (const auto& c : ok) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  struct Bad {
    const char* in;
    const char* err;
  } bad[] = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"10", "time: missing unit in duration \"10\""},
      {"3x", "time: unknown unit \"x\" in duration \"3x\""},
      {".s", "time: invalid duration \".s\""},
      {"9999999999h", "time: invalid duration \"9999999999h\""},
  };
  for (const auto& c : bad) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().text(), c.err);
  }
}

// Fractions are dropped, not rounded: 999 ms past second 37 still prints 37. One second before the
// epoch must borrow through the day, month and year.
TEST(HTTPDateTest, FormatsIMFFixdate) {
  EXPECT_EQ(FormatHTTPDate(Time(seconds(784111777))), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHTTPDate(Time(seconds(784111777) + milliseconds(999))), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHTTPDate(Time(seconds(0))), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHTTPDate(Time(seconds(-1))), "Wed, 31 Dec 1969 23:59:59 GMT");
}

TEST(HTTPDateTest, ParsesTheThreeForms) {
  const Time want(seconds(784111777));
  struct Case {
    const char* in;
    // A negative value can mark refusal because no accepted row lies before 1970; 0 is a real
    // result, the epoch itself.
    int64_t secs;  // -1: refused
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 06 08:49:37 1994", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Sunday, 01-Jan-68 00:00:00 GMT", 3092601600},  // two-digit years below 69 are 20xx
      {"Wed, 29 Feb 2012 12:00:00 GMT", 1330516800},
      {"Sun, 06 Nov 1994 08:49:37 UTC", -1},
      {"Sun, 6 Nov 1994 08:49:37 GMT", -1},
      {"Sun, 06 nov 1994 08:49:37 GMT", -1},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", -1},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", -1},
      {"Sun, 30 Feb 1994 08:49:37 GMT", -1},
      {"Sun, 06 Nov 1994 24:00:00 GMT", -1},
      {"Sun Nov  6 08:49:37 94", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    Result<Time> r = ParseHTTPDate(c.in);
    // Refused rows stop here, since there is no time to compare.
    if (c.secs < 0) {
      EXPECT_FALSE(r.ok()) << c.in;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
    EXPECT_EQ(*r, Time(seconds(c.secs))) << c.in;
  }
  EXPECT_EQ(ParseHTTPDate(FormatHTTPDate(want)).value(), want);
  EXPECT_EQ(ParseHTTPDate("junk").error().text(), R"(time: cannot parse "junk" as an HTTP date)");
}

// A well-formed RFC 3339 time also gives 0, because only the HTTP forms are tried. The result
// alone cannot tell a failed parse from the epoch.
TEST(HTTPDateTest, UnixMillisOfALastModifiedValue) {
  struct Case {
    const char* in;
    int64_t ms;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777000},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777000},
      {"Sun Nov  6 08:49:37 1994", 784111777000},
      {"2026-03-14T08:00:00Z", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(HTTPDateUnixMillis(c.in), c.ms) << c.in;
}

// With -1 digits only trailing zeros go, so 123 ms plus 456 ns prints ".123000456" with its inner
// zeros. An offset is subtracted on parsing: 16:00 at +08:00 is 08:00 UTC.
TEST(RFC3339Test, FormatsAndParses) {
  Time t = FromUnixMillis(1773475200123);  // 2026-03-14T08:00:00.123Z
  EXPECT_EQ(FormatRFC3339(t, 3), "2026-03-14T08:00:00.123Z");
  EXPECT_EQ(FormatRFC3339(t, 0), "2026-03-14T08:00:00Z");
  EXPECT_EQ(FormatRFC3339(t, -1), "2026-03-14T08:00:00.123Z");
  EXPECT_EQ(FormatRFC3339(t + nanoseconds(456), -1), "2026-03-14T08:00:00.123000456Z");
  EXPECT_EQ(*ParseRFC3339("2026-03-14T16:00:00.123+08:00"), t);
  EXPECT_EQ(*ParseRFC3339("2026-03-14T08:00:00.123Z"), t);
  EXPECT_FALSE(ParseRFC3339("2026-02-30T00:00:00Z").ok());
  EXPECT_FALSE(ParseRFC3339("2026-03-14 08:00:00Z").ok());
  EXPECT_FALSE(ParseRFC3339("2026-03-14T08:00:00").ok());
  // Beyond what 64-bit nanoseconds hold: an error, never a wrapped time.
  EXPECT_FALSE(ParseRFC3339("9999-12-31T23:59:59Z").ok());
  // Signed 64-bit nanoseconds around 1970 reach from September 1677 to April 2262, so the two
  // accepted rows below sit just inside the limits.
  EXPECT_FALSE(ParseRFC3339("0001-01-01T00:00:00Z").ok());
  EXPECT_TRUE(ParseRFC3339("2262-01-01T00:00:00Z").ok());
  EXPECT_TRUE(ParseRFC3339("1678-01-01T00:00:00Z").ok());
}

TEST(RFC3339Test, LocalTimeCarriesOffset) {
  const char* old = std::getenv("TZ");
  // The value is copied before setenv, which may invalidate the pointer from getenv. Afterwards
  // old only tells whether TZ was set at all, so that an unset variable is unset again and not
  // left empty.
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Shanghai", 1);
  // The C library takes up the changed TZ here; the same call follows the restore so that later
  // tests see the former zone.
  tzset();
  Time t = FromUnixMillis(1773475200123);
  EXPECT_EQ(FormatRFC3339(t, 3, true), "2026-03-14T16:00:00.123+08:00");
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(TextTest, BlankControlsAndCutUTF8) {
  // U+0085 is two bytes but becomes one blank, so with the DEL before it there are two blanks
  // between c and d. U+00A0 lies just past the control range and stays.
  EXPECT_EQ(BlankControls("a\tb\nc\x7f\u0085d\u00a0e"), "a b c  d\u00a0e");
  EXPECT_EQ(BlankControls(std::string("x\0y", 3)), "x y");
  EXPECT_EQ(BlankControls("bad\xff\xc3"), "bad\uFFFD\uFFFD");
  EXPECT_EQ(BlankControls("\u4e2d\u6587"), "\u4e2d\u6587");

  const std::string three = "\u4e2d";  // three bytes
  std::string s;
  for (int i = 0; i < 4; ++i) s += three;
  EXPECT_EQ(CutUTF8(s, 12), s);
  // Byte 11 falls inside the fourth character, which spans bytes 9 to 11, so the cut moves back to
  // 9. With a limit of 2 not even the first character fits.
  EXPECT_EQ(CutUTF8(s, 11), s.substr(0, 9));
  EXPECT_EQ(CutUTF8(s, 9), s.substr(0, 9));
  EXPECT_EQ(CutUTF8(s, 2), "");
  EXPECT_EQ(CutUTF8("abc", 0), "");
}

TEST(TextTest, Base36AndTrim) {
  EXPECT_EQ(FormatBase36(0), "0");
  EXPECT_EQ(FormatBase36(35), "z");
  EXPECT_EQ(FormatBase36(36 * 36), "100");
  EXPECT_EQ(TrimSpace("  \t run-1 \n"), "run-1");
  // Trims U+3000 in front, and U+00A0 and a tab behind, which takes decoding whole characters and
  // not testing single bytes.
  EXPECT_EQ(TrimUnicodeSpace("\xe3\x80\x80 dev\xc2\xa0\t"), "dev");
  EXPECT_EQ(TrimUnicodeSpace("\xe4\xb8\xad"), "\xe4\xb8\xad");
}

// One string is checked against both parsers. Leading zeros stay decimal, and a sign of either
// kind is refused for unsigned values. The rows on both sides of each limit catch overflow; the
// negative limit has a magnitude one larger than the positive one.
TEST(TextTest, ParsesDecimalIntegers) {
  struct Case {
    std::string_view in;
    std::optional<int64_t> signed_value;
    std::optional<uint64_t> unsigned_value;
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"0123", 123, 123},
      {"+7", 7, std::nullopt},
      {"-7", -7, std::nullopt},
      {"9223372036854775807", INT64_MAX, 9223372036854775807u},
      {"9223372036854775808", std::nullopt, 9223372036854775808u},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, UINT64_MAX},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1x", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseInt64(c.in), c.signed_value) << c.in;
    EXPECT_EQ(ParseUint64(c.in), c.unsigned_value) << c.in;
  }
}

// An empty input decodes to an empty string, which is distinct from nullopt for a broken escape.
// Output is not decoded again: "100%25" ends as "100%".
TEST(TextTest, PercentDecode) {
  struct Case {
    std::string in;
    bool plus_as_space;
    std::optional<std::string> want;
  } cases[] = {
      {"a%20b", true, "a b"},      {"a+b", true, "a b"},       {"a+b", false, "a+b"},
      {"%e6%8A%a5", false, "\xE6\x8A\xA5"}, {"a%ZZ", true, std::nullopt}, {"%4", true, std::nullopt},
      {"%", true, std::nullopt},   {"", true, ""},             {"100%25", true, "100%"},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentDecode(c.in, c.plus_as_space), c.want) << c.in;
}

}  // namespace
}  // namespace base
