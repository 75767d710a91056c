#include "orvel-daemon/internal/subprocess/managed.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <tuple>

#include "base/context.h"
#include "orvel-daemon/internal/subprocess/test_util.h"
#include "platform/signals.h"
#include "testing/proc_audit/proc_audit.h"

namespace orveldaemon::subprocess {
namespace {

using testutil::OutputFile;
using testutil::ShellSpec;
using testutil::SigchldGuard;

class ManagedTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(audit_.Leftovers(), ""); }

  ManagedProcess Start(const ManagedSpec& spec) {
    auto p = StartManaged(base::Context::Background(), spec);
    EXPECT_TRUE(p.ok()) << p.error().text();
    if (!p) return {};
    audit_.TrackGroup(p->PID());
    return *p;
  }

  // Children of this process that are still around (live or zombie).
  static int ChildCount() {
    int n = 0;
    auto procs = platform::process::ListProcesses();
    for (const auto& [pid, st] : *procs)
      if (st.ppid == getpid()) ++n;
    return n;
  }

  proc_audit::Audit audit_;
};

TEST_F(ManagedTest, ExitStatusOfRealChildren) {
  struct Case {
    const char* script;
    ExitStatus want;
  } cases[] = {
      {"exit 0", {0, 0}},
      {"exit 3", {3, 0}},
      {"kill -9 $$", {-1, 9}},
      {"kill -TERM $$", {-1, 15}},
  };
  for (const Case& c : cases) {
    ManagedProcess p = Start(ShellSpec(c.script));
    auto [status, err] = p.Wait();
    EXPECT_EQ(status, c.want) << c.script;
    EXPECT_FALSE(err) << c.script << ": " << err.text();
    // Wait runs once: a second call gives the recorded results.
    EXPECT_EQ(p.Wait().first, c.want);
  }
}

TEST_F(ManagedTest, ExitStatusOfWaitStatuses) {
  EXPECT_EQ(ExitStatusOf(3 << 8), (ExitStatus{3, 0}));
  EXPECT_EQ(ExitStatusOf(9), (ExitStatus{-1, 9}));
  EXPECT_EQ(ExitStatusOf(11 | 0x80), (ExitStatus{-1, 11}));
  EXPECT_EQ(ExitStatusOf(0x137f), (ExitStatus{-1, 0}));  // stopped
  EXPECT_EQ(ExitStatusOf(std::nullopt), (ExitStatus{-1, 0}));
}

TEST_F(ManagedTest, RootInNewSessionAndGroup) {
  OutputFile out;
  ManagedProcess p = Start(ShellSpec("cat /proc/$$/stat", out.file()));
  ASSERT_FALSE(p.Wait().second);
  auto st = platform::process::ParseStatLine(out.Contents());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->pgrp, p.PID());
}

TEST_F(ManagedTest, BackgroundChildOutlivesRootUntilWait) {
  ManagedProcess p = Start(ShellSpec("sleep 100 & exit 0"));
  ASSERT_FALSE(p.WaitForExit());
  auto [running, err] = p.HasRunningProcesses();
  EXPECT_TRUE(running);
  EXPECT_FALSE(err);
  // The background child is named "sh" until it has exec'd sleep.
  std::vector<std::string> names;
  base::Error names_err;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    std::tie(names, names_err) = p.ResidualProcessNames();
  } while (names != std::vector<std::string>{"sleep"} && !names_err && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(names, std::vector<std::string>{"sleep"});
  EXPECT_FALSE(names_err);
  // Wait kills the background child before it reaps the root.
  auto [status, wait_err] = p.Wait();
  EXPECT_EQ(status, (ExitStatus{0, 0}));
  EXPECT_FALSE(wait_err);
  auto [after, after_err] = p.HasRunningProcesses();
  EXPECT_FALSE(after);  // answered from the close, without a listing
  EXPECT_FALSE(after_err);
}

TEST_F(ManagedTest, ResidualNamesAtMostFourNeverTheRoot) {
  ManagedProcess p = Start(ShellSpec("for i in 1 2 3 4 5 6; do sleep 100 & done; wait"));
  // The root (sh) is never named; six sleeps, four names. Each background
  // child is named "sh" until it has exec'd sleep.
  const std::vector<std::string> want(4, "sleep");
  std::vector<std::string> names;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (names != want && std::chrono::steady_clock::now() < deadline) {
    names = p.ResidualProcessNames().first;
  }
  EXPECT_EQ(names, want);
  EXPECT_TRUE(p.HasRunningProcesses().first);
  EXPECT_FALSE(p.Close());
  EXPECT_EQ(p.Wait().first, (ExitStatus{-1, 9}));
}

TEST_F(ManagedTest, SigchldIgnoredBeforeStartIsRefused) {
  SigchldGuard guard;
  SigchldGuard::Ignore();
  int before = ChildCount();
  auto p = StartManaged(base::Context::Background(), ShellSpec("exit 0"));
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(base::Is(p.error(), ErrManagedProcessUnsupported));
  EXPECT_EQ(p.error().text(), "subprocess: managed processes are unsupported on this platform: SIGCHLD is ignored");
  EXPECT_EQ(ChildCount(), before);
}

