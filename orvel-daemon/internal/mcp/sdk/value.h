// A JSON document that keeps every number as the text it was written with.
//
// The MCP records hold open objects (schemas, "_meta", experimental
// capabilities) whose numbers must come back out exactly as a server wrote
// them: 1.0 stays 1.0 and a 20-digit integer keeps all its digits. A `Value`
// is a tree of nulls, booleans, number literals, decoded strings, arrays and
// objects; members keep their order and duplicates as read.
//
// Encoding is compact. With sorted keys (the form of open objects) members
// are ordered by key and, of duplicate keys, the last one wins, as a decoder
// into a map would keep it. Strings are written with <, >, &, U+2028 and
// U+2029 as \u escapes.
//
// Thread safety: a Value is a plain value; const use from many threads is
// safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace orveldaemon::mcp::sdk {

class Value {
 public:
  enum class Kind : unsigned char { kNull, kBool, kNumber, kString, kArray, kObject };
  using Member = std::pair<std::string, Value>;

  // The deepest nesting Parse accepts.
  static constexpr size_t kMaxDepth = 1000;

  Value() = default;
  static Value Null() { return Value(); }
  static Value Bool(bool b);
  // literal must be a valid JSON number literal; it is kept as given.
  static Value Number(std::string literal);
  static Value String(std::string s);
  static Value Array(std::vector<Value> items = {});
  static Value Object(std::vector<Member> members = {});

  // Exactly one JSON value, white space around it allowed.
  static base::Result<Value> Parse(std::string_view text);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_object() const { return kind_ == Kind::kObject; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }

  // The decoded string, the number literal, or "true"/"false".
  const std::string& text() const { return text_; }
  bool boolean() const { return kind_ == Kind::kBool && text_ == "true"; }
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // The member's value (the last of duplicates), or nullptr; nullptr for
  // anything but an object.
  const Value* Find(std::string_view key) const;
  // Sets or appends a member (objects only).
  void Set(std::string key, Value v);

  // The JSON type name: "null", "bool", "number", "string", "array" or
  // "object".
  std::string_view TypeName() const;

  // Compact JSON; sort_keys orders every object's members by key and keeps
  // the last of duplicates.
  void AppendTo(std::string& out, bool sort_keys) const;
  std::string Encode(bool sort_keys = false) const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Kind kind_ = Kind::kNull;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

}  // namespace orveldaemon::mcp::sdk
