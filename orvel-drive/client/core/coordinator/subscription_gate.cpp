// The device subscription gate: the master switch of volume sync.
#include <utility>

#include "base/task.h"
#include "orvel-drive/client/core/coordinator/coordinator_internal.h"
#include "orvel-drive/client/core/coordinator/subscription.h"
#include "orvel-drive/client/core/runtimepolicy/runtimepolicy.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "base/sentinel.h"

namespace orveldrive::coordinator {

namespace {
const base::Error ErrDeviceIDUnavailable = base::NewSentinel("coordinator: device id unavailable");
}

void Coordinator::SetDeviceSubscriptionSource(std::shared_ptr<DeviceSubscriptionSource> source,
                                              base::Duration poll_override) {
  std::lock_guard lock(impl_->mu);
  if (impl_->runCtx) return;
  impl_->subSource = std::move(source);
  if (impl_->subSource) impl_->deviceSubscribed = false;
  if (poll_override > base::Duration::zero()) {
    impl_->subInterval = poll_override;
    impl_->subIntervalOverridden = true;
  }
}

void Coordinator::SetAccountSwitchGuard(std::shared_ptr<AccountSwitchGuard> guard) {
  std::lock_guard lock(impl_->mu);
  if (impl_->runCtx) return;
  impl_->switchGuard = std::move(guard);
}

bool Coordinator::IsDeviceSubscribed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->deviceSubscribed;
}

base::Error Coordinator::Impl::EnsureAccountSwitch(const base::Context& ctx) {
  std::shared_ptr<AccountSwitchGuard> guard;
  {
    std::lock_guard lock(mu);
    if (!switchGuard || switchGuardDone) return {};
    guard = switchGuard;
  }
  if (base::Error err = guard->EnsureAccount(ctx)) return err;
  std::lock_guard lock(mu);
  switchGuardDone = true;
  return {};
}

bool Coordinator::Impl::ResolveInitialSubscription(const base::Context& run) {
  std::shared_ptr<DeviceSubscriptionSource> src;
  std::string id;
  {
    std::lock_guard lock(mu);
    src = subSource;
    id = deviceID;
  }
  if (!src) return true;
  bool enabled = false;
  if (auto resolved = src->Resolve(run, id); resolved.ok()) {
    enabled = *resolved;
  } else {
    logs::Warnf("[coordinator] initial device subscription resolve failed, fail-closed: {}", resolved.error());
  }
  {
    std::lock_guard lock(mu);
    deviceSubscribed = false;
  }
  logs::Infof("[coordinator] initial device subscription resolved: enabled={}", enabled);
  return enabled;
}

void Coordinator::Impl::RetryHeldAccountSwitch() {
  std::optional<base::Context> run;
  {
    std::lock_guard lock(mu);
    if (subSource || !switchGuard || switchGuardDone) return;
    run = LiveRunLocked();
  }
  if (!run) return;
  if (base::Error err = EnsureAccountSwitch(*run)) {
    logs::Errorf("[coordinator] account switch cleanup failed, holding sync (fail-closed, will retry): {}", err);
    return;
  }
  std::lock_guard lock(mu);
  if (!RunLiveLocked()) return;
  deviceSubscribed = true;
  logs::Infof("[coordinator] account switch cleanup succeeded, sync released");
}

base::Duration Coordinator::Impl::SubscriptionPollInterval(runtimepolicy::Store* store) {
  base::Duration interval;
  bool overridden, has_policy;
  {
    std::lock_guard lock(mu);
    interval = subInterval;
    overridden = subIntervalOverridden;
    has_policy = policy != nullptr;
  }
  if ((overridden || !has_policy) && interval > base::Duration::zero()) return interval;
  if (int32_t s = runtimepolicy::Get(store).DeviceSubscriptionPollIntervalSeconds; s > 0) {
    return std::chrono::seconds(s);
  }
  return std::chrono::seconds(300);
}

void Coordinator::Impl::SubscriptionLoop(base::Context ctx) {
  std::shared_ptr<runtimepolicy::Store> store;
  {
    std::lock_guard lock(mu);
    store = policy;
  }
  if (!store) store = runtimepolicy::NewStore(clock);
  auto [changed, unsubscribe] = store->Subscribe();
  struct Unsubscribe {
    std::function<void()>& f;
    ~Unsubscribe() { f(); }
  } unsubscribe_at_end{unsubscribe};
  for (;;) {
    switch (changed.WaitFor(ctx, SubscriptionPollInterval(store.get()), clock)) {
      case base::WakeSignal::Wake::kCanceled:
        return;
      case base::WakeSignal::Wake::kWoken:
        logs::Infof("[coordinator] device subscription poll interval updated; rescheduling");
        break;
      case base::WakeSignal::Wake::kTimeout: {
        auto resolved = RefreshDeviceSubscription(ctx);
        if (ctx.Done()) return;
        if (!resolved.ok()) logs::Warnf("[coordinator] device subscription poll failed, fail-closed: {}", resolved.error());
        break;
      }
    }
  }
}

