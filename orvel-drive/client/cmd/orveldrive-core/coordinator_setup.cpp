#include "orvel-drive/client/cmd/orveldrive-core/coordinator_setup.h"

#include "base/text.h"
#include "orvel-drive/client/cmd/orveldrive-core/env.h"
#include "orvel-drive/client/core/coordinator/root_preparer.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/dao/initial_sync_run.h"
#include "orvel-drive/client/internal/store/dao/sync_failure.h"
#include "orvel-drive/client/internal/store/dao/volume_maintenance.h"
#include "orvel-drive/client/internal/store/db.h"

namespace orveldrive::corecmd {
namespace {

const base::Error ErrNoDiscoverySnapshot = base::NewError("desktop proxy discovery snapshot unavailable");
const base::Error ErrPipelineNotBuilt = base::NewError("wiring: volume pipeline not built");

}  // namespace

base::Result<std::vector<coordinator::RemoteVolume>> ProxyVolumeClient::ListVolumes(const base::Context& ctx,
                                                                                    const coordinator::Identity&) {
  if (ctx.Done()) return ctx.Err();
  if (!proxy_) return ErrNoDiscoverySnapshot;
  proxy::DiscoveryStatus st = proxy_->DiscoverySnapshotStatus();
  if (st.access_denied) return coordinator::ErrRemoteAccessDenied;
  if (!st.has_snapshot) return ErrNoDiscoverySnapshot;
  std::vector<coordinator::RemoteVolume> out;
  out.reserve(st.volumes.Owned.size());
  for (const auto& v : st.volumes.Owned) {
    out.push_back({.VolumeID = v.VolumeID,
                   .Name = v.Name,
                   .TenantID = v.TenantID,
                   .AccountID = v.AccountID,
                   .PrefixPath = v.PrefixPath,
                   .BusinessLine = v.BusinessLine,
                   .RuleVersion = v.RuleVersion,
                   .CreatedAtMs = v.CreatedAtMs});
  }
  return out;
}

base::Duration ProxyVolumeClient::VolumeRefreshInterval() {
  return proxy_ ? proxy_->DiscoveryRefreshInterval() : base::Duration::zero();
}

base::Error ProxyVolumeClient::RefreshVolumeDiscovery(const base::Context& ctx) {
  if (!proxy_) return ErrNoDiscoverySnapshot;
  return proxy_->RefreshDiscovery(ctx);
}

std::shared_ptr<coordinator::VolumeSource> BuildVolumeSource(
    std::shared_ptr<coordinator::LedgerVolumeBindings> bindings, const std::string& sync_root, bool remote_enabled,
    std::shared_ptr<proxy::Proxy> proxy) {
  if (remote_enabled) {
    return std::make_shared<coordinator::RemoteVolumeSource>(std::make_shared<ProxyVolumeClient>(std::move(proxy)),
                                                             coordinator::Identity{}, std::move(bindings), sync_root,
                                                             NowMs);
  }
  logs::Warnf("[core] {}=core-only: using local volume bindings (debug only)", kEnvMode);
  return std::make_shared<coordinator::LocalVolumeSource>(std::move(bindings), sync_root);
}

coordinator::RunnerFactory NewRunnerFactory() {
  return [](const coordinator::VolumeInfo&, const std::string&) -> base::Result<std::shared_ptr<coordinator::VolumeRunner>> {
    return ErrPipelineNotBuilt;
  };
}

std::optional<SubscriptionGate> BuildSubscriptionGate(store::DB* db, bool full_mode, const std::string& device_id,
                                                      const std::string& cookie, coordinator::Identity identity) {
  if (!full_mode || device_id.empty()) return std::nullopt;
  SubscriptionGate gate;
  gate.client = std::make_shared<coordinator::HTTPDeviceSubscriptionClient>(BackendBaseURL(), cookie, nullptr, nullptr);
  gate.source = std::make_shared<coordinator::RemoteDeviceSubscriptionSource>(
      gate.client, coordinator::NewLedgerSubscriptionStore(db), identity, NowMs);
  base::Duration poll = ReadDurationEnv(kEnvSubscriptionPollInterval);
  gate.poll_override = poll > base::Duration::zero() ? poll : base::Duration::zero();
  logs::Infof("[core] device subscription gate enabled (server-authoritative sync entitlement)");
  return gate;
}

base::Result<std::unique_ptr<coordinator::Coordinator>> StartCoordinator(const CoordinatorConfig& config,
                                                                        const base::Context& parent) {
  store::DB* db = config.db;
  auto bindings = std::make_shared<coordinator::LedgerVolumeBindings>(db);
  std::shared_ptr<coordinator::VolumeSource> source =
      BuildVolumeSource(bindings, config.sync_root, config.remote_enabled, config.proxy);
  if (config.injected_device_id.empty()) {
    logs::Warnf("[core] {} not set, will fall back to local/generated device_id (debug only)", kEnvDeviceID);
  }
  auto coord = std::make_unique<coordinator::Coordinator>(coordinator::NewLedgerConfigStore(db), source,
                                                          NewRunnerFactory(), config.injected_device_id);
  coord->SetFailureVolumeCleaner(
      [db](const std::vector<std::string>& ids) { return dao::SyncFailureDAO(*db).DeleteVolumesNotIn(ids); });
  coord->SetRuntimePolicy(config.policy);
  if (base::Duration d = ReadDurationEnv(kEnvVolumeRefreshInterval); d > base::Duration::zero()) {
    logs::Warnf("[core] {}={} (test-only fast volume refresh)", kEnvVolumeRefreshInterval, base::FormatDuration(d));
    coord->SetRefreshInterval(d);
  }
  coord->SetVolumeRenamer(coordinator::NewVolumeRenamer(db, config.sync_root, NowMs));
  auto states = coordinator::NewLedgerRootStateStore(db);
  if (config.user_id > 0 && config.account_id >= 0) {
    coord->SetVolumeRootPreparer(coordinator::NewArchivingVolumeRootPreparer(
        config.sync_root, bindings, states, coordinator::VolumeOwnerIdentity{config.user_id, config.account_id}));
  } else {
    coord->SetVolumeRootPreparer(coordinator::NewVolumeRootPreparer(config.sync_root, bindings, states));
  }
  coord->SetSyncRootGuard(config.sync_root);
  coord->SetVolumeSyncStateResetter(
      [db](const std::vector<std::string>& ids) { return dao::ResetVolumeSyncStates(*db, ids); });
  coord->SetInitialSyncRunChangeApplier(
      [db](const std::vector<model::InitialSyncRun>& updates, const std::vector<std::string>& cancel) {
        return dao::InitialSyncRunDAO(*db).ApplyControlChanges(updates, cancel, NowMs());
      });
  coord->SetVolumeReplacer(coordinator::NewVolumeReplacer(db, config.sync_root));
  if (config.subscription) {
    coord->SetDeviceSubscriptionSource(config.subscription->source, config.subscription->poll_override);
  }
  if (config.account_guard) coord->SetAccountSwitchGuard(config.account_guard);
  if (config.device_sync_baseline) coord->SetDeviceSyncBaselineFunc(config.device_sync_baseline);
  if (base::Error err = coord->Start(parent)) return err;
  return coord;
}

}  // namespace orveldrive::corecmd
