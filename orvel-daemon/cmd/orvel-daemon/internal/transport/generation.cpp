#include "orvel-daemon/cmd/orvel-daemon/internal/transport/generation.h"

#include <algorithm>
#include <mutex>

#include "base/crypto.h"
#include "base/json.h"
#include "base/sentinel.h"
#include "base/text.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/logging/logging.h"
#include "orvel-daemon/internal/messagechannel/errors.h"
#include "orvel-daemon/internal/messagechannel/route.h"

namespace orveldaemon::transport {

namespace mc = messagechannel;

const base::Error ErrMessageChannelBootstrapFrame =
    base::NewSentinel("velmora: pre-hello message must be a daemon/hello request or response");
const base::Error ErrMessageChannelClosed = base::NewSentinel("velmora: message channel generation is closed");
const base::Error ErrMessageChannelHelloBound =
    base::NewSentinel("velmora: message channel hello limits are already bound");
const base::Error ErrMessageChannelHelloIncomplete = base::NewSentinel("velmora: message channel hello is incomplete");
const base::Error ErrMessageChannelHelloPending =
    base::NewSentinel("velmora: message channel hello request is already pending");
const base::Error ErrMessageChannelJSONRPCInvalid = base::NewSentinel("velmora: message channel JSON-RPC is invalid");

namespace {

// "<sentinel text>: <detail>", with only the sentinel in the chain.
base::Error WithDetail(const base::Error& sentinel, std::string_view detail) {
  return base::WrapWithText(fmt::format("{}: {}", sentinel.text(), detail), {sentinel});
}

bool IsIdentityPart(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

enum class BootstrapKind { kHelloRequest, kResponse };

struct BootstrapMessage {
  BootstrapKind kind;
  jsonrpc::Message msg;
};

base::Result<BootstrapMessage> DecodeBootstrapJSONRPC(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > static_cast<size_t>(kMaxBootstrapMessageBytes)) {
    return ErrMessageChannelBootstrapFrame;
  }
  auto m = jsonrpc::DecodeMessage(bytes);
  if (!m.ok()) return WithDetail(ErrMessageChannelBootstrapFrame, m.error().text());
  bool has_method = m->contains("method");
  bool has_id = m->contains("id");
  if (has_method && has_id) {
    const jsonrpc::Value& method = m->find("method")->second;
    if (method.kind() == jsonrpc::Value::Kind::kString && method.text() == "daemon/hello") {
      return BootstrapMessage{BootstrapKind::kHelloRequest, std::move(*m)};
    }
    return ErrMessageChannelBootstrapFrame;
  }
  if (has_id) return BootstrapMessage{BootstrapKind::kResponse, std::move(*m)};
  return ErrMessageChannelBootstrapFrame;
}

// The "id" of m when it is a non-empty JSON string.
std::string StringID(const jsonrpc::Message& m) {
  auto it = m.find("id");
  if (it == m.end() || it->second.kind() != jsonrpc::Value::Kind::kString) return {};
  return it->second.text();
}

// The id of a response-shaped message (an "id" string, no "method" of any
// value), member names in any letter case; empty otherwise.
std::string HelloGuardResponseID(std::string_view bytes) {
  auto j = base::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return {};
  const base::json* id = nullptr;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (base::EqualFoldASCII(it.key(), "method")) return {};
    if (!id && base::EqualFoldASCII(it.key(), "id")) id = &it.value();
  }
  if (!id || !id->is_string()) return {};
  return id->get<std::string>();
}

std::string DropReason(const base::Error& err) {
  if (base::Is(err, ErrMessageChannelJSONRPCInvalid)) return "jsonrpc_invalid";
  if (auto code = mc::ErrorCode(err)) return *code;
  return "handler_failed";
}

}  // namespace

