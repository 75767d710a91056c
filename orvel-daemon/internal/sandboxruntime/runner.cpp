// The one-shot runner: capture, time-out, cancellation, stop and cleanup of
// one command and everything it left in its process group.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "base/failpoint.h"
#include "base/io.h"
#include "base/sentinel.h"
#include "base/task.h"
#include "base/text.h"
#include "orvel-daemon/internal/sandboxruntime/internal.h"
#include "platform/huge_pages.h"
#include "platform/pipe.h"
#include "platform/prefault.h"
#include "platform/process/process.h"

namespace orveldaemon::sandboxruntime {

namespace internal {

namespace {

using Clock = std::chrono::steady_clock;
using subprocess::ExitStatus;
using subprocess::ManagedProcess;

constexpr auto kCaptureDrainLimit = std::chrono::seconds(2);
constexpr auto kTerminationGrace = std::chrono::seconds(2);
constexpr auto kForcedWaitLimit = std::chrono::seconds(5);

const base::Error kErrNotExitedAfterKill = base::NewSentinel("process did not exit after forced termination");
const base::Error kErrWaitIncomplete = base::NewSentinel("process wait did not complete after cleanup");

void ReportTaskCrash(const base::PanicInfo& crash) {
  (void)base::StderrWriter().Write("sandboxruntime: task panic: " + crash.value + "\n" + crash.stack + "\n");
}

struct ProcessWaitResult {
  bool exited = false;
  base::Error err;
};

struct DrainResult {
  int stream = 0;
  std::string data;
  base::Error err;
  bool truncated = false;
};

struct FinalWaitResult {
  ExitStatus status;
  base::Error err;
};

// Everything the run's tasks post to the runner; shared with tasks that
// may outlive the run's interest in them.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ProcessWaitResult> exit;
  std::optional<FinalWaitResult> final_wait;
  std::vector<DrainResult> drained;
  bool capped = false;
  bool canceled = false;

  template <class Pred>
  bool WaitUntil(Clock::time_point deadline, Pred pred) {
    std::unique_lock lk(mu);
    return cv.wait_until(lk, deadline, pred);
  }
  template <class Pred>
  void WaitForever(Pred pred) {
    std::unique_lock lk(mu);
    cv.wait(lk, pred);
  }
  template <class Fn>
  void Post(Fn fn) {
    {
      std::lock_guard lk(mu);
      fn();
    }
    cv.notify_all();
  }
};

bool IsContextCancellation(const base::Error& err) {
  return base::Is(err, base::Canceled) || base::Is(err, base::DeadlineExceeded);
}

// Room for the capture is reserved in one step once the output outgrows
// the first read: address space only, backed page by page as the output
// arrives, so the kept buffer never moves and nothing is copied. Output
// beyond kMaxReserve (or a reservation the system refuses) grows the buffer
// by doubling.
//
// The reservation asks for huge pages: a capture of 200 MiB then faults
// about a hundred 2 MiB pages instead of 51,200 pages of 4 KiB, which was
// most of its cost. The price is memory: past the buffer's first 2 MiB
// boundary it is backed 2 MiB at a time, so a capture that only just
// outgrows the first read may hold up to 2 MiB more than it did with small
// pages.
constexpr size_t kFirstRead = 64 * 1024;
constexpr size_t kMaxReserve = static_cast<size_t>(kDefaultMaxOutputBytes) + 1;

bool ReserveCapture(std::string& buf, size_t limit) {
  try {
    buf.reserve(std::min(limit, kMaxReserve));
  } catch (const std::bad_alloc&) {
    return false;
  }
  platform::AdviseHugePages(buf.data(), buf.capacity());
  return true;
}

// Even in huge pages, most of a large capture's time went to the kernel
// zeroing fresh memory in the drain's thread before each copy. A helper task
// faults the reservation in ahead of the drain, so the zeroing runs on
// another core while the drain copies into memory made ready before.
//
// The helper only populates page tables (platform::PopulateWritable): it
// never reads or writes a byte of the buffer, and learns how far the drain
// has filled it from an atomic. It keeps the populated frontier at most
// min(kPrefaultAhead, filled) past the fill position, so a capture never
// holds more than about twice its output (as a buffer grown by doubling
// would), and ends at the reservation's end, at the system's first refusal,
// or when stopped. The drain stops it, and waits for it, as soon as its
// reading ends and before the buffer could move (growing past the
// reservation) or be handed on; a drain that unwinds stops it on the way.
// Output below kPrefaultFrom, and a reservation with less than
// kPrefaultAhead room past it, starts no helper.
constexpr size_t kPrefaultAhead = 8 << 20;
constexpr size_t kPrefaultFrom = 1 << 20;
constexpr size_t kPrefaultStep = 2 << 20;     // one huge page at a time: a stop waits for one at most
constexpr size_t kPrefaultNotify = 2 << 20;   // the drain wakes the helper once per this much output

class Prefaulter {
 public:
  Prefaulter() = default;
  Prefaulter(const Prefaulter&) = delete;
  Prefaulter& operator=(const Prefaulter&) = delete;
  ~Prefaulter() { Stop(); }

