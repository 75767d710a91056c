/*
 * Drives the request pool's Manager through a fake backend, quota and clock, and ends with one
 * test over the daemon-wide InstanceQuota. Fixture tests call Build first, then start instances
 * through Ensure or SelectProfile while the backend's plan decides how a start behaves. Most
 * outcomes are read back from GetStats, the quota's counters and the backend's call counts, with
 * Eventually polling wherever the state changes on another thread. TearDown closes the manager and
 * expects that no broken invariant was recorded, so a fixture test also checks the bookkeeping it
 * leaves behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

#include "orvel-daemon/internal/plugin/quota.h"
#include "orvel-daemon/internal/plugin/requestpool/requestpool.h"
#include "orvel-daemon/internal/plugin/requestpool/test_fakes.h"
#include "orvel-daemon/internal/plugin/requestpool/test_support.h"
#include "orvel-daemon/internal/sandboxruntime/test_util.h"

namespace orveldaemon::plugin::requestpool {
namespace {



class ManagerTest : public ::testing::Test {
 protected:
  // Overwrites the caller's backend and quota with the fixture's, so a test that wants another
  // quota must replace quota_ before calling Build. If New fails, m_ stays null and TearDown
  // returns at once.
  void Build(ManagerOptions extra = {}) {
    extra.backend = backend_;
    extra.quota = quota_;
    extra.check_invariants = true;
    auto m = Manager::New(std::move(extra));
    ASSERT_TRUE(m.ok()) << m.error().text();
    m_ = *m;
  }
  // Runs after tests that already closed the manager too, so it relies on Close being repeatable.
  // Close's result is dropped because a poisoned slot makes it return an error, and Poisoned is
  // left out of the sum because such slots outlast the close.
  void TearDown() override {
    if (!m_) return;
    // Lets starts held by a hang plan finish before the manager is closed.
    backend_->Release();
    (void)m_->Close(kBg);
    EXPECT_EQ(m_->InvariantViolation(), "");
    Stats s = m_->GetStats();
    EXPECT_EQ(s.Starting + s.Idle + s.Busy + s.Closing, 0);
  }
  // Takes the deadline from the system clock, so it suits only managers built without a fake
  // clock; tests on clock_ call m_->Ensure with clock.Now() instead.
  EnsureOptions Opts(int count, base::Duration within = std::chrono::hours(1)) {
    return {count, base::SystemClock().Now() + within};
  }
  std::pair<EnsureResult, base::Error> Ensure(const std::string& server, int count) {
    return m_->Ensure(kBg, fx_.Launch(server), Opts(count));
  }

  Fixture fx_;
  base::FakeClock clock_;  // outlives the manager, which TearDown closes
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  std::shared_ptr<FakeQuota> quota_ = std::make_shared<FakeQuota>();
  // Declared last because members are destroyed in reverse order: the fixture's reference to the
  // manager goes before the clock, backend and quota it was built with.
  std::shared_ptr<Manager> m_;
};

// Each case breaks one option and keeps the others valid, so the exact text shows which check
// fired. The options are filled by position, which ties the cases to the field order backend,
// quota, close timeout.
TEST(ManagerNewTest, OptionChecks) {
  auto backend = std::make_shared<FakeBackend>();
  auto quota = std::make_shared<FakeQuota>();
  struct Case {
    ManagerOptions o;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({{nullptr, quota}, "plugin request pool: backend is required"});
  cases.push_back({{backend, nullptr}, "plugin request pool: shared quota is required"});
  cases.push_back({{backend, quota, std::chrono::seconds(-1)}, "plugin request pool: close timeout must not be negative"});
  for (auto& c : cases) EXPECT_EQ(Manager::New(c.o).error().text(), c.want);
}

// The budget is inclusive: amounts that add up to exactly kMaxProfileBytes fit, one byte more does
// not. In the last case the sum would pass INT64_MAX, so the check has to refuse it without
// relying on a plain signed addition.
TEST(ManagerNewTest, ProfileBudgetBoundary) {
  EXPECT_TRUE(ProfileFits(0, kMaxProfileBytes));
  EXPECT_TRUE(ProfileFits(kMaxProfileBytes - 100, 100));
  EXPECT_FALSE(ProfileFits(kMaxProfileBytes - 100, 101));
  EXPECT_FALSE(ProfileFits(0, kMaxProfileBytes + 1));
  EXPECT_FALSE(ProfileFits(kMaxProfileBytes, INT64_MAX));
}

// Fills the instance capacity with three kinds of slot at once, 60 idle + 10 poisoned + 30
// starting = 100, and shows that the next start is refused. If one kind were not counted, server
// "d" would get its instance.
TEST_F(ManagerTest, SlotsCountStartsInstancesAndPoisonedSlots) {
  Build();
  backend_->plan = [](const StdioLaunch& l, int) {
    Behaviour b;
    // The comma puts both assignments under the if: only "b" fails, and only its cleanup reports
    // the barrier.
    if (l.ServerName() == "b") b.err = base::NewError("boom"), b.cleanup = Barrier();
    if (l.ServerName() == "c") b.hang = true;
    return b;
  };
  // 60 instances.
  auto [a, a_err] = Ensure("a", 60);
  ASSERT_FALSE(a_err) << a_err.text();
  ASSERT_EQ(a.Instances.size(), 60u);
  EXPECT_TRUE(a.Errors.empty());
  // 10 poisoned slots: failed starts whose cleanup hit the barrier.
  auto [b, b_err] = Ensure("b", 10);
  ASSERT_FALSE(b_err);
  ASSERT_EQ(b.Errors.size(), 10u);
  EXPECT_EQ(b.Errors[0].text(), "boom");
  // 30 starts in flight.
  std::thread hanging([&] { (void)Ensure("c", 30); });
  // The in-flight starts must be counted before "d" asks, otherwise there would still be room for
  // it.
  ASSERT_TRUE(Eventually([&] { return m_->GetStats().Starting == 30; }));

  Stats s = m_->GetStats();
  EXPECT_EQ(s.Idle, 60);
  EXPECT_EQ(s.Poisoned, 10);
  EXPECT_EQ(s.PoisonEvents, 10u);
  // The pool of "b" has no usable instance, yet its poisoned slots keep it in the count beside "a"
  // and "c".
  EXPECT_EQ(s.Pools, 3);
  auto [d, d_err] = Ensure("d", 1);
  // A full pool is reported per instance in Errors; the call as a whole still succeeds.
  ASSERT_FALSE(d_err);
  ASSERT_EQ(d.Errors.size(), 1u);
  EXPECT_EQ(d.Errors[0], ErrInstanceCapacity);
  EXPECT_EQ(d.Errors[0].text(), "plugin request pool: resource capacity is exhausted: instance capacity is full");
  // ErrInstanceCapacity wraps the broader ErrResourceExhausted, so callers can test for either
  // one.
  EXPECT_TRUE(base::Is(d.Errors[0], ErrResourceExhausted));
  EXPECT_EQ(m_->GetStats().Pools, 3);  // the refused pool was not kept

  backend_->Release();
  hanging.join();
  EXPECT_EQ(m_->InvariantViolation(), "");
}

// Asks for three where the root may hold two: the call keeps the two that started and adds one
// error for the third. That error joins the pool's exhaustion error with the quota's own, so Is
// matches both and the text has two lines.
TEST_F(ManagerTest, PerRootQuotaRefusalIsResourceExhaustion) {
  // Must come before Build, which hands the current quota_ to the manager.
  quota_ = std::make_shared<FakeQuota>(/*per_root=*/2);
  Build();
  auto [r, err] = Ensure("a", 3);
  ASSERT_FALSE(err);
  EXPECT_EQ(r.Instances.size(), 2u);
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_TRUE(base::Is(r.Errors[0], ErrResourceExhausted));
  EXPECT_TRUE(base::Is(r.Errors[0], plugin::ErrTooManyInstances));
  EXPECT_EQ(r.Errors[0].text(), "plugin request pool: resource capacity is exhausted\nplugin: too many instances: plugin root \"" +
                                    fx_.Root() + "\"");
}

