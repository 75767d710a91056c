/*
 * Exercises the process layer against real children, mostly short sh scripts, and compares what
 * the kernel shows with what the calls return. The longest test follows one child from spawn
 * through listing, killing and the exit watch to the reap, and that order matters because the
 * unreaped root keeps its pid and group id reserved. Pipes carry output back, and a reader sees
 * the end only after the test closes its own write end. Errors convert to true when set, so
 * EXPECT_FALSE on a call means it succeeded.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/io.h"
#include "testing/proc_audit/proc_audit.h"

namespace platform::process {
namespace {

TEST(ParseStatLineTest, Fields) {
  struct Case {
    const char* line;
    // nullopt marks a line the parser must reject, while an empty string is a valid name, as in "8
    // () X 1 8".
    std::optional<std::string> comm;
    char state;
    pid_t ppid, pgrp;
  } cases[] = {
      {"42 (sleep) S 1 42 42 0 -1", "sleep", 'S', 1, 42},
      // The name runs to the last ')' and may hold spaces and parentheses.
      {"7 (a) b (c) Z 3 9 9", "a) b (c", 'Z', 3, 9},
      {"8 () X 1 8", "", 'X', 1, 8},
      {"9 (cut", std::nullopt, 0, 0, 0},
      {"9 (x) S 1", std::nullopt, 0, 0, 0},
      {"9 (x) S 1 abc", std::nullopt, 0, 0, 0},
  };
  for (const Case& c : cases) {
    auto st = ParseStatLine(c.line);
    ASSERT_EQ(st.has_value(), c.comm.has_value()) << c.line;
    // The assertion above has matched both sides, so past this point c.comm holds a value.
    if (!st) continue;
    EXPECT_EQ(st->comm, *c.comm);
    EXPECT_EQ(st->state, c.state);
    EXPECT_EQ(st->ppid, c.ppid);
    EXPECT_EQ(st->pgrp, c.pgrp);
  }
}

// Spawns sh -c script in a new session with out as its stdout.
pid_t SpawnShell(const std::string& script, int out) {
  SpawnRequest req;
  req.argv = {"sh", "-c", script};
  req.stdio = {0, out, 2};
  // As session leader the shell's pid is also its group id, so callers can pass it to ListGroup or
  // negate it for a group kill.
  req.new_session = true;
  auto pid = Spawn(req);
  EXPECT_TRUE(pid.ok()) << pid.error().text();
  return pid.value_or(-1);
}

// Reads until end of file or an error, so it blocks while any process still holds the write end.
std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  return out;
}

TEST(SpawnTest, ExitSeenBeforeReapAndGroupListed) {
  proc_audit::Audit audit;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // The exec turns the shell itself into sleep 101 under the same pid, leaving two members: this
  // root and the background sleep.
  pid_t pid = SpawnShell("sleep 100 & echo started; exec sleep 101", fds[1]);
  close(fds[1]);
  char b[8];
  ASSERT_GT(read(fds[0], b, sizeof b), 0);  // the background sleep exists
  auto watch = ExitWatch::Open(pid);
  ASSERT_TRUE(watch.ok());
  auto names = ListGroup(pid, 4, -1);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names->size(), 2u);
  // The background child is named "sh" until it has exec'd sleep.
  base::Result<std::vector<std::string>> others = std::vector<std::string>{};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    others = ListGroup(pid, 4, pid);
    ASSERT_TRUE(others.ok());
  } while (*others != std::vector<std::string>{"sleep"} && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(*others, std::vector<std::string>{"sleep"});
  EXPECT_FALSE((*watch)->exited().Fired());

  // A positive pid hits the root alone, so the background sleep survives to be listed below.
  ASSERT_FALSE(SendSignal(pid, SIGKILL));
  ASSERT_FALSE((*watch)->exited().Wait(base::Context::Background()));
  // Exited, not reaped: the root is a zombie and is no longer listed.
  EXPECT_EQ(ListGroup(pid, 4, -1).value_or({}), std::vector<std::string>{"sleep"});
  // Signal 0 only checks that the target exists, and a zombie still does.
  EXPECT_FALSE((*watch)->Signal(0));
  // Must precede the reap: the zombie root still pins the group id, so -pid cannot name a
  // stranger's group.
  ASSERT_FALSE(SendSignal(-pid, SIGKILL));
  auto status = Reap(pid);
  ASSERT_TRUE(status.ok());
  // Death by signal is stored unshifted, so the status is plain 9, not 9 << 8.
  EXPECT_EQ(*status, SIGKILL);
  EXPECT_EQ(base::ErrnoOf((*watch)->Signal(0)), ESRCH);
  EXPECT_EQ(base::ErrnoOf(Reap(pid).error()), ECHILD);
  close(fds[0]);
  watch->reset();
  audit.TrackGroup(pid);
  EXPECT_EQ(audit.Leftovers(), "");
}

TEST(SpawnTest, ChildGetsCleanSignalStateAndSwappedDescriptors) {
  proc_audit::Audit audit;
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // A child would inherit this mask through exec, so without a reset in Spawn, SIGTERM (15) would
  // show up as bit 0x4000 in SigBlk.
  pthread_sigmask(SIG_BLOCK, &block, &saved);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // stdout and stderr both the pipe, stdin taken from descriptor 1's slot.
  SpawnRequest req;
  req.argv = {"sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status | cut -f2; echo to-err >&2"};
  req.stdio = {0, fds[1], fds[1]};
  auto pid = Spawn(req);
  // Restored before the assertion, which may return early and would leave SIGTERM blocked for
  // later tests.
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ASSERT_TRUE(pid.ok());
  close(fds[1]);
  std::string out = ReadAll(fds[0]);
  close(fds[0]);
  EXPECT_EQ(*Reap(*pid), 0);
  // Signals 1 to 31 only: glibc keeps its internal realtime ones as they are.
  unsigned long long blocked = 0, ignored = 0;
  char tail[16] = {};
  ASSERT_EQ(sscanf(out.c_str(), "%llx %llx %15s", &blocked, &ignored, tail), 3) << out;
  // Signal N is bit N-1, so the mask keeps bits 0 to 30.
  EXPECT_EQ(blocked & 0x7fffffffULL, 0u);
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u);
  EXPECT_STREQ(tail, "to-err");
  EXPECT_EQ(audit.Leftovers(), "");
}

TEST(SpawnTest, Failures) {
  SpawnRequest req;
  req.argv = {"orvel-no-such-program"};
  EXPECT_EQ(base::ErrnoOf(Spawn(req).error()), ENOENT);
  req.argv = {"true"};
  // The program itself exists, so ENOENT here can only come from the directory.
  req.dir = "/no/such/dir";
  EXPECT_EQ(base::ErrnoOf(Spawn(req).error()), ENOENT);
  EXPECT_EQ(base::ErrnoOf(ExitWatch::Open(0x3fffffff).error()), ESRCH);
}

TEST(FileTest, ClosesOnceAndNeverTheStandardOnes) {
  auto f = OpenFile("/dev/null", O_RDONLY);
  ASSERT_TRUE(f.ok());
  EXPECT_FALSE((*f)->Close());
  // A second close must not reach the kernel, where the number may by then belong to another file.
  EXPECT_EQ((*f)->Close(), base::ErrClosed);
  EXPECT_EQ((*f)->fd(), -1);
  EXPECT_FALSE(File::Std(1)->Close());
  EXPECT_EQ(File::Std(1)->fd(), 1);
}

TEST(CombinedOutputTest, OutputStatusAndCancellation) {
  auto ctx = base::Context::Background();
  auto both = CombinedOutput(ctx, {.argv = {"sh", "-c", "echo out; echo err >&2"}});
  ASSERT_TRUE(both.ok()) << both.error().text();
  EXPECT_EQ("out\nerr\n", *both);

  auto failed = CombinedOutput(ctx, {.argv = {"sh", "-c", "echo no; exit 3"}});
  ASSERT_FALSE(failed.ok());
  auto* exit = base::As<ExitStatusError>(failed.error());
  ASSERT_NE(nullptr, exit);
  // An exit code sits in the second byte: 3 << 8 is 768.
  EXPECT_EQ(3 << 8, exit->status());
  EXPECT_EQ("exit status 3", failed.error().text());

  EXPECT_FALSE(CombinedOutput(ctx, {.argv = {"/nonexistent/program"}}).ok());

  char dir[] = "/tmp/orvel-output-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string mark = std::string(dir) + "/started";
  auto [cctx, cancel] = base::WithCancel(ctx);
  // Cancels once the marker shows the script is running, or after roughly 60 seconds of 1 ms
  // polls, so the call under test is not left waiting for the full sleep.
  std::thread canceller([&, cancel = cancel] {
    for (int i = 0; i < 60000 && ::access(mark.c_str(), F_OK) != 0; ++i) ::usleep(1000);
    cancel();
  });
  // With sh -c the first argument after the script becomes $0, which passes the path without
  // quoting it into the script.
  auto killed = CombinedOutput(cctx, {.argv = {"sh", "-c", "touch \"$0\"; exec sleep 600", mark}});
  // Joined before the assertions, since returning with a joinable thread would terminate the
  // program.
  canceller.join();
  ASSERT_FALSE(killed.ok());
  EXPECT_TRUE(base::Is(killed.error(), base::Canceled)) << killed.error().text();
  EXPECT_EQ("signal: KILL: context canceled", killed.error().text());
  ::unlink(mark.c_str());
  ::rmdir(dir);
}

TEST(LookPathTest, FindsExecutablesOnly) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.ok()) << sh.error().text();
  // Holds as long as PATH lists absolute directories.
  EXPECT_EQ('/', (*sh)[0]);
  EXPECT_TRUE(LookPath("/bin/sh").ok());
  EXPECT_FALSE(LookPath("/etc/passwd").ok());  // not executable
  EXPECT_FALSE(LookPath("/usr").ok());         // a directory
  EXPECT_FALSE(LookPath("orvel-no-such-program").ok());
  EXPECT_FALSE(LookPath("").ok());
}

}  // namespace
}  // namespace platform::process
