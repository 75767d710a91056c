/*
 * Drives the coordinator through its lifecycle, refresh loop, reconciliation, worker retries and
 * sync root guard, with a real ledger and folders but a scripted source, scripted runners and a
 * fake clock. A fixture test usually sets the switches with On, fills the source, then calls Make
 * and StartOK, which runs the first pass. Later passes come from the loops when the clock is
 * advanced, or directly through CoordinatorTestPeer. Loops and workers have their own threads, so
 * the loops must be waiting before the clock moves, and their effects are polled for with
 * Eventually. Results are read from the states, the recorded builds, the log and the stored root
 * rows.
 */
#include "orvel-drive/client/core/coordinator/coordinator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "orvel-drive/client/core/coordinator/coordinator_fakes.h"
#include "orvel-drive/client/core/coordinator/coordinator_test_util.h"
#include "orvel-drive/client/core/runtimepolicy/runtimepolicy.h"
#include "orvel-drive/client/core/syncerror/syncerror.h"
#include "orvel-drive/client/core/watcher/watcher.h"
#include "orvel-drive/client/proxy/apiclient/errors.h"

namespace orveldrive::coordinator {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;
using testutil::FakeRunners;
using testutil::RunScript;
using testutil::ScopedLogCapture;
using testutil::ScriptedSource;
using testutil::Volume;
namespace fs = std::filesystem;

// A real sync root and ledger, a scripted source, scripted runners and the
// real root preparer, all on the fake clock.
class CoordinatorTest : public testutil::VolumeFolderTest {
 protected:
  // The base set-up has to come first, because the config store below is built on its db_ and the
  // runners on its clock_.
  void SetUp() override {
    VolumeFolderTest::SetUp();
    fs::create_directories(sync_root_);
    cfg_ = NewLedgerConfigStore(db_.get());
    source_ = std::make_shared<ScriptedSource>();
    runners_ = std::make_unique<FakeRunners>(clock_);
  }
  // The order matters: Stop ends the loops and workers, then the coordinator goes, and the base
  // tears down the ledger and folders they used last. coord_ is null in a test that did not call
  // Make.
  void TearDown() override {
    if (coord_) coord_->Stop();
    coord_.reset();
    VolumeFolderTest::TearDown();
  }
  // Guard and preparer are set before Start. Passing false leaves the preparer out, so that a test
  // can install its own, such as one that counts or fails. A second call replaces the earlier
  // coordinator.
  Coordinator& Make(bool with_preparer = true) {
    coord_ = std::make_unique<Coordinator>(cfg_, source_, runners_->Factory(), "dev-test", &clock_);
    coord_->SetSyncRootGuard(sync_root_);
    if (with_preparer) {
      preparer_ = Plain();
      coord_->SetVolumeRootPreparer(preparer_);
    }
    return *coord_;
  }
  // Switched on by a current build: the folder migration is behind it.
  void On(const std::vector<std::string>& ids) {
    testutil::SwitchOn(*cfg_, ids);
    // With both flags stored, Start takes the switch set as it is and has no old folder state to
    // migrate first.
    for (std::string_view key : {kConfigRootOwnerMigrated, kConfigRootStateMigrated}) {
      ASSERT_FALSE(cfg_->Set({std::string(key), "1", 1}));
    }
  }
  // An ASSERT in a helper leaves the helper and not the test, so after a failed start the test
  // body goes on and may report further failures.
  void StartOK() {
    base::Error err = coord_->Start(base::Context::Background());
    ASSERT_FALSE(err) << err.text();
  }
  // States is read afresh on each try, and a volume without an entry counts as not there yet, so
  // this may be called before the worker exists.
  bool WaitState(const std::string& id, std::string_view state) {
    return Eventually([&] {
      auto s = coord_->States();
      auto it = s.find(id);
      return it != s.end() && it->second == state;
    });
  }
  // Having no entry is different from having failed: a failed worker keeps its entry with the
  // state error, while a volume the pass has stopped disappears from the map.
  bool WaitNoEntry(const std::string& id) { return Eventually([&] { return coord_->States().count(id) == 0; }); }
  // The loops are waiting: the refresh timer, the sync root and recovery tickers.
  void WaitLoopsIdle() { clock_.WaitForTimers(3); }

