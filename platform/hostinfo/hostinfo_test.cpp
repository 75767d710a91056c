#include "platform/hostinfo/hostinfo.h"

#include <sys/utsname.h>

#include <gtest/gtest.h>

namespace platform::hostinfo {
namespace {

TEST(HostInfoTest, ParseOSRelease) {
  Facts f = ParseOSRelease("# comment\nNAME=\"Debian GNU/Linux\"\nVERSION_ID='12'\nID=debian\n");
  EXPECT_EQ(f.os_name, "Debian GNU/Linux");
  EXPECT_EQ(f.os_version, "12");
  f = ParseOSRelease("NAME=Plain\n");
  EXPECT_EQ(f.os_name, "Plain");
  EXPECT_EQ(f.os_version, "");
}

TEST(HostInfoTest, ReadsThisHost) {
  Facts f = Read();
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(f.kernel_version, u.release);
  EXPECT_FALSE(f.hostname.empty());
}

}  // namespace
}  // namespace platform::hostinfo
