#include "orvel-daemon/internal/daemonprotocol/environment_type.h"

#include <re2/re2.h>

#include "base/sentinel.h"
#include "base/text.h"

namespace orveldaemon::daemonprotocol {

const base::Error ErrInvalidEnvironmentType = base::NewSentinel("environment type must match [a-z][a-z0-9_]{0,31}");

namespace {

const RE2& EnvironmentTypePattern() {
  static const RE2 re("^[a-z][a-z0-9_]{0,31}$");
  return re;
}

}  // namespace

base::Error ValidateEnvironmentType(std::string_view value) {
  if (value.empty()) return {};
  if (value.size() > 32 || !base::ValidUTF8(value) || !RE2::FullMatch(value, EnvironmentTypePattern())) {
    return ErrInvalidEnvironmentType;
  }
  return {};
}

std::string NormalizeEnvironmentType(std::string_view value) {
  std::string_view trimmed = base::TrimUnicodeSpace(value);
  if (ValidateEnvironmentType(trimmed)) return {};
  return std::string(trimmed);
}

}  // namespace orveldaemon::daemonprotocol
