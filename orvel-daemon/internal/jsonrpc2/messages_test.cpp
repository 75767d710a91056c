/*
 * Checks the message codec through its public functions: encoding, the builders, decoding, and the
 * matching of errors and identifiers. Encode and Decode flatten success and failure alike into one
 * string, so a table row can expect either a message or an error text. The tests share no state
 * and can run in any order.
 */
#include "orvel-daemon/internal/jsonrpc2/messages.h"

#include <gtest/gtest.h>

#include <string>

namespace orveldaemon::jsonrpc2 {
namespace {

// A failure comes back with the prefix "error: ", so it cannot pass for encoded JSON, which starts
// with '{'.
std::string Encode(const Message& m) {
  auto text = EncodeMessage(m);
  return text.ok() ? *text : "error: " + text.error().text();
}

// The rows fix the exact bytes: spaces between tokens go, while literals such as 1.50, 1e3 and
// 12345678901234567890 must survive digit for digit, which a trip through a double would not
// allow. The error rows cover the three sources of a code: the WireError itself, one further down
// the chain, and 0 when there is none.
TEST(MessagesTest, EncodingKeepsMemberOrderRawTextAndEscapes) {
  struct Case {
    const char* name;
    Message msg;
    std::string want;
  } cases[] = {
      {"call", Request{Int64ID(7), "tools/call", R"( { "b" : [1.50, 12345678901234567890], "a":"<x & y>" } )"},
       R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"b":[1.50,12345678901234567890],"a":"\u003cx \u0026 y\u003e"}})"},
      {"notification", Request{ID(), "notifications/initialized", ""},
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
      {"string id", Request{StringID("a\"<"), "m", "[]"}, R"({"jsonrpc":"2.0","id":"a\"\u003c","method":"m","params":[]})"},
      {"empty response", Response{"", {}, Int64ID(1)}, R"({"jsonrpc":"2.0","id":1})"},
      {"result", Response{"null", {}, Int64ID(2)}, R"({"jsonrpc":"2.0","id":2,"result":null})"},
      {"wire error", Response{"", NewWireError(-32602, "bad <params>", R"({ "k": 1e3 })"), Int64ID(3)},
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"bad \u003cparams\u003e","data":{"k":1e3}}})"},
      {"wrapped method not found",
       Response{"", base::Errorf("{}: {}", ErrMethodNotFound, "\"x\""), Int64ID(4)},
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"JSON RPC method not found: \"x\""}})"},
      {"plain error", Response{"", base::NewError("disk full"), Int64ID(5)},
       R"({"jsonrpc":"2.0","id":5,"error":{"code":0,"message":"disk full"}})"},
      {"separators in strings", Request{Int64ID(6), "m", "[\"\xE2\x80\xA8\"]"},
       R"({"jsonrpc":"2.0","id":6,"method":"m","params":["\u2028"]})"},
      {"invalid raw", Request{Int64ID(8), "m", "{nope}"},
       "error: marshaling jsonrpc message: invalid character 'n' looking for beginning of object key string"},
  };
  // The row's name is printed on a mismatch, since the rows share this one assertion.
  for (const auto& c : cases) EXPECT_EQ(Encode(c.msg), c.want) << c.name;
}

TEST(MessagesTest, BuildersEncodeValuesAndRaw) {
  // "z" is put before "a" on purpose: a document type that sorts its keys would swap them and fail
  // the comparison below.
  auto call = NewCall(Int64ID(1), "m", base::ordered_json{{"z", 1}, {"a", "<"}});
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(call->params, R"({"z":1,"a":"\u003c"})");
  // Empty raw text and no value at all look alike but differ on the wire: the first sends
  // "params":null, the second sends no "params".
  EXPECT_EQ(NewNotification("m", RawJSON{""})->params, "null");
  EXPECT_EQ(NewNotification("m", {})->params, "");
  // Invalid values must fail in the builder and not only in EncodeMessage: raw text is refused by
  // the compaction, NaN by the check on documents.
  EXPECT_FALSE(NewCall(Int64ID(1), "m", RawJSON{"[1,"}).ok());
  EXPECT_FALSE(NewResponse(Int64ID(1), base::ordered_json(std::nan("")), {}).ok());
  // The outer spaces and the one before the colon vanish already in the builder, before any
  // message is encoded.
  auto resp = NewResponse(StringID("s"), RawJSON{" {\"a\" : 1} "}, {});
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->result, R"({"a":1})");
}

struct DecodeCase {
  const char* in;
  std::string want;  // "req <id>|<method>|<params>", "resp <id>|<result>|<code> <message> <data>", or an error text
};

// The prefix keeps the kinds apart, since Text() gives 7 for both the integer and the string.
// "i:7" and "s:7" are therefore different results, and "-" stands for no id.
std::string Describe(const ID& id) {
  if (!id.IsValid()) return "-";
  return id.AsInt64() ? "i:" + id.Text() : "s:" + id.Text();
}

std::string Decode(std::string_view in) {
  auto m = DecodeMessage(in);
  if (!m.ok()) return m.error().text();
  if (auto* r = std::get_if<Request>(&*m)) return "req " + Describe(r->id) + "|" + r->method + "|" + r->params;
  auto& resp = std::get<Response>(*m);
  std::string out = "resp " + Describe(resp.id) + "|" + resp.result + "|";
  // Without a WireError nothing follows the last bar. Data is printed as raw JSON, so a string
  // keeps its quotes, as in -32601 no "m".
  if (const WireError* w = AsWireError(resp.error)) out += std::to_string(w->code()) + " " + w->message() + " " + w->data();
  return out;
}

