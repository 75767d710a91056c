#include "orvel-daemon/cmd/orvel-daemon/internal/jsonrpc/jsonrpc.h"

#include <gtest/gtest.h>

namespace orveldaemon::jsonrpc {
namespace {

std::string Nested(int arrays, std::string_view inner) {
  return "{\"a\":" + std::string(arrays, '[') + std::string(inner) + std::string(arrays, ']') + "}";
}

TEST(DecodeMessageTest, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string error;    // empty: decodes
    std::string encoded;  // when it decodes and this is set: the re-encoding
  };
  const Case cases[] = {
      {"64 levels", Nested(63, ""), "", Nested(63, "")},
      {"65 levels", Nested(63, "1"), "daemon JSON exceeds max depth 64", ""},
      {"65 levels of objects", Nested(63, "{}"), "daemon JSON exceeds max depth 64", ""},
      {"id twice", R"({"id":1,"id":2})", R"(duplicate JSON member "id")", ""},
      {"id twice through an escape", R"({"id":1,"\u0069d":2})", R"(duplicate JSON member "id")", ""},
      {"case counts", R"({"a":1,"A":2})", "", R"({"A":2,"a":1})"},
      {"siblings", R"({"p":[{"x":1},{"x":2}],"q":{"x":{"x":3}}})", "", R"({"p":[{"x":1},{"x":2}],"q":{"x":{"x":3}}})"},
      {"two objects", R"({"a":1}{"b":2})", "multiple JSON values in one daemon frame: 123", ""},
      {"object then array", R"({} [1])", "multiple JSON values in one daemon frame: 91", ""},
      {"object then string", R"({} "x")", R"(multiple JSON values in one daemon frame: "x")", ""},
      {"object then number", "{} 12.50", "multiple JSON values in one daemon frame: 12.50", ""},
      {"trailing white space", "{\"a\":1} \n\t", "", R"({"a":1})"},
      {"null", "null", "", "{}"},
      {"array", "[1]", "json: cannot unmarshal array into a value of type jsonrpc.Message", ""},
      {"string", "\"s\"", "json: cannot unmarshal string into a value of type jsonrpc.Message", ""},
      {"truncated", R"({"a":)", "unexpected end of JSON input", ""},
      {"empty", "", "unexpected end of JSON input", ""},
      {"garbage after", "{} x", "invalid character 'x' looking for beginning of value", ""},
      {"numbers as written", R"({"id":99999999999999999999,"f":1.10,"z":-0,"e":1E+2})", "",
       R"({"e":1E+2,"f":1.10,"id":99999999999999999999,"z":-0})"},
      {"texts byte-exact", R"({"s":"\u00e9\ud83d\ude00<tab>\t"})", "", "{\"s\":\"\xc3\xa9\xf0\x9f\x98\x80\\u003ctab\\u003e\\t\"}"},
  };
  for (const Case& c : cases) {
    auto m = DecodeMessage(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(m) << c.name << ": " << m.error().text();
    EXPECT_TRUE(c.encoded.empty() || Encode(*m) == c.encoded) << c.name << ": " << Encode(*m);
  }
}

TEST(DecodeMessageTest, IdsEchoDigitForDigit) {
  for (std::string id : {"99999999999999999999", "1.10", "-0", "\"r-1\""}) {
    auto req = DecodeMessage(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"m"})");
    ASSERT_TRUE(req) << id;
    ASSERT_TRUE(IsRequest(*req));
    Message resp = MakeSuccess(req->at("id"), Value::Bool(true));
    EXPECT_EQ(Encode(resp), R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":true})");
    auto back = DecodeMessage(Encode(resp));
    ASSERT_TRUE(back);
    EXPECT_TRUE(IsResponse(*back));
    EXPECT_EQ(back->at("id"), req->at("id"));
  }
}

TEST(DecodeMessageTest, PredicatesAndConstructors) {
  auto empty = DecodeMessage("null");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(IsRequest(*empty));
  EXPECT_FALSE(IsResponse(*empty));
  auto note = DecodeMessage(R"({"method":"m","id":null})");
  EXPECT_TRUE(IsRequest(*note));  // whatever the id's value
  EXPECT_FALSE(IsRequest(MakeNotification("m")));
  EXPECT_FALSE(IsResponse(MakeNotification("m")));

  EXPECT_EQ(Encode(MakeRequest(Value::String("d1"), "daemon/hello")), R"({"id":"d1","jsonrpc":"2.0","method":"daemon/hello"})");
  EXPECT_EQ(Encode(MakeNotification("n", Value::MakeArray({Value::Int(1)}))), R"({"jsonrpc":"2.0","method":"n","params":[1]})");
  EXPECT_EQ(Encode(MakeSuccess(Value::Int(7), Value())), R"({"id":7,"jsonrpc":"2.0","result":null})");
  EXPECT_EQ(Encode(MakeError(Value::Int(7), {-32601, "no such method", std::nullopt})),
            R"({"error":{"code":-32601,"message":"no such method"},"id":7,"jsonrpc":"2.0"})");
  EXPECT_EQ(Encode(MakeError(Value::Int(7), {-1, "x", Value::String("d")})),
            R"({"error":{"code":-1,"data":"d","message":"x"},"id":7,"jsonrpc":"2.0"})");
}

}  // namespace
}  // namespace orveldaemon::jsonrpc