TEST_F(ManagedTest, SigchldNoCldWaitCountsAsIgnored) {
  SigchldGuard guard;
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sa.sa_flags = SA_NOCLDWAIT;
  sigaction(SIGCHLD, &sa, nullptr);
  auto p = StartManaged(base::Context::Background(), ShellSpec("exit 0"));
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(base::Is(p.error(), ErrManagedProcessUnsupported));
}

TEST_F(ManagedTest, SigchldIgnoredWhileRunningLosesTheIdentity) {
  SigchldGuard guard;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  auto write_end = std::make_shared<File>(fds[1]);
  ManagedSpec spec = ShellSpec("exec cat");
  spec.stdin_file = std::make_shared<File>(fds[0]);
  ManagedProcess p = Start(spec);
  spec.stdin_file->Close();
  SigchldGuard::Ignore();
  write_end->Close();  // cat ends; the kernel reaps it by itself

  base::Error exit_err = p.WaitForExit();
  EXPECT_EQ(exit_err.text(), "subprocess: managed root identity was lost: SIGCHLD is ignored");
  EXPECT_TRUE(base::Is(exit_err, ErrManagedRootIdentityLost));
  auto bg = base::Context::Background();
  EXPECT_EQ(p.Terminate(bg), ErrManagedRootIdentityLost);
  EXPECT_EQ(p.Kill(bg), ErrManagedRootIdentityLost);
  auto [running, err] = p.HasRunningProcesses();
  EXPECT_TRUE(running);
  EXPECT_EQ(err.text(), "subprocess: managed root identity was lost; process-group state is uncertain");
  EXPECT_TRUE(base::Is(err, ErrManagedRootIdentityLost));
  auto [names, names_err] = p.ResidualProcessNames();
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(names_err.text(), err.text());
  EXPECT_EQ(p.Close(), ErrManagedRootIdentityLost);
  auto [status, wait_err] = p.Wait();
  EXPECT_EQ(status, (ExitStatus{-1, 0}));
  EXPECT_NE(wait_err.text().find("subprocess: managed root identity was lost: SIGCHLD is ignored\n"
                                 "subprocess: managed root identity was lost\n"),
            std::string::npos)
      << wait_err.text();
}

