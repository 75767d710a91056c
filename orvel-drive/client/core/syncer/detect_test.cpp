// The detect stage over a real ledger and a real detector on a temporary
// volume root, on a fake clock that the stage's now follows.

#include "orvel-drive/client/core/syncer/detect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "orvel-drive/client/core/detector/detector_test_util.h"
#include "orvel-drive/client/core/syncer/detect_ledger.h"
#include "orvel-drive/client/core/syncer/syncer.h"

namespace orveldrive::syncer {
namespace {

using detector::testutil::kT0;
using store::testutil::QueryInt;
using store::testutil::QueryText;

// The ledger queue, recording its writes in order.
class RecordingQueue final : public LedgerScanQueue {
 public:
  using LedgerScanQueue::LedgerScanQueue;
  base::Error EnqueueBatchContext(const base::Context& ctx, const std::vector<model::PendingScan>& scans) override {
    events.push_back("batch " + std::to_string(scans.size()));
    return LedgerScanQueue::EnqueueBatchContext(ctx, scans);
  }
  base::Error Delete(int64_t id) override {
    events.push_back("delete " + std::to_string(id));
    return LedgerScanQueue::Delete(id);
  }
  std::vector<std::string> events;
};

class RecordingRecovery final : public LocalRecoveryStepper, public LocalRecoveryRequester {
 public:
  base::Error Step(const base::Context&, int64_t) override {
    ++steps;
    return {};
  }
  base::Error Request(const std::string& root, int64_t) override {
    requests.push_back(root);
    return {};
  }
  int steps = 0;
  std::vector<std::string> requests;
};

class DetectStageTest : public detector::testutil::DetectorTest {
 public:
  void SetUp() override {
    DetectorTest::SetUp();
    queue_ = std::make_shared<RecordingQueue>(*db_);
    Build();
  }
  void Build(DetectRateConfig rate = {}) {
    std::shared_ptr<detector::Detector> det(det_.get(), [](detector::Detector*) {});
    stage_ = std::make_unique<DetectAdapter>(queue_, det, locker_, 0, rate, clock_);
    stage_->SetUploadWake([this] { ++upload_wakes_; });
  }
  int64_t Now() const { return base::UnixMillis(clock_.Now()); }
  int64_t Queue(const std::string& rel, int64_t mask, bool recursive = false, int64_t first_seen = kT0) {
    model::PendingScan s;
    s.VolumeID = detector::testutil::kVolume;
    s.LocalPath = Local(rel);
    s.EventMask = mask;
    s.Recursive = recursive;
    s.Reason = "fs_event";
    s.FirstSeenAt = first_seen;
    s.LastSeenAt = s.ScanAfterAt = Now();
    auto id = queue_->Enqueue(s);
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : 0;
  }
  BatchOutcome Batch() { return stage_->DetectPendingWithResult(base::Context::Background(), Now()); }
  int64_t Col(int64_t id, const std::string& col) {
    auto pool = db_->SQL();
    return QueryInt(pool, "SELECT " + col + " FROM pending_scans WHERE id = ?", {id});
  }
  std::string Text(int64_t id, const std::string& col) {
    auto pool = db_->SQL();
    return QueryText(pool, "SELECT " + col + " FROM pending_scans WHERE id = ?", {id});
  }
  int64_t Rows(const std::string& where = "1") {
    auto pool = db_->SQL();
    return QueryInt(pool, "SELECT count(*) FROM pending_scans WHERE " + where);
  }

