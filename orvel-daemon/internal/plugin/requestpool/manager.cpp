/*
 * Builds and closes the manager and answers the requests that are not calls: statistics, a wanted
 * number of ready instances, and the profile of a target. The public methods are thin: state and
 * tasks live in a shared Impl, which background tasks hold so that it outlives the Manager object.
 * Requests that start instances reserve slots and register the starts under the one mutex, release
 * it, launch the start tasks and then wait for their signals. A close marks the state closed,
 * cancels or claims what is registered, and leaves the waiting for cleanup to a separate task.
 */
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>

#include "base/crypto.h"
#include "base/sentinel.h"
#include "orvel-daemon/internal/plugin/requestpool/requestpool.h"
#include "orvel-daemon/internal/plugin/requestpool/manager_impl.h"

namespace orveldaemon::plugin::requestpool {

// Must stay above the two capacity errors, which format it into their own text. Namespace-scope
// objects of one source file are initialized in the order of their definitions.
const base::Error ErrResourceExhausted = base::NewSentinel("plugin request pool: resource capacity is exhausted");
const base::Error ErrInstanceCapacity =
    base::KeepSentinel(base::Errorf("{}: instance capacity is full", ErrResourceExhausted));
const base::Error ErrProfileCapacity =
    base::KeepSentinel(base::Errorf("{}: profile cache capacity is full", ErrResourceExhausted));
const base::Error ErrManagerClosed = base::NewSentinel("plugin request pool: manager is closed");
const base::Error ErrStartupTimeout = base::NewSentinel("plugin request pool: startup timed out");
const base::Error ErrInvalidStartResult =
    base::NewSentinel("plugin request pool: backend returned an invalid start result");
const base::Error ErrInstanceIdleTimeout = base::NewSentinel("plugin request pool: instance idle timeout");
const base::Error ErrCallTargetNotFound = base::NewSentinel("plugin request pool: tool call target not found");
const base::Error ErrCallInvalid = base::NewSentinel("plugin request pool: tool call is invalid");
const base::Error ErrCallCanceled = base::NewSentinel("plugin request pool: tool call was canceled");


// Options are checked before anything is built, so a refused set of options leaves no sweeper task
// behind.
base::Result<std::shared_ptr<Manager>> Manager::New(ManagerOptions o) {
  if (!o.backend) return base::NewError("plugin request pool: backend is required");
  if (!o.quota) return base::NewError("plugin request pool: shared quota is required");
  if (o.close_timeout < base::Duration::zero()) {
    return base::NewError("plugin request pool: close timeout must not be negative");
  }
  auto impl = std::make_shared<Impl>();
  impl->backend = std::move(o.backend);
  impl->quota = std::move(o.quota);
  // Zero means the default here. Negative values were turned away above, so the stored timeout is
  // the default or a positive one.
  impl->close_timeout = o.close_timeout == base::Duration::zero() ? kDefaultCloseTimeout : o.close_timeout;
  impl->clock = o.clock ? o.clock : &base::SystemClock();
  impl->generate_id = o.generate_id ? std::move(o.generate_id) : RandomInstanceID;
  if (o.max_profile_bytes > 0) impl->max_profile_bytes = o.max_profile_bytes;
  impl->check_invariants = o.check_invariants;
  impl->after_sweep = std::move(o.after_sweep);
  impl->before_dispatch = std::move(o.before_dispatch);
  if (o.pending_starter) {
    // The runner is built from the copy in impl because o.pending_starter has just been moved
    // from. Both routes of a call, own thread or waiting caller, thus go through the same given
    // starter.
    impl->pending_starter = std::move(o.pending_starter);
    impl->pending_runner = RunnerOverStarter(impl->pending_starter);
  } else {
    impl->pending_starter = StartTrackedToolCallUntilPublished;
    impl->pending_runner = RunTrackedToolCallUntilPublishedHere;
  }
  // The context has to be in place before the sweeper task begins, since its first wait already
  // reads sweep_ctx.
  std::tie(impl->sweep_ctx, impl->sweep_cancel) = base::WithCancel(base::Context::Background());
  Go([impl] { impl->RunIdleSweeper(); });
  return std::shared_ptr<Manager>(new Manager(impl));
}

// Waits with a context that does not end, so destruction blocks until close_done has fired. The
// close error is dropped, so a caller who wants it calls Close first.
Manager::~Manager() {
  if (impl_) (void)Close(base::Context::Background());
}

// Empty as long as no broken rule was noticed. CheckLocked fills it only with check_invariants on,
// but some cleanup steps record a violation regardless of that option.
std::string Manager::InvariantViolation() const {
  std::lock_guard<PoolMutex> lock(impl_->mu);
  return impl_->violation;
}

// The first call begins the shutdown, and later or concurrent calls only join the wait. If ctx
// ends first its cause is returned while the shutdown goes on, and another Close can still collect
// the final error.
base::Error Manager::Close(const base::Context& ctx) {
  if (!impl_) return kErrUninitialized;
  Impl& m = *impl_;
  {
    std::lock_guard<PoolMutex> lock(m.mu);
    if (!m.closed) {
      m.closed = true;
      m.sweep_stop.Fire();
      m.sweep_cancel();
      // The done signals are copied under the lock, because the lists they come from shrink as
      // soon as the cleanups get hold of it.
      std::vector<base::OneShot> start_done, inst_done, call_done;
      std::vector<std::shared_ptr<Instance>> claimed;
      for (const auto& c : m.calls) {
        call_done.push_back(c->done);
        // A call left to a caller that has not come for it ends as closed.
        m.StartQueuedExecution(c);
      }
      while (!m.waiting.empty()) {
        // Taken off the queue before it is completed, so each round shortens the queue.
        auto c = m.waiting.front();
        m.waiting.pop_front();
        m.CompleteCallLocked(c, ErrManagerClosed, {});
      }
      for (const auto& [key, p] : m.pools) {
        for (const auto& s : p->starts) {
          start_done.push_back(s->done);
          // A start is only canceled here. Its own task notices, cleans up, leaves the pool and
          // fires done.
          s->cancel(ErrManagerClosed);
        }
        for (const auto& i : p->instances) {
          inst_done.push_back(i->done);
          // An instance that is already closing is not claimed again, since its cleanup belongs to
          // whoever claimed it. Its done signal is still waited for.
          if (m.BeginInstanceCloseLocked(i, ErrManagerClosed)) claimed.push_back(i);
        }
      }
      m.CheckLocked();
      auto self = impl_;
      Go([self, start_done, inst_done, call_done, claimed] {
        // Each shutdown gets its own task, so one slow connection does not hold up the others.
        for (const auto& i : claimed) Go([self, i] { self->ShutdownInstance(i); });
        (void)self->sweep_done.Wait(base::Context::Background());
        for (const auto& s : start_done) (void)s.Wait(base::Context::Background());
        for (const auto& s : inst_done) (void)s.Wait(base::Context::Background());
        for (const auto& s : call_done) (void)s.Wait(base::Context::Background());
        // Start and instance signals are fired with mu held. Taking it here lets the last of those
        // holders finish its bookkeeping before close_done tells callers that the manager is
        // closed.
        std::lock_guard<PoolMutex> lock(self->mu);
        self->close_done.Fire();
      });
    }
  }
  if (base::WaitAny(ctx, {m.close_done}) < 0) return ctx.Cause();
  std::lock_guard<PoolMutex> lock(m.mu);
  return m.close_err;
}

// Copies the running counters and computes the rest afresh from the pools. One pool with two
// starts, one idle and one busy instance adds Pools 1, Starting 2, Idle 1 and Busy 1.
Stats Manager::GetStats() const {
  if (!impl_) return {};
  std::lock_guard<PoolMutex> lock(impl_->mu);
  Stats s = impl_->stats;
  s.Waiting = static_cast<int>(impl_->waiting.size());
  for (const auto& [key, p] : impl_->pools) {
    s.Pools++;
    s.Starting += static_cast<int>(p->starts.size());
    s.Poisoned += p->poisoned;
    s.ProfileBytes += static_cast<int64_t>(p->profile.EncodedBytes());
    for (const auto& i : p->instances) {
      if (i->state == InstanceState::kIdle) s.Idle++;
      if (i->state == InstanceState::kBusy) s.Busy++;
      if (i->state == InstanceState::kClosing) s.Closing++;
    }
  }
  return s;
}

// Brings the pool of launch to at least Count usable instances. It joins starts already under way
// before making new ones: with Count 5, two usable instances and one active start, three are
// missing, one attempt attaches and two starts are its own.
std::pair<EnsureResult, base::Error> Manager::Ensure(const base::Context& ctx, const StdioLaunch& launch,
                                                     const EnsureOptions& options) {
  if (!impl_) return {{}, kErrUninitialized};
  Impl& m = *impl_;
  if (ctx.Done()) return {{}, ctx.Cause()};
  if (options.Count < 1 || options.Count > kMaxInstances) {
    return {{}, base::NewError("plugin request pool: count must be between 1 and 100")};
  }
  if (!options.StartupDeadline) return {{}, base::NewError("plugin request pool: startup deadline is required")};
  auto key = PoolKeyForLaunch(launch);
  if (!key.ok()) return {{}, key.error()};
  const base::Time deadline = *options.StartupDeadline;
  const int count = options.Count;
  auto startup = NewStartupContext(ctx, deadline, *m.clock);

  std::vector<std::shared_ptr<Start>> own;
  std::vector<Impl::Attempt> attempts;
  std::shared_ptr<Pool> pool;
  {
    std::unique_lock<PoolMutex> lock(m.mu);
    pool = m.LookupLocked(*key);
    // Exited processes are counted out first, otherwise Usable would include instances that can
    // serve nothing.
    m.MarkExitedInstancesLocked(pool);
    base::Error initial = WaitCause(startup->ctx, deadline, m.clock->Now());
    if (initial && initial != ErrStartupTimeout) return {m.SnapshotLocked(pool, {}, {}, {}), initial};
    if (m.closed) return {{}, ErrManagerClosed};
    int usable = pool ? pool->Usable() : 0;
    // Checked before the deadline case, so a request that is already met succeeds even when its
    // deadline has passed.
    if (usable >= count) return {m.SnapshotLocked(pool, {}, {}, {}), {}};
    if (initial == ErrStartupTimeout) {
      EnsureResult r = m.SnapshotLocked(pool, {}, {}, {});
      // One timeout error per missing instance: with count 5 and usable 2 the loop adds three. The
      // call as a whole reports no error.
      for (int i = usable; i < count; ++i) r.Errors.push_back(ErrStartupTimeout);
      return {r, {}};
    }
    if (!pool) {
      auto p = NewPool(launch);
      if (!p.ok()) return {{}, p.error()};
      pool = *p;
      m.pools[*key] = pool;
    }
    int missing = count - usable;
    base::Time now = m.clock->Now();
    for (const auto& s : pool->starts) {
      if (static_cast<int>(attempts.size()) >= missing) break;
      // Attaches only to starts that can still succeed. One that is cleaning up, canceled or past
      // its own deadline keeps its slot but will bring no instance.
      if (s->phase == StartPhase::kActive && !s->ctx.Done() && (!s->deadline || *s->deadline > now)) {
        attempts.push_back({s, {}});
      }
    }
    for (int i = static_cast<int>(attempts.size()); i < missing; ++i) {
      auto r = m.ReserveInstanceLocked(key->root);
      if (!r.ok()) {
        // A refused reservation becomes the outcome of this one attempt, and the loop goes on, so
        // the result has an entry for every missing instance.
        attempts.push_back({nullptr, r.error()});
        continue;
      }
      auto s = m.NewStartLocked(pool, startup->ctx, deadline, *r);
      own.push_back(s);
      attempts.push_back({s, {}});
    }
    if (!own.empty()) pool->changed.Fire();
    // A pool made above stays empty when every reservation was refused. It is dropped at once,
    // because no empty pool may stay in the map.
    if (pool->Empty()) {
      m.DropPoolIfEmptyLocked(pool);
      pool->changed.Fire();
    }
    m.CheckLocked();
  }
  m.LaunchStarts(own);

  // Wait for the outcome.
  std::set<std::shared_ptr<Start>> timeouts;
  base::Error out_err;
  bool completed = false, closed_at_outcome = false;
  // All own starts must have ended, even when the pool has enough instances, so that none outlives
  // this call. Attached starts need to end only while the count is not reached.
  auto complete_locked = [&](const std::shared_ptr<Pool>& p) {
    bool own_done = std::all_of(own.begin(), own.end(), [](const auto& s) { return s->completed; });
    bool attached_done = std::all_of(attempts.begin(), attempts.end(),
                                     [](const auto& a) { return !a.start || a.start->completed; });
    return own_done && ((p && p->Usable() >= count) || attached_done);
  };
  EnsureResult result;
  while (true) {
    std::unique_lock<PoolMutex> lock(m.mu);
    auto p = m.LookupLocked(*key);
    m.MarkExitedInstancesLocked(p);
    base::Error cause;
    bool done = complete_locked(p);
    // The cause is looked up only if the work is unfinished, so a complete outcome wins over a
    // deadline that passed in the meantime.
    if (!done) cause = WaitCause(startup->ctx, deadline, m.clock->Now());
    if (!done && !cause) {
      // Current is read before the lock is released, so a change in between still wakes the wait.
      // It uses pool because p is null once the pool has left the map.
      base::OneShot changed = pool->changed.Current();
      lock.unlock();
      if (base::WaitAny(startup->ctx, {changed}) == 0) continue;
      lock.lock();
      // The context ended, but the outcome may have arrived at the same moment, so both are read
      // again under the lock.
      p = m.LookupLocked(*key);
      m.MarkExitedInstancesLocked(p);
      done = complete_locked(p);
      cause = WaitCause(startup->ctx, deadline, m.clock->Now());
    }
    closed_at_outcome = m.closed;
    if (done) {
      if (cause == ErrStartupTimeout) {
        // Everything finished, yet the deadline has passed as well. Outcomes that came at or after
        // it are still reported as timeouts.
        m.ProjectTimeoutsLocked(p, count, own, attempts, timeouts, deadline);
      } else {
        out_err = cause;
      }
      result = m.SnapshotLocked(p, own, attempts, timeouts);
      completed = true;
    } else {
      out_err = cause;
      if (cause == ErrStartupTimeout) m.ProjectTimeoutsLocked(p, count, own, attempts, timeouts, deadline);
    }
    m.CheckLocked();
    break;
  }
  if (!completed) {
    // Own starts are canceled and waited for, without the lock since their cleanup takes it.
    // Attached starts belong to other callers and keep running.
    for (const auto& s : own) s->cancel(out_err);
    for (const auto& s : own) (void)s->done.Wait(base::Context::Background());
    std::lock_guard<PoolMutex> lock(m.mu);
    auto p = m.LookupLocked(*key);
    m.MarkExitedInstancesLocked(p);
    result = m.SnapshotLocked(p, own, attempts, timeouts);
    m.CheckLocked();
  }
  // A timeout is already told by the entries in result.Errors, so it is not repeated as the error
  // of the call.
  if (out_err == ErrStartupTimeout) out_err = {};
  if (!out_err && closed_at_outcome) out_err = ErrManagerClosed;
  return {result, out_err};
}

// The flag in the result is true only when the instance was started by this very call. The
// instance is not reserved for the caller: it stays idle and another call may take it.
base::Result<ProfileSelection> Manager::SelectProfile(const base::Context& ctx, const CallTarget& target,
                                                      const ProfileOptions& options) {
  if (!impl_) return kErrUninitialized;
  Impl& m = *impl_;
  if (!options.StartupDeadline) return base::NewError("plugin request pool: startup deadline is required");
  // Rejects both and neither. Neither gives true == true and both give false == false, while
  // exactly one gives unequal sides.
  if (target.InstanceID.empty() == !target.Launch.has_value()) {
    return base::Errorf("{}: exactly one instance ID or launch is required", ErrCallInvalid);
  }
  if (!target.InstanceID.empty()) {
    std::lock_guard<PoolMutex> lock(m.mu);
    if (m.closed) return ErrManagerClosed;
    auto it = m.instances.find(target.InstanceID);
    if (it == m.instances.end()) return ErrCallTargetNotFound;
    auto inst = it->second;
    m.MarkExitedInstancesLocked(inst->pool);
    m.CheckLocked();
    if (inst->state == InstanceState::kClosing || inst->state == InstanceState::kRemoved) return ErrCallTargetNotFound;
    return ProfileSelection{inst->pool->profile, inst->id, false};
  }
  // Built before the lock is taken. It validates the launch and supplies the key, and is
  // registered only if no pool has that key.
  auto fresh = NewPool(*target.Launch);
  if (!fresh.ok()) return fresh.error();
  const base::Time deadline = *options.StartupDeadline;
  auto startup = NewStartupContext(ctx, deadline, *m.clock);
  if (startup->ctx.Done()) return startup->ctx.Cause();
  std::shared_ptr<Start> start;
  {
    std::lock_guard<PoolMutex> lock(m.mu);
    if (m.closed) return ErrManagerClosed;
    auto pool = m.LookupLocked((*fresh)->key);
    m.MarkExitedInstancesLocked(pool);
    if (pool) {
      std::shared_ptr<Instance> best;
      for (const auto& i : pool->instances) {
        // Prefers the instance that became idle last: of idle_since 10 and 20 it takes 20. Busy
        // instances are passed over, and a new one is started instead.
        if (i->state == InstanceState::kIdle && (!best || i->idle_since > best->idle_since)) best = i;
      }
      if (best) {
        m.CheckLocked();
        return ProfileSelection{pool->profile, best->id, false};
      }
    }
    // Reserved before the new pool is registered, so a refusal leaves no empty pool in the map.
    auto r = m.ReserveInstanceLocked((*fresh)->key.root);
    if (!r.ok()) {
      m.CheckLocked();
      return r.error();
    }
    if (!pool) {
      pool = *fresh;
      m.pools[pool->key] = pool;
    }
    start = m.NewStartLocked(pool, startup->ctx, deadline, *r);
    pool->changed.Fire();
    m.CheckLocked();
  }
  m.LaunchStarts({start});
  if (base::WaitAny(startup->ctx, {start->done}) < 0) {
    base::Error cause = startup->ctx.Cause();
    // The start's context is a child of startup, which ends with this function, so the start is
    // canceled and its cleanup awaited before returning.
    start->cancel(cause);
    (void)start->done.Wait(base::Context::Background());
    return cause;
  }
  std::lock_guard<PoolMutex> lock(m.mu);
  if (start->err) return start->err;
  if (!start->instance) return ErrInvalidStartResult;
  auto inst = start->instance;
  m.MarkExitedInstancesLocked(inst->pool);
  m.CheckLocked();
  // Between the start's done signal and this lock a call may have taken the instance, which is
  // fine, or its process may have exited.
  if (inst->state == InstanceState::kIdle || inst->state == InstanceState::kBusy) {
    return ProfileSelection{inst->pool->profile, inst->id, true};
  }
  return inst->terminal_cause ? inst->terminal_cause : plugin::ErrInstanceExited;
}

}  // namespace orveldaemon::plugin::requestpool
