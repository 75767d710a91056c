/*
 * Checks how errors are sorted into outcomes, how keys map to cell numbers, and that a Collector
 * hands out its counts window by window without losing any. A window passes through Observe,
 * TakeAt and Ack: TakeAt closes it and returns a snapshot, and the next TakeAt is refused until
 * that snapshot is acknowledged. Ack returns an error value that tests true on failure, so
 * EXPECT_FALSE around it means the snapshot was accepted. Where window times matter a FakeClock
 * sets them, and TakeAt(0) ends the window at the clock's current time.
 */
#include "orvel-drive/client/core/observability/windowmetrics/windowmetrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/io.h"

namespace orveldrive::windowmetrics {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Rows with more than one clue fix the precedence: a sentinel or errno wrapped in the chain beats
// the message text. "http 503 post" around DeadlineExceeded is a timeout, not kRemote5xx, and
// ENOSPC under "sqlite busy http 403" stays kDiskFull. Text is matched ignoring case, and "busy"
// without "sqlite" stays kUnknown.
TEST(Classify, Rules) {
  struct Case {
    const char* name;
    base::Error err;
    Outcome want;
  } cases[] = {
      {"nil", base::Error(), Outcome::kSuccess},
      {"deadline through http client", base::Errorf("http 503 post: {}", base::DeadlineExceeded), Outcome::kTimeout},
      {"too many open files", base::Wrap(base::ErrnoError("open", EMFILE), "scan"), Outcome::kLocalIO},
      {"file table full", base::ErrnoError("open", ENFILE), Outcome::kLocalIO},
      {"refused socket", base::Wrap(base::ErrnoError("connect", ECONNREFUSED), "post"), Outcome::kNetwork},
      {"permission", base::ErrnoError("open", EACCES), Outcome::kPermission},
      {"eperm", base::ErrnoError("rename", EPERM), Outcome::kPermission},
      {"disk full whatever the text", base::Errorf("sqlite busy http 403: {}", base::ErrnoError("write", ENOSPC)),
       Outcome::kDiskFull},
      {"sqlite locked", base::NewError("store: SQLITE database is Locked"), Outcome::kSqliteBusy},
      {"sqlite busy", base::NewError("sqlite: busy"), Outcome::kSqliteBusy},
      {"busy without sqlite", base::NewError("device busy"), Outcome::kUnknown},
      {"http 401", base::NewError("heartbeat http 401 logid=1"), Outcome::kAuth},
      {"http 403", base::NewError("HTTP 403 forbidden"), Outcome::kAuth},
      {"no permission", base::NewError("backend: No permission"), Outcome::kAuth},
      {"not authorized", base::NewError("not authorized"), Outcome::kAuth},
      {"http 502", base::NewError("pull http 502"), Outcome::kRemote5xx},
      {"http 404", base::NewError("pull http 404"), Outcome::kRemote4xx},
      {"code=4", base::NewError("backend code=4001"), Outcome::kRemote4xx},
      {"refused text", base::NewError("dial tcp: connection refused"), Outcome::kNetwork},
      {"no such host", base::NewError("lookup x: no such host"), Outcome::kNetwork},
      {"unreachable text", base::NewError("network is unreachable"), Outcome::kNetwork},
      {"other", base::NewError("boom"), Outcome::kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(Classify(c.err), c.want) << c.name;
}

TEST(Names, TextsAndKeys) {
  EXPECT_EQ(String(Target::kProxy), "proxy");
  // Valid values start at 1, so a zeroed field reads as "unknown"; 19 and 12 below lie just past
  // the last operation and the last outcome.
  EXPECT_EQ(String(static_cast<Target>(0)), "unknown");
  EXPECT_EQ(String(Operation::kWatcherLossRecovery), "watcher_loss_recovery");
  EXPECT_EQ(String(Operation::kScanEnqueueRecursive), "scan_enqueue_recursive");
  EXPECT_EQ(String(static_cast<Operation>(19)), "unknown");
  EXPECT_EQ(String(Outcome::kRemote4xx), "remote_4xx");
  EXPECT_EQ(String(Outcome::kUnknown), "unknown");
  EXPECT_EQ(String(static_cast<Outcome>(12)), "unknown");
  EXPECT_EQ((Key{Target::kServer, Operation::kHeartbeat, Outcome::kSuccess}).index(), 0);
  EXPECT_EQ((Key{Target::kLocal, Operation::kWatcherLossRecovery, Outcome::kUnknown}).index(), kCells - 1);
  // The index counts outcomes fastest, then operations, then targets. One target spans 18
  // operations * 11 outcomes = 198 cells, so the second target, third operation and fourth outcome
  // give 198 + 22 + 3 = 223.
  EXPECT_EQ((Key{Target::kProxy, Operation::kPull, Outcome::kAuth}).index(), 198 + 2 * 11 + 3);
}

TEST(Collector, InvalidKeysAreDroppedOnly) {
  base::FakeClock clock;
  Collector c(clock);
  // Each call has exactly one field out of range, so every field's check is exercised separately;
  // none may reach a cell, but each must be counted as dropped.
  c.Observe(static_cast<Target>(0), Operation::kPull, Outcome::kSuccess, milliseconds(5), 10);
  c.Observe(Target::kServer, static_cast<Operation>(19), Outcome::kSuccess, milliseconds(5), 10);
  c.Observe(Target::kServer, Operation::kPull, static_cast<Outcome>(12), milliseconds(5), 10);
  auto s = c.TakeAt(0);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Entries.empty());
  EXPECT_EQ(s->DroppedObservations, 3);
  EXPECT_FALSE(c.Ack(*s));
}

TEST(Collector, CountsLatencyAndBytes) {
  base::FakeClock clock;
  Collector c(clock);
  const Key up{Target::kProxy, Operation::kUpload, Outcome::kSuccess};
  const Key net{Target::kServer, Operation::kPull, Outcome::kNetwork};
  c.Observe(up.Target, up.Operation, up.Outcome, microseconds(1900), 100);  // 1.9 ms counts as 1
  c.Observe(up.Target, up.Operation, up.Outcome, milliseconds(-3), 0);      // negative latency, no bytes
  // A negative byte count adds nothing, just as a negative latency counts as 0 ms. The three
  // uploads therefore sum to 1 + 0 + 7 = 8 ms, with a maximum of 7 and 100 bytes.
  c.Observe(up.Target, up.Operation, up.Outcome, milliseconds(7), -5);
  c.Observe(net.Target, net.Operation, net.Outcome, milliseconds(30), 0);
  auto s = c.TakeAt(0);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Entries.size(), 2u);
  // Key order: server before proxy.
  EXPECT_EQ(s->Entries[0], (Entry{net, 1, 1, 30, 30, 0}));
  EXPECT_EQ(s->Entries[1], (Entry{up, 3, 0, 8, 7, 100}));
  EXPECT_FALSE(c.Ack(*s));
}

TEST(Collector, InFlightWindowBlocksNextAndWindowsAreContiguous) {
  base::FakeClock clock(base::FromUnixMillis(1000));
  Collector c(clock);
  c.Observe(Target::kLocal, Operation::kApply, Outcome::kSuccess, milliseconds(1), 0);
  auto first = c.TakeAt(5000);
  ASSERT_TRUE(first);
  // The first window starts at the clock's time when the collector was built; later ones start
  // where the previous one ended.
  EXPECT_EQ(first->StartedAtMs, 1000);
  EXPECT_EQ(first->EndedAtMs, 5000);

  c.Observe(Target::kLocal, Operation::kApply, Outcome::kSuccess, milliseconds(1), 0);
  auto again = c.TakeAt(6000);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ErrSnapshotInFlight);
  EXPECT_EQ(again.error().text(), "window metrics snapshot still in flight");

