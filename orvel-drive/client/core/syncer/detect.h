// The detect stage of one volume (`DetectAdapter`).
//
// Each batch drains the due pending scans of the volume through its
// detector and decides the fate of every scan row:
//   consumed      inspected (and, for directories, expanded into scans of
//                 their entries), excluded, or a path whose parent is no
//                 longer a directory;
//   rescheduled   a destructive scan while the tree is not quiet (to the
//                 end of the quiet period), or a deferral by the detector
//                 or a busy path lock (3 s later, no retry counted);
//   retried       a failure: 2 s doubling to 60 s, counted on the row;
//   stopped       the failure of a scan already retried 7 times: the row
//                 parks in "error" with a diagnostic naming the stage;
//   untouched     a failure while the volume root is unhealthy.
// Row writes after a failure are compare-and-set on the row as read, so an
// event that arrived meanwhile wins.
//
// When nothing is due, one step of the local recovery walk may queue
// scans. After the scans, move sources whose pairing window closed become
// delete intents, only while the destructive-event fence allows it.
//
// At most the configured rate of scans per second reaches the detector
// (a token bucket, re-read from the rate policy before every scan).
//
// Thread safety: one detect loop calls the stage; batches never overlap.
// Setters are called before the first batch. SetUploadWake may be called
// at any time before the loops start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/core/detector/detector.h"
#include "orvel-drive/client/core/observability/syncwork/syncwork.h"
#include "orvel-drive/client/core/observability/windowmetrics/windowmetrics.h"
#include "orvel-drive/client/core/syncer/destructive_fence.h"
#include "orvel-drive/client/core/syncer/pathlock.h"
#include "orvel-drive/client/core/syncer/syncer.h"
#include "orvel-drive/client/core/syncer/token_bucket.h"
#include "orvel-drive/client/internal/model/model.h"

