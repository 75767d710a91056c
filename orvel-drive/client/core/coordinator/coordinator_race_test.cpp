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
using Toggles = CoordinatorTestPeer::Toggles;

// The runners and the clock outlive each round's coordinator, so the overlap checked at the end of
// a round covers the rounds before it as well: one doubled run anywhere fails the test.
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
    // The first failure waits 10 s for its retry, so after this step the retry of volume 1 is due
    // and RecoverFailedWorkers has real work to race with.
    clock.Advance(10s);
    CoordinatorTestPeer peer(coord);
    // The context is taken before the threads start, because the stopper may end the run before
    // the reconcile thread gets to use it.
    std::optional<base::Context> run = peer.RunContext();
    ASSERT_TRUE(run);
    // Every other round the runtime of volume 1 changes, so the pass
    // replaces a worker that recovery may be restarting.
    VolumeInfo changed = a;
    // The source keeps the list of the round before, so the version differs between Start and the
    // pass from round 1 on: round 1 starts with version 1 and the pass sees 2, round 2 starts with
    // 2 and sees 1.
    changed.RuleVersion = round % 2 ? 2 : 1;
    source->Set({{changed, b}, true});
    std::thread recover([&] { peer.RecoverFailedWorkers(); });
    std::thread reconcile([&] { (void)peer.Reconcile(*run); });
    std::thread stopper([&] {
      // Rounds 0, 3, 6 and so on race all three tasks; in the others the thread does nothing and
      // recovery meets reconciliation alone.
      if (round % 3 == 0) coord.Stop();
    });
    recover.join();
    reconcile.join();
    stopper.join();
    for (const auto& [id, state] : coord.States()) {
      EXPECT_TRUE(state == "running" || state == "error" || state == "stopped") << id << " " << state;
    }
    // Zero is as good as one here: Stop may have won the race, or the worker may be between two
    // runs.
    EXPECT_LE(runners.Running("1"), 1);
    // In every third round this is the second Stop of the same coordinator, so a repeated Stop has
    // to return normally and leave no runner behind.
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
    // A local fixture gives each round its own ledger and folders. TestBody is pure virtual in
    // gtest and must be defined to create the object, and SetUp and TearDown have to be called by
    // hand.
    struct Fixture : testutil::VolumeFolderTest {
      void TestBody() override {}
    } fixture;
    fixture.SetUp();
    std::filesystem::create_directories(fixture.sync_root_);
    auto client = std::make_shared<testutil::FakeVolumeClient>();
    // The bindings and the config store below get the raw ledger pointer and do not keep the
    // ledger alive, so a read after db_ is reset would touch freed memory.
    auto bindings = std::make_shared<LedgerVolumeBindings>(fixture.db_.get());
    auto source = std::make_shared<RemoteVolumeSource>(client, Identity{}, bindings, fixture.sync_root_,
                                                       [&] { return base::UnixMillis(fixture.clock_.Now()); });
    FakeRunners runners(fixture.clock_);
    auto coord = std::make_unique<Coordinator>(NewLedgerConfigStore(fixture.db_.get()), source, runners.Factory(),
                                               "dev", &fixture.clock_);
    coord->SetSyncRootGuard(fixture.sync_root_);
    ASSERT_FALSE(coord->Start(base::Context::Background()));
    // Blocking starts after Start has returned, so the first pass goes through and the next one is
    // the pass that gets held.
    client->BlockFromNow();
    // The three loops must have armed their timers before the clock moves. A timer armed after the
    // Advance would count its 30 s from the new time and the pass would not come.
    fixture.clock_.WaitForTimers(3);
    fixture.clock_.Advance(30s);
    ASSERT_TRUE(Eventually([&] { return client->Blocked(); }));
    coord->Stop();
    // The ledger is closed and freed while the coordinator still exists, so neither a late pass
    // nor the coordinator's destructor may use it.
    ASSERT_FALSE(fixture.db_->Close());
    fixture.db_.reset();
    coord.reset();
    fixture.TearDown();
  }
}

// Remembers the last switch set that reached the ledger.
class LastEnabledStore final : public ConfigStore {
 public:
  explicit LastEnabledStore(std::shared_ptr<ConfigStore> inner) : inner_(std::move(inner)) {}
  base::Result<model::DeviceConfig> Get(std::string_view key) override { return inner_->Get(key); }
  // A single row takes the same path as a batch, so it is recorded under the same lock.
  base::Error Set(const model::DeviceConfig& row) override { return SetAll({row}, nullptr); }
  base::Error SetAll(const std::vector<model::DeviceConfig>& rows, size_t* failed) override {
    // The lock spans the write and the recording. Otherwise two callers could commit A then B but
    // record B then A, and last_ would not be the set the ledger holds.
    std::lock_guard lock(mu_);
    BASE_RETURN_IF_ERROR(inner_->SetAll(rows, failed));
    for (const auto& r : rows) {
      // Reached after the inner store accepted the rows; a failed write returns earlier and leaves
      // last_ as it was.
      if (r.Key == kConfigVolumeEnabled) last_ = r.Value;
    }
    return {};
  }
  std::string Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<ConfigStore> inner_;
  std::string last_;
};

