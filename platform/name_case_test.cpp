/*
 * Checks the letter case test on a real temporary folder whose file system is known to keep cases
 * apart, and skips on others.
 */
#include "platform/name_case.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/vfs.h>

#include <filesystem>

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr long kExt4Magic = 0xEF53;
constexpr long kTmpfsMagic = 0x01021994;

class NameCaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
    char tmpl[] = "/tmp/orvel-name-case-XXXXXX";
    dir_ = mkdtemp(tmpl);
    struct statfs st {};
    ASSERT_EQ(statfs(dir_.c_str(), &st), 0);
    // Both tell names apart by letter case (unless casefolding is switched
    // on for the folder, which a fresh temporary folder never has).
    if (st.f_type != kExt4Magic && st.f_type != kTmpfsMagic) GTEST_SKIP() << "unknown file system kind";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

// "/1/2" has no letter in its last two elements, so the temporary folder's own name is asked.
// "Sync/not/yet" climbs to "Sync" first.
TEST_F(NameCaseTest, CaseSensitiveFolders) {
  fs::create_directories(dir_ + "/Sync/docs");
  fs::create_directories(dir_ + "/1/2");
  fs::create_directory(dir_ + "/Linked");
  // Looking up "Linked" in the other case finds this link. Without following it the inode differs;
  // a lookup that followed it would see one directory and report the names as equal.
  fs::create_directory_symlink(dir_ + "/Linked", dir_ + "/linked");
  struct Case {
    std::string what;
    std::string dir;
  } cases[] = {
      {"an existing folder", dir_ + "/Sync/docs"},
      {"with a trailing slash", dir_ + "/Sync/"},
      {"a folder not made yet asks its parent", dir_ + "/Sync/not/yet"},
      {"elements without letters are passed over", dir_ + "/1/2"},
      {"a link named in the other letter case is another entry", dir_ + "/Linked"},
  };
  for (const Case& c : cases) {
    auto got = NamesCaseSensitive(c.dir);
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().text();
    EXPECT_TRUE(*got) << c.what;
  }
  // Nothing was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/1/2"), fs::directory_iterator()), 0);
}

}  // namespace
}  // namespace platform
