/*
 * Pins down the incoming policy and the token rules by table and by exact error text. Small
 * builders make the messages, and Enter drives a new policy to the wanted phase through its public
 * methods, so the policy tests exercise the real transitions too. The token tests call the
 * conversion functions directly, with inputs placed on both sides of the int64 range and the
 * 64-byte limit.
 */
#include "orvel-daemon/internal/plugin/requestpool/incoming.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orveldaemon::plugin::requestpool {
namespace {

using mcp::session::IncomingMessage;

jsonrpc2::Message Response(int64_t id) {
  jsonrpc2::Response r;
  r.id = jsonrpc2::ID::Int64(id);
  r.result = "{}";
  return r;
}
// The id stays unset, which is what sets a notification apart from a request that expects an
// answer, such as Ping below.
jsonrpc2::Message Notification(std::string method, std::string params = "{}") {
  jsonrpc2::Request r;
  r.method = std::move(method);
  r.params = std::move(params);
  return r;
}
jsonrpc2::Message Ping() {
  jsonrpc2::Request r;
  r.id = jsonrpc2::ID::Int64(9);
  r.method = "ping";
  return r;
}
// Both arguments are JSON text pasted in as they are: 7 gives a numeric token, while a 7 with its
// own quotes gives a text token.
std::string Progress(std::string token, std::string progress = "0.5") {
  return R"({"progressToken":)" + token + R"(,"progress":)" + progress + "}";
}

// Brings a fresh policy to the phase: 0 start-up, 1 idle, 2 active with
// the token, 3 rejected.
void Enter(IncomingPolicy& p, int phase, const ProgressTokenValue& token) {
  if (phase == 0) return;
  ASSERT_FALSE(p.FinishStartup());
  if (phase == 2) {
    ASSERT_FALSE(p.BeginCall(token));
  }
  if (phase == 3) {
    // A ping while idle is a violation, which makes it a simple way into the rejected phase.
    ASSERT_TRUE(p.Validate({Ping()}));
  }
}

TEST(IncomingPolicyTest, VerdictTable) {
  struct Case {
    int phase;
    ProgressTokenValue token;
    jsonrpc2::Message msg;
    // These stand in for the session's matching of a response to its request. The policy reads
    // them for responses and ignores them for requests and notifications.
    bool matched_outgoing, matched_pending;
    bool accepted;
  };
  // Rows with a numeric token compare values, so 1.0 matches 1 and 1e2 matches 100. The row with
  // 64 zeros and e-64 also equals 1, but its 1 + 64 + 4 = 69 bytes exceed the limit and it is
  // refused. A call without a token accepts no progress, whatever number the server sends.
  const std::vector<Case> cases = {
      // Start-up: only the answers to the client's own requests.
      {0, {}, Response(1), true, false, true},
      {0, {}, Response(1), true, true, false},
      {0, {}, Response(1), false, false, false},
      {0, {}, Notification("notifications/message"), false, false, false},
      {0, {}, Ping(), false, false, false},
      // Between calls nothing passes.
      {1, {}, Response(1), true, false, false},
      {1, {}, Notification("notifications/tools/list_changed"), false, false, false},
      // During a call: its response and its own progress.
      {2, int64_t{7}, Response(3), true, true, true},
      {2, int64_t{7}, Response(3), true, false, false},
      {2, int64_t{7}, Notification("notifications/progress", Progress("7")), false, false, true},
      {2, int64_t{7}, Notification("notifications/progress", Progress("\"7\"")), false, false, false},
      {2, int64_t{7}, Notification("notifications/progress", Progress("7", "null")), false, false, false},
      {2, int64_t{7}, Notification("notifications/progress", Progress("7", "\"half\"")), false, false, false},
      {2, int64_t{7}, Notification("notifications/progress", Progress("8")), false, false, false},
      {2, int64_t{1}, Notification("notifications/progress", Progress("1.0")), false, false, true},
      {2, int64_t{100}, Notification("notifications/progress", Progress("1e2")), false, false, true},
      {2, int64_t{1}, Notification("notifications/progress", Progress("1" + std::string(64, '0') + "e-64")), false, false,
       false},
      {2, std::string("7"), Notification("notifications/progress", Progress("\"7\"")), false, false, true},
      {2, std::string("7"), Notification("notifications/progress", Progress("7")), false, false, false},
      {2, {}, Notification("notifications/progress", Progress("7")), false, false, false},
      {2, int64_t{7}, Notification("notifications/message"), false, false, false},
      {2, int64_t{7}, Ping(), false, false, false},
      // Once rejected, always rejected.
      {3, {}, Response(1), true, false, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // A rejection is final, so sharing one policy between rows would make every row after the
    // first refusal fail.
    IncomingPolicy p;
    Enter(p, c.phase, c.token);
    base::Error err = p.Validate({c.msg, c.matched_outgoing, c.matched_pending});
    EXPECT_EQ(!err, c.accepted) << "case " << i << ": " << err.text();
    if (!c.accepted) {
      // Equality rather than base::Is: Validate hands back the bare sentinel, without the phase
      // text that transition errors carry.
      EXPECT_EQ(err, ErrUnexpectedIncoming) << "case " << i;
      EXPECT_EQ(p.phase(), IncomingPhase::kRejected) << "case " << i;
    }
  }
}

TEST(IncomingPolicyTest, ProgressAfterTheResponseIsAViolation) {
  IncomingPolicy p;
  ASSERT_FALSE(p.FinishStartup());
  ASSERT_FALSE(p.BeginCall(int64_t{7}));
  ASSERT_FALSE(p.Validate({Response(3), true, true}));
  // The same notification would have passed before the response. The policy is still active here,
  // so it is the response flag that refuses it.
  EXPECT_EQ(p.Validate({Notification("notifications/progress", Progress("7"))}), ErrUnexpectedIncoming);
}

// The numbers in these texts are the values of IncomingPhase, so renumbering the enum breaks the
// test.
TEST(IncomingPolicyTest, TransitionTexts) {
  IncomingPolicy p;
  EXPECT_EQ(p.FinishCall().text(), "plugin request backend: invalid incoming policy state: finish call from phase 0");
  // An empty token converts without error, so it is the phase that fails this call.
  EXPECT_EQ(p.BeginCall({}).text(), "plugin request backend: invalid incoming policy state: begin call from phase 0");
  // Succeeds after two failed transitions, which shows that a wrong-phase call leaves the phase as
  // it was.
  ASSERT_FALSE(p.FinishStartup());
  EXPECT_EQ(p.FinishStartup().text(),
            "plugin request backend: invalid incoming policy state: finish startup from phase 1");
  // A float token is refused before any phase change.
  base::Error bad = p.BeginCall(1.5);
  EXPECT_TRUE(base::Is(bad, ErrUnsupportedProgressToken));
  EXPECT_EQ(bad.text(), "plugin request backend: progress token must be a string or integer: double");
  EXPECT_EQ(p.phase(), IncomingPhase::kIdle);
  // The type decides, not the value: 7 would fit an int64 but is still refused as unsigned.
  EXPECT_TRUE(base::Is(p.BeginCall(uint64_t{7}), ErrUnsupportedProgressToken));
  // A message between calls: the next call fails with both errors.
  (void)p.Validate({Notification("notifications/message")});
  base::Error next = p.BeginCall(int64_t{1});
  // The transition error comes first and the stored rejection follows on its own line.
  EXPECT_EQ(next.text(),
            "plugin request backend: invalid incoming policy state: begin call from phase 3\n"
            "plugin request backend: unexpected server message");
  // StartWorker uses this check to tell a ruined connection from a call it can simply refuse.
  EXPECT_TRUE(base::Is(next, ErrUnexpectedIncoming));
  EXPECT_TRUE(base::Is(next, ErrIncomingPolicyState));
}

// Covers the grammar, the range and the exactness of numeric tokens. Zero with a huge exponent is
// accepted because zero returns before the exponent counts, while 1 with the same exponent is
// capped at 1000 and then fails the 19-digit test.
TEST(ProgressTokenTest, FromJSONTable) {
  struct Case {
    std::string raw;
    bool ok;
    bool is_text;
    int64_t number;
    std::string text;
  };
  // Refused rows give just the text and false; the other fields are zero or empty and are not
  // read. At the limit, 1. with 62 zeros is 2 + 62 = 64 bytes and strips down to 1, while one more
  // zero makes 65 bytes and is refused by length before its value is looked at.
  const std::vector<Case> cases = {
      {"7", true, false, 7, ""},
      {" 7 ", true, false, 7, ""},
      {"\"7\"", true, true, 0, "7"},
      {"\"a\\u0062\"", true, true, 0, "ab"},
      {"1.0", true, false, 1, ""},
      {"1e2", true, false, 100, ""},
      {"1E+2", true, false, 100, ""},
      {"2500e-2", true, false, 25, ""},
      {"-0", true, false, 0, ""},
      {"0e999999999999", true, false, 0, ""},
      {"9223372036854775807", true, false, INT64_MAX, ""},
      {"-9223372036854775808", true, false, INT64_MIN, ""},
      {"9223372036854775808", false},
      {"-9223372036854775809", false},
      // Past what a double tells apart: exact decimals keep them apart.
      {"9007199254740993", true, false, 9007199254740993, ""},
      {"9007199254740993.5", false},
      {"1.5", false},
      {"1e-1", false},
      {"1e999999999999", false},
      {"01", false},
      {"1.", false},
      {"+1", false},
      {"", false},
      {"null", false},
      {"true", false},
      {"\"unterminated", false},
      {"1" + std::string(63, '0'), false},                  // 64 digits: parses but overflows
      {"1." + std::string(62, '0'), true, false, 1, ""},    // 64 bytes
      {"1." + std::string(63, '0'), false},                 // 65 bytes
  };
  for (const Case& c : cases) {
    auto t = ProgressTokenFromJSON(c.raw);
    // Must be an ASSERT: reading the value or the error below makes sense only if the outcome is
    // the expected one.
    ASSERT_EQ(t.ok(), c.ok) << "raw " << c.raw;
    if (!c.ok) {
      // base::Is is needed because malformed strings return the sentinel joined with the parser's
      // error.
      EXPECT_TRUE(base::Is(t.error(), ErrUnsupportedProgressToken)) << c.raw;
      continue;
    }
    EXPECT_TRUE(t->valid);
    EXPECT_EQ(t->is_text, c.is_text) << c.raw;
    // For text tokens this expects 0, so a text of digits must leave number untouched.
    EXPECT_EQ(t->number, c.number) << c.raw;
    EXPECT_EQ(t->text, c.text) << c.raw;
  }
}

TEST(ProgressTokenTest, FromValueAndProgressValues) {
  EXPECT_FALSE(ProgressTokenFromValue({})->valid);
  // Both integer widths end up in the same int64 field, so a caller may use either for one token.
  EXPECT_EQ(ProgressTokenFromValue(int32_t{7}).value(), ProgressTokenFromValue(int64_t{7}).value());
  EXPECT_NE(ProgressTokenFromValue(std::string("7")).value(), ProgressTokenFromValue(int64_t{7}).value());
  EXPECT_TRUE(base::Is(ProgressTokenFromValue(true).error(), ErrUnsupportedProgressToken));
  // Progress may be fractional, negative or surrounded by spaces; nothing here limits its range or
  // asks that it grow.
  for (std::string raw : {"0.5", " 3 ", "-1e3"}) EXPECT_TRUE(ValidProgress(raw)) << raw;
  // A number in quotes is a JSON string and nan is not JSON at all, so both are refused along with
  // the empty text.
  for (std::string raw : {"", "null", "\"0.5\"", "[]", "{}", "nan"}) EXPECT_FALSE(ValidProgress(raw)) << raw;
}

}  // namespace
}  // namespace orveldaemon::plugin::requestpool
