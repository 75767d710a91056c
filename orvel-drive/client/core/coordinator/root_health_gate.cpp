/*
 * Guards a volume root by remembering the last health answer together with its expiry time. Check
 * and CheckFresh both end in CheckLocked, which asks the checker and stores the result; Invalidate
 * clears the expiry so that the next Check asks again.
 */
#include "orvel-drive/client/core/coordinator/root_health_gate.h"

namespace orveldrive::coordinator {

DataPlaneRootHealthGate::DataPlaneRootHealthGate(std::shared_ptr<RootHealthChecker> checker, std::string volume_id,
                                                 std::string root, base::Duration ttl, base::Clock* clock)
    : checker_(std::move(checker)),
      volume_id_(std::move(volume_id)),
      root_(std::move(root)),
      ttl_(ttl),
      clock_(clock ? clock : &base::SystemClock()) {}

base::Error DataPlaneRootHealthGate::Check() {
  if (!checker_) return {};
  std::lock_guard lock(mu_);
  const base::Time now = clock_->Now();
  // The expiry is exclusive: with a check at second 100 and a ttl of 5, second 104 gets the kept
  // answer and second 105 a new check.
  if (valid_until_ != base::Time{} && now < valid_until_) return cached_err_;
  return CheckLocked(now);
}

base::Error DataPlaneRootHealthGate::CheckFresh() {
  if (!checker_) return {};
  std::lock_guard lock(mu_);
  return CheckLocked(clock_->Now());
}

// Waits for a check in progress, so an answer begun before the call cannot be stored after it.
void DataPlaneRootHealthGate::Invalidate() {
  std::lock_guard lock(mu_);
  valid_until_ = base::Time{};
  cached_err_ = {};
}

// The caller must hold mu_. The lifetime counts from now, read before the check, so a slow check
// uses up part of it.
base::Error DataPlaneRootHealthGate::CheckLocked(base::Time now) {
  base::Result<RootHealth> health = checker_->CheckHealth(volume_id_, root_);
  base::Error answer;
  if (!health.ok()) {
    answer = base::Errorf("check local sync directory: {}", health.error());
  } else if (health->Status != kRootHealthy) {
    answer = ErrLocalRootUnhealthy;
  }
  cached_err_ = answer;
  valid_until_ = now + ttl_;
  return answer;
}

std::shared_ptr<DataPlaneRootHealthGate> NewDataPlaneRootHealthGate(std::shared_ptr<RootHealthChecker> checker,
                                                                    std::string volume_id, std::string root,
                                                                    base::Duration ttl, base::Clock* clock) {
  return std::make_shared<DataPlaneRootHealthGate>(std::move(checker), std::move(volume_id), std::move(root), ttl,
                                                   clock);
}

}  // namespace orveldrive::coordinator
