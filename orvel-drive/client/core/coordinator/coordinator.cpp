/*
 * Starts and stops the supervisor of the per-volume workers, settles the device id and answers
 * state queries. Start opens a cancellable run scope, applies the subscription and account checks,
 * makes a first reconciliation pass and only then launches the background loops. Stop cancels that
 * scope and waits for the workers and the loops. Shared state lives in Impl under mu, which is
 * held for short reads and updates, while observers, the volume source and blocking waits run
 * without it. A set runCtx marks an open run, during which setters such as SetRefreshInterval do
 * nothing.
 */
#include "orvel-drive/client/core/coordinator/coordinator.h"

#include "base/crypto.h"
#include "base/json.h"
#include "orvel-drive/client/core/coordinator/coordinator_internal.h"
#include "orvel-drive/client/core/runtimepolicy/runtimepolicy.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/safego/safego.h"
#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/dao/device.h"
#include "platform/filepath/filepath.h"

namespace orveldrive::coordinator {

#ifndef NDEBUG
thread_local unsigned RankedMutex::held_ = 0;
#endif

namespace {

class LedgerConfigStore final : public ConfigStore {
 public:
  explicit LedgerConfigStore(store::DB* db) : dao_(db) {}
  base::Result<model::DeviceConfig> Get(std::string_view key) override { return dao_.Get(key); }
  base::Error Set(const model::DeviceConfig& row) override { return dao_.Set(row); }
  base::Error SetAll(const std::vector<model::DeviceConfig>& rows, size_t* failed) override {
    return dao_.SetAll(rows, failed);
  }

 private:
  dao::DeviceConfigDAO dao_;
};

}  // namespace

std::shared_ptr<ConfigStore> NewLedgerConfigStore(store::DB* db) { return std::make_shared<LedgerConfigStore>(db); }

// Reads the row first in every case. With "a" stored, an injected "b" overwrites the row and is
// returned, while an empty injected id returns "a" and writes nothing.
base::Result<std::string> ResolveDeviceID(ConfigStore& cfg, const std::string& injected, int64_t now_ms) {
  base::Result<model::DeviceConfig> stored = cfg.Get(kConfigDeviceID);
  // Only a missing row counts as having no id. Any other read error ends the call, even with an
  // injected id, so a failing ledger never leads to a fresh identity.
  if (!stored.ok() && !base::Is(stored.error(), dao::ErrNotFound)) {
    return base::Errorf("coordinator: read device_id: {}", stored.error());
  }
  if (!injected.empty()) {
    // Skipping the write leaves the stored row and its time as they are.
    if (stored.ok() && stored->Value == injected) return injected;
    if (base::Error err = cfg.Set(model::DeviceConfig{std::string(kConfigDeviceID), injected, now_ms})) {
      return base::Errorf("coordinator: persist injected device_id: {}", err);
    }
    return injected;
  }
  // A stored empty id would name no device at all: a new one replaces it.
  if (stored.ok() && !stored->Value.empty()) return stored->Value;
  BASE_TRY(std::string id, base::NewUUIDv4());
  // The new id is handed out only once it is stored; otherwise the next start would generate a
  // different one.
  if (base::Error err = cfg.Set(model::DeviceConfig{std::string(kConfigDeviceID), id, now_ms})) {
    return base::Errorf("coordinator: persist generated device_id: {}", err);
  }
  return id;
}

std::vector<base::Duration> DefaultWorkerRecoverySchedule() {
  using std::chrono::seconds;
  return {seconds(10), seconds(30), seconds(60), seconds(120), seconds(300)};
}

Coordinator::Impl::Impl(std::shared_ptr<ConfigStore> cfg_in, std::shared_ptr<VolumeSource> source_in,
                        RunnerFactory factory_in, std::string injected, base::Clock& clock_in)
    : cfg(std::move(cfg_in)),
      source(std::move(source_in)),
      factory(std::move(factory_in)),
      clock(clock_in),
      injectedDeviceID(std::move(injected)),
      workerRecoverySchedule(DefaultWorkerRecoverySchedule()) {}

void Coordinator::Impl::Go(const base::Context& ctx, std::function<void()> fn) {
  // Counted before the launch, so a WaitIdle that begins right after Go returns already sees this
  // task. The count drops in a destructor, which also runs if fn throws. The task holds a bare
  // pointer to Impl, so Impl must outlive it; ~Coordinator ensures this by waiting.
  tasks.Add();
  safego::Go(ctx, [this, fn = std::move(fn)] {
    struct Done {
      TaskTracker& t;
      ~Done() { t.Done(); }
    } done{tasks};
    fn();
  });
}

Coordinator::Coordinator(std::shared_ptr<ConfigStore> cfg, std::shared_ptr<VolumeSource> source,
                         RunnerFactory factory, std::string injected_device_id, base::Clock* clock)
    : impl_(std::make_unique<Impl>(std::move(cfg), std::move(source), std::move(factory),
                                   std::move(injected_device_id), clock ? *clock : base::SystemClock())) {}

Coordinator::~Coordinator() {
  bool running;
  {
    // The lock ends with this block because Stop takes mu itself. After an earlier Stop both
    // conditions are false, so the destructor just waits for leftover tasks and does not log the
    // stop again.
    std::lock_guard lock(impl_->mu);
    running = impl_->runCtx.has_value() || !impl_->workers.empty();
  }
  if (running) {
    Stop();
  } else {
    impl_->tasks.WaitIdle();
  }
}

// --- Setters ---

void Coordinator::SetRuntimePolicy(std::shared_ptr<runtimepolicy::Store> policy) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->runCtx) impl_->policy = std::move(policy);
}

