// Switching volumes on and off on request: validation, the on-demand
// discovery of volumes not yet listed, the folder checks and preparations,
// the one ledger transaction of the three switch keys (undone by one more
// when a later step fails), the initial-sync run changes, the commit in
// memory, and the worker stops and starts that follow outside every lock.
#include "base/crypto.h"
#include "base/failpoint.h"
#include "orvel-drive/client/core/coordinator/coordinator_internal.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "base/sentinel.h"

namespace orveldrive::coordinator {
namespace {

// A request with no items gets this error too, not just an item with an empty id.
const base::Error errEmptyVolumeID = base::NewSentinel("coordinator: empty volume id");

// The caller sees an occupied folder or an unavailable one; the cause of
// the latter goes to the log.
base::Error SanitizeRootPrepareError(const VolumeInfo& v, std::string_view action, const base::Error& err) {
  // This sentinel is returned bare and unlogged, so detail wrapped around it is lost to the
  // caller. Any other error is logged in full and reduced to ErrLocalRootUnavailable.
  if (base::Is(err, ErrLocalRootOccupied)) return ErrLocalRootOccupied;
  logs::Errorf("[coordinator] volume={} {} local root failed: {}", v.VolumeID, action, err);
  return ErrLocalRootUnavailable;
}

// Renders ids for a log line: "7" and "9" give "[7 9]", an empty list gives "[]".
std::string IDList(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? " " : "") + ids[i];
  return out + "]";
}

}  // namespace

// Takes mu just long enough to see which ids are missing and to copy the live run; discovery then
// works without the lock. Failures are only logged. With a live run and a preparer,
// PrepareVolumeRootsForEnable later refuses an id that is still unknown.
void Coordinator::Impl::EnsureRequestedVolumesKnown(const std::vector<std::string>& ids) {
  std::optional<base::Context> run;
  bool missing = false;
  {
    std::lock_guard lock(mu);
    for (const std::string& id : ids) missing |= !knownVolumes.count(id);
    run = LiveRunLocked();
  }
  if (!missing || !run) return;
  // The refresh is optional, for sources that implement it. It comes before the listing below,
  // which goes ahead even when the refresh fails.
  if (auto* refresh = dynamic_cast<VolumeDiscoveryRefreshSource*>(source.get())) {
    logs::Infof(
        "[coordinator] enable requested for volume(s) missing from latest snapshot; refreshing proxy discovery on "
        "demand");
    // An error that arrives once the run has ended is taken as part of the shutdown and not
    // logged.
    if (base::Error err = refresh->RefreshVolumeDiscovery(*run); err && !run->Done()) {
      logs::Warnf("[coordinator] on-demand proxy volume discovery refresh failed: {}", err);
    }
  }
  logs::Infof("[coordinator] enable requested for volume(s) missing from latest snapshot; discovering volume list on demand");
  if (base::Error err = DiscoverKnownVolumes(*run); err && !run->Done()) {
    logs::Warnf("[coordinator] on-demand volume discovery before enable failed: {}", err);
  }
}