// A process whose end can't be proven leaves a poisoned slot that is never given back: it still
// counts against the root, keeps its pool through Close, and its ID is not issued again.
TEST_F(ManagerTest, BarrierFailurePoisonsForGoodAndRetiresTheID) {
  std::vector<std::string> ids = {"A", "A", "", "B"};
  std::atomic<size_t> next{0};
  // Draws past the end of the list repeat "B", so an extra draw can't index out of range.
  Build({.generate_id = [&] { return ids[std::min(next++, ids.size() - 1)]; }});
  auto [first, err] = Ensure("a", 1);
  ASSERT_FALSE(err);
  ASSERT_EQ(first.Instances.size(), 1u);
  EXPECT_EQ(first.Instances[0], (EnsuredInstance{"A", true}));
  // kill -9: the watcher removes it; its wait cannot prove it gone.
  backend_->Procs()[0]->Exit(Barrier());
  // Poisoned and Idle are polled together, because the watcher handles the exit on its own and the
  // test must not go on halfway through.
  ASSERT_TRUE(Eventually([&] { return m_->GetStats().Poisoned == 1 && m_->GetStats().Idle == 0; }));
  Stats s = m_->GetStats();
  EXPECT_EQ(s.Pools, 1);
  EXPECT_EQ(quota_->Used(fx_.Root()), 1);  // the root's slot stays taken
  auto [again, again_err] = Ensure("a", 1);
  ASSERT_FALSE(again_err);
  ASSERT_EQ(again.Instances.size(), 1u);
  EXPECT_EQ(again.Instances[0].InstanceID, "B");  // "A" was drawn again and refused, then ""
  EXPECT_TRUE(again.Profile.present());
  // Close still returns the barrier error, though "B" was running normally, and the poisoned slot
  // and its pool remain in the stats afterwards.
  base::Error close = m_->Close(kBg);
  EXPECT_TRUE(base::Is(close, Barrier())) << close.text();
  EXPECT_EQ(m_->GetStats().Poisoned, 1);
  EXPECT_EQ(m_->GetStats().Pools, 1);
}

