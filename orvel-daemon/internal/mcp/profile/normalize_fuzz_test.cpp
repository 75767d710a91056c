/*
 * Feeds 3000 generated inputs to the fuzz entry point, each a revision byte followed by one to
 * three tools/list pages on separate lines. There are no gtest expectations: a broken property
 * aborts the whole test process. The generator's seed is fixed, so a failing run can be repeated.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace orveldaemon::mcp::profile {
namespace {

// Well-formed pages of generated tools, mostly valid, at every revision;
// the fuzz entry aborts when loading twice or reloading its own catalog
// gives other bytes.
TEST(NormalizeFuzzTest, GeneratedPagesLoadToStableBytes) {
  static const std::string schemas[] = {
      R"({"type":"object"})", R"({"properties":{"b":{"minimum":1.0},"a":{}},"type":"object"})",
      R"({"type":"object","type":"array"})", R"({"type":"array"})", "5", "null", R"({"z":[12345678901234567890,-0.0],"type":"object"})",
  };
  static const std::string extras[] = {
      "", R"(,"description":"<d>")", R"(,"title":"t")", R"(,"annotations":{"readOnlyHint":true,"openWorldHint":false})",
      R"(,"_meta":{"y":{},"x":1e5})", R"(,"icons":[{"src":"i","mimeType":"image/png"}])", R"(,"unknown":[1])",
  };
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<int> tools(0, 4), pages(1, 3), rev(0, 4), coin(0, 3);
  std::uniform_int_distribution<size_t> schema(0, std::size(schemas) - 1), extra(0, std::size(extras) - 1);
  for (int i = 0; i < 3000; ++i) {
    // The entry takes this byte modulo 5, so 0 to 4 select the revisions directly.
    std::string input(1, char(rev(rng)));
    int n = pages(rng);
    for (int p = 0; p < n; ++p) {
      if (p > 0) input += '\n';
      input += R"({"tools":[)";
      for (int t = tools(rng); t > 0; --t) {
        // The modulo keeps input schemas to the first three entries, while outputSchema below
        // draws from all seven, including 5 and null.
        input += R"({"name":"t)" + std::to_string(t) + R"(","inputSchema":)" + schemas[schema(rng) % 3];
        if (coin(rng) == 0) input += R"(,"outputSchema":)" + schemas[schema(rng)];
        input += extras[extra(rng)] + "}";
        if (t > 1) input += ',';
      }
      input += "]";
      // Cursors differ from page to page, so the cycle rule does not stop the load.
      if (p + 1 < n) input += R"(,"nextCursor":"p)" + std::to_string(p) + "\"";
      input += "}";
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
}

}  // namespace
}  // namespace orveldaemon::mcp::profile
