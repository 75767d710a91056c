#include "orvel-daemon/cmd/orvel-daemon/internal/run/run.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/json.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/logging/logging.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/run/flags.h"

namespace orveldaemon::run {
namespace {

class Sink final : public base::Writer {
 public:
  base::Error Write(std::string_view p) override {
    std::lock_guard<std::mutex> lock(mu);
    data.append(p);
    return {};
  }
  std::mutex mu;
  std::string data;
};

const std::string kUsage =
    "Usage:\n"
    "  orvel-daemon [options] [command]\n"
    "\n"
    "Options:\n"
    "  -v, --version  Print build version\n"
    "  -h, --help     Display help\n"
    "\n"
    "Commands:\n"
    "  version   Print build version\n"
    "  status    Show daemon status\n"
    "  stop      Stop the daemon\n"
    "\n"
    "Startup options:\n"
    "  --check-sandbox\n"
    "    \tcheck the platform sandbox and print JSON\n"
    "  --private-code string\n"
    "    \tOrvel PAT presented to Velmora (env: ORVEL_DAEMON_PRIVATE_CODE)\n"
    "  --private-code-file string\n"
    "    \tread the Orvel PAT from this file; keeps it out of the process list\n"
    "  --account-id string\n"
    "    \tOrvel account ID (env: ORVEL_ACCOUNT_ID)\n"
    "  --port int\n"
    "    \tlocal control RPC port; 0 lets the OS choose\n"
    "  --handshake-url string\n"
    "    \toverride HTTP handshake origin\n"
    "  --velmora-url string\n"
    "    \toverride Velmora websocket origin\n"
    "  --tunnel-http-base string\n"
    "    \toverride daemon tunnel HTTP origin (env: ORVEL_DAEMON_TUNNEL_HTTP_BASE) (default "
    "\"https://tunnel.orvel.invalid\")\n"
    "  --env string\n"
    "    \tnon-production Orvel environment (PPE/VORN)\n"
    "  --environment-type string\n"
    "    \tdaemon host category (env: ORVEL_DAEMON_ENVIRONMENT_TYPE)\n"
    "  --orvel-dir string\n"
    "    \tlocal Orvel root reported with system information\n"
    "  --log-dir string\n"
    "    \tdefault root for logs/orvel-daemon/orvel-daemon.log; used only when --log-file and "
    "ORVEL_DAEMON_LOG_FILE are empty\n"
    "  --log-file string\n"
    "    \twrite logs to this file and retain rotated archives (env: ORVEL_DAEMON_LOG_FILE)\n"
    "  --hardware-did string\n"
    "    \tstable hardware DID (env: ORVEL_HARDWARE_DID)\n"
    "  --device-id-file string\n"
    "    \tstable device identity file; empty uses ~/.orvel/desktop/device.json\n"
    "  --health-interval duration\n"
    "    \thealth heartbeat interval (e.g. 10s) (default 10s)\n"
    "  --reassembly-timeout duration\n"
    "    \tfragment reassembly timeout (default 5m0s)\n"
    "  --max-inflight-groups int\n"
    "    \tmaximum in-flight fragment groups (default 64)\n"
    "  --max-reassembly-bytes int\n"
    "    \tprocess fragment reassembly and decoded-message byte budget (default 67108864)\n"
    "  --max-inflight-fragment-sends int\n"
    "    \tmaximum large fragment groups encoding, queued, or sending (default 1)\n";

// A runtime over string sinks, a map environment and fakes that record
// what reached them.
struct Harness {
  Harness() {
    rt.out = &out;
    rt.err = &err;
    rt.env = &env;
    rt.check_sandbox = [this](const base::Context&) {
      ++checks;
      return sandbox;
    };
    rt.run_configured = [this](const SandboxCheckFunc&, const config::Config& c) {
      ran = c;
      if (on_run) on_run();
      return run_status;
    };
    auto sub = [this](std::string name) {
      return [this, name](const std::vector<std::string>& args, base::Writer& o, base::Writer&) {
        sub_name = name;
        sub_args = args;
        (void)o.Write(name + "\n");
        return 1;
      };
    };
    rt.status = sub("status");
    rt.stop = sub("stop");
    rt.service = sub("service");
  }

  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/local/bin/orvel-daemon");
    return run::Run(args, rt);
  }

