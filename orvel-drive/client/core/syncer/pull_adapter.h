// The pull stage of one volume.
//
// Each `Pull` reads one page of the volume's change feed after the stored
// cursor, turns every change into a pending apply and advances the stored
// cursor in the same ledger transactions as the applies it covers; only then
// is the cursor acknowledged to the server. A change that cannot be turned
// into a safe logical path is recorded as stuck and stops the cursor in front
// of it until a later cursor passes it.
//
// Batches: a page is written in transactions of up to `persistBatchSize`
// changes (never more than the page limit). Each transaction, path locks
// included, has 2 s; one that misses it is retried at once with half as many
// changes, and every success allows one more.
//
// Stores are reached through the small interfaces below; the optional ones
// (acknowledgement marks, row reads, supersession fences) are discovered on
// the given objects at run time and their step is skipped when missing.
//
// Thread safety: one task (the volume's pull loop) calls Pull at a time; the
// apply stage runs concurrently and meets the pull through the path locker.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/core/syncer/feed_catchup.h"
#include "orvel-drive/client/core/syncer/pathlock.h"
#include "orvel-drive/client/core/syncer/pull_client.h"
#include "orvel-drive/client/core/syncer/syncer.h"
#include "orvel-drive/client/internal/model/model.h"
#include "base/sentinel.h"

namespace orveldrive::connectivity {
class Tracker;
}
namespace orveldrive::runtimepolicy {
class Store;
}
namespace orveldrive::syncwork {
class Tracker;
}

namespace orveldrive::syncer {

// ---- Stores, as the stage needs them ----

class PullProgressStore {
 public:
  virtual ~PullProgressStore() = default;
  // dao::ErrNotFound when the volume has no row.
  virtual base::Result<model::SyncProgress> Get(std::string_view volumeID) = 0;
  virtual base::Error Upsert(const model::SyncProgress& p) = 0;
};
class AcknowledgedPullProgressStore {
 public:
  virtual ~AcknowledgedPullProgressStore() = default;
  // Raises the stored acknowledged cursor, never lowering it.
  virtual base::Error MarkAcked(std::string_view volumeID, int64_t seq) = 0;
};

class PendingApplySink {
 public:
  virtual ~PendingApplySink() = default;
  virtual base::Error Upsert(const model::PendingApply& row) = 0;
};
class PendingApplyReader {
 public:
  virtual ~PendingApplyReader() = default;
  // dao::ErrNotFound when absent.
  virtual base::Result<model::PendingApply> Get(std::string_view applyID) = 0;
};
class PendingApplySupersessionFencer {
 public:
  virtual ~PendingApplySupersessionFencer() = default;
  virtual base::Error FenceSuperseded(std::string_view volumeID, std::string_view logicalPath, int64_t seq) = 0;
};
class PendingApplySupersessionFenceClearer {
 public:
  virtual ~PendingApplySupersessionFenceClearer() = default;
  virtual base::Error ClearSupersededFence(std::string_view volumeID, std::string_view logicalPath, int64_t seq) = 0;
};

class PullBatchStore {
 public:
  virtual ~PullBatchStore() = default;
  // The rows and the progress in one transaction bound to ctx.
  virtual base::Error PersistPullBatch(const base::Context& ctx, const model::SyncProgress& progress,
                                       const std::vector<model::PendingApply>& rows) = 0;
};

class StuckSink {
 public:
  virtual ~StuckSink() = default;
  virtual base::Error ClearUpTo(std::string_view volumeID, int64_t seq) = 0;
  // Keeps the first row of a (volume, seq).
  virtual base::Error Insert(const model::StuckChange& c) = 0;
};

// ---- Conversion errors ----

inline const base::Error ErrObjectKeyOutOfPrefix = base::NewSentinel("object key outside volume prefix");
inline const base::Error ErrEmptyLogicalPath = base::NewSentinel("empty logical path");
inline const base::Error ErrUnsafeLogicalPathSegment = base::NewSentinel("unsafe logical path segment");
inline const base::Error ErrReservedDirPath = base::NewSentinel("logical path targets reserved dir");
inline const base::Error ErrUnresolvableObjectKey = base::NewSentinel("cannot reverse physical object key");

// The stuck code and stored message of a conversion failure: "out_of_prefix",
// "empty_logical_path", "unsafe_path_segment", "reserved_dir",
// "unresolvable_object_key", else "unknown".
std::pair<std::string, std::string> StuckCodeOf(const base::Error& err);

// path without its leading and trailing "/", when it is a safe logical path:
// not empty, no empty, "." or ".." segment, not in the reserved directory.
base::Result<std::string> ValidateLogicalPath(std::string_view path);

// A failure of one phase of Pull: its text is err's, and it wraps err.
class PullStageError final : public base::ErrorNode {
 public:
  PullStageError(std::string stage, base::Error err)
      : base::ErrorNode(err.text(), "", {err}), stage_(std::move(stage)) {}
  const std::string& stage() const { return stage_; }

