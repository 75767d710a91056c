// The HTTP side of the endpoint.
#include "orvel-drive/client/core/rpc/rpc.h"

namespace orveldrive::rpc {

struct Server::Impl {};

Server::Server(Config cfg, std::shared_ptr<HealthProbe> probe, base::Clock* clock)
    : cfg_(cfg), probe_(std::move(probe)), clock_(clock ? clock : &base::SystemClock()) {}
Server::~Server() = default;

void Server::Register(std::string method, Handler handler) { methods_[std::move(method)] = std::move(handler); }
bool Server::HasMethod(std::string_view method) const { return methods_.find(method) != methods_.end(); }
base::Error Server::Start() { return base::NewError("rpc: not yet serving"); }
std::string Server::Addr() const { return ""; }
base::Error Server::Shutdown(const base::Context&) { return {}; }

}  // namespace orveldrive::rpc
