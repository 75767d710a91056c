// The upload stage of one volume: its record, the queue and sinks it works
// through, the contract with the volume's uploader, and the bookkeeping of
// failed attempts and of the sync history.
//
// An upload intent is one pending_uploads row (model::PendingUpload). The
// stage lists due intents through its `UploadQueueSource`, hands each to
// the volume's `Uploader` and records every attempt as one history task
// ("upload:" + op id) with at most one failure row. A condition that passes
// by itself (offline, paused, busy path, quiet period, proxy not ready)
// defers an intent 3 s without counting a retry (`DeferUpload`); every other
// failure is counted by `Backoff`: 2 s doubling to 60 s with jitter, and
// after the 8th failed attempt the intent parks in state "error".
//
// History and failure writes are best effort: a failed write is logged and
// never changes the outcome of an attempt.
//
// Optional capabilities of the queue, the history sink, the failure sink,
// the path mapper and the uploader are looked up once, when the stage is
// built.
//
// Thread safety: the operations run on the upload step's workers, several
// at a time; the stage keeps no state of its own besides the failure gate
// and the refusal times of upserts waiting for the feed (under a mutex), and
// its collaborators are safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/core/connectivity/connectivity.h"
#include "orvel-drive/client/core/detector/fs.h"
#include "orvel-drive/client/core/observability/syncwork/syncwork.h"
#include "orvel-drive/client/core/observability/windowmetrics/windowmetrics.h"
#include "orvel-drive/client/core/ratelimit/ratelimit.h"
#include "orvel-drive/client/core/runtimepolicy/runtimepolicy.h"
#include "orvel-drive/client/core/syncer/destructive_fence.h"
#include "orvel-drive/client/core/syncer/failure_presentation.h"
#include "orvel-drive/client/core/syncer/feed_catchup.h"
#include "orvel-drive/client/core/syncer/pathlock.h"
#include "orvel-drive/client/core/syncer/syncer.h"
#include "orvel-drive/client/internal/model/model.h"
#include "orvel-drive/client/internal/store/db.h"
#include "base/sentinel.h"

namespace orveldrive::syncer {

// ---- The uploader contract ----

inline const base::Error ErrUploaderNotReady = base::NewSentinel("syncer: uploader (proxy) not ready");
inline const base::Error ErrUploadVersionConflict = base::NewSentinel("syncer: upload version conflict (remote newer)");
// Beside ErrUploadVersionConflict in the chain when the store no longer has
// anything at the path that the intent was based on (a remote delete or move
// came first).
inline const base::Error ErrUploadBaseMissing = base::NewSentinel("syncer: upload base no longer in the store");
inline const base::Error ErrUploadSourceMissing = base::NewSentinel("syncer: move source already missing");
inline const base::Error ErrUploadAlreadyDeleted = base::NewSentinel("syncer: upload delete target already absent");
inline const base::Error ErrUploadLocalPathUnsafe = base::NewSentinel("syncer: unsafe local upload path");
// The local file is no longer the version the intent validated (another
// size when opened, or changed while it was read); nothing was written.
inline const base::Error ErrUploadLocalChanged =
    base::NewSentinel("syncer: local file changed since the upload was validated");
inline const base::Error ErrUploadReceiptMissingETag =
    base::NewSentinel("syncer: successful upload receipt missing remote etag");

// ErrUploadVersionConflict with the file the write's guard found at the path
// (a new file finding the path taken, an edit finding another version than
// its base).
class UploadConflictError : public base::ErrorNode {
 public:
  UploadConflictError(std::string version_id, std::string etag, int64_t size)
      : base::ErrorNode(ErrUploadVersionConflict.text(), "", {ErrUploadVersionConflict}),
        version_id_(std::move(version_id)),
        etag_(std::move(etag)),
        size_(size) {}
  const std::string& VersionID() const { return version_id_; }
  const std::string& ETag() const { return etag_; }
  int64_t Size() const { return size_; }

