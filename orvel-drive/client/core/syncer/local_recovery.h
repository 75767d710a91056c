// The bounded local recovery walk of one volume (`LocalRecovery`).
//
// When the watcher lost event detail, or the detect stage meets a created
// directory whose contents it never saw, the subtree is walked again in
// small steps: every entry that differs from its file index row gets a
// pending scan ("local_recovery"), and afterwards every indexed path under
// the subtree that no longer exists gets one too. The job and its frontier
// of directories live in the ledger (dao::LocalRecoveryDAO), so the walk
// resumes after a restart; a new request starts a new generation and the
// older one writes nothing from then on.
//
// A step does nothing while the volume has more than 500 pending scans,
// stops queueing at 1000, handles at most 32 pages and reads at most 128
// directory entries per page. The directory being read stays open between
// steps (a getdents stream whose position is its entry count); a reopened
// directory is brought back to its stored offset by skipping entries.
//
// Thread safety: Step and Close are called by the detect loop only;
// Request may come from any thread (it only writes the ledger).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/core/syncer/detect.h"
#include "orvel-drive/client/internal/model/model.h"
#include "orvel-drive/client/internal/store/dao/local_recovery.h"
#include "platform/fsops/fsops.h"

namespace orveldrive::syncer {

inline constexpr int kRecoveryStartMax = 500;
inline constexpr int kRecoveryQueueMax = 1000;
inline constexpr int kRecoveryPagesPerStep = 32;
inline constexpr size_t kRecoveryPageEntries = 128;
inline constexpr int kRecoveryMissingPage = 128;

class RecoveryScanQueue {
 public:
  virtual ~RecoveryScanQueue() = default;
  virtual base::Result<int> CountPendingByVolume(std::string_view volume_id) = 0;
  virtual base::Result<int64_t> Enqueue(const model::PendingScan& scan) = 0;
};

class RecoveryIndex {
 public:
  virtual ~RecoveryIndex() = default;
  // Keyed by the fold key of the stored local path.
  virtual base::Result<std::map<std::string, model::FileIndex>> GetByLocalPaths(
      std::string_view volume_id, const std::vector<std::string>& local_paths) = 0;
  virtual base::Result<std::vector<std::string>> ListLocalPathsPageUnderRoot(std::string_view volume_id,
                                                                             std::string_view root,
                                                                             std::string_view after, int limit) = 0;
};

class LocalRecovery final : public LocalRecoveryStepper, public LocalRecoveryRequester {
 public:
  LocalRecovery(std::string volume_id, std::string volume_root, dao::LocalRecoveryDAO jobs,
                std::shared_ptr<RecoveryScanQueue> scans, std::shared_ptr<RecoveryIndex> index);
  LocalRecovery(const LocalRecovery&) = delete;
  LocalRecovery& operator=(const LocalRecovery&) = delete;

  base::Error Request(const std::string& root, int64_t now_ms) override;
  base::Error Step(const base::Context& ctx, int64_t now_ms) override;
  void Close();

 private:
  struct PageResult {
    int queued = 0;
    base::Error err;
  };
  PageResult WalkPage(const base::Context& ctx, const dao::LocalRecoveryJob& job,
                      const dao::LocalRecoveryFrontier& dir, int queued, int64_t now_ms);
  PageResult MissingPage(const base::Context& ctx, const dao::LocalRecoveryJob& job, int queued, int64_t now_ms);
  base::Error Enqueue(const std::string& local_path, int64_t now_ms);

  std::string volume_id_;
  std::string volume_root_;
  dao::LocalRecoveryDAO jobs_;
  std::shared_ptr<RecoveryScanQueue> scans_;
  std::shared_ptr<RecoveryIndex> index_;

  // The open directory of the walk.
  int64_t active_generation_ = 0;
  std::string active_path_;
  std::optional<platform::fsops::DirStream> active_dir_;
};

}  // namespace orveldrive::syncer