namespace orveldrive::syncer {

// ---- What the stage consumes ----

class PendingScanSource {
 public:
  virtual ~PendingScanSource() = default;
  virtual base::Error Delete(int64_t id) = 0;
  virtual base::Result<int64_t> Enqueue(const model::PendingScan& scan) = 0;
  virtual base::Result<std::vector<model::PendingScan>> ListDue(std::string_view volume_id, int64_t now_ms,
                                                                int limit) = 0;
  virtual base::Error Reschedule(int64_t id, int64_t scan_after_ms) = 0;
};

// Optional capabilities of a PendingScanSource.
class TransientCreateRenameSource {
 public:
  virtual ~TransientCreateRenameSource() = default;
  virtual base::Result<std::vector<model::PendingScan>> ListVanishedCreateRenameCandidates(std::string_view volume_id,
                                                                                           int64_t now_ms,
                                                                                           int limit) = 0;
  virtual base::Result<int> DeleteUnchangedCreateRenameCandidates(const std::vector<model::PendingScan>& snapshots,
                                                                  const std::vector<int64_t>& ids) = 0;
};
class PendingScanContextBatchSink {
 public:
  virtual ~PendingScanContextBatchSink() = default;
  virtual base::Error EnqueueBatchContext(const base::Context& ctx, const std::vector<model::PendingScan>& scans) = 0;
};
class PendingScanDescendantLookup {
 public:
  virtual ~PendingScanDescendantLookup() = default;
  virtual base::Result<bool> HasPendingDescendantSince(std::string_view volume_id, std::string_view local_path,
                                                       int64_t since_ms) = 0;
};
class ScanFailureRecorder {
 public:
  virtual ~ScanFailureRecorder() = default;
  // True when this call parked the row (it was unchanged).
  virtual base::Result<bool> FailUnchanged(const model::PendingScan& scan, std::string_view logical_path,
                                           std::string_view reason, std::string_view fingerprint, int64_t now_ms) = 0;
};
class ScanRetryRecorder {
 public:
  virtual ~ScanRetryRecorder() = default;
  virtual base::Error RetryUnchanged(const model::PendingScan& scan, int64_t next_scan_at_ms) = 0;
};

class ExpiredMoveSourceStore {
 public:
  virtual ~ExpiredMoveSourceStore() = default;
  virtual base::Error Delete(const model::PendingMoveSource& source) = 0;
  virtual base::Result<bool> ExpireImplicitDirectory(const model::PendingMoveSource& source) = 0;
  virtual base::Result<bool> ExpireToDelete(const model::PendingMoveSource& source,
                                            const model::PendingUpload& del) = 0;
  virtual base::Result<std::vector<model::PendingMoveSource>> ListExpired(std::string_view volume_id, int64_t now_ms,
                                                                          int limit) = 0;
};

// Optional on an ExpiredMoveSourceStore: keeps the pairing window of held
// sources open while scans of events seen in it still wait behind the scan
// rate (their count of rows kept).
class MoveSourceWindowKeeper {
 public:
  virtual ~MoveSourceWindowKeeper() = default;
  virtual base::Result<int64_t> HoldForWaitingScans(std::string_view volume_id, int64_t now_ms,
                                                    int64_t until_ms) = 0;
};

// The local recovery walk as the stage drives it.
class LocalRecoveryStepper {
 public:
  virtual ~LocalRecoveryStepper() = default;
  virtual base::Error Step(const base::Context& ctx, int64_t now_ms) = 0;
};
// Optional on the walk: starts a walk of root.
class LocalRecoveryRequester {
 public:
  virtual ~LocalRecoveryRequester() = default;
  virtual base::Error Request(const std::string& root, int64_t now_ms) = 0;
};

// ---- The stage ----

struct DetectRateConfig {
  double PerSec = 0;
  int Burst = 0;
};
// Burst when positive, else the whole part of PerSec when positive, else 1.
int BurstForRate(const DetectRateConfig& cfg);

inline constexpr int kDetectBatchMax = 256;
inline constexpr int kTransientCandidatesMax = 1024;
inline constexpr int64_t kScanDeferMs = 3000;
inline constexpr int64_t kScanRetryBaseMs = 2000;
inline constexpr int64_t kScanRetryCapMs = 60000;
inline constexpr int64_t kScanTerminalRetryCount = 7;
inline constexpr size_t kExpansionBatch = 32;
inline constexpr base::Duration kExpansionWriteLimit = std::chrono::milliseconds(2000);
inline constexpr double kDefaultScanRate = 50;

// The event bits the stage looks at.
inline constexpr int64_t kMaskCreate = 1;
inline constexpr int64_t kMaskRemove = 4;
inline constexpr int64_t kMaskRename = 8;
inline constexpr int64_t kMaskDirCandidate = 32;

// The reason of a scan of a path that the ledger records below a folder
// that vanished, moved away or was replaced.
inline constexpr std::string_view kReasonVacatedFolder = "vacated_folder";

// min(2000 × 2^retry_count, 60000) ms.
int64_t ScanRetryDelayMs(int64_t retry_count);

class DetectAdapter final : public LocalDetectStep, public DetectBatchReporter, public UploadWakeSetter {
 public:
  // batch_max 0 or less: 256. A rate with PerSec above 0 builds the token
  // bucket (full at start). The detector's move-source lock becomes the
  // locker's TryWithLock. clock must outlive the stage.
  DetectAdapter(std::shared_ptr<PendingScanSource> scans, std::shared_ptr<detector::Detector> det,
                std::shared_ptr<PathLocker> locker, int batch_max, DetectRateConfig rate,
                base::Clock& clock = base::SystemClock());
  DetectAdapter(const DetectAdapter&) = delete;
  DetectAdapter& operator=(const DetectAdapter&) = delete;

