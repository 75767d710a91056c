/*
 * Caps concurrent downloads at the limiter's current limit and decides which waiting one starts
 * next, favouring initial-sync runs with a positive priority. Wrappers made by one gate share a
 * Scheduler: a call queues a Waiter, sleeps until its grant, takes a slot from the limiter and
 * runs the inner downloader. The mutex guards the queue and both counters. A grant is counted
 * before the waiter wakes, so a granted call must reach Release once, even if it then fails.
 */
#include <list>
#include <memory>
#include <mutex>

#include "orvel-drive/client/core/applier/download.h"

namespace orveldrive::applier {

namespace {

struct Waiter {
  explicit Waiter(std::pair<base::Context, base::CancelFunc> g) : grant_ctx(g.first), grant(g.second) {}
  DownloadSpec spec;
  // Set when the spec's run resolves to a priority above zero; run is filled only then.
  bool cold = false;
  InitialSyncRun run;
  // Cancelled by the grant (or by the caller's context, its parent): one
  // wait covers the limiter's change signal, the context and the grant.
  base::Context grant_ctx;
  base::CancelFunc grant;
  bool granted = false;  // under the scheduler's mutex
};

// A limit of zero means paused: nothing is granted and callers get ErrDownloadPaused.
int32_t LimitOf(const ratelimit::Limiter& l) { return l.Snapshot().Limit; }

}  // namespace

struct PriorityDownloadGate::Scheduler {
  std::shared_ptr<ratelimit::Limiter> limit;
  InitialSyncRunResolver resolve;

  std::mutex mu;
  std::list<std::shared_ptr<Waiter>> waiters;
  int32_t active = 0;
  // The part of active that was granted to cold waiters.
  int32_t cold_live = 0;

  // One pass finds the oldest normal waiter and the best cold one: higher Priority, then lower
  // EnqueueSeq, then lower PendingSeq, and on a full tie the one queued first. The result is end()
  // only for an empty queue.
  std::list<std::shared_ptr<Waiter>>::iterator PickLocked(int32_t lim) {
    auto best_cold = waiters.end();
    auto first_normal = waiters.end();
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      const Waiter& w = **it;
      if (!w.cold) {
        if (first_normal == waiters.end()) first_normal = it;
        continue;
      }
      if (best_cold == waiters.end()) {
        best_cold = it;
        continue;
      }
      const Waiter& b = **best_cold;
      bool better = w.run.Priority != b.run.Priority       ? w.run.Priority > b.run.Priority
                    : w.run.EnqueueSeq != b.run.EnqueueSeq ? w.run.EnqueueSeq < b.run.EnqueueSeq
                                                           : w.spec.PendingSeq < b.spec.PendingSeq;
      if (better) best_cold = it;
    }
    // Once cold downloads hold all slots but one, the last goes to ordinary work.
    if (first_normal != waiters.end() && lim > 1 && cold_live >= lim - 1) return first_normal;
    // With a limit of 4, cold waiters win until three are live; the fourth slot then goes to a
    // normal waiter, or to a cold one if no normal one waits. With a limit of 1, cold waiters
    // always win.
    return best_cold != waiters.end() ? best_cold : first_normal;
  }

  // A limit lowered below active stops no running download; new grants just wait until enough are
  // released.
  void ScheduleLocked() {
    const int32_t lim = LimitOf(*limit);
    while (active < lim && !waiters.empty()) {
      auto it = PickLocked(lim);
      std::shared_ptr<Waiter> w = *it;
      waiters.erase(it);
      ++active;
      if (w->cold) ++cold_live;
      w->granted = true;
      w->grant();
    }
  }

  // False means that the waiter has already been granted, since only a grant otherwise takes it
  // off the queue. The caller then owns a grant and must go on to release it.
  bool RemoveLocked(const std::shared_ptr<Waiter>& w) {
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (*it == w) {
        waiters.erase(it);
        ScheduleLocked();
        return true;
      }
    }
    return false;
  }

  bool Remove(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(mu);
    return RemoveLocked(w);
  }

  void Release(bool cold) {
    std::lock_guard lock(mu);
    --active;
    if (cold) --cold_live;
    ScheduleLocked();
  }
};

