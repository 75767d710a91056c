/*
 * Exercises PendingScanDAO against the fixture's database: how scans merge into a row, in what
 * order due rows are listed, how a failed row refuses new scans, and how writes based on a stale
 * snapshot are dropped. The tests mostly enqueue with MustEnqueue, act through the DAO and read
 * the stored row back with Row, so they check the table and not just return values. Park turns a
 * queued row into a failed one for tests that need it skipped or blocking. Temporary triggers
 * force refused or failing inserts, and several tests end by requiring that CounterDrift reports
 * nothing.
 */
#include "orvel-drive/client/internal/store/dao/pending_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel-drive/client/internal/store/dao/scan_queue_test_util.h"

namespace orveldrive::dao {
namespace {

using model::PendingScan;
using testing::MustExec;
using testing::QueryInt;
using testing::QueryText;

class PendingScanTest : public testing::ScanQueueTest {
 protected:
  // Marks the row failed the way the detect stage does after its retries.
  void Park(const PendingScanDAO& dao, int64_t id, const std::string& fingerprint = "1:1:1") {
    // Row(id) is read right before the call, so the compare inside FailUnchanged should match; the
    // last assertion catches the case where nothing was changed. A failed ASSERT here leaves this
    // helper but not the test that called it.
    auto failed = dao.FailUnchanged(Row(id), "logical", "diag", fingerprint, 50);
    ASSERT_TRUE(failed.ok()) << failed.error().text();
    ASSERT_TRUE(*failed);
  }
  // Keeps the order of the rows, so comparing the result with a list checks the sort order as well
  // as the membership.
  std::vector<int64_t> Ids(const std::vector<PendingScan>& rows) {
    std::vector<int64_t> out;
    for (const auto& r : rows) out.push_back(r.ID);
    return out;
  }
};

TEST_F(PendingScanTest, EnqueueMergesIntoOneRow) {
  struct Case {
    const char* name;
    std::string firstReason, secondReason;
    int64_t secondAfter;
    std::optional<std::string> secondHint;
    std::string wantReason;
  };
  // The first scan is due at 100. A second one due at 500 or at 5 must win in both directions, so
  // the newer due time replaces the stored one instead of the smaller or larger being kept. The
  // reason follows a ranking: both reconcile reasons give way to fs_event, while another reason
  // replaces it.
  const std::vector<Case> cases = {
      {"later due time postpones", "fs_event", "fs_event", 500, "h2", "fs_event"},
      {"earlier due time brings forward", "fs_event", "fs_event", 5, "h2", "fs_event"},
      {"reconcile keeps fs_event", "fs_event", "reconcile", 500, "h2", "fs_event"},
      {"reconcile_delete keeps fs_event", "fs_event", "reconcile_delete", 500, "h2", "fs_event"},
      {"fs_event replaces reconcile", "reconcile", "fs_event", 500, "h2", "fs_event"},
      {"other reason replaces fs_event", "fs_event", "recursive_dir_create", 500, "h2", "recursive_dir_create"},
      {"empty hint replaces hint", "fs_event", "fs_event", 500, std::nullopt, "fs_event"},
  };
  PendingScanDAO dao(*db_);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A path of its own for each case keeps the cases from merging with one another, which the row
    // count after the loop relies on.
    std::string path = "/r/f" + std::to_string(n++);
    auto first = Scan("v", path, c.firstReason, 1, 10, 100);
    first.PlatformEventID = "e1";
    int64_t id = MustEnqueue(dao, first);
    ASSERT_GT(id, 0);
    // A failed attempt before the merge: the merge must not reset it.
    ASSERT_FALSE(dao.RetryUnchanged(Row(id), 100));
    // Event masks are combined by OR: 1 from the first scan and 2 from this one must give 3. The
    // first-seen time stays at 10 while the last-seen time moves to 20.
    auto second = Scan("v", path, c.secondReason, 2, 20, c.secondAfter);
    second.FirstSeenAt = 20;
    second.LogicalPathHint = c.secondHint;
    second.PlatformEventID = "e2";
    // Getting the first id back shows that the second scan went into the existing row.
    EXPECT_EQ(MustEnqueue(dao, second), id);
    PendingScan got = Row(id);
    EXPECT_EQ(got.EventMask, 3);
    EXPECT_EQ(got.Reason, c.wantReason);
    EXPECT_EQ(got.FirstSeenAt, 10);
    EXPECT_EQ(got.LastSeenAt, 20);
    EXPECT_EQ(got.ScanAfterAt, c.secondAfter);
    EXPECT_EQ(got.RetryCount, 1);
    // A missing hint overwrites a stored one too; in the nullopt case the row must end up without
    // a hint.
    EXPECT_EQ(got.LogicalPathHint, c.secondHint);
    EXPECT_EQ(got.PlatformEventID, "e2");
  }
  EXPECT_EQ(RowCount(), static_cast<int64_t>(cases.size()));
  EXPECT_EQ(CounterDrift(), "");
}

TEST_F(PendingScanTest, ListDueOrderAndFilters) {
  PendingScanDAO dao(*db_);
  // Inserted so that id order disagrees with the expected order.
  int64_t reconcileEarly = MustEnqueue(dao, Scan("v", "/r/a", "reconcile", 1, 1, 10));
  // The numbers after the reason are event mask, seen time and due time; an optional flag after
  // them makes the scan recursive.
  int64_t otherLate = MustEnqueue(dao, Scan("v", "/r/b", "local_recovery", 1, 1, 30));
  int64_t fsLate = MustEnqueue(dao, Scan("v", "/r/c", "fs_event", 1, 1, 40));
  int64_t fsEarly = MustEnqueue(dao, Scan("v", "/r/d", "fs_event", 1, 1, 20));
  int64_t fsTie = MustEnqueue(dao, Scan("v", "/r/e", "fs_event", 1, 1, 20));
  // Shares its path with the first row but is recursive, so it gets its own row. It has the
  // weakest reason and the latest due time of the listed rows and must still come first, since the
  // recursive flag outranks both.
  int64_t recursiveReconcile = MustEnqueue(dao, Scan("v", "/r/a", "reconcile", 1, 1, 50, true));
  int64_t otherEarly = MustEnqueue(dao, Scan("v", "/r/f", "recursive_dir_create", 1, 1, 5));
  // This row and the next two must stay out of the list: one is due at 101 when the query asks for
  // 100, one belongs to another volume, one is parked.
  MustEnqueue(dao, Scan("v", "/r/future", "fs_event", 1, 1, 101));
  MustEnqueue(dao, Scan("other", "/r/x", "fs_event", 1, 1, 1));
  Park(dao, MustEnqueue(dao, Scan("v", "/r/failed", "fs_event", 1, 1, 1)));

  auto due = dao.ListDue("v", 100, 100);
  ASSERT_TRUE(due.ok()) << due.error().text();
  // After the recursive row come the fs_event rows by due time (20, 20, 40), with the tie settled
  // by id, then the other reasons (5, 30), then the plain reconcile row. Its due time of 10 does
  // not lift it above an fs_event due at 40.
  EXPECT_EQ(Ids(*due),
            (std::vector<int64_t>{recursiveReconcile, fsEarly, fsTie, fsLate, otherEarly, otherLate, reconcileEarly}));
  EXPECT_EQ((*due)[0].Recursive, true);
  EXPECT_EQ((*due)[0].LogicalPathHint, "hint/r/a");

  due = dao.ListDue("v", 100, 2);
  ASSERT_TRUE(due.ok());
  EXPECT_EQ(Ids(*due), (std::vector<int64_t>{recursiveReconcile, fsEarly}));
  // SQLite reads a negative LIMIT as no limit, so a value passed straight through would return the
  // whole backlog for -1. Both values must give an empty list.
  for (int limit : {0, -1}) {
    due = dao.ListDue("v", 100, limit);
    ASSERT_TRUE(due.ok());
    EXPECT_TRUE(due->empty());
  }
}

TEST_F(PendingScanTest, ListDueReadsTheBacklogInIndexOrder) {
  auto pool = sql();
  // The ORDER BY has to repeat the index's expressions for SQLite to walk the index instead of
  // sorting. INDEXED BY makes the statement fail to prepare if the named index cannot be used,
  // which the check on st would report.
  auto st = pool.Query(
      "EXPLAIN QUERY PLAN SELECT id FROM pending_scans INDEXED BY idx_pending_scans_volume_priority "
      "WHERE volume_id = ? AND status = 'pending' AND scan_after_at <= ? "
      "ORDER BY recursive DESC, CASE WHEN reason = 'fs_event' THEN 0 WHEN reason IN ('reconcile', "
      "'reconcile_delete') THEN 2 ELSE 1 END ASC, scan_after_at ASC, id ASC LIMIT ?",
      {"v", 1, 1});
  ASSERT_TRUE(st.ok()) << st.error().text();
  // Column 3 of EXPLAIN QUERY PLAN holds the readable step. A separate sort shows up there as a
  // temporary B-tree, and its absence means that LIMIT can stop the read early.
  std::string plan;
  while (*st->Step()) plan += st->Text(3) + "\n";
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

TEST_F(PendingScanTest, RecursiveAndPlainScansAreTwoRows) {
  PendingScanDAO dao(*db_);
  int64_t plain = MustEnqueue(dao, Scan("v", "/r/d", "fs_event", 1, 1, 1));
  // The same path with the recursive flag set must not merge into the plain row, because the two
  // ask for different work.
  int64_t rec = MustEnqueue(dao, Scan("v", "/r/d", "fs_event", 2, 1, 1, true));
  EXPECT_NE(plain, rec);
  auto due = dao.ListDue("v", 10, 10);
  ASSERT_TRUE(due.ok());
  EXPECT_EQ(Ids(*due), (std::vector<int64_t>{rec, plain}));
}

TEST_F(PendingScanTest, FailedScanBlocksEnqueues) {
  PendingScanDAO dao(*db_);
  int64_t failed = MustEnqueue(dao, Scan("v", "/r/f", "fs_event", 1, 1, 1));
  int64_t sibling = MustEnqueue(dao, Scan("v", "/r/f", "fs_event", 1, 1, 1, true));
  // The recursive row is parked too, so nothing of the path is pending.
  Park(dao, failed, "");
  Park(dao, sibling, "");
  // Taken after parking, so the comparisons further down show what the refused enqueues changed
  // and not what Park did.
  PendingScan before = Row(failed);

  // Same recursive flag first, then by id; the queue stays as it was.
  EXPECT_EQ(MustEnqueue(dao, Scan("v", "/r/f", "reconcile", 4, 99, 99)), failed);
  EXPECT_EQ(MustEnqueue(dao, Scan("v", "/r/f", "reconcile", 4, 99, 99, true)), sibling);
  // An fs_event with a fingerprint that cannot be compared stays refused.
  EXPECT_EQ(MustEnqueue(dao, Scan("v", "/r/f", "fs_event", 4, 99, 99)), failed);
  PendingScan after = Row(failed);
  EXPECT_EQ(after.Status, "error");
  EXPECT_EQ(after.EventMask, before.EventMask);
  EXPECT_EQ(after.LastSeenAt, before.LastSeenAt);
  EXPECT_EQ(RowCount(), 2);

  // Reschedule of a failed row changes nothing and is no error.
  EXPECT_FALSE(dao.Reschedule(failed, 777));
  EXPECT_EQ(Row(failed).ScanAfterAt, before.ScanAfterAt);
  EXPECT_EQ(Row(failed).Status, "error");

  // Another path of the same volume is not blocked.
  EXPECT_GT(MustEnqueue(dao, Scan("v", "/r/g", "reconcile", 1, 1, 1)), sibling);
  EXPECT_EQ(CounterDrift(), "");
}

// The enqueue statement can store nothing although no failed row of the
// path is left (the failure went away between the refused insert and the
// look-up): an "fs_event" scan is then queued by the reopen step itself, a
// scan of another reason finds no row of its path and reports 0.
TEST_F(PendingScanTest, EnqueueRefusedWithNoFailedRowLeft) {
  PendingScanDAO dao(*db_);
  auto pool = sql();
  // Each row of refuse_once makes one insert of its path store nothing.
  MustExec(pool, "CREATE TEMP TABLE refuse_once(local_path TEXT NOT NULL)");
  // The DELETE uses up one entry for the path before RAISE(IGNORE) drops the insert. The order
  // matters, as RAISE ends the trigger program; SQLite keeps the deletion, so the next insert of
  // that path goes through. Temporary tables and triggers belong to one connection, so the DAO has
  // to write through the same one for this to fire.
  MustExec(pool,
           "CREATE TEMP TRIGGER refuse_scan BEFORE INSERT ON pending_scans "
           "WHEN EXISTS (SELECT 1 FROM refuse_once WHERE local_path = NEW.local_path) BEGIN "
           "DELETE FROM refuse_once WHERE rowid = (SELECT MIN(rowid) FROM refuse_once "
           "WHERE local_path = NEW.local_path); SELECT RAISE(IGNORE); END");
  MustExec(pool, "INSERT INTO refuse_once(local_path) VALUES ('/r/event'), ('/r/reconcile')");

  // The insert is dropped and this reason has no reopen step to fall back on, so the call succeeds
  // with id 0 and the table stays empty.
  auto id = dao.Enqueue(Scan("v", "/r/reconcile", "reconcile", 1, 5, 5));
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(*id, 0);
  EXPECT_EQ(RowCount(), 0);

  // The first insert uses up the entry for this path; the reopen step's insert then finds none and
  // stores the row with the scan's own mask 4 and due time 7.
  id = dao.Enqueue(Scan("v", "/r/event", "fs_event", 4, 6, 7));
  ASSERT_TRUE(id.ok()) << id.error().text();
  ASSERT_GT(*id, 0);
  PendingScan row = Row(*id);
  EXPECT_EQ(row.LocalPath, "/r/event");
  EXPECT_EQ(row.Status, "pending");
  EXPECT_EQ(row.EventMask, 4);
  EXPECT_EQ(row.ScanAfterAt, 7);
  EXPECT_EQ(RowCount(), 1);
  EXPECT_EQ(CounterDrift(), "");
}

TEST_F(PendingScanTest, BatchEnqueue) {
  PendingScanDAO dao(*db_);
  // A base::Error tests true when it holds an error, so EXPECT_FALSE means success here. An empty
  // batch is accepted as nothing to do.
  EXPECT_FALSE(dao.EnqueueBatch({}));
  int64_t failed = MustEnqueue(dao, Scan("v", "/r/f", "fs_event", 1, 1, 1));
  Park(dao, failed, "");
  // One batch covers four situations: two scans of a path that merge with each other, one refused
  // by a parked row, and one for a second volume. The refused scan must not fail the others.
  ASSERT_FALSE(dao.EnqueueBatch({Scan("v", "/r/a", "fs_event", 1, 5, 5), Scan("v", "/r/a", "reconcile", 4, 6, 6),
                                 Scan("v", "/r/f", "reconcile", 2, 60, 60), Scan("w", "/r/b", "fs_event", 1, 5, 5)}));
  auto pool = sql();
  // Masks 1 and 4 of the two scans merge to 5, and the later reconcile does not displace fs_event.
  EXPECT_EQ(QueryInt(pool, "SELECT event_mask FROM pending_scans WHERE volume_id = 'v' AND local_path = '/r/a'"), 5);
  EXPECT_EQ(QueryText(pool, "SELECT reason FROM pending_scans WHERE volume_id = 'v' AND local_path = '/r/a'"),
            "fs_event");
  EXPECT_EQ(QueryInt(pool, "SELECT COUNT(*) FROM pending_scans WHERE volume_id = 'w'"), 1);
  // The blocked reconcile scan was dropped.
  EXPECT_EQ(Row(failed).EventMask, 1);
  EXPECT_EQ(Row(failed).Status, "error");

  // A batch whose transaction fails stores nothing.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelling before the call means the batch starts with a context that is already done, so it
  // must report an error and leave the row count alone.
  cancel();
  int64_t rows = RowCount();
  EXPECT_TRUE(dao.EnqueueBatchContext(
      ctx, {Scan("v", "/r/new1", "fs_event", 1, 5, 5), Scan("v", "/r/new2", "fs_event", 1, 5, 5)}));
  EXPECT_EQ(RowCount(), rows);
  MustExec(pool,
           "CREATE TEMP TRIGGER fail_scan BEFORE INSERT ON pending_scans WHEN NEW.local_path = '/r/bad' "
           "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  // The good scan stands before the failing one, so an unchanged row count proves that an insert
  // already made was rolled back.
  base::Error err =
      dao.EnqueueBatch({Scan("v", "/r/new1", "fs_event", 1, 5, 5), Scan("v", "/r/bad", "fs_event", 1, 5, 5)});
  // The text names the scan that failed as volume, slash, path; as the path starts with a slash
  // itself, "v" and "/r/bad" print as "v//r/bad".
  EXPECT_EQ(err.text(), "dao: pending_scans batch enqueue v//r/bad: boom");
  EXPECT_EQ(RowCount(), rows);
  auto single = dao.Enqueue(Scan("v", "/r/bad", "fs_event", 1, 5, 5));
  ASSERT_FALSE(single.ok());
  EXPECT_EQ(single.error().text(), "dao: pending_scans enqueue v//r/bad: boom");
  EXPECT_EQ(CounterDrift(), "");
}

TEST_F(PendingScanTest, VanishedCreateRenameCandidates) {
  PendingScanDAO dao(*db_);
  // Mask 9 is 8 and 1 together, the two bits that the create-only and rename-only rows below carry
  // singly. A candidate needs both; the extra bit 2 in the next row does not rule it out.
  int64_t a = MustEnqueue(dao, Scan("v", "/r/a", "fs_event", 9, 1, 20));
  int64_t b = MustEnqueue(dao, Scan("v", "/r/b", "fs_event", 9 | 2, 1, 10));
  MustEnqueue(dao, Scan("v", "/r/create-only", "fs_event", 1, 1, 1));
  MustEnqueue(dao, Scan("v", "/r/rename-only", "fs_event", 8, 1, 1));
  // From here on the rows have both bits but fail another condition: recursive, not yet due, other
  // volume, known in file_index, or parked.
  MustEnqueue(dao, Scan("v", "/r/recursive", "fs_event", 9, 1, 1, true));
  MustEnqueue(dao, Scan("v", "/r/future", "fs_event", 9, 1, 1000));
  MustEnqueue(dao, Scan("w", "/r/other-volume", "fs_event", 9, 1, 1));
  MustEnqueue(dao, Scan("v", "/r/Known.txt", "fs_event", 9, 1, 1));
  Park(dao, MustEnqueue(dao, Scan("v", "/r/failed", "fs_event", 9, 1, 1)));
  auto pool = sql();
  // Differs from the scan only in letter case: the file is known.
  MustExec(pool,
           "INSERT INTO file_index(volume_id, logical_path, local_path, kind, state, updated_at) "
           "VALUES ('v', 'known.txt', '/r/known.TXT', 'file', 'synced', 1)");
  auto got = dao.ListVanishedCreateRenameCandidates("v", 100, 10);
  ASSERT_TRUE(got.ok()) << got.error().text();
  // b is due at 10 and a at 20, so b comes first although its id is higher. With a limit of 1,
  // below, it is the one kept.
  EXPECT_EQ(Ids(*got), (std::vector<int64_t>{b, a}));
  got = dao.ListVanishedCreateRenameCandidates("v", 100, 1);
  EXPECT_EQ(Ids(*got), (std::vector<int64_t>{b}));
  got = dao.ListVanishedCreateRenameCandidates("v", 100, 0);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
}

TEST_F(PendingScanTest, DeleteUnchangedCandidates) {
  PendingScanDAO dao(*db_);
  int64_t a = MustEnqueue(dao, Scan("v", "/r/a", "fs_event", 9, 1, 1));
  int64_t b = MustEnqueue(dao, Scan("v", "/r/b", "fs_event", 9, 1, 1));
  int64_t c = MustEnqueue(dao, Scan("v", "/r/c", "fs_event", 9, 1, 1));
  auto listed = dao.ListVanishedCreateRenameCandidates("v", 10, 10);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 3u);

  // The list holds the snapshots to compare with and the second argument names the ids to delete,
  // so listing rows without naming any deletes nothing.
  EXPECT_EQ(*dao.DeleteUnchangedCreateRenameCandidates(*listed, {}), 0);
  // An id without a snapshot fails the whole transaction.
  auto missing = dao.DeleteUnchangedCreateRenameCandidates(*listed, {a, 999});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "dao: pending_scans missing transient snapshot 999");
  // a does have a snapshot and comes before 999 in the list, so its survival shows that the
  // failure undid the whole call.
  EXPECT_EQ(Row(a).ID, a);

  // b receives a new event after the listing; c is rescheduled.
  MustEnqueue(dao, Scan("v", "/r/b", "fs_event", 2, 5, 5));
  ASSERT_FALSE(dao.Reschedule(c, 7));
  // Just a still equals its snapshot. The mask of b grew from 9 to 11 and the due time of c went
  // from 1 to 7, so both are passed over without an error and the count is 1.
  auto n = dao.DeleteUnchangedCreateRenameCandidates(*listed, {a, b, c});
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 1);
  // Row gives an ID of 0 when the row is gone.
  EXPECT_EQ(Row(a).ID, 0);
  EXPECT_EQ(Row(b).ID, b);
  EXPECT_EQ(Row(c).ID, c);
  EXPECT_EQ(CounterDrift(), "");
}

