/*
 * Exercises launch preparation end to end on real package trees in a temporary directory: a test
 * writes plugin.json and mcp.json, loads them, builds options from a given host environment and
 * inspects the launch or the exact error text. Fixtures hold the tree and the loaded package, and
 * their helpers change one option or one PATH at a time. Further tests cover option building,
 * error codes, fingerprints, parallel preparation and one real run in the sandbox. Because the
 * checks compare full messages, paths and environments, expected paths are made canonical first
 * and a changed wording shows up here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "orvel-daemon/internal/errcode/errcode.h"
#include "orvel-daemon/internal/plugin/plugin.h"
#include "orvel-daemon/internal/sandboxruntime/test_util.h"

namespace orveldaemon::plugin {
namespace {

using sandboxruntime::testutil::ScopedEnv;
using sandboxruntime::testutil::Tree;

// A package with the given manifest members and mcpServers object.
void WritePackage(Tree& t, const std::string& rel, const std::string& servers,
                  const std::string& manifest = R"("name":"notes","version":"1.0")") {
  // The manifest argument is pasted in as raw JSON members, so a test can add or change members
  // without another helper.
  t.File(rel + "/plugin.json", R"({"$schema":")" + spec::ManifestSchemaURL() + R"(",)" + manifest + "}");
  // The servers text is pasted in unchecked too. Text that continues after the object, such as
  // {...},"extra":1, becomes a sibling of mcpServers.
  t.File(rel + "/mcp.json", R"({"$schema":")" + spec::MCPSchemaURL() + R"(","mcpServers":)" + servers + "}");
  // Gives each package an executable at bin/srv, the target of the "./bin/srv" commands in the
  // tests.
  std::string bin = t.File(rel + "/bin/srv", "#!/bin/sh\n");
  ::chmod(bin.c_str(), 0755);
}

// Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. On
// failure it returns an empty package, which PrepareStdio refuses with an error.
Package MustLoad(const std::string& root) {
  auto p = Load(root);
  EXPECT_TRUE(p.ok()) << p.error().text();
  return p.ok() ? p.value() : Package();
}

// Matches the link resolution done by the code under test, which matters where the temporary
// directory itself lies behind a link. The weak form accepts a path whose last parts do not exist.
std::string Real(const std::string& p) {
  std::error_code ec;
  auto r = std::filesystem::weakly_canonical(p, ec);
  return r.string();
}

// Mixes names that must pass with ones that must not: an unlisted secret, a TMPDIR that depends on
// the mode, a repeated USER whose last value should win, an entry with an empty name and one
// without an equals sign.
const std::vector<std::string> kHostEnv = {
    "PATH=/usr/bin:/bin", "HOME=/home/me", "SHELL=/bin/zsh", "USER=me", "LOGNAME=me", "LANG=C.UTF-8",
    "LC_ALL=C", "LC_CTYPE=UTF-8", "TERM=xterm", "TZ=UTC", "__CF_USER_TEXT_ENCODING=0x1F5:0:0",
    "ORVEL_DAEMON_ENVIRONMENT_TYPE=prod", "ORVEL_RUNTIME_PATH=/opt/orvel", "SECRET_TOKEN=hidden",
    "TMPDIR=/host/tmp", "USER=me-again", "=junk", "NOEQUALS"};

// Pins each code to its error value, so renaming a code in one place only is noticed.
TEST(CatalogueTest, CodesSurviveWrapping) {
  struct {
    const base::Error* err;
    const char* code;
  } rows[] = {
      {&ErrInvalidInstanceKey, "PLUGIN_INSTANCE_KEY_INVALID"}, {&ErrInvalidRequest, "PLUGIN_REQUEST_INVALID"},
      {&ErrCoordinatorClosed, "PLUGIN_COORDINATOR_CLOSED"},    {&ErrInstanceNotFound, "PLUGIN_INSTANCE_NOT_FOUND"},
      {&ErrInstanceConflict, "PLUGIN_INSTANCE_CONFLICT"},      {&ErrTooManyInstances, "PLUGIN_TOO_MANY_INSTANCES"},
      {&ErrInstanceExited, "PLUGIN_INSTANCE_EXITED"},          {&ErrUnsupportedMethod, "PLUGIN_METHOD_UNSUPPORTED"},
      {&ErrRequestConflict, "PLUGIN_REQUEST_CONFLICT"},        {&ErrRequestTimeout, "PLUGIN_REQUEST_TIMEOUT"},
      {&ErrInvalidPreparation, "PLUGIN_PREPARATION_INVALID"},  {&ErrServerNotFound, "PLUGIN_SERVER_NOT_FOUND"},
      {&ErrServerInvalid, "PLUGIN_SERVER_INVALID"},            {&ErrUnsupportedTransport, "PLUGIN_TRANSPORT_UNSUPPORTED"},
      {&ErrUnsupportedCommand, "PLUGIN_COMMAND_UNSUPPORTED"},  {&ErrOverlappingRoots, "PLUGIN_ROOTS_OVERLAP"},
      {&ErrStreamManagerClosed, "PLUGIN_STREAM_MANAGER_CLOSED"}, {&ErrStreamNotFound, "PLUGIN_STREAM_NOT_FOUND"},
      {&ErrStreamClosed, "PLUGIN_STREAM_CLOSED"},              {&ErrStreamInactivityTimeout, "PLUGIN_STREAM_INACTIVITY_TIMEOUT"},
      {&ErrStreamDeliveryFailed, "PLUGIN_STREAM_DELIVERY_FAILED"}, {&ErrInvalidStreamOptions, "PLUGIN_STREAM_OPTIONS_INVALID"},
      {&ErrInvalidStreamMessage, "PLUGIN_STREAM_MESSAGE_INVALID"},
  };
  for (const auto& r : rows) {
    // Wraps the way the production code does; both the code and the identity of the sentinel must
    // still be found through the wrapper.
    base::Error wrapped = base::Errorf("{}: detail", *r.err);
    EXPECT_EQ(errcode::Of(wrapped), r.code);
    EXPECT_TRUE(base::Is(wrapped, *r.err));
  }
  // These two carry no code, which callers see as an empty string.
  EXPECT_EQ(errcode::Of(ErrCommandNotFound), "");
  EXPECT_EQ(errcode::Of(ErrScratchUnusable), "");
  // In a JSON pointer "/" is written ~1 and "~" is written ~0, so a/b~c becomes a~1b~0c.
  EXPECT_EQ(EscapePointer("a/b~c"), "a~1b~0c");
}

TEST(OptionsTest, HostEnvironmentAndScratchRoot) {
  {
    // The scratch root comes from the process environment, while base_env comes from kHostEnv.
    // Setting a value that differs from the list's /host/tmp shows which source is used.
    ScopedEnv tmp("TMPDIR", "/var/scratch");
    PrepareOptions o = OfficialStdioPrepareOptionsWithHostEnv("s", "/d", FSMode::kWorkspaceWrite, kHostEnv);
    EXPECT_EQ(o.server_name, "s");
    EXPECT_EQ(o.data_dir, "/d");
    EXPECT_EQ(o.scratch_root, "/var/scratch");
    // Of the 18 entries, five do not add a name: SECRET_TOKEN, TMPDIR, the second USER, "=junk"
    // and "NOEQUALS". That leaves 13.
    EXPECT_EQ(o.base_env.size(), 13u);
    EXPECT_EQ(o.base_env.at("USER"), "me-again");
    EXPECT_FALSE(o.base_env.count("SECRET_TOKEN"));
    // The mode is workspace-write, so the host's TMPDIR is dropped here and the scratch directory
    // supplies one during preparation.
    EXPECT_FALSE(o.base_env.count("TMPDIR"));
  }
  {
    // With TMPDIR unset the root falls back to /tmp.
    ScopedEnv tmp("TMPDIR", std::nullopt);
    EXPECT_EQ(OfficialStdioPrepareOptionsWithHostEnv("s", "/d", FSMode::kWorkspaceWrite, {}).scratch_root, "/tmp");
    // Declared after tmp in the same block, so it overrides the unset value and is undone first. A
    // relative directory gives an empty root and not the /tmp fallback.
    ScopedEnv rel("TMPDIR", "rel/tmp");
    EXPECT_EQ(OfficialStdioPrepareOptionsWithHostEnv("s", "/d", FSMode::kWorkspaceWrite, {}).scratch_root, "");
  }
  // Full access takes TMPDIR from the host list. The second entry wins although it is empty, so
  // the variable is present with an empty value and does not fall back to /a.
  PrepareOptions full = OfficialStdioPrepareOptionsWithHostEnv("s", "/d", FSMode::kFullAccess, {"TMPDIR=/a", "TMPDIR="});
  EXPECT_EQ(full.scratch_root, "");
  EXPECT_EQ(full.base_env, (std::map<std::string, std::string>{{"TMPDIR", ""}}));
}

TEST(InstanceKeyTest, Validate) {
  // An Error converts to true when it holds an error, so EXPECT_FALSE means the key was accepted.
  EXPECT_FALSE((InstanceKey{"s", "/p", "n"}).Validate());
  EXPECT_EQ((InstanceKey{"", "/p", "n"}).Validate().text(), "plugin: invalid instance key: every field is required");
  EXPECT_EQ((InstanceKey{"s", "p", "n"}).Validate().text(), "plugin: invalid instance key: plugin root must be absolute");
}

class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One package serves most cases: srv uses variables in its arguments, environment and
    // directory, own overrides PATH and TMPDIR, and nul loads but carries a NUL in an argument.
    // bad and a/b are refused while loading, and remote is valid but not stdio.
    WritePackage(t_, "pkg",
                 R"({"srv":{"type":"stdio","command":"./bin/srv","args":["${PLUGIN_ROOT}/a","b"],)"
                 R"("env":{"EXTRA":"${PLUGIN_DATA}/x"},"cwd":"${PLUGIN_DATA}"},)"
                 R"("own":{"type":"stdio","command":"./bin/srv","env":{"TMPDIR":"/mine","PATH":"/entry/bin"}},)"
                 R"("nul":{"type":"stdio","command":"./bin/srv","args":["a\u0000b"]},)"
                 R"("bad":{"type":"stdio"},"a/b":{"type":"ws"},)"
                 R"("remote":{"type":"sse","url":"https://h.example/sse"}})");
    // The canonical root is kept because the expected scratch name is a hash of this exact string.
    root_ = Real(t_.root() + "/pkg");
    pkg_ = MustLoad(root_);
  }
  // Returns options that prepare successfully for srv, so a test that changes one of them knows
  // what caused the refusal.
  PrepareOptions Options(FSMode mode, const std::string& server = "srv") {
    PrepareOptions o = OfficialStdioPrepareOptionsWithHostEnv(server, t_.root() + "/data", mode, kHostEnv);
    // Replaces the root taken from the process's TMPDIR, so scratch directories stay inside the
    // tree. Full access must keep it empty, or the preparation is refused.
    if (mode == FSMode::kWorkspaceWrite) o.scratch_root = t_.root() + "/scratch";
    return o;
  }
  Tree t_;
  std::string root_;
  Package pkg_;
};

TEST_F(PrepareTest, LaunchInBothModes) {
  for (FSMode mode : {FSMode::kWorkspaceWrite, FSMode::kFullAccess}) {
    SCOPED_TRACE(static_cast<int>(mode));
    PrepareOptions o = Options(mode);
    o.base_env["PLUGIN_ROOT"] = "/forged";  // the anchors always win
    auto r = pkg_.PrepareStdio(o);
    ASSERT_TRUE(r.ok()) << r.error().text();
    const StdioLaunch& l = r.value();
    // Computed after PrepareStdio, when the data directory exists.
    std::string data = Real(t_.root() + "/data");
    bool ws = mode == FSMode::kWorkspaceWrite;
    // Rebuilds the name independently of the production helper: first 16 hex digits of the root's
    // hash, then the effective user. Full access has no scratch directory.
    std::string scratch = ws ? Real(t_.root() + "/scratch") + "/orvel-plugin-" + base::Sha256Hex(root_).substr(0, 16) +
                                   "-" + std::to_string(::geteuid())
                             : "";
    EXPECT_EQ(l.PluginName(), "notes");
    EXPECT_EQ(l.PluginVersion(), "1.0");
    EXPECT_EQ(l.ServerName(), "srv");
    EXPECT_EQ(l.PluginRoot(), root_);
    EXPECT_EQ(l.PluginData(), data);
    EXPECT_EQ(l.ScratchDir(), scratch);
    EXPECT_EQ(l.Command(), root_ + "/bin/srv");
    // ${PLUGIN_ROOT} is replaced inside the first argument; the second has no variable and stays
    // as written.
    EXPECT_EQ(*l.Args(), (std::vector<std::string>{root_ + "/a", "b"}));
    EXPECT_EQ(l.Dir(), data);
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    // The directory did not exist before, so this is the mode PrepareStdio created it with in the
    // first round; the second round finds it in place.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The complete list, so an extra variable fails as well as a missing one. PLUGIN_ROOT holds
    // the real root although base_env tried to set /forged.
    std::vector<std::string> want = {"EXTRA=" + data + "/x",
                                     "HOME=/home/me",
                                     "LANG=C.UTF-8",
                                     "LC_ALL=C",
                                     "LC_CTYPE=UTF-8",
                                     "LOGNAME=me",
                                     "ORVEL_DAEMON_ENVIRONMENT_TYPE=prod",
                                     "ORVEL_RUNTIME_PATH=/opt/orvel",
                                     "PATH=/usr/bin:/bin",
                                     "PLUGIN_DATA=" + data,
                                     "PLUGIN_ROOT=" + root_,
                                     "SHELL=/bin/zsh",
                                     "TERM=xterm",
                                     "TZ=UTC",
                                     "USER=me-again",
                                     "__CF_USER_TEXT_ENCODING=0x1F5:0:0"};
    // Workspace-write adds the cache directories and a TMPDIR inside scratch; full access passes
    // on the host's TMPDIR instead.
    if (ws) {
      for (std::string v : {"PIP_CACHE_DIR=" + scratch + "/pip", "TMPDIR=" + scratch, "UV_CACHE_DIR=" + scratch + "/uv",
                            "UV_TOOL_DIR=" + scratch + "/uv-tool", "npm_config_cache=" + scratch + "/npm"}) {
        want.push_back(v);
      }
    } else {
      want.push_back("TMPDIR=/host/tmp");
    }
    // Env() is sorted bytewise, with upper case before the underscore and the underscore before
    // lower case, so npm_config_cache comes last.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(l.Env(), want);
    sandboxruntime::Policy p = l.SandboxPolicy();
    EXPECT_EQ(p.filesystem.mode, mode);
    using Roots = std::vector<std::string>;
    // The order matters in this comparison: data first, then scratch. Full access lists no roots.
    EXPECT_EQ(p.filesystem.writable_roots, ws ? Roots({data, scratch}) : Roots());
    EXPECT_EQ(p.filesystem.readable_roots, ws ? Roots({root_}) : Roots());
    EXPECT_EQ(p.filesystem.exclude_tmpdir_env_var, ws);
    EXPECT_EQ(p.filesystem.exclude_slash_tmp, ws);
    EXPECT_TRUE(p.filesystem.rules.empty());
    EXPECT_EQ(p.network.mode, sandboxruntime::NetworkMode::kOpen);
    // The entry nul produces no diagnostic; its NUL is found only when that server is prepared.
    ASSERT_EQ(l.Diagnostics().size(), 2u);  // "a/b" and "bad"
    EXPECT_EQ(l.Diagnostics()[0].location, "mcp.json#/mcpServers/a~1b");

    auto plan = l.ProcessPlan();
    ASSERT_TRUE(plan.ok()) << plan.error().text();
    // The process plan puts the command in front of the arguments as argv[0].
    EXPECT_EQ(plan.value().target.argv, (std::vector<std::string>{root_ + "/bin/srv", root_ + "/a", "b"}));
    EXPECT_EQ(*plan.value().target.env, want);
    EXPECT_EQ(plan.value().dir, data);
    auto spec = l.MCPSpec("p1");
    ASSERT_TRUE(spec.ok()) << spec.error().text();
    EXPECT_EQ(spec.value().id, "p1");
    EXPECT_EQ(spec.value().command, root_ + "/bin/srv");
    // In contrast to argv, the args here leave out the command, which has its own field.
    EXPECT_EQ(spec.value().args, (std::vector<std::string>{root_ + "/a", "b"}));
    EXPECT_EQ(spec.value().dir, data);
    // An empty ID is refused even though the launch itself is complete.
    EXPECT_EQ(l.MCPSpec("").error().text(), "plugin: invalid stdio preparation: process ID is empty");
    // The key joins the caller's stream ID with the root and the server name taken from the
    // launch.
    EXPECT_EQ(l.Key("st"), (InstanceKey{"st", root_, "srv"}));
  }
}

// The entry own sets TMPDIR and PATH, which the scratch layer and the host layer set as well; its
// values have to replace both.
TEST_F(PrepareTest, EntryEnvironmentWinsOverScratchAndHost) {
  auto r = pkg_.PrepareStdio(Options(FSMode::kWorkspaceWrite, "own"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto& env = r.value().Env();
  EXPECT_NE(std::find(env.begin(), env.end(), "TMPDIR=/mine"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "PATH=/entry/bin"), env.end());
  // The entry declares no args, and that absence is kept apart from an empty list.
  EXPECT_FALSE(r.value().Args());
  // Without a cwd the process starts in the plugin root.
  EXPECT_EQ(r.value().Dir(), root_);
}

// One way to spoil valid options. change may alter the options and the tree; code is the expected
// errcode, empty for errors that carry none, and text is the whole message.
struct RefusalCase {
  std::string name;
  std::function<void(PrepareOptions&, Tree&)> change;
  std::string code;
  std::string text;
  // Workspace-write is the default, so a case names a mode only when it needs the other one.
  FSMode mode = FSMode::kWorkspaceWrite;
};

// The cases share one tree, so links and directories made by one remain for those after it.
// Options are built afresh for each case.
TEST_F(PrepareTest, RefusalTable) {
  const RefusalCase cases[] = {
      {"empty server name", [](PrepareOptions& o, Tree&) { o.server_name.clear(); }, "PLUGIN_PREPARATION_INVALID",
       "plugin: invalid stdio preparation: server name is empty"},
      {"never declared", [](PrepareOptions& o, Tree&) { o.server_name = "nope"; }, "PLUGIN_SERVER_NOT_FOUND",
       "plugin: MCP server not found: \"nope\""},
      {"declared but refused", [](PrepareOptions& o, Tree&) { o.server_name = "bad"; }, "PLUGIN_SERVER_INVALID",
       "plugin: MCP server is invalid: \"bad\""},
      {"refused, escaped name", [](PrepareOptions& o, Tree&) { o.server_name = "a/b"; }, "PLUGIN_SERVER_INVALID",
       "plugin: MCP server is invalid: \"a/b\""},
      {"remote transport", [](PrepareOptions& o, Tree&) { o.server_name = "remote"; }, "PLUGIN_TRANSPORT_UNSUPPORTED",
       "plugin: MCP transport is unsupported: server \"remote\" uses sse"},
      {"mode 3", [](PrepareOptions& o, Tree&) { o.fs_mode = FSMode::kCustom; }, "PLUGIN_PREPARATION_INVALID",
       "plugin: invalid stdio preparation: filesystem mode 3"},
      {"argument with NUL", [](PrepareOptions& o, Tree&) { o.server_name = "nul"; }, "PLUGIN_PREPARATION_INVALID",
       "plugin: invalid stdio preparation: argument contains NUL"},
      {"base value with NUL", [](PrepareOptions& o, Tree&) { o.base_env["HOME"] = std::string("a\0b", 3); },
       "PLUGIN_PREPARATION_INVALID", "plugin: invalid stdio preparation: environment contains an unusable entry"},
      {"base name with =", [](PrepareOptions& o, Tree&) { o.base_env["A=B"] = "1"; }, "PLUGIN_PREPARATION_INVALID",
       "plugin: invalid stdio preparation: environment contains an unusable entry"},
      {"relative data", [](PrepareOptions& o, Tree&) { o.data_dir = "data"; }, "PLUGIN_PREPARATION_INVALID",
       "plugin: invalid stdio preparation: plugin data path must be absolute"},
      {"data inside the root", [](PrepareOptions& o, Tree& t) { o.data_dir = t.root() + "/pkg/data"; },
       "PLUGIN_ROOTS_OVERLAP", "plugin: package and data roots overlap"},
      {"root inside the data", [](PrepareOptions& o, Tree& t) { o.data_dir = t.root(); }, "PLUGIN_ROOTS_OVERLAP",
       "plugin: package and data roots overlap"},
      {"data through a link into the root",
       [](PrepareOptions& o, Tree& t) {
         // The data path resolves to pkg/state/data, which does not exist yet. The overlap has to
         // be found from the resolved path, as the written path via/data does not mention the
         // package.
         t.Dir("pkg/state");
         t.Link("via", t.root() + "/pkg/state");
         o.data_dir = t.root() + "/via/data";
       },
       "PLUGIN_ROOTS_OVERLAP", "plugin: package and data roots overlap"},
      {"data through a bind-like second name",
       [](PrepareOptions& o, Tree& t) {
         // Here the link leads to the package root itself, so data and root resolve to the same
         // directory.
         t.Link("alias", t.root() + "/pkg");
         o.data_dir = t.root() + "/alias";
       },
       "PLUGIN_ROOTS_OVERLAP", "plugin: package and data roots overlap"},
      {"workspace-write without scratch root", [](PrepareOptions& o, Tree&) { o.scratch_root.clear(); }, "",
       "plugin: scratch directory is unusable: workspace-write preparation has no scratch root"},
      {"relative scratch root", [](PrepareOptions& o, Tree&) { o.scratch_root = "tmp"; }, "PLUGIN_PREPARATION_INVALID",
       "plugin: invalid stdio preparation: plugin scratch root must be absolute"},
      {"scratch root inside the plugin", [](PrepareOptions& o, Tree& t) { o.scratch_root = t.root() + "/pkg"; }, "",
       "plugin: scratch directory is unusable: it would overlap a plugin root"},
      {"scratch path is a link",
       [this](PrepareOptions& o, Tree& t) {
         // The link sits exactly where the scratch directory would go and leads to a harmless
         // directory, so the overlap test passes and lstat is what refuses it. This works because
         // the earlier cases all fail before a scratch directory is created; after one successful
         // launch the name would be taken.
         t.Dir("elsewhere");
         t.Link("scratch/orvel-plugin-" + base::Sha256Hex(root_).substr(0, 16) + "-" + std::to_string(::geteuid()),
                t.root() + "/elsewhere");
       },
       "", "plugin: scratch directory is unusable: it is not a directory"},
      {"full-access with scratch root", [](PrepareOptions& o, Tree& t) { o.scratch_root = t.root() + "/scratch"; },
       "PLUGIN_PREPARATION_INVALID",
       "plugin: invalid stdio preparation: only a workspace-write launch places a scratch directory",
       FSMode::kFullAccess},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrepareOptions o = Options(c.mode);
    // Applied after Options, so a case overrides the valid defaults and not the other way round.
    c.change(o, t_);
    auto r = pkg_.PrepareStdio(o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(errcode::Of(r.error()), c.code);
    EXPECT_EQ(r.error().text(), c.text);
  }
  // A default-constructed package has no parse result and is refused before its options are looked
  // at.
  EXPECT_EQ(Package().PrepareStdio(Options(FSMode::kFullAccess)).error().text(),
            "plugin: invalid stdio preparation: package must come from Load");
  // The same rule for a launch that did not come from PrepareStdio.
  EXPECT_EQ(StdioLaunch().ProcessPlan().error().text(),
            "plugin: invalid stdio preparation: launch must come from PrepareStdio");
}

TEST(PrepareWholeFileTest, EveryNameIsInvalidWhenMcpJsonIsRefused) {
  Tree t;
  // The text closes the servers object early and adds an unknown member next to it, so the finding
  // concerns mcp.json as a whole and not one entry.
  WritePackage(t, "pkg", R"({"srv":{"type":"stdio","command":"./bin/srv"}},"extra":1)");
  Package pkg = MustLoad(t.root() + "/pkg");
  // srv was declared and "anything" was not, yet both count as invalid: with the file refused, it
  // cannot be said which names it really declares.
  for (std::string name : {"srv", "anything"}) {
    auto r = pkg.PrepareStdio(OfficialStdioPrepareOptionsWithHostEnv(name, t.root() + "/d", FSMode::kFullAccess, {}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "plugin: MCP server is invalid: \"" + name + "\"");
  }
}

// Follows one directory through reuse, repair of its mode, separation between plugins and refusal
// when another user owns it.
TEST_F(PrepareTest, ScratchDirectory) {
  PrepareOptions o = Options(FSMode::kWorkspaceWrite);
  auto first = pkg_.PrepareStdio(o);
  ASSERT_TRUE(first.ok()) << first.error().text();
  std::string dir = first.value().ScratchDir();
  // Loosens the mode behind the daemon's back. The next preparation must return the same directory
  // with 0700 restored, and not fail or pick another.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  auto again = pkg_.PrepareStdio(o);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again.value().ScratchDir(), dir);
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  WritePackage(t_, "other", R"({"srv":{"type":"stdio","command":"./bin/srv"}})");
  // The options are unchanged, so the package root alone makes the scratch name differ.
  auto other = MustLoad(t_.root() + "/other").PrepareStdio(o);
  ASSERT_TRUE(other.ok()) << other.error().text();
  EXPECT_NE(other.value().ScratchDir(), dir);

  // Everything above runs for any user; giving a directory away with chown needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "another user's directory needs root to make";
  // The owner is checked before the mode, so the expected message is about the owner.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto foreign = pkg_.PrepareStdio(o);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().text(), "plugin: scratch directory is unusable: it is owned by another user");
}

// Tests the search for a command without a slash. The tree is shared within a test, so programs
// placed by Tool stay available across several Prepare calls.
class PathSearchTest : public ::testing::Test {
 protected:
  // A bare "tool" with PATH entries as given ("${PLUGIN_DATA}" expands).
  base::Result<StdioLaunch> Prepare(FSMode mode, const std::string& path) {
    // The package is written again on each call, so consecutive calls in one test can use
    // different PATH values.
    WritePackage(t_, "pkg",
                 R"({"s":{"type":"stdio","command":"tool","env":{"PATH":")" + path + R"("}}})");
    auto pkg = Load(t_.root() + "/pkg");
    if (!pkg.ok()) return pkg.error();
    // The host environment is empty, so the entry's PATH is the only one in the launch.
    PrepareOptions o = OfficialStdioPrepareOptionsWithHostEnv("s", t_.root() + "/data", mode, {});
    if (mode == FSMode::kWorkspaceWrite) o.scratch_root = t_.root() + "/scratch";
    return pkg.value().PrepareStdio(o);
  }
  // Returns the canonical path because the search reports its match with links resolved.
  std::string Tool(const std::string& rel, mode_t mode = 0755) {
    std::string f = t_.File(rel, "#!/bin/sh\n");
    ::chmod(f.c_str(), mode);
    return Real(f);
  }
  Tree t_;
};

TEST_F(PathSearchTest, WritableRootsAreSkippedOnlyInWorkspaceWrite) {
  std::string in_data = Tool("data/bin/tool");
  std::string outside = Tool("tools/tool");
  // The writable candidate comes first, so a search that did not skip it would return in_data.
  // Full access has no writable roots and does return it.
  std::string path = "${PLUGIN_DATA}/bin:" + t_.root() + "/tools";
  auto ws = Prepare(FSMode::kWorkspaceWrite, path);
  ASSERT_TRUE(ws.ok()) << ws.error().text();
  EXPECT_EQ(ws.value().Command(), outside);
  auto full = Prepare(FSMode::kFullAccess, path);
  ASSERT_TRUE(full.ok()) << full.error().text();
  EXPECT_EQ(full.value().Command(), in_data);
  // A link outside the writable roots that leads into one is skipped too.
  t_.Link("links/tool", in_data);
  ws = Prepare(FSMode::kWorkspaceWrite, t_.root() + "/links:" + t_.root() + "/tools");
  ASSERT_TRUE(ws.ok()) << ws.error().text();
  EXPECT_EQ(ws.value().Command(), outside);
}

TEST_F(PathSearchTest, EntriesAndPermissions) {
  std::string tool = Tool("tools/tool");
  // Exists as a regular file but has no execute bit.
  Tool("plain/tool", 0644);
  Tool("pkg/rel/tool");
  std::string many;
  // 1023 entries, each ending in a colon. With the tools directory appended that makes 1024, the
  // largest number accepted; "/x:" adds the one that is too many. The real tool is last, so the
  // accepted case also proves that the whole list is walked.
  for (int i = 0; i < 1023; ++i) many += "/nonexistent/" + std::to_string(i) + ":";
  struct {
    std::string name, path, command, error;
  } cases[] = {
      {"1024 entries", many + t_.root() + "/tools", tool, ""},
      {"1025 entries", many + "/x:" + t_.root() + "/tools", "",
       "plugin: invalid stdio preparation: launch PATH has more than 1024 entries"},
      {"no execute bit", t_.root() + "/plain", "", "plugin: command was not found: \"tool\" is not on the launch PATH"},
      {"no execute bit, then one", t_.root() + "/plain:" + t_.root() + "/tools", tool, ""},
      {"relative entry against the root", "rel", Real(t_.root() + "/pkg/rel/tool"), ""},
  };
  // Full access is used so that no writable root influences the outcome, only the entries and
  // permissions.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Prepare(FSMode::kFullAccess, c.path);
    // An empty error marks a case that must succeed with the given command.
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r.value().Command(), c.command);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// Neither the host list nor the entry sets PATH. The search must then fail with its own message
// instead of using the daemon's PATH.
TEST(PathSearchEmptyTest, NeedsAPath) {
  Tree t;
  WritePackage(t, "pkg", R"({"s":{"type":"stdio","command":"tool"}})");
  Package pkg = MustLoad(t.root() + "/pkg");
  auto r = pkg.PrepareStdio(OfficialStdioPrepareOptionsWithHostEnv("s", t.root() + "/d", FSMode::kFullAccess, {}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "plugin: command was not found: \"tool\" needs a PATH in the launch environment");
}

TEST(FingerprintTest, EveryFieldCountsButDiagnostics) {
  Tree t;
  // Against s, the entry t differs in its name alone, u in its command, v in its arguments and w
  // in its working directory.
  const std::string servers = R"({"s":{"type":"stdio","command":"./bin/srv","args":["a"]},)"
                              R"("t":{"type":"stdio","command":"./bin/srv","args":["a"]},)"
                              R"("u":{"type":"stdio","command":"./bin/other","args":["a"]},)"
                              R"("v":{"type":"stdio","command":"./bin/srv","args":["b"]},)"
                              R"("w":{"type":"stdio","command":"./bin/srv","args":["a"],"cwd":"./bin"}})";
  WritePackage(t, "pkg", servers);
  WritePackage(t, "copy", servers);
  WritePackage(t, "renamed", servers, R"("name":"other","version":"1.0")");
  WritePackage(t, "versioned", servers, R"("name":"notes","version":"2.0")");
  t.File("pkg/bin/other");
  // The defaults describe the base launch, so a row below writes out its fields only up to the one
  // it changes.
  struct Variant {
    std::string name;
    std::string pkg = "pkg";
    std::string server = "s";
    std::string data = "data";
    std::string scratch = "scratch";
    std::vector<std::string> host = {"HOME=/h"};
    FSMode mode = FSMode::kWorkspaceWrite;
  };
  auto prepare = [&](const Variant& v) {
    Package pkg = MustLoad(t.root() + "/" + v.pkg);
    PrepareOptions o = OfficialStdioPrepareOptionsWithHostEnv(v.server, t.root() + "/" + v.data, v.mode, v.host);
    // Set by mode, because full access refuses a scratch root and workspace-write requires one.
    o.scratch_root = v.mode == FSMode::kWorkspaceWrite ? t.root() + "/" + v.scratch : "";
    auto r = pkg.PrepareStdio(o);
    EXPECT_TRUE(r.ok()) << v.name << ": " << r.error().text();
    return r.ok() ? r.value() : StdioLaunch();
  };
  const Variant base{"base"};
  StdioLaunch first = prepare(base);
  // Two separate loads and preparations of the same input must agree, or the comparisons below
  // would prove nothing.
  EXPECT_EQ(prepare(base).Fingerprint(), first.Fingerprint());
  const Variant changes[] = {
      {"PluginName", "renamed"},
      {"PluginVersion", "versioned"},
      {"ServerName", "pkg", "t"},
      {"PluginRoot", "copy"},
      {"PluginData", "pkg", "s", "data2"},
      {"ScratchDir", "pkg", "s", "data", "scratch2"},
      {"Command", "pkg", "u"},
      {"Args", "pkg", "v"},
      {"Env", "pkg", "s", "data", "scratch", {"HOME=/other"}},
      {"Dir", "pkg", "w"},
      {"Policy", "pkg", "s", "data", "scratch", {"HOME=/h"}, FSMode::kFullAccess},
  };
  // The name of the row is printed on failure and tells which input no longer affects the
  // fingerprint.
  for (const auto& v : changes) {
    EXPECT_NE(prepare(v).Fingerprint(), first.Fingerprint()) << v.name;
  }
  // A diagnostic more, the launch otherwise the same.
  t.File("pkg/plugin.json",
         R"({"$schema":")" + spec::ManifestSchemaURL() + R"(","name":"notes","version":"1.0","unknown":1})");
  // The manifest now has an unknown member, which adds one diagnostic. The package is loaded anew
  // by prepare, so the change is seen, while root, name and version stay as before.
  StdioLaunch diagnosed = prepare(base);
  EXPECT_EQ(diagnosed.Diagnostics().size(), 1u);
  EXPECT_EQ(diagnosed.Fingerprint(), first.Fingerprint());
}

// Paths need not be UTF-8: such a launch still has a fingerprint, and two
// roots that differ only in such bytes have different ones.
TEST(FingerprintTest, PathsThatAreNotUTF8) {
  Tree t;
  std::vector<std::array<uint8_t, 32>> prints;
  // Neither 0xff nor 0xfe can occur in UTF-8. An encoding that replaced invalid bytes by one
  // common character would make the two roots equal.
  for (std::string name : {"pkg\xff", "pkg\xfe"}) {
    WritePackage(t, name, R"({"s":{"type":"stdio","command":"./bin/srv"}})");
    Package pkg = MustLoad(t.root() + "/" + name);
    auto l = pkg.PrepareStdio(OfficialStdioPrepareOptionsWithHostEnv("s", t.root() + "/d", FSMode::kFullAccess, {}));
    ASSERT_TRUE(l.ok()) << l.error().text();
    prints.push_back(l.value().Fingerprint());
  }
  EXPECT_NE(prints[0], prints[1]);
}

// Many preparations of one plugin at once create and check the same
// directories; all succeed with the same scratch directory.
TEST(ConcurrentPrepareTest, ThirtyTwoShareOneScratchDirectory) {
  Tree t;
  WritePackage(t, "pkg", R"({"s":{"type":"stdio","command":"./bin/srv"}})");
  Package pkg = MustLoad(t.root() + "/pkg");
  // The data and scratch paths each have two missing levels, so the threads also race to create
  // the parents.
  PrepareOptions o = OfficialStdioPrepareOptionsWithHostEnv("s", t.root() + "/data/deep", FSMode::kWorkspaceWrite, {});
  o.scratch_root = t.root() + "/scratch/root";
  // Filled with an error first, so a slot that was never written fails the test instead of passing
  // unnoticed.
  std::vector<base::Result<StdioLaunch>> results(32, base::NewError("not run"));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    // Each thread writes its own element and the vector keeps its size, so no lock is needed; pkg
    // and o are only read. The index is captured by value because the loop changes it.
    threads.emplace_back([&, i] { results[i] = pkg.PrepareStdio(o); });
  }
  // Joining before the results are read makes the threads' writes visible here.
  for (auto& th : threads) th.join();
  ASSERT_TRUE(results[0].ok()) << results[0].error().text();
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value().ScratchDir(), results[0].value().ScratchDir());
    // Equal fingerprints show that the launches agree beyond the scratch path.
    EXPECT_EQ(r.value().Fingerprint(), results[0].value().Fingerprint());
  }
}

// The prepared plan runs under the sandbox: data and scratch are writable,
// the plugin root is not, and the anchors are in the environment.
TEST(SandboxedLaunchTest, ShellSeesItsDirectories) {
  SKIP_WITHOUT_SANDBOX();
  Tree t;
  // The writes to data and scratch are chained with &&, so either failing ends the script with a
  // non-zero status. The write to the root sits in an if: its expected failure does not affect the
  // status, while success would print an extra line and break the comparison of stdout.
  WritePackage(t, "pkg",
               R"({"sh":{"type":"stdio","command":"sh","args":["-c",)"
               R"("echo d > \"$PLUGIN_DATA/d\" && echo s > \"$TMPDIR/s\" && )"
               R"(if echo r > \"$PLUGIN_ROOT/r\" 2>/dev/null; then echo root-writable; fi; )"
               R"(echo \"$PLUGIN_ROOT|$PLUGIN_DATA\""]}})");
  Package pkg = MustLoad(t.root() + "/pkg");
  // The command is the bare name sh, so the host's PATH is needed to find it.
  PrepareOptions o =
      OfficialStdioPrepareOptionsWithHostEnv("sh", t.root() + "/data", FSMode::kWorkspaceWrite, {"PATH=/usr/bin:/bin"});
  o.scratch_root = t.root() + "/scratch";
  auto l = pkg.PrepareStdio(o);
  ASSERT_TRUE(l.ok()) << l.error().text();
  auto pp = l.value().ProcessPlan();
  ASSERT_TRUE(pp.ok()) << pp.error().text();
  // The target, directory and policy are taken over from the launch unchanged, so the policy built
  // by PrepareStdio is what gets enforced. The timeout keeps a hanging shell from blocking the
  // test run.
  sandboxruntime::Plan plan;
  plan.target = pp.value().target;
  plan.dir = pp.value().dir;
  plan.policy = pp.value().policy;
  plan.timeout = std::chrono::seconds(120);
  auto [res, err] = sandboxruntime::Run(base::Context::Background(), plan);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(res.exit_code, 0) << res.stderr_text;
  // Shows that the two anchors reached the process and that no root-writable line was printed
  // before them.
  EXPECT_EQ(res.stdout_text, l.value().PluginRoot() + "|" + l.value().PluginData() + "\n");
  EXPECT_EQ(sandboxruntime::testutil::ReadFile(l.value().PluginData() + "/d"), "d\n");
  EXPECT_EQ(sandboxruntime::testutil::ReadFile(l.value().ScratchDir() + "/s"), "s\n");
  // Checks the package on disk as well, independently of what the script reported.
  EXPECT_FALSE(std::filesystem::exists(l.value().PluginRoot() + "/r"));
}

}  // namespace
}  // namespace orveldaemon::plugin
