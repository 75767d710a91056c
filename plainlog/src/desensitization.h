// Masking of sensitive substrings in log text.
//
// `RemoveSensitiveLog` overwrites, in place and with '*', the content of
// marked spans, document and object tokens, the user-name segment of
// home-directory paths ("/Users/<name>/") and the payload and signature of
// RS256 JSON Web Tokens. The text is treated as bytes: the length never
// changes and nothing is read or written outside [data, data + length).
//
// Stateless; safe to call from any thread on distinct buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plainlog::desensitization {

void RemoveSensitiveLog(std::uint8_t* data, std::size_t length);

}  // namespace plainlog::desensitization