// Eight callers switching volumes while passes run and runs report back:
// nothing deadlocks, and memory ends with the last set that was committed.
TEST(CoordinatorRaceTest, ConcurrentSwitchChangesEndWithTheLastCommittedSet) {
  testutil::ScopedLogCapture quiet;
  struct Fixture : testutil::VolumeFolderTest {
    void TestBody() override {}
  } fixture;
  fixture.SetUp();
  std::filesystem::create_directories(fixture.sync_root_);
  auto ledger = NewLedgerConfigStore(fixture.db_.get());
  for (std::string_view key : {kConfigRootOwnerMigrated, kConfigRootStateMigrated}) {
    ASSERT_FALSE(ledger->Set({std::string(key), "1", 1}));
  }
  // The coordinator writes through the recorder while the checks at the end read the ledger
  // directly, so memory is compared with both the recorded commit and the stored rows.
  auto cfg = std::make_shared<LastEnabledStore>(ledger);
  auto source = std::make_shared<ScriptedSource>();
  std::vector<VolumeInfo> volumes;
  for (int i = 1; i <= 6; ++i) volumes.push_back(Volume(std::to_string(i), "V" + std::to_string(i), fixture.Root("V" + std::to_string(i))));
  source->Set({volumes, true});
  FakeRunners runners(fixture.clock_);
  Coordinator coord(cfg, source, runners.Factory(), "dev", &fixture.clock_);
  coord.SetSyncRootGuard(fixture.sync_root_);
  coord.SetVolumeRootPreparer(fixture.Plain());
  ASSERT_FALSE(coord.Start(base::Context::Background()));
  CoordinatorTestPeer peer(coord);
  std::optional<base::Context> run = peer.RunContext();
  ASSERT_TRUE(run);

  constexpr int kCallers = 8, kCalls = 25;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kCallers; ++t) {
    threads.emplace_back([&, t] {
      // A fixed seed for each thread makes the requested items the same on every run; the
      // interleaving of the threads is what varies.
      uint32_t seed = 7919u * (t + 1);
      // The comma operator stores the new seed first and then yields 15 of its bits, a number from
      // 0 to 32767. Unsigned arithmetic wraps, so the multiplication has no undefined overflow.
      auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
      for (int i = 0; i < kCalls; ++i) {
        std::vector<rpc::VolumeSyncItem> items;
        // Each call carries one to three items for volumes 1 to 6, and the same volume may come up
        // twice in one call.
        for (int n = 1 + next() % 3; n > 0; --n) {
          items.push_back({std::to_string(1 + next() % 6), next() % 2 == 0, static_cast<int64_t>(next() % 3)});
        }
        base::Error err = coord.SetVolumeSyncItems(items);
        EXPECT_FALSE(err) << err.text();
      }
      ++done;
    });
  }
  std::thread passes([&] {
    while (done < kCallers) (void)peer.Reconcile(*run);
  });
  // A generation read here may be outdated by the time it is reported, since the callers keep
  // switching. The results are ignored; the final comparison shows whether a report left memory
  // and ledger apart.
  std::thread reports([&] {
    while (done < kCallers) {
      for (const auto& [id, gen] : peer.Memory().generations) {
        (void)coord.ClearInitialSyncPriorityForRun({"run-" + id, id, 1, gen});
        (void)coord.ClearInitialSyncPriorityIfUnneeded(id, 2, gen);
      }
      std::this_thread::yield();
    }
  });
  // The callers are joined first: when all eight have counted themselves in done, the loops of the
  // other two threads end. A deadlock shows up as a hang here.
  for (auto& th : threads) th.join();
  passes.join();
  reports.join();

  // Memory is read once all writers have been joined, so no change can slip in between this copy
  // and the ledger reads below.
  const Toggles mem = peer.Memory();
  auto last = base::ParseJSON(cfg->Last());
  ASSERT_TRUE(last.ok());
  std::set<std::string> last_set;
  for (const auto& v : *last) last_set.insert(v.get<std::string>());
  EXPECT_EQ(mem.enabled, last_set);
  EXPECT_EQ(mem.enabled, *LoadPersistedVolumeSyncEnabled(*ledger));
  EXPECT_EQ(mem.priorities, *LoadInitialSyncPriorities(*ledger));
  EXPECT_EQ(mem.generations, *LoadInitialSyncGenerations(*ledger));
  coord.Stop();
  for (const auto& v : volumes) EXPECT_EQ(runners.Running(v.VolumeID), 0);
  fixture.TearDown();
}

}  // namespace
}  // namespace orveldrive::coordinator
