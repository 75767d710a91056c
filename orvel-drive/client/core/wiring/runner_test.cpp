/*
 * Drives VolumeRunner and the reconcile loop with fakes that write what happens to them into a
 * shared Journal. Where a run must be steered from outside, the test starts it on a second thread,
 * meets it at a signal or at a pending timer of the fake clock, then cancels or fires a request
 * and joins before reading the result. Fixture supplies a minimal set of parts, and the tests
 * replace or add the ones they examine. Time moves only through the fake clock, so the waits are
 * checked to the millisecond or second without sleeping.
 */
#include "orvel-drive/client/core/wiring/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "base/task.h"
#include "orvel-drive/client/core/syncer/tree_lister.h"
#include "orvel-drive/client/internal/logs/logs.h"

namespace orveldrive::wiring {
namespace {

using ::testing::HasSubstr;

// Records what happened, in order, from any thread.
class Journal {
 public:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  // Returns a copy taken under the lock, so a test can walk it while runner threads still add
  // entries.
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Compares whole strings: "wake" would not count a "wake all" entry.
  int Count(const std::string& e) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), e));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// Stands in for the syncer: Run announces itself, then either throws or blocks until its context
// ends, and the Notify methods leave one distinct entry per kind of wake-up.
class FakeSync final : public SyncLoops {
 public:
  explicit FakeSync(Journal& j) : j_(j) {}
  base::Error Run(const base::Context& ctx) override {
    j_.Add("sync run");
    // Fires after the journal entry, so a test released by this signal already finds "sync run".
    started.Fire();
    // Leaves before "sync end" is written; that entry therefore marks a stop by cancellation.
    if (crash) throw base::Panic("syncer blew up");
    (void)base::DoneSignal().Wait(ctx);
    // Reached once ctx has ended: the signal waited on above is a temporary that nobody can fire.
    j_.Add("sync end");
    return ctx.Err();
  }
  void NotifyLocalChange() override { j_.Add("wake local"); }
  void NotifyRemoteChange() override { j_.Add("wake remote"); }
  void NotifyRemoteAvailable() override { j_.Add("wake all"); }
  // A plain bool read by the thread that calls Run, so set it before the run starts.
  bool crash = false;
  base::DoneSignal started;

 private:
  Journal& j_;
};

// Answers "not ready" for the first not_ready calls, then gives the final error or, without one,
// success. With not_ready = 2, calls 1 and 2 are refused and call 3 returns true.
class FakeBootstrap final : public Bootstrapper {
 public:
  explicit FakeBootstrap(int not_ready, base::Error final_err = {}) : not_ready_(not_ready), final_(final_err) {}
  base::Result<bool> Bootstrap(const base::Context&) override {
    ++calls;
    if (calls <= not_ready_) return syncer::ErrTreeListerNotReady;
    if (final_) return final_;
    return true;
  }
  // Atomic because tests read it while the runner's thread is still counting.
  std::atomic<int> calls{0};

 private:
  int not_ready_;
  base::Error final_;
};

class FakeTemps final : public TempCleaner {
 public:
  explicit FakeTemps(Journal& j) : j_(j) {}
  // The cancel-during-bootstrap test compares the full journal, so a call during that wait would
  // show up there as an extra entry.
  void CleanupInactiveTemps() override { j_.Add("temps inactive"); }
  void CleanupStoppedTemps() override { j_.Add("temps stopped"); }

 private:
  Journal& j_;
};

// Member order matters: j comes first because sync takes a reference to it, and it is destroyed
// last. The parts also hold this and the clock's address, so a Fixture must outlive the runner
// built from it.
struct Fixture {
  Journal j;
  base::FakeClock clock;
  std::shared_ptr<FakeSync> sync = std::make_shared<FakeSync>(j);
  std::shared_ptr<connectivity::Tracker> tracker = std::make_shared<connectivity::Tracker>();

  RunnerParts Parts() {
    // Bootstrap, Reconcile and Audit stay unset here; a test that needs one assigns it before
    // moving the parts into the runner.
    RunnerParts p;
    p.VolumeID = "9";
    // Blocks until its context ends, so "watcher end" proves that the group's context was
    // cancelled.
    p.Watcher = [this](const base::Context& ctx) {
      j.Add("watcher run");
      (void)base::DoneSignal().Wait(ctx);
      j.Add("watcher end");
      return ctx.Err();
    };
    p.Sync = sync;
    p.Connectivity = tracker;
    p.Temps = std::make_shared<FakeTemps>(j);
    p.CloseLocalRecovery = [this] { j.Add("recovery closed"); };
    p.Clock = &clock;
    return p;
  }
};

