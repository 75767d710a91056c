// An HTTP/1.1 host for a Handler on a loopback address: one task per
// connection, both bodies streamed (a response is sent with the handler's
// Content-Length when it set one, else chunked), no body for HEAD, and
// "Expect: 100-continue" answered when the handler first reads the body.
//
// It binds loopback addresses only and is meant for tests and local tools:
// the S3 front checks no caller credentials, so serving it anywhere else
// needs an authenticating layer first.
//
// Thread safety: Stop may be called from any thread, once or more; the
// handler is called from the connection tasks, several at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "orvel-drive/client/proxy/s3/http.h"

namespace orveldrive::s3 {

struct HostOptions {
  std::string address = "127.0.0.1";  // a loopback address: 127.0.0.0/8 or ::1
  uint16_t port = 0;                   // 0: any free port
  size_t max_header_bytes = 64 << 10;
};

// "s3: host binds loopback addresses only"
extern const base::Error ErrNotLoopback;

class Host {
 public:
  static base::Result<std::unique_ptr<Host>> Start(std::shared_ptr<Handler> handler, HostOptions options = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Closes the listener and every connection, cancels the context of
  // every request in progress and waits for their tasks.
  void Stop();
  uint16_t port() const;
  // "http://127.0.0.1:<port>" (brackets around an IPv6 address).
  std::string BaseURL() const;

 private:
  struct State;
  explicit Host(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace orveldrive::s3
