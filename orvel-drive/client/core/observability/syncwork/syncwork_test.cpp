/*
 * Checks the counters through their public calls. The single-threaded cases drive a tracker with a
 * fake clock and pass explicit take times, so period bounds and latencies can be compared exactly.
 * The registry cases cover lookup, creation and sharing of trackers per volume, and another case
 * passes null to the free functions. The stress case runs counting, taking and retrying on several
 * threads and compares the sums of the delivered snapshots with the work done.
 */
#include "orvel-drive/client/core/observability/syncwork/syncwork.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace orveldrive::syncwork {
namespace {

// Returns a pointer into s.Works, so the snapshot must be a named object that outlives it. Callers
// dereference the result directly because a tracker's snapshot holds a row for every tracked key.
const Work* Find(const Snapshot& s, Kind k, Source src) {
  for (const Work& w : s.Works)
    if (w.Kind == k && w.Source == src) return &w;
  return nullptr;
}

TEST(Tracker, CountsStartsAndOutcomes) {
  base::FakeClock clock(base::FromUnixMillis(1000));
  Tracker t(clock);
  t.Enqueued({Kind::kUpload, Source::kDetector});
  t.Enqueued({Kind::kUpload, Source::kDetector});
  t.Enqueued({Kind::kApply, Source::kWatcher});  // untracked: ignored

  Finish a = t.Start(Kind::kUpload, Source::kConsumer);
  Finish b = t.Start(Kind::kUpload, Source::kConsumer);
  Finish c = t.Start(Kind::kUpload, Source::kConsumer);
  Finish running = t.Start(Kind::kUpload, Source::kConsumer);
  // All four items start at 1000. The first ends after 40 ms, the next two after 40 + 60 = 100 ms.
  clock.Advance(base::milliseconds(40));
  a(Outcome::kSucceeded);
  a(Outcome::kTerminalFailure);  // a second finish counts nothing
  clock.Advance(base::milliseconds(60));
  b(Outcome::kRetryableFailure);
  c(static_cast<Outcome>(9));  // latency only

  // An apply from the watcher is not tracked.
  Finish none = t.Start(Kind::kApply, Source::kWatcher);
  // The finish of an untracked start must still be callable, so callers need no check.
  none(Outcome::kSucceeded);

  // The fake clock stands at 1100 here, so an end of 5000 can only come from the argument.
  Snapshot s = t.Take(5000);
  EXPECT_EQ(s.PeriodStartedAtMs, 1000);
  EXPECT_EQ(s.PeriodEndedAtMs, 5000);
  ASSERT_EQ(s.Works.size(), 10u);
  for (size_t i = 0; i < kTrackedKeys.size(); ++i) {
    EXPECT_EQ(s.Works[i].Kind, kTrackedKeys[i].Kind);
    EXPECT_EQ(s.Works[i].Source, kTrackedKeys[i].Source);
  }
  // Four starts but only two counted outcomes: c ended with an unknown outcome and one item still
  // runs. Enqueued is 0 because both enqueues went to the detector's key. The latency sum is 240
  // with a maximum of 100.
  Work want{Kind::kUpload, Source::kConsumer, 0, 4, 1, 0, 1, 0, 40 + 100 + 100, 100, 1};
  EXPECT_EQ(*Find(s, Kind::kUpload, Source::kConsumer), want);
  EXPECT_EQ(Find(s, Kind::kUpload, Source::kDetector)->Enqueued, 2);
  for (const Work& w : s.Works)
    if (w.Kind == Kind::kApply) {
      // All apply rows must be zero: the watcher's enqueue and start may not be booked under
      // another source.
      EXPECT_EQ(w, (Work{w.Kind, w.Source}));
    }

  // A second take: zero counters from the first take's end; Active stays.
  Snapshot s2 = t.Take(7000);
  EXPECT_EQ(s2.PeriodStartedAtMs, 5000);
  Work idle{Kind::kUpload, Source::kConsumer, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(*Find(s2, Kind::kUpload, Source::kConsumer), idle);

  // This item started two periods ago at 1000 and ends at 1100. Its 100 ms raise the total latency
  // from 240 to 340, and Active falls back to 0.
  running(Outcome::kDeferred);
  Snapshot total = t.Cumulative(8000);
  EXPECT_EQ(total.PeriodStartedAtMs, 0);
  EXPECT_EQ(total.PeriodEndedAtMs, 8000);
  Work all{Kind::kUpload, Source::kConsumer, 0, 4, 1, 1, 1, 0, 340, 0, 0};
  EXPECT_EQ(*Find(total, Kind::kUpload, Source::kConsumer), all);
  EXPECT_EQ(Find(total, Kind::kUpload, Source::kDetector)->Enqueued, 2);
}

TEST(Tracker, RetryMovesPeriodBackAndAddsCounts) {
  base::FakeClock clock(base::FromUnixMillis(500));
  Tracker t(clock);
  t.Enqueued({Kind::kScan, Source::kWatcher});
  Finish f = t.Start(Kind::kScan, Source::kConsumer);
  clock.Advance(base::milliseconds(30));
  f(Outcome::kSucceeded);
  Snapshot failed = t.Take(1000);  // period 500..1000; its report fails
  EXPECT_EQ(failed.PeriodStartedAtMs, 500);

  // The result is dropped on purpose: the take only moves the period start past that of the failed
  // snapshot.
  t.Take(5000);  // period now starts at 5000
  t.Enqueued({Kind::kScan, Source::kWatcher});
  t.Retry(failed);
  Snapshot s = t.Take(6000);
  // The start becomes the earlier of 5000 and 500, so the next report covers 500 to 6000.
  EXPECT_EQ(s.PeriodStartedAtMs, 500);
  // One enqueue put back by the retry plus one made after the take.
  EXPECT_EQ(Find(s, Kind::kScan, Source::kWatcher)->Enqueued, 2);
  const Work* consumer = Find(s, Kind::kScan, Source::kConsumer);
  EXPECT_EQ(consumer->Started, 1);
  EXPECT_EQ(consumer->Succeeded, 1);
  EXPECT_EQ(consumer->LatencyMaxMs, 30);
  // Totals are not touched by a retry.
  Snapshot cumulative = t.Cumulative(0);
  // Two real enqueues; if the retry also fed the totals, this would be 3.
  EXPECT_EQ(Find(cumulative, Kind::kScan, Source::kWatcher)->Enqueued, 2);

  // Retry into a period that started earlier keeps the earlier start.
  Snapshot later = t.Take(7000);  // 6000..7000
  t.Retry(later);
  // The take at 7000 started a new period there, and the retry moved it back to 6000.
  EXPECT_EQ(t.Take(8000).PeriodStartedAtMs, 6000);

  // An empty snapshot changes nothing.
  t.Retry(Snapshot{});
  // The empty snapshot has period start 0. If it were merged like a real one, the start would drop
  // from 8000 to 0.
  EXPECT_EQ(t.Take(9000).PeriodStartedAtMs, 8000);
}

TEST(Snapshot, SortedWorks) {
  Snapshot s;
  s.Works = {Work{Kind::kUpload, Source::kDetector}, Work{Kind::kScan, Source::kWatcher},
             Work{Kind::kApply, Source::kConsumer}};
  auto sorted = s.SortedWorks();
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].Kind, Kind::kScan);
  EXPECT_EQ(sorted[1].Kind, Kind::kApply);
  EXPECT_EQ(sorted[2].Source, Source::kDetector);
  EXPECT_EQ(s.Works[0].Kind, Kind::kUpload);  // the snapshot itself is unchanged
  EXPECT_EQ(Word(Kind::kApply), "apply");
}

