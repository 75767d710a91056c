// The volume coordinator: the device-level supervisor of drive sync.
//
// It owns the user's volume list as the volume source last reported it,
// decides which volumes may run (the user's switch, the health of the sync
// root and of each volume folder, access not blocked), keeps at most one
// worker per volume, restarts failed workers on the schedule 10 s, 30 s,
// 60 s, 120 s and then every 300 s, guards the sync root, and answers the
// state queries of the heartbeat, the sync control service and the entry.
//
// Lifecycle: build with the constructor, install collaborators with the
// setters (those marked "before Start" are ignored while a run scope
// exists), call Start, and Stop at shutdown. Stop cancels and joins every
// task the coordinator started (loops, workers, passes after root faults),
// so nothing it owns touches the ledger once Stop has returned. The
// coordinator may be started again after Stop.
//
// Thread safety: every public operation is safe for concurrent use.
// Observers are called after the main lock has been released; the volume
// list observer runs while a reconciliation pass holds its lock and must
// not start a pass itself. Lock order, outermost first (checked in debug
// builds): subscription, reconcile, toggle transaction, sync root, main.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task.h"
#include "orvel-drive/client/core/coordinator/root_preparer.h"
#include "orvel-drive/client/core/rpc/methods.h"
#include "orvel-drive/client/internal/model/model.h"
#include "base/sentinel.h"

namespace orveldrive::runtimepolicy {
class Store;
}
namespace orveldrive::store {
class DB;
}

