// Fuzz target of the upstream header text: any input gives headers or an
// error, nothing throws; every header taken has a canonical name without
// separators and a value without line breaks; and every error is one of
// the forms that name an item's position or its header name, never a value
// (callers log the error).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "orvel-drive/client/proxy/config.h"

namespace {

// Every error the line form may give: a position, or the trimmed name of
// one of its items. None of them can hold a value.
bool IsLineFormError(std::string_view text, const std::string& err) {
  if (err == "header name is empty") return true;
  constexpr std::string_view head = "header item ";
  constexpr std::string_view tail = " must use Name: value or Name=value";
  if (err.starts_with(head) && err.ends_with(tail) && err.size() > head.size() + tail.size()) {
    std::string_view n = std::string_view(err).substr(head.size(), err.size() - head.size() - tail.size());
    if (n.find_first_not_of("0123456789") == std::string_view::npos) return true;
  }
  std::string s(text);
  for (size_t at = 0; (at = s.find("\\n", at)) != std::string::npos;) s.replace(at, 2, "\n");
  std::string_view rest = s;
  while (!rest.empty()) {
    size_t cut = rest.find_first_of("\n;");
    std::string_view item = base::TrimSpace(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    size_t sep = item.find(':');
    if (sep == std::string_view::npos) sep = item.find('=');
    if (sep == std::string_view::npos) continue;
    std::string quoted = base::Quote(base::TrimSpace(item.substr(0, sep)));
    if (err == "invalid header name " + quoted || err == "invalid header value for " + quoted) return true;
  }
  return false;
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
    // JSON errors name a member or nothing.
    auto doc = base::ParseJSON(base::TrimSpace(text));
    if (!doc.ok() || !doc->is_object()) {
      if (err != "header text is not valid JSON" && err != "header text must be a JSON object") std::abort();
      return 0;
    }
    if (err == "header name is empty") return 0;
    for (const auto& [name, value] : doc->items()) {
      std::string q = base::Quote(name), qt = base::Quote(base::TrimSpace(name));
      if (err == "header " + q + " array values must be strings" ||
          err == "header " + q + " value must be string or string array" || err == "invalid header name " + qt ||
          err == "invalid header value for " + qt)
        return 0;
    }
    std::abort();
  }
  if (!IsLineFormError(text, err)) std::abort();
  return 0;
}
