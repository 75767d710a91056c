// A small HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients, with fixed
// routes:
//
//   GET  /hello            "hello world" with a content-length
//   GET  /bytes?n=N        N bytes of the pattern 'a'..'z', with a content-length;
//                          with "&drip=1" each piece of 16384 bytes waits for a Drip();
//                          with "&delay_ms=D" the answer starts D ms late
//   GET  /chunked          three chunks "one", "two", "three", no content-length
//   GET  /empty            204 without a body
//   GET  /headers          duplicate and tab-holding response headers
//   GET  /redirect         302 to /hello;  /redirect307 307 to /echo
//   any  /request-headers  the request's headers as "name: value" lines
//   GET  /redirect-chain?n=N  302 to ?n=N-1, the last one (n<=1) to /hello
//   GET  /gzip             kGzipText gzip-encoded, "content-encoding: gzip";
//                          /gzip-upper the same with "GZIP"
//   GET  /status?code=N    an empty response with status N
//   any  /echo             the request body back; x-echo-method, x-echo-length,
//                          x-echo-chunked ("1" when the body came chunked) and
//                          x-echo-content-length (the declared length or "-")
//   GET  /stall            headers, then waits until Release() before the body
//
// Every request is recorded. Safe to use from any thread.
#pragma once

#include <cstdint>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace loopback_http {

inline constexpr const char* kGzipText =
    "gzip gzip gzip gzip gzip gzip gzip gzip gzip gzip gzip gzip gzip gzip gzip gzip";

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;
};

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const;
  std::string Url(const std::string& path) const;  // "http://127.0.0.1:<port><path>"
  std::vector<RecordedRequest> Requests() const;
  // Lets the requests waiting in /stall send their bodies.
  void Release();
  // Lets one more piece of a dripping /bytes response go.
  void Drip();
  // Bytes written to the network for /bytes responses so far.
  uint64_t BytesSent() const;
  // BytesSent once the /bytes writer is held up by full socket buffers (a
  // reader that stopped): it found no room and got none for `quiet`, and
  // the kernel still has none. After `limit` if that never happens.
  uint64_t SettledBytesSent(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace loopback_http
