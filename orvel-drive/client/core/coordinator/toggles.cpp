// The user's switches and what travels with them: the switched-on set, the
// initial-sync priorities with their generations, the auto-enable pass over
// newly created volumes with its decided set, and the one-time migration of
// folders made by older builds. All of it lives in the ledger's
// device_config; memory changes only after the ledger has taken a change.
#include "base/crypto.h"
#include "base/json.h"
#include "orvel-drive/client/core/coordinator/coordinator_internal.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/dao/dao.h"

namespace orveldrive::coordinator {
namespace {

base::Error ShapeError(std::string_view key, std::string_view got, std::string_view want) {
  return base::Errorf("parse {}: {}", key,
                      base::NewError("json: cannot unmarshal " + std::string(got) + " into " + std::string(want)));
}

// The row's value parsed as JSON; nullopt for a missing row or an empty value.
base::Result<std::optional<base::json>> ReadValue(ConfigStore& cfg, std::string_view key, bool* present = nullptr) {
  if (present) *present = false;
  base::Result<model::DeviceConfig> row = cfg.Get(key);
  if (!row.ok()) {
    if (base::Is(row.error(), dao::ErrNotFound)) return std::optional<base::json>();
    return row.error();
  }
  // Set before the value is looked at, so a caller can tell an empty or unparsable row from one
  // that does not exist.
  if (present) *present = true;
  if (row->Value.empty()) return std::optional<base::json>();
  base::Result<base::json> parsed = base::ParseJSON(row->Value);
  if (!parsed.ok()) return base::Errorf("parse {}: {}", key, parsed.error());
  return std::optional<base::json>(std::move(*parsed));
}

// The ids of a value read by ReadValue.
base::Result<std::set<std::string>> IDSetOf(std::string_view key, const std::optional<base::json>& value) {
  std::set<std::string> out;
  if (!value) return out;
  if (!value->is_array()) return ShapeError(key, value->type_name(), "[]string");
  for (const base::json& v : *value) {
    if (!v.is_string()) return ShapeError(key, v.type_name(), "string");
    // An empty id is dropped, while a single element that is not a string fails the whole set.
    if (!v.get_ref<const std::string&>().empty()) out.insert(v.get<std::string>());
  }
  return out;
}

base::Result<std::set<std::string>> ReadIDSet(ConfigStore& cfg, std::string_view key, bool* present = nullptr) {
  BASE_TRY(std::optional<base::json> value, ReadValue(cfg, key, present));
  return IDSetOf(key, value);
}

// A std::set walks in order, so equal sets give equal text. The text comparison in
// LoadAutoEnableDecided relies on that to recognise an unchanged row.
std::string IDSetJSON(const std::set<std::string>& ids) {
  base::json arr = base::json::array();
  for (const std::string& id : ids) arr.push_back(id);
  return base::MarshalJSON(arr);
}

}  // namespace

base::Result<std::set<std::string>> LoadPersistedVolumeSyncEnabled(ConfigStore& cfg) {
  return ReadIDSet(cfg, kConfigVolumeEnabled);
}

base::Result<std::map<std::string, int64_t>> LoadInitialSyncPriorities(ConfigStore& cfg) {
  BASE_TRY(std::optional<base::json> value, ReadValue(cfg, kConfigInitialPriority));
  std::map<std::string, int64_t> out;
  if (!value) return out;
  if (!value->is_object()) return ShapeError(kConfigInitialPriority, value->type_name(), "map[string]int64");
  for (const auto& [id, v] : value->items()) {
    // The unsigned check comes first because 9223372036854775808 is a valid JSON integer but one
    // above INT64_MAX; it is refused instead of wrapping to a negative number. A value such as 1.5
    // is refused as not an integer.
    const bool fits = v.is_number_integer() && (!v.is_number_unsigned() || v.get<uint64_t>() <= INT64_MAX);
    if (!fits) return ShapeError(kConfigInitialPriority, v.is_number() ? "number" : v.type_name(), "int64");
    // Zero and negative priorities mean no request and are left out without an error:
    // {"7":3,"8":0} loads as 7 alone.
    if (!id.empty() && v.get<int64_t>() > 0) out[id] = v.get<int64_t>();
  }
  return out;
}

base::Result<std::map<std::string, std::string>> LoadInitialSyncGenerations(ConfigStore& cfg) {
  BASE_TRY(std::optional<base::json> value, ReadValue(cfg, kConfigInitialGeneration));
  std::map<std::string, std::string> out;
  if (!value) return out;
  if (!value->is_object()) return ShapeError(kConfigInitialGeneration, value->type_name(), "map[string]string");
  for (const auto& [id, v] : value->items()) {
    if (!v.is_string()) return ShapeError(kConfigInitialGeneration, v.type_name(), "string");
    if (!id.empty() && !v.get_ref<const std::string&>().empty()) out[id] = v.get<std::string>();
  }
  return out;
}

// The row holds the complete set, as do the two rows below for their maps, so a write replaces
// everything stored under the key. Callers pass the full new state, not a difference.
model::DeviceConfig Coordinator::Impl::EnabledRow(const std::set<std::string>& ids) const {
  return {std::string(kConfigVolumeEnabled), IDSetJSON(ids), NowMs()};
}

model::DeviceConfig Coordinator::Impl::PrioritiesRow(const std::map<std::string, int64_t>& p) const {
  base::json obj = base::json::object();
  for (const auto& [id, v] : p) obj[id] = v;
  return {std::string(kConfigInitialPriority), base::MarshalJSON(obj), NowMs()};
}

model::DeviceConfig Coordinator::Impl::GenerationsRow(const std::map<std::string, std::string>& g) const {
  base::json obj = base::json::object();
  for (const auto& [id, v] : g) obj[id] = v;
  return {std::string(kConfigInitialGeneration), base::MarshalJSON(obj), NowMs()};
}

// --- Setters ---

void Coordinator::SetDeviceSyncBaselineFunc(std::function<int64_t()> baseline) {
  std::lock_guard lock(impl_->mu);
  // Once a run context exists the call is ignored without an error, so the function stays the same
  // from then on. The two setters below follow the same rule, and all three must be called before
  // the start.
  if (!impl_->runCtx) impl_->deviceSyncBaselineFunc = std::move(baseline);
}

void Coordinator::SetVolumeSyncStateResetter(std::function<base::Error(const std::vector<std::string>&)> reset) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->runCtx) impl_->resetVolumeStates = std::move(reset);
}

