// PendingApplyDAO: the downlink work queue of the ledger and its journals.
//
// The queue holds at most one row per (volume, logical path): the newest
// remote state of that path that still has to reach the local tree. Every
// producer builds the apply id as "pull:" + volume id + ":" + logical path,
// so the apply id and the (volume, path) pair name the same row. Rows with
// seq 0 are evidence rows of the consistency audit and repair rows of the
// ancestor repair; they sort first and any change-feed state replaces them.
//
// Terms used throughout:
//   - a row is current for seq S when it exists, its seq is S and its
//     superseded_by_seq (the supersession fence) is at most S;
//   - the effective seq of a row is its seq, or for a row with seq 0 its
//     audit_observed_seq (0 when NULL).
//
// Besides the queue rows, the same type owns the ancestor-repair journal
// (repair rows, their authority and the one-shot resume marks) and the
// directory/file conversion journal (conversion records with their ledger
// snapshot, and the directory-over-file backups).
//
// Compare-and-set writes that lose their race report false ("not applied")
// rather than an error. Queue counters and history rows follow every change
// through the ledger's triggers in the same transaction.
//
// The type is a stateless value around the ledger handle; copies may be used
// from any number of threads at once. Writes go through the single writer
// connection; the operations take no lock of their own (callers serialise
// work on a path with the path locker).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/internal/model/model.h"
#include "orvel-drive/client/internal/store/db.h"

namespace orveldrive::dao {

// One file-over-directory conversion record.
struct DirectoryConversion {
  std::string VolumeID;
  std::string LogicalPath;
  std::string BackupPath;
  std::string DirectoryID;
  int64_t Baseline = 0;
  std::string ApplyID;
  std::string FileID;
  std::string FileHash;
  std::string FileVersion;
  std::string FileEtag;
  int64_t ApplySeq = 0;
  int64_t ApplyCreatedAt = 0;
  int64_t FileSize = 0;
  friend bool operator==(const DirectoryConversion&, const DirectoryConversion&) = default;
};

// The backup a directory-over-file apply made of the local file.
struct DirectoryBackupInfo {
  std::string BackupPath;
  std::string UploadOpID;
  int64_t UploadUpdatedAt = 0;
};

// The statement that removes an applied row (?1 apply id, ?2 seq) and
// nothing that replaced it.
inline constexpr const char* kDeleteAppliedPendingApplySQL =
    "DELETE FROM pending_applies WHERE apply_id = ? AND seq = ?";

class PendingApplyDAO {
 public:
  explicit PendingApplyDAO(store::DB& db) : db_(&db) {}

  // ---- Queue rows ----

