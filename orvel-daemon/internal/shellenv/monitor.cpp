#include "orvel-daemon/internal/shellenv/monitor.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "base/sentinel.h"
#include "platform/process/process.h"

namespace orveldaemon::shellenv {

using namespace std::chrono_literals;

const base::Error ErrMonitorClosed = base::NewSentinel("shellenv: monitor is closed");
const base::Error ErrMonitorDirUnavailable = base::NewSentinel("shellenv: monitor probe directory is unavailable");

namespace {

constexpr int kResolverResource = 0;
constexpr int kPlatformResource = 1;

struct ShellResult {
  Shell shell;
  base::Error err;
};

struct EnvResult {
  std::vector<std::string> env;
  base::Error err;
};

// One probe, shared by every caller that joins it.
struct Call {
  base::Time started_at;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  base::DoneSignal done;
  base::DoneSignal resource_done;
  bool required[2] = {false, false};
  bool started[2] = {false, false};
  bool settled[2] = {false, false};
  int pending = 0;
  Snapshot snapshot;  // set before done fires

  // The worker's two results, handed to the collector.
  std::mutex results_mu;
  std::condition_variable_any results_cv;
  std::optional<ShellResult> shell_result;
  std::optional<EnvResult> env_result;
};

base::Result<std::vector<std::string>> DefaultPlatformProbe(const base::Context& ctx, const Shell& shell,
                                                            const std::string& dir, base::Duration timeout) {
  if (dir.empty()) return ErrMonitorDirUnavailable;
  ProbeConfig cfg;
  cfg.timeout = timeout;
  auto probed = Probe(ctx, shell, dir, cfg);
  if (!probed.ok()) return probed.error();
  return Overlay({platform::process::Environ(), probed.value()});
}

}  // namespace

struct Monitor::State : std::enable_shared_from_this<Monitor::State> {
  MonitorConfig cfg;
  Seams seams;
  base::Clock* clock = nullptr;
  std::vector<std::string> fallback_env;
  bool resolver_owns_resources = true;
  bool probe_owns_resources = true;

  std::atomic<std::shared_ptr<const Snapshot>> snapshot;
  std::atomic<std::shared_ptr<const Snapshot>> last_good;
  std::atomic<bool> closed{false};
  base::WakeSignal state_changed;

  std::mutex snapshot_init_mu;
  std::mutex probe_mu;
  std::shared_ptr<Call> in_flight;

  std::mutex observer_mu;
  bool observer_running = false;
  std::shared_ptr<base::DoneSignal> observer_done;
  std::optional<Snapshot> pending_update;

  Snapshot LocalFailure(base::Time started_at, base::Error err) const {
    Snapshot s;
    if (auto cur = snapshot.load()) {
      s.shell = cur->shell;
      s.shell_err = cur->shell_err;
      s.env = cur->env;
    } else {
      s.env = fallback_env;
    }
    s.probed_at = started_at;
    s.duration = clock->Now() - started_at;
    s.err = std::move(err);
    return s;
  }

  base::Error EndedOrClosed(const Call& call) const { return call.ctx.Done() ? call.ctx.Err() : ErrMonitorClosed; }

  bool BeginResource(Call& call, int r) {
    std::lock_guard lock(probe_mu);
    if (!call.required[r]) return true;
    if (call.settled[r]) return false;
    call.started[r] = true;
    return true;
  }

  void FinishResourceLocked(Call& call, int r) {
    if (!call.required[r] || call.settled[r]) return;
    call.settled[r] = true;
    if (--call.pending == 0) call.resource_done.Fire();
  }

  void FinishResource(Call& call, int r) {
    std::lock_guard lock(probe_mu);
    FinishResourceLocked(call, r);
  }

  void SettleUnstartedLocked(Call& call) {
    for (int r : {kResolverResource, kPlatformResource}) {
      if (call.required[r] && !call.started[r] && !call.settled[r]) {
        call.settled[r] = true;
        --call.pending;
      }
    }
    if (call.pending == 0) call.resource_done.Fire();
  }

