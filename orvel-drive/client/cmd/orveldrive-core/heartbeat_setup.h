// The entry's heartbeat and diagnostics: the shared limiters and metric
// collectors, the device command manager, the heartbeat client, collector
// and runner, and their background tasks. Built only outside "core-only"
// mode.
//
//   HeartbeatStack hb(deps);          // builds everything, refreshes once
//   hb.Start(go);                     // samplers, the snapshot sampler, Run
//
// The stack must outlive the tasks it started (the entry stops its workers
// before it is destroyed).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "orvel-drive/client/cmd/orveldrive-core/diagnostics_setup.h"
#include "orvel-drive/client/cmd/orveldrive-core/session_targets.h"
#include "orvel-drive/client/core/connectivity/connectivity.h"
#include "orvel-drive/client/core/coordinator/coordinator.h"
#include "orvel-drive/client/core/devicecommand/devicecommand.h"
#include "orvel-drive/client/core/heartbeat/client.h"
#include "orvel-drive/client/core/heartbeat/collector.h"
#include "orvel-drive/client/core/heartbeat/runner.h"
#include "orvel-drive/client/core/observability/applyprofile/applyprofile.h"
#include "orvel-drive/client/core/observability/processresources/processresources.h"
#include "orvel-drive/client/core/observability/syncwork/syncwork.h"
#include "orvel-drive/client/core/observability/windowmetrics/windowmetrics.h"
#include "orvel-drive/client/internal/store/dao/device.h"
#include "orvel-drive/client/internal/store/dao/pending_upload.h"
#include "orvel-drive/client/internal/store/dao/runtime_stats.h"
#include "orvel-drive/client/internal/store/db.h"
#include "orvel-drive/client/internal/store/wal_guard.h"

namespace orveldrive::corecmd {

// The coordinator as the heartbeat collector reads it.
class CoordinatorHeartbeatView final : public heartbeat::CoordinatorView {
 public:
  explicit CoordinatorHeartbeatView(const coordinator::Coordinator* c) : c_(c) {}
  SyncState SyncStateSnapshot() const override;
  RootStatus SyncRootStatus() const override;
  std::map<std::string, WorkerExit> WorkerExits() const override;
  int64_t EnabledVolumeCount() const override;

 private:
  const coordinator::Coordinator* c_;
};

// The limiters, connectivity and metric collectors that the volume
// pipelines and the heartbeat share; built once, before the coordinator.
struct SharedRuntime {
  heartbeat::Limiters limits;
  std::shared_ptr<connectivity::Tracker> tracker;
  std::shared_ptr<windowmetrics::Collector> metrics;
  std::shared_ptr<syncwork::Registry> sync_work;
  std::shared_ptr<applyprofile::Collector> apply_profile;
};
// Upload 3, download 3, tree scan 1; fresh collectors.
std::shared_ptr<SharedRuntime> NewSharedRuntime();

// The process resource collector over the sync root, with the volume
// watchers' registrations and failed watch additions as its watch figures.
std::unique_ptr<processresources::Collector> NewProcessResourceCollector(const std::string& sync_root);

struct HeartbeatDeps {
  store::DB* db = nullptr;
  std::shared_ptr<SharedRuntime> shared;  // null: a fresh one
  coordinator::Coordinator* coord = nullptr;
  runtimepolicy::Store* policy = nullptr;
  std::shared_ptr<CookieTargets> targets;
  store::SQLiteReadPoolGuard* read_pool_guard = nullptr;
  std::string base_url;  // the backend
  std::string sync_root;
  std::string version, boot_id;
  int64_t user_id = 0, account_id = 0;
};

class HeartbeatStack {
 public:
  HeartbeatStack(const HeartbeatDeps& deps, StartTask go);
  HeartbeatStack(const HeartbeatStack&) = delete;
  HeartbeatStack& operator=(const HeartbeatStack&) = delete;

  // The core event sender, the process resource and ledger metric
  // samplers, the snapshot sampler and the runner, each as a task.
  void Start();

  heartbeat::Runner& runner() { return runner_; }
  heartbeat::Collector& collector() { return collector_; }

 private:
  HeartbeatDeps deps_;
  StartTask go_;
  heartbeat::Limiters limits_;
  std::unique_ptr<processresources::Collector> resources_;
  dao::DeviceConfigDAO configs_;
  dao::RuntimeStatsDAO stats_;
  dao::PendingUploadDAO uploads_;
  std::unique_ptr<devicecommand::Manager> commands_;
  std::shared_ptr<heartbeat::Client> client_;
  CoordinatorHeartbeatView view_;
  heartbeat::Collector collector_;
  heartbeat::Runner runner_;
  std::unique_ptr<CoreEvents> core_events_;
};

}  // namespace orveldrive::corecmd
