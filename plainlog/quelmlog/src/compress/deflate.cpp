#include <zlib.h>

#include <cstdio>
#include <cstdlib>

#include "plainlog/quelmlog/src/compress/compress.h"

namespace plainlog::compress {

struct Encoder::State {
  z_stream z{};
};

namespace {
[[noreturn]] void Die(const char* what, int rc) {
  std::fprintf(stderr, "plainlog: deflate %s failed: %d\n", what, rc);
  std::abort();
}
}  // namespace

Encoder::Encoder() : state_(std::make_unique<State>()) {
  // Negative window bits: raw DEFLATE without the zlib wrapper.
  int rc = deflateInit2(&state_->z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) Die("init", rc);
}

Encoder::~Encoder() { deflateEnd(&state_->z); }

void Encoder::New() {
  int rc = deflateReset(&state_->z);
  if (rc != Z_OK) Die("reset", rc);
}

void Encoder::Process(std::span<const std::uint8_t> input, BufMut& out) {
  z_stream& z = state_->z;
  z.next_in = const_cast<Bytef*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  while (z.avail_in > 0) {
    std::span<std::uint8_t> space = out.ChunkMut();
    z.next_out = space.data();
    z.avail_out = static_cast<uInt>(space.size());
    uInt in_before = z.avail_in;
    deflate(&z, Z_NO_FLUSH);
    std::size_t produced = space.size() - z.avail_out;
    out.Advance(produced);
    if (produced == 0 && z.avail_in == in_before) break;  // no progress
  }
  z.next_in = nullptr;
  z.avail_in = 0;
}

void Encoder::Flush(BufMut& out) {
  z_stream& z = state_->z;
  z.next_in = nullptr;
  z.avail_in = 0;
  // A sync flush that fills the output must be repeated with more space
  // until it completes (the output space is not used up).
  for (;;) {
    std::span<std::uint8_t> space = out.ChunkMut();
    z.next_out = space.data();
    z.avail_out = static_cast<uInt>(space.size());
    int rc = deflate(&z, Z_SYNC_FLUSH);
    std::size_t produced = space.size() - z.avail_out;
    out.Advance(produced);
    if (rc != Z_OK || z.avail_out != 0) break;
  }
}

}  // namespace plainlog::compress
