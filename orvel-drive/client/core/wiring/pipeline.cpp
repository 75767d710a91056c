#include "orvel-drive/client/core/wiring/pipeline.h"

#include <charconv>

#include "orvel-drive/client/core/applier/applier.h"
#include "orvel-drive/client/core/applier/localfs.h"
#include "orvel-drive/client/core/coordinator/root_health_gate.h"
#include "orvel-drive/client/core/detector/detector.h"
#include "orvel-drive/client/core/detector/ledger.h"
#include "orvel-drive/client/core/detector/osfs.h"
#include "orvel-drive/client/core/pathmap/pathmap.h"
#include "orvel-drive/client/core/syncer/apply_stage.h"
#include "orvel-drive/client/core/syncer/auditor_stores.h"
#include "orvel-drive/client/core/syncer/bootstrap_stores.h"
#include "orvel-drive/client/core/syncer/destructive_fence.h"
#include "orvel-drive/client/core/syncer/detect_ledger.h"
#include "orvel-drive/client/core/syncer/ledger_queue.h"
#include "orvel-drive/client/core/syncer/pathlock.h"
#include "orvel-drive/client/core/syncer/pull_stores.h"
#include "orvel-drive/client/core/syncer/reconcile_fs.h"
#include "orvel-drive/client/core/syncer/syncer.h"
#include "orvel-drive/client/core/watcher/watcher.h"
#include "orvel-drive/client/core/wiring/drive_adapter.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/dao/file_index.h"
#include "orvel-drive/client/internal/store/dao/pending_scan.h"
#include "orvel-drive/client/internal/store/dao/pending_apply.h"
#include "orvel-drive/client/internal/store/local_path.h"
#include "platform/filepath/filepath.h"
#include "platform/name_case.h"

namespace orveldrive::wiring {

namespace {

constexpr base::Duration kRootHealthTTL = std::chrono::seconds(1);
constexpr base::Duration kDirectoryProbeBudget = std::chrono::seconds(10);
constexpr int kDirectoryProbePages = 100;

class NotReadyTreeLister final : public syncer::TreeLister {
 public:
  base::Result<syncer::ListEffectiveTreeResult> ListEffectiveTree(const base::Context&,
                                                                  const syncer::ListEffectiveTreeInput&) override {
    return syncer::ErrTreeListerNotReady;
  }
};

class SyncerLoops final : public SyncLoops {
 public:
  explicit SyncerLoops(syncer::Syncer* s) : s_(s) {}
  base::Error Run(const base::Context& ctx) override { return s_->Run(ctx); }
  void NotifyLocalChange() override { s_->NotifyLocalChange(); }
  void NotifyRemoteChange() override { s_->NotifyRemoteChange(); }
  void NotifyRemoteAvailable() override { s_->NotifyRemoteAvailable(); }

 private:
  syncer::Syncer* s_;
};

class BootstrapOf final : public Bootstrapper {
 public:
  explicit BootstrapOf(syncer::BootstrapRunner* b) : b_(b) {}
  base::Result<bool> Bootstrap(const base::Context& ctx) override { return b_->Bootstrap(ctx); }

 private:
  syncer::BootstrapRunner* b_;
};

class DownloaderTemps final : public TempCleaner {
 public:
  explicit DownloaderTemps(applier::ProxyDownloader* d) : d_(d) {}
  void CleanupInactiveTemps() override { d_->CleanupInactiveTemps(); }
  void CleanupStoppedTemps() override { d_->CleanupStoppedTemps(); }

 private:
  applier::ProxyDownloader* d_;
};

// The root health gate's checker over the volume root preparer.
class PreparerHealth final : public coordinator::RootHealthChecker {
 public:
  explicit PreparerHealth(std::shared_ptr<coordinator::VolumeRootPreparer> p) : p_(std::move(p)) {}
  base::Result<coordinator::RootHealth> CheckHealth(std::string_view volume_id, const std::string& root) override {
    return p_->CheckHealth(volume_id, root);
  }

 private:
  std::shared_ptr<coordinator::VolumeRootPreparer> p_;
};

int64_t NowMs() { return base::UnixMillis(base::SystemClock().Now()); }

// The upload stage's look-up of remote changes not applied yet.
// This device's own changes are left out: they wait for the uploads of
// their paths (see Applier::OwnFileWrite), not the other way round.
class LedgerRemoteChanges final : public syncer::PendingRemoteChangeLookup {
 public:
  LedgerRemoteChanges(store::DB& db, std::string device_id) : dao_(db), device_id_(std::move(device_id)) {}
  base::Result<bool> HasUnappliedTouching(std::string_view volume_id, std::string_view logical_path) override {
    return dao_.HasUnappliedTouching(volume_id, logical_path, device_id_);
  }
  base::Result<bool> HasRetryableTouching(std::string_view volume_id, std::string_view logical_path) override {
    return dao_.HasRetryableTouching(volume_id, logical_path, device_id_);
  }

