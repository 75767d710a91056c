// Many threads on one managed handle at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>
#include <vector>

#include "orvel-daemon/internal/subprocess/managed.h"
#include "orvel-daemon/internal/subprocess/test_util.h"
#include "testing/proc_audit/proc_audit.h"

namespace orveldaemon::subprocess {
namespace {

TEST(ManagedRaceTest, SixteenThreadsOnOneHandle) {
  proc_audit::Audit audit;
  constexpr int kRounds = 500;
  constexpr int kThreads = 16;
  for (int round = 0; round < kRounds; ++round) {
    auto p = StartManaged(base::Context::Background(), testutil::ShellSpec("exec sleep 100"));
    ASSERT_TRUE(p.ok()) << p.error().text();
    audit.TrackGroup(p->PID());
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    std::vector<ExitStatus> statuses(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        go.fetch_add(1);
        while (go.load() < kThreads) std::this_thread::yield();
        auto bg = base::Context::Background();
        switch ((t + round) % 6) {
          case 0: (void)p->Close(); break;
          case 1: statuses[size_t(t)] = p->Wait().first; break;
          case 2: (void)p->Terminate(bg); break;
          case 3: (void)p->Kill(bg); break;
          case 4: (void)p->HasRunningProcesses(); break;
          case 5: (void)p->ResidualProcessNames(); break;
        }
        (void)p->WaitForExit();
      });
    }
    for (auto& th : threads) th.join();
    auto [status, err] = p->Wait();
    EXPECT_FALSE(err) << err.text();
    EXPECT_TRUE(status == (ExitStatus{-1, SIGKILL}) || status == (ExitStatus{-1, SIGTERM})) << status.code;
    for (int t = 0; t < kThreads; ++t) {
      if ((t + round) % 6 == 1) {
        EXPECT_EQ(statuses[size_t(t)], status);
      }
    }
  }
  EXPECT_EQ(audit.Leftovers(), "");
}

}  // namespace
}  // namespace orveldaemon::subprocess
