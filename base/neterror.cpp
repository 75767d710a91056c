/*
 * Builds network errors whose text is composed once, at construction, and tells whether a time-out
 * lies anywhere in an error's chain. The constructors keep the cause as a child node, and
 * HoldsTimeout later walks those children depth first. The text plays no part in that answer.
 */
#include "base/neterror.h"

#include <cerrno>

#include "base/context.h"
#include "base/io.h"

namespace base {

namespace {

// A nil cause still gives a readable text, such as "dial tcp h:1: network failure".
std::string CauseText(const Error& cause) { return cause ? cause.text() : std::string("network failure"); }

// A nil cause gives an empty list, so no nil child enters the chain.
std::vector<Error> Causes(const Error& cause) { return cause ? std::vector<Error>{cause} : std::vector<Error>{}; }

bool HoldsTimeout(const Error& err) {
  if (!err) return false;
  if (dynamic_cast<const TimeoutError*>(err.node()) != nullptr) return true;
  if (auto* n = dynamic_cast<const ErrnoErrorNode*>(err.node()); n != nullptr && n->err() == ETIMEDOUT) return true;
  // Compares node identity, so another error with the same text doesn't match.
  if (err.node() == DeadlineExceeded.node()) return true;
  for (const Error& c : err.causes())
    if (HoldsTimeout(c)) return true;
  return false;
}

}  // namespace

bool NetError::Timeout() const {
  // Starts at the children, not at this node; TimeoutError passes no causes and overrides this
  // method instead.
  for (const Error& c : causes())
    if (HoldsTimeout(c)) return true;
  return false;
}

NetOpError::NetOpError(std::string op, std::string net, std::string addr, Error cause)
    : NetError(op + " " + net + " " + addr + ": " + CauseText(cause), "", Causes(cause)) {}
Error NewNetOpError(std::string op, std::string net, std::string addr, Error cause) {
  return MakeError<NetOpError>(std::move(op), std::move(net), std::move(addr), std::move(cause));
}

DNSError::DNSError(std::string host, Error cause)
    : NetError("lookup " + host + ": " + CauseText(cause), "", Causes(cause)) {}
Error NewDNSError(std::string host, Error cause) { return MakeError<DNSError>(std::move(host), std::move(cause)); }

URLError::URLError(std::string op, std::string url, Error cause)
    : NetError(op + " \"" + url + "\": " + CauseText(cause), "", Causes(cause)) {}
Error NewURLError(std::string op, std::string url, Error cause) {
  return MakeError<URLError>(std::move(op), std::move(url), std::move(cause));
}

TimeoutError::TimeoutError(std::string text) : NetError(std::move(text), "", {}) {}
Error NewTimeoutError(std::string text) { return MakeError<TimeoutError>(std::move(text)); }

bool IsTimeout(const Error& err) { return HoldsTimeout(err); }

}  // namespace base
