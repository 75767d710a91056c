// A transport of the object storage client to a loopback server (the fake
// object storage) on 127.0.0.1:<port>: each request goes over one new
// plain connection with exactly its headers, the Host it addresses and
// its body read whole. For tests until the client's own HTTP transport
// exists. Safe for concurrent use.
#pragma once

#include <cstdint>

#include "zorb/request.h"

namespace fake_zorb_transport {

class LoopbackTransport final : public zorb::Transport {
 public:
  explicit LoopbackTransport(uint16_t port) : port_(port) {}
  base::Result<zorb::Response> RoundTrip(const base::Context& ctx, zorb::Request& req) override;

 private:
  uint16_t port_;
};

}  // namespace fake_zorb_transport
