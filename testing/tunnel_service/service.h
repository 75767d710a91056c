// A fake tunnel service for reverse tunnel tests: testing/tunnel_service/
// server.py on python3-websockets (an independent RFC 6455 peer) under
// /usr/bin/python3 on 127.0.0.1, over TLS with a fresh test authority
// (certificate for 127.0.0.1 and localhost) unless plain is asked for.
//
// It selects the subprotocol "orvel-daemon-tunnel.v1" (or, with
// no_subprotocol, none), records every upgrade, echoes every message,
// sends text and binary messages, closes with a chosen code, drops the TCP
// connection, refuses upgrades with a status, or stays silent (no pongs,
// no echo), or sinks what it gets (counted and hashed), or records it
// (each message's bytes in its event, nothing echoed). Events: "handshake" {path, headers: [[name, value], ...]},
// "open" {conn, subprotocol}, "message" {conn, len, binary}, "closed"
// {conn, code, reason}.
//
// Thread safety: safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "testing/fakehttp/tls.h"
#include "testing/script_peer/script_peer.h"

namespace tunnel_service {

struct Options {
  bool plain = false;
  bool no_subprotocol = false;
  int refuse_status = 0;  // refuse every upgrade with this status
  bool silent = false;
  bool sink = false;  // no echo and no message events: received bytes are counted and hashed
  bool record = false;  // no echo: each "message" event carries the message's bytes as "data"
};

class Service {
 public:
  static base::Result<std::unique_ptr<Service>> Start(const Options& options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>" (the daemon's tunnel HTTP origin form), or http.
  std::string Origin() const;
  // "wss://127.0.0.1:<port><path>", or ws.
  std::string Url(const std::string& path = "/ws/daemon/tunnel") const;
  const fakehttp::TestCertificates& certs() const { return certs_; }

  base::Error SendText(const std::string& text);
  base::Error SendBinary(size_t len);
  // len bytes of the repeating pattern 0, 1, ..., 255 in messages of 1 MiB.
  base::Error SendPattern(size_t len);
  // Every byte received so far (sink mode): count and SHA-256 hex.
  base::Result<std::pair<size_t, std::string>> Digest();
  base::Error CloseAll(int code, const std::string& reason = "");
  base::Error DropAll();

  bool WaitCount(const std::string& ev, size_t n) const { return proc_->WaitCount(ev, n); }
  std::vector<base::json> Events(const std::string& ev) const { return proc_->Events(ev); }

 private:
  Service() = default;

  std::unique_ptr<script_peer::Process> proc_;
  uint16_t port_ = 0;
  bool tls_ = true;
  std::string dir_;
  fakehttp::TestCertificates certs_;
};

}  // namespace tunnel_service
