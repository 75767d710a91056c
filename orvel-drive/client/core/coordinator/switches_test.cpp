// The user's switches on a real sync root and a real ledger: the stored
// forms (read back with sqlite3), the reading rules, priority drops,
// the auto-enable pass, the folder migration, SetVolumeSyncItems case by
// case, and a ledger failing at each write of a switch change.
#include <gtest/gtest.h>

#include <regex>

#include "orvel-drive/client/core/coordinator/coordinator.h"
#include "orvel-drive/client/core/coordinator/coordinator_fakes.h"
#include "orvel-drive/client/core/coordinator/coordinator_test_util.h"
#include "orvel-drive/client/internal/store/dao/initial_sync_run.h"
#include "orvel-drive/client/internal/store/dao/volume_maintenance.h"

namespace orveldrive::coordinator {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;
using testutil::FakeRunners;
using testutil::ScopedLogCapture;
using testutil::ScriptedSource;
using testutil::Shell;
using testutil::ShellQuote;
using testutil::Volume;
using Toggles = CoordinatorTestPeer::Toggles;
namespace fs = std::filesystem;

// Milliseconds since the Unix epoch, the unit of CreatedAtMs. The cases put volumes exactly on it,
// just after it and far before it.
constexpr int64_t kBaseline = 1'700'000'000'000;

// Two views of one ledger: the coordinator writes through cfg_, which can be told to fail, while
// tests seed and read through ledger_, which bypasses the fault counter. Tables of cases call
// TearDown() and SetUp() by hand, so both must work repeatedly within one test.
class SwitchTest : public testutil::VolumeFolderTest {
 public:
  void SetUp() override {
    VolumeFolderTest::SetUp();
    fs::create_directories(sync_root_);
    ledger_ = NewLedgerConfigStore(db_.get());
    // One counter is shared by the config store and by both callbacks set in Make(), so a fault
    // number names a position in the whole sequence of writes, not in one store.
    faults_ = std::make_shared<testutil::WriteFaults>();
    cfg_ = std::make_shared<testutil::FaultyConfigStore>(ledger_, faults_);
    source_ = std::make_shared<ScriptedSource>();
    runners_ = std::make_unique<FakeRunners>(clock_);
  }
  void TearDown() override {
    // The coordinator goes first, since its callbacks hold a raw pointer to the database and it
    // uses clock_. It is null when a test never called Make() or a case has already been torn
    // down.
    if (coord_) coord_->Stop();
    coord_.reset();
    VolumeFolderTest::TearDown();
  }

  void Put(std::string_view key, const std::string& value) {
    ASSERT_FALSE(ledger_->Set({std::string(key), value, 1}));
  }
  // A ledger of a current build: the folder migration is behind it.
  void Current() {
    Put(kConfigRootOwnerMigrated, "1");
    Put(kConfigRootStateMigrated, "1");
  }
  // The value as the sqlite3 tool reads it from the ledger file.
  std::string Sqlite(std::string_view key) {
    // A separate process sees only committed data. A missing row and an empty value both read as
    // "", so "" in a test means that nothing was stored under the key.
    return Shell("sqlite3 " + ShellQuote(ledger_path_) + " \"SELECT value FROM device_config WHERE key = '" +
                 std::string(key) + "'\"");
  }
  std::string Query(const std::string& sql) {
    // Error output is merged into the result, so a failing query shows up in the comparison
    // instead of looking like an empty answer.
    return Shell("sqlite3 " + ShellQuote(ledger_path_) + " " + ShellQuote(sql) + " 2>&1");
  }

  Toggles Ledger() {
    Toggles t;
    // A key that can't be parsed leaves its member empty, and the others are still read.
    if (auto r = LoadPersistedVolumeSyncEnabled(*ledger_); r.ok()) t.enabled = *r;
    if (auto r = LoadInitialSyncPriorities(*ledger_); r.ok()) t.priorities = *r;
    if (auto r = LoadInitialSyncGenerations(*ledger_); r.ok()) t.generations = *r;
    return t;
  }
  Toggles Memory() {
    Toggles t = CoordinatorTestPeer(*coord_).Memory();
    // The ledger has no stale set, so it is cleared here to let Memory() and Ledger() be compared
    // directly. Tests about stale drops ask the peer itself.
    t.stale.clear();
    return t;
  }

