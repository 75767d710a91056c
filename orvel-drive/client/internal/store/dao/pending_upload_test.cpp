/*
 * Exercises the upload intent table through its DAO and the free functions that run inside a
 * caller's transaction, then reads back, partly by raw SQL, what the ledger's triggers did to
 * history, failures and queue counters. Rows are built by one helper and stored through Upsert,
 * the path the program itself takes, so the triggers run for the test rows too. Tests driven by a
 * list of cases empty the tables they use before each case, since op ids and paths repeat from
 * case to case. Times are small integers chosen by the test, which makes queue order and
 * compare-and-set on updated_at predictable. The fixture's clock is moved only where metrics or a
 * deadline are tested.
 */
#include "orvel-drive/client/internal/store/dao/pending_upload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/dao/dao_test_util.h"

namespace orveldrive::dao {
namespace {

using testing::MustExec;
using testing::QueryInt;
using testing::QueryText;
using base::Error;
using model::PendingUpload;

class PendingUploadTest : public testing::LedgerTest {
 protected:
  // Builds a 10-byte file upsert in volume "v" with hash "h1" unless told otherwise. State and op
  // are independent arguments: a delete needs "deleted_local" passed as well, and a move needs
  // FromLogicalPath set by the caller. The client op id is derived from the op id, so a test can
  // tell whether both ids were kept or both replaced.
  static PendingUpload Intent(const std::string& op_id, const std::string& path, int64_t at = 100,
                              const std::string& state = "dirty", const std::string& op = "upsert") {
    PendingUpload u;
    u.OpID = op_id;
    u.ClientOpID = "c-" + op_id;
    u.VolumeID = "v";
    u.Op = op;
    u.Kind = "file";
    u.LogicalPath = path;
    u.LocalHash = "h1";
    u.Size = 10;
    u.State = state;
    // One argument sets both the queue position (created_at) and the version that compare-and-set
    // looks at (updated_at). A test that needs them apart changes one afterwards.
    u.CreatedAt = u.UpdatedAt = at;
    return u;
  }
  // Keeps the order of the rows, so comparing the result with a list of ids checks the sorting as
  // well as the selection.
  static std::vector<std::string> Ids(const std::vector<PendingUpload>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.OpID);
    return out;
  }
  // The DAO holds nothing but a pointer to the database, so a new one for each call is cheap, and
  // nothing passes between calls except through the tables.
  PendingUploadDAO dao() { return NewPendingUploadDAO(*db_); }
};

// Gives the columns of one row values that differ from each other, so that two columns swapped
// between the bind and the scan would show up as a wrong value instead of passing by chance.
TEST_F(PendingUploadTest, ListByVolumeReadsEveryStateOldestFirstWithAllColumns) {
  PendingUpload full = Intent("m", "b/new", 30, "dirty", "move");
  full.FromLogicalPath = "b/old";
  full.BaseVersionID = "bv";
  full.BaseEtag = "be";
  full.TargetBaseEtag = "te";
  full.TargetPlatformFileID = "tp";
  full.TargetMustNotExist = true;
  full.MoveFollowup = "upsert";
  full.LocalPlatformFileID = "lp";
  full.LocalMtimeNS = 77;
  full.PlatformVolumeID = "pv";
  full.PlatformFileID = "pf";
  full.UploadedZorbVersionID = "zv";
  full.RetryCount = 2;
  full.NextRetryAt = 500;
  full.Error = "e";
  full.UpdatedAt = 31;
  full.EarlierUpsertQueuedAt = 12;
  ASSERT_FALSE(dao().Upsert(full));
  ASSERT_FALSE(dao().Upsert(Intent("big", "c", 10, "file_too_large")));
  ASSERT_FALSE(dao().Upsert(Intent("err", "d", 20, "error")));
  // Created at 1, before all the rows of "v": if the volume filter failed, this row would stand
  // first in the list.
  PendingUpload other = Intent("o", "x", 1);
  other.VolumeID = "w";
  ASSERT_FALSE(dao().Upsert(other));

  auto rows = dao().ListByVolume("v");
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  // The order follows created_at (10, 20, 30). Insertion order and path order would both put "m"
  // first, as it was stored first and its path "b/new" sorts before "c" and "d".
  EXPECT_EQ(Ids(*rows), (std::vector<std::string>{"big", "err", "m"}));
  const PendingUpload& m = rows->back();
  EXPECT_EQ(m.ClientOpID, "c-m");
  EXPECT_EQ(m.FromLogicalPath, "b/old");
  EXPECT_EQ(m.BaseVersionID, "bv");
  EXPECT_EQ(m.BaseEtag, "be");
  EXPECT_EQ(m.TargetBaseEtag, "te");
  EXPECT_EQ(m.TargetPlatformFileID, "tp");
  EXPECT_TRUE(m.TargetMustNotExist);
  EXPECT_EQ(m.MoveFollowup, "upsert");
  EXPECT_EQ(m.LocalPlatformFileID, "lp");
  EXPECT_EQ(m.LocalHash, "h1");
  EXPECT_EQ(m.Size, 10);
  EXPECT_EQ(m.LocalMtimeNS, 77);
  EXPECT_EQ(m.PlatformVolumeID, "pv");
  EXPECT_EQ(m.PlatformFileID, "pf");
  // Left unset above: a column without a value must come back as nullopt and not as an empty
  // string, since the merge tells a missing value from a present one.
  EXPECT_EQ(m.UploadFingerprint, std::nullopt);
  EXPECT_EQ(m.UploadedZorbVersionID, "zv");
  EXPECT_EQ(m.RetryCount, 2);
  EXPECT_EQ(m.NextRetryAt, 500);
  EXPECT_EQ(m.Error, "e");
  EXPECT_EQ(m.CreatedAt, 30);
  EXPECT_EQ(m.UpdatedAt, 31);
  EXPECT_EQ(m.EarlierUpsertQueuedAt, 12);
  EXPECT_EQ(rows->front().EarlierUpsertQueuedAt, std::nullopt);
  EXPECT_TRUE(dao().ListByVolume("none")->empty());
}

TEST_F(PendingUploadTest, ListDueSkipsParkedAndFutureRetries) {
  ASSERT_FALSE(dao().Upsert(Intent("late", "a", 50)));
  // This row and the next were created at 1 and 2, earlier than the others, so a parked state that
  // slipped through the filter would appear at the head of the result.
  ASSERT_FALSE(dao().Upsert(Intent("big", "b", 1, "file_too_large")));
  ASSERT_FALSE(dao().Upsert(Intent("err", "c", 2, "error")));
  PendingUpload future = Intent("future", "d", 3);
  // One past the time asked for below, while the "reached" row lies exactly on it. Together they
  // pin the comparison as next retry <= now.
  future.NextRetryAt = 1001;
  ASSERT_FALSE(dao().Upsert(future));
  PendingUpload reached = Intent("reached", "e", 4, "deleted_local", "delete");
  reached.NextRetryAt = 1000;
  ASSERT_FALSE(dao().Upsert(reached));
  ASSERT_FALSE(dao().Upsert(Intent("early", "f", 5)));

  auto due = dao().ListDue("v", 1000, 10);
  ASSERT_TRUE(due.ok()) << due.error().text();
  // Sorted by creation time 4, 5, 50. The retry time decides only whether a row is due and not
  // where it stands: "reached" comes first although it had to wait until 1000.
  EXPECT_EQ(Ids(*due), (std::vector<std::string>{"reached", "early", "late"}));
  // The limit cuts after filtering and sorting, so the parked rows do not use up places and the
  // two oldest due rows are returned.
  EXPECT_EQ(Ids(*dao().ListDue("v", 1000, 2)), (std::vector<std::string>{"reached", "early"}));
  EXPECT_TRUE(dao().ListDue("v", 1000, 0)->empty());
  // One millisecond later "future" is due as well and goes to the front, because its creation time
  // 3 is the lowest of the due rows.
  EXPECT_EQ(Ids(*dao().ListDue("v", 1001, 10)), (std::vector<std::string>{"future", "reached", "early", "late"}));
}


// One stored intent and one new detection of the same path.
struct MergeCase {
  const char* name;
  std::string stored_state;
  // The upload_fingerprint of the stored row. Only the receipt marker shields the row, and only
  // outside "error"; the value "fp" in the last case is there to show that any other content does
  // not.
  std::optional<std::string> stored_marker;
  std::optional<std::string> stored_hash;
  std::optional<std::string> new_hash;
  std::string new_op;
  // Empty means the same file id as the stored row ("pf"), not a detection without an id.
  std::optional<std::string> new_file_id;
  // Expected row after the upsert.
  bool untouched;  // the stored row as it was
  // Whether the op ids, retry schedule, error text, fingerprint and uploaded version survive the
  // merge. Not looked at when untouched is set, because the loop moves on before that check.
  bool keeps_identity;
  // Checked in every case, for an untouched row too.
  std::string state;
};

// The cases show what makes a detection the same change: equal op, equal local hash (two missing
// hashes are equal, a missing and a present one are not) and equal platform file id. Size, kind,
// modification time and the base columns differ in every case, yet the "same change" cases keep
// their identity, so a difference in those alone must not start a new task.
TEST_F(PendingUploadTest, UpsertMergeRules) {
  const std::vector<MergeCase> cases = {
      {"same change", "dirty", {}, "h1", "h1", "upsert", {}, false, true, "dirty"},
      {"same change, both hashes missing", "dirty", {}, {}, {}, "upsert", {}, false, true, "dirty"},
      {"changed hash", "dirty", {}, "h1", "h2", "upsert", {}, false, false, "dirty"},
      {"hash appears", "dirty", {}, {}, "h1", "upsert", {}, false, false, "dirty"},
      {"changed op", "dirty", {}, "h1", "h1", "delete", {}, false, false, "deleted_local"},
      {"changed file id", "dirty", {}, "h1", "h1", "upsert", "other", false, false, "dirty"},
      {"same change on error stays parked", "error", {}, "h1", "h1", "upsert", {}, false, true, "error"},
      {"changed change on error", "error", {}, "h1", "h2", "upsert", {}, false, false, "dirty"},
      {"same change on too large takes the new state", "file_too_large", {}, "h1", "h1", "upsert", {}, false, true,
       "dirty"},
      {"receipt pending shields the row", "dirty", "receipt_etag_pending", "h1", "h2", "upsert", {}, true, true,
       "dirty"},
      {"receipt pending on error merges as usual", "error", "receipt_etag_pending", "h1", "h2", "upsert", {}, false,
       false, "dirty"},
      {"receipt pending on error, same change", "error", "receipt_etag_pending", "h1", "h1", "upsert", {}, false,
       true, "error"},
      {"another fingerprint does not shield", "dirty", "fp", "h1", "h2", "upsert", {}, false, false, "dirty"},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = sql();
    MustExec(pool, "DELETE FROM pending_uploads");
    MustExec(pool, "DELETE FROM sync_history");
    PendingUpload stored = Intent("old", "p", 100, c.stored_state);
    stored.LocalHash = c.stored_hash;
    stored.UploadFingerprint = c.stored_marker;
    stored.UploadedZorbVersionID = "zv-old";
    // A count, a schedule and an error text that are all set make both outcomes visible: a kept
    // task still shows 3, 900 and "e-old", a new one shows 0 and two empty columns.
    stored.RetryCount = 3;
    stored.NextRetryAt = 900;
    stored.Error = "e-old";
    stored.PlatformFileID = "pf";
    stored.EarlierUpsertQueuedAt = 70;
    ASSERT_FALSE(dao().Upsert(stored));

    // The state has to fit the op here, since a changed change takes its state from the new
    // detection: the "changed op" case ends in "deleted_local" for this reason.
    PendingUpload next = Intent("new", "p", 200, c.new_op == "delete" ? "deleted_local" : "dirty", c.new_op);
    next.LocalHash = c.new_hash;
    next.PlatformFileID = c.new_file_id.value_or("pf");
    next.Size = 20;
    next.Kind = "directory";
    next.BaseVersionID = "bv-new";
    next.BaseEtag = "be-new";
    next.TargetBaseEtag = "te-new";
    next.TargetPlatformFileID = "tp-new";
    next.TargetMustNotExist = true;
    next.MoveFollowup = "upsert";
    next.LocalPlatformFileID = "lp-new";
    next.LocalMtimeNS = 55;
    next.PlatformVolumeID = "pv-new";
    // Earlier than the stored 70, so a merge has to lower the time to 50. Losing the earlier time
    // would make an upsert that may already have reached the store look as if it had never been
    // tried.
    next.EarlierUpsertQueuedAt = 50;
    ASSERT_FALSE(dao().Upsert(next));

    auto rows = dao().ListByVolume("v");
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    const PendingUpload& r = (*rows)[0];
    // The queue position stays, and so does the earlier of the two upsert
    // times that the intents kept of the path.
    EXPECT_EQ(r.CreatedAt, 100);
    // A shielded row does not even take the earlier upsert time: it stays at 70 although the
    // detection brought 50.
    EXPECT_EQ(r.EarlierUpsertQueuedAt, c.untouched ? 70 : 50);
    EXPECT_EQ(r.State, c.state);
    // The shield drops the detection as a whole. Had the row taken the new hash or size, it would
    // describe content other than that of the object whose receipt is still awaited.
    if (c.untouched) {
      EXPECT_EQ(r.OpID, "old");
      EXPECT_EQ(r.LocalHash, stored.LocalHash);
      EXPECT_EQ(r.Size, 10);
      EXPECT_EQ(r.UpdatedAt, 100);
      EXPECT_EQ(r.BaseEtag, std::nullopt);
      continue;
    }
    // Descriptive columns always come from the new detection.
    EXPECT_EQ(r.Op, c.new_op);
    EXPECT_EQ(r.LocalHash, c.new_hash);
    EXPECT_EQ(r.Size, 20);
    EXPECT_EQ(r.UpdatedAt, 200);
    EXPECT_EQ(r.Kind, "directory");
    EXPECT_EQ(r.PlatformFileID, next.PlatformFileID);
    EXPECT_EQ(r.BaseVersionID, "bv-new");
    EXPECT_EQ(r.BaseEtag, "be-new");
    EXPECT_EQ(r.TargetBaseEtag, "te-new");
    EXPECT_EQ(r.TargetPlatformFileID, "tp-new");
    EXPECT_TRUE(r.TargetMustNotExist);
    EXPECT_EQ(r.MoveFollowup, "upsert");
    EXPECT_EQ(r.LocalPlatformFileID, "lp-new");
    EXPECT_EQ(r.LocalMtimeNS, 55);
    EXPECT_EQ(r.PlatformVolumeID, "pv-new");
    // Identity and retry schedule go together: scanning an unchanged file again must not bring a
    // retry planned for 900 forward or reset the count of 3. The fingerprint stays too, so a
    // receipt marker on an "error" row outlives a repeated detection.
    if (c.keeps_identity) {
      EXPECT_EQ(r.OpID, "old");
      EXPECT_EQ(r.ClientOpID, "c-old");
      EXPECT_EQ(r.RetryCount, 3);
      EXPECT_EQ(r.NextRetryAt, 900);
      EXPECT_EQ(r.Error, "e-old");
      EXPECT_EQ(r.UploadFingerprint, c.stored_marker);
      EXPECT_EQ(r.UploadedZorbVersionID, "zv-old");
    } else {
      // With a fresh op id, a late write by an attempt of the old task finds no row. What that
      // attempt had recorded must go with it, or the new content would inherit the old one's
      // back-off, error and uploaded version.
      EXPECT_EQ(r.OpID, "new");
      EXPECT_EQ(r.ClientOpID, "c-new");
      EXPECT_EQ(r.RetryCount, 0);
      EXPECT_EQ(r.NextRetryAt, std::nullopt);
      EXPECT_EQ(r.Error, std::nullopt);
      EXPECT_EQ(r.UploadFingerprint, std::nullopt);
      EXPECT_EQ(r.UploadedZorbVersionID, std::nullopt);
      // A new task: the old one's queued history is gone, the new one queued.
      EXPECT_EQ(Status("upload:old"), "<none>");
      EXPECT_EQ(Status("upload:new"), "queued");
    }
  }
}

TEST_F(PendingUploadTest, VolumeReadsAreProfiledAndMeasured) {
  PendingUpload u = Intent("a", "a", 1);
  // The profile below is asked for by numeric volume id, so this row needs a volume whose id is a
  // number in place of the usual "v".
  u.VolumeID = "7";
  ASSERT_FALSE(dao().Upsert(u));
  // Returns a closure that ends the profile and hands back its counters, so the reads to be
  // counted have to run between this call and that one.
  auto finish = db_->BeginSQLiteCallerProfile({7});
  ASSERT_TRUE(finish.ok());
  EXPECT_EQ(dao().ListDue("7", 10, 5)->size(), 1u);
  EXPECT_EQ(dao().ListByVolume("7")->size(), 1u);
  EXPECT_EQ(dao().ListDue("8", 10, 5)->size(), 0u);  // not a target: the read pool
  auto summary = (*finish)();
  // One and not two: the ListDue of volume "8" lies outside the profile.
  EXPECT_EQ(summary["sqlite_profile_upload_list_due_count"], 1);
  EXPECT_EQ(summary["sqlite_profile_pending_upload_list_by_volume_count"], 1);

  clock_.Advance(std::chrono::seconds(1));
  db_->RefreshSQLiteMetricsSnapshot(0);
  auto snap = db_->SQLiteMetricsSnapshot();
  ASSERT_TRUE(snap);
  std::map<store::SQLiteOperation, int64_t> counts;
  // Reading a missing key of this map yields 0, so an operation that was never recorded fails the
  // comparison below and does not crash the test.
  for (const auto& op : snap->Operations) counts[op.Operation] = op.Count;
  // Unlike the profile, the general metrics are not bound to a volume: both ListDue calls count,
  // those of "7" and "8".
  EXPECT_EQ(counts[store::SQLiteOperation::kUploadQueueRead], 2);
  EXPECT_EQ(counts[store::SQLiteOperation::kUploadVolumeRead], 1);
}

// Two moves from one source have different targets, so they do not merge, as merging goes by the
// target path. The second one meets the unique rule on the source instead, which holds for moves
// that are not in "error".
TEST_F(PendingUploadTest, UpsertFailuresAreWrapped) {
  PendingUpload m1 = Intent("m1", "b", 1, "dirty", "move");
  m1.FromLogicalPath = "a";
  ASSERT_FALSE(dao().Upsert(m1));
  // A second active move from the same source.
  PendingUpload m2 = Intent("m2", "c", 2, "dirty", "move");
  m2.FromLogicalPath = "a";
  Error err = dao().Upsert(m2);
  ASSERT_TRUE(err);
  // The constraint must still be recognisable through the added text, as a caller can tell this
  // conflict from a broken database only that way.
  EXPECT_TRUE(store::IsConstraint(err));
  // A search limited to position 0 is a starts-with test. The end of the message, which names the
  // columns, is left open.
  EXPECT_EQ(err.text().rfind("dao: pending_uploads upsert \"m2\": UNIQUE constraint failed", 0), 0u) << err.text();
  // Allowed once the first one is parked in "error".
  ASSERT_FALSE(dao().MarkRetry("m1", "error", 0, "gave up", 3));
  // The parked move no longer claims the source "a", so the very same intent that failed before
  // goes in now.
  EXPECT_FALSE(dao().Upsert(m2));
}

TEST_F(PendingUploadTest, PointReadsAndCompareAndSetByOpID) {
  ASSERT_FALSE(dao().Upsert(Intent("u", "a", 1)));
  PendingUpload move = Intent("m", "b", 1, "dirty", "move");
  move.FromLogicalPath = "z";
  ASSERT_FALSE(dao().Upsert(move));

  // Compares with the bare sentinel: this error carries no added text, unlike the other failures
  // of the DAO.
  EXPECT_EQ(dao().Get("absent").error(), ErrNotFound);
  EXPECT_EQ(*dao().Exists("u"), true);
  EXPECT_EQ(*dao().Exists("absent"), false);

  // A missing hash is written as such and clears the stored "h1"; it does not mean "leave the hash
  // as it is". The state passes through as given, which is how an upsert gets parked as too large.
  EXPECT_EQ(*dao().UpdateValidation("u", "file_too_large", std::nullopt, 99, 5, 10), true);
  PendingUpload u = *dao().Get("u");
  EXPECT_EQ(u.State, "file_too_large");
  EXPECT_EQ(u.LocalHash, std::nullopt);
  EXPECT_EQ(u.Size, 99);
  EXPECT_EQ(u.LocalMtimeNS, 5);
  EXPECT_EQ(u.UpdatedAt, 10);
  // An op id that is gone is the normal outcome of a lost race, so it is reported as false and not
  // as an error.
  EXPECT_EQ(*dao().UpdateValidation("absent", "dirty", "h", 1, 1, 1), false);

  // Op-specific updates report false on the wrong kind of intent.
  EXPECT_EQ(*dao().UpdateMoveValidation("u", "upsert", "lp", "h", 1, 1, 11), false);
  EXPECT_EQ(*dao().UpdateMoveValidation("m", "delete", "lp", "h9", 7, 8, 11), true);
  PendingUpload m = *dao().Get("m");
  EXPECT_EQ(m.MoveFollowup, "delete");
  EXPECT_EQ(m.LocalPlatformFileID, "lp");
  EXPECT_EQ(m.LocalHash, "h9");
  EXPECT_EQ(m.UpdatedAt, 11);
  // The row exists but is a move, and the marker belongs to uploads only, so the answer is false
  // just as for a missing row.
  EXPECT_EQ(*dao().MarkUploadReceiptPending("m", kUploadReceiptEtagPending, "zv", 12), false);
  EXPECT_EQ(*dao().MarkUploadReceiptPending("u", kUploadReceiptEtagPending, "zv", 12), true);
  u = *dao().Get("u");
  EXPECT_EQ(u.UploadFingerprint, "receipt_etag_pending");
  EXPECT_EQ(u.UploadedZorbVersionID, "zv");

  // The count is raised in the table and not passed in, so two calls take it from 0 to 2, while
  // the retry time and the error text are simply replaced by the later values.
  ASSERT_FALSE(dao().MarkRetry("m", "dirty", 500, "busy", 13));
  ASSERT_FALSE(dao().MarkRetry("m", "dirty", 600, "busy again", 14));
  m = *dao().Get("m");
  EXPECT_EQ(m.RetryCount, 2);
  EXPECT_EQ(m.NextRetryAt, 600);
  EXPECT_EQ(m.Error, "busy again");
  EXPECT_FALSE(dao().MarkRetry("absent", "dirty", 1, "x", 1));
}

TEST_F(PendingUploadTest, DeferUnchangedWritesOnlyOverTheSnapshot) {
  ASSERT_FALSE(dao().Upsert(Intent("u", "a", 1)));
  PendingUpload snap = *dao().Get("u");
  // Empty next retry time on both sides counts as equal.
  ASSERT_FALSE(dao().DeferUnchanged(snap, 3000));
  // A skipped write returns no error either, so here and below only reading the row again shows
  // whether anything was written.
  EXPECT_EQ(dao().Get("u")->NextRetryAt, 3000);
  // Deferring is no change of the intent: its version stays.
  EXPECT_EQ(dao().Get("u")->UpdatedAt, snap.UpdatedAt);
  // The stored next retry time moved: the old snapshot no longer matches.
  ASSERT_FALSE(dao().DeferUnchanged(snap, 9000));
  EXPECT_EQ(dao().Get("u")->NextRetryAt, 3000);
  // A changed updated_at or retry count wins over a fresh-looking snapshot.
  snap = *dao().Get("u");
  // Passes the retry time that is already stored, 3000, so that the row now differs from the
  // snapshot only in retry count and updated_at. The refusal below therefore cannot come from the
  // retry time.
  ASSERT_FALSE(dao().MarkRetry("u", "dirty", 3000, "x", 5));
  ASSERT_FALSE(dao().DeferUnchanged(snap, 9000));
  EXPECT_EQ(dao().Get("u")->NextRetryAt, 3000);
  // So does a changed state alone.
  snap = *dao().Get("u");
  // Changes the snapshot and not the row, which leaves the state as the only difference between
  // them.
  PendingUpload other_state = snap;
  other_state.State = "deleted_local";
  ASSERT_FALSE(dao().DeferUnchanged(other_state, 9000));
  EXPECT_EQ(dao().Get("u")->NextRetryAt, 3000);
}

// Holds the writer in one transaction while a second thread tries to defer. The deadline runs on
// the fixture's clock, so the two seconds pass by advancing it and not by real waiting.
TEST_F(PendingUploadTest, DeferUnchangedWaitsForTheWriterTwoSecondsAtMost) {
  ASSERT_FALSE(dao().Upsert(Intent("u", "a", 1)));
  PendingUpload snap = *dao().Get("u");
  // Baselines for what the waiting thread adds: one timer for its deadline and one more wait for a
  // connection. Comparing with them keeps the test independent of timers and waits that existed
  // before.
  const size_t timers = clock_.PendingTimers();
  const int64_t waits = sql().Stats().wait_count;
  Error deferred;
  std::atomic<bool> done{false};
  std::thread waiter;
  // The writer is busy with another transaction meanwhile.
  Error err = db_->WithTx([&](store::Tx&) -> Error {
    // Started inside the transaction, so the writer is certainly taken when the deferral asks for
    // it.
    waiter = std::thread([&] {
      deferred = dao().DeferUnchanged(snap, 3000);
      done = true;
    });
    while (sql().Stats().wait_count == waits && !done) std::this_thread::yield();
    EXPECT_EQ(clock_.PendingTimers(), timers + 1);
    // 1999 ms leave the timer pending and one more makes it fire, which pins the deadline at
    // exactly 2000 ms.
    clock_.Advance(std::chrono::milliseconds(1999));
    EXPECT_EQ(clock_.PendingTimers(), timers + 1) << "gave up before 2s";
    clock_.Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(clock_.PendingTimers(), timers) << "still waiting after 2s";
    // Only this return frees the writer. By then the deadline has passed, so the deferral cannot
    // get through at the last moment.
    return Error();
  });
  ASSERT_FALSE(err) << err.text();
  // The plain variable holding the result is written by the other thread; it may be read only
  // after the join.
  waiter.join();
  EXPECT_TRUE(base::Is(deferred, base::DeadlineExceeded)) << deferred.text();
  EXPECT_EQ(deferred.text().rfind("dao: defer upload \"u\": ", 0), 0u) << deferred.text();
  EXPECT_EQ(dao().Get("u")->NextRetryAt, std::nullopt);
}

TEST_F(PendingUploadTest, DiscardsMatchTheirConditionAndCloseHistory) {
  struct Case {
    const char* name;
    std::function<Error(PendingUploadDAO&)> run;
    // The op ids that remain, in alphabetical order, because the query that collects them sorts by
    // op_id.
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"by op id", [](PendingUploadDAO& d) { return d.Delete("up"); }, {"del", "mv", "rc", "w"}},
      {"by path, any op", [](PendingUploadDAO& d) { return d.DeleteByLogicalPath("v", "d"); },
       {"mv", "rc", "up", "w"}},
      {"upsert by path", [](PendingUploadDAO& d) { return d.DeleteUpsertByLogicalPath("v", "u"); },
       {"del", "mv", "rc", "w"}},
      {"upsert by path leaves a delete", [](PendingUploadDAO& d) { return d.DeleteUpsertByLogicalPath("v", "d"); },
       {"del", "mv", "rc", "up", "w"}},
      {"upsert by path leaves a move", [](PendingUploadDAO& d) { return d.DeleteUpsertByLogicalPath("v", "m"); },
       {"del", "mv", "rc", "up", "w"}},
      {"upsert by path leaves a written upload awaiting its receipt",
       [](PendingUploadDAO& d) { return d.DeleteUpsertByLogicalPath("v", "r"); }, {"del", "mv", "rc", "up", "w"}},
      {"no match is no error", [](PendingUploadDAO& d) { return d.Delete("absent"); },
       {"del", "mv", "rc", "up", "w"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = sql();
    MustExec(pool, "DELETE FROM pending_uploads");
    MustExec(pool, "DELETE FROM sync_history");
    ASSERT_FALSE(dao().Upsert(Intent("up", "u", 1)));
    ASSERT_FALSE(dao().Upsert(Intent("del", "d", 2, "deleted_local", "delete")));
    PendingUpload mv = Intent("mv", "m", 3, "dirty", "move");
    mv.FromLogicalPath = "m0";
    ASSERT_FALSE(dao().Upsert(mv));
    PendingUpload rc = Intent("rc", "r", 4);
    rc.UploadFingerprint = "receipt_etag_pending";
    ASSERT_FALSE(dao().Upsert(rc));
    // The same path "u" as the row "up", but in another volume: a discard by path that forgot the
    // volume would take this one too.
    PendingUpload w = Intent("w", "u", 5);
    w.VolumeID = "w";
    ASSERT_FALSE(dao().Upsert(w));
    auto d = dao();
    ASSERT_FALSE(c.run(d));
    std::vector<std::string> left;
    auto st = pool.Query("SELECT op_id FROM pending_uploads ORDER BY op_id");
    while (*st->Step()) left.push_back(st->Text(0));
    EXPECT_EQ(left, c.left);
  }

  // The history of a discarded intent: queued history of a task without a
  // failure goes; a task with a failure keeps its history as "failed".
  auto pool = sql();
  MustExec(pool, "DELETE FROM pending_uploads");
  ASSERT_FALSE(dao().Upsert(Intent("q", "q", 1)));
  ASSERT_FALSE(dao().Upsert(Intent("f", "f", 1)));
  // Gives only "f" a recorded failure, which is what decides below whether its history is dropped
  // or kept.
  MustExec(pool,
           "INSERT INTO sync_failures(task_id, history_id, volume_id, logical_path, kind, op, direction, source, "
           "error_code, error_message, state, first_failed_at, updated_at) "
           "VALUES ('upload:f', 'upload:f', 'v', 'f', 'file', 'upsert', 'upload', 'local', 'E1', 'msg', 'retrying', 1, 1)");
  // One discard goes by op id and the other by path: both have to close the history, whichever
  // condition selects the row.
  ASSERT_FALSE(dao().Delete("q"));
  ASSERT_FALSE(dao().DeleteByLogicalPath("v", "f"));
  EXPECT_EQ(Status("upload:q"), "<none>");
  EXPECT_EQ(Status("upload:f"), "failed");
  // The kept history takes its code and message from the failure record, so the reason remains
  // readable after the intent is gone.
  EXPECT_EQ(QueryText(pool, "SELECT error_code || '/' || error_message FROM sync_history WHERE task_id = 'upload:f'"),
            "E1/msg");
  EXPECT_EQ(QueryText(pool, "SELECT state FROM sync_failures WHERE task_id = 'upload:f'"), "failed");
}

TEST_F(PendingUploadTest, DiscardsInsideCallerTransactions) {
  ASSERT_FALSE(dao().Upsert(Intent("a", "a", 1)));
  ASSERT_FALSE(dao().Upsert(Intent("b", "b", 1)));
  // Read back from the table to get the stored updated_at, which the snapshot deletes below
  // compare with.
  PendingUpload b = *dao().Get("b");
  Error err = db_->WithTx([&](store::Tx& tx) -> Error {
    BASE_RETURN_IF_ERROR(DeletePendingUploadByPathTx(tx, "v", "a"));
    // An older snapshot of b, and one with another op id, delete nothing.
    BASE_RETURN_IF_ERROR(DeletePendingUploadSnapshotTx(tx, "v", "b", "b", b.UpdatedAt - 1));
    // Neither miss is an error, so the transaction goes on and commits, and the discard of "a"
    // made before them stands.
    BASE_RETURN_IF_ERROR(DeletePendingUploadSnapshotTx(tx, "v", "b", "other", b.UpdatedAt));
    return Error();
  });
  ASSERT_FALSE(err) << err.text();
  EXPECT_FALSE(*dao().Exists("a"));
  EXPECT_TRUE(*dao().Exists("b"));
  err = db_->WithTx([&](store::Tx& tx) { return DeletePendingUploadSnapshotTx(tx, "v", "b", "b", b.UpdatedAt); });
  ASSERT_FALSE(err);
  EXPECT_FALSE(*dao().Exists("b"));
  // A rolled-back caller transaction keeps the intent.
  ASSERT_FALSE(dao().Upsert(Intent("c", "c", 1)));
  const Error boom = base::NewError("boom");
  err = db_->WithTx([&](store::Tx& tx) -> Error {
    BASE_RETURN_IF_ERROR(DeletePendingUploadByPathTx(tx, "v", "c"));
    return boom;
  });
  // The caller's own error comes back unchanged, without added text.
  EXPECT_EQ(err, boom);
  EXPECT_TRUE(*dao().Exists("c"));
  // Closing the history belongs to the same transaction, so the rollback brings back the queued
  // entry together with the row.
  EXPECT_EQ(Status("upload:c"), "queued");
}

// A remote delete followed here leaves a create's upsert queued: a write
// of it cut off earlier may still land at the path the delete freed.
// Every other intent of the path goes.
TEST_F(PendingUploadTest, AFollowedRemoteDeleteLeavesOnlyACreateQueued) {
  struct Case {
    const char* name;
    PendingUpload intent;
    bool stays;
  };
  // A base version and etag make the upsert an edit of a file the server already had; without them
  // it counts as a create.
  PendingUpload edit = Intent("e", "p");
  edit.BaseVersionID = "v1";
  edit.BaseEtag = "etag-1";
  PendingUpload folder = Intent("m", "p");
  folder.Kind = "directory";
  const std::vector<Case> cases = {
      {"a file's create stays", Intent("c", "p"), true},
      {"a folder's create stays", folder, true},
      {"an edit on a base goes", edit, false},
      {"a create parked as failed goes", Intent("x", "p", 100, "error"), false},
      {"a create too large to go up goes", Intent("t", "p", 100, "file_too_large"), false},
      {"a delete goes", Intent("d", "p", 100, "deleted_local", "delete"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = sql();
    MustExec(pool, "DELETE FROM pending_uploads");
    MustExec(pool, "DELETE FROM sync_history");
    ASSERT_FALSE(dao().Upsert(c.intent));
    // An intent at another path, to show that the discard does not reach beyond the path that was
    // deleted remotely.
    ASSERT_FALSE(dao().Upsert(Intent("o", "other")));
    Error err = db_->WithTx([&](store::Tx& tx) { return DeletePendingUploadAfterRemoteDeleteTx(tx, "v", "p"); });
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(*dao().Exists(c.intent.OpID), c.stays);
    EXPECT_TRUE(*dao().Exists("o"));
  }
}

// A remote change of a move's target replaces only the target's side: the
// source is gone here, so its removal stays queued as a delete.
TEST_F(PendingUploadTest, DiscardingAMoveByItsTargetKeepsTheDeleteOfItsSource) {
  struct Case {
    const char* name;
    bool other_intent_at_source;
    // Whether the ledger row at "src" carries the id of the moved file, "uuid:7". Otherwise it
    // carries "uuid:8", that is, another file has taken the path since, and marking that row
    // deleted would be wrong.
    bool ledger_row_is_the_sources;
    std::string left;           // the intents left, "op:path" by op id
    std::string source_ledger;  // the state of the source's ledger row
  };
  const std::vector<Case> cases = {
      {"the source's delete stays", false, true, "delete:src", "deleted_local"},
      {"a newer intent at the source replaces it", true, true, "upsert:src", "clean"},
      {"a ledger row of another file at the source is left as it is", false, false, "delete:src", "clean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = sql();
    MustExec(pool, "DELETE FROM pending_uploads");
    MustExec(pool, "DELETE FROM file_index");
    MustExec(pool, "DELETE FROM sync_history");
    // The row starts out "clean", so a later "deleted_local" can only come from the discard under
    // test.
    MustExec(pool, std::string("INSERT INTO file_index(volume_id, logical_path, local_path, kind, directory_marker, "
                               "platform_file_id, remote_version_id, size, state, updated_at) VALUES ('v', 'src', "
                               "'/r/src', 'file', 0, '") +
                       (c.ledger_row_is_the_sources ? "uuid:7" : "uuid:8") + "', 'ver-src', 5, 'clean', 1)");
    PendingUpload mv = Intent("mv", "dst", 50, "dirty", "move");
    mv.FromLogicalPath = "src";
    mv.PlatformFileID = "uuid:7";
    mv.LocalPlatformFileID = "uuid:7";
    mv.BaseVersionID = "ver-src";
    mv.BaseEtag = "etag-src";
    // This guard, like the follow-up below, concerns the target "dst". Both must be empty in the
    // delete of the source, which keeps only the base version and etag of "src".
    mv.TargetBaseEtag = "etag-dst";
    mv.MoveFollowup = "upsert";
    ASSERT_FALSE(dao().Upsert(mv));
    // Stands beside the move without merging, since the move is filed under its target "dst" and
    // this intent under "src".
    if (c.other_intent_at_source) ASSERT_FALSE(dao().Upsert(Intent("new", "src", 60)));

    Error err = db_->WithTx([&](store::Tx& tx) { return DeletePendingUploadByPathTx(tx, "v", "dst"); });
    ASSERT_FALSE(err) << err.text();

    // Two remaining intents would come out joined by a comma, so the comparison also proves that
    // exactly one is left.
    EXPECT_EQ(QueryText(pool, "SELECT group_concat(op || ':' || logical_path) FROM pending_uploads"), c.left);
    EXPECT_EQ(QueryText(pool, "SELECT state FROM file_index WHERE logical_path = 'src'"), c.source_ledger);
    // The newer intent speaks for the source by itself, so no delete was made and there are no
    // further columns to check.
    if (c.other_intent_at_source) continue;
    auto rows = dao().ListByVolume("v");
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    const PendingUpload& del = rows->front();
    EXPECT_NE(del.OpID, "mv") << "a new intent, so that an attempt of the move in flight cannot commit over it";
    EXPECT_NE(del.ClientOpID, "c-mv");
    EXPECT_EQ(del.State, "deleted_local");
    EXPECT_EQ(del.BaseVersionID, std::optional<std::string>("ver-src"));
    EXPECT_EQ(del.BaseEtag, std::optional<std::string>("etag-src"));
    EXPECT_EQ(del.FromLogicalPath, std::nullopt);
    EXPECT_EQ(del.TargetBaseEtag, std::nullopt);
    EXPECT_EQ(del.MoveFollowup, std::nullopt);
    EXPECT_EQ(del.LocalHash, std::nullopt);
    // The triggers follow the change of op id: the delete has a queued history of its own, and
    // that of the move has gone.
    EXPECT_EQ(Status("upload:" + del.OpID), "queued");
    EXPECT_EQ(Status("upload:mv"), "<none>");
  }
}

// The history to be written must belong to the intent: task id "upload:" plus the op id, direction
// upload, status "failed" and the same path. The rejected variants below each break one of the
// first three; a different path is tested further down and yields false, not an error.
TEST_F(PendingUploadTest, DiscardWithHistory) {
  ASSERT_FALSE(dao().Upsert(Intent("u", "a", 1)));
  model::SyncHistory h = History("upload:u", "v", "a", "failed", 50);
  h.ErrorCode = "version_conflict";

  // Not this intent's terminal history: nothing is touched.
  for (auto bad : {History("upload:x", "v", "a", "failed", 50), History("upload:u", "v", "a", "syncing", 50),
                   History("upload:u", "v", "a", "failed", 50, "download")}) {
    auto r = dao().DiscardWithHistory("u", bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "dao: pending_uploads discard \"u\": invalid terminal history");
  }
  EXPECT_TRUE(*dao().Exists("u"));
  // The check comes before any write, so a rejected call leaves the queued history as it was too.
  EXPECT_EQ(Status("upload:u"), "queued");

  auto r = dao().DiscardWithHistory("u", h);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(*r);
  EXPECT_FALSE(*dao().Exists("u"));
  auto pool = sql();
  EXPECT_EQ(QueryText(pool, "SELECT status || '/' || error_code FROM sync_history WHERE task_id = 'upload:u'"),
            "failed/version_conflict");
  // The queued row's started_at gives way to the terminal one.
  EXPECT_EQ(QueryInt(pool, "SELECT started_at FROM sync_history WHERE task_id = 'upload:u'"), 50);

  // The intent is gone: false, and no history is written.
  MustExec(pool, "DELETE FROM sync_history");
  // Asks again with the same valid history. A row written now would report a failure for a task
  // that somebody else has already finished or replaced.
  r = dao().DiscardWithHistory("u", h);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_EQ(Status("upload:u"), "<none>");
  // Same op id on another path does not count as this intent.
  ASSERT_FALSE(dao().Upsert(Intent("u", "elsewhere", 1)));
  EXPECT_FALSE(*dao().DiscardWithHistory("u", h));
  EXPECT_TRUE(*dao().Exists("u"));

  // Over a row already past "queued" the stored start stays; identity and
  // creation time of the stored row stay in every case.
  ASSERT_FALSE(dao().Upsert(Intent("s", "s", 7)));
  // Sets by hand what a running upload would have recorded, a start at 20, so that it can be told
  // from the terminal history's 50.
  MustExec(pool, "UPDATE sync_history SET status = 'syncing', started_at = 20 WHERE task_id = 'upload:s'");
  model::SyncHistory hs = History("upload:s", "v", "s", "failed", 50);
  // Must not replace the stored id: the terminal data is merged into the existing history row and
  // does not become a second one.
  hs.HistoryID = "another-id";
  hs.ErrorMessage = "conflict";
  ASSERT_TRUE(*dao().DiscardWithHistory("s", hs));
  // The expected text shows where each value comes from: id "upload:s" and creation time 7 from
  // the stored row, start 20 from the running attempt, and status, update time 50 and message from
  // the terminal history.
  EXPECT_EQ(QueryText(pool,
                      "SELECT history_id || '|' || status || '|' || started_at || '|' || created_at || '|' || "
                      "updated_at || '|' || error_message FROM sync_history WHERE task_id = 'upload:s'"),
            "upload:s|failed|20|7|50|conflict");
}

TEST_F(PendingUploadTest, ReactivateFileTooLarge) {
  auto pool = sql();
  PendingUpload small = Intent("small", "a", 1, "file_too_large");
  // Exactly at the limit of 100 used below and so let go, while the next row with 101 stays
  // parked.
  small.Size = 100;
  small.LocalHash = "h";
  small.RetryCount = 4;
  small.NextRetryAt = 77;
  small.Error = "x";
  PendingUpload big = Intent("big", "b", 1, "file_too_large");
  big.Size = 101;
  PendingUpload unknown = Intent("unknown", "c", 1, "file_too_large");
  // A missing size compares as neither below nor above any limit in SQL, so this row stays parked
  // until its size is known.
  unknown.Size.reset();
  PendingUpload elsewhere = Intent("elsewhere", "a", 1, "file_too_large");
  elsewhere.VolumeID = "w";
  elsewhere.Size = 5;
  for (const auto& u : {small, big, unknown, elsewhere}) ASSERT_FALSE(dao().Upsert(u));
  // Each of the four parked rows got a failure record from the triggers when it was stored.
  EXPECT_EQ(QueryInt(pool, "SELECT COUNT(*) FROM sync_failures"), 4);
  // The ledger rows of blocked files are marked blocked too.
  MustExec(pool,
           "INSERT INTO file_index(volume_id, logical_path, local_path, kind, state, updated_at) VALUES "
           "('v', 'a', '/r/a', 'file', 'file_too_large', 1), ('v', 'b', '/r/b', 'file', 'file_too_large', 1), "
           "('v', 'd', '/r/d', 'file', 'file_too_large', 1)");

  // A limit of zero or less releases nothing, not even small files, and in particular does not
  // mean "no limit".
  EXPECT_EQ(*dao().ReactivateFileTooLarge(0, 9), 0);
  EXPECT_EQ(*dao().ReactivateFileTooLarge(-1, 9), 0);
  // Counts "small" and "elsewhere": the limit applies across volumes, so the 5-byte row of "w" is
  // released in the same call.
  EXPECT_EQ(*dao().ReactivateFileTooLarge(100, 9), 2);
  PendingUpload s = *dao().Get("small");
  EXPECT_EQ(s.State, "dirty");
  // The row starts over as if newly detected: no hash, no retries, no schedule and no error. A
  // retry time left at 77 could otherwise hold back a released file.
  EXPECT_EQ(s.LocalHash, std::nullopt);
  EXPECT_EQ(s.RetryCount, 0);
  EXPECT_EQ(s.NextRetryAt, std::nullopt);
  EXPECT_EQ(s.Error, std::nullopt);
  EXPECT_EQ(s.UpdatedAt, 9);
  EXPECT_EQ(dao().Get("big")->State, "file_too_large");
  EXPECT_EQ(dao().Get("unknown")->State, "file_too_large");
  EXPECT_EQ(dao().Get("elsewhere")->State, "dirty");
  EXPECT_EQ(Status("upload:small"), "queued");
  // The row of the file let go is a local change again; the others keep
  // their mark (b still too large, d without a blocked upload).
  EXPECT_EQ(QueryText(pool, "SELECT group_concat(logical_path || '=' || state || '@' || updated_at, ' ') FROM "
                            "(SELECT * FROM file_index ORDER BY logical_path)"),
            "a=dirty@9 b=file_too_large@1 d=file_too_large@1");
  // Two of the four failure records went with the released rows; those of "big" and "unknown"
  // remain.
  EXPECT_EQ(QueryInt(pool, "SELECT COUNT(*) FROM sync_failures"), 2);
  // The counters of "v" follow the state change: "small" is pending again, "big" and "unknown" are
  // still blocked. The released row of the other volume is not counted here.
  EXPECT_EQ(QueryInt(pool, "SELECT pending_upload_count FROM volume_queue_stats WHERE volume_id = 'v'"), 1);
  EXPECT_EQ(QueryInt(pool, "SELECT file_too_large_count FROM volume_queue_stats WHERE volume_id = 'v'"), 2);
}

TEST_F(PendingUploadTest, PathTestsCompareExactPrefixes) {
  // Giving a source path turns the intent into a move, in which case the path argument is its
  // target.
  auto put = [&](const std::string& id, const std::string& path, int64_t at, const std::string& state = "dirty",
                 std::optional<std::string> from = {}) {
    PendingUpload u = Intent(id, path, at, state, from ? "move" : "upsert");
    u.FromLogicalPath = from;
    ASSERT_FALSE(dao().Upsert(u));
  };
  // The paths are near misses for "a/b": the path itself, a longer name that begins with it,
  // another letter case, and an underscore where the slash would be. None of them lies strictly
  // below it.
  put("1", "a/b", 10);
  put("2", "a/bc/x", 10);
  put("3", "A/b/x", 10);
  put("4", "a_b/x", 10);
  EXPECT_FALSE(*dao().HasDescendantLogicalPathSince("v", "a/b", 0));
  // Taken as a LIKE pattern, the percent sign would match the underscore of the stored "a_b/x" and
  // wrongly report a descendant.
  EXPECT_FALSE(*dao().HasDescendantLogicalPathSince("v", "a%b", 0));
  EXPECT_FALSE(*dao().HasDescendantLogicalPathSince("v", "a_b/x/y", 0));
  put("5", "a/b/c/d", 20);
  // The time bound is inclusive: the row updated at 20 counts for 20 and, as checked below, no
  // longer for 21.
  EXPECT_TRUE(*dao().HasDescendantLogicalPathSince("v", "a/b", 20));
  EXPECT_TRUE(*dao().HasDescendantLogicalPathSince("v", "a", 0));
  EXPECT_FALSE(*dao().HasDescendantLogicalPathSince("v", "a/b", 21));
  EXPECT_FALSE(*dao().HasDescendantLogicalPathSince("w", "a/b", 0));
  put("6", "q/r", 30, "error");  // parked intents count too
  EXPECT_TRUE(*dao().HasDescendantLogicalPathSince("v", "q", 30));

  put("m1", "t1", 1, "dirty", "src/one");
  put("m2", "t2", 1, "error", "src/two");
  put("m3", "t3", 1, "dirty", "srcx");
  EXPECT_TRUE(*dao().HasMoveFrom("v", "src/one"));
  EXPECT_FALSE(*dao().HasMoveFrom("v", "src/two"));  // parked in "error"
  // The source has to match exactly. Moves from "src/one", below the path, and from "srcx", which
  // merely begins with it, do not count.
  EXPECT_FALSE(*dao().HasMoveFrom("v", "src"));
  // With an identity: a move of that entry, or of one recorded without any.
  PendingUpload of = Intent("m6", "t6", 1, "dirty", "move");
  of.FromLogicalPath = "src/six";
  of.PlatformFileID = "id-6";
  ASSERT_FALSE(dao().Upsert(of));
  EXPECT_TRUE(*dao().HasMoveFrom("v", "src/six", "id-6"));
  EXPECT_FALSE(*dao().HasMoveFrom("v", "src/six", "id-7"));
  // Without an identity the test looks at the path alone, so it also finds a move that was
  // recorded with one.
  EXPECT_TRUE(*dao().HasMoveFrom("v", "src/six"));
  // The move from "src/one" was stored without an identity, so it cannot be ruled out and matches
  // any id that is asked for.
  EXPECT_TRUE(*dao().HasMoveFrom("v", "src/one", "id-7"));
  EXPECT_EQ(*dao().MoveTargetFrom("v", "src/six", "id-6"), "t6");
  EXPECT_EQ(*dao().MoveTargetFrom("v", "src/six", "id-7"), std::nullopt);
  EXPECT_EQ(*dao().MoveTargetFrom("v", "src/two"), std::nullopt);  // parked in "error"
  // In contrast to HasMoveFrom, this test counts moves parked in "error" as well.
  EXPECT_TRUE(*dao().HasMoveFromAtOrBelow("v", "src/two"));
  EXPECT_TRUE(*dao().HasMoveFromAtOrBelow("v", "src"));
  EXPECT_TRUE(*dao().HasMoveFromAtOrBelow("v", "srcx"));
  // "sr" is a prefix of "src/one" by characters only. A match needs the whole path or a slash
  // right after it.
  EXPECT_FALSE(*dao().HasMoveFromAtOrBelow("v", "sr"));
  EXPECT_FALSE(*dao().HasMoveFromAtOrBelow("v", "SRC"));

  put("m4", "t4", 1, "file_too_large", "src/four");
  put("u5", "t5", 1);
  EXPECT_TRUE(*dao().HasMoveTo("v", "t1", "file"));
  EXPECT_FALSE(*dao().HasMoveTo("v", "t1", "directory"));
  EXPECT_FALSE(*dao().HasMoveTo("v", "T1", "file"));
  EXPECT_FALSE(*dao().HasMoveTo("w", "t1", "file"));
  EXPECT_FALSE(*dao().HasMoveTo("v", "t2", "file"));  // parked in "error"
  EXPECT_FALSE(*dao().HasMoveTo("v", "t4", "file"));  // parked as too large
  EXPECT_FALSE(*dao().HasMoveTo("v", "t5", "file"));  // an upsert
}

// Whether an attempt of the upsert at a path may have written the store
// (the run began at 100): the detector asks without, the applier with, an
// upsert whose write is known and only its receipt still to be fetched.
TEST_F(PendingUploadTest, UpsertsWhoseAttemptMayHaveWrittenTheStore) {
  struct Case {
    std::string name;
    std::function<void(PendingUpload&)> edit;
    // They differ only for an upsert with the receipt marker: its write is known to have happened,
    // so it is no longer in doubt (attempted is false), yet it does stand in the store.
    bool attempted, may_have_landed;
  };
  const std::vector<Case> cases = {
      {"queued by this run, never tried", [](PendingUpload&) {}, false, false},
      {"queued by this run, tried", [](PendingUpload& u) { u.RetryCount = 1; }, true, true},
      {"queued by an earlier run", [](PendingUpload& u) { u.CreatedAt = u.UpdatedAt = 99; }, true, true},
      {"in the place of an upsert an earlier run queued", [](PendingUpload& u) { u.EarlierUpsertQueuedAt = 50; },
       true, true},
      {"written, its receipt still to be fetched",
       [](PendingUpload& u) { u.UploadFingerprint = std::string(kUploadReceiptEtagPending); }, false, true},
      {"a move there, of an earlier run",
       [](PendingUpload& u) {
         u.Op = "move";
         u.FromLogicalPath = "elsewhere";
         u.CreatedAt = u.UpdatedAt = 1;
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = sql();
    MustExec(pool, "DELETE FROM pending_uploads");
    MustExec(pool, "DELETE FROM sync_history");
    // Made at exactly 100, the start of the run, and so belonging to this run. The case with 99
    // lies just before it and counts as possibly attempted, even with no retry recorded.
    PendingUpload u = Intent("u", "a/b", 100);
    c.edit(u);
    ASSERT_FALSE(dao().Upsert(u));
    EXPECT_EQ(*dao().HasAttemptedUpsert("v", "a/b", 100), c.attempted);
    EXPECT_EQ(*dao().HasUpsertThatMayHaveLanded("v", "a/b", 100), c.may_have_landed);
    // Exact letter case and volume hold here too, whatever the case says about the intent itself.
    EXPECT_FALSE(*dao().HasUpsertThatMayHaveLanded("v", "a/B", 100));
    EXPECT_FALSE(*dao().HasUpsertThatMayHaveLanded("w", "a/b", 100));
  }
}

// Closing the database makes each operation fail at its first access, which shows what it adds to
// the error: the discards name their condition and the bound keys, the reads name the op id or the
// path.
TEST_F(PendingUploadTest, DatabaseErrorsCarryTheirOperation) {
  ASSERT_FALSE(db_->Close());
  // The "begin tx" part shows that a discard opens a transaction of its own, while the point reads
  // below fail directly on the closed database.
  EXPECT_EQ(dao().Delete("x").text(), "dao: pending_uploads discard (op_id = ?) keys=[x]: store: begin tx: store: database is closed");
  EXPECT_EQ(dao().DeleteByLogicalPath("v", "a b").text(),
            "dao: pending_uploads discard (volume_id = ? AND logical_path = ?) keys=[v a b]: store: begin tx: "
            "store: database is closed");
  EXPECT_EQ(dao().Get("x").error().text(), "dao: pending_uploads get \"x\": store: database is closed");
  EXPECT_EQ(dao().HasMoveFrom("v", "a").error().text(),
            "dao: pending_uploads has move from v/a: store: database is closed");
  // The sentinel has to remain detectable beneath the added text, so that callers can recognise a
  // shutdown without comparing messages.
  EXPECT_TRUE(base::Is(dao().ListDue("v", 1, 1).error(), store::ErrPoolClosed));
}

}  // namespace
}  // namespace orveldrive::dao
