// Fuzz entry point of the answer decoder with the policy assembly: any
// input is decoded without a crash or an escaping exception, and the
// policy of an accepted answer, written back as an answer's policy, reaches
// a fixed point after one more round (the head time-out is normalised and
// a sampling block without an interval dropped on the first).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "orvel-drive/client/core/heartbeat/wire.h"

namespace {

std::string AsAnswer(const orveldrive::runtimepolicy::Policy& p) {
  base::ordered_json j;
  j["code"] = 0;
  j["policy"] = orveldrive::heartbeat::PolicyJSON(p);
  return base::MarshalJSON(j);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orveldrive::heartbeat;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  DecodedAnswer first = DecodeAnswer(input, "L1");
  if (first.fault != AnswerFault::kNone) {
    if (!first.error) std::abort();
    return 0;
  }
  DecodedAnswer second = DecodeAnswer(AsAnswer(first.answer.Policy), "L1");
  if (second.fault != AnswerFault::kNone) {
    std::fprintf(stderr, "re-encoded policy refused: %s\n", second.error.text().c_str());
    std::abort();
  }
  DecodedAnswer third = DecodeAnswer(AsAnswer(second.answer.Policy), "L1");
  if (third.fault != AnswerFault::kNone || !(third.answer.Policy == second.answer.Policy)) {
    std::fprintf(stderr, "policy changes on every round: %.*s\n", static_cast<int>(size), input.data());
    std::abort();
  }
  return 0;
}
