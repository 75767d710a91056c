/*
 * Turns a CoordinatorConfig into a running volume coordinator. StartCoordinator chooses the volume
 * source and the root preparer, passes both with the runner dependencies to a new coordinator,
 * installs the remaining hooks through setters and calls Start last. The runner callbacks reach
 * back to the coordinator through a shared atomic slot, because the dependencies have to exist
 * before it does. Several lambdas hold the raw ledger pointer, so the DB has to outlive the
 * coordinator and its runners. BuildSubscriptionGate runs on its own beforehand; its result comes
 * in through config.subscription.
 */
#include "orvel-drive/client/cmd/orveldrive-core/coordinator_setup.h"

#include "base/text.h"
#include "orvel-drive/client/cmd/orveldrive-core/env.h"
#include "orvel-drive/client/core/coordinator/root_preparer.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/dao/initial_sync_run.h"
#include "orvel-drive/client/internal/store/dao/sync_failure.h"
#include "orvel-drive/client/internal/store/dao/volume_maintenance.h"
#include "orvel-drive/client/internal/store/db.h"
#include "orvel-drive/client/core/applier/download.h"
#include "base/sentinel.h"

namespace orveldrive::corecmd {
namespace {

// One sentinel covers both a missing proxy and a proxy without a snapshot, so a caller cannot tell
// the two apart.
const base::Error ErrNoDiscoverySnapshot = base::NewSentinel("desktop proxy discovery snapshot unavailable");

}  // namespace

// Answers from the status the proxy already holds and starts no discovery; RefreshVolumeDiscovery
// is the call that asks for one. The identity is ignored, so the list is that of whichever session
// the proxy serves.
base::Result<std::vector<coordinator::RemoteVolume>> ProxyVolumeClient::ListVolumes(const base::Context& ctx,
                                                                                    const coordinator::Identity&) {
  // Tested before the proxy, so a cancelled caller sees the context's error and not the sentinel
  // that leads to the bindings.
  if (ctx.Done()) return ctx.Err();
  if (!proxy_) return ErrNoDiscoverySnapshot;
  proxy::DiscoveryStatus st = proxy_->DiscoverySnapshotStatus();
  // The refusal has to be tested before has_snapshot. Otherwise a refused proxy without a snapshot
  // would report the sentinel and bring in the bindings, and one still holding an older snapshot
  // would go on listing its volumes.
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

// The return type has no room for an error, so a missing proxy shows as zero.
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
  // The flag decides, not the proxy: with remote_enabled and a null proxy the remote source is
  // still built, and its client fails each listing with the sentinel. The empty Identity does no
  // harm to the listing, since ProxyVolumeClient does not read it.
  if (remote_enabled) {
    return std::make_shared<coordinator::RemoteVolumeSource>(std::make_shared<ProxyVolumeClient>(std::move(proxy)),
                                                             coordinator::Identity{}, std::move(bindings), sync_root,
                                                             NowMs);
  }
  logs::Warnf("[core] {}=core-only: using local volume bindings (debug only)", kEnvMode);
  return std::make_shared<coordinator::LocalVolumeSource>(std::move(bindings), sync_root);
}

wiring::Deps BuildRunnerDeps(const CoordinatorConfig& config,
                             std::shared_ptr<std::atomic<coordinator::Coordinator*>> coord,
                             std::shared_ptr<coordinator::VolumeRootPreparer> preparer) {
  // Copied out of config so that the gate's lookup below captures the pointer itself. A captured
  // reference to config could dangle, because the lookup runs long after this function has
  // returned.
  store::DB* db = config.db;
  wiring::Deps d;
  d.DB = db;
  // Set even when the folder could not be made ready; that state travels separately in
  // ConflictRootReady.
  d.ConflictRootConfigured = true;
  d.ConflictRoot = config.conflict_root;
  d.ConflictRootReady = config.conflict_root_ready;
  d.Drive = config.drive;
  d.Policy = config.policy;
  d.UploadLimit = config.upload_limit;
  d.DownloadLimit = config.download_limit;
  d.TreeScanLimit = config.tree_scan_limit;
  d.InitialSyncRuns = true;
  // Without a download limiter there is nothing for the gate to wrap, and DownloadGate stays at
  // its default.
  if (config.download_limit) {
    d.DownloadGate = std::make_shared<applier::PriorityDownloadGate>(
        config.download_limit, [db](const std::string& run_id) -> std::optional<applier::InitialSyncRun> {
          // Reads the ledger on each call, so a changed priority or state counts from the next
          // lookup without rebuilding the gate. A failed read and a run in a state other than
          // running both give no entry, so such a run brings no priority of its own.
          auto run = dao::InitialSyncRunDAO(*db).Get(run_id);
          if (!run.ok() || run->State != dao::kInitialSyncRunning) return std::nullopt;
          return applier::InitialSyncRun{run->Priority, run->EnqueueSeq};
        });
  }
  d.Connectivity = config.connectivity;
  d.History = config.history;
  d.Metrics = config.metrics;
  d.ExcludedRoots = config.exclusions;
  d.SyncWorkMetrics = config.sync_work;
  d.ApplyProfile = config.apply_profile;
  // Only a positive duration replaces the default in wiring::Deps; zero leaves it as it is. The
  // cooldown below follows the same rule.
  if (base::Duration v = ReadDurationEnv(kEnvAuditInterval); v > base::Duration::zero()) {
    logs::Warnf("[core] {}={} (test-only fast audit interval)", kEnvAuditInterval, base::FormatDuration(v));
    d.AuditInterval = v;
  }
  if (base::Duration v = ReadDurationEnv(kEnvAuditCooldown); v > base::Duration::zero()) {
    logs::Warnf("[core] {}={} (test-only short audit cooldown)", kEnvAuditCooldown, base::FormatDuration(v));
    d.AuditCooldown = v;
  }
  // Tied to the mode and not to the pointer: a client put into the config in core-only mode is not
  // passed on.
  if (config.remote_enabled) d.PullClient = config.pull_client;
  // The std::string gives getenv a null-terminated name and lives until the full expression ends.
  // An unset variable reaches FakeUploaderFromEnv as a null pointer.
  d.Uploader = syncer::FakeUploaderFromEnv(std::getenv(std::string(kEnvFakeUpload).c_str()));
  d.RootPreparer = std::move(preparer);
  // The lambda shares ownership of the slot but not of the coordinator, and loads the pointer anew
  // on each call. It has no way to return an error, so a failed clear is only logged.
  d.OnInitialSyncRunCompleted = [coord](const model::InitialSyncRun& run) {
    coordinator::Coordinator* c = coord->load();
    if (!c) return;
    if (base::Error err = c->ClearInitialSyncPriorityForRun(run)) {
      logs::Warnf("[core] clear completed initial sync priority volume={} run={}: {}", run.VolumeID, run.RunID, err);
    }
  };
  // There is no run to pass here, so the entry to clear is named by volume, priority and
  // generation.
  d.OnInitialSyncRunNotNeeded = [coord](const std::string& volume_id, int64_t priority, const std::string& gen) {
    coordinator::Coordinator* c = coord->load();
    if (!c) return;
    if (base::Error err = c->ClearInitialSyncPriorityIfUnneeded(volume_id, priority, gen)) {
      logs::Warnf("[core] clear unused initial sync priority volume={}: {}", volume_id, err);
    }
  };
  return d;
}

std::optional<SubscriptionGate> BuildSubscriptionGate(store::DB* db, bool full_mode, const std::string& device_id,
                                                      const std::string& cookie, coordinator::Identity identity,
                                                      windowmetrics::Collector* metrics) {
  if (!full_mode || device_id.empty()) return std::nullopt;
  SubscriptionGate gate;
  // The same client object goes into the gate and into the source, so a cookie renewed through
  // gate.client also serves the source's requests. The base URL is taken once, when the gate is
  // built.
  gate.client = std::make_shared<coordinator::HTTPDeviceSubscriptionClient>(BackendBaseURL(), cookie, nullptr, metrics);
  gate.source = std::make_shared<coordinator::RemoteDeviceSubscriptionSource>(
      gate.client, coordinator::NewLedgerSubscriptionStore(db), identity, NowMs);
  base::Duration poll = ReadDurationEnv(kEnvSubscriptionPollInterval);
  // StartCoordinator passes this value on without testing it, so zero has to stand for no
  // override, and a negative reading becomes zero too.
  gate.poll_override = poll > base::Duration::zero() ? poll : base::Duration::zero();
  logs::Infof("[core] device subscription gate enabled (server-authoritative sync entitlement)");
  return gate;
}

base::Result<std::unique_ptr<coordinator::Coordinator>> StartCoordinator(const CoordinatorConfig& config,
                                                                        const base::Context& parent) {
  store::DB* db = config.db;
  // One bindings object is shared by the volume source and the root preparer.
  auto bindings = std::make_shared<coordinator::LedgerVolumeBindings>(db);
  std::shared_ptr<coordinator::VolumeSource> source =
      BuildVolumeSource(bindings, config.sync_root, config.remote_enabled, config.proxy);
  // Only a warning: the empty id still goes to the coordinator's constructor.
  if (config.injected_device_id.empty()) {
    logs::Warnf("[core] {} not set, will fall back to local/generated device_id (debug only)", kEnvDeviceID);
  }
  auto states = coordinator::NewLedgerRootStateStore(db);
  std::shared_ptr<coordinator::VolumeRootPreparer> preparer;
  // Account 0 is a valid owner while user 0 is not: user 7 with account 0 gets the archiving
  // preparer, user 0 with account 5 the plain one.
  if (config.user_id > 0 && config.account_id >= 0) {
    preparer = coordinator::NewArchivingVolumeRootPreparer(
        config.sync_root, bindings, states, coordinator::VolumeOwnerIdentity{config.user_id, config.account_id});
  } else {
    preparer = coordinator::NewVolumeRootPreparer(config.sync_root, bindings, states);
  }
  // Breaks a cycle: the runner factory needs its callbacks before the coordinator can be
  // constructed, and the callbacks need the coordinator. Until the store below they find null and
  // return.
  auto slot = std::make_shared<std::atomic<coordinator::Coordinator*>>(nullptr);
  auto coord = std::make_unique<coordinator::Coordinator>(
      coordinator::NewLedgerConfigStore(db), source,
      wiring::NewRunnerFactory(config.sync_root, BuildRunnerDeps(config, slot, preparer)), config.injected_device_id);
  // Has to come before Start. A runner that finished an initial sync while the slot was still null
  // would have its priority clear dropped without a log line.
  slot->store(coord.get());
  coord->SetFailureVolumeCleaner(
      [db](const std::vector<std::string>& ids) { return dao::SyncFailureDAO(*db).DeleteVolumesNotIn(ids); });
  coord->SetRuntimePolicy(config.policy);
  if (base::Duration d = ReadDurationEnv(kEnvVolumeRefreshInterval); d > base::Duration::zero()) {
    logs::Warnf("[core] {}={} (test-only fast volume refresh)", kEnvVolumeRefreshInterval, base::FormatDuration(d));
    coord->SetRefreshInterval(d);
  }
  coord->SetVolumeRenamer(coordinator::NewVolumeRenamer(db, config.sync_root, NowMs));
  coord->SetVolumeRootPreparer(preparer);
  coord->SetSyncRootGuard(config.sync_root);
  coord->SetVolumeSyncStateResetter(
      [db](const std::vector<std::string>& ids) { return dao::ResetVolumeSyncStates(*db, ids); });
  // NowMs is called inside the lambda, so each batch of changes carries its own time and not that
  // of the start.
  coord->SetInitialSyncRunChangeApplier(
      [db](const std::vector<model::InitialSyncRun>& updates, const std::vector<std::string>& cancel) {
        return dao::InitialSyncRunDAO(*db).ApplyControlChanges(updates, cancel, NowMs());
      });
  coord->SetVolumeReplacer(coordinator::NewVolumeReplacer(db, config.sync_root));
  // Absent collaborators are skipped rather than installed as null, which leaves the coordinator's
  // own defaults in force.
  if (config.subscription) {
    coord->SetDeviceSubscriptionSource(config.subscription->source, config.subscription->poll_override);
  }
  if (config.account_guard) coord->SetAccountSwitchGuard(config.account_guard);
  if (config.device_sync_baseline) coord->SetDeviceSyncBaselineFunc(config.device_sync_baseline);
  // Last on purpose, so that the first pass already sees each hook set above. On failure coord is
  // destroyed on return and the caller gets only the error.
  if (base::Error err = coord->Start(parent)) return err;
  return coord;
}

}  // namespace orveldrive::corecmd
