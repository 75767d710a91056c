// Shared parts of the pool's tests: a bounded wait and an instance quota
// with a per-root limit, start permits, and slots kept for good after a
// cleanup barrier failure.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "orvel-daemon/internal/plugin/requestpool/requestpool.h"

namespace orveldaemon::plugin::requestpool {

inline const base::Context kBg = base::Context::Background();

// Waits, bounded and generously, for a condition the pool reaches on its
// own tasks.
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 120'000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// The shared quota: a per-root limit and the start permits.
class FakeQuota final : public InstanceQuota, public std::enable_shared_from_this<FakeQuota> {
 public:
  explicit FakeQuota(int per_root = 100, int permits = 4) : limit_(per_root), permits_(permits) {}

  base::Result<std::shared_ptr<InstanceReservation>> Reserve(const std::string& root) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (used_[root] >= limit_) return base::Errorf("{}: plugin root \"{}\"", plugin::ErrTooManyInstances, root);
    used_[root]++;
    return std::shared_ptr<InstanceReservation>(std::make_shared<Reservation>(shared_from_this(), root));
  }
  int Used(const std::string& root) {
    std::lock_guard<std::mutex> lock(mu_);
    return used_[root];
  }
  int FreePermits() {
    std::lock_guard<std::mutex> lock(mu_);
    return permits_;
  }

 private:
  struct Permit final : StartPermit {
    explicit Permit(std::shared_ptr<FakeQuota> q) : q(std::move(q)) {}
    void Release() override {
      {
        std::lock_guard<std::mutex> lock(q->mu_);
        q->permits_++;
      }
      q->cv_.notify_all();
    }
    std::shared_ptr<FakeQuota> q;
  };
  struct Reservation final : InstanceReservation {
    Reservation(std::shared_ptr<FakeQuota> q, std::string root) : q(std::move(q)), root(std::move(root)) {}
    base::Result<std::shared_ptr<StartPermit>> AcquireStart(const base::Context& ctx) override {
      std::unique_lock<std::mutex> lock(q->mu_);
      if (!q->cv_.wait(lock, ctx.stop_token(), [&] { return q->permits_ > 0; })) return ctx.Err();
      q->permits_--;
      return std::shared_ptr<StartPermit>(std::make_shared<Permit>(q));
    }
    void Finish(base::Error err) override {
      if (base::Is(err, mcp::stdioclient::ErrCleanupBarrierFailed)) return;  // kept for good
      std::lock_guard<std::mutex> lock(q->mu_);
      q->used_[root]--;
    }
    std::shared_ptr<FakeQuota> q;
    std::string root;
  };

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, int> used_;
  int limit_;
  int permits_;
};

inline const base::Error& Barrier() { return mcp::stdioclient::ErrCleanupBarrierFailed; }

}  // namespace orveldaemon::plugin::requestpool
