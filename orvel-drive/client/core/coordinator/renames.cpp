// Renamed and replaced volumes: the rename executor moves a volume's
// folder to the path of its new name and points the ledger at it, the
// replace executor forgets a volume whose folder a new volume takes over,
// and the coordinator's steps that hand the candidates of a pass to them.
//
// A move is recorded in device_config before it happens; the path rewrite,
// the binding and the removal of that record are one transaction after it.
// A move that a crash or a failure cut short is finished (the folder is at
// the new path with this volume's marker, the old path is gone) or dropped
// (the move never happened) at start and at every pass.
#include <sys/stat.h>

#include <mutex>

#include "base/failpoint.h"
#include "base/io.h"
#include "base/json.h"
#include "orvel-drive/client/core/coordinator/coordinator_internal.h"
#include "orvel-drive/client/core/coordinator/owner_marker.h"
#include "orvel-drive/client/core/pathmap/pathmap.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/dao/device.h"
#include "orvel-drive/client/internal/store/dao/volume_binding.h"
#include "orvel-drive/client/internal/store/dao/volume_maintenance.h"
#include "platform/filepath/filepath.h"
#include "platform/fsops/fsops.h"

namespace orveldrive::coordinator {
namespace {

namespace filepath = platform::filepath;

inline constexpr std::string_view kRenameTargetOccupied = "rename_target_occupied";
inline constexpr std::string_view kCodeRenameTargetOccupied = "local_rename_target_occupied";
inline constexpr std::string_view kMessageRenameTargetOccupied = "新的本地同步文件夹名称已被占用，已暂停同步";

// Compares cleaned paths, so for root /s it accepts /s/a and refuses /s itself, /s/a/b and
// /s/../x. An empty sync root accepts nothing, which makes the executors below refuse every move
// and purge.
bool IsDirectChild(std::string_view root, std::string_view dir) {
  if (root.empty() || dir.empty()) return false;
  const std::string r = filepath::Clean(root);
  const std::string d = filepath::Clean(dir);
  if (r == "." || SameLocalPath(r, d)) return false;
  return SameLocalPath(filepath::Dir(d), r);
}

// The path's own status (a link not followed): true for any entry.
base::Result<bool> PathExists(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means a parent in the path is not a directory, so nothing can exist there. Other
  // errors are passed on, as taking them for "absent" could let a move start on a wrong picture.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return base::ErrnoError("lstat " + path, errno);
}

// The path's status with links followed: true for a directory.
base::Result<bool> DirExists(const std::string& path) {
  struct stat st;
  // Unlike lstat above, a dangling link counts as absent here and a link to a directory as
  // present.
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return base::ErrnoError("stat " + path, errno);
}

// Stored as an "old" and "new" pair under the volume id, so a volume has at most one recorded move
// and a later one replaces it.
struct RenameIntent {
  std::string oldRoot, newRoot;
};
using RenameIntents = std::map<std::string, RenameIntent>;

// PrepareRename judges a move while the worker may still run, EnsureLocalRoot carries it out once
// the worker has stopped, and FinishRenameIntents settles what was cut short. Nothing about a move
// is kept in memory between the calls: the binding and the move records are read from the database
// each time.
class RenameExecutor final : public VolumeRenamer, public RenameIntentFinisher {
 public:
  RenameExecutor(store::DB* db, std::string sync_root, std::function<int64_t()> now_ms)
      : db_(db), bindings_(db), roots_(db), syncRoot_(std::move(sync_root)), nowMs_(std::move(now_ms)) {}

