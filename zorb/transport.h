// The object storage client's HTTP transport: `DefaultTransport` sends each
// request through the HTTP/1.1 client of zorb/http, whose connections come
// from a `TimeoutDialer` over the client's DNS cache, with the limits of
// the `TransportConfig`. Uploads marked for it are watched for slowness.
//
// A failed exchange is a ZorbClientError (the request's URL set) whose
// cause is a base::URLError "<Method> \"<url>\": <failure>", with the
// failure (a base::NetOpError, base::DNSError, base::TimeoutError or the
// context's error) below it, so the classifiers retry it and
// base::IsTimeout tells a time-out. The request's body is closed once the
// exchange is over, whatever its outcome.
//
// Both types are safe for concurrent use.
#pragma once

#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/io.h"
#include "zorb/access_log.h"
#include "zorb/client.h"
#include "zorb/dns_cache.h"
#include "zorb/http/client.h"
#include "zorb/request.h"

namespace zorb {

// Dials through the DNS cache when there is one: the host's cached
// addresses in random order, each within the connect limit, an address
// that fails removed from the cache; when all fail (or none is cached) the
// host name itself through the system resolver.
//
// The read and write deadlines of its connections are kept by the HTTP
// client (one per socket operation, from the same configuration). Nothing
// reads a connection between two exchanges, so there is no deadline for
// that time: the idle limit closes an unused connection.
class TimeoutDialer final : public http::Dialer {
 public:
  TimeoutDialer(base::Duration dial_timeout, base::Duration keep_alive, std::shared_ptr<DNSResolver> resolver);
  base::Result<int> DialContext(const base::Context& ctx, std::string_view network, std::string_view address) override;

 private:
  base::Duration dial_timeout_, keep_alive_;
  std::shared_ptr<DNSResolver> resolver_;
  std::mutex mu_;
  std::mt19937_64 rng_;
};

// What a transport is built with besides its configuration.
struct TransportOptions {
  base::Clock* clock = nullptr;  // the DNS cache's; the system clock when null
  LookupFunc lookup;             // the DNS cache's resolver; the system one when empty
  std::shared_ptr<Logger> logger;  // access lines; none in this system
  base::Writer* std_out = nullptr;  // slow lines without a logger; standard output when null
};

// Whether an upload was slow: it took over 500 ms and its body went out
// at less than threshold KiB/s (never with a threshold of 0 or less).
bool IsSlowTransfer(int64_t body_bytes, base::Duration elapsed, int64_t threshold_kib);

class DefaultTransport final : public Transport {
 public:
  DefaultTransport(const TransportConfig& config, TransportOptions options = {});
  ~DefaultTransport() override;

  base::Result<Response> RoundTrip(const base::Context& ctx, Request& req) override;
  void CloseIdleConnections() override;
  // Idle connections and the DNS cache's refresh task.
  void Close();

  // Null when the configured cache time is below 60 s.
  DNSResolver* resolver() const { return resolver_.get(); }
  int64_t high_latency_log_threshold() const { return threshold_; }

 private:
  std::shared_ptr<DNSResolver> resolver_;
  std::unique_ptr<http::Client> client_;
  std::shared_ptr<Logger> logger_;
  base::Writer* std_out_;
  int64_t threshold_;
};

std::shared_ptr<DefaultTransport> NewDefaultTransport(const TransportConfig& config, TransportOptions options = {});

}  // namespace zorb
