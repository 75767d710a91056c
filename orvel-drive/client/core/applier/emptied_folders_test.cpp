// Folders the store held only through their entries, or no longer holds
// after a move of their marker: the apply that moves or deletes their last
// entry, or moves the marker, removes them after its commit, and a run
// killed in between leaves them to the next volume start, which removes
// what is still an empty folder with nothing recorded below it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "base/failpoint.h"
#include "orvel-drive/client/core/applier/applier_test_util.h"
#include "testing/selfexec/selfexec.h"

namespace orveldrive::applier {
namespace {

using testutil::Row;
using testutil::Volume;
using Disk = std::map<std::string, std::string>;
using Index = std::map<std::string, std::string>;

const base::Context kStart = base::Context::Background();

// A clean ledger row of a file this device holds as the feed brought it.
void FileFromFeed(Volume& v, const std::string& path, const std::string& content) {
  testutil::WriteAll(v.Local(path), content);
  // The file is written first so that its real modification time can go into the row; otherwise
  // the clean row would not match the disk.
  v.Index(path, "file", "clean", content, testutil::MtimeNs(v.Local(path)), "v1");
  // The same etag that MoveOf puts into its row, so the moved object is the one held here.
  ASSERT_TRUE(v.db().SQL().Exec("UPDATE file_index SET remote_etag = 'e1' WHERE logical_path = ?", {path}).ok());
}

// A folder here that the ledger records without a marker: the store holds
// it only through what is below it.
void FolderWithoutMarker(Volume& v, const std::string& path) {
  testutil::fs::create_directories(v.Local(path));
  v.Index(path, "directory", "clean", std::nullopt, std::nullopt, std::nullopt);
}

void FolderWithMarker(Volume& v, const std::string& path) {
  testutil::fs::create_directories(v.Local(path));
  v.Index(path, "directory", "clean", std::nullopt, std::nullopt, "v9", true);
}

// The operation id is made from the path, so two uploads queued for one path would share an id.
// For a move, path is the destination and from the source.
void QueueUpload(Volume& v, const std::string& op, const std::string& kind, const std::string& path,
           std::optional<std::string> from = std::nullopt) {
  model::PendingUpload u;
  u.OpID = "op-" + path;
  u.ClientOpID = u.OpID;
  u.VolumeID = "7";
  u.Op = op;
  u.Kind = kind;
  u.LogicalPath = path;
  u.FromLogicalPath = std::move(from);
  u.State = "pending";
  u.CreatedAt = 1;
  u.UpdatedAt = 1;
  // Upsert returns an error, so false is success. A failed ASSERT leaves only this helper, not the
  // test that called it.
  ASSERT_FALSE(dao::PendingUploadDAO(v.db()).Upsert(u));
}

// --- killed between the commit and the removal ------------------------------

struct KilledCase {
  std::string name;
  std::function<void(Volume&)> setup;
  model::PendingApply row;
  std::string left;  // a folder the kill leaves, with its ledger row
  Disk want_disk;    // after the next volume start
  Index want_index;
};

model::PendingApply MoveOf(std::string from, std::string to) {
  auto r = Row("move", std::move(to));
  r.FromLogicalPath = std::move(from);
  r.ZorbVersionID = "v2";
  r.RemoteEtag = "e1";
  return r;
}

// Moves only the marker of a folder; entries below it move by rows of their own.
model::PendingApply MarkerMoveOf(std::string from, std::string to) {
  auto r = MoveOf(std::move(from), std::move(to));
  r.Kind = "directory";
  r.DirectoryMarker = true;
  return r;
}

// Parent and child each build this list and agree on a case by its index alone, so the content and
// order must be the same in both processes.
std::vector<KilledCase> KilledCases() {
  return {
      // Another device renamed delta to Delta (letter case only) and each
      // entry below moved on its own; delta still holds a folder that has
      // yet to move.
      {.name = "a file renamed out of the folders above it, one of which holds another folder",
       .setup =
           [](Volume& v) {
             // Moving data.dat empties delta/alpha, which goes. The folder above still holds
             // delta/delta, so the removal stops there. Both Docs/Delta and Docs/delta are
             // expected, which needs a file system that tells letter case apart.
             FolderWithoutMarker(v, "delta");
             FolderWithoutMarker(v, "delta/alpha");
             FileFromFeed(v, "delta/alpha/data.dat", "data");
             FolderWithMarker(v, "delta/delta");
           },
       .row = MoveOf("delta/alpha/data.dat", "Delta/alpha/data.dat"),
       .left = "delta/alpha",
       .want_disk = {{"Docs", "<dir>"},
                     {"Docs/Delta", "<dir>"},
                     {"Docs/Delta/alpha", "<dir>"},
                     {"Docs/Delta/alpha/data.dat", "data"},
                     {"Docs/delta", "<dir>"},
                     {"Docs/delta/delta", "<dir>"}},
       .want_index = {{"Delta", "directory clean"},
                      {"Delta/alpha", "directory clean"},
                      {"Delta/alpha/data.dat", "file clean"},
                      {"delta", "directory clean"},
                      {"delta/delta", "directory clean marker"}}},
      // Another device renamed a folder it had made (its marker moves in
      // the store, so the folder does here).
      {.name = "a folder with a marker moved away, nothing inside",
       .setup = [](Volume& v) { FolderWithMarker(v, "old"); },
       .row = MarkerMoveOf("old", "new"),
       .left = "old",
       .want_disk = {{"Docs", "<dir>"}, {"Docs/new", "<dir>"}},
       .want_index = {{"new", "directory clean marker"}}},
      {.name = "a folder with a marker moved away before the file inside it, which moves by its own row",
       .setup =
           [](Volume& v) {
             // The marker leaves before the file does, so old cannot go. It stays on disk and its
             // row continues without the marker, like a folder the store holds only through its
             // entries.
             FolderWithMarker(v, "old");
             FileFromFeed(v, "old/a.txt", "kept");
           },
       .row = MarkerMoveOf("old", "new"),
       .left = "old",
       .want_disk = {{"Docs", "<dir>"}, {"Docs/new", "<dir>"}, {"Docs/old", "<dir>"}, {"Docs/old/a.txt", "kept"}},
       .want_index = {{"new", "directory clean marker"}, {"old", "directory clean"}, {"old/a.txt", "file clean"}}},
      {.name = "the last file of the folders above it deleted",
       .setup =
           [](Volume& v) {
             // Deleting a.txt empties old/sub, and removing that empties old, so one start has to
             // clear both levels.
             FolderWithoutMarker(v, "old");
             FolderWithoutMarker(v, "old/sub");
             FileFromFeed(v, "old/sub/a.txt", "same");
           },
       .row = Row("delete", "old/sub/a.txt"),
       .left = "old/sub",
       .want_disk = {{"Docs", "<dir>"}},
       .want_index = {}},
  };
}

// SIGKILL cannot be caught and runs no destructors, so the database and disk stay just as they
// were at the failpoint.
void KillAtFolderRemoval(std::string_view name) {
  if (name == "applier.emptied_folders.removing") ::kill(::getpid(), SIGKILL);
}

TEST(ApplierEmptiedFoldersTest, KilledBeforeTheirRemovalTheyGoAtTheNextStart) {
  const std::vector<KilledCase> cases = KilledCases();
  // The same test body plays both parts: the variable is set only in the spawned child, which
  // applies one case and never reaches the loop below.
  if (auto spec = selfexec::ChildValue("ORVEL_APPLIER_EMPTIED_CHILD")) {  // "<case index> <base dir>"
    // Only the first space separates, so a base directory with spaces stays whole: "2 /tmp/x y"
    // gives case 2 and the base "/tmp/x y".
    const size_t space = spec->find(' ');
    const KilledCase& c = cases[std::stoul(spec->substr(0, space))];
    Volume v(spec->substr(space + 1));
    base::SetFailpointHook(&KillAtFolderRemoval);
    Volume::Options o;
    o.keep_local_names = true;
    (void)v.Build(o).ApplyContext(kStart, c.row);
    ::_exit(3);  // never: the failpoint kills the process
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const KilledCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string base = Volume::NewBase();
    {
      // The scope closes this Volume before the child opens the same base; the pending row reaches
      // the child through the database.
      Volume v(base);
      c.setup(v);
      v.Pending(c.row);
    }
    auto pid = selfexec::SpawnCurrentTest({{"ORVEL_APPLIER_EMPTIED_CHILD", std::to_string(i) + " " + base}});
    ASSERT_TRUE(pid.ok()) << pid.error().text();
    int status = 0;
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    // Exit status 3 would mean that the apply finished without coming to the failpoint, and the
    // case would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    {
      Volume v(base);
      // The change is committed; the folder it emptied is still here.
      EXPECT_EQ(testutil::Count(v.db(), "SELECT count(*) FROM pending_applies"), 0);
      // Shows that the kill really fell between commit and removal; without this, a folder already
      // removed by the child could pass as the work of the next start.
      EXPECT_EQ(v.Disk().count("Docs/" + c.left), 1u);
      EXPECT_EQ(v.Index().count(c.left), 1u);

      Volume::Options o;
      o.keep_local_names = true;
      // Nothing is applied here, so the expected state can only come from the start's own pass
      // over the ledger and disk.
      base::Error err = v.Build(o).RemoveEmptiedImplicitDirectories(kStart);
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(v.Disk(), c.want_disk);
      EXPECT_EQ(v.Index(), c.want_index);
    }
    Volume cleanup(base, true);
  }
}

// --- what the volume start removes and what it keeps ------------------------

struct StartCase {
  std::string name;
  std::function<void(Volume&)> setup;
  std::function<bool(const std::string&)> excluded;
  Disk want_disk;
  Index want_index;
};

std::vector<StartCase> StartCases() {
  // Shared by the cases in which the folder a must come through with its disk entry and row
  // unchanged.
  const Disk a_only = {{"Docs", "<dir>"}, {"Docs/a", "<dir>"}};
  const Index a_implicit = {{"a", "directory clean"}};
  return {
      {.name = "an empty folder with nothing below it goes, with the one above that it empties",
       .setup =
           [](Volume& v) {
             // a is not empty until a/b is gone, so it can go only after the deeper folder, within
             // the same call.
             FolderWithoutMarker(v, "a");
             FolderWithoutMarker(v, "a/b");
           },
       .want_disk = {{"Docs", "<dir>"}},
       .want_index = {}},
      {.name = "a file beside it keeps the folder above",
       .setup =
           [](Volume& v) {
             FolderWithoutMarker(v, "a");
             FolderWithoutMarker(v, "a/b");
             FileFromFeed(v, "a/f.txt", "kept");
           },
       .want_disk = {{"Docs", "<dir>"}, {"Docs/a", "<dir>"}, {"Docs/a/f.txt", "kept"}},
       .want_index = {{"a", "directory clean"}, {"a/f.txt", "file clean"}}},
      {.name = "what only shares the beginning of its name is not below it",
       .setup =
           [](Volume& v) {
             // In byte order the hyphen comes just before the slash and 0 just after it. A prefix
             // test without the slash, or a range with a wrong bound, would count a-1 or a0.txt as
             // being below a and keep it.
             FolderWithoutMarker(v, "a");
             FolderWithoutMarker(v, "a-1");
             FileFromFeed(v, "a-1/f.txt", "kept");
             FileFromFeed(v, "a0.txt", "kept too");
           },
       .want_disk = {{"Docs", "<dir>"}, {"Docs/a-1", "<dir>"}, {"Docs/a-1/f.txt", "kept"}, {"Docs/a0.txt", "kept too"}},
       .want_index = {{"a-1", "directory clean"}, {"a-1/f.txt", "file clean"}, {"a0.txt", "file clean"}}},
      {.name = "a file in it that the ledger never knew keeps it",
       .setup =
           [](Volume& v) {
             // The ledger alone would call this folder empty, so the disk has to be consulted as
             // well.
             FolderWithoutMarker(v, "a");
             testutil::WriteAll(v.Local("a/new.txt"), "new here");
           },
       .want_disk = {{"Docs", "<dir>"}, {"Docs/a", "<dir>"}, {"Docs/a/new.txt", "new here"}},
       .want_index = a_implicit},
      // The entry gone here is the detector's to record; the folder goes
      // or stays with what it decides.
      {.name = "a row below it keeps it",
       .setup =
           [](Volume& v) {
             // The reverse of the case above: the disk shows an empty folder and only the row for
             // a/x.txt speaks for it.
             FolderWithoutMarker(v, "a");
             v.Index("a/x.txt", "file", "clean", "gone", 1, "v1");
           },
       .want_disk = a_only,
       .want_index = {{"a", "directory clean"}, {"a/x.txt", "file clean"}}},
      {.name = "a folder upload queued for it keeps it (emptied here, kept in the store)",
       .setup =
           [](Volume& v) {
             FolderWithoutMarker(v, "a");
             QueueUpload(v, "upsert", "directory", "a");
           },
       .want_disk = a_only,
       .want_index = a_implicit},
      {.name = "a queued move out of it keeps it",
       .setup =
           [](Volume& v) {
             FolderWithoutMarker(v, "a");
             // The folder appears only in the source of the move; the destination y.txt lies
             // elsewhere, so looking at destinations alone would miss it.
             QueueUpload(v, "move", "file", "y.txt", "a/x.txt");
           },
       .want_disk = a_only,
       .want_index = a_implicit},
      {.name = "a held move source below it keeps it",
       .setup =
           [](Volume& v) {
             FolderWithoutMarker(v, "a");
             // Held sources have a table of their own: here neither file_index nor the upload
             // queue mentions a/x.txt.
             auto r = v.db().SQL().Exec(
                 "INSERT INTO pending_move_sources(generation, volume_id, logical_path, local_path, kind, "
                 "platform_file_id, detected_at, expires_at) VALUES ('g1', '7', 'a/x.txt', ?, 'file', 'f1', 1, 2)",
                 {v.Local("a/x.txt")});
             ASSERT_TRUE(r.ok()) << r.error().text();
           },
       .want_disk = a_only,
       .want_index = a_implicit},
      {.name = "a folder with a marker stays",
       .setup = [](Volume& v) { FolderWithMarker(v, "a"); },
       .want_disk = a_only,
       .want_index = {{"a", "directory clean marker"}}},
      {.name = "a folder deleted here and not yet sent up stays",
       .setup =
           [](Volume& v) {
             testutil::fs::create_directories(v.Local("a"));
             // Just like a removable folder, empty and without a marker, except for the state:
             // deleted_local still has to reach the store, so the row must survive.
             v.Index("a", "directory", "deleted_local", std::nullopt, std::nullopt, std::nullopt);
           },
       .want_disk = a_only,
       .want_index = {{"a", "directory deleted_local"}}},
      {.name = "a file in its place stays",
       .setup =
           [](Volume& v) {
             // The ledger says directory but the disk has a file. The type has to be taken from
             // the disk, or the user's content would be lost.
             v.Index("a", "directory", "clean", std::nullopt, std::nullopt, std::nullopt);
             testutil::WriteAll(v.Local("a"), "mine");
           },
       .want_disk = {{"Docs", "<dir>"}, {"Docs/a", "mine"}},
       .want_index = a_implicit},
      {.name = "a folder gone here keeps its row for the detector",
       .setup = [](Volume& v) { v.Index("a", "directory", "clean", std::nullopt, std::nullopt, std::nullopt); },
       .want_disk = {{"Docs", "<dir>"}},
       .want_index = a_implicit},
      {.name = "an excluded folder stays",
       .setup = [](Volume& v) { FolderWithoutMarker(v, "a"); },
       .excluded = [](const std::string& path) { return path == "a"; },
       .want_disk = a_only,
       .want_index = a_implicit},
  };
}

TEST(ApplierEmptiedFoldersTest, VolumeStartRemovesOnlyEmptyFoldersNothingSpeaksFor) {
  for (const StartCase& c : StartCases()) {
    SCOPED_TRACE(c.name);
    Volume v;
    c.setup(v);
    Volume::Options o;
    o.keep_local_names = true;
    o.excluded = c.excluded;
    // Keeping a folder is not a failure: the call succeeds for the kept cases too.
    base::Error err = v.Build(o).RemoveEmptiedImplicitDirectories(kStart);
    ASSERT_FALSE(err) << err.text();
    // Whole maps are compared, so something removed by mistake shows up just as a leftover does.
    EXPECT_EQ(v.Disk(), c.want_disk);
    EXPECT_EQ(v.Index(), c.want_index);
  }
}

// The user replaces the folder the apply just emptied with a file or a link
// of the same name, between the apply's commit and the folder's removal:
// the removal takes folders only.
struct ReplaceAtRemoval {
  // The hook is a plain function, so its inputs are static. A path that is not empty arms it, and
  // the test sets it for each case.
  static inline std::string path;
  static inline bool link = false;
  static void Hook(std::string_view name) {
    // Acts once per case: the path is cleared at the end, so a later pass through the failpoint,
    // for instance for a folder above, changes nothing.
    if (name != "applier.emptied_folders.removing" || path.empty()) return;
    // Works on a folder only because the apply has just emptied it; a folder with entries would
    // make the call throw.
    testutil::fs::remove(path);
    if (link) {
      // The link leads to a real, empty folder, so a check that followed links would take it for
      // the emptied one.
      testutil::fs::create_directory_symlink(testutil::fs::path(path).parent_path() / "elsewhere", path);
    } else {
      testutil::WriteAll(path, "mine");
    }
    ReplaceAtRemoval::path.clear();
  }
};

TEST(ApplierEmptiedFoldersTest, WhatTheUserPutsInPlaceOfAnEmptiedFolderStays) {
  struct Case {
    std::string name;
    model::PendingApply row;
    bool link;
  };
  for (const Case& c : std::vector<Case>{
           {"a file, after a delete", Row("delete", "a/f.txt"), false},
           {"a file, after a move", MoveOf("a/f.txt", "g.txt"), false},
           {"a link to a folder, after a delete", Row("delete", "a/f.txt"), true},
           {"a file, after the move of a folder with a marker", MarkerMoveOf("a", "b"), false},
       }) {
    SCOPED_TRACE(c.name);
    Volume v;
    if (c.row.Kind == "directory") {
      FolderWithMarker(v, "a");
    } else {
      // f.txt is the only entry, so moving or deleting it is enough to empty the folder. In the
      // marker case above, the folder is empty from the start.
      FolderWithoutMarker(v, "a");
      FileFromFeed(v, "a/f.txt", "same");
    }
    testutil::fs::create_directories(v.Local("elsewhere"));
    v.Pending(c.row);
    // Armed before the apply runs, since the hook fires inside ApplyContext.
    ReplaceAtRemoval::path = v.Local("a");
    ReplaceAtRemoval::link = c.link;
    base::SetFailpointHook(&ReplaceAtRemoval::Hook);
    Volume::Options o;
    o.keep_local_names = true;
    Outcome out = v.Build(o).ApplyContext(kStart, c.row);
    base::SetFailpointHook(nullptr);
    // The commit came before the replacement, so finding something else in the folder's place must
    // not turn the apply into a failure.
    ASSERT_FALSE(out.err) << out.err.text();
    // Guards against an empty pass: had the hook never fired, the checks below would say nothing
    // about the removal.
    EXPECT_TRUE(ReplaceAtRemoval::path.empty()) << "the apply never came to the removal";
    if (c.link) {
      // symlink_status looks at the link itself; status would follow it and report a directory.
      EXPECT_EQ(testutil::fs::symlink_status(v.Local("a")).type(), testutil::fs::file_type::symlink);
    } else {
      EXPECT_EQ(testutil::ReadAll(v.Local("a")), "mine");
    }
  }
}

}  // namespace
}  // namespace orveldrive::applier
