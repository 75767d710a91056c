/*
 * Runs the fuzz properties as ordinary tests, with no fuzzing engine. One test feeds 30000
 * generated inputs straight to the three check functions, which return an empty string when the
 * property holds. The other sends chosen inputs through the entry point once per target; a broken
 * property there aborts the whole process.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace orveldaemon::jsonrpc2ext {
// Declared by hand, so these must be kept in step with the definitions in fuzz.cpp.
std::string CheckRoundTrip(std::string_view payload);
std::string CheckStrict(std::string_view payload);
std::string CheckLines(std::string_view input);
namespace {

// Generated inputs biased towards JSON-RPC pieces, mutated at random.
std::string Generate(std::mt19937& rng) {
  static const std::string pieces[] = {
      R"({"jsonrpc":"2.0",)", R"("id":)", R"("method":)", R"("params":)", R"("result":)", R"("error":)",
      R"({"code":-32601,"message":"m","data":)", "1", "-0", "7.9", "1e3", "9007199254740993", "123456789012345678901",
      "1e400", R"("s")", R"("\u003c\ud800")", "null", "true", "[", "]", "{", "}", ",", ":", "\n", "\r", " ", "\xFF",
      "\xE2\x80\xA8", R"("jsonrpc")", R"("2.0")", R"("x":1)", "\\",
  };
  std::uniform_int_distribution<int> len(0, 16);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> raw(0, 255);
  std::string s;
  for (int j = len(rng); j > 0; --j) {
    // True for 20 of 256 values, so about 8% of the steps add a random byte instead of a piece.
    if (raw(rng) < 20) {
      s.push_back(static_cast<char>(raw(rng)));
    } else {
      s += pieces[pick(rng)];
    }
  }
  return s;
}

TEST(JsonRpcFuzzTest, GeneratedCorpusKeepsEveryProperty) {
  // The fixed seed makes a failing input come up again on the next run.
  std::mt19937 rng(20261215);
  for (int i = 0; i < 30000; ++i) {
    std::string input = Generate(rng);
    ASSERT_EQ(CheckStrict(input), "") << testing::PrintToString(input);
    ASSERT_EQ(CheckRoundTrip(input), "") << testing::PrintToString(input);
    ASSERT_EQ(CheckLines(input), "") << testing::PrintToString(input);
  }
}

TEST(JsonRpcFuzzTest, KnownInputs) {
  const char* inputs[] = {
      R"({"jsonrpc":"2.0","id":9007199254740992,"method":"m","params":{"a":[1.50,-0,"\u2028<"]}})",
      R"({"jsonrpc":"2.0","id":"x","error":{"code":-1,"message":"\u0000","data":{"d":1e400}}})",
      R"({"jsonrpc":"2.0","id":1,"result":null})",
      R"({"jsonrpc":"2.0","id":1,"result":1,"result":2})",
      R"({"jsonrpc":"2.0","id":-0.5,"method":"m"})",
      "{\"jsonrpc\":\"2.0\",\"method\":\"\xFF\"}",
      "",
  };
  for (const char* in : inputs) {
    for (char target = 0; target < 3; ++target) {
      // The count constructor keeps the selector byte even when it is zero.
      std::string data = std::string(1, target) + in;
      EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0);
    }
  }
  // Selector 1 picks the round trip check. The 100000 unclosed brackets must end in a decode
  // error, not in an exhausted stack.
  std::string deep = std::string(1, 1) + R"({"jsonrpc":"2.0","method":"m","params":)" + std::string(100000, '[');
  EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(deep.data()), deep.size()), 0);
}

}  // namespace
}  // namespace orveldaemon::jsonrpc2ext