// The counterpart of the barrier case: an exit that is confirmed gives the slot back to the root,
// and losing the last instance removes the pool and its profile bytes.
TEST_F(ManagerTest, KilledIdleServerIsRemovedAndItsSlotFreed) {
  Build();
  auto [r, err] = Ensure("a", 2);
  ASSERT_FALSE(err);
  backend_->Procs()[1]->Exit({});
  ASSERT_TRUE(Eventually([&] { return m_->GetStats().Idle == 1 && m_->GetStats().Closing == 0; }));
  EXPECT_EQ(quota_->Used(fx_.Root()), 1);
  // The killed one is unknown by its id now; the other still answers.
  int not_found = 0;
  for (const auto& inst : r.Instances) {
    // The deadline is the current moment, yet the surviving ID is still found, as looking up a
    // running instance needs no start.
    auto sel = m_->SelectProfile(kBg, {inst.InstanceID, {}}, {base::SystemClock().Now()});
    if (!sel.ok()) {
      EXPECT_EQ(sel.error(), ErrCallTargetNotFound);
      not_found++;
    }
  }
  EXPECT_EQ(not_found, 1);
  // The last one goes too: the pool and its profile are dropped.
  backend_->Procs()[0]->Exit({});
  ASSERT_TRUE(Eventually([&] { return m_->GetStats().Pools == 0; }));
  EXPECT_EQ(m_->GetStats().ProfileBytes, 0);
}

