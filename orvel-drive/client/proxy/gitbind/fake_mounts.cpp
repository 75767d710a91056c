#include "orvel-drive/client/proxy/gitbind/fake_mounts.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "base/io.h"
#include "platform/filepath/filepath.h"
#include "platform/fsops/fsops.h"
#include "platform/mounts/mounts.h"

namespace orveldrive::gitbind::testing {

namespace fp = platform::filepath;

namespace {

bool Under(const std::string& path, const std::string& base) {
  if (base == "/") return true;
  return path == base || (path.starts_with(base) && path[base.size()] == '/');
}

// The index of the mount that contains path: the longest mount point, the
// latest of equals (the one on top).
std::optional<size_t> Containing(const std::vector<Mount>& mounts, const std::string& path) {
  std::optional<size_t> best;
  for (size_t i = 0; i < mounts.size(); ++i) {
    if (!Under(path, mounts[i].Target)) continue;
    if (!best || mounts[i].Target.size() >= mounts[*best].Target.size()) best = i;
  }
  return best;
}

class FixedSnapshot final : public MountSnapshot {
 public:
  explicit FixedSnapshot(std::vector<Mount> mounts) : mounts_(std::move(mounts)) {}
  base::Result<Mount> ContainingMount(const base::Context&, const std::string& path) const override {
    auto i = Containing(mounts_, fp::Clean(path));
    if (!i) return base::NewError("no mount contains " + path);
    return mounts_[*i];
  }
  base::Result<MountLookup> MountAt(const base::Context&, const std::string& path) const override {
    std::string p = fp::Clean(path);
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
      if (it->Target == p) return MountLookup{*it, true};
    }
    return MountLookup{};
  }

 private:
  std::vector<Mount> mounts_;
};

}  // namespace

std::shared_ptr<const gitbind::MountSnapshot> SnapshotOf(std::vector<Mount> mounts) {
  return std::make_shared<FixedSnapshot>(std::move(mounts));
}

// Paths are kept as keys of the file system that holds them: "/..." on the
// base file system, "#<id>/..." inside a file system mounted with id.
// A bind mount shows the keys of its source.
FakeMountTable::FakeMountTable() {
  mounts_.push_back(Mount{1, 0, "0:1", "/", "/dev/root", "/", "ext4"});
  dirs_.insert("/");
}

std::string FakeMountTable::Resolve(const std::string& path) const {
  std::string p = fp::Clean(path);
  auto i = Containing(mounts_, p);
  const Mount& m = mounts_[*i];
  if (m.ID == 1) return p;
  std::string rest = m.Target == "/" ? p : p.substr(m.Target.size());
  if (m.Root != "/") return Resolve(m.Source) + rest;  // a bind: its source's files
  return "#" + std::to_string(m.ID) + rest;
}

void FakeMountTable::AddDir(const std::string& path) {
  std::lock_guard lock(mu_);
  std::string p = fp::Clean(path);
  for (size_t pos = 1; pos <= p.size(); ++pos) {
    if (pos == p.size() || p[pos] == '/') dirs_.insert(Resolve(p.substr(0, pos)));
  }
}

void FakeMountTable::AddSymlink(const std::string& path) {
  std::lock_guard lock(mu_);
  links_.insert(Resolve(path));
}

Mount FakeMountTable::MountFileSystem(const std::string& target) {
  std::lock_guard lock(mu_);
  std::string t = fp::Clean(target);
  auto parent = Containing(mounts_, t);
  Mount m{next_id_++, mounts_[*parent].ID, "0:" + std::to_string(next_device_++), "/", "tmpfs", t, "tmpfs"};
  mounts_.push_back(m);
  dirs_.insert("#" + std::to_string(m.ID));
  return m;
}

Mount FakeMountTable::Remount(const std::string& target) {
  {
    std::lock_guard lock(mu_);
    std::string t = fp::Clean(target);
    // As a lazy unmount: the old instance goes with everything mounted on it.
    std::set<int64_t> gone;
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
      if (it->Target == t) {
        gone.insert(it->ID);
        break;
      }
    }
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& m : mounts_) {
        if (!gone.count(m.ID) && gone.count(m.ParentID)) grew = gone.insert(m.ID).second || grew;
      }
    }
    std::erase_if(mounts_, [&](const Mount& m) { return gone.count(m.ID) > 0; });
  }
  return MountFileSystem(target);
}

