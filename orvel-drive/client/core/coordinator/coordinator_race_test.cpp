// Races between the coordinator's tasks: recovery against reconciliation
// against Stop, and Stop against passes that still reach the ledger.
#include <gtest/gtest.h>

#include <thread>

#include "orvel-drive/client/core/coordinator/coordinator.h"
#include "orvel-drive/client/core/coordinator/coordinator_fakes.h"
#include "orvel-drive/client/core/coordinator/coordinator_test_util.h"
#include "orvel-drive/client/core/coordinator/volume_source.h"

namespace orveldrive::coordinator {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;
using testutil::FakeRunners;
using testutil::RunScript;
using testutil::ScriptedSource;
using testutil::Volume;

TEST(CoordinatorRaceTest, RecoveryReconciliationAndStopNeverRunAVolumeTwice) {
  testutil::ScopedLogCapture quiet;
  base::FakeClock clock;
  auto cfg = std::make_shared<testutil::MemoryConfigStore>();
  testutil::SwitchOn(*cfg, {"1", "2"});
  auto source = std::make_shared<ScriptedSource>();
  VolumeInfo a = Volume("1", "A", "/sync/A");
  VolumeInfo b = Volume("2", "B", "/sync/B");
  source->Set({{a, b}, true});
  FakeRunners runners(clock);
  constexpr int kRounds = 1000;
  for (int round = 0; round < kRounds; ++round) {
    // Volume 1 fails at once and is due for a retry; volume 2 runs.
    runners.Script("1", {{RunScript::kFail, base::NewError("boom")}});
    Coordinator coord(cfg, source, runners.Factory(), "dev", &clock);
    ASSERT_FALSE(coord.Start(base::Context::Background()));
    ASSERT_TRUE(Eventually([&] { return coord.IsVolumeWorkerFailed("1"); }));
    clock.Advance(10s);
    CoordinatorTestPeer peer(coord);
    std::optional<base::Context> run = peer.RunContext();
    ASSERT_TRUE(run);
    // Every other round the runtime of volume 1 changes, so the pass
    // replaces a worker that recovery may be restarting.
    VolumeInfo changed = a;
    changed.RuleVersion = round % 2 ? 2 : 1;
    source->Set({{changed, b}, true});
    std::thread recover([&] { peer.RecoverFailedWorkers(); });
    std::thread reconcile([&] { (void)peer.Reconcile(*run); });
    std::thread stopper([&] {
      if (round % 3 == 0) coord.Stop();
    });
    recover.join();
    reconcile.join();
    stopper.join();
    for (const auto& [id, state] : coord.States()) {
      EXPECT_TRUE(state == "running" || state == "error" || state == "stopped") << id << " " << state;
    }
    EXPECT_LE(runners.Running("1"), 1);
    coord.Stop();
    ASSERT_EQ(runners.RunningTotal(), 0) << round;
    ASSERT_EQ(runners.MaxOverlap(), 1) << round;
  }
}

// A pass still in flight when Stop is called reads the ledger after its
// scope ended (the remote source falls back to the bindings). Stop joins it,
// so the ledger may be closed and freed right after Stop returns.
TEST(CoordinatorRaceTest, ALedgerClosedRightAfterStopIsNeverTouched) {
  testutil::ScopedLogCapture quiet;
  for (int round = 0; round < 20; ++round) {
    struct Fixture : testutil::VolumeFolderTest {
      void TestBody() override {}
    } fixture;
    fixture.SetUp();
    std::filesystem::create_directories(fixture.sync_root_);
    auto client = std::make_shared<testutil::FakeVolumeClient>();
    auto bindings = std::make_shared<LedgerVolumeBindings>(fixture.db_.get());
    auto source = std::make_shared<RemoteVolumeSource>(client, Identity{}, bindings, fixture.sync_root_,
                                                       [&] { return base::UnixMillis(fixture.clock_.Now()); });
    FakeRunners runners(fixture.clock_);
    auto coord = std::make_unique<Coordinator>(NewLedgerConfigStore(fixture.db_.get()), source, runners.Factory(),
                                               "dev", &fixture.clock_);
    coord->SetSyncRootGuard(fixture.sync_root_);
    ASSERT_FALSE(coord->Start(base::Context::Background()));
    client->BlockFromNow();
    fixture.clock_.WaitForTimers(3);
    fixture.clock_.Advance(30s);
    ASSERT_TRUE(Eventually([&] { return client->Blocked(); }));
    coord->Stop();
    ASSERT_FALSE(fixture.db_->Close());
    fixture.db_.reset();
    coord.reset();
    fixture.TearDown();
  }
}

}  // namespace
}  // namespace orveldrive::coordinator
