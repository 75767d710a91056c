/*
 * Prepares git directories and keeps bind mounts in line with the wanted list. A pass first checks
 * the target root mount and recovers ownership from the store, then prepares repositories on
 * several workers, unmounts owned binds that are stale, and lastly makes the missing ones. The map
 * managed_, keyed by cleaned target path, holds the binds this code made and decides what it may
 * unmount; it is saved after a change to it. Mount instances are compared again around the
 * changes, because the mount table can move between a look and an act. managed_ and the recovered
 * root are used here without a lock, so passes must not overlap.
 */
#include "orvel-drive/client/proxy/gitbind/reconciler.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/task.h"
#include "base/text.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/safego/safego.h"
#include "orvel-drive/client/proxy/gitbind/errors.h"
#include "platform/filepath/filepath.h"

namespace orveldrive::gitbind {

namespace fp = platform::filepath;

namespace {

// Used when the constructor is given a concurrency of zero or less.
constexpr int kDefaultInitConcurrency = 10;

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The text of a cause shown with %v (not kept in the chain).
std::string V(const base::Error& err) { return err ? err.text() : "<nil>"; }

// Shared by Root, Binding and ManagedBinding, so those types must keep members named VolumeID and
// LogicalPath. Paths compare as plain text within a volume, which puts "a" ahead of "a/b".
template <class T>
bool NodeLess(const T& a, const T& b) {
  if (a.VolumeID != b.VolumeID) return a.VolumeID < b.VolumeID;
  return a.LogicalPath < b.LogicalPath;
}

// The values are matched by position, so a change to the field order of Binding must be repeated
// here.
Binding ToBinding(const Root& r) {
  return Binding{r.VolumeID, r.LogicalPath, r.DeviceID, r.BindSource, r.BindTarget, r.TargetRoot, r.RemoteURL};
}

}  // namespace

// The ID alone does not settle it, since Linux may give the ID of an unmounted mount to a later
// one. ParentID is left out, so callers that care where a bind hangs compare it themselves against
// the root's ID.
bool SameMountIdentity(const Mount& a, const Mount& b) {
  return a.ID == b.ID && a.Device == b.Device && a.Root == b.Root && a.Target == b.Target && a.FSType == b.FSType &&
         a.Source == b.Source;
}

// The base class is built before the members, so the message and the cause list still read err and
// logical_path before the member initializers move them away.
BindingError::BindingError(int64_t volume_id, std::string logical_path, base::Error err)
    : base::ErrorNode(fmt::format("git bind volume={} path={}: {}", volume_id, base::Quote(logical_path), V(err)),
                      std::string(), {err}),
      VolumeID(volume_id),
      LogicalPath(std::move(logical_path)),
      Err(std::move(err)) {}

base::Error NewBindingError(int64_t volume_id, const std::string& logical_path, base::Error err) {
  return base::MakeError<BindingError>(volume_id, logical_path, std::move(err));
}

// Accepts a path that is already in clean form, such as "a/b". "a//b", "./a" and "a/../b" fail
// because cleaning alters them. ".." and "../x" are clean as they stand, so they need the test of
// their own; "..a" is an ordinary name and passes.
bool SafeRelative(std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  if (v.empty() || v.front() == '/' || v.back() == '/') return false;
  if (fp::Clean(v) != v) return false;
  return !(v == ".." || v.starts_with("../"));
}

// Returns the cleaned paths, and later steps compare against these rather than the raw fields of
// the binding.
base::Result<BindPaths> ValidateBindingPaths(const Binding& b) {
  if (b.VolumeID <= 0 || !SafeRelative(b.LogicalPath) || !b.BindSource.starts_with("/") ||
      !b.BindTarget.starts_with("/")) {
    return base::NewError(
        fmt::format("invalid git_dir binding volume={} path={}", b.VolumeID, base::Quote(b.LogicalPath)));
  }
  BindPaths p{fp::Clean(b.BindTarget), fp::Clean(b.BindSource)};
  // Must follow the cleaning: "/a/.." passes the leading slash test above and becomes "/" here.
  if (p.target == "/" || p.source == "/") {
    return base::NewError(
        fmt::format("unsafe git_dir binding volume={} path={}", b.VolumeID, base::Quote(b.LogicalPath)));
  }
  return p;
}

// Splits a target into the folder that must already exist and the part to create under it. With
// target "/w/v/a/b" and root "/w" the result is "/w" and "v/a/b". With no root given and logical
// path "a/b", it is "/w/v" and "a/b".
base::Result<BindLocation> BindTargetLocation(const std::string& target, const std::string& target_root,
                                              const std::string& logical_path) {
  std::string t = fp::Clean(target);
  if (!target_root.empty()) {
    std::string root = fp::Clean(target_root);
    if (!root.starts_with("/") || root == "/") {
      return base::NewError(fmt::format("invalid git_dir bind root: {}", target_root));
    }
    auto rel = fp::Rel(root, t);
    if (!rel || !SafeRelative(*rel)) return base::NewError(fmt::format("git_dir bind target escapes root: {}", t));
    return BindLocation{root, *rel};
  }
  // Without a given root, climb one parent for each component of the logical path: "a/b" has one
  // slash, so two steps lead from "/w/v/a/b" to "/w/v". Joining the logical path back on must give
  // the target again, which rejects a target that does not end in it, such as "/w/v/x/b".
  size_t parts = size_t(std::count(logical_path.begin(), logical_path.end(), '/')) + 1;
  std::string root = t;
  for (size_t i = 0; i < parts; ++i) root = fp::Dir(root);
  if (root == "/" || fp::Join({root, logical_path}) != t) {
    return base::NewError(fmt::format("invalid git_dir bind target: {}", t));
  }
  return BindLocation{root, logical_path};
}

Reconciler::Reconciler(std::shared_ptr<Runner> runner, std::string_view device_id, std::shared_ptr<StateStore> store,
                       std::shared_ptr<const GitInitializer> initializer, int concurrency)
    : runner_(std::move(runner)),
      device_id_(base::TrimSpace(device_id)),
      store_(std::move(store)),
      initializer_(std::move(initializer)),
      init_concurrency_(concurrency > 0 ? concurrency : kDefaultInitConcurrency) {}

// Zero and negative values leave the setting as it was. A pass that has already started its
// workers keeps their number, because InitializeRoots reads the setting once.
void Reconciler::SetInitConcurrency(int concurrency) {
  if (concurrency <= 0) return;
  std::unique_lock lock(init_mu_);
  init_concurrency_ = concurrency;
}

int Reconciler::InitConcurrency() const {
  std::shared_lock lock(init_mu_);
  return init_concurrency_;
}

// Runs one pass. Holds name bindings whose existing mount must stay even though they are not in
// the wanted list. Mount root problems end the pass before any repository is prepared, while a
// failed preparation takes just its own binding out of the pass.
base::Error Reconciler::ReconcileSnapshotsWithHolds(const base::Context& ctx, const std::vector<Root>& roots,
                                                    const std::vector<Hold>& given_holds) {
  std::vector<Root> init_list;
  std::vector<Binding> bindings;
  for (const auto& r : roots) {
    // Handled ahead of the device test, so a root of this mode is prepared whatever device it
    // names. The other modes need a device match.
    if (r.Mode == InitMode::kLocalCustom) {
      init_list.push_back(r);
    } else if (!device_id_.empty() && device_id_ == r.DeviceID) {
      if (r.Mode == InitMode::kLocal) {
        init_list.push_back(r);
      } else {
        bindings.push_back(ToBinding(r));
      }
    }
  }

  SnapshotRef snapshot;
  Mount expected_root;
  // The root is inspected before repositories are prepared, so a root that is not mounted stops
  // the pass early.
  if (!bindings.empty() && runner_) {
    auto snap = runner_->MountSnapshot(ctx);
    if (!snap.ok()) return base::Errorf("{}: {}", ErrMountSnapshotFailed, snap.error().text());
    snapshot = *snap;
    bool has_root = false;
    std::set<std::string> seen;
    for (const auto& b : bindings) {
      if (Blank(b.TargetRoot)) continue;
      std::string p = fp::Clean(b.TargetRoot);
      // Spellings that clean to the same path, such as "/w" and "/w/", are inspected once.
      if (!seen.insert(p).second) continue;
      auto at = snapshot->MountAt(ctx, p);
      if (!at.ok()) return base::Errorf("{}: inspect {}: {}", ErrMountRootNotReady, p, at.error().text());
      if (!at->found || at->mount.ID <= 0 || fp::Clean(at->mount.Target) != p) {
        return base::Errorf("{}: {}", ErrMountRootNotReady, p);
      }
      if (!has_root) {
        expected_root = at->mount;
        // A pass works against a single root instance. The identity includes the mount point, so
        // bindings naming "/w" and "/x" as roots fail here even when both are properly mounted.
        has_root = true;
      } else if (!SameMountIdentity(expected_root, at->mount)) {
        return base::Errorf("{}: multiple target root identities", ErrMountInstanceMismatch);
      }
    }
    // Ownership must be recovered before stale binds are looked for, since UnmountStale considers
    // nothing but the entries of managed_.
    if (has_root) {
      if (base::Error err = RecoverWithSnapshot(ctx, snapshot, expected_root)) return err;
    }
  }

  // Bind sources join the list after the root checks and are prepared together with the local
  // roots.
  for (const auto& r : roots) {
    if (r.DeviceID == device_id_ && (r.Mode == InitMode::kBind || r.Mode == InitMode::kBindCustom)) {
      init_list.push_back(r);
    }
  }
  InitResult init = InitializeRoots(ctx, std::move(init_list));

  std::vector<Hold> holds = given_holds;
  // A binding whose source could not be prepared is not bound in this pass. Dropping it from the
  // list would make its existing mount look stale, so it is held as well and a mount that worked
  // before stays up.
  for (const auto& f : init.failed) {
    std::erase_if(bindings, [&](const Binding& b) {
      return b.VolumeID == f.VolumeID && b.LogicalPath == f.LogicalPath;
    });
    holds.push_back(Hold{f.VolumeID, f.LogicalPath});
  }
  if (!runner_) return init.err;

  std::map<std::string, std::string> wanted;
  for (const auto& b : bindings) {
    auto p = ValidateBindingPaths(b);
    // One invalid binding ends the pass before any mount is changed, because an incomplete wanted
    // map would make its existing mount look unwanted.
    if (!p.ok()) return base::Join({init.err, p.error()});
    wanted[p->target] = p->source;
  }
  std::set<Key> held;
  for (const auto& h : holds) {
    if (h.VolumeID > 0 && SafeRelative(h.LogicalPath)) held.insert({h.VolumeID, h.LogicalPath});
  }
  // Still empty when there were no bindings at all. The pass goes on regardless, so that the last
  // owned binds are removed once nothing is wanted.
  if (!snapshot) {
    auto snap = runner_->MountSnapshot(ctx);
    if (!snap.ok()) {
      return base::Join({init.err, base::Errorf("{}: {}", ErrMountSnapshotFailed, snap.error().text())});
    }
    snapshot = *snap;
  }
  base::Error bind_err = ReconcileWithSnapshot(ctx, std::move(bindings), wanted, held, snapshot, expected_root);
  return base::Join({init.err, bind_err});
}

// Prepares the roots in parallel and reports the failures both as roots, for the caller to hold
// back, and as one joined error. An empty list succeeds even without an initializer.
Reconciler::InitResult Reconciler::InitializeRoots(const base::Context& ctx, std::vector<Root> list) const {
  InitResult result;
  if (list.empty()) return result;
  if (!initializer_) {
    result.failed = std::move(list);
    result.err = base::NewError("git initializer is not configured");
    return result;
  }
  std::sort(list.begin(), list.end(), NodeLess<Root>);
  // There is no use in more workers than roots: three roots with a limit of ten start three.
  size_t workers = std::min(size_t(InitConcurrency()), list.size());

  std::atomic<size_t> next{0};
  std::mutex mu;
  std::vector<std::pair<Root, base::Error>> failures;
  auto prepare = [&](const Root& r) -> base::Error {
    switch (r.Mode) {
      case InitMode::kLocal:
        if (base::Error err = initializer_->Ensure(ctx, r.BindTarget, r.RemoteURL, true)) {
          logs::Warnf("[gitbind] local git initialization failed path={} err={}", r.BindTarget, err);
          return err;
        }
        return {};
      // A failure in this mode is logged and then dropped, so it neither adds a hold nor shows in
      // the result of the pass.
      case InitMode::kLocalCustom:
        if (base::Error err = initializer_->EnsureCustom(ctx, r.BindTarget, r.RemoteURL)) {
          logs::Warnf("[gitbind] local custom git initialization failed path={} err={}", r.BindTarget, err);
        }
        return {};
      case InitMode::kBindCustom:
        return initializer_->EnsureCustom(ctx, r.BindSource, r.RemoteURL);
      default:
        return initializer_->Ensure(ctx, r.BindSource, r.RemoteURL, true);
    }
  };
  {
    // The group's own context is not handed to the workers: one failed
    // preparation must not cancel the others.
    base::TaskGroup group(base::Context::Background());
    for (size_t w = 0; w < workers; ++w) {
      safego::GoErr(ctx, group, [&](const base::Context&) -> base::Error {
        // The shared counter hands an index to exactly one worker, so no root is prepared twice. A
        // worker stores a failure and moves on to the next index rather than returning it.
        for (size_t i = next.fetch_add(1); i < list.size(); i = next.fetch_add(1)) {
          if (base::Error err = prepare(list[i])) {
            std::lock_guard lock(mu);
            failures.emplace_back(list[i], std::move(err));
          }
        }
        return {};
      });
    }
    (void)group.Wait();
  }
  // The workers hold references to the locals above and have finished by now, so failures is read
  // without the mutex. Its order is that of completion, not of the sorted list.
  std::vector<base::Error> errs;
  for (auto& [root, err] : failures) {
    errs.push_back(NewBindingError(root.VolumeID, root.LogicalPath, err));
    result.failed.push_back(std::move(root));
  }
  result.err = base::Join(std::move(errs));
  return result;
}

// Unmounting comes first because a target whose source has changed must be free again; with the
// old bind in place EnsureBind would report a conflict. An error there stops the pass, whereas a
// failed bind is collected and the remaining bindings are still tried.
base::Error Reconciler::ReconcileWithSnapshot(const base::Context& ctx, std::vector<Binding> bindings,
                                              const std::map<std::string, std::string>& wanted,
                                              const std::set<Key>& held, SnapshotRef& snapshot, const Mount& root) {
  if (base::Error err = UnmountStale(ctx, wanted, held, snapshot, root)) return err;
  std::sort(bindings.begin(), bindings.end(), NodeLess<Binding>);
  std::vector<base::Error> errs;
  for (const auto& b : bindings) {
    auto p = ValidateBindingPaths(b);
    if (!p.ok()) {
      errs.push_back(p.error());
      continue;
    }
    if (base::Error err = EnsureBind(ctx, p->source, p->target, b, snapshot)) {
      errs.push_back(NewBindingError(b.VolumeID, b.LogicalPath, err));
    }
  }
  return base::Join(std::move(errs));
}

base::Error Reconciler::UnmountStale(const base::Context& ctx, const std::map<std::string, std::string>& wanted,
                                     const std::set<Key>& held, SnapshotRef& snapshot, const Mount& root) {
  std::vector<std::string> stale;
  // An owned bind is stale when its target is wanted from another source, or when it is neither
  // wanted nor held. A hold does not protect a target that is wanted with a different source.
  for (const auto& [target, m] : managed_) {
    auto w = wanted.find(target);
    if (w != wanted.end()) {
      if (fp::Clean(w->second) != fp::Clean(m.mount.Source)) stale.push_back(target);
    } else if (!held.count({m.volume_id, m.logical_path})) {
      stale.push_back(target);
    }
  }
  // Longer paths go first, so a mount at "/w/a/b" is taken down before one at "/w/a", which could
  // not be unmounted while the inner one is there.
  std::stable_sort(stale.begin(), stale.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& target : stale) {
    const Managed owned = managed_.at(target);
    auto snap = runner_->MountSnapshot(ctx);
    if (!snap.ok()) return base::Errorf("snapshot mounts before git_dir unmount: {}", snap.error());
    snapshot = *snap;
    // The ID is zero when no binding in the pass named a target root, and then there is no root to
    // compare.
    if (root.ID > 0) {
      auto at_root = snapshot->MountAt(ctx, root.Target);
      if (!at_root.ok() || !at_root->found || !SameMountIdentity(at_root->mount, root)) {
        return base::Errorf("{}: root changed before unmount", ErrMountInstanceMismatch);
      }
    }
    auto at = snapshot->MountAt(ctx, target);
    auto same = runner_->SameFile(ctx, owned.mount.Source, target);
    // Unmounts nothing but the very instance that was recorded. If something else is now mounted
    // on the target, it stays in place and just the ownership entry goes.
    if (at.ok() && same.ok() && at->found && *same && SameMountIdentity(at->mount, owned.mount)) {
      if (base::Error err = runner_->Unmount(ctx, target)) return base::Errorf("unmount removed git_dir bind: {}", err);
      auto after = runner_->MountSnapshot(ctx);
      if (!after.ok()) return base::Errorf("snapshot mounts after git_dir unmount: {}", after.error());
      snapshot = *after;
    }
    managed_.erase(target);
    if (base::Error err = SaveState(ctx)) return err;
  }
  return {};
}

// Expects source and target as cleaned by ValidateBindingPaths, since they are compared directly
// with cleaned mount fields. The snapshot belongs to the caller and is replaced along the way, so
// the next binding starts from the latest view.
base::Error Reconciler::EnsureBind(const base::Context& ctx, const std::string& source, const std::string& target,
                                   const Binding& b, SnapshotRef& snapshot) {
  auto node = runner_->Lstat(ctx, source);
  // A symbolic link is refused even if it leads to a directory, because what it points to could
  // change between this look and the bind.
  if (!node.ok() || !node->Directory || node->Symlink) {
    return base::Errorf("{}: {} remote={}", ErrMountSourceMissing, source, SanitizeRemoteURL(b.RemoteURL));
  }
  auto loc = BindTargetLocation(target, b.TargetRoot, b.LogicalPath);
  if (!loc.ok()) return base::Errorf("{}: {}", ErrMountTargetUnsafe, loc.error().text());

  auto fresh = [&]() -> base::Error {
    auto snap = runner_->MountSnapshot(ctx);
    if (!snap.ok()) return base::Errorf("{}: {}", ErrMountSnapshotFailed, snap.error().text());
    snapshot = *snap;
    return {};
  };
  const bool has_root = !Blank(b.TargetRoot);
  Mount expected;
  auto root_unchanged = [&] {
    auto again = snapshot->MountAt(ctx, loc->root);
    return again.ok() && again->found && SameMountIdentity(again->mount, expected);
  };
  // The root's identity is taken from the snapshot handed in and compared with a new one, so a
  // root remounted in between is noticed before a folder is created on it.
  if (has_root) {
    auto at_root = snapshot->MountAt(ctx, loc->root);
    if (!at_root.ok() || !at_root->found || at_root->mount.ID < 1) {
      return base::Errorf("{}: inspect {}: {}", ErrMountRootNotReady, loc->root,
                          at_root.ok() ? std::string("<nil>") : at_root.error().text());
    }
    expected = at_root->mount;
    if (base::Error err = fresh()) return err;
    if (!root_unchanged()) return base::Errorf("{}: root changed before target creation", ErrMountInstanceMismatch);
  }
  if (base::Error err = runner_->EnsureDir(ctx, loc->root, loc->relative)) {
    return base::Errorf("{}: ensure git_dir bind target: {}", ErrMountTargetUnsafe, err.text());
  }
  // Creating the folder takes time, so the decision to bind rests on a view taken after it.
  if (has_root) {
    if (base::Error err = fresh()) return err;
  }
  auto at = snapshot->MountAt(ctx, target);
  if (!at.ok()) return base::Errorf("inspect git_dir bind target: {}", at.error());
  if (has_root) {
    if (!at->found) {
      // With nothing mounted on the target, the mount that carries it must be the root itself.
      // Another mount between the two would put the bind on a different filesystem tree than the
      // one checked.
      auto carrier = snapshot->ContainingMount(ctx, target);
      if (!carrier.ok() || carrier->ID != expected.ID) {
        return base::Errorf("{}: target carrier changed", ErrMountInstanceMismatch);
      }
    } else if (at->mount.ParentID != expected.ID) {
      return base::Errorf("{}: existing bind parent={} root={}", ErrMountInstanceMismatch, at->mount.ParentID,
                          expected.ID);
    }
    if (!root_unchanged()) return base::Errorf("{}: root changed before bind", ErrMountInstanceMismatch);
  }
  if (at->found) {
    if (fp::Clean(at->mount.Source) != source) return base::Errorf("{}: {}", ErrMountTargetConflict, target);
    // An equal source path is not enough: if the source directory was deleted and created anew,
    // the old bind still shows the former directory. A matching bind is accepted without an entry
    // in managed_, so one that this code did not make does not become its own to unmount.
    auto same = runner_->SameFile(ctx, source, target);
    if (same.ok() && *same) return {};
    return base::Errorf("{}: existing git_dir bind identity", ErrMountSnapshotStale);
  }
  if (base::Error err = runner_->Bind(ctx, source, target)) {
    return base::Errorf("{}: {}", ErrMountBindFailed, err.text());
  }
  if (base::Error err = fresh()) return err;
  auto made = snapshot->MountAt(ctx, target);
  // Success of the call is not taken as proof; the new table must show the expected source on the
  // expected target. This entry also supplies the mount ID that later ownership checks rely on.
  if (!made.ok() || !made->found || made->mount.ID <= 0 || fp::Clean(made->mount.Source) != source ||
      fp::Clean(made->mount.Target) != target) {
    return base::Errorf("{}: git_dir bind verification failed: {}", ErrMountSnapshotStale, target);
  }
  if (has_root) {
    if (!root_unchanged()) return base::Errorf("{}: root changed after bind", ErrMountInstanceMismatch);
    // SameMountIdentity ignores the parent, so the place of the new bind directly on the root has
    // to be checked here.
    if (made->mount.ParentID != expected.ID) {
      return base::Errorf("{}: bind parent={} root={}", ErrMountInstanceMismatch, made->mount.ParentID, expected.ID);
    }
  }
  auto same = runner_->SameFile(ctx, source, target);
  if (!same.ok() || !*same) return base::Errorf("{}: bound source and target differ", ErrMountSnapshotStale);

  managed_[target] = Managed{made->mount, b.VolumeID, b.LogicalPath};
  // If ownership cannot be saved, a restart would find a bind it does not know as its own and
  // would never remove it. The entry is therefore dropped and the mount undone.
  if (base::Error err = SaveState(ctx)) {
    managed_.erase(target);
    RollbackCreatedMount(ctx, target, made->mount);
    return base::Errorf("persist git_dir bind ownership: {}", err);
  }
  return {};
}

// Runs detached from the caller's cancellation, as a cancelled pass may be the very reason the
// save failed, with two seconds as its limit. It is best effort: the mount is removed if it is
// still the created instance, and errors here are not reported, so the caller returns the save
// error.
void Reconciler::RollbackCreatedMount(const base::Context& ctx, const std::string& target, const Mount& created) {
  auto [rctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), base::seconds(2));
  auto snap = runner_->MountSnapshot(rctx);
  if (snap.ok()) {
    auto at = (*snap)->MountAt(rctx, target);
    if (at.ok() && at->found && SameMountIdentity(at->mount, created)) (void)runner_->Unmount(rctx, target);
  }
  cancel();
}

