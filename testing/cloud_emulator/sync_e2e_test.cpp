// The real orveldrive-core in "full" mode against the cloud emulator: a
// folder and its volume kept in step in both directions, a conflicting
// edit on both sides, a full resynchronisation the server asks for, sync
// withdrawn from the device and granted again, and a core killed during an
// upload.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "testing/cloud_emulator/harness.h"

namespace cloud_emulator {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kVolume = 7;

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The paths of a tree with their kind and contents' hash prefix.
std::vector<std::string> Listing(const Tree& t) {
  std::vector<std::string> out;
  for (const auto& [p, n] : t) out.push_back(n.dir ? p + "/" : p + " " + n.sha256.substr(0, 8));
  return out;
}

std::string H(const std::string& text) { return base::Sha256Hex(text).substr(0, 8); }

class SyncE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = Harness::Start({.core_binary = ORVELDRIVE_CORE_BIN});
    ASSERT_TRUE(h.ok()) << h.error().text();
    h_ = std::move(*h);
    auto root = h_->EnableVolume(kVolume);
    ASSERT_TRUE(root.ok()) << root.error().text() << "\n" << h_->core().Log();
    root_ = *root;
  }
  void Quiet() { ASSERT_TRUE(h_->WaitForQuiet(kVolume)) << h_->Explain(kVolume); }
  std::vector<std::string> Remote() {
    auto t = h_->RemoteTree(kVolume);
    return t.ok() ? Listing(*t) : std::vector<std::string>{t.error().text()};
  }
  std::vector<std::string> Local() {
    auto t = h_->LocalTree(kVolume);
    return t.ok() ? Listing(*t) : std::vector<std::string>{t.error().text()};
  }

  std::unique_ptr<Harness> h_;
  std::string root_;
};

TEST_F(SyncE2ETest, LocalChangesReachTheStore) {
  Write(root_ + "/hello.txt", "hello");
  Write(root_ + "/tree/a/one.txt", "one");
  Write(root_ + "/tree/a/b/two.txt", "two");
  fs::create_directories(root_ + "/tree/empty");
  Write(root_ + "/old-name.txt", "renamed");
  Write(root_ + "/doomed.txt", "doomed");
  Quiet();
  EXPECT_EQ(Remote(), (std::vector<std::string>{"doomed.txt " + H("doomed"), "hello.txt " + H("hello"),
                                                "old-name.txt " + H("renamed"), "tree/", "tree/a/", "tree/a/b/",
                                                "tree/a/b/two.txt " + H("two"), "tree/a/one.txt " + H("one"),
                                                "tree/empty/"}));

  fs::rename(root_ + "/old-name.txt", root_ + "/new-name.txt");
  fs::rename(root_ + "/tree/a", root_ + "/tree/moved");
  fs::remove(root_ + "/doomed.txt");
  Write(root_ + "/hello.txt", "hello again");
  Quiet();
  EXPECT_EQ(Remote(), (std::vector<std::string>{"hello.txt " + H("hello again"), "new-name.txt " + H("renamed"),
                                                "tree/", "tree/empty/", "tree/moved/", "tree/moved/b/",
                                                "tree/moved/b/two.txt " + H("two"),
                                                "tree/moved/one.txt " + H("one")}));
  // The edit is a new version of the same object.
  auto versions = h_->emulator().zorb().Versions(h_->emulator().bucket(), "p7/hello.txt");
  EXPECT_EQ(versions.size(), 2u);
}

