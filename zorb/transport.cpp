/*
 * Requests are sent through an HTTP client whose connections are opened by TimeoutDialer, by way
 * of a cached name lookup when one is configured. RoundTrip translates the request, sends it,
 * closes its body, and turns the outcome into a Response or a ZorbClientError. When logging is on,
 * a trace record travels in the context to collect events of the exchange, and an upload body is
 * wrapped to count its bytes. The resolver is shared by the transport, which closes it, and the
 * dialer, which drops failing addresses from it.
 */
#include "zorb/transport.h"

#include <algorithm>

#include "base/neterror.h"

namespace zorb {

namespace {

// Counts what an upload body gives, for the slow-transfer judgement.
class SlowDetectBody final : public base::Body {
 public:
  // Borrows the inner body, which must outlive this wrapper.
  explicit SlowDetectBody(base::Body& inner) : inner_(inner) {}
  base::IOResult Read(char* p, size_t len) override {
    base::IOResult r = inner_.Read(p, len);
    // Counted whatever error comes with the read, so bytes delivered along with a failure are
    // included.
    size_ += int64_t(r.n);
    return r;
  }
  base::Error Close() override { return inner_.Close(); }
  int64_t Remaining() const override { return inner_.Remaining(); }
  int64_t size() const { return size_; }

