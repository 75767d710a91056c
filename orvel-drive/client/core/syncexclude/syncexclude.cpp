/*
 * Keeps a sorted list of excluded paths per volume and answers lookups from memory. Paths offered
 * or asked about are normalised first, so spelling variants meet in one form. A new root goes to
 * the store before it enters the map, and New fills the map from the store before the registry is
 * handed out.
 */
#include "orvel-drive/client/core/syncexclude/syncexclude.h"

#include <algorithm>
#include <mutex>

#include "platform/filepath/filepath.h"

namespace orveldrive::syncexclude {

std::string NormalizeLogicalPath(std::string_view value) {
  std::string p(value);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string cleaned = platform::filepath::Clean(p);
  std::string_view t = cleaned;
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t == ".") return "";
  return std::string(t);
}

base::Result<std::shared_ptr<Registry>> Registry::New(std::shared_ptr<Store> store) {
  // Plain new, because make_shared cannot reach the private constructor.
  std::shared_ptr<Registry> r(new Registry(store));
  if (store) {
    BASE_TRY(auto rows, store->List());
    // No lock is needed yet: no other thread can know the registry before New returns.
    for (const auto& row : rows) r->AddLocked(row.VolumeID, row.LogicalPath);
  }
  return r;
}

// The caller holds the writer lock, or is New. Keeps the list sorted and free of duplicates, which
// Roots relies on for its order.
bool Registry::AddLocked(const std::string& volume_id, const std::string& path) {
  auto& list = roots_[volume_id];
  auto it = std::lower_bound(list.begin(), list.end(), path);
  if (it != list.end() && *it == path) return false;
  list.insert(it, path);
  return true;
}

ObserveResult Registry::ObserveGitRoots(const std::vector<Root>& roots, int64_t now_ms) {
  ObserveResult out;
  for (const auto& offered : roots) {
    std::string path = NormalizeLogicalPath(offered.LogicalPath);
    if (offered.VolumeID.empty() || path.empty() || Excluded(offered.VolumeID, path)) continue;
    if (store_) {
      // Persisted first, so a failed insert leaves the root out of memory too and a later call can
      // offer it again.
      if (base::Error err = store_->InsertIgnore({offered.VolumeID, path, std::string(kReasonGitDir), now_ms})) {
        out.err = err;
        return out;
      }
    }
    std::unique_lock lock(mu_);
    // Another thread may have added the path since the Excluded check, whose lock is already
    // released; AddLocked then returns false and the root is not reported.
    if (AddLocked(offered.VolumeID, path)) out.added.push_back({offered.VolumeID, path});
  }
  return out;
}

bool Registry::Excluded(std::string_view volume_id, std::string_view logical_path) const {
  const std::string path = NormalizeLogicalPath(logical_path);
  std::shared_lock lock(mu_);
  auto it = roots_.find(volume_id);
  if (it == roots_.end()) return false;
  for (const auto& root : it->second) {
    if (path == root) return true;
    // The slash test keeps siblings apart: "src/repository" starts with "src/repo", but its
    // character at index 8 is "s", so it is not below that root.
    if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') return true;
  }
  return false;
}

std::vector<SyncExcludedRoot> Registry::Roots() const {
  std::vector<SyncExcludedRoot> out;
  std::shared_lock lock(mu_);
  for (const auto& [volume, list] : roots_) {
    for (const auto& path : list) out.push_back({volume, path, std::string(kReasonGitDir), 0});
  }
  return out;
}

}  // namespace orveldrive::syncexclude
