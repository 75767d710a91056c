#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>

#include "base/crypto.h"
#include "base/sentinel.h"
#include "orvel-daemon/internal/plugin/requestpool/requestpool.h"

namespace orveldaemon::plugin::requestpool {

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

namespace {

const base::Error kErrUninitialized = base::NewSentinel("plugin request pool: manager is nil or uninitialized");
const base::Error kErrLostPool = base::NewSentinel("plugin request pool: start lost pool ownership");

void LogPanic(const base::PanicInfo&) { std::fputs("requestpool: task crashed\n", stderr); }
void Go(std::function<void()> fn) { base::GoRecovering(std::move(fn), LogPanic); }

std::string RandomInstanceID() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  auto bytes = base::RandomBytes(26);
  if (!bytes.ok()) return {};
  std::string id;
  for (unsigned char b : *bytes) id += kAlphabet[b % 32];
  return id;
}

const base::Error& CleanupBarrier() { return mcp::stdioclient::ErrCleanupBarrierFailed; }

enum class StartPhase : uint8_t { kActive = 0, kCleaning = 1, kCompleted = 2 };
enum class InstanceState : uint8_t { kIdle = 0, kBusy = 1, kClosing = 2, kRemoved = 3 };

struct PoolKey {
  std::string root, data, server;
  std::array<uint8_t, 32> fingerprint{};
  auto operator<=>(const PoolKey&) const = default;
};

struct Pool;
struct Instance;

struct Start {
  std::shared_ptr<Pool> pool;
  base::Context ctx = base::Context::Background();
  base::CancelCauseFunc cancel;
  std::optional<base::Time> deadline;
  std::shared_ptr<InstanceReservation> reservation;
  base::OneShot done;
  StartPhase phase = StartPhase::kActive;
  bool completed = false;
  std::optional<base::Time> outcome_at;
  std::shared_ptr<Instance> instance;
  base::Error err;
};

struct Instance {
  std::shared_ptr<Pool> pool;
  std::string id;
  std::shared_ptr<Connection> connection;
  std::shared_ptr<InstanceReservation> reservation;
  InstanceState state = InstanceState::kIdle;
  base::Time ready_at{}, idle_since{};
  base::Error terminal_cause, cleanup_err;
  base::OneShot done;
};

struct Pool {
  PoolKey key;
  StdioLaunch launch;
  mcp::profile::Profile profile;
  std::vector<std::shared_ptr<Start>> starts;
  std::vector<std::shared_ptr<Instance>> instances;
  int poisoned = 0;
  base::ChangeSignal changed;

  bool Empty() const { return starts.empty() && instances.empty() && poisoned == 0; }
  int Usable() const {
    return static_cast<int>(std::count_if(instances.begin(), instances.end(), [](const auto& i) {
      return i->state == InstanceState::kIdle || i->state == InstanceState::kBusy;
    }));
  }
};

base::Result<PoolKey> PoolKeyForLaunch(const StdioLaunch& launch) {
  auto plan = launch.ProcessPlan();
  if (!plan.ok()) return plan.error();
  return PoolKey{launch.PluginRoot(), launch.PluginData(), launch.ServerName(), launch.Fingerprint()};
}

base::Result<std::shared_ptr<Pool>> NewPool(const StdioLaunch& launch) {
  auto key = PoolKeyForLaunch(launch);
  if (!key.ok()) return key.error();
  auto p = std::make_shared<Pool>();
  p->key = *key;
  p->launch = launch;
  return p;
}

// A deadline-limited child of ctx ending with ErrStartupTimeout.
struct StartupContext {
  base::Context ctx = base::Context::Background();
  base::CancelCauseFunc cancel;
  std::shared_ptr<base::Timer> timer;
  ~StartupContext() {
    if (timer) timer->Stop();
    if (cancel) cancel(base::Canceled);
  }
};
std::unique_ptr<StartupContext> NewStartupContext(const base::Context& parent, base::Time deadline, base::Clock& clock) {
  auto s = std::make_unique<StartupContext>();
  std::tie(s->ctx, s->cancel) = base::WithCancelCause(parent);
  auto cancel = s->cancel;
  base::Duration left = deadline - clock.Now();
  if (left <= base::Duration::zero()) {
    cancel(ErrStartupTimeout);
  } else {
    s->timer = clock.AfterFunc(left, [cancel] { cancel(ErrStartupTimeout); });
  }
  return s;
}

base::Error WaitCause(const base::Context& ctx, const std::optional<base::Time>& deadline, base::Time observed) {
  if (ctx.Done()) return ctx.Cause();
  if (deadline && observed >= *deadline) return ErrStartupTimeout;
  return {};
}

}  // namespace