base::Result<std::shared_ptr<MessageChannelDeps>> NewMessageChannelDeps(const MessageChannelConfig& cfg) {
  if (auto err = mc::Validate(cfg.receive_limits)) {
    return base::Errorf("velmora: invalid message channel receive limits: {}", err);
  }
  if (auto err = mc::Validate(cfg.send_limits)) return base::Errorf("velmora: invalid message channel send limits: {}", err);
  if (auto err = mc::Validate(cfg.transport_limits)) {
    return base::Errorf("velmora: invalid message channel transport limits: {}", err);
  }
  if (cfg.transport_limits.max_encoded_fragment_bytes < mc::kBootstrapMaxEncodedFragmentBytes) {
    return base::NewError(fmt::format("velmora: transport MaxEncodedFragmentBytes {} is below bootstrap requirement {}",
                                      cfg.transport_limits.max_encoded_fragment_bytes,
                                      mc::kBootstrapMaxEncodedFragmentBytes));
  }
  if (cfg.group_ttl <= base::Duration::zero()) return base::NewError("velmora: message channel group TTL must be positive");
  if (cfg.fragment_send_timeout <= base::Duration::zero()) {
    return base::NewError("velmora: message channel fragment send timeout must be positive");
  }
  if (cfg.logical_send_timeout <= base::Duration::zero()) {
    return base::NewError("velmora: message channel logical send timeout must be positive");
  }
  std::shared_ptr<MessageChannelDeps> d(new MessageChannelDeps());
  BASE_TRY(d->send_limiter_, mc::NewSendWorkLimiter(cfg.max_inflight_sends, cfg.max_inflight_send_work_bytes));
  BASE_TRY(d->reassembly_, mc::NewReassemblyLimiter(cfg.max_inflight_groups, cfg.max_reserved_bytes));
  int64_t max_message = std::max(cfg.receive_limits.max_message_bytes, cfg.send_limits.max_message_bytes);
  mc::CompressionConfig cc;
  cc.max_message_bytes = max_message;
  cc.max_concurrent_encodes = std::min<int64_t>(cfg.max_inflight_sends, 8);
  cc.max_concurrent_decodes =
      std::min<int64_t>({cfg.max_inflight_groups, 8, static_cast<int64_t>(cfg.max_reserved_bytes / max_message)});
  cc.max_decoded_bytes = cfg.max_reserved_bytes;
  auto codec = mc::NewCompressionCodec(cc);
  if (!codec.ok()) return base::Errorf("velmora: construct message channel compression codec: {}", codec.error());
  d->compression_ = std::move(*codec);
  d->receive_limits_ = cfg.receive_limits;
  d->send_limits_ = cfg.send_limits;
  d->transport_limits_ = cfg.transport_limits;
  d->group_ttl_ = cfg.group_ttl;
  d->fragment_timeout_ = cfg.fragment_send_timeout;
  d->logical_timeout_ = cfg.logical_send_timeout;
  d->observe_ = cfg.observe;
  return d;
}

base::Result<std::string> NewMessageChannelScope(const MessageChannelIdentity& id) {
  const std::pair<std::string_view, const std::string*> parts[] = {
      {"service", &id.service}, {"user", &id.user}, {"connection", &id.connection}};
  for (const auto& [name, value] : parts) {
    if (!IsIdentityPart(*value)) {
      return base::NewError(fmt::format("velmora: message channel {} identity must match [a-zA-Z0-9-]+", name));
    }
  }
  auto hex = base::RandomHex(16);
  if (!hex.ok()) return base::Errorf("velmora: generate message channel connection scope: {}", hex.error());
  std::string scope = id.service + "_" + id.user + "_" + id.connection + "_" + *hex;
  if (scope.size() > kMaxScopeBytes) return base::NewError("velmora: message channel connection scope exceeds 256 bytes");
  return scope;
}

base::Result<std::shared_ptr<MessageChannelGeneration>> MessageChannelDeps::NewGeneration(
    const MessageChannelIdentity& id, FragmentSendFunc send, MessageChannelHandleFunc handle) const {
  if (!send) return base::NewError("velmora: message channel send function is nil");
  if (!handle) return base::NewError("velmora: message channel handler is nil");
  BASE_TRY(std::string scope, NewMessageChannelScope(id));
  BASE_TRY(auto store, mc::NewMemoryStore(group_ttl_, reassembly_, observe_));

  std::shared_ptr<MessageChannelGeneration> g(new MessageChannelGeneration());
  g->deps_ = shared_from_this();
  g->source_ = MessageChannelSource(std::move(scope));
  g->send_ = std::move(send);
  g->handle_ = std::move(handle);
  g->store_ = store;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  g->ctx_ = ctx;
  g->cancel_ = cancel;

  MessageChannelGeneration* self = g.get();
  auto send_fragment = [self](const base::Context& c, std::string f) { return self->SendFragment(c, std::move(f)); };
  mc::Limits boot = mc::kBootstrapLimits;
  auto fail = [&](base::Error err) -> base::Error {
    g->cancel_();
    (void)store->Close(base::Context::Background());
    return err;
  };
  auto bs = mc::NewSender(mc::SendLimits{boot}, send_limiter_, send_fragment, observe_);
  if (!bs.ok()) return fail(bs.error());
  g->bootstrap_sender_.emplace(std::move(*bs));
  auto br = mc::NewReceiver<MessageChannelSource>(
      mc::ReceiveLimits{boot}, store,
      [self](const base::Context& c, const MessageChannelSource& s, std::string_view m) {
        return self->HandleBootstrap(c, s, m);
      },
      observe_);
  if (!br.ok()) return fail(br.error());
  g->bootstrap_receiver_.emplace(std::move(*br));
  auto busr = mc::NewReceiver<MessageChannelSource>(
      receive_limits_, store,
      [self](const base::Context& c, const MessageChannelSource& s, std::string_view m) {
        return self->HandleBusiness(c, s, m);
      },
      observe_, {mc::WithCompression(compression_)});
  if (!busr.ok()) return fail(busr.error());
  g->business_receiver_.emplace(std::move(*busr));
  return g;
}