TEST(VolumeRunner, BootstrapRetriesEvery500msUntilReadyThenRunsTheGroup) {
  Fixture f;
  auto boot = std::make_shared<FakeBootstrap>(2);
  auto parts = f.Parts();
  parts.Bootstrap = boot;
  VolumeRunner runner(std::move(parts));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error result;
  // The thread gets its own copy of ctx, while result is shared by reference and may be read only
  // after the join.
  std::thread t([&, ctx = ctx] { result = runner.Run(ctx); });
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // The retry timer appears after the refused attempt has returned, so the call count is settled
    // here and Advance has a timer to act on. Attempts fall at 0, 500 and 1000 ms of fake time.
    f.clock.WaitForTimers(1);
    EXPECT_EQ(boot->calls.load(), attempt);
    f.clock.Advance(std::chrono::milliseconds(499));
    EXPECT_EQ(boot->calls.load(), attempt);  // not yet: the wait is 500 ms
    f.clock.Advance(std::chrono::milliseconds(1));
  }
  // An empty error converts to false, so this passes when the signal fired and fails if ctx ended
  // first.
  ASSERT_FALSE(f.sync->started.Wait(ctx));
  EXPECT_EQ(boot->calls.load(), 3);
  cancel();
  t.join();
  EXPECT_TRUE(base::Is(result, base::Canceled)) << result.text();
  auto ev = f.j.Events();
  // The exit steps ran after every member ended, in their order.
  ASSERT_GE(ev.size(), 3u);
  // The watcher and the syncer stop in no fixed order, so only the last two entries are compared.
  EXPECT_EQ(std::vector<std::string>(ev.end() - 2, ev.end()),
            (std::vector<std::string>{"recovery closed", "temps stopped"}));
  EXPECT_EQ(f.j.Count("watcher end"), 1);
  EXPECT_EQ(f.j.Count("sync end"), 1);
}

TEST(VolumeRunner, CancelDuringTheBootstrapWaitRunsTheExitStepsAndUnsubscribes) {
  Fixture f;
  auto parts = f.Parts();
  // Enough refusals to keep the runner in its retry wait until the test cancels it.
  parts.Bootstrap = std::make_shared<FakeBootstrap>(1'000'000);
  VolumeRunner runner(std::move(parts));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error result;
  std::thread t([&, ctx = ctx] { result = runner.Run(ctx); });
  // A pending timer shows that Run has reached the bootstrap wait, by which point it must already
  // be subscribed to the tracker.
  f.clock.WaitForTimers(1);
  // While subscribed, a recovery wakes the syncer.
  f.tracker->ObserveFailure(base::NewCodedError("network_unavailable", "offline"));
  // Success after a failure counts as the recovery and produces the one "wake all" entry.
  f.tracker->ObserveSuccess();
  cancel();
  t.join();
  EXPECT_TRUE(base::Is(result, base::Canceled)) << result.text();
  // The exact list also shows that the group never started: there is no "watcher run" or "sync
  // run".
  EXPECT_EQ(f.j.Events(), (std::vector<std::string>{"wake all", "recovery closed", "temps stopped"}));
  // No subscription is left behind.
  f.tracker->ObserveFailure(base::NewCodedError("network_unavailable", "offline"));
  // Repeats the failure and success pair after Run has returned; a leftover subscription would
  // raise the count to 2.
  f.tracker->ObserveSuccess();
  EXPECT_EQ(f.j.Count("wake all"), 1);
}

