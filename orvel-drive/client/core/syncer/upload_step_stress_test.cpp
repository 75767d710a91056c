// Upload batches with full windows against other path-lock holders and a
// writer that keeps replacing intents: overlapping paths never upload at
// once, and once everyone stops every local change ends committed.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "orvel-drive/client/core/syncer/lock_test_util.h"
#include "orvel-drive/client/core/syncer/upload_step_test_util.h"

namespace orveldrive::syncer {
namespace {

using testing::StepTest;

class UploadStepStressTest : public StepTest {
 protected:
  // The files: d<i>/f<j>; the directories d<i> are queued as directory
  // upserts too, so windows meet overlapping rows.
  static constexpr int kDirs = 4;
  static constexpr int kFilesPerDir = 6;

  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (int i = 0; i < kDirs; ++i) {
      for (int j = 0; j < kFilesPerDir; ++j) out.push_back("d" + std::to_string(i) + "/f" + std::to_string(j));
    }
    return out;
  }
  // Replaces the file atomically and queues its change as the detector does.
  void Change(dao::PendingUploadDAO& dao, const std::string& logical, const std::string& content, int serial,
              int64_t created_at = 0) {
    const std::string tmp = Local(logical) + ".w";
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << content;
    std::filesystem::rename(tmp, Local(logical));
    model::PendingUpload u = FileIntent("w" + std::to_string(serial), logical);
    if (created_at != 0) u.CreatedAt = created_at;
    ASSERT_FALSE(dao.Upsert(u));
  }
  // Queues the directory's upsert again, as a new change.
  void ChangeDir(dao::PendingUploadDAO& dao, const std::string& dir, int serial, int64_t created_at = 0) {
    model::PendingUpload u = Intent("w" + std::to_string(serial), "upsert", "directory", dir, created_at);
    ASSERT_FALSE(dao.Upsert(u));
  }
};

TEST_F(UploadStepStressTest, OverlappingPathsNeverUploadTogetherAndEveryChangeLands) {
  limiter_ = ratelimit::New(4);
  Build();
  // Each transfer gives others a while to start beside it, so the rows of
  // a window overlap in time; a directory, which must run alone, waits
  // longest.
  uploader_->OnCall([this](const UploadSpec& spec) {
    uploader_->WaitInFlight(2, std::chrono::milliseconds(spec.Kind == "directory" ? 50 : 10));
  });
  const std::vector<std::string> files = Files();
  // Listed in this order: each directory between two of its own files.
  dao::PendingUploadDAO dao(*db_);
  int serial = 0;
  int64_t at = now() - 10'000;
  for (int i = 0; i < kDirs; ++i) {
    const std::string dir = "d" + std::to_string(i);
    std::filesystem::create_directories(Local(dir));
    for (int j = 0; j < kFilesPerDir; ++j) {
      Change(dao, dir + "/f" + std::to_string(j), "v0", ++serial, ++at);
      if (j == 0) ChangeDir(dao, dir, ++serial, ++at);
    }
  }

  std::atomic<bool> stop{false};
  std::vector<std::thread> holders;
  for (int h = 0; h < 3; ++h) {
    holders.emplace_back([&, h] {
      std::mt19937 rng(h + 1);
      std::vector<std::string> keys = files;
      for (int i = 0; i < kDirs; ++i) keys.push_back("d" + std::to_string(i));
      while (!stop.load()) {
        std::vector<std::string> held{keys[rng() % keys.size()], keys[rng() % keys.size()]};
        if (rng() % 2) {
          locker_->TryWithLocks(held, [] {
            std::this_thread::yield();
            return base::Error();
          });
        } else {
          locker_->WithTaskLocksContext(testutil::kBackground, held, [] {
            std::this_thread::yield();
            return base::Error();
          });
        }
      }
    });
  }
  std::atomic<int> written{0};
  std::thread writer([&] {
    std::mt19937 rng(99);
    dao::PendingUploadDAO wdao(*db_);
    for (int n = 0; n < 150 && !stop.load(); ++n) {
      const std::string& f = files[rng() % files.size()];
      if (n % 5 == 0) ChangeDir(wdao, "d" + std::to_string(rng() % kDirs), 5000 + n);
      Change(wdao, f, "v" + std::to_string(n) + "-" + f + std::string(rng() % 7, '+'), 1000 + n);
      ++written;
      std::this_thread::yield();
    }
  });

  for (int batch = 0; batch < 60; ++batch) {
    BatchOutcome out = RunBatch();
    EXPECT_FALSE(out.err) << out.err.text();
    clock_.Advance(std::chrono::seconds(4));  // deferrals and retries come due
  }
  writer.join();
  stop.store(true);
  for (std::thread& t : holders) t.join();

  // Quiescence: with nobody else on the paths every change is committed.
  for (int batch = 0; batch < 40 && IntentCount() > 0; ++batch) {
    EXPECT_FALSE(RunBatch().err);
    clock_.Advance(std::chrono::seconds(65));
  }
  EXPECT_EQ(IntentCount(), 0);
  EXPECT_TRUE(uploader_->OverlappedPaths().empty());
  EXPECT_GT(written.load(), 0);
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    auto fi = Index(f);
    ASSERT_TRUE(fi);
    EXPECT_EQ(fi->state, "clean");
    EXPECT_EQ(fi->local_hash, HashOf(f));
  }
}

}  // namespace
}  // namespace orveldrive::syncer
