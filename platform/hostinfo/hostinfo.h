// Facts about the host the daemon reports: kernel release, operating
// system name and version, host name. On this platform they come from
// uname(2), the os-release file and gethostname(2); each fact that cannot
// be read stays empty and is recorded as failed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::hostinfo {

// Names of the facts that can fail.
inline constexpr std::string_view kHostname = "hostname";
inline constexpr std::string_view kOSName = "os_name";
inline constexpr std::string_view kOSVersion = "os_version";
inline constexpr std::string_view kKernelVersion = "kernel_version";

struct Facts {
  std::string kernel_version;  // uname release
  std::string os_name;         // os-release NAME
  std::string os_version;      // os-release VERSION_ID
  std::string hostname;
  // The facts that could not be read, each once, in the order they failed.
  std::vector<std::string> failures;

  bool Failed(std::string_view field) const;
  void Fail(std::string_view field);
};

// Where Read takes each fact from; an empty function or a nullopt answer
// is a failure of that fact.
struct Sources {
  std::function<std::optional<std::string>()> hostname;
  std::function<std::optional<std::string>()> os_release;  // the file's text
  std::function<std::optional<std::string>()> kernel_release;
};
// gethostname(2), /etc/os-release (else /usr/lib/os-release), uname(2).
Sources SystemSources();

Facts Read(const Sources& sources);
Facts Read();

// NAME and VERSION_ID of an os-release text (values may be quoted).
Facts ParseOSRelease(std::string_view text);

}  // namespace platform::hostinfo