TEST_F(ManagedTest, TerminateWithEndedContextSendsNothing) {
  ManagedProcess p = Start(ShellSpec("exec sleep 100"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::Error err = p.Terminate(ctx);
  EXPECT_EQ(err.text(), "subprocess: operation canceled: context canceled");
  EXPECT_TRUE(base::Is(err, base::Canceled));
  EXPECT_TRUE(base::Is(p.Kill(ctx), base::Canceled));
  EXPECT_TRUE(p.HasRunningProcesses().first);
  EXPECT_FALSE(p.Close());
  EXPECT_EQ(p.Wait().first, (ExitStatus{-1, 9}));
}

TEST_F(ManagedTest, SignalsAfterCloseSendNothing) {
  ManagedProcess p = Start(ShellSpec("exec sleep 100"));
  EXPECT_FALSE(p.Close());
  EXPECT_FALSE(p.Terminate(base::Context::Background()));
  EXPECT_FALSE(p.Kill(base::Context::Background()));
  EXPECT_FALSE(p.HasRunningProcesses().first);
  EXPECT_EQ(p.Wait().first, (ExitStatus{-1, 9}));
  EXPECT_FALSE(p.Close());  // after Wait: the recorded result
}

TEST_F(ManagedTest, ChildUnderShutdownSignalsDiesOfSigterm) {
  sigset_t saved;
  pthread_sigmask(SIG_BLOCK, nullptr, &saved);
  {
    platform::ShutdownSignals signals;  // blocks SIGINT and SIGTERM here
    ManagedProcess p = Start(ShellSpec("exec sleep 100"));
    ASSERT_FALSE(p.Terminate(base::Context::Background()));
    EXPECT_EQ(p.Wait().first, (ExitStatus{-1, SIGTERM}));
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

TEST_F(ManagedTest, Environment) {
  setenv("ORVEL_MANAGED_TEST_MARK", "from-daemon", 1);
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> env;
    const char* want;
  } cases[] = {
      {"absent: the daemon's own", std::nullopt, "[from-daemon]\n"},
      {"empty: none", std::vector<std::string>{}, "[]\n"},
      {"given", std::vector<std::string>{"ORVEL_MANAGED_TEST_MARK=given"}, "[given]\n"},
  };
  for (const Case& c : cases) {
    OutputFile out;
    ManagedSpec spec = ShellSpec("echo \"[$ORVEL_MANAGED_TEST_MARK]\"", out.file());
    spec.env = c.env;
    ManagedProcess p = Start(spec);
    EXPECT_FALSE(p.Wait().second);
    EXPECT_EQ(out.Contents(), c.want) << c.name;
  }
  unsetenv("ORVEL_MANAGED_TEST_MARK");
}

TEST_F(ManagedTest, WorkingDirectoryAndOnlyThreeDescriptors) {
  OutputFile out;
  int leaked = open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(leaked, 3);
  ManagedSpec spec = ShellSpec(fmt::format("pwd; [ -e /proc/$$/fd/{} ] && echo leaked || echo closed", leaked), out.file());
  spec.dir = "/usr";
  ManagedProcess p = Start(spec);
  EXPECT_FALSE(p.Wait().second);
  close(leaked);
  EXPECT_EQ(out.Contents(), "/usr\nclosed\n");
}

TEST_F(ManagedTest, StartRefusals) {
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto with = [](auto change) {
    ManagedSpec spec = ShellSpec("exit 0");
    change(spec);
    return spec;
  };
  struct Case {
    ManagedSpec spec;
    base::Context ctx;
    const char* want;
  } cases[] = {
      {with([](ManagedSpec&) {}), ended, "subprocess: start canceled: context canceled"},
      {with([](ManagedSpec& s) { s.argv.clear(); }), base::Context::Background(),
       "subprocess: managed argv[0] is required"},
      {with([](ManagedSpec& s) { s.argv = {"", "-c", "exit 0"}; }), base::Context::Background(),
       "subprocess: managed argv[0] is required"},
      {with([](ManagedSpec& s) { s.argv[2] = std::string("ex\0it", 5); }), base::Context::Background(),
       "subprocess: managed argv contains NUL"},
      {with([](ManagedSpec& s) { s.dir = std::string("/\0", 2); }), base::Context::Background(),
       "subprocess: managed working directory contains NUL"},
      {with([](ManagedSpec& s) { s.env = std::vector<std::string>{std::string("A=\0", 3)}; }),
       base::Context::Background(), "subprocess: managed environment contains NUL"},
      {with([](ManagedSpec& s) { s.windows_command_line = std::string("a\0", 2); }), base::Context::Background(),
       "subprocess: managed Windows command line contains NUL"},
      {with([](ManagedSpec& s) { s.stderr_file = nullptr; }), base::Context::Background(),
       "subprocess: managed standard files are required"},
      {with([](ManagedSpec& s) { s.linux_extra_files = {File::Std(0)}; }), base::Context::Background(),
       "subprocess: managed Linux extra files are unsupported on this platform"},
      {with([](ManagedSpec& s) { s.windows_restricted_token = true; }), base::Context::Background(),
       "subprocess: managed Windows restricted token is unsupported on this platform"},
      {with([](ManagedSpec& s) { s.windows_command_line = "cmd"; }), base::Context::Background(),
       "subprocess: managed Windows command line is unsupported on this platform"},
  };
  int before = ChildCount();
  for (const Case& c : cases) {
    auto p = StartManaged(c.ctx, c.spec);
    ASSERT_FALSE(p.ok()) << c.want;
    EXPECT_EQ(p.error().text(), c.want);
  }
  auto missing = StartManaged(base::Context::Background(),
                              with([](ManagedSpec& s) { s.argv = {"orvel-no-such-program-here"}; }));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(base::ErrnoOf(missing.error()), ENOENT);
  EXPECT_EQ(ChildCount(), before);
}

TEST_F(ManagedTest, StartCopiesTheSpec) {
  OutputFile out;
  ManagedSpec spec = ShellSpec("echo \"$0\"", out.file());
  spec.argv.push_back("first");
  auto p = StartManaged(base::Context::Background(), spec);
  ASSERT_TRUE(p.ok());
  audit_.TrackGroup(p->PID());
  spec.argv[3] = "changed";
  EXPECT_FALSE(p->Wait().second);
  EXPECT_EQ(out.Contents(), "first\n");
}

TEST_F(ManagedTest, AbsentHandleAnswersAtOnce) {
  ManagedProcess none;
  auto bg = base::Context::Background();
  EXPECT_EQ(none.PID(), 0);
  EXPECT_EQ(none.WaitForExit(), ErrNilManagedProcess);
  EXPECT_EQ(none.Terminate(bg), ErrNilManagedProcess);
  EXPECT_EQ(none.Kill(bg), ErrNilManagedProcess);
  EXPECT_EQ(none.Wait(), (std::pair<ExitStatus, base::Error>{{-1, 0}, ErrNilManagedProcess}));
  EXPECT_EQ(none.HasRunningProcesses(), (std::pair<bool, base::Error>{true, ErrNilManagedProcess}));
  EXPECT_EQ(none.ResidualProcessNames().second, ErrNilManagedProcess);
  EXPECT_FALSE(none.Close());
  EXPECT_EQ(ErrNilManagedProcess.text(), "subprocess: nil managed process");
}

}  // namespace
}  // namespace orveldaemon::subprocess
