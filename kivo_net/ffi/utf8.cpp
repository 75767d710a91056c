#include "kivo_net/ffi/utf8.h"

#include <fmt/format.h>

namespace kivo_net::ffi {
namespace {

struct Step {
  size_t len;       // bytes of a valid sequence, or of the invalid prefix
  bool valid;
  bool incomplete;  // the input ended inside a sequence that could still be valid
};

Step Next(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return {1, true, false};
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false, false};
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {k, false, true};
    unsigned char x = b(k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) return {k, false, false};
  }
  return {need + 1, true, false};
}

}  // namespace

std::optional<std::string> Utf8Error(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Step st = Next(s, i);
    if (st.valid) {
      i += st.len;
      continue;
    }
    if (st.incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", st.len, i);
  }
  return std::nullopt;
}

std::string Utf8Lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Step st = Next(s, i);
    if (st.valid) {
      out.append(s.substr(i, st.len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += st.len;
  }
  return out;
}

}  // namespace kivo_net::ffi