 private:
  std::string version_id_;
  std::string etag_;
  int64_t size_;
};

// What the uploader is asked to do; absent values of the intent are empty
// or 0.
struct UploadSpec {
  std::string VolumeID;
  std::string Op;    // "upsert", "delete" or "move"
  std::string Kind;  // "file" or "directory"
  std::string LogicalPath;
  std::string LocalPath;  // empty for a delete
  std::string LocalRoot;  // empty for a delete or when the mapper has no root
  std::string ClientOpID;
  std::string BaseVersionID;
  std::string BaseEtag;
  std::string LocalHash;
  int64_t Size = 0;
  std::string FromLogicalPath;
  std::string TargetBaseEtag;
  bool TargetMustNotExist = false;
  std::string PlatformVolumeID;
  std::string PlatformFileID;
  // An earlier write of this path by this device may have reached the store
  // unrecorded: the intent comes from an earlier run, or an attempt failed
  // without a clear refusal. A file this device's sync wrote that the guard
  // then finds at the path is that write, an older version of the file.
  bool MayHaveLanded = false;
};

struct UploadResult {
  std::string ZorbVersionID;  // object version now current at the path
  int64_t Size = 0;
  std::string Hash;  // the remote ETag as the uploader returns it
  int64_t EventTimeMs = 0;
  int64_t Seq = 0;  // change-feed position; 0 from the uploaders here
  friend bool operator==(const UploadResult&, const UploadResult&) = default;
};

// The volume's uploader. By op:
//  - "upsert" of a file: LocalPath (opened under LocalRoot without following
//    a link, else ErrUploadLocalPathUnsafe) is written to LogicalPath with
//    "client-op-id" metadata; with TargetMustNotExist the path must be
//    absent, else a non-empty BaseEtag must match (ErrUploadVersionConflict);
//    a BaseEtag that names the directory marker at the path plus "/" (a
//    folder replaced by a file) removes that folder on the same condition
//    first; with nothing at either, ErrUploadBaseMissing;
//  - "upsert" of a directory: an empty marker at the path plus "/"; a
//    BaseEtag names the file that the folder replaced, removed on that
//    condition first (ErrUploadVersionConflict when it changed);
//  - "delete": on condition of BaseEtag; ErrUploadAlreadyDeleted when gone,
//    ErrUploadVersionConflict when changed, unless MayHaveLanded and what
//    stands there is this device's sync write, which is deleted instead;
//  - "move": FromLogicalPath to LogicalPath on condition of both ETags;
//    ErrUploadSourceMissing, ErrUploadVersionConflict.
// Transport failures carry a failure code (syncerror::CodeOf).
class Uploader {
 public:
  virtual ~Uploader() = default;
  virtual base::Result<UploadResult> Upload(const base::Context& ctx, const UploadSpec& spec) = 0;
};

// Optional: recovers the answer of an earlier write whose answer was lost.
class ReceiptRecoverer {
 public:
  virtual ~ReceiptRecoverer() = default;
  virtual base::Result<UploadResult> RecoverUploadReceipt(const base::Context& ctx, const UploadSpec& spec,
                                                          std::string_view version_id) = 0;
};

// Every upload fails with ErrUploaderNotReady (a warning line each).
class NotReadyUploader final : public Uploader {
 public:
  base::Result<UploadResult> Upload(const base::Context& ctx, const UploadSpec& spec) override;
};

// For tests of the whole program only: every upload "succeeds" with a
// version "fake-<uuid>" and the size and hash of its `UploadSpec`, and nothing is written.
class FakeSuccessUploader final : public Uploader {
 public:
  base::Result<UploadResult> Upload(const base::Context& ctx, const UploadSpec& spec) override;
};

// The switch of FakeSuccessUploader.
inline constexpr std::string_view kFakeUploadEnv = "ORVEL_DRIVE_FAKE_UPLOAD";
// Whether a value of kFakeUploadEnv switches it on: "1", "on", "yes" or
// "true" after trimming and lower-casing.
bool FakeUploadRequested(std::string_view value);
// The uploader that the composition root gives every volume: the fake one,
// announced by a warning line, when env_value (the variable's value, null
// when unset) asks for it; else null.
std::shared_ptr<Uploader> FakeUploaderFromEnv(const char* env_value);

// ---- The upload queue ----

class UploadQueueSource {
 public:
  virtual ~UploadQueueSource() = default;
  virtual base::Error Delete(std::string_view op_id) = 0;
  virtual base::Result<std::vector<model::PendingUpload>> ListDue(std::string_view volume_id, int64_t now_ms,
                                                                  int limit) = 0;
  virtual base::Error MarkRetry(std::string_view op_id, std::string_view state, int64_t next_retry_at_ms,
                                std::string_view err_msg, int64_t now_ms) = 0;
  virtual base::Result<bool> UpdateValidation(std::string_view op_id, std::string_view state,
                                              const std::optional<std::string>& local_hash, int64_t size,
                                              int64_t mtime_ns, int64_t now_ms) = 0;
};

// Optional capabilities of an UploadQueueSource.
class UploadGetter {
 public:
  virtual ~UploadGetter() = default;
  // dao::ErrNotFound when absent.
  virtual base::Result<model::PendingUpload> Get(std::string_view op_id) = 0;
};
class UploadDeferrer {
 public:
  virtual ~UploadDeferrer() = default;
  // Moves next_retry_at only while the row still equals intent; a changed
  // row is left alone without an error.
  virtual base::Error DeferUnchanged(const model::PendingUpload& intent, int64_t next_retry_at) = 0;
};
class UploadExistence {
 public:
  virtual ~UploadExistence() = default;
  virtual base::Result<bool> Exists(std::string_view op_id) = 0;
};
class MoveSourceLookup {
 public:
  virtual ~MoveSourceLookup() = default;
  virtual base::Result<bool> HasMoveFromAtOrBelow(std::string_view volume_id, std::string_view logical_path) = 0;
};
class MoveValidationUpdater {
 public:
  virtual ~MoveValidationUpdater() = default;
  virtual base::Result<bool> UpdateMoveValidation(std::string_view op_id, const std::optional<std::string>& followup,
                                                  const std::optional<std::string>& local_platform_file_id,
                                                  const std::optional<std::string>& local_hash, int64_t size,
                                                  int64_t mtime_ns, int64_t now_ms) = 0;
};
class UploadReceiptMarker {
 public:
  virtual ~UploadReceiptMarker() = default;
  virtual base::Result<bool> MarkUploadReceiptPending(std::string_view op_id, std::string_view marker,
                                                      std::string_view version_id, int64_t now_ms) = 0;
};
class TerminalHistoryDiscarder {
 public:
  virtual ~TerminalHistoryDiscarder() = default;
  virtual base::Result<bool> DiscardWithHistory(std::string_view op_id, const model::SyncHistory& history) = 0;
};

// The capabilities a queue offers; null where it has none.
struct UploadQueueCaps {
  UploadGetter* get = nullptr;
  UploadDeferrer* defer = nullptr;
  UploadExistence* exists = nullptr;
  MoveSourceLookup* move_from = nullptr;
  MoveValidationUpdater* move_validation = nullptr;
  UploadReceiptMarker* receipt = nullptr;
  TerminalHistoryDiscarder* discard = nullptr;
};
UploadQueueCaps CapsOf(UploadQueueSource* queue);

// Whether a remote change that the ledger holds but has not applied yet
// concerns a path: one at the path or at a folder above it, or a move away
// from either.
class PendingRemoteChangeLookup {
 public:
  virtual ~PendingRemoteChangeLookup() = default;
  virtual base::Result<bool> HasUnappliedTouching(std::string_view volume_id, std::string_view logical_path) = 0;
  // The same, leaving out changes parked after their last failed attempt.
  // An upsert waits while one is due: the remote change was made before
  // the upload, and applied after it, it would be taken for the newer
  // state. A lookup that does not offer this never holds an upload.
  virtual base::Result<bool> HasRetryableTouching(std::string_view volume_id, std::string_view logical_path) {
    (void)volume_id;
    (void)logical_path;
    return false;
  }
};

// Where a conflicted upsert leaves the file its guard found, as the auditor
// does for a remote file the ledger does not know: the apply stage brings it
// down as any remote write, keeping the local file as a conflict copy. The
// change feed may never report that file (a write whose run ended before it
// was reported), and the intent is gone once it is discarded.
class ConflictApplyQueue {
 public:
  virtual ~ConflictApplyQueue() = default;
  // Inserts the row unless a pending apply of its path exists; true when
  // inserted.
  virtual base::Result<bool> InsertIfAbsent(const model::PendingApply& row) = 0;
};

// ---- History and failure sinks ----

class SyncHistorySink {
 public:
  virtual ~SyncHistorySink() = default;
  virtual base::Error Upsert(const model::SyncHistory& row) = 0;
};
// Optional on a history sink: forgets the task's active rows, keeping a
// task with a failure row visible as "failed".
class HistoryActiveDiscarder {
 public:
  virtual ~HistoryActiveDiscarder() = default;
  virtual base::Error DiscardActiveByTask(std::string_view task_id) = 0;
};
// Optional on a history sink: deletes the task's row.
class HistoryTaskDeleter {
 public:
  virtual ~HistoryTaskDeleter() = default;
  virtual base::Error DeleteByTask(std::string_view task_id) = 0;
};

class SyncFailureSink {
 public:
  virtual ~SyncFailureSink() = default;
  virtual base::Error UpsertFailed(const model::SyncFailure& row) = 0;
  virtual base::Error DeleteByTask(std::string_view task_id) = 0;
  virtual base::Error DeleteUploadFailuresByPath(std::string_view volume_id, std::string_view logical_path) = 0;
  virtual base::Error DeleteObsoleteUploadFailuresAtOrBelow(std::string_view volume_id,
                                                            std::string_view logical_path) = 0;
  virtual base::Error DeleteConflictByPath(std::string_view volume_id, std::string_view logical_path) = 0;
};
// Optional on a failure sink: puts a "retrying" failure back to "failed".
class SyncFailureRetryUpdater {
 public:
  virtual ~SyncFailureRetryUpdater() = default;
  virtual base::Error UpdateRetryingFailed(std::string_view task_id, std::string_view code, std::string_view message,
                                           int64_t now_ms) = 0;
};

// ---- Local paths ----

class UploadPathMapper {
 public:
  virtual ~UploadPathMapper() = default;
  virtual std::string ToLocal(std::string_view logical_path) const = 0;
};
// Optional on a mapper.
class UploadRootProvider {
 public:
  virtual ~UploadRootProvider() = default;
  virtual std::string Root() const = 0;
};

// ---- The stage ----

inline constexpr int kUploadBatchMax = 256;
inline constexpr int kMaxUploadAttempts = 8;
inline constexpr base::Duration kUploadRetryBase = std::chrono::seconds(2);
inline constexpr base::Duration kUploadRetryCap = std::chrono::seconds(60);
inline constexpr int64_t kUploadDeferMs = 3000;
// How long after an attempt was cut off (or after the start, for an intent
// of an earlier run) a create's write may still land. No condition can
// refuse a create at a free path, and the store completes a request whose
// body it has even when the sender is gone.
inline constexpr int64_t kLateCreateWindowMs = 30000;
// The longest error text stored on an intent, in bytes.
inline constexpr size_t kUploadErrorTextMax = 1024;

struct UploadAdapterConfig {
  std::string VolumeID;
  std::string VolumeName;
  int BatchMax = 0;         // 0 or less: 256
  double JitterFrac = 0.0;  // above 0: each retry delay is jittered by up to this fraction
  std::shared_ptr<runtimepolicy::Store> Policy;
  std::shared_ptr<ratelimit::Limiter> Limiter;
};

// A uniform random number in [0, 1).
using RandomFunc = std::function<double()>;
// The default jitter source: a generator per thread, seeded from the
// system's random source.
double UniformRandom();

// "upload:" + op id: the history task and history id of an intent.
std::string UploadHistoryTaskID(std::string_view op_id);
// The failure list's code and message of a failed upload: "version_conflict"
// for a version conflict anywhere in the chain, else FailurePresentation.
FailureText UploadHistoryError(const base::Error& cause);
// "文件大小为 1.5 MiB，超过允许同步的大小限制" for size bytes.
std::string FileTooLargeMessage(int64_t size);
// The retry delay after retry_count failed attempts: 2 s doubling, held at
// 60 s once it would reach it.
base::Duration UploadRetryDelay(int64_t retry_count);
// delay × (1 − f + 2·f·r) with f cut to 1 and r from rand; delay unchanged
// when f is not above 0 or rand is empty; never negative.
base::Duration JitteredDelay(base::Duration delay, double frac, const RandomFunc& rand);

// ErrUploadReceiptMissingETag when r's Hash is blank.
base::Error RequireUploadReceiptETag(const UploadResult& r);
// The file index state of a moved target by its follow-up: none "clean",
// "delete" "deleted_local", "file_too_large" itself, else "dirty".
std::string_view MoveLedgerState(const std::optional<std::string>& followup);
// platform_file_id of the file index row of the path; ErrNoRows when there
// is no row.
base::Result<std::optional<std::string>> LedgerIdentity(store::Tx& tx, std::string_view volume_id,
                                                        std::string_view logical_path);
// The statements of the commits, inside the caller's transaction.
base::Error CommitUploadedFileIndex(store::Tx& tx, const model::PendingUpload& u, const UploadResult& r,
                                    const std::string& local);
base::Error WriteSupersededUploadBaseline(store::Tx& tx, const model::PendingUpload& u, const UploadResult& r,
                                          const std::string& local, const detector::StatResult& st,
                                          const std::optional<std::string>& hash,
                                          const std::optional<std::string>& platform_file_id, int64_t now_ms);
base::Error CommitMovedFileIndex(store::Tx& tx, const model::PendingUpload& u, const UploadResult& r,
                                 const std::string& local);
// A new intent of op at logical_path for the volume and kind of u, under
// fresh op ids, made now.
base::Result<model::PendingUpload> FreshIntentOf(const model::PendingUpload& u, std::string_view op,
                                                 const std::string& logical_path, int64_t now);

// A pre-transfer check of one intent: whether the transfer may go on, and
// the error that ends the attempt (there may be none when it may not).
struct UploadReadiness {
  bool ready = false;
  base::Error err;
};

// The size limit when no policy source is configured: 1 GiB.
inline constexpr int64_t kDefaultMaxUploadFileSizeBytes = int64_t{1} << 30;

class UploadAdapter final : public UploadStep, public UploadBatchReporter {
 public:
  UploadAdapter(UploadAdapterConfig cfg, std::shared_ptr<UploadQueueSource> uploads, store::DB* db,
                std::shared_ptr<Uploader> up, std::shared_ptr<detector::FS> fs,
                std::shared_ptr<UploadPathMapper> mapper, std::shared_ptr<PathLocker> locker,
                std::shared_ptr<SyncHistorySink> history, base::Clock& clock);
  UploadAdapter(const UploadAdapter&) = delete;
  UploadAdapter& operator=(const UploadAdapter&) = delete;