  // Members are destroyed in reverse order, so coord_, declared last, goes before the runners,
  // source and store it was given, and the log capture goes after all of them.
  ScopedLogCapture log_;
  std::shared_ptr<ConfigStore> cfg_;
  std::shared_ptr<ScriptedSource> source_;
  std::unique_ptr<FakeRunners> runners_;
  std::shared_ptr<VolumeRootPreparerImpl> preparer_;
  std::unique_ptr<Coordinator> coord_;
};

// --- Lifecycle ---

TEST_F(CoordinatorTest, StartTwiceIsRefusedWhileStartingAndRunningAndWorksAfterStop) {
  Make();
  // Holding the listing keeps the first Start inside its first pass, which gives the second call a
  // coordinator that is starting but not yet running.
  source_->BlockNext();
  base::Error first;
  std::thread starter([&] { first = coord_->Start(base::Context::Background()); });
  ASSERT_TRUE(source_->WaitBlocked());
  EXPECT_EQ(coord_->Start(base::Context::Background()).text(), "coordinator: already running");
  source_->Release();
  // The starter thread writes first, so it may be read only after the join.
  starter.join();
  EXPECT_FALSE(first) << first.text();
  EXPECT_EQ(coord_->Start(base::Context::Background()).text(), "coordinator: already running");
  coord_->Stop();
  StartOK();
  EXPECT_EQ(coord_->DeviceID(), "dev-test");
  // One line for each start that succeeded; the two refused calls log nothing.
  EXPECT_EQ(log_->Count("[coordinator] device_id=dev-test"), 2);
}

// No loop or worker exists yet, so Stop has to return without waiting for one, and it still writes
// its closing line.
TEST_F(CoordinatorTest, StopBeforeStartWaitsForNothingAndLogsOnce) {
  Make().Stop();
  EXPECT_EQ(log_->Count("[coordinator] stopped all workers"), 1);
}

// Start runs the first pass itself and returns that pass's error with its prefix. It must leave
// nothing running, or the second Start below would be refused as already running.
TEST_F(CoordinatorTest, FirstPassFailureStopsAndIsReturned) {
  Make();
  source_->Fail(base::NewError("boom"));
  EXPECT_EQ(coord_->Start(base::Context::Background()).text(), "coordinator: list volumes: boom");
  EXPECT_TRUE(coord_->States().empty());
  // Stopped, so it may start again.
  source_->Set({{}, true});
  StartOK();
}

TEST_F(CoordinatorTest, SettersBeforeStartOnly) {
  Make(false);
  CoordinatorTestPeer peer(*coord_);
  // Zero and negative values are ignored and the default of 30 s stays.
  coord_->SetRefreshInterval(0s);
  coord_->SetRefreshInterval(-3s);
  EXPECT_EQ(peer.VolumeRefreshInterval(), 30s);
  StartOK();
  // A running coordinator ignores the setter, so the interval is still 30 s; the same call is
  // taken once Stop has returned.
  coord_->SetRefreshInterval(5s);
  EXPECT_EQ(peer.VolumeRefreshInterval(), 30s);
  coord_->Stop();
  coord_->SetRefreshInterval(5s);
  EXPECT_EQ(peer.VolumeRefreshInterval(), 5s);
}

TEST(DeviceIDTest, InjectedStoredOrGenerated) {
  auto db = store::DB::OpenWithOptions(":memory:", {});
  ASSERT_TRUE(db.ok()) << db.error().text();
  std::shared_ptr<ConfigStore> config = NewLedgerConfigStore(db->get());
  // Nothing stored, nothing injected: a new id is stored and then kept.
  base::Result<std::string> generated = ResolveDeviceID(*config, "", 100);
  ASSERT_TRUE(generated.ok());
  // The length of a UUID in text form: 32 hex digits and 4 dashes.
  EXPECT_EQ(generated->size(), 36u);
  EXPECT_EQ(*ResolveDeviceID(*config, "", 200), *generated);
  // An injected id replaces it and is stored.
  EXPECT_EQ(*ResolveDeviceID(*config, "dev-1", 300), "dev-1");
  EXPECT_EQ(config->Get("device_id")->Value, "dev-1");
  EXPECT_EQ(config->Get("device_id")->UpdatedAt, 300);
  EXPECT_EQ(*ResolveDeviceID(*config, "dev-1", 400), "dev-1");
  // Injecting the id that is already stored writes nothing, so the time stays at 300 although the
  // call came at 400.
  EXPECT_EQ(config->Get("device_id")->UpdatedAt, 300);
  // With nothing injected the last injected id is kept; the generated one does not come back.
  EXPECT_EQ(*ResolveDeviceID(*config, "", 500), "dev-1");
  ASSERT_FALSE((*db)->Close());
}

TEST(SwitchSetTest, PersistedVolumeSyncEnabledReadingRules) {
  struct Case {
    std::optional<std::string> value;  // none: no row
    std::vector<std::string> want;
    std::string err;
  };
  // A missing row, an empty value and an empty list all read as nothing switched on. In the fourth
  // case the blank id is dropped, the repeated 2 is merged and the set comes out sorted. Valid
  // JSON of the wrong shape is an error and not an empty set, so a damaged row cannot pass for
  // every volume being off.
  const std::vector<Case> cases = {
      {std::nullopt, {}, ""},
      {"", {}, ""},
      {"[]", {}, ""},
      {R"(["2","1","","2"])", {"1", "2"}, ""},
      {R"({"1":true})", {}, "parse sync.volume_enabled: json: cannot unmarshal object into []string"},
      {R"([1])", {}, "parse sync.volume_enabled: json: cannot unmarshal number into string"},
  };
  for (const Case& c : cases) {
    testutil::MemoryConfigStore cfg;
    if (c.value) {
      ASSERT_FALSE(cfg.Set({"sync.volume_enabled", *c.value, 1}));
    }
    base::Result<std::set<std::string>> got = LoadPersistedVolumeSyncEnabled(cfg);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok()) << c.value.value_or("<none>");
      EXPECT_EQ(got.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    // The set is copied to a vector, so the comparison covers the order of the ids too.
    EXPECT_EQ(std::vector<std::string>(got->begin(), got->end()), c.want) << c.value.value_or("<none>");
  }
}

TEST_F(CoordinatorTest, StartLoadsTheSwitchSet) {
  On({"1", "3"});
  Make();
  StartOK();
  // The source lists no volumes here, so the answers come from the stored switch set alone, and
  // the 2 in the log line counts its ids.
  EXPECT_TRUE(coord_->IsVolumeEnabled("1"));
  EXPECT_FALSE(coord_->IsVolumeEnabled("2"));
  EXPECT_TRUE(log_->Has("[coordinator] sync toggles loaded: volume_enabled=2"));
}

// --- Refresh loop ---

TEST_F(CoordinatorTest, RefreshIntervalRules) {
  struct Case {
    const char* what;
    bool policy;
    int32_t policy_seconds;
    base::Duration source;
    base::Duration override_interval;
    base::Duration want;
  };
  // The rows follow the order of precedence: the override, then the source's interval, then the
  // policy's, then 30 s. The source is asked only when a policy store is set: in the second row
  // its 10 s is passed over and the result is 30 s.
  const std::vector<Case> cases = {
      {"override wins", true, 45, 10s, 5s, 5s},
      {"no policy store: 30 s whatever the source says", false, 45, 10s, 0s, 30s},
      {"the source's interval", true, 45, 10s, 0s, 10s},
      {"the policy's interval", true, 45, 0s, 0s, 45s},
      {"neither", true, 0, 0s, 0s, 30s},
  };
  for (const Case& c : cases) {
    source_->SetInterval(c.source);
    // Each case gets its own coordinator that is not started, so the setters still take effect and
    // there is nothing to stop.
    Coordinator coord(cfg_, source_, runners_->Factory(), "dev", &clock_);
    if (c.policy) {
      auto store = runtimepolicy::NewStore(clock_);
      runtimepolicy::Policy p = store->Get();
      p.VolumeRefreshIntervalSeconds = c.policy_seconds;
      store->Set(p);
      coord.SetRuntimePolicy(store);
    }
    // The cases without an override pass 0 s, which the setter ignores.
    coord.SetRefreshInterval(c.override_interval);
    EXPECT_EQ(CoordinatorTestPeer(coord).VolumeRefreshInterval(), c.want) << c.what;
  }
}

TEST_F(CoordinatorTest, RefreshLoopPassesOnItsIntervalAndReschedulesOnPolicyChange) {
  auto store = runtimepolicy::NewStore(clock_);
  Make();
  coord_->SetRuntimePolicy(store);
  StartOK();
  // The one call so far is the pass that Start ran itself.
  ASSERT_EQ(source_->Calls(), 1);
  WaitLoopsIdle();
  clock_.Advance(30s);
  ASSERT_TRUE(Eventually([&] { return source_->Calls() == 2; }));

  // A new policy replaces the armed timer and runs no pass by itself.
  WaitLoopsIdle();
  runtimepolicy::Policy p = store->Get();
  p.VolumeRefreshIntervalSeconds = 45;
  store->Set(p);
  // The log line shows that the loop has seen the new policy. Waiting for idle after it ensures
  // that the 45 s timer is armed before the clock moves.
  ASSERT_TRUE(Eventually([&] { return log_->Has("volume refresh interval updated; rescheduling"); }));
  WaitLoopsIdle();
  EXPECT_EQ(source_->Calls(), 2);
  const base::Time changed_at = clock_.Now();
  // The two steps bring the clock to exactly 45 s after the change, when the rescheduled timer is
  // due.
  clock_.Advance(44s);
  clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return source_->Calls() == 3; }));
  EXPECT_EQ(clock_.Now() - changed_at, 45s);
  // The pass at 45 s arms the timer again with the same interval, which does not count as a
  // change.
  EXPECT_EQ(log_->Count("volume refresh interval updated; rescheduling"), 1);
}

