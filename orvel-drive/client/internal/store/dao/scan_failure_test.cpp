/*
 * Runs PendingScanDAO and SyncFailureDAO against a database and real files to check how a scan is
 * parked after its last attempt and how it comes back. The reopening tests enqueue a scan, use up
 * its attempts through FailAfterRetries, change the file or leave it, enqueue again and compare
 * the queue, failure and history rows. CounterDrift checks along the way that the per-volume
 * counters still agree with the rows. The last test mixes the operations at random from a fixed
 * seed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "orvel-drive/client/internal/store/dao/pending_scan.h"
#include "orvel-drive/client/internal/store/dao/scan_queue_test_util.h"
#include "orvel-drive/client/internal/store/dao/sync_failure.h"

namespace orveldrive::dao {
namespace {

using model::PendingScan;
using testing::MustExec;
using testing::QueryInt;
using testing::QueryText;
using testing::WriteFile;

class ScanFailureTest : public testing::ScanQueueTest {
 protected:
  std::string Path(const std::string& name) { return files_.File(name); }

  // Retries the scan up to the last allowed attempt, then fails it with the
  // fingerprint of its path as it is now.
  int64_t FailAfterRetries(const PendingScanDAO& dao, int64_t id, int64_t nowMs = 50) {
    // Stops one short of ScanMaxRetries because FailUnchanged adds the last attempt itself. The
    // row is read afresh on each turn since every retry changes it.
    for (int i = 0; i < ScanMaxRetries - 1; i++) {
      EXPECT_FALSE(dao.RetryUnchanged(Row(id), Row(id).ScanAfterAt + 1));
    }
    PendingScan snap = Row(id);
    EXPECT_EQ(snap.RetryCount, ScanMaxRetries - 1);
    // The logical path replaces the hint set by Scan and is also written to the failure row.
    // RetryTask later requires the two to be equal.
    auto failed = dao.FailUnchanged(snap, "docs/a.txt", "scan_diagnostic_v1 stage=hash err=eio",
                                    ScanFailureFingerprint(snap.LocalPath), nowMs);
    EXPECT_TRUE(failed.ok()) << failed.error().text();
    EXPECT_TRUE(failed.ok() && *failed);
    return id;
  }
  std::string FailureState(int64_t id) {
    auto pool = sql();
    return QueryText(pool, "SELECT COALESCE((SELECT state FROM sync_failures WHERE task_id = ?), '<none>')",
                     {"scan:" + std::to_string(id)});
  }

  // Belongs to the fixture, so the files outlive a failure and can be examined again when a later
  // event arrives.
  store::testutil::TempDir files_;
};

// Covers the three forms of the fingerprint: the values of an existing entry, "absent", and empty
// for a path that lstat cannot resolve, here one whose name is too long.
TEST_F(ScanFailureTest, FingerprintOfPaths) {
  std::string file = Path("f"), link = Path("link");
  WriteFile(file, 10);
  ASSERT_EQ(::symlink("missing-target", link.c_str()), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(ScanFailureFingerprint(file),
            fmt::format("{}:10:{}", static_cast<uint64_t>(st.st_mode),
                        static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec));
  EXPECT_EQ(ScanFailureFingerprint(Path("nothing")), "absent");
  EXPECT_EQ(ScanFailureFingerprint(file + "/below-a-file"), "absent");
  // The link itself, not its (missing) target.
  std::string fp = ScanFailureFingerprint(link);
  EXPECT_NE(fp, "absent");
  EXPECT_NE(fp, "");
  // A path that cannot be examined.
  EXPECT_EQ(ScanFailureFingerprint("/" + std::string(5000, 'a')), "");
  // Permission bits are part of it.
  std::string before = ScanFailureFingerprint(file);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  struct stat st2 {};
  ::lstat(file.c_str(), &st2);
  // With a umask that already creates files as 0640 the chmod calls change nothing in the end, so
  // the fingerprints are compared only when the mode really differs. chmod leaves mtime alone, so
  // the mode is what tells them apart.
  if (st2.st_mode != st.st_mode) {
    EXPECT_NE(ScanFailureFingerprint(file), before);
  }
}

// Follows one scan from the queue to the parked state and checks all that FailUnchanged writes,
// including both first-failure and update times, which are all 50 here.
TEST_F(ScanFailureTest, ParksAfterRetriesWithFailureAndHistory) {
  PendingScanDAO dao(*db_);
  WriteFile(Path("a.txt"), 10);
  int64_t id = MustEnqueue(dao, Scan("v", Path("a.txt"), "fs_event", 2, 10, 10));
  EXPECT_EQ(*dao.CountPendingByVolume("v"), 1);
  FailAfterRetries(dao, id);
  auto pool = sql();
  PendingScan row = Row(id);
  EXPECT_EQ(row.Status, "error");
  // ScanMaxRetries - 1 retries plus the one that FailUnchanged adds.
  EXPECT_EQ(row.RetryCount, ScanMaxRetries);
  EXPECT_EQ(row.LogicalPathHint, "docs/a.txt");
  // The diagnostic stays on the queue row; the failure and history rows carry kScanFailedMessage
  // instead.
  EXPECT_EQ(QueryText(pool, "SELECT error FROM pending_scans WHERE id = ?", {id}),
            "scan_diagnostic_v1 stage=hash err=eio");
  EXPECT_EQ(QueryText(pool, "SELECT failure_fingerprint FROM pending_scans WHERE id = ?", {id}),
            ScanFailureFingerprint(Path("a.txt")));
  std::string task = "scan:" + std::to_string(id);
  // In SQL a NULL operand makes the whole concatenation NULL, so this one comparison also shows
  // that none of these columns is NULL.
  EXPECT_EQ(QueryText(pool,
                      "SELECT history_id || '|' || volume_id || '|' || logical_path || '|' || kind || '|' || op || "
                      "'|' || direction || '|' || source || '|' || error_code || '|' || error_message || '|' || "
                      "state || '|' || first_failed_at || '|' || updated_at FROM sync_failures WHERE task_id = ?",
                      {task}),
            task + "|v|docs/a.txt|unknown|scan|upload|local|upload_failed|" + std::string(kScanFailedMessage) +
                "|failed|50|50");
  EXPECT_EQ(QueryText(pool,
                      "SELECT history_id || '|' || logical_path || '|' || kind || '|' || op || '|' || direction || "
                      "'|' || source || '|' || status || '|' || error_code || '|' || error_message || '|' || "
                      "started_at || '|' || finished_at || '|' || created_at || '|' || updated_at "
                      "FROM sync_history WHERE task_id = ?",
                      {task}),
            task + "|docs/a.txt|unknown|scan|upload|local|failed|upload_failed|" + std::string(kScanFailedMessage) +
                "|50|50|50|50");
  // Parking moves the row from the pending counter to the error counter, which is checked next.
  EXPECT_EQ(*dao.CountPendingByVolume("v"), 0);
  EXPECT_EQ(QueryInt(pool, "SELECT scan_error_count FROM volume_queue_stats WHERE volume_id = 'v'"), 1);
  EXPECT_EQ(CounterDrift(), "");
  // Parked rows are not due.
  EXPECT_TRUE(dao.ListDue("v", 1000, 10)->empty());
}

// Both halves give FailUnchanged a snapshot that differs from the stored row, first by altering
// the snapshot and then by altering the row. It must report false without an error.
TEST_F(ScanFailureTest, FailUnchangedLosesToNewerState) {
  PendingScanDAO dao(*db_);
  int64_t id = MustEnqueue(dao, Scan("v", "/r/p", "fs_event", 1, 10, 10));
  PendingScan snap = Row(id);
  snap.ScanAfterAt = 11;  // no longer what is stored
  auto failed = dao.FailUnchanged(snap, "p", "diag", "absent", 20);
  ASSERT_TRUE(failed.ok()) << failed.error().text();
  EXPECT_FALSE(*failed);
  // A merge between the read and the failure keeps the scan alive.
  snap = Row(id);
  // Enqueueing the same path again merges into the existing row, so the snapshot taken just before
  // no longer matches it.
  MustEnqueue(dao, Scan("v", "/r/p", "fs_event", 2, 15, 15));
  EXPECT_FALSE(*dao.FailUnchanged(snap, "p", "diag", "absent", 20));
  auto pool = sql();
  EXPECT_EQ(Row(id).Status, "pending");
  // The failure and history inserts must be skipped together with the refused update.
  EXPECT_EQ(QueryInt(pool, "SELECT COUNT(*) FROM sync_failures"), 0);
  EXPECT_EQ(QueryInt(pool, "SELECT COUNT(*) FROM sync_history"), 0);
}

// Each case parks a scan with mask 2 seen at 10, applies a change, and enqueues an event with mask
// 4. A row reopens only for a later fs_event whose file has a different fingerprint.
TEST_F(ScanFailureTest, ReopenFromFingerprint) {
  struct Case {
    const char* name;
    bool existsAtFailure;
    std::function<void(const std::string& path)> change;  // what happens to the file afterwards
    std::string reason;
    int64_t eventSeen;  // the failure's last_seen_at is 10
    bool reopens;
  };
  // The changed files go from 10 to 11 bytes, so the fingerprint differs even if the filesystem's
  // timestamps are too coarse to show the second write.
  const std::vector<Case> cases = {
      {"size change", true, [](const std::string& p) { WriteFile(p, 11); }, "fs_event", 60, true},
      {"unchanged", true, [](const std::string&) {}, "fs_event", 60, false},
      {"absent, still absent", false, [](const std::string&) {}, "fs_event", 60, false},
      {"absent, created", false, [](const std::string& p) { WriteFile(p, 1); }, "fs_event", 60, true},
      {"deleted since", true, [](const std::string& p) { ::unlink(p.c_str()); }, "fs_event", 60, true},
      {"event not later", true, [](const std::string& p) { WriteFile(p, 11); }, "fs_event", 10, false},
      {"reconcile", true, [](const std::string& p) { WriteFile(p, 11); }, "reconcile", 60, false},
      {"recursive_dir_create", true, [](const std::string& p) { WriteFile(p, 11); }, "recursive_dir_create", 60, false},
  };
  PendingScanDAO dao(*db_);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so each needs a path of its own to get its own row.
    std::string path = Path("case" + std::to_string(n++));
    // Without the file the stored fingerprint is "absent", which later equals itself or differs
    // once the file is created.
    if (c.existsAtFailure) WriteFile(path, 10);
    int64_t id = MustEnqueue(dao, Scan("v", path, "fs_event", 2, 10, 10));
    FailAfterRetries(dao, id);
    std::string task = "scan:" + std::to_string(id);
    c.change(path);

    // The id is the same whether or not the scan reopens: the parked row stays the single row for
    // its key and no second one is inserted beside it.
    EXPECT_EQ(MustEnqueue(dao, Scan("v", path, c.reason, 4, c.eventSeen, c.eventSeen + 5)), id);
    PendingScan row = Row(id);
    if (c.reopens) {
      EXPECT_EQ(row.Status, "pending");
      EXPECT_EQ(row.RetryCount, 0);
      EXPECT_EQ(row.Reason, "fs_event");
      // The bits of the failed scan and of the new event are joined: 2 | 4 = 6.
      EXPECT_EQ(row.EventMask, 6);
      EXPECT_EQ(row.LastSeenAt, c.eventSeen);
      EXPECT_EQ(row.ScanAfterAt, c.eventSeen + 5);
      EXPECT_EQ(FailureState(id), "<none>");
      EXPECT_EQ(Status(task), "<none>");
      auto pool = sql();
      EXPECT_EQ(QueryText(pool, "SELECT COALESCE(error, '<null>') FROM pending_scans WHERE id = ?", {id}), "<null>");
    } else {
      EXPECT_EQ(row.Status, "error");
      // The mask is still 2, so an event that does not reopen the row leaves no trace in it.
      EXPECT_EQ(row.EventMask, 2);
      EXPECT_EQ(row.RetryCount, ScanMaxRetries);
      EXPECT_EQ(FailureState(id), "failed");
      EXPECT_EQ(Status(task), "failed");
    }
  }
  EXPECT_EQ(CounterDrift(), "");
}

// Reopening deletes the failure row in any case but the history row only if its status is not
// 'success'.
TEST_F(ScanFailureTest, ReopenKeepsSuccessfulHistory) {
  PendingScanDAO dao(*db_);
  std::string path = Path("s");
  WriteFile(path, 10);
  int64_t id = FailAfterRetries(dao, MustEnqueue(dao, Scan("v", path, "fs_event", 1, 10, 10)));
  std::string task = "scan:" + std::to_string(id);
  auto pool = sql();
  // Sets by hand a state that FailAfterRetries does not produce, since it leaves the history as
  // 'failed'.
  MustExec(pool, "UPDATE sync_history SET status = 'success' WHERE task_id = ?", {task});
  WriteFile(path, 12);
  EXPECT_EQ(MustEnqueue(dao, Scan("v", path, "fs_event", 1, 60, 60)), id);
  EXPECT_EQ(Row(id).Status, "pending");
  EXPECT_EQ(Status(task), "success");
  EXPECT_EQ(FailureState(id), "<none>");
}

// Three scans of one path collapse into a single reopening, while a reconcile scan in the same
// batch leaves its parked path alone.
TEST_F(ScanFailureTest, BatchReopensEachKeyOnceWithTheLaterScan) {
  PendingScanDAO dao(*db_);
  std::string a = Path("a"), b = Path("b");
  WriteFile(a, 10);
  WriteFile(b, 10);
  int64_t ida = FailAfterRetries(dao, MustEnqueue(dao, Scan("v", a, "fs_event", 1, 10, 10)));
  int64_t idb = FailAfterRetries(dao, MustEnqueue(dao, Scan("v", b, "fs_event", 1, 10, 10)));
  WriteFile(a, 11);
  WriteFile(b, 11);
  // For path a, the scan at 60 adds only its mask bit, and the last one ties at 70 and so supplies
  // scan_after_at 72. Together with the stored 1 the mask becomes 1 + 2 + 4 + 16 = 23.
  ASSERT_FALSE(dao.EnqueueBatch({Scan("v", a, "fs_event", 2, 70, 71), Scan("v", b, "reconcile", 2, 70, 70),
                                 Scan("v", a, "fs_event", 4, 60, 61), Scan("v", a, "fs_event", 16, 70, 72)}));
  PendingScan row = Row(ida);
  EXPECT_EQ(row.Status, "pending");
  EXPECT_EQ(row.EventMask, 1 | 2 | 4 | 16);
  // The later scan wins; on a tie the later one in the batch.
  EXPECT_EQ(row.LastSeenAt, 70);
  EXPECT_EQ(row.ScanAfterAt, 72);
  // The batch reused the two parked rows and added none.
  EXPECT_EQ(RowCount(), 2);
  // The reconcile scan of b reopens nothing.
  EXPECT_EQ(Row(idb).Status, "error");
  EXPECT_EQ(CounterDrift(), "");
}

// Fails at 50, is retried by hand at 80 and fails again at 90. The second failure must update the
// failure and history rows, not replace them.
TEST_F(ScanFailureTest, FailingAgainAfterManualRetryUpdatesRowsInPlace) {
  PendingScanDAO dao(*db_);
  SyncFailureDAO failures(*db_);
  std::string path = Path("m");
  WriteFile(path, 10);
  int64_t id = FailAfterRetries(dao, MustEnqueue(dao, Scan("v", path, "fs_event", 1, 10, 10)), 50);
  std::string task = "scan:" + std::to_string(id);
  auto retried = failures.RetryTask(task, 80);
  ASSERT_TRUE(retried.ok()) << retried.error().text();
  ASSERT_TRUE(*retried);
  EXPECT_EQ(Row(id).Status, "pending");
  // The reset to 0 is what lets FailAfterRetries run its full loop a second time.
  EXPECT_EQ(Row(id).RetryCount, 0);
  EXPECT_EQ(CounterDrift(), "");

  FailAfterRetries(dao, id, 90);
  auto pool = sql();
  // first_failed_at keeps 50 from the first failure, while updated_at has passed through 80 and
  // ends at 90.
  EXPECT_EQ(QueryText(pool,
                      "SELECT state || '|' || first_failed_at || '|' || updated_at FROM sync_failures "
                      "WHERE task_id = ?",
                      {task}),
            "failed|50|90");
  EXPECT_EQ(QueryText(pool,
                      "SELECT status || '|' || started_at || '|' || created_at || '|' || finished_at || '|' || "
                      "updated_at FROM sync_history WHERE task_id = ?",
                      {task}),
            "failed|50|50|90|90");
  EXPECT_EQ(CounterDrift(), "");
}

// Random sequences of every queue operation keep the per-volume counters
// equal to a recount of the rows.
TEST_F(ScanFailureTest, RandomOperationsKeepCountersExact) {
  PendingScanDAO dao(*db_);
  SyncFailureDAO failures(*db_);
  // The fixed seed lets a failing step be reproduced with the same build.
  std::mt19937 rng(20261215);
  const std::vector<std::string> vols = {"v1", "v2"};
  std::vector<std::string> paths;
  for (int i = 0; i < 6; i++) paths.push_back(Path("r" + std::to_string(i)));
  const std::vector<std::string> reasons = {"fs_event", "reconcile", "recursive_dir_create", "local_recovery"};
  // Gives an index from 0 to n - 1; n must not be 0, as it is the divisor.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  int64_t now = 100;
  auto randomScan = [&] {
    // Each scan gets a later time than the one before, because reopening needs an event strictly
    // later than the parked one.
    now++;
    // The mask is one bit from 1 to 16, the scan falls due up to 2 after it was seen, and about
    // one in three is recursive.
    return Scan(vols[pick(vols.size())], paths[pick(paths.size())], reasons[pick(reasons.size())],
                int64_t{1} << pick(5), now, now + static_cast<int64_t>(pick(3)), pick(3) == 0);
  };
  auto randomRow = [&]() -> PendingScan {
    auto pool = sql();
    // The lower bound of 1 avoids a division by zero on an empty table. The query then finds no
    // row and yields id 0, for which Row returns a scan with ID 0; the cases below that need a row
    // skip it.
    int64_t offset = static_cast<int64_t>(pick(static_cast<size_t>(std::max<int64_t>(RowCount(), 1))));
    int64_t id =
        QueryInt(pool, "SELECT COALESCE((SELECT id FROM pending_scans ORDER BY id LIMIT 1 OFFSET ?), 0)", {offset});
    return Row(id);
  };
  auto errorRows = [&] {
    auto pool = sql();
    return QueryInt(pool, "SELECT COUNT(*) FROM pending_scans WHERE status = 'error'");
  };
  int parked = 0, reopened = 0;
  for (int step = 0; step < 400; step++) {
    size_t op = pick(10);
    PendingScan row = randomRow();
    int64_t errorsBefore = errorRows();
    switch (op) {
      case 0:
      case 1:
        ASSERT_TRUE(dao.Enqueue(randomScan()).ok());
        break;
      case 2: {
        std::vector<PendingScan> batch;
        for (size_t i = 0, n = 1 + pick(5); i < n; i++) batch.push_back(randomScan());
        ASSERT_FALSE(dao.EnqueueBatch(batch));
        break;
      }
      case 3:
        if (row.ID) {
          ASSERT_FALSE(dao.Delete(row.ID));
        }
        break;
      case 4:
        if (row.ID) {
          ASSERT_FALSE(dao.Reschedule(row.ID, now + 1));
        }
        break;
      case 5:
        if (row.ID) {
          ASSERT_FALSE(dao.RetryUnchanged(row, now + 2));
        }
        break;
      case 6:
        if (row.ID) {
          // False is a valid outcome here, for instance when the row is already in error, so only
          // real transitions are counted.
          auto failed = dao.FailUnchanged(row, "lp", "diag", ScanFailureFingerprint(row.LocalPath), now);
          ASSERT_TRUE(failed.ok());
          parked += *failed ? 1 : 0;
        }
        break;
      case 7:  // the file changes, so a later fs_event may reopen its failure
        // Sizes run from 0 to 49, so a rewrite may also leave the size unchanged.
        WriteFile(paths[pick(paths.size())], pick(50));
        break;
      case 8:
        if (row.ID) {
          // A row that has no failure gives false, so only the absence of an error is asserted.
          ASSERT_TRUE(failures.RetryTask("scan:" + std::to_string(row.ID), now).ok());
        }
        break;
      case 9: {
        auto listed = dao.ListVanishedCreateRenameCandidates(vols[pick(vols.size())], now, 10);
        ASSERT_TRUE(listed.ok());
        std::vector<int64_t> ids;
        for (const auto& s : *listed) ids.push_back(s.ID);
        ASSERT_TRUE(dao.DeleteUnchangedCreateRenameCandidates(*listed, ids).ok());
        break;
      }
    }
    // Limited to the enqueue operations, because deleting a row and retrying it by hand also lower
    // the number of error rows.
    if (op <= 2 && errorRows() < errorsBefore) reopened++;
    // Checking after every step ties a mismatch to the operation that caused it.
    std::string drift = CounterDrift();
    ASSERT_EQ(drift, "") << "after step " << step << " (operation " << op << ")";
  }
  // The sequence went through the transitions it is meant to exercise.
  EXPECT_GT(parked, 5);
  // Without these lower bounds the test would also pass for a sequence that parked or reopened
  // nothing.
  EXPECT_GT(reopened, 0);
  auto pool = sql();
  for (const auto& v : vols) {
    EXPECT_EQ(*dao.CountPendingByVolume(v),
              QueryInt(pool, "SELECT pending_scan_count FROM volume_queue_stats WHERE volume_id = ?", {v}));
  }
}

}  // namespace
}  // namespace orveldrive::dao
