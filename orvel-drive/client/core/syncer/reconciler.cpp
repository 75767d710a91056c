/*
 * Compares a volume's tree with its file index and queues a scan for each difference. Run feeds
 * the walk's entries into a Pass, CheckCandidates compares them with their rows group by group,
 * and Queue gathers scans that Flush writes together or, if that fails, one at a time. Compared
 * paths move to the walked list, which is sorted after the walk and then serves to find indexed
 * paths that have vanished. A Pass lives for one run, and a guard in Run drains it on early
 * returns.
 */
#include "orvel-drive/client/core/syncer/reconciler.h"

#include <sys/stat.h>

#include <strings.h>

#include <algorithm>

#include "base/text.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/local_path.h"
#include "platform/filepath/filepath.h"

namespace orveldrive::syncer {

namespace {

// Whether rel is a clean relative path: not empty, no empty, "." or ".."
// segment, no trailing slash. One pass over it.
bool CleanRel(std::string_view rel) {
  size_t seg = 0;
  // Runs one step past the end so that the last segment is closed like the others: for "a/b", i ==
  // 3 checks "b". An empty rel or a trailing slash leaves a closing segment of length 0, which is
  // refused.
  for (size_t i = 0; i <= rel.size(); ++i) {
    if (i < rel.size() && rel[i] != '/') continue;
    size_t len = i - seg;
    // The test for length 0 has to come first, since rel[seg] could lie past the end. Names such
    // as ".a" and "..." pass, as only "." and ".." themselves are refused.
    if (len == 0 || (rel[seg] == '.' && (len == 1 || (len == 2 && rel[seg + 1] == '.')))) return false;
    seg = i + 1;
  }
  return true;
}

// Whether root is an absolute path that lexical cleaning leaves as it is.
bool CleanRoot(std::string_view root) {
  // The root "/" and a root with a trailing slash both fail here, so RelBelowView sends them
  // through Rel.
  return root.size() > 1 && root.front() == '/' && CleanRel(root.substr(1));
}

// The path of target relative to root, lexically; none when it is root
// itself or not below it.
std::optional<std::string_view> RelBelowView(std::string_view root, std::string_view target, std::string& buf) {
  // The common case without the cost of cleaning both: a clean path that
  // starts with the clean root and a slash.
  if (target.size() > root.size() + 1 && target[root.size()] == '/' && target.starts_with(root) &&
      CleanRoot(root)) {
    // For root "/r" and target "/r/a/b" this is "a/b", a view into target that leaves buf
    // untouched.
    std::string_view rest = target.substr(root.size() + 1);
    if (CleanRel(rest)) return rest;
  }
  auto rel = platform::filepath::Rel(root, target);
  // The slash in "../" matters: an entry named "..x" below the root is not outside it.
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../")) return std::nullopt;
  // The returned view points into buf here, so the caller's buf has to outlive it.
  buf = std::move(*rel);
  return std::string_view(buf);
}

// Copies the view before the local buffer goes away, for callers that keep the result.
std::optional<std::string> RelBelow(std::string_view root, std::string_view target) {
  std::string buf;
  auto rel = RelBelowView(root, target, buf);
  if (!rel) return std::nullopt;
  return std::string(*rel);
}

// Whether dir is the parent directory of path (platform::filepath::Dir,
// lexically cleaned), without building the parent for a plain path.
bool ParentIs(std::string_view path, std::string_view dir) {
  // Any of these forms may change under cleaning, so they go to Dir. A hidden name such as "/r/.x"
  // matches "/." and merely takes the slower way.
  if (path.empty() || path.front() == '.' || path.back() == '/' || path.find("/.") != std::string_view::npos ||
      path.find("//") != std::string_view::npos) {
    return platform::filepath::Dir(path) == dir;
  }
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return dir == ".";
  // For "/a" the prefix before the slash is empty, so the parent has to be compared with "/"
  // explicitly.
  return slash == 0 ? dir == "/" : path.substr(0, slash) == dir;
}

// Tells whether an entry needs a scan. A missing row, or one in a state other than "clean",
// decides it without a comparison. Folders are compared by kind alone, so a new modification time
// on a folder queues nothing.
bool FileDiffers(bool found, const ReconcileFileInfo* info, const model::FileIndex& row) {
  if (!found || info == nullptr || row.State != "clean") return true;
  if (S_ISDIR(info->mode)) return row.Kind != "directory";
  if (row.Kind != "file") return true;
  // As the detector's look without reading: another file of the same size
  // and time in its place (a restore) differs too.
  return !model::MatchesRecordedFingerprint(row.Size, row.LocalMtimeNS, row.PlatformFileID, info->size,
                                            info->mtime_ns, info->platform_file_id);
}

}  // namespace

// Only the first segment below root counts: "/r/.ORVEL-DRIVE/x" gives ".ORVEL-DRIVE" and matches,
// "/r/a/.orvel-drive" gives "a" and does not. Root itself has no path below it and yields false.
bool PathInReservedDir(std::string_view root, std::string_view path) {
  std::string buf;
  auto rel = RelBelowView(root, path, buf);
  if (!rel) return false;
  std::string_view first = *rel;
  if (size_t slash = first.find('/'); slash != std::string_view::npos) first = first.substr(0, slash);
  // The sizes have to be equal first, because strncasecmp stops after first.size() characters and
  // a shorter name such as ".orvel" would match as a prefix.
  return first.size() == kReservedDirName.size() &&
         ::strncasecmp(first.data(), kReservedDirName.data(), first.size()) == 0;
}

// One run's gathered candidates and scans.
struct LocalReconciler::Pass {
  const base::Context* ctx = nullptr;
  // Read once per run, so all scans of one run carry the same times.
  int64_t now_ms = 0;
  // The gathered candidates: their paths, and the walk's information of
  // each at the same position.
  std::vector<std::string> candidates;
  std::vector<ReconcileFileInfo> infos;
  // Scans waiting for Flush. It stays empty when batch_ is null, as Queue then writes each scan at
  // once.
  std::vector<model::PendingScan> batch;
  // The regular files and folders the walk met: they exist, no second
  // look needed.
  // Sorted by bytes once the walk is done.
  std::vector<std::string> walked;
};

// A null fs selects the operating system's walker. There is no such fallback for scans, index and
// now_ms, which Run uses without checking them.
LocalReconciler::LocalReconciler(std::string volume_id, std::string root, std::string reserved_dir,
                                 std::shared_ptr<ReconcileFS> fs, std::shared_ptr<ScanEnqueuer> scans,
                                 std::shared_ptr<FileIndexLister> index, std::function<int64_t()> now_ms)
    : volume_id_(std::move(volume_id)),
      root_(std::move(root)),
      reserved_dir_(std::move(reserved_dir)),
      fs_(fs ? std::move(fs) : std::make_shared<OSReconcileFS>()),
      scans_(std::move(scans)),
      index_(std::move(index)),
      now_ms_(std::move(now_ms)) {
  // The casts find out whether the same objects also offer the batch interfaces; null means they
  // do not. The raw pointers own nothing and stay valid because scans_ and index_ hold the
  // objects.
  batch_ = dynamic_cast<ScanBatchEnqueuer*>(scans_.get());
  lookup_ = dynamic_cast<LocalPathBatchIndexLookup*>(index_.get());
}

LocalReconciler& LocalReconciler::WithRootHealthGuard(std::function<base::Error()> check) {
  root_health_ = std::move(check);
  return *this;
}
LocalReconciler& LocalReconciler::WithLogicalPathResolver(
    std::function<std::optional<std::string>(const std::string&)> resolve) {
  resolve_ = std::move(resolve);
  return *this;
}
LocalReconciler& LocalReconciler::WithExcludedPath(std::function<bool(std::string_view)> excluded) {
  excluded_ = std::move(excluded);
  return *this;
}
LocalReconciler& LocalReconciler::WithMetrics(std::shared_ptr<windowmetrics::Collector> metrics) {
  metrics_ = std::move(metrics);
  return *this;
}
LocalReconciler& LocalReconciler::WithSyncWorkMetrics(std::shared_ptr<syncwork::Tracker> tracker) {
  sync_work_ = std::move(tracker);
  return *this;
}
void LocalReconciler::SetOnScanEnqueued(std::function<void()> fn) { on_scan_enqueued_ = std::move(fn); }

// Gives none for a path outside root_, even with a resolver set. Inside it the resolver's answer
// wins, and the path relative to root_ stands in when the resolver has none.
std::optional<std::string> LocalReconciler::LogicalPath(const std::string& local_path) const {
  auto rel = RelBelow(root_, local_path);
  if (!rel) return std::nullopt;
  if (resolve_) {
    if (auto resolved = resolve_(local_path)) return resolved;
  }
  return rel;
}

// The filter sees the logical path, so a resolver affects what is excluded. A path outside root_
// has no logical path and is never excluded.
bool LocalReconciler::Excluded(const std::string& local_path) const {
  if (!excluded_) return false;
  auto logical = LogicalPath(local_path);
  return logical && excluded_(*logical);
}

// A failure is counted and logged but not returned, so one scan that cannot be written does not
// stop the others. The wake callback runs only after a successful write.
void LocalReconciler::EnqueueOne(const model::PendingScan& scan) {
  auto id = scans_->Enqueue(scan);
  base::Error err = id.ok() ? base::Error() : id.error();
  windowmetrics::Observe(metrics_.get(), windowmetrics::Target::kLocal,
                         windowmetrics::Operation::kScanEnqueueReconcile, windowmetrics::Classify(err),
                         base::Duration::zero(), 0);
  if (err) {
    logs::Warnf("[reconcile] enqueue scan {}: {}", base::Quote(scan.LocalPath), err);
    return;
  }
  syncwork::Enqueued(sync_work_.get(), {syncwork::Kind::kScan, syncwork::Source::kReconciler});
  if (on_scan_enqueued_) on_scan_enqueued_();
}

// The early return also protects the null batch_ case: p.batch is then always empty, so batch_ is
// not dereferenced.
void LocalReconciler::Flush(Pass& p) {
  if (p.batch.empty()) return;
  // Taken out of the Pass before writing, so that no outcome leaves these scans behind to be
  // written again by a later Flush.
  std::vector<model::PendingScan> batch = std::move(p.batch);
  p.batch.clear();
  if (base::Error err = batch_->EnqueueBatch(batch)) {
    logs::Warnf("[reconcile] enqueue scan batch volume={} count={}, retry individually: {}", volume_id_,
                batch.size(), err);
    // EnqueueOne does its own counting and waking, hence the return before the batch's bookkeeping
    // below.
    for (const auto& scan : batch) EnqueueOne(scan);
    return;
  }
  windowmetrics::Observe(metrics_.get(), windowmetrics::Target::kLocal,
                         windowmetrics::Operation::kScanEnqueueReconcile, windowmetrics::Outcome::kSuccess,
                         base::Duration::zero(), 0);
  for (size_t i = 0; i < batch.size(); ++i) {
    syncwork::Enqueued(sync_work_.get(), {syncwork::Kind::kScan, syncwork::Source::kReconciler});
  }
  // One wake for the whole batch, whereas the tracker above is told of each scan.
  if (on_scan_enqueued_) on_scan_enqueued_();
}

void LocalReconciler::Queue(Pass& p, const std::string& local_path, std::string_view reason) {
  model::PendingScan s;
  s.VolumeID = volume_id_;
  s.LocalPath = local_path;
  s.LogicalPathHint = LogicalPath(local_path);
  s.Reason = std::string(reason);
  s.FirstSeenAt = s.LastSeenAt = s.ScanAfterAt = p.now_ms;
  if (batch_ == nullptr) return EnqueueOne(s);
  p.batch.push_back(std::move(s));
  if (p.batch.size() >= kReconcileScanBatch) Flush(p);
}

// Called for a full group, after the walk and from the guard in Run. An empty list returns at
// once, so calling it again costs no lookup.
void LocalReconciler::CheckCandidates(Pass& p) {
  if (p.candidates.empty()) return;
  std::map<std::string, model::FileIndex> rows;
  if (lookup_) {
    // If this fails, or there is no lookup_, rows stays empty and the whole group is queued:
    // needless scans are preferred to a missed change.
    auto got = lookup_->GetByLocalPaths(volume_id_, p.candidates);
    if (got.ok()) {
      rows = std::move(*got);
    } else {
      logs::Warnf("[reconcile] batch index lookup volume={} count={}; enqueue conservatively: {}", volume_id_,
                  p.candidates.size(), got.error());
    }
  }
  static const model::FileIndex kNone;
  for (size_t i = 0; i < p.candidates.size(); ++i) {
    const std::string& path = p.candidates[i];
    // The rows are keyed by identity key, so the raw path would not be a valid key here.
    auto it = rows.empty() ? rows.end() : rows.find(store::LocalPathIdentityKey(path));
    bool found = it != rows.end();
    if (FileDiffers(found, &p.infos[i], found ? it->second : kNone)) Queue(p, path, "reconcile");
    // The move has to follow Queue, because path refers to this very element.
    p.walked.push_back(std::move(p.candidates[i]));
  }
  p.candidates.clear();
  p.infos.clear();
}

base::Error LocalReconciler::Run(const base::Context& ctx) {
  const base::Time started = base::SystemClock().Now();
  windowmetrics::Outcome outcome = windowmetrics::Outcome::kSuccess;
  // Reports the run's duration on each return. It holds outcome by reference and so sees the value
  // set last.
  struct Record {
    LocalReconciler* self;
    const base::Time& started;
    windowmetrics::Outcome& outcome;
    ~Record() {
      windowmetrics::Observe(self->metrics_.get(), windowmetrics::Target::kLocal,
                             windowmetrics::Operation::kReconcile, outcome, base::SystemClock().Since(started), 0);
    }
  } record{this, started, outcome};
  auto fail = [&](const base::Error& err) {
    outcome = windowmetrics::Classify(err);
    return err;
  };

  // Checked before anything is gathered, so an unhealthy root returns its error with no scan
  // queued.
  if (root_health_) {
    if (base::Error err = root_health_()) return fail(err);
  }
  Pass p;
  p.ctx = &ctx;
  p.now_ms = now_ms_();
  logs::Infof("[reconcile] start volume={} root={}", volume_id_, root_);

  // Every way out from here first checks what was gathered, then flushes.
  struct Drain {
    LocalReconciler* self;
    Pass& p;
    ~Drain() {
      self->CheckCandidates(p);
      self->Flush(p);
    }
  };
  // Declared after record and p and therefore destroyed before them: the last scans are written
  // while p still exists, and the time this takes is part of the recorded duration.
  Drain drain{this, p};

  auto skip_dir = [&](const std::string& dir) {
    return (!reserved_dir_.empty() && dir == reserved_dir_) || PathInReservedDir(root_, dir);
  };
  auto visit = [&](const std::string& path, const ReconcileFileInfo& info) {
    if (ctx.Done()) {
      if (base::Error err = ctx.Err()) return err;
    }
    // Asked again for each entry, so that a root lost during the walk ends it with an error and
    // the deletion diff is skipped.
    if (root_health_) {
      if (base::Error err = root_health_()) return err;
    }
    if (PathInReservedDir(root_, path) || Excluded(path)) {
      // Recorded as present although no scan is queued, which spares the deletion diff a look at
      // the disk.
      p.walked.push_back(path);
      return base::Error();
    }
    p.candidates.push_back(path);
    p.infos.push_back(info);
    if (p.candidates.size() >= kReconcileLookupGroup) CheckCandidates(p);
    return base::Error();
  };
  base::Error walk_err = fs_->WalkFiles(root_, skip_dir, visit, visit);
  CheckCandidates(p);
  // binary_search below needs byte order, which a tree walk does not promise: it may yield "/r/b",
  // "/r/b/x", "/r/b-c", while "/r/b-c" sorts before "/r/b/x" because '-' is less than '/'.
  if (!std::is_sorted(p.walked.begin(), p.walked.end())) std::sort(p.walked.begin(), p.walked.end());

  // Tested ahead of walk_err, so an ended context is returned as an error while other walk
  // failures are only logged.
  if (base::Error err = ctx.Err()) return fail(err);
  if (walk_err) {
    Flush(p);
    // The metric shows the failure even though Run returns no error here.
    outcome = windowmetrics::Classify(walk_err);
    logs::Warnf("[reconcile] walk incomplete volume={}, skip deletion diff this round: {}", volume_id_, walk_err);
    logs::Infof("[reconcile] done volume={} (deletion diff skipped)", volume_id_);
    return {};
  }

  auto paths = index_->ListLocalPathsByVolume(volume_id_);
  if (!paths.ok()) {
    // Without the list no deletions can be found; the run still ends as a success.
    logs::Warnf("[reconcile] list index volume={}: {}", volume_id_, paths.error());
  } else {
    for (const std::string& path : *paths) {
      if (ctx.Done()) {
        if (base::Error err = ctx.Err()) return fail(err);
      }
      // If the root vanished during this loop, every remaining path would look deleted, so the
      // check is repeated for each one.
      if (root_health_) {
        if (base::Error err = root_health_()) return fail(err);
      }
      // Inside the reserved directory covers a parent inside it too.
      if ((!reserved_dir_.empty() && ParentIs(path, reserved_dir_)) || PathInReservedDir(root_, path)) continue;
      // Ordered from cheap to costly, with the disk asked last. Exists still matters after a
      // complete walk: links are not reported by it, and a file may have appeared since.
      if (std::binary_search(p.walked.begin(), p.walked.end(), path) || Excluded(path) || fs_->Exists(path)) {
        continue;
      }
      Queue(p, path, "reconcile_delete");
    }
  }
  Flush(p);
  logs::Infof("[reconcile] done volume={}", volume_id_);
  return {};
}

}  // namespace orveldrive::syncer