void Coordinator::SetSyncRootGuard(std::string_view sync_root) {
  std::lock_guard lock(impl_->mu);
  if (impl_->runCtx) return;
  // An empty path stays empty and bypasses Clean.
  impl_->syncRoot = sync_root.empty() ? std::string() : platform::filepath::Clean(sync_root);
}

void Coordinator::SetFailureVolumeCleaner(std::function<base::Error(const std::vector<std::string>&)> clean) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->runCtx) impl_->clearAbsentFailures = std::move(clean);
}

void Coordinator::SetRefreshInterval(base::Duration d) {
  std::lock_guard lock(impl_->mu);
  if (impl_->runCtx || d <= base::Duration::zero()) return;
  impl_->refreshInterval = d;
  // The flag lets this value win over a runtime policy in VolumeRefreshInterval.
  impl_->refreshIntervalOverridden = true;
}

void Coordinator::SetVolumeRootPreparer(std::shared_ptr<VolumeRootPreparer> preparer) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->runCtx) impl_->rootPreparer = std::move(preparer);
}

void Coordinator::SetVolumeListObserver(VolumeListObserver observer) {
  std::optional<VolumeList> replay;
  {
    std::lock_guard lock(impl_->mu);
    impl_->volumeListObserver = observer;
    // An empty list that has been received is still replayed; nothing is replayed before the first
    // list is known.
    if (impl_->hasKnownVolumes) {
      replay.emplace();
      replay->Authoritative = impl_->knownVolumesAuthoritative;
      for (const auto& [id, v] : impl_->knownVolumes) replay->Volumes.push_back(v);
    }
  }
  if (observer && replay) observer(*replay);
}

void Coordinator::SetWorkerExitObserver(WorkerExitObserver observer) {
  std::vector<WorkerExitDiagnostic> replay;
  {
    std::lock_guard lock(impl_->mu);
    impl_->workerExitObserver = observer;
    // Without an observer the replay list stays empty, so the loop after the lock never calls an
    // empty function.
    if (observer) {
      for (const auto& [id, w] : impl_->workers) {
        if (w->state == kStateError && w->exit) replay.push_back(*w->exit);
      }
    }
  }
  for (const WorkerExitDiagnostic& d : replay) observer(d);
}

void Coordinator::SetRootStatusObserver(std::function<void()> observer) {
  std::lock_guard lock(impl_->mu);
  impl_->rootStatusObserver = std::move(observer);
}

// --- Lifecycle ---