  UploadAdapter& WithRootHealthGuard(std::function<base::Error()> check);
  UploadAdapter& WithFailures(std::shared_ptr<SyncFailureSink> failures);
  UploadAdapter& WithSyncWorkMetrics(std::shared_ptr<syncwork::Tracker> tracker);
  UploadAdapter& WithMetrics(std::shared_ptr<windowmetrics::Collector> metrics);
  UploadAdapter& WithConnectivity(std::shared_ptr<connectivity::Tracker> tracker);
  UploadAdapter& WithDestructiveEventFence(std::shared_ptr<DestructiveEventFence> fence);
  UploadAdapter& WithExcludedPath(std::function<bool(std::string_view logical_path)> excluded);
  // Replaces the jitter source (tests script it); ignored while the jitter
  // fraction is not above 0.
  UploadAdapter& WithRandomSource(RandomFunc rand);
  // An upsert refused because the store no longer has its base (see
  // ErrUploadBaseMissing) waits until a pull that left after the refusal has
  // read the feed to its end. A remote change of the path that this brought
  // in wins (the intent waits for its apply, which keeps the local content);
  // with none, the path is gone for good and the file goes up as a new one,
  // on condition that the path is still free. Without these the intent is
  // dropped like any conflicted one.
  //
  // The same feed also holds back a new file whose earlier attempt may have
  // reached the store: one queued before this adapter started (a run cut
  // off by a kill or a shutdown), or one whose last attempt failed without a
  // clear refusal. Another device may have moved or deleted that object
  // since, and a create-only upload finds the path free and writes it
  // again. Such an intent waits until a pull that left after the wait began
  // has read the feed to its end; a remote change of the path that it
  // brought in then goes first.
  UploadAdapter& WithBaseMissingWait(std::shared_ptr<FeedCatchUp> feed,
                                     std::shared_ptr<PendingRemoteChangeLookup> remote);
  // Conflicted upserts hand the file their guard found to the apply queue
  // (see ConflictApplyQueue); without it they leave it to the change feed.
  UploadAdapter& WithConflictApplies(std::shared_ptr<ConflictApplyQueue> applies);
  // Asks the detector to look at a local path again (logical, local, and
  // whether to look at all that lies below it too): a carried-out move that
  // finds something at its source once more (the file moved back after the
  // move was validated, say) drops the source's row, and nothing else would
  // look at what stands there.
  using LocalRescan = std::function<void(const std::string&, const std::string&, bool)>;
  UploadAdapter& WithLocalRescan(LocalRescan rescan);

