// Test data for the message-channel tests: incompressible bytes from a
// fixed seed and compressible JSON text of an exact length.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include <fmt/format.h>

namespace orveldaemon::messagechannel::testutil {

inline std::string RandomBytes(size_t n, uint64_t seed = 1) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    for (int k = 0; k < 8; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  for (uint64_t v = rng(); i < n; ++i, v >>= 8) s[i] = static_cast<char>(v);
  return s;
}

// A JSON array of small records, cut or padded with spaces to n bytes.
inline std::string JsonText(size_t n) {
  std::string s = "[";
  for (int i = 0; s.size() < n; ++i) {
    s += fmt::format(R"({{"id":{},"path":"/Users/me/Documents/report-{}.txt","size":{}}},)", i, i % 97, i * 31);
  }
  s.resize(n);
  return s;
}

}  // namespace orveldaemon::messagechannel::testutil
