#include "orvel-daemon/internal/daemonprotocol/environment_type.h"

#include <re2/re2.h>

#include "base/text.h"

namespace orveldaemon::daemonprotocol {

const base::Error ErrInvalidEnvironmentType = base::NewError("environment type must match [a-z][a-z0-9_]{0,31}");

namespace {

const RE2& EnvironmentTypePattern() {
  static const RE2 re("^[a-z][a-z0-9_]{0,31}$");
  return re;
}

// Trims Unicode white space at both ends.
std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    size_t w = 0;
    char32_t r = base::DecodeRune(s, 0, &w);
    if (w == 0 || !base::IsSpaceRune(r)) break;
    s.remove_prefix(w);
  }
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    size_t w = 0;
    char32_t r = base::DecodeRune(s, start, &w);
    if (w != s.size() - start || !base::IsSpaceRune(r)) break;
    s.remove_suffix(w);
  }
  return s;
}

}  // namespace

base::Error ValidateEnvironmentType(std::string_view value) {
  if (value.empty()) return {};
  if (value.size() > 32 || !base::ValidUTF8(value) || !RE2::FullMatch(value, EnvironmentTypePattern())) {
    return ErrInvalidEnvironmentType;
  }
  return {};
}

std::string NormalizeEnvironmentType(std::string_view value) {
  std::string_view trimmed = TrimUnicodeSpace(value);
  if (ValidateEnvironmentType(trimmed)) return {};
  return std::string(trimmed);
}

}  // namespace orveldaemon::daemonprotocol
