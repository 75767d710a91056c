#include "orvel-daemon/cmd/orvel-daemon/internal/config/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/io.h"

namespace orveldaemon::config {

namespace {

class RealEnvironment final : public Environment {
 public:
  std::optional<std::string> Lookup(std::string_view name) const override {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  }

  base::Error Set(std::string_view name, std::string_view value) override {
    if (setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
      return base::ErrnoError("setenv", errno);
    }
    return {};
  }

  base::Result<std::string> HomeDir() const override {
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == 0 && found && found->pw_dir && *found->pw_dir) return std::string(found->pw_dir);
    return base::NewError("$HOME is not defined");
  }
};

}  // namespace

Environment& ProcessEnvironment() {
  static RealEnvironment env;
  return env;
}

std::optional<std::string> MapEnvironment::Lookup(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

base::Error MapEnvironment::Set(std::string_view name, std::string_view value) {
  if (name.empty() || name.find('=') != std::string_view::npos) return base::NewError("setenv: invalid argument");
  vars_[std::string(name)] = std::string(value);
  return {};
}

base::Result<std::string> MapEnvironment::HomeDir() const {
  if (home_error) return home_error;
  return home;
}

}  // namespace orveldaemon::config
