// The heartbeat collector: assembles each heartbeat request from the
// ledger's queue counters, the coordinator's view of the volumes, the
// concurrency limiters and the observability windows.
//
//   heartbeat::Collector c;            // a plain record, fields below
//   c.RefreshRuntimeSnapshot();        // reads the ledger
//   c.UseRuntimeSnapshot();            // requests read the cache only
//   BASE_TRY(BuiltRequest b, c.Request(user_id, account_id));
//   ... send b.request; on success: c.AckObservabilitySnapshot(b.observed)
//
// Ledger reads go into a runtime snapshot published whole through one
// pointer swap; once `UseRuntimeSnapshot` was called, a request never
// touches the ledger. Windows of counters (request metrics, per-volume
// sync work) stay pending until a heartbeat that carried them succeeded,
// so a failed beat sends the same windows again and nothing is counted
// twice.
//
// Thread safety: `Request`, the refreshes and the acknowledgement may run
// on different threads at once. The fields must be set before first use
// and not changed afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/adaptive_mutex.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "orvel-drive/client/core/devicecommand/devicecommand.h"
#include "orvel-drive/client/core/heartbeat/wire.h"
#include "orvel-drive/client/core/observability/processresources/processresources.h"
#include "orvel-drive/client/core/observability/syncwork/syncwork.h"
#include "orvel-drive/client/core/observability/windowmetrics/windowmetrics.h"
#include "orvel-drive/client/core/ratelimit/ratelimit.h"
#include "orvel-drive/client/core/runtimepolicy/runtimepolicy.h"
#include "orvel-drive/client/internal/model/model.h"
#include "orvel-drive/client/internal/store/dao/device.h"
#include "orvel-drive/client/internal/store/dao/runtime_stats.h"
#include "orvel-drive/client/internal/store/dao/volume_binding.h"
#include "orvel-drive/client/internal/store/db.h"

namespace orveldrive::heartbeat {

// The upload, download and tree-scan limiters; the same instances are
// shared by the runner, the collector and the sync pipeline.
struct Limiters {
  std::shared_ptr<ratelimit::Limiter> Upload;
  std::shared_ptr<ratelimit::Limiter> Download;
  std::shared_ptr<ratelimit::Limiter> TreeScan;

  // Sets the three limits from an applied policy: the policy's
  // concurrencies (tree scan at least 1) while the client is enabled, all
  // 0 otherwise. Does nothing when a limiter is missing.
  void Apply(const runtimepolicy::Policy& p) const;
};

// What the collector reads of the volume coordinator.
class CoordinatorView {
 public:
  struct SyncState {
    bool DeviceSyncEnabled = false;              // the device-level switch
    std::map<std::string, std::string> States;   // "running", "paused", ...
    std::set<std::string> UserEnabled;           // the per-volume switches that are on
  };
  struct RootStatus {
    std::string Status;  // empty counts as "healthy"
    std::string ErrorCode;
  };
  struct WorkerExit {
    std::string Code, Stage;
    int64_t OccurredAtMs = 0;
  };

