// The gateway's JSON-RPC 2.0 messages as they travel over the message
// channel: a value type that keeps numbers as their decimal source text
// (so ids and codes echo back digit for digit), the strict decoder of one
// reassembled message, the request/response predicates, the constructors
// of outgoing messages and their encoder.
//
// The decoder is strict: exactly one JSON value, no member name twice in
// one object (names compared after unescaping), at most 64 levels of
// nesting. Texts are kept byte-exact; objects encode with their members in
// name order.
//
// Thread safety: values; the functions are stateless.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orveldaemon::jsonrpc {

class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;

  Value() = default;
  static Value Bool(bool b);
  // literal must be a JSON number literal; it is kept as written.
  static Value Number(std::string literal);
  static Value Int(int64_t v);
  static Value String(std::string s);
  static Value MakeArray(Array items = {});
  static Value MakeObject(Object members = {});

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool boolean() const { return bool_; }
  // The number literal or the decoded string.
  const std::string& text() const { return text_; }
  const Array& items() const { return items_; }
  Array& items() { return items_; }
  const Object& members() const { return members_; }
  Object& members() { return members_; }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;
  Array items_;
  Object members_;
};

// A JSON-RPC message: one object.
using Message = Value::Object;

inline constexpr size_t kMaxDepth = 64;

// Decodes one message; null gives an empty message.
base::Result<Message> DecodeMessage(std::string_view data);

// Decodes one JSON value, white space around it allowed, by the rules of a
// message, as a member at nesting level depth (1: the message itself)
// would be: the depth limit counts the levels above it.
base::Result<Value> DecodeValue(std::string_view data, size_t depth = 1);

// Compact JSON; numbers as kept, strings escaped as base/jsontoken writes.
std::string Encode(const Value& v);
std::string Encode(const Message& m);
// Encode(v).size() (Encode of the text as a string), without the text.
size_t EncodedSize(const Value& v);
size_t EncodedStringSize(std::string_view s);

// The document base::ParseJSON (ParseOrderedJSON) reads from Encode(v),
// built from the value itself. nullopt where only the parser can tell:
// a number with a fraction or an exponent or beyond 64 bits, text that is
// not UTF-8, nesting deeper than kMaxDepth; parse the encoding then.
std::optional<nlohmann::json> DirectJSON(const Value& v);
std::optional<nlohmann::ordered_json> DirectOrderedJSON(const Value& v);
// Whether DirectJSON (DirectOrderedJSON) of v gives a document, found
// without building it.
bool HasDirectJSON(const Value& v);

bool IsRequest(const Message& m);   // "method" and "id"
bool IsResponse(const Message& m);  // "id" and no "method"

struct Error {
  int64_t code = 0;
  std::string message;
  std::optional<Value> data;
};

Message MakeRequest(Value id, std::string method, std::optional<Value> params = std::nullopt);
Message MakeNotification(std::string method, std::optional<Value> params = std::nullopt);
Message MakeSuccess(Value id, Value result);
Message MakeError(Value id, const Error& err);

}  // namespace orveldaemon::jsonrpc
