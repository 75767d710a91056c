/*
 * Runs ValidateStrictMessage over a table of single payloads and compares the exact refusal text.
 * Check turns the returned error into a plain string, empty for a pass, so each row needs only a
 * payload and the wanted text. No framer or stream takes part: the rows pin down the message rules
 * alone, and the wording is part of what they fix.
 */
#include <gtest/gtest.h>

#include <string>

#include "orvel-daemon/internal/jsonrpc2ext/jsonrpc2ext.h"

namespace orveldaemon::jsonrpc2ext {
namespace {

// Ends with the colon and space that separate the sentinel's text from the detail, so what remains
// after the cut is the detail alone.
constexpr std::string_view kPrefix = "jsonrpc2line: invalid JSON-RPC line: ";

// "" when the payload passes, else the text after the invalid-line prefix.
std::string Check(std::string_view payload) {
  base::Error err = ValidateStrictMessage(payload);
  if (!err) return "";
  // A refusal with the right words still fails here if it does not wrap ErrInvalidLine, which
  // callers match on.
  EXPECT_TRUE(base::Is(err, ErrInvalidLine)) << err.text();
  std::string text = err.text();
  // An error without the prefix comes back marked, so it cannot equal any wanted text by chance.
  return text.starts_with(kPrefix) ? text.substr(kPrefix.size()) : "unprefixed: " + text;
}

TEST(StrictMessageTest, Table) {
  struct Case {
    const char* payload;
    // The whole detail, matched exactly; "" means the payload must pass. Where a payload breaks
    // several rules, the text also fixes which one is reported.
    const char* want;
  } cases[] = {
      // shape
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", ""},
      {R"({"jsonrpc":"2.0","id":1,"result":{},"params":[]})", "invalid response shape"},
      {R"({"jsonrpc":"2.0","id":1})", "invalid response shape"},
      {R"({"jsonrpc":"2.0","result":1})", "invalid response shape"},
      {R"({"jsonrpc":"2.0","id":1,"result":1,"error":{"code":1,"message":"m"}})", "invalid response shape"},
      {R"([{"jsonrpc":"2.0","method":"m"}])", "message must be one JSON object"},
      {R"("text")", "message must be one JSON object"},
      {R"({"jsonrpc":"2.0","method":"m"}{"jsonrpc":"2.0","method":"m"})", "multiple JSON values"},
      {R"({"jsonrpc":"2.0","method":"m"} x)", "multiple JSON values"},
      {R"({"jsonrpc":"2.0","method":"m")", "unterminated message object"},
      {R"({"jsonrpc":"2.0","Method":"m"})", "unknown member \"Method\""},
      {R"({"jsonrpc":"2.0","method":"m","method":"n"})", "duplicate member \"method\""},
      {R"({"jsonrpc":"2.0","method":"m",})",
       "read message member: invalid character '}' looking for beginning of object key string"},
      {R"({"jsonrpc":"2.0","method":"m","params":[1,}})",
       "decode member \"params\": invalid character '}' looking for beginning of value"},
      {R"({"jsonrpc":"2.1","method":"m"})", "jsonrpc must be \"2.0\""},
      {R"({"method":"m"})", "jsonrpc must be \"2.0\""},
      {R"({"jsonrpc":2.0,"method":"m"})", "jsonrpc must be \"2.0\""},
      {R"({"jsonrpc":"2\u002e0","method":"m"})", ""},
      // requests
      {R"({"jsonrpc":"2.0","method":""})", "request method must be a non-empty string"},
      {R"({"jsonrpc":"2.0","method":7})", "request method must be a non-empty string"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","result":1})", "request contains response members"},
      {R"({"jsonrpc":"2.0","method":"m","params":null})", "params must be an object or array"},
      {R"({"jsonrpc":"2.0","method":"m","params":"s"})", "params must be an object or array"},
      {R"({"jsonrpc":"2.0","method":"m","params": [ ]})", ""},
      {R"({"jsonrpc":"2.0","method":"m"})", ""},
      // identifiers
      {R"({"jsonrpc":"2.0","id":9007199254740992,"method":"m"})", ""},
      {R"({"jsonrpc":"2.0","id":9007199254740993,"method":"m"})", "numeric id cannot be preserved by the typed API"},
      {R"({"jsonrpc":"2.0","id":-9007199254740993,"method":"m"})", "numeric id cannot be preserved by the typed API"},
      {R"({"jsonrpc":"2.0","id":9223372036854775807,"method":"m"})", "numeric id cannot be preserved by the typed API"},
      {R"({"jsonrpc":"2.0","id":9223372036854775808,"method":"m"})", "numeric id must fit int64"},
      {R"({"jsonrpc":"2.0","id":1e3,"method":"m"})", "numeric id must fit int64"},
      {R"({"jsonrpc":"2.0","id":1.0,"method":"m"})", "numeric id must fit int64"},
      {R"({"jsonrpc":"2.0","id":-0,"method":"m"})", ""},
      {R"({"jsonrpc":"2.0","id":true,"method":"m"})", "id must be a string or integer"},
      {R"({"jsonrpc":"2.0","id":[1],"method":"m"})", "id must be a string or integer"},
      {R"({"jsonrpc":"2.0","id":null,"method":"m"})", "id must be a string or integer"},
      {R"({"jsonrpc":"2.0","id":"a\u0000b","result":null})", ""},
      // error objects
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":1,"message":"m"}})", "id must be a string or integer"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1.5,"message":"m"}})", "error code must be an integer"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":null,"message":"m"}})", "error code must be an integer"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":null}})", "error message must be a string"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})", "error requires code and message"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"m","code":2}})", "duplicate error member \"code\""},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"m","why":2}})", "unknown error member \"why\""},
      {R"({"jsonrpc":"2.0","id":1,"error":"bad"})", "error must be an object"},
      {R"({"jsonrpc":"2.0","id":1,"error":null})", "error must be an object"},
      {R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"m","data":{"any":[null]}}})", ""},
  };
  // The payload is printed on a mismatch, since all rows share this one line, and the loop goes on
  // to the remaining rows.
  for (const auto& c : cases) EXPECT_EQ(Check(c.payload), c.want) << c.payload;
}

}  // namespace
}  // namespace orveldaemon::jsonrpc2ext
