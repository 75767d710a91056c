// The apply queue's rules on a real ledger: the seq-guarded upsert, the
// supersession fence, the current-row test, the due listings, the subtree
// predicates and the writes of the apply stage.

#include "orvel-drive/client/internal/store/dao/pending_apply.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <vector>

#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/dao/dao_test_util.h"
#include "orvel-drive/client/internal/store/dao/pending_apply_test_util.h"

namespace orveldrive::dao {
namespace {

using base::Error;
using model::PendingApply;
using testing::ApplyRow;
using testing::MustExec;
using testing::QueryInt;
using testing::QueryText;

// Exercises a PendingApplyDAO against a ledger database held by the fixture. Rows come from
// ApplyRow(volume, path, seq, time), whose apply id the tests expect as "pull:volume:path"; the
// matching history task is "apply:" plus that id, the seq and the creation time. Outcomes are read
// back through the DAO or by raw SQL on pending_applies, sync_history and volume_queue_stats,
// which have to agree. Table-driven tests share one database across their cases, so they clear
// tables or switch volume between cases. The last test closes the database and checks the error
// texts.
class PendingApplyTest : public testing::LedgerTest {
 protected:
  // Builds a new DAO object for each call, so no step can lean on something the previous object
  // held; what connects the steps of a test is the ledger behind db_.
  PendingApplyDAO dao() { return PendingApplyDAO(*db_); }
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed read
  // the caller gets a default row, so its own comparisons still run and fail instead of
  // dereferencing an error.
  PendingApply MustGet(const std::string& id) {
    auto r = dao().Get(id);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : PendingApply{};
  }
  // Reads the column by SQL, so the fence tests do not depend on how the DAO maps a row.
  int64_t Fence(const std::string& id) {
    auto pool = sql();
    return QueryInt(pool, "SELECT superseded_by_seq FROM pending_applies WHERE apply_id = ?", {id});
  }
  // Writes the column directly and so skips the DAO's fence rules: it can lower a fence, set it to
  // 0, or put one on a row in any state. The tests need this to set up starting points that
  // FenceSuperseded refuses to produce.
  void SetFence(const std::string& id, int64_t fence) {
    auto pool = sql();
    MustExec(pool, "UPDATE pending_applies SET superseded_by_seq = ? WHERE apply_id = ?", {fence, id});
  }
  // Keeps the order of the listing, so comparing the result with a vector checks the sort order as
  // well as the membership. A failed listing is reported here and yields an empty vector.
  std::vector<std::string> Paths(const base::Result<std::vector<PendingApply>>& rows) {
    EXPECT_TRUE(rows.ok()) << rows.error().text();
    std::vector<std::string> out;
    if (rows.ok()) {
      for (const auto& r : *rows) out.push_back(r.LogicalPath);
    }
    return out;
  }
};

// The stored row has seq 5. Incoming seqs 5, 4 and 0 must leave every checked column as it was,
// and 6 must replace the row and reset its retry state. The stored row is first moved away from
// its defaults, so that a reset can be told from a column that was never touched.
TEST_F(PendingApplyTest, SeqGuardedUpsertReplacesOnlyWithAGreaterSeq) {
  struct Case {
    const char* name;
    int64_t newSeq;
    bool replaced;
  };
  const Case cases[] = {
      {"equal seq", 5, false},
      {"lower seq", 4, false},
      {"audit evidence (seq 0)", 0, false},
      {"greater seq", 6, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = sql();
    // The counters in volume_queue_stats are not cleared here, yet the checks below expect exact
    // values in each case. They hold only if the counters also follow this plain SQL delete.
    MustExec(pool, "DELETE FROM pending_applies");
    MustExec(pool, "DELETE FROM sync_history");
    PendingApply stored = ApplyRow("v", "a/f", 5, 100);
    // A base::Error tests true when it carries a failure, so ASSERT_FALSE on a write means that it
    // succeeded.
    ASSERT_FALSE(dao().Upsert(stored));
    // The stored row has failed for good and carries a fence.
    ASSERT_FALSE(dao().MarkRetry(stored.ApplyID, "error", 900, "boom", 150));
    // Fence 7 lies above both the stored seq 5 and the incoming seq 6. The 0 expected after the
    // replacement therefore shows a reset: a kept fence would read 7 and one taken from the
    // incoming row 11.
    SetFence(stored.ApplyID, 7);

    PendingApply next = ApplyRow("v", "a/f", c.newSeq, 200);
    next.Op = "delete";
    next.SupersededBySeq = 11;  // never taken over on a replacement
    ASSERT_FALSE(dao().Upsert(next));

    PendingApply got = MustGet(stored.ApplyID);
    if (c.replaced) {
      EXPECT_EQ(got.Seq, c.newSeq);
      EXPECT_EQ(got.Op, "delete");
      EXPECT_EQ(got.State, "pending");
      EXPECT_EQ(got.RetryCount, 0);
      EXPECT_FALSE(got.Error.has_value());
      EXPECT_FALSE(got.NextRetryAt.has_value());
      EXPECT_EQ(got.SupersededBySeq, 0);
      // A replacement keeps the creation time of the first row, 100, and takes only the update
      // time, 200, from the new one. The creation time is part of the history task id, which is
      // why the task checked below ends in ":6:100" and not ":6:200".
      EXPECT_EQ(got.CreatedAt, 100);
      EXPECT_EQ(got.UpdatedAt, 200);
      EXPECT_EQ(Status("apply:" + stored.ApplyID + ":6:100"), "queued");
      // The queued task of the replaced seq must be gone, as the new seq has its own. Together
      // with the count of 1 below, this rules out a second queued row for the same path.
      EXPECT_EQ(Status("apply:" + stored.ApplyID + ":5:100"), "<none>");
    } else {
      EXPECT_EQ(got.Seq, 5);
      EXPECT_EQ(got.Op, "upsert");
      EXPECT_EQ(got.State, "error");
      EXPECT_EQ(got.RetryCount, 1);
      EXPECT_EQ(got.Error, "boom");
      EXPECT_EQ(got.NextRetryAt, 900);
      EXPECT_EQ(got.SupersededBySeq, 7);
      EXPECT_EQ(got.UpdatedAt, 150);
    }
    EXPECT_EQ(QueryInt(pool, "SELECT count(*) FROM sync_history"), 1);
    // The replaced row moved from the error counter to the pending one.
    EXPECT_EQ(QueryInt(pool, "SELECT pending_apply_count FROM volume_queue_stats WHERE volume_id = 'v'"),
              c.replaced ? 1 : 0);
    // The two counters move together. MarkRetry to "error" had put the row at pending 0 and errors
    // 1; a replacement returns it to 1 and 0, and an ignored upsert leaves 0 and 1.
    EXPECT_EQ(QueryInt(pool, "SELECT apply_error_count FROM volume_queue_stats WHERE volume_id = 'v'"),
              c.replaced ? 0 : 1);
  }
}

// The incoming run id wins unless it is missing or the stored run is still "pending" or "running".
// With r1 running, an incoming r2 leaves r1, so the row is not taken out of a run that is under
// way; with r1 completed, r2 is stored.
TEST_F(PendingApplyTest, ReplacementKeepsTheRowInAnActiveInitialSyncRun) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    const char* storedRunState;  // nullptr: no run row
    std::optional<std::string> incoming;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"new run over none", std::nullopt, nullptr, "r2", "r2"},
      {"none over stored", "r1", "completed", std::nullopt, "r1"},
      {"running run stays", "r1", "running", "r2", "r1"},
      {"pending run stays", "r1", "pending", "r2", "r1"},
      {"completed run is left", "r1", "completed", "r2", "r2"},
      {"unknown run is left", "r1", nullptr, "r2", "r2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = sql();
    MustExec(pool, "DELETE FROM pending_applies");
    MustExec(pool, "DELETE FROM sync_history");
    MustExec(pool, "DELETE FROM initial_sync_runs");
    // The run row is always r1, the id the stored apply may carry. Without it, a stored r1 refers
    // to a run the ledger does not know, which counts as finished and gives way to r2.
    if (c.storedRunState) {
      MustExec(pool,
               "INSERT INTO initial_sync_runs(run_id, volume_id, enqueue_seq, state, created_at) "
               "VALUES ('r1', 'v', 1, ?, 1)",
               {c.storedRunState});
    }
    PendingApply a = ApplyRow("v", "f", 1, 10);
    a.InitialSyncRunID = c.stored;
    ASSERT_FALSE(dao().Upsert(a));
    // Seq 2 over seq 1 passes the seq guard in every case, so the outcome depends on the run ids
    // alone.
    PendingApply b = ApplyRow("v", "f", 2, 20);
    b.InitialSyncRunID = c.incoming;
    ASSERT_FALSE(dao().Upsert(b));
    EXPECT_EQ(MustGet(a.ApplyID).InitialSyncRunID, c.want);
  }
}

// InsertIfAbsent reports through its bool whether it wrote the row; a conflict gives false and is
// not an error. Either key is enough for a conflict, the apply id or the pair of volume and path.
TEST_F(PendingApplyTest, InsertsAndConflicts) {
  PendingApply a = ApplyRow("v", "f", 3, 10);
  auto ins = dao().InsertIfAbsent(a);
  ASSERT_TRUE(ins.ok()) << ins.error().text();
  EXPECT_TRUE(*ins);
  // Seq 9 is greater than the stored 3, yet the row stays at 3: unlike Upsert, this insert does
  // not let a greater seq replace a row.
  PendingApply b = ApplyRow("v", "f", 9, 20);
  ins = dao().InsertIfAbsent(b);
  ASSERT_TRUE(ins.ok());
  EXPECT_FALSE(*ins) << "an existing apply id leaves the row";
  PendingApply other = b;
  other.ApplyID = "other";
  ins = dao().InsertIfAbsent(other);
  ASSERT_TRUE(ins.ok());
  EXPECT_FALSE(*ins) << "an existing (volume, path) leaves the row";
  EXPECT_EQ(MustGet(a.ApplyID).Seq, 3);

  // The upsert names the apply id as its conflict target: another id at the
  // same path is the ledger's uniqueness error.
  Error err = dao().Upsert(other);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "dao: pending_applies upsert \"other\": UNIQUE constraint failed: pending_applies.volume_id, "
            "pending_applies.logical_path");
  // The operation's text is put in front of the ledger's error without hiding its kind, so callers
  // can still recognise a constraint failure.
  EXPECT_TRUE(store::IsConstraint(err));
}

