#include "orvel-daemon/cmd/orvel-daemon/internal/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace orveldaemon::config {
namespace {

TEST(DaemonConfigTest, Defaults) {
  MapEnvironment env;
  Config c = FromEnv(env);
  EXPECT_EQ(c.pid_file, "/home/tester/.orvel/daemon/daemon.pid");
  EXPECT_EQ(c.control_port, 0);
  EXPECT_EQ(c.version, "v0.0.21");
  EXPECT_EQ(c.tunnel_http_base, kDefaultTunnelHTTPBase);
  EXPECT_EQ(c.velmora_max_frame_bytes, 1048576);
  EXPECT_EQ(c.message_channel_limits.max_encoded_fragment_bytes, 1048513);
  EXPECT_EQ(c.message_channel_limits.max_fragment_data_bytes, 524288);
  EXPECT_EQ(c.message_channel_limits.max_fragment_count, 32);
  EXPECT_EQ(c.message_channel_limits.max_message_bytes, 16777216);
  EXPECT_EQ(c.reassembly_timeout, std::chrono::seconds(300));
  EXPECT_EQ(c.max_inflight_groups, 64);
  EXPECT_EQ(c.max_reassembly_bytes, 67108864);
  EXPECT_EQ(c.max_inflight_fragment_sends, 1);
  EXPECT_EQ(c.health_interval, std::chrono::seconds(10));
  EXPECT_EQ(c.initial_backoff, std::chrono::seconds(1));
  EXPECT_EQ(c.max_backoff, std::chrono::seconds(30));
  EXPECT_EQ(c.hello_timeout, std::chrono::seconds(30));
  EXPECT_EQ(c.connect_timeout.count(), 0);
  EXPECT_EQ(c.max_health_send_failures, 3);
  EXPECT_EQ(c.upload_max_file_bytes, 104857600);
  EXPECT_TRUE(c.hardware_device_id_source.empty());

  env.home_error = base::NewError("$HOME is not defined");
  EXPECT_EQ(FromEnv(env).pid_file, "");
}

TEST(DaemonConfigTest, EnvironmentOverlayTable) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> vars;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"text variables", {{"ORVEL_DAEMON_PID_FILE", "/run/d.pid"}, {"ORVEL_DAEMON_PRIVATE_CODE", "pc"},
                          {"ORVEL_ACCOUNT_ID", "acc"}, {"ORVEL_DAEMON_HANDSHAKE_URL", "https://h"},
                          {"ORVEL_DAEMON_VELMORA_URL", "wss://v"}, {"ORVEL_DAEMON_TUNNEL_HTTP_BASE", "https://t"},
                          {"ORVEL_DAEMON_ENV", "ppe_x"}, {"ORVEL_DAEMON_ENVIRONMENT_TYPE", "desktop"},
                          {"ORVEL_DAEMON_LOG_FILE", "/l/d.log"}, {"ORVEL_DAEMON_DEVICE_ID_FILE", "/d.json"}},
       [](const Config& c) {
         EXPECT_EQ(c.pid_file, "/run/d.pid");
         EXPECT_EQ(c.private_code, "pc");
         EXPECT_EQ(c.account_id, "acc");
         EXPECT_EQ(c.handshake_url, "https://h");
         EXPECT_EQ(c.velmora_url, "wss://v");
         EXPECT_EQ(c.tunnel_http_base, "https://t");
         EXPECT_EQ(c.env_flag, "ppe_x");
         EXPECT_EQ(c.environment_type, "desktop");
         EXPECT_EQ(c.log_file, "/l/d.log");
         EXPECT_EQ(c.device_id_file, "/d.json");
       }},
      {"empty text variables count as unset",
       {{"ORVEL_DAEMON_PID_FILE", ""}, {"ORVEL_DAEMON_TUNNEL_HTTP_BASE", ""}},
       [](const Config& c) {
         EXPECT_EQ(c.pid_file, "/home/tester/.orvel/daemon/daemon.pid");
         EXPECT_EQ(c.tunnel_http_base, kDefaultTunnelHTTPBase);
       }},
      {"empty hardware DID counts as set", {{"ORVEL_HARDWARE_DID", ""}},
       [](const Config& c) {
         EXPECT_EQ(c.hardware_device_id, "");
         EXPECT_EQ(c.hardware_device_id_source, "ORVEL_HARDWARE_DID");
       }},
      {"numbers", {{"ORVEL_DAEMON_REASSEMBLY_TIMEOUT_MS", "84000"}, {"ORVEL_DAEMON_MAX_INFLIGHT_GROUPS", "+7"},
                   {"ORVEL_DAEMON_MAX_REASSEMBLY_BYTES", "16777216"}, {"ORVEL_DAEMON_MAX_INFLIGHT_FRAGMENT_SENDS", "3"},
                   {"ORVEL_DAEMON_UPLOAD_MAX_FILE_BYTES", "9000000000"}},
       [](const Config& c) {
         EXPECT_EQ(c.reassembly_timeout, std::chrono::seconds(84));
         EXPECT_EQ(c.max_inflight_groups, 7);
         EXPECT_EQ(c.max_reassembly_bytes, 16777216);
         EXPECT_EQ(c.max_inflight_fragment_sends, 3);
         EXPECT_EQ(c.upload_max_file_bytes, 9000000000);
       }},
      {"zero, negative and junk numbers keep the defaults",
       {{"ORVEL_DAEMON_REASSEMBLY_TIMEOUT_MS", "0"}, {"ORVEL_DAEMON_MAX_INFLIGHT_GROUPS", "abc"},
        {"ORVEL_DAEMON_MAX_REASSEMBLY_BYTES", "-5"}, {"ORVEL_DAEMON_MAX_INFLIGHT_FRAGMENT_SENDS", " 2"},
        {"ORVEL_DAEMON_UPLOAD_MAX_FILE_BYTES", "99999999999999999999"}},
       [](const Config& c) {
         EXPECT_EQ(c.reassembly_timeout, std::chrono::seconds(300));
         EXPECT_EQ(c.max_inflight_groups, 64);
         EXPECT_EQ(c.max_reassembly_bytes, 67108864);
         EXPECT_EQ(c.max_inflight_fragment_sends, 1);
         EXPECT_EQ(c.upload_max_file_bytes, 104857600);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(FromEnv(MapEnvironment(c.vars)));
  }
}

