#include "orvel-daemon/cmd/orvel-daemon/internal/run/tunnels.h"

#include "orvel-daemon/cmd/orvel-daemon/internal/tunnel/tunnel.h"
#include "orvel-daemon/internal/plugin/opaque_backend.h"
#include "orvel-daemon/internal/plugin/opaque_stream.h"
#include "orvel-daemon/internal/plugin/quota.h"

namespace orveldaemon::run {

namespace {

class ReverseTunnels final : public TunnelService {
 public:
  ReverseTunnels(std::shared_ptr<daemontunnel::Service> service, std::shared_ptr<plugin::OpaqueStreamManager> raw)
      : service_(std::move(service)), raw_(std::move(raw)) {}
  base::Error Register(dispatch::Dispatcher& d) override { return service_->Register(&d); }
  std::vector<std::string> ChannelTypes() const override { return service_->manager()->ChannelTypes(); }
  base::Error DetachGeneration(const base::Context& ctx, const std::string& source) override {
    return service_->DetachGeneration(ctx, source);
  }
  base::Error Close(const base::Context& ctx) override { return service_->Close(ctx); }
  base::Error CloseRawStreams(const base::Context& ctx) override { return raw_->Close(ctx); }

 private:
  std::shared_ptr<daemontunnel::Service> service_;
  std::shared_ptr<plugin::OpaqueStreamManager> raw_;
};

}  // namespace

base::Result<std::shared_ptr<TunnelService>> NewReverseTunnels(const TunnelInputs& in) {
  BASE_TRY(auto dialer, daemontunnel::ReverseWSSDialer::New({.base_url = in.tunnel_http_base,
                                                             .extra_headers = daemontunnel::RoutingHeaders(in.env_flag),
                                                             .extra_ca_pem = in.extra_ca_pem}));
  std::shared_ptr<plugin::InstanceQuota> quota = in.quota;
  if (!quota) {
    BASE_TRY(quota, plugin::InstanceQuota::New(0));
  }
  BASE_TRY(auto backend, plugin::RawOpaqueStdioBackend::New({}));
  BASE_TRY(auto raw, plugin::OpaqueStreamManager::New({.backend = backend, .quota = quota}));
  BASE_TRY(auto mcp, daemontunnel::MCPStdioOpener::New({.owner = daemontunnel::NewOpaqueOwnerAdapter(raw),
                                                        .filesystem_mode = in.filesystem_mode,
                                                        .host_env = in.host_env}));
  daemontunnel::ManagerOptions mo;
  mo.openers = {std::make_shared<daemontunnel::SocketTCPOpener>(
                    daemontunnel::RuntimeFilePorts(in.daemon_runtime_file, in.desktop_runtime_files)),
                std::make_shared<daemontunnel::SocketUnixOpener>(), mcp};
  mo.advertised_channel_types = kTunnelChannelTypes;
  mo.dialer = dialer;
  BASE_TRY(auto manager, daemontunnel::Manager::New(std::move(mo)));
  BASE_TRY(auto service, daemontunnel::Service::New(manager));
  return std::shared_ptr<TunnelService>(std::make_shared<ReverseTunnels>(service, raw));
}

}  // namespace orveldaemon::run
