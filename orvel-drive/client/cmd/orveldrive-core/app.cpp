#include "orvel-drive/client/cmd/orveldrive-core/app.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/io.h"
#include "base/text.h"
#include "orvel-drive/client/cmd/orveldrive-core/coordinator_setup.h"
#include "orvel-drive/client/cmd/orveldrive-core/diagnostics_setup.h"
#include "orvel-drive/client/cmd/orveldrive-core/git_roots.h"
#include "orvel-drive/client/cmd/orveldrive-core/proxy_setup.h"
#include "orvel-drive/client/cmd/orveldrive-core/env.h"
#include "orvel-drive/client/cmd/orveldrive-core/heartbeat_setup.h"
#include "orvel-drive/client/cmd/orveldrive-core/session_targets.h"
#include "orvel-drive/client/cmd/orveldrive-core/shutdown.h"
#include "orvel-drive/client/core/accountswitch/accountswitch.h"
#include "orvel-drive/client/core/applier/localfs.h"
#include "orvel-drive/client/core/coordinator/archives.h"
#include "orvel-drive/client/core/coordinator/coordinator.h"
#include "orvel-drive/client/core/synccontrol/synccontrol.h"
#include "orvel-drive/client/internal/store/dao/device.h"
#include "orvel-drive/client/core/pathmap/pathmap.h"
#include "orvel-drive/client/core/rpc/methods.h"
#include "orvel-drive/client/core/rpc/rpc.h"
#include "orvel-drive/client/core/runtimepolicy/runtimepolicy.h"
#include "orvel-drive/client/core/driveapi/driveapi.h"
#include "orvel-drive/client/core/syncer/pull_client.h"
#include "orvel-drive/client/core/syncer/upload.h"
#include "orvel-drive/client/core/syncexclude/syncexclude.h"
#include "orvel-drive/client/internal/backendreq/backendreq.h"
#include "orvel-drive/client/internal/desktopconfig/desktopconfig.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/query/query.h"
#include "orvel-drive/client/internal/safego/safego.h"
#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/dao/history_writer.h"
#include "orvel-drive/client/internal/store/dao/runtime_stats.h"
#include "orvel-drive/client/internal/store/dao/sync_history.h"
#include "orvel-drive/client/internal/store/db.h"
#include "orvel-drive/client/internal/store/wal_guard.h"
#include "platform/fsops/fsops.h"

#ifndef ORVEL_BUILD_COMMIT
#define ORVEL_BUILD_COMMIT "unknown"
#endif
#ifndef ORVEL_BUILD_TIME
#define ORVEL_BUILD_TIME "unknown"
#endif

namespace orveldrive::corecmd {
namespace {

// The embedded version file.
constexpr std::string_view kVersionFile = "0.2.13\n";
constexpr auto kHistoryTrimInterval = std::chrono::seconds(60);
constexpr auto kReadPoolGuardInterval = std::chrono::seconds(30);
constexpr int kConflictRootCandidates = 100;

// The shutdown request queue: room for one reason; the first one counts.
class ShutdownQueue {
 public:
  ShutdownQueue() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  // Never waits; a request that finds the queue full is dropped.
  void Put(std::string reason) {
    std::lock_guard lock(mu_);
    if (reason_ || closed_) return;
    reason_ = std::move(reason);
    cancel_();
  }
  // Done once a reason is queued.
  const base::Context& context() const { return ctx_; }
  std::string Take() {
    std::lock_guard lock(mu_);
    closed_ = true;
    return reason_.value_or("");
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

 private:
  std::mutex mu_;
  std::optional<std::string> reason_;
  bool closed_ = false;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
};

// Background tasks of the workers scope, each crash-safe; joined at the
// end so none outlives the ledger.
class Workers {
 public:
  Workers() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~Workers() { Stop(); }
  const base::Context& context() const { return ctx_; }
  // Any thread; false once Stop has begun.
  bool Go(std::function<void(const base::Context&)> fn) {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    threads_.emplace_back([ctx = ctx_, fn = std::move(fn)] { safego::RunRecovered(ctx, [&] { fn(ctx); }); });
    return true;
  }
  void Stop() {
    cancel_();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      threads.swap(threads_);
    }
    for (std::thread& t : threads) {
      if (t.joinable()) t.join();
    }
  }

