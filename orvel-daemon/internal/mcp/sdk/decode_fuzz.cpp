// Fuzz entry point for the library's decoders: one input is decoded as a
// JSON-RPC message and as a JSON value, and a value that decodes as a
// tools/list page or an initialize result goes through the record decoders.
// Whatever decodes must re-encode to a text that decodes to the same thing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "orvel-daemon/internal/mcp/sdk/client.h"

namespace {

using orveldaemon::mcp::sdk::Value;
namespace sdk = orveldaemon::mcp::sdk;

void Fail(const char* what, const std::string& a, const std::string& b) {
  fprintf(stderr, "%s:\n%s\n%s\n", what, a.c_str(), b.c_str());
  abort();
}

void CheckValue(std::string_view input) {
  auto v = Value::Parse(input);
  if (!v.ok()) return;
  for (bool sorted : {false, true}) {
    std::string once = v->Encode(sorted);
    auto back = Value::Parse(once);
    if (!back.ok()) Fail("encoded value does not parse", once, back.error().text());
    std::string twice = back->Encode(sorted);
    if (once != twice) Fail("value encoding is not stable", once, twice);
  }
  if (auto page = sdk::DecodeListToolsResult(*v); page.ok() && page->tools) {
    std::string once;
    sdk::AppendJSON(once, *page->tools);
    auto back = Value::Parse(once);
    if (!back.ok() || !back->is_array()) Fail("tool list does not parse", once, "");
    std::vector<std::optional<sdk::Tool>> tools;
    for (const Value& item : back->items()) {
      if (item.is_null()) {
        tools.emplace_back();
        continue;
      }
      auto t = sdk::DecodeTool(item);
      if (!t.ok()) Fail("encoded tool does not decode", once, t.error().text());
      tools.emplace_back(std::move(*t));
    }
    std::string twice;
    sdk::AppendJSON(twice, tools);
    if (once != twice) Fail("tool encoding is not stable", once, twice);
  }
  if (auto init = sdk::DecodeInitializeResult(*v); init.ok() && init->capabilities) {
    std::string once;
    sdk::AppendJSON(once, *init->capabilities);
    auto back = Value::Parse(once);
    if (!back.ok()) Fail("capabilities do not parse", once, "");
    auto caps = sdk::DecodeServerCapabilities(*back);
    if (!caps.ok()) Fail("encoded capabilities do not decode", once, caps.error().text());
    std::string twice;
    sdk::AppendJSON(twice, *caps);
    if (once != twice) Fail("capability encoding is not stable", once, twice);
  }
}

void CheckMessage(std::string_view input) {
  auto m = sdk::DecodeMessage(input);
  if (!m.ok()) return;
  auto once = sdk::EncodeMessage(*m);
  if (!once.ok()) return;  // a raw member the encoder refuses
  auto back = sdk::DecodeMessage(*once);
  if (!back.ok()) Fail("encoded message does not decode", *once, back.error().text());
  auto twice = sdk::EncodeMessage(*back);
  if (!twice.ok() || *twice != *once) Fail("message encoding is not stable", *once, twice.ok() ? *twice : "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckValue(input);
  CheckMessage(input);
  return 0;
}
