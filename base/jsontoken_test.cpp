/*
 * Checks the token reader and the writers against exact output and exact error texts. Walk drives
 * a Reader through Next and flattens the result into one string, so that the table of cases covers
 * tokens and errors alike. The other tests call More, ReadValue, Finish, the compacting functions
 * and the number parsers directly. The error wording is part of what is pinned, so rewording a
 * message breaks these tests.
 */
#include "base/jsontoken.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base::jsontoken {
namespace {

// Tokens of the whole input as "kind:raw" (strings as their decoded text).
std::string Walk(std::string_view in) {
  Reader r(in);
  std::string out;
  for (;;) {
    auto t = r.Next();
    if (!t.ok()) {
      // A clean end returns the tokens alone; any other error is appended after them, so a case
      // also shows how far the reader got.
      if (t.error() == ErrEnd) return out;
      return out + (out.empty() ? "" : " ") + "error:" + t.error().text();
    }
    if (!out.empty()) out += ' ';
    // Strings show their decoded text and the rest their raw bytes, which is how 1.50 and -0 prove
    // that numbers are not rewritten.
    out += t->kind == Kind::kString ? "s:" + t->str : std::string(KindName(t->kind)) + ":" + std::string(t->raw);
  }
}

TEST(JsonTokenTest, TokensKeepTheirSourceText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"id": 12345678901234567890, "x": [1.50, -0, 1e3]})",
       "object:{ s:id number:12345678901234567890 s:x array:[ number:1.50 number:-0 number:1e3 array:] object:}"},
      {R"("a\u0041\n\ud83d\ude00")", "s:aA\n\xF0\x9F\x98\x80"},
      {R"("\ud800x")", "s:\xEF\xBF\xBDx"},  // lone surrogate
      {"\"\xFF\"", "s:\xEF\xBF\xBD"},         // invalid UTF-8
      {"true false null", "bool:true bool:false null:null"},
      {"1 2", "number:1 number:2"},  // a stream of values
      {"", ""},
      {"[1,]", "array:[ number:1 error:invalid character ']' looking for beginning of value"},
      {"[1 2]", "array:[ number:1 error:invalid character '2' after array element"},
      {R"({"a" 1})", "object:{ s:a error:invalid character '1' after object key"},
      {R"({"a":1 "b"})", "object:{ s:a number:1 error:invalid character '\"' after object key:value pair"},
      {"{1:2}", "object:{ error:invalid character '1' looking for beginning of object key string"},
      {"[}", "array:[ error:invalid character '}' looking for beginning of value"},
      {"[1", "array:[ number:1 error:unexpected end of JSON input"},
      {"-", "error:unexpected end of JSON input"},
      {"-x", "error:invalid character 'x' in numeric literal"},
      {"1.x", "error:invalid character 'x' after decimal point in numeric literal"},
      {"1e+", "error:unexpected end of JSON input"},
      {"tru", "error:unexpected end of JSON input"},
      {"trux", "error:invalid character 'x' in literal true (expecting 'e')"},
      {"\"a\nb\"", "error:invalid character '\\n' in string literal"},
      {R"("\q")", "error:invalid character 'q' in string escape code"},
      {R"("\u12g4")", "error:invalid character 'g' in \\u hexadecimal character escape"},
      {"\xEF\xBB\xBF{}", "error:invalid character '\xC3\xAF' looking for beginning of value"},  // BOM
  };
  // Several cases differ only in the reader's state: a digit is refused after an array element,
  // after a key and where a key must begin, with a different text for each.
  for (const auto& c : cases) EXPECT_EQ(Walk(c.in), c.want) << c.in;
}

TEST(JsonTokenTest, ErrorsAreStickyAndMoreStopsAtClosers) {
  Reader r("[1, 2] x");
  ASSERT_TRUE(r.Next().ok());
  // More is asked before each element. After the 1 it sees the comma and after the 2 the ']',
  // where it turns false.
  EXPECT_TRUE(r.More());
  ASSERT_TRUE(r.Next().ok());
  EXPECT_TRUE(r.More());
  ASSERT_TRUE(r.Next().ok());
  EXPECT_FALSE(r.More());
  ASSERT_TRUE(r.Next().ok());
  EXPECT_EQ(r.Finish().text(), "invalid character 'x' after top-level value");
  // The error was raised by Finish, yet Next repeats it, because both share the reader's first
  // error.
  EXPECT_EQ(r.Next().error().text(), "invalid character 'x' after top-level value");
  EXPECT_FALSE(r.More());
}