  // Pushes the intent's next attempt 3 s ahead without counting a retry,
  // only while its row is unchanged. Only the queue's error is returned.
  base::Error DeferUpload(const model::PendingUpload& u, std::string_view reason);

  // Counts one failed attempt: the retry schedule on the intent (state
  // "error" after the 8th), its history ("queued", or "failed" with a
  // failure row) and the close of a manual retry. Reports nothing.
  void Backoff(const model::PendingUpload& u, const base::Error& cause);
  // Writes the attempt's history row; a failure row for "failed" with a
  // cause; the clean-up of the path's failures for "success".
  void RecordHistory(const model::PendingUpload& u, const UploadResult& r, std::string_view status,
                     const base::Error& cause);
  model::SyncHistory UploadHistory(const model::PendingUpload& u, const UploadResult& r, std::string_view status,
                                   const base::Error& cause) const;
  // Forgets the active history of a superseded or skipped task.
  void DeleteHistory(const model::PendingUpload& u);
  void RecordFileTooLargeHistory(const model::PendingUpload& u, int64_t size);
  void RecordFailure(const model::PendingUpload& u, const model::SyncHistory& h, int64_t now_ms);
  void ResolveFailuresAfterSuccess(const model::PendingUpload& u);
  void CloseManualRetryFailure(const model::PendingUpload& u, const base::Error& cause, int64_t now_ms);

