// A process killed inside a switch change or between a folder move and its
// ledger step: after a restart the stored paths lie below the folder that
// exists, the binding names it, and memory equals the ledger's switches,
// which are wholly the old ones or wholly the new ones.
#include <gtest/gtest.h>

#include "orvel-drive/client/core/coordinator/coordinator.h"
#include "orvel-drive/client/core/coordinator/coordinator_fakes.h"
#include "orvel-drive/client/core/coordinator/coordinator_test_util.h"
#include "orvel-drive/client/internal/store/dao/volume_binding.h"

namespace orveldrive::coordinator {
namespace {

using Toggles = CoordinatorTestPeer::Toggles;
namespace fs = std::filesystem;

// The parent keeps db_ and cfg_ open while a child process changes the same ledger file through a
// handle of its own. The coordinator from Restart() shares no memory with the child, so its
// switches can only come from the ledger.
class SwitchCrashTest : public testutil::VolumeFolderTest {
 public:
  void SetUp() override {
    VolumeFolderTest::SetUp();
    fs::create_directories(sync_root_);
    cfg_ = NewLedgerConfigStore(db_.get());
    // With both flags at "1" the start skips the legacy folder migration, which would otherwise
    // also work on the folders under test.
    for (std::string_view key : {kConfigRootOwnerMigrated, kConfigRootStateMigrated}) {
      ASSERT_FALSE(cfg_->Set({std::string(key), "1", 1}));
    }
  }
  // The coordinator of the next start, started over the ledger.
  std::unique_ptr<Coordinator> Restart() {
    auto source = std::make_shared<testutil::ScriptedSource>();
    auto c = std::make_unique<Coordinator>(cfg_, source, runners_.Factory(), "dev-test", &clock_);
    c->SetSyncRootGuard(sync_root_);
    c->SetVolumeRootPreparer(Plain());
    // The renamer has to be set before Start(), because an interrupted move is settled during the
    // start.
    c->SetVolumeRenamer(NewVolumeRenamer(db_.get(), sync_root_, nullptr));
    base::Error err = c->Start(base::Context::Background());
    // EXPECT rather than ASSERT: gtest's fatal assertions need a void function, and this one
    // returns the coordinator.
    EXPECT_FALSE(err) << err.text();
    return c;
  }
  Toggles Ledger() {
    // The stale member stays empty, so comparing this with the peer's Memory() also demands that
    // no dropped priority is pending.
    Toggles t;
    t.enabled = *LoadPersistedVolumeSyncEnabled(*cfg_);
    t.priorities = *LoadInitialSyncPriorities(*cfg_);
    t.generations = *LoadInitialSyncGenerations(*cfg_);
    return t;
  }

