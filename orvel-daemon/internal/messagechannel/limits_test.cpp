/*
 * Pins the exact error texts and boundary values of the limit checks, and covers return routes as
 * well. The tables compare the whole error text, with an empty string for success, so a change in
 * wording or in the order of the checks fails here. The remaining tests work out wire-safe sizes
 * and intersections with concrete numbers, and look up routes through nested contexts.
 */
#include "orvel-daemon/internal/messagechannel/limits.h"

#include <gtest/gtest.h>

#include "orvel-daemon/internal/messagechannel/errors.h"
#include "orvel-daemon/internal/messagechannel/route.h"

namespace orveldaemon::messagechannel {
namespace {

TEST(MessageChannelLimitsTest, ValidateTable) {
  struct Case {
    Limits l;
    std::string error;  // empty: valid
  };
  // Several rows break more than one rule and so fix which is reported first: {0, 1, 1, 32768}
  // also lacks capacity, yet the encoded size is named. Other rows sit one step past a border,
  // such as 16777217 message bytes against a capacity of 524288 * 32 = 16777216.
  const Case cases[] = {
      {kDefaultLimits, ""},
      {kBootstrapLimits, ""},
      {{0, 1, 1, 32768}, "CONFIG_INVALID: MaxEncodedFragmentBytes must be positive, got 0"},
      {{100, -1, 1, 32768}, "CONFIG_INVALID: MaxFragmentDataBytes must be positive, got -1"},
      {{100, 1, 0, 32768}, "CONFIG_INVALID: MaxFragmentCount must be at least 1, got 0"},
      {{100, 1, 4294967296, 32768}, "CONFIG_INVALID: MaxFragmentCount 4294967296 exceeds uint32 wire field"},
      {{100, 1, 1, 0}, "CONFIG_INVALID: MaxMessageBytes must be positive, got 0"},
      {{60, 1, 32768, 32768}, "CONFIG_INVALID: MaxEncodedFragmentBytes 60 cannot carry any data under worst-case metadata"},
      {{1048513, 1048442, 32, 16777216}, "CONFIG_INVALID: MaxFragmentDataBytes 1048442 exceeds wire-safe data bytes 1048441"},
      {{1048513, 1048441, 32, 16777216}, ""},
      {{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max() / 2, 4, 32768},
       "CONFIG_INVALID: MaxFragmentDataBytes \u00d7 MaxFragmentCount overflows int"},
      {{1048513, 524288, 32, 16777217}, "CONFIG_INVALID: MaxMessageBytes 16777217 exceeds fragment capacity 16777216"},
      {{65536, 32768, 1, 32767}, "CONFIG_INVALID: MaxMessageBytes 32767 is below bootstrap minimum 32768"},
  };
  for (const Case& c : cases) {
    base::Error err = Validate(c.l);
    EXPECT_EQ(err ? err.text() : "", c.error) << c.l.max_encoded_fragment_bytes << "/" << c.l.max_fragment_data_bytes;
    EXPECT_TRUE(!err || HasCode(err, kConfigInvalid));
  }
}

TEST(MessageChannelLimitsTest, WireSafeDataSize) {
  // A data length of 1048441 takes a 3-byte varint, which leaves 1048513 - 1048441 - 3 = 69 bytes
  // for the metadata.
  EXPECT_EQ(MaxDataUnderEncoded(1048513, 31, 32, 16777216), 1048441);
  EXPECT_EQ(MaxDataUnderEncoded(65536, 0, 1, 32768), 65466);
  EXPECT_EQ(MaxDataUnderEncodedOverhead(0, 10), 0);
  EXPECT_EQ(MaxDataUnderEncodedOverhead(10, 10), 0);
  EXPECT_EQ(MaxDataUnderEncodedOverhead(12, 10), 1);
}

TEST(MessageChannelLimitsTest, EffectiveLimits) {
  // A peer with 100,000 data bytes per fragment and the default message
  // limit must allow more fragments to be valid itself; the intersection
  // keeps 32 fragments, so the message limit shrinks to the capacity.
  const Limits peer{1048513, 100000, 168, 16777216};
  // 168 is the smallest count that works here: 168 * 100000 = 16800000 covers the message limit of
  // 16777216, while 167 fragments would stop at 16700000.
  ASSERT_FALSE(Validate(peer));
  auto eff = EffectiveLimits(kDefaultLimits, kDefaultLimits, peer);
  ASSERT_TRUE(eff) << eff.error().text();
  EXPECT_EQ(*eff, (Limits{1048513, 100000, 32, 3200000}));

  Limits bad = kDefaultLimits;
  // The bad set is passed second, so the error must name the transport. The code appears twice in
  // the text because the inner error is wrapped as the cause.
  bad.max_fragment_count = 0;
  auto refused = EffectiveLimits(kDefaultLimits, bad, kDefaultLimits);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "CONFIG_INVALID: transport limits invalid: CONFIG_INVALID: MaxFragmentCount must be at least 1, got 0");