  // Builds the coordinator but doesn't start it, which leaves room to set a baseline function or
  // script preparer errors before StartOK().
  Coordinator& Make() {
    coord_ = std::make_unique<Coordinator>(cfg_, source_, runners_->Factory(), "dev-test", &clock_);
    coord_->SetSyncRootGuard(sync_root_);
    // Wraps the plain preparer, so folders are really created while a test can count calls, inject
    // errors by volume id or mark a volume as restored.
    preparer_ = std::make_shared<testutil::ScriptedPreparer>(Plain());
    coord_->SetVolumeRootPreparer(preparer_);
    store::DB* db = db_.get();
    auto faults = faults_;
    coord_->SetVolumeSyncStateResetter([db, faults](const std::vector<std::string>& ids) -> base::Error {
      // The reset takes one number in the write sequence. The fault is checked before the rows are
      // touched, so an injected failure leaves them as they were.
      BASE_RETURN_IF_ERROR(faults->Hit(1));
      return dao::ResetVolumeSyncStates(*db, ids);
    });
    coord_->SetInitialSyncRunChangeApplier(
        [db, faults, this](const std::vector<model::InitialSyncRun>& updates,
                           const std::vector<std::string>& cancel) -> base::Result<std::vector<std::string>> {
          // As with the reset, an injected failure comes before the DAO call: no run is updated or
          // cancelled.
          BASE_RETURN_IF_ERROR(faults->Hit(1));
          return dao::InitialSyncRunDAO(*db).ApplyControlChanges(updates, cancel, base::UnixMillis(clock_.Now()));
        });
    return *coord_;
  }
  void StartOK() {
    base::Error err = coord_->Start(base::Context::Background());
    ASSERT_FALSE(err) << err.text();
  }
  base::Error Switch(std::vector<rpc::VolumeSyncItem> items) { return coord_->SetVolumeSyncItems(items); }
  bool Running(const std::string& id) {
    auto s = coord_->States();
    return s.count(id) && s[id] == kStateRunning;
  }
  void AddRun(const std::string& run_id, const std::string& volume_id) {
    model::InitialSyncRun run;
    run.RunID = run_id;
    run.VolumeID = volume_id;
    // Priority and generation are left at their defaults, so Run() reads "pending|0|" until a
    // switch change hands the run a request.
    run.State = std::string(dao::kInitialSyncPending);
    run.EnqueueSeq = 1;
    ASSERT_FALSE(dao::InitialSyncRunDAO(*db_).Create(run));
  }
  std::string Run(const std::string& run_id) {
    // sqlite3 joins columns with '|', as in "pending|7|<generation>". An empty generation leaves
    // the trailing bar.
    return Query("SELECT state, priority, priority_generation FROM initial_sync_runs WHERE run_id = '" + run_id + "'");
  }
  void AddFileRow(const std::string& volume_id, const std::string& local_path) { AddIndexedFile(volume_id, local_path); }
  int FileRows(const std::string& volume_id) {
    // std::stoi throws when the answer is error text instead of a number, so a broken query fails
    // the test and can't pass as zero rows.
    return std::stoi(Query("SELECT count(*) FROM file_index WHERE volume_id = '" + volume_id + "'"));
  }

