/*
 * Runs the reconciler without a mount runner, so a pass only prepares folders and mounts nothing.
 * A recording initializer notes each preparation and can be told to fail on chosen paths; the
 * tests compare its list, the returned error and the captured log with what the given roots should
 * yield. Tables cover the path checks for bindings, and the last test runs passes on one thread
 * while another keeps changing the concurrency.
 */
#include "orvel-drive/client/proxy/gitbind/reconciler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/io.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/proxy/gitbind/errors.h"

namespace orveldrive::gitbind {
namespace {

// Records every preparation; paths listed in fail_ fail.
class RecordingInitializer final : public GitInitializer {
 public:
  explicit RecordingInitializer(std::set<std::string> fail = {}) : fail_(std::move(fail)) {}
  base::Error Ensure(const base::Context&, const std::string& path, const std::string&, bool create) const override {
    return Record("ensure", path, create);
  }
  base::Error EnsureCustom(const base::Context&, const std::string& path, const std::string&) const override {
    return Record("custom", path, true);
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // The call is recorded before the failure check, so failed preparations show up in Calls() too.
  // The lock is needed because a pass may prepare several roots at once. No expected list contains
  // " nocreate", so a pass that sent create=false would fail the comparison.
  base::Error Record(const char* kind, const std::string& path, bool create) const {
    std::lock_guard lock(mu_);
    calls_.push_back(std::string(kind) + " " + path + (create ? "" : " nocreate"));
    if (fail_.count(path)) return base::NewError("prepare failed: " + path);
    return {};
  }
  std::set<std::string> fail_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> calls_;
};

// Target and source differ only in their prefix: volume 2 with path "bind" gives /t/2/bind and
// /s/2/bind. A recorded path therefore shows which side was prepared. TargetRoot stays empty.
Root R(int64_t vol, std::string lp, std::string device, InitMode mode) {
  Root r;
  r.VolumeID = vol;
  r.LogicalPath = lp;
  r.DeviceID = std::move(device);
  r.BindTarget = "/t/" + std::to_string(vol) + "/" + lp;
  r.BindSource = "/s/" + std::to_string(vol) + "/" + lp;
  r.RemoteURL = "https://x/" + lp;
  r.Mode = mode;
  return r;
}

class ReconcilerTest : public ::testing::Test {
 protected:
  void SetUp() override { logs::SetOutput(log_); }
  void TearDown() override {
    // The stderr writer is not owned here, so the shared pointer gets a deleter that does nothing.
    logs::SetOutput(std::shared_ptr<base::Writer>(&base::StderrWriter(), [](base::Writer*) {}));
  }
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<base::MemoryWriter> log_ = std::make_shared<base::MemoryWriter>();
};

// Only kLocalCustom ignores the device: for "dev" the two other "other" roots drop out, and so
// does the root with the unknown mode 9. Bind roots are still prepared at their source although
// nothing can be mounted. The second case shows that blanks around the device id are trimmed.
TEST_F(ReconcilerTest, PartitionWithoutRunner) {
  const std::vector<Root> roots = {
      R(1, "local", "dev", InitMode::kLocal),
      R(1, "other-device", "other", InitMode::kLocal),
      R(1, "custom-any-device", "other", InitMode::kLocalCustom),
      R(2, "bind", "dev", InitMode::kBind),
      R(2, "bind-custom", "dev", InitMode::kBindCustom),
      R(2, "bind-other", "other", InitMode::kBind),
      R(3, "odd-mode", "dev", InitMode(9)),
  };
  struct Case {
    std::string device;
    std::vector<std::string> want;  // in (volume, path) order at concurrency 1
  } cases[] = {
      {"dev",
       {"custom /t/1/custom-any-device", "ensure /t/1/local", "ensure /s/2/bind", "custom /s/2/bind-custom"}},
      {"  dev\n", {"custom /t/1/custom-any-device", "ensure /t/1/local", "ensure /s/2/bind", "custom /s/2/bind-custom"}},
      // No device id: local roots are ignored, custom ones still prepared.
      {"", {"custom /t/1/custom-any-device"}},
      {"third", {"custom /t/1/custom-any-device"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("device=" + c.device);
    auto init = std::make_shared<RecordingInitializer>();
    Reconciler rec(nullptr, c.device, nullptr, init, 1);
    // A hold does not keep a wanted local root from being prepared: "local" is held here and still
    // expected for "dev". The hold with volume 0 causes no error either.
    std::vector<Hold> holds = {{1, "local"}, {0, "ignored"}};
    EXPECT_FALSE(rec.ReconcileSnapshotsWithHolds(ctx_, roots, holds));
    EXPECT_EQ(c.want, init->Calls());
  }
}

TEST_F(ReconcilerTest, ConcurrencyOnePreparesInNodeOrder) {
  // Given out of order on purpose. Volumes sort as numbers, then paths as strings, so "a" comes
  // before "a/b" and a parent folder is prepared ahead of the node nested in it.
  std::vector<Root> roots = {
      R(2, "b", "dev", InitMode::kLocal), R(1, "z", "dev", InitMode::kLocal), R(2, "a", "dev", InitMode::kLocal),
      R(1, "a/b", "dev", InitMode::kLocalCustom), R(1, "a", "dev", InitMode::kLocal),
  };
  auto init = std::make_shared<RecordingInitializer>();
  Reconciler rec(nullptr, "dev", nullptr, init, 4);
  rec.SetInitConcurrency(1);
  // Values that are not positive leave the earlier setting of 1 in place; they do not bring back a
  // default, unlike a 0 given to the constructor below.
  for (int bad : {0, -3}) {
    rec.SetInitConcurrency(bad);
    EXPECT_EQ(1, rec.InitConcurrency());
  }
  ASSERT_FALSE(rec.ReconcileSnapshotsWithHolds(ctx_, roots, {}));
  EXPECT_EQ((std::vector<std::string>{"ensure /t/1/a", "custom /t/1/a/b", "ensure /t/1/z", "ensure /t/2/a",
                                      "ensure /t/2/b"}),
            init->Calls());
  EXPECT_EQ(10, Reconciler(nullptr, "dev", nullptr, init, 0).InitConcurrency());
}

// A failed kLocal root is logged and returned, while a failed kLocalCustom root is only logged and
// leaves the result of the pass alone.
TEST_F(ReconcilerTest, FailuresBecomeBindingErrorsExceptCustomLocal) {
  auto init = std::make_shared<RecordingInitializer>(std::set<std::string>{"/t/1/bad", "/t/1/bad-custom"});
  Reconciler rec(nullptr, "dev", nullptr, init, 10);
  base::Error err = rec.ReconcileSnapshotsWithHolds(
      ctx_, {R(1, "bad", "dev", InitMode::kLocal), R(1, "bad-custom", "dev", InitMode::kLocalCustom),
             R(1, "good", "dev", InitMode::kLocal)},
      {});
  ASSERT_TRUE(err);
  auto* be = base::As<BindingError>(err);
  ASSERT_NE(nullptr, be);
  EXPECT_EQ(1, be->VolumeID);
  EXPECT_EQ("bad", be->LogicalPath);
  EXPECT_EQ("git bind volume=1 path=\"bad\": prepare failed: /t/1/bad", err.text());
  EXPECT_EQ(1u, log_->Count("[gitbind] local git initialization failed path=/t/1/bad err=prepare failed: /t/1/bad"));
  EXPECT_EQ(1u, log_->Count(
                    "[gitbind] local custom git initialization failed path=/t/1/bad-custom err=prepare failed"));
  // All three roots were tried, so one failure does not stop the others.
  EXPECT_EQ(3u, init->Calls().size());

  // Only the custom failure: the pass succeeds.
  EXPECT_FALSE(rec.ReconcileSnapshotsWithHolds(ctx_, {R(1, "bad-custom", "dev", InitMode::kLocalCustom)}, {}));
}

// Two roots give a single error without a node attached, because the cause concerns the whole
// pass.
TEST_F(ReconcilerTest, WithoutInitializerEveryRootFailsWithOnePlainError) {
  Reconciler rec(nullptr, "dev", nullptr, nullptr, 10);
  base::Error err = rec.ReconcileSnapshotsWithHolds(
      ctx_, {R(1, "a", "dev", InitMode::kLocal), R(1, "b", "dev", InitMode::kLocalCustom)}, {});
  EXPECT_EQ("git initializer is not configured", err.text());
  EXPECT_EQ(nullptr, base::As<BindingError>(err));
  // The missing initializer matters only when a root is left to prepare: an empty list passes, and
  // so does a root filtered out by its device.
  EXPECT_FALSE(rec.ReconcileSnapshotsWithHolds(ctx_, {}, {}));
  EXPECT_FALSE(rec.ReconcileSnapshotsWithHolds(ctx_, {R(1, "x", "elsewhere", InitMode::kLocal)}, {}));
}

// The value must already be clean, not merely resolve to somewhere inside: "a/../b" is refused
// although it means "b". "a/..b" passes because "..b" is an ordinary name. Blanks alone are
// refused, but blanks around a real path are accepted.
TEST(SafeRelativeTest, Table) {
  struct Case {
    const char* value;
    bool safe;
  } cases[] = {
      {"", false},   {"  ", false}, {"/a", false},   {"a/", false},   {"a//b", false}, {"a/./b", false},
      {"../a", false}, {"..", false}, {"a/b", true}, {"a/..b", true}, {" a/b ", true}, {"a/../b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.safe, SafeRelative(c.value)) << '"' << c.value << '"';
}

TEST(BindPathsTest, ValidationAndTargetLocation) {
  // The wording tells two stages apart. "invalid" covers volume 0, a logical path that is not
  // relative and a source that is not absolute; "unsafe" covers a path that cleans to "/", as
  // "/src/.." and "//" do.
  struct PathCase {
    Binding b;
    std::string err;
  } paths[] = {
      {{1, "a", "", "/src/a", "/m/v/a"}, ""},
      {{0, "a", "", "/src/a", "/m/v/a"}, "invalid git_dir binding volume=0 path=\"a\""},
      {{1, "/a", "", "/src/a", "/m/v/a"}, "invalid git_dir binding volume=1 path=\"/a\""},
      {{1, "a", "", "src/a", "/m/v/a"}, "invalid git_dir binding volume=1 path=\"a\""},
      {{1, "a", "", "/src/..", "/m/v/a"}, "unsafe git_dir binding volume=1 path=\"a\""},
      {{1, "a", "", "/src/a", "//"}, "unsafe git_dir binding volume=1 path=\"a\""},
  };
  for (const auto& c : paths) {
    auto r = ValidateBindingPaths(c.b);
    EXPECT_EQ(c.err, r.ok() ? "" : r.error().text()) << c.b.BindSource << " " << c.b.BindTarget;
  }
  // Without a root, the logical path is cut off the end of the target: "/m/vol/a/b" less "a/b"
  // leaves "/m/vol", while "/a/b" would leave only "/" and is refused. With a root, both are
  // cleaned and the rest is taken below it: "/m//" and "/m/vol/a/b/" give "/m" and "vol/a/b".
  struct LocCase {
    std::string target, root, logical;
    std::string want_root, want_rel, err;
  } locs[] = {
      {"/m/vol/a/b", "", "a/b", "/m/vol", "a/b", ""},
      {"/m/vol/a/b", "", "x/b", "", "", "invalid git_dir bind target: /m/vol/a/b"},
      {"/a/b", "", "a/b", "", "", "invalid git_dir bind target: /a/b"},
      {"/m/vol/a/b/", "/m//", "", "/m", "vol/a/b", ""},
      {"/m/a", "rel", "", "", "", "invalid git_dir bind root: rel"},
      {"/m/a", "/", "", "", "", "invalid git_dir bind root: /"},
      {"/other/a", "/m", "", "", "", "git_dir bind target escapes root: /other/a"},
  };
  for (const auto& c : locs) {
    SCOPED_TRACE(c.target + " " + c.root + " " + c.logical);
    auto r = BindTargetLocation(c.target, c.root, c.logical);
    if (!c.err.empty()) {
      // An unexpected success yields an empty text, which cannot equal the error wanted here, so
      // it fails too.
      EXPECT_EQ(c.err, r.ok() ? "" : r.error().text());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(c.want_root, r->root);
    EXPECT_EQ(c.want_rel, r->relative);
  }
}

// Blocks every preparation until released, counting how many run at once.
class GateInitializer final : public GitInitializer {
 public:
  base::Error Ensure(const base::Context&, const std::string&, const std::string&, bool) const override {
    int now = ++running_;
    int seen = peak_.load();
    // Raises the peak without a lock. A failed exchange reloads seen, so the loop ends once this
    // thread has stored its count or another has stored one at least as high.
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
    --running_;
    ++done_;
    return {};
  }
  base::Error EnsureCustom(const base::Context& ctx, const std::string& p, const std::string& u) const override {
    return Ensure(ctx, p, u, true);
  }
  mutable std::atomic<int> running_{0}, peak_{0}, done_{0};
};

// Passes stay on this thread because they must not overlap; only the setter runs beside them.
TEST(ReconcilerRaceTest, PassesRaceSetInitConcurrency) {
  auto init = std::make_shared<GateInitializer>();
  Reconciler rec(nullptr, "dev", nullptr, init, 10);
  std::vector<Root> roots;
  // Each path is unique, so the 100 roots are 100 separate nodes, spread over volumes 1 to 7.
  for (int i = 0; i < 100; ++i) roots.push_back(R(1 + i % 7, "node-" + std::to_string(i), "dev", InitMode::kLocal));
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    for (int i = 0; !stop.load(); ++i) rec.SetInitConcurrency(1 + i % 12);
  });
  for (int pass = 0; pass < 5; ++pass) EXPECT_FALSE(rec.ReconcileSnapshotsWithHolds(base::Context::Background(), roots, {}));
  stop = true;
  setter.join();
  // 5 passes of 100 roots: none is lost or prepared twice while the limit changes.
  EXPECT_EQ(500, init->done_.load());
  // The setter goes from 1 to 12 and the constructor gave 10, so no pass can have read a limit
  // above 12.
  EXPECT_LE(init->peak_.load(), 12);
}

}  // namespace
}  // namespace orveldrive::gitbind
