// The detector's inner steps, shared by its source files and its tests.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "orvel-drive/client/core/detector/detector.h"
#include "base/sentinel.h"

namespace orveldrive::detector {

inline constexpr std::string_view kKindFile = "file";
inline constexpr std::string_view kKindDirectory = "directory";
inline constexpr std::string_view kStateClean = "clean";

// The identifier source gave an empty id.
inline const base::Error kNoIdentifier = base::NewSentinel("detector: identifier source gave no id");

// A failed step: "detector: operation=<operation><state>: <cause>". state
// is empty or begins with a blank; the cause stays in the chain.
class OperationFailure : public base::ErrorNode {
 public:
  OperationFailure(std::string operation, std::string state, base::Error cause);
  const std::string& operation() const { return operation_; }
  const std::string& state() const { return state_; }

 private:
  std::string operation_;
  std::string state_;
};
// nil for a nil cause.
base::Error OperationError(std::string operation, const base::Error& cause, std::string state = "");

// The cause is EBUSY or EAGAIN.
bool IsFileBusy(const base::Error& err);
// dao::ErrNotFound or ErrNotIndexed: "no ledger row".
bool IsNotIndexed(const base::Error& err);

// The classification of one path.
struct Decision {
  ChangeKind kind = ChangeKind::kUnchanged;
  std::string cur_hash;  // "" when the content was not read
  Fingerprint cur;
  std::optional<model::FileIndex> source;  // moves only: the ledger view of the source
};

Decision ClassifyWithLimit(const std::optional<model::FileIndex>& row, const StatResult& cur,
                           const std::string& hash, int64_t limit);

// The intent for decision at logical_path; nullopt when the decision
// records nothing (unchanged, deferred, a move without source path). Fails
// only when ids gives no identifier.
base::Result<std::optional<model::PendingUpload>> BuildUpload(const std::string& volume_id,
                                                              const std::string& logical_path, std::string_view kind,
                                                              const std::optional<model::FileIndex>& row, IDGen& ids,
                                                              const Decision& decision, int64_t now_ms);

// A well-formed logical path: not empty, relative, no backslash, clean, and
// no empty, "." or ".." element.
bool ValidLogicalPathHint(std::string_view path);

// The ledger view of a move source: a clean row carrying its fields.
model::FileIndex SourceView(const model::PendingMoveSource& source);
// A move source of the row's entry with the given identity, not stored yet
// (DetectedAt and ExpiresAt 0).
model::PendingMoveSource SourceFromRow(const model::FileIndex& row, std::string generation, std::string identity);

class Detector::Impl {
 public:
  std::string volume_id;
  FS* fs = nullptr;
  FileIndexStore* index = nullptr;
  UploadQueue* uploads = nullptr;
  MoveSourceStore* moves = nullptr;  // null: no move detection
  PathMapper* mapper = nullptr;
  PendingApplyLookup* applies = nullptr;
  IDGen* ids = nullptr;
  const runtimepolicy::Store* policy = nullptr;
  std::function<std::optional<std::string>(const std::string&)> resolve_logical_path;
  std::function<bool(const std::string&)> excluded_path;
  std::function<void()> on_upload_enqueued;
  MoveSourceLock try_move_source_lock;
  // The time of this detector's first inspection: an upload intent made
  // before it comes from an earlier run, whose attempt may have landed.
  mutable std::atomic<int64_t> first_inspect_ms{0};

  InspectResult Inspect(const model::PendingScan& scan, int64_t now_ms) const;
  std::optional<std::string> LogicalPathForScan(const model::PendingScan& scan) const;

  // Classification and upload intents.
  int64_t UploadLimit() const;
  InspectResult PersistDecision(const std::string& logical_path, const std::optional<model::FileIndex>& row,
                                const Decision& decision, int64_t now_ms, bool is_directory) const;
  InspectResult HoldDeletedSource(const std::string& logical_path, const model::FileIndex& row,
                                  int64_t now_ms) const;
  // Whether a queued move leaves the path (never, where the upload queue
  // cannot tell); with an identity, a move of the entry that has it.
  base::Result<bool> MoveLeaves(const std::string& logical_path, std::string_view platform_file_id = {}) const;
  // Whether a queued move of this kind, to be sent, arrives at the path.
  base::Result<bool> MoveArrives(const std::string& logical_path, std::string_view kind) const;
  // The target of the queued move of the entry with the identity from the
  // path, if any.
  base::Result<std::optional<std::string>> MoveTargetFrom(const std::string& logical_path,
                                                          const std::string& platform_file_id) const;
  // Queues the file standing at the target an entry's queued move has left
  // as a new file.
  void UploadLeftMoveTarget(const std::string& target, int64_t now_ms) const;
  base::Error DeleteStaleUpsert(const std::string& logical_path) const;
  // Whether an upsert of the path stands that an attempt may have taken
  // to the store: queued before this detector's first inspection (an
  // earlier run may have ended between its write and the commit) or
  // retried.
  base::Result<bool> HasAttemptedUpsert(const std::string& logical_path) const;
  // Whether the ledger records a row strictly below local_path.
  base::Result<bool> HasLedgerRowBelow(const std::string& local_path) const;
  // After a local delete or move out of logical_path (at local_path): a
  // folder above it that the store holds only through its entries, and
  // that is now empty here, gets a marker of its own. Problems are logged;
  // the scan itself has been recorded already.
  void KeepEmptiedFolder(const std::string& logical_path, const std::string& local_path, int64_t now_ms) const;
  // The same for the folder itself: an empty folder that the store holds
  // through no marker gets one. A keep that fails (the folder cannot be
  // read, its permissions taken away a moment) is tried again when the
  // folder is next looked at itself (KeepAwaited).
  void KeepEmptyFolder(const std::string& folder, const std::string& local, int64_t now_ms) const;
  bool KeepAwaited(const std::string& folder) const;
  mutable std::mutex unread_folders_mu;
  mutable std::set<std::string> unread_folders;  // logical paths of failed keeps
  bool Excluded(const std::string& logical_path) const { return excluded_path && excluded_path(logical_path); }
  void UploadEnqueued() const {
    if (on_upload_enqueued) on_upload_enqueued();
  }

  // Move detection. A found source is returned in source (none: nullopt).
  struct Found {
    std::optional<model::PendingMoveSource> source;
    base::Error err;
  };
  Found FindMoveSource(const std::string& target_logical_path, const std::string& identity) const;
  // Step 10 of Inspect: nullopt when no move applies and Inspect goes on.
  std::optional<InspectResult> DetectMove(const std::string& logical_path, const std::string& local_path,
                                          const std::optional<model::FileIndex>& row, const StatResult& cur,
                                          int64_t limit, int64_t now_ms) const;
  InspectResult PersistMove(const std::string& logical_path, const std::optional<model::FileIndex>& row,
                            model::PendingMoveSource source, const StatResult& cur, int64_t limit,
                            const std::string& local_path, int64_t now_ms) const;
  InspectResult PersistDirectoryMove(const std::string& logical_path, const std::string& local_path,
                                     const std::optional<model::FileIndex>& row, model::PendingMoveSource source,
                                     const StatResult& cur, int64_t now_ms) const;
};

}  // namespace orveldrive::detector
