// PendingScanDAO: the durable queue of local paths that the detector still
// has to look at (table pending_scans), and the life of a scan that keeps
// failing (parked in status "error" until its file changes, the user
// retries it or the row is deleted).
//
// One row per (volume, local path, recursive flag); everything that arrives
// for the same key merges into that row (masks joined, due time following
// the latest arrival). A row in "error" blocks every new scan of the same
// volume and local path, whatever its recursive flag; only an "fs_event"
// scan whose path fingerprint differs from the one stored with the failure
// reopens it.
//
// The detect stage reads through the read pool, whose snapshot may be a
// little older than the writer's, so its retry, failure and transient
// delete are compare-and-set writes on the fields an arriving event
// changes: an event merged in between survives them, and the lost race is
// reported as "nothing written", never as an error.
//
// The value holds only the ledger handle; it is cheap to copy and safe for
// concurrent use. Every operation names its volume or row explicitly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/internal/model/model.h"
#include "orvel-drive/client/internal/store/db.h"

namespace orveldrive::dao {

// Failed attempts after which a scan is parked in "error".
inline constexpr int64_t ScanMaxRetries = 8;

// Event mask bits of the watcher that the queue itself looks at.
inline constexpr int64_t kScanMaskCreate = 1;
inline constexpr int64_t kScanMaskRename = 8;

// The message a user sees for a parked scan.
inline constexpr std::string_view kScanFailedMessage = "本地扫描连续失败，已停止自动重试；请检查文件权限或路径后重试";

// The fingerprint of what is at path, the final symbolic link not followed:
// "absent" when nothing is there, "" when the path cannot be examined, else
// "<mode>:<size>:<mtime ns>". Reads the file system only.
std::string ScanFailureFingerprint(std::string_view localPath);

class PendingScanDAO {
 public:
  explicit PendingScanDAO(store::DB& db) : db_(&db) {}

  // Inserts or merges one scan. Returns the id of the row it landed in; when
  // a failed scan of the path blocks it (and the event does not reopen it),
  // the id of an existing row of the path, or 0 when none is left.
  base::Result<int64_t> Enqueue(const model::PendingScan& scan) const;
  // EnqueueBatchContext with a context that never ends.
  base::Error EnqueueBatch(const std::vector<model::PendingScan>& scans) const;
  // Inserts or merges a batch in one transaction bound to ctx; blocked
  // "fs_event" scans are then offered to the reopen of their failed rows,
  // blocked scans of other reasons are dropped.
  base::Error EnqueueBatchContext(const base::Context& ctx, const std::vector<model::PendingScan>& scans) const;

  // At least one "pending" row of the volume (read pool).
  base::Result<bool> HasPendingByVolume(std::string_view volumeID) const;
  // Number of "pending" rows of the volume (writer connection).
  base::Result<int> CountPendingByVolume(std::string_view volumeID) const;
  // Whether a row of the volume (any status or reason) lies strictly below
  // localPath and was last seen at or after sinceMs (writer connection).
  base::Result<bool> HasPendingDescendantSince(std::string_view volumeID, std::string_view localPath,
                                               int64_t sinceMs) const;

  // Due "pending" rows of the volume: recursive first, then reason rank
  // ("fs_event", other, reconcile), due time, id; at most limit.
  base::Result<std::vector<model::PendingScan>> ListDue(std::string_view volumeID, int64_t nowMs, int limit) const;
  // Due non-recursive rows carrying both create and rename whose local
  // path has no file index row of the volume, by due time then id.
  base::Result<std::vector<model::PendingScan>> ListVanishedCreateRenameCandidates(std::string_view volumeID,
                                                                                   int64_t nowMs, int limit) const;

  // Deletes the row, whatever its status.
  base::Error Delete(int64_t id) const;
  // Deletes, in one transaction, each listed id whose row still equals its
  // snapshot (and is still a pending transient candidate); the count of
  // rows deleted. An id without a snapshot fails and deletes nothing.
  base::Result<int> DeleteUnchangedCreateRenameCandidates(const std::vector<model::PendingScan>& snapshots,
                                                          const std::vector<int64_t>& ids) const;
  // Sets the due time (and "pending") unless the row is in "error".
  base::Error Reschedule(int64_t id, int64_t scanAfterMs) const;
  // Counts one failed attempt and sets the next due time, only while the
  // row still equals the snapshot; otherwise writes nothing.
  base::Error RetryUnchanged(const model::PendingScan& snapshot, int64_t nextScanAtMs) const;
  // Parks the scan in "error" with its failure and history rows, only while
  // the row still equals the snapshot. True when this call parked it.
  base::Result<bool> FailUnchanged(const model::PendingScan& snapshot, std::string_view logicalPath,
                                   std::string_view diagnostic, std::string_view fingerprint, int64_t nowMs) const;

 private:
  base::Error ReopenChangedScan(const base::Context& ctx, const model::PendingScan& scan) const;
  base::Error ReopenChangedBatch(const base::Context& ctx, const std::vector<model::PendingScan>& scans) const;

  store::DB* db_;
};

inline PendingScanDAO NewPendingScanDAO(store::DB& db) { return PendingScanDAO(db); }

}  // namespace orveldrive::dao