TEST(VolumeRunner, StepsBeforeTheGroupEndTheRun) {
  struct Case {
    std::string name;
    base::Error restore;
    base::Error bootstrap;
    std::string want;
  } cases[] = {
      {"restore fails", base::NewError("disk gone"), {}, "wiring: restore directory conversions volume=9: disk gone"},
      {"bootstrap fails", {}, base::NewError("feed refused"), "feed refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto parts = f.Parts();
    // In the second case c.restore is an empty error, so the run gets past this step and on to the
    // bootstrap.
    parts.RestoreDirectoryConversions = [&](const base::Context&) { return c.restore; };
    // With 0 refusals the first call already returns the final result. An error other than "not
    // ready" must end the run instead of being retried, since nothing here advances the clock.
    parts.Bootstrap = std::make_shared<FakeBootstrap>(0, c.bootstrap);
    VolumeRunner runner(std::move(parts));
    base::Error err = runner.Run(base::Context::Background());
    // The restore error is wrapped with the step and the volume ID from Fixture, while the
    // bootstrap error comes through unchanged.
    EXPECT_EQ(err.text(), c.want);
    // No member started, yet the exit steps below still have to run once.
    EXPECT_EQ(f.j.Count("sync run"), 0);
    EXPECT_EQ(f.j.Count("recovery closed"), 1);
    EXPECT_EQ(f.j.Count("temps stopped"), 1);
  }
}

// The folders an earlier run left empty go before the watcher looks at the
// tree; failing to remove them only keeps them for the next start.
TEST(VolumeRunner, EmptiedFoldersGoBeforeTheGroupAndTheirFailureDoesNotEndTheRun) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "fails" : "succeeds");
    // Captures log output in memory for the run. It is reset after the join, when the runner's
    // thread can no longer write to it.
    logs::SetOutput(std::make_shared<base::MemoryWriter>());
    Fixture f;
    auto parts = f.Parts();
    parts.RestoreDirectoryConversions = [&](const base::Context&) {
      f.j.Add("conversions");
      return base::Error();
    };
    parts.RemoveEmptiedFolders = [&](const base::Context&) {
      f.j.Add("emptied folders");
      return fails ? base::NewError("disk busy") : base::Error();
    };
    VolumeRunner runner(std::move(parts));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Error result;
    std::thread t([&, ctx = ctx] { result = runner.Run(ctx); });
    ASSERT_FALSE(f.sync->started.Wait(ctx));
    cancel();
    t.join();
    logs::SetOutput(nullptr);
    EXPECT_TRUE(base::Is(result, base::Canceled)) << result.text();
    auto ev = f.j.Events();
    ASSERT_GE(ev.size(), 2u);
    // Only the first two entries have a fixed order; the members that start afterwards run
    // concurrently.
    EXPECT_EQ(std::vector<std::string>(ev.begin(), ev.begin() + 2),
              (std::vector<std::string>{"conversions", "emptied folders"}));
    // Holds in both rounds: "disk busy" must not keep the syncer from starting.
    EXPECT_EQ(f.j.Count("sync run"), 1);
  }
}

TEST(VolumeRunner, ACrashingMemberEndsTheWholeGroup) {
  logs::SetOutput(std::make_shared<base::MemoryWriter>());
  Fixture f;
  f.sync->crash = true;
  std::atomic<int> reconcile_passes{0};
  auto parts = f.Parts();
  parts.Reconcile = [&](const base::Context&) {
    ++reconcile_passes;
    return base::Error();
  };
  // Ends only through its context, so "audit end" shows that the syncer's crash cancelled the
  // other members.
  parts.Audit = [&](const base::Context& ctx, runtimepolicy::Store*, syncer::ConsistencyAuditor::ScheduleFunc) {
    (void)base::DoneSignal().Wait(ctx);
    f.j.Add("audit end");
    return ctx.Err();
  };
  VolumeRunner runner(std::move(parts));
  // The background context is never cancelled, so Run can return here only because the crash ended
  // the group; otherwise the test would hang.
  base::Error err = runner.Run(base::Context::Background());
  logs::SetOutput(nullptr);
  // The exception is turned into Run's error. Prefix and message are checked apart, which leaves
  // the text between them open.
  EXPECT_THAT(err.text(), HasSubstr("panic error: "));
  EXPECT_THAT(err.text(), HasSubstr("syncer blew up"));
  EXPECT_EQ(f.j.Count("watcher end"), 1);
  EXPECT_EQ(f.j.Count("audit end"), 1);
  EXPECT_EQ(f.j.Count("temps stopped"), 1);
}

// A full resynchronisation the server asks for ends the run once the
// members have stopped, asking the coordinator to start the volume over.
TEST(VolumeRunner, AFullSyncRequestEndsTheRunWithARestartRequest) {
  Fixture f;
  base::OneShot requested;
  auto parts = f.Parts();
  parts.FullSyncRequested = requested;
  VolumeRunner runner(std::move(parts));
  base::Error err;
  // Nothing cancels this context; the request fired below is what ends the run.
  std::thread t([&] { err = runner.Run(base::Context::Background()); });
  ASSERT_FALSE(f.sync->started.Wait(base::Context::Background()));
  requested.Fire();
  t.join();
  // The sentinel must stay recognisable through the wrapping that adds the volume to the text.
  EXPECT_TRUE(base::Is(err, coordinator::ErrWorkerRestart)) << err.text();
  EXPECT_EQ(err.text(), "wiring: volume=9 needs a full sync: coordinator: worker restart requested");
  EXPECT_EQ(f.j.Count("sync end"), 1);
  EXPECT_EQ(f.j.Count("watcher end"), 1);
  EXPECT_EQ(f.j.Count("temps stopped"), 1);
}

