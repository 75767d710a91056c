/*
 * Wraps a service so that a request logs a start line, its outcome and, if the first body chunk is
 * late, one more line. TraceLayer reads the clock, logs and calls the inner service; TraceFuture
 * logs the outcome and wraps the body in TraceBody, which times the first chunk from the same
 * start. The clock is passed along by reference, so it must outlive the service, its futures and
 * the response bodies. RewriteAndRateLimit is a separate layer that applies the shared rules to a
 * request before the rate limiter gets it.
 */
#include "kivo_net/fetch/trace.h"

#include <fmt/format.h>

#include <mutex>

#include "kivo_net/ffi/log.h"

namespace fetch {

using kivo_net::ffi::Field;
using kivo_net::ffi::Level;
using kivo_net::ffi::Log;
using kivo_net::ffi::Span;

namespace {
// Gives an empty view for a code not listed, which StatusDisplay turns into its placeholder.
std::string_view Reason(uint16_t s) {
  switch (s) {
    case 100: return "Continue"; case 101: return "Switching Protocols"; case 102: return "Processing";
    case 200: return "OK"; case 201: return "Created"; case 202: return "Accepted";
    case 203: return "Non Authoritative Information"; case 204: return "No Content"; case 205: return "Reset Content";
    case 206: return "Partial Content"; case 207: return "Multi-Status"; case 208: return "Already Reported";
    case 226: return "IM Used"; case 300: return "Multiple Choices"; case 301: return "Moved Permanently";
    case 302: return "Found"; case 303: return "See Other"; case 304: return "Not Modified"; case 305: return "Use Proxy";
    case 307: return "Temporary Redirect"; case 308: return "Permanent Redirect"; case 400: return "Bad Request";
    case 401: return "Unauthorized"; case 402: return "Payment Required"; case 403: return "Forbidden";
    case 404: return "Not Found"; case 405: return "Method Not Allowed"; case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required"; case 408: return "Request Timeout"; case 409: return "Conflict";
    case 410: return "Gone"; case 411: return "Length Required"; case 412: return "Precondition Failed";
    case 413: return "Payload Too Large"; case 414: return "URI Too Long"; case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable"; case 417: return "Expectation Failed"; case 418: return "I'm a teapot";
    case 421: return "Misdirected Request"; case 422: return "Unprocessable Entity"; case 423: return "Locked";
    case 424: return "Failed Dependency"; case 426: return "Upgrade Required"; case 428: return "Precondition Required";
    case 429: return "Too Many Requests"; case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons"; case 500: return "Internal Server Error";
    case 501: return "Not Implemented"; case 502: return "Bad Gateway"; case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout"; case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates"; case 507: return "Insufficient Storage"; case 508: return "Loop Detected";
    case 510: return "Not Extended"; case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string OptionalNumber(std::optional<uint64_t> n) { return n ? fmt::format("Some({})", *n) : "None"; }
}  // namespace

std::string StatusDisplay(uint16_t status) {
  std::string_view r = Reason(status);
  return fmt::format("{} {}", status, r.empty() ? std::string_view("<unknown status code>") : r);
}

// Picks the largest unit with a whole part of at least 1 and does not round: 1'500'000 ns is
// 1.5ms, and 999'999'999 ns stays 999.999999ms. A negative duration prints as 0ns.
std::string DurationDebug(base::Duration d) {
  int64_t ns = d.count();
  if (ns < 0) ns = 0;
  auto frac = [](int64_t whole, int64_t rest, int digits, std::string_view unit) {
    std::string out = std::to_string(whole);
    if (rest) {
      // Pads to the unit's full width first, or the fraction would shift: 1'050'000 ns leaves a
      // rest of 50'000, padded to 050000 and trimmed to give 1.05ms, not 1.5ms.
      std::string f = fmt::format("{:0{}}", rest, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out + std::string(unit);
  };
  if (ns >= 1'000'000'000) return frac(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return frac(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return frac(ns / 1'000, ns % 1'000, 3, "µs");
  return std::to_string(ns) + "ns";
}

std::string HeaderMapDebug(const HeaderMap& headers) {
  std::string out = "{";
  bool first = true;
  for (const auto& e : headers.entries()) {
    if (!first) out += ", ";
    first = false;
    // The debug form quotes and escapes, so a quote or line break in the text cannot break up the
    // log line.
    out += fmt::format("{:?}: ", e.name);
    out += e.sensitive ? std::string("Sensitive") : fmt::format("{:?}", e.value);
  }
  return out + "}";
}

namespace {

class TraceBody : public BodySource {
 public:
  TraceBody(Body inner, base::Clock& clock, base::Time start) : inner_(std::move(inner)), clock_(clock), running_(start) {}
  Frame Poll(const Waker& waker) override {
    Frame f = inner_.PollFrame(waker);
    // Only the first data chunk's latency is logged: later frames need no
    // clock reading.
    if (f.kind == Frame::kPending || !first_chunk_) return f;
    base::Time now = clock_.Now();
    base::Duration latency = now - running_;
    // running_ begins at the request's start, so the first chunk's latency includes the wait for
    // the head: a head at 400 ms and data at 600 ms give 600 ms. A frame of another kind in
    // between would restart the count.
    running_ = now;
    if (f.kind == Frame::kData && first_chunk_) {
      // Cleared for a fast chunk as well, since the first chunk ends the measuring either way.
      first_chunk_ = false;
      if (latency > kSlowFirstChunk) {
        Span span("fetch");
        Log(Level::kInfo, kTraceTarget, "recv first body chunk slow",
            {Field::Display("latency", DurationDebug(latency)), Field::Int("chunk", static_cast<int64_t>(f.data.size()))});
      }
    }
    return f;
  }
  SizeHint Hint() const override { return inner_.size_hint(); }

 private:
  Body inner_;
  base::Clock& clock_;
  base::Time running_;
  bool first_chunk_ = true;
};

class TraceFuture : public Future<ResponseResult> {
 public:
  TraceFuture(ResponseFuture inner, base::Clock& clock, base::Time start)
      : inner_(std::move(inner)), clock_(clock), start_(start) {}
  std::optional<ResponseResult> Poll(const Waker& waker) override {
    // Opened at each poll, so what the inner service logs while it is polled falls inside the
    // span.
    Span span("fetch");
    auto r = inner_->Poll(waker);
    if (!r) return std::nullopt;
    // Taken once, so both lines of a 5xx answer show the same latency.
    std::string latency = DurationDebug(clock_.Now() - start_);
    if (!r->ok()) {
      Log(Level::kWarn, kTraceTarget, "response failed",
          {Field::Display("classification", "Error: " + r->error().text()), Field::Display("latency", latency)});
      return r;
    }
    Response resp = std::move(*r).value();
    Log(Level::kInfo, kTraceTarget, "response received",
        {Field::Int("status", resp.status), Field::Display("header", HeaderMapDebug(resp.headers)),
         Field::Display("body", OptionalNumber(resp.body.size_hint().exact())), Field::Display("latency", latency)});
    // A 5xx answer is logged as failed but still returned as a response, not turned into an error.
    if (resp.status >= 500 && resp.status <= 599)
      Log(Level::kWarn, kTraceTarget, "response failed",
          {Field::Display("classification", "Status code: " + StatusDisplay(resp.status)),
           Field::Display("latency", latency)});
    // Has to follow the log above, which reads the size hint of the body that is moved away here.
    resp.body = Body::Wrap(std::make_unique<TraceBody>(std::move(resp.body), clock_, start_));
    return ResponseResult(std::move(resp));
  }

 private:
  ResponseFuture inner_;
  base::Clock& clock_;
  base::Time start_;
};

}  // namespace

Service TraceLayer(Service inner, base::Clock& clock) {
  return [inner = std::move(inner), &clock](Request req) -> ResponseFuture {
    // Read before the start line is logged and the inner service is called, so the latency covers
    // both.
    base::Time start = clock.Now();
    ResponseFuture f;
    {
      Span span("fetch");
      std::string host = req.url.has_authority() ? fmt::format("Some({:?})", std::string(req.url.encoded_host())) : "None";
      // Has to run before req is moved into the inner service.
      Log(Level::kInfo, kTraceTarget, "start request",
          {Field::Display("host", host), Field::Display("method", req.method),
           Field::Bool("idempotent", req.extensions.Has<Idempotent>()),
           Field::Bool("follow_redirect", !req.extensions.Has<NoFollowRedirect>()), Field::Display("priority", "None"),
           Field::Display("header", HeaderMapDebug(req.headers)),
           Field::Display("body", OptionalNumber(req.body.size_hint().exact()))});
      f = inner(std::move(req));
    }
    return std::make_unique<TraceFuture>(std::move(f), clock, start);
  };
}

Service RewriteAndRateLimit(Service inner, std::shared_ptr<CloudConfigs> configs, std::shared_ptr<RateLimiter> limiter) {
  // The limiter sits behind the rewrite, so it judges the request as the rules left it.
  Service limited = RateLimitLayer(std::move(inner), std::move(limiter));
  return [limited = std::move(limited), configs = std::move(configs)](Request req) -> ResponseFuture {
    {
      // Requests share this lock and do not block one another, while a writer that takes it
      // exclusively cannot change the rules halfway through a rewrite. The block ends before
      // limited is called, so the lock is not held for the rest of the request.
      std::shared_lock lock(configs->mu);
      ConfigureRequest(req, configs->rules);
    }
    return limited(std::move(req));
  };
}

}  // namespace fetch