  // Starts the helper over the buffer [p, p+n), of which the first `filled`
  // bytes are written. Call at most once; a helper that cannot be started
  // leaves the capture to fault its pages itself.
  void Start(char* p, size_t n, size_t filled) {
    if (n < filled || n - filled < kPrefaultAhead) return;
    auto st = std::make_shared<State>(p, n, filled);
    try {
      base::GoRecovering(
          [st] {
            Populate(*st);
            st->done.Fire();
          },
          [st](const base::PanicInfo& crash) {
            ReportTaskCrash(crash);
            st->done.Fire();
          });
    } catch (const std::exception&) {
      return;
    }
    st_ = std::move(st);
    notified_ = filled;
  }

  // The drain's fill position.
  void Advance(size_t filled) {
    if (!st_) return;
    st_->filled.store(filled, std::memory_order_relaxed);
    if (filled - notified_ >= kPrefaultNotify) {
      notified_ = filled;
      st_->wake.Notify();
    }
  }

  // Stops the helper and waits until it has ended; then nothing touches the
  // buffer's pages but the drain.
  void Stop() {
    if (!st_) return;
    st_->stop.store(true, std::memory_order_relaxed);
    st_->wake.Notify();
    (void)st_->done.Wait(base::Context::Background());
    st_.reset();
  }

 private:
  struct State {
    State(char* p, size_t n, size_t f) : base(p), size(n), filled(f) {}
    char* const base;  // never dereferenced
    const size_t size;
    std::atomic<size_t> filled;
    std::atomic<bool> stop{false};
    base::WakeSignal wake;
    base::DoneSignal done;
  };

  static void Populate(State& s) {
    size_t frontier = 0;
    while (!s.stop.load(std::memory_order_relaxed)) {
      const size_t filled = s.filled.load(std::memory_order_relaxed);
      frontier = std::max(frontier, filled);
      if (frontier >= s.size) return;
      const size_t target = std::min(s.size, filled + std::min(kPrefaultAhead, filled));
      if (frontier >= target) {
        (void)s.wake.Wait(base::Context::Background());
        continue;
      }
      const size_t step = std::min(target - frontier, kPrefaultStep);
      if (!platform::PopulateWritable(s.base + frontier, step)) return;
      frontier += step;
    }
  }

