/*
 * Drives Ops through DeleteTree against a test world, then compares the device deletes that were
 * sent with the returned tallies. Tests mount a volume with optional path rules, store objects
 * under "vol7/" and delete by logical key. Some script the backend's answer first, to reach
 * refusals and partial failures. The last test calls the two free helpers directly.
 */
#include "orvel-drive/client/proxy/trashops/trashops.h"

#include <gtest/gtest.h>

#include "orvel-drive/client/proxy/trashops/proxy_world_test.h"

namespace orveldrive::trashops {
namespace {

using testworld::kPrefix;
using testworld::kVolume;

class TrashOpsTest : public ::testing::Test {
 protected:
  testworld::ProxyWorld w_;
  // Uses w_ in its initializer, so w_ has to be declared above it. Cloud is set to false so that
  // the expected origin does not depend on the machine's environment.
  Ops ops_{ResolverFrom(w_.res), APIFromClient(w_.api), w_.tx, Options{.Cloud = false}};

  // Sub keeps its default, so the key given to Delete is the whole logical path.
  Target T(std::string if_match = "") {
    Target t;
    t.VolumeID = kVolume;
    t.VolumePrefix = kPrefix;
    t.Cred = w_.storage.cred;
    t.DeviceID = "d1";
    t.Author = "device-d1";
    t.IfMatchETag = std::move(if_match);
    return t;
  }
  base::Result<DeleteTreeResult> Delete(std::string_view key, std::string if_match = "") {
    return ops_.DeleteTree(base::Context::Background(), T(std::move(if_match)), key);
  }
  // (object key, node type, logical path) of each device delete sent.
  std::vector<std::tuple<std::string, int, std::string>> Sent() const {
    std::vector<std::tuple<std::string, int, std::string>> out;
    for (const auto& r : w_.DeviceDeletes()) {
      out.emplace_back(r.json->value("object_key", ""), r.json->value("node_type", 0),
                       r.json->value("logical_path", ""));
    }
    return out;
  }
};

using Sends = std::vector<std::tuple<std::string, int, std::string>>;

TEST_F(TrashOpsTest, FileDeleteChecksTheQuotedETag) {
  w_.Mount();
  const std::string etag = w_.Store("vol7/a/b.txt");
  // Guards the premise: only if the stored etag is quoted does the bare form below show that
  // quotes are ignored.
  ASSERT_EQ(etag.front(), '"');
  const std::string bare = etag.substr(1, etag.size() - 2);

  auto refused = Delete("a/b.txt", "y");
  EXPECT_TRUE(base::Is(refused.error(), ErrPreconditionFailed));
  // The etag comparison has to come before the device delete, so a mismatch leaves no request
  // behind.
  EXPECT_TRUE(Sent().empty());

  auto r = Delete("a/b.txt", bare);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Deleted, 1);
  EXPECT_EQ(Sent(), (Sends{{"vol7/a/b.txt", kNodeFile, "a/b.txt"}}));
  auto req = w_.DeviceDeletes().front().json;
  EXPECT_EQ(req->value("device_id", ""), "d1");
  EXPECT_EQ(req->value("author", ""), "device-d1");
  EXPECT_EQ(req->value("delete_mode", 0), kDeleteModeTrash);
  EXPECT_EQ(req->value("delete_from", 0), kDeleteFromDesktop);
}

TEST_F(TrashOpsTest, FolderNamedWithoutItsSlashIsADirectory) {
  w_.Mount();
  w_.Store("vol7/a/b/one");
  w_.Store("vol7/a/b/two");
  auto r = Delete("a/b");
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Only children are stored, so the HEAD on "vol7/a/b" misses and the key is retried as a
  // directory. Both children may go, hence one directory node and no file nodes.
  EXPECT_EQ(Sent(), (Sends{{"vol7/a/b/", kNodeDirectory, "a/b"}}));
  // With and without the slash, an empty listing ends as ErrNotFound.
  EXPECT_TRUE(base::Is(Delete("nothing/here").error(), ErrNotFound));
  EXPECT_TRUE(base::Is(Delete("nothing/").error(), ErrNotFound));
}

// A directory node for "d/" would take "ro" and "hid" along, so "a" and "z" must go out one by
// one.
TEST_F(TrashOpsTest, OneReadonlyObjectForcesPerObjectDeletes) {
  w_.Mount({{"d/ro", {{"readonly", "true"}}}, {"d/hid", {{"hidden", "true"}}}});
  w_.Store("vol7/d/a");
  w_.Store("vol7/d/ro");
  w_.Store("vol7/d/hid");
  w_.Store("vol7/d/z");
  auto r = Delete("d/");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->SkippedReadonly, 1);
  EXPECT_EQ(r->SkippedNotFound, 1);
  EXPECT_EQ(r->Deleted, 2);
  EXPECT_EQ(Sent(), (Sends{{"vol7/d/a", kNodeFile, "d/a"}, {"vol7/d/z", kNodeFile, "d/z"}}));
}

