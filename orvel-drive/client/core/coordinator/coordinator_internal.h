// The coordinator's state and its internal steps, shared by the files that
// implement it (coordinator.cpp: lifecycle, loops and queries;
// reconcile.cpp: the reconciliation pass and the stops; supervision.cpp:
// workers and recovery; sync_root_guard.cpp: the sync root guard).
#pragma once

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/task.h"
#include "orvel-drive/client/core/coordinator/coordinator.h"
#include "orvel-drive/client/core/coordinator/volume_source.h"

namespace orveldrive::coordinator {

// A mutex with a rank in the coordinator's lock order. Debug builds check
// that a thread takes ranked mutexes only outermost first.
class RankedMutex {
 public:
  enum Rank : int { kSubscription = 0, kReconcile = 1, kToggleTxn = 2, kSyncRoot = 3, kMain = 4 };
  explicit RankedMutex(Rank rank) : rank_(rank) {}
  void lock() {
#ifndef NDEBUG
    // No mutex of this rank or an inner one may be held already.
    assert((held_ >> rank_) == 0 && "coordinator lock order violated");
#endif
    mu_.lock();
#ifndef NDEBUG
    held_ |= 1u << rank_;
#endif
  }
  void unlock() {
#ifndef NDEBUG
    held_ &= ~(1u << rank_);
#endif
    mu_.unlock();
  }

 private:
  Rank rank_;
  std::mutex mu_;
#ifndef NDEBUG
  static thread_local unsigned held_;
#endif
};

// Counts the background tasks of the coordinator so Stop can join them.
class TaskTracker {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++running_;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--running_ == 0) idle_.notify_all();
  }
  void WaitIdle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
};

struct VolumeWorker {
  VolumeInfo info;
  std::shared_ptr<VolumeRunner> runner;
  base::CancelFunc cancel;
  std::shared_ptr<base::DoneSignal> done;
  base::Context ctx = base::Context::Background();
  VolumeState state{kStateRunning};
  base::Error err;
  std::optional<WorkerExitDiagnostic> exit;
  int retryAttempt = 0;
  base::Time retryAt{};
  bool retryScheduled = false;
  base::Time startedAt{};
};

struct Coordinator::Impl {
  Impl(std::shared_ptr<ConfigStore> cfg, std::shared_ptr<VolumeSource> source, RunnerFactory factory,
       std::string injected, base::Clock& clock);

  // Set at construction.
  std::shared_ptr<ConfigStore> cfg;
  std::shared_ptr<VolumeSource> source;
  RunnerFactory factory;
  base::Clock& clock;
  std::string injectedDeviceID;

  RankedMutex subscriptionMu{RankedMutex::kSubscription};
  RankedMutex reconcileMu{RankedMutex::kReconcile};
  RankedMutex volumeToggleTxnMu{RankedMutex::kToggleTxn};
  RankedMutex syncRootMu{RankedMutex::kSyncRoot};
  mutable RankedMutex mu{RankedMutex::kMain};

  // The auto-enable decided set as last parsed and the stored text it came
  // from, so an unchanged row is not parsed again (LoadAutoEnableDecided).
  // A leaf lock: nothing else is taken under it.
  std::mutex decidedCacheMu;
  bool decidedCached = false;
  std::string decidedCachedText;
  std::set<std::string> decidedCachedIDs;

