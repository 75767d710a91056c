/*
 * Runs the shutdown sequence on recorded steps and a fake clock, so order and deadlines are
 * checked without real waiting. Recorder supplies a full set of steps that note their names and
 * the deadline they saw. The second test replaces some of them to use up the budget and to fail.
 */
#include "orvel-drive/client/cmd/orveldrive-core/shutdown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel-drive/client/core/coordinator/coordinator_fakes.h"

namespace orveldrive::corecmd {
namespace {

// Records each step with whether its deadline had passed when it began.
struct Recorder {
  std::vector<std::string> steps;
  std::vector<std::optional<base::Time>> deadlines;

  // The steps capture this recorder by pointer, so it must outlive them.
  ShutdownSteps Steps() {
    ShutdownSteps s;
    s.stop_coordinator = [this] { steps.push_back("coordinator"); };
    s.flush_history = [this](const base::Context& ctx) { return Within("history", ctx); };
    s.shutdown_server = [this](const base::Context& ctx) { return Within("server", ctx); };
    s.flush_proxy = [this](const base::Context& ctx) { (void)Within("proxy", ctx); };
    s.cancel_workers = [this] { steps.push_back("workers"); };
    s.close_ledger = [this] {
      steps.push_back("ledger");
      return base::Error();
    };
    s.close_log = [this] { steps.push_back("log"); };
    return s;
  }
  // Tags a step whose context is already done, so an expired budget shows up in the order list
  // itself.
  base::Error Within(const std::string& name, const base::Context& ctx) {
    steps.push_back(name + (ctx.Done() ? " (expired)" : ""));
    deadlines.push_back(ctx.Deadline());
    return {};
  }
};

TEST(ShutdownTest, WorkersFirstThenOneSharedDeadlineThenTheRest) {
  Recorder r;
  base::FakeClock clock;
  const base::Time start = clock.Now();
  RunShutdown(r.Steps(), kShutdownBudget, clock);
  EXPECT_EQ(r.steps,
            (std::vector<std::string>{"coordinator", "history", "server", "proxy", "workers", "ledger", "log"}));
  ASSERT_EQ(r.deadlines.size(), 3u);
  // The fake clock never moves here, so the deadline is exactly start plus 5 seconds, and three
  // equal values show that no step got a fresh budget.
  for (const auto& d : r.deadlines) EXPECT_EQ(d, start + std::chrono::seconds(5));
}

TEST(ShutdownTest, AFlushThatUsesUpTheBudgetLeavesNoneForTheServer) {
  coordinator::testutil::ScopedLogCapture log;
  Recorder r;
  base::FakeClock clock;
  ShutdownSteps s = r.Steps();
  s.flush_history = [&](const base::Context& ctx) {
    r.steps.push_back("history");
    // Moving the clock by the full budget puts the shared deadline in the past before the server
    // step begins.
    clock.Advance(kShutdownBudget);  // the flush takes the whole budget
    return base::Errorf("flush: {}", ctx.Err());
  };
  s.shutdown_server = [&](const base::Context& ctx) -> base::Error {
    r.steps.push_back(ctx.Done() ? "server (expired)" : "server");
    return ctx.Err();
  };
  s.flush_proxy = nullptr;  // no proxy
  RunShutdown(s, kShutdownBudget, clock);
  // Both failures are passed over: the workers, the ledger and the log still get their turn, and
  // the empty proxy step leaves no entry.
  EXPECT_EQ(r.steps, (std::vector<std::string>{"coordinator", "history", "server (expired)", "workers", "ledger", "log"}));
  EXPECT_TRUE(log->Has("level=WARN msg=\"[core] final flush sync history: flush: context deadline exceeded\""))
      << log->Text();
  EXPECT_TRUE(log->Has("level=ERROR msg=\"[core] shutdown error: context deadline exceeded\"")) << log->Text();
}

}  // namespace
}  // namespace orveldrive::corecmd
