// The MCP stream and request services as the daemon's start-up builds
// them: the stream service over the client stream manager, and the request
// service over a request pool of its own, both counting their plugin
// processes against the one daemon-wide quota.
//
// Thread safety: as the services they wrap.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/run/daemon.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/run/services.h"
#include "orvel-daemon/internal/plugin/quota.h"

namespace orveldaemon::run {

base::Result<std::shared_ptr<StreamService>> NewMCPStreamService(std::shared_ptr<plugin::InstanceQuota> quota,
                                                                 const ServiceInputs& inputs);
// The pool's servers are told the daemon's version as the client version.
base::Result<std::shared_ptr<RequestService>> NewMCPRequestService(std::shared_ptr<plugin::InstanceQuota> quota,
                                                                   const ServiceInputs& inputs,
                                                                   const std::string& version);

}  // namespace orveldaemon::run
