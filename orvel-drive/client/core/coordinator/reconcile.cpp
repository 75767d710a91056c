// The reconciliation pass: brings the running workers in line with the
// volume list the source reports now; and the stops used everywhere.
#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "orvel-drive/client/core/coordinator/coordinator_internal.h"
#include "orvel-drive/client/core/coordinator/volume_source.h"
#include "orvel-drive/client/internal/logs/logs.h"

namespace orveldrive::coordinator {
namespace {

// From this many folder checks on, a pass reads the stored rows of all
// volumes at once instead of one row per check.
constexpr size_t kRootCheckRoundMin = 8;

// Decided under mu in the diff and carried out after it is released. It owns a copy of the record,
// because the diff erases the entry it came from.
struct StartRequest {
  VolumeInfo info;
  std::string reason;  // "refresh" after a runtime change, else "new"
};

// fmt of a record with its field names, as the skip line prints it.
std::string DescribeVolume(const VolumeInfo& v) {
  return fmt::format(
      "{{VolumeID:{} VolumeName:{} LocalRoot:{} Enabled:{} VolumePrefixPath:{} BusinessLine:{} RuleVersion:{} "
      "TenantID:{} DesiredLocalRoot:{} SupersededVolumeID:{} InitialSyncPriority:{} InitialSyncGeneration:{} "
      "CreatedAtMs:{}}}",
      v.VolumeID, v.VolumeName, v.LocalRoot, v.Enabled, v.VolumePrefixPath, v.BusinessLine, v.RuleVersion,
      v.TenantID, v.DesiredLocalRoot, v.SupersededVolumeID, v.InitialSyncPriority, v.InitialSyncGeneration,
      v.CreatedAtMs);
}

// A sorted copy of a set of ids, taken in one allocation instead of a node
// per id.
class IDSnapshot {
 public:
  IDSnapshot() = default;
  explicit IDSnapshot(const std::set<std::string>& ids) : ids_(ids.begin(), ids.end()) {}
  // Needs ids_ sorted and without repeats, which the set gives and insert keeps. It answers 0 or 1
  // like std::set, so the pass can add the results up.
  size_t count(std::string_view id) const { return std::binary_search(ids_.begin(), ids_.end(), id) ? 1 : 0; }
  void insert(std::string id) {
    // lower_bound finds the first id not less than the new one, so inserting there keeps the
    // order: "b" goes between "a" and "c", and a second "b" is dropped.
    auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (it == ids_.end() || *it != id) ids_.insert(it, std::move(id));
  }