  Sink out, err;
  config::MapEnvironment env;
  Runtime rt;
  SandboxCheckResult sandbox;
  int checks = 0;
  std::optional<config::Config> ran;
  std::function<void()> on_run;
  int run_status = 0;
  std::string sub_name;
  std::vector<std::string> sub_args;
};

TEST(DaemonRunTest, VersionCommands) {
  for (std::string v : {"-v", "--version", "version"}) {
    Harness h;
    EXPECT_EQ(h.Run({v, "--bogus"}), 0) << v;
    EXPECT_EQ(h.out.data, "v0.0.21\n");
    EXPECT_EQ(h.err.data, "");
    EXPECT_FALSE(h.ran);
  }
}

TEST(DaemonRunTest, SingleDashVersionIsAnUnknownOption) {
  Harness h;
  EXPECT_EQ(h.Run({"-version"}), 2);
  EXPECT_EQ(h.out.data, "");
  EXPECT_EQ(h.err.data, "flag provided but not defined: -version\n" + kUsage +
                            "orvel-daemon: flag provided but not defined: -version\n");
  EXPECT_FALSE(h.ran);
}

TEST(DaemonRunTest, HelpPrintsUsageAndExitsZero) {
  for (std::string flag : {"--help", "-h", "-help"}) {
    Harness h;
    EXPECT_EQ(h.Run({flag}), 0) << flag;
    EXPECT_EQ(h.err.data, kUsage);
    EXPECT_EQ(h.out.data, "");
    EXPECT_FALSE(h.ran);
  }
}

TEST(DaemonRunTest, SubcommandRouting) {
  struct Case {
    std::vector<std::string> args;
    std::string sub;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"status", "--json"}, "status", {"--json"}},
      {{"stop", "--timeout", "3s"}, "stop", {"--timeout", "3s"}},
      {{"service", "install"}, "service", {"install"}},
  };
  for (const Case& c : cases) {
    Harness h;
    EXPECT_EQ(h.Run(c.args), 1);
    EXPECT_EQ(h.sub_name, c.sub);
    EXPECT_EQ(h.sub_args, c.rest);
    EXPECT_EQ(h.out.data, c.sub + "\n");
    EXPECT_FALSE(h.ran);
  }
  // Only the first word routes: a command after options, or an unknown
  // word, starts the daemon.
  for (std::vector<std::string> args : {std::vector<std::string>{"--port", "0", "status"},
                                        std::vector<std::string>{"frobnicate"}, std::vector<std::string>{"Status"}}) {
    Harness h;
    h.run_status = 0;
    EXPECT_EQ(h.Run(args), 0);
    EXPECT_TRUE(h.ran);
    EXPECT_EQ(h.sub_name, "");
  }
}

TEST(DaemonRunTest, ProductionPlaceholdersSayWhatIsMissing) {
  Runtime rt = ProductionRuntime();
  Sink out, err;
  // The service command is the installer's: without its argument, the usage.
  EXPECT_EQ(rt.service({}, out, err), 2);
  EXPECT_EQ(err.data, "usage: orvel-daemon service <install|restart|uninstall>\n");
  // The sandbox check is the platform's own: it names its backend, and a
  // check that is not ready says why.
  SandboxCheckResult r = rt.check_sandbox(base::Context::Background());
  EXPECT_EQ(r.backend, "macos-seatbelt");
  if (!r.ready) {
    EXPECT_NE(r.error_code, "");
  }
}