  // ---- Commits of a carried-out intent (upload_commit.cpp,
  // upload_move_commit.cpp) ----
  //
  // Each makes one outcome durable in one ledger transaction, touching the
  // intent only under the op id it read (and op "move" for a move). On an
  // error return Backoff has already counted the attempt with the wrapped
  // cause and the underlying error is returned; on no error the attempt's
  // history is written.

  // After a successful write of an upsert: a second look at the local file
  // decides between the commit ("clean"), a delete follow-up (the file is
  // gone) and an upsert follow-up (the file changed meanwhile).
  base::Error CommitUpsert(const model::PendingUpload& u, const UploadResult& r);
  // After a successful delete, or with an empty result when the remote was
  // already gone. asked_at_ms, when set, is when the delete was asked for:
  // remote changes at or below the path queued before then are dropped.
  base::Error CommitDelete(const model::PendingUpload& u, const UploadResult& r, int64_t asked_at_ms = 0);
  // An upsert or delete refused because the remote changed: the intent is
  // dropped, the file index row is left for the pull to reconcile.
  base::Error DiscardConflictedUpload(const model::PendingUpload& u);
  // Which ledger rows a vanished upsert's delete asks for.
  enum class VanishedRow {
    kAny,        // a tombstone is written for any path
    kKnownPath,  // a path the ledger has no row for gets none
    kKnownFile,  // no delete is queued unless the ledger has a file's row there
  };
  // Turns the uploaded upsert of a vanished file into a delete guarded by
  // the uploaded version, which keeps the upsert's queue time; true when
  // the delete was queued. The ledger's row becomes the tombstone.
  base::Result<bool> QueueDeleteAfterVanishedUpsert(const model::PendingUpload& u, const UploadResult& r,
                                                     const std::string& local, VanishedRow rows = VanishedRow::kAny);
  // An upsert whose local file is gone may have been written by a transfer
  // whose answer never came (the process ended during it): when the store's
  // object at the path carries this intent's client op id, the intent
  // becomes a delete on condition of that object's ETag. True when the
  // intent was replaced or is left for a retry; false when nothing of it is
  // in the store.
  base::Result<bool> RemoveInterruptedUpload(const base::Context& ctx, const model::PendingUpload& u,
                                             const std::string& local);
  // The same upsert of a known file, with nothing of it in the store yet:
  // the store may still complete a write of it on the upsert's base, which
  // no change feed reports to this device. The intent becomes a delete on
  // condition of that base; keeping the upsert's queue time, it is sent as
  // a delete whose path may hold this device's write
  // (UploadSpec::MayHaveLanded). True when the intent was replaced.
  base::Result<bool> DeleteOnBaseOfInterruptedUpload(const model::PendingUpload& u, const std::string& local);
  // Re-bases the path's upsert (the same one with a fresh op id, or a newer
  // one) on the uploaded version; true when an intent was re-based.
  base::Result<bool> QueueUpsertAfterSupersededUpload(const model::PendingUpload& u, const UploadResult& r,
                                                      const std::string& local, const detector::StatResult& st,
                                                      const std::optional<std::string>& hash);
  // Marks the intent so that its next attempt recovers the write's ETag;
  // returns cause.
  base::Error DeferUploadReceiptRecovery(const model::PendingUpload& u, const UploadResult& r,
                                         const base::Error& cause);
  // After a successful rename: the target is looked at again to decide what
  // the move still owes.
  base::Error CommitMove(const model::PendingUpload& u, const UploadResult& r);
  void RescanTakenSource(const model::PendingUpload& u, const detector::StatResult& target);
  // Whether a committed file delete took its folder, known only through
  // its entries, from the store; if so, and the folder stands here empty,
  // the deleted path is handed to the detector, which keeps the folder.
  static base::Result<bool> EmptiedImplicitFolderTx(store::Tx& tx, const std::string& volume_id,
                                                    const std::string& logical_path);
  void RescanEmptiedFolder(const std::string& logical_path);
  // Hands what stands at the path to the detector, unless it is nothing or
  // the file of except_platform_id; with below, a folder there is looked at
  // with all it holds.
  void RescanTakenPath(const std::string& logical_path, std::string_view except_platform_id = {},
                       bool below = false);
  // A rename refused because the remote changed (source_missing false) or
  // because its source is gone: the local target is kept as a new upload
  // and the source is given up.
  base::Error DegradeConflictedMove(const model::PendingUpload& u, bool source_missing);

