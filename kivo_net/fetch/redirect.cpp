/*
 * Drives redirects and retries as two futures that keep what they need to send a request again.
 * RedirectFuture asks NextHop what to do with each response and sends the next request through its
 * inner service; RetryFuture asks ShouldRetry about each error and sends a fresh copy. Both loop
 * inside Poll after replacing their inner future, so that the new one is polled at once and can
 * register the waker. Replaying depends on a body that CopyFull can duplicate. The list of
 * retryable internal codes is shared by the whole process and has its own lock.
 */
#include "kivo_net/fetch/redirect.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <mutex>

#include "base/url/url.h"
#include "kivo_net/engine/error.h"
#include "kivo_net/ffi/utf8.h"

namespace fetch {

namespace {
uint16_t PortOf(const boost::urls::url& u) {
  if (u.has_port()) return u.port_number();
  std::string s = LowerAscii(u.scheme());
  if (s == "https" || s == "wss") return 443;
  if (s == "http" || s == "ws") return 80;
  return 0;
}
}  // namespace

bool CrossOrigin(const boost::urls::url& a, const boost::urls::url& b) {
  return LowerAscii(a.scheme()) != LowerAscii(b.scheme()) || LowerAscii(a.encoded_host()) != LowerAscii(b.encoded_host()) ||
         PortOf(a) != PortOf(b);
}

std::optional<Hop> NextHop(const boost::urls::url& current, std::string_view method, uint16_t status,
                           const std::optional<std::string>& location, bool body_kept) {
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return std::nullopt;
  if (!location || kivo_net::ffi::Utf8Error(*location)) return std::nullopt;
  auto ref = boost::urls::parse_uri_reference(*location);
  if (!ref) return std::nullopt;
  if (!current.has_scheme()) return std::nullopt;
  Hop hop;
  auto resolved = boost::urls::resolve(current, *ref, hop.url);
  // A host that could be read in two ways makes the response final, because the credential check
  // in RedirectFuture relies on knowing where the hop leads.
  if (!resolved || !hop.url.has_scheme() || !base::HostUnambiguous(hop.url)) return std::nullopt;
  hop.method = std::string(method);
  hop.keep_body = true;
  if (status == 301 || status == 302) {
    // Only POST changes on 301 and 302; a PUT stays a PUT and needs its body again.
    if (method == "POST") {
      hop.method = "GET";
      hop.keep_body = false;
    }
  } else if (status == 303) {
    // 303 drops the body for whatever method, and HEAD stays HEAD so that no response body is
    // asked for.
    if (method != "HEAD") hop.method = "GET";
    hop.keep_body = false;
  }
  if (hop.keep_body && !body_kept) return std::nullopt;
  return hop;
}

namespace {

class RedirectFuture : public Future<ResponseResult> {
 public:
  // Takes its copies before the last line moves the request into the first call.
  RedirectFuture(Service inner, Request req) : inner_(std::move(inner)) {
    method_ = req.method;
    url_ = req.url;
    version_ = req.version;
    headers_ = req.headers;
    body_ = req.body.CopyFull();
    // A stream known to be exactly 0 bytes long can be replayed as an empty body, so it still
    // follows a 307 or 308.
    if (!body_ && req.body.size_hint().exact() == 0) body_ = Body::Empty();
    extensions_ = req.extensions;
    no_follow_ = req.extensions.Has<NoFollowRedirect>();
    future_ = inner_(std::move(req));
  }

