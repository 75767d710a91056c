// The detect stage's rate limit: at the default 50 scans per second, with a
// burst of 50, on a fake clock that another thread moves.

#include <gtest/gtest.h>

#include <thread>

#include "orvel-drive/client/core/detector/detector_test_util.h"
#include "orvel-drive/client/core/syncer/detect.h"
#include "orvel-drive/client/core/syncer/detect_ledger.h"

namespace orveldrive::syncer {
namespace {

class DetectRateTest : public detector::testutil::DetectorTest {};

TEST_F(DetectRateTest, FiftyScansPerSecondReachTheDetector) {
  auto queue = std::make_shared<LedgerScanQueue>(*db_);
  for (int i = 0; i < 150; ++i) {
    model::PendingScan s;
    s.VolumeID = detector::testutil::kVolume;
    s.LocalPath = Local("n" + std::to_string(i));  // absent and unknown: consumed unchanged
    s.EventMask = 2;
    s.Reason = "fs_event";
    s.FirstSeenAt = s.LastSeenAt = s.ScanAfterAt = base::UnixMillis(clock_.Now());
    ASSERT_TRUE(queue->Enqueue(s).ok());
  }
  std::shared_ptr<detector::Detector> det(det_.get(), [](detector::Detector*) {});
  DetectAdapter stage(queue, det, NewPathLocker(), 0, DetectRateConfig{50, 50}, clock_);
  auto pending = [&] {
    auto pool = db_->SQL();
    return store::testutil::QueryInt(pool, "SELECT count(*) FROM pending_scans");
  };
  // Waits until n scans are left and the stage sleeps in the limiter (a
  // timer beyond those the ledger's clock users hold).
  const size_t others = clock_.PendingTimers();
  auto settle = [&](int64_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pending() > n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    clock_.WaitForTimers(others + 1);
    return pending();
  };
  BatchOutcome out;
  std::thread batch([&] { out = stage.DetectPendingWithResult(base::Context::Background(), base::UnixMillis(clock_.Now())); });
  EXPECT_EQ(settle(100), 100) << "the burst";
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(settle(50), 50) << "one more second";
  clock_.Advance(std::chrono::seconds(1));
  batch.join();
  EXPECT_EQ(pending(), 0);
  EXPECT_FALSE(out.err) << out.err.text();
}

}  // namespace
}  // namespace orveldrive::syncer