  // ---- One intent and the batch step (upload_step.cpp) ----

  // One batch: the due intents of the volume, each under its path locks,
  // file upserts of non-overlapping paths in parallel windows of
  // TransferParallelism. Errors of single rows are never returned; any of
  // them closes the stage for 1 s.
  BatchOutcome RunUploadsWithResult(const base::Context& ctx) override;
  base::Error RunUploads(const base::Context& ctx) override;
  // The limiter's current limit when above 0, else 1.
  int TransferParallelism() const;

  // Carries one intent (a copy) from re-validation through the transfer to
  // its commit, deferral or counted retry; progressed is set only by a
  // successful commit. Runs under the intent's path locks.
  base::Error UploadOneWithProgress(const base::Context& ctx, model::PendingUpload u, bool& progressed);

  // With an exclusion hook: whether it excludes the path or the move's source.
  bool IsExcluded(const model::PendingUpload& u) const;
  // The UploadSpec of a validated intent.
  UploadSpec BuildSpec(const model::PendingUpload& u) const;

  const std::string& volume_id() const { return volume_id_; }
  int batch_max() const { return batch_max_; }
  const UploadQueueCaps& queue_caps() const { return queue_caps_; }
  Uploader& uploader() const { return *up_; }
  // The uploader's receipt recovery; null when it has none.
  ReceiptRecoverer* receipt_recoverer() const { return receipt_recoverer_; }

