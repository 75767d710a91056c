// The daemon-wide instance quota of plugin MCP server processes: at most
// `limit` unfinished reservations per plugin root (the root text exactly as
// given: "/a" and "/a/" are two roots) and at most 4 starts in progress over
// all roots and owners.
//
// Every owner follows one order per instance: Reserve; AcquireStart with the
// context bounding the start (on failure Finish with no error); start; Release
// once the start attempt is over; Finish once, with the cleanup's result, when
// the instance is gone. A Finish whose error is or wraps
// ErrCleanupBarrierFailed keeps the place taken for the quota's whole life:
// the process may still run.
//
// Thread safety: every operation may be called from any thread; Release and
// Finish take effect on their first call only. The counts lock is never held
// while waiting for a start slot.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace orveldaemon::plugin {

inline constexpr int kDefaultMaxInstancesPerPluginRoot = 100;
inline constexpr int kMaxStartsInProgress = 4;

class InstanceQuota;

// Held only while one process is being started.
class StartPermit {
 public:
  StartPermit(const StartPermit&) = delete;
  StartPermit& operator=(const StartPermit&) = delete;
  ~StartPermit() = default;  // not released on destruction: owners call Release
  void Release();

 private:
  friend class InstanceReservation;
  explicit StartPermit(std::shared_ptr<InstanceQuota> quota) : quota_(std::move(quota)) {}
  std::shared_ptr<InstanceQuota> quota_;
  std::once_flag once_;
};

// One instance counted against its plugin root from Reserve until Finish.
class InstanceReservation {
 public:
  InstanceReservation(const InstanceReservation&) = delete;
  InstanceReservation& operator=(const InstanceReservation&) = delete;

  const std::string& Root() const { return root_; }
  base::Result<std::shared_ptr<StartPermit>> AcquireStart(const base::Context& ctx);
  // cleanup_err: the result of the instance's cleanup (nil when nothing went
  // wrong or nothing was started).
  void Finish(const base::Error& cleanup_err);

 private:
  friend class InstanceQuota;
  InstanceReservation(std::shared_ptr<InstanceQuota> quota, std::string root)
      : quota_(std::move(quota)), root_(std::move(root)) {}
  std::shared_ptr<InstanceQuota> quota_;
  std::string root_;
  std::once_flag once_;
};

class InstanceQuota : public std::enable_shared_from_this<InstanceQuota> {
 public:
  // limit 0: 100; 1 to 100 as given; anything else refused.
  static base::Result<std::shared_ptr<InstanceQuota>> New(int64_t limit);

  InstanceQuota(const InstanceQuota&) = delete;
  InstanceQuota& operator=(const InstanceQuota&) = delete;

  // Counts one more instance against root or fails at once
  // (ErrTooManyInstances at the limit, ErrInvalidInstanceKey for "").
  base::Result<std::shared_ptr<InstanceReservation>> Reserve(std::string_view root);

  int64_t limit() const { return limit_; }
  // Unfinished reservations of root (0 when root is no key).
  int64_t Count(std::string_view root) const;
  // Roots holding reservations.
  size_t RootCount() const;
  // Start slots in use.
  int StartsInProgress() const;

 private:
  friend class InstanceReservation;
  friend class StartPermit;
  explicit InstanceQuota(int64_t limit) : limit_(limit) {}
  base::Error AcquireSlot(const base::Context& ctx);
  void ReleaseSlot();
  void Unreserve(const std::string& root);

  const int64_t limit_;
  mutable std::mutex slots_mu_;
  std::condition_variable_any slots_cv_;
  int slots_used_ = 0;  // under slots_mu_
  mutable std::mutex mu_;
  std::map<std::string, int64_t, std::less<>> counts_;  // under mu_; only counts above 0
};

}  // namespace orveldaemon::plugin