  // True means the move can go ahead or is already done, false that the target is taken, and an
  // error that the state does not allow a move. No folder is touched, but a taken target is
  // written to the root state.
  base::Result<bool> PrepareRename(std::string_view volume_id, const std::string& new_root) override {
    base::Result<model::VolumeBinding> b = bindings_.Get(volume_id);
    if (!b.ok()) return base::Errorf("rename: get binding {}: {}", volume_id, b.error());
    const std::string old_root = b->LocalRoot;
    // The binding already names the new folder, for instance when a step after the move failed.
    // EnsureLocalRoot returns early on the same test, so the caller can repeat its later steps.
    if (!old_root.empty() && SameLocalPath(old_root, new_root)) return true;
    if (old_root.empty()) return base::Errorf("rename: volume {} has empty local_root", volume_id);
    if (!IsDirectChild(syncRoot_, old_root) || !IsDirectChild(syncRoot_, new_root)) {
      return base::Errorf("rename: root out of sync root {} (old={} new={})", base::Quote(syncRoot_),
                          base::Quote(old_root), base::Quote(new_root));
    }
    base::Result<bool> old_present = PathExists(old_root);
    if (!old_present.ok()) return base::Errorf("rename: stat old {}: {}", base::Quote(old_root), old_present.error());
    base::Result<bool> new_present = PathExists(new_root);
    if (!new_present.ok()) return base::Errorf("rename: stat new {}: {}", base::Quote(new_root), new_present.error());
    if (*new_present) {
      // The old folder gone and the new one carrying this volume's marker means the move happened
      // but was not committed; EnsureLocalRoot finishes it. A marker that cannot be read counts as
      // a taken target.
      if (!*old_present) {
        base::Result<bool> managed = IsManagedVolumeRoot(volume_id, new_root);
        if (managed.ok() && *managed) return true;
      }
      BASE_RETURN_IF_ERROR(MarkTargetOccupied(volume_id, old_root));
      return false;
    }
    if (!*old_present) return base::Errorf("rename: source root {} is missing", base::Quote(old_root));
    // PathExists is also true for a file or a link, so the source must still prove to be a normal
    // directory.
    if (base::Result<std::string> id = RootIdentity(old_root); !id.ok()) {
      return base::Errorf("rename: source root {} is not a normal directory: {}", base::Quote(old_root), id.error());
    }
    return true;
  }

  // Reads the binding and checks the paths again instead of relying on PrepareRename, since the
  // disk can change between the two calls.
  base::Error EnsureLocalRoot(std::string_view volume_id, const std::string& new_root) override {
    base::Result<model::VolumeBinding> b = bindings_.Get(volume_id);
    if (!b.ok()) return base::Errorf("rename: get binding {}: {}", volume_id, b.error());
    const std::string old_root = b->LocalRoot;
    if (!old_root.empty() && SameLocalPath(old_root, new_root)) return {};
    if (old_root.empty()) return base::Errorf("rename: volume {} has empty local_root", volume_id);
    if (!IsDirectChild(syncRoot_, old_root)) {
      return base::Errorf("rename: old root {} not a direct child of sync root {}; refusing", base::Quote(old_root),
                          base::Quote(syncRoot_));
    }
    if (!IsDirectChild(syncRoot_, new_root)) {
      return base::Errorf("rename: new root {} not a direct child of sync root {}; refusing", base::Quote(new_root),
                          base::Quote(syncRoot_));
    }
    base::Result<bool> old_present = DirExists(old_root);
    if (!old_present.ok()) return base::Errorf("rename: stat old {}: {}", base::Quote(old_root), old_present.error());
    base::Result<bool> new_present = DirExists(new_root);
    if (!new_present.ok()) return base::Errorf("rename: stat new {}: {}", base::Quote(new_root), new_present.error());
    const std::string id(volume_id);
    std::lock_guard lock(intentsMu_);
    // Of the four cases, both folders present and both absent are refused. Old alone is moved and
    // committed; new alone is taken as an earlier move and only committed.
    if (*old_present && *new_present) {
      return base::Errorf("rename: target already exists, refusing to clobber: {}", base::Quote(new_root));
    }
    if (!*old_present && !*new_present) {
      return base::Errorf("rename: source root {} disappeared before rename completed", base::Quote(old_root));
    }
    if (*old_present) {
      // Must succeed before the folder moves. Without the record, a crash right after the move
      // would leave the database on the old path with nothing to tell FinishRenameIntents about
      // it.
      BASE_RETURN_IF_ERROR(RecordIntentLocked(id, {old_root, new_root}));
      ORVEL_FAILPOINT("coordinator.rename.intent_recorded");
      if (base::Error err = Move(old_root, new_root)) {
        // Nothing moved: the record would only be dropped later.
        (void)ForgetIntentLocked(id);
        return base::Errorf("rename: move {}->{}: {}", base::Quote(old_root), base::Quote(new_root), err);
      }
      ORVEL_FAILPOINT("coordinator.rename.moved");
    } else {
      logs::Warnf("[rename] volume={} old dir absent, new dir present; assuming prior move, finishing rebase+binding",
                  volume_id);
    }
    // If this fails after a move, the folder stays at the new path and the record stays in place,
    // so FinishRenameIntents can complete the commit later.
    return CommitLocked(id, *b, old_root, new_root);
  }

