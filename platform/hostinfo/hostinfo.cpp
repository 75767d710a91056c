#include "platform/hostinfo/hostinfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace platform::hostinfo {
namespace {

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
    if (key == "VERSION_ID") f.os_version = Unquote(line.substr(eq + 1));
  }
  return f;
}

Facts Read() {
  Facts f;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), {});
    f = ParseOSRelease(text);
    break;
  }
  struct utsname u {};
  if (::uname(&u) == 0) f.kernel_version = u.release;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) f.hostname = host;
  return f;
}

}  // namespace platform::hostinfo
