#include <algorithm>

#include "base/crypto.h"
#include "base/json.h"
#include "base/sentinel.h"
#include "base/text.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/jsonrpc/jsonrpc.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/tunnel/tunnel.h"
#include "orvel-daemon/internal/errcode/errcode.h"
#include "orvel-daemon/internal/redact/redact.h"

namespace orveldaemon::daemontunnel {

const base::Error ErrTunnelManagerClosed = base::NewSentinel("daemon tunnel: tunnel manager is closed");

namespace dp = daemonprotocol;

struct Manager::Entry {
  GenerationRef generation;
  base::Context run_ctx = base::Context::Background();
  base::CancelCauseFunc cancel;
  std::function<void()> abort;
  base::DoneSignal done;
};

namespace {

void IgnoreTunnelPanic(const base::PanicInfo&) {}

// Every failure of an opener other than the refusals that keep their own
// code is an unavailable channel; only the text of the cause survives.
base::Error ClassifyOpenChannelError(const base::Error& err) {
  if (!err) return dp::ErrTunnelChannelUnavailable;
  for (const base::Error& keep : {dp::ErrTunnelCapacityExceeded, dp::ErrTunnelExpired, dp::ErrTunnelUnauthorized,
                                  dp::ErrTunnelUnsupported}) {
    if (base::Is(err, keep)) return err;
  }
  return base::Errorf("{}: {}", dp::ErrTunnelChannelUnavailable, err.text());
}

}  // namespace

Manager::Manager(ManagerOptions o)
    : advertised_(std::move(o.advertised_channel_types)),
      dialer_(std::move(o.dialer)),
      logger_(o.logger ? std::move(o.logger) : logging::DefaultLogger()),
      clock_(o.clock ? *o.clock : base::SystemClock()) {}

Manager::~Manager() = default;

base::Result<std::shared_ptr<Manager>> Manager::New(ManagerOptions o) {
  if (!o.dialer) return base::NewError("daemon tunnel: tunnel dialer is required");
  std::map<std::string, std::shared_ptr<ChannelOpener>> openers;
  for (const auto& op : o.openers) {
    if (!op) return base::NewError("daemon tunnel: channel opener is nil");
    std::string type = op->ChannelType();
    if (type.empty()) return base::NewError("daemon tunnel: channel opener type is empty");
    if (openers.count(type)) {
      return base::Errorf("daemon tunnel: channel opener {} is registered twice", base::Quote(type));
    }
    openers[type] = op;
  }
  for (const auto& t : o.advertised_channel_types) {
    if (!openers.count(t)) {
      return base::Errorf("daemon tunnel: advertised channel type {} is not registered", base::Quote(t));
    }
  }
  std::shared_ptr<Manager> m(new Manager(std::move(o)));
  m->openers_ = std::move(openers);
  return m;
}

void Manager::LogEvent(std::string_view level, std::string_view msg, nlohmann::json fields,
                       const dp::TunnelOpenParams& params) const {
  if (!fields.is_object()) fields = nlohmann::json::object();
  fields["channelType"] = params.channel.type;
  fields["tunnelIDHash"] = base::Sha256Hex(params.tunnel_id);
  std::string log_id = dp::NormalizeTunnelLogID(params.log_id);
  if (!log_id.empty()) fields["logId"] = log_id;
  logger_->Log(level, msg, fields);
}

base::Error Manager::AdmitPending() {
  std::lock_guard l(mu_);
  if (closed_) return ErrTunnelManagerClosed;
  if (pending_ >= kMaxPendingOpens) {
    return base::Errorf("{}: {} opens are pending", dp::ErrTunnelCapacityExceeded, pending_);
  }
  ++pending_;
  return {};
}

void Manager::ReleasePending() {
  std::lock_guard l(mu_);
  if (pending_ > 0) --pending_;
}

base::Result<dp::TunnelOpenResult> Manager::Open(const base::Context& ctx, const GenerationRef& generation,
                                                 const dp::TunnelOpenParams& params) {
  if (generation.empty()) return base::Errorf("{}: generation identity is required", dp::ErrTunnelUnauthorized);
  if (base::Error err = params.Validate(clock_.Now())) return err;
  auto it = openers_.find(params.channel.type);
  if (it == openers_.end()) {
    return base::Errorf("{}: channel type {}", dp::ErrTunnelUnsupported, base::Quote(params.channel.type));
  }
  ChannelOpener& opener = *it->second;
  if (base::Error err = AdmitPending()) return err;

  auto [open_ctx, cancel_open] =
      base::WithTimeout(ctx, opener.HandshakeBudget(params.channel.parameters) + timeout_);
  struct CancelOnReturn {
    base::CancelFunc f;
    ~CancelOnReturn() { f(); }
  } cancel_guard{cancel_open};

  base::Result<std::shared_ptr<ChannelAttachment>> att =
      opener.OpenChannel(open_ctx, params.tunnel_id, params.channel.parameters);
  if (!att.ok()) {
    ReleasePending();
    return ClassifyOpenChannelError(att.error());
  }
  if (!*att) {
    ReleasePending();
    return base::Errorf("{}: opener returned a nil attachment", dp::ErrTunnelChannelUnavailable);
  }
  std::shared_ptr<ChannelAttachment> attachment = *att;
  LogEvent("info", "tunnel local channel opened", {}, params);

  auto conn = dialer_->DialTunnel(open_ctx, params.tunnel_id, dp::NormalizeTunnelLogID(params.log_id));
  if (!conn.ok() || !*conn) {
    ReleasePending();
    attachment->Abort();
    base::Error cause = conn.ok() ? base::NewError("dialer returned no connection") : conn.error();
    return base::Errorf("{}: {}", dp::ErrTunnelConnectFailed, cause.text());
  }
  LogEvent("info", "tunnel reverse websocket connected", {}, params);

  auto entry = Commit(generation, attachment, *conn);
  if (!entry.ok()) return entry.error();
  std::shared_ptr<Entry> e = *entry;
  std::shared_ptr<TunnelConn> c = *conn;
  base::GoRecovering([self = shared_from_this(), e, c = std::move(c), attachment = std::move(attachment)]() mutable {
                       self->RunTunnelWith(e, std::move(c), std::move(attachment));
                     },
                     [e](const base::PanicInfo& p) {
                       IgnoreTunnelPanic(p);
                       e->done.Fire();
                     });
  return dp::TunnelOpenResult{"active"};
}

base::Result<std::shared_ptr<Manager::Entry>> Manager::Commit(const GenerationRef& generation,
                                                              std::shared_ptr<ChannelAttachment> attachment,
                                                              std::shared_ptr<TunnelConn> conn) {
  auto e = std::make_shared<Entry>();
  e->generation = generation;
  auto [run_ctx, cancel] = base::WithCancelCause(base::Context::Background());
  e->run_ctx = run_ctx;
  e->cancel = cancel;
  // The tunnel's task owns the attachment; aborting it later is harmless.
  e->abort = [weak = std::weak_ptr<ChannelAttachment>(attachment)] {
    if (auto a = weak.lock()) a->Abort();
  };
  base::Error refusal;
  {
    std::lock_guard l(mu_);
    if (pending_ > 0) --pending_;
    if (closed_ || detached_.count(generation)) {
      refusal = ErrTunnelManagerClosed;
    } else if (tunnels_.size() >= kMaxActiveTunnels) {
      refusal = base::Errorf("{}: {} tunnels are active", dp::ErrTunnelCapacityExceeded, kMaxActiveTunnels);
    } else {
      tunnels_.insert(e);
      by_generation_[generation].insert(e);
    }
  }
  if (refusal) {
    e->cancel({});
    attachment->Abort();
    (void)conn->Close();
    return refusal;
  }
  return e;
}

void Manager::RemoveLocked(const std::shared_ptr<Entry>& e) {
  tunnels_.erase(e);
  auto it = by_generation_.find(e->generation);
  if (it != by_generation_.end()) {
    it->second.erase(e);
    if (it->second.empty()) by_generation_.erase(it);
  }
}

void Manager::RunTunnelWith(std::shared_ptr<Entry> e, std::shared_ptr<TunnelConn> conn,
                            std::shared_ptr<ChannelAttachment> attachment) {
  (void)attachment->Run(e->run_ctx, *conn);
  {
    std::lock_guard l(mu_);
    RemoveLocked(e);
  }
  e->cancel({});
  // The local socket or process stream and the websocket are released
  // before anyone waiting for the tunnel hears of its end.
  attachment.reset();
  conn.reset();
  e->done.Fire();
}

void Manager::RememberDetachedLocked(const GenerationRef& g) {
  if (detached_.count(g)) return;
  if (detached_order_.size() >= kRememberedDetached) {
    detached_.erase(detached_order_.front());
    detached_order_.pop_front();
  }
  detached_.insert(g);
  detached_order_.push_back(g);
}

base::Error Manager::WaitFor(const base::Context& ctx, const std::vector<std::shared_ptr<Entry>>& entries) {
  for (const auto& e : entries) {
    if (base::Error err = e->done.Wait(ctx)) return err;
  }
  return {};
}

base::Error Manager::DetachGeneration(const base::Context& ctx, const GenerationRef& generation) {
  std::vector<std::shared_ptr<Entry>> taken;
  {
    std::lock_guard l(mu_);
    RememberDetachedLocked(generation);
    auto it = by_generation_.find(generation);
    if (it != by_generation_.end()) {
      for (const auto& e : it->second) {
        tunnels_.erase(e);
        e->cancel({});
        taken.push_back(e);
      }
      by_generation_.erase(it);
    }
  }
  for (const auto& e : taken) e->abort();
  return WaitFor(ctx, taken);
}

base::Error Manager::Close(const base::Context& ctx) {
  std::vector<std::shared_ptr<Entry>> taken;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    for (const auto& e : tunnels_) {
      e->cancel({});
      taken.push_back(e);
    }
    tunnels_.clear();
    by_generation_.clear();
  }
  for (const auto& e : taken) e->abort();
  return WaitFor(ctx, taken);
}

