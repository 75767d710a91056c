/*
 * Feeds text through the message decoder and compares errors, re-encodings and measured sizes with
 * exact expectations, since peers see those bytes. Most tests are tables: a case goes through
 * DecodeMessage, and the result goes to Encode, the predicates or the direct JSON conversions.
 * Encode is the reference for the shortcuts: EncodedSize must predict its length, and DirectJSON
 * must equal what the parser reads back from its output. Nested and SameDocument serve the depth
 * limit and the strict comparison.
 */
#include "orvel-daemon/cmd/orvel-daemon/internal/jsonrpc/jsonrpc.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace orveldaemon::jsonrpc {
namespace {

// The object is level 1 and the arrays follow, so 63 arrays reach level 64. Whatever inner holds
// sits one level deeper: even the scalar in Nested(63, "1") counts as level 65.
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
  // The expected texts fix several rules at once. Members come out sorted by byte, so "A" precedes
  // "a". A second value opening with a brace or bracket is reported as its character code (123 is
  // '{', 91 is '['), while a string or number is reported as written. Numbers keep their spelling,
  // and < and > are escaped on output.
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
      // A failed decode holds no message, so the checks below would have nothing to encode.
      continue;
    }
    ASSERT_TRUE(m) << c.name << ": " << m.error().text();
    // An empty encoded text skips the comparison, so a case can ask for successful decoding alone.
    EXPECT_TRUE(c.encoded.empty() || Encode(*m) == c.encoded) << c.name << ": " << Encode(*m);
  }
}

TEST(DecodeMessageTest, IdsEchoDigitForDigit) {
  // The first id is larger than the biggest unsigned 64-bit integer, and 1.10 and -0 would lose
  // their spelling if they went through a number type. The last one carries its own quotes because
  // the ids are spliced in as raw JSON.
  for (std::string id : {"99999999999999999999", "1.10", "-0", "\"r-1\""}) {
    auto req = DecodeMessage(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"m"})");
    ASSERT_TRUE(req) << id;
    ASSERT_TRUE(IsRequest(*req));
    Message resp = MakeSuccess(req->at("id"), Value::Bool(true));
    EXPECT_EQ(Encode(resp), R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":true})");
    // A second decode shows that the reply is itself a valid message and that its id still equals
    // the request's, which a caller needs to match the two.
    auto back = DecodeMessage(Encode(resp));
    ASSERT_TRUE(back);
    EXPECT_TRUE(IsResponse(*back));
    EXPECT_EQ(back->at("id"), req->at("id"));
  }
}

TEST(DecodeMessageTest, PredicatesAndConstructors) {
  // JSON null decodes to a message without members, which is neither a request nor a response.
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
  // A default Value is a null result and is written out, not dropped; the missing error data two
  // lines down is left out altogether.
  EXPECT_EQ(Encode(MakeSuccess(Value::Int(7), Value())), R"({"id":7,"jsonrpc":"2.0","result":null})");
  EXPECT_EQ(Encode(MakeError(Value::Int(7), {-32601, "no such method", std::nullopt})),
            R"({"error":{"code":-32601,"message":"no such method"},"id":7,"jsonrpc":"2.0"})");
  // When present, data lands between code and message because the members of the error object are
  // sorted too.
  EXPECT_EQ(Encode(MakeError(Value::Int(7), {-1, "x", Value::String("d")})),
            R"({"error":{"code":-1,"data":"d","message":"x"},"id":7,"jsonrpc":"2.0"})");
}