  ASSERT_FALSE(c.Ack(*first));
  clock.Set(base::FromUnixMillis(9000));
  auto second = c.TakeAt(0);
  ASSERT_TRUE(second);
  // The start is the end of the first window, 5000, and not 6000: a refused take must not move the
  // window boundary.
  EXPECT_EQ(second->StartedAtMs, 5000);
  EXPECT_EQ(second->EndedAtMs, 9000);
  ASSERT_EQ(second->Entries.size(), 1u);
  EXPECT_EQ(second->Entries[0].RequestCount, 1);  // the failed take lost nothing

  // An older, already acknowledged snapshot is not current, even after the
  // collector's buckets have taken turns.
  base::Error stale = c.Ack(*first);
  EXPECT_EQ(stale, ErrSnapshotNotCurrent);
  EXPECT_EQ(stale.text(), "window metrics snapshot is not current");
  ASSERT_FALSE(c.Ack(*second));
  auto third = c.TakeAt(10000);
  ASSERT_TRUE(third);
  EXPECT_EQ(c.Ack(*first), ErrSnapshotNotCurrent);
  EXPECT_EQ(c.Ack(*second), ErrSnapshotNotCurrent);
  // The two refused acknowledgements above must leave the current snapshot untouched, so it can
  // still be acknowledged here.
  EXPECT_FALSE(c.Ack(*third));
}

TEST(Collector, EmptyWindowMustStillBeAcknowledged) {
  base::FakeClock clock;
  Collector c(clock);
  auto s = c.TakeAt(0);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Entries.empty());
  EXPECT_EQ(s->DroppedObservations, 0);
  // Having no entries does not release the window: a caller that skips Ack because there is
  // nothing to report would block every later take.
  EXPECT_EQ(c.TakeAt(0).error(), ErrSnapshotInFlight);
  EXPECT_FALSE(c.Ack(*s));
  EXPECT_TRUE(c.TakeAt(0));
}