void FakeMountTable::RemoveMount(const std::string& target) {
  std::lock_guard lock(mu_);
  std::string t = fp::Clean(target);
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
    if (it->Target == t) {
      mounts_.erase(std::next(it).base());
      return;
    }
  }
}

std::vector<Mount> FakeMountTable::Mounts() const {
  std::lock_guard lock(mu_);
  return mounts_;
}

base::Error FakeMountTable::Bind(const base::Context&, const std::string& source, const std::string& target) {
  std::lock_guard lock(mu_);
  std::string s = fp::Clean(source), t = fp::Clean(target);
  if (!dirs_.count(Resolve(s))) return base::ErrnoError("bind " + s, ENOENT);
  if (!dirs_.count(Resolve(t))) return base::ErrnoError("bind " + t, ENOENT);
  const Mount& carrier = mounts_[*Containing(mounts_, s)];
  Mount m{next_id_++, mounts_[*Containing(mounts_, t)].ID, carrier.Device, s, s, t, carrier.FSType};
  mounts_.push_back(m);
  return {};
}

base::Error FakeMountTable::EnsureDir(const base::Context&, const std::string& root, const std::string& relative) {
  std::lock_guard lock(mu_);
  std::string p = fp::Clean(root);
  if (!dirs_.count(Resolve(p))) return base::ErrnoError("ensure " + p, ENOENT);
  size_t pos = 0;
  while (pos < relative.size()) {
    size_t slash = relative.find('/', pos);
    if (slash == std::string::npos) slash = relative.size();
    p += "/" + relative.substr(pos, slash - pos);
    pos = slash + 1;
    std::string key = Resolve(p);
    if (links_.count(key)) return base::NewError("unsafe path component " + p);
    dirs_.insert(key);
  }
  return {};
}

base::Result<Node> FakeMountTable::Lstat(const base::Context&, const std::string& path) {
  std::lock_guard lock(mu_);
  std::string key = Resolve(path);
  if (links_.count(key)) return Node{false, true};
  if (dirs_.count(key)) return Node{true, false};
  return base::ErrnoError("lstat " + path, ENOENT);
}

base::Result<MountLookup> FakeMountTable::MountAt(const base::Context& ctx, const std::string& path) {
  auto snap = MountSnapshot(ctx);
  return (*snap)->MountAt(ctx, path);
}

base::Result<std::shared_ptr<const gitbind::MountSnapshot>> FakeMountTable::MountSnapshot(const base::Context&) {
  std::lock_guard lock(mu_);
  return SnapshotOf(mounts_);
}

base::Result<bool> FakeMountTable::SameFile(const base::Context&, const std::string& first,
                                            const std::string& second) {
  std::lock_guard lock(mu_);
  std::string a = Resolve(first), b = Resolve(second);
  if (!dirs_.count(a) && !links_.count(a)) return base::ErrnoError("stat " + first, ENOENT);
  if (!dirs_.count(b) && !links_.count(b)) return base::ErrnoError("stat " + second, ENOENT);
  return a == b;
}

base::Error FakeMountTable::Unmount(const base::Context&, const std::string& target) {
  std::lock_guard lock(mu_);
  std::string t = fp::Clean(target);
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
    if (it->Target == t) {
      mounts_.erase(std::next(it).base());
      return {};
    }
  }
  return base::ErrnoError("unmount " + t, EINVAL);
}

// --- HookedRunner ------------------------------------------------------------