 private:
  std::vector<std::string> ids_;
};

}  // namespace

// True for a difference that a worker is restarted for. A change in another field, such as
// VolumeName alone, is only copied into the running worker's record by the pass.
bool VolumeRuntimeChanged(const VolumeInfo& before, const VolumeInfo& after) {
  return !SameLocalPath(before.LocalRoot, after.LocalRoot) || before.VolumePrefixPath != after.VolumePrefixPath ||
         before.BusinessLine != after.BusinessLine || before.RuleVersion != after.RuleVersion ||
         before.TenantID != after.TenantID;
}

// The caller holds mu. The comparison covers the order of the records too, so the same volumes
// listed in another order rebuild the map.
void Coordinator::Impl::StoreKnownLocked(const VolumeList& list) {
  // Most passes list the same volumes again; the map built from the same
  // listing is the one there is.
  if (!hasKnownVolumes || list.Volumes != knownListing) {
    std::map<std::string, VolumeInfo> known;
    for (const VolumeInfo& v : list.Volumes) {
      // A record without an id stays in knownListing but gets no map entry. Of two records with
      // one id, the later one wins.
      if (!v.VolumeID.empty()) known[v.VolumeID] = v;
    }
    knownVolumes = std::move(known);
    knownListing = list.Volumes;
  }
  // Set even when the map is kept, since an equal listing can come back with a different
  // authority.
  knownVolumesAuthoritative = list.Authoritative;
  hasKnownVolumes = true;
}

// An error result ends the caller's pass; a good result with a status other than healthy takes out
// just this volume. A pending recovery outranks the health of the folder, so a folder that is back
// at its path is still reported missing. round may be null.
base::Result<RootHealth> Coordinator::Impl::CheckVolumeRoot(VolumeRootPreparer& preparer, const std::string& volume_id,
                                                            const std::string& root,
                                                            RecoveryThenHealthChecker* round) {
  // Both questions on one read of the stored row where the preparer can.
  base::Result<RootHealth> health = RootHealth{};
  base::Result<bool> needs = false;
  auto* combined = round ? round : dynamic_cast<RecoveryThenHealthChecker*>(&preparer);
  if (combined) {
    needs = combined->NeedsRecoveryElseCheckHealth(volume_id, root, &health);
  } else if (auto* recovery = dynamic_cast<VolumeRootRecoveryChecker*>(&preparer)) {
    needs = recovery->NeedsRecovery(volume_id);
  }
  if (!needs.ok()) return base::Errorf("inspect missing root state {}: {}", volume_id, needs.error());
  if (*needs) {
    logs::Warnf("[coordinator] volume={} root was previously missing; disabling sync until explicit recovery",
                volume_id);
    return RootHealth{std::string(kRootMissing), std::string(kCodeRootMissing), ""};
  }
  // The combined call has already filled health, so the folder is asked about separately only
  // without it.
  if (!combined) health = preparer.CheckHealth(volume_id, root);
  if (health.ok()) return health;
  // A folder that cannot be inspected (for example one outside a sync
  // root the user moved) is this volume's problem alone: it is recorded as
  // tampered and the pass goes on. Only the root-state store failing ends
  // the pass, since then nothing could be recorded for any volume.
  auto* recorder = dynamic_cast<RootTamperRecorder*>(&preparer);
  if (base::Is(health.error(), ErrRootStateStore) || !recorder) {
    return base::Errorf("inspect volume root {}: {}", volume_id, health.error());
  }
  logs::Warnf("[coordinator] volume={} root cannot be inspected; recording tampered: {}", volume_id, health.error());
  base::Result<RootHealth> tampered = recorder->MarkTampered(volume_id);
  if (!tampered.ok()) return base::Errorf("inspect volume root {}: {}", volume_id, tampered.error());
  return tampered;
}

// Sorts the listing into volumes to run, rename and replace, checks their folders, then compares
// the result with the workers and acts on the difference. reconcileMu is held throughout so passes
// don't overlap, while mu is taken in short scopes because the helpers called in between lock it
// themselves. A worker that fails to start is logged and does not fail the pass.
base::Error Coordinator::Impl::ReconcileVolumes(const base::Context& ctx) {
  std::lock_guard reconcile(reconcileMu);
  RetryHeldAccountSwitch();
  RetryStaleInitialSyncPriorityCleanup();
  FinishRenameIntents();

  base::Result<VolumeList> listed = source->ListVolumes(ctx);
  if (!listed.ok()) {
    // Only a denied access stops the workers. After another listing error they run on with what
    // they have, and the error is returned.
    if (base::Is(listed.error(), ErrRemoteAccessDenied)) {
      {
        std::lock_guard lock(mu);
        accessBlocked = true;
      }
      StopAllWorkers(kStateStopped);
    }
    return base::Errorf("coordinator: list volumes: {}", listed.error());
  }
  const VolumeList& list = *listed;
  // Its destructor runs on every return below, early ones and errors included. Being declared
  // after the reconcile lock and the listing, it runs while both still exist, and after any inner
  // scope has released mu.
  struct ObserveAtEnd {
    Impl& c;
    const VolumeList& list;
    ~ObserveAtEnd() { c.ObserveVolumeList(list); }
  } observe_at_end{*this, list};

  if (ctx.Done()) return ctx.Err();
  {
    std::lock_guard lock(mu);
    // Once access was denied, a fallback listing must not bring the workers back; an authoritative
    // one lifts the block.
    if (!list.Authoritative && accessBlocked) {
      logs::Warnf("[coordinator] skip non-authoritative volume fallback while access blocked");
      return {};
    }
    if (list.Authoritative) accessBlocked = false;
  }
  if (list.Authoritative) {
    std::function<base::Error(const std::vector<std::string>&)> cleaner;
    {
      std::lock_guard lock(mu);
      cleaner = clearAbsentFailures;
    }
    if (cleaner) {
      std::vector<std::string> ids;
      // Disabled volumes count as present here. Absence from a fallback listing proves nothing, so
      // the cleaner runs for authoritative ones alone.
      for (const VolumeInfo& v : list.Volumes) {
        if (!v.VolumeID.empty()) ids.push_back(v.VolumeID);
      }
      if (base::Error err = cleaner(ids)) logs::Warnf("[coordinator] clear failures for absent volumes: {}", err);
    }
  }

  {
    std::lock_guard lock(mu);
    StoreKnownLocked(list);
  }
  const int64_t baseline = DeviceSyncBaseline();
  IDSnapshot enabled;
  bool subscribed, has_renamer, has_replacer;
  {
    // One look at the switches for the whole pass, so that every volume is sorted by the same
    // state even if a switch changes meanwhile.
    std::lock_guard lock(mu);
    subscribed = deviceSubscribed;
    has_renamer = renamer != nullptr;
    has_replacer = replacer != nullptr;
    enabled = IDSnapshot(userEnabled);
  }
  std::vector<VolumeInfo> to_rename, to_replace;

  std::map<std::string, VolumeInfo> desired;
  // Views into the listing, which outlives the pass.
  std::unordered_map<std::string_view, std::string_view> taken_names;
  taken_names.reserve(list.Volumes.size());
  for (const VolumeInfo& v : list.Volumes) {
    if (v.VolumeID.empty()) {
      logs::Warnf("[coordinator] skip volume with empty id: {}", DescribeVolume(v));
      continue;
    }
    if (!v.Enabled) {
      logs::Debugf("[coordinator] volume={} disabled, ensure stopped", v.VolumeID);
      continue;
    }
    // Comes before the name check, so a new volume may carry the name of the one it replaces
    // without being taken for a duplicate.
    if (!v.SupersededVolumeID.empty()) {
      if (has_replacer) {
        to_replace.push_back(v);
      } else {
        logs::Debugf("[coordinator] volume={} supersedes {} but no replacer wired; skipping", v.VolumeID,
                     v.SupersededVolumeID);
      }
      continue;
    }
    if (!v.VolumeName.empty()) {
      // The first in listing order keeps the name. If A and B are both called "docs", B is left
      // out of desired, and the diff stops a worker it may have.
      auto [it, inserted] = taken_names.emplace(v.VolumeName, v.VolumeID);
      if (!inserted) {
        logs::Errorf(
            "[coordinator] duplicate volume name {} (volume={} conflicts with {}), skipped; volume names must be "
            "unique",
            base::Quote(v.VolumeName), v.VolumeID, it->second);
        continue;
      }
    }
    // A volume that fails one of these conditions is not held back: it goes into desired and stays
    // with its present LocalRoot.
    if (has_renamer && subscribed && enabled.count(v.VolumeID) && !v.DesiredLocalRoot.empty() &&
        !SameLocalPath(v.DesiredLocalRoot, v.LocalRoot)) {
      to_rename.push_back(v);
      continue;
    }
    desired.insert_or_assign(v.VolumeID, v);
  }

  // Adding the returned ids to the snapshot puts their folders through the checks below in this
  // same pass.
  for (std::string& id : ApplyAutoEnable(desired, subscribed, list.Authoritative, baseline)) {
    enabled.insert(std::move(id));
  }

  std::shared_ptr<VolumeRootPreparer> preparer;
  {
    std::lock_guard lock(mu);
    preparer = rootPreparer;
  }
  if (preparer) {
    std::vector<std::string> missing;
    auto note_missing = [&](const std::string& id, const RootHealth& health) {
      // An id can turn up twice, once as a listed volume and once as the old side of a
      // replacement, but is switched off once.
      if (health.Status == kRootMissing && std::find(missing.begin(), missing.end(), id) == missing.end()) {
        missing.push_back(id);
      }
    };
    // Many folders to check: their stored rows in one read, the folders
    // read ahead side by side; the checks below, in this order.
    std::unique_ptr<RecoveryThenHealthChecker> round;
    // An upper bound, as a replacement counts even if its old volume is off and needs no check.
    // With 3 enabled volumes in desired, 4 renames and 1 replacement it is 8, which just reaches
    // the minimum.
    size_t check_count = to_rename.size() + to_replace.size();
    for (const auto& [id, v] : desired) check_count += enabled.count(id);
    auto* rounds = dynamic_cast<RootCheckRounds*>(preparer.get());
    if (rounds && check_count >= kRootCheckRoundMin) {
      std::vector<RootCheckTarget> checks;
      checks.reserve(check_count);
      for (const auto& [id, v] : desired) {
        if (enabled.count(id)) checks.push_back({id, v.LocalRoot});
      }
      for (const VolumeInfo& v : to_rename) checks.push_back({v.VolumeID, v.LocalRoot});
      for (const VolumeInfo& v : to_replace) {
        if (enabled.count(v.SupersededVolumeID)) checks.push_back({v.SupersededVolumeID, v.LocalRoot});
      }
      round = rounds->BeginRootCheckRound(std::move(checks));
    }
    // Volumes that are not enabled stay in desired unchecked. One with a bad folder is erased,
    // which makes the diff below stop its worker. id points into the map entry, so its last use
    // has to come before the erase.
    for (auto it = desired.begin(); it != desired.end();) {
      const std::string& id = it->first;
      if (!enabled.count(id)) {
        ++it;
        continue;
      }
      base::Result<RootHealth> health = CheckVolumeRoot(*preparer, id, it->second.LocalRoot, round.get());
      if (!health.ok()) return base::Errorf("coordinator: {}", health.error());
      ObserveVolumeRootStatus(id, *health);
      if (health->Status == kRootHealthy) {
        ++it;
        continue;
      }
      logs::Warnf("[coordinator] volume={} root status={} code={}; stopping sync", id, health->Status,
                  health->ErrorCode);
      note_missing(id, *health);
      it = desired.erase(it);
    }
    std::vector<VolumeInfo> renames;
    // A candidate dropped here is in neither desired nor rename_set, so the diff stops its worker
    // instead of leaving it to the rename step.
    for (const VolumeInfo& v : to_rename) {
      base::Result<RootHealth> health = CheckVolumeRoot(*preparer, v.VolumeID, v.LocalRoot, round.get());
      if (!health.ok()) return base::Errorf("coordinator: {}", health.error());
      ObserveVolumeRootStatus(v.VolumeID, *health);
      if (health->Status == kRootHealthy) {
        renames.push_back(v);
        continue;
      }
      logs::Warnf("[coordinator] skip rename volume={} root status={} code={}", v.VolumeID, health->Status,
                  health->ErrorCode);
      note_missing(v.VolumeID, *health);
    }
    to_rename = std::move(renames);
    std::vector<VolumeInfo> replaces;
    for (const VolumeInfo& v : to_replace) {
      const std::string& old_id = v.SupersededVolumeID;
      if (!enabled.count(old_id)) {
        replaces.push_back(v);
        continue;
      }
      // The folder still belongs to the old volume, so its state is looked up and reported under
      // the old id.
      base::Result<RootHealth> health = CheckVolumeRoot(*preparer, old_id, v.LocalRoot, round.get());
      if (!health.ok()) return base::Errorf("coordinator: {}", health.error());
      ObserveVolumeRootStatus(old_id, *health);
      if (health->Status == kRootHealthy) {
        replaces.push_back(v);
        continue;
      }
      logs::Warnf("[coordinator] skip replacement old volume={} root status={} code={}", old_id, health->Status,
                  health->ErrorCode);
      note_missing(old_id, *health);
    }
    to_replace = std::move(replaces);
    round.reset();
    if (!missing.empty()) {
      std::vector<rpc::VolumeSyncItem> off;
      for (const std::string& id : missing) off.push_back({id, false, 0});
      // If the switches cannot be written, the pass ends before the diff that would stop these
      // workers, so they are stopped here first.
      if (base::Error err = SetVolumeSyncItems(off)) {
        for (const std::string& id : missing) StopWorker(id, kStateStopped);
        return base::Errorf("coordinator: disable volumes with missing local roots: {}", err);
      }
    }
  }
  std::set<std::string> rename_set;
  for (const VolumeInfo& v : to_rename) rename_set.insert(v.VolumeID);

  std::vector<std::string> stop_list;
  std::vector<StartRequest> refresh_starts, new_starts;
  {
    std::lock_guard lock(mu);
    // Both in volume order: one walk of each.
    auto next_desired = desired.begin();
    for (auto& [id, w] : workers) {
      if (rename_set.count(id)) continue;  // the rename executor's
      while (next_desired != desired.end() && next_desired->first < id) ++next_desired;
      // The increment moves next_desired off the matched entry before that entry is erased, which
      // keeps the iterator valid.
      auto d = next_desired != desired.end() && next_desired->first == id ? next_desired++ : desired.end();
      if (d == desired.end()) {
        stop_list.push_back(id);
      } else if (VolumeRuntimeChanged(w->info, d->second)) {
        stop_list.push_back(id);
        refresh_starts.push_back({d->second, "refresh"});
        desired.erase(d);
      } else {
        w->info = std::move(d->second);
        desired.erase(d);
      }
    }
    // A paused volume that is still wanted is taken out of desired so that it is not started; one
    // no longer wanted loses its pause entry.
    for (auto it = paused.begin(); it != paused.end();) {
      if (rename_set.count(it->first)) {
        ++it;
        continue;
      }
      const bool wanted = desired.erase(it->first) > 0;
      it = wanted ? std::next(it) : paused.erase(it);
    }
    for (auto& [id, v] : desired) new_starts.push_back({v, "new"});
  }

  // The order matters: StopWorker waits for the worker to end, so a refreshed volume never runs
  // twice, and folders are moved and old volumes purged before new workers start.
  for (const std::string& id : stop_list) StopWorker(id, kStateStopped);
  ApplyRenames(to_rename);
  ApplyReplaces(to_replace);

  for (auto* group : {&refresh_starts, &new_starts}) {
    for (StartRequest& req : *group) {
      // A pass cancelled here may leave a refreshed volume stopped. It then has no worker, so a
      // later pass that still wants it starts it as new.
      if (ctx.Done()) return ctx.Err();
      const std::string id = req.info.VolumeID;
      if (base::Error err = StartWorker(std::move(req.info))) {
        logs::Errorf("[coordinator] start worker volume={} reason={}: {}", id, req.reason, err);
      }
    }
  }
  return {};
}

// Fills in the known volumes without starting or stopping a worker. It shares reconcileMu with the
// full pass, so the two don't interleave.
base::Error Coordinator::Impl::DiscoverKnownVolumes(const base::Context& ctx) {
  std::lock_guard reconcile(reconcileMu);
  base::Result<VolumeList> list = source->ListVolumes(ctx);
  if (!list.ok()) return base::Errorf("coordinator: discover volumes: {}", list.error());
  if (ctx.Done()) return ctx.Err();
  std::lock_guard lock(mu);
  if (!list->Authoritative && accessBlocked) {
    logs::Warnf("[coordinator] skip non-authoritative volume discovery while access blocked");
    return {};
  }
  StoreKnownLocked(*list);
  return {};
}

// Returns false if the volume has no worker. The entry leaves the map under mu, but the wait
// happens with mu free and has no time limit; the local shared_ptr keeps the worker alive until
// then.
bool Coordinator::Impl::StopWorker(const std::string& volume_id, std::string_view state) {
  std::shared_ptr<VolumeWorker> w;
  {
    std::lock_guard lock(mu);
    auto it = workers.find(volume_id);
    if (it == workers.end()) return false;
    w = it->second;
    w->state = std::string(state);
    w->cancel();
    workers.erase(it);
  }
  (void)w->done->Wait(base::Context::Background());
  logs::Infof("[coordinator] volume={} name={} stopped state={}", volume_id, base::Quote(w->info.VolumeName), state);
  return true;
}

void Coordinator::Impl::StopAllWorkers(std::string_view state) {
  std::vector<std::shared_ptr<VolumeWorker>> collected;
  {
    std::lock_guard lock(mu);
    // All are cancelled before the first wait, so the stop takes as long as the slowest worker:
    // about 3 seconds for workers needing 1, 2 and 3, not 6.
    for (auto& [id, w] : workers) {
      w->state = std::string(state);
      w->cancel();
      collected.push_back(w);
    }
    workers.clear();
  }
  for (const auto& w : collected) {
    (void)w->done->Wait(base::Context::Background());
    logs::Infof("[coordinator] volume={} name={} stopped state={}", w->info.VolumeID, base::Quote(w->info.VolumeName),
                state);
  }
}

}  // namespace orveldrive::coordinator
