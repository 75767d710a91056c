// The gateway link as the session loop sees it: dial a connection, tell a
// refused credential from other failures, and build the message channel
// of each connection. NetworkLink is the real one (key handshake, velmora
// websocket, message-channel generations); tests put an in-process fake
// in its place.
//
// Thread safety: implementations are safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/dispatch/dispatch.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/transport/generation.h"
#include "orvel-daemon/internal/messagechannel/limits.h"

namespace orveldaemon::transport {

struct Options;

// One connection: fragments both ways, inbound held until Start, and one
// disconnect callback with the first reason (at once when installed after
// the end).
class GatewayConn {
 public:
  using FragmentHandler = std::function<base::Error(const base::Context&, std::string_view)>;
  using DisconnectCallback = std::function<void(const std::string& reason)>;

  virtual ~GatewayConn() = default;
  // The device id the gateway assigned at the handshake.
  virtual const std::string& DeviceID() const = 0;
  virtual void OnMessageChannelFragment(FragmentHandler h) = 0;
  virtual void OnDisconnect(DisconnectCallback cb) = 0;
  virtual void Start() = 0;
  virtual base::Error Close(std::string_view reason) = 0;
  virtual base::Error SendPayloadContext(const base::Context& ctx, std::string_view payload) = 0;
};

// The message channel of one connection, with its hello gate.
class ChannelGeneration {
 public:
  virtual ~ChannelGeneration() = default;
  virtual const MessageChannelSource& Source() const = 0;
  // The effective send limits once the hello bound them.
  virtual std::optional<messagechannel::Limits> SendLimits() const = 0;
  virtual base::Error BindPeerReceiveLimits(const messagechannel::Limits& peer, int protocol_version) = 0;
  // The connection's fragment handler.
  virtual base::Error Receive(const base::Context& ctx, std::string_view fragment) = 0;
  virtual base::Error Close(const base::Context& ctx) = 0;
  // The dispatcher's sender over this generation.
  virtual std::shared_ptr<dispatch::Sender> FrameSender() = 0;
};

// The process-wide part of the message channel, shared by every
// connection of a run.
class ChannelDeps {
 public:
  virtual ~ChannelDeps() = default;
  virtual messagechannel::ReceiveLimits ReceiveLimits() const = 0;
  virtual base::Result<std::shared_ptr<ChannelGeneration>> NewGeneration(const MessageChannelIdentity& id,
                                                                         FragmentSendFunc send,
                                                                         MessageChannelHandleFunc handle) = 0;
};

class GatewayLink {
 public:
  virtual ~GatewayLink() = default;
  virtual base::Result<std::shared_ptr<GatewayConn>> Dial(const base::Context& ctx, const Options& opts) = 0;
  // A 401 or 403 of the key handshake or the websocket upgrade.
  virtual bool IsAuthenticationError(const base::Error& err) const = 0;
  virtual base::Result<std::shared_ptr<ChannelDeps>> NewChannelDeps(const MessageChannelConfig& cfg) = 0;
};

// The network: Conn::Dial and the message-channel generations.
std::shared_ptr<GatewayLink> NetworkLink();

}  // namespace orveldaemon::transport
