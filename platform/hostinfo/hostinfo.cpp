/*
 * Collects host facts from three injectable sources and records each one that yields nothing. Read
 * calls the sources in a fixed order, passes the os-release text through ParseOSRelease and marks
 * missing values with Facts::Fail, so one failure leaves the other facts intact. The overload
 * without arguments does the same with the system's own sources.
 */
#include "platform/hostinfo/hostinfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace platform::hostinfo {
namespace {

// Strips one pair of matching quotes and drops the backslash before an escaped character, so
// "a\"b" in double quotes becomes a"b. Unquoted text, mismatched quotes and a lone quote come back
// unchanged, backslashes included.
std::string Unquote(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return v;
}

}  // namespace

Facts ParseOSRelease(std::string_view text) {
  Facts f;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos || line.empty() || line[0] == '#') continue;
    std::string key = line.substr(0, eq);
    if (key == "NAME") f.os_name = Unquote(line.substr(eq + 1));
    // Only the text after the first '=' is the value, so later ones stay in it; a repeated key
    // overwrites the earlier value.
    if (key == "VERSION_ID") f.os_version = Unquote(line.substr(eq + 1));
  }
  return f;
}

bool Facts::Failed(std::string_view field) const {
  for (const std::string& f : failures) {
    if (f == field) return true;
  }
  return false;
}

void Facts::Fail(std::string_view field) {
  if (!Failed(field)) failures.emplace_back(field);
}

Sources SystemSources() {
  Sources s;
  s.hostname = []() -> std::optional<std::string> {
    char host[256] = {};
    // Passing one byte less than the zeroed buffer keeps a terminating zero even if the name is
    // truncated.
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == 0) return std::nullopt;
    return std::string(host);
  };
  s.os_release = []() -> std::optional<std::string> {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
      std::ifstream in(path);
      if (!in) continue;
      // The first file that opens is the answer, whatever it holds; the second path is not
      // consulted to fill in missing keys.
      return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    return std::nullopt;
  };
  s.kernel_release = []() -> std::optional<std::string> {
    struct utsname u {};
    if (::uname(&u) != 0 || u.release[0] == 0) return std::nullopt;
    return std::string(u.release);
  };
  return s;
}

Facts Read(const Sources& sources) {
  Facts f;
  auto read = [](const std::function<std::optional<std::string>()>& fn) {
    return fn ? fn() : std::nullopt;
  };
  if (auto h = read(sources.hostname)) {
    f.hostname = *h;
  } else {
    f.Fail(kHostname);
  }
  std::optional<std::string> release = read(sources.os_release);
  Facts os = release ? ParseOSRelease(*release) : Facts{};
  f.os_name = os.os_name;
  f.os_version = os.os_version;
  // An absent os-release and one with a missing or empty key end up the same here: the empty field
  // is what counts as the failure.
  if (f.os_name.empty()) f.Fail(kOSName);
  if (f.os_version.empty()) f.Fail(kOSVersion);
  if (auto k = read(sources.kernel_release)) {
    f.kernel_version = *k;
  } else {
    f.Fail(kKernelVersion);
  }
  return f;
}

Facts Read() { return Read(SystemSources()); }

}  // namespace platform::hostinfo
