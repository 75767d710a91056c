/*
 * Checks the JSON value type and the records decoded from it by comparing exact text. Inputs go
 * through Value::Parse; the value tests encode the result again, while the record tests pass it to
 * a decoder and compare the re-encoded record, its fields or the error text. Since whole strings
 * are compared, a change in member order, number spelling or escaping fails here even when the
 * JSON means the same.
 */
#include "orvel-daemon/internal/mcp/sdk/value.h"

#include <gtest/gtest.h>

#include "orvel-daemon/internal/mcp/sdk/protocol.h"

namespace orveldaemon::mcp::sdk {
namespace {

// The numbers are ones that a trip through double would change: 12345678901234567890 has no exact
// double, and 1.0 could lose its fraction. A repeated key survives plain encoding, but sorting
// keeps only the last one, so {"x":1,"x":[2e10,-0]} becomes {"x":[2e10,-0]}. The unpaired
// surrogate comes out as U+FFFD.
TEST(ValueTest, EncodingKeepsNumbersAndSortsOnlyWhenAsked) {
  struct Case {
    std::string in, plain, sorted;
  } cases[] = {
      {R"( {"b": 1.0, "a": 12345678901234567890} )", R"({"b":1.0,"a":12345678901234567890})",
       R"({"a":12345678901234567890,"b":1.0})"},
      {R"({"x":1,"x":[2e10,-0]})", R"({"x":1,"x":[2e10,-0]})", R"({"x":[2e10,-0]})"},
      {R"(["<&>\u2028", {"z":{"b":null,"a":true}}])", R"(["\u003c\u0026\u003e\u2028",{"z":{"b":null,"a":true}}])",
       R"(["\u003c\u0026\u003e\u2028",{"z":{"a":true,"b":null}}])"},
      {"\"\\ud800\"", "\"\xEF\xBF\xBD\"", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    auto v = Value::Parse(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().text();
    EXPECT_EQ(v->Encode(), c.plain);
    EXPECT_EQ(v->Encode(true), c.sorted);
  }
}

TEST(ValueTest, ParseRefusesAnythingButOneValue) {
  for (const char* in : {"", "  ", "{} {}", "{\"a\":}", "[1,]", "01", "nul"}) {
    EXPECT_FALSE(Value::Parse(in).ok()) << in;
  }
  // The brackets balance, so nesting one level past kMaxDepth is the sole reason to refuse this
  // text; exactly kMaxDepth levels must still parse.
  std::string deep(Value::kMaxDepth + 1, '[');
  deep += std::string(Value::kMaxDepth + 1, ']');
  EXPECT_FALSE(Value::Parse(deep).ok());
  std::string ok(Value::kMaxDepth, '[');
  ok += std::string(Value::kMaxDepth, ']');
  EXPECT_TRUE(Value::Parse(ok).ok());
}

TEST(RecordsTest, ToolDecodesKnownMembersAndWritesTheWireOrder) {
  auto v = Value::Parse(R"({"name":"t","title":"T","icons":[{"src":"s","sizes":["1x1"]}],"extra":1,
    "outputSchema":{"type":"object"},"inputSchema":{"type":"object","properties":{"b":{},"a":{}}},
    "description":"d","annotations":{"readOnlyHint":true,"openWorldHint":false},"_meta":{"k":1.50}})");
  ASSERT_TRUE(v.ok());
  auto tool = DecodeTool(*v);
  ASSERT_TRUE(tool.ok()) << tool.error().text();
  std::string out;
  AppendJSON(out, *tool);
  // The unknown member extra is dropped, idempotentHint is filled in as false, and schema keys
  // come out sorted. The _meta number keeps its spelling, 1.50.
  EXPECT_EQ(out,
            R"({"_meta":{"k":1.50},"annotations":{"idempotentHint":false,"openWorldHint":false,"readOnlyHint":true},)"
            R"("description":"d","inputSchema":{"properties":{"a":{},"b":{}},"type":"object"},"name":"t",)"
            R"("outputSchema":{"type":"object"},"title":"T","icons":[{"src":"s","sizes":["1x1"]}]})");
}

// A nested failure names the innermost record, ToolAnnotations.readOnlyHint, rather than a path
// from Tool.
TEST(RecordsTest, WrongMemberTypesFailTheDecode) {
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {R"({"name":5})", "json: cannot unmarshal number into Tool.name"},
      {R"({"name":"t","annotations":{"readOnlyHint":"yes"}})", "json: cannot unmarshal string into ToolAnnotations.readOnlyHint"},
      {R"({"name":"t","icons":{}})", "json: cannot unmarshal object into Tool.icons"},
      {R"([])", "json: cannot unmarshal array into Tool"},
  };
  for (const auto& c : cases) {
    auto tool = DecodeTool(*Value::Parse(c.in));
    ASSERT_FALSE(tool.ok()) << c.in;
    EXPECT_EQ(tool.error().text(), c.want);
  }
  // A null tool keeps its place as an empty optional, so later indexes do not shift.
  auto page = DecodeListToolsResult(*Value::Parse(R"({"tools":[null,{"name":"a"}],"nextCursor":""})"));
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->tools->size(), 2u);
  EXPECT_FALSE((*page->tools)[0].has_value());
  EXPECT_EQ(page->next_cursor, "");
}

// An empty object still writes tools with listChanged false. The content of completions is reduced
// to {}, experimental is kept with sorted keys, and an empty extensions is left out.
TEST(RecordsTest, CapabilitiesWireForm) {
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {R"({})", R"({"tools":{"listChanged":false}})"},
      {R"({"tools":{"listChanged":true},"logging":{},"completions":{"x":1},"prompts":{},"resources":{"subscribe":true},)"
       R"("experimental":{"z":1,"a":{}},"extensions":{}})",
       R"({"experimental":{"a":{},"z":1},"completions":{},"logging":{},"prompts":{},"resources":{"subscribe":true},)"
       R"("tools":{"listChanged":true}})"},
  };
  for (const auto& c : cases) {
    auto caps = DecodeServerCapabilities(*Value::Parse(c.in));
    ASSERT_TRUE(caps.ok()) << caps.error().text();
    std::string out;
    AppendJSON(out, *caps);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace orveldaemon::mcp::sdk
