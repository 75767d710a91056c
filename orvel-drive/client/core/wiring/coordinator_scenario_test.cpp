// The coordinator over the real runner factory: the real ledger, root
// preparer, watcher and pipeline, the object service scripted in memory
// and the change feed served by the fake backend. The coordinator runs on
// a fake clock (no pass or retry happens unless a test causes it); the
// pipeline on the system clock.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>
#include <string>

#include "orvel-drive/client/core/connectivity/connectivity.h"
#include "orvel-drive/client/core/coordinator/coordinator.h"
#include "orvel-drive/client/core/coordinator/coordinator_fakes.h"
#include "orvel-drive/client/core/coordinator/coordinator_test_util.h"
#include "orvel-drive/client/core/coordinator/root_preparer.h"
#include "orvel-drive/client/core/syncer/pull_client.h"
#include "orvel-drive/client/core/watcher/watcher.h"
#include "orvel-drive/client/core/wiring/pipeline.h"
#include "orvel-drive/client/core/wiring/pipeline_test_util.h"
#include "orvel-drive/client/internal/store/dao/file_index.h"
#include "testing/fake_backend/changefeed_routes.h"
#include "testing/fake_backend/fake_backend.h"

namespace orveldrive::wiring {
namespace {

namespace fs = std::filesystem;
using testutil::Eventually;

// Runs of real workers at once, and the most seen.
struct RunCount {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
};

// Forwards to the real runner, counts its runs and keeps how each ended.
class RecordingRunner final : public coordinator::VolumeRunner {
 public:
  RecordingRunner(std::shared_ptr<coordinator::VolumeRunner> inner, RunCount* count,
                  std::function<void(base::Error)> ended)
      : inner_(std::move(inner)), count_(count), ended_(std::move(ended)) {}
  base::Error Run(const base::Context& ctx) override {
    const int now = ++count_->now;
    for (int most = count_->most; now > most && !count_->most.compare_exchange_weak(most, now);) {
    }
    base::Error err = inner_->Run(ctx);
    --count_->now;
    ended_(err);
    return err;
  }

 private:
  std::shared_ptr<coordinator::VolumeRunner> inner_;
  RunCount* count_;
  std::function<void(base::Error)> ended_;
};
using testutil::kVol42;
using testutil::ReadFile;

class CoordinatorScenarioTest : public testutil::PipelineFixture {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    // A new volume: the preparer makes and marks its folder itself.
    fs::remove(root_);
    cfg_ = coordinator::NewLedgerConfigStore(db_.get());
    // Switched on by a current build: the folder migrations are behind it.
    coordinator::testutil::SwitchOn(*cfg_, {"42"});
    for (std::string_view key : {coordinator::kConfigRootOwnerMigrated, coordinator::kConfigRootStateMigrated}) {
      ASSERT_FALSE(cfg_->Set({std::string(key), "1", 1}));
    }
    source_->Set({{Volume()}, true});
    preparer_ = coordinator::NewVolumeRootPreparer(sync_root_, coordinator::NewLedgerBindingStore(db_.get()),
                                                   coordinator::NewLedgerRootStateStore(db_.get()), &clock_);
    Deps deps = BaseDeps();
    deps.PullClient =
        std::make_shared<syncer::HTTPPullClient>(syncer::HTTPPullClientConfig{.BaseURL = backend_.BaseURL()});
    deps.Connectivity = std::make_shared<connectivity::Tracker>();
    deps.RootPreparer = preparer_;
    coordinator::RunnerFactory real = NewRunnerFactory(sync_root_, deps);
    coordinator::RunnerFactory counted = [this, real](const coordinator::VolumeInfo& info, const std::string& dev)
        -> base::Result<std::shared_ptr<coordinator::VolumeRunner>> {
      ++builds_;
      base::Result<std::shared_ptr<coordinator::VolumeRunner>> built = real(info, dev);
      if (!built.ok()) return built;
      return std::shared_ptr<coordinator::VolumeRunner>(std::make_shared<RecordingRunner>(*built, &runs_, [this](base::Error e) {
        std::lock_guard lock(ends_mu_);
        ends_.push_back(std::move(e));
      }));
    };
    coord_ = std::make_unique<coordinator::Coordinator>(cfg_, source_, counted, "this-device", &clock_);
    coord_->SetSyncRootGuard(sync_root_);
    coord_->SetVolumeRootPreparer(preparer_);
  }
  void TearDown() override {
    if (coord_) coord_->Stop();
    coord_.reset();
    PipelineFixture::TearDown();
  }

