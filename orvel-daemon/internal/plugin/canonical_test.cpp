/*
 * Pins the exact bytes of the canonical form, the error texts for malformed input, and the
 * fingerprint built on top of them. The byte comparisons matter because any change in the
 * canonical form also changes the fingerprints.
 */
#include <gtest/gtest.h>

#include "orvel-daemon/internal/plugin/hosting.h"

namespace orveldaemon::plugin {
namespace {

TEST(CanonicalJSONTest, Forms) {
  struct Case {
    std::string in;
    std::string want;  // canonical bytes, or the error text after "!"
  } cases[] = {
      {"", "null"},
      {" \n\t\r", "null"},
      {R"( {"b" : 1, "a" : {"d" : [1, 2.50, -0e3], "c" : null}} )", R"({"a":{"c":null,"d":[1,2.50,-0e3]},"b":1})"},
      {R"({"k":1,"k":{"x":2},"j":0})", R"({"j":0,"k":{"x":2}})"},
      {R"({"B":1,"a":2,"_":3,"aa":4})", R"({"B":1,"_":3,"a":2,"aa":4})"},
      {R"("<&>\u2028\u2029")", R"("\u003c\u0026\u003e\u2028\u2029")"},
      // Invalid UTF-8 and a lone surrogate read as U+FFFD.
      {"\"\xff\"", "\"\xef\xbf\xbd\""},
      {R"("\u00e9\/\ud800")", "\"\xc3\xa9/\xef\xbf\xbd\""},
      {R"([[],{},[{}]])", R"([[],{},[{}]])"},
      {"true", "true"},
      {"{} {}", "!multiple JSON values"},
      {"{} x", "!invalid character 'x' looking for beginning of value"},
      {"{", "!unexpected end of JSON input"},
      {"[1,]", "!invalid character ']' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = CanonicalJSON(c.in);
    // No JSON text begins with "!", so the mark cannot be confused with expected output.
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().text(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(CanonicalJSONTest, FingerprintSeparatesMethodAndParams) {
  auto a = RequestFingerprint("tools/call", R"({"a":1})");
  auto b = RequestFingerprint("tools/call", R"( { "a" : 1 } )");
  auto c = RequestFingerprint("tools/list", R"({"a":1})");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  // Only spacing differs between a and b, and only the method between a and c.
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  auto bad = RequestFingerprint("ping", "[");
  // The error must match the sentinel and still carry the parser's own text.
  EXPECT_TRUE(base::Is(bad.error(), ErrInvalidRequest));
  EXPECT_EQ(bad.error().text(), "plugin: invalid message request: params: unexpected end of JSON input");
  // Nesting beyond the reader's limit is refused, not recursed into.
  std::string deep(200000, '[');
  EXPECT_FALSE(CanonicalJSON(deep).ok());
}

}  // namespace
}  // namespace orveldaemon::plugin