base::Error Coordinator::Start(const base::Context& parent) {
  Impl& c = *impl_;
  {
    std::lock_guard lock(c.mu);
    // The starting flag covers the stretch before runCtx is set, when a second Start would
    // otherwise see no run and go ahead.
    if (c.starting || c.RunLiveLocked()) return base::NewError("coordinator: already running");
    c.starting = true;
  }
  struct ClearStarting {
    Impl& c;
    // Runs on every way out of Start and takes mu, so no return may still hold that lock at
    // function scope. The return in the last block is fine because its inner lock_guard is
    // destroyed first.
    ~ClearStarting() {
      std::lock_guard lock(c.mu);
      c.starting = false;
    }
  } clear_starting{c};

  // Resolved before the run scope exists, so a failure here leaves nothing to undo.
  base::Result<std::string> device_id = ResolveDeviceID(*c.cfg, c.injectedDeviceID, c.NowMs());
  if (!device_id.ok()) return device_id.error();

  // No structured binding: clang 14 does not let the lambdas below capture one.
  auto run_scope = base::WithCancel(parent);
  base::Context run_ctx = run_scope.first;
  auto cancel_run = run_scope.second;
  {
    // From here on Stop can cancel the rest of the startup through cancelRun.
    std::lock_guard lock(c.mu);
    c.deviceID = *device_id;
    c.runCtx = run_ctx;
    c.cancelRun = cancel_run;
  }
  logs::Infof("[coordinator] device_id={}", *device_id);

  c.LoadSyncToggles();
  c.FinishRenameIntents();
  bool granted = c.ResolveInitialSubscription(run_ctx);
  if (granted) {
    // A failed account check does not fail Start: the run goes on with sync held.
    if (base::Error err = c.EnsureAccountSwitch(run_ctx)) {
      logs::Errorf("[coordinator] account switch cleanup failed at start, holding sync (fail-closed, will retry): {}",
                   err);
      granted = false;
    }
  }
  if (base::Error err = c.MigrateLegacyVolumeRoots()) {
    // Closes the run scope opened above, so that Start can be tried again. Stop locks mu, so it
    // must be called without it.
    Stop();
    return base::Errorf("coordinator: migrate legacy volume roots: {}", err);
  }
  bool has_source;
  {
    std::lock_guard lock(c.mu);
    has_source = c.subSource != nullptr;
    // Without a source a failed account check holds sync too; every
    // reconciliation pass retries the check until it succeeds.
    if (c.RunLiveLocked()) c.deviceSubscribed = granted;
  }
  if (granted && has_source) logs::Infof("[coordinator] initial device subscription granted after account/root preparation");
  (void)c.RefreshSyncRoot();

  // The first pass runs on the caller's thread, so its error reaches the caller of Start.
  // RefreshLoop can therefore begin by waiting.
  if (base::Error err = c.ReconcileVolumes(run_ctx)) {
    Stop();
    return err;
  }

  {
    // The liveness check and the launches share one hold of mu, which Stop also needs to end the
    // run. Either Stop comes first and no loop starts, or the loops are already counted and Stop
    // waits for them.
    std::lock_guard lock(c.mu);
    // A Stop during the first pass ends this run before its loops exist.
    if (!c.RunLiveLocked()) return base::Errorf("coordinator: start: {}", run_ctx.Err());
    c.Go(run_ctx, [&c, run_ctx] { c.RefreshLoop(run_ctx); });
    if (c.subSource) c.Go(run_ctx, [&c, run_ctx] { c.SubscriptionLoop(run_ctx); });
    c.Go(run_ctx, [&c, run_ctx] { c.SyncRootLoop(run_ctx); });
    c.Go(run_ctx, [&c, run_ctx] { c.RecoveryLoop(run_ctx); });
  }
  return {};
}

// Calling it again is harmless, since the cancel function and the worker table are empty by then.
// It must not be called from a task started through Go, because it would wait for that task to
// finish.
void Coordinator::Stop() {
  Impl& c = *impl_;
  std::vector<std::shared_ptr<VolumeWorker>> collected;
  {
    std::lock_guard lock(c.mu);
    if (c.cancelRun.fn) c.cancelRun();
    c.cancelRun = {};
    c.runCtx.reset();
    for (auto& [id, w] : c.workers) {
      w->cancel();
      // The shared pointer keeps the worker alive for the wait below, after the table is cleared.
      collected.push_back(w);
    }
    c.workers.clear();
    c.paused.clear();
  }
  // Waits outside mu because tasks need that lock to finish; RefreshLoop, for one, takes it
  // through VolumeRefreshInterval. The background context keeps the cancelled run from cutting the
  // wait short.
  for (const auto& w : collected) (void)w->done->Wait(base::Context::Background());
  // The loops, worker tasks outside the table and passes after root faults.
  c.tasks.WaitIdle();
  logs::Infof("[coordinator] stopped all workers");
}

