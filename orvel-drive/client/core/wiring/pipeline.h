// The assembly of one volume's sync pipeline and the runner factory.
//
// NewVolumeRunner builds everything that syncs one volume from the shared
// Deps and the volume's VolumeInfo: path mapper, watcher, detector,
// download chain and applier, one path locker and one destructive-event
// fence shared by all stages, the four stages, the syncer, the bootstrap
// runner, the auditor, the local reconciler and the local recovery, all
// reaching the proxy's object service through the drive adapter. A missing
// dependency never fails the build: it becomes a not-ready component that
// makes its stage defer; only the watcher's construction error is returned.
// Nothing walks the tree or starts a loop here (the factory runs under the
// coordinator's locks) apart from the one stale-temp cleanup.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "orvel-drive/client/core/applier/download.h"
#include "orvel-drive/client/core/connectivity/connectivity.h"
#include "orvel-drive/client/core/coordinator/coordinator.h"
#include "orvel-drive/client/core/coordinator/root_preparer.h"
#include "orvel-drive/client/core/driveapi/driveapi.h"
#include "orvel-drive/client/core/observability/applyprofile/applyprofile.h"
#include "orvel-drive/client/core/observability/syncwork/syncwork.h"
#include "orvel-drive/client/core/observability/windowmetrics/windowmetrics.h"
#include "orvel-drive/client/core/ratelimit/ratelimit.h"
#include "orvel-drive/client/core/runtimepolicy/runtimepolicy.h"
#include "orvel-drive/client/core/syncer/pull_client.h"
#include "orvel-drive/client/core/syncer/tree_lister.h"
#include "orvel-drive/client/core/syncer/upload.h"
#include "orvel-drive/client/core/syncexclude/syncexclude.h"
#include "orvel-drive/client/core/wiring/runner.h"
#include "orvel-drive/client/internal/model/model.h"
#include "orvel-drive/client/internal/store/db.h"

namespace orveldrive::wiring {

// The one dependency record of every volume runner; the factory copies it
// and sets DeviceID per runner.
// Whether the file system under a volume root tells names apart by letter
// case (platform::NamesCaseSensitive when not set).
using NamesCaseSensitiveProbe = std::function<base::Result<bool>(const std::string& root)>;

struct Deps {
  store::DB* DB = nullptr;
  std::string DeviceID;
  std::string ConflictRoot;
  bool ConflictRootConfigured = false;
  bool ConflictRootReady = false;
  std::shared_ptr<syncer::PullClient> PullClient;  // absent: no pull, bootstrap or audit
  std::shared_ptr<syncer::Uploader> Uploader;      // replaces the drive uploader
  std::shared_ptr<applier::ObjectFetcher> ObjectFetcher;  // replaces the drive fetcher
  std::shared_ptr<syncer::TreeLister> TreeLister;         // replaces the adaptive drive lister
  std::shared_ptr<driveapi::Client> Drive;
  std::shared_ptr<runtimepolicy::Store> Policy;
  std::shared_ptr<ratelimit::Limiter> UploadLimit;
  std::shared_ptr<ratelimit::Limiter> DownloadLimit;
  std::shared_ptr<applier::PriorityDownloadGate> DownloadGate;
  std::shared_ptr<connectivity::Tracker> Connectivity;
  std::shared_ptr<ratelimit::Limiter> TreeScanLimit;
  // Whether the ledger's initial-sync runs are tracked by the apply stage
  // and the bootstrap.
  bool InitialSyncRuns = false;
  std::shared_ptr<syncer::SyncHistorySink> History;  // absent: the history table directly
  std::shared_ptr<windowmetrics::Collector> Metrics;
  std::shared_ptr<syncexclude::Registry> ExcludedRoots;
  std::shared_ptr<syncwork::Registry> SyncWorkMetrics;
  std::shared_ptr<applyprofile::Collector> ApplyProfile;
  std::function<void(const model::InitialSyncRun&)> OnInitialSyncRunCompleted;
  std::function<void(const std::string& volume_id, int64_t priority, const std::string& generation)>
      OnInitialSyncRunNotNeeded;
  std::shared_ptr<coordinator::VolumeRootPreparer> RootPreparer;
  base::Duration AuditInterval{};
  base::Duration AuditCooldown{};
  // The clock of the runner's own waits; null: the system clock.
  base::Clock* Clock = nullptr;
  NamesCaseSensitiveProbe NamesCaseSensitive;
};

// Makes the ledger compare local paths below root as root's file system
// compares names (store::SetCaseSensitiveLocalRoot), rebuilding the ledger's
// local-path index when that changes. A failed probe keeps the rule as it
// is, with a warning.
void MatchLocalPathCase(store::DB& db, const std::string& root, const NamesCaseSensitiveProbe& probe);

base::Result<std::shared_ptr<VolumeRunner>> NewVolumeRunner(const coordinator::VolumeInfo& info,
                                                            const std::string& root, const Deps& deps);

// The root is the volume's LocalRoot, else its folder under sync_root.
coordinator::RunnerFactory NewRunnerFactory(std::string sync_root, Deps deps);

// Whether a directory exists remotely: at most 100 one-entry pages within
// 10 s; ErrDownloaderNotReady while the volume has no bucket or the facade
// no service.
using DirectoryProbe = std::function<base::Result<bool>(const base::Context&, const std::string&)>;
DirectoryProbe NewDirectoryProbe(std::shared_ptr<driveapi::Client> drive, int64_t volume_id);

// The override when above 0, else the policy's (seconds), else 1800 s /
// 900 s without a policy store.
base::Duration PolicyAuditInterval(const runtimepolicy::Store* policy, base::Duration override_);
base::Duration PolicyAuditCooldown(const runtimepolicy::Store* policy, base::Duration override_);

// The numeric volume id; -1 (after a warning) when not a decimal number.
int64_t NumericVolumeID(std::string_view volume_id);

}  // namespace orveldrive::wiring
