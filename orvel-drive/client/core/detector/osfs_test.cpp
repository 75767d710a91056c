/*
 * Runs OSFS against a real temporary tree holding a filled file, an empty file, a folder, a link
 * to that folder and a dangling link. SetUp builds a fresh tree for each test and TearDown removes
 * it, so tests may rename or add entries freely. Expected identities come from
 * platform::IdentifyFile, and the free ExactPathExists is tried both with and without the
 * capability.
 */
#include "orvel-drive/client/core/detector/osfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/io.h"
#include "platform/file_identity.h"

namespace orveldrive::detector {
namespace {

namespace fs = std::filesystem;

class OSFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/orvel-osfs-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ + "/sub");
    std::ofstream(dir_ + "/file.txt") << "content";
    std::ofstream(dir_ + "/empty");
    fs::create_directory_symlink(dir_ + "/sub", dir_ + "/link_to_sub");
    // The target is never created, so lstat succeeds on the link while following it fails.
    fs::create_symlink(dir_ + "/gone", dir_ + "/dangling");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string P(const std::string& rel) { return dir_ + "/" + rel; }
  std::string Identity(const std::string& rel) { return platform::IdentifyFile(P(rel))->String(); }

  std::string dir_;
  OSFS osfs_;
};

TEST_F(OSFSTest, Stat) {
  auto missing = osfs_.Stat(P("missing"));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->Exists);
  // A missing path must leave every field at its default, not just Exists.
  EXPECT_EQ(*missing, StatResult{});

  auto file = osfs_.Stat(P("file.txt"));
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(file->Exists);
  EXPECT_FALSE(file->IsDir);
  EXPECT_FALSE(file->IsSymlink);
  // "content" is seven bytes, and the stream adds no newline.
  EXPECT_EQ(file->Size, 7);
  EXPECT_GT(file->MtimeNs, 0);
  EXPECT_EQ(file->PlatformFileID, Identity("file.txt"));

  auto dir = osfs_.Stat(P("sub"));
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(dir->IsDir);

  auto link = osfs_.Stat(P("link_to_sub"));
  ASSERT_TRUE(link.ok());
  EXPECT_TRUE(link->Exists);
  EXPECT_TRUE(link->IsSymlink);
  EXPECT_FALSE(link->IsDir);
  EXPECT_EQ(link->Size, int64_t((dir_ + "/sub").size()));  // the link's own size
  EXPECT_EQ(link->PlatformFileID, Identity("sub"));        // the identity of its target

  auto dangling = osfs_.Stat(P("dangling"));
  ASSERT_TRUE(dangling.ok());
  EXPECT_TRUE(dangling->IsSymlink);
  // The failed identity lookup must not turn the whole Stat into an error.
  EXPECT_EQ(dangling->PlatformFileID, "");

  // A path below a file is as absent as a missing one: its folder became a
  // file, and what it held is gone.
  auto under_file = osfs_.Stat(P("file.txt/under"));
  ASSERT_TRUE(under_file.ok()) << under_file.error().text();
  EXPECT_FALSE(under_file->Exists);
}

TEST_F(OSFSTest, HashFile) {
  EXPECT_EQ(*osfs_.HashFile(P("file.txt")), base::Sha256Hex("content"));
  // The first read already reports the end, so the digest is finished without any data having been
  // added.
  EXPECT_EQ(*osfs_.HashFile(P("empty")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  ::mkfifo(P("pipe").c_str(), 0600);
  // Both links are refused for being links: the dangling one gives the type error, not ENOENT. The
  // pipe has no writer, so a blocking open for reading would hang the test here.
  for (const char* rel : {"sub", "link_to_sub", "dangling", "pipe"}) {
    auto r = osfs_.HashFile(P(rel));
    ASSERT_FALSE(r.ok()) << rel;
    EXPECT_EQ(r.error(), ErrUnsupportedLocalFileType) << rel;
    EXPECT_EQ(r.error().text(), "detector: unsupported local file type");
  }
  auto missing = osfs_.HashFile(P("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(base::ErrnoOf(missing.error()), ENOENT);
}

TEST_F(OSFSTest, ExactPathExists) {
  // The name is stored with the single code point C3 A9; the case spelled "e" plus CC 81 looks the
  // same but differs in bytes, so it must not match.
  std::ofstream(P("sub/caf\xC3\xA9.txt")) << "nfc";
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {P("file.txt"), true},
      {P("sub/caf\xC3\xA9.txt"), true},
      {P("sub//./caf\xC3\xA9.txt"), true},
      {P("File.txt"), false},                 // letter case differs
      {P("sub/cafe\xCC\x81.txt"), false},     // same name in another Unicode normalisation
      {P("missing/deeper"), false},
      {P("link_to_sub"), true},
      {"/", true},
  };
  for (const auto& c : cases) {
    // "/" has no elements to look up, so the walk ends at once with true; "sub//./" is cleaned
    // before the comparison.
    auto r = osfs_.ExactPathExists(c.path);
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.path;
  }
  // Opening file.txt as a directory fails with ENOTDIR, which is reported as an error rather than
  // as false.
  EXPECT_FALSE(osfs_.ExactPathExists(P("file.txt/under")).ok());

  ExactPathAnswer a = ExactPathExists(osfs_, P("file.txt"));
  EXPECT_TRUE(a.exists);
  EXPECT_TRUE(a.supported);
  // Implements FS but not ExactPather, so the dynamic_cast yields null and the answer is
  // unsupported without an error.
  struct PlainFS : FS {
    base::Result<std::string> HashFile(const std::string&) override { return std::string(); }
    base::Result<StatResult> Stat(const std::string&) override { return StatResult{}; }
  } plain;
  ExactPathAnswer none = ExactPathExists(plain, P("file.txt"));
  EXPECT_FALSE(none.exists);
  EXPECT_FALSE(none.supported);
  EXPECT_FALSE(none.err);
}

TEST_F(OSFSTest, IdentityStaysAcrossRenameAndDiffersBetweenFiles) {
  std::string before = osfs_.Stat(P("file.txt"))->PlatformFileID;
  ASSERT_FALSE(before.empty());
  // A rename within one file system keeps the inode, which lets a moved file be recognised under
  // its new path.
  fs::rename(P("file.txt"), P("sub/renamed.txt"));
  EXPECT_EQ(osfs_.Stat(P("sub/renamed.txt"))->PlatformFileID, before);
  EXPECT_NE(osfs_.Stat(P("empty"))->PlatformFileID, before);
  EXPECT_NE(osfs_.Stat(P("sub"))->PlatformFileID, before);
}

}  // namespace
}  // namespace orveldrive::detector
