#include "orvel-daemon/internal/velmora/transport.h"

#include <algorithm>
#include <exception>

#include "base/sentinel.h"
#include "base/text.h"
#include "orvel-daemon/internal/redact/redact.h"
#include "orvel-daemon/internal/websocket/conn.h"
#include "orvel-daemon/internal/websocket/url.h"

namespace orveldaemon::velmora {

const base::Error ErrNotConnected = base::NewSentinel("velmora: connection not open");
const base::Error ErrInvalidOptions = base::NewSentinel("velmora: invalid options");

namespace {

constexpr std::string_view kSubprotocol = "pbbp2";
constexpr base::Duration kDefaultOpenTimeout = base::seconds(15);
constexpr base::Duration kPongWriteTimeout = base::seconds(1);
constexpr base::Duration kCloseWriteTimeout = base::seconds(1);
constexpr size_t kMaxCloseReason = 123;

void LogCrash(const base::PanicInfo&) {}

// Access keys travel in the dial URL's query; texts built from client
// errors never carry them.
std::string Redacted(std::string_view text, const Options& opts) {
  std::vector<std::string> secrets;
  if (!opts.auth_token.empty()) secrets.push_back(opts.auth_token);
  if (auto u = websocket::ParseURL(opts.url)) {
    auto q = websocket::ParseQuery(u->raw_query);
    if (auto it = q.find("access_key"); it != q.end()) {
      for (const auto& v : it->second) {
        if (!v.empty()) {
          secrets.push_back(v);
          secrets.push_back(websocket::QueryEscape(v));
        }
      }
    }
  }
  return redact::CredentialText(text, secrets);
}

base::Error CheckDialURL(const std::string& raw, websocket::URL* out) {
  auto u = websocket::ParseURL(raw);
  if (!u) return base::Errorf("{}: dial URL does not parse: {}", ErrInvalidOptions, u.error());
  if (!u->opaque.empty() || u->host.empty()) {
    return base::Errorf("{}: dial URL has no host; want ws://host or wss://host", ErrInvalidOptions);
  }
  if (u->scheme != "ws" && u->scheme != "wss") {
    return base::Errorf("{}: dial URL scheme {}; want ws or wss", ErrInvalidOptions, base::Quote(u->scheme));
  }
  // The bearer credential and the access key would travel in clear.
  if (u->scheme == "ws" && !websocket::IsLoopbackHost(u->host)) {
    return base::Errorf("{}: dial URL scheme \"ws\" is allowed only for loopback hosts; want wss",
                        ErrInvalidOptions);
  }
  *out = std::move(*u);
  return {};
}

base::HeaderMap DialHeader(const Options& opts) {
  base::HeaderMap h;
  for (const auto& [name, values] : opts.header) {
    auto& dst = h[base::CanonicalHeaderKey(name)];
    dst.insert(dst.end(), values.begin(), values.end());
  }
  for (const char* name : {"Authorization", "Origin", "X-Accept-Ack", "X-Support-Ack"}) h.erase(name);
  if (!opts.auth_token.empty()) h["Authorization"] = {"Bearer " + opts.auth_token};
  if (!opts.origin.empty()) h["Origin"] = {opts.origin};
  return h;
}

}  // namespace

HTTPError::HTTPError(int status, base::Error cause)
    : base::ErrorNode(fmt::format("velmora: connect failed: HTTP {}: {}", status, cause), "", {cause}),
      status_(status) {}

struct Transport::KeepaliveState {
  base::WakeSignal activity;
  std::atomic<bool> reading{false};
};

struct Transport::Link {
  std::shared_ptr<websocket::Conn> ws;
  base::Context gen_ctx = base::Context::Background();
  base::CancelFunc gen_cancel;
  std::shared_ptr<KeepaliveState> ka;
};

struct Transport::StartAttempt {
  base::DoneSignal done;
  base::Error err;
};

struct Transport::Notification {
  std::vector<DisconnectHandler> handlers;
  Disconnect disconnect;
};

class Transport::PinnedSender : public Sender {
 public:
  PinnedSender(std::shared_ptr<Transport> t, std::shared_ptr<Link> link) : t_(std::move(t)), link_(std::move(link)) {}
  bool IsConnected() const override { return t_->IsCurrent(link_); }
  base::Error SendPayload(std::string_view payload) override {
    return t_->SendOn(base::Context::Background(), link_, payload);
  }
  base::Error SendPayloadContext(const base::Context& ctx, std::string_view payload) override {
    return t_->SendOn(ctx, link_, payload);
  }

