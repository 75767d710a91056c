// The CRC-64 of object data (CRC-64/XZ, base::Crc64) as the client feeds
// and compares it: the digest an upload or a whole-object download is read
// through, and the check of an upload against the checksum the service
// answers in "X-Zorb-Hash-Crc64ecma".
//
// A digest belongs to one request of one task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "zorb/request.h"

namespace zorb {

class Digest {
 public:
  static constexpr int kSize = 8;
  static constexpr int kBlockSize = 1;

  void Write(std::string_view bytes) { crc_.Update(bytes); }
  void Reset() { crc_.Reset(); }
  uint64_t Sum64() const { return crc_.value(); }
  // prefix followed by the value as 8 bytes, most significant first.
  std::string Sum(std::string prefix = {}) const;

 private:
  base::Crc64 crc_;
};

// The check after an upload: nil without a digest or without (or with an
// empty) "X-Zorb-Hash-Crc64ecma"; else a ZorbServerError "zorb: server
// returned invalid crc" when the header is not an unsigned decimal number,
// or "zorb: crc64 check failed, expected:<server>, in fact:<local>" when it
// differs from the digest. Both carry the URL, EC, request id and the
// answer's info.
base::Error CheckCrc64(const Response& resp, const Digest* digest);

}  // namespace zorb
