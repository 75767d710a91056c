// Ancestor repair on a real ledger: who may enqueue a repair, when a repair
// row still holds, which failed rows lie under a repaired directory, and the
// once-per-version resume.

#include <gtest/gtest.h>

#include <functional>

#include "base/context.h"
#include "orvel-drive/client/internal/store/dao/dao_test_util.h"
#include "orvel-drive/client/internal/store/dao/pending_apply.h"
#include "orvel-drive/client/internal/store/dao/pending_apply_test_util.h"

namespace orveldrive::dao {
namespace {

using base::Context;
using base::Error;
using model::PendingApply;
using testing::ApplyRow;
using testing::MustExec;
using testing::QueryInt;
using testing::QueryText;

// Builds a directory row of seq 0, the shape that the tests pass as the parent of a repair. Its id
// follows from volume and path, as in pull:v:a.
PendingApply RepairRow(const std::string& vol, const std::string& path, int64_t at) {
  PendingApply r = ApplyRow(vol, path, 0, at);
  r.Kind = "directory";
  r.ZorbVersionID.reset();
  return r;
}

// Every test runs against a ledger and seeds it through these helpers; dao() makes a new access
// object on each call, all over the same database.
class ApplyRepairTest : public testing::LedgerTest {
 public:
  PendingApplyDAO dao() { return PendingApplyDAO(*db_); }
  // The authority table is not in the list, yet tests that loop over cases expect it to be empty
  // after a Reset. They rely on the deletion of a pending_applies row taking its authority entry
  // along.
  void Reset() {
    auto pool = sql();
    for (const char* t : {"pending_applies", "sync_history", "sync_failures", "file_index", "repaired_directories",
                          "sync_progress"}) {
      MustExec(pool, std::string("DELETE FROM ") + t);
    }
  }
  // Works on volume v only. An empty lastSeq is stored as NULL, which no "last_seq > n" condition
  // matches.
  void Index(const std::string& path, const std::string& kind, std::optional<int64_t> lastSeq) {
    auto pool = sql();
    MustExec(pool,
             "INSERT INTO file_index(volume_id, logical_path, local_path, kind, state, last_seq, updated_at) "
             "VALUES ('v', ?, ?, ?, 'clean', ?, 1)",
             {path, "/r/" + path, kind, lastSeq});
  }
  // A failed read is recorded as a test failure and yields a blank row, so the caller's own checks
  // run on without touching a missing value.
  PendingApply Stored(const std::string& id) {
    auto r = dao().Get(id);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : PendingApply{};
  }
  // A failed child a/b/f at seq 10.
  PendingApply FailedChild(int64_t seq = 10) {
    // The id pull:v:a/b/f and the created_at of 100 appear literally in later expectations, so a
    // change here must be carried over to them.
    PendingApply c = ApplyRow("v", "a/b/f", seq, 100);
    c.State = "error";
    // The error text and retry count are set so that the resume test can see them being cleared.
    c.Error = "not a directory";
    c.RetryCount = 3;
    // Upsert returns an Error, which is true on failure; EXPECT_FALSE therefore means that the
    // write succeeded.
    EXPECT_FALSE(dao().Upsert(c));
    return c;
  }
};

// Each case changes at most one thing between storing the child and enqueuing its repair. The
// child is passed by reference so that a case can also make the caller's copy stale while the
// ledger stays as it was.
TEST_F(ApplyRepairTest, EnqueueRequiresACurrentChildAndNoNewerFileAtTheAncestor) {
  struct Case {
    const char* name;
    std::function<void(ApplyRepairTest&, PendingApply& child)> setup;
    bool want;
  };
  // The stored child has seq 10, and that is the bar for the ancestor: a file at 11 blocks the
  // repair, while a file at 10, a file without a seq, or a directory at 50 does not. A fence at 11
  // blocks it because 11 exceeds the child's own seq.
  const Case cases[] = {
      {"fresh child", [](ApplyRepairTest&, PendingApply&) {}, true},
      {"child replaced by a newer seq",
       [](ApplyRepairTest& t, PendingApply&) { ASSERT_FALSE(t.dao().Upsert(ApplyRow("v", "a/b/f", 11, 100))); },
       false},
      {"child fenced",
       [](ApplyRepairTest& t, PendingApply& c) { ASSERT_FALSE(t.dao().FenceSuperseded("v", c.LogicalPath, 11)); },
       false},
      {"child re-queued (other created_at)", [](ApplyRepairTest&, PendingApply& c) { c.CreatedAt = 99; }, false},
      {"child deleted", [](ApplyRepairTest& t, PendingApply& c) { ASSERT_FALSE(t.dao().Delete(c.ApplyID)); }, false},
      {"ancestor indexed as a newer file", [](ApplyRepairTest& t, PendingApply&) { t.Index("a", "file", 11); },
       false},
      {"ancestor file as old as the child", [](ApplyRepairTest& t, PendingApply&) { t.Index("a", "file", 10); },
       true},
      {"ancestor file without a seq", [](ApplyRepairTest& t, PendingApply&) { t.Index("a", "file", std::nullopt); },
       true},
      {"ancestor indexed as a newer directory",
       [](ApplyRepairTest& t, PendingApply&) { t.Index("a", "directory", 50); }, true},
      {"a row exists at the ancestor path",
       [](ApplyRepairTest& t, PendingApply&) { ASSERT_FALSE(t.dao().Upsert(ApplyRow("v", "a", 3, 1))); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    PendingApply child = FailedChild();
    c.setup(*this, child);
    auto inserted = dao().EnqueueAncestorRepair(Context::Background(), child, RepairRow("v", "a", 500));
    ASSERT_TRUE(inserted.ok()) << inserted.error().text();
    EXPECT_EQ(*inserted, c.want);
    auto pool = sql();
    // The authority entry and the repair row must appear together or not at all. In the last case
    // the row already at path a has seq 3, so the filter on seq 0 does not count it.
    EXPECT_EQ(QueryInt(pool, "SELECT count(*) FROM apply_ancestor_authority"), c.want ? 1 : 0);
    EXPECT_EQ(QueryInt(pool, "SELECT count(*) FROM pending_applies WHERE logical_path = 'a' AND seq = 0"),
              c.want ? 1 : 0);
    if (c.want) {
      // Checks that the child's exact version was recorded, since later validation compares
      // against these values.
      EXPECT_EQ(QueryText(pool,
                          "SELECT child_id || '|' || child_path || '|' || child_seq || '|' || child_created_at "
                          "FROM apply_ancestor_authority WHERE apply_id = 'pull:v:a'"),
                "pull:v:a/b/f|a/b/f|10|100");
      EXPECT_EQ(*dao().AncestorRepairSource("pull:v:a"), "a/b/f");
    }
  }
  // An unknown apply id is an empty answer, not an error.
  EXPECT_EQ(*dao().AncestorRepairSource("pull:v:none"), "");
}

// The child has seq 0 and an observed seq of 10, so a file indexed at 8 allows the repair and one
// at 12 refuses it. Measured by the raw seq of 0, both would be refused.
TEST_F(ApplyRepairTest, EnqueueMeasuresAnEvidenceChildByItsObservedSeq) {
  for (int64_t indexed : {8, 12}) {
    SCOPED_TRACE(indexed);
    Reset();
    PendingApply child = ApplyRow("v", "a/f", 0, 100);
    child.State = "error";
    // Stored through the audit insert rather than Upsert, because that is what records the
    // observed seq.
    ASSERT_TRUE(*dao().InsertAuditIfAbsent(child, 10));
    Index("a", "file", indexed);
    auto inserted = dao().EnqueueAncestorRepair(Context::Background(), child, RepairRow("v", "a", 500));
    ASSERT_TRUE(inserted.ok()) << inserted.error().text();
    EXPECT_EQ(*inserted, indexed <= 10);
  }
}

// Covers both halves of the validity query: first repairs that depend on a child, then seq 0 rows
// that have no authority entry.
TEST_F(ApplyRepairTest, ValidationFollowsTheChildAndTheAuditObservation) {
  struct Case {
    const char* name;
    std::function<void(ApplyRepairTest&)> setup;
    bool want;
  };
  // Each setup runs after a successful enqueue, so a false result comes from that change alone.
  // The file at 11 is newer than the child's 10; the directory at 11 is exempt, because a
  // directory is what the repair is meant to produce.
  const Case cases[] = {
      {"authority intact", [](ApplyRepairTest&) {}, true},
      {"child deleted", [](ApplyRepairTest& t) { ASSERT_FALSE(t.dao().Delete("pull:v:a/b/f")); }, false},
      {"child replaced",
       [](ApplyRepairTest& t) { ASSERT_FALSE(t.dao().Upsert(ApplyRow("v", "a/b/f", 11, 100))); }, false},
      {"child fenced", [](ApplyRepairTest& t) { ASSERT_FALSE(t.dao().FenceSuperseded("v", "a/b/f", 12)); }, false},
      {"newer file indexed at the repaired path", [](ApplyRepairTest& t) { t.Index("a", "file", 11); }, false},
      {"newer directory indexed at the repaired path", [](ApplyRepairTest& t) { t.Index("a", "directory", 11); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    PendingApply child = FailedChild();
    PendingApply repair = RepairRow("v", "a", 500);
    ASSERT_TRUE(*dao().EnqueueAncestorRepair(Context::Background(), child, repair));
    c.setup(*this);
    auto valid = dao().ValidateAncestorAuthority(repair);
    ASSERT_TRUE(valid.ok()) << valid.error().text();
    EXPECT_EQ(*valid, c.want);
  }

  // Rows of seq 0 without authority: plain rows hold; audit evidence holds
  // until the index moves past what the audit observed.
  Reset();
  // With neither an authority entry nor an observed seq, nothing ties this row to the index, so
  // even a file at 99 leaves it valid.
  PendingApply plain = RepairRow("v", "p", 1);
  ASSERT_FALSE(dao().Upsert(plain));
  Index("p", "file", 99);
  EXPECT_TRUE(*dao().ValidateAncestorAuthority(plain));
  // The two sides of the boundary: an index equal to the observed 10 still holds, and 11 is past
  // it.
  for (int64_t indexed : {10, 11}) {
    SCOPED_TRACE(indexed);
    auto pool = sql();
    // Without this cleanup the second round would meet the evidence row of the first, and
    // InsertAuditIfAbsent would return false.
    MustExec(pool, "DELETE FROM pending_applies WHERE logical_path = 'e'");
    MustExec(pool, "DELETE FROM file_index WHERE logical_path = 'e'");
    MustExec(pool, "DELETE FROM sync_history");
    PendingApply evidence = ApplyRow("v", "e", 0, 1);
    ASSERT_TRUE(*dao().InsertAuditIfAbsent(evidence, 10));
    Index("e", "file", indexed);
    EXPECT_EQ(*dao().ValidateAncestorAuthority(evidence), indexed <= 10);
  }
}

TEST_F(ApplyRepairTest, FailedUnderDirectoryListsOnlyFailedDescendantsInPathOrder) {
  auto add = [&](const std::string& vol, const std::string& path, const std::string& state) {
    PendingApply r = ApplyRow(vol, path, 5, 1);
    r.State = state;
    ASSERT_FALSE(dao().Upsert(r));
  };
  // The rows sit around the edges of the range from "a/" to "a0": the directory itself, the
  // sibling ab, and a0 as the excluded upper bound. a/b/c is added before a/b so that insertion
  // order cannot pass for path order.
  add("v", "a", "error");
  add("v", "a/b/c", "error");
  add("v", "a/b", "error");
  add("v", "ab", "error");
  add("v", "a0", "error");
  add("v", "a/p", "pending");
  add("v", "a/d", "deferred");
  add("w", "a/z", "error");
  auto paths = [&](int limit) {
    auto rows = dao().FailedUnderDirectory(Context::Background(), "v", "a", limit);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(rows.ok()) << rows.error().text();
    std::vector<std::string> out;
    if (rows.ok()) {
      for (const auto& r : *rows) out.push_back(r.LogicalPath);
    }
    return out;
  };
  EXPECT_EQ(paths(10), (std::vector<std::string>{"a/b", "a/b/c"}));
  EXPECT_EQ(paths(1), (std::vector<std::string>{"a/b"}));
  EXPECT_TRUE(paths(0).empty());
  EXPECT_TRUE(paths(-1).empty()) << "a negative limit never reads the whole subtree";

  // Pending rows that sort first do not use up the bound of the caller.
  Reset();
  // The 300 pending rows sort ahead of the failed ones and outnumber the limit of 200, so a limit
  // applied before the state filter would return nothing. Counting from 1000 keeps text order
  // equal to numeric order.
  std::vector<PendingApply> bulk;
  for (int i = 0; i < 300; i++) bulk.push_back(ApplyRow("v", "big/0-" + std::to_string(1000 + i), 5, 1));
  for (int i = 0; i < 250; i++) {
    bulk.push_back(ApplyRow("v", "big/f-" + std::to_string(1000 + i), 5, 1));
    bulk.back().State = "error";
  }
  ASSERT_FALSE(dao().UpsertBatch(bulk));
  auto rows = dao().FailedUnderDirectory(Context::Background(), "v", "big", 200);
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  ASSERT_EQ(rows->size(), 200u);
  EXPECT_EQ(rows->front().LogicalPath, "big/f-1000");
  // 200 rows starting at f-1000 end at f-1199, although 250 failed rows exist.
  EXPECT_EQ(rows->back().LogicalPath, "big/f-1199");

  // The context is cancelled before the call, so the read must report the cancellation rather than
  // an empty list.
  auto [done, cancel] = base::WithCancel(Context::Background());
  cancel();
  auto failed = dao().FailedUnderDirectory(done, "v", "big", 200);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(base::Is(failed.error(), base::Canceled)) << failed.error().text();
  // Finding the text at position 0 means that the message starts with it, so the cancellation
  // comes ahead of the DAO's own wording.
  EXPECT_EQ(failed.error().text().rfind("context canceled: ", 0), 0u) << failed.error().text();
}

TEST_F(ApplyRepairTest, RepairedDirectoryNeedsARepairAtOrAfterTheFailure) {
  auto pool = sql();
  MustExec(pool,
           "INSERT INTO repaired_directories(volume_id, logical_path, file_id, repaired_at) "
           "VALUES ('v', 'a', 'uuid:7', 1000)");
  struct Case {
    const char* path;
    int64_t failedAt;
    const char* want;
  };
  // With a repair at 1000, failures at 1000 and 999 are answered and one at 1001 is not; path b
  // has no repair, so even a failure time of 0 finds nothing.
  for (const Case& c : {Case{"a", 1000, "uuid:7"}, Case{"a", 999, "uuid:7"}, Case{"a", 1001, ""},
                        Case{"b", 0, ""}}) {
    SCOPED_TRACE(std::string(c.path) + "@" + std::to_string(c.failedAt));
    auto id = dao().RepairedDirectory(Context::Background(), "v", c.path, c.failedAt);
    ASSERT_TRUE(id.ok()) << id.error().text();
    EXPECT_EQ(*id, c.want);
  }
}

// Runs one row through its whole course: refused calls, a fence, a resume, a second failure of the
// same version, and a newer version. The steps build on each other, so their order matters.
TEST_F(ApplyRepairTest, ResumeHappensOncePerVersion) {
  auto pool = sql();
  PendingApply child = FailedChild();
  // Spells out the history key, made of the apply id, seq 10 and created_at 100. It must equal
  // what detail::ApplyHistoryTaskID builds, or the updates would miss these rows.
  const std::string task = "apply:pull:v:a/b/f:10:100";
  // An UPDATE, so it relies on storing the child having created the history row. The failure
  // fields are filled in to make their clearing visible.
  MustExec(pool,
           "UPDATE sync_history SET status = 'failed', error_code = 'x', error_message = 'y', finished_at = 5 "
           "WHERE task_id = ?",
           {task});
  MustExec(pool,
           "INSERT INTO sync_failures(task_id, history_id, volume_id, logical_path, kind, op, direction, source, "
           "error_code, error_message, state, first_failed_at, updated_at) VALUES (?, ?, 'v', 'a/b/f', 'file', "
           "'upsert', 'download', 'remote', 'x', 'y', 'failed', 5, 5)",
           {task, task});

  struct Case {
    const char* name;
    // Takes and returns the row by value, so each loser starts from the unchanged child.
    std::function<PendingApply(PendingApply)> arg;
  };
  // Compare-and-set losers: nothing changes.
  const Case losers[] = {
      {"other updated_at", [](PendingApply r) { r.UpdatedAt += 1; return r; }},
      {"other seq", [](PendingApply r) { r.Seq = 9; return r; }},
      {"other created_at", [](PendingApply r) { r.CreatedAt = 1; return r; }},
  };
  for (const auto& c : losers) {
    SCOPED_TRACE(c.name);
    auto resumed = dao().ResumeAfterAncestorRepair(Context::Background(), c.arg(child), 900);
    ASSERT_TRUE(resumed.ok()) << resumed.error().text();
    EXPECT_FALSE(*resumed);
    EXPECT_EQ(Stored(child.ApplyID).State, "error");
    EXPECT_EQ(QueryInt(pool, "SELECT count(*) FROM apply_ancestor_resumes"), 0);
  }
  // A fence at 11 is above the row's seq of 10 and blocks the resume until it is cleared. The
  // resume that follows still passes the child's first updated_at, so neither fence call may alter
  // that column.
  ASSERT_FALSE(dao().FenceSuperseded("v", "a/b/f", 11));
  EXPECT_FALSE(*dao().ResumeAfterAncestorRepair(Context::Background(), child, 900)) << "a fenced row stays";
  ASSERT_FALSE(dao().ClearSupersededFence("v", "a/b/f", 11));

  auto resumed = dao().ResumeAfterAncestorRepair(Context::Background(), child, 900);
  ASSERT_TRUE(resumed.ok()) << resumed.error().text();
  EXPECT_TRUE(*resumed);
  PendingApply got = Stored(child.ApplyID);
  EXPECT_EQ(got.State, "pending");
  EXPECT_EQ(got.RetryCount, 0);
  EXPECT_FALSE(got.Error.has_value());
  EXPECT_EQ(got.UpdatedAt, 900);
  // COALESCE shows NULL as "-"; without it, a single NULL would turn the whole joined text into
  // NULL.
  EXPECT_EQ(QueryText(pool,
                      "SELECT status || '|' || COALESCE(finished_at, '-') || '|' || COALESCE(error_code, '-') || '|' "
                      "|| updated_at FROM sync_history WHERE task_id = ?",
                      {task}),
            "queued|-|-|900");
  EXPECT_EQ(QueryText(pool, "SELECT state || '|' || updated_at FROM sync_failures WHERE task_id = ?", {task}),
            "retrying|900");
  // The resume does not write these counters itself. They must follow the row's state, moving it
  // from the error count to the pending count.
  EXPECT_EQ(QueryInt(pool, "SELECT pending_apply_count FROM volume_queue_stats WHERE volume_id = 'v'"), 1);
  EXPECT_EQ(QueryInt(pool, "SELECT apply_error_count FROM volume_queue_stats WHERE volume_id = 'v'"), 0);

  // The same version fails again: it is not resumed a second time.
  ASSERT_FALSE(dao().MarkRetry(child.ApplyID, "error", std::nullopt, "not a directory", 950));
  // Read again to get the current updated_at. With the old one the compare-and-set would refuse
  // the call, and the resume mark would go untested.
  got = Stored(child.ApplyID);
  EXPECT_FALSE(*dao().ResumeAfterAncestorRepair(Context::Background(), got, 990));
  EXPECT_EQ(Stored(child.ApplyID).State, "error");

  // A newer version (created_at kept) may be resumed once more, and the mark
  // follows it.
  PendingApply newer = ApplyRow("v", "a/b/f", 12, 1000);
  newer.State = "error";
  newer.Error = "not a directory";
  ASSERT_FALSE(dao().Upsert(newer));
  got = Stored(child.ApplyID);
  // The upsert carried 1000, but the stored row keeps 100. Only the seq therefore differs from the
  // mark 10|100, and that alone must permit another resume.
  ASSERT_EQ(got.CreatedAt, 100);
  EXPECT_TRUE(*dao().ResumeAfterAncestorRepair(Context::Background(), got, 1100));
  EXPECT_EQ(QueryText(pool, "SELECT seq || '|' || created_at FROM apply_ancestor_resumes"), "12|100");
  EXPECT_EQ(Stored(child.ApplyID).State, "pending");
}

// The queue row itself is still resumed; only its finished history entry must stay as it was.
TEST_F(ApplyRepairTest, ResumeLeavesASuccessfulHistoryAlone) {
  PendingApply child = FailedChild();
  auto pool = sql();
  MustExec(pool, "UPDATE sync_history SET status = 'success', finished_at = 7 WHERE task_id = ?",
           {"apply:pull:v:a/b/f:10:100"});
  ASSERT_TRUE(*dao().ResumeAfterAncestorRepair(Context::Background(), child, 900));
  EXPECT_EQ(QueryText(pool, "SELECT status || '|' || finished_at FROM sync_history"), "success|7");
}

TEST_F(ApplyRepairTest, AuditBaselineAndEvidenceInserts) {
  // No progress row exists yet, and the baseline reads as 0 instead of failing.
  EXPECT_EQ(*dao().AuditBaseline(Context::Background(), "v"), 0);
  auto pool = sql();
  MustExec(pool, "INSERT INTO sync_progress(volume_id, last_synced_seq) VALUES ('v', 42)");
  EXPECT_EQ(*dao().AuditBaseline(Context::Background(), "v"), 42);

  PendingApply evidence = ApplyRow("v", "e", 0, 1);
  EXPECT_TRUE(*dao().InsertAuditIfAbsent(evidence, 42));
  EXPECT_EQ(QueryInt(pool, "SELECT audit_observed_seq FROM pending_applies WHERE apply_id = 'pull:v:e'"), 42);
  // A second insert is refused both for the same id and, below, for the same path under another
  // id. The observed seq stays 42, so a later audit cannot raise it.
  EXPECT_FALSE(*dao().InsertAuditIfAbsent(evidence, 43));
  PendingApply samePath = evidence;
  samePath.ApplyID = "other";
  EXPECT_FALSE(*dao().InsertAuditIfAbsent(samePath, 43));
  EXPECT_EQ(QueryInt(pool, "SELECT audit_observed_seq FROM pending_applies WHERE apply_id = 'pull:v:e'"), 42);
  // A change-feed state replaces evidence but keeps what the audit observed.
  ASSERT_FALSE(dao().Upsert(ApplyRow("v", "e", 50, 2)));
  // The 42 is kept but no longer decides anything: once seq is not 0, the effective seq is the seq
  // itself, here 50.
  EXPECT_EQ(QueryText(pool, "SELECT seq || '|' || audit_observed_seq FROM pending_applies WHERE apply_id = 'pull:v:e'"),
            "50|42");
}

}  // namespace
}  // namespace orveldrive::dao
