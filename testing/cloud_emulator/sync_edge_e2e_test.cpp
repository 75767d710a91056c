// The real orveldrive-core against the cloud emulator on what users run
// into beyond the plain paths: unusual names and sizes in both directions,
// names that never sync, links and pipes, case-only renames, a file that
// becomes a folder and back, a new file at the name of a moved one, edits
// while an upload is held, changes on both sides of one path made while
// the core was down, a changed file deleted on both sides before its change
// went up, a folder moved to a name that another device filled meanwhile,
// folders that move or go on one side while the other side writes into
// them, and another device's writes that come down after this device's
// later write of the path.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "base/text.h"
#include "re2/re2.h"
#include "testing/cloud_emulator/harness.h"
#include "testing/fake_backend/changefeed_routes.h"

namespace cloud_emulator {
namespace edge_cases {

namespace fs = std::filesystem;
constexpr int64_t kVol = 7;

// Bytes that no two offsets of a run share, so that a misplaced chunk shows.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// Files whose names or sizes are out of the ordinary but that sync like
// any other.
struct Case {
  std::string what;
  std::string path;
  std::string content;
  // The name in the folder when it differs (characters that file systems
  // elsewhere refuse are written escaped).
  std::string local = "";
  std::string LocalPath() const { return local.empty() ? path : local; }
};

std::vector<Case> OrdinaryCases() {
  const std::string long_name(200, 'n');
  return {
      {"an empty file", "empty.txt", ""},
      {"a file of 12 MiB", "big/large.bin", Pattern(12 << 20)},
      {"a precomposed accent (NFC)", "caf\xC3\xA9.txt", "nfc"},
      {"the same name decomposed (NFD) is another path", "cafe\xCC\x81.txt", "nfd"},
      {"an emoji in a folder name", "photos \xF0\x9F\x93\xB7/beach \xF0\x9F\x8C\x8A.jpg", "emoji"},
      {"spaces, leading and doubled", "with  spaces/ lead and trail .txt", "spaces"},
      {"what URLs and their queries escape", "rates/+tax #2 (a&b=c;d'e).txt", "escaped"},
      {"a deep path with a long name", "d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/" + long_name + ".txt", "deep"},
  };
}

// Names that stay out of sync both ways (system metadata, editor and
// office leftovers, partial downloads, temporary files).
const std::vector<std::string>& ExcludedNames() {
  static const std::vector<std::string> names = {
      ".DS_Store", "._report.pdf", "Thumbs.db", "~$budget.xlsx", ".~lock.notes.odt#", ".notes.txt.swp",
      "notes.txt~", "movie.mp4.crdownload", "draft.tmp", ".Trashes/inside.txt"};
  return names;
}

bool IsExcluded(const std::string& path) {
  for (const auto& n : ExcludedNames())
    if (path == n || n.starts_with(path + "/")) return true;
  return false;
}

class SyncEdgeE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ORVEL_E2E_KEEP=DIR keeps each test's emulator state and core data
    // (with the core's whole log) in DIR/<test name>.
    HarnessOptions options{.core_binary = ORVELDRIVE_CORE_BIN};
    options.dir = KeptDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    options.core_obeys_permissions = CoreObeysPermissions();
    auto h = Harness::Start(std::move(options));
    ASSERT_TRUE(h.ok()) << h.error().text();
    h_ = std::move(*h);
    auto root = h_->EnableVolume(kVol);
    ASSERT_TRUE(root.ok()) << root.error().text() << "\n" << h_->core().Log();
    root_ = *root;
  }
  // Whether the core runs without root's power over file permissions.
  virtual bool CoreObeysPermissions() const { return false; }
  void Quiet() { ASSERT_TRUE(h_->WaitForQuiet(kVol)) << h_->Explain(kVol); }
  // The core's next look at the change feed waits inside the backend until
  // the test releases it (or clears the faults).
  void HoldNextFeedLook() {
    fakehttp::Rule hold;
    hold.pattern = "/v1/drive/sync/changes/pull_one";
    hold.after_body = fakehttp::Delay::Hold();
    ASSERT_TRUE(h_->emulator().AddFault("backend", hold).ok());
    ASSERT_TRUE(h_->emulator().backend().http().WaitForHeld(1, std::chrono::minutes(2))) << h_->Explain(kVol);
  }
  // Every write to the store whose path matches `pattern` fails with 500
  // until the faults are cleared.
  void FailStoreWrites(const std::string& pattern) {
    fakehttp::Rule fail;
    fail.method = "PUT";
    fail.pattern = pattern;
    fail.status = 500;
    fail.times = -1;
    ASSERT_TRUE(h_->emulator().AddFault("zorb", fail).ok());
  }
  // The next write to the store whose path matches `pattern` waits inside
  // the store until the test releases it.
  void HoldStoreWrite(const std::string& pattern) {
    fakehttp::Rule hold;
    hold.method = "PUT";
    hold.pattern = pattern;
    hold.after_body = fakehttp::Delay::Hold();
    ASSERT_TRUE(h_->emulator().AddFault("zorb", hold).ok());
  }
  // Every delete this device asks of the backend fails with 500 until the
  // faults are cleared.
  void FailRemoteDeletes() {
    fakehttp::Rule fail;
    fail.pattern = "/v1/drive/volumes/device/delete";
    fail.status = 500;
    fail.times = -1;
    ASSERT_TRUE(h_->emulator().AddFault("backend", fail).ok());
  }
  // Every read of the change feed fails with 503 until the faults are cleared.
  void FailChangeFeed() {
    fakehttp::Rule feed;
    feed.method = "POST";
    feed.pattern = "/v1/drive/sync/changes/.*";
    feed.status = 503;
    feed.times = -1;
    ASSERT_TRUE(h_->emulator().AddFault("backend", feed).ok());
  }
  // The first fault added met its first request.
  void WaitForFirstFaultMatched() {
    Emulator& e = h_->emulator();
    ASSERT_TRUE(h_->WaitFor([&] { return !e.Faults().empty() && e.Faults()[0].matched > 0; })) << h_->Explain(kVol);
  }
  // The contents of the conflict copies, in path order.
  std::vector<std::string> ConflictTexts() {
    std::vector<std::string> texts;
    for (const auto& [path, text] : h_->ConflictCopies(kVol)) texts.push_back(text);
    return texts;
  }
  // The core asked the failing change feed at least once.
  void ExpectFeedFailed() {
    bool failed = false;
    for (const auto& f : h_->emulator().Faults()) failed |= f.service == "backend" && f.matched > 0;
    ASSERT_TRUE(failed) << h_->Explain(kVol);
  }
  // Writes a file and kills the core while the store holds its upload,
  // which the store then completes: the core ends between the write and
  // its commit.
  void CutOffUpload(const std::string& name, const std::string& content) {
    ASSERT_NO_FATAL_FAILURE(HoldStoreWrite("p7/" + RE2::QuoteMeta(name)));
    PutFile(root_ + "/" + name, content);
    ASSERT_TRUE(h_->emulator().zorb().http().WaitForHeld(1, std::chrono::minutes(2))) << h_->Explain(kVol);
    h_->core().Kill();
    h_->emulator().zorb().http().ReleaseHeld();
    h_->emulator().ClearFaults();
    ASSERT_TRUE(h_->WaitFor([&] { return Remote(name) == content; })) << h_->Explain(kVol);
  }
  // Syncs a file, moves it and kills the core while the store holds the
  // move's copy, which the store then completes: the core ends between the
  // copy and its commit.
  void CutOffMoveOfSyncedFile(const std::string& from, const std::string& to, const std::string& content) {
    PutFile(root_ + "/" + from, content);
    Quiet();
    ASSERT_NO_FATAL_FAILURE(HoldStoreWrite("p7/" + RE2::QuoteMeta(to)));
    fs::rename(root_ + "/" + from, root_ + "/" + to);
    ASSERT_TRUE(h_->emulator().zorb().http().WaitForHeld(1, std::chrono::minutes(2))) << h_->Explain(kVol);
    h_->core().Kill();
    h_->emulator().zorb().http().ReleaseHeld();
    h_->emulator().ClearFaults();
    ASSERT_TRUE(h_->WaitFor([&] { return RemoteHas(to); })) << h_->Explain(kVol);
  }
  // Waits until the remote tree equals the local one without the excluded
  // names and no work is due.
  bool QuietBesideExcluded() {
    return h_->WaitFor([&] {
      auto local = h_->LocalTree(kVol);
      auto remote = h_->RemoteTree(kVol);
      auto pending = h_->PendingWork(kVol);
      if (!local.ok() || !remote.ok() || !pending.ok() || *pending != 0) return false;
      Tree kept;
      for (const auto& [p, n] : *local)
        if (!IsExcluded(p)) kept[p] = n;
      return DiffTrees(kept, *remote).empty();
    });
  }
  std::string Remote(const std::string& path) {
    auto r = h_->emulator().ReadFile(kVol, path);
    return r.ok() ? *r : "<" + r.error().text() + ">";
  }
  bool RemoteHas(const std::string& path) {
    auto t = h_->RemoteTree(kVol);
    return t.ok() && t->contains(path);
  }

  std::unique_ptr<Harness> h_;
  std::string root_;
};

TEST_F(SyncEdgeE2ETest, UnusualLocalFilesReachTheStoreAndOthersStayLocal) {
  for (const Case& c : OrdinaryCases()) PutFile(root_ + "/" + c.path, c.content);
  for (const auto& n : ExcludedNames()) PutFile(root_ + "/" + n, "local only: " + n);
  // A link leading out of the folder, a link to a folder inside, and a pipe.
  const std::string outside = h_->dir() + "/outside";
  PutFile(outside + "/secret.txt", "outside the root");
  fs::create_directory_symlink(outside, root_ + "/link-out");
  fs::create_symlink(outside + "/secret.txt", root_ + "/link-file");
  fs::create_directory_symlink(root_ + "/big", root_ + "/link-in");
  PutFile(root_ + "/last.txt", "after all the others");

  ASSERT_TRUE(QuietBesideExcluded()) << h_->Explain(kVol);
  for (const Case& c : OrdinaryCases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Remote(c.path), c.content);
    EXPECT_EQ(FileText(root_ + "/" + c.path), c.content);
  }
  for (const auto& n : ExcludedNames()) EXPECT_FALSE(RemoteHas(n)) << n << " went up";
  EXPECT_FALSE(RemoteHas(".Trashes")) << "a system folder went up";
  for (const char* p : {"link-out", "link-file", "link-in", "link-out/secret.txt", "link-in/large.bin"})
    EXPECT_FALSE(RemoteHas(p)) << p << " went up";
  // Nothing outside the folder was touched.
  EXPECT_EQ(FileText(outside + "/secret.txt"), "outside the root");
  EXPECT_TRUE(fs::is_symlink(root_ + "/link-out"));
}

