// Fuzz entry point: no input crashes the frame decoder, and an accepted
// frame encodes to the exact size announced and decodes again to the same
// frame.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "orvel-daemon/internal/velmora/frame.h"

namespace {

bool SameFrame(const orveldaemon::velmora::Frame& a, const orveldaemon::velmora::Frame& b) {
  return a.seq_id == b.seq_id && a.log_id == b.log_id && a.service == b.service && a.method == b.method &&
         a.headers == b.headers && a.payload_encoding == b.payload_encoding && a.payload_type == b.payload_type &&
         a.has_payload == b.has_payload && a.payload == b.payload && a.log_id_new == b.log_id_new &&
         a.server_timing == b.server_timing && a.msg_id == b.msg_id && a.frame_type == b.frame_type;
}

void Fail(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orveldaemon::velmora;
  Frame f;
  if (Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size), &f)) return 0;
  const std::string enc = Marshal(f);
  if (static_cast<int64_t>(enc.size()) != MarshaledSize(f)) Fail("encoded size differs from MarshaledSize");
  Frame g;
  if (Unmarshal(enc, &g)) Fail("re-encoded frame does not decode");
  if (!SameFrame(f, g)) Fail("re-encoded frame decodes to another frame");
  if (Marshal(g) != enc) Fail("encoding is not stable");
  return 0;
}
