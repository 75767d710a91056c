/*
 * Checks the coordinator setup against a real ledger and real folders in a temporary place. The
 * fixture prepares one bound, switched-on volume, and each of its tests starts a coordinator with
 * StartCoordinator, stops it and then looks at folder markers, ledger rows or captured log lines
 * to see that a hook was installed. Two plain tests cover the proxy volume client without a proxy
 * and the subscription gate with a fake backend. Some tests set process-wide environment
 * variables, which have to be cleared again.
 */
#include "orvel-drive/client/cmd/orveldrive-core/coordinator_setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "orvel-drive/client/core/coordinator/coordinator_fakes.h"
#include "orvel-drive/client/core/coordinator/coordinator_test_util.h"
#include "orvel-drive/client/core/runtimepolicy/runtimepolicy.h"
#include "orvel-drive/client/internal/store/dao/sync_failure.h"
#include "orvel-drive/client/internal/store/test_util.h"
#include "testing/fake_backend/fake_backend.h"

namespace orveldrive::corecmd {
namespace {

namespace fs = std::filesystem;

TEST(ProxyVolumeClientTest, WithoutAProxyThereIsNoSnapshot) {
  ProxyVolumeClient client;
  auto listed = client.ListVolumes(base::Context::Background(), {});
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().text(), "desktop proxy discovery snapshot unavailable");
  // With the context cancelled and the proxy missing at once, Canceled has to win, which pins the
  // order of the checks in ListVolumes.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(base::Is(client.ListVolumes(ctx, {}).error(), base::Canceled));
  EXPECT_EQ(client.VolumeRefreshInterval(), base::Duration::zero());
  EXPECT_EQ(client.RefreshVolumeDiscovery(base::Context::Background()).text(),
            "desktop proxy discovery snapshot unavailable");
}

// Volume "1" is bound to the folder Docs and switched on. The mode flag, the proxy and the device
// id keep their defaults, so a test that changes nothing runs core-only without a DEVICE_ID.
class StartCoordinatorTest : public coordinator::testutil::VolumeFolderTest {
 protected:
  void SetUp() override {
    VolumeFolderTest::SetUp();
    fs::create_directories(sync_root_);
    PutBinding("1", Root("Docs"));
    auto cfg = coordinator::NewLedgerConfigStore(db_.get());
    coordinator::testutil::SwitchOn(*cfg, {"1"});
    // Switched on by a current build: the folder migration is behind it.
    for (std::string_view key : {coordinator::kConfigRootOwnerMigrated, coordinator::kConfigRootStateMigrated}) {
      // An Error is true when it holds a failure, so ASSERT_FALSE demands that the write
      // succeeded.
      ASSERT_FALSE(cfg->Set({std::string(key), "1", 1}));
    }
    config_.db = db_.get();
    config_.sync_root = sync_root_;
    config_.policy = runtimepolicy::NewStore();
    // User 7 with account 0 is enough to select the archiving preparer, account 0 being the lowest
    // id it accepts.
    config_.user_id = 7;
    config_.account_id = 0;
  }
  // Clears the override here because a failed ASSERT leaves the test body early; a leftover value
  // would change the refresh interval of later tests in the process.
  void TearDown() override {
    ::unsetenv("ORVEL_DRIVE_VOLUME_REFRESH_INTERVAL");
    VolumeFolderTest::TearDown();
  }
  coordinator::testutil::ScopedLogCapture log_;
  CoordinatorConfig config_;
};

TEST_F(StartCoordinatorTest, ASwitchedOnVolumeRunsItsPipeline) {
  // Both passes use the same ledger and folder, so the second also shows that a stopped
  // coordinator can be followed by a new one.
  for (bool remote : {true, false}) {
    SCOPED_TRACE(remote ? "full" : "core-only");
    config_.remote_enabled = remote;
    base::Result<std::unique_ptr<coordinator::Coordinator>> coord =
        StartCoordinator(config_, base::Context::Background());
    ASSERT_TRUE(coord.ok()) << coord.error().text();
    EXPECT_TRUE((*coord)->IsVolumeEnabled("1"));
    auto states = (*coord)->States();
    ASSERT_EQ(states.count("1"), 1u);
    EXPECT_EQ(states["1"], coordinator::kStateRunning);
    (*coord)->Stop();
    // The folder was claimed with the signed-in owner before the worker started.
    EXPECT_EQ(Marker(Root("Docs")), "1_7_0\n");
  }
  EXPECT_EQ(log_->Count("wiring: volume pipeline not built"), 0);
  // The counts add up over the two passes. The remote pass has no proxy, so its listing fails once
  // and falls back to the bindings; the core-only pass logs its own line once; the missing device
  // id is reported by both, hence 2.
  EXPECT_EQ(log_->Count("remote ListVolumes failed, fallback to local bindings: desktop proxy discovery snapshot "
                        "unavailable"),
            1);
  EXPECT_EQ(log_->Count("[core] ORVEL_DRIVE_MODE=core-only: using local volume bindings (debug only)"), 1);
  EXPECT_EQ(log_->Count("[core] DEVICE_ID not set, will fall back to local/generated device_id (debug only)"), 2);
}

// The renamer is installed: a move that the last run made but could not
// record in the ledger is finished at start.
TEST_F(StartCoordinatorTest, AnInterruptedFolderMoveIsFinishedAtStart) {
  PutBinding("2", Root("Plans"));
  // Claims the folder under its old name first, so that the rename below carries the marker along.
  ASSERT_TRUE(Plain()->Prepare("2", Root("Plans")).ok());
  AddIndexedFile("2", Root("Plans") + "/a.txt");
  // Moves the folder on disk only. The binding and the indexed path still say Plans, as after a
  // run that stopped between the move and the ledger update.
  fs::rename(Root("Plans"), Root("Roadmap"));
  // The stored intent, from Plans to Roadmap for volume 2, is what lets the next start recognise
  // the move.
  ASSERT_FALSE(coordinator::NewLedgerConfigStore(db_.get())
                   ->Set({std::string(coordinator::kConfigRenameIntents),
                          R"({"2":{"new":")" + Root("Roadmap") + R"(","old":")" + Root("Plans") + R"("}})", 1}));
  config_.remote_enabled = false;
  base::Result<std::unique_ptr<coordinator::Coordinator>> coord = StartCoordinator(config_, base::Context::Background());
  ASSERT_TRUE(coord.ok()) << coord.error().text();
  (*coord)->Stop();
  // Only the start can have rewritten the row from Plans/a.txt to Roadmap/a.txt; the trailing bar
  // is the separator StoredPaths puts after each path.
  EXPECT_EQ(StoredPaths("2"), Root("Roadmap") + "/a.txt|");
}

TEST_F(StartCoordinatorTest, FailuresOfVolumesNoLongerListedAreDeleted) {
  dao::SyncFailureDAO failures(*db_);
  for (const char* volume : {"1", "9"}) {
    model::SyncFailure f;
    // The ids differ by volume, "upload:1" and "upload:9", so the second upsert adds a row instead
    // of replacing the first.
    f.HistoryID = f.TaskID = std::string("upload:") + volume;
    f.VolumeID = volume;
    f.LogicalPath = "a.txt";
    f.Kind = "file";
    f.Op = "upsert";
    f.Direction = "upload";
    f.Source = "local";
    f.ErrorCode = "e";
    f.ErrorMessage = "boom";
    f.UpdatedAt = 1;
    ASSERT_FALSE(failures.UpsertFailed(f));
  }
  // Core-only: the bindings are the authoritative list, and only volume 1 has one.
  base::Result<std::unique_ptr<coordinator::Coordinator>> coord = StartCoordinator(config_, base::Context::Background());
  ASSERT_TRUE(coord.ok()) << coord.error().text();
  (*coord)->Stop();
  // Reads the ledger file through the sqlite3 command, which has to be installed, and so sees what
  // was really written. Row 9 is gone because the cleaner keeps only listed volumes.
  EXPECT_EQ(coordinator::testutil::Shell("sqlite3 " + coordinator::testutil::ShellQuote(ledger_path_) +
                                         " 'SELECT volume_id FROM sync_failures ORDER BY volume_id'"),
            "1");
}

TEST_F(StartCoordinatorTest, TheRefreshOverrideComesFromTheEnvironment) {
  ::setenv("ORVEL_DRIVE_VOLUME_REFRESH_INTERVAL", "1500ms", 1);
  // A given id has to come back unchanged from DeviceID(), with no local or generated one in its
  // place.
  config_.injected_device_id = "dev-9";
  base::Result<std::unique_ptr<coordinator::Coordinator>> coord = StartCoordinator(config_, base::Context::Background());
  ASSERT_TRUE(coord.ok()) << coord.error().text();
  EXPECT_EQ((*coord)->DeviceID(), "dev-9");
  // The value is logged as parsed and formatted again, so 1500ms shows as 1.5s.
  EXPECT_TRUE(log_->Has("[core] ORVEL_DRIVE_VOLUME_REFRESH_INTERVAL=1.5s (test-only fast volume refresh)"));
  (*coord)->Stop();
}

}  // namespace
}  // namespace orveldrive::corecmd

