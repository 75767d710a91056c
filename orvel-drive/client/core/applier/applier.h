// The Applier turns one pending remote change (a pending_applies row) into
// its effect on the local tree under one volume root and records the
// outcome in the ledger.
//
// Every local change and its ledger transaction run inside the row's
// mutation fence, right after a re-check that the row is still current, so
// a newer change stored by the pull in between is never overwritten by a
// stale one. Downloads run before the fence. A local version that differs
// from what the ledger last recorded is copied into the conflict area
// before it is replaced or removed; nothing in the conflict area is ever
// overwritten.
//
// One Applier per volume, built by the volume runner, which binds its hooks
// with the With* setters before any stage runs. It keeps no lock and no
// state that changes after construction: ApplyContext may run on several
// threads at once for different rows; its hooks and collaborators must be
// safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/core/applier/download.h"
#include "orvel-drive/client/core/applier/localfs.h"
#include "orvel-drive/client/core/observability/applyprofile/applyprofile.h"
#include "orvel-drive/client/core/pathmap/pathmap.h"
#include "orvel-drive/client/internal/model/model.h"
#include "orvel-drive/client/internal/store/dao/file_index.h"
#include "orvel-drive/client/internal/store/dao/pending_apply.h"
#include "orvel-drive/client/internal/store/db.h"
#include "base/sentinel.h"

namespace orveldrive::applier {

inline const base::Error ErrPendingCurrentGuardUnfenced =
    base::NewSentinel("applier: pending current guard requires mutation fence");

// The outcome of applying one row.
struct Result {
  bool Done = false;      // finished: committed, or dropped
  bool NoOp = false;      // nothing visible had to change
  bool Conflict = false;  // a local version was preserved, or local state blocks the row
  bool Deferred = false;  // try again later without counting a failure
  std::string Reason;
  friend bool operator==(const Result&, const Result&) = default;
};

// A Result with its error; when err is set only Reason carries meaning.
struct Outcome {
  Result result;
  base::Error err;
};

// An ancestor of the row's target exists locally as a regular file.
class AncestorFileError : public base::ErrorNode {
 public:
  explicit AncestorFileError(std::string logical_path)
      : base::ErrorNode("applier: ancestor is a file (not a directory): " + logical_path, "", {}),
        logical_path_(std::move(logical_path)) {}
  const std::string& LogicalPath() const { return logical_path_; }

 private:
  std::string logical_path_;
};

// Logical paths to local ones, and conflict-copy paths.
class PathMapper {
 public:
  virtual ~PathMapper() = default;
  virtual std::string ConflictCopyPath(std::string_view logical_path, std::string_view suffix) const = 0;
  virtual std::string ToLocal(std::string_view logical_path) const = 0;
};
// Optional capabilities of a PathMapper, discovered with dynamic_cast.
class ConflictRootMapper {
 public:
  virtual ~ConflictRootMapper() = default;
  virtual std::string ConflictCopyPathInRoot(std::string_view logical_path, std::string_view suffix,
                                             std::string_view conflict_root) const = 0;
  virtual std::vector<std::string> ConflictRootCandidates(int max) const = 0;
};
class SelectedConflictRootMapper {
 public:
  virtual ~SelectedConflictRootMapper() = default;
  virtual bool HasSelectedConflictRoot() const = 0;
};
class UnavailableConflictRootMapper {
 public:
  virtual ~UnavailableConflictRootMapper() = default;
  virtual bool ConflictRootUnavailable() const = 0;
};

// The volume's path mapper with every capability above. With names, local
// paths keep the names that entries have on disk (ToLocalKeepingNames).
std::shared_ptr<PathMapper> NewPathMapper(pathmap::Mapper mapper, pathmap::LocalNames names = {});

// Runs fn once while holding the fence of the row's paths; returns fn's
// error unchanged.
using MutationFence = std::function<base::Error(const model::PendingApply&, const std::function<base::Error()>&)>;
using RemoteDirectoryFunc = std::function<base::Result<bool>(const base::Context&, const std::string&)>;
// The etag of the file the remote side holds at a logical path now, or for
// a folder marker (a path ending in "/", markers all share one ETag) its
// version; nullopt when it holds none there.
using RemoteObjectFunc =
    std::function<base::Result<std::optional<std::string>>(const base::Context&, const std::string&)>;

inline const base::Error ErrFileTargetIsDirectory = base::NewSentinel("applier: file target is a directory");

class Applier {
 public:
  Applier(std::string volume_id, std::string device_id, store::DB& db, std::shared_ptr<Downloader> dl,
          std::shared_ptr<LocalFS> fs, std::shared_ptr<PathMapper> mapper);

