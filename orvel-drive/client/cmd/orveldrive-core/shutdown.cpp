/*
 * Runs the shutdown steps in a fixed order, logging failures without stopping.
 */
#include "orvel-drive/client/cmd/orveldrive-core/shutdown.h"

#include "orvel-drive/client/internal/logs/logs.h"

namespace orveldrive::corecmd {

void RunShutdown(const ShutdownSteps& steps, base::Duration budget, base::Clock& clock) {
  if (steps.stop_coordinator) steps.stop_coordinator();
  {
    // Created only after the coordinator has stopped, so that wait uses none of the budget; the
    // three steps below share what is left of it.
    auto [deadline, cancel] = base::WithTimeout(base::Context::Background(), budget, clock);
    if (steps.flush_history) {
      if (base::Error err = steps.flush_history(deadline)) logs::Warnf("[core] final flush sync history: {}", err);
    }
    if (steps.shutdown_server) {
      if (base::Error err = steps.shutdown_server(deadline)) logs::Errorf("[core] shutdown error: {}", err);
    }
    if (steps.flush_proxy) steps.flush_proxy(deadline);
    cancel();
  }
  if (steps.cancel_workers) steps.cancel_workers();
  if (steps.close_ledger) {
    if (base::Error err = steps.close_ledger()) logs::Warnf("[core] close local ledger: {}", err);
  }
  // Last, so that a failure to close the ledger can still be logged.
  if (steps.close_log) steps.close_log();
}

}  // namespace orveldrive::corecmd