 private:
  dao::PendingApplyDAO dao_;
  std::string device_id_;
};

// Conflicted uploads' remote files go to the ledger's apply queue.
class LedgerConflictApplies final : public syncer::ConflictApplyQueue {
 public:
  explicit LedgerConflictApplies(store::DB& db) : dao_(db) {}
  base::Result<bool> InsertIfAbsent(const model::PendingApply& row) override { return dao_.InsertIfAbsent(row); }

 private:
  dao::PendingApplyDAO dao_;
};

// Everything one runner owns. Members are declared in build order and
// destroyed in reverse, so each outlives what refers to it.
struct Pipeline {
  // Ledger handles.
  std::unique_ptr<watcher::DAOScanQueue<dao::PendingScanDAO>> watcher_queue;
  std::shared_ptr<syncer::LedgerScanQueue> scans;
  std::shared_ptr<syncer::LedgerUploadQueue> uploads;
  std::shared_ptr<syncer::LedgerApplyQueue> applies;
  std::shared_ptr<syncer::SyncHistorySink> history;
  std::shared_ptr<syncer::LedgerFailureSink> failures;
  std::unique_ptr<detector::LedgerFileIndex> det_index;
  std::unique_ptr<detector::LedgerUploads> det_uploads;
  std::unique_ptr<detector::LedgerMoveSources> det_moves;
  std::unique_ptr<detector::LedgerApplies> det_applies;
  std::shared_ptr<syncer::LedgerLocalIndex> local_index;
  std::unique_ptr<syncer::LedgerPullProgress> progress;
  std::unique_ptr<syncer::LedgerPendingApplies> pull_applies;
  std::unique_ptr<syncer::LedgerPullBatches> pull_batches;
  std::unique_ptr<syncer::LedgerStuckChanges> stuck;
  std::unique_ptr<syncer::LedgerBootstrapApplies> boot_applies;
  std::unique_ptr<syncer::LedgerFileIndexReader> boot_index;
  std::unique_ptr<syncer::LedgerInitialSyncRuns> boot_runs;
  std::unique_ptr<syncer::LedgerTreeScanStaging> staging;
  std::unique_ptr<syncer::LedgerAuditIndex> audit_index;
  std::unique_ptr<syncer::LedgerAuditApplies> audit_applies;
  std::unique_ptr<syncer::LedgerAuditUploads> audit_uploads;
  std::unique_ptr<syncer::LedgerAuditFindings> audit_findings;