  Applier& WithPendingCurrentGuard();
  Applier& WithApplyProfile(applyprofile::Collector* profile);
  Applier& WithLocalWriteObserver(std::function<void(const std::string&)> begin,
                                  std::function<void(const std::string&, const std::string&, int64_t)> commit,
                                  std::function<void(const std::string&)> abort);
  Applier& WithDirectoryLocalWriteObserver(std::function<void(const std::string&, const std::string&)> commit);
  Applier& WithRootHealthGuard(RootHealthFunc guard);
  Applier& WithFreshRootHealthGuard(RootHealthFunc guard);
  Applier& WithExcludedPath(std::function<bool(const std::string&)> excluded);
  Applier& WithMutationFence(MutationFence fence);
  // Whether the remote side holds a directory at a logical path; absent
  // when the volume has no drive client (a file over a directory then
  // fails instead of converting).
  Applier& WithRemoteDirectory(RemoteDirectoryFunc probe);
  // Asked before a file move releases a source whose ledger row records
  // another version than the one that moved, before a remote delete
  // removes or a remote write replaces a file whose ledger version this
  // device wrote, and of a file this device wrote that the ledger does not
  // record (see OwnFileWrite); absent, the source is released as an
  // unchanged copy would be, the delete removes the file, the write
  // replaces it and such a change stays a no-op.
  Applier& WithRemoteObject(RemoteObjectFunc probe);
  // Asks the detector to look at a path again (logical path, local path):
  // called where a local change stands at a path whose remote file was
  // gone by its apply. The upload of that change may have been dropped in
  // favour of the apply (a create refused over the remote file), and
  // nothing else would look at the file before the next reconcile walk.
  Applier& WithLocalRescan(std::function<void(const std::string&, const std::string&)> rescan);
  // Marks (true) or clears the subtree-recovery mark of a logical path.
  Applier& WithConversionState(std::function<void(const std::string&, bool)> state);
  // Told of a conversion that recovery committed for its pending row.
  Applier& WithConversionRecovered(std::function<void(const model::PendingApply&)> recovered);

  // Applies one row; ctx is the stage's context for it.
  Outcome ApplyContext(const base::Context& ctx, const model::PendingApply& pa);
  // An AncestorFileError when an ancestor of the target is a local file.
  base::Error CheckAncestors(const model::PendingApply& pa);
  // Whether turning the local file at parent into a directory is still
  // authorised for this row: parent is the ancestor that blocks it.
  base::Result<bool> ValidateAncestorRepair(const model::PendingApply& pa, const std::string& parent);
  // The nearest ancestor of the row repaired into a directory after the row
  // last changed and still that directory; empty when none.
  base::Result<std::string> RepairedAncestor(const base::Context& ctx, const model::PendingApply& pa);

  // A file row (upsert, restore, move) whose local target is a real
  // directory (not a link to one): applying it replaces a subtree.
  bool NeedsSubtreeConversion(const model::PendingApply& pa);
  // ctx marked as holding the exclusive lock of the row's whole subtree,
  // which a file over a directory needs.
  static base::Context WithSubtreeConversion(const base::Context& ctx);
  // Rolls an interrupted file-over-directory conversion forward or back.
  base::Error RecoverDirectoryConversion(const base::Context& ctx, const dao::DirectoryConversion& rec);
  // Whether the row's local target is a real directory right now.
  base::Result<bool> DirectoryTargetExists(const model::PendingApply& pa);

  // At volume start, before any stage runs: the folders an earlier run
  // left empty. An apply that moves or deletes the last entry of folders
  // the store held only through their entries removes them after its
  // commit (CleanupEmptyImplicitAncestors); a run that ended in between
  // left each with its ledger row and nothing recorded below it, which
  // nothing else would remove or send up. Each that is still an empty
  // folder here goes now with its row, as do the folders above it that it
  // leaves empty; a queued upload or a held move source at or below it
  // keeps it.
  base::Error RemoveEmptiedImplicitDirectories(const base::Context& ctx);

 private:
  struct LocalView;

