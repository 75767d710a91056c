// The emulator's control interface: JSON over HTTP on 127.0.0.1, on a port
// of its own, for tests, scripts and a person trying the emulator with curl.
//
//   GET  /control/info                      URLs, bucket, account and volumes
//   GET  /control/tree?volume_id=7          {"entries": [{"path","dir","size","sha256","etag","version_id"}]}
//   GET  /control/file?volume_id=7&path=P   the bytes of a file
//   POST /control/write   {"volume_id", "path", "content" | "content_base64"}
//   POST /control/mkdir   {"volume_id", "path"}
//   POST /control/rename  {"volume_id", "from", "to"}
//   POST /control/delete  {"volume_id", "path"}
//   POST /control/volume  {"volume_id", "name"}   a new volume, or a new name
//   POST /control/volume/remove {"volume_id"}    out of the account's listing
//   POST /control/policy  {...}   merged over the runtime policy (RFC 7396)
//   POST /control/attribute {"volume_id", "path", "key", "value"}  a node attribute
//   POST /control/faults  {"service": "zorb" | "backend", "method", "pattern",
//                          "query_param", "from", "times", "status", "body",
//                          "reset", "reset_after", "delay_ms",
//                          "after_body_delay_ms", "slow_chunk",
//                          "slow_interval_ms", "stall_after", "stall_ms"}
//   GET  /control/faults                    every rule with its match count
//   POST /control/faults/clear
//   POST /control/save                      writes state.json now
//
// Changes answer {"ok": true, ...}; a refused request answers 400 (404 for
// an unknown path) with {"error": text}.
#pragma once

#include <cstdint>
#include <memory>

#include "base/result.h"
#include "testing/fakehttp/server.h"

namespace cloud_emulator {

class Emulator;

class ControlServer {
 public:
  static base::Result<std::unique_ptr<ControlServer>> Start(Emulator& emulator, uint16_t port);
  void Stop() { http_->Stop(); }
  uint16_t port() const { return http_->port(); }

 private:
  explicit ControlServer(Emulator& emulator) : emulator_(emulator) {}
  fakehttp::Response Serve(const fakehttp::Request& req);

  Emulator& emulator_;
  std::unique_ptr<fakehttp::Server> http_;
};

}  // namespace cloud_emulator
