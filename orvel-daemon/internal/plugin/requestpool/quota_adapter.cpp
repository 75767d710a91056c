/*
 * Wraps the plugin package's quota objects so that they satisfy the pool's own interfaces of the
 * same names. The quota wrapper hands out reservation wrappers, and those hand out permit
 * wrappers; each holds a shared_ptr to the object it forwards to. The wrappers add no counting or
 * state, so limits and once-only rules rest with the wrapped objects.
 */
#include "orvel-daemon/internal/plugin/quota.h"
#include "orvel-daemon/internal/plugin/requestpool/requestpool.h"

namespace orveldaemon::plugin::requestpool {

namespace {

class SharedPermit final : public StartPermit {
 public:
  explicit SharedPermit(std::shared_ptr<plugin::StartPermit> p) : p_(std::move(p)) {}
  void Release() override { p_->Release(); }

 private:
  std::shared_ptr<plugin::StartPermit> p_;
};

class SharedReservation final : public InstanceReservation {
 public:
  explicit SharedReservation(std::shared_ptr<plugin::InstanceReservation> r) : r_(std::move(r)) {}
  // Unqualified names here mean the pool's interfaces; the wrapped types need the plugin:: prefix.
  base::Result<std::shared_ptr<StartPermit>> AcquireStart(const base::Context& ctx) override {
    auto p = r_->AcquireStart(ctx);
    if (!p.ok()) return p.error();
    return std::shared_ptr<StartPermit>(std::make_shared<SharedPermit>(*p));
  }
  void Finish(base::Error cleanup_err) override { r_->Finish(cleanup_err); }

 private:
  std::shared_ptr<plugin::InstanceReservation> r_;
};

class SharedQuota final : public InstanceQuota {
 public:
  explicit SharedQuota(std::shared_ptr<plugin::InstanceQuota> q) : q_(std::move(q)) {}
  base::Result<std::shared_ptr<InstanceReservation>> Reserve(const std::string& plugin_root) override {
    auto r = q_->Reserve(plugin_root);
    if (!r.ok()) return r.error();
    return std::shared_ptr<InstanceReservation>(std::make_shared<SharedReservation>(*r));
  }

 private:
  std::shared_ptr<plugin::InstanceQuota> q_;
};

}  // namespace

base::Result<std::shared_ptr<InstanceQuota>> SharedInstanceQuota(std::shared_ptr<plugin::InstanceQuota> quota) {
  // Refused up front, since the wrappers call through their pointers unchecked.
  if (!quota) return base::NewError("plugin request pool: shared quota is required");
  return std::shared_ptr<InstanceQuota>(std::make_shared<SharedQuota>(std::move(quota)));
}

}  // namespace orveldaemon::plugin::requestpool