void HookedRunner::SetHook(std::function<base::Error(const std::string& op)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<std::string> HookedRunner::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

base::Error HookedRunner::Before(const std::string& op) {
  std::function<base::Error(const std::string&)> hook;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  return hook ? hook(op) : base::Error();
}

void HookedRunner::Record(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

base::Error HookedRunner::Bind(const base::Context& ctx, const std::string& source, const std::string& target) {
  if (base::Error err = Before("bind")) return err;
  Record("bind " + source + " " + target + (ctx.Done() ? " cancelled" : ""));
  return inner_->Bind(ctx, source, target);
}

base::Error HookedRunner::EnsureDir(const base::Context& ctx, const std::string& root, const std::string& rel) {
  if (base::Error err = Before("ensure_dir")) return err;
  return inner_->EnsureDir(ctx, root, rel);
}

base::Result<Node> HookedRunner::Lstat(const base::Context& ctx, const std::string& path) {
  if (base::Error err = Before("lstat")) return err;
  return inner_->Lstat(ctx, path);
}

base::Result<MountLookup> HookedRunner::MountAt(const base::Context& ctx, const std::string& path) {
  if (base::Error err = Before("mount_at")) return err;
  return inner_->MountAt(ctx, path);
}

base::Result<std::shared_ptr<const gitbind::MountSnapshot>> HookedRunner::MountSnapshot(const base::Context& ctx) {
  if (base::Error err = Before("snapshot")) return err;
  return inner_->MountSnapshot(ctx);
}

base::Result<bool> HookedRunner::SameFile(const base::Context& ctx, const std::string& first,
                                          const std::string& second) {
  if (base::Error err = Before("same_file")) return err;
  return inner_->SameFile(ctx, first, second);
}

base::Error HookedRunner::Unmount(const base::Context& ctx, const std::string& target) {
  if (base::Error err = Before("unmount")) return err;
  Record("unmount " + target + (ctx.Done() ? " cancelled" : ""));
  return inner_->Unmount(ctx, target);
}

// --- MemoryStateStore ----------------------------------------------------------

base::Result<std::vector<ManagedBinding>> MemoryStateStore::Load(const base::Context&) {
  std::lock_guard lock(mu_);
  loads_++;
  return saved_;
}

base::Error MemoryStateStore::Save(const base::Context&, const std::vector<ManagedBinding>& list) {
  std::lock_guard lock(mu_);
  saves_++;
  if (fail_from_ > 0 && saves_ >= fail_from_) return base::NewError("disk full");
  saved_ = list;
  return {};
}

std::vector<ManagedBinding> MemoryStateStore::Saved() const {
  std::lock_guard lock(mu_);
  return saved_;
}

int MemoryStateStore::loads() const {
  std::lock_guard lock(mu_);
  return loads_;
}

int MemoryStateStore::saves() const {
  std::lock_guard lock(mu_);
  return saves_;
}

void MemoryStateStore::FailSavesFrom(int n) {
  std::lock_guard lock(mu_);
  fail_from_ = n;
}

}  // namespace orveldrive::gitbind::testing

// --- LinuxMountRunner ---------------------------------------------------------

namespace orveldrive::gitbind::testing {

base::Error LinuxMountRunner::Bind(const base::Context&, const std::string& source, const std::string& target) {
  return platform::mounts::Bind(source, target);
}

base::Error LinuxMountRunner::EnsureDir(const base::Context&, const std::string& root, const std::string& relative) {
  auto dir = platform::fsops::OpenDir(root);
  if (!dir.ok()) return dir.error();
  auto made = platform::fsops::MkdirAllNoFollow(dir->get(), relative, 0755);
  return made.ok() ? base::Error() : made.error();
}

base::Result<Node> LinuxMountRunner::Lstat(const base::Context&, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::ErrnoError("lstat " + path, errno);
  return Node{S_ISDIR(st.st_mode), S_ISLNK(st.st_mode)};
}

base::Result<MountLookup> LinuxMountRunner::MountAt(const base::Context& ctx, const std::string& path) {
  BASE_TRY(auto snap, MountSnapshot(ctx));
  return snap->MountAt(ctx, path);
}

base::Result<std::shared_ptr<const gitbind::MountSnapshot>> LinuxMountRunner::MountSnapshot(const base::Context&) {
  BASE_TRY(auto table, platform::mounts::ReadMountInfo());
  std::vector<Mount> mounts;
  mounts.reserve(table.size());
  for (const auto& e : table) {
    mounts.push_back(Mount{e.id, e.parent_id, e.device, e.root, platform::mounts::BindSource(table, e), e.target,
                           e.fs_type});
  }
  return SnapshotOf(std::move(mounts));
}

base::Result<bool> LinuxMountRunner::SameFile(const base::Context&, const std::string& first,
                                              const std::string& second) {
  return platform::mounts::SameFile(first, second);
}

base::Error LinuxMountRunner::Unmount(const base::Context&, const std::string& target) {
  return platform::mounts::Unmount(target);
}

}  // namespace orveldrive::gitbind::testing