  coordinator::VolumeInfo Volume() {
    coordinator::VolumeInfo v = Info();
    v.BusinessLine = "drive";
    v.RuleVersion = 1;
    v.TenantID = "t1";
    return v;
  }
  void StartOK() {
    base::Error err = coord_->Start(base::Context::Background());
    ASSERT_FALSE(err) << err.text();
  }
  std::string State() {
    auto states = coord_->States();
    auto it = states.find("42");
    return it == states.end() ? "<none>" : it->second;
  }
  bool WaitState(std::string_view want) { return Eventually([&] { return State() == want; }); }
  // A local file uploaded: one object and a clean ledger row.
  bool WaitUploaded(const std::string& name, const std::string& content) {
    dao::FileIndexDAO index(*db_);
    return Eventually([&] {
      auto row = index.Get("42", name);
      if (!row.ok() || row->State != "clean") return false;
      auto obj = svc_->Current("vol", name);
      return obj.has_value() && obj->Data == content;
    });
  }
  // The volume_root_states row of volume 42 as the sqlite3 tool reads it.
  std::string RootRowBySqlite3() {
    using coordinator::testutil::Shell;
    using coordinator::testutil::ShellQuote;
    return Shell("sqlite3 -separator '|' " + ShellQuote(base_ + "/core.db") +
                 " \"SELECT root_status, error_code FROM volume_root_states WHERE volume_id = '42'\"");
  }