namespace orveldrive::coordinator {

// The server denied this user access to the volume list.
inline const base::Error ErrRemoteAccessDenied = base::NewSentinel("coordinator: remote access denied");
// A volume to switch on is not in the volume list, not enabled there, or
// has no local folder.
inline const base::Error ErrVolumeUnavailable = base::NewSentinel("volume is unavailable");
// Any folder problem of a volume to switch on other than an occupied folder.
inline const base::Error& ErrLocalRootUnavailable = ErrLocalRootUnhealthy;

// One volume as the coordinator runs it.
struct VolumeInfo {
  std::string VolumeID;  // the server's 64-bit id in decimal; empty: invalid
  std::string VolumeName;
  std::string LocalRoot;  // the volume's folder under the sync root
  bool Enabled = false;   // the source's verdict that it may sync at all
  std::string VolumePrefixPath;
  std::string BusinessLine;
  int32_t RuleVersion = 0;
  std::string TenantID;
  std::string DesiredLocalRoot;    // where the folder must move after a rename
  std::string SupersededVolumeID;  // the older volume whose folder this one takes
  int64_t InitialSyncPriority = 0;
  std::string InitialSyncGeneration;
  int64_t CreatedAtMs = 0;
  friend bool operator==(const VolumeInfo&, const VolumeInfo&) = default;
};

struct VolumeList {
  std::vector<VolumeInfo> Volumes;  // in the source's order
  // The server's own answer; false for the fallback to stored bindings.
  bool Authoritative = false;
};

// The signed-in user and account.
struct Identity {
  int64_t UserID = 0;
  int64_t AccountID = 0;
};

using VolumeState = std::string;
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateError = "error";
inline constexpr std::string_view kStateStopped = "stopped";
inline constexpr std::string_view kStatePaused = "paused";

// Why and where a worker last ended unexpectedly.
struct WorkerExitDiagnostic {
  std::string VolumeID;
  std::string Code;   // one of the eight codes of ClassifyWorkerExit
  std::string Stage;  // "syncer" or "bootstrap"
  int64_t OccurredAtMs = 0;
  friend bool operator==(const WorkerExitDiagnostic&, const WorkerExitDiagnostic&) = default;
};

// Whether a recorded failure of a volume may be retried now.
struct FailureRetryGate {
  bool Authoritative = false;
  bool VolumeExists = false;
  bool DeviceEnabled = false;
  bool VolumeEnabled = false;
  bool WorkerRunning = false;
  friend bool operator==(const FailureRetryGate&, const FailureRetryGate&) = default;
};

using WorkerExitObserver = std::function<void(const WorkerExitDiagnostic&)>;
using VolumeListObserver = std::function<void(const VolumeList&)>;

// The backend's say on whether this device may sync (subscription.h).
class DeviceSubscriptionSource;
struct DeviceSubscription;

// Cleans up after a change of the signed-in account before sync may run.
class AccountSwitchGuard {
 public:
  virtual ~AccountSwitchGuard() = default;
  virtual base::Error EnsureAccount(const base::Context& ctx) = 0;
};

// Where volume lists come from (volume_source.h).
class VolumeSource {
 public:
  virtual ~VolumeSource() = default;
  virtual base::Result<VolumeList> ListVolumes(const base::Context& ctx) = 0;
};
// Optional capability of a source or a client: its refresh interval (0: no
// opinion).
class VolumeRefreshIntervalSource {
 public:
  virtual ~VolumeRefreshIntervalSource() = default;
  virtual base::Duration VolumeRefreshInterval() = 0;
};

// A runner that ends with this error (wrapped) asks to start over: the
// coordinator starts the volume's worker again at once, with a new runner,
// and counts no failure (the server asked for a full resynchronisation,
// which a volume makes when it starts). A second request within a minute
// is handled as a failure, so a server that keeps asking meets the
// growing delays of the worker recovery.
inline const base::Error ErrWorkerRestart = base::NewSentinel("coordinator: worker restart requested");

// One volume's assembled sync pipeline.
class VolumeRunner {
 public:
  virtual ~VolumeRunner() = default;
  // Runs until ctx ends (nil or ctx's error), the pipeline fails or it asks
  // to start over (ErrWorkerRestart).
  virtual base::Error Run(const base::Context& ctx) = 0;
};
// Optional capability of a runner: retry recorded failures now.
class FailureRetryWaker {
 public:
  virtual ~FailureRetryWaker() = default;
  virtual void WakeFailureRetry(std::string_view direction) = 0;
};

// Builds the runner of one worker.
using RunnerFactory =
    std::function<base::Result<std::shared_ptr<VolumeRunner>>(const VolumeInfo& info, const std::string& device_id)>;

// The device key/value settings (the ledger's device_config).
class ConfigStore {
 public:
  virtual ~ConfigStore() = default;
  // dao::ErrNotFound when the key has no row.
  virtual base::Result<model::DeviceConfig> Get(std::string_view key) = 0;
  virtual base::Error Set(const model::DeviceConfig& row) = 0;
  // Writes every row in one transaction: all or none. On failure *failed
  // is the index of the row that could not be written (the last one when
  // the commit failed).
  virtual base::Error SetAll(const std::vector<model::DeviceConfig>& rows, size_t* failed) = 0;
};
std::shared_ptr<ConfigStore> NewLedgerConfigStore(store::DB* db);

inline constexpr std::string_view kConfigDeviceID = "device_id";
inline constexpr std::string_view kConfigVolumeEnabled = "sync.volume_enabled";
inline constexpr std::string_view kConfigInitialPriority = "sync.volume_initial_priority.v1";
inline constexpr std::string_view kConfigInitialGeneration = "sync.volume_initial_priority_generation.v1";
inline constexpr std::string_view kConfigAutoEnableDecided = "sync.auto_enable_decided";
inline constexpr std::string_view kConfigRootOwnerMigrated = "sync.volume_root_owner_migrated.v1";
inline constexpr std::string_view kConfigRootStateMigrated = "sync.volume_root_state_migrated.v1";
// Folder moves begun and not yet recorded in the ledger: a JSON object
// volume id -> {"old": path, "new": path}.
inline constexpr std::string_view kConfigRenameIntents = "sync.volume_rename_intents.v1";

// The device id: an injected id always wins and is stored (unless already
// stored); else the stored id; else a new random UUID, stored.
base::Result<std::string> ResolveDeviceID(ConfigStore& cfg, const std::string& injected, int64_t now_ms);

// The switched-on volume ids stored under "sync.volume_enabled": none for a
// missing row or an empty value; "parse sync.volume_enabled: ..." for a
// value that is not a JSON array of strings; empty ids dropped.
base::Result<std::set<std::string>> LoadPersistedVolumeSyncEnabled(ConfigStore& cfg);

// The initial-sync priorities and their generations, by the same reading
// rules: "parse <key>: ..." for a bad value; empty ids, priorities below 1
// and empty generations dropped.
base::Result<std::map<std::string, int64_t>> LoadInitialSyncPriorities(ConfigStore& cfg);
base::Result<std::map<std::string, std::string>> LoadInitialSyncGenerations(ConfigStore& cfg);

// Moves a renamed volume's folder to the path of its new name.
class VolumeRenamer {
 public:
  virtual ~VolumeRenamer() = default;
  // Moves the folder (never over an existing one) and points the ledger's
  // stored paths and the binding at the new root.
  virtual base::Error EnsureLocalRoot(std::string_view volume_id, const std::string& new_root) = 0;
  // Whether the move may go ahead; changes nothing on disk. A taken target
  // records the "rename_target_occupied" root state and answers false.
  virtual base::Result<bool> PrepareRename(std::string_view volume_id, const std::string& new_root) = 0;
};
// Optional capability of a renamer: completes or drops the moves that a
// crash or a failure interrupted after they were recorded.
class RenameIntentFinisher {
 public:
  virtual ~RenameIntentFinisher() = default;
  virtual base::Error FinishRenameIntents() = 0;
};
// Forgets a volume that another one replaced.
class VolumeReplacer {
 public:
  virtual ~VolumeReplacer() = default;
  // Purges the ledger rows of the superseded volume whose folder is
  // shared_root; touches no file. A volume without a binding is no error.
  virtual base::Error PurgeReplacedVolume(std::string_view superseded_id, const std::string& shared_root) = 0;
};
// now_ms null: every time written is 0.
std::shared_ptr<VolumeRenamer> NewVolumeRenamer(store::DB* db, std::string sync_root,
                                                std::function<int64_t()> now_ms);
std::shared_ptr<VolumeReplacer> NewVolumeReplacer(store::DB* db, std::string sync_root);

// The diagnostic of an unexpected worker end.
WorkerExitDiagnostic ClassifyWorkerExit(std::string_view volume_id, const base::Error& err, int64_t now_ms);

// The restart delays, by consecutive failure.
std::vector<base::Duration> DefaultWorkerRecoverySchedule();

class Coordinator {
 public:
  // clock null: the system clock. It drives every timer and ticker and the
  // millisecond times written.
  Coordinator(std::shared_ptr<ConfigStore> cfg, std::shared_ptr<VolumeSource> source, RunnerFactory factory,
              std::string injected_device_id, base::Clock* clock = nullptr);
  // Stops the coordinator if it runs.
  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Before Start.
  void SetRuntimePolicy(std::shared_ptr<runtimepolicy::Store> policy);
  // The sync root the guard checks, cleaned.
  void SetSyncRootGuard(std::string_view sync_root);
  // Deletes recorded sync failures of volumes not in the list.
  void SetFailureVolumeCleaner(std::function<base::Error(const std::vector<std::string>&)> clean);
  // A value <= 0 is ignored.
  void SetRefreshInterval(base::Duration d);
  void SetVolumeRootPreparer(std::shared_ptr<VolumeRootPreparer> preparer);
  // Clears the ledger state of volumes whose folder needs recovery.
  void SetVolumeSyncStateResetter(std::function<base::Error(const std::vector<std::string>&)> reset);
  // Cancels the active initial-sync runs of the listed volumes and moves
  // the active runs of the updates to their priority; answers the updated
  // volumes without an active run. One ledger transaction.
  using InitialSyncRunChangeApplier = std::function<base::Result<std::vector<std::string>>(
      const std::vector<model::InitialSyncRun>& updates, const std::vector<std::string>& cancel_volume_ids)>;
  void SetInitialSyncRunChangeApplier(InitialSyncRunChangeApplier apply);
  void SetVolumeRenamer(std::shared_ptr<VolumeRenamer> renamer);
  void SetVolumeReplacer(std::shared_ptr<VolumeReplacer> replacer);
  // The update time of this device's subscription, Unix ms: volumes created
  // later are switched on automatically, once.
  void SetDeviceSyncBaselineFunc(std::function<int64_t()> baseline);
  // The device subscription gate: with a source the device is held (no
  // worker runs) until the backend grants it; poll_override > 0 replaces
  // the policy's poll interval.
  void SetDeviceSubscriptionSource(std::shared_ptr<DeviceSubscriptionSource> source, base::Duration poll_override);
  // Run once per run before sync is first granted; while it fails sync is
  // held and the check is retried on the next grant (with a subscription
  // source) or at the start of every reconciliation pass (without).
  void SetAccountSwitchGuard(std::shared_ptr<AccountSwitchGuard> guard);

