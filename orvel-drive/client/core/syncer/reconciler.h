// The local reconciler of one volume (`LocalReconciler`): the safety net
// behind the watcher. A run walks the whole volume root, compares every
// regular file and every folder with its file index row and queues a
// "reconcile" scan for each new or changed one (a folder only when the
// ledger does not know it as a clean folder: an empty folder made while the
// core was down, or whose event was lost, has nothing else to speak for
// it); after a complete walk it queues a
// "reconcile_delete" scan for every indexed path that no longer exists. An
// incomplete walk (an unreadable directory, a failed root check) still
// queues what it saw but never queues deletions. It classifies nothing.
//
// Rows are looked up 500 entries at a time and scans written 64 per call;
// the detect loop is woken after each write.
//
// Thread safety: one run at a time (the volume runner's reconcile task);
// setters are called before the first run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/core/observability/syncwork/syncwork.h"
#include "orvel-drive/client/core/observability/windowmetrics/windowmetrics.h"
#include "orvel-drive/client/core/syncer/reconcile_fs.h"
#include "orvel-drive/client/internal/model/model.h"

namespace orveldrive::syncer {

// The reserved state directory below each volume root.
inline constexpr std::string_view kReservedDirName = ".orvel-drive";
inline constexpr size_t kReconcileLookupGroup = 500;
inline constexpr size_t kReconcileScanBatch = 64;

// Whether path lies in root's reserved directory (or is it), the directory
// name compared ignoring letter case; paths compared lexically.
bool PathInReservedDir(std::string_view root, std::string_view path);

class ScanEnqueuer {
 public:
  virtual ~ScanEnqueuer() = default;
  virtual base::Result<int64_t> Enqueue(const model::PendingScan& scan) = 0;
};
// Optional on a ScanEnqueuer.
class ScanBatchEnqueuer {
 public:
  virtual ~ScanBatchEnqueuer() = default;
  virtual base::Error EnqueueBatch(const std::vector<model::PendingScan>& scans) = 0;
};

class FileIndexLister {
 public:
  virtual ~FileIndexLister() = default;
  virtual base::Result<std::vector<std::string>> ListLocalPathsByVolume(std::string_view volume_id) = 0;
};
// Optional on a FileIndexLister: rows keyed by the fold key of the stored
// local path.
class LocalPathBatchIndexLookup {
 public:
  virtual ~LocalPathBatchIndexLookup() = default;
  virtual base::Result<std::map<std::string, model::FileIndex>> GetByLocalPaths(
      std::string_view volume_id, const std::vector<std::string>& local_paths) = 0;
};

class LocalReconciler {
 public:
  LocalReconciler(std::string volume_id, std::string root, std::string reserved_dir, std::shared_ptr<ReconcileFS> fs,
                  std::shared_ptr<ScanEnqueuer> scans, std::shared_ptr<FileIndexLister> index,
                  std::function<int64_t()> now_ms);
  LocalReconciler(const LocalReconciler&) = delete;
  LocalReconciler& operator=(const LocalReconciler&) = delete;

  LocalReconciler& WithRootHealthGuard(std::function<base::Error()> check);
  LocalReconciler& WithLogicalPathResolver(
      std::function<std::optional<std::string>(const std::string& local_path)> resolve);
  LocalReconciler& WithExcludedPath(std::function<bool(std::string_view logical_path)> excluded);
  LocalReconciler& WithMetrics(std::shared_ptr<windowmetrics::Collector> metrics);
  LocalReconciler& WithSyncWorkMetrics(std::shared_ptr<syncwork::Tracker> tracker);
  void SetOnScanEnqueued(std::function<void()> fn);

  // One full pass. Only an ended context and a failed root check outside
  // the walk are errors.
  base::Error Run(const base::Context& ctx);

 private:
  struct Pass;
  std::optional<std::string> LogicalPath(const std::string& local_path) const;
  bool Excluded(const std::string& local_path) const;
  void CheckCandidates(Pass& p);
  void Queue(Pass& p, const std::string& local_path, std::string_view reason);
  void EnqueueOne(const model::PendingScan& scan);
  void Flush(Pass& p);

  std::string volume_id_;
  std::string root_;
  std::string reserved_dir_;
  std::shared_ptr<ReconcileFS> fs_;
  std::shared_ptr<ScanEnqueuer> scans_;
  ScanBatchEnqueuer* batch_ = nullptr;
  std::shared_ptr<FileIndexLister> index_;
  LocalPathBatchIndexLookup* lookup_ = nullptr;
  std::function<int64_t()> now_ms_;
  std::function<void()> on_scan_enqueued_;
  std::function<std::optional<std::string>(const std::string&)> resolve_;
  std::function<base::Error()> root_health_;
  std::function<bool(std::string_view)> excluded_;
  std::shared_ptr<windowmetrics::Collector> metrics_;
  std::shared_ptr<syncwork::Tracker> sync_work_;
};

}  // namespace orveldrive::syncer
