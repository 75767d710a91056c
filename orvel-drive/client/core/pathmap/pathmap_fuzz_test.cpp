/*
 * Runs the path fuzz property from an ordinary unit test, so that it is checked without a fuzzing
 * engine. Each round joins up to 24 pieces or raw bytes into one path and wants an empty verdict
 * for it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace orveldrive::pathmap {
std::string CheckMappingStaysInVolume(std::string_view logical);
namespace {

// A generated corpus biased towards the bytes that matter for paths.
TEST(PathmapFuzzTest, GeneratedCorpusStaysInVolume) {
  static const std::string pieces[] = {"/",  ".",  "..", "../", "%",  "\\", ":",   " ",    "\0",
                                       "\t", "\xFF", "\xC3", "\xA9", "\xEF\xBF\xBD", "a", "con", ".orvel-drive",
                                       "//", "./", "~", "nul."};
  // The fixed seed makes a failing input come back on the next run.
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> len(0, 24);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> raw(0, 255);
  for (int i = 0; i < 20000; ++i) {
    std::string input;
    int n = len(rng);
    for (int j = 0; j < n; ++j) {
      if (raw(rng) < 40) {
        input.push_back(static_cast<char>(raw(rng)));
      } else {
        const std::string& p = pieces[pick(rng)];
        // The "\0" piece is built from a C string and so is stored empty; an empty piece therefore
        // becomes one NUL byte.
        input.append(p.empty() ? std::string(1, '\0') : p);
      }
    }
    ASSERT_EQ(CheckMappingStaysInVolume(input), "") << testing::PrintToString(input);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
}

}  // namespace
}  // namespace orveldrive::pathmap
