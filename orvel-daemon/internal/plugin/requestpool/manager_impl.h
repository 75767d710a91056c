// The records of the request pool manager, shared by the files of the
// component: pools, starts, instances, calls and the manager's state, all
// guarded by the manager's one mutex.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <set>
#include <tuple>

#include "base/adaptive_mutex.h"
#include "base/crypto.h"
#include "base/sentinel.h"
#include "orvel-daemon/internal/plugin/requestpool/requestpool.h"

namespace orveldaemon::plugin::requestpool {


// The manager's one lock: held only for short bookkeeping, never while
// anything blocks, and taken by every call several times on its way
// through, so a thread that finds it held spins briefly before it sleeps.
using PoolMutex = base::AdaptiveMutex;

inline const base::Error kErrUninitialized = base::NewSentinel("plugin request pool: manager is nil or uninitialized");
// The result of PublishStart when the start's pool is no longer the one registered under its key,
// or the pool no longer lists the start.
inline const base::Error kErrLostPool = base::NewSentinel("plugin request pool: start lost pool ownership");

inline void LogPanic(const base::PanicInfo&) { std::fputs("requestpool: task crashed\n", stderr); }
// Background work of the manager is started through here. The task may run after the caller has
// returned, so fn must own what it uses; the lambdas capture shared pointers by value for that
// reason.
inline void Go(std::function<void()> fn) { base::GoRecovering(std::move(fn), LogPanic); }

// Makes 26 characters of five bits each, 130 bits in all. Since 256 is a multiple of 32, the
// remainder favors no letter: byte 33 gives index 1, 'B'. When random bytes are unavailable the id
// is empty, which the loop in PublishStart refuses and asks again.
inline std::string RandomInstanceID() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  auto bytes = base::RandomBytes(26);
  if (!bytes.ok()) return {};
  std::string id;
  for (unsigned char b : *bytes) id += kAlphabet[b % 32];
  return id;
}

// The cleanup error that makes a slot count as poisoned. Cleanup paths test for it with base::Is,
// so it is found inside joined errors too.
inline const base::Error& CleanupBarrier() { return mcp::stdioclient::ErrCleanupBarrierFailed; }

// A failing start goes from kActive through kCleaning to kCompleted, and a successful one goes
// straight from kActive to kCompleted. Ensure attaches to kActive starts only.
enum class StartPhase : uint8_t { kActive = 0, kCleaning = 1, kCompleted = 2 };
// Idle and busy instances are the usable ones. BeginInstanceCloseLocked moves an instance to
// kClosing and FinishInstanceClose to kRemoved, and neither leads back.
enum class InstanceState : uint8_t { kIdle = 0, kBusy = 1, kClosing = 2, kRemoved = 3 };

// Launches with equal keys share a pool and its instances. The defaulted comparison covers every
// field and also orders the pools map, so a new field here splits pools that were shared before.
struct PoolKey {
  std::string root, data, server;
  std::array<uint8_t, 32> fingerprint{};
  auto operator<=>(const PoolKey&) const = default;
};

struct Pool;
struct Instance;

enum class CallPhase : uint8_t { kNew = 0, kWaiting = 1, kStarting = 2, kAssigned = 3, kActive = 4, kCompleted = 5 };
enum class TargetKind : uint8_t { kBound = 0, kPool = 1 };

struct CallCancellation {
  std::string reason;
  base::OneShot resolved;
  bool accepted = false, settled = false;
  base::Time claimed_at{};
  std::shared_ptr<CancellationSender> sender;
};

// One attempt to bring up an instance. It holds a slot from its entry in pool->starts until
// PublishStart trades it for an instance or CompleteStartFailure removes it. Its outcome is
// written under mu before done fires.
struct Start {
  std::shared_ptr<Pool> pool;
  base::Context ctx = base::Context::Background();
  base::CancelCauseFunc cancel;
  std::optional<base::Time> deadline;
  std::shared_ptr<InstanceReservation> reservation;
  base::OneShot done;
  StartPhase phase = StartPhase::kActive;
  bool completed = false;
  // When the result was decided, not when the cleanup ended. ProjectTimeoutsLocked compares it
  // with a deadline, so a long cleanup does not turn an early failure into a timeout.
  std::optional<base::Time> outcome_at;
  std::shared_ptr<Instance> instance;
  base::Error err;
  // The call this start was made for. It is null for starts made by Ensure and SelectProfile,
  // whose instances are published idle.
  std::shared_ptr<Call::State> owner;
  // Whether the owner call was still live when the backend returned. PublishStart then keeps the
  // new instance even if the owner has given up since.
  bool owner_ready = false;
};

// One running connection with its slot. It and its pool point at each other, as do it and its
// active call, so FinishInstanceClose has to take it off the lists and clear active for the
// records to be freed.
struct Instance {
  std::shared_ptr<Pool> pool;
  std::string id;
  std::shared_ptr<Connection> connection;
  std::shared_ptr<InstanceReservation> reservation;
  InstanceState state = InstanceState::kIdle;
  base::Time ready_at{}, idle_since{};
  std::shared_ptr<Call::State> active;
  // terminal_cause says why the instance was closed and is set when closing begins. cleanup_err
  // says how the cleanup went and is set when it ends.
  base::Error terminal_cause, cleanup_err;
  base::OneShot done;
  // The connection's process's exited signal, kept at publication: the
  // look for exited processes that precedes every hand-out reads it for
  // every instance under the lock, and Connection::HasExited reaches it
  // through three more records.
  const base::DoneSignal* exited = nullptr;