namespace orveldrive::corecmd {
namespace {

// The subscription client of the gate reports its backend requests to the
// window metrics the heartbeat sends.
TEST(SubscriptionGateTest, TheClientReportsToTheWindowMetrics) {
  fake_backend::Server backend;
  ::setenv("ORVEL_DRIVE_QUON_BASE_URL", backend.BaseURL().c_str(), 1);
  // Declared before the database so that it is destroyed after it, when the ledger file is closed.
  store::testutil::TempDir dir;
  std::unique_ptr<store::DB> db = store::testutil::MustOpen(dir.File("core.db"));
  // The client keeps a raw pointer to the collector, which therefore has to be declared before the
  // gate and outlive it.
  windowmetrics::Collector metrics;
  // The base URL is fixed while the gate is built, so the variable can be cleared before the first
  // request.
  std::optional<SubscriptionGate> gate =
      BuildSubscriptionGate(db.get(), /*full_mode=*/true, "dev-1", "sid=1", coordinator::Identity{12, 34}, &metrics);
  ::unsetenv("ORVEL_DRIVE_QUON_BASE_URL");
  ASSERT_TRUE(gate.has_value());
  (void)gate->client->Get(base::Context::Background(), "dev-1", coordinator::Identity{12, 34});
  // The outcome of the request is ignored; what counts is that the attempt left an entry in the
  // window.
  base::Result<windowmetrics::Snapshot> taken = metrics.TakeAt(NowMs());
  ASSERT_TRUE(taken.ok()) << taken.error().text();
  EXPECT_FALSE(taken->Entries.empty());
  // Each of the two calls breaks one condition only: first the mode with a device id present, then
  // the id in full mode.
  EXPECT_FALSE(BuildSubscriptionGate(db.get(), /*full_mode=*/false, "dev-1", "", {}, &metrics).has_value());
  EXPECT_FALSE(BuildSubscriptionGate(db.get(), /*full_mode=*/true, "", "", {}, &metrics).has_value());
}

}  // namespace
}  // namespace orveldrive::corecmd
