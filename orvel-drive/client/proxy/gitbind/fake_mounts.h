// Test doubles of the git binding's mount interfaces.
//
// - `FakeMountTable`: an in-memory mount table and directory tree that
//   behaves as a Linux runner would (bind mounts show their source's
//   files; a remount gives the mount point a new instance).
// - `HookedRunner`: wraps any runner, records Bind/Unmount calls and runs
//   a hook before every operation (to inject a failure or change the table
//   between two steps).
// - `LinuxMountRunner`: the real thing over platform/mounts.
// - `MemoryStateStore`: a StateStore in memory with injectable failures.
//
// All are safe for concurrent use.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "orvel-drive/client/proxy/gitbind/mounts.h"

namespace orveldrive::gitbind::testing {

class FakeMountTable final : public Runner {
 public:
  FakeMountTable();

  // Test set-up.
  void AddDir(const std::string& path);  // with its parents
  void AddSymlink(const std::string& path);
  Mount MountFileSystem(const std::string& target);  // a new file system instance
  Mount Remount(const std::string& target);          // replaces the instance at target
  void RemoveMount(const std::string& target);       // the topmost one
  std::vector<Mount> Mounts() const;

  base::Error Bind(const base::Context& ctx, const std::string& source, const std::string& target) override;
  base::Error EnsureDir(const base::Context& ctx, const std::string& root, const std::string& relative) override;
  base::Result<Node> Lstat(const base::Context& ctx, const std::string& path) override;
  base::Result<MountLookup> MountAt(const base::Context& ctx, const std::string& path) override;
  base::Result<std::shared_ptr<const gitbind::MountSnapshot>> MountSnapshot(const base::Context& ctx) override;
  base::Result<bool> SameFile(const base::Context& ctx, const std::string& first, const std::string& second) override;
  base::Error Unmount(const base::Context& ctx, const std::string& target) override;

 private:
  std::string Resolve(const std::string& path) const;  // through bind mounts
  mutable std::mutex mu_;
  std::vector<Mount> mounts_;  // in mount order
  std::set<std::string> dirs_;  // resolved paths
  std::set<std::string> links_;
  int64_t next_id_ = 100;
  int next_device_ = 40;
};

// A snapshot over a fixed list of mounts (in mount order).
std::shared_ptr<const gitbind::MountSnapshot> SnapshotOf(std::vector<Mount> mounts);

class HookedRunner final : public Runner {
 public:
  explicit HookedRunner(std::shared_ptr<Runner> inner) : inner_(std::move(inner)) {}

  // Runs before each operation with its name ("bind", "ensure_dir",
  // "lstat", "mount_at", "snapshot", "same_file", "unmount"); an error
  // returned is the operation's result.
  void SetHook(std::function<base::Error(const std::string& op)> hook);
  // "bind <source> <target>", "unmount <target>" (+ " cancelled" when the
  // call's context had ended).
  std::vector<std::string> Calls() const;

  base::Error Bind(const base::Context& ctx, const std::string& source, const std::string& target) override;
  base::Error EnsureDir(const base::Context& ctx, const std::string& root, const std::string& relative) override;
  base::Result<Node> Lstat(const base::Context& ctx, const std::string& path) override;
  base::Result<MountLookup> MountAt(const base::Context& ctx, const std::string& path) override;
  base::Result<std::shared_ptr<const gitbind::MountSnapshot>> MountSnapshot(const base::Context& ctx) override;
  base::Result<bool> SameFile(const base::Context& ctx, const std::string& first, const std::string& second) override;
  base::Error Unmount(const base::Context& ctx, const std::string& target) override;

 private:
  base::Error Before(const std::string& op);
  void Record(std::string call);
  std::shared_ptr<Runner> inner_;
  mutable std::mutex mu_;
  std::function<base::Error(const std::string&)> hook_;
  std::vector<std::string> calls_;
};

// The runner over the Linux mount table of the calling process
// (platform/mounts): mountinfo snapshots, mount(MS_BIND), umount2, same
// file by st_dev/st_ino, directories made without following links.
class LinuxMountRunner final : public Runner {
 public:
  base::Error Bind(const base::Context& ctx, const std::string& source, const std::string& target) override;
  base::Error EnsureDir(const base::Context& ctx, const std::string& root, const std::string& relative) override;
  base::Result<Node> Lstat(const base::Context& ctx, const std::string& path) override;
  base::Result<MountLookup> MountAt(const base::Context& ctx, const std::string& path) override;
  base::Result<std::shared_ptr<const gitbind::MountSnapshot>> MountSnapshot(const base::Context& ctx) override;
  base::Result<bool> SameFile(const base::Context& ctx, const std::string& first, const std::string& second) override;
  base::Error Unmount(const base::Context& ctx, const std::string& target) override;
};

class MemoryStateStore final : public StateStore {
 public:
  base::Result<std::vector<ManagedBinding>> Load(const base::Context& ctx) override;
  base::Error Save(const base::Context& ctx, const std::vector<ManagedBinding>& list) override;

  std::vector<ManagedBinding> Saved() const;
  int loads() const;
  int saves() const;
  // Saves from the n-th one (1-based) on fail; 0: none fail.
  void FailSavesFrom(int n);

 private:
  mutable std::mutex mu_;
  std::vector<ManagedBinding> saved_;
  int loads_ = 0;
  int saves_ = 0;
  int fail_from_ = 0;
};

}  // namespace orveldrive::gitbind::testing
