// Renamed and replaced volumes on real folders and a real ledger: the
// move, the rewritten paths and the restarted worker; a taken target;
// the refusals of the rename executor; a replacement; a move whose ledger
// step failed, finished by a later pass; and a missing folder switched off.
#include <gtest/gtest.h>

#include "orvel-drive/client/core/coordinator/coordinator.h"
#include "orvel-drive/client/core/coordinator/coordinator_fakes.h"
#include "orvel-drive/client/core/coordinator/coordinator_test_util.h"
#include "orvel-drive/client/internal/store/dao/volume_binding.h"

namespace orveldrive::coordinator {
namespace {

using testutil::Eventually;
using testutil::FakeRunners;
using testutil::ScopedLogCapture;
using testutil::ScriptedSource;
using testutil::Shell;
using testutil::ShellQuote;
using testutil::Volume;
namespace fs = std::filesystem;

// Runs the real renamer, replacer and preparer against one ledger and one sync root, while the
// volume source and the workers are fakes. A test lays out folders and rows, scripts the source,
// builds the coordinator with Make, starts it, then changes the script and calls Pass. Ledger
// checks go through the sqlite3 program or the DAO, so they test what was stored rather than what
// the coordinator remembers.
class RenameTest : public testutil::VolumeFolderTest {
 public:
  void SetUp() override {
    VolumeFolderTest::SetUp();
    fs::create_directories(sync_root_);
    faults_ = std::make_shared<testutil::WriteFaults>();
    // The store and the fixture share faults_, so a test can arm write failures after the
    // coordinator has taken the store.
    cfg_ = std::make_shared<testutil::FaultyConfigStore>(NewLedgerConfigStore(db_.get()), faults_);
    // Both keys are stored before any test builds its coordinator, so Start finds them already
    // set.
    for (std::string_view key : {kConfigRootOwnerMigrated, kConfigRootStateMigrated}) {
      ASSERT_FALSE(cfg_->Set({std::string(key), "1", 1}));
    }
    source_ = std::make_shared<ScriptedSource>();
    runners_ = std::make_unique<FakeRunners>(clock_);
    // The renamer takes its time from the test clock, which lets a test compare a recorded
    // timestamp exactly.
    renamer_ = NewVolumeRenamer(db_.get(), sync_root_, [this] { return base::UnixMillis(clock_.Now()); });
  }
  // Some tests never call Make, and the executor test calls this in the middle of its body, so a
  // null coord_ must be accepted. The coordinator goes before the base class tears down because
  // its renamer, replacer and config store were built on the raw db_ pointer.
  void TearDown() override {
    if (coord_) coord_->Stop();
    coord_.reset();
    VolumeFolderTest::TearDown();
  }
  // Volume 101 switched on, its folder Plans claimed, one file indexed and
  // one scan pending below it.
  void Plans() {
    PutBinding("101", Root("Plans"));
    ASSERT_TRUE(Plain()->Prepare("101", Root("Plans")).ok());
    testutil::WriteFileText(Root("Plans") + "/doc.txt", "plans");
    AddIndexedFile("101", Root("Plans") + "/doc.txt");
    AddPendingScan("101", Root("Plans") + "/dir");
    testutil::SwitchOn(*cfg_, {"101"});
  }
  // The volume already carries its new name while LocalRoot still points at the old folder;
  // DesiredLocalRoot is what asks for the move.
  static VolumeInfo Renamed(const std::string& from, const std::string& to) {
    VolumeInfo v = Volume("101", "Roadmap", from);
    v.DesiredLocalRoot = to;
    return v;
  }
  // All collaborators are set before Start, which may already need them. Later source_->Set calls
  // still reach the coordinator because it shares the same source object.
  Coordinator& Make() {
    coord_ = std::make_unique<Coordinator>(cfg_, source_, runners_->Factory(), "dev-test", &clock_);
    coord_->SetSyncRootGuard(sync_root_);
    coord_->SetVolumeRenamer(renamer_);
    coord_->SetVolumeReplacer(NewVolumeReplacer(db_.get(), sync_root_));
    coord_->SetVolumeRootPreparer(Plain());
    return *coord_;
  }
  void StartOK() {
    base::Error err = coord_->Start(base::Context::Background());
    ASSERT_FALSE(err) << err.text();
  }
  // Runs one reconcile pass. Tests check disk and ledger as soon as it returns, but wait with
  // Eventually for a worker to be running.
  base::Error Pass() { return CoordinatorTestPeer(*coord_).Reconcile(base::Context::Background()); }
  bool Running(const std::string& id) {
    auto s = coord_->States();
    return s.count(id) && s[id] == kStateRunning;
  }
  // Gives "<root>|<status>", or the error text when there is no row, so a purged binding can be
  // compared as "dao: not found".
  std::string Binding(const std::string& id) {
    auto b = dao::VolumeBindingDAO(db_.get()).Get(id);
    return b.ok() ? b->LocalRoot + "|" + b->Status : b.error().text();
  }
  // Reads the ledger file from a separate process, so it sees committed values only and nothing
  // held in memory by the store or the coordinator.
  std::string Sqlite(std::string_view key) {
    return Shell("sqlite3 " + ShellQuote(ledger_path_) + " \"SELECT value FROM device_config WHERE key = '" +
                 std::string(key) + "'\"");
  }

