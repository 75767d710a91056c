/*
 * Runs the marker and identity property check on 20000 generated inputs as an ordinary gtest case.
 * An input goes first to CheckMarkerAndIdentityRules, whose returned text names the broken rule,
 * and then to the fuzz entry point, which aborts the whole process on the same finding; in this
 * order a failure is reported together with its input.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace orveldrive::coordinator {
std::string CheckMarkerAndIdentityRules(std::string_view input);
namespace {

// A generated corpus biased towards the pieces markers and identities are
// made of.
TEST(OwnerMarkerFuzzTest, GeneratedCorpusKeepsTheRules) {
  // 18446744073709551616 is 2^64 and 9223372036854775808 is 2^63, one past the largest uint64_t
  // and int64_t. The NUL piece is built by length because a "\0" literal would become an empty
  // string; it is what splits an input into marker, stored and current identity.
  static const std::string pieces[] = {"1234",
                                       "56",
                                       "0",
                                       "_",
                                       "-",
                                       "+",
                                       ":",
                                       "123",
                                       "0123",
                                       "18446744073709551616",
                                       "9223372036854775808",
                                       " ",
                                       "\r",
                                       "\n",
                                       "\t",
                                       "\xC2\xA0",
                                       "x",
                                       "0123456789abcdef0123456789abcdef",
                                       std::string(1, '\0'),
                                       "77"};
  std::mt19937 rng(20260402);
  std::uniform_int_distribution<int> len(0, 16);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> raw(0, 255);
  for (int i = 0; i < 20000; ++i) {
    std::string input;
    for (int j = len(rng); j > 0; --j) {
      // 20 of 256 values, about 8 percent, add one arbitrary byte instead of a piece.
      if (raw(rng) < 20) {
        input.push_back(static_cast<char>(raw(rng)));
      } else {
        input += pieces[pick(rng)];
      }
    }
    ASSERT_EQ(CheckMarkerAndIdentityRules(input), "") << testing::PrintToString(input);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
}

}  // namespace
}  // namespace orveldrive::coordinator