  // Connection::HasExited, with fewer loads.
  bool HasExited() const { return exited ? exited->Fired() : connection->HasExited(); }
};

// The instances and starts of one key. All of them run the same launch and share one profile,
// which is absent until the first start is published.
struct Pool {
  PoolKey key;
  StdioLaunch launch;
  mcp::profile::Profile profile;
  std::vector<std::shared_ptr<Start>> starts;
  std::vector<std::shared_ptr<Instance>> instances;
  // Slots lost to cleanups that ended in the CleanupBarrier error. They go on counting against the
  // instance limit although no start or instance stands for them any more.
  int poisoned = 0;
  // Fired on changes that a waiter in Ensure may depend on. A waiter takes Current under mu before
  // it unlocks, or it could miss a change.
  base::ChangeSignal changed;

  // Poisoned slots keep a pool from being empty. If it were dropped, its count would vanish and
  // SlotsLocked would hand the lost slots out again.
  bool Empty() const { return starts.empty() && instances.empty() && poisoned == 0; }
  int Usable() const {
    return static_cast<int>(std::count_if(instances.begin(), instances.end(), [](const auto& i) {
      return i->state == InstanceState::kIdle || i->state == InstanceState::kBusy;
    }));
  }
};

// An admitted call's snapshot of its parameters.
struct CallSnapshot {
  std::string name;
  std::string arguments;                    // raw JSON
  std::map<std::string, std::string> meta;  // raw JSON, without progressToken
  std::string progress_token;               // raw JSON
  bool has_progress_token = false;
};

// The context watch of a waiting call; dropping it unregisters the watch.
struct WaitHook {
  base::CancelHook hook;
};

// The record of one call. Its manager pointer keeps the shared state alive, and the manager's
// calls list holds the record in turn while the call is admitted.
struct Call::State {
  std::shared_ptr<Manager::Impl> manager;
  base::Context ctx = base::Context::Background();
  base::CancelCauseFunc cancel;
  std::shared_ptr<base::Timer> deadline_timer;
  std::optional<base::Time> deadline;
  TargetKind kind = TargetKind::kBound;
  std::string instance_id;
  PoolKey key;
  CallSnapshot params;
  base::OneShot done;
  base::OneShot cancel_ready;
  // The execution has been handed out and has not begun: whoever takes
  // this first runs it, its own pooled thread or a caller waiting in Await.
  // Without run_in_await its task is started with it; with it, the task is
  // started only by what gives up the caller's claim (StartQueuedExecution).
  std::atomic<bool> execution_queued{false};
  bool run_in_await = false;  // set before the call is shared

  // Guarded by the manager's mu.
  CallPhase phase = CallPhase::kNew;
  std::unique_ptr<WaitHook> wait_hook;
  std::weak_ptr<Start> start;  // the start owns the call, not the other way round
  std::shared_ptr<Instance> instance, bound;
  bool created = false;
  CallResult result;
  base::Error err;
  base::CancelCauseFunc dispatch_cancel;
  // Ends the execution task's wait for the outcome: the call context ends
  // it, and so does an accepted cancellation.
  base::CancelCauseFunc outcome_wait_cancel;
  std::shared_ptr<ToolCall> operation;
  bool operation_published = false;
  std::shared_ptr<CallCancellation> cancellation;
  // The call's place in the manager's calls while it is admitted. Its list
  // node is made before the lock is taken and moved into calls under it.
  std::list<std::shared_ptr<Call::State>> calls_node;
  std::list<std::shared_ptr<Call::State>>::iterator calls_pos;
  bool in_calls = false;
};

// The compact encoding of v that jsonx::Encode gives, written directly when
// v holds only null, booleans, integers, and texts (keys too) of printable
// ASCII other than '"' and '\\', in objects and arrays up to 64 deep: for
// those the daemon's encoding escapes nothing. False (out unspecified)
// for anything else, which the caller encodes with jsonx::Encode.
bool EncodePlainJSON(const base::json& v, std::string& out, int depth = 0);

// The key of a launch that can start: ProcessPlan refuses exactly what
// Validate refuses.
inline base::Result<PoolKey> PoolKeyForLaunch(const StdioLaunch& launch) {
  if (base::Error err = launch.Validate()) return err;
  return PoolKey{launch.PluginRoot(), launch.PluginData(), launch.ServerName(), launch.Fingerprint()};
}

// The new pool is not registered. Its creator enters it in pools under mu, together with a first
// start, or drops it.
inline base::Result<std::shared_ptr<Pool>> NewPool(const StdioLaunch& launch) {
  auto key = PoolKeyForLaunch(launch);
  if (!key.ok()) return key.error();
  auto p = std::make_shared<Pool>();
  p->key = *key;
  // This copy is what RunStart gives to the backend for every start in the pool, whichever caller
  // asked for it.
  p->launch = launch;
  return p;
}

// A deadline-limited child of ctx ending with ErrStartupTimeout.
struct StartupContext {
  base::Context ctx = base::Context::Background();
  base::CancelCauseFunc cancel;
  std::shared_ptr<base::Timer> timer;
  ~StartupContext() {
    // Starts made under this context are its children, so ending it would cancel them. Ensure and
    // SelectProfile therefore wait for their own starts before they let go of it.
    if (timer) timer->Stop();
    if (cancel) cancel(base::Canceled);
  }
};
inline std::unique_ptr<StartupContext> NewStartupContext(const base::Context& parent, base::Time deadline, base::Clock& clock) {
  auto s = std::make_unique<StartupContext>();
  std::tie(s->ctx, s->cancel) = base::WithCancelCause(parent);
  // The timer gets its own copy of the cancel function, so its callback does not refer to the
  // StartupContext.
  auto cancel = s->cancel;
  base::Duration left = deadline - clock.Now();
  // A deadline that has been reached ends the context at once, without a timer, so callers find it
  // done on their first check.
  if (left <= base::Duration::zero()) {
    cancel(ErrStartupTimeout);
  } else {
    s->timer = clock.AfterFunc(left, [cancel] { cancel(ErrStartupTimeout); });
  }
  return s;
}

