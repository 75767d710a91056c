/*
 * Checks which plans validation accepts and what it reports for those it refuses. BasePlan gives a
 * plan that passes, CustomPlan turns it into one driven by path rules, and each table row changes
 * such a plan and states the expected code, message and cause. Tree supplies the directories,
 * files and links that the paths refer to. The platform is passed by name, so the expected results
 * are those for darwin, or for a name without a backend, on whichever host runs the tests.
 * Separate tests cover the choice of backend, the text and codes of errors, and the comparison of
 * paths.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/text.h"
#include "orvel-daemon/internal/errcode/errcode.h"
#include "orvel-daemon/internal/sandboxruntime/internal.h"
#include "orvel-daemon/internal/sandboxruntime/test_util.h"

namespace orveldaemon::sandboxruntime {
namespace {

using internal::PrepareForPlatform;
using testutil::Tree;

// The first cause's text, or "".
std::string CauseText(const base::Error& e) { return e.causes().empty() ? "" : e.causes()[0].text(); }

// The directory serves as both working directory and sole writable root, which workspace-write
// needs. The network mode is left at its default, which validation accepts, so an unedited plan
// passes.
Plan BasePlan(const std::string& dir) {
  Plan p;
  p.target.argv = {"/bin/true"};
  p.dir = dir;
  p.timeout = std::chrono::seconds(1);
  p.policy.filesystem.mode = FSMode::kWorkspaceWrite;
  p.policy.filesystem.writable_roots = {dir};
  return p;
}

// The writable root from BasePlan has to go, because custom mode refuses workspace roots and each
// rule test would otherwise stop at that message.
Plan CustomPlan(const std::string& dir, std::vector<PathRule> rules) {
  Plan p = BasePlan(dir);
  p.policy.filesystem.mode = FSMode::kCustom;
  p.policy.filesystem.writable_roots.clear();
  p.policy.filesystem.rules = std::move(rules);
  return p;
}

// Each row differs from a passing plan in the point its name gives, so the reported error can be
// traced to that point.
TEST(PolicyTest, ValidationTable) {
  Tree t;
  const std::string w = t.Dir("w");
  // Has two children so that a rule on a can be combined with a deeper rule on a/b, leaving a/c
  // covered by the outer rule alone.
  const std::string a = t.Dir("a");
  t.Dir("a/b");
  t.Dir("a/c");
  // A real file, so the row that uses it fails for not being a directory and not for being absent.
  const std::string file = t.File("plain");
  // chain40 holds the plain directory at first, as the end point of the chain, and is replaced in
  // the loop by the link that needs 40 hops.
  std::string chain40 = t.Dir("target"), chain41;
  {
    std::string prev = chain40;
    // Each link points to the one before: l0 to the directory, l1 to l0, and so on up to l40.
    // Resolving link number i thus takes i + 1 hops.
    for (int i = 0; i < 41; ++i) {
      std::string l = t.Link("l" + std::to_string(i), prev);
      // l39 takes 40 hops, the largest number accepted. The last link, l40, takes 41 and is
      // refused.
      if (i == 39) chain40 = l;
      prev = l;
    }
    chain41 = prev;
  }
  // Gives the directory a second name, so that two differently spelled rules can meet at one real
  // path.
  t.Link("alias", a);
  // Holds 129 copies of one rule, one above the limit. Without the last copy the count passes and
  // the second rule fails as a duplicate, which proves the limit is inclusive without creating 128
  // directories.
  std::vector<PathRule> many(kMaxPathRules + 1, PathRule{a, PathPermission::kReadOnly, {}});
  struct Row {
    std::string name;
    // Changes the plan in place or replaces it entirely, as the custom rows do by assigning the
    // result of CustomPlan.
    std::function<void(Plan&)> edit;
    std::string code;  // "" accepted
    std::string message;
    // An empty cause means that it isn't compared, not that there is none. The row for a missing
    // rule path uses this, as its cause holds system error text.
    std::string cause;
  };
  // The length rows count the leading slash: "/" with 32767 letters makes 32768 bytes and passes
  // the length check, and one letter more does not. The NUL row gives its string an explicit
  // length, since a plain literal would end at the NUL. The lambdas capture the paths and the tree
  // by reference, so the rows must not outlive this function.
  const std::vector<Row> rows = {
      {"valid", [](Plan&) {}, "", "", ""},
      {"empty argv", [](Plan& p) { p.target.argv.clear(); }, "InvalidPlan", "target argv must contain an executable", ""},
      {"empty executable", [](Plan& p) { p.target.argv = {""}; }, "InvalidPlan", "target argv must contain an executable", ""},
      {"argv NUL", [](Plan& p) { p.target.argv.push_back(std::string("a\0b", 3)); }, "InvalidPlan", "target argv contains NUL", ""},
      {"absent env skips checks", [](Plan& p) { p.target.env.reset(); }, "", "", ""},
      {"empty env", [](Plan& p) { p.target.env = std::vector<std::string>{}; }, "", "", ""},
      {"env starts with =", [](Plan& p) { p.target.env = std::vector<std::string>{"=x"}; }, "InvalidPlan", "target environment contains an invalid entry", ""},
      {"env without =", [](Plan& p) { p.target.env = std::vector<std::string>{"X"}; }, "InvalidPlan", "target environment contains an invalid entry", ""},
      {"env empty value", [](Plan& p) { p.target.env = std::vector<std::string>{"A="}; }, "", "", ""},
      {"keys A/A", [](Plan& p) { p.target.env = std::vector<std::string>{"A=1", "B=2", "A=3"}; }, "InvalidPlan", "target environment contains a duplicate key", ""},
      {"keys a/A", [](Plan& p) { p.target.env = std::vector<std::string>{"a=1", "A=2"}; }, "", "", ""},
      {"timeout 0", [](Plan& p) { p.timeout = {}; }, "InvalidPlan", "timeout must be positive", ""},
      {"dir is a file", [&](Plan& p) { p.dir = file; }, "InvalidPlan", "working directory must be an existing absolute directory", "path is not a directory"},
      {"dir relative", [](Plan& p) { p.dir = "rel"; }, "InvalidPlan", "working directory must be an existing absolute directory", "path must be absolute"},
      {"40 links", [&](Plan& p) { p.dir = chain40; }, "", "", ""},
      {"41 links", [&](Plan& p) { p.dir = chain41; }, "InvalidPlan", "working directory must be an existing absolute directory", "too many symbolic links"},
      {"fs mode 4 before network 0", [](Plan& p) { p.policy.filesystem.mode = FSMode{4}; p.policy.network.mode = NetworkMode{0}; }, "UnsupportedPolicy", "unsupported filesystem mode 4", ""},
      {"network 0", [](Plan& p) { p.policy.network.mode = NetworkMode{0}; }, "UnsupportedPolicy", "unsupported network mode 0", ""},
      {"rules need custom", [&](Plan& p) { p.policy.filesystem.rules = {{a, PathPermission::kDeny, {}}}; }, "InvalidPlan", "path rules require custom filesystem mode", ""},
      {"missing writable root accepted", [&](Plan& p) { p.policy.filesystem.writable_roots.push_back(t.root() + "/later"); }, "", "", ""},
      {"relative writable root", [](Plan& p) { p.policy.filesystem.writable_roots.push_back("rel"); }, "InvalidPlan", "writable roots must be absolute directories", "path must be absolute"},
      {"relative readable root", [](Plan& p) { p.policy.filesystem.readable_roots.push_back("rel"); }, "InvalidPlan", "readable roots must be absolute directories", "path must be absolute"},
      {"workspace-write without root", [](Plan& p) { p.policy.filesystem.writable_roots.clear(); }, "InvalidPlan", "workspace-write requires a writable root", ""},
      {"full access with roots", [](Plan& p) { p.policy.filesystem.mode = FSMode::kFullAccess; }, "", "", ""},
      {"full access without roots", [](Plan& p) { p.policy.filesystem.mode = FSMode::kFullAccess; p.policy.filesystem.writable_roots.clear(); }, "", "", ""},
      {"custom with roots", [&](Plan& p) { p = CustomPlan(w, {{a, PathPermission::kDeny, {}}}); p.policy.filesystem.readable_roots = {a}; }, "InvalidPlan", "custom mode uses path rules and does not accept workspace roots", ""},
      {"custom with tmp flags", [&](Plan& p) { p = CustomPlan(w, {{a, PathPermission::kDeny, {}}}); p.policy.filesystem.exclude_slash_tmp = true; }, "InvalidPlan", "custom mode does not accept workspace temporary-root options", ""},
      {"custom without rules", [&](Plan& p) { p = CustomPlan(w, {}); }, "InvalidPlan", "custom mode requires at least one path rule", ""},
      {"duplicate option", [&](Plan& p) { p = CustomPlan(w, {{a, PathPermission::kDeny, {"list-granted-children", "list-granted-children"}}}); }, "InvalidPlan", "duplicate path rule option \"list-granted-children\"", ""},
      {"unknown option", [&](Plan& p) { p = CustomPlan(w, {{a, PathPermission::kDeny, {"x"}}}); }, "InvalidPlan", "unknown path rule option \"x\"", ""},
      {"option on read-only", [&](Plan& p) { p = CustomPlan(w, {{a, PathPermission::kReadOnly, {"list-granted-children"}}}); }, "InvalidPlan", "listing granted children is valid only on a deny rule", ""},
      {"list-granted-children refused", [&](Plan& p) { p = CustomPlan(w, {{a, PathPermission::kDeny, {"list-granted-children"}}}); }, "UnsupportedPolicy", "listing granted children below a denied directory requires Linux Bubblewrap", ""},
      {"128 rules pass the count", [&](Plan& p) { p = CustomPlan(w, std::vector<PathRule>(many.begin(), many.end() - 1)); }, "InvalidPlan", "rules must contain valid existing absolute directories and permissions", "duplicate rule path " + base::Quote(a)},
      {"129 rules", [&](Plan& p) { p = CustomPlan(w, many); }, "InvalidPlan", "rules must contain valid existing absolute directories and permissions", "rule count 129 exceeds 128"},
      {"path of 32768 bytes", [&](Plan& p) { p = CustomPlan(w, {{"/" + std::string(32767, 'x'), PathPermission::kDeny, {}}}); }, "InvalidPlan", "rules must contain valid existing absolute directories and permissions", ""},
      {"path of 32769 bytes", [&](Plan& p) { p = CustomPlan(w, {{"/" + std::string(32768, 'x'), PathPermission::kDeny, {}}}); }, "InvalidPlan", "rules must contain valid existing absolute directories and permissions", "rule path length 32769 exceeds 32768"},
      {"permission 0", [&](Plan& p) { p = CustomPlan(w, {{a, PathPermission{0}, {}}}); }, "InvalidPlan", "rules must contain valid existing absolute directories and permissions", "invalid rule permission 0 for path " + base::Quote(a)},
      {"missing rule path", [&](Plan& p) { p = CustomPlan(w, {{t.root() + "/none", PathPermission::kDeny, {}}}); }, "InvalidPlan", "rules must contain valid existing absolute directories and permissions", ""},
      {"duplicate through a link", [&](Plan& p) { p = CustomPlan(w, {{a, PathPermission::kDeny, {}}, {t.root() + "/alias", PathPermission::kReadOnly, {}}}); }, "InvalidPlan", "rules must contain valid existing absolute directories and permissions", "duplicate rule path " + base::Quote(t.root() + "/alias")},
      {"cwd /a/b granted", [&](Plan& p) { p = CustomPlan(a + "/b", {{a, PathPermission::kDeny, {}}, {a + "/b", PathPermission::kReadWrite, {}}}); }, "", "", ""},
      {"cwd /a/c denied", [&](Plan& p) { p = CustomPlan(a + "/c", {{a, PathPermission::kDeny, {}}, {a + "/b", PathPermission::kReadWrite, {}}}); }, "InvalidPlan", "working directory is denied by the custom filesystem policy", ""},
      {"cwd under no rule", [&](Plan& p) { p = CustomPlan(w, {{a, PathPermission::kDeny, {}}}); }, "", "", ""},
  };
  for (const auto& row : rows) {
    // Adds the row's name to failure messages, which would otherwise all point to the same lines.
    SCOPED_TRACE(row.name);
    // Built anew for each row, so no edit carries over to the next one.
    Plan p = BasePlan(w);
    row.edit(p);
    // Darwin matters to the row with list-granted-children: the option passes the shape check and
    // is then refused because the platform isn't Linux.
    auto r = PrepareForPlatform("darwin", p);
    if (row.code.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().text();
      continue;
    }
    // A fatal check, because the lines after it read the error, which a successful result doesn't
    // have. It leaves the whole test, so later rows don't run after such a failure.
    ASSERT_FALSE(r.ok());
    // Gets at the sandbox error type, whose fields can be compared one by one. The null check has
    // to come before they are read.
    const Error* e = testutil::AsSandboxError(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code(), row.code);
    EXPECT_EQ(e->Message(), row.message);
    // Compared with the plan after the edit: the error repeats the directory as given, even when
    // it is relative or a link.
    EXPECT_EQ(e->Dir(), p.dir);
    EXPECT_EQ(e->Platform(), "darwin");
    // Refused plans have no backend yet, so the field must stay unspecified although the platform
    // is known.
    EXPECT_EQ(e->Sandbox(), SandboxType::kUnspecified);
    if (!row.cause.empty()) {
      EXPECT_EQ(CauseText(r.error()), row.cause);
    }
    // This path is within the length limit and then fails in the filesystem, because a single name
    // of 32767 letters is too long there. The system's wording can vary, so only the start of the
    // cause is compared.
    if (row.name == "path of 32768 bytes") {
      EXPECT_TRUE(CauseText(r.error()).starts_with("inspect rule path ")) << CauseText(r.error());
    }
  }
}

// One plan is changed step by step and prepared three times, so each result also depends on the
// edits made before it.
TEST(PolicyTest, SelectionAndCopies) {
  Tree t;
  const std::string w = t.Dir("w");
  Plan p = BasePlan(w);
  // Present but empty. The copy in the prepared plan must not turn this into an absent list,
  // because then the target would get the daemon's variables instead of none.
  p.target.env = std::vector<std::string>{};
  auto ws = PrepareForPlatform("darwin", p);
  ASSERT_TRUE(ws.ok());
  EXPECT_EQ(ws.value().sandbox, SandboxType::kMacOSSeatbelt);
  ASSERT_TRUE(ws.value().plan.target.env.has_value());
  EXPECT_TRUE(ws.value().plan.target.env->empty());
  // The writable root stays in the plan; full access tolerates roots and still selects no sandbox.
  p.policy.filesystem.mode = FSMode::kFullAccess;
  p.target.env.reset();
  auto full = PrepareForPlatform("darwin", p);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full.value().sandbox, SandboxType::kNone);
  // The opposite case: an absent list must stay absent after the copy.
  EXPECT_FALSE(full.value().plan.target.env.has_value());
  // The platform choice is the last check, so the plan has to pass all the others before this
  // message can appear.
  auto unknown = PrepareForPlatform("plan9", p);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(testutil::AsSandboxError(unknown.error())->Message(), "unsupported platform");
}

TEST(PolicyTest, ErrorTextsAndCodes) {
  struct Row {
    Error err;
    std::string text;
  };
  // Each error gets a cause, so the exact comparisons below also prove that the cause's text stays
  // out of the error's own text.
  auto make = [](std::string code, std::string msg, std::string dir, std::string platform, SandboxType t) {
    return base::MakeError<Error>(code, msg, dir, platform, t, base::NewError("hidden cause"));
  };
  // Empty message, empty directory and unspecified sandbox leave no trace, not even a stray
  // separator.
  EXPECT_EQ(make("InvalidPlan", "", "", "darwin", SandboxType::kUnspecified).text(), "InvalidPlan: platform=darwin");
  // With every part present, this fixes their order and shows the directory quoted because of its
  // space.
  EXPECT_EQ(make("SpawnFailed", "process did not start", "/w x", "darwin", SandboxType::kMacOSSeatbelt).text(),
            "SpawnFailed: process did not start: dir=\"/w x\": platform=darwin: sandbox=macos-seatbelt");
  // The last entry is a code the table doesn't know, which must give an empty string and not some
  // general code.
  const std::pair<std::string, std::string> codes[] = {
      {"InvalidPlan", "SANDBOX_INVALID_PLAN"},         {"UnsupportedPolicy", "SANDBOX_UNSUPPORTED_POLICY"},
      {"BackendUnavailable", "SANDBOX_BACKEND_UNAVAILABLE"}, {"SpawnFailed", "SANDBOX_SPAWN_FAILED"},
      {"ContextCanceled", "SANDBOX_CONTEXT_CANCELED"}, {"CleanupFailed", "SANDBOX_CLEANUP_FAILED"},
      {"Other", ""},
  };
  for (const auto& [code, want] : codes) {
    // The code is looked up through a wrapping error, so it must be found on an inner error and
    // not just on the outermost one.
    base::Error e = base::Wrap(make(code, "m", "", "darwin", SandboxType::kNone), "outer");
    EXPECT_EQ(errcode::Of(e), want) << code;
  }
  // Written as numbers to pin the enum values as well as the names. 0 and 9 both fall to the
  // default branch.
  const std::pair<SandboxType, std::string> types[] = {
      {SandboxType{0}, "unspecified"}, {SandboxType{1}, "none"}, {SandboxType{2}, "macos-seatbelt"},
      {SandboxType{3}, "linux-bubblewrap"}, {SandboxType{4}, "windows-restricted-token"}, {SandboxType{9}, "unspecified"}};
  for (const auto& [t, s] : types) EXPECT_EQ(String(t), s);
  // 1 to 3 is the range that validation accepts for a rule's permission; 0 has a text but is
  // refused there.
  const std::pair<PathPermission, std::string> perms[] = {{PathPermission{1}, "deny"}, {PathPermission{2}, "read-only"},
                                                          {PathPermission{3}, "read-write"}, {PathPermission{0}, "unspecified"}};
  for (const auto& [p, s] : perms) EXPECT_EQ(String(p), s);
}

// The cases cover a child, a trailing slash, a sibling that merely shares leading letters, a
// parent tested against its child, and the root directory, which contains every absolute path.
TEST(PolicyTest, PathWithinRootAndEffectivePermission) {
  EXPECT_TRUE(internal::PathWithinRoot("/a/b", "/a"));
  EXPECT_TRUE(internal::PathWithinRoot("/a/", "/a"));
  EXPECT_FALSE(internal::PathWithinRoot("/ab", "/a"));
  EXPECT_FALSE(internal::PathWithinRoot("/a", "/a/b"));
  EXPECT_TRUE(internal::PathWithinRoot("/x", "/"));
}

}  // namespace
}  // namespace orveldaemon::sandboxruntime