// Pins the idle limit as inclusive by keeping two servers one second apart: at the 60th sweep "a"
// has been idle for 3600 s and is closed, while "b" at 3599 s stays until the next sweep.
TEST_F(ManagerTest, IdleSweepClosesAtExactlyOneHour) {
  base::FakeClock& clock = clock_;
  std::mutex mu;
  std::condition_variable cv;
  int sweeps = 0;
  Build({.clock = &clock, .after_sweep = [&] {
           std::lock_guard<std::mutex> lock(mu);
           sweeps++;
           cv.notify_all();
         }});
  // Advancing the clock before the ticker is registered would lose that time and shift the later
  // ticks.
  clock.WaitForTimers(1);  // the sweeper's ticker
  auto ensure = [&](const std::string& server) {
    // Two hours keeps the startup deadline well beyond the single hour the test plays through.
    auto [r, err] = m_->Ensure(kBg, fx_.Launch(server), {1, clock.Now() + std::chrono::hours(2)});
    ASSERT_FALSE(err);
    ASSERT_EQ(r.Instances.size(), 1u);
  };
  // Ticks land on whole minutes after the sweeper started.
  auto tick = [&](base::Duration step = kSweepInterval) {
    int want;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Read before the clock moves, so a sweep that completes before the wait begins still
      // counts.
      want = sweeps + 1;
    }
    clock.Advance(step);
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return sweeps >= want; }));
  };
  ensure("a");  // idle from the start: 60:00 at the 60th tick
  clock.Advance(std::chrono::seconds(1));
  ensure("b");  // 59:59 at the 60th tick
  // One second has already passed, so this shorter step brings the first sweep to 1:00. The 58
  // ticks after it reach 59:00, where both servers are still idle.
  tick(kSweepInterval - std::chrono::seconds(1));
  for (int i = 1; i < 59; ++i) tick();
  EXPECT_EQ(m_->GetStats().Idle, 2);
  tick();
  EXPECT_EQ(m_->GetStats().IdleGCReclaimed, 1u);
  // The sweep counts the reclaim at once, but the close itself may end later, hence the polling.
  ASSERT_TRUE(Eventually([&] { return m_->GetStats().Pools == 1; }));
  EXPECT_EQ(m_->GetStats().Idle, 1);
  tick();
  EXPECT_EQ(m_->GetStats().IdleGCReclaimed, 2u);
  ASSERT_TRUE(Eventually([&] { return m_->GetStats().Pools == 0; }));
}

// A pool has one profile for all its instances, stored once and charged once to the byte budget. A
// start with a different profile is rejected and stopped, and a pool whose profile doesn't fit is
// not kept.
TEST_F(ManagerTest, ProfilesMustMatchAndFitTheBudget) {
  const size_t one = MakeProfile("p").EncodedBytes();
  Build({.max_profile_bytes = static_cast<int64_t>(2 * one)});
  backend_->plan = [](const StdioLaunch& l, int n) {
    Behaviour b;
    if (l.ServerName() == "a" && n == 1) b.tag = "q";  // another catalogue on the second start
    return b;
  };
  auto [a, a_err] = Ensure("a", 1);
  ASSERT_EQ(a.Instances.size(), 1u);
  // Count is a target and not an increment: one instance is running, so asking for two makes a
  // single new start, the one that returns "q".
  auto [a2, a2_err] = Ensure("a", 2);
  ASSERT_EQ(a2.Errors.size(), 1u);
  EXPECT_EQ(a2.Errors[0].text(), "mcp profile: incompatible: candidate differs from pool profile");
  EXPECT_TRUE(backend_->Procs()[1]->Exited().Fired());  // the odd one was stopped
  // Two pools fill the budget exactly; a third does not fit.
  auto [b, b_err] = Ensure("b", 1);
  EXPECT_EQ(b.Instances.size(), 1u);
  EXPECT_EQ(m_->GetStats().ProfileBytes, static_cast<int64_t>(2 * one));
  auto [c, c_err] = Ensure("c", 1);
  ASSERT_EQ(c.Errors.size(), 1u);
  EXPECT_EQ(c.Errors[0], ErrProfileCapacity);
  EXPECT_EQ(m_->GetStats().Pools, 2);
}

