/*
 * Runs the preparer on folders made on disk and on rows in the ledger, and compares what a call
 * answers with the stored row and the owner marker it leaves. Tests arrange a folder, often behind
 * the preparer's back, make a call, then read disk and ledger back through the fixture's helpers
 * rather than through the preparer. Time comes from the fixture's clock, so row timestamps are
 * compared exactly. The two long round tests treat separate, sequential checks as the reference
 * and require the combined check and the check round to end in the same answers, rows and markers.
 */
#include "orvel-drive/client/core/coordinator/root_preparer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "base/io.h"
#include "orvel-drive/client/core/coordinator/coordinator_test_util.h"

namespace orveldrive::coordinator {
namespace {

using testutil::ReadFileText;
using testutil::VolumeFolderTest;
using testutil::WriteFileText;
namespace fs = std::filesystem;

// Expected markers below spell this id out: "1234\n" from a preparer without archiving,
// "1234_56_0\n" from one with it. Changing the value means changing those literals too.
constexpr char kVol[] = "1234";

// Forwards to the ledger's store, which lists its rows, counting the reads
// of one row and of all rows.
class CountingListingRootStates final : public VolumeRootStateStore, public VolumeRootStateLister {
 public:
  explicit CountingListingRootStates(std::shared_ptr<VolumeRootStateStore> inner) : inner_(std::move(inner)) {}
  base::Error Delete(std::string_view volume_id) override { return inner_->Delete(volume_id); }
  base::Result<model::VolumeRootState> Get(std::string_view volume_id) override {
    ++gets;
    return inner_->Get(volume_id);
  }
  base::Error Upsert(const model::VolumeRootState& state) override { return inner_->Upsert(state); }
  base::Result<std::vector<model::VolumeRootState>> List() override {
    ++lists;
    // The call is counted before the failure is served, so a listing that fails still shows in
    // lists.
    if (list_error) return list_error;
    // The reference form of dynamic_cast throws std::bad_cast when the wrapped store offers no
    // listing, so inner has to be a store that does.
    return dynamic_cast<VolumeRootStateLister&>(*inner_).List();
  }
  // A round's threads read folders, not rows, so plain ints do for counts that change in the
  // thread running the checks.
  int gets = 0, lists = 0;
  base::Error list_error;

