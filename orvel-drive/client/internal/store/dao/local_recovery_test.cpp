/*
 * Drives LocalRecoveryDAO against a real ledger database and checks both the job row and the
 * frontier rows after each step. A job is requested, its frontier advanced page by page, the walk
 * completed, the missing cursor moved and the generation completed. Temporary triggers make chosen
 * writes fail, to show that a failed call leaves the earlier state whole. The writes return an
 * Error that tests true on failure, so ASSERT_FALSE around one means it succeeded. The small
 * integers passed as nowMs come back in UpdatedAt, which shows whether a write took effect.
 */
#include "orvel-drive/client/internal/store/dao/local_recovery.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/dao/dao_test_util.h"

namespace orveldrive::dao {
namespace {

using base::Error;
using testing::MustExec;
using testing::QueryInt;

class LocalRecoveryTest : public testing::LedgerTest {
 protected:
  // Every frontier row of the volume as (generation:path, offset), by path.
  std::vector<std::pair<std::string, int64_t>> Frontier(const std::string& vol) {
    std::vector<std::pair<std::string, int64_t>> out;
    auto pool = sql();
    // Reads the table directly and without a generation filter, so rows left over from a replaced
    // generation would show up in the comparison.
    auto st = pool.Query(
        "SELECT generation, local_path, next_offset FROM local_recovery_frontier WHERE volume_id = ? "
        "ORDER BY local_path",
        {vol});
    EXPECT_TRUE(st.ok());
    while (st.ok() && *st->Step()) {
      // The generation is joined to the path, so a root at offset 0 in generation 1 becomes
      // {"1:/r", 0}.
      out.emplace_back(std::to_string(st->Int64(0)) + ":" + st->Text(1), st->Int64(2));
    }
    return out;
  }
  LocalRecoveryTake MustTake(const LocalRecoveryDAO& dao, const std::string& vol) {
    auto t = dao.TakeFrontier(vol);
    EXPECT_TRUE(t.ok()) << t.error().text();
    // A failed take has already been recorded as a test failure; the empty value lets the caller
    // go on without reading a missing result.
    return t.ok() ? *t : LocalRecoveryTake{};
  }
  using Rows = std::vector<std::pair<std::string, int64_t>>;
};

TEST_F(LocalRecoveryTest, RequestStartsAGenerationAndDiscardsTheOldFrontier) {
  LocalRecoveryDAO dao(*db_);
  EXPECT_EQ(dao.Get("v").error(), ErrNotFound);
  auto job = dao.Request("v", "/r", 10);
  ASSERT_TRUE(job.ok()) << job.error().text();
  // In field order: volume, root, generation 1, completed generation 0, phase, empty cursor,
  // update time 10.
  EXPECT_EQ(*job, (LocalRecoveryJob{"v", "/r", 1, 0, "walk", "", 10}));
  EXPECT_EQ(*dao.Get("v"), *job);
  EXPECT_EQ(Frontier("v"), (Rows{{"1:/r", 0}}));

  // Finish generation 1, start 2 and walk it a little.
  ASSERT_FALSE(dao.Complete("v", 1, 11));
  job = dao.Request("v", "/r", 12);
  ASSERT_TRUE(job.ok());
  // Not done, so "/r" stays with offset 64 and the two children join it, which makes the three
  // rows counted below.
  ASSERT_FALSE(dao.AdvanceFrontier(*job, {"/r", 0}, 64, {"/r/a", "/r/b"}, false, 13));
  // Volume "other" has no job. The call reports no error, and the frontier of "v" keeps its rows
  // although the generation number matches.
  ASSERT_FALSE(dao.CompleteWalk("other", 2, 13));
  EXPECT_EQ(Frontier("v").size(), 3u);
  auto other = dao.Request("w", "/w", 13);
  ASSERT_TRUE(other.ok());

  // A new request for another root: one frontier row, the completed
  // generation kept, other volumes untouched.
  job = dao.Request("v", "/r2", 14);
  ASSERT_TRUE(job.ok());
  // Generation 2 was never completed, so the new job is generation 3 while the completed
  // generation stays 1.
  EXPECT_EQ(*job, (LocalRecoveryJob{"v", "/r2", 3, 1, "walk", "", 14}));
  EXPECT_EQ(*dao.Get("v"), *job);
  EXPECT_EQ(Frontier("v"), (Rows{{"3:/r2", 0}}));
  // Generations count per volume: "w" is at 1 while "v" has reached 3.
  EXPECT_EQ(Frontier("w"), (Rows{{"1:/w", 0}}));
}

TEST_F(LocalRecoveryTest, FailedWritesLeaveThePreviousStateWhole) {
  LocalRecoveryDAO dao(*db_);
  auto job = dao.Request("v", "/r", 1);
  ASSERT_TRUE(job.ok());
  // Sets up the state that the failures below must preserve: update time 2, "/r" at offset 10 and
  // one child at offset 0.
  ASSERT_FALSE(dao.AdvanceFrontier(*job, {"/r", 0}, 10, {"/r/a"}, false, 2));
  auto pool = sql();
  // The writer's own trigger makes one frontier path fail to insert.
  MustExec(pool,
           "CREATE TEMP TRIGGER fail_frontier BEFORE INSERT ON local_recovery_frontier "
           "WHEN NEW.local_path LIKE '%boom%' BEGIN SELECT RAISE(ABORT, 'boom'); END");
  auto failed = dao.Request("v", "/boom", 3);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "dao: seed local recovery frontier \"v\": boom");
  // The failing step is the frontier seed, yet generation, root and update time are the old ones,
  // so the job's own update was undone along with it.
  EXPECT_EQ(*dao.Get("v"), (LocalRecoveryJob{"v", "/r", 1, 0, "walk", "", 2}));
  EXPECT_EQ(Frontier("v"), (Rows{{"1:/r", 10}, {"1:/r/a", 0}}));
  // A failed page leaves the offset and the children as they were.
  Error err = dao.AdvanceFrontier(*job, {"/r", 10}, 20, {"/r/b", "/r/boom"}, false, 4);
  EXPECT_EQ(err.text(), "boom");
  // "/r/b" does not match the trigger but is absent too, and "/r" is still at 10 instead of 20:
  // the page is applied as a whole or not at all.
  EXPECT_EQ(Frontier("v"), (Rows{{"1:/r", 10}, {"1:/r/a", 0}}));
  EXPECT_EQ(dao.Get("v")->UpdatedAt, 2);
  MustExec(pool, "DROP TRIGGER fail_frontier");

