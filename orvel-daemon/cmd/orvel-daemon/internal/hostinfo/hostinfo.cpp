#include "orvel-daemon/cmd/orvel-daemon/internal/hostinfo/hostinfo.h"

#include "base/json.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/logging/logging.h"

namespace orveldaemon::hostinfo {

namespace hi = platform::hostinfo;

std::vector<Observation> Observations(const hi::Facts& host, const std::optional<daemonprotocol::SystemInfo>& info,
                                      bool shell_failed, bool home_failed) {
  auto row = [&](std::string_view field, bool failed, bool present) {
    return Observation{std::string(field), failed ? "failure" : (info && present ? "present" : "absent")};
  };
  const daemonprotocol::SystemInfo empty;
  const daemonprotocol::SystemInfo& s = info ? *info : empty;
  return {
      row("environment_type", false, !s.environment_type.empty()),
      row(hi::kHostname, host.Failed(hi::kHostname), !s.hostname.empty()),
      row(hi::kOSName, host.Failed(hi::kOSName), !s.os_name.empty()),
      row(hi::kOSVersion, host.Failed(hi::kOSVersion), !s.os_version.empty()),
      row(hi::kKernelVersion, host.Failed(hi::kKernelVersion), !s.kernel_version.empty()),
      row("home_dir", home_failed, !s.home_dir.empty()),
      row("orvel_dir", false, !s.orvel_dir.empty()),
      row("shell", shell_failed, s.shell.has_value()),
  };
}

std::optional<daemonprotocol::SystemInfo> CollectFromHost(const Inputs& in, const hi::Facts& host) {
  daemonprotocol::SystemInfo s;
  s.schema_version = 1;
  s.environment_type = in.environment_type;
  s.hostname = host.hostname;
  s.os_name = host.os_name;
  s.os_version = host.os_version;
  s.kernel_version = host.kernel_version;
  s.orvel_dir = in.orvel_dir;
  bool shell_failed = false;
  if (in.resolve_shell) {
    base::Result<shellenv::Shell> shell = in.resolve_shell();
    shell_failed = !shell.ok();
    if (shell.ok()) s.shell = daemonprotocol::ShellInfo{shell->type, shell->path};
  }
  const bool home_failed = !in.home_dir.ok();
  if (!home_failed) s.home_dir = *in.home_dir;

  std::optional<daemonprotocol::SystemInfo> info = daemonprotocol::NormalizeSystemInfo(s, in.platform);
  for (const Observation& o : Observations(host, info, shell_failed, home_failed)) {
    logging::Log("info", "daemon system info collection",
                 {{"platform", in.platform}, {"field", o.field}, {"result", o.result}});
  }
  return info;
}

std::optional<daemonprotocol::SystemInfo> Collect(const Inputs& in) { return CollectFromHost(in, hi::Read()); }

}  // namespace orveldaemon::hostinfo