 private:
  std::shared_ptr<Transport> t_;
  std::shared_ptr<Link> link_;
};

std::shared_ptr<Transport> Transport::Create(Options opts) {
  return std::shared_ptr<Transport>(new Transport(std::move(opts)));
}

Transport::Transport(Options opts)
    : opts_(std::move(opts)), clock_(opts_.clock != nullptr ? *opts_.clock : base::SystemClock()) {}

Transport::~Transport() = default;

void Transport::OnInboundMessage(InboundMessageHandler h) {
  std::lock_guard l(mu_);
  inbound_ = std::move(h);
  message_ = nullptr;
}

void Transport::OnMessage(MessageHandler h) {
  std::lock_guard l(mu_);
  message_ = std::move(h);
  inbound_ = nullptr;
}

void Transport::OnConnect(ConnectHandler h) {
  std::lock_guard l(mu_);
  connects_.push_back(std::move(h));
}

void Transport::OnDisconnect(DisconnectHandler h) {
  std::lock_guard l(mu_);
  disconnects_.push_back(std::move(h));
}

bool Transport::IsCurrent(const std::shared_ptr<Link>& link) const {
  std::lock_guard l(mu_);
  return link != nullptr && conn_ == link;
}

std::shared_ptr<Transport::Link> Transport::CurrentLink() const {
  std::lock_guard l(mu_);
  return conn_;
}

bool Transport::IsConnected() const { return CurrentLink() != nullptr; }

base::Error Transport::Start() {
  std::unique_lock l(mu_);
  want_open_ = true;
  if (auto attempt = start_) {
    l.unlock();
    (void)attempt->done.Wait(base::Context::Background());
    return attempt->err;
  }
  if (conn_) return {};
  auto attempt = std::make_shared<StartAttempt>();
  start_ = attempt;
  l.unlock();

  base::Error err;
  bool finished = false;
  try {
    err = RunStart(attempt);
    finished = true;
  } catch (...) {
    finished = false;
  }
  l.lock();
  if (start_ == attempt) start_ = nullptr;
  if (!finished && !err && !conn_) err = base::Errorf("velmora: start did not complete: {}", ErrNotConnected);
  attempt->err = err;
  attempt->done.Fire();
  return err;
}

base::Error Transport::RunStart(const std::shared_ptr<StartAttempt>& attempt) {
  auto dialed = Dial();
  if (!dialed) return dialed.error();
  auto [ws, keepalive] = std::move(*dialed);

  std::vector<ConnectHandler> connects;
  auto link = std::make_shared<Link>();
  {
    std::unique_lock l(mu_);
    if (start_ != attempt || !want_open_) {
      l.unlock();
      (void)ws->Close();
      return base::Errorf("velmora: stopped while connecting: {}", ErrNotConnected);
    }
    link->ws = ws;
    auto [gctx, gcancel] = base::WithCancel(base::Context::Background());
    link->gen_ctx = gctx;
    link->gen_cancel = gcancel;
    conn_ = link;
    connects = connects_;
  }
  struct Guard {
    Transport* t;
    std::shared_ptr<Link> link;
    bool armed = true;
    ~Guard() {
      if (armed) (void)t->RetireConn(link, "velmora: start did not complete", 0);
    }
  } guard{this, link};

  base::Context hctx = link->gen_ctx;
  if (opts_.bind_context) {
    hctx = opts_.bind_context(link->gen_ctx, std::make_shared<PinnedSender>(shared_from_this(), link));
  }
  if (!IsCurrent(link)) return base::Errorf("velmora: connection ended while starting: {}", ErrNotConnected);

  if (keepalive.interval > base::Duration::zero()) ArmKeepalive(link, keepalive);
  auto self = shared_from_this();
  base::GoRecovering([self, link, hctx] { self->ReadLoop(link, hctx); }, LogCrash);
  guard.armed = false;

  for (const auto& h : connects) {
    if (!IsCurrent(link)) return base::Errorf("velmora: connection ended while starting: {}", ErrNotConnected);
    h();
  }
  return {};
}

base::Result<std::pair<std::shared_ptr<websocket::Conn>, Keepalive>> Transport::Dial() {
  if (opts_.envelope.service == 0) {
    return base::Errorf("{}: Options.Envelope.Service is required", ErrInvalidOptions);
  }
  websocket::URL u;
  if (base::Error err = CheckDialURL(opts_.url, &u)) return err;
  base::Duration timeout = opts_.open_timeout > base::Duration::zero() ? opts_.open_timeout : kDefaultOpenTimeout;

  // Cursor resumption is never switched on: its query members go.
  auto query = websocket::ParseQuery(u.raw_query);
  if (query.contains("qos_sdk_version") || query.contains("qos_level")) {
    query.erase("qos_sdk_version");
    query.erase("qos_level");
    u.raw_query = websocket::EncodeQuery(query);
    u.force_query = false;
  }

  websocket::DialOptions d;
  d.url = u.String();
  d.subprotocols = {std::string(kSubprotocol)};
  d.headers = DialHeader(opts_);
  d.timeout = timeout;
  int64_t limit = opts_.max_frame_bytes == 0 ? kDefaultFrameLimit : opts_.max_frame_bytes;
  d.read_limit = limit < 0 ? 0 : static_cast<uint64_t>(limit);
  d.extra_ca_pem = opts_.extra_ca_pem;

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  auto conn = websocket::Dial(ctx, d);
  cancel();
  if (!conn) {
    if (auto* hs = base::As<websocket::HandshakeError>(conn.error())) {
      return base::MakeError<HTTPError>(hs->status(), conn.error());
    }
    return base::WrapWithText("velmora: connect failed: " + Redacted(conn.error().text(), opts_), {conn.error()});
  }
  std::string options;
  if (auto it = (*conn)->ResponseHeaders().find("Handshake-Options");
      it != (*conn)->ResponseHeaders().end() && !it->second.empty()) {
    options = it->second.front();
  }
  Keepalive ka = NegotiateKeepalive(opts_.keepalive, options);
  return std::make_pair(std::move(*conn), ka);
}

Keepalive NegotiateKeepalive(const Keepalive& configured, std::string_view header) {
  if (configured.interval <= base::Duration::zero()) return configured;
  size_t pos = 0;
  while (pos <= header.size()) {
    size_t semi = header.find(';', pos);
    if (semi == std::string_view::npos) semi = header.size();
    std::string_view part = header.substr(pos, semi - pos);
    pos = semi + 1;
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && base::TrimUnicodeSpace(part.substr(0, eq)) == "ping-interval") {
      auto n = base::ParseInt64(base::TrimUnicodeSpace(part.substr(eq + 1)));
      constexpr int64_t kMaxSeconds = 9'223'372'036;
      if (n && *n >= -kMaxSeconds && *n <= kMaxSeconds) {
        if (*n >= 2) return Keepalive{base::seconds(*n), configured.timeout};
        return Keepalive{};
      }
    }
    if (semi == header.size()) break;
  }
  return configured;
}