void Coordinator::SetInitialSyncRunChangeApplier(InitialSyncRunChangeApplier apply) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->runCtx) impl_->applyInitialSyncRunChanges = std::move(apply);
}

// --- Loading at start ---

void Coordinator::Impl::LoadSyncToggles() {
  // The three values are read independently: one that cannot be read is logged and starts out
  // empty, and the others still load.
  std::set<std::string> enabled;
  if (auto r = LoadPersistedVolumeSyncEnabled(*cfg); r.ok()) {
    enabled = std::move(*r);
  } else {
    logs::Warnf("[coordinator] load {} failed, ignore: {}", kConfigVolumeEnabled, r.error());
  }
  std::map<std::string, int64_t> priorities;
  if (auto r = LoadInitialSyncPriorities(*cfg); r.ok()) {
    priorities = std::move(*r);
  } else {
    logs::Warnf("[coordinator] load initial sync priorities failed, ignore: {}", r.error());
  }
  std::map<std::string, std::string> generations;
  if (auto r = LoadInitialSyncGenerations(*cfg); r.ok()) {
    generations = std::move(*r);
  } else {
    logs::Warnf("[coordinator] load initial sync priority generations failed, ignore: {}", r.error());
  }
  // From here on generations are paired with priorities. With priorities {A:5} and generations
  // {B:g}, B is dropped and A gets a new UUID below.
  std::erase_if(generations, [&](const auto& kv) { return !priorities.count(kv.first); });
  bool made = false;
  for (const auto& [id, p] : priorities) {
    if (generations.count(id)) continue;
    base::Result<std::string> gen = base::NewUUIDv4();
    if (!gen.ok()) {
      logs::Warnf("[coordinator] persist initial sync priority generation migration failed, ignore: {}", gen.error());
      // This priority stays without a generation. The two conditional clear methods need a
      // matching generation, so they leave such a priority alone.
      continue;
    }
    generations[id] = *gen;
    made = true;
  }
  // Dropping stray generations does not by itself cause a write; only newly made ones do. If the
  // write fails, the new generations still serve in memory.
  if (made) {
    if (base::Error err = cfg->Set(GenerationsRow(generations))) {
      logs::Warnf("[coordinator] persist initial sync priority generation migration failed, ignore: {}", err);
    }
  }
  const size_t n = enabled.size();
  {
    // All three go in under one lock, so no reader of mu sees new priorities next to old
    // generations.
    std::lock_guard lock(mu);
    userEnabled = std::move(enabled);
    initialSyncPriority = std::move(priorities);
    initialSyncGeneration = std::move(generations);
  }
  logs::Infof("[coordinator] sync toggles loaded: volume_enabled={}", n);
}