TEST_F(TrashOpsTest, TrashL2AndGitTreesAreLeftAlone) {
  w_.Mount({{"repo", {{"git_dir", "cfg"}}}});
  w_.Store("vol7/.orvel_trash/old");
  w_.Store("vol7/L2/inner");
  w_.Store("vol7/repo/HEAD");
  w_.Store("vol7/keep");
  auto r = Delete("");
  ASSERT_TRUE(r.ok()) << r.error().text();
  // One each for the trash folder, "L2" and the git tree. They also rule out a directory delete,
  // which is why "keep" is sent as a file.
  EXPECT_EQ(r->Skipped, 3);
  EXPECT_TRUE(r->Failed.empty());
  EXPECT_EQ(Sent(), (Sends{{"vol7/keep", kNodeFile, "keep"}}));
}

// The trailing slash bypasses the file probe; DeleteDir then drops the prefix and its total stays
// 0.
TEST_F(TrashOpsTest, AnL2DirectoryIsNotFound) {
  w_.Mount();
  w_.Store("vol7/L2/x");
  auto r = Delete("L2/");
  // The "L2" prefix itself is never listed.
  EXPECT_TRUE(base::Is(r.error(), ErrNotFound));
}

// Checks how each kind of backend answer to a directory delete lands in the tallies. Zero counts
// still mean one deletion.
TEST_F(TrashOpsTest, BackendCountsAndRefusals) {
  struct Case {
    const char* name;
    fake_backend::Answer answer;
    int deleted, readonly, not_found, failed;
  };
  const std::vector<Case> cases = {
      {"zero counts", fake_backend::Answer::JSON({{"code", 0}, {"success_count", 0}, {"failed_count", 0}}), 1, 0, 0, 0},
      {"three and two", fake_backend::Answer::JSON({{"code", 0}, {"success_count", 3}, {"failed_count", 2}}), 3, 0, 0, 2},
      {"not found", fake_backend::Answer::Code(40440, "gone"), 0, 0, 1, 0},
      {"readonly", fake_backend::Answer::Code(40320, "ro"), 0, 1, 0, 0},
      {"other", fake_backend::Answer::Code(50000, "boom"), 0, 0, 0, 1},
  };
  w_.Mount();
  // This one object serves all rounds; if it vanished from the listing, the next Delete would
  // return ErrNotFound.
  w_.Store("vol7/p/a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w_.backend.Script(fake_backend::kDeviceDeletePath, c.answer);
    auto r = Delete("p/");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->Deleted, c.deleted);
    EXPECT_EQ(r->SkippedReadonly, c.readonly);
    EXPECT_EQ(r->SkippedNotFound, c.not_found);
    ASSERT_EQ(static_cast<int>(r->Failed.size()), c.failed);
    // Failures known only from a count have no path, while a failed call is recorded under the
    // logical path it was sent with.
    if (c.failed == 2) EXPECT_EQ(r->Failed[0].Path, "");
    if (c.failed == 1) EXPECT_EQ(r->Failed[0].Path, "p");
  }
}

