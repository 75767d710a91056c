// Reads and writes racing Abort and Close on a supervised cat.
#include <gtest/gtest.h>

#include <thread>

#include "orvel-daemon/internal/stdioproc/stdioproc.h"
#include "testing/proc_audit/proc_audit.h"

namespace orveldaemon::stdioproc {
namespace {

TEST(StdioprocRaceTest, ReadsAndWritesRaceAbort) {
  proc_audit::Audit audit;
  constexpr int kRounds = 500;
  for (int round = 0; round < kRounds; ++round) {
    Spec spec;
    spec.argv = {"cat"};
    spec.stdin_stream = {subprocess::StreamMode::kPipe, nullptr};
    spec.stdout_stream = {subprocess::StreamMode::kPipe, nullptr};
    spec.stderr_stream = {subprocess::StreamMode::kNull, nullptr};
    spec.shutdown.exit_grace = std::chrono::milliseconds(200);
    auto started = Process::Start(base::Context::Background(), spec);
    ASSERT_TRUE(started.ok()) << started.error().text();
    std::shared_ptr<Process> p = *started;
    audit.TrackGroup(p->PID());
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      char buf[256];
      while (!p->Stdout()->Read(buf, sizeof buf).err) {
      }
    });
    for (int w = 0; w < 2; ++w) {
      threads.emplace_back([&] {
        // A write may fail at any point of the race, so an error only ends the loop.
        for (int i = 0; i < 20; ++i)
          if (p->Stdin()->Write("line of input\n").err) break;
      });
    }
    // Without a cause Abort records ErrClosed, the one error the check below accepts.
    threads.emplace_back([&] { p->Abort(); });
    threads.emplace_back([&] { (void)p->Wait(base::Context::Background()); });
    threads.emplace_back([&] {
      // Odd rounds add a full Close to the race; in even ones only CloseStdin runs against Abort,
      // which may let cat end by itself.
      if (round % 2) (void)p->Close(base::Context::Background());
      (void)p->CloseStdin();
    });
    for (auto& t : threads) t.join();
    auto [status, err] = p->Wait(base::Context::Background());
    EXPECT_TRUE(p->Done().Fired());
    // Nil is right when supervision ended before Abort took effect; a barrier failure alone would
    // not match ErrClosed and would fail the test.
    EXPECT_TRUE(!err || base::Is(err, ErrClosed)) << err.text();
  }
  EXPECT_EQ(audit.Leftovers(), "");
}

}  // namespace
}  // namespace orveldaemon::stdioproc