// --- Reconciliation ---

TEST_F(CoordinatorTest, DuplicateNamesRunTheFirstOnly) {
  On({"1", "2"});
  // The folders differ, so the name alone makes the two clash, and the volume listed first wins.
  source_->Set({{Volume("1", "Docs", Root("Docs")), Volume("2", "Docs", Root("Docs-2"))}, true});
  Make();
  StartOK();
  EXPECT_EQ(coord_->States(), (std::map<std::string, VolumeState>{{"1", "running"}}));
  // The captured log holds the quotes in escaped form, hence the backslashes in the text searched
  // for.
  EXPECT_EQ(log_->Count("duplicate volume name \\\"Docs\\\" (volume=2 conflicts with 1), skipped"), 1);
  ASSERT_FALSE(CoordinatorTestPeer(*coord_).Reconcile(base::Context::Background()));
  // The skip is logged on every pass and not once per volume, so the second pass raises the count
  // to 2.
  EXPECT_EQ(log_->Count("duplicate volume name \\\"Docs\\\" (volume=2 conflicts with 1), skipped"), 2);
  EXPECT_EQ(runners_->BuildCount("2"), 0);
}

TEST_F(CoordinatorTest, RuntimeChangesRestartOtherChangesKeepTheWorker) {
  On({"1"});
  VolumeInfo v = Volume("1", "Docs", Root("Docs"));
  source_->Set({{v}, true});
  Make();
  StartOK();
  CoordinatorTestPeer peer(*coord_);
  struct Step {
    const char* what;
    std::function<void(VolumeInfo&)> change;
    int builds;  // after the pass
  };
  // The steps add up, since each one changes the same v and is compared with the step before.
  // Roots that differ only in extra separators count as equal, and so does a new name, so the
  // count stays at 1; tenant and rule version each restart the worker, giving 2 and 3.
  const std::vector<Step> steps = {
      {"trailing separator only", [&](VolumeInfo& x) { x.LocalRoot = Root("Docs") + "/"; }, 1},
      {"doubled separator only", [&](VolumeInfo& x) { x.LocalRoot = sync_root_ + "//Docs"; }, 1},
      {"name only", [](VolumeInfo& x) { x.VolumeName = "Docs renamed"; }, 1},
      {"tenant", [](VolumeInfo& x) { x.TenantID = "t2"; }, 2},
      {"rule version", [](VolumeInfo& x) { x.RuleVersion = 7; }, 3},
  };
  for (const Step& s : steps) {
    s.change(v);
    source_->Set({{v}, true});
    ASSERT_FALSE(peer.Reconcile(base::Context::Background())) << s.what;
    EXPECT_EQ(runners_->BuildCount("1"), s.builds) << s.what;
    EXPECT_TRUE(WaitState("1", "running")) << s.what;
    // The state may say running a little before the runner itself has begun, so both are awaited.
    EXPECT_TRUE(Eventually([&] { return runners_->Running("1") == 1; })) << s.what;
  }
  // The old worker has to end before its replacement runs; with both alive in one folder this
  // would be 2.
  EXPECT_EQ(runners_->MaxOverlap(), 1);
  // The restarted worker got the volume as listed last.
  EXPECT_EQ(runners_->Builds().back().info.RuleVersion, 7);
  EXPECT_EQ(runners_->Builds().back().device_id, "dev-test");

  // Listed but switched off by the source, then gone: stopped.
  v.Enabled = false;
  source_->Set({{v}, true});
  // No waiting is needed afterwards: the pass returns only when the worker it stopped has ended.
  ASSERT_FALSE(peer.Reconcile(base::Context::Background()));
  EXPECT_TRUE(coord_->States().empty());
  EXPECT_EQ(runners_->Running("1"), 0);
}

TEST_F(CoordinatorTest, AccessDeniedStopsEveryWorkerUntilAnAuthoritativeList) {
  On({"1", "2", "3"});
  const VolumeList listed{{Volume("1", "A", Root("A")), Volume("2", "B", Root("B")), Volume("3", "C", Root("C"))},
                          true};
  source_->Set(listed);
  Make();
  std::vector<std::vector<std::string>> cleaned;
  // The cleaner gets the volumes that are listed and switched on, and it is called for
  // authoritative lists only. The calls recorded here are compared at the end.
  coord_->SetFailureVolumeCleaner([&](const std::vector<std::string>& ids) {
    cleaned.push_back(ids);
    return base::Error();
  });
  StartOK();
  ASSERT_EQ(coord_->States().size(), 3u);
  CoordinatorTestPeer peer(*coord_);

  // The denial is wrapped, as a real client would return it, so the coordinator has to find it
  // inside the chain and not compare the outermost error.
  source_->Fail(base::Errorf("proxy: {}", ErrRemoteAccessDenied));
  base::Error err = peer.Reconcile(base::Context::Background());
  EXPECT_TRUE(base::Is(err, ErrRemoteAccessDenied));
  EXPECT_EQ(err.text(), "coordinator: list volumes: proxy: coordinator: remote access denied");
  EXPECT_TRUE(coord_->States().empty());
  EXPECT_EQ(runners_->RunningTotal(), 0);

  // The fallback while blocked changes nothing and cleans nothing.
  VolumeList fallback = listed;
  // The volumes are the same as before; just the flag says that the list did not come from the
  // server. Starting workers from it would undo the denial.
  fallback.Authoritative = false;
  source_->Set(fallback);
  ASSERT_FALSE(peer.Reconcile(base::Context::Background()));
  EXPECT_TRUE(log_->Has("skip non-authoritative volume fallback while access blocked"));
  EXPECT_TRUE(coord_->States().empty());

  // The server's own list clears the block; volume 3 is gone.
  source_->Set({{listed.Volumes[0], listed.Volumes[1]}, true});
  ASSERT_FALSE(peer.Reconcile(base::Context::Background()));
  EXPECT_EQ(coord_->States(), (std::map<std::string, VolumeState>{{"1", "running"}, {"2", "running"}}));
  // Two calls, from Start and from the last pass. The denied pass and the skipped fallback in
  // between made none, so nothing is cleaned on the strength of a list the server did not give.
  EXPECT_EQ(cleaned, (std::vector<std::vector<std::string>>{{"1", "2", "3"}, {"1", "2"}}));
  // Volume 3 is still switched on but no longer listed, so it is not counted.
  EXPECT_EQ(coord_->EnabledVolumeCount(), 2);
}

