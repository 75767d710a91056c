#include "orvel-daemon/internal/daemonprotocol/methods.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/text.h"

namespace orveldaemon::daemonprotocol {
namespace {

const base::Time kNow = base::ParseRFC3339("2026-01-02T03:04:05Z").value_or(base::Time{});

TunnelOpenParams Valid() {
  TunnelOpenParams p;
  p.version = 1;
  p.tunnel_id = "t1";
  p.target_user_id = 9;
  p.expires_at = kNow + std::chrono::seconds(60);
  p.channel = {"daemon.socket.tcp", R"({"port":8080})"};
  return p;
}

TEST(TunnelOpenTest, ValidationTable) {
  struct Case {
    const char* name;
    std::function<void(TunnelOpenParams&)> edit;
    std::string want;  // empty: valid
    const base::Error* sentinel = nullptr;
  };
  const std::string long_type(70, 't');
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"version", [](auto& p) { p.version = 2; },
       "daemonprotocol: tunnel version or channel type is unsupported: version 2", &ErrTunnelUnsupported},
      {"empty id", [](auto& p) { p.tunnel_id.clear(); }, "daemonprotocol: tunnel parameters are invalid: identity bound violated",
       &ErrTunnelInvalidParams},
      {"user", [](auto& p) { p.target_user_id = 0; },
       "daemonprotocol: tunnel parameters are invalid: target user identity is required"},
      {"no expiry", [](auto& p) { p.expires_at.reset(); }, "daemonprotocol: tunnel parameters are invalid: expiry is required"},
      {"expires now", [](auto& p) { p.expires_at = kNow; },
       "daemonprotocol: tunnel intent is expired: expiry 2026-01-02T03:04:05Z", &ErrTunnelExpired},
      {"ttl edge", [](auto& p) { p.expires_at = kNow + std::chrono::seconds(600); }, ""},
      {"beyond ttl", [](auto& p) { p.expires_at = kNow + std::chrono::seconds(600) + std::chrono::nanoseconds(1); },
       "daemonprotocol: tunnel parameters are invalid: expiry beyond the intent TTL"},
      {"null params", [](auto& p) { p.channel.parameters = "null"; },
       "daemonprotocol: tunnel parameters are invalid: parameters are required"},
      {"port 0", [](auto& p) { p.channel.parameters = R"({"port":0})"; },
       "daemonprotocol: tunnel parameters are invalid: port 0"},
      {"unix 108", [](auto& p) { p.channel = {"daemon.socket.unix", R"({"path":")" + std::string(108, 'p') + "\"}"}; }, ""},
      {"unix 109", [](auto& p) { p.channel = {"daemon.socket.unix", R"({"path":")" + std::string(109, 'p') + "\"}"}; },
       "daemonprotocol: tunnel parameters are invalid: unix socket path bound violated"},
      {"long type", [&](auto& p) { p.channel.type = long_type; },
       "daemonprotocol: tunnel version or channel type is unsupported: channel type \"" + std::string(64, 't') + "...\""},
      {"stdio ok",
       [](auto& p) {
         p.channel = {"daemon.mcp.stdio", R"({"plugin":{"pluginRoot":"/r","pluginData":"/d","serverName":"s"}})"};
       },
       ""},
      {"stdio timeout",
       [](auto& p) {
         p.channel = {"daemon.mcp.stdio",
                      R"({"plugin":{"pluginRoot":"/r","pluginData":"/d","serverName":"s"},"startupTimeoutSeconds":61})"};
       },
       "daemonprotocol: tunnel parameters are invalid: startup timeout out of range"},
      {"stdio descriptor", [](auto& p) { p.channel = {"daemon.mcp.stdio", R"({"plugin":{}})"}; },
       "daemonprotocol: tunnel parameters are invalid: plugin descriptor bound violated"},
      {"stdio idle",
       [](auto& p) {
         p.channel = {"daemon.mcp.stdio",
                      R"({"plugin":{"pluginRoot":"/r","pluginData":"/d","serverName":"s"},"idleTimeoutSeconds":1801})"};
       },
       "daemonprotocol: tunnel parameters are invalid: idle timeout out of range"},
      {"empty params", [](auto& p) { p.channel.parameters = " "; },
       "daemonprotocol: tunnel parameters are invalid: parameters are required"},
      {"port case folded", [](auto& p) { p.channel.parameters = R"({"PORT":22})"; }, ""},
      {"port as text", [](auto& p) { p.channel.parameters = R"({"port":"22"})"; },
       "daemonprotocol: tunnel parameters are invalid: json: cannot unmarshal string into field "
       "TunnelSocketTCPParams.port of type int64"},
      {"params not an object", [](auto& p) { p.channel.parameters = "[22]"; },
       "daemonprotocol: tunnel parameters are invalid: json: cannot unmarshal array into TunnelSocketTCPParams"},
      {"no type", [](auto& p) { p.channel.type.clear(); },
       "daemonprotocol: tunnel parameters are invalid: channel type is required"},
      {"unknown type without params", [](auto& p) { p.channel = {"daemon.pipe", ""}; },
       "daemonprotocol: tunnel version or channel type is unsupported: channel type \"daemon.pipe\"",
       &ErrTunnelUnsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelOpenParams p = Valid();
    c.edit(p);
    base::Error err = p.Validate(kNow);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.text();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.want);
    if (c.sentinel) {
      EXPECT_TRUE(base::Is(err, *c.sentinel));
    }
  }
  EXPECT_EQ(errcode::Of(Valid().Validate(kNow + std::chrono::hours(1))), "TUNNEL_EXPIRED");
}

