// Fuzz target: the record checks of KivoNet_fetch, before any
// initialisation (a record that passes every check is refused only for the
// missing runtime, and nothing is started). Input: one flag byte, then
// fields separated by NUL bytes: method, URL, then header names and values
// in turns; a field "\xfe" stands for a NULL pointer. Whatever the bytes,
// the answer is one of the documented texts, and a record is accepted
// exactly when its texts pass the checks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kivo_net/fetch/fetch.h"
#include "kivo_net/ffi/utf8.h"
#include "kivo_net/kivo_net.h"

namespace {

bool ControlFree(const std::string& v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

void ReadBody(void*, uint8_t*, uint32_t, ReqBodyNotifier*) { std::abort(); }
void OnComplete(void*, const FetchResult*) { std::abort(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t flags = data[0];
  std::vector<std::optional<std::string>> fields;
  std::string cur;
  for (size_t i = 1; i <= size; ++i) {
    if (i == size || data[i] == 0) {
      if (cur == "\xfe") fields.emplace_back(std::nullopt);
      else fields.emplace_back(cur);
      cur.clear();
      if (fields.size() > 34) break;
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  while (fields.size() < 2) fields.emplace_back(std::string("GET"));
  auto ptr = [](const std::optional<std::string>& f) { return f ? f->c_str() : nullptr; };
  std::vector<FetchHeader> headers;
  for (size_t i = 2; i + 1 < fields.size(); i += 2) headers.push_back({ptr(fields[i]), ptr(fields[i + 1])});

  FetchRequest r{};
  r.method = ptr(fields[0]);
  r.url = ptr(fields[1]);
  r.headers = (flags & 1) ? nullptr : headers.data();
  r.headers_len = static_cast<uint32_t>(headers.size());
  r.body_len = (flags & 6) == 0 ? 0 : (flags & 2) ? 7 : -1;
  r.read_body = (flags & 8) ? nullptr : &ReadBody;
  r.on_complete = &OnComplete;
  r.follow_redirect = flags >> 4;

  char* got = KivoNet_fetch(&r);
  if (got == nullptr) std::abort();  // started without a runtime
  static const std::set<std::string> kTexts = {
      "method is null", "Invalid method string", "Invalid HTTP method", "URL is null", "Invalid URL string",
      "Invalid URL format", "Header name is null", "Header value is null", "Invalid header name",
      "Invalid header value", "Invalid header name format", "Invalid header value format", "request_body is required",
      "Global runtime not initialized"};
  std::string text(got);
  KivoNet_Error_free(got);
  if (kTexts.count(text) == 0) std::abort();

  // Accepted exactly when every text passes.
  bool valid = fields[0] && !kivo_net::ffi::Utf8Error(*fields[0]) && fetch::ValidHeaderName(*fields[0]) && fields[1] &&
               !kivo_net::ffi::Utf8Error(*fields[1]) && !fields[1]->empty();
  if (valid && r.headers) {
    for (size_t i = 2; i + 1 < fields.size(); i += 2) {
      const auto &n = fields[i], &v = fields[i + 1];
      valid = valid && n && v && !kivo_net::ffi::Utf8Error(*n) && !kivo_net::ffi::Utf8Error(*v) &&
              fetch::ValidHeaderName(*n) && ControlFree(*v);
    }
  }
  bool body_ok = r.body_len == 0 || r.read_body != nullptr;
  bool accepted = text == "Global runtime not initialized";
  if (accepted && !(valid && body_ok)) std::abort();
  if (!accepted && valid && body_ok && text != "Invalid URL format") std::abort();
  return 0;
}