// Closes the manager while a start hangs. The waiting Ensure gets ErrManagerClosed as its overall
// error, and so does each later Ensure or SelectProfile.
TEST_F(ManagerTest, CloseCases) {
  Build();
  backend_->plan = [](const StdioLaunch&, int) { return Behaviour{.hang = true}; };
  std::pair<EnsureResult, base::Error> during;
  std::thread ensure([&] { during = Ensure("a", 1); });
  // Waits until the start is inside the backend, so that Close has something to cancel.
  ASSERT_TRUE(Eventually([&] { return backend_->hanging.load() == 1; }));
  // A close whose context has ended returns its cause and goes on.
  auto [ctx, cancel] = base::WithCancelCause(kBg);
  cancel(base::NewError("caller gave up"));
  // The ended context only stops this caller from waiting; the shutdown continues, which is why
  // the join below can return.
  EXPECT_EQ(m_->Close(ctx).text(), "caller gave up");
  ensure.join();
  EXPECT_EQ(during.second, ErrManagerClosed);
  EXPECT_GE(backend_->saw_cancel.load(), 1);
  EXPECT_FALSE(m_->Close(kBg));
  EXPECT_FALSE(m_->Close(kBg));  // the same completion again
  EXPECT_EQ(Ensure("a", 1).second, ErrManagerClosed);
  EXPECT_EQ(m_->SelectProfile(kBg, {"", fx_.Launch("a")}, {base::SystemClock().Now() + std::chrono::hours(1)}).error(),
            ErrManagerClosed);
  Stats s = m_->GetStats();
  EXPECT_EQ(s.Pools, 0);
  // Only the cancelled start counts as a failure; the calls refused after the close never became
  // starts.
  EXPECT_EQ(s.StartFailures, 1u);
}

TEST_F(ManagerTest, CloseStopsAServerThatIgnoresTheOrderlyClose) {
  Build({.close_timeout = std::chrono::milliseconds(1)});
  auto [r, err] = Ensure("a", 1);
  ASSERT_EQ(r.Instances.size(), 1u);
  // The orderly close does nothing; the connection's close ends in the
  // process wait, which the fake only passes once it was aborted.
  auto proc = backend_->Procs()[0];
  proc->ignore_close = true;
  // Aborts only once the instance is counted as Closing, so the process outlives the orderly
  // attempt and Close has to wait for its real end.
  std::thread killer([&] {
    ASSERT_TRUE(Eventually([&] { return m_->GetStats().Closing == 1; }));
    proc->Abort({});
  });
  EXPECT_FALSE(m_->Close(kBg));
  killer.join();
  EXPECT_TRUE(proc->Exited().Fired());
}

