// Public root certificates embedded in the library (DER), handed to the
// engine as its trust store when the host asks for it. The table is
// generated from Debian's ca-certificates by scripts/gen-kivo-roots, in
// file-name order.
#pragma once

#include <cstddef>
#include <span>

namespace kivo_net::ffi {

struct RootCertificate {
  const unsigned char* der;
  size_t size;
};

std::span<const RootCertificate> RootCertificates();

}  // namespace kivo_net::ffi
