// The instance quota: per-root counts and the daemon-wide start slots.
#include "orvel-daemon/internal/plugin/quota.h"

#include "base/text.h"
#include "orvel-daemon/internal/plugin/plugin.h"
#include "orvel-daemon/internal/stdioproc/stdioproc.h"

namespace orveldaemon::plugin {

base::Result<std::shared_ptr<InstanceQuota>> InstanceQuota::New(int64_t limit) {
  // The default goes in before the range check, so 0 becomes 100 and passes.
  if (limit == 0) limit = kDefaultMaxInstancesPerPluginRoot;
  if (limit < 0 || limit > kDefaultMaxInstancesPerPluginRoot) {
    return base::NewError(fmt::format("plugin: max instances per plugin root must be zero or between 1 and {}",
                                      kDefaultMaxInstancesPerPluginRoot));
  }
  // The constructor is private, so make_shared cannot reach it. The quota has to be owned by a
  // shared_ptr because Reserve calls shared_from_this.
  return std::shared_ptr<InstanceQuota>(new InstanceQuota(limit));
}

base::Result<std::shared_ptr<InstanceReservation>> InstanceQuota::Reserve(std::string_view root) {
  if (root.empty()) return base::Errorf("{}: plugin root is empty", ErrInvalidInstanceKey);
  {
    // One lock covers the lookup, the limit check and the increment. With limit 3 and a count of
    // 2, two racing callers cannot both pass the check and take the count to 4.
    std::lock_guard lock(mu_);
    auto it = counts_.find(root);
    int64_t count = it == counts_.end() ? 0 : it->second;
    if (count >= limit_) {
      return base::Errorf("{}: plugin root {}", ErrTooManyInstances, base::Quote(root));
    }
    if (it == counts_.end()) {
      counts_.emplace(std::string(root), 1);
    } else {
      ++it->second;
    }
  }
  // The reservation shares ownership of the quota, so a late Finish still finds it alive.
  return std::shared_ptr<InstanceReservation>(new InstanceReservation(shared_from_this(), std::string(root)));
}

int64_t InstanceQuota::Count(std::string_view root) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(root);
  return it == counts_.end() ? 0 : it->second;
}

size_t InstanceQuota::RootCount() const {
  std::lock_guard lock(mu_);
  return counts_.size();
}

int InstanceQuota::StartsInProgress() const {
  std::lock_guard lock(slots_mu_);
  return slots_used_;
}

base::Error InstanceQuota::AcquireSlot(const base::Context& ctx) {
  std::unique_lock lock(slots_mu_);
  bool got = base::WaitUntil(ctx, slots_cv_, lock, [&] { return slots_used_ < kMaxStartsInProgress; });
  // An ended context never yields a permit, even when a slot was free.
  if (!got || ctx.Done()) return ctx.Err();
  ++slots_used_;
  return {};
}

void InstanceQuota::ReleaseSlot() {
  {
    std::lock_guard lock(slots_mu_);
    // The check keeps the number in use from falling below zero, which would let more than four
    // starts through.
    if (slots_used_ > 0) --slots_used_;
  }
  // Notifying after the lock is dropped spares the woken waiter from blocking on it at once.
  slots_cv_.notify_one();
}

void InstanceQuota::Unreserve(const std::string& root) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(root);
  if (it == counts_.end()) return;
  // Erasing at zero keeps RootCount equal to the roots with places taken: 2 becomes 1 and stays, 1
  // becomes 0 and goes.
  if (--it->second <= 0) counts_.erase(it);
}

base::Result<std::shared_ptr<StartPermit>> InstanceReservation::AcquireStart(const base::Context& ctx) {
  if (!quota_) return base::NewError("plugin: instance quota is not initialized");
  if (base::Error err = quota_->AcquireSlot(ctx)) return err;
  return std::shared_ptr<StartPermit>(new StartPermit(quota_));
}

void InstanceReservation::Finish(const base::Error& cleanup_err) {
  // The first call uses up the flag even when it returns early, so a clean Finish after an
  // unconfirmed one frees nothing.
  std::call_once(once_, [&] {
    if (!quota_) return;
    // An end that was not confirmed keeps its place for good.
    if (cleanup_err && base::Is(cleanup_err, stdioproc::ErrCleanupBarrierFailed)) return;
    quota_->Unreserve(root_);
  });
}

void StartPermit::Release() {
  // A second decrement here would give away a slot that another start still holds.
  std::call_once(once_, [&] {
    if (quota_) quota_->ReleaseSlot();
  });
}

}  // namespace orveldaemon::plugin