TEST(Registry, TrackersPerVolume) {
  base::FakeClock clock(base::FromUnixMillis(100));
  Registry r(clock);
  EXPECT_EQ(r.For(""), nullptr);
  Snapshot none = r.TakeVolume("7", 1000);
  // Neither the clock's 100 nor the argument 1000 shows up when the volume has no tracker.
  EXPECT_EQ(none.PeriodStartedAtMs, 0);
  EXPECT_TRUE(none.Works.empty());
  EXPECT_TRUE(r.CumulativeVolume("7", 1000).Works.empty());
  EXPECT_TRUE(r.TakeVolume("7", 1000).Works.empty());  // the take created none

  Snapshot failed;
  // Lies before the clock's 100, so a start of 50 below proves that the retry moved the new
  // tracker's period back.
  failed.PeriodStartedAtMs = 50;
  failed.PeriodEndedAtMs = 90;
  failed.Works = {Work{Kind::kApply, Source::kPull, 3}};
  r.RetryVolume("7", failed);  // creates the tracker
  auto t = r.For("7");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(r.For("7"), t);
  Snapshot s = r.TakeVolume("7", 1000);
  EXPECT_EQ(s.PeriodStartedAtMs, 50);
  EXPECT_EQ(Find(s, Kind::kApply, Source::kPull)->Enqueued, 3);
}

