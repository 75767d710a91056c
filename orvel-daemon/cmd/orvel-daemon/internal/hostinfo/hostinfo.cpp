#include "orvel-daemon/cmd/orvel-daemon/internal/hostinfo/hostinfo.h"

#include "platform/hostinfo/hostinfo.h"

namespace orveldaemon::hostinfo {

daemonprotocol::SystemInfo Collect(const Inputs& in) {
  platform::hostinfo::Facts f = platform::hostinfo::Read();
  daemonprotocol::SystemInfo s;
  s.schema_version = 1;
  s.environment_type = in.environment_type;
  s.hostname = f.hostname;
  s.os_name = f.os_name;
  s.os_version = f.os_version;
  s.kernel_version = f.kernel_version;
  s.home_dir = in.home_dir;
  s.orvel_dir = in.orvel_dir;
  if (!in.shell_path.empty()) {
    std::string_view p = in.shell_path;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    s.shell = daemonprotocol::ShellInfo{std::string(p.substr(p.rfind('/') + 1)), in.shell_path};
  }
  return s;
}

}  // namespace orveldaemon::hostinfo