 private:
  std::string stage_;
};

// ---- The stage ----

using ObjectKeyResolver = std::function<std::pair<std::string, bool>(std::string_view objectKey)>;

struct PullAdapterConfig {
  std::string VolumeID;
  std::string DeviceID;
  std::string VolumePrefixPath;
  int32_t Limit = 0;
  const runtimepolicy::Store* Policy = nullptr;
  ObjectKeyResolver ObjectKeyToLogical;
};

// The skip reasons of changes this device does not synchronise.
inline constexpr std::string_view kSkipReservedDir = "reserved_dir";
inline constexpr std::string_view kSkipCloudExclusion = "cloud_exclusion";
inline constexpr std::string_view kSkipGitDir = "git_dir";

class PullAdapter final : public RemotePuller {
 public:
  // The stores must outlive the adapter. clock stamps rows and progress
  // (null: the system clock); time-outs run on the system clock.
  PullAdapter(PullAdapterConfig cfg, PullClient* client, PullProgressStore* progress, PendingApplySink* applies,
              base::Clock* clock = nullptr);

  PullAdapter& WithPullBatchStore(PullBatchStore* s);
  PullAdapter& WithStuckSink(StuckSink* s);
  PullAdapter& WithPathLocker(std::shared_ptr<PathLocker> l);
  PullAdapter& WithConnectivity(connectivity::Tracker* t);
  PullAdapter& WithExcludedPath(std::function<bool(std::string_view)> excluded);
  PullAdapter& WithSyncWorkMetrics(syncwork::Tracker* t);
  // Told of every pull that read the feed to its end without an error.
  PullAdapter& WithFeedCatchUp(std::shared_ptr<FeedCatchUp> c);
  // Called once the full-sync flag that a page asked for is stored: the
  // stage stops from then on, and the volume has to start over (its start
  // resynchronises).
  PullAdapter& WithFullSyncRequested(std::function<void()> f);

  // One page: whether changes were taken or more wait, and the failure.
  PullOutcome Pull(const base::Context& ctx) override;

  // A change as a pending apply (or a skip), stamped with now.
  struct Conversion {
    std::optional<model::PendingApply> intent;
    std::string skip;  // the reason when skipped
    std::string rule;  // the exclusion rule of a "cloud_exclusion" skip
  };
  base::Result<Conversion> ToPendingApply(const ObjectState& s, int64_t now) const;
  base::Result<std::string> ResolveObjectKey(std::string_view key) const;

  int32_t PersistBatchSize() const { return persist_batch_size_; }

 private:
  struct Run;
  struct Prefix;

  PullOutcome PullPage(const base::Context& ctx, Run& run);
  Prefix BuildPullPrefix(Run& run, size_t from, size_t n) const;
  // The latest change queued for an apply id: in `queued` (this run's,
  // not written yet), else the ledger's pending row; nullopt when none.
  base::Result<std::optional<model::PendingApply>> LatestQueued(
      const std::string& apply_id, const std::map<std::string, model::PendingApply>& queued) const;
  // What must be queued with `intent` besides it: a move (of a file or of
  // a folder's marker) not applied yet that gives way to a newer change of
  // its target had taken the entry away from its source, and that stays as
  // a delete of the source at the move's seq (unless a newer change of the
  // source decides it), which may in turn replace such a move. Updates
  // `queued` with what it returns.
  base::Result<std::vector<model::PendingApply>> SourceReleases(
      const model::PendingApply& intent, std::map<std::string, model::PendingApply>& queued) const;
  PullOutcome PullBatched(const base::Context& ctx, Run& run);
  PullOutcome PullPerChange(const base::Context& ctx, Run& run);
  base::Error PersistPullPrefix(const base::Context& ctx, const std::vector<model::PendingApply>& intents,
                                const model::SyncProgress& progress);
  base::Error WriteIntent(const base::Context& ctx, const model::PendingApply& intent);
  base::Error Commit(const base::Context& ctx, Run& run, int64_t cursor);
  PullOutcome CommitFailure(const Run& run, int64_t target, const base::Error& err) const;
  base::Error AckProgress(const base::Context& ctx, int64_t cursor, model::SyncProgress& p);
  void RecordStuck(const ObjectState& s, const base::Error& err, int64_t now) const;
  void ClearStuckUpTo(int64_t seq) const;
  void LogSkip(const Conversion& c) const;
  // Own-device states are passed over, but for a delete that takes the
  // place of an older change of its path still queued (TakesChange). An
  // unknown (empty) device id owns nothing: it would otherwise claim every
  // change that names no device.
  bool OwnChange(const ObjectState& s) const { return !cfg_.DeviceID.empty() && s.SourceDeviceID == cfg_.DeviceID; }
  base::Result<bool> TakesChange(const ObjectState& s, const std::map<std::string, model::PendingApply>& queued) const;
  base::Error Failure(const Run& run, std::string_view stage, int64_t target, const base::Error& err) const;
  int64_t NowMs() const;

  PullAdapterConfig cfg_;
  PullClient* client_;
  PullProgressStore* progress_;
  AcknowledgedPullProgressStore* acked_;
  PendingApplySink* applies_;
  PendingApplyReader* reader_;
  PendingApplySupersessionFencer* fencer_;
  PendingApplySupersessionFenceClearer* clearer_;
  PullBatchStore* batch_ = nullptr;
  StuckSink* stuck_ = nullptr;
  std::shared_ptr<PathLocker> locker_;
  connectivity::Tracker* connectivity_ = nullptr;
  std::function<bool(std::string_view)> excluded_;
  syncwork::Tracker* sync_work_ = nullptr;
  std::shared_ptr<FeedCatchUp> catch_up_;
  std::function<void()> on_full_sync_;
  base::Clock& clock_;
  int32_t persist_batch_size_;
};

}  // namespace orveldrive::syncer