size_t Manager::ActiveCount() const {
  std::lock_guard l(mu_);
  return tunnels_.size();
}

size_t Manager::PendingCount() const {
  std::lock_guard l(mu_);
  return pending_;
}

bool Manager::GenerationDetached(const GenerationRef& g) const {
  std::lock_guard l(mu_);
  return detached_.count(g) > 0;
}

// --- Service ------------------------------------------------------------------

namespace {

const std::vector<std::string>& TunnelCodes() {
  static const std::vector<std::string> codes = {
      "TUNNEL_UNSUPPORTED",       "TUNNEL_EXPIRED",           "TUNNEL_UNAUTHORIZED",        "TUNNEL_CONFLICT",
      "TUNNEL_CAPACITY_EXCEEDED", "TUNNEL_ROUTE_UNAVAILABLE", "TUNNEL_CHANNEL_UNAVAILABLE", "TUNNEL_CONNECT_FAILED"};
  return codes;
}

std::string TunnelErrorCode(const base::Error& err) {
  for (const auto& code : errcode::Codes(err)) {
    if (std::find(TunnelCodes().begin(), TunnelCodes().end(), code) != TunnelCodes().end()) return code;
  }
  return "TUNNEL_CHANNEL_UNAVAILABLE";
}

base::Error TunnelError(const std::string& code, const std::string& detail) {
  std::string message = detail.empty() ? "tunnel open failed" : redact::CredentialText(detail);
  dispatch::Value data = dispatch::Value::MakeObject({{"code", dispatch::Value::String(code)}});
  return base::MakeError<dispatch::ExtensionError>(dp::kTunnelErrorCode, std::move(message), std::move(data));
}

base::Error InvalidParams() {
  return base::MakeError<dispatch::ExtensionError>(-32602, "tunnel parameters are invalid");
}

}  // namespace

