/*
 * Runs archive listing, exposure, deletion and preparation against real folders in a temporary
 * sync root. The tests build folders with chosen names and markers, call the code, and compare the
 * names, file contents, markers and state rows that result. A fixed clock and time zone make the
 * visible archive names predictable. Successful preparations are also undone, and the tree must
 * then equal the one before.
 */
#include "orvel-drive/client/core/coordinator/archives.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/io.h"
#include "orvel-drive/client/core/coordinator/coordinator_test_util.h"

namespace orveldrive::coordinator {
namespace {

using testutil::ReadFileText;
using testutil::TreeFiles;
using testutil::VolumeFolderTest;
using testutil::WriteFileText;
namespace fs = std::filesystem;

// 2025-01-31 23:59:59.123456789 UTC.
const base::Time kStampTime = base::Time(std::chrono::seconds(1738367999) + std::chrono::nanoseconds(123456789));

// Adds a fixed time and the UTC zone to the volume folder fixture. Visible names are built from
// local time, so without both of them the expected name would depend on the machine and the
// moment.
class ArchivesTest : public VolumeFolderTest {
 protected:
  void SetUp() override {
    VolumeFolderTest::SetUp();
    const char* tz = ::getenv("TZ");
    // An unset TZ is kept apart from an empty one, because the two can mean different zones and
    // TearDown has to bring back the right one.
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    clock_.Set(kStampTime);
    fs::create_directories(sync_root_);
  }
  void TearDown() override {
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    VolumeFolderTest::TearDown();
  }
  // The names directly under the sync root.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(sync_root_)) out.push_back(e.path().filename());
    // Directory iteration has no defined order, so the names are sorted to compare with fixed
    // lists.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::optional<std::string> saved_tz_;
};

// Runs Prepare over the possible starting states of the place "Docs". A case lists the moves it
// expects, and a failing case must leave the tree as it was.
TEST_F(ArchivesTest, PreparationWithArchives) {
  struct Case {
    const char* name;
    std::string volume;
    std::function<void()> setup;
    base::Error want_err;  // nil: succeeds
    RootPreparation want;  // the moves and flags (paths relative to the sync root)
    std::vector<std::string> names_after;
    std::string marker_after;   // of Docs
    std::string content_after;  // Docs/doc.txt
  };
  // Works on a copy, since the original absolute paths are needed later for the undo. Empty paths
  // stay empty, so a move that did not happen compares equal to an unset field.
  auto rel = [&](RootPreparation p) {
    for (std::string* s :
         {&p.ArchivedFrom, &p.ArchivedTo, &p.RestoredFrom, &p.RestoredTo, &p.ExposedArchiveFrom, &p.ExposedArchiveTo}) {
      if (!s->empty()) *s = fs::relative(*s, sync_root_).string();
    }
    return p;
  };
  const std::vector<Case> cases = {
      {"foreign folder is archived under its owner's name",
       "2222",
       [&] { MakeFolder(Root("Docs"), "1234_56_0", "foreign"); },
       {},
       {.CreatedRoot = true, .ArchivedFrom = "Docs", .ArchivedTo = ".Docs_56_0_1234.blk"},
       {".Docs_56_0_1234.blk", "Docs"},
       "2222_56_0\n",
       ""},
      {"legacy foreign marker is archived as user 0, account 0",
       "2222",
       [&] { MakeFolder(Root("Docs"), "1234", "foreign"); },
       {},
       {.CreatedRoot = true, .ArchivedFrom = "Docs", .ArchivedTo = ".Docs_0_0_1234.blk"},
       {".Docs_0_0_1234.blk", "Docs"},
       "2222_56_0\n",
       ""},
      {"own single archive is restored",
       "1234",
       [&] { MakeFolder(Root(".Docs_56_0_1234.blk"), "1234_56_0", "archived"); },
       {},
       {.RestoredFrom = ".Docs_56_0_1234.blk", .RestoredTo = "Docs"},
       {"Docs"},
       "1234_56_0\n",
       "archived"},
      {"foreign folder out, own archive in",
       "1234",
       [&] {
         // Both moves happen in one call. The restored folder keeps its marker with account 3,
         // although a newly written marker here would end in 56_0.
         MakeFolder(Root("Docs"), "999_56_0", "foreign");
         MakeFolder(Root(".Docs_56_3_1234.blk"), "1234_56_3", "archived");
       },
       {},
       {.ArchivedFrom = "Docs",
        .ArchivedTo = ".Docs_56_0_999.blk",
        .RestoredFrom = ".Docs_56_3_1234.blk",
        .RestoredTo = "Docs"},
       {".Docs_56_0_999.blk", "Docs"},
       "1234_56_3\n",
       "archived"},
      {"unmarked folder is adopted and the archive exposed",
       "1234",
       [&] {
         // The user's folder wins the place and gets a marker. The archive would stay hidden after
         // that, so it moves to a visible name carrying the fixed time.
         MakeFolder(Root("Docs"), "", "mine");
         MakeFolder(Root(".Docs_56_0_1234.blk"), "1234_56_0", "archived");
       },
       {},
       {.MarkedExisting = true,
        .ExposedArchiveFrom = ".Docs_56_0_1234.blk",
        .ExposedArchiveTo = "Docs.20250131-235959.123456789"},
       {"Docs", "Docs.20250131-235959.123456789"},
       "1234_56_0\n",
       "mine"},
      {"two archives are ambiguous even with the folder in place",
       "1234",
       [&] {
         // The volume's own folder is in place and would need no archive, yet the two archives
         // still stop the call.
         MakeFolder(Root("Docs"), "1234_56_0", "mine");
         MakeFolder(Root(".Docs_56_0_1234.blk"), "1234_56_0", "one");
         MakeFolder(Root(".Docs_56_1_1234.blk"), "1234_56_1", "two");
       },
       ErrArchiveAmbiguous,
       {},
       {".Docs_56_0_1234.blk", ".Docs_56_1_1234.blk", "Docs"},
       "1234_56_0\n",
       "mine"},
      {"taken archive name stops everything",
       "2222",
       [&] {
         MakeFolder(Root("Docs"), "1234_56_0", "foreign");
         // An empty folder without a marker is not listed as an archive, but it still takes the
         // name the foreign folder would need.
         fs::create_directories(Root(".Docs_56_0_1234.blk"));
       },
       ErrArchivePathOccupied,
       {},
       {".Docs_56_0_1234.blk", "Docs"},
       "1234_56_0\n",
       "foreign"},
      {"taken visible name stops the exposure",
       "1234",
       [&] {
         MakeFolder(Root("Docs"), "", "mine");
         MakeFolder(Root(".Docs_56_0_1234.blk"), "1234_56_0", "archived");
         // Takes exactly the name that the fixed clock will produce. The folder stays unmarked,
         // because the exposure comes before the marker is written.
         fs::create_directories(Root("Docs.20250131-235959.123456789"));
       },
       ErrArchivePathOccupied,
       {},
       {".Docs_56_0_1234.blk", "Docs", "Docs.20250131-235959.123456789"},
       "<none>",
       "mine"},
      {"new folder when nothing is there", "1234", [] {}, {}, {.CreatedRoot = true}, {"Docs"}, "1234_56_0\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sync_root_);
    fs::create_directories(sync_root_);
    // Rows in the state store are not part of the sync root, so clearing the folder alone would
    // let one case's row leak into the next.
    ASSERT_FALSE(states_->Delete(c.volume));
    c.setup();
    // Taken after setup, so it is the state that a failed call must keep and an undo must bring
    // back.
    const std::vector<std::string> names_before = Names();
    const auto tree_before = TreeFiles(sync_root_);
    auto p = Archiving();
    // Asked before Prepare, so its answer describes the state that setup built.
    base::Error available = p->CheckAvailable(c.volume, Root("Docs"));
    base::Result<RootPreparation> got = p->Prepare(c.volume, Root("Docs"));
    if (c.want_err) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(base::Is(got.error(), c.want_err)) << got.error().text();
      // Picks the case with the taken archive name, which the availability check looks at. The
      // case with the taken visible name uses volume 1234 and gets the same error from the
      // exposure.
      if (c.want_err == ErrArchivePathOccupied && c.volume == "2222") {
        EXPECT_TRUE(base::Is(available, c.want_err)) << "CheckAvailable tells before anything moves";
      }
      EXPECT_EQ(Names(), c.names_after);
      // Comparing the whole tree also catches a folder that was moved and then came back with
      // changed content.
      EXPECT_EQ(TreeFiles(sync_root_), tree_before);
      EXPECT_EQ(Marker(Root("Docs")), c.marker_after);
      EXPECT_FALSE(Row(c.volume).has_value());
      continue;
    }
    EXPECT_FALSE(available) << available.text();
    ASSERT_TRUE(got.ok()) << got.error().text();
    RootPreparation r = rel(*got);
    EXPECT_EQ(r.ArchivedFrom, c.want.ArchivedFrom);
    EXPECT_EQ(r.ArchivedTo, c.want.ArchivedTo);
    EXPECT_EQ(r.RestoredFrom, c.want.RestoredFrom);
    EXPECT_EQ(r.RestoredTo, c.want.RestoredTo);
    EXPECT_EQ(r.ExposedArchiveFrom, c.want.ExposedArchiveFrom);
    EXPECT_EQ(r.ExposedArchiveTo, c.want.ExposedArchiveTo);
    EXPECT_EQ(r.CreatedRoot, c.want.CreatedRoot);
    EXPECT_EQ(r.MarkedExisting, c.want.MarkedExisting);
    EXPECT_EQ(Names(), c.names_after);
    EXPECT_EQ(Marker(Root("Docs")), c.marker_after);
    EXPECT_EQ(TreeFiles(Root("Docs"))["doc.txt"], c.content_after);
    ASSERT_TRUE(Row(c.volume).has_value());
    EXPECT_EQ(Row(c.volume)->RootStatus, "healthy");
    // The recorded file id must be that of the folder now in place, which matters after a restore,
    // when another folder may have stood there before.
    EXPECT_EQ(Row(c.volume)->RootFileID, CurrentIdentity(Root("Docs")));
    // The undo puts every folder back under its old name.
    p->CleanupPrepared(c.volume, Root("Docs"), *got);
    EXPECT_EQ(Names(), names_before);
    EXPECT_EQ(TreeFiles(sync_root_), tree_before);
    EXPECT_FALSE(Row(c.volume).has_value());
  }
}

// An undo works on a disk that may have changed since the preparation. Both halves take a name or
// a place in the meantime and check that nothing is overwritten or lost.
TEST_F(ArchivesTest, UndoNeverMovesOntoATakenName) {
  auto p = Archiving();
  MakeFolder(Root(".Docs_56_0_1234.blk"), "1234_56_0", "archived");
  base::Result<RootPreparation> restored = p->Prepare("1234", Root("Docs"));
  ASSERT_TRUE(restored.ok()) << restored.error().text();
  // The archive name is taken meanwhile, by an empty folder.
  fs::create_directories(Root(".Docs_56_0_1234.blk"));
  p->CleanupPrepared("1234", Root("Docs"), *restored);
  // The way back is blocked, so the restored folder stays in place with its content, and the empty
  // folder stays empty.
  EXPECT_EQ(ReadFileText(Root("Docs/doc.txt")), "archived");
  EXPECT_TRUE(fs::is_empty(Root(".Docs_56_0_1234.blk")));

  // An archived foreign folder stays archived while its old place is used.
  fs::remove_all(sync_root_);
  MakeFolder(Root("Docs"), "1234_56_0", "foreign");
  base::Result<RootPreparation> archived = p->Prepare("2222", Root("Docs"));
  ASSERT_TRUE(archived.ok()) << archived.error().text();
  // Prepare made this folder, but it now holds a user's file, so the undo must not remove it. Its
  // place is then not free for the foreign folder.
  WriteFileText(Root("Docs/new.txt"), "user wrote this");
  p->CleanupPrepared("2222", Root("Docs"), *archived);
  EXPECT_EQ(ReadFileText(Root("Docs/new.txt")), "user wrote this");
  EXPECT_EQ(ReadFileText(Root(".Docs_56_0_1234.blk/doc.txt")), "foreign");
}

// Builds eleven entries of which three are real archives. The others fail on one point, such as
// the name, the marker or the kind of entry, so a dropped check shows up as an extra name.
TEST_F(ArchivesTest, ListingAcceptsOnlyConfirmedArchives) {
  EXPECT_TRUE(ListVolumeArchives(base_ + "/no-such-root", -1, -1, "")->empty());
  MakeFolder(Root(".Docs_56_0_1234.blk"), "1234_56_0", "a");
  // Folder names may contain underscores themselves; the expected result "My_Docs/56/1/1234" shows
  // that the ids are taken from the end.
  MakeFolder(Root(".My_Docs_56_1_1234.blk"), "1234_56_1", "b");
  MakeFolder(Root(".Old_0_0_77.blk"), "77", "legacy");
  MakeFolder(Root(".Bad_5_0_77.blk"), "77", "legacy marker under a user's name");
  MakeFolder(Root(".Other_56_0_1234.blk"), "999_56_0", "marker of another volume");
  MakeFolder(Root(".Wrong_56_0_1234.blk"), "1234_57_0", "marker of another user");
  MakeFolder(Root(".Unmarked_56_0_1234.blk"), "", "no marker");
  MakeFolder(Root(".Gone_56_0_1234.blk.deleting"), "1234_56_0", "being deleted");
  MakeFolder(Root("Docs"), "1234_56_0", "plain folder");
  WriteFileText(Root(".File_56_0_1234.blk"), "a file");
  // The link has a valid name and leads to a valid marker, so the check on the entry itself is
  // what keeps it out.
  fs::create_directory_symlink(Root(".Docs_56_0_1234.blk"), Root(".Link_56_0_1234.blk"));

  auto names = [&](int64_t user, int64_t account, std::string_view volume) {
    std::vector<std::string> out;
    base::Result<std::vector<VolumeArchiveInfo>> got = ListVolumeArchives(sync_root_, user, account, volume);
    EXPECT_TRUE(got.ok());
    for (const VolumeArchiveInfo& a : *got) {
      EXPECT_EQ(fs::path(a.Path).parent_path().string(), sync_root_);
      out.push_back(a.Name + "/" + std::to_string(a.UserID) + "/" + std::to_string(a.AccountID) + "/" + a.VolumeID);
    }
    return out;
  };
  // The result is not sorted here, so this also fixes the order of the listing.
  EXPECT_EQ(names(-1, -1, ""), (std::vector<std::string>{"Docs/56/0/1234", "My_Docs/56/1/1234", "Old/0/0/77"}));
  EXPECT_EQ(names(56, -1, "1234"), (std::vector<std::string>{"Docs/56/0/1234", "My_Docs/56/1/1234"}));
  EXPECT_EQ(names(56, 1, ""), (std::vector<std::string>{"My_Docs/56/1/1234"}));
  // Zero is a real id and selects the legacy archive; a negative number is what matches any.
  EXPECT_EQ(names(0, 0, ""), (std::vector<std::string>{"Old/0/0/77"}));
  EXPECT_EQ(names(-1, -1, "5"), (std::vector<std::string>{}));

  // What is not listed cannot be deleted.
  base::Error err = DeleteVolumeArchive(sync_root_, 56, 0, "999");
  EXPECT_TRUE(IsNotExist(err)) << err.text();
  EXPECT_TRUE(fs::exists(Root(".Other_56_0_1234.blk/doc.txt")));
  // With -1 as the account, the archives of accounts 0 and 1 both match, and the deletion refuses
  // to choose.
  EXPECT_TRUE(base::Is(DeleteVolumeArchive(sync_root_, 56, -1, "1234"), ErrArchiveAmbiguous));

  ArchiveService service(sync_root_);
  // An absent account must behave like -1: both archives of user 56 appear, and the legacy one of
  // user 0 does not.
  base::Result<std::vector<rpc::VolumeArchiveItem>> items = service.ListVolumeArchives(56, std::nullopt, "");
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].ArchiveID, "56:0:1234");
  EXPECT_EQ((*items)[0].VolumeName, "Docs");
  EXPECT_EQ((*items)[1].ArchiveID, "56:1:1234");
  EXPECT_TRUE(service.ListVolumeArchives(std::nullopt, std::nullopt, "5")->empty());
}