 private:
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// The ledger as the health probe's pinger: its ping, and the ledger file
// still being the one that was opened. A ledger file deleted or replaced
// under the running process would silently take every later write with
// it, so the endpoint reports "degraded" then.
class LedgerPinger {
 public:
  LedgerPinger(store::DB& db, std::string path) : db_(db), path_(std::move(path)) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) {
      dev_ = st.st_dev;
      ino_ = st.st_ino;
      known_ = true;
    }
  }
  base::Error operator()() const {
    BASE_RETURN_IF_ERROR(db_.Ping());
    if (!known_) return {};
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
      return base::Errorf("store: ledger file {}: {}", base::Quote(path_), base::ErrnoError("stat", errno));
    }
    if (st.st_dev != dev_ || st.st_ino != ino_) {
      return base::NewError("store: ledger file " + base::Quote(path_) + " was replaced");
    }
    return {};
  }

 private:
  store::DB& db_;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool known_ = false;
};

// The excluded-root table as the registry's store.
class ExcludedRootStore final : public syncexclude::Store {
 public:
  explicit ExcludedRootStore(store::DB& db) : dao_(&db) {}
  base::Result<std::vector<syncexclude::SyncExcludedRoot>> List() override { return dao_.List(); }
  base::Error InsertIgnore(const syncexclude::SyncExcludedRoot& row) override { return dao_.InsertIgnore(row); }

 private:
  dao::SyncExcludedRootDAO dao_;
};

// Until the wait for shutdown begins, SIGINT and SIGTERM keep their
// default action and end the process at once. The two signals are blocked
// in every thread (the wait reads them from a queue), so this watcher takes
// one that arrives during start-up and raises it again with the default
// action in place.
class StartupSignalExit {
 public:
  explicit StartupSignalExit(platform::ShutdownSignals& signals) {
    // No structured binding: clang 14 does not let the lambda capture one.
    std::pair<base::Context, base::CancelFunc> scope = base::WithCancel(base::Context::Background());
    base::Context ctx = scope.first;
    cancel_ = scope.second;
    thread_ = std::thread([&signals, ctx] {
      if (int sig = signals.Wait(ctx); sig != 0) DieBy(sig);
    });
  }
  ~StartupSignalExit() { Stop(); }
  // From here on the signals ask for an orderly shutdown.
  void Stop() {
    if (!thread_.joinable()) return;
    cancel_();
    thread_.join();
  }

 private:
  [[noreturn]] static void DieBy(int sig) {
    std::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    std::_Exit(128 + sig);  // not reached: the default action ends the process
  }

  base::CancelFunc cancel_;
  std::thread thread_;
};

std::string SignalText(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(sig);
  }
}

void InstallRoutingHeaders(const std::string& cwd) {
  backendreq::SetRoutingHeaders(std::nullopt);
  base::Result<std::optional<desktopconfig::Headers>> headers = desktopconfig::LoadHeaders(base::TrimUnicodeSpace(cwd));
  if (!headers.ok()) {
    logs::Warnf("[core] ignore desktop env.json routing headers: {}", headers.error());
    return;
  }
  if (!headers->has_value() || (*headers)->empty()) return;
  backendreq::SetRoutingHeaders(base::HeaderMap((*headers)->begin(), (*headers)->end()));
  std::vector<std::string> keys;
  for (const auto& [k, _] : **headers) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  logs::Infof("[core] desktop env.json routing header keys=[{}]", fmt::join(keys, " "));
}

// New session cookies reach the change-feed client.
class PullCookieClient final : public CookieClient {
 public:
  explicit PullCookieClient(std::shared_ptr<syncer::HTTPPullClient> c) : c_(std::move(c)) {}
  void UpdateCookie(const std::string& cookie) override { c_->UpdateCookie(cookie); }

 private:
  std::shared_ptr<syncer::HTTPPullClient> c_;
};

// The buffered history writer as the stages' history sink.
class BufferedHistorySink final : public syncer::SyncHistorySink,
                                  public syncer::HistoryActiveDiscarder,
                                  public syncer::HistoryTaskDeleter {
 public:
  explicit BufferedHistorySink(std::shared_ptr<dao::BufferedSyncHistoryWriter> w) : w_(std::move(w)) {}
  base::Error Upsert(const model::SyncHistory& row) override { return w_->Upsert(row); }
  base::Error DiscardActiveByTask(std::string_view task_id) override { return w_->DiscardActiveByTask(task_id); }
  base::Error DeleteByTask(std::string_view task_id) override { return w_->DeleteByTask(task_id); }

 private:
  std::shared_ptr<dao::BufferedSyncHistoryWriter> w_;
};

