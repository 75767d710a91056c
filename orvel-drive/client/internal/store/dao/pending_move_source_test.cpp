/*
 * Checks, one operation at a time, how a held source is kept, paired into a move, expired into a
 * delete, or, for an implicit directory, moved or dropped in the ledger alone. A test holds a
 * source with Put, lays down the intents and index rows that the conversion must respect, runs it,
 * and reads the held rows, intents and index rows back. Failing cases compare the same three views
 * to show that nothing half done remains. Times are passed in as plain numbers, so window edges
 * are hit to the millisecond without waiting.
 */
#include "orvel-drive/client/internal/store/dao/pending_move_source.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/dao/dao_test_util.h"
#include "orvel-drive/client/internal/store/dao/pending_upload.h"

namespace orveldrive::dao {
namespace {

using testing::MustExec;
using testing::QueryInt;
using testing::QueryText;
using base::Error;
using model::FileIndex;
using model::PendingMoveSource;
using model::PendingUpload;

class MoveSourceTest : public testing::LedgerTest {
 protected:
  // Derives generation, version and ETag from the path, so an expected value shows which row it
  // came from: Source("a", "f1", 1000) gives gen-a, rv-a and re-a with a window up to 11000. Two
  // calls for one path share a generation unless the test changes it.
  static PendingMoveSource Source(const std::string& path, const std::string& file_id, int64_t detected = 1000,
                                  const std::string& kind = "file") {
    PendingMoveSource s;
    s.Generation = "gen-" + path;
    s.VolumeID = "v";
    s.LogicalPath = path;
    s.LocalPath = "/root/" + path;
    s.Kind = kind;
    s.PlatformFileID = file_id;
    s.RemoteVersionID = "rv-" + path;
    s.RemoteEtag = "re-" + path;
    s.Size = 10;
    s.DetectedAt = detected;
    s.ExpiresAt = detected + kMoveSourceWindowMs;
    return s;
  }
  // The at argument becomes CreatedAt, which the promotion compares with the end of the source's
  // window, so it stands for the moment the new path was found. The op id comes from the target: a
  // move to "new" is move-new.
  static PendingUpload Move(const PendingMoveSource& s, const std::string& target, int64_t at) {
    PendingUpload u;
    u.OpID = "move-" + target;
    u.ClientOpID = "c-" + u.OpID;
    u.VolumeID = s.VolumeID;
    u.Op = "move";
    u.Kind = s.Kind;
    u.LogicalPath = target;
    u.FromLogicalPath = s.LogicalPath;
    u.PlatformFileID = s.PlatformFileID;
    u.State = "dirty";
    u.CreatedAt = u.UpdatedAt = at;
    return u;
  }
  // Keeps the detection time as CreatedAt, the place in the queue, and takes now only as
  // UpdatedAt. Tests also use it as a base for other intents by overwriting Op, State and paths
  // afterwards.
  static PendingUpload DeleteIntent(const PendingMoveSource& s, const std::string& op_id, int64_t now) {
    PendingUpload u;
    u.OpID = op_id;
    u.ClientOpID = "c-" + op_id;
    u.VolumeID = s.VolumeID;
    u.Op = "delete";
    u.Kind = s.Kind;
    u.LogicalPath = s.LogicalPath;
    u.PlatformFileID = s.PlatformFileID;
    u.BaseVersionID = s.RemoteVersionID;
    u.BaseEtag = s.RemoteEtag;
    u.State = "deleted_local";
    u.CreatedAt = s.DetectedAt;
    u.UpdatedAt = now;
    return u;
  }
  static FileIndex Dir(const std::string& path, const std::string& file_id, int64_t updated = 5) {
    FileIndex f;
    f.VolumeID = "v";
    f.LogicalPath = path;
    f.LocalPath = "/root/" + path;
    f.Kind = "directory";
    f.PlatformFileID = file_id;
    f.State = "clean";
    f.UpdatedAt = updated;
    return f;
  }
  // Writes the row with plain SQL, so a test can set up states and bases directly. The delete base
  // is not among the columns, so a value seen there later was put there by the code under test.
  void Index(const FileIndex& f) {
    auto pool = sql();
    MustExec(pool,
             "INSERT INTO file_index(volume_id, logical_path, local_path, kind, directory_marker, platform_file_id, "
             "remote_version_id, state, dirty_base_version_id, conflict_copy_path, updated_at) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
             {f.VolumeID, f.LogicalPath, f.LocalPath, f.Kind, f.DirectoryMarker, f.PlatformFileID,
              f.RemoteVersionID, f.State, f.DirtyBaseVersionID, f.ConflictCopyPath, f.UpdatedAt});
  }
  std::string IndexRow(const std::string& path) {
    auto pool = sql();
    return QueryText(pool,
                     "SELECT COALESCE((SELECT state || '|' || local_path || '|' || COALESCE(platform_file_id, '-') "
                     "|| '|' || COALESCE(delete_base_version_id, '-') || '|' || COALESCE(dirty_base_version_id, '-') "
                     "FROM file_index WHERE volume_id = 'v' AND logical_path = ?), '<none>')",
                     {path});
  }
  // Counts over all volumes and generations, so a source left behind by an earlier step of the
  // same test is included.
  int64_t Held() {
    auto pool = sql();
    return QueryInt(pool, "SELECT COUNT(*) FROM pending_move_sources");
  }
  // Lists the intents sorted by op id, so that the result does not depend on insertion order, as
  // in "del-x:delete:x move-new:move:new". group_concat over no rows gives NULL, which becomes the
  // empty string here.
  std::string Intents() {
    auto pool = sql();
    return QueryText(pool,
                     "SELECT COALESCE(group_concat(op_id || ':' || op || ':' || logical_path, ' '), '') FROM "
                     "(SELECT op_id, op, logical_path FROM pending_uploads ORDER BY op_id)");
  }
  // Every intent and its history gone, for the next case of a table.
  void ClearIntents() {
    auto pool = sql();
    MustExec(pool, "DELETE FROM pending_uploads");
    MustExec(pool, "DELETE FROM sync_history");
  }
  // A new object for each call is enough, since the DAO holds only the ledger handle and what must
  // persist lies in the database.
  PendingMoveSourceDAO dao() { return NewPendingMoveSourceDAO(*db_); }
  PendingUploadDAO uploads() { return NewPendingUploadDAO(*db_); }
};

TEST_F(MoveSourceTest, PutHoldsOnceAndNeverExtendsTheWindow) {
  // Identity and generation are both part of the key by which a held row is consumed later, so a
  // hold lacking either one is refused with its own message.
  EXPECT_EQ(dao().Put(Source("a", "")).text(), "dao: pending move source requires platform_file_id");
  PendingMoveSource no_gen = Source("a", "f1");
  no_gen.Generation.clear();
  EXPECT_EQ(dao().Put(no_gen).text(), "dao: pending move source requires generation");

  ASSERT_FALSE(dao().Put(Source("a", "f1", 1000)));
  // This second hold would end at 14000. The stored row keeps generation gen-a, detection time
  // 1000 and end 11000, and takes only the newer local path and ETag; if the window moved with
  // each sighting, a source seen again and again would never expire.
  PendingMoveSource again = Source("a", "f1", 4000);
  again.Generation = "gen-later";
  again.LocalPath = "/root/A";
  again.RemoteEtag = "re-new";
  ASSERT_FALSE(dao().Put(again));
  auto held = dao().FindByPlatformFileID("v", "f1");
  ASSERT_TRUE(held.ok()) << held.error().text();
  EXPECT_EQ(held->Generation, "gen-a");
  EXPECT_EQ(held->DetectedAt, 1000);
  EXPECT_EQ(held->ExpiresAt, 11000);
  EXPECT_EQ(held->LocalPath, "/root/A");
  EXPECT_EQ(held->RemoteEtag, "re-new");

  // One identity is held once per volume.
  Error err = dao().Put(Source("b", "f1"));
  ASSERT_TRUE(err);
  // rfind with start 0 tests for a prefix; the rest of the text is SQLite's own naming of the
  // violated columns and is left open.
  EXPECT_EQ(err.text().rfind("dao: put pending move source v/b: UNIQUE constraint failed", 0), 0u) << err.text();
  PendingMoveSource other_volume = Source("b", "f1");
  other_volume.VolumeID = "w";
  EXPECT_FALSE(dao().Put(other_volume));

  // Comparing the error itself, rather than searching its chain with base::Is, also checks that
  // ErrNotFound comes back unwrapped.
  EXPECT_EQ(dao().FindByPlatformFileID("v", "").error(), ErrNotFound);
  EXPECT_EQ(dao().FindByPlatformFileID("v", "nope").error(), ErrNotFound);
}

TEST_F(MoveSourceTest, DeleteAndListExpiredUseTheHeldIdentity) {
  // The windows end at 13000, 11000 and 19000, and the rows go in out of that order, so "early"
  // before "late" in the result can only come from sorting by the end of the window.
  ASSERT_FALSE(dao().Put(Source("late", "f1", 3000)));
  ASSERT_FALSE(dao().Put(Source("early", "f2", 1000)));
  ASSERT_FALSE(dao().Put(Source("fresh", "f3", 9000)));
  auto expired = dao().ListExpired("v", 13000, 10);
  ASSERT_TRUE(expired.ok());
  ASSERT_EQ(expired->size(), 2u);
  EXPECT_EQ((*expired)[0].LogicalPath, "early");
  EXPECT_EQ((*expired)[1].LogicalPath, "late");
  EXPECT_EQ(dao().ListExpired("v", 13000, 1)->size(), 1u);
  EXPECT_EQ(dao().ListExpired("v", 10999, 10)->size(), 0u);
  EXPECT_EQ(dao().ListExpired("v", 11000, 10)->size(), 1u);  // expires_at equal to now has expired
  EXPECT_EQ(dao().ListExpired("w", 99999, 10)->size(), 0u);

  // A row deleted and held again is another generation: the old read deletes nothing.
  PendingMoveSource old = (*expired)[0];
  ASSERT_FALSE(dao().Delete(old));
  PendingMoveSource again = Source("early", "f2", 2000);
  again.Generation = "gen-2";
  ASSERT_FALSE(dao().Put(again));
  // Deleting a row that is no longer the one read is not an error, so the caller learns of the
  // mismatch only by looking again.
  ASSERT_FALSE(dao().Delete(old));
  EXPECT_EQ(dao().FindByPlatformFileID("v", "f2")->Generation, "gen-2");
}

// Sources held at 1000 (window to 11000) and 5000 (to 15000), looked at
// 12000: kept open to 22000 while a scan due then, of an event seen before
// the window ends, still waits; a deferred or parked scan, one seen later,
// or one of another volume keeps nothing.
TEST_F(MoveSourceTest, HoldForWaitingScansKeepsWindowsOpenOnlyForEventsSeenInThem) {
  struct Case {
    std::string name;
    std::string scan;  // volume, first seen, due, status of the one waiting scan ("" none)
    int64_t held;
    int64_t early_until, late_until;
  };
  // A row is kept when the scan is due by 12000 and its event was first seen strictly before that
  // row's own end. 12500 lies past 11000 but before 15000, so only "late" is kept; 15000 is not
  // before 15000, so neither is; a due time of 12001 is one millisecond too late.
  const std::vector<Case> cases = {
      {"no scan waits", "", 0, 11000, 15000},
      {"a scan of an event seen first", "'v', 500, 12000, 'pending'", 2, 22000, 22000},
      {"a scan of an event seen between the two windows' ends", "'v', 12500, 12000, 'pending'", 1, 11000, 22000},
      {"a scan of an event seen after both", "'v', 15000, 12000, 'pending'", 0, 11000, 15000},
      {"a scan deferred past now", "'v', 500, 12001, 'pending'", 0, 11000, 15000},
      {"a parked scan", "'v', 500, 12000, 'error'", 0, 11000, 15000},
      {"a scan of another volume", "'w', 500, 12000, 'pending'", 0, 11000, 15000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = sql();
    MustExec(pool, "DELETE FROM pending_move_sources");
    MustExec(pool, "DELETE FROM pending_scans");
    ASSERT_FALSE(dao().Put(Source("early", "f1", 1000)));
    ASSERT_FALSE(dao().Put(Source("late", "f2", 5000)));
    if (!c.scan.empty()) {
      // The case text is spliced in as the first four values, so its order must follow the first
      // four columns. The scanned path belongs to neither source: a waiting scan counts for the
      // whole volume, not just for its own path.
      MustExec(pool, "INSERT INTO pending_scans (volume_id, first_seen_at, scan_after_at, status, local_path, reason, "
                     "last_seen_at) VALUES (" + c.scan + ", '/root/x', 'fs_event', 0)");
    }
    // At 12000 the window of "early" has already ended, yet its row can still be kept open,
    // because an ended window counts for nothing until an expiry consumes the row.
    auto held = dao().HoldForWaitingScans("v", 12000, 22000);
    ASSERT_TRUE(held.ok()) << held.error().text();
    EXPECT_EQ(*held, c.held);
    EXPECT_EQ(dao().FindByPlatformFileID("v", "f1")->ExpiresAt, c.early_until);
    EXPECT_EQ(dao().FindByPlatformFileID("v", "f2")->ExpiresAt, c.late_until);
  }
}

TEST_F(MoveSourceTest, PromoteToMoveReplacesOlderIntentsOfSourceAndTarget) {
  PendingMoveSource s = Source("old", "f1");
  ASSERT_FALSE(dao().Put(s));
  // Three intents must give way: the delete of the source path, the upsert at the target path, and
  // a move that shares only the source path and is found through FromLogicalPath. The delete of
  // "x" touches neither path and must survive.
  PendingUpload del = DeleteIntent(s, "del-old", 1000);
  ASSERT_FALSE(uploads().Upsert(del));
  PendingUpload at_target = DeleteIntent(s, "up-new", 1000);
  at_target.Op = "upsert";
  at_target.State = "dirty";
  at_target.LogicalPath = "new";
  ASSERT_FALSE(uploads().Upsert(at_target));
  PendingUpload earlier_move = Move(s, "elsewhere", 500);
  earlier_move.OpID = "move-earlier";
  ASSERT_FALSE(uploads().Upsert(earlier_move));
  PendingUpload unrelated = DeleteIntent(Source("x", "f9"), "del-x", 1000);
  ASSERT_FALSE(uploads().Upsert(unrelated));

  ASSERT_FALSE(dao().PromoteToMove(s, Move(s, "new", 5000)));
  EXPECT_EQ(Held(), 0);
  EXPECT_EQ(Intents(), "del-x:delete:x move-new:move:new");
  for (const char* gone : {"upload:del-old", "upload:up-new", "upload:move-earlier"}) EXPECT_EQ(Status(gone), "<none>");
  EXPECT_EQ(Status("upload:move-new"), "queued");
  auto pool = sql();
  // Four intents were queued, three were discarded and one was added, so the volume's counter must
  // stand at 2; it has to follow the discards as well as the insert.
  EXPECT_EQ(QueryInt(pool, "SELECT pending_upload_count FROM volume_queue_stats WHERE volume_id = 'v'"), 2);
}

// The move already queued from the source to the target, paired again
// (its target was looked at once more before it went up): while it is the
// same move, guards and all, and not parked in "error", it keeps its op
// ids, under which an attempt of it may have reached the store, and its
// place in the queue, and takes the new look at the file. Anything else is
// replaced by the new intent.
TEST_F(MoveSourceTest, PromoteToMoveOfTheQueuedMoveKeepsItsIds) {
  using Edit = std::function<void(PendingUpload&)>;
  // Turns the plan from a move to a free name into one that replaces a known object, which changes
  // all three target guards together.
  const Edit onto_known = [](PendingUpload& u) {
    u.TargetMustNotExist = false;
    u.TargetBaseEtag = "te";
    u.TargetPlatformFileID = "f7";
  };
  // The first edit is applied to both the queued and the new move and so never makes them differ;
  // only the second one does. The flag says whether the queued row is refreshed in place or
  // replaced.
  struct Case {
    const char* name;
    Edit both;    // the plan that both pairings share
    Edit queued;  // how the queued move differs from the new one
    bool kept;
  };
  const Edit none = [](PendingUpload&) {};
  const std::vector<Case> cases = {
      {"the same move to a free name", none, none, true},
      {"the same move onto a known object", onto_known, none, true},
      {"the same move, backing off after failed attempts", none,
       [](PendingUpload& u) {
         u.RetryCount = 3;
         u.NextRetryAt = 9000;
         u.Error = "timeout";
       },
       true},
      {"the same move, parked as too large", none, [](PendingUpload& u) { u.State = "file_too_large"; }, true},
      {"parked in error", none, [](PendingUpload& u) { u.State = "error"; }, false},
      {"the source's ETag changed since", none, [](PendingUpload& u) { u.BaseEtag = "re-earlier"; }, false},
      {"the source's version changed since", none, [](PendingUpload& u) { u.BaseVersionID = "rv-earlier"; },
       false},
      {"another source identity", none, [](PendingUpload& u) { u.PlatformFileID = "f0"; }, false},
      {"planned against another object at the target", onto_known,
       [](PendingUpload& u) { u.TargetBaseEtag = "te-old"; }, false},
      {"planned while the target was free, an object known there now", onto_known,
       [](PendingUpload& u) {
         u.TargetMustNotExist = true;
         u.TargetBaseEtag.reset();
         u.TargetPlatformFileID.reset();
       },
       false},
      {"a folder's move", none, [](PendingUpload& u) { u.Kind = "directory"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only intents and history need clearing between cases, because the promotion at the end of a
    // case has consumed the held source.
    ClearIntents();
    PendingMoveSource s = Source("notes", "f1");
    // Called once at 1500 for the queued move and once at 5000 for the new one, so the two agree
    // in source, target and guards until a case makes them differ.
    auto planned = [&](int64_t at) {
      PendingUpload u = Move(s, "plan", at);
      u.BaseVersionID = s.RemoteVersionID;
      u.BaseEtag = s.RemoteEtag;
      u.TargetMustNotExist = true;
      c.both(u);
      return u;
    };
    PendingUpload queued = planned(1500);
    queued.OpID = "move-queued";
    queued.ClientOpID = "c-queued";
    // Hash and size differ in every case, including those that keep the row: a changed file
    // content does not make it another move.
    queued.LocalHash = "h-before";
    queued.Size = 9;
    // Runs last so that it can override the shared plan, as the case that puts the queued move
    // back to a free target needs.
    c.queued(queued);
    ASSERT_FALSE(uploads().Upsert(queued));

    ASSERT_FALSE(dao().Put(s));
    PendingUpload again = planned(5000);
    again.LocalHash = "h-edited";
    again.Size = 26;
    again.MoveFollowup = "upsert";
    ASSERT_FALSE(dao().PromoteToMove(s, again));

    EXPECT_EQ(Held(), 0);
    auto rows = uploads().ListByVolume("v");
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    // One row in either outcome: a refresh must not add a second intent, and a replacement must
    // not leave the first one.
    ASSERT_EQ(rows->size(), 1u);
    const PendingUpload& got = rows->front();
    EXPECT_EQ(got.OpID, c.kept ? "move-queued" : "move-plan");
    EXPECT_EQ(got.ClientOpID, c.kept ? "c-queued" : "c-move-plan");
    EXPECT_EQ(got.CreatedAt, c.kept ? 1500 : 5000);
    EXPECT_EQ(Status("upload:" + got.OpID), "queued");
    // Whichever row stands, it carries the new look at the file and plan.
    EXPECT_EQ(got.LocalHash, "h-edited");
    EXPECT_EQ(got.Size, 26);
    EXPECT_EQ(got.MoveFollowup, "upsert");
    EXPECT_EQ(got.State, "dirty");
    // In the backing-off case the queued row had 3 retries, a next attempt at 9000 and an error
    // text. None of it survives the refresh, although the ids do.
    EXPECT_EQ(got.RetryCount, 0);
    EXPECT_EQ(got.NextRetryAt, std::nullopt);
    EXPECT_EQ(got.Error, std::nullopt);
    EXPECT_EQ(got.UpdatedAt, 5000);
    EXPECT_EQ(got.Kind, "file");
    EXPECT_EQ(got.BaseEtag, again.BaseEtag);
    EXPECT_EQ(got.TargetMustNotExist, again.TargetMustNotExist);
    EXPECT_EQ(got.TargetBaseEtag, again.TargetBaseEtag);
  }
}

// A move that takes the place of its target's intent keeps when the upsert
// there, or one that intent took the place of itself, was queued: an
// attempt of that upsert may have left a write in the store that the
// ledger never recorded. Its own place in the queue stays the move's.
TEST_F(MoveSourceTest, PromoteToMoveKeepsTheEarlierUpsertTimeOfItsTarget) {
  struct Case {
    const char* name;
    const char* op;                  // of the intent queued at the target, if any
    std::optional<int64_t> carried;  // the earlier upsert time that intent kept
    std::optional<int64_t> want;
  };
  // An upsert at the target gives its own queue time of 1000 unless it already carries an earlier
  // one, so 700 wins over 1000. A delete gives nothing. A move passes on only what it carries,
  // 800, since its own 1000 is not the time of an upsert.
  const std::vector<Case> cases = {
      {"nothing queued at the target", nullptr, std::nullopt, std::nullopt},
      {"an upsert queued at the target", "upsert", std::nullopt, 1000},
      {"an upsert that took the place of an earlier one", "upsert", 700, 700},
      {"a delete of the target", "delete", std::nullopt, std::nullopt},
      {"a move onto the target that took the place of an upsert", "move", 800, 800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearIntents();
    PendingMoveSource s = Source("old", "f1");
    ASSERT_FALSE(dao().Put(s));
    if (c.op) {
      PendingUpload at_target = DeleteIntent(Source("new", "f2"), "at-target", 1000);
      at_target.Op = c.op;
      if (at_target.Op != "delete") at_target.State = "dirty";
      // Another source path makes this a different move from the one promoted below, so it is
      // replaced and not refreshed in place, and its carried time has to be handed over.
      if (at_target.Op == "move") at_target.FromLogicalPath = "elsewhere";
      at_target.CreatedAt = 1000;
      at_target.EarlierUpsertQueuedAt = c.carried;
      ASSERT_FALSE(uploads().Upsert(at_target));
    }
    ASSERT_FALSE(dao().PromoteToMove(s, Move(s, "new", 5000)));
    auto rows = uploads().ListByVolume("v");
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().OpID, "move-new");
    EXPECT_EQ(rows->front().CreatedAt, 5000);
    EXPECT_EQ(rows->front().EarlierUpsertQueuedAt, c.want);
  }
}

TEST_F(MoveSourceTest, PromoteToMoveLosesToExpiryAndFailedStepsRollBack) {
  PendingMoveSource s = Source("old", "f1", 1000);
  ASSERT_FALSE(dao().Put(s));
  PendingUpload del = DeleteIntent(s, "del-old", 1000);
  ASSERT_FALSE(uploads().Upsert(del));
  ASSERT_FALSE(uploads().Upsert(DeleteIntent(Source("x", "f9"), "del-x", 1000)));

  // Found at the very end of the window: too late.
  Error err = dao().PromoteToMove(s, Move(s, "new", s.ExpiresAt));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "dao: operation=move_source_missing_replaced_or_expired: dao: not found");
  EXPECT_TRUE(base::Is(err, ErrNotFound));
  const auto* mm = base::As<MoveMutationError>(err);
  // The step name is read from the typed error, while base::Is still finds ErrNotFound beneath it,
  // so a caller can report the step and recognise a lost race from one error.
  ASSERT_NE(mm, nullptr);
  EXPECT_EQ(mm->DiagnosticOperation(), "move_source_missing_replaced_or_expired");
  EXPECT_EQ(Held(), 1);
  EXPECT_EQ(Intents(), "del-old:delete:old del-x:delete:x");

  // A held source of another generation (replaced in between) loses too.
  PendingMoveSource stale = s;
  stale.Generation = "gen-stale";
  // 2000 lies well inside the window, so the generation alone makes this attempt fail.
  err = dao().PromoteToMove(stale, Move(s, "new", 2000));
  EXPECT_TRUE(base::Is(err, ErrNotFound));

  // The last step fails (op id already taken): the consumed source and the
  // discarded intents come back.
  PendingUpload clash = Move(s, "new", 2000);
  // The id is borrowed from the unrelated delete of "x" because that row is still there when the
  // move is inserted. The id of the source's own delete would cause no clash, as that intent is
  // discarded first.
  clash.OpID = "del-x";
  err = dao().PromoteToMove(s, clash);
  ASSERT_TRUE(err);
  EXPECT_EQ(base::As<MoveMutationError>(err)->DiagnosticOperation(), "move_enqueue_upload");
  // A failing step must not look like a lost race, or a caller would take the source for already
  // handled while it is still held.
  EXPECT_FALSE(base::Is(err, ErrNotFound));
  EXPECT_EQ(Held(), 1);
  EXPECT_EQ(Intents(), "del-old:delete:old del-x:delete:x");
  EXPECT_EQ(Status("upload:del-old"), "queued");
}

TEST_F(MoveSourceTest, ExpireToDeleteRules) {
  // The setup receives the source by reference and can change the ledger, the caller's copy, or
  // both; the copy is what goes to ExpireToDelete afterwards. The remaining fields describe the
  // result and the ledger after the call.
  struct Case {
    const char* name;
    std::function<void(PendingMoveSource&)> setup;
    bool written;
    std::string error;
    int64_t held;
    std::string intents;
    std::string index;
    int64_t created = 1000;  // queue position of the written delete
  };
  // Expiry moves the index row's own remote version, rv-idx, into the delete base and clears the
  // dirty base dbv. Local path and identity stay.
  const std::string clean = "clean|/root/a|f1|-|dbv";
  const std::string deleted = "deleted_local|/root/a|f1|rv-idx|-";
  // An active upsert makes the expiry fail with an error and the source stays held. A foreign
  // identity in the index consumes the source without a delete, because the path now belongs to
  // another file. A foreign generation changes nothing. A delete already queued is taken over
  // under the new op id and keeps its queue time of 5.
  const std::vector<Case> cases = {
      {"plain expiry", [](PendingMoveSource&) {}, true, "", 0, "new-del:delete:a", deleted},
      {"blocked by an upsert",
       [this](PendingMoveSource& s) {
         PendingUpload up = DeleteIntent(s, "up", 5);
         up.Op = "upsert";
         up.State = "dirty";
         ASSERT_FALSE(uploads().Upsert(up));
       },
       false, "expire move source blocked by active non-delete intent", 1, "up:upsert:a", clean},
      {"an existing delete takes the new op id",
       [this](PendingMoveSource& s) {
         PendingUpload old = DeleteIntent(s, "old-del", 5);
         old.RetryCount = 7;
         old.NextRetryAt = 99;
         old.Error = "e";
         old.CreatedAt = 5;
         ASSERT_FALSE(uploads().Upsert(old));
       },
       true, "", 0, "new-del:delete:a", deleted, 5},
      {"re-indexed with another identity",
       [this](PendingMoveSource&) {
         auto pool = sql();
         MustExec(pool, "UPDATE file_index SET platform_file_id = 'f2' WHERE logical_path = 'a'");
       },
       false, "", 0, "", "clean|/root/a|f2|-|dbv"},
      {"replaced by another hold",
       [](PendingMoveSource& s) { s.Generation = "gen-other"; }, false, "", 1, "", clean},
      {"window shortened by a repeated hold",
       [this](PendingMoveSource& s) {
         PendingMoveSource earlier = s;
         earlier.ExpiresAt -= 500;
         ASSERT_FALSE(dao().Put(earlier));
       },
       true, "", 0, "new-del:delete:a", deleted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = sql();
    // Cases can leave a held source, intents or a changed index row behind. A leftover source
    // would turn the next Put into a repeated hold that keeps the old window, so all four tables
    // are emptied.
    MustExec(pool, "DELETE FROM pending_uploads");
    MustExec(pool, "DELETE FROM sync_history");
    MustExec(pool, "DELETE FROM pending_move_sources");
    MustExec(pool, "DELETE FROM file_index");
    FileIndex f;
    f.VolumeID = "v";
    f.LogicalPath = "a";
    f.LocalPath = "/root/a";
    f.Kind = "file";
    f.PlatformFileID = "f1";
    // Differs on purpose from the held source's rv-a: the index row's delete base must come from
    // here, while the delete intent keeps the version of the source.
    f.RemoteVersionID = "rv-idx";
    f.DirtyBaseVersionID = "dbv";
    f.State = "clean";
    Index(f);
    PendingMoveSource s = Source("a", "f1", 1000);
    ASSERT_FALSE(dao().Put(s));
    c.setup(s);
    // The intent is built after the setup, so it follows the changes made to the copy. Its time of
    // 20000 lies past the window's end at 11000.
    auto r = dao().ExpireToDelete(s, DeleteIntent(s, "new-del", 20000));
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, c.written);
    }
    EXPECT_EQ(Held(), c.held);
    EXPECT_EQ(Intents(), c.intents);
    EXPECT_EQ(IndexRow("a"), c.index);
    if (c.written) {
      PendingUpload d = *uploads().Get("new-del");
      EXPECT_EQ(d.State, "deleted_local");
      // The queued delete of the takeover case had 7 retries, a next attempt at 99 and an error;
      // under its new op id it starts afresh.
      EXPECT_EQ(d.RetryCount, 0);
      EXPECT_EQ(d.NextRetryAt, std::nullopt);
      EXPECT_EQ(d.Error, std::nullopt);
      EXPECT_EQ(d.BaseVersionID, "rv-a");
      EXPECT_EQ(d.UpdatedAt, 20000);
      EXPECT_EQ(d.CreatedAt, c.created);
      EXPECT_EQ(Status("upload:new-del"), "queued");
      EXPECT_EQ(Status("upload:old-del"), "<none>");
    }
  }
}

TEST_F(MoveSourceTest, PromoteImplicitDirectory) {
  PendingMoveSource s = Source("d1", "fd", 1000, "directory");
  FileIndex target = Dir("d2", "fd", 50);

  // Shape checks come before any write.
  PendingMoveSource marked = s;
  marked.DirectoryMarker = true;
  // Nothing is held or indexed yet, so a shape check made after the consuming step would show up
  // here as a missing source. The three refusals are a source with a marker, a target equal to the
  // source path, and a target that is not a directory.
  EXPECT_EQ(dao().PromoteImplicitDirectory(marked, target, std::nullopt), ErrInvalidImplicitDirectoryMove);
  EXPECT_EQ(dao().PromoteImplicitDirectory(s, Dir("d1", "fd"), std::nullopt), ErrInvalidImplicitDirectoryMove);
  FileIndex file_target = target;
  file_target.Kind = "file";
  EXPECT_EQ(dao().PromoteImplicitDirectory(s, file_target, std::nullopt), ErrInvalidImplicitDirectoryMove);

  // No ledger row at the target: it is created, the source row removed.
  Index(Dir("d1", "fd"));
  ASSERT_FALSE(dao().Put(s));
  ASSERT_FALSE(dao().PromoteImplicitDirectory(s, target, std::nullopt));
  EXPECT_EQ(IndexRow("d1"), "<none>");
  EXPECT_EQ(IndexRow("d2"), "clean|/root/d2|fd|-|-");
  EXPECT_EQ(Held(), 0);
  // An implicit directory has no object of its own in the store, so its move must queue nothing
  // for upload.
  EXPECT_EQ(Intents(), "");

  // A row that appeared at the target meanwhile stops it and nothing changes.
  Index(Dir("d3", "fe"));
  PendingMoveSource s3 = Source("d3", "fe", 1000, "directory");
  ASSERT_FALSE(dao().Put(s3));
  // The row at d2 was created by the previous step. Passing no previous row claims that the target
  // is empty, and the ledger refutes that.
  Error err = dao().PromoteImplicitDirectory(s3, Dir("d2", "fe"), std::nullopt);
  EXPECT_EQ(err.text(), "dao: operation=implicit_target_appeared: implicit directory move target ledger appeared");
  EXPECT_TRUE(base::Is(err, ErrImplicitMoveTargetAppeared));
  EXPECT_EQ(Held(), 1);
  EXPECT_EQ(IndexRow("d3"), "clean|/root/d3|fe|-|-");

  // A clean previous row at the target takes the new identity in place.
  FileIndex previous = Dir("d4", "old-id", 7);
  Index(previous);
  // The target's local path differs from the previous row's in letter case, which shows that the
  // update takes the path along with the identity. The source s3 can be used again because the
  // refused attempt left it held.
  FileIndex t4 = Dir("d4", "fe", 60);
  t4.LocalPath = "/root/D4";
  ASSERT_FALSE(dao().PromoteImplicitDirectory(s3, t4, previous));
  EXPECT_EQ(IndexRow("d4"), "clean|/root/D4|fe|-|-");
  EXPECT_EQ(IndexRow("d3"), "<none>");
  EXPECT_EQ(Held(), 0);
}

TEST_F(MoveSourceTest, PromoteImplicitDirectoryRefusesChangedRows) {
  PendingMoveSource s = Source("d1", "fd", 1000, "directory");
  Index(Dir("d1", "fd"));
  ASSERT_FALSE(dao().Put(s));
  FileIndex previous = Dir("d2", "old", 7);
  Index(previous);

  // Only the caller's copy is changed, the row in the ledger stays clean: the check looks at the
  // previous row as passed in.
  FileIndex dirty = previous;
  dirty.State = "dirty";
  EXPECT_EQ(dao().PromoteImplicitDirectory(s, Dir("d2", "fd"), dirty), ErrImplicitMoveTargetNotClean);
  FileIndex conflicted = previous;
  conflicted.ConflictCopyPath = "/c";
  EXPECT_EQ(dao().PromoteImplicitDirectory(s, Dir("d2", "fd"), conflicted), ErrImplicitMoveTargetNotClean);

  // The previous row changed after it was read.
  FileIndex read_earlier = previous;
  // The stored row has UpdatedAt 7, so a copy saying 6 no longer describes it. The replacement
  // must match the row as it was read, or it would overwrite a change made in between.
  read_earlier.UpdatedAt = 6;
  Error err = dao().PromoteImplicitDirectory(s, Dir("d2", "fd"), read_earlier);
  EXPECT_EQ(base::As<MoveMutationError>(err)->DiagnosticOperation(), "implicit_target_replaced");
  EXPECT_TRUE(base::Is(err, ErrNotFound));

  // The source's ledger row now carries another identity: rolled back whole.
  auto pool = sql();
  MustExec(pool, "UPDATE file_index SET platform_file_id = 'other' WHERE logical_path = 'd1'");
  err = dao().PromoteImplicitDirectory(s, Dir("d2", "fd"), previous);
  EXPECT_EQ(base::As<MoveMutationError>(err)->DiagnosticOperation(), "implicit_source_index_replaced");
  EXPECT_TRUE(base::Is(err, ErrNotFound));
  // The target row has its old identity and the source is held again, so a mismatch at the source
  // undoes the target's part of the move too.
  EXPECT_EQ(IndexRow("d2"), "clean|/root/d2|old|-|-");
  EXPECT_EQ(Held(), 1);

  // Without a ledger row at the source at all, the move still goes through.
  MustExec(pool, "DELETE FROM file_index WHERE logical_path = 'd1'");
  // The same previous row is still accepted, which also shows that the refused attempts left the
  // target unchanged. A source row that is absent is tolerated; one with another identity is not.
  ASSERT_FALSE(dao().PromoteImplicitDirectory(s, Dir("d2", "fd"), previous));
  EXPECT_EQ(IndexRow("d2"), "clean|/root/d2|fd|-|-");
}

TEST_F(MoveSourceTest, ExpireImplicitDirectory) {
  PendingMoveSource marked = Source("m", "fm", 1000, "directory");
  marked.DirectoryMarker = true;
  ASSERT_FALSE(dao().Put(marked));
  // A directory with a marker has a remote object that needs a real delete, so the call answers
  // with an error, not with false, and keeps the source held.
  auto r = dao().ExpireImplicitDirectory(marked);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "dao: not an implicit directory source m");
  EXPECT_EQ(Held(), 1);

  PendingMoveSource s = Source("d", "fd", 1000, "directory");
  FileIndex row = Dir("d", "fd");
  row.State = "dirty";  // removed whatever its state
  Index(row);
  ASSERT_FALSE(dao().Put(s));
  PendingMoveSource stale = s;
  stale.Generation = "other";
  // A lost race is an ordinary false here, and the index row must stay, since it may belong to
  // whoever holds the source now.
  EXPECT_FALSE(*dao().ExpireImplicitDirectory(stale));
  EXPECT_NE(IndexRow("d"), "<none>");
  EXPECT_TRUE(*dao().ExpireImplicitDirectory(s));
  EXPECT_EQ(IndexRow("d"), "<none>");
  EXPECT_EQ(Held(), 1);  // the marked one

  // A ledger row that meanwhile carries a directory marker is not the
  // implicit directory's: the source goes, the row stays.
  PendingMoveSource e = Source("e", "fe", 1000, "directory");
  FileIndex marked_row = Dir("e", "fe");
  marked_row.DirectoryMarker = true;
  Index(marked_row);
  ASSERT_FALSE(dao().Put(e));
  // True reports that the source was consumed, not that an index row was removed.
  EXPECT_TRUE(*dao().ExpireImplicitDirectory(e));
  EXPECT_EQ(IndexRow("e"), "clean|/root/e|fe|-|-");
  EXPECT_EQ(Held(), 1);
}

}  // namespace
}  // namespace orveldrive::dao
