/*
 * Feeds 30000 generated pattern and path pairs to the regex check, then the same pairs to the fuzz
 * entry point, which aborts on disagreement. The check goes first so that a failure prints its
 * pair.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace orveldrive::pathrule {
std::string CheckMatchAgainstRegex(std::string_view pattern, std::string_view path);
namespace {

// A generated corpus of patterns and paths from the pieces that matter.
TEST(PathruleFuzzTest, GeneratedCorpusAgreesWithRegexOracle) {
  static const char* const pattern_pieces[] = {"/", "//", "**", "*", "a", "b", "a*", "*a", "a*b", "*.md", "x", "**/"};
  static const char* const path_pieces[] = {"/", "//", "a", "b", "ab", "aab", "x.md", ".md", "*", "ba", "x"};
  // The fixed seed repeats the same random sequence, so a failing pair comes up again.
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> len(0, 10);
  std::uniform_int_distribution<int> raw(0, 255);
  for (int i = 0; i < 30000; ++i) {
    std::string pattern, path;
    for (int n = len(rng); n > 0; --n) {
      pattern += pattern_pieces[rng() % std::size(pattern_pieces)];
      if (rng() % 3) pattern += "/";
    }
    for (int n = len(rng) + 2; n > 0; --n) {
      if (raw(rng) < 8) path.push_back(static_cast<char>(raw(rng)));
      path += path_pieces[rng() % std::size(path_pieces)];
      if (rng() % 3) path += "/";
    }
    ASSERT_EQ(CheckMatchAgainstRegex(pattern, path), "") << pattern << " against " << testing::PrintToString(path);
    // No pattern piece holds a newline, so the entry point's split at the first one restores both
    // texts, even when a raw byte put a newline in the path.
    std::string input = pattern + "\n" + path;
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
}

}  // namespace
}  // namespace orveldrive::pathrule
