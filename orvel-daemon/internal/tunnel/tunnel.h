// The transport of a reverse tunnel: one websocket to the tunnel service
// (subprotocol "orvel-daemon-tunnel.v1") seen as a byte stream with
// deadlines, and `Bridge`, which copies bytes both ways between that stream
// and a local endpoint until either side ends and closes the websocket with
// the code that tells the service how the tunnel ended (1000 for a clean
// end, the peer's own code passed back, 4002 for anything else).
//
// Wire use: every data message carries raw tunnel bytes; the daemon writes
// binary messages of at most 64 KiB and takes text and binary messages of
// any size, handed out in pieces of at most 64 KiB. The daemon pings every
// 30 s and gives up on a peer that sent no frame at all for 90 s. The
// websocket layer answers the peer's pings and its close frame itself.
//
//   auto conn = tunnel::Dial(ctx, {.url = "wss://host/ws/daemon/tunnel", .tunnel_id = id});
//   if (!conn.ok()) return conn.error();
//   base::Error outcome = tunnel::Bridge(run_ctx, local, **conn);
//
// Thread safety: a Conn takes any number of readers and writers (each kind
// serialised) and closers from any thread; Bridge runs on its caller's
// thread with two copy tasks of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_header.h"
#include "base/result.h"

namespace orveldaemon::tunnel {

inline constexpr std::string_view kSubprotocol = "orvel-daemon-tunnel.v1";
inline constexpr std::string_view kTunnelIDHeader = "X-Orvel-Daemon-Tunnel-ID";
inline constexpr size_t kChunk = 64 * 1024;

// An operation on a connection this side has closed:
// "tunnel: use of closed connection". A copy counts it as a clean end.
extern const base::Error ErrConnClosed;
// A read or write deadline passed: "tunnel: i/o timeout" (a time-out).
extern const base::Error ErrDeadlineExceeded;

// The peer closed the websocket with a code other than 1000, 1001, 1005:
// "tunnel: peer closed with code <code>: <reason>".
class CloseError : public base::ErrorNode {
 public:
  CloseError(uint16_t code, std::string reason);
  uint16_t code() const { return code_; }
  const std::string& reason() const { return reason_; }

 private:
  uint16_t code_;
  std::string reason_;
};

// A local end of a tunnel: a socket or a process's standard streams.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Up to n bytes; 0 with no error is the end of the stream.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Writes everything or fails.
  virtual base::Error Write(std::string_view data) = 0;
  virtual base::Error Close() = 0;
  // Closes with a websocket close code where the endpoint has one;
  // plainly otherwise.
  virtual base::Error CloseWithCode(uint16_t code) {
    (void)code;
    return Close();
  }
};

// How long the connection waits; the defaults are the protocol's, tests
// shorten them.
struct Timing {
  base::Duration ping_interval = std::chrono::seconds(30);
  base::Duration read_idle = std::chrono::seconds(90);  // no frame at all for this long ends the read side
  base::Duration close_wait = std::chrono::seconds(1);  // for the peer's close answer
};

struct DialOptions {
  std::string url;  // wss:// (ws:// for tests on loopback)
  std::string tunnel_id;
  base::HeaderMap header;
  base::Duration handshake_timeout{};  // 30 s when not positive
  // Extra trusted CA certificates (PEM) beside the default verify paths.
  std::string extra_ca_pem;
  Timing timing;
};

// The tunnel connection. Read hands out what the peer sent, in pieces of at
// most 64 KiB; Write splits into binary messages of at most 64 KiB.
class Conn : public Endpoint {
 public:
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  base::Result<size_t> Read(char* buf, size_t n) override;
  base::Error Write(std::string_view data) override;
  // Write that reports how many bytes went out before a failure.
  base::Error WriteCounted(std::string_view data, size_t* written);
  // Close = CloseWithCode(1000). Only the first call closes (one close
  // frame: none for 1005, else the code); every call returns its outcome.
  base::Error Close() override { return CloseWithCode(1000); }
  base::Error CloseWithCode(uint16_t code) override;

  // Zero time: no deadline. A time already passed fails the next wait at once.
  void SetDeadline(base::Time t);
  void SetReadDeadline(base::Time t);
  void SetWriteDeadline(base::Time t);
  std::string LocalAddr() const { return "tunnel"; }
  std::string RemoteAddr() const { return "tunnel"; }

  struct State;  // internal

 private:
  friend base::Result<std::shared_ptr<Conn>> Dial(const base::Context&, const DialOptions&);
  explicit Conn(std::shared_ptr<State> st);
  std::shared_ptr<State> st_;
};

// Dials the tunnel service; the peer must select the subprotocol.
// A refused upgrade: "tunnel: dial failed with HTTP <status>: <cause>".
base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, const DialOptions& opts);

// Closes with code when it is not 1000 and the endpoint has a coded close.
base::Error CloseWithCode(Endpoint& e, uint16_t code);

// Copies both ways until either direction ends, then closes both ends
// (local first) with the tunnel's close code, and returns the outcome:
// none for a clean end, the peer's CloseError, the context's cause when ctx
// ended (the websocket then closes with 4002), or the failure. activity, if
// set, is called after every write of more than zero bytes either way.
base::Error Bridge(const base::Context& ctx, Endpoint& local, Endpoint& remote, std::function<void()> activity = {});

}  // namespace orveldaemon::tunnel
