// Case-insensitive ordinal comparison of texts, as used for path
// containment and environment variable names.
//
// Both texts are upper-cased character by character with the Unicode simple
// mapping (one character to one character; invalid UTF-8 bytes count as
// U+FFFD), encoded as UTF-16, and the code unit sequences are compared
// lexicographically. Thread-safe.
#pragma once

#include <string_view>

namespace orveldaemon::ordinal {

// -1, 0 or 1.
int CompareFold(std::string_view left, std::string_view right);
inline bool EqualFold(std::string_view left, std::string_view right) { return CompareFold(left, right) == 0; }

// The simple upper-case mapping of one character.
char32_t SimpleUpper(char32_t r);

}  // namespace orveldaemon::ordinal