  // One volume's failure does not hold up the others: the loop goes on and the first error is
  // returned. A record that fits neither case, such as both folders present or a new one without
  // the marker, is left as it is.
  base::Error FinishRenameIntents() override {
    std::lock_guard lock(intentsMu_);
    BASE_TRY(RenameIntents intents, ReadIntents());
    base::Error first;
    for (const auto& [id, intent] : intents) {
      base::Result<bool> old_present = PathExists(intent.oldRoot);
      base::Result<bool> new_present = PathExists(intent.newRoot);
      if (!old_present.ok() || !new_present.ok()) continue;  // looked at again next time
      base::Result<bool> managed = *new_present ? IsManagedVolumeRoot(id, intent.newRoot) : base::Result<bool>(false);
      if (!*old_present && managed.ok() && *managed) {
        base::Result<model::VolumeBinding> b = bindings_.Get(id);
        // A volume without a binding is still finished: its stored paths are rewritten and the
        // record removed, but no binding is created.
        if (!b.ok() && !base::Is(b.error(), dao::ErrNotFound)) {
          if (!first) first = base::Errorf("rename: get binding {}: {}", id, b.error());
          continue;
        }
        std::optional<model::VolumeBinding> binding;
        if (b.ok()) binding = *b;
        if (base::Error err = CommitLocked(id, binding, intent.oldRoot, intent.newRoot)) {
          if (!first) first = err;
          continue;
        }
        logs::Infof("[rename] volume={} finished interrupted move {}->{}", id, base::Quote(intent.oldRoot),
                    base::Quote(intent.newRoot));
      } else if (*old_present && !*new_present) {
        if (base::Error err = ForgetIntentLocked(id)) {
          if (!first) first = err;
          continue;
        }
        logs::Infof("[rename] volume={} move {}->{} never happened; dropped", id, base::Quote(intent.oldRoot),
                    base::Quote(intent.newRoot));
      }
    }
    return first;
  }

 private:
  // Without a clock the rows are stamped 0.
  int64_t Now() const { return nowMs_ ? nowMs_() : 0; }

  // EnsureLocalRoot has checked that both paths are direct children of the sync root, so one open
  // directory serves both names. The no-replace rename fails if the target appeared after the
  // checks, where a plain rename could overwrite it.
  base::Error Move(const std::string& old_root, const std::string& new_root) {
    BASE_TRY(platform::fsops::Fd dir, platform::fsops::OpenDir(filepath::Dir(filepath::Clean(old_root))));
    return platform::fsops::RenameNoReplace(dir.get(), filepath::Base(filepath::Clean(old_root)), dir.get(),
                                            filepath::Base(filepath::Clean(new_root)));
  }