// --- Dropping priorities ---

base::Error Coordinator::Impl::ClearInitialSyncPriorityLocked(const std::string& volume_id) {
  // Works on copies and moves them into place after the ledger has taken both rows, so a failed
  // write changes nothing in memory. Both callers in this class hold volumeToggleTxnMu and mu.
  std::map<std::string, int64_t> p = initialSyncPriority;
  std::map<std::string, std::string> g = initialSyncGeneration;
  p.erase(volume_id);
  g.erase(volume_id);
  // Both keys in one transaction: a failure leaves both as they were.
  size_t failed = 0;
  if (base::Error err = cfg->SetAll({PrioritiesRow(p), GenerationsRow(g)}, &failed)) {
    // failed is the index of the row that could not be written: 0 is the priorities row, whose
    // error goes back as it is; otherwise the error names the generations.
    if (failed == 0) return err;
    return base::Errorf("clear initial sync priority run ID: {}", err);
  }
  initialSyncPriority = std::move(p);
  initialSyncGeneration = std::move(g);
  staleInitialSyncPriorityCleanup.erase(volume_id);
  return {};
}

// Unlike ClearInitialSyncPriorityLocked, this forgets the request in memory even when the write
// fails. The id then waits in staleInitialSyncPriorityCleanup for
// RetryStaleInitialSyncPriorityCleanup, and the error is still returned.
base::Error Coordinator::Impl::DropInitialSyncPriority(const std::string& volume_id) {
  base::Error err = ClearInitialSyncPriorityLocked(volume_id);
  if (err) {
    // The request is over either way; the ledger catches up on the next pass.
    initialSyncPriority.erase(volume_id);
    initialSyncGeneration.erase(volume_id);
    staleInitialSyncPriorityCleanup.insert(volume_id);
  }
  return err;
}

base::Error Coordinator::ClearInitialSyncPriorityForRun(const model::InitialSyncRun& run) {
  Impl& c = *impl_;
  if (run.VolumeID.empty() || run.RunID.empty()) return {};
  // volumeToggleTxnMu is taken before mu here and throughout these methods; the reverse order
  // could deadlock.
  std::lock_guard txn(c.volumeToggleTxnMu);
  std::lock_guard lock(c.mu);
  auto it = c.initialSyncGeneration.find(run.VolumeID);
  // A run may only clear the request it was started for. If the volume was asked for again and its
  // generation went from g1 to g2, a run that still carries g1 ends here and the newer request
  // stays.
  if (run.PriorityGeneration.empty() || it == c.initialSyncGeneration.end() || it->second != run.PriorityGeneration) {
    return {};
  }
  return c.DropInitialSyncPriority(run.VolumeID);
}

base::Error Coordinator::ClearInitialSyncPriorityIfUnneeded(std::string_view volume_id, int64_t priority,
                                                            std::string_view generation) {
  Impl& c = *impl_;
  if (volume_id.empty() || priority <= 0 || generation.empty()) return {};
  const std::string id(volume_id);
  std::lock_guard txn(c.volumeToggleTxnMu);
  std::lock_guard lock(c.mu);
  auto p = c.initialSyncPriority.find(id);
  auto g = c.initialSyncGeneration.find(id);
  // Both the priority and its generation must still be the ones the caller saw; a request changed
  // in the meantime is kept.
  if (p == c.initialSyncPriority.end() || p->second != priority || g == c.initialSyncGeneration.end() ||
      g->second != generation) {
    return {};
  }
  return c.DropInitialSyncPriority(id);
}

