/*
 * Feeds generated and hand-written inputs to CheckServiceInput and CheckAnswerInput, which return
 * an empty string when their checks hold and a reason otherwise. The first byte of an input picks
 * the reader and the rest is what it reads. Inputs are joined from meaningful fragments with some
 * random bytes between them, so that many get past the first character of a parser. The generators
 * have fixed seeds, so a failure comes back on the next run.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace zorb {
// Declared by hand, so the signatures here must match the definitions or the test does not link.
std::string CheckServiceInput(std::string_view data);
std::string CheckAnswerInput(std::string_view data);
namespace {

// A generated corpus biased towards the pieces of error documents, JSON
// answers and HTTP dates.
TEST(ZorbFuzzTest, GeneratedCorpus) {
  static const std::string pieces[] = {
      "{", "}", "[", "]", "\"", ":", ",", "\"Code\"", "\"EC\"", "\"Message\"", "\"RequestId\"", "null", "1", "-0.5e9",
      "true", "\\u00e9", "\\", " ", "\t", "\n", "\xC3\xA9", "\xFF", "Sun", "Sunday", ", ", "06", "Nov", "-94",
      " 1994", " 08:49:37", " GMT", "  6", "Feb 29", "9999", "\0"};
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> len(0, 20);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> raw(0, 255);
  for (int i = 0; i < 15000; ++i) {
    // The first byte cycles through 0, 1 and 2, which gives each reader 5000 of the 15000 inputs.
    std::string input(1, static_cast<char>(i % 3));
    int n = len(rng);
    for (int j = 0; j < n; ++j) {
      // About one step in nine (30 of 256) adds a random byte instead of a fragment.
      if (raw(rng) < 30) {
        input.push_back(static_cast<char>(raw(rng)));
      } else {
        const std::string& p = pieces[pick(rng)];
        // The "\0" fragment is an empty std::string, as construction from a C string stops at the
        // NUL; the byte is put back here.
        input.append(p.empty() ? std::string(1, '\0') : p);
      }
    }
    ASSERT_EQ(CheckServiceInput(input), "") << testing::PrintToString(input);
    // The entry point aborts the process on a failure, so the assertion above goes first and
    // reports the input.
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  // Seeds that must take the success paths.
  for (std::string seed : {std::string("\0{\"Code\":\"AccessDenied\",\"EC\":\"0003-00000001\"}", 46),
                           std::string("\1 {\"Contents\":[]} "), std::string("\2Sun, 06 Nov 1994 08:49:37 GMT"),
                           std::string("\2Sunday, 06-Nov-94 08:49:37 GMT"), std::string("\2Sun Nov  6 08:49:37 1994"),
                           std::string("\0", 1) + "{\"Message\":\"" + std::string(70000, 'm') + "\"}"}) {
    ASSERT_EQ(CheckServiceInput(seed), "") << seed.substr(0, 80);
  }
}

// The same over the readers of listing and completion answers and of user
// metadata headers.
TEST(ZorbFuzzTest, GeneratedAnswers) {
  // Includes edge values: 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit number,
  // and "%2" and "%zz" are broken percent escapes.
  static const std::string pieces[] = {
      "{", "}", "[", "]", "\"", ":", ",", "\"Contents\"", "\"Key\"", "\"HashCrc64Ecma\"", "\"HashCrc32c\"",
      "\"UserMeta\"", "\"Value\"", "\"Owner\"", "\"CommonPrefixes\"", "\"KeyCount\"", "\"LastModified\"",
      "\"2026-01-02T03:04:05Z\"", "\"CompletedParts\"", "\"hashcrc64ecma\"", "\"etag\"", "\"12\"", "\"1a\"",
      "null", "1", "-1", "1e3", "18446744073709551615", "true", "%", "%2", "%20", "%zz", "+", "\n", "\xC3\xA9", "\xFF",
      "a", "\0"};
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<int> len(0, 24);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> raw(0, 255);
  for (int i = 0; i < 15000; ++i) {
    std::string input(1, static_cast<char>(i % 3));
    int n = len(rng);
    for (int j = 0; j < n; ++j) {
      if (raw(rng) < 20)
        input.push_back(static_cast<char>(raw(rng)));
      else
        input.append(pieces[pick(rng)]);
    }
    ASSERT_EQ(CheckAnswerInput(input), "") << testing::PrintToString(input);
  }
}

}  // namespace
}  // namespace zorb
