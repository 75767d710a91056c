// orvel-daemon: the per-user agent that remote agents act through.
#include <string>
#include <vector>

#include "orvel-daemon/cmd/orvel-daemon/internal/run/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return orveldaemon::run::Run(args);
}
