#include "orvel-daemon/cmd/orvel-daemon/internal/run/mcp_services.h"

#include "orvel-daemon/cmd/orvel-daemon/internal/mcp/request_service.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/mcp/stream_service.h"
#include "orvel-daemon/internal/plugin/requestpool/requestpool.h"

namespace orveldaemon::run {
namespace {

namespace rp = plugin::requestpool;

class Streams final : public StreamService {
 public:
  explicit Streams(std::shared_ptr<mcpservice::StreamService> s) : s_(std::move(s)) {}
  base::Error Register(dispatch::Dispatcher& d) override { return s_->Register(&d); }
  base::Error AttachGeneration(const std::string& source, std::shared_ptr<dispatch::Sender> sender,
                               std::function<void()> retire) override {
    return s_->AttachGeneration(source, std::move(sender), std::move(retire));
  }
  base::Error DetachGeneration(const base::Context& ctx, const std::string& source) override {
    return s_->DetachGeneration(ctx, source);
  }
  base::Error Close(const base::Context& ctx) override { return s_->Close(ctx); }

 private:
  std::shared_ptr<mcpservice::StreamService> s_;
};

class Requests final : public RequestService {
 public:
  explicit Requests(std::shared_ptr<mcpservice::RequestService> s) : s_(std::move(s)) {}
  base::Error Register(dispatch::Dispatcher& d) override { return s_->Register(&d); }
  base::Error AttachGeneration(const std::string& source) override { return s_->AttachGeneration(source); }
  base::Error DetachGeneration(const base::Context& ctx, const std::string& source) override {
    return s_->DetachGeneration(ctx, source);
  }
  base::Error Close(const base::Context& ctx) override { return s_->Close(ctx); }

 private:
  std::shared_ptr<mcpservice::RequestService> s_;
};

}  // namespace

base::Result<std::shared_ptr<StreamService>> NewMCPStreamService(std::shared_ptr<plugin::InstanceQuota> quota,
                                                                 const ServiceInputs& inputs) {
  BASE_TRY(std::shared_ptr<mcpservice::StreamService> s,
           mcpservice::StreamService::NewWithQuota(std::move(quota), inputs.filesystem_mode, inputs.host_env));
  return std::shared_ptr<StreamService>(std::make_shared<Streams>(std::move(s)));
}

base::Result<std::shared_ptr<RequestService>> NewMCPRequestService(std::shared_ptr<plugin::InstanceQuota> quota,
                                                                   const ServiceInputs& inputs,
                                                                   const std::string& version) {
  rp::StdioBackendOptions bo;
  bo.ClientName = "orvel-daemon";
  bo.ClientVersion = version;
  BASE_TRY(std::shared_ptr<rp::StdioBackend> backend, rp::StdioBackend::New(std::move(bo)));
  BASE_TRY(std::shared_ptr<rp::InstanceQuota> shared, rp::SharedInstanceQuota(std::move(quota)));
  rp::ManagerOptions mo;
  mo.backend = std::move(backend);
  mo.quota = std::move(shared);
  BASE_TRY(std::shared_ptr<rp::Manager> manager, rp::Manager::New(std::move(mo)));
  BASE_TRY(std::shared_ptr<mcpservice::RequestService> s,
           mcpservice::RequestService::New(std::move(manager), inputs.filesystem_mode, inputs.host_env));
  return std::shared_ptr<RequestService>(std::make_shared<Requests>(std::move(s)));
}

}  // namespace orveldaemon::run
