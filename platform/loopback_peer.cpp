/*
 * Finds the owner of a loopback client socket, first by netlink query and then, if that could not
 * be used, by scanning the /proc/net tables. LoopbackPeerUID tries the IPv4 and IPv6 families in
 * turn, and QuerySockDiag's three-way result decides whether to stop, go on or fall back. Both
 * routes look from the client's side, with the client as local end and the server as remote end,
 * and both accept only the states in IsLiveState. Addresses travel in network byte order and ports
 * in host order until they are encoded for a query or a table match.
 */
#include "platform/loopback_peer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace platform {
namespace {

// CLOSE_WAIT counts as live because there only the remote side has closed; the owner still holds
// the socket.
bool IsLiveState(unsigned state) { return state == TCP_ESTABLISHED || state == TCP_CLOSE_WAIT; }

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

// A file that cannot be opened gives an empty string, which FindPeerUID then treats as a table
// without rows.
std::string ReadAll(const char* path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Closes a descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// kFound means the socket exists, not that it has a usable owner: uid stays empty when its state
// is not live. kNotFound is a real answer, while kUnavailable means the question could not be
// settled and the tables should be tried.
enum class Diag { kFound, kNotFound, kUnavailable };

// Asks sock_diag for the one TCP socket of family whose local end is the
// client's and whose remote end is the server's.
Diag QuerySockDiag(int family, uint32_t server_addr, uint16_t server_port, uint32_t client_addr,
                   uint16_t client_port, std::optional<uid_t>& uid) {
  Fd nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (nl.fd < 0) return Diag::kUnavailable;
  timeval bound{2, 0};  // the kernel answers at once; this only guards against a lost reply
  ::setsockopt(nl.fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);

  // Zeroed as a whole, so the address words and interface index not set below are zero in the
  // request.
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<uint8_t>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = (1u << TCP_ESTABLISHED) | (1u << TCP_CLOSE_WAIT);
  // Source is the client here, because the socket being looked up is the client's own; swapping
  // the ends would find the server's socket and its owner.
  msg.req.id.idiag_sport = htons(client_port);
  msg.req.id.idiag_dport = htons(server_port);
  if (family == AF_INET) {
    msg.req.id.idiag_src[0] = client_addr;
    msg.req.id.idiag_dst[0] = server_addr;
  } else {
    // An IPv6 socket connected to an IPv4 address: ::ffff:a.b.c.d.
    msg.req.id.idiag_src[2] = msg.req.id.idiag_dst[2] = htonl(0xffff);
    msg.req.id.idiag_src[3] = client_addr;
    msg.req.id.idiag_dst[3] = server_addr;
  }
  // The no-cookie value lets the kernel match on addresses and ports alone, since the socket's
  // cookie is not known.
  msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return Diag::kUnavailable;
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  // A signal only restarts the wait; a timeout or other error leaves n negative and makes the
  // interface count as unavailable.
  do {
    n = ::recv(nl.fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Diag::kUnavailable;
  const size_t len = static_cast<size_t>(n);
  for (size_t off = 0; off + sizeof(nlmsghdr) <= len;) {
    const auto* h = reinterpret_cast<const nlmsghdr*>(buf + off);
    // A length shorter than its own header would keep the loop from advancing properly, and one
    // beyond the received bytes would read past the data, so either ends the walk.
    if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > len - off) break;
    // Messages start at aligned offsets, so the step is rounded up; the loop condition handles a
    // step that lands past the end.
    off += NLMSG_ALIGN(h->nlmsg_len);
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Diag::kUnavailable;
      // No such socket; any other refusal means the interface cannot help.
      return err->error == -ENOENT ? Diag::kNotFound : Diag::kUnavailable;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // Replies for other port pairs are skipped, so the owner is taken only from a socket with the
    // requested ports.
    if (d->id.idiag_sport != htons(client_port) || d->id.idiag_dport != htons(server_port)) continue;
    if (IsLiveState(d->idiag_state)) uid = d->idiag_uid;
    return Diag::kFound;
  }
  return Diag::kNotFound;
}

}  // namespace

// Compares the client-to-server row as text, so the server's mirrored row, with the ends reversed,
// does not match. The first row with both endpoints decides the result: if it is not live, no
// later row is tried.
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
    // Extraction splits on whitespace; a row with fewer than eight fields is skipped, and the
    // fields after the uid are ignored.
    if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (local != want_local || remote != want_remote) continue;
    try {
      // The state column is hexadecimal and the uid decimal. Text that is not a number makes stoul
      // throw, which ends as nullopt.
      if (!IsLiveState(static_cast<unsigned>(std::stoul(state, nullptr, 16)))) return std::nullopt;
      return static_cast<uid_t>(std::stoul(uid));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<uid_t> LoopbackPeerUID(uint32_t server_addr, uint16_t server_port, uint32_t client_addr,
                                     uint16_t client_port) {
  bool unavailable = false;
  // A client may reach an IPv4 server through an IPv6 socket on a mapped address, so an IPv4 miss
  // does not settle the matter.
  for (int family : {AF_INET, AF_INET6}) {
    std::optional<uid_t> uid;
    Diag d = QuerySockDiag(family, server_addr, server_port, client_addr, client_port, uid);
    // Returns even when uid is empty: a socket found in a closed state must not lead to another
    // lookup.
    if (d == Diag::kFound) return uid;
    if (d == Diag::kUnavailable) unavailable = true;
  }
  // Two definite misses end the search; one unavailable family is enough to read the tables, IPv4
  // first.
  if (!unavailable) return std::nullopt;
  if (auto uid = FindPeerUID(ReadAll("/proc/net/tcp"), false, server_addr, server_port, client_addr, client_port)) {
    return uid;
  }
  return FindPeerUID(ReadAll("/proc/net/tcp6"), true, server_addr, server_port, client_addr, client_port);
}

}  // namespace platform
