// The detector's other operations and contracts: every field of the
// intents, the hooks, stores without optional capabilities, and the
// questions the detect stage asks besides Inspect.

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "orvel-drive/client/core/detector/detector_test_util.h"
#include "orvel-drive/client/core/detector/internal.h"

namespace orveldrive::detector {
namespace {

using testutil::DetectorTest;
using testutil::kT0;
using testutil::Row;
namespace fs = std::filesystem;

// Every field of an intent, one per line, in column order.
std::string Fields(const model::PendingUpload& u) {
  // Renders an optional field so that absence and an empty value stay apart: no value gives null,
  // an empty string gives two quote marks, and a number gives its digits. The choice must be made
  // with if constexpr, because std::to_string has no overload for a string and an ordinary if
  // would have to compile both branches.
  auto opt = [](const auto& v) -> std::string {
    if (!v) return "null";
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) {
      return "\"" + *v + "\"";
    } else {
      return std::to_string(*v);
    }
  };
  // Required strings are printed bare and optional ones in quotes, so the expected texts below
  // must follow the same split. TargetMustNotExist goes through std::to_string and comes out as 1
  // or 0. The whole intent is compared as a single string, so a value that lands in the wrong
  // column shows up as readily as a missing one.
  return "OpID=" + u.OpID + "\nClientOpID=" + u.ClientOpID + "\nVolumeID=" + u.VolumeID + "\nOp=" + u.Op +
         "\nKind=" + u.Kind + "\nLogicalPath=" + u.LogicalPath + "\nFromLogicalPath=" + opt(u.FromLogicalPath) +
         "\nBaseVersionID=" + opt(u.BaseVersionID) + "\nBaseEtag=" + opt(u.BaseEtag) +
         "\nTargetBaseEtag=" + opt(u.TargetBaseEtag) + "\nTargetPlatformFileID=" + opt(u.TargetPlatformFileID) +
         "\nTargetMustNotExist=" + std::to_string(u.TargetMustNotExist) + "\nMoveFollowup=" + opt(u.MoveFollowup) +
         "\nLocalPlatformFileID=" + opt(u.LocalPlatformFileID) + "\nLocalHash=" + opt(u.LocalHash) +
         "\nSize=" + opt(u.Size) + "\nLocalMtimeNS=" + opt(u.LocalMtimeNS) +
         "\nPlatformVolumeID=" + opt(u.PlatformVolumeID) + "\nPlatformFileID=" + opt(u.PlatformFileID) +
         "\nUploadFingerprint=" + opt(u.UploadFingerprint) +
         "\nUploadedZorbVersionID=" + opt(u.UploadedZorbVersionID) + "\nState=" + u.State +
         "\nRetryCount=" + std::to_string(u.RetryCount) + "\nNextRetryAt=" + opt(u.NextRetryAt) +
         "\nError=" + opt(u.Error) + "\nCreatedAt=" + std::to_string(u.CreatedAt) +
         "\nUpdatedAt=" + std::to_string(u.UpdatedAt);
}

// Adds predictable identifiers to the base fixture, along with small readers whose results can be
// pasted straight into the text that Fields builds.
class OperationsTest : public DetectorTest {
 protected:
  // Swaps in a generator that numbers its identifiers id-1, id-2 and so on, then rebuilds, since
  // the detector works with the generator it was constructed with. The count starts afresh here,
  // so call this before the first Inspect whose ids matter.
  void UseSeqIDs() {
    ids_ = std::make_unique<testutil::SeqIDs>();
    Build();
  }
  // The one queued intent.
  model::PendingUpload Intent() {
    // Reads the queue back from the database rather than from the detector. The size check also
    // proves that an earlier intent was replaced or removed, so a test with several steps has to
    // clear the queue between them. An empty queue yields a default intent, which lets the
    // caller's comparison fail instead of calling front() on an empty vector.
    auto all = dao::PendingUploadDAO(*db_).ListByVolume(testutil::kVolume);
    EXPECT_TRUE(all.ok());
    EXPECT_EQ(all->size(), 1u);
    return all->empty() ? model::PendingUpload{} : all->front();
  }
  // Id and Mtime look at the file as it is on disk at the moment of the call. Once a file is to be
  // renamed or removed, its identity has to be fetched beforehand, as old_id, a_id and b_id are
  // below.
  std::string Id(const std::string& rel) { return Probe(rel).PlatformFileID; }
  std::string Mtime(const std::string& rel) { return std::to_string(Probe(rel).MtimeNs); }
  // The quote marks match the way Fields prints an optional string.
  static std::string Sha(const std::string& s) { return "\"" + base::Sha256Hex(s) + "\""; }
};

// The intent field table, column by column, for each op.
TEST_F(OperationsTest, IntentFieldsOfEachOp) {
  // The steps of this test share one id sequence, so their order is part of the expected text.
  // Each queued intent takes two ids, OpID first: the create takes id-1 and id-2, the oversized
  // file id-3 and id-4, the delete id-5 and id-6. One more id is drawn before the move's own pair,
  // which is therefore id-8 and id-9. Adding or reordering a step shifts all later numbers.
  UseSeqIDs();
  const std::string now = std::to_string(kT0);

  // created
  Write("new.txt", "hello");
  ASSERT_EQ(Inspect("new.txt").kind, ChangeKind::kCreated);
  // With no ledger row for the path there is no base version or etag to build on, and
  // TargetMustNotExist is 1.
  EXPECT_EQ(Fields(Intent()),
            "OpID=id-1\nClientOpID=id-2\nVolumeID=vol\nOp=upsert\nKind=file\nLogicalPath=new.txt\n"
            "FromLogicalPath=null\nBaseVersionID=null\nBaseEtag=null\nTargetBaseEtag=null\n"
            "TargetPlatformFileID=null\nTargetMustNotExist=1\nMoveFollowup=null\nLocalPlatformFileID=null\n"
            "LocalHash=" + Sha("hello") + "\nSize=5\nLocalMtimeNS=" + Mtime("new.txt") +
                "\nPlatformVolumeID=null\nPlatformFileID=\"" + Id("new.txt") +
                "\"\nUploadFingerprint=null\nUploadedZorbVersionID=null\nState=dirty\nRetryCount=0\n"
                "NextRetryAt=null\nError=null\nCreatedAt=" + now + "\nUpdatedAt=" + now);
  // Inspecting the vanished path withdraws its queued upsert: the ledger has no row for it, so
  // there is nothing to delete remotely either. That leaves the queue empty for the next step's
  // Intent().
  Remove("new.txt");
  ASSERT_EQ(Inspect("new.txt").kind, ChangeKind::kUnchanged);  // the stale upsert goes

  // too large, over a known row: base and platform volume from the row
  SetLimit(4);
  // "hell" is 4 bytes and sits exactly at the limit, while "hello" is 5 and one byte over. The row
  // is indexed from the smaller content, which gives the oversized intent a base to carry.
  Write("big.txt", "hell");
  Index("big.txt");
  Write("big.txt", "hello");
  ASSERT_EQ(Inspect("big.txt").kind, ChangeKind::kTooLarge);
  // Size and mtime are recorded for an oversized file but LocalHash stays null. The state
  // file_too_large, not a different Op, sets this intent apart from an ordinary upsert.
  EXPECT_EQ(Fields(Intent()),
            "OpID=id-3\nClientOpID=id-4\nVolumeID=vol\nOp=upsert\nKind=file\nLogicalPath=big.txt\n"
            "FromLogicalPath=null\nBaseVersionID=\"v:big.txt\"\nBaseEtag=\"e:big.txt\"\nTargetBaseEtag=null\n"
            "TargetPlatformFileID=null\nTargetMustNotExist=0\nMoveFollowup=null\nLocalPlatformFileID=null\n"
            "LocalHash=null\nSize=5\nLocalMtimeNS=" + Mtime("big.txt") +
                "\nPlatformVolumeID=\"pv\"\nPlatformFileID=\"" + Id("big.txt") +
                "\"\nUploadFingerprint=null\nUploadedZorbVersionID=null\nState=file_too_large\nRetryCount=0\n"
                "NextRetryAt=null\nError=null\nCreatedAt=" + now + "\nUpdatedAt=" + now);
  // Empties the queue for the next step. The call returns an error object that is true on failure,
  // so ASSERT_FALSE means the deletion succeeded.
  ASSERT_FALSE(uploads_->DeleteByLogicalPath(testutil::kVolume, "big.txt"));
  // Without this the later contents, such as "two two" with 7 bytes, would also be over the limit
  // of 4.
  SetLimit(kDefaultMaxUploadFileSizeBytes);

  // delete: only the row's base and identity
  Write("old.txt", "bye");
  // The dirty state matters. A vanished file with a clean row is held as a possible move source
  // and queues nothing at first, as the hook test below shows, whereas this row's delete is queued
  // straight away and can be compared.
  Index("old.txt", {.state = "dirty"});
  std::string old_id = Id("old.txt");
  // Moved out of the volume rather than removed: its row keeps the
  // identity, and ext4 would give a freed inode to the next file at once.
  fs::rename(Local("old.txt"), dir_.path() + "/old.txt");
  ASSERT_EQ(Inspect("old.txt").kind, ChangeKind::kDeleted);
  // The file is gone, so size, hash and mtime are null, and the identity has to come from the
  // ledger row instead of a probe.
  EXPECT_EQ(Fields(Intent()),
            "OpID=id-5\nClientOpID=id-6\nVolumeID=vol\nOp=delete\nKind=file\nLogicalPath=old.txt\n"
            "FromLogicalPath=null\nBaseVersionID=\"v:old.txt\"\nBaseEtag=\"e:old.txt\"\nTargetBaseEtag=null\n"
            "TargetPlatformFileID=null\nTargetMustNotExist=0\nMoveFollowup=null\nLocalPlatformFileID=null\n"
            "LocalHash=null\nSize=null\nLocalMtimeNS=null\nPlatformVolumeID=\"pv\"\nPlatformFileID=\"" + old_id +
                "\"\nUploadFingerprint=null\nUploadedZorbVersionID=null\nState=deleted_local\nRetryCount=0\n"
                "NextRetryAt=null\nError=null\nCreatedAt=" + now + "\nUpdatedAt=" + now);
  ASSERT_FALSE(uploads_->DeleteByLogicalPath(testutil::kVolume, "old.txt"));

  // move onto a known clean file, with an edit
  Write("a.txt", "one");
  Index("a.txt");
  Write("b.txt", "two two");
  Index("b.txt");
  // Both identities are read before the rename. Afterwards b.txt answers with the identity that
  // a.txt had, and the one it replaced could no longer be probed.
  std::string a_id = Id("a.txt"), b_id = Id("b.txt");
  Rename("a.txt", "b.txt");
  Write("b.txt", "three");
  ASSERT_EQ(Inspect("b.txt").kind, ChangeKind::kMoved);
  // Two bases meet in this intent. BaseVersionID and BaseEtag describe the source a.txt, while
  // TargetBaseEtag and TargetPlatformFileID describe the b.txt that was overwritten. Since that
  // target is known, TargetMustNotExist is 0. The content changed from "one" to "three", hence the
  // upsert follow-up and the hash and size of the new content.
  EXPECT_EQ(Fields(Intent()),
            "OpID=id-8\nClientOpID=id-9\nVolumeID=vol\nOp=move\nKind=file\nLogicalPath=b.txt\n"
            "FromLogicalPath=\"a.txt\"\nBaseVersionID=\"v:a.txt\"\nBaseEtag=\"e:a.txt\"\n"
            "TargetBaseEtag=\"e:b.txt\"\nTargetPlatformFileID=\"" + b_id +
                "\"\nTargetMustNotExist=0\nMoveFollowup=\"upsert\"\nLocalPlatformFileID=\"" + a_id +
                "\"\nLocalHash=" + Sha("three") + "\nSize=5\nLocalMtimeNS=" + Mtime("b.txt") +
                "\nPlatformVolumeID=\"pv\"\nPlatformFileID=\"" + a_id +
                "\"\nUploadFingerprint=null\nUploadedZorbVersionID=null\nState=dirty\nRetryCount=0\n"
                "NextRetryAt=null\nError=null\nCreatedAt=" + now + "\nUpdatedAt=" + now);
}

// A move still queued when its target is looked at again (the core was
// killed while the store made the move's copy, and the file was edited
// before the restart's scan): the pairing finds the same source and the
// queued move keeps its op ids, under which the store recorded that copy,
// and takes the file's new content as its follow-up. A pairing with
// another target is another move, with ids of its own.
TEST_F(OperationsTest, AQueuedMoveSeenAgainKeepsItsOpIds) {
  UseSeqIDs();
  Write("notes.txt", "the notes");
  Index("notes.txt");
  Rename("notes.txt", "plan.txt");
  ASSERT_EQ(Inspect("plan.txt").kind, ChangeKind::kMoved);
  // Kept as a copy, because the next Inspect rewrites the queued intent that it is compared with.
  const model::PendingUpload first = Intent();
  ASSERT_EQ(first.Op, "move");

  // Appending edits the file in place, so it keeps the platform identity by which the move is
  // paired. The stream is a temporary that closes at the end of the statement, which puts the
  // bytes on disk before Inspect reads them.
  std::ofstream(Local("plan.txt"), std::ios::app) << ", edited in place";
  // The later clock value separates the two timestamps: CreatedAt must stay at kT0 while UpdatedAt
  // advances by 5000.
  ASSERT_EQ(Inspect("plan.txt", kT0 + 5000).kind, ChangeKind::kMoved);
  model::PendingUpload again = Intent();
  EXPECT_EQ(again.OpID, first.OpID);
  EXPECT_EQ(again.ClientOpID, first.ClientOpID);
  EXPECT_EQ(again.CreatedAt, kT0);
  EXPECT_EQ(again.UpdatedAt, kT0 + 5000);
  EXPECT_EQ(again.LogicalPath, "plan.txt");
  EXPECT_EQ(again.FromLogicalPath, "notes.txt");
  EXPECT_EQ(again.MoveFollowup, "upsert");
  EXPECT_EQ(again.LocalHash, base::Sha256Hex("the notes, edited in place"));
  // "the notes" is 9 bytes and ", edited in place" adds 17, which makes 26.
  EXPECT_EQ(again.Size, 26);
  EXPECT_TRUE(again.TargetMustNotExist);

  // The ledger still knows this file as notes.txt, so the second rename pairs with the original
  // source and not with plan.txt. Intent() expects one row, which also shows that the move to
  // plan.txt has left the queue.
  Rename("plan.txt", "final.txt");
  ASSERT_EQ(Inspect("final.txt", kT0 + 6000).kind, ChangeKind::kMoved);
  const model::PendingUpload elsewhere = Intent();
  EXPECT_EQ(elsewhere.LogicalPath, "final.txt");
  EXPECT_EQ(elsewhere.FromLogicalPath, "notes.txt");
  EXPECT_NE(elsewhere.OpID, first.OpID);
  EXPECT_NE(elsewhere.ClientOpID, first.ClientOpID);
}

// The hook follows the queue and not the kind that Inspect returns. An unchanged file does not
// count, and neither does a deletion that is merely held as a move source. The rename therefore
// counts once, when its new path is inspected.
TEST_F(OperationsTest, UploadEnqueuedHookCountsIntentsThatReachTheQueue) {
  Write("a.txt", "hello");
  Index("a.txt");
  Write("c.txt", "new");
  EXPECT_EQ(Inspect("a.txt").kind, ChangeKind::kUnchanged);
  EXPECT_EQ(enqueued_, 0);
  EXPECT_EQ(Inspect("c.txt").kind, ChangeKind::kCreated);
  EXPECT_EQ(enqueued_, 1);
  Rename("a.txt", "b.txt");
  EXPECT_EQ(Inspect("a.txt").kind, ChangeKind::kDeleted);  // held, nothing queued
  EXPECT_EQ(enqueued_, 1);
  EXPECT_EQ(Inspect("b.txt", kT0 + 1).kind, ChangeKind::kMoved);
  EXPECT_EQ(enqueued_, 2);
}

TEST_F(OperationsTest, WithoutAMoveStoreAVanishedFileIsDeletedAtOnce) {
  // With no move store there is nowhere to hold the vanished a.txt while waiting for a new path to
  // claim its identity. Its clean row turns into a delete immediately, and b.txt is then a plain
  // create although it is the same file.
  Build(/*with_moves=*/false);
  Write("a.txt", "hello");
  Index("a.txt");
  Rename("a.txt", "b.txt");
  EXPECT_EQ(Inspect("a.txt").kind, ChangeKind::kDeleted);
  EXPECT_EQ(Inspect("b.txt").kind, ChangeKind::kCreated);
  EXPECT_EQ(Uploads(), (std::vector<std::string>{
                           "delete file a.txt state=deleted_local tmne=0 fu=- hash=null size=null",
                           "upsert file b.txt state=dirty tmne=1 fu=- hash=sha(hello) size=5"}));
  EXPECT_TRUE(Sources().empty());
}

// A folder the store holds only through its entries goes there with the
// last of them; one that stays here empty gets a marker of its own.
TEST_F(OperationsTest, AFolderEmptiedByALocalChangeGetsItsOwnMarker) {
  const std::string marker = "upsert directory d state=dirty tmne=1 fu=- hash=\"\"";
  const std::string move = "move file b.txt from=d/a.txt state=dirty tmne=1 fu=- hash=sha(one) size=3";
  // One change made inside folder d, and what must be queued once a single path has been
  // inspected. When folder_indexed is false the folder value is unused.
  struct Case {
    const char* name;
    std::function<void()> change;  // on d/a.txt, indexed in d
    const char* inspected;
    Row folder;
    bool folder_indexed;
    std::vector<std::string> uploads;
  };
  // The changes are stored as functions because they may run only after the loop has rebuilt
  // d/a.txt and its rows. A deleted d/a.txt adds no delete to the expected uploads: its row is
  // clean, so the deletion is held as a possible move source.
  const std::vector<Case> cases = {
      {"its last file deleted", [&] { Remove("d/a.txt"); }, "d/a.txt", {}, true, {marker}},
      {"its last file deleted, the folder unknown to the ledger", [&] { Remove("d/a.txt"); }, "d/a.txt", {}, false,
       {marker}},
      {"its last file moved out", [&] { Rename("d/a.txt", "b.txt"); }, "b.txt", {}, true, {move, marker}},
      {"its only file, never stored, moved out", [&] {
         // d/new.txt is written but not indexed, and its old path is the one inspected. The ledger
         // has nothing to say about that path, yet the folder it left is empty and still has to
         // get its marker.
         Write("d/new.txt", "new");
         Remove("d/a.txt");
         Rename("d/new.txt", "c.txt");
       },
       "d/new.txt", {}, false, {marker}},
      {"a folder with its own marker", [&] { Remove("d/a.txt"); }, "d/a.txt", {.marker = true}, true, {}},
      {"another file left in it", [&] {
         // d/c.txt is on disk without a ledger row. It still keeps the folder from being empty, so
         // no marker is expected.
         Write("d/c.txt", "two");
         Remove("d/a.txt");
       },
       "d/a.txt", {}, true, {}},
      {"the folder removed with it", [&] { Remove("d"); }, "d/a.txt", {}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder and empty tables. A leftover b.txt, queued marker or
    // held source from the previous case would change what the next one pairs or queues.
    Remove("d");
    Remove("b.txt");
    {
      auto pool = db_->SQL();
      store::testutil::MustExec(pool, "DELETE FROM file_index", {});
      store::testutil::MustExec(pool, "DELETE FROM pending_uploads", {});
      store::testutil::MustExec(pool, "DELETE FROM pending_move_sources", {});
    }
    Write("d/a.txt", "one");
    if (c.folder_indexed) Index("d", c.folder);
    Index("d/a.txt");
    c.change();
    // One path is inspected per case, so the marker for d has to come from that same step and not
    // from a later scan of the folder.
    InspectResult r = Inspect(c.inspected);
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(Uploads(), c.uploads);
  }
}

TEST_F(OperationsTest, AFolderLeftEmptyByAFolderWithoutMarkerMovingOutGetsItsOwnMarker) {
  Write("d/sub/x.txt", "one");
  Index("d");
  Index("d/sub");
  Index("d/sub/x.txt");
  // d/sub takes its one file along, so d is left with nothing in it. Neither folder was indexed
  // with a marker.
  Rename("d/sub", "e");
  InspectResult r = Inspect("e");
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.kind, ChangeKind::kMoved);
  // The result is kMoved, yet no move intent is queued for the folder itself. The marker for d is
  // the one upload this step leaves behind.
  EXPECT_EQ(Uploads(), (std::vector<std::string>{"upsert directory d state=dirty tmne=1 fu=- hash=\"\""}));
}

TEST_F(OperationsTest, AMarkerQueuedForAnEmptiedFolderGoesWithTheFolder) {
  Write("d/a.txt", "one");
  Index("d");
  Index("d/a.txt");
  Remove("d/a.txt");
  // This first step queues the marker for d and holds d/a.txt as a move source.
  ASSERT_EQ(Inspect("d/a.txt").kind, ChangeKind::kDeleted);
  ASSERT_EQ(Uploads().size(), 1u);
  // With the folder itself gone, its queued marker would create something that no longer exists
  // here. Inspecting d has to take it out of the queue again.
  Remove("d");
  EXPECT_EQ(Inspect("d").kind, ChangeKind::kDeleted);
  EXPECT_TRUE(Uploads().empty());
  EXPECT_EQ(Sources().size(), 2u);  // both held as possible move sources
}

TEST_F(OperationsTest, PathsOutsideTheVolumeAreLeftAlone) {
  // The file really exists, so the unchanged result below cannot be put down to a missing file.
  Write(".orvel-drive/tmp/x", "state");
  // The volume root itself, a path in the .orvel-drive directory below it, and a path beside the
  // root. The scan keeps its ordinary logical path x, so the decision has to rest on LocalPath.
  for (const std::string& local : {root_, root_ + "/.orvel-drive/tmp/x", dir_.path() + "/elsewhere"}) {
    auto scan = Scan("x");
    scan.LocalPath = local;
    InspectResult r = det_->Inspect(scan, kT0);
    EXPECT_EQ(r.kind, ChangeKind::kUnchanged) << local;
    EXPECT_FALSE(r.err) << local;
  }
  // A count of zero shows that these paths are turned away by name, before the disk is asked about
  // them.
  EXPECT_EQ(probe_->stats, 0);
  EXPECT_TRUE(Uploads().empty());
}

TEST_F(OperationsTest, AnEmptyIdentifierFailsTheStepInsteadOfWritingIt) {
  auto ids = std::make_unique<testutil::SeqIDs>();
  // Makes the generator hand out empty identifiers. The two halves below reach the two places that
  // need one: queueing an intent for a new file, and holding a vanished clean file as a move
  // source. Each must fail under its own operation name and leave its table empty.
  ids->empty = true;
  ids_ = std::move(ids);
  Build();
  Write("a.txt", "hello");
  InspectResult r = Inspect("a.txt");
  EXPECT_EQ(FailureDiagnostic(r.err), "operation=enqueue_upload error_kind=other");
  Write("b.txt", "bye");
  Index("b.txt");
  Remove("b.txt");
  r = Inspect("b.txt");
  EXPECT_EQ(FailureDiagnostic(r.err), "operation=stage_deleted_move_source error_kind=other");
  EXPECT_TRUE(Uploads().empty());
  EXPECT_TRUE(Sources().empty());
}

// --- the move source's lock ---------------------------------------------------

class MoveLockTest : public OperationsTest {
 protected:
  // Leaves each test with a.txt held as a move source and the same file waiting at b.txt, so that
  // inspecting b.txt is the step that needs the lock. The rename has to come before the Inspect,
  // which must find a.txt missing. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    OperationsTest::SetUp();
    Write("a.txt", "hello");
    Index("a.txt");
    Rename("a.txt", "b.txt");
    ASSERT_EQ(Inspect("a.txt").kind, ChangeKind::kDeleted);  // held
  }
};