  // Seq-guarded upsert: a stored row of the apply id is replaced only by a
  // strictly greater seq (fence reset to 0, created_at kept); an equal or
  // lower seq changes nothing and is no error.
  base::Error Upsert(const model::PendingApply& row) const;
  // Inserts unless a row of the apply id or of the (volume, path) exists.
  base::Result<bool> InsertIfAbsent(const model::PendingApply& row) const;
  // The seq-guarded upsert of every row in list order, in one transaction.
  base::Error UpsertBatch(const std::vector<model::PendingApply>& rows) const;
  // Writer. ErrNotFound when absent.
  base::Result<model::PendingApply> Get(std::string_view applyID) const;
  // Every row of the volume, in seq order, from the read pool.
  base::Result<std::vector<model::PendingApply>> ListByVolume(std::string_view volumeID) const;
  // Whether the volume has any row, in any state.
  base::Result<bool> HasPendingByVolume(std::string_view volumeID) const;
  // Whether the volume has a row that is still worked on: any state but a
  // parked "error", which waits for a manual retry or a newer change.
  base::Result<bool> HasActiveByVolume(std::string_view volumeID) const;
  // True when the row is current for seq; false when absent.
  base::Result<bool> IsCurrent(std::string_view applyID, int64_t seq) const;
  // Raises the fence of the path's rows with a seq below replacementSeq.
  base::Error FenceSuperseded(std::string_view volumeID, std::string_view logicalPath, int64_t replacementSeq) const;
  // Lifts the fence of the path's rows only where it equals replacementSeq.
  base::Error ClearSupersededFence(std::string_view volumeID, std::string_view logicalPath,
                                   int64_t replacementSeq) const;
  // A row at exactly this path that is not in "error".
  base::Result<bool> HasRetryable(std::string_view volumeID, std::string_view logicalPath) const;
  // A row not in "error" at the path or below it ("a" covers "a/b", not "ab").
  base::Result<bool> HasRetryableAtOrBelow(std::string_view volumeID, std::string_view logicalPath) const;
  // A row in any state at the path, below it or at a folder above it, or one
  // that moves something away from any of these: a remote change that still
  // has to reach the path's local copy. Rows reported by ownReporter (this
  // device's own changes, which wait for its queued uploads instead) are
  // left out when it is not empty.
  base::Result<bool> HasUnappliedTouching(std::string_view volumeID, std::string_view logicalPath,
                                          std::string_view ownReporter = {}) const;
  // The same for rows not in "error".
  base::Result<bool> HasRetryableTouching(std::string_view volumeID, std::string_view logicalPath,
                                          std::string_view ownReporter = {}) const;
  // Rows not in "error" whose retry time is unset or at most nowMs, in seq
  // order, at most limit (at least 1).
  base::Result<std::vector<model::PendingApply>> ListDue(std::string_view volumeID, int64_t nowMs, int limit) const;
  // Due rows with seq >= afterSeq that need no download: deletes, directory
  // upserts and restores, and file upserts/restores whose version is already
  // the clean version of the file index.
  // Rows of the feed before beforeSeq that failed and wait for their next
  // attempt (not parked in "error"), in seq order. The scan is bounded by
  // the seq range, not by the volume's whole queue.
  base::Result<std::vector<model::PendingApply>> ListWaitingForRetry(std::string_view volumeID, int64_t nowMs,
                                                                     int64_t beforeSeq, int limit) const;
  base::Result<std::vector<model::PendingApply>> ListLocalOnlyDueAfter(std::string_view volumeID, int64_t nowMs,
                                                                       int64_t afterSeq, int limit) const;
  // State "deferred", retry time and error cleared; retry count unchanged.
  base::Error MarkDeferred(std::string_view applyID, int64_t nowMs) const;
  // retry_count + 1 and the given state, retry time and error text.
  base::Error MarkRetry(std::string_view applyID, std::string_view state, std::optional<int64_t> nextRetryAt,
                        std::string_view errorText, int64_t nowMs) const;
  // Discards the row's active history and deletes the row, in one
  // transaction. An unknown apply id succeeds.
  base::Error Delete(std::string_view applyID) const;
  // Deletes the row only while it is the change applied (seq): a newer
  // change that took its place meanwhile stays queued.
  base::Error DeleteApplied(std::string_view applyID, int64_t seq) const;
  base::Error DeleteApplied(const model::PendingApply& row) const { return DeleteApplied(row.ApplyID, row.Seq); }
  // Deletes the rows at root and below it; history is not touched.
  base::Result<int64_t> DeleteAtOrBelow(std::string_view volumeID, std::string_view logicalRoot) const;

  // ---- Ancestor repair ----
  //
  // A failed row whose ancestor exists locally as a file gets a repair row
  // (seq 0, a directory upsert at the ancestor) with an authority row naming
  // the failed child version that justifies it. Once the directory is in
  // place, the failed rows below it are resumed, each version at most once.

  // In one transaction under ctx: when the child row is still that version
  // and current and no newer non-directory index row sits at the parent's
  // path, inserts the repair row (unless one exists for its id or path) and
  // its authority. False, writing nothing, otherwise.
  base::Result<bool> EnqueueAncestorRepair(const base::Context& ctx, const model::PendingApply& child,
                                           const model::PendingApply& parent) const;
  // The child path that justified a repair row; empty when none. Read pool.
  base::Result<std::string> AncestorRepairSource(std::string_view applyID) const;
  // Whether a seq-0 row may still act: its authority child (if any) is still
  // that current version with no newer file indexed at the row's own path,
  // and it is no audit evidence row that a newer index state made stale.
  base::Result<bool> ValidateAncestorAuthority(const model::PendingApply& row) const;
  // Rows in "error" strictly below directory, in path order, at most limit.
  base::Result<std::vector<model::PendingApply>> FailedUnderDirectory(const base::Context& ctx,
                                                                      std::string_view volumeID,
                                                                      std::string_view directory, int limit) const;
  // The file id recorded for a directory repaired at or after failedAtMs;
  // empty when none.
  base::Result<std::string> RepairedDirectory(const base::Context& ctx, std::string_view volumeID,
                                              std::string_view logicalPath, int64_t failedAtMs) const;
  // Puts a failed row back to "pending" once per version (apply id, seq,
  // created_at) when it is unchanged (updated_at included) and current; its
  // history is queued again and its failure marked "retrying". False,
  // writing nothing, otherwise.
  base::Result<bool> ResumeAfterAncestorRepair(const base::Context& ctx, const model::PendingApply& row,
                                               int64_t nowMs) const;
  // The volume's pull cursor (last_synced_seq); 0 without a progress row.
  base::Result<int64_t> AuditBaseline(const base::Context& ctx, std::string_view volumeID) const;
  // Inserts an audit evidence row observed at baseline unless a row of its
  // id or path exists.
  base::Result<bool> InsertAuditIfAbsent(const model::PendingApply& row, int64_t baseline) const;

