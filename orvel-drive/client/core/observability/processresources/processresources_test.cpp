/*
 * Tests the delta and acknowledgement rules with a fake clock and a fake reader, then checks the
 * Linux reader against the running process. The collector tests set the reader's next sample, call
 * TakeAt with explicit times and compare the snapshot fields. The Run test instead moves the fake
 * clock while a second thread samples.
 */
#include "orvel-drive/client/core/observability/processresources/processresources.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace orveldrive::processresources {
namespace {

// Returns whatever the test put in next. The mutex is there because Run calls Read from another
// thread.
class FakeReader final : public SystemReader {
 public:
  SystemSample Read(const std::string& root) override {
    std::lock_guard<std::mutex> lock(mu);
    last_root = root;
    return next;
  }
  int32_t LogicalCPUCount() override { return 8; }

  std::mutex mu;
  SystemSample next;
  std::string last_root;
};

// Any positive base would serve; 0 would make TakeAt ask the clock.
constexpr int64_t kT0 = 1'700'000'000'000;

// With no earlier sample the 500 ms of CPU time must not appear as a delta, while absolute figures
// such as the heap sizes are reported at once.
TEST(Collector, FirstSampleHasNoDeltasAndCannotBeAcknowledged) {
  base::FakeClock clock;
  FakeReader reader;
  reader.next.cpu_ms = 500;
  reader.next.heap_alloc_bytes = 1000;
  reader.next.heap_inuse_bytes = 4096;
  reader.next.tasks = 0;
  reader.next.root_available_bytes = 12345;
  Collector c("/sync/root", nullptr, clock, reader);
  EXPECT_FALSE(c.Snapshot());
  Snapshot s = c.TakeAt(kT0);
  EXPECT_EQ(reader.last_root, "/sync/root");
  EXPECT_EQ(s.PeriodStartedAtMs, 0);
  EXPECT_EQ(s.PeriodEndedAtMs, kT0);
  EXPECT_EQ(s.ProcessCPUTimeDeltaMs, 0);
  EXPECT_EQ(s.WallTimeDeltaMs, 0);
  EXPECT_EQ(s.LogicalCPUCount, 8);
  EXPECT_EQ(s.TaskCount, 1);  // at least 1
  EXPECT_EQ(s.HeapAllocBytes, 1000);
  EXPECT_EQ(s.HeapInuseBytes, 4096);
  EXPECT_EQ(s.SyncRootAvailableBytes, 12345);
  EXPECT_EQ(s.generation(), 0u);
  c.Ack(s);
  EXPECT_TRUE(c.Snapshot());  // a generation-0 ack changes nothing
}

TEST(Collector, UnacknowledgedDeltasAreCarried) {
  base::FakeClock clock;
  FakeReader reader;
  int64_t registered = 3, failures = 10;
  // The callback captures both counters by reference, so changing them below changes what the next
  // sample sees.
  Collector c("", [&] { return std::pair<int64_t, int64_t>{registered, failures}; }, clock, reader);
  reader.next.cpu_ms = 100;
  c.TakeAt(kT0);

  reader.next.cpu_ms = 400;
  failures = 12;
  // CPU time goes from 100 to 400 and failures from 10 to 12, hence 300 and 2.
  Snapshot s1 = c.TakeAt(kT0 + 30'000);
  EXPECT_EQ(s1.PeriodStartedAtMs, kT0);
  EXPECT_EQ(s1.WallTimeDeltaMs, 30'000);
  EXPECT_EQ(s1.ProcessCPUTimeDeltaMs, 300);
  EXPECT_EQ(s1.WatcherRegisteredCount, 3);
  EXPECT_EQ(s1.WatcherAddFailuresDelta, 2);
  EXPECT_FALSE(s1.SyncRootAvailableBytes);  // no root
  EXPECT_EQ(s1.generation(), 1u);

  // Not acknowledged: the next snapshot starts at the older start.
  reader.next.cpu_ms = 450;
  failures = 13;
  // The new steps are 50 ms and 1 failure; added to the carried 300 and 2 they give 350 and 3.
  Snapshot s2 = c.TakeAt(kT0 + 60'000);
  EXPECT_EQ(s2.PeriodStartedAtMs, kT0);
  EXPECT_EQ(s2.WallTimeDeltaMs, 60'000);
  EXPECT_EQ(s2.ProcessCPUTimeDeltaMs, 350);
  EXPECT_EQ(s2.WatcherAddFailuresDelta, 3);
  EXPECT_EQ(s2.generation(), 2u);

  // Acknowledging an older generation after a newer one changes nothing.
  c.Ack(s1);
  // s1 has generation 1 while the latest is 2, so the carry survives and the period still starts
  // at kT0.
  Snapshot s3 = c.TakeAt(kT0 + 90'000);
  EXPECT_EQ(s3.PeriodStartedAtMs, kT0);
  EXPECT_EQ(s3.WallTimeDeltaMs, 90'000);
  ASSERT_TRUE(c.Snapshot());
  EXPECT_EQ(c.Snapshot()->generation(), 3u);

  c.Ack(s3);
  EXPECT_FALSE(c.Snapshot());
  reader.next.cpu_ms = 440;  // a counter that went back counts as 0
  // The step from 450 to 440 is negative and clamps to 0. The start has moved to the time of s3,
  // the snapshot just acknowledged.
  Snapshot s4 = c.TakeAt(kT0 + 100'000);
  EXPECT_EQ(s4.PeriodStartedAtMs, kT0 + 90'000);
  EXPECT_EQ(s4.WallTimeDeltaMs, 10'000);
  EXPECT_EQ(s4.ProcessCPUTimeDeltaMs, 0);
  EXPECT_EQ(s4.WatcherAddFailuresDelta, 0);
}

TEST(Collector, RunSamplesAtOnceThenEveryInterval) {
  base::FakeClock clock(base::FromUnixMillis(kT0));
  FakeReader reader;
  Collector c("", nullptr, clock, reader);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The zero interval makes Run fall back to its default.
  std::thread runner([&, ctx = ctx] { c.Run(ctx, base::Duration::zero()); });
  // Waits for the runner's timer on the fake clock, so the later advance has something to fire.
  clock.WaitForTimers(1);
  while (!c.Snapshot()) std::this_thread::yield();
  EXPECT_EQ(c.Snapshot()->PeriodEndedAtMs, kT0);
  // The first sample has generation 0, so the loop below waits for the second one, which gets 1.
  clock.Advance(base::seconds(30));  // the default interval
  while (c.Snapshot()->generation() != 1) std::this_thread::yield();
  EXPECT_EQ(c.Snapshot()->WallTimeDeltaMs, 30'000);
  cancel();
  runner.join();
}

TEST(LinuxReader, ReadsThisProcess) {
  SystemReader& r = LinuxSystemReader();
  SystemSample s = r.Read("/");
  EXPECT_GE(s.cpu_ms, 0);
  EXPECT_GE(s.tasks, 1);
  EXPECT_EQ(s.gc_cycles, 0);
  ASSERT_TRUE(s.root_available_bytes);
  EXPECT_GE(*s.root_available_bytes, 0);
  // A failed statvfs and an empty root both leave the figure unset.
  EXPECT_FALSE(r.Read("/no/such/dir/for/statvfs").root_available_bytes);
  EXPECT_FALSE(r.Read("").root_available_bytes);
  EXPECT_GE(r.LogicalCPUCount(), 1);

  std::atomic<bool> stop{false};
  // Keeps a second thread alive during the read, so the count must be at least 2.
  std::thread extra([&] {
    while (!stop.load()) std::this_thread::yield();
  });
  EXPECT_GE(r.Read("").tasks, 2);
  stop = true;
  extra.join();
}

TEST(MissingCollector, Ignores) {
  EXPECT_FALSE(GetSnapshot(nullptr));
  Ack(nullptr, Snapshot{});
}

}  // namespace
}  // namespace orveldrive::processresources
