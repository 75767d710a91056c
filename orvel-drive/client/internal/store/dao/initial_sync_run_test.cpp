/*
 * Exercises InitialSyncRunDAO against the ledger of the fixture, checking stored rows as well as
 * return values. Runs are set up through the DAO's own Create, and their stored state is mostly
 * read back with plain SQL, so the checks on writes do not depend on the DAO's reads. Besides the
 * state changes, the tests cover rollback after a late failure, the read deadline on a clock they
 * advance by hand, and the errors after the database is closed.
 */
#include "orvel-drive/client/internal/store/dao/initial_sync_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/dao/dao_test_util.h"

namespace orveldrive::dao {
namespace {

using testing::MustExec;
using testing::QueryInt;
using testing::QueryText;
using base::Error;
using model::InitialSyncRun;

class InitialSyncRunTest : public testing::LedgerTest {
 protected:
  // Defaults give a running run with priority 2, created at 10, with no generation and no
  // completion time; the expected strings below rely on that 2.
  static InitialSyncRun Run(const std::string& id, const std::string& vol, const std::string& state = "running",
                            int64_t seq = 1, const std::string& generation = "") {
    InitialSyncRun r;
    r.RunID = id;
    r.VolumeID = vol;
    r.Priority = 2;
    r.PriorityGeneration = generation;
    r.EnqueueSeq = seq;
    r.State = state;
    r.CreatedAt = 10;
    return r;
  }
  // Tags a pending apply with a run.
  void TaggedApply(const std::string& vol, const std::string& apply_id, const std::string& run) {
    // The apply is stored first and tagged by a second statement. The run id may name a run that
    // has no row, which one of the CompleteIfDrained cases uses.
    Apply(vol, apply_id, apply_id, 1, 5);
    auto pool = sql();
    MustExec(pool, "UPDATE pending_applies SET initial_sync_run_id = ? WHERE apply_id = ?", {run, apply_id});
  }
  // Packs a row into state|priority|generation|completed_at, so running|2||- is a running run with
  // priority 2, no generation and no completion time. The inner COALESCE is needed because joining
  // a NULL would turn the whole string into NULL; the outer one gives a fixed marker for a run
  // that is not stored.
  std::string StateOf(const std::string& run) {
    auto pool = sql();
    return QueryText(pool,
                     "SELECT COALESCE((SELECT state || '|' || priority || '|' || priority_generation || '|' || "
                     "COALESCE(completed_at, '-') FROM initial_sync_runs WHERE run_id = ?), '<none>')",
                     {run});
  }
  int64_t AppliesOn(const std::string& run) {
    auto pool = sql();
    return QueryInt(pool, "SELECT COUNT(*) FROM pending_applies WHERE initial_sync_run_id = ?", {run});
  }
  InitialSyncRunDAO dao() { return NewInitialSyncRunDAO(*db_); }
};

TEST_F(InitialSyncRunTest, CreateGetAndActiveForVolume) {
  // An Error converts to true when it carries a failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(dao().Create(Run("r1", "v", "running", 9, "g1")));
  InitialSyncRun changed = Run("r1", "v", "pending", 1, "g2");
  ASSERT_FALSE(dao().Create(changed));  // harmless, stored row stays
  auto got = dao().Get("r1");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->State, "running");
  EXPECT_EQ(got->EnqueueSeq, 9);
  EXPECT_EQ(got->PriorityGeneration, "g1");
  EXPECT_EQ(got->Priority, 2);
  EXPECT_EQ(got->CreatedAt, 10);
  EXPECT_EQ(got->CompletedAt, std::nullopt);
  EXPECT_EQ(dao().Get("nope").error(), ErrNotFound);

  // The oldest active run is the volume's active run, pending or running.
  ASSERT_FALSE(dao().Create(Run("r0", "v", "pending", 5)));
  ASSERT_FALSE(dao().Create(Run("done", "v", "completed", 1)));
  // Order follows enqueue_seq, not insertion: r0 has 5 and beats r1 with 9, while done has 1 but
  // is left out as completed.
  EXPECT_EQ(dao().ActiveForVolume("v")->RunID, "r0");
  ASSERT_FALSE(dao().Create(Run("c", "w", "cancelled", 1)));
  ASSERT_FALSE(dao().Create(Run("d", "w", "completed", 2)));
  EXPECT_EQ(dao().ActiveForVolume("w").error(), ErrNotFound);
  EXPECT_EQ(dao().ActiveForVolume("none").error(), ErrNotFound);

