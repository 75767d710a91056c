// orvel-daemon: the per-user agent that remote agents act through.
#include <string>
#include <vector>

#include "orvel-daemon/cmd/orvel-daemon/internal/run/run.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
  // Before any thread or child exists: a write to a child's closed stdin
  // fails with EPIPE instead of ending the daemon, and children still
  // start with the default disposition.
  platform::InstallSigpipeHandler();
  std::vector<std::string> args(argv, argv + argc);
  return orveldaemon::run::Run(args);
}
