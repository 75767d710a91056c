/*
 * Launches real shell commands through Run, RunCommand and StartProcess, and runs the Check probe,
 * then compares exit codes, captured bytes, error codes and leftover processes with exact
 * expectations. ShPlan builds the plan for the Run tests and ProcessTest::ShProcess the one for
 * the StartProcess tests, both around /bin/sh in a temporary Tree. Cases that need the sandbox run
 * when testutil::SandboxUnavailable() returns an empty string and are left out otherwise. Some
 * tests change state that reaches beyond themselves, namely the failpoint hook, environment
 * variables and the sandbox executable's path, and that state has to be put back before the next
 * test runs.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "base/failpoint.h"
#include "base/io.h"
#include "orvel-daemon/internal/errcode/errcode.h"
#include "orvel-daemon/internal/sandboxruntime/internal.h"
#include "orvel-daemon/internal/sandboxruntime/test_util.h"
#include "orvel-daemon/internal/stdioproc/stdioproc.h"
#include "platform/process/process.h"
#include "testing/proc_audit/proc_audit.h"

namespace orveldaemon::sandboxruntime {
namespace {

using testutil::ScopedEnv;
using testutil::Tree;

namespace fs = std::filesystem;

// The time-out of 120 s is far above what the scripts need, so a test about time-outs has to lower
// it itself. In workspace-write mode `dir` becomes the one writable root; in full access the list
// of roots is left as it is.
Plan ShPlan(const std::string& dir, const std::string& script, FSMode mode = FSMode::kFullAccess) {
  Plan p;
  p.target.argv = {"/bin/sh", "-c", script};
  p.dir = dir;
  p.timeout = std::chrono::seconds(120);
  p.policy.filesystem.mode = mode;
  if (mode == FSMode::kWorkspaceWrite) p.policy.filesystem.writable_roots = {dir};
  return p;
}

// Callers dereference the result directly, so they first assert that there is an error.
const Error* SandboxError(const base::Error& e) { return testutil::AsSandboxError(e); }

// Cancels, from a task of its own, once the command has made `path`.
void CancelOnceExists(const std::string& path, const base::CancelFunc& cancel) {
  // The lambda takes copies of `path` and `cancel`, because the task goes on after this function
  // has returned. The file's appearance is the loop's one way out, so the script has to create it.
  base::GoRecovering(
      [path, cancel] {
        while (!fs::exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cancel();
      },
      nullptr);
}

TEST(RunnerTest, ExitCodesAndSignals) {
  Tree t;
  struct Row {
    std::string script;
    FSMode mode;
    int code;
  };
  // A death by signal is reported as 128 plus the signal number: 128 + 9 = 137 for KILL and 128 +
  // 15 = 143 for TERM. `$$` is the shell's own pid, so it is the root process that dies here and
  // not a child of it.
  std::vector<Row> rows = {
      {"exit 3", FSMode::kFullAccess, 3},
      {"kill -KILL $$", FSMode::kFullAccess, 137},
      {"kill -TERM $$", FSMode::kFullAccess, 143},
  };
  if (testutil::SandboxUnavailable().empty()) {
    // The sandbox puts further processes between Run and the shell, and the codes must come
    // through them unchanged.
    rows.push_back({"exit 3", FSMode::kWorkspaceWrite, 3});
    rows.push_back({"kill -TERM $$", FSMode::kWorkspaceWrite, 143});
    rows.push_back({"kill -KILL $$", FSMode::kWorkspaceWrite, 137});
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.script + " mode " + std::to_string(static_cast<int>(row.mode)));
    auto [res, err] = sandboxruntime::Run(base::Context::Background(), ShPlan(t.root(), row.script, row.mode));
    // A non-zero exit or a death by signal is a result and not an error, so `err` stays empty in
    // each row.
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(res.exit_code, row.code);
    EXPECT_FALSE(res.timed_out);
    EXPECT_EQ(res.sandbox_type, row.mode == FSMode::kFullAccess ? SandboxType::kNone : SandboxType::kMacOSSeatbelt);
  }
}

// Holds the exit-wait task up after it has reported the child's exit.
void HoldAfterExitReported(std::string_view name) {
  // Other failpoints pass through without delay. The 300 ms keep the task alive well past the
  // moment Run can return, which is the window the next test measures in.
  if (name == "sandbox.run.exit_reported") std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// Nothing of a child outlives the Run that started it, not even while a
// task of that Run is still winding down: a caller counting its
// descriptors right after sees what it had before.
TEST(RunnerTest, AReturnedRunHoldsNoDescriptorOfItsChild) {
  Tree t;
  // Comes before the first count, so that a descriptor the observer keeps for itself is in both
  // counts and is not taken for one left by Run.
  platform::process::StartExitObserver();
  const size_t before = proc_audit::OpenDescriptors();
  base::SetFailpointHook(&HoldAfterExitReported);
  auto [res, err] = sandboxruntime::Run(base::Context::Background(), ShPlan(t.root(), "exit 0"));
  // Counted at once, while the held-up task may still be asleep; a later count could miss a
  // descriptor that the task closes as it ends.
  const size_t after = proc_audit::OpenDescriptors();
  // Cleared before the assertions, since a failed ASSERT leaves the test and would leave the hook
  // installed for later tests.
  base::SetFailpointHook(nullptr);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(res.exit_code, 0);
  EXPECT_EQ(after, before);
}

TEST(RunnerTest, TimeoutEscalatesToKill) {
  Tree t;
  proc_audit::Audit audit;
  // An ignored signal stays ignored across exec, so `sleep` inherits the shell's deaf ear to
  // SIGTERM and neither of them ends on it. The echo shows that output from before the time-out is
  // kept.
  Plan p = ShPlan(t.root(), "trap '' TERM; echo started; sleep 100");
  // The lower bound checked below is 3 s: 1 s up to the time-out and at least 2 s of grace before
  // the kill.
  p.timeout = std::chrono::seconds(1);
  auto start = std::chrono::steady_clock::now();
  auto [res, err] = sandboxruntime::Run(base::Context::Background(), p);
  ASSERT_FALSE(err) << err.text();
  // A time-out has its own code, 124, even though SIGKILL ended the command, which would otherwise
  // read as 137.
  EXPECT_EQ(res.exit_code, 124);
  EXPECT_TRUE(res.timed_out);
  EXPECT_EQ(res.stdout_text, "started\n");
  // The grace period is part of the outcome: SIGTERM is ignored, so only
  // the kill after the grace ends the command.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(audit.Leftovers(), "");
}

TEST(RunnerTest, OutputCapKillsAtOnce) {
  Tree t;
  // `yes` never ends by itself, so the run ends through the cap or the time-out, and the check of
  // timed_out below rules out the latter.
  Plan p = ShPlan(t.root(), "yes");
  p.max_output_bytes = 1024;
  auto [res, err] = sandboxruntime::Run(base::Context::Background(), p);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(res.stdout_text.size(), 1024u);
  EXPECT_EQ(res.stdout_text.substr(0, 4), "y\ny\n");
  EXPECT_TRUE(res.output_truncated);
  EXPECT_FALSE(res.timed_out);
  EXPECT_EQ(res.exit_code, 137);

  // Past the cap and ended by itself: its own code stays.
  p = ShPlan(t.root(), "head -c 4096 /dev/zero; exit 5");
  // The plan was built anew, which dropped the cap set before, so it is set again.
  p.max_output_bytes = 1024;
  auto [own, err2] = sandboxruntime::Run(base::Context::Background(), p);
  ASSERT_FALSE(err2) << err2.text();
  EXPECT_EQ(own.stdout_text.size(), 1024u);
  EXPECT_TRUE(own.output_truncated);
  // The command writes 4096 bytes against a cap of 1024, and the kill then races with the shell's
  // own `exit 5`. Either the shell gets there first and its 5 stays, or the kill does and the code
  // is 137.
  EXPECT_TRUE(own.exit_code == 5 || own.exit_code == 137) << own.exit_code;
}

// The capture keeps exactly what the command wrote, byte for byte, across
// the sizes where its buffer changes how it grows, below, at and above the
// cap.
TEST(RunnerTest, CaptureKeepsEveryByteAcrossBufferSizes) {
  Tree t;
  std::string data(3 << 20, '\0');
  // With `i * 7` alone the data would repeat every 256 bytes, and a lost or doubled block of that
  // size would go unseen. The term `i / 251` shifts the pattern: byte 0 is 0, while byte 256 is
  // (1792 + 1) % 256 = 1.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + i / 251) % 256);
  const std::string file = t.File("data.bin", data);
  struct Case {
    size_t written;
    int64_t cap;  // 0: the default
  };
  // The first three sizes lie just below, at and just above 65536. Writing 100000 bytes under a
  // cap of 100000 fills the cap without passing it, so the output must not count as truncated;
  // 3145728 bytes under a cap of 65636 keep 65636 and do count.
  for (Case c : {Case{65535, 0}, {65536, 0}, {65537, 0}, {3 << 20, 0}, {100000, 100000}, {3 << 20, 65536 + 100},
                 {3 << 20, (2 << 20) + 3}}) {
    SCOPED_TRACE(testing::Message() << c.written << " bytes, cap " << c.cap);
    // The relative name resolves because the command runs in the tree's root.
    Plan p = ShPlan(t.root(), "head -c " + std::to_string(c.written) + " data.bin");
    p.max_output_bytes = c.cap;
    auto [res, err] = sandboxruntime::Run(base::Context::Background(), p);
    ASSERT_FALSE(err) << err.text();
    // MaxOutputBytes() is asked rather than `c.cap`, because a cap of 0 stands for the default and
    // would give a kept size of 0 here.
    const size_t kept = std::min(c.written, static_cast<size_t>(p.MaxOutputBytes()));
    EXPECT_EQ(res.stdout_text.size(), kept);
    // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(res.stdout_text == std::string_view(data).substr(0, kept));
    EXPECT_EQ(res.output_truncated, c.written > kept);
    EXPECT_EQ(res.stderr_text, "");
  }
}

// A capture large enough to be faulted in ahead of its reads, ended by its
// cap, by cancellation or by its time-out while that goes on, keeps exactly
// the bytes written up to the end, and its outcome is that of the end.
TEST(RunnerTest, LargeCaptureEndedEarlyKeepsExactBytes) {
  Tree t;
  std::string data(24 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + i / 251) % 256);
  t.File("data.bin", data);
  const std::string ready = t.root() + "/ready";
  struct Case {
    const char* what;
    std::string script;
    int64_t cap;  // 0: the default
    std::chrono::seconds timeout;
    bool cancel_when_ready;
    size_t kept;
    bool truncated;
    const char* error_code;  // "": none
  };
  // For the cap, `cat` offers 25165824 bytes and 16777221 are kept, so the output is truncated.
  // The other two write 12582917 bytes under the default cap and must not be marked so. In the
  // cancellation case `touch` runs after `head` has ended, so by the time of the cancel every byte
  // has gone into the pipe and the full count can be demanded.
  const Case cases[] = {
      {"cap", "cat data.bin", (16 << 20) + 5, std::chrono::seconds(120), false, (16 << 20) + 5, true, ""},
      {"cancellation", "head -c 12582917 data.bin; touch ready; sleep 100", 0, std::chrono::seconds(120), true,
       12582917, false, "ContextCanceled"},
      // The time-out may come while the command still writes (a loaded
      // machine): then what it wrote by then is kept.
      {"time-out", "head -c 12582917 data.bin; sleep 100", 0, std::chrono::seconds(2), false, 12582917, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A marker left by an earlier case would let the watcher cancel before the command has written
    // its data.
    fs::remove(ready);
    Plan p = ShPlan(t.root(), c.script);
    p.max_output_bytes = c.cap;
    p.timeout = c.timeout;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Started before Run, which blocks until the command has ended.
    if (c.cancel_when_ready) CancelOnceExists(ready, cancel);
    auto [res, err] = sandboxruntime::Run(ctx, p);
    cancel();
    // Cancellation comes back as an error, while reaching the cap or the time-out does not; those
    // two show in output_truncated and timed_out.
    if (*c.error_code) {
      ASSERT_TRUE(err);
      EXPECT_EQ(SandboxError(err)->Code(), c.error_code);
    } else {
      ASSERT_FALSE(err) << err.text();
    }
    const bool timed = c.timeout == std::chrono::seconds(2);
    if (timed) {
      EXPECT_LE(res.stdout_text.size(), c.kept);
    } else {
      EXPECT_EQ(res.stdout_text.size(), c.kept);
    }
    // Compares against as many bytes as were kept, so a capture cut short by the time-out must
    // still be an exact prefix of the data.
    EXPECT_TRUE(res.stdout_text == std::string_view(data).substr(0, res.stdout_text.size()));
    EXPECT_EQ(res.output_truncated, c.truncated);
    EXPECT_EQ(res.timed_out, timed);
  }
}

// Under the sandbox too: bwrap ends as soon as the command does, while
// the PID namespace's init and the background child still live.
TEST(RunnerTest, ResidualProcessesAreNamedAndKilled) {
  Tree t;
  struct Row {
    FSMode mode;
    std::vector<std::string> names;  // in pid order, which a wrap of pids may turn
  };
  // The names carry their own quotes, as they appear quoted in the warning text.
  std::vector<Row> rows = {{FSMode::kFullAccess, {"\"sleep\""}}};
  if (testutil::SandboxUnavailable().empty())
    rows.push_back({FSMode::kWorkspaceWrite, {"\"bwrap\", \"sleep\"", "\"sleep\", \"bwrap\""}});
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.mode));
    proc_audit::Audit audit;
    // Between fork and exec the background child still bears the shell's name. The loop waits
    // until /proc shows it as `sleep`, because an earlier exit could put another name in the
    // warning.
    auto [res, err] = sandboxruntime::Run(
        base::Context::Background(),
        ShPlan(t.root(), "sleep 100 & until [ \"$(cat /proc/$!/comm)\" = sleep ]; do :; done; exit 0", row.mode));
    ASSERT_FALSE(err) << err.text();
    // The code is that of the root process; killing the leftovers does not change it.
    EXPECT_EQ(res.exit_code, 0);
    EXPECT_TRUE(res.system_warning.starts_with("Residual processes were still running after root process "))
        << res.system_warning;
    bool named = false;
    for (const auto& names : row.names)
      named = named || res.system_warning.ends_with(
                           "attempted to terminate them during cleanup, so background work may not have completed. "
                           "Residual process names: " + names + ".");
    EXPECT_TRUE(named) << res.system_warning;
    EXPECT_EQ(audit.Leftovers(), "");
  }
}

// `setsid` moves the sleeper into a session and group of its own, out of reach of a kill sent to
// the command's group, while it still holds the write end of stdout. The reader therefore gets no
// end of file when the shell exits.
TEST(RunnerTest, GrandchildOutsideTheGroupHoldingThePipe) {
  Tree t;
  const std::string pidfile = t.root() + "/pid";
  auto start = std::chrono::steady_clock::now();
  // `exec` keeps the pid, so the number that the inner shell writes is that of the later `sleep`.
  // The outer shell waits for a non-empty file, by which time the sleeper has already left its
  // group.
  auto [res, err] = sandboxruntime::Run(base::Context::Background(),
                        ShPlan(t.root(), "echo before; setsid sh -c 'echo $$ > " + pidfile + "; exec sleep 100' & "
                                         "while [ ! -s " + pidfile + " ]; do sleep 0.01; done; exit 0"));
  auto took = std::chrono::steady_clock::now() - start;
  std::string pid = testutil::ReadFile(pidfile);
  // The test ends the sleeper itself, and does so before the assertions, so that a failing one
  // does not leave it running.
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(res.exit_code, 0);
  EXPECT_EQ(res.stdout_text, "before\n");
  // The drain is cut off instead of waiting for the sleeper's 100 s.
  EXPECT_LT(took, std::chrono::seconds(60));
}

TEST(RunnerTest, Cancellation) {
  Tree t;
  {
    // A context canceled beforehand stops Run before there is a process, so the result keeps its
    // default values: exit code 0 and an unspecified sandbox type.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    auto [res, err] = sandboxruntime::Run(ctx, ShPlan(t.root(), "exit 0"));
    ASSERT_TRUE(err);
    EXPECT_EQ(SandboxError(err)->Code(), "ContextCanceled");
    EXPECT_EQ(SandboxError(err)->Message(), "context canceled before process start");
    EXPECT_EQ(res.exit_code, 0);
    EXPECT_EQ(res.sandbox_type, SandboxType::kUnspecified);
    EXPECT_EQ(errcode::Of(err), "SANDBOX_CONTEXT_CANCELED");
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    const std::string ready = t.root() + "/ready";
    CancelOnceExists(ready, cancel);
    // `echo go` comes before `touch`, so the output is already written when the cancel arrives and
    // has to be in the result.
    auto [res, err] = sandboxruntime::Run(ctx, ShPlan(t.root(), "echo go; touch " + ready + "; sleep 100"));
    ASSERT_TRUE(err);
    EXPECT_EQ(SandboxError(err)->Message(), "context canceled after process start");
    EXPECT_TRUE(base::Is(err, base::Canceled));
    // Here the result is filled in next to the error: 128 + 9 = 137 for the killed command, with
    // its output and sandbox type.
    EXPECT_EQ(res.exit_code, 137);
    EXPECT_EQ(res.stdout_text, "go\n");
    EXPECT_EQ(res.sandbox_type, SandboxType::kNone);
  }
}

TEST(RunnerTest, EnvironmentOfFullAccessAndSandbox) {
  Tree t;
  ScopedEnv marker("ORVEL_RUNNER_TEST", "inherited");
  auto [full, err] = sandboxruntime::Run(base::Context::Background(), ShPlan(t.root(), "echo $ORVEL_RUNNER_TEST:$ORVEL_SANDBOX:$(pwd)"));
  ASSERT_FALSE(err);
  // Nothing stands between the two colons because ORVEL_SANDBOX is not set in full access. The
  // path is compared in canonical form, since the temporary directory may be reached through a
  // link.
  EXPECT_EQ(full.stdout_text, "inherited::" + fs::canonical(t.root()).string() + "\n");
  Plan empty = ShPlan(t.root(), "env");
  // An empty list is not the same as no list: the plan above leaves `env` unset and inherits the
  // variable, while this one hands on nothing.
  empty.target.env = std::vector<std::string>{};
  auto [none, err2] = sandboxruntime::Run(base::Context::Background(), empty);
  ASSERT_FALSE(err2);
  // Looks for the marker alone rather than for empty output, because a shell may set variables of
  // its own.
  EXPECT_EQ(none.stdout_text.find("ORVEL_RUNNER_TEST"), std::string::npos);
  if (testutil::SandboxUnavailable().empty()) {
    auto [sb, err3] = sandboxruntime::Run(base::Context::Background(), ShPlan(t.root(), "echo $ORVEL_SANDBOX", FSMode::kWorkspaceWrite));
    ASSERT_FALSE(err3) << err3.text();
    EXPECT_EQ(sb.stdout_text, "seatbelt\n");
  }
}

// A sandboxed command line runs confined in the real working directory
// when the stand-in accepts it, and one it refuses still gets the
// stand-in's refusal, without running the command.
TEST(RunnerTest, SandboxCommandLinesAcceptedAndRefused) {
  SKIP_WITHOUT_SANDBOX();
  Tree t;
  const std::string w = t.Dir("w");
  const std::string marker = t.root() + "/ran";
  // Exit code 9 is the proof of confinement: the write to /etc fails and takes the `||` branch,
  // whereas a write that went through would end with 0. The directory is given through a link, and
  // `pwd` must still print the real one.
  Plan p = ShPlan(t.Link("via", w), "touch " + marker + "; pwd; (echo x > /etc/orvel-runner-test) 2>/dev/null || exit 9", FSMode::kWorkspaceWrite);
  // Goes through the steps one by one instead of calling Run, so that the finished command line
  // can be altered before RunCommand starts it.
  auto prepared = internal::PrepareForPlatform(internal::kPlatform, p);
  ASSERT_TRUE(prepared.ok()) << prepared.error().text();
  auto written = internal::CommandForSandbox(prepared.value());
  ASSERT_TRUE(written.ok()) << written.error().text();
  struct Row {
    std::string name;
    std::function<void(internal::CommandSpec&)> change;
    int code;
    std::string out, err_prefix;
  };
  const std::vector<Row> rows = {
      {"as written", [](internal::CommandSpec&) {}, 9, fs::canonical(w).string() + "\n", ""},
      {"rule it cannot enforce", [](internal::CommandSpec& c) { c.argv[2] += "(allow default)\n"; }, 71, "",
       "sandbox-exec: profile holds rules this sandbox cannot enforce\n"},
      {"parameter out of sequence",
       [](internal::CommandSpec& c) {
         // The prefix up to the digit is 17 characters long, so the replacement leaves `=` and the
         // path in place: `-DWRITABLE_ROOT_0=/x` becomes `-DWRITABLE_ROOT_7=/x`.
         for (auto& a : c.argv)
           if (a.starts_with("-DWRITABLE_ROOT_0=")) a.replace(0, 17, "-DWRITABLE_ROOT_7");
       },
       71, "", "sandbox-exec: parameter out of sequence \"WRITABLE_ROOT_7\"\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The first row creates the marker, which would make the refused rows look as if their command
    // had run.
    fs::remove(marker);
    // A copy, so that one row's change does not carry over into the next.
    internal::CommandSpec cmd = written.value();
    row.change(cmd);
    auto [res, err] = internal::RunCommand(base::Context::Background(), prepared.value(), cmd);
    // A refusal is an ordinary exit with code 71 and a message on stderr, so RunCommand reports no
    // error for it.
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(res.exit_code, row.code);
    EXPECT_EQ(res.stdout_text, row.out);
    EXPECT_TRUE(res.stderr_text.starts_with(row.err_prefix)) << res.stderr_text;
    EXPECT_EQ(fs::exists(marker), row.code != 71);
    EXPECT_EQ(res.sandbox_type, SandboxType::kMacOSSeatbelt);
  }
  EXPECT_FALSE(fs::exists("/etc/orvel-runner-test"));
}

TEST(RunnerTest, StartFailures) {
  Tree t;
  Plan p = ShPlan(t.root(), "");
  // Replaces the shell by a path that does not exist, so the start itself fails. With a shell in
  // front, the failure would be an ordinary exit code.
  p.target.argv = {t.root() + "/missing"};
  auto [res, err] = sandboxruntime::Run(base::Context::Background(), p);
  ASSERT_TRUE(err);
  EXPECT_EQ(SandboxError(err)->Code(), "SpawnFailed");
  EXPECT_EQ(SandboxError(err)->Message(), "process did not start");
  EXPECT_EQ(SandboxError(err)->Sandbox(), SandboxType::kNone);
}

// Fixture for StartProcess, which gets its standard files from the caller and hands back a process
// to wait for or close, where Run captures the output and returns once the command is done.
class ProcessTest : public ::testing::Test {
 protected:
  // Opens three separate files on each call, so a test can drop one of them without touching the
  // others.
  ProcessFiles NullFiles() {
    return {*platform::process::OpenFile("/dev/null", O_RDONLY), *platform::process::OpenFile("/dev/null", O_WRONLY),
            *platform::process::OpenFile("/dev/null", O_WRONLY)};
  }
  ProcessPlan ShProcess(const std::string& script, FSMode mode) {
    ProcessPlan p;
    p.target.argv = {"/bin/sh", "-c", script};
    p.dir = t_.root();
    p.policy.filesystem.mode = mode;
    if (mode == FSMode::kWorkspaceWrite) p.policy.filesystem.writable_roots = {t_.root()};
    return p;
  }
  Tree t_;
};

TEST_F(ProcessTest, RefusalsBeforeTheStart) {
  ProcessFiles files = NullFiles();
  // One missing file is enough for a refusal; the other two are still open.
  files.stderr_file.reset();
  auto r = StartProcess(base::Context::Background(), files, ShProcess("exit 0", FSMode::kFullAccess));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(SandboxError(r.error())->Message(), "standard files must not be nil");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  r = StartProcess(ctx, NullFiles(), ShProcess("exit 0", FSMode::kFullAccess));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(SandboxError(r.error())->Message(), "context canceled before process start");
}

TEST_F(ProcessTest, WaitTwiceAndRelease) {
  auto r = StartProcess(base::Context::Background(), NullFiles(), ShProcess("exit 7", FSMode::kFullAccess));
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto p = r.value();
  EXPECT_GT(p->PID(), 0);
  // Waiting for the exit must not use up the status, which the Wait calls below still have to
  // deliver.
  EXPECT_FALSE(p->WaitForExit());
  std::pair<subprocess::ExitStatus, base::Error> first, second;
  // Two waiters at the same time must both get the status, although the system hands out a child's
  // status just once.
  std::thread other([&] { second = p->Wait(); });
  first = p->Wait();
  // The join comes before `second` is read, since the other thread writes it.
  other.join();
  // Code 7 and signal 0, meaning the process exited by itself.
  EXPECT_EQ(first.first, (subprocess::ExitStatus{7, 0}));
  EXPECT_EQ(second.first, first.first);
  EXPECT_EQ(p->Wait().first, first.first);
  EXPECT_FALSE(p->ReleaseResources());
}

TEST_F(ProcessTest, CatUnderTheSupervisor) {
  for (FSMode mode : {FSMode::kFullAccess, FSMode::kWorkspaceWrite}) {
    if (mode == FSMode::kWorkspaceWrite && !testutil::SandboxUnavailable().empty()) continue;
    SCOPED_TRACE(static_cast<int>(mode));
    ProcessPlan plan = ShProcess("", mode);
    plan.target.argv = {"cat"};
    stdioproc::Spec spec;
    spec.argv = plan.target.argv;
    spec.dir = plan.dir;
    spec.stdin_stream.mode = subprocess::StreamMode::kPipe;
    spec.stdout_stream.mode = subprocess::StreamMode::kPipe;
    spec.stderr_stream.mode = subprocess::StreamMode::kNull;
    // The supervisor supplies the standard files and this callback puts them into StartProcess.
    // The plan is captured by value, so the callback does not depend on the loop's local variable.
    spec.start = [plan](const base::Context& ctx, const subprocess::ManagedSpec& ms)
        -> std::pair<std::shared_ptr<stdioproc::ManagedProcess>, base::Error> {
      auto p = StartProcess(ctx, {ms.stdin_file, ms.stdout_file, ms.stderr_file}, plan);
      if (!p.ok()) return {nullptr, p.error()};
      return {p.value(), {}};
    };
    auto proc = stdioproc::Process::Start(base::Context::Background(), spec);
    ASSERT_TRUE(proc.ok()) << proc.error().text();
    auto& sp = proc.value();
    ASSERT_FALSE(sp->Stdin()->Write("hello\n").err);
    // `cat` ends at the end of its input, so without this close the read loop below would never
    // finish.
    ASSERT_FALSE(sp->CloseStdin());
    std::string got;
    char buf[64];
    for (;;) {
      auto rr = sp->Stdout()->Read(buf, sizeof buf);
      // Appended before the error is looked at, so that bytes arriving together with the end of
      // the stream are not lost.
      got.append(buf, rr.n);
      if (rr.err) break;
    }
    EXPECT_EQ(got, "hello\n");
    auto [st, err] = sp->Wait(base::Context::Background());
    EXPECT_EQ(st, (subprocess::ExitStatus{0, 0}));
    // The supervisor's tasks drop their hold on the process just after
    // the end; wait for that, so nothing outlives the test.
    std::weak_ptr<stdioproc::Process> gone = sp;
    // `sp` refers to this same pointer, so the reset drops the test's own hold and `sp` must not
    // be used afterwards.
    proc.value().reset();
    // Gives up after 30000 rounds of 1 ms, about 30 s, so a hold that is never dropped fails the
    // test instead of hanging it.
    for (int i = 0; i < 30000 && !gone.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(gone.expired());
  }
}

TEST_F(ProcessTest, CloseLeavesNothingBehind) {
  for (FSMode mode : {FSMode::kFullAccess, FSMode::kWorkspaceWrite}) {
    if (mode == FSMode::kWorkspaceWrite && !testutil::SandboxUnavailable().empty()) continue;
    SCOPED_TRACE(static_cast<int>(mode));
    proc_audit::Audit audit;
    {
      auto r = StartProcess(base::Context::Background(), NullFiles(), ShProcess("sleep 100 & sleep 100", mode));
      ASSERT_TRUE(r.ok()) << r.error().text();
      // The pid serves as the group id as well. It is registered before Close, so that the
      // background `sleep` is looked for even after the shell is gone.
      audit.TrackGroup(r.value()->PID());
      EXPECT_FALSE(r.value()->Close());
      // Wait still works after Close and shows that SIGKILL was what ended the shell.
      auto [st, err] = r.value()->Wait();
      EXPECT_EQ(st.signal, SIGKILL);
    }
    // Checked outside the block, when the process object held by `r` has been released too.
    EXPECT_EQ(audit.Leftovers(), "");
  }
}

TEST(CheckTest, ReadyAndClean) {
  SKIP_WITHOUT_SANDBOX();
  Tree t;
  // Points temporary files at an empty tree, so anything the check leaves behind shows up in the
  // is_empty test at the end.
  ScopedEnv tmpdir("TMPDIR", t.root());
  CheckResult r = Check(base::Context::Background());
  EXPECT_TRUE(r.ready) << r.error;
  EXPECT_EQ(r.backend, "macos-seatbelt");
  EXPECT_EQ(r.error_code, "");
  EXPECT_TRUE(fs::is_empty(t.root()));
}

TEST(CheckTest, Failures) {
  Tree t;
  ScopedEnv tmpdir("TMPDIR", t.root());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  CheckResult c = Check(ctx);
  EXPECT_FALSE(c.ready);
  EXPECT_EQ(c.backend, "unspecified");
  EXPECT_EQ(c.error_code, "invalid_context");
  EXPECT_EQ(c.error, "sandbox check context is already canceled");

  // The path outlives this test, so it is kept here and set back below.
  const std::string saved = internal::SandboxExecPath();
  // This program can be started but refuses, which must be told apart from one that is not there:
  // the first gives probe_execution_failed, the second, set further down, seatbelt_unavailable.
  const std::string broken = t.File("bin/broken-sandbox-exec", "#!/bin/sh\necho refused >&2\nexit 71\n");
  // A script needs the execute bit to be started at all.
  fs::permissions(broken, fs::perms::owner_all);
  internal::SetSandboxExecPathForTest(broken);
  CheckResult b = Check(base::Context::Background());
  EXPECT_EQ(b.error_code, "probe_execution_failed");
  EXPECT_EQ(b.error, "sandbox probe did not complete successfully");
  EXPECT_EQ(b.backend, "macos-seatbelt");
  internal::SetSandboxExecPathForTest(t.root() + "/none");
  CheckResult m = Check(base::Context::Background());
  EXPECT_EQ(m.error_code, "seatbelt_unavailable");
  EXPECT_EQ(m.error, "macOS Seatbelt backend is unavailable");
  internal::SetSandboxExecPathForTest(saved);
  // Removes the test's own script first, so that whatever remains in the tree would come from
  // Check.
  fs::remove_all(t.root() + "/bin");
  EXPECT_TRUE(fs::is_empty(t.root()));
}

}  // namespace
}  // namespace orveldaemon::sandboxruntime
