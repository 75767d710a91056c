// PendingUploadDAO: the uplink intents of every volume, one row per logical
// path that the local side changed and the server has not yet confirmed
// (table pending_uploads).
//
// Rows are created by the detector and the rename pairing, taken oldest
// first by the upload stage, parked in "file_too_large" or "error", and
// removed once committed, overtaken by a remote change or stale. The
// ledger's triggers mirror every change into the history and failure lists
// and the per-volume queue counters in the same transaction; nothing here
// writes those itself, except the history of a discarded intent.
//
// Races between the detector, the upload stage, the applier and the manual
// retry are settled by three means: the op id (a new one for every changed
// intent, so writes by an old op id change nothing), compare-and-set on
// updated_at, and the receipt marker, which shields a written but not yet
// confirmed upload from being replaced. A lost compare-and-set is reported
// as false or as "nothing written", never as an error.
//
// It holds only the ledger handle; it is safe for concurrent use. Point reads
// run on the writer connection and see every committed change; ListByVolume
// and ListDue read the read pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/internal/model/model.h"
#include "orvel-drive/client/internal/store/db.h"

namespace orveldrive::dao {

// Upload intent vocabulary.
inline constexpr std::string_view kUploadOpUpsert = "upsert";
inline constexpr std::string_view kUploadOpDelete = "delete";
inline constexpr std::string_view kUploadOpMove = "move";
inline constexpr std::string_view kUploadStateDirty = "dirty";
inline constexpr std::string_view kUploadStateDeletedLocal = "deleted_local";
inline constexpr std::string_view kUploadStateFileTooLarge = "file_too_large";
inline constexpr std::string_view kUploadStateError = "error";
// upload_fingerprint of an object that was written while the server's
// receipt is still to be fetched again.
inline constexpr std::string_view kUploadReceiptEtagPending = "receipt_etag_pending";

class PendingUploadDAO {
 public:
  explicit PendingUploadDAO(store::DB& db) : db_(&db) {}

  // Inserts the intent, or merges it into the intent of the same path: a
  // repeated detection of the same change keeps the stored identity, retry
  // schedule and a parked "error"; a different change becomes a new task
  // that keeps the queue position and the earlier upsert time. A row
  // carrying the receipt marker and not in "error" is left alone (no error).
  base::Error Upsert(const model::PendingUpload& row) const;
  // ErrNotFound (unwrapped) when absent.
  base::Result<model::PendingUpload> Get(std::string_view opID) const;
  base::Result<bool> Exists(std::string_view opID) const;

  // Every row of the volume in any state, oldest first.
  base::Result<std::vector<model::PendingUpload>> ListByVolume(std::string_view volumeID) const;
  // The rows that are due at nowMs (not parked, next retry empty or
  // reached), oldest first, at most limit (0 or less: none).
  base::Result<std::vector<model::PendingUpload>> ListDue(std::string_view volumeID, int64_t nowMs,
                                                          int limit) const;

  // Across all volumes: "file_too_large" rows whose stored size is at most
  // maxSize become "dirty" again. Returns the number of rows changed; a
  // limit of 0 or less changes nothing.
  base::Result<int64_t> ReactivateFileTooLarge(int64_t maxSize, int64_t nowMs) const;

  // Compare-and-set by op id: true when exactly one row changed.
  base::Result<bool> UpdateValidation(std::string_view opID, std::string_view state,
                                      const std::optional<std::string>& localHash, int64_t size, int64_t mtimeNS,
                                      int64_t nowMs) const;
  // Only on a "move" row.
  base::Result<bool> UpdateMoveValidation(std::string_view opID, const std::optional<std::string>& moveFollowup,
                                          const std::optional<std::string>& localPlatformFileID,
                                          const std::optional<std::string>& localHash, int64_t size,
                                          int64_t mtimeNS, int64_t nowMs) const;
  // Only on an "upsert" row.
  base::Result<bool> MarkUploadReceiptPending(std::string_view opID, std::string_view marker,
                                              std::string_view remoteVersionID, int64_t nowMs) const;
  // Counts one more retry; a missing row is not an error.
  base::Error MarkRetry(std::string_view opID, std::string_view state, int64_t nextRetryAt,
                        std::string_view errorText, int64_t nowMs) const;
  // Moves next_retry_at of the row only while it is still the snapshot (op
  // id, state, retry count, updated_at and next retry time); a changed row
  // is left alone without an error. Bounded by a 2-second deadline.
  base::Error DeferUnchanged(const model::PendingUpload& snapshot, int64_t nextRetryAt) const;

