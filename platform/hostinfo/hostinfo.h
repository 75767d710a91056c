// Facts about the host the daemon reports: kernel release, operating
// system name and version, host name. On this platform they come from
// uname(2), the os-release file and gethostname(2).
#pragma once

#include <string>
#include <string_view>

namespace platform::hostinfo {

struct Facts {
  std::string kernel_version;  // uname release
  std::string os_name;         // os-release NAME
  std::string os_version;      // os-release VERSION_ID
  std::string hostname;
};

// Empty members for facts that cannot be read.
Facts Read();

// NAME and VERSION_ID of an os-release text (values may be quoted).
Facts ParseOSRelease(std::string_view text);

}  // namespace platform::hostinfo