// --- Toggles (the switch set) ---

bool Coordinator::IsVolumeEnabled(std::string_view volume_id) const {
  std::lock_guard lock(impl_->mu);
  return impl_->userEnabled.count(std::string(volume_id)) > 0;
}

// --- Loops ---

base::Duration Coordinator::Impl::VolumeRefreshInterval() {
  base::Duration interval;
  bool overridden;
  std::shared_ptr<runtimepolicy::Store> store;
  {
    std::lock_guard lock(mu);
    interval = refreshInterval;
    overridden = refreshIntervalOverridden;
    store = policy;
  }
  if ((overridden || !store) && interval > base::Duration::zero()) return interval;
  if (auto* from_source = dynamic_cast<VolumeRefreshIntervalSource*>(source.get())) {
    if (base::Duration d = from_source->VolumeRefreshInterval(); d > base::Duration::zero()) return d;
  }
  if (int32_t s = runtimepolicy::Get(store.get()).VolumeRefreshIntervalSeconds; s > 0) return std::chrono::seconds(s);
  return std::chrono::seconds(30);
}

void Coordinator::Impl::RefreshLoop(base::Context ctx) {
  std::shared_ptr<runtimepolicy::Store> store;
  {
    std::lock_guard lock(mu);
    store = policy;
  }
  // Without a policy the loop still needs something to wait on, so it makes a private store.
  // VolumeRefreshInterval does not see that store and still treats the policy as absent.
  if (!store) store = runtimepolicy::NewStore(clock);
  auto [changed, unsubscribe] = store->Subscribe();
  struct Unsubscribe {
    std::function<void()>& f;
    ~Unsubscribe() { f(); }
  } unsubscribe_at_end{unsubscribe};
  for (;;) {
    // The interval is computed afresh for each wait, and a wake starts a full new wait without a
    // pass. If the interval changes from 30 s to 60 s after 20 s of waiting, the next pass comes
    // 60 s after the wake.
    switch (changed.WaitFor(ctx, VolumeRefreshInterval(), clock)) {
      case base::WakeSignal::Wake::kCanceled:
        return;
      case base::WakeSignal::Wake::kWoken:
        logs::Infof("[coordinator] volume refresh interval updated; rescheduling");
        break;
      case base::WakeSignal::Wake::kTimeout:
        // A failed pass is only logged and the loop carries on; errors caused by the end of the
        // run are not logged.
        if (base::Error err = ReconcileVolumes(ctx); err && !ctx.Done()) {
          if (base::Is(err, ErrRemoteAccessDenied)) {
            logs::Warnf("[coordinator] refresh volumes access denied; workers stopped: {}", err);
          } else {
            logs::Warnf("[coordinator] refresh volumes: {}", err);
          }
        }
        break;
    }
  }
}

void Coordinator::Impl::RecoveryLoop(base::Context ctx) {
  base::Duration tick;
  {
    std::lock_guard lock(mu);
    // Read once, so a later change of the tick does not affect a running loop.
    tick = workerRecoveryTick > base::Duration::zero() ? workerRecoveryTick : std::chrono::seconds(1);
  }
  base::Ticker ticker(tick, clock);
  while (!ticker.Wait(ctx)) RecoverFailedWorkers();
}

void Coordinator::Impl::ObserveVolumeList(const VolumeList& list) {
  VolumeListObserver observer;
  {
    std::lock_guard lock(mu);
    // Called on a copy after unlocking, so the observer may use queries such as States, which take
    // mu.
    observer = volumeListObserver;
  }
  if (observer) observer(list);
}

// --- Queries ---

std::string Coordinator::DeviceID() const {
  std::lock_guard lock(impl_->mu);
  return impl_->deviceID;
}

Coordinator::RootStatus Coordinator::DeviceRootStatus() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->syncRootStatus, impl_->syncRootErrorCode, impl_->syncRootErrorMessage};
}

