// The bootstrap runner's stores over the ledger, with every optional
// capability: the batch lookup of the file index, the batch write of
// pending applies, the initial-sync runs and the tree-scan staging.
//
// Thread safety: as the DAOs; stateless around the ledger handle.
#pragma once

#include "orvel-drive/client/core/syncer/bootstrap.h"
#include "orvel-drive/client/internal/store/dao/file_index.h"
#include "orvel-drive/client/internal/store/dao/initial_sync_run.h"
#include "orvel-drive/client/internal/store/dao/pending_apply.h"
#include "orvel-drive/client/internal/store/dao/tree_scan_staging.h"

namespace orveldrive::syncer {

// One object answers to both sink interfaces over the same DAO. BootstrapRunner is handed only a
// PendingApplySink pointer, so the batch write is reachable through the second base alone;
// dropping that base leaves the code valid but puts the runner on its row-by-row path.
class LedgerBootstrapApplies final : public PendingApplySink, public BootstrapApplyBatchSink {
 public:
  explicit LedgerBootstrapApplies(store::DB& db) : dao_(db) {}
  base::Error Upsert(const model::PendingApply& row) override { return dao_.Upsert(row); }
  base::Error UpsertBatch(const std::vector<model::PendingApply>& rows) override { return dao_.UpsertBatch(rows); }

 private:
  dao::PendingApplyDAO dao_;
};

// Pairs the single lookup with the batch one in the same way. A wrapper that implements
// FileIndexReader alone hides GetByPaths even when it forwards to this object.
class LedgerFileIndexReader final : public FileIndexReader, public BootstrapIndexBatchReader {
 public:
  explicit LedgerFileIndexReader(store::DB& db) : dao_(db) {}
  base::Result<model::FileIndex> Get(std::string_view volumeID, std::string_view logicalPath) override {
    return dao_.Get(volumeID, logicalPath);
  }
  // The result is keyed by a path string and not aligned with the order of paths, so callers look
  // entries up by key rather than by position.
  base::Result<std::map<std::string, model::FileIndex>> GetByPaths(std::string_view volumeID,
                                                                   const std::vector<std::string>& paths) override {
    return dao_.GetByPaths(volumeID, paths);
  }

 private:
  dao::FileIndexDAO dao_;
};

// Keeps the run that groups the rows queued by one initial sync. An active run without a
// generation can be bound to one, while a run of another generation is replaced: the old one ends
// as cancelled and its pending rows move to the replacement.
class LedgerInitialSyncRuns final : public InitialSyncRunStore {
 public:
  explicit LedgerInitialSyncRuns(store::DB& db) : dao_(db) {}
  base::Result<model::InitialSyncRun> ActiveForVolume(std::string_view volumeID) override {
    return dao_.ActiveForVolume(volumeID);
  }
  base::Error BindGenerationIfEmpty(std::string_view runID, std::string_view generation) override {
    return dao_.BindGenerationIfEmpty(runID, generation);
  }
  base::Result<std::pair<model::InitialSyncRun, bool>> CompleteIfDrained(std::string_view runID,
                                                                          int64_t nowMs) override {
    return dao_.CompleteIfDrained(runID, nowMs);
  }
  base::Error Create(const model::InitialSyncRun& run) override { return dao_.Create(run); }
  base::Error ReplaceActiveRun(std::string_view oldRunID, const model::InitialSyncRun& replacement,
                               int64_t nowMs) override {
    return dao_.ReplaceActiveRun(oldRunID, replacement, nowMs);
  }

 private:
  dao::InitialSyncRunDAO dao_;
};

// Holds a listing in the ledger while it is being collected. Begin takes a volume and returns no
// scan id, so the caller supplies the id that the other calls share and that Clear finally drops.
class LedgerTreeScanStaging final : public TreeScanStaging {
 public:
  explicit LedgerTreeScanStaging(store::DB& db) : dao_(db) {}
  base::Error Begin(std::string_view volumeID) override { return dao_.Begin(volumeID); }
  base::Error UpsertBatch(std::string_view scanID, std::string_view volumeID,
                          const std::vector<dao::TreeScanEntry>& rows) override {
    return dao_.UpsertBatch(scanID, volumeID, rows);
  }
  base::Error AddDirectoryFrontier(std::string_view scanID, const std::vector<std::string>& paths) override {
    return dao_.AddDirectoryFrontier(scanID, paths);
  }
  // The limit bounds one call, so a large frontier is worked off over several calls.
  base::Result<std::vector<std::string>> TakeUnexpandedDirectories(std::string_view scanID, int limit) override {
    return dao_.TakeUnexpandedDirectories(scanID, limit);
  }
  // Pages continue from a string key, not from a row offset.
  base::Result<std::vector<dao::TreeScanEntry>> ListPage(std::string_view scanID, std::string_view after,
                                                         int limit) override {
    return dao_.ListPage(scanID, after, limit);
  }
  base::Error Clear(std::string_view scanID) override { return dao_.Clear(scanID); }

 private:
  dao::TreeScanStagingDAO dao_;
};

}  // namespace orveldrive::syncer