// The first reconcile pass waits for the watch of the whole root: a change
// made after that pass but before the watch would otherwise stay unseen
// until the next pass, 15 minutes later by default.
TEST(VolumeRunner, TheReconcileLoopStartsOnceTheWatcherWatchesTheRoot) {
  logs::SetOutput(std::make_shared<base::MemoryWriter>());
  Fixture f;
  // These signals fire in a chain: watcher_started, then release by the test, then watching, then
  // reconciled.
  base::DoneSignal watcher_started, release, watching, reconciled;
  auto parts = f.Parts();
  parts.Watcher = [&](const base::Context& ctx) {
    watcher_started.Fire();
    (void)release.Wait(ctx);
    // Written before watching fires. The other way round, the reconcile pass could reach the
    // journal first and the order check would fail by chance.
    f.j.Add("watching");
    watching.Fire();
    (void)base::DoneSignal().Wait(ctx);
    return ctx.Err();
  };
  // The gate under test: the reconcile loop must not begin until this wait returns.
  parts.WaitWatching = [&](const base::Context& ctx) { return watching.Wait(ctx); };
  parts.Reconcile = [&](const base::Context&) {
    f.j.Add("reconcile pass");
    reconciled.Fire();
    return base::Error();
  };
  // Both backlog checks report nothing pending, so the first pass is not deferred.
  parts.HasPendingScans = []() -> base::Result<bool> { return false; };
  parts.HasPendingApplies = []() -> base::Result<bool> { return false; };
  VolumeRunner runner(std::move(parts));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error result;
  std::thread t([&, ctx = ctx] { result = runner.Run(ctx); });
  ASSERT_FALSE(watcher_started.Wait(base::Context::Background()));
  ASSERT_FALSE(f.sync->started.Wait(base::Context::Background()));
  // The watcher is still held at release, so an entry at this point would mean that the loop
  // ignored the gate.
  EXPECT_EQ(f.j.Count("reconcile pass"), 0) << "a pass ran before the watch existed";
  release.Fire();
  ASSERT_FALSE(reconciled.Wait(base::Context::Background()));
  cancel();
  t.join();
  logs::SetOutput(nullptr);
  EXPECT_TRUE(base::Is(result, base::Canceled)) << result.text();
  std::vector<std::string> order;
  for (const std::string& e : f.j.Events()) {
    // Drops the other members' entries, such as "sync run", whose position varies. The fake clock
    // stands still, so a second pass is not due.
    if (e == "watching" || e == "reconcile pass") order.push_back(e);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"watching", "reconcile pass"}));
}

TEST(VolumeRunner, FailureRetryWakesTheLoopOfItsDirection) {
  Fixture f;
  VolumeRunner runner(f.Parts());
  // Works without Run. Only "download" wakes the remote side; an empty or unknown direction falls
  // back to the local one.
  for (const char* d : {"download", "upload", "", "sideways"}) runner.WakeFailureRetry(d);
  EXPECT_EQ(f.j.Events(), (std::vector<std::string>{"wake remote", "wake local", "wake local", "wake local"}));
  VolumeRunner empty(RunnerParts{});
  empty.WakeFailureRetry("download");  // no syncer: nothing
}

TEST(VolumeRunner, AuditScheduleFollowsPolicyUnlessOverridden) {
  struct Case {
    // A zero override means "not set": the first row then expects the default policy's 1800 s and
    // 900 s, the second its own 5 s and 2 s.
    base::Duration interval_override, cooldown_override;
    base::Duration want_interval, want_cooldown;
  } cases[] = {
      {{}, {}, std::chrono::seconds(1800), std::chrono::seconds(900)},
      {std::chrono::seconds(5), std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(2)},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto parts = f.Parts();
    syncer::AuditSchedule got;
    // Instead of auditing, asks the schedule function for its answer under the default policy,
    // then returns an error so that Run ends by itself.
    parts.Audit = [&](const base::Context&, runtimepolicy::Store*, syncer::ConsistencyAuditor::ScheduleFunc s) {
      got = s(runtimepolicy::Default());
      return base::NewError("audit done");
    };
    parts.AuditIntervalOverride = c.interval_override;
    parts.AuditCooldownOverride = c.cooldown_override;
    VolumeRunner runner(std::move(parts));
    EXPECT_EQ(runner.Run(base::Context::Background()).text(), "audit done");
    EXPECT_EQ(got.Interval, c.want_interval);
    EXPECT_EQ(got.Cooldown, c.want_cooldown);
  }
}