std::shared_ptr<Transport::KeepaliveState> Transport::ArmKeepalive(const std::shared_ptr<Link>& link, Keepalive ka) {
  auto state = std::make_shared<KeepaliveState>();
  link->ka = state;
  // Beast answers pings with pongs itself (beside a data write in
  // progress); every control frame counts as a sign of life.
  link->ws->SetControlHandler([state](websocket::Control c, std::string_view) {
    if (c != websocket::Control::kClose) state->activity.Notify();
  });
  auto self = shared_from_this();
  base::GoRecovering([self, link, ka] { self->KeepaliveLoop(link, ka); }, LogCrash);
  return state;
}

void Transport::KeepaliveLoop(std::shared_ptr<Link> link, Keepalive ka) {
  std::shared_ptr<KeepaliveState> state = link->ka;
  base::Duration pong = ka.timeout > base::Duration::zero() ? ka.timeout : ka.interval;
  base::Duration wait = ka.interval;
  bool awaiting = false;
  for (;;) {
    auto w = state->activity.WaitFor(link->gen_ctx, wait, clock_);
    if (w == base::WakeSignal::Wake::kCanceled || link->gen_ctx.Done()) return;
    if (w == base::WakeSignal::Wake::kWoken) {
      wait = ka.interval;
      awaiting = false;
      continue;
    }
    if (state->activity.TryTake() || !state->reading.load()) {
      wait = ka.interval;
      awaiting = false;
      continue;
    }
    if (awaiting) {
      (void)RetireConn(link, "velmora: keepalive timeout", 0);
      return;
    }
    base::Error err = WriteControlWhenCurrent(link, pong);
    if (base::Is(err, ErrNotConnected)) return;
    if (err) {
      (void)RetireConn(link, "velmora: ping failed: " + err.text(), 0);
      return;
    }
    if (state->activity.TryTake() || !state->reading.load()) {
      wait = ka.interval;
      awaiting = false;
    } else {
      wait = pong;
      awaiting = true;
    }
  }
}