  // Discards (history closed first, then the row), each in one transaction;
  // no matching row is not an error.
  base::Error Delete(std::string_view opID) const;
  base::Error DeleteByLogicalPath(std::string_view volumeID, std::string_view logicalPath) const;
  // Only an "upsert" without the receipt marker.
  base::Error DeleteUpsertByLogicalPath(std::string_view volumeID, std::string_view logicalPath) const;
  // The same, only when no attempt of it can have reached the store: made
  // at or after createdSinceMs, in the place of no upsert queued before
  // then, and never retried. Any other is left to the upload stage, which
  // asks the store whether the attempt landed.
  base::Error DeleteUnattemptedUpsertByLogicalPath(std::string_view volumeID, std::string_view logicalPath,
                                                   int64_t createdSinceMs) const;
  // Whether the path has an "upsert" without the receipt marker that an
  // attempt may have taken to the store: made before createdSinceMs or in
  // the place of an upsert queued before then, or retried.
  base::Result<bool> HasAttemptedUpsert(std::string_view volumeID, std::string_view logicalPath,
                                        int64_t createdSinceMs) const;
  // Records the terminal ("failed") history of the intent and discards it,
  // in one transaction; false (nothing written) when the intent is gone.
  base::Result<bool> DiscardWithHistory(std::string_view opID, const model::SyncHistory& history) const;

  // Path tests, exact case, prefix compared character by character.
  // Any intent strictly below logicalPath updated at or after sinceMs.
  base::Result<bool> HasDescendantLogicalPathSince(std::string_view volumeID, std::string_view logicalPath,
                                                   int64_t sinceMs) const;
  // An "upsert" in any state at exactly this path.
  base::Result<bool> HasUpsertAt(std::string_view volumeID, std::string_view logicalPath) const;
  // An "upsert" at exactly this path that may stand in the store: one with
  // the receipt marker, or one HasAttemptedUpsert counts.
  base::Result<bool> HasUpsertThatMayHaveLanded(std::string_view volumeID, std::string_view logicalPath,
                                                int64_t createdSinceMs) const;
  // A "move" not in "error" from exactly this path; with an identity, only
  // a move of the entry that has it (or of one recorded without any).
  base::Result<bool> HasMoveFrom(std::string_view volumeID, std::string_view fromLogicalPath,
                                 std::string_view platformFileID = {}) const;
  // A "move" of this kind to exactly this path that is to be sent (in
  // neither "error" nor "file_too_large").
  base::Result<bool> HasMoveTo(std::string_view volumeID, std::string_view logicalPath, std::string_view kind) const;
  // The target of the "move" not in "error" from exactly this path; with
  // an identity, of the entry that has it (or of one recorded without any).
  base::Result<std::optional<std::string>> MoveTargetFrom(std::string_view volumeID, std::string_view fromLogicalPath,
                                                          std::string_view platformFileID = {}) const;
  // A "move" in any state from this path or below it.
  base::Result<bool> HasMoveFromAtOrBelow(std::string_view volumeID, std::string_view logicalPath) const;

 private:
  base::Error DiscardOwnTx(std::string_view condition, const std::vector<std::string>& keys) const;
  store::DB* db_;
};
inline PendingUploadDAO NewPendingUploadDAO(store::DB& db) { return PendingUploadDAO(db); }

// Inside the caller's transaction: discards the intent of the path. A move
// into the path becomes the delete of its source instead (see below), since
// the source is gone here whatever happens to the target.
base::Error DeletePendingUploadByPathTx(store::Tx& tx, std::string_view volumeID, std::string_view logicalPath);
// As DeletePendingUploadByPathTx, once a remote delete of the path is
// followed here, except that a create's upsert the upload stage still runs
// stays: a cut-off write of it may land at the path, free now, after the
// delete. The upload stage deletes that write when it finds it, and drops
// the upsert once no such write can land.
base::Error DeletePendingUploadAfterRemoteDeleteTx(store::Tx& tx, std::string_view volumeID,
                                                   std::string_view logicalPath);
// Inside the caller's transaction: the move intent opID from fromLogicalPath
// becomes the delete of its source under fresh ids (the earlier upsert time
// of its target stays behind), and the source's ledger row (the one of
// platformFileID) is marked deleted here. False, with
// nothing changed, when another intent stands at the source's path; false
// after the ledger mark when the move is gone (the caller rolls back).
base::Result<bool> MoveIntentToSourceDeleteTx(store::Tx& tx, std::string_view opID, std::string_view volumeID,
                                              std::string_view fromLogicalPath,
                                              const std::optional<std::string>& platformFileID, int64_t nowMs);
// The upsert that takes a move's place at its target when the move will
// not go: fresh op ids, the move's guard of the target, its local look and
// the earlier upsert time it kept of the target, made at now.
base::Result<model::PendingUpload> MoveTargetUpsert(const model::PendingUpload& move, int64_t now);
// Inside the caller's transaction: discards the intent of the path only while
// its op id and updated_at are still the given ones.
base::Error DeletePendingUploadSnapshotTx(store::Tx& tx, std::string_view volumeID, std::string_view logicalPath,
                                          std::string_view opID, int64_t updatedAt);

// The discard step of every removal of intents: closes the active history of
// the rows matching condition (a WHERE clause over pending_uploads whose
// parameters are args), then deletes them. Returns the raw database error.
base::Result<int64_t> DiscardPendingUploadsTx(store::Tx& tx, std::string_view condition, store::Args args);

// The 28 columns of pending_uploads in table order, and the row scan.
extern const char* const kPendingUploadColumns;
model::PendingUpload ScanPendingUpload(const store::Stmt& st, int first = 0);
// Binds the 28 values of row to parameters 1..28 in column order.
base::Error BindPendingUpload(store::Stmt& st, const model::PendingUpload& row);

}  // namespace orveldrive::dao
