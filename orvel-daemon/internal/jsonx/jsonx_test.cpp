#include "orvel-daemon/internal/jsonx/jsonx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orveldaemon::jsonx {
namespace {

TEST(DaemonJsonxTest, UnmarshalTable) {
  struct Case {
    std::string data;
    enum { kOK, kMultiple, kSyntax } want;
  };
  const Case cases[] = {
      {"{}  \n\t", Case::kOK},
      {"  [1, \"a\"]", Case::kOK},
      {"\"x}\"", Case::kOK},
      {"{\"a\":\"}{\"}", Case::kOK},
      {"{}{}", Case::kMultiple},
      {"1 2", Case::kMultiple},
      {"\"a\" \"b\"", Case::kMultiple},
      {"{}}", Case::kSyntax},
      {"{} x", Case::kSyntax},
      {"{} {", Case::kSyntax},
      {"", Case::kSyntax},
      {"   ", Case::kSyntax},
      {"{\"a\":}", Case::kSyntax},
      {"12abc", Case::kSyntax},
      // Failures of every kind are errors, never exceptions.
      {"1e400", Case::kSyntax},
      {"{\"a\":[-1e400]}", Case::kSyntax},
      {"1" + std::string(310, '0'), Case::kSyntax},
      {"{} 1e400", Case::kSyntax},
      {"\xEF\xBB\xBF{}", Case::kSyntax},
      {std::string(10'001, '[') + std::string(10'001, ']'), Case::kSyntax},
      {"{\"id\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}", Case::kSyntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 40));
    base::json v;
    base::Error err = Unmarshal(c.data, v);
    switch (c.want) {
      case Case::kOK:
        EXPECT_FALSE(err) << err.text();
        break;
      case Case::kMultiple:
        EXPECT_EQ(err, ErrMultipleValues);
        EXPECT_EQ(err.text(), "jsonx: multiple JSON values");
        break;
      case Case::kSyntax:
        ASSERT_TRUE(err);
        EXPECT_NE(err, ErrMultipleValues);
        break;
    }
  }
}

TEST(DaemonJsonxTest, UnmarshalKeepsLargeIntegersExact) {
  base::json v;
  ASSERT_FALSE(Unmarshal(R"({"a":9007199254740993,"b":18446744073709551615,"c":-9223372036854775808})", v));
  EXPECT_EQ(v["a"].get<int64_t>(), 9007199254740993);
  EXPECT_EQ(v["b"].get<uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(v["c"].get<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(*Encode(v), R"({"a":9007199254740993,"b":18446744073709551615,"c":-9223372036854775808})");
}

struct Record {
  std::string name;
  int count = 0;
};
void from_json(const base::json& j, Record& r) {
  r.name = j.at("name").get<std::string>();
  r.count = j.value("count", 0);
}

TEST(DaemonJsonxTest, UnmarshalIntoRecordIgnoresUnknownMembers) {
  Record r;
  ASSERT_FALSE(Unmarshal(R"({"name":"n","count":3,"extra":true})", r));
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.count, 3);
  EXPECT_TRUE(Unmarshal(R"({"count":3})", r));
  EXPECT_EQ(Unmarshal(R"({"name":"n"} {})", r), ErrMultipleValues);
}

TEST(DaemonJsonxTest, EncodeWithoutHtmlEscapes) {
  base::json v = {{"t", "a<b>&c"}};
  EXPECT_EQ(*Encode(v), R"({"t":"a<b>&c"})");
  base::ordered_json o;
  o["z"] = "<";
  o["a"] = 1;
  EXPECT_EQ(*Encode(o), R"({"z":"<","a":1})");
  EXPECT_EQ(*Encode(base::json("line\u2028")), "\"line\\u2028\"");
}

TEST(DaemonJsonxTest, EncodeRefusesNonFiniteNumbers) {
  base::json v = {{"x", {1, std::nan("")}}};
  auto r = Encode(v);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "json: unsupported value: NaN");
  EXPECT_EQ(Encode(base::json(-std::numeric_limits<double>::infinity())).error().text(),
            "json: unsupported value: -Inf");
}

TEST(DaemonJsonxTest, RawValueTests) {
  struct Case {
    std::string_view raw;
    bool string, string_array, null, object;
  };
  const Case cases[] = {
      {"5", false, false, false, false},
      {"  \"a b\"  ", true, false, false, false},
      {"\"unterminated", false, false, false, false},
      {"null", false, false, true, false},
      {" \n null\t", false, false, true, false},
      {"nullx", false, false, false, false},
      {"[]", false, true, false, false},
      {"[\"a\",\"b\"]", false, true, false, false},
      {"[\"a\", 1]", false, false, false, false},
      {"[\"a\"", false, false, false, false},
      {"{\"a\":1}", false, false, false, true},
      {" \r\n\t{", false, false, false, true},
      {"", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.raw));
    EXPECT_EQ(IsRawString(c.raw), c.string);
    EXPECT_EQ(IsRawStringArray(c.raw), c.string_array);
    EXPECT_EQ(IsRawNull(c.raw), c.null);
    EXPECT_EQ(IsRawObject(c.raw), c.object);
  }
}

TEST(DaemonJsonxTest, FirstStrAndStr) {
  base::json obj = {{"access_key", ""}, {"accessKey", "k2"}, {"device_id", 7}, {"deviceId", "d"}};
  EXPECT_EQ(FirstStr(obj, {"access_key", "accessKey"}), "k2");
  EXPECT_EQ(FirstStr(obj, {"device_id", "deviceId"}), "d");
  EXPECT_EQ(FirstStr(obj, {"missing"}), "");
  EXPECT_EQ(Str(obj, "device_id"), "");
  EXPECT_EQ(Str(obj, "accessKey"), "k2");
  EXPECT_EQ(Str(base::json::array(), "x"), "");
}

}  // namespace
}  // namespace orveldaemon::jsonx