 private:
  int64_t NowMs() const { return base::UnixMillis(clock_.Now()); }

  // The steps of UploadOneWithProgress; outcome is the work outcome.
  base::Error UploadSteps(const base::Context& ctx, model::PendingUpload& u, bool& progressed, int& outcome,
                          int64_t started_ms);
  // The transfer and the handling of its answer.
  base::Error TransferAndCommit(const base::Context& ctx, const model::PendingUpload& u, bool recover_receipt,
                                bool& progressed, int& outcome, int64_t started_ms);
  base::Error RunUploadRow(const base::Context& ctx, const model::PendingUpload& u, uint64_t listed_epoch,
                           bool& progressed);
  int64_t MaxUploadFileSize() const;
  bool Offline() const;
  bool AllowsDestructiveNow() const;

  // The refused upsert waits (its refusal time kept by op id).
  base::Error HoldBaseMissingUpload(const model::PendingUpload& u, int& outcome);
  // For an intent held that way: ready once it may go up as a new file (u
  // rewritten so), else deferred or failed.
  UploadReadiness ResolveBaseMissing(model::PendingUpload& u, int& outcome);
  // Defers an upsert, or a file's move, while a remote change of its path
  // (or of the move's source) waits to be applied.
  UploadReadiness YieldToRemoteChange(const model::PendingUpload& u, int& outcome);
  void ForgetBaseMissing(const std::string& op_id);
  // A create-only upsert whose earlier attempt may have landed waits for the
  // change feed (see WithBaseMissingWait).
  UploadReadiness AwaitFeedForUncertainCreate(const model::PendingUpload& u, int& outcome);
  // Notes a failed attempt whose write may have reached the store.
  void NoteUncertainAttempt(const model::PendingUpload& u, const base::Error& err);
  void ForgetUncertainAttempt(const std::string& logical_path);
  // Whether a write of the intent's path may have landed unrecorded (see
  // UploadSpec::MayHaveLanded).
  bool MayHaveLanded(const model::PendingUpload& u);
  // Whether a cut-off create of the intent's path may still land in the
  // store (kLateCreateWindowMs).
  bool LateCreateMayLand(const model::PendingUpload& u);
  // Whether the intent, or an upsert it took the place of at its path, was
  // queued by an earlier run, whose attempt of it may have been cut off
  // after the write.
  bool QueuedByEarlierRun(const model::PendingUpload& u) const;
  // Whether a move out of the path or below it is still due (a folder
  // replaced by a file removes that folder).
  base::Result<bool> MoveOutPending(const model::PendingUpload& u);

