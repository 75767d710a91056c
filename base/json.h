// JSON helpers for the wire formats. The document model is nlohmann-json;
// `ordered_json` keeps members in insertion order, which is how fixed
// member orders are written.
//
//   ordered_json j;  j["id"] = 1;  j["name"] = "x";      // order kept
//   std::string wire = MarshalJSON(j);                   // <, >, & escaped
//   BASE_TRY(json v, ParseJSON(body));                   // one value only
//   BASE_RETURN_IF_ERROR(CheckKnownMembers(v, {"id", "name"}));
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/jsontoken.h"
#include "base/result.h"

// The members of both document types are compiled once, in
// json_instances.cpp, instead of in every file that uses them (most of
// what an unoptimised build of such a file spends its time on). Member
// templates are still instantiated where they are used.
extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace base {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

struct MarshalOptions {
  // Write <, > and & as \u003c, \u003e and \u0026.
  bool escape_html = true;
  // Indent by this many spaces per level; -1 writes one line.
  int indent = -1;
};

// Compact JSON text. Invalid UTF-8 in strings becomes U+FFFD; U+2028 and
// U+2029 are always written as escapes.
std::string MarshalJSON(const ordered_json& v, MarshalOptions opts = {});
std::string MarshalJSON(const json& v, MarshalOptions opts = {});

// The deepest nesting of arrays and objects a JSON text may have (the
// token reader's limit). Values are walked recursively (printing,
// copying), so deeper ones are refused before they are parsed.
inline constexpr size_t kMaxJSONDepth = jsontoken::kDefaultMaxDepth;

// The checks every parse makes before it starts: no byte-order mark before
// the value (as a JSON decoder that takes the text as it stands), and no
// nesting deeper than kMaxJSONDepth. Only brackets outside strings count.
Error CheckJSONLimits(std::string_view text);

// Whether text is exactly one valid JSON value (as ParseJSON would take it)
// without building it: nil, or the error ParseJSON would give.
Error ValidateJSON(std::string_view text);

// Parses exactly one JSON value; anything but white space after it is an
// error, as is an empty input, a byte-order mark and nesting beyond
// kMaxJSONDepth. Never throws.
Result<json> ParseJSON(std::string_view text);
Result<ordered_json> ParseOrderedJSON(std::string_view text);

// Refuses members of obj not in names: `json: unknown field "<name>"`.
// A non-object is not checked.
Error CheckKnownMembers(const json& obj, std::initializer_list<std::string_view> names);

// One member of an object with its value's exact source text.
struct RawMember {
  std::string key;      // decoded key
  std::string_view raw; // the value's bytes as they stand in the source
};
// The members of the JSON object in text, in source order, each with the
// exact text of its value. text must be one valid JSON object (with
// optional surrounding white space).
Result<std::vector<RawMember>> RawObjectMembers(std::string_view text);
// The same for a text already known to be valid JSON (a member's raw value
// from RawObjectMembers, say), which is not validated again; it must begin,
// after white space, with '{' ("json: not an object" otherwise).
Result<std::vector<RawMember>> RawObjectMembersOfValid(std::string_view text);

// 64-bit integers carried as decimal strings.
std::string Int64String(int64_t v);
// Reads an int64 from a JSON string of decimal digits (optional sign) or
// from a JSON integer.
Result<int64_t> Int64FromJSON(const json& v);

}  // namespace base
