// The upload stage's queue, sinks and path mapper over the ledger and the
// volume's path mapper: what the volume runner hands the stage. Each
// forwards to one ledger DAO and offers every optional capability the stage
// looks for. Safe for concurrent use as their DAOs are.
#pragma once

#include <memory>

#include "orvel-drive/client/core/pathmap/pathmap.h"
#include "orvel-drive/client/core/syncer/upload.h"
#include "orvel-drive/client/internal/store/dao/history_writer.h"
#include "orvel-drive/client/internal/store/dao/pending_upload.h"
#include "orvel-drive/client/internal/store/dao/sync_failure.h"
#include "orvel-drive/client/internal/store/dao/sync_history.h"

namespace orveldrive::syncer {

// Serves eight interfaces from one PendingUploadDAO, so an intent that ListDue returns is retried,
// validated, deferred or discarded through the same DAO. The class adds no checks, locking or
// clock of its own: arguments go through as given, and errors and results come back unchanged.
class LedgerUploadQueue final : public UploadQueueSource,
                                public UploadGetter,
                                public UploadDeferrer,
                                public UploadExistence,
                                public MoveSourceLookup,
                                public MoveValidationUpdater,
                                public UploadReceiptMarker,
                                public TerminalHistoryDiscarder {
 public:
  explicit LedgerUploadQueue(store::DB& db) : dao_(db) {}

  base::Error Delete(std::string_view op_id) override { return dao_.Delete(op_id); }
  // The caller supplies the time, so one now_ms can serve a whole round of the stage.
  base::Result<std::vector<model::PendingUpload>> ListDue(std::string_view volume_id, int64_t now_ms,
                                                          int limit) override {
    return dao_.ListDue(volume_id, now_ms, limit);
  }
  // next_retry_at_ms and now_ms have the same type and unit; swapped, they would still compile.
  // The same holds for state and err_msg.
  base::Error MarkRetry(std::string_view op_id, std::string_view state, int64_t next_retry_at_ms,
                        std::string_view err_msg, int64_t now_ms) override {
    return dao_.MarkRetry(op_id, state, next_retry_at_ms, err_msg, now_ms);
  }
  // Mind the units of the three integers at the end: mtime_ns is in nanoseconds and now_ms in
  // milliseconds, so one second is 1'000'000'000 in the first and 1'000 in the second. An absent
  // local_hash is passed on as absent, not as an empty string.
  base::Result<bool> UpdateValidation(std::string_view op_id, std::string_view state,
                                      const std::optional<std::string>& local_hash, int64_t size, int64_t mtime_ns,
                                      int64_t now_ms) override {
    return dao_.UpdateValidation(op_id, state, local_hash, size, mtime_ns, now_ms);
  }
  base::Result<model::PendingUpload> Get(std::string_view op_id) override { return dao_.Get(op_id); }
  // Takes the whole intent and not just its op_id, so the DAO gets the row as the caller read it.
  base::Error DeferUnchanged(const model::PendingUpload& intent, int64_t next_retry_at) override {
    return dao_.DeferUnchanged(intent, next_retry_at);
  }
  // A failed lookup is an error and not false; check ok() before reading the answer.
  base::Result<bool> Exists(std::string_view op_id) override { return dao_.Exists(op_id); }
  base::Result<bool> HasMoveFromAtOrBelow(std::string_view volume_id, std::string_view logical_path) override {
    return dao_.HasMoveFromAtOrBelow(volume_id, logical_path);
  }
  // followup, local_platform_file_id and local_hash are three optional strings in a row, so the
  // compiler does not notice a wrong order. Each may be absent on its own.
  base::Result<bool> UpdateMoveValidation(std::string_view op_id, const std::optional<std::string>& followup,
                                          const std::optional<std::string>& local_platform_file_id,
                                          const std::optional<std::string>& local_hash, int64_t size,
                                          int64_t mtime_ns, int64_t now_ms) override {
    return dao_.UpdateMoveValidation(op_id, followup, local_platform_file_id, local_hash, size, mtime_ns, now_ms);
  }
  // The bool and the error are separate outcomes: a call can succeed and still return false, so a
  // caller has to look at both.
  base::Result<bool> MarkUploadReceiptPending(std::string_view op_id, std::string_view marker,
                                              std::string_view version_id, int64_t now_ms) override {
    return dao_.MarkUploadReceiptPending(op_id, marker, version_id, now_ms);
  }
  // The history row travels with the op_id in one call to the pending upload DAO. It does not pass
  // through a SyncHistorySink, so BufferedHistorySink is not involved here.
  base::Result<bool> DiscardWithHistory(std::string_view op_id, const model::SyncHistory& history) override {
    return dao_.DiscardWithHistory(op_id, history);
  }

 private:
  dao::PendingUploadDAO dao_;
};

// The process's buffered history writer.
class BufferedHistorySink final : public SyncHistorySink, public HistoryActiveDiscarder, public HistoryTaskDeleter {
 public:
  // The writer must not be null: the methods below use it without a check.
  explicit BufferedHistorySink(std::shared_ptr<dao::BufferedSyncHistoryWriter> writer) : writer_(std::move(writer)) {}
  base::Error Upsert(const model::SyncHistory& row) override { return writer_->Upsert(row); }
  // Discards and deletes go to the same writer as Upsert, so they reach the object that was given
  // the task's earlier rows.
  base::Error DiscardActiveByTask(std::string_view task_id) override { return writer_->DiscardActiveByTask(task_id); }
  base::Error DeleteByTask(std::string_view task_id) override { return writer_->DeleteByTask(task_id); }