uint64_t Coordinator::Impl::TakeSubscriptionTicket() {
  std::lock_guard lock(mu);
  return ++subTicketsTaken;
}

void Coordinator::Impl::ApplyDeviceSubscribed(const base::Context& ctx, bool wanted, uint64_t ticket) {
  std::lock_guard transition(subscriptionMu);
  std::optional<base::Context> run;
  {
    std::lock_guard lock(mu);
    // A poll answered before a later setting (or poll) was applied must not
    // undo it.
    if (ticket < subTicketApplied) return;
    subTicketApplied = ticket;
    if (wanted == deviceSubscribed) return;
    run = LiveRunLocked();
  }
  if (!run) return;
  if (!wanted) {
    {
      std::lock_guard lock(mu);
      deviceSubscribed = false;
    }
    StopAllWorkers(kStateStopped);
    logs::Infof("[coordinator] device subscription revoked by server, all workers stopped");
    return;
  }
  if (base::Error err = EnsureAccountSwitch(ctx)) {
    logs::Errorf("[coordinator] account switch cleanup failed on grant, holding sync (fail-closed, will retry): {}",
                 err);
    return;
  }
  if (base::Error err = MigrateLegacyVolumeRoots()) {
    logs::Errorf(
        "[coordinator] legacy volume root migration failed on grant, holding sync (fail-closed, will retry): {}", err);
    return;
  }
  {
    std::lock_guard lock(mu);
    if (!RunLiveLocked()) return;
    deviceSubscribed = true;
  }
  logs::Infof("[coordinator] device subscription granted by server, reconciling");
  if (base::Error err = ReconcileVolumes(*run); err && !run->Done()) {
    logs::Warnf("[coordinator] reconcile after subscription grant: {}", err);
  }
}

base::Result<bool> Coordinator::RefreshDeviceSubscription(const base::Context& ctx) {
  return impl_->RefreshDeviceSubscription(ctx);
}

base::Result<bool> Coordinator::Impl::RefreshDeviceSubscription(const base::Context& ctx) {
  Impl& c = *this;
  std::shared_ptr<DeviceSubscriptionSource> src;
  std::string id;
  bool current;
  {
    std::lock_guard lock(c.mu);
    src = c.subSource;
    id = c.deviceID;
    current = c.deviceSubscribed;
  }
  if (!src) return current;
  if (id.empty()) return ErrDeviceIDUnavailable;
  const uint64_t ticket = c.TakeSubscriptionTicket();
  auto resolved = src->Resolve(ctx, id);
  if (!resolved.ok()) {
    c.ApplyDeviceSubscribed(ctx, false, ticket);
    return resolved.error();
  }
  c.ApplyDeviceSubscribed(ctx, *resolved, ticket);
  return *resolved;
}

base::Result<DeviceSubscription> Coordinator::LatestDeviceSubscription(const base::Context& ctx) {
  Impl& c = *impl_;
  std::shared_ptr<DeviceSubscriptionSource> src;
  std::string id;
  {
    std::lock_guard lock(c.mu);
    src = c.subSource;
    id = c.deviceID;
  }
  if (!src) {
    DeviceSubscription s;
    s.Enabled = IsDeviceSubscribed();
    return s;
  }
  if (id.empty()) return ErrDeviceIDUnavailable;
  const uint64_t ticket = c.TakeSubscriptionTicket();
  auto latest = src->ResolveLatest(ctx, id);
  if (!latest.ok()) {
    if (base::Is(latest.error(), ErrSubscriptionDenied)) c.ApplyDeviceSubscribed(ctx, false, ticket);
    return latest.error();
  }
  c.ApplyDeviceSubscribed(ctx, latest->Enabled, ticket);
  return latest;
}

base::Result<bool> Coordinator::SetDeviceSubscription(const base::Context& ctx, bool enabled) {
  Impl& c = *impl_;
  std::shared_ptr<DeviceSubscriptionSource> src;
  std::string id;
  {
    std::lock_guard lock(c.mu);
    src = c.subSource;
    id = c.deviceID;
  }
  if (!src) return base::NewError("coordinator: device subscription source unavailable");
  if (id.empty()) return ErrDeviceIDUnavailable;
  const uint64_t ticket = c.TakeSubscriptionTicket();
  auto actual = src->Set(ctx, id, enabled);
  if (!actual.ok()) {
    if (base::Is(actual.error(), ErrSubscriptionDenied)) c.ApplyDeviceSubscribed(ctx, false, ticket);
    logs::Warnf("[coordinator] device sync setting was not applied requested_enabled={} err={}", enabled,
                actual.error());
    return actual.error();
  }
  c.ApplyDeviceSubscribed(ctx, *actual, ticket);
  logs::Infof("[coordinator] device sync setting applied requested_enabled={} actual_enabled={}", enabled, *actual);
  return *actual;
}

}  // namespace orveldrive::coordinator
