/*
 * Checks HostUnambiguous on URLs that Boost.URL itself accepts, so a refusal comes from the check
 * and not from the parser.
 */
#include "base/url/url.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

namespace base {
namespace {

TEST(HostUnambiguousTest, TextAfterABracketedHostIsNoPath) {
  struct Case {
    const char* url;
    bool want;
  } cases[] = {
      {"https://code.example.com/repo.git", true},
      {"https://code.example.com", true},
      {"https://code.example.com?x=1", true},
      {"https://[::1]", true},
      {"https://[::1]:8443/p", true},
      {"https://user@[::1]/p", true},
      {"mailto:someone@example.com", true},
      {"https://[::1]@b.example/p", false},
      {"https://[::1]:443@b.example", false},
      {"https://[::1]@", false},
  };
  for (const Case& c : cases) {
    auto parsed = boost::urls::parse_uri(c.url);
    ASSERT_TRUE(parsed) << c.url;
    EXPECT_EQ(HostUnambiguous(*parsed), c.want) << c.url;
  }
}

}  // namespace
}  // namespace base
