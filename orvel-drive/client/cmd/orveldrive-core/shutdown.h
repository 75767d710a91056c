// The shutdown sequence of the entry: the volume workers first, waited for
// without a time limit; then one deadline shared by the history flush, the
// loopback server's graceful shutdown and the proxy flush; then the
// background tasks are cancelled and the ledger and the log file closed.
// A failing step is logged and the sequence goes on.
#pragma once

#include <functional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace orveldrive::corecmd {

inline constexpr base::Duration kShutdownBudget = std::chrono::seconds(5);

struct ShutdownSteps {
  std::function<void()> stop_coordinator;
  std::function<base::Error(const base::Context&)> flush_history;
  std::function<base::Error(const base::Context&)> shutdown_server;
  std::function<void(const base::Context&)> flush_proxy;  // empty without a proxy
  std::function<void()> cancel_workers;
  std::function<base::Error()> close_ledger;
  std::function<void()> close_log;  // empty without a log file
};

// Runs the steps in order; an empty step is skipped.
void RunShutdown(const ShutdownSteps& steps, base::Duration budget = kShutdownBudget,
                 base::Clock& clock = base::SystemClock());

}  // namespace orveldrive::corecmd
