/*
 * Merges the server's volume list with the bindings kept in the ledger into the list the
 * coordinator acts on, and writes the resulting bindings back. A remote listing reads the
 * bindings, sets aside those inside the reserved Conflict directory, matches each listed volume by
 * id and then by folded name, and collects purges of replaced volumes. Apart from the quarantine,
 * changes are gathered and written at the end, before the list is returned. When the server cannot
 * be asked, most errors lead to a list from the bindings alone, marked as not authoritative.
 * LocalVolumeSource serves bindings without any server. Two buffers are kept between listings
 * under listedMu_ to reuse their memory.
 */
#include "orvel-drive/client/core/coordinator/volume_source.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "orvel-drive/client/core/coordinator/owner_marker.h"
#include "orvel-drive/client/core/pathmap/pathmap.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/dao/volume_binding.h"
#include "orvel-drive/client/internal/syncpath/syncpath.h"
#include "platform/filepath/filepath.h"

namespace orveldrive::coordinator {
namespace {

namespace fp = platform::filepath;

// A volume whose folder must be cleared away before its name can be used again. The binding is
// held as a copy.
struct PurgeTarget {
  model::VolumeBinding old;
  std::string newID;  // empty when nothing replaces it
};

std::vector<pathmap::ExistingVolume> ExistingVolumeDirs(const std::vector<model::VolumeBinding>& bindings) {
  std::vector<pathmap::ExistingVolume> out;
  for (const model::VolumeBinding& b : bindings) {
    // A disabled binding does not hold its folder name, so another volume may take it.
    if (b.Enabled && !b.LocalRoot.empty()) out.push_back({b.VolumeID, fp::Base(b.LocalRoot)});
  }
  return out;
}

// The folder names already taken, by case-folded name, each bucket in list
// order: a name is checked only against the names it could clash with.
class TakenNames {
 public:
  // sync_root is kept by reference and must outlive this object. The cleanliness of the root is
  // worked out once here, so that JoinRoot can skip fp::Join for each volume.
  TakenNames(const std::vector<pathmap::ExistingVolume>& existing, const std::string& sync_root)
      : sync_root_(sync_root),
        root_is_clean_(!sync_root.empty() && sync_root != "." && sync_root != "/" &&
                       fp::Clean(sync_root) == sync_root) {
    by_key_.reserve(existing.size());
    for (const pathmap::ExistingVolume& ev : existing) Add(ev);
  }
  // A name already taken by the same volume under the same spelling adds
  // nothing: a volume's own names are never checked against it.
  void Add(const pathmap::ExistingVolume& ev) {
    // Names differing only in case share a bucket: "Docs" and "docs" are looked up under the same
    // key and can clash.
    std::vector<pathmap::ExistingVolume>& bucket = by_key_[syncpath::FoldUnicode(ev.DirName)];
    for (const pathmap::ExistingVolume& taken : bucket) {
      if (taken.VolumeID == ev.VolumeID && taken.DirName == ev.DirName) return;
    }
    bucket.push_back(ev);
  }
  // VolumeRoot against every taken name.
  base::Result<std::string> VolumeRoot(const std::string& id, const std::string& name) const {
    // The folder name as it would be with nothing taken; it selects the one bucket that has to be
    // checked.
    BASE_TRY(std::string dir, pathmap::VolumeDir(id, name, {}));
    auto it = by_key_.find(syncpath::FoldUnicode(dir));
    const std::vector<pathmap::ExistingVolume>& bucket = it == by_key_.end() ? kNone : it->second;
    // Names of this volume alone are skipped by the check: the folder is
    // the one of the free name.
    bool others = false;
    for (const pathmap::ExistingVolume& taken : bucket) others = others || taken.VolumeID != id;
    if (!others) return JoinRoot(dir);
    // Another volume has a name in this bucket, so pathmap decides, and its error reaches
    // ListVolumes, which tells a name conflict from other failures.
    return pathmap::VolumeRoot(sync_root_, id, name, bucket);
  }