  std::unique_ptr<pathmap::Mapper> mapper;
  std::unique_ptr<detector::MapperPaths> det_paths;
  detector::OSFS osfs;
  detector::UUIDGen ids;
  std::shared_ptr<applier::LocalFS> local_fs;
  std::shared_ptr<syncwork::Tracker> tracker;
  std::shared_ptr<coordinator::DataPlaneRootHealthGate> gate;
  std::shared_ptr<syncer::TreeLister> lister;
  std::shared_ptr<applier::ProxyDownloader> downloader;
  std::unique_ptr<watcher::Watcher> watcher;
  std::shared_ptr<detector::Detector> detector;
  std::shared_ptr<applier::Applier> applier;
  std::shared_ptr<syncer::PathLocker> locker;
  std::shared_ptr<syncer::DestructiveEventFence> fence;
  std::shared_ptr<syncer::LocalRecovery> recovery;
  std::shared_ptr<syncer::DetectAdapter> detect;
  std::shared_ptr<syncer::ApplyAdapter> apply;
  std::shared_ptr<syncer::UploadAdapter> upload;
  std::shared_ptr<syncer::PullAdapter> pull;
  base::OneShot full_sync;  // fired by the pull stage; ends the run
  std::unique_ptr<syncer::Syncer> sync;
  std::unique_ptr<syncer::BootstrapRunner> bootstrap;
  std::unique_ptr<syncer::ConsistencyAuditor> auditor;
  std::unique_ptr<syncer::LocalReconciler> reconciler;
};

}  // namespace

int64_t NumericVolumeID(std::string_view volume_id) {
  int64_t id = 0;
  auto [end, ec] = std::from_chars(volume_id.data(), volume_id.data() + volume_id.size(), id, 10);
  if (ec == std::errc() && end == volume_id.data() + volume_id.size() && !volume_id.empty()) return id;
  const base::Error err =
      ec == std::errc::result_out_of_range
          ? base::Errorf("wiring: volume id {} out of the 64-bit range", base::Quote(volume_id))
          : base::Errorf("wiring: volume id {} is not a decimal number", base::Quote(volume_id));
  logs::Warnf("[wiring] volume={} parse id failed: {}; data plane will stay NotReady", volume_id, err);
  return -1;
}

base::Duration PolicyAuditInterval(const runtimepolicy::Store* policy, base::Duration override_) {
  if (override_ > base::Duration::zero()) return override_;
  if (!policy) return std::chrono::seconds(1800);
  return std::chrono::seconds(policy->Get().AuditIntervalSeconds);
}

base::Duration PolicyAuditCooldown(const runtimepolicy::Store* policy, base::Duration override_) {
  if (override_ > base::Duration::zero()) return override_;
  if (!policy) return std::chrono::seconds(900);
  return std::chrono::seconds(policy->Get().AuditCooldownSeconds);
}

DirectoryProbe NewDirectoryProbe(std::shared_ptr<driveapi::Client> drive, int64_t volume_id) {
  return [drive = std::move(drive), volume_id](const base::Context& ctx,
                                               const std::string& path) -> base::Result<bool> {
    auto [pctx, cancel] = base::WithTimeout(ctx, kDirectoryProbeBudget);
    struct Cancel {
      base::CancelFunc& fn;
      ~Cancel() { fn(); }
    } c{cancel};
    auto [bucket, found] = drive->BucketForVolume(volume_id);
    if (!found) return applier::ErrDownloaderNotReady;
    const std::string prefix = path + "/";
    std::string cursor;
    for (int page = 0; page < kDirectoryProbePages; ++page) {
      auto r = drive->List(pctx, {.Bucket = bucket, .Prefix = prefix, .Delimiter = "/", .Cursor = cursor, .Limit = 1});
      if (!r.ok()) {
        if (base::Is(r.error(), driveapi::ErrNotReady)) return applier::ErrDownloaderNotReady;
        return r.error();
      }
      if (!r->Entries.empty()) {
        if (r->Entries.front().Key.starts_with(prefix)) return true;
        return base::NewError("directory probe: out-of-scope response");
      }
      if (!r->HasMore) return false;
      if (r->NextCursor.empty() || r->NextCursor == cursor) return base::NewError("directory probe: invalid cursor");
      cursor = r->NextCursor;
    }
    return base::NewError("directory probe: page budget exceeded");
  };
}

namespace {

// Local names as the ledger records them and the volume's folder shows them.
pathmap::LocalNames LedgerLocalNames(store::DB& db, const std::string& volume_id,
                                     std::shared_ptr<applier::LocalFS> fs) {
  pathmap::LocalNames names;
  names.recorded = [index = dao::FileIndexDAO(db), volume_id](std::string_view logical) -> std::optional<std::string> {
    auto row = index.Get(volume_id, logical);
    if (!row.ok() || row->LocalPath.empty()) return std::nullopt;
    return row->LocalPath;
  };
  names.exists = [fs = std::move(fs)](const std::string& local) { return fs->Lstat(local).ok(); };
  names.owner = [index = dao::FileIndexDAO(db), volume_id](const std::string& local) -> std::optional<std::string> {
    auto logical = index.ResolveRecordedLogicalPathByLocalPath(volume_id, local);
    if (!logical.ok()) return std::nullopt;
    return *logical;
  };
  return names;
}

}  // namespace

void MatchLocalPathCase(store::DB& db, const std::string& root, const NamesCaseSensitiveProbe& probe) {
  auto sensitive = probe ? probe(root) : platform::NamesCaseSensitive(root);
  if (!sensitive.ok()) {
    logs::Warnf("[wiring] probe letter case of names root={}: {}; local paths compare ignoring case", root,
                sensitive.error());
    return;
  }
  if (store::CaseSensitiveLocalPath(root) == *sensitive) return;
  store::SetCaseSensitiveLocalRoot(root, *sensitive);
  logs::Infof("[wiring] local paths compare {} root={}", *sensitive ? "by exact letter case" : "ignoring case", root);
  if (base::Error err = store::ReindexLocalPaths(db)) logs::Warnf("[wiring] {}", err);
}

base::Result<std::shared_ptr<VolumeRunner>> NewVolumeRunner(const coordinator::VolumeInfo& info,
                                                            const std::string& root, const Deps& deps) {
  auto p = std::make_shared<Pipeline>();
  store::DB& db = *deps.DB;
  const std::string& vid = info.VolumeID;

  // 1: ledger handles.
  p->watcher_queue = std::make_unique<watcher::DAOScanQueue<dao::PendingScanDAO>>(dao::PendingScanDAO(db));
  p->scans = std::make_shared<syncer::LedgerScanQueue>(db);
  p->uploads = std::make_shared<syncer::LedgerUploadQueue>(db);
  p->applies = std::make_shared<syncer::LedgerApplyQueue>(db);
  p->history = deps.History ? deps.History : std::make_shared<syncer::LedgerHistorySink>(db);
  p->failures = std::make_shared<syncer::LedgerFailureSink>(db);
  p->det_index = std::make_unique<detector::LedgerFileIndex>(dao::FileIndexDAO(db));
  p->det_uploads = std::make_unique<detector::LedgerUploads>(dao::PendingUploadDAO(db));
  p->det_moves = std::make_unique<detector::LedgerMoveSources>(dao::PendingMoveSourceDAO(db));
  p->det_applies = std::make_unique<detector::LedgerApplies>(dao::PendingApplyDAO(db));
  p->local_index = std::make_shared<syncer::LedgerLocalIndex>(db);

  // 2: the ledger's logical path of a local path.
  auto resolve = [index = dao::FileIndexDAO(db), vid](const std::string& local) -> std::optional<std::string> {
    auto r = index.ResolveLiveLogicalPathByLocalPath(vid, local);
    if (!r.ok()) return std::nullopt;
    return *r;
  };
  std::shared_ptr<syncexclude::Registry> registry = deps.ExcludedRoots;
  auto excluded = [registry, vid](std::string_view logical) { return registry && registry->Excluded(vid, logical); };

  // 3-4: sync root, conflict root and mapper.
  const std::string sync_root = platform::filepath::Dir(root);
  const std::string conflict_root =
      deps.ConflictRootConfigured ? deps.ConflictRoot : pathmap::ConflictRoot(sync_root);
  if (deps.ConflictRootConfigured && deps.ConflictRootReady) {
    p->mapper = std::make_unique<pathmap::Mapper>(
        pathmap::NewMapperWithSelectedConflictRoot(vid, root, conflict_root, info.VolumeName));
  } else if (deps.ConflictRootConfigured) {
    p->mapper = std::make_unique<pathmap::Mapper>(pathmap::NewMapperWithUnavailableConflictRoot(vid, root));
  } else {
    p->mapper = std::make_unique<pathmap::Mapper>(
        pathmap::NewMapper(vid, root, pathmap::ConflictVolumeRootInRoot(conflict_root, info.VolumeName)));
  }
  p->det_paths = std::make_unique<detector::MapperPaths>(*p->mapper);
  MatchLocalPathCase(db, p->mapper->Root(), deps.NamesCaseSensitive);

  // 5-6: local file system and work tracker.
  p->local_fs = applier::NewOSLocalFS(sync_root);
  p->tracker = syncwork::For(deps.SyncWorkMetrics.get(), vid);
  const pathmap::LocalNames names = LedgerLocalNames(db, vid, p->local_fs);

  // 7: watcher.
  watcher::Config wcfg;
  wcfg.VolumeID = vid;
  wcfg.Root = root;
  wcfg.ResolveLogicalPath = resolve;
  wcfg.ExcludedLogicalPath = [excluded](const std::string& logical) { return excluded(logical); };
  wcfg.CurrentIdentity = [fs = p->local_fs](const std::string& path) {
    return watcher::Identity{fs->PlatformFileID(path), fs->LocalMtimeNs(path)};
  };
  wcfg.LedgerHoldsBelow = [index = dao::FileIndexDAO(db), vid](const std::string& local) {
    auto below = index.HasDescendantLocalPathSince(vid, local, 0);
    return !below.ok() || *below;  // a failed look rescans, as a folder holding entries does
  };
  wcfg.Metrics = deps.Metrics.get();
  wcfg.SyncWorkMetrics = p->tracker.get();
  auto w = watcher::Watcher::New(std::move(wcfg), *p->watcher_queue);
  if (!w.ok()) return w.error();
  p->watcher = std::move(*w);

  // 8: detector.
  p->detector = detector::Detector::NewWithMoves(vid, p->osfs, *p->det_index, *p->det_uploads, *p->det_moves,
                                                 *p->det_paths, p->det_applies.get(), p->ids, deps.Policy.get());
  p->detector->WithLogicalPathResolver(resolve);
  if (registry) p->detector->WithExcludedPath([excluded](const std::string& l) { return excluded(l); });
  p->detector->SetOnUploadEnqueued([t = p->tracker.get()] {
    syncwork::Enqueued(t, syncwork::Key{syncwork::Kind::kUpload, syncwork::Source::kDetector});
  });

  // 9-11: numeric id, fetcher, proxy downloader.
  const int64_t numeric = NumericVolumeID(vid);
  std::shared_ptr<applier::ObjectFetcher> fetcher = deps.ObjectFetcher;
  if (!fetcher && deps.Drive) fetcher = std::make_shared<DriveFetcher>(deps.Drive, numeric, deps.Metrics);
  if (!fetcher) fetcher = applier::NewNotReadyFetcher();
  p->downloader = std::make_shared<applier::ProxyDownloader>(
      fetcher, platform::filepath::Join({p->mapper->ReservedDir(), "tmp", "downloads"}), sync_root);

  // 12: root health gate.
  std::function<base::Error()> root_check, fresh_check;
  if (deps.RootPreparer) {
    p->gate = coordinator::NewDataPlaneRootHealthGate(std::make_shared<PreparerHealth>(deps.RootPreparer), vid, root,
                                                      kRootHealthTTL);
    root_check = [g = p->gate] { return g->Check(); };
    fresh_check = [g = p->gate] { return g->CheckFresh(); };
    p->downloader->WithRootHealthGuard(root_check);
    p->downloader->WithFreshRootHealthGuard(fresh_check);
    p->watcher->SetOnRootChanged([g = p->gate] { g->Invalidate(); });
  }

  // 13: stale temporaries, once.
  p->downloader->CleanupStaleTemps();

  // 14: download chain.
  std::shared_ptr<applier::Downloader> chain = p->downloader;
  if (deps.DownloadGate) {
    chain = applier::WrapWithGate(deps.DownloadGate.get(), chain);
  } else if (deps.DownloadLimit) {
    chain = std::make_shared<applier::LimitedDownloader>(chain, deps.DownloadLimit);
  }
  if (deps.Connectivity) chain = std::make_shared<applier::ConnectivityDownloader>(chain, deps.Connectivity);

  // 15-16: applier and path locker.
  p->applier = std::make_shared<applier::Applier>(vid, deps.DeviceID, db, chain, p->local_fs,
                                                  applier::NewPathMapper(*p->mapper, names));
  p->locker = syncer::NewPathLocker();
  watcher::Watcher* wr = p->watcher.get();
  p->applier->WithPendingCurrentGuard()
      .WithApplyProfile(deps.ApplyProfile.get())
      .WithLocalWriteObserver([wr](const std::string& path) { wr->BeginOwnWrite(path); },
                              [wr](const std::string& path, const std::string& id, int64_t mtime) {
                                wr->CommitOwnWrite(path, id, mtime);
                              },
                              [wr](const std::string& path) { wr->AbortOwnWrite(path); })
      .WithDirectoryLocalWriteObserver(
          [wr](const std::string& path, const std::string& id) { wr->CommitOwnDirectoryWrite(path, id); })
      .WithMutationFence([locker = p->locker](const model::PendingApply& row, const std::function<base::Error()>& fn) {
        return locker->WithMutationFence(syncer::ApplyLockPaths(row), fn);
      });
  if (registry) p->applier->WithExcludedPath([excluded](const std::string& l) { return excluded(l); });
  if (root_check) p->applier->WithRootHealthGuard(root_check).WithFreshRootHealthGuard(fresh_check);

  // 17: destructive-event fence.
  p->fence = syncer::NewDestructiveEventFence(base::SystemClock());
  p->watcher->SetOnDestructiveEvent([f = p->fence] { f->Observe(); });

  // 18-19: local recovery and detect stage.
  p->recovery = std::make_shared<syncer::LocalRecovery>(vid, root, dao::LocalRecoveryDAO(db), p->scans, p->local_index);
  p->detect = std::make_shared<syncer::DetectAdapter>(p->scans, p->detector, p->locker, 0,
                                                      syncer::DetectRateConfig{50, 50});
  p->detect->EnableMoveExpiry(vid, std::make_shared<syncer::LedgerMoveExpiry>(db), nullptr)
      .WithRatePolicy([policy = deps.Policy]() -> syncer::DetectRateConfig {
        if (!policy) return {50, 50};
        const int32_t rate = policy->Get().LocalScanConfig.RateLimitPerSecond;
        return {static_cast<double>(rate), rate};
      })
      .WithMetrics(deps.Metrics)
      .WithSyncWorkMetrics(p->tracker)
      .WithLocalRecovery(p->recovery)
      .WithDestructiveEventFence(p->fence);
  if (registry) p->detect->WithExcludedPath(excluded);
  if (root_check) p->detect->WithRootHealthGuard(root_check);

  // 20: apply stage; the directory probe with a facade.
  p->apply = std::make_shared<syncer::ApplyAdapter>(vid, p->applies, p->applier, p->locker);
  std::weak_ptr<Pipeline> weak = p;
  auto run_completed = [weak, cb = deps.OnInitialSyncRunCompleted](const model::InitialSyncRun& run) {
    if (auto pl = weak.lock(); pl && pl->bootstrap) pl->bootstrap->ConsumeInitialSyncRun(run);
    if (cb) cb(run);
  };
  p->apply->WithTransferLimit(deps.DownloadLimit)
      .WithSyncWorkMetrics(p->tracker)
      .WithMetrics(deps.Metrics)
      .WithApplyProfile(deps.ApplyProfile)
      .WithVolumeName(info.VolumeName)
      .WithHistory(p->history)
      .WithFailures(p->failures)
      .SetOnInitialSyncRunCompleted(run_completed);
  if (deps.InitialSyncRuns) p->apply->WithInitialSyncCompletion(std::make_shared<syncer::LedgerInitialRuns>(db));
  if (registry) p->apply->WithExcludedPath([excluded](const std::string& l) { return excluded(l); });
  if (deps.Drive) {
    p->applier->WithRemoteDirectory(NewDirectoryProbe(deps.Drive, numeric));
    p->applier->WithRemoteObject(NewObjectProbe(deps.Drive, numeric));
  }

  // 21-22: uploader and upload stage.
  std::shared_ptr<syncer::Uploader> uploader = deps.Uploader;
  if (!uploader && deps.Drive) {
    uploader = std::make_shared<DriveUploader>(deps.Drive, numeric, deps.Metrics, deps.DeviceID);
  }
  if (!uploader) uploader = std::make_shared<syncer::NotReadyUploader>();
  p->upload = std::make_shared<syncer::UploadAdapter>(
      syncer::UploadAdapterConfig{.VolumeID = vid,
                                  .VolumeName = info.VolumeName,
                                  .BatchMax = 0,
                                  .JitterFrac = 0.2,
                                  .Policy = deps.Policy,
                                  .Limiter = deps.UploadLimit},
      p->uploads, &db, uploader, std::make_shared<detector::OSFS>(),
      std::make_shared<syncer::MapperUploadPaths>(*p->mapper, names), p->locker, p->history, base::SystemClock());
  p->upload->WithFailures(p->failures)
      .WithMetrics(deps.Metrics)
      .WithSyncWorkMetrics(p->tracker)
      .WithConnectivity(deps.Connectivity)
      .WithDestructiveEventFence(p->fence);
  if (root_check) p->upload->WithRootHealthGuard(root_check);
  if (registry) p->upload->WithExcludedPath(excluded);

  // 23: pull stage.
  const bool remote = deps.PullClient && !info.VolumePrefixPath.empty();
  if (remote) {
    p->progress = std::make_unique<syncer::LedgerPullProgress>(db);
    p->pull_applies = std::make_unique<syncer::LedgerPendingApplies>(db);
    p->pull_batches = std::make_unique<syncer::LedgerPullBatches>(db);
    p->stuck = std::make_unique<syncer::LedgerStuckChanges>(db);
    syncer::ObjectKeyResolver keys;
    if (deps.Drive && numeric >= 0) {
      keys = [drive = deps.Drive, numeric](std::string_view key) { return drive->ObjectKeyToLogical(numeric, key); };
    }
    p->pull = std::make_shared<syncer::PullAdapter>(syncer::PullAdapterConfig{.VolumeID = vid,
                                                                              .DeviceID = deps.DeviceID,
                                                                              .VolumePrefixPath = info.VolumePrefixPath,
                                                                              .Limit = 0,
                                                                              .Policy = deps.Policy.get(),
                                                                              .ObjectKeyToLogical = keys},
                                                    deps.PullClient.get(), p->progress.get(), p->pull_applies.get());
    p->pull->WithPullBatchStore(p->pull_batches.get())
        .WithStuckSink(p->stuck.get())
        .WithPathLocker(p->locker)
        .WithConnectivity(deps.Connectivity.get())
        .WithSyncWorkMetrics(p->tracker.get());
    if (registry) p->pull->WithExcludedPath(excluded);
    p->pull->WithFullSyncRequested([full_sync = p->full_sync] { full_sync.Fire(); });
    auto feed = std::make_shared<syncer::FeedCatchUp>();
    p->pull->WithFeedCatchUp(feed);
    p->upload->WithBaseMissingWait(feed, std::make_shared<LedgerRemoteChanges>(db, deps.DeviceID))
        .WithConflictApplies(std::make_shared<LedgerConflictApplies>(db));
  }

  // 24: syncer and the watcher's hooks.
  syncer::Config scfg{.VolumeID = vid,
                      .Policy = deps.Policy,
                      .Poll = {.Active = std::chrono::milliseconds(100),
                               .Idle = std::chrono::seconds(10),
                               .IdleAfter = 5,
                               .BackoffMax = std::chrono::seconds(60)}};
  auto s = syncer::Syncer::New(scfg, syncer::Stages{p->pull, p->apply, p->detect, p->upload}, p->locker);
  if (!s.ok()) return s.error();
  p->sync = std::move(*s);
  syncer::Syncer* sr = p->sync.get();
  p->watcher->SetOnScanEnqueued([sr] { sr->NotifyLocalChange(); });
  // A scan of one path for the detector, queued by a stage that found a
  // local change no event may speak for.
  auto rescan = [sr, scans = p->scans, vid](std::string reason, std::string what) {
    return [sr, scans, vid, reason = std::move(reason), what = std::move(what)](
               const std::string& logical, const std::string& local, bool below) {
      model::PendingScan s;
      s.VolumeID = vid;
      s.LocalPath = local;
      s.LogicalPathHint = logical;
      s.Reason = reason;
      s.Recursive = below;
      s.FirstSeenAt = s.LastSeenAt = s.ScanAfterAt = NowMs();
      if (auto id = scans->Enqueue(s); !id.ok()) {
        logs::Warnf("[wiring] rescan after {} path={}: {}", what, base::Quote(logical), id.error());
        return;
      }
      sr->NotifyLocalChange();
    };
  };
  p->applier->WithLocalRescan([one = rescan("apply_remote_gone", "a gone remote file")](
                                  const std::string& logical, const std::string& local) { one(logical, local, false); });
  p->upload->WithLocalRescan(rescan("upload_path_taken", "a path that a committed move or delete left, taken again"));
  p->watcher->SetOnEventDetailLost([sr, rec = p->recovery, root]() -> base::Error {
    if (base::Error err = rec->Request(root, NowMs())) return err;
    sr->NotifyLocalChange();
    return {};
  });

  // 25: bootstrap and audit.
  if (remote) {
    p->lister = deps.TreeLister;
    if (!p->lister && deps.Drive) {
      p->lister = std::make_shared<AdaptiveDriveTreeLister>(deps.Drive, numeric, deps.Policy, deps.Metrics);
    }
    if (!p->lister) p->lister = std::make_shared<NotReadyTreeLister>();
    p->boot_applies = std::make_unique<syncer::LedgerBootstrapApplies>(db);
    p->boot_index = std::make_unique<syncer::LedgerFileIndexReader>(db);
    p->staging = std::make_unique<syncer::LedgerTreeScanStaging>(db);
    p->bootstrap = std::make_unique<syncer::BootstrapRunner>(
        syncer::BootstrapConfig{.VolumeID = vid,
                                .DeviceID = deps.DeviceID,
                                .Policy = deps.Policy.get(),
                                .Limiter = deps.TreeScanLimit.get(),
                                .InitialSyncPriority = info.InitialSyncPriority,
                                .InitialSyncGeneration = info.InitialSyncGeneration,
                                .Staging = p->staging.get()},
        p->lister.get(), deps.PullClient.get(), p->progress.get(), p->boot_applies.get(), p->boot_index.get());
    if (deps.InitialSyncRuns) {
      p->boot_runs = std::make_unique<syncer::LedgerInitialSyncRuns>(db);
      p->bootstrap->SetRunStore(p->boot_runs.get());
    }
    p->bootstrap->WithSyncWorkMetrics(p->tracker.get());
    p->bootstrap->SetOnRunCompleted(run_completed);
    if (deps.OnInitialSyncRunNotNeeded) p->bootstrap->SetOnRunNotNeeded(deps.OnInitialSyncRunNotNeeded);
    if (registry) p->bootstrap->WithExcludedPath(excluded);

    const base::Duration interval = PolicyAuditInterval(deps.Policy.get(), deps.AuditInterval);
    const base::Duration cooldown = PolicyAuditCooldown(deps.Policy.get(), deps.AuditCooldown);
    p->audit_index = std::make_unique<syncer::LedgerAuditIndex>(db);
    p->audit_applies = std::make_unique<syncer::LedgerAuditApplies>(db);
    p->audit_uploads = std::make_unique<syncer::LedgerAuditUploads>(db);
    p->audit_findings = std::make_unique<syncer::LedgerAuditFindings>(db);
    p->auditor = std::make_unique<syncer::ConsistencyAuditor>(
        syncer::AuditConfig{.VolumeID = vid,
                            .VolumeName = info.VolumeName,
                            .Interval = interval,
                            .Cooldown = cooldown,
                            .PageLimit = 0,
                            .Policy = deps.Policy.get(),
                            .InitialDelay = syncer::AuditInitialDelay(vid, interval),
                            .Limiter = deps.TreeScanLimit.get()},
        p->lister.get(), p->audit_index.get(), p->audit_applies.get(), p->audit_uploads.get(),
        p->audit_findings.get(), p->locker, base::SystemClock());
    syncer::ApplyAdapter* ar = p->apply.get();
    p->auditor->WithAncestorRecovery([ar](const base::Context& c, const model::PendingApply& row) {
          return ar->RecoverAncestorFailure(c, row);
        })
        .WithFileDirectoryRecovery([ar](const base::Context& c, const model::PendingApply& row, int64_t b) {
          return ar->RecoverFileDirectoryConflict(c, row, b);
        })
        .WithFileDirectoryResume([ar](const base::Context& c, const model::PendingApply& row, int64_t b) {
          return ar->ResumeFileDirectoryConflict(c, row, b);
        })
        .WithSyncWorkMetrics(p->tracker.get())
        .SetOnDownlinkEnqueued([sr] { sr->NotifyRemoteChange(); });
    if (registry) p->auditor->WithExcludedPath(excluded);
  }

  // 26: local reconciler.
  p->reconciler = std::make_unique<syncer::LocalReconciler>(vid, root, p->mapper->ReservedDir(),
                                                            std::make_shared<syncer::OSReconcileFS>(), p->scans,
                                                            p->local_index, NowMs);
  p->reconciler->WithLogicalPathResolver(resolve)
      .WithMetrics(deps.Metrics)
      .WithSyncWorkMetrics(p->tracker);
  if (registry) p->reconciler->WithExcludedPath(excluded);
  if (root_check) p->reconciler->WithRootHealthGuard(root_check);
  p->reconciler->SetOnScanEnqueued([sr] { sr->NotifyLocalChange(); });

  // 27: the runner.
  RunnerParts parts;
  parts.VolumeID = vid;
  parts.Root = root;
  parts.Watcher = [wr](const base::Context& ctx) { return wr->Run(ctx); };
  parts.WaitWatching = [wr](const base::Context& ctx) { return wr->Watching().Wait(ctx); };
  parts.Sync = std::make_shared<SyncerLoops>(sr);
  if (p->bootstrap) parts.Bootstrap = std::make_shared<BootstrapOf>(p->bootstrap.get());
  if (p->pull) parts.FullSyncRequested = p->full_sync;
  parts.Reconcile = [rc = p->reconciler.get()](const base::Context& ctx) { return rc->Run(ctx); };
  if (p->auditor) {
    parts.Audit = [au = p->auditor.get()](const base::Context& ctx, runtimepolicy::Store* policy,
                                          syncer::ConsistencyAuditor::ScheduleFunc schedule) {
      return au->RunWithPolicy(ctx, policy, std::move(schedule));
    };
  }
  parts.Policy = deps.Policy;
  parts.Connectivity = deps.Connectivity;
  parts.Temps = std::make_shared<DownloaderTemps>(p->downloader.get());
  parts.HasPendingApplies = [d = dao::PendingApplyDAO(db), vid] { return d.HasActiveByVolume(vid); };
  parts.HasPendingScans = [d = dao::PendingScanDAO(db), vid] { return d.HasPendingByVolume(vid); };
  parts.AuditIntervalOverride = deps.AuditInterval;
  parts.AuditCooldownOverride = deps.AuditCooldown;
  parts.CloseLocalRecovery = [rec = p->recovery] { rec->Close(); };
  parts.RestoreDirectoryConversions = [ar = p->apply.get()](const base::Context& ctx) {
    return ar->RestoreDirectoryConversions(ctx);
  };
  parts.RemoveEmptiedFolders = [ap = p->applier.get()](const base::Context& ctx) {
    return ap->RemoveEmptiedImplicitDirectories(ctx);
  };
  parts.Clock = deps.Clock;
  parts.Keep = p;
  return std::make_shared<VolumeRunner>(std::move(parts));
}

coordinator::RunnerFactory NewRunnerFactory(std::string sync_root, Deps deps) {
  return [sync_root = std::move(sync_root), deps = std::move(deps)](
             const coordinator::VolumeInfo& info,
             const std::string& device_id) -> base::Result<std::shared_ptr<coordinator::VolumeRunner>> {
    std::string root = info.LocalRoot;
    if (root.empty()) {
      BASE_TRY(root, pathmap::VolumeRoot(sync_root, info.VolumeID, info.VolumeName, {}));
    }
    Deps copy = deps;
    copy.DeviceID = device_id;
    BASE_TRY(std::shared_ptr<VolumeRunner> r, NewVolumeRunner(info, root, copy));
    return std::shared_ptr<coordinator::VolumeRunner>(std::move(r));
  };
}

}  // namespace orveldrive::wiring
