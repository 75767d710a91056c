// The watcher over the real inotify source with the ledger's pending scan
// store behind it; rows are read back with the sqlite3 program.
#include <gtest/gtest.h>

#include <filesystem>

#include "orvel-drive/client/core/syncexclude/syncexclude.h"
#include "orvel-drive/client/core/watcher/watcher.h"
#include "orvel-drive/client/core/watcher/watcher_test_util.h"
#include "orvel-drive/client/internal/store/dao/pending_scan.h"
#include "orvel-drive/client/internal/store/db.h"
#include "platform/fswatch/fswatch_test_util.h"

namespace orveldrive::watcher {
namespace {

namespace fs = std::filesystem;
namespace fw = platform::fswatch;
using namespace testutil;

class LiveLedgerTest : public LiveWatcherTest {
 protected:
  void SetUp() override {
    LiveWatcherTest::SetUp();
    db_path_ = base_ + "/core.db";
    auto db = store::DB::OpenWithOptions(db_path_, store::OpenOptions{1});
    ASSERT_TRUE(db.ok()) << db.error().text();
    db_ = std::move(*db);
    queue_ = std::make_unique<DAOScanQueue<dao::PendingScanDAO>>(dao::PendingScanDAO(*db_));
  }
  void TearDown() override {
    run_.reset();
    w_.reset();
    queue_.reset();
    if (db_) (void)db_->Close();
    LiveWatcherTest::TearDown();
  }
  // Pumps until the row of local_path is in the ledger; its columns.
  base::json WaitForRow(const std::string& local_path) {
    std::string where = "local_path = '" + local_path + "'";
    base::json rows;
    EXPECT_TRUE(PumpUntil([&] {
      auto n = dao::PendingScanDAO(*db_).CountPendingByVolume("vol");
      return n.ok() && *n > 0 && !(rows = ReadScansWithCLI(db_path_, where)).empty();
    })) << local_path;
    return rows.empty() ? base::json::object() : rows[0];
  }

  // Builds the watcher on options, counts its reports of lost event
  // detail in lost_, and starts it.
  void StartCountingLoss(fw::Options options) {
    Build({}, *queue_, std::move(options));
    w_->SetOnEventDetailLost([this] {
      ++lost_;
      return base::Error();
    });
    Start();
  }

