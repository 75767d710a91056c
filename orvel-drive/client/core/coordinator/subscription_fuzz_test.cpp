#include <gtest/gtest.h>

#include <random>
#include <string>

namespace orveldrive::coordinator {
std::string CheckSubscriptionAnswerRules(std::string_view body);
namespace {

// Generated answers made of the pieces real ones are made of.
TEST(SubscriptionAnswerFuzzTest, GeneratedCorpusKeepsTheRules) {
  static const std::string pieces[] = {
      "{", "}", "[", "]", ",", ":", "\"subscription\"", "\"Subscription\"", "\"occupancy_status\"", "\"code\"",
      "\"message\"", "\"BaseResp\"", "\"StatusCode\"", "\"enabled\"", "\"device_kind\"", "\"created_at_ms\"",
      "\"occupied_user_id\"", "true", "null", "1", "3", "-1", "2147483648", "1.5", "\"1\"", "\"\"",
      "\"UNOCCUPIED\"", "\"unoccupied\"", "\"Occupied_By_Other_User\"", "\"9223372036854775808\"", " ", "\"x\""};
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> len(0, 24);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> raw(0, 255);
  for (int i = 0; i < 20000; ++i) {
    std::string body;
    for (int j = len(rng); j > 0; --j) {
      if (raw(rng) < 8) {
        body.push_back(static_cast<char>(raw(rng)));
      } else {
        body += pieces[pick(rng)];
      }
    }
    ASSERT_EQ(CheckSubscriptionAnswerRules(body), "") << testing::PrintToString(body);
  }
  // Well-formed answers as the gateway sends them.
  for (const char* body :
       {R"({"code":0,"subscription":{"enabled":true,"created_at_ms":"5"},"occupancy_status":2})",
        R"({"code":0,"BaseResp":{"StatusCode":7,"StatusMessage":"m"},"subscription":null})",
        R"({"occupancy_status":"occupied_by_other_user","occupied_user_id":"12"})"}) {
    ASSERT_EQ(CheckSubscriptionAnswerRules(body), "") << body;
  }
}

}  // namespace
}  // namespace orveldrive::coordinator
