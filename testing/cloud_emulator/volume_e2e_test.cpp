// The real orveldrive-core against the cloud emulator while the account's
// volumes change on the server: a volume that gets a new name, one that
// leaves the listing, and one whose name a new volume takes over. The
// backend proxy tells the core to look at the listing every second, so
// that each change reaches it within a few seconds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/cloud_emulator/harness.h"

namespace cloud_emulator {
namespace volume_changes {

namespace fs = std::filesystem;
constexpr int64_t kDocs = 7;
constexpr int64_t kMedia = 8;

class VolumeE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    HarnessOptions options{.core_binary = ORVELDRIVE_CORE_BIN};
    // ORVEL_E2E_KEEP=DIR keeps each test's emulator state and core data.
    options.dir = KeptDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    options.emulator.volumes = {{kDocs, "docs"}, {kMedia, "media"}};
    options.emulator.proxy_config = {{"discovery_refresh_interval_ms", 1000}};
    auto h = Harness::Start(std::move(options));
    ASSERT_TRUE(h.ok()) << h.error().text();
    h_ = std::move(*h);
    auto root = h_->EnableVolume(kMedia);
    ASSERT_TRUE(root.ok()) << root.error().text() << "\n" << h_->core().Log();
    root_ = *root;
    sync_root_ = fs::path(root_).parent_path().string();
  }

  // The keys of a volume's objects in the store, listed or not.
  std::vector<std::string> StoreKeys(int64_t volume) {
    std::vector<std::string> keys;
    Emulator& e = h_->emulator();
    for (const auto& [key, version] : e.zorb().store().KeysAfter(e.bucket(), "", Emulator::VolumePrefix(volume))) {
      keys.push_back(key);
    }
    return keys;
  }
  void Quiet(int64_t volume) { ASSERT_TRUE(h_->WaitForQuiet(volume)) << h_->Explain(volume); }

  std::unique_ptr<Harness> h_;
  std::string root_;       // the media volume's folder at the start
  std::string sync_root_;  // the folder that holds every volume's folder
};

TEST_F(VolumeE2ETest, AVolumeRenamedOnTheServerSyncsOnFromItsNewFolder) {
  PutFile(root_ + "/a.txt", "a");
  PutFile(root_ + "/sub/b.txt", "b");
  Quiet(kMedia);

  // A write whose upload cannot land yet, and one of another device, both
  // on their way while the folder moves.
  fakehttp::Rule fail;
  fail.method = "PUT";
  fail.pattern = ".*held\\.txt";
  fail.status = 500;
  fail.times = -1;
  ASSERT_TRUE(h_->emulator().AddFault("zorb", fail).ok());
  PutFile(root_ + "/held.txt", "held");
  ASSERT_TRUE(h_->WaitFor([&] { return h_->emulator().Faults()[0].matched > 0; })) << h_->Explain(kMedia);
  ASSERT_TRUE(h_->emulator().WriteFile(kMedia, "remote.txt", "remote").ok());

  ASSERT_FALSE(h_->emulator().SetVolume({kMedia, "photos"}));
  const std::string renamed = sync_root_ + "/photos";
  ASSERT_TRUE(h_->WaitFor([&] { return h_->VolumeRoot(kMedia) == renamed && !fs::exists(root_); }))
      << h_->Explain(kMedia);
  h_->emulator().ClearFaults();
  ASSERT_FALSE(h_->WaitForWatcher(kMedia)) << h_->Explain(kMedia);
  PutFile(renamed + "/new.txt", "new");
  Quiet(kMedia);

  auto remote = h_->RemoteTree(kMedia);
  ASSERT_TRUE(remote.ok()) << remote.error().text();
  std::vector<std::string> paths;
  for (const auto& [path, node] : *remote) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "held.txt", "new.txt", "remote.txt", "sub", "sub/b.txt"}));
  EXPECT_EQ(FileText(renamed + "/held.txt"), "held");
  EXPECT_EQ(FileText(renamed + "/remote.txt"), "remote");
  EXPECT_TRUE(h_->ConflictCopies(kMedia).empty());
}

