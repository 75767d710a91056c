/*
 * Tests a Monitor with a probe the test answers by hand and, in most cases, a fake clock, so that
 * the test and not real time decides when a probe ends or a caller's limit runs out. ScriptedProbe
 * stands in for the shell and Updates records what on_update receives; both are declared before
 * the Monitor that calls into them, so they outlive it. The tests first wait for a state (a call
 * started, a delivery begun, a timer set) and only then act on it, which keeps the threads in a
 * known order without sleeps.
 */
#include "orvel-daemon/internal/shellenv/monitor.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace orveldaemon::shellenv {
namespace {

using namespace std::chrono_literals;

// A probe the test drives: each call waits until the test answers it (or
// its context ends), and the test sees every call start.
class ScriptedProbe {
 public:
  // Fills in only the probe seam. The returned function holds a pointer to this object, which
  // therefore has to live as long as the monitor using it.
  Monitor::Seams Seams() {
    Monitor::Seams s;
    s.probe = [this](const base::Context& ctx, const Shell&, const std::string&, base::Duration) {
      return Call(ctx);
    };
    return s;
  }

  // Counts the call and wakes WaitCalls before blocking, so a test knows the probe is in flight.
  // An answer queued beforehand is taken at once, and a queued answer wins over a context that has
  // already ended.
  base::Result<std::vector<std::string>> Call(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    ++calls_;
    cv_.notify_all();
    base::WaitUntil(ctx, cv_, lock, [&] { return !answers_.empty(); });
    if (answers_.empty()) return ctx.Err();
    auto a = std::move(answers_.front());
    answers_.pop_front();
    return a;
  }

  void Answer(base::Result<std::vector<std::string>> a) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(a));
    cv_.notify_all();
  }

  // The count is cumulative over the whole test: WaitCalls(2) means the second probe has started,
  // not that two are running.
  void WaitCalls(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return calls_ >= n; });
  }

  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int calls_ = 0;
  std::deque<base::Result<std::vector<std::string>>> answers_;
};

// Records delivered snapshots; can hold the first delivery.
class Updates {
 public:
  // Records the snapshot before it may block, so WaitCount sees a delivery that is still being
  // held. Waiting on cv_ gives up mu_, which lets Got and Release run meanwhile. With the hold
  // set, the first call has got_.size() == 1 and stays until Release; a second would find 2 and
  // return.
  std::function<void(const Snapshot&)> Callback() {
    return [this](const Snapshot& s) {
      std::unique_lock lock(mu_);
      got_.push_back(s);
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_first_ || got_.size() > 1 || released_; });
    };
  }
  // Written without the lock, so call it before the monitor can deliver anything.
  void HoldFirst() { hold_first_ = true; }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void WaitCount(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return got_.size() >= n; });
  }
  std::vector<Snapshot> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Snapshot> got_;
  bool hold_first_ = false;
  bool released_ = false;
};

// The common setup: a shell that resolves without touching the system, and a fallback environment
// that is easy to tell from a probed one. The config keeps a pointer to the caller's clock.
MonitorConfig Config(base::FakeClock& clock) {
  MonitorConfig cfg;
  cfg.clock = &clock;
  cfg.dir = "/home/u";
  cfg.resolve_shell = [] { return base::Result<Shell>(Shell{"zsh", "/bin/zsh"}); };
  cfg.fallback_env = [] { return std::vector<std::string>{"FALLBACK=1"}; };
  return cfg;
}

TEST(MonitorTest, TwoCallersShareOneProbe) {
  base::FakeClock clock;
  ScriptedProbe probe;
  Updates updates;
  auto cfg = Config(clock);
  cfg.on_update = updates.Callback();
  Monitor m(cfg, probe.Seams());
  Snapshot a, b;
  std::thread first([&] { a = m.ProbeOnce(base::Context::Background(), 5s); });
  probe.WaitCalls(1);
  // A joiner with a context of its own that ends only when the test says:
  // it is waiting on the call before the probe is answered.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread second([&, ctx = ctx] { b = m.ProbeOnce(ctx, 5s); });
  // Its wait limit is a timer on the fake clock: once that exists, it has
  // joined.
  clock.WaitForTimers(2);
  probe.Answer(std::vector<std::string>{"A=1"});
  // Both threads write plain variables, so a and b may be read only after the joins.
  first.join();
  second.join();
  EXPECT_EQ(probe.Calls(), 1);
  EXPECT_EQ(b.env, a.env);
  EXPECT_EQ(b.probed_at, a.probed_at);
  EXPECT_EQ(m.CurrentEnv(), (std::vector<std::string>{"A=1"}));
  EXPECT_EQ(m.GetSnapshot().shell, (Shell{"zsh", "/bin/zsh"}));
  // Close waits for the delivery, so the count read next is final.
  ASSERT_FALSE(m.Close(base::Context::Background()));
  EXPECT_EQ(updates.Got().size(), 1u);
}

