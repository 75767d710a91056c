/*
 * Runs the normalisation check and the fuzz entry point as ordinary GoogleTest cases, without a
 * fuzzing engine. Generated documents go through both, damaged copies through the entry point
 * alone, and a second test pins the exact result for one fixed document. The seeds are constant,
 * so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "base/json.h"
#include "orvel-drive/client/proxy/apiclient/wire_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace orveldrive::apiclient::wire {
namespace {

// Random documents over the fuzz shape's keys, with the values that matter
// for the walk: decimal strings at the edges of int64, near misses,
// numbers, fractions, nesting and nulls.
class DocGen {
 public:
  explicit DocGen(uint32_t seed) : rng_(seed) {}

  base::json Value(int depth) {
    static const char* keys[] = {"top", "items", "one", "grid", "id", "n", "maybe", "ids", "s", "b", "x"};
    // Beyond depth 3 only cases 0 to 5 can be drawn, and none of them nests, which bounds the
    // recursion.
    switch (Pick(depth > 3 ? 6 : 9)) {
      case 0: return Scalar();
      case 1: return Scalar();
      case 2: return nullptr;
      case 3: return Pick(2) == 0;
      // Shifts a 32-bit draw to the range -2147483648 to 2147483647.
      case 4: return static_cast<int64_t>(rng_()) - (int64_t{1} << 31);
      case 5: return Scalar();
      case 6:
      case 7: {
        base::json obj = base::json::object();
        // Keys are drawn without regard to level, so values often sit where the shape expects
        // another type; a repeated key overwrites the earlier member.
        for (int i = Pick(5); i > 0; --i) obj[keys[Pick(std::size(keys))]] = Value(depth + 1);
        return obj;
      }
      default: {
        base::json arr = base::json::array();
        for (int i = Pick(4); i > 0; --i) arr.push_back(Value(depth + 1));
        return arr;
      }
    }
  }

 private:
  int Pick(size_t n) { return static_cast<int>(rng_() % n); }
  base::json Scalar() {
    static const char* strings[] = {"0", "123", "-5", "+7", "12x", "", " 1", "1 ", "9223372036854775807",
                                    "-9223372036854775808", "9223372036854775808", "1e3", "0x10", "--1", "١٢"};
    switch (Pick(4)) {
      case 0: return strings[Pick(std::size(strings))];
      case 1: return 1.5;
      // The largest uint64, which Codec<int64_t> has to refuse rather than wrap to -1.
      case 2: return uint64_t{18446744073709551615u};
      default: return "s" + std::to_string(rng_() % 100);
    }
  }
  std::mt19937 rng_;
};

TEST(WireFuzzTest, GeneratedCorpusKeepsTheWalkSound) {
  DocGen gen(20261215);
  std::mt19937 mutate(7);
  for (int i = 0; i < 4000; ++i) {
    base::json doc = gen.Value(0);
    // Every third document gets a root object with known keys, so that the walk regularly reaches
    // the nested shapes.
    if (i % 3 == 0) doc = base::json{{"top", gen.Value(2)}, {"items", gen.Value(1)}, {"one", gen.Value(1)}};
    std::string text = doc.dump();
    ASSERT_EQ(CheckNormalization(text), "") << text;
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // Damaged inputs: bytes flipped or cut.
    if (!text.empty()) {
      text[mutate() % text.size()] = static_cast<char>(mutate() % 256);
      text.resize(mutate() % (text.size() + 1));
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
  }
}

// "n" is an int32 and the outer "x" is unknown, so their digit strings stay; the "x" inside ids
// does not parse.
TEST(WireTest, NormalizeReplacesOnlyInt64Positions) {
  base::json tree = base::json::parse(
      R"({"top":"7","items":[{"id":"-3","n":"5","s":"9","ids":["1",2,"x"],"maybe":"8"}],"one":null,"x":"4",
          "grid":[["1"],["2","y"]]})");
  NormalizeInt64(tree, ShapeOf<fuzz::Doc>());
  EXPECT_EQ(tree.dump(),
            R"({"grid":[[1],[2,"y"]],"items":[{"id":-3,"ids":[1,2,"x"],"maybe":8,"n":"5","s":"9"}],"one":null,)"
            R"("top":7,"x":"4"})");
}

}  // namespace
}  // namespace orveldrive::apiclient::wire