TEST_F(SyncEdgeE2ETest, UnusualRemoteFilesReachTheFolderAndOthersStayRemote) {
  Emulator& e = h_->emulator();
  auto cases = OrdinaryCases();
  cases.push_back({"a colon and a percent sign, escaped", "10:30 at 50%.txt", "escaped", "10%3A30 at 50%25.txt"});
  cases.push_back({"a backslash in a new folder, escaped", "new folder/back\\slash.txt", "escaped below",
                   "new folder/back%5Cslash.txt"});
  for (const Case& c : cases) ASSERT_TRUE(e.WriteFile(kVol, c.path, c.content).ok()) << c.what;
  for (const char* n : {".DS_Store", "~$budget.xlsx", "draft.tmp", "clip.mp4.part"})
    ASSERT_TRUE(e.WriteFile(kVol, n, std::string("remote only: ") + n).ok());
  ASSERT_TRUE(e.WriteFile(kVol, "last.txt", "after all the others").ok());
  ASSERT_TRUE(h_->WaitFor([&] { return FileText(root_ + "/last.txt") == "after all the others"; })) << h_->Explain(kVol);
  ASSERT_TRUE(h_->WaitFor([&] {
    for (const Case& c : cases)
      if (!fs::exists(root_ + "/" + c.LocalPath()) || FileText(root_ + "/" + c.LocalPath()) != c.content) return false;
    auto pending = h_->PendingWork(kVol);
    return pending.ok() && *pending == 0;
  })) << h_->Explain(kVol);
  for (const char* n : {".DS_Store", "~$budget.xlsx", "draft.tmp", "clip.mp4.part"})
    EXPECT_FALSE(fs::exists(root_ + "/" + n)) << n << " came down";
  // What came down did not go back up as new versions, nor under the
  // names it has here.
  EXPECT_EQ(e.zorb().Versions(e.bucket(), "p7/big/large.bin").size(), 1u);
  // A file made here in the new folder is looked at after the folder's own
  // event (which has its entries looked at too).
  PutFile(root_ + "/new folder/made here.txt", "made here");
  ASSERT_TRUE(h_->WaitFor([&] {
    auto pending = h_->PendingWork(kVol);
    return Remote("new folder/made here.txt") == "made here" && pending.ok() && *pending == 0;
  })) << h_->Explain(kVol);
  for (const Case& c : cases)
    if (c.LocalPath() != c.path) {
      EXPECT_FALSE(RemoteHas(c.LocalPath())) << c.what;
    }
  EXPECT_EQ(e.zorb().Versions(e.bucket(), "p7/empty.txt").size(), 1u);
}

TEST_F(SyncEdgeE2ETest, CaseOnlyRenamesGoBothWays) {
  Emulator& e = h_->emulator();
  PutFile(root_ + "/Report.txt", "report");
  Quiet();
  fs::rename(root_ + "/Report.txt", root_ + "/REPORT.txt");
  Quiet();
  EXPECT_FALSE(RemoteHas("Report.txt"));
  EXPECT_EQ(Remote("REPORT.txt"), "report");
  ASSERT_FALSE(e.Rename(kVol, "REPORT.txt", "report.txt"));
  Quiet();
  EXPECT_FALSE(fs::exists(root_ + "/REPORT.txt"));
  EXPECT_EQ(FileText(root_ + "/report.txt"), "report");
}

TEST_F(SyncEdgeE2ETest, LocalFilesBecomingFoldersAndBackReachTheStore) {
  Emulator& e = h_->emulator();
  PutFile(root_ + "/thing", "a file first");
  PutFile(root_ + "/shape/inner.txt", "a folder first");
  Quiet();
  fs::remove(root_ + "/thing");
  PutFile(root_ + "/thing/now-inside.txt", "inside");
  fs::remove_all(root_ + "/shape");
  PutFile(root_ + "/shape", "a file now");
  Quiet();
  EXPECT_EQ(Remote("thing/now-inside.txt"), "inside");
  EXPECT_EQ(Remote("shape"), "a file now");
  EXPECT_FALSE(RemoteHas("shape/inner.txt"));

  // And back, as another device.
  ASSERT_FALSE(e.Delete(kVol, "thing"));
  ASSERT_TRUE(e.WriteFile(kVol, "thing", "a file again").ok());
  ASSERT_FALSE(e.Delete(kVol, "shape"));
  ASSERT_TRUE(e.WriteFile(kVol, "shape/inner.txt", "a folder again").ok());
  Quiet();
  EXPECT_EQ(FileText(root_ + "/thing"), "a file again");
  EXPECT_EQ(FileText(root_ + "/shape/inner.txt"), "a folder again");
}

TEST_F(SyncEdgeE2ETest, RemoteFilesBecomingFoldersAndBackReachTheFolder) {
  Emulator& e = h_->emulator();
  ASSERT_TRUE(e.WriteFile(kVol, "thing", "a file first").ok());
  ASSERT_TRUE(e.WriteFile(kVol, "shape/inner.txt", "a folder first").ok());
  Quiet();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string file = round == 0 ? "thing" : "shape";
    const std::string folder = round == 0 ? "shape" : "thing";
    ASSERT_FALSE(e.Delete(kVol, folder));
    ASSERT_TRUE(e.WriteFile(kVol, folder, "a file now").ok());
    ASSERT_FALSE(e.Delete(kVol, file));
    ASSERT_TRUE(e.WriteFile(kVol, file + "/inner.txt", "a folder now").ok());
    Quiet();
    EXPECT_TRUE(fs::is_regular_file(root_ + "/" + folder));
    EXPECT_EQ(FileText(root_ + "/" + folder), "a file now");
    EXPECT_EQ(FileText(root_ + "/" + file + "/inner.txt"), "a folder now");
  }
}

// A file moved away and a new one saved at its old name while the move is
// on its way: the new file's upload, based on the version that the move
// took away, finds nothing at the path, and no remote change follows (the
// move was this device's own).
TEST_F(SyncEdgeE2ETest, ANewFileAtTheNameOfAMovedOneReachesTheStore) {
  PutFile(root_ + "/notes.txt", "the first notes");
  Quiet();
  Emulator& e = h_->emulator();
  // The move's write of its target fails until cleared.
  ASSERT_NO_FATAL_FAILURE(FailStoreWrites("p7/moved notes\\.txt"));
  fs::rename(root_ + "/notes.txt", root_ + "/moved notes.txt");
  ASSERT_NO_FATAL_FAILURE(WaitForFirstFaultMatched());
  PutFile(root_ + "/notes.txt", "new notes at the old name");
  ASSERT_TRUE(h_->WaitFor([&] {
    auto n = h_->core().LedgerValue(
        "SELECT COUNT(*) FROM pending_uploads WHERE logical_path = 'notes.txt' AND op = 'upsert'");
    return n.ok() && *n == "1";
  })) << h_->Explain(kVol);
  e.ClearFaults();
  Quiet();
  EXPECT_EQ(Remote("moved notes.txt"), "the first notes");
  EXPECT_EQ(Remote("notes.txt"), "new notes at the old name");
  EXPECT_TRUE(h_->ConflictCopies(kVol).empty());
}

// A file moved here to a name that another device wrote before the move
// reached the store: the other device's file comes down over the moved one,
// which is kept as a conflict copy, and the file is gone from its old name
// on both sides.
TEST_F(SyncEdgeE2ETest, AFileMovedOntoANameThatAnotherDeviceWroteLeavesItsOldNameOnBothSides) {
  PutFile(root_ + "/notes.txt", "the first notes");
  Quiet();
  Emulator& e = h_->emulator();
  // The move's write of its target fails until cleared.
  ASSERT_NO_FATAL_FAILURE(FailStoreWrites("p7/plan\\.txt"));
  fs::rename(root_ + "/notes.txt", root_ + "/plan.txt");
  ASSERT_NO_FATAL_FAILURE(WaitForFirstFaultMatched());
  ASSERT_TRUE(e.WriteFile(kVol, "plan.txt", "the other device's plan").ok());
  ASSERT_TRUE(h_->WaitFor([&] { return !h_->ConflictCopies(kVol).empty(); })) << h_->Explain(kVol);
  e.ClearFaults();
  Quiet();
  EXPECT_FALSE(fs::exists(root_ + "/notes.txt"));
  EXPECT_FALSE(RemoteHas("notes.txt"));
  EXPECT_EQ(FileText(root_ + "/plan.txt"), "the other device's plan");
  EXPECT_EQ(Remote("plan.txt"), "the other device's plan");
  EXPECT_EQ(ConflictTexts(), std::vector<std::string>{"the first notes"}) << h_->Explain(kVol);
}

// The same move while the change feed has not told of the other device's
// file yet: the refused move goes up as the delete of its source and a new
// file at its new name, which finds the other device's file there and
// leaves it to come down instead of writing over it, the moved file kept
// as a conflict copy as above.
TEST_F(SyncEdgeE2ETest, AFileMovedOntoANameThatAnotherDeviceWroteUnreportedKeepsBoth) {
  PutFile(root_ + "/notes.txt", "the first notes");
  Quiet();
  Emulator& e = h_->emulator();
  ASSERT_NO_FATAL_FAILURE(HoldNextFeedLook());
  ASSERT_TRUE(e.WriteFile(kVol, "plan.txt", "the other device's plan").ok());
  fs::rename(root_ + "/notes.txt", root_ + "/plan.txt");
  ASSERT_TRUE(h_->WaitFor([&] {
    return !RemoteHas("notes.txt") && (!h_->ConflictCopies(kVol).empty() || Remote("plan.txt") != "the other device's plan");
  })) << h_->Explain(kVol);
  e.ClearFaults();
  e.backend().http().ReleaseHeld();
  Quiet();
  EXPECT_FALSE(fs::exists(root_ + "/notes.txt"));
  EXPECT_FALSE(RemoteHas("notes.txt"));
  EXPECT_EQ(FileText(root_ + "/plan.txt"), "the other device's plan");
  EXPECT_EQ(Remote("plan.txt"), "the other device's plan");
  EXPECT_EQ(ConflictTexts(), std::vector<std::string>{"the first notes"}) << h_->Explain(kVol);
}

// Another device writes a file and moves it away; this device, told of
// neither yet, saves a file of its own at that name, which the store takes
// as a new file there. The move that comes down afterwards must leave the
// new file in place.
TEST_F(SyncEdgeE2ETest, AFileSavedAtANameThatARemoteMoveLeftBeforeItCameDownStays) {
  Quiet();
  Emulator& e = h_->emulator();
  ASSERT_NO_FATAL_FAILURE(HoldNextFeedLook());
  ASSERT_TRUE(e.WriteFile(kVol, "plan.txt", "the other device's plan").ok());
  ASSERT_FALSE(e.Rename(kVol, "plan.txt", "archive/plan.txt"));
  PutFile(root_ + "/plan.txt", "this device's plan");
  ASSERT_TRUE(h_->WaitFor([&] { return Remote("plan.txt") == "this device's plan"; })) << h_->Explain(kVol);
  e.ClearFaults();
  e.backend().http().ReleaseHeld();
  Quiet();
  EXPECT_EQ(FileText(root_ + "/plan.txt"), "this device's plan");
  EXPECT_EQ(FileText(root_ + "/archive/plan.txt"), "the other device's plan");
  EXPECT_EQ(Remote("plan.txt"), "this device's plan");
  EXPECT_EQ(Remote("archive/plan.txt"), "the other device's plan");
  EXPECT_TRUE(h_->ConflictCopies(kVol).empty());
}

TEST_F(SyncEdgeE2ETest, EditsWhileAnUploadIsHeldEndWithTheLastContent) {
  fakehttp::Rule hold;  // the first write of the file waits inside the store
  hold.method = "PUT";
  hold.pattern = "p7/busy\\.txt";
  hold.after_body = fakehttp::Delay::Hold();
  ASSERT_TRUE(h_->emulator().AddFault("zorb", hold).ok());
  PutFile(root_ + "/busy.txt", "first");
  ASSERT_TRUE(h_->emulator().zorb().http().WaitForHeld(1, std::chrono::minutes(2))) << h_->Explain(kVol);
  PutFile(root_ + "/busy.txt", "second, longer");
  PutFile(root_ + "/busy.txt", "third");
  PutFile(root_ + "/busy.txt", "the last one");
  h_->emulator().zorb().http().ReleaseHeld();
  Quiet();
  EXPECT_EQ(Remote("busy.txt"), "the last one");
  EXPECT_EQ(FileText(root_ + "/busy.txt"), "the last one");
  EXPECT_TRUE(h_->ConflictCopies(kVol).empty()) << "one device's own edits are no conflict";
}