 private:
  // fp::Join of the sync root and one folder name: a plain name under a
  // clean root needs no cleaning.
  std::string JoinRoot(const std::string& dir) const {
    // Names that cleaning would change or that hold a separator go through fp::Join. For the root
    // /a/b and the name Docs, plain appending gives /a/b/Docs, the same as the join.
    if (!root_is_clean_ || dir.empty() || dir == "." || dir == ".." || dir.find('/') != std::string::npos) {
      return fp::Join({sync_root_, dir});
    }
    std::string out;
    out.reserve(sync_root_.size() + 1 + dir.size());
    out += sync_root_;
    out.push_back('/');
    out += dir;
    return out;
  }

  static inline const std::vector<pathmap::ExistingVolume> kNone;
  const std::string& sync_root_;
  bool root_is_clean_;
  std::unordered_map<std::string, std::vector<pathmap::ExistingVolume>> by_key_;
};

bool IsVolumeRootManaged(std::string_view volume_id, const std::string& root) {
  base::Result<bool> managed = IsManagedVolumeRoot(volume_id, root);
  // A marker that cannot be read counts as not managed, so the caller does not follow a folder on
  // uncertain grounds.
  return managed.ok() && *managed;
}

// The oldest binding of each vanished volume, by case-folded name;
// remote_ids in order.
std::map<std::string, model::VolumeBinding> SupersededCandidates(const std::vector<model::VolumeBinding>& existing,
                                                                 const std::vector<std::string_view>& remote_ids,
                                                                 const std::string& sync_root) {
  // Finds, for a newly listed volume, a binding of the same name whose own volume the server no
  // longer lists. remote_ids must be sorted, since binary_search gives wrong answers otherwise.
  std::map<std::string, model::VolumeBinding> out;
  const std::string clean_root = fp::Clean(sync_root);
  for (const model::VolumeBinding& b : existing) {
    if (b.LocalRoot.empty() || std::binary_search(remote_ids.begin(), remote_ids.end(), b.VolumeID) ||
        pathmap::IsConflictPathInCleanRoot(clean_root, b.LocalRoot)) {
      continue;
    }
    // Bindings in another state, such as a name conflict or a reserved directory, are not replaced
    // by a volume of the same name.
    if (b.Status != kBindingActive && b.Status != kBindingNotEnabled && b.Status != kBindingReplacePending) continue;
    // emplace keeps the first entry, so of two vanished volumes with the same folded name the one
    // earlier in the list is the candidate.
    out.emplace(syncpath::FoldUnicode(b.VolumeName), b);
  }
  return out;
}

std::vector<VolumeInfo> LocalVolumeInfos(const std::vector<model::VolumeBinding>& bindings,
                                         const std::string& sync_root) {
  std::vector<VolumeInfo> out;
  const std::string clean_root = sync_root.empty() ? std::string() : fp::Clean(sync_root);
  for (const model::VolumeBinding& b : bindings) {
    // A pending replacement is left out because its folder is due to be purged. Disabled bindings
    // stay in, with Enabled false.
    if (pathmap::IsConflictPathInCleanRoot(clean_root, b.LocalRoot) || b.Status == kBindingReplacePending) continue;
    VolumeInfo v;
    v.VolumeID = b.VolumeID;
    v.VolumeName = b.VolumeName;
    v.LocalRoot = b.LocalRoot;
    v.Enabled = b.Enabled;
    v.VolumePrefixPath = b.VolumePrefixPath;
    v.BusinessLine = b.BusinessLine;
    v.RuleVersion = b.RuleVersion;
    v.TenantID = b.TenantID;
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

// Compares text only: links are not resolved and case counts. Equal strings skip the cleaning.
bool SameLocalPath(std::string_view a, std::string_view b) { return a == b || fp::Clean(a) == fp::Clean(b); }

base::Result<std::vector<model::VolumeBinding>> LedgerVolumeBindings::List() {
  return dao::VolumeBindingDAO(db_).List();
}
base::Error LedgerVolumeBindings::Upsert(const model::VolumeBinding& binding) {
  return dao::VolumeBindingDAO(db_).Upsert(binding);
}
base::Error LedgerVolumeBindings::ListInto(std::vector<model::VolumeBinding>& out) {
  return dao::VolumeBindingDAO(db_).ListInto(out);
}
base::Error LedgerVolumeBindings::UpsertAll(const std::vector<model::VolumeBinding>& bindings) {
  return dao::VolumeBindingDAO(db_).UpsertAll(bindings);
}

RemoteVolumeSource::RemoteVolumeSource(std::shared_ptr<VolumeClient> client, Identity identity,
                                       std::shared_ptr<VolumeBindingStore> bindings, std::string sync_root,
                                       std::function<int64_t()> now_ms)
    : client_(std::move(client)),
      identity_(identity),
      bindings_(std::move(bindings)),
      sync_root_(std::move(sync_root)),
      now_ms_(std::move(now_ms)) {}

int64_t RemoteVolumeSource::Now() const {
  int64_t now = now_ms_ ? now_ms_() : 0;
  // A clock that returns 0 is treated like no clock at all, so a binding does not get 0 as its
  // time.
  return now != 0 ? now : base::UnixMillis(base::SystemClock().Now());
}

base::Duration RemoteVolumeSource::VolumeRefreshInterval() {
  // An optional ability of the client: one that does not implement the interface, or a null
  // client, gives zero. RefreshVolumeDiscovery works the same way and then reports success.
  auto* s = dynamic_cast<VolumeRefreshIntervalSource*>(client_.get());
  return s ? s->VolumeRefreshInterval() : base::Duration::zero();
}

base::Error RemoteVolumeSource::RefreshVolumeDiscovery(const base::Context& ctx) {
  auto* s = dynamic_cast<VolumeDiscoveryRefreshSource*>(client_.get());
  return s ? s->RefreshVolumeDiscovery(ctx) : base::Error();
}

// Returns the bindings outside the Conflict directory. Those inside are disabled in the store, one
// write each, and the first failed write ends the listing.
base::Result<std::vector<model::VolumeBinding>> RemoteVolumeSource::Quarantine(
    std::vector<model::VolumeBinding> bindings) {
  // The kept bindings move up in place, in their order.
  size_t kept = 0;
  const std::string clean_root = sync_root_.empty() ? std::string() : fp::Clean(sync_root_);
  for (size_t i = 0; i < bindings.size(); ++i) {
    model::VolumeBinding& b = bindings[i];
    if (!pathmap::IsConflictPathInCleanRoot(clean_root, b.LocalRoot)) {
      if (kept != i) bindings[kept] = std::move(b);
      ++kept;
      continue;
    }
    // One that is already disabled and reserved is not written again, so repeated listings cost
    // only the warning.
    if (b.Enabled || b.Status != kBindingReservedConflictDir) {
      b.Enabled = false;
      b.Status = kBindingReservedConflictDir;
      b.UpdatedAt = Now();
      if (base::Error err = bindings_->Upsert(b)) {
        return base::Errorf("quarantine Conflict binding volume={}: {}", b.VolumeID, err);
      }
    }
    logs::Warnf("[coordinator] volume={} binding root={} quarantined: reserved Conflict directory", b.VolumeID,
                base::Quote(b.LocalRoot));
  }
  bindings.erase(bindings.begin() + static_cast<std::ptrdiff_t>(kept), bindings.end());
  return bindings;
}

base::Error RemoteVolumeSource::WriteBindings(const std::vector<model::VolumeBinding>& writes) {
  // Without a batch writer the bindings go one at a time, and a failure leaves the earlier ones
  // written.
  if (auto* batch = dynamic_cast<VolumeBindingBatchWriter*>(bindings_.get())) return batch->UpsertAll(writes);
  for (const model::VolumeBinding& b : writes) BASE_RETURN_IF_ERROR(bindings_->Upsert(b));
  return {};
}

base::Result<VolumeList> RemoteVolumeSource::Fallback(const base::Error& client_err) {
  BASE_TRY(std::vector<model::VolumeBinding> all, bindings_->List());
  BASE_TRY(std::vector<model::VolumeBinding> kept, Quarantine(std::move(all)));
  logs::Warnf("[coordinator] remote ListVolumes failed, fallback to local bindings: {}", client_err);
  // Not authoritative, so ApplyAutoEnable ignores this list, and no binding is marked as gone
  // merely because the server did not answer.
  return VolumeList{LocalVolumeInfos(kept, sync_root_), false};
}

base::Result<VolumeList> RemoteVolumeSource::ListVolumes(const base::Context& ctx) {
  base::Result<std::vector<RemoteVolume>> remote = client_->ListVolumes(ctx, identity_);
  if (!remote.ok()) {
    // These two are answers about the volumes or the access and not an outage, so they are
    // returned instead of being covered by local data.
    if (base::Is(remote.error(), ErrInvalidRemoteVolume) || base::Is(remote.error(), ErrRemoteAccessDenied)) {
      return remote.error();
    }
    return Fallback(remote.error());
  }
  // The bindings are read into those the last listing read, whose texts
  // already have their room, and kept for the next one.
  std::vector<model::VolumeBinding> all;
  {
    std::lock_guard lock(listedMu_);
    // The buffer is taken out under the lock and then used without it. A second listing at the
    // same time finds an empty one and allocates its own.
    all.swap(listed_);
  }
  if (auto* lister = dynamic_cast<VolumeBindingReusingLister*>(bindings_.get())) {
    BASE_RETURN_IF_ERROR(lister->ListInto(all));
  } else {
    BASE_TRY(all, bindings_->List());
  }
  BASE_TRY(std::vector<model::VolumeBinding> kept, Quarantine(std::move(all)));
  // The writes, in the bindings the last listing wrote: each write fills
  // the next of them.
  std::vector<model::VolumeBinding> writes;
  {
    std::lock_guard lock(listedMu_);
    writes.swap(written_);
  }
  size_t write_count = 0;
  // The reference is good only until the next call, because growing the vector may move its
  // elements. Elements may still hold an earlier listing's values, so each user must set every
  // field or assign a whole binding.
  auto next_write = [&]() -> model::VolumeBinding& {
    if (write_count == writes.size()) writes.emplace_back();
    return writes[write_count++];
  };
  auto writes_made = [&]() -> const std::vector<model::VolumeBinding>& {
    // Cuts off what is left from an earlier listing: if that one wrote 10 bindings and this one 3,
    // the other 7 must not be written again.
    writes.resize(write_count);
    return writes;
  };
  struct KeepListed {
    RemoteVolumeSource& source;
    std::vector<model::VolumeBinding>& bindings;
    std::vector<model::VolumeBinding>& writes;
    // Runs on every return from here on and keeps whichever buffer is larger. It is declared
    // before by_id, whose keys and pointers lead into kept, so those are gone before the buffer is
    // handed over.
    ~KeepListed() {
      std::lock_guard lock(source.listedMu_);
      if (bindings.capacity() > source.listed_.capacity()) source.listed_.swap(bindings);
      if (writes.capacity() > source.written_.capacity()) source.written_.swap(writes);
    }
  } keep_listed{*this, kept, writes};
  const std::vector<model::VolumeBinding>& existing = kept;
  TakenNames taken(ExistingVolumeDirs(existing), sync_root_);
  // The first binding of each id, and whether the listing has seen the id
  // (only the ids of bindings are asked for).
  struct Known {
    const model::VolumeBinding* first;
    bool seen = false;
  };
  std::unordered_map<std::string_view, Known> by_id;
  by_id.reserve(existing.size());
  // For a repeated id the first binding stays. The keys are views into existing, which must not
  // change while the map is in use.
  for (const model::VolumeBinding& b : existing) by_id.emplace(b.VolumeID, Known{&b});
  auto mark_seen = [&](std::string_view id) {
    if (auto it = by_id.find(id); it != by_id.end()) it->second.seen = true;
  };
  const int64_t now = Now();
  // The listed ids in the server's order, and sorted.
  std::vector<std::string> listed_ids;
  listed_ids.reserve(remote->size());
  for (const RemoteVolume& v : *remote) listed_ids.push_back(std::to_string(v.VolumeID));
  std::vector<std::string_view> remote_ids(listed_ids.begin(), listed_ids.end());
  // Sorted as text, so "10" comes before "9"; the binary search compares the same way. The views
  // need listed_ids to stay as it is.
  std::sort(remote_ids.begin(), remote_ids.end());
  const std::map<std::string, model::VolumeBinding> candidates = SupersededCandidates(existing, remote_ids, sync_root_);

  VolumeList out;
  out.Authoritative = true;
  out.Volumes.reserve(remote->size());
  std::vector<PurgeTarget> purges;
  std::set<std::string> planned;
  auto plan_purge = [&](const model::VolumeBinding& old, std::string new_id) {
    // An old volume is purged at most once per listing, and the first plan wins. Marking it as
    // seen keeps the later pass from also writing it as not enabled.
    if (!planned.insert(old.VolumeID).second) return;
    purges.push_back({old, std::move(new_id)});
    mark_seen(old.VolumeID);
  };

  for (size_t k = 0; k < remote->size(); ++k) {
    const RemoteVolume& rv = (*remote)[k];
    const std::string& id = listed_ids[k];
    auto found = by_id.find(id);
    const model::VolumeBinding* self = found == by_id.end() ? nullptr : found->second.first;
    // The server lists the volume, but an earlier purge of its folder is still open. That is
    // finished first, and the volume is not offered as an ordinary one in this round.
    if (self && self->Status == kBindingReplacePending) {
      plan_purge(*self, "");
      continue;
    }
    // An enabled, active volume keeps its place; only new or inactive ones are checked for taking
    // over a vanished volume's name.
    const bool settled = self && self->Enabled && self->Status == kBindingActive;
    if (!settled) {
      auto cand = candidates.find(syncpath::FoldUnicode(rv.Name));
      if (cand != candidates.end() && cand->second.VolumeID != id) {
        if (rv.PrefixPath.empty() || rv.Name.empty()) {
          logs::Warnf(
              "[coordinator] volume={} name={} would supersede {} but is invalid (empty prefix_path/name); deferring, "
              "old volume will be marked not_enabled",
              id, base::Quote(rv.Name), cand->second.VolumeID);
          // No purge is planned for a successor that could not be synced anyway. The old volume is
          // not marked as seen, so it is disabled below if it was enabled, and its folder stays.
          continue;
        }
        logs::Infof("[coordinator] volume={} name={} supersedes gone volume={}; scheduling purge of old volume", id,
                    base::Quote(rv.Name), cand->second.VolumeID);
        plan_purge(cand->second, id);
        // The new volume gets no binding and no entry of its own yet. It appears only through the
        // purge entry, and waits for a later listing that no longer finds the old binding as a
        // candidate.
        continue;
      }
    }

    VolumeInfo info;
    info.VolumeID = id;
    info.VolumeName = rv.Name;
    info.Enabled = true;
    info.VolumePrefixPath = rv.PrefixPath;
    info.BusinessLine = rv.BusinessLine;
    info.RuleVersion = rv.RuleVersion;
    info.TenantID = rv.TenantID;
    base::Result<std::string> root = taken.VolumeRoot(id, rv.Name);
    if (!root.ok()) {
      if (!base::Is(root.error(), pathmap::ErrNameConflict) && !base::Is(root.error(), pathmap::ErrReservedVolumeDir)) {
        // An unexpected error ends the listing, but the bindings settled so far are still written.
        // A failure of that write is the one returned.
        base::Error written = WriteBindings(writes_made());
        return written ? written : root.error();
      }
      logs::Warnf("[coordinator] volume={} name={} local dir name conflict, skip sync", id, base::Quote(rv.Name));
      model::VolumeBinding& b = next_write();
      // Starts from the known binding, so the recorded folder and other fields survive the
      // conflict. Marking the id as seen below keeps the later pass from replacing this status
      // with not enabled.
      b = self ? *self : model::VolumeBinding{};
      b.VolumeID = id;
      b.VolumeName = rv.Name;
      b.Enabled = false;
      b.Status = kBindingNameConflict;
      if (b.CreatedAt == 0) b.CreatedAt = now;
      b.UpdatedAt = now;
      if (found != by_id.end()) found->second.seen = true;
      continue;
    }
    info.LocalRoot = *root;
    if (info.VolumePrefixPath.empty()) {
      logs::Warnf("[coordinator] volume={} missing prefix_path, skip sync", id);
      // The id is not marked as seen, so a binding that was enabled is switched to not enabled
      // further down.
      continue;
    }
    // A folder that carries this volume's marker follows the volume; the
    // folder of the current name is only offered as where to move. When the
    // recorded folder is the one of the current name, the marker cannot
    // change the outcome and is not read.
    if (self && !self->LocalRoot.empty() && self->LocalRoot != info.LocalRoot &&
        IsVolumeRootManaged(id, self->LocalRoot)) {
      const std::string desired = info.LocalRoot;
      info.LocalRoot = self->LocalRoot;
      // If Docs is renamed to Papers and /r/Docs carries the marker, LocalRoot stays /r/Docs and
      // DesiredLocalRoot becomes /r/Papers. A change from Docs to docs folds to the same name and
      // offers no move.
      if (syncpath::FoldUnicode(desired) != syncpath::FoldUnicode(self->LocalRoot)) info.DesiredLocalRoot = desired;
    }
    int64_t created = rv.CreatedAtMs > 0 ? rv.CreatedAtMs : now;
    // The recorded time wins over the server's, and the current time is the last resort. info
    // keeps the server's plain value, so ApplyAutoEnable can still see that a creation time is
    // unknown.
    if (self && self->CreatedAt > 0) created = self->CreatedAt;
    info.CreatedAtMs = rv.CreatedAtMs;

    // Every field, as the binding may hold an earlier listing's write.
    model::VolumeBinding& b = next_write();
    b.VolumeID = id;
    b.VolumeName = info.VolumeName;
    b.LocalRoot = info.LocalRoot;
    b.Enabled = true;
    b.Status = kBindingActive;
    b.VolumePrefixPath = info.VolumePrefixPath;
    b.BusinessLine = info.BusinessLine;
    b.RuleVersion = info.RuleVersion;
    b.TenantID = info.TenantID;
    b.CreatedAt = created;
    b.UpdatedAt = now;
    if (found != by_id.end()) found->second.seen = true;
    // Later volumes in this listing are checked against this name too, so of two that clash the
    // one the server lists first gets it.
    taken.Add({id, fp::Base(info.LocalRoot)});
    out.Volumes.push_back(std::move(info));
  }

  // Picks up open purges of volumes the server does not list. They are planned again in each
  // listing while the binding stays pending; those planned above are ignored.
  for (const model::VolumeBinding& b : existing) {
    if (b.Status == kBindingReplacePending) plan_purge(b, "");
  }
  for (const model::VolumeBinding& e : existing) {
    // Every existing id was put into by_id, so at() finds it. What is left here is enabled but was
    // not listed, or was listed and skipped without being marked.
    if (!e.Enabled || by_id.at(e.VolumeID).seen) continue;
    model::VolumeBinding& b = next_write();
    b = e;
    b.Enabled = false;
    b.Status = kBindingNotEnabled;
    b.UpdatedAt = now;
  }
  for (PurgeTarget& p : purges) {
    // A binding that is already pending needs no new write, but its entry is still returned so
    // that the purge is carried on.
    if (p.old.Status != kBindingReplacePending) {
      model::VolumeBinding& b = next_write();
      b = p.old;
      b.Enabled = false;
      b.Status = kBindingReplacePending;
      b.UpdatedAt = now;
    }
    VolumeInfo entry;
    // If 9 replaces 5, the entry has VolumeID 9 and SupersededVolumeID 5, with the name and folder
    // of 5. Without a replacement both ids are 5.
    entry.VolumeID = p.newID.empty() ? p.old.VolumeID : p.newID;
    entry.VolumeName = p.old.VolumeName;
    entry.LocalRoot = p.old.LocalRoot;
    entry.SupersededVolumeID = p.old.VolumeID;
    entry.Enabled = true;
    out.Volumes.push_back(std::move(entry));
  }
  // Written before the list is returned: if this fails the caller gets the error and no volumes,
  // and so does not act on a state the ledger lacks.
  BASE_RETURN_IF_ERROR(WriteBindings(writes_made()));
  return out;
}

LocalVolumeSource::LocalVolumeSource(std::shared_ptr<BindingStore> bindings, std::string sync_root)
    : bindings_(std::move(bindings)), sync_root_(std::move(sync_root)) {}

base::Result<VolumeList> LocalVolumeSource::ListVolumes(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  BASE_TRY(std::vector<model::VolumeBinding> bindings, bindings_->List());
  // The bindings are the only source here, so the list counts as authoritative. Nothing is
  // written; bindings in the Conflict directory are merely left out.
  return VolumeList{LocalVolumeInfos(bindings, sync_root_), true};
}

}  // namespace orveldrive::coordinator