  ShellResult ResolveShell(const Call& call) {
    auto r = cfg.resolve_shell();
    if (call.ctx.Done()) return {{}, call.ctx.Err()};
    if (!r.ok()) return {{}, r.error()};
    return {r.value(), {}};
  }

  EnvResult ProbeEnvironment(const Call& call, const Shell& shell, base::Duration timeout) {
    if (call.ctx.Done()) return {{}, call.ctx.Err()};
    auto r = seams.probe(call.ctx, shell, cfg.dir.value_or(""), timeout);
    if (call.ctx.Done()) return {{}, call.ctx.Err()};
    if (!r.ok()) return {{}, r.error()};
    return {std::move(r).value(), {}};
  }

  void Queue(Call& call, std::optional<ShellResult> sr, std::optional<EnvResult> er) {
    std::lock_guard lock(call.results_mu);
    if (sr) call.shell_result = std::move(sr);
    if (er) call.env_result = std::move(er);
    call.results_cv.notify_all();
  }

  // The worker: the shell first, then the environment with that shell.
  void Work(const std::shared_ptr<Call>& call, base::Duration timeout) {
    ShellResult sr;
    if (BeginResource(*call, kResolverResource)) {
      sr = ResolveShell(*call);
      FinishResource(*call, kResolverResource);
    } else {
      sr.err = EndedOrClosed(*call);
    }
    Queue(*call, sr, std::nullopt);
    if (sr.err) {
      FinishResource(*call, kPlatformResource);
      Queue(*call, std::nullopt, EnvResult{{}, sr.err});
      return;
    }
    EnvResult er;
    if (BeginResource(*call, kPlatformResource)) {
      er = ProbeEnvironment(*call, sr.shell, timeout);
      FinishResource(*call, kPlatformResource);
    } else {
      er.err = EndedOrClosed(*call);
    }
    Queue(*call, std::nullopt, std::move(er));
  }

  // Both results, or what is there when the probe context ends; true when
  // both came from the worker.
  bool Collect(Call& call, ShellResult& sr, EnvResult& er) {
    std::unique_lock lock(call.results_mu);
    bool both = base::WaitUntil(call.ctx, call.results_cv, lock,
                                [&] { return call.shell_result.has_value() && call.env_result.has_value(); });
    bool ready = call.shell_result.has_value() && call.env_result.has_value();
    sr = call.shell_result ? *call.shell_result : ShellResult{{}, call.ctx.Err()};
    er = call.env_result ? *call.env_result : EnvResult{{}, call.ctx.Err()};
    (void)both;
    return ready;
  }

  Snapshot Publish(base::Time started_at, const ShellResult& sr, const EnvResult& er) {
    Snapshot s;
    s.shell = sr.shell;
    s.shell_err = sr.err;
    s.env = er.env;
    s.probed_at = started_at;
    s.duration = clock->Now() - started_at;
    s.err = er.err;
    if (er.err) {
      if (auto good = last_good.load()) {
        s.shell = good->shell;
        s.shell_err = good->shell_err;
        s.env = good->env;
      } else {
        s.env = fallback_env;
      }
    } else {
      last_good.store(std::make_shared<const Snapshot>(s));
    }
    snapshot.store(std::make_shared<const Snapshot>(s));
    state_changed.Notify();
    return s;
  }

  void NotifyUpdate(const Snapshot& s) {
    if (!cfg.on_update) return;
    bool start = false;
    {
      std::lock_guard lock(observer_mu);
      pending_update = s;
      if (!observer_running) {
        observer_running = true;
        observer_done = std::make_shared<base::DoneSignal>();
        start = true;
      }
    }
    if (start) {
      auto self = shared_from_this();
      base::GoRecovering([self] { self->DispatchUpdates(); }, [self](const base::PanicInfo&) { self->EndDispatch(); });
    }
  }

  void EndDispatch() {
    std::lock_guard lock(observer_mu);
    observer_running = false;
    if (observer_done) observer_done->Fire();
    observer_done.reset();
  }