// Changes on both sides of one path while the core is down: whatever the
// outcome, no version is lost (it is in its place or in a conflict copy).
TEST_F(SyncEdgeE2ETest, ChangesOnBothSidesWhileTheCoreIsDownLoseNothing) {
  Emulator& e = h_->emulator();
  PutFile(root_ + "/folder/kept.txt", "base");
  PutFile(root_ + "/folder/other.txt", "other");
  PutFile(root_ + "/moving.txt", "moving base");
  PutFile(root_ + "/edited.txt", "edited base");
  Quiet();
  ASSERT_EQ(h_->core().Stop(), 0) << h_->core().Log();
  // A remote delete of a folder that holds a local edit not yet uploaded.
  PutFile(root_ + "/folder/kept.txt", "local edit under a deleted folder");
  ASSERT_FALSE(e.Delete(kVol, "folder"));
  // A local rename of a file edited remotely.
  fs::rename(root_ + "/moving.txt", root_ + "/moved.txt");
  ASSERT_TRUE(e.WriteFile(kVol, "moving.txt", "remote edit of a renamed file").ok());
  // A remote rename of a file edited locally.
  PutFile(root_ + "/edited.txt", "local edit of a renamed file");
  ASSERT_FALSE(e.Rename(kVol, "edited.txt", "renamed-remotely.txt"));
  ASSERT_FALSE(h_->core().Start());
  ASSERT_TRUE(h_->WaitFor([&] {
    auto pending = h_->PendingWork(kVol);
    return pending.ok() && *pending == 0 && !h_->ConflictCopies(kVol).empty() &&
           fs::exists(root_ + "/renamed-remotely.txt");
  })) << h_->Explain(kVol);

  std::vector<std::string> everywhere;
  auto local = h_->LocalTree(kVol);
  ASSERT_TRUE(local.ok());
  for (const auto& [p, n] : *local)
    if (!n.dir) everywhere.push_back(FileText(root_ + "/" + p));
  for (const auto& [p, text] : h_->ConflictCopies(kVol)) everywhere.push_back(text);
  auto has = [&](const std::string& text) {
    return std::find(everywhere.begin(), everywhere.end(), text) != everywhere.end();
  };
  for (const char* text : {"local edit under a deleted folder", "remote edit of a renamed file",
                           "local edit of a renamed file"})
    EXPECT_TRUE(has(text)) << "lost: " << text << "\n" << h_->Explain(kVol);
  // The edit under the deleted folder went to the conflict folder.
  bool backed_up = false;
  for (const auto& [p, text] : h_->ConflictCopies(kVol)) backed_up |= text == "local edit under a deleted folder";
  EXPECT_TRUE(backed_up) << h_->Explain(kVol);
}

// Folders made while the core is down, empty or holding only a folder,
// have no event and no file to speak for them: the pass over the folder at
// start finds them.
TEST_F(SyncEdgeE2ETest, FoldersMadeWhileTheCoreIsDownReachTheStore) {
  PutFile(root_ + "/kept/file.txt", "synced before");
  Quiet();
  ASSERT_EQ(h_->core().Stop(), 0) << h_->core().Log();
  fs::create_directories(root_ + "/empty");
  fs::create_directories(root_ + "/outer/inner");
  fs::create_directories(root_ + "/kept/below");
  ASSERT_FALSE(h_->core().Start());
  Quiet();
  for (const char* dir : {"empty", "outer", "outer/inner", "kept/below"})
    EXPECT_TRUE(RemoteHas(dir)) << dir << "\n" << h_->Explain(kVol);
}

// The core ends while the store holds a new file's upload, which the store
// then completes; the file is renamed before the core is back. Only the new
// name may stay in the store.
TEST_F(SyncEdgeE2ETest, AFileRenamedAfterItsUploadWasCutOffStaysOnlyUnderItsNewName) {
  ASSERT_NO_FATAL_FAILURE(CutOffUpload("held.txt", "written while the core went away"));
  fs::rename(root_ + "/held.txt", root_ + "/renamed.txt");
  ASSERT_FALSE(h_->core().Start());
  Quiet();
  EXPECT_FALSE(RemoteHas("held.txt"));
  EXPECT_EQ(Remote("renamed.txt"), "written while the core went away");
}

// The same cut-off upload, the file renamed after the core is back while
// the retry of the cut-off upload waits for the change feed (here it fails
// until the rename is seen): only the new name may stay in the store, in
// a letter-case-only rename as in any other.
TEST_F(SyncEdgeE2ETest, AFileRenamedAfterTheRestartThatFollowedItsCutOffUploadStaysOnlyUnderItsNewName) {
  for (const char* to : {"Held.txt", "renamed.txt"}) {
    SCOPED_TRACE(to);
    const std::string content = std::string("written while the core went away, then renamed to ") + to;
    ASSERT_NO_FATAL_FAILURE(CutOffUpload("held.txt", content));
    ASSERT_NO_FATAL_FAILURE(FailChangeFeed());
    ASSERT_FALSE(h_->core().Start());
    ASSERT_TRUE(h_->WaitFor([&] {
      for (const auto& f : h_->emulator().Faults())
        if (f.service == "backend" && f.matched > 0) return true;
      return false;
    })) << h_->Explain(kVol);
    fs::rename(root_ + "/held.txt", root_ + "/" + to);
    // Both names scanned while the retry still waits.
    ASSERT_TRUE(h_->WaitFor([&] {
      auto n = h_->core().LedgerValue("SELECT COUNT(*) FROM pending_scans WHERE status = 'pending'");
      auto seen = h_->core().LedgerValue(std::string("SELECT (SELECT COUNT(*) FROM pending_uploads WHERE "
                                                     "logical_path = '") + to + "') + (SELECT COUNT(*) FROM "
                                         "file_index WHERE logical_path = '" + to + "')");
      return n.ok() && *n == "0" && seen.ok() && *seen != "0";
    })) << h_->Explain(kVol);
    h_->emulator().ClearFaults();
    Quiet();
    EXPECT_FALSE(RemoteHas("held.txt")) << h_->Explain(kVol);
    EXPECT_EQ(Remote(to), content);
    ASSERT_TRUE(fs::remove(root_ + "/" + to));
    Quiet();
  }
}

// A file's write whose upload landed just before a kill, a new file's or an
// edit's, the file then renamed by another device (letter case only, and
// to another name) before the core is back: the rename comes down, and the
// old name, which the retried upload no longer finds in the store, stays
// gone on both sides, and no conflict copy repeats the moved content.
TEST_F(SyncEdgeE2ETest, AFileRenamedElsewhereAfterItsWritesUploadWasCutOffStaysOnlyUnderItsNewName) {
  Emulator& e = h_->emulator();
  struct Case {
    const char* to;
    bool synced_before;
  };
  for (const Case& c : {Case{"Notes.txt", true}, Case{"renamed.txt", true}, Case{"Notes.txt", false},
                        Case{"renamed.txt", false}}) {
    SCOPED_TRACE(std::string(c.to) + (c.synced_before ? ", an edit" : ", a new file"));
    if (c.synced_before) {
      PutFile(root_ + "/notes.txt", "the first notes");
      Quiet();
    }
    const std::string text = std::string(c.synced_before ? "edited" : "written") + ", then renamed elsewhere to " + c.to;
    ASSERT_NO_FATAL_FAILURE(CutOffUpload("notes.txt", text));
    ASSERT_FALSE(e.Rename(kVol, "notes.txt", c.to));
    ASSERT_FALSE(h_->core().Start());
    Quiet();
    EXPECT_FALSE(RemoteHas("notes.txt")) << h_->Explain(kVol);
    EXPECT_FALSE(fs::exists(root_ + "/notes.txt"));
    EXPECT_EQ(Remote(c.to), text);
    EXPECT_EQ(FileText(root_ + "/" + c.to), text);
    EXPECT_TRUE(h_->ConflictCopies(kVol).empty()) << "the file's one content is under its new name";
    ASSERT_TRUE(fs::remove(root_ + "/" + c.to));
    Quiet();
  }
}

// A local move whose copy in the store landed just before a kill, the file
// then edited in place before the core is back: the retried move finds its
// own copy and finishes, the old name goes, and the edit goes up after it.
TEST_F(SyncEdgeE2ETest, AFileEditedAfterItsMoveWasCutOffEndsOnlyUnderItsNewName) {
  ASSERT_NO_FATAL_FAILURE(CutOffMoveOfSyncedFile("notes.txt", "plan.txt", "the notes"));
  {
    std::ofstream edit(root_ + "/plan.txt", std::ios::app);
    edit << ", edited in place while the core was down";
  }
  ASSERT_FALSE(h_->core().Start());
  Quiet();
  EXPECT_FALSE(RemoteHas("notes.txt"));
  EXPECT_EQ(Remote("plan.txt"), "the notes, edited in place while the core was down");
  EXPECT_EQ(FileText(root_ + "/plan.txt"), "the notes, edited in place while the core was down");
}

// A local move whose copy in the store landed just before a kill, the file
// then renamed once more before the core is back: only the last name may
// stay, on both sides.
TEST_F(SyncEdgeE2ETest, AFileRenamedAgainAfterItsMoveWasCutOffEndsOnlyUnderItsLastName) {
  ASSERT_NO_FATAL_FAILURE(CutOffMoveOfSyncedFile("notes.txt", "plan.txt", "the notes"));
  fs::rename(root_ + "/plan.txt", root_ + "/final.txt");
  ASSERT_FALSE(h_->core().Start());
  Quiet();
  EXPECT_FALSE(RemoteHas("notes.txt")) << h_->Explain(kVol);
  EXPECT_FALSE(RemoteHas("plan.txt")) << h_->Explain(kVol);
  EXPECT_EQ(Remote("final.txt"), "the notes");
  EXPECT_TRUE(ConflictTexts().empty());
}

// The same cut-off upload, but the file is edited and a folder made before
// the core is back: the store ends with the last content, the stored
// object of the earlier run being an older version of the file, not this
// upload's receipt, and with the folder that no watcher saw being made.
TEST_F(SyncEdgeE2ETest, AFileEditedAfterItsUploadWasCutOffGoesUpWithItsLastContent) {
  ASSERT_NO_FATAL_FAILURE(CutOffUpload("held.txt", "written while the core went away"));
  PutFile(root_ + "/held.txt", "edited before the core came back, and longer");
  fs::create_directories(root_ + "/made while down/inner");
  ASSERT_FALSE(h_->core().Start());
  Quiet();
  EXPECT_EQ(Remote("held.txt"), "edited before the core came back, and longer");
  EXPECT_EQ(FileText(root_ + "/held.txt"), "edited before the core came back, and longer");
  EXPECT_TRUE(RemoteHas("made while down/inner")) << h_->Explain(kVol);
  EXPECT_TRUE(h_->ConflictCopies(kVol).empty());
}

// A new file whose upload landed just before a kill, written again after the
// restart before the cut-off upload was retried: the store holds this
// device's write that the ledger never recorded, under another op id than
// the new content's. That write is the file's older version: the new
// content replaces it, with no conflict.
TEST_F(SyncEdgeE2ETest, AFileWrittenAgainBeforeItsCutOffUploadWasRetriedReplacesItsEarlierWrite) {
  const std::string landed = "landed just before the kill";
  const std::string again = "written again after the restart";
  ASSERT_NO_FATAL_FAILURE(CutOffUpload("again.txt", landed));
  // The change feed fails until the file is written again, so the retry of
  // the cut-off upload waits.
  ASSERT_NO_FATAL_FAILURE(FailChangeFeed());
  ASSERT_FALSE(h_->core().Start());
  PutFile(root_ + "/again.txt", again);
  ASSERT_TRUE(h_->WaitFor([&] {
    auto size = h_->core().LedgerValue("SELECT size FROM pending_uploads WHERE logical_path = 'again.txt'");
    return size.ok() && *size == std::to_string(again.size());
  })) << h_->Explain(kVol);
  h_->emulator().ClearFaults();
  Quiet();
  EXPECT_EQ(Remote("again.txt"), again);
  EXPECT_EQ(FileText(root_ + "/again.txt"), again);
  EXPECT_TRUE(h_->ConflictCopies(kVol).empty()) << h_->Explain(kVol);
}