void Transport::ReadLoop(std::shared_ptr<Link> link, base::Context hctx) {
  std::shared_ptr<KeepaliveState> ka = link->ka;
  std::string data;
  base::Error err;
  for (;;) {
    bool binary = false;
    if (ka) ka->reading.store(true);
    err = link->ws->Read(&data, &binary);
    if (ka) ka->reading.store(false);
    if (err) break;
    if (ka) ka->activity.Notify();
    if (!binary) continue;
    Frame f;
    if (base::Error derr = Unmarshal(data, &f)) {
      if (opts_.on_inbound_drop) opts_.on_inbound_drop(InboundDrop{InboundDrop::kUndecodable, derr});
      continue;
    }
    HandleFrame(hctx, f);
  }
  int code = 0;
  if (auto* ce = base::As<websocket::CloseError>(err)) code = ce->code();
  (void)RetireConn(link, "velmora: read loop closed: " + Redacted(err.text(), opts_), code);
}

void Transport::HandleFrame(const base::Context& hctx, const Frame& f) {
  if (f.service != opts_.envelope.service) {
    if (opts_.on_inbound_drop) opts_.on_inbound_drop(InboundDrop{InboundDrop::kOtherService, {}});
    return;
  }
  if (!f.has_payload || f.payload.empty()) {
    if (opts_.on_inbound_drop) opts_.on_inbound_drop(InboundDrop{InboundDrop::kNoPayload, {}});
    return;
  }
  InboundMessageHandler inbound;
  MessageHandler message;
  {
    std::lock_guard l(mu_);
    inbound = inbound_;
    message = message_;
  }
  if (inbound) {
    inbound(hctx, InboundMessage{f.payload_encoding, f.payload_type, f.payload});
  } else if (message) {
    message(hctx, f.payload);
  }
}

std::unique_ptr<Transport::Notification> Transport::ClaimAndClose(const std::shared_ptr<Link>& link,
                                                                   std::string reason, int code, bool close_frame,
                                                                   base::Error* close_err) {
  auto n = std::make_unique<Notification>();
  {
    std::lock_guard l(mu_);
    if (link == nullptr || conn_ != link) return nullptr;
    n->handlers = disconnects_;
    conn_ = nullptr;
    start_ = nullptr;
  }
  link->gen_cancel();
  if (close_frame && reason.size() <= kMaxCloseReason) {
    (void)link->ws->WriteClose(1000, reason, base::SystemClock().Now() + kCloseWriteTimeout);
  }
  base::Error err = link->ws->Close();
  if (close_err != nullptr) *close_err = err;
  n->disconnect = Disconnect{std::move(reason), code};
  return n;
}

void Transport::Notify(std::unique_ptr<Notification> n) {
  if (!n) return;
  for (const auto& h : n->handlers) h(n->disconnect);
}

base::Error Transport::RetireConn(const std::shared_ptr<Link>& link, std::string reason, int code) {
  base::Error err;
  Notify(ClaimAndClose(link, std::move(reason), code, false, &err));
  return err;
}

base::Error Transport::Stop(std::string_view reason) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard l(mu_);
    want_open_ = false;
    link = conn_;
  }
  // Another retirement may claim it first; then there is nothing to stop.
  base::Error err;
  Notify(ClaimAndClose(link, std::string(reason), 0, true, &err));
  return err;
}

base::Error Transport::SendPayload(std::string_view payload) {
  return SendOn(base::Context::Background(), CurrentLink(), payload);
}

base::Error Transport::SendPayloadContext(const base::Context& ctx, std::string_view payload) {
  return SendOn(ctx, CurrentLink(), payload);
}

base::Time WriteDeadline(base::Time now, size_t frame_len) {
  return now + base::seconds(30) + base::seconds(8) * static_cast<int64_t>(frame_len / 1'048'576);
}

base::Error Transport::SendOn(const base::Context& ctx, const std::shared_ptr<Link>& link, std::string_view payload) {
  if (ctx.Done()) return ctx.Err();
  if (!link || !IsCurrent(link)) return ErrNotConnected;
  Frame f;
  f.seq_id = seq_.fetch_add(1) + 1;
  f.log_id = static_cast<uint64_t>(base::UnixNanos(clock_.Now()));
  f.service = opts_.envelope.service;
  f.method = opts_.envelope.method;
  f.payload_type = opts_.envelope.payload_type;
  f.payload_encoding = opts_.envelope.payload_encoding;
  f.has_payload = true;
  f.payload = payload;
  auto frame = MarshalFrame(f, opts_.max_frame_bytes);
  if (!frame) return frame.error();
  base::Error err = WriteWhenCurrent(ctx, link, *frame);
  if (!err) return {};
  if (ctx.Done()) return ctx.Err();
  if (base::Is(err, ErrNotConnected)) return err;
  base::Error send_err = base::Errorf("velmora: send failed: {}", err);
  (void)RetireConn(link, send_err.text(), 0);
  return send_err;
}

