#include "orvel-daemon/internal/daemonprotocol/hello.h"

#include <gtest/gtest.h>

#include "orvel-daemon/internal/errcode/errcode.h"

namespace orveldaemon::daemonprotocol {
namespace {

const MessageChannelLimits kLimits{1048513, 524288, 32, 16777216};

SystemInfo Full() {
  SystemInfo s;
  s.schema_version = 3;
  s.environment_type = "desktop";
  s.hostname = " host-1 ";
  s.os_name = "macOS";
  s.os_version = "14.5";
  s.kernel_version = "23.5.0";
  s.home_dir = "/Users/a";
  s.orvel_dir = "/Users/a/.orvel";
  s.shell = ShellInfo{"zsh", "/bin/zsh"};
  return s;
}

TEST(HelloTest, GoldenHelloAndHealth) {
  auto p = NewMessageChannelHelloParams(" v0.0.21 ", "hw-1", kLimits, Full());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(base::MarshalJSON(ToJSON(*p)),
            R"({"protocolVersion":2,"version":"v0.0.21","hardwareDeviceId":"hw-1","transportCapabilities":{"messageChannelReceiveLimits":{"maxEncodedFragmentBytes":1048513,"maxFragmentDataBytes":524288,"maxFragmentCount":32,"maxMessageBytes":16777216}},"platform":"darwin","arch":"amd64","systemInfo":{"schemaVersion":1,"environmentType":"desktop","hostname":"host-1","osName":"macOS","osVersion":"14.5","kernelVersion":"23.5.0","homeDir":"/Users/a","orvelDir":"/Users/a/.orvel","shell":{"type":"zsh","path":"/bin/zsh"}}})");
  p->application_capabilities = ApplicationCapabilities{DaemonTunnelCapabilities{1, std::nullopt}, std::nullopt};
  p->system_info.reset();
  EXPECT_NE(base::MarshalJSON(ToJSON(*p)).find(R"("applicationCapabilities":{"daemonTunnel":{"version":1,"channelTypes":null}},"platform")"),
            std::string::npos);
  EXPECT_EQ(base::MarshalJSON(ToJSON(NewHealthParams("v1", "hw", 1999))),
            R"({"hardwareDeviceId":"hw","version":"v1","uptimeMs":1999})");
  EXPECT_EQ(base::MarshalJSON(ToJSON(HelloErrorData{"HELLO_TRY_LATER", 0})), R"({"reason":"HELLO_TRY_LATER"})");
  EXPECT_EQ(base::MarshalJSON(ToJSON(HelloErrorData{"X", 5})), R"({"reason":"X","retryAfterMs":5})");
}

TEST(HelloTest, InvalidOwnLimitsFailTheHello) {
  MessageChannelLimits l = kLimits;
  l.max_message_bytes = 1000;
  auto p = NewMessageChannelHelloParams("v", "hw", l, std::nullopt);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().text(), "CONFIG_INVALID: MaxMessageBytes 1000 is below bootstrap minimum 32768");
  EXPECT_EQ(errcode::Of(p.error()), "CONFIG_INVALID");
}

TEST(HelloTest, LimitsTheChannelRefusesFailTheHello) {
  // Fragment data above what a fragment can carry under worst-case
  // metadata: refused by the hello as by the channel.
  struct Case {
    MessageChannelLimits l;
    std::string error;
  };
  const Case cases[] = {
      {{60, 1, 32768, 32768}, "CONFIG_INVALID: MaxEncodedFragmentBytes 60 cannot carry any data under worst-case metadata"},
      {{1048513, 1048442, 32, 16777216}, "CONFIG_INVALID: MaxFragmentDataBytes 1048442 exceeds wire-safe data bytes 1048441"},
  };
  for (const Case& c : cases) {
    auto p = NewMessageChannelHelloParams("v", "hw", c.l, std::nullopt);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().text(), c.error);
    const std::string body = fmt::format(
        R"({{"transportCapabilities":{{"messageChannelReceiveLimits":{{"maxEncodedFragmentBytes":{},"maxFragmentDataBytes":{},"maxFragmentCount":{},"maxMessageBytes":{}}}}}}})",
        c.l.max_encoded_fragment_bytes, c.l.max_fragment_data_bytes, c.l.max_fragment_count, c.l.max_message_bytes);
    auto r = DecodeHelloResponse(base::json::parse(body));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "invalid peer message channel receive limits: " + c.error);
  }
}