  // Under mu.
  std::string deviceID;
  std::map<std::string, std::shared_ptr<VolumeWorker>> workers;
  std::map<std::string, VolumeInfo> paused;
  std::set<std::string> userEnabled;
  bool deviceSubscribed = true;
  // Tickets of the subscription source's answers, taken before each ask:
  // the last one handed out, and the newest one applied. An answer asked
  // for before the one applied last is stale and goes unapplied.
  uint64_t subTicketsTaken = 0;
  uint64_t subTicketApplied = 0;
  std::shared_ptr<runtimepolicy::Store> policy;
  std::shared_ptr<VolumeRootPreparer> rootPreparer;
  std::string syncRoot;
  std::string syncRootStatus{kRootHealthy};
  std::string syncRootErrorCode;
  std::string syncRootErrorMessage;
  base::Duration syncRootCheckInterval = std::chrono::seconds(2);
  std::map<std::string, VolumeInfo> knownVolumes;
  // The listing knownVolumes was last built from.
  std::vector<VolumeInfo> knownListing;
  bool knownVolumesAuthoritative = false;
  bool hasKnownVolumes = false;
  VolumeListObserver volumeListObserver;
  std::function<base::Error(const std::vector<std::string>&)> clearAbsentFailures;
  std::optional<base::Context> runCtx;
  base::CancelFunc cancelRun;
  bool starting = false;
  bool accessBlocked = false;
  base::Duration refreshInterval = std::chrono::seconds(30);
  bool refreshIntervalOverridden = false;
  WorkerExitObserver workerExitObserver;
  std::function<void()> rootStatusObserver;
  std::map<std::string, std::string> volumeRootStatuses;
  std::vector<base::Duration> workerRecoverySchedule;
  base::Duration workerRecoveryTick = std::chrono::seconds(1);
  std::map<std::string, int> workerRecoveryAttempts;
  // When each volume's worker last started over at its own request.
  std::map<std::string, base::Time> workerRestartedAt;
  // The switches' companions (toggles.cpp).
  std::map<std::string, int64_t> initialSyncPriority;
  std::map<std::string, std::string> initialSyncGeneration;
  std::set<std::string> staleInitialSyncPriorityCleanup;
  std::map<std::string, uint64_t> volumeSyncVersion;
  std::function<int64_t()> deviceSyncBaselineFunc;
  std::function<base::Error(const std::vector<std::string>&)> resetVolumeStates;
  Coordinator::InitialSyncRunChangeApplier applyInitialSyncRunChanges;
  std::shared_ptr<VolumeRenamer> renamer;
  std::shared_ptr<VolumeReplacer> replacer;

  // The subscription gate (subscription_gate.cpp).
  std::shared_ptr<DeviceSubscriptionSource> subSource;
  base::Duration subInterval = std::chrono::seconds(300);
  bool subIntervalOverridden = false;
  std::shared_ptr<AccountSwitchGuard> switchGuard;
  bool switchGuardDone = false;

  TaskTracker tasks;

  int64_t NowMs() const { return base::UnixMillis(clock.Now()); }
  // The run scope while it is live; call with mu held.
  std::optional<base::Context> LiveRunLocked() const {
    if (runCtx && !runCtx->Done()) return runCtx;
    return std::nullopt;
  }
  bool RunLiveLocked() const { return LiveRunLocked().has_value(); }
  // Starts fn as a tracked crash-safe task.
  void Go(const base::Context& ctx, std::function<void()> fn);

  // coordinator.cpp
  void LoadSyncToggles();
  base::Duration VolumeRefreshInterval();
  void RefreshLoop(base::Context ctx);
  void RecoveryLoop(base::Context ctx);
  void ObserveVolumeList(const VolumeList& list);

  // toggles.cpp
  // Rows of the three switch keys at the clock's time.
  model::DeviceConfig EnabledRow(const std::set<std::string>& ids) const;
  model::DeviceConfig PrioritiesRow(const std::map<std::string, int64_t>& p) const;
  model::DeviceConfig GenerationsRow(const std::map<std::string, std::string>& g) const;
  base::Error ClearInitialSyncPriorityLocked(const std::string& volume_id);
  base::Error DropInitialSyncPriority(const std::string& volume_id);
  void RetryStaleInitialSyncPriorityCleanup();
  int64_t DeviceSyncBaseline();
  std::vector<std::string> ApplyAutoEnable(const std::map<std::string, VolumeInfo>& desired, bool subscribed,
                                           bool authoritative, int64_t baseline);
  base::Result<std::pair<std::set<std::string>, bool>> LoadAutoEnableDecided();
  base::Error PersistAutoEnableDecided(const std::set<std::string>& ids);
  void MarkVolumesDecided(const std::vector<std::string>& ids);
  void MarkVolumesDecidedLocked(const std::vector<std::string>& ids);
  base::Error MigrateLegacyVolumeRoots();