// A new file whose upload landed just before a kill, deleted here after the
// restart before the cut-off upload was retried (its retry waits for the
// change feed, which fails): the scan of the delete leaves the upload of
// the earlier run, whose retry finds the file gone and its write in the
// store, and deletes it there.
TEST_F(SyncEdgeE2ETest, AFileDeletedAfterTheRestartBeforeItsCutOffUploadWasRetriedGoesFromTheStore) {
  ASSERT_NO_FATAL_FAILURE(CutOffUpload("gone.txt", "landed just before the kill"));
  ASSERT_NO_FATAL_FAILURE(FailChangeFeed());
  ASSERT_FALSE(h_->core().Start());
  ASSERT_FALSE(h_->WaitForWatcher(kVol));
  fs::remove(root_ + "/gone.txt");
  // The delete's scan has been made: it either left the upload or dropped it.
  ASSERT_TRUE(h_->WaitFor([&] {
    auto queued = h_->core().LedgerValue("SELECT COUNT(*) FROM pending_uploads WHERE logical_path = 'gone.txt'");
    return (queued.ok() && *queued == "0") ||
           h_->core().RunLog().find("path=gone.txt -> gone; its upload queued by an earlier run") != std::string::npos;
  })) << h_->Explain(kVol);
  h_->emulator().ClearFaults();
  Quiet();
  EXPECT_FALSE(RemoteHas("gone.txt")) << h_->Explain(kVol);
  EXPECT_FALSE(fs::exists(root_ + "/gone.txt"));
}

// An edit of another device's file whose upload the store still holds when
// the core is killed, the file deleted while the core is down. The next run
// finds no write of that upload in the store, and the store completes it
// only after that look: after the delete (the write, guarded by the older
// version, is refused then), or before it (the backend's deletes fail
// until then), when the delete must take that write from the store, as no
// change feed ever reports it to this device.
TEST_F(SyncEdgeE2ETest, AFileDeletedWhileItsHeldUploadLandsOnlyAfterTheRestartGoesFromTheStore) {
  for (const bool lands_first : {false, true}) {
    SCOPED_TRACE(lands_first ? "the write lands before the delete" : "the delete goes first");
    ASSERT_TRUE(h_->emulator().WriteFile(kVol, "late.txt", "the other device's notes").ok());
    Quiet();
    h_->emulator().zorb().http().ClearRequests();
    ASSERT_NO_FATAL_FAILURE(HoldStoreWrite("p7/late\\.txt"));
    PutFile(root_ + "/late.txt", "an edit whose upload lands late");
    ASSERT_TRUE(h_->emulator().zorb().http().WaitForHeld(1, std::chrono::minutes(2))) << h_->Explain(kVol);
    h_->core().Kill();
    ASSERT_TRUE(fs::remove(root_ + "/late.txt"));
    if (lands_first) {
      ASSERT_NO_FATAL_FAILURE(FailRemoteDeletes());
    }
    ASSERT_FALSE(h_->core().Start());
    if (lands_first) {
      // The delete was asked for and failed.
      ASSERT_TRUE(h_->WaitFor([&] {
        auto tried = h_->core().LedgerValue(
            "SELECT COUNT(*) FROM pending_uploads WHERE logical_path = 'late.txt' AND op = 'delete' AND "
            "retry_count > 0");
        return tried.ok() && *tried == "1";
      })) << h_->Explain(kVol);
    } else {
      Quiet();
    }
    h_->emulator().zorb().http().ReleaseHeld();
    // The held write's answer: written, or refused on its condition.
    int answered = 0;
    ASSERT_TRUE(h_->WaitFor([&] {
      for (const auto& r : h_->emulator().zorb().http().Requests())
        if (r.method == "PUT" && r.rule >= 0 && r.target.find("late.txt") != std::string::npos) answered = r.status;
      return answered != 0;
    })) << h_->Explain(kVol);
    EXPECT_EQ(answered, lands_first ? 200 : 412);
    h_->emulator().ClearFaults();
    Quiet();
    EXPECT_FALSE(RemoteHas("late.txt")) << h_->Explain(kVol);
    EXPECT_FALSE(fs::exists(root_ + "/late.txt"));
  }
}

// A new file whose upload the store holds when the core is killed, then
// gone from the folder before the next run looks for that write: deleted
// here while the core was down, or followed away with another device's
// delete of the path (the local file kept as a conflict copy). The store
// completes the write only after that look, and no condition can refuse a
// create at a free path: the write must not stay in the store, which no
// change feed ever reports to this device.
TEST_F(SyncEdgeE2ETest, ANewFileGoneWhileItsHeldUploadLandsOnlyAfterTheRestartGoesFromTheStore) {
  struct Case {
    const char* name;
    bool other_device;  // another device wrote and deleted the path (else deleted here)
  };
  for (const Case& c : {Case{"held-new.txt", false}, Case{"held-theirs.txt", true}}) {
    SCOPED_TRACE(c.other_device ? "another device's delete followed" : "deleted here");
    const std::string name = c.name;
    Emulator& e = h_->emulator();
    if (c.other_device) {
      // The other device's write and delete come down only after the restart.
      ASSERT_NO_FATAL_FAILURE(FailChangeFeed());
      ASSERT_TRUE(e.WriteFile(kVol, name, "the other device's").ok());
      ASSERT_FALSE(e.Delete(kVol, name));
    }
    e.zorb().http().ClearRequests();
    ASSERT_NO_FATAL_FAILURE(HoldStoreWrite("p7/" + RE2::QuoteMeta(name)));
    PutFile(root_ + "/" + name, "a new file whose upload lands late");
    ASSERT_TRUE(e.zorb().http().WaitForHeld(1, std::chrono::minutes(2))) << h_->Explain(kVol);
    h_->core().Kill();
    if (!c.other_device) {
      ASSERT_TRUE(fs::remove(root_ + "/" + name));
    }
    e.ClearFaults();  // the write stays held
    e.zorb().http().ClearRequests();
    ASSERT_FALSE(h_->core().Start());
    // The next run has looked for the write and found nothing.
    ASSERT_TRUE(h_->WaitFor([&] {
      if (c.other_device) {
        return h_->core().RunLog().find("[applier] delete-over-dirty backed up local version: path=" + name) !=
               std::string::npos;
      }
      for (const auto& r : e.zorb().http().Requests())
        if (r.method == "HEAD" && r.target.find(name) != std::string::npos && r.status == 404) return true;
      return false;
    })) << h_->Explain(kVol);
    e.zorb().http().ReleaseHeld();
    int answered = 0;
    ASSERT_TRUE(h_->WaitFor([&] {
      for (const auto& r : e.zorb().http().Requests())
        if (r.method == "PUT" && r.target.find(name) != std::string::npos) answered = r.status;
      return answered != 0;
    })) << h_->Explain(kVol);
    EXPECT_EQ(answered, 200);
    Quiet();
    EXPECT_FALSE(RemoteHas(name)) << h_->Explain(kVol);
    EXPECT_FALSE(fs::exists(root_ + "/" + name));
  }
  EXPECT_EQ(ConflictTexts(), std::vector<std::string>{"a new file whose upload lands late"});
}

// A file moved here, while the core was down, over a new file whose upload
// landed just before a kill: the next run pairs the move, which takes the
// place of the cut-off upload in the queue, and the run after it (the
// move's copy failed until then) has the move refused on that write, which
// the ledger never recorded. The file at the new name goes up as a new one
// that still looks for this device's earlier write there: kept, it
// replaces that write, with no conflict copy; deleted before the move went
// up, it takes that write from the store.
TEST_F(SyncEdgeE2ETest, AFileMovedOverANewFileWhoseUploadWasCutOffLeavesNoEarlierWriteInTheStore) {
  struct Case {
    const char* name;
    bool deleted;  // the moved file deleted here before its move is retried
  };
  for (const Case& c : {Case{"Report.md", false}, Case{"Plan.md", true}}) {
    SCOPED_TRACE(c.deleted ? "deleted before its move went up" : "kept at its new name");
    const std::string from = std::string("delta/") + c.name;
    const std::string moved = std::string("the synced ") + c.name;
    PutFile(root_ + "/" + from, moved);
    Quiet();
    ASSERT_NO_FATAL_FAILURE(CutOffUpload(c.name, "landed just before the kill"));
    fs::rename(root_ + "/" + from, root_ + "/" + c.name);
    ASSERT_NO_FATAL_FAILURE(FailStoreWrites("p7/" + RE2::QuoteMeta(c.name)));
    ASSERT_FALSE(h_->core().Start());
    const std::string paired = "[detector] volume=7 move=" + from + " -> " + c.name + " ";
    ASSERT_TRUE(h_->WaitFor([&] {
      auto tried = h_->core().LedgerValue(std::string("SELECT retry_count FROM pending_uploads WHERE op = 'move' "
                                                      "AND logical_path = '") + c.name + "'");
      return h_->core().RunLog().find(paired) != std::string::npos && tried.ok() && *tried != "0";
    })) << h_->Explain(kVol);
    if (c.deleted) {
      ASSERT_TRUE(fs::remove(root_ + "/" + c.name));
    }
    h_->core().Kill();
    h_->emulator().ClearFaults();
    ASSERT_FALSE(h_->core().Start());
    Quiet();
    EXPECT_FALSE(RemoteHas(from)) << h_->Explain(kVol);
    if (c.deleted) {
      EXPECT_FALSE(RemoteHas(c.name)) << h_->Explain(kVol);
      EXPECT_FALSE(fs::exists(root_ + "/" + c.name));
    } else {
      EXPECT_EQ(Remote(c.name), moved);
      EXPECT_EQ(FileText(root_ + "/" + c.name), moved);
    }
    EXPECT_TRUE(h_->ConflictCopies(kVol).empty()) << h_->Explain(kVol);
  }
}

// A new file uploaded while the other device made one at the same path:
// its upload finds the path taken and leaves the other device's file to
// come down, the local one kept as a conflict copy, even when the change
// feed does not report the other file (here it fails until all is done).
TEST_F(SyncEdgeE2ETest, ANewFileMeetingAnotherDevicesFileAtItsPathKeepsBoth) {
  ASSERT_NO_FATAL_FAILURE(FailChangeFeed());
  ASSERT_TRUE(h_->emulator().WriteFile(kVol, "both.txt", "the other device's").ok());
  PutFile(root_ + "/both.txt", "this device's");
  ASSERT_TRUE(h_->WaitFor([&] { return !h_->ConflictCopies(kVol).empty(); })) << h_->Explain(kVol);
  ASSERT_NO_FATAL_FAILURE(ExpectFeedFailed());
  h_->emulator().ClearFaults();
  Quiet();
  EXPECT_EQ(Remote("both.txt"), "the other device's");
  EXPECT_EQ(FileText(root_ + "/both.txt"), "the other device's");
  EXPECT_EQ(ConflictTexts(), std::vector<std::string>{"this device's"}) << h_->Explain(kVol);
}

// A local edit that cannot go up, then the file deleted here and in the
// store alike: the delete that comes down finds the changed file gone and
// nothing to keep, and no work stays behind (the local delete is not
// recorded while the remote one is pending).
TEST_F(SyncEdgeE2ETest, AChangedFileDeletedOnBothSidesBeforeItsChangeWentUpLeavesNoWork) {
  PutFile(root_ + "/Budget.csv", "the synced budget");
  Quiet();
  Emulator& e = h_->emulator();
  // The edit's upload fails until cleared.
  ASSERT_NO_FATAL_FAILURE(FailStoreWrites("p7/Budget\\.csv"));
  PutFile(root_ + "/Budget.csv", "an edit that never went up");
  ASSERT_NO_FATAL_FAILURE(WaitForFirstFaultMatched());
  ASSERT_NO_FATAL_FAILURE(HoldNextFeedLook());
  ASSERT_FALSE(e.Delete(kVol, "Budget.csv"));
  fs::remove(root_ + "/Budget.csv");
  // The delete comes down within the quiet period that holds back the scan
  // of the local one.
  e.ClearFaults();
  e.backend().http().ReleaseHeld();
  Quiet();
  EXPECT_FALSE(fs::exists(root_ + "/Budget.csv"));
  EXPECT_FALSE(RemoteHas("Budget.csv"));
  EXPECT_TRUE(h_->ConflictCopies(kVol).empty()) << "a file gone from the folder leaves nothing to keep";
}