// Count and deadline rules on the fake clock: Ensure tops up to the count, lists all usable
// instances even beyond it, and reports each missing one separately.
TEST_F(ManagerTest, EnsureEdgeTable) {
  base::FakeClock& clock = clock_;
  Build({.clock = &clock});
  auto launch = fx_.Launch("a");
  // Three usable, two asked: all three listed, nothing started.
  auto [three, e1] = m_->Ensure(kBg, launch, {3, clock.Now() + std::chrono::minutes(1)});
  ASSERT_EQ(three.Instances.size(), 3u);
  auto [two, e2] = m_->Ensure(kBg, launch, {2, clock.Now() + std::chrono::minutes(1)});
  EXPECT_FALSE(e2);
  EXPECT_EQ(two.Instances.size(), 3u);
  for (const auto& i : two.Instances) EXPECT_FALSE(i.Created);
  EXPECT_EQ(backend_->calls.load(), 3);
  EXPECT_TRUE(two.Profile.Equal(three.Profile));

  // A deadline already past: one timeout entry per missing instance.
  auto [past, e3] = m_->Ensure(kBg, launch, {5, clock.Now()});
  EXPECT_FALSE(e3);
  EXPECT_EQ(past.Instances.size(), 3u);
  ASSERT_EQ(past.Errors.size(), 2u);
  EXPECT_EQ(past.Errors[0], ErrStartupTimeout);
  EXPECT_EQ(backend_->calls.load(), 3);

  // Argument checks.
  EXPECT_EQ(m_->Ensure(kBg, launch, {0, clock.Now()}).second.text(), "plugin request pool: count must be between 1 and 100");
  EXPECT_EQ(m_->Ensure(kBg, launch, {101, clock.Now()}).second.text(), "plugin request pool: count must be between 1 and 100");
  EXPECT_EQ(m_->Ensure(kBg, launch, {1, std::nullopt}).second.text(), "plugin request pool: startup deadline is required");
  EXPECT_FALSE(m_->Ensure(kBg, StdioLaunch(), {1, clock.Now()}).second.ok());

  // Starts slower than the deadline: stopped at the deadline, each a
  // timeout entry, no overall error.
  backend_->plan = [](const StdioLaunch&, int) { return Behaviour{.hang = true}; };
  std::pair<EnsureResult, base::Error> slow;
  std::thread t([&] { slow = m_->Ensure(kBg, fx_.Launch("b"), {2, clock.Now() + std::chrono::seconds(30)}); });
  // Both starts must be in the backend before the clock moves; otherwise they could time out
  // earlier and saw_cancel would not reach 2.
  ASSERT_TRUE(Eventually([&] { return backend_->hanging.load() == 2; }));
  clock.Advance(std::chrono::seconds(30));
  t.join();
  EXPECT_FALSE(slow.second) << slow.second.text();
  EXPECT_TRUE(slow.first.Instances.empty());
  ASSERT_EQ(slow.first.Errors.size(), 2u);
  EXPECT_EQ(slow.first.Errors[0], ErrStartupTimeout);
  EXPECT_EQ(backend_->saw_cancel.load(), 2);
  EXPECT_EQ(m_->GetStats().Starting, 0);
  // All four start permits are free again, so a timed-out start returns the one it held.
  EXPECT_EQ(quota_->FreePermits(), 4);
}

// Four hanging starts use up the four start permits, so a fifth can only wait. Its deadline also
// covers that wait, and it times out without a backend call.
TEST_F(ManagerTest, StartsWaitForPermitsAndTimeOutWithoutTheBackend) {
  base::FakeClock& clock = clock_;
  Build({.clock = &clock});
  backend_->plan = [](const StdioLaunch&, int) { return Behaviour{.hang = true}; };
  std::vector<std::thread> hung;
  // The one-hour deadlines keep these starts alive when the clock moves by five seconds, so only
  // the fifth call expires.
  for (int i = 0; i < 4; ++i) hung.emplace_back([&, i] { (void)m_->Ensure(kBg, fx_.Launch("a"), {1 + i, clock.Now() + std::chrono::hours(1)}); });
  ASSERT_TRUE(Eventually([&] { return backend_->hanging.load() == 4; }));
  std::pair<EnsureResult, base::Error> fifth;
  std::thread t([&] { fifth = m_->Ensure(kBg, fx_.Launch("b"), {1, clock.Now() + std::chrono::seconds(5)}); });
  ASSERT_TRUE(Eventually([&] { return m_->GetStats().Starting >= 5; }));
  clock.Advance(std::chrono::seconds(5));
  t.join();
  ASSERT_EQ(fifth.first.Errors.size(), 1u);
  EXPECT_TRUE(base::Is(fifth.first.Errors[0], ErrStartupTimeout)) << fifth.first.Errors[0].text();
  EXPECT_EQ(backend_->calls.load(), 4);  // the fifth never reached the backend
  backend_->Release();
  for (auto& h : hung) h.join();
}

