// Collects the host description the daemon sends with its hello: the
// platform's host facts plus the daemon's own directories and the user's
// login shell. The result is normalised by the hello itself.
#pragma once

#include <string>

#include "orvel-daemon/internal/daemonprotocol/hello.h"

namespace orveldaemon::hostinfo {

struct Inputs {
  std::string environment_type;
  std::string home_dir;
  std::string orvel_dir;
  std::string shell_path;  // the login shell, e.g. $SHELL
};

daemonprotocol::SystemInfo Collect(const Inputs& in);

}  // namespace orveldaemon::hostinfo