 private:
  std::shared_ptr<VolumeRootStateStore> inner_;
};

class RootPreparerTest : public VolumeFolderTest {
 protected:
  void SetUp() override {
    VolumeFolderTest::SetUp();
    docs_ = Root("Docs");
  }
  // Prepares Docs with p and remembers its identity.
  void PrepareDocs(VolumeRootPreparerImpl& p) {
    // A failing ASSERT returns from this helper alone; the calling test carries on after it. The
    // identity is taken from disk and then compared with the row, so original_id_ is known to be
    // what the ledger recorded.
    base::Result<RootPreparation> prep = p.Prepare(kVol, docs_);
    ASSERT_TRUE(prep.ok()) << prep.error().text();
    original_id_ = CurrentIdentity(docs_);
    ASSERT_EQ(Row(kVol)->RootFileID, original_id_);
  }
  // A new folder in Docs' place. It is made before the old one goes, so it
  // cannot reuse the old file number.
  void ReplaceDocs(bool keep_original) {
    // With keep_original the old folder is parked as base_/kept, where a scenario can rename it
    // back with its identity intact; otherwise it is deleted. Either way the name Docs is free
    // before the last rename puts the new folder there.
    fs::create_directories(Root("Docs.new"));
    if (keep_original) {
      fs::rename(docs_, base_ + "/kept");
    } else {
      fs::remove_all(docs_);
    }
    fs::rename(Root("Docs.new"), docs_);
  }
  std::string docs_;
  std::string original_id_;
};

TEST_F(RootPreparerTest, HealthStatesOnARealRootAndLedger) {
  // The identity the row must hold after a step; null: no row at all.
  using Want = std::function<std::string()>;
  // These are functions because the table is built before the folders exist: kOriginal and
  // kCurrent look up their value when the row is compared, after the step and its check have run.
  // kNoRow is an empty function and demands that no row exists, while kEmpty demands a row whose
  // identity is empty.
  const Want kOriginal = [&] { return original_id_; };
  const Want kCurrent = [&] { return CurrentIdentity(docs_); };
  const Want kEmpty = [] { return std::string(); };
  const Want kNoRow;
  struct Step {
    const char* what;
    std::function<void()> act;
    std::string status;
    Want stored;
    std::string marker = "";  // "" not checked
  };
  // Steps of one scenario build on each other: the folder, row and marker left by one step and its
  // check are the start of the next. prepare_first claims Docs before the first step; without it
  // the scenario starts with neither folder nor row.
  struct Scenario {
    const char* name;
    bool archiving;
    bool prepare_first;
    std::vector<Step> steps;
  };
  const std::vector<Scenario> scenarios = {
      {"replaced by a new folder, then the original put back",
       false,
       true,
       {{"mv away + mkdir", [&] { ReplaceDocs(true); }, "tampered", kOriginal, "<none>"},
        {"original back",
         [&] {
           // The tampered check kept the recorded identity instead of taking over that of the new
           // folder. That is why putting the original back is enough: its identity matches the row
           // again and the next check turns it healthy.
           fs::remove_all(docs_);
           fs::rename(base_ + "/kept", docs_);
         },
         "healthy", kOriginal, "1234\n"}}},
      {"rm -r and mkdir", false, true, {{"rm -r + mkdir", [&] { ReplaceDocs(false); }, "tampered", kOriginal}}},
      {"deleted marker is repaired",
       false,
       true,
       {{"rm marker", [&] { fs::remove(docs_ + "/.orvel-drive/volume-owner"); }, "healthy", kOriginal, "1234\n"},
        {"rm reserved dir", [&] { fs::remove_all(docs_ + "/.orvel-drive"); }, "healthy", kOriginal, "1234\n"}}},
      {"deleted marker is repaired in the identity form",
       true,
       true,
       {{"rm marker", [&] { fs::remove(docs_ + "/.orvel-drive/volume-owner"); }, "healthy", kOriginal, "1234_56_0\n"}}},
      {"malformed marker is repaired",
       false,
       true,
       {{"empty marker", [&] { WriteMarker(docs_, ""); }, "healthy", kOriginal, "1234\n"},
        {"torn marker", [&] { WriteMarker(docs_, "12"); }, "healthy", kOriginal, "1234\n"}}},
      {"foreign marker in the recorded folder is repaired",
       false,
       true,
       {{"marker of 999", [&] { WriteMarker(docs_, "999_56_0\n"); }, "healthy", kOriginal, "1234\n"}}},
      {"malformed marker without a recorded identity",
       false,
       false,
       {{"folder with a torn marker",
         [&] {
           // The torn text begins with the right id, but no recorded identity ties this folder to
           // the volume, so the check neither repairs the marker nor adopts the folder. In the
           // scenarios above a marker as torn as "12" is repaired because the folder's identity
           // still matches the row.
           fs::create_directories(docs_);
           WriteMarker(docs_, "1234_");
         },
         "tampered", kEmpty, "1234_"}}},
      {"symlinked root is refused",
       false,
       true,
       {{"root becomes a link",
         [&] {
           // The rename keeps the folder's identity and marker, so following the link would lead
           // to a perfect match. The check has to judge the path itself and refuse it for being a
           // link.
           fs::rename(docs_, Root("Docs.real"));
           fs::create_directory_symlink(Root("Docs.real"), docs_);
         },
         "tampered", kOriginal},
        {"link replaced by the folder",
         [&] {
           // Removing a symlink deletes the link and leaves its target alone, so the real folder
           // is still there to be renamed back.
           fs::remove(docs_);
           fs::rename(Root("Docs.real"), docs_);
         },
         "healthy", kOriginal}}},
      {"missing root",
       false,
       false,
       {{"no row, no folder", [] {}, "healthy", kNoRow},
        {"prepared, then removed",
         [&] {
           // Preparing happens inside this step because the step before it needs a volume without
           // a row. The identity is noted before the folder goes, since it cannot be read from
           // disk afterwards.
           ASSERT_TRUE(Plain()->Prepare(kVol, docs_).ok());
           original_id_ = CurrentIdentity(docs_);
           fs::remove_all(docs_);
         },
         "missing", kOriginal}}},
      {"older stored forms are rewritten",
       false,
       true,
       {{"file number alone",
         [&] {
           // The row is overwritten with the file number alone. The check must still recognise the
           // folder, and it rewrites the row in the current form.
           PutRow({kVol, InodeByStat(docs_), "healthy", "", "", 1});
         },
         "healthy", kCurrent},
        {"device and file number",
         [&] {
           // The 77 is made up, so a match rests on the file number after the dash. With file
           // number 500, "77-500" is accepted and rewritten, while the next step's "77-1500" names
           // another file and stays in the row as it was.
           PutRow({kVol, "77-" + InodeByStat(docs_), "healthy", "", "", 1});
         },
         "healthy", kCurrent},
        {"another file number",
         [&] {
           PutRow({kVol, "77-1" + InodeByStat(docs_), "healthy", "", "", 1});
         },
         "tampered", [&] { return "77-1" + InodeByStat(docs_); }}}},
      {"emptied folder of a tampered row is adopted again",
       false,
       false,
       {{"unmarked folder with content",
         [&] {
           // With no identity in the row and no marker in the folder, nothing shows that the
           // content belongs to this volume, so it stays tampered and unmarked. Once doc.txt is
           // gone there is nothing left to mistake for the volume's data, and the check claims the
           // folder as Prepare would claim an empty one.
           PutRow({kVol, "", "tampered", "local_volume_root_tampered", "x", 1});
           MakeFolder(docs_, "", "user data");
         },
         "tampered", kEmpty, "<none>"},
        {"emptied", [&] { fs::remove(docs_ + "/doc.txt"); }, "healthy", kCurrent, "1234\n"}}},
      {"managed root without a row",
       false,
       false,
       {{"marked folder", [&] { MakeFolder(docs_, "1234_9_9", "d"); }, "healthy", kCurrent, "1234_9_9\n"}}},
      {"unmarked root without a row",
       false,
       false,
       {{"plain folder", [&] { MakeFolder(docs_, "", "d"); }, "tampered", kEmpty, "<none>"}}},
  };
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    // Folders, parked original, row and remembered identity are cleared together; a leftover row
    // would turn a "without a row" scenario into a comparison with the previous scenario's folder.
    fs::remove_all(sync_root_);
    fs::remove_all(base_ + "/kept");
    // A base::Error counts as true when it holds an error, so ASSERT_FALSE around such a call
    // means that it succeeded. The tests below use the same form.
    ASSERT_FALSE(states_->Delete(kVol));
    original_id_.clear();
    std::shared_ptr<VolumeRootPreparerImpl> p = sc.archiving ? Archiving() : Plain();
    if (sc.prepare_first) PrepareDocs(*p);
    for (const Step& st : sc.steps) {
      SCOPED_TRACE(st.what);
      st.act();
      base::Result<RootHealth> health = p->CheckHealth(kVol, docs_);
      ASSERT_TRUE(health.ok()) << health.error().text();
      EXPECT_EQ(health->Status, st.status);
      std::optional<model::VolumeRootState> row = Row(kVol);
      // No row may appear here: a volume without row or folder is answered healthy and leaves no
      // trace in the ledger. The remaining expectations need a row, so the step ends.
      if (!st.stored) {
        EXPECT_FALSE(row.has_value());
        continue;
      }
      ASSERT_TRUE(row.has_value());
      // The row must carry the same status, code and message as the answer, because what the host
      // shows later comes from the stored row.
      EXPECT_EQ(row->RootStatus, st.status);
      EXPECT_EQ(row->ErrorCode, health->ErrorCode);
      EXPECT_EQ(row->ErrorMessage, health->ErrorMessage);
      if (st.status == "tampered") {
        EXPECT_EQ(health->ErrorCode, "local_volume_root_tampered");
        EXPECT_EQ(health->ErrorMessage, "本地同步文件夹已变化，已暂停同步");
      } else if (st.status == "missing") {
        EXPECT_EQ(health->ErrorCode, "local_volume_root_missing");
        EXPECT_EQ(health->ErrorMessage, "本地同步文件夹已移除，已暂停同步");
      } else {
        EXPECT_EQ(health->ErrorCode, "");
      }
      EXPECT_EQ(row->RootFileID, st.stored());
      if (!st.marker.empty()) {
        EXPECT_EQ(Marker(docs_), st.marker);
      }
    }
  }
}

TEST_F(RootPreparerTest, NotMaterializedIsHealthyWithoutDiskAccess) {
  auto p = Plain();
  std::atomic<int> reads{0};
  // The replacement passes through to RootIdentity, so a check that did touch the disk would still
  // work and be betrayed by the counter alone.
  p->SetRootIdentityReader([&](const std::string& root) {
    ++reads;
    return RootIdentity(root);
  });
  ASSERT_FALSE(p->MarkNotMaterialized(kVol, docs_));
  base::Result<RootHealth> health = p->CheckHealth(kVol, docs_);
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(*health, (RootHealth{"healthy", "", ""}));
  EXPECT_EQ(reads, 0);
  // The answer is healthy, but the row keeps its own status. If the check wrote "healthy" back,
  // the next one would look for a folder that was not made and report it missing.
  EXPECT_EQ(Row(kVol)->RootStatus, "not_materialized");
  EXPECT_FALSE(fs::exists(sync_root_));
}

TEST_F(RootPreparerTest, UnchangedHealthyRootWritesNothing) {
  auto p = Plain();
  PrepareDocs(*p);
  const int64_t written = Row(kVol)->UpdatedAt;
  // Moving the clock makes a needless rewrite visible: a row written again with the same content
  // would differ by one hour in UpdatedAt.
  clock_.Advance(std::chrono::hours(1));
  ASSERT_TRUE(p->CheckHealth(kVol, docs_).ok());
  EXPECT_EQ(Row(kVol)->UpdatedAt, written);
  // A change of state is written with the time of the check.
  fs::remove_all(docs_);
  ASSERT_TRUE(p->CheckHealth(kVol, docs_).ok());
  EXPECT_EQ(Row(kVol)->UpdatedAt, base::UnixMillis(clock_.Now()));
}

TEST_F(RootPreparerTest, PrepareAndCleanupLeaveNothingBehind) {
  auto p = Plain();
  // A missing folder under a missing sync root.
  base::Result<RootPreparation> created = p->Prepare(kVol, docs_);
  ASSERT_TRUE(created.ok()) << created.error().text();
  EXPECT_TRUE(created->CreatedRoot);
  EXPECT_FALSE(created->MarkedExisting);
  EXPECT_EQ(Marker(docs_), "1234\n");
  // The three bars after "healthy" enclose an empty error code and an empty message.
  EXPECT_EQ(RowBySqlite3(kVol),
            "1234|" + CurrentIdentity(docs_) + "|healthy|||" + std::to_string(base::UnixMillis(clock_.Now())));
  p->CleanupPrepared(kVol, docs_, *created);
  EXPECT_FALSE(fs::exists(docs_));
  // is_empty throws for a path that does not exist, so this also shows that the undo removes Docs
  // but leaves the sync root that Prepare had to create.
  EXPECT_TRUE(fs::is_empty(sync_root_));
  EXPECT_EQ(RowBySqlite3(kVol), "") << "no row before, none after";

  // An existing empty folder with an earlier row: the row comes back as it was.
  fs::create_directories(docs_);
  // The identity, message and time are values Prepare would not write itself, so finding them
  // again after the cleanup proves that the earlier row was restored and not rebuilt.
  PutRow({kVol, "77-1", "missing", "local_volume_root_missing", "old message", 42});
  base::Result<RootPreparation> marked = p->Prepare(kVol, docs_);
  ASSERT_TRUE(marked.ok()) << marked.error().text();
  EXPECT_TRUE(marked->MarkedExisting);
  EXPECT_FALSE(marked->CreatedRoot);
  EXPECT_EQ(Row(kVol)->RootStatus, "healthy");
  p->CleanupPrepared(kVol, docs_, *marked);
  EXPECT_TRUE(fs::is_directory(docs_));
  // The folder was there before Prepare, so the undo takes out the marker together with its
  // reserved directory and keeps the folder.
  EXPECT_TRUE(fs::is_empty(docs_));
  EXPECT_EQ(RowBySqlite3(kVol), "1234|77-1|missing|local_volume_root_missing|old message|42");

  // A folder the volume already manages: nothing on disk changes.
  WriteMarker(docs_, "1234_5_6\n");
  // The time is compared as well as the text, since a rewrite with identical content would
  // otherwise go unnoticed.
  const auto before = fs::last_write_time(docs_ + "/.orvel-drive/volume-owner");
  base::Result<RootPreparation> managed = p->Prepare(kVol, docs_);
  ASSERT_TRUE(managed.ok());
  EXPECT_FALSE(managed->CreatedRoot || managed->MarkedExisting);
  EXPECT_EQ(Marker(docs_), "1234_5_6\n");
  EXPECT_EQ(fs::last_write_time(docs_ + "/.orvel-drive/volume-owner"), before);
  // With neither flag set the undo has nothing to take back on disk, and the marker stays. The row
  // is still put back: Prepare had recorded "healthy", and the snapshot returns it to "missing"
  // with time 42.
  p->CleanupPrepared(kVol, docs_, *managed);
  EXPECT_EQ(Marker(docs_), "1234_5_6\n");
  EXPECT_EQ(RowBySqlite3(kVol), "1234|77-1|missing|local_volume_root_missing|old message|42");
}

TEST_F(RootPreparerTest, PrepareRefusesOccupiedFoldersAndChangesNothing) {
  auto p = Plain();
  struct Case {
    const char* name;
    std::function<void()> setup;
    base::Error want;
  } cases[] = {
      {"unmarked folder with content", [&] { MakeFolder(docs_, "", "mine"); }, ErrLocalRootOccupied},
      {"folder of another volume", [&] { MakeFolder(docs_, "999", "theirs"); }, ErrLocalRootOccupied},
      {"a file", [&] { WriteFileText(docs_, "file"); }, ErrRootNotNormal},
      {"a link to an empty folder",
       [&] {
         // The link's target is an empty folder, which Prepare would accept under its own name.
         // The refusal therefore comes from the link and not from what is behind it.
         fs::create_directories(Root("Empty"));
         fs::create_directory_symlink(Root("Empty"), docs_);
       },
       ErrRootNotNormal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sync_root_);
    fs::create_directories(sync_root_);
    c.setup();
    // Taken before CheckAvailable, so one comparison after both calls shows that neither the
    // question nor the failed claim left anything in the tree.
    const auto before = testutil::TreeFiles(sync_root_);
    EXPECT_TRUE(base::Is(p->CheckAvailable(kVol, docs_), c.want));
    base::Result<RootPreparation> prep = p->Prepare(kVol, docs_);
    ASSERT_FALSE(prep.ok());
    EXPECT_TRUE(base::Is(prep.error(), c.want)) << prep.error().text();
    EXPECT_EQ(testutil::TreeFiles(sync_root_), before);
    EXPECT_FALSE(Row(kVol).has_value());
  }
}

TEST_F(RootPreparerTest, FailedMarkerWriteUndoesTheCreatedFolder) {
  auto p = Plain();
  // This writer fails after making the reserved directory, so the undo meets a created folder that
  // is no longer empty and has to remove it all the same.
  p->SetVolumeOwnerWriter([](std::string_view, const std::string& folder) {
    fs::create_directories(folder + "/.orvel-drive");  // got halfway
    return base::NewError("disk full");
  });
  base::Result<RootPreparation> prep = p->Prepare(kVol, docs_);
  ASSERT_FALSE(prep.ok());
  EXPECT_EQ(prep.error().text(), "mark local sync directory: disk full");
  EXPECT_FALSE(fs::exists(docs_));
  EXPECT_FALSE(Row(kVol).has_value());

  // An unreadable identity records the folder tampered and fails.
  auto q = Plain();
  // The reader succeeds but returns an empty identity. Prepare must treat that as a failure,
  // because an empty identity in a healthy row could not be matched against a folder later.
  q->SetRootIdentityReader([](const std::string&) { return std::string(); });
  prep = q->Prepare(kVol, docs_);
  ASSERT_FALSE(prep.ok());
  EXPECT_TRUE(base::Is(prep.error(), ErrLocalRootUnhealthy));
  EXPECT_FALSE(fs::exists(docs_)) << "the created folder is undone";
  // The tampered record made on the way is undone too: the volume had no row before Prepare, so
  // none remains after the failure.
  EXPECT_FALSE(Row(kVol).has_value());
}

TEST_F(RootPreparerTest, ValidateAcceptsOnlyDirectChildrenOutsideConflicts) {
  auto p = Plain();
  // Paths are judged after cleaning: "//Docs" and a trailing slash are accepted, while "Docs/.."
  // and "Conflict (1)/.." both reduce to the sync root itself and are refused. A relative or empty
  // sync root is refused as well. The conflict names are matched without regard to case, bare or
  // with a number such as (1), (2) or (10); "Conflict (0)" and "Conflicts" are ordinary names.
  struct Case {
    std::string sync_root;
    std::string root;
    bool valid;
  } cases[] = {
      {sync_root_, docs_, true},
      {sync_root_, sync_root_ + "/Conflict (0)", true},
      {sync_root_, sync_root_ + "/Conflicts", true},
      {sync_root_ + "/", docs_ + "/", true},
      {sync_root_, sync_root_, false},
      {sync_root_, docs_ + "/Inner", false},
      {sync_root_, base_ + "/Docs", false},
      {".", "./Docs", false},
      {"", "Docs", false},
      {sync_root_, sync_root_ + "/Conflict", false},
      {sync_root_, sync_root_ + "/conflict (2)", false},
      {sync_root_, sync_root_ + "/CONFLICT (10)", false},
      {sync_root_, "", false},
      {sync_root_, sync_root_ + "/.", false},
      {sync_root_, sync_root_ + "/..", false},
      {sync_root_, docs_ + "/..", false},
      {sync_root_, sync_root_ + "//Docs", true},
      {sync_root_, sync_root_ + "/./Conflict (1)", false},
      {sync_root_, sync_root_ + "/Conflict (1)/..", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sync_root + " " + c.root);
    auto v = NewVolumeRootPreparer(c.sync_root, bindings_, states_, &clock_);
    base::Error err = v->CheckAvailable(kVol, c.root);
    // None of these folders is created beforehand, so a valid case also shows that a missing
    // folder, or a missing sync root, does not make a path unavailable.
    if (c.valid) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_EQ(err.text(), "invalid local sync directory");
    }
  }
  EXPECT_EQ(p->CheckAvailable("", docs_).text(), "invalid local sync directory");
}