  std::shared_ptr<State> st_;
  size_t notified_ = 0;
};

void Drain(const std::shared_ptr<Events>& ev, const std::shared_ptr<platform::FdStream>& r, int stream, int64_t cap) {
  DrainResult res;
  res.stream = stream;
  const auto limit = static_cast<size_t>(cap) + 1;
  constexpr size_t kChunk = 256 << 10;
  size_t filled = 0;
  bool reserved = false, prefault_tried = false;
  Prefaulter prefault;  // after res: stopped before res's buffer goes
  while (filled < limit) {
    if (filled == kFirstRead && res.data.capacity() < limit) reserved = ReserveCapture(res.data, limit);
    if (reserved && !prefault_tried && filled >= kPrefaultFrom) {
      prefault_tried = true;
      prefault.Start(res.data.data(), res.data.capacity(), filled);
    }
    // Only the part about to be read is zeroed: it is still in cache when
    // the read overwrites it. A chunk of 256 KiB fits a core's cache and
    // keeps what a capture touches ahead of its bytes small (one of 1 MiB
    // was no faster).
    size_t want = std::min(filled < kFirstRead ? kFirstRead - filled : kChunk, limit - filled);
    if (filled + want > res.data.capacity()) prefault.Stop();  // the buffer is about to move
    res.data.resize(filled + want);
    auto rr = r->Read(res.data.data() + filled, want);
    filled += rr.n;
    prefault.Advance(filled);
    if (rr.err) {
      if (!base::Is(rr.err, base::ErrEOF)) res.err = rr.err;
      break;
    }
  }
  prefault.Stop();
  res.data.resize(filled);
  if (res.data.size() > static_cast<size_t>(cap)) {
    res.data.resize(static_cast<size_t>(cap));
    res.truncated = true;
    ev->Post([&] { ev->capped = true; });
    std::string sink(kChunk, '\0');
    for (;;) {
      auto rr = r->Read(sink.data(), sink.size());
      if (rr.err) {
        if (!base::Is(rr.err, base::ErrEOF) && !res.err) res.err = rr.err;
        break;
      }
    }
  }
  ev->Post([&] { ev->drained.push_back(std::move(res)); });
}

std::string FormatResidualProcessNames(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& n : names) {
    if (n.empty()) continue;
    if (!joined.empty()) joined += ", ";
    joined += base::Quote(n);
  }
  return joined.empty() ? "" : " Residual process names: " + joined + ".";
}

std::string ResidualProcessWarning(const ManagedProcess& m) {
  auto [names, err] = m.ResidualProcessNames();
  if (err)
    return fmt::format(
        "Residual process state was uncertain after root process {} exited; observation error: {}; the managed "
        "process runtime attempted to terminate any residual processes during cleanup, so background work may not "
        "have completed",
        m.PID(), err.text());
  if (names.empty()) return {};
  return fmt::format(
      "Residual processes were still running after root process {} exited; the managed process runtime attempted "
      "to terminate them during cleanup, so background work may not have completed.{}",
      m.PID(), FormatResidualProcessNames(names));
}

struct StopOutcome {
  bool exited = false;
  base::Error wait_err;
  base::Error stop_err;
};

class Runner {
 public:
  Runner(const ManagedProcess& m, std::shared_ptr<Events> ev) : m_(m), ev_(std::move(ev)) {}

  StopOutcome Force(std::optional<ProcessWaitResult> seen) {
    if (!seen) seen = TakeExit();
    auto [kctx, cancel] = base::WithTimeout(base::Context::Background(), kForcedWaitLimit);
    base::Error kill_err = m_.Kill(kctx);
    cancel();
    if (seen) return {seen->exited, seen->err, kill_err};
    if (auto r = WaitExit(Clock::now() + kForcedWaitLimit)) return {r->exited, r->err, kill_err};
    return {false, {}, base::Join({kill_err, kErrNotExitedAfterKill})};
  }

  StopOutcome Graceful() {
    if (base::Error err = m_.Terminate(base::Context::Background())) {
      StopOutcome out = Force(std::nullopt);
      out.stop_err = base::Join({err, out.stop_err});
      return out;
    }
    auto grace_end = Clock::now() + kTerminationGrace;
    auto r = WaitExit(grace_end);
    if (!r) return Force(std::nullopt);
    auto [running, qerr] = m_.HasRunningProcesses();
    if (!running && !qerr) return {r->exited, r->err, {}};
    ev_->WaitUntil(grace_end, [] { return false; });
    return Force(r);
  }

  std::optional<ProcessWaitResult> TakeExit() {
    std::lock_guard lk(ev_->mu);
    auto r = std::move(ev_->exit);
    ev_->exit.reset();
    return r;
  }

  std::optional<ProcessWaitResult> WaitExit(Clock::time_point deadline) {
    ev_->WaitUntil(deadline, [&] { return ev_->exit.has_value(); });
    return TakeExit();
  }

 private:
  const ManagedProcess& m_;
  std::shared_ptr<Events> ev_;
};

enum class Completion { kExited, kTimedOut, kCanceled, kOutputCapped };

}  // namespace