  // Each valid alone, but the intersection caps messages below 32 KiB.
  Limits few{1048513, 524288, 1, 524288};
  // The message limit equals the capacity exactly, 1024 * 32 = 32768. Combined with the single
  // fragment of few, only 1 * 1024 bytes remain.
  Limits small{1048513, 1024, 32, 32768};
  auto tiny = EffectiveLimits(few, kDefaultLimits, small);
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().text(),
            "CONFIG_INVALID: effective limits do not permit a legal fragment: CONFIG_INVALID: MaxMessageBytes 1024 is below "
            "bootstrap minimum 32768");
}

TEST(MessageChannelRouteTest, ValidateTable) {
  struct Case {
    ReturnRoute r;
    std::string error;
  };
  // A key of 256 bytes is the longest accepted. The 300-byte key is also invalid UTF-8, so its row
  // shows that the length is checked before the encoding; likewise the kind is checked before the
  // empty key.
  const Case cases[] = {
      {{ReturnKind::kSyncResponse, "42"}, ""},
      {{ReturnKind::kStreamReturn, std::string(256, 's')}, ""},
      {{ReturnKind::kUnspecified, ""}, "FRAGMENT_INVALID: return_kind 0, want SYNC_RESPONSE or STREAM_RETURN"},
      {{static_cast<ReturnKind>(3), "k"}, "FRAGMENT_INVALID: return_kind 3, want SYNC_RESPONSE or STREAM_RETURN"},
      {{ReturnKind::kSyncResponse, ""}, "FRAGMENT_INVALID: return_key must not be empty"},
      {{ReturnKind::kSyncResponse, std::string(300, '\xff')}, "FRAGMENT_INVALID: return_key 300 exceeds 256 bytes"},
      {{ReturnKind::kStreamReturn, "\xff"}, "FRAGMENT_INVALID: return_key must be valid UTF-8"},
  };
  for (const Case& c : cases) {
    base::Error err = Validate(c.r);
    EXPECT_EQ(err ? err.text() : "", c.error) << c.r.key;
  }
}

TEST(MessageChannelRouteTest, ContextCarriesTheNearestRoute) {
  base::Context bg = base::Context::Background();
  EXPECT_EQ(ReturnRouteFromContext(bg), std::nullopt);
  base::Context a = WithReturnRoute(bg, {ReturnKind::kSyncResponse, "1"});
  // Derives from a, so the new route hides the one in a for b alone. The checks below read a
  // afterwards to show that it is unchanged.
  base::Context b = WithReturnRoute(a, {ReturnKind::kStreamReturn, "s"});
  EXPECT_EQ(ReturnRouteFromContext(a), (ReturnRoute{ReturnKind::kSyncResponse, "1"}));
  EXPECT_EQ(ReturnRouteFromContext(b), (ReturnRoute{ReturnKind::kStreamReturn, "s"}));
}

}  // namespace
}  // namespace orveldaemon::messagechannel
