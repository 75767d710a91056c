#include "kivo_net/ffi/proxy.h"

#include <gtest/gtest.h>

namespace kivo_net::ffi {
namespace {

ProxyScheme Scheme(std::string host, uint16_t port, std::string user = "", std::string pass = "",
                   std::string bypass = "") {
  return ProxyScheme{std::move(host), port, std::move(user), std::move(pass), std::move(bypass)};
}

TEST(ProxyModeJson, AcceptedForms) {
  struct Case {
    std::string json;
    ProxyMode want;
  } cases[] = {
      {R"("None")", ProxyMode::None()},
      {R"("System")", ProxyMode::System()},
      {R"( {"System" : null} )", ProxyMode::System()},
      {R"({"None":null})", ProxyMode::None()},
      {R"({"Fixed":{"host":"h","port":80}})", ProxyMode::Fixed(Scheme("h", 80))},
      {R"({"Fixed":["h",80]})", ProxyMode::Fixed(Scheme("h", 80))},
      {R"({"Fixed":["h",8080,"u","p","localhost"]})", ProxyMode::Fixed(Scheme("h", 8080, "u", "p", "localhost"))},
      {R"({"Fixed":{"port":3128,"host":"10.0.0.2","extra":[1,{"x":2}]}})", ProxyMode::Fixed(Scheme("10.0.0.2", 3128))},
      {R"({"Fixed":{"host":"h","port":0,"username":"u","password":"p","bypass_list":"*.local"}})",
       ProxyMode::Fixed(Scheme("h", 0, "u", "p", "*.local"))},
      {"{\n  \"Fixed\": {\"host\": \"h\", \"port\": 65535}\n}", ProxyMode::Fixed(Scheme("h", 65535))},
  };
  for (const auto& c : cases) {
    auto got = ParseProxyMode(c.json);
    ASSERT_TRUE(got.ok()) << c.json << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.json;
  }
}

TEST(ProxyModeJson, RefusedFormsWithReaderTexts) {
  struct Case {
    std::string json;
    std::string want;
  } cases[] = {
      {R"("none")", "unknown variant `none`, expected one of `None`, `System`, `Fixed` at line 1 column 6"},
      {R"("Fixed")", "invalid type: unit variant, expected struct variant `Fixed` at line 1 column 7"},
      {R"({"Fixed":null})", "invalid type: null, expected struct ProxyScheme at line 1 column 13"},
      {R"({"Fixed":"h"})", "invalid type: string \"h\", expected struct ProxyScheme at line 1 column 12"},
      {R"({"None":1})", "invalid type: integer `1`, expected unit variant `None` at line 1 column 9"},
      {R"({"None":null,"System":null})", "invalid length 2, expected a map with a single key at line 1 column 27"},
      {R"({})", "invalid length 0, expected a map with a single key at line 1 column 2"},
      {R"({"Fixed":["h"]})", "invalid length 1, expected 2 to 5 elements at line 1 column 14"},
      {R"({"Fixed":["h",1,"u","p","b","x"]})", "invalid length 6, expected 2 to 5 elements at line 1 column 32"},
      {R"({"Fixed":{"host":"h"}})", "missing field `port` at line 1 column 21"},
      {R"({"Fixed":{"port":1}})", "missing field `host` at line 1 column 19"},
      {R"({"Fixed":{"host":"h","port":65536}})", "invalid value: integer `65536`, expected u16 at line 1 column 33"},
      {R"({"Fixed":{"host":"h","port":-1}})", "invalid value: integer `-1`, expected u16 at line 1 column 30"},
      {R"({"Fixed":{"host":"h","port":"80"}})", "invalid type: string \"80\", expected u16 at line 1 column 32"},
      {R"({"Fixed":{"host":1,"port":80}})", "invalid type: integer `1`, expected a string for `host` at line 1 column 18"},
      {R"({"Fixed":{"host":"a","host":"b","port":80}})", "duplicate field `host` at line 1 column 31"},
      {R"({"Proxy":null})", "unknown variant `Proxy`, expected one of `None`, `System`, `Fixed` at line 1 column 13"},
      {R"(42)", "invalid type: integer `42`, expected a proxy mode at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto got = ParseProxyMode(c.json);
    ASSERT_FALSE(got.ok()) << c.json;
    EXPECT_EQ(got.error().text(), c.want) << c.json;
  }
  // Syntax faults come from the JSON reader itself.
  for (std::string bad : {"", "\"None\" x", "{\"Fixed\":", "[\"None\"]x"}) {
    EXPECT_FALSE(ParseProxyMode(bad).ok()) << bad;
  }
}

TEST(ProxyModeJson, EngineStrings) {
  EXPECT_EQ(*EngineProxyString(Scheme("10.0.0.2", 8080, "", "", "localhost")),
            "http=10.0.0.2:8080;https=10.0.0.2:8080~BYPASS~localhost");
  EXPECT_EQ(*EngineProxyString(Scheme("h", 80, "user", "secret")), "http=h:80;https=h:80");
  EXPECT_EQ(*EngineProxyString(ProxyMode::None()), "");
  EXPECT_EQ(*EngineProxyString(ProxyMode::System()), "");

  auto nul = ParseProxyMode(R"({"Fixed":{"host":"a\u0000b","port":1}})");
  ASSERT_TRUE(nul.ok());
  auto s = EngineProxyString(*nul);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "nul byte found in provided data at position: 6");
  auto bypass = EngineProxyString(Scheme("h", 1, "", "", std::string("x\0y", 3)));
  ASSERT_FALSE(bypass.ok());
  EXPECT_EQ(bypass.error().text(), "nul byte found in provided data at position: 27");
}

TEST(ProxyModeJson, DiagnosticFormHidesThePassword) {
  std::string d = DebugString(ProxyMode::Fixed(Scheme("h", 80, "alice", "hunter2", "b")));
  EXPECT_EQ(d.find("hunter2"), std::string::npos) << d;
  EXPECT_NE(d.find("alice"), std::string::npos) << d;
  EXPECT_EQ(DebugString(ProxyMode::None()), "None");
  EXPECT_EQ(DebugString(ProxyMode::System()), "System");
}

TEST(ProxyModeJson, RequestHeaderValue) {
  EXPECT_EQ(ParseProxyHeader(R"({"Fixed": ["h", 1]})"), ProxyMode::Fixed(Scheme("h", 1)));
  EXPECT_EQ(ParseProxyHeader("\"None\""), ProxyMode::None());
  EXPECT_EQ(ParseProxyHeader("\"nope\""), std::nullopt);
  EXPECT_EQ(ParseProxyHeader("{\"Fixed\":[\"h\xC3\xA9\",1]}"), std::nullopt);  // not visible ASCII
}

}  // namespace
}  // namespace kivo_net::ffi