// A folder moved here to a name below which another device made a folder
// before the move reached the store: that folder comes down into the moved
// one, and the move still commits over the ledger row that this recorded
// for the moved folder under its new name.
TEST_F(SyncEdgeE2ETest, AFolderMovedToANameThatAnotherDeviceFilledMeanwhileCommits) {
  fs::create_directories(root_ + "/gamma");
  Quiet();
  Emulator& e = h_->emulator();
  // The move's copy of the folder's marker fails until cleared.
  ASSERT_NO_FATAL_FAILURE(FailStoreWrites("p7/delta/"));
  fs::rename(root_ + "/gamma", root_ + "/delta");
  ASSERT_NO_FATAL_FAILURE(WaitForFirstFaultMatched());
  ASSERT_FALSE(e.MakeFolder(kVol, "delta/inner"));
  ASSERT_TRUE(h_->WaitFor([&] {
    auto n = h_->core().LedgerValue("SELECT COUNT(*) FROM file_index WHERE logical_path = 'delta/inner'");
    return n.ok() && *n == "1";
  })) << h_->Explain(kVol);
  e.ClearFaults();
  Quiet();
  EXPECT_TRUE(fs::is_directory(root_ + "/delta/inner"));
  EXPECT_FALSE(fs::exists(root_ + "/gamma"));
  EXPECT_TRUE(RemoteHas("delta"));
  EXPECT_TRUE(RemoteHas("delta/inner"));
  EXPECT_FALSE(RemoteHas("gamma"));
  auto moves = h_->core().LedgerValue("SELECT COUNT(*) FROM pending_uploads");
  ASSERT_TRUE(moves.ok());
  EXPECT_EQ(*moves, "0") << "the move rests in no state";
  auto stale = h_->core().LedgerValue("SELECT COUNT(*) FROM file_index WHERE logical_path = 'gamma'");
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ(*stale, "0");
}

// A folder that the store holds only through its files loses them there
// one by one; the local folder that stays empty is kept on both sides.
TEST_F(SyncEdgeE2ETest, AFolderWhoseLastFileMovedOutStaysOnBothSides) {
  // Written as another device: the store has no marker for either folder.
  ASSERT_TRUE(h_->emulator().WriteFile(kVol, "shelf/only.txt", "the only file").ok());
  ASSERT_TRUE(h_->emulator().WriteFile(kVol, "box/a.txt", "one").ok());
  Quiet();
  fs::rename(root_ + "/shelf/only.txt", root_ + "/only.txt");
  fs::remove(root_ + "/box/a.txt");
  Quiet();
  EXPECT_TRUE(fs::is_directory(root_ + "/shelf"));
  EXPECT_TRUE(fs::is_directory(root_ + "/box"));
  EXPECT_TRUE(RemoteHas("shelf"));
  EXPECT_TRUE(RemoteHas("box"));
  EXPECT_FALSE(RemoteHas("box/a.txt"));
  EXPECT_EQ(Remote("only.txt"), "the only file");
}

// The same, the last file edited here and the core killed while the store
// held that edit's upload, then the file moved out while the core was down:
// the next run finds the file gone and deletes the landed edit from the
// store itself, and the folder, empty here, stays on both sides.
TEST_F(SyncEdgeE2ETest, AFolderWhoseLastFileMovedOutAfterItsEditWasCutOffStaysOnBothSides) {
  ASSERT_TRUE(h_->emulator().WriteFile(kVol, "shelf/only.txt", "the only file").ok());
  Quiet();
  ASSERT_NO_FATAL_FAILURE(CutOffUpload("shelf/only.txt", "edited here"));
  fs::rename(root_ + "/shelf/only.txt", root_ + "/only.txt");
  ASSERT_FALSE(h_->core().Start());
  Quiet();
  EXPECT_TRUE(fs::is_directory(root_ + "/shelf"));
  EXPECT_TRUE(RemoteHas("shelf")) << h_->Explain(kVol);
  EXPECT_FALSE(RemoteHas("shelf/only.txt"));
  EXPECT_EQ(Remote("only.txt"), "edited here");
}

// The same folder renamed here right after its last file moved out, before
// its marker went up: it stays, empty, under its new name on both sides.
TEST_F(SyncEdgeE2ETest, AFolderRenamedRightAfterItsLastFileMovedOutStaysUnderItsNewName) {
  ASSERT_TRUE(h_->emulator().WriteFile(kVol, "Gamma/a.txt", "the only file").ok());
  Quiet();
  fs::rename(root_ + "/Gamma/a.txt", root_ + "/a.txt");
  fs::rename(root_ + "/Gamma", root_ + "/gamma");
  Quiet();
  EXPECT_TRUE(fs::is_directory(root_ + "/gamma"));
  EXPECT_TRUE(RemoteHas("gamma"));
  EXPECT_FALSE(RemoteHas("Gamma"));
  EXPECT_EQ(Remote("a.txt"), "the only file");
}

// Local names that the folder mapping would escape (it writes a remote
// name the folder cannot hold, or that other systems refuse, escaped) are
// the user's: they go up as they are and stay so when changes come down.
TEST_F(SyncEdgeE2ETest, LocalNamesThatTheFolderMappingEscapesSyncUnderTheirOwnNames) {
  Emulator& e = h_->emulator();
  const std::vector<std::pair<std::string, std::string>> files = {
      {"times 10:30.txt", "colon"},      {"50% off.txt", "percent"},  {"what? folder/inside*.txt", "inside"},
      {"ends with a dot.", "full stop"}, {"CON", "a device name"},    {"a%3Ab.txt", "looks escaped"},
      {"back\\slash.txt", "backslash"},
  };
  for (const auto& [path, text] : files) PutFile(root_ + "/" + path, text);
  Quiet();
  for (const auto& [path, text] : files) EXPECT_EQ(Remote(path), text) << path;
  // A backslash is a name character, also in a folder the ledger knows.
  PutFile(root_ + "/what? folder/back\\slash.txt", "backslash in the folder");
  Quiet();
  EXPECT_EQ(Remote("what? folder/back\\slash.txt"), "backslash in the folder");

  // Changes made elsewhere come down under the same names.
  ASSERT_TRUE(e.WriteFile(kVol, "times 10:30.txt", "colon, edited elsewhere").ok());
  ASSERT_TRUE(e.WriteFile(kVol, "what? folder/new one.txt", "new in the folder").ok());
  ASSERT_FALSE(e.Rename(kVol, "50% off.txt", "archive/50% off.txt"));
  Quiet();
  EXPECT_EQ(FileText(root_ + "/times 10:30.txt"), "colon, edited elsewhere");
  EXPECT_EQ(FileText(root_ + "/archive/50% off.txt"), "percent");
  EXPECT_FALSE(fs::exists(root_ + "/50% off.txt"));
  EXPECT_EQ(FileText(root_ + "/what? folder/new one.txt"), "new in the folder");
  EXPECT_TRUE(h_->ConflictCopies(kVol).empty());
}

// A remote name that is what another remote name of its folder becomes here
// (x%3Fy.txt beside x?y.txt, which comes down escaped) comes down beside
// it under its own escaped name, and each goes on syncing as itself.
TEST_F(SyncEdgeE2ETest, ARemoteNameEqualToAnotherFilesEscapedNameComesDownBesideIt) {
  Emulator& e = h_->emulator();
  ASSERT_TRUE(e.WriteFile(kVol, "twins/x?y.txt", "question mark").ok());
  ASSERT_TRUE(h_->WaitFor([&] { return FileText(root_ + "/twins/x%3Fy.txt") == "question mark"; })) << h_->Explain(kVol);
  ASSERT_TRUE(e.WriteFile(kVol, "twins/x%3Fy.txt", "looks escaped").ok());
  auto settled = [&] {
    auto pending = h_->PendingWork(kVol);
    return pending.ok() && *pending == 0;
  };
  ASSERT_TRUE(h_->WaitFor([&] { return FileText(root_ + "/twins/x%253Fy.txt") == "looks escaped" && settled(); }))
      << h_->Explain(kVol);
  EXPECT_EQ(FileText(root_ + "/twins/x%3Fy.txt"), "question mark");
  EXPECT_TRUE(h_->ConflictCopies(kVol).empty());

  PutFile(root_ + "/twins/x%253Fy.txt", "edited here");
  ASSERT_TRUE(h_->WaitFor([&] { return Remote("twins/x%3Fy.txt") == "edited here" && settled(); }))
      << h_->Explain(kVol);
  EXPECT_EQ(Remote("twins/x?y.txt"), "question mark");
  EXPECT_FALSE(RemoteHas("twins/x%253Fy.txt"));
}

// The other way round: a file made here under a name that is what a remote
// name becomes here (a user's own k%3Fz.txt, then another device's k?z.txt)
// keeps its file and its content; the remote file comes down beside it,
// escaped once more, and each goes on syncing as itself.
TEST_F(SyncEdgeE2ETest, ALocalNameEqualToARemoteFilesEscapedNameKeepsItsFile) {
  Emulator& e = h_->emulator();
  PutFile(root_ + "/kept/k%3Fz.txt", "made here");
  ASSERT_TRUE(h_->WaitFor([&] { return Remote("kept/k%3Fz.txt") == "made here"; })) << h_->Explain(kVol);
  ASSERT_TRUE(e.WriteFile(kVol, "kept/k?z.txt", "question mark elsewhere").ok());
  auto settled = [&] {
    auto pending = h_->PendingWork(kVol);
    return pending.ok() && *pending == 0;
  };
  ASSERT_TRUE(h_->WaitFor([&] { return FileText(root_ + "/kept/k%253Fz.txt") == "question mark elsewhere" && settled(); }))
      << h_->Explain(kVol);
  EXPECT_EQ(FileText(root_ + "/kept/k%3Fz.txt"), "made here");
  EXPECT_EQ(Remote("kept/k%3Fz.txt"), "made here");
  EXPECT_TRUE(h_->ConflictCopies(kVol).empty());

  PutFile(root_ + "/kept/k%253Fz.txt", "edited here");
  PutFile(root_ + "/kept/k%3Fz.txt", "mine, edited");
  ASSERT_TRUE(h_->WaitFor([&] {
    return Remote("kept/k?z.txt") == "edited here" && Remote("kept/k%3Fz.txt") == "mine, edited" && settled();
  })) << h_->Explain(kVol);
  EXPECT_FALSE(RemoteHas("kept/k%253Fz.txt"));
}

// A write the store turns away once (busy) is sent again at once by the
// store's client, from the same open file: the upload needs no retry of
// its own.
TEST_F(SyncEdgeE2ETest, AStoreWriteTurnedAwayOnceIsSentAgainFromTheSameFile) {
  fakehttp::Rule busy;
  busy.method = "PUT";
  busy.pattern = "p7/retry/once\\.txt";
  busy.status = 503;
  busy.times = 1;
  ASSERT_TRUE(h_->emulator().AddFault("zorb", busy).ok());
  PutFile(root_ + "/retry/once.txt", "sent twice");
  ASSERT_TRUE(h_->WaitFor([&] { return Remote("retry/once.txt") == "sent twice"; })) << h_->Explain(kVol);
  std::istringstream log(FileText(h_->device(0).core().log_path()));
  for (std::string line; std::getline(log, line);) {
    EXPECT_FALSE(line.find("upload retry scheduled") != std::string::npos &&
                 line.find("retry/once.txt") != std::string::npos)
        << line;
  }
}

// A file replaced by another of the same size and modification time (a
// restore from a backup, an archive unpacked again) is read and uploaded,
// though its size and time say nothing changed.
TEST_F(SyncEdgeE2ETest, AFileReplacedByAnotherOfTheSameSizeAndTimeIsUploaded) {
  PutFile(root_ + "/restored/notes.txt", "hello");
  ASSERT_TRUE(h_->WaitFor([&] { return Remote("restored/notes.txt") == "hello"; })) << h_->Explain(kVol);
  Quiet();
  const std::string backup = h_->dir() + "/notes.txt.backup";
  PutFile(backup, "jello");
  fs::last_write_time(backup, fs::last_write_time(root_ + "/restored/notes.txt"));
  fs::rename(backup, root_ + "/restored/notes.txt");
  ASSERT_TRUE(h_->WaitFor([&] { return Remote("restored/notes.txt") == "jello"; })) << h_->Explain(kVol);
}

