// The per-volume syncer: four loops that keep one volume moving both ways.
//
// The syncer owns no sync logic. Each loop drives one stage through the
// small interfaces declared here:
//   pull      (P1)    RemotePuller      the change-feed pull
//   downlink  (P2)    RemoteApplyStep   pending applies
//   scan      (P3/P4) LocalDetectStep   pending scans through the detector
//   upload    (P5)    UploadStep        upload intents
// The downlink, scan and upload loops run their next batch at once only
// when the last one returned no error and reported both more due work and
// progress; otherwise they wait for their one-slot wake signal or 1 s, and
// after an error the full second, deaf to wakes. A pass of the upload loop
// that waited lasts at least 100 ms. The pull loop follows an adaptive
// schedule (`PollScheduler`) and is woken by connectivity recovery.
//
// Every wait and timer runs on the injected clock. A loop ends only when
// its context ends; a crash (an exception escaping a stage) is logged with
// its stack, becomes the loop's error and ends the other three loops.
//
// Thread safety: the Notify operations may be called from any thread at any
// time, also before Run; they never block and coalesce into one pending
// wake per loop. Run is called once. Each stage is driven by its own loop
// only, so the syncer never runs two batches of one stage at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task.h"
#include "orvel-drive/client/core/runtimepolicy/runtimepolicy.h"
#include "orvel-drive/client/core/syncer/pathlock.h"

namespace orveldrive::syncer {

// The answer of one stage batch to its loop.
struct BatchResult {
  bool More = false;        // further work is due right away (the batch was full)
  bool Progressed = false;  // at least one piece of work was completed
  friend bool operator==(const BatchResult&, const BatchResult&) = default;
};

// A batch's result together with its error; both may be set.
struct BatchOutcome {
  BatchResult result;
  base::Error err;
};

// One pull: whether changes were taken in (or more are waiting), and the
// error; both may be set.
struct PullOutcome {
  bool has_changes = false;
  base::Error err;
};

class RemotePuller {
 public:
  virtual ~RemotePuller() = default;
  virtual PullOutcome Pull(const base::Context& ctx) = 0;
};

class RemoteApplyStep {
 public:
  virtual ~RemoteApplyStep() = default;
  virtual base::Error ApplyPending(const base::Context& ctx) = 0;
};
// Optional on the apply stage.
class ApplyBatchReporter {
 public:
  virtual ~ApplyBatchReporter() = default;
  virtual BatchOutcome ApplyPendingWithResult(const base::Context& ctx) = 0;
};

class LocalDetectStep {
 public:
  virtual ~LocalDetectStep() = default;
  virtual base::Error DetectPending(const base::Context& ctx, int64_t now_ms) = 0;
};
// Optional on the detect stage.
class DetectBatchReporter {
 public:
  virtual ~DetectBatchReporter() = default;
  virtual BatchOutcome DetectPendingWithResult(const base::Context& ctx, int64_t now_ms) = 0;
};
// Optional on the detect stage: stores the function it calls after it has
// queued upload intents.
class UploadWakeSetter {
 public:
  virtual ~UploadWakeSetter() = default;
  virtual void SetUploadWake(std::function<void()> fn) = 0;
};

class UploadStep {
 public:
  virtual ~UploadStep() = default;
  virtual base::Error RunUploads(const base::Context& ctx) = 0;
};
// Optional on the upload stage.
class UploadBatchReporter {
 public:
  virtual ~UploadBatchReporter() = default;
  virtual BatchOutcome RunUploadsWithResult(const base::Context& ctx) = 0;
};

// The fallback puller: never any changes.
class NoopPuller final : public RemotePuller {
 public:
  PullOutcome Pull(const base::Context&) override { return {}; }
};

// The fallback upload stage: does nothing (a debug line).
class NoopUploadStep final : public UploadStep {
 public:
  base::Error RunUploads(const base::Context& ctx) override;
};

struct PollConfig {
  base::Duration Active{};  // pace while changes come; > 0 makes the schedule adaptive
  base::Duration Idle{};    // pace after IdleAfter empty pulls in a row
  int IdleAfter = 0;
  base::Duration BackoffMax{};  // cap of the doubling error backoff
};

struct Config {
  std::string VolumeID;
  std::shared_ptr<runtimepolicy::Store> Policy;  // may be absent
  base::Duration PullTimeout{};                  // 0 or less: 10 s
  base::Duration TickInterval{};                 // 0 or less: 1 s
  PollConfig Poll;
};

// Apply and Detect are required; an absent Puller becomes NoopPuller and an
// absent Upload NoopUploadStep.
struct Stages {
  std::shared_ptr<RemotePuller> Puller;
  std::shared_ptr<RemoteApplyStep> Apply;
  std::shared_ptr<LocalDetectStep> Detect;
  std::shared_ptr<UploadStep> Upload;
};

// The pull schedule. Not safe for concurrent use (the pull loop owns it).
class PollScheduler {
 public:
  PollScheduler(PollConfig cfg, base::Duration fixed);

