// The properties the device subscription answer decoder keeps, for its
// fuzz target and the generated-corpus test. Input: an answer body.
// Properties: decoding never crashes; an accepted answer has a
// known occupancy word, and a business code only when one was sent.
#include <cstdint>
#include <string>
#include <string_view>

#include "orvel-drive/client/core/coordinator/subscription.h"

namespace orveldrive::coordinator {

// Empty when every property holds, else what went wrong.
std::string CheckSubscriptionAnswerRules(std::string_view body) {
  auto a = DecodeDeviceSubscriptionAnswer(body);
  if (!a.ok()) {
    if (a.error().text().empty()) return "an error without a text";
    return {};
  }
  const std::string& occ = a->Subscription.OccupancyStatus;
  if (!occ.empty() && occ != kOccupancyUnoccupied && occ != kOccupancyOtherUser && occ != kOccupancyOtherOrganization) {
    return "unknown occupancy word accepted: " + occ;
  }
  if (a->Code != 0 && body.find_first_of("0123456789") == std::string_view::npos) return "a code from nowhere";
  if (!a->HasSubscription && (a->Subscription.Enabled || !a->Subscription.DeviceName.empty())) {
    return "a record without a subscription";
  }
  // Decoding is a function of the input.
  auto again = DecodeDeviceSubscriptionAnswer(body);
  if (!again.ok() || again->Subscription != a->Subscription || again->Code != a->Code) return "not deterministic";
  return {};
}

}  // namespace orveldrive::coordinator