TEST_F(SyncE2ETest, RemoteChangesReachTheFolder) {
  Emulator& e = h_->emulator();
  ASSERT_TRUE(e.WriteFile(kVolume, "from-cloud.txt", "cloud").ok());
  ASSERT_TRUE(e.WriteFile(kVolume, "docs/a/x.txt", "x").ok());
  ASSERT_TRUE(e.WriteFile(kVolume, "docs/a/y.txt", "y").ok());
  ASSERT_FALSE(e.MakeFolder(kVolume, "docs/empty"));
  ASSERT_TRUE(e.WriteFile(kVolume, "rename-me.txt", "r").ok());
  ASSERT_TRUE(e.WriteFile(kVolume, "delete-me.txt", "d").ok());
  Quiet();
  EXPECT_EQ(Read(root_ + "/docs/a/x.txt"), "x");
  EXPECT_TRUE(fs::is_directory(root_ + "/docs/empty"));

  ASSERT_FALSE(e.Rename(kVolume, "rename-me.txt", "renamed.txt"));
  ASSERT_FALSE(e.Rename(kVolume, "docs/a", "docs/b"));
  ASSERT_FALSE(e.Delete(kVolume, "delete-me.txt"));
  ASSERT_TRUE(e.WriteFile(kVolume, "from-cloud.txt", "cloud, edited").ok());
  Quiet();
  EXPECT_EQ(Local(), (std::vector<std::string>{"docs/", "docs/b/", "docs/b/x.txt " + H("x"), "docs/b/y.txt " + H("y"),
                                               "docs/empty/", "from-cloud.txt " + H("cloud, edited"),
                                               "renamed.txt " + H("r")}));
  // Nothing that came down went back up as a new version.
  EXPECT_EQ(e.zorb().Versions(e.bucket(), "p7/from-cloud.txt").size(), 2u);
  EXPECT_EQ(e.zorb().Versions(e.bucket(), "p7/docs/b/x.txt").size(), 1u);
}

TEST_F(SyncE2ETest, AnEditOnBothSidesKeepsBothVersions) {
  Write(root_ + "/shared.txt", "base");
  Quiet();
  // The core is down while both sides change the file.
  ASSERT_EQ(h_->core().Stop(), 0) << h_->core().Log();
  Write(root_ + "/shared.txt", "local edit");
  ASSERT_TRUE(h_->emulator().WriteFile(kVolume, "shared.txt", "remote edit").ok());
  ASSERT_FALSE(h_->core().Start());
  Quiet();

  // One version holds the path on both sides, the other is a conflict copy.
  const std::string kept = Read(root_ + "/shared.txt");
  const auto copies = h_->ConflictCopies(kVolume);
  std::vector<std::string> copied;
  for (const auto& [path, text] : copies) copied.push_back(text);
  if (kept == "remote edit") {
    EXPECT_EQ(copied, std::vector<std::string>{"local edit"}) << h_->Explain(kVolume);
  } else {
    EXPECT_EQ(kept, "local edit");
    EXPECT_EQ(copied, std::vector<std::string>{"remote edit"}) << h_->Explain(kVolume);
  }
  // The copy keeps the file's name with the change's tag before its
  // extension, in the volume's folder of the conflict root.
  const std::string conflict_dir = fs::path(root_).parent_path().string() + "/Conflict/docs/";
  for (const auto& [path, text] : copies) {
    const std::string name = fs::path(path).filename().string();
    EXPECT_TRUE(path.starts_with(conflict_dir)) << path;
    EXPECT_TRUE(name.starts_with("shared (conflict-") && name.ends_with(").txt")) << path;
  }
}

// A server that has lost track of the feed asks for a full
// resynchronisation: the volume starts over at once, lists the tree, and
// follows the feed again, while the core runs on.
TEST_F(SyncE2ETest, AFullSyncTheServerAsksForBringsChangesDownWithoutARestart) {
  Emulator& e = h_->emulator();
  Write(root_ + "/local.txt", "local");
  ASSERT_TRUE(e.WriteFile(kVolume, "remote.txt", "remote").ok());
  Quiet();

  e.RequireFullSync(kVolume);
  ASSERT_TRUE(e.WriteFile(kVolume, "during.txt", "during").ok());
  ASSERT_TRUE(h_->WaitFor([&] { return h_->core().Log().find("requires full sync") != std::string::npos; }))
      << h_->Explain(kVolume);
  Quiet();
  EXPECT_EQ(Read(root_ + "/during.txt"), "during") << h_->Explain(kVolume);

  // From the resynchronised point on, both directions go on.
  ASSERT_TRUE(e.WriteFile(kVolume, "after.txt", "after").ok());
  Write(root_ + "/local-after.txt", "local after");
  Quiet();
  EXPECT_EQ(Local(), (std::vector<std::string>{"after.txt " + H("after"), "during.txt " + H("during"),
                                               "local-after.txt " + H("local after"), "local.txt " + H("local"),
                                               "remote.txt " + H("remote")}));
  EXPECT_EQ(Remote(), Local());
  EXPECT_NE(h_->core().Log().find("worker starts again"), std::string::npos);
  // Nothing went up again or came down as a new version.
  EXPECT_EQ(e.zorb().Versions(e.bucket(), "p7/local.txt").size(), 1u);
  EXPECT_EQ(e.zorb().Versions(e.bucket(), "p7/remote.txt").size(), 1u);
}

