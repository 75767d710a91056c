// orveldrive-core: the drive synchronisation core. The desktop host starts
// it with its settings in the environment; it takes no arguments.
#include "orvel-drive/client/cmd/orveldrive-core/app.h"
#include "platform/signals.h"

int main() {
  // Before any thread starts, so every thread inherits the blocked signals.
  platform::ShutdownSignals signals;
  return orveldrive::corecmd::Run(signals);
}
