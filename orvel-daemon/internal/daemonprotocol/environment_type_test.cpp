#include "orvel-daemon/internal/daemonprotocol/environment_type.h"

#include <gtest/gtest.h>

namespace orveldaemon::daemonprotocol {
namespace {

TEST(DaemonEnvironmentTypeTest, ValidateAndNormalize) {
  struct Case {
    std::string in;
    bool valid;
    std::string normalized;
  };
  const Case cases[] = {
      {"", true, ""},
      {"desktop", true, "desktop"},
      {"ci_runner2", true, "ci_runner2"},
      {"a" + std::string(31, 'b'), true, "a" + std::string(31, 'b')},
      {"a" + std::string(32, 'b'), false, ""},
      {"2fast", false, ""},
      {"Desktop", false, ""},
      {"dev-box", false, ""},
      {" desktop\n", false, "desktop"},
      {"\xe2\x80\x83vm\xe2\x80\x83", false, "vm"},  // em spaces around
      {"vm\xff", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    base::Error err = ValidateEnvironmentType(c.in);
    EXPECT_EQ(!err, c.valid);
    if (err) {
      EXPECT_EQ(err.text(), "environment type must match [a-z][a-z0-9_]{0,31}");
    }
    EXPECT_EQ(NormalizeEnvironmentType(c.in), c.normalized);
  }
}

}  // namespace
}  // namespace orveldaemon::daemonprotocol