  ScopedLogCapture log_;
  std::shared_ptr<ConfigStore> ledger_;
  std::shared_ptr<testutil::WriteFaults> faults_;
  std::shared_ptr<ConfigStore> cfg_;
  std::shared_ptr<ScriptedSource> source_;
  std::unique_ptr<FakeRunners> runners_;
  std::shared_ptr<testutil::ScriptedPreparer> preparer_;
  std::unique_ptr<Coordinator> coord_;
  // Discovery count of the source just before the change under test, so the checks can tell how
  // many listings that change caused by itself.
  int calls_before_ = 0;
};

bool IsUUID(const std::string& s) {
  // Version 4 form in lower case: the third group starts with 4 and the fourth with 8, 9, a or b.
  // regex_match has to cover the whole string, so extra text fails.
  static const std::regex re("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(s, re);
}

// --- Stored forms and reading rules ---

TEST_F(SwitchTest, StoredFormsAndTheRequestTravelsToTheWorker) {
  Current();
  source_->Set({{Volume("101", "Plans", Root("Plans"))}, true});
  Make();
  StartOK();
  ASSERT_FALSE(Switch({{"101", true, 7}}));
  EXPECT_EQ(Sqlite(kConfigVolumeEnabled), R"(["101"])");
  EXPECT_EQ(Sqlite(kConfigInitialPriority), R"({"101":7})");
  const std::string gen_json = Sqlite(kConfigInitialGeneration);
  // {"101":""} has 10 characters and a UUID 36, so 46 are expected. The value begins after the 8
  // characters {"101":" and the check of the length must come first, as substr throws when it
  // starts past the end.
  ASSERT_EQ(gen_json.size(), std::string(R"({"101":""})").size() + 36) << gen_json;
  const std::string gen = gen_json.substr(8, 36);
  EXPECT_TRUE(IsUUID(gen)) << gen;
  EXPECT_EQ(Memory(), (Toggles{{"101"}, {{"101", 7}}, {{"101", gen}}, {}}));
  // The switch call returns before the worker is necessarily up, so the builds are read only after
  // it runs.
  ASSERT_TRUE(Eventually([&] { return Running("101"); }));
  const auto builds = runners_->Builds();
  EXPECT_EQ(builds.back().info.InitialSyncPriority, 7);
  EXPECT_EQ(builds.back().info.InitialSyncGeneration, gen);
}

TEST_F(SwitchTest, ReadingRulesAtStart) {
  // Dropped on reading are empty ids, priorities below 1, empty generations and generations
  // without a priority, such as 104. A value of the wrong type costs its whole key, but the other
  // keys still load: with priority 1.5, volume 101 stays enabled.
  struct Case {
    const char* name;
    std::map<std::string_view, std::string> stored;
    Toggles want;  // a generation "new" stands for a fresh UUID
    std::string warning;
  } cases[] = {
      {"no rows", {}, {}, ""},
      {"bad entries dropped",
       {{kConfigVolumeEnabled, R"(["101","","102"])"},
        {kConfigInitialPriority, R"({"101":7,"102":0,"103":-1,"":5})"},
        {kConfigInitialGeneration, R"({"101":"g1","104":"g4","105":""})"}},
       {{"101", "102"}, {{"101", 7}}, {{"101", "g1"}}, {}},
       ""},
      {"a priority without generation gets one",
       {{kConfigInitialPriority, R"({"101":3})"}},
       {{}, {{"101", 3}}, {{"101", "new"}}, {}},
       ""},
      {"empty values", {{kConfigVolumeEnabled, ""}, {kConfigInitialPriority, ""}}, {}, ""},
      {"enabled not an array",
       {{kConfigVolumeEnabled, R"({"101":true})"}},
       {},
       "[coordinator] load sync.volume_enabled failed, ignore: parse sync.volume_enabled: json: cannot unmarshal "
       "object into []string"},
      {"a priority that is not an integer",
       {{kConfigVolumeEnabled, R"(["101"])"}, {kConfigInitialPriority, R"({"101":1.5})"}},
       {{"101"}, {}, {}, {}},
       "[coordinator] load initial sync priorities failed, ignore: parse sync.volume_initial_priority.v1: json: "
       "cannot unmarshal number into int64"},
      {"generations not JSON",
       {{kConfigInitialPriority, R"({"101":2})"}, {kConfigInitialGeneration, "{"}},
       {{}, {{"101", 2}}, {{"101", "new"}}, {}},
       "[coordinator] load initial sync priority generations failed, ignore: parse "
       "sync.volume_initial_priority_generation.v1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own stores, fakes and coordinator; otherwise rows or toggles of the
    // previous case would leak into this one.
    TearDown();
    SetUp();
    Current();
    for (const auto& [k, v] : c.stored) Put(k, v);
    Make();
    StartOK();
    Toggles got = Memory();
    Toggles want = c.want;
    for (auto& [id, g] : want.generations) {
      // "new" is replaced only if the coordinator made a well-formed UUID. Otherwise it stays in
      // place and the comparison below fails.
      if (g == "new" && got.generations.count(id) && IsUUID(got.generations[id])) g = got.generations[id];
    }
    EXPECT_EQ(got, want);
    if (!c.warning.empty()) {
      // Matched as a part of the log, so a case may leave off the end of a message, as the one
      // with broken generations does with the parser's text.
      EXPECT_TRUE(log_->Has(c.warning)) << log_->Text();
    }
    EXPECT_TRUE(log_->Has(fmt::format("[coordinator] sync toggles loaded: volume_enabled={}", want.enabled.size())));
    // A made-up generation is stored at once.
    if (c.stored.count(kConfigInitialPriority) && !got.generations.empty() && !c.stored.count(kConfigInitialGeneration)) {
      EXPECT_EQ(Ledger().generations, got.generations);
    }
  }
}

// --- Dropping a priority ---

TEST_F(SwitchTest, APriorityIsDroppedOnlyForTheCurrentRequest) {
  struct Case {
    const char* name;
    // A drop must name the request exactly. A run needs an id and the current generation; the
    // other call needs both the priority and the generation to match, so 8 instead of 7 changes
    // nothing.
    std::function<base::Error(Coordinator&)> report;
    bool dropped;
  } cases[] = {
      {"run of the current request", [](Coordinator& c) { return c.ClearInitialSyncPriorityForRun({"r1", "101", 7, "g-now"}); }, true},
      {"run of an older request", [](Coordinator& c) { return c.ClearInitialSyncPriorityForRun({"r1", "101", 7, "g-old"}); }, false},
      {"run without generation", [](Coordinator& c) { return c.ClearInitialSyncPriorityForRun({"r1", "101", 7, ""}); }, false},
      {"run without id", [](Coordinator& c) { return c.ClearInitialSyncPriorityForRun({"", "101", 7, "g-now"}); }, false},
      {"not needed, other priority", [](Coordinator& c) { return c.ClearInitialSyncPriorityIfUnneeded("101", 8, "g-now"); }, false},
      {"not needed, current request", [](Coordinator& c) { return c.ClearInitialSyncPriorityIfUnneeded("101", 7, "g-now"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Current();
    // Volume 102 is the bystander: its priority and generation must survive every case.
    Put(kConfigInitialPriority, R"({"101":7,"102":2})");
    Put(kConfigInitialGeneration, R"({"101":"g-now","102":"g2"})");
    Make();
    StartOK();
    // A report that doesn't match is ignored, not refused, so there is no error in either outcome.
    EXPECT_FALSE(c.report(*coord_));
    const Toggles want = c.dropped ? Toggles{{}, {{"102", 2}}, {{"102", "g2"}}, {}}
                                   : Toggles{{}, {{"101", 7}, {"102", 2}}, {{"101", "g-now"}, {"102", "g2"}}, {}};
    EXPECT_EQ(Memory(), want);
    EXPECT_EQ(Ledger(), want);
  }
}

TEST_F(SwitchTest, AFailedDropIsStaleUntilTheNextPass) {
  // Dropping a request takes two writes, first the priorities and then the generations. Failing
  // the second shows that the first is taken back with it.
  for (const auto& [fail, text] : std::vector<std::pair<int, std::string>>{
           {1, "ledger: injected failure"}, {2, "clear initial sync priority run ID: ledger: injected failure"}}) {
    SCOPED_TRACE(text);
    TearDown();
    SetUp();
    Current();
    Put(kConfigInitialPriority, R"({"101":7})");
    Put(kConfigInitialGeneration, R"({"101":"g-now"})");
    Make();
    StartOK();
    faults_->Arm({fail});
    base::Error err = coord_->ClearInitialSyncPriorityIfUnneeded("101", 7, "g-now");
    EXPECT_EQ(err.text(), text);
    // Memory drops the priority although the ledger still has it, and the stale mark remembers the
    // difference. The peer is asked directly because the fixture's Memory() hides that mark.
    EXPECT_EQ(CoordinatorTestPeer(*coord_).Memory(), (Toggles{{}, {}, {}, {"101"}}));
    // Nothing was written: both keys still name the request.
    EXPECT_EQ(Sqlite(kConfigInitialPriority), R"({"101":7})");
    EXPECT_EQ(Sqlite(kConfigInitialGeneration), R"({"101":"g-now"})");
    // Only one write number was armed, so the retry made by this pass gets through and the mark is
    // cleared.
    ASSERT_FALSE(CoordinatorTestPeer(*coord_).Reconcile(base::Context::Background()));
    EXPECT_EQ(Sqlite(kConfigInitialPriority), "{}");
    EXPECT_EQ(Sqlite(kConfigInitialGeneration), "{}");
    EXPECT_EQ(CoordinatorTestPeer(*coord_).Memory(), Toggles{});
  }
}

// --- Auto-enable ---

VolumeInfo Created(const std::string& id, const std::string& root, int64_t created) {
  VolumeInfo v = Volume(id, "V" + id, root);
  // The creation time is what the auto-enable pass compares with the device's baseline.
  v.CreatedAtMs = created;
  return v;
}

TEST_F(SwitchTest, TheFirstAuthoritativeListOnlyRecordsTheDecidedSet) {
  Current();
  // 101 is newer than the baseline and would qualify later on. It stays off here because no
  // decided set exists yet, and the first one only takes stock.
  std::vector<VolumeInfo> three = {Created("101", Root("V101"), kBaseline + 5), Created("102", Root("V102"), 1),
                                   Created("103", Root("V103"), 0)};
  // The second member says whether the list is authoritative; false marks a fallback list.
  source_->Set({three, false});
  Make().SetDeviceSyncBaselineFunc([] { return kBaseline; });
  StartOK();
  EXPECT_EQ(Sqlite(kConfigAutoEnableDecided), "");  // a fallback list decides nothing
  source_->Set({three, true});
  ASSERT_FALSE(CoordinatorTestPeer(*coord_).Reconcile(base::Context::Background()));
  EXPECT_EQ(Sqlite(kConfigAutoEnableDecided), R"(["101","102","103"])");
  EXPECT_TRUE(log_->Has(
      "[coordinator] auto-enable baseline established with 3 existing volume(s); none auto-enabled this round"));
  EXPECT_TRUE(Memory().enabled.empty());
  // Volumes that are merely recorded get no folder.
  EXPECT_FALSE(fs::exists(Root("V101")));
}

TEST_F(SwitchTest, AutoEnableSwitchesOnOnlyVolumesCreatedAfterTheBaseline) {
  Current();
  // An empty array is not the same as a missing key: the first round counts as done, so this start
  // may already switch volumes on.
  Put(kConfigAutoEnableDecided, "[]");
  MakeFolder(Root("V204"), "", "someone else's");
  // 201 is newer and goes on. 202 lies exactly on the baseline, which isn't after it, so it is
  // decided but stays off. 203 has creation time 0 and stays undecided. 204 is newer, but its
  // folder is taken.
  source_->Set({{Created("201", Root("V201"), kBaseline + 1), Created("202", Root("V202"), kBaseline),
                 Created("203", Root("V203"), 0), Created("204", Root("V204"), kBaseline + 1)},
                true});
  Make().SetDeviceSyncBaselineFunc([] { return kBaseline; });
  StartOK();
  coord_->SetDeviceSyncBaselineFunc([] { return int64_t{0}; });  // ignored once started
  EXPECT_EQ(Sqlite(kConfigVolumeEnabled), R"(["201"])");
  EXPECT_EQ(Sqlite(kConfigAutoEnableDecided), R"(["201","202","204"])");
  EXPECT_TRUE(log_->Has("[coordinator] auto-enabled sync for 1 newly discovered volume(s)"));
  EXPECT_TRUE(log_->Has("[coordinator] volume=204 auto-enable skipped, local root unavailable: local sync directory is "
                        "occupied"));
  ASSERT_TRUE(Eventually([&] { return Running("201"); }));
  // The foreign folder must not have received an ownership marker.
  EXPECT_EQ(Marker(Root("V204")), "<none>");
  // Switched off by the user: decided, so it stays off.
  ASSERT_FALSE(Switch({{"201", false, 0}}));
  ASSERT_FALSE(CoordinatorTestPeer(*coord_).Reconcile(base::Context::Background()));
  EXPECT_EQ(Sqlite(kConfigVolumeEnabled), "[]");
  EXPECT_FALSE(coord_->IsVolumeEnabled("201"));
}

TEST_F(SwitchTest, APrepareFailureUndoesThePassAndSwitchesNothingOn) {
  for (bool occupied : {false, true}) {
    SCOPED_TRACE(occupied ? "second root occupied" : "second root fails");
    TearDown();
    SetUp();
    Current();
    Put(kConfigAutoEnableDecided, R"(["100"])");
    // 301 is prepared before 302 fails, so the pass has a new folder to take back.
    source_->Set({{Created("301", Root("V301"), kBaseline + 1), Created("302", Root("V302"), kBaseline + 2)}, true});
    Make().SetDeviceSyncBaselineFunc([] { return kBaseline; });
    preparer_->prepare_errors["302"] = occupied ? ErrLocalRootOccupied : base::NewError("disk on fire");
    StartOK();
    EXPECT_FALSE(fs::exists(Root("V301")));
    // The key was never written, which differs from "[]", the form left after a volume is switched
    // off.
    EXPECT_EQ(Sqlite(kConfigVolumeEnabled), "");
    EXPECT_TRUE(Memory().enabled.empty());
    // An occupied folder is a lasting answer, so 302 is decided and not tried again. After any
    // other error nothing new is decided, and both volumes remain candidates. The 100 stored
    // before is kept either way.
    EXPECT_EQ(Sqlite(kConfigAutoEnableDecided), occupied ? R"(["100","302"])" : R"(["100"])");
    EXPECT_TRUE(log_->Has("[coordinator] volume=302 auto-enable skipped, prepare local root failed: "));
  }
}

TEST_F(SwitchTest, WithoutBaselineOnlyTheUsersChoicesAreDecided) {
  Current();
  Put(kConfigAutoEnableDecided, "[]");
  // Written straight into the ledger before the start, this stands for a choice the user made
  // earlier.
  testutil::SwitchOn(*ledger_, {"402"});
  source_->Set({{Created("401", Root("V401"), kBaseline + 1), Created("402", Root("V402"), kBaseline + 1)}, true});
  Make();  // no baseline function: 0
  StartOK();
  // 401 stays undecided, so it can still be judged once a baseline is known.
  EXPECT_EQ(Sqlite(kConfigAutoEnableDecided), R"(["402"])");
  EXPECT_EQ(Memory().enabled, std::set<std::string>{"402"});
}

// --- Legacy folders ---

TEST_F(SwitchTest, TheFolderMigrationRunsEachStepOnce) {
  struct Case {
    const char* name;
    // nullopt leaves the row out. Only the exact text "1" counts as done, so "0" and "true" make
    // the step run again.
    std::optional<std::string> owner, state;
    int adopted, initialized;
  } cases[] = {
      {"both done", "1", "1", 0, 0},
      {"state step not done", "1", "0", 0, 1},
      {"neither done", std::nullopt, std::nullopt, 1, 1},
      {"owner marker holds other text", "true", "1", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.owner) Put(kConfigRootOwnerMigrated, *c.owner);
    if (c.state) Put(kConfigRootStateMigrated, *c.state);
    Make();
    StartOK();
    EXPECT_EQ(preparer_->adopted, c.adopted);
    EXPECT_EQ(preparer_->initialized, c.initialized);
    // Whichever steps ran, both markers end at "1", so the next start skips them.
    EXPECT_EQ(Sqlite(kConfigRootOwnerMigrated), "1");
    EXPECT_EQ(Sqlite(kConfigRootStateMigrated), "1");
  }
  TearDown();
  SetUp();
  Make();
  // Has to follow Make(), which creates the preparer.
  preparer_->migrate_error = base::NewError("boom");
  EXPECT_EQ(coord_->Start(base::Context::Background()).text(), "coordinator: migrate legacy volume roots: boom");
  // The marker is written only after the step succeeds, so the next start tries the migration
  // again.
  EXPECT_EQ(Sqlite(kConfigRootOwnerMigrated), "");
  EXPECT_TRUE(coord_->States().empty());
}

// --- SetVolumeSyncItems ---

TEST_F(SwitchTest, SwitchChangesCaseByCase) {
  struct Case {
    const char* name;
    // Runs once 101 is on with priority 7 and its run r1 exists; nullptr means that this state is
    // enough.
    std::function<void(SwitchTest&)> setup;
    std::vector<rpc::VolumeSyncItem> items;
    std::string error;  // "" for success
    std::function<void(SwitchTest&, const Toggles& before)> check;
  };
  // A refused change may leave no trace, neither in memory nor in the ledger.
  const auto unchanged = [](SwitchTest& t, const Toggles& before) {
    EXPECT_EQ(t.Memory(), before);
    EXPECT_EQ(t.Ledger(), before);
  };
  // Ids are checked on all items, so one empty id refuses the whole call. Priorities are checked
  // only on the first item of each volume, which is why -1 on a repeated item is harmless but on a
  // kept one is an error.
  const Case cases[] = {
      {"the first item of a volume counts", nullptr, {{"102", true, 0}, {"102", false, 0}}, "",
       [](SwitchTest& t, const Toggles&) {
         EXPECT_EQ(t.Memory().enabled, (std::set<std::string>{"101", "102"}));
         EXPECT_TRUE(Eventually([&] { return t.Running("102"); }));
       }},
      {"an empty id anywhere", nullptr, {{"102", true, 0}, {"", true, 0}}, "coordinator: empty volume id", unchanged},
      {"a negative priority", nullptr, {{"102", true, -1}}, "initial sync priority must be non-negative",
       [&](SwitchTest& t, const Toggles& before) {
         unchanged(t, before);
         // The priority is refused before the volume list is asked for.
         EXPECT_EQ(t.source_->Calls(), t.calls_before_);  // no discovery
       }},
      {"a negative priority behind the kept item", nullptr, {{"102", true, 0}, {"102", true, -1}}, "",
       [](SwitchTest& t, const Toggles&) { EXPECT_TRUE(t.coord_->IsVolumeEnabled("102")); }},
      {"priority 0 keeps 7", nullptr, {{"101", true, 0}}, "",
       [](SwitchTest& t, const Toggles& before) {
         // Priority 0 on an enabled volume means no new request: both the 7 and its generation
         // stay.
         EXPECT_EQ(t.Memory(), before);
         EXPECT_EQ(t.Ledger(), before);
       }},
      {"7 again is a new request", nullptr, {{"101", true, 7}}, "",
       [](SwitchTest& t, const Toggles& before) {
         const std::string now = t.Memory().generations.at("101");
         EXPECT_NE(now, before.generations.at("101"));
         EXPECT_TRUE(IsUUID(now));
         EXPECT_EQ(t.Ledger(), t.Memory());
         // The run of the old request does not drop the new one; the running
         // worker's run carries the new request.
         EXPECT_FALSE(t.coord_->ClearInitialSyncPriorityForRun({"r1", "101", 7, before.generations.at("101")}));
         // The report carried the right priority but the old generation, so it was ignored. The
         // generation tells two requests with the same number apart.
         EXPECT_EQ(t.Memory().priorities.at("101"), 7);
         EXPECT_EQ(t.Run("r1"), "pending|7|" + now);
       }},
      {"switching off", nullptr, {{"101", false, 0}}, "",
       [](SwitchTest& t, const Toggles&) {
         EXPECT_EQ(t.Memory(), Toggles{});
         // Emptied keys are stored as empty containers; the rows are not deleted.
         EXPECT_EQ(t.Sqlite(kConfigVolumeEnabled), "[]");
         EXPECT_EQ(t.Sqlite(kConfigInitialPriority), "{}");
         EXPECT_EQ(t.Sqlite(kConfigInitialGeneration), "{}");
         EXPECT_EQ(t.Run("r1").substr(0, 10), "cancelled|");
         // Checked without waiting: the worker has to be gone by the time the call returns.
         EXPECT_EQ(t.coord_->States().count("101"), 0u);
         EXPECT_EQ(t.runners_->Running("101"), 0);
         EXPECT_TRUE(t.log_->Has("[coordinator] volume=101 sync disabled by user, worker stopped"));
       }},
      {"an unknown volume", nullptr, {{"999", true, 0}}, "volume is unavailable",
       [&](SwitchTest& t, const Toggles& before) {
         unchanged(t, before);
         // An id that isn't known yet causes one fresh listing before the call gives up.
         EXPECT_EQ(t.source_->Calls(), t.calls_before_ + 1);  // one discovery on demand
         EXPECT_TRUE(t.log_->Has("discovering volume list on demand"));
       }},
      {"an occupied folder",
       [](SwitchTest& t) { t.MakeFolder(t.Root("Roadmap"), "", "not ours"); },
       {{"102", true, 0}}, "local sync directory is occupied",
       [&](SwitchTest& t, const Toggles& before) {
         unchanged(t, before);
         EXPECT_EQ(Marker(t.Root("Roadmap")), "<none>");
       }},
      {"a missing folder starts afresh",
       [](SwitchTest& t) {
         // The recovery row says that the folder went missing, and the file row describes content
         // that went with it. Switching on must clear such rows, or the index would list files
         // that the new folder doesn't have.
         t.PutRow({"102", "", std::string(kRootMissing), std::string(kCodeRootMissing), "", 1});
         t.AddFileRow("102", t.Root("Roadmap") + "/a");
       },
       {{"102", true, 0}}, "",
       [](SwitchTest& t, const Toggles&) { EXPECT_EQ(t.FileRows("102"), 0); }},
      {"a folder restored from an archive keeps its state",
       [](SwitchTest& t) {
         t.PutRow({"102", "", std::string(kRootMissing), std::string(kCodeRootMissing), "", 1});
         t.AddFileRow("102", t.Root("Roadmap") + "/a");
         // The preparer reports that the content came back, so the index still fits and must be
         // kept.
         t.preparer_->restored.insert("102");
       },
       {{"102", true, 0}}, "",
       [](SwitchTest& t, const Toggles&) { EXPECT_EQ(t.FileRows("102"), 1); }},
      {"a stale stop is skipped", nullptr, {{"101", false, 0}}, "",
       [](SwitchTest& t, const Toggles&) {
         CoordinatorTestPeer peer(*t.coord_);
         // Remembers the version left by switching off. Switching on again moves it on, so the
         // late stop below no longer matches and must spare the new worker.
         const uint64_t off = peer.Version("101");
         ASSERT_FALSE(t.Switch({{"101", true, 0}}));
         ASSERT_TRUE(Eventually([&] { return t.Running("101"); }));
         EXPECT_FALSE(peer.StopVolumeIfStillDisabled("101", off));
         EXPECT_TRUE(t.Running("101"));
       }},
      {"an unhealthy sync root",
       [](SwitchTest& t) {
         // The root's path still leads to the same content, but it is now a symlink, which the
         // root guard doesn't accept as healthy.
         fs::rename(t.sync_root_, t.base_ + "/elsewhere");
         fs::create_directory_symlink(t.base_ + "/elsewhere", t.sync_root_);
         // The fake clock can fire only timers that are already waiting, so they have to be
         // registered before time moves.
         t.clock_.WaitForTimers(3);
         t.clock_.Advance(2s);
         ASSERT_TRUE(Eventually([&] { return t.coord_->DeviceRootStatus().Status != kRootHealthy; }));
       },
       {{"102", true, 0}}, "local sync directory is unavailable", unchanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Current();
    source_->Set({{Volume("101", "Plans", Root("Plans")), Volume("102", "Roadmap", Root("Roadmap"))}, true});
    Make();
    StartOK();
    ASSERT_FALSE(Switch({{"101", true, 7}}));
    ASSERT_TRUE(Eventually([&] { return Running("101"); }));
    // The run row is added after the first request, so it starts without one; only the second
    // switch passes priority and generation to it.
    AddRun("r1", "101");
    ASSERT_FALSE(Switch({{"101", true, 7}}));  // the run takes the request
    if (c.setup) c.setup(*this);
    // Taken after the setup, so that only the effect of the tested call is compared.
    const Toggles before = Memory();
    calls_before_ = source_->Calls();
    base::Error err = Switch(c.items);
    EXPECT_EQ(err.text(), c.error);
    c.check(*this, before);
  }
}

// A ledger failing at each write of one change: the error as the caller
// sees it, and memory equal to the ledger afterwards.
TEST_F(SwitchTest, ALedgerFailingAtEachWrite) {
  // Writes of the change: 1-3 the three keys in one transaction, 4 the
  // reset of the missing folder, 5 the run changes, 6 the decided set.
  struct Case {
    // Positions in the write sequence counted from Arm(). With {4, 5} the reset fails, and number
    // 5 is then the first write of the undo, whose failure is reported for all three keys.
    std::set<int> fail;
    std::string error;
    bool committed;
    bool reset;  // the missing folder's rows were cleared
  } cases[] = {
      {{}, "", true, true},
      {{1}, "ledger: injected failure", false, false},
      {{2}, "persist initial sync priorities: ledger: injected failure", false, false},
      {{3},
       "persist initial sync priority generations: ledger: injected failure (rollback priorities: <nil>; rollback "
       "enabled volumes: <nil>)",
       false, false},
      {{4}, "reset recovery volume states: ledger: injected failure", false, false},
      {{5},
       "apply initial sync run changes: ledger: injected failure (rollback generations: <nil>; rollback priorities: "
       "<nil>; rollback enabled volumes: <nil>)",
       false, true},
      {{6}, "", true, true},
      {{4, 5},
       "reset recovery volume states: ledger: injected failure (rollback enabled volumes: ledger: injected failure; "
       "rollback priorities: ledger: injected failure; rollback priority generations: ledger: injected failure)",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.fail));
    TearDown();
    SetUp();
    Current();
    // With a decided set in place, the passes add the volumes that were switched on, which the
    // check of write 6 relies on.
    Put(kConfigAutoEnableDecided, "[]");
    source_->Set({{Volume("101", "Plans", Root("Plans")), Volume("102", "Roadmap", Root("Roadmap")),
                   Volume("103", "Notes", Root("Notes"))},
                  true});
    Make();
    StartOK();
    ASSERT_FALSE(Switch({{"101", true, 0}, {"102", true, 0}}));
    ASSERT_TRUE(Eventually([&] { return Running("101") && Running("102"); }));
    AddRun("r1", "101");
    AddRun("r2", "102");
    // 103 is the volume with the missing folder; without this row the change would have nothing to
    // reset and the later writes would have other numbers.
    PutRow({"103", "", std::string(kRootMissing), std::string(kCodeRootMissing), "", 1});
    AddFileRow("103", Root("Notes") + "/a");
    const Toggles before = Memory();
    faults_->Arm(c.fail);
    // One call with each kind of effect: a new request for 101, a stop for 102, and a folder to
    // prepare and reset for 103.
    base::Error err = Switch({{"101", true, 7}, {"102", false, 0}, {"103", true, 0}});
    EXPECT_EQ(err.text(), c.error);
    const Toggles mem = Memory();
    if (c.fail.size() < 2) {
      EXPECT_EQ(mem, Ledger());
    } else {
      // The undo failed too: the ledger keeps the change until the next write of the keys.
      EXPECT_EQ(Ledger().enabled, (std::set<std::string>{"101", "103"}));
    }
    if (c.committed) {
      EXPECT_EQ(mem.enabled, (std::set<std::string>{"101", "103"}));
      EXPECT_EQ(mem.priorities, (std::map<std::string, int64_t>{{"101", 7}}));
      EXPECT_EQ(Run("r1"), "pending|7|" + mem.generations.at("101"));
      EXPECT_EQ(Run("r2").substr(0, 10), "cancelled|");
      EXPECT_TRUE(fs::exists(Root("Notes")));
      // A failed decided-set write only warns; the pass that follows records
      // the switched-on volume all the same.
      EXPECT_EQ(Sqlite(kConfigAutoEnableDecided), R"(["101","102","103"])");
      // Compares two truth values, so the warning must also be absent when nothing was made to
      // fail.
      EXPECT_EQ(log_->Has("[coordinator] persist auto-enable decided set failed: ledger: injected failure"),
                c.fail.count(6) > 0);
    } else {
      EXPECT_EQ(mem, before);
      // Even when write 5 fails the runs are untouched, since the fault comes before their update.
      EXPECT_EQ(Run("r1"), "pending|0|");
      EXPECT_EQ(Run("r2"), "pending|0|");
      EXPECT_FALSE(fs::exists(Root("Notes"))) << "the preparation of this call is undone";
      // The worker of 102 is not stopped for a change that doesn't hold.
      EXPECT_TRUE(Running("102"));
    }
    // The reset isn't part of the undo: when write 5 fails, the switches go back but the cleared
    // file rows of 103 stay cleared.
    EXPECT_EQ(FileRows("103"), c.reset ? 0 : 1);
  }
}

}  // namespace
}  // namespace orveldrive::coordinator