  // Any time; each replays the current state once.
  void SetVolumeListObserver(VolumeListObserver observer);
  void SetWorkerExitObserver(WorkerExitObserver observer);
  void SetRootStatusObserver(std::function<void()> observer);

  // Errors: "coordinator: already running", the device id error, the first
  // reconciliation pass's error.
  base::Error Start(const base::Context& parent);
  // Cancels everything, waits without a time limit for every task, then
  // logs "[coordinator] stopped all workers".
  void Stop();

  std::string DeviceID() const;
  struct RootStatus {
    std::string Status, ErrorCode, ErrorMessage;
    friend bool operator==(const RootStatus&, const RootStatus&) = default;
  };
  RootStatus DeviceRootStatus() const;
  std::map<std::string, VolumeState> States() const;
  struct SyncState {
    bool DeviceSubscribed = false;
    std::map<std::string, VolumeState> States;
    std::set<std::string> UserEnabled;
  };
  SyncState SyncStateSnapshot() const;
  std::map<std::string, WorkerExitDiagnostic> WorkerExitDiagnostics() const;
  bool IsVolumeWorkerFailed(std::string_view volume_id) const;
  int EnabledVolumeCount() const;
  // The user's switch for the volume.
  bool IsVolumeEnabled(std::string_view volume_id) const;

