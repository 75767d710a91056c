/*
 * Walks a small tree built afresh for each test and checks which entries WalkFiles reports, in
 * what order, and how the walk ends. SetUp makes the tree, and Walk wraps WalkFiles with checks on
 * each reported file, returning paths relative to root_ so that expectations are short literal
 * lists. Tests that stop the walk, alter the tree midway or ask for folders call WalkFiles with
 * callbacks of their own. The lists rest on the exact names made in SetUp, so an entry added there
 * changes several tests.
 */
#include "orvel-drive/client/core/syncer/reconcile_fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/io.h"
#include "orvel-drive/client/internal/store/test_util.h"
#include "platform/file_identity.h"

namespace orveldrive::syncer {
namespace {

class ReconcileFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.File("root");
    // The empty string comes first because it makes root_ itself, and "/b" precedes "/b/deep":
    // mkdir makes one level and fails when the parent is absent.
    for (const char* d : {"", "/b", "/b/deep", "/skip", "/c"}) ASSERT_EQ(::mkdir((root_ + d).c_str(), 0755), 0);
    // Each file holds the four bytes "data", which the size check in Walk relies on.
    for (const char* f : {"/a.txt", "/b/deep/x", "/b/y", "/skip/hidden", "/Z", "/c/1"}) Write(root_ + f, "data");
    ASSERT_EQ(::symlink("a.txt", (root_ + "/link").c_str()), 0);
    ASSERT_EQ(::symlink("/nowhere", (root_ + "/dangling").c_str()), 0);
    ASSERT_EQ(::symlink("b", (root_ + "/dirlink").c_str()), 0);
    ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0644), 0);
  }
  static void Write(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }
  std::vector<std::string> Walk(const std::string& root, const ReconcileFS::SkipDirFunc& skip,
                                base::Error* err = nullptr) {
    std::vector<std::string> seen;
    base::Error e = fs_.WalkFiles(root, skip, [&](const std::string& path, const ReconcileFileInfo& info) {
      EXPECT_TRUE(S_ISREG(info.mode)) << path;
      EXPECT_EQ(info.size, 4) << path;
      EXPECT_EQ(path.substr(path.size() - info.name.size()), info.name);
      auto id = platform::IdentifyFile(path);
      EXPECT_TRUE(id.ok() && info.platform_file_id == id->String()) << path << " " << info.platform_file_id;
      // Cut by root_, not by the root argument, so a walk started at root_ + "/a.txt" still yields
      // "/a.txt" and not an empty string.
      seen.push_back(path.substr(root_.size()));
      return base::Error();
    });
    // Without an err pointer the walk has to succeed; a test that expects a failure passes one and
    // judges the error itself.
    if (err) *err = e;
    else EXPECT_FALSE(e) << e.text();
    return seen;
  }

  store::testutil::TempDir dir_;
  std::string root_;
  OSReconcileFS fs_;
};

TEST_F(ReconcileFSTest, WalksRegularFilesInByteOrderSkippingWhatIsAsked) {
  auto skip = [&](const std::string& path) { return path == root_ + "/skip"; };
  // "Z" sorts before the lower-case names; links and the FIFO are passed over.
  EXPECT_EQ(Walk(root_, skip), (std::vector<std::string>{"/Z", "/a.txt", "/b/deep/x", "/b/y", "/c/1"}));
  // With no skip function nothing is pruned, so "/skip/hidden" joins the five files above.
  EXPECT_EQ(Walk(root_, nullptr).size(), 6u);
}

TEST_F(ReconcileFSTest, SkippedRootVisitsNothing) {
  std::vector<std::string> asked;
  auto skip = [&](const std::string& path) {
    asked.push_back(path);
    return true;
  };
  EXPECT_TRUE(Walk(root_, skip).empty());
  // The skip function is asked about the root too, and refusing it ends the walk without another
  // question and without an error.
  EXPECT_EQ(asked, std::vector<std::string>{root_});
}

TEST_F(ReconcileFSTest, RootThatIsAFileOrMissing) {
  EXPECT_EQ(Walk(root_ + "/a.txt", nullptr), std::vector<std::string>{"/a.txt"});
  // A root that is a link to a directory is not walked into.
  EXPECT_TRUE(Walk(root_ + "/dirlink", nullptr).empty());
  base::Error err;
  Walk(root_ + "/missing", nullptr, &err);
  EXPECT_EQ(base::ErrnoOf(err), ENOENT) << err.text();
}