// A link that leads back to the volume's folder, replaced by a new one
// (as "ln -sfn" does, or a rename over it): the removal or rename at its
// place is not the folder's own, and the volume goes on syncing.
TEST_F(SyncEdgeE2ETest, ALinkToTheVolumesFolderReplacedLeavesTheVolumeSyncing) {
  PutFile(root_ + "/sub/kept.txt", "kept");
  fs::create_directory_symlink("..", root_ + "/sub/up");
  ASSERT_TRUE(h_->WaitFor([&] { return Remote("sub/kept.txt") == "kept"; })) << h_->Explain(kVol);
  Quiet();
  fs::create_directory_symlink("..", root_ + "/sub/up.new");
  fs::rename(root_ + "/sub/up.new", root_ + "/sub/up");
  PutFile(root_ + "/after.txt", "after");
  ASSERT_TRUE(h_->WaitFor([&] { return Remote("after.txt") == "after"; })) << h_->Explain(kVol);
  EXPECT_EQ(h_->core().RunLog().find("root changed"), std::string::npos);
}

// The same while the core is down: the pass over the folder at start reads
// the file, which its size and time alone would have passed over.
TEST_F(SyncEdgeE2ETest, AFileReplacedByAnotherOfTheSameSizeAndTimeWhileTheCoreIsDownIsUploaded) {
  PutFile(root_ + "/restored/notes.txt", "hello");
  ASSERT_TRUE(h_->WaitFor([&] { return Remote("restored/notes.txt") == "hello"; })) << h_->Explain(kVol);
  Quiet();
  ASSERT_EQ(h_->core().Stop(), 0) << h_->core().Log();
  const std::string backup = h_->dir() + "/notes.txt.backup";
  PutFile(backup, "jello");
  fs::last_write_time(backup, fs::last_write_time(root_ + "/restored/notes.txt"));
  fs::rename(backup, root_ + "/restored/notes.txt");
  ASSERT_FALSE(h_->core().Start());
  ASSERT_TRUE(h_->WaitFor([&] { return Remote("restored/notes.txt") == "jello"; })) << h_->Explain(kVol);
}

// A folder moved here whose file was saved anew (a new file renamed over it,
// as editors save) before the move was seen: the saved file pairs with
// nothing, and its old path, which no event names, still goes.
TEST_F(SyncEdgeE2ETest, AFolderMovedAfterAFileInItWasSavedAnewLeavesNothingAtItsOldPlace) {
  PutFile(root_ + "/inner/notes.txt", "notes");
  PutFile(root_ + "/inner/b.md", "b");
  Quiet();
  fs::rename(root_ + "/inner", root_ + "/delta");
  PutFile(root_ + "/delta/notes.txt.saving", "notes, saved again");
  fs::rename(root_ + "/delta/notes.txt.saving", root_ + "/delta/notes.txt");
  Quiet();
  EXPECT_FALSE(RemoteHas("inner/notes.txt")) << h_->Explain(kVol);
  EXPECT_FALSE(RemoteHas("inner"));
  EXPECT_EQ(Remote("delta/notes.txt"), "notes, saved again");
  EXPECT_EQ(Remote("delta/b.md"), "b");
}

// A folder deleted here (moved out of the volume, one event for the folder)
// while a download into it was on its way: the download makes the folder
// again, and what else the ledger recorded in it, which no event names, is
// deleted on both sides.
TEST_F(SyncEdgeE2ETest, AFolderDeletedHereWhileADownloadIntoItWasOnItsWayKeepsOnlyTheDownload) {
  Emulator& e = h_->emulator();
  PutFile(root_ + "/Delta/Gamma/x.txt", "x");
  fs::create_directories(root_ + "/Delta/alpha");
  Quiet();
  fakehttp::Rule hold;  // the download of the other device's file waits inside the store
  hold.method = "GET";
  hold.pattern = "p7/Delta/alpha/Budget\\.csv";
  hold.after_body = fakehttp::Delay::Hold();
  ASSERT_TRUE(e.AddFault("zorb", hold).ok());
  ASSERT_TRUE(e.WriteFile(kVol, "Delta/alpha/Budget.csv", "the other device's budget").ok());
  ASSERT_TRUE(e.zorb().http().WaitForHeld(1, std::chrono::minutes(2))) << h_->Explain(kVol);
  fs::create_directories(h_->dir() + "/trash");
  fs::rename(root_ + "/Delta", h_->dir() + "/trash/Delta");
  e.ClearFaults();
  e.zorb().http().ReleaseHeld();
  Quiet();
  EXPECT_FALSE(RemoteHas("Delta/Gamma/x.txt")) << h_->Explain(kVol);
  EXPECT_FALSE(RemoteHas("Delta/Gamma"));
  EXPECT_FALSE(fs::exists(root_ + "/Delta/Gamma"));
}

// The same, but the download ends only after the folder's delete reached
// the store, which took the other device's file with the folder: the file
// does not come back here alone.
TEST_F(SyncEdgeE2ETest, AFolderDeletedHereBeforeADownloadIntoItEndedStaysDeletedOnBothSides) {
  Emulator& e = h_->emulator();
  PutFile(root_ + "/Delta/x.txt", "x");
  Quiet();
  fakehttp::Rule hold;  // the download stops after its first bytes
  hold.method = "GET";
  hold.pattern = "p7/Delta/Budget\\.csv";
  hold.stall_after = 4096;
  hold.stall = fakehttp::Delay::Hold();
  ASSERT_TRUE(e.AddFault("zorb", hold).ok());
  ASSERT_TRUE(e.WriteFile(kVol, "Delta/Budget.csv", std::string(64 << 10, 'b')).ok());
  ASSERT_TRUE(e.zorb().http().WaitForHeld(1, std::chrono::minutes(2))) << h_->Explain(kVol);
  fs::create_directories(h_->dir() + "/trash");
  fs::rename(root_ + "/Delta", h_->dir() + "/trash/Delta");
  ASSERT_TRUE(h_->WaitFor([&] { return !RemoteHas("Delta/Budget.csv") && !RemoteHas("Delta"); }))
      << h_->Explain(kVol);
  e.ClearFaults();
  e.zorb().http().ReleaseHeld();
  Quiet();
  EXPECT_FALSE(fs::exists(root_ + "/Delta/Budget.csv")) << h_->Explain(kVol);
  EXPECT_FALSE(RemoteHas("Delta"));
}

// A folder of more entries than the scan rate looks at in the pairing
// window, renamed here at once: it reaches the store as moves of its
// entries, each at its old or its new place at every look, never deleted
// there and sent again.
TEST_F(SyncEdgeE2ETest, ABigFolderRenamedHereMovesInTheStoreWithoutLeavingIt) {
  constexpr int kFiles = 600;  // more than 10 s of scans at 50 a second
  for (int i = 0; i < kFiles; ++i) {
    const std::string n = std::to_string(i);
    PutFile(root_ + "/Photos/" + std::to_string(i / 100) + "/img" + n + ".jpg", "photo " + n);
  }
  Quiet();
  fs::rename(root_ + "/Photos", root_ + "/Albums");
  std::vector<std::string> missing;
  ASSERT_TRUE(h_->WaitFor([&] {
    auto tree = h_->RemoteTree(kVol);
    if (!tree.ok()) return false;
    int moved = 0;
    for (int i = 0; i < kFiles && missing.empty(); ++i) {
      const std::string rel = std::to_string(i / 100) + "/img" + std::to_string(i) + ".jpg";
      const bool at_new = tree->contains("Albums/" + rel);
      if (!at_new && !tree->contains("Photos/" + rel)) missing.push_back(rel);
      moved += at_new ? 1 : 0;
    }
    return !missing.empty() || (moved == kFiles && !tree->contains("Photos"));
  })) << h_->Explain(kVol);
  EXPECT_TRUE(missing.empty()) << "at neither place in the store: " << missing.front();
  Quiet();
  EXPECT_EQ(Remote("Albums/5/img599.jpg"), "photo 599");
  EXPECT_FALSE(fs::exists(root_ + "/Photos"));
}

// Another device moves a folder twice and deletes it before this device
// hears of any of it: the folder goes here too, not left behind at the
// name of one of its moves.
TEST_F(SyncEdgeE2ETest, AFolderMovedTwiceAndDeletedElsewhereGoesHere) {
  fs::create_directories(root_ + "/Alpha");
  Quiet();
  Emulator& e = h_->emulator();
  ASSERT_NO_FATAL_FAILURE(HoldNextFeedLook());
  ASSERT_FALSE(e.Rename(kVol, "Alpha", "delta"));
  ASSERT_FALSE(e.Rename(kVol, "delta", "inner"));
  ASSERT_FALSE(e.Delete(kVol, "inner"));
  e.ClearFaults();
  e.backend().http().ReleaseHeld();
  Quiet();
  for (const char* dir : {"Alpha", "delta", "inner"}) EXPECT_FALSE(fs::exists(root_ + "/" + dir)) << dir;
}

// A folder moved here into another one, which is then moved here to the
// first folder's old name while the first move still waits for the store:
// that move, whose source is now the other folder, is no longer sent, and
// both sides end where the second move left them.
TEST_F(SyncEdgeE2ETest, AFolderMovedWhileAnotherTookItsOldNameEndsWhereTheLaterMoveLeftIt) {
  fs::create_directories(root_ + "/inner/Gamma");
  PutFile(root_ + "/inner/Gamma/data.dat", "data");
  Emulator& e = h_->emulator();
  ASSERT_FALSE(e.MakeFolder(kVol, "inner/beta"));
  Quiet();
  // The first move's copy of the folder's marker fails until cleared.
  ASSERT_NO_FATAL_FAILURE(FailStoreWrites("p7/inner/beta/Alpha/"));
  fs::rename(root_ + "/inner/Gamma", root_ + "/inner/beta/Alpha");
  ASSERT_NO_FATAL_FAILURE(WaitForFirstFaultMatched());
  fs::rename(root_ + "/inner/beta", root_ + "/inner/Gamma");
  ASSERT_TRUE(h_->WaitFor([&] { return Remote("inner/Gamma/Alpha/data.dat") == "data"; })) << h_->Explain(kVol);
  e.ClearFaults();
  Quiet();
  EXPECT_EQ(FileText(root_ + "/inner/Gamma/Alpha/data.dat"), "data");
  EXPECT_FALSE(RemoteHas("inner/beta"));
  EXPECT_FALSE(fs::exists(root_ + "/inner/beta"));
}

// Another device renames a folder and back while this device renames it to
// the same new name before hearing of either: this device's rename reaches
// the store last, and only its name stays, on both sides.
TEST_F(SyncEdgeE2ETest, AFolderRenamedAwayAndBackElsewhereWhileRenamedHereEndsUnderTheNameGivenHere) {
  struct Names {
    std::string from, to;
  };
  for (const Names& n : {Names{"inner", "Inner"}, Names{"Alpha", "Beta"}}) {
    SCOPED_TRACE(n.from + " -> " + n.to);
    fs::create_directories(root_ + "/" + n.from);
    Quiet();
    Emulator& e = h_->emulator();
    ASSERT_NO_FATAL_FAILURE(HoldNextFeedLook());
    ASSERT_FALSE(e.Rename(kVol, n.from, n.to));
    ASSERT_FALSE(e.Rename(kVol, n.to, n.from));
    fs::rename(root_ + "/" + n.from, root_ + "/" + n.to);
    ASSERT_TRUE(h_->WaitFor([&] {
      auto queued = h_->core().LedgerValue("SELECT COUNT(*) FROM pending_uploads");
      return RemoteHas(n.to) && !RemoteHas(n.from) && queued.ok() && *queued == "0";
    })) << h_->Explain(kVol);
    e.ClearFaults();
    e.backend().http().ReleaseHeld();
    Quiet();
    EXPECT_FALSE(fs::exists(root_ + "/" + n.from));
    EXPECT_TRUE(fs::is_directory(root_ + "/" + n.to));
    EXPECT_FALSE(RemoteHas(n.from));
  }
}

