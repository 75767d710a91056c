// The local recovery walk on real directories over a real ledger.

#include "orvel-drive/client/core/syncer/local_recovery.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/failpoint.h"
#include "orvel-drive/client/core/syncer/detect_ledger.h"
#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/test_util.h"

namespace orveldrive::syncer {
namespace {

namespace fs = std::filesystem;
using store::testutil::MustExec;
using store::testutil::QueryInt;

constexpr int64_t kNow = 1'700'000'000'000;
constexpr const char* kVol = "vol";

// The ledger index, recording the size of every page looked up.
class RecordingIndex final : public RecoveryIndex {
 public:
  // Wraps the real ledger lookup, so the walk runs against true rows while a test reads the page
  // sizes afterwards or interrupts a page through on_lookup.
  explicit RecordingIndex(store::DB& db) : inner_(db) {}
  base::Result<std::map<std::string, model::FileIndex>> GetByLocalPaths(
      std::string_view volume_id, const std::vector<std::string>& local_paths) override {
    // Recorded before the hook runs, so a page that the hook interferes with still shows up in
    // pages.
    pages.push_back(local_paths.size());
    // Runs in the middle of a page: the walk has already chosen its paths but has no rows for them
    // yet.
    if (on_lookup) on_lookup();
    return inner_.GetByLocalPaths(volume_id, local_paths);
  }
  base::Result<std::vector<std::string>> ListLocalPathsPageUnderRoot(std::string_view volume_id,
                                                                     std::string_view root, std::string_view after,
                                                                     int limit) override {
    // Passed on without being recorded, so pages holds the sizes of GetByLocalPaths calls alone.
    return inner_.ListLocalPathsPageUnderRoot(volume_id, root, after, limit);
  }
  std::vector<size_t> pages;
  std::function<void()> on_lookup;

 private:
  LedgerLocalIndex inner_;
};

class LocalRecoveryTest : public ::testing::Test {
 public:
  // Also between the cases of one test: a new root and a new ledger.
  void SetUp() override {
    // gtest has already called SetUp once when a test body calls it again, so the numbering keeps
    // the second call off the first one's files: vol1 and core1.db, then vol2 and core2.db.
    ++fresh_;
    root_ = dir_.path() + "/vol" + std::to_string(fresh_);
    fs::create_directories(root_);
    ledger_path_ = ledger_.path() + "/core" + std::to_string(fresh_) + ".db";
    db_ = store::testutil::MustOpen(ledger_path_);
    Build();
  }
  // Makes a new walk and a new, empty recording over the same open ledger. Whatever the new walk
  // knows of earlier progress must come from the ledger, which is why a test can use this as a
  // restart.
  void Build() {
    index_ = std::make_shared<RecordingIndex>(*db_);
    walk_ = std::make_unique<LocalRecovery>(kVol, root_, dao::LocalRecoveryDAO(*db_),
                                            std::make_shared<LedgerScanQueue>(*db_), index_);
  }
  std::string Local(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& data = "x") {
    fs::create_directories(fs::path(Local(rel)).parent_path());
    std::ofstream(Local(rel), std::ios::binary) << data;
  }
  void Files(const std::string& dir, int n) {
    fs::create_directories(Local(dir));
    // Starting at 10000 gives the names equal width, so byte order and numeric order agree:
    // f10000, f10001 and so on.
    for (int i = 0; i < n; ++i) Write(dir + "/f" + std::to_string(10000 + i));
  }
  // A row for what is at rel now (kind, size, mtime from the disk).
  void Index(const std::string& rel, const std::string& state = "clean", const std::string& kind = "") {
    struct stat st;
    ASSERT_EQ(::lstat(Local(rel).c_str(), &st), 0) << rel;
    bool dir = S_ISDIR(st.st_mode);
    auto pool = db_->SQL();
    // A given kind overrides the one on disk, which lets a test store a row that disagrees with
    // the file. The mtime is folded into nanoseconds: 2 s and 5 ns become 2000000005.
    MustExec(pool,
             "INSERT INTO file_index(volume_id, logical_path, local_path, kind, size, local_mtime_ns, state, "
             "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 1)",
             {kVol, rel, Local(rel), kind.empty() ? (dir ? "directory" : "file") : kind,
              static_cast<int64_t>(st.st_size),
              static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, state});
  }
  // These rows take up queue space without touching the walk's own: their paths lie outside root_,
  // and their reason keeps them out of the default count of Queued.
  void Pending(int n) {
    LedgerScanQueue q(*db_);
    for (int i = 0; i < n; ++i) {
      model::PendingScan s;
      s.VolumeID = kVol;
      s.LocalPath = "/elsewhere/" + std::to_string(i);
      s.Reason = "fs_event";
      s.FirstSeenAt = s.LastSeenAt = s.ScanAfterAt = kNow;
      ASSERT_TRUE(q.Enqueue(s).ok());
    }
  }
  // The argument is pasted into the statement as a raw SQL condition. The default counts what the
  // walk queued; other conditions count across reasons.
  int64_t Queued(const std::string& where = "reason = 'local_recovery'") {
    auto pool = db_->SQL();
    return QueryInt(pool, "SELECT count(*) FROM pending_scans WHERE " + where);
  }
  // Wants exactly one row for the path, whatever its reason, so a path queued twice would also
  // read as false.
  bool IsQueued(const std::string& rel) { return Queued("local_path = '" + Local(rel) + "'") == 1; }
  // Reads the job back from the ledger rather than from the walk. If the read fails, the test is
  // marked failed and an empty job is returned, so callers can go on comparing fields.
  dao::LocalRecoveryJob Job() {
    auto job = dao::LocalRecoveryDAO(*db_).Get(kVol);
    EXPECT_TRUE(job.ok());
    return job.ok() ? *job : dao::LocalRecoveryJob{};
  }
  base::Error Step() { return walk_->Step(base::Context::Background(), kNow); }

