// JSON helpers shared by the daemon: decoding that accepts exactly one
// value, encoding without HTML escaping, and tests on raw JSON values.
//
// The document model is nlohmann-json (base/json.h). Integers keep their
// exact value (64-bit signed or unsigned); other numbers are doubles.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace orveldaemon::jsonx {

// "jsonx: multiple JSON values"
extern const base::Error ErrMultipleValues;

// Decodes exactly one JSON value; only white space may follow it. A second
// complete value gives ErrMultipleValues; a syntax error after the first
// value, or in it, is returned as the decoder reports it. Empty input
// fails.
base::Error Unmarshal(std::string_view data, base::json& out);

// Decodes the first JSON value of data (leading white space allowed) and
// sets *rest to the text after it, which is not looked at. An error for a
// malformed or missing first value.
base::Result<base::json> DecodeFirst(std::string_view data, std::string_view* rest);

// Decodes into a record through its from_json. Unknown members are left to
// the record's from_json (ignored unless it checks them).
template <class T>
base::Error Unmarshal(std::string_view data, T& out) {
  base::json j;
  if (base::Error err = Unmarshal(data, j)) return err;
  try {
    out = j.get<T>();
  } catch (const base::json::exception& e) {
    return base::NewError(std::string("json: ") + e.what());
  }
  return {};
}

// Compact JSON with <, > and & written as they are, no trailing newline.
// Fails for values JSON cannot hold (NaN and infinities):
// "json: unsupported value: NaN".
base::Result<std::string> Encode(const base::json& v);
base::Result<std::string> Encode(const base::ordered_json& v);

// The encodability check of Encode: an error for the first NaN or infinity
// found in v, nil otherwise.
base::Error CheckEncodable(const base::json& v);
base::Error CheckEncodable(const base::ordered_json& v);

// After trimming white space the raw value begins with a double quote and
// decodes as a JSON string.
bool IsRawString(std::string_view raw);
// False for null; true for an array (also empty) whose every element passes
// IsRawString; false for anything else, malformed text included.
bool IsRawStringArray(std::string_view raw);
// Exactly null after trimming white space.
bool IsRawNull(std::string_view raw);
// The first byte that is not a blank, tab, CR or LF is '{'.
bool IsRawObject(std::string_view raw);

// The value of the first key, in the order given, whose value is a
// non-empty JSON string; empty when none (or obj is not an object).
std::string FirstStr(const base::json& obj, std::initializer_list<std::string_view> keys);
// The key's value when it is a JSON string, else empty.
std::string Str(const base::json& obj, std::string_view key);

}  // namespace orveldaemon::jsonx