  testutil::ScopedLogCapture log_;
  testutil::FakeRunners runners_{clock_};
  std::shared_ptr<ConfigStore> cfg_;
};

TEST_F(SwitchCrashTest, ASwitchChangeIsWholeOrAbsentAfterACrash) {
  // The three row stops lie inside the transaction that writes the three switch keys; keys_written
  // comes after its commit. The empty name sets no stop.
  for (const std::string stop : {"dao.device_config.row_written#1", "dao.device_config.row_written#2",
                                 "dao.device_config.row_written#3", "coordinator.switch.keys_written", ""}) {
    SCOPED_TRACE(stop.empty() ? "to the end" : stop);
    // The ledger outlives each pass, so all three keys are written back to the old state before
    // the next child runs.
    testutil::SwitchOn(*cfg_, {"102"});
    ASSERT_FALSE(cfg_->Set({std::string(kConfigInitialPriority), R"({"102":4})", 1}));
    ASSERT_FALSE(cfg_->Set({std::string(kConfigInitialGeneration), R"({"102":"g"})", 1}));
    const Toggles old{{"102"}, {{"102", 4}}, {{"102", "g"}}, {}};
    const char c = testutil::RunChildUntilFailpoint(stop, [&] {
      auto db = store::DB::OpenWithOptions(ledger_path_, store::OpenOptions{0});
      if (!db.ok()) return false;
      Coordinator child(NewLedgerConfigStore(db->get()), std::make_shared<testutil::ScriptedSource>(),
                        runners_.Factory(), "dev-test");
      // The body reports success as true, hence the negated error. This coordinator is never
      // started: the change needs only the ledger.
      return !child.SetVolumeSyncItems({{"101", true, 7}, {"102", false, 0}});
    });
    // A named stop must answer 'h'. A stop the child never reaches gives another answer and fails
    // here, instead of passing as an ordinary run.
    EXPECT_EQ(c, stop.empty() ? 'd' : 'h');
    auto coord = Restart();
    const Toggles ledger = Ledger();
    EXPECT_EQ(CoordinatorTestPeer(*coord).Memory(), ledger);
    const bool committed = stop.empty() || stop == "coordinator.switch.keys_written";
    if (committed) {
      EXPECT_EQ(ledger.enabled, std::set<std::string>{"101"});
      EXPECT_EQ(ledger.priorities, (std::map<std::string, int64_t>{{"101", 7}}));
      // The generation is made afresh by the child, so only its key can be foretold; 102 must be
      // gone from the map.
      EXPECT_EQ(ledger.generations.size(), 1u);
      EXPECT_EQ(ledger.generations.count("101"), 1u);
    } else {
      EXPECT_EQ(ledger, old);
    }
    coord->Stop();
  }
}

TEST_F(SwitchCrashTest, AMoveCutShortIsFinishedOrForgottenAtTheNextStart) {
  for (const std::string stop : {"coordinator.rename.intent_recorded", "coordinator.rename.moved", ""}) {
    SCOPED_TRACE(stop.empty() ? "to the end" : stop);
    fs::remove_all(sync_root_);
    fs::create_directories(sync_root_);
    PutBinding("101", Root("Plans"));
    ASSERT_TRUE(Plain()->Prepare("101", Root("Plans")).ok());
    // Rows of the previous pass would show up in StoredPaths(), which is compared with exactly one
    // path.
    auto del = db_->SQL().Exec("DELETE FROM file_index");
    ASSERT_TRUE(del.ok());
    AddIndexedFile("101", Root("Plans") + "/doc.txt");
    const char c = testutil::RunChildUntilFailpoint(stop, [&] {
      auto db = store::DB::OpenWithOptions(ledger_path_, store::OpenOptions{0});
      if (!db.ok()) return false;
      return !NewVolumeRenamer(db->get(), sync_root_, nullptr)->EnsureLocalRoot("101", Root("Roadmap"));
    });
    EXPECT_EQ(c, stop.empty() ? 'd' : 'h');
    auto coord = Restart();
    // Only a stop before the folder move leaves "Plans" in place. After "moved" the folder is
    // already "Roadmap", and the start has to bring binding and paths after it.
    const bool moved = stop != "coordinator.rename.intent_recorded";
    const std::string root = Root(moved ? "Roadmap" : "Plans");
    EXPECT_TRUE(fs::exists(root));
    EXPECT_FALSE(fs::exists(Root(moved ? "Plans" : "Roadmap")));
    EXPECT_EQ(StoredPaths("101"), root + "/doc.txt|");
    auto binding = dao::VolumeBindingDAO(db_.get()).Get("101");
    ASSERT_TRUE(binding.ok());
    EXPECT_EQ(binding->LocalRoot, root);
    auto intents = cfg_->Get(kConfigRenameIntents);
    // No intent may remain, or a later start would take up the settled move again. The message is
    // built only on failure, and then intents holds a value.
    EXPECT_TRUE(!intents.ok() || intents->Value == "{}") << intents->Value;
    coord->Stop();
  }
}

}  // namespace
}  // namespace orveldrive::coordinator
