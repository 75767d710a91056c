// The crash guards and error texts of the C interface's exports.
#pragma once

#include <string>
#include <string_view>

#include "base/failpoint.h"
#include "kivo_net/ffi/log.h"

namespace kivo_net::ffi {

// A host-owned copy of an error text (freed with KivoNet_Error_free); the
// empty text when it holds a NUL.
char* ErrorText(std::string_view text);

// Runs an export body that returns an error text; a crash gives
// "panic error".
template <class F>
char* GuardText(std::string_view name, F&& body) {
  try {
    ORVEL_FAILPOINT(name);
    return body();
  } catch (...) {
    return ErrorText("panic error");
  }
}

// Runs an export body without a result; a crash is logged as a warning
// "panic <name>".
template <class F>
void GuardVoid(std::string_view name, F&& body) {
  try {
    ORVEL_FAILPOINT(name);
    body();
  } catch (...) {
    try {
      Log(Level::kWarn, "kivo_net", "panic " + std::string(name));
    } catch (...) {
    }
  }
}

}  // namespace kivo_net::ffi
