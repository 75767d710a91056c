// Persisting pulled change-feed pages: rows, fences and cursor together or
// not at all.

#include "orvel-drive/client/internal/store/dao/pull_persist.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "orvel-drive/client/internal/store/dao/dao_test_util.h"
#include "orvel-drive/client/internal/store/dao/pending_apply.h"
#include "orvel-drive/client/internal/store/dao/pending_apply_test_util.h"

namespace orveldrive::dao {
namespace {

using base::Error;
using model::PendingApply;
using model::SyncProgress;
using testing::ApplyRow;
using testing::MustExec;
using testing::QueryInt;
using testing::QueryText;

// The pull time is derived from the synced seq, 1000 + synced, so a test can tell which call wrote
// the progress row: synced 25 is stored as 1025.
SyncProgress Progress(const std::string& vol, int64_t synced, int64_t acked) {
  SyncProgress p;
  p.VolumeID = vol;
  p.LastSyncedSeq = synced;
  p.LastAckedSeq = acked;
  p.LastPullAt = 1000 + synced;
  return p;
}

class PullPersistTest : public testing::LedgerTest {
 protected:
  // Runs under a context that never ends. The returned error tests false on success, which is why
  // the tests wrap the call in ASSERT_FALSE.
  Error Persist(const SyncProgress& p, const std::vector<PendingApply>& rows) {
    return PullPersistDAO(*db_).PersistPullBatch(base::Context::Background(), p, rows);
  }
  // "<seq>/<fence>" of the path's row, or "-" when absent.
  std::string Row(const std::string& vol, const std::string& path) {
    auto pool = sql();
    // The inner select is a scalar subquery: without a matching row it gives NULL, which COALESCE
    // turns into "-", so this query returns one row either way.
    return QueryText(pool,
                     "SELECT COALESCE((SELECT seq || '/' || superseded_by_seq FROM pending_applies "
                     "WHERE volume_id = ? AND logical_path = ?), '-')",
                     {vol, path});
  }
  // "<synced>/<acked>" of the volume's progress row, or "-" when it has none.
  std::string Cursor(const std::string& vol) {
    auto pool = sql();
    return QueryText(pool,
                     "SELECT COALESCE((SELECT last_synced_seq || '/' || last_acked_seq FROM sync_progress "
                     "WHERE volume_id = ?), '-')",
                     {vol});
  }
  // A ledger state that no failed call may change: a stored row, a fenced
  // row (fence 0 would be touched by the batches below) and a cursor.
  void Seed() {
    ASSERT_FALSE(Persist(Progress("v", 5, 4), {ApplyRow("v", "a", 5, 1), ApplyRow("v", "b", 2, 1)}));
    ASSERT_EQ(Row("v", "a"), "5/0");
    ASSERT_EQ(Cursor("v"), "5/4");
  }
  // Checks the derived tables too, since a partly undone call could leave the rows right but a
  // history row or counter behind. Path c must stay absent because one failing page carries it
  // ahead of its bad row, and the total of 2 catches rows under other volumes.
  void ExpectSeedUnchanged() {
    EXPECT_EQ(Row("v", "a"), "5/0");
    EXPECT_EQ(Row("v", "b"), "2/0");
    EXPECT_EQ(Row("v", "c"), "-");
    EXPECT_EQ(Cursor("v"), "5/4");
    auto pool = sql();
    EXPECT_EQ(QueryInt(pool, "SELECT count(*) FROM pending_applies"), 2);
    EXPECT_EQ(QueryInt(pool, "SELECT count(*) FROM sync_history"), 2);
    EXPECT_EQ(QueryInt(pool, "SELECT pending_apply_count FROM volume_queue_stats WHERE volume_id = 'v'"), 2);
  }
};

TEST_F(PullPersistTest, MergesRowsPerPathAndAdvancesTheCursor) {
  Seed();
  PendingApply newer = ApplyRow("v", "n", 20, 1);  // stored newer than the batch below
  ASSERT_FALSE(Persist(Progress("v", 20, 4), {newer}));
  ASSERT_FALSE(PendingApplyDAO(*db_).Upsert(ApplyRow("v", "e", 3, 1)));

  PendingApply evidence = ApplyRow("v", "e", 0, 2);
  PendingApply fresh0 = ApplyRow("v", "z", 0, 2);
  // The page passes synced 30 and acked 2 while 20 and 4 are stored, so the two rules for the
  // cursors give 30/4.
  ASSERT_FALSE(Persist(Progress("v", 30, 2),
                       {ApplyRow("v", "a", 7, 2), ApplyRow("v", "a", 9, 2),    // 7 then 9: 9 wins
                        ApplyRow("v", "b", 9, 2), ApplyRow("v", "b", 7, 2),    // 9 then 7: 9 stays
                        ApplyRow("v", "n", 9, 2),                              // older than stored 20
                        evidence, fresh0,                                      // seq 0: only a new path
                        ApplyRow("v", "c", 12, 2)}));
  EXPECT_EQ(Row("v", "a"), "9/0");
  EXPECT_EQ(Row("v", "b"), "9/0");
  EXPECT_EQ(Row("v", "n"), "20/0") << "an older state neither replaces nor fences a newer row";
  EXPECT_EQ(Row("v", "e"), "3/0") << "seq 0 replaces nothing and raises no fence";
  EXPECT_EQ(Row("v", "z"), "0/0");
  EXPECT_EQ(Row("v", "c"), "12/0");
  // The cursor takes the given value even when lower; the acknowledged
  // cursor never moves back.
  EXPECT_EQ(Cursor("v"), "30/4");
  // Synced falls from 30 to 25 while acked rises from 4 to 8; both are taken although the page has
  // no rows.
  ASSERT_FALSE(Persist(Progress("v", 25, 8), {}));
  EXPECT_EQ(Cursor("v"), "25/8") << "an empty page still advances the cursor";
  auto pool = sql();
  EXPECT_EQ(QueryInt(pool, "SELECT last_pull_at FROM sync_progress WHERE volume_id = 'v'"), 1025);
  // Replaced rows carry their newest task's queued history only.
  EXPECT_EQ(Status("apply:pull:v:a:9:1"), "queued");
  // The task id ends in the apply id, the seq and the creation time. The live task ends in 1 like
  // the seeded row, although the batch rows were built with 2. Seq 5 was the seeded task, and seq
  // 7 lost to 9 within the same page.
  EXPECT_EQ(Status("apply:pull:v:a:5:1"), "<none>");
  EXPECT_EQ(Status("apply:pull:v:a:7:1"), "<none>");
}

TEST_F(PullPersistTest, FailedCallsWriteNothing) {
  Seed();
  PendingApply clash = ApplyRow("v", "b", 8, 2);
  // Another apply id at the stored path b breaks a unique constraint instead of replacing the row.
  // Row a stands before it in the page, so finding a still at 5/0 shows that the whole page was
  // dropped.
  clash.ApplyID = "pull:v:b-other";
  // The deadline equals the current time of the same clock, so the context has ended before the
  // first call uses it.
  auto [expired, cancel] = base::WithDeadline(base::Context::Background(), clock_.Now(), clock_);
  struct Case {
    const char* name;
    const base::Context* ctx;
    SyncProgress progress;
    std::vector<PendingApply> rows;
    std::string want;  // the error text, or its start when ending in "*"
  };
  // Named variable because the table keeps the addresses of its contexts; both must outlive the
  // loop.
  const base::Context bg = base::Context::Background();
  const Case cases[] = {
      {"empty volume id", &bg, Progress("", 9, 9), {ApplyRow("v", "a", 9, 2)},
       "dao: pull persist batch: empty volume id"},
      {"third row of another volume", &bg, Progress("v", 9, 9),
       {ApplyRow("v", "a", 9, 2), ApplyRow("v", "c", 9, 2), ApplyRow("w", "c", 9, 2)},
       "dao: pull persist mixed volume \"w\""},
      {"other apply id at a stored path", &bg, Progress("v", 9, 9), {ApplyRow("v", "a", 9, 2), clash},
       "dao: pull persist upsert \"pull:v:b-other\": UNIQUE constraint failed: *"},
      {"expired deadline", &expired, Progress("v", 9, 9), {ApplyRow("v", "a", 9, 2)}, "store: begin tx: *"},
  };
  // The cases share one seed. Each must leave it untouched, or the cases after it fail as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = PullPersistDAO(*db_).PersistPullBatch(*c.ctx, c.progress, c.rows);
    ASSERT_TRUE(err);
    if (c.want.back() == '*') {
      // rfind with position 0 can match only at the start, so this compares a prefix, with the
      // trailing "*" cut off.
      EXPECT_EQ(err.text().rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << err.text();
    } else {
      EXPECT_EQ(err.text(), c.want);
    }
    ExpectSeedUnchanged();
  }
  // An empty page under an ended context still fails, and the error must carry DeadlineExceeded in
  // its chain, not just in its text.
  Error err = PullPersistDAO(*db_).PersistPullBatch(expired, Progress("v", 9, 9), {});
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded)) << err.text();
  cancel();
}

}  // namespace
}  // namespace orveldrive::dao
