// The message channel of one gateway connection (a "generation"): a scope
// that names it, a fragment store, senders and receivers, and the hello
// gate.
//
// Until the daemon's daemon/hello request has been answered and the peer's
// receive limits are bound (BindPeerReceiveLimits), only that request and
// JSON-RPC responses pass, each in one uncompressed fragment of at most 32
// KiB; any other inbound message retires the generation (the connection
// then closes), any other outbound message fails. Once bound, messages up
// to the negotiated limits flow both ways, compressed when that pays, with
// return routes under protocol version 2.
//
//   BASE_TRY(auto deps, NewMessageChannelDeps(cfg));          // per process
//   BASE_TRY(auto gen, deps->NewGeneration({"orvel-daemon", "local", device},
//                                          send_fragment, handler));
//   conn->OnMessageChannelFragment([gen](auto& ctx, auto b) { return gen->Receive(ctx, b); });
//   dispatcher.SetSender(std::make_shared<MessageChannelFrameSender>(gen));
//
// Thread safety: every method is safe for concurrent use. `mu_` guards the
// binding and the hello ids and is never held while sending or receiving;
// the generation context is the one retirement flag. Deps are read-only
// and shared by all generations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/dispatch/dispatch.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/jsonrpc/jsonrpc.h"
#include "orvel-daemon/internal/messagechannel/codec.h"
#include "orvel-daemon/internal/messagechannel/limits.h"
#include "orvel-daemon/internal/messagechannel/receiver.h"
#include "orvel-daemon/internal/messagechannel/sender.h"
#include "orvel-daemon/internal/messagechannel/store.h"

namespace orveldaemon::transport {

extern const base::Error ErrMessageChannelBootstrapFrame;
extern const base::Error ErrMessageChannelClosed;
extern const base::Error ErrMessageChannelHelloBound;
extern const base::Error ErrMessageChannelHelloIncomplete;
extern const base::Error ErrMessageChannelHelloPending;
// A reassembled business message that is not JSON-RPC.
extern const base::Error ErrMessageChannelJSONRPCInvalid;

inline constexpr int64_t kMaxBootstrapMessageBytes = 32768;
inline constexpr size_t kMaxScopeBytes = 256;

struct MessageChannelConfig {
  messagechannel::ReceiveLimits receive_limits;
  messagechannel::SendLimits send_limits;
  messagechannel::Limits transport_limits;
  base::Duration group_ttl{};
  base::Duration fragment_send_timeout{};
  base::Duration logical_send_timeout{};
  int64_t max_inflight_groups = 0;
  uint64_t max_reserved_bytes = 0;
  int64_t max_inflight_sends = 0;
  uint64_t max_inflight_send_work_bytes = 0;
  messagechannel::ObserveFunc observe;  // may be empty
};

struct MessageChannelIdentity {
  std::string service;
  std::string user;
  std::string connection;
};

class MessageChannelSource {
 public:
  MessageChannelSource() = default;
  explicit MessageChannelSource(std::string scope) : scope_(std::move(scope)) {}
  const std::string& ID() const { return scope_; }

 private:
  std::string scope_;
};

using MessageChannelHandleFunc =
    std::function<base::Error(const base::Context&, const MessageChannelSource&, std::string_view message)>;
using FragmentSendFunc = std::function<base::Error(const base::Context&, std::string_view fragment)>;

class MessageChannelGeneration;

class MessageChannelDeps : public std::enable_shared_from_this<MessageChannelDeps> {
 public:
  const messagechannel::ReceiveLimits& ReceiveLimits() const { return receive_limits_; }
  base::Result<std::shared_ptr<MessageChannelGeneration>> NewGeneration(const MessageChannelIdentity& id,
                                                                        FragmentSendFunc send,
                                                                        MessageChannelHandleFunc handle) const;
  // For tests and diagnostics.
  messagechannel::LimiterLoad SendLoad() const { return send_limiter_->Load(); }
  messagechannel::LimiterLoad ReassemblyLoad() const { return reassembly_->Load(); }

 private:
  friend base::Result<std::shared_ptr<MessageChannelDeps>> NewMessageChannelDeps(const MessageChannelConfig&);
  friend class MessageChannelGeneration;
  MessageChannelDeps() = default;