  void DispatchUpdates() {
    while (true) {
      std::optional<Snapshot> next;
      {
        std::lock_guard lock(observer_mu);
        next.swap(pending_update);
        if (!next) {
          observer_running = false;
          observer_done->Fire();
          observer_done.reset();
          return;
        }
      }
      cfg.on_update(*next);
    }
  }

  void FinishProbe(const std::shared_ptr<Call>& call, const Snapshot& s, bool worker_ready) {
    std::lock_guard lock(probe_mu);
    call->snapshot = s;
    if (worker_ready && in_flight == call) in_flight.reset();
    call->done.Fire();
  }

  void RunProbe(const std::shared_ptr<Call>& call, base::Duration timeout) {
    auto self = shared_from_this();
    auto worker_done = std::make_shared<base::DoneSignal>();
    base::GoRecovering(
        [self, call, timeout, worker_done] {
          self->Work(call, timeout);
          // Until the worker has ended, later callers join this call
          // rather than start a second probe beside it.
          (void)call->done.Wait(base::Context::Background());
          {
            std::lock_guard lock(self->probe_mu);
            if (self->in_flight == call) self->in_flight.reset();
          }
          worker_done->Fire();
        },
        [self, call, worker_done](const base::PanicInfo&) {
          self->Queue(*call, ShellResult{{}, base::NewError("shellenv: monitor probe crashed")},
                      EnvResult{{}, base::NewError("shellenv: monitor probe crashed")});
          std::lock_guard lock(self->probe_mu);
          self->FinishResourceLocked(*call, kResolverResource);
          self->FinishResourceLocked(*call, kPlatformResource);
          if (self->in_flight == call && call->done.Fired()) self->in_flight.reset();
          worker_done->Fire();
        });
    ShellResult sr;
    EnvResult er;
    bool ready = Collect(*call, sr, er);
    Snapshot s = Publish(call->started_at, sr, er);
    NotifyUpdate(s);
    // The probe's time-out runs on the caller's clock: release it before the
    // call is reported done, after which the clock's owner may destroy it.
    call->cancel();
    FinishProbe(call, s, ready);
  }
};

Monitor::Monitor(MonitorConfig cfg, Seams seams) : s_(std::make_shared<State>()) {
  if (cfg.initial_timeout <= base::Duration::zero()) cfg.initial_timeout = 2s;
  if (cfg.refresh_timeout <= base::Duration::zero()) cfg.refresh_timeout = 5s;
  if (cfg.refresh_interval <= base::Duration::zero()) cfg.refresh_interval = 5min;
  if (cfg.failure_interval <= base::Duration::zero()) cfg.failure_interval = 30s;
  if (!cfg.dir) {
    const char* home = std::getenv("HOME");
    cfg.dir = home != nullptr ? home : "";
  }
  bool default_resolver = !cfg.resolve_shell;
  if (default_resolver) cfg.resolve_shell = [] { return Detect(); };
  s_->resolver_owns_resources = default_resolver || cfg.resolver_owns_resources.value_or(false);
  if (!cfg.fallback_env) cfg.fallback_env = [] { return platform::process::Environ(); };
  s_->fallback_env = cfg.fallback_env();
  s_->clock = cfg.clock != nullptr ? cfg.clock : &base::SystemClock();
  if (!seams.probe) seams.probe = DefaultPlatformProbe;
  if (!seams.wait) {
    base::Clock* clock = s_->clock;
    seams.wait = [clock](const base::Context& ctx, base::Duration d, base::WakeSignal& signal) {
      switch (signal.WaitFor(ctx, d, *clock)) {
        case base::WakeSignal::Wake::kWoken:
          return WaitResult::kStateChanged;
        case base::WakeSignal::Wake::kTimeout:
          return WaitResult::kElapsed;
        case base::WakeSignal::Wake::kCanceled:
          break;
      }
      return WaitResult::kCanceled;
    };
  }
  s_->cfg = std::move(cfg);
  s_->seams = std::move(seams);
}

Monitor::~Monitor() = default;

Snapshot Monitor::ProbeOnce(const base::Context& ctx, base::Duration timeout) {
  auto& s = *s_;
  const base::Time started_at = s.clock->Now();
  if (ctx.Done()) return s.LocalFailure(started_at, ctx.Err());
  if (timeout <= base::Duration::zero()) timeout = 5s;

  std::shared_ptr<Call> call;
  bool owner = false;
  {
    std::lock_guard lock(s.probe_mu);
    if (!s.closed.load()) {
      if (s.in_flight) {
        call = s.in_flight;
      } else {
        call = std::make_shared<Call>();
        call->started_at = started_at;
        call->required[kResolverResource] = s.resolver_owns_resources;
        call->required[kPlatformResource] = s.probe_owns_resources;
        call->pending = int(call->required[0]) + int(call->required[1]);
        if (call->pending == 0) call->resource_done.Fire();
        auto [probe_ctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), timeout, *s.clock);
        call->ctx = probe_ctx;
        call->cancel = cancel;
        s.in_flight = call;
        owner = true;
      }
    }
  }
  if (!call) return s.LocalFailure(started_at, ErrMonitorClosed);
  if (owner) {
    auto self = s_;
    base::GoRecovering([self, call, timeout] { self->RunProbe(call, timeout); },
                       [self, call](const base::PanicInfo&) {
                         Snapshot failed = self->LocalFailure(call->started_at,
                                                              base::NewError("shellenv: monitor probe crashed"));
                         self->FinishProbe(call, failed, false);
                       });
  }