  // Frame.
  base::Error RequireHealthyRoot();
  base::Error RequireFreshHealthyRoot();
  bool Excluded(const std::string& logical_path) const;
  base::Error WithinMutationFence(const model::PendingApply& pa, const std::function<base::Error()>& fn);
  Outcome WithCurrentMutation(const model::PendingApply& pa, const std::function<Outcome()>& fn);
  Outcome WithDownloadedMutation(const model::PendingApply& pa, const std::string& tmp_path, const Result& superseded,
                                 const std::function<Outcome()>& fn);
  void BeginOwnWrite(const std::string& path);
  void CommitOwnWrite(const std::string& path, const std::string& file_id, int64_t mtime_ns);
  void AbortOwnWrite(const std::string& path);
  void CommitOwnDirectoryWrite(const std::string& path, const std::string& file_id);
  void Profile(applyprofile::Stage stage, base::Time started);
  void RemoveTemp(const std::string& tmp_path, std::string_view log_format);
  void KeepPermissions(const std::string& tmp, const LocalView& replaced);
  // Renames the downloaded tmp over dst while dst still holds `expected`.
  // With a conflict copy of it (keep_at), the file that leaves dst takes
  // the copy's place instead of being removed (see KeepInPlaceOfCopy).
  base::Error ReplaceExpected(const std::string& tmp, const std::string& dst, const LocalView& expected,
                              const std::string& keep_at = "");
  // Removes dst while it still is what `seen` describes; anything else
  // standing there is a newer local version and stays
  // (ErrLocalChangedDuringDelete). A dst already gone is success. With a
  // conflict copy of it (keep_at), dst goes to the copy's place instead.
  base::Error RemoveUnchanged(const std::string& dst, const LocalView& seen, const std::string& keep_at = "");
  // Puts the local file that leaves its path at `file` in place of its
  // conflict copy (the same content, checked by the caller), so that what a
  // program still writes through its open handle lands in the copy and not
  // in a removed file. Where that rename fails, the file is removed; the
  // error is the removal's.
  base::Error KeepInPlaceOfCopy(const std::string& file, const std::string& copy);

  // Upserts.
  Outcome ApplyUpsert(const base::Context& ctx, const model::PendingApply& pa);
  // The same with the target's local path given (a move keeps a name).
  Outcome ApplyUpsertAt(const base::Context& ctx, const model::PendingApply& pa, const std::string& dst);
  Outcome ApplyDirectoryUpsertMutation(const base::Context& ctx, const model::PendingApply& pa, const std::string& dst);
  // The ETag of the file the ledger records (row) at the upsert's path,
  // when the store still holds it there: the remote write is older than
  // it. "" otherwise.
  base::Result<std::string> OwnWriteAfterUpsert(const base::Context& ctx, const model::PendingApply& pa,
                                                const model::FileIndex& row);
  Outcome UpsertOverUnindexed(const base::Context& ctx, const model::PendingApply& pa, const std::string& dst,
                              const LocalView& view, int64_t local_size, const std::string& local_hash);
  Outcome UpsertOverDirty(const base::Context& ctx, const model::PendingApply& pa, const std::string& dst);
  Outcome UpsertOverDirtyWith(const base::Context& ctx, const model::PendingApply& pa, const std::string& dst,
                              const DownloadResult* pre);
  Outcome BackupAndReplace(const model::PendingApply& pa, const std::string& dst, const DownloadResult& res);
  Outcome ReplaceMutation(const model::PendingApply& pa, const std::string& dst, const LocalView& view,
                          const DownloadResult& res, bool drop_uploads);
  // The download of the remote version and its replace of the target, which
  // was as view shows when this was decided. drop_uploads: the remote
  // version settles a local change of the path, whose queued uploads go in
  // the same commit.
  Outcome DownloadAndReplace(const base::Context& ctx, const model::PendingApply& pa, const std::string& dst,
                             const LocalView& view, bool drop_uploads = false);
  Outcome BindExistingAsClean(const model::PendingApply& pa, const std::string& dst, int64_t size,
                              const std::string& hash, DownloadResult verified);
  base::Result<DownloadResult> Download(const base::Context& ctx, const model::PendingApply& pa);
  base::Error DropDeleteOfRevivedFile(store::Tx& tx, const model::PendingApply& pa);
  base::Error CommitUpsertState(store::Tx& tx, const model::PendingApply& pa, const std::string& local_path,
                                const DownloadResult& res, const std::string& file_id, int64_t mtime_ns,
                                std::string_view state, const std::string& conflict_copy_path);
  base::Error CommitImplicitParentDirectories(store::Tx& tx, const model::PendingApply& pa);
  base::Error ReviveDeletedParentDirectory(store::Tx& tx, const model::PendingApply& pa, const std::string& ancestor,
                                           const std::string& local, const std::optional<std::string>& file_id,
                                           const std::optional<int64_t>& mtime);
  Outcome ApplyFileOverDirectory(const base::Context& ctx, const model::PendingApply& pa, const std::string& dst);
  Outcome ConvertFileOverDirectory(const base::Context& ctx, const model::PendingApply& pa, const std::string& dst,
                                   const DownloadResult& res, int64_t baseline);
  Outcome KeepRemoteDirectory(const model::PendingApply& pa, const std::string& dst);
  base::Result<std::string> DirectoryBackupPath(const model::PendingApply& pa);
  base::Error RollBackConversion(const base::Context& ctx, const dao::DirectoryConversion& rec);
  base::Error RollForwardConversion(const base::Context& ctx, const dao::DirectoryConversion& rec,
                                    const std::string& local, bool* committed);
  void SetConversionState(const std::string& logical_path, bool active);