void Coordinator::Impl::RetryStaleInitialSyncPriorityCleanup() {
  std::lock_guard txn(volumeToggleTxnMu);
  std::lock_guard lock(mu);
  if (staleInitialSyncPriorityCleanup.empty()) return;
  std::map<std::string, int64_t> p = initialSyncPriority;
  std::map<std::string, std::string> g = initialSyncGeneration;
  // All waiting ids go in one transaction. DropInitialSyncPriority already took them out of
  // memory, so the point of this pass is to bring the ledger level. On failure the set stays whole
  // for the next try.
  for (const std::string& id : staleInitialSyncPriorityCleanup) {
    p.erase(id);
    g.erase(id);
  }
  size_t failed = 0;
  if (base::Error err = cfg->SetAll({PrioritiesRow(p), GenerationsRow(g)}, &failed)) {
    if (failed == 0) {
      logs::Warnf("[coordinator] retry clear stale initial sync priorities failed: {}", err);
    } else {
      logs::Warnf("[coordinator] retry clear stale initial sync priority generations failed: {}", err);
    }
    return;
  }
  initialSyncPriority = std::move(p);
  initialSyncGeneration = std::move(g);
  staleInitialSyncPriorityCleanup.clear();
}

// --- Auto-enable ---

int64_t Coordinator::Impl::DeviceSyncBaseline() {
  // The function is copied under mu and called without it, so it may take its own time or locks.
  // With none set the result is 0, for which ApplyAutoEnable switches nothing on.
  std::function<int64_t()> fn;
  {
    std::lock_guard lock(mu);
    fn = deviceSyncBaselineFunc;
  }
  return fn ? fn() : 0;
}

// The bool says whether the row exists, that is, whether a baseline was ever established. A
// missing row gives false, and an empty value gives true with no ids; ApplyAutoEnable treats the
// two very differently.
base::Result<std::pair<std::set<std::string>, bool>> Coordinator::Impl::LoadAutoEnableDecided() {
  // ReadIDSet, parsing the row only when its text changed.
  base::Result<model::DeviceConfig> row = cfg->Get(kConfigAutoEnableDecided);
  if (!row.ok()) {
    if (base::Is(row.error(), dao::ErrNotFound)) return std::make_pair(std::set<std::string>(), false);
    return row.error();
  }
  if (row->Value.empty()) return std::make_pair(std::set<std::string>(), true);
  {
    std::lock_guard lock(decidedCacheMu);
    // The row is still read from the ledger on every call and only the parse is saved, so a
    // changed row is noticed by its text and needs no explicit invalidation.
    if (decidedCached && decidedCachedText == row->Value) return std::make_pair(decidedCachedIDs, true);
  }
  base::Result<base::json> parsed = base::ParseJSON(row->Value);
  if (!parsed.ok()) return base::Errorf("parse {}: {}", kConfigAutoEnableDecided, parsed.error());
  BASE_TRY(std::set<std::string> ids, IDSetOf(kConfigAutoEnableDecided, std::optional<base::json>(std::move(*parsed))));
  std::lock_guard lock(decidedCacheMu);
  decidedCached = true;
  decidedCachedText = std::move(row->Value);
  decidedCachedIDs = ids;
  return std::make_pair(std::move(ids), true);
}

base::Error Coordinator::Impl::PersistAutoEnableDecided(const std::set<std::string>& ids) {
  return cfg->Set({std::string(kConfigAutoEnableDecided), IDSetJSON(ids), NowMs()});
}

namespace {
// Whether every id of desired is in ids, both in order: one walk of each.
bool EveryIDIn(const std::map<std::string, VolumeInfo>& desired, const std::set<std::string>& ids) {
  // With desired {a,c} and ids {a,b,c}, a matches, b is stepped over and c matches: true. With
  // desired {b} and ids {a,c}, the walk stops at c, which is not b: false.
  auto it = ids.begin();
  for (const auto& [id, v] : desired) {
    while (it != ids.end() && *it < id) ++it;
    if (it == ids.end() || *it != id) return false;
    ++it;
  }
  return true;
}
}  // namespace

