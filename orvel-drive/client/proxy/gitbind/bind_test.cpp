#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "orvel-drive/client/proxy/gitbind/errors.h"
#include "orvel-drive/client/proxy/gitbind/fake_mounts.h"
#include "orvel-drive/client/proxy/gitbind/reconciler.h"
#include "platform/fsops/fsops.h"
#include "platform/process/process.h"

namespace orveldrive::gitbind {
namespace {

using testing::FakeMountTable;
using testing::HookedRunner;
using testing::LinuxMountRunner;
using testing::MemoryStateStore;

// The world a row runs in: the fake table, or the kernel's table in a
// mount namespace of a forked child.
class BindEnv {
 public:
  virtual ~BindEnv() = default;
  virtual std::string Base() = 0;
  virtual std::shared_ptr<Runner> Inner() = 0;
  virtual void Dir(const std::string& path) = 0;
  virtual void Symlink(const std::string& path) = 0;
  virtual void MountRoot(const std::string& path) = 0;
  virtual void RemountRoot(const std::string& path) = 0;
  virtual void BindOutOfBand(const std::string& source, const std::string& target) = 0;
  virtual void UnmountOutOfBand(const std::string& target) = 0;

  bool IsMountPoint(const std::string& path) {
    auto ctx = base::Context::Background();
    auto snap = Inner()->MountSnapshot(ctx);
    if (!snap.ok()) return false;
    auto at = (*snap)->MountAt(ctx, path);
    return at.ok() && at->found;
  }
};

class FakeEnv final : public BindEnv {
 public:
  std::string Base() override { return "/w"; }
  std::shared_ptr<Runner> Inner() override { return table_; }
  void Dir(const std::string& p) override { table_->AddDir(p); }
  void Symlink(const std::string& p) override { table_->AddSymlink(p); }
  void MountRoot(const std::string& p) override { table_->MountFileSystem(p); }
  void RemountRoot(const std::string& p) override { table_->Remount(p); }
  void BindOutOfBand(const std::string& s, const std::string& t) override {
    ASSERT_FALSE(table_->Bind(base::Context::Background(), s, t));
  }
  void UnmountOutOfBand(const std::string& t) override { table_->RemoveMount(t); }

 private:
  std::shared_ptr<FakeMountTable> table_ = std::make_shared<FakeMountTable>();
};

class LinuxEnv final : public BindEnv {
 public:
  explicit LinuxEnv(std::string base) : base_(std::move(base)) {}
  std::string Base() override { return base_; }
  std::shared_ptr<Runner> Inner() override { return runner_; }
  void Dir(const std::string& p) override { ASSERT_FALSE(platform::fsops::MkdirAll(p, 0755)) << p; }
  void Symlink(const std::string& p) override { ASSERT_EQ(0, ::symlink(base_.c_str(), p.c_str())) << p; }
  void MountRoot(const std::string& p) override {
    Dir(p);
    ASSERT_EQ(0, ::mount("tmpfs", p.c_str(), "tmpfs", 0, "size=1m")) << p << ": " << strerror(errno);
  }
  // The kernel hands a freed mount id and anonymous device number to the
  // next mount, and then the new instance reads exactly as the old one in
  // mountinfo; holding the old instance keeps them apart, as a root still
  // in use by others would.
  void RemountRoot(const std::string& p) override {
    int old = ::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(old, 0) << strerror(errno);
    held_.emplace_back(old);
    ASSERT_EQ(0, ::umount2(p.c_str(), MNT_DETACH)) << strerror(errno);
    ASSERT_EQ(0, ::mount("tmpfs", p.c_str(), "tmpfs", 0, "size=1m")) << strerror(errno);
  }
  void BindOutOfBand(const std::string& s, const std::string& t) override {
    ASSERT_EQ(0, ::mount(s.c_str(), t.c_str(), nullptr, MS_BIND, nullptr)) << strerror(errno);
  }
  void UnmountOutOfBand(const std::string& t) override { ASSERT_EQ(0, ::umount2(t.c_str(), 0)) << strerror(errno); }

