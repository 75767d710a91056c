// The entry's side of the volume coordinator: the volume client over the
// backend proxy, the choice of volume source by drive mode, and the first
// form of starting the coordinator with the collaborators that exist.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "orvel-drive/client/core/coordinator/coordinator.h"
#include "orvel-drive/client/core/coordinator/subscription.h"
#include "orvel-drive/client/core/coordinator/volume_source.h"
#include "orvel-drive/client/core/driveapi/driveapi.h"
#include "orvel-drive/client/core/syncer/pull_client.h"
#include "orvel-drive/client/core/syncer/upload.h"
#include "orvel-drive/client/core/syncexclude/syncexclude.h"
#include "orvel-drive/client/core/wiring/pipeline.h"
#include "orvel-drive/client/proxy/proxy.h"

namespace orveldrive::runtimepolicy {
class Store;
}
namespace orveldrive::store {
class DB;
}

namespace orveldrive::corecmd {

// The coordinator's volume client over the proxy's volume discovery: the
// owned volumes of its snapshot. Without a proxy, or before the proxy has
// a snapshot, every listing fails with "desktop proxy discovery snapshot
// unavailable" and the remote source falls back to the bindings; while the
// proxy's discovery is refused it fails with ErrRemoteAccessDenied.
class ProxyVolumeClient final : public coordinator::VolumeClient,
                                public coordinator::VolumeRefreshIntervalSource,
                                public coordinator::VolumeDiscoveryRefreshSource {
 public:
  explicit ProxyVolumeClient(std::shared_ptr<proxy::Proxy> proxy = nullptr) : proxy_(std::move(proxy)) {}
  base::Result<std::vector<coordinator::RemoteVolume>> ListVolumes(const base::Context& ctx,
                                                                   const coordinator::Identity& identity) override;
  base::Duration VolumeRefreshInterval() override;
  base::Error RefreshVolumeDiscovery(const base::Context& ctx) override;

 private:
  std::shared_ptr<proxy::Proxy> proxy_;
};

// Remote outside core-only mode, else the bindings as they are.
std::shared_ptr<coordinator::VolumeSource> BuildVolumeSource(
    std::shared_ptr<coordinator::LedgerVolumeBindings> bindings, const std::string& sync_root, bool remote_enabled,
    std::shared_ptr<proxy::Proxy> proxy = nullptr);

// The device subscription gate of full mode with the host's device id: the
// backend client (kept for new session cookies), the mirrored source and
// the poll interval override.
struct SubscriptionGate {
  std::shared_ptr<coordinator::HTTPDeviceSubscriptionClient> client;
  std::shared_ptr<coordinator::DeviceSubscriptionSource> source;
  base::Duration poll_override{};
};
// None in core-only mode or without a device id; then the device counts
// as subscribed. Logs the gate-enabled line when it builds one.
// The client reports its requests to metrics (may be null).
std::optional<SubscriptionGate> BuildSubscriptionGate(store::DB* db, bool full_mode, const std::string& device_id,
                                                      const std::string& cookie, coordinator::Identity identity,
                                                      windowmetrics::Collector* metrics);

struct CoordinatorConfig {
  store::DB* db = nullptr;
  std::string sync_root;
  std::shared_ptr<runtimepolicy::Store> policy;
  bool remote_enabled = false;
  std::shared_ptr<proxy::Proxy> proxy;  // absent in core-only mode
  std::string injected_device_id;  // DEVICE_ID
  int64_t user_id = 0;
  int64_t account_id = 0;
  // The gate (may be absent), the account switch check (may be absent) and
  // the update time of this device's subscription for the auto-enable rule.
  std::optional<SubscriptionGate> subscription;
  std::shared_ptr<coordinator::AccountSwitchGuard> account_guard;
  std::function<int64_t()> device_sync_baseline;

  // What every volume runner shares: the drive facade (bound once the
  // proxy runs), the conflict root, the limiters, connectivity and metric
  // collectors, the history writer and the exclusions.
  std::shared_ptr<driveapi::Client> drive;
  std::string conflict_root;
  bool conflict_root_ready = false;
  std::shared_ptr<ratelimit::Limiter> upload_limit, download_limit, tree_scan_limit;
  std::shared_ptr<connectivity::Tracker> connectivity;
  std::shared_ptr<windowmetrics::Collector> metrics;
  std::shared_ptr<syncwork::Registry> sync_work;
  std::shared_ptr<applyprofile::Collector> apply_profile;
  std::shared_ptr<syncer::SyncHistorySink> history;
  std::shared_ptr<syncexclude::Registry> exclusions;
  std::shared_ptr<syncer::PullClient> pull_client;  // full mode only
};

// The shared dependencies of every volume runner as the coordinator's
// start fills them: the change-feed client only in full mode, the priority
// download gate over the download limit, the test-only audit durations and
// fake uploader from the environment, and the two initial-sync callbacks
// into the coordinator (which do nothing until coord is set).
wiring::Deps BuildRunnerDeps(const CoordinatorConfig& config,
                             std::shared_ptr<std::atomic<coordinator::Coordinator*>> coord,
                             std::shared_ptr<coordinator::VolumeRootPreparer> preparer);

// Builds the coordinator, installs the failure cleaner, the runtime
// policy, the refresh override (ORVEL_DRIVE_VOLUME_REFRESH_INTERVAL), the
// folder renamer, the root preparer (archiving with a user id above 0 and
// an account id of 0 or more), the sync root guard, the sync-state
// resetter, the initial-sync run changes and the replacer of superseded
// volumes, and starts it under parent.
base::Result<std::unique_ptr<coordinator::Coordinator>> StartCoordinator(const CoordinatorConfig& config,
                                                                        const base::Context& parent);

}  // namespace orveldrive::corecmd
