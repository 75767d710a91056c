// The JSON-RPC side of the MCP client library: messages, the connection a
// session talks over, and the transport that yields one connection.
//
// Messages are the daemon's JSON-RPC 2.0 messages (identifiers are 64-bit
// integers or strings; "params", "result" and "data" stay JSON text, so
// numbers pass as written). A transport is connected once; its connection
// is read by one task (the session's reader) and written by any task.
//
// Thread safety: Connection implementations must allow one reader, any
// number of writers and Close from any thread at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-daemon/internal/jsonrpc2/messages.h"

namespace orveldaemon::mcp::sdk {

using ID = jsonrpc2::ID;
using Request = jsonrpc2::Request;
using Response = jsonrpc2::Response;
using Message = jsonrpc2::Message;
using WireError = jsonrpc2::WireError;

// "connection closed": every operation on a connection that has closed.
extern const base::Error ErrConnectionClosed;

// The library's codec: one message as one compact JSON object, and back.
base::Result<std::string> EncodeMessage(const Message& msg);
base::Result<Message> DecodeMessage(std::string_view data);

// A request with an identifier (a call, not a notification).
inline bool IsCall(const Message& m) {
  const Request* r = std::get_if<Request>(&m);
  return r && r->id.IsValid();
}

class Connection {
 public:
  virtual ~Connection() = default;
  virtual base::Result<Message> Read(const base::Context& ctx) = 0;
  // Nil once the whole message has been handed to the peer's stream.
  virtual base::Error Write(const base::Context& ctx, const Message& msg) = 0;
  virtual base::Error Close() = 0;
  virtual std::string SessionID() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<std::shared_ptr<Connection>> Connect(const base::Context& ctx) = 0;
};

// A transport that owns its stream and can close it before or after
// connecting; Close gives the result of the one real close.
class OwnedTransport : public Transport {
 public:
  virtual base::Error Close() = 0;
};

}  // namespace orveldaemon::mcp::sdk