// Rebuilds managed_ from the store, once per root instance. If the root is remounted, say with ID
// 57 in place of 41, the identities differ and the list is loaded and checked again. Without a
// store, ownership lives in memory alone.
base::Error Reconciler::RecoverWithSnapshot(const base::Context& ctx, const SnapshotRef& snapshot, const Mount& root) {
  if (!store_) return {};
  if (has_recovered_root_ && SameMountIdentity(recovered_root_, root)) return {};
  auto list = store_->Load(ctx);
  if (!list.ok()) return base::Errorf("load git bind state: {}", list.error());
  std::map<std::string, Managed> kept;
  for (const auto& e : *list) {
    const Mount& m = e.Mount;
    if (e.VolumeID <= 0 || !SafeRelative(e.LogicalPath) || m.ID <= 0 || !m.Source.starts_with("/") ||
        !m.Target.starts_with("/")) {
      continue;
    }
    // A stored entry is a claim about an earlier mount table. It is kept when the same instance is
    // still mounted, source and target are the same file object, and its parent is the current
    // root; otherwise the mount is left alone and the claim forgotten.
    auto at = snapshot->MountAt(ctx, m.Target);
    if (!at.ok() || !at->found || !SameMountIdentity(at->mount, m)) continue;
    auto same = runner_->SameFile(ctx, m.Source, m.Target);
    if (!same.ok() || !*same) continue;
    if (at->mount.ParentID != root.ID) continue;
    kept[fp::Clean(m.Target)] = Managed{at->mount, e.VolumeID, e.LogicalPath};
  }
  managed_ = std::move(kept);
  if (base::Error err = SaveState(ctx)) return err;
  // Recorded after the save, so a failed load or save makes the next pass try the recovery again.
  recovered_root_ = root;
  has_recovered_root_ = true;
  return {};
}

