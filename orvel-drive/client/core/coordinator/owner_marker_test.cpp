/*
 * Exercises marker parsing, ownership, root identity, exclusive writing, emptiness and repair on
 * real folders. The tests share the path docs_ under the fixture's sync root, and the table tests
 * that touch the disk delete and rebuild it before a case, so no marker carries over to the next
 * one. Markers are mostly planted as raw text, which lets malformed values reach the readers,
 * while the write and repair tests go through the functions under test and read the file back.
 * Failures are told apart by sentinel or by not-exist error, because callers act on that
 * difference.
 */
#include "orvel-drive/client/core/coordinator/owner_marker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <type_traits>

#include "base/io.h"
#include "platform/fsops/fsops.h"
#include "orvel-drive/client/core/coordinator/coordinator_test_util.h"

namespace orveldrive::coordinator {
namespace {

using testutil::ReadFileText;
using testutil::VolumeFolderTest;
using testutil::WriteFileText;
namespace fs = std::filesystem;

// The sync root exists when a test starts but docs_ is only a path: a test creates it itself, so
// missing-folder cases need no extra work.
class OwnerMarkerTest : public VolumeFolderTest {
 protected:
  // The base SetUp has to come first, since sync_root_ belongs to the base fixture.
  void SetUp() override {
    VolumeFolderTest::SetUp();
    fs::create_directories(sync_root_);
    docs_ = Root("Docs");
  }
  std::string docs_;
};

// A value has one field or three. "1234_56" has two and is refused, as is "1234_56_0_9" with four.
// The user id must be at least 1 and the account id at least 0, so "1234_56_0" is accepted and
// "1234_0_0" is not; a leading plus sign is allowed.
TEST_F(OwnerMarkerTest, MarkerForms) {
  struct Case {
    std::string content;
    std::optional<VolumeOwnerMarker> want;  // nullopt: ErrLocalRootOccupied
  } cases[] = {
      {"1234\n", VolumeOwnerMarker{"1234", 0, 0, true}},
      {"1234_56_0\n", VolumeOwnerMarker{"1234", 56, 0, false}},
      {"1234_56_0", VolumeOwnerMarker{"1234", 56, 0, false}},
      {"  1234_56_0 \r\n", VolumeOwnerMarker{"1234", 56, 0, false}},
      {"\t1234\r\n", VolumeOwnerMarker{"1234", 0, 0, true}},
      {"1234_+56_7\n", VolumeOwnerMarker{"1234", 56, 7, false}},
      {"1234_0_0\n", std::nullopt},
      {"1234_56\n", std::nullopt},
      {"_56_0\n", std::nullopt},
      {"1234_x_0\n", std::nullopt},
      {"1234_56_-1\n", std::nullopt},
      {"1234_56_0_9\n", std::nullopt},
      {"", std::nullopt},
      {" \r\n\t", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.content));
    fs::remove_all(docs_);
    fs::create_directories(docs_);
    WriteMarker(docs_, c.content);
    base::Result<std::optional<VolumeOwnerMarker>> got = ReadVolumeOwner(docs_);
    // The accepted values in the table all name volume 1234, so a marker that parses must also
    // count as managed here.
    base::Result<bool> managed = IsManagedVolumeRoot("1234", docs_);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.want);
      ASSERT_TRUE(managed.ok());
      EXPECT_TRUE(*managed);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(base::Is(got.error(), ErrLocalRootOccupied)) << got.error().text();
      ASSERT_FALSE(managed.ok()) << "a malformed marker is an error, not just unmanaged";
      EXPECT_TRUE(base::Is(managed.error(), ErrLocalRootOccupied));
    }
  }
}