// Equal and stored alike all the way down (the parser keeps non-negative
// integers unsigned, which == alone does not tell).
template <class J>
bool SameDocument(const J& a, const J& b) {
  // The type check comes first because a signed 1 and an unsigned 1 are equal under == yet stored
  // differently.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Both objects are walked in step, which the equal sizes make possible without running past
    // the end of b. For ordered documents this makes member order part of the comparison.
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x.key() != y.key() || !SameDocument(x.value(), y.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SameDocument(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

TEST(DirectJSONTest, IsWhatTheParserReadsFromTheEncodingOrNothing) {
  // A message has to be an object, so the text is wrapped as member "v" and taken out again. A
  // failed decode is recorded and yields a default Value, which lets the table finish building.
  auto decoded = [](const std::string& text) {
    auto m = DecodeMessage(R"({"v":)" + text + "}");
    EXPECT_TRUE(m) << text;
    return m ? m->at("v") : Value();
  };
  // Starts at one level and wraps it 63 times, giving exactly 64; one more wrap in the table gives
  // the 65 that must be refused.
  Value deep = Value::MakeArray();
  for (int i = 1; i < 64; ++i) deep = Value::MakeArray({deep});
  struct Case {
    const char* name;
    Value in;
    bool direct;
  };
  // A direct form exists for integers that fit 64 bits, signed or unsigned: 18446744073709551615
  // passes and 18446744073709551616 does not. One unfit number, bad text or bad name anywhere
  // inside refuses the whole value.
  const Case cases[] = {
      {"scalars and containers",
       decoded(R"({"b":[1,-2,0,-0,true,false,null,"x"],"a":{"z":{},"y":[]},"B":"upper first"})"), true},
      {"64-bit edges", decoded("[18446744073709551615,-9223372036854775808,9223372036854775808]"), true},
      {"text with escapes", decoded(R"(["\u00e9\ud83d\ude00","<>&","\u2028\u2029","\u0000\t\"\\","\ufffd"])"), true},
      {"escaped names", decoded(R"({"\u0000":1,"\u00e9":2,"a\"b":3})"), true},
      {"64 levels", deep, true},
      {"65 levels", Value::MakeArray({deep}), false},
      {"fraction", decoded("1.10"), false},
      {"exponent", decoded("1E+2"), false},
      {"past 64 bits", decoded("18446744073709551616"), false},
      {"below 64 bits", decoded("-9223372036854775809"), false},
      {"fraction inside", decoded(R"({"a":[1,2.5]})"), false},
      {"not UTF-8", Value::String("\xff"), false},
      {"a surrogate's bytes", Value::String("\xed\xa0\x80"), false},
      {"a name not UTF-8", Value::MakeObject({{"\xc3", Value::Int(1)}}), false},
  };
  for (const Case& c : cases) {
    const std::string enc = Encode(c.in);
    auto direct = DirectJSON(c.in);
    auto ordered = DirectOrderedJSON(c.in);
    ASSERT_EQ(direct.has_value(), c.direct) << c.name;
    ASSERT_EQ(ordered.has_value(), c.direct) << c.name;
    EXPECT_EQ(HasDirectJSON(c.in), c.direct) << c.name;
    // The size has to match for values without a direct form as well, so this check stands before
    // the early continue.
    EXPECT_EQ(EncodedSize(c.in), enc.size()) << c.name;
    if (!c.direct) continue;
    auto parsed = base::ParseJSON(enc);
    auto parsed_ordered = base::ParseOrderedJSON(enc);
    ASSERT_TRUE(parsed && parsed_ordered) << c.name;
    EXPECT_TRUE(SameDocument(*direct, *parsed)) << c.name << ": " << direct->dump() << " vs " << parsed->dump();
    EXPECT_TRUE(SameDocument(*ordered, *parsed_ordered))
        << c.name << ": " << ordered->dump() << " vs " << parsed_ordered->dump();
  }
}

// One value read alone is the value the same text gives as a member of a
// message one level down, and fails where that fails.
TEST(DecodeValueTest, IsTheMembersValue) {
  // Some entries are chosen because wrapping changes their meaning: 1,"x":2 is no single value,
  // yet between the braces it becomes a valid message with two members.
  const std::string cases[] = {
      "1", " -0 ", "1.5e3", "\"x\"", "\"\\u00e9\\ud83d\\ude00\"", "null", "true", "[]", "{}",
      R"({"b":[1,{"c":null}],"a":"<&>"})", "\t[1, 2 ,3]\n", std::string(63, '[') + std::string(63, ']'),
      std::string(64, '[') + std::string(64, ']'), "", " ", "1 2", "{} []", "[1,]", R"({"a":1,"a":2})", "1,\"x\":2",
      "1}", "\"\xff\"", "nul", "[", "}",
  };
  for (const std::string& raw : cases) {
    // The 2 is the level at which the value's outermost container counts, matching its place
    // inside the wrapping object.
    auto alone = DecodeValue(raw, 2);
    auto wrapped = DecodeMessage("{\"v\":" + raw + "}");
    if (!alone.ok()) continue;  // the service falls back to the wrapped form then
    ASSERT_TRUE(wrapped.ok()) << raw;
    EXPECT_EQ(*alone, wrapped->at("v")) << raw;
    EXPECT_EQ(EncodedSize(*alone), Encode(*alone).size()) << raw;
  }
  // The same 64 arrays end at level 65 when counted from 2 and at level 64 when counted from 1, so
  // the start level alone decides the outcome.
  EXPECT_FALSE(DecodeValue(std::string(64, '[') + std::string(64, ']'), 2).ok());
  EXPECT_TRUE(DecodeValue(std::string(64, '[') + std::string(64, ']'), 1).ok());
  EXPECT_FALSE(DecodeValue("1 2").ok());
  EXPECT_FALSE(DecodeValue("").ok());
}

TEST(EncodeTest, MessageAndSizes) {
  auto m = DecodeMessage(R"({"id":"a\"b","jsonrpc":"2.0","result":{"x":[1,"<\u2028>",null,true,false,{}],"\u00e9":""}})");
  ASSERT_TRUE(m.ok());
  // A message and an object value with the same members must encode alike, so either form can be
  // used for measuring or sending.
  EXPECT_EQ(Encode(*m), Encode(Value::MakeObject(*m)));
  EXPECT_EQ(EncodedSize(Value::MakeObject(*m)), Encode(*m).size());
  // Covers plain text, short escapes, HTML characters, control bytes, multi-byte text, a line
  // separator and invalid UTF-8. The size includes the quotes, so the empty string counts as 2.
  for (std::string_view s : {"", "plain", "q\"", "\\", "<>&", "\x01\x7f", "\xc3\xa9", "\xe2\x80\xa8", "\xff"}) {
    EXPECT_EQ(EncodedStringSize(s), Encode(Value::String(std::string(s))).size()) << s;
  }
  EXPECT_EQ(Encode(MakeSuccess(Value::String("c1"), Value::MakeObject({{"k", Value::MakeArray({Value::Int(1)})}}))),
            R"({"id":"c1","jsonrpc":"2.0","result":{"k":[1]}})");
}

}  // namespace
}  // namespace orveldaemon::jsonrpc