TEST(DaemonRunTest, SandboxCheck) {
  {
    Harness h;
    h.sandbox = {true, "macos-seatbelt", "", "", "", ""};
    EXPECT_EQ(h.Run({"--check-sandbox", "--port", "70000"}), 0);
    EXPECT_EQ(h.out.data, "{\"ready\":true,\"backend\":\"macos-seatbelt\"}\n");
    EXPECT_EQ(h.checks, 1);
    EXPECT_FALSE(h.ran);
  }
  {
    Harness h;
    h.env.vars_["ORVEL_DAEMON_REQUIRE_SANDBOX"] = "yes";  // read only after the request is recognised
    h.sandbox = {false, "macos-seatbelt", "", "seatbelt_unavailable", "probe <failed> & gone", "d"};
    EXPECT_EQ(h.Run({"-check-sandbox"}), 4);
    EXPECT_EQ(h.out.data,
              "{\"ready\":false,\"backend\":\"macos-seatbelt\",\"errorCode\":\"seatbelt_unavailable\","
              "\"error\":\"probe <failed> & gone\",\"detail\":\"d\"}\n");
    EXPECT_EQ(h.err.data, "");
  }
  {
    Harness h;  // a parse error comes first
    EXPECT_EQ(h.Run({"--check-sandbox", "--nope"}), 2);
    EXPECT_EQ(h.checks, 0);
  }
}

struct PrecedenceCase {
  const char* name;
  std::map<std::string, std::string, std::less<>> vars;
  std::vector<std::string> args;
  std::function<void(const config::Config&)> check;
};

