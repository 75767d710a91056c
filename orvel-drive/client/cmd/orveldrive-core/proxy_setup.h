// The entry's side of the backend proxy: starting it in full mode with the
// drive core's overrides, and the views of it that the rest of start-up
// takes (session cookies; the volume client lives in coordinator_setup).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "orvel-drive/client/cmd/orveldrive-core/session_targets.h"
#include "orvel-drive/client/core/driveapi/driveapi.h"
#include "orvel-drive/client/proxy/proxy.h"

namespace orveldrive::runtimepolicy {
class Store;
}
namespace orveldrive::store {
class DB;
}

namespace orveldrive::corecmd {

struct ProxyStartConfig {
  std::string device_id;                         // the resolved one
  std::string cookie;                            // the cookie store's current cookie
  std::string sync_root;                         // the git local root
  std::shared_ptr<runtimepolicy::Store> policy;  // the HEAD time-out source
  store::DB* ledger = nullptr;                   // its volume bindings name the volumes' folders
};

// The folders of the volumes bound in the ledger, by volume id, read anew
// on each call (bindings without a numeric id or a folder left out).
std::function<base::Result<std::map<int64_t, std::string>>()> VolumeFoldersFromLedger(store::DB* ledger);

// The proxy's configuration: its own environment without upstream headers,
// then the backend base URL, USER_ID, ACCOUNT_ID and the given values.
proxy::Config ProxyConfigFor(const ProxyStartConfig& config);

// No proxy and no error in core-only mode. Otherwise validates, builds the
// proxy under workers (the process-wide background scope) and starts its
// background tasks; a configuration error is returned.
base::Result<std::shared_ptr<proxy::Proxy>> StartProxy(const base::Context& workers, const ProxyStartConfig& config);

// Binds the proxy's mount names, key-to-path mapping and object service
// into the drive facade.
void BindProxy(driveapi::Client& drive, std::shared_ptr<proxy::Proxy> p);

// The proxy as the session targets see it.
std::shared_ptr<ProxyCookieClients> ProxyCookies(std::shared_ptr<proxy::Proxy> p);

}  // namespace orveldrive::corecmd
