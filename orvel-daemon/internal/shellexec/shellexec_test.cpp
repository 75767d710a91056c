#include "orvel-daemon/internal/shellexec/shellexec.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "orvel-daemon/internal/sandboxruntime/test_util.h"

namespace orveldaemon::shellexec {
namespace {

using namespace std::chrono_literals;
using sandboxruntime::testutil::Tree;

class FixedShell final : public shellenv::ShellResolver {
 public:
  explicit FixedShell(base::Result<shellenv::Shell> shell) : shell_(std::move(shell)) {}
  base::Result<shellenv::Shell> Resolve() override { return shell_; }

 private:
  base::Result<shellenv::Shell> shell_;
};

class FixedSource final : public MonitorSource {
 public:
  std::vector<std::string> CurrentEnv() override { return {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "FROM_MONITOR=m"}; }
};

class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SANDBOX();
    provider_ = std::make_shared<MonitorEnvProvider>(std::make_shared<FixedSource>());
    SandboxExecutor::Config cfg;
    cfg.shell_resolver = std::make_shared<FixedShell>(shellenv::Shell{"bash", "/bin/bash"});
    cfg.env_provider = provider_;
    executor_ = std::make_unique<SandboxExecutor>(cfg);
  }
  ExecRequest Req(std::string command) {
    ExecRequest r;
    r.command = std::move(command);
    r.cwd = tree_.root();
    r.writable_roots = {tree_.root()};
    return r;
  }
  ExecResult Run(const ExecRequest& r) { return executor_->Exec(base::Context::Background(), r); }

  Tree tree_;
  std::shared_ptr<MonitorEnvProvider> provider_;
  std::unique_ptr<SandboxExecutor> executor_;
};

TEST_F(ExecTest, ExitCodesAndRefusals) {
  struct Case {
    std::string command;
    std::string exit_code, failure, system_error;
  };
  const std::vector<Case> cases = {
      {"exit 3", "3", "", ""},
      {"kill -KILL $$", "137", "", ""},
      {"   ", "0", "", ""},
      {"true && exit 4", "4", "", ""},
      {"sleep 5 &", "", "invalid_request", "background commands ending in & are not supported"},
      {"true &&", "", "invalid_request", "background commands ending in & are not supported"},
      {"sleep 5 &\n", "", "invalid_request", "background commands ending in & are not supported"},
      {"", "", "invalid_request", "Bash command is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = Run(Req(c.command));
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.failure, c.failure);
    EXPECT_EQ(r.system_error, c.system_error);
  }
}

TEST_F(ExecTest, WorkingDirectoryUnavailable) {
  std::string file = tree_.File("plain");
  struct Case {
    std::string cwd, diagnostic;
  };
  for (const auto& c : std::vector<Case>{
           {"", "shellexec: terminal create requires cwd"},
           {tree_.root() + "/missing", "shell working directory not found: " + tree_.root() + "/missing"},
           {file, "shell working directory is not a directory: " + file},
       }) {
    auto req = Req("true");
    req.cwd = c.cwd;
    auto r = Run(req);
    EXPECT_EQ(r.failure, "cwd_unavailable") << c.cwd;
    EXPECT_EQ(r.system_error, "working directory unavailable");
    EXPECT_EQ(r.diagnostic.text(), c.diagnostic);
    EXPECT_EQ(r.exit_code, "");
  }
}

TEST_F(ExecTest, TimeOut) {
  auto req = Req("echo partial >&2; sleep 30");
  req.timeout_seconds = 1;
  auto r = Run(req);
  EXPECT_EQ(r.failure, "timed_out");
  EXPECT_EQ(r.system_error, "command timed out after 1s");
  EXPECT_EQ(r.exit_code, "");
  EXPECT_TRUE(r.stderr_text.ends_with("\nCommand timed out after 1000ms")) << r.stderr_text;
}

TEST_F(ExecTest, OutputCaps) {
  auto r = Run(Req("head -c 209715201 /dev/zero"));
  EXPECT_EQ(r.failure, "output_limit_exceeded");
  EXPECT_EQ(r.system_error, "command output reached 209715200 bytes and was truncated");
  EXPECT_EQ(r.exit_code, "");

  auto req = Req("head -c 1000000 /dev/zero; echo done >&2");
  req.max_output_bytes = 512 * 1024;
  auto capped = Run(req);
  EXPECT_EQ(capped.failure, "output_limit_exceeded");
  EXPECT_EQ(capped.system_error, "command output reached 524288 bytes and was truncated");
  EXPECT_EQ(capped.stdout_text.size(), 524288u);
}

