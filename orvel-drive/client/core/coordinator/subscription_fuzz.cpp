// Fuzz entry point of the device subscription answer decoder; the
// properties are in subscription_fuzz_rules.cpp.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace orveldrive::coordinator {
std::string CheckSubscriptionAnswerRules(std::string_view body);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string why = orveldrive::coordinator::CheckSubscriptionAnswerRules(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::abort();
  }
  return 0;
}
