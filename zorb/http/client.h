// An HTTP/1.1 client for the object storage transport: a pool of kept-alive
// connections per host, a pluggable dialer, TLS with the host name checked,
// a deadline for every socket operation, "Expect: 100-continue" and
// chunked uploads, and bodies that stream on the caller's thread both ways.
//
//   zorb::http::Client client(options);
//   zorb::http::Request req{.method = "PUT", .url = "https://h/k", .body = &body, .content_length = n};
//   auto resp = client.Do(ctx, req);            // Result<Response>
//   ... resp->body->Read(...) until ErrEOF; the connection then goes back to the pool
//
// Redirects are not followed, no proxy is used (the environment is not
// consulted), nothing is compressed or decompressed ("Accept-Encoding" is
// never added).
//
// A Client is safe for concurrent use; a Request and its Response belong to
// one task. A Response's body may outlive its Client. Failures of the
// exchange carry base's network kinds (base/neterror.h): a time-out answers
// base::IsTimeout; a cancelled context gives its Err().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/http_header.h"
#include "base/io.h"
#include "base/result.h"

namespace zorb::http {

// Hooks on the phases of one exchange, each optional. They run on the
// task that calls Do (or reads the body). On a reused connection only
// got_conn, wrote_request and first_byte happen.
struct ClientTrace {
  std::function<void()> dns_start, dns_done;
  std::function<void()> connect_start, connect_done;  // around each address tried
  std::function<void()> tls_start, tls_done;
  std::function<void()> got_conn;       // a connection is ready for the request
  std::function<void()> wrote_request;  // headers and body are out
  std::function<void()> first_byte;     // the response header has arrived
};

// ctx with trace attached: the client and its dialer report to it.
base::Context WithClientTrace(const base::Context& ctx, std::shared_ptr<const ClientTrace> trace);
const ClientTrace* ClientTraceOf(const base::Context& ctx);

// Makes the connections of a client. Implementations are shared by every
// task of the client and must be safe for concurrent use.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // A connected TCP socket to address ("host:port", "[v6]:port"), as a
  // descriptor the caller then owns.
  virtual base::Result<int> DialContext(const base::Context& ctx, std::string_view network,
                                        std::string_view address) = 0;
};

// Every address of host (IPv4 and IPv6) from the system resolver, as text,
// without repeats. The lookup runs on a thread of its own; the caller
// waits for it or for ctx. An IP address is answered as it is. Failures
// are base::DNSError.
base::Result<std::vector<std::string>> LookupIP(const base::Context& ctx, std::string_view host);

// Connects to address, resolving a host name with LookupIP (trace: dns and
// connect hooks) and trying its addresses in turn, all within `timeout`
// (0: no limit); TCP keep-alive probes every `keep_alive` (0: off).
// Failures are base::NetOpError ("dial tcp <addr>: ..."), a lookup's
// base::DNSError, or ctx.Err().
base::Result<int> DialTCP(const base::Context& ctx, std::string_view address, base::Duration timeout,
                          base::Duration keep_alive);

// DialTCP with fixed settings.
class NetDialer final : public Dialer {
 public:
  explicit NetDialer(base::Duration timeout = std::chrono::seconds(30),
                     base::Duration keep_alive = std::chrono::seconds(30))
      : timeout_(timeout), keep_alive_(keep_alive) {}
  base::Result<int> DialContext(const base::Context& ctx, std::string_view network, std::string_view address) override;

 private:
  base::Duration timeout_, keep_alive_;
};

struct TLSOptions {
  // Trusted authorities (PEM). When not empty they replace the system
  // trust store (OpenSSL's default paths).
  std::vector<std::string> root_cas;
  // Authorities trusted in addition to the system trust store (PEM).
  std::vector<std::string> extra_cas;
  bool insecure_skip_verify = false;  // no certificate or host name check
};

// Limits and settings; a zero duration means no limit. The defaults are
// those of a general-purpose client.
struct Options {
  std::shared_ptr<Dialer> dialer;  // null: NetDialer with its defaults
  TLSOptions tls;
  int max_idle_conns = 100;          // idle connections kept in all (0: no limit)
  int max_idle_conns_per_host = 2;   // idle connections kept per host
  int max_conns_per_host = 0;        // open connections per host; more wait (0: no limit)
  base::Duration idle_conn_timeout = std::chrono::seconds(90);
  base::Duration tls_handshake_timeout = std::chrono::seconds(10);
  base::Duration response_header_timeout{0};  // from the request written to the whole header read
  base::Duration expect_continue_timeout = std::chrono::seconds(1);  // then the body goes anyway
  base::Duration read_timeout{0};   // each read from the connection
  base::Duration write_timeout{0};  // each write to the connection
  size_t max_response_header_bytes = 1 << 20;
  base::Clock* clock = nullptr;  // what the idle limit is measured on; the system clock when null
};

struct Request {
  std::string method = "GET";
  std::string url;  // "http(s)://host[:port]/escaped/path[?query]", sent as written
  base::Header header;
  base::Body* body = nullptr;  // not owned; read on the caller's task
  // Bytes of body to send; -1: unknown (sent chunked). Without a body,
  // "Content-Length: 0" goes with POST, PUT and PATCH only.
  int64_t content_length = -1;
};

struct Response {
  int status_code = 0;
  std::string status;  // the reason phrase
  base::Header header;
  int64_t content_length = -1;  // -1: unknown
  // Never null. Reading it to its end returns the connection to the pool;
  // closing it earlier closes the connection.
  std::unique_ptr<base::Body> body;
};

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends req and reads the response header; any status is an answer. An
  // interim "100 Continue" is skipped.
  base::Result<Response> Do(const base::Context& ctx, Request& req);
  // Closes the idle connections; later requests open new ones.
  void CloseIdleConnections();

  struct Pool;  // the connections and settings, shared with open response bodies

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace zorb::http
