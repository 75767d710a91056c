/*
 * Parses the value of a Content-Disposition header and takes one file name from it. A cursor view
 * is consumed from the front: the leading type token, then parameters split by semicolons,
 * collected under lower-cased keys. A syntax error rejects the whole header, even when a usable
 * name came earlier. The chosen name is trimmed and must be a single portable path part, so the
 * caller gets a plain name or nothing.
 */
#include <cstring>
#include <map>
#include <string>

#include "base/text.h"
#include "orvel-daemon/internal/packageinstall/internal.h"
#include "orvel-daemon/internal/pathguard/pathguard.h"

namespace orveldaemon::packageinstall::internal {
namespace {

// The range test runs before strchr, which would otherwise match a NUL byte against the terminator
// of the list.
bool IsTokenChar(unsigned char c) { return c > 0x20 && c < 0x7f && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr; }

void SkipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

std::string_view Token(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(static_cast<unsigned char>(s[n]))) ++n;
  std::string_view t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

// A quoted-string with backslash escapes; nullopt when it does not end.
std::optional<std::string> Quoted(std::string_view& s) {
  if (s.empty() || s.front() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // The escaped character is taken here and skipped by the loop, so an escaped quote joins the
    // value instead of ending it.
    if (c == '\\' && i + 1 < s.size()) c = s[++i];
    out.push_back(c);
  }
  return std::nullopt;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// charset'language'percent-encoded, for the charsets UTF-8 and US-ASCII.
std::optional<std::string> ExtValue(std::string_view v) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = base::LowerASCII(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string out;
  for (size_t i = q2 + 1; i < v.size(); ++i) {
    if (v[i] != '%') {
      out.push_back(v[i]);
      continue;
    }
    // Two hex digits must follow: %41 gives 4 * 16 + 1 = 65, the letter A, while a %4 at the end
    // rejects the value.
    if (i + 2 >= v.size() || Hex(v[i + 1]) < 0 || Hex(v[i + 2]) < 0) return std::nullopt;
    out.push_back(static_cast<char>(Hex(v[i + 1]) * 16 + Hex(v[i + 2])));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::string> DispositionFilename(std::string_view header) {
  std::string_view s = header;
  SkipSpace(s);
  if (Token(s).empty()) return std::nullopt;
  std::map<std::string, std::string> params;
  for (;;) {
    SkipSpace(s);
    if (s.empty()) break;
    if (s.front() != ';') return std::nullopt;
    s.remove_prefix(1);
    SkipSpace(s);
    if (s.empty()) break;  // a trailing ";" is tolerated
    std::string key = base::LowerASCII(Token(s));
    if (key.empty()) return std::nullopt;
    SkipSpace(s);
    if (s.empty() || s.front() != '=') return std::nullopt;
    s.remove_prefix(1);
    SkipSpace(s);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      auto q = Quoted(s);
      if (!q) return std::nullopt;
      value = std::move(*q);
    } else {
      std::string_view t = Token(s);
      if (t.empty()) return std::nullopt;
      value = std::string(t);
    }
    if (!params.emplace(key, std::move(value)).second) return std::nullopt;  // duplicate parameter
  }
  std::optional<std::string> name;
  // The extended form wins; when it is absent or does not decode, the plain parameter is used.
  if (auto it = params.find("filename*"); it != params.end()) name = ExtValue(it->second);
  if (!name) {
    auto it = params.find("filename");
    if (it == params.end()) return std::nullopt;
    name = it->second;
  }
  std::string trimmed(base::TrimSpace(*name));
  // Checked after decoding, so a separator written as %2F is already a slash here.
  if (!pathguard::IsPortablePathPart(trimmed)) return std::nullopt;
  return trimmed;
}

}  // namespace orveldaemon::packageinstall::internal