TEST(Collector, MissingCollector) {
  // The free functions accept a null collector: observing does nothing, taking gives an empty
  // snapshot and acknowledging succeeds, so callers need no check of their own.
  Observe(nullptr, Target::kServer, Operation::kPull, Outcome::kSuccess, milliseconds(1), 1);
  auto s = TakeAt(nullptr, 0);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Entries.empty());
  EXPECT_FALSE(Ack(nullptr, *s));
  Collector c;
  EXPECT_FALSE(c.Ack(*s));  // a snapshot of no collector is accepted
}

// Observers race with takers; every observation lands in exactly one
// acknowledged window.
TEST(CollectorStress, ObserversRacingTakeAndAckLoseNothing) {
  Collector c;
  constexpr int kObservers = 8;
  constexpr int kPerObserver = 20000;
  std::atomic<bool> done{false};
  std::mutex sum_mu;
  int64_t requests = 0, errors = 0, latency = 0, bytes = 0, dropped = 0, max = 0;
  auto add = [&](const Snapshot& s) {
    // Both takers add to the same totals. Counts from separate windows are summed, while the
    // latency maximum has to be the largest of the windows' maxima.
    std::lock_guard<std::mutex> lock(sum_mu);
    for (const Entry& e : s.Entries) {
      requests += e.RequestCount;
      errors += e.ErrorCount;
      latency += e.LatencySumMs;
      bytes += e.TransferredBytes;
      max = std::max(max, e.LatencyMaxMs);
    }
    dropped += s.DroppedObservations;
  };
  // Takers: each takes, sometimes fails to report (keeps the snapshot and
  // acknowledges it later after a refused retake), and acknowledges.
  auto taker = [&](int seed) {
    int round = seed;
    while (!done.load()) {
      auto s = c.TakeAt(0);
      if (!s) {
        EXPECT_EQ(s.error(), ErrSnapshotInFlight);
        std::this_thread::yield();
        continue;
      }
      if (++round % 3 == 0) {
        // No other taker can have released the window here, since only this thread holds the
        // current snapshot; the refusal is certain, not a matter of timing.
        EXPECT_EQ(c.TakeAt(0).error(), ErrSnapshotInFlight);
      }
      add(*s);
      EXPECT_FALSE(c.Ack(*s));
      // Acknowledging twice must fail even if the other taker has opened a new window in between;
      // otherwise this call would release a snapshot it does not own.
      EXPECT_EQ(c.Ack(*s), ErrSnapshotNotCurrent);
    }
  };
  std::vector<std::thread> takers;
  for (int i = 0; i < 2; ++i) takers.emplace_back(taker, i);
  std::vector<std::thread> observers;
  for (int t = 0; t < kObservers; ++t) {
    observers.emplace_back([&, t] {
      for (int i = 0; i < kPerObserver; ++i) {
        auto target = static_cast<Target>(1 + (i % 3));
        // Adding the thread number makes the observers hit different operations at the same step,
        // while the remainders keep every valid operation and outcome in use.
        auto op = static_cast<Operation>(1 + ((i + t) % 18));
        auto outcome = static_cast<Outcome>(1 + (i % 11));
        if (i % 100 == 99) target = static_cast<Target>(9);  // invalid: dropped
        c.Observe(target, op, outcome, milliseconds(i % 7), 3);
      }
    });
  }
  // The order matters: once the observers are joined no more counts arrive, and a taker leaves its
  // loop only between rounds, with its snapshot acknowledged. The final take therefore cannot be
  // refused, and it collects whatever is left.
  for (auto& th : observers) th.join();
  done.store(true);
  for (auto& th : takers) th.join();
  auto last = c.TakeAt(0);
  ASSERT_TRUE(last);
  add(*last);
  ASSERT_FALSE(c.Ack(*last));

  int64_t want_requests = 0, want_errors = 0, want_latency = 0, want_dropped = 0;
  for (int i = 0; i < kPerObserver; ++i) {
    // Mirrors the observer loop, so the two must change together. Per observer 200 of 20000 calls
    // are dropped, leaving 19800 requests, or 158400 over all eight.
    if (i % 100 == 99) {
      ++want_dropped;
      continue;
    }
    ++want_requests;
    // A remainder of 0 gives outcome 1, which is kSuccess; the other ten outcomes count as errors.
    if (i % 11 != 0) ++want_errors;
    want_latency += i % 7;
  }
  EXPECT_EQ(requests, want_requests * kObservers);
  EXPECT_EQ(errors, want_errors * kObservers);
  EXPECT_EQ(latency, want_latency * kObservers);
  EXPECT_EQ(bytes, 3 * want_requests * kObservers);
  EXPECT_EQ(dropped, want_dropped * kObservers);
  EXPECT_EQ(max, 6);
}

}  // namespace
}  // namespace orveldrive::windowmetrics