TEST_F(CoordinatorTest, DiscoveryRefreshesTheKnownListOnly) {
  On({"1", "2"});
  source_->Set({{Volume("1", "A", Root("A"))}, true});
  Make();
  StartOK();
  CoordinatorTestPeer peer(*coord_);
  EXPECT_EQ(coord_->EnabledVolumeCount(), 1);
  source_->Set({{Volume("1", "A", Root("A")), Volume("2", "B", Root("B"))}, true});
  ASSERT_FALSE(peer.Discover(base::Context::Background()));
  // The count rises because volume 2 is switched on and now known, yet it gets no worker: starting
  // one is left to a pass.
  EXPECT_EQ(coord_->EnabledVolumeCount(), 2);
  EXPECT_EQ(coord_->States(), (std::map<std::string, VolumeState>{{"1", "running"}}));
  // A denied listing neither blocks nor stops anything here.
  source_->Fail(ErrRemoteAccessDenied);
  EXPECT_EQ(peer.Discover(base::Context::Background()).text(),
            "coordinator: discover volumes: coordinator: remote access denied");
  EXPECT_EQ(coord_->States(), (std::map<std::string, VolumeState>{{"1", "running"}}));
}

TEST_F(CoordinatorTest, AFolderThatCannotBeInspectedIsRecordedTamperedAndThePassGoesOn) {
  // The user moved the sync root: volume 2's recorded folder lies outside it.
  On({"1", "2"});
  const std::string outside = base_ + "/OldDrive/Plans";
  fs::create_directories(outside);
  source_->Set({{Volume("1", "Docs", Root("Docs")), Volume("2", "Plans", outside)}, true});
  Make();
  StartOK();
  EXPECT_EQ(coord_->States(), (std::map<std::string, VolumeState>{{"1", "running"}}));
  // Only the leading fields are compared, because the row goes on after them.
  EXPECT_EQ(RowBySqlite3("2").substr(0, std::string("2||tampered|local_volume_root_tampered|").size()),
            "2||tampered|local_volume_root_tampered|");
  EXPECT_TRUE(log_->Has("volume=2 root cannot be inspected; recording tampered"));
}

// The root-state store failing ends the pass: nothing could be recorded.
class FailingRootStates final : public VolumeRootStateStore {
 public:
  // Reading fails as well as writing, so neither a healthy folder nor a fault can be settled with
  // this store.
  base::Error Delete(std::string_view) override { return base::NewError("disk I/O error"); }
  base::Result<model::VolumeRootState> Get(std::string_view) override { return base::NewError("disk I/O error"); }
  base::Error Upsert(const model::VolumeRootState&) override { return base::NewError("disk I/O error"); }
};

TEST_F(CoordinatorTest, RootStateStoreFailureEndsThePassWithoutStartingAnyWorker) {
  On({"1", "2"});
  // Volume 1 lies inside the sync root and volume 2 outside it. In the test above such a folder is
  // recorded as tampered and the pass goes on; here that record cannot be written.
  source_->Set({{Volume("1", "Docs", Root("Docs")), Volume("2", "Plans", base_ + "/Elsewhere")}, true});
  Make(false);
  coord_->SetVolumeRootPreparer(NewVolumeRootPreparer(sync_root_, bindings_, std::make_shared<FailingRootStates>()));
  base::Error err = coord_->Start(base::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("disk I/O error"), std::string::npos) << err.text();
  // A match at position 0 means that the text starts with this prefix.
  EXPECT_EQ(err.text().rfind("coordinator: inspect ", 0), 0u) << err.text();
  EXPECT_TRUE(coord_->States().empty());
  // Not even the volume inside the sync root gets a runner, so a failed inspection ends the pass
  // before any worker is built.
  EXPECT_EQ(runners_->Builds().size(), 0u);
}

// A pass over running, unchanged volumes reads each stored row once, and
// one recorded missing still keeps its volume from starting.
TEST_F(CoordinatorTest, APassReadsEachSwitchedOnVolumesRowOnce) {
  On({"1", "2", "3"});
  source_->Set({{Volume("1", "A", Root("A")), Volume("2", "B", Root("B")), Volume("3", "C", Root("C")),
                 Volume("4", "D", Root("D"))},
                true});
  Make(false);
  auto counting = std::make_shared<testutil::CountingRootStates>(states_);
  coord_->SetVolumeRootPreparer(NewVolumeRootPreparer(sync_root_, bindings_, counting, &clock_));
  StartOK();
  for (const char* id : {"1", "2", "3"}) ASSERT_TRUE(WaitState(id, "running")) << id;
  WaitLoopsIdle();
  // The counter is reset once the start has settled, so it holds the reads of the next pass alone.
  counting->gets = 0;
  ASSERT_FALSE(CoordinatorTestPeer(*coord_).Reconcile(base::Context::Background()));
  // One read for each of the volumes 1 to 3. Volume 4 is listed but not switched on, so its row is
  // not read.
  EXPECT_EQ(counting->gets.load(), 3);
  EXPECT_EQ(runners_->BuildCount("1"), 1);

  coord_->Stop();
  // The mark is written through a second preparer on the same store while the coordinator is
  // stopped. The folder of volume 2 is left alone, so it is the recorded state that keeps the
  // volume from starting.
  ASSERT_FALSE(NewVolumeRootPreparer(sync_root_, bindings_, states_, &clock_)->MarkObservedRootChange("2", Root("B")));
  StartOK();
  for (const char* id : {"1", "3"}) ASSERT_TRUE(WaitState(id, "running")) << id;
  EXPECT_EQ(coord_->States().count("2"), 0u);
  // The one build dates from the first start.
  EXPECT_EQ(runners_->BuildCount("2"), 1);
  EXPECT_TRUE(log_->Has("volume=2 root was previously missing; disabling sync until explicit recovery"));
}

