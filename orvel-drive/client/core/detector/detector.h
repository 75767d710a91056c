// Detector: decides, for one pending scan, what changed on this machine
// relative to the ledger, and records it there.
//
// One per volume, built by the volume runner and called only by the detect
// stage. Inspect compares the scanned path (stat, and SHA-256 only when
// size or mtime differ from the ledger) with its file_index row and writes
// one outcome: an upload intent plus the row's dirty mark, a possible move
// source held for a 10 s pairing window, a move intent that pairs a
// vanished path with a new one of the same stable file identity, a moved
// ledger row of an implicit directory, the removal of stale intents, or
// nothing. It never talks to the server.
//
// Failures carry the name of the step that failed (see FailureDiagnostic)
// and keep their cause in the chain. Whatever an earlier step wrote stays
// written; repeating the inspection completes it (the queue replaces the
// intent of a path, and marks are plain updates).
//
// The detector holds configuration only: the stores, the file probes and
// the hooks, which must outlive it. Hooks are set before the first call.
// REQUIRES: the caller holds the path lock of the scan's logical path
// around Inspect (the move source's lock is taken through the move-source
// lock hook). Other operations need no lock. No mutable state: calls may
// run concurrently when the stores allow it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/core/detector/fs.h"
#include "orvel-drive/client/core/detector/stores.h"
#include "orvel-drive/client/core/runtimepolicy/runtimepolicy.h"
#include "orvel-drive/client/internal/model/model.h"
#include "base/sentinel.h"

namespace orveldrive::detector {

enum class ChangeKind : int64_t {
  kUnchanged = 0,  // nothing to record
  kCreated = 1,    // an entry the ledger does not know
  kModified = 2,   // a known file whose content differs
  kDeleted = 3,    // a known entry that no longer exists
  kTooLarge = 4,   // a file above the upload size limit
  kMoved = 5,      // a known entry that moved to this path
  kDeferred = 6,   // cannot be decided now; retry later
};
// "unchanged", "created", ...; "unchanged" for a value outside the enum.
std::string_view String(ChangeKind kind);

// "detector: path not indexed": like dao::ErrNotFound, "no ledger row".
inline const base::Error ErrNotIndexed = base::NewSentinel("detector: path not indexed");

// The upload size limit without a policy store.
inline constexpr int64_t kDefaultMaxUploadFileSizeBytes = int64_t{1} << 30;
// How long a vanished path waits for its new path.
inline constexpr int64_t kMoveSourceWindowMs = 10000;

// The outcome of an inspection step. With an error, kind says how far the
// step got; callers look only at the error then.
struct InspectResult {
  ChangeKind kind = ChangeKind::kUnchanged;
  base::Error err;
  // The local path of a folder that the ledger records where it no longer
  // is (it vanished, or moved away: the move's source), "" for none. What
  // the ledger records below it went with it, and no event of its own
  // tells of that: the caller scans each of those paths.
  std::string vacated;
};

// A lock that never waits: ran false when the path was busy, else work's
// error.
struct LockAttempt {
  bool ran = false;
  base::Error err;
};
using MoveSourceLock =
    std::function<LockAttempt(const std::string& logical_path, const std::function<base::Error()>& work)>;

class Detector {
 public:
  // Without a move store every vanished path becomes a delete at once.
  // applies and policy may be null (no remote-change deferral; the default
  // size limit).
  static std::unique_ptr<Detector> New(std::string volume_id, FS& fs, FileIndexStore& index, UploadQueue& uploads,
                                       PathMapper& mapper, PendingApplyLookup* applies, IDGen& ids,
                                       const runtimepolicy::Store* policy);
  static std::unique_ptr<Detector> NewWithMoves(std::string volume_id, FS& fs, FileIndexStore& index,
                                                UploadQueue& uploads, MoveSourceStore& moves, PathMapper& mapper,
                                                PendingApplyLookup* applies, IDGen& ids,
                                                const runtimepolicy::Store* policy);
  ~Detector();
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  // Whether a logical path lies in an excluded git root.
  void WithExcludedPath(std::function<bool(const std::string& logical_path)> fn);
  // The ledger's live logical path of a local path.
  void WithLogicalPathResolver(std::function<std::optional<std::string>(const std::string& local_path)> fn);
  // Takes the move source's path lock without waiting.
  void WithMoveSourceLock(MoveSourceLock fn);
  // Called after each intent that reached the queue.
  void SetOnUploadEnqueued(std::function<void()> fn);

  const std::string& VolumeID() const;

  // Classifies the scan's path and records the outcome; now_ms stamps
  // everything written.
  InspectResult Inspect(const model::PendingScan& scan, int64_t now_ms) const;

  // The ledger's path for the scan when the resolver knows one, else the
  // mapper's; nullopt outside the volume. The scan's hint never decides:
  // one that contradicts the ledger is logged and ignored.
  std::optional<std::string> LogicalPathForScan(const model::PendingScan& scan) const;
  // Whether a ledger row or an intent below the scanned directory was
  // updated at or after the scan's FirstSeenAt.
  base::Result<bool> HasPersistedDescendant(const model::PendingScan& scan) const;
  // Whether a create-and-rename scan may be dropped: nothing exists at its
  // path and the ledger knows neither it nor anything below it (or it maps
  // outside the volume).
  base::Result<bool> DropTransientCreateRename(const model::PendingScan& scan) const;
  // The same for a batch: the ids of the scans to drop, in batch order.
  base::Result<std::vector<int64_t>> DropTransientCreateRenames(const std::vector<model::PendingScan>& scans) const;
  // Whether nothing exists at the source's local path (another letter case
  // counts as existing).
  base::Result<bool> MoveSourceStillMissing(const model::PendingMoveSource& source) const;
  // For a held folder source found there again as its hold ends: a folder
  // the ledger knows only through its entries that stands empty here has
  // nothing in the store once its entries moved away, and goes up as a new
  // folder (its marker). Failures are logged; nothing else changes.
  void KeepFolderFoundAgain(const model::PendingMoveSource& source, int64_t now_ms) const;
  // The local paths the ledger records strictly below local_path, as local
  // paths compare; none when the file index cannot list them.
  base::Result<std::vector<std::string>> LedgerPathsBelow(const std::string& local_path) const;

  class Impl;

 private:
  // Whether the ledger records nothing below a vanished path.
  base::Result<bool> LeftNothingRecorded(const std::string& local_path) const;
  explicit Detector(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "operation=<step><state> error_kind=<kind>[ errno=<n>][ db_code=<n>]" of
// a detector failure; operation "unknown" for other errors. error_kind is
// one of not_found, canceled, deadline, file_busy, permission, file_absent,
// other.
std::string FailureDiagnostic(const base::Error& err);

}  // namespace orveldrive::detector
