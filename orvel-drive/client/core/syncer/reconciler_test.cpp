// The local reconciler over a real tree, with a recording scan queue and an
// index held in memory.

#include "orvel-drive/client/core/syncer/reconciler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "orvel-drive/client/internal/store/local_path.h"
#include "orvel-drive/client/internal/store/test_util.h"
#include "platform/file_identity.h"

namespace orveldrive::syncer {
namespace {

namespace fs = std::filesystem;
// The fixture's clock always returns this value, so scan times can be compared exactly.
constexpr int64_t kRunNow = 1'700'000'000'000;

// Offers both interfaces, so the reconciler finds the batch one and uses Enqueue only when a batch
// has failed.
class RecordingScans final : public ScanEnqueuer, public ScanBatchEnqueuer {
 public:
  base::Result<int64_t> Enqueue(const model::PendingScan& scan) override {
    scans.push_back(scan);
    return static_cast<int64_t>(scans.size());
  }
  base::Error EnqueueBatch(const std::vector<model::PendingScan>& batch) override {
    // Fails before recording anything, so the scans of the retry are not counted twice.
    if (fail_batches) return base::NewError("database is locked");
    batches.push_back(batch.size());
    scans.insert(scans.end(), batch.begin(), batch.end());
    return {};
  }
  // "reason local-path-relative-to-root hint" per scan, sorted.
  std::set<std::string> Lines(const std::string& root) const {
    // A set hides a scan that was queued twice; tests that care about the number look at
    // scans.size(). A scan without a hint shows "-".
    std::set<std::string> out;
    for (const auto& s : scans) {
      std::string p = s.LocalPath.starts_with(root + "/") ? s.LocalPath.substr(root.size() + 1) : s.LocalPath;
      out.insert(s.Reason + " " + p + " " + s.LogicalPathHint.value_or("-"));
    }
    return out;
  }
  std::vector<model::PendingScan> scans;
  std::vector<size_t> batches;
  bool fail_batches = false;
};

// Keeps rows by identity key, the same key the reconciler uses to search the returned map.
class MemoryIndex final : public FileIndexLister, public LocalPathBatchIndexLookup {
 public:
  base::Result<std::vector<std::string>> ListLocalPathsByVolume(std::string_view) override {
    std::vector<std::string> out;
    for (const auto& [k, row] : rows) out.push_back(row.LocalPath);
    return out;
  }
  base::Result<std::map<std::string, model::FileIndex>> GetByLocalPaths(
      std::string_view, const std::vector<std::string>& paths) override {
    // Noted before the failure switch is looked at, so group sizes can be checked for failing
    // lookups too.
    lookups.push_back(paths.size());
    if (fail_lookup) return base::NewError("dao: lookup failed");
    std::map<std::string, model::FileIndex> out;
    for (const auto& p : paths) {
      auto key = store::LocalPathIdentityKey(p);
      // A path without a row is left out of the result, which the reconciler reads as not found.
      if (auto it = rows.find(key); it != rows.end()) out[key] = it->second;
    }
    return out;
  }
  // A row for what is at path now.
  void Add(const std::string& path, const std::string& state = "clean", const std::string& kind = "file") {
    model::FileIndex r;
    r.LocalPath = path;
    r.Kind = kind;
    r.State = state;
    struct stat st;
    // For a path that does not exist the row keeps its default size and time, which is how tests
    // make rows for vanished files. A link would be described itself, not its target.
    if (::lstat(path.c_str(), &st) == 0) {
      r.Size = st.st_size;
      // Seconds and nanoseconds joined into one number: 2 s and 5 ns give 2'000'000'005.
      r.LocalMtimeNS = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    }
    if (auto id = platform::IdentifyFile(path)) r.PlatformFileID = id->String();
    // Adding the same path again replaces its row.
    rows[store::LocalPathIdentityKey(path)] = r;
  }
  std::map<std::string, model::FileIndex> rows;
  std::vector<size_t> lookups;
  bool fail_lookup = false;
};

class ReconcilerTest : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = dir_.path() + "/vol";
    fs::create_directories(root_);
    // The null file system makes the reconciler walk the real tree below root_, while scans and
    // index stay in memory where the tests can read them.
    rec_ = std::make_unique<LocalReconciler>("vol", root_, root_ + "/.orvel-drive", nullptr, scans_, index_,
                                             [] { return kRunNow; });
    rec_->SetOnScanEnqueued([this] { ++wakes_; });
  }
  std::string Local(const std::string& rel) const { return root_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& data = "x") {
    // Makes missing parent folders too, and these are entries the reconciler reports in their own
    // right.
    fs::create_directories(fs::path(Local(rel)).parent_path());
    std::ofstream(Local(rel), std::ios::binary) << data;
  }

  store::testutil::TempDir dir_;
  std::string root_;
  std::shared_ptr<RecordingScans> scans_ = std::make_shared<RecordingScans>();
  std::shared_ptr<MemoryIndex> index_ = std::make_shared<MemoryIndex>();
  std::unique_ptr<LocalReconciler> rec_;
  int wakes_ = 0;
};