struct Manager::Impl : std::enable_shared_from_this<Manager::Impl> {
  std::shared_ptr<Backend> backend;
  std::shared_ptr<InstanceQuota> quota;
  base::Duration close_timeout{};
  base::Clock* clock = nullptr;
  std::function<std::string()> generate_id;
  int max_instances = kMaxInstances;
  int64_t max_profile_bytes = kMaxProfileBytes;
  bool check_invariants = false;
  std::function<void()> after_sweep;

  mutable std::mutex mu;
  bool closed = false;
  std::map<PoolKey, std::shared_ptr<Pool>> pools;
  std::map<std::string, std::shared_ptr<Instance>> instances;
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
    if (listed != instances.size()) violation = "the instance map holds instances of no pool";
  }

  int SlotsLocked() const {
    int n = 0;
    for (const auto& [key, p] : pools) n += static_cast<int>(p->starts.size() + p->instances.size()) + p->poisoned;
    return n;
  }

  int64_t ProfileBytesLocked() const {
    int64_t n = 0;
    for (const auto& [key, p] : pools) n += static_cast<int64_t>(p->profile.EncodedBytes());
    return n;
  }

  base::Result<std::shared_ptr<InstanceReservation>> ReserveInstanceLocked(const std::string& root) {
    if (SlotsLocked() >= max_instances) return ErrInstanceCapacity;
    auto r = quota->Reserve(root);
    if (!r.ok()) {
      if (base::Is(r.error(), plugin::ErrTooManyInstances)) return base::Join({ErrResourceExhausted, r.error()});
      return r.error();
    }
    if (!*r) return base::Errorf("{}: quota returned no reservation", ErrResourceExhausted);
    return r;
  }

  base::Error ValidateProfileLocked(const Pool& pool, const mcp::profile::Profile& candidate) const {
    if (!candidate.present()) return base::Errorf("{}: candidate is nil", mcp::profile::ErrIncompatible);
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
    if (it != pools.end() && it->second == pool) pools.erase(it);
    pool->profile = {};
  }

  bool BeginInstanceCloseLocked(const std::shared_ptr<Instance>& inst, const base::Error& cause) {
    if (inst->state == InstanceState::kClosing || inst->state == InstanceState::kRemoved) return false;
    inst->state = InstanceState::kClosing;
    inst->terminal_cause = cause;
    if (cause == ErrInstanceIdleTimeout) stats.IdleGCReclaimed++;
    inst->pool->changed.Fire();
    return true;
  }

  bool MarkExitedInstancesLocked(const std::shared_ptr<Pool>& pool) {
    if (!pool) return false;
    bool any = false;
    for (const auto& inst : pool->instances) {
      if ((inst->state == InstanceState::kIdle || inst->state == InstanceState::kBusy) &&
          inst->connection->HasExited() && BeginInstanceCloseLocked(inst, plugin::ErrInstanceExited)) {
        any = true;
        auto self = shared_from_this();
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
    FinishInstanceClose(inst, inst->connection->Wait(base::Context::Background()));
  }

  void ShutdownInstance(const std::shared_ptr<Instance>& inst) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), close_timeout, *clock);
    base::Error err = inst->connection->Close(ctx);
    cancel();
    FinishInstanceClose(inst, err);
  }

  void FinishInstanceClose(const std::shared_ptr<Instance>& inst, base::Error cleanup_err) {
    inst->reservation->Finish(cleanup_err);
    std::lock_guard<std::mutex> lock(mu);
    if (inst->state != InstanceState::kClosing) {
      if (violation.empty()) violation = "requestpool: completed cleanup for an instance not closing";
      return;
    }
    inst->state = InstanceState::kRemoved;
    inst->cleanup_err = cleanup_err;
    instances.erase(inst->id);
    auto& list = inst->pool->instances;
    list.erase(std::remove(list.begin(), list.end(), inst), list.end());
    if (base::Is(cleanup_err, CleanupBarrier())) {
      inst->pool->poisoned++;
      stats.PoisonEvents++;
      retired_ids.insert(inst->id);
    }
    RecordCloseErrorLocked(cleanup_err);
    inst->done.Fire();
    DropPoolIfEmptyLocked(inst->pool);
    inst->pool->changed.Fire();
    CheckLocked();
  }

  void WatchInstance(const std::shared_ptr<Instance>& inst) {
    (void)inst->connection->WaitExited(base::Context::Background());
    bool claimed;
    {
      std::lock_guard<std::mutex> lock(mu);
      claimed = BeginInstanceCloseLocked(inst, plugin::ErrInstanceExited);
      CheckLocked();
    }
    if (claimed) FinishExitedInstance(inst);
  }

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
      std::lock_guard<std::mutex> lock(mu);
      if (closed) return;
      for (const auto& [key, p] : pools) MarkExitedInstancesLocked(p);
      for (const auto& [key, p] : pools) {
        for (const auto& inst : p->instances) {
          if (inst->state == InstanceState::kIdle && inst->idle_since + kIdleTimeout <= now &&
              BeginInstanceCloseLocked(inst, ErrInstanceIdleTimeout)) {
            expired.push_back(inst);
          }
        }
      }
      CheckLocked();
    }
    auto self = shared_from_this();
    for (auto& inst : expired) Go([self, inst] { self->ShutdownInstance(inst); });
  }

  // --- starts ---

  std::shared_ptr<Start> NewStartLocked(const std::shared_ptr<Pool>& pool, const base::Context& parent,
                                        std::optional<base::Time> deadline,
                                        std::shared_ptr<InstanceReservation> reservation) {
    auto s = std::make_shared<Start>();
    s->pool = pool;
    std::tie(s->ctx, s->cancel) = base::WithCancelCause(parent);
    s->deadline = deadline;
    s->reservation = std::move(reservation);
    pool->starts.push_back(s);
    return s;
  }

  base::Error MarkStartFailureLocked(const std::shared_ptr<Start>& s, const base::Error& err) {
    base::Error recorded = err;
    base::Error cause = s->ctx.Done() ? s->ctx.Cause() : base::Error();
    if (cause && !base::Is(err, cause)) recorded = base::Join({cause, err});
    if (!s->outcome_at) {
      s->outcome_at = clock->Now();
      s->err = recorded;
      stats.StartFailures++;
    }
    if (s->phase == StartPhase::kActive) {
      s->phase = StartPhase::kCleaning;
      s->pool->changed.Fire();
    }
    return s->err;
  }

  base::Error MarkStartFailure(const std::shared_ptr<Start>& s, const base::Error& err) {
    std::lock_guard<std::mutex> lock(mu);
    base::Error e = MarkStartFailureLocked(s, err);
    CheckLocked();
    return e;
  }

  void CompleteStartFailure(const std::shared_ptr<Start>& s, bool poisoned) {
    std::lock_guard<std::mutex> lock(mu);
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
    s->done.Fire();
    DropPoolIfEmptyLocked(s->pool);
    s->pool->changed.Fire();
    CheckLocked();
  }

  static base::Error CleanupUncommitted(const std::shared_ptr<Connection>& c, const base::Error& err) {
    c->Abort(err);
    return base::Join({err, c->Wait(base::Context::Background())});
  }

  base::Error PublishStart(const std::shared_ptr<Start>& s, const StartResult& result,
                           const std::shared_ptr<StartPermit>& permit) {
    std::lock_guard<std::mutex> lock(mu);
    auto reject = [&](const base::Error& err) {
      base::Error e = MarkStartFailureLocked(s, err);
      CheckLocked();
      return e;
    };
    if (closed) return reject(ErrManagerClosed);
    if (s->ctx.Done()) return reject(s->ctx.Cause());
    auto pool = s->pool;
    if (LookupLocked(pool->key) != pool || std::find(pool->starts.begin(), pool->starts.end(), s) == pool->starts.end()) {
      return reject(kErrLostPool);
    }
    if (base::Error err = ValidateProfileLocked(*pool, result.profile)) return reject(err);
    std::string id;
    while (id.empty() || retired_ids.count(id) || instances.count(id)) id = generate_id();
    base::Time now = clock->Now();
    if (s->deadline && now >= *s->deadline) return reject(ErrStartupTimeout);
    if (result.connection->HasExited()) return reject(ErrProcessExitedDuringStart);
    if (!pool->profile.present()) pool->profile = result.profile;
    auto inst = std::make_shared<Instance>();
    inst->pool = pool;
    inst->id = id;
    inst->connection = result.connection;
    inst->reservation = s->reservation;
    inst->ready_at = inst->idle_since = now;
    auto self = shared_from_this();
    Go([self, inst] { self->WatchInstance(inst); });
    pool->starts.erase(std::find(pool->starts.begin(), pool->starts.end(), s));
    pool->instances.push_back(inst);
    instances[id] = inst;
    s->instance = inst;
    stats.StartSuccesses++;
    permit->Release();
    s->phase = StartPhase::kCompleted;
    s->completed = true;
    s->outcome_at = now;
    s->done.Fire();
    pool->changed.Fire();
    CheckLocked();
    return {};
  }

  void RunStart(const std::shared_ptr<Start>& s) {
    auto permit = s->reservation->AcquireStart(s->ctx);
    if (!permit.ok() || !*permit) {
      MarkStartFailure(s, permit.ok() ? ErrInvalidStartResult : permit.error());
      s->reservation->Finish({});
      CompleteStartFailure(s, false);
      return;
    }
    if (base::Error cause = WaitCause(s->ctx, s->deadline, clock->Now())) {
      MarkStartFailure(s, cause);
      (*permit)->Release();
      s->reservation->Finish({});
      CompleteStartFailure(s, false);
      return;
    }
    auto [result, err] = backend->Start(s->ctx, s->pool->launch);
    if (!err && !(result.connection && result.connection->Initialized() && result.profile.present() &&
                  result.profile.EncodedBytes() > 0)) {
      err = ErrInvalidStartResult;
    }
    auto fail = [&](const base::Error& recorded) {
      base::Error res = recorded;
      if (result.connection) res = CleanupUncommitted(result.connection, recorded);
      s->reservation->Finish(res);
      (*permit)->Release();
      CompleteStartFailure(s, base::Is(res, CleanupBarrier()));
    };
    if (err) return fail(MarkStartFailure(s, err));
    if (base::Error pub = PublishStart(s, result, *permit)) fail(pub);
  }

  void LaunchStarts(const std::vector<std::shared_ptr<Start>>& starts) {
    auto self = shared_from_this();
    for (const auto& s : starts) Go([self, s] { self->RunStart(s); });
  }

  // --- Ensure ---

  struct Attempt {
    std::shared_ptr<Start> start;
    base::Error err;
  };

  EnsureResult SnapshotLocked(const std::shared_ptr<Pool>& pool, const std::vector<std::shared_ptr<Start>>& own,
                              const std::vector<Attempt>& attempts,
                              const std::set<std::shared_ptr<Start>>& timeouts) const {
    EnsureResult r;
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
      bool created = std::any_of(own.begin(), own.end(), [&](const auto& s) { return s->instance == inst; });
      r.Instances.push_back({inst->id, created});
    }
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
        r.Errors.push_back(a.start->instance->terminal_cause);
      }
    }
    return r;
  }

  // Applies the timeout projection at the deadline.
  void ProjectTimeoutsLocked(const std::shared_ptr<Pool>& pool, int count, const std::vector<std::shared_ptr<Start>>& own,
                             std::vector<Attempt>& attempts, std::set<std::shared_ptr<Start>>& timeouts,
                             base::Time deadline) const {
    auto settled = [&](const std::shared_ptr<Start>& s) { return s->outcome_at && *s->outcome_at < deadline; };
    for (const auto& s : own) {
      if (!settled(s)) timeouts.insert(s);
    }
    int ready = 0;
    if (pool) {
      for (const auto& i : pool->instances) {
        if ((i->state == InstanceState::kIdle || i->state == InstanceState::kBusy) && i->ready_at < deadline) ready++;
      }
    }
    auto is_own = [&](const std::shared_ptr<Start>& s) { return std::find(own.begin(), own.end(), s) != own.end(); };
    if (ready < count) {
      for (const auto& a : attempts) {
        if (a.start && !settled(a.start)) timeouts.insert(a.start);
      }
    } else {
      std::erase_if(attempts, [&](const Attempt& a) { return a.start && !is_own(a.start) && !settled(a.start); });
    }
  }
};