// The owner withdraws sync from this device on the web: the volume stops,
// and nothing goes either way while both sides change; granted again, the
// device catches up. The core looks at its subscription every second here.
TEST(SubscriptionE2ETest, SyncWithdrawnByTheOwnerStopsTheDeviceUntilItIsGrantedAgain) {
  auto h = Harness::Start({.core_binary = ORVELDRIVE_CORE_BIN,
                           .core_env = {"ORVEL_DRIVE_SUBSCRIPTION_POLL_INTERVAL=1s"},
                           .device_id = "laptop"});
  ASSERT_TRUE(h.ok()) << h.error().text();
  auto root_or = (*h)->EnableVolume(kVolume);
  ASSERT_TRUE(root_or.ok()) << root_or.error().text() << "\n" << (*h)->core().Log();
  const std::string root = *root_or;
  Emulator& e = (*h)->emulator();
  auto quiet = [&] { return (*h)->WaitForQuiet(kVolume); };
  auto listing = [](const base::Result<Tree>& t) {
    return t.ok() ? Listing(*t) : std::vector<std::string>{t.error().text()};
  };
  Write(root + "/local.txt", "local");
  ASSERT_TRUE(e.WriteFile(kVolume, "remote.txt", "remote").ok());
  ASSERT_TRUE(quiet()) << (*h)->Explain(kVolume);

  ASSERT_FALSE(e.SetDeviceEnabled("laptop", false));
  ASSERT_TRUE((*h)->WaitFor([&] {
    return (*h)->core().Log().find("device subscription revoked by server") != std::string::npos;
  })) << (*h)->Explain(kVolume);
  Write(root + "/local.txt", "local, edited");
  Write(root + "/while-withdrawn.txt", "new here");
  ASSERT_TRUE(e.WriteFile(kVolume, "remote-while-withdrawn.txt", "new there").ok());
  ASSERT_FALSE(e.Delete(kVolume, "remote.txt"));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(listing((*h)->RemoteTree(kVolume)),
            (std::vector<std::string>{"local.txt " + H("local"), "remote-while-withdrawn.txt " + H("new there")}));
  EXPECT_EQ(listing((*h)->LocalTree(kVolume)),
            (std::vector<std::string>{"local.txt " + H("local, edited"), "remote.txt " + H("remote"),
                                      "while-withdrawn.txt " + H("new here")}));

  ASSERT_FALSE(e.SetDeviceEnabled("laptop", true));
  ASSERT_TRUE((*h)->WaitFor([&] {
    return (*h)->core().Log().find("device subscription granted by server") != std::string::npos;
  })) << (*h)->Explain(kVolume);
  ASSERT_TRUE(quiet()) << (*h)->Explain(kVolume);
  const std::vector<std::string> both = {"local.txt " + H("local, edited"), "remote-while-withdrawn.txt " + H("new there"),
                                         "while-withdrawn.txt " + H("new here")};
  EXPECT_EQ(listing((*h)->LocalTree(kVolume)), both) << (*h)->Explain(kVolume);
  EXPECT_EQ(listing((*h)->RemoteTree(kVolume)), both);
}