TEST(PathInReservedDir, Rules) {
  struct Case {
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"/r/.orvel-drive", true},       {"/r/.ORVEL-DRIVE/x", true}, {"/r/.Orvel-Drive/a/b", true},
      {"/r/a/.orvel-drive", false},    {"/r", false},               {"/r/..", false},
      {"/elsewhere/.orvel-drive", false}, {"/r/.orvel-drivex", false}, {"/r/x/../.orvel-drive/y", true},
      // Unclean paths are cleaned first.
      {"/r//.orvel-drive/x", true},     {"/r/./.Orvel-Drive", true}, {"/r/.orvel-drive/", true},
      {"/r//a/x", false},               {"/r/a/./b", false},         {"/r/../r/.orvel-drive/x", true},
  };
  for (const Case& c : cases) EXPECT_EQ(PathInReservedDir("/r", c.path), c.want) << c.path;
  // A root that is not clean itself also has to work, by way of the full lexical comparison.
  EXPECT_TRUE(PathInReservedDir("/r/", "/r/.orvel-drive/x"));
  EXPECT_TRUE(PathInReservedDir("/r/./", "/r/.ORVEL-DRIVE"));
}

TEST_F(ReconcilerTest, QueuesNewAndChangedFilesAndVanishedPaths) {
  Write("same", "abc");
  Write("dirty", "abc");
  Write("grown", "abc");
  Write("kind-dir", "abc");
  Write("new/deep", "abc");
  // Both spellings are reserved, so neither file may show up in the expected lines, on file
  // systems that tell the two apart and on those that do not.
  Write(".Orvel-Drive/state", "s");
  Write(".ORVEL-DRIVE/other", "s");
  ASSERT_EQ(::symlink("same", Local("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(Local("fifo").c_str(), 0644), 0);
  index_->Add(Local("same"));
  // The file matches this row exactly; the state alone causes the scan.
  index_->Add(Local("dirty"), "dirty");
  index_->Add(Local("grown"));
  // Rewritten after its row was made, so the size goes from 3 to 6.
  Write("grown", "abcdef");
  // Another file of the same size and time put in its place (a restore).
  Write("replaced", "abc");
  index_->Add(Local("replaced"));
  Write("replaced.new", "xyz");
  // Copying the time leaves only the file identity to tell the two apart: both hold three bytes,
  // and the rename brings the new file's identity to the old path.
  fs::last_write_time(Local("replaced.new"), fs::last_write_time(Local("replaced")));
  fs::rename(Local("replaced.new"), Local("replaced"));
  index_->Add(Local("kind-dir"), "clean", "directory");
  index_->Add(Local("gone"));
  index_->Add(Local(".orvel-drive/vanished"));
  // Indexed before the link exists. The walk passes over the link, but Exists sees it, so neither
  // kind of scan is expected.
  index_->Add(Local("was-file-now-link"));
  ASSERT_EQ(::symlink("nowhere", Local("was-file-now-link").c_str()), 0);
  // A missing path outside the root is still queued for deletion, but without a logical path,
  // hence the "-" below.
  index_->Add("/outside/missing");

  ASSERT_FALSE(rec_->Run(base::Context::Background()));
  // The folder "new" is listed beside the file in it, as Write created it and it has no row. The
  // vanished path in the reserved folder gets no deletion.
  EXPECT_EQ(scans_->Lines(root_), (std::set<std::string>{
                                      "reconcile dirty dirty",
                                      "reconcile grown grown",
                                      "reconcile kind-dir kind-dir",
                                      "reconcile new new",
                                      "reconcile new/deep new/deep",
                                      "reconcile replaced replaced",
                                      "reconcile_delete gone gone",
                                      "reconcile_delete /outside/missing -",
                                  }));
  for (const auto& s : scans_->scans) {
    EXPECT_EQ(s.FirstSeenAt, kRunNow);
    EXPECT_EQ(s.ScanAfterAt, kRunNow);
    EXPECT_EQ(s.EventMask, 0);
    EXPECT_FALSE(s.Recursive);
  }
}

// A folder is queued unless the ledger knows it as a clean folder: an
// empty folder made while the core was not running has no event and no
// file below it to speak for it.
TEST_F(ReconcilerTest, QueuesFoldersTheLedgerDoesNotKnowAsCleanFolders) {
  struct Case {
    const char* dir;
    const char* state;  // nullptr: no ledger row
    const char* kind;
    bool queued;
  };
  // The parent's row does not speak for a child: "known" is clean, yet "known/new-inside" is
  // queued. A row of the wrong kind or in another state counts like no row.
  const Case cases[] = {
      {"new-empty", nullptr, "", true},
      {"known", "clean", "directory", false},
      {"known/new-inside", nullptr, "", true},
      {"was-file", "clean", "file", true},
      {"deleted-here", "deleted_local", "directory", true},
      {"untouched/deeper", nullptr, "", true},
      {".orvel-drive/tmp", nullptr, "", false},
  };
  for (const Case& c : cases) {
    fs::create_directories(Local(c.dir));
    if (c.state != nullptr) index_->Add(Local(c.dir), c.state, c.kind);
  }
  // Creating "untouched/deeper" made this parent as well; without a row it would be queued and
  // upset the expected set.
  index_->Add(Local("untouched"), "clean", "directory");
  ASSERT_FALSE(rec_->Run(base::Context::Background()));
  std::set<std::string> want;
  for (const Case& c : cases) {
    if (c.queued) want.insert(std::string("reconcile ") + c.dir + " " + c.dir);
  }
  EXPECT_EQ(scans_->Lines(root_), want);
}

TEST_F(ReconcilerTest, WritesBatchesOf64AndWakesAfterEach) {
  // Starting at 1000 gives names of equal length. With no rows in the index, all 130 files are
  // queued.
  for (int i = 0; i < 130; ++i) Write("f" + std::to_string(1000 + i));
  ASSERT_FALSE(rec_->Run(base::Context::Background()));
  // 64 + 64 + 2 = 130: two full batches during the checks and the remainder from a later flush.
  EXPECT_EQ(scans_->batches, (std::vector<size_t>{64, 64, 2}));
  EXPECT_EQ(wakes_, 3);
}

TEST_F(ReconcilerTest, FailedLookupQueuesTheWholeGroup) {
  for (int i = 0; i < 600; ++i) {
    Write("f" + std::to_string(1000 + i));
    // The rows match the files, so a working lookup would queue nothing and the 600 scans can only
    // come from the failure.
    index_->Add(Local("f" + std::to_string(1000 + i)));
  }
  index_->fail_lookup = true;
  ASSERT_FALSE(rec_->Run(base::Context::Background()));
  // The second group is looked up although the first one failed.
  EXPECT_EQ(index_->lookups, (std::vector<size_t>{500, 100}));
  EXPECT_EQ(scans_->scans.size(), 600u);
}

TEST_F(ReconcilerTest, FailedBatchIsRetriedOneByOne) {
  for (int i = 0; i < 3; ++i) Write("f" + std::to_string(i));
  scans_->fail_batches = true;
  ASSERT_FALSE(rec_->Run(base::Context::Background()));
  EXPECT_EQ(scans_->scans.size(), 3u);
  // Each single write wakes the loop, where a successful batch of three would have done so once.
  EXPECT_EQ(wakes_, 3);
}

TEST_F(ReconcilerTest, RootCheckAndContextEndTheRun) {
  Write("a");
  rec_->WithRootHealthGuard([] { return base::NewError("root gone"); });
  EXPECT_EQ(rec_->Run(base::Context::Background()).text(), "root gone");
  EXPECT_TRUE(scans_->scans.empty());
  // An empty function turns the check off again, so the next error can only come from the context.
  rec_->WithRootHealthGuard(nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The cancelled context stops the walk at its first entry, and Run returns the cancellation
  // instead of treating it as an incomplete walk.
  EXPECT_TRUE(base::Is(rec_->Run(ctx), base::Canceled));
}

// As an unprivileged user (root reads every directory): the files seen
// before the unreadable directory are queued, no deletion, no error.
TEST_F(ReconcilerTest, UnreadableDirectoryQueuesWhatItSawAndNoDeletions) {
  // The names fix the order of the walk: "a-seen" comes before the locked folder and "z-after"
  // behind it.
  Write("a-seen");
  Write("m-locked/hidden");
  Write("z-after");
  // A complete walk would queue a deletion for this row, so its absence from the output shows that
  // the diff was skipped.
  index_->Add(Local("indexed-gone"));
  // Opens root_ and the folders above it, up to and including the temporary directory, so that the
  // other user can reach the tree. The loop stops at that directory's parent, which is left as it
  // is.
  for (std::string p = root_; p.size() > 1; p = fs::path(p).parent_path().string()) {
    if (p == fs::path(dir_.path()).parent_path().string()) break;
    ::chmod(p.c_str(), 0755);
  }
  ::chmod(Local("a-seen").c_str(), 0644);
  ::chmod(Local("z-after").c_str(), 0644);
  ::chmod(Local("m-locked").c_str(), 0700);
  auto run = store::testutil::RunUnprivileged([&]() -> std::string {
    // If the folder can be opened after all, the test would prove nothing, so it leaves with a
    // status of its own that is checked below.
    if (::opendir(Local("m-locked").c_str()) != nullptr) _exit(3);
    base::Error err = rec_->Run(base::Context::Background());
    std::string text;
    // The lines are returned as text because the scans recorded in the other process are not
    // visible in this one.
    for (const auto& line : scans_->Lines(root_)) text += line + "\n";
    return text + (err ? "error: " + err.text() : "ok");
  });
  ::chmod(Local("m-locked").c_str(), 0755);
  if (run.status == 2) GTEST_SKIP() << "cannot drop to an unprivileged user";
  ASSERT_NE(run.status, 3) << "the unprivileged user could read a 0700 directory";
  ASSERT_EQ(run.status, 0);
  // "m-locked" itself is queued because a folder is reported before its entries are read. The walk
  // ends there, so "z-after" is missing, and the run still returns no error.
  EXPECT_EQ(run.out, "reconcile a-seen a-seen\nreconcile m-locked m-locked\nok");
}

}  // namespace
}  // namespace orveldrive::syncer