TEST(TunnelChannelTest, DecodeGivesTypedParameters) {
  auto stdio = TunnelChannel{"daemon.mcp.stdio",
                             R"({"plugin":{"pluginRoot":"/r","pluginData":"/d","serverName":"s"},"startupTimeoutSeconds":5})"}
                   .Decode();
  ASSERT_TRUE(stdio.ok()) << stdio.error().text();
  const auto* p = std::get_if<TunnelMCPStdioParams>(&*stdio);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->plugin.server_name, "s");
  EXPECT_EQ(p->StartupTimeout().first, std::chrono::seconds(5));
  EXPECT_EQ(p->IdleTimeout().first, std::chrono::seconds(1800));
  auto unix_socket = TunnelChannel{"daemon.socket.unix", R"({"path":"/tmp/s"})"}.Decode();
  ASSERT_TRUE(unix_socket.ok());
  EXPECT_EQ(std::get<TunnelSocketUnixParams>(*unix_socket).path, "/tmp/s");
}

TEST(TunnelChannelTest, Digest) {
  auto digest = [](std::string type, std::string params) { return TunnelChannel{type, params}.Digest(); };
  auto hex = [](const base::Result<base::Sha256Digest>& d) { return d.ok() ? base::HexEncode(*d) : d.error().text(); };
  // The digest is SHA-256 of the canonical text.
  EXPECT_EQ(hex(digest("daemon.socket.tcp", R"({"port":8080})")),
            base::Sha256Hex(R"({"parameters":{"port":8080},"type":"daemon.socket.tcp"})"));
  // Member order and white space do not matter, at any depth.
  EXPECT_EQ(hex(digest("x", R"( { "b" : {"d":1, "c":[{"z":1,"y":2}]}, "a":"<&>" } )")),
            base::Sha256Hex(R"({"parameters":{"a":"\u003c\u0026\u003e","b":{"c":[{"y":2,"z":1}],"d":1}},"type":"x"})"));
  // Numbers are kept as written; a later duplicate member wins.
  EXPECT_EQ(hex(digest("x", R"({"n":1.50,"m":1e3,"k":-0})")),
            base::Sha256Hex(R"({"parameters":{"k":-0,"m":1e3,"n":1.50},"type":"x"})"));
  EXPECT_EQ(hex(digest("x", R"({"a":1,"a":2})")), base::Sha256Hex(R"({"parameters":{"a":2},"type":"x"})"));
  // Empty parameters count as null; a string escapes like the encoder.
  EXPECT_EQ(hex(digest("t<", "")), base::Sha256Hex(R"({"parameters":null,"type":"t\u003c"})"));
  EXPECT_EQ(hex(digest("t", R"("\u00e9\n")")), base::Sha256Hex("{\"parameters\":\"\xc3\xa9\\n\",\"type\":\"t\"}"));

  EXPECT_EQ(hex(digest("x", "{")), "daemonprotocol: tunnel parameters are invalid: parameters are not JSON");
  EXPECT_EQ(hex(digest("x", "{} {}")), "daemonprotocol: tunnel parameters are invalid: trailing parameter data");
  EXPECT_EQ(hex(digest("x", "{}x")), "daemonprotocol: tunnel parameters are invalid: trailing parameter data");
  EXPECT_TRUE(base::Is(digest("x", "{").error(), ErrTunnelInvalidParams));
}

