/*
 * Pulls one page of remote changes for a volume, turns them into pending applies, stores those
 * with the sync cursor and then acknowledges the cursor. Pull runs PullPage, which loads the
 * stored progress, sends the request and hands the page to PullBatched when a batch store is set,
 * otherwise to PullPerChange. Both convert states in page order and stop at one that cannot be
 * converted, so the next pull resumes from the last stored cursor. A Run carries the state of one
 * call, while persist_batch_size_ outlives it.
 */
#include "orvel-drive/client/core/syncer/pull_adapter.h"

#include <algorithm>
#include <chrono>

#include "base/failpoint.h"
#include "base/text.h"
#include "orvel-drive/client/core/connectivity/connectivity.h"
#include "orvel-drive/client/core/ignore/ignore.h"
#include "orvel-drive/client/core/observability/syncwork/syncwork.h"
#include "orvel-drive/client/core/runtimepolicy/runtimepolicy.h"
#include "orvel-drive/client/internal/backendreq/backendreq.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/syncpath/syncpath.h"

namespace orveldrive::syncer {

using base::Errorf;
using namespace std::chrono_literals;

namespace {

// Bounds one attempt at a batch write; the locker and the store get the same context. PullBatched
// answers an expired attempt with a smaller batch.
constexpr base::Duration kBatchAttempt = 2s;
constexpr base::Duration kAckTimeout = 2s;
// Within this time of the last stored pull, an empty pull that moves nothing skips the progress
// write. With a stamp of 100000, a pull at 129999 skips it and one at 130000 writes.
constexpr int64_t kIdleWindowMs = 30000;

// The result is a view into the argument, so the underlying string must outlive it. A string of
// slashes only becomes empty.
std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// A trailing slash is what marks a directory key. Ask this of the raw key, since resolved logical
// paths have lost their outer slashes.
bool EndsWithSlash(std::string_view s) { return !s.empty() && s.back() == '/'; }

int64_t Millis(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

bool DeadlineExpired(const base::Error& err) { return base::Is(err, base::DeadlineExceeded); }

// Keeps the stage name recoverable by type, which CommitFailure relies on.
base::Error StageError(std::string stage, const base::Error& err) {
  return base::MakeError<PullStageError>(std::move(stage), err);
}

}  // namespace

// The first table entry that the error wraps decides. The message is the sentinel's fixed text, so
// it does not vary with the key or path quoted in the full error.
std::pair<std::string, std::string> StuckCodeOf(const base::Error& err) {
  static const std::pair<const base::Error*, const char*> table[] = {
      {&ErrObjectKeyOutOfPrefix, "out_of_prefix"},
      {&ErrEmptyLogicalPath, "empty_logical_path"},
      {&ErrUnsafeLogicalPathSegment, "unsafe_path_segment"},
      {&ErrReservedDirPath, "reserved_dir"},
      {&ErrUnresolvableObjectKey, "unresolvable_object_key"},
  };
  for (const auto& [sentinel, code] : table) {
    if (base::Is(err, *sentinel)) return {code, sentinel->text()};
  }
  return {"unknown", "unclassified pull conversion failure"};
}

// Returns the path without its outer slashes: "/a/b/" gives "a/b". Inner slashes are not
// collapsed, so "a//b" fails on its empty segment, as do "." and ".." anywhere in the path.
base::Result<std::string> ValidateLogicalPath(std::string_view path) {
  std::string_view p = TrimSlashes(path);
  if (p.empty()) return Errorf("syncer: empty logical path: {}", ErrEmptyLogicalPath);
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t end = p.find('/', start);
    std::string_view seg = p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") {
      return Errorf("syncer: unsafe logical path segment {} in {}: {}", base::Quote(seg), base::Quote(path),
                    ErrUnsafeLogicalPathSegment);
    }
    // Only the top segment is compared, ignoring ASCII case; a folder of the same name deeper down
    // is accepted.
    if (first && base::EqualFoldASCII(seg, syncpath::kReservedDirName)) {
      return Errorf("syncer: logical path {} targets reserved dir {}: {}", base::Quote(path),
                    base::Quote(syncpath::kReservedDirName), ErrReservedDirPath);
    }
    first = false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::string(p);
}

// The state of one Pull call.
struct PullAdapter::Run {
  model::SyncProgress progress;  // P: the stored progress as it is known now
  // Unset while no progress is stored for the volume; Failure then prints "none" as the cursor
  // before the pull.
  std::optional<int64_t> cursor_sent;
  int32_t limit = 0;  // the page limit sent
  PullChangesResult page;
  int64_t now = 0;
  int64_t rpc_ms = 0;
  base::Time local_start{};
  bool local = false;  // the local phase has started
  bool replied = false;
};

// What converting a stretch of states gave: the intents to store and how far the conversion got
// before err, if there was one.
struct PullAdapter::Prefix {
  std::vector<model::PendingApply> intents;
  // UpdatedSeq of the last state examined, whether queued or skipped; meaningful only when
  // examined is above 0.
  int64_t cursor = 0;
  size_t examined = 0;
  base::Error err;
  bool stuck = false;  // err is a conversion failure of the state after `examined`
};

// Optional abilities of the two stores are probed by dynamic_cast. A store that lacks one leaves a
// null pointer, and the steps that need it are left out: without reader_ no queued row is looked
// up, without acked_ no acknowledged cursor is remembered.
PullAdapter::PullAdapter(PullAdapterConfig cfg, PullClient* client, PullProgressStore* progress,
                         PendingApplySink* applies, base::Clock* clock)
    : cfg_(std::move(cfg)),
      client_(client),
      progress_(progress),
      acked_(dynamic_cast<AcknowledgedPullProgressStore*>(progress)),
      applies_(applies),
      reader_(dynamic_cast<PendingApplyReader*>(applies)),
      fencer_(dynamic_cast<PendingApplySupersessionFencer*>(applies)),
      clearer_(dynamic_cast<PendingApplySupersessionFenceClearer*>(applies)),
      clock_(clock ? *clock : base::SystemClock()),
      persist_batch_size_(cfg_.Limit) {}

PullAdapter& PullAdapter::WithPullBatchStore(PullBatchStore* s) {
  batch_ = s;
  return *this;
}
PullAdapter& PullAdapter::WithStuckSink(StuckSink* s) {
  stuck_ = s;
  return *this;
}
PullAdapter& PullAdapter::WithPathLocker(std::shared_ptr<PathLocker> l) {
  locker_ = std::move(l);
  return *this;
}
PullAdapter& PullAdapter::WithConnectivity(connectivity::Tracker* t) {
  connectivity_ = t;
  return *this;
}
// The predicate gets validated logical paths without outer slashes, for a change's target and for
// a move's origin alike.
PullAdapter& PullAdapter::WithExcludedPath(std::function<bool(std::string_view)> excluded) {
  excluded_ = std::move(excluded);
  return *this;
}
PullAdapter& PullAdapter::WithSyncWorkMetrics(syncwork::Tracker* t) {
  sync_work_ = t;
  return *this;
}
// The callback runs only after the full-sync mark has been stored; if that write fails, it is not
// called.
PullAdapter& PullAdapter::WithFullSyncRequested(std::function<void()> f) {
  on_full_sync_ = std::move(f);
  return *this;
}
PullAdapter& PullAdapter::WithFeedCatchUp(std::shared_ptr<FeedCatchUp> c) {
  catch_up_ = std::move(c);
  return *this;
}

int64_t PullAdapter::NowMs() const { return base::UnixMillis(clock_.Now()); }

// A configured ObjectKeyToLogical replaces the prefix rule altogether, but its result is validated
// just the same. Otherwise the prefix must match on a segment boundary: with prefix "vol/a", the
// key "vol/a/x/" gives "x", "vol/ab/x" is out of prefix, and "vol/a" itself fails as an empty
// logical path.
base::Result<std::string> PullAdapter::ResolveObjectKey(std::string_view key) const {
  if (cfg_.ObjectKeyToLogical) {
    auto [path, ok] = cfg_.ObjectKeyToLogical(key);
    if (!ok) return Errorf("syncer: cannot reverse physical object key {}: {}", base::Quote(key), ErrUnresolvableObjectKey);
    return ValidateLogicalPath(path);
  }
  std::string_view prefix = TrimSlashes(cfg_.VolumePrefixPath);
  std::string_view rest = TrimSlashes(key);
  if (!prefix.empty()) {
    if (rest == prefix) {
      rest = {};
    } else if (rest.size() > prefix.size() && rest.substr(0, prefix.size()) == prefix && rest[prefix.size()] == '/') {
      rest.remove_prefix(prefix.size() + 1);
    } else {
      return Errorf("syncer: object key {} is outside volume prefix {}: {}", base::Quote(key),
                    base::Quote(cfg_.VolumePrefixPath), ErrObjectKeyOutOfPrefix);
    }
  }
  if (rest.empty()) return Errorf("syncer: empty logical path for object key {}: {}", base::Quote(key), ErrEmptyLogicalPath);
  return ValidateLogicalPath(rest);
}

// Gives an intent, a skip reason or an error. The difference matters to the cursor: a skip lets it
// pass the change, an error holds it there. A reserved-directory target is therefore turned into a
// skip, so that it cannot block the feed.
base::Result<PullAdapter::Conversion> PullAdapter::ToPendingApply(const ObjectState& s, int64_t now) const {
  Conversion out;
  auto path = ResolveObjectKey(s.ObjectKey);
  if (!path.ok()) {
    if (base::Is(path.error(), ErrReservedDirPath)) {
      out.skip = kSkipReservedDir;
      return out;
    }
    return path.error();
  }
  bool dir = EndsWithSlash(s.ObjectKey);
  const bool deleted = s.IsDeleted || s.EventType == kEventDeleted || s.EventType == kEventRemoved;
  // The origin of a move, when it is a path this device synchronises.
  std::optional<std::string> origin;
  // An origin that cannot be resolved, is excluded or equals the target is dropped without an
  // error; a move to a synchronised target then becomes a plain upsert.
  if (!deleted && s.EventType == kEventMoved && !s.OriginKey.empty()) {
    auto o = ResolveObjectKey(s.OriginKey);
    if (o.ok() && !ignore::MatchCloudDriveExclusion(*o, EndsWithSlash(s.OriginKey)).second &&
        !(excluded_ && excluded_(*o)) && *o != *path) {
      origin = std::move(*o);
    }
  }
  std::string skip, rule;
  if (auto [r, matched] = ignore::MatchCloudDriveExclusion(*path, dir); matched) {
    skip = kSkipCloudExclusion;
    rule = std::string(r);
  } else if (excluded_ && excluded_(*path)) {
    skip = kSkipGitDir;
  }
  // A skipped target ends the matter only when no origin is known. For moves: in to in is a move,
  // in to out a delete of the origin, out to in an upsert of the target, out to out a skip.
  if (!skip.empty() && !origin) {
    out.skip = std::move(skip);
    out.rule = std::move(rule);
    return out;
  }

  model::PendingApply a;
  a.Op = "upsert";
  // Moved to a path that is not synchronised: for this device the entry
  // left the tree, as if it had been deleted where it was.
  const bool moved_out = !skip.empty();
  if (moved_out) {
    logs::Infof("[syncer] pull move out of sync becomes delete volume={} from={} to={} reason={}", cfg_.VolumeID,
                base::Quote(*origin), base::Quote(*path), skip);
    a.Op = "delete";
    // From here on path and dir describe the origin, so that ApplyID, Kind and LogicalPath below
    // all name the place the entry left.
    path = std::move(*origin);
    dir = EndsWithSlash(s.OriginKey);
  } else if (deleted) {
    a.Op = "delete";
  } else if (origin) {
    a.Op = "move";
    a.FromLogicalPath = *origin;
  }
  // One ID for each path: volume v1 and path a/b give "pull:v1:a/b". A later change to the path
  // gets the same ID, which is how the older queued row is found. SourceReleases builds IDs in the
  // same form, so the two must change together.
  a.ApplyID = "pull:" + cfg_.VolumeID + ":" + *path;
  a.VolumeID = cfg_.VolumeID;
  a.Seq = s.UpdatedSeq;
  a.Kind = dir ? "directory" : "file";
  a.DirectoryMarker = dir;
  a.LogicalPath = std::move(*path);
  // The version, size and tag are the target's, not the origin's.
  if (!moved_out) {
    if (!s.VersionID.empty()) a.ZorbVersionID = s.VersionID;
    a.Size = s.Size;
    if (!s.ETag.empty()) a.RemoteEtag = s.ETag;
  }
  if (!s.SourceDeviceID.empty()) a.SourceReporterID = s.SourceDeviceID;
  a.State = "pending";
  a.CreatedAt = a.UpdatedAt = now;
  out.intent = std::move(a);
  return out;
}

void PullAdapter::LogSkip(const Conversion& c) const {
  if (c.skip == kSkipCloudExclusion) {
    logs::Infof("[cloud-drive-exclude] skipped direction=download entry=pull volume={} rule={}", cfg_.VolumeID, c.rule);
  } else {
    logs::Infof("[syncer] pull skipped volume={} reason={}", cfg_.VolumeID, c.skip);
  }
}

// A failed insert is only logged, so the caller still reports the conversion error itself.
void PullAdapter::RecordStuck(const ObjectState& s, const base::Error& err, int64_t now) const {
  if (stuck_ == nullptr) return;
  auto [code, message] = StuckCodeOf(err);
  model::StuckChange c;
  c.VolumeID = cfg_.VolumeID;
  c.Seq = s.UpdatedSeq;
  c.ObjectKey = s.ObjectKey;
  c.EventType = s.EventType;
  c.ErrorCode = code;
  c.ErrorMessage = message;
  c.FirstSeenAt = now;
  if (base::Error e = stuck_->Insert(c)) {
    logs::Warnf("[syncer] pull volume={} record stuck seq={} failed: {}", cfg_.VolumeID, s.UpdatedSeq, e);
  }
}

// Call this only once the cursor is stored: the records up to seq belong to changes the volume has
// then passed.
void PullAdapter::ClearStuckUpTo(int64_t seq) const {
  if (stuck_ == nullptr) return;
  if (base::Error e = stuck_->ClearUpTo(cfg_.VolumeID, seq)) {
    logs::Warnf("[syncer] pull volume={} clear stuck <={} failed: {}", cfg_.VolumeID, seq, e);
  }
}

// Intents of the batch being built come first, because the ledger does not hold them until the
// batch is written. No row, or no reader, is an empty result and not an error.
base::Result<std::optional<model::PendingApply>> PullAdapter::LatestQueued(
    const std::string& apply_id, const std::map<std::string, model::PendingApply>& queued) const {
  if (auto it = queued.find(apply_id); it != queued.end()) return std::optional<model::PendingApply>(it->second);
  if (reader_ == nullptr) return std::optional<model::PendingApply>();
  auto row = reader_->Get(apply_id);
  if (row.ok()) return std::optional<model::PendingApply>(std::move(*row));
  if (base::Is(row.error(), dao::ErrNotFound)) return std::optional<model::PendingApply>();
  return row.error();
}

// Finds moves that the intent pushes out of the queue and returns deletes for their sources, which
// would otherwise keep the old entry. Say a move a -> b with seq 5 is queued and an upsert of b
// arrives with seq 9: the result is a delete of a with seq 5. If a's own row was a move z -> a
// with seq 3, a delete of z with seq 3 follows. The intent and the releases are also entered in
// queued.
base::Result<std::vector<model::PendingApply>> PullAdapter::SourceReleases(
    const model::PendingApply& intent, std::map<std::string, model::PendingApply>& queued) const {
  std::vector<model::PendingApply> out;
  model::PendingApply next = intent;
  // Look up the older row before queued takes the new intent; the other way round the lookup would
  // find the intent itself.
  BASE_TRY(std::optional<model::PendingApply> replaced, LatestQueued(next.ApplyID, queued));
  queued[intent.ApplyID] = intent;
  // Each step follows one move further back; a chain longer than the queue
  // cannot be, the bound only keeps a damaged ledger from looping.
  for (int step = 0; step < 1024 && replaced; ++step) {
    const model::PendingApply& r = *replaced;
    const bool move = r.Op == "move" && r.FromLogicalPath && !r.FromLogicalPath->empty();
    if (!move || r.Seq >= next.Seq) break;
    // The newer move starts from the same source and will clear it itself, so no release is
    // needed.
    if (next.Op == "move" && next.FromLogicalPath == r.FromLogicalPath) break;
    model::PendingApply release;
    release.ApplyID = "pull:" + cfg_.VolumeID + ":" + *r.FromLogicalPath;
    release.VolumeID = cfg_.VolumeID;
    // The release keeps the old move's seq, not the new intent's, so that a later change at the
    // source still outranks it.
    release.Seq = r.Seq;
    release.Op = "delete";
    // A folder's move took its marker away: the release removes the marker
    // (and the folder when nothing is left in it); what was below it moved
    // with changes of its own.
    release.Kind = r.Kind;
    release.DirectoryMarker = r.Kind == "directory" && r.DirectoryMarker;
    release.LogicalPath = *r.FromLogicalPath;
    release.SourceReporterID = r.SourceReporterID;
    release.State = "pending";
    release.CreatedAt = release.UpdatedAt = intent.CreatedAt;
    BASE_TRY(std::optional<model::PendingApply> at_source, LatestQueued(release.ApplyID, queued));
    // The source has been given something newer since the move. If a -> b had seq 5 and a was
    // written again with seq 7, a delete of a would destroy that newer entry.
    if (at_source && at_source->Seq >= release.Seq) break;
    logs::Infof("[syncer] pull volume={} move {} -> {} seq={} gives way to seq={}; its source is released",
                cfg_.VolumeID, base::Quote(release.LogicalPath), base::Quote(r.LogicalPath), r.Seq, next.Seq);
    queued[release.ApplyID] = release;
    out.push_back(release);
    next = std::move(release);
    replaced = std::move(at_source);
  }
  return out;
}

// This device's own changes are in the ledger already and are skipped, but
// for a delete of a path whose older change is still queued here: the store
// no longer holds what that change brought (a folder's delete takes all that
// is in it, a file still on its way here too), so applied after the delete
// it would bring the file back here alone. The delete takes the older
// change's place (an apply in flight for it is fenced off), and the applier
// drops it as this device's own.
base::Result<bool> PullAdapter::TakesChange(const ObjectState& s,
                                            const std::map<std::string, model::PendingApply>& queued) const {
  if (!OwnChange(s)) return true;
  if (!(s.IsDeleted || s.EventType == kEventDeleted || s.EventType == kEventRemoved)) return false;
  // This conversion serves only to learn the path's ApplyID and seq and is then thrown away, so a
  // time of 0 does no harm; the caller converts again with the real one.
  auto conv = ToPendingApply(s, 0);
  // An own delete that cannot be converted counts as not taken, so it is passed over and does not
  // become stuck.
  if (!conv.ok() || !conv->intent) return false;
  BASE_TRY(std::optional<model::PendingApply> older, LatestQueued(conv->intent->ApplyID, queued));
  if (!older || older->Seq >= conv->intent->Seq) return false;
  logs::Infof("[syncer] pull volume={} own delete seq={} takes the place of queued seq={} op={} path={}",
              cfg_.VolumeID, s.UpdatedSeq, older->Seq, older->Op, base::Quote(conv->intent->LogicalPath));
  return true;
}

// Converts states [from, from + n), which must lie within the page, and stores no intents. It
// stops at the first error and leaves the intents before it in place. The stuck flag separates a
// state that cannot be converted, where PullBatched may store what came before, from a failed
// ledger read, where it stores nothing of this batch.
PullAdapter::Prefix PullAdapter::BuildPullPrefix(Run& run, size_t from, size_t n) const {
  Prefix out;
  std::map<std::string, model::PendingApply> queued;
  for (size_t i = from; i < from + n; ++i) {
    const ObjectState& s = run.page.States[i];
    auto take = TakesChange(s, queued);
    if (!take.ok()) {
      out.err = take.error();
      return out;
    }
    if (*take) {
      auto conv = ToPendingApply(s, run.now);
      if (!conv.ok()) {
        RecordStuck(s, conv.error(), run.now);
        out.err = conv.error();
        out.stuck = true;
        return out;
      }
      if (!conv->intent) {
        LogSkip(*conv);
      } else {
        bool redundant = false;
        if (reader_ != nullptr) {
          auto existing = reader_->Get(conv->intent->ApplyID);
          if (existing.ok()) {
            // An equal seq counts as redundant too, so a state pulled again while its row is still
            // there is not queued twice.
            redundant = existing->Seq >= conv->intent->Seq;
          } else if (!base::Is(existing.error(), dao::ErrNotFound)) {
            out.err = existing.error();
            return out;
          }
        }
        if (!redundant) {
          auto releases = SourceReleases(*conv->intent, queued);
          if (!releases.ok()) {
            out.err = releases.error();
            return out;
          }
          for (model::PendingApply& r : *releases) out.intents.push_back(std::move(r));
          out.intents.push_back(std::move(*conv->intent));
        }
      }
    }
    // Reached for queued, skipped and redundant states alike, so a run of skips still moves the
    // cursor.
    out.cursor = s.UpdatedSeq;
    ++out.examined;
  }
  return out;
}

// Hands intents and progress to the store in one call, so the cursor is never stored apart from
// the intents it covers. An empty list is still written, which moves the cursor past a batch of
// skips. Metrics and stuck records are touched only after success; on an error the caller must
// keep its old progress.
base::Error PullAdapter::PersistPullPrefix(const base::Context& ctx, const std::vector<model::PendingApply>& intents,
                                           const model::SyncProgress& progress) {
  std::vector<std::string> mutation_keys, cancel_keys;
  for (const model::PendingApply& a : intents) {
    // An intent can lock more paths than it cancels: the lock keys come from ApplyLockPaths, the
    // cancel key is its logical path alone.
    for (std::string& k : ApplyLockPaths(a)) mutation_keys.push_back(std::move(k));
    cancel_keys.push_back(a.LogicalPath);
  }
  auto [attempt, cancel] = base::WithTimeout(ctx, kBatchAttempt);
  // The init-capture names attempt explicitly because C++17 does not allow a lambda to capture a
  // structured binding directly.
  auto write = [&, &attempt = attempt] { return batch_->PersistPullBatch(attempt, progress, intents); };
  base::Error err =
      locker_ ? locker_->FenceSupersedeBatchContext(attempt, mutation_keys, cancel_keys, write) : write();
  cancel();
  if (err) return err;
  for (size_t i = 0; i < intents.size(); ++i) {
    syncwork::Enqueued(sync_work_, {syncwork::Kind::kApply, syncwork::Source::kPull});
  }
  ClearStuckUpTo(progress.LastSyncedSeq);
  return {};
}

// With an acknowledging store, a cursor already covered is not sent again: LastAckedSeq 40 and
// cursor 40 return at once. Without one, each call sends. If MarkAcked fails after the server took
// the cursor, p stays as it was and a later pull sends the cursor again.
base::Error PullAdapter::AckProgress(const base::Context& ctx, int64_t cursor, model::SyncProgress& p) {
  if (acked_ != nullptr && p.LastAckedSeq >= cursor) return {};
  auto [actx, cancel] = base::WithTimeout(ctx, kAckTimeout);
  base::Error err = client_->AckCursor(actx, {cfg_.DeviceID, cfg_.VolumeID, cursor});
  cancel();
  if (err) return err;
  if (acked_ != nullptr) {
    BASE_RETURN_IF_ERROR(acked_->MarkAcked(cfg_.VolumeID, cursor));
    p.LastAckedSeq = std::max(p.LastAckedSeq, cursor);
  }
  return {};
}

base::Error PullAdapter::Failure(const Run& run, std::string_view stage, int64_t target, const base::Error& err) const {
  std::string suffix;
  // In these two stages no page has arrived yet, so there is no backend log ID to add.
  if (stage != "snapshot" && stage != "request") suffix = backendreq::LogIDSuffix(run.page.BackendLogID);
  int64_t local_ms = run.local ? Millis(base::SystemClock().Now() - run.local_start) : 0;
  std::string before = run.cursor_sent ? std::to_string(*run.cursor_sent) : "none";
  return Errorf("syncer: pull stage={} volume={}{} rpc_ms={} local_ms={} states={} cursor_before={} cursor_target={}: {}",
                stage, cfg_.VolumeID, suffix, run.rpc_ms, local_ms, run.page.States.size(), before, target,
                StageError(std::string(stage), err));
}

PullOutcome PullAdapter::Pull(const base::Context& ctx) {
  Run run;
  // Taken before the request goes out: a change made while the call runs may be missing from the
  // page, so only this earlier moment can be reported as drained.
  const int64_t requested_ms = NowMs();
  PullOutcome out = PullPage(ctx, run);
  // run.local tells a handled reply from the early return for an owed full sync, which carries no
  // error either.
  if (catch_up_ && !out.err && run.local && !run.page.HasMore && !run.page.NeedFullSync) {
    catch_up_->Drained(requested_ms);
  }
  return out;
}

PullOutcome PullAdapter::PullPage(const base::Context& ctx, Run& run) {
  auto stored = progress_->Get(cfg_.VolumeID);
  if (stored.ok()) {
    run.progress = *stored;
    run.cursor_sent = stored->LastSyncedSeq;
  } else if (base::Is(stored.error(), dao::ErrNotFound)) {
    run.progress.VolumeID = cfg_.VolumeID;
  } else {
    return {false, Failure(run, "snapshot", 0, stored.error())};
  }
  // While the stored mark stands, no request is sent and no progress is reported. Nothing in this
  // class's pull path clears it.
  if (run.progress.NeedFullSync) return {false, {}};

  // The policy is asked again on each pull, so a changed limit takes effect with the next page.
  run.limit = cfg_.Policy ? cfg_.Policy->Get().PullChangesLimit : cfg_.Limit;
  base::Time started = base::SystemClock().Now();
  auto page = client_->PullChanges(ctx, {cfg_.DeviceID, cfg_.VolumeID, run.cursor_sent, run.limit});
  run.rpc_ms = Millis(base::SystemClock().Now() - started);
  if (!page.ok()) {
    if (connectivity::ObserveFailure(connectivity_, page.error())) {
      logs::Warnf("[connectivity] offline after pull failure volume={}", cfg_.VolumeID);
    }
    return {false, Failure(run, "request", 0, page.error())};
  }
  if (connectivity::ObserveSuccess(connectivity_)) {
    logs::Infof("[connectivity] online after pull success volume={}", cfg_.VolumeID);
  }
  run.page = std::move(*page);
  run.local = true;
  run.local_start = base::SystemClock().Now();
  run.now = NowMs();

  if (run.page.NeedFullSync) {
    logs::Warnf("[syncer] pull volume={} requires full sync; mark for reconcile", cfg_.VolumeID);
    // The cursor stays where it was; only the mark and the times change. The page's states are not
    // looked at.
    model::SyncProgress p = run.progress;
    p.NeedFullSync = true;
    p.FullSyncRequestedAt = run.now;
    p.LastPullAt = run.now;
    if (base::Error err = progress_->Upsert(p)) return {false, Failure(run, "progress", 0, err)};
    if (on_full_sync_) on_full_sync_();
    return {true, {}};
  }

  const model::SyncProgress& p = run.progress;
  // The shortcut needs an unchanged cursor and a recent stamp. A LastPullAt in the future, as
  // after the clock was set back, fails the test and the progress is written anew.
  if (run.page.States.empty() && run.cursor_sent && run.page.NextCursor == p.LastSyncedSeq &&
      !p.FullSyncRequestedAt && p.LastPullAt && *p.LastPullAt <= run.now && run.now - *p.LastPullAt < kIdleWindowMs) {
    // An earlier pull may have stored this cursor and then failed to acknowledge it, so even an
    // idle pull tries again.
    if (base::Error err = AckProgress(ctx, p.LastSyncedSeq, run.progress)) {
      return {run.page.HasMore, Failure(run, "ack", p.LastSyncedSeq, err)};
    }
    return {run.page.HasMore, {}};
  }
  if (batch_ != nullptr) return PullBatched(ctx, run);
  return PullPerChange(ctx, run);
}

// Stores the page in batches, each with its own cursor, so that a late failure keeps the earlier
// batches. The batch size halves when an attempt times out and grows by one after a commit: with a
// limit of 100, two timeouts lead to 50 and then 25, and a commit of 25 makes the next size 26.
// The size is kept for later pulls, held between 1 and the current limit.
PullOutcome PullAdapter::PullBatched(const base::Context& ctx, Run& run) {
  model::SyncProgress& P = run.progress;
  const int32_t L = std::max<int32_t>(1, run.limit);
  if (persist_batch_size_ <= 0 || persist_batch_size_ > L) persist_batch_size_ = L;
  const std::vector<ObjectState>& states = run.page.States;
  // Lets a cursor that is already stored be acknowledged even after the caller cancelled;
  // kAckTimeout still bounds the call.
  const base::Context never = base::WithoutCancel(ctx);
  size_t i = 0;
  bool committed = false;
  int64_t committed_cursor = P.LastSyncedSeq;
  // Used on the way out with another error, which is the one to report, so the acknowledgement's
  // own result is dropped.
  auto ack_committed = [&] {
    if (committed) (void)AckProgress(never, committed_cursor, P);
  };

  while (i < states.size()) {
    if (base::Error err = ctx.Err()) {
      ack_committed();
      return {committed, Failure(run, "persist", committed_cursor, err)};
    }
    size_t n = std::min<size_t>(persist_batch_size_, states.size() - i);
    Prefix prefix = BuildPullPrefix(run, i, n);
    if (prefix.err) {
      // The states before the stuck one are stored first, so the next pull starts right at it and
      // not before it.
      if (prefix.stuck && prefix.examined > 0) {
        model::SyncProgress next = P;
        next.VolumeID = cfg_.VolumeID;
        next.LastSyncedSeq = std::max(P.LastSyncedSeq, prefix.cursor);
        next.LastPullAt = run.now;
        base::Error err = PersistPullPrefix(ctx, prefix.intents, next);
        if (!err) {
          P = next;
          committed = true;
          committed_cursor = next.LastSyncedSeq;
          ORVEL_FAILPOINT("syncer.pull.committed");
        } else if (DeadlineExpired(err) && prefix.examined >= 2) {
          // Rounds up, so 3 becomes 2 and 2 becomes 1. The test for at least two keeps each retry
          // smaller than the last; a single state that times out is returned as an error.
          persist_batch_size_ = static_cast<int32_t>((prefix.examined + 1) / 2);
          continue;
        } else {
          ack_committed();
          return {committed, Failure(run, "persist", next.LastSyncedSeq, err)};
        }
      }
      ack_committed();
      return {committed, Failure(run, "persist", prefix.cursor, prefix.err)};
    }

    const bool last = i + n == states.size();
    model::SyncProgress next;
    next.VolumeID = cfg_.VolumeID;
    // Only the last batch may take the page's NextCursor, which can lie beyond its last state;
    // taken earlier, it would pass over states not yet stored. The max keeps the cursor from
    // moving back.
    next.LastSyncedSeq = std::max(P.LastSyncedSeq, last ? run.page.NextCursor : prefix.cursor);
    next.LastAckedSeq = P.LastAckedSeq;
    next.LastPullAt = run.now;
    next.LastApplyAt = P.LastApplyAt;
    base::Error err = PersistPullPrefix(ctx, prefix.intents, next);
    if (err) {
      if (DeadlineExpired(err) && n >= 2) {
        persist_batch_size_ = static_cast<int32_t>((n + 1) / 2);
        // Tells the caller's own expiry from that of the attempt: only the latter is worth another
        // try.
        if (ctx.Err()) {
          ack_committed();
          return {committed, Failure(run, "persist", next.LastSyncedSeq, err)};
        }
        continue;
      }
      ack_committed();
      return {committed, Failure(run, "persist", next.LastSyncedSeq, err)};
    }
    P = next;
    persist_batch_size_ = static_cast<int32_t>(std::min<size_t>(n + 1, L));
    committed = true;
    committed_cursor = next.LastSyncedSeq;
    ORVEL_FAILPOINT("syncer.pull.committed");
    i += n;
    // With states left, a cancelled pull ends here and reports progress. After the last batch it
    // goes on to the normal acknowledgement.
    if (base::Error cerr = ctx.Err(); cerr && i < states.size()) {
      (void)AckProgress(never, committed_cursor, P);
      return {true, Failure(run, "persist", committed_cursor, cerr)};
    }
  }

  // The loop did not run, so the cursor and pull time are written here. There are no intents,
  // hence no paths to lock.
  if (states.empty()) {
    P.LastSyncedSeq = std::max(P.LastSyncedSeq, run.page.NextCursor);
    P.LastPullAt = run.now;
    auto [attempt, cancel] = base::WithTimeout(ctx, kBatchAttempt);
    base::Error err = batch_->PersistPullBatch(attempt, P, {});
    cancel();
    if (err) return {false, Failure(run, "progress", P.LastSyncedSeq, err)};
    committed_cursor = P.LastSyncedSeq;
  }
  // An empty page with more behind it counts as progress too. A failed acknowledgement does not
  // take that away, since the cursor is already stored.
  const bool progressed = !states.empty() || run.page.HasMore;
  if (base::Error err = AckProgress(ctx, committed_cursor, P)) {
    return {progressed, Failure(run, "ack", committed_cursor, err)};
  }
  return {progressed, {}};
}

// Writes one intent, under path locks when a locker is set. With a fencer as well, older applies
// for the path are fenced off before the new row is written, both inside the locker's callback.
base::Error PullAdapter::WriteIntent(const base::Context& ctx, const model::PendingApply& intent) {
  const std::vector<std::string> keys = ApplyLockPaths(intent);
  base::Error err;
  bool fenced = false;
  if (locker_ && fencer_ != nullptr) {
    fenced = true;
    err = locker_->FenceSupersedeContext(ctx, keys, {intent.LogicalPath}, [&] {
      BASE_RETURN_IF_ERROR(fencer_->FenceSuperseded(intent.VolumeID, intent.LogicalPath, intent.Seq));
      return applies_->Upsert(intent);
    });
  } else if (locker_) {
    locker_->Supersede({intent.LogicalPath});
    err = locker_->WithTaskLocksContext(ctx, keys, [&] { return applies_->Upsert(intent); });
  } else {
    err = applies_->Upsert(intent);
  }
  // Without its row, the fence would stand for a change that was never queued. A failure to clear
  // it is only logged, and the write error is what the caller gets.
  if (err && fenced && clearer_ != nullptr) {
    if (base::Error e = clearer_->ClearSupersededFence(intent.VolumeID, intent.LogicalPath, intent.Seq)) {
      logs::Warnf("[syncer] clear failed supersession fence volume={} path={} seq={}: {}", cfg_.VolumeID,
                  base::Quote(intent.LogicalPath), intent.Seq, e);
    }
  }
  if (!err) syncwork::Enqueued(sync_work_, {syncwork::Kind::kApply, syncwork::Source::kPull});
  return err;
}

// Stores the progress first and acknowledges after, so the server is not told of a cursor this
// device could still lose. Errors carry their stage, because the two failures mean different
// things to the caller. A field not copied into next, such as FullSyncRequestedAt, starts from its
// default.
base::Error PullAdapter::Commit(const base::Context& ctx, Run& run, int64_t cursor) {
  model::SyncProgress next;
  next.VolumeID = cfg_.VolumeID;
  next.LastSyncedSeq = std::max(run.progress.LastSyncedSeq, cursor);
  next.LastAckedSeq = run.progress.LastAckedSeq;
  next.LastPullAt = run.now;
  next.LastApplyAt = run.progress.LastApplyAt;
  if (base::Error err = progress_->Upsert(next)) return StageError("progress", err);
  run.progress = next;
  ClearStuckUpTo(next.LastSyncedSeq);
  ORVEL_FAILPOINT("syncer.pull.committed");
  if (base::Error err = AckProgress(ctx, next.LastSyncedSeq, run.progress)) return StageError("ack", err);
  return {};
}

// A failed commit reports the stage it failed in; the cursor counts as taken
// when only its acknowledgement failed.
PullOutcome PullAdapter::CommitFailure(const Run& run, int64_t target, const base::Error& err) const {
  const auto* st = base::As<PullStageError>(err);
  std::string stage = st ? st->stage() : "persist";
  // Failure wraps the error in a stage again, so the inner cause is taken out first.
  return {stage == "ack", Failure(run, stage, target, st ? err.causes().front() : err)};
}

// Writes each intent on its own and stores the cursor once, at the end or before a stuck state. If
// states 11, 12 and 13 arrive and the write of 13 fails, 11 and 12 are queued while the cursor
// stays at 10; the next pull brings all three again, and with a reader the rows still queued are
// recognised by their seq.
PullOutcome PullAdapter::PullPerChange(const base::Context& ctx, Run& run) {
  const std::vector<ObjectState>& states = run.page.States;
  bool examined = false;
  int64_t last_good = 0;
  for (const ObjectState& s : states) {
    if (base::Error err = ctx.Err()) return {examined, Failure(run, "persist", last_good, err)};
    // An empty map is enough, as the intents of earlier states are already in the ledger.
    auto take = TakesChange(s, {});
    if (!take.ok()) return {false, Failure(run, "persist", last_good, take.error())};
    if (!*take) {
      examined = true;
      last_good = s.UpdatedSeq;
      continue;
    }
    auto conv = ToPendingApply(s, run.now);
    if (!conv.ok()) {
      RecordStuck(s, conv.error(), run.now);
      // When the very first state is stuck there is nothing to commit, and the cursor stays
      // untouched.
      if (examined) {
        if (base::Error err = Commit(ctx, run, last_good)) return CommitFailure(run, last_good, err);
      }
      return {examined, Failure(run, "persist", run.page.NextCursor, conv.error())};
    }
    examined = true;
    last_good = s.UpdatedSeq;
    if (!conv->intent) {
      LogSkip(*conv);
      continue;
    }
    if (reader_ != nullptr) {
      auto existing = reader_->Get(conv->intent->ApplyID);
      if (existing.ok() && existing->Seq >= conv->intent->Seq) continue;
      if (!existing.ok() && !base::Is(existing.error(), dao::ErrNotFound)) {
        return {false, Failure(run, "persist", last_good, existing.error())};
      }
    }
    // Each intent is written before the next one is looked at: the ledger
    // holds what came before.
    std::map<std::string, model::PendingApply> queued;
    auto releases = SourceReleases(*conv->intent, queued);
    if (!releases.ok()) return {false, Failure(run, "persist", last_good, releases.error())};
    // Releases go before the intent. The intent takes the queued move's row, and after a failure
    // between the two a repeated pull could no longer see which source to release.
    for (const model::PendingApply& r : *releases) {
      if (base::Error err = WriteIntent(ctx, r)) return {false, Failure(run, "persist", last_good, err)};
    }
    if (base::Error err = WriteIntent(ctx, *conv->intent)) {
      return {false, Failure(run, "persist", last_good, err)};
    }
  }
  // Also runs for an empty page or one of skips only, which still moves the cursor to NextCursor.
  if (base::Error err = Commit(ctx, run, run.page.NextCursor)) return CommitFailure(run, run.page.NextCursor, err);
  return {!states.empty() || run.page.HasMore, {}};
}

}  // namespace orveldrive::syncer