  ScopedLogCapture log_;
  std::shared_ptr<testutil::WriteFaults> faults_;
  std::shared_ptr<ConfigStore> cfg_;
  std::shared_ptr<ScriptedSource> source_;
  std::unique_ptr<FakeRunners> runners_;
  std::shared_ptr<VolumeRenamer> renamer_;
  // Declared last and therefore destroyed first, ahead of the source, runners and store it uses.
  std::unique_ptr<Coordinator> coord_;
};

TEST_F(RenameTest, PlansBecomesRoadmapInOneRename) {
  Plans();
  // Taken before the pass, since a rename keeps the inode number while a copied folder would get a
  // new one.
  const std::string inode = InodeByStat(Root("Plans"));
  source_->Set({{Volume("101", "Plans", Root("Plans"))}, true});
  Make();
  StartOK();
  ASSERT_TRUE(Eventually([&] { return Running("101"); }));
  source_->Set({{Renamed(Root("Plans"), Root("Roadmap"))}, true});
  ASSERT_FALSE(Pass());
  EXPECT_FALSE(fs::exists(Root("Plans")));
  EXPECT_EQ(InodeByStat(Root("Roadmap")), inode);  // moved, not copied
  EXPECT_EQ(testutil::ReadFileText(Root("Roadmap") + "/doc.txt"), "plans");
  EXPECT_EQ(StoredPaths("101"), Root("Roadmap") + "/doc.txt|" + Root("Roadmap") + "/dir");
  EXPECT_EQ(Binding("101"), Root("Roadmap") + "|active");
  // The intent recorded for the move is cleared once the paths and the binding have followed the
  // folder.
  EXPECT_EQ(Sqlite(kConfigRenameIntents), "{}");
  // Running alone could still be true of the worker from before the move. The build count tells
  // them apart: Start built the first and the rename the second.
  ASSERT_TRUE(Eventually([&] { return Running("101") && runners_->BuildCount("101") == 2; }));
  EXPECT_EQ(runners_->Builds().back().info.LocalRoot, Root("Roadmap"));
  // Exactly one worker means the one on the old root was stopped, not left beside the new one.
  EXPECT_EQ(runners_->Running("101"), 1);
  EXPECT_TRUE(log_->Has("[coordinator] volume=101 local dir renamed "));
}

TEST_F(RenameTest, ATakenTargetIsRecordedAndNothingMoves) {
  Plans();
  MakeFolder(Root("Roadmap"), "", "someone else's");
  const std::string identity = CurrentIdentity(Root("Plans"));
  source_->Set({{Volume("101", "Plans", Root("Plans"))}, true});
  Make();
  StartOK();
  ASSERT_TRUE(Eventually([&] { return Running("101"); }));
  source_->Set({{Renamed(Root("Plans"), Root("Roadmap"))}, true});
  ASSERT_FALSE(Pass());
  // The row holds the volume, the identity of the folder that stayed, the status, the error code,
  // the message for the user (the new folder name is taken, sync is paused) and the time in
  // milliseconds. The clock is the fixture's, so the time matches to the digit.
  EXPECT_EQ(RowBySqlite3("101"), "101|" + identity +
                                     "|rename_target_occupied|local_rename_target_occupied|"
                                     "新的本地同步文件夹名称已被占用，已暂停同步|" +
                                     std::to_string(base::UnixMillis(clock_.Now())));
  EXPECT_EQ(testutil::ReadFileText(Root("Plans") + "/doc.txt"), "plans");
  EXPECT_EQ(testutil::TreeFiles(Root("Roadmap")), (std::map<std::string, std::string>{{"doc.txt", "someone else's"}}));
  EXPECT_EQ(StoredPaths("101"), Root("Plans") + "/doc.txt|" + Root("Plans") + "/dir");
  // A blocked volume has no entry in States at all, and the pass itself still succeeds.
  EXPECT_EQ(coord_->States().count("101"), 0u);
  EXPECT_TRUE(log_->Has("blocked (target occupied); sync stopped and will retry when it frees"));
}

TEST_F(RenameTest, TheExecutorRefusesWhatItMustNotMove) {
  // The expected text is compared as a prefix, with "<root>" standing for the sync root. "ready"
  // and "blocked" are successful answers of PrepareRename; everything else is an error.
  struct Case {
    const char* name;
    std::function<void(RenameTest&)> setup;
    std::string new_root;  // relative to the sync root
    std::string prepare;   // "ready", "blocked" or the error
  } cases[] = {
      {"a symlinked source",
       [](RenameTest& t) {
         // The link leads to a proper directory, so a check that followed links would accept it;
         // the refusal shows that the link itself is examined.
         fs::create_directories(t.base_ + "/real");
         fs::create_directory_symlink(t.base_ + "/real", t.Root("Plans"));
         t.PutBinding("101", t.Root("Plans"));
       },
       "Roadmap", "rename: source root \"<root>/Plans\" is not a normal directory: "},
      {"a root two levels down", [](RenameTest& t) { t.Plans(); }, "Work/Roadmap",
       "rename: root out of sync root \"<root>\" (old=\"<root>/Plans\" new=\"<root>/Work/Roadmap\")"},
      {"a plain file at the target",
       [](RenameTest& t) {
         t.Plans();
         testutil::WriteFileText(t.Root("Roadmap"), "x");
       },
       "Roadmap", "blocked"},
      {"the same path", [](RenameTest& t) { t.Plans(); }, "Plans/", "ready"},
      {"a missing source", [](RenameTest& t) { t.PutBinding("101", t.Root("Plans")); }, "Roadmap",
       "rename: source root \"<root>/Plans\" is missing"},
      {"no binding", nullptr, "Roadmap", "rename: get binding 101: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases bind volume 101 to Plans, so each needs a new folder tree and ledger. The
    // first round tears down what gtest set up, and the last round's fixture is left for gtest to
    // tear down.
    TearDown();
    SetUp();
    if (c.setup) c.setup(*this);
    base::Result<bool> ready = renamer_->PrepareRename("101", Root(c.new_root));
    std::string got = !ready.ok() ? ready.error().text() : *ready ? "ready" : "blocked";
    std::string want = c.prepare;
    // The 6 is the length of "<root>". A text such as "rename: get binding 101: " then matches
    // whatever cause follows it.
    for (size_t at; (at = want.find("<root>")) != std::string::npos;) want.replace(at, 6, sync_root_);
    EXPECT_EQ(got.substr(0, want.size()), want);
    // A refusal must not leave a target folder behind. A regular file is allowed there because the
    // plain-file case put it there itself.
    if (!ready.ok() || !*ready) {
      EXPECT_FALSE(fs::exists(Root(c.new_root)) && !fs::is_regular_file(Root(c.new_root)));
    }
  }
}

TEST_F(RenameTest, AnEarlierMoveIsFinishedWithoutMoving) {
  Plans();
  fs::rename(Root("Plans"), Root("Roadmap"));  // the user was quicker
  ASSERT_TRUE(renamer_->PrepareRename("101", Root("Roadmap")).ok());
  // Roadmap exists here just as in the taken-target test, but with the source gone the answer is
  // ready instead of blocked.
  EXPECT_TRUE(*renamer_->PrepareRename("101", Root("Roadmap")));
  ASSERT_FALSE(renamer_->EnsureLocalRoot("101", Root("Roadmap")));
  EXPECT_TRUE(log_->Has("[rename] volume=101 old dir absent, new dir present; assuming prior move, finishing "
                        "rebase+binding"));
  EXPECT_EQ(StoredPaths("101"), Root("Roadmap") + "/doc.txt|" + Root("Roadmap") + "/dir");
  EXPECT_EQ(Binding("101"), Root("Roadmap") + "|active");
}

// The ledger step after the move fails; the volume source then points the
// binding at the folder of the current name, as it does for a folder that
// lost its marker, and offers no rename any more. The recorded move still
// brings the stored paths along.
TEST_F(RenameTest, AMoveWhoseLedgerStepFailedIsFinishedByTheNextPass) {
  Plans();
  source_->Set({{Volume("101", "Plans", Root("Plans"))}, true});
  Make();
  StartOK();
  // ASSERT_TRUE inside the lambda leaves only the lambda, so a failed statement marks the test as
  // failed without ending it.
  auto exec = [&](const std::string& sql) {
    auto r = db_->SQL().Exec(sql);
    ASSERT_TRUE(r.ok()) << r.error().text();
  };
  // Aborts every update of file_index, so the folder moves on disk but its stored paths cannot
  // follow.
  exec("CREATE TRIGGER no_rebase BEFORE UPDATE ON file_index BEGIN SELECT RAISE(ABORT, 'disk went away'); END");
  source_->Set({{Renamed(Root("Plans"), Root("Roadmap"))}, true});
  // The failure of one volume's rename is logged, not returned, so the pass still reports success.
  ASSERT_FALSE(Pass());
  EXPECT_TRUE(log_->Has("[coordinator] rename local root volume=101 ")) << log_->Text();
  EXPECT_TRUE(fs::exists(Root("Roadmap")));
  EXPECT_EQ(StoredPaths("101"), Root("Plans") + "/doc.txt|" + Root("Plans") + "/dir");
  // The intent has to survive the failure, as it alone still links the old path to the new one.
  EXPECT_NE(Sqlite(kConfigRenameIntents), "{}");

  exec("DROP TRIGGER no_rebase");
  PutBinding("101", Root("Roadmap"));
  source_->Set({{Volume("101", "Roadmap", Root("Roadmap"))}, true});
  ASSERT_FALSE(Pass());
  EXPECT_EQ(StoredPaths("101"), Root("Roadmap") + "/doc.txt|" + Root("Roadmap") + "/dir");
  EXPECT_EQ(Sqlite(kConfigRenameIntents), "{}");
  ASSERT_TRUE(Eventually([&] { return Running("101"); }));
}

TEST_F(RenameTest, AMoveThatNeverHappenedIsForgotten) {
  Plans();
  // Plants the record of a move that was noted but not carried out: the old folder exists and the
  // new one does not. Start alone must drop it, without touching the folder or the stored paths.
  ASSERT_FALSE(cfg_->Set({std::string(kConfigRenameIntents),
                          base::MarshalJSON(base::json{{"101", {{"old", Root("Plans")}, {"new", Root("Roadmap")}}}}), 1}));
  source_->Set({{Volume("101", "Plans", Root("Plans"))}, true});
  Make();
  StartOK();
  EXPECT_EQ(Sqlite(kConfigRenameIntents), "{}");
  EXPECT_TRUE(fs::exists(Root("Plans")));
  EXPECT_FALSE(fs::exists(Root("Roadmap")));
  EXPECT_EQ(StoredPaths("101"), Root("Plans") + "/doc.txt|" + Root("Plans") + "/dir");
}

TEST_F(RenameTest, AReplacementPurgesTheOldVolumeAndKeepsItsFolder) {
  PutBinding("100", Root("Docs"));
  ASSERT_TRUE(Plain()->Prepare("100", Root("Docs")).ok());
  testutil::WriteFileText(Root("Docs") + "/doc.txt", "old volume's file");
  AddIndexedFile("100", Root("Docs") + "/doc.txt");
  testutil::SwitchOn(*cfg_, {"100"});
  // These keys give volume 100 stored settings, so the checks below can tell what the purge
  // removes and what it keeps.
  ASSERT_FALSE(cfg_->Set({std::string(kConfigInitialPriority), R"({"100":3})", 1}));
  ASSERT_FALSE(cfg_->Set({std::string(kConfigInitialGeneration), R"({"100":"g"})", 1}));
  ASSERT_FALSE(cfg_->Set({std::string(kConfigAutoEnableDecided), R"(["100"])", 1}));
  source_->Set({{Volume("100", "Docs", Root("Docs"))}, true});
  Make();
  StartOK();
  ASSERT_TRUE(Eventually([&] { return Running("100"); }));
  VolumeInfo fresh = Volume("200", "Docs", Root("Docs"));
  // Both volumes use the folder Docs, which is why the purge may remove only ledger rows and must
  // leave the files.
  fresh.SupersededVolumeID = "100";
  source_->Set({{fresh}, true});
  ASSERT_FALSE(Pass());
  EXPECT_EQ(coord_->States().count("100"), 0u);
  EXPECT_EQ(Binding("100"), "dao: not found");
  EXPECT_EQ(StoredPaths("100"), "|");
  EXPECT_EQ(RowBySqlite3("100"), "");
  EXPECT_EQ(testutil::ReadFileText(Root("Docs") + "/doc.txt"), "old volume's file");
  // The old volume's switch is gone and the new volume does not inherit it.
  EXPECT_EQ(Sqlite(kConfigVolumeEnabled), "[]");
  EXPECT_EQ(Sqlite(kConfigInitialPriority), "{}");
  // The list of decided volumes keeps 100 and gains 200, unlike the switch and the priority.
  EXPECT_EQ(Sqlite(kConfigAutoEnableDecided), R"(["100","200"])");
  EXPECT_FALSE(coord_->IsVolumeEnabled("100"));
  EXPECT_TRUE(log_->Has("[coordinator] volume=100 superseded by new volume=200; purged old ledger+files"));
}

// Clearing the old volume's switch writes its three keys at once: when the
// last one fails, neither the ledger nor memory has lost the switch, and
// the next pass does the whole replacement.
TEST_F(RenameTest, AReplacementWhoseSwitchClearFailsKeepsTheSwitchEverywhere) {
  PutBinding("100", Root("Docs"));
  ASSERT_TRUE(Plain()->Prepare("100", Root("Docs")).ok());
  testutil::SwitchOn(*cfg_, {"100"});
  ASSERT_FALSE(cfg_->Set({std::string(kConfigInitialPriority), R"({"100":3})", 1}));
  source_->Set({{Volume("100", "Docs", Root("Docs"))}, true});
  Make();
  StartOK();
  VolumeInfo fresh = Volume("200", "Docs", Root("Docs"));
  fresh.SupersededVolumeID = "100";
  source_->Set({{fresh}, true});
  // Each round makes a different one of the three writes fail; the outcome must be the same
  // whichever it is.
  for (int fail : {1, 2, 3}) {
    SCOPED_TRACE(fail);
    faults_->Arm({fail});
    ASSERT_FALSE(Pass());
    EXPECT_TRUE(log_->Has("[coordinator] clear sync toggle for superseded volume=100: "));
    EXPECT_EQ(Sqlite(kConfigVolumeEnabled), R"(["100"])");
    EXPECT_TRUE(coord_->IsVolumeEnabled("100"));
    // Nothing follows the bar because the binding still has the empty status it was given by
    // PutBinding.
    EXPECT_EQ(Binding("100"), Root("Docs") + "|");  // not purged
  }
  EXPECT_TRUE(log_->Has("clear volume priority generation: ledger: injected failure; keeping tombstone"));
  EXPECT_TRUE(log_->Has("clear volume priority: ledger: injected failure; keeping tombstone"));
  // With no fault armed, the unchanged source still names volume 100 as superseded, so this pass
  // can complete the replacement.
  faults_->Arm({});
  ASSERT_FALSE(Pass());
  EXPECT_EQ(Sqlite(kConfigVolumeEnabled), "[]");
  EXPECT_FALSE(coord_->IsVolumeEnabled("100"));
  EXPECT_EQ(Binding("100"), "dao: not found");
}

TEST_F(RenameTest, AMissingFolderSwitchesTheVolumeOff) {
  Plans();
  source_->Set({{Volume("101", "Plans", Root("Plans"))}, true});
  Make();
  StartOK();
  ASSERT_TRUE(Eventually([&] { return Running("101"); }));
  // The folder vanishes under a running worker while its binding and switch are still in the
  // ledger.
  fs::remove_all(Root("Plans"));
  ASSERT_FALSE(Pass());
  // The switch is cleared in the ledger as well as in memory, so the volume is stored as off.
  EXPECT_EQ(Sqlite(kConfigVolumeEnabled), "[]");
  EXPECT_FALSE(coord_->IsVolumeEnabled("101"));
  EXPECT_EQ(coord_->States().count("101"), 0u);
  EXPECT_EQ(runners_->Running("101"), 0);
}

}  // namespace
}  // namespace orveldrive::coordinator