// A fence takes effect only if it is above 0, above the row's seq and above the fence already
// there. Clearing resets to 0 only if the stored fence equals the given seq. So clear 9 turns 9
// into 0 but leaves 12, and a writer that takes back its own fence cannot lift one raised for a
// higher seq.
TEST_F(PendingApplyTest, FenceOnlyRisesAndClearsOnlyItsOwnSeq) {
  struct Step {
    const char* op;  // "fence" or "clear"
    int64_t seq;
  };
  struct Case {
    const char* name;
    int64_t rowSeq;
    int64_t fence;
    Step step;
    int64_t want;
  };
  const Case cases[] = {
      {"fence 0 does nothing", 5, 0, {"fence", 0}, 0},
      {"negative fence does nothing", 5, 0, {"fence", -3}, 0},
      {"fence raises", 5, 0, {"fence", 9}, 9},
      {"fence never lowers", 5, 12, {"fence", 9}, 12},
      {"row with the same seq untouched", 9, 0, {"fence", 9}, 0},
      {"newer row untouched", 10, 0, {"fence", 9}, 0},
      {"clear own seq", 5, 9, {"clear", 9}, 0},
      {"clear leaves a higher fence", 5, 12, {"clear", 9}, 12},
      {"clear 0 does nothing", 5, 9, {"clear", 0}, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = sql();
    MustExec(pool, "DELETE FROM pending_applies");
    MustExec(pool, "DELETE FROM sync_history");
    PendingApply a = ApplyRow("v", "p", c.rowSeq, 1);
    ASSERT_FALSE(dao().Upsert(a));
    // A row of the same path name in another volume is never touched.
    PendingApply elsewhere = ApplyRow("w", "p", 1, 1);
    ASSERT_FALSE(dao().Upsert(elsewhere));
    // The starting fence goes in by SQL, since the DAO call is what the case tests. A start of 0
    // leaves the row unfenced.
    SetFence(a.ApplyID, c.fence);
    // Any op other than "fence" runs the clear, so a misspelt op in the table would silently test
    // the wrong call.
    Error err = std::string(c.step.op) == "fence" ? dao().FenceSuperseded("v", "p", c.step.seq)
                                                  : dao().ClearSupersededFence("v", "p", c.step.seq);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(Fence(a.ApplyID), c.want);
    EXPECT_EQ(Fence(elsewhere.ApplyID), 0);
  }
}

// A row is current if its id exists, its seq equals the one asked for and its fence is not above
// that seq. With seq 5, a fence of 5 still passes and 6 does not. An absent id answers false
// without an error.
TEST_F(PendingApplyTest, IsCurrentComparesSeqAndFence) {
  PendingApply a = ApplyRow("v", "p", 5, 1);
  ASSERT_FALSE(dao().Upsert(a));
  struct Case {
    const char* name;
    int64_t fence;
    std::string id;
    int64_t seq;
    bool want;
  };
  const Case cases[] = {
      {"unfenced row", 0, a.ApplyID, 5, true},
      {"fence equal to seq", 5, a.ApplyID, 5, true},
      {"fenced above seq", 6, a.ApplyID, 5, false},
      {"other seq", 0, a.ApplyID, 4, false},
      {"absent row", 0, "pull:v:nothing", 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fences in the table go up and back down (0, 5, 6, 0), which works only with the direct
    // write; FenceSuperseded would keep the 6 for the later cases.
    SetFence(a.ApplyID, c.fence);
    auto cur = dao().IsCurrent(c.id, c.seq);
    ASSERT_TRUE(cur.ok()) << cur.error().text();
    EXPECT_EQ(*cur, c.want);
  }
}

// Covers both due listings at time 1000. Rows come back in seq order, "pending" and "deferred"
// rows count and rows in "error" do not. A retry time equal to the given time is due, so 1000 is
// listed and 1001 is not.
TEST_F(PendingApplyTest, DueListings) {
  // An ASSERT inside a lambda leaves only the lambda, so after a failed insert the test goes on
  // and the listing checks below fail as well.
  auto add = [&](const std::string& path, int64_t seq, const std::string& state, std::optional<int64_t> retryAt,
                 const std::string& op = "upsert", const std::string& kind = "file",
                 std::optional<std::string> version = "ver1") {
    PendingApply r = ApplyRow("v", path, seq, 1);
    r.State = state;
    r.NextRetryAt = retryAt;
    r.Op = op;
    r.Kind = kind;
    r.ZorbVersionID = version;
    ASSERT_FALSE(dao().Upsert(r));
  };
  // Seq 0 sorts in front of the pulled seqs, so this row heads the listing and is the one left
  // when the limit is cut to 1.
  add("evidence", 0, "pending", std::nullopt);
  add("deferred", 3, "deferred", std::nullopt);
  add("later", 4, "pending", 1001);
  add("now", 5, "pending", 1000);
  add("failed", 6, "error", std::nullopt);
  // Despite its name, this row belongs to volume v and is expected in the listing. The row that
  // has to stay out is the one in volume w, added next.
  add("other-vol-guard", 7, "pending", std::nullopt);
  PendingApply foreign = ApplyRow("w", "x", 1, 1);
  ASSERT_FALSE(dao().Upsert(foreign));

  EXPECT_EQ(Paths(dao().ListDue("v", 1000, 10)),
            (std::vector<std::string>{"evidence", "deferred", "now", "other-vol-guard"}));
  // The limit applies after the sort, so a limit of 2 returns the two lowest due seqs.
  EXPECT_EQ(Paths(dao().ListDue("v", 1000, 2)), (std::vector<std::string>{"evidence", "deferred"}));
  EXPECT_EQ(Paths(dao().ListDue("v", 1000, 0)), (std::vector<std::string>{"evidence"})) << "limit at least 1";

  // Local-only work: deletes, directories, and files whose version is
  // already the clean version of the index.
  auto pool = sql();
  MustExec(pool, "DELETE FROM pending_applies");
  auto index = [&](const std::string& path, const std::string& state, const std::string& version) {
    MustExec(pool,
             "INSERT INTO file_index(volume_id, logical_path, local_path, kind, state, remote_version_id, updated_at) "
             "VALUES ('v', ?, ?, 'file', ?, ?, 1)",
             {path, "/r/" + path, state, version});
  };
  // The third argument of ListLocalOnlyDueAfter is a lower bound on seq that includes the bound
  // itself. With 10, this delete at seq 9 is left out although it qualifies otherwise, and "del"
  // at seq 10 is returned.
  add("below-after", 9, "pending", std::nullopt, "delete");
  add("del", 10, "pending", std::nullopt, "delete");
  // Directories qualify for both upsert and restore with no version and no index row, since there
  // is no content to compare.
  add("dir", 11, "pending", std::nullopt, "upsert", "directory", std::nullopt);
  add("dir-restore", 12, "pending", std::nullopt, "restore", "directory", std::nullopt);
  add("same-clean", 13, "pending", std::nullopt, "upsert", "file", "ver1");
  index("same-clean", "clean", "ver1");
  add("restore-clean", 14, "pending", std::nullopt, "restore", "file", "ver1");
  index("restore-clean", "clean", "ver1");
  // From here on each row misses one condition: another version than the index, an index row that
  // is not clean, no index row, no version of its own, a move, a row in "error", and a retry time
  // of 5000 that is past 1000. Their seqs all lie above the bound, so seq is not what keeps them
  // out.
  add("other-version", 15, "pending", std::nullopt, "upsert", "file", "ver2");
  index("other-version", "clean", "ver1");
  add("dirty-index", 16, "pending", std::nullopt, "upsert", "file", "ver1");
  index("dirty-index", "dirty", "ver1");
  add("no-index", 17, "pending", std::nullopt, "upsert", "file", "ver1");
  // The index does hold a clean version for this path, but the row names none, so there is nothing
  // that could match it.
  add("no-version", 18, "pending", std::nullopt, "upsert", "file", std::nullopt);
  index("no-version", "clean", "ver1");
  add("move", 19, "pending", std::nullopt, "move", "file", "ver1");
  add("del-failed", 20, "error", std::nullopt, "delete");
  add("del-later", 21, "pending", 5000, "delete");

  EXPECT_EQ(Paths(dao().ListLocalOnlyDueAfter("v", 1000, 10, 50)),
            (std::vector<std::string>{"del", "dir", "dir-restore", "same-clean", "restore-clean"}));
  EXPECT_EQ(Paths(dao().ListLocalOnlyDueAfter("v", 1000, 10, 2)), (std::vector<std::string>{"del", "dir"}));
}

// The neighbours are chosen around the separator: in byte order "." comes just before "/" and "2"
// after it. So "docs.txt" and "docs2" lie on either side of the "docs/" range and would expose a
// bound that is one character too wide.
TEST_F(PendingApplyTest, SubtreePredicatesMatchWholeSegments) {
  for (const char* p : {"docs", "docs/a/b", "docs2", "docsx/a", "doc", "docs.txt"}) {
    ASSERT_FALSE(dao().Upsert(ApplyRow("v", p, 1, 1)));
  }
  ASSERT_FALSE(dao().Upsert(ApplyRow("w", "docs/other", 1, 1)));

  // "docs/a" has no row of its own and is true because of "docs/a/b" below it. "docs/a/b/c" is
  // false because rows above the asked path do not count, and "do" is false because it is only
  // part of a segment.
  struct Case {
    const char* path;
    bool want;
  };
  for (const Case& c : {Case{"docs", true}, Case{"docs/a", true}, Case{"docs/a/b", true}, Case{"docs/a/b/c", false},
                        Case{"do", false}, Case{"docs/z", false}}) {
    SCOPED_TRACE(c.path);
    auto has = dao().HasRetryableAtOrBelow("v", c.path);
    ASSERT_TRUE(has.ok()) << has.error().text();
    EXPECT_EQ(*has, c.want);
  }
  // Parking the one row below "docs/a" turns that answer to false, while "docs" keeps its own
  // retryable row.
  ASSERT_FALSE(dao().MarkRetry("pull:v:docs/a/b", "error", std::nullopt, "x", 2));
  EXPECT_FALSE(*dao().HasRetryableAtOrBelow("v", "docs/a")) << "a row in error is not retryable";
  EXPECT_TRUE(*dao().HasRetryable("v", "docs"));
  // HasRetryable looks at the exact path alone: this row exists but is in "error", and the next
  // path has no row at all.
  EXPECT_FALSE(*dao().HasRetryable("v", "docs/a/b"));
  EXPECT_FALSE(*dao().HasRetryable("v", "docs/a"));

  // The count covers "docs" and "docs/a/b". The latter is in "error", so the delete goes by path
  // and not by state.
  auto n = dao().DeleteAtOrBelow("v", "docs");
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 2);
  // The surviving rows all have seq 1, so the expected order among them is the order in which they
  // were inserted.
  EXPECT_EQ(Paths(dao().ListByVolume("v")), (std::vector<std::string>{"docs2", "docsx/a", "doc", "docs.txt"}));
  EXPECT_EQ(Paths(dao().ListByVolume("w")), (std::vector<std::string>{"docs/other"}));
  auto pool = sql();
  // The two matches are "docs/a/b" in volume v and "docs/other" in volume w; the pattern needs a
  // slash, so "docs" itself is not counted. Had the subtree delete removed history too, this would
  // be 1.
  EXPECT_EQ(QueryInt(pool, "SELECT count(*) FROM sync_history WHERE logical_path LIKE 'docs/%'"), 2)
      << "the subtree delete leaves history alone";
}

// A row touches a path if its target or its move source is that path, a folder above it or
// something below it. HasUnappliedTouching counts rows in every state used here, while
// HasRetryableTouching leaves out those in "error".
TEST_F(PendingApplyTest, UnappliedTouchingCoversThePathItsFoldersAndMovesAwayFromThem) {
  // A source path makes the row a move; without one, the op set by ApplyRow stays.
  auto row = [](const std::string& vol, const std::string& path, const std::optional<std::string>& from,
                const std::string& state) {
    PendingApply r = ApplyRow(vol, path, 1, 1);
    if (from) {
      r.Op = "move";
      r.FromLogicalPath = from;
    }
    r.State = state;
    return r;
  };
  struct Case {
    const char* what;
    PendingApply row;
    bool touches;  // "a/b/c.txt"
  };
  const std::vector<Case> cases = {
      {"the path itself", row("v", "a/b/c.txt", std::nullopt, "pending"), true},
      {"the path itself, parked in error", row("v", "a/b/c.txt", std::nullopt, "error"), true},
      {"the folder above", row("v", "a/b", std::nullopt, "pending"), true},
      {"the top folder", row("v", "a", std::nullopt, "pending"), true},
      {"below the path (a folder of that name)", row("v", "a/b/c.txt/d", std::nullopt, "pending"), true},
      {"a move away from the path", row("v", "z.txt", "a/b/c.txt", "pending"), true},
      {"a move away from a folder above", row("v", "z/c.txt", "a/b/c.txt", "deferred"), true},
      {"a move of the folder above", row("v", "z", "a/b", "pending"), true},
      {"a move into the path's folder", row("v", "a/b/other.txt", "elsewhere.txt", "pending"), false},
      {"a sibling", row("v", "a/b/d.txt", std::nullopt, "pending"), false},
      {"a name that only begins like the path", row("v", "a/b/c.txt2", std::nullopt, "pending"), false},
      {"a name that only begins like a folder above", row("v", "a/bb", std::nullopt, "pending"), false},
      {"another volume", row("w", "a/b/c.txt", std::nullopt, "pending"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto pool = sql();
    MustExec(pool, "DELETE FROM pending_applies");
    MustExec(pool, "DELETE FROM sync_history");
    // The row always enters as "pending" and gets the state of the case by SQL afterwards, so it
    // has gone through the normal enqueue before it is parked.
    PendingApply queued = c.row;
    queued.State = "pending";
    Error err = dao().Upsert(queued);
    ASSERT_FALSE(err) << err.text();
    if (c.row.State != "pending") {
      auto pool = sql();
      // The table holds a single row at this point, so the update needs no WHERE clause.
      MustExec(pool, "UPDATE pending_applies SET state = ?, error = 'e'", {c.row.State});
    }
    auto has = dao().HasUnappliedTouching("v", "a/b/c.txt");
    ASSERT_TRUE(has.ok()) << has.error().text();
    EXPECT_EQ(*has, c.touches);
    // A row parked in "error" no longer counts as due.
    auto due = dao().HasRetryableTouching("v", "a/b/c.txt");
    ASSERT_TRUE(due.ok()) << due.error().text();
    // Only "error" separates the two answers: the "deferred" move away from the path must still
    // count as due.
    EXPECT_EQ(*due, c.touches && c.row.State != "error");
  }
  auto pool = sql();
  MustExec(pool, "DELETE FROM pending_applies");
  ASSERT_FALSE(dao().Upsert(row("v", "top.txt", std::nullopt, "pending")));
  // A path with a single segment has no folder to search, so the match must come from the path
  // itself. "top" must not match "top.txt", because a name counts only as a whole segment.
  EXPECT_TRUE(*dao().HasUnappliedTouching("v", "top.txt")) << "a path without folders";
  EXPECT_FALSE(*dao().HasUnappliedTouching("v", "top"));

  // Changes reported by the given device are left out; others, and rows
  // without a reporter, still count.
  for (const auto& [reporter, counts] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"dev-self", false}, {"dev-other", true}, {std::nullopt, true}}) {
    SCOPED_TRACE(reporter.value_or("no reporter"));
    MustExec(pool, "DELETE FROM pending_applies");
    MustExec(pool, "DELETE FROM sync_history");
    PendingApply r = row("v", "a/b/c.txt", std::nullopt, "pending");
    // The missing reporter is the delicate case. In SQL, comparing NULL with <> gives NULL, which
    // a filter drops, so a plain inequality would lose a row that has to count.
    r.SourceReporterID = reporter;
    Error err = dao().Upsert(r);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(*dao().HasUnappliedTouching("v", "a/b/c.txt", "dev-self"), counts);
    EXPECT_EQ(*dao().HasRetryableTouching("v", "a/b/c.txt", "dev-self"), counts);
    EXPECT_TRUE(*dao().HasRetryableTouching("v", "a/b/c.txt")) << "no device named: every row counts";
  }
}

// Insertion order is c, b, a and name order a, b, c; only sorting by the seqs 0, 12 and 30 gives
// b, a, c. The row with every field filled also checks that each column is written and read back
// in its own place.
TEST_F(PendingApplyTest, ListByVolumeReadsEveryStateInSeqOrder) {
  PendingApply full = ApplyRow("v", "c", 30, 7);
  full.FromLogicalPath = "old/c";
  full.ZorbVersionID = "zv";
  full.Size = 42;
  full.ContentHash = "h";
  full.RemoteEtag = "e";
  full.SourceReporterID = "dev";
  full.InitialSyncRunID = "run";
  full.DirectoryMarker = true;
  full.SupersededBySeq = 31;
  full.RetryCount = 2;
  full.NextRetryAt = 99;
  // An empty error text differs from no error and has to come back as a present, empty value.
  full.Error = "";
  full.State = "deferred";
  full.UpdatedAt = 8;
  ASSERT_FALSE(dao().Upsert(full));
  ASSERT_FALSE(dao().Upsert(ApplyRow("v", "b", 0, 1)));
  PendingApply failed = ApplyRow("v", "a", 12, 1);
  failed.State = "error";
  ASSERT_FALSE(dao().Upsert(failed));
  ASSERT_FALSE(dao().Upsert(ApplyRow("w", "z", 1, 1)));

  auto rows = dao().ListByVolume("v");
  EXPECT_EQ(Paths(rows), (std::vector<std::string>{"b", "a", "c"}));
  // Stops the test before index 2 is read from a shorter list. That index holds the full row
  // because its seq, 30, is the highest.
  ASSERT_EQ(rows->size(), 3u);
  PendingApply got = (*rows)[2];
  EXPECT_EQ(got.ApplyID, full.ApplyID);
  EXPECT_EQ(got.FromLogicalPath, "old/c");
  EXPECT_EQ(got.ZorbVersionID, "zv");
  EXPECT_EQ(got.Size, 42);
  EXPECT_EQ(got.ContentHash, "h");
  EXPECT_EQ(got.RemoteEtag, "e");
  EXPECT_EQ(got.SourceReporterID, "dev");
  EXPECT_EQ(got.InitialSyncRunID, "run");
  EXPECT_TRUE(got.DirectoryMarker);
  // A first insert stores the given fence, 31, whereas replacing an existing row resets the fence
  // to 0.
  EXPECT_EQ(got.SupersededBySeq, 31) << "a new row is written as given";
  EXPECT_EQ(got.RetryCount, 2);
  EXPECT_EQ(got.NextRetryAt, 99);
  EXPECT_EQ(got.Error, "");
  EXPECT_EQ(got.State, "deferred");
  EXPECT_EQ(got.CreatedAt, 7);
  EXPECT_EQ(got.UpdatedAt, 8);
  EXPECT_TRUE(got.AncestorRepairSource.empty());

  auto has = dao().HasPendingByVolume("v");
  ASSERT_TRUE(has.ok());
  EXPECT_TRUE(*has);
  EXPECT_FALSE(*dao().HasPendingByVolume("none"));
  EXPECT_TRUE(dao().ListByVolume("none")->empty());
}

// A row parked in "error" is still a row, but no longer active: the
// volume's local reconcile must not wait for it.
TEST_F(PendingApplyTest, ParkedRowsAreNotActive) {
  struct Case {
    std::vector<std::string> states;
    bool want_pending, want_active;
  };
  // HasPendingByVolume asks whether the volume has any row, HasActiveByVolume whether at least one
  // is "pending" or "deferred". Two rows in "error" give true and false; one deferred row among
  // them makes both true.
  const Case cases[] = {
      {{}, false, false},
      {{"pending"}, true, true},
      {{"deferred"}, true, true},
      {{"error"}, true, false},
      {{"error", "error"}, true, false},
      {{"error", "deferred"}, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a volume of its own, v0 to v5, so the tables need no clearing. The row in
    // "other" is written again each time with an equal seq, which the upsert ignores without an
    // error.
    const std::string vol = "v" + std::to_string(n++);
    for (size_t i = 0; i < c.states.size(); ++i) {
      PendingApply row = ApplyRow(vol, "f" + std::to_string(i), int64_t(i) + 1, 10);
      row.State = c.states[i];
      ASSERT_FALSE(dao().Upsert(row));
    }
    // Another volume's active row changes nothing.
    ASSERT_FALSE(dao().Upsert(ApplyRow("other", "f", 1, 10)));
    auto pending = dao().HasPendingByVolume(vol);
    auto active = dao().HasActiveByVolume(vol);
    ASSERT_TRUE(pending.ok() && active.ok());
    EXPECT_EQ(*pending, c.want_pending) << vol;
    EXPECT_EQ(*active, c.want_active) << vol;
  }
}

TEST_F(PendingApplyTest, BatchUpsertIsAllOrNothing) {
  // Takes and acknowledges what has been recorded so far, so that the next snapshot reflects the
  // empty batch and not the setup of the ledger.
  db_->RefreshSQLiteMetricsSnapshot(0);
  if (auto snap = db_->SQLiteMetricsSnapshot()) db_->AckSQLiteMetricsSnapshot(*snap);
  ASSERT_FALSE(dao().UpsertBatch({}));
  clock_.Advance(std::chrono::seconds(1));
  db_->RefreshSQLiteMetricsSnapshot(0);
  auto snap = db_->SQLiteMetricsSnapshot();
  // No snapshot at all is accepted too: then nothing was recorded, which includes no transaction.
  if (snap) {
    for (const auto& op : snap->Operations) {
      EXPECT_NE(op.Operation, store::SQLiteOperation::kTransaction) << "an empty batch opens no transaction";
    }
    db_->AckSQLiteMetricsSnapshot(*snap);
  }

  // Rows of one path in list order: a later higher seq wins, a later lower
  // seq is ignored.
  ASSERT_FALSE(dao().UpsertBatch({ApplyRow("v", "a", 7, 1), ApplyRow("v", "a", 9, 1), ApplyRow("v", "a", 8, 1)}));
  // The seqs arrive as 7, 9, 8. The 9 replaces the 7, and the 8 is below the stored 9, so the
  // order within the list cannot bring back an older state.
  EXPECT_EQ(MustGet("pull:v:a").Seq, 9);

  // Has a new id at a path that is already taken, which breaks the unique pair of volume and path.
  // It stands last in the batch, so b and c are written before the failure and their absence
  // afterwards proves the rollback.
  PendingApply clash = ApplyRow("v", "a", 20, 1);
  clash.ApplyID = "clash";
  Error err = dao().UpsertBatch({ApplyRow("v", "b", 1, 1), ApplyRow("v", "c", 1, 1), clash});
  ASSERT_TRUE(err);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the rest of the ledger's message open.
  EXPECT_EQ(err.text().rfind("dao: pending_applies batch upsert \"clash\": UNIQUE constraint failed", 0), 0u)
      << err.text();
  EXPECT_EQ(Paths(dao().ListByVolume("v")), (std::vector<std::string>{"a"}));
  auto pool = sql();
  // The counter still shows the one row for a, so the increments for b and c were rolled back
  // along with their rows.
  EXPECT_EQ(QueryInt(pool, "SELECT pending_apply_count FROM volume_queue_stats WHERE volume_id = 'v'"), 1);
}

// MarkRetry adds one to the retry count and stores the state, retry time and error it is given.
// MarkDeferred keeps the count, here 2, and clears the retry time and the error.
TEST_F(PendingApplyTest, RetryDeferAndUnknownIds) {
  PendingApply a = ApplyRow("v", "p", 4, 1);
  ASSERT_FALSE(dao().Upsert(a));
  ASSERT_FALSE(dao().MarkRetry(a.ApplyID, "pending", 500, "", 10));
  PendingApply got = MustGet(a.ApplyID);
  EXPECT_EQ(got.RetryCount, 1);
  EXPECT_EQ(got.NextRetryAt, 500);
  ASSERT_TRUE(got.Error.has_value()) << "an empty error text is stored, not NULL";
  EXPECT_EQ(*got.Error, "");
  // A default string_view has a null data pointer, and SQLite stores NULL when text is bound from
  // a null pointer. The write has to handle that, or this error would come back as absent.
  ASSERT_FALSE(dao().MarkRetry(a.ApplyID, "error", std::nullopt, std::string_view(), 11));
  got = MustGet(a.ApplyID);
  EXPECT_EQ(got.State, "error");
  EXPECT_EQ(got.RetryCount, 2);
  EXPECT_EQ(got.Error, "") << "an empty view is an empty text too";

  ASSERT_FALSE(dao().MarkDeferred(a.ApplyID, 20));
  got = MustGet(a.ApplyID);
  EXPECT_EQ(got.State, "deferred");
  EXPECT_EQ(got.RetryCount, 2);
  EXPECT_FALSE(got.NextRetryAt.has_value());
  EXPECT_FALSE(got.Error.has_value());
  EXPECT_EQ(got.UpdatedAt, 20);

  // Writes to an unknown id succeed and change nothing, so a caller whose row is already gone sees
  // no failure. Get is the call that reports ErrNotFound.
  EXPECT_FALSE(dao().MarkDeferred("nope", 1));
  EXPECT_FALSE(dao().MarkRetry("nope", "error", std::nullopt, "x", 1));
  EXPECT_FALSE(dao().Delete("nope"));
  EXPECT_EQ(dao().Get("nope").error(), ErrNotFound);
}

// Deleting a row also settles its unfinished history task. Without a failure record the task is
// removed; with one it becomes "failed", so the failure keeps a history row to refer to, and a
// failure in "retrying" goes back to "failed".
TEST_F(PendingApplyTest, DeleteDiscardsTheActiveHistoryOfTheRow) {
  auto pool = sql();
  struct Case {
    const char* name;
    const char* failureState;  // nullptr: no failure row
    const char* wantHistory;
    const char* wantFailure;
  };
  const Case cases[] = {
      {"no failure: history removed", nullptr, "<none>", "<none>"},
      {"failure: history failed", "failed", "failed", "failed"},
      {"retrying failure returns to failed", "retrying", "failed", "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MustExec(pool, "DELETE FROM sync_history");
    MustExec(pool, "DELETE FROM sync_failures");
    PendingApply a = ApplyRow("v", "p", 4, 3);
    a.ApplyID = std::string("pull:v:p");
    ASSERT_FALSE(dao().Upsert(a));
    // The id is made of the prefix, the apply id "pull:v:p", seq 4 and creation time 3. It must
    // match what the upsert wrote, because the failure row below is tied to the task through it.
    const std::string task = "apply:pull:v:p:4:3";
    ASSERT_EQ(Status(task), "queued");
    if (c.failureState) {
      // The failure row uses the task id for both task_id and history_id, and the delete has to
      // find it from the apply row alone.
      MustExec(pool,
               "INSERT INTO sync_failures(task_id, history_id, volume_id, logical_path, kind, op, direction, source, "
               "error_code, error_message, state, first_failed_at, updated_at) VALUES (?, ?, 'v', 'p', 'file', "
               "'upsert', 'download', 'remote', 'remote_missing', 'gone', ?, 5, 5)",
               {task, task, c.failureState});
    }
    ASSERT_FALSE(dao().Delete(a.ApplyID));
    EXPECT_EQ(dao().Get(a.ApplyID).error(), ErrNotFound);
    EXPECT_EQ(Status(task), c.wantHistory);
    EXPECT_EQ(QueryText(pool, "SELECT COALESCE((SELECT state FROM sync_failures WHERE task_id = ?), '<none>')",
                        {task}),
              c.wantFailure);
  }
  // A finished task keeps its success row.
  PendingApply a = ApplyRow("v", "q", 2, 3);
  ASSERT_FALSE(dao().Upsert(a));
  MustExec(pool, "UPDATE sync_history SET status = 'success' WHERE task_id = 'apply:pull:v:q:2:3'");
  ASSERT_FALSE(dao().Delete(a.ApplyID));
  EXPECT_EQ(Status("apply:pull:v:q:2:3"), "success");
  // Every row added in this test has been deleted again, so the counter must be back at 0,
  // whichever way the history was settled.
  EXPECT_EQ(QueryInt(pool, "SELECT pending_apply_count FROM volume_queue_stats WHERE volume_id = 'v'"), 0);
}

// The queue's operations are measured under their own names and, for a
// volume that a caller profile targets, attributed to their callers.
TEST_F(PendingApplyTest, OperationsAreMeasuredAndProfiled) {
  // The profile targets volume 7, which the rows below name as the text "7". The result holds a
  // function that ends the profile and returns its counts.
  auto finish = db_->BeginSQLiteCallerProfile({7});
  ASSERT_TRUE(finish.ok()) << finish.error().text();
  ASSERT_FALSE(dao().Upsert(ApplyRow("7", "p", 5, 1)));
  // The fence is raised and cleared with the same seq, 9, so the row at seq 5 is unfenced again
  // when the reads below look for it.
  ASSERT_FALSE(dao().FenceSuperseded("7", "p", 9));
  ASSERT_FALSE(dao().ClearSupersededFence("7", "p", 9));
  EXPECT_EQ(dao().ListDue("7", 10, 5)->size(), 1u);
  EXPECT_EQ(dao().ListDue("8", 10, 5)->size(), 0u);  // not a target
  EXPECT_EQ(dao().ListByVolume("7")->size(), 1u);
  EXPECT_TRUE(*dao().HasRetryable("7", "p"));
  ASSERT_FALSE(dao().UpsertBatch({ApplyRow("7", "q", 1, 1), ApplyRow("7", "r", 1, 1)}));
  // This batch spans volumes 7 and 8. The profile does not attribute it to its target, so the
  // batch count stays at 1, although the general metrics below count both batches.
  ASSERT_FALSE(dao().UpsertBatch({ApplyRow("7", "s", 1, 1), ApplyRow("8", "s", 1, 1)}));
  auto summary = (*finish)();
  // The three writes are the single upsert, the fence and the clear; batches are counted under a
  // name of their own.
  EXPECT_EQ(summary["sqlite_profile_pending_apply_write_count"], 3);
  EXPECT_EQ(summary["sqlite_profile_apply_list_due_count"], 1);
  EXPECT_EQ(summary["sqlite_profile_pending_apply_list_by_volume_count"], 1);
  EXPECT_EQ(summary["sqlite_profile_pending_apply_has_retryable_count"], 1);
  EXPECT_EQ(summary["sqlite_profile_apply_upsert_batch_count"], 1) << "only the batch of one volume";

  clock_.Advance(std::chrono::seconds(1));
  db_->RefreshSQLiteMetricsSnapshot(0);
  auto snap = db_->SQLiteMetricsSnapshot();
  ASSERT_TRUE(snap);
  std::map<store::SQLiteOperation, int64_t> counts;
  for (const auto& op : snap->Operations) counts[op.Operation] = op.Count;
  EXPECT_EQ(counts[store::SQLiteOperation::kPendingApplyWrite], 3);
  EXPECT_EQ(counts[store::SQLiteOperation::kApplyQueueRead], 2);
  EXPECT_EQ(counts[store::SQLiteOperation::kApplyVolumeRead], 1);
  EXPECT_EQ(counts[store::SQLiteOperation::kApplyQueueBatchWrite], 2);
  // One transaction for each of the two batches. The single upsert, the fence and the clear add
  // none, so they run without an explicit transaction.
  EXPECT_EQ(counts[store::SQLiteOperation::kTransaction], 2);
}

// Every operation names itself and its argument in front of the ledger's
// error; transactions report their begin failure under that text too.
TEST_F(PendingApplyTest, DatabaseErrorsCarryTheirOperation) {
  // Closing first makes each call fail at its first use of the database. The rows and conversions
  // built below are never stored, so they carry just the fields that the error texts name.
  ASSERT_FALSE(db_->Close());
  const base::Context bg = base::Context::Background();
  PendingApply row = ApplyRow("v", "a/f", 5, 1);
  PendingApply parent = ApplyRow("v", "a", 0, 1);
  DirectoryConversion conv;
  conv.VolumeID = "v";
  conv.LogicalPath = "d";
  model::FileIndex observed;
  const std::string closed = "store: database is closed";
  // Operations that open a transaction fail while beginning it and so carry this longer text;
  // those that run a statement directly carry the plain one. Delete shows the first form and
  // DeleteAtOrBelow the second, so moving an operation into or out of a transaction changes its
  // expected text here.
  const std::string begin = "store: begin tx: " + closed;
  struct Case {
    std::function<Error()> run;
    std::string want;
  };
  // The calls return results of different types; this reduces each to its error. It returns by
  // value, so the error outlives the temporary result.
  auto err = [](const auto& result) { return result.error(); };
  const Case cases[] = {
      {[&] { return dao().Upsert(row); }, "dao: pending_applies upsert \"pull:v:a/f\": " + closed},
      {[&] { return err(dao().InsertIfAbsent(row)); }, "dao: pending_applies insert absent \"pull:v:a/f\": " + closed},
      {[&] { return err(dao().Get("x")); }, "dao: pending_applies get \"x\": " + closed},
      {[&] { return err(dao().ListByVolume("v")); }, "dao: pending_applies list \"v\": " + closed},
      {[&] { return err(dao().HasPendingByVolume("v")); }, "dao: pending_applies has pending \"v\": " + closed},
      {[&] { return err(dao().HasActiveByVolume("v")); }, "dao: pending_applies has active \"v\": " + closed},
      {[&] { return err(dao().IsCurrent("x", 1)); }, "dao: pending_applies current \"x\": " + closed},
      {[&] { return dao().FenceSuperseded("v", "p", 3); },
       "dao: pending_applies fence superseded \"v\"/\"p\": " + closed},
      {[&] { return dao().ClearSupersededFence("v", "p", 3); },
       "dao: pending_applies clear superseded fence \"v\"/\"p\": " + closed},
      {[&] { return err(dao().HasRetryable("v", "p")); },
       "dao: pending_applies has retryable \"v\"/\"p\": " + closed},
      {[&] { return err(dao().HasRetryableAtOrBelow("v", "p")); },
       "dao: pending_applies has retryable at or below \"v\"/\"p\": " + closed},
      {[&] { return err(dao().HasUnappliedTouching("v", "p")); },
       "dao: pending_applies unapplied touching \"v\"/\"p\": " + closed},
      {[&] { return err(dao().ListDue("v", 1, 1)); }, "dao: pending_applies list due \"v\": " + closed},
      {[&] { return err(dao().ListLocalOnlyDueAfter("v", 1, 1, 1)); },
       "dao: pending_applies list local-only due \"v\": " + closed},
      {[&] { return dao().MarkDeferred("x", 1); }, "dao: pending_applies defer \"x\": " + closed},
      {[&] { return dao().MarkRetry("x", "error", std::nullopt, "e", 1); },
       "dao: pending_applies mark retry \"x\": " + closed},
      {[&] { return dao().Delete("x"); }, "dao: pending_applies delete \"x\": " + begin},
      {[&] { return err(dao().DeleteAtOrBelow("v", "p")); },
       "dao: pending_applies delete at or below \"v\"/\"p\": " + closed},
      {[&] { return err(dao().EnqueueAncestorRepair(bg, row, parent)); },
       "dao: enqueue ancestor \"a\" for \"pull:v:a/f\": " + begin},
      {[&] { return err(dao().AncestorRepairSource("x")); }, "dao: ancestor repair source \"x\": " + closed},
      {[&] { return err(dao().ValidateAncestorAuthority(row)); },
       "dao: validate ancestor authority \"pull:v:a/f\": " + closed},
      {[&] { return err(dao().FailedUnderDirectory(bg, "v", "a", 5)); }, "dao: failed descendants \"a\": " + closed},
      {[&] { return err(dao().RepairedDirectory(bg, "v", "a", 1)); }, "dao: repaired directory \"a\": " + closed},
      {[&] { return err(dao().ResumeAfterAncestorRepair(bg, row, 1)); },
       "dao: resume repaired ancestor apply \"pull:v:a/f\": " + begin},
      {[&] { return err(dao().AuditBaseline(bg, "v")); }, "dao: audit baseline \"v\": " + closed},
      {[&] { return err(dao().InsertAuditIfAbsent(row, 1)); }, "dao: audit apply insert \"pull:v:a/f\": " + closed},
      {[&] { return dao().PrepareDirectoryConversion(bg, row, conv); },
       "dao: prepare directory conversion \"pull:v:a/f\": " + begin},
      {[&] { return dao().CleanupDirectoryConversion(bg, conv); },
       "dao: cleanup directory conversion \"d\": " + begin},
      {[&] { return dao().FinishDirectoryConversion(bg, conv); }, "dao: finish directory conversion \"d\": " + closed},
      {[&] { return err(dao().DirectoryConversions(bg, "v")); },
       "dao: directory conversions volume=\"v\": " + closed},
      {[&] { return err(dao().DirectoryConversion(bg, "v", "d")); }, "dao: directory conversion \"d\": " + closed},
      {[&] { return err(dao().DirectoryBackup("x", 1)); }, "dao: directory backup \"x\": " + closed},
      {[&] { return err(dao().InsertAuditTypeMismatch(bg, row, observed, 1)); },
       "dao: audit type mismatch \"pull:v:a/f\": " + closed},
      {[&] {
         // Works on a copy, because the cases share one row by reference and the later ones must
         // still see its original state.
         PendingApply failed = row;
         failed.State = "error";
         return err(dao().RetireFileDirectoryConflict(bg, failed, 9));
       },
       "dao: retire directory-conflicting apply \"pull:v:a/f\": " + begin},
      // The cursor read fails first and is returned as it is.
      {[&] { return err(dao().ResumeFileDirectory(bg, row, 5, 1)); }, "dao: audit baseline \"v\": " + closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Error e = c.run();
    // Stops at a call that returns no error, since the text and the cause checked next exist only
    // on a failure.
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), c.want);
    EXPECT_TRUE(base::Is(e, store::ErrPoolClosed)) << "the cause stays in the chain";
  }
}

}  // namespace
}  // namespace orveldrive::dao
