// The loopback HTTP/1.1 server under the fakes of the product's services:
// it accepts connections on 127.0.0.1 (plain, or TLS with a fresh test
// certificate authority), reads each request whole, records it, and asks
// the owner's handler for the answer. The answer may carry a fault: a delay
// before anything is written, a connection dropped without an answer, or a
// body cut off after some bytes.
//
//   fakehttp::Server server([](const fakehttp::Request& r) {
//     return fakehttp::Response{.status = 200, .body = "{}"};
//   });
//   client.Post(server.BaseURL() + "/v1/x", ...);
//   server.WaitForRequests(1);
//
// Each connection is served on a thread of its own; the handler may be
// called from several threads at once and must be safe for that. Every
// other member is safe for concurrent use. Stop (or the destructor) ends
// every connection, wakes delayed answers and joins all threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace fakehttp {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // target without the query
  Headers headers;     // as received: names as spelled, in order
  std::string body;
  uint64_t connection = 0;  // 1 for the first accepted connection, and so on

  // The first value of the header, name compared without regard to case;
  // empty when absent.
  std::string Header(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct Response {
  int status = 200;
  // Sent in this order; "Content-Length" is added unless given.
  Headers headers;
  std::string body;

  // Faults.
  base::Duration delay{};  // wait before writing anything (ended early by Stop)
  bool drop = false;       // close the connection without answering
  // When set, the full length is declared but only this many body bytes
  // are written before the connection is closed.
  std::optional<size_t> cut_after;
  bool close = false;  // close the connection after this answer
};

using Handler = std::function<Response(const Request&)>;

struct Options {
  // Serve TLS with a certificate of a fresh test authority naming
  // 127.0.0.1, localhost and the names below ("*.example.test" allowed).
  bool tls = false;
  std::vector<std::string> dns_names;
};

// A fresh certificate authority and a server certificate signed by it.
struct TestCA {
  std::string ca_pem;    // the authority's certificate
  std::string cert_pem;  // the server certificate
  std::string key_pem;   // the server key
  // names: IP addresses become IP entries, everything else DNS entries.
  static base::Result<TestCA> Make(const std::vector<std::string>& names);
};

class Server {
 public:
  explicit Server(Handler handler, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string BaseURL() const;
  // A PEM file holding the test authority's certificate (TLS only, else
  // empty); removed by Stop.
  const std::string& ca_file() const;

  std::vector<Request> Requests() const;
  size_t RequestCount() const;
  // Waits until at least n requests have arrived; false after timeout.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Connections accepted so far.
  uint64_t Connections() const;
  // Forgets the recorded requests.
  void ClearRequests();

  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakehttp
