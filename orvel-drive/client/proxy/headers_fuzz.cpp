// Fuzz target of the upstream header text: any input gives headers or an
// error, nothing throws; every header taken has a canonical name without
// separators and a value without line breaks; and no error text holds the
// value of any item (the text after its separator, or a whole item that
// has none), since callers log the error.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "orvel-drive/client/proxy/config.h"

namespace {

// The values an error must not show: of the line form, per item.
std::vector<std::string> ItemValues(std::string_view text) {
  std::string s(text);
  for (size_t at = 0; (at = s.find("\\n", at)) != std::string::npos;) s.replace(at, 2, "\n");
  std::vector<std::string> out;
  std::string_view rest = s;
  while (!rest.empty()) {
    size_t cut = rest.find_first_of("\n;");
    std::string_view item = base::TrimSpace(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    size_t sep = item.find(':');
    if (sep == std::string_view::npos) sep = item.find('=');
    std::string_view name = sep == std::string_view::npos ? std::string_view() : item.substr(0, sep);
    std::string_view value = sep == std::string_view::npos ? item : base::TrimSpace(item.substr(sep + 1));
    // Short values and those inside the item's own name may match by chance.
    if (value.size() >= 8 && name.find(value) == std::string_view::npos) out.emplace_back(value);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = orveldrive::proxy::ParseUpstreamHeaders(text);
  if (got.ok()) {
    if (!got->has_value()) return 0;
    for (const auto& [name, values] : **got) {
      if (name.empty() || name.find_first_of(" \t\r\n:") != std::string::npos) std::abort();
      for (const std::string& v : values)
        if (v.find_first_of("\r\n") != std::string::npos) std::abort();
    }
    return 0;
  }
  const std::string& err = got.error().text();
  if (base::TrimSpace(text).starts_with("{")) {
    // JSON errors quote member names only: no string value may appear.
    auto doc = base::ParseJSON(base::TrimSpace(text));
    if (!doc.ok()) {
      if (err != "header text is not valid JSON") std::abort();
      return 0;
    }
    if (!doc->is_object()) return 0;
    std::string names;
    for (const auto& [name, value] : doc->items()) names += name + "\n";
    for (const auto& [name, value] : doc->items()) {
      std::vector<std::string> strings;
      if (value.is_string()) strings.push_back(value.get<std::string>());
      if (value.is_array())
        for (const auto& item : value)
          if (item.is_string()) strings.push_back(item.get<std::string>());
      for (const std::string& v : strings)
        if (v.size() >= 8 && names.find(v) == std::string::npos && err.find(v) != std::string::npos) std::abort();
    }
    return 0;
  }
  for (const std::string& v : ItemValues(text))
    if (err.find(v) != std::string::npos) std::abort();
  return 0;
}