  std::shared_ptr<RecordingQueue> queue_;
  std::shared_ptr<PathLocker> locker_ = NewPathLocker();
  std::unique_ptr<DetectAdapter> stage_;
  int upload_wakes_ = 0;
};

TEST_F(DetectStageTest, FailingScanBacksOffThenStopsAtTheEighthFailure) {
  Write("a.txt", "hello");
  probe_->stat_errors[Local("a.txt")] = EIO;
  int64_t id = Queue("a.txt", 2);
  const int64_t want_delays_s[] = {2, 4, 8, 16, 32, 60, 60};
  for (int i = 0; i < 7; ++i) {
    BatchOutcome out = Batch();
    EXPECT_FALSE(out.err) << out.err.text();
    EXPECT_FALSE(out.result.Progressed) << "a retryable failure is no progress";
    EXPECT_EQ(Col(id, "retry_count"), i + 1);
    EXPECT_EQ(Col(id, "scan_after_at") - Now(), want_delays_s[i] * 1000) << "failure " << i + 1;
    EXPECT_EQ(Text(id, "status"), "pending");
    // Not due a moment before its time.
    clock_.Advance(std::chrono::milliseconds(want_delays_s[i] * 1000 - 1));
    EXPECT_TRUE(Batch().err.ok());
    EXPECT_EQ(Col(id, "retry_count"), i + 1);
    clock_.Advance(std::chrono::milliseconds(1));
  }
  BatchOutcome out = Batch();
  EXPECT_FALSE(out.err) << out.err.text();
  EXPECT_TRUE(out.result.Progressed);
  EXPECT_EQ(Text(id, "status"), "error");
  std::string reason = Text(id, "error");
  EXPECT_TRUE(reason.starts_with("scan_diagnostic_v1 stage=inspect operation=")) << reason;
  EXPECT_NE(Log().find("[syncer] scan stopped volume=vol id=" + std::to_string(id) + " retry=8 error=" + reason),
            std::string::npos)
      << Log();
  EXPECT_NE(Log().find("[syncer] detect scan volume=vol id=" + std::to_string(id) +
                       " stage=inspect retry=8 recursive=false event_mask=2: "),
            std::string::npos);
}

TEST_F(DetectStageTest, FateOfOneScan) {
  struct Case {
    const char* name;
    int err;                   // stat errno of the file
    bool root_fails_recheck;   // the root check fails after the inspection
    bool consumed;
    int64_t retry_count;
    int64_t due_in_ms;
    bool progressed;
    bool batch_err;
  };
  const Case cases[] = {
      {"busy file", EBUSY, false, false, 0, 3000, true, false},
      {"busy file (again)", EAGAIN, false, false, 0, 3000, true, false},
      {"parent replaced by a file", ENOTDIR, false, true, 0, 0, true, false},
      {"root unhealthy", EIO, true, false, 0, 0, false, true},
      {"plain failure", EIO, false, false, 1, 2000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("f", "x");
    probe_->stat_errors[Local("f")] = c.err;
    int health_calls = 0;
    stage_->WithRootHealthGuard([&]() -> base::Error {
      // 1: the batch, 2: under the lock, 3: the failure's re-check.
      return c.root_fails_recheck && ++health_calls >= 3 ? base::NewError("root gone") : base::Error();
    });
    int64_t id = Queue("f", 2);
    BatchOutcome out = Batch();
    EXPECT_EQ(!out.err.ok(), c.batch_err) << out.err.text();
    EXPECT_EQ(out.result.Progressed, c.progressed);
    if (c.consumed) {
      EXPECT_EQ(Rows(), 0);
      continue;
    }
    ASSERT_EQ(Rows(), 1);
    EXPECT_EQ(Col(id, "retry_count"), c.retry_count);
    EXPECT_EQ(Col(id, "scan_after_at") - Now(), c.due_in_ms);
    EXPECT_EQ(Text(id, "status"), "pending");
    ASSERT_TRUE(queue_->Delete(id).ok());
  }
}

TEST_F(DetectStageTest, BusyPathLockDefersWithoutInspecting) {
  Write("a.txt", "hello");
  int64_t id = Queue("a.txt", 2);
  TryResult held = locker_->TryWithLock("a.txt", [&] {
    BatchOutcome out = Batch();
    EXPECT_FALSE(out.err);
    return base::Error();
  });
  ASSERT_TRUE(held.ran);
  EXPECT_EQ(probe_->stats, 0);
  EXPECT_EQ(Col(id, "scan_after_at") - Now(), 3000);
  EXPECT_EQ(Col(id, "retry_count"), 0);
}

TEST_F(DetectStageTest, DestructiveScanWaitsForTheQuietPeriod) {
  auto fence = NewDestructiveEventFence(clock_);
  stage_->WithDestructiveEventFence(fence);
  Write("a.txt", "hello");
  Index("a.txt");
  fence->Observe();
  clock_.Advance(std::chrono::milliseconds(500));
  int64_t id = Queue("a.txt", 4);
  BatchOutcome out = Batch();
  EXPECT_FALSE(out.err);
  EXPECT_TRUE(out.result.Progressed) << "a deferral counts as progress";
  EXPECT_EQ(probe_->stats, 0) << "not inspected";
  EXPECT_EQ(Col(id, "scan_after_at"), kT0 + 2000);
  // A scan without remove or rename is not held back.
  int64_t other = Queue("b", 2);
  Batch();
  EXPECT_EQ(Rows("id = " + std::to_string(other)), 0);
}

TEST_F(DetectStageTest, ExpiredMoveSourceBecomesADeleteOnlyWhenQuiet) {
  auto fence = NewDestructiveEventFence(clock_);
  stage_->WithDestructiveEventFence(fence);
  stage_->EnableMoveExpiry(detector::testutil::kVolume, std::make_shared<LedgerMoveExpiry>(*db_), nullptr);
  Write("gone.txt", "bye");
  Index("gone.txt");
  Write("back.txt", "hi");
  Index("back.txt");
  Remove("gone.txt");
  Remove("back.txt");
  Queue("gone.txt", 4);
  Queue("back.txt", 4);
  ASSERT_FALSE(Batch().err);
  ASSERT_EQ(Sources().size(), 2u) << "both held for pairing";
  Write("back.txt", "hi");  // returns before the window closes

  clock_.Advance(std::chrono::milliseconds(detector::kMoveSourceWindowMs));
  fence->Observe();  // the tree is not quiet
  ASSERT_FALSE(Batch().err);
  EXPECT_EQ(Sources().size(), 2u);
  EXPECT_TRUE(Uploads().empty());

  clock_.Advance(std::chrono::milliseconds(kDestructiveQuietMs));
  int wakes = upload_wakes_;
  BatchOutcome out = Batch();
  ASSERT_FALSE(out.err) << out.err.text();
  EXPECT_TRUE(Sources().empty());
  EXPECT_EQ(Uploads(), std::vector<std::string>{"delete file gone.txt state=deleted_local tmne=0 fu=- hash=null "
                                                "size=null"});
  EXPECT_EQ(upload_wakes_, wakes + 1);
}

TEST_F(DetectStageTest, RecursiveScanExpandsInWritesOf32ThenConsumes) {
  Mkdir("d");
  for (int i = 0; i < 100; ++i) Write("d/f" + std::to_string(1000 + i), "x");
  int64_t id = Queue("d", 1 | 32, /*recursive=*/true);
  BatchOutcome out = Batch();
  ASSERT_FALSE(out.err) << out.err.text();
  EXPECT_EQ(queue_->events, (std::vector<std::string>{"batch 32", "batch 32", "batch 32", "batch 4",
                                                      "delete " + std::to_string(id)}));
  EXPECT_EQ(Rows("reason = 'recursive_dir_create' AND recursive = 0 AND event_mask = 33 AND retry_count = 0 AND "
                 "scan_after_at = " + std::to_string(Now()) + " AND first_seen_at = " + std::to_string(kT0) +
                 " AND logical_path_hint LIKE 'd/f1%'"),
            100);
  EXPECT_EQ(Rows(), 100);
}

// A folder that left its place takes along what the ledger records below
// it, and nothing tells of those paths but the folder's own event: a folder
// moved out of the volume (deleted), moved within it (only its marker
// moves; an entry below it that was replaced meanwhile pairs with nothing),
// or deleted and made again (a download into it). Every such path is
// scanned, so each is held as a possible move source and, unpaired, deleted.
TEST_F(DetectStageTest, EveryLedgerPathBelowAFolderThatLeftItsPlaceIsScanned) {
  stage_->EnableMoveExpiry(detector::testutil::kVolume, std::make_shared<LedgerMoveExpiry>(*db_), nullptr);
  auto drain = [&] {
    for (int i = 0; i < 8 && Rows("status = 'pending'") > 0; ++i) ASSERT_FALSE(Batch().err);
    EXPECT_EQ(Rows("status = 'pending'"), 0);
  };
  auto expire = [&] {
    clock_.Advance(std::chrono::milliseconds(detector::kMoveSourceWindowMs + 1));
    ASSERT_FALSE(Batch().err);
  };
  auto ClearUploads = [&] {
    auto pool = db_->SQL();
    store::testutil::MustExec(pool, "DELETE FROM pending_uploads");
  };
  auto has = [](const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  auto tree = [&](const std::string& dir) {
    Write(dir + "/a.txt", "a of " + dir);
    Write(dir + "/sub/b.md", "b of " + dir);
    Index(dir, {.marker = true});
    Index(dir + "/a.txt");
    Index(dir + "/sub", {.marker = true});
    Index(dir + "/sub/b.md");
  };

  // Moved out of the volume: one event for the folder.
  tree("gone");
  Remove("gone");
  Queue("gone", 8);
  drain();
  EXPECT_EQ(Sources().size(), 4u) << testing::PrintToString(Sources());
  expire();
  for (const std::string path : {"gone", "gone/a.txt", "gone/sub", "gone/sub/b.md"}) {
    EXPECT_TRUE(has(Uploads(), "delete file " + path) || has(Uploads(), "delete directory " + path))
        << path << "\n" << testing::PrintToString(Uploads());
  }
  ClearUploads();

  // Moved within it, a.txt saved over (a new file) before the move was seen.
  tree("inner");
  Rename("inner", "delta");
  Write("delta/a.txt.new", "a saved again");  // saved as editors do: a new file renamed over
  Rename("delta/a.txt.new", "delta/a.txt");
  Queue("delta", 1 | 8, /*recursive=*/true);
  Queue("inner", 8);
  drain();
  expire();
  const std::vector<std::string> uploads = Uploads();
  // The folder and b.md may pair as moves or go up anew with their old
  // paths deleted; either way nothing stays at the old place.
  EXPECT_TRUE(has(uploads, "upsert file delta/a.txt ")) << testing::PrintToString(uploads);
  EXPECT_TRUE(has(uploads, "move file delta/sub/b.md from=inner/sub/b.md ") ||
              has(uploads, "upsert file delta/sub/b.md "))
      << testing::PrintToString(uploads);
  for (const std::string old : {"inner", "inner/sub", "inner/sub/b.md", "inner/a.txt"}) {
    const bool gone = has(uploads, "delete file " + old + " ") || has(uploads, "delete directory " + old + " ") ||
                      std::any_of(uploads.begin(), uploads.end(), [&](const std::string& l) {
                        return l.find(" from=" + old + " ") != std::string::npos;
                      });
    EXPECT_TRUE(gone) << old << "\n" << testing::PrintToString(uploads);
  }
  ClearUploads();

  // Deleted and made again by a download into it before its scan ran: the
  // folder is there, sub and a.txt are not.
  tree("Delta");
  // Both made before, so that neither takes a freed identity (a new folder
  // given sub's inode number would pair as a move of sub).
  Write("c.csv", "downloaded");
  Mkdir("Delta.new");
  Remove("Delta");
  Rename("Delta.new", "Delta");
  Rename("c.csv", "Delta/c.csv");
  Index("Delta/c.csv");
  Queue("Delta", 1 | 8 | 32, /*recursive=*/true);
  drain();
  expire();
  const std::vector<std::string> after = Uploads();
  EXPECT_TRUE(has(after, "delete file Delta/a.txt ")) << testing::PrintToString(after);
  EXPECT_TRUE(has(after, "delete directory Delta/sub ")) << testing::PrintToString(after);
  EXPECT_FALSE(has(after, "delete file Delta/c.csv ")) << testing::PrintToString(after);
  EXPECT_FALSE(has(after, "delete directory Delta ")) << testing::PrintToString(after);
}

// A folder of many entries renamed at once: the scan rate leaves the scans
// of its new paths waiting behind the vacated ones for longer than the
// pairing window (one scan a batch here, four seconds apart). The window is
// for the events, which came together: every entry still pairs as a move,
// and nothing is deleted.
TEST_F(DetectStageTest, AFolderRenamedAtOnceStaysAMoveWhileItsScansWaitPastTheWindow) {
  std::shared_ptr<detector::Detector> det(det_.get(), [](detector::Detector*) {});
  stage_ = std::make_unique<DetectAdapter>(queue_, det, locker_, /*batch_max=*/1, DetectRateConfig{}, clock_);
  stage_->EnableMoveExpiry(detector::testutil::kVolume, std::make_shared<LedgerMoveExpiry>(*db_), nullptr);
  for (const std::string f : {"a.txt", "b.txt", "c.txt"}) Write("old/" + f, "content of " + f);
  Index("old", {.marker = true});
  for (const std::string f : {"a.txt", "b.txt", "c.txt"}) Index("old/" + f);
  Rename("old", "new");
  Queue("old", 8);
  ASSERT_FALSE(Batch().err);
  Queue("new", 1 | 8, /*recursive=*/true);
  for (int i = 0; i < 20 && Rows("status = 'pending'") > 0; ++i) {
    clock_.Advance(std::chrono::seconds(4));
    ASSERT_FALSE(Batch().err);
  }
  ASSERT_EQ(Rows("status = 'pending'"), 0);
  clock_.Advance(std::chrono::milliseconds(2 * detector::kMoveSourceWindowMs));
  ASSERT_FALSE(Batch().err);
  const std::vector<std::string> uploads = Uploads();
  for (const std::string f : {"a.txt", "b.txt", "c.txt"}) {
    EXPECT_TRUE(std::any_of(uploads.begin(), uploads.end(), [&](const std::string& l) {
      return l.starts_with("move file new/" + f + " from=old/" + f + " ");
    })) << f << "\n" << testing::PrintToString(uploads);
  }
  for (const std::string& l : uploads) EXPECT_FALSE(l.starts_with("delete file")) << l;
  EXPECT_TRUE(Sources().empty()) << testing::PrintToString(Sources());
}

// A folder the ledger knows only through its entries (no marker in the
// store) moved away, and a download into a folder of the new name (made by
// another device meanwhile) recorded the moved folder as that one. Its
// entries pair with their ledger rows at their new place and its own
// leaving is held as a move source, which nothing can take up; an empty
// folder made at the old name before that hold ended has nothing in the
// store once the moves are sent, so it goes up as a new one. Seen or not
// (made while the core was down, no event tells of it).
TEST_F(DetectStageTest, AFolderMadeAgainWhereAMovedFolderKnownOnlyThroughItsEntriesWasGoesUp) {
  stage_->EnableMoveExpiry(detector::testutil::kVolume, std::make_shared<LedgerMoveExpiry>(*db_), nullptr);
  auto drain = [&] {
    for (int i = 0; i < 8 && Rows("status = 'pending'") > 0; ++i) ASSERT_FALSE(Batch().err);
  };
  for (bool seen : {true, false}) {
    SCOPED_TRACE(seen ? "its making seen" : "made unseen");
    const std::string from = seen ? "inner" : "other", to = seen ? "delta" : "gamma";
    Write(from + "/a.txt", "a of " + from);
    Index(from);
    Index(from + "/a.txt");
    Rename(from, to);
    Write(to + "/b.txt", "downloaded");
    Index(to);
    Index(to + "/b.txt");
    Queue(to + "/a.txt", 1);
    Queue(from, 8);
    drain();
    const auto held = Sources();
    ASSERT_EQ(held.size(), 1u) << testing::PrintToString(held);
    Mkdir(from);
    if (seen) Queue(from, 1);
    drain();
    clock_.Advance(std::chrono::milliseconds(detector::kMoveSourceWindowMs + 1));
    ASSERT_FALSE(Batch().err);
    EXPECT_TRUE(Sources().empty());
    const std::vector<std::string> uploads = Uploads();
    EXPECT_TRUE(std::any_of(uploads.begin(), uploads.end(),
                            [&](const std::string& l) { return l.starts_with("upsert directory " + from + " "); }))
        << testing::PrintToString(uploads);
    EXPECT_TRUE(std::any_of(uploads.begin(), uploads.end(), [&](const std::string& l) {
      return l.starts_with("move file " + to + "/a.txt from=" + from + "/a.txt ");
    })) << testing::PrintToString(uploads);
  }
}

TEST_F(DetectStageTest, CreatedFolderIsExpandedOnlyWhenItsContentWasNotSeen) {
  auto recovery = std::make_shared<RecordingRecovery>();
  for (bool children_seen : {true, false}) {
    SCOPED_TRACE(children_seen ? "children seen" : "root event only");
    std::string dir = children_seen ? "seen" : "moved-in";
    Write(dir + "/a", "1");
    Write(dir + "/b", "2");
    if (children_seen) Queue(dir + "/a", 1);
    Queue(dir, 1 | 32);
    queue_->events.clear();
    ASSERT_FALSE(Batch().err);
    EXPECT_EQ(Rows("reason = 'recursive_dir_create'"), children_seen ? 0 : 2);
  }
  // With the walk bound, the new folder goes to it instead.
  stage_->WithLocalRecovery(recovery);
  Write("later/a", "1");
  Queue("later", 1 | 32);
  ASSERT_FALSE(Batch().err);
  EXPECT_EQ(recovery->requests, std::vector<std::string>{Local("later")});
  EXPECT_EQ(Rows("local_path = '" + Local("later") + "'"), 0) << "the scan itself is consumed";
}

TEST_F(DetectStageTest, NothingDueRunsOneRecoveryStep) {
  auto recovery = std::make_shared<RecordingRecovery>();
  stage_->WithLocalRecovery(recovery);
  BatchOutcome out = Batch();
  EXPECT_FALSE(out.err);
  EXPECT_EQ(recovery->steps, 1);
  Queue("x", 2);
  Batch();
  EXPECT_EQ(recovery->steps, 1) << "not while scans are due";
}

TEST_F(DetectStageTest, FullBatchReportsMore) {
  for (int i = 0; i < kDetectBatchMax + 1; ++i) Queue("n" + std::to_string(i), 2);
  BatchOutcome out = Batch();
  EXPECT_FALSE(out.err);
  EXPECT_TRUE(out.result.More);
  EXPECT_TRUE(out.result.Progressed);
  EXPECT_EQ(Rows(), 1);
  out = Batch();
  EXPECT_FALSE(out.result.More);
}

TEST_F(DetectStageTest, ExcludedScanIsDroppedWithALine) {
  stage_->WithExcludedPath([](std::string_view p) { return p.starts_with("repo"); });
  Write("repo/x", "1");
  Queue("repo/x", 2);
  BatchOutcome out = Batch();
  EXPECT_TRUE(out.result.Progressed);
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(probe_->stats, 0);
  EXPECT_NE(Log().find(R"([git-exclude] skipped direction=upload entry=detect volume=vol path=\"repo/x\")"),
            std::string::npos);
}

TEST_F(DetectStageTest, RatePolicyReconfiguresTheLimiter) {
  Build({50, 50});
  ASSERT_NE(stage_->limiter(), nullptr);
  DetectRateConfig cfg{50, 0};
  stage_->WithRatePolicy([&] { return cfg; });
  cfg = {120, 0};
  Queue("a", 2);
  Batch();
  EXPECT_EQ(stage_->limiter()->rate(), 120);
  EXPECT_EQ(stage_->limiter()->burst(), 120);
  cfg = {0, 0};  // ignored
  Queue("b", 2);
  Batch();
  EXPECT_EQ(stage_->limiter()->rate(), 120);
  Build({0, 0});
  EXPECT_EQ(stage_->limiter(), nullptr);
}

TEST(DetectRules, RetryDelaysAndBurst) {
  const int64_t want[] = {2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
  for (int64_t i = 0; i < 8; ++i) EXPECT_EQ(ScanRetryDelayMs(i), want[i]) << i;
  EXPECT_EQ(BurstForRate({50, 0}), 50);
  EXPECT_EQ(BurstForRate({50, 7}), 7);
  EXPECT_EQ(BurstForRate({0.5, 0}), 1);
  EXPECT_EQ(BurstForRate({0, 0}), 1);
}

}  // namespace
}  // namespace orveldrive::syncer