// Holds syncRootMu throughout and takes mu inside it only to copy what it needs, so the folder
// work runs without mu. On success the caller owns the returned cleanup and must call it if a
// later step fails.
base::Result<Coordinator::Impl::PreparedRoots> Coordinator::Impl::PrepareVolumeRootsForEnable(
    const std::vector<std::string>& ids) {
  std::lock_guard root_lock(syncRootMu);
  std::shared_ptr<VolumeRootPreparer> preparer;
  bool subscribed;
  std::vector<VolumeInfo> volumes;
  {
    std::lock_guard lock(mu);
    preparer = rootPreparer;
    subscribed = deviceSubscribed;
    // Without a live run or a preparer this succeeds with nothing restored and no cleanup, and the
    // caller goes on to store the switch.
    if (!RunLiveLocked() || !preparer) return PreparedRoots{};
    if (syncRootStatus != kRootHealthy) return ErrLocalRootUnavailable;
    for (const std::string& id : ids) {
      auto it = knownVolumes.find(id);
      // One id that is unknown, not enabled in the volume list or without a folder refuses the
      // whole request. No folder has been changed by this method yet.
      if (it == knownVolumes.end() || !it->second.Enabled || it->second.LocalRoot.empty()) {
        return ErrVolumeUnavailable;
      }
      volumes.push_back(it->second);
    }
  }
  // Every folder is checked before the first is changed: with volumes 7 and 9, an occupied folder
  // of 9 fails the request before 7 is prepared.
  for (const VolumeInfo& v : volumes) {
    if (base::Error err = preparer->CheckAvailable(v.VolumeID, v.LocalRoot)) {
      return SanitizeRootPrepareError(v, "check", err);
    }
  }
  // Without a device subscription the folders are only marked as not materialized, and the result
  // carries neither a cleanup nor restored ids.
  if (!subscribed) {
    for (const VolumeInfo& v : volumes) {
      if (base::Error err = preparer->MarkNotMaterialized(v.VolumeID, v.LocalRoot)) {
        return SanitizeRootPrepareError(v, "mark deferred", err);
      }
    }
    return PreparedRoots{};
  }
  struct PreparedRoot {
    VolumeInfo volume;
    RootPreparation preparation;
  };
  // The list is shared because the closure is made before the loop fills it and is called after
  // this method has returned. The captured preparer pointer stays alive with it for the same
  // reason.
  auto kept = std::make_shared<std::vector<PreparedRoot>>();
  auto cleanup = [preparer, kept] {
    for (const PreparedRoot& p : *kept) preparer->CleanupPrepared(p.volume.VolumeID, p.volume.LocalRoot, p.preparation);
  };
  PreparedRoots out;
  for (const VolumeInfo& v : volumes) {
    base::Result<RootPreparation> prep = preparer->Prepare(v.VolumeID, v.LocalRoot);
    if (!prep.ok()) {
      // Undoes the volumes prepared so far. If the third of three fails, the first two are cleaned
      // up; the failing one was never added to the list.
      cleanup();
      return SanitizeRootPrepareError(v, "create", prep.error());
    }
    if (!prep->RestoredFrom.empty()) out.restored.insert(v.VolumeID);
    // Only folders that Prepare changed are recorded, so the cleanup leaves alone one it found
    // ready.
    if (prep->CreatedRoot || prep->MarkedExisting || !prep->ArchivedFrom.empty() || !prep->RestoredFrom.empty()) {
      kept->push_back({v, *prep});
    }
  }
  out.cleanup = cleanup;
  return out;
}

// The version ties the stop to the request that asked for it. If a disable set version 4 and a
// newer request has raised it to 5, the numbers differ and the worker stays. Returns true only
// when a worker was really stopped.
bool Coordinator::Impl::StopVolumeIfStillDisabled(const std::string& volume_id, uint64_t version) {
  std::shared_ptr<VolumeWorker> w;
  {
    std::lock_guard lock(mu);
    auto v = volumeSyncVersion.find(volume_id);
    if (v == volumeSyncVersion.end() || v->second != version || userEnabled.count(volume_id)) return false;
    auto it = workers.find(volume_id);
    if (it == workers.end()) return false;
    // This copy keeps the worker alive after it leaves the map. State, cancel and erase happen
    // together under mu; the wait below has no deadline and runs without mu, so other threads can
    // go on meanwhile.
    w = it->second;
    w->state = std::string(kStateStopped);
    w->cancel();
    workers.erase(it);
  }
  (void)w->done->Wait(base::Context::Background());
  logs::Infof("[coordinator] volume={} sync disabled by user, worker stopped", volume_id);
  return true;
}

base::Error Coordinator::SetVolumeSyncItems(const std::vector<rpc::VolumeSyncItem>& items) {
  return impl_->SetVolumeSyncItems(items);
}

