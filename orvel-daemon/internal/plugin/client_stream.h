// Client streams: logical MCP streams of the gateway over shared plugin
// server instances of the instance coordinator.
//
// A remote agent opens a stream on a plugin's server, sends JSON-RPC
// messages into it and gets the answers through the StreamSink. Streams
// with one reuse identity (target device, plugin root, server, data
// directory, reuse kind and id, filesystem mode) share one instance; a
// stream's end leaves the instance to the coordinator's idle sweep. Every
// instance start is counted against the shared quota.
//
// Each request runs as one task of its own: it makes sure the instance is
// there (a start made here is bounded, 60 s by default), forwards the
// request and delivers the answer within 5 s. A cancelled call sends
// nothing; unsupported methods and bad params are answered with -32601 and
// -32602; any other failure ends the stream with a terminal event.
//
// Thread safety: every operation may be called from any thread. Locks: the
// open turn before the manager lock; no lock is held while the coordinator
// or the sink is called. Waiting for the open turn observes the caller's
// context; Close goes on in the background once its context ends.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/task.h"
#include "orvel-daemon/internal/jsonrpc2/messages.h"
#include "orvel-daemon/internal/plugin/hosting.h"
#include "orvel-daemon/internal/plugin/opaque_stream.h"
#include "orvel-daemon/internal/plugin/quota.h"

namespace orveldaemon::plugin {

// Where the answers and the end of a client stream go (the MCP stream
// service of the gateway).
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // One JSON-RPC message to the remote end of the stream.
  virtual base::Error SendMessage(const base::Context& ctx, const std::string& stream_id,
                                  const jsonrpc2::Message& message) = 0;
  // The stream's final event (nil cause: closed), after which the sink
  // forgets the stream.
  virtual base::Error SendTerminal(const base::Context& ctx, const std::string& stream_id,
                                   const base::Error& cause) = 0;
};

inline constexpr base::Duration kStreamDeliveryTimeout = std::chrono::seconds(5);
// The longest start-up an open may ask for: the bound of a start made
// inside a call, whose own scope has no deadline.
inline constexpr base::Duration kCallStartTimeout = std::chrono::seconds(60);

struct ClientStreamManagerOptions {
  std::shared_ptr<Backend> backend;      // required
  std::shared_ptr<StreamSink> sink;      // required
  std::shared_ptr<InstanceQuota> quota;  // required
  int64_t max_message_bytes = 0;         // an answer's encoded size limit; must be positive
  base::Duration idle_timeout{0};        // the coordinator's; 0: its default
  base::Duration call_start_timeout{0};  // timing hook: 0 is kCallStartTimeout
};

// "mcp-client:" and the hex SHA-256 of the reuse identity; an empty target
// device, reuse kind or reuse id is ErrInvalidStreamOptions.
base::Result<std::string> ClientSessionID(const StdioLaunch& launch, const StreamOpenOptions& options);
// "n:<digits>" for an integer id, "s:<text>" for a string.
base::Result<std::string> LogicalRequestID(const jsonrpc2::ID& id);

class ClientStreamManager : public std::enable_shared_from_this<ClientStreamManager> {
 public:
  static base::Result<std::shared_ptr<ClientStreamManager>> New(ClientStreamManagerOptions options);
  ClientStreamManager(const ClientStreamManager&) = delete;
  ClientStreamManager& operator=(const ClientStreamManager&) = delete;

  // Opens stream_id on the shared instance of the reuse identity; true
  // when a ready instance was there already.
  base::Result<bool> OpenShared(const base::Context& ctx, std::string_view stream_id, const StdioLaunch& launch,
                                const StreamOpenOptions& options);
  base::Error Open(const base::Context& ctx, std::string_view stream_id, const StdioLaunch& launch,
                   const StreamOpenOptions& options);
  // A request or notification from the remote side; requests are answered
  // later through the sink.
  base::Error WriteMessage(const base::Context& ctx, std::string_view stream_id, const jsonrpc2::Message& message);
  // Ends the stream without a terminal event and waits for its calls
  // (within ctx); the instance stays.
  base::Error CloseStream(const base::Context& ctx, std::string_view stream_id);
  // Ends every stream and closes the coordinator; returns ctx's error when
  // ctx ends first (closing goes on).
  base::Error Close(const base::Context& ctx);

  // The coordinator, for diagnostics and tests.
  const std::shared_ptr<Manager>& Coordinator() const { return coordinator_; }

 private:
  struct Stream;
  ClientStreamManager(std::shared_ptr<Manager> coordinator, ClientStreamManagerOptions o);
  base::Error HandleNotification(const std::shared_ptr<Stream>& s, const jsonrpc2::Request& req);
  // end_call frees the call's identifier once its answer is ready.
  void RunCall(const std::shared_ptr<Stream>& s, const base::Context& call_ctx, const std::function<void()>& end_call,
               jsonrpc2::Request req);
  void FailStream(const std::shared_ptr<Stream>& s, base::Error cause);

  const std::shared_ptr<Manager> coordinator_;
  const std::shared_ptr<StreamSink> sink_;
  const int64_t max_message_bytes_;
  const base::Duration call_start_timeout_;
  base::Turn open_turn_;
  std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<Stream>, std::less<>> streams_;
  std::atomic<uint64_t> call_seq_{0};
  std::once_flag close_once_;
  base::DoneSignal close_done_;
  base::Error close_err_;  // written before close_done_ fires
};

}  // namespace orveldaemon::plugin