base::Error Transport::WriteWhenCurrent(const base::Context& ctx, const std::shared_ptr<Link>& link,
                                        const MarshaledFrame& frame) {
  if (base::Error err = write_turn_.Take(ctx)) return err;
  struct TurnGuard {
    base::Turn& turn;
    bool held = true;
    void Release() {
      if (held) turn.Give();
      held = false;
    }
    ~TurnGuard() { Release(); }
  } turn{write_turn_};
  if (ctx.Done()) return ctx.Err();
  if (!IsCurrent(link)) return ErrNotConnected;

  // The watcher breaks off a write that the caller's context abandons by
  // retiring the websocket; the writer runs the disconnect handlers.
  struct Watch {
    std::mutex mu;
    bool finished = false;
    bool started = false;
    base::DoneSignal done;
    std::unique_ptr<Notification> note;
  };
  auto watch = std::make_shared<Watch>();
  auto self = shared_from_this();
  std::unique_ptr<base::CancelHook> hook;
  if (ctx.CanEnd()) {
    hook.reset(new base::CancelHook(ctx.OnCancel([self, link, watch, ctx] {
      {
        std::lock_guard l(watch->mu);
        if (watch->finished) return;
        watch->started = true;
      }
      base::GoRecovering(
          [self, link, watch, ctx] {
            watch->note = self->ClaimAndClose(link, "velmora: send context ended: " + ctx.Err().text(), 0, false,
                                              nullptr);
            watch->done.Fire();
          },
          [watch](const base::PanicInfo&) { watch->done.Fire(); });
    })));
  }

  // An earlier deadline of the context is the watcher's to enforce: it
  // claims the websocket before closing it, so the reason is the
  // context's and not that of the read which the close also ends.
  base::Time deadline = WriteDeadline(base::SystemClock().Now(), frame.size());
  const std::string_view parts[] = {frame.head, frame.payload, frame.tail};
  base::Error werr = link->ws->Write(parts, true, deadline);

  bool started;
  {
    std::lock_guard l(watch->mu);
    watch->finished = true;
    started = watch->started;
  }
  hook.reset();
  if (started) (void)watch->done.Wait(base::Context::Background());
  std::unique_ptr<Notification> note = std::move(watch->note);
  if (!note && ctx.Done() && werr) {
    note = ClaimAndClose(link, "velmora: send context ended: " + ctx.Err().text(), 0, false, nullptr);
  }
  turn.Release();
  Notify(std::move(note));
  // A write that completed delivered its frame, whatever became of the
  // context meanwhile.
  if (werr && ctx.Done()) return ctx.Err();
  return werr;
}

base::Error Transport::WriteControlWhenCurrent(const std::shared_ptr<Link>& link, base::Duration timeout) {
  (void)write_turn_.Take(base::Context::Background());
  base::Error err;
  if (!IsCurrent(link)) {
    err = ErrNotConnected;
  } else {
    err = link->ws->Ping("", base::SystemClock().Now() + timeout);
  }
  write_turn_.Give();
  return err;
}

std::string WebsocketURL(std::string_view base_url, std::string_view access_key, std::string_view device_id,
                         const std::vector<std::pair<std::string, std::string>>& extra) {
  auto u = websocket::ParseURL(base_url);
  if (!u || u->host.empty() || !u->opaque.empty()) return std::string(base_url);
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (!path.ends_with("/ws/v2")) path += "/ws/v2";
  u->path = path;
  auto query = websocket::ParseQuery(u->raw_query);
  std::map<std::string, std::vector<std::string>> replaced;
  for (const auto& [name, value] : extra) replaced[name].push_back(value);
  for (auto& [name, values] : replaced) query[name] = values;
  query["access_key"] = {std::string(access_key)};
  query["device_id"] = {std::string(device_id)};
  u->raw_query = websocket::EncodeQuery(query);
  u->force_query = false;
  return u->String();
}

}  // namespace orveldaemon::velmora