// The context's own cause comes first. The clock is compared as well because the timer may fire a
// little late: with a deadline of 100, a reading of 100 is already a timeout even if the context
// is still open. Without a deadline only the context counts.
inline base::Error WaitCause(const base::Context& ctx, const std::optional<base::Time>& deadline, base::Time observed) {
  if (ctx.Done()) return ctx.Cause();
  if (deadline && observed >= *deadline) return ErrStartupTimeout;
  return {};
}


// Methods named Locked need mu held by the caller. The tasks that finish instances and starts take
// it themselves, so they must be entered without it. Tasks keep the Impl alive through
// shared_from_this, which works because New creates it with make_shared.
struct Manager::Impl : std::enable_shared_from_this<Manager::Impl> {
  std::shared_ptr<Backend> backend;
  std::shared_ptr<InstanceQuota> quota;
  base::Duration close_timeout{};
  base::Clock* clock = nullptr;
  std::function<std::string()> generate_id;
  // Limits the slots of all pools together, counting starts, instances and poisoned slots.
  int max_instances = kMaxInstances;
  int64_t max_profile_bytes = kMaxProfileBytes;
  bool check_invariants = false;
  std::function<void()> after_sweep;
  PendingToolCallStarter pending_starter;
  // The same tracked calls, run on the thread of a caller waiting in Await.
  PendingToolCallRunner pending_runner;
  std::function<void()> before_dispatch;

  mutable PoolMutex mu;
  std::list<std::shared_ptr<Call::State>> calls;  // admitted, in admission order
  // Calls waiting for an instance. Each is also in calls and in phase kWaiting, which CheckLocked
  // verifies.
  std::deque<std::shared_ptr<Call::State>> waiting;
  bool closed = false;
  std::map<PoolKey, std::shared_ptr<Pool>> pools;
  // Finds an instance of any pool by id. An entry is made in PublishStart and erased in
  // FinishInstanceClose, so closing instances are still found and callers must look at the state.
  std::map<std::string, std::shared_ptr<Instance>> instances;
  // Ids of instances whose cleanup poisoned a slot. PublishStart does not give them out again.
  std::set<std::string> retired_ids;
  Stats stats;
  base::OneShot close_done;
  base::Error close_err;
  base::OneShot sweep_stop, sweep_done;
  base::Context sweep_ctx = base::Context::Background();
  base::CancelFunc sweep_cancel;
  std::string violation;

  // --- bookkeeping under mu ---

  void CheckLocked() {
    if (!check_invariants || !violation.empty()) return;
    int slots = 0;
    size_t listed = 0;
    for (const auto& [key, p] : pools) {
      slots += static_cast<int>(p->starts.size() + p->instances.size()) + p->poisoned;
      if (p->Empty()) violation = "an empty pool is kept";
      for (const auto& i : p->instances) {
        auto it = instances.find(i->id);
        if (it == instances.end() || it->second != i) violation = "a pool instance is not in the instance map";
      }
      listed += p->instances.size();
    }
    if (slots > max_instances) violation = "more slots in use than the limit";
    for (const auto& c : waiting) {
      if (!c->in_calls || c->phase != CallPhase::kWaiting) violation = "a waiting call is not an admitted waiting call";
    }
    for (const auto& [id, i] : instances) {
      if (i->state == InstanceState::kBusy && (!i->active || i->active->phase == CallPhase::kCompleted)) {
        violation = "a busy instance holds no live call";
      }
    }
    // Each listed instance was looked up in the map above, so a differing count points to map
    // entries no pool knows, for example three listed and four in the map.
    if (listed != instances.size()) violation = "the instance map holds instances of no pool";
  }

  // Two starts, three instances and one poisoned slot make six. Closing instances still count,
  // because their processes may not be gone yet.
  int SlotsLocked() const {
    int n = 0;
    for (const auto& [key, p] : pools) n += static_cast<int>(p->starts.size() + p->instances.size()) + p->poisoned;
    return n;
  }

  // A profile counts once per pool however many instances use it.
  int64_t ProfileBytesLocked() const {
    int64_t n = 0;
    for (const auto& [key, p] : pools) n += static_cast<int64_t>(p->profile.EncodedBytes());
    return n;
  }

  // Checks the manager's own limit before asking the shared quota, so a full manager takes nothing
  // from others. The caller has to put the reservation into a start, whose failure path or later
  // instance ends it with Finish.
  base::Result<std::shared_ptr<InstanceReservation>> ReserveInstanceLocked(const std::string& root) {
    if (SlotsLocked() >= max_instances) return ErrInstanceCapacity;
    auto r = quota->Reserve(root);
    if (!r.ok()) {
      // Joined so that callers can match either the general exhaustion error or the quota's own.
      if (base::Is(r.error(), plugin::ErrTooManyInstances)) return base::Join({ErrResourceExhausted, r.error()});
      return r.error();
    }
    if (!*r) return base::Errorf("{}: quota returned no reservation", ErrResourceExhausted);
    return r;
  }

