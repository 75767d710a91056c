// Failure kinds of network clients, so that callers can tell a network
// failure (and a time-out) from any other failure, whichever client
// reported it. Each wraps its cause; all are immutable and safe to share.
#pragma once

#include <string>

#include "base/error.h"

namespace base {

// The common root of the four kinds: it can tell whether it timed out.
class NetError : public ErrorNode {
 public:
  using ErrorNode::ErrorNode;
  virtual bool Timeout() const;
};

// A failed network operation: "<op> <net> <addr>: <cause>".
class NetOpError : public NetError {
 public:
  NetOpError(std::string op, std::string net, std::string addr, Error cause);
};
Error NewNetOpError(std::string op, std::string net, std::string addr, Error cause);

// A failed name resolution: "lookup <host>: <cause>".
class DNSError : public NetError {
 public:
  DNSError(std::string host, Error cause);
};
Error NewDNSError(std::string host, Error cause);

// A failed URL request: "<Op> \"<url>\": <cause>".
class URLError : public NetError {
 public:
  URLError(std::string op, std::string url, Error cause);
};
Error NewURLError(std::string op, std::string url, Error cause);

// A time-out reported by a client (an elapsed deadline of an operation).
class TimeoutError : public NetError {
 public:
  explicit TimeoutError(std::string text);
  bool Timeout() const override { return true; }
};
Error NewTimeoutError(std::string text);

// Whether err reports a time-out: its chain holds ETIMEDOUT, the context
// deadline or a TimeoutError.
bool IsTimeout(const Error& err);

}  // namespace base