  store::testutil::TempDir dir_;
  store::testutil::TempDir ledger_;
  int fresh_ = 0;
  std::string root_;
  std::string ledger_path_;
  // Declared before index_ and walk_, which are built over it: members are destroyed in reverse
  // order, so both go before the database, and the database before its directory.
  std::unique_ptr<store::DB> db_;
  std::shared_ptr<RecordingIndex> index_;
  std::unique_ptr<LocalRecovery> walk_;
};

TEST_F(LocalRecoveryTest, EmptyRootIsRefused) {
  base::Error err = walk_->Request("", kNow);
  EXPECT_EQ(err.text(), "local recovery: empty root");
  // The refusal must also leave no job behind in the ledger.
  EXPECT_TRUE(dao::LocalRecoveryDAO(*db_).Get(kVol).error() == dao::ErrNotFound);
}

TEST_F(LocalRecoveryTest, ReadsPagesOf128ThenEndsTheWalk) {
  Files("big", 300);
  ASSERT_FALSE(walk_->Request(Local("big"), kNow));
  ASSERT_FALSE(Step());
  // 300 entries split into two full pages and a rest: 300 - 2 * 128 = 44.
  EXPECT_EQ(index_->pages, (std::vector<size_t>{128, 128, 44}));
  EXPECT_EQ(Queued(), 300);
  EXPECT_EQ(Job().Phase, "done") << "walk, missing phase and completion fit in one step";
  EXPECT_EQ(Job().CompletedGeneration, 1);
  ASSERT_FALSE(Step());
  EXPECT_EQ(index_->pages.size(), 3u) << "a finished generation does nothing";
}

TEST_F(LocalRecoveryTest, BudgetOfPendingScans) {
  struct Case {
    int pending;
    std::vector<size_t> pages;
    int64_t after;
  };
  // With 490 rows waiting, the step reads until the queue holds 1000: 510 more, as 3 * 128 = 384
  // and a cut page of 126. With 501 waiting it reads no page, and the count stays as it was.
  for (const Case& c : {Case{490, {128, 128, 128, 126}, 1000}, Case{501, {}, 501}}) {
    SCOPED_TRACE(c.pending);
    SetUp();
    Files("d", 600);
    Pending(c.pending);
    ASSERT_FALSE(walk_->Request(Local("d"), kNow));
    ASSERT_FALSE(Step());
    EXPECT_EQ(index_->pages, c.pages);
    EXPECT_EQ(Queued("status = 'pending'"), c.after);
  }
}

TEST_F(LocalRecoveryTest, WhatDiffersFromTheIndex) {
  Write("r/same", "abc");
  Write("r/dirty", "abc");
  Write("r/grown", "abc");
  Write("r/new", "abc");
  fs::create_directories(Local("r/sub"));
  fs::create_directories(Local("r/was-file"));
  fs::create_directories(Local("r/.ORVEL-drive"));
  // Written before r/sub is indexed, because creating an entry changes the directory's mtime,
  // which the row records.
  Write("r/sub/deep", "abc");
  Index("r/same");
  Index("r/dirty", "dirty");
  Index("r/grown");
  // Rewritten after its row was stored, so the row says 3 bytes and the disk 6. The size alone
  // tells them apart, however coarse the file system's timestamps are.
  Write("r/grown", "abcdef");
  Index("r/sub");
  Index("r/sub/deep");
  Index("r/was-file", "clean", "file");
  // Has to exist while Index looks at it; removing it afterwards leaves a row without a file,
  // which no directory listing can reveal.
  Write("vanished", "1");
  Index("vanished");
  fs::remove(Local("vanished"));
  // The walk's root is the volume, so r/.ORVEL-drive is not the reserved
  // directory; the volume's own one is.
  fs::create_directories(Local(".orvel-drive"));
  Write(".orvel-drive/state", "1");
  ASSERT_FALSE(walk_->Request(root_, kNow));
  ASSERT_FALSE(Step());
  // The directory r itself is expected here because it was never given a row.
  for (const char* rel : {"r", "r/dirty", "r/grown", "r/new", "r/was-file", "vanished", "r/.ORVEL-drive"}) {
    EXPECT_TRUE(IsQueued(rel)) << rel;
  }
  for (const char* rel : {"r/same", "r/sub", "r/sub/deep", ".orvel-drive", ".orvel-drive/state"}) {
    EXPECT_FALSE(IsQueued(rel)) << rel;
  }
  EXPECT_EQ(Job().Phase, "done");
}

// An indexed path that cannot be looked at is passed over by the missing
// phase, which then finishes; one that is gone is still queued.
TEST_F(LocalRecoveryTest, TheMissingPhasePassesOverPathsItCannotLookAt) {
  Write("kept", "1");
  Index("kept");
  Write("gone", "1");
  Index("gone");
  fs::remove(Local("gone"));
  // Longer than the system's path limit: lstat fails with ENAMETOOLONG.
  std::string deep = "d";
  while (deep.size() < 5000) deep += "/" + std::string(200, 'x');
  auto pool = db_->SQL();
  // Inserted by hand because Index would fail on its own lstat. Each round added 201 characters,
  // so the path below the root has 1 + 25 * 201 = 5026, while each component stays at 200 or less
  // and only the total is too long.
  MustExec(pool,
           "INSERT INTO file_index(volume_id, logical_path, local_path, kind, size, local_mtime_ns, state, updated_at) "
           "VALUES (?, ?, ?, 'file', 1, 1, 'clean', 1)",
           {kVol, deep, Local(deep)});
  ASSERT_FALSE(walk_->Request(root_, kNow));
  EXPECT_FALSE(Step());
  EXPECT_EQ(Job().Phase, "done");
  EXPECT_TRUE(IsQueued("gone"));
  EXPECT_FALSE(IsQueued("kept"));
  EXPECT_FALSE(IsQueued(deep));
}

// A frontier directory that cannot be read is passed over, and the walk
// goes on with the directories after it. As an unprivileged user, since
// root reads every directory; the walk there runs on a handle of its own.
TEST_F(LocalRecoveryTest, AFrontierDirectoryThatCannotBeReadIsPassedOver) {
  // The names sort with the locked directory in the middle, so there is readable work on both
  // sides of it.
  Files("a", 1);
  Files("m-locked", 1);
  Files("z", 2);
  ASSERT_FALSE(walk_->Request(root_, kNow));
  // The unprivileged user reaches the root and writes the ledger.
  for (const std::string& top : {root_, ledger_.path()}) {
    // Opening a path needs search permission on each directory above it, so the parents are opened
    // up too, as far as /tmp or the file system root.
    for (std::string p = top; p.size() > 1; p = fs::path(p).parent_path().string()) {
      if (p == "/tmp") break;
      ::chmod(p.c_str(), 0755);
    }
  }
  ::chmod(ledger_.path().c_str(), 0777);
  // SQLite keeps its write-ahead log and shared memory in these side files, and a writer needs
  // them as well as the database. A chmod of one that does not exist merely fails.
  for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((ledger_path_ + suffix).c_str(), 0666);
  ::chmod(Local("m-locked").c_str(), 0700);
  auto run = store::testutil::RunUnprivileged([&]() -> std::string {
    // Checks the premise first: if this user could read the directory, the test would prove
    // nothing. The separate exit codes let the parent tell a bad setup from a failed walk.
    if (::opendir(Local("m-locked").c_str()) != nullptr) _exit(3);
    auto db = store::DB::OpenWithOptions(ledger_path_, store::OpenOptions{0});
    if (!db.ok()) _exit(4);
    LocalRecovery walk(kVol, root_, dao::LocalRecoveryDAO(**db), std::make_shared<LedgerScanQueue>(**db),
                       std::make_shared<RecordingIndex>(**db));
    base::Error err = walk.Step(base::Context::Background(), kNow);
    return err ? "error: " + err.text() : "ok";
  });
  ::chmod(Local("m-locked").c_str(), 0755);
  if (run.status == 2) GTEST_SKIP() << "cannot drop to an unprivileged user";
  ASSERT_NE(run.status, 3) << "the unprivileged user could read a 0700 directory";
  ASSERT_NE(run.status, 4) << "the unprivileged user could not open the ledger";
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "ok");
  EXPECT_EQ(Job().Phase, "done");
  EXPECT_TRUE(IsQueued("a/f10000"));
  EXPECT_TRUE(IsQueued("z/f10000"));
  EXPECT_TRUE(IsQueued("z/f10001"));
  EXPECT_FALSE(IsQueued("m-locked/f10000"));
}

TEST_F(LocalRecoveryTest, VanishedFrontierDirectoryIsDropped) {
  Files("d", 3);
  ASSERT_FALSE(walk_->Request(Local("d"), kNow));
  // Removed after the request is stored, so the step takes up a directory that no longer exists.
  fs::remove_all(Local("d"));
  EXPECT_FALSE(Step());
  EXPECT_EQ(Job().Phase, "done");
}

TEST_F(LocalRecoveryTest, NewRequestDuringAPageMakesThatPageWriteNothing) {
  Files("old", 10);
  Files("new", 2);
  ASSERT_FALSE(walk_->Request(Local("old"), kNow));
  index_->on_lookup = [this] {
    index_->on_lookup = nullptr;
    ASSERT_FALSE(walk_->Request(Local("new"), kNow));
  };
  ASSERT_FALSE(Step());
  EXPECT_EQ(Job().Generation, 2);
  EXPECT_EQ(Job().RootPath, Local("new"));
  // The old page queued its scans but advanced nothing; the new walk read
  // its own root from offset 0.
  EXPECT_EQ(index_->pages, (std::vector<size_t>{10, 2}));
  EXPECT_EQ(Job().Phase, "done");
}

// Set in the forked child alone; the parent's copies keep their initial values, so the child of
// each case starts counting from zero.
int g_report = -1;
int g_pages = 0;

void StopAtSecondPage(std::string_view name) {
  // The name is tested first, so other failpoints do not add to the count.
  if (name != "syncer.recovery.page_advanced" || ++g_pages < 2) return;
  char c = 'h';
  (void)!::write(g_report, &c, 1);
  // pause returns after a handled signal, hence the loop: the child stays at this point until it
  // is killed.
  for (;;) ::pause();
}

TEST_F(LocalRecoveryTest, KilledWalkResumesFromTheStoredOffset) {
  struct Case {
    const char* name;
    int keep;  // entries left in the directory after the kill
    std::vector<size_t> pages;
  };
  // Both cases resume at offset 256. With 300 entries left, 44 remain to be read; with 100 left,
  // the offset lies past the end and no page is looked up.
  for (const Case& c : {Case{"unchanged directory", 300, {44}}, Case{"shrunk directory", 100, {}}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    Files("big", 300);
    ASSERT_FALSE(walk_->Request(Local("big"), kNow));
    const std::string ledger = ledger_path_;
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t child = ::fork();
    if (child == 0) {
      ::close(report[0]);
      g_report = report[1];
      base::SetFailpointHook(StopAtSecondPage);
      auto db = store::DB::OpenWithOptions(ledger, store::OpenOptions{0});
      // _exit skips destructors and exit handlers, so the child does not delete the temporary
      // directories that the parent still uses.
      if (!db.ok()) ::_exit(2);
      LocalRecovery walk(kVol, root_, dao::LocalRecoveryDAO(**db), std::make_shared<LedgerScanQueue>(**db),
                         std::make_shared<LedgerLocalIndex>(**db));
      (void)walk.Step(base::Context::Background(), kNow);
      ::_exit(0);  // not reached
    }
    ::close(report[1]);
    char got = 0;
    // The parent has closed its own write end, so a child that dies early makes this read return 0
    // instead of blocking forever.
    ASSERT_EQ(::read(report[0], &got, 1), 1) << "the child ended before its second page";
    ::close(report[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto take = dao::LocalRecoveryDAO(*db_).TakeFrontier(kVol);
    ASSERT_TRUE(take.ok() && take->Found);
    EXPECT_EQ(take->Frontier.NextOffset, 256);
    // The names are collected before anything is removed, so the deletions cannot disturb the
    // iteration. Which files survive is left to directory order; just their number matters.
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(Local("big"))) names.push_back(e.path());
    for (size_t i = c.keep; i < names.size(); ++i) fs::remove(names[i]);

    Build();  // the restarted process
    ASSERT_FALSE(Step());
    EXPECT_EQ(index_->pages, c.pages);
    EXPECT_EQ(Job().Phase, "done");
    // Unchanged: 256 + 44 = 300. Shrunk: the 256 rows stay queued although many of their files are
    // gone.
    EXPECT_EQ(Queued(), c.keep == 300 ? 300 : 256) << "the first 256 were queued before the kill";
  }
}

}  // namespace
}  // namespace orveldrive::syncer