TEST(Registry, ConcurrentForGivesOneTracker) {
  Registry r;
  std::vector<std::shared_ptr<Tracker>> got(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of a vector that is already sized, so the writes need
  // no lock; the joins come before the reads.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = r.For("42"); });
  for (auto& th : threads) th.join();
  for (auto& g : got) EXPECT_EQ(g, got[0]);
}

TEST(MissingTracker, DoesNothing) {
  Enqueued(nullptr, {Kind::kScan, Source::kWatcher});
  // Calls the returned finish at once: an empty std::function would throw here.
  Start(nullptr, Kind::kScan, Source::kConsumer)(Outcome::kSucceeded);
  EXPECT_TRUE(Take(nullptr, 1).Works.empty());
  EXPECT_TRUE(Cumulative(nullptr, 1).Works.empty());
  Retry(nullptr, Snapshot{});
  EXPECT_EQ(For(nullptr, "1"), nullptr);
}

// Workers count while a reporter takes and sometimes retries; every count
// ends up in exactly one delivered report.
TEST(TrackerStress, TakesAndRetriesLoseNothing) {
  Tracker t;
  constexpr int kWorkers = 8, kItems = 5000;
  std::atomic<bool> done{false};
  // Plain integers suffice: only the reporter adds to them until it is joined, then only the main
  // thread.
  int64_t enqueued = 0, started = 0, succeeded = 0, retryable = 0;
  auto add = [&](const Snapshot& s) {
    for (const Work& w : s.Works) {
      enqueued += w.Enqueued;
      started += w.Started;
      succeeded += w.Succeeded;
      retryable += w.RetryableFailed;
    }
  };
  std::thread reporter([&] {
    int round = 0;
    while (!done.load()) {
      Snapshot s = t.Take(0);
      // Odd rounds are delivered and even rounds put back, so counts may pass through several
      // snapshots before they are added once.
      if (++round % 2 == 0) {
        t.Retry(s);  // the report failed
      } else {
        add(s);
      }
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < kItems; ++i) {
        t.Enqueued({Kind::kUpload, Source::kDetector});
        Finish f = t.Start(Kind::kUpload, Source::kConsumer);
        f(i % 2 ? Outcome::kSucceeded : Outcome::kRetryableFailure);
      }
    });
  }
  for (auto& th : workers) th.join();
  // Set only after the workers are joined, so the reporter keeps taking for as long as they count.
  done.store(true);
  reporter.join();
  // Collects what was counted after the reporter's last take or put back by its last retry.
  add(t.Take(0));
  EXPECT_EQ(enqueued, kWorkers * kItems);
  EXPECT_EQ(started, kWorkers * kItems);
  // Each worker alternates outcomes over 5000 items, 2500 of each, which makes 20000 of each for
  // eight workers.
  EXPECT_EQ(succeeded, kWorkers * kItems / 2);
  EXPECT_EQ(retryable, kWorkers * kItems / 2);
  Snapshot cumulative = t.Cumulative(0);
  const Work* total = Find(cumulative, Kind::kUpload, Source::kConsumer);
  EXPECT_EQ(total->Started, kWorkers * kItems);
  EXPECT_EQ(total->Active, 0);
}

}  // namespace
}  // namespace orveldrive::syncwork