base::Error Coordinator::Impl::SetVolumeSyncItems(const std::vector<rpc::VolumeSyncItem>& items) {
  Impl& c = *this;
  // Validation: nothing is looked at or changed on failure.
  if (items.empty()) return errEmptyVolumeID;
  std::vector<rpc::VolumeSyncItem> kept;
  std::set<std::string> seen;
  for (const rpc::VolumeSyncItem& it : items) {
    if (it.VolumeID.empty()) return errEmptyVolumeID;
    // The first item of an id wins: 7 on followed by 7 off switches 7 on. The later item is
    // dropped before its priority is checked.
    if (seen.insert(it.VolumeID).second) kept.push_back(it);
  }
  std::vector<std::string> ids, enable_ids, disable_ids;
  std::map<std::string, rpc::VolumeSyncItem> settings;
  for (const rpc::VolumeSyncItem& it : kept) {
    if (it.InitialSyncPriority < 0) return base::NewError("initial sync priority must be non-negative");
    ids.push_back(it.VolumeID);
    settings[it.VolumeID] = it;
    (it.Enabled ? enable_ids : disable_ids).push_back(it.VolumeID);
  }

  // Discovery runs before volumeToggleTxnMu is taken, so a slow listing does not hold up other
  // switch requests.
  if (!enable_ids.empty()) c.EnsureRequestedVolumesKnown(enable_ids);

  // Held from the folder checks to the commit, so two requests cannot mix their folder changes and
  // ledger writes.
  std::unique_lock txn(c.volumeToggleTxnMu);
  std::set<std::string> recovery;
  Impl::PreparedRoots prepared;
  // Runs the folder cleanup on every return before the commit. It refers to the variable, so it
  // sees the result assigned later. Declared after txn and before the lock on mu, it is destroyed
  // with mu already released and the transaction lock still held.
  struct CleanupOnFailure {
    Impl::PreparedRoots& p;
    bool armed = true;
    ~CleanupOnFailure() {
      if (armed && p.cleanup) p.cleanup();
    }
  } cleanup_on_failure{prepared};

  if (!enable_ids.empty()) {
    std::vector<VolumeInfo> infos;
    std::shared_ptr<VolumeRootPreparer> preparer;
    {
      std::lock_guard lock(c.mu);
      for (const std::string& id : enable_ids) {
        auto it = c.knownVolumes.find(id);
        // An unknown id gets a blank entry whose empty folder path makes the loop below skip it;
        // refusing it is left to the preparation step.
        infos.push_back(it == c.knownVolumes.end() ? VolumeInfo{} : it->second);
        infos.back().VolumeID = id;
      }
      preparer = c.rootPreparer;
    }
    if (preparer) {
      auto* recovery_checker = dynamic_cast<VolumeRootRecoveryChecker*>(preparer.get());
      for (const VolumeInfo& v : infos) {
        if (v.LocalRoot.empty()) continue;
        bool needs = false;
        if (recovery_checker) {
          base::Result<bool> r = recovery_checker->NeedsRecovery(v.VolumeID);
          if (!r.ok()) return SanitizeRootPrepareError(v, "check recovery", r.error());
          needs = *r;
        }
        // Health is read before the folders are prepared, since creating a missing folder would
        // hide the reason for the reset.
        base::Result<RootHealth> health = preparer->CheckHealth(v.VolumeID, v.LocalRoot);
        if (!health.ok()) return SanitizeRootPrepareError(v, "check recovery", health.error());
        if (needs || health->Status == kRootMissing || health->Status == kRootTampered) recovery.insert(v.VolumeID);
      }
    }
    BASE_TRY(prepared, c.PrepareVolumeRootsForEnable(enable_ids));
    // A volume whose folder was restored keeps its stored state and is not reset.
    for (const std::string& id : prepared.restored) recovery.erase(id);
  }

  // From here to the commit mu stays held, also across the ledger writes and both callbacks, so
  // memory cannot change between reading the old settings and replacing them.
  std::unique_lock lock(c.mu);
  // The changes are made on copies: a failure leaves memory as it was, and the old maps supply the
  // rollback.
  std::set<std::string> candidate = c.userEnabled;
  std::map<std::string, int64_t> old_priorities = c.initialSyncPriority, next_priorities = old_priorities;
  std::map<std::string, std::string> old_generations = c.initialSyncGeneration, next_generations = old_generations;
  for (const std::string& id : ids) {
    const rpc::VolumeSyncItem& s = settings[id];
    if (!s.Enabled) {
      candidate.erase(id);
      next_priorities.erase(id);
      next_generations.erase(id);
      continue;
    }
    candidate.insert(id);
    // Priority 0 keeps a priority stored earlier; only disabling removes it. A positive one gets a
    // new generation each time, even when the number is unchanged.
    if (s.InitialSyncPriority > 0) {
      BASE_TRY(std::string gen, base::NewUUIDv4());
      next_priorities[id] = s.InitialSyncPriority;
      next_generations[id] = gen;
      c.staleInitialSyncPriorityCleanup.erase(id);
    }
  }

  // The three keys in one transaction; a failure wrote none of them.
  size_t failed = 0;
  // On failure the index names the row: 0 for the enabled set, 1 for priorities, 2 for
  // generations. It selects the message below.
  if (base::Error err = c.cfg->SetAll(
          {c.EnabledRow(candidate), c.PrioritiesRow(next_priorities), c.GenerationsRow(next_generations)}, &failed)) {
    lock.unlock();
    if (failed == 0) return err;
    if (failed == 1) return base::Errorf("persist initial sync priorities: {}", err);
    // No rollback runs here, so the message fills both rollback places with empty errors.
    const base::Error none;
    return base::Errorf("persist initial sync priority generations: {} (rollback priorities: {}; rollback enabled "
                        "volumes: {})",
                        err, none, none);
  }
  ORVEL_FAILPOINT("coordinator.switch.keys_written");
  // Puts the three keys back as memory still has them, in one transaction.
  auto rollback = [&] {
    // Reads userEnabled, which holds the old set until the commit, so this must be called before
    // then and with mu held. One transaction gives one result, which the messages repeat for each
    // key.
    return c.cfg->SetAll({c.EnabledRow(c.userEnabled), c.PrioritiesRow(old_priorities),
                          c.GenerationsRow(old_generations)},
                         &failed);
  };

  std::function<base::Error(const std::vector<std::string>&)> reset = c.resetVolumeStates;
  if (!recovery.empty() && reset) {
    if (base::Error err = reset(std::vector<std::string>(recovery.begin(), recovery.end()))) {
      base::Error rb = rollback();
      lock.unlock();
      if (!rb) return base::Errorf("reset recovery volume states: {}", err);
      return base::Errorf(
          "reset recovery volume states: {} (rollback enabled volumes: {}; rollback priorities: {}; rollback priority "
          "generations: {})",
          err, rb, rb, rb);
    }
  }

  std::vector<model::InitialSyncRun> updates;
  for (const std::string& id : ids) {
    const rpc::VolumeSyncItem& s = settings[id];
    // Only a volume that already has a worker needs its run changed; for the others the priority
    // is just stored.
    if (s.Enabled && s.InitialSyncPriority > 0 && c.workers.count(id)) {
      model::InitialSyncRun run;
      run.VolumeID = id;
      run.Priority = s.InitialSyncPriority;
      run.PriorityGeneration = next_generations[id];
      updates.push_back(std::move(run));
    }
  }
  InitialSyncRunChangeApplier apply = c.applyInitialSyncRunChanges;
  if (apply && (!updates.empty() || !disable_ids.empty())) {
    base::Result<std::vector<std::string>> unmatched = apply(updates, disable_ids);
    if (!unmatched.ok()) {
      base::Error rb = rollback();
      lock.unlock();
      return base::Errorf(
          "apply initial sync run changes: {} (rollback generations: {}; rollback priorities: {}; rollback enabled "
          "volumes: {})",
          unmatched.error(), rb, rb, rb);
    }
    // These workers have no durable run to take the priority, so it is removed again from the
    // copies and the ledger. The volumes stay switched on.
    if (!unmatched->empty()) {
      for (const std::string& id : *unmatched) {
        next_priorities.erase(id);
        next_generations.erase(id);
      }
      if (base::Error err = c.cfg->SetAll({c.PrioritiesRow(next_priorities), c.GenerationsRow(next_generations)},
                                          &failed)) {
        // The ledger still holds the entries that memory drops, so the ids are remembered for a
        // later clean-up. This transaction has two rows, so index 0 means priorities and 1
        // generations.
        c.staleInitialSyncPriorityCleanup.insert(unmatched->begin(), unmatched->end());
        if (failed == 0) {
          logs::Warnf(
              "[coordinator] clear unmatched initial sync priority deferred; toggle remains committed, volumes={} "
              "err={}",
              IDList(*unmatched), err);
        } else {
          logs::Warnf(
              "[coordinator] clear unmatched initial sync priority generation deferred; toggle remains committed, "
              "volumes={} err={}",
              IDList(*unmatched), err);
        }
      } else {
        logs::Warnf("[coordinator] initial sync priority ignored for active FIFO worker(s) without durable run: volumes={}",
                    IDList(*unmatched));
      }
    }
  }

  // Commit.
  c.userEnabled = std::move(candidate);
  c.initialSyncPriority = std::move(next_priorities);
  c.initialSyncGeneration = std::move(next_generations);
  std::map<std::string, uint64_t> versions;
  for (const std::string& id : disable_ids) c.workerRecoveryAttempts.erase(id);
  // Enabled ids get a new version too, which makes a stop still pending from an earlier disable
  // give up.
  for (const std::string& id : ids) versions[id] = ++c.volumeSyncVersion[id];
  std::optional<base::Context> run = c.LiveRunLocked();
  lock.unlock();
  // The switch is now stored and in memory, so the prepared folders stay even if starting a worker
  // fails.
  cleanup_on_failure.armed = false;
  c.MarkVolumesDecidedLocked(ids);
  txn.unlock();

  if (!run) return {};
  // Disabled workers have ended before the reconcile starts new ones. A failed reconcile is only
  // logged, and the caller still gets success because the switch itself is stored.
  if (!enable_ids.empty()) {
    for (const std::string& id : disable_ids) c.StopVolumeIfStillDisabled(id, versions[id]);
    logs::Infof("[coordinator] volumes={} sync enabled by user, reconciling", enable_ids.size());
    if (base::Error err = c.ReconcileVolumes(*run); err && !run->Done()) {
      logs::Warnf(
          "[coordinator] volumes={} enabled and persisted, but reconcile to start worker failed (self-heals on next "
          "refresh): {}",
          ids.size(), err);
    }
  } else {
    // With nothing to enable, every id here is a disabled one and no reconcile is needed.
    for (const std::string& id : ids) c.StopVolumeIfStillDisabled(id, versions[id]);
  }
  return {};
}

}  // namespace orveldrive::coordinator