TEST_F(VolumeE2ETest, AVolumeRenamedWhileTheCoreIsDownTakesTheChangesMadeMeanwhile) {
  PutFile(root_ + "/a.txt", "a");
  PutFile(root_ + "/gone.txt", "gone");
  Quiet(kMedia);

  ASSERT_EQ(h_->core().Stop(), 0);
  PutFile(root_ + "/a.txt", "a, edited");
  PutFile(root_ + "/offline.txt", "offline");
  fs::remove(root_ + "/gone.txt");
  ASSERT_TRUE(h_->emulator().WriteFile(kMedia, "remote.txt", "remote").ok());
  ASSERT_FALSE(h_->emulator().SetVolume({kMedia, "photos"}));
  ASSERT_FALSE(h_->StartCore());

  const std::string renamed = sync_root_ + "/photos";
  ASSERT_TRUE(h_->WaitFor([&] { return h_->VolumeRoot(kMedia) == renamed && !fs::exists(root_); }))
      << h_->Explain(kMedia);
  ASSERT_FALSE(h_->WaitForWatcher(kMedia)) << h_->Explain(kMedia);
  Quiet(kMedia);
  auto remote = h_->RemoteTree(kMedia);
  ASSERT_TRUE(remote.ok()) << remote.error().text();
  std::vector<std::string> paths;
  for (const auto& [path, node] : *remote) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "offline.txt", "remote.txt"}));
  EXPECT_EQ(h_->emulator().ReadFile(kMedia, "a.txt").value_or(""), "a, edited");
  EXPECT_TRUE(h_->ConflictCopies(kMedia).empty());
}

TEST_F(VolumeE2ETest, AVolumeThatLeavesTheListingLeavesItsFolderAndTheStoreAlone) {
  PutFile(root_ + "/a.txt", "a");
  PutFile(root_ + "/sub/b.txt", "b");
  Quiet(kMedia);
  const std::vector<std::string> stored = StoreKeys(kMedia);
  ASSERT_EQ(stored, (std::vector<std::string>{"p8/a.txt", "p8/sub/", "p8/sub/b.txt"}));

  ASSERT_FALSE(h_->emulator().RemoveVolume(kMedia));
  ASSERT_TRUE(h_->WaitFor([&] { return h_->core().RunLog().find("no longer listed") != std::string::npos; }))
      << h_->core().RunLog();
  // A change made after the volume left goes nowhere, and nothing of the
  // volume goes from either side.
  PutFile(root_ + "/later.txt", "later");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(FileText(root_ + "/a.txt"), "a");
  EXPECT_EQ(FileText(root_ + "/sub/b.txt"), "b");
  EXPECT_EQ(StoreKeys(kMedia), stored);
}

TEST_F(VolumeE2ETest, ANewVolumeTakingOverAGoneVolumesNameKeepsTheOldFilesAside) {
  constexpr int64_t kNew = 9;
  PutFile(root_ + "/a.txt", "a");
  PutFile(root_ + "/sub/b.txt", "b");
  Quiet(kMedia);

  ASSERT_FALSE(h_->emulator().RemoveVolume(kMedia));
  ASSERT_FALSE(h_->emulator().SetVolume({kNew, "media"}));
  ASSERT_TRUE(h_->emulator().WriteFile(kNew, "nine.txt", "nine").ok());
  ASSERT_TRUE(h_->WaitFor([&] { return h_->core().Call("drive.getVolumeSyncStatus", {{"volumeId", "9"}}).ok(); }))
      << h_->core().RunLog();
  auto root = h_->EnableVolume(kNew);
  ASSERT_TRUE(root.ok()) << root.error().text() << "\n" << h_->core().RunLog();
  EXPECT_EQ(*root, root_);
  Quiet(kNew);

  // The new volume's folder holds its own tree; the old files wait in the
  // hidden archive folder beside it, and the new volume's store got none.
  auto local = h_->LocalTree(kNew);
  ASSERT_TRUE(local.ok()) << local.error().text();
  EXPECT_EQ(local->size(), 1u) << DiffTrees(*local, {});
  std::string archive;
  for (const auto& e : fs::directory_iterator(sync_root_)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".media_") && name.ends_with("_8.blk")) archive = e.path().string();
  }
  ASSERT_FALSE(archive.empty()) << h_->core().RunLog();
  EXPECT_EQ(FileText(archive + "/a.txt"), "a");
  EXPECT_EQ(FileText(archive + "/sub/b.txt"), "b");
}

}  // namespace volume_changes
}  // namespace cloud_emulator