TEST(TunnelErrorsTest, CodesAndTexts) {
  struct Case {
    const base::Error* err;
    const char* code;  // empty: a plain error
    const char* text;
  };
  const Case cases[] = {
      {&ErrTunnelUnsupported, "TUNNEL_UNSUPPORTED", "daemonprotocol: tunnel version or channel type is unsupported"},
      {&ErrTunnelExpired, "TUNNEL_EXPIRED", "daemonprotocol: tunnel intent is expired"},
      {&ErrTunnelUnauthorized, "TUNNEL_UNAUTHORIZED", "daemonprotocol: tunnel identity or binding is unauthorized"},
      {&ErrTunnelCapacityExceeded, "TUNNEL_CAPACITY_EXCEEDED", "daemonprotocol: tunnel capacity is exceeded"},
      {&ErrTunnelChannelUnavailable, "TUNNEL_CHANNEL_UNAVAILABLE", "daemonprotocol: tunnel channel is unavailable"},
      {&ErrTunnelConnectFailed, "TUNNEL_CONNECT_FAILED", "daemonprotocol: reverse tunnel connection failed"},
      {&ErrTunnelInvalidParams, "", "daemonprotocol: tunnel parameters are invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.err->text(), c.text);
    EXPECT_EQ(errcode::Of(*c.err), c.code);
    // Wrapped, the code is still found.
    EXPECT_EQ(errcode::Of(base::Errorf("{}: detail", *c.err)), c.code);
  }
}

TEST(ValueRulesTest, TimeoutsIdsAndLogIDs) {
  EXPECT_EQ(TimeoutSeconds(0, 30, 1200), std::make_pair(base::Duration(std::chrono::seconds(30)), true));
  EXPECT_TRUE(TimeoutSeconds(1200, 30, 1200).second);
  EXPECT_FALSE(TimeoutSeconds(1201, 30, 1200).second);
  EXPECT_FALSE(TimeoutSeconds(-1, 30, 1200).second);
  EXPECT_EQ(TimeoutSeconds(std::nullopt, 300, 1800).first, std::chrono::seconds(300));

  EXPECT_FALSE(ValidDriveVolumeID("0"));
  EXPECT_FALSE(ValidDriveVolumeID("012"));
  EXPECT_TRUE(ValidDriveVolumeID("9999999999999999999"));
  EXPECT_FALSE(ValidDriveVolumeID("10000000000000000000"));
  EXPECT_FALSE(ValidDriveVolumeID("12a"));

  EXPECT_EQ(NormalizeTunnelLogID("log-1"), "log-1");
  EXPECT_EQ(NormalizeTunnelLogID("a b"), "");
  EXPECT_EQ(NormalizeTunnelLogID(std::string(129, 'x')), "");
}

}  // namespace
}  // namespace orveldaemon::daemonprotocol