  // volume_switch.cpp
  base::Error SetVolumeSyncItems(const std::vector<rpc::VolumeSyncItem>& items);
  void EnsureRequestedVolumesKnown(const std::vector<std::string>& ids);
  struct PreparedRoots {
    std::function<void()> cleanup;
    std::set<std::string> restored;
  };
  base::Result<PreparedRoots> PrepareVolumeRootsForEnable(const std::vector<std::string>& ids);
  bool StopVolumeIfStillDisabled(const std::string& volume_id, uint64_t version);

  // subscription_gate.cpp
  base::Error EnsureAccountSwitch(const base::Context& ctx);
  bool ResolveInitialSubscription(const base::Context& run);
  base::Duration SubscriptionPollInterval(runtimepolicy::Store* store);
  void SubscriptionLoop(base::Context ctx);
  uint64_t TakeSubscriptionTicket();
  void ApplyDeviceSubscribed(const base::Context& ctx, bool wanted, uint64_t ticket);
  base::Result<bool> RefreshDeviceSubscription(const base::Context& ctx);
  // Without a subscription source: retries a failed account switch check
  // and releases the hold once it succeeds.
  void RetryHeldAccountSwitch();

  // renames.cpp
  void ApplyRenames(const std::vector<VolumeInfo>& list);
  void ApplyReplaces(const std::vector<VolumeInfo>& list);
  void RecordRenameSourceHealth(const VolumeInfo& v);
  base::Error ClearVolumeSyncToggle(const std::string& volume_id);
  void FinishRenameIntents();

  // reconcile.cpp
  base::Error ReconcileVolumes(const base::Context& ctx);
  base::Error DiscoverKnownVolumes(const base::Context& ctx);
  bool StopWorker(const std::string& volume_id, std::string_view state);
  void StopAllWorkers(std::string_view state);
  void StoreKnownLocked(const VolumeList& list);
  // One folder check of the pass; an error ends the pass. round, when set,
  // is the preparer's check round of this pass (RootCheckRounds).
  base::Result<RootHealth> CheckVolumeRoot(VolumeRootPreparer& preparer, const std::string& volume_id,
                                           const std::string& root, RecoveryThenHealthChecker* round = nullptr);

  // supervision.cpp
  // started, when given, tells whether this call made the worker: nil is
  // also returned for a start that is skipped.
  base::Error StartWorker(VolumeInfo info, bool* started = nullptr);
  void RunWorker(std::shared_ptr<VolumeWorker> w);
  void RestartWorker(const std::shared_ptr<VolumeWorker>& w);
  void MarkFailedLocked(VolumeWorker& w, const base::Error& err);
  bool RecordStoppedRootFaultLocked(const VolumeInfo& info, const base::Error& err);
  std::pair<int, base::Time> NextWorkerRecoveryLocked(const std::string& volume_id, std::optional<base::Time> started);
  void RecoverFailedWorkers();
  bool WorkerRecoveryRootHealthy(const VolumeInfo& info);
  // Why a start must not happen now (error) or is skipped (true); call with mu held.
  base::Error StartGateLocked(const VolumeInfo& info, bool& skip) const;

  // sync_root_guard.cpp
  bool RefreshSyncRoot();
  bool SetSyncRootStatus(std::string status, std::string code, std::string message);
  void SyncRootLoop(base::Context ctx);
  void ObserveVolumeRootStatus(const std::string& volume_id, const RootHealth& health);
};

bool VolumeRuntimeChanged(const VolumeInfo& before, const VolumeInfo& after);

}  // namespace orveldrive::coordinator