  coordinator::testutil::ScopedLogCapture log_;
  fake_backend::Server backend_;
  base::FakeClock clock_;
  std::shared_ptr<coordinator::ConfigStore> cfg_;
  std::shared_ptr<coordinator::testutil::ScriptedSource> source_ =
      std::make_shared<coordinator::testutil::ScriptedSource>();
  std::shared_ptr<coordinator::VolumeRootPreparerImpl> preparer_;
  std::atomic<int> builds_{0};
  RunCount runs_;
  std::mutex ends_mu_;
  std::vector<base::Error> ends_;  // how each worker's run ended
  std::unique_ptr<coordinator::Coordinator> coord_;
};

TEST_F(CoordinatorScenarioTest, SwitchedOnVolumeRunsAndSyncsBothWays) {
  StartOK();
  ASSERT_TRUE(WaitState("running")) << State();
  EXPECT_EQ(builds_.load(), 1);

  // Up: a file created in the folder becomes one object.
  std::ofstream(root_ + "/hello.txt") << "hello from here";
  ASSERT_TRUE(WaitUploaded("hello.txt", "hello from here"));
  EXPECT_EQ(svc_->History("vol", "hello.txt").size(), 1u);

  // Down: a change on the feed becomes a local file, not uploaded back.
  auto v = svc_->Write("vol", "remote.txt", "from the cloud");
  backend_.changefeed().Append(kVol42, {.object_key = "vol42/remote.txt",
                                         .event_type = 1,
                                         .etag = v.ETag,
                                         .version_id = v.VersionID,
                                         .size = static_cast<int64_t>(v.Data.size()),
                                         .source_device_id = "another-device"});
  ASSERT_TRUE(Eventually([&] { return ReadFile(root_ + "/remote.txt") == "from the cloud"; }))
      << "remote.txt never arrived";
  ASSERT_TRUE(WaitUploaded("remote.txt", "from the cloud"));
  EXPECT_EQ(svc_->History("vol", "remote.txt").size(), 1u);
  EXPECT_EQ(State(), "running");
  EXPECT_TRUE(coord_->WorkerExitDiagnostics().empty());
}

TEST_F(CoordinatorScenarioTest, SwitchingOffStopsTheWorkerAndSwitchingOnResumes) {
  StartOK();
  ASSERT_TRUE(WaitState("running")) << State();

  ASSERT_FALSE(coord_->SetVolumeSyncItems({{"42", false, 0}}));
  ASSERT_TRUE(Eventually([&] { return State() != "running"; })) << State();
  EXPECT_FALSE(coord_->IsVolumeEnabled("42"));
  // Nothing syncs while off: a file written now stays local.
  std::ofstream(root_ + "/while-off.txt") << "written while off";
  EXPECT_FALSE(svc_->Current("vol", "while-off.txt").has_value());

  ASSERT_FALSE(coord_->SetVolumeSyncItems({{"42", true, 0}}));
  ASSERT_TRUE(WaitState("running")) << State();
  EXPECT_TRUE(coord_->IsVolumeEnabled("42"));
  EXPECT_EQ(builds_.load(), 2);
  // The new worker picks up what changed while the volume was off.
  ASSERT_TRUE(WaitUploaded("while-off.txt", "written while off"));
  EXPECT_EQ(svc_->History("vol", "while-off.txt").size(), 1u);
}

TEST_F(CoordinatorScenarioTest, RemovedFolderEndsTheWorkerAndSwitchesTheVolumeOffWithoutRetry) {
  StartOK();
  ASSERT_TRUE(WaitState("running")) << State();
  // The watcher is on the folder once a file has gone up.
  std::ofstream(root_ + "/hello.txt") << "hello";
  ASSERT_TRUE(WaitUploaded("hello.txt", "hello"));

  fs::remove_all(root_);
  // The watcher's root change ends the worker; the pass after it finds the
  // folder recorded missing and switches the volume off.
  ASSERT_TRUE(Eventually([&] { return !coord_->IsVolumeEnabled("42") && State() == "<none>"; })) << State();
  {
    std::lock_guard lock(ends_mu_);
    ASSERT_EQ(ends_.size(), 1u);
    EXPECT_TRUE(base::Is(ends_[0], watcher::ErrRootChanged)) << ends_[0].text();
  }
  EXPECT_TRUE(log_->Has("volume=42 watcher observed root change; sync remains frozen until user recovery"));
  EXPECT_EQ(RootRowBySqlite3(), "missing|local_volume_root_missing");
  // An expected end: no diagnostic, and the recovery pass restarts nothing.
  EXPECT_TRUE(coord_->WorkerExitDiagnostics().empty());
  EXPECT_FALSE(coord_->IsVolumeWorkerFailed("42"));
  clock_.Advance(std::chrono::minutes(10));
  coordinator::CoordinatorTestPeer(*coord_).RecoverFailedWorkers();
  EXPECT_EQ(builds_.load(), 1);
  EXPECT_EQ(State(), "<none>");
  EXPECT_FALSE(fs::exists(root_));
}

// Stop while the worker syncs: it returns, every task is joined, and the
// ledger may be closed at once.
TEST_F(CoordinatorScenarioTest, StopWhileTheWorkerRunsJoinsEverything) {
  StartOK();
  ASSERT_TRUE(WaitState("running")) << State();
  std::ofstream(root_ + "/one.txt") << "one";
  ASSERT_TRUE(WaitUploaded("one.txt", "one"));
  // Changes in flight on both sides when Stop comes.
  for (int i = 0; i < 20; ++i) std::ofstream(root_ + "/f" + std::to_string(i) + ".txt") << i;
  auto v = svc_->Write("vol", "late.txt", "late");
  backend_.changefeed().Append(kVol42, {.object_key = "vol42/late.txt",
                                         .event_type = 1,
                                         .etag = v.ETag,
                                         .version_id = v.VersionID,
                                         .size = static_cast<int64_t>(v.Data.size()),
                                         .source_device_id = "another-device"});
  coord_->Stop();
  EXPECT_EQ(log_->Count("[coordinator] stopped all workers"), 1);
  EXPECT_NE(State(), "running");
  ASSERT_FALSE(db_->Close());
  db_.reset();
}

// The subscription poll and eight request threads grant, revoke and read
// while a real worker syncs: the worker's runs never overlap, none runs once
// the device is revoked, and a grant afterwards syncs again.
TEST_F(CoordinatorScenarioTest, GrantsAndRevokesFromManyThreadsWithARealWorker) {
  using namespace std::chrono_literals;
  auto sub = std::make_shared<coordinator::testutil::ScriptedSubscription>();
  sub->Answer(true);
  coord_->SetDeviceSubscriptionSource(sub, 1s);
  StartOK();
  ASSERT_TRUE(WaitState("running")) << State();
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done) {
      clock_.Advance(1s);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const base::Context bg = base::Context::Background();
      for (int i = 0; i < 20; ++i) {
        switch ((t + i) % 4) {
          case 0:
            (void)coord_->SetDeviceSubscription(bg, true);
            break;
          case 1:
            (void)coord_->SetDeviceSubscription(bg, false);
            std::ofstream(root_ + "/t" + std::to_string(t) + "-" + std::to_string(i) + ".txt") << i;
            break;
          case 2:
            (void)coord_->RefreshDeviceSubscription(bg);
            break;
          default:
            (void)coord_->SyncStateSnapshot();
            (void)coord_->IsDeviceSubscribed();
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  done = true;
  ticker.join();

  // Revoked, with the backend saying so too: no worker may run.
  sub->Answer(false);
  ASSERT_TRUE(coord_->SetDeviceSubscription(base::Context::Background(), false).ok());
  EXPECT_FALSE(coord_->IsDeviceSubscribed());
  ASSERT_TRUE(Eventually([&] { return runs_.now == 0 && State() != "running"; })) << State();
  EXPECT_EQ(runs_.most.load(), 1);

  // Granted again: the worker comes back and uploads what was written.
  sub->Answer(true);
  ASSERT_TRUE(coord_->SetDeviceSubscription(base::Context::Background(), true).ok());
  ASSERT_TRUE(WaitState("running")) << State();
  std::ofstream(root_ + "/after.txt") << "after the storm";
  ASSERT_TRUE(WaitUploaded("after.txt", "after the storm"));
  ASSERT_TRUE(WaitUploaded("t0-1.txt", "1"));
}

}  // namespace
}  // namespace orveldrive::wiring