namespace {
// The caller must hold mu. Paused volumes are written last, so an id found in both tables is
// reported as paused.
std::map<std::string, VolumeState> StatesLocked(const Coordinator::Impl& c) {
  std::map<std::string, VolumeState> out;
  for (const auto& [id, w] : c.workers) out[id] = w->state;
  for (const auto& [id, v] : c.paused) out[id] = std::string(kStatePaused);
  return out;
}
}  // namespace

std::map<std::string, VolumeState> Coordinator::States() const {
  std::lock_guard lock(impl_->mu);
  return StatesLocked(*impl_);
}

Coordinator::SyncState Coordinator::SyncStateSnapshot() const {
  // One hold of the lock covers all three values, so they describe the same moment.
  std::lock_guard lock(impl_->mu);
  return {impl_->deviceSubscribed, StatesLocked(*impl_), impl_->userEnabled};
}

std::map<std::string, WorkerExitDiagnostic> Coordinator::WorkerExitDiagnostics() const {
  std::lock_guard lock(impl_->mu);
  std::map<std::string, WorkerExitDiagnostic> out;
  for (const auto& [id, w] : impl_->workers) {
    // Both conditions matter: a recorded exit is reported only while its worker is in the error
    // state.
    if (w->state == kStateError && w->exit) out[id] = *w->exit;
  }
  return out;
}

bool Coordinator::IsVolumeWorkerFailed(std::string_view volume_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->workers.find(std::string(volume_id));
  return it != impl_->workers.end() && it->second->state == kStateError;
}

int Coordinator::EnabledVolumeCount() const {
  std::lock_guard lock(impl_->mu);
  int n = 0;
  // Counts switched-on volumes that are also in the known list: with 1, 2 and 9 switched on and 1,
  // 2 and 3 known, the answer is 2.
  for (const std::string& id : impl_->userEnabled) n += impl_->knownVolumes.count(id) ? 1 : 0;
  return n;
}

base::Result<FailureRetryGate> Coordinator::RetryFailureGate(const base::Context& ctx, std::string_view volume_id) {
  Impl& c = *impl_;
  if (volume_id.empty()) return base::NewError("coordinator: empty retry volume id");
  // Comes before reconcileMu is taken, because the subscription lock ranks outside it and a grant
  // may itself start a reconciliation.
  auto subscribed = c.RefreshDeviceSubscription(ctx);
  if (!subscribed.ok()) return subscribed.error();
  std::lock_guard reconcile(c.reconcileMu);
  base::Result<VolumeList> list = c.source->ListVolumes(ctx);
  if (!list.ok()) return base::Errorf("coordinator: refresh retry volumes: {}", list.error());
  // A list that arrives after cancellation is dropped before it can change the known volumes.
  if (ctx.Done()) return ctx.Err();
  const std::string id(volume_id);
  std::lock_guard lock(c.mu);
  c.StoreKnownLocked(*list);
  FailureRetryGate gate;
  gate.Authoritative = list->Authoritative;
  auto known = c.knownVolumes.find(id);
  gate.VolumeExists = known != c.knownVolumes.end();
  gate.DeviceEnabled = *subscribed;
  // Needs both the source's verdict and the user's switch. VolumeExists is tested first because
  // known must not be dereferenced when the id was not found.
  gate.VolumeEnabled = gate.VolumeExists && known->second.Enabled && c.userEnabled.count(id) > 0;
  auto w = c.workers.find(id);
  gate.WorkerRunning = w != c.workers.end() && w->second->state == kStateRunning && w->second->runner;
  return gate;
}

bool Coordinator::WakeFailureRetry(std::string_view volume_id, std::string_view direction) {
  std::shared_ptr<VolumeRunner> runner;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->workers.find(std::string(volume_id));
    if (it == impl_->workers.end() || it->second->state != kStateRunning || !it->second->runner) return false;
    // The copied pointer keeps the runner alive once mu is released, even if Stop drops the worker
    // meanwhile.
    runner = it->second->runner;
  }
  // Waking is an optional capability, so a running worker whose runner lacks it also yields false.
  auto* waker = dynamic_cast<FailureRetryWaker*>(runner.get());
  if (!waker) return false;
  waker->WakeFailureRetry(direction);
  return true;
}

}  // namespace orveldrive::coordinator