  messagechannel::ReceiveLimits receive_limits_;
  messagechannel::SendLimits send_limits_;
  messagechannel::Limits transport_limits_;
  base::Duration group_ttl_{};
  base::Duration fragment_timeout_{};
  base::Duration logical_timeout_{};
  std::shared_ptr<messagechannel::SendWorkLimiter> send_limiter_;
  std::shared_ptr<messagechannel::ReassemblyLimiter> reassembly_;
  std::shared_ptr<messagechannel::CompressionCodec> compression_;
  messagechannel::ObserveFunc observe_;
};

base::Result<std::shared_ptr<MessageChannelDeps>> NewMessageChannelDeps(const MessageChannelConfig& cfg);

// "<service>_<user>_<connection>_<32 random hex digits>", at most 256 bytes.
base::Result<std::string> NewMessageChannelScope(const MessageChannelIdentity& id);

class MessageChannelGeneration {
 public:
  ~MessageChannelGeneration();
  MessageChannelGeneration(const MessageChannelGeneration&) = delete;
  MessageChannelGeneration& operator=(const MessageChannelGeneration&) = delete;

  const MessageChannelSource& Source() const { return source_; }
  // The effective send limits once bound.
  std::optional<messagechannel::Limits> SendLimits() const;
  int ProtocolVersion() const;

  base::Error BindPeerReceiveLimits(const messagechannel::Limits& peer, int protocol_version);
  base::Error SendBootstrap(const base::Context& ctx, std::string_view message);
  base::Error Send(const base::Context& ctx, std::string_view message);
  base::Error SendReturn(const base::Context& ctx, std::string_view message, messagechannel::ReturnKind kind,
                         std::string_view key);
  // The connection's fragment handler.
  base::Error Receive(const base::Context& ctx, std::string_view fragment);
  base::Error Close(const base::Context& ctx);

 private:
  friend class MessageChannelDeps;
  friend class MessageChannelFrameSender;
  MessageChannelGeneration() = default;

  base::Error SendLogical(const base::Context& ctx, std::string_view message, messagechannel::ReturnKind kind,
                          std::string_view key, bool has_route);
  base::Error SendFragment(const base::Context& ctx, std::string fragment);
  base::Error HandleBootstrap(const base::Context& ctx, const MessageChannelSource& src, std::string_view message);
  base::Error HandleBusiness(const base::Context& ctx, const MessageChannelSource& src, std::string_view message);
  base::Error ClassifyInboundError(base::Error err);
  void Retire();
  bool Retired() const { return ctx_.Done(); }

  std::shared_ptr<const MessageChannelDeps> deps_;
  MessageChannelSource source_;
  FragmentSendFunc send_;
  MessageChannelHandleFunc handle_;
  std::shared_ptr<messagechannel::MemoryStore> store_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::optional<messagechannel::Sender> bootstrap_sender_;
  std::optional<messagechannel::Receiver<MessageChannelSource>> bootstrap_receiver_;
  std::optional<messagechannel::Receiver<MessageChannelSource>> business_receiver_;

  mutable std::shared_mutex mu_;
  std::shared_ptr<const messagechannel::Sender> business_sender_;
  messagechannel::Limits effective_limits_;
  bool hello_bound_ = false;
  int protocol_version_ = 0;
  std::string pending_hello_id_;
  std::string bound_hello_id_;
};

// The dispatcher's sender: compact JSON into the generation, through the
// gate before the hello and with the context's return route under
// protocol version 2 after it.
class MessageChannelFrameSender final : public dispatch::Sender {
 public:
  explicit MessageChannelFrameSender(std::shared_ptr<MessageChannelGeneration> gen) : gen_(std::move(gen)) {}
  base::Error Send(const base::Context& ctx, const jsonrpc::Message& msg) override;

 private:
  std::shared_ptr<MessageChannelGeneration> gen_;
};

// "velmora: message channel generation is nil" for an absent generation.
base::Result<std::shared_ptr<MessageChannelFrameSender>> NewMessageChannelFrameSender(
    std::shared_ptr<MessageChannelGeneration> gen);

using SourcedMessageFunc =
    std::function<void(const base::Context&, const MessageChannelSource&, const jsonrpc::Message&)>;
MessageChannelHandleFunc AdaptMessageChannelSourcedFrameHandler(SourcedMessageFunc f);

}  // namespace orveldaemon::transport