// New session cookies reach the subscription client.
class SubscriptionCookieClient final : public CookieClient {
 public:
  explicit SubscriptionCookieClient(std::shared_ptr<coordinator::HTTPDeviceSubscriptionClient> c) : c_(std::move(c)) {}
  void UpdateCookie(const std::string& cookie) override { c_->UpdateCookie(cookie); }

 private:
  std::shared_ptr<coordinator::HTTPDeviceSubscriptionClient> c_;
};

// The account switch service as the coordinator's check.
class AccountSwitchCheck final : public coordinator::AccountSwitchGuard {
 public:
  explicit AccountSwitchCheck(std::unique_ptr<accountswitch::Guard> g) : g_(std::move(g)) {}
  base::Error EnsureAccount(const base::Context& ctx) override { return g_->EnsureAccount(ctx); }

 private:
  std::unique_ptr<accountswitch::Guard> g_;
};

}  // namespace

std::string ReleaseVersion() { return std::string(base::TrimUnicodeSpace(kVersionFile)); }

std::unique_ptr<accountswitch::Guard> BuildAccountSwitchGuard(const std::string& account_store_base, int64_t user_id,
                                                             int64_t account_id) {
  return std::make_unique<accountswitch::Guard>(AccountSwitchStatePath(account_store_base), user_id, account_id, NowMs);
}