MessageChannelGeneration::~MessageChannelGeneration() {
  if (cancel_.fn) cancel_();
}

std::optional<mc::Limits> MessageChannelGeneration::SendLimits() const {
  std::shared_lock lock(mu_);
  if (!hello_bound_) return std::nullopt;
  return effective_limits_;
}

int MessageChannelGeneration::ProtocolVersion() const {
  std::shared_lock lock(mu_);
  return protocol_version_;
}

base::Error MessageChannelGeneration::BindPeerReceiveLimits(const mc::Limits& peer, int protocol_version) {
  auto eff = mc::EffectiveLimits(deps_->send_limits_, deps_->transport_limits_, peer);
  if (!eff.ok()) return base::Errorf("velmora: bind peer message channel limits: {}", eff.error());
  auto sender = mc::NewSender(mc::SendLimits{*eff}, deps_->send_limiter_,
                              [this](const base::Context& c, std::string f) { return SendFragment(c, std::move(f)); },
                              deps_->observe_, {mc::WithCompression(deps_->compression_)});
  if (!sender.ok()) return sender.error();
  std::unique_lock lock(mu_);
  if (Retired()) return ErrMessageChannelClosed;
  if (hello_bound_) return ErrMessageChannelHelloBound;
  business_sender_ = std::make_shared<const mc::Sender>(std::move(*sender));
  effective_limits_ = *eff;
  hello_bound_ = true;
  protocol_version_ = std::clamp(protocol_version, 1, 2);
  bound_hello_id_ = std::exchange(pending_hello_id_, std::string());
  return {};
}

base::Error MessageChannelGeneration::SendBootstrap(const base::Context& ctx, std::string_view message) {
  BASE_TRY(BootstrapMessage m, DecodeBootstrapJSONRPC(message));
  std::string id;
  if (m.kind == BootstrapKind::kHelloRequest) {
    id = StringID(m.msg);
    if (id.empty()) return ErrMessageChannelBootstrapFrame;
  }
  {
    std::unique_lock lock(mu_);
    if (hello_bound_) return ErrMessageChannelHelloBound;
    if (Retired()) return ErrMessageChannelClosed;
    if (!id.empty()) {
      if (!pending_hello_id_.empty()) return ErrMessageChannelHelloPending;
      pending_hello_id_ = id;
    }
  }
  base::Error err = bootstrap_sender_->Send(ctx, message);
  if (err && !id.empty()) {
    std::unique_lock lock(mu_);
    if (!hello_bound_ && pending_hello_id_ == id) pending_hello_id_.clear();
  }
  return err;
}

base::Error MessageChannelGeneration::Send(const base::Context& ctx, std::string_view message) {
  return SendLogical(ctx, message, mc::ReturnKind::kUnspecified, {}, false);
}

base::Error MessageChannelGeneration::SendReturn(const base::Context& ctx, std::string_view message,
                                                 mc::ReturnKind kind, std::string_view key) {
  return SendLogical(ctx, message, kind, key, true);
}

base::Error MessageChannelGeneration::SendLogical(const base::Context& ctx, std::string_view message,
                                                  mc::ReturnKind kind, std::string_view key, bool has_route) {
  std::shared_ptr<const mc::Sender> sender;
  {
    std::shared_lock lock(mu_);
    if (Retired()) return ErrMessageChannelClosed;
    if (!business_sender_) return ErrMessageChannelHelloIncomplete;
    sender = business_sender_;
  }
  auto [sctx, cancel] = base::WithTimeout(ctx, deps_->logical_timeout_);
  base::Error err = has_route ? sender->SendReturn(sctx, message, kind, key) : sender->Send(sctx, message);
  cancel();
  return err;
}

