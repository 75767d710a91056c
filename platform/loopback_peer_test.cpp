/*
 * Tests the table parser on fixed text and the full lookup on real connections. The fixed rows pin
 * down direction, address width and state handling; the real connections check that
 * LoopbackPeerUID reports this process's user while the client is open and nothing after it
 * closes.
 */
#include "platform/loopback_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace platform {
namespace {

TEST(PeerTest, FindsTheClientSocketInBothTables) {
  // 127.0.0.1:8080 is the server, 127.0.0.1:40000 the client.
  const uint32_t lo = htonl(INADDR_LOOPBACK);
  // Row 0 is a listener and row 1 the server's end of the connection, both with uid 0. Only row 2
  // has the client as its local end, so 1001 shows that the ends were not swapped. In hexadecimal,
  // port 8080 is 1F90 and 40000 is 9C40.
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0\n"
      "   1: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 2 1 0\n"
      "   2: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001        0 3 1 0\n";
  EXPECT_EQ(FindPeerUID(v4, false, lo, 8080, lo, 40000), std::optional<uid_t>(1001));
  // One port off: no row has 40001 as its local port, so a matching address alone is not enough.
  EXPECT_EQ(FindPeerUID(v4, false, lo, 8080, lo, 40001), std::nullopt);
  const std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 "
      "00:00000000 00000000   501        0 4 1 0\n";
  EXPECT_EQ(FindPeerUID(v6, true, lo, 8080, lo, 40000), std::optional<uid_t>(501));
  // The same table read as IPv4 finds nothing, because an 8-digit address never equals a 32-digit
  // one.
  EXPECT_EQ(FindPeerUID(v6, false, lo, 8080, lo, 40000), std::nullopt);
}

TEST(PeerTest, OnlyLiveRowsCount) {
  const uint32_t lo = htonl(INADDR_LOOPBACK);
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:9C40 0100007F:1F90 ";
  const std::string tail = " 00000000:00000000 00:00000000 00000000  1001        0 3 1 0\n";
  struct Case {
    const char* state;
    std::optional<uid_t> want;
  };
  // 01 is ESTABLISHED and 08 CLOSE_WAIT, the two live states. 04, 05 and 06 are states after the
  // owner has closed, 07 is CLOSE and 0A LISTEN. The text zz is not hexadecimal and must give
  // nullopt rather than let an exception out.
  const Case cases[] = {{"01", 1001}, {"08", 1001}, {"04", std::nullopt}, {"05", std::nullopt},
                        {"06", std::nullopt}, {"07", std::nullopt}, {"0A", std::nullopt}, {"zz", std::nullopt}};
  for (const Case& c : cases) {
    EXPECT_EQ(FindPeerUID(head + c.state + tail, false, lo, 8080, lo, 40000), c.want) << c.state;
  }
}

// A real connection on 127.0.0.1: its owner is found while it is open; a
// client that has closed its end (the kernel then shows root as the owner
// of what is left of it) is found by nobody.
TEST(PeerTest, LiveConnectionsOnlyOnTheRealTables) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so the kernel picks a free one; getsockname then writes it back
  // into addr for the clients to connect to.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4 client" : "IPv6 client on a mapped address");
    int client = ::socket(family, SOCK_STREAM, 0);
    if (family == AF_INET) {
      ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    } else {
      sockaddr_in6 mapped{};
      mapped.sin6_family = AF_INET6;
      mapped.sin6_port = addr.sin_port;
      ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr), 1);
      ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&mapped), sizeof mapped), 0);
    }
    sockaddr_in peer{};
    len = sizeof peer;
    int served = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
    ASSERT_GE(served, 0);
    const uint16_t server_port = ntohs(addr.sin_port);
    // The listener is IPv4, so accept reports an IPv4 peer for both kinds of client, which is the
    // form LoopbackPeerUID takes. The ports are turned to host order, the addresses are left in
    // network order.
    const uint16_t client_port = ntohs(peer.sin_port);
    // The client socket was created by this process, so its owner is the effective user.
    EXPECT_EQ(LoopbackPeerUID(addr.sin_addr.s_addr, server_port, peer.sin_addr.s_addr, client_port), ::geteuid());
    // The client closes; once the server has read the end of the stream,
    // the client's socket is in FIN_WAIT2 or TIME_WAIT.
    ::close(client);
    char c;
    // Reading zero bytes proves that the client's close has arrived; without this wait the next
    // lookup could run too early. The server's end stays open until after that lookup.
    EXPECT_EQ(::read(served, &c, 1), 0);
    EXPECT_EQ(LoopbackPeerUID(addr.sin_addr.s_addr, server_port, peer.sin_addr.s_addr, client_port), std::nullopt);
    ::close(served);
  }
  ::close(listener);
}

}  // namespace
}  // namespace platform