TEST_F(RootPreparerTest, LedgerWalksOverEnabledBindings) {
  auto p = Plain();
  // 1: managed; 2: unmarked with content; 3: missing; 4: switched off;
  // 5: a link; 6: not under the sync root.
  MakeFolder(Root("One"), "1", "one");
  MakeFolder(Root("Two"), "", "two");
  fs::create_directories(Root("Real"));
  fs::create_directory_symlink(Root("Real"), Root("Five"));
  PutBinding("1", Root("One"));
  PutBinding("2", Root("Two"));
  PutBinding("3", Root("Three"));
  PutBinding("4", Root("Four"));
  PutBinding("5", Root("Five"));
  PutBinding("6", base_ + "/Six");
  const std::map<std::string, bool> enabled = {{"1", true},  {"2", true}, {"3", true},
                                               {"4", false}, {"5", true}, {"6", true}};
  // The walk must get past volumes it cannot record: 4 is switched off and 6 lies outside the sync
  // root, and both are left without a row and without failing the call.
  ASSERT_FALSE(p->InitializePersistedEnabled(enabled));
  EXPECT_EQ(Row("1")->RootStatus, "healthy");
  EXPECT_EQ(Row("1")->RootFileID, CurrentIdentity(Root("One")));
  EXPECT_EQ(Row("2")->RootStatus, "tampered");
  // The identity of an unproven folder is not recorded; storing it would make a later check take
  // that folder for the volume's own.
  EXPECT_EQ(Row("2")->RootFileID, "");
  EXPECT_EQ(Row("3")->RootStatus, "missing");
  EXPECT_FALSE(Row("4").has_value());
  EXPECT_EQ(Row("5")->RootStatus, "tampered");
  EXPECT_FALSE(Row("6").has_value());
  // Rows that exist are left alone.
  const std::string one_id = CurrentIdentity(Root("One"));
  // The folder is really gone, yet the row stays healthy: initializing fills in rows that are
  // absent and does not check those that exist.
  fs::remove_all(Root("One"));
  ASSERT_FALSE(p->InitializePersistedEnabled(enabled));
  EXPECT_EQ(Row("1")->RootStatus, "healthy");

  // Losing the sync root: every known row but not_materialized goes missing.
  ASSERT_FALSE(p->MarkNotMaterialized("2", Root("Two")));
  ASSERT_FALSE(p->MarkKnownRootsMissing(enabled));
  EXPECT_EQ(Row("1")->RootStatus, "missing");
  // Marking a root missing keeps its identity, so the same folder can be recognised when it comes
  // back.
  EXPECT_EQ(Row("1")->RootFileID, one_id);
  EXPECT_EQ(Row("2")->RootStatus, "not_materialized");
  EXPECT_EQ(Row("5")->RootStatus, "missing");
  base::Result<bool> recovery = p->NeedsRecovery("1");
  ASSERT_TRUE(recovery.ok());
  // A row marked missing asks for recovery; one that is not materialized does not, and neither
  // does a volume without a row.
  EXPECT_TRUE(*recovery);
  EXPECT_FALSE(*p->NeedsRecovery("2"));
  EXPECT_FALSE(*p->NeedsRecovery("nope"));
}

