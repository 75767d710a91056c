// End to end on a temporary volume root: the watcher over the real inotify
// source queues scans in a real ledger, and the detect stage turns them
// into upload intents, read back with the sqlite3 program. Between steps
// the test commits what an upload would (the intent gone, a clean row).
// One fake clock drives the watcher, the stage and the destructive fence.

#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "orvel-drive/client/core/detector/ledger.h"
#include "orvel-drive/client/core/detector/osfs.h"
#include "orvel-drive/client/core/syncer/detect.h"
#include "orvel-drive/client/core/syncer/detect_ledger.h"
#include "orvel-drive/client/core/watcher/watcher.h"
#include "orvel-drive/client/core/watcher/watcher_test_util.h"
#include "orvel-drive/client/internal/store/test_util.h"

namespace orveldrive::syncer {
namespace {

namespace fs = std::filesystem;


class DetectLiveTest : public watcher::testutil::LiveWatcherTest {
 protected:
  void SetUp() override {
    LiveWatcherTest::SetUp();
    db_path_ = base_ + "/core.db";
    auto db = store::DB::OpenWithOptions(db_path_, store::OpenOptions{1, &clock_});
    ASSERT_TRUE(db.ok()) << db.error().text();
    db_ = std::move(*db);
    wqueue_ = std::make_unique<watcher::DAOScanQueue<dao::PendingScanDAO>>(dao::PendingScanDAO(*db_));
    fence_ = NewDestructiveEventFence(clock_);
    mapper_ = std::make_unique<pathmap::Mapper>(pathmap::NewMapper("vol", root_));
    paths_ = std::make_unique<detector::MapperPaths>(*mapper_);
    index_ = std::make_unique<detector::LedgerFileIndex>(dao::FileIndexDAO(*db_));
    uploads_ = std::make_unique<detector::LedgerUploads>(dao::PendingUploadDAO(*db_));
    moves_ = std::make_unique<detector::LedgerMoveSources>(dao::PendingMoveSourceDAO(*db_));
    det_ = detector::Detector::NewWithMoves("vol", osfs_, *index_, *uploads_, *moves_, *paths_, nullptr, ids_,
                                            nullptr);
    det_->WithLogicalPathResolver(detector::LiveLogicalPathResolver(dao::FileIndexDAO(*db_), "vol"));
    stage_ = std::make_unique<DetectAdapter>(std::make_shared<LedgerScanQueue>(*db_), det_, NewPathLocker(), 0,
                                             DetectRateConfig{50, 50}, clock_);
    stage_->EnableMoveExpiry("vol", std::make_shared<LedgerMoveExpiry>(*db_), nullptr);
    stage_->WithDestructiveEventFence(fence_);
    Build({}, *wqueue_);
    w_->SetOnDestructiveEvent([this] { fence_->Observe(); });
    Start();
  }
  void TearDown() override {
    run_.reset();
    w_.reset();
    stage_.reset();
    if (db_) (void)db_->Close();
    LiveWatcherTest::TearDown();
  }

  // The intents as the sqlite3 program reads them: "op path[ from=...]".
  std::vector<std::string> Intents() {
    std::string cmd = "sqlite3 " + base::Quote(db_path_) +
                      " \"SELECT op || ' ' || logical_path || coalesce(' from=' || from_logical_path, '') FROM "
                      "pending_uploads ORDER BY logical_path\" 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::vector<std::string> out;
    if (p == nullptr) return out;
    char line[1024];
    while (fgets(line, sizeof line, p)) {
      std::string s = line;
      while (!s.empty() && s.back() == '\n') s.pop_back();
      out.push_back(s);
    }
    EXPECT_EQ(::pclose(p), 0);
    return out;
  }
  // Moves time on and runs detect batches until the intents are want.
  void PumpUntilIntents(const std::vector<std::string>& want) {
    std::vector<std::string> got;
    bool ok = watcher::testutil::Eventually([&] {
      clock_.Advance(std::chrono::milliseconds(600));
      BatchOutcome out = stage_->DetectPendingWithResult(base::Context::Background(), base::UnixMillis(clock_.Now()));
      EXPECT_FALSE(out.err) << out.err.text();
      return (got = Intents()) == want;
    });
    EXPECT_TRUE(ok) << "intents: " << ::testing::PrintToString(got);
  }
  // What the upload stage leaves once it has uploaded everything: no
  // intents, a clean row for each of files as it is on disk now.
  void Commit(const std::vector<std::string>& files) {
    auto pool = db_->SQL();
    store::testutil::MustExec(pool, "DELETE FROM pending_uploads");
    store::testutil::MustExec(pool, "DELETE FROM file_index");
    for (const std::string& rel : files) {
      std::string local = root_ + "/" + rel;
      auto st = osfs_.Stat(local);
      auto hash = osfs_.HashFile(local);
      ASSERT_TRUE(st.ok() && hash.ok());
      store::testutil::MustExec(
          pool,
          "INSERT INTO file_index(volume_id, logical_path, local_path, kind, platform_file_id, remote_version_id, "
          "remote_etag, size, local_mtime_ns, local_hash, state, updated_at) "
          "VALUES ('vol', ?, ?, 'file', ?, 'v1', 'e1', ?, ?, ?, 'clean', 1)",
          {rel, local, st->PlatformFileID, st->Size, st->MtimeNs, *hash});
    }
  }
  static void Put(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  }

  std::string db_path_;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<watcher::BatchScanQueue> wqueue_;
  std::shared_ptr<DestructiveEventFence> fence_;
  std::unique_ptr<pathmap::Mapper> mapper_;
  std::unique_ptr<detector::MapperPaths> paths_;
  std::unique_ptr<detector::LedgerFileIndex> index_;
  std::unique_ptr<detector::LedgerUploads> uploads_;
  std::unique_ptr<detector::LedgerMoveSources> moves_;
  detector::OSFS osfs_;
  detector::UUIDGen ids_;
  std::shared_ptr<detector::Detector> det_;
  std::unique_ptr<DetectAdapter> stage_;
};

TEST_F(DetectLiveTest, CreateEditRenameDeleteBecomeTheirIntents) {
  Put(root_ + "/a.txt", "hello");
  PumpUntilIntents({"upsert a.txt"});
  Commit({"a.txt"});

  Put(root_ + "/a.txt", "hello, world");
  PumpUntilIntents({"upsert a.txt"});
  Commit({"a.txt"});

  fs::rename(root_ + "/a.txt", root_ + "/b.txt");
  PumpUntilIntents({"move b.txt from=a.txt"});
  Commit({"b.txt"});

  fs::remove(root_ + "/b.txt");
  PumpUntilIntents({"delete b.txt"});
}

}  // namespace
}  // namespace orveldrive::syncer
