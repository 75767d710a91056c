/*
 * Runs real shell commands to check group setup, cancellation, and kills before and after reaping.
 * The fixture starts most of the children and registers their groups with an audit, which is asked
 * for leftovers after each test, so a kill that misses a group member shows up there. Tests must
 * reap what they start through Wait. Expected statuses pair an exit code with a signal number.
 */
#include "orvel-daemon/internal/subprocess/command.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "orvel-daemon/internal/subprocess/test_util.h"
#include "testing/proc_audit/proc_audit.h"

namespace orveldaemon::subprocess {
namespace {

class CommandTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(audit_.Leftovers(), ""); }

  // A started shell script, its group tracked by the audit.
  std::unique_ptr<Command> Started(const std::string& script, bool configure = true,
                                   std::optional<base::Context> ctx = std::nullopt) {
    std::vector<std::string> argv{"sh", "-c", script};
    auto cmd = ctx ? std::make_unique<Command>(*ctx, argv) : std::make_unique<Command>(argv);
    if (configure) Configure(cmd.get());
    // An Error converts to true when it holds a failure, so EXPECT_FALSE means the start
    // succeeded.
    EXPECT_FALSE(cmd->Start());
    audit_.TrackGroup(cmd->pid());
    return cmd;
  }

  // Reads the group from the process listing; -1 means the pid was not listed, which can never
  // equal a real pid in the comparisons below.
  static pid_t GroupOf(pid_t pid) {
    auto procs = platform::process::ListProcesses();
    for (const auto& [p, st] : *procs)
      if (p == pid) return st.pgrp;
    return -1;
  }

  proc_audit::Audit audit_;
};

TEST_F(CommandTest, ConfigureMakesTheRootOfAGroup) {
  // exec replaces the shell, so the pid belongs to the sleep itself and the group has a single
  // member.
  auto grouped = Started("exec sleep 100");
  EXPECT_EQ(GroupOf(grouped->pid()), grouped->pid());
  EXPECT_FALSE(grouped->attr->setsid);
  EXPECT_TRUE(grouped->attr->setpgid);

  auto session = std::make_unique<Command>(std::vector<std::string>{"sleep", "100"});
  session->attr = ProcAttr{.setsid = true};
  Configure(session.get());
  EXPECT_FALSE(session->attr->setpgid);  // the session brings its group
  ASSERT_FALSE(session->Start());
  audit_.TrackGroup(session->pid());
  EXPECT_EQ(GroupOf(session->pid()), session->pid());

  for (Command* c : {grouped.get(), session.get()}) {
    EXPECT_FALSE(KillConfigured(c));
    // SIGKILL gives wait status 9: its low seven bits are 9, so the code is -1 and the signal 9.
    EXPECT_EQ(ExitStatusOf(*c->Wait()), (ExitStatus{-1, 9}));
  }
  Configure(nullptr);  // nothing to do
}

TEST_F(CommandTest, CancelKillsTheWholeGroup) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The shell stays in wait while its background sleep runs, which puts two processes in the
  // group; killing just the shell would leave the sleep behind.
  auto cmd = Started("sleep 100 & wait", true, ctx);
  cancel();
  EXPECT_EQ(ExitStatusOf(*cmd->Wait()), (ExitStatus{-1, 9}));
  // The background sleep went with the group (checked by the audit).
}

TEST_F(CommandTest, CancelAfterTheExitKillsNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  int runs = 0;
  auto cmd = std::make_unique<Command>(ctx, std::vector<std::string>{"true"});
  cmd->cancel = [&] {
    ++runs;
    return base::Error();
  };
  ASSERT_FALSE(cmd->Start());
  // Waits on the watch, not on Wait, so the process has exited but reaped_ is still false. That
  // exercises the exited() half of the callback's check.
  ASSERT_FALSE(cmd->exit_watch()->exited().Wait(base::Context::Background()));
  cancel();  // exited, not yet reaped: the hook stays quiet
  EXPECT_EQ(ExitStatusOf(*cmd->Wait()), (ExitStatus{0, 0}));
  EXPECT_EQ(runs, 0);
}