 private:
  std::string base_;
  std::vector<platform::fsops::Fd> held_;
  std::shared_ptr<LinuxMountRunner> runner_ = std::make_shared<LinuxMountRunner>();
};

// Bind sources are prepared elsewhere; here they already exist.
class CountingInitializer final : public GitInitializer {
 public:
  base::Error Ensure(const base::Context&, const std::string&, const std::string&, bool) const override {
    calls++;
    return {};
  }
  base::Error EnsureCustom(const base::Context&, const std::string&, const std::string&) const override {
    calls++;
    return {};
  }
  mutable std::atomic<int> calls{0};
};

// One row's reconciler and paths, in its own folder of the world.
struct Rig {
  Rig(BindEnv& e, const std::string& name)
      : env(e), dir(e.Base() + "/" + name), root(dir + "/root"), src(dir + "/src") {
    env.Dir(dir);
    env.Dir(src);
    runner = std::make_shared<HookedRunner>(env.Inner());
    rec = std::make_unique<Reconciler>(runner, "dev", store, init, 4);
  }
  Root Bound(std::string lp, std::string source_name, bool under_root = true) {
    Root r;
    r.VolumeID = 1;
    r.LogicalPath = lp;
    r.DeviceID = "dev";
    r.BindSource = src + "/" + source_name;
    r.BindTarget = (under_root ? root : dir + "/plain/vol") + "/" + lp;
    r.TargetRoot = under_root ? root : "";
    r.RemoteURL = "https://user:secret@code.orvel.test/team/r.git?t=1";
    r.Mode = InitMode::kBind;
    return r;
  }
  base::Error Pass(const std::vector<Root>& roots, const std::vector<Hold>& holds = {},
                   const base::Context& ctx = base::Context::Background()) {
    return rec->ReconcileSnapshotsWithHolds(ctx, roots, holds);
  }
  std::vector<std::string> Calls() { return runner->Calls(); }

