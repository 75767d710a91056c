// A transport of the object storage client that wraps another and lets a
// test step in around each exchange: `before` may answer a request itself
// (an error, or a wait until the caller's context ends), `after` may edit
// an answer (drop or change headers) before the client reads it.
//
// Safe for concurrent use when the hooks are; set them before requests run.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "zorb/request.h"

namespace fake_zorb_transport {

class HookedTransport final : public zorb::Transport {
 public:
  // Returns an answer to use instead of sending, or nothing to send.
  using Before = std::function<std::optional<base::Result<zorb::Response>>(const base::Context&, zorb::Request&)>;
  using After = std::function<void(const zorb::Request&, zorb::Response&)>;

  explicit HookedTransport(std::shared_ptr<zorb::Transport> inner) : inner_(std::move(inner)) {}
  void SetBefore(Before fn) { before_ = std::move(fn); }
  void SetAfter(After fn) { after_ = std::move(fn); }

  base::Result<zorb::Response> RoundTrip(const base::Context& ctx, zorb::Request& req) override {
    if (before_) {
      if (auto answer = before_(ctx, req)) return std::move(*answer);
    }
    base::Result<zorb::Response> r = inner_->RoundTrip(ctx, req);
    if (r && after_) after_(req, *r);
    return r;
  }
  void CloseIdleConnections() override { inner_->CloseIdleConnections(); }

 private:
  std::shared_ptr<zorb::Transport> inner_;
  Before before_;
  After after_;
};

}  // namespace fake_zorb_transport
