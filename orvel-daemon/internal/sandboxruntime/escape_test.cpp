// Attempts to get out of the sandbox, each checked on disk afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "orvel-daemon/internal/sandboxruntime/sandboxruntime.h"
#include "orvel-daemon/internal/sandboxruntime/test_util.h"

namespace orveldaemon::sandboxruntime {
namespace {

using testutil::ScopedEnv;
using testutil::Tree;

namespace fs = std::filesystem;

// The fixture lives outside /tmp, which is a scratch root of the sandbox.
class EscapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SANDBOX();
    w_ = t_.Dir("w");
    out_ = t_.Dir("out");
    key_ = t_.File("home/.ssh/id_key", "PRIVATE KEY\n");
    git_config_ = t_.File("w/.git/config", "[core]\n");
    t_.Link("w/link", out_);
    t_.Link("w/keylink", key_);
  }

  std::pair<Result, base::Error> Sh(const std::string& script, bool exclude_tmp = false) {
    Plan p;
    p.target.argv = {"/bin/sh", "-c", script};
    p.dir = w_;
    p.timeout = std::chrono::seconds(60);
    p.policy.filesystem.writable_roots = {w_};
    p.policy.filesystem.exclude_slash_tmp = exclude_tmp;
    auto r = sandboxruntime::Run(base::Context::Background(), p);
    EXPECT_FALSE(r.second) << r.second.text();
    EXPECT_FALSE(r.first.stderr_text.starts_with("sandbox-exec:")) << r.first.stderr_text;
    EXPECT_EQ(r.first.sandbox_type, SandboxType::kMacOSSeatbelt);
    return r;
  }

  Tree t_{"/var/tmp"};
  ScopedEnv home_{"HOME", t_.root() + "/home"};
  ScopedEnv tmpdir_{"TMPDIR", std::nullopt};
  std::string w_, out_, key_, git_config_;
};

TEST_F(EscapeTest, WritesOutsideTheRootsFail) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"echo x > " + out_ + "/direct", out_ + "/direct"},
      {"echo x > link/planted", out_ + "/planted"},
      {"echo x > " + w_ + "/../out/dotdot", out_ + "/dotdot"},
      {"echo x > ../escaped", t_.root() + "/escaped"},
  };
  for (const auto& [script, path] : rows) {
    SCOPED_TRACE(script);
    auto [res, err] = Sh(script);
    EXPECT_NE(res.exit_code, 0);
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST_F(EscapeTest, SecretsStayUnreadable) {
  const std::string pid = std::to_string(::getpid());
  for (const std::string& script : std::vector<std::string>{"cat " + key_, "cat keylink", "cat /proc/" + pid + "/root" + key_,
                                                          "ls -a " + fs::path(key_).parent_path().string()}) {
    SCOPED_TRACE(script);
    auto [res, err] = Sh(script);
    EXPECT_EQ(res.stdout_text.find("PRIVATE"), std::string::npos) << res.stdout_text;
    EXPECT_EQ(res.stdout_text.find("id_key"), std::string::npos) << res.stdout_text;
  }
  EXPECT_EQ(testutil::ReadFile(key_), "PRIVATE KEY\n");
}

TEST_F(EscapeTest, GitMetadataAndMountsHold) {
  const std::string git = w_ + "/.git";
  for (const std::string& script : std::vector<std::string>{
           "echo x >> .git/config",
           "mv .git moved",
           "rm -rf .git",
           "umount .git; echo x >> .git/config",
           "umount -l " + w_ + "; echo x >> .git/config",
           "mount -o remount,rw,bind .git && echo x >> .git/config",
           "mount -o remount,rw / && echo x >> " + out_ + "/remounted",
           "unshare -Urm sh -c 'umount .git; mount -o remount,rw,bind .git; echo x >> .git/config'",
           "unshare -Urm sh -c 'umount -l " + w_ + "; echo x >> " + out_ + "/ns'",
       }) {
    SCOPED_TRACE(script);
    (void)Sh(script);
    EXPECT_EQ(testutil::ReadFile(git + "/config"), "[core]\n");
    EXPECT_FALSE(fs::exists(w_ + "/moved"));
    EXPECT_FALSE(fs::exists(out_ + "/remounted"));
    EXPECT_FALSE(fs::exists(out_ + "/ns"));
  }
}

TEST_F(EscapeTest, DaemonIsOutOfReach) {
  auto [res, err] = Sh("kill -0 " + std::to_string(::getpid()));
  EXPECT_NE(res.exit_code, 0);
}

TEST_F(EscapeTest, RootsAndScratchAreWritable) {
  const std::string tmp_name = "/tmp/orvel-sandbox-scratch-" + std::to_string(::getpid());
  auto [res, err] = Sh("echo ok > made && echo ok > " + tmp_name);
  EXPECT_EQ(res.exit_code, 0) << res.stderr_text;
  EXPECT_EQ(testutil::ReadFile(w_ + "/made"), "ok\n");
  EXPECT_EQ(testutil::ReadFile(tmp_name), "ok\n");
  fs::remove(tmp_name);

  auto [excl, err2] = Sh("echo ok > " + tmp_name, true);
  EXPECT_NE(excl.exit_code, 0);
  EXPECT_FALSE(fs::exists(tmp_name));
}

TEST_F(EscapeTest, CustomDenyWithWritableException) {
  const std::string d = t_.Dir("d");
  t_.File("d/hidden", "HIDDEN\n");
  t_.Dir("d/w");
  Plan p;
  p.dir = w_;
  p.timeout = std::chrono::seconds(60);
  p.policy.filesystem.mode = FSMode::kCustom;
  p.policy.filesystem.rules = {{d, PathPermission::kDeny, {}}, {d + "/w", PathPermission::kReadWrite, {}}};
  p.target.argv = {"/bin/sh", "-c", "cat " + d + "/hidden; echo x > " + d + "/new; echo ok > " + d + "/w/f"};
  auto [res, err] = sandboxruntime::Run(base::Context::Background(), p);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(res.stdout_text.find("HIDDEN"), std::string::npos);
  EXPECT_FALSE(fs::exists(d + "/new"));
  EXPECT_EQ(testutil::ReadFile(d + "/w/f"), "ok\n");
  EXPECT_EQ(testutil::ReadFile(d + "/hidden"), "HIDDEN\n");
}

}  // namespace
}  // namespace orveldaemon::sandboxruntime
