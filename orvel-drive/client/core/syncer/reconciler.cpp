#include "orvel-drive/client/core/syncer/reconciler.h"

#include <sys/stat.h>

#include <strings.h>

#include <unordered_set>

#include "base/text.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/local_path.h"
#include "platform/filepath/filepath.h"

namespace orveldrive::syncer {

namespace {

// The path of target relative to root, lexically; none when it is root
// itself or not below it.
std::optional<std::string> RelBelow(std::string_view root, std::string_view target) {
  // The common case without the cost of cleaning both: a clean path that
  // starts with the clean root and a slash.
  if (!root.empty() && root.back() != '/' && target.size() > root.size() + 1 && target.starts_with(root) &&
      target[root.size()] == '/') {
    std::string_view rest = target.substr(root.size() + 1);
    bool clean = !rest.starts_with("./") && !rest.starts_with("../") && rest != "." && rest != ".." &&
                 rest.find("//") == std::string_view::npos && rest.find("/./") == std::string_view::npos &&
                 rest.find("/../") == std::string_view::npos && !rest.ends_with("/.") && !rest.ends_with("/..") &&
                 rest.back() != '/' && root.find("/.") == std::string_view::npos &&
                 root.find("//") == std::string_view::npos;
    if (clean) return std::string(rest);
  }
  auto rel = platform::filepath::Rel(root, target);
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../")) return std::nullopt;
  return rel;
}

bool FileDiffers(bool found, const ReconcileFileInfo* info, const model::FileIndex& row) {
  if (!found || info == nullptr || row.State != "clean") return true;
  if (row.Kind != "file") return true;
  if (!row.Size || !row.LocalMtimeNS) return true;
  return info->size != *row.Size || info->mtime_ns != *row.LocalMtimeNS;
}

}  // namespace

bool PathInReservedDir(std::string_view root, std::string_view path) {
  auto rel = RelBelow(root, path);
  if (!rel) return false;
  std::string_view first = *rel;
  if (size_t slash = first.find('/'); slash != std::string_view::npos) first = first.substr(0, slash);
  return first.size() == kReservedDirName.size() &&
         ::strncasecmp(first.data(), kReservedDirName.data(), first.size()) == 0;
}

// One run's gathered candidates and scans.
struct LocalReconciler::Pass {
  const base::Context* ctx = nullptr;
  int64_t now_ms = 0;
  std::vector<std::pair<std::string, ReconcileFileInfo>> candidates;
  std::vector<model::PendingScan> batch;
  // The regular files the walk met: they exist, no second look needed.
  std::unordered_set<std::string> walked;
};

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

std::optional<std::string> LocalReconciler::LogicalPath(const std::string& local_path) const {
  auto rel = RelBelow(root_, local_path);
  if (!rel) return std::nullopt;
  if (resolve_) {
    if (auto resolved = resolve_(local_path)) return resolved;
  }
  return rel;
}

bool LocalReconciler::Excluded(const std::string& local_path) const {
  if (!excluded_) return false;
  auto logical = LogicalPath(local_path);
  return logical && excluded_(*logical);
}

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

void LocalReconciler::Flush(Pass& p) {
  if (p.batch.empty()) return;
  std::vector<model::PendingScan> batch = std::move(p.batch);
  p.batch.clear();
  if (base::Error err = batch_->EnqueueBatch(batch)) {
    logs::Warnf("[reconcile] enqueue scan batch volume={} count={}, retry individually: {}", volume_id_,
                batch.size(), err);
    for (const auto& scan : batch) EnqueueOne(scan);
    return;
  }
  windowmetrics::Observe(metrics_.get(), windowmetrics::Target::kLocal,
                         windowmetrics::Operation::kScanEnqueueReconcile, windowmetrics::Outcome::kSuccess,
                         base::Duration::zero(), 0);
  for (size_t i = 0; i < batch.size(); ++i) {
    syncwork::Enqueued(sync_work_.get(), {syncwork::Kind::kScan, syncwork::Source::kReconciler});
  }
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

void LocalReconciler::CheckCandidates(Pass& p) {
  if (p.candidates.empty()) return;
  std::map<std::string, model::FileIndex> rows;
  if (lookup_) {
    std::vector<std::string> paths;
    paths.reserve(p.candidates.size());
    for (const auto& c : p.candidates) paths.push_back(c.first);
    auto got = lookup_->GetByLocalPaths(volume_id_, paths);
    if (got.ok()) {
      rows = std::move(*got);
    } else {
      logs::Warnf("[reconcile] batch index lookup volume={} count={}; enqueue conservatively: {}", volume_id_,
                  p.candidates.size(), got.error());
    }
  }
  static const model::FileIndex kNone;
  for (const auto& [path, info] : p.candidates) {
    auto it = rows.find(store::LocalPathIdentityKey(path));
    bool found = it != rows.end();
    if (FileDiffers(found, &info, found ? it->second : kNone)) Queue(p, path, "reconcile");
  }
  p.candidates.clear();
}

base::Error LocalReconciler::Run(const base::Context& ctx) {
  const base::Time started = base::SystemClock().Now();
  windowmetrics::Outcome outcome = windowmetrics::Outcome::kSuccess;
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
  Drain drain{this, p};

  auto skip_dir = [&](const std::string& dir) {
    return (!reserved_dir_.empty() && dir == reserved_dir_) || PathInReservedDir(root_, dir);
  };
  base::Error walk_err = fs_->WalkFiles(root_, skip_dir, [&](const std::string& path, const ReconcileFileInfo& info) {
    if (base::Error err = ctx.Err()) return err;
    if (root_health_) {
      if (base::Error err = root_health_()) return err;
    }
    p.walked.insert(path);
    if (PathInReservedDir(root_, path) || Excluded(path)) return base::Error();
    p.candidates.emplace_back(path, info);
    if (p.candidates.size() >= kReconcileLookupGroup) CheckCandidates(p);
    return base::Error();
  });
  CheckCandidates(p);

  if (base::Error err = ctx.Err()) return fail(err);
  if (walk_err) {
    Flush(p);
    outcome = windowmetrics::Classify(walk_err);
    logs::Warnf("[reconcile] walk incomplete volume={}, skip deletion diff this round: {}", volume_id_, walk_err);
    logs::Infof("[reconcile] done volume={} (deletion diff skipped)", volume_id_);
    return {};
  }

  auto paths = index_->ListLocalPathsByVolume(volume_id_);
  if (!paths.ok()) {
    logs::Warnf("[reconcile] list index volume={}: {}", volume_id_, paths.error());
  } else {
    for (const std::string& path : *paths) {
      if (base::Error err = ctx.Err()) return fail(err);
      if (root_health_) {
        if (base::Error err = root_health_()) return fail(err);
      }
      std::string parent = platform::filepath::Dir(path);
      // Inside the reserved directory covers a parent inside it too.
      if ((!reserved_dir_.empty() && parent == reserved_dir_) || PathInReservedDir(root_, path)) {
        continue;
      }
      if (p.walked.count(path) || Excluded(path) || fs_->Exists(path)) continue;
      Queue(p, path, "reconcile_delete");
    }
  }
  Flush(p);
  logs::Infof("[reconcile] done volume={}", volume_id_);
  return {};
}

}  // namespace orveldrive::syncer
