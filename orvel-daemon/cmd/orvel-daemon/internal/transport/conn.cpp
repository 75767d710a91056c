#include "orvel-daemon/cmd/orvel-daemon/internal/transport/conn.h"

#include <condition_variable>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/text.h"
#include "orvel-daemon/internal/daemonprotocol/methods.h"

namespace orveldaemon::transport {

namespace {

// The outcome of a websocket start, kept for a late reader.
struct StartSlot {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<base::Error> result;
};

}  // namespace

velmora::Envelope VelmoraEnvelope() {
  return {velmora::kVelmoraServiceID, 1, "application/protobuf", "none"};
}

Conn::Conn(Options opts, HandshakeResult hs, base::Context parent)
    : opts_(std::move(opts)), hs_(std::move(hs)), parent_(std::move(parent)) {}

Conn::~Conn() {
  if (transport_) (void)transport_->Stop("connection released");
}

base::Result<std::shared_ptr<Conn>> Conn::Dial(const base::Context& ctx, Options opts) {
  base::Duration ping = opts.ping_interval > base::Duration::zero() ? opts.ping_interval : kDefaultPingInterval;
  base::Duration pong = opts.pong_timeout > base::Duration::zero() ? opts.pong_timeout : kDefaultPongTimeout;
  if (pong <= ping) {
    return base::NewError(fmt::format("velmora: PongTimeout ({}) must exceed PingInterval ({})",
                                      base::FormatDuration(pong), base::FormatDuration(ping)));
  }
  base::Duration open = opts.open_timeout > base::Duration::zero() ? opts.open_timeout : kDefaultOpenTimeout;
  auto [dial_ctx, cancel_dial] = base::WithTimeout(ctx, open);
  struct CancelOnExit {
    base::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel_dial};

  BASE_TRY(HandshakeResult hs, transport::Handshake({.context = dial_ctx,
                                                     .private_code = opts.private_code,
                                                     .endpoint = opts.handshake_url,
                                                     .ppe = opts.ppe,
                                                     .ca_file = opts.extra_ca_file}));

  std::shared_ptr<Conn> c(new Conn(opts, std::move(hs), ctx));

  base::Header header;
  ApplyHeaders(opts.ppe, header);

  base::Duration ws_open = open;
  if (auto deadline = dial_ctx.Deadline()) {
    ws_open = std::chrono::duration_cast<base::Duration>(*deadline - base::SystemClock().Now());
    if (ws_open <= base::Duration::zero()) return base::Errorf("velmora connect failed: {}", base::DeadlineExceeded);
  }

  velmora::Options t;
  t.url = velmora::WebsocketURL(opts.velmora_url.empty() ? kDefaultVelmoraURL : opts.velmora_url, c->hs_.access_key,
                                c->hs_.device_id,
                                {{"fpid", std::string(daemonprotocol::ProductIDStr)},
                                 {"aid", std::string(daemonprotocol::AppIDStr)}});
  t.origin = std::string(kDefaultWebOrigin);
  t.auth_token = opts.private_code;
  t.header = header.All();
  t.envelope = VelmoraEnvelope();
  t.open_timeout = ws_open;
  t.max_frame_bytes = opts.max_frame_bytes > 0 ? opts.max_frame_bytes : kDefaultMaxFrameBytes;
  t.keepalive = {std::max(ping, kMinPingInterval), pong};
  std::weak_ptr<Conn> weak = c;
  t.bind_context = [weak](const base::Context& gen, std::shared_ptr<velmora::Sender> sender) {
    if (auto self = weak.lock()) return self->BindGeneration(gen, std::move(sender));
    return gen;
  };
  if (!opts.extra_ca_file.empty()) {
    std::ifstream in(opts.extra_ca_file);
    std::stringstream ss;
    ss << in.rdbuf();
    t.extra_ca_pem = ss.str();
  }

  c->transport_ = velmora::Transport::Create(std::move(t));
  c->transport_->OnInboundMessage([weak](const base::Context& hctx, const velmora::InboundMessage& m) {
    if (auto self = weak.lock()) self->DispatchInbound(hctx, m);
  });
  c->transport_->OnDisconnect([weak](const velmora::Disconnect& d) {
    if (auto self = weak.lock()) self->HandleDisconnect(d);
  });

  auto slot = std::make_shared<StartSlot>();
  base::GoRecovering(
      [slot, transport = c->transport_] {
        base::Error err = transport->Start();
        std::lock_guard lock(slot->mu);
        slot->result = std::move(err);
        slot->cv.notify_all();
      },
      [slot](const base::PanicInfo&) {
        std::lock_guard lock(slot->mu);
        slot->result = base::NewError("velmora: websocket start crashed");
        slot->cv.notify_all();
      });
  std::optional<base::Error> result;
  {
    std::unique_lock lock(slot->mu);
    if (base::WaitUntil(dial_ctx, slot->cv, lock, [&] { return slot->result.has_value(); })) result = *slot->result;
  }
  if (!result) {
    (void)c->transport_->Stop("velmora dial canceled");
    return base::Errorf("velmora connect failed: {}", dial_ctx.Err());
  }
  if (*result) return *result;
  return c;
}

base::Context Conn::BindGeneration(const base::Context& gen, std::shared_ptr<velmora::Sender> sender) {
  std::lock_guard lock(mu_);
  sender_ = std::move(sender);
  open_ = true;
  if (!parent_.CanEnd()) return gen;
  auto [child, cancel_child] = base::WithCancel(gen);
  end_delivery_ = cancel_child;
  auto cancel = cancel_child;  // a lambda cannot capture a structured binding (clang 14)
  // Built in place: a hook is not moved once made.
  parent_link_.reset(new base::CancelHook(parent_.OnCancel([cancel] { cancel(); })));
  return child;
}

void Conn::DispatchInbound(const base::Context& ctx, const velmora::InboundMessage& m) {
  if (started_.Wait(ctx)) return;
  FragmentHandler h;
  {
    std::lock_guard lock(mu_);
    h = message_channel_;
  }
  if (!h) {
    (void)Close("message channel receiver is not installed");
    return;
  }
  const velmora::Envelope want = VelmoraEnvelope();
  if (m.payload_type != want.payload_type || m.payload_encoding != want.payload_encoding) {
    (void)Close("invalid message channel payload metadata");
    return;
  }
  if (h(ctx, m.payload)) {
    // A delivery ended under the handler (the daemon shutting down) drops
    // its message as a held one does; the owner closes with its own reason.
    if (ctx.Done()) return;
    (void)Close("message channel ingress rejected");
  }
}

void Conn::HandleDisconnect(const velmora::Disconnect& d) {
  DisconnectCallback fire;
  std::string reason;
  std::unique_ptr<base::CancelHook> link;
  base::CancelFunc end;
  {
    std::lock_guard lock(mu_);
    open_ = false;
    sender_.reset();
    if (!disconnected_) disconnect_reason_ = d.reason;
    disconnected_ = true;
    if (on_disconnect_ && !disconnect_fired_) {
      disconnect_fired_ = true;
      fire = on_disconnect_;
      reason = disconnect_reason_;
    }
    link = std::move(parent_link_);
    end = std::move(end_delivery_);
  }
  if (end.fn) end();
  if (fire) fire(reason);
}

void Conn::OnMessageChannelFragment(FragmentHandler h) {
  std::lock_guard lock(mu_);
  message_channel_ = std::move(h);
}

void Conn::OnDisconnect(DisconnectCallback cb) {
  DisconnectCallback fire;
  std::string reason;
  {
    std::lock_guard lock(mu_);
    on_disconnect_ = std::move(cb);
    if (disconnected_ && !disconnect_fired_ && on_disconnect_) {
      disconnect_fired_ = true;
      fire = on_disconnect_;
      reason = disconnect_reason_;
    }
  }
  if (fire) fire(reason);
}

void Conn::Start() { started_.Fire(); }

base::Error Conn::Close(std::string_view reason) {
  if (transport_) return transport_->Stop(reason);
  HandleDisconnect({std::string(reason), 0});
  return {};
}

base::Error Conn::SendPayloadContext(const base::Context& ctx, std::string_view payload) {
  std::shared_ptr<velmora::Sender> s;
  {
    std::lock_guard lock(mu_);
    s = sender_;
  }
  if (!s) return velmora::ErrNotConnected;
  return s->SendPayloadContext(ctx, payload);
}

}  // namespace orveldaemon::transport
