#include "kivo_net/fetch/client.h"

#include "kivo_net/fetch/backend.h"
#include "kivo_net/fetch/composite.h"
#include "kivo_net/fetch/redirect.h"
#include "kivo_net/fetch/trace.h"
#include "kivo_net/ffi/runtime.h"

namespace fetch {

namespace {

class CatchingFuture : public Future<ResponseResult> {
 public:
  explicit CatchingFuture(ResponseFuture inner) : inner_(std::move(inner)) {}
  std::optional<ResponseResult> Poll(const Waker& waker) override {
    try {
      return inner_->Poll(waker);
    } catch (...) {
      base::Error err = NewPanicError(std::current_exception());
      return ResponseResult(err);
    }
  }

 private:
  ResponseFuture inner_;
};

// Applies `edit` to the response of `inner`.
template <class Edit>
class MapResponseFuture : public Future<ResponseResult> {
 public:
  MapResponseFuture(ResponseFuture inner, Edit edit) : inner_(std::move(inner)), edit_(std::move(edit)) {}
  std::optional<ResponseResult> Poll(const Waker& waker) override {
    auto r = inner_->Poll(waker);
    if (r && r->ok()) edit_(r->value());
    return r;
  }

 private:
  ResponseFuture inner_;
  Edit edit_;
};

template <class Edit>
ResponseFuture MapResponse(ResponseFuture inner, Edit edit) {
  return std::make_unique<MapResponseFuture<Edit>>(std::move(inner), std::move(edit));
}

}  // namespace

Service ErrorConversionLayer(Service inner) {
  return [inner = std::move(inner)](Request req) -> ResponseFuture {
    try {
      return std::make_unique<CatchingFuture>(inner(std::move(req)));
    } catch (...) {
      return Ready(NewPanicError(std::current_exception()));
    }
  };
}

Service SensitiveRequestHeadersLayer(Service inner) {
  return [inner = std::move(inner)](Request req) {
    for (std::string_view name : kRequestSensitive) req.headers.MarkSensitive(name);
    return inner(std::move(req));
  };
}

Service PropagateRequestIdLayer(Service inner) {
  return [inner = std::move(inner)](Request req) {
    std::optional<std::string> id;
    if (const HeaderEntry* h = req.headers.First(kRequestIdHeader)) id = h->value;
    ResponseFuture f = inner(std::move(req));
    if (!id) return f;
    return MapResponse(std::move(f), [id = std::move(*id)](Response& resp) {
      if (!resp.headers.Contains(kRequestIdHeader)) resp.headers.Append(kRequestIdHeader, id);
    });
  };
}

Service DefaultAcceptLayer(Service inner) {
  return [inner = std::move(inner)](Request req) {
    if (!req.headers.Contains("accept")) req.headers.Append("accept", "*/*");
    return inner(std::move(req));
  };
}

Service SensitiveResponseHeadersLayer(Service inner) {
  return [inner = std::move(inner)](Request req) {
    return MapResponse(inner(std::move(req)), [](Response& resp) {
      for (std::string_view name : kResponseSensitive) resp.headers.MarkSensitive(name);
    });
  };
}

HttpClient::HttpClient(base::Clock& clock)
    : clock_(clock), cloud_configs_(std::make_shared<CloudConfigs>()), buckets_(std::make_shared<RateLimiter>(clock)) {}

Service HttpClient::GetService() const { return GetService(DynamicBackend()); }

Service HttpClient::GetService(Service backend) const {
  // Built from the innermost layer outwards.
  Service s = CompositeRequestLayer(std::move(backend), clock_);
  s = SensitiveResponseHeadersLayer(std::move(s));
  s = DefaultAcceptLayer(std::move(s));
  s = RetryLayer(std::move(s));
  s = RedirectLayer(std::move(s));
  s = PropagateRequestIdLayer(std::move(s));
  s = NetworkLimitLayer(std::move(s));
  s = DynamicTimeoutLayer(std::move(s), clock_);
  s = CustomTimeoutLayer(std::move(s), clock_);
  s = RewriteAndRateLimit(std::move(s), cloud_configs_, buckets_);
  s = TraceLayer(std::move(s), clock_);
  s = RequestIdLayer(std::move(s));
  s = SensitiveRequestHeadersLayer(std::move(s));
  // The response body is already one boxed body type whose errors are error
  // values: boxing needs no layer of its own.
  return ErrorConversionLayer(std::move(s));
}

HttpClient& GlobalHttpClient() {
  static HttpClient* client = [] {
    auto* rt = kivo_net::ffi::GlobalRuntime().Get();
    return new HttpClient(rt ? (*rt)->clock() : base::SystemClock());
  }();
  return *client;
}

}  // namespace fetch