TEST(ReconcileLoop, DeferredAttemptsRetryAfter30sAndPolicyChangesReschedule) {
  auto out = std::make_shared<base::MemoryWriter>();
  logs::SetOutput(out);
  base::FakeClock clock;
  auto policy = runtimepolicy::NewStore();
  std::atomic<bool> scans_pending{true};
  std::atomic<int> passes{0};
  // Wraps the pass in two backlog checks, scans first and applies second. While scans_pending is
  // true the pass is skipped, and passes stays at 0.
  auto attempt = NewBacklogAwareReconcileRun(
      "9", [&]() -> base::Result<bool> { return scans_pending.load(); },
      []() -> base::Result<bool> { return false; },
      [&](const base::Context&) {
        ++passes;
        return base::Error();
      });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error result;
  std::thread t([&, ctx = ctx] {
    result = RunReconcileWithPolicy(
        ctx, policy.get(), [](const runtimepolicy::Policy& p) { return std::chrono::seconds(p.LocalReconcileIntervalSeconds); },
        "reconcile volume=9", attempt, clock);
  });
  // The first attempt at once is deferred: the next comes 30 s later.
  clock.WaitForTimers(1);
  EXPECT_EQ(out->Count("[reconcile] defer volume=9: pending local scans"), 1u);
  clock.Advance(std::chrono::seconds(29));
  EXPECT_EQ(out->Count("pending local scans"), 1u);
  // Cleared one second before the retry, so the attempt at 30 s finds no backlog and runs the
  // pass.
  scans_pending = false;
  clock.Advance(std::chrono::seconds(1));
  // The next timer is armed after the attempt has finished, which makes the count below stable.
  clock.WaitForTimers(1);
  EXPECT_EQ(passes.load(), 1);
  // Now the policy interval (900 s) applies; a change reschedules only.
  clock.Advance(std::chrono::seconds(899));
  EXPECT_EQ(passes.load(), 1);
  auto p = policy->Get();
  p.LocalReconcileIntervalSeconds = 60;
  policy->Set(p);
  // Wait for the reschedule line, then for the new timer.
  while (out->Count("interval updated; rescheduling") == 0) std::this_thread::yield();
  clock.WaitForTimers(1);
  EXPECT_EQ(passes.load(), 1);
  // The new interval counts from the reschedule: the pass ran at 30 s, the change came at 929 s,
  // and the next pass is due at 989 s.
  clock.Advance(std::chrono::seconds(60));
  clock.WaitForTimers(1);
  EXPECT_EQ(passes.load(), 2);
  cancel();
  t.join();
  logs::SetOutput(nullptr);
  EXPECT_TRUE(base::Is(result, base::Canceled));
  EXPECT_EQ(out->Count("[wiring] reconcile volume=9 interval updated; rescheduling"), 1u);
}

TEST(ReconcileLoop, AttemptErrorsAreLoggedAndTheLoopGoesOn) {
  auto out = std::make_shared<base::MemoryWriter>();
  logs::SetOutput(out);
  base::FakeClock clock;
  std::atomic<int> attempts{0};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // With no policy store, the loop works from the zero interval that the function returns.
  std::thread t([&, ctx = ctx] {
    (void)RunReconcileWithPolicy(
        ctx, nullptr, [](const runtimepolicy::Policy&) { return base::Duration::zero(); }, "reconcile volume=9",
        [&](const base::Context&) {
          ++attempts;
          return std::pair<bool, base::Error>{true, base::NewError("walk failed")};
        },
        clock);
  });
  clock.WaitForTimers(1);
  clock.Advance(std::chrono::seconds(1));  // an interval of 0 waits 1 s
  clock.WaitForTimers(1);
  EXPECT_EQ(attempts.load(), 2);
  cancel();
  t.join();
  logs::SetOutput(nullptr);
  // One line per failed attempt, led by the name given to the loop; the second line shows that the
  // first failure did not stop it.
  EXPECT_EQ(out->Count("[wiring] reconcile volume=9: walk failed"), 2u);
}

}  // namespace
}  // namespace orveldrive::wiring