TEST(MonitorTest, CallerGivingUpGetsALocalFailure) {
  base::FakeClock clock;
  ScriptedProbe probe;
  Updates updates;
  auto cfg = Config(clock);
  cfg.on_update = updates.Callback();
  Monitor m(cfg, probe.Seams());
  // The caller's limit is 100 ms and the probe's is 5 s, so advancing the clock by 100 ms ends the
  // caller's wait and leaves the probe running.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms, clock);
  Snapshot got;
  std::thread caller([&, ctx = ctx] { got = m.ProbeOnce(ctx, 5s); });
  probe.WaitCalls(1);
  clock.Advance(100ms);
  caller.join();
  EXPECT_TRUE(base::Is(got.err, base::DeadlineExceeded)) << got.err.text();
  EXPECT_EQ(got.env, (std::vector<std::string>{"FALLBACK=1"}));
  // The probe goes on to its own end and publishes.
  probe.Answer(std::vector<std::string>{"LATE=1"});
  // No caller is waiting for this probe any more, so the delivery is the sign that its snapshot
  // has been published.
  updates.WaitCount(1);
  EXPECT_FALSE(updates.Got()[0].err);
  EXPECT_EQ(m.CurrentEnv(), (std::vector<std::string>{"LATE=1"}));
}

TEST(MonitorTest, FailureKeepsTheLastGoodAndShortensTheInterval) {
  base::FakeClock clock;
  ScriptedProbe probe;
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<base::Duration> delays;
  int elapse = 0;  // waits the test lets elapse
  auto seams = probe.Seams();
  // Replaces the loop's timed wait: it notes the requested delay, then blocks until the test
  // grants one elapse or the context ends. One grant lets one wait through, so the loop cannot run
  // ahead of the test.
  seams.wait = [&](const base::Context& ctx, base::Duration d, base::WakeSignal&) {
    std::unique_lock lock(mu);
    delays.push_back(d);
    cv.notify_all();
    base::WaitUntil(ctx, cv, lock, [&] { return elapse > 0; });
    if (elapse == 0) return Monitor::WaitResult::kCanceled;
    --elapse;
    return Monitor::WaitResult::kElapsed;
  };
  Monitor m(Config(clock), seams);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop([&, ctx = ctx] { m.Start(ctx); });
  // Returns the delay of the nth wait. The loop asks for it only after handling the previous
  // probe, so this also tells the test that the probe's outcome has been taken in.
  auto wait_delays = [&](size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return delays.size() >= n; });
    return delays[n - 1];
  };
  auto let_elapse = [&] {
    std::lock_guard lock(mu);
    ++elapse;
    cv.notify_all();
  };
  EXPECT_EQ(wait_delays(1), 5min);  // nothing published yet
  let_elapse();
  probe.WaitCalls(1);
  probe.Answer(std::vector<std::string>{"GOOD=1"});
  EXPECT_EQ(wait_delays(2), 5min);
  let_elapse();
  probe.WaitCalls(2);
  probe.Answer(base::NewError("probe broke"));
  EXPECT_EQ(wait_delays(3), 30s);
  // The snapshot carries the new error together with the environment of the earlier good probe.
  auto snap = m.GetSnapshot();
  EXPECT_EQ(snap.err.text(), "probe broke");
  EXPECT_EQ(snap.env, (std::vector<std::string>{"GOOD=1"}));
  EXPECT_EQ(snap.shell, (Shell{"zsh", "/bin/zsh"}));
  // Start returns only once its context ends or the monitor closes, so the cancel must come before
  // the join.
  cancel();
  loop.join();
}

