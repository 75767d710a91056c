// A websocket server for tests of websocket clients: testing/ws_peer/
// server.py on python3-websockets (an independent RFC 6455 peer), run under
// /usr/bin/python3 on 127.0.0.1, plain or with TLS under a fresh test
// authority (certificate for 127.0.0.1 and localhost).
//
// Modes: "echo", "push" (sends `push` on connect, then echoes),
// "close_after" (closes with 1000 after `n` messages), "refuse" (refuses
// the handshake with HTTP `status`), "headers" (sends the handshake's
// headers as a JSON text message, then echoes). Events: "handshake" {path,
// headers: [[name, value], ...]} in the order received, "message" {len},
// "closed".
//
// Thread safety: safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "testing/fakehttp/tls.h"
#include "testing/script_peer/script_peer.h"

namespace ws_peer {

struct Options {
  std::string mode = "echo";
  bool tls = false;
  int n = 1;
  std::string push = "hello";
  int status = 403;
};

class Peer {
 public:
  static base::Result<std::unique_ptr<Peer>> Start(const Options& options);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  uint16_t port() const { return port_; }
  // "ws://127.0.0.1:<port><path>" or "wss://localhost:<port><path>".
  std::string Url(const std::string& path = "/") const;
  const fakehttp::TestCertificates& certs() const { return certs_; }

  // "drop" (every connection ends without a close frame) or "close".
  base::Error Command(const std::string& cmd);
  // Waits until n events named ev have arrived; false after 60 s.
  bool WaitCount(const std::string& ev, size_t n);
  std::vector<base::json> Events(const std::string& ev) const;

 private:
  Peer() = default;

  std::unique_ptr<script_peer::Process> proc_;
  uint16_t port_ = 0;
  bool tls_ = false;
  std::string dir_;
  fakehttp::TestCertificates certs_;
};

}  // namespace ws_peer