  std::optional<ResponseResult> Poll(const Waker& waker) override {
    for (;;) {
      auto r = future_->Poll(waker);
      if (!r) return std::nullopt;
      if (!r->ok()) return r;
      Response& resp = r->value();
      std::optional<std::string> location;
      if (const HeaderEntry* h = resp.headers.First("location")) location = h->value;
      auto hop = NextHop(url_, method_, resp.status, location, body_.has_value());
      // The no-follow mark is tested before the redirect budget, and r still holds the response
      // with its body.
      if (!hop || no_follow_) return r;
      if (remaining_ == 0) return ResponseResult(TooManyRedirect());
      --remaining_;
      if (CrossOrigin(url_, hop->url)) {
        // Removed from the stored headers and not just from this hop, so a chain that later
        // returns to the first origin does not get the credentials back.
        for (std::string_view h : {"authorization", "cookie", "proxy-authorization"}) headers_.Remove(h);
      }
      Request next;
      next.method = hop->method;
      next.url = hop->url;
      next.version = version_;
      next.headers = headers_;
      // body_ holds a value here, since NextHop returns no body-keeping hop without one. Once a
      // hop drops the body, the empty one replaces it for the rest of the chain, so a 307 after a
      // 303 does not resend the payload.
      if (hop->keep_body) next.body = std::move(*body_->CopyFull());
      else body_ = Body::Empty();
      next.extensions = extensions_;
      method_ = hop->method;
      url_ = hop->url;
      future_.reset();  // releases the redirect response too
      future_ = inner_(std::move(next));
    }
  }

 private:
  Service inner_;
  std::string method_;
  boost::urls::url url_;
  int version_ = 11;
  HeaderMap headers_;
  std::optional<Body> body_;
  Extensions extensions_;
  bool no_follow_ = false;
  int remaining_ = kMaxRedirects;
  ResponseFuture future_;
};

}  // namespace

Service RedirectLayer(Service inner) {
  return [inner = std::move(inner)](Request req) -> ResponseFuture {
    return std::make_unique<RedirectFuture>(inner, std::move(req));
  };
}

RetryInternalCodes& RetryInternalCode() {
  static RetryInternalCodes codes;
  return codes;
}

bool ShouldRetry(const Request& req, const base::Error& err, uint64_t attempts) {
  uint64_t limit = 2;
  if (const RetryLimit* l = req.extensions.Get<RetryLimit>()) limit = l->count;
  // Counts retries already made: with the default of 2, attempts 0 and 1 may go on and 2 stops,
  // which makes three sends in all. It comes before the Idempotent test, so the limit binds those
  // requests too.
  if (attempts >= limit) return false;
  if (req.extensions.Has<Idempotent>()) return true;
  const auto* e = kivo_net::engine::AsEngineError(err);
  if (!e || e->kind() != kivo_net::engine::ErrorKind::kFailed) return false;
  if (e->code == 1 || e->code == 7 || e->code == 9) return true;
  auto& rc = RetryInternalCode();
  std::shared_lock lock(rc.mu);
  return std::find(rc.codes.begin(), rc.codes.end(), e->internal_code) != rc.codes.end();
}

namespace {

class RetryFuture : public Future<ResponseResult> {
 public:
  RetryFuture(Service inner, Request req) : inner_(std::move(inner)) {
    // Without a copyable body copy_ stays empty, and Poll then returns the first error even for an
    // Idempotent request.
    if (auto body = req.body.CopyFull()) {
      copy_.emplace(CloneRequest(req));
      copy_->body = std::move(*body);
    }
    future_ = inner_(std::move(req));
  }
  std::optional<ResponseResult> Poll(const Waker& waker) override {
    for (;;) {
      auto r = future_->Poll(waker);
      if (!r) return std::nullopt;
      if (r->ok() || !copy_ || !ShouldRetry(*copy_, r->error(), attempts_)) return r;
      ++attempts_;
      Request next = CloneRequest(*copy_);
      // Each retry gets a copy of the copy, so that copy_ still has its body for the next one.
      next.body = std::move(*copy_->body.CopyFull());
      future_.reset();
      future_ = inner_(std::move(next));
    }
  }

 private:
  Service inner_;
  std::optional<Request> copy_;
  uint64_t attempts_ = 0;
  ResponseFuture future_;
};

}  // namespace

Service RetryLayer(Service inner) {
  return [inner = std::move(inner)](Request req) -> ResponseFuture {
    return std::make_unique<RetryFuture>(inner, std::move(req));
  };
}

}  // namespace fetch