base::Result<std::shared_ptr<Manager>> Manager::New(ManagerOptions o) {
  if (!o.backend) return base::NewError("plugin request pool: backend is required");
  if (!o.quota) return base::NewError("plugin request pool: shared quota is required");
  if (o.close_timeout < base::Duration::zero()) {
    return base::NewError("plugin request pool: close timeout must not be negative");
  }
  auto impl = std::make_shared<Impl>();
  impl->backend = std::move(o.backend);
  impl->quota = std::move(o.quota);
  impl->close_timeout = o.close_timeout == base::Duration::zero() ? kDefaultCloseTimeout : o.close_timeout;
  impl->clock = o.clock ? o.clock : &base::SystemClock();
  impl->generate_id = o.generate_id ? std::move(o.generate_id) : RandomInstanceID;
  if (o.max_profile_bytes > 0) impl->max_profile_bytes = o.max_profile_bytes;
  impl->check_invariants = o.check_invariants;
  impl->after_sweep = std::move(o.after_sweep);
  std::tie(impl->sweep_ctx, impl->sweep_cancel) = base::WithCancel(base::Context::Background());
  Go([impl] { impl->RunIdleSweeper(); });
  return std::shared_ptr<Manager>(new Manager(impl));
}

Manager::~Manager() {
  if (impl_) (void)Close(base::Context::Background());
}

