#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "orvel-drive/client/core/coordinator/coordinator.h"
#include "orvel-drive/client/core/coordinator/coordinator_fakes.h"
#include "orvel-drive/client/core/coordinator/coordinator_test_peer.h"
#include "orvel-drive/client/core/coordinator/coordinator_test_util.h"
#include "orvel-drive/client/core/coordinator/subscription.h"
#include "orvel-drive/client/core/runtimepolicy/runtimepolicy.h"

namespace orveldrive::coordinator {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;
using testutil::FakeRunners;
using testutil::ScopedLogCapture;
using testutil::ScriptedSource;
using testutil::ScriptedSubscription;
using testutil::Volume;
namespace fs = std::filesystem;

const base::Error kDenied = base::Errorf("{}: GetDeviceSubscription http 403 Forbidden", ErrSubscriptionDenied);

class ScriptedGuard final : public AccountSwitchGuard {
 public:
  base::Error EnsureAccount(const base::Context&) override {
    ++calls;
    return failing ? base::NewError("account cleanup failed") : base::Error{};
  }
  std::atomic<int> calls{0};
  std::atomic<bool> failing{false};
};

class SubscriptionGateTest : public testutil::VolumeFolderTest {
 protected:
  void SetUp() override {
    VolumeFolderTest::SetUp();
    fs::create_directories(sync_root_);
    cfg_ = NewLedgerConfigStore(db_.get());
    testutil::SwitchOn(*cfg_, {"1", "2"});
    for (std::string_view key : {kConfigRootOwnerMigrated, kConfigRootStateMigrated}) {
      ASSERT_FALSE(cfg_->Set({std::string(key), "1", 1}));
    }
    source_ = std::make_shared<ScriptedSource>();
    source_->Set({{Volume("1", "one", Root("one")), Volume("2", "two", Root("two"))}, true});
    runners_ = std::make_unique<FakeRunners>(clock_);
    sub_ = std::make_shared<ScriptedSubscription>();
    guard_ = std::make_shared<ScriptedGuard>();
  }
  void TearDown() override {
    if (coord_) coord_->Stop();
    coord_.reset();
    VolumeFolderTest::TearDown();
  }
  Coordinator& Make(bool with_source = true, base::Duration poll_override = {}) {
    coord_ = std::make_unique<Coordinator>(cfg_, source_, runners_->Factory(), "dev-test", &clock_);
    coord_->SetSyncRootGuard(sync_root_);
    coord_->SetVolumeRootPreparer(Plain());
    if (with_source) coord_->SetDeviceSubscriptionSource(sub_, poll_override);
    coord_->SetAccountSwitchGuard(guard_);
    return *coord_;
  }
  void StartOK() {
    base::Error err = coord_->Start(base::Context::Background());
    ASSERT_FALSE(err) << err.text();
  }
  bool WaitRunning(int n) { return Eventually([&] { return runners_->RunningTotal() == n; }); }
  // One poll interval: the loops are armed again, then the clock moves.
  void Poll(base::Duration d = 300s) {
    clock_.WaitForTimers(4);
    const int before = sub_->Resolves();
    clock_.Advance(d);
    ASSERT_TRUE(Eventually([&] { return sub_->Resolves() > before; }));
  }

