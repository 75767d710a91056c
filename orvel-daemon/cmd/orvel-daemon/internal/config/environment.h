// The process environment as the configuration sees it: variables to read
// and set, and the user's home directory. Tests hand in a map-backed fake.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace orveldaemon::config {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value when it is set (possibly empty).
  virtual std::optional<std::string> Lookup(std::string_view name) const = 0;
  virtual base::Error Set(std::string_view name, std::string_view value) = 0;
  // The user's home directory, or an error when it cannot be determined.
  virtual base::Result<std::string> HomeDir() const = 0;

  // The value, with an empty variable counted as unset.
  std::string Get(std::string_view name) const { return Lookup(name).value_or(""); }
};

// The real process environment; HOME, else the password database.
Environment& ProcessEnvironment();

// An environment held in a map, for tests.
class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string, std::less<>> vars) : vars_(std::move(vars)) {}
  std::optional<std::string> Lookup(std::string_view name) const override;
  base::Error Set(std::string_view name, std::string_view value) override;
  base::Result<std::string> HomeDir() const override;

  // Home directory result; "" with home_error set gives that error.
  std::string home = "/home/tester";
  base::Error home_error;
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace orveldaemon::config
