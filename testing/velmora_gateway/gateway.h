// The fake velmora gateway: testing/velmora_gateway/gateway.py, an
// independent RFC 6455 peer (python3-websockets) with its own pbbp2 codec,
// run under /usr/bin/python3 and scripted from here.
//
// It listens on 127.0.0.1 (port()) and ::1 (port6()), plain or with TLS
// under a fresh test authority (certificate for 127.0.0.1 and localhost).
// Commands apply to the newest connection (see gateway.py): "handshake"
// {status, options, body}, "send" {frames}, "send_text", "send_raw"
// {size}, "send_every" {frame, ms, count}, "stop_reading", "close" {code,
// reason}, "drop" {half} (TCP end without close frame; with half, only the
// fake's write side ends and it keeps reading), "reset" (SO_LINGER 0),
// "channel" {hello, echo_zstd} (reassemble inbound messages and answer per
// the scripts), "send_message" {text, count, zstd, route}, "send_request"
// {rid, method, size, zstd} (a request whose params pad it to size bytes),
// "key" {status, body, logid, delay_ms}: the script of the gateway key
// endpoint (GET <any prefix>/api/orvel_brask/resource/get_velmora_key on
// the same port; 200 with an empty body until told).
// Events: "key_request" {path, query, headers}, "upgrade" {path, query,
// headers, subprotocols}, "frame" {seq,
// service, method, payload_type, payload_encoding, payload_b64, len},
// "text", "ping", "dropped", "message" {len, count, encoding, sha_ok,
// routes, text}, "closed" {code, reason}. Every event carries "t", the
// fake's monotonic clock in seconds.
//
// Thread safety: safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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

namespace velmora_gateway {

class Gateway {
 public:
  static base::Result<std::unique_ptr<Gateway>> Start(bool tls);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  uint16_t port() const { return port_; }
  uint16_t port6() const { return port6_; }
  pid_t pid() const { return proc_->pid(); }
  // "ws://127.0.0.1:<port><path_query>" or "wss://localhost:<port>…".
  std::string Url(const std::string& path_query) const;
  const fakehttp::TestCertificates& certs() const { return certs_; }

  // Runs one command and waits for its acknowledgement.
  base::Error Command(base::json cmd);
  // The first event (in arrival order) with "ev" == ev for which pred
  // holds, waiting up to limit.
  std::optional<base::json> WaitEvent(const std::string& ev, const std::function<bool(const base::json&)>& pred = {},
                                      std::chrono::milliseconds limit = std::chrono::seconds(60));
  std::vector<base::json> Events(const std::string& ev) const;
  // Waits until at least n events named ev have arrived; false after limit.
  bool WaitCount(const std::string& ev, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  Gateway() = default;

  std::unique_ptr<script_peer::Process> proc_;
  uint16_t port_ = 0;
  uint16_t port6_ = 0;
  bool tls_ = false;
  std::string dir_;
  fakehttp::TestCertificates certs_;
};

}  // namespace velmora_gateway