TEST(MonitorTest, NoShellAndNoEarlierProbe) {
  base::FakeClock clock;
  ScriptedProbe probe;
  auto cfg = Config(clock);
  // The resolver's error wraps ErrUnavailable in a longer text, so the checks below use Is and not
  // equality.
  cfg.resolve_shell = [] { return base::Result<Shell>(base::Errorf("{} on darwin", ErrUnavailable)); };
  Monitor m(cfg, probe.Seams());
  auto s = m.ProbeOnce(base::Context::Background(), 5s);
  EXPECT_TRUE(base::Is(s.err, ErrUnavailable));
  EXPECT_TRUE(base::Is(s.shell_err, ErrUnavailable));
  EXPECT_EQ(s.env, (std::vector<std::string>{"FALLBACK=1"}));
  EXPECT_EQ(probe.Calls(), 0);
}

TEST(MonitorTest, CloseDuringAProbeDeliversTheCancelledSnapshot) {
  base::FakeClock clock;
  ScriptedProbe probe;
  Updates updates;
  auto cfg = Config(clock);
  cfg.on_update = updates.Callback();
  Monitor m(cfg, probe.Seams());
  Snapshot got;
  std::thread caller([&] { got = m.ProbeOnce(base::Context::Background(), 5s); });
  probe.WaitCalls(1);
  // No answer is queued, so the scripted probe can end only through its context, which Close
  // cancels.
  ASSERT_FALSE(m.Close(base::Context::Background()));
  // Close returned after the delivery.
  auto delivered = updates.Got();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_TRUE(base::Is(delivered[0].err, base::Canceled)) << delivered[0].err.text();
  caller.join();
  EXPECT_TRUE(base::Is(got.err, base::Canceled));
  EXPECT_FALSE(m.Close(base::Context::Background()));
  auto after = m.ProbeOnce(base::Context::Background(), 5s);
  EXPECT_EQ(after.err, ErrMonitorClosed);
  EXPECT_EQ(after.env, (std::vector<std::string>{"FALLBACK=1"}));
  m.Start(base::Context::Background());  // returns at once when closed
}

TEST(MonitorTest, OvertakenUpdateIsSkipped) {
  base::FakeClock clock;
  ScriptedProbe probe;
  Updates updates;
  updates.HoldFirst();
  auto cfg = Config(clock);
  cfg.on_update = updates.Callback();
  Monitor m(cfg, probe.Seams());
  for (const char* v : {"N=1", "N=2", "N=3"}) {
    // Queued before the probe starts, so ProbeOnce can run on this thread without blocking on the
    // script.
    probe.Answer(std::vector<std::string>{v});
    auto s = m.ProbeOnce(base::Context::Background(), 5s);
    ASSERT_EQ(s.env, (std::vector<std::string>{v}));
    // Without this wait N=2 could be published before the delivery of N=1 began, and N=1 itself
    // would be the one skipped.
    if (std::string(v) == "N=1") updates.WaitCount(1);  // the first is being delivered, and held
  }
  // While N=1 is held, N=2 is published and then replaced by N=3, so only N=3 is left to deliver
  // after the release.
  updates.Release();
  ASSERT_FALSE(m.Close(base::Context::Background()));
  auto got = updates.Got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].env, (std::vector<std::string>{"N=1"}));
  EXPECT_EQ(got[1].env, (std::vector<std::string>{"N=3"}));
}

TEST(MonitorTest, EmptyDirectoryFailsEveryProbe) {
  auto cfg = MonitorConfig{};
  // An empty string is a set value, unlike nullopt, so $HOME is not used in its place. The shell
  // resolves without error, which leaves the directory as the cause of the failure.
  cfg.dir = "";
  cfg.resolve_shell = [] { return base::Result<Shell>(Shell{"sh", "/bin/sh"}); };
  cfg.fallback_env = [] { return std::vector<std::string>{"FALLBACK=1"}; };
  Monitor m(cfg);
  auto s = m.GetSnapshot();
  EXPECT_EQ(s.err, ErrMonitorDirUnavailable);
  EXPECT_EQ(m.CurrentEnv(), (std::vector<std::string>{"FALLBACK=1"}));
  EXPECT_FALSE(m.Close(base::Context::Background()));
}

}  // namespace
}  // namespace orveldaemon::shellenv