  // Moves.
  Outcome ApplyMove(const base::Context& ctx, const model::PendingApply& pa);
  Outcome ApplyDirectoryMove(const base::Context& ctx, const model::PendingApply& pa);
  base::Result<bool> SourceMarkerWrittenAfterMove(const base::Context& ctx, const model::PendingApply& pa);
  // The fallback of a file move: releases the source, then downloads the target.
  Outcome MoveByDownload(const base::Context& ctx, const model::PendingApply& pa, const std::string& from,
                         const std::string& to);
  // Whether the store still holds, at the move's source, the version the
  // ledger records there: one written after the move (another version than
  // the moved one, or this device's own write).
  base::Result<bool> SourceWrittenAfterMove(const base::Context& ctx, const model::PendingApply& pa);
  // What a file write this device reported itself needs: none when the
  // ledger records it or the store has moved on from it (its later state
  // has an event of its own), a wait while an upload of the path is queued
  // (its commit records the write, or its refusal leaves the write to be
  // applied), and an apply as any remote write when it is the store's
  // current file at the path and the ledger never recorded it: a run that
  // ended between the write and its commit.
  enum class OwnWrite { kRecorded, kUploadQueued, kUnrecorded };
  base::Result<OwnWrite> OwnFileWrite(const base::Context& ctx, const model::PendingApply& pa);
  // Whether the source of a directory move is a folder of its own here,
  // apart from the target (where letter case does not tell the paths apart
  // the source is the target).
  bool MoveSourceIsOwnFolder(const std::string& logical_path, const std::string& target_id);
  void RemoveEmptyMoveSourceDirectory(const std::string& logical_path);
  base::Error ReleaseDirectoryMoveSource(store::Tx& tx, const model::PendingApply& pa, bool source_folder);
  void CleanUpDirectoryMoveSource(const std::string& logical_path, bool source_folder);
  // copy: the conflict copy that a changed source was backed up to, if any.
  Outcome ReleaseMoveSourceMutation(const model::PendingApply& pa, const std::string& from, const std::string& to,
                                    std::string& copy);
  // The source is gone here too (moved or deleted by the user, its upload
  // not yet sent): its row, which names an entry the store no longer holds
  // at that path, goes with the intents at the path. A local move of it
  // can then no longer commit; the upload stage sends what stands at its
  // target as a new entry instead.
  Outcome ReleaseMissingMoveSource(const model::PendingApply& pa);
  // Drops the source's row and the intents at its path, then the folders
  // above it left empty.
  base::Error CommitMoveSourceRelease(const std::string& source_path);
  // After the download of a move's target: a conflict copy of the source
  // that holds just what came down at the target kept nothing the target
  // lacks (the source's change was what the store moved: an upload it
  // took before a run cut off its record) and is removed. Whether the copy
  // still stands; failures are logged and keep it.
  bool KeepMoveSourceCopy(const model::PendingApply& pa, const std::string& copy);
  // After the download of a move's target: a source the ledger never knew
  // that holds the downloaded content while its upload is queued was that
  // upload's file, which the store took (a run cut off before it recorded
  // it) before the move took it away. It goes with its upload, which would
  // bring the old name back. Failures are logged; the file then stays.
  void ReleaseUploadedMoveSource(const model::PendingApply& pa, const std::string& from, const std::string& to);
  Outcome MoveRenameMutation(const model::PendingApply& pa, const std::string& from, const std::string& to,
                             const LocalFingerprintResult& source, bool target_absent,
                             const std::optional<model::FileIndex>& target_row);
  base::Error CheckFileTarget(const std::string& to);