// Besides plain messages the rows pin down the edges: fractional ids are cut toward zero, a null
// id makes a notification, a method outranks result and error, and a response may carry both of
// those. The failing rows also show which stage refuses the input, because only errors from
// parsing the record start with "unmarshaling jsonrpc message".
TEST(MessagesTest, DecodingTable) {
  DecodeCase cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"m","params":{"a":[1.0]}})", "req i:7|m|{\"a\":[1.0]}"},
      {R"({"jsonrpc":"2.0","id":7.9,"method":"m"})", "req i:7|m|"},
      {R"({"jsonrpc":"2.0","id":-0.5,"method":"m"})", "req i:0|m|"},
      {R"({"jsonrpc":"2.0","id":"7","method":"m"})", "req s:7|m|"},
      {R"({"jsonrpc":"2.0","id":null,"method":"m","params":null})", "req -|m|null"},
      {R"({"jsonrpc":"2.0","method":"m","result":1,"error":{}})", "req -|m|"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"x":12345678901234567890}})", "resp i:1|{\"x\":12345678901234567890}|"},
      {R"({"jsonrpc":"2.0","id":1,"result":null,"error":null})", "resp i:1|null|"},
      {R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"no","data":"m"},"extra":1})",
       "resp i:2||-32601 no \"m\""},
      {R"({"jsonrpc":"2.0","id":3,"result":1,"error":{"code":1,"message":"both"}})", "resp i:3|1|1 both "},
      {R"({"jsonrpc":"2.0","id":true,"method":"m"})", "JSON RPC parse error: invalid ID type bool"},
      {R"({"jsonrpc":"2.0","id":{},"method":"m"})", "JSON RPC parse error: invalid ID type object"},
      {R"({"jsonrpc":"2.0","id":1e30,"method":"m"})", "JSON RPC parse error: ID 1e30 is beyond the 64-bit range"},
      {R"({"jsonrpc":"2.0"})", "JSON RPC invalid request"},
      {R"({"jsonrpc":"2.0","result":1})", "JSON RPC invalid request"},
      {R"({"jsonrpc":"1.0","id":1,"method":"m"})", "invalid message version tag \"1.0\"; expected \"2.0\""},
      {R"({"id":1,"method":"m"})", "invalid message version tag \"\"; expected \"2.0\""},
      {"null", "invalid message version tag \"\"; expected \"2.0\""},
      {"[]", "unmarshaling jsonrpc message: json: cannot unmarshal array into a message object"},
      {R"({"jsonrpc":"2.0","method":5})",
       "unmarshaling jsonrpc message: json: cannot unmarshal number into member \"method\" of type string"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1.5,"message":"x"}})",
       "unmarshaling jsonrpc message: json: cannot unmarshal number into member \"code\" of type int64"},
      {R"({"jsonrpc":"2.0","id":1e400,"method":"m"})",
       "unmarshaling jsonrpc message: json: cannot unmarshal number 1e400 into member \"id\" of type float64"},
      {R"({"jsonrpc":"2.0"} {})", "unmarshaling jsonrpc message: invalid character '{' after top-level value"},
      {"", "unmarshaling jsonrpc message: unexpected end of JSON input"},
      {"{\"jsonrpc\":\"2.0\",", "unmarshaling jsonrpc message: unexpected end of JSON input"},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.in), c.want) << c.in;
}

TEST(MessagesTest, DecodeErrorsStayMatchable) {
  auto bad_id = DecodeMessage(R"({"jsonrpc":"2.0","id":true,"method":"m"})");
  // The id error wraps ErrParse with more text, so it has to be found through the chain. The
  // missing method gives the fixed error itself, so plain equality is enough there.
  EXPECT_TRUE(IsWire(bad_id.error(), ErrParse));
  auto no_method = DecodeMessage(R"({"jsonrpc":"2.0"})");
  EXPECT_EQ(no_method.error(), ErrInvalidRequest);
}

TEST(MessagesTest, WireErrorsMatchByCodeAndIdentifiersByKind) {
  // Same code as ErrMethodNotFound but with a different message and extra data, as a peer might
  // send it, so only the code can make the two match.
  base::Error peer = NewWireError(-32601, "Method not found", "\"x\"");
  EXPECT_TRUE(IsWire(peer, ErrMethodNotFound));
  EXPECT_TRUE(IsWire(base::Errorf("call failed: {}", peer), ErrMethodNotFound));
  EXPECT_FALSE(IsWire(peer, ErrInternal));
  // A plain error has no code to compare, so it must not match a wire error.
  EXPECT_FALSE(IsWire(base::NewError("x"), ErrInternal));
  EXPECT_EQ(peer.text(), "Method not found");
  EXPECT_NE(Int64ID(1), StringID("1"));
  EXPECT_EQ(Int64ID(1), Int64ID(1));
  EXPECT_FALSE(ID().IsValid());
}

}  // namespace
}  // namespace orveldaemon::jsonrpc2
