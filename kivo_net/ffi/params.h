// The engine's two parameter objects built from the host's records: the
// engine-extension parameters (identity, configuration-service hosts and
// domains) and the engine parameters (switches, paths, JSON options and the
// embedded root store). The setter order is part of the engine contract.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "kivo_net/kivo_net.h"
#include "platform/halvane/halvane.h"

namespace kivo_net::ffi {

struct TarvexParamsDeleter {
  void operator()(Cronet_TarvexParamsPtr p) const { Cronet_TarvexParams_Destroy(p); }
};
using TarvexParams = std::unique_ptr<Cronet_TarvexParams, TarvexParamsDeleter>;
struct EngineParamsDeleter {
  void operator()(Cronet_EngineParamsPtr p) const { Cronet_EngineParams_Destroy(p); }
};
using EngineParams = std::unique_ptr<Cronet_EngineParams, EngineParamsDeleter>;

// The built-in domain configuration used when the host gives none.
extern const char kDefaultDomainJson[];

// Checks the required members (in order: domain_httpdns, domain_netlog,
// app_id, device_id, zelk_host_first; "<name> is required") and builds the
// object. An empty domain_httpdns or domain_netlog is an internal failure:
// it throws, after releasing what it built.
base::Result<TarvexParams> BuildTarvexParams(const TarvexParamsConfig& config);

// Builds the engine parameters from the init record and the extension
// object (may be null).
EngineParams BuildEngineParams(const InitConfig& config, Cronet_TarvexParamsPtr tarvex);

}  // namespace kivo_net::ffi
