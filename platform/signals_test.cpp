/*
 * Sends real signals to the test process and checks who receives them. The shutdown tests wait on
 * a second thread, and the SIGPIPE test also inspects a spawned child.
 */
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <future>
#include <thread>

extern char** environ;

namespace platform {
namespace {

TEST(ShutdownSignalsTest, DeliversSigtermAndSigintToTheWaiter) {
  ShutdownSignals signals;
  // One object serves both waits, so the first must leave it usable.
  for (int sig : {SIGTERM, SIGINT}) {
    auto got = std::async(std::launch::async, [&] { return signals.Wait(base::Context::Background()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A blocked signal stays pending, so it is not lost if the waiter has not reached poll yet.
    kill(getpid(), sig);
    EXPECT_EQ(got.get(), sig);
  }
}

TEST(ShutdownSignalsTest, CancellationEndsTheWait) {
  ShutdownSignals signals;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto got = std::async(std::launch::async, [&, ctx = ctx] { return signals.Wait(ctx); });
  // May run before Wait begins; the result is 0 either way.
  cancel();
  EXPECT_EQ(got.get(), 0);
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

TEST(SigpipeHandlerTest, WriteToAClosedPipeFailsAndChildrenKeepTheDefault) {
  InstallSigpipeHandler();
  InstallSigpipeHandler();  // once is enough; a second call changes nothing
  struct sigaction sa {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sa), 0);
  EXPECT_NE(sa.sa_handler, SIG_IGN);
  EXPECT_NE(sa.sa_handler, SIG_DFL);

  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);

  // A child started by a plain spawn, which passes SIG_IGN on but resets
  // handlers, sees SIGPIPE at its default.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicate on descriptor 1 lacks close-on-exec, so the child keeps only that copy of the
  // pipe.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  char sh[] = "sh", c[] = "-c", script[] = "grep SigIgn /proc/self/status | cut -f2";
  char* argv[] = {sh, c, script, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "sh", &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // With the parent's write end closed, read ends if the child writes nothing.
  close(fds[1]);
  char buf[64] = {};
  ASSERT_GT(read(fds[0], buf, sizeof buf - 1), 0);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  unsigned long long ignored = strtoull(buf, nullptr, 16);
  // SigIgn is a hexadecimal mask with signal n at bit n-1; SIGPIPE is 13 on Linux, so the bit is
  // 0x1000.
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << buf;
}

}  // namespace
}  // namespace platform
