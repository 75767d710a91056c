// Rewrite of legacy "<device>-<inode>" identities on real files.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "orvel-drive/client/internal/store/db.h"
#include "orvel-drive/client/internal/store/test_util.h"

namespace orveldrive::store {
namespace {

using testutil::MustExec;
using testutil::MustOpen;
using testutil::QueryText;
using testutil::TempDir;

// The temporary stream is flushed and closed at the end of its statement, so the file is on disk
// before lstat reads it. The inode number comes back as decimal text, ready to follow a
// "<device>-" prefix.
std::string MakeFile(const std::string& path) {
  std::ofstream(path) << "x";
  struct stat sb {};
  EXPECT_EQ(::lstat(path.c_str(), &sb), 0);
  return std::to_string(sb.st_ino);
}

// Writes the identity exactly as given and does not look at the file system, so a test can record
// an id that disagrees with the file at local, or name a file that does not exist.
void IndexRow(SQLiteQueryer& q, const std::string& volume, const std::string& logical, const std::string& local,
              const std::string& id) {
  MustExec(q,
           "INSERT INTO file_index(volume_id, logical_path, local_path, kind, platform_file_id, state, updated_at) "
           "VALUES (?, ?, ?, 'file', ?, 'synced', 1)",
           {volume, logical, local, id});
}

// One id fills all three identity columns, so a rewrite that misses a column shows up in
// UploadIDs. The op_id also serves as client_op_id and logical path, which keeps rows with
// different op ids apart.
void UploadRow(SQLiteQueryer& q, const std::string& volume, const std::string& op_id, const std::string& id) {
  MustExec(q,
           "INSERT INTO pending_uploads(op_id, client_op_id, volume_id, op, kind, logical_path, target_platform_file_id, "
           "local_platform_file_id, platform_file_id, state, retry_count, created_at, updated_at) "
           "VALUES (?, ?, ?, 'move', 'file', ?, ?, ?, ?, 'dirty', 0, 1, 1)",
           {op_id, op_id, volume, op_id, id, id, id});
}

std::string IndexID(SQLiteQueryer& q, const std::string& volume, const std::string& logical) {
  return QueryText(q, "SELECT platform_file_id FROM file_index WHERE volume_id = ? AND logical_path = ?",
                   {volume, logical});
}

// Joins the three identity columns with spaces so that one string comparison covers them all: a
// full rewrite reads "new new new", a partial one mixes old and new.
std::string UploadIDs(SQLiteQueryer& q, const std::string& op_id) {
  return QueryText(q,
                   "SELECT target_platform_file_id || ' ' || local_platform_file_id || ' ' || platform_file_id "
                   "FROM pending_uploads WHERE op_id = ?",
                   {op_id});
}

TEST(LegacyFileIDTest, LegacyForm) {
  // The last device number is 2^64 - 1, the largest value a 64-bit unsigned integer holds; zero is
  // accepted on both sides.
  for (const char* yes : {"16777220-4242", "0-0", "18446744073709551615-1"}) {
    EXPECT_TRUE(IsLegacyDarwinFileID(yes)) << yes;
  }
  // Each text breaks the form in one way: no dash, nothing before or after it, letters, a plus
  // sign, a device number of 2^64 that overflows, a third part, the newer colon form, and nothing
  // at all.
  for (const char* no : {"4242", "-4242", "16777220-", "abc-4242", "1-+2", "18446744073709551616-1", "1-2-3",
                         "0102030405060708090a0b0c0d0e0f10:4242", ""}) {
    EXPECT_FALSE(IsLegacyDarwinFileID(no)) << no;
  }
  // The two forms have just the inode number in common, here 4242. The device number 16777220 has
  // no counterpart in the volume part, so it does not decide the match.
  EXPECT_TRUE(LegacyDarwinIDMatches("16777220-4242", "0102030405060708090a0b0c0d0e0f10:4242"));
  EXPECT_FALSE(LegacyDarwinIDMatches("16777220-4242", "0102030405060708090a0b0c0d0e0f10:4243"));
  // A file id that also carries the birth time keeps the inode number.
  const std::string folded = std::to_string((uint64_t{1} << 63) | (uint64_t{5} << 32) | 4242);
  // The number is 2^63 + 5 * 2^32 + 4242, so comparing it whole with 4242 would fail. The match
  // has to come from the low 32 bits.
  EXPECT_TRUE(LegacyDarwinIDMatches("16777220-4242", "0102030405060708090a0b0c0d0e0f10:" + folded));
  EXPECT_FALSE(LegacyDarwinIDMatches("16777220-4243", "0102030405060708090a0b0c0d0e0f10:" + folded));
  EXPECT_FALSE(LegacyDarwinIDMatches("16777220-4242", ""));
  // The inode parts agree here, so this holds only if the legacy text is also checked for its
  // form.
  EXPECT_FALSE(LegacyDarwinIDMatches("abc-4242", "01:4242"));
}

// Puts one provable row, a.txt, beside rows that each lack some part of the proof, then checks
// that a single migration changes the first and leaves the others as they were.
TEST(LegacyFileIDTest, RewritesProvenIdentitiesOnRealFiles) {
  TempDir dir;
  auto db = MustOpen(dir.File("core.db"));
  ASSERT_TRUE(db);
  Pool w = db->SQL();
  std::string file = dir.File("a.txt");
  std::string inode = MakeFile(file);
  std::string legacy = "16777220-" + inode;
  // The expected id is read from the real file, because inode and volume differ from run to run.
  auto stable = platform::IdentifyFile(file);
  ASSERT_TRUE(stable.ok());
  const std::string want = stable->String();

  std::string moved = dir.File("moved.txt");
  const uint64_t moved_inode = std::stoull(MakeFile(moved));
  std::string link = dir.File("link");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  // The moved file's recorded inode is one that no file here has now (the
  // link made next often takes the following number).
  struct stat link_st;
  ASSERT_EQ(::lstat(link.c_str(), &link_st), 0);
  // Starting one above moved.txt's own inode rules that number out, and the loop steps past the
  // other two. With a.txt at 100, moved.txt at 101 and the link at 102, the search starts at 102
  // and ends at 103.
  uint64_t old_inode = moved_inode + 1;
  while (old_inode == link_st.st_ino || old_inode == std::stoull(inode)) old_inode++;
  std::string moved_legacy = "16777220-" + std::to_string(old_inode);  // inode changed

  IndexRow(w, "1", "a.txt", file, legacy);
  IndexRow(w, "1", "moved.txt", moved, moved_legacy);
  IndexRow(w, "1", "gone.txt", dir.File("gone.txt"), "16777220-77");
  // The recorded inode is that of the link's target, not of the link itself, so following the link
  // would wrongly prove this row. Its different device number keeps the text distinct from a.txt's
  // id.
  IndexRow(w, "1", "link", link, "16777221-" + inode);
  IndexRow(w, "1", "plain", file, "4242");
  IndexRow(w, "2", "other.txt", dir.File("gone2.txt"), legacy);  // same legacy text, other volume, unproven
  UploadRow(w, "1", "u1", legacy);
  UploadRow(w, "2", "u2", legacy);
  UploadRow(w, "1", "u3", moved_legacy);
  // This row names a.txt's path and legacy id in volume 1, yet is expected to keep the old text
  // after the migration.
  MustExec(w,
           "INSERT INTO pending_move_sources(generation, volume_id, logical_path, local_path, kind, platform_file_id, "
           "detected_at, expires_at) VALUES ('g', '1', 'm', ?, 'file', ?, 1, 2)",
           {file, legacy});

  // An error converts to true, so ASSERT_FALSE here means that the migration succeeded.
  ASSERT_FALSE(db->MigrateDarwinLegacyFileIDs());
  EXPECT_EQ(IndexID(w, "1", "a.txt"), want);
  EXPECT_EQ(UploadIDs(w, "u1"), want + " " + want + " " + want);
  EXPECT_EQ(IndexID(w, "1", "moved.txt"), moved_legacy);
  EXPECT_EQ(IndexID(w, "1", "gone.txt"), "16777220-77");
  EXPECT_EQ(IndexID(w, "1", "link"), "16777221-" + inode);
  EXPECT_EQ(IndexID(w, "1", "plain"), "4242");
  EXPECT_EQ(IndexID(w, "2", "other.txt"), legacy);
  // u1 and u2 hold the same legacy text. Only volume 1 has a file that proves it, so a replacement
  // must be looked up by volume and text together, not by text alone.
  EXPECT_EQ(UploadIDs(w, "u2"), legacy + " " + legacy + " " + legacy);
  EXPECT_EQ(UploadIDs(w, "u3"), moved_legacy + " " + moved_legacy + " " + moved_legacy);
  EXPECT_EQ(QueryText(w, "SELECT platform_file_id FROM pending_move_sources"), legacy);

  // Idempotent.
  ASSERT_FALSE(db->MigrateDarwinLegacyFileIDs());
  EXPECT_EQ(IndexID(w, "1", "a.txt"), want);
}

// Identities from a table instead of the file system.
class FakeIdentifier : public platform::FileIdentifier {
 public:
  // Keyed by the full path as the caller passes it; a path not entered here yields an error, not
  // an empty identity.
  std::map<std::string, platform::FileIdentity> ids;
  base::Result<platform::FileIdentity> Identify(const std::string& path) override {
    auto it = ids.find(path);
    if (it == ids.end()) return base::NewError("fake: unknown path");
    return it->second;
  }
};

TEST(LegacyFileIDTest, VolumeUUIDFormAndAmbiguousKeys) {
  TempDir dir;
  auto db = MustOpen(dir.File("core.db"));
  Pool w = db->SQL();
  for (const char* name : {"a", "b", "c"}) MakeFile(dir.File(name));
  FakeIdentifier fake;
  // A fixed volume and inode make the expected text a constant, the two parts joined by a colon.
  fake.ids[dir.File("a")] = {"0102030405060708090a0b0c0d0e0f10", 4242};
  fake.ids[dir.File("b")] = {"ffffffffffffffffffffffffffffffff", 4242};
  fake.ids[dir.File("c")] = {"0102030405060708090a0b0c0d0e0f10", 4242};
  IndexRow(w, "1", "a", dir.File("a"), "16777220-4242");
  IndexRow(w, "2", "b", dir.File("b"), "16777220-4242");  // two files of one volume, two identities
  IndexRow(w, "2", "c", dir.File("c"), "16777220-4242");
  UploadRow(w, "1", "u1", "16777220-4242");
  UploadRow(w, "2", "u2", "16777220-4242");

  ASSERT_FALSE(db->MigrateDarwinLegacyFileIDs(fake));
  EXPECT_EQ(IndexID(w, "1", "a"), "0102030405060708090a0b0c0d0e0f10:4242");
  EXPECT_EQ(UploadIDs(w, "u1"), "0102030405060708090a0b0c0d0e0f10:4242 0102030405060708090a0b0c0d0e0f10:4242 "
                                "0102030405060708090a0b0c0d0e0f10:4242");
  // Both files in volume 2 match on inode 4242 but lead to different new ids, so the old text has
  // no single replacement. The upload row u2 could mean either file, and all three rows stay. The
  // same text in volume 1 has one candidate and is rewritten.
  EXPECT_EQ(IndexID(w, "2", "b"), "16777220-4242");
  EXPECT_EQ(IndexID(w, "2", "c"), "16777220-4242");
  EXPECT_EQ(UploadIDs(w, "u2"), "16777220-4242 16777220-4242 16777220-4242");
}

TEST(LegacyFileIDTest, LedgerErrorRollsBackEverything) {
  TempDir dir;
  auto db = MustOpen(dir.File("core.db"));
  Pool w = db->SQL();
  std::string file = dir.File("a");
  std::string legacy = "16777220-" + MakeFile(file);
  IndexRow(w, "1", "a", file, legacy);
  UploadRow(w, "1", "u1", legacy);
  // Makes the update of one upload column fail, so that the migration stops on an error from the
  // database itself.
  MustExec(w, "CREATE TRIGGER fail_rewrite BEFORE UPDATE OF target_platform_file_id ON pending_uploads "
              "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  base::Error err = db->MigrateDarwinLegacyFileIDs();
  // The message names the table and column being rewritten and ends with the trigger's own text.
  EXPECT_EQ(err.text(), "store: migrate legacy Darwin id in pending_uploads.target_platform_file_id: injected");
  // The index row still has its old id: a failure in one table must not leave another table
  // rewritten.
  EXPECT_EQ(IndexID(w, "1", "a"), legacy);
}

}  // namespace
}  // namespace orveldrive::store