  base::Error ValidateProfileLocked(const Pool& pool, const mcp::profile::Profile& candidate) const {
    if (!candidate.present()) return base::Errorf("{}: candidate is nil", mcp::profile::ErrIncompatible);
    // The first published profile settles the pool's. Later ones must equal it and add no bytes,
    // so the byte limit is checked only for the first.
    if (pool.profile.present()) {
      if (!pool.profile.Equal(candidate)) {
        return base::Errorf("{}: candidate differs from pool profile", mcp::profile::ErrIncompatible);
      }
      return {};
    }
    if (!ProfileFits(ProfileBytesLocked(), static_cast<int64_t>(candidate.EncodedBytes()), max_profile_bytes)) {
      return ErrProfileCapacity;
    }
    return {};
  }

  void RecordCloseErrorLocked(const base::Error& err) {
    if (!err) return;
    // The first error is kept. A later barrier error is joined to it once, so that Close reports
    // it even after a lesser failure, and further errors are dropped.
    if (!close_err) {
      close_err = err;
      return;
    }
    if (base::Is(err, CleanupBarrier()) && !base::Is(close_err, CleanupBarrier())) {
      close_err = base::Join({close_err, CleanupBarrier()});
    }
  }

  void DropPoolIfEmptyLocked(const std::shared_ptr<Pool>& pool) {
    if (!pool->Empty()) return;
    auto it = pools.find(pool->key);
    // The key may by now lead to a newer pool, which must stay, so the entry is erased only if it
    // is this very object.
    if (it != pools.end() && it->second == pool) pools.erase(it);
    // Starts and instances can hold the Pool object after its entry is gone, so the profile is
    // given up here and not with the last holder.
    pool->profile = {};
  }

  // Returns true to exactly one caller, and that caller must see to the cleanup through
  // ShutdownInstance or FinishExitedInstance. The cause of the first claim stays.
  bool BeginInstanceCloseLocked(const std::shared_ptr<Instance>& inst, const base::Error& cause) {
    if (inst->state == InstanceState::kClosing || inst->state == InstanceState::kRemoved) return false;
    inst->state = InstanceState::kClosing;
    inst->terminal_cause = cause;
    if (cause == ErrInstanceIdleTimeout) stats.IdleGCReclaimed++;
    inst->pool->changed.Fire();
    return true;
  }

  // Accepts a null pool, so the result of LookupLocked can be passed straight in. The return value
  // tells whether anything was claimed.
  bool MarkExitedInstancesLocked(const std::shared_ptr<Pool>& pool) {
    if (!pool) return false;
    bool any = false;
    for (const auto& inst : pool->instances) {
      if ((inst->state == InstanceState::kIdle || inst->state == InstanceState::kBusy) &&
          inst->HasExited() && BeginInstanceCloseLocked(inst, plugin::ErrInstanceExited)) {
        any = true;
        auto self = shared_from_this();
        // Run as a task because the cleanup waits and then takes mu, which is held here. For the
        // same reason no instance can leave the list during this loop.
        Go([self, inst] { self->FinishExitedInstance(inst); });
      }
    }
    return any;
  }

  std::shared_ptr<Pool> LookupLocked(const PoolKey& key) const {
    auto it = pools.find(key);
    return it == pools.end() ? nullptr : it->second;
  }

  // --- tasks, without mu ---

  void FinishExitedInstance(const std::shared_ptr<Instance>& inst) {
    // The process has already exited, so there is nothing to close and only the connection's
    // cleanup result is collected.
    FinishInstanceClose(inst, inst->connection->Wait(base::Context::Background()));
  }