TEST_F(PendingScanTest, RetryUnchangedIsCompareAndSet) {
  PendingScanDAO dao(*db_);
  struct Case {
    const char* name;
    std::function<void(int64_t id)> between;  // runs after the snapshot is read
    bool applied;
  };
  // Each step changes something the snapshot recorded, or removes the row, between reading the
  // snapshot and retrying with it.
  const std::vector<Case> cases = {
      {"unchanged", [](int64_t) {}, true},
      {"merged event", [&](int64_t) { MustEnqueue(dao, Scan("v", "/r/p", "fs_event", 2, 50, 50)); }, false},
      {"rescheduled", [&](int64_t id) { ASSERT_FALSE(dao.Reschedule(id, 60)); }, false},
      {"retried already", [&](int64_t id) { ASSERT_FALSE(dao.RetryUnchanged(Row(id), 70)); }, false},
      {"deleted", [&](int64_t id) { ASSERT_FALSE(dao.Delete(id)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, so a row left from the previous case would merge with the new scan
    // and spoil its starting values.
    ASSERT_FALSE(sql().Exec("DELETE FROM pending_scans").error());
    int64_t id = MustEnqueue(dao, Scan("v", "/r/p", "fs_event", 1, 10, 10));
    PendingScan snap = Row(id);
    c.between(id);
    // Read again after the step, because the step itself may change the row. In the "retried
    // already" case the count is then 1 and the due time 70, and the stale retry must leave both
    // as they are.
    PendingScan before = Row(id);
    // A snapshot that no longer matches is not an error: the call reports success whether or not
    // it changed the row.
    ASSERT_FALSE(dao.RetryUnchanged(snap, 500));
    PendingScan after = Row(id);
    if (c.applied) {
      EXPECT_EQ(after.RetryCount, snap.RetryCount + 1);
      EXPECT_EQ(after.ScanAfterAt, 500);
    } else {
      EXPECT_EQ(after.RetryCount, before.RetryCount);
      EXPECT_EQ(after.ScanAfterAt, before.ScanAfterAt);
    }
  }
}

TEST_F(PendingScanTest, PendingCountsAndDescendants) {
  PendingScanDAO dao(*db_);
  EXPECT_FALSE(*dao.HasPendingByVolume("v"));
  EXPECT_EQ(*dao.CountPendingByVolume("v"), 0);
  // The names hold "_" and "%", the LIKE wildcards, so a lookup that did not treat them literally
  // would also match the similar names in the table below.
  MustEnqueue(dao, Scan("v", "/r/a_b/x", "fs_event", 1, 100, 1));
  MustEnqueue(dao, Scan("v", "/r/a%/y", "reconcile", 1, 100, 1));
  Park(dao, MustEnqueue(dao, Scan("v", "/r/p/failed", "fs_event", 1, 100, 1)));
  EXPECT_TRUE(*dao.HasPendingByVolume("v"));
  // Three rows exist but the parked one is not pending, which leaves 2.
  EXPECT_EQ(*dao.CountPendingByVolume("v"), 2);
  EXPECT_FALSE(*dao.HasPendingByVolume("w"));

  struct Case {
    std::string path;
    int64_t since;
    bool want;
  };
  // The rows were seen at 100 and the bound is inclusive: since 100 finds them, since 101 does
  // not.
  const std::vector<Case> cases = {
      {"/r/a_b", 100, true},    {"/r/a_b/", 100, true},  // cleaned first
      {"/r/./a_b", 100, true},                           // cleaned first
      {"/r/aXb", 100, false},                            // "_" is literal
      {"/r/a%", 100, true},     {"/r/aZZ", 100, false},  // "%" is literal
      {"/r/a_b/x", 100, false},                          // the path itself is no descendant
      {"/r/a_b", 101, false},                            // seen before since
      {"/R/A_B", 100, true},                             // ASCII letters match in any case
      {"/r/p", 1, true},                                 // any status counts
      {"/r", 100, true},        {"/", 100, true},        // the root's descendants
      {"/q", 1, false},
  };
  for (const Case& c : cases) {
    auto got = dao.HasPendingDescendantSince("v", c.path, c.since);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want) << c.path << " since " << c.since;
  }
  EXPECT_FALSE(*dao.HasPendingDescendantSince("w", "/r", 1));
}

TEST_F(PendingScanTest, DeleteAndRescheduleActOnTheIdAlone) {
  PendingScanDAO dao(*db_);
  int64_t id = MustEnqueue(dao, Scan("v", "/r/p", "fs_event", 1, 10, 10));
  // No snapshot is passed, so unlike RetryUnchanged this changes the row whatever happened to it
  // in the meantime.
  ASSERT_FALSE(dao.Reschedule(id, 99));
  EXPECT_EQ(Row(id).ScanAfterAt, 99);
  int64_t failed = MustEnqueue(dao, Scan("v", "/r/q", "fs_event", 1, 10, 10));
  Park(dao, failed);
  ASSERT_FALSE(dao.Delete(failed));
  ASSERT_FALSE(dao.Delete(id));
  // Deleting an id that does not exist succeeds.
  ASSERT_FALSE(dao.Delete(12345));
  EXPECT_EQ(RowCount(), 0);
  auto pool = sql();
  // No failure record may outlive its scan: the parked row was deleted above, so sync_failures has
  // to be empty as well.
  EXPECT_EQ(QueryInt(pool, "SELECT COUNT(*) FROM sync_failures"), 0);
  EXPECT_EQ(CounterDrift(), "");
}

}  // namespace
}  // namespace orveldrive::dao
