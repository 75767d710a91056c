#include "orvel-drive/client/core/synccontrol/synccontrol.h"

#include <gtest/gtest.h>

#include "orvel-drive/client/core/synccontrol/synccontrol_test_util.h"

namespace orveldrive::synccontrol {
namespace {

using testutil::FakeToggler;

class ControllerTest : public testutil::ControlTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, because the controller is built on the db_ it provides. The
    // controller is left unbound here; a test that needs the coordinator calls ctl->Bind(tog)
    // itself.
    ControlTest::SetUp();
    ctl = std::make_unique<Controller>(db_.get());
    tog = std::make_shared<FakeToggler>();
  }
  std::unique_ptr<Controller> ctl;
  std::shared_ptr<FakeToggler> tog;
};

TEST_F(ControllerTest, EveryOperationWaitsForTheCoordinator) {
  const std::string want = "synccontrol: coordinator not bound";
  EXPECT_EQ(ctl->DeviceSyncStatus().error().text(), want);
  EXPECT_EQ(ctl->SetDeviceSync(true).error().text(), want);
  EXPECT_EQ(ctl->VolumeSyncStatus("1").error().text(), want);
  EXPECT_EQ(ctl->VolumeSyncStatuses().error().text(), want);
  EXPECT_EQ(ctl->SetVolumeSync("1", true, 0).error().text(), want);
  EXPECT_EQ(ctl->SetVolumeSyncBatch({{"1", true, 0}}).error().text(), want);
  EXPECT_EQ(ctl->CachedVolumeSyncStatus("1").error().text(), want);
  EXPECT_EQ(ctl->CachedDeviceSyncEnabled().error().text(), want);
  // The error must also match as a sentinel, so callers can test for it without comparing text.
  EXPECT_TRUE(base::Is(ctl->DeviceSyncStatus().error(), ErrNotReady));
}

TEST_F(ControllerTest, DeviceStatus) {
  ctl->Bind(tog);
  // No bindings: synced with a healthy root.
  auto empty = ctl->DeviceSyncStatus();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Enabled);
  EXPECT_EQ(empty->Status, "synced");
  EXPECT_EQ(empty->RootStatus, "healthy");

  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string status;
  };
  std::vector<Case> cases = {
      {"counted volume pending", [&] { Queue("1", 0, 3, 0, 0); }, "syncing"},
      {"counted volume failed", [&] { Queue("1", 0, 3, 1, 0); }, "sync_failed"},
      {"failure of a volume switched off does not count",
       [&] {
         // Volume 1 is written with zeros so that the five upload errors... of volume 2 are the
         // failures in play.
         Queue("1", 0, 0, 0, 0);
         Queue("2", 0, 0, 5, 0);
       },
       "synced"},
      {"unhealthy volume root", [&] { RootState("1", "missing", "root_missing", "gone"); }, "sync_failed"},
      {"not materialised root counts its queue", [&] { RootState("1", "not_materialized"); }, "synced"},
      {"a failed worker does not count", [&] { tog->failed_workers.insert("1"); }, "synced"},
  };
  // These calls write ledger bindings and are not ctl->Bind. Both bindings are enabled, but the
  // toggler switches on just volume 1, so it is the coordinator's switch that keeps volume 2 out
  // of the device status.
  Bind("1", true, "/s/one");
  Bind("2", true, "/s/two");
  tog->enabled = {"1"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    // A failed worker leaves the device at "synced" here, while the same failure turns the
    // volume's own status into "sync_failed" in the VolumeStatus test.
    auto got = ctl->DeviceSyncStatus();
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->Status, c.status);
    // Only volume 1 is reset. The five errors of volume 2 stay in the ledger for the later cases,
    // which still expect "synced" where volume 1 is clean.
    RootState("1", "healthy");
    Queue("1", 0, 0, 0, 0);
    tog->failed_workers.clear();
  }

  // Unhealthy sync root.
  tog->root = {"missing", "sync_root_missing", "sync root is gone"};
  // Volume 1 is clean again at this point, so the failure can come from the sync root alone, and
  // its code and message are passed through.
  auto root = ctl->DeviceSyncStatus();
  EXPECT_EQ(root->Status, "sync_failed");
  EXPECT_EQ(root->RootStatus, "missing");
  EXPECT_EQ(root->ErrorCode, "sync_root_missing");
  EXPECT_EQ(root->ErrorMessage, "sync root is gone");
  tog->root = {"healthy", "", ""};

  // Occupied and disabled.
  tog->subscription = {.Enabled = false,
                       .OccupancyStatus = "OCCUPIED_BY_OTHER_USER",
                       .OccupiedUserID = 7,
                       .OccupiedAccountID = 8,
                       .OccupiedOrganizationName = "acme"};
  auto other_user = ctl->DeviceSyncStatus();
  EXPECT_FALSE(other_user->Enabled);
  EXPECT_EQ(other_user->Status, "not_enabled");
  // The occupancy word is expected in lower case although the coordinator gave it in upper case.
  EXPECT_EQ(other_user->OccupancyStatus, "occupied_by_other_user");
  EXPECT_EQ(other_user->OccupiedUserID, 7);
  EXPECT_EQ(other_user->OccupiedAccountID, 8);
  EXPECT_EQ(other_user->OccupiedOrganizationName, "");
  EXPECT_EQ(other_user->RootStatus, "");
  tog->subscription.OccupancyStatus = "occupied_by_other_organization";
  EXPECT_EQ(ctl->DeviceSyncStatus()->OccupiedOrganizationName, "acme");
  tog->subscription.OccupancyStatus = "UNOCCUPIED";
  EXPECT_EQ(ctl->DeviceSyncStatus()->OccupancyStatus, "");
  EXPECT_EQ(ctl->DeviceSyncStatus()->OccupiedUserID, 0);

  tog->status_error = base::NewError("coordinator: device subscription access denied: x");
  EXPECT_EQ(ctl->DeviceSyncStatus().error().text(), "coordinator: device subscription access denied: x");
}