// Returns the ids switched on in this round. The switches are persisted first and the decided set
// after them, and a volume that could not be judged stays undecided so that a later round looks at
// it again. An empty listing returns early and so does not establish the baseline.
std::vector<std::string> Coordinator::Impl::ApplyAutoEnable(const std::map<std::string, VolumeInfo>& desired,
                                                            bool subscribed, bool authoritative, int64_t baseline) {
  if (!authoritative || desired.empty()) return {};
  // Held from reading the decided set to writing it back, so MarkVolumesDecided cannot slip a
  // change in between and have it overwritten. The lock order is volumeToggleTxnMu, syncRootMu,
  // mu.
  std::lock_guard txn(volumeToggleTxnMu);
  auto loaded = LoadAutoEnableDecided();
  if (!loaded.ok()) {
    logs::Warnf("[coordinator] load auto-enable decided set failed, skip auto-enable this round: {}", loaded.error());
    return {};
  }
  auto& [decided, established] = *loaded;
  if (established && EveryIDIn(desired, decided)) return {};  // nothing new: the usual pass
  if (!established) {
    // In the first round the volumes already there are recorded as decided without being switched
    // on. Otherwise a first start could turn on folders the user never chose.
    std::set<std::string> all;
    for (const auto& [id, v] : desired) all.insert(id);
    if (base::Error err = PersistAutoEnableDecided(all)) {
      logs::Warnf("[coordinator] establish auto-enable baseline failed, retry next round: {}", err);
    } else {
      logs::Infof("[coordinator] auto-enable baseline established with {} existing volume(s); none auto-enabled this round",
                  all.size());
    }
    return {};
  }

  std::set<std::string> enabled;
  std::shared_ptr<VolumeRootPreparer> preparer;
  {
    std::lock_guard lock(mu);
    enabled = userEnabled;
    preparer = rootPreparer;
  }
  std::set<std::string> newly;
  std::vector<std::string> to_enable;
  struct PreparedAutoEnable {
    VolumeInfo volume;
    RootPreparation preparation;
  };
  std::vector<PreparedAutoEnable> prepared;
  // Taken only when folders will be prepared, and then kept until the return, so that
  // RefreshSyncRoot cannot stop workers or recreate the root between the preparation and the saved
  // switch.
  std::unique_lock<RankedMutex> root_lock(syncRootMu, std::defer_lock);
  if (preparer) root_lock.lock();
  auto undo = [&] {
    // Newest first, each with the preparation it got. prepared is filled only when a preparer
    // exists, so the pointer is not null inside the loop.
    for (auto it = prepared.rbegin(); it != prepared.rend(); ++it) {
      preparer->CleanupPrepared(it->volume.VolumeID, it->volume.LocalRoot, it->preparation);
    }
  };

  for (const auto& [id, v] : desired) {
    if (decided.count(id)) continue;
    // Already on, so there is nothing to switch. Recording it as decided keeps a later switch-off
    // by the user from being undone by this pass.
    if (enabled.count(id)) {
      newly.insert(id);
      continue;
    }
    // Not enough is known yet, so the volume is neither switched on nor recorded and comes up
    // again next round.
    if (!subscribed || baseline <= 0 || v.CreatedAtMs <= 0) continue;
    // With a baseline of 1000, a volume created at 1000 is settled as old and left off, while one
    // created at 1001 goes on to be enabled.
    if (v.CreatedAtMs <= baseline) {
      newly.insert(id);
      continue;
    }
    if (preparer) {
      if (base::Error err = preparer->CheckAvailable(v.VolumeID, v.LocalRoot)) {
        // An occupied folder is a final answer, so the volume is recorded as decided and later
        // rounds pass it by. After any other error it stays undecided and is tried again.
        if (base::Is(err, ErrLocalRootOccupied)) newly.insert(id);
        logs::Warnf("[coordinator] volume={} auto-enable skipped, local root unavailable: {}", id, err);
        continue;
      }
      base::Result<RootPreparation> prep = preparer->Prepare(v.VolumeID, v.LocalRoot);
      if (!prep.ok()) {
        // One failed Prepare ends the round for all: the folders prepared so far are cleaned up
        // and nothing is switched on. Volumes waiting in to_enable stay undecided, and only those
        // settled in newly are recorded.
        undo();
        if (base::Is(prep.error(), ErrLocalRootOccupied)) newly.insert(id);
        logs::Warnf("[coordinator] volume={} auto-enable skipped, prepare local root failed: {}", id, prep.error());
        if (!newly.empty()) {
          decided.insert(newly.begin(), newly.end());
          if (base::Error err = PersistAutoEnableDecided(decided)) {
            logs::Warnf("[coordinator] persist auto-enable decided set after prepare failure failed: {}", err);
          }
        }
        return {};
      }
      prepared.push_back({v, *prep});
    }
    to_enable.push_back(id);
  }

  if (!to_enable.empty()) {
    std::unique_lock lock(mu);
    // Built from userEnabled as it stands now, not from the copy taken before the loop. mu stays
    // held over the ledger write, so the set cannot change between this copy and the move below.
    std::set<std::string> next = userEnabled;
    next.insert(to_enable.begin(), to_enable.end());
    if (base::Error err = cfg->Set(EnabledRow(next))) {
      // Released first, because undo calls into the preparer, which the loop above also calls
      // without mu.
      lock.unlock();
      undo();
      logs::Warnf(
          "[coordinator] persist auto-enable for {} new volume(s) failed, decided set not advanced (retry next round): "
          "{}",
          to_enable.size(), err);
      return {};
    }
    userEnabled = std::move(next);
    // The version goes up in the same locked step as the set, so no reader of mu sees one change
    // without the other.
    for (const std::string& id : to_enable) ++volumeSyncVersion[id];
    lock.unlock();
    logs::Infof("[coordinator] auto-enabled sync for {} newly discovered volume(s)", to_enable.size());
  }

  // If this later write fails, the volumes are on but undecided. The next round finds them among
  // the enabled ones and records them then, so the order of the two writes matters.
  newly.insert(to_enable.begin(), to_enable.end());
  bool added = false;
  for (const std::string& id : newly) added |= decided.insert(id).second;
  if (added) {
    if (base::Error err = PersistAutoEnableDecided(decided)) {
      logs::Warnf("[coordinator] persist auto-enable decided set failed (self-heals next round): {}", err);
    }
  }
  return to_enable;
}