// Writes the whole list, not a change to it. managed_ is ordered by target, so the list is sorted
// to give the store an order by volume and logical path.
base::Error Reconciler::SaveState(const base::Context& ctx) {
  if (!store_) return {};
  std::vector<ManagedBinding> list;
  for (const auto& [target, m] : managed_) list.push_back(ManagedBinding{m.volume_id, m.logical_path, m.mount});
  std::sort(list.begin(), list.end(), NodeLess<ManagedBinding>);
  if (base::Error err = store_->Save(ctx, list)) return base::Errorf("persist git bind state: {}", err);
  return {};
}

// Applies the same conditions for a ready root as a pass does, on a snapshot of its own, and
// changes no state. The path must itself be a mount point, not merely lie inside a mount.
base::Result<Mount> Reconciler::TargetRootMount(const base::Context& ctx, const std::string& target_root) const {
  if (!runner_) return base::NewError("git bind reconciler is not configured");
  std::string p = fp::Clean(target_root);
  auto snap = runner_->MountSnapshot(ctx);
  if (!snap.ok()) return base::Errorf("{}: {}", ErrMountSnapshotFailed, snap.error().text());
  auto at = (*snap)->MountAt(ctx, p);
  if (!at.ok()) return base::Errorf("{}: inspect {}: {}", ErrMountRootNotReady, p, at.error().text());
  if (!at->found || at->mount.ID <= 0 || fp::Clean(at->mount.Target) != p) {
    return base::Errorf("{}: {}", ErrMountRootNotReady, p);
  }
  return at->mount;
}

