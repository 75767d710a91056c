#include "orvel-daemon/internal/jsonx/jsonx.h"

#include <cmath>

#include "base/sentinel.h"

namespace orveldaemon::jsonx {

const base::Error ErrMultipleValues = base::NewSentinel("jsonx: multiple JSON values");

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The end of the JSON value that starts at s[i] (after blanks), found
// lexically: strings with their escapes, balanced brackets, or a run of
// scalar characters. On malformed text the end is only a guess; the strict
// parse of the prefix that follows reports the real error.
size_t ValueEnd(std::string_view s, size_t i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  if (i >= s.size()) return i;
  auto skip_string = [&](size_t& j) {
    ++j;
    while (j < s.size()) {
      if (s[j] == '\\') {
        j += 2;
        continue;
      }
      if (s[j++] == '"') return;
    }
    j = s.size();
  };
  char c = s[i];
  if (c == '"') {
    skip_string(i);
    return std::min(i, s.size());
  }
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < s.size()) {
      char d = s[i];
      if (d == '"') {
        skip_string(i);
        continue;
      }
      ++i;
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return i;
      }
    }
    return s.size();
  }
  if (c == '}' || c == ']' || c == ',' || c == ':') return i + 1;
  while (i < s.size() && !IsBlank(s[i]) && s[i] != '{' && s[i] != '[' && s[i] != '}' && s[i] != ']' &&
         s[i] != ',' && s[i] != ':' && s[i] != '"') {
    ++i;
  }
  return i;
}

base::Error ParseOne(std::string_view text, base::json& out) {
  BASE_TRY(out, base::ParseJSON(text));
  return {};
}

template <class J>
base::Error CheckNumbers(const J& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::number_float: {
      double d = v.template get<double>();
      if (std::isnan(d)) return base::NewError("json: unsupported value: NaN");
      if (std::isinf(d)) return base::NewError(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
      return {};
    }
    case nlohmann::detail::value_t::array:
    case nlohmann::detail::value_t::object:
      for (const auto& item : v) {
        if (base::Error err = CheckNumbers(item)) return err;
      }
      return {};
    default:
      return {};
  }
}

}  // namespace

base::Result<base::json> DecodeFirst(std::string_view data, std::string_view* rest) {
  size_t end = ValueEnd(data, 0);
  base::json first;
  if (base::Error err = ParseOne(data.substr(0, end), first)) return err;
  *rest = data.substr(end);
  return first;
}

base::Error Unmarshal(std::string_view data, base::json& out) {
  std::string_view after;
  BASE_TRY(base::json first, DecodeFirst(data, &after));
  std::string_view rest = TrimBlanks(after);
  if (!rest.empty()) {
    base::json second;
    size_t second_end = ValueEnd(rest, 0);
    if (base::Error err = ParseOne(rest.substr(0, second_end), second)) return err;
    return ErrMultipleValues;
  }
  out = std::move(first);
  return {};
}

base::Error CheckEncodable(const base::json& v) { return CheckNumbers(v); }
base::Error CheckEncodable(const base::ordered_json& v) { return CheckNumbers(v); }

base::Result<std::string> Encode(const base::json& v) {
  if (base::Error err = CheckEncodable(v)) return err;
  return base::MarshalJSON(v, {.escape_html = false});
}

base::Result<std::string> Encode(const base::ordered_json& v) {
  if (base::Error err = CheckEncodable(v)) return err;
  return base::MarshalJSON(v, {.escape_html = false});
}

bool IsRawString(std::string_view raw) {
  raw = TrimBlanks(raw);
  if (raw.empty() || raw.front() != '"') return false;
  base::json v;
  return !Unmarshal(raw, v) && v.is_string();
}

bool IsRawStringArray(std::string_view raw) {
  if (IsRawNull(raw)) return false;
  base::json v;
  if (Unmarshal(raw, v) || !v.is_array()) return false;
  for (const auto& item : v) {
    if (!item.is_string()) return false;
  }
  return true;
}

bool IsRawNull(std::string_view raw) { return TrimBlanks(raw) == "null"; }

bool IsRawObject(std::string_view raw) {
  for (char c : raw) {
    if (IsBlank(c)) continue;
    return c == '{';
  }
  return false;
}

std::string FirstStr(const base::json& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string v = Str(obj, key);
    if (!v.empty()) return v;
  }
  return {};
}

std::string Str(const base::json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace orveldaemon::jsonx
