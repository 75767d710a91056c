// Who is on the other end of a loopback TCP connection. Linux asks the
// kernel's socket diagnostics (NETLINK_SOCK_DIAG) for the client's socket
// by its addresses and ports, in constant time; where that interface is
// missing it reads the socket tables under /proc/net.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

// The user owning the client end of a live loopback TCP connection, given
// the connection as the server sees it: the server's own IPv4 address and
// port and the client's. Addresses are in network byte order. nullopt when
// the client's socket cannot be found, or when it is no longer live
// (established, or closed only by the server): a socket its owner has
// closed (FIN_WAIT2, TIME_WAIT) belongs to nobody, and the kernel shows it
// as root's.
std::optional<uid_t> LoopbackPeerUID(uint32_t server_addr, uint16_t server_port, uint32_t client_addr,
                                     uint16_t client_port);

// The same lookup in the text of one socket table (the format of
// /proc/net/tcp or /proc/net/tcp6), live rows only.
std::optional<uid_t> FindPeerUID(std::string_view table, bool ipv6, uint32_t server_addr, uint16_t server_port,
                                 uint32_t client_addr, uint16_t client_port);

}  // namespace platform