TEST(JsonTokenTest, ReadValueGivesTheExactTextOfOneValue) {
  Reader r(R"({"params" : { "a" : [ 1 , "x" ] } , "id":7})");
  ASSERT_EQ(r.Next()->kind, Kind::kBeginObject);
  EXPECT_EQ(r.Next()->str, "params");
  // The colon and the space around it are consumed but not returned, while the spacing inside the
  // value is kept.
  EXPECT_EQ(*r.ReadValue(), R"({ "a" : [ 1 , "x" ] })");
  EXPECT_EQ(r.Next()->str, "id");
  EXPECT_EQ(*r.ReadValue(), "7");
  EXPECT_EQ(r.Next()->kind, Kind::kEndObject);
  EXPECT_FALSE(r.Finish());

  // The two calls to Next take the brace and the name, leaving the reader before the colon.
  Reader bad(R"({"a": [1, }])");
  (void)bad.Next();
  (void)bad.Next();
  EXPECT_EQ(bad.ReadValue().error().text(), "invalid character '}' looking for beginning of value");
}

TEST(JsonTokenTest, DeepNestingIsLimitedWithoutRecursion) {
  std::string deep(200000, '[');
  // The reader stops at bracket 10001 and never reaches the missing closers, so the depth error
  // wins over an unexpected end.
  EXPECT_EQ(Valid(deep).text(), "exceeded max depth");
  std::string ok = std::string(kDefaultMaxDepth, '[') + std::string(kDefaultMaxDepth, ']');
  EXPECT_FALSE(Valid(ok));
  // A limit of 2 admits two open arrays and refuses the third.
  Reader shallow("[[[]]]", 2);
  EXPECT_EQ(shallow.ReadValue().error().text(), "exceeded max depth");
}

TEST(JsonTokenTest, CompactDropsSpaceKeepsLiteralsAndEscapesHTML) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" { \"a\" : [ 1.50 , 12345678901234567890 , -0.0e-0 ] ,\n\"b\":\"<&>\" } ",
       R"({"a":[1.50,12345678901234567890,-0.0e-0],"b":"\u003c\u0026\u003e"})"},
      {"\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u2028\u2029")"},
      {R"("\u003c\n")", R"("\u003c\n")"},
      {"null", "null"},
  };
  // The inputs cover dropped white space, untouched number spellings, raw U+2028 and U+2029, and
  // escapes that must not be escaped again.
  for (const auto& c : cases) {
    auto got = Compact(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  // The first and last calls fail after some output has been appended, so the final check proves
  // that it is removed again and the earlier content kept.
  std::string out = "keep";
  EXPECT_EQ(AppendCompact(out, "{} {}").text(), "invalid character '{' after top-level value");
  EXPECT_EQ(AppendCompact(out, "").text(), "unexpected end of JSON input");
  EXPECT_EQ(AppendCompact(out, "[1,").text(), "unexpected end of JSON input");
  EXPECT_EQ(out, "keep");
}

TEST(JsonTokenTest, StringsAreWrittenHTMLSafe) {
  std::string out;
  // The length 18 counts bytes: twelve ASCII characters, three for U+2028, the single invalid FF
  // and two for é.
  AppendString(out, std::string("a\"\\\n\r\t\b\f\x01<>&\xE2\x80\xA8\xFF\xC3\xA9", 18));
  EXPECT_EQ(out, R"("a\"\\\n\r\t\b\f\u0001\u003c\u003e\u0026\u2028\ufffdé")");
  // Runs of plain text between escapes and at both ends, appended after
  // what the buffer already holds.
  out = "[";
  AppendString(out, "ab\"cde<f\x7f\x1fgh&\xC3\xA9ij");
  EXPECT_EQ(out, "[\"ab\\\"cde\\u003cf\x7f\\u001fgh\\u0026\xC3\xA9ij\"");
}

TEST(JsonTokenTest, NumberLiterals) {
  EXPECT_EQ(ParseInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ParseInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseInt64("-0"), 0);
  // The first value is one above the maximum. The others fail on their spelling: a fraction, an
  // exponent, no digits at all or a plus sign.
  for (const char* bad : {"9223372036854775808", "1.0", "1e3", "", "-", "+1"}) {
    EXPECT_EQ(ParseInt64(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(ParseDouble("7.9"), 7.9);
  // Too small a value rounds to zero and is accepted, while too large a one gives no value.
  EXPECT_EQ(ParseDouble("1e-400"), 0.0);
  EXPECT_EQ(ParseDouble("1e400"), std::nullopt);
}

}  // namespace
}  // namespace base::jsontoken
