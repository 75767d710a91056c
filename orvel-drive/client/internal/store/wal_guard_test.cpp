/*
 * Tests how the size of the SQLite read pool follows the growth of the write-ahead log. A table
 * drives the pure decision function, which turns the previous size, the maximum, two counters and
 * a log snapshot into a new size, new counters, a state and a reason. The other tests call RunOnce
 * by hand, so each sample falls at a known point, and read the outcome back through the database's
 * status and pool state. The guard carries its counters from one RunOnce to the next, so the order
 * of runs and writes matters.
 */
#include "orvel-drive/client/internal/store/wal_guard.h"

#include <gtest/gtest.h>

#include "orvel-drive/client/internal/store/db.h"
#include "orvel-drive/client/internal/store/test_util.h"

namespace orveldrive::store {
namespace {

constexpr int64_t kMiB = 1024 * 1024;

TEST(SQLiteReadPoolDecisionTest, Table) {
  struct Case {
    // risk and safe count the risky and safe samples in a row so far. A safe count of 3 plus one
    // more safe sample grows the size from 0 to 1 and restarts the count; at the maximum of 4 the
    // size stays and the count goes on to 4. With 300 frames or a busy checkpoint it falls back to
    // 0.
    int previous, max, risk, safe;
    int64_t bytes, frames, busy;
    SQLiteReadPoolVerdict want;
  };
  // A want reads as size, risk count, safe count, state and reason. A log of 600 MiB with 2000
  // frames disables the pool when the risk count was already 1, but from a count of 0 it just
  // reduces it. With 100 frames the same 600 MiB is normal, since a large file alone is no risk.
  const Case cases[] = {
      {2, 4, 0, 0, 100 * kMiB, 5000, 0, {2, 0, 0, "normal", ""}},
      {2, 4, 0, 0, 200 * kMiB, 2000, 0, {1, 1, 0, "reduced", "soft_unreclaimed_wal"}},
      {0, 4, 0, 0, 200 * kMiB, 2000, 0, {0, 1, 0, "reduced", "soft_unreclaimed_wal"}},
      {1, 4, 1, 0, 600 * kMiB, 2000, 0, {0, 2, 0, "disabled", "hard_unreclaimed_wal"}},
      {1, 4, 0, 0, 600 * kMiB, 2000, 0, {0, 1, 0, "reduced", "soft_unreclaimed_wal"}},
      {0, 4, 2, 0, 600 * kMiB, 100, 0, {0, 0, 1, "normal", ""}},
      {0, 4, 0, 3, 10 * kMiB, 0, 0, {1, 0, 0, "normal", ""}},
      {4, 4, 0, 3, 10 * kMiB, 0, 0, {4, 0, 4, "normal", ""}},
      {3, 2, 0, 0, 10 * kMiB, 0, 0, {2, 0, 1, "normal", ""}},
      {2, 0, 5, 5, 900 * kMiB, 9000, 1, {0, 0, 0, "disabled", ""}},
      {2, 4, 0, 3, 10 * kMiB, 300, 0, {2, 0, 0, "normal", ""}},
      {2, 4, 0, 3, 10 * kMiB, 0, 1, {2, 0, 0, "normal", ""}},
      // Boundaries.
      {2, 4, 0, 0, kSQLiteWALSoftLimitBytes, 1024, 0, {1, 1, 0, "reduced", "soft_unreclaimed_wal"}},
      {2, 4, 0, 0, kSQLiteWALSoftLimitBytes - 1, 1024, 0, {2, 0, 0, "normal", ""}},
      {2, 4, 0, 0, kSQLiteWALSoftLimitBytes, 1023, 0, {2, 0, 0, "normal", ""}},
      {2, 4, 1, 0, kSQLiteWALHardLimitBytes, 1024, 0, {0, 2, 0, "disabled", "hard_unreclaimed_wal"}},
      {2, 4, 1, 0, kSQLiteWALHardLimitBytes - 1, 1024, 0, {1, 2, 0, "reduced", "soft_unreclaimed_wal"}},
      {2, 4, 0, 0, 10 * kMiB, 256, 0, {2, 0, 1, "normal", ""}},
      {2, 4, 0, 0, 10 * kMiB, 257, 0, {2, 0, 0, "normal", ""}},
  };
  for (const auto& c : cases) {
    SQLiteWALSnapshot s;
    s.WALBytes = c.bytes;
    s.UncheckpointedFrames = c.frames;
    s.CheckpointBusy = c.busy;
    EXPECT_EQ(SQLiteReadPoolDecision(c.previous, c.max, c.risk, c.safe, s), c.want)
        << c.previous << "," << c.max << "," << c.risk << "," << c.safe << "," << c.bytes << "," << c.frames;
  }
}

TEST(SQLiteReadPoolGuardTest, LongReaderShrinksThenDisablesThenRegrows) {
  testutil::TempDir dir;
  std::string path = dir.File("core.db");
  auto db = testutil::MustOpen(path, 2);
  ASSERT_TRUE(db);
  Pool writer = db->SQL();
  testutil::MustExec(writer, "CREATE TABLE probe(x)");
  // Limits this low let a few unreclaimed frames count as soft and hard risk at once, and two safe
  // samples in a row suffice for one step of growth.
  SQLiteWALThresholds limits{1, 1, 1, 0, 2};
  SQLiteReadPoolGuard guard(db.get(), std::chrono::seconds(30), limits);
  guard.Configure(2);
  const auto ctx = base::Context::Background();
  // Quiet log: the guard grows from its start value 1 to the maximum.
  for (int i = 0; i < 2; i++) guard.RunOnce(ctx);
  ASSERT_EQ(db->SQLiteReadPoolState(), std::make_pair(2, 2));
  Pool readPool = db->ReadSQL();
  ASSERT_FALSE(readPool == db->SQL());

  // A reader on another connection holds an old snapshot while writes go on.
  auto other = Pool::Open(path);
  ASSERT_TRUE(other.ok());
  auto conn = other->Dedicated(ctx);
  ASSERT_TRUE(conn.ok());
  auto tx = conn->Begin(ctx);
  ASSERT_TRUE(tx.ok());
  // The read is needed: a deferred SQLite transaction takes its snapshot at the first read, and
  // from then on a checkpoint cannot move past the frames this reader does not see.
  ASSERT_TRUE(tx->QueryRow("SELECT count(*) FROM probe").ok());
  for (int i = 0; i < 5; i++) testutil::MustExec(writer, "INSERT INTO probe VALUES (?)", {i});

  guard.RunOnce(ctx);
  SQLiteWALSnapshot s = db->SQLiteWALStatus();
  EXPECT_EQ(s.GuardState, "reduced");
  EXPECT_EQ(s.GuardReason, "soft_unreclaimed_wal");
  EXPECT_GT(s.UncheckpointedFrames, 0);
  EXPECT_GT(s.WALBytes, 0);
  EXPECT_EQ(db->SQLiteReadPoolState(), std::make_pair(1, 1));

  // The log is still pinned, so a second risky sample in a row lifts the risk count to 2 and the
  // size goes from 1 to 0. Reads then fall back to the writer's pool.
  guard.RunOnce(ctx);
  s = db->SQLiteWALStatus();
  EXPECT_EQ(s.GuardState, "disabled");
  EXPECT_EQ(s.GuardReason, "hard_unreclaimed_wal");
  EXPECT_EQ(db->SQLiteReadPoolState(), std::make_pair(0, 0));
  EXPECT_TRUE(db->ReadSQL() == db->SQL());

  // The reader ends: the next checkpoints reclaim the log and the pool
  // regrows by one step per run of safe samples.
  ASSERT_FALSE(tx->Rollback());
  conn->Release();
  std::vector<int> routed;
  for (int i = 0; i < 4; i++) {
    guard.RunOnce(ctx);
    routed.push_back(db->SQLiteReadPoolState().second);
    EXPECT_EQ(db->SQLiteWALStatus().GuardState, "normal");
  }
  // The safe count runs 1, 2, 1, 2 over the four samples, and each 2 adds one connection and
  // restarts it.
  EXPECT_EQ(routed, (std::vector<int>{0, 1, 1, 2}));
  EXPECT_TRUE(db->ReadSQL() == readPool);  // the same pool, reused
  EXPECT_EQ(db->SQLiteWALStatus().ConfiguredMaxReadConnections, 2);
  (void)other->Close();
}

TEST(SQLiteReadPoolGuardTest, ConfigureClampsAndZeroRoutesToWriter) {
  testutil::TempDir dir;
  auto db = testutil::MustOpen(dir.File("core.db"), 1);
  ASSERT_TRUE(db);
  SQLiteReadPoolGuard guard(db.get(), std::chrono::seconds(30));
  guard.Configure(9);
  EXPECT_EQ(db->SQLiteWALStatus().ConfiguredMaxReadConnections, 4);
  guard.Configure(-1);
  EXPECT_EQ(db->SQLiteWALStatus().ConfiguredMaxReadConnections, 0);
  // A maximum of 0 disables the pool whatever the log looks like.
  guard.RunOnce(base::Context::Background());
  EXPECT_EQ(db->SQLiteWALStatus().GuardState, "disabled");
  EXPECT_TRUE(db->ReadSQL() == db->SQL());
}

TEST(SQLiteReadPoolGuardTest, MemoryLedgerCannotBeObserved) {
  auto db = testutil::MustOpen(":memory:");
  ASSERT_TRUE(db);
  SQLiteReadPoolGuard guard(db.get(), std::chrono::seconds(30));
  guard.RunOnce(base::Context::Background());
  EXPECT_EQ(db->SQLiteWALStatus().GuardState, "error");
  EXPECT_EQ(db->SQLiteWALStatus().GuardReason, "observe_failed");
  // The size is checked before the kind of database: 1 is a valid size and fails because of
  // :memory:, while 5 is refused as a size.
  EXPECT_EQ(db->SetSQLiteReadPoolSize(1).text(), "store: SQLite read pool is unavailable for :memory:");
  EXPECT_EQ(db->SetSQLiteReadPoolSize(5).text(), "store: invalid SQLite read pool size 5");
}

}  // namespace
}  // namespace orveldrive::store