// A pass over many switched-on volumes reads their folders side by side
// and decides on them one by one in the order of the volumes: a removed or
// replaced folder stops its volume, with the log lines in that order, and a
// folder whose marker went is repaired and keeps running.
TEST_F(CoordinatorTest, APassOverManyVolumesDecidesOnEveryFolderInOrder) {
  constexpr int kVolumes = 100;
  std::vector<std::string> ids;
  VolumeList list{{}, true};
  for (int i = 0; i < kVolumes; ++i) {
    // The ids run from 100 to 199. All have three digits, so sorting them as text gives the same
    // order as the list.
    ids.push_back(std::to_string(100 + i));
    list.Volumes.push_back(Volume(ids.back(), "V" + ids.back(), Root("V" + ids.back())));
  }
  On(ids);
  source_->Set(list);
  Make();
  StartOK();
  for (const std::string& id : ids) ASSERT_TRUE(WaitState(id, "running")) << id;
  WaitLoopsIdle();
  std::vector<std::string> removed, replaced, unmarked, stopped;
  for (int i = 0; i < kVolumes; ++i) {
    const std::string& id = ids[i];
    const std::string root = Root("V" + id);
    // Ten volumes fall to each kind of damage: 103, 113 and so on are removed, 107, 117 and so on
    // replaced, and 105, 115 and so on lose their marker. The other seventy are left alone.
    if (i % 10 == 3) {
      fs::remove_all(root);
      removed.push_back(id);
    } else if (i % 10 == 7) {
      // The old folder lives on under another name while a new one takes its path, so a check that
      // a folder exists there would not notice the change.
      fs::rename(root, Root("old-" + id));
      MakeFolder(root, id, "new");
      replaced.push_back(id);
    } else if (i % 10 == 5) {
      // Losing the marker is repaired and not treated as a fault, so these ids skip the list of
      // stopped volumes below.
      fs::remove_all(root + "/" + std::string(kReservedDir));
      unmarked.push_back(id);
      continue;
    } else {
      continue;
    }
    stopped.push_back(id);
  }
  ASSERT_FALSE(CoordinatorTestPeer(*coord_).Reconcile(base::Context::Background()));

  const std::map<std::string, VolumeState> states = coord_->States();
  for (const std::string& id : ids) {
    const bool stops = std::find(stopped.begin(), stopped.end(), id) != stopped.end();
    auto it = states.find(id);
    // Volumes that go on must be running right after the pass, without waiting, because their
    // workers are not restarted.
    EXPECT_EQ(it != states.end() && it->second == "running", !stops) << id;
  }
  for (const std::string& id : removed) EXPECT_EQ(Row(id)->RootStatus, "missing") << id;
  for (const std::string& id : replaced) EXPECT_EQ(Row(id)->RootStatus, "tampered") << id;
  for (const std::string& id : unmarked) {
    EXPECT_EQ(Row(id)->RootStatus, "healthy") << id;
    // The pass has written the marker again, with the volume's id and a line break.
    EXPECT_EQ(Marker(Root("V" + id)), id + "\n") << id;
  }
  // The stop lines of the pass, in the order they were written.
  std::vector<std::string> logged;
  const std::string text = log_->Text();
  const std::string tail = " root status=";
  for (size_t at = text.find(tail); at != std::string::npos; at = text.find(tail, at + 1)) {
    // The id stands between the nearest volume= before the match and the match itself: "volume=103
    // root status=missing" gives 103.
    const size_t start = text.rfind("volume=", at) + std::string("volume=").size();
    logged.push_back(text.substr(start, at - start));
  }
  // Comparing whole lists checks the order and also that no volume was logged twice or without
  // cause. The expected order is 103, 107, 113, 117 and so on, with removed and replaced folders
  // mixed.
  EXPECT_EQ(logged, stopped);
  for (const std::string& id : removed) {
    EXPECT_TRUE(log_->Has("volume=" + id + " root status=missing code=local_volume_root_missing; stopping sync")) << id;
  }
  for (const std::string& id : replaced) {
    EXPECT_TRUE(log_->Has("volume=" + id + " root status=tampered code=local_volume_root_tampered; stopping sync"))
        << id;
  }
}

TEST_F(CoordinatorTest, QueriesAndTheRetryGate) {
  // The volumes cover four situations: 1 runs, 2 has failed, 3 is listed but not switched on, and
  // 9 is switched on but not listed.
  On({"1", "2", "9"});
  source_->Set({{Volume("1", "A", Root("A")), Volume("2", "B", Root("B")), Volume("3", "C", Root("C"))}, true});
  runners_->Script("2", {{RunScript::kFail, base::NewError("sync failed")}});
  Make();
  StartOK();
  ASSERT_TRUE(WaitState("2", "error"));
  EXPECT_EQ(coord_->EnabledVolumeCount(), 2);  // 9 is not listed
  EXPECT_TRUE(coord_->IsVolumeWorkerFailed("2"));
  EXPECT_FALSE(coord_->IsVolumeWorkerFailed("1"));

  struct Case {
    std::string id;
    FailureRetryGate want;
  };
  // Down the columns, the second flag is false for the unlisted volume 9, the fourth for a volume
  // that is unlisted or switched off, and the fifth for any volume without a running worker.
  // Volume 2 therefore misses just the last one.
  for (const Case& c : std::vector<Case>{{"1", {true, true, true, true, true}},
                                         {"2", {true, true, true, true, false}},
                                         {"3", {true, true, true, false, false}},
                                         {"9", {true, false, true, false, false}}}) {
    base::Result<FailureRetryGate> gate = coord_->RetryFailureGate(base::Context::Background(), c.id);
    ASSERT_TRUE(gate.ok()) << gate.error().text();
    EXPECT_EQ(*gate, c.want) << c.id;
  }
  EXPECT_EQ(coord_->RetryFailureGate(base::Context::Background(), "").error().text(),
            "coordinator: empty retry volume id");

  // A wake reaches a running worker only. The failed volume 2 and the unknown volume 7 return
  // false, and the recorded wakes show that no runner was called for them.
  EXPECT_TRUE(coord_->WakeFailureRetry("1", "upload"));
  EXPECT_FALSE(coord_->WakeFailureRetry("2", "upload"));
  EXPECT_FALSE(coord_->WakeFailureRetry("7", "upload"));
  EXPECT_EQ(runners_->Wakes(), std::vector<std::string>{"1:upload"});

  // A new exit observer hears every failed worker once, at once.
  std::vector<WorkerExitDiagnostic> heard;
  // The observer is called from within the setter, so the result can be checked on the next line
  // without waiting.
  coord_->SetWorkerExitObserver([&](const WorkerExitDiagnostic& d) { heard.push_back(d); });
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].VolumeID, "2");
  EXPECT_EQ(heard[0].Code, "unknown");
  // A new list observer hears the known volumes at once.
  int lists = 0;
  // Only a call with all three volumes is counted, so the observer gets the full list, including
  // volume 3, which is switched off.
  coord_->SetVolumeListObserver([&](const VolumeList& l) { lists += l.Volumes.size() == 3; });
  EXPECT_EQ(lists, 1);
}

// --- Supervision ---