  virtual ~CoordinatorView() = default;
  virtual SyncState SyncStateSnapshot() const = 0;
  virtual RootStatus SyncRootStatus() const = 0;
  // One record per volume whose worker is in state "error".
  virtual std::map<std::string, WorkerExit> WorkerExits() const = 0;
  virtual int64_t EnabledVolumeCount() const = 0;
};

// The number of downloads waiting at the priority download gate.
using DownloadGateWaiting = std::function<int64_t()>;

// The ledger data a request is built from; never changed once published.
struct RuntimeSnapshot {
  int64_t ObservedAtMs = 0;
  std::map<std::string, model::VolumeRootState> Roots;
  std::vector<dao::VolumeRuntimeCounts> VolumeRows;
  std::vector<model::StuckChange> StuckRows;  // at most kStuckScanCap
  int64_t StuckTotal = 0;
};

inline constexpr int kStuckScanCap = 10000;
inline constexpr size_t kStuckReportCap = 100;

// The windows one request carried.
struct ObservabilitySnapshot {
  std::optional<windowmetrics::Snapshot> RequestWindow;
  std::map<std::string, syncwork::Snapshot> SyncWork;
};

// A request with the windows it was built from, for the acknowledgement.
struct BuiltRequest {
  heartbeat::Request Request;
  ObservabilitySnapshot Observed;
  std::optional<store::SQLiteMetricsSnapshot> SQLiteWindow;
  std::optional<processresources::Snapshot> Resources;
};

class Collector {
 public:
  std::optional<dao::RuntimeStatsDAO> Stats;
  std::optional<dao::StuckChangeDAO> Stuck;
  std::optional<dao::VolumeRootStateDAO> Roots;
  CoordinatorView* Coord = nullptr;
  heartbeat::Limiters Limits;
  DownloadGateWaiting DownloadGate;  // optional
  runtimepolicy::Store* Policy = nullptr;
  std::string Device, Version, BootID;
  int64_t Started = 0;
  windowmetrics::Collector* Metrics = nullptr;
  syncwork::Registry* SyncWorkMetrics = nullptr;
  processresources::Collector* Resources = nullptr;
  store::DB* SQLite = nullptr;
  devicecommand::Manager* Commands = nullptr;
  base::Clock* Clock = nullptr;  // null: the system clock

  Collector() = default;
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // One request; on error nothing is taken or handed back.
  base::Result<BuiltRequest> Request(int64_t user_id, int64_t account_id);
  // Reads the ledger and publishes a new runtime snapshot; on error the
  // previous one stays.
  base::Error RefreshRuntimeSnapshot();
  // From now on requests use the cached snapshots only.
  void UseRuntimeSnapshot() { snapshot_only_.store(true, std::memory_order_release); }
  // Takes new windows where none is pending.
  base::Error RefreshObservabilitySnapshot(int64_t now_ms);
  // Releases what a successful heartbeat carried.
  void AckObservabilitySnapshot(const ObservabilitySnapshot& sent);

  // The published runtime snapshot, if any.
  std::shared_ptr<const RuntimeSnapshot> CurrentRuntimeSnapshot() const;

 private:
  base::Clock& clock() const { return Clock ? *Clock : base::SystemClock(); }
  std::map<std::string, int64_t> NewErrorFileCounts(const std::vector<dao::VolumeRuntimeCounts>& rows);
  void RetainSyncWorkWindows(const std::set<std::string>& chosen);
  ObservabilitySnapshot TakeObservabilitySnapshot();
  void FillObservability(BuiltRequest& out, const std::set<std::string>& chosen);

  std::mutex diagnostic_mu_;
  std::map<std::string, int64_t> previous_error_files_;
  bool error_files_observed_ = false;
  std::set<std::string> warned_bad_ids_;

  // Swapped whole under a lock held only for the pointer copy.
  mutable base::AdaptiveMutex runtime_snapshot_mu_;
  std::shared_ptr<const RuntimeSnapshot> runtime_snapshot_;
  std::atomic<bool> snapshot_only_{false};

  std::mutex observation_mu_;
  std::optional<windowmetrics::Snapshot> request_window_;
  std::map<std::string, syncwork::Snapshot> sync_work_windows_;
};

// The JSON forms of the windows.
base::ordered_json RequestMetricsJSON(const windowmetrics::Snapshot& s);
// nullopt for a window whose period start is 0.
std::optional<base::ordered_json> SyncWorkMetricsJSON(const syncwork::Snapshot& s);
base::ordered_json SQLiteMetricsJSON(const store::SQLiteMetricsSnapshot& window, const store::SQLiteWALSnapshot& wal);
// nullopt for a snapshot whose period start is 0.
std::optional<base::ordered_json> ProcessResourceWindowJSON(const processresources::Snapshot& s);

}  // namespace orveldrive::heartbeat
