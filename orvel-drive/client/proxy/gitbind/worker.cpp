/*
 * Runs the reconcile loop and the loop that probes the mount root. Callers and loops meet at a
 * wake signal: a request or wake sets it, and the loop takes it and calls the stored functions.
 * Started tasks hold copies or shared ownership of these, so they do not need the Worker or
 * RootWatcher that started them to stay alive.
 */
#include "orvel-drive/client/proxy/gitbind/worker.h"

#include <algorithm>
#include <optional>

#include "orvel-drive/client/internal/safego/safego.h"

namespace orveldrive::gitbind {

Worker::Worker(std::function<base::Error(const base::Context&)> reconcile,
               std::function<void(const base::Error&)> report)
    : reconcile_(std::move(reconcile)), report_(std::move(report)) {}

void Worker::Request() { requests_->Notify(); }

namespace {

void RunLoop(const base::Context& ctx, const std::function<base::Error(const base::Context&)>& reconcile,
             const std::function<void(const base::Error&)>& report, base::WakeSignal& requests) {
  while (!ctx.Done()) {
    // The pending request is taken before the pass starts, so one made while reconcile runs stays
    // pending and leads to another pass.
    if (requests.Wait(ctx)) return;
    if (ctx.Done()) return;
    base::Error err = reconcile(ctx);
    if (err && report) report(err);
  }
}

}  // namespace

void Worker::Start(const base::Context& ctx) {
  if (!reconcile_) return;
  requests_->Notify();  // the initial pass
  safego::Go(ctx, [ctx, reconcile = reconcile_, report = report_, requests = requests_] {
    RunLoop(ctx, reconcile, report, *requests);
  });
}

// Uses the members by reference, so the Worker must outlive the call. Running it beside Start
// would put two loops on one signal, and passes could overlap.
void Worker::Run(const base::Context& ctx) {
  if (!reconcile_) return;
  requests_->Notify();  // the initial pass
  RunLoop(ctx, reconcile_, report_, *requests_);
}

struct RootWatcher::Shared {
  std::function<base::Result<gitbind::Mount>(const base::Context&)> probe;
  std::function<bool()> has_bindings;
  std::function<void()> request;
  std::function<void(const RootMountState&)> report;
  // Not owned: the clock must outlive the loop.
  base::Clock* clock;
  base::WakeSignal wake;
};

RootWatcher::RootWatcher(std::function<base::Result<gitbind::Mount>(const base::Context&)> probe,
                         std::function<bool()> has_bindings, std::function<void()> request,
                         std::function<void(const RootMountState&)> report, base::Clock& clock)
    : shared_(std::make_shared<Shared>(
          Shared{std::move(probe), std::move(has_bindings), std::move(request), std::move(report), &clock, {}})) {}

void RootWatcher::Wake() { shared_->wake.Notify(); }

void RootWatcher::Start(const base::Context& ctx) {
  if (!shared_->probe || !shared_->has_bindings) return;
  safego::Go(ctx, [ctx, s = shared_] {
    base::Duration delay = base::Duration::zero();
    base::Duration backoff = kFirstRetry;
    std::optional<RootMountState> previous;
    while (!ctx.Done()) {
      if (delay > base::Duration::zero()) {
        if (s->wake.WaitFor(ctx, delay, *s->clock) == base::WakeSignal::Wake::kCanceled || ctx.Done()) return;
      }
      // Taken and reset first, so only a failed probe carries the backoff on: 200 ms, 400, 800,
      // 1600, 3200, then min(6400, 5000) = 5000. A ready probe or a round without demand starts it
      // again at 200.
      base::Duration current = backoff;
      backoff = kFirstRetry;
      if (!s->has_bindings()) {
        // Forgotten so that the same mount is reported and requested anew once demand returns.
        previous.reset();
        delay = kProbeInterval;
        continue;
      }
      auto probed = s->probe(ctx);
      RootMountState state;
      state.Ready = probed.ok();
      if (probed.ok()) {
        state.Mount = *probed;
      } else {
        state.Err = probed.error();
      }
      bool replaced = previous && previous->Ready && state.Ready && !SameMountIdentity(previous->Mount, state.Mount);
      // Two failures in a row count as unchanged even if their errors differ.
      bool changed = !previous || previous->Ready != state.Ready || replaced;
      if (changed && s->report) s->report(state);
      if (state.Ready && (!previous || !previous->Ready || replaced) && s->request) s->request();
      previous = state;
      if (state.Ready) {
        delay = kProbeInterval;
      } else {
        delay = current;
        backoff = std::min(current * 2, kMaxRetry);
      }
    }
  });
}

}  // namespace orveldrive::gitbind
