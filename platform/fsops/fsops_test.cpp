#include "platform/fsops/fsops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/io.h"

namespace platform::fsops {
namespace {

namespace fs = std::filesystem;

class FsopsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvel-fsops-XXXXXX";
    base_ = mkdtemp(tmpl);
    root_ = base_ + "/root";
    fs::create_directories(root_ + "/in/sub");
    fs::create_directories(base_ + "/outside");
    std::ofstream(base_ + "/outside/secret") << "s";
    std::ofstream(root_ + "/in/sub/f") << "f";
    fs::create_directory_symlink(base_ + "/outside", root_ + "/abs_out");
    fs::create_directory_symlink("../outside", root_ + "/rel_out");
    fs::create_directory_symlink("in/sub", root_ + "/inner");
    fs::create_symlink("/etc/passwd", root_ + "/abs_file");
    auto fd = OpenDir(root_);
    ASSERT_TRUE(fd.ok()) << fd.error().text();
    root_fd_ = std::move(*fd);
  }
  void TearDown() override { fs::remove_all(base_); }
  std::string base_, root_;
  Fd root_fd_;
};

TEST_F(FsopsTest, ResolutionStaysBeneathTheRoot) {
  struct Case {
    const char* rel;
    int want_errno;  // 0: opens
  } cases[] = {
      {"in/sub/f", 0},          {"inner/f", 0},           {"in/../in/sub/f", 0},
      {"../outside/secret", EXDEV}, {"in/../../outside/secret", EXDEV}, {"abs_out/secret", EXDEV},
      {"rel_out/secret", EXDEV}, {"abs_file", EXDEV},     {"/etc/passwd", EXDEV},
      {"missing", ENOENT},
  };
  for (const auto& c : cases) {
    auto fd = OpenBeneath(root_fd_.get(), c.rel, O_RDONLY);
    if (c.want_errno == 0) {
      EXPECT_TRUE(fd.ok()) << c.rel << ": " << fd.error().text();
    } else {
      ASSERT_FALSE(fd.ok()) << c.rel;
      EXPECT_EQ(base::ErrnoOf(fd.error()), c.want_errno) << c.rel << ": " << fd.error().text();
    }
  }
}

TEST_F(FsopsTest, RenameNoReplaceNeverOverwrites) {
  std::ofstream(root_ + "/a") << "a";
  std::ofstream(root_ + "/b") << "b";
  base::Error err = RenameNoReplace(root_fd_.get(), "a", root_fd_.get(), "b");
  EXPECT_EQ(base::ErrnoOf(err), EEXIST);
  std::ifstream in(root_ + "/b");
  std::string got;
  in >> got;
  EXPECT_EQ(got, "b");
  EXPECT_TRUE(fs::exists(root_ + "/a"));
  EXPECT_FALSE(RenameNoReplace(root_fd_.get(), "a", root_fd_.get(), "c")) ;
  EXPECT_FALSE(fs::exists(root_ + "/a"));
  EXPECT_TRUE(fs::exists(root_ + "/c"));
}

TEST_F(FsopsTest, IdentifyFdMatchesPathIdentityAndSurvivesRename) {
  std::ofstream(root_ + "/x") << "x";
  std::ofstream(root_ + "/y") << "y";
  auto fd = OpenBeneath(root_fd_.get(), "x", O_PATH);
  ASSERT_TRUE(fd.ok());
  auto by_fd = IdentifyFd(fd->get());
  auto by_path = IdentifyFile(root_ + "/x");
  ASSERT_TRUE(by_fd.ok()) << by_fd.error().text();
  ASSERT_TRUE(by_path.ok());
  EXPECT_EQ(by_fd->String(), by_path->String());
  fs::rename(root_ + "/x", root_ + "/in/x2");
  auto moved = IdentifyFd(fd->get());
  ASSERT_TRUE(moved.ok()) << moved.error().text();
  EXPECT_EQ(moved->String(), by_path->String());
  auto other = IdentifyFile(root_ + "/y");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->String(), by_path->String());
  // A deleted object has no identity any more.
  fs::remove(root_ + "/in/x2");
  EXPECT_FALSE(IdentifyFd(fd->get()).ok());
}

TEST_F(FsopsTest, FullSyncFlushesDirectories) {
  auto fd = OpenBeneath(root_fd_.get(), "in", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(fd.ok());
  EXPECT_FALSE(FullSync(fd->get()));
  EXPECT_TRUE(FullSync(root_fd_.get()));  // O_PATH handles cannot be flushed
}

TEST_F(FsopsTest, MkdirAllCreatesMissingParentsAndRefusesFiles) {
  ::umask(022);
  ASSERT_FALSE(MkdirAll(base_ + "/made/a/b"));
  struct stat st {};
  ASSERT_EQ(::stat((base_ + "/made/a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(MkdirAll(base_ + "/made/a/b"));  // already there
  EXPECT_FALSE(MkdirAll(base_ + "/made//a/./b/"));
  // A file in the way, as the target or as a parent.
  base::Error err = MkdirAll(base_ + "/outside/secret");
  EXPECT_EQ(base::ErrnoOf(err), ENOTDIR) << err.text();
  err = MkdirAll(base_ + "/outside/secret/under");
  EXPECT_EQ(base::ErrnoOf(err), ENOTDIR) << err.text();
  EXPECT_EQ(err.text(), "mkdir " + base_ + "/outside/secret/under: Not a directory");
  // Relative paths count from the working directory.
  std::string cwd = fs::current_path();
  fs::current_path(base_);
  err = MkdirAll("rel/x");
  fs::current_path(cwd);
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(fs::is_directory(base_ + "/rel/x"));
}

}  // namespace
}  // namespace platform::fsops
