/*
 * Checks file identities on the real file system, in a new directory under /tmp for each fixture
 * test, and on hand-filled statx structures where only the arithmetic counts. The fixture tests
 * compare identities before and after renames, deletes and links. What the file system supports
 * decides how far the inode reuse test gets, so it may skip itself.
 */
#include "platform/file_identity.h"

#include "base/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

class FileIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/orvel-identity-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Make(const std::string& name) {
    std::string p = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(p) << "x";
    return p;
  }
  std::string dir_;
};

TEST_F(FileIdentityTest, FormAndStabilityAcrossRename) {
  std::string a = Make("a.txt");
  auto id = IdentifyFile(a);
  ASSERT_TRUE(id.ok()) << id.error().text();
  std::string text = id->String();
  FileIdentity parsed;
  ASSERT_TRUE(ParseFileIdentity(text, &parsed)) << text;
  EXPECT_EQ(parsed.volume_uuid, id->volume_uuid);
  EXPECT_EQ(parsed.file_id, id->file_id);

  std::string b = dir_ + "/b.txt";
  fs::rename(a, b);
  EXPECT_EQ(IdentifyFile(b)->String(), text) << "a rename keeps the identity";
  // b.txt still exists when c.txt is created, so the two cannot share an inode number.
  EXPECT_NE(IdentifyFile(Make("c.txt"))->String(), text);
  EXPECT_EQ(IdentifyFile(b)->volume_uuid, *VolumeUUID(dir_));
}

// ext4 gives a freed inode number to the next new file at once; the new
// file must not take the old one's identity, or a delete and an unrelated
// create look like a rename.
TEST_F(FileIdentityTest, AFreedInodeNumberDoesNotHandOnTheIdentity) {
  std::string path = Make("old.txt");
  auto old_id = IdentifyFile(path);
  ASSERT_TRUE(old_id.ok()) << old_id.error().text();
  struct stat old_st {};
  ASSERT_EQ(::lstat(path.c_str(), &old_st), 0);
  EXPECT_EQ(InodeOfFileID(old_id->file_id), old_st.st_ino);

  struct statx sx {};
  ASSERT_EQ(::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx), 0);
  // Without a birth time the id is the inode number alone, and a reused number would rightly
  // compare equal.
  if ((sx.stx_mask & STATX_BTIME) == 0) GTEST_SKIP() << "this file system keeps no birth times";
  bool reused = false;
  // Each round deletes the last file before creating the next, which frees its inode number for
  // reuse. The loop stops once the first file's number comes back, or after 20 rounds.
  for (int i = 0; i < 20 && !reused; ++i) {
    ASSERT_EQ(::unlink(path.c_str()), 0);
    path = Make("new" + std::to_string(i) + ".txt");
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    auto id = IdentifyFile(path);
    ASSERT_TRUE(id.ok()) << id.error().text();
    EXPECT_EQ(InodeOfFileID(id->file_id), st.st_ino);
    if (st.st_ino != old_st.st_ino) continue;
    reused = true;
    EXPECT_NE(id->String(), old_id->String());
  }
  if (!reused) GTEST_SKIP() << "the file system handed on no freed inode number";
}

TEST(FileIDTest, TheInodeNumberIsKept) {
  struct Case {
    uint64_t ino;
    bool btime;
    bool folded;
  };
  // The cases stand on both sides of the two conditions in FileIDOf: an ordinary inode, the
  // largest that fits 32 bits, the first that does not, and one without a birth time. Only the
  // first two are folded.
  for (const Case& c : std::vector<Case>{{42, true, true},
                                         {0xffffffffu, true, true},
                                         {uint64_t{1} << 32, true, false},
                                         {42, false, false}}) {
    struct statx sx {};
    sx.stx_ino = c.ino;
    sx.stx_mask = STATX_INO | (c.btime ? STATX_BTIME : 0);
    sx.stx_btime.tv_sec = 1797556439;
    sx.stx_btime.tv_nsec = 644673811;
    const uint64_t id = FileIDOf(sx);
    EXPECT_EQ(InodeOfFileID(id), c.ino) << c.ino;
    EXPECT_EQ(id != c.ino, c.folded) << c.ino;
    // One nanosecond must change a folded id and leave an unfolded one alone. Two birth times can
    // in principle share the same 31 bits, but with fixed inputs the outcome is the same on each
    // run.
    sx.stx_btime.tv_nsec += 1;
    EXPECT_EQ(FileIDOf(sx) != id, c.folded) << "another birth time, another id: " << c.ino;
  }
}

TEST_F(FileIdentityTest, SymlinkIsNotFollowed) {
  std::string target = Make("t.txt");
  std::string link = dir_ + "/l";
  fs::create_symlink(target, link);
  // Link and target exist together, so the link's own inode gives it a different id.
  EXPECT_NE(IdentifyFile(link)->file_id, IdentifyFile(target)->file_id);
  fs::create_symlink(dir_ + "/missing", dir_ + "/dangling");
  // The link itself exists, so statx without following finds it although its target is missing.
  EXPECT_TRUE(IdentifyFile(dir_ + "/dangling").ok());
}

TEST_F(FileIdentityTest, MissingFileIsAnError) {
  auto id = IdentifyFile(dir_ + "/nope");
  ASSERT_FALSE(id.ok());
  // The errno of the failed statx must survive in the error, so callers can tell a missing file
  // from other failures.
  EXPECT_EQ(base::ErrnoOf(id.error()), ENOENT);
}

TEST(ParseFileIdentityTest, AcceptsOnlyTheCanonicalForm) {
  FileIdentity out;
  EXPECT_TRUE(ParseFileIdentity("0123456789abcdef0123456789abcdef:42", &out));
  EXPECT_EQ(out.file_id, 42u);
  // In order: empty text, no number, upper-case digits, 31 digits instead of 32, a sign, trailing
  // text, and a volume part that is far too short.
  for (const char* bad : {"", "0123456789abcdef0123456789abcdef:", "0123456789ABCDEF0123456789abcdef:1",
                          "0123456789abcdef0123456789abcde:1", "0123456789abcdef0123456789abcdef:-1",
                          "0123456789abcdef0123456789abcdef:1x", "16777220:12345"}) {
    EXPECT_FALSE(ParseFileIdentity(bad, &out)) << bad;
  }
}

}  // namespace
}  // namespace platform