  base::Error waited;
  if (owner) {
    waited = call->done.Wait(ctx);
  } else {
    auto [wait_ctx, cancel] = base::WithTimeout(ctx, timeout, *s.clock);
    waited = call->done.Wait(wait_ctx);
    if (waited) waited = wait_ctx.Err();
  }
  if (!waited || call->done.Fired()) {
    std::lock_guard lock(s.probe_mu);
    return call->snapshot;
  }
  return s.LocalFailure(started_at, waited);
}

Snapshot Monitor::GetSnapshot() {
  if (auto cur = s_->snapshot.load()) return *cur;
  std::lock_guard lock(s_->snapshot_init_mu);
  if (auto cur = s_->snapshot.load()) return *cur;
  return ProbeOnce(base::Context::Background(), s_->cfg.initial_timeout);
}

std::vector<std::string> Monitor::CurrentEnv() { return GetSnapshot().env; }

void Monitor::Start(const base::Context& ctx) {
  auto& s = *s_;
  while (!s.closed.load()) {
    auto cur = s.snapshot.load();
    base::Duration delay = cur && cur->err ? s.cfg.failure_interval : s.cfg.refresh_interval;
    switch (s.seams.wait(ctx, delay, s.state_changed)) {
      case WaitResult::kCanceled:
        return;
      case WaitResult::kStateChanged:
        continue;
      case WaitResult::kElapsed:
        ProbeOnce(ctx, s.cfg.refresh_timeout);
        if (ctx.Done()) return;
        break;
    }
  }
}

base::Error Monitor::Close(const base::Context& ctx) {
  auto& s = *s_;
  s.closed.store(true);
  std::shared_ptr<Call> call;
  {
    std::lock_guard lock(s.probe_mu);
    call = s.in_flight;
    if (call) {
      call->cancel();
      s.SettleUnstartedLocked(*call);
    }
  }
  s.state_changed.Notify();
  if (call) {
    if (auto err = call->done.Wait(ctx)) return err;
    if (auto err = call->resource_done.Wait(ctx)) return err;
  }
  std::shared_ptr<base::DoneSignal> observer_done;
  {
    std::lock_guard lock(s.observer_mu);
    observer_done = s.observer_done;
  }
  if (observer_done) {
    if (auto err = observer_done->Wait(ctx)) return err;
  }
  return {};
}

}  // namespace orveldaemon::shellenv