// Selects by instance ID or by launch, never both or neither. A launch starts an instance on first
// use and reuses it afterwards, which Created tells apart.
TEST_F(ManagerTest, SelectProfile) {
  Build();
  auto deadline = ProfileOptions{base::SystemClock().Now() + std::chrono::hours(1)};
  // The first target names nothing and the second names both; the two give the same error.
  for (CallTarget bad : {CallTarget{}, CallTarget{"X", fx_.Launch("a")}}) {
    auto r = m_->SelectProfile(kBg, bad, deadline);
    EXPECT_EQ(r.error().text(), "plugin request pool: tool call is invalid: exactly one instance ID or launch is required");
    EXPECT_TRUE(base::Is(r.error(), ErrCallInvalid));
  }
  EXPECT_EQ(m_->SelectProfile(kBg, {"nope", {}}, deadline).error(), ErrCallTargetNotFound);
  auto first = m_->SelectProfile(kBg, {"", fx_.Launch("a")}, deadline);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_TRUE(first->Created);
  EXPECT_TRUE(first->Profile.Equal(MakeProfile("p")));
  auto again = m_->SelectProfile(kBg, {"", fx_.Launch("a")}, deadline);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->Created);
  EXPECT_EQ(again->InstanceID, first->InstanceID);
  auto by_id = m_->SelectProfile(kBg, {first->InstanceID, {}}, {});
  EXPECT_FALSE(by_id.ok());  // the deadline is required even by id
  by_id = m_->SelectProfile(kBg, {first->InstanceID, {}}, deadline);
  ASSERT_TRUE(by_id.ok());
  EXPECT_FALSE(by_id->Created);

  // A start that fails gives its error; one that exits during start-up is
  // never published.
  backend_->plan = [](const StdioLaunch&, int) { return Behaviour{.exit_early = true}; };
  auto exited = m_->SelectProfile(kBg, {"", fx_.Launch("b")}, deadline);
  EXPECT_TRUE(base::Is(exited.error(), ErrProcessExitedDuringStart)) << exited.error().text();
  // Only the pool of "a" is left: the start that exited early gives back its quota slot, and its
  // pool is dropped.
  ASSERT_TRUE(Eventually([&] { return m_->GetStats().Pools == 1; }));
  EXPECT_EQ(quota_->Used(fx_.Root()), 1);
}

// Sixteen threads, four for each role, ensure, select, kill and read stats while the manager
// closes under them. No process exits with the barrier error, so nothing is poisoned and the close
// must end with no pools, no used slots and all permits free.
TEST_F(ManagerTest, ConcurrentEnsureSelectKillAndClose) {
  Build();
  backend_->plan = [](const StdioLaunch& l, int n) {
    Behaviour b;
    if (l.ServerName() == "e" && n % 3 == 0) b.err = base::NewError("flaky start");
    return b;
  };
  std::vector<StdioLaunch> launches;
  for (const char* s : {"a", "b", "c", "d", "e"}) launches.push_back(fx_.Launch(s));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        // Shifts the server by thread and round, so threads of the same role work on different
        // pools at a given round.
        const auto& l = launches[(t + i) % launches.size()];
        switch (t % 4) {
          case 0: (void)m_->Ensure(kBg, l, {1 + i % 3, base::SystemClock().Now() + std::chrono::minutes(5)}); break;
          case 1: (void)m_->SelectProfile(kBg, {"", l}, {base::SystemClock().Now() + std::chrono::minutes(5)}); break;
          case 2: {
            auto procs = backend_->Procs();
            if (!procs.empty()) procs[(i * 7) % procs.size()]->Exit({});
            break;
          }
          case 3: (void)m_->GetStats(); break;
        }
      }
    });
  }
  // Holds the close back until more than 50 starts have been made, so it meets a busy manager.
  EXPECT_TRUE(Eventually([&] { return backend_->calls.load() > 50; }));
  base::Error close = m_->Close(kBg);
  EXPECT_FALSE(close) << close.text();
  // Set only after Close returns, so the threads keep calling into a manager that is closing and
  // then closed.
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(m_->InvariantViolation(), "");
  Stats s = m_->GetStats();
  EXPECT_EQ(s.Pools, 0);
  EXPECT_EQ(quota_->Used(fx_.Root()), 0);
  EXPECT_EQ(quota_->FreePermits(), 4);
}

}  // namespace
}  // namespace orveldaemon::plugin::requestpool