// The pass's combined check answers exactly as NeedsRecovery followed by
// CheckHealth, on one read of the row instead of two.
TEST_F(RootPreparerTest, CombinedPassCheckMatchesRecoveryThenHealthOnOneRead) {
  struct Case {
    const char* what;
    std::string id;
    std::string root;
    std::function<void(VolumeRootPreparerImpl&)> arrange;
  };
  const std::string outside = base_ + "/Elsewhere";
  auto prepare = [&](VolumeRootPreparerImpl& p) { ASSERT_TRUE(p.Prepare(kVol, docs_).ok()); };
  // MarkObservedRootChange records "missing" although the folder is still on disk, which sets up
  // the "folder back" case without further work.
  auto observed_missing = [&](VolumeRootPreparerImpl& p) {
    prepare(p);
    ASSERT_FALSE(p.MarkObservedRootChange(kVol, docs_));
  };
  const std::vector<Case> cases = {
      {"no row, no folder", kVol, docs_, [](VolumeRootPreparerImpl&) {}},
      {"no row, managed folder", kVol, docs_, [&](VolumeRootPreparerImpl&) { MakeFolder(docs_, kVol, "d"); }},
      {"no row, foreign folder", kVol, docs_, [&](VolumeRootPreparerImpl&) { MakeFolder(docs_, "999", "d"); }},
      {"no row, a file in the folder's place", kVol, docs_,
       [&](VolumeRootPreparerImpl&) { WriteFileText(docs_, "not a folder"); }},
      {"healthy", kVol, docs_, prepare},
      {"healthy, marker deleted", kVol, docs_,
       [&](VolumeRootPreparerImpl& p) {
         prepare(p);
         fs::remove_all(docs_ + "/" + std::string(kReservedDir));
       }},
      {"healthy, folder gone", kVol, docs_,
       [&](VolumeRootPreparerImpl& p) {
         prepare(p);
         fs::remove_all(docs_);
       }},
      {"healthy, folder replaced", kVol, docs_,
       [&](VolumeRootPreparerImpl& p) {
         prepare(p);
         ReplaceDocs(false);
       }},
      {"recorded missing, folder back", kVol, docs_, observed_missing},
      {"recorded missing, folder gone", kVol, docs_,
       [&](VolumeRootPreparerImpl& p) {
         observed_missing(p);
         fs::remove_all(docs_);
       }},
      {"not materialized", kVol, docs_,
       [&](VolumeRootPreparerImpl& p) { ASSERT_FALSE(p.MarkNotMaterialized(kVol, docs_)); }},
      {"empty volume id", "", docs_, [](VolumeRootPreparerImpl&) {}},
      {"root outside the sync root", kVol, outside, [](VolumeRootPreparerImpl&) {}},
      {"recorded missing, root outside the sync root", kVol, outside, observed_missing},
  };
  // What one run leaves: the answer, the row (its identity as a relation to
  // the folder, since each run makes a new folder) and the marker.
  // combined: 0 asks twice, 1 asks both at once, 2 asks both in a check
  // round, 3 in a round told of the check (its folder read ahead), the
  // round's reads given as lists*100 + gets.
  auto outcome = [&](const Case& c, int combined) {
    std::error_code ec;
    fs::remove_all(sync_root_, ec);
    fs::create_directories(sync_root_);
    EXPECT_FALSE(states_->Delete(kVol));
    // Two stores are wrapped because the kinds of run need different ones: CountingRootStates
    // offers no listing and serves the direct checks, while a round needs the listing store.
    auto counting = std::make_shared<testutil::CountingRootStates>(states_);
    auto listing = std::make_shared<CountingListingRootStates>(states_);
    std::shared_ptr<VolumeRootPreparerImpl> p =
        combined >= 2 ? NewVolumeRootPreparer(sync_root_, bindings_, listing, &clock_)
                      : NewVolumeRootPreparer(sync_root_, bindings_, counting, &clock_);
    c.arrange(*p);
    // Reads made while arranging the case are not part of the measurement.
    counting->gets = 0;
    std::string out;
    base::Result<bool> needs = false;
    // This placeholder survives when the check answers that recovery is needed or fails, so the
    // comparison also covers the rule that *health is then left untouched.
    base::Result<RootHealth> health = RootHealth{"<not asked>"};
    if (combined >= 2) {
      std::vector<RootCheckTarget> told;
      if (combined == 3) told.push_back({c.id, c.root});
      std::unique_ptr<RecoveryThenHealthChecker> round = p->BeginRootCheckRound(told);
      EXPECT_TRUE(round);
      // A fatal ASSERT returns without a value and cannot be used in a lambda that returns one,
      // hence the check and the explicit return.
      if (!round) return std::make_pair(std::string("no round"), -1);
      // lists is not reset, so it still holds the one read made when the round began. The figure
      // expected from a round is 1 * 100 + 0 = 100: one listing and no read of a single row.
      listing->gets = 0;
      needs = round->NeedsRecoveryElseCheckHealth(c.id, c.root, &health);
      counting->gets = listing->lists * 100 + listing->gets;
    } else if (combined == 1) {
      needs = p->NeedsRecoveryElseCheckHealth(c.id, c.root, &health);
    } else {
      needs = p->NeedsRecovery(c.id);
      if (needs.ok() && !*needs) health = p->CheckHealth(c.id, c.root);
    }
    out += needs.ok() ? (*needs ? "needs recovery" : "no recovery") : "error " + needs.error().text();
    out += " | ";
    out += health.ok() ? health->Status + "/" + health->ErrorCode + "/" + health->ErrorMessage
                       : "error " + health.error().text();
    out += " | ";
    if (std::optional<model::VolumeRootState> row = Row(kVol)) {
      const std::string id = row->RootFileID.empty()              ? "no identity"
                             : row->RootFileID == CurrentIdentity(docs_) ? "folder's identity"
                                                                          : "other identity";
      out += row->RootStatus + "/" + row->ErrorCode + "/" + id + "/" + std::to_string(row->UpdatedAt);
    } else {
      out += "no row";
    }
    out += " | marker " + Marker(docs_);
    return std::make_pair(out, counting->gets.load());
  };
  for (const Case& c : cases) {
    auto [separate, separate_gets] = outcome(c, 0);
    auto [combined, combined_gets] = outcome(c, 1);
    EXPECT_EQ(combined, separate) << c.what;
    // Asked separately, a healthy volume costs two reads of its row, and the combined check may
    // use one. Where the separate calls stop after one read, or need none, the combined check must
    // not use more.
    EXPECT_EQ(combined_gets, std::min(separate_gets, 1)) << c.what << ": " << separate;
    // In a round the row comes from the one listing, read when it began.
    auto [in_round, round_reads] = outcome(c, 2);
    EXPECT_EQ(in_round, separate) << c.what;
    EXPECT_EQ(round_reads, 100) << c.what;
    auto [read_ahead, read_ahead_reads] = outcome(c, 3);
    EXPECT_EQ(read_ahead, separate) << c.what;
    EXPECT_EQ(read_ahead_reads, 100) << c.what;
  }

  // A second check of one volume in a round reads its row again; a store
  // whose listing fails gives no round.
  {
    auto listing = std::make_shared<CountingListingRootStates>(states_);
    auto p = NewVolumeRootPreparer(sync_root_, bindings_, listing, &clock_);
    std::unique_ptr<RecoveryThenHealthChecker> round = p->BeginRootCheckRound({{kVol, docs_}, {kVol, docs_}});
    ASSERT_TRUE(round);
    base::Result<RootHealth> health = RootHealth{};
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(round->NeedsRecoveryElseCheckHealth(kVol, docs_, &health).ok());
    EXPECT_EQ(listing->lists, 1);
    // The first check is served from the listing. It may have changed the row, so the second one
    // has to read it afresh, which gives exactly one single read.
    EXPECT_EQ(listing->gets, 1);
    listing->list_error = base::NewError("disk I/O error");
    EXPECT_FALSE(p->BeginRootCheckRound({}));
    EXPECT_FALSE(NewVolumeRootPreparer(sync_root_, bindings_, std::make_shared<testutil::CountingRootStates>(states_),
                                       &clock_)
                     ->BeginRootCheckRound({}));
  }

  // A failing store: NeedsRecovery's error, and no second read.
  auto counting = std::make_shared<testutil::CountingRootStates>(states_);
  auto p = NewVolumeRootPreparer(sync_root_, bindings_, counting, &clock_);
  counting->get_error = base::NewError("disk I/O error");
  base::Result<RootHealth> health = RootHealth{"<not asked>"};
  base::Result<bool> needs = p->NeedsRecoveryElseCheckHealth(kVol, docs_, &health);
  ASSERT_FALSE(needs.ok());
  EXPECT_EQ(needs.error().text(), p->NeedsRecovery(kVol).error().text());
  EXPECT_EQ(needs.error().text(), "read local root state: disk I/O error");
  EXPECT_TRUE(base::Is(needs.error(), ErrRootStateStore));
  // One read comes from the combined check and one from the separate NeedsRecovery call above, so
  // the combined check stopped at the failed read instead of trying again for the health part.
  EXPECT_EQ(counting->gets.load(), 2);
  EXPECT_EQ(health->Status, "<not asked>");
}

