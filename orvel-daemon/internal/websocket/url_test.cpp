#include "orvel-daemon/internal/websocket/url.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace orveldaemon::websocket {
namespace {

TEST(WebsocketURLTest, Parse) {
  struct Case {
    std::string raw;
    std::string scheme, host, port, target;
    bool opaque;
  } cases[] = {
      {"WSS://Gw.Example:8443/ws/v2?a=1&b=2", "wss", "Gw.Example", "8443", "/ws/v2?a=1&b=2", false},
      {"ws://127.0.0.1", "ws", "127.0.0.1", "", "/", false},
      {"ws://[::1]:9/x#frag", "ws", "::1", "9", "/x", false},
      {"ws://user:pw@host/p", "ws", "host", "", "/p", false},
      {"ws:opaque", "ws", "", "", "/", true},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.raw);
    ASSERT_TRUE(u) << c.raw << ": " << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme) << c.raw;
    EXPECT_EQ(u->host, c.host) << c.raw;
    EXPECT_EQ(u->port, c.port) << c.raw;
    EXPECT_EQ(u->RequestTarget(), c.target) << c.raw;
    EXPECT_EQ(!u->opaque.empty(), c.opaque) << c.raw;
  }
  // Errors name the fault, never the URL.
  for (const char* bad : {"://x", "ws://host:12ab/", "ws://[::1/x", "ws://ho st/", "ws://h/\x01"}) {
    auto u = ParseURL(bad);
    ASSERT_FALSE(u) << bad;
    EXPECT_EQ(u.error().text().find("ho st"), std::string::npos);
  }
}

TEST(WebsocketURLTest, QueryRoundTripSortsMembers) {
  auto q = ParseQuery("z=1&a=x+y&a=%2F&bad=%zz&empty=");
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(EncodeQuery(q), "a=x+y&a=%2F&empty=&z=1");
}

TEST(WebsocketURLTest, LoopbackHosts) {
  for (const char* h : {"127.0.0.1", "127.8.9.10", "::1", "localhost", "LocalHost.", "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (const char* h : {"128.0.0.1", "localhost.example", "::2", "gw.example", "", "10.0.0.1"}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

TEST(WebsocketURLTest, ProxyFromEnvironment) {
  for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) unsetenv(n);
  setenv("HTTPS_PROXY", "proxy.example:3128", 1);
  setenv("http_proxy", "http://plain.example:8080", 1);
  setenv("no_proxy", "skip.example, .inner.example,other.example:8443", 1);
  struct Case {
    std::string url;
    std::string want;  // proxy host:port, empty for none
  } cases[] = {
      {"wss://gw.example/ws", "proxy.example:3128"},
      {"ws://gw.example/ws", "plain.example:8080"},
      {"wss://skip.example/ws", ""},
      {"wss://a.skip.example/ws", ""},
      {"wss://x.inner.example/ws", ""},
      {"wss://other.example:8443/ws", ""},
      {"wss://other.example/ws", "proxy.example:3128"},
      {"wss://notskip.example/ws", "proxy.example:3128"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u);
    auto p = ProxyFromEnvironment(*u);
    ASSERT_TRUE(p) << c.url;
    EXPECT_EQ(p->has_value() ? (*p)->HostPort() : "", c.want) << c.url;
  }
  setenv("HTTPS_PROXY", "socks5://s.example:1080", 1);
  auto u = ParseURL("wss://gw.example/");
  EXPECT_FALSE(ProxyFromEnvironment(*u));
  for (const char* n : {"HTTPS_PROXY", "http_proxy", "no_proxy"}) unsetenv(n);
}

}  // namespace
}  // namespace orveldaemon::websocket
