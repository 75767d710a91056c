/*
 * Wires the drive's backend components together, does the first mount pass and then keeps them
 * current from background tasks. New merges the server's settings into the configuration before it
 * builds anything from them, and gives the S3 front and the object service the same resolver,
 * router, transport and policy store. The periodic tasks copy the configuration afresh on each
 * turn, so a changed interval takes effect without a restart. Reloaded node attributes lead to a
 * git bind request, which a separate worker carries out. Tasks hold a bare pointer to the proxy
 * and are counted, so that the destructor can wait for them.
 */
#include "orvel-drive/client/proxy/proxy.h"

#include <cstdlib>
#include <utility>

#include "base/task.h"
#include "base/text.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/safego/safego.h"
#include "orvel-drive/client/proxy/accesspolicy/accesspolicy.h"
#include "orvel-drive/client/proxy/api/service.h"
#include "orvel-drive/client/proxy/apiclient/client.h"
#include "orvel-drive/client/proxy/gitbind/initializer.h"
#include "orvel-drive/client/proxy/gitbind/reconciler.h"
#include "orvel-drive/client/proxy/gitbind/worker.h"
#include "orvel-drive/client/proxy/metricreporter/reporter.h"
#include "orvel-drive/client/proxy/mountrouter.h"
#include "orvel-drive/client/proxy/reporter/reporter.h"
#include "orvel-drive/client/proxy/resolver/resolver.h"
#include "orvel-drive/client/proxy/s3/adapters.h"
#include "orvel-drive/client/proxy/s3/server.h"
#include "orvel-drive/client/proxy/transport/observed.h"
#include "orvel-drive/client/proxy/transport/raw_http.h"
#include "orvel-drive/client/proxy/transport/zorb_transport.h"
#include "orvel-drive/client/proxy/trashops/trashops.h"
#include "orvel-drive/client/proxy/utils/utils.h"
#include "orvel-drive/client/proxy/volumemanager/volumemanager.h"

namespace orveldrive::proxy {

namespace {

constexpr base::Duration kConfigRefreshPeriod = base::minutes(5);
// Replaces a configured interval of zero or less, which would otherwise make a periodic task spin
// without waiting.
constexpr base::Duration kFallbackInterval = base::seconds(30);
// After a start without a listing, the discovery task's first waits: it
// tries again after this long, twice as long after each failed pass, up to
// its refresh interval.
constexpr base::Duration kFirstListingRetry = base::seconds(1);

// The object service's view of the mount router.
class ServiceRouter final : public api::VolumeRouter {
 public:
  // The bucket is looked up as an exact mount name: "docs/" does not find a volume mounted as
  // "docs".
  explicit ServiceRouter(std::shared_ptr<const MountRouter> r) : r_(std::move(r)) {}
  api::RuntimePtr Route(const std::string& bucket) const override { return r_->Route(bucket); }

 private:
  std::shared_ptr<const MountRouter> r_;
};

// The change reporter as the object service's event sink.
class ServiceEvents final : public api::EventReporter, public api::ConfirmedReporter {
 public:
  explicit ServiceEvents(std::shared_ptr<reporter::Reporter> r) : r_(std::move(r)) {}
  void Report(const base::Context& ctx, apiclient::ChangeEvent event) override { r_->Report(ctx, std::move(event)); }
  // The returned pointer is this adapter itself, so it is valid for as long as the adapter lives
  // and must not be deleted.
  api::ConfirmedReporter* AsConfirmedReporter() override { return this; }
  base::Error ReportConfirmed(const base::Context& ctx, const apiclient::ChangeEvent& event) override {
    return r_->ReportConfirmed(ctx, event);
  }

