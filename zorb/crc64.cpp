/*
 * Writes a digest's value out as bytes and compares it with the checksum in an upload's answer; a
 * missing digest or header counts as a pass.
 */
#include "zorb/crc64.h"

#include <fmt/format.h>

#include "base/text.h"

namespace zorb {

std::string Digest::Sum(std::string prefix) const {
  uint64_t v = Sum64();
  // The shift runs 56, 48 and so on down to 0, so a value of 0x0102 appends six zero bytes, then
  // 01 and 02.
  for (int shift = 56; shift >= 0; shift -= 8) prefix.push_back(char((v >> shift) & 0xFF));
  return prefix;
}

base::Error CheckCrc64(const Response& resp, const Digest* digest) {
  if (!digest) return {};
  std::string header = resp.header.Get("X-Zorb-Hash-Crc64ecma");
  if (header.empty()) return {};
  std::optional<uint64_t> server = base::ParseUint64(header);
  std::string message = server ? fmt::format("zorb: crc64 check failed, expected:{}, in fact:{}", *server,
                                             digest->Sum64())
                               : std::string("zorb: server returned invalid crc");
  if (server && *server == digest->Sum64()) return {};
  ZorbServerErrorFields f = ServerErrorFields(resp);
  f.base.message = std::move(message);
  return base::MakeError<ZorbServerError>(std::move(f));
}

}  // namespace zorb