  // Switches the volumes on or off in one step, with an optional
  // initial-sync priority for each volume switched on; of several items of
  // one volume the first counts. Errors: "coordinator: empty volume id",
  // "initial sync priority must be non-negative", ErrVolumeUnavailable,
  // ErrLocalRootUnavailable, ErrLocalRootOccupied, and the ledger's errors
  // with the outcome of their rollback. A failed call changes nothing.
  base::Error SetVolumeSyncItems(const std::vector<rpc::VolumeSyncItem>& items);
  // Drops the volume's priority when the finished run carries the current
  // generation of its request.
  base::Error ClearInitialSyncPriorityForRun(const model::InitialSyncRun& run);
  // Drops the priority when priority and generation are the current ones.
  base::Error ClearInitialSyncPriorityIfUnneeded(std::string_view volume_id, int64_t priority,
                                                 std::string_view generation);

  // The gate's flag: whether workers may run.
  bool IsDeviceSubscribed() const;
  // Resolves the subscription (mirror fallback) and applies it: a grant
  // reconciles, a revoke stops every worker. Errors: "coordinator: device id
  // unavailable", a denied answer (the device is then held).
  base::Result<bool> RefreshDeviceSubscription(const base::Context& ctx);
  // The backend's record, applied; without a source {Enabled: the flag}.
  base::Result<DeviceSubscription> LatestDeviceSubscription(const base::Context& ctx);
  // Asks the backend to switch the device; answers and applies its
  // decision. Errors: "coordinator: device subscription source
  // unavailable", "coordinator: device id unavailable", the backend's.
  base::Result<bool> SetDeviceSubscription(const base::Context& ctx, bool enabled);

  // Lists the volumes afresh and tells whether a failure of the volume may
  // be retried now. Errors: "coordinator: empty retry volume id",
  // "coordinator: refresh retry volumes: ...".
  base::Result<FailureRetryGate> RetryFailureGate(const base::Context& ctx, std::string_view volume_id);
  // Asks the volume's running worker to retry at once; true when asked.
  bool WakeFailureRetry(std::string_view volume_id, std::string_view direction);

  // The state, in coordinator_internal.h.
  struct Impl;

 private:
  friend class CoordinatorTestPeer;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orveldrive::coordinator