TEST_F(ControllerTest, VolumeStatus) {
  ctl->Bind(tog);
  Bind("1", true, "/s/one");
  Bind("2", true, "/s/two");
  Bind("3", false, "/s/three");
  // Volumes 3 and 9 are on at the toggler on purpose: 3 has a disabled binding and 9 has none, so
  // their "not_enabled" has to come from the ledger.
  tog->enabled = {"1", "2", "3", "9"};
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string id, status, root;
  };
  // The table also fixes the precedence: with three pending applies and one upload error the
  // status is "sync_failed", not "syncing". Being switched off comes before both.
  std::vector<Case> cases = {
      {"clean", [] {}, "1", "synced", ""},
      {"pending applies", [&] { Queue("1", 0, 3, 0, 0); }, "1", "syncing", ""},
      {"an upload error and pending applies", [&] { Queue("1", 0, 3, 1, 0); }, "1", "sync_failed", ""},
      {"healthy root shows", [&] { RootState("1", "healthy"); }, "1", "synced", "healthy"},
      {"not materialised root hidden", [&] { RootState("1", "not_materialized"); }, "1", "synced", ""},
      {"unhealthy root", [&] { RootState("1", "missing", "c", "m"); }, "1", "sync_failed", "missing"},
      {"worker failed", [&] { tog->failed_workers.insert("1"); }, "1", "sync_failed", ""},
      {"switched off", [&] { tog->enabled.erase("1"); }, "1", "not_enabled", ""},
      {"device off", [&] { tog->subscription.Enabled = false; }, "1", "not_enabled", ""},
      {"binding disabled", [] {}, "3", "not_enabled", ""},
      {"no binding", [] {}, "9", "not_enabled", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto got = ctl->VolumeSyncStatus(c.id);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->VolumeID, c.id);
    EXPECT_EQ(got->Status, c.status);
    EXPECT_EQ(got->RootStatus, c.root);
    auto pool = sql();
    // The root row is deleted rather than set to healthy, because a healthy row shows as "healthy"
    // while a volume without a row shows an empty root status, which later cases expect.
    dao::testing::MustExec(pool, "DELETE FROM volume_root_states");
    Queue("1", 0, 0, 0, 0);
    tog->failed_workers.clear();
    // Two cases change the toggler itself, one by erasing volume 1 and one by turning the device
    // off, so both settings are restored for the cases after them.
    tog->enabled = {"1", "2", "3", "9"};
    tog->subscription.Enabled = true;
  }
  EXPECT_EQ(ctl->VolumeSyncStatus("9")->LocalPath, "");
  // Enabled mirrors the volume's switch, while Status also needs an enabled binding. Volume 9
  // therefore has Enabled true and Status "not_enabled".
  EXPECT_TRUE(ctl->VolumeSyncStatus("9")->Enabled);
  EXPECT_EQ(ctl->VolumeSyncStatus("2")->LocalPath, "/s/two");

  // An unhealthy sync root shows on every volume, whatever it may do.
  tog->root = {"missing", "sync_root_missing", "gone"};
  tog->enabled = {"1"};
  auto all = ctl->VolumeSyncStatuses();
  ASSERT_TRUE(all.ok());
  // The list follows the three ledger bindings; volume 9 has none and does not appear.
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].VolumeID, "1");
  EXPECT_EQ((*all)[0].Status, "sync_failed");
  // Volume 2 is switched off, and that outranks the bad sync root in Status, though the root
  // fields below still carry the root's trouble.
  EXPECT_EQ((*all)[1].Status, "not_enabled");
  for (const auto& r : *all) {
    EXPECT_EQ(r.RootStatus, "missing");
    EXPECT_EQ(r.ErrorCode, "sync_root_missing");
  }

  // The refreshed forms ask the backend; the cached ones never do.
  const int before = tog->refreshes;
  (void)ctl->CachedVolumeSyncStatuses({"1", "1"});
  EXPECT_EQ(tog->refreshes, before);
  // Duplicate IDs are kept: two requested entries give two results.
  EXPECT_EQ(ctl->CachedVolumeSyncStatuses({"1", "1"})->size(), 2u);
  (void)ctl->VolumeSyncStatus("1");
  EXPECT_EQ(tog->refreshes, before + 1);
  tog->refresh_error = base::NewError("denied");
  // A failed refresh fails the whole call instead of falling back to cached state; the cached form
  // still answers.
  EXPECT_EQ(ctl->VolumeSyncStatus("1").error().text(), "denied");
  EXPECT_TRUE(ctl->CachedVolumeSyncStatus("1").ok());
}