  // No row and an empty value both mean no moves. Text that does not parse is an error, which
  // stops the callers before they write over it. A malformed single entry is skipped, and is
  // therefore gone after the next write.
  base::Result<RenameIntents> ReadIntents() {
    RenameIntents out;
    base::Result<model::DeviceConfig> row = dao::DeviceConfigDAO(db_).Get(kConfigRenameIntents);
    if (!row.ok()) {
      if (base::Is(row.error(), dao::ErrNotFound)) return out;
      return row.error();
    }
    if (row->Value.empty()) return out;
    base::Result<base::json> parsed = base::ParseJSON(row->Value);
    if (!parsed.ok()) return base::Errorf("parse {}: {}", kConfigRenameIntents, parsed.error());
    if (!parsed->is_object()) return base::Errorf("parse {}: not an object", kConfigRenameIntents);
    for (const auto& [id, v] : parsed->items()) {
      if (!v.is_object() || !v.contains("old") || !v.contains("new") || !v["old"].is_string() ||
          !v["new"].is_string()) {
        continue;
      }
      out[id] = {v["old"].get<std::string>(), v["new"].get<std::string>()};
    }
    return out;
  }

  // The row always holds the whole set, so removing the last move writes an empty object and does
  // not delete the row.
  model::DeviceConfig IntentsRow(const RenameIntents& intents) const {
    base::json obj = base::json::object();
    for (const auto& [id, i] : intents) obj[id] = {{"old", i.oldRoot}, {"new", i.newRoot}};
    return {std::string(kConfigRenameIntents), base::MarshalJSON(obj), Now()};
  }

  // The caller holds intentsMu_. The set is read, changed and written back whole, so two changes
  // running side by side could lose one of them.
  base::Error RecordIntentLocked(const std::string& id, RenameIntent intent) {
    BASE_TRY(RenameIntents intents, ReadIntents());
    intents[id] = std::move(intent);
    if (base::Error err = dao::DeviceConfigDAO(db_).Set(IntentsRow(intents))) {
      return base::Errorf("rename: record move of {}: {}", id, err);
    }
    return {};
  }

  base::Error ForgetIntentLocked(const std::string& id) {
    BASE_TRY(RenameIntents intents, ReadIntents());
    // With no record for the id there is nothing to write.
    if (!intents.erase(id)) return {};
    return dao::DeviceConfigDAO(db_).Set(IntentsRow(intents));
  }

  // The stored paths, the binding and the removal of the move's record,
  // together.
  base::Error CommitLocked(const std::string& id, std::optional<model::VolumeBinding> binding,
                           const std::string& old_root, const std::string& new_root) {
    // The row is built before the transaction opens; it stays right because the caller holds
    // intentsMu_ until the commit is over.
    BASE_TRY(RenameIntents intents, ReadIntents());
    intents.erase(id);
    const model::DeviceConfig row = IntentsRow(intents);
    if (binding) {
      binding->LocalRoot = new_root;
      binding->Status = "active";
      binding->UpdatedAt = Now();
    }
    // Were the record removed separately, a crash in between could leave old paths in the database
    // with no record to finish them by.
    return db_->WithTx([&](store::Tx& tx) -> base::Error {
      BASE_RETURN_IF_ERROR(dao::RebaseVolumePathsTx(tx, id, old_root, new_root));
      if (binding) {
        if (base::Error err = dao::UpsertVolumeBinding(tx, *binding)) {
          return base::Errorf("rename: update binding {}: {}", id, err);
        }
      }
      return dao::SetDeviceConfig(tx, row);
    });
  }