TEST(ClassifyWorkerExitTest, CodesAndStages) {
  // The code defaults to 500, so the class decides the result unless a case passes a code of its
  // own.
  auto api = [](const char* cls, int32_t code = 500) {
    apiclient::ErrorInfo info;
    info.Code = code;
    info.Class = cls;
    return apiclient::MakeError(info);
  };
  struct Case {
    const char* what;
    base::Error err;
    const char* code;
    const char* stage;
  };
  // Where several rules match, the order shows: a panic text beats the API error inside it, an API
  // error beats a local code beside it, and the code 40000 beats the class internal. The stage is
  // bootstrap when the message speaks of bootstrap or the tree list, and syncer otherwise.
  const std::vector<Case> cases = {
      {"plain", base::NewError("syncer: pull failed"), "unknown", "syncer"},
      {"tree list", base::NewError("tree list page 3: EOF"), "unknown", "bootstrap"},
      {"bootstrap", base::NewError("bootstrap: list root"), "unknown", "bootstrap"},
      {"disk full", syncerror::WithCode(base::NewError("write"), syncerror::kLocalDiskFull), "local_disk_full",
       "syncer"},
      {"cloud full", syncerror::WithCode(base::NewError("put"), syncerror::kCloudStorageFull), "remote_unavailable",
       "syncer"},
      {"network", syncerror::WithCode(base::NewError("dial"), syncerror::kNetworkUnavailable),
       "network_unavailable", "syncer"},
      {"permission", base::ErrnoError("open", EACCES), "local_permission_denied", "syncer"},
      {"invalid key by code", api("internal", 40000), "remote_invalid_key", "syncer"},
      {"invalid argument", api("invalid_argument"), "remote_invalid_key", "syncer"},
      {"transient", api("transient_upstream"), "network_unavailable", "syncer"},
      {"rate limit", api("rate_limit"), "network_unavailable", "syncer"},
      {"auth", api("permission"), "auth_unavailable", "syncer"},
      {"internal", api("internal"), "remote_unavailable", "syncer"},
      {"internal over a local code", base::Errorf("bootstrap: {} {}", api("internal"),
                                                  syncerror::WithCode(base::NewError("x"), syncerror::kLocalDiskFull)),
       "remote_unavailable", "bootstrap"},
      {"crash", base::Errorf("panic error: boom, \nstack: f {}", api("internal")), "worker_panic", "syncer"},
  };
  for (const Case& c : cases) {
    WorkerExitDiagnostic d = ClassifyWorkerExit("7", c.err, 123);
    // The whole value is compared, so the volume id and the time have to come through unchanged.
    EXPECT_EQ(d, (WorkerExitDiagnostic{"7", c.code, c.stage, 123})) << c.what;
  }
}

TEST_F(CoordinatorTest, FailedWorkerRetriesOnTheSchedule) {
  On({"1"});
  source_->Set({{Volume("1", "Docs", Root("Docs"))}, true});
  // Six scripted failures use up the script, and the seventh run then stays up.
  std::vector<RunScript> fails(6, RunScript{RunScript::kFail, base::NewError("syncer: boom")});
  runners_->Script("1", fails);
  Make();
  StartOK();
  struct Retry {
    int attempt;
    base::Duration delay;
    const char* shown;
  };
  // The delay grows up to 300 s and stays there: the sixth entry repeats the fifth to show the
  // limit.
  const std::vector<Retry> schedule = {{1, 10s, "10s"},  {2, 30s, "30s"},  {3, 60s, "1m0s"},
                                       {4, 120s, "2m0s"}, {5, 300s, "5m0s"}, {6, 300s, "5m0s"}};
  for (const Retry& r : schedule) {
    const std::string line = fmt::format("worker exited: syncer: boom; retry_attempt={} retry_in={}", r.attempt, r.shown);
    ASSERT_TRUE(Eventually([&] { return log_->Has(line); })) << line;
    ASSERT_TRUE(WaitState("1", "error"));
    // The clock stands still between the failure and this line, so this is the time from which the
    // delay counts.
    const base::Time failed_at = clock_.Now();
    WaitLoopsIdle();
    // Stopping 1 s short gives a retry that comes too early the chance to be stamped with an
    // earlier time. Delays over 30 s also cross refresh passes, which must not restart the failed
    // worker before its turn.
    clock_.Advance(r.delay - 1s);
    clock_.Advance(1s);
    // Retry n makes build n + 1, because the first build came from Start.
    ASSERT_TRUE(Eventually([&] { return runners_->BuildCount("1") == r.attempt + 1; })) << r.attempt;
    EXPECT_EQ(runners_->Builds().back().at - failed_at, r.delay) << r.attempt;
  }
  ASSERT_TRUE(WaitState("1", "running"));
  EXPECT_TRUE(log_->Has("volume=1 name=\\\"Docs\\\" worker recovery started"));
}

// A runner that asks to start over gets a new one at once, without a
// failure or a retry delay; a second request within a minute waits as a
// failure does, and one a minute after the last start over is at once
// again.
TEST_F(CoordinatorTest, AWorkerThatAsksToStartOverStartsAgainAtOnceOnceAMinute) {
  On({"1"});
  source_->Set({{Volume("1", "Docs", Root("Docs"))}, true});
  const base::Error restart = base::Errorf("wiring: volume=1 needs a full sync: {}", ErrWorkerRestart);
  // The first two runs ask to start over at once; the third waits for ReleaseAll, so the test
  // chooses the time of its request.
  runners_->Script("1", {{RunScript::kFail, restart}, {RunScript::kFail, restart},
                         {RunScript::kBlockThenFail, restart}});
  Make();
  StartOK();
  ASSERT_TRUE(Eventually([&] { return runners_->BuildCount("1") == 2; }));
  EXPECT_EQ(log_->Count("volume=1 name=\\\"Docs\\\" worker starts again: wiring: volume=1 needs a full sync"), 1);
  // Equal times show that no delay was applied: the clock has not moved since the start.
  EXPECT_EQ(runners_->Builds()[1].at, runners_->Builds()[0].at);
  // The second request came at once: it waits the first failure's delay.
  ASSERT_TRUE(Eventually([&] {
    return log_->Has("worker exited: wiring: volume=1 needs a full sync: coordinator: worker restart requested; "
                     "retry_attempt=1 retry_in=10s");
  }));
  ASSERT_TRUE(WaitState("1", "error"));
  WaitLoopsIdle();
  clock_.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return runners_->BuildCount("1") == 3; }));
  ASSERT_TRUE(WaitState("1", "running"));
  // A minute after the last start over, the next request is met at once.
  clock_.Advance(1min);
  // The start over was at 0 s and the third run began at 10 s, so after one more minute 70 s have
  // passed since the start over and the request is met without a delay.
  runners_->ReleaseAll();
  ASSERT_TRUE(Eventually([&] { return runners_->BuildCount("1") == 4; }));
  // Two start overs for three requests; the middle one was logged as a failure instead.
  EXPECT_EQ(log_->Count("worker starts again"), 2);
  EXPECT_EQ(runners_->Builds()[3].at, clock_.Now());
}

