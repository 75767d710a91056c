#include "orvel-daemon/internal/daemonprotocol/methods.h"

#include <gtest/gtest.h>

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
    if (c.sentinel) EXPECT_TRUE(base::Is(err, *c.sentinel));
  }
  EXPECT_EQ(errcode::Of(Valid().Validate(kNow + std::chrono::hours(1))), "TUNNEL_EXPIRED");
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