  // A caller profile of the volume serves the active-run read.
  ASSERT_FALSE(dao().Create(Run("r7", "7", "running", 1)));
  // The profile is opened for 7, the volume of the new run, and the count of 1 shows that the read
  // went through it instead of the read pool.
  auto finish = db_->BeginSQLiteCallerProfile({7});
  ASSERT_TRUE(finish.ok());
  EXPECT_EQ(dao().ActiveForVolume("7")->RunID, "r7");
  EXPECT_EQ((*finish)()["sqlite_profile_initial_sync_active_count"], 1);
}

TEST_F(InitialSyncRunTest, BindGenerationOnlyOnceAndOnlyWhileActive) {
  ASSERT_FALSE(dao().Create(Run("r", "v")));
  ASSERT_FALSE(dao().Create(Run("done", "v", "completed")));
  EXPECT_FALSE(dao().BindGenerationIfEmpty("r", ""));
  EXPECT_FALSE(dao().BindGenerationIfEmpty("", "g"));
  EXPECT_EQ(StateOf("r"), "running|2||-");
  ASSERT_FALSE(dao().BindGenerationIfEmpty("r", "g1"));
  // The second bind succeeds but matches no row, because the generation is g1 by then.
  ASSERT_FALSE(dao().BindGenerationIfEmpty("r", "g2"));
  EXPECT_EQ(StateOf("r"), "running|2|g1|-");
  ASSERT_FALSE(dao().BindGenerationIfEmpty("done", "g1"));
  EXPECT_EQ(StateOf("done"), "completed|2||-");
  EXPECT_FALSE(dao().BindGenerationIfEmpty("nope", "g1"));
}

TEST_F(InitialSyncRunTest, ReplaceActiveRun) {
  ASSERT_FALSE(dao().Create(Run("old", "v", "running", 1, "g1")));
  TaggedApply("v", "a1", "old");
  TaggedApply("v", "a2", "old");
  TaggedApply("w", "a3", "old");  // another volume's apply stays where it is

  EXPECT_EQ(dao().ReplaceActiveRun("", Run("new", "v"), 50).text(),
            "dao: replace initial sync run: missing run or volume id");
  EXPECT_EQ(dao().ReplaceActiveRun("old", Run("", "v"), 50).text(),
            "dao: replace initial sync run: missing run or volume id");
  EXPECT_EQ(dao().ReplaceActiveRun("old", Run("new", ""), 50).text(),
            "dao: replace initial sync run: missing run or volume id");

  // Wrong volume: nothing is inserted.
  Error err = dao().ReplaceActiveRun("old", Run("new", "w"), 50);
  EXPECT_EQ(err.text(), "dao: replace initial sync run \"old\": dao: not found");
  EXPECT_TRUE(base::Is(err, ErrNotFound));
  EXPECT_EQ(StateOf("new"), "<none>");

  // A replacement whose id exists fails the whole transaction.
  ASSERT_FALSE(dao().Create(Run("taken", "v", "completed", 0)));
  err = dao().ReplaceActiveRun("old", Run("taken", "v"), 50);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("dao: create replacement initial sync run \"taken\": UNIQUE constraint failed", 0), 0u)
      << err.text();
  // The cancellation ran before the failing insert, so old being still running shows that it was
  // rolled back.
  EXPECT_EQ(StateOf("old"), "running|2|g1|-");
  EXPECT_EQ(AppliesOn("old"), 3);

  ASSERT_FALSE(dao().ReplaceActiveRun("old", Run("new", "v", "running", 2, "g2"), 50));
  EXPECT_EQ(StateOf("old"), "cancelled|2|g1|50");
  EXPECT_EQ(StateOf("new"), "running|2|g2|-");
  // a1 and a2 moved with volume v; a3 of volume w accounts for the one left on old.
  EXPECT_EQ(AppliesOn("new"), 2);
  EXPECT_EQ(AppliesOn("old"), 1);
  EXPECT_EQ(dao().ActiveForVolume("v")->RunID, "new");

  // The replaced run is no longer active.
  EXPECT_TRUE(base::Is(dao().ReplaceActiveRun("old", Run("newer", "v"), 60), ErrNotFound));
  EXPECT_EQ(StateOf("newer"), "<none>");
}

