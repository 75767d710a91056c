/*
 * Runs the pull stage against a fake change feed and a real ledger, then reads the tables back to
 * see which applies, cursors and stuck changes a pull leaves. A fixture test arranges feed and
 * ledger, builds an adapter with Make, pulls and inspects Rows, Progress and Stuck. Those tests
 * run twice, with the batch store and without it, so both ways of writing a page must end in the
 * same ledger state. The adapters of one test share its database, clock and path locker, so a
 * later pull continues from what an earlier one stored. Two suites at the end need no fixture: one
 * gives the adapter minimal in-memory stores, the other checks path validation alone.
 */
#include "orvel-drive/client/core/syncer/pull_adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "orvel-drive/client/core/connectivity/connectivity.h"
#include "orvel-drive/client/core/observability/syncwork/syncwork.h"
#include "orvel-drive/client/core/runtimepolicy/runtimepolicy.h"
#include "orvel-drive/client/core/syncer/pull_stores.h"
#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/core/syncer/pull_test_util.h"
#include "orvel-drive/client/internal/store/test_util.h"

namespace orveldrive::syncer {
namespace {

using fake_backend::Answer;
using fake_backend::FeedChange;

// The same volume as the feed's number and as the ledger's text. The two must agree, and also
// match the "vol42/" keys and "pull:42:" ids written out in the tests.
constexpr int64_t kVolume = 42;
const std::string kVolumeID = "42";
const std::string kDevice = "dev-self";

// The stage on a real ledger against the fake gateway's change feed. The
// parameter picks the batch path (true) or the per-change path.
class PullAdapterTest : public testing::FeedTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The ledger stores are built on the one database opened here, so what the adapter writes
  // through one of them can be read back with the DAOs in Rows and Stuck.
  void SetUp() override {
    FeedTest::SetUp();
    db_ = store::testutil::MustOpen(dir_.File("core.db"), 1);
    // Ends the set-up when the database did not open; the store constructions that follow
    // dereference it.
    ASSERT_TRUE(db_);
    progress_ = std::make_unique<LedgerPullProgress>(*db_);
    applies_ = std::make_unique<LedgerPendingApplies>(*db_);
    batches_ = std::make_unique<LedgerPullBatches>(*db_);
    stuck_ = std::make_unique<LedgerStuckChanges>(*db_);
    client_ = MakeClient();
    // A fixed start time lets the tests compare stored stamps such as CreatedAt and FirstSeenAt
    // exactly.
    clock_.Set(base::FromUnixMillis(1'800'000'000'000));
  }

  // Fills only the fields a test left empty, so a test names just what it cares about. The price
  // is that an empty device id or a zero limit cannot be asked for here; a test that needs one has
  // to construct the adapter itself.
  std::unique_ptr<PullAdapter> Make(PullAdapterConfig cfg = {}) {
    if (cfg.VolumeID.empty()) cfg.VolumeID = kVolumeID;
    if (cfg.DeviceID.empty()) cfg.DeviceID = kDevice;
    if (cfg.VolumePrefixPath.empty()) cfg.VolumePrefixPath = "/vol42/";
    if (cfg.Limit == 0) cfg.Limit = 1000;
    // The adapter receives raw pointers to the fixture's stores, client and clock, so it must not
    // outlive the fixture.
    auto a = std::make_unique<PullAdapter>(cfg, client_.get(), progress_.get(), applies_.get(), &clock_);
    a->WithStuckSink(stuck_.get()).WithPathLocker(locker_);
    // The presence of the batch store is what selects the way of writing: with it a page goes out
    // in multi-row transactions, without it change by change.
    if (GetParam()) a->WithPullBatchStore(batches_.get());
    return a;
  }

  // A failed read, a missing row included, comes back as a default row. A cursor of 0 here
  // therefore does not prove that a progress row exists.
  model::SyncProgress Progress() {
    auto p = progress_->Get(kVolumeID);
    return p.ok() ? *p : model::SyncProgress{};
  }
  // Keyed by logical path, so the size counts distinct paths. Indexing the result with a path that
  // is missing adds a default row, which is why tests check the size or count() before they use
  // [].
  std::map<std::string, model::PendingApply> Rows() {
    std::map<std::string, model::PendingApply> out;
    auto rows = dao::PendingApplyDAO(*db_).ListByVolume(kVolumeID);
    EXPECT_TRUE(rows.ok());
    if (rows.ok()) {
      for (auto& r : *rows) out[r.LogicalPath] = r;
    }
    return out;
  }
  std::vector<model::StuckChange> Stuck() {
    auto all = dao::StuckChangeDAO(db_.get()).ListAll(100);
    EXPECT_TRUE(all.ok());
    return all.ok() ? all->first : std::vector<model::StuckChange>{};
  }
  // Returns the seq the feed gave the change: the next number, or updated_seq where the test sets
  // one. Tests compare the seq of ledger rows with it.
  int64_t Append(std::string key, FeedChange c = {}) {
    c.object_key = std::move(key);
    return feed().Append(kVolume, c);
  }
  size_t PageRequests() { return server_.Requests(kPullChangesPath).size(); }

