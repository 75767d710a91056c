// An RFC 6455 websocket client on Boost.Beast: ws:// and wss:// (OpenSSL,
// the default verify paths, so SSL_CERT_FILE and SSL_CERT_DIR count; SNI
// and host-name verification), an HTTP CONNECT proxy from the environment,
// subprotocols and request headers of the caller's choosing, and the
// upgrade response on failure.
//
// Every operation of one websocket runs on that websocket's own I/O thread
// (its strand); the blocking calls below hand their work to it and wait.
// Beast admits one read, one data write and one control frame (ping, pong,
// close) at a time: callers keep to one reader and one writer, and control
// frames may go out beside a data write. Beast's own time-outs stay off;
// a deadline that passes closes the socket, which ends every operation.
// Pings from the peer are answered and a peer's close frame is echoed by
// Beast itself.
//
// Thread safety: one Read at a time, one Write at a time, one control frame
// at a time; Close and the accessors from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_header.h"
#include "base/result.h"

namespace orveldaemon::websocket {

// A close frame received from the peer, or the end of the stream without
// one (code 1006). Text "websocket: close <code>[: <reason>]".
class CloseError : public base::ErrorNode {
 public:
  CloseError(int code, std::string reason);
  int code() const { return code_; }
  const std::string& reason() const { return reason_; }

 private:
  int code_;
  std::string reason_;
};

// The upgrade was answered with an HTTP response that did not open the
// websocket. Text "websocket: bad handshake".
class HandshakeError : public base::ErrorNode {
 public:
  HandshakeError(int status, base::HeaderMap headers);
  int status() const { return status_; }
  const base::HeaderMap& headers() const { return headers_; }

 private:
  int status_;
  base::HeaderMap headers_;
};

// A deadline of a read, write or control frame passed: "websocket: i/o timeout".
extern const base::Error ErrTimeout;
// The websocket was closed by this side: "websocket: use of closed connection".
extern const base::Error ErrClosed;
// A close frame was already sent: "websocket: close sent".
extern const base::Error ErrCloseSent;
// An inbound message above the read limit (answered with close code 1009):
// "websocket: read limit exceeded".
extern const base::Error ErrReadLimit;

struct DialOptions {
  std::string url;  // ws:// or wss://
  std::vector<std::string> subprotocols;
  base::HeaderMap headers;  // further upgrade request headers
  // Bounds the whole dial (TCP, proxy, TLS, upgrade). Zero: 15 s.
  base::Duration timeout{};
  // Largest inbound message in bytes; 0 for none.
  uint64_t read_limit = 0;
  // Extra trusted CA certificates (PEM), beside the default verify paths.
  std::string extra_ca_pem;
  // Connect straight to the host, whatever proxy the environment names.
  bool direct = false;
};

// Outbound frames are masked through a buffer of this size (a client must
// mask): smaller pieces would cost a round through the reactor each.
inline constexpr size_t kWriteBufferBytes = 1 << 20;

enum class Control { kPing, kPong, kClose };

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The response headers of the upgrade and the subprotocol the peer chose.
  const base::HeaderMap& ResponseHeaders() const;
  const std::string& Subprotocol() const;

  // Called on the I/O thread, inside a Read, for each control frame that
  // arrives. Set it before the first Read.
  void SetControlHandler(std::function<void(Control, std::string_view)> fn);

  // Reads one whole message. On failure: CloseError for a peer's close or
  // an end without close frame, ErrReadLimit, ErrClosed, or a network error.
  base::Error Read(std::string* data, bool* binary);
  // Reads the next piece of the current (or next) message into buf, at
  // most n bytes; *got may be 0 (an empty message or a bare frame head).
  // *message_done tells whether the message ended with this piece.
  // Failures as Read.
  base::Error ReadSome(char* buf, size_t n, size_t* got, bool* message_done);
  // Writes one message before `deadline` (of the system clock's time).
  base::Error Write(std::string_view data, bool binary, base::Time deadline);
  // Writes one message made of `parts` in order, without joining them first.
  base::Error Write(std::span<const std::string_view> parts, bool binary, base::Time deadline);
  base::Error Ping(std::string_view data, base::Time deadline);
  // Sends a close frame (code, reason) and waits at most until deadline
  // for the peer's answer. Does not close the socket.
  base::Error WriteClose(uint16_t code, std::string_view reason, base::Time deadline);
  // Closes the socket at once; every operation in progress fails. The first
  // call's result is returned to every later one.
  base::Error Close();

  struct State;  // internal

 private:
  friend base::Result<std::shared_ptr<Conn>> Dial(const base::Context&, const DialOptions&);
  explicit Conn(std::shared_ptr<State> st);
  std::shared_ptr<State> st_;
};

// Opens a websocket. A refused upgrade gives HandshakeError; the dial is
// cut off when ctx ends or the time-out passes.
base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, const DialOptions& opts);

}  // namespace orveldaemon::websocket
