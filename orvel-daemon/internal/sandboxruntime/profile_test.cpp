/*
 * Checks the command built for a plan on the "darwin" platform, without launching it from the
 * tests. A plan goes through PrepareForPlatform, then CommandForPlan or CommandForSandbox, and the
 * tests compare the resulting argv, env and dir, or the error, with what is expected. The fixture
 * supplies a temporary tree, an executable in it, and HOME and TMPDIR pointing into it.
 * Environment variables, the working directory, the home override and the sandbox-exec path are
 * shared by the whole process, so these tests must not run concurrently in one process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/text.h"
#include "orvel-daemon/internal/sandboxruntime/internal.h"
#include "orvel-daemon/internal/sandboxruntime/test_util.h"
#include "platform/sandbox_exec/base_policy.h"
#include "platform/sandbox_exec/sandbox_exec.h"

namespace orveldaemon::sandboxruntime {
namespace {

using testutil::ScopedEnv;
using testutil::Tree;

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not expanded again. The searched text must not be empty: it would match at every position and
// the loop would not end.
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

// Compares text with testdata/<name>.golden; ORVEL_UPDATE_GOLDEN=1
// rewrites the file instead.
void ExpectGolden(const std::string& name, const std::string& text) {
  const std::string path = std::string(SANDBOXRUNTIME_TESTDATA) + "/" + name + ".golden";
  // Only the exact value "1" rewrites. Such a run returns before the comparison, so it passes
  // whatever the text is.
  if (const char* u = ::getenv("ORVEL_UPDATE_GOLDEN"); u && std::string(u) == "1") {
    std::ofstream(path) << text;
    return;
  }
  EXPECT_EQ(testutil::ReadFile(path), text) << "golden file " << path;
}

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.Dir("home/.ssh");
    t_.Dir("tmpdir");
    tool_ = t_.File("bin/tool", "#!/bin/sh\nexit 0\n");
    ::chmod(tool_.c_str(), 0755);
  }

  // Renders one plan as text with the sections argv, env, dir and bwrap. ASSERT macros need a void
  // function, so a failed step records an EXPECT failure and returns an empty string.
  std::string Golden(const Plan& plan) {
    auto p = internal::PrepareForPlatform("darwin", plan);
    EXPECT_TRUE(p.ok()) << p.error().text();
    if (!p.ok()) return {};
    auto cmd = internal::CommandForPlan(p.value());
    EXPECT_TRUE(cmd.ok()) << cmd.error().text();
    if (!cmd.ok()) return {};
    const auto& argv = cmd.value().argv;
    std::string base = std::string(base::TrimSpace(platform::sandbox_exec::kBasePolicy)) + "\n";
    EXPECT_TRUE(argv.size() > 2 && argv[2].starts_with(base));
    std::string out = "== argv\n";
    for (size_t i = 0; i < argv.size(); ++i) {
      if (i == 2) {
        // Element 2 holds the profile text. Its fixed opening is cut to a marker, so the golden
        // files show only what follows the base policy and stay the same when that policy's text
        // changes.
        out += "<base policy>\n" + argv[2].substr(base.size()) + "<end of profile>\n";
      } else {
        out += argv[i] + "\n";
      }
    }
    out += "== env\n";
    for (const auto& e : cmd.value().env) out += e + "\n";
    out += "== dir\n" + cmd.value().dir + "\n";
    out += "== bwrap\n";
    // Parses the finished argv back and derives the bwrap arguments from it, so one golden file
    // pins both forms of the same plan.
    auto inv = platform::sandbox_exec::Parse(argv);
    EXPECT_TRUE(inv.ok()) << inv.error().text();
    if (inv.ok()) {
      for (const auto& a : platform::sandbox_exec::BwrapArgs(inv.value(), cmd.value().dir)) out += a + "\n";
    }
    // The tool's path goes first: if it lay under the tree, replacing the root first would alter
    // it and this search would miss it.
    out = ReplaceAll(out, internal::SandboxExecPath(), "$SANDBOX_EXEC");
    return ReplaceAll(out, t_.root(), "$ROOT");
  }

  Plan WorkspacePlan(const std::string& w) {
    Plan p;
    // "arg one" is a single argument with a space; were it split, the golden file would show two
    // lines instead of one.
    p.target.argv = {tool_, "arg one"};
    p.target.env = std::vector<std::string>{"A=1"};
    p.dir = w;
    p.timeout = std::chrono::seconds(1);
    p.policy.filesystem.writable_roots = {w};
    return p;
  }

  // Clears the writable roots inherited from WorkspacePlan, so access is described by the rules
  // alone; dir is just the working directory.
  Plan Custom(const std::string& dir, std::vector<PathRule> rules) {
    Plan p = WorkspacePlan(dir);
    p.policy.filesystem.mode = FSMode::kCustom;
    p.policy.filesystem.writable_roots.clear();
    p.policy.filesystem.rules = std::move(rules);
    return p;
  }

  // Must stay ahead of the two environment members: their initialisers call t_.root(), and reverse
  // destruction ends them before the tree.
  Tree t_;
  std::string tool_;
  ScopedEnv home_{"HOME", t_.root() + "/home"};
  ScopedEnv tmpdir_{"TMPDIR", t_.root() + "/tmpdir"};
};

TEST_F(ProfileTest, GoldenCommandLines) {
  const std::string w = t_.Dir("w");
  t_.Dir("w/.git");
  const std::string d = t_.Dir("d");
  t_.Dir("d/r");
  t_.Dir("d/w");
  const std::string a = t_.Dir("a");
  t_.Dir("a/b");
  t_.Dir("x");

  ExpectGolden("workspace_write", Golden(WorkspacePlan(w)));

  Plan excl = WorkspacePlan(w);
  excl.policy.filesystem.exclude_slash_tmp = true;
  excl.policy.filesystem.exclude_tmpdir_env_var = true;
  ExpectGolden("both_exclusions", Golden(excl));

  ExpectGolden("custom_deny_with_exceptions",
               Golden(Custom(t_.root() + "/x", {{d, PathPermission::kDeny, {}},
                                                {d + "/r", PathPermission::kReadOnly, {}},
                                                {d + "/w", PathPermission::kReadWrite, {}}})));
  ExpectGolden("custom_read_only_inside_read_write",
               Golden(Custom(a, {{a, PathPermission::kReadWrite, {}}, {a + "/b", PathPermission::kReadOnly, {}}})));

  Plan root_dir = WorkspacePlan(w);
  root_dir.dir = "/";
  root_dir.policy.filesystem.exclude_slash_tmp = true;
  root_dir.policy.filesystem.exclude_tmpdir_env_var = true;
  ExpectGolden("cwd_root", Golden(root_dir));

  {
    ScopedEnv no_home("HOME", std::nullopt);
    // HOME is already unset here; the override makes the other source of the home directory come
    // back empty too. It is reset below so that later plans do not see it.
    internal::UserHomeOverride() = [] { return std::string(); };
    ExpectGolden("home_unset", Golden(excl));
    internal::UserHomeOverride() = nullptr;
  }

  Plan marked = excl;
  marked.target.env = std::vector<std::string>{"ORVEL_SANDBOX=custom", "B=2"};
  ExpectGolden("marker_already_set", Golden(marked));
}

TEST_F(ProfileTest, TargetResolution) {
  const std::string w = t_.Dir("w");
  t_.Dir("w/sub");
  const std::string local = t_.File("w/sub/run.sh", "#!/bin/sh\n");
  ::chmod(local.c_str(), 0755);
  t_.File("w/plain", "x");
  struct Row {
    std::string name;
    std::string path_env;
    std::string want;  // "" refused
  };
  // "sub/run.sh" has a slash and resolves against the plan's directory w, as the tree root has no
  // such file. A bare "plain" is not picked up from w, though it exists there.
  const std::vector<Row> rows = {
      {"sub/run.sh", "/usr/bin:/bin", local},
      {"tool", t_.root() + "/bin:/usr/bin", tool_},
      {"tool", "bin", ""},  // found only through a relative PATH entry
      {"plain", "/usr/bin", ""},
      {"./plain", "/usr/bin", ""},
      {"nothing-by-this-name", "/usr/bin", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name + " PATH=" + row.path_env);
    // The working directory is then moved to the tree root, where the PATH entry "bin" really
    // leads to bin/tool. That row is therefore refused for the relative entry, not for a missing
    // file.
    ScopedEnv path("PATH", row.path_env);
    ::chdir(t_.root().c_str());
    Plan p = WorkspacePlan(w);
    p.target.argv = {row.name};
    auto prepared = internal::PrepareForPlatform("darwin", p);
    // Preparation succeeds even for the names that are refused; resolution fails only when the
    // command is built.
    ASSERT_TRUE(prepared.ok());
    auto cmd = internal::CommandForSandbox(prepared.value());
    ::chdir("/");
    if (row.want.empty()) {
      ASSERT_FALSE(cmd.ok());
      EXPECT_EQ(testutil::AsSandboxError(cmd.error())->Code(), "SpawnFailed");
      EXPECT_EQ(testutil::AsSandboxError(cmd.error())->Message(), "target executable could not be resolved");
      continue;
    }
    ASSERT_TRUE(cmd.ok()) << cmd.error().text();
    auto& argv = cmd.value().argv;
    // The resolved target is the element right after "--".
    EXPECT_EQ(*(std::find(argv.begin(), argv.end(), "--") + 1), row.want);
  }
}

TEST_F(ProfileTest, RefusalsOfTheCommandLine) {
  const std::string d = t_.Dir("d");
  t_.Dir("x");
  // The executable lies in a denied tree.
  const std::string exe = t_.File("d/bin", "#!/bin/sh\n");
  ::chmod(exe.c_str(), 0755);
  // The working directory x lies outside the denied tree, so the executable alone causes the
  // refusal.
  Plan p = Custom(t_.root() + "/x", {{d, PathPermission::kDeny, {}}});
  p.target.argv = {exe};
  auto prepared = internal::PrepareForPlatform("darwin", p);
  ASSERT_TRUE(prepared.ok());
  auto cmd = internal::CommandForSandbox(prepared.value());
  ASSERT_FALSE(cmd.ok());
  EXPECT_EQ(cmd.error().text(), "InvalidPlan: target executable is denied by the custom filesystem policy: dir=" +
                                    base::Quote(p.dir) + ": platform=darwin: sandbox=macos-seatbelt");

  // sandbox-exec missing or not executable.
  p.target.argv = {tool_};
  prepared = internal::PrepareForPlatform("darwin", p);
  const std::string saved = internal::SandboxExecPath();
  for (const std::string& tool : {t_.root() + "/missing", t_.File("not-exec", "x")}) {
    internal::SetSandboxExecPathForTest(tool);
    // The same prepared plan serves both paths, since the path is looked up when the command is
    // built.
    auto r = internal::CommandForSandbox(prepared.value());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(testutil::AsSandboxError(r.error())->Code(), "BackendUnavailable");
    EXPECT_EQ(testutil::AsSandboxError(r.error())->Message(), "macOS Seatbelt backend is unavailable");
  }
  internal::SetSandboxExecPathForTest(saved);
}

}  // namespace
}  // namespace orveldaemon::sandboxruntime
