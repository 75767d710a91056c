/*
 * Pins the behaviour of the JSON helpers: what they write byte for byte, which texts they refuse,
 * and how unknown members, raw member text and 64-bit integers come out. The tests share no state;
 * each builds its own values. An Error converts to true when it holds an error, so EXPECT_FALSE on
 * a returned Error means success, while a Result is asked through ok().
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(JsonTest, MarshalKeepsOrderAndEscapesHTML) {
  ordered_json j;
  j["zeta"] = "<a href=\"x\">&</a>";
  j["alpha"] = 1;
  // These three bytes are U+2028 in UTF-8. Both calls below expect the escape, so turning
  // escape_html off must not affect it.
  j["sep"] = "\xe2\x80\xa8";
  EXPECT_EQ(MarshalJSON(j), R"({"zeta":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","alpha":1,"sep":"\u2028"})");
  EXPECT_EQ(MarshalJSON(j, {.escape_html = false}), R"({"zeta":"<a href=\"x\">&</a>","alpha":1,"sep":"\u2028"})");
}

TEST(JsonTest, InvalidUTF8BecomesReplacementCharacter) {
  ordered_json j = std::string("a\xff");
  EXPECT_EQ(MarshalJSON(j), "\"a\xef\xbf\xbd\"");
}

TEST(JsonTest, ParseTakesExactlyOneValue) {
  EXPECT_TRUE(ParseJSON(" {\"a\":1} \n").ok());
  EXPECT_FALSE(ParseJSON("{\"a\":1} {\"b\":2}").ok());
  EXPECT_FALSE(ParseJSON("").ok());
  EXPECT_FALSE(ParseJSON("{\"a\":").ok());
  EXPECT_FALSE(ParseJSON("-1E76540343").ok()) << "an overflowing number is an error, not a crash";
  EXPECT_FALSE(ParseOrderedJSON("[1e999]").ok());
}

TEST(JsonTest, HostileTextIsAnErrorBeforeAnythingIsBuilt) {
  const std::string limit = std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']');
  // One bracket more than the limit on each side: 10001 levels where 10000 are allowed.
  const std::string beyond = "[" + limit + "]";
  // Brackets inside strings do not count.
  const std::string in_string = "[\"" + std::string(kMaxJSONDepth + 5, '[') + "\"]";
  EXPECT_TRUE(ParseJSON(limit).ok());
  EXPECT_FALSE(ValidateJSON(limit));
  EXPECT_TRUE(ParseJSON(in_string).ok());
  // The 1 followed by 310 zeros is 1e310, beyond the largest double of about 1.8e308, so a plain
  // integer literal can overflow just as 1e400 does.
  const std::string bad[] = {"\xEF\xBB\xBF{}", beyond, "{\"a\":" + beyond + "}", "[1e400]",
                             "1" + std::string(310, '0'), "{\"a\":1", ""};
  for (const std::string& text : bad) {
    EXPECT_FALSE(ParseJSON(text).ok()) << text.substr(0, 20);
    EXPECT_FALSE(ParseOrderedJSON(text).ok()) << text.substr(0, 20);
    EXPECT_TRUE(ValidateJSON(text)) << text.substr(0, 20);
    EXPECT_FALSE(RawObjectMembers(text).ok()) << text.substr(0, 20);
  }
  EXPECT_EQ(ParseJSON(beyond).error().text(), "json: exceeded max depth");
  EXPECT_EQ(ValidateJSON("[1,]").text(), ParseJSON("[1,]").error().text());
}

TEST(JsonTest, StrictMembers) {
  json v = *ParseJSON(R"({"id":1,"name":"x","extra":true})");
  EXPECT_FALSE(CheckKnownMembers(v, {"id", "name", "extra"}));
  Error err = CheckKnownMembers(v, {"id", "name"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "json: unknown field \"extra\"");
}

TEST(JsonTest, RawMembersKeepExactSourceText) {
  // Mixes odd spacing, a number whose spelling a double would lose, a closing brace inside a
  // string and an escaped key.
  std::string text = R"( { "jsonrpc" : "2.0", "id" : 1.50e3 , "params":{"a":[1, "}"]},"m\u0065":"x" } )";
  auto members = RawObjectMembers(text);
  ASSERT_TRUE(members.ok()) << members.error().text();
  ASSERT_EQ(members->size(), 4u);
  EXPECT_EQ((*members)[0].key, "jsonrpc");
  EXPECT_EQ((*members)[0].raw, "\"2.0\"");
  EXPECT_EQ((*members)[1].raw, "1.50e3");
  EXPECT_EQ((*members)[2].raw, R"({"a":[1, "}"]})");
  EXPECT_EQ((*members)[3].key, "me");
  EXPECT_FALSE(RawObjectMembers("[1]").ok());
  EXPECT_FALSE(RawObjectMembers("{\"a\":}").ok());
}

TEST(JsonTest, Int64AsDecimalString) {
  // The minimum is written as a subtraction because 9223372036854775808 does not fit in long long
  // and so cannot be negated as a literal.
  EXPECT_EQ(Int64String(-9223372036854775807LL - 1), "-9223372036854775808");
  EXPECT_EQ(*Int64FromJSON(json("9223372036854775807")), 9223372036854775807LL);
  EXPECT_EQ(*Int64FromJSON(json(42)), 42);
  EXPECT_FALSE(Int64FromJSON(json("12a")).ok());
  EXPECT_FALSE(Int64FromJSON(json("")).ok());
  EXPECT_FALSE(Int64FromJSON(json("9223372036854775808")).ok());
  EXPECT_FALSE(Int64FromJSON(json(1.5)).ok());
}

}  // namespace
}  // namespace base
