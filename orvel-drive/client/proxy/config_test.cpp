#include "orvel-drive/client/proxy/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "base/io.h"
#include "orvel-drive/client/internal/logs/logs.h"

namespace orveldrive::proxy {
namespace {

using base::HeaderMap;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

using LogCapture = base::MemoryWriter;

// Sets variables for one test and removes them afterwards.
class EnvTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& name : set_) ::unsetenv(name.c_str());
  }
  void Set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    set_.push_back(name);
  }

 private:
  std::vector<std::string> set_;
};

struct HeaderCase {
  std::string text;
  std::optional<HeaderMap> want;  // none: no headers
  std::string err;                // non-empty: the error text
};

TEST(ParseUpstreamHeaders, Cases) {
  const std::vector<HeaderCase> cases = {
      {"X-A: 1\\nX-B=2;X-A: 3", HeaderMap{{"X-A", {"1", "3"}}, {"X-B", {"2"}}}, ""},
      {" ;;\n; \\n ", HeaderMap{}, ""},
      {"   ", std::nullopt, ""},
      {"x-kelvo-env: ppe_a\nauthorization = Bearer t", HeaderMap{{"X-Kelvo-Env", {"ppe_a"}}, {"Authorization", {"Bearer t"}}}, ""},
      {"A: b=c", HeaderMap{{"A", {"b=c"}}}, ""},
      {"=value", std::nullopt, "header item 1 must use Name: value or Name=value"},
      {"X-A: 1;Name", std::nullopt, "header item 2 must use Name: value or Name=value"},
      {"X A: 1", std::nullopt, "invalid header name \"X A\""},
      {"X-A: 1\r2", std::nullopt, "invalid header value for \"X-A\""},
      {R"({"X-A": 1})", std::nullopt, "header \"X-A\" value must be string or string array"},
      {R"({"X-A": ["1", 2]})", std::nullopt, "header \"X-A\" array values must be strings"},
      {R"({"x-a": ["1", "2"], "X-B": "3"})", HeaderMap{{"X-A", {"1", "2"}}, {"X-B", {"3"}}}, ""},
      {R"({"": "v"})", std::nullopt, "header name is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseUpstreamHeaders(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseUpstreamHeaders, BadJSONIsAnError) {
  EXPECT_FALSE(ParseUpstreamHeaders("{\"X-A\": ").ok());
}

TEST_F(EnvTest, FromEnvReadsAndFallsBack) {
  struct Case {
    std::string var, value;
    std::function<void(const Config&)> check;
  };
  const std::vector<Case> cases = {
      {"ORVELDRIVE_DISCOVERY_REFRESH_INTERVAL", "0s",
       [](const Config& c) { EXPECT_EQ(WithDefaults(c).DiscoveryRefreshInterval, seconds(10)); }},
      {"ORVELDRIVE_DISCOVERY_REFRESH_INTERVAL", "-5s",
       [](const Config& c) { EXPECT_EQ(WithDefaults(c).DiscoveryRefreshInterval, seconds(10)); }},
      {"ORVELDRIVE_DISCOVERY_REFRESH_INTERVAL", "10",
       [](const Config& c) { EXPECT_EQ(c.DiscoveryRefreshInterval, seconds(10)); }},
      {"ORVELDRIVE_RULE_REFRESH_INTERVAL", "2h45m",
       [](const Config& c) { EXPECT_EQ(c.RuleRefreshInterval, minutes(165)); }},
      {"ORVELDRIVE_RAW_HTTP_READ", "yes", [](const Config& c) { EXPECT_FALSE(c.RawHTTPRead); }},
      {"ORVELDRIVE_RAW_HTTP_READ", "True", [](const Config& c) { EXPECT_TRUE(c.RawHTTPRead); }},
      {"ORVELDRIVE_RAW_HTTP_READ", " true", [](const Config& c) { EXPECT_FALSE(c.RawHTTPRead); }},
      {"ORVELDRIVE_USER_ID", " 42 ", [](const Config& c) { EXPECT_EQ(c.UserID, 42); }},
      {"ORVELDRIVE_USER_ID", "4.2", [](const Config& c) { EXPECT_EQ(c.UserID, 0); }},
      {"ORVELDRIVE_ACCOUNT_ID", "-7", [](const Config& c) { EXPECT_EQ(c.AccountID, -7); }},
      {"ORVELDRIVE_ACCOUNT_ID", "9223372036854775808", [](const Config& c) { EXPECT_EQ(c.AccountID, 0); }},
      {"ORVELDRIVE_DEVICE_ID", " d1 ", [](const Config& c) { EXPECT_EQ(c.DeviceID, " d1 "); }},
      {"ORVELDRIVE_UPSTREAM_HEADERS", "X-A: 1",
       [](const Config& c) { EXPECT_EQ(c.UpstreamHeaders, (HeaderMap{{"X-A", {"1"}}})); }},
      {"ORVELDRIVE_UPSTREAM_HEADERS", "Bearer-secret-token",
       [](const Config& c) {
         EXPECT_FALSE(c.UpstreamHeaders.has_value());
         Config v = c;
         v.OrvelDriveBaseURL = "http://b";
         v.DeviceID = "d";
         base::Error err = Validate(v);
         EXPECT_EQ(err.text(),
                   "proxy: invalid ORVELDRIVE_UPSTREAM_HEADERS: header item 1 must use Name: value or Name=value");
         EXPECT_FALSE(Validate(WithoutUpstreamHeaders(v)));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var + "=" + c.value);
    Set(c.var, c.value);
    Config cfg = FromEnv();
    c.check(cfg);
    ::unsetenv(c.var.c_str());
  }
}

TEST_F(EnvTest, FromEnvTemplate) {
  Config c = FromEnv();
  EXPECT_EQ(c.FlushInterval, seconds(5));
  EXPECT_EQ(c.ChangeLogFlushInterval, milliseconds(100));
  EXPECT_EQ(c.ChangeLogBatchSize, 100);
  EXPECT_FALSE(c.UpstreamHeaders.has_value());
  Config d = WithDefaults(Config{});
  EXPECT_EQ(d.StsRefreshInterval, minutes(10));
  EXPECT_EQ(d.PolicyRefreshInterval, minutes(1));
  EXPECT_EQ(d.LogMaxTotalMB, 50);
  EXPECT_EQ(d.GitInitConcurrency, 10);
  EXPECT_EQ(d.LargeFilePutThresholdBytes, 0);
}

TEST(Validate, Order) {
  EXPECT_EQ(Validate(Config{}).text(), "proxy: OrvelDriveBaseURL required (ORVELDRIVE_BASE_URL)");
  EXPECT_EQ(Validate(Config{.OrvelDriveBaseURL = "http://b"}).text(),
            "proxy: DeviceID required (ORVELDRIVE_DEVICE_ID): 设备 ID 需由宿主注入");
  EXPECT_FALSE(Validate(Config{.DeviceID = " ", .OrvelDriveBaseURL = " "}));
}

TEST_F(EnvTest, AccessPolicyFromEnv) {
  Set("ORVELDRIVE_ACCESS_SCOPE", " Single_Chat ");
  Set("ORVELDRIVE_HIDDEN_ROOTS", "a, ,b");
  Set("ORVELDRIVE_READONLY_ROOTS", ",r1,");
  accesspolicy::Policy desk = LoadAccessPolicyFromEnv(false);
  EXPECT_EQ(desk.Runtime, accesspolicy::kRuntimeLocal);
  EXPECT_EQ(desk.Scope, accesspolicy::kScopeChat);
  EXPECT_EQ(desk.HiddenRoots, (std::vector<std::string>{"shared", "a", "b"}));
  EXPECT_EQ(desk.ReadonlyRoots, (std::vector<std::string>{"r1"}));
  EXPECT_TRUE(desk.WritableRoots.empty());
  accesspolicy::Policy cloud = LoadAccessPolicyFromEnv(true);
  EXPECT_EQ(cloud.Runtime, accesspolicy::kRuntimeCloud);
  EXPECT_EQ(cloud.HiddenRoots, (std::vector<std::string>{"a", "b"}));
}

TEST(ParseScope, Words) {
  const std::vector<std::pair<std::string, accesspolicy::Scope>> cases = {
      {" Single_Chat ", accesspolicy::kScopeChat},   {"chat", accesspolicy::kScopeChat},
      {"single-chat", accesspolicy::kScopeChat},     {"PROJECT", accesspolicy::kScopeProject},
      {"external", accesspolicy::kScopeExternal},    {"external-channel", accesspolicy::kScopeExternal},
      {"external_channel", accesspolicy::kScopeExternal}, {"team", accesspolicy::kScopeNone},
      {"", accesspolicy::kScopeNone},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseScope(text), want) << text;
}

class ServerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { logs::SetOutput(log_); }
  void TearDown() override { logs::SetOutput(nullptr); }
  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
};

TEST_F(ServerConfigTest, Bounds) {
  struct Case {
    std::string name;
    apiclient::ProxyConfig server;
    std::function<void(const Config&)> check;
    std::string warn;  // empty: no warn line at all
  };
  const std::vector<Case> cases = {
      {"flush 5ms", {.ChangeLogFlushInterval = milliseconds(5)},
       [](const Config& c) { EXPECT_EQ(c.ChangeLogFlushInterval, milliseconds(100)); },
       "[proxy] reject change_log_flush_interval: value=5ms retained=100ms valid_range=[10ms,5s]"},
      {"flush 6s", {.ChangeLogFlushInterval = seconds(6)},
       [](const Config& c) { EXPECT_EQ(c.ChangeLogFlushInterval, milliseconds(100)); },
       "[proxy] reject change_log_flush_interval: value=6s retained=100ms valid_range=[10ms,5s]"},
      {"flush 10ms", {.ChangeLogFlushInterval = milliseconds(10)},
       [](const Config& c) { EXPECT_EQ(c.ChangeLogFlushInterval, milliseconds(10)); }, ""},
      {"flush 5s", {.ChangeLogFlushInterval = seconds(5)},
       [](const Config& c) { EXPECT_EQ(c.ChangeLogFlushInterval, seconds(5)); }, ""},
      {"batch 1001", {.ChangeLogBatchSize = 1001}, [](const Config& c) { EXPECT_EQ(c.ChangeLogBatchSize, 100); },
       "[proxy] reject change_log_batch_size: value=1001 retained=100 valid_range=[1,1000]"},
      {"batch 1000", {.ChangeLogBatchSize = 1000}, [](const Config& c) { EXPECT_EQ(c.ChangeLogBatchSize, 1000); },
       ""},
      {"batch 0", {.ChangeLogBatchSize = 0}, [](const Config& c) { EXPECT_EQ(c.ChangeLogBatchSize, 100); }, ""},
      {"batch -3", {.ChangeLogBatchSize = -3}, [](const Config& c) { EXPECT_EQ(c.ChangeLogBatchSize, 100); }, ""},
      {"log cap 2048", {.LogMaxTotalMB = 2048}, [](const Config& c) { EXPECT_EQ(c.LogMaxTotalMB, 50); },
       "[proxy] reject log_max_total_mb: value=2048 retained=50 valid_range=[10,1024]"},
      {"log cap 512 without hook", {.LogMaxTotalMB = 512}, [](const Config& c) { EXPECT_EQ(c.LogMaxTotalMB, 50); },
       ""},
      {"raw read always taken", {.RawHTTPRead = false}, [](const Config& c) { EXPECT_FALSE(c.RawHTTPRead); }, ""},
      {"intervals", {.FlushInterval = seconds(7), .DiscoveryRefreshInterval = minutes(3)},
       [](const Config& c) {
         EXPECT_EQ(c.FlushInterval, seconds(7));
         EXPECT_EQ(c.DiscoveryRefreshInterval, minutes(3));
         EXPECT_EQ(c.RuleRefreshInterval, minutes(10));
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = WithDefaults(Config{.RawHTTPRead = true});
    log_ = std::make_shared<LogCapture>();
    logs::SetOutput(log_);
    ApplyServerConfig(cfg, &c.server);
    c.check(cfg);
    std::string text = log_->Text();
    if (c.warn.empty()) {
      EXPECT_EQ(text.find("level=WARN"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.warn), std::string::npos) << text;
    }
  }
}

TEST_F(ServerConfigTest, LogCapHook) {
  std::vector<int64_t> applied;
  Config cfg = WithDefaults(Config{});
  cfg.UpdateLogMaxTotal = [&](int64_t bytes) {
    applied.push_back(bytes);
    return applied.size() == 1 ? base::Error{} : base::NewError("disk says no");
  };
  apiclient::ProxyConfig s{.LogMaxTotalMB = 512};
  ApplyServerConfig(cfg, &s);
  EXPECT_EQ(cfg.LogMaxTotalMB, 512);
  s.LogMaxTotalMB = 20;
  ApplyServerConfig(cfg, &s);
  EXPECT_EQ(cfg.LogMaxTotalMB, 512);
  EXPECT_EQ(applied, (std::vector<int64_t>{512LL * 1048576, 20LL * 1048576}));
  EXPECT_NE(log_->Text().find("[proxy] apply log_max_total_mb failed: value=20 retained=512 err=disk says no"),
            std::string::npos);
  ApplyServerConfig(cfg, nullptr);
  EXPECT_EQ(cfg.LogMaxTotalMB, 512);
}

}  // namespace
}  // namespace orveldrive::proxy

namespace orveldrive::proxy {
namespace {

// Secrets written by mistake must not reach a log line through the error.
TEST(ParseUpstreamHeaders, ErrorsNeverHoldValues) {
  const std::vector<std::string> inputs = {
      "Bearer-secret-token-xyz",
      "X-A: 1;secret-token-xyz",
      "=secret-token-xyz",
      "X-A: secret-token-xyz\r1",
      "{\"Authorization\": \"Bearer secret-token-xyz",
      "{\"Authorization\": Bearer-secret-token-xyz}",
      "{\"Authorization\": [\"secret-token-xyz\", 1]}",
  };
  for (const auto& in : inputs) {
    auto got = ParseUpstreamHeaders(in);
    ASSERT_FALSE(got.ok()) << in;
    EXPECT_EQ(got.error().text().find("secret-token-xyz"), std::string::npos) << got.error().text();
  }
}

}  // namespace
}  // namespace orveldrive::proxy
