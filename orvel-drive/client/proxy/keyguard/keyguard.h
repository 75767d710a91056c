// Limits on the object keys the proxy creates in storage.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/sentinel.h"

namespace orveldrive::keyguard {

inline const base::Error ErrZORBKeyTooLong = base::NewSentinel("zorb key exceeds 1000 bytes");
inline const base::Error ErrPathSegmentTooLong = base::NewSentinel("file or directory name exceeds 240 bytes");

inline constexpr size_t kMaxKeyBytes = 1000;
inline constexpr size_t kMaxSegmentBytes = 240;

// ErrZORBKeyTooLong for a physical key over 1000 bytes, else
// ErrPathSegmentTooLong for a segment of the logical key over 240 bytes.
base::Error ValidateCreateTarget(std::string_view logical_key, std::string_view physical_key);

}  // namespace orveldrive::keyguard
