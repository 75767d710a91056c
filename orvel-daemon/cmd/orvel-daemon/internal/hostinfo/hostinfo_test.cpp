#include "orvel-daemon/cmd/orvel-daemon/internal/hostinfo/hostinfo.h"

#include <gtest/gtest.h>

namespace orveldaemon::hostinfo {
namespace {

TEST(HostInfoCollectTest, FillsFactsAndShell) {
  daemonprotocol::SystemInfo s = Collect({"desktop", "/home/u", "/home/u/.orvel", "/bin/bash"});
  EXPECT_EQ(s.schema_version, 1);
  EXPECT_FALSE(s.kernel_version.empty());
  EXPECT_FALSE(s.hostname.empty());
  ASSERT_TRUE(s.shell.has_value());
  EXPECT_EQ(s.shell->type, "bash");
  auto n = daemonprotocol::NormalizeSystemInfo(s, "linux");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->shell->path, "/bin/bash");
  EXPECT_EQ(n->orvel_dir, "/home/u/.orvel");
  EXPECT_FALSE(Collect({"", "", "", ""}).shell.has_value());
}

}  // namespace
}  // namespace orveldaemon::hostinfo
