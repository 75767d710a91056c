// Protocol-buffers wire primitives for the hand-written codecs: base-128
// varints and their sizes. Readers work on a view and never allocate;
// writers append into a buffer sized beforehand.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base::protowire {

enum class WireType : uint8_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// Number of 7-bit groups of v (1 for 0..127, 10 for 2^63 and above).
constexpr int VarintSize(uint64_t v) {
  int n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Appends v as a varint to out.
inline void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

inline void AppendBytes(std::string& out, std::string_view b) {
  AppendVarint(out, b.size());
  out.append(b);
}

// Why a read failed.
enum class ReadFault { kNone, kTruncated, kOverflow };

// Reads one varint from the front of in (at most 10 bytes, a 10th byte of
// 0 or 1) and advances in past it. On failure in is left unchanged.
inline ReadFault ReadVarint(std::string_view& in, uint64_t& v) {
  uint64_t result = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (i >= in.size()) return ReadFault::kTruncated;
    const uint8_t b = static_cast<uint8_t>(in[i]);
    if (i == 9 && b > 1) return ReadFault::kOverflow;
    result |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      v = result;
      in.remove_prefix(i + 1);
      return ReadFault::kNone;
    }
  }
  return ReadFault::kOverflow;
}

// Reads a length varint and that many bytes; the bytes are a view into in.
inline ReadFault ReadBytes(std::string_view& in, std::string_view& out) {
  std::string_view rest = in;
  uint64_t n = 0;
  if (ReadFault f = ReadVarint(rest, n); f != ReadFault::kNone) return f;
  if (n > rest.size()) return ReadFault::kTruncated;
  out = rest.substr(0, static_cast<size_t>(n));
  rest.remove_prefix(static_cast<size_t>(n));
  in = rest;
  return ReadFault::kNone;
}

}  // namespace base::protowire
