// Sentinel errors defined at namespace scope.
#pragma once

#include <string>

#include "base/error.h"

namespace base {

// A leaf error for a sentinel defined at namespace scope: its node is also
// held by a registry that is never destroyed, so tasks still running while
// the process exits can copy and compare the sentinel after its own static
// object is gone.
Error NewSentinel(std::string text);

// The same for a sentinel of another node type (a wire error, a typed
// error): returns err, its node held by the registry.
Error KeepSentinel(Error err);

}  // namespace base