TEST(HelloTest, SystemInfoNormalisation) {
  struct Case {
    const char* name;
    std::function<void(SystemInfo&)> edit;
    std::function<void(const std::optional<SystemInfo>&)> check;
  };
  const Case cases[] = {
      {"schema 0", [](SystemInfo& s) { s.schema_version = 0; },
       [](const auto& r) { EXPECT_FALSE(r.has_value()); }},
      {"host 256 dropped", [](SystemInfo& s) { s.hostname = std::string(256, 'h'); },
       [](const auto& r) {
         EXPECT_EQ(r->hostname, "");
         EXPECT_EQ(r->os_name, "macOS");
       }},
      {"host 255 kept", [](SystemInfo& s) { s.hostname = std::string(255, 'h'); },
       [](const auto& r) { EXPECT_EQ(r->hostname.size(), 255u); }},
      {"tab kept", [](SystemInfo& s) { s.os_name = "mac\tOS"; }, [](const auto& r) { EXPECT_EQ(r->os_name, "mac\tOS"); }},
      {"bell dropped", [](SystemInfo& s) { s.os_name = "mac\aOS"; }, [](const auto& r) { EXPECT_EQ(r->os_name, ""); }},
      {"bad utf8 dropped", [](SystemInfo& s) { s.os_name = "\xff"; }, [](const auto& r) { EXPECT_EQ(r->os_name, ""); }},
      {"bash on zsh path", [](SystemInfo& s) { s.shell = ShellInfo{"bash", "/bin/zsh"}; },
       [](const auto& r) { EXPECT_FALSE(r->shell.has_value()); }},
      {"relative path", [](SystemInfo& s) { s.shell = ShellInfo{"zsh", "bin/zsh"}; },
       [](const auto& r) { EXPECT_FALSE(r->shell.has_value()); }},
      {"fish", [](SystemInfo& s) { s.shell = ShellInfo{"fish", "/bin/fish"}; },
       [](const auto& r) { EXPECT_FALSE(r->shell.has_value()); }},
      {"trailing slash kept", [](SystemInfo& s) { s.shell = ShellInfo{"sh", "/bin/sh/"}; },
       [](const auto& r) { EXPECT_EQ(r->shell->path, "/bin/sh/"); }},
      {"only a refused shell",
       [](SystemInfo& s) {
         s = SystemInfo{};
         s.schema_version = 1;
         s.shell = ShellInfo{"fish", "/bin/fish"};
       },
       [](const auto& r) { EXPECT_FALSE(r.has_value()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemInfo s = Full();
    c.edit(s);
    c.check(NormalizeSystemInfo(s, "darwin"));
  }
}

TEST(HelloTest, ValueRules) {
  EXPECT_EQ(NormalizePlatform("linux"), "linux");
  EXPECT_EQ(NormalizePlatform("plan9"), "");
  EXPECT_EQ(NormalizeArch("arm64"), "arm64");
  EXPECT_EQ(NormalizeArch("ARM64"), "");
  EXPECT_EQ(NormalizeDaemonVersion(std::string(129, 'v')), "");
  EXPECT_EQ(NegotiateProtocolVersion(0), 1);
  EXPECT_EQ(NegotiateProtocolVersion(5), 2);
}

TEST(HelloTest, DecodeHelloResponse) {
  auto ok = DecodeHelloResponse(base::json::parse(
      R"({"protocolVersion":5,"gatewayVersion":"g","connectionId":"c","serverTimeMs":1,"healthIntervalMs":10000,"extra":1,
          "transportCapabilities":{"messageChannelReceiveLimits":{"maxEncodedFragmentBytes":1048513,"maxFragmentDataBytes":524288,"maxFragmentCount":32,"maxMessageBytes":16777216}}})"));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->EffectiveProtocolVersion(), 2);
  EXPECT_EQ(ok->PeerReceiveLimits().max_fragment_count, 32);
  EXPECT_EQ(base::MarshalJSON(ToJSON(*ok)),
            R"({"protocolVersion":5,"gatewayVersion":"g","connectionId":"c","serverTimeMs":1,"healthIntervalMs":10000,"transportCapabilities":{"messageChannelReceiveLimits":{"maxEncodedFragmentBytes":1048513,"maxFragmentDataBytes":524288,"maxFragmentCount":32,"maxMessageBytes":16777216}}})");

  auto missing = DecodeHelloResponse(base::json::parse(R"({"protocolVersion":2})"));
  EXPECT_EQ(missing.error().text(), "message channel hello response is missing receive limits");
  auto bad = DecodeHelloResponse(base::json::parse(
      R"({"transportCapabilities":{"messageChannelReceiveLimits":{"maxEncodedFragmentBytes":1,"maxFragmentDataBytes":1,"maxFragmentCount":0,"maxMessageBytes":1}}})"));
  EXPECT_EQ(bad.error().text(), "invalid peer message channel receive limits: CONFIG_INVALID: MaxFragmentCount must be at least 1, got 0");
  EXPECT_EQ(errcode::Of(bad.error()), "CONFIG_INVALID");
  auto absent = DecodeHelloResponse(base::json::parse(
      R"({"transportCapabilities":{"messageChannelReceiveLimits":{"maxEncodedFragmentBytes":1048513,"maxFragmentDataBytes":524288,"maxFragmentCount":32,"maxMessageBytes":16777216}}})"));
  EXPECT_EQ(absent->EffectiveProtocolVersion(), 1);
}

}  // namespace
}  // namespace orveldaemon::daemonprotocol
