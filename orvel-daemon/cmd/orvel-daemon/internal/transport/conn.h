// One authenticated connection of the daemon to the velmora gateway: the
// key handshake followed by one velmora websocket whose frame payloads are
// message-channel fragments.
//
//   BASE_TRY(auto conn, transport::Conn::Dial(ctx, opts));
//   conn->OnMessageChannelFragment(receive);   // in this order,
//   conn->OnDisconnect(on_down);               // before
//   conn->Start();                             // inbound delivery opens
//   conn->SendPayloadContext(ctx, fragment);
//   conn->Close("shutting down");
//
// `Dial` returns a connection whose websocket is open but whose inbound
// delivery is held: the first inbound frame waits on the delivery task
// until `Start`. A frame with another payload type or encoding, or one the
// fragment handler refuses, closes the connection. The disconnect callback
// fires once, with the reason of the first disconnect, also when installed
// after it. A connection is never reused.
//
// Thread safety: every method is safe for concurrent use; `mu_` is never
// held while calling out.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/transport/handshake.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/transport/link.h"
#include "orvel-daemon/internal/velmora/transport.h"

namespace orveldaemon::transport {

// The built-in gateway origin.
inline constexpr std::string_view kDefaultVelmoraURL = "wss://velmora.orvel.app";
inline constexpr base::Duration kDefaultPingInterval = std::chrono::seconds(15);
inline constexpr base::Duration kDefaultPongTimeout = std::chrono::seconds(45);
inline constexpr base::Duration kDefaultOpenTimeout = std::chrono::seconds(15);
inline constexpr base::Duration kMinPingInterval = std::chrono::seconds(5);
inline constexpr int64_t kDefaultMaxFrameBytes = 16 << 20;

struct Options {
  std::string private_code;
  std::string handshake_url;  // empty: kDefaultWebOrigin
  std::string velmora_url;    // empty: kDefaultVelmoraURL
  PPEOverride ppe;
  // Zero or negative: the defaults above.
  base::Duration open_timeout{};
  int64_t max_frame_bytes = 0;
  base::Duration ping_interval{};
  base::Duration pong_timeout{};
  // Extra trust anchors (PEM file) for both the key exchange and the
  // websocket, beside SSL_CERT_FILE/SSL_CERT_DIR; for test authorities.
  std::string extra_ca_file;
};

// The envelope of every frame of a connection.
velmora::Envelope VelmoraEnvelope();

class Conn final : public GatewayConn, public std::enable_shared_from_this<Conn> {
 public:

  static base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, Options opts);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  const HandshakeResult& Handshake() const { return hs_; }
  const std::string& DeviceID() const override { return hs_.device_id; }
  void OnMessageChannelFragment(FragmentHandler h) override;
  void OnDisconnect(DisconnectCallback cb) override;
  void Start() override;
  base::Error Close(std::string_view reason) override;
  // One fragment as one frame on the current websocket; ErrNotConnected
  // without one.
  base::Error SendPayloadContext(const base::Context& ctx, std::string_view payload) override;

 private:
  Conn(Options opts, HandshakeResult hs, base::Context parent);
  base::Context BindGeneration(const base::Context& gen, std::shared_ptr<velmora::Sender> sender);
  void DispatchInbound(const base::Context& ctx, const velmora::InboundMessage& m);
  void HandleDisconnect(const velmora::Disconnect& d);

  const Options opts_;
  const HandshakeResult hs_;
  const base::Context parent_;
  std::shared_ptr<velmora::Transport> transport_;
  base::DoneSignal started_;

  std::mutex mu_;
  bool open_ = false;
  std::shared_ptr<velmora::Sender> sender_;
  FragmentHandler message_channel_;
  DisconnectCallback on_disconnect_;
  std::string disconnect_reason_;
  bool disconnected_ = false;
  bool disconnect_fired_ = false;
  // The link from parent_ to the delivery context, and that context's end.
  std::unique_ptr<base::CancelHook> parent_link_;
  base::CancelFunc end_delivery_;
};

}  // namespace orveldaemon::transport
