/*
 * Runs the fuzz entry point as an ordinary gtest case over 20000 generated strings of up to 20
 * pieces each; the test makes no assertions itself and ignores the return value.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace orveldaemon::mcp::sdk {
namespace {

// Inputs built from pieces of JSON-RPC messages and MCP records, with raw
// bytes mixed in; the fuzz entry aborts when a property fails.
TEST(DecodeFuzzTest, GeneratedInputsKeepEveryProperty) {
  static const std::string pieces[] = {
      R"({"jsonrpc":"2.0",)", R"("id":1,)", R"("id":"x",)", R"("result":)", R"("error":{"code":-32022,"message":"m","data":)",
      R"({"tools":[)", R"({"name":"t","inputSchema":)", R"({"type":"object"})", R"("outputSchema":)", R"("annotations":{)",
      R"("destructiveHint":true)", R"("icons":[{"src":"s","sizes":["1"]}])", R"("_meta":{"b":1,"a":2})",
      R"("capabilities":{"tools":{"listChanged":false},"experimental":{"z":1.0}})", R"("nextCursor":"c")",
      "1.0", "12345678901234567890", "-0", "1e400", "null", "true", R"("<\u2028>")", "[", "]", "{", "}", ",", ":",
      "\xFF", R"("\ud800")", "\"", "\\",
  };
  // The fixed seed brings a failing input back on the next run with the same standard library;
  // another library's distributions may yield other inputs.
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<int> len(0, 20);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> raw(0, 255);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    for (int j = len(rng); j > 0; --j) {
      // Ten of 256 values pass, so about 4% of the steps add one arbitrary byte, possibly NUL,
      // instead of a piece.
      if (raw(rng) < 10) {
        s.push_back(char(raw(rng)));
      } else {
        s += pieces[pick(rng)];
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
}

}  // namespace
}  // namespace orveldaemon::mcp::sdk
