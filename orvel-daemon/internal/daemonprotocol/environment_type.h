// The host category ("environment type") that the daemon reports with its
// system information: empty, or a lower-case word of at most 32 bytes
// starting with a letter, then letters, digits and underscores.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orveldaemon::daemonprotocol {

// "environment type must match [a-z][a-z0-9_]{0,31}"
extern const base::Error ErrInvalidEnvironmentType;

// Nil for the empty text and for a valid word; ErrInvalidEnvironmentType
// otherwise.
base::Error ValidateEnvironmentType(std::string_view value);

// The value trimmed of white space when that is valid, else empty.
std::string NormalizeEnvironmentType(std::string_view value);

}  // namespace orveldaemon::daemonprotocol
