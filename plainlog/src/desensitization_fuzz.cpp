// Fuzz target of the log masking: the text keeps its length, only bytes
// turn into '*', and nothing outside the buffer is touched (the buffer is
// exactly the input's size, so AddressSanitizer sees any overrun).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "plainlog/src/desensitization.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[size ? size : 1]);
  if (size) std::memcpy(buf.get(), data, size);
  plainlog::desensitization::RemoveSensitiveLog(size ? buf.get() : nullptr, size);
  for (std::size_t i = 0; i < size; ++i)
    if (buf[i] != data[i] && buf[i] != '*') std::abort();
  return 0;
}