std::string Manager::InvariantViolation() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->violation;
}

base::Error Manager::Close(const base::Context& ctx) {
  if (!impl_) return kErrUninitialized;
  Impl& m = *impl_;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    if (!m.closed) {
      m.closed = true;
      m.sweep_stop.Fire();
      m.sweep_cancel();
      std::vector<base::OneShot> start_done, inst_done;
      std::vector<std::shared_ptr<Instance>> claimed;
      for (const auto& [key, p] : m.pools) {
        for (const auto& s : p->starts) {
          start_done.push_back(s->done);
          s->cancel(ErrManagerClosed);
        }
        for (const auto& i : p->instances) {
          inst_done.push_back(i->done);
          if (m.BeginInstanceCloseLocked(i, ErrManagerClosed)) claimed.push_back(i);
        }
      }
      m.CheckLocked();
      auto self = impl_;
      Go([self, start_done, inst_done, claimed] {
        for (const auto& i : claimed) Go([self, i] { self->ShutdownInstance(i); });
        (void)self->sweep_done.Wait(base::Context::Background());
        for (const auto& s : start_done) (void)s.Wait(base::Context::Background());
        for (const auto& s : inst_done) (void)s.Wait(base::Context::Background());
        std::lock_guard<std::mutex> lock(self->mu);
        self->close_done.Fire();
      });
    }
  }
  if (base::WaitAny(ctx, {m.close_done}) < 0) return ctx.Cause();
  std::lock_guard<std::mutex> lock(m.mu);
  return m.close_err;
}

