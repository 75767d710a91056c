/*
 * Resolves mount names, object keys and paths under a mount root to volume runtimes in two steps:
 * the tables guarded by mu_ give a volume id, then vm_ turns that id into a runtime or null. Put
 * and PutPrefix fill separate tables, and RemoveByVolumeID clears a volume from both. Paths match
 * by whole segments, with the longest match preferred. The directory queries answer from the mount
 * names alone and do not ask vm_.
 */
#include "orvel-drive/client/proxy/mountrouter.h"

#include <algorithm>
#include <mutex>

#include "base/text.h"

namespace orveldrive::proxy {

// Returns a view into the caller's buffer, which must outlive it. Inner slashes stay, and "///"
// becomes empty.
std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

namespace {

// True only for something strictly below prefix: "a/bc" and "a/b" itself both fail against "a/b",
// while "a/b/" passes. The size test comes first so that the index is in range.
bool HasSegmentPrefix(std::string_view s, std::string_view prefix) {
  return s.size() > prefix.size() && s.substr(0, prefix.size()) == prefix && s[prefix.size()] == '/';
}

// rel under the trimmed mount root: "" for the root itself, nullopt when
// the key lies elsewhere.
std::optional<std::string_view> RelativeTo(std::string_view root, std::string_view key) {
  if (key == root) return std::string_view();
  if (!HasSegmentPrefix(key, root)) return std::nullopt;
  return key.substr(root.size() + 1);
}

class ManagerSource final : public VolumeSource {
 public:
  explicit ManagerSource(std::shared_ptr<const volumemanager::Manager> m) : m_(std::move(m)) {}
  // A null manager acts as a source that holds no volumes.
  RuntimePtr Route(int64_t volume_id) const override { return m_ ? m_->Route(volume_id) : nullptr; }

 private:
  std::shared_ptr<const volumemanager::Manager> m_;
};

}  // namespace

std::shared_ptr<VolumeSource> SourceFromManager(std::shared_ptr<const volumemanager::Manager> manager) {
  return std::make_shared<ManagerSource>(std::move(manager));
}

MountRouter::MountRouter(std::shared_ptr<VolumeSource> volumes) : vm_(std::move(volumes)) {}

void MountRouter::Put(const std::string& name, int64_t volume_id, bool subscribed) {
  std::unique_lock lock(mu_);
  by_volume_[name] = volume_id;
  // The flag belongs to the volume, not the name, so the latest Put for an id decides it for every
  // name of that volume.
  if (subscribed) {
    subscribed_.insert(volume_id);
  } else {
    subscribed_.erase(volume_id);
  }
}

void MountRouter::PutPrefix(std::string_view prefix, int64_t volume_id) {
  // Blanks go first so that the slashes inside them are exposed: " /a/b/ " becomes "a/b".
  std::string_view p = TrimSlashes(base::TrimSpace(prefix));
  if (p.empty()) return;
  std::unique_lock lock(mu_);
  for (auto& e : by_prefix_) {
    if (e.prefix == p) {
      e.volume_id = volume_id;
      return;
    }
  }
  by_prefix_.push_back({std::string(p), volume_id});
  // RouteByKeyPrefix takes the first usable match, so it relies on this order to prefer "a/b" over
  // "a". Re-pointing a known prefix keeps its length and needs no sort.
  std::stable_sort(by_prefix_.begin(), by_prefix_.end(),
                   [](const PrefixRoute& a, const PrefixRoute& b) { return a.prefix.size() > b.prefix.size(); });
}

void MountRouter::RemoveByVolumeID(int64_t volume_id) {
  std::unique_lock lock(mu_);
  std::erase_if(by_volume_, [&](const auto& e) { return e.second == volume_id; });
  subscribed_.erase(volume_id);
  std::erase_if(by_prefix_, [&](const PrefixRoute& e) { return e.volume_id == volume_id; });
}

std::map<int64_t, std::string> MountRouter::MountedVolumeIDs() const {
  std::shared_lock lock(mu_);
  std::map<int64_t, std::string> out;
  // emplace keeps the first entry for an id. Names iterate in sorted order, so a volume mounted as
  // "a" and "b" is listed as "a", the same name VolumeName returns.
  for (const auto& [name, id] : by_volume_) out.emplace(id, name);
  return out;
}

std::optional<std::string> MountRouter::VolumeName(int64_t volume_id) const {
  std::shared_lock lock(mu_);
  for (const auto& [name, id] : by_volume_)
    if (id == volume_id) return name;
  return std::nullopt;
}

bool MountRouter::IsSubscribed(int64_t volume_id) const {
  std::shared_lock lock(mu_);
  return subscribed_.contains(volume_id);
}

RuntimePtr MountRouter::Route(const std::string& name) const {
  int64_t id = 0;
  {
    std::shared_lock lock(mu_);
    auto it = by_volume_.find(name);
    if (it == by_volume_.end()) return nullptr;
    id = it->second;
  }
  return vm_->Route(id);
}

RuntimePtr MountRouter::AnyMounted() const {
  int64_t id = 0;
  {
    std::shared_lock lock(mu_);
    if (by_volume_.empty()) return nullptr;
    // Takes the first name in sorted order; if that volume is not held, no other is tried.
    id = by_volume_.begin()->second;
  }
  return vm_->Route(id);
}

std::vector<resolver::VolumeRoute> MountRouter::Routes() const {
  std::vector<int64_t> ids;
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, id] : by_volume_) ids.push_back(id);
  }
  std::vector<resolver::VolumeRoute> out;
  for (int64_t id : ids) {
    RuntimePtr rt = vm_->Route(id);
    if (!rt) continue;
    out.push_back({rt->VolumeID, rt->AccountID, rt->BusinessLine, rt->PrefixPath});
  }
  return out;
}