int Run(platform::ShutdownSignals& signals) {
  StartupSignalExit startup_signals(signals);
  const std::string version = ReleaseVersion();
  if (!version.empty()) rpc::SetVersion(version);

  // 1-4: routing headers, run id, boot id, identity and mode.
  const std::string cwd = Getenv(kEnvCWD);
  InstallRoutingHeaders(cwd);
  logs::SetRunID(logs::NewRunID());
  std::string boot_id = base::NewUUIDv4().value_or("");
  const int64_t user_id = ReadInt64Env(kEnvUserID);
  const int64_t account_id = ReadInt64Env(kEnvAccountID);
  const std::string mode = RunMode();

  // 5: logging.
  logs::Closer close_log;
  std::string log_file;
  if (auto configured = logs::ConfigureDesktopCore(base::TrimUnicodeSpace(cwd))) {
    log_file = configured->path;
    if (!log_file.empty()) {
      close_log = configured->close;
      logs::Infof("[core] logging to {}", log_file);
    }
  } else {
    logs::Warnf("[core] file log disabled: {}", configured.error());
  }

  // 6: sync root.
  base::Result<std::string> sync_root_r = SyncRootPath();
  if (!sync_root_r.ok()) logs::Fatalf("[core] resolve sync root failed: {}", sync_root_r.error());
  const std::string sync_root = *sync_root_r;
  if (base::Error err = platform::fsops::MkdirAll(sync_root, 0755)) {
    logs::Warnf("[core] initial sync root prepare failed; coordinator will hold sync safely: {}", err);
  }

  // 7: the conflict root; without it conflict backups are off.
  base::Result<std::string> conflict_root =
      applier::PrepareConflictRoot(sync_root, pathmap::ConflictRootCandidates(sync_root, kConflictRootCandidates));
  if (!conflict_root.ok()) {
    logs::Warnf("[core] reserve conflict root failed; conflict backups unavailable: {}", conflict_root.error());
  }

  // 8: the start-up context.
  const std::string injected_device_id = Getenv(kEnvDeviceID);
  logs::Infof(
      "[core] startup context version={} commit={} build_time={} boot_id={} user_id={} account_id={} device_id={} "
      "mode={} sync_root={} log_file={}",
      version, ORVEL_BUILD_COMMIT, ORVEL_BUILD_TIME, boot_id, user_id, account_id, injected_device_id, mode, sync_root,
      log_file);

  // 9-13: ledger, read-pool guard, history retention and writer, legacy ids.
  const int read_pool_size = ReadSQLiteReadPoolSizeEnv();
  const std::string account_base = AccountStoreBaseDir(sync_root);
  const std::string db_path = DBPath(account_base, user_id, account_id);
  base::Result<std::unique_ptr<store::DB>> opened =
      store::DB::OpenWithOptions(db_path, store::OpenOptions{read_pool_size, nullptr});
  if (!opened.ok()) logs::Fatalf("[core] open local ledger failed: {}", opened.error());
  std::unique_ptr<store::DB> db = std::move(*opened);
  logs::Infof("[core] SQLite WAL read pool bootstrap size={}", read_pool_size);

  store::SQLiteReadPoolGuard read_pool_guard(db.get(), kReadPoolGuardInterval);

  HistoryRetentionEnv retention = ReadHistoryRetentionEnv();
  dao::ConfigureHistoryRetention(retention.MaxPerVolume, retention.MaxAge);
  if (base::Error err = dao::PersistHistoryRetentionConfig(*db, retention.MaxPerVolume, retention.MaxAge)) {
    logs::Fatalf("[core] configure sync history retention: {}", err);
  }
  dao::SyncHistoryDAO history(*db);
  if (base::Error err = history.Trim(NowMs())) logs::Warnf("[core] trim sync history on startup: {}", err);
  auto history_writer = std::make_shared<dao::BufferedSyncHistoryWriter>(history, 200, std::chrono::seconds(1));

  if (base::Error err = db->MigrateDarwinLegacyFileIDs()) {
    logs::Fatalf("[core] migrate legacy macOS file identities failed: {}", err);
  }

  // 14-17: session, probe, server and its methods.
  auto cookies = std::make_shared<rpc::CookieStore>(Getenv(kEnvCookie));
  std::shared_ptr<CookieTargets> targets = NewCookieTargets(cookies);
  auto probe = std::make_shared<rpc::StoreProbe>(base::SystemClock().Now(), LedgerPinger(*db, db_path));
  rpc::Server server(rpc::Config{ReadPortEnv()}, probe);
  ShutdownQueue shutdown_requests;
  rpc::DriveServices services;
  auto business = std::make_shared<query::Service>(*db);
  auto sync_control = std::make_shared<synccontrol::Controller>(db.get());
  auto failure_retry = std::make_shared<synccontrol::FailureRetryController>(db.get(), NowMs);
  business->SetVolumeRuntimeProvider(
      [sync_control](std::string_view volume_id) { return sync_control->CachedVolumeSyncStatus(volume_id); });
  services.business = business;
  services.syncControl = sync_control;
  services.failureRetry = failure_retry;
  services.conflictInfo =
      std::make_shared<rpc::ConflictInfoFunc>([conflict_root]() -> base::Result<rpc::OrvelDriveConfInfo> {
        if (!conflict_root.ok()) return base::Errorf("conflict directory unavailable: {}", conflict_root.error());
        return rpc::OrvelDriveConfInfo{*conflict_root};
      });
  services.shutdown = [&shutdown_requests](std::string reason) { shutdown_requests.Put(std::move(reason)); };
  services.sessionUpdate = [targets](const rpc::SessionUpdate& u) { return targets->UpdateSession(u); };
  services.archives = coordinator::NewArchiveService(sync_root);
  rpc::RegisterDriveMethods(server, services);

  // 18: the drive facade, empty until the proxy binds into it (never in
  // core-only mode).
  std::shared_ptr<driveapi::Client> drive = driveapi::New();

  // 19: the endpoint answers from here on ("recovering" until ready).
  if (base::Error err = server.Start()) logs::Fatalf("[core] start rpc server failed: {}", err);

  // 20: device id.
  base::Result<std::string> device_id_r =
      coordinator::ResolveDeviceID(*coordinator::NewLedgerConfigStore(db.get()), injected_device_id, NowMs());
  if (!device_id_r.ok()) logs::Fatalf("[core] resolve device_id failed: {}", device_id_r.error());
  const std::string device_id = *device_id_r;

  // 21-23: the workers scope and its first tasks, exclusions, policy.
  Workers workers;
  workers.Go([history](const base::Context& ctx) {
    while (!base::Sleep(ctx, kHistoryTrimInterval)) {
      if (base::Error err = history.Trim(NowMs())) logs::Warnf("[core] trim sync history: {}", err);
    }
  });
  workers.Go([history_writer](const base::Context& ctx) { history_writer->Run(ctx); });

  base::Result<std::shared_ptr<syncexclude::Registry>> exclusions =
      syncexclude::Registry::New(std::make_shared<ExcludedRootStore>(*db));
  if (!exclusions.ok()) logs::Fatalf("[core] load sync excluded roots: {}", exclusions.error());

  std::shared_ptr<runtimepolicy::Store> policy = runtimepolicy::NewStore();
  // 24: the backend proxy, unless core-only.
  std::shared_ptr<proxy::Proxy> backend_proxy;
  if (mode == kModeCoreOnly) {
    logs::Infof("[core] {}=core-only: backend proxy and heartbeat disabled", kEnvMode);
  } else {
    const base::Time proxy_started = base::SystemClock().Now();
    base::Result<std::shared_ptr<proxy::Proxy>> started = StartProxy(
        workers.context(),
        ProxyStartConfig{.device_id = device_id,
                         .cookie = cookies->Get(),
                         .sync_root = sync_root,
                         .policy = policy,
                         .ledger = db.get()});
    const std::string took = base::FormatDuration(base::SystemClock().Since(proxy_started));
    if (!started.ok()) {
      logs::Errorf("[proxy] start failed duration={} err={}", took, started.error());
      logs::Fatalf("[core] start proxy failed: {}", started.error());
    }
    backend_proxy = std::move(*started);
    targets->SetProxy(ProxyCookies(backend_proxy));
    BindProxy(*drive, backend_proxy);
    logs::Infof("[proxy] started duration={}", took);
  }

  // 25: the read-pool guard under the current policy (it runs from 32).
  read_pool_guard.Configure(policy->Get().SQLiteConfig.MaxReadConnections);

  // 26: the limiters, connectivity and metrics shared by the volume
  // pipelines and the heartbeat.
  std::shared_ptr<SharedRuntime> shared = NewSharedRuntime();

  // 27, the coordinator's collaborators: the device subscription gate, the
  // account switch check and the auto-enable baseline over the mirrored
  // subscription.
  targets->EnsureRuntime();
  std::optional<SubscriptionGate> gate;
  targets->PlaceRuntimeClient(&CoreRuntimeClients::subscription, [&](const std::string& cookie) {
    gate = BuildSubscriptionGate(db.get(), mode != kModeCoreOnly, injected_device_id, cookie,
                                 coordinator::Identity{user_id, account_id}, shared->metrics.get());
    return gate ? std::make_shared<SubscriptionCookieClient>(gate->client) : nullptr;
  });
  std::shared_ptr<coordinator::AccountSwitchGuard> account_guard;
  if (mode != kModeCoreOnly && user_id >= 1) {
    account_guard = std::make_shared<AccountSwitchCheck>(BuildAccountSwitchGuard(account_base, user_id, account_id));
  } else {
    logs::Infof("[core] account switch guard disabled (core-only={}, user_id={})", mode == kModeCoreOnly, user_id);
  }

  // The change-feed client in full mode.
  std::shared_ptr<syncer::HTTPPullClient> pull;
  if (mode != kModeCoreOnly) {
    targets->PlaceRuntimeClient(&CoreRuntimeClients::pull, [&](const std::string& cookie) {
      pull = std::make_shared<syncer::HTTPPullClient>(syncer::HTTPPullClientConfig{
          .BaseURL = BackendBaseURL(), .AccountID = account_id, .Cookie = cookie, .Metrics = shared->metrics.get()});
      return std::make_shared<PullCookieClient>(pull);
    });
  }

  // 27: the volume coordinator, which starts one worker per running volume.
  CoordinatorConfig coordinator_config;
  coordinator_config.drive = drive;
  coordinator_config.conflict_root = conflict_root.ok() ? *conflict_root : std::string();
  coordinator_config.conflict_root_ready = conflict_root.ok();
  coordinator_config.upload_limit = shared->limits.Upload;
  coordinator_config.download_limit = shared->limits.Download;
  coordinator_config.tree_scan_limit = shared->limits.TreeScan;
  coordinator_config.connectivity = shared->tracker;
  coordinator_config.metrics = shared->metrics;
  coordinator_config.sync_work = shared->sync_work;
  coordinator_config.apply_profile = shared->apply_profile;
  coordinator_config.history = std::make_shared<BufferedHistorySink>(history_writer);
  coordinator_config.exclusions = *exclusions;
  coordinator_config.pull_client = pull;
  coordinator_config.db = db.get();
  coordinator_config.sync_root = sync_root;
  coordinator_config.policy = policy;
  coordinator_config.remote_enabled = mode != kModeCoreOnly;
  coordinator_config.proxy = backend_proxy;
  coordinator_config.injected_device_id = injected_device_id;
  coordinator_config.user_id = user_id;
  coordinator_config.account_id = account_id;
  coordinator_config.subscription = gate;
  coordinator_config.account_guard = account_guard;
  if (gate) {
    store::DB* ledger = db.get();
    coordinator_config.device_sync_baseline = [ledger, device_id, user_id, account_id]() -> int64_t {
      auto row = dao::DeviceSubscriptionDAO(ledger).Get(device_id, user_id, account_id);
      return row.ok() ? row->UpdatedAtMs.value_or(0) : 0;
    };
  }
  base::Result<std::unique_ptr<coordinator::Coordinator>> coord = StartCoordinator(coordinator_config, workers.context());
  if (!coord.ok()) logs::Fatalf("[core] start coordinator failed: {}", coord.error());
  std::shared_ptr<coordinator::Coordinator> volumes = std::move(*coord);

  // 28: git working copies reported by the proxy stay out of sync.
  if (backend_proxy) {
    std::shared_ptr<GitRootSource> git_roots = ProxyGitRootSource(backend_proxy);
    workers.Go([git_roots, registry = *exclusions, applies = dao::PendingApplyDAO(*db),
                history_writer](const base::Context& ctx) {
      RunGitRootLoop(ctx, git_roots.get(), registry.get(), GitRootCleanup{&applies, history_writer});
    });
  }

  // 29-30: the sync switches and the failure retry reach the coordinator.
  sync_control->Bind(synccontrol::BindCoordinator(volumes));
  failure_retry->Bind(synccontrol::BindRetryCoordinator(volumes));
  ObserveVolumeListSnapshots(*volumes, sync_control);

  // 31: heartbeat and diagnostics, unless core-only.
  std::unique_ptr<HeartbeatStack> heartbeat;
  if (mode != kModeCoreOnly) {
    HeartbeatDeps hb;
    hb.db = db.get();
    hb.shared = shared;
    hb.coord = volumes.get();
    hb.policy = policy.get();
    hb.targets = targets;
    hb.read_pool_guard = &read_pool_guard;
    hb.base_url = BackendBaseURL();
    hb.sync_root = sync_root;
    hb.version = version;
    hb.boot_id = boot_id;
    hb.user_id = user_id;
    hb.account_id = account_id;
    heartbeat = std::make_unique<HeartbeatStack>(
        hb, [&workers](std::function<void(const base::Context&)> fn) { return workers.Go(std::move(fn)); });
    heartbeat->Start();
  }

  // 32: the read-pool guard.
  workers.Go([&read_pool_guard](const base::Context& ctx) { read_pool_guard.Run(ctx); });

  // 33: the runtime snapshot log, in every mode.
  dao::RuntimeStatsDAO snapshot_stats(db.get());
  std::unique_ptr<diagnostics::Logger> snapshot_log = StartRuntimeSnapshotLog(
      db.get(), &snapshot_stats, version, boot_id, volumes->DeviceID(),
      heartbeat ? std::function<void()>([&runner = heartbeat->runner()] { runner.Trigger(); }) : nullptr,
      policy.get(), [&workers](std::function<void(const base::Context&)> fn) { return workers.Go(std::move(fn)); });

  // 34-35: ready. From here on SIGINT and SIGTERM wait in their queue for
  // the orderly shutdown: a host that acts on "ready" at once must not meet
  // the start-up's default action in the moment before the wait begins.
  startup_signals.Stop();
  probe->SetReady();
  logs::Infof(
      "[core] initialized and ready user_id={} account_id={} device_id={} mode={} rpc={} sync_root={} log_file={} "
      "proxy_enabled={}",
      user_id, account_id, device_id, mode, server.Addr(), sync_root, log_file, backend_proxy != nullptr);

  // 36: wait for a signal or drive.shutdown.
  int sig = signals.Wait(shutdown_requests.context());
  if (sig != 0) {
    shutdown_requests.Close();
    logs::Infof("[core] received signal {}, shutting down", SignalText(sig));
  } else {
    logs::Infof("[core] drive.shutdown requested ({}), shutting down", shutdown_requests.Take());
  }
  ShutdownSteps steps;
  steps.stop_coordinator = [&] { volumes->Stop(); };
  steps.flush_history = [&](const base::Context& deadline) { return history_writer->Flush(deadline); };
  steps.shutdown_server = [&](const base::Context& deadline) { return server.Shutdown(deadline); };
  if (backend_proxy) steps.flush_proxy = [&](const base::Context& deadline) { backend_proxy->Flush(deadline); };
  steps.cancel_workers = [&] { workers.Stop(); };
  steps.close_ledger = [&] { return db->Close(); };
  if (close_log) steps.close_log = [&] { (void)close_log(); };
  RunShutdown(steps);
  return 0;
}

}  // namespace orveldrive::corecmd
