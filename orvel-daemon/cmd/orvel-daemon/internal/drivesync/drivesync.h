// The drive bridge: answers the gateway methods "drive/getvolumesyncstatus"
// and "drive/setvolumesync" by calling the drive core's loopback JSON-RPC
// endpoint, whose port the desktop host writes into a runtime file under
// the user's home (~/.orvel/desktop/runtime.json, or runtime.beta.json for
// a "ppe_" environment named in the request's _meta.orvelEnv).
//
// The runtime file is read again for every request, so a drive core that
// restarted on another port is found at once. Every call opens a fresh
// loopback connection (no reuse, no redirects) and is bounded by 1 s; a
// status request or a disable is bounded by 1 s as a whole, an enable
// (device status, device switch, volume switch) by 3 s.
//
// Only malformed parameters become a JSON-RPC error (-32602); every failure
// of the drive core is a normal result {ok: false, error {code, message,
// retriable, ...}}, so a caller tells "not running" (DRIVE_UNAVAILABLE,
// retriable) from "refused" (DRIVE_REQUEST_FAILED with the remote fields).
//
//   auto paths = drivesync::PathsForHome("");
//   auto svc = drivesync::NewService(paths.ok() ? *paths : drivesync::Paths{}, logging::DefaultLogger());
//   BASE_RETURN_IF_ERROR(drivesync::Register(svc, &dispatcher));
//
// Thread safety: a Service holds no mutable state; handlers of concurrent
// requests run side by side.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/config/environment.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/dispatch/dispatch.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/logging/logging.h"

namespace orveldaemon::drivesync {

struct Paths {
  std::string runtime_file;       // <home>/.orvel/desktop/runtime.json
  std::string beta_runtime_file;  // <home>/.orvel/desktop/runtime.beta.json
};

// The runtime file paths under home_override, or under env's home
// directory when the override is empty.
base::Result<Paths> PathsForHome(std::string_view home_override,
                                 const config::Environment& env = config::ProcessEnvironment());

class CoreClient;

class Service {
 public:
  // call_timeout bounds each call (and a status request or a disable as a
  // whole; an enable gets three times as long).
  Service(const Paths& paths, std::shared_ptr<logging::Logger> logger,
          base::Duration call_timeout = std::chrono::seconds(1));
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The two handlers, as the dispatcher calls them.
  base::Result<dispatch::Value> VolumeSyncStatus(const base::Context& ctx, const dispatch::Message& msg) const;
  base::Result<dispatch::Value> SetVolumeSync(const base::Context& ctx, const dispatch::Message& msg) const;

 private:
  struct Choice {
    const CoreClient* client;
    bool path_resolved;
  };
  Choice ClientFor(const std::string& orvel_env) const;

  std::unique_ptr<CoreClient> client_;
  std::unique_ptr<CoreClient> beta_client_;
  std::shared_ptr<logging::Logger> logger_;  // never null
};

// The drive core port a desktop runtime file names ({"drive":{"port":N}}),
// or the unavailable error with its reason; read fresh on every call.
base::Result<int> ReadRuntimePort(const base::Context& ctx, const std::string& path);

// A service over the two runtime files; a null logger means the process
// default logger.
std::shared_ptr<Service> NewService(const Paths& paths, std::shared_ptr<logging::Logger> logger,
                                    base::Duration call_timeout = std::chrono::seconds(1));

// Registers both methods; "drivesync: nil dispatcher" without one.
base::Error Register(const std::shared_ptr<Service>& service, dispatch::Dispatcher* dispatcher);

}  // namespace orveldaemon::drivesync
