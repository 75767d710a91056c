/*
 * Reads and writes JSON through nlohmann::json, with parse failures returned as Errors. Parsing
 * starts with CheckJSONLimits, a plain byte scan, before the library sees the text. Writing dumps
 * the value first and then escapes the finished text. RawObjectMembers validates once and then
 * walks the text with the Skip helpers, which lets it return each value as a view of the original
 * bytes.
 */
#include "base/json.h"

#include <charconv>

namespace base {

namespace {

// Whether s holds a byte EscapeForWire may change. One pass over the bytes:
// find_first_of with a set of several characters looks each byte up in the
// set with a call of its own.
bool NeedsWireEscape(std::string_view s, bool escape_html) {
  // U+2028 and U+2029 both start with byte E2 in UTF-8. Other characters do too, such as the euro
  // sign, so a hit only means that EscapeForWire has to look closer.
  if (!escape_html) return s.find('\xE2') != std::string_view::npos;
  for (char c : s) {
    if (c == '<' || c == '>' || c == '&' || c == '\xE2') return true;
  }
  return false;
}

std::string EscapeForWire(std::string s, bool escape_html) {
  // Most texts hold nothing to escape; they go out as they are.
  if (!NeedsWireEscape(s, escape_html)) return s;
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (escape_html && (c == '<' || c == '>' || c == '&')) {
      out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // With the loop's own step this passes all three bytes of the character.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

template <class J>
std::string Marshal(const J& v, MarshalOptions opts) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default would throw.
  return EscapeForWire(v.dump(opts.indent, ' ', false, nlohmann::detail::error_handler_t::replace), opts.escape_html);
}

template <class J>
Result<J> Parse(std::string_view text) {
  BASE_RETURN_IF_ERROR(CheckJSONLimits(text));
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // Syntax errors, and numbers beyond a double's range ("1e999").
    return NewError(std::string("json: ") + e.what());
  } catch (const std::exception& e) {
    return NewError(std::string("json: ") + e.what());  // out of memory
  }
}

void SkipWS(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}

// Skips one JSON string starting at s[i] == '"'; false if unterminated.
bool SkipString(std::string_view s, size_t& i) {
  ++i;
  while (i < s.size()) {
    if (s[i] == '\\') {
      // Passes the escaped character as well, so \" does not end the string.
      i += 2;
      continue;
    }
    if (s[i] == '"') {
      ++i;
      return true;
    }
    ++i;
  }
  return false;
}

// Skips one value of already validated JSON.
bool SkipValue(std::string_view s, size_t& i) {
  SkipWS(s, i);
  if (i >= s.size()) return false;
  char c = s[i];
  if (c == '"') return SkipString(s, i);
  if (c == '{' || c == '[') {
    // One counter serves both bracket kinds because valid text pairs them correctly. Strings are
    // skipped whole, so the brace inside {"a":"}"} is not counted.
    int depth = 0;
    while (i < s.size()) {
      char d = s[i];
      if (d == '"') {
        if (!SkipString(s, i)) return false;
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        --depth;
        if (depth == 0) {
          ++i;
          return true;
        }
      }
      ++i;
    }
    return false;
  }
  // Numbers, true, false and null run up to the next delimiter.
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' &&
         s[i] != '\r') {
    ++i;
  }
  return true;
}

}  // namespace

Error CheckJSONLimits(std::string_view text) {
  // The library skips a leading UTF-8 byte order mark, so it has to be refused here.
  if (text.starts_with("\xEF\xBB\xBF")) return NewError("json: invalid character '\xC3\xAF' looking for beginning of value");
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Exactly kMaxJSONDepth open levels pass. A closer without an opener leaves depth at 0
      // rather than wrapping it, and the parser reports it later.
      if (++depth > kMaxJSONDepth) return NewError("json: exceeded max depth");
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return {};
}

Error ValidateJSON(std::string_view text) {
  BASE_RETURN_IF_ERROR(CheckJSONLimits(text));
  bool ok = false;
  try {
    // accept builds no value, which keeps the valid case cheap. If it throws, ok stays false and
    // the full parse supplies the error.
    ok = json::accept(text.begin(), text.end());
  } catch (const std::exception&) {
  }
  if (ok) return {};
  // The full parse only to tell what is wrong; it stops at the fault.
  Result<json> parsed = Parse<json>(text);
  return parsed.ok() ? NewError("json: invalid value") : parsed.error();
}

std::string MarshalJSON(const ordered_json& v, MarshalOptions opts) { return Marshal(v, opts); }
std::string MarshalJSON(const json& v, MarshalOptions opts) { return Marshal(v, opts); }

Result<json> ParseJSON(std::string_view text) { return Parse<json>(text); }
Result<ordered_json> ParseOrderedJSON(std::string_view text) { return Parse<ordered_json>(text); }

Error CheckKnownMembers(const json& obj, std::initializer_list<std::string_view> names) {
  // Only member names are judged here, so a value that is not an object passes.
  if (!obj.is_object()) return {};
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool known = false;
    for (std::string_view n : names) {
      if (n == it.key()) {
        known = true;
        break;
      }
    }
    if (!known) return NewError("json: unknown field \"" + it.key() + "\"");
  }
  return {};
}

Result<std::vector<RawMember>> RawObjectMembers(std::string_view text) {
  BASE_RETURN_IF_ERROR(ValidateJSON(text));
  return RawObjectMembersOfValid(text);
}

// The text must already be valid JSON, since the loop indexes it without checking for its end. The
// returned values are views into text, which must outlive them. Repeated keys are kept, in text
// order.
Result<std::vector<RawMember>> RawObjectMembersOfValid(std::string_view text) {
  std::vector<RawMember> out;
  size_t i = 0;
  SkipWS(text, i);
  if (i >= text.size() || text[i] != '{') return NewError("json: not an object");
  ++i;  // '{'
  for (;;) {
    SkipWS(text, i);
    if (text[i] == '}') break;
    size_t key_start = i;
    SkipString(text, i);
    BASE_TRY(json key_value, ParseJSON(text.substr(key_start, i - key_start)));
    std::string key = key_value.get<std::string>();
    SkipWS(text, i);
    ++i;  // ':'
    SkipWS(text, i);
    size_t vstart = i;
    SkipValue(text, i);
    // For {"k": [1, 2] } the view is "[1, 2]", without the spaces around it.
    out.push_back(RawMember{std::move(key), text.substr(vstart, i - vstart)});
    SkipWS(text, i);
    if (text[i] == ',') ++i;
  }
  return out;
}

std::string Int64String(int64_t v) { return std::to_string(v); }

Result<int64_t> Int64FromJSON(const json& v) {
  if (v.is_number_integer()) {
    // 9223372036854775808 is stored unsigned and would turn negative in the conversion below.
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)) {
      return NewError("json: integer out of range");
    }
    return v.get<int64_t>();
  }
  if (!v.is_string()) return NewError("json: expected an integer in a string");
  const std::string& s = v.get_ref<const std::string&>();
  int64_t out = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  // from_chars takes a minus sign but no plus.
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, out);
  // Refuses overflow through ec, trailing characters as in "12a" through p, and an empty string or
  // a lone "+" through b == e.
  if (ec != std::errc() || p != e || b == e) return NewError("json: invalid integer string " + v.dump());
  return out;
}

}  // namespace base