Stats Manager::GetStats() const {
  if (!impl_) return {};
  std::lock_guard<std::mutex> lock(impl_->mu);
  Stats s = impl_->stats;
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
    std::unique_lock<std::mutex> lock(m.mu);
    pool = m.LookupLocked(*key);
    m.MarkExitedInstancesLocked(pool);
    base::Error initial = WaitCause(startup->ctx, deadline, m.clock->Now());
    if (initial && initial != ErrStartupTimeout) return {m.SnapshotLocked(pool, {}, {}, {}), initial};
    if (m.closed) return {{}, ErrManagerClosed};
    int usable = pool ? pool->Usable() : 0;
    if (usable >= count) return {m.SnapshotLocked(pool, {}, {}, {}), {}};
    if (initial == ErrStartupTimeout) {
      EnsureResult r = m.SnapshotLocked(pool, {}, {}, {});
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
      if (s->phase == StartPhase::kActive && !s->ctx.Done() && (!s->deadline || *s->deadline > now)) {
        attempts.push_back({s, {}});
      }
    }
    for (int i = static_cast<int>(attempts.size()); i < missing; ++i) {
      auto r = m.ReserveInstanceLocked(key->root);
      if (!r.ok()) {
        attempts.push_back({nullptr, r.error()});
        continue;
      }
      auto s = m.NewStartLocked(pool, startup->ctx, deadline, *r);
      own.push_back(s);
      attempts.push_back({s, {}});
    }
    if (!own.empty()) pool->changed.Fire();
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
  auto complete_locked = [&](const std::shared_ptr<Pool>& p) {
    bool own_done = std::all_of(own.begin(), own.end(), [](const auto& s) { return s->completed; });
    bool attached_done = std::all_of(attempts.begin(), attempts.end(),
                                     [](const auto& a) { return !a.start || a.start->completed; });
    return own_done && ((p && p->Usable() >= count) || attached_done);
  };
  EnsureResult result;
  while (true) {
    std::unique_lock<std::mutex> lock(m.mu);
    auto p = m.LookupLocked(*key);
    m.MarkExitedInstancesLocked(p);
    base::Error cause;
    bool done = complete_locked(p);
    if (!done) cause = WaitCause(startup->ctx, deadline, m.clock->Now());
    if (!done && !cause) {
      base::OneShot changed = pool->changed.Current();
      lock.unlock();
      if (base::WaitAny(startup->ctx, {changed}) == 0) continue;
      lock.lock();
      p = m.LookupLocked(*key);
      m.MarkExitedInstancesLocked(p);
      done = complete_locked(p);
      cause = WaitCause(startup->ctx, deadline, m.clock->Now());
    }
    closed_at_outcome = m.closed;
    if (done) {
      if (cause == ErrStartupTimeout) {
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
    for (const auto& s : own) s->cancel(out_err);
    for (const auto& s : own) (void)s->done.Wait(base::Context::Background());
    std::lock_guard<std::mutex> lock(m.mu);
    auto p = m.LookupLocked(*key);
    m.MarkExitedInstancesLocked(p);
    result = m.SnapshotLocked(p, own, attempts, timeouts);
    m.CheckLocked();
  }
  if (out_err == ErrStartupTimeout) out_err = {};
  if (!out_err && closed_at_outcome) out_err = ErrManagerClosed;
  return {result, out_err};
}

base::Result<ProfileSelection> Manager::SelectProfile(const base::Context& ctx, const CallTarget& target,
                                                      const ProfileOptions& options) {
  if (!impl_) return kErrUninitialized;
  Impl& m = *impl_;
  if (!options.StartupDeadline) return base::NewError("plugin request pool: startup deadline is required");
  if (target.InstanceID.empty() == !target.Launch.has_value()) {
    return base::Errorf("{}: exactly one instance ID or launch is required", ErrCallInvalid);
  }
  if (!target.InstanceID.empty()) {
    std::lock_guard<std::mutex> lock(m.mu);
    if (m.closed) return ErrManagerClosed;
    auto it = m.instances.find(target.InstanceID);
    if (it == m.instances.end()) return ErrCallTargetNotFound;
    auto inst = it->second;
    m.MarkExitedInstancesLocked(inst->pool);
    m.CheckLocked();
    if (inst->state == InstanceState::kClosing || inst->state == InstanceState::kRemoved) return ErrCallTargetNotFound;
    return ProfileSelection{inst->pool->profile, inst->id, false};
  }
  auto fresh = NewPool(*target.Launch);
  if (!fresh.ok()) return fresh.error();
  const base::Time deadline = *options.StartupDeadline;
  auto startup = NewStartupContext(ctx, deadline, *m.clock);
  if (startup->ctx.Done()) return startup->ctx.Cause();
  std::shared_ptr<Start> start;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    if (m.closed) return ErrManagerClosed;
    auto pool = m.LookupLocked((*fresh)->key);
    m.MarkExitedInstancesLocked(pool);
    if (pool) {
      std::shared_ptr<Instance> best;
      for (const auto& i : pool->instances) {
        if (i->state == InstanceState::kIdle && (!best || i->idle_since > best->idle_since)) best = i;
      }
      if (best) {
        m.CheckLocked();
        return ProfileSelection{pool->profile, best->id, false};
      }
    }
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
    start->cancel(cause);
    (void)start->done.Wait(base::Context::Background());
    return cause;
  }
  std::lock_guard<std::mutex> lock(m.mu);
  if (start->err) return start->err;
  if (!start->instance) return ErrInvalidStartResult;
  auto inst = start->instance;
  m.MarkExitedInstancesLocked(inst->pool);
  m.CheckLocked();
  if (inst->state == InstanceState::kIdle || inst->state == InstanceState::kBusy) {
    return ProfileSelection{inst->pool->profile, inst->id, true};
  }
  return inst->terminal_cause ? inst->terminal_cause : plugin::ErrInstanceExited;
}

}  // namespace orveldaemon::plugin::requestpool