  bool Adaptive() const { return cfg_.Active > base::Duration::zero(); }
  // The delay before the first pull.
  base::Duration First() const { return Adaptive() ? cfg_.Active : fixed_; }
  // The delay after a pull: the fixed tick when not adaptive; after an
  // error a backoff from Active doubling up to BackoffMax (the empty streak
  // kept); after changes Active (streak and backoff reset); after an empty
  // pull Idle once IdleAfter empty pulls came in a row, else Active.
  base::Duration Next(bool active, bool pull_err);
  int EmptyStreak() const { return empty_streak_; }

 private:
  PollConfig cfg_;
  base::Duration fixed_;
  int empty_streak_ = 0;
  base::Duration backoff_{};
};

class Syncer {
 public:
  // Applies the defaults; an absent locker becomes a fresh one, an absent
  // clock the system clock (which must outlive the syncer either way).
  // Hands NotifyUploadReady to a detect stage that takes an upload wake.
  // Nothing starts yet.
  static base::Result<std::unique_ptr<Syncer>> New(Config cfg, Stages stages,
                                                   std::shared_ptr<PathLocker> locker = nullptr,
                                                   base::Clock* clock = nullptr);
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // Runs the four loops until ctx ends (its error, after the stop line) or
  // one of them crashes (the crash error).
  base::Error Run(const base::Context& ctx);

  void NotifyLocalChange();   // scan wake
  void NotifyRemoteChange();  // downlink wake
  void NotifyUploadReady();   // upload wake
  // Connectivity, downlink, scan and upload wakes, in that order.
  void NotifyRemoteAvailable();

  const std::shared_ptr<PathLocker>& locker() const { return locker_; }
  const Config& config() const { return cfg_; }

 private:
  struct Loop;
  Syncer(Config cfg, Stages stages, std::shared_ptr<PathLocker> locker, base::Clock& clock);

  void PullLoop(const base::Context& ctx, PollScheduler& sched);
  PullOutcome PullOnce(const base::Context& ctx);
  base::Duration NextPullDelay(PollScheduler& sched, bool active, bool pull_err) const;
  void BatchLoop(const base::Context& ctx, const Loop& loop);
  bool ClientEnabled() const;

  BatchOutcome ApplyBatch(const base::Context& ctx);
  BatchOutcome DetectBatch(const base::Context& ctx);
  BatchOutcome UploadBatch(const base::Context& ctx);

  Config cfg_;
  Stages stages_;
  // The optional operations of the stages, found once by New.
  ApplyBatchReporter* apply_reporter_ = nullptr;
  DetectBatchReporter* detect_reporter_ = nullptr;
  UploadBatchReporter* upload_reporter_ = nullptr;
  std::shared_ptr<PathLocker> locker_;
  base::Clock& clock_;
  base::WakeSignal downlink_wake_;
  base::WakeSignal scan_wake_;
  base::WakeSignal upload_wake_;
  base::WakeSignal connectivity_wake_;
};

// Unix epoch milliseconds on clock.
inline int64_t NowMs(const base::Clock& clock) { return base::UnixMillis(clock.Now()); }

}  // namespace orveldrive::syncer
