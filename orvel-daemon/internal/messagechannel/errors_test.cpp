/*
 * Checks how channel errors are rendered and which code is chosen when several nodes of a chain
 * could answer. Chains are built by hand from channel errors, plain errors and a node with a
 * foreign code, then put to the classification helpers. Full texts are compared, so a changed
 * separator or word order fails here.
 */
#include "orvel-daemon/internal/messagechannel/errors.h"

#include <gtest/gtest.h>

#include "orvel-daemon/internal/errcode/errcode.h"

namespace orveldaemon::messagechannel {
namespace {

TEST(MessageChannelErrorTest, TextForms) {
  const base::Error cause = base::NewError("disk on fire");
  struct Case {
    base::Error err;
    std::string text;
  };
  const Case cases[] = {
      {NewError(kFragmentInvalid, ""), "FRAGMENT_INVALID"},
      {NewError(kDecodeCapacityExceeded, "decode capacity exhausted"), "DECODE_CAPACITY_EXCEEDED: decode capacity exhausted"},
      {NewErrorWithCause(kConfigInvalid, cause, ""), "CONFIG_INVALID: disk on fire"},
      {NewErrorWithCause(kConfigInvalid, cause, "peer limits invalid"), "CONFIG_INVALID: peer limits invalid: disk on fire"},
      {Errorf(kFragmentInvalid, "duplicate field {}", 6), "FRAGMENT_INVALID: duplicate field 6"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.text(), c.text);
  // Copying the cause into the text must not replace the link to it: base::Is must still find the
  // node.
  EXPECT_TRUE(base::Is(cases[3].err, cause));
  EXPECT_EQ(fmt::format("{}", base::Error()), "<nil>");
}

TEST(MessageChannelErrorTest, FirstErrorOfTheChainAnswers) {
  // A coded errcode sentinel outside, a channel Error inside another.
  const base::Error inner = NewError(kFrameTooLarge, "too big");
  const base::Error outer = NewErrorWithCause(kFragmentInvalid, inner, "wrapped");
  // From the outside in, the chain is a plain wrapper, OTHER_CODE, FRAGMENT_INVALID and
  // FRAME_TOO_LARGE.
  const base::Error chain = base::Errorf("send: {}", base::WithCode("OTHER_CODE", "other", outer));
  EXPECT_EQ(ErrorCode(chain), Code(kFragmentInvalid));
  EXPECT_TRUE(HasCode(chain, kFragmentInvalid));
  EXPECT_FALSE(HasCode(chain, kFrameTooLarge));
  EXPECT_EQ(errcode::Of(chain), "OTHER_CODE");  // any code, not only the channel's
  EXPECT_FALSE(HasCode(base::Error(), kFragmentInvalid));
  EXPECT_EQ(ErrorCode(base::NewError("plain")), std::nullopt);
}

TEST(MessageChannelErrorTest, SendFailure) {
  std::array<uint8_t, 16> id{};
  // Multiples of 17 give 0x00, 0x11 and so on up to 0xff, so the expected id shows each
  // hexadecimal digit twice, in order.
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(i * 17);
  const base::Error plain = base::NewError("velmora: not connected");
  const base::Error failure = base::MakeError<SendFailure>(2, 5u, id, plain);
  EXPECT_EQ(failure.text(),
            "messagechannel: send fragment 2/5 (messageID 00112233445566778899aabbccddeeff): velmora: not connected");
  EXPECT_TRUE(base::Is(failure, plain));
  EXPECT_EQ(SafeDiagnostic(failure), "SEND_FAILED");
  EXPECT_EQ(SafeDiagnostic(plain), std::nullopt);

  // Two layers lie over the code here: the wrapper and the SendFailure, which has no channel code
  // of its own. The cause's code must win over SEND_FAILED.
  const base::Error coded = base::Errorf("send: {}", base::MakeError<SendFailure>(0, 1u, id, NewError(kFrameTooLarge, "big")));
  EXPECT_TRUE(HasCode(coded, kFrameTooLarge));
  EXPECT_EQ(SafeDiagnostic(coded), std::string(kFrameTooLarge));
}

}  // namespace
}  // namespace orveldaemon::messagechannel
