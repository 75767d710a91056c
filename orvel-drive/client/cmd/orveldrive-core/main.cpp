// orveldrive-core: the drive synchronisation core. The desktop host starts
// it with its settings in the environment; it takes no arguments.
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "platform/signals.h"

namespace logs = orveldrive::logs;

int main() {
  // Before any thread starts, so every thread inherits the blocked signals.
  platform::ShutdownSignals signals;

  logs::SetRunID(logs::NewRunID());
  const char* cwd = std::getenv("CWD");
  logs::Closer close_log = [] { return base::Error(); };
  if (auto configured = logs::ConfigureDesktopCore(cwd ? cwd : "")) {
    close_log = configured->close;
    if (!configured->path.empty()) logs::Infof("[core] logging to {}", configured->path);
  } else {
    logs::Warnf("[core] file log disabled: {}", configured.error());
  }

  logs::Infof("[core] started");
  int sig = signals.Wait(base::Context::Background());
  logs::Infof("[core] shutdown requested signal={}", sig);
  logs::Infof("[core] stopped");
  (void)close_log();
  return 0;
}
