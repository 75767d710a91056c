#include "platform/loopback_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

namespace platform {
namespace {

TEST(PeerTest, FindsTheClientSocketInBothTables) {
  // 127.0.0.1:8080 is the server, 127.0.0.1:40000 the client.
  const uint32_t lo = htonl(INADDR_LOOPBACK);
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0\n"
      "   1: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 2 1 0\n"
      "   2: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001        0 3 1 0\n";
  EXPECT_EQ(FindPeerUID(v4, false, lo, 8080, lo, 40000), std::optional<uid_t>(1001));
  EXPECT_EQ(FindPeerUID(v4, false, lo, 8080, lo, 40001), std::nullopt);
  const std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 "
      "00:00000000 00000000   501        0 4 1 0\n";
  EXPECT_EQ(FindPeerUID(v6, true, lo, 8080, lo, 40000), std::optional<uid_t>(501));
  EXPECT_EQ(FindPeerUID(v6, false, lo, 8080, lo, 40000), std::nullopt);
}

}  // namespace
}  // namespace platform