  // Members are destroyed in reverse order: the stores go before the database they refer to, and
  // the database before the directory that holds its file. Keep that order when adding members.
  store::testutil::TempDir dir_;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<LedgerPullProgress> progress_;
  std::unique_ptr<LedgerPendingApplies> applies_;
  std::unique_ptr<LedgerPullBatches> batches_;
  std::unique_ptr<LedgerStuckChanges> stuck_;
  std::unique_ptr<HTTPPullClient> client_;
  // One locker serves every adapter that Make builds in a test, as adapters of one volume have to
  // meet on the same path locks.
  std::shared_ptr<PathLocker> locker_ = NewPathLocker();
  base::FakeClock clock_;
};

INSTANTIATE_TEST_SUITE_P(Paths, PullAdapterTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Batched" : "PerChange"; });

TEST_P(PullAdapterTest, OwnChangesSkippedWhileTheCursorMoves) {
  Append("vol42/mine.txt", {.source_device_id = kDevice});
  Append("vol42/theirs.txt", {.etag = "e2", .version_id = "v2", .size = 0, .source_device_id = "dev-2"});
  Append("vol42/mine2.txt", {.source_device_id = kDevice});
  auto a = Make();
  auto [progressed, err] = a->Pull(base::Context::Background());
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(progressed);
  auto rows = Rows();
  // Checked before rows is indexed below, as indexing would itself add a missing entry.
  ASSERT_EQ(rows.size(), 1u);
  const model::PendingApply& r = rows["theirs.txt"];
  EXPECT_EQ(r.ApplyID, "pull:42:theirs.txt");
  EXPECT_EQ(r.Seq, 2);
  EXPECT_EQ(r.Op, "upsert");
  EXPECT_EQ(r.Kind, "file");
  EXPECT_EQ(r.ZorbVersionID, "v2");
  EXPECT_EQ(r.Size, 0);
  EXPECT_EQ(r.RemoteEtag, "e2");
  EXPECT_EQ(r.SourceReporterID, "dev-2");
  EXPECT_EQ(r.State, "pending");
  EXPECT_EQ(r.CreatedAt, 1'800'000'000'000);
  // The cursor reaches 3 although only the change at 2 left a row: skipped own changes count as
  // handled, or they would be fetched again with every pull.
  EXPECT_EQ(Progress().LastSyncedSeq, 3);
  EXPECT_EQ(Progress().LastAckedSeq, 3);
  // One acknowledgement covers the whole page, on the per-change path too, and it names the last
  // stored cursor.
  EXPECT_EQ(feed().AckedCursors(kVolume), std::vector<int64_t>{3});
  // The first request sends no cursor, the next one the stored cursor.
  ASSERT_FALSE(a->Pull(base::Context::Background()).err);
  auto reqs = server_.Requests(kPullChangesPath);
  EXPECT_EQ(reqs[0].body, R"({"deviceId":"dev-self","volumeId":42,"limit":1000})");
  EXPECT_EQ(reqs[1].body, R"({"deviceId":"dev-self","volumeId":42,"afterSeq":3,"limit":1000})");
}

// This device deleted a folder while another device's file in it was still
// on its way here: the store's delete took the file too. The own delete of
// the file takes the place of its queued change, or the apply would bring
// back a file the store no longer holds; other own changes stay skipped.
TEST_P(PullAdapterTest, AnOwnDeleteTakesThePlaceOfAnOlderQueuedChangeOfItsPath) {
  // Writes a row straight into the ledger, as if an earlier pull had queued it and the apply stage
  // had not reached it yet. The apply id has the form the adapter derives from volume and path;
  // that is how the incoming change finds this row.
  auto queue = [&](const std::string& path, int64_t seq, const std::string& op) {
    model::PendingApply a;
    a.ApplyID = "pull:42:" + path;
    a.VolumeID = kVolumeID;
    a.Seq = seq;
    a.Op = op;
    a.Kind = "file";
    a.LogicalPath = path;
    a.ZorbVersionID = "v-" + path;
    a.SourceReporterID = "dev-2";
    a.State = "pending";
    ASSERT_FALSE(applies_->Upsert(a));
  };
  // The seqs decide the outcome. The row at 3 is older than the own delete at 10 and gives way;
  // the one at 50 is newer than the delete at 11 and stays; the one at 4 is older than the own
  // change at 14 but stays, as that change is no delete.
  queue("dir/on-its-way.txt", 3, "upsert");
  queue("dir/newer.txt", 50, "upsert");
  queue("written-here.txt", 4, "upsert");
  auto own_delete = [&](const std::string& key, int64_t seq) {
    Append(key, {.event_type = 6, .is_deleted = true, .updated_seq = seq, .source_device_id = kDevice});
  };
  own_delete("vol42/dir/on-its-way.txt", 10);
  own_delete("vol42/dir/newer.txt", 11);
  // Nothing is queued for this path or for the folder marker below, so their own deletes are
  // passed over and add no row: the count stays at the three rows queued above.
  own_delete("vol42/dir/never-here.txt", 12);
  own_delete("vol42/dir/", 13);
  Append("vol42/written-here.txt",
         {.updated_seq = 14, .etag = "e", .version_id = "v-own", .size = 1, .source_device_id = kDevice});
  ASSERT_FALSE(Make()->Pull(base::Context::Background()).err);
  auto rows = Rows();
  EXPECT_EQ(rows.size(), 3u);
  const model::PendingApply& taken = rows["dir/on-its-way.txt"];
  EXPECT_EQ(taken.Op, "delete");
  EXPECT_EQ(taken.Seq, 10);
  EXPECT_EQ(taken.SourceReporterID, kDevice);
  EXPECT_EQ(rows["dir/newer.txt"].Seq, 50);
  EXPECT_EQ(rows["dir/newer.txt"].Op, "upsert");
  EXPECT_EQ(rows["written-here.txt"].Seq, 4);
  EXPECT_EQ(rows["written-here.txt"].Op, "upsert");
  // The cursor passes the skipped changes as well and ends at the last seq of the page.
  EXPECT_EQ(Progress().LastSyncedSeq, 14);
}

TEST_P(PullAdapterTest, OperationRules) {
  // An empty path means that the change must leave no row. An omitted from requires that the row
  // names no origin.
  struct Case {
    std::string key;
    FeedChange change;
    std::string path, op, kind;
    std::optional<std::string> from;
  } cases[] = {
      {"vol42/del-8", {.origin_key = "vol42/o1", .event_type = 8, .is_deleted = true}, "del-8", "delete", "file"},
      {"vol42/del-7", {.event_type = 7}, "del-7", "delete", "file"},
      {"vol42/del-6", {.event_type = 6}, "del-6", "delete", "file"},
      {"vol42/same", {.origin_key = "/vol42/same/", .event_type = 8}, "same", "upsert", "file"},
      {"vol42/outside", {.origin_key = "other/x", .event_type = 8}, "outside", "upsert", "file"},
      {"vol42/excluded", {.origin_key = "vol42/d/.DS_Store", .event_type = 8}, "excluded", "upsert", "file"},
      {"vol42/moved", {.origin_key = "vol42/src/old", .event_type = 8}, "moved", "move", "file", "src/old"},
      {"vol42/not-a-move", {.origin_key = "vol42/src/x", .event_type = 5}, "not-a-move", "upsert", "file"},
      {"vol42/dir/", {.event_type = 1}, "dir", "upsert", "directory"},
      // Moved to a path left out of sync: the entry leaves the tree where
      // it was.
      {"vol42/d/a.txt.part", {.origin_key = "vol42/d/a.txt", .event_type = 8}, "d/a.txt", "delete", "file"},
      {"vol42/d/.Trashes/b.txt", {.origin_key = "vol42/d/b.txt", .event_type = 8}, "d/b.txt", "delete", "file"},
      {"vol42/Old.tmp/", {.origin_key = "vol42/Old/", .event_type = 8}, "Old", "delete", "directory"},
      {"vol42/repo/c.txt", {.origin_key = "vol42/c.txt", .event_type = 8}, "c.txt", "delete", "file"},
      // ... unless the origin is not synchronised either, or it was no move.
      {"vol42/e.tmp", {.origin_key = "vol42/e.part", .event_type = 8}, "", "", ""},
      {"vol42/repo/f.txt", {.origin_key = "vol42/repo/g.txt", .event_type = 8}, "", "", ""},
      {"vol42/h.txt~", {.origin_key = "vol42/h.txt", .event_type = 8, .is_deleted = true}, "", "", ""},
      {"vol42/i.txt~", {.origin_key = "vol42/i.txt", .event_type = 5}, "", "", ""},
  };
  // The cases are pulled together from one feed, and a path has just one row in the ledger. Give a
  // new case a path of its own, or it will overwrite the result of another.
  for (const Case& c : cases) Append(c.key, c.change);
  auto a = Make();
  // Matches the folder itself and what lies below it, but not a sibling such as "repository". The
  // adapter reports a hit of this callback as "git_dir", unlike its built-in name rules, which
  // report "cloud_exclusion".
  a->WithExcludedPath([](std::string_view path) { return path == "repo" || path.starts_with("repo/"); });
  auto [progressed, err] = a->Pull(base::Context::Background());
  ASSERT_FALSE(err) << err.text();
  auto rows = Rows();
  EXPECT_EQ(rows.size(), std::count_if(std::begin(cases), std::end(cases), [](const Case& c) { return !c.path.empty(); }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    if (c.path.empty()) continue;
    ASSERT_TRUE(rows.count(c.path));
    const model::PendingApply& r = rows[c.path];
    EXPECT_EQ(r.Op, c.op);
    EXPECT_EQ(r.Kind, c.kind);
    EXPECT_EQ(r.DirectoryMarker, c.kind == "directory");
    EXPECT_EQ(r.FromLogicalPath, c.from);
    EXPECT_EQ(r.ApplyID, "pull:42:" + c.path);
  }
  // The four are the moves to d/a.txt.part, d/.Trashes/b.txt, Old.tmp/ and repo/c.txt. The last
  // four cases must not be logged this way, since they release no synchronised origin.
  EXPECT_EQ(log_->Count("[syncer] pull move out of sync becomes delete volume=42 "), 4u);
  EXPECT_EQ(log_->Count("repo/c.txt\\\" reason=git_dir"), 1u);
  EXPECT_EQ(log_->Count("d/a.txt.part\\\" reason=cloud_exclusion"), 1u);
}

TEST_P(PullAdapterTest, UnsafeKeysStickAndReservedOnesAreSkipped) {
  struct Case {
    std::string key;
    std::string code;  // empty: skipped, not stuck
  } cases[] = {
      {"vol42", "empty_logical_path"},         {"/vol42/", "empty_logical_path"},
      {"vol42/a//b", "unsafe_path_segment"},   {"vol42/a/../b", "unsafe_path_segment"},
      {"vol42x/a", "out_of_prefix"},           {"vol42/.ORVEL-Drive/x", ""},
      {"vol42/.orvel-drive", ""},              {"vol42/d/.DS_Store", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    server_.ClearRequests();
    auto a = Make();
    // A scripted page hands the odd key to the adapter as written and fixes its seq at 7. The
    // page's cursor is 7 too, so a stored 7 shows that the change was passed.
    feed().ScriptPage(kVolume, {{"nextCursor", 7},
                                {"states", {{{"objectKey", c.key}, {"updatedSeq", 7}, {"eventTimeMs", 1}}}}});
    auto [progressed, err] = a->Pull(base::Context::Background());
    // A skipped change is no failure: the cursor moves over it and nothing is recorded. A stuck
    // one fails the pull instead and leaves its code behind.
    if (c.code.empty()) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(Progress().LastSyncedSeq, 7);
      EXPECT_TRUE(Stuck().empty());
    } else {
      ASSERT_TRUE(err);
      const auto* st = base::As<PullStageError>(err);
      ASSERT_NE(st, nullptr);
      // A key that cannot be converted is reported under the "persist" phase, not under one of its
      // own.
      EXPECT_EQ(st->stage(), "persist");
      auto stuck = Stuck();
      ASSERT_EQ(stuck.size(), 1u);
      EXPECT_EQ(stuck[0].ErrorCode, c.code);
      EXPECT_EQ(stuck[0].ObjectKey, c.key);
      EXPECT_EQ(stuck[0].Seq, 7);
      EXPECT_EQ(stuck[0].FirstSeenAt, 1'800'000'000'000);
      auto clear = db_->SQL();
      // The cases share volume and seq, and the store keeps the first row of such a pair. A row
      // left here would hide the code of the next case.
      ASSERT_FALSE(clear.ExecScript("DELETE FROM stuck_changes"));
    }
    EXPECT_TRUE(Rows().empty());
    auto clear = db_->SQL();
    // Drops the stored cursor so that the next case starts from none and a cursor of 7 can only
    // come from its own pull.
    ASSERT_FALSE(clear.ExecScript("DELETE FROM sync_progress"));
  }
  // The two reserved keys differ in case and in depth (".ORVEL-Drive/x" and ".orvel-drive"); both
  // have to be recognised.
  EXPECT_GE(log_->Count("[syncer] pull skipped volume=42 reason=reserved_dir"), 2u);
  EXPECT_EQ(log_->Count("[cloud-drive-exclude] skipped direction=download entry=pull volume=42 rule=ds_store"), 1u);
}

TEST_P(PullAdapterTest, ThirdOfFiveStuckCommitsTheFirstTwo) {
  // The third key has an empty segment between its slashes, so the bad change sits at seq 3 with
  // good ones on both sides.
  for (int i = 1; i <= 5; ++i) Append(i == 3 ? "vol42/a//bad" : "vol42/f" + std::to_string(i));
  auto a = Make();
  auto [progressed, err] = a->Pull(base::Context::Background());
  ASSERT_TRUE(err);
  // Progress and an error can come together: the two changes in front of the bad one were
  // committed before the failure was reported.
  EXPECT_TRUE(progressed);
  // The text is matched in pieces because the log id in the middle is not known beforehand.
  EXPECT_EQ(err.text().rfind("syncer: pull stage=persist volume=42 logid=", 0), 0u) << err.text();
  EXPECT_NE(err.text().find(" states=5 cursor_before=none cursor_target="), std::string::npos) << err.text();
  EXPECT_NE(err.text().find(": syncer: unsafe logical path segment \"\" in \"a//bad\": unsafe logical path segment"),
            std::string::npos)
      << err.text();
  EXPECT_TRUE(base::Is(err, ErrUnsafeLogicalPathSegment));
  auto rows = Rows();
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows.count("f1") && rows.count("f2"));
  // The cursor stops right in front of the stuck change. Moving it further would mean that the
  // change is never fetched again.
  EXPECT_EQ(Progress().LastSyncedSeq, 2);
  EXPECT_EQ(feed().AckedCursors(kVolume), std::vector<int64_t>{2});
  ASSERT_EQ(Stuck().size(), 1u);
  EXPECT_EQ(Stuck()[0].Seq, 3);

  // The next pull meets the stuck change first and commits nothing.
  auto again = a->Pull(base::Context::Background());
  ASSERT_TRUE(again.err);
  EXPECT_FALSE(again.has_changes);
  EXPECT_NE(again.err.text().find(" cursor_before=2 "), std::string::npos) << again.err.text();
  // f4 and f5 are still absent: changes behind a stuck one wait, even though they could be
  // converted.
  EXPECT_EQ(Rows().size(), 2u);
  EXPECT_EQ(Progress().LastSyncedSeq, 2);
  // No second entry for 2, as that cursor was already marked as acknowledged.
  EXPECT_EQ(feed().AckedCursors(kVolume), std::vector<int64_t>{2});
}

TEST_P(PullAdapterTest, FullSyncRequestStopsTheStage) {
  Append("vol42/a");
  // The page now asks for a full sync, so the change appended above must not be taken from it.
  feed().RequireFullSync(kVolume);
  auto a = Make();
  int told = 0;
  a->WithFullSyncRequested([&] { ++told; });
  auto [progressed, err] = a->Pull(base::Context::Background());
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(progressed);
  EXPECT_TRUE(Rows().empty());
  model::SyncProgress p = Progress();
  EXPECT_TRUE(p.NeedFullSync);
  EXPECT_EQ(p.FullSyncRequestedAt, 1'800'000'000'000);
  // The flag is stored without moving the cursor.
  EXPECT_EQ(p.LastSyncedSeq, 0);
  EXPECT_EQ(log_->Count("[syncer] pull volume=42 requires full sync; mark for reconcile"), 1u);
  EXPECT_EQ(told, 1);  // once the flag is stored
  auto next = a->Pull(base::Context::Background());
  EXPECT_FALSE(next.has_changes);
  EXPECT_FALSE(next.err);
  // Still one request: the second pull finds the stored flag and returns before it asks the
  // server.
  EXPECT_EQ(PageRequests(), 1u);
  EXPECT_EQ(told, 1);
}

TEST_P(PullAdapterTest, IdleShortcutWritesNothingButAcknowledges) {
  Append("vol42/a");
  auto a = Make();
  // Fails the first acknowledgement only. Rows and cursor are committed before it is sent, so the
  // pull reports an error while its changes stay in the ledger.
  server_.Script(kAckCursorPath, Answer::Status(503));
  auto first = a->Pull(base::Context::Background());
  ASSERT_TRUE(first.err);
  EXPECT_NE(first.err.text().find("syncer: pull stage=ack volume=42"), std::string::npos) << first.err.text();
  EXPECT_EQ(Progress().LastSyncedSeq, 1);
  // The acknowledged cursor trails the synced one (0 against 1), which is how a later pull knows
  // that an acknowledgement is still owed.
  EXPECT_EQ(Progress().LastAckedSeq, 0);

  // Five seconds is inside the 30 s in which an empty page with an unchanged cursor is not
  // written, so LastPullAt must keep its old value.
  clock_.Advance(std::chrono::seconds(5));
  auto idle = a->Pull(base::Context::Background());
  ASSERT_FALSE(idle.err) << idle.err.text();
  EXPECT_FALSE(idle.has_changes);
  EXPECT_EQ(Progress().LastPullAt, 1'800'000'000'000);  // not written again
  EXPECT_EQ(Progress().LastAckedSeq, 1);
  // Acknowledged once: nothing is sent again while the cursor stands.
  ASSERT_FALSE(a->Pull(base::Context::Background()).err);
  EXPECT_EQ(feed().AckedCursors(kVolume), std::vector<int64_t>{1});

  // After 30 s the empty page is written.
  clock_.Advance(std::chrono::seconds(30));
  ASSERT_FALSE(a->Pull(base::Context::Background()).err);
  // 5 s and 30 s after the first pull make 35 s, which is past the limit, so the empty page now
  // refreshes LastPullAt.
  EXPECT_EQ(Progress().LastPullAt, 1'800'000'035'000);
}

TEST_P(PullAdapterTest, CursorsNeverGoBack) {
  model::SyncProgress stored;
  stored.VolumeID = kVolumeID;
  stored.LastSyncedSeq = 10;
  stored.LastAckedSeq = 10;
  // A pull time far in the past keeps the idle shortcut out of play, so the page with cursor 3
  // really goes through the progress write and could lower the 10.
  stored.LastPullAt = 1;
  ASSERT_FALSE(progress_->Upsert(stored));
  auto a = Make();
  feed().ScriptPage(kVolume, {{"nextCursor", 3}, {"states", base::json::array()}});
  ASSERT_FALSE(a->Pull(base::Context::Background()).err);
  EXPECT_EQ(Progress().LastSyncedSeq, 10);
  // A page whose cursor lies behind the stored one keeps the stored cursor.
  feed().ScriptPage(kVolume, {{"nextCursor", 4},
                              {"states", {{{"objectKey", "vol42/late"}, {"updatedSeq", 4}, {"eventTimeMs", 1}}}}});
  ASSERT_FALSE(a->Pull(base::Context::Background()).err);
  EXPECT_EQ(Progress().LastSyncedSeq, 10);
  EXPECT_EQ(Progress().LastAckedSeq, 10);
  // The change itself is still queued; only the cursor refuses to go back from 10 to 4.
  EXPECT_TRUE(Rows().count("late"));
  // Cursor 10 was already acknowledged, and the smaller cursors of the pages are not sent either.
  EXPECT_TRUE(feed().AckedCursors(kVolume).empty());
}

TEST_P(PullAdapterTest, NewerStoredRowIsKept) {
  model::PendingApply newer;
  newer.ApplyID = "pull:42:a";
  newer.VolumeID = kVolumeID;
  // Higher than the incoming change at 7, so the stored row has to win although it was written
  // first.
  newer.Seq = 50;
  newer.Op = "delete";
  newer.Kind = "file";
  newer.LogicalPath = "a";
  newer.State = "pending";
  ASSERT_FALSE(applies_->Upsert(newer));
  Append("vol42/a", {.updated_seq = 7});
  ASSERT_FALSE(Make()->Pull(base::Context::Background()).err);
  EXPECT_EQ(Rows()["a"].Seq, 50);
  EXPECT_EQ(Rows()["a"].Op, "delete");
  // The outdated change counts as handled, so it does not hold the cursor back.
  EXPECT_EQ(Progress().LastSyncedSeq, 7);
}

// Another device moved a file and then changed the move's target before
// this device applied the move: the newer change replaces the move at the
// target, and the source, which the store no longer has, is released by a
// delete at the move's seq.
TEST_P(PullAdapterTest, AMoveGivingWayToANewerChangeOfItsTargetStillReleasesItsSource) {
  const FeedChange moved_from_s1{.origin_key = "vol42/s1", .event_type = 8};
  // The returned seqs are kept because a release must carry the seq of the move, not that of the
  // change that replaced it: s1 is released at m1 while d1 ends at x1.
  const int64_t m1 = Append("vol42/d1", moved_from_s1);
  const int64_t x1 = Append("vol42/d1", {.event_type = 6});
  // A chain: a2 -> b2 -> c2, then c2 deleted.
  const int64_t m2a = Append("vol42/b2", {.origin_key = "vol42/a2", .event_type = 8});
  // With the delete of c2 this unwinds backwards. The delete replaces the move at c2 and releases
  // b2 at m2b; that release replaces the older move at b2, which in turn releases a2 at m2a.
  const int64_t m2b = Append("vol42/c2", {.origin_key = "vol42/b2", .event_type = 8});
  Append("vol42/c2", {.event_type = 6});
  // The source written again after the move: that newer change decides it.
  Append("vol42/d3", {.origin_key = "vol42/s3", .event_type = 8});
  // Newer than the move that took s3 away, so when d3 is deleted the release of s3 must not
  // overwrite this upsert.
  const int64_t w3 = Append("vol42/s3", {.event_type = 1, .etag = "e3", .version_id = "v3"});
  Append("vol42/d3", {.event_type = 6});
  // The same move delivered again releases nothing.
  Append("vol42/d4", {.origin_key = "vol42/s4", .event_type = 8});
  const int64_t m4 = Append("vol42/d4", {.origin_key = "vol42/s4", .event_type = 8});
  // A move pulled in one run and replaced in the next.
  const int64_t m5 = Append("vol42/d5", {.origin_key = "vol42/s5", .event_type = 8});
  auto a = Make();
  ASSERT_FALSE(a->Pull(base::Context::Background()).err);
  // Makes sure that the move was still pending between the pulls; otherwise the check of s5 would
  // not cover a move read from the ledger.
  ASSERT_EQ(Rows()["d5"].Op, "move");
  Append("vol42/d5", {.event_type = 6});
  ASSERT_FALSE(a->Pull(base::Context::Background()).err);

  struct Want {
    std::string path, op;
    int64_t seq;
  };
  const std::vector<Want> wants = {
      {"d1", "delete", x1}, {"s1", "delete", m1},  {"a2", "delete", m2a}, {"b2", "delete", m2b},
      {"s3", "upsert", w3}, {"d4", "move", m4},    {"s5", "delete", m5},
  };
  auto rows = Rows();
  for (const Want& w : wants) {
    SCOPED_TRACE(w.path);
    ASSERT_TRUE(rows.count(w.path));
    EXPECT_EQ(rows[w.path].Op, w.op);
    EXPECT_EQ(rows[w.path].Seq, w.seq);
    EXPECT_EQ(rows[w.path].ApplyID, "pull:42:" + w.path);
    if (w.op == "delete") {
      EXPECT_EQ(rows[w.path].State, "pending");
    }
  }
  EXPECT_EQ(rows.count("s4"), 0u) << "a repeated move is no release";
  EXPECT_EQ(rows["d3"].Op, "delete");
  EXPECT_EQ(rows["c2"].Op, "delete");
}

// The same for a folder: another device moved Alpha to delta, delta to inner
// and deleted inner before this device applied any of it. Each folder the
// chain passed through is released by a delete of its marker at the seq of
// the move that took it away, so no local folder is left behind.
TEST_P(PullAdapterTest, AFolderMoveChainEndingInADeleteReleasesEveryFolderOnTheWay) {
  const int64_t m1 = Append("vol42/delta/", {.origin_key = "vol42/Alpha/", .event_type = 8});
  const int64_t m2 = Append("vol42/inner/", {.origin_key = "vol42/delta/", .event_type = 8});
  // Deleting inner at 3 replaces the move at 2 and releases delta at 2; that replaces the move at
  // 1 and releases Alpha at 1. The trailing slashes are what make these changes folder markers.
  const int64_t x = Append("vol42/inner/", {.event_type = 6});
  ASSERT_FALSE(Make()->Pull(base::Context::Background()).err);

  struct Want {
    std::string path;
    int64_t seq;
  };
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  for (const Want& w : std::vector<Want>{{"Alpha", m1}, {"delta", m2}, {"inner", x}}) {
    SCOPED_TRACE(w.path);
    ASSERT_TRUE(rows.count(w.path));
    EXPECT_EQ(rows[w.path].Op, "delete");
    EXPECT_EQ(rows[w.path].Seq, w.seq);
    EXPECT_EQ(rows[w.path].Kind, "directory");
    EXPECT_TRUE(rows[w.path].DirectoryMarker) << "a marker delete, which keeps a folder that still holds entries";
  }
}

// The upload stage relies on this mark to know that every remote change made
// before a moment is in the ledger.
TEST_P(PullAdapterTest, OnlyAPullThatReadTheFeedToItsEndMarksItCaughtUp) {
  Append("vol42/a");
  Append("vol42/b");
  auto feed = std::make_shared<FeedCatchUp>();
  // With one change per page the two changes above need two pulls, and a third one finds the feed
  // empty.
  auto a = Make({.Limit = 1});
  a->WithFeedCatchUp(feed);
  struct Step {
    std::string what;
    std::function<void()> arrange;
    bool caught_up;
  };
  // The steps build on each other and must keep this order. The first reads nothing, the second
  // takes a, the third takes b but fails to acknowledge it, the fourth settles that on an empty
  // page, and the fifth meets a bad key.
  const std::vector<Step> steps = {
      {"a failed request", [&] { server_.Script(kPullChangesPath, Answer::Status(502)); }, false},
      {"a page with more behind it", [] {}, false},
      {"a failed acknowledgement of the last page", [&] { server_.Script(kAckCursorPath, Answer::Status(503)); },
       false},
      {"the empty page at the end", [] {}, true},
      {"a change that sticks", [&] { Append("vol42/a//bad"); }, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Gives every pull its own start time. Without it the last step could not tell the mark left
    // by the step before from one of its own.
    clock_.Advance(std::chrono::milliseconds(1));
    step.arrange();
    const int64_t left = base::UnixMillis(clock_.Now());
    (void)a->Pull(base::Context::Background());
    // The check holds only for a mark later than the given time. A pull that leaves at T and
    // reaches the end gives true for T-1 and false for T.
    EXPECT_EQ(feed->CaughtUpSince(left - 1), step.caught_up);
    EXPECT_FALSE(feed->CaughtUpSince(left)) << "a pull counts from the time it left";
  }
}

TEST_P(PullAdapterTest, RequestFailureReport) {
  server_.Script(kPullChangesPath, Answer::Status(502).WithHeader("X-Kelvo-Logid", "L1"));
  auto [progressed, err] = Make()->Pull(base::Context::Background());
  ASSERT_TRUE(err);
  const std::string& t = err.text();
  // The measured request time follows this prefix and varies between runs, so the rest of the text
  // is searched for separately.
  EXPECT_EQ(t.rfind("syncer: pull stage=request volume=42 rpc_ms=", 0), 0u) << t;
  EXPECT_NE(t.find(" local_ms=0 states=0 cursor_before=none cursor_target=0: syncer: PullChanges http 502 Bad Gateway "
                   "logid=L1"),
            std::string::npos)
      << t;
  EXPECT_EQ(base::As<PullStageError>(err)->stage(), "request");
  EXPECT_TRUE(Rows().empty());
}

TEST_P(PullAdapterTest, ResolverExclusionPolicyAndMetrics) {
  runtimepolicy::Store policy;
  runtimepolicy::Policy p = runtimepolicy::Default();
  // Make still sets a limit of 1000, and the request body checked below shows 3: the policy's
  // limit takes precedence over the configured one.
  p.PullChangesLimit = 3;
  policy.Set(p);
  syncwork::Tracker work;
  // Replaces the prefix rule: "obj/x" lies outside "/vol42/" and still resolves, to "/r/x/", which
  // validation trims to "r/x". Returning false marks the key as one that cannot be reversed.
  auto a = Make({.Policy = &policy, .ObjectKeyToLogical = [](std::string_view key) -> std::pair<std::string, bool> {
                   if (key == "obj/unknown") return {"", false};
                   return {"/r/" + std::string(key.substr(4)) + "/", true};
                 }});
  a->WithExcludedPath([](std::string_view path) { return path.rfind("r/repo/.git", 0) == 0; });
  a->WithSyncWorkMetrics(&work);
  Append("obj/x");
  Append("obj/repo/.git/HEAD");
  Append("obj/y");
  auto [progressed, err] = a->Pull(base::Context::Background());
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(server_.Requests(kPullChangesPath).back().body,
            R"({"deviceId":"dev-self","volumeId":42,"limit":3})");
  auto rows = Rows();
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows.count("r/x") && rows.count("r/y"));
  EXPECT_EQ(log_->Count("[syncer] pull skipped volume=42 reason=git_dir"), 1u);
  int64_t enqueued = 0;
  for (const auto& w : work.Cumulative(0).Works) {
    if (w.Kind == syncwork::Kind::kApply && w.Source == syncwork::Source::kPull) enqueued = w.Enqueued;
  }
  // Only the two queued changes are counted; the excluded one never became work for the apply
  // stage.
  EXPECT_EQ(enqueued, 2);

  Append("obj/unknown");
  auto stuck = a->Pull(base::Context::Background());
  ASSERT_TRUE(stuck.err);
  EXPECT_TRUE(base::Is(stuck.err, ErrUnresolvableObjectKey));
  ASSERT_EQ(Stuck().size(), 1u);
  EXPECT_EQ(Stuck()[0].ErrorCode, "unresolvable_object_key");
  // The stored message is the fixed text that belongs to the code, not the detailed text of the
  // error.
  EXPECT_EQ(Stuck()[0].ErrorMessage, "cannot reverse physical object key");
}

TEST_P(PullAdapterTest, ConnectivityFollowsThePulls) {
  connectivity::Tracker tracker;
  auto a = Make();
  a->WithConnectivity(&tracker);
  // The request fails before there is an HTTP answer, and the pull has to turn the tracker
  // offline; the next pull that succeeds turns it back.
  server_.http().RefuseConnections();
  auto failed = a->Pull(base::Context::Background());
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(base::As<PullStageError>(failed.err)->stage(), "request");
  EXPECT_EQ(tracker.State(), connectivity::State::kOffline);
  EXPECT_EQ(log_->Count("[connectivity] offline after pull failure volume=42"), 1u);
  server_.http().AcceptConnections();
  ASSERT_FALSE(a->Pull(base::Context::Background()).err);
  EXPECT_EQ(tracker.State(), connectivity::State::kOnline);
  EXPECT_EQ(log_->Count("[connectivity] online after pull success volume=42"), 1u);
}

// An apply store with no optional capability: no row reads, no fences; the
// per-change path supersedes and takes the task locks itself.
TEST(PullAdapterSinkOnlyTest, WritesThroughThePlainSink) {
  // Keeps every write in order instead of replacing by id, so a repeated write of the same row
  // shows up as a second entry.
  class SinkOnly final : public PendingApplySink {
   public:
    base::Error Upsert(const model::PendingApply& row) override {
      rows.push_back(row);
      return {};
    }
    std::vector<model::PendingApply> rows;
  };
  // Implements the plain progress interface without the acknowledgement mark, so the adapter
  // cannot record what it has already acknowledged.
  class Progress final : public PullProgressStore {
   public:
    // Reports a missing row as ErrNotFound until the first Upsert, as the interface demands; the
    // first pull starts from there.
    base::Result<model::SyncProgress> Get(std::string_view) override {
      if (!row) return dao::ErrNotFound;
      return *row;
    }
    base::Error Upsert(const model::SyncProgress& p) override {
      row = p;
      return {};
    }
    std::optional<model::SyncProgress> row;
  };
  class Feed final : public PullClient {
   public:
    // Ignores the cursor in the request and returns the same page each time, so the second pull
    // meets a change it has already written.
    base::Result<PullChangesResult> PullChanges(const base::Context&, const PullChangesInput&) override {
      PullChangesResult r;
      r.States = {{.ObjectKey = "v/a", .UpdatedSeq = 5, .EventTimeMs = 1}};
      r.NextCursor = 5;
      return r;
    }
    base::Error AckCursor(const base::Context&, const AckCursorInput& in) override {
      acked.push_back(in.AckedSeq);
      return {};
    }
    std::vector<int64_t> acked;
  };
  SinkOnly sink;
  Progress progress;
  Feed feed;
  auto locker = NewPathLocker();
  // No device id: the changes that name no device are not taken for own.
  PullAdapter a({.VolumeID = "1", .DeviceID = "", .VolumePrefixPath = "v", .Limit = 10}, &feed, &progress, &sink);
  a.WithPathLocker(locker);
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(a.Pull(base::Context::Background()).err);
  // Without a reader the same state is written again; without the mark
  // capability every commit is acknowledged.
  ASSERT_EQ(sink.rows.size(), 2u);
  EXPECT_EQ(sink.rows[0].LogicalPath, "a");
  EXPECT_EQ(feed.acked, (std::vector<int64_t>{5, 5}));
  EXPECT_EQ(progress.row->LastSyncedSeq, 5);
}

// An empty err means that the path is accepted and out is its trimmed form; otherwise the whole
// error text is compared. Two rows bound the reserved-directory rule: it ignores case, but applies
// to the first segment only, so "x/.orvel-drive" passes.
TEST(ValidateLogicalPathTest, Table) {
  struct Case {
    std::string in, out, err;
  } cases[] = {
      {"/a/b/", "a/b", ""},
      {"", "", "syncer: empty logical path: empty logical path"},
      {"///", "", "syncer: empty logical path: empty logical path"},
      {"a/./b", "", R"(syncer: unsafe logical path segment "." in "a/./b": unsafe logical path segment)"},
      {"a/../b", "", R"(syncer: unsafe logical path segment ".." in "a/../b": unsafe logical path segment)"},
      {".Orvel-Drive/x", "",
       R"(syncer: logical path ".Orvel-Drive/x" targets reserved dir ".orvel-drive": logical path targets reserved dir)"},
      {"x/.orvel-drive", "x/.orvel-drive", ""},
  };
  for (const Case& c : cases) {
    auto r = ValidateLogicalPath(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
  // An error that wraps none of the conversion sentinels falls to the catch-all code, with a fixed
  // message in place of its own "x".
  EXPECT_EQ(StuckCodeOf(base::NewError("x")).first, "unknown");
  EXPECT_EQ(StuckCodeOf(base::NewError("x")).second, "unclassified pull conversion failure");
}

}  // namespace
}  // namespace orveldrive::syncer