// A worker started by the recovery that asks to start over before the
// recovery pass has looked at what it started gets its new worker: the
// pass must not take the quick exit for a start that did not happen and
// put the failed worker back in its place, frozen.
TEST_F(CoordinatorTest, ARecoveredWorkerThatAsksToStartOverAtOnceStartsAgain) {
  On({"1"});
  source_->Set({{Volume("1", "Docs", Root("Docs"))}, true});
  const base::Error restart = base::Errorf("wiring: volume=1 needs a full sync: {}", ErrWorkerRestart);
  // The first run fails, the second, started by the recovery, asks to start over, and the third
  // stays up.
  runners_->Script("1", {{RunScript::kFail, base::NewError("boom")}, {RunScript::kFail, restart}});
  Make();
  StartOK();
  ASSERT_TRUE(Eventually([&] { return log_->Has("retry_attempt=1 retry_in=10s"); }));
  WaitLoopsIdle();
  clock_.Advance(10s);
  // Builds 2 and 3 both belong to the 10 s mark. If the recovery put the old failed worker back,
  // the count would stay at 2.
  ASSERT_TRUE(Eventually([&] { return runners_->BuildCount("1") == 3; })) << log_->Text();
  ASSERT_TRUE(WaitState("1", "running"));
  EXPECT_EQ(log_->Count("worker starts again"), 1);
}

TEST_F(CoordinatorTest, TheFailureCountResetsAfterFiveMinutesOfRunning) {
  On({"1"});
  source_->Set({{Volume("1", "Docs", Root("Docs"))}, true});
  runners_->Script("1", {{RunScript::kFail, base::NewError("boom")}, {RunScript::kBlockThenFail, base::NewError("boom")}});
  Make();
  StartOK();
  ASSERT_TRUE(Eventually([&] { return log_->Has("retry_attempt=1 retry_in=10s"); }));
  WaitLoopsIdle();
  clock_.Advance(10s);
  // The second run must be up before the clock moves on, or the six minutes would not count as
  // time it has been running.
  ASSERT_TRUE(Eventually([&] { return runners_->Running("1") == 1; }));
  clock_.Advance(6min);
  runners_->ReleaseAll();
  // Both failures are logged as attempt 1. Without the reset the second one would be attempt 2
  // with a delay of 30 s.
  ASSERT_TRUE(Eventually([&] { return log_->Count("retry_attempt=1 retry_in=10s") == 2; }));
  EXPECT_FALSE(log_->Has("retry_attempt=2"));
}

TEST_F(CoordinatorTest, RootChangedRecordsTheFolderMissingAndSchedulesNoRetry) {
  On({"1"});
  source_->Set({{Volume("1", "Docs", Root("Docs"))}, true});
  // The sentinel is wrapped here, so the coordinator has to find it inside the error chain.
  runners_->Script("1", {{RunScript::kFail, base::Errorf("watcher: run: {}", watcher::ErrRootChanged)}});
  Make();
  StartOK();
  // The root fault's own pass finds the folder recorded missing.
  ASSERT_TRUE(Eventually([&] { return source_->Calls() == 2; }));
  ASSERT_TRUE(WaitNoEntry("1"));
  EXPECT_TRUE(log_->Has("volume=1 watcher observed root change; sync remains frozen until user recovery"));
  EXPECT_TRUE(Eventually(
      [&] { return log_->Has("volume=1 root was previously missing; disabling sync until explicit recovery"); }));
  EXPECT_EQ(RowBySqlite3("1").find("|missing|local_volume_root_missing|") != std::string::npos, true)
      << RowBySqlite3("1");
  // A changed root is not reported as a worker failure, so there is no diagnostic and no retry is
  // due.
  EXPECT_TRUE(coord_->WorkerExitDiagnostics().empty());
  EXPECT_EQ(runners_->BuildCount("1"), 1);
}

TEST_F(CoordinatorTest, ACrashEscapingRunIsAnUnexpectedExit) {
  On({"1"});
  source_->Set({{Volume("1", "Docs", Root("Docs"))}, true});
  runners_->Script("1", {{RunScript::kCrash}});
  Make();
  // The observer runs on a thread of the coordinator, so the list it fills is guarded by a lock.
  std::mutex mu;
  std::vector<WorkerExitDiagnostic> heard;
  coord_->SetWorkerExitObserver([&](const WorkerExitDiagnostic& d) {
    std::lock_guard lock(mu);
    heard.push_back(d);
  });
  StartOK();
  ASSERT_TRUE(WaitState("1", "error"));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return heard.size() == 1;
  }));
  // A crash is caught and turned into an error whose text marks it as a panic, which gives it this
  // code. From there on it follows the normal retry schedule.
  EXPECT_EQ(heard[0].Code, "worker_panic");
  EXPECT_EQ(coord_->WorkerExitDiagnostics().at("1").Code, "worker_panic");
  EXPECT_TRUE(log_->Has("[catch panic] err = panic error: runner blew up"));
  EXPECT_TRUE(log_->Has("retry_attempt=1 retry_in=10s"));
  // And it is restarted like any failed worker.
  WaitLoopsIdle();
  clock_.Advance(10s);
  ASSERT_TRUE(WaitState("1", "running"));
}

TEST_F(CoordinatorTest, AFailedRetryWhileTheFolderIsUnhealthyIsFrozen) {
  On({"1"});
  source_->Set({{Volume("1", "Docs", Root("Docs"))}, true});
  runners_->Script("1", {{RunScript::kFail, base::NewError("boom")}});
  Make();
  StartOK();
  ASSERT_TRUE(WaitState("1", "error"));
  // The folder is replaced by a file: not healthy at retry time.
  fs::remove_all(Root("Docs"));
  // Something does exist at the path, but it is a file, so the folder counts as tampered and not
  // as missing.
  testutil::WriteFileText(Root("Docs"), "x");
  // The recovery pass finds the folder tampered and puts the worker back
  // without a retry (all before the first refresh pass at 30 s).
  WaitLoopsIdle();
  clock_.Advance(10s);
  // The stored row shows that the recovery looked at the folder; the checks below could otherwise
  // pass before it had run.
  ASSERT_TRUE(Eventually([&] { return RowBySqlite3("1").find("|tampered|") != std::string::npos; }));
  ASSERT_TRUE(WaitState("1", "error"));
  // At 20 s there is still no second build: the worker was put back without a new retry time, and
  // the first refresh pass is 10 s away.
  clock_.Advance(10s);
  ASSERT_TRUE(WaitState("1", "error"));
  EXPECT_EQ(runners_->BuildCount("1"), 1);
  EXPECT_TRUE(coord_->IsVolumeWorkerFailed("1"));
}

