// The detect stage's, the recovery walk's and the reconciler's stores over
// the ledger: what the volume runner hands them. Each forwards to one DAO
// and offers every optional capability its consumer looks for. Safe for
// concurrent use as their DAOs are.
#pragma once

#include "orvel-drive/client/core/syncer/detect.h"
#include "orvel-drive/client/core/syncer/local_recovery.h"
#include "orvel-drive/client/core/syncer/reconciler.h"
#include "orvel-drive/client/internal/store/dao/file_index.h"
#include "orvel-drive/client/internal/store/dao/pending_move_source.h"
#include "orvel-drive/client/internal/store/dao/pending_scan.h"

namespace orveldrive::syncer {

// Not final, unlike the two classes below: the detect stage's test derives from it to record
// writes, then calls back into these methods. With this many bases, one override answers for each
// base that declares the same signature.
class LedgerScanQueue : public PendingScanSource,
                        public TransientCreateRenameSource,
                        public PendingScanContextBatchSink,
                        public PendingScanDescendantLookup,
                        public ScanFailureRecorder,
                        public ScanRetryRecorder,
                        public RecoveryScanQueue,
                        public ScanEnqueuer,
                        public ScanBatchEnqueuer {
 public:
  // Borrows the ledger and never closes it, so several of these stores can share one DB.
  explicit LedgerScanQueue(store::DB& db) : dao_(db) {}

  // How a consumed scan leaves the queue. For a recursive scan the stage calls this last, after
  // its children are written, so a stop in between leaves the parent to be expanded again instead
  // of losing paths.
  base::Error Delete(int64_t id) override { return dao_.Delete(id); }
  base::Result<int64_t> Enqueue(const model::PendingScan& scan) override { return dao_.Enqueue(scan); }
  // Due means the scan's time has been reached: a scan put off by 2000 ms is passed over at 1999
  // ms and taken at 2000.
  base::Result<std::vector<model::PendingScan>> ListDue(std::string_view volume_id, int64_t now_ms,
                                                        int limit) override {
    return dao_.ListDue(volume_id, now_ms, limit);
  }
  // Takes a point in time, not a delay. It serves deferrals that are no failure, such as a busy
  // path lock: the scan moves 3000 ms on and its retry_count stays 0.
  base::Error Reschedule(int64_t id, int64_t scan_after_ms) override { return dao_.Reschedule(id, scan_after_ms); }
  base::Result<std::vector<model::PendingScan>> ListVanishedCreateRenameCandidates(std::string_view volume_id,
                                                                                   int64_t now_ms,
                                                                                   int limit) override {
    return dao_.ListVanishedCreateRenameCandidates(volume_id, now_ms, limit);
  }
  base::Result<int> DeleteUnchangedCreateRenameCandidates(const std::vector<model::PendingScan>& snapshots,
                                                          const std::vector<int64_t>& ids) override {
    return dao_.DeleteUnchangedCreateRenameCandidates(snapshots, ids);
  }
  // The stage splits an expansion before calling this: 100 entries arrive as writes of 32, 32, 32
  // and 4.
  base::Error EnqueueBatchContext(const base::Context& ctx, const std::vector<model::PendingScan>& scans) override {
    return dao_.EnqueueBatchContext(ctx, scans);
  }
  // Tells whether a created folder's content was already noticed. With a scan of seen/a queued,
  // the folder seen is not expanded; with nothing queued below it, each entry gets a scan of its
  // own.
  base::Result<bool> HasPendingDescendantSince(std::string_view volume_id, std::string_view local_path,
                                               int64_t since_ms) override {
    return dao_.HasPendingDescendantSince(volume_id, local_path, since_ms);
  }
  // Ends the retries: at the eighth failure the row stays, with status error and the reason in its
  // error column. The whole scan is passed, not just its id, so that the row can be compared with
  // what the stage read.
  base::Result<bool> FailUnchanged(const model::PendingScan& scan, std::string_view logical_path,
                                   std::string_view reason, std::string_view fingerprint, int64_t now_ms) override {
    return dao_.FailUnchanged(scan, logical_path, reason, fingerprint, now_ms);
  }
  // Counts a failure, unlike Reschedule. The stage works out the time: 2 s after the first
  // failure, doubling to 32 s, then 60 s.
  base::Error RetryUnchanged(const model::PendingScan& scan, int64_t next_scan_at_ms) override {
    return dao_.RetryUnchanged(scan, next_scan_at_ms);
  }

  base::Result<int> CountPendingByVolume(std::string_view volume_id) override {
    return dao_.CountPendingByVolume(volume_id);
  }
  base::Error EnqueueBatch(const std::vector<model::PendingScan>& scans) override { return dao_.EnqueueBatch(scans); }

 private:
  dao::PendingScanDAO dao_;
};

// A vanished path is first held as a possible move source; only when its window closes unpaired
// does it turn into a delete.
class LedgerMoveExpiry final : public ExpiredMoveSourceStore, public MoveSourceWindowKeeper {
 public:
  explicit LedgerMoveExpiry(store::DB& db) : dao_(db) {}

  base::Error Delete(const model::PendingMoveSource& source) override { return dao_.Delete(source); }
  base::Result<bool> ExpireImplicitDirectory(const model::PendingMoveSource& source) override {
    return dao_.ExpireImplicitDirectory(source);
  }
  // Source and delete intent go down in one call, so the stage has no gap of its own between
  // ending the hold and queuing the delete.
  base::Result<bool> ExpireToDelete(const model::PendingMoveSource& source,
                                    const model::PendingUpload& del) override {
    return dao_.ExpireToDelete(source, del);
  }
  base::Result<std::vector<model::PendingMoveSource>> ListExpired(std::string_view volume_id, int64_t now_ms,
                                                                  int limit) override {
    return dao_.ListExpired(volume_id, now_ms, limit);
  }
  // Keeps a slow queue from turning moves into deletes: entries of a renamed folder scanned one
  // per batch, four seconds apart, outlast the window yet still pair.
  base::Result<int64_t> HoldForWaitingScans(std::string_view volume_id, int64_t now_ms, int64_t until_ms) override {
    return dao_.HoldForWaitingScans(volume_id, now_ms, until_ms);
  }

 private:
  dao::PendingMoveSourceDAO dao_;
};

// Offers lookups only; nothing can be written to the index through it.
class LedgerLocalIndex final : public RecoveryIndex, public FileIndexLister, public LocalPathBatchIndexLookup {
 public:
  explicit LedgerLocalIndex(store::DB& db) : dao_(db) {}

  // Read the result by key: a map keeps neither the order of local_paths nor duplicates.
  base::Result<std::map<std::string, model::FileIndex>> GetByLocalPaths(
      std::string_view volume_id, const std::vector<std::string>& local_paths) override {
    return dao_.GetByLocalPaths(volume_id, local_paths);
  }
  // The cursor is a path, not an offset, so rows removed between pages do not make the next page
  // skip any.
  base::Result<std::vector<std::string>> ListLocalPathsPageUnderRoot(std::string_view volume_id,
                                                                     std::string_view root, std::string_view after,
                                                                     int limit) override {
    return dao_.ListLocalPathsPageUnderRoot(volume_id, root, after, limit);
  }
  // Holds the whole volume's paths in memory at once, where the paged listing is bounded by limit.
  base::Result<std::vector<std::string>> ListLocalPathsByVolume(std::string_view volume_id) override {
    return dao_.ListLocalPathsByVolume(volume_id);
  }

 private:
  dao::FileIndexDAO dao_;
};

}  // namespace orveldrive::syncer