// Only the volume id decides, compared whole: "1234_77_3" is managed by 1234 whatever its user and
// account, while "12345" is not, although it begins with 1234. A missing folder answers false
// here, where ReadVolumeOwner would return the not-exist error.
TEST_F(OwnerMarkerTest, ManagedOnlyByTheVolumeTheMarkerNames) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> setup;
    bool managed;
  } cases[] = {
      {"missing folder", [](const std::string&) {}, false},
      {"no reserved dir", [](const std::string& d) { fs::create_directories(d); }, false},
      {"reserved dir without marker", [](const std::string& d) { fs::create_directories(d + "/.orvel-drive"); }, false},
      {"marker of another volume", [](const std::string& d) { WriteMarker(d, "999_56_0\n"); }, false},
      {"any user or account", [](const std::string& d) { WriteMarker(d, "1234_77_3\n"); }, true},
      {"legacy", [](const std::string& d) { WriteMarker(d, "1234\n"); }, true},
      {"prefix is not the volume", [](const std::string& d) { WriteMarker(d, "12345\n"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all accepts a path that does not exist, so the first case and the missing-folder case
    // need no check.
    fs::remove_all(docs_);
    c.setup(docs_);
    base::Result<bool> managed = IsManagedVolumeRoot("1234", docs_);
    ASSERT_TRUE(managed.ok()) << managed.error().text();
    EXPECT_EQ(*managed, c.managed);
  }
}

// For "77-123" the text after the hyphen equals the current file id and 77 is a number, so it
// matches. "x-123" and "-123" fail on the device part, "0123" and "77-0123" because file ids are
// compared as text. The same file id under another UUID fails too: a stored value of the current
// form must be equal as a whole.
TEST_F(OwnerMarkerTest, IdentityComparisonKeepsTheOlderForms) {
  const std::string uuid = "0123456789abcdef0123456789abcdef";
  const std::string current = uuid + ":123";
  struct Case {
    std::string stored;
    bool match;
  } cases[] = {
      {current, true},        {"123", true},      {"77-123", true},
      {"77-124", false},      {"x-123", false},   {"-123", false},
      {"0123", false},        {"77-0123", false}, {"fedcba9876543210fedcba9876543210:123", false},
      {uuid + ":124", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(PlatformRootIdentityMatches(c.stored, current), c.match) << c.stored;
  // A current identity without a usable file number matches only itself.
  EXPECT_FALSE(PlatformRootIdentityMatches("123", ":123"));
  // Without a colon the current text has no file id part, so no older form can match it.
  EXPECT_FALSE(PlatformRootIdentityMatches("1", "123"));
  EXPECT_FALSE(PlatformRootIdentityMatches("123", uuid + ":12x"));
  // Equal texts match without a look at their form.
  EXPECT_TRUE(PlatformRootIdentityMatches("abc", "abc"));
}

TEST_F(OwnerMarkerTest, RootIdentityIsTheFolderItselfAndAgreesWithStat) {
  fs::create_directories(docs_);
  base::Result<std::string> id = RootIdentity(docs_);
  ASSERT_TRUE(id.ok()) << id.error().text();
  // 32 hex digits, a colon, then the inode number in decimal; the file id therefore starts at
  // offset 33.
  ASSERT_EQ(id->size(), 32 + 1 + InodeByStat(docs_).size()) << *id;
  EXPECT_EQ(id->substr(33), InodeByStat(docs_));
  EXPECT_EQ(id->substr(0, 32).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(PlatformRootIdentityMatches(*id, *id));
  // The bare inode number is the oldest stored form, so a ledger entry holding nothing else still
  // recognises the folder.
  EXPECT_TRUE(PlatformRootIdentityMatches(InodeByStat(docs_), *id));

  // A link to a directory is not a plain directory; its identity is not read.
  fs::create_directory_symlink(docs_, Root("Link"));
  base::Result<std::string> linked = RootIdentity(Root("Link"));
  ASSERT_FALSE(linked.ok());
  EXPECT_TRUE(base::Is(linked.error(), ErrRootNotNormal));
  WriteFileText(Root("file"), "x");
  EXPECT_TRUE(base::Is(RootIdentity(Root("file")).error(), ErrRootNotNormal));
  base::Result<std::string> missing = RootIdentity(Root("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  // The explicit length keeps the NUL inside the path. As a C string it would end after "a" and
  // could name a different entry, so the answer has to be empty.
  EXPECT_EQ(PlatformRootFileID(std::string("a\0b", 3)), "");
}

// The reads beneath an open sync root answer as the reads by path, errors
// and their texts included, whatever lies in the folder's place.
TEST_F(OwnerMarkerTest, ReadsBeneathTheSyncRootAgreeWithReadsByPath) {
  const std::string reserved = docs_ + "/" + std::string(kReservedDir);
  const std::string marker = reserved + "/" + std::string(kOwnerMarkerFile);
  // The link target lies outside docs_, so the loop below removes it separately. Creating the
  // reserved directory creates docs_ as well.
  auto marker_elsewhere = [&](const std::string& content) {
    WriteFileText(base_ + "/elsewhere", content);
    fs::create_directories(reserved);
    fs::create_symlink(base_ + "/elsewhere", marker);
  };
  struct Case {
    const char* name;
    std::function<void()> setup;
  } cases[] = {
      {"missing folder", [] {}},
      {"plain empty folder", [&] { fs::create_directories(docs_); }},
      {"reserved dir without marker", [&] { fs::create_directories(reserved); }},
      {"marker of the volume", [&] { WriteMarker(docs_, "1234_56_0\n"); }},
      {"legacy marker", [&] { WriteMarker(docs_, "1234\n"); }},
      {"marker of another volume", [&] { WriteMarker(docs_, "999\n"); }},
      {"malformed marker", [&] { WriteMarker(docs_, "1234_0_0\n"); }},
      {"empty marker", [&] { WriteMarker(docs_, ""); }},
      {"long marker", [&] { WriteMarker(docs_, std::string(10000, ' ') + "1234\n"); }},
      {"marker linked to one elsewhere", [&] { marker_elsewhere("1234\n"); }},
      {"marker linked to a foreign one", [&] { marker_elsewhere("999\n"); }},
      {"dangling marker link",
       [&] {
         fs::create_directories(reserved);
         fs::create_symlink(base_ + "/nothing", marker);
       }},
      {"marker is a directory", [&] { fs::create_directories(marker); }},
      {"marker is a FIFO",
       [&] {
         // Opening a FIFO for reading in blocking mode waits for a writer, and none comes here: a
         // reader that waited would hang the test instead of failing it.
         fs::create_directories(reserved);
         ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);
       }},
      {"unreadable marker",
       [&] {
         // A process running as root can read a file without permission bits, so no fixed answer
         // is expected; both ways of reading just have to agree.
         WriteMarker(docs_, "1234\n");
         fs::permissions(marker, fs::perms::none);
       }},
      {"reserved dir linked",
       [&] {
         // Real holds a complete marker for 1234, so a reader that followed the link on one path
         // but not on the other would give a different answer.
         MakeFolder(Root("Real"), "1234", "x");
         fs::create_directories(docs_);
         fs::create_directory_symlink(Root("Real") + "/" + std::string(kReservedDir), reserved);
       }},
      {"reserved dir is a file",
       [&] {
         fs::create_directories(docs_);
         WriteFileText(reserved, "1234\n");
       }},
      {"folder linked",
       [&] {
         MakeFolder(Root("Real"), "1234", "x");
         fs::create_directory_symlink(Root("Real"), docs_);
       }},
      {"folder is a file", [&] { WriteFileText(docs_, "x"); }},
  };
  // Turns a result into text so that values and error messages are compared alike. The if
  // constexpr is needed because the same lambda takes Result<bool> and Result<std::string>, and
  // returning a bool as the string would not compile.
  auto text = [](const auto& r) -> std::string {
    if (!r.ok()) return "error " + r.error().text();
    if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, bool>) {
      return *r ? "managed" : "not managed";
    } else {
      return *r;
    }
  };
  // Opened once for all cases: the handle stays valid while Docs beneath it is deleted and
  // re-created, and the name is looked up anew by the calls.
  base::Result<platform::fsops::Fd> sync = platform::fsops::OpenDir(sync_root_);
  ASSERT_TRUE(sync.ok()) << sync.error().text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For a symbolic link remove_all deletes the link and not its target, so Real needs its own
    // removal.
    fs::remove_all(docs_);
    fs::remove_all(Root("Real"));
    fs::remove_all(base_ + "/elsewhere");
    c.setup();
    EXPECT_EQ(text(RootIdentityAt(sync->get(), "Docs", docs_)), text(RootIdentity(docs_)));
    const std::string by_path = text(IsManagedDirectory("1234", docs_));
    EXPECT_EQ(text(IsManagedDirectoryAt(sync->get(), "Docs", "1234", docs_)), by_path);
    // The usual answers each come up once in the table.
    if (std::string_view(c.name) == "marker of the volume") EXPECT_EQ(by_path, "managed");
    // The system's EISDIR message must survive into the error: a directory in the marker's place
    // is reported as a failed read.
    if (std::string_view(c.name) == "marker is a directory") {
      EXPECT_NE(by_path.find("Is a directory"), std::string::npos) << by_path;
    }
    // In several cases there is no marker to change; the error_code overload keeps that from
    // throwing.
    std::error_code ec;
    fs::permissions(marker, fs::perms::owner_all, ec);
  }
}

TEST_F(OwnerMarkerTest, LinkedFolderOrReservedDirIsNotNormal) {
  MakeFolder(docs_, "1234", "docs");
  fs::create_directory_symlink(docs_, Root("Link"));
  EXPECT_TRUE(base::Is(ReadVolumeOwner(Root("Link")).error(), ErrRootNotNormal));
  EXPECT_TRUE(base::Is(WriteVolumeOwnerFile("1234", Root("Link")), ErrRootNotNormal));
  fs::create_directories(Root("Other"));
  // Other's reserved directory is now the one of docs_, so a write that followed the link would
  // land there. The last check shows that the marker of docs_ is unchanged.
  fs::create_directory_symlink(docs_ + "/.orvel-drive", Root("Other/.orvel-drive"));
  EXPECT_TRUE(base::Is(ReadVolumeOwner(Root("Other")).error(), ErrRootNotNormal));
  EXPECT_TRUE(base::Is(WriteVolumeOwnerFile("999", Root("Other")), ErrRootNotNormal));
  EXPECT_EQ(Marker(docs_), "1234\n");
}

TEST_F(OwnerMarkerTest, WritesAreExclusiveWholeAndPrivate) {
  ::umask(022);
  fs::create_directories(docs_);
  // A nil error converts to false, so ASSERT_FALSE means that the write succeeded.
  ASSERT_FALSE(WriteVolumeOwnerIdentity("1234", {56, 0}, docs_));
  EXPECT_EQ(Marker(docs_), "1234_56_0\n");
  struct stat st {};
  ASSERT_EQ(::lstat((docs_ + "/.orvel-drive").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and special bits. Under umask 022 the
  // common default modes would come out as 0755 and 0644, so 0700 and 0600 show that the private
  // modes are requested explicitly.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat((docs_ + "/.orvel-drive/volume-owner").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The second writer loses even though it names another volume, and the first marker keeps its
  // text.
  EXPECT_TRUE(base::Is(WriteVolumeOwnerFile("999", docs_), ErrLocalRootOccupied));
  EXPECT_EQ(Marker(docs_), "1234_56_0\n");
  // Nothing but the marker lands in the reserved directory.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(docs_ + "/.orvel-drive")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"volume-owner"});

  // Fresh is never created, yet the error is about the identity and not about a missing folder:
  // the ids are checked before the disk is touched.
  for (VolumeOwnerIdentity bad : {VolumeOwnerIdentity{0, 0}, VolumeOwnerIdentity{-1, 0}, VolumeOwnerIdentity{5, -1}}) {
    EXPECT_EQ(WriteVolumeOwnerIdentity("1234", bad, Root("Fresh")).text(), "invalid volume owner identity");
  }
  // The writer creates the reserved directory when needed, but never the folder itself.
  EXPECT_TRUE(IsNotExist(WriteVolumeOwnerFile("1234", Root("missing"))));
}

// The two answers exclude each other: a folder with a marker has an entry and is not empty, and an
// empty folder has no marker.
TEST_F(OwnerMarkerTest, OnlyTheMarkerAndEmptiness) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> setup;
    bool only_marker;
    bool plain_empty;
  } cases[] = {
      {"only the marker", [](const std::string& d) { WriteMarker(d, "1234\n"); }, true, false},
      {"empty", [](const std::string& d) { fs::create_directories(d); }, false, true},
      {"extra file",
       [](const std::string& d) {
         WriteMarker(d, "1234\n");
         WriteFileText(d + "/a", "a");
       },
       false, false},
      {"hidden desktop file",
       [](const std::string& d) {
         WriteMarker(d, "1234\n");
         // Hidden files the desktop leaves behind count as content like any other entry.
         WriteFileText(d + "/.DS_Store", "");
       },
       false, false},
      {"extra in reserved dir",
       [](const std::string& d) {
         WriteMarker(d, "1234\n");
         WriteFileText(d + "/.orvel-drive/tmp", "");
       },
       false, false},
      {"marker of another volume", [](const std::string& d) { WriteMarker(d, "999\n"); }, false, false},
      {"reserved dir is a link",
       [](const std::string& d) {
         // The marker reached through the link is valid and alone, so the link itself is the sole
         // reason for a false answer. The real folder sits beside docs_ and is removed separately
         // in the loop.
         WriteMarker(d + "-real", "1234\n");
         fs::create_directories(d);
         fs::create_directory_symlink(d + "-real/.orvel-drive", d + "/.orvel-drive");
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(docs_);
    fs::remove_all(docs_ + "-real");
    c.setup(docs_);
    EXPECT_EQ(HasOnlyOwnerMarker("1234", docs_), c.only_marker);
    EXPECT_EQ(IsPlainEmptyDirFromPath(docs_), c.plain_empty);
  }
  // The link may be made before its target exists. Once Empty is there, EmptyLink leads to an
  // empty directory but is still not a plain one.
  fs::create_directory_symlink(Root("Empty"), Root("EmptyLink"));
  fs::create_directories(Root("Empty"));
  EXPECT_TRUE(IsPlainEmptyDirFromPath(Root("Empty")));
  EXPECT_FALSE(IsPlainEmptyDirFromPath(Root("EmptyLink")));
  EXPECT_FALSE(IsPlainEmptyDirFromPath(Root("missing")));
  // IsEmptyDir reports a missing directory as an error, where the bool helper above folds it into
  // false.
  EXPECT_TRUE(IsNotExist(IsEmptyDir(Root("missing")).error()));
}

TEST_F(OwnerMarkerTest, RepairReplacesAMarkerOfTheRightTypeOnly) {
  // This writer refuses to replace an existing marker, so a successful repair proves that the old
  // one was removed before the writer was called.
  auto legacy = [](std::string_view id, const std::string& folder) { return WriteVolumeOwnerFile(id, folder); };
  // A foreign marker, a malformed one and none at all are replaced.
  for (const char* before : {"999_56_0\n", "garbage_\n", ""}) {
    SCOPED_TRACE(before);
    fs::remove_all(docs_);
    fs::create_directories(docs_);
    // The empty string stands for no marker at all: docs_ then lacks the reserved directory too,
    // and the writer has to create it.
    if (*before) WriteMarker(docs_, before);
    ASSERT_FALSE(RepairVolumeOwner("1234", docs_, legacy));
    EXPECT_EQ(Marker(docs_), "1234\n");
  }
  // A marker that is a directory or a link, or a reserved path that is a
  // file: occupied, and nothing is removed.
  fs::remove_all(docs_);
  // The inner directory makes a partial removal visible, should repair delete anything below the
  // marker path.
  fs::create_directories(docs_ + "/.orvel-drive/volume-owner/inner");
  EXPECT_TRUE(base::Is(RepairVolumeOwner("1234", docs_, legacy), ErrLocalRootOccupied));
  EXPECT_TRUE(fs::is_directory(docs_ + "/.orvel-drive/volume-owner/inner"));
  fs::remove_all(docs_);
  fs::create_directories(docs_ + "/.orvel-drive");
  WriteFileText(Root("elsewhere"), "keep");
  // Repair must neither remove the link nor write through it; the final check on the text "keep"
  // covers the target.
  fs::create_symlink(Root("elsewhere"), docs_ + "/.orvel-drive/volume-owner");
  EXPECT_TRUE(base::Is(RepairVolumeOwner("1234", docs_, legacy), ErrLocalRootOccupied));
  EXPECT_TRUE(fs::is_symlink(docs_ + "/.orvel-drive/volume-owner"));
  fs::remove_all(docs_);
  fs::create_directories(docs_);
  WriteFileText(docs_ + "/.orvel-drive", "file");
  EXPECT_TRUE(base::Is(RepairVolumeOwner("1234", docs_, legacy), ErrLocalRootOccupied));
  EXPECT_EQ(ReadFileText(Root("elsewhere")), "keep");
}

}  // namespace
}  // namespace orveldrive::coordinator