  std::string db_path_;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<BatchScanQueue> queue_;
  std::atomic<int> lost_{0};
};

TEST_F(LiveLedgerTest, FolderMovedInIsARecursiveDirectoryCandidateScannedASecondLater) {
  WriteFile(outside_ + "/photos/2024/a.jpg");
  Build({}, *queue_);
  Start();
  fs::rename(outside_ + "/photos", root_ + "/photos");
  base::json row = WaitForRow(root_ + "/photos");
  EXPECT_EQ(row["event_mask"], kMaskRename | kMaskDirectoryCandidate);
  EXPECT_EQ(row["recursive"], 1);
  EXPECT_EQ(row["scan_after_at"], row["last_seen_at"].get<int64_t>() + 1000);
  EXPECT_EQ(row["logical_path_hint"], "photos");
  EXPECT_EQ(destructive_, 1);
}

TEST_F(LiveLedgerTest, RenamingTheRootEndsTheRunWithoutRows) {
  ScopedLogCapture logs;
  Build({}, *queue_);
  int root_changed = 0;
  w_->SetOnRootChanged([&] { ++root_changed; });
  Start();
  WriteFile(root_ + "/pending");  // coalesced, never flushed
  fs::rename(root_, base_ + "/renamed");
  ASSERT_TRUE(Eventually([&] { return run_->Done(); }));
  EXPECT_TRUE(base::Is(run_->Result(), ErrRootChanged)) << run_->Result().text();
  EXPECT_EQ(root_changed, 1);
  EXPECT_TRUE(ReadScansWithCLI(db_path_).empty());
  EXPECT_EQ(logs->Count("[watcher] volume=vol root changed, stop before detector: \"" + root_ + "\""), 1);
}

TEST_F(LiveLedgerTest, ReservedDirectoryExcludedGitRootsAndLinksOutsideGiveNoRows) {
  ScopedLogCapture logs;
  auto registry = syncexclude::Registry::New(nullptr);
  ASSERT_TRUE(registry.ok());
  (*registry)->ObserveGitRoots({{"vol", "repo"}}, 0);
  fs::create_directories(root_ + "/.ORVEL-DRIVE/tmp");
  WriteFile(outside_ + "/target");
  Config cfg;
  cfg.ExcludedLogicalPath = [reg = *registry](const std::string& logical) { return reg->Excluded("vol", logical); };
  Build(cfg, *queue_);
  Start();
  WriteFile(root_ + "/.ORVEL-DRIVE/tmp/dl-1");
  WriteFile(root_ + "/.orvel-drive/state");
  WriteFile(root_ + "/repo/.git/HEAD");
  WriteFile(root_ + "/repo/src/main.c");
  fs::create_symlink(outside_ + "/target", root_ + "/link-out");
  WriteFile(root_ + "/sentinel");
  base::json row = WaitForRow(root_ + "/sentinel");
  EXPECT_EQ(row["logical_path_hint"], "sentinel");
  base::json all = ReadScansWithCLI(db_path_);
  ASSERT_EQ(all.size(), 1u) << all.dump();
  EXPECT_TRUE(logs->Has("[watcher] ignore event outside volume root volume=vol"));
  EXPECT_TRUE(logs->Has(outside_ + "/target")) << logs->Text();
}

TEST_F(LiveLedgerTest, SymlinkedRootGivesRowsUnderTheConfiguredPath) {
  const std::string link = base_ + "/link";
  fs::create_directory_symlink(root_, link);
  Config cfg;
  cfg.Root = link;
  Build(cfg, *queue_);
  Start();
  WriteFile(root_ + "/docs/note.txt");
  base::json row = WaitForRow(link + "/docs");
  EXPECT_EQ(row["recursive"], 1);
  EXPECT_EQ(row["logical_path_hint"], "docs");
  WriteFile(root_ + "/docs/second.txt");
  base::json second = WaitForRow(link + "/docs/second.txt");
  EXPECT_EQ(second["logical_path_hint"], "docs/second.txt");
  EXPECT_TRUE(ReadScansWithCLI(db_path_, "local_path LIKE '" + root_ + "/%'").empty());
}

// A folder whose watch its permissions refused (here, the kernel's refusal
// stands in for a folder this user may not read) is tried again when the
// permissions of it or of a folder above it change, which the kernel
// reports through the parent's watch: watched from then on, it is
// rescanned whole, for what came into it meanwhile.
TEST_F(LiveLedgerTest, AFolderWhoseWatchWasRefusedIsWatchedAndRescannedWhenPermissionsChange) {
  WriteFile(root_ + "/locked/old.txt");
  WriteFile(root_ + "/open/f");
  WriteFile(root_ + "/watched/f");
  std::atomic<bool> refuse{true};
  fw::Options options;
  options.add_watch = [&refuse](int fd, const char* path, uint32_t mask) {
    const std::string_view p(path);
    if (refuse && (p.ends_with("/locked") || p.ends_with("/open/made"))) {
      errno = EACCES;
      return -1;
    }
    return inotify_add_watch(fd, path, mask);
  };
  StartCountingLoss(options);
  ASSERT_TRUE(PumpUntil([&] { return lost_ > 0; }));
  // A folder made in a watched one while its watch is refused (as when the
  // folder above it cannot be searched).
  WriteFile(root_ + "/open/made/first.txt");
  WaitForRow(root_ + "/open/made");
  ASSERT_TRUE(PumpUntil([&] { return lost_ > 1; }));
  WriteFile(root_ + "/locked/unseen.txt");
  WriteFile(root_ + "/open/made/unseen.txt");
  refuse = false;

  // The refused folder itself changes permissions.
  fs::permissions(root_ + "/locked", fs::perms::owner_all);
  base::json row = WaitForRow(root_ + "/locked");
  EXPECT_EQ(row["recursive"], 1) << row.dump();
  EXPECT_EQ(row["event_mask"].get<int64_t>() & kMaskAttribute, kMaskAttribute) << row.dump();
  WriteFile(root_ + "/locked/later.txt");
  WaitForRow(root_ + "/locked/later.txt");

  // A folder above it does.
  fs::permissions(root_ + "/open", fs::perms::owner_all);
  WaitForRow(root_ + "/open");
  WriteFile(root_ + "/open/made/later.txt");
  WaitForRow(root_ + "/open/made/later.txt");

  // A folder that has its watch, with nothing refused below it, changes
  // attributes without a rescan.
  fs::permissions(root_ + "/watched", fs::perms::owner_all);
  base::json watched = WaitForRow(root_ + "/watched");
  EXPECT_EQ(watched["recursive"], 0) << watched.dump();
  run_.reset();  // the reader calls add_watch, which reads refuse
}

TEST_F(LiveLedgerTest, KernelQueueOverflowCallsTheDetailLostHookOnce) {
  fw::testutil::ReaderGate gate;
  fw::Options options;
  gate.Install(options);
  StartCountingLoss(options);
  gate.Pause();
  ASSERT_TRUE(fw::testutil::FloodKernelQueue(root_));
  gate.Resume();
  ASSERT_TRUE(PumpUntil([&] { return lost_ > 0; }));
  // Later events are delivered again, and the loss is not reported twice.
  WriteFile(root_ + "/sentinel");
  WaitForRow(root_ + "/sentinel");
  EXPECT_EQ(lost_, 1);
  run_.reset();  // the reader calls the gate and the hook counts into lost_: stop it while both live
}

}  // namespace
}  // namespace orveldrive::watcher