// Fills one archive with nested folders and with links that lead outside the sync root, then
// deletes it. The link targets and the other account's archive must survive.
TEST_F(ArchivesTest, DeletionGoesThroughItsDeletingNameAndSparesLinkTargets) {
  MakeFolder(Root(".Docs_56_0_1234.blk"), "1234_56_0", "a");
  MakeFolder(Root(".Docs_56_1_1234.blk"), "1234_56_1", "b");
  fs::create_directories(Root(".Docs_56_0_1234.blk/deep/er"));
  WriteFileText(Root(".Docs_56_0_1234.blk/deep/er/f"), "f");
  WriteFileText(base_ + "/outside/keep.txt", "keep");
  // A link to a directory, placed below the top level, shows that the removal does not descend
  // through links at depth.
  fs::create_directory_symlink(base_ + "/outside", Root(".Docs_56_0_1234.blk/deep/link"));
  fs::create_symlink(base_ + "/outside/keep.txt", Root(".Docs_56_0_1234.blk/file-link"));

  // The deletion name is taken: both folders stay as they are.
  fs::create_directories(Root(".Docs_56_0_1234.blk.deleting"));
  // The refusal has to come before the rename, so the archive keeps its name and content, and the
  // blocking folder is not merged or emptied.
  EXPECT_TRUE(base::Is(DeleteVolumeArchive(sync_root_, 56, 0, "1234"), ErrArchivePathOccupied));
  EXPECT_TRUE(fs::exists(Root(".Docs_56_0_1234.blk/deep/er/f")));
  EXPECT_TRUE(fs::is_empty(Root(".Docs_56_0_1234.blk.deleting")));
  fs::remove(Root(".Docs_56_0_1234.blk.deleting"));

  ArchiveService service(sync_root_);
  ASSERT_FALSE(service.DeleteVolumeArchive(56, 0, "1234"));
  EXPECT_EQ(Names(), (std::vector<std::string>{".Docs_56_1_1234.blk"}));
  EXPECT_EQ(ReadFileText(base_ + "/outside/keep.txt"), "keep");
  // A repeated deletion gives the not-exist error, so callers can tell "already gone" from a real
  // failure.
  EXPECT_TRUE(IsNotExist(service.DeleteVolumeArchive(56, 0, "1234")));
  // The other account's archive is now the only one.
  ASSERT_FALSE(DeleteVolumeArchive(sync_root_, 56, 1, "1234"));
  EXPECT_TRUE(Names().empty());
}