TEST_F(ControllerTest, Switches) {
  ctl->Bind(tog);
  auto batch = ctl->SetVolumeSyncBatch({{"a", true, 0}, {"b", false, 0}, {"a", false, 0}});
  ASSERT_TRUE(batch.ok());
  // Three items name two volumes, so there are two results in order of first appearance, and the
  // entry for "a" carries true from its first item.
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[0].VolumeID, "a");
  EXPECT_TRUE((*batch)[0].Enabled);
  EXPECT_EQ((*batch)[1].VolumeID, "b");
  EXPECT_FALSE((*batch)[1].Enabled);
  EXPECT_EQ(tog->switched.back().size(), 3u);  // passed on unchanged

  auto one = ctl->SetVolumeSync("c", true, 5);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(tog->switched.back(), (std::vector<rpc::VolumeSyncItem>{{"c", true, 5}}));
  tog->switch_error = base::NewError("volume is unavailable");
  EXPECT_EQ(ctl->SetVolumeSync("c", true, 0).error().text(), "volume is unavailable");
  EXPECT_EQ(ctl->SetVolumeSyncBatch({{"c", true, 0}}).error().text(), "volume is unavailable");

  tog->refuse = true;
  auto refused = ctl->SetDeviceSync(true);
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(*refused);
  EXPECT_FALSE(*ctl->CachedDeviceSyncEnabled());
}

}  // namespace
}  // namespace orveldrive::synccontrol