// The scripted refusal answers the first call only; the second must still go out and succeed. The
// read-only "ro" forces per-file deletes, so there are two calls to observe.
TEST_F(TrashOpsTest, PerObjectRefusalGoesOnWithTheNext) {
  w_.Mount({{"q/ro", {{"readonly", "true"}}}});
  w_.Store("vol7/q/a");
  w_.Store("vol7/q/b");
  w_.Store("vol7/q/ro");
  w_.backend.Script(fake_backend::kDeviceDeletePath, fake_backend::Answer::Code(40440, "gone"));
  auto r = Delete("q/");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->SkippedNotFound, 1);
  EXPECT_EQ(r->Deleted, 1);
  EXPECT_EQ(Sent().size(), 2u);
}

TEST_F(TrashOpsTest, FileBackendErrorIsReturnedUnmapped) {
  w_.Mount({{"ro.txt", {{"readonly", "true"}}}, {"hid.txt", {{"hidden", "true"}}}});
  w_.Store("vol7/f.txt");
  w_.Store("vol7/ro.txt");
  w_.Store("vol7/hid.txt");
  // Both view-rule refusals are decided before the backend is asked.
  EXPECT_TRUE(base::Is(Delete("ro.txt").error(), ErrReadonly));
  EXPECT_TRUE(base::Is(Delete("hid.txt").error(), ErrNotFound));
  w_.backend.Script(fake_backend::kDeviceDeletePath, fake_backend::Answer::Code(40440, "gone"));
  auto r = Delete("f.txt");
  // The same code is counted as a skip in a directory delete, but a single file hands it to the
  // caller as an error.
  EXPECT_EQ(apiclient::CodeOf(r.error()), 40440);
}

TEST_F(TrashOpsTest, GuardedDeleteDoesNotTakeADirectoryMadeMeanwhile) {
  w_.Mount();
  w_.Store("vol7/n/inner");  // another device made a directory at n
  // "vol7/n" has no object and "vol7/n/" no marker, so the guard has nothing to match and fails
  // although "n/inner" exists.
  EXPECT_TRUE(base::Is(Delete("n", "e1").error(), ErrNotFound));
  const std::string marker = w_.Store("vol7/n/", "");
  EXPECT_TRUE(base::Is(Delete("n", "other").error(), ErrPreconditionFailed));
  EXPECT_TRUE(Sent().empty());
  auto r = Delete("n", marker);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The marker and "inner" are both listed and may both go, so the whole directory is sent as one
  // node.
  EXPECT_EQ(Sent(), (Sends{{"vol7/n/", kNodeDirectory, "n"}}));
}

// "sec/f" looks harmless as a logical path, and the object behind it exists. Only the test on the
// physical path "L2/sec/f" stops the delete.
TEST_F(TrashOpsTest, RewriteIntoL2IsRefused) {
  w_.Mount({}, testworld::RewriteRules("sec", "L2/sec"));
  w_.Store("vol7/L2/sec/f");
  EXPECT_TRUE(base::Is(Delete("sec/f").error(), ErrNotFound));
  EXPECT_TRUE(Sent().empty());
}

TEST(TrashOpsHelpers, ETagMatchAndDirKeys) {
  EXPECT_TRUE(ETagMatch("\"x\"", "x"));
  EXPECT_TRUE(ETagMatch("x", "\"x\""));
  // Etags are compared with case, so "X" and "x" differ.
  EXPECT_FALSE(ETagMatch("\"X\"", "x"));
  EXPECT_EQ(DirObjectKey("vol/", "/a/b/"), "vol/a/b/");
  // An empty prefix names the volume root and must not produce "vol//".
  EXPECT_EQ(DirObjectKey("vol", ""), "vol/");
}

}  // namespace
}  // namespace orveldrive::trashops