// Another device makes a folder and deletes it; this device, told of
// neither yet, makes a folder of that name, whose marker the store takes
// only after the delete came down here, where it waited for that upload.
// The delete is older than the folder and leaves it on both sides.
TEST_F(SyncEdgeE2ETest, AFolderMadeHereWhoseMarkerTheStoreTookAfterAnotherDevicesDeleteStays) {
  Quiet();
  Emulator& e = h_->emulator();
  ASSERT_NO_FATAL_FAILURE(FailChangeFeed());
  ASSERT_FALSE(e.MakeFolder(kVol, "box"));
  ASSERT_FALSE(e.Delete(kVol, "box"));
  ASSERT_NO_FATAL_FAILURE(HoldStoreWrite("p7/box/"));
  fs::create_directories(root_ + "/box");
  ASSERT_TRUE(e.zorb().http().WaitForHeld(1, std::chrono::minutes(2))) << h_->Explain(kVol);
  // The feed tells of the delete while the marker's write is held; the
  // change of that write stays unheard until the end.
  e.ClearFaults();
  auto count = [&](const std::string& table) {
    auto n = h_->core().LedgerValue("SELECT COUNT(*) FROM " + table + " WHERE logical_path = 'box'");
    return n.ok() ? *n : n.error().text();
  };
  ASSERT_TRUE(h_->WaitFor([&] { return count("pending_applies") == "1"; })) << h_->Explain(kVol);
  ASSERT_NO_FATAL_FAILURE(FailChangeFeed());
  e.zorb().http().ReleaseHeld();
  ASSERT_TRUE(h_->WaitFor([&] { return count("pending_applies") == "0" && count("pending_uploads") == "0"; }))
      << h_->Explain(kVol);
  e.ClearFaults();
  Quiet();
  EXPECT_TRUE(fs::is_directory(root_ + "/box"));
  EXPECT_TRUE(RemoteHas("box"));
}

// Another device writes a file and deletes it; this device, told of
// neither yet, saves a new file at that name, whose upload finds the path
// free. The delete that comes down afterwards is older than that file and
// leaves it on both sides.
TEST_F(SyncEdgeE2ETest, AFileSavedAtANameThatARemoteDeleteFreedBeforeItCameDownStays) {
  Quiet();
  Emulator& e = h_->emulator();
  ASSERT_NO_FATAL_FAILURE(HoldNextFeedLook());
  ASSERT_TRUE(e.WriteFile(kVol, "delta/a.txt", "the other device's file").ok());
  ASSERT_FALSE(e.Delete(kVol, "delta"));
  PutFile(root_ + "/delta/a.txt", "this device's file");
  ASSERT_TRUE(h_->WaitFor([&] { return Remote("delta/a.txt") == "this device's file"; })) << h_->Explain(kVol);
  e.ClearFaults();
  e.backend().http().ReleaseHeld();
  Quiet();
  EXPECT_EQ(FileText(root_ + "/delta/a.txt"), "this device's file");
  EXPECT_EQ(Remote("delta/a.txt"), "this device's file");
}

// A new file meets another device's file at its path while the change
// feed cannot be read: the other device's file comes down through the
// refused upload, the local one kept as a conflict copy, and this device
// then edits it, an upload based on the other device's version. The feed
// comes back with a page that ends just after the other device's write,
// older than the edit: the store still holds the edit, and the write that
// comes down afterwards must not replace it here.
TEST_F(SyncEdgeE2ETest, ARemoteWriteOlderThanThisDevicesEditOfThePathLeavesTheEdit) {
  Emulator& e = h_->emulator();
  fakehttp::Rule feed;  // every look at the change feed fails until the faults are cleared
  feed.pattern = "/v1/drive/sync/changes/pull_one";
  feed.status = 503;
  feed.times = -1;
  ASSERT_TRUE(e.AddFault("backend", feed).ok());
  auto theirs = e.WriteFile(kVol, "both.txt", "the other device's");
  ASSERT_TRUE(theirs.ok()) << theirs.error().text();
  const int64_t their_seq = e.backend().changefeed().LastSeq(kVol);
  PutFile(root_ + "/both.txt", "this device's");
  ASSERT_TRUE(h_->WaitFor([&] { return FileText(root_ + "/both.txt") == "the other device's"; })) << h_->Explain(kVol);
  ASSERT_TRUE(h_->WaitFor([&] { return *h_->PendingWork(kVol) == 0; })) << h_->Explain(kVol);
  PutFile(root_ + "/both.txt", "this device's edit");
  ASSERT_TRUE(h_->WaitFor([&] { return Remote("both.txt") == "this device's edit"; })) << h_->Explain(kVol);
  // The next page holds the other device's write alone, as a page cut
  // there would.
  const base::json feeds = e.backend().changefeed().Export()["feeds"];
  base::json change;
  for (const base::json& c : feeds[std::to_string(kVol)]) {
    if (c.value("updatedSeq", int64_t{0}) == their_seq) change = c;
  }
  ASSERT_EQ(change.value("versionId", ""), theirs->version_id);
  e.backend().changefeed().ScriptPage(kVol, {{"code", 0},
                                              {"message", "success"},
                                              {"states", base::json::array({change})},
                                              {"nextCursor", their_seq},
                                              {"hasMore", false},
                                              {"needFullSync", false}});
  e.ClearFaults();
  ASSERT_TRUE(h_->WaitFor([&] {
    auto seq = h_->core().LedgerValue("SELECT last_synced_seq FROM sync_progress");
    return seq.ok() && std::stoll(*seq) >= their_seq;
  })) << h_->Explain(kVol);
  Quiet();
  EXPECT_EQ(FileText(root_ + "/both.txt"), "this device's edit");
  EXPECT_EQ(Remote("both.txt"), "this device's edit");
  EXPECT_EQ(ConflictTexts(), std::vector<std::string>{"this device's"}) << h_->Explain(kVol);
}

// Another device moves a folder twice while this device makes a folder at
// the name between: its marker reaches the store after the store had moved
// the earlier folder of that name away. The second move, applied later,
// leaves the new folder in the ledger, so that its delete here reaches the
// store.
TEST_F(SyncEdgeE2ETest, AFolderMadeHereAtANameThatARemoteMoveLeftIsDeletedEverywhereLater) {
  fs::create_directories(root_ + "/Gamma");
  Quiet();
  ASSERT_NO_FATAL_FAILURE(HoldNextFeedLook());
  ASSERT_FALSE(h_->emulator().Rename(kVol, "Gamma", "Alpha"));
  ASSERT_FALSE(h_->emulator().Rename(kVol, "Alpha", "Beta"));
  PutFile(root_ + "/Alpha/notes.txt", "made here");
  ASSERT_TRUE(h_->WaitFor([&] { return RemoteHas("Alpha/notes.txt") && RemoteHas("Alpha"); })) << h_->Explain(kVol);
  ASSERT_TRUE(h_->WaitFor([&] {
    auto n = h_->core().LedgerValue("SELECT COUNT(*) FROM pending_uploads");
    return n.ok() && *n == "0";
  })) << h_->Explain(kVol);
  h_->emulator().backend().http().ReleaseHeld();
  h_->emulator().ClearFaults();
  Quiet();
  EXPECT_TRUE(fs::is_directory(root_ + "/Beta"));
  EXPECT_EQ(FileText(root_ + "/Alpha/notes.txt"), "made here");
  fs::remove_all(root_ + "/Alpha");
  Quiet();
  EXPECT_FALSE(RemoteHas("Alpha")) << h_->Explain(kVol);
  EXPECT_TRUE(RemoteHas("Beta"));
}

// A folder whose marker the store took just before a kill, removed before
// the core is back: the retried upsert finds no folder and takes its
// marker out of the store again.
TEST_F(SyncEdgeE2ETest, AFolderRemovedAfterItsMarkerUploadWasCutOffGoesFromTheStore) {
  ASSERT_NO_FATAL_FAILURE(HoldStoreWrite("p7/made/"));
  fs::create_directories(root_ + "/made");
  ASSERT_TRUE(h_->emulator().zorb().http().WaitForHeld(1, std::chrono::minutes(2))) << h_->Explain(kVol);
  h_->core().Kill();
  h_->emulator().zorb().http().ReleaseHeld();
  h_->emulator().ClearFaults();
  ASSERT_TRUE(h_->WaitFor([&] { return RemoteHas("made"); })) << h_->Explain(kVol);
  fs::remove(root_ + "/made");
  ASSERT_FALSE(h_->core().Start());
  Quiet();
  EXPECT_FALSE(RemoteHas("made")) << h_->Explain(kVol);
}

// A core started while the backend resets the connections of its volume
// listing (its settings still come through) has no listing, so nothing is
// mounted and nothing can sync. Once the backend answers, it lists and
// mounts the volume within seconds rather than after the discovery
// interval of those settings (five minutes from this backend), and what
// the other device wrote meanwhile comes down.
TEST_F(SyncEdgeE2ETest, ACoreStartedWhileTheBackendWasUnreachableSyncsSoonAfterItAnswers) {
  Quiet();
  Emulator& e = h_->emulator();
  h_->core().Kill();
  fakehttp::Rule reset;
  reset.pattern = "/v1/drive/metadata/node_attributes/snapshots/list";
  reset.reset_at_once = true;
  reset.times = -1;
  ASSERT_TRUE(e.AddFault("backend", reset).ok());
  ASSERT_FALSE(h_->core().Start());
  ASSERT_TRUE(h_->WaitFor([&] {
    return h_->core().Log().find("[proxy] initial volume discovery failed") != std::string::npos;
  })) << h_->Explain(kVol);
  e.ClearFaults();
  ASSERT_TRUE(e.WriteFile(kVol, "later.txt", "written while this device was offline").ok());
  ASSERT_TRUE(h_->WaitFor([&] { return FileText(root_ + "/later.txt") == "written while this device was offline"; }))
      << h_->Explain(kVol);
  PutFile(root_ + "/here.txt", "written here after the start");
  Quiet();
  EXPECT_EQ(Remote("here.txt"), "written here after the start");
}

// A folder deleted here whose delete cannot reach the store yet, while
// another device writes a file into it: the file comes down and makes the
// folder again, and the folder's queued delete gives way to it, so that
// the store does not take the file away with the folder while it stays
// here.
TEST_F(SyncEdgeE2ETest, AFolderDeletedHereThatAnotherDeviceWroteIntoBeforeTheDeleteWentUpKeepsTheFile) {
  fs::create_directories(root_ + "/Gamma");
  Quiet();
  Emulator& e = h_->emulator();
  ASSERT_NO_FATAL_FAILURE(FailRemoteDeletes());
  fs::remove(root_ + "/Gamma");
  ASSERT_NO_FATAL_FAILURE(WaitForFirstFaultMatched());
  ASSERT_TRUE(e.WriteFile(kVol, "Gamma/photo.jpg", "the other device's photo").ok());
  ASSERT_TRUE(h_->WaitFor([&] { return FileText(root_ + "/Gamma/photo.jpg") == "the other device's photo"; }))
      << h_->Explain(kVol);
  e.ClearFaults();
  Quiet();
  EXPECT_EQ(FileText(root_ + "/Gamma/photo.jpg"), "the other device's photo");
  EXPECT_EQ(Remote("Gamma/photo.jpg"), "the other device's photo");
  auto pending = h_->core().LedgerValue("SELECT COUNT(*) FROM pending_uploads");
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(*pending, "0");
}