TEST_F(MoveLockTest, TheMoveRunsUnderTheSourcesLock) {
  std::vector<std::string> locked;
  // The hook receives the source's logical path and the work to do under its lock. It must run the
  // work itself and return both that the lock was obtained and the work's error.
  det_->WithMoveSourceLock([&](const std::string& p, const std::function<base::Error()>& work) {
    locked.push_back(p);
    return LockAttempt{true, work()};
  });
  EXPECT_EQ(Inspect("b.txt", kT0 + 1).kind, ChangeKind::kMoved);
  EXPECT_EQ(locked, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(Uploads(), std::vector<std::string>{"move file b.txt from=a.txt state=dirty tmne=1 fu=- hash=sha(hello) size=5"});
}

TEST_F(MoveLockTest, ABusySourcePathDefers) {
  // A default LockAttempt reports that the lock was not obtained, and the work is not run. The
  // move must then be put off and not downgraded to a create, and the held source must survive so
  // that a later attempt can still pair.
  det_->WithMoveSourceLock([](const std::string&, const std::function<base::Error()>&) { return LockAttempt{}; });
  InspectResult r = Inspect("b.txt", kT0 + 1);
  EXPECT_EQ(r.kind, ChangeKind::kDeferred);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(Uploads().empty());
  EXPECT_EQ(Sources().size(), 1u);
}

TEST_F(MoveLockTest, ASourceGoneOrReplacedUnderTheLockDefers) {
  // Gone: expired into a delete between the look-up and the lock.
  det_->WithMoveSourceLock([&](const std::string&, const std::function<base::Error()>& work) {
    auto pool = db_->SQL();
    testutil::MustExec(pool, "DELETE FROM pending_move_sources");
    testutil::MustExec(pool, "UPDATE file_index SET state = 'deleted_local'");
    return LockAttempt{true, work()};
  });
  InspectResult r = Inspect("b.txt", kT0 + 1);
  EXPECT_EQ(r.kind, ChangeKind::kDeferred);
  EXPECT_FALSE(r.err);

  // Replaced: the identity is now held for another path.
  auto pool = db_->SQL();
  // The first half emptied the held sources and marked the row deleted_local. Making it clean
  // again lets the next Inspect hold a.txt anew.
  testutil::MustExec(pool, "UPDATE file_index SET state = 'clean'");
  ASSERT_EQ(Inspect("a.txt").kind, ChangeKind::kDeleted);
  // The identity still matches, but its path is now z.txt while the lock was taken for a.txt.
  // Going ahead would move a path that this lock does not cover, so the step defers.
  det_->WithMoveSourceLock([&](const std::string&, const std::function<base::Error()>& work) {
    auto pool = db_->SQL();
    testutil::MustExec(pool, "UPDATE pending_move_sources SET logical_path = 'z.txt'");
    return LockAttempt{true, work()};
  });
  r = Inspect("b.txt", kT0 + 2);
  EXPECT_EQ(r.kind, ChangeKind::kDeferred);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(Uploads().empty());
}

// --- stores and probes without optional capabilities --------------------------

// The file index without any optional capability.
class PlainIndex final : public FileIndexStore {
 public:
  // Implements the base interface and nothing more, forwarding its three calls unchanged, so a
  // detector built on it has to manage without the additional look-ups the wrapped index offers.
  explicit PlainIndex(FileIndexStore& inner) : inner_(inner) {}
  base::Error Delete(std::string_view v, std::string_view p) override { return inner_.Delete(v, p); }
  base::Result<model::FileIndex> Get(std::string_view v, std::string_view p) override { return inner_.Get(v, p); }
  base::Error MarkDirty(std::string_view v, std::string_view p, std::string_view s, std::string_view b,
                        int64_t now) override {
    return inner_.MarkDirty(v, p, s, b, now);
  }

 private:
  // Borrowed and not owned: the wrapped store has to outlive this object.
  FileIndexStore& inner_;
};

// The move store without implicit directory moves.
class PlainMoves final : public MoveSourceStore {
 public:
  // Holding, finding and promoting sources still work through the wrapped store. What is left out
  // is the ability to move a directory's rows within the ledger.
  explicit PlainMoves(MoveSourceStore& inner) : inner_(inner) {}
  base::Result<model::PendingMoveSource> FindByPlatformFileID(std::string_view v, std::string_view id) override {
    return inner_.FindByPlatformFileID(v, id);
  }
  base::Error PromoteToMove(const model::PendingMoveSource& s, const model::PendingUpload& m) override {
    return inner_.PromoteToMove(s, m);
  }
  base::Error Put(const model::PendingMoveSource& s) override { return inner_.Put(s); }

 private:
  MoveSourceStore& inner_;
};

TEST_F(OperationsTest, WithoutIdentityLookupOnlyHeldSourcesPair) {
  PlainIndex plain(*index_);
  // The detector is constructed directly here so that it receives the reduced index in place of
  // the fixture's own.
  det_ = Detector::NewWithMoves(testutil::kVolume, *probe_, plain, *uploads_, *moves_, *paths_, applies_.get(), *ids_,
                                &policy_);
  Write("a.txt", "hello");
  Index("a.txt");
  Write("c.txt", "other file");
  Index("c.txt");
  Rename("a.txt", "b.txt");
  Rename("c.txt", "d.txt");
  // The order of inspection decides both results. b.txt is looked at before anything holds a.txt,
  // and finding its identity in the file index would take the missing look-up, so it counts as
  // new. c.txt is inspected first and is held, so d.txt can pair with it through the move store.
  EXPECT_EQ(Inspect("b.txt").kind, ChangeKind::kCreated);  // new path first: no ledger look-up
  EXPECT_EQ(Inspect("c.txt").kind, ChangeKind::kDeleted);
  EXPECT_EQ(Inspect("d.txt", kT0 + 1).kind, ChangeKind::kMoved);  // old path first: paired in the window
}

TEST_F(OperationsTest, WithoutExactCaseProbeAnOldPathThatAnswersStatIsNoSource) {
  probe_ = std::make_unique<testutil::ProbeFS>();
  // Makes stat ignore letter case. After the rename, Report.txt still answers because report.txt
  // exists, and this probe cannot say which spelling is on disk. The detector must not conclude
  // that the source is gone, so the file is treated as created.
  probe_->fold_case = true;
  Build();
  Write("Report.txt", "hello");
  Index("Report.txt");
  Rename("Report.txt", "report.txt");
  Write("a.txt", "a");
  Index("a.txt");
  Rename("a.txt", "b.txt");
  EXPECT_EQ(Inspect("report.txt").kind, ChangeKind::kCreated);
  EXPECT_EQ(Inspect("b.txt").kind, ChangeKind::kMoved);  // a missing old path needs no exact-case answer
}

TEST_F(OperationsTest, ImplicitDirectoryMoveFailuresDefer) {
  // A move store that cannot move ledger rows.
  PlainMoves plain(*moves_);
  det_ = Detector::NewWithMoves(testutil::kVolume, *probe_, *index_, *uploads_, plain, *paths_, applies_.get(), *ids_,
                                &policy_);
  Mkdir("d");
  Index("d");
  // The directory was indexed without a marker, so its move has to be carried out on ledger rows,
  // which PlainMoves cannot do. Deferring keeps the change open for another attempt.
  Rename("d", "e");
  InspectResult r = Inspect("e");
  EXPECT_EQ(r.kind, ChangeKind::kDeferred);
  EXPECT_EQ(FailureDiagnostic(r.err),
            "operation=promote_implicit_directory source_staged_before_attempt=false source_directory=true "
            "source_marker=false target_indexed=false target_directory=false target_clean=false target_marker=false "
            "error_kind=other");
  // The diagnostic reduces the cause to error_kind=other. The text after the last colon is the
  // innermost message, which tells this failure from others of the same kind.
  EXPECT_EQ(r.err.text().substr(r.err.text().rfind(": ")), ": move store cannot migrate implicit directory");

  // A clean file row where the directory went.
  Build();
  // f is indexed as a file and then removed from disk, because a directory cannot be renamed onto
  // an existing file. Its clean row stays, and the directory, still recorded as d, arrives at a
  // path that the ledger holds as a file.
  Write("f", "file");
  Index("f");
  Remove("f");
  Rename("e", "f");
  r = Inspect("f");
  EXPECT_EQ(r.kind, ChangeKind::kDeferred);
  EXPECT_EQ(FailureDiagnostic(r.err),
            "operation=validate_implicit_directory_target source_staged_before_attempt=false source_directory=true "
            "source_marker=false target_indexed=true target_directory=false target_clean=true target_marker=false "
            "error_kind=other");
  EXPECT_TRUE(Uploads().empty());
  // Both failed attempts must leave the ledger as it was, with d at its old path and f still a
  // file.
  EXPECT_EQ(IndexRows(), (std::vector<std::string>{"d directory clean id=id(d)", "f file clean id=id(f)"}));
}

// --- the detect stage's other questions ---------------------------------------

TEST(ValidLogicalPathHintTest, Table) {
  // The slash is the one separator, so a backslash is an ordinary character and a\b is a valid
  // single name. Empty segments, "." and ".." are refused wherever they stand, which also rules
  // out a leading or trailing slash.
  struct {
    const char* path;
    bool valid;
  } cases[] = {
      {"a", true},     {"a/b.txt", true}, {"a b/ü", true}, {"", false},     {"/a", false},  {"a/", false},
      {"a//b", false}, {"./a", false},    {"a/.", false},  {"a/../b", false}, {"..", false}, {"a\\b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidLogicalPathHint(c.path), c.valid) << c.path;
}

TEST_F(OperationsTest, LogicalPathForScanPrefersTheLedgerAndNeverTheHint) {
  // Without a ledger resolver the name is derived from the local path, and the differing hint has
  // no influence.
  EXPECT_EQ(det_->LogicalPathForScan(Scan("x/y.txt", "hinted.txt")), "x/y.txt");
  auto outside = Scan("x");
  outside.LocalPath = dir_.path() + "/other/x";
  EXPECT_EQ(det_->LogicalPathForScan(outside), std::nullopt);

  // The ledger knows the folder under another logical name (its local name
  // was sanitised on the way down).
  Mkdir("a_b");
  auto pool = db_->SQL();
  testutil::MustExec(pool,
                     "INSERT INTO file_index(volume_id, logical_path, local_path, kind, state, updated_at) "
                     "VALUES ('vol', 'a:b', ?, 'directory', 'clean', 1)",
                     {Local("a_b")});
  det_->WithLogicalPathResolver(LiveLogicalPathResolver(dao::FileIndexDAO(*db_), testutil::kVolume));
  // a_b/c.txt has no row of its own, so its name is built from the folder's row: a_b is known as
  // a:b, which gives a:b/c.txt. The hint agrees, so nothing may be logged, and this has to be
  // checked before the next call writes the message.
  EXPECT_EQ(det_->LogicalPathForScan(Scan("a_b/c.txt", "a:b/c.txt")), "a:b/c.txt");
  EXPECT_EQ(Log().find("stale logical path hint"), std::string::npos);
  EXPECT_EQ(det_->LogicalPathForScan(Scan("a_b/c.txt", "a_b/c.txt")), "a:b/c.txt");
  EXPECT_NE(Log().find("[detector] ignore stale logical path hint volume=vol local=" + Local("a_b/c.txt") +
                       " hint=a_b/c.txt canonical=a:b/c.txt"),
            std::string::npos)
      << Log();
  // A name with a backslash came down escaped: the ledger's name holds.
  Write("a_b/back%5Cslash.txt", "x");
  testutil::MustExec(pool,
                     "INSERT INTO file_index(volume_id, logical_path, local_path, kind, state, updated_at) "
                     "VALUES ('vol', 'a:b/back\\slash.txt', ?, 'file', 'clean', 1)",
                     {Local("a_b/back%5Cslash.txt")});
  // The file's own row wins over a name composed from the folder's. Composing would give
  // a:b/back%5Cslash.txt, which is not the name the ledger holds.
  EXPECT_EQ(det_->LogicalPathForScan(Scan("a_b/back%5Cslash.txt")), "a:b/back\\slash.txt");
  // An invalid ledger answer is not used.
  det_->WithLogicalPathResolver([](const std::string&) { return std::optional<std::string>("../x"); });
  // "../x" fails the logical path check, so the name falls back to the one derived from the local
  // path.
  EXPECT_EQ(det_->LogicalPathForScan(Scan("q.txt")), "q.txt");
}

TEST_F(OperationsTest, TransientCreateRenamesSingleAndBatchAgree) {
  Write("here.txt", "x");
  Write("known.txt", "x");
  Index("known.txt");
  Remove("known.txt");
  // A folder known only through its entries, gone with them: its scan stays.
  Write("folder/a.txt", "x");
  Index("folder/a.txt");
  Remove("folder");
  // gone.txt is neither on disk nor in the ledger, and the scan named x is pointed outside the
  // volume below; these two are to be dropped. here.txt exists, known.txt has a row, and folder
  // has a recorded entry below it, so those scans must stay.
  std::vector<model::PendingScan> scans = {Scan("gone.txt"), Scan("here.txt"), Scan("known.txt"), Scan("x"),
                                           Scan("folder")};
  scans[3].LocalPath = dir_.path() + "/outside.txt";
  const std::vector<int64_t> want = {scans[0].ID, scans[3].ID};

  for (const auto& s : scans) {
    auto drop = det_->DropTransientCreateRename(s);
    ASSERT_TRUE(drop.ok()) << drop.error().text();
    EXPECT_EQ(*drop, s.ID == want[0] || s.ID == want[1]) << s.LocalPath;
  }
  // The single calls above went through the same probe, so the counter is cleared to measure the
  // batch alone.
  probe_->stats = 0;
  auto batched = det_->DropTransientCreateRenames(scans);
  ASSERT_TRUE(batched.ok()) << batched.error().text();
  EXPECT_EQ(*batched, want);
  EXPECT_EQ(probe_->stats, 3);  // the ledger's batch answered for known.txt

  PlainIndex plain(*index_);
  // The reduced index cannot answer for a batch, so the same call falls back to asking path by
  // path.
  det_ = Detector::NewWithMoves(testutil::kVolume, *probe_, plain, *uploads_, *moves_, *paths_, applies_.get(), *ids_,
                                &policy_);
  auto one_by_one = det_->DropTransientCreateRenames(scans);
  ASSERT_TRUE(one_by_one.ok());
  // An index that cannot tell what lies below a path knows nothing there.
  EXPECT_EQ(*one_by_one, (std::vector<int64_t>{want[0], want[1], scans[4].ID}));
  EXPECT_TRUE(det_->DropTransientCreateRenames({})->empty());

  // A failing stat ends the batch.
  probe_->stat_errors[Local("gone.txt")] = EACCES;
  EXPECT_EQ(FailureDiagnostic(det_->DropTransientCreateRenames(scans).error()),
            "operation=transient_stat_local error_kind=permission errno=13");
  // Rebuilding brings the full index back but keeps the probe, and with it the injected error.
  Build();
  EXPECT_EQ(FailureDiagnostic(det_->DropTransientCreateRenames(scans).error()),
            "operation=transient_batch_stat_local error_kind=permission errno=13");
}

TEST_F(OperationsTest, PersistedDescendantsSinceTheScanWasFirstSeen) {
  Mkdir("d/e");
  Write("d/e/f.txt", "x");
  auto scan = Scan("d");  // first seen at kT0
  // Reads the scan afresh on each call and turns a failed query into a test failure, so a false
  // result cannot hide an error.
  auto has = [&] {
    auto r = det_->HasPersistedDescendant(scan);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.value_or(false);
  };
  EXPECT_FALSE(has());
  Index("d/e/f.txt");  // updated before kT0
  EXPECT_FALSE(has());
  auto pool = db_->SQL();
  // A row stamped exactly kT0 already counts, so the comparison with the scan's first sighting
  // includes equality.
  testutil::MustExec(pool, "UPDATE file_index SET updated_at = ?", {kT0});
  EXPECT_TRUE(has());
  // Clears the index so that the remaining checks depend on the upload queue alone.
  testutil::MustExec(pool, "DELETE FROM file_index");
  Queue("d/e/g.txt");  // updated before kT0
  EXPECT_FALSE(has());
  testutil::MustExec(pool, "UPDATE pending_uploads SET updated_at = ?", {kT0 + 5});
  EXPECT_TRUE(has());
  Queue("d");  // the directory itself is not below it
  testutil::MustExec(pool, "DELETE FROM pending_uploads WHERE logical_path != 'd'");
  // Raising the timestamp again matters here. It leaves the queued path as the sole reason for the
  // false result, since a row that was too old would give the same answer.
  testutil::MustExec(pool, "UPDATE pending_uploads SET updated_at = ?", {kT0 + 5});
  EXPECT_FALSE(has());
}

// A folder that left its place is reported with what the ledger recorded
// below it, which the detect stage then scans: a vanished folder (marked
// or not, or with no row of its own left) names itself, a folder's move
// names its source; a file, or a path the ledger knows nothing below,
// names nothing.
TEST_F(OperationsTest, AFolderThatLeftItsPlaceIsReportedVacated) {
  for (const std::string dir : {"marked", "implicit", "moved", "moved-implicit"}) {
    Write(dir + "/a.txt", "a of " + dir);
    // Names ending in "implicit" are indexed without a marker and the others with one, so
    // vanishing and moving are each tested both ways.
    Index(dir, {.marker = !dir.ends_with("implicit")});
    Index(dir + "/a.txt");
  }
  // A folder whose own row is gone while an entry of it is still recorded.
  Write("unrecorded/a.txt", "a");
  // The folder gets no row of its own, so what the ledger knows of it has to be found through this
  // entry.
  Index("unrecorded/a.txt");
  Write("file.txt", "f");
  Index("file.txt");
  // The answer consists of local paths and leaves out the folder that was asked about.
  EXPECT_EQ(*det_->LedgerPathsBelow(Local("marked")), std::vector<std::string>{Local("marked/a.txt")});

  Remove("marked");
  Remove("implicit");
  Remove("file.txt");
  Remove("unrecorded");
  Rename("moved", "moved-to");
  Rename("moved-implicit", "moved-implicit-to");
  struct Case {
    std::string scan;
    ChangeKind kind;
    std::string vacated;
  };
  // The kind and the vacated path are independent. "unrecorded" is unchanged because it has no row
  // to delete, yet it is still reported for the entry below it. The two moves are inspected at
  // their new paths but must name the old ones.
  for (const Case& c : std::vector<Case>{{"marked", ChangeKind::kDeleted, "marked"},
                                         {"implicit", ChangeKind::kDeleted, "implicit"},
                                         {"file.txt", ChangeKind::kDeleted, ""},
                                         {"unrecorded", ChangeKind::kUnchanged, "unrecorded"},
                                         {"never-there", ChangeKind::kUnchanged, ""},
                                         {"moved-to", ChangeKind::kMoved, "moved"},
                                         {"moved-implicit-to", ChangeKind::kMoved, "moved-implicit"}}) {
    SCOPED_TRACE(c.scan);
    InspectResult r = Inspect(c.scan);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.kind, c.kind);
    // vacated is a local path, so the expected relative name is converted, and an empty string
    // stands for no folder.
    EXPECT_EQ(r.vacated, c.vacated.empty() ? "" : Local(c.vacated));
  }
}

TEST_F(OperationsTest, MoveSourceStillMissing) {
  Write("Here.txt", "x");
  model::PendingMoveSource src;
  // Sets nothing but the local path in the source, which is all this question needs here.
  auto missing = [&](const std::string& rel) {
    src.LocalPath = Local(rel);
    auto r = det_->MoveSourceStillMissing(src);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.value_or(false);
  };
  EXPECT_TRUE(missing("gone.txt"));
  EXPECT_FALSE(missing("Here.txt"));
  EXPECT_TRUE(missing("here.txt"));
  // From here on stat ignores letter case, so here.txt is answered by Here.txt and the source no
  // longer counts as missing.
  probe_->fold_case = true;  // another letter case counts as existing
  EXPECT_FALSE(missing("here.txt"));
  // A refused stat must surface as an error. Answering "missing" would let a source expire into a
  // deletion while its file may still be there.
  probe_->stat_errors[Local("x")] = EACCES;
  src.LocalPath = Local("x");
  EXPECT_EQ(FailureDiagnostic(det_->MoveSourceStillMissing(src).error()),
            "operation=expired_move_source_stat error_kind=permission errno=13");
}

}  // namespace
}  // namespace orveldrive::detector
