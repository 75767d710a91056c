// Concurrency limiters: counting gates whose limit can change at run time.
//
// The drive core holds three (upload 3, download 3, tree scan 1). Work holds
// one slot while it runs. A limit of 0 pauses the category: `AcquireEnabled`
// gives up with `ErrPaused`, `Acquire` waits until the limit rises. Every
// limit change and every release wakes all waiters, which re-check; only as
// many as there are free slots proceed. Lowering the limit below the slots
// held takes none away.
//
// Thread safety: `Limiter` and `Signal` are safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sentinel.h"

namespace orveldrive::ratelimit {

// "ratelimit: category paused"
inline const base::Error ErrPaused = base::NewSentinel("ratelimit: category paused");

// A one-shot broadcast: fires once, for every holder, and stays fired.
class Signal {
 public:
  Signal();
  bool Fired() const;
  // Waits until the signal fires (true) or ctx ends (false).
  bool Wait(const base::Context& ctx) const;

 private:
  friend class Limiter;
  void Fire() const;
  struct State;
  std::shared_ptr<State> state_;
};

struct Snapshot {
  int32_t Limit = 0;
  int32_t Inflight = 0;
  int32_t Waiting = 0;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Gives a slot back. Only the first call has an effect.
using Release = std::function<void()>;

class Limiter {
 public:
  explicit Limiter(int32_t limit);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Stores limit (negative as 0) and wakes every waiter, also when the
  // value is unchanged.
  void SetLimit(int32_t limit);
  // Waits for a free slot, also while paused; fails only with ctx's error.
  base::Result<Release> Acquire(const base::Context& ctx);
  // As Acquire, but gives up with ErrPaused whenever it finds the limit 0.
  base::Result<Release> AcquireEnabled(const base::Context& ctx);
  ratelimit::Snapshot Snapshot() const;
  // Fires at the next limit change or slot release.
  Signal Changes() const;

 private:
  base::Result<Release> AcquireSlot(const base::Context& ctx, bool return_when_paused);
  void ReleaseSlot();
  void FireLocked();

  mutable std::mutex mu_;
  int32_t limit_;
  int32_t inflight_ = 0;
  int32_t waiting_ = 0;
  Signal changed_;
  std::weak_ptr<Limiter> self_;
  friend std::shared_ptr<Limiter> New(int32_t limit);
};

// A limiter; slots may be released after the caller dropped its reference.
std::shared_ptr<Limiter> New(int32_t limit);

// Forms that accept a missing limiter: SetLimit does nothing; the acquires
// succeed at once with a release that does nothing; GetSnapshot is all zero;
// Changes never fires.
void SetLimit(Limiter* l, int32_t limit);
base::Result<Release> Acquire(Limiter* l, const base::Context& ctx);
base::Result<Release> AcquireEnabled(Limiter* l, const base::Context& ctx);
Snapshot GetSnapshot(const Limiter* l);
Signal Changes(const Limiter* l);

}  // namespace orveldrive::ratelimit