TEST_F(ArchivesTest, AvailabilityWithArchiving) {
  auto p = Archiving();
  // An unmarked folder is available whatever it holds; a missing one too.
  MakeFolder(Root("Docs"), "", "mine");
  EXPECT_FALSE(p->CheckAvailable("1234", Root("Docs")));
  EXPECT_FALSE(p->CheckAvailable("1234", Root("Missing")));
  // A malformed marker: occupied, nothing is archived.
  WriteMarker(Root("Docs"), "1234_");
  // The text begins with the right volume id but does not parse. It is treated as occupied, not as
  // this volume's own folder and not as an unmarked one.
  EXPECT_TRUE(base::Is(p->CheckAvailable("1234", Root("Docs")), ErrLocalRootOccupied));
  base::Result<RootPreparation> prep = p->Prepare("1234", Root("Docs"));
  EXPECT_FALSE(prep.ok());
  EXPECT_EQ(Names(), std::vector<std::string>{"Docs"});
  // A foreign folder whose archive name is free is available.
  WriteMarker(Root("Docs"), "99_1_2\n");
  // Marker 99_1_2 names volume 99, user 1 and account 2, so the folder would move to
  // ".Docs_1_2_99.blk", and nothing holds that name.
  EXPECT_FALSE(p->CheckAvailable("1234", Root("Docs")));
}

}  // namespace
}  // namespace orveldrive::coordinator
