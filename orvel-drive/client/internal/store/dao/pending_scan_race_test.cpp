// Thread races on the pending scan queue.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "orvel-drive/client/internal/store/dao/pending_scan.h"
#include "orvel-drive/client/internal/store/dao/scan_queue_test_util.h"
#include "orvel-drive/client/internal/store/dao/sync_failure.h"

namespace orveldrive::dao {
namespace {

using model::PendingScan;
using testing::QueryInt;
using testing::QueryText;
using testing::WriteFile;

class PendingScanRaceTest : public testing::ScanQueueTest {
 protected:
  // A parked scan of a file that has changed since its failure.
  int64_t ChangedFailure(const PendingScanDAO& dao, const std::string& path) {
    WriteFile(path, 10);
    int64_t id = MustEnqueue(dao, Scan("v", path, "fs_event", 1, 10, 10));
    auto failed = dao.FailUnchanged(Row(id), "lp", "diag", ScanFailureFingerprint(path), 20);
    EXPECT_TRUE(failed.ok() && *failed);
    WriteFile(path, 11);
    return id;
  }
  store::testutil::TempDir files_;
};

// Two reopens of one failure, or a reopen and a manual retry, bring the
// scan back exactly once and leave no failure behind.
TEST_F(PendingScanRaceTest, ReopenRacesReopenAndManualRetry) {
  PendingScanDAO dao(*db_);
  SyncFailureDAO failures(*db_);
  for (int i = 0; i < 16; i++) {
    SCOPED_TRACE(i);
    std::string path = files_.File("f" + std::to_string(i));
    int64_t id = ChangedFailure(dao, path);
    std::string task = "scan:" + std::to_string(id);
    std::atomic<bool> go{false};
    std::atomic<int> errors{0};
    auto reopen = [&](int64_t seen) {
      while (!go.load()) std::this_thread::yield();
      if (!dao.Enqueue(Scan("v", path, "fs_event", 2, seen, seen)).ok()) errors++;
    };
    std::thread a(reopen, 30);
    std::thread b;
    if (i % 2 == 0) {
      b = std::thread(reopen, 31);
    } else {
      b = std::thread([&] {
        while (!go.load()) std::this_thread::yield();
        if (!failures.RetryTask(task, 40).ok()) errors++;
      });
    }
    go = true;
    a.join();
    b.join();
    EXPECT_EQ(errors.load(), 0);
    auto pool = sql();
    EXPECT_EQ(QueryInt(pool, "SELECT COUNT(*) FROM pending_scans WHERE local_path = ?", {path}), 1);
    PendingScan row = Row(id);
    EXPECT_EQ(row.Status, "pending");
    EXPECT_EQ(row.RetryCount, 0);
    EXPECT_EQ(row.EventMask, 3);
    EXPECT_NE(QueryText(pool, "SELECT COALESCE((SELECT state FROM sync_failures WHERE task_id = ?), 'none')", {task}),
              "failed");
    EXPECT_NE(Status(task), "failed");
  }
  EXPECT_EQ(CounterDrift(), "");
}

// The watcher keeps merging events into rows while the detect stage fails
// what it read: a failure only ever lands on a row that received nothing
// after the read, so no event is hidden behind a failure.
TEST_F(PendingScanRaceTest, FailureNeverSwallowsAMergedEvent) {
  PendingScanDAO dao(*db_);
  const int kPaths = 8;
  std::atomic<bool> stop{false};
  std::atomic<int> errors{0};
  // Every fourth round holds the watcher between two batches, so some
  // failures land however the threads are scheduled on a loaded machine.
  std::atomic<bool> hold{false};
  std::atomic<bool> held{false};
  std::atomic<int64_t> batches{0};
  std::thread watcher([&] {
    for (int64_t seen = 100; !stop.load(); seen++) {
      while (hold.load() && !stop.load()) {
        held = true;
        std::this_thread::yield();
      }
      held = false;
      std::vector<PendingScan> batch;
      for (int p = 0; p < kPaths; p++) {
        if ((seen + p) % 3 == 0) batch.push_back(Scan("v", "/r/p" + std::to_string(p), "fs_event", 2, seen, 0));
      }
      if (dao.EnqueueBatch(batch)) errors++;
      batches++;
    }
  });
  while (batches.load() < 3) std::this_thread::yield();  // rows of every path exist
  int failedCount = 0;
  for (int round = 0; round < 200 && failedCount < 16; round++) {
    hold = round % 4 == 3;
    while (hold.load() && !held.load()) std::this_thread::yield();
    auto due = dao.ListDue("v", 1 << 30, kPaths);
    ASSERT_TRUE(due.ok()) << due.error().text();
    for (const PendingScan& snap : *due) {
      auto failed = dao.FailUnchanged(snap, "lp", "diag", "", 1);
      ASSERT_TRUE(failed.ok()) << failed.error().text();
      if (!*failed) continue;
      failedCount++;
      // Parked rows refuse later events (the fingerprint is empty), so the
      // stored row is still what the failure saw.
      PendingScan row = Row(snap.ID);
      EXPECT_EQ(row.Status, "error");
      EXPECT_EQ(row.LastSeenAt, snap.LastSeenAt);
      EXPECT_EQ(row.EventMask, snap.EventMask);
      ASSERT_FALSE(dao.Delete(snap.ID));
    }
  }
  stop = true;
  watcher.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_GT(failedCount, 0);
  EXPECT_EQ(CounterDrift(), "");
}

// The detect stage's compare-and-set writes give up 2 seconds after they
// began when a long transaction holds the writer, and store nothing.
TEST_F(PendingScanRaceTest, CompareAndSetWritesGiveUpAfterTwoSeconds) {
  PendingScanDAO dao(*db_);
  int64_t id = MustEnqueue(dao, Scan("v", "/r/p", "fs_event", 1, 10, 10));
  const PendingScan snap = Row(id);
  struct Case {
    const char* name;
    std::function<base::Error()> write;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"retry", [&] { return dao.RetryUnchanged(snap, 99); },
       "dao: pending_scans retry " + std::to_string(id) + ": context deadline exceeded"},
      {"fail",
       [&] {
         auto failed = dao.FailUnchanged(snap, "lp", "diag", "absent", 20);
         return failed.ok() ? base::Error() : failed.error();
       },
       "dao: fail scan " + std::to_string(id) + ": store: begin tx: context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = sql();
    auto holder = pool.Begin(base::Context::Background());
    ASSERT_TRUE(holder.ok()) << holder.error().text();
    const size_t timers = clock_.PendingTimers();
    base::Error err;
    std::thread writer([&] { err = c.write(); });
    clock_.WaitForTimers(timers + 1);
    clock_.Advance(std::chrono::seconds(2) - std::chrono::milliseconds(1));
    EXPECT_EQ(clock_.PendingTimers(), timers + 1);  // still waiting
    clock_.Advance(std::chrono::milliseconds(1));
    writer.join();
    ASSERT_FALSE(holder->Rollback());
    EXPECT_TRUE(base::Is(err, base::DeadlineExceeded)) << err.text();
    EXPECT_EQ(err.text(), c.want);
  }
  PendingScan row = Row(id);
  EXPECT_EQ(row.Status, "pending");
  EXPECT_EQ(row.RetryCount, 0);
  EXPECT_EQ(row.ScanAfterAt, 10);
  auto pool = sql();
  EXPECT_EQ(QueryInt(pool, "SELECT COUNT(*) FROM sync_failures"), 0);
  EXPECT_EQ(CounterDrift(), "");
}

}  // namespace
}  // namespace orveldrive::dao
