/*
 * Tests the parser, the mount plan and the built program separately. The parser tests assemble
 * profiles from small text builders and expect near misses to be refused. The plan test skips the
 * parser and hands BwrapArgs hand-made rules over a real directory tree, since paths are resolved
 * on disk. The last test runs the program itself and looks at its exit status and at whether the
 * command left a trace.
 */
#include "platform/sandbox_exec/sandbox_exec.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "platform/process/process.h"
#include "platform/sandbox_exec/base_policy.h"

namespace platform::sandbox_exec {
namespace {

namespace fs = std::filesystem;

// Must trim and end the policy just as Parse does; otherwise the rows below would fail at the base
// policy check instead of the fault they are meant to show.
std::string Base() { return std::string(base::TrimSpace(kBasePolicy)) + "\n"; }

// The parser compares bytes, so spacing, operation order and newlines here must match what
// ProfileParser::Group builds for a writable root other than "/".
std::string Writable(int i) {
  std::string k = "\"WRITABLE_ROOT_" + std::to_string(i) + "\"";
  return "(allow file-read-metadata file-test-existence (path-ancestors (param " + k + ")))\n" +
         "(allow file-write* (literal (param " + k + ")) (subpath (param " + k + ")))\n";
}

std::string Integrity(int i) {
  std::string k = "\"INTEGRITY_PATH_" + std::to_string(i) + "\"";
  return "(deny file-write* (literal (param " + k + ")) (subpath (param " + k + ")))\n";
}

// The read denial comes before the write denial, the order in which Group takes them.
std::string Secret(int i) {
  std::string k = "\"SECRET_PATH_" + std::to_string(i) + "\"";
  return "(deny file-read* file-test-existence file-map-executable (literal (param " + k + ")) (subpath (param " +
         k + ")))\n" + "(deny file-write* (literal (param " + k + ")) (subpath (param " + k + ")))\n";
}

TEST(SandboxExecParseTest, RefusesAnythingButWhatTheDaemonWrites) {
  struct Row {
    std::string name;
    std::vector<std::string> argv;
  };
  // Valid together with -DWRITABLE_ROOT_0 and an absolute command; many rows spoil one detail of
  // that combination.
  const std::string ok = Base() + Writable(0);
  const std::vector<Row> rows = {
      {"no -p", {"sandbox-exec", "-f", ok, "--", "/bin/true"}},
      {"foreign base", {"sandbox-exec", "-p", "(version 1)\n(allow default)\n", "--", "/bin/true"}},
      {"base changed by a byte", {"sandbox-exec", "-p", " " + ok, "-DWRITABLE_ROOT_0=/w", "--", "/bin/true"}},
      {"rule without parameter", {"sandbox-exec", "-p", ok, "--", "/bin/true"}},
      {"parameter without rule", {"sandbox-exec", "-p", Base(), "-DWRITABLE_ROOT_0=/w", "--", "/bin/true"}},
      {"extra allow", {"sandbox-exec", "-p", ok + "(allow file-write* (subpath \"/\"))\n", "-DWRITABLE_ROOT_0=/w", "--", "/bin/true"}},
      {"unknown family", {"sandbox-exec", "-p", ok, "-DEVERYTHING_0=/", "--", "/bin/true"}},
      {"index gap", {"sandbox-exec", "-p", ok, "-DWRITABLE_ROOT_1=/w", "--", "/bin/true"}},
      {"families out of order", {"sandbox-exec", "-p", Base() + Integrity(0) + Writable(0), "-DINTEGRITY_PATH_0=/g", "-DWRITABLE_ROOT_0=/w", "--", "/bin/true"}},
      {"relative value", {"sandbox-exec", "-p", ok, "-DWRITABLE_ROOT_0=w", "--", "/bin/true"}},
      {"unclean value", {"sandbox-exec", "-p", ok, "-DWRITABLE_ROOT_0=/w/../etc", "--", "/bin/true"}},
      {"no separator", {"sandbox-exec", "-p", ok, "-DWRITABLE_ROOT_0=/w", "/bin/true"}},
      {"no command", {"sandbox-exec", "-p", ok, "-DWRITABLE_ROOT_0=/w", "--"}},
      {"relative command", {"sandbox-exec", "-p", ok, "-DWRITABLE_ROOT_0=/w", "--", "true"}},
      {"stray argument", {"sandbox-exec", "-p", ok, "-n", "-DWRITABLE_ROOT_0=/w", "--", "/bin/true"}},
      {"secret without read denial", {"sandbox-exec", "-p", Base() + Integrity(0), "-DSECRET_PATH_0=/s", "--", "/bin/true"}},
  };
  for (const auto& row : rows) {
    EXPECT_FALSE(Parse(row.argv).ok()) << row.name;
    // Nor is a bwrap command made of it to start in sandbox-exec's place.
    EXPECT_EQ(BwrapCommand(row.argv, "/"), std::nullopt) << row.name;
  }
  // The counterpart to the refusals: a parser that refused everything would fail here. The
  // families appear in the required order, writable, secret, integrity, and each index starts at
  // 0.
  auto good = Parse({"sandbox-exec", "-p", Base() + Writable(0) + Secret(0) + Integrity(0), "-DWRITABLE_ROOT_0=/w",
                     "-DSECRET_PATH_0=/h/.ssh", "-DINTEGRITY_PATH_0=/w/.git", "--", "/bin/true", "x"});
  ASSERT_TRUE(good.ok()) << good.error().text();
  // The argument after the command must come through as well.
  EXPECT_EQ(good.value().target, (std::vector<std::string>{"/bin/true", "x"}));
}

TEST(SandboxExecPlanTest, LaterDenialsWinAndHiddenTreesStayHidden) {
  char tmpl[] = "/tmp/orvel-sandbox-exec-XXXXXX";
  // mkdtemp fills in the X's in place, so the template is a writable array. The unique directory
  // keeps runs apart.
  const std::string r = ::mkdtemp(tmpl);
  // "missing" is deliberately not created, so its rule below must vanish from the plan.
  for (const char* d : {"h/.ssh/inner", "w/.git", "d/r", "d/other"}) fs::create_directories(r + "/" + d);
  // A writable root inside a secret directory stays hidden; a read-only
  // carve-out below a hidden tree that is no exception of it is dropped.
  Invocation inv;
  inv.target = {"/bin/true"};
  // The third field is the order. The exception d/r shares 2 with the hide of d and so survives,
  // whereas d/other has order 5 and is no exception, so it is dropped. The bind of h/.ssh/inner
  // comes before its hide in the list but still loses to it.
  inv.rules = {
      {MountKind::kBind, r + "/w", 0},
      {MountKind::kBind, r + "/h/.ssh/inner", 1},
      {MountKind::kHide, r + "/d", 2},
      {MountKind::kReadOnlyException, r + "/d/r", 2},
      {MountKind::kHide, r + "/h/.ssh", 3},
      {MountKind::kReadOnly, r + "/w/.git", 4},
      {MountKind::kReadOnly, r + "/d/other", 5},
      {MountKind::kBind, r + "/missing", 6},
  };
  std::vector<std::string> got = BwrapArgs(inv, r + "/w");
  // w and d lie one level below r and come first, in rule order; d/r, h/.ssh and w/.git are one
  // level deeper. The read-only remounts run in reverse, so h/.ssh precedes d.
  std::vector<std::string> want = {"--ro-bind", "/", "/", "--dev", "/dev", "--unshare-pid", "--proc", "/proc",
                                   "--cap-drop", "ALL",
                                   "--bind", r + "/w", r + "/w",
                                   "--tmpfs", r + "/d",
                                   "--ro-bind", r + "/d/r", r + "/d/r",
                                   "--tmpfs", r + "/h/.ssh",
                                   "--ro-bind", r + "/w/.git", r + "/w/.git",
                                   "--remount-ro", r + "/h/.ssh",
                                   "--remount-ro", r + "/d",
                                   "--chdir", r + "/w", "--", "/bin/true"};
  EXPECT_EQ(got, want);
  fs::remove_all(r);
}

TEST(SandboxExecProgramTest, RefusalExits71WithoutRunningTheCommand) {
  char tmpl[] = "/tmp/orvel-sandbox-exec-XXXXXX";
  const std::string r = ::mkdtemp(tmpl);
  // The command would create this file, so its absence shows that the command did not run.
  const std::string marker = r + "/ran";
  platform::process::SpawnRequest req;
  req.argv = {SANDBOX_EXEC_BIN, "-p", "(version 1)\n(allow default)\n", "--", "/usr/bin/touch", marker};
  auto out = platform::process::CombinedOutput(base::Context::Background(), req);
  ASSERT_FALSE(out.ok());
  auto* status = base::As<platform::process::ExitStatusError>(out.error());
  // A null status would mean the run failed in some way other than an exit status, and the checks
  // below would have nothing to read.
  ASSERT_NE(status, nullptr) << out.error().text();
  // WEXITSTATUS has a meaning only after a normal exit, not after death by a signal.
  EXPECT_TRUE(WIFEXITED(status->status()));
  EXPECT_EQ(WEXITSTATUS(status->status()), kExitUnconfined);
  EXPECT_FALSE(fs::exists(marker));
  fs::remove_all(r);
}

}  // namespace
}  // namespace platform::sandbox_exec
