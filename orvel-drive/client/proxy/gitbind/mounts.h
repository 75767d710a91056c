// What the git bind reconciler needs of a mount table: its entries, a
// runner that binds and unbinds, read-only snapshots, and a store that
// remembers which binds the reconciler owns across restarts.
//
// The drive core supplies none of these: a reconciler without a runner
// only prepares local repositories. Implementations must be safe to call
// from the task that runs a pass and, for MountSnapshot, from the root
// watcher's task at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace orveldrive::gitbind {

// One entry of the mount table. Valid only with a positive ID.
struct Mount {
  int64_t ID = 0;
  int64_t ParentID = 0;
  std::string Device;
  std::string Root;
  std::string Source;  // for a bind mount, the bound directory
  std::string Target;  // the mount point
  std::string FSType;
};

// The same mount instance: every field but ParentID equal.
bool SameMountIdentity(const Mount& a, const Mount& b);

// The status of a path without following a final link.
struct Node {
  bool Directory = false;
  bool Symlink = false;
};

struct MountLookup {
  Mount mount;
  bool found = false;
};

// A view of the mount table at one moment.
class MountSnapshot {
 public:
  virtual ~MountSnapshot() = default;
  // The mount that contains path (the one with the longest mount point
  // that is path or one of its parents).
  virtual base::Result<Mount> ContainingMount(const base::Context& ctx, const std::string& path) const = 0;
  // The mount whose mount point is exactly path; found false when path is
  // not a mount point.
  virtual base::Result<MountLookup> MountAt(const base::Context& ctx, const std::string& path) const = 0;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Bind-mounts the directory source onto the existing folder target.
  virtual base::Error Bind(const base::Context& ctx, const std::string& source, const std::string& target) = 0;
  // Makes the folder relative (a safe relative path) exist under root,
  // never through a symbolic link.
  virtual base::Error EnsureDir(const base::Context& ctx, const std::string& root, const std::string& relative) = 0;
  virtual base::Result<Node> Lstat(const base::Context& ctx, const std::string& path) = 0;
  virtual base::Result<MountLookup> MountAt(const base::Context& ctx, const std::string& path) = 0;
  virtual base::Result<std::shared_ptr<const gitbind::MountSnapshot>> MountSnapshot(const base::Context& ctx) = 0;
  // Whether the two paths name the same file object.
  virtual base::Result<bool> SameFile(const base::Context& ctx, const std::string& first,
                                      const std::string& second) = 0;
  virtual base::Error Unmount(const base::Context& ctx, const std::string& target) = 0;
};

// The persisted form of one owned bind mount.
struct ManagedBinding {
  int64_t VolumeID = 0;
  std::string LogicalPath;
  gitbind::Mount Mount;
};

base::ordered_json ManagedBindingJSON(const ManagedBinding& b);
base::Result<ManagedBinding> ManagedBindingFromJSON(const base::json& j);

// Load returns the list last given to Save (empty when none was saved).
class StateStore {
 public:
  virtual ~StateStore() = default;
  virtual base::Result<std::vector<ManagedBinding>> Load(const base::Context& ctx) = 0;
  virtual base::Error Save(const base::Context& ctx, const std::vector<ManagedBinding>& list) = 0;
};

}  // namespace orveldrive::gitbind