  // Queues the apply of the file a conflicted upsert's guard found.
  base::Error HandOverConflictingFile(const model::PendingUpload& u, const base::Error& err);
  base::Error DiscardExcludedUpload(const model::PendingUpload& u);
  base::Error DiscardUnsafeLocalUpload(const model::PendingUpload& u);
  base::Error DiscardSupersededExcludedMove(const model::PendingUpload& u, std::string_view reason);
  base::Error SplitExcludedMove(const model::PendingUpload& u, bool source_excluded, bool target_excluded);
  base::Result<bool> MoveSourceRecreated(const model::PendingUpload& u);
  // done is true when the move was dropped: the ledger no longer records
  // its source as the entry it moves.
  UploadReadiness DropSupersededMove(const model::PendingUpload& u);
  // Whether the file at the move's target is the one the ledger records
  // there: same size and time, and the same identity when both are known.
  bool TargetHoldsRecorded(const model::PendingUpload& u, std::optional<int64_t> size,
                           std::optional<int64_t> mtime_ns, const std::optional<std::string>& id);
  // ready is true when the move was dropped: its target is gone and its
  // entry is back at the source.
  UploadReadiness DropUndoneMove(const model::PendingUpload& u);
  base::Result<bool> DeferDirectoryDelete(const model::PendingUpload& u);
  // done is true when the intent was dropped.
  UploadReadiness DiscardIgnoredUpsert(const model::PendingUpload& u);
  // Each may rewrite u (the returned intent).
  UploadReadiness RefreshMoveFingerprint(model::PendingUpload& u);
  UploadReadiness UpdateMoveValidation(model::PendingUpload& u, const detector::StatResult& st,
                                       const std::optional<std::string>& hash);
  UploadReadiness RefreshUploadFingerprint(const base::Context& ctx, model::PendingUpload& u);
  UploadReadiness RequireLocalFolder(const base::Context& ctx, const model::PendingUpload& u);
  base::Error ForgetUnsentFingerprint(const model::PendingUpload& u);
  // Whether the ledger records the file now at the upsert's path as the
  // store's version, while the upsert was queued for another file or
  // content: a clean row with the file's very fingerprint.
  base::Result<bool> ReplacedByStoreVersion(const model::PendingUpload& u, const detector::StatResult& st);
  UploadReadiness DropVanishedUpsert(const base::Context& ctx, const model::PendingUpload& u,
                                     const std::string& local, std::string_view entry);
  UploadReadiness RecheckUploadFingerprint(const base::Context& ctx, const model::PendingUpload& u);

  std::string volume_id_;
  std::string volume_name_;
  int batch_max_;
  std::shared_ptr<UploadQueueSource> uploads_;
  UploadQueueCaps queue_caps_;
  store::DB* db_;
  std::shared_ptr<Uploader> up_;
  ReceiptRecoverer* receipt_recoverer_ = nullptr;
  std::shared_ptr<detector::FS> fs_;
  std::shared_ptr<UploadPathMapper> mapper_;
  UploadRootProvider* mapper_root_ = nullptr;
  std::shared_ptr<PathLocker> locker_;
  std::shared_ptr<SyncHistorySink> history_;
  HistoryActiveDiscarder* history_discarder_ = nullptr;
  HistoryTaskDeleter* history_deleter_ = nullptr;
  std::shared_ptr<SyncFailureSink> failures_;
  SyncFailureRetryUpdater* failure_retry_updater_ = nullptr;
  base::Clock& clock_;
  std::shared_ptr<syncwork::Tracker> sync_work_metrics_;
  std::shared_ptr<windowmetrics::Collector> metrics_;
  double jitter_frac_;
  RandomFunc rand_fn_;
  std::shared_ptr<runtimepolicy::Store> policy_;
  std::shared_ptr<ratelimit::Limiter> limiter_;
  std::function<base::Error()> root_health_;
  std::function<bool(std::string_view)> excluded_;
  LocalRescan local_rescan_;
  std::shared_ptr<DestructiveEventFence> destructive_fence_;
  std::shared_ptr<connectivity::Tracker> connectivity_;
  std::shared_ptr<FeedCatchUp> feed_catch_up_;
  std::shared_ptr<PendingRemoteChangeLookup> remote_changes_;
  std::shared_ptr<ConflictApplyQueue> conflict_applies_;
  std::mutex base_missing_mu_;
  // op id -> Unix ms of the refusal, for upserts whose base was missing.
  std::unordered_map<std::string, int64_t> base_missing_since_;
  // A path whose earlier write may have landed unrecorded; it stays until
  // its upload commits.
  struct UncertainPath {
    // Unix ms from which a create-only upsert of it waits for the feed.
    int64_t feed_wait_since = 0;
    // Unix ms of the last attempt at it cut off after its request may have
    // gone out; 0 for an intent of an earlier run met by this one.
    int64_t cut_off_at = 0;
  };
  std::unordered_map<std::string, UncertainPath> uncertain_;
  // Intents created before this moment come from an earlier run.
  const int64_t started_ms_;
  // Unix ms before which a new batch does nothing (the failure gate).
  std::atomic<int64_t> retry_after_ms_{0};
};

}  // namespace orveldrive::syncer
