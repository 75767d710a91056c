#include "kivo_net/fetch/composite.h"

#include <fmt/format.h>

#include "kivo_net/ffi/log.h"

namespace fetch {

using kivo_net::ffi::Level;
using kivo_net::ffi::Log;

std::string DebugString(const CompositeRequestConfig& c) {
  std::string key = c.isolation_key ? fmt::format("Some({:?})", *c.isolation_key) : "None";
  return fmt::format("CompositeRequestConfig {{ isolation: {}, quic_bypass: {}, isolation_key: {}, delay_ms: {} }}",
                     c.isolation, c.quic_bypass, key, c.delay_ms);
}

std::string DebugString(const std::vector<CompositeRequestConfig>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += DebugString(list[i]);
  }
  return out + "]";
}

void HandleCompositeRequestExtensions(const CompositeRequestConfig& c, Request& req) {
  if (c.isolation) req.extensions.Insert(IsolationKey{c.isolation_key.value_or(std::string(kDefaultIsolationKey))});
  if (c.quic_bypass) req.extensions.Insert(QuicBypass{});
}

bool MayRace(const Request& req) {
  return req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS" || req.extensions.Has<Idempotent>();
}

namespace {

struct Variant {
  Sleep timer;
  std::optional<Request> request;  // until sent
  ResponseFuture future;
};

class RaceFuture : public Future<ResponseResult> {
 public:
  RaceFuture(Service backend, std::vector<Variant> variants)
      : backend_(std::move(backend)), variants_(std::move(variants)) {}
  std::optional<ResponseResult> Poll(const Waker& waker) override {
    for (;;) {
      bool finished = false;
      size_t i = 0;
      std::optional<ResponseResult> result;
      for (; i < variants_.size(); ++i) {
        Variant& v = variants_[i];
        if (v.request) {
          if (!v.timer.Poll(waker)) continue;
          v.future = backend_(std::move(*v.request));
          v.request.reset();
        }
        result = v.future->Poll(waker);
        if (result) {
          finished = true;
          break;
        }
      }
      if (!finished) return std::nullopt;
      std::swap(variants_[i], variants_.back());
      variants_.pop_back();
      if (result->ok() || variants_.empty()) {
        variants_.clear();  // losers are released: sent ones cancelled
        return result;
      }
    }
  }

 private:
  Service backend_;
  std::vector<Variant> variants_;
};

}  // namespace

Service CompositeRequestLayer(Service backend, base::Clock& clock) {
  return [backend = std::move(backend), &clock](Request req) -> ResponseFuture {
    auto configs = req.extensions.Remove<CompositeConfigs>();
    if (!configs) return backend(std::move(req));
    std::string req_id;
    if (const RequestIdRecord* rec = req.extensions.Get<RequestIdRecord>(); rec && VisibleAscii(rec->value))
      req_id = rec->value;
    Log(Level::kDebug, kCompositeTarget,
        fmt::format("composite connection, req_id: {:?} config: {}", req_id, DebugString(configs->list)));
    if (!MayRace(req)) {
      Log(Level::kWarn, kCompositeTarget, "composite connection skipped: request is not idempotent");
      return backend(std::move(req));
    }
    base::Time start = clock.Now();
    std::vector<Variant> variants;
    for (const auto& c : configs->list) {
      if (c.delay_ms < 0) {
        Log(Level::kWarn, kCompositeTarget, fmt::format("composite config skipped: negative delay_ms {}", c.delay_ms));
        continue;
      }
      auto body = req.body.CopyFull();
      if (!body) {
        Log(Level::kWarn, kCompositeTarget, "Failed to clone request for composite connection");
        continue;
      }
      Request copy = CloneRequest(req);
      copy.body = std::move(*body);
      HandleCompositeRequestExtensions(c, copy);
      variants.push_back(
          Variant{Sleep(clock, SaturatingDeadline(start, std::chrono::milliseconds(c.delay_ms))), std::move(copy), nullptr});
    }
    if (variants.empty()) return backend(std::move(req));
    return std::make_unique<RaceFuture>(backend, std::move(variants));
  };
}

}  // namespace fetch
