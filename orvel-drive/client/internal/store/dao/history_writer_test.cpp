/*
 * Tests the buffered history writer against a real ledger database, checking both what stays in
 * memory and which rows reach sync_history. Most tests feed reports through Upsert, call Flush or
 * a deletion by hand, then compare the buffer and mark counts with the stored rows. Only the Run
 * test starts the writer's own loop, stepping the fixture's clock, and the last test races threads
 * against a constant flusher.
 */
#include "orvel-drive/client/internal/store/dao/history_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "orvel-drive/client/internal/store/dao/dao_test_util.h"

namespace orveldrive::dao {
namespace {

using testing::MustExec;
using testing::QueryInt;

class HistoryWriterTest : public testing::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    // Built with the default limits of 200 rows and one second, which the signal and Run tests
    // count on.
    w_ = std::make_unique<BufferedSyncHistoryWriter>(SyncHistoryDAO(*db_));
  }
  BufferedSyncHistoryWriter& W() { return *w_; }
  std::unique_ptr<BufferedSyncHistoryWriter> w_;
};

TEST_F(HistoryWriterTest, CoalescesPerTask) {
  auto syncing = History("upload:a", "v", "a", "syncing", 10);
  auto success = History("upload:a", "v", "a", "success", 20);
  syncing.StartedAt = 11;
  success.StartedAt = 22;
  ASSERT_FALSE(W().Upsert(syncing));
  ASSERT_FALSE(W().Upsert(success));
  EXPECT_EQ(W().BufferedCount(), 1u);
  ASSERT_FALSE(W().Flush(base::Context::Background()));
  auto pool = sql();
  EXPECT_EQ(QueryInt(pool, "SELECT COUNT(*) FROM sync_history"), 1);
  // The finished report carried 22, but the buffered syncing report's 11 is kept.
  EXPECT_EQ(QueryInt(pool, "SELECT started_at FROM sync_history WHERE task_id = 'upload:a'"), 11);
  EXPECT_EQ(Status("upload:a"), "success");
  EXPECT_EQ(W().DeletionMarkCount(), 0u);
}

TEST_F(HistoryWriterTest, QueuedGoesThroughTheGuard) {
  Upload("v", "a", "op1", "error");
  EXPECT_FALSE(W().Upsert(History("upload:op1", "v", "a", "queued", 5)));
  // A queued report never enters the buffer, whether or not the guard lets it through.
  EXPECT_EQ(W().BufferedCount(), 0u);
  // The guarded flush drops a syncing report whose queue row is gone.
  Upload("v", "b", "op2");
  ASSERT_FALSE(W().Upsert(History("upload:op2", "v", "b", "syncing", 6)));
  auto pool = sql();
  MustExec(pool, "DELETE FROM pending_uploads WHERE op_id = 'op2'");
  // A row dropped by the guard is not an error, so Flush still succeeds.
  ASSERT_FALSE(W().Flush(base::Context::Background()));
  EXPECT_EQ(Status("upload:op2"), "queued");  // the trigger's row, untouched
}

TEST_F(HistoryWriterTest, SignalsAtMaxRows) {
  // Each report needs its own task id, since the limit counts tasks: t0 to t198 make 199, one
  // short of the signal.
  for (int i = 0; i < 199; i++) ASSERT_FALSE(W().Upsert(History("t" + std::to_string(i), "v", "p", "success", 1)));
  EXPECT_FALSE(W().wake().TryTake());
  ASSERT_FALSE(W().Upsert(History("t199", "v", "p", "success", 1)));
  EXPECT_TRUE(W().wake().TryTake());
}

TEST_F(HistoryWriterTest, RangeDeletionAndDiscard) {
  ASSERT_FALSE(W().Upsert(History("t1", "v", "a/b/x", "syncing", 1)));
  ASSERT_FALSE(W().Upsert(History("t2", "v", "a/b/y", "success", 1)));
  ASSERT_FALSE(W().Upsert(History("t3", "v", "a/bc", "syncing", 1)));
  ASSERT_FALSE(W().Upsert(History("t4", "w", "a/b/x", "syncing", 1)));
  ASSERT_FALSE(W().Upsert(History("t5", "v", "z", "failed", 1)));
  ASSERT_TRUE(W().DeleteActiveAtOrBelow("v", "a/b").ok());
  // Only t1 goes. t2 is finished, t3 merely shares the prefix "a/b", t4 is on another volume and
  // t5 lies outside the root.
  EXPECT_EQ(W().BufferedCount(), 4u);
  ASSERT_FALSE(W().DiscardActiveByTask("t5"));
  // t5 has failed, so it is not active and the discard leaves it buffered.
  EXPECT_EQ(W().BufferedCount(), 4u);
  // Bounded: with no flush in flight no mark or range is kept.
  EXPECT_EQ(W().DeletionMarkCount(), 0u);
  EXPECT_EQ(W().DeletedRangeCount(), 0u);
}

