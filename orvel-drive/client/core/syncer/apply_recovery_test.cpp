/*
 * Drives StageFixture batches and the failure classifiers through cases where a file and a
 * directory compete for one path. The first test feeds error texts to AncestorFailure and
 * FileDirectoryFailure, several of them taken from real failures of the local file system. The
 * others put rows and files in place, run a batch or call the stage's recovery methods directly,
 * then check the ledger tables, the tree on disk and the locker's marks. Time comes from the
 * fixture's clock, so nothing waits for real delays.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "orvel-drive/client/core/syncer/apply_stage.h"
#include "orvel-drive/client/core/syncer/apply_stage_test_util.h"
#include "orvel-drive/client/core/syncer/syncer_test_util.h"

namespace orveldrive::syncer {
namespace {

using testing::ScopedLogCapture;
using testing::StageFixture;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const base::Context kBg = base::Context::Background();

// The state is fixed at "error" because FileDirectoryFailure rejects a row in any other state;
// AncestorFailure does not look at it.
model::PendingApply Failed(std::string op, std::string kind, std::string error) {
  model::PendingApply r;
  r.Op = std::move(op);
  r.Kind = std::move(kind);
  r.State = "error";
  r.Error = std::move(error);
  return r;
}

// The texts the recovery looks for, produced by the local file system
// itself where it can fail so.
TEST(ApplyRecoveryTest, FailureClassesMatchRealErrors) {
  applier::testutil::Volume v;
  auto lfs = applier::NewOSLocalFS(v.sync_root());
  applier::testutil::WriteAll(v.Local("file"), "x");
  applier::testutil::WriteAll(v.Local("tmp"), "y");
  applier::testutil::WriteAll(v.Local("full/inner"), "z");
  // "file" is a regular file, so its child directory cannot be made and the replace fails before
  // any rename.
  const std::string mkdir_parent = lfs->AtomicReplace(v.Local("tmp"), v.Local("file/child/c.txt")).text();
  const std::string mkdir_dir = lfs->MkdirAll(v.Local("file/sub")).text();
  const std::string rename_dir = lfs->AtomicReplace(v.Local("tmp"), v.Local("full")).text();
  const std::string not_empty = lfs->Remove(v.Local("full")).text();
  // An empty text would make both classifiers return false, so the cause is reported here and not
  // as a puzzling mismatch in the table.
  ASSERT_FALSE(mkdir_parent.empty());
  ASSERT_FALSE(rename_dir.empty());
  struct Case {
    model::PendingApply row;
    bool ancestor, file_dir;
  };
  // The near misses matter as much as the hits: the upper-case text must still match, a delete is
  // never an ancestor failure, the bare statat text counts for a directory but not for a file, and
  // one extra "!" defeats the exact comparison.
  for (const Case& c : std::vector<Case>{
           {Failed("upsert", "file", mkdir_parent), true, false},
           {Failed("upsert", "file", "APPLIER: MKDIR PARENT \"a\": FILE EXISTS"), true, false},
           {Failed("delete", "file", "applier: mkdir parent \"a\": file exists"), false, false},
           {Failed("upsert", "directory", mkdir_dir), true, false},
           {Failed("upsert", "directory", "statat a/b: not a directory"), true, false},
           {Failed("upsert", "file", "statat a/b: not a directory"), false, false},
           {Failed("move", "file", "applier: ancestor is a file (not a directory): a"), true, false},
           {Failed("upsert", "file", rename_dir), false, true},
           {Failed("upsert", "file", "applier: file target is a directory"), false, true},
           {Failed("upsert", "file", "applier: file target is a directory!"), false, false},
           {Failed("delete", "file", not_empty), false, true},
           {Failed("delete", "directory", not_empty), false, false},
       }) {
    SCOPED_TRACE(c.row.Op + " " + c.row.Kind + " " + *c.row.Error);
    EXPECT_EQ(AncestorFailure(c.row), c.ancestor);
    EXPECT_EQ(FileDirectoryFailure(c.row), c.file_dir);
  }
}

// A remote directory a/b over a local file a/b with files below it: the
// children fail, a repair of a/b is queued, the file is backed up when the
// repair turns it into a directory, and the children are resumed.
TEST(ApplyRecoveryTest, RepairedDirectoryResumesItsChildren) {
  StageFixture f;
  applier::testutil::WriteAll(f.v.Local("a/b"), "the user's file");
  f.Upsert("a/b/c1.txt", 5, "one");
  f.Upsert("a/b/c2.txt", 6, "two");
  ASSERT_FALSE(f.Batch().err);
  // Sequence 0 marks the queued repair; the two children keep 5 and 6, so the later queries tell
  // them apart with seq > 0.
  EXPECT_EQ(f.Int("SELECT count(*) FROM pending_applies WHERE logical_path = 'a/b' AND seq = 0"), 1);
  // The children gave up.
  ASSERT_TRUE(f.v.db().SQL().Exec("UPDATE pending_applies SET state = 'error' WHERE seq > 0").ok());

  BatchOutcome out = f.Batch();
  ASSERT_FALSE(out.err) << out.err.text();
  EXPECT_TRUE(fs::is_directory(f.v.Local("a/b")));
  // The children are resumed but not yet applied: the batch read its due rows before the repair
  // ran, so they need another batch.
  EXPECT_EQ(f.Int("SELECT count(*) FROM pending_applies WHERE seq > 0 AND state = 'pending' AND retry_count = 0"), 2);
  bool backed_up = false;
  // The name of the backup is not fixed here, so it is found by its content.
  for (auto& e : fs::recursive_directory_iterator(f.v.sync_root() + "/Conflict")) {
    if (e.is_regular_file() && applier::testutil::ReadAll(e.path()) == "the user's file") backed_up = true;
  }
  EXPECT_TRUE(backed_up);

  f.clock.Advance(1s);
  ASSERT_FALSE(f.Batch().err);
  EXPECT_EQ(applier::testutil::ReadAll(f.v.Local("a/b/c1.txt")), "one");
  EXPECT_EQ(applier::testutil::ReadAll(f.v.Local("a/b/c2.txt")), "two");
  EXPECT_EQ(f.Int("SELECT count(*) FROM pending_applies"), 0);
}

TEST(ApplyRecoveryTest, ResumeOfChildrenIsBounded) {
  struct Case {
    std::string name;
    bool slow;
    int64_t want_resumed;
  };
  for (const Case& c : std::vector<Case>{{"at most 200 of 250", false, 200}, {"at most 500 ms: the fifth loses its budget", true, 4}}) {
    SCOPED_TRACE(c.name);
    StageFixture f;
    applier::testutil::WriteAll(f.v.Local("d"), "file");
    // Starting at 1000 keeps the names equally long, d/1000 to d/1249, with sequences 10 to 259.
    for (int i = 0; i < 250; ++i) {
      auto row = f.Row("upsert", "d/" + std::to_string(1000 + i), 10 + i);
      row.State = "error";
      row.Error = "applier: ancestor is a file (not a directory): d";
      f.v.Pending(row);
    }
    // This update has no WHERE clause, so the row for "d" itself must be added after it or it
    // would be marked failed too.
    ASSERT_TRUE(f.v.db().SQL().Exec("UPDATE pending_applies SET state = 'error', error = "
                                    "'applier: ancestor is a file (not a directory): d'").ok());
    f.v.Pending(f.Row("upsert", "d", 1, "directory"));
    // Every resume takes 100 ms of the stage's clock.
    if (c.slow) f.queue->slow = [&f] { f.clock.Advance(100ms); };
    BatchOutcome out = f.Batch();
    ASSERT_FALSE(out.err) << out.err.text();
    // The row for "d" has been applied by now, so this counts resumed children alone. In the slow
    // case four resumes use 400 ms and the fifth reaches the 500 ms limit, which leaves 4.
    EXPECT_EQ(f.Int("SELECT count(*) FROM pending_applies WHERE state = 'pending'"), c.want_resumed);
  }
}

TEST(ApplyRecoveryTest, RestoreDirectoryConversions) {
  ScopedLogCapture logs;
  StageFixture f;
  // Wired as the applier's callback, this lets the locker's marks follow the conversion state that
  // the assertions below read.
  f.ap->WithConversionState([&f](const std::string& p, bool active) { f.locker->SetSubtreeRecovery(p, active); });
  auto lfs = applier::NewOSLocalFS(f.v.sync_root());
  // p1: neither its directory nor its backup can be found; p2: its
  // directory is still in place and was never moved.
  fs::create_directories(f.v.Local("p1"));
  fs::create_directories(f.v.Local("p2"));
  for (const std::string p : {"p1", "p2"}) {
    auto row = f.Row("upsert", p, 3);
    f.v.Pending(row);
    dao::DirectoryConversion rec;
    rec.VolumeID = "7";
    rec.LogicalPath = p;
    // Nothing is created at this path, so p1 has no backup to return to once its directory is
    // removed.
    rec.BackupPath = f.v.sync_root() + "/Conflict/" + p + " (directory-x)";
    // The identity has to be read while the directory still exists, which is why p1 is removed
    // only after the loop.
    rec.DirectoryID = lfs->PlatformFileID(f.v.Local(p));
    rec.ApplyID = row.ApplyID;
    rec.ApplySeq = row.Seq;
    rec.ApplyCreatedAt = row.CreatedAt;
    ASSERT_FALSE(dao::PendingApplyDAO(f.v.db()).PrepareDirectoryConversion(kBg, row, rec));
  }
  fs::remove(f.v.Local("p1"));
  // A conversion that cannot be finished is logged and left pending; it does not make the call
  // fail, and p2 is still settled.
  ASSERT_FALSE(f.stage->RestoreDirectoryConversions(kBg));
  EXPECT_EQ(logs->Count("[syncer] directory conversion recovery pending volume=7: "
                        "applier: directory recovery backup unavailable: "),
            1u)
      << logs->Text();
  EXPECT_TRUE(f.locker->HasSubtreeRecovery("p1"));
  EXPECT_FALSE(f.locker->HasSubtreeRecovery("p2"));
  // The record of p1 stays for a later attempt, while that of p2 is dropped along with its mark.
  EXPECT_EQ(f.Str("SELECT group_concat(logical_path) FROM directory_file_conversions"), "p1");

  // A marked path whose record is gone is unmarked by the next apply there.
  ASSERT_TRUE(f.v.db().SQL().Exec("DELETE FROM directory_file_conversions").ok());
  f.objects->Put("p1", {"file"});
  ASSERT_FALSE(f.Batch().err);
  EXPECT_FALSE(f.locker->HasSubtreeRecovery("p1"));
}

TEST(ApplyRecoveryTest, FileDirectoryConflicts) {
  StageFixture f;
  fs::create_directories(f.v.Local("dir/inner"));
  // The link points at a directory but is not one itself, so the second case must neither resume
  // nor retire its row.
  ASSERT_EQ(::symlink(f.v.Local("dir").c_str(), f.v.Local("link").c_str()), 0);
  struct Case {
    std::string path, op, error;
    bool retire, resume;
  };
  for (const Case& c : std::vector<Case>{
           {"dir", "delete", "applier: directory not empty: remove x: directory not empty", true, false},
           {"link", "upsert", "applier: file target is a directory", false, false},
       }) {
    SCOPED_TRACE(c.path + " " + c.op);
    auto row = f.Row(c.op, c.path, 3);
    f.v.Pending(row);
    ASSERT_TRUE(f.v.db().SQL().Exec("UPDATE pending_applies SET state='error', error=? WHERE apply_id=?",
                                    {c.error, row.ApplyID}).ok());
    // The stored progress equals both the row's sequence and the baseline of 3 passed to the calls
    // below.
    ASSERT_TRUE(f.v.db().SQL().Exec("INSERT OR REPLACE INTO sync_progress(volume_id, last_synced_seq) VALUES ('7', 3)").ok());
    // The row is read back so that the calls see the state and error just written, which the local
    // copy lacks.
    auto stored = dao::PendingApplyDAO(f.v.db()).Get(row.ApplyID);
    ASSERT_TRUE(stored.ok());
    auto resumed = f.stage->ResumeFileDirectoryConflict(kBg, *stored, 3);
    ASSERT_TRUE(resumed.ok()) << resumed.error().text();
    EXPECT_EQ(*resumed, c.resume);
    auto retired = f.stage->RecoverFileDirectoryConflict(kBg, *stored, 3);
    ASSERT_TRUE(retired.ok()) << retired.error().text();
    EXPECT_EQ(*retired, c.retire);
    // A retired row leaves the table; one that is not retired must still be there.
    EXPECT_EQ(f.Int("SELECT count(*) FROM pending_applies WHERE apply_id = ?", {row.ApplyID}), c.retire ? 0 : 1);
  }
}

}  // namespace
}  // namespace orveldrive::syncer