std::optional<KeyRoute> MountRouter::RouteByKeyPrefix(std::string_view key) const {
  // Removes one slash only. A key such as "//a/x" still starts with "/" and matches nothing, as
  // stored prefixes never do.
  if (!key.empty() && key.front() == '/') key.remove_prefix(1);
  std::vector<PrefixRoute> prefixes;
  {
    std::shared_lock lock(mu_);
    // Works on a copy, since the loop asks vm_ and must not hold the lock meanwhile.
    prefixes = by_prefix_;
  }
  for (const auto& e : prefixes) {
    std::string_view p = e.prefix;
    // The prefix itself, with or without one trailing slash, gives an empty Rest. If its volume is
    // not held, the search goes on to shorter prefixes.
    if (key == p || (key.size() == p.size() + 1 && HasSegmentPrefix(key, p))) {
      if (RuntimePtr rt = vm_->Route(e.volume_id)) return KeyRoute{e.prefix, "", std::move(rt)};
      continue;
    }
    if (HasSegmentPrefix(key, p)) {
      std::string_view rest = key.substr(p.size() + 1);
      // Drops one doubled slash: under "a/b", the key "a/b//c" gives "c", but "a/b///c" gives
      // "/c".
      if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      if (RuntimePtr rt = vm_->Route(e.volume_id)) return KeyRoute{e.prefix, std::string(rest), std::move(rt)};
    }
  }
  return std::nullopt;
}

std::optional<AggregateRoute> MountRouter::RouteAggregatePath(std::string_view mount_root,
                                                              std::string_view key) const {
  mount_root = TrimSlashes(mount_root);
  key = TrimSlashes(key);
  if (mount_root.empty()) return std::nullopt;
  // The root belongs to no single volume, so any mounted one stands in, and the returned
  // VolumePath is the bare root.
  if (key == mount_root) {
    RuntimePtr rt = AnyMounted();
    if (!rt) return std::nullopt;
    return AggregateRoute{std::string(mount_root), "", std::move(rt)};
  }
  if (!HasSegmentPrefix(key, mount_root)) return std::nullopt;
  std::string_view rel = key.substr(mount_root.size() + 1);
  std::string kept;
  int64_t id = 0;
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, vid] : by_volume_) {
      std::string_view n = TrimSlashes(name);
      // Only a strictly longer name replaces the kept one. With names "a" and "a/b", the path
      // "a/b/c" keeps "a/b" and leaves "c" as Rest.
      if (n.empty() || n.size() <= kept.size()) continue;
      if (rel == n || HasSegmentPrefix(rel, n)) {
        // Copied into a string because a view into the map could dangle once the lock is released.
        kept = n;
        id = vid;
      }
    }
  }
  if (kept.empty()) return std::nullopt;
  RuntimePtr rt = vm_->Route(id);
  if (!rt) return std::nullopt;
  return AggregateRoute{std::string(mount_root) + "/" + kept, std::string(TrimSlashes(rel.substr(kept.size()))),
                        std::move(rt)};
}

bool MountRouter::IsAggregateDirectoryPath(std::string_view mount_root, std::string_view key) const {
  mount_root = TrimSlashes(mount_root);
  key = TrimSlashes(key);
  if (mount_root.empty()) return false;
  auto rel = RelativeTo(mount_root, key);
  if (!rel) return false;
  // The root counts as a directory even when nothing is mounted.
  if (rel->empty()) return true;
  std::shared_lock lock(mu_);
  // With the name "team/docs", "team" is a directory here, but "team/docs" is one only if another
  // name lies below it.
  for (const auto& [name, id] : by_volume_)
    if (HasSegmentPrefix(TrimSlashes(name), *rel)) return true;
  return false;
}

std::vector<std::string> MountRouter::AggregateDirectoryNames(std::string_view mount_root,
                                                              std::string_view key) const {
  mount_root = TrimSlashes(mount_root);
  key = TrimSlashes(key);
  std::string_view rel = key;
  // An empty root makes key relative to the mount names directly, which AggregateVolumeNames uses.
  if (!mount_root.empty()) {
    auto r = RelativeTo(mount_root, key);
    if (!r) return {};
    rel = *r;
  }
  rel = TrimSlashes(rel);
  // The set sorts and merges: "team/a" and "team/b" yield a single "team" at the top level.
  std::set<std::string> names;
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, id] : by_volume_) {
      std::string_view m = TrimSlashes(name);
      if (!rel.empty()) {
        if (!HasSegmentPrefix(m, rel)) continue;
        m = m.substr(rel.size() + 1);
      }
      // Without a slash, find returns npos and the whole remainder is taken. An empty segment, as
      // in "a//b" listed under "a", is skipped.
      std::string_view first = m.substr(0, m.find('/'));
      if (!first.empty()) names.emplace(first);
    }
  }
  return {names.begin(), names.end()};
}

// Yields first segments, not full mount names: "team/docs" appears as "team".
std::vector<std::string> MountRouter::AggregateVolumeNames() const { return AggregateDirectoryNames("", ""); }

}  // namespace orveldrive::proxy
