/*
 * Runs one table of key pairs around both limits and then pins the error texts.
 */
#include "orvel-drive/client/proxy/keyguard/keyguard.h"

#include <gtest/gtest.h>

#include <string>

namespace orveldrive::keyguard {
namespace {

TEST(KeyguardTest, LimitsWithThePhysicalKeyFirst) {
  // One value sits exactly on each limit and one a byte above, so a comparison that is off by one
  // fails a case.
  const std::string name240(240, 'n'), name241(241, 'n');
  const std::string key1000(1000, 'k'), key1001(1001, 'k');
  struct {
    std::string logical, physical;
    base::Error want;
  } cases[] = {
      {"a/b", key1000, {}},
      {"a/b", key1001, ErrZORBKeyTooLong},
      {"a/" + name240 + "/c", "k", {}},
      {"a/" + name241 + "/c", "k", ErrPathSegmentTooLong},
      {name241, "k", ErrPathSegmentTooLong},
      {"x/" + name241, "k", ErrPathSegmentTooLong},
      // Both too long: the key is tested first.
      {name241, key1001, ErrZORBKeyTooLong},
      {"", "", {}},
      {"//a//", "k", {}},
  };
  // The 241-byte name appears in the middle, alone and last, because the last segment has no slash
  // to end it.
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateCreateTarget(c.logical, c.physical), c.want) << c.logical.size() << " / " << c.physical.size();
  }
  EXPECT_EQ(ErrZORBKeyTooLong.text(), "zorb key exceeds 1000 bytes");
  EXPECT_EQ(ErrPathSegmentTooLong.text(), "file or directory name exceeds 240 bytes");
}

}  // namespace
}  // namespace orveldrive::keyguard
