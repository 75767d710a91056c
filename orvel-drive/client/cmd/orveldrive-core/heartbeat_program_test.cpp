// The program in full mode against the fake gateway: it beats at start,
// answers a device command with a receipt in a later beat, and sends a
// cookie pushed through drive.updateSession on the next beat.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "orvel-drive/client/internal/store/test_util.h"
#include "re2/re2.h"
#include "testing/fake_heartbeat/fake_heartbeat.h"

namespace orveldrive::corecmd {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class HeartbeatProgramTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  void Start() {
    log_path_ = dir_.File("core.log");
    std::vector<std::string> env = {
        "CWD=" + dir_.path(),     "DEFAULT_WORKSPACE=" + dir_.File("ws"),
        "USER_ID=12",             "ACCOUNT_ID=34",
        "ORVEL_DRIVE_MODE=full",  "ORVEL_DRIVE_PORT=0",
        "ORVEL_COOKIE=sid=boot",  "ORVEL_DRIVE_QUON_BASE_URL=" + server_.BaseURL(),
        "HOME=" + dir_.path(),    "PATH=/usr/bin:/bin",
    };
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      std::vector<char*> envp;
      for (std::string& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      FILE* out = std::fopen(log_path_.c_str(), "w");
      if (out) {
        ::dup2(fileno(out), STDOUT_FILENO);
        ::dup2(fileno(out), STDERR_FILENO);
      }
      ::execle(ORVELDRIVE_CORE_BIN, ORVELDRIVE_CORE_BIN, static_cast<char*>(nullptr), envp.data());
      ::_exit(127);
    }
  }
  // The loopback port from the log, waiting (bounded) for it.
  int RPCPort() {
    for (int i = 0; i < 1200; ++i) {
      int port = 0;
      if (RE2::PartialMatch(ReadFile(log_path_), R"(\[rpc\] listening on 127\.0\.0\.1:(\d+))", &port)) return port;
      std::this_thread::sleep_for(50ms);  // polling the child's log file
    }
    ADD_FAILURE() << "no rpc port:\n" << ReadFile(log_path_);
    return 0;
  }
  std::vector<fake_backend::Recorded> Beats(size_t n) {
    EXPECT_TRUE(server_.backend().WaitForRequests(fake_heartbeat::kHeartbeatPath, n, 120s))
        << ReadFile(log_path_);
    return server_.backend().Requests(fake_heartbeat::kHeartbeatPath);
  }

  store::testutil::TempDir dir_;
  fake_heartbeat::Server server_;
  std::string log_path_;
  pid_t pid_ = -1;
};

TEST_F(HeartbeatProgramTest, FullModeBeatsRunsCommandsAndTakesNewCookies) {
  base::json policy = fake_heartbeat::HeartbeatRoutes::StandardPolicy(true);
  policy["heartbeat_interval_seconds"] = 10;
  server_.heartbeat().SetPolicy(policy);
  const int64_t now_ms = base::UnixMillis(base::SystemClock().Now());
  server_.heartbeat().QueueCommands(base::json::array({{{"command_id", "cmd-1"},
                                                        {"kind", "collect_runtime_snapshot"},
                                                        {"issued_at_ms", std::to_string(now_ms)},
                                                        {"expires_at_ms", std::to_string(now_ms + 600'000)},
                                                        {"payload_json", R"({"schema_version":1})"}}}));
  Start();
  std::vector<fake_backend::Recorded> beats = Beats(1);
  ASSERT_FALSE(beats.empty());
  ASSERT_TRUE(beats[0].json);
  EXPECT_EQ((*beats[0].json)["user_id"], "12");
  EXPECT_EQ((*beats[0].json)["account_id"], "34");
  EXPECT_EQ(beats[0].Header("Cookie"), "sid=boot");
  EXPECT_EQ(beats[0].Header("Quon-Js-Conv"), "str");

  const int port = RPCPort();
  ASSERT_GT(port, 0);
  const std::string cmd = "curl -s --max-time 30 -o /dev/null -H 'Content-Type: application/json' --data-binary "
                          "'{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"drive.updateSession\",\"params\":"
                          "{\"cookie\":\"sid=pushed\",\"userId\":\"12\",\"accountId\":\"34\"}}' "
                          "http://127.0.0.1:" +
                          std::to_string(port) + "/rpc";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  // Within the next beats: the receipt of the command and the new cookie.
  bool receipt = false, cookie = false;
  for (size_t n = 2; n <= 4 && !(receipt && cookie); ++n) {
    beats = Beats(n);
    ASSERT_GE(beats.size(), n);
    const fake_backend::Recorded& b = beats[n - 1];
    if (b.Header("Cookie") == "sid=pushed") cookie = true;
    if (b.json && b.json->contains("command_results")) {
      for (const auto& r : (*b.json)["command_results"]) {
        if (r["command_id"] == "cmd-1" && r["status"] == "succeeded") receipt = true;
      }
    }
  }
  EXPECT_TRUE(receipt) << ReadFile(log_path_);
  EXPECT_TRUE(cookie) << ReadFile(log_path_);
  EXPECT_NE(ReadFile(log_path_).find("[heartbeat] runtime policy applied config_version=1"), std::string::npos);
}

}  // namespace
}  // namespace orveldrive::corecmd