  // ---- Directory/file conversion journal ----
  // (Inside this class the record type is spelled dao::DirectoryConversion,
  // since one member carries the same name.)
  //
  // File over directory: the record of a conversion and a snapshot of the
  // ledger rows under the directory survive a crash and a replacement of the
  // apply row; only a finished recovery removes them. Directory over file:
  // the backup row of the local file lives as long as its apply row.

  // In one transaction under ctx: checks that the conversion still rests on
  // current facts (each failed check is its own message under the wrapper
  // and writes nothing), records it and snapshots the rows under the path.
  base::Error PrepareDirectoryConversion(const base::Context& ctx, const model::PendingApply& apply,
                                         const dao::DirectoryConversion& conversion) const;
  // Deletes the snapshotted rows that are unchanged since the snapshot, in
  // transactions of at most 100 snapshot rows, until none is left.
  base::Error CleanupDirectoryConversion(const base::Context& ctx, const dao::DirectoryConversion& conversion) const;
  // Drops the record (and what is left of its snapshot) when its directory
  // id is the given one.
  base::Error FinishDirectoryConversion(const base::Context& ctx, const dao::DirectoryConversion& conversion) const;
  // Every record of the volume, in no particular order.
  base::Result<std::vector<dao::DirectoryConversion>> DirectoryConversions(const base::Context& ctx,
                                                                      std::string_view volumeID) const;
  // ErrNotFound when none.
  base::Result<dao::DirectoryConversion> DirectoryConversion(const base::Context& ctx, std::string_view volumeID,
                                                           std::string_view logicalPath) const;
  // The backup an attempt of the apply made at a seq at most `seq`; empty
  // values when none.
  base::Result<DirectoryBackupInfo> DirectoryBackup(std::string_view applyID, int64_t seq) const;
  // Inserts audit evidence (observed at baseline) that the ledger kind of a
  // path differs from the remote one, only while the observed index row and
  // the pull cursor are unchanged and no row of its id or path exists.
  base::Result<bool> InsertAuditTypeMismatch(const base::Context& ctx, const model::PendingApply& row,
                                             const model::FileIndex& observed, int64_t baseline) const;
  // Drops a failed file apply that a local directory blocks, with its clean
  // file index row and its failure and unfinished history, when the row and
  // the pull cursor are unchanged since the audit read them.
  base::Result<bool> RetireFileDirectoryConflict(const base::Context& ctx, const model::PendingApply& apply,
                                                 int64_t baseline) const;
  // One more attempt for such a failed apply while the cursor still equals
  // baseline (the once-per-version resume of the ancestor repair).
  base::Result<bool> ResumeFileDirectory(const base::Context& ctx, const model::PendingApply& apply,
                                         int64_t baseline, int64_t nowMs) const;

  store::DB& db() const { return *db_; }

 private:
  base::Result<bool> Touching(std::string_view volumeID, std::string_view logicalPath, bool retryable_only,
                              std::string_view ownReporter) const;

  store::DB* db_;
};

namespace detail {

// The 21 stored columns of pending_applies in the order every statement
// reads and writes them.
extern const char* const kPendingApplyColumns;
// Reads those 21 columns starting at column `first`.
model::PendingApply ScanPendingApply(const store::Stmt& st, int first = 0);
// Binds the 21 values to parameters first..first+20.
base::Error BindPendingApply(store::Stmt& st, const model::PendingApply& row, int first = 1);
// The seq-guarded upsert statement (21 parameters).
extern const char* const kPendingApplyUpsertSQL;
// Inserts the 21 columns and audit_observed_seq (?22), doing nothing on any
// conflict.
extern const char* const kPendingApplyInsertObservedSQL;
// The fence statement: ?1 volume, ?2 path, ?3 replacement seq.
extern const char* const kPendingApplyFenceSQL;
// The history task id of one version of an apply row:
// "apply:" + apply id + ":" + seq + ":" + created_at.
std::string ApplyHistoryTaskID(std::string_view applyID, int64_t seq, int64_t createdAt);

}  // namespace detail

// Inside the caller's transaction: the volume's rows at logicalRoot and
// below it that were last written before beforeMs; history is not touched.
base::Result<int64_t> DeletePendingAppliesAtOrBelowBeforeTx(store::Tx& tx, std::string_view volumeID,
                                                            std::string_view logicalRoot, int64_t beforeMs);

}  // namespace orveldrive::dao