TEST_F(ExecTest, EnvironmentLayers) {
  executor_->UpdateCachedEnv({"ORVEL_API_TOKEN=old", "ORVEL_ACCOUNT_ID=7"});
  auto first = Run(Req("echo $ORVEL_API_TOKEN"));
  EXPECT_EQ(first.stdout_text, "old\n");
  executor_->UpdateCachedEnv({"ORVEL_API_TOKEN=new"});
  auto req = Req("echo \"$ORVEL_API_TOKEN $ORVEL_ACCOUNT_ID $FROM_MONITOR $MINE $PWD\"");
  req.env = {"MINE=req", "PWD=/elsewhere", "ORVEL_ACCOUNT_ID=8"};
  auto r = Run(req);
  EXPECT_EQ(r.exit_code, "0") << r.system_error;
  EXPECT_EQ(r.stdout_text, "new 8 m req " + tree_.root() + "\n");
}

TEST_F(ExecTest, CancelledAndShellFailures) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = executor_->Exec(ctx, Req("touch " + tree_.root() + "/ran"));
  EXPECT_EQ(r.failure, "canceled");
  EXPECT_EQ(r.system_error, "command canceled: context canceled");
  EXPECT_FALSE(std::filesystem::exists(tree_.root() + "/ran"));

  for (auto shell : std::vector<base::Result<shellenv::Shell>>{
           base::Result<shellenv::Shell>(shellenv::ErrUnavailable), shellenv::Shell{"fish", "/usr/bin/fish"}}) {
    SandboxExecutor::Config cfg;
    cfg.shell_resolver = std::make_shared<FixedShell>(shell);
    cfg.env_provider = provider_;
    auto bad = SandboxExecutor(cfg).Exec(base::Context::Background(), Req("true"));
    EXPECT_EQ(bad.failure, "shell_unavailable");
    EXPECT_EQ(bad.system_error, "shell unavailable");
    EXPECT_TRUE(bad.diagnostic);
  }
}

TEST(ExecHelpersTest, TimeoutsAndTexts) {
  struct Case {
    int64_t seconds;
    base::Duration want;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{{0, 60s, "command timed out after 1m0s"},
                                         {-5, 60s, "command timed out after 1m0s"},
                                         {45, 45s, "command timed out after 45s"},
                                         {90, 90s, "command timed out after 1m30s"},
                                         {18000, 5h, "command timed out after 5h0m0s"},
                                         {18001, 5h, "command timed out after 5h0m0s"},
                                         {INT64_MAX, 5h, "command timed out after 5h0m0s"}}) {
    EXPECT_EQ(internal::EffectiveTimeout(c.seconds), c.want) << c.seconds;
    EXPECT_EQ(internal::TimeoutSystemError(internal::EffectiveTimeout(c.seconds)), c.text);
  }
  EXPECT_EQ(internal::AppendTimeoutStderr("", 60s), "Command timed out after 60000ms");
  EXPECT_EQ(internal::AppendTimeoutStderr("x\n", 1s), "x\nCommand timed out after 1000ms");
  EXPECT_EQ(internal::AppendTimeoutStderr("x", 1s), "x\nCommand timed out after 1000ms");
}

TEST(ExecHelpersTest, ResolveCommandPath) {
  Tree t;
  t.File("bin/tool");
  ::chmod((t.root() + "/bin/tool").c_str(), 0755);
  t.File("bin/plain");
  auto found = internal::ResolveCommandPath("tool", {"PATH=/nope", "PATH=:rel:" + t.root() + "/bin"}, "/");
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_EQ(found.value(), t.root() + "/bin/tool");
  auto rel = internal::ResolveCommandPath("tool", {"PATH=bin"}, t.root());
  ASSERT_TRUE(rel.ok());
  EXPECT_EQ(rel.value(), t.root() + "/bin/tool");
  EXPECT_EQ(internal::ResolveCommandPath("./x", {}, "/").value(), "./x");
  auto none = internal::ResolveCommandPath("plain", {"PATH=" + t.root() + "/bin"}, "/");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "executable file not found in $PATH: plain");
  EXPECT_FALSE(internal::ResolveCommandPath("tool", {"XPATH=" + t.root() + "/bin"}, "/").ok());
  EXPECT_EQ(internal::ResolveCommandPath("", {}, "/").error().text(), "file does not exist");
}

TEST(DefaultWorkspaceRootsTest, CreatesOrvelUnderHome) {
  Tree t;
  sandboxruntime::testutil::ScopedEnv home("HOME", t.root() + "/home");
  auto roots = DefaultWorkspaceRoots();
  ASSERT_EQ(roots, (std::vector<std::string>{t.root() + "/home/Orvel"}));
  struct stat st{};
  ASSERT_EQ(::stat(roots[0].c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777 & ~0022, 0755 & ~0022);
}

}  // namespace
}  // namespace orveldaemon::shellexec