TEST_F(InitialSyncRunTest, ApplyControlChanges) {
  auto update = [](const std::string& vol, int64_t priority, const std::string& gen) {
    InitialSyncRun u;
    u.VolumeID = vol;
    u.Priority = priority;
    u.PriorityGeneration = gen;
    return u;
  };
  // Restores four runs: two active ones for a, one for b, and only a completed one for c. A
  // failing ASSERT_FALSE in here leaves the lambda, not the test.
  auto reset = [&] {
    auto pool = sql();
    MustExec(pool, "DELETE FROM initial_sync_runs");
    ASSERT_FALSE(dao().Create(Run("a1", "a", "pending", 1)));
    ASSERT_FALSE(dao().Create(Run("a2", "a", "running", 2)));
    ASSERT_FALSE(dao().Create(Run("b1", "b", "running", 1)));
    ASSERT_FALSE(dao().Create(Run("c1", "c", "completed", 1)));
  };

  reset();
  auto r = dao().ApplyControlChanges({update("a", 5, "g5"), update("c", 3, "g3"), update("b", 3, "g3"),
                                      update("c", 4, "g4")},
                                     {}, 70);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Both updates of c are reported, since each one finds no active run and the list is not
  // deduplicated.
  EXPECT_EQ(*r, (std::vector<std::string>{"c", "c"}));
  EXPECT_EQ(StateOf("a1"), "pending|5|g5|-");
  EXPECT_EQ(StateOf("a2"), "running|5|g5|-");
  EXPECT_EQ(StateOf("b1"), "running|3|g3|-");
  EXPECT_EQ(StateOf("c1"), "completed|2||-");

  // Cancellations first; a volume named twice is cancelled once; an update of
  // a cancelled volume is skipped and not reported.
  reset();
  r = dao().ApplyControlChanges({update("a", 3, "g3")}, {"a", "a"}, 80);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  // Priority stays 2, which shows that the update to 3 did not reach the cancelled runs.
  EXPECT_EQ(StateOf("a1"), "cancelled|2||80");
  EXPECT_EQ(StateOf("a2"), "cancelled|2||80");
  EXPECT_EQ(StateOf("b1"), "running|2||-");

  // Invalid input rolls back the cancellations made before it.
  for (const auto& [cancels, updates, text] :
       std::vector<std::tuple<std::vector<std::string>, std::vector<InitialSyncRun>, std::string>>{
           {{"b"}, {update("a", 0, "g")}, "dao: apply initial sync run changes: invalid priority update"},
           {{"b"}, {update("b", 3, "")}, "dao: apply initial sync run changes: invalid priority update"},
           {{"b"}, {update("", 3, "g")}, "dao: apply initial sync run changes: invalid priority update"},
           {{"b", ""}, {}, "dao: apply initial sync run changes: empty cancel volume id"},
       }) {
    SCOPED_TRACE(text);
    reset();
    r = dao().ApplyControlChanges(updates, cancels, 90);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), text);
    // In each case b was cancelled before the bad entry was met, so an unchanged b1 proves the
    // rollback. The second case also shows that an invalid update is rejected even though its
    // volume is among the cancelled ones.
    EXPECT_EQ(StateOf("b1"), "running|2||-");
  }
}

