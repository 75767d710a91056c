#include "platform/loopback_peer.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace platform {
namespace {

// The kernel prints an address as the 32-bit words of its network-order
// bytes, each word as a host-order number in %08X.
std::string Word(const unsigned char* bytes) {
  uint32_t w = 0;
  std::memcpy(&w, bytes, 4);
  return fmt::format("{:08X}", w);
}

std::string Endpoint(bool ipv6, uint32_t addr, uint16_t port) {
  unsigned char v4[4];
  std::memcpy(v4, &addr, 4);
  std::string out;
  if (ipv6) {
    // An IPv6 socket connected to an IPv4 address: ::ffff:a.b.c.d.
    const unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    out = Word(mapped_prefix) + Word(mapped_prefix + 4) + Word(mapped_prefix + 8);
  }
  return out + Word(v4) + fmt::format(":{:04X}", port);
}

std::string ReadAll(const char* path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::optional<uid_t> FindPeerUID(std::string_view table, bool ipv6, uint32_t server_addr, uint16_t server_port,
                                 uint32_t client_addr, uint16_t client_port) {
  // The client's own socket: local end the client, remote end the server.
  const std::string want_local = Endpoint(ipv6, client_addr, client_port);
  const std::string want_remote = Endpoint(ipv6, server_addr, server_port);
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (local != want_local || remote != want_remote) continue;
    try {
      return static_cast<uid_t>(std::stoul(uid));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<uid_t> LoopbackPeerUID(uint32_t server_addr, uint16_t server_port, uint32_t client_addr,
                                     uint16_t client_port) {
  if (auto uid = FindPeerUID(ReadAll("/proc/net/tcp"), false, server_addr, server_port, client_addr, client_port)) {
    return uid;
  }
  return FindPeerUID(ReadAll("/proc/net/tcp6"), true, server_addr, server_port, client_addr, client_port);
}

}  // namespace platform