  BindEnv& env;
  std::string dir, root, src;
  std::shared_ptr<HookedRunner> runner;
  std::shared_ptr<MemoryStateStore> store = std::make_shared<MemoryStateStore>();
  std::shared_ptr<CountingInitializer> init = std::make_shared<CountingInitializer>();
  std::unique_ptr<Reconciler> rec;
};

struct Row {
  const char* name;
  void (*run)(Rig&);
};

const Row kRows[] = {
    {"bind_is_made_verified_and_owned",
     [](Rig& r) {
       r.env.MountRoot(r.root);
       r.env.Dir(r.src + "/repo");
       ASSERT_FALSE(r.Pass({r.Bound("a/b", "repo")}));
       EXPECT_EQ(std::vector<std::string>{"bind " + r.src + "/repo " + r.root + "/a/b"}, r.Calls());
       auto saved = r.store->Saved();
       ASSERT_EQ(1u, saved.size());
       EXPECT_EQ(1, saved[0].VolumeID);
       EXPECT_EQ("a/b", saved[0].LogicalPath);
       EXPECT_EQ(r.src + "/repo", saved[0].Mount.Source);
       EXPECT_EQ(r.root + "/a/b", saved[0].Mount.Target);
       auto root = r.rec->TargetRootMount(base::Context::Background(), r.root);
       ASSERT_TRUE(root.ok()) << root.error().text();
       EXPECT_EQ(root->ID, saved[0].Mount.ParentID);
       // Unchanged input: nothing to do.
       ASSERT_FALSE(r.Pass({r.Bound("a/b", "repo")}));
       EXPECT_EQ(1u, r.Calls().size());
     }},
    {"stale_mount_already_gone_is_forgotten",
     [](Rig& r) {
       r.env.MountRoot(r.root);
       r.env.Dir(r.src + "/repo");
       ASSERT_FALSE(r.Pass({r.Bound("a", "repo")}));
       r.env.UnmountOutOfBand(r.root + "/a");
       int saves = r.store->saves();
       ASSERT_FALSE(r.Pass({}));
       EXPECT_EQ(1u, r.Calls().size());  // no unmount
       EXPECT_TRUE(r.store->Saved().empty());
       EXPECT_EQ(saves + 1, r.store->saves());
     }},
    {"nested_stale_mounts_inner_first",
     [](Rig& r) {
       r.env.Dir(r.src + "/outer");
       r.env.Dir(r.src + "/inner");
       r.env.Dir(r.dir + "/plain/vol");
       ASSERT_FALSE(r.Pass({r.Bound("a/b", "inner", false), r.Bound("a", "outer", false)}));
       std::string a = r.dir + "/plain/vol/a";
       EXPECT_TRUE(r.env.IsMountPoint(a));
       EXPECT_TRUE(r.env.IsMountPoint(a + "/b"));
       ASSERT_FALSE(r.Pass({}));
       EXPECT_EQ((std::vector<std::string>{"bind " + r.src + "/outer " + a, "bind " + r.src + "/inner " + a + "/b",
                                           "unmount " + a + "/b", "unmount " + a}),
                 r.Calls());
       EXPECT_FALSE(r.env.IsMountPoint(a));
     }},
    {"held_node_keeps_its_mount",
     [](Rig& r) {
       r.env.MountRoot(r.root);
       r.env.Dir(r.src + "/repo");
       ASSERT_FALSE(r.Pass({r.Bound("a", "repo")}));
       ASSERT_FALSE(r.Pass({}, {{1, "a"}}));
       EXPECT_TRUE(r.env.IsMountPoint(r.root + "/a"));
       EXPECT_EQ(1u, r.Calls().size());
       ASSERT_FALSE(r.Pass({}, {{1, "other"}}));
       EXPECT_FALSE(r.env.IsMountPoint(r.root + "/a"));
       EXPECT_EQ("unmount " + r.root + "/a", r.Calls().back());
     }},
    {"changed_source_is_rebound",
     [](Rig& r) {
       r.env.MountRoot(r.root);
       r.env.Dir(r.src + "/one");
       r.env.Dir(r.src + "/two");
       ASSERT_FALSE(r.Pass({r.Bound("a", "one")}));
       ASSERT_FALSE(r.Pass({r.Bound("a", "two")}));
       std::string t = r.root + "/a";
       EXPECT_EQ((std::vector<std::string>{"bind " + r.src + "/one " + t, "unmount " + t, "bind " + r.src + "/two " + t}),
                 r.Calls());
       ASSERT_EQ(1u, r.store->Saved().size());
       EXPECT_EQ(r.src + "/two", r.store->Saved()[0].Mount.Source);
     }},
    {"existing_bind_of_same_source_is_accepted_not_owned",
     [](Rig& r) {
       r.env.MountRoot(r.root);
       r.env.Dir(r.src + "/repo");
       r.env.Dir(r.root + "/a");
       r.env.BindOutOfBand(r.src + "/repo", r.root + "/a");
       ASSERT_FALSE(r.Pass({r.Bound("a", "repo")}));
       EXPECT_TRUE(r.Calls().empty());
       EXPECT_TRUE(r.store->Saved().empty());
       ASSERT_FALSE(r.Pass({}));
       EXPECT_TRUE(r.env.IsMountPoint(r.root + "/a"));  // not ours to remove
     }},
    {"existing_bind_of_other_source_conflicts",
     [](Rig& r) {
       r.env.MountRoot(r.root);
       r.env.Dir(r.src + "/repo");
       r.env.Dir(r.src + "/foreign");
       r.env.Dir(r.root + "/a");
       r.env.BindOutOfBand(r.src + "/foreign", r.root + "/a");
       base::Error err = r.Pass({r.Bound("a", "repo")});
       EXPECT_TRUE(base::Is(err, ErrMountTargetConflict)) << err.text();
       EXPECT_EQ("git bind volume=1 path=\"a\": git mount target conflict: " + r.root + "/a", err.text());
       EXPECT_TRUE(r.Calls().empty());
     }},
    {"unsaved_ownership_is_undone_despite_cancellation",
     [](Rig& r) {
       r.env.MountRoot(r.root);
       r.env.Dir(r.src + "/repo");
       r.store->FailSavesFrom(2);  // the reload's save passes, the bind's fails
       auto [ctx, cancel] = base::WithCancel(base::Context::Background());
       cancel();
       base::Error err = r.Pass({r.Bound("a", "repo")}, {}, ctx);
       EXPECT_EQ("git bind volume=1 path=\"a\": persist git_dir bind ownership: persist git bind state: disk full",
                 err.text());
       std::string t = r.root + "/a";
       EXPECT_EQ((std::vector<std::string>{"bind " + r.src + "/repo " + t + " cancelled", "unmount " + t}),
                 r.Calls());
       EXPECT_FALSE(r.env.IsMountPoint(t));
     }},
    {"remount_between_steps_fails_the_binding_then_reloads",
     [](Rig& r) {
       r.env.MountRoot(r.root);
       r.env.Dir(r.src + "/repo");
       bool once = true;
       r.runner->SetHook([&](const std::string& op) -> base::Error {
         if (op == "ensure_dir" && once) {
           once = false;
           r.env.RemountRoot(r.root);
         }
         return {};
       });
       base::Error err = r.Pass({r.Bound("a", "repo")});
       EXPECT_TRUE(base::Is(err, ErrMountInstanceMismatch)) << err.text();
       ASSERT_NE(nullptr, base::As<BindingError>(err)) << err.text();
       EXPECT_TRUE(r.Calls().empty());
       EXPECT_EQ(1, r.store->loads());
       r.runner->SetHook(nullptr);
       ASSERT_FALSE(r.Pass({r.Bound("a", "repo")}));
       EXPECT_EQ(2, r.store->loads());  // reloaded for the new root instance
       EXPECT_TRUE(r.env.IsMountPoint(r.root + "/a"));
     }},
    {"owned_mounts_survive_a_restart",
     [](Rig& r) {
       r.env.MountRoot(r.root);
       r.env.Dir(r.src + "/repo");
       ASSERT_FALSE(r.Pass({r.Bound("a", "repo")}));
       auto again = std::make_unique<Reconciler>(r.runner, "dev", r.store, r.init, 4);
       ASSERT_FALSE(again->ReconcileSnapshotsWithHolds(base::Context::Background(), {r.Bound("a", "repo")}, {}));
       EXPECT_EQ(1u, r.Calls().size());
       EXPECT_EQ(1u, r.store->Saved().size());
       ASSERT_FALSE(again->ReconcileSnapshotsWithHolds(base::Context::Background(), {}, {}));
       EXPECT_EQ("unmount " + r.root + "/a", r.Calls().back());
       EXPECT_FALSE(r.env.IsMountPoint(r.root + "/a"));
     }},
    {"missing_or_linked_source",
     [](Rig& r) {
       r.env.MountRoot(r.root);
       r.env.Symlink(r.src + "/link");
       for (std::string name : {"absent", "link"}) {
         base::Error err = r.Pass({r.Bound("a", name)});
         EXPECT_TRUE(base::Is(err, ErrMountSourceMissing));
         EXPECT_EQ("git bind volume=1 path=\"a\": git mount source missing: " + r.src + "/" + name +
                       " remote=https://code.orvel.test/team/r.git",
                   err.text());
       }
       EXPECT_TRUE(r.Calls().empty());
     }},
    {"root_not_mounted",
     [](Rig& r) {
       r.env.Dir(r.root);
       r.env.Dir(r.src + "/repo");
       base::Error err = r.Pass({r.Bound("a", "repo")});
       EXPECT_TRUE(base::Is(err, ErrMountRootNotReady));
       EXPECT_EQ("git mount root not ready: " + r.root, err.text());
       EXPECT_EQ(0, r.init->calls.load());
       auto probe = r.rec->TargetRootMount(base::Context::Background(), r.root + "/");
       ASSERT_FALSE(probe.ok());
       EXPECT_TRUE(base::Is(probe.error(), ErrMountRootNotReady));
     }},
};

void RunRows(BindEnv& env) {
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    Rig rig(env, row.name);
    row.run(rig);
  }
}

TEST(BindStepsTest, EdgeRowsOnTheFakeTable) {
  FakeEnv env;
  RunRows(env);
}

// The kernel rows run in a child process of their own (this test binary
// again, started by util-linux unshare in a new user and mount namespace
// with root mapped to the caller), so the namespace is made by a
// single-threaded process and nothing mounted there is seen outside.
constexpr char kNamespaceChild[] = "ORVEL_GITBIND_NAMESPACE_CHILD";
constexpr char kReady[] = "kernel rows: namespace ready";

TEST(BindStepsTest, KernelRowsInNamespace) {
  if (!::getenv(kNamespaceChild)) GTEST_SKIP() << "runs in the namespace child of EdgeRowsOnTheKernelTable";
  char tmpl[] = "/tmp/orvel-bind-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(tmpl)) << strerror(errno);
  ASSERT_EQ(0, ::mount("tmpfs", tmpl, "tmpfs", 0, "size=4m")) << strerror(errno);
  printf("%s\n", kReady);
  LinuxEnv env(tmpl);
  RunRows(env);
  ::umount2(tmpl, MNT_DETACH);
  ::rmdir(tmpl);
}

TEST(BindStepsTest, EdgeRowsOnTheKernelTable) {
  auto skip_or_fail = [](const std::string& why) {
    const char* ci = ::getenv("CI");
    if (ci && std::string(ci) == "true") {
      ADD_FAILURE() << "no user and mount namespace under CI: " << why;
    } else {
      GTEST_SKIP() << "no user and mount namespace: " << why;
    }
  };
  auto unshare = platform::process::LookPath("unshare");
  if (!unshare.ok()) return skip_or_fail(unshare.error().text());
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  ASSERT_FALSE(ec) << ec.message();
  platform::process::SpawnRequest req;
  // The shell reports the exit status, so the output survives a failure.
  req.argv = {"sh", "-c", "\"$@\"; echo \"exit=$?\"", "sh", *unshare, "--user", "--map-root-user", "--mount",
              "--propagation", "private", self, "--gtest_filter=BindStepsTest.KernelRowsInNamespace"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kNamespaceChild) + "=1");
  req.env = env;
  auto out = platform::process::CombinedOutput(base::Context::Background(), std::move(req));
  ASSERT_TRUE(out.ok()) << out.error().text();
  if (out->find(kReady) == std::string::npos) return skip_or_fail(*out);
  EXPECT_NE(std::string::npos, out->find("\nexit=0\n")) << *out;
  EXPECT_EQ(std::string::npos, out->find("[  SKIPPED ]")) << *out;
}