  ScopedLogCapture log_;
  std::shared_ptr<ConfigStore> cfg_;
  std::shared_ptr<ScriptedSource> source_;
  std::unique_ptr<FakeRunners> runners_;
  std::shared_ptr<ScriptedSubscription> sub_;
  std::shared_ptr<ScriptedGuard> guard_;
  std::unique_ptr<Coordinator> coord_;
};

TEST_F(SubscriptionGateTest, HeldUntilGrantedThenRevokedByADeniedPollAndGrantedAgain) {
  Make();
  EXPECT_FALSE(coord_->IsDeviceSubscribed());  // held from installation
  StartOK();
  EXPECT_TRUE(log_->Has("[coordinator] initial device subscription resolved: enabled=false"));
  EXPECT_FALSE(coord_->IsDeviceSubscribed());
  EXPECT_EQ(runners_->Builds().size(), 0u);

  sub_->Answer(true);
  Poll();
  ASSERT_TRUE(WaitRunning(2));
  EXPECT_TRUE(coord_->IsDeviceSubscribed());
  EXPECT_TRUE(log_->Has("[coordinator] device subscription granted by server, reconciling"));

  sub_->Answer(false, kDenied);
  Poll();
  ASSERT_TRUE(WaitRunning(0));
  ASSERT_TRUE(Eventually([&] { return log_->Has("[coordinator] device subscription poll failed, fail-closed: "); }));
  EXPECT_FALSE(coord_->IsDeviceSubscribed());
  EXPECT_TRUE(log_->Has("[coordinator] device subscription revoked by server, all workers stopped"));
  for (const auto& [id, state] : coord_->States()) EXPECT_NE(state, kStateRunning) << id;

  // Polling goes on: the next grant runs the workers again.
  sub_->Answer(true);
  Poll();
  ASSERT_TRUE(WaitRunning(2));
  EXPECT_EQ(guard_->calls.load(), 1);
}

TEST_F(SubscriptionGateTest, GrantedAtStartRunsTheFirstPass) {
  sub_->Answer(true);
  Make();
  StartOK();
  EXPECT_TRUE(coord_->IsDeviceSubscribed());
  EXPECT_TRUE(WaitRunning(2));
  EXPECT_TRUE(log_->Has("[coordinator] initial device subscription granted after account/root preparation"));
}

TEST_F(SubscriptionGateTest, PollIntervalEnvironmentBeatsPolicyWhichBeatsDefault) {
  struct Case {
    base::Duration override_;
    std::optional<int32_t> policy;  // none: no policy store
    base::Duration want;
  };
  for (const Case& c : std::vector<Case>{{30s, 60, 30s}, {0s, 60, 60s}, {0s, 0, 300s}, {0s, std::nullopt, 300s},
                                         {45s, std::nullopt, 45s}}) {
    SCOPED_TRACE(c.want.count());
    Coordinator coord(cfg_, source_, runners_->Factory(), "dev-test", &clock_);
    if (c.policy) {
      auto store = runtimepolicy::NewStore(clock_);
      runtimepolicy::Policy p = store->Get();
      p.DeviceSubscriptionPollIntervalSeconds = *c.policy;
      store->Set(p);
      coord.SetRuntimePolicy(store);
    }
    coord.SetDeviceSubscriptionSource(sub_, c.override_);
    EXPECT_EQ(CoordinatorTestPeer(coord).SubscriptionPollInterval(), c.want);
  }
}

TEST_F(SubscriptionGateTest, PollsOnTheOverriddenIntervalWhateverThePolicySays) {
  auto store = runtimepolicy::NewStore(clock_);
  Make(true, 30s);
  coord_->SetRuntimePolicy(store);
  StartOK();
  const int at_start = sub_->Resolves();
  Poll(30s);
  EXPECT_EQ(sub_->Resolves(), at_start + 1);

  runtimepolicy::Policy p = store->Get();
  p.DeviceSubscriptionPollIntervalSeconds = 60;
  store->Set(p);
  ASSERT_TRUE(
      Eventually([&] { return log_->Has("[coordinator] device subscription poll interval updated; rescheduling"); }));
  Poll(30s);  // the override still wins
}

// A policy change one minute into a five-minute wait (here one that leaves
// the interval alone) starts the wait again: no poll at the old deadline,
// the next one a full interval after the change.
TEST_F(SubscriptionGateTest, APolicyChangeRestartsTheWait) {
  auto store = runtimepolicy::NewStore(clock_);
  Make();
  coord_->SetRuntimePolicy(store);
  StartOK();
  const int at_start = sub_->Resolves();
  clock_.WaitForTimers(4);
  clock_.Advance(60s);

  runtimepolicy::Policy p = store->Get();
  ASSERT_EQ(p.DeviceSubscriptionPollIntervalSeconds, 300);
  p.PullChangesLimit += 1;
  store->Set(p);
  ASSERT_TRUE(
      Eventually([&] { return log_->Has("[coordinator] device subscription poll interval updated; rescheduling"); }));

  // Every loop armed again: a poll that fired would have resolved first.
  clock_.WaitForTimers(4);
  clock_.Advance(240s);  // the first wait's deadline
  clock_.WaitForTimers(4);
  EXPECT_EQ(sub_->Resolves(), at_start);
  clock_.Advance(59s);
  clock_.WaitForTimers(4);
  EXPECT_EQ(sub_->Resolves(), at_start);
  clock_.Advance(1s);  // five minutes after the change
  ASSERT_TRUE(Eventually([&] { return sub_->Resolves() == at_start + 1; }));
}

TEST_F(SubscriptionGateTest, FailedAccountSwitchOnGrantHoldsUntilItSucceedsOnce) {
  guard_->failing = true;
  Make();
  StartOK();
  sub_->Answer(true);
  Poll();
  ASSERT_TRUE(Eventually([&] {
    return log_->Has("[coordinator] account switch cleanup failed on grant, holding sync (fail-closed, will retry)");
  }));
  EXPECT_FALSE(coord_->IsDeviceSubscribed());
  EXPECT_EQ(runners_->RunningTotal(), 0);

  guard_->failing = false;
  Poll();
  ASSERT_TRUE(WaitRunning(2));
  const int calls = guard_->calls.load();
  EXPECT_EQ(calls, 2);
  // Revoke and grant again: the guard is not asked again in this run.
  sub_->Answer(false);
  ASSERT_TRUE(coord_->RefreshDeviceSubscription(base::Context::Background()).ok());
  ASSERT_TRUE(WaitRunning(0));
  sub_->Answer(true);
  ASSERT_TRUE(*coord_->RefreshDeviceSubscription(base::Context::Background()));
  ASSERT_TRUE(WaitRunning(2));
  EXPECT_EQ(guard_->calls.load(), calls);
}

TEST_F(SubscriptionGateTest, WithoutASourceAFailedAccountCheckHoldsSyncAndPassesRetryIt) {
  guard_->failing = true;
  Make(/*with_source=*/false);
  StartOK();
  EXPECT_TRUE(log_->Has("[coordinator] account switch cleanup failed at start, holding sync (fail-closed, will retry)"));
  EXPECT_FALSE(coord_->IsDeviceSubscribed());
  EXPECT_EQ(runners_->Builds().size(), 0u);
  const int calls = guard_->calls.load();
  ASSERT_FALSE(CoordinatorTestPeer(*coord_).Reconcile(base::Context::Background()));
  EXPECT_EQ(guard_->calls.load(), calls + 1);
  EXPECT_EQ(runners_->Builds().size(), 0u);

  guard_->failing = false;
  ASSERT_FALSE(CoordinatorTestPeer(*coord_).Reconcile(base::Context::Background()));
  EXPECT_TRUE(coord_->IsDeviceSubscribed());
  ASSERT_TRUE(WaitRunning(2));
  ASSERT_FALSE(CoordinatorTestPeer(*coord_).Reconcile(base::Context::Background()));
  EXPECT_EQ(guard_->calls.load(), calls + 2);
}

TEST_F(SubscriptionGateTest, WithoutASourceTheDeviceCountsAsSubscribed) {
  Make(/*with_source=*/false);
  StartOK();
  EXPECT_TRUE(coord_->IsDeviceSubscribed());
  EXPECT_TRUE(WaitRunning(2));
  auto latest = coord_->LatestDeviceSubscription(base::Context::Background());
  ASSERT_TRUE(latest.ok());
  EXPECT_TRUE(latest->Enabled);
  EXPECT_EQ(latest->OccupancyStatus, "");
  EXPECT_EQ(coord_->SetDeviceSubscription(base::Context::Background(), true).error().text(),
            "coordinator: device subscription source unavailable");
}

TEST_F(SubscriptionGateTest, ChangesApplyTheBackendsDecision) {
  Make();
  StartOK();
  ASSERT_TRUE(*coord_->SetDeviceSubscription(base::Context::Background(), true));
  ASSERT_TRUE(WaitRunning(2));
  sub_->RefuseChanges();
  auto refused = coord_->SetDeviceSubscription(base::Context::Background(), false);
  ASSERT_TRUE(refused.ok());
  EXPECT_TRUE(*refused);
  EXPECT_TRUE(log_->Has("[coordinator] device sync setting applied requested_enabled=false actual_enabled=true"));
  // An unreachable backend on a fetch changes nothing; denied revokes.
  sub_->Answer(true, base::Errorf("{}: down", ErrSubscriptionUnavailable));
  EXPECT_FALSE(coord_->LatestDeviceSubscription(base::Context::Background()).ok());
  EXPECT_TRUE(coord_->IsDeviceSubscribed());
  sub_->Answer(true, kDenied);
  EXPECT_FALSE(coord_->LatestDeviceSubscription(base::Context::Background()).ok());
  EXPECT_FALSE(coord_->IsDeviceSubscribed());
  ASSERT_TRUE(WaitRunning(0));
}

TEST_F(SubscriptionGateTest, TransitionsBeforeStartAndAfterStopKeepTheFlag) {
  Make();
  sub_->Answer(true);
  (void)coord_->RefreshDeviceSubscription(base::Context::Background());
  EXPECT_FALSE(coord_->IsDeviceSubscribed());
  StartOK();
  ASSERT_TRUE(WaitRunning(2));
  coord_->Stop();
  sub_->Answer(false);
  (void)coord_->RefreshDeviceSubscription(base::Context::Background());
  EXPECT_TRUE(coord_->IsDeviceSubscribed());
}

// A poll answered "granted" just before sync was switched off here reaches
// the gate only after the switch: its answer is older and must not grant.
TEST_F(SubscriptionGateTest, APollAnsweredBeforeALaterSettingDoesNotUndoIt) {
  sub_->Answer(true);
  Make();
  StartOK();
  ASSERT_TRUE(WaitRunning(2));
  const base::Context bg = base::Context::Background();
  sub_->HoldNextResolve();
  std::thread poll([&] { (void)coord_->RefreshDeviceSubscription(bg); });
  sub_->WaitResolveHeld();
  auto off = coord_->SetDeviceSubscription(bg, false);
  ASSERT_TRUE(off.ok()) << off.error().text();
  ASSERT_TRUE(WaitRunning(0));
  const char* granted = "[coordinator] device subscription granted by server, reconciling";
  const int grants = log_->Count(granted);
  sub_->ReleaseResolve();
  poll.join();
  EXPECT_FALSE(coord_->IsDeviceSubscribed());
  EXPECT_EQ(runners_->RunningTotal(), 0);
  EXPECT_EQ(log_->Count(granted), grants);
}

// The poll task and eight request threads grant, revoke and read at once:
// transitions serialise, and no worker runs while the device is revoked.
TEST_F(SubscriptionGateTest, ConcurrentGrantsRevokesAndReads) {
  sub_->Answer(true);
  Make(true, 1s);
  StartOK();
  std::atomic<bool> done{false};
  std::atomic<int> violations{0};
  std::thread ticker([&] {
    while (!done) {
      clock_.Advance(1s);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const base::Context bg = base::Context::Background();
        switch ((t + i) % 4) {
          case 0:
            (void)coord_->SetDeviceSubscription(bg, true);
            break;
          case 1:
            (void)coord_->SetDeviceSubscription(bg, false);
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
  // Settle on revoked, with the clock still and the backend saying revoked
  // too, so no poll can grant again: nothing may run afterwards.
  done = true;
  ticker.join();
  sub_->Answer(false);
  ASSERT_TRUE(coord_->SetDeviceSubscription(base::Context::Background(), false).ok());
  EXPECT_FALSE(coord_->IsDeviceSubscribed());
  EXPECT_TRUE(WaitRunning(0));
  for (const auto& [id, state] : coord_->States()) {
    if (state == kStateRunning) ++violations;
  }
  EXPECT_EQ(violations.load(), 0);
  EXPECT_LE(runners_->MaxOverlap(), 1);
}

}  // namespace
}  // namespace orveldrive::coordinator
