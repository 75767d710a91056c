// JSON-RPC 2.0 messages of the daemon's own engine (plugin MCP servers over
// stdio): identifiers, the two message kinds, wire errors with the engine's
// fixed error values, and the codec between a message and its JSON text.
//
// Raw members ("params", "result", "data") are JSON text and stay text: they
// are checked and compacted on the way out, never re-encoded through a
// document model, so number literals pass unchanged.
//
// Wire form: one object, members in the order "jsonrpc", "id", "method",
// "params", "result", "error"; absent members are left out. The encoder
// writes <, >, &, U+2028 and U+2029 inside strings as \u escapes.
//
// Thread safety: values are immutable once built; the functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace orveldaemon::jsonrpc2 {

// A request identifier: none (invalid), a signed 64-bit integer or a
// string. The integer 1 and the string "1" are different identifiers.
class ID {
 public:
  ID() = default;
  static ID Int64(int64_t v) { return ID(Value(v)); }
  static ID String(std::string v) { return ID(Value(std::move(v))); }

  bool IsValid() const { return !std::holds_alternative<std::monostate>(v_); }
  const int64_t* AsInt64() const { return std::get_if<int64_t>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  // The identifier as text: the number, or the string unquoted.
  std::string Text() const;

  friend bool operator==(const ID&, const ID&) = default;
  friend auto operator<=>(const ID&, const ID&) = default;

 private:
  using Value = std::variant<std::monostate, int64_t, std::string>;
  explicit ID(Value v) : v_(std::move(v)) {}
  Value v_;
};

inline ID Int64ID(int64_t v) { return ID::Int64(v); }
inline ID StringID(std::string v) { return ID::String(std::move(v)); }

// Already encoded JSON text, used as a member's value as it stands (after
// compaction). Empty text encodes as null.
struct RawJSON {
  std::string text;
};

// A value to be JSON-encoded: none (the member is left out), raw JSON text,
// or a document.
class Value {
 public:
  Value() = default;
  Value(RawJSON raw) : v_(std::move(raw)) {}
  Value(base::ordered_json doc) : v_(std::move(doc)) {}
  Value(const base::json& doc) : v_(base::ordered_json(doc)) {}

  bool present() const { return !std::holds_alternative<std::monostate>(v_); }
  // The raw text when the value is raw JSON, else nullptr.
  const RawJSON* raw() const { return std::get_if<RawJSON>(&v_); }
  // The JSON text of the value: empty for none, "null" for empty raw text;
  // an error for invalid raw text or a document that JSON cannot hold.
  base::Result<std::string> Encode() const;

 private:
  std::variant<std::monostate, RawJSON, base::ordered_json> v_;
};

struct Request {
  ID id;               // invalid for a notification
  std::string method;
  std::string params;  // raw JSON text; empty when absent

  bool IsCall() const { return id.IsValid(); }
};

struct Response {
  std::string result;  // raw JSON text; empty when absent
  base::Error error;   // nil when absent
  ID id;
};

// The closed family of messages.
using Message = std::variant<Request, Response>;

// The error object of a response. Its text is the message alone.
class WireError : public base::ErrorNode {
 public:
  WireError(int64_t code, std::string message, std::string data = {});
  int64_t code() const { return code_; }
  const std::string& message() const { return text(); }
  // Raw JSON text; empty when absent.
  const std::string& data() const { return data_; }

 private:
  int64_t code_;
  std::string data_;
};

base::Error NewWireError(int64_t code, std::string message, std::string data = {});
// The first WireError in err's chain, or nullptr.
const WireError* AsWireError(const base::Error& err);
// Identity through the chain; for a WireError target also any WireError in
// err's chain with the same code, whatever its message.
bool IsWire(const base::Error& err, const base::Error& target);

// The engine's fixed errors.
extern const base::Error ErrParse;           // -32700 "JSON RPC parse error"
extern const base::Error ErrInvalidRequest;  // -32600 "JSON RPC invalid request"
extern const base::Error ErrMethodNotFound;  // -32601 "JSON RPC method not found"
extern const base::Error ErrInternal;        // -32603 "JSON RPC internal error"
extern const base::Error ErrUnknown;         // -32001 "JSON RPC unknown error"
extern const base::Error ErrServerClosing;   // -32002 "JSON RPC server is closing"
extern const base::Error ErrClientClosing;   // -32003 "JSON RPC client is closing"
// Plain errors that never reach the wire: a handler declines a request, or
// promises a later answer through Connection::Respond.
extern const base::Error ErrNotHandled;     // "JSON RPC not handled"
extern const base::Error ErrAsyncResponse;  // "JSON RPC asynchronous response"

// Builders; each fails with the encoding error of params or result.
base::Result<Request> NewCall(ID id, std::string method, const Value& params);
base::Result<Request> NewNotification(std::string method, const Value& params);
base::Result<Response> NewResponse(ID id, const Value& result, base::Error err);

// The wire JSON of a message: "marshaling jsonrpc message: %w" when a raw
// member is not valid JSON.
base::Result<std::string> EncodeMessage(const Message& msg);
// A message from one JSON text. Lenient: unknown members are ignored.
// "unmarshaling jsonrpc message: %w" for text that is not a message object,
// "invalid message version tag %q; expected %q", ErrParse wrapped as
// "%w: invalid ID type %s", ErrInvalidRequest for neither method nor id.
base::Result<Message> DecodeMessage(std::string_view data);

}  // namespace orveldaemon::jsonrpc2