// --- Sync root guard ---

TEST_F(CoordinatorTest, RemovedSyncRootStopsWorkersAndIsRecreatedWithinOneTick) {
  On({"1"});
  PutBinding("1", Root("Docs"));
  source_->Set({{Volume("1", "Docs", Root("Docs"))}, true});
  Make();
  std::mutex mu;
  std::vector<std::string> woken;  // the device root status at each wake
  auto wakes = [&] {
    std::lock_guard lock(mu);
    return woken;
  };
  // The observer calls back into the coordinator, so it must not be invoked while a lock is held
  // that DeviceRootStatus needs.
  coord_->SetRootStatusObserver([&] {
    std::lock_guard lock(mu);
    woken.push_back(coord_->DeviceRootStatus().Status);
  });
  StartOK();
  ASSERT_TRUE(WaitState("1", "running"));
  WaitLoopsIdle();
  fs::remove_all(sync_root_);
  // The guard checks the sync root every 2 s. The refresh is due at 30 s, so the second listing
  // comes from the guard's request.
  clock_.Advance(2s);
  ASSERT_TRUE(Eventually([&] { return source_->Calls() == 2; }));
  ASSERT_TRUE(WaitNoEntry("1"));
  EXPECT_EQ(runners_->Running("1"), 0);
  // The guard: missing, then healthy; then the pass finds the folder missing.
  ASSERT_TRUE(Eventually([&] { return wakes().size() == 3; }));
  // The second healthy is not a change of the device root: this wake comes from the pass that
  // recorded the volume's folder as missing. Recreating the root does not bring the volume back.
  EXPECT_EQ(wakes(), (std::vector<std::string>{"missing", "healthy", "healthy"}));
  EXPECT_EQ(coord_->DeviceRootStatus(), (Coordinator::RootStatus{"healthy", "", ""}));
  EXPECT_EQ(testutil::Shell("stat -c %a " + testutil::ShellQuote(sync_root_)), "755");
  EXPECT_NE(RowBySqlite3("1").find("|missing|"), std::string::npos) << RowBySqlite3("1");
  // Later ticks see a healthy root: no further pass.
  WaitLoopsIdle();
  clock_.Advance(2s);
  WaitLoopsIdle();
  EXPECT_EQ(wakes().size(), 3u);
  EXPECT_EQ(source_->Calls(), 2);
}

// Counts the marking of missing folders, forwarding everything else.
class CountingPreparer final : public VolumeRootPreparer, public VolumeRootRecoveryChecker {
 public:
  // The recovery checker is forwarded along with the preparer, so the coordinator has the same
  // abilities at hand as with the plain one.
  explicit CountingPreparer(std::shared_ptr<VolumeRootPreparerImpl> p) : p_(std::move(p)) {}
  // Atomic, because a loop of the coordinator adds to it while the test thread reads it.
  std::atomic<int> marked{0};
  base::Error AdoptLegacyEnabled(const std::map<std::string, bool>& e) override { return p_->AdoptLegacyEnabled(e); }
  base::Error CheckAvailable(std::string_view id, const std::string& r) override { return p_->CheckAvailable(id, r); }
  base::Result<RootHealth> CheckHealth(std::string_view id, const std::string& r) override {
    return p_->CheckHealth(id, r);
  }
  void CleanupPrepared(std::string_view id, const std::string& r, const RootPreparation& prep) override {
    p_->CleanupPrepared(id, r, prep);
  }
  base::Error InitializePersistedEnabled(const std::map<std::string, bool>& e) override {
    return p_->InitializePersistedEnabled(e);
  }
  bool IsManaged(std::string_view id, const std::string& r) override { return p_->IsManaged(id, r); }
  base::Error MarkKnownRootsMissing(const std::map<std::string, bool>& e) override {
    // Counted before the call is forwarded, so the number covers every attempt, whatever its
    // result.
    ++marked;
    return p_->MarkKnownRootsMissing(e);
  }
  base::Error MarkNotMaterialized(std::string_view id, const std::string& r) override {
    return p_->MarkNotMaterialized(id, r);
  }
  base::Error MarkObservedRootChange(std::string_view id, const std::string& r) override {
    return p_->MarkObservedRootChange(id, r);
  }
  base::Error MarkRenamed(std::string_view id, const std::string& a, const std::string& b) override {
    return p_->MarkRenamed(id, a, b);
  }
  base::Result<RootPreparation> Prepare(std::string_view id, const std::string& r) override {
    return p_->Prepare(id, r);
  }
  base::Result<bool> NeedsRecovery(std::string_view id) override { return p_->NeedsRecovery(id); }

 private:
  std::shared_ptr<VolumeRootPreparerImpl> p_;
};

TEST_F(CoordinatorTest, ASymlinkAsSyncRootIsUnavailableOnEveryTick) {
  On({"1"});
  source_->Set({{Volume("1", "Docs", Root("Docs"))}, true});
  Make(false);
  auto counting = std::make_shared<CountingPreparer>(Plain());
  coord_->SetVolumeRootPreparer(counting);
  std::atomic<int> woken{0};
  coord_->SetRootStatusObserver([&] { ++woken; });
  StartOK();
  ASSERT_TRUE(WaitState("1", "running"));
  WaitLoopsIdle();
  fs::rename(sync_root_, base_ + "/Real");
  // The link leads to the real folder, so every volume can still be reached under its old path.
  // The root is refused for being a link, not for its contents.
  fs::create_directory_symlink(base_ + "/Real", sync_root_);
  for (int tick = 1; tick <= 3; ++tick) {
    clock_.Advance(2s);
    // Marking is repeated on each tick for as long as the root stays unavailable, so tick 3 brings
    // the count to 3. A removed root would have been created again instead.
    ASSERT_TRUE(Eventually([&] { return counting->marked.load() == tick; })) << tick;
    EXPECT_EQ(coord_->DeviceRootStatus(),
              (Coordinator::RootStatus{"unavailable", "sync_root_unavailable", "同步目录不可用，已暂停所有同步"}));
    // The loops must be waiting again before the next step, or a tick could be lost and the count
    // would fall behind.
    WaitLoopsIdle();
  }
  // The status was the same on all three ticks, so the observer heard of it once, when it changed.
  EXPECT_EQ(woken.load(), 1);
  EXPECT_TRUE(coord_->States().empty());
  EXPECT_EQ(runners_->Running("1"), 0);
  // The change itself asked for one pass, which started nothing.
  EXPECT_EQ(source_->Calls(), 2);
  // The single build comes from the start; the pass after the change found the root unavailable
  // and built no runner.
  EXPECT_EQ(runners_->BuildCount("1"), 1);
}

}  // namespace
}  // namespace orveldrive::coordinator