base::Error MessageChannelGeneration::SendFragment(const base::Context& ctx, std::string fragment) {
  if (Retired()) return ErrMessageChannelClosed;
  auto [fctx, cancel] = base::WithTimeout(ctx, deps_->fragment_timeout_);
  base::Error err;
  {
    base::CancelHook on_retire = ctx_.OnCancel([cancel = cancel] { cancel(); });
    err = send_(fctx, fragment);
  }
  cancel();
  if (err && Retired()) return WithDetail(ErrMessageChannelClosed, err.text());
  return err;
}

base::Error MessageChannelGeneration::Receive(const base::Context& ctx, std::string_view fragment) {
  bool bound;
  {
    std::shared_lock lock(mu_);
    if (Retired()) return ErrMessageChannelClosed;
    bound = hello_bound_;
  }
  if (bound) return ClassifyInboundError(business_receiver_->Receive(ctx, source_.ID(), source_, fragment));
  base::Error err = bootstrap_receiver_->Receive(ctx, source_.ID(), source_, fragment);
  if (err) Retire();
  return err;
}

base::Error MessageChannelGeneration::HandleBootstrap(const base::Context& ctx, const MessageChannelSource& src,
                                                      std::string_view message) {
  BASE_TRY(BootstrapMessage m, DecodeBootstrapJSONRPC(message));
  if (m.kind == BootstrapKind::kResponse) {
    std::string id = StringID(m.msg);
    std::string pending;
    {
      std::shared_lock lock(mu_);
      pending = pending_hello_id_;
    }
    if (id.empty() || pending.empty() || id != pending) {
      return WithDetail(ErrMessageChannelBootstrapFrame, "response id does not match the pending hello request");
    }
  }
  return handle_(ctx, src, message);
}

base::Error MessageChannelGeneration::HandleBusiness(const base::Context& ctx, const MessageChannelSource& src,
                                                     std::string_view message) {
  if (message.size() <= static_cast<size_t>(kMaxBootstrapMessageBytes)) {
    std::string id = HelloGuardResponseID(message);
    if (!id.empty()) {
      bool duplicate;
      {
        std::shared_lock lock(mu_);
        duplicate = !bound_hello_id_.empty() && bound_hello_id_ == id;
      }
      if (duplicate) {
        Retire();
        return WithDetail(ErrMessageChannelBootstrapFrame, "duplicate hello response");
      }
    }
  }
  return handle_(ctx, src, message);
}

base::Error MessageChannelGeneration::ClassifyInboundError(base::Error err) {
  if (!err) return {};
  if (base::Is(err, ErrMessageChannelBootstrapFrame) || base::Is(err, ErrMessageChannelClosed)) return err;
  logging::Log("warn", "message channel message dropped",
               {{"event", "daemon.message_channel.message_dropped"}, {"reason", DropReason(err)}});
  return {};
}

void MessageChannelGeneration::Retire() {
  cancel_();
  (void)store_->Close(ctx_);
}

base::Error MessageChannelGeneration::Close(const base::Context& ctx) {
  Retire();
  return store_->Close(ctx);
}

base::Error MessageChannelFrameSender::Send(const base::Context& ctx, const jsonrpc::Message& msg) {
  if (!gen_) return ErrMessageChannelClosed;
  std::string bytes = jsonrpc::Encode(msg);
  bool bound;
  int version;
  {
    std::shared_lock lock(gen_->mu_);
    bound = gen_->hello_bound_;
    version = gen_->protocol_version_;
  }
  if (!bound) return gen_->SendBootstrap(ctx, bytes);
  if (version >= 2) {
    if (auto route = mc::ReturnRouteFromContext(ctx)) return gen_->SendReturn(ctx, bytes, route->kind, route->key);
  }
  return gen_->Send(ctx, bytes);
}

base::Result<std::shared_ptr<MessageChannelFrameSender>> NewMessageChannelFrameSender(
    std::shared_ptr<MessageChannelGeneration> gen) {
  if (!gen) return base::NewError("velmora: message channel generation is nil");
  return std::make_shared<MessageChannelFrameSender>(std::move(gen));
}

MessageChannelHandleFunc AdaptMessageChannelSourcedFrameHandler(SourcedMessageFunc f) {
  return [f = std::move(f)](const base::Context& ctx, const MessageChannelSource& src,
                            std::string_view message) -> base::Error {
    if (!f) return base::NewError("velmora: sourced message channel frame handler is nil");
    auto m = jsonrpc::DecodeMessage(message);
    if (!m.ok()) return WithDetail(ErrMessageChannelJSONRPCInvalid, m.error().text());
    f(ctx, src, *m);
    return {};
  };
}

}  // namespace orveldaemon::transport