 private:
  base::Body& inner_;
  int64_t size_ = 0;
};

// "PUT" -> "Put", as the operation of a URL error.
std::string OpName(std::string_view method) {
  std::string op = base::LowerASCII(method);
  if (!op.empty()) op[0] = char(op[0] - 'a' + 'A');
  return op;
}

// "[::1]:443" gives "::1" and "h.test:80" gives "h.test". The address must contain a port, which
// the caller has checked.
std::string HostOf(std::string_view address) {
  if (address.starts_with("[")) return std::string(address.substr(1, address.find(']') - 1));
  return std::string(address.substr(0, address.rfind(':')));
}

}  // namespace

TimeoutDialer::TimeoutDialer(base::Duration dial_timeout, base::Duration keep_alive,
                             std::shared_ptr<DNSResolver> resolver)
    : dial_timeout_(dial_timeout), keep_alive_(keep_alive), resolver_(std::move(resolver)), rng_(std::random_device{}()) {}

// Tries the resolver's addresses one after another and returns the first connection made. Without
// a resolver the address is dialled directly.
base::Result<int> TimeoutDialer::DialContext(const base::Context& ctx, std::string_view network,
                                             std::string_view address) {
  if (!resolver_) return http::DialTCP(ctx, address, dial_timeout_, keep_alive_);
  // The last colon, because an IPv6 host contains colons of its own.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return base::NewNetOpError("dial", std::string(network), std::string(address), base::NewError("missing port in address"));
  std::string host = HostOf(address);
  std::string port(address.substr(colon + 1));
  const http::ClientTrace* trace = http::ClientTraceOf(ctx);
  if (trace && trace->dns_start) trace->dns_start();
  base::Result<std::vector<std::string>> ips = resolver_->GetIpList(ctx, host);
  // Reported before the result is looked at, so a failed lookup also closes the event opened by
  // dns_start.
  if (trace && trace->dns_done) trace->dns_done();
  if (!ips) return ips.error();
  {
    // Dials may run in parallel and share one random generator, which the lock protects. The
    // shuffle spreads connections over the addresses.
    std::lock_guard lock(mu_);
    std::shuffle(ips->begin(), ips->end(), rng_);
  }
  for (const std::string& ip : *ips) {
    if (ctx.Done()) return ctx.Err();
    // A colon marks an IPv6 address, which needs brackets: "::1" and port 443 become "[::1]:443".
    std::string target = ip.find(':') != std::string::npos ? "[" + ip + "]:" + port : ip + ":" + port;
    base::Result<int> fd = http::DialTCP(ctx, target, dial_timeout_, keep_alive_);
    if (fd) return fd;
    // Once the context has ended, the failure says nothing about the address, so it stays in the
    // cache.
    if (ctx.Done()) return fd.error();
    resolver_->Remove(host, ip);
  }
  // Reached when the list was empty or every address failed: a last try by the original name.
  return http::DialTCP(ctx, address, dial_timeout_, keep_alive_);
}

// With a threshold of 100, 51200 bytes in 1 s are slow, being under 102400 bytes per second.
// Exactly 500 ms is never slow, nor is anything when the threshold is zero or negative.
bool IsSlowTransfer(int64_t body_bytes, base::Duration elapsed, int64_t threshold_kib) {
  if (threshold_kib <= 0 || elapsed <= std::chrono::milliseconds(500)) return false;
  double secs = std::chrono::duration<double>(elapsed).count();
  return double(body_bytes) / secs < double(threshold_kib) * 1024;
}

DefaultTransport::DefaultTransport(const TransportConfig& config, TransportOptions options)
    : logger_(std::move(options.logger)),
      std_out_(options.std_out),
      threshold_(config.high_latency_log_threshold.value_or(100)) {
  base::Clock& clock = options.clock != nullptr ? *options.clock : base::SystemClock();
  // A shorter cache time leaves the resolver null, which both the dialer and Close allow for.
  if (config.dns_cache_time >= std::chrono::seconds(60))
    resolver_ = std::make_shared<DNSResolver>(config.dns_cache_time, clock, std::move(options.lookup));
  http::Options o;
  o.dialer = std::make_shared<TimeoutDialer>(config.dial_timeout, config.keep_alive, resolver_);
  o.tls.root_cas = config.root_cas;
  o.tls.insecure_skip_verify = config.insecure_skip_verify;
  o.max_idle_conns = config.max_idle_conns;
  o.max_idle_conns_per_host = config.max_idle_conns_per_host;
  o.max_conns_per_host = config.max_conns_per_host;
  o.idle_conn_timeout = config.idle_conn_timeout;
  o.tls_handshake_timeout = config.tls_handshake_timeout;
  o.response_header_timeout = config.response_header_timeout;
  o.expect_continue_timeout = config.expect_continue_timeout;
  o.read_timeout = config.read_timeout;
  o.write_timeout = config.write_timeout;
  client_ = std::make_unique<http::Client>(std::move(o));
}

DefaultTransport::~DefaultTransport() { Close(); }

void DefaultTransport::CloseIdleConnections() { client_->CloseIdleConnections(); }

// Also run by the destructor, so it may be called a second time after an explicit Close.
void DefaultTransport::Close() {
  client_->CloseIdleConnections();
  if (resolver_) resolver_->Close();
}

base::Result<Response> DefaultTransport::RoundTrip(const base::Context& ctx, Request& req) {
  const std::string url = req.URL();
  http::Request hr;
  hr.method = req.method;
  hr.url = url;
  hr.header = req.header;
  hr.body = req.content;
  // -1 stands for a length not stated, and is also sent when there is no body.
  hr.content_length = req.content && req.content_length ? *req.content_length : -1;

  const bool traced = logger_ != nullptr || req.enable_slow_log;
  std::shared_ptr<AccessLogRequest> record;
  base::Context send_ctx = ctx;
  if (traced) {
    record = NewAccessLogRequest(GetUnixTimeMs());
    send_ctx = http::WithClientTrace(ctx, GetClientTrace(record));
  }
  // The Unix time is for the log; the rate is measured with the steady clock, which clock
  // adjustments do not move.
  const int64_t start_ms = GetUnixTimeMs();
  const auto start = std::chrono::steady_clock::now();
  // Declared outside the if because hr.body points into it during Do, and its count is read again
  // after the exchange.
  std::optional<SlowDetectBody> counted;
  if (req.enable_slow_log && req.content != nullptr) {
    counted.emplace(*req.content);
    hr.body = &*counted;
  }

  base::Result<http::Response> got = client_->Do(send_ctx, hr);
  // Sent or given up: the request's body is done with, as an HTTP client
  // closes it (the operations' layers keep a caller's file open).
  if (req.content != nullptr) (void)req.content->Close();
  base::Error err;
  if (!got) err = base::NewURLError(OpName(req.method), url, got.error());

  Response resp;
  if (got) {
    resp.status_code = got->status_code;
    resp.content_length = got->content_length;
    resp.header = std::move(got->header);
    resp.body = std::move(got->body);
    resp.request_url = url;
    resp.key = req.key;
  }
  if (traced) {
    // Without a counted body this is false, and the exchange goes to the access log. The time runs
    // until Do returned, not until the response body is read.
    bool slow = counted && IsSlowTransfer(counted->size(), std::chrono::steady_clock::now() - start, threshold_);
    if (slow)
      PrintSlowLog(logger_.get(), req, got ? &resp : nullptr, *record, start_ms, err, std_out_);
    else
      PrintAccessLog(logger_.get(), req, got ? &resp : nullptr, *record, start_ms, err);
  }
  // Returned only after logging, so failures are logged too. The URL error goes in both as text
  // and as the cause, which callers can still inspect.
  if (err) {
    ZorbErrorFields f;
    f.message = err.text();
    f.request_url = url;
    return base::MakeError<ZorbClientError>(std::move(f), err);
  }
  return resp;
}

std::shared_ptr<DefaultTransport> NewDefaultTransport(const TransportConfig& config, TransportOptions options) {
  return std::make_shared<DefaultTransport>(config, std::move(options));
}

}  // namespace zorb