TEST(DaemonRunTest, EnvironmentAndOptionPrecedence) {
  using std::chrono::seconds;
  const PrecedenceCase cases[] = {
      {"private code: option wins", {{"ORVEL_DAEMON_PRIVATE_CODE", "env-code"}}, {"--private-code", "opt-code"},
       [](const config::Config& c) { EXPECT_EQ(c.private_code, "opt-code"); }},
      {"private code: empty option keeps the variable", {{"ORVEL_DAEMON_PRIVATE_CODE", "env-code"}},
       {"--private-code="}, [](const config::Config& c) { EXPECT_EQ(c.private_code, "env-code"); }},
      {"account: option wins", {{"ORVEL_ACCOUNT_ID", "env-acc"}}, {"-account-id", "opt-acc"},
       [](const config::Config& c) { EXPECT_EQ(c.account_id, "opt-acc"); }},
      {"account: variable alone", {{"ORVEL_ACCOUNT_ID", "env-acc"}}, {},
       [](const config::Config& c) { EXPECT_EQ(c.account_id, "env-acc"); }},
      {"texts: options win",
       {{"ORVEL_DAEMON_HANDSHAKE_URL", "h1"}, {"ORVEL_DAEMON_VELMORA_URL", "v1"},
        {"ORVEL_DAEMON_TUNNEL_HTTP_BASE", "t1"}, {"ORVEL_DAEMON_ENV", "e1"},
        {"ORVEL_DAEMON_ENVIRONMENT_TYPE", "a"}, {"ORVEL_DAEMON_DEVICE_ID_FILE", "d1"}},
       {"--handshake-url=h2", "--velmora-url=v2", "--tunnel-http-base=t2", "--env=e2", "--environment-type=b",
        "--device-id-file=d2", "--orvel-dir=/o"},
       [](const config::Config& c) {
         EXPECT_EQ(c.handshake_url, "h2");
         EXPECT_EQ(c.velmora_url, "v2");
         EXPECT_EQ(c.tunnel_http_base, "t2");
         EXPECT_EQ(c.env_flag, "e2");
         EXPECT_EQ(c.environment_type, "b");
         EXPECT_EQ(c.device_id_file, "d2");
         EXPECT_EQ(c.orvel_dir, "/o");
       }},
      {"texts: an empty option clears the variable", {{"ORVEL_DAEMON_VELMORA_URL", "v1"}}, {"--velmora-url="},
       [](const config::Config& c) { EXPECT_EQ(c.velmora_url, ""); }},
      {"hardware DID: option wins", {{"ORVEL_HARDWARE_DID", "env-did"}}, {"--hardware-did", "opt-did"},
       [](const config::Config& c) {
         EXPECT_EQ(c.hardware_device_id, "opt-did");
         EXPECT_EQ(c.hardware_device_id_source, "--hardware-did");
       }},
      {"hardware DID: empty option still counts", {}, {"--hardware-did="},
       [](const config::Config& c) {
         EXPECT_EQ(c.hardware_device_id, "");
         EXPECT_EQ(c.hardware_device_id_source, "--hardware-did");
       }},
      {"hardware DID: variable", {{"ORVEL_HARDWARE_DID", "env-did"}}, {},
       [](const config::Config& c) { EXPECT_EQ(c.hardware_device_id_source, "ORVEL_HARDWARE_DID"); }},
      {"numbers: options win over variables",
       {{"ORVEL_DAEMON_REASSEMBLY_TIMEOUT_MS", "90000"}, {"ORVEL_DAEMON_MAX_INFLIGHT_GROUPS", "8"},
        {"ORVEL_DAEMON_MAX_REASSEMBLY_BYTES", "20000000"}, {"ORVEL_DAEMON_MAX_INFLIGHT_FRAGMENT_SENDS", "2"}},
       {"--reassembly-timeout", "100s", "--max-inflight-groups", "9", "--max-reassembly-bytes", "30000000",
        "--max-inflight-fragment-sends", "4", "--port", "8123", "--health-interval", "1m"},
       [](const config::Config& c) {
         EXPECT_EQ(c.reassembly_timeout, seconds(100));
         EXPECT_EQ(c.max_inflight_groups, 9);
         EXPECT_EQ(c.max_reassembly_bytes, 30000000);
         EXPECT_EQ(c.max_inflight_fragment_sends, 4);
         EXPECT_EQ(c.control_port, 8123);
         EXPECT_EQ(c.health_interval, seconds(60));
         EXPECT_TRUE(c.health_interval_explicit);
       }},
      {"numbers: variables alone",
       {{"ORVEL_DAEMON_REASSEMBLY_TIMEOUT_MS", "90000"}, {"ORVEL_DAEMON_MAX_INFLIGHT_GROUPS", "8"}}, {},
       [](const config::Config& c) {
         EXPECT_EQ(c.reassembly_timeout, seconds(90));
         EXPECT_EQ(c.max_inflight_groups, 8);
         EXPECT_FALSE(c.health_interval_explicit);
       }},
      {"log dir derives the file", {}, {"--log-dir", "/var/x"},
       [](const config::Config& c) { EXPECT_EQ(c.log_file, "/var/x/logs/orvel-daemon/orvel-daemon.log"); }},
      {"log dir loses to the variable", {{"ORVEL_DAEMON_LOG_FILE", "/l/f.log"}}, {"--log-dir", "/var/x"},
       [](const config::Config& c) { EXPECT_EQ(c.log_file, "/l/f.log"); }},
      {"empty log file option with log dir: no file", {}, {"--log-file=", "--log-dir", "/var/x"},
       [](const config::Config& c) { EXPECT_EQ(c.log_file, ""); }},
      {"log file option wins", {{"ORVEL_DAEMON_LOG_FILE", "/l/f.log"}}, {"--log-file", "/m/g.log"},
       [](const config::Config& c) { EXPECT_EQ(c.log_file, "/m/g.log"); }},
      {"require sandbox", {{"ORVEL_DAEMON_REQUIRE_SANDBOX", "1"}}, {},
       [](const config::Config& c) { EXPECT_TRUE(c.require_sandbox); }},
  };
  for (const PrecedenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.env.vars_ = c.vars;
    std::vector<std::string> args = c.args;
    Sink out;
    args.insert(args.begin(), "orvel-daemon");
    base::Result<config::Config> cfg = LoadConfigWithOutput(args, out, h.env);
    ASSERT_TRUE(cfg.ok()) << cfg.error().text();
    EXPECT_EQ(out.data, "");
    c.check(*cfg);
  }
}