// The lock the caller must hold is volumeToggleTxnMu; mu is not needed. Failures are logged and
// not returned, so a caller cannot tell whether the ids were recorded.
void Coordinator::Impl::MarkVolumesDecidedLocked(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  auto loaded = LoadAutoEnableDecided();
  if (!loaded.ok()) {
    logs::Warnf("[coordinator] load auto-enable decided set failed: {}", loaded.error());
    return;
  }
  auto& [decided, established] = *loaded;
  // Writing a row with only these ids would count as an established baseline, and ApplyAutoEnable
  // would then weigh the other existing volumes as new ones. Without a baseline the ids are left
  // to the first round, which records everything it lists.
  if (!established) return;
  bool added = false;
  for (const std::string& id : ids) {
    if (!id.empty()) added |= decided.insert(id).second;
  }
  if (!added) return;
  if (base::Error err = PersistAutoEnableDecided(decided)) {
    logs::Warnf("[coordinator] persist auto-enable decided set failed: {}", err);
  }
}

void Coordinator::Impl::MarkVolumesDecided(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::lock_guard txn(volumeToggleTxnMu);
  MarkVolumesDecidedLocked(ids);
}

// --- Legacy folders ---

base::Error Coordinator::Impl::MigrateLegacyVolumeRoots() {
  // Two steps, each with its own flag in the ledger. A flag is written after its step has
  // succeeded, so a failure in between makes that step run again at the next call, while a
  // finished first step is not repeated because the second failed.
  std::shared_ptr<VolumeRootPreparer> preparer;
  {
    std::lock_guard lock(mu);
    preparer = rootPreparer;
  }
  if (!preparer) return {};
  auto done = [&](std::string_view key) {
    // A row that cannot be read counts as not done, so the step is run again and not skipped.
    base::Result<model::DeviceConfig> row = cfg->Get(key);
    return row.ok() && row->Value == "1";
  };
  const bool owner_done = done(kConfigRootOwnerMigrated), state_done = done(kConfigRootStateMigrated);
  // Once both steps ran the stored switches are not needed here: a bad
  // value then only costs its warning at load, never the start.
  if (owner_done && state_done) return {};
  // Read from the ledger and not from userEnabled: LoadSyncToggles turns an unreadable value into
  // an empty set, and migrating with that would treat the switched-on folders as off and then set
  // the flag.
  base::Result<std::set<std::string>> persisted = LoadPersistedVolumeSyncEnabled(*cfg);
  if (!persisted.ok()) return base::Errorf("load legacy volume sync toggles: {}", persisted.error());
  std::map<std::string, bool> enabled;
  for (const std::string& id : *persisted) enabled[id] = true;
  if (!owner_done) {
    BASE_RETURN_IF_ERROR(preparer->AdoptLegacyEnabled(enabled));
    BASE_RETURN_IF_ERROR(cfg->Set({std::string(kConfigRootOwnerMigrated), "1", NowMs()}));
  }
  if (!state_done) {
    BASE_RETURN_IF_ERROR(preparer->InitializePersistedEnabled(enabled));
    BASE_RETURN_IF_ERROR(cfg->Set({std::string(kConfigRootStateMigrated), "1", NowMs()}));
  }
  return {};
}

}  // namespace orveldrive::coordinator
