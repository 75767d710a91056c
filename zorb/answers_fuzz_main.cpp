/*
 * Feeds each input of a libFuzzer run to `zorb::CheckAnswerInput` and turns a non-empty answer
 * into a printed reason and an abort.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace zorb {
std::string CheckAnswerInput(std::string_view data);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The view covers exactly `size` bytes, so an input may hold zero bytes and need not end in one.
  std::string why = zorb::CheckAnswerInput(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    // libFuzzer records an input as a finding when the process dies, so a broken check must abort
    // and not just return.
    std::abort();
  }
  return 0;
}