TEST_F(SyncE2ETest, StorageFailuresAreRetriedUntilTheFileIsStored) {
  fakehttp::Rule unavailable;  // the first two writes of the file fail
  unavailable.method = "PUT";
  unavailable.pattern = "p7/flaky\\.txt";
  unavailable.times = 2;
  unavailable.status = 503;
  auto fault = h_->emulator().AddFault("zorb", unavailable);
  ASSERT_TRUE(fault.ok()) << fault.error().text();
  fakehttp::Rule reset;  // and the first page of the feed is cut off
  reset.pattern = "/v1/drive/sync/changes/pull_one";
  reset.reset_at_once = true;
  ASSERT_TRUE(h_->emulator().AddFault("backend", reset).ok());
  Write(root_ + "/flaky.txt", "eventually");
  ASSERT_TRUE(h_->emulator().WriteFile(kVolume, "down.txt", "down").ok());
  Quiet();
  EXPECT_EQ(*h_->emulator().ReadFile(kVolume, "flaky.txt"), "eventually");
  EXPECT_EQ(Read(root_ + "/down.txt"), "down");
  std::vector<int> matched;
  for (const FaultInfo& f : h_->emulator().Faults()) matched.push_back(f.matched);
  ASSERT_EQ(matched.size(), 2u);
  EXPECT_GE(matched[0], 3) << "two refused writes and the one that went through";
  EXPECT_GE(matched[1], 2) << "the cut page and the ones after it";
}

TEST_F(SyncE2ETest, ARestartedEmulatorKeepsItsStateAndTheCoreCarriesOn) {
  Write(root_ + "/before.txt", "before");
  ASSERT_TRUE(h_->emulator().WriteFile(kVolume, "remote-before.txt", "rb").ok());
  Quiet();
  ASSERT_FALSE(h_->RestartEmulator());
  EXPECT_EQ(Remote(), (std::vector<std::string>{"before.txt " + H("before"), "remote-before.txt " + H("rb")}));
  // Same addresses: the running core reaches the new process both ways.
  Write(root_ + "/after.txt", "after");
  ASSERT_TRUE(h_->emulator().WriteFile(kVolume, "remote-after.txt", "ra").ok());
  Quiet();
  EXPECT_EQ(Read(root_ + "/remote-after.txt"), "ra");
  // The feed went on from where it was: nothing old came down again.
  EXPECT_EQ(h_->emulator().zorb().Versions(h_->emulator().bucket(), "p7/before.txt").size(), 1u);
}

TEST_F(SyncE2ETest, ACoreKilledDuringAnUploadResumesWithoutUploadingCommittedFilesAgain) {
  Write(root_ + "/committed.txt", "done before");
  Quiet();
  // The next upload of big.bin is held inside the store until the core is gone.
  fakehttp::Rule hold;
  hold.method = "PUT";
  hold.pattern = "p7/big\\.bin";
  hold.after_body = fakehttp::Delay::Hold();
  auto fault = h_->emulator().AddFault("zorb", hold);
  ASSERT_TRUE(fault.ok());
  Write(root_ + "/big.bin", std::string(1 << 20, 'b'));
  ASSERT_TRUE(h_->emulator().zorb().http().WaitForHeld(1, std::chrono::minutes(2))) << h_->Explain(kVolume);
  h_->core().Kill();
  h_->emulator().zorb().http().ReleaseHeld();

  auto puts_of = [&](const std::string& key) {
    int n = 0;
    for (const auto& r : h_->emulator().zorb().Requests()) n += r.method == "PUT" && r.target.find(key) != std::string::npos;
    return n;
  };
  const int committed_puts = puts_of("committed.txt");
  ASSERT_FALSE(h_->core().Start());
  Quiet();
  EXPECT_EQ(*h_->emulator().ReadFile(kVolume, "big.bin"), std::string(1 << 20, 'b'));
  EXPECT_EQ(puts_of("committed.txt"), committed_puts) << "a committed file went up again";
  EXPECT_EQ(h_->emulator().zorb().Versions(h_->emulator().bucket(), "p7/committed.txt").size(), 1u);
}

}  // namespace
}  // namespace cloud_emulator