  // For an instance claimed while its process may still run. The close gets at most close_timeout
  // by the manager's clock, and whatever error it returns becomes the cleanup result.
  void ShutdownInstance(const std::shared_ptr<Instance>& inst) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), close_timeout, *clock);
    base::Error err = inst->connection->Close(ctx);
    cancel();
    FinishInstanceClose(inst, err);
  }

  void FinishInstanceClose(const std::shared_ptr<Instance>& inst, base::Error cleanup_err) {
    // Done before the lock and before ReconcileWaitingLocked, so that a waiting call finds the
    // quota already given back.
    inst->reservation->Finish(cleanup_err);
    std::lock_guard<PoolMutex> lock(mu);
    // Only the claimant of a closing instance comes here. Any other state means the bookkeeping is
    // broken, so it is recorded and the records are left as they are.
    if (inst->state != InstanceState::kClosing) {
      if (violation.empty()) violation = "requestpool: completed cleanup for an instance not closing";
      return;
    }
    inst->state = InstanceState::kRemoved;
    // Breaks the mutual reference between the instance and its last call.
    inst->active = nullptr;
    inst->cleanup_err = cleanup_err;
    instances.erase(inst->id);
    auto& list = inst->pool->instances;
    list.erase(std::remove(list.begin(), list.end(), inst), list.end());
    // The instance's slot turns into a poisoned one in the same locked section: three instances
    // and none poisoned become two and one, still three slots.
    if (base::Is(cleanup_err, CleanupBarrier())) {
      inst->pool->poisoned++;
      stats.PoisonEvents++;
      retired_ids.insert(inst->id);
    }
    // Recorded before done fires, because Close reads close_err after waiting for these signals.
    RecordCloseErrorLocked(cleanup_err);
    inst->done.Fire();
    DropPoolIfEmptyLocked(inst->pool);
    inst->pool->changed.Fire();
    ReconcileWaitingLocked();
    CheckLocked();
  }

  // Runs once for every published instance and blocks until its process exits. If a sweep, a close
  // or an earlier look has claimed the instance by then, this task leaves the cleanup to them.
  void WatchInstance(const std::shared_ptr<Instance>& inst) {
    (void)inst->connection->WaitExited(base::Context::Background());
    bool claimed;
    {
      std::lock_guard<PoolMutex> lock(mu);
      claimed = BeginInstanceCloseLocked(inst, plugin::ErrInstanceExited);
      if (claimed) ReconcileWaitingLocked();
      CheckLocked();
    }
    if (claimed) FinishExitedInstance(inst);
  }

  // Ends when the ticker's wait reports the end of sweep_ctx or sweep_stop has fired; Close causes
  // both. The signal at the end is needed, since the closing task waits for sweep_done before
  // anything else.
  void RunIdleSweeper() {
    base::Ticker ticker(kSweepInterval, *clock);
    while (!ticker.Wait(sweep_ctx) && !sweep_stop.IsFired()) {
      SweepIdleInstances(clock->Now());
      if (after_sweep) after_sweep();
    }
    ticker.Stop();
    sweep_done.Fire();
  }

  void SweepIdleInstances(base::Time now) {
    std::vector<std::shared_ptr<Instance>> expired;
    {
      std::lock_guard<PoolMutex> lock(mu);
      // Close has already claimed the instances, so there is nothing left to sweep.
      if (closed) return;
      bool any = false;
      // The |= evaluates its right side every time, so all pools are looked at even after one
      // claim. It runs before the idle check so that a dead process is recorded as exited and not
      // as idle too long.
      for (const auto& [key, p] : pools) any |= MarkExitedInstancesLocked(p);
      for (const auto& [key, p] : pools) {
        for (const auto& inst : p->instances) {
          // An instance expires at the exact moment idle_since + kIdleTimeout. Busy instances are
          // not reclaimed, however long their call takes.
          if (inst->state == InstanceState::kIdle && inst->idle_since + kIdleTimeout <= now &&
              BeginInstanceCloseLocked(inst, ErrInstanceIdleTimeout)) {
            expired.push_back(inst);
          }
        }
      }
      if (any || !expired.empty()) ReconcileWaitingLocked();
      CheckLocked();
    }
    auto self = shared_from_this();
    // Started after the lock is released. The instances are already marked closing, so nobody else
    // picks them up in between.
    for (auto& inst : expired) Go([self, inst] { self->ShutdownInstance(inst); });
  }

  // --- starts ---

  std::shared_ptr<Start> NewStartLocked(const std::shared_ptr<Pool>& pool, const base::Context& parent,
                                        std::optional<base::Time> deadline,
                                        std::shared_ptr<InstanceReservation> reservation) {
    // The start is listed at once and so holds its slot before any task runs. The caller passes it
    // to LaunchStarts after unlocking, or it would stay in the pool for good.
    auto s = std::make_shared<Start>();
    s->pool = pool;
    std::tie(s->ctx, s->cancel) = base::WithCancelCause(parent);
    s->deadline = deadline;
    s->reservation = std::move(reservation);
    pool->starts.push_back(s);
    return s;
  }

  // Decides the outcome of a failed start before its cleanup. An accepted cancellation is joined
  // in front of err; otherwise the context's cause is, unless err already contains it, and the
  // owner's error goes before both. A backend error E after a timeout T is thus recorded as T
  // joined with E.
  base::Error MarkStartFailureLocked(const std::shared_ptr<Start>& s, const base::Error& err) {
    base::Error recorded = err;
    if (OwnerCancelAcceptedLocked(*s)) {
      recorded = base::Join({ErrCallCanceled, err});
    } else {
      base::Error cause = s->ctx.Done() ? s->ctx.Cause() : base::Error();
      if (cause && !base::Is(err, cause)) recorded = base::Join({cause, err});
      if (base::Error owner_err = OwnerCallContextErrorLocked(*s)) recorded = base::Join({owner_err, recorded});
    }
    // Only the first failure counts. A second call changes neither the error nor the statistics
    // and returns what was recorded first.
    if (!s->outcome_at) {
      s->outcome_at = clock->Now();
      s->err = recorded;
      stats.StartFailures++;
    }
    if (s->phase == StartPhase::kActive) {
      // Waiters can stop counting on this start now, but its slot stays taken until the cleanup is
      // done.
      s->phase = StartPhase::kCleaning;
      s->pool->changed.Fire();
    }
    return s->err;
  }

  base::Error MarkStartFailure(const std::shared_ptr<Start>& s, const base::Error& err) {
    std::lock_guard<PoolMutex> lock(mu);
    base::Error e = MarkStartFailureLocked(s, err);
    ReconcileWaitingLocked();
    CheckLocked();
    return e;
  }

  // The last step of a failed start, after its connection and reservation are finished. It needs a
  // recorded outcome, because s->err goes to the owner call. A poisoned start leaves a poisoned
  // slot in place of its own.
  void CompleteStartFailure(const std::shared_ptr<Start>& s, bool poisoned) {
    std::lock_guard<PoolMutex> lock(mu);
    if (!s->outcome_at && violation.empty()) violation = "requestpool: completed start cleanup without a logical outcome";
    auto& list = s->pool->starts;
    auto it = std::find(list.begin(), list.end(), s);
    if (it == list.end()) {
      if (violation.empty()) violation = fmt::format("requestpool: start {} is not registered", fmt::ptr(s.get()));
    } else {
      list.erase(it);
    }
    s->phase = StartPhase::kCompleted;
    s->completed = true;
    if (poisoned) {
      s->pool->poisoned++;
      stats.PoisonEvents++;
      RecordCloseErrorLocked(CleanupBarrier());
    }
    // The owner's outcome is set before done fires, so whoever waits for the start finds the call
    // completed.
    if (s->owner) CompleteCallLocked(s->owner, s->err, {});
    s->done.Fire();
    DropPoolIfEmptyLocked(s->pool);
    s->pool->changed.Fire();
    ReconcileWaitingLocked();
    CheckLocked();
  }

  // Ends a connection that did not become an instance. The cleanup error is joined to the original
  // one, so the caller can look for the barrier error in the result.
  static base::Error CleanupUncommitted(const std::shared_ptr<Connection>& c, const base::Error& err) {
    c->Abort(err);
    return base::Join({err, c->Wait(base::Context::Background())});
  }

  // Turns a backend result into an instance within one locked section, or records the failure and
  // returns it. Every check that can reject comes before the first change to the pool. After an
  // error the caller still has to clean up the connection, the reservation and the permit.
  base::Error PublishStart(const std::shared_ptr<Start>& s, const StartResult& result,
                           const std::shared_ptr<StartPermit>& permit) {
    std::lock_guard<PoolMutex> lock(mu);
    auto reject = [&](const base::Error& err) {
      base::Error e = MarkStartFailureLocked(s, err);
      ReconcileWaitingLocked();
      CheckLocked();
      return e;
    };
    // The start context's cause, unless the only problem is an owner call
    // that gave up after the backend had returned.
    auto publication_err = [&]() -> base::Error {
      if (!s->ctx.Done()) return {};
      if (s->owner_ready && OwnerCallContextErrorLocked(*s)) return {};
      return s->ctx.Cause();
    };
    if (OwnerCancelAcceptedLocked(*s)) return reject(ErrCallCanceled);
    if (closed) return reject(ErrManagerClosed);
    if (base::Error err = publication_err()) return reject(err);
    auto pool = s->pool;
    if (LookupLocked(pool->key) != pool || std::find(pool->starts.begin(), pool->starts.end(), s) == pool->starts.end()) {
      return reject(kErrLostPool);
    }
    // Checked only now because another start may have set the pool's profile while this backend
    // call was running.
    if (base::Error err = ValidateProfileLocked(*pool, result.profile)) return reject(err);
    // Drawn and entered into the map under one lock, so two starts cannot take the same id. The
    // empty string makes the loop run at least once.
    std::string id;
    while (id.empty() || retired_ids.count(id) || instances.count(id)) id = generate_id();
    // Looked at again, since the context may have ended while the id was being made.
    if (base::Error err = publication_err()) return reject(err);
    base::Time now = clock->Now();
    if (s->deadline && now >= *s->deadline) return reject(ErrStartupTimeout);
    if (result.connection->HasExited()) return reject(ErrProcessExitedDuringStart);
    // The first instance fixes the profile that later ones must equal.
    if (!pool->profile.present()) pool->profile = result.profile;
    auto inst = std::make_shared<Instance>();
    inst->pool = pool;
    inst->id = id;
    inst->connection = result.connection;
    inst->exited = &result.connection->process()->Exited();  // initialized: checked by RunStart
    inst->reservation = s->reservation;
    inst->ready_at = inst->idle_since = now;
    // Set when the owner gave up after the backend had returned. The instance is then published
    // idle for others, and the owner is completed with this error further down.
    base::Error owner_err = s->owner ? OwnerCallContextErrorLocked(*s) : base::Error();
    if (s->owner && !owner_err) {
      // Busy from the start, so neither a waiting call nor the sweeper can take it before its
      // owner uses it.
      inst->state = InstanceState::kBusy;
      inst->active = s->owner;
      s->owner->instance = inst;
      s->owner->phase = CallPhase::kAssigned;
      s->owner->created = true;
    }
    auto self = shared_from_this();
    // The watcher needs mu to claim the instance, so it cannot do so before the instance is
    // registered below.
    Go([self, inst] { self->WatchInstance(inst); });
    // The start leaves the pool and the instance enters it under the same lock, so the number of
    // slots stays the same.
    pool->starts.erase(std::find(pool->starts.begin(), pool->starts.end(), s));
    pool->instances.push_back(inst);
    instances[id] = inst;
    s->instance = inst;
    stats.StartSuccesses++;
    // On success the permit ends here and the reservation goes on with the instance. On failure
    // RunStart releases both.
    permit->Release();
    s->phase = StartPhase::kCompleted;
    s->completed = true;
    // The same reading that was compared with the deadline, so ProjectTimeoutsLocked judges this
    // start by the time that let it pass.
    s->outcome_at = now;
    if (owner_err) CompleteCallLocked(s->owner, owner_err, {});
    s->done.Fire();
    pool->changed.Fire();
    // A busy instance cannot help the queue, so waiting calls are looked at only when this one is
    // free.
    if (inst->state == InstanceState::kIdle) ReconcileWaitingLocked();
    CheckLocked();
    return {};
  }

  // The whole life of a start: wait for a permit, run the backend, publish, then run the owner's
  // call if there is one. Each way out completes the start, which callers waiting on done rely on.
  void RunStart(const std::shared_ptr<Start>& s) {
    auto permit = s->reservation->AcquireStart(s->ctx);
    // A missing permit without an error is treated as a failure too. No process exists yet, so the
    // reservation is finished without an error and no slot is poisoned.
    if (!permit.ok() || !*permit) {
      MarkStartFailure(s, permit.ok() ? ErrInvalidStartResult : permit.error());
      s->reservation->Finish({});
      CompleteStartFailure(s, false);
      return;
    }
    // The wait for the permit may have used up the time, so context and deadline are checked
    // before a process is started.
    if (base::Error cause = WaitCause(s->ctx, s->deadline, clock->Now())) {
      MarkStartFailure(s, cause);
      (*permit)->Release();
      s->reservation->Finish({});
      CompleteStartFailure(s, false);
      return;
    }
    // Named, not a structured binding: the cleanup lambda below refers to
    // them, which clang before 16 refuses for bindings.
    std::pair<StartResult, base::Error> started = backend->Start(s->ctx, s->pool->launch);
    StartResult& result = started.first;
    base::Error& err = started.second;
    // A success with an incomplete result becomes an error. If it still carries a connection, fail
    // closes it.
    if (!err && !(result.connection && result.connection->Initialized() && result.profile.present() &&
                  result.profile.EncodedBytes() > 0)) {
      err = ErrInvalidStartResult;
    }
    if (s->owner) {
      std::lock_guard<PoolMutex> lock(mu);
      // Noted right after the backend returns, so that PublishStart can tell an owner that gave up
      // later from one that was gone already.
      s->owner_ready = !OwnerCallContextErrorLocked(*s);
    }
    // The order matters: the connection is cleaned up first, then reservation and permit are given
    // back, and only then does CompleteStartFailure free the slot and wake waiting calls, which
    // may want all three at once.
    auto fail = [&](const base::Error& recorded) {
      base::Error res = recorded;
      if (result.connection) res = CleanupUncommitted(result.connection, recorded);
      s->reservation->Finish(res);
      (*permit)->Release();
      CompleteStartFailure(s, base::Is(res, CleanupBarrier()));
    };
    if (err) return fail(MarkStartFailure(s, err));
    if (base::Error pub = PublishStart(s, result, *permit)) return fail(pub);
    // The owner's call runs on this same task, after PublishStart has released mu.
    if (s->owner) ExecuteAssignedCall(s->owner);
  }

  // Call it without mu, after the starts were registered. Each task holds the manager state and
  // its start, so the list passed in may go away.
  void LaunchStarts(const std::vector<std::shared_ptr<Start>>& starts) {
    auto self = shared_from_this();
    for (const auto& s : starts) Go([self, s] { self->RunStart(s); });
  }

  // --- calls (calls.cpp) ---

  base::Error CallContextError(const Call::State& c) const;
  // launch: the target's, for a call by launch (its kind is kPool).
  base::Result<std::shared_ptr<Start>> AdmitCallLocked(const std::shared_ptr<Call::State>& c, BusyPolicy policy,
                                                       const StdioLaunch* launch);
  base::Error QueueCallLocked(const std::shared_ptr<Call::State>& c);
  base::Result<std::shared_ptr<Start>> StartCallInstanceLocked(const std::shared_ptr<Call::State>& c,
                                                               const StdioLaunch& launch);
  // Without start_task the caller starts the execution task
  // (StartExecutionTask) once it has released mu.
  void AssignCallLocked(const std::shared_ptr<Call::State>& c, const std::shared_ptr<Instance>& inst,
                        bool start_task = true);
  void StartExecutionTask(const std::shared_ptr<Call::State>& c);
  // Starts the execution task of a call whose execution has begun nowhere
  // and was left for its caller (run_in_await); nothing otherwise. Takes
  // no lock, so it may run under mu.
  void StartQueuedExecution(const std::shared_ptr<Call::State>& c);
  void ReconcileWaitingLocked();
  // Without signal the caller calls SignalCompletedCall once it has
  // released mu.
  void CompleteCallLocked(const std::shared_ptr<Call::State>& c, base::Error err, CallResult result,
                          bool signal = true);
  // Fires the call's done and ends its context and deadline.
  void SignalCompletedCall(const std::shared_ptr<Call::State>& c);
  void RemoveWaitingCallLocked(const std::shared_ptr<Call::State>& c);
  void CancelWaitingCall(const std::shared_ptr<Call::State>& c);
  void MarkInstanceIdleLocked(const std::shared_ptr<Instance>& inst);
  static std::shared_ptr<Instance> MostRecentlyIdleInstance(const std::shared_ptr<Pool>& pool);
  static bool PoolHasCallCandidate(const std::shared_ptr<Pool>& pool);
  bool ClaimExitedInstancesLocked(const std::shared_ptr<Pool>& pool);
  // The owner call's context error when the start's context carries it.
  base::Error OwnerCallContextErrorLocked(const Start& s) const;
  bool OwnerCancelAcceptedLocked(const Start& s) const;

  void ExecuteAssignedCall(const std::shared_ptr<Call::State>& c);
  // The execution from the end of the dispatch: the wait for the outcome,
  // the watch and the finish.
  void ContinueExecution(const std::shared_ptr<Call::State>& c, const std::shared_ptr<ToolCall>& op,
                         const base::Context& outcome_wait, const base::CancelCauseFunc& outcome_wait_cancel);
  // Runs the call's execution task on this thread when it has not begun
  // elsewhere; for a caller of Await that waits for the outcome anyway.
  void ExecuteQueuedCallHere(const std::shared_ptr<Call::State>& c);
  void PublishCallOperation(const std::shared_ptr<Call::State>& c, std::shared_ptr<ToolCall> op);
  void FinishUndispatchedCall(const std::shared_ptr<Call::State>& c, base::Error err);
  void FinishInterruptedCall(const std::shared_ptr<Call::State>& c, const std::shared_ptr<ToolCall>& op,
                             base::Error timeout_err);
  void FinishSettledCall(const std::shared_ptr<Call::State>& c, const std::shared_ptr<ToolCall>& op,
                         base::Result<mcp::sdk::CallToolResult> outcome);
  void FinishPostWriteTimeout(const std::shared_ptr<Call::State>& c, const std::shared_ptr<ToolCall>& op,
                              base::Error err);
  void FinishExecutedCall(const std::shared_ptr<Call::State>& c, std::optional<mcp::sdk::CallToolResult> result,
                          base::Error call_err, bool reusable, bool cancel_drained);
  base::Error CloseCallInstance(const std::shared_ptr<Call::State>& c, base::Error cause);

  bool TryCancelCall(const std::shared_ptr<Call::State>& c, std::string reason);
  void AcceptCancellationLocked(const std::shared_ptr<Call::State>& c, std::shared_ptr<CancellationSender> sender);
  void RejectCancellationLocked(const std::shared_ptr<Call::State>& c);
  void ClaimPublishedCancellationLocked(const std::shared_ptr<Call::State>& c);
  std::shared_ptr<CallCancellation> AcceptedCallCancellation(const std::shared_ptr<Call::State>& c) const;
  void FinishCanceledCall(const std::shared_ptr<Call::State>& c, const std::shared_ptr<ToolCall>& op,
                          const std::shared_ptr<CallCancellation>& request);
  void FinishCanceledTerminal(const std::shared_ptr<Call::State>& c, const std::shared_ptr<ToolCall>& op,
                              base::Error cause);

  // --- Ensure ---

  struct Attempt {
    std::shared_ptr<Start> start;
    base::Error err;
  };

  // Builds the answer of Ensure from the current records. It lists every usable instance of the
  // pool, which can be more than were asked for, and adds at most one error per attempt.
  EnsureResult SnapshotLocked(const std::shared_ptr<Pool>& pool, const std::vector<std::shared_ptr<Start>>& own,
                              const std::vector<Attempt>& attempts,
                              const std::set<std::shared_ptr<Start>>& timeouts) const {
    EnsureResult r;
    // Without a pool there are no instances or profile to report, only the errors of the attempts.
    if (!pool) {
      for (const auto& a : attempts) {
        if (!a.start) r.Errors.push_back(a.err);
        else if (timeouts.count(a.start)) r.Errors.push_back(ErrStartupTimeout);
        else if (a.start->err) r.Errors.push_back(a.start->err);
      }
      return r;
    }
    r.Profile = pool->profile;
    for (const auto& inst : pool->instances) {
      if (inst->state != InstanceState::kIdle && inst->state != InstanceState::kBusy) continue;
      // Marks instances that came from the caller's own starts. One that came from an attached
      // start counts as existing.
      bool created = std::any_of(own.begin(), own.end(), [&](const auto& s) { return s->instance == inst; });
      r.Instances.push_back({inst->id, created});
    }
    // The first case that fits decides. A projected timeout comes before the start's recorded
    // error, which for a canceled start would only describe the cancellation.
    for (const auto& a : attempts) {
      if (!a.start) {
        r.Errors.push_back(a.err);
      } else if (timeouts.count(a.start)) {
        r.Errors.push_back(ErrStartupTimeout);
      } else if (a.start->err) {
        r.Errors.push_back(a.start->err);
      } else if (a.start->completed && a.start->instance &&
                 (a.start->instance->state == InstanceState::kClosing ||
                  a.start->instance->state == InstanceState::kRemoved)) {
        // The start succeeded but its instance was closed before this snapshot, so the reason for
        // closing is reported in place of the instance.
        r.Errors.push_back(a.start->instance->terminal_cause);
      }
    }
    return r;
  }

  // Applies the timeout projection at the deadline.
  void ProjectTimeoutsLocked(const std::shared_ptr<Pool>& pool, int count, const std::vector<std::shared_ptr<Start>>& own,
                             std::vector<Attempt>& attempts, std::set<std::shared_ptr<Start>>& timeouts,
                             base::Time deadline) const {
    // Only an outcome strictly before the deadline counts: with a deadline of 100, one at 99 is
    // settled and one at 100 is not.
    auto settled = [&](const std::shared_ptr<Start>& s) { return s->outcome_at && *s->outcome_at < deadline; };
    for (const auto& s : own) {
      // Own starts that were late are timeouts in either case below, even when others filled the
      // pool.
      if (!settled(s)) timeouts.insert(s);
    }
    int ready = 0;
    if (pool) {
      for (const auto& i : pool->instances) {
        // Uses the same strict comparison, so an instance that became ready at the deadline itself
        // does not count.
        if ((i->state == InstanceState::kIdle || i->state == InstanceState::kBusy) && i->ready_at < deadline) ready++;
      }
    }
    auto is_own = [&](const std::shared_ptr<Start>& s) { return std::find(own.begin(), own.end(), s) != own.end(); };
    // With count 3 and two ready instances the request fell short, so late attached starts are
    // reported as timeouts as well.
    if (ready < count) {
      for (const auto& a : attempts) {
        if (a.start && !settled(a.start)) timeouts.insert(a.start);
      }
    } else {
      // Enough instances were ready without them, so late attached starts are dropped from the
      // attempts and cause no error. Own starts stay, as do refused reservations, which have no
      // start.
      std::erase_if(attempts, [&](const Attempt& a) { return a.start && !is_own(a.start) && !settled(a.start); });
    }
  }
};

}  // namespace orveldaemon::plugin::requestpool
