// Who is on the other end of a loopback TCP connection. Linux reads the
// kernel's socket tables under /proc/net.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

// The user owning the client end of a loopback TCP connection, given the
// connection as the server sees it: the server's own IPv4 address and port
// and the client's. Looked up in the kernel's socket tables; nullopt when
// the client's socket cannot be found there (it has gone, or the system
// keeps no such tables). Addresses are in network byte order.
std::optional<uid_t> LoopbackPeerUID(uint32_t server_addr, uint16_t server_port, uint32_t client_addr,
                                     uint16_t client_port);

// The same lookup in the text of one socket table (the format of
// /proc/net/tcp or /proc/net/tcp6).
std::optional<uid_t> FindPeerUID(std::string_view table, bool ipv6, uint32_t server_addr, uint16_t server_port,
                                 uint32_t client_addr, uint16_t client_port);

}  // namespace platform