TEST_F(ReconcileFSTest, FirstErrorOfTheCallbackEndsTheWalk) {
  const base::Error stop = base::NewError("stop");
  int calls = 0;
  base::Error err = fs_.WalkFiles(root_, nullptr, [&](const std::string&, const ReconcileFileInfo&) {
    ++calls;
    // The count staying at 2 shows that no further file is visited once the callback has failed.
    return calls == 2 ? stop : base::Error();
  });
  EXPECT_TRUE(base::Is(err, stop));
  EXPECT_EQ(calls, 2);
}

TEST_F(ReconcileFSTest, EntriesRemovedWhileTheWalkRunsArePassedOver) {
  // The root is listed before "Z" is visited; the file and the folder that
  // vanish then are absent, not a failure, and the walk goes on past them.
  std::vector<std::string> seen;
  base::Error err = fs_.WalkFiles(root_, nullptr, [&](const std::string& path, const ReconcileFileInfo&) {
    seen.push_back(path.substr(root_.size()));
    if (seen.size() == 1) {
      EXPECT_EQ(::unlink((root_ + "/a.txt").c_str()), 0);
      std::filesystem::remove_all(root_ + "/b");
    }
    return base::Error();
  });
  EXPECT_FALSE(err) << err.text();
  // "/skip/hidden" is listed because this walk has no skip function; "/b/deep/x" and "/b/y" went
  // with their folder.
  EXPECT_EQ(seen, (std::vector<std::string>{"/Z", "/c/1", "/skip/hidden"}));
}

TEST_F(ReconcileFSTest, FoldersAreReportedBeforeTheirEntries) {
  auto skip = [&](const std::string& path) { return path == root_ + "/skip"; };
  std::vector<std::string> seen;
  auto record = [&](const char* what) {
    // The label is captured by value because the parameter is gone once record returns, while the
    // returned callback is still in use during the walk.
    return [&, what](const std::string& path, const ReconcileFileInfo& info) {
      EXPECT_EQ(S_ISDIR(info.mode), std::string_view(what) == "dir ") << path;
      EXPECT_EQ(path.substr(path.size() - info.name.size()), info.name);
      seen.push_back(what + path.substr(root_.size()));
      return base::Error();
    };
  };
  ASSERT_FALSE(fs_.WalkFiles(root_, skip, record("file "), record("dir ")));
  // The root itself is not reported as a folder, and neither is the skipped one.
  EXPECT_EQ(seen, (std::vector<std::string>{"file /Z", "file /a.txt", "dir /b", "dir /b/deep", "file /b/deep/x",
                                            "file /b/y", "dir /c", "file /c/1"}));

  const base::Error stop = base::NewError("stop");
  int files = 0;
  base::Error err = fs_.WalkFiles(
      root_, nullptr,
      [&](const std::string&, const ReconcileFileInfo&) {
        ++files;
        return base::Error();
      },
      [&](const std::string& path, const ReconcileFileInfo&) { return path == root_ + "/b" ? stop : base::Error(); });
  // An error from the folder callback ends the walk as one from the file callback does, before the
  // folder's own entries are visited.
  EXPECT_TRUE(base::Is(err, stop));
  EXPECT_EQ(files, 2);  // "Z" and "a.txt", nothing of "b" or after it
}

TEST_F(ReconcileFSTest, ExistsDoesNotFollowTheFinalLink) {
  EXPECT_TRUE(fs_.Exists(root_ + "/a.txt"));
  EXPECT_TRUE(fs_.Exists(root_ + "/dangling"));
  EXPECT_TRUE(fs_.Exists(root_ + "/fifo"));
  EXPECT_FALSE(fs_.Exists(root_ + "/missing"));
  // Looking below a regular file fails with ENOTDIR instead of ENOENT, and that has to count as
  // absent as well.
  EXPECT_FALSE(fs_.Exists(root_ + "/a.txt/below"));
}

}  // namespace
}  // namespace orveldrive::syncer