namespace {

using Scheduler = PriorityDownloadGate::Scheduler;

class PriorityLimitedDownloader final : public Downloader, public ContextDownloader, public TempReleaser {
 public:
  PriorityLimitedDownloader(std::shared_ptr<Downloader> inner, std::shared_ptr<Scheduler> s)
      : inner_(std::move(inner)), s_(std::move(s)) {}

  base::Result<DownloadResult> Download(const DownloadSpec& spec) override {
    return DownloadContext(base::Context::Background(), spec);
  }

  base::Result<DownloadResult> DownloadContext(const base::Context& ctx, const DownloadSpec& spec) override {
    ratelimit::Limiter& limit = *s_->limit;
    if (LimitOf(limit) == 0) return ErrDownloadPaused;
    auto w = std::make_shared<Waiter>(base::WithCancel(ctx));
    w->spec = spec;
    if (spec.InitialSyncRunID && s_->resolve) {
      if (auto run = s_->resolve(*spec.InitialSyncRunID); run && run->Priority > 0) {
        w->cold = true;
        w->run = *run;
      }
    }

    ratelimit::Signal changed;
    {
      std::lock_guard lock(s_->mu);
      s_->waiters.push_back(w);
      // The signal is taken before the limit is read, so that a change in between still wakes the
      // wait.
      changed = limit.Changes();
      s_->ScheduleLocked();
      if (LimitOf(limit) == 0 && s_->RemoveLocked(w)) return ErrDownloadPaused;
    }
    for (;;) {
      bool fired = changed.Wait(w->grant_ctx);
      {
        std::lock_guard lock(s_->mu);
        // The wait also ends on a caller's cancel, so this flag and not the wake-up proves the
        // grant.
        if (w->granted) break;
      }
      if (base::Error err = ctx.Err()) {
        if (s_->Remove(w)) return err;
        continue;  // granted meanwhile: the grant is there
      }
      if (!fired) continue;
      if (LimitOf(limit) == 0) {
        if (s_->Remove(w)) return ErrDownloadPaused;
        continue;
      }
      std::lock_guard lock(s_->mu);
      changed = limit.Changes();
      s_->ScheduleLocked();
      if (LimitOf(limit) == 0 && s_->RemoveLocked(w)) return ErrDownloadPaused;
    }

    // Uses ctx because the grant has already cancelled grant_ctx.
    auto slot = limit.AcquireEnabled(ctx);
    if (!slot) {
      s_->Release(w->cold);
      if (base::Is(slot.error(), ratelimit::ErrPaused)) return ErrDownloadPaused;
      return slot.error();
    }
    auto result = DownloadWith(*inner_, ctx, spec);
    s_->Release(w->cold);
    (*slot)();
    return result;
  }

  void ReleaseTemp(const std::string& tmp_path) override { ReleaseTempWith(*inner_, tmp_path); }

 private:
  std::shared_ptr<Downloader> inner_;
  // Shared ownership keeps the scheduler alive for wrappers that outlive the gate.
  std::shared_ptr<Scheduler> s_;
};

}  // namespace

PriorityDownloadGate::PriorityDownloadGate(std::shared_ptr<ratelimit::Limiter> limit, InitialSyncRunResolver resolve)
    : scheduler_(std::make_shared<Scheduler>()) {
  scheduler_->limit = std::move(limit);
  scheduler_->resolve = std::move(resolve);
}

PriorityDownloadGate::~PriorityDownloadGate() = default;

std::shared_ptr<Downloader> PriorityDownloadGate::Wrap(std::shared_ptr<Downloader> inner) {
  // Without a limiter nothing is wrapped, so the scheduler can dereference limit unchecked.
  if (!scheduler_->limit) return inner;
  return std::make_shared<PriorityLimitedDownloader>(std::move(inner), scheduler_);
}

PriorityDownloadGateSnapshot PriorityDownloadGate::Snapshot() const {
  std::lock_guard lock(scheduler_->mu);
  return {scheduler_->active, int32_t(scheduler_->waiters.size()), scheduler_->cold_live};
}

std::shared_ptr<Downloader> WrapWithGate(PriorityDownloadGate* gate, std::shared_ptr<Downloader> inner) {
  return gate ? gate->Wrap(std::move(inner)) : inner;
}

PriorityDownloadGateSnapshot GateSnapshot(const PriorityDownloadGate* gate) {
  return gate ? gate->Snapshot() : PriorityDownloadGateSnapshot{};
}

}  // namespace orveldrive::applier