// A round told of many checks reads their folders ahead on several
// threads and still answers, writes and leaves the folders exactly as the
// checks one by one: a check that rewrites a marker is seen by a later
// check of the same folder, and a check the round was not told of reads for
// itself, as does every check after it.
TEST_F(RootPreparerTest, RoundReadingAheadEndsAsChecksOneByOne) {
  // With eight kinds of folder chosen by i % 8, this gives twenty volumes of each case. Ids start
  // at 1000, so volume 1003 is the first with a deleted marker.
  constexpr int kVolumes = 160;
  // The two volumes recorded on one folder, whose first check repairs the
  // marker of the second.
  const std::string shared = Root("Shared");
  auto id_of = [](int i) { return std::to_string(1000 + i); };
  auto root_of = [&](int i) { return Root("V" + std::to_string(i)); };
  auto arrange = [&](VolumeRootPreparerImpl& p) {
    std::error_code ec;
    fs::remove_all(sync_root_, ec);
    fs::create_directories(sync_root_);
    for (int i = 0; i < kVolumes; ++i) {
      ASSERT_FALSE(states_->Delete(id_of(i)));
      const std::string root = root_of(i);
      switch (i % 8) {
        case 3:  // marker deleted
          ASSERT_TRUE(p.Prepare(id_of(i), root).ok());
          fs::remove_all(root + "/" + std::string(kReservedDir));
          break;
        case 4:  // folder gone
          ASSERT_TRUE(p.Prepare(id_of(i), root).ok());
          fs::remove_all(root);
          break;
        case 5:  // foreign marker
          ASSERT_TRUE(p.Prepare(id_of(i), root).ok());
          fs::remove(root + "/" + std::string(kReservedDir) + "/" + std::string(kOwnerMarkerFile));
          WriteMarker(root, "999\n");
          break;
        case 6:  // recorded tampered, then emptied: adopted again
          fs::create_directories(root);
          PutRow({id_of(i), "", "tampered", "local_volume_root_tampered", "x", 1});
          break;
        case 7:
          ASSERT_FALSE(p.MarkNotMaterialized(id_of(i), root));
          break;
        default:
          ASSERT_TRUE(p.Prepare(id_of(i), root).ok());
      }
    }
    for (const char* id : {"shared-a", "shared-b"}) ASSERT_FALSE(states_->Delete(id));
    // Both rows record this folder's identity while the marker names shared-b. The check of
    // shared-a finds a foreign marker and rewrites it; the check of shared-b must then see
    // shared-a's marker and rewrite it again. Had it used a read taken before the first check, it
    // would have found its own name, written nothing and left shared-a's marker behind.
    MakeFolder(shared, "shared-b", "s");
    for (const char* id : {"shared-a", "shared-b"}) PutRow({id, CurrentIdentity(shared), "healthy", "", "", 1});
  };
  // The checks in their order: the shared folder half way, when the
  // readers are well ahead of the checks, and one unannounced check later.
  std::vector<RootCheckTarget> checks;
  for (int i = 0; i < kVolumes; ++i) {
    if (i == kVolumes / 2) {
      checks.push_back({"shared-a", shared});
      checks.push_back({"shared-b", shared});
    }
    checks.push_back({id_of(i), root_of(i)});
  }
  // There are 162 checks, so this is index 162 * 3 / 4 = 121. It lies behind the two shared checks
  // at 80 and 81, so the effect of a repair and that of an unannounced check are met separately.
  const size_t unannounced_at = checks.size() * 3 / 4;
  auto outcome = [&](bool in_round) {
    auto listing = std::make_shared<CountingListingRootStates>(states_);
    auto p = NewVolumeRootPreparer(sync_root_, bindings_, listing, &clock_);
    arrange(*p);
    std::unique_ptr<RecoveryThenHealthChecker> round;
    if (in_round) {
      std::vector<RootCheckTarget> told = checks;
      // The round is not told of this check, but the loop below still makes it, because it walks
      // the full list.
      told.erase(told.begin() + static_cast<ptrdiff_t>(unannounced_at));
      round = p->BeginRootCheckRound(told);
      EXPECT_TRUE(round);
    }
    // Without a round the preparer itself is the checker, so both kinds of run go through the same
    // loop.
    RecoveryThenHealthChecker& checker = round ? *round : static_cast<RecoveryThenHealthChecker&>(*p);
    std::vector<std::string> out;
    for (const RootCheckTarget& c : checks) {
      base::Result<RootHealth> health = RootHealth{"<not asked>"};
      base::Result<bool> needs = checker.NeedsRecoveryElseCheckHealth(c.VolumeID, c.Root, &health);
      std::string line = c.VolumeID + ": ";
      line += needs.ok() ? (*needs ? "needs recovery" : "no recovery") : "error " + needs.error().text();
      line += health.ok() ? " " + health->Status + "/" + health->ErrorCode : " error " + health.error().text();
      out.push_back(line);
    }
    // Destroying the round waits for its reading threads. It comes before the folders are
    // inspected here and before the next run deletes the tree under them.
    round.reset();
    for (const RootCheckTarget& c : checks) {
      std::string line = c.VolumeID + " row ";
      if (std::optional<model::VolumeRootState> row = Row(c.VolumeID)) {
        line += row->RootStatus + "/" + row->ErrorCode + "/" +
                (row->RootFileID.empty()                         ? "no identity"
                 : row->RootFileID == CurrentIdentity(c.Root) ? "folder's identity"
                                                               : "other identity") +
                "/" + std::to_string(row->UpdatedAt);
      } else {
        line += "none";
      }
      out.push_back(line + " | marker " + Marker(c.Root));
    }
    return out;
  };
  const std::vector<std::string> one_by_one = outcome(false);
  // Each kind of folder, one by one: repaired, gone, adopted again, never
  // made; the shared folder ends with the marker of its second check.
  const std::string now = std::to_string(base::UnixMillis(clock_.Now()));
  for (const std::string& want : std::vector<std::string>{
           "shared-a row healthy//folder's identity/1 | marker shared-b\n",
           "shared-b row healthy//folder's identity/1 | marker shared-b\n",
           "1003 row healthy//folder's identity/" + now + " | marker 1003\n",
           "1004 row missing/local_volume_root_missing/other identity/" + now + " | marker <none>",
           "1005 row healthy//folder's identity/" + now + " | marker 1005\n",
           "1006 row healthy//folder's identity/" + now + " | marker 1006\n",
           "1007 row not_materialized//no identity/" + now + " | marker <none>",
       }) {
    EXPECT_NE(std::find(one_by_one.begin(), one_by_one.end(), want), one_by_one.end()) << want;
  }
  // How far the threads are ahead of the checks differs from run to run, so the comparison is
  // repeated. Identities are compared as a relation to the folder, which keeps runs comparable
  // although each makes new folders.
  for (int run = 0; run < 3; ++run) EXPECT_EQ(outcome(true), one_by_one) << "run " << run;
}