  // Deletes and backups.
  Outcome ApplyDelete(const base::Context& ctx, const model::PendingApply& pa);
  // What stands for the entry this device created at the delete's path
  // (a file's ETag, a folder marker's version), when the store holds that
  // entry there now: a write made after the delete. "" otherwise.
  base::Result<std::string> OwnWriteAfterDelete(const base::Context& ctx, const model::PendingApply& pa);
  // Whether an upsert of the path is queued and the store holds a file
  // there now (asked only with the upsert queued).
  base::Result<bool> StoreWroteAfterDeleteOverUpload(const base::Context& ctx, const model::PendingApply& pa);
  base::Result<std::string> StoreHoldsRecordedFile(const base::Context& ctx, const std::string& logical_path,
                                                   const model::FileIndex& row, bool deleted_here = false);
  Outcome ApplyDeleteMutation(const model::PendingApply& pa);
  Outcome DeleteUnindexedMutation(const model::PendingApply& pa, const std::string& dst);
  Outcome DeleteOverDirtyMutation(const model::PendingApply& pa, const std::string& dst);
  std::optional<Outcome> DeleteGoneDirtyMutation(const model::PendingApply& pa, const std::string& dst);
  Outcome ApplyDirectoryMarkerDeleteMutation(const model::PendingApply& pa, const std::string& dst);
  struct Backup {
    std::string path;
    bool created = false;
  };
  base::Result<Backup> BackupLocalVersion(const std::string& src, const model::PendingApply& pa,
                                          bool allow_missing_source);
  void CleanupEmptyImplicitAncestors(const std::string& logical_path);
  // Removes the folder at logical_path when the ledger records it as a
  // clean folder without a marker (or not at all) and it is empty, with
  // its row; whether it went.
  bool RemoveEmptyImplicitDirectory(const std::string& logical_path);

  // Directory conversions used by upserts and deletes.
  struct DirectoryBackup {
    std::string path;
    std::string op_id;
    int64_t updated_at = 0;
  };
  base::Error PrepareDirectoryTarget(const model::PendingApply& pa, const std::string& dst, DirectoryBackup* backup,
                                     bool* created);
  base::Error CommitDirectoryTarget(store::Tx& tx, const model::PendingApply& pa, const std::string& dst,
                                    const DirectoryBackup& backup, const std::string& file_id, int64_t mtime_ns);
  // handled false: the delete proceeds normally.
  bool RetainDirectoryOnFileDelete(const model::PendingApply& pa, const std::string& dst, Outcome* out);

  std::string volume_id_;
  std::string device_id_;
  store::DB* db_;
  dao::FileIndexDAO index_;
  dao::PendingApplyDAO applies_;
  std::shared_ptr<Downloader> dl_;
  std::shared_ptr<LocalFS> fs_;
  std::shared_ptr<PathMapper> mapper_;
  RootHealthFunc root_health_;
  RootHealthFunc fresh_root_health_;
  std::function<bool(const std::string&)> excluded_path_;
  bool check_pending_current_ = false;
  // When this run began: a local intent queued earlier may have reached
  // the store in a run that ended before recording it.
  int64_t started_ms_ = 0;
  MutationFence mutation_fence_;
  std::function<void(const std::string&)> begin_local_write_;
  std::function<void(const std::string&, const std::string&, int64_t)> commit_local_write_;
  std::function<void(const std::string&, const std::string&)> commit_dir_write_;
  std::function<void(const std::string&)> abort_local_write_;
  std::function<void(const std::string&, const std::string&)> local_rescan_;
  applyprofile::Collector* profile_ = nullptr;
  RemoteDirectoryFunc remote_directory_;
  RemoteObjectFunc remote_object_;
  std::function<void(const std::string&, bool)> conversion_state_;
  std::function<void(const model::PendingApply&)> conversion_recovered_;
};

}  // namespace orveldrive::applier
