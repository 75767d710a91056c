/*
 * Checks, through one table, the text of each network error kind and whether a time-out is found
 * in it directly, under a further wrap and through its NetError node.
 */
#include "base/neterror.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/context.h"
#include "base/io.h"

namespace base {
namespace {

TEST(NetError, TextsAndTimeouts) {
  // An errno cause that is no time-out: the first row shows that only ETIMEDOUT counts, not errno
  // errors in general.
  const Error refused = ErrnoError("connect", ECONNREFUSED);
  struct Case {
    const char* name;
    Error err;
    std::string text;
    // Expected of IsTimeout and NetError::Timeout alike; the two must agree in each row.
    bool timeout;
  } cases[] = {
      {"dial refused", NewNetOpError("dial", "tcp", "h:1", refused), "dial tcp h:1: connect: Connection refused", false},
      {"read deadline", NewNetOpError("read", "tcp", "h:1", NewTimeoutError("i/o timeout")),
       "read tcp h:1: i/o timeout", true},
      {"lookup", NewDNSError("h", NewError("no such host")), "lookup h: no such host", false},
      {"url over a dial time-out",
       NewURLError("Put", "https://h/k", NewNetOpError("dial", "tcp", "h:443", NewTimeoutError("i/o timeout"))),
       "Put \"https://h/k\": dial tcp h:443: i/o timeout", true},
      {"url over the context deadline", NewURLError("Get", "http://h", DeadlineExceeded),
       "Get \"http://h\": context deadline exceeded", true},
      {"url over a cancel", NewURLError("Get", "http://h", Canceled), "Get \"http://h\": context canceled", false},
      {"url over ETIMEDOUT", NewURLError("Get", "http://h", ErrnoError("read", ETIMEDOUT)),
       "Get \"http://h\": read: Connection timed out", true},
      {"client time-out", NewTimeoutError("net/http: TLS handshake timeout"), "net/http: TLS handshake timeout", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.text(), c.text);
    EXPECT_EQ(IsTimeout(c.err), c.timeout);
    EXPECT_EQ(IsTimeout(Wrap(c.err, "upload")), c.timeout);  // found inside a chain
    // Looks the node up by its base class, which all four kinds share. The ASSERT must come before
    // n is dereferenced.
    auto* n = As<NetError>(c.err);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->Timeout(), c.timeout);
  }
  // A nil error is no time-out: HoldsTimeout returns before it looks at the node.
  EXPECT_FALSE(IsTimeout(Error()));
  EXPECT_FALSE(IsTimeout(refused));
}

}  // namespace
}  // namespace base
