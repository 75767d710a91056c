// Random ids, hashes and encodings.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// n bytes from the system's cryptographic random source (getrandom).
Result<std::string> RandomBytes(size_t n);
// 2n lower-case hex digits of n random bytes.
Result<std::string> RandomHex(size_t n);
// A random UUID v4 in the canonical lower-case 8-4-4-4-12 form.
Result<std::string> NewUUIDv4();

using Sha256Digest = std::array<uint8_t, 32>;
Sha256Digest Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);
Sha256Digest HmacSha256(std::string_view key, std::string_view data);

// Incremental SHA-256. Not thread-safe.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(std::string_view data);
  Sha256Digest Finish();

 private:
  void* ctx_;
};

// CRC-64/XZ: the ECMA-182 polynomial, reflected, the running value inverted
// before and after each update (so any split of the data into updates gives
// the same value). Not thread-safe; copying is cheap.
class Crc64 {
 public:
  void Update(std::string_view data);
  uint64_t value() const { return crc_; }
  void Reset() { crc_ = 0; }

 private:
  uint64_t crc_ = 0;
};
uint64_t Crc64Of(std::string_view data);

std::string HexEncode(std::string_view bytes);
std::string HexEncode(const Sha256Digest& d);
Result<std::string> HexDecode(std::string_view hex);

// Standard base64 with padding, and the URL alphabet with or without it.
std::string Base64Encode(std::string_view data);
std::string Base64URLEncode(std::string_view data, bool pad = false);
// Decoding accepts exactly the encoder's form (padding as configured).
Result<std::string> Base64Decode(std::string_view text);
Result<std::string> Base64URLDecode(std::string_view text, bool pad = false);

}  // namespace base
