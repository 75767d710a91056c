// Parameter decoding and the mapping of outcomes to answers.
#include <charconv>
#include <limits>

#include "base/text.h"
#include "orvel-drive/client/core/rpc/rpc.h"

namespace orveldrive::rpc {
namespace {

// Turns the raw text of JSON-RPC params into typed targets, and service outcomes into answers.
// Each field factory binds a name and a target pointer into a ParamField; UnmarshalParams or
// UnmarshalStrictParams passes these to DecodeObject, which checks the syntax, splits the object
// and runs the matching decoder on each member's text. Decoders return plain descriptions, to
// which InvalidParams adds the code and prefix. Targets are held by raw pointer and written as
// decoding goes, so they must outlive it and may be partly filled after an error.
bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimJSONSpace(std::string_view s) {
  while (!s.empty() && IsJSONSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsJSONSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The end of the first JSON value in s (after leading white space), found
// by bracket and string scanning; s.size() when it does not end. Syntax is
// checked by the parser afterwards.
size_t FirstValueEnd(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsJSONSpace(s[i])) ++i;
  if (i == s.size()) return i;
  auto skip_string = [&](size_t at) -> size_t {  // at: opening quote; answers the index after the closing one
    for (size_t j = at + 1; j < s.size(); ++j) {
      if (s[j] == '\\') {
        ++j;
      } else if (s[j] == '"') {
        return j + 1;
      }
    }
    return s.size();
  };
  char c = s[i];
  if (c == '"') return skip_string(i);
  if (c == '{' || c == '[') {
    int depth = 0;
    for (size_t j = i; j < s.size(); ++j) {
      char d = s[j];
      if (d == '"') {
        // Brackets inside strings must not count. The -1 offsets the loop's ++j: in {"a":"}"} the
        // quote at 5 yields 8, j becomes 7, and the loop goes on at the closing brace at 8,
        // answering 9.
        j = skip_string(j) - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        // Both bracket kinds share one depth, so {] also ends here, at 2; the parser then refuses
        // it.
        if (--depth == 0) return j + 1;
      }
    }
    return s.size();
  }
  size_t j = i;
  // A number or word has no closing mark, so it runs to the next white space or structural
  // character: 12,"x" ends at 2.
  while (j < s.size() && !IsJSONSpace(s[j]) && s[j] != ',' && s[j] != ']' && s[j] != '}' && s[j] != ':' &&
         s[j] != '{' && s[j] != '[' && s[j] != '"') {
    ++j;
  }
  return j;
}

// How the value of raw is named in a type error: "string", "number 1.5",
// "bool", "array", "object", "null".
std::string KindOf(std::string_view raw) {
  raw = TrimJSONSpace(raw);
  if (raw.empty()) return "nothing";
  // Only the first character is looked at, so the name is right only for valid JSON; that is why
  // some decoders validate before they report a type.
  switch (raw.front()) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number " + std::string(raw);
  }
}

base::Error TypeError(std::string_view raw, std::string_view name, std::string_view want) {
  return base::NewError("json: cannot unmarshal " + KindOf(raw) + " into field " + base::Quote(name) + " of type " +
                        std::string(want));
}

bool IsNull(std::string_view raw) { return TrimJSONSpace(raw) == "null"; }

// A decimal integer literal (optional minus, digits, nothing else) within
// [lo, hi].
std::optional<int64_t> ParseIntLiteral(std::string_view text, int64_t lo, int64_t hi) {
  if (text.empty()) return std::nullopt;
  size_t digits = text.front() == '-' ? 1 : 0;
  if (digits == text.size()) return std::nullopt;
  // from_chars alone would stop quietly at the first non-digit, so 1.5 and 1e3 are refused here.
  // Leading zeros pass, which matters for text from inside a string: "007" gives 7.
  for (size_t i = digits; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Two limits apply: 9223372036854775808 overflows int64_t and sets ec, while 2147483648 parses
  // but exceeds hi when the target is a 32-bit int.
  if (ec != std::errc() || ptr != text.data() + text.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

base::Result<base::json> Parse(std::string_view raw) { return base::ParseJSON(raw); }

// Shared by the int and int64_t fields. type_name is kept as a view inside the returned decoder,
// so it must refer to text that outlives the decoder, as the string literals passed by Field do.
template <class Int>
ParamField IntField(std::string name, std::function<void(Int)> store, std::string_view type_name) {
  return ParamField{name, [name, store = std::move(store), type_name](std::string_view raw) -> base::Error {
                      if (IsNull(raw)) return {};
                      std::string_view t = TrimJSONSpace(raw);
                      auto v = ParseIntLiteral(t, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max());
                      if (!v) return TypeError(raw, name, type_name);
                      store(static_cast<Int>(*v));
                      return {};
                    }};
}

template <class Set>
ParamField Int64Text(std::string name, Set store) {
  return ParamField{name, [name, store = std::move(store)](std::string_view raw) -> base::Error {
                      if (IsNull(raw)) return {};
                      if (!TrimJSONSpace(raw).starts_with('"')) {
                        // Malformed text gets the parser's error; only valid JSON of another kind,
                        // such as a bare 12, is reported as a type problem.
                        BASE_RETURN_IF_ERROR(base::ValidateJSON(raw));
                        return base::NewError("json: field " + base::Quote(name) +
                                              " wants a decimal integer inside a string, got " + KindOf(raw));
                      }
                      BASE_TRY(base::json v, Parse(raw));
                      const std::string& s = v.get_ref<const std::string&>();
                      auto n = ParseIntLiteral(s, std::numeric_limits<int64_t>::min(),
                                               std::numeric_limits<int64_t>::max());
                      if (!n) {
                        return base::NewError("json: field " + base::Quote(name) +
                                              " wants a decimal integer inside a string, got " + base::Quote(s));
                      }
                      store(*n);
                      return {};
                    }};
}

// Calls visit with the exact text of each element of the JSON array raw
// (already known to be valid JSON), in order, until it fails.
base::Error ForEachElement(std::string_view raw, const std::function<base::Error(size_t, std::string_view)>& visit) {
  raw = TrimJSONSpace(raw);
  // Without this guard a one-character text would make raw.size() - 2 wrap around.
  if (raw.size() < 2) return {};
  std::string_view rest = raw.substr(1, raw.size() - 2);
  for (size_t i = 0;; ++i) {
    rest = TrimJSONSpace(rest);
    if (rest.empty()) break;
    // Commas inside a string or nested value do not split: 1,"a,b",[2,3] yields 1, then "a,b",
    // then [2,3].
    size_t end = FirstValueEnd(rest);
    BASE_RETURN_IF_ERROR(visit(i, TrimJSONSpace(rest.substr(0, end))));
    rest.remove_prefix(end);
    rest = TrimJSONSpace(rest);
    if (rest.empty() || rest.front() != ',') break;
    rest.remove_prefix(1);
  }
  return {};
}

RPCError InvalidParams(const base::Error& err) { return NewError(kCodeInvalidParams, "invalid params: " + err.text()); }

}  // namespace

RPCError NewError(int code, std::string message) { return RPCError{code, std::move(message)}; }

ParamError::ParamError(std::string text) : base::ErrorNode(std::move(text), "", {}) {}

base::Error NewParamError(std::string text) { return base::MakeError<ParamError>(std::move(text)); }

ParamField Field(std::string name, std::string* out) {
  return ParamField{name, [name, out](std::string_view raw) -> base::Error {
                      if (IsNull(raw)) return {};
                      if (TrimJSONSpace(raw).starts_with('"')) {
                        BASE_TRY(base::json v, Parse(raw));
                        *out = v.get<std::string>();
                        return {};
                      }
                      BASE_RETURN_IF_ERROR(base::ValidateJSON(raw));
                      return TypeError(raw, name, "string");
                    }};
}

ParamField Field(std::string name, bool* out) {
  return ParamField{name, [name, out](std::string_view raw) -> base::Error {
                      std::string_view t = TrimJSONSpace(raw);
                      if (t == "null") return {};
                      if (t == "true" || t == "false") {
                        *out = t == "true";
                        return {};
                      }
                      return TypeError(raw, name, "bool");
                    }};
}

ParamField Field(std::string name, std::optional<bool>* out) {
  return ParamField{name, [name, out](std::string_view raw) -> base::Error {
                      std::string_view t = TrimJSONSpace(raw);
                      if (t == "null") {
                        // Unlike the plain bool, null empties a target that already held a value.
                        out->reset();
                        return {};
                      }
                      if (t == "true" || t == "false") {
                        *out = t == "true";
                        return {};
                      }
                      return TypeError(raw, name, "bool");
                    }};
}

ParamField Field(std::string name, int* out) {
  return IntField<int>(std::move(name), [out](int v) { *out = v; }, "int");
}
ParamField Field(std::string name, int64_t* out) {
  return IntField<int64_t>(std::move(name), [out](int64_t v) { *out = v; }, "int64");
}
ParamField Field(std::string name, std::optional<int>* out) {
  ParamField f = IntField<int>(name, [out](int v) { *out = v; }, "int");
  return ParamField{name, [out, decode = std::move(f.decode)](std::string_view raw) {
                      // Null clears the target first; the wrapped decoder then sees the same null
                      // and returns without storing.
                      if (IsNull(raw)) out->reset();
                      return decode(raw);
                    }};
}
ParamField Field(std::string name, std::optional<int64_t>* out) {
  ParamField f = IntField<int64_t>(name, [out](int64_t v) { *out = v; }, "int64");
  return ParamField{name, [out, decode = std::move(f.decode)](std::string_view raw) {
                      if (IsNull(raw)) out->reset();
                      return decode(raw);
                    }};
}

ParamField Field(std::string name, std::vector<std::string>* out) {
  return ParamField{name, [name, out](std::string_view raw) -> base::Error {
                      if (IsNull(raw)) return {};
                      // Element by element, so that a large element of the
                      // wrong kind is refused without being built.
                      BASE_RETURN_IF_ERROR(base::ValidateJSON(raw));
                      std::string_view t = TrimJSONSpace(raw);
                      if (t.front() != '[') return TypeError(raw, name, "array of strings");
                      // Collected aside and moved in only at the end, so a bad element leaves the
                      // target as it was: ["a",1] fails on the 1 and the "a" is not stored either.
                      std::vector<std::string> items;
                      BASE_RETURN_IF_ERROR(ForEachElement(t, [&](size_t, std::string_view item) -> base::Error {
                        // A null element keeps its place as an empty string: ["a",null] gives two
                        // items.
                        if (item == "null") {
                          items.emplace_back();
                        } else if (item.front() == '"') {
                          BASE_TRY(base::json v, Parse(item));
                          items.push_back(v.get<std::string>());
                        } else {
                          return TypeError(item, name + "[]", "string");
                        }
                        return {};
                      }));
                      *out = std::move(items);
                      return {};
                    }};
}

ParamField Int64TextField(std::string name, int64_t* out) {
  return Int64Text(std::move(name), [out](int64_t v) { *out = v; });
}
ParamField Int64TextField(std::string name, std::optional<int64_t>* out) {
  std::string n = name;
  ParamField f = Int64Text(std::move(name), [out](int64_t v) { *out = v; });
  return ParamField{n, [out, decode = std::move(f.decode)](std::string_view raw) {
                      if (IsNull(raw)) out->reset();
                      return decode(raw);
                    }};
}

// Does no checking and reports no error. An empty optional means the member was absent, while a
// given null is stored as the four characters null.
ParamField RawField(std::string name, std::optional<std::string>* out) {
  return ParamField{name, [out](std::string_view raw) -> base::Error {
                      *out = std::string(TrimJSONSpace(raw));
                      return {};
                    }};
}

ParamField ListField(std::string name, std::function<base::Error(size_t, std::string_view)> decode_element) {
  return ParamField{name, [name, decode_element = std::move(decode_element)](std::string_view raw) -> base::Error {
                      if (IsNull(raw)) return {};
                      std::string_view t = TrimJSONSpace(raw);
                      if (t.empty() || t.front() != '[') return TypeError(raw, name, "array");
                      // Elements are handed over as they are found, so whatever decode_element
                      // stored for earlier ones remains when a later one fails.
                      return ForEachElement(t, decode_element);
                    }};
}

base::Error DecodeObject(std::string_view raw, const std::vector<ParamField>& fields, bool strict) {
  // Validation comes first because the later steps, such as t.front() and the decoders' choice by
  // first character, count on well-formed, non-blank text.
  BASE_RETURN_IF_ERROR(base::ValidateJSON(raw));
  std::string_view t = TrimJSONSpace(raw);
  if (t == "null") return {};
  if (t.front() != '{') return base::NewError("json: cannot unmarshal " + KindOf(raw) + " into object");
  BASE_TRY(std::vector<base::RawMember> members, base::RawObjectMembers(raw));
  for (const base::RawMember& m : members) {
    const ParamField* field = nullptr;
    for (const ParamField& f : fields) {
      // There is no break: if two fields share a name, the later one in the list is used.
      if (f.name == m.key) field = &f;
    }
    if (field == nullptr) {
      if (strict) return base::NewError("json: unknown field " + base::Quote(m.key));
      continue;
    }
    if (base::Error err = field->decode(m.raw)) return err;
  }
  return {};
}

std::optional<RPCError> UnmarshalParams(std::string_view raw, const std::vector<ParamField>& fields) {
  if (raw.empty()) return std::nullopt;
  if (base::Error err = DecodeObject(raw, fields, false)) return InvalidParams(err);
  return std::nullopt;
}

std::optional<RPCError> UnmarshalStrictParams(std::string_view raw, const std::vector<ParamField>& fields) {
  if (raw.empty()) return std::nullopt;
  // Cutting off the first value lets text after it get its own message: in {"a":1} {"b":2} end is
  // 7, and the rest is not blank. Errors inside the first value are reported ahead of trailing
  // text.
  size_t end = FirstValueEnd(raw);
  if (base::Error err = DecodeObject(raw.substr(0, end), fields, true)) return InvalidParams(err);
  if (!TrimJSONSpace(raw.substr(end)).empty()) {
    return NewError(kCodeInvalidParams, "invalid params: trailing JSON value");
  }
  return std::nullopt;
}

// Meant to run after unmarshalling: an absent, null or empty string member all look the same here,
// provided the target started empty.
std::optional<RPCError> RequireNonEmpty(std::string_view field, std::string_view value) {
  if (!value.empty()) return std::nullopt;
  return NewError(kCodeInvalidParams, "missing required param: " + std::string(field));
}

// The result argument is built before err is looked at, so the caller must be able to build it
// even when the service failed; it is then dropped.
HandlerResult OkOrErr(base::ordered_json result, const base::Error& err) {
  if (!err) return HandlerResult(std::move(result));
  if (dynamic_cast<const ParamError*>(err.node()) != nullptr) return NewError(kCodeInvalidParams, err.text());
  return NewError(kCodeServerError, err.text());
}

}  // namespace orveldrive::rpc
