// The result codes of the C interface and how errors map to them.
#pragma once

#include <cerrno>
#include <cstdint>

#include "base/error.h"
#include "base/io.h"
#include "plainlog/quelmlog/core/src/writer.h"

namespace plainlog {

inline constexpr std::int32_t kResultOk = 0;
inline constexpr std::int32_t kResultOsError = 1;  // errno set
inline constexpr std::int32_t kResultInvalid = 2;
inline constexpr std::int32_t kResultLocked = 3;
inline constexpr std::int32_t kResultTooLarge = 4;
inline constexpr std::int32_t kResultOther = 255;

// An error with an errno is 1 (and sets errno), then a writer error by its
// kind, then 255.
inline std::int32_t ResultCode(const base::Error& err) {
  if (!err) return kResultOk;
  if (int e = base::ErrnoOf(err)) {
    errno = e;
    return kResultOsError;
  }
  if (const auto* core = base::As<quelmlog::CoreError>(err)) {
    switch (core->kind()) {
      case quelmlog::CoreError::kTooLarge:
        return kResultTooLarge;
      case quelmlog::CoreError::kHeaderLimit:
        return kResultInvalid;
      case quelmlog::CoreError::kLocked:
        return kResultLocked;
      case quelmlog::CoreError::kTooManyNewFile:
        return kResultOther;
    }
  }
  return kResultOther;
}

}  // namespace plainlog
