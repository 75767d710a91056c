// BootstrapRunner: gives a volume without pull progress (or one the server
// asked to sync in full) its starting point. It finds where the change feed
// stands now (S0), lists the whole remote tree, queues one pending apply at
// S0 for every entry the ledger does not hold in sync, and only then writes
// the progress row with S0, so an interrupted bootstrap runs again from the
// start. It also keeps the volume's initial-sync run: created, bound,
// adopted or replaced before the listing, completed at once when nothing
// was queued.
//
// Flat listings are staged in the ledger first (a directory may come on a
// later page than a file of the same path, and implied directories are
// never listed), then queued in path order.
//
// Thread safety: Bootstrap runs on one task and never concurrently with
// itself; ConsumeInitialSyncRun is called later from the apply loop, one
// task at a time. The collaborators are shared and thread safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/core/syncer/pull_adapter.h"
#include "orvel-drive/client/core/syncer/pull_client.h"
#include "orvel-drive/client/core/syncer/tree_lister.h"
#include "orvel-drive/client/internal/model/model.h"
#include "orvel-drive/client/internal/store/dao/tree_scan_staging.h"

namespace orveldrive::ratelimit {
class Limiter;
}

namespace orveldrive::syncer {

// ---- Stores, as the runner needs them ----

class BootstrapApplyBatchSink {
 public:
  virtual ~BootstrapApplyBatchSink() = default;
  // One transaction per call.
  virtual base::Error UpsertBatch(const std::vector<model::PendingApply>& rows) = 0;
};

class FileIndexReader {
 public:
  virtual ~FileIndexReader() = default;
  virtual base::Result<model::FileIndex> Get(std::string_view volumeID, std::string_view logicalPath) = 0;
};
class BootstrapIndexBatchReader {
 public:
  virtual ~BootstrapIndexBatchReader() = default;
  // The rows of the paths that have one.
  virtual base::Result<std::map<std::string, model::FileIndex>> GetByPaths(std::string_view volumeID,
                                                                           const std::vector<std::string>& paths) = 0;
};

class InitialSyncRunStore {
 public:
  virtual ~InitialSyncRunStore() = default;
  // dao::ErrNotFound when the volume has no active run.
  virtual base::Result<model::InitialSyncRun> ActiveForVolume(std::string_view volumeID) = 0;
  virtual base::Error BindGenerationIfEmpty(std::string_view runID, std::string_view generation) = 0;
  virtual base::Result<std::pair<model::InitialSyncRun, bool>> CompleteIfDrained(std::string_view runID,
                                                                                  int64_t nowMs) = 0;
  virtual base::Error Create(const model::InitialSyncRun& run) = 0;
  virtual base::Error ReplaceActiveRun(std::string_view oldRunID, const model::InitialSyncRun& replacement,
                                       int64_t nowMs) = 0;
};

class TreeScanStaging {
 public:
  virtual ~TreeScanStaging() = default;
  virtual base::Error Begin(std::string_view volumeID) = 0;
  virtual base::Error UpsertBatch(std::string_view scanID, std::string_view volumeID,
                                  const std::vector<dao::TreeScanEntry>& rows) = 0;
  virtual base::Error AddDirectoryFrontier(std::string_view scanID, const std::vector<std::string>& paths) = 0;
  virtual base::Result<std::vector<std::string>> TakeUnexpandedDirectories(std::string_view scanID, int limit) = 0;
  virtual base::Result<std::vector<dao::TreeScanEntry>> ListPage(std::string_view scanID, std::string_view after,
                                                                 int limit) = 0;
  virtual base::Error Clear(std::string_view scanID) = 0;
};

struct BootstrapConfig {
  std::string VolumeID;
  std::string DeviceID;
  int32_t PageLimit = 0;         // breadth-first page; 200 when <= 0
  int32_t PullChangesLimit = 0;  // change-feed page without a policy; 1000 when <= 0
  const runtimepolicy::Store* Policy = nullptr;
  ratelimit::Limiter* Limiter = nullptr;
  int64_t InitialSyncPriority = 0;
  std::string InitialSyncGeneration;
  TreeScanStaging* Staging = nullptr;
};

class BootstrapRunner {
 public:
  using RunCompletedHook = std::function<void(const model::InitialSyncRun&)>;
  using RunNotNeededHook = std::function<void(const std::string& volumeID, int64_t priority,
                                              const std::string& generation)>;
  using ExcludedTest = std::function<bool(std::string_view logicalPath)>;

  // index and applies may also offer BootstrapIndexBatchReader and
  // BootstrapApplyBatchSink; pages are then written in batches.
  BootstrapRunner(BootstrapConfig cfg, TreeLister* lister, PullClient* feed, PullProgressStore* progress,
                  PendingApplySink* applies, FileIndexReader* index, std::function<int64_t()> nowMs = {});

  void SetRunStore(InitialSyncRunStore* s) { runs_ = s; }
  void SetOnRunCompleted(RunCompletedHook h) { on_completed_ = std::move(h); }
  void SetOnRunNotNeeded(RunNotNeededHook h) { on_not_needed_ = std::move(h); }
  void WithExcludedPath(ExcludedTest t) { excluded_ = std::move(t); }
  void WithSyncWorkMetrics(syncwork::Tracker* t) { sync_work_ = t; }

  // ran is true only when a bootstrap was needed and finished.
  base::Result<bool> Bootstrap(const base::Context& ctx);
  // Forgets the run when it is this runner's.
  void ConsumeInitialSyncRun(const model::InitialSyncRun& run);

  const std::string& RunID() const { return run_id_; }
  int64_t Priority() const { return priority_; }

 private:
  struct PageStats {
    int64_t queued = 0, skipped = 0, lookup_ms = 0, transform_ms = 0, write_ms = 0;
  };
  base::Error AttachRun();
  base::Result<bool> NothingToBootstrap();
  base::Result<int64_t> ResolveS0(const base::Context& ctx);
  base::Error ListAndEnqueue(const base::Context& ctx, int64_t s0);
  base::Error ListBFS(const base::Context& ctx, int64_t s0);
  base::Error ListFlat(const base::Context& ctx, int64_t s0);
  base::Error ListFlatStaged(const base::Context& ctx, int64_t s0, const std::string& scanID);
  base::Result<PageStats> EnqueuePage(const base::Context& ctx, const std::vector<TreeEntry>& entries, int64_t s0);
  model::PendingApply ApplyFor(const TreeEntry& e, int64_t s0, int64_t now) const;
  base::Error CompleteRun(std::string_view errPrefix);
  // Filters an entry: false (and a log line) when it is skipped.
  bool Keep(const TreeEntry& e) const;

  BootstrapConfig cfg_;
  TreeLister* lister_;
  PullClient* feed_;
  PullProgressStore* progress_;
  PendingApplySink* applies_;
  FileIndexReader* index_;
  std::function<int64_t()> now_ms_;
  InitialSyncRunStore* runs_ = nullptr;
  RunCompletedHook on_completed_;
  RunNotNeededHook on_not_needed_;
  ExcludedTest excluded_;
  syncwork::Tracker* sync_work_ = nullptr;
  int64_t priority_;
  std::string run_id_;
};

// True when the ledger row already holds the entry: clean, and the same
// version id or the same etag (kind, size and hash are not compared).
bool TreeEntryInSync(const TreeEntry& e, const model::FileIndex& row);

}  // namespace orveldrive::syncer
