// Fuzz entry point of the command validation and the stored receipts'
// decoder: the input is read as one command (its JSON form) and as a stored
// row. Nothing may crash or throw; a command that validates has an expiry
// ahead of the receive time; a decoded row, written again, decodes to the
// same receipts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "orvel-drive/client/core/devicecommand/devicecommand.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orveldrive::devicecommand;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  constexpr int64_t kNow = 1'700'000'000'000;
  if (auto doc = base::ParseOrderedJSON(input); doc.ok()) {
    if (auto c = CommandFromJSON(*doc); c.ok()) {
      Validation v = Validate(*c, kNow);
      if (v.code.empty() && (v.expiry <= kNow || v.targets.size() > kMaxTargets)) {
        std::fprintf(stderr, "accepted an invalid command: %.*s\n", static_cast<int>(size), input.data());
        std::abort();
      }
    }
  }
  if (auto states = DecodeStates(input)) {
    auto again = DecodeStates(EncodeStates(*states));
    if (!again || *again != *states) {
      std::fprintf(stderr, "re-encoded receipts decode differently: %.*s\n", static_cast<int>(size), input.data());
      std::abort();
    }
  }
  return 0;
}
