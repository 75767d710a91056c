// UTF-8 checks with the faults a host is told about.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo_net::ffi {

// Nothing when s is valid UTF-8; otherwise the first fault:
// "invalid utf-8 sequence of <n> bytes from index <i>" or
// "incomplete utf-8 byte sequence from index <i>".
std::optional<std::string> Utf8Error(std::string_view s);
// s with each maximal invalid sequence replaced by U+FFFD.
std::string Utf8Lossy(std::string_view s);

}  // namespace kivo_net::ffi