// Optional fields are left out when zero or empty, and ManagedBindingFromJSON reads an absent
// field back as the same zero or empty value.
base::ordered_json ManagedBindingJSON(const ManagedBinding& b) {
  base::ordered_json m = base::ordered_json::object();
  m["id"] = b.Mount.ID;
  if (b.Mount.ParentID != 0) m["parent_id"] = b.Mount.ParentID;
  if (!b.Mount.Device.empty()) m["device"] = b.Mount.Device;
  if (!b.Mount.Root.empty()) m["root"] = b.Mount.Root;
  m["source"] = b.Mount.Source;
  m["target"] = b.Mount.Target;
  if (!b.Mount.FSType.empty()) m["fs_type"] = b.Mount.FSType;
  base::ordered_json j = base::ordered_json::object();
  j["volume_id"] = b.VolumeID;
  j["logical_path"] = b.LogicalPath;
  j["mount"] = std::move(m);
  return j;
}

base::Result<ManagedBinding> ManagedBindingFromJSON(const base::json& j) {
  auto bad = [] { return base::NewError("git bind state: malformed managed binding"); };
  if (!j.is_object() || !j.contains("mount") || !j["mount"].is_object()) return bad();
  const auto& m = j["mount"];
  // An absent key gives zero, while a value of the wrong type gives nullopt, which rejects the
  // whole binding below. A missing ID thus parses as zero and is dropped later by
  // RecoverWithSnapshot, which requires a positive one.
  auto num = [](const base::json& o, const char* k) -> std::optional<int64_t> {
    if (!o.contains(k)) return int64_t{0};
    if (!o[k].is_number_integer()) return std::nullopt;
    return o[k].get<int64_t>();
  };
  auto str = [](const base::json& o, const char* k) -> std::optional<std::string> {
    if (!o.contains(k)) return std::string();
    if (!o[k].is_string()) return std::nullopt;
    return o[k].get<std::string>();
  };
  auto vol = num(j, "volume_id");
  auto lp = str(j, "logical_path");
  auto id = num(m, "id"), parent = num(m, "parent_id");
  auto dev = str(m, "device"), root = str(m, "root"), src = str(m, "source"), tgt = str(m, "target"),
       fs = str(m, "fs_type");
  if (!vol || !lp || !id || !parent || !dev || !root || !src || !tgt || !fs) return bad();
  // Filled by position, so the order must follow the fields of Mount: the five strings would still
  // compile if two were swapped.
  return ManagedBinding{*vol, *lp, Mount{*id, *parent, *dev, *root, *src, *tgt, *fs}};
}

}  // namespace orveldrive::gitbind
