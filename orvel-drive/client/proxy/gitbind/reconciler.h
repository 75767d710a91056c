// The git bind reconciler: makes the local side match the git-directory
// nodes that are wanted now.
//
// Each pass gets the wanted roots and the held nodes anew. Local roots are
// prepared in their own folder through the GitInitializer, several at a
// time. With a mount runner, bind roots are prepared at their source and
// bind-mounted onto their target under an optional target root; the binds
// the reconciler made are remembered as owned (and persisted through the
// optional StateStore), stale ones are removed, and every change re-reads
// the mount table and checks that the target root is still the same mount
// instance.
//
// Thread safety: passes must be serialised by the caller (one worker);
// SetInitConcurrency may be called from any thread; TargetRootMount may run
// beside a pass.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "orvel-drive/client/proxy/gitbind/initializer.h"
#include "orvel-drive/client/proxy/gitbind/mounts.h"

namespace orveldrive::gitbind {

enum class InitMode : uint8_t {
  kLocal = 1,        // Ensure at BindTarget
  kBind = 2,         // Ensure at BindSource, bound onto BindTarget
  kLocalCustom = 3,  // EnsureCustom at BindTarget
  kBindCustom = 4,   // EnsureCustom at BindSource, bound onto BindTarget
};

struct Root {
  int64_t VolumeID = 0;
  std::string LogicalPath;
  std::string DeviceID;
  std::string BindSource;
  std::string BindTarget;
  std::string TargetRoot;
  std::string RemoteURL;
  InitMode Mode = InitMode::kLocal;
};

// A node whose existing bind stays although it is not wanted this pass.
struct Hold {
  int64_t VolumeID = 0;
  std::string LogicalPath;
};

struct Binding {
  int64_t VolumeID = 0;
  std::string LogicalPath;
  std::string DeviceID;
  std::string BindSource;
  std::string BindTarget;
  std::string TargetRoot;
  std::string RemoteURL;
};

// A failure that concerns one node: "git bind volume=%d path=%q: %v",
// unwrapping to Err.
class BindingError : public base::ErrorNode {
 public:
  BindingError(int64_t volume_id, std::string logical_path, base::Error err);
  int64_t VolumeID;
  std::string LogicalPath;
  base::Error Err;
};
base::Error NewBindingError(int64_t volume_id, const std::string& logical_path, base::Error err);

// A safe relative path: not empty, no leading or trailing "/", lexically
// clean, not climbing out.
bool SafeRelative(std::string_view value);

// The cleaned target and source of a binding, or why it is invalid.
struct BindPaths {
  std::string target;
  std::string source;
};
base::Result<BindPaths> ValidateBindingPaths(const Binding& b);

// Splits a bind target into the root it must lie under and the path below.
struct BindLocation {
  std::string root;
  std::string relative;
};
base::Result<BindLocation> BindTargetLocation(const std::string& target, const std::string& target_root,
                                              const std::string& logical_path);

class Reconciler {
 public:
  // Any of runner, store and initializer may be null; concurrency <= 0 is 10.
  Reconciler(std::shared_ptr<Runner> runner, std::string_view device_id, std::shared_ptr<StateStore> store,
             std::shared_ptr<const GitInitializer> initializer, int concurrency);
  Reconciler(const Reconciler&) = delete;
  Reconciler& operator=(const Reconciler&) = delete;

  // A positive value replaces the concurrency of the next initialisation.
  void SetInitConcurrency(int concurrency);
  int InitConcurrency() const;

  // One pass: nil, or the joined errors (initialisation first); per-node
  // ones are BindingError values.
  base::Error ReconcileSnapshotsWithHolds(const base::Context& ctx, const std::vector<Root>& roots,
                                          const std::vector<Hold>& holds);

  // The mount instance at target_root, from a fresh snapshot.
  base::Result<Mount> TargetRootMount(const base::Context& ctx, const std::string& target_root) const;

 private:
  struct Managed {
    gitbind::Mount mount;
    int64_t volume_id = 0;
    std::string logical_path;
  };
  using Key = std::pair<int64_t, std::string>;
  using SnapshotRef = std::shared_ptr<const MountSnapshot>;

  struct InitResult {
    std::vector<Root> failed;
    base::Error err;
  };
  InitResult InitializeRoots(const base::Context& ctx, std::vector<Root> list) const;
  base::Error ReconcileWithSnapshot(const base::Context& ctx, std::vector<Binding> bindings,
                                    const std::map<std::string, std::string>& wanted, const std::set<Key>& held,
                                    SnapshotRef& snapshot, const Mount& root);
  base::Error UnmountStale(const base::Context& ctx, const std::map<std::string, std::string>& wanted,
                           const std::set<Key>& held, SnapshotRef& snapshot, const Mount& root);
  base::Error EnsureBind(const base::Context& ctx, const std::string& source, const std::string& target,
                         const Binding& b, SnapshotRef& snapshot);
  void RollbackCreatedMount(const base::Context& ctx, const std::string& target, const Mount& created);
  base::Error RecoverWithSnapshot(const base::Context& ctx, const SnapshotRef& snapshot, const Mount& root);
  base::Error SaveState(const base::Context& ctx);

  std::shared_ptr<Runner> runner_;
  std::string device_id_;
  std::shared_ptr<StateStore> store_;
  std::shared_ptr<const GitInitializer> initializer_;
  mutable std::shared_mutex init_mu_;
  int init_concurrency_;
  std::map<std::string, Managed> managed_;
  Mount recovered_root_;
  bool has_recovered_root_ = false;
};

}  // namespace orveldrive::gitbind