TEST_F(HistoryWriterTest, FailedFlushIsRetriedAndLosesNothing) {
  auto pool = sql();
  MustExec(pool,
           "CREATE TEMP TRIGGER fail_flush BEFORE INSERT ON sync_history WHEN NEW.task_id = 'boom' "
           "BEGIN SELECT RAISE(ABORT, 'flush refused'); END");
  ASSERT_FALSE(W().Upsert(History("a", "v", "a", "syncing", 1)));
  ASSERT_FALSE(W().Upsert(History("b", "v", "b", "failed", 1)));
  ASSERT_FALSE(W().Upsert(History("boom", "v", "c", "success", 1)));
  base::Error err = W().Flush(base::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("flush refused"), std::string::npos);
  // One refused row fails the whole batch, so "a" and "b" return to the buffer along with "boom".
  EXPECT_EQ(W().BufferedCount(), 3u);
  // Replaces the restored syncing report, so the retry must store the newer state.
  ASSERT_FALSE(W().Upsert(History("a", "v", "a", "success", 2)));
  MustExec(pool, "DROP TRIGGER fail_flush");
  ASSERT_FALSE(W().Flush(base::Context::Background()));
  EXPECT_EQ(Status("a"), "success");
  EXPECT_EQ(Status("b"), "failed");
  EXPECT_EQ(Status("boom"), "success");
  EXPECT_EQ(W().BufferedCount(), 0u);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The buffer is empty by now, so getting Canceled shows that the context is checked before the
  // early return for an empty buffer.
  EXPECT_EQ(W().Flush(ctx), base::Canceled);
}

TEST_F(HistoryWriterTest, RunFlushesEverySecond) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop([&, c = ctx] { W().Run(c); });
  // Waits until Run is sleeping on the clock. If the clock advanced before Run read it, the first
  // flush would be due a second later and never come.
  clock_.WaitForTimers(1);
  ASSERT_FALSE(W().Upsert(History("t", "v", "p", "success", 1)));
  clock_.Advance(std::chrono::seconds(1));
  // Polls in real time for up to 2.5 seconds, because the flush happens on the other thread.
  for (int i = 0; i < 500 && W().BufferedCount() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(W().BufferedCount(), 0u);
  cancel();
  // The buffer count drops to zero at the swap, before the row is written. Joining first makes
  // sure the flush has finished, and the cancel cannot interrupt it once it is past its context
  // check.
  loop.join();
  EXPECT_EQ(Status("t"), "success");
}

// Reporters, deleters and flushes race; a task deleted after its last
// report leaves no row.
TEST_F(HistoryWriterTest, StressDeletedTasksLeaveNoRow) {
  constexpr int kThreads = 4, kTasks = 150;
  std::atomic<bool> done{false};
  std::thread flusher([&] {
    while (!done) (void)W().Flush(base::Context::Background());
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; t++) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kTasks; i++) {
        // Names include the thread number, so a task's reports and its deletion come from one
        // thread, in a known order.
        std::string task = "upload:t" + std::to_string(t) + "-" + std::to_string(i);
        (void)W().Upsert(History(task, "v", task, "syncing", i));
        (void)W().Upsert(History(task, "v", task, i % 2 ? "success" : "failed", i + 1));
        if (i % 3 != 0) (void)W().DeleteByTask(task);
      }
    });
  }
  for (auto& w : workers) w.join();
  // Set only after the workers end, so flushes overlap their whole run.
  done = true;
  flusher.join();
  // Writes whatever was reported after the flusher's last pass.
  ASSERT_FALSE(W().Flush(base::Context::Background()));
  auto pool = sql();
  // Each thread keeps the tasks where i is divisible by 3, which is 50 of 150, so four threads
  // leave 200 rows. The last report of each is a finished one.
  EXPECT_EQ(QueryInt(pool, "SELECT COUNT(*) FROM sync_history"), kThreads * kTasks / 3);
  // Marks recorded while a flush was running are dropped when that flush ends.
  EXPECT_EQ(W().DeletionMarkCount(), 0u);
}

}  // namespace
}  // namespace orveldrive::dao