  // Every job update fails: each step reports its own text (or the
  // database's, unwrapped) and the job and frontiers stay as they were.
  ASSERT_TRUE(dao.Request("w", "/w", 5).ok());
  // Puts "w" in "missing" while "v" stays in "walk", so that each case below meets a job in the
  // phase it needs and really reaches the failing update.
  ASSERT_FALSE(dao.CompleteWalk("w", 1, 6));
  MustExec(pool,
           "CREATE TEMP TRIGGER fail_job BEFORE UPDATE ON local_recovery_jobs "
           "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  const LocalRecoveryJob v = *dao.Get("v"), w = *dao.Get("w");
  // The write is held as a function so that it runs inside the loop, after the trigger exists and
  // the baselines are taken.
  struct Case {
    const char* name;
    std::function<Error()> write;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"request", [&] { return dao.Request("v", "/r2", 7).error(); }, "dao: upsert local recovery job \"v\": boom"},
      {"advance frontier", [&] { return dao.AdvanceFrontier(*job, {"/r", 10}, 20, {"/r/b"}, true, 7); }, "boom"},
      {"complete walk", [&] { return dao.CompleteWalk("v", 1, 7); }, "boom"},
      {"missing cursor", [&] { return dao.AdvanceMissingCursor("w", 1, "/w/m", 7); },
       "dao: advance local recovery missing cursor \"w\": boom"},
      {"complete", [&] { return dao.Complete("w", 1, 7); }, "boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.write().text(), c.want);
    EXPECT_EQ(*dao.Get("v"), v);
    EXPECT_EQ(*dao.Get("w"), w);
    // The advance case passes done as true, so "/r" at offset 10 also shows that its removal was
    // undone.
    EXPECT_EQ(Frontier("v"), (Rows{{"1:/r", 10}, {"1:/r/a", 0}}));
    // The root row of "w" is still here after its walk was completed; it is Complete that clears
    // the frontier.
    EXPECT_EQ(Frontier("w"), (Rows{{"1:/w", 0}}));
  }
  MustExec(pool, "DROP TRIGGER fail_job");
  // The trigger fires per deleted row, and "v" still has two rows, so the clearing step of a
  // request is certain to hit it.
  MustExec(pool,
           "CREATE TEMP TRIGGER fail_clear BEFORE DELETE ON local_recovery_frontier "
           "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  EXPECT_EQ(dao.Request("v", "/r2", 8).error().text(), "dao: clear local recovery frontier \"v\": boom");
  EXPECT_EQ(*dao.Get("v"), v);
}

TEST_F(LocalRecoveryTest, TakeFrontierInByteOrderOfFullPaths) {
  LocalRecoveryDAO dao(*db_);
  EXPECT_FALSE(MustTake(dao, "v").Found);
  EXPECT_EQ(MustTake(dao, "v").Job, LocalRecoveryJob{});
  auto job = dao.Request("v", "/r", 1);
  ASSERT_TRUE(job.ok());
  // Done removes "/r" itself, leaving just the four children, given here out of order.
  ASSERT_FALSE(dao.AdvanceFrontier(*job, {"/r", 0}, 0, {"/r/b", "/r/a/c", "/r/B", "/r/a-"}, true, 2));
  std::vector<std::string> order;
  // Four directories need five takes, the last finding nothing. The bound of 10 keeps the test
  // from looping forever if a finished directory were returned again.
  for (int i = 0; i < 10; i++) {
    LocalRecoveryTake t = MustTake(dao, "v");
    if (!t.Found) break;
    EXPECT_EQ(t.Job.Generation, 1);
    order.push_back(t.Frontier.LocalPath);
    ASSERT_FALSE(dao.AdvanceFrontier(t.Job, t.Frontier, 0, {}, true, 3));
  }
  // Bytes: "-" < "/" < "B" < "a" < "b".
  EXPECT_EQ(order, (std::vector<std::string>{"/r/B", "/r/a-", "/r/a/c", "/r/b"}));

  // The walk is exhausted but not yet ended; then phase "missing", "done".
  LocalRecoveryTake t = MustTake(dao, "v");
  // Found false with phase "walk" is the sign that the frontier is used up; the phase moves on
  // only through CompleteWalk.
  EXPECT_FALSE(t.Found);
  EXPECT_EQ(t.Job.Phase, "walk");
  ASSERT_FALSE(dao.CompleteWalk("v", 1, 4));
  // The generation is still current, so a page recorded after the walk ended is no error, but
  // TakeFrontier offers no directory outside phase "walk".
  ASSERT_FALSE(dao.AdvanceFrontier(t.Job, {"/r/late", 0}, 0, {"/r/late"}, false, 5));
  t = MustTake(dao, "v");
  EXPECT_FALSE(t.Found);
  EXPECT_EQ(t.Job.Phase, "missing");
  ASSERT_FALSE(dao.Complete("v", 1, 6));
  t = MustTake(dao, "v");
  EXPECT_FALSE(t.Found);
  EXPECT_EQ(t.Job.Phase, "done");
  EXPECT_EQ(t.Job.CompletedGeneration, 1);
  EXPECT_TRUE(Frontier("v").empty());
}

TEST_F(LocalRecoveryTest, AdvanceFrontierRules) {
  LocalRecoveryDAO dao(*db_);
  auto job = dao.Request("v", "/r", 1);
  ASSERT_TRUE(job.ok());
  // A page that does not end the directory keeps it with its offset.
  ASSERT_FALSE(dao.AdvanceFrontier(*job, {"/r", 999}, 128, {"/r/a", "/r/b"}, false, 2));
  // The page was passed with NextOffset 999 although 0 was stored. That value is not compared; the
  // nextOffset argument, 128, is what gets stored.
  EXPECT_EQ(Frontier("v"), (Rows{{"1:/r", 128}, {"1:/r/a", 0}, {"1:/r/b", 0}}));
  EXPECT_EQ(dao.Get("v")->UpdatedAt, 2);
  // A child already in the frontier keeps its offset.
  ASSERT_FALSE(dao.AdvanceFrontier(*job, {"/r/a", 0}, 32, {}, false, 3));
  // "/r" is finished and leaves. Its child "/r/a" is reported again but keeps offset 32, so
  // entries already handled there are not read twice; "/r/c" starts at 0.
  ASSERT_FALSE(dao.AdvanceFrontier(*job, {"/r", 128}, 0, {"/r/a", "/r/c"}, true, 4));
  EXPECT_EQ(Frontier("v"), (Rows{{"1:/r/a", 32}, {"1:/r/b", 0}, {"1:/r/c", 0}}));

  // Progress of a replaced generation writes nothing and is no error.
  auto next = dao.Request("v", "/r", 5);
  ASSERT_TRUE(next.ok());
  // The old job value still carries generation 1 while the stored one is 2, so this and the three
  // calls after it match nothing.
  ASSERT_FALSE(dao.AdvanceFrontier(*job, {"/r/a", 32}, 64, {"/r/a/x"}, true, 6));
  ASSERT_FALSE(dao.CompleteWalk("v", 1, 6));
  ASSERT_FALSE(dao.AdvanceMissingCursor("v", 1, "/r/zzz", 6));
  ASSERT_FALSE(dao.Complete("v", 1, 6));
  // Equality covers UpdatedAt as well: it stays 5, not 6.
  EXPECT_EQ(*dao.Get("v"), *next);
  EXPECT_EQ(Frontier("v"), (Rows{{"2:/r", 0}}));

  // A volume without a job.
  LocalRecoveryJob ghost{"ghost", "/g", 1, 0, "walk", "", 0};
  // Unlike a stale generation, a missing job is an error when the frontier is advanced.
  EXPECT_TRUE(base::Is(dao.AdvanceFrontier(ghost, {"/g", 0}, 1, {}, false, 7), store::ErrNoRows));
}

TEST_F(LocalRecoveryTest, PhaseChangesBelongToTheirGenerationAndPhase) {
  LocalRecoveryDAO dao(*db_);
  ASSERT_TRUE(dao.Request("v", "/r", 1).ok());
  // The cursor moves only in phase "missing".
  ASSERT_FALSE(dao.AdvanceMissingCursor("v", 1, "/r/early", 2));
  EXPECT_EQ(dao.Get("v")->MissingCursor, "");
  ASSERT_FALSE(dao.CompleteWalk("v", 1, 3));
  ASSERT_FALSE(dao.CompleteWalk("v", 1, 4));  // already "missing": unchanged
  // The repeated call at time 4 did not even touch the update time.
  EXPECT_EQ(dao.Get("v")->UpdatedAt, 3);
  ASSERT_FALSE(dao.AdvanceMissingCursor("v", 1, "/r/m", 5));
  EXPECT_EQ(*dao.Get("v"), (LocalRecoveryJob{"v", "/r", 1, 0, "missing", "/r/m", 5}));
  ASSERT_FALSE(dao.Complete("v", 1, 6));
  // Completing copies the generation into CompletedGeneration and leaves the last cursor in place;
  // the next request is what empties it.
  EXPECT_EQ(*dao.Get("v"), (LocalRecoveryJob{"v", "/r", 1, 1, "done", "/r/m", 6}));
  EXPECT_TRUE(Frontier("v").empty());
  // A new request restarts the walk with an empty cursor.
  auto job = dao.Request("v", "/r", 7);
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(*job, (LocalRecoveryJob{"v", "/r", 2, 1, "walk", "", 7}));
}

TEST_F(LocalRecoveryTest, RestartResumesFromStoredProgress) {
  {
    // This DAO holds a pointer to the database, so its block ends before the database is closed
    // and replaced.
    LocalRecoveryDAO dao(*db_);
    auto job = dao.Request("v", "/r", 1);
    ASSERT_TRUE(job.ok());
    ASSERT_FALSE(dao.AdvanceFrontier(*job, {"/r", 0}, 256, {"/r/sub"}, false, 2));
    ASSERT_TRUE(dao.Request("w", "/w", 1).ok());
    ASSERT_FALSE(dao.CompleteWalk("w", 1, 2));
    ASSERT_FALSE(dao.AdvanceMissingCursor("w", 1, "/w/k", 3));
  }
  ASSERT_FALSE(db_->Close());
  // Opens the same file again, so whatever is read below comes from disk.
  auto reopened = store::DB::OpenWithOptions(dir_.File("core.db"), store::OpenOptions{1, &clock_});
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  db_ = std::move(*reopened);
  LocalRecoveryDAO dao(*db_);
  LocalRecoveryTake t = MustTake(dao, "v");
  ASSERT_TRUE(t.Found);
  // "/r" sorts before "/r/sub" and is unfinished, so the walk goes on at entry 256 of the root.
  EXPECT_EQ(t.Frontier, (LocalRecoveryFrontier{"/r", 256}));
  EXPECT_EQ(dao.Get("w")->Phase, "missing");
  EXPECT_EQ(dao.Get("w")->MissingCursor, "/w/k");
}

}  // namespace
}  // namespace orveldrive::dao
