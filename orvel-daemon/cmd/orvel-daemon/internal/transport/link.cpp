#include "orvel-daemon/cmd/orvel-daemon/internal/transport/link.h"

#include "orvel-daemon/cmd/orvel-daemon/internal/transport/conn.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/transport/handshake.h"

namespace orveldaemon::transport {
namespace {

class NetworkGeneration final : public ChannelGeneration {
 public:
  explicit NetworkGeneration(std::shared_ptr<MessageChannelGeneration> gen)
      : gen_(std::move(gen)), sender_(std::make_shared<MessageChannelFrameSender>(gen_)) {}
  const MessageChannelSource& Source() const override { return gen_->Source(); }
  std::optional<messagechannel::Limits> SendLimits() const override { return gen_->SendLimits(); }
  base::Error BindPeerReceiveLimits(const messagechannel::Limits& peer, int protocol_version) override {
    return gen_->BindPeerReceiveLimits(peer, protocol_version);
  }
  base::Error Receive(const base::Context& ctx, std::string_view fragment) override {
    return gen_->Receive(ctx, fragment);
  }
  base::Error Close(const base::Context& ctx) override { return gen_->Close(ctx); }
  std::shared_ptr<dispatch::Sender> FrameSender() override { return sender_; }

 private:
  std::shared_ptr<MessageChannelGeneration> gen_;
  std::shared_ptr<MessageChannelFrameSender> sender_;
};

class NetworkDeps final : public ChannelDeps {
 public:
  explicit NetworkDeps(std::shared_ptr<MessageChannelDeps> deps) : deps_(std::move(deps)) {}
  messagechannel::ReceiveLimits ReceiveLimits() const override { return deps_->ReceiveLimits(); }
  base::Result<std::shared_ptr<ChannelGeneration>> NewGeneration(const MessageChannelIdentity& id,
                                                                 FragmentSendFunc send,
                                                                 MessageChannelHandleFunc handle) override {
    BASE_TRY(auto gen, deps_->NewGeneration(id, std::move(send), std::move(handle)));
    return std::shared_ptr<ChannelGeneration>(std::make_shared<NetworkGeneration>(std::move(gen)));
  }

 private:
  std::shared_ptr<MessageChannelDeps> deps_;
};

class Network final : public GatewayLink {
 public:
  base::Result<std::shared_ptr<GatewayConn>> Dial(const base::Context& ctx, const Options& opts) override {
    BASE_TRY(auto conn, Conn::Dial(ctx, opts));
    return std::shared_ptr<GatewayConn>(std::move(conn));
  }
  bool IsAuthenticationError(const base::Error& err) const override { return transport::IsAuthenticationError(err); }
  base::Result<std::shared_ptr<ChannelDeps>> NewChannelDeps(const MessageChannelConfig& cfg) override {
    BASE_TRY(auto deps, NewMessageChannelDeps(cfg));
    return std::shared_ptr<ChannelDeps>(std::make_shared<NetworkDeps>(std::move(deps)));
  }
};

}  // namespace

std::shared_ptr<GatewayLink> NetworkLink() { return std::make_shared<Network>(); }

}  // namespace orveldaemon::transport
