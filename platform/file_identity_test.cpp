#include "platform/file_identity.h"

#include "base/io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace platform {
namespace {

namespace fs = std::filesystem;

class FileIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvel-identity-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Make(const std::string& name) {
    std::string p = dir_ + "/" + name;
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
  EXPECT_NE(IdentifyFile(Make("c.txt"))->String(), text);
  EXPECT_EQ(IdentifyFile(b)->volume_uuid, *VolumeUUID(dir_));
}

TEST_F(FileIdentityTest, SymlinkIsNotFollowed) {
  std::string target = Make("t.txt");
  std::string link = dir_ + "/l";
  fs::create_symlink(target, link);
  EXPECT_NE(IdentifyFile(link)->file_id, IdentifyFile(target)->file_id);
  fs::create_symlink(dir_ + "/missing", dir_ + "/dangling");
  EXPECT_TRUE(IdentifyFile(dir_ + "/dangling").ok());
}

TEST_F(FileIdentityTest, MissingFileIsAnError) {
  auto id = IdentifyFile(dir_ + "/nope");
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(base::ErrnoOf(id.error()), ENOENT);
}

TEST(ParseFileIdentityTest, AcceptsOnlyTheCanonicalForm) {
  FileIdentity out;
  EXPECT_TRUE(ParseFileIdentity("0123456789abcdef0123456789abcdef:42", &out));
  EXPECT_EQ(out.file_id, 42u);
  for (const char* bad : {"", "0123456789abcdef0123456789abcdef:", "0123456789ABCDEF0123456789abcdef:1",
                          "0123456789abcdef0123456789abcde:1", "0123456789abcdef0123456789abcdef:-1",
                          "0123456789abcdef0123456789abcdef:1x", "16777220:12345"}) {
    EXPECT_FALSE(ParseFileIdentity(bad, &out)) << bad;
  }
}

}  // namespace
}  // namespace platform
