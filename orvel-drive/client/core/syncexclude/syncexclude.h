// Excluded roots: whole folders (git working copies) kept out of sync.
//
// One Registry per process, shared by every volume and task. It is loaded
// from the ledger at start, fed with newly found git working copies, and
// answers for every event, scan, pull row and apply whether a logical path
// is an excluded root of its volume or lies below one. Comparison is
// byte-exact on normalised paths.
//
// Thread safety: Excluded and Roots take a reader lock and may run from any
// number of threads; ObserveGitRoots persists outside the lock and adds
// under the writer lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/internal/model/model.h"

namespace orveldrive::syncexclude {

// The reason recorded for every root found by this registry.
inline constexpr std::string_view kReasonGitDir = "git_dir";

// One row of the ledger's excluded-root table.
using SyncExcludedRoot = model::SyncExcludedRoot;

// The persistent list of excluded roots, as the registry needs it.
class Store {
 public:
  virtual ~Store() = default;
  // Every row.
  virtual base::Result<std::vector<SyncExcludedRoot>> List() = 0;
  // Records the row unless the same (volume, path, reason) is there.
  virtual base::Error InsertIgnore(const SyncExcludedRoot& row) = 0;
};

// An excluded root offered to the registry.
struct Root {
  std::string VolumeID;
  std::string LogicalPath;
  friend bool operator==(const Root&, const Root&) = default;
};

struct ObserveResult {
  std::vector<Root> added;  // the roots held now that were not before
  base::Error err;          // persisting failed; later roots were not looked at
};

class Registry {
 public:
  // Loads every stored row (in its stored form). store may be null: then
  // nothing is read or written. A failed load returns the store's error.
  static base::Result<std::shared_ptr<Registry>> New(std::shared_ptr<Store> store);

  // Records the roots that are not already covered by a held root.
  ObserveResult ObserveGitRoots(const std::vector<Root>& roots, int64_t now_ms);
  // Whether logical_path equals an excluded root of the volume or lies below one.
  bool Excluded(std::string_view volume_id, std::string_view logical_path) const;
  // Every root of every volume, reason "git_dir", first seen 0, sorted by
  // volume id, then path, in byte order.
  std::vector<SyncExcludedRoot> Roots() const;

 private:
  explicit Registry(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  bool AddLocked(const std::string& volume_id, const std::string& path);

  std::shared_ptr<Store> store_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<std::string>, std::less<>> roots_;  // guarded by mu_
};

// The canonical form of a logical path for every comparison here: "\" as
// "/", cleaned lexically, "/" trimmed at both ends; "." becomes "".
std::string NormalizeLogicalPath(std::string_view value);

}  // namespace orveldrive::syncexclude