  // ids null: a random UUID per intent.
  DetectAdapter& EnableMoveExpiry(std::string volume_id, std::shared_ptr<ExpiredMoveSourceStore> moves,
                                  std::shared_ptr<detector::IDGen> ids);
  DetectAdapter& WithRatePolicy(std::function<DetectRateConfig()> policy);
  DetectAdapter& WithMetrics(std::shared_ptr<windowmetrics::Collector> metrics);
  DetectAdapter& WithSyncWorkMetrics(std::shared_ptr<syncwork::Tracker> tracker);
  DetectAdapter& WithLocalRecovery(std::shared_ptr<LocalRecoveryStepper> recovery);
  DetectAdapter& WithExcludedPath(std::function<bool(std::string_view logical_path)> excluded);
  DetectAdapter& WithRootHealthGuard(std::function<base::Error()> check);
  DetectAdapter& WithDestructiveEventFence(std::shared_ptr<DestructiveEventFence> fence);
  void SetUploadWake(std::function<void()> fn) override;

  BatchOutcome DetectPendingWithResult(const base::Context& ctx, int64_t now_ms) override;
  base::Error DetectPending(const base::Context& ctx, int64_t now_ms) override;

  // For tests: the limiter (null without one).
  const TokenBucket* limiter() const { return limiter_.get(); }

 private:
  struct Batch;
  struct Task;
  struct ChildScans;

  base::Error Prefilter(const base::Context& ctx, Batch& b, bool& ended);
  void ProcessScan(const base::Context& ctx, const model::PendingScan& scan, Batch& b, Task& t);
  void FinishScan(const base::Context& ctx, const model::PendingScan& scan, Batch& b, Task& t);
  detector::InspectResult InspectScan(const model::PendingScan& scan, int64_t now_ms);
  bool DropStaleScan(const model::PendingScan& scan, const base::Error& failure);
  base::Result<bool> ShouldExpandRootOnlyCreatedDirectory(const model::PendingScan& scan);
  // Scans of what is below the scanned folder: every entry on disk, and
  // every path the ledger records there that is not on disk any more.
  base::Error ExpandDirectoryScan(const base::Context& ctx, const model::PendingScan& scan, int64_t now_ms);
  // Scans of every path the ledger records below the folder at vacated.
  base::Error ScanVacatedFolder(const base::Context& ctx, const model::PendingScan& scan, const std::string& vacated,
                                int64_t now_ms);
  base::Error ExpireMoveSources(int64_t now_ms);
  void RefreshRateLimit();
  void LogScanFailure(const model::PendingScan& scan, std::string_view stage, const base::Error& failure) const;
  void NotifyUpload() const;
  base::Error RootHealth() const { return root_health_ ? root_health_() : base::Error(); }

  std::shared_ptr<PendingScanSource> scans_;
  TransientCreateRenameSource* transient_ = nullptr;
  PendingScanContextBatchSink* batch_sink_ = nullptr;
  PendingScanDescendantLookup* descendants_ = nullptr;
  ScanFailureRecorder* failer_ = nullptr;
  ScanRetryRecorder* retrier_ = nullptr;
  std::shared_ptr<detector::Detector> det_;
  std::shared_ptr<PathLocker> locker_;
  base::Clock& clock_;
  int batch_max_;
  std::unique_ptr<TokenBucket> limiter_;
  std::function<DetectRateConfig()> rate_policy_;
  double configured_rate_ = 0;
  int configured_burst_ = 0;
  std::string volume_id_;
  std::shared_ptr<ExpiredMoveSourceStore> moves_;
  MoveSourceWindowKeeper* window_keeper_ = nullptr;  // moves_ when it can
  std::shared_ptr<detector::IDGen> ids_;
  std::function<base::Error()> root_health_;
  std::shared_ptr<DestructiveEventFence> fence_;
  std::function<bool(std::string_view)> excluded_;
  std::shared_ptr<windowmetrics::Collector> metrics_;
  std::shared_ptr<syncwork::Tracker> sync_work_;
  std::function<void()> on_upload_ready_;
  std::shared_ptr<LocalRecoveryStepper> recovery_;
  LocalRecoveryRequester* recovery_requester_ = nullptr;
};

}  // namespace orveldrive::syncer
