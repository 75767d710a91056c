// The in-process backend proxy of the drive core: everything between the
// sync engine and the backend and object storage. It owns the effective
// configuration, the backend API client, the volume manager (one runtime
// and credential per mounted volume), the view-rule resolver, the mount
// router, the access-policy store, the change and request-metric
// reporters, the logical object service handed to the drive facade and
// the S3 front over the mounted volumes (built, never bound).
//
// New does the first volume discovery and mounts every listed volume. When
// that first listing fails (the backend is unreachable, the user is
// offline) the proxy is still built, without a discovery snapshot: the
// coordinator then sees "desktop proxy discovery snapshot unavailable" and
// syncs from its stored bindings, and the discovery task mounts the volumes
// on its first successful refresh. Configuration errors stay fatal.
//
// Git-directory nodes of the mounted volumes get local repositories below
// the local git root through the git bind worker: one task, started once
// the first mount pass has succeeded, that reconciles at once and again
// whenever node attributes were reloaded or the mounts changed, skipping a
// snapshot equal to the last one reconciled successfully.
//
// StartBackground starts eight tasks (configuration, both reporters, change
// flush, view rules and node attributes, credentials, access policy,
// discovery) that run until its context ends. The proxy's destructor waits
// for them, so that context must end before the proxy goes (the git bind
// worker, started by New, is ended by the destructor itself).
//
// Thread safety: every public member may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/proxy/apiclient/types.h"
#include "orvel-drive/client/proxy/config.h"
#include "orvel-drive/client/proxy/gitbinds.h"
#include "orvel-drive/client/proxy/metricreporter/types.h"

namespace orveldrive::apiclient {
class Client;
}
namespace orveldrive::accesspolicy {
class Store;
}
namespace orveldrive::api {
class Service;
}
namespace orveldrive::metricreporter {
class Reporter;
}
namespace orveldrive::reporter {
class Reporter;
}
namespace orveldrive::gitbind {
class Reconciler;
class Worker;
}  // namespace orveldrive::gitbind
namespace orveldrive::s3 {
class Server;
}
namespace orveldrive::volumemanager {
class Manager;
struct VolumeRuntime;
}  // namespace orveldrive::volumemanager

namespace orveldrive::proxy {

class MountRouter;

using NodeAttrsPtr = std::shared_ptr<const std::map<std::string, std::map<std::string, std::string>>>;

// What tests and embedders may change about how the proxy runs.
struct Options {
  // The clock of the background tasks' waits; null: the system clock.
  base::Clock* clock = nullptr;
  // The local folders of the volumes that have one (the ledger's volume
  // bindings), by volume id, read at each git bind reconcile; null: none.
  std::function<base::Result<std::map<int64_t, std::string>>()> volume_folders;
};

// One discovery snapshot as the coordinator reads it.
struct DiscoveryStatus {
  apiclient::VolumeList volumes;  // empty without a snapshot
  bool has_snapshot = false;
  bool access_denied = false;
};

// The mount name of a listed volume: its name as listed ("volume-<id>"
// when empty), under "shared/" when subscribed.
std::string VolumeMountPath(const apiclient::Volume& v, bool subscribed);

// Deep copy (readable prefixes included).
apiclient::VolumeList CloneVolumeList(const apiclient::VolumeList& list);

// The key prefixes under which the router finds a volume: the listed
// prefix, the runtime's prefix and its credential's prefix, trimmed of
// white space and "/", empty ones and repeats dropped, in that order.
std::vector<std::string> RoutePrefixes(const volumemanager::VolumeRuntime& rt, std::string_view listed_prefix);

class Proxy {
 public:
  // Validates cfg (after its defaults), builds every component and does
  // the first discovery. Fails only on a configuration error.
  static base::Result<std::unique_ptr<Proxy>> New(const base::Context& ctx, Config cfg, Options opts = {});
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Starts the background tasks; returns at once. Call once.
  void StartBackground(const base::Context& ctx);
  // Shutdown flush: change events first, then request metrics.
  void Flush(const base::Context& ctx);
  void UpdateCookie(std::string cookie);

  // The logical object service for the drive facade.
  std::shared_ptr<api::Service> API() const { return api_; }
  std::shared_ptr<s3::Server> S3() const { return s3_; }

  // Volume discovery for the coordinator.
  DiscoveryStatus DiscoverySnapshotStatus() const;
  base::Duration DiscoveryRefreshInterval() const;
  // Lists the volumes and brings the mounts in step; one at a time.
  base::Error RefreshDiscovery(const base::Context& ctx);