TEST_F(RootPreparerTest, LegacyAdoptionMarksNonEmptyFoldersAndSkipsMissingOnes) {
  auto p = Plain();
  MakeFolder(Root("Legacy"), "", "old data");
  PutBinding("1", Root("Legacy"));
  PutBinding("2", Root("Gone"));
  ASSERT_FALSE(p->AdoptLegacyEnabled({{"1", true}, {"2", true}}));
  // Adoption marks a folder with content that Prepare would refuse as occupied, and leaves the
  // content as it is. A volume whose folder is missing is passed over without an error, a row or a
  // new folder.
  EXPECT_EQ(Marker(Root("Legacy")), "1\n");
  EXPECT_EQ(ReadFileText(Root("Legacy/doc.txt")), "old data");
  EXPECT_EQ(Row("1")->RootStatus, "healthy");
  EXPECT_FALSE(Row("2").has_value());
  EXPECT_FALSE(fs::exists(Root("Gone")));

  fs::create_directories(Root("Real"));
  fs::create_directory_symlink(Root("Real"), Root("Link"));
  PutBinding("3", Root("Link"));
  base::Error err = p->AdoptLegacyEnabled({{"3", true}});
  EXPECT_EQ(err.text(), "check legacy root for volume 3: local root is not a normal directory");
  EXPECT_TRUE(base::Is(err, ErrRootNotNormal));
}

TEST_F(RootPreparerTest, RenamesAndObservedChanges) {
  auto p = Plain();
  PrepareDocs(*p);
  fs::rename(docs_, Root("Papers"));
  ASSERT_FALSE(p->MarkRenamed(kVol, docs_, Root("Papers")));
  EXPECT_EQ(Row(kVol)->RootFileID, original_id_) << "a rename keeps the file number";
  // The identity still matches the row at this point. Without the marker the renamed folder is
  // refused nevertheless, so a rename is accepted on the evidence of the marker.
  fs::remove(Root("Papers/.orvel-drive/volume-owner"));
  EXPECT_EQ(p->MarkRenamed(kVol, docs_, Root("Papers")).text(), "renamed root is not managed");

  // Papers still exists, but the observed change is recorded as missing without being checked
  // against the disk. The identity from before the rename stays in the row.
  ASSERT_FALSE(p->MarkObservedRootChange(kVol, Root("Papers")));
  EXPECT_EQ(RowBySqlite3(kVol), "1234|" + original_id_ +
                                    "|missing|local_volume_root_missing|本地同步文件夹已移除，已暂停同步|" +
                                    std::to_string(base::UnixMillis(clock_.Now())));
}

}  // namespace
}  // namespace orveldrive::coordinator