 private:
  // Shared ownership keeps the writer alive as long as this sink, even after its other holders let
  // go.
  std::shared_ptr<dao::BufferedSyncHistoryWriter> writer_;
};

// The history table itself, where no writer is wired.
class LedgerHistorySink final : public SyncHistorySink, public HistoryActiveDiscarder, public HistoryTaskDeleter {
 public:
  // Implements the same three interfaces as BufferedHistorySink, so either one can be handed to
  // the stage.
  explicit LedgerHistorySink(store::DB& db) : dao_(db) {}
  base::Error Upsert(const model::SyncHistory& row) override { return dao_.Upsert(row); }
  base::Error DiscardActiveByTask(std::string_view task_id) override { return dao_.DiscardActiveByTask(task_id); }
  base::Error DeleteByTask(std::string_view task_id) override { return dao_.DeleteByTask(task_id); }

 private:
  dao::SyncHistoryDAO dao_;
};

// Writes, clears and updates failure rows through one SyncFailureDAO. Rows are addressed either by
// task_id or by volume and logical path, and the methods pass these keys on unchanged.
class LedgerFailureSink final : public SyncFailureSink, public SyncFailureRetryUpdater {
 public:
  explicit LedgerFailureSink(store::DB& db) : dao_(db) {}
  // Takes a full row, of the type that FailureFromHistory builds.
  base::Error UpsertFailed(const model::SyncFailure& row) override { return dao_.UpsertFailed(row); }
  base::Error DeleteByTask(std::string_view task_id) override { return dao_.DeleteByTask(task_id); }
  base::Error DeleteUploadFailuresByPath(std::string_view volume_id, std::string_view logical_path) override {
    return dao_.DeleteUploadFailuresByPath(volume_id, logical_path);
  }
  // Covers a whole subtree, whereas DeleteUploadFailuresByPath is given a single path; the two are
  // separate DAO calls.
  base::Error DeleteObsoleteUploadFailuresAtOrBelow(std::string_view volume_id,
                                                    std::string_view logical_path) override {
    return dao_.DeleteObsoleteUploadFailuresAtOrBelow(volume_id, logical_path);
  }
  base::Error DeleteConflictByPath(std::string_view volume_id, std::string_view logical_path) override {
    return dao_.DeleteConflictByPath(volume_id, logical_path);
  }
  // code and message are the same pair of values as in FailureText. Both are string views, so keep
  // them in this order.
  base::Error UpdateRetryingFailed(std::string_view task_id, std::string_view code, std::string_view message,
                                   int64_t now_ms) override {
    return dao_.UpdateRetryingFailed(task_id, code, message, now_ms);
  }

 private:
  dao::SyncFailureDAO dao_;
};

// The volume's path mapper, with its root. With names, local paths keep the
// names that entries have on disk (a user's name that the mapping escapes).
class MapperUploadPaths final : public UploadPathMapper, public UploadRootProvider {
 public:
  // Both arguments are taken by value and moved in, so this object has a Mapper and LocalNames of
  // its own. Without names, ToLocal still calls ToLocalKeepingNames, with a default-constructed
  // LocalNames.
  explicit MapperUploadPaths(pathmap::Mapper mapper, pathmap::LocalNames names = {})
      : mapper_(std::move(mapper)), names_(std::move(names)) {}
  std::string ToLocal(std::string_view logical_path) const override {
    return mapper_.ToLocalKeepingNames(logical_path, names_);
  }
  // Comes from the same mapper as ToLocal, so the root and the mapped paths belong together.
  std::string Root() const override { return mapper_.Root(); }

 private:
  pathmap::Mapper mapper_;
  pathmap::LocalNames names_;
};

}  // namespace orveldrive::syncer
