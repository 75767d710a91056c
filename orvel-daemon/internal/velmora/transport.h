// The client end of the daemon's long-lived websocket to the velmora
// gateway (subprotocol "pbbp2", bearer authorisation).
//
// A `Transport` opens one websocket at a time. A delivery task per
// websocket reads and decodes inbound frames and hands those of its
// service to the inbound handler synchronously: the next message is read
// only once the handler has returned. While the link is idle a keepalive
// task pings the gateway and retires a websocket that stays silent. Every
// data frame is written under a one-token write turn, so frames never
// interleave and pings wait for the frame being written. Each websocket is
// retired exactly once (by Stop, a read error, a failed send, an ended
// send context or the keepalive), and its disconnect handlers run once,
// on the task that retired it.
//
// The transport and its tasks share ownership: Stop never waits for them.
// `mu_` is held only for short updates and snapshots, never while dialling,
// writing, closing or calling a handler, so handlers may call back in.
//
// Thread safety: every method is safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_header.h"
#include "base/result.h"
#include "base/task.h"
#include "orvel-daemon/internal/velmora/frame.h"

namespace orveldaemon::websocket {
class Conn;
}

namespace orveldaemon::velmora {

// "velmora: connection not open".
extern const base::Error ErrNotConnected;
// "velmora: invalid options".
extern const base::Error ErrInvalidOptions;

// The upgrade was answered without switching protocols:
// "velmora: connect failed: HTTP <status>: <cause>"; unwraps to the cause.
class HTTPError : public base::ErrorNode {
 public:
  HTTPError(int status, base::Error cause);
  int status_code() const { return status_; }

 private:
  int status_;
};

struct Keepalive {
  base::Duration interval{};  // idle time before a ping; off when not positive
  base::Duration timeout{};   // wait for any sign of life after a ping; interval when not positive
  friend bool operator==(const Keepalive&, const Keepalive&) = default;
};

struct Disconnect {
  std::string reason;
  int close_code = 0;  // the websocket close code the read reported, else 0
  friend bool operator==(const Disconnect&, const Disconnect&) = default;
};

struct InboundMessage {
  std::string_view payload_encoding;
  std::string_view payload_type;
  std::string_view payload;  // valid during the handler call
};

struct InboundDrop {
  enum Kind : uint8_t { kUndecodable = 1, kOtherService = 2, kNoPayload = 3 };
  uint8_t kind = 0;
  base::Error err;  // the decode error for kUndecodable
};

class Sender {
 public:
  virtual ~Sender() = default;
  virtual bool IsConnected() const = 0;
  virtual base::Error SendPayload(std::string_view payload) = 0;
  virtual base::Error SendPayloadContext(const base::Context& ctx, std::string_view payload) = 0;
};

using MessageHandler = std::function<void(const base::Context&, std::string_view)>;
using InboundMessageHandler = std::function<void(const base::Context&, const InboundMessage&)>;
using ConnectHandler = std::function<void()>;
using DisconnectHandler = std::function<void(const Disconnect&)>;

struct Options {
  std::string url;        // ws:// (loopback hosts only) or wss://
  std::string origin;     // Origin header; none when empty
  std::string auth_token; // "Authorization: Bearer <token>" when non-empty
  base::HeaderMap header; // further upgrade headers
  Envelope envelope;      // service must not be 0
  base::Duration open_timeout{};  // 15 s when not positive
  int64_t max_frame_bytes = 0;    // negative: none; 0: 16 MiB
  Keepalive keepalive;
  // Called once per opened websocket with its generation context and a
  // sender pinned to it; the result is the context of inbound handlers.
  std::function<base::Context(const base::Context&, std::shared_ptr<Sender>)> bind_context;
  std::function<void(const InboundDrop&)> on_inbound_drop;
  // Extra trusted CA certificates (PEM), beside the default verify paths.
  std::string extra_ca_pem;
  base::Clock* clock = nullptr;  // keepalive timers and frame times; the system clock when null
};

class Transport : public Sender, public std::enable_shared_from_this<Transport> {
 public:
  static std::shared_ptr<Transport> Create(Options opts);
  ~Transport() override;

  // Opens a websocket unless one is current; concurrent calls share one dial.
  base::Error Start();
  // Stops wanting a connection and retires the current websocket with
  // reason, after a close frame 1000 carrying it. The error of closing the
  // network connection, or nil when nothing was current.
  base::Error Stop(std::string_view reason);

  void OnInboundMessage(InboundMessageHandler h);
  void OnMessage(MessageHandler h);
  void OnConnect(ConnectHandler h);
  void OnDisconnect(DisconnectHandler h);

  bool IsConnected() const override;
  base::Error SendPayload(std::string_view payload) override;
  base::Error SendPayloadContext(const base::Context& ctx, std::string_view payload) override;

  // One open websocket and what hangs on it (internal).
  struct Link;

 private:
  explicit Transport(Options opts);
  struct StartAttempt;
  struct Claim;
  struct Notification;
  class PinnedSender;
  struct KeepaliveState;

  base::Error RunStart(const std::shared_ptr<StartAttempt>& attempt);
  base::Result<std::pair<std::shared_ptr<websocket::Conn>, Keepalive>> Dial();
  std::shared_ptr<KeepaliveState> ArmKeepalive(const std::shared_ptr<Link>& link, Keepalive ka);
  void ReadLoop(std::shared_ptr<Link> link, base::Context hctx);
  void KeepaliveLoop(std::shared_ptr<Link> link, Keepalive ka);
  void HandleFrame(const base::Context& hctx, const Frame& f);

  bool IsCurrent(const std::shared_ptr<Link>& link) const;
  std::shared_ptr<Link> CurrentLink() const;
  std::unique_ptr<Notification> ClaimAndClose(const std::shared_ptr<Link>& link, std::string reason, int code,
                                              bool close_frame, base::Error* close_err);
  base::Error RetireConn(const std::shared_ptr<Link>& link, std::string reason, int code);
  static void Notify(std::unique_ptr<Notification> n);

  base::Error SendOn(const base::Context& ctx, const std::shared_ptr<Link>& link, std::string_view payload);
  base::Error WriteWhenCurrent(const base::Context& ctx, const std::shared_ptr<Link>& link,
                               const MarshaledFrame& frame);
  base::Error WriteControlWhenCurrent(const std::shared_ptr<Link>& link, base::Duration timeout);

  const Options opts_;
  base::Clock& clock_;

  mutable std::mutex mu_;
  std::shared_ptr<Link> conn_;
  bool want_open_ = false;
  std::shared_ptr<StartAttempt> start_;
  MessageHandler message_;
  InboundMessageHandler inbound_;
  std::vector<ConnectHandler> connects_;
  std::vector<DisconnectHandler> disconnects_;

  std::atomic<uint64_t> seq_{0};
  base::Turn write_turn_;
};

// The gateway keepalive for an upgrade answer's "Handshake-Options"
// header value (ping-interval=<seconds>).
Keepalive NegotiateKeepalive(const Keepalive& configured, std::string_view handshake_options);

// The gateway websocket URL: path ending in "/ws/v2", the base's query
// with `extra` members replacing theirs, then access_key and device_id,
// members sorted by name. A base that does not parse or has no host is
// returned unchanged.
std::string WebsocketURL(std::string_view base, std::string_view access_key, std::string_view device_id,
                         const std::vector<std::pair<std::string, std::string>>& extra);

// Write deadline of a frame: now + 30 s + 8 s per whole MiB.
base::Time WriteDeadline(base::Time now, size_t frame_len);

}  // namespace orveldaemon::velmora
