// The MCP client library: a client with a chain of sending middleware, and
// the client sessions it connects over a transport.
//
// Every method a session sends (handshake, tools, ping, notifications)
// passes the sending chain: the middleware added last runs first, and each
// sees the context, the method name and a request that names its session
// and carries the JSON parameters. The bottom of the chain writes the
// message: a method beginning with "notifications/" is written as a
// notification; any other is a call with the next integer id (1, 2, 3, ...
// per session), whose response is matched by one reader task.
//
// A call whose context ends before its response is given up with the
// context's error; the session then writes its own "notifications/cancelled"
// {"requestId", "reason"} on the connection with a context that keeps the
// call's values and never ends.
//
// Connect negotiates the revision:
// - "2026-07-28": "server/discover" with the client's identity in reserved
//   "_meta" keys; a -32022 error whose "supported" names "2026-07-28" gets
//   one second discover; a discovery that fails or lists no "2026-07-28"
//   falls back to the legacy handshake at "2025-11-25";
// - a legacy revision: "initialize" and then "notifications/initialized".
//
// Thread safety: Client and ClientSession are safe for concurrent use.
// Middleware is read when a session connects.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/task.h"
#include "orvel-daemon/internal/mcp/sdk/jsonrpc.h"
#include "orvel-daemon/internal/mcp/sdk/protocol.h"

namespace orveldaemon::mcp::sdk {

class ClientSession;

// "mcp: result is null": a call answered with a null result where the
// method's record was expected.
extern const base::Error ErrNullResult;

// What a sending handler is given besides the method: the session that
// sends and the parameters as JSON text ("{}" when there are none).
struct OutgoingRequest {
  std::shared_ptr<ClientSession> session;
  std::string params;
};

// A call's result as JSON text; empty for a notification.
struct MethodResult {
  std::string raw;
};

using MethodHandler =
    std::function<base::Result<MethodResult>(const base::Context&, const std::string& method, const OutgoingRequest&)>;
using Middleware = std::function<MethodHandler(MethodHandler next)>;

class Client {
 public:
  explicit Client(Implementation info) : info_(std::move(info)) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The middleware added last runs first.
  void AddSendingMiddleware(Middleware mw);
  const Implementation& info() const { return info_; }

  // The chain over the bottom handler.
  MethodHandler Chain(MethodHandler bottom) const;

 private:
  Implementation info_;
  mutable std::mutex mu_;
  std::vector<Middleware> sending_;
};

class ClientSession : public std::enable_shared_from_this<ClientSession> {
 public:
  struct Private;
  ClientSession(Private, std::shared_ptr<Connection> conn);
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // The negotiated revision, server identity and capabilities; fixed once
  // Connect has returned.
  const InitializeResult& initialize_result() const { return init_; }

  // One "tools/list" page; ErrNullResult when the server answered null.
  base::Result<ListToolsResult> ListTools(const base::Context& ctx, const ListToolsParams& params);
  base::Result<CallToolResult> CallTool(const base::Context& ctx, const CallToolParams& params);
  base::Error Ping(const base::Context& ctx);
  // Any method through the sending chain; params is JSON text.
  base::Result<MethodResult> Send(const base::Context& ctx, const std::string& method, std::string params);

  // Closes the connection and waits for the reader; the close result.
  base::Error Close();
  // Waits until the connection has ended; the error that ended it.
  base::Error Wait();

 private:
  friend base::Result<std::shared_ptr<ClientSession>> Connect(const base::Context&, Client&, Transport&,
                                                              std::string_view);
  struct State;

  base::Result<MethodResult> SendNow(const base::Context& ctx, const std::string& method,
                                     const OutgoingRequest& req);
  base::Error Handshake(const base::Context& ctx, const Client& client, std::string_view version);
  base::Error Initialize(const base::Context& ctx, const Client& client, std::string_view version);
  // The params of a request at this session's revision: "_meta" with the
  // reserved keys at the modern revision, then the members given.
  std::string RequestParams(std::string_view members) const;

  std::shared_ptr<State> state_;
  MethodHandler handler_;
  InitializeResult init_;
  bool modern_ = false;
  std::string client_meta_;
};

// Connects client over transport at the protocol version asked for. On
// failure the connection is closed.
base::Result<std::shared_ptr<ClientSession>> Connect(const base::Context& ctx, Client& client, Transport& transport,
                                                     std::string_view version);

// The "_meta" object of a modern request for the client identity.
std::string ModernRequestMeta(const Implementation& client);

}  // namespace orveldaemon::mcp::sdk