TEST_F(CommandTest, CancelHookFallsBackToThePreviousOne) {
  auto cmd = std::make_unique<Command>(std::vector<std::string>{"true"});
  int previous_runs = 0;
  cmd->cancel = [&] {
    ++previous_runs;
    return base::NewError("previous");
  };
  // Configure wraps only a hook that is already set, so the assignment has to come first.
  Configure(cmd.get());
  // Not started: the group kill fails, so the previous hook decides.
  EXPECT_EQ(cmd->cancel().text(), "previous");
  EXPECT_EQ(previous_runs, 1);
}

TEST_F(CommandTest, KillConfigured) {
  Command never({"true"});
  EXPECT_EQ(KillConfigured(&never).text(), "subprocess: command has not started");
  EXPECT_EQ(KillConfigured(nullptr).text(), "subprocess: command has not started");

  // Not configured: it leads no group, so the group signal fails, but the
  // process kill goes through.
  auto plain = Started("exec sleep 100", false);
  // Without setpgid or setsid the child inherits the group of the test process.
  EXPECT_NE(GroupOf(plain->pid()), plain->pid());
  EXPECT_FALSE(KillConfigured(plain.get()));
  EXPECT_EQ(ExitStatusOf(*plain->Wait()), (ExitStatus{-1, 9}));

  // Reaped, its group gone: both failures, joined.
  auto done = Started("exit 0");
  ASSERT_TRUE(done->Wait().ok());
  base::Error err = KillConfigured(done.get());
  ASSERT_TRUE(err);
  // The group signal supplies ESRCH and the process kill supplies ErrProcessDone; both must be
  // found inside the joined error.
  EXPECT_EQ(base::ErrnoOf(err), ESRCH);
  EXPECT_TRUE(base::Is(err, ErrProcessDone));
}

TEST_F(CommandTest, Tree) {
  EXPECT_EQ(KillTree(nullptr, base::Context::Background()).text(), "subprocess: nil process tree");
  EXPECT_FALSE(CloseTree(nullptr));

  Command never({"true"});
  auto unstarted = NewTree(&never);
  EXPECT_EQ(unstarted->Kill(base::Context::Background()).text(), "subprocess: command has not started");

  auto cmd = Started("sleep 100 & wait");
  auto tree = NewTree(cmd.get());
  EXPECT_FALSE(tree->Kill(base::Context::Background()));
  // The root is not reaped yet, so its pid still names the group and a second signal finds a
  // target even if the members have already died.
  EXPECT_FALSE(tree->Kill(base::Context::Background()));  // signals again
  EXPECT_EQ(ExitStatusOf(*cmd->Wait()), (ExitStatus{-1, 9}));
  EXPECT_FALSE(tree->Close());
  EXPECT_EQ(tree->Kill(base::Context::Background()).text(), "subprocess: process tree is closed");
  // Closing twice is allowed; it only sets the flag again.
  EXPECT_FALSE(tree->Close());

  // Reaped, and it was the group's only member: the group signal fails.
  auto alone = Started("exit 0");
  ASSERT_TRUE(alone->Wait().ok());
  auto gone = NewTree(alone.get());
  base::Error err = gone->Kill(base::Context::Background());
  EXPECT_EQ(base::ErrnoOf(err), ESRCH);
  EXPECT_TRUE(base::Is(err, ErrProcessDone));
}
TEST_F(CommandTest, KillAfterReapNeverSignalsAReusedPid) {
  auto cmd = Started("exit 0");
  ASSERT_TRUE(cmd->Wait().ok());
  // reaped_ makes Kill return before it touches the watch, so the number may already belong to
  // another process without harm.
  EXPECT_EQ(cmd->Kill(), ErrProcessDone);
}

}  // namespace
}  // namespace orveldaemon::subprocess