  base::Error MarkTargetOccupied(std::string_view volume_id, const std::string& old_root) {
    model::VolumeRootState st;
    base::Result<model::VolumeRootState> got = roots_.Get(volume_id);
    // Starts from the stored row so that the fields not set below keep their values. A volume
    // without a row gets a fresh one.
    if (got.ok()) {
      st = *got;
    } else if (!base::Is(got.error(), dao::ErrNotFound)) {
      return base::Errorf("rename: read root state {}: {}", volume_id, got.error());
    }
    st.VolumeID = std::string(volume_id);
    // A known identity is kept and not replaced by that of whatever is at the path now. If there
    // is none and the old folder cannot be inspected, the error makes PrepareRename fail instead
    // of returning false.
    if (st.RootFileID.empty()) {
      base::Result<std::string> id = RootIdentity(old_root);
      if (!id.ok()) return base::Errorf("rename: inspect source root {}: {}", base::Quote(old_root), id.error());
      st.RootFileID = *id;
    }
    st.RootStatus = std::string(kRenameTargetOccupied);
    st.ErrorCode = std::string(kCodeRenameTargetOccupied);
    st.ErrorMessage = std::string(kMessageRenameTargetOccupied);
    st.UpdatedAt = Now();
    if (base::Error err = roots_.Upsert(st)) {
      return base::Errorf("rename: persist target occupied {}: {}", volume_id, err);
    }
    return {};
  }

  // Not owned; the database has to outlive the executor.
  store::DB* db_;
  dao::VolumeBindingDAO bindings_;
  dao::VolumeRootStateDAO roots_;
  std::string syncRoot_;
  std::function<int64_t()> nowMs_;
  std::mutex intentsMu_;  // serialises every change of the move records
};

class ReplaceExecutor final : public VolumeReplacer {
 public:
  ReplaceExecutor(store::DB* db, std::string sync_root) : db_(db), bindings_(db), syncRoot_(std::move(sync_root)) {}

  // Nothing is purged until the binding confirms that the old volume owns the shared folder. Each
  // mismatch is an error, and the caller tries again in a later pass.
  base::Error PurgeReplacedVolume(std::string_view id, const std::string& shared_root) override {
    if (id.empty()) return base::NewError("replace: empty superseded volume id");
    base::Result<model::VolumeBinding> b = bindings_.Get(id);
    if (!b.ok()) {
      // No binding counts as already purged, so repeating a replacement that got this far
      // succeeds.
      if (base::Is(b.error(), dao::ErrNotFound)) return {};
      return base::Errorf("replace: load binding {}: {}", id, b.error());
    }
    if (!SameLocalPath(b->LocalRoot, shared_root)) {
      return base::Errorf("replace: shared root {} does not match binding local_root {} for volume {}; refusing",
                          base::Quote(shared_root), base::Quote(b->LocalRoot), id);
    }
    if (!IsDirectChild(syncRoot_, shared_root)) {
      return base::Errorf("replace: shared root {} not a direct child of sync root {}; refusing",
                          base::Quote(shared_root), base::Quote(syncRoot_));
    }
    // The Conflict directory can itself be a direct child of the sync root, so the check above
    // does not keep it out.
    if (pathmap::IsConflictPath(syncRoot_, shared_root)) {
      return base::Errorf("replace: shared root {} is the reserved Conflict directory; refusing",
                          base::Quote(shared_root));
    }
    return dao::PurgeVolume(*db_, id);
  }

 private:
  store::DB* db_;
  dao::VolumeBindingDAO bindings_;
  std::string syncRoot_;
};

}  // namespace

std::shared_ptr<VolumeRenamer> NewVolumeRenamer(store::DB* db, std::string sync_root,
                                                std::function<int64_t()> now_ms) {
  return std::make_shared<RenameExecutor>(db, std::move(sync_root), std::move(now_ms));
}

std::shared_ptr<VolumeReplacer> NewVolumeReplacer(store::DB* db, std::string sync_root) {
  return std::make_shared<ReplaceExecutor>(db, std::move(sync_root));
}

void Coordinator::SetVolumeRenamer(std::shared_ptr<VolumeRenamer> renamer) {
  std::lock_guard lock(impl_->mu);
  // Takes effect only before the coordinator runs; once runCtx is set the call is silently
  // ignored.
  if (!impl_->runCtx) impl_->renamer = std::move(renamer);
}

void Coordinator::SetVolumeReplacer(std::shared_ptr<VolumeReplacer> replacer) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->runCtx) impl_->replacer = std::move(replacer);
}