namespace orveldaemon::plugin::requestpool {
namespace {

// The pool over the daemon-wide quota: its per-root limit, its start
// permits and its slots kept after a cleanup barrier failure.
TEST(SharedQuotaTest, ThePoolCountsAgainstTheDaemonQuota) {
  EXPECT_EQ(SharedInstanceQuota(nullptr).error().text(), "plugin request pool: shared quota is required");
  auto real = plugin::InstanceQuota::New(2);
  ASSERT_TRUE(real.ok());
  auto quota = SharedInstanceQuota(*real);
  ASSERT_TRUE(quota.ok());
  auto backend = std::make_shared<FakeBackend>();
  backend->plan = [](const StdioLaunch& l, int) {
    Behaviour b;
    if (l.ServerName() == "b") b.err = base::NewError("boom"), b.cleanup = Barrier();
    return b;
  };
  ManagerOptions o;
  o.backend = backend;
  o.quota = *quota;
  o.check_invariants = true;
  auto m = Manager::New(std::move(o));
  ASSERT_TRUE(m.ok());
  Fixture fx;
  // The servers used here share one plugin root, which is why a failure of "b" reduces what "a"
  // and "c" can get.
  const std::string root = fx.Launch("a").PluginRoot();  // every server of the package
  const auto within = base::SystemClock().Now() + std::chrono::hours(1);

  // A start whose cleanup hits the barrier keeps its place for good.
  auto [b, b_err] = (*m)->Ensure(kBg, fx.Launch("b"), {1, within});
  EXPECT_TRUE(b.Instances.empty());
  EXPECT_EQ((*real)->Count(root), 1);

  // Two asked with one place left: one instance starts, and the other is reported with both the
  // pool's and the daemon quota's error.
  auto [r, err] = (*m)->Ensure(kBg, fx.Launch("a"), {2, within});
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(r.Instances.size(), 1u);
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_TRUE(base::Is(r.Errors[0], ErrResourceExhausted) && base::Is(r.Errors[0], plugin::ErrTooManyInstances))
      << r.Errors[0].text();
  EXPECT_EQ((*real)->Count(root), 2);
  EXPECT_EQ((*real)->StartsInProgress(), 0);

  // A call that needs a new instance of the full root is refused the same
  // way; one on the running instance goes through.
  CallParams p;
  p.Name = "echo";
  // Targeting by launch would need a new instance for "c"; the call below targets by ID and needs
  // no further place.
  auto other = (*m)->StartCallTool(kBg, {"", fx.Launch("c")}, p, {});
  EXPECT_TRUE(base::Is(other.error(), ErrResourceExhausted) && base::Is(other.error(), plugin::ErrTooManyInstances))
      << other.error().text();
  auto call = (*m)->StartCallTool(kBg, {r.Instances[0].InstanceID, std::nullopt}, p, {});
  ASSERT_TRUE(call.ok());
  (void)call->Await(kBg);

  (void)(*m)->Close(kBg);
  EXPECT_EQ((*m)->InvariantViolation(), "");
  // Closing gives back the place of "a", taking the count from 2 to 1; the one left belongs to the
  // poisoned start of "b".
  EXPECT_EQ((*real)->Count(root), 1);
  EXPECT_EQ((*real)->StartsInProgress(), 0);
}

}  // namespace
}  // namespace orveldaemon::plugin::requestpool