base::Result<std::shared_ptr<Service>> Service::New(std::shared_ptr<Manager> manager) {
  if (!manager) return base::NewError("tunnel: manager is required");
  return std::shared_ptr<Service>(new Service(std::move(manager)));
}

base::Error Service::Register(dispatch::Dispatcher* dispatcher) {
  if (!dispatcher) return base::NewError("tunnel: nil dispatcher");
  auto self = std::shared_ptr<Service>(new Service(manager_));
  dispatcher->RegisterExtensionWithOptions(
      std::string(dp::kMethodTunnelOpen),
      [self](const base::Context& ctx, const dispatch::Message& msg) { return self->HandleOpen(ctx, msg); }, {});
  return {};
}

base::Result<dispatch::Value> Service::HandleOpen(const base::Context& ctx, const dispatch::Message& msg) {
  std::optional<std::string> source = dispatch::FrameSourceFromContext(ctx);
  if (!source || source->empty()) return TunnelError("TUNNEL_UNAUTHORIZED", "");
  base::Result<base::ordered_json> whole = base::ParseOrderedJSON(jsonrpc::Encode(msg));
  if (!whole.ok()) return InvalidParams();
  base::Result<dp::TunnelOpenParams> params = dp::DecodeParams<dp::TunnelOpenParams>(*whole);
  if (!params.ok()) return InvalidParams();
  manager_->LogEvent("info", "tunnel open received", {}, *params);
  base::Result<dp::TunnelOpenResult> opened = manager_->Open(ctx, *source, *params);
  if (opened.ok()) {
    manager_->LogEvent("info", "tunnel open completed", {{"result", "active"}}, *params);
    return dispatch::Value::MakeObject({{"state", dispatch::Value::String(opened->state)}});
  }
  const base::Error& err = opened.error();
  if (base::Is(err, dp::ErrTunnelInvalidParams)) return InvalidParams();
  std::string code = TunnelErrorCode(err);
  manager_->LogEvent("warn", "tunnel open completed", {{"err", err.text()}, {"code", code}, {"result", "failed"}},
                     *params);
  return TunnelError(code, err.text());
}

base::Error Service::DetachGeneration(const base::Context& ctx, const std::string& frame_source) {
  return manager_->DetachGeneration(ctx, frame_source);
}

base::Error Service::Close(const base::Context& ctx) { return manager_->Close(ctx); }

}  // namespace orveldaemon::daemontunnel