// A folder is moved here while its move cannot reach the store; another
// device writes a file into it, which comes down into the folder at its old
// place, and makes a folder at the move's target. The move then gives way
// to the other device and leaves a delete of its source, which takes the
// file from the store with the folder: the file, still here, goes up again.
TEST_F(SyncEdgeE2ETest, AFolderMovedHereWhoseMoveGaveWayKeepsTheFileThatCameDownIntoIt) {
  Emulator& e = h_->emulator();
  PutFile(root_ + "/Alpha/a.txt", "the first file");
  Quiet();
  ASSERT_NO_FATAL_FAILURE(FailStoreWrites("p7/inner.*"));
  fs::rename(root_ + "/Alpha", root_ + "/inner");
  ASSERT_NO_FATAL_FAILURE(WaitForFirstFaultMatched());
  ASSERT_TRUE(e.WriteFile(kVol, "Alpha/photo.jpg", "the other device's photo").ok());
  ASSERT_TRUE(h_->WaitFor([&] { return FileText(root_ + "/Alpha/photo.jpg") == "the other device's photo"; }))
      << h_->Explain(kVol);
  ASSERT_FALSE(e.MakeFolder(kVol, "inner"));
  e.ClearFaults();
  Quiet();
  EXPECT_EQ(FileText(root_ + "/Alpha/photo.jpg"), "the other device's photo");
  EXPECT_EQ(Remote("Alpha/photo.jpg"), "the other device's photo");
  EXPECT_EQ(Remote("inner/a.txt"), "the first file");
}

// A file is renamed here while its move cannot reach the store, another
// device moves the folder that holds it, and the file is renamed back
// before the move went up. The store no longer holds the file at its old
// name, so it goes up there as a new file, and the other device's move
// stays.
TEST_F(SyncEdgeE2ETest, AFileRenamedAndBackWhileAnotherDeviceMovedItsFolderReachesTheStore) {
  Emulator& e = h_->emulator();
  PutFile(root_ + "/inner/notes.txt", "the notes");
  Quiet();
  ASSERT_NO_FATAL_FAILURE(FailStoreWrites("p7/inner/plan\\.txt"));
  fs::rename(root_ + "/inner/notes.txt", root_ + "/inner/plan.txt");
  ASSERT_NO_FATAL_FAILURE(WaitForFirstFaultMatched());
  ASSERT_FALSE(e.Rename(kVol, "inner", "moved"));
  ASSERT_TRUE(h_->WaitFor([&] { return FileText(root_ + "/moved/notes.txt") == "the notes"; })) << h_->Explain(kVol);
  fs::rename(root_ + "/inner/plan.txt", root_ + "/inner/notes.txt");
  e.ClearFaults();
  Quiet();
  EXPECT_EQ(Remote("inner/notes.txt"), "the notes");
  EXPECT_EQ(Remote("moved/notes.txt"), "the notes");
  EXPECT_FALSE(RemoteHas("inner/plan.txt"));
}

// A file is deleted here while its delete cannot reach the store, and
// another device renames it away and back: the rename keeps its content,
// and it comes down again. It stays on both sides: sent after, the delete
// would have taken it from the store, as its content was still the one
// deleted here.
TEST_F(SyncEdgeE2ETest, AFileDeletedHereThatAnotherDeviceRenamedAwayAndBackStaysOnBothSides) {
  Emulator& e = h_->emulator();
  PutFile(root_ + "/notes.txt", "the notes");
  Quiet();
  ASSERT_NO_FATAL_FAILURE(FailRemoteDeletes());
  fs::remove(root_ + "/notes.txt");
  ASSERT_NO_FATAL_FAILURE(WaitForFirstFaultMatched());
  ASSERT_FALSE(e.Rename(kVol, "notes.txt", "plan.txt"));
  ASSERT_FALSE(e.Rename(kVol, "plan.txt", "notes.txt"));
  ASSERT_TRUE(h_->WaitFor([&] { return FileText(root_ + "/notes.txt") == "the notes"; })) << h_->Explain(kVol);
  e.ClearFaults();
  Quiet();
  EXPECT_EQ(FileText(root_ + "/notes.txt"), "the notes");
  EXPECT_EQ(Remote("notes.txt"), "the notes");
}

TEST_F(SyncEdgeE2ETest, APipeInTheFolderIsSkippedAndSyncGoesOn) {
  ASSERT_EQ(mkfifo((root_ + "/pipe").c_str(), 0644), 0);
  PutFile(root_ + "/after-pipe.txt", "after");
  Quiet();
  EXPECT_FALSE(RemoteHas("pipe"));
  EXPECT_EQ(Remote("after-pipe.txt"), "after");
  // Nothing about it stays due.
  EXPECT_EQ(*h_->PendingWork(kVol), 0);
}

// A name that is not valid UTF-8 (which macOS file systems refuse) has no
// name of its own in the store: it stays here, and so does everything in a
// folder of such a name. The store's text for it (with U+FFFD) is another
// name, which syncs beside it.
TEST_F(SyncEdgeE2ETest, LocalNamesThatAreNotTextStayLocal) {
  const std::string bad_file = "bad\xffname.txt", bad_dir = "bad\xfe folder";
  PutFile(root_ + "/" + bad_file, "raw name");
  PutFile(root_ + "/" + bad_dir + "/inside.txt", "inside a raw name");
  PutFile(root_ + "/after.txt", "after");
  ASSERT_TRUE(h_->WaitFor([&] {
    auto pending = h_->PendingWork(kVol);
    return Remote("after.txt") == "after" && pending.ok() && *pending == 0;
  })) << h_->Explain(kVol);
  auto remote = h_->RemoteTree(kVol);
  ASSERT_TRUE(remote.ok());
  for (const auto& [p, n] : *remote) {
    EXPECT_EQ(p.find("\xef\xbf\xbd"), std::string::npos) << p << " went up under a replaced name";
    EXPECT_TRUE(base::ValidUTF8(p)) << p;
  }
  // The text form written elsewhere comes down beside the raw one.
  const std::string text_name = "bad\xef\xbf\xbdname.txt";
  ASSERT_TRUE(h_->emulator().WriteFile(kVol, text_name, "text name").ok());
  ASSERT_TRUE(h_->WaitFor([&] {
    auto pending = h_->PendingWork(kVol);
    return fs::exists(root_ + "/" + text_name) && FileText(root_ + "/" + text_name) == "text name" && pending.ok() &&
           *pending == 0;
  })) << h_->Explain(kVol);
  EXPECT_EQ(FileText(root_ + "/" + bad_file), "raw name");
  EXPECT_EQ(FileText(root_ + "/" + bad_dir + "/inside.txt"), "inside a raw name");
  EXPECT_EQ(Remote(text_name), "text name");
}

// The core as a user's program meets permissions: root's power to pass
// over them is taken from it (the test itself keeps it).
class PermissionsE2ETest : public SyncEdgeE2ETest {
 protected:
  bool CoreObeysPermissions() const override { return true; }
};

// A folder whose permissions go while the core runs, and a folder made in
// it meanwhile with a file: once the folder can be searched again, both go
// up, and what is written in the new folder later too.
TEST_F(PermissionsE2ETest, WhatCameIntoAFolderThatCouldNotBeSearchedGoesUpOnceItCan) {
  PutFile(root_ + "/locked/old.txt", "old");
  ASSERT_TRUE(h_->WaitFor([&] { return Remote("locked/old.txt") == "old"; })) << h_->Explain(kVol);
  ASSERT_EQ(::chmod((root_ + "/locked").c_str(), 0), 0);
  PutFile(root_ + "/locked/made/inside.txt", "inside");
  // The core meets the new folder while its parent is closed to it.
  ASSERT_TRUE(h_->WaitFor([&] { return h_->core().RunLog().find("locked/made") != std::string::npos; }))
      << h_->core().RunLog();
  ASSERT_EQ(::chmod((root_ + "/locked").c_str(), 0755), 0);
  ASSERT_TRUE(h_->WaitFor([&] { return Remote("locked/made/inside.txt") == "inside"; })) << h_->Explain(kVol);
  PutFile(root_ + "/locked/made/later.txt", "later");
  ASSERT_TRUE(h_->WaitFor([&] { return Remote("locked/made/later.txt") == "later"; })) << h_->Explain(kVol);
  Quiet();
}

// The server's size limit, lowered and raised again while the core runs:
// a file above it waits, reported, and goes up once the limit lets it.
class SizeLimitE2ETest : public SyncEdgeE2ETest {
 protected:
  // The server's policy changes, and the core says it took it.
  void ChangePolicy(base::json patch) {
    base::Error err = h_->ChangePolicy(std::move(patch));
    ASSERT_FALSE(err) << err.text() << "\n" << h_->core().RunLog();
  }
  // A file of 101 bytes (new, or an edit), blocked by a limit of 100 and
  // listed as such.
  void BlockedFile(const std::string& name) {
    ASSERT_NO_FATAL_FAILURE(ChangePolicy({{"max_upload_file_size_bytes", 100}, {"heartbeat_interval_seconds", 10}}));
    PutFile(root_ + "/" + name, std::string(101, 'l'));
    ASSERT_TRUE(h_->WaitFor([&] {
      auto failures = h_->core().Call("drive.listSyncFailures", {{"volumeId", std::to_string(kVol)}});
      return failures.ok() && failures->dump().find("\"file_too_large\"") != std::string::npos;
    })) << h_->core().RunLog();
    EXPECT_NE(Remote(name), std::string(101, 'l'));
  }
  // Another device writes "theirs" at the blocked file's name while this
  // device does not look at the change feed; the limit rises, the file's
  // upload meets that write, and then the feed is read again.
  void LetGoAfterAnotherDevicesWrite(const std::string& name) {
    ASSERT_NO_FATAL_FAILURE(HoldNextFeedLook());
    ASSERT_TRUE(h_->emulator().WriteFile(kVol, name, "theirs").ok());
    ASSERT_NO_FATAL_FAILURE(ChangePolicy({{"max_upload_file_size_bytes", 1 << 20}}));
    ASSERT_TRUE(h_->WaitFor([&] {
      auto n = h_->core().LedgerValue("SELECT COUNT(*) FROM pending_uploads WHERE logical_path = '" + name + "'");
      return n.ok() && *n == "0";
    })) << h_->core().RunLog();
    h_->emulator().ClearFaults();
    Quiet();
  }
};

TEST_F(SizeLimitE2ETest, AFileAboveTheLimitGoesUpOnceTheServerRaisesIt) {
  PutFile(root_ + "/small.txt", std::string(100, 's'));
  ASSERT_NO_FATAL_FAILURE(BlockedFile("large.txt"));
  EXPECT_EQ(Remote("small.txt"), std::string(100, 's'));

  ASSERT_NO_FATAL_FAILURE(ChangePolicy({{"max_upload_file_size_bytes", 1 << 20}}));
  Quiet();
  EXPECT_EQ(Remote("large.txt"), std::string(101, 'l'));
  auto failures = h_->core().Call("drive.listSyncFailures", {{"volumeId", std::to_string(kVol)}});
  ASSERT_TRUE(failures.ok()) << failures.error().text();
  EXPECT_EQ(failures->value("totalCount", -1), 0) << *failures;
}

// The same for a blocked edit of a file that synced before: the upload
// meets the other device's version once the limit rises, and that version
// comes down with the edit kept in a conflict copy.
TEST_F(SizeLimitE2ETest, ABlockedEditLetGoLaterMeetsAnotherDevicesWriteAndBothStay) {
  PutFile(root_ + "/large.txt", "small");
  Quiet();
  ASSERT_NO_FATAL_FAILURE(BlockedFile("large.txt"));
  ASSERT_NO_FATAL_FAILURE(LetGoAfterAnotherDevicesWrite("large.txt"));
  EXPECT_EQ(Remote("large.txt"), "theirs");
  EXPECT_EQ(ConflictTexts(), (std::vector<std::string>{std::string(101, 'l')}));
}

// Another device writes the blocked file's name before the limit rises,
// and this device has not heard of it yet when its file goes up: both
// stay, one in a conflict copy.
TEST_F(SizeLimitE2ETest, ABlockedNewFileLetGoLaterLeavesAnotherDevicesFileOfItsName) {
  ASSERT_NO_FATAL_FAILURE(BlockedFile("large.txt"));
  ASSERT_NO_FATAL_FAILURE(LetGoAfterAnotherDevicesWrite("large.txt"));
  std::vector<std::string> texts = ConflictTexts();
  texts.push_back(Remote("large.txt"));
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{std::string(101, 'l'), "theirs"}));
}

}  // namespace edge_cases
}  // namespace cloud_emulator