std::pair<Result, base::Error> RunCommand(const base::Context& ctx, const PreparedPlan& p, const CommandSpec& cmd,
                                          const RunHooks& hooks) {
  const std::string& dir = p.plan.dir;
  const int64_t cap = p.plan.MaxOutputBytes();

  // The capture: the null device and two pipes.
  subprocess::FileRef devnull, out_w, err_w;
  std::shared_ptr<platform::FdStream> out_r, err_r;
  auto discard = [&] {
    std::vector<base::Error> errs;
    for (auto* f : {&devnull, &out_w, &err_w})
      if (*f) errs.push_back((*f)->Close()), f->reset();
    for (auto* s : {&out_r, &err_r})
      if (*s) errs.push_back((*s)->Close()), s->reset();
    return base::Join(std::move(errs));
  };
  base::Error open_err;
  if (auto f = platform::process::OpenFile("/dev/null", O_RDONLY)) {
    devnull = f.value();
  } else {
    open_err = f.error();
  }
  for (auto [w, r] : {std::pair{&out_w, &out_r}, std::pair{&err_w, &err_r}}) {
    if (open_err) break;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      open_err = base::Errorf("pipe: {}", base::NewError(std::strerror(errno)));
      break;
    }
    // A larger pipe buffer: fewer wake-ups for commands with much output.
    (void)::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
    *r = std::make_shared<platform::FdStream>(fds[0]);
    *w = std::make_shared<platform::process::File>(fds[1]);
  }
  if (open_err) {
    base::Error close_err = discard();
    return {Result{}, NewError("SpawnFailed", "could not prepare process capture", dir, p.sandbox,
                               base::Errorf("prepare capture: {}", base::Join({open_err, close_err})))};
  }
  if (ctx.Done()) {
    base::Error close_err = discard();
    return {Result{}, NewError("ContextCanceled", "context canceled before process start", dir,
                               SandboxType::kUnspecified, base::Join({ctx.Err(), close_err}))};
  }

  subprocess::ManagedSpec spec;
  spec.argv = internal::LaunchArgv(cmd);
  spec.env = cmd.env;
  spec.dir = cmd.dir;
  spec.stdin_file = devnull;
  spec.stdout_file = out_w;
  spec.stderr_file = err_w;
  auto started = subprocess::StartManaged(ctx, spec);
  if (!started) {
    base::Error cause = base::Join({started.error(), discard()});
    if (IsContextCancellation(started.error()))
      return {Result{}, NewError("ContextCanceled", "context canceled before process start", dir,
                                 SandboxType::kUnspecified, cause)};
    if (base::Is(started.error(), subprocess::ErrManagedProcessUnsupported))
      return {Result{}, NewError("BackendUnavailable", "process management is unavailable", dir, p.sandbox, cause)};
    return {Result{}, NewError("SpawnFailed", "process did not start", dir, p.sandbox, cause)};
  }
  const ManagedProcess m = started.value();

  auto ev = std::make_shared<Events>();
  for (auto [r, stream] : {std::pair{out_r, 1}, std::pair{err_r, 2}}) {
    base::GoRecovering([ev, r = r, stream = stream, cap] { Drain(ev, r, stream, cap); },
                       [ev, stream = stream](const base::PanicInfo& crash) {
                         ReportTaskCrash(crash);
                         ev->Post([&] {
                           ev->drained.push_back({stream, {}, base::NewError("capture task crashed: " + crash.value)});
                         });
                       });
  }
  base::Error start_err = base::Join({out_w->Close(), err_w->Close()});
  out_w.reset();
  err_w.reset();

  // The wait tasks let go of their handle before they report: the handle
  // holds the child's exit descriptor, and a Run that has returned holds
  // nothing of its child any more.
  base::GoRecovering(
      [ev, handle = m]() mutable {
        base::Error err = handle.WaitForExit();
        handle = ManagedProcess();
        ev->Post([&] {
          if (!ev->exit) ev->exit = ProcessWaitResult{!err, err};
        });
        ORVEL_FAILPOINT("sandbox.run.exit_reported");
      },
      [ev](const base::PanicInfo& crash) {
        ReportTaskCrash(crash);
        ev->Post([&] { ev->exit = ProcessWaitResult{false, base::NewError("exit wait crashed: " + crash.value)}; });
      });

  Runner runner(m, ev);
  Completion reason = Completion::kExited;
  StopOutcome stop;
  {
    base::CancelHook hook = ctx.OnCancel([ev] { ev->Post([&] { ev->canceled = true; }); });
    const auto deadline = Clock::now() + p.plan.timeout;
    bool fired = ev->WaitUntil(deadline, [&] { return ev->exit || ev->capped || ev->canceled; });
    bool exit_ready, capped, canceled;
    {
      std::lock_guard lk(ev->mu);
      exit_ready = ev->exit.has_value();
      capped = ev->capped;
      canceled = ev->canceled;
    }
    if (exit_ready) {
      auto r = runner.TakeExit();
      stop = {r->exited, r->err, {}};
    } else if (canceled) {
      reason = Completion::kCanceled;
      stop = runner.Force(std::nullopt);
    } else if (capped) {
      reason = Completion::kOutputCapped;
      stop = runner.Force(std::nullopt);
    } else {
      (void)fired;
      reason = Completion::kTimedOut;
      stop = runner.Graceful();
    }
  }

  Result res;
  if (stop.exited) res.system_warning = ResidualProcessWarning(m);
  base::Error close_err = m.Close();

  FinalWaitResult final_wait;
  bool wait_completed = true;
  if (stop.exited) {
    auto [st, err] = m.Wait();
    final_wait = {st, err};
  } else {
    base::GoRecovering(
        [ev, handle = m]() mutable {
          auto [st, err] = handle.Wait();
          handle = ManagedProcess();
          ev->Post([&, &st = st, &err = err] { ev->final_wait = FinalWaitResult{st, err}; });
        },
        ReportTaskCrash);
    if (ev->WaitUntil(Clock::now() + kForcedWaitLimit, [&] { return ev->final_wait.has_value(); })) {
      std::lock_guard lk(ev->mu);
      final_wait = *ev->final_wait;
    } else {
      final_wait = {ExitStatus{-1, 0}, kErrWaitIncomplete};
      wait_completed = false;
    }
  }

  // The capture's end: the null device, then both drains, cut off after
  // the drain limit.
  std::vector<base::Error> capture_errs{start_err, devnull->Close()};
  devnull.reset();
  bool cut_off = false;
  if (!ev->WaitUntil(Clock::now() + kCaptureDrainLimit, [&] { return ev->drained.size() == 2; })) {
    cut_off = true;
    capture_errs.push_back(out_r->Close());
    capture_errs.push_back(err_r->Close());
    ev->WaitForever([&] { return ev->drained.size() == 2; });
  }
  std::vector<DrainResult> drained;
  {
    std::lock_guard lk(ev->mu);
    drained = std::move(ev->drained);
  }
  for (auto& d : drained) {
    if (d.err && !(cut_off && base::Is(d.err, base::ErrClosed))) capture_errs.push_back(d.err);
    (d.stream == 1 ? res.stdout_text : res.stderr_text) = std::move(d.data);
    res.output_truncated = res.output_truncated || d.truncated;
  }
  capture_errs.push_back(out_r->Close());
  capture_errs.push_back(err_r->Close());
  base::Error capture_err = base::Join(std::move(capture_errs));

  base::Error cleanup = base::Join({stop.stop_err, stop.wait_err, wait_completed ? base::Error{} : close_err,
                                    final_wait.err, capture_err, hooks.cleanup_err});
  res.exit_code = final_wait.status.signal > 0 ? 128 + final_wait.status.signal : final_wait.status.code;
  res.sandbox_type = p.sandbox;
  if (reason == Completion::kTimedOut) {
    res.exit_code = 124;
    res.timed_out = true;
  }
  if (cleanup) {
    if (reason == Completion::kCanceled) cleanup = base::Join({ctx.Err(), cleanup});
    return {std::move(res), NewError("CleanupFailed", "process cleanup failed", dir, p.sandbox, cleanup)};
  }
  if (reason == Completion::kCanceled)
    return {std::move(res), NewError("ContextCanceled", "context canceled after process start", dir, p.sandbox, ctx.Err())};
  return {std::move(res), base::Error{}};
}

}  // namespace internal

std::pair<Result, base::Error> Run(const base::Context& ctx, const Plan& plan) {
  using internal::NewError;
  if (ctx.Done())
    return {Result{}, NewError("ContextCanceled", "context canceled before process start", plan.dir,
                               SandboxType::kUnspecified, ctx.Err())};
  auto prepared = internal::PrepareForPlatform(internal::kPlatform, plan);
  if (!prepared) return {Result{}, prepared.error()};
  auto cmd = internal::CommandForPlan(prepared.value());
  if (!cmd) return {Result{}, cmd.error()};
  if (ctx.Done())
    return {Result{}, NewError("ContextCanceled", "context canceled before process start", plan.dir,
                               SandboxType::kUnspecified, ctx.Err())};
  return internal::RunCommand(ctx, prepared.value(), cmd.value());
}

}  // namespace orveldaemon::sandboxruntime
