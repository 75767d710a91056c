#include "orvel-drive/client/core/syncer/syncer.h"

#include <algorithm>
#include <string_view>

#include "base/text.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/safego/safego.h"

namespace orveldrive::syncer {

namespace {

constexpr base::Duration kDefaultPullTimeout = std::chrono::seconds(10);
constexpr base::Duration kDefaultTick = std::chrono::seconds(1);
// The wait of an idle or failed batch loop.
constexpr base::Duration kLoopFallback = std::chrono::seconds(1);
// The shortest pass of the upload loop that waited.
constexpr base::Duration kUploadPassFloor = std::chrono::milliseconds(100);

// Waits for whichever comes first of fallback, a post on wake (none: never)
// and the end of ctx; false only when ctx ended first.
bool WaitForWake(const base::Context& ctx, base::WakeSignal* wake, base::Duration fallback, base::Clock& clock) {
  if (wake == nullptr) return !base::Sleep(ctx, fallback, clock);
  return wake->WaitFor(ctx, fallback, clock) != base::WakeSignal::Wake::kCanceled;
}

}  // namespace

base::Error NoopUploadStep::RunUploads(const base::Context&) {
  logs::Debugf("[syncer] upload step skipped: noop placeholder");
  return {};
}

PollScheduler::PollScheduler(PollConfig cfg, base::Duration fixed) : cfg_(cfg), fixed_(fixed) {}

base::Duration PollScheduler::Next(bool active, bool pull_err) {
  if (!Adaptive()) return fixed_;
  if (pull_err) {
    backoff_ = backoff_ == base::Duration::zero() ? cfg_.Active : backoff_ * 2;
    // A cap of 0 or less would turn failures into a busy loop: no cap then.
    if (cfg_.BackoffMax > base::Duration::zero() && backoff_ > cfg_.BackoffMax) backoff_ = cfg_.BackoffMax;
    return backoff_;
  }
  backoff_ = base::Duration::zero();
  if (active) {
    empty_streak_ = 0;
    return cfg_.Active;
  }
  ++empty_streak_;
  return empty_streak_ >= cfg_.IdleAfter ? cfg_.Idle : cfg_.Active;
}

// One batch loop: its stage hook, wake signal and log label.
struct Syncer::Loop {
  BatchOutcome (Syncer::*batch)(const base::Context&);
  base::WakeSignal* wake;
  std::string_view label;
  bool upload_floor;
  bool wakes_scan;
};

base::Result<std::unique_ptr<Syncer>> Syncer::New(Config cfg, Stages stages, std::shared_ptr<PathLocker> locker,
                                                  base::Clock* clock) {
  if (!stages.Apply || !stages.Detect) return base::NewError("syncer: apply and detect stages required");
  if (cfg.PullTimeout <= base::Duration::zero()) cfg.PullTimeout = kDefaultPullTimeout;
  if (cfg.TickInterval <= base::Duration::zero()) cfg.TickInterval = kDefaultTick;
  if (!stages.Puller) stages.Puller = std::make_shared<NoopPuller>();
  if (!stages.Upload) stages.Upload = std::make_shared<NoopUploadStep>();
  if (!locker) locker = std::make_shared<PathLocker>();
  return std::unique_ptr<Syncer>(
      new Syncer(std::move(cfg), std::move(stages), std::move(locker), clock ? *clock : base::SystemClock()));
}

Syncer::Syncer(Config cfg, Stages stages, std::shared_ptr<PathLocker> locker, base::Clock& clock)
    : cfg_(std::move(cfg)), stages_(std::move(stages)), locker_(std::move(locker)), clock_(clock) {
  // The one place where the stages' optional operations are looked up.
  apply_reporter_ = dynamic_cast<ApplyBatchReporter*>(stages_.Apply.get());
  detect_reporter_ = dynamic_cast<DetectBatchReporter*>(stages_.Detect.get());
  upload_reporter_ = dynamic_cast<UploadBatchReporter*>(stages_.Upload.get());
  if (auto* setter = dynamic_cast<UploadWakeSetter*>(stages_.Detect.get())) {
    // Bound to the signal, not to the syncer, so a late call is harmless.
    setter->SetUploadWake([wake = upload_wake_]() mutable { wake.Notify(); });
  }
}

void Syncer::NotifyLocalChange() { scan_wake_.Notify(); }
void Syncer::NotifyRemoteChange() { downlink_wake_.Notify(); }
void Syncer::NotifyUploadReady() { upload_wake_.Notify(); }
void Syncer::NotifyRemoteAvailable() {
  connectivity_wake_.Notify();
  downlink_wake_.Notify();
  scan_wake_.Notify();
  upload_wake_.Notify();
}

bool Syncer::ClientEnabled() const { return !cfg_.Policy || cfg_.Policy->Get().ClientEnabled; }

base::Error Syncer::Run(const base::Context& ctx) {
  PollScheduler sched(cfg_.Poll, cfg_.TickInterval);
  logs::Infof("[syncer] start volume={} pull_tick={} poll_adaptive={}", cfg_.VolumeID,
              base::FormatDuration(sched.First()), sched.Adaptive());

  const Loop downlink{&Syncer::ApplyBatch, &downlink_wake_, "P2 apply", false, true};
  const Loop scan{&Syncer::DetectBatch, &scan_wake_, "P3/P4 detect", false, false};
  const Loop upload{&Syncer::UploadBatch, &upload_wake_, "P5 upload", true, false};

  base::Error err;
  {
    base::TaskGroup group(ctx);
    // The loops end only with their context; a crash is the member's error.
    auto member = [](auto body) {
      return [body](const base::Context& c) -> base::Error {
        body(c);
        return {};
      };
    };
    safego::GoErr(ctx, group, member([&](const base::Context& c) { PullLoop(c, sched); }));
    for (const Loop* loop : {&downlink, &scan, &upload}) {
      safego::GoErr(ctx, group, member([this, loop](const base::Context& c) { BatchLoop(c, *loop); }));
    }
    err = group.Wait();
  }
  if (err) return err;
  logs::Infof("[syncer] stop volume={}: {}", cfg_.VolumeID, ctx.Err());
  return ctx.Err();
}

void Syncer::PullLoop(const base::Context& ctx, PollScheduler& sched) {
  base::Duration delay = sched.First();
  for (;;) {
    // A connectivity wake pulls at once and restarts the schedule from there.
    if (connectivity_wake_.WaitFor(ctx, delay, clock_) == base::WakeSignal::Wake::kCanceled || ctx.Done()) return;
    PullOutcome out = PullOnce(ctx);
    delay = NextPullDelay(sched, out.has_changes, static_cast<bool>(out.err));
  }
}

PullOutcome Syncer::PullOnce(const base::Context& ctx) {
  if (!ClientEnabled()) return {};
  PullOutcome out;
  {
    auto [pull_ctx, cancel] = base::WithTimeout(ctx, cfg_.PullTimeout, clock_);
    out = stages_.Puller->Pull(pull_ctx);
    cancel();
  }
  // An error of a pull cut short by the end of the syncer is expected.
  if (out.err && !ctx.Done()) logs::Warnf("[syncer] P1 pull volume={}: {}", cfg_.VolumeID, out.err);
  if (out.has_changes) downlink_wake_.Notify();
  return out;
}

base::Duration Syncer::NextPullDelay(PollScheduler& sched, bool active, bool pull_err) const {
  base::Duration delay = sched.Next(active, pull_err);
  if (pull_err || !cfg_.Policy) return delay;
  runtimepolicy::Policy p = cfg_.Policy->Get();
  if (!active) {
    if (sched.EmptyStreak() < cfg_.Poll.IdleAfter) return delay;
    base::Duration idle = std::chrono::milliseconds(p.ChangeLogSyncConfig.IdlePullIntervalMilliseconds);
    // A policy stored without normalisation may hold 0: keep the schedule's pace.
    return idle > base::Duration::zero() ? idle : delay;
  }
  return std::max<base::Duration>(delay, std::chrono::milliseconds(p.PullMinIntervalMilliseconds));
}

void Syncer::BatchLoop(const base::Context& ctx, const Loop& loop) {
  while (!ctx.Done()) {
    base::Time started = clock_.Now();
    BatchOutcome out;
    if (ClientEnabled()) out = (this->*loop.batch)(ctx);
    if (out.err && !ctx.Done()) logs::Warnf("[syncer] {} volume={}: {}", loop.label, cfg_.VolumeID, out.err);
    if (loop.wakes_scan && out.result.Progressed) scan_wake_.Notify();
    if (!out.err && out.result.More && out.result.Progressed) continue;
    // After an error the full second: a failing stage must not spin on
    // repeated notifications.
    if (!WaitForWake(ctx, out.err ? nullptr : loop.wake, kLoopFallback, clock_)) return;
    if (loop.upload_floor) {
      base::Duration left = kUploadPassFloor - clock_.Since(started);
      if (left > base::Duration::zero() && base::Sleep(ctx, left, clock_)) return;
    }
  }
}

BatchOutcome Syncer::ApplyBatch(const base::Context& ctx) {
  if (apply_reporter_) return apply_reporter_->ApplyPendingWithResult(ctx);
  return {{}, stages_.Apply->ApplyPending(ctx)};
}

BatchOutcome Syncer::DetectBatch(const base::Context& ctx) {
  int64_t now = NowMs(clock_);
  if (detect_reporter_) return detect_reporter_->DetectPendingWithResult(ctx, now);
  return {{}, stages_.Detect->DetectPending(ctx, now)};
}

BatchOutcome Syncer::UploadBatch(const base::Context& ctx) {
  if (upload_reporter_) return upload_reporter_->RunUploadsWithResult(ctx);
  return {{}, stages_.Upload->RunUploads(ctx)};
}

}  // namespace orveldrive::syncer