  // For the drive facade.
  std::optional<std::string> VolumeName(int64_t volume_id) const;
  std::optional<std::string> ObjectKeyToLogical(int64_t volume_id, std::string_view object_key) const;

  // Git-directory nodes. One reconcile of the wanted repositories now
  // (serialised with the worker's); the nodes as the drive core's git-root
  // loop reads them, and how often it reads them.
  base::Error RefreshGitBinds(const base::Context& ctx);
  std::vector<resolver::GitRoot> GitRootsSnapshot() const;
  base::Duration GitRootsRefreshInterval() const;

  // The effective configuration, copied.
  Config SnapshotConfig() const;
  // The highest credential-refresh generation carried out.
  int64_t HandledStsTokenRefreshGeneration() const;

 private:
  Proxy(Config cfg, bool cloud, base::Clock& clock);

  base::Error AutoMount(const base::Context& ctx);
  base::Error RefreshDiscoveryLocked(const base::Context& ctx);
  base::Result<apiclient::ListUserNodeAttrSnapshotsResult> LoadNodeAttrSnapshots(const base::Context& ctx,
                                                                                 bool include_subscribed);
  base::Error MountVolume(const base::Context& ctx, const apiclient::Volume& v, bool subscribed,
                          std::set<std::string>& taken, const apiclient::ListUserNodeAttrSnapshotsResult* attrs);
  base::Error RegisterMount(const base::Context& ctx, const std::string& mount_path,
                            const volumemanager::VolumeRuntime& rt, const std::string& listed_prefix, bool subscribed,
                            NodeAttrsPtr attrs);
  std::string UnmountVolume(int64_t volume_id);
  void PublishDiscoverySnapshot(const apiclient::VolumeList& list);
  void RecordDiscoveryFailure(const base::Error& err);

  void ReportLifecycle(base::Time started, metricreporter::LifecycleStage stage, std::optional<int64_t> volume_id,
                       const base::Error& err);

  void ApplyProxyConfig(const apiclient::ProxyConfig& server);
  base::Error ApplyStsTokenRefreshGeneration(const base::Context& ctx, int64_t generation);
  base::Error RefreshMountedUserCredential(const base::Context& ctx);
  base::Error RefreshMountedUserCredentialObserved(const base::Context& ctx);
  void RefreshResolverSnapshots(const base::Context& ctx);
  void ReconcileMounts(const base::Context& ctx);
  void StartGitBindWorker();
  void RequestGitBindReconcile();
  base::Error ReconcileGitBindsObserved(const base::Context& ctx);

  // Runs fn as a tracked background task (crashes logged, not restarted).
  void Spawn(const base::Context& ctx, std::function<void()> fn);
  void Periodic(const base::Context& ctx, std::function<base::Duration(const Config&)> interval,
                std::function<void()> tick);
  void ConfigRefreshLoop(const base::Context& ctx);

  mutable std::shared_mutex cfg_mu_;
  Config cfg_;
  const bool cloud_;
  base::Clock& clock_;

  mutable std::shared_mutex discovery_mu_;
  apiclient::VolumeList discovery_;
  bool has_discovery_ = false;
  bool discovery_access_denied_ = false;
  std::mutex discovery_refresh_mu_;

  mutable std::mutex sts_refresh_mu_;
  int64_t handled_sts_generation_ = 0;

  std::shared_ptr<apiclient::Client> api_client_;
  std::shared_ptr<volumemanager::Manager> vm_;
  std::shared_ptr<resolver::Resolver> resolver_;
  std::shared_ptr<MountRouter> router_;
  std::shared_ptr<accesspolicy::Store> policy_store_;
  std::shared_ptr<metricreporter::Reporter> metric_rep_;
  std::shared_ptr<reporter::Reporter> rep_;
  std::shared_ptr<api::Service> api_;
  std::shared_ptr<s3::Server> s3_;

  // The git bind worker's scope: the constructor's context, ended by the
  // destructor.
  base::Context git_ctx_ = base::Context::Background();
  base::CancelFunc git_cancel_;
  std::function<base::Result<std::map<int64_t, std::string>>()> volume_folders_;
  std::shared_ptr<gitbind::Reconciler> git_binds_;
  std::mutex git_bind_mu_;  // guards git_bind_worker_
  std::shared_ptr<gitbind::Worker> git_bind_worker_;
  GitBindSnapshots git_snapshots_;

  // Background tasks still running; the destructor waits for zero.
  std::mutex tasks_mu_;
  std::condition_variable tasks_done_;
  int tasks_ = 0;
};

}  // namespace orveldrive::proxy
