// A remote file over a local directory, and the recovery of an interrupted
// conversion, on a temporary sync root with a real ledger.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "base/failpoint.h"
#include "orvel-drive/client/core/applier/applier_test_util.h"
#include "orvel-drive/client/internal/store/dao/dao.h"

namespace orveldrive::applier {
namespace {

using testutil::Row;
using testutil::Volume;

const base::Context kBg = base::Context::Background();

// An upsert of version "v2", newer than the "v1" that the outcome test puts in the index and equal
// to the version stored in the interrupted record.
model::PendingApply FileRow(std::string path = "docs") {
  auto r = Row("upsert", std::move(path));
  r.ZorbVersionID = "v2";
  return r;
}

// A user's directory "docs" with two files and a sub-directory.
void UserDirectory(Volume& v) {
  testutil::WriteAll(v.Local("docs/a.txt"), "alpha");
  testutil::WriteAll(v.Local("docs/sub/b.txt"), "beta");
}

// Gives the same answer to both probes of a conversion, the one before and the one after the
// download.
RemoteDirectoryFunc Remote(bool dir) {
  return [dir](const base::Context&, const std::string&) -> base::Result<bool> { return dir; };
}

// Where "docs" went in the conflict area (empty: nowhere).
std::string BackupOf(Volume& v) {
  // The backup name contains a random UUID, so the search goes by the "directory-" part of the tag
  // and takes the first match.
  for (auto& e : testutil::fs::recursive_directory_iterator(v.sync_root() + "/Conflict")) {
    if (e.path().filename().string().find("directory-") != std::string::npos) return e.path().string();
  }
  return "";
}

// A record left behind means an unfinished conversion, so zero is expected after each conversion
// that ended or was refused.
int64_t Records(Volume& v) { return testutil::Count(v.db(), "SELECT count(*) FROM directory_file_conversions"); }

// Runs the whole apply for each way a file over a directory can end. Refusals must leave the row
// pending, a remote directory must settle the row and keep the local one, and a conversion must
// preserve the directory and install the file.
TEST(FileOverDirectoryTest, Outcomes) {
  struct Case {
    std::string name;
    bool mark;
    RemoteDirectoryFunc remote;
    Result want;
    std::string want_err;
    bool converted;
  };
  // Lets one probe change its answer: the post-increment compares 0 on the first call, giving
  // false, and 1 on the second, giving true. The directory thus appears during the download.
  std::atomic<int> probes{0};
  const std::vector<Case> cases = {
      {"without the subtree mark: refused", false, Remote(false), {}, "applier: file target is a directory", false},
      {"without a remote probe: refused", true, nullptr, {}, "applier: file target is a directory", false},
      {"the remote side has a directory too: the local one stays",
       true,
       Remote(true),
       {.Done = true, .NoOp = true, .Reason = "remote directory takes precedence over ordinary object"},
       "",
       false},
      {"a remote directory appears during the download: the local one stays",
       true,
       [&probes](const base::Context&, const std::string&) -> base::Result<bool> { return probes++ > 0; },
       {.Done = true, .NoOp = true, .Reason = "remote directory takes precedence over ordinary object"},
       "",
       false},
      {"converted",
       true,
       Remote(false),
       {.Done = true, .Conflict = true, .Reason = "local directory preserved in Conflict; remote file applied"},
       "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is shared by the whole table, so it starts again at 0 for each case.
    probes = 0;
    Volume v;
    UserDirectory(v);
    // A clean file entry from an earlier version, which the local directory contradicts. Keeping
    // the directory must remove this entry, and a conversion must replace it.
    v.Index("docs", "file", "clean", "stale", 1, "v1");
    ASSERT_TRUE(v.db().SQL().Exec("INSERT INTO sync_progress(volume_id, last_synced_seq) VALUES ('7', 5)").ok());
    auto row = FileRow();
    v.Pending(row);
    v.fetcher().Put("docs", {"remote file"});
    Applier& a = v.Build({.remote_directory = c.remote});
    EXPECT_TRUE(a.NeedsSubtreeConversion(row));
    // The same row is applied with or without the mark, so the refusal in the first case comes
    // from the context alone.
    const base::Context ctx = c.mark ? Applier::WithSubtreeConversion(kBg) : kBg;
    Outcome out = a.ApplyContext(ctx, row);
    EXPECT_EQ(out.err ? out.err.text() : "", c.want_err);
    EXPECT_EQ(out.result, c.want) << out.result.Reason;
    EXPECT_EQ(Records(v), 0);
    // The downloaded temp must not be left over: the install consumes it, and the second probe's
    // refusal removes it.
    EXPECT_TRUE(!testutil::fs::exists(v.TmpDir()) || testutil::fs::is_empty(v.TmpDir()));
    if (c.converted) {
      EXPECT_EQ(testutil::ReadAll(v.Local("docs")), "remote file");
      const std::string backup = BackupOf(v);
      ASSERT_FALSE(backup.empty());
      EXPECT_EQ(testutil::ReadAll(backup + "/a.txt"), "alpha");
      EXPECT_EQ(testutil::ReadAll(backup + "/sub/b.txt"), "beta");
      EXPECT_EQ(v.Index(), (std::map<std::string, std::string>{{"docs", "file clean"}}));
      {
        // The index must point to the place where the user's directory went and carry the hash of
        // the installed content.
        auto st = v.db().SQL().QueryRow("SELECT conflict_copy_path, local_hash FROM file_index WHERE logical_path='docs'");
        ASSERT_TRUE(st.ok());
        EXPECT_EQ(st->Text(0), backup);
        EXPECT_EQ(st->Text(1), base::Sha256Hex("remote file"));
      }
      // The path is marked before the own write begins and unmarked only after that write is
      // committed.
      EXPECT_EQ(v.Writes(), (std::vector<std::string>{"mark docs", "begin Docs/docs", "commit Docs/docs", "unmark docs"}));
      EXPECT_EQ(testutil::Count(v.db(), "SELECT count(*) FROM pending_applies"), 0);
    } else {
      EXPECT_EQ(testutil::ReadAll(v.Local("docs/a.txt")), "alpha");
      EXPECT_EQ(testutil::ReadAll(v.Local("docs/sub/b.txt")), "beta");
      // Kept: the pending row and the clean file entry go, the directory stays.
      EXPECT_EQ(testutil::Count(v.db(), "SELECT count(*) FROM pending_applies"), out.result.Done ? 0 : 1);
      // A refused row is not done, so its pending row and old index entry both stay, giving 1 and
      // 1 instead of 0 and 0.
      EXPECT_EQ(v.Index().count("docs"), out.result.Done ? 0u : 1u);
    }
  }
}

// The directory is replaced by another after its identity was read: nothing
// moves, and the record that was written goes again, so the subtree is not
// left blocked behind a backup that never existed.
Volume* g_swap_volume = nullptr;
// Runs as the failpoint hook between storing the record and moving the directory. Clearing the
// pointer first makes the swap happen once. The rename keeps the original directory alive as
// "docs-old", so the new "docs" has a different identity.
void SwapDirectory(std::string_view name) {
  if (name != "applier.conversion.recorded" || g_swap_volume == nullptr) return;
  Volume& v = *g_swap_volume;
  g_swap_volume = nullptr;
  testutil::fs::rename(v.Local("docs"), v.Local("docs-old"));
  testutil::WriteAll(v.Local("docs/other.txt"), "another directory");
}

TEST(FileOverDirectoryTest, DirectoryReplacedBeforeTheMoveLeavesNoRecord) {
  Volume v;
  UserDirectory(v);
  auto row = FileRow();
  v.Pending(row);
  v.fetcher().Put("docs", {"remote file"});
  Applier& a = v.Build({.remote_directory = Remote(false)});
  g_swap_volume = &v;
  // The hook is global, so it is removed straight after the apply to keep it out of the checks and
  // of later tests.
  base::SetFailpointHook(SwapDirectory);
  Outcome out = a.ApplyContext(Applier::WithSubtreeConversion(kBg), row);
  base::SetFailpointHook(nullptr);
  ASSERT_TRUE(out.err);
  EXPECT_NE(out.err.text().find("applier: directory identity changed before backup"), std::string::npos)
      << out.err.text();
  EXPECT_EQ(testutil::ReadAll(v.Local("docs/other.txt")), "another directory");
  EXPECT_EQ(testutil::ReadAll(v.Local("docs-old/a.txt")), "alpha");
  EXPECT_EQ(BackupOf(v), "");
  EXPECT_EQ(Records(v), 0);
  // No own write begins, because the move fails before the install. The mark is still taken back
  // since the record could be dropped.
  EXPECT_EQ(v.Writes(), (std::vector<std::string>{"mark docs", "unmark docs"}));
  EXPECT_EQ(testutil::Count(v.db(), "SELECT count(*) FROM pending_applies"), 1);
}

// Separates the two questions: NeedsSubtreeConversion depends on operation and kind as well as the
// path, while DirectoryTargetExists looks at the path only. The delete and directory rows on "dir"
// show the difference.
TEST(FileOverDirectoryTest, Probes) {
  Volume v;
  testutil::fs::create_directories(v.Local("dir"));
  testutil::WriteAll(v.Local("file"), "x");
  // The link points to a real directory, yet both probes must say no, because they inspect the
  // link itself.
  ASSERT_EQ(::symlink(v.Local("dir").c_str(), v.Local("link").c_str()), 0);
  Applier& a = v.Build();
  struct Case {
    std::string path;
    std::string op = "upsert";
    std::string kind = "file";
    bool needs;
    bool target_dir;
  };
  for (const Case& c : std::vector<Case>{
           {.path = "dir", .needs = true, .target_dir = true},
           {.path = "dir", .op = "move", .needs = true, .target_dir = true},
           {.path = "dir", .op = "restore", .needs = true, .target_dir = true},
           {.path = "dir", .op = "delete", .needs = false, .target_dir = true},
           {.path = "dir", .kind = "directory", .needs = false, .target_dir = true},
           {.path = "link", .needs = false, .target_dir = false},
           {.path = "file", .needs = false, .target_dir = false},
           {.path = "missing", .needs = false, .target_dir = false},
       }) {
    SCOPED_TRACE(c.path + " " + c.op + " " + c.kind);
    auto row = Row(c.op, c.path);
    row.Kind = c.kind;
    EXPECT_EQ(a.NeedsSubtreeConversion(row), c.needs);
    auto exists = a.DirectoryTargetExists(row);
    ASSERT_TRUE(exists.ok()) << exists.error().text();
    EXPECT_EQ(*exists, c.target_dir);
  }
}

// A conversion record as the conversion writes it, with the directory
// "docs" at its path or in its backup, and optionally the file installed.
struct Interrupted {
  dao::DirectoryConversion rec;
  model::PendingApply row;
};

// Builds the state a crash would leave, using the real PrepareDirectoryConversion for the record
// and plain file operations for the rest. Moved false with installed false is a crash before the
// move; both true is a crash after the install but before the commit.
Interrupted Record(Volume& v, bool moved, bool installed) {
  UserDirectory(v);
  auto fsys = NewOSLocalFS(v.sync_root());
  Interrupted in;
  in.row = FileRow();
  v.Pending(in.row);
  // The row is read back because recovery compares its sequence and creation time with the stored
  // values.
  auto stored = dao::PendingApplyDAO(v.db()).Get(in.row.ApplyID);
  in.row = *stored;
  in.rec.VolumeID = "7";
  in.rec.LogicalPath = "docs";
  in.rec.BackupPath = v.sync_root() + "/Conflict/Docs/docs (directory-x)";
  // Must be read before the rename below. A rename keeps the identity, so the directory is
  // recognised at its backup path afterwards.
  in.rec.DirectoryID = fsys->PlatformFileID(v.Local("docs"));
  testutil::WriteAll(v.base() + "/file", "remote file");
  in.rec.FileHash = base::Sha256Hex("remote file");
  // "remote file" is 11 bytes long; recovery compares this size with the file found at the path.
  in.rec.FileSize = 11;
  in.rec.FileVersion = "v2";
  in.rec.ApplyID = in.row.ApplyID;
  in.rec.ApplySeq = in.row.Seq;
  in.rec.ApplyCreatedAt = in.row.CreatedAt;
  EXPECT_FALSE(dao::PendingApplyDAO(v.db()).PrepareDirectoryConversion(kBg, in.row, in.rec));
  auto got = dao::PendingApplyDAO(v.db()).DirectoryConversion(kBg, "7", "docs");
  in.rec = *got;
  if (moved) {
    testutil::fs::create_directories(v.sync_root() + "/Conflict/Docs");
    testutil::fs::rename(v.Local("docs"), in.rec.BackupPath);
  }
  // This writes a new file whose identity is not yet in the record. Cases that expect it to be
  // recognised set FileID in their tweak.
  if (installed) testutil::WriteAll(v.Local("docs"), "remote file");
  return in;
}

// Each case sets up a crash state, may disturb it, and then checks the decision, the ledger and
// the callbacks. The record is passed in directly, so a tweak of in.rec reaches recovery without
// being written to the table.
TEST(DirectoryConversionRecoveryTest, Decisions) {
  struct Case {
    std::string name;
    bool moved, installed;
    std::function<void(Volume&, Interrupted&)> tweak;
    std::string want_err;
    int64_t want_records;
    std::string want_index;  // state of "docs" in the ledger; empty: none
    int64_t want_pending;
    std::vector<std::string> want_writes;
  };
  const std::vector<Case> cases = {
      {"directory in place, no backup: rolled back, the row retried", false, false, nullptr, "", 0, "", 1,
       {"unmark docs"}},
      {"directory in place, another thing at the backup path: rolled back", false, false,
       [](Volume& v, Interrupted& in) { testutil::WriteAll(in.rec.BackupPath, "other"); }, "", 0, "", 1,
       {"unmark docs"}},
      {"moved, file not installed: rolled back, the row retried", true, false, nullptr, "", 0, "", 1,
       {"unmark docs"}},
      {"moved and installed, row unchanged: committed by recovery", true, true,
       [](Volume& v, Interrupted& in) {
         // Recovery accepts the installed file only with this ID; without it the case would be
         // rolled back.
         in.rec.FileID = NewOSLocalFS(v.sync_root())->PlatformFileID(v.Local("docs"));
       },
       "", 0, "file clean", 0, {"unmark docs", "recovered docs"}},
      {"moved and installed, row superseded by a newer pull: rolled back, the file kept", true, true,
       [](Volume& v, Interrupted& in) {
         in.rec.FileID = NewOSLocalFS(v.sync_root())->PlatformFileID(v.Local("docs"));
         auto newer = FileRow();
         // A later sequence for the same path makes the recorded row out of date. The file matches
         // the record in full, yet recovery must not commit it, and one pending row remains to be
         // applied.
         newer.Seq = 20;
         v.Pending(newer);
       },
       "", 0, "", 1, {"unmark docs"}},
      {"neither the directory nor its backup found: kept with its error", false, false,
       [](Volume& v, Interrupted&) { testutil::fs::remove_all(v.Local("docs")); },
       "applier: directory recovery backup unavailable: ", 1, "", 1, {}},
      {"the backup holds another directory: kept with its error", true, false,
       [](Volume& v, Interrupted& in) {
         // The original is moved away and not deleted, so it keeps its identity and the new
         // directory at the backup path cannot be given the same one.
         testutil::fs::rename(in.rec.BackupPath, v.base() + "/elsewhere");
         testutil::fs::create_directories(in.rec.BackupPath);
       },
       "applier: directory recovery backup identity changed", 1, "", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    Interrupted in = Record(v, c.moved, c.installed);
    if (c.tweak) c.tweak(v, in);
    Applier& a = v.Build();
    base::Error err = a.RecoverDirectoryConversion(kBg, in.rec);
    // Every string starts with an empty one, so the extra check is needed: without it, an
    // unexpected error would pass in a case that wants none.
    EXPECT_TRUE(err ? err.text().starts_with(c.want_err) && !c.want_err.empty() : c.want_err.empty())
        << (err ? err.text() : "no error");
    // The two error cases keep their record, so that recovery can run again once the directory is
    // found.
    EXPECT_EQ(Records(v), c.want_records);
    auto index = v.Index();
    EXPECT_EQ(index.count("docs") ? index["docs"] : "", c.want_index);
    EXPECT_EQ(testutil::Count(v.db(), "SELECT count(*) FROM pending_applies"), c.want_pending);
    // No case shows an own write, as recovery commits a file that is already in place. A commit
    // reports "recovered" after the unmark, and an error leaves the path marked.
    EXPECT_EQ(v.Writes(), c.want_writes);
    // The user's files are somewhere whole.
    const bool in_place = testutil::fs::is_directory(v.Local("docs"));
    // An installed file makes "docs" a regular file, so the user's directory is then looked for at
    // the backup path.
    const std::string where = in_place ? v.Local("docs") : in.rec.BackupPath;
    // Two cases are left out because their tweak deleted the directory or moved it elsewhere, so
    // neither place holds the files.
    if (c.name.find("another directory") == std::string::npos && c.name.find("neither") == std::string::npos) {
      EXPECT_EQ(testutil::ReadAll(where + "/a.txt"), "alpha");
    }
    // The file stays even when its row was superseded and the record rolled back.
    if (c.installed) EXPECT_EQ(testutil::ReadAll(v.Local("docs")), "remote file");
  }
}

}  // namespace
}  // namespace orveldrive::applier