 private:
  std::shared_ptr<reporter::Reporter> r_;
};

}  // namespace

Proxy::Proxy(Config cfg, bool cloud, base::Clock& clock) : cfg_(std::move(cfg)), cloud_(cloud), clock_(clock) {}

// The git bind worker runs on a context owned by the proxy, so it has to be cancelled before the
// wait or the count would never reach zero. The other tasks end with the context given to
// StartBackground, which the caller must have ended by now.
Proxy::~Proxy() {
  if (git_cancel_.fn) git_cancel_();
  std::unique_lock lock(tasks_mu_);
  tasks_done_.wait(lock, [&] { return tasks_ == 0; });
}

// Defaults are filled in before Validate, so a missing value that has a default is no error. After
// validation, failures of the server configuration, the first discovery and the first credential
// are logged and the proxy is still returned.
base::Result<std::unique_ptr<Proxy>> Proxy::New(const base::Context& ctx, Config in, Options opts) {
  // Taken from the system clock and not from opts.clock, because ReportLifecycle reads the end
  // time from the system clock too.
  const base::Time started = base::SystemClock().Now();
  Config cfg = WithDefaults(std::move(in));
  BASE_RETURN_IF_ERROR(Validate(cfg));

  const bool cloud = utils::IsCloudEnvironment();
  const char* platform_env = std::getenv("ORVEL_CLI_PLATFORM");
  const int32_t platform = apiclient::ClientPlatformFromString(platform_env ? platform_env : "");

  apiclient::Config ac;
  ac.BaseURL = cfg.OrvelDriveBaseURL;
  ac.Cookie = cfg.OrvelCookie;
  ac.APIToken = cfg.OrvelAPIToken;
  ac.CallerUserID = cfg.UserID;
  ac.CallerAccountID = cfg.AccountID;
  ac.ListVolumesPlatform = platform;
  if (cfg.UpstreamHeaders) ac.ExtraHeaders = *cfg.UpstreamHeaders;
  auto client = apiclient::New(std::move(ac));

  // Stays 0 when the server can't be asked, and ApplyStsTokenRefreshGeneration ignores 0.
  int64_t initial_generation = 0;
  base::Result<apiclient::ProxyConfig> server = client->GetProxyConfig(ctx);
  if (!server.ok()) {
    logs::Warnf("[proxy] get server config failed, using local defaults: {}", server.error());
  } else {
    ApplyServerConfig(cfg, &*server);
    // One positive value is enough, and both are then passed on as they are: 0 retries with a base
    // of 200 ms still sets the policy. With neither positive the client keeps the policy it has.
    if (server->APIMaxRetries > 0 || server->APIRetryBase > base::Duration::zero()) {
      client->SetRetryPolicy(server->APIMaxRetries, server->APIRetryBase);
    }
    initial_generation = server->StsTokenRefreshGeneration;
  }

  base::Clock& clock = opts.clock ? *opts.clock : base::SystemClock();
  // The constructor is private, so std::make_unique can't reach it.
  std::unique_ptr<Proxy> p(new Proxy(cfg, cloud, clock));
  p->api_client_ = client;
  // Derived from the caller's context: ending ctx after New has returned also ends the git bind
  // worker.
  std::tie(p->git_ctx_, p->git_cancel_) = base::WithCancel(ctx);
  p->volume_folders_ = std::move(opts.volume_folders);

  p->vm_ = std::make_shared<volumemanager::Manager>(volumemanager::Config{
      .DeviceID = cfg.DeviceID,
      .Scene = cloud ? 2 : 1,
      .UserID = cfg.UserID,
      .AccountID = cfg.AccountID,
      .UserIssuer = volumemanager::IssuerFromClient(client),
      .RefreshAheadMs = 60'000,
      .RefreshRetryBackoff = base::milliseconds(200),
  });
  const viewrule::Scope scope = cloud ? viewrule::Scope::kCloud : viewrule::Scope::kLocal;
  p->resolver_ = std::make_shared<resolver::Resolver>(resolver::APIFromClient(client), scope);

  transport::HeadTimeoutFunc head_timeout = cfg.DesktopHeadTimeout;
  std::shared_ptr<transport::Transport> tx = transport::NewZORBTransportWithHeadTimeout(head_timeout);
  if (cfg.RawHTTPRead) {
    tx = transport::NewRawHTTPTransportWithHeadTimeout(tx, head_timeout);
    logs::Infof("[proxy] read path using raw HTTP transport (presigned URL)");
  }
  // Wrapped last, so the S3 front, the object service and the trash operations get the observed
  // transport whether or not raw HTTP reads are on.
  std::shared_ptr<transport::Transport> observed = transport::NewObservedTransport(tx);

  // Built before the change reporter, which takes it as its metric sink. It gets a bare client
  // pointer; the proxy's own reference in api_client_ is declared earlier and therefore released
  // later.
  p->metric_rep_ = std::make_shared<metricreporter::Reporter>(
      client.get(), metricreporter::Config{.BatchSize = 100,
                                           .FlushInterval = base::seconds(10),
                                           .Capacity = 10'000,
                                           .RetryInterval = base::seconds(10)});
  p->rep_ = std::make_shared<reporter::Reporter>(
      reporter::SenderFromClient(client),
      reporter::Config{.BatchSize = cfg.ChangeLogBatchSize,
                       .FlushInterval = cfg.ChangeLogFlushInterval,
                       .MetricSink = reporter::SinkFromMetricReporter(p->metric_rep_)});
  auto trash = std::make_shared<const trashops::Ops>(trashops::ResolverFrom(p->resolver_),
                                                     trashops::APIFromClient(client), observed);
  // One store serves both fronts, so a policy put in by the refresh task reaches the two of them
  // together.
  p->policy_store_ =
      accesspolicy::NewStore(std::make_shared<const accesspolicy::Policy>(LoadAccessPolicyFromEnv(cloud)));
  p->router_ = std::make_shared<MountRouter>(SourceFromManager(p->vm_));
  p->git_binds_ = std::make_shared<gitbind::Reconciler>(
      nullptr, cfg.DeviceID, nullptr,
      gitbind::NewGitInitializerWithRoutingHeaders(cfg.UpstreamHeaders ? &*cfg.UpstreamHeaders : nullptr),
      cfg.GitInitConcurrency);

  const auto metric_env = cloud ? metricreporter::Environment::kCloud : metricreporter::Environment::kDesktop;
  s3::Config sc;
  sc.Resolver = std::make_shared<s3::ResolverAdapter>(p->resolver_);
  sc.Router = std::make_shared<s3::MountRouterAdapter>(p->router_);
  sc.VM = std::make_shared<s3::ManagerCredentials>(p->vm_);
  sc.Tx = observed;
  sc.API = std::make_shared<s3::ClientCapacity>(client);
  sc.Reporter = std::make_shared<s3::ReporterEvents>(p->rep_);
  sc.Trash = std::make_shared<s3::OpsTrash>(trash);
  sc.Policy = p->policy_store_;
  sc.MountRoot = cfg.S3MountRoot;
  sc.RuleScope = static_cast<int32_t>(scope);
  sc.MetricSink = p->metric_rep_;
  sc.MetricEnvironment = static_cast<int32_t>(metric_env);
  sc.MetricUserID = cfg.UserID;
  sc.MetricAccountID = cfg.AccountID;
  sc.MetricDeviceID = cfg.DeviceID;
  p->s3_ = s3::New(std::move(sc));

  api::Config svc;
  svc.Resolver = api::ResolverFrom(p->resolver_);
  svc.Router = std::make_shared<ServiceRouter>(p->router_);
  svc.VM = p->vm_;
  svc.Tx = observed;
  svc.Reporter = std::make_shared<ServiceEvents>(p->rep_);
  svc.Trash = api::TrashFrom(trash);
  svc.Policy = p->policy_store_;
  svc.Capacity = api::CapacityFromClient(client);
  svc.MetricSink = p->metric_rep_;
  svc.MetricEnvironment = metric_env;
  svc.MetricUserID = cfg.UserID;
  svc.MetricAccountID = cfg.AccountID;
  svc.MetricDeviceID = cfg.DeviceID;
  p->api_ = std::make_shared<api::Service>(std::move(svc));

  if (base::Error err = p->AutoMount(ctx)) {
    // Offline start: no snapshot yet. The coordinator syncs from its
    // stored bindings meanwhile and the discovery task mounts the volumes
    // on its first successful refresh.
    p->ReportLifecycle(started, metricreporter::LifecycleStage::kProxyStart, std::nullopt, err);
    logs::Warnf("[proxy] initial volume discovery failed, starting without mounts: {}", err);
    // The credential steps below are skipped as well. The handled generation therefore stays 0,
    // and the configuration task applies a positive one on a later pass.
    return p;
  }
  // Started after the mounts exist, because the bind plan asks the router for mount names.
  p->StartGitBindWorker();

  if (base::Error err = p->RefreshMountedUserCredentialObserved(ctx)) {
    logs::Warnf(
        "[proxy] issue initial user credential failed, keeping "
        "bootstrap credentials: {}",
        err);
  }
  // Records the generation the server had at start. With 7, this refreshes once more and stores 7,
  // so the next configuration pass that also reads 7 does nothing.
  if (base::Error err = p->ApplyStsTokenRefreshGeneration(ctx, initial_generation)) {
    logs::Warnf("[proxy] apply initial sts token refresh generation={} failed: {}", initial_generation, err);
  }
  // Reported as a success even if a credential step above failed, since the proxy is mounted and
  // running.
  p->ReportLifecycle(started, metricreporter::LifecycleStage::kProxyStart, std::nullopt, {});
  return p;
}

// Changes the client alone; SnapshotConfig goes on returning the cookie held in cfg_.
void Proxy::UpdateCookie(std::string cookie) { api_client_->UpdateCookie(std::move(cookie)); }

Config Proxy::SnapshotConfig() const {
  std::shared_lock lock(cfg_mu_);
  return cfg_;
}

// Shares its mutex with the refresh, so a call can block while one is running and never sees a
// generation whose refresh has not succeeded.
int64_t Proxy::HandledStsTokenRefreshGeneration() const {
  std::lock_guard lock(sts_refresh_mu_);
  return handled_sts_generation_;
}

// The batching values are copied out under the lock and handed on after it is released, so readers
// of the configuration don't wait for the reporter or the client. The reporter takes a whole new
// configuration, which is why the metric sink is passed again.
void Proxy::ApplyProxyConfig(const apiclient::ProxyConfig& server) {
  int batch = 0;
  base::Duration interval{};
  {
    std::unique_lock lock(cfg_mu_);
    ApplyServerConfig(cfg_, &server);
    batch = cfg_.ChangeLogBatchSize;
    interval = cfg_.ChangeLogFlushInterval;
  }
  rep_->UpdateConfig(reporter::Config{
      .BatchSize = batch, .FlushInterval = interval, .MetricSink = reporter::SinkFromMetricReporter(metric_rep_)});
  if (server.APIMaxRetries > 0 || server.APIRetryBase > base::Duration::zero()) {
    api_client_->SetRetryPolicy(server.APIMaxRetries, server.APIRetryBase);
  }
  logs::Infof("[proxy] applied changelog batching config: interval={} batch_size={}", base::FormatDuration(interval),
              batch);
}

// Refreshes credentials once for a generation higher than the last one handled. With 4 handled, 3
// and 4 do nothing, while 9 causes a single refresh and skips 5 to 8. The mutex is held during the
// refresh so that two callers can't both do it. The number is stored after success, so a failed
// generation is tried again when it is next passed in.
base::Error Proxy::ApplyStsTokenRefreshGeneration(const base::Context& ctx, int64_t generation) {
  if (generation <= 0) return {};
  std::lock_guard lock(sts_refresh_mu_);
  if (generation <= handled_sts_generation_) return {};
  BASE_RETURN_IF_ERROR(RefreshMountedUserCredential(ctx));
  handled_sts_generation_ = generation;
  logs::Infof("[proxy] applied sts token refresh generation={}", generation);
  return {};
}

base::Error Proxy::RefreshMountedUserCredential(const base::Context& ctx) {
  if (!vm_) return {};
  return vm_->RefreshUserCredential(ctx);
}

// Sends a lifecycle event for failures alone; a successful refresh leaves no event. The generation
// path calls the plain version and leaves its errors to the caller's log.
base::Error Proxy::RefreshMountedUserCredentialObserved(const base::Context& ctx) {
  const base::Time started = base::SystemClock().Now();
  base::Error err = RefreshMountedUserCredential(ctx);
  if (err) ReportLifecycle(started, metricreporter::LifecycleStage::kRefreshCredential, std::nullopt, err);
  return err;
}

// Works on one copy of the routes. Business lines go through a set, so two volumes on the same
// line cost one rule refresh, and a line that fails doesn't stop the others.
void Proxy::RefreshResolverSnapshots(const base::Context& ctx) {
  const std::vector<resolver::VolumeRoute> routes = router_->Routes();
  std::set<std::string> lines;
  for (const auto& r : routes) lines.insert(r.BusinessLine);
  for (const auto& line : lines) {
    if (base::Error err = resolver_->RefreshBusinessLine(ctx, line)) {
      logs::Errorf("[proxy] refresh active rule failed, business_line={}, err={}", base::Quote(line), err);
    }
  }
  // Without mounts there is nothing to attach attributes to, so the backend call and the git bind
  // request are both skipped.
  if (routes.empty()) return;
  auto snapshots = LoadNodeAttrSnapshots(ctx, cloud_);
  if (!snapshots.ok()) {
    logs::Errorf(
        "[proxy] refresh node attribute snapshots failed; keeping "
        "previous snapshots: {}",
        snapshots.error());
    return;
  }
  for (const auto& r : routes) {
    // A volume missing from the result gets an empty map, which clears attributes that no longer
    // exist instead of leaving the old ones.
    auto attrs = std::make_shared<resolver::Attributes>();
    if (auto it = snapshots->AttributesByVolume.find(r.VolumeID); it != snapshots->AttributesByVolume.end()) {
      *attrs = it->second;
    }
    base::Error err = resolver_->RefreshNodeAttributesWithSnapshot(r, attrs);
    // The routes were copied before the backend calls, so a mount may have changed meanwhile. Its
    // attributes are then skipped, which is expected and not logged as an error.
    if (base::Is(err, resolver::ErrRouteChanged)) {
      logs::Infof("[proxy] refresh node attrs skipped (route changed), volume={}", r.VolumeID);
    } else if (err) {
      logs::Errorf("[proxy] refresh node attrs failed, volume={}, err={}", r.VolumeID, err);
    }
  }
  RequestGitBindReconcile();
}

void Proxy::ReconcileMounts(const base::Context& ctx) {
  if (base::Error err = RefreshDiscovery(ctx)) {
    logs::Warnf("[proxy] discovery refresh failed, keeping current mounts: {}", err);
  }
}

// Repeated calls are harmless: the check and the assignment share one lock, so a single worker is
// created. Spawn takes tasks_mu_ while git_bind_mu_ is held; code that needs both must keep that
// order.
void Proxy::StartGitBindWorker() {
  if (!git_binds_) return;
  std::lock_guard lock(git_bind_mu_);
  if (git_bind_worker_) return;
  git_bind_worker_ = std::make_shared<gitbind::Worker>(
      [this](const base::Context& ctx) { return ReconcileGitBindsObserved(ctx); },
      [](const base::Error& err) {
        logs::Warnf("[proxy] git_dir bind reconciliation failed; git data-plane remains blocked: {}", err);
      });
  Spawn(git_ctx_, [w = git_bind_worker_, ctx = git_ctx_] { w->Run(ctx); });
}

// A request made before the worker exists is dropped. Nothing is lost, because the worker
// reconciles as soon as it starts.
void Proxy::RequestGitBindReconcile() {
  std::lock_guard lock(git_bind_mu_);
  if (git_bind_worker_) git_bind_worker_->Request();
}

base::Error Proxy::ReconcileGitBindsObserved(const base::Context& ctx) {
  const base::Time started = base::SystemClock().Now();
  base::Error err = RefreshGitBinds(ctx);
  if (err) ReportLifecycle(started, metricreporter::LifecycleStage::kGitBinding, std::nullopt, err);
  return err;
}

// Turns the resolver's bindings into a plan and applies it unless git_snapshots_ finds it
// unchanged. The concurrency limit is set from the current configuration on each pass.
base::Error Proxy::RefreshGitBinds(const base::Context& ctx) {
  if (!resolver_ || !router_ || !git_binds_) return {};
  const std::vector<resolver::GitBinding> bindings = resolver_->GitBindings();
  const Config cfg = SnapshotConfig();
  GitBindEnvironment env;
  env.local_root = cfg.GitLocalRoot;
  env.device_id = cfg.DeviceID;
  env.cloud = cloud_;
  const char* platform = std::getenv("ORVEL_CLI_PLATFORM");
  env.ecs = platform && base::EqualFoldASCII(base::TrimSpace(platform), "ecs");
  env.mount_name = [this](int64_t volume_id) { return router_->VolumeName(volume_id); };
  // The folder callback is skipped when there are no bindings. If it fails, the pass ends before
  // planning, so no plan is made without the known folders.
  if (volume_folders_ && !bindings.empty()) {
    base::Result<std::map<int64_t, std::string>> folders = volume_folders_();
    if (!folders.ok()) return base::Errorf("git bind volume folders: {}", folders.error());
    env.folders = std::move(*folders);
  }
  const GitBindPlan plan = PlanGitBinds(bindings, env);
  git_binds_->SetInitConcurrency(cfg.GitInitConcurrency);
  return git_snapshots_.Reconcile(
      ctx, plan,
      [this](const base::Context& c, const std::vector<gitbind::Root>& roots, const std::vector<gitbind::Hold>& holds) {
        return git_binds_->ReconcileSnapshotsWithHolds(c, roots, holds);
      });
}

std::vector<resolver::GitRoot> Proxy::GitRootsSnapshot() const { return resolver::GitRoots(resolver_.get()); }

// Follows the rule refresh, the task that reloads node attributes. The value is returned as
// configured; the 30 second fallback is applied in Periodic, not here.
base::Duration Proxy::GitRootsRefreshInterval() const { return SnapshotConfig().RuleRefreshInterval; }

void Proxy::Spawn(const base::Context& ctx, std::function<void()> fn) {
  {
    // Counted on the calling thread before the task starts; counting inside the task would let the
    // destructor see zero and finish first.
    std::lock_guard lock(tasks_mu_);
    ++tasks_;
  }
  safego::Go(ctx, [this, ctx, fn = std::move(fn)] {
    // Lowers the count in a destructor, so it also happens when fn throws and the stack unwinds.
    // The notification is sent under the lock, which keeps the proxy's destructor from destroying
    // the condition variable during the call.
    struct Done {
      Proxy* p;
      ~Done() {
        std::lock_guard lock(p->tasks_mu_);
        if (--p->tasks_ == 0) p->tasks_done_.notify_all();
      }
    } done{this};
    fn();
  });
}

// Waits first and ticks afterwards, so the first tick comes one interval after the start. The
// interval is read before each wait: a change made during a wait counts from the next one. Ticks
// of one task never overlap, and a context that ends during the wait stops the loop without a last
// tick.
void Proxy::Periodic(const base::Context& ctx, std::function<base::Duration(const Config&)> interval,
                     std::function<void()> tick) {
  while (!ctx.Done()) {
    base::Duration d = interval(SnapshotConfig());
    if (d <= base::Duration::zero()) d = kFallbackInterval;
    if (base::Sleep(ctx, d, clock_)) return;
    tick();
  }
}

// New has already fetched the configuration once, so the loop starts with a wait. After a failed
// fetch the current settings stay in use until the next pass.
void Proxy::ConfigRefreshLoop(const base::Context& ctx) {
  // The next wait starts when a pass ends, so a slow backend never queues
  // passes behind each other.
  while (!base::Sleep(ctx, kConfigRefreshPeriod, clock_)) {
    base::Result<apiclient::ProxyConfig> server = api_client_->GetProxyConfig(ctx);
    if (!server.ok()) {
      logs::Warnf("[proxy] refresh proxy config failed: {}", server.error());
      continue;
    }
    ApplyProxyConfig(*server);
    const int64_t generation = server->StsTokenRefreshGeneration;
    if (base::Error err = ApplyStsTokenRefreshGeneration(ctx, generation)) {
      logs::Warnf("[proxy] apply sts token refresh generation={} failed: {}", generation, err);
    }
  }
}

void Proxy::StartBackground(const base::Context& ctx) {
  Spawn(ctx, [this, ctx] { ConfigRefreshLoop(ctx); });
  Spawn(ctx, [this, ctx] { rep_->Run(ctx); });
  Spawn(ctx, [this, ctx] { metric_rep_->Run(ctx); });
  Spawn(ctx, [this, ctx] {
    Periodic(
        ctx, [](const Config& c) { return c.FlushInterval; }, [this, ctx] { rep_->Flush(ctx); });
  });
  Spawn(ctx, [this, ctx] {
    Periodic(
        ctx, [](const Config& c) { return c.RuleRefreshInterval; }, [this, ctx] { RefreshResolverSnapshots(ctx); });
  });
  Spawn(ctx, [this, ctx] {
    Periodic(
        ctx, [](const Config& c) { return c.StsRefreshInterval; },
        [this, ctx] {
          if (base::Error err = RefreshMountedUserCredentialObserved(ctx)) {
            logs::Warnf("[proxy] refresh mounted user credential failed: {}", err);
          }
        });
  });
  Spawn(ctx, [this, ctx] {
    Periodic(
        ctx, [](const Config& c) { return c.PolicyRefreshInterval; },
        [this] {
          // Builds a new immutable policy and swaps it in whole, so the one in use is never edited
          // in place.
          policy_store_->Update(std::make_shared<const accesspolicy::Policy>(LoadAccessPolicyFromEnv(cloud_)));
        });
  });
  Spawn(ctx, [this, ctx] {
    // The refresh interval keeps the mounts in step with the listing; a
    // start without any listing (the backend unreachable then) has no
    // mounts at all, so every transfer and change-feed entry waits for the
    // first one. Until it arrives, the task tries again sooner.
    base::Duration retry = kFirstListingRetry;
    Periodic(
        ctx,
        [this, &retry](const Config& c) {
          // The fallback is needed here as well as in Periodic: with an interval of 0, retry >= d
          // would hold at once and the short first waits would be lost.
          const base::Duration d =
              c.DiscoveryRefreshInterval > base::Duration::zero() ? c.DiscoveryRefreshInterval : kFallbackInterval;
          {
            std::shared_lock lock(discovery_mu_);
            // Once a listing exists or the doubled wait reaches the interval, the normal interval
            // applies. With 30 seconds and no listing the waits are 1, 2, 4, 8 and 16 seconds; the
            // next would be 32, so 30 is used from then on.
            if (has_discovery_ || retry >= d) return d;
          }
          return std::exchange(retry, retry * 2);
        },
        [this, ctx] { ReconcileMounts(ctx); });
  });
}

void Proxy::Flush(const base::Context& ctx) {
  // The change reporter uses the metric reporter as its sink, so metrics recorded by this flush
  // can still go out with the next one.
  rep_->FlushShutdown(ctx);
  if (base::Error err = metric_rep_->FlushShutdown(ctx)) {
    logs::Warnf("[proxy] flush request metrics failed: {}", err);
  }
}

// Fills in the proxy's identity and hands the event to the metric reporter. An empty volume_id
// marks an event about the proxy as a whole, and an empty error marks success.
void Proxy::ReportLifecycle(base::Time started, metricreporter::LifecycleStage stage, std::optional<int64_t> volume_id,
                            const base::Error& err) {
  if (!metric_rep_) return;
  metricreporter::LifecycleEvent ev;
  ev.Environment = cloud_ ? metricreporter::Environment::kCloud : metricreporter::Environment::kDesktop;
  ev.Stage = stage;
  if (cfg_.UserID > 0) ev.UserID = cfg_.UserID;
  // Unlike the user id, an account id of 0 is reported; a negative one is left out.
  if (cfg_.AccountID >= 0) ev.AccountID = cfg_.AccountID;
  if (!cfg_.DeviceID.empty()) ev.DeviceID = cfg_.DeviceID;
  ev.VolumeID = volume_id;
  ev.StartedAtMs = base::UnixMillis(started);
  ev.FinishedAtMs = base::UnixMillis(base::SystemClock().Now());
  ev.Success = !err;
  ev.ErrorCode = metricreporter::ClassifyLifecycleError(stage, err);
  if (err) {
    std::string msg = metricreporter::SanitizeLifecycleErrorMessage(err.text());
    // The field stays unset when sanitising leaves nothing; the error code still tells the
    // failure.
    if (!msg.empty()) ev.ErrorMessage = std::move(msg);
  }
  metric_rep_->ReportLifecycle(ev);
}

}  // namespace orveldrive::proxy