TEST_F(InitialSyncRunTest, CompleteIfDrained) {
  struct Case {
    const char* name;
    std::string state;
    std::string tagged_run;  // run id of one pending apply; empty: none
    bool transitioned;
  };
  const std::vector<Case> cases = {
      {"running, drained", "running", "", true},
      {"running, an apply still tagged", "running", "r", false},
      {"running, only another run's apply", "running", "other", true},
      {"pending, drained", "pending", "", false},
      {"completed", "completed", "", false},
      {"cancelled", "cancelled", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = sql();
    // The cases share one ledger and reuse the ids r and a1. Without clearing, Create would keep
    // the run of the previous case and ignore the new state.
    MustExec(pool, "DELETE FROM initial_sync_runs");
    MustExec(pool, "DELETE FROM pending_applies");
    MustExec(pool, "DELETE FROM sync_history");
    ASSERT_FALSE(dao().Create(Run("r", "v", c.state, 1, "g")));
    if (!c.tagged_run.empty()) TaggedApply("v", "a1", c.tagged_run);
    // Kept so that a refused completion can be shown to leave the row alone.
    std::string before = StateOf("r");
    auto res = dao().CompleteIfDrained("r", 100);
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_EQ(res->second, c.transitioned);
    if (!c.transitioned) {
      EXPECT_EQ(res->first.RunID, "");
      EXPECT_EQ(StateOf("r"), before);
      continue;
    }
    // The whole row as stored after completion.
    EXPECT_EQ(res->first.RunID, "r");
    EXPECT_EQ(res->first.State, "completed");
    EXPECT_EQ(res->first.CompletedAt, 100);
    EXPECT_EQ(res->first.PriorityGeneration, "g");
    EXPECT_EQ(res->first.EnqueueSeq, 1);
    // Completion happens once.
    EXPECT_FALSE(dao().CompleteIfDrained("r", 200)->second);
    // Still 100 and not 200: the second call no longer finds a running run.
    EXPECT_EQ(StateOf("r"), "completed|2|g|100");
  }

  // A run is drained once its last apply is gone.
  ASSERT_FALSE(dao().Create(Run("s", "v", "running", 1)));
  TaggedApply("v", "a2", "s");
  EXPECT_FALSE(dao().CompleteIfDrained("s", 300)->second);
  auto pool = sql();
  MustExec(pool, "DELETE FROM pending_applies WHERE apply_id = 'a2'");
  EXPECT_TRUE(dao().CompleteIfDrained("s", 300)->second);
  EXPECT_FALSE(dao().CompleteIfDrained("unknown", 300)->second);
}

// Both reads wait for a read connection five seconds at most, and the error
// they give up with wraps the deadline.
TEST_F(InitialSyncRunTest, ReadsGiveUpAfterFiveSeconds) {
  ASSERT_FALSE(dao().Create(Run("r", "v")));
  const std::vector<std::pair<std::string, std::function<Error()>>> reads = {
      {"dao: get initial sync run \"r\": ", [this] { return dao().Get("r").error(); }},
      {"dao: get active initial sync run \"v\": ", [this] { return dao().ActiveForVolume("v").error(); }},
  };
  for (const auto& [prefix, read] : reads) {
    SCOPED_TRACE(prefix);
    store::Pool pool = db_->ReadSQL();
    ASSERT_FALSE(pool == db_->SQL()) << "the fixture routes reads to the read pool";
    // The only read connection is taken.
    auto busy = pool.Begin(base::Context::Background());
    ASSERT_TRUE(busy.ok()) << busy.error().text();
    // Both counters are sampled before the reader starts, so that the later comparisons see only
    // what it adds.
    const size_t timers = clock_.PendingTimers();
    const int64_t waits = pool.Stats().wait_count;
    Error err;
    std::atomic<bool> done{false};
    // The reader needs its own thread because the read blocks until the clock moves. read is
    // captured through an initialiser, since C++17 does not let a lambda capture a structured
    // binding directly.
    std::thread reader([&, &read = read] {
      err = read();
      done = true;
    });
    while (pool.Stats().wait_count == waits && !done) std::this_thread::yield();
    // The loop above ends once the reader is waiting for a connection or has already returned, so
    // an early failure cannot make it spin forever. 4999 ms leaves the deadline timer pending; 1
    // ms more makes 5000 and fires it.
    clock_.Advance(std::chrono::milliseconds(4999));
    EXPECT_EQ(clock_.PendingTimers(), timers + 1) << "gave up before 5s";
    clock_.Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(clock_.PendingTimers(), timers) << "still waiting after 5s";
    ASSERT_FALSE(busy->Rollback());
    // err is a plain variable written by the reader thread, so it is read only after the join.
    reader.join();
    EXPECT_TRUE(base::Is(err, base::DeadlineExceeded)) << err.text();
    EXPECT_EQ(err.text().rfind(prefix + "context deadline exceeded", 0), 0u) << err.text();
  }
}

TEST_F(InitialSyncRunTest, ReadsAfterCloseAreWrapped) {
  ASSERT_FALSE(db_->Close());
  // The failure keeps the usual prefix, so a closed database is not reported as a missing run.
  EXPECT_EQ(dao().Get("r").error().text(), "dao: get initial sync run \"r\": store: database is closed");
  EXPECT_EQ(dao().ActiveForVolume("v").error().text(),
            "dao: get active initial sync run \"v\": store: database is closed");
  EXPECT_TRUE(base::Is(dao().Create(Run("r", "v")), store::ErrPoolClosed));
}

}  // namespace
}  // namespace orveldrive::dao