void Coordinator::Impl::FinishRenameIntents() {
  std::shared_ptr<VolumeRenamer> r;
  {
    std::lock_guard lock(mu);
    r = renamer;
  }
  // The cast gives null both for no renamer and for one that keeps no move records. The local
  // shared_ptr keeps the renamer alive while it works without mu held.
  auto* finisher = dynamic_cast<RenameIntentFinisher*>(r.get());
  if (!finisher) return;
  if (base::Error err = finisher->FinishRenameIntents()) {
    logs::Warnf("[coordinator] finish interrupted local dir renames: {}", err);
  }
}

// The outcome goes to the log alone, since ApplyRenames has already stopped the worker and moves
// on to the next volume whatever is found.
void Coordinator::Impl::RecordRenameSourceHealth(const VolumeInfo& v) {
  std::shared_ptr<VolumeRootPreparer> preparer;
  {
    std::lock_guard lock(mu);
    preparer = rootPreparer;
  }
  if (!preparer) return;
  base::Result<RootHealth> health = preparer->CheckHealth(v.VolumeID, v.LocalRoot);
  if (!health.ok()) {
    logs::Warnf("[coordinator] inspect rename source root volume={}: {}", v.VolumeID, health.error());
    return;
  }
  if (health->Status == kRootHealthy) return;
  logs::Warnf("[coordinator] volume={} rename source root status={} code={}", v.VolumeID, health->Status,
              health->ErrorCode);
}

// Takes each volume through prepare, stop, move, mark and start. A failure on the way leaves that
// volume's worker stopped and goes on with the next one.
void Coordinator::Impl::ApplyRenames(const std::vector<VolumeInfo>& list) {
  std::shared_ptr<VolumeRenamer> r;
  {
    std::lock_guard lock(mu);
    r = renamer;
  }
  if (!r) {
    if (!list.empty()) {
      logs::Debugf("[coordinator] {} volume(s) pending local dir rename but no renamer wired; skipping", list.size());
    }
    return;
  }
  for (const VolumeInfo& v : list) {
    const std::string from = base::Quote(v.LocalRoot), to = base::Quote(v.DesiredLocalRoot);
    base::Result<bool> ready = r->PrepareRename(v.VolumeID, v.DesiredLocalRoot);
    if (!ready.ok()) {
      StopWorker(v.VolumeID, kStateStopped);
      RecordRenameSourceHealth(v);
      logs::Warnf("[coordinator] prepare rename volume={} {}->{}: {}; keeping current dir, will retry", v.VolumeID,
                  from, to, ready.error());
      continue;
    }
    if (!*ready) {
      StopWorker(v.VolumeID, kStateStopped);
      logs::Warnf(
          "[coordinator] rename volume={} {}->{} blocked (target occupied); sync stopped and will retry when it frees",
          v.VolumeID, from, to);
      continue;
    }
    // StopWorker returns only after the worker has ended, so it is no longer working in the old
    // folder when that folder moves.
    StopWorker(v.VolumeID, kStateStopped);
    if (base::Error err = r->EnsureLocalRoot(v.VolumeID, v.DesiredLocalRoot)) {
      logs::Errorf("[coordinator] rename local root volume={} {}->{}: {}; will retry next reconcile", v.VolumeID, from,
                   to, err);
      continue;
    }
    std::shared_ptr<VolumeRootPreparer> preparer;
    {
      std::lock_guard lock(mu);
      preparer = rootPreparer;
    }
    // The preparer has to learn of the new path before the worker starts there. If that fails, the
    // volume stays stopped although its folder has moved.
    if (auto* marker = dynamic_cast<RenamedRootMarker*>(preparer.get())) {
      if (base::Error err = marker->MarkRenamed(v.VolumeID, v.LocalRoot, v.DesiredLocalRoot)) {
        logs::Errorf("[coordinator] record renamed root volume={} {}->{}: {}; keeping sync stopped", v.VolumeID, from,
                     to, err);
        continue;
      }
    }
    logs::Infof("[coordinator] volume={} local dir renamed {}->{}", v.VolumeID, from, to);
    // The record dates from before the move and still names the old folder, so the worker gets a
    // copy with the new root and no pending rename.
    VolumeInfo moved = v;
    moved.LocalRoot = v.DesiredLocalRoot;
    moved.DesiredLocalRoot.clear();
    if (base::Error err = StartWorker(moved)) {
      logs::Errorf("[coordinator] start worker after rename volume={}: {}", v.VolumeID, err);
    }
  }
}