TEST(ManagedBindingTest, GoldenJSON) {
  struct Case {
    ManagedBinding b;
    std::string want;
  } cases[] = {
      {{1, "a/b", {101, 100, "0:40", "/src/repo", "/w/src/repo", "/w/root/a/b", "tmpfs"}},
       R"({"volume_id":1,"logical_path":"a/b","mount":{"id":101,"parent_id":100,"device":"0:40","root":"/src/repo","source":"/w/src/repo","target":"/w/root/a/b","fs_type":"tmpfs"}})"},
      {{2, "x", {5, 0, "", "", "/s", "/t", ""}},
       R"({"volume_id":2,"logical_path":"x","mount":{"id":5,"source":"/s","target":"/t"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, base::MarshalJSON(ManagedBindingJSON(c.b)));
    auto parsed = base::ParseJSON(c.want);
    ASSERT_TRUE(parsed.ok());
    auto back = ManagedBindingFromJSON(*parsed);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(c.b.VolumeID, back->VolumeID);
    EXPECT_EQ(c.b.LogicalPath, back->LogicalPath);
    EXPECT_TRUE(SameMountIdentity(c.b.Mount, back->Mount));
    EXPECT_EQ(c.b.Mount.ParentID, back->Mount.ParentID);
  }
  auto bad = base::ParseJSON(R"({"volume_id":"1","logical_path":"a","mount":{"id":1,"source":"/s","target":"/t"}})");
  ASSERT_TRUE(bad.ok());
  EXPECT_FALSE(ManagedBindingFromJSON(*bad).ok());
}

TEST(BindStepsTest, SavedListIsSortedByNode) {
  FakeEnv env;
  Rig r(env, "sorted");
  env.MountRoot(r.root);
  std::vector<Root> roots;
  for (auto [vol, lp] : std::vector<std::pair<int64_t, std::string>>{{2, "a"}, {1, "z"}, {1, "b"}}) {
    env.Dir(r.src + "/" + std::to_string(vol) + lp);
    Root root = r.Bound(std::to_string(vol) + "/" + lp, std::to_string(vol) + lp);
    root.VolumeID = vol;
    roots.push_back(root);
  }
  ASSERT_FALSE(r.Pass(roots));
  std::vector<std::string> order;
  for (const auto& b : r.store->Saved()) order.push_back(std::to_string(b.VolumeID) + ":" + b.LogicalPath);
  EXPECT_EQ((std::vector<std::string>{"1:1/b", "1:1/z", "2:2/a"}), order);
}

}  // namespace
}  // namespace orveldrive::gitbind
