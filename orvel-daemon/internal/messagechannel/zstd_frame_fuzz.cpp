// Fuzz entry point: no input crashes the single-frame check or the
// decoder behind it; what the check accepts either decodes within the
// announced size or fails cleanly, and nothing stays reserved.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "orvel-daemon/internal/messagechannel/codec.h"

namespace {

void Fail(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orveldaemon::messagechannel;
  static const std::shared_ptr<CompressionCodec> codec = *NewCompressionCodec({1 << 20, 1, 1, 1 << 20});
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (ValidateSingleZSTDFrame(in)) return 0;
  for (uint64_t message_bytes : {uint64_t{1}, uint64_t{size + 1}, uint64_t{64 << 10}}) {
    auto d = codec->Decode(base::Context::Background(), in, message_bytes);
    if (d.ok() && d->bytes().size() != message_bytes) Fail("decoded length differs from message_bytes");
  }
  if (!(codec->DecodeLoad() == LimiterLoad{})) Fail("a decode reservation was left held");
  return 0;
}
