// A loopback HTTP/1.1 server for the fakes of remote services in tests.
//
// `Server` listens on 127.0.0.1 (or another loopback address), in plain HTTP or in TLS with a fresh test
// CA, reads each request whole (headers and body) and hands it to the
// handler, then writes the handler's response. Around the handler sit what
// every fake shares: a log of the requests, the count of accepted
// connections, the scripted faults of faults.h, and refusing connections
// for a while. A fake is a handler plus a few options; the same server runs
// in a test process and behind a small program.
//
// Exchange order: request headers; the rule acting on the request (if any)
// may hold the answer back or reset; "100 Continue" when the client asked
// for it; the body (into the body sink when Options::body_sink gives one);
// the rule's pause; the handler (or the rule's status answer); `decorate`;
// a Date header unless present; the rule's header edits; the answer, its
// body paced or cut off by the rule. Keep-alive is honoured.
//
// Threads: one thread per connection; the handler and `decorate` run on
// them, several at once, so they must be safe for that. Every method of
// `Server` is safe for concurrent use. Stop (or the destructor) closes every
// connection, ends every pause and joins every thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "testing/fakehttp/faults.h"

namespace fakehttp {

// The first value of a header, names compared without case.
std::optional<std::string_view> FindHeader(const Headers& headers, std::string_view name);
// Replaces every header of that name by one with this value.
void SetHeader(Headers& headers, std::string_view name, std::string value);
void RemoveHeader(Headers& headers, std::string_view name);

// Takes a request body piece by piece as it arrives, in place of
// Request::body: for large uploads that are hashed or stored while they are
// read. Used by one connection's thread at a time.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual void Write(std::string_view piece) = 0;
  // Room for up to n bytes to be received in place, or null (then Write
  // gets a copy). After receiving k bytes into it, Received(k) takes them.
  virtual char* Space(size_t n) {
    (void)n;
    return nullptr;
  }
  virtual void Received(size_t k) { (void)k; }
};

struct Request {
  std::string method;
  std::string target;  // as sent
  Headers headers;     // as sent, in order
  std::string body;    // empty when a sink took it
  std::shared_ptr<BodySink> sink;  // the sink that took the body, if any
  uint64_t body_length = 0;        // bytes of the body read
  uint64_t connection = 0;  // number of the connection, from 1 in accepting order
  bool tls = false;

  std::string_view path() const;   // the target before "?", still escaped
  std::string_view query() const;  // the target after "?", raw
  std::optional<std::string_view> Header(std::string_view name) const { return FindHeader(headers, name); }
};

// Bytes of a response body. Implementations are immutable and shared.
class Body {
 public:
  virtual ~Body() = default;
  virtual uint64_t size() const = 0;
  // Hands the bytes [offset, offset + length) to sink in pieces; stops when
  // sink returns false. False when reading failed or sink stopped.
  virtual bool Read(uint64_t offset, uint64_t length, const std::function<bool(std::string_view)>& sink) const = 0;
};

std::shared_ptr<const Body> MemoryBody(std::string data);
std::shared_ptr<const Body> SharedBody(std::shared_ptr<const std::string> data);
// The file's first `size` bytes, opened at each read.
std::shared_ptr<const Body> FileBody(std::string path, uint64_t size);
std::shared_ptr<const Body> SliceBody(std::shared_ptr<const Body> body, uint64_t offset, uint64_t length);
// The whole body as a string (for small bodies and tests).
std::string BodyText(const Body* body);

struct Response {
  int status = 200;
  Headers headers;  // Content-Length is the server's; any given here is replaced
  std::shared_ptr<const Body> body;  // null: empty. A HEAD answer gets the length, not the bytes.

  void SetBody(std::string data) { body = MemoryBody(std::move(data)); }
  void SetHeader(std::string_view name, std::string value) { fakehttp::SetHeader(headers, name, std::move(value)); }
};

using Handler = std::function<Response(Request&)>;

struct Options {
  // The loopback address listened on: 127.0.0.1, another of 127.0.0.0/8,
  // or ::1.
  std::string address = "127.0.0.1";
  // The port listened on; 0 picks a free one. A fixed port lets a restarted
  // fake be found where its clients knew it.
  uint16_t port = 0;
  bool tls = false;
  // Names the TLS certificate holds besides 127.0.0.1 and localhost, for
  // example "zorb.test" and "*.zorb.test".
  std::vector<std::string> dns_names;
  // Date headers and the fault rules' pauses; the system clock when null.
  base::Clock* clock = nullptr;
  // What fault rules' patterns match; the percent-decoded path when unset.
  std::function<std::string(const Request&)> fault_subject;
  // Called on every answer before it is written, fault answers included.
  std::function<void(const Request&, Response&)> decorate;
  // Called once a request's headers are read (and the fault rule's pauses
  // and 100 Continue are past), for requests with a body; a sink it returns
  // takes the body instead of Request::body.
  std::function<std::shared_ptr<BodySink>(const Request&)> body_sink;
  // Larger request bodies are refused with 413.
  uint64_t max_body = uint64_t(16) << 30;
};

struct LoggedRequest {
  uint64_t seq = 0;  // 1-based arrival order
  uint64_t connection = 0;
  std::string method;
  std::string target;
  Headers headers;
  uint64_t body_length = 0;  // bytes of the request body read
  int status = 0;            // status answered; 0 when none was (reset, closed)
  int rule = -1;             // index of the fault rule that acted, or -1
};

class Server {
 public:
  // Listens on an ephemeral port of 127.0.0.1.
  static base::Result<std::unique_ptr<Server>> Start(Options options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Stop();

  uint16_t port() const;
  // "http://<address>:<port>" or "https://<address>:<port>" ("[::1]" for ::1).
  std::string BaseUrl() const;
  // The test CA in PEM, and a file holding it (empty without TLS).
  const std::string& ca_pem() const;
  const std::string& ca_file() const;

  FaultScript& faults();
  std::vector<LoggedRequest> Requests() const;
  void ClearRequests();
  uint64_t AcceptedConnections() const;
  // Waits until at least n requests are logged; false after `limit`.
  bool WaitForRequests(size_t n, base::Duration limit) const;

  // Requests paused by a held delay right now; ends every such pause.
  size_t Held() const;
  bool WaitForHeld(size_t n, base::Duration limit) const;
  void ReleaseHeld();

  // Stops listening, so that connections are refused, until
  // AcceptConnections (or for d on the server's clock). Connections already
  // open stay open.
  void RefuseConnections();
  void RefuseConnectionsFor(base::Duration d);
  void AcceptConnections();

 private:
  struct Impl;
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace fakehttp