TEST(DaemonConfigTest, RequireSandboxFromEnv) {
  struct Case {
    std::optional<std::string> value;
    bool want;
    bool fails;
  };
  const Case cases[] = {{std::nullopt, false, false}, {"", false, false}, {"0", false, false},
                        {"1", true, false},           {"true", false, true}, {" 1", false, true}};
  for (const Case& c : cases) {
    MapEnvironment env;
    if (c.value) env.vars_["ORVEL_DAEMON_REQUIRE_SANDBOX"] = *c.value;
    base::Result<bool> r = RequireSandboxFromEnv(env);
    ASSERT_EQ(!r.ok(), c.fails) << c.value.value_or("<unset>");
    if (c.fails) {
      EXPECT_EQ(r.error().text(), "ORVEL_DAEMON_REQUIRE_SANDBOX must be 0 or 1");
    } else {
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(DaemonConfigTest, DeviceIDFileTable) {
  struct Case {
    std::string data;
    std::string want;  // id, or the error text
    bool fails;
  };
  const Case cases[] = {
      {R"({"deviceId":"dev-1"})", "dev-1", false},
      {"  \n{\"deviceId\": \"dev-1\"}\n\t ", "dev-1", false},
      {R"({"deviceId":null})", "", false},
      {R"({"deviceId":"a","other":1})", "config must contain only deviceId", true},
      {R"({"deviceId":"a"}{"deviceId":"b"})", "config contains trailing JSON", true},
      {R"({"deviceId":"a"} x)", "config contains trailing JSON", true},
      {R"({"device_id":"a"})", "config is missing deviceId", true},
      {R"({"deviceId":5})", "deviceId must be a string", true},
      {R"({})", "config must contain only deviceId", true},
      {"null", "config must contain only deviceId", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    base::Result<std::string> r = ParseDeviceIDFile(c.data);
    ASSERT_EQ(!r.ok(), c.fails);
    EXPECT_EQ(c.fails ? r.error().text() : *r, c.want);
  }
  for (std::string_view bad : {"", "{", "[1]", "{\"deviceId\":}"}) {
    base::Result<std::string> r = ParseDeviceIDFile(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text().rfind("decode JSON: ", 0), 0u) << r.error().text();
  }
}

TEST(DaemonConfigTest, HardwareDeviceIDValidation) {
  EXPECT_FALSE(ValidateHardwareDeviceID("abc"));
  EXPECT_FALSE(ValidateHardwareDeviceID(std::string(256, 'x')));
  EXPECT_EQ(ValidateHardwareDeviceID("").text(), "value is empty");
  EXPECT_EQ(ValidateHardwareDeviceID(" abc").text(), "value has leading or trailing whitespace");
  EXPECT_EQ(ValidateHardwareDeviceID("abc\xc2\xa0").text(), "value has leading or trailing whitespace");
  EXPECT_EQ(ValidateHardwareDeviceID(std::string(257, 'x')).text(), "value length 257 exceeds 256");
}

class DaemonResolveDeviceIDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/config_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    env_.home = dir_;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  void WriteDefault(const std::string& data) {
    ASSERT_EQ(std::system(("mkdir -p '" + dir_ + "/.orvel/desktop'").c_str()), 0);
    std::ofstream(dir_ + "/.orvel/desktop/device.json") << data;
  }
  std::string dir_;
  MapEnvironment env_;
};

TEST_F(DaemonResolveDeviceIDTest, Table) {
  WriteDefault(R"({"deviceId":"from-file"})");
  std::ofstream(dir_ + "/blank.json") << R"({"deviceId":" x"})";
  std::ofstream(dir_ + "/two.json") << R"({"deviceId":"x","y":1})";
  const std::string path = dir_ + "/.orvel/desktop/device.json";
  struct Case {
    const char* name;
    std::string value, source, override_path;
    std::string want;
    bool fails;
  };
  const Case cases[] = {
      {"explicit from the environment", "hw-1", "ORVEL_HARDWARE_DID", "", "hw-1", false},
      {"explicit empty", "", "ORVEL_HARDWARE_DID", "", "invalid hardware DID from ORVEL_HARDWARE_DID: value is empty",
       true},
      {"explicit from the option", " hw", "--hardware-did", "",
       "invalid hardware DID from --hardware-did: value has leading or trailing whitespace", true},
      {"default file", "", "", "", "from-file", false},
      {"override file invalid id", "", "", dir_ + "/blank.json",
       "invalid hardware DID in config \"" + dir_ + "/blank.json\": value has leading or trailing whitespace", true},
      {"override file bad shape", "", "", dir_ + "/two.json",
       "read hardware DID config \"" + dir_ + "/two.json\": config must contain only deviceId", true},
      {"missing file", "", "", dir_ + "/none.json",
       "read hardware DID config \"" + dir_ + "/none.json\": open " + dir_ + "/none.json: No such file or directory",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> r = ResolveDeviceID(c.value, c.source, c.override_path, env_);
    ASSERT_EQ(!r.ok(), c.fails);
    EXPECT_EQ(c.fails ? r.error().text() : *r, c.want);
  }
}

TEST_F(DaemonResolveDeviceIDTest, DeviceIDPath) {
  EXPECT_EQ(*DeviceIDPath("/h", env_), "/h/.orvel/desktop/device.json");
  EXPECT_EQ(*DeviceIDPath("", env_), dir_ + "/.orvel/desktop/device.json");
  EXPECT_EQ(DeviceIDPath("  ", env_).error().text(), "device identity home directory is empty");
  env_.home_error = base::NewError("$HOME is not defined");
  base::Result<std::string> r = DeviceIDPath("", env_);
  EXPECT_EQ(r.error().text(), "resolve user home for device identity: $HOME is not defined");
  EXPECT_TRUE(base::Is(r.error(), env_.home_error));
  env_.home_error = {};
  env_.home = "";
  EXPECT_EQ(DeviceIDPath("", env_).error().text(), "device identity home directory is empty");
}

}  // namespace
}  // namespace orveldaemon::config