base::Error Coordinator::Impl::ClearVolumeSyncToggle(const std::string& volume_id) {
  std::lock_guard lock(mu);
  if (!userEnabled.count(volume_id) && !initialSyncPriority.count(volume_id)) return {};
  // The changes are made on copies, and memory takes them over only after the write succeeded; on
  // an error it stays as it was.
  std::set<std::string> enabled = userEnabled;
  std::map<std::string, int64_t> p = initialSyncPriority;
  std::map<std::string, std::string> g = initialSyncGeneration;
  enabled.erase(volume_id);
  p.erase(volume_id);
  g.erase(volume_id);
  // One transaction: the ledger and memory never disagree about the switch.
  size_t failed = 0;
  // failed is the position of the row that could not be written: 0 for the switches, 1 for the
  // priorities, 2 for the generations. It selects the error text.
  if (base::Error err = cfg->SetAll({EnabledRow(enabled), PrioritiesRow(p), GenerationsRow(g)}, &failed)) {
    if (failed == 0) return err;
    if (failed == 1) return base::Errorf("clear volume priority: {}", err);
    return base::Errorf("clear volume priority generation: {}", err);
  }
  userEnabled = std::move(enabled);
  initialSyncPriority = std::move(p);
  initialSyncGeneration = std::move(g);
  return {};
}

// Every step can be repeated after a failure: stopping a volume without a worker, erasing an
// absent pause, clearing an absent switch and purging a volume without a binding all do nothing.
void Coordinator::Impl::ApplyReplaces(const std::vector<VolumeInfo>& list) {
  std::shared_ptr<VolumeReplacer> r;
  {
    std::lock_guard lock(mu);
    r = replacer;
  }
  if (!r) {
    if (!list.empty()) {
      logs::Debugf("[coordinator] {} volume(s) pending replacement but no replacer wired; skipping", list.size());
    }
    return;
  }
  for (const VolumeInfo& e : list) {
    const std::string& old_id = e.SupersededVolumeID;
    StopWorker(old_id, kStateStopped);
    {
      std::lock_guard lock(mu);
      paused.erase(old_id);
    }
    // Comes before the purge, so that an old volume whose switch could not be cleared keeps its
    // stored state for the next try.
    if (base::Error err = ClearVolumeSyncToggle(old_id)) {
      logs::Errorf(
          "[coordinator] clear sync toggle for superseded volume={}: {}; keeping tombstone, will retry next reconcile",
          old_id, err);
      continue;
    }
    if (base::Error err = r->PurgeReplacedVolume(old_id, e.LocalRoot)) {
      logs::Errorf("[coordinator] purge superseded volume={} (replaced by {}) root={}: {}; will retry next reconcile",
                   old_id, e.VolumeID, base::Quote(e.LocalRoot), err);
      continue;
    }
    // Reached only once the old volume is gone. The new one is not started here: it was kept out
    // of desired in this pass.
    MarkVolumesDecided({e.VolumeID});
    logs::Infof(
        "[coordinator] volume={} superseded by new volume={}; purged old ledger+files, new volume will cold-start fresh "
        "when enabled",
        old_id, e.VolumeID);
  }
}

}  // namespace orveldrive::coordinator