TEST(DaemonRunTest, ExportedVariables) {
  Harness h;
  h.env.vars_ = {{"ORVEL_DAEMON_PRIVATE_CODE", "env-code"}};
  ASSERT_TRUE(LoadConfigWithOutput({"d", "--private-code", "opt", "--account-id", "acc", "--environment-type", "ci"},
                                   h.err, h.env)
                  .ok());
  EXPECT_EQ(h.env.Get("ORVEL_API_TOKEN"), "opt");
  EXPECT_EQ(h.env.Get("ORVEL_ACCOUNT_ID"), "acc");
  EXPECT_EQ(h.env.Get("ORVEL_DAEMON_ENVIRONMENT_TYPE"), "ci");

  Harness quiet;
  quiet.env.vars_ = {{"ORVEL_DAEMON_ENVIRONMENT_TYPE", "desk"}};
  ASSERT_TRUE(LoadConfigWithOutput({"d"}, quiet.err, quiet.env).ok());
  EXPECT_FALSE(quiet.env.Lookup("ORVEL_API_TOKEN"));
  EXPECT_FALSE(quiet.env.Lookup("ORVEL_ACCOUNT_ID"));

  // Set before validation: they stay when a later check fails.
  Harness failing;
  EXPECT_FALSE(LoadConfigWithOutput({"d", "--private-code", "p", "--account-id", "a", "--port", "-1"}, failing.err,
                                    failing.env)
                   .ok());
  EXPECT_EQ(failing.env.Get("ORVEL_API_TOKEN"), "p");
  EXPECT_EQ(failing.env.Get("ORVEL_ACCOUNT_ID"), "a");
}

TEST(DaemonRunTest, BoundsTable) {
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{}, {"--port", "-1"}, "port must be between 0 and 65535"},
      {{}, {"--port", "65536"}, "port must be between 0 and 65535"},
      {{}, {"--port", "0"}, ""},
      {{}, {"--port", "65535"}, ""},
      {{{"ORVEL_DAEMON_MAX_INFLIGHT_GROUPS", "0"}}, {}, ""},
      {{{"ORVEL_DAEMON_MAX_INFLIGHT_GROUPS", "many"}}, {}, ""},
      {{}, {"--max-inflight-groups", "0"}, "fragment reassembly timeout, group limit, and byte budget must be positive"},
      {{}, {"--max-reassembly-bytes", "0"}, "fragment reassembly timeout, group limit, and byte budget must be positive"},
      {{}, {"--reassembly-timeout", "-1s"}, "fragment reassembly timeout, group limit, and byte budget must be positive"},
      {{{"ORVEL_DAEMON_REASSEMBLY_TIMEOUT_MS", "60000"}},
       {},
       "fragment reassembly timeout 1m0s is below minimum 1m24s required by the gateway logical send budget"},
      {{{"ORVEL_DAEMON_REASSEMBLY_TIMEOUT_MS", "84000"}}, {}, ""},
      {{}, {"--reassembly-timeout", "83.5s"},
       "fragment reassembly timeout 1m23.5s is below minimum 1m24s required by the gateway logical send budget"},
      {{}, {"--max-reassembly-bytes", "16777215"},
       "fragment reassembly byte budget 16777215 is below maximum message bytes 16777216"},
      {{}, {"--max-reassembly-bytes", "16777216"}, ""},
      {{}, {"--max-inflight-fragment-sends", "0"}, "maximum in-flight fragment sends must be positive"},
      {{}, {"--environment-type", "Desk"}, "invalid environment type: environment type must match [a-z][a-z0-9_]{0,31}"},
      {{{"ORVEL_DAEMON_ENVIRONMENT_TYPE", "9lives"}}, {},
       "invalid environment type: environment type must match [a-z][a-z0-9_]{0,31}"},
      {{}, {"--environment-type", ""}, ""},
      {{{"ORVEL_DAEMON_REQUIRE_SANDBOX", "2"}}, {}, "ORVEL_DAEMON_REQUIRE_SANDBOX must be 0 or 1"},
      {{}, {"--health-interval", "0s"}, "health interval 0s must be positive"},
      {{}, {"--health-interval", "-5s"}, "health interval -5s must be positive"},
      {{}, {"--health-interval", "1ms"}, ""},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    Harness h;
    h.env.vars_ = c.vars;
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "orvel-daemon");
    int status = run::Run(args, h.rt);
    if (c.error.empty()) {
      EXPECT_EQ(status, 0);
      EXPECT_TRUE(h.ran);
      EXPECT_EQ(h.err.data, "");
    } else {
      EXPECT_EQ(status, 2);
      EXPECT_FALSE(h.ran);
      EXPECT_EQ(h.err.data, "orvel-daemon: " + c.error + "\n");
    }
  }
}

class DaemonRunFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/run_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(DaemonRunFilesTest, PrivateCodeFromFile) {
  std::ofstream(dir_ + "/pat") << "  file-code\n";
  std::ofstream(dir_ + "/empty") << "\n";
  Harness h;
  h.env.vars_ = {{"ORVEL_DAEMON_PRIVATE_CODE", "env-code"}};
  auto cfg = LoadConfigWithOutput({"d", "--private-code-file", dir_ + "/pat"}, h.err, h.env);
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_EQ(cfg->private_code, "file-code");
  EXPECT_EQ(h.env.Get("ORVEL_API_TOKEN"), "file-code");
  // An explicit code on the command line still wins.
  cfg = LoadConfigWithOutput({"d", "--private-code-file", dir_ + "/pat", "--private-code", "opt"}, h.err, h.env);
  EXPECT_EQ(cfg->private_code, "opt");

  EXPECT_EQ(h.Run({"--private-code-file", dir_ + "/empty"}), 2);
  EXPECT_EQ(h.err.data, "orvel-daemon: private code file \"" + dir_ + "/empty\" is empty\n");
  std::ofstream(dir_ + "/huge") << std::string(70 * 1024, 'k');
  Harness huge;
  EXPECT_EQ(huge.Run({"--private-code-file", dir_ + "/huge"}), 2);
  EXPECT_EQ(huge.err.data, "orvel-daemon: private code file \"" + dir_ + "/huge\" is larger than 65536 bytes\n");
  Harness missing;
  EXPECT_EQ(missing.Run({"--private-code-file", dir_ + "/none"}), 2);
  EXPECT_EQ(missing.err.data, "orvel-daemon: read private code file \"" + dir_ +
                                  "/none\": open: No such file or directory\n");
}

TEST_F(DaemonRunFilesTest, LogFileGetsLinesAndDefaultLoggerIsRestored) {
  const std::string file = dir_ + "/logs/orvel-daemon/orvel-daemon.log";
  Harness h;
  auto before = logging::DefaultLogger();
  std::shared_ptr<logging::Logger> during;
  h.on_run = [&] {
    during = logging::DefaultLogger();
    logging::Log("notice", "daemon ran", {{"k", 1}});
  };
  h.run_status = 0;
  EXPECT_EQ(h.Run({"--log-dir", dir_}), 0);
  EXPECT_NE(during, before);
  EXPECT_EQ(logging::DefaultLogger(), before);
  std::string in_file = Read(file);
  ASSERT_FALSE(in_file.empty());
  EXPECT_EQ(in_file, h.err.data);
  auto rec = base::ParseJSON(std::string_view(in_file).substr(0, in_file.size() - 1));
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ((*rec)["msg"], "daemon ran");
  EXPECT_EQ((*rec)["level"], "notice");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Lines after the run no longer reach the (closed) file.
  logging::SetDefaultLogger(logging::NewWriter(std::make_shared<Sink>()));
  logging::Info("after");
  logging::SetDefaultLogger(before);
  EXPECT_EQ(Read(file), in_file);
}

TEST_F(DaemonRunFilesTest, LogFileThatCannotBeOpened) {
  std::ofstream(dir_ + "/plain") << "x";
  Harness h;
  EXPECT_EQ(h.Run({"--log-file", dir_ + "/plain/d.log"}), 2);
  EXPECT_FALSE(h.ran);
  EXPECT_EQ(h.err.data.rfind("orvel-daemon: configure log file: ", 0), 0u) << h.err.data;
}

}  // namespace
}  // namespace orveldaemon::run
