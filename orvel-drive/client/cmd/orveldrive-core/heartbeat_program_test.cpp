// The program in full mode against the fake gateway: it beats at start,
// answers a device command with a receipt in a later beat, and sends a
// cookie pushed through drive.updateSession on the next beat.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "orvel-drive/client/cmd/orveldrive-core/program_test_util.h"
#include "orvel-drive/client/internal/backendreq/wire_constants.h"
#include "orvel-drive/client/internal/store/test_util.h"
#include "platform/process/process.h"
#include "re2/re2.h"
#include "testing/fake_heartbeat/fake_heartbeat.h"

namespace orveldrive::corecmd {
namespace {

using namespace std::chrono_literals;

// A file that is missing or cannot be opened reads as an empty string, so the polling helpers
// below simply try again until the child has written something.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the real core binary as a child process against an in-process gateway. GoogleTest calls
// TearDown before the members are destroyed, so the child is stopped while its directory and
// gateway still exist.
class HeartbeatProgramTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // pid_ stays -1 when no child was spawned, and then there is nothing to stop.
    if (pid_ > 0) EXPECT_TRUE(programtest::StopChild(pid_)) << "still running a minute after SIGTERM";
  }
  // The ASSERTs in here end only this helper. After a failed spawn the test body goes on, and its
  // own checks on beats and log text then fail.
  void Start(const std::string& mode = "full") {
    log_path_ = dir_.File("core.log");
    // Port 0 leaves the choice of port to the system, so runs do not collide; RPCPort reads the
    // real one from the log.
    std::vector<std::string> env = {
        "CWD=" + dir_.path(),     "DEFAULT_WORKSPACE=" + dir_.File("ws"),
        "USER_ID=12",             "ACCOUNT_ID=34",
        "ORVEL_DRIVE_MODE=" + mode, "ORVEL_DRIVE_PORT=0",
        "ORVEL_COOKIE=sid=boot",  "ORVEL_DRIVE_QUON_BASE_URL=" + server_.BaseURL(),
        "HOME=" + dir_.path(),    "PATH=/usr/bin:/bin",
    };
    // Spawned, not forked: the fake gateway's threads are running.
    const int out = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    platform::process::SpawnRequest req;
    req.argv = {ORVELDRIVE_CORE_BIN};
    req.env = env;
    // Standard output and error share one descriptor, so the log file holds both in the order
    // written.
    req.stdio = {0, out, out};
    base::Result<pid_t> pid = platform::process::Spawn(req);
    ::close(out);
    // Checked after the parent's descriptor is closed, so a failed spawn does not leak it.
    ASSERT_TRUE(pid.ok()) << pid.error().text();
    pid_ = *pid;
  }
  // Waits (bounded) for text in the program's log.
  bool WaitForLog(const std::string& text) {
    // 2400 rounds of 50 ms give about two minutes, plus the time to reread the whole file in each
    // round.
    for (int i = 0; i < 2400; ++i) {
      if (ReadFile(log_path_).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);  // polling the child's log file
    }
    return false;
  }
  // The loopback port from the log, waiting (bounded) for it.
  int RPCPort() {
    // 1200 rounds of 50 ms give about one minute.
    for (int i = 0; i < 1200; ++i) {
      int port = 0;
      if (RE2::PartialMatch(ReadFile(log_path_), R"(\[rpc\] listening on 127\.0\.0\.1:(\d+))", &port)) return port;
      std::this_thread::sleep_for(50ms);  // polling the child's log file
    }
    ADD_FAILURE() << "no rpc port:\n" << ReadFile(log_path_);
    // 0 means that no port was found. The failure above does not stop the test, so the caller must
    // check the value before using it.
    return 0;
  }
  // Returns every beat since the server started, not only new ones, so beat n is at index n - 1. A
  // timeout fails the test without stopping it and may return fewer than n, so callers check the
  // size before they index.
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
  // A ten-second interval lets the several beats awaited below arrive well within the 120 seconds
  // that Beats allows. Policy and command are both set before the child starts, so the first beat
  // can already be answered with them.
  policy["heartbeat_interval_seconds"] = 10;
  server_.heartbeat().SetPolicy(policy);
  const int64_t now_ms = base::UnixMillis(base::SystemClock().Now());
  // The times are millisecond counts sent as decimal strings, and 600'000 ms keeps the command
  // valid for ten minutes. The payload is JSON text inside a string, not a nested object.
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
  // The first beat carries the cookie from the environment, which sets the starting point for the
  // pushed cookie checked later.
  EXPECT_EQ(beats[0].Header("Cookie"), "sid=boot");
  EXPECT_EQ(beats[0].Header("Quon-Js-Conv"), "str");

  const int port = RPCPort();
  ASSERT_GT(port, 0);
  const std::string cmd = "curl -s --max-time 30 -o /dev/null -H 'Content-Type: application/json' --data-binary "
                          "'{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"drive.updateSession\",\"params\":"
                          "{\"cookie\":\"sid=pushed\",\"userId\":\"12\",\"accountId\":\"34\"}}' "
                          "http://127.0.0.1:" +
                          std::to_string(port) + "/rpc";
  // Without a fail option curl also exits with 0 on an HTTP error status, so this shows only that
  // an answer came. The proof that the cookie was taken is in the beats below.
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  // Within the next beats: the receipt of the command and the new cookie.
  bool receipt = false, cookie = false;
  // Beat 1 fetches the command, so its receipt can come in beat 2 at the earliest. Beat 2 may also
  // have left before the cookie was pushed, hence the allowance up to beat 4. The two flags may be
  // set by different beats.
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
  EXPECT_TRUE(WaitForLog("[core_runtime_snapshot] {")) << ReadFile(log_path_);
}

TEST_F(HeartbeatProgramTest, DiagnosticCommandsAnswerWithSummariesAndLogTheirDetail) {
  const int64_t now_ms = base::UnixMillis(base::SystemClock().Now());
  // Builds one queued command; all of them share the same issue time and expire ten minutes later.
  auto command = [&](std::string id, std::string_view kind, std::string payload) {
    base::json c = {{"command_id", id},
                    {"kind", kind},
                    {"issued_at_ms", std::to_string(now_ms)},
                    {"expires_at_ms", std::to_string(now_ms + 600'000)},
                    {"payload_json", payload}};
    // Only the pipeline profile names target volumes. The single id here is what the summary later
    // counts as 1.
    if (kind == backendreq::kSyncPipelineProfileKind) c["target_volume_ids"] = base::json::array({"7"});
    return c;
  };
  server_.heartbeat().QueueCommands(base::json::array(
      {command("cmd-p", backendreq::kSyncPipelineProfileKind, R"({"schema_version":1,"duration_seconds":1})"),
       command("cmd-t", backendreq::kTaskStackProfileKind, R"({"schema_version":1})")}));
  base::json policy = fake_heartbeat::HeartbeatRoutes::StandardPolicy(true);
  policy["heartbeat_interval_seconds"] = 10;
  server_.heartbeat().SetPolicy(policy);
  Start();
  std::map<std::string, base::json> receipts;
  // Both receipts may come in one beat or in separate ones, so the loop ends once two different
  // ids are collected, or after beat 6.
  for (size_t n = 2; n <= 6 && receipts.size() < 2; ++n) {
    std::vector<fake_backend::Recorded> beats = Beats(n);
    ASSERT_GE(beats.size(), n);
    const fake_backend::Recorded& b = beats[n - 1];
    if (!b.json || !b.json->contains("command_results")) continue;
    // Keyed by command id, so a receipt that is sent again replaces the earlier one and is not
    // counted twice.
    for (const auto& r : (*b.json)["command_results"]) receipts[r["command_id"]] = r;
  }
  // Has to stop the test: operator[] below would otherwise insert null entries for missing
  // receipts.
  ASSERT_EQ(receipts.size(), 2u) << ReadFile(log_path_);
  EXPECT_EQ(receipts["cmd-p"]["status"], "succeeded") << receipts["cmd-p"].dump();
  // summary_json is a string that holds JSON, so it needs a second parse.
  base::json pipeline = base::json::parse(receipts["cmd-p"]["summary_json"].get<std::string>());
  // The exact key count pins the shape of the summary; adding or dropping a field means changing
  // this number.
  EXPECT_EQ(pipeline.size(), 10u) << pipeline.dump();
  EXPECT_EQ(pipeline["pipeline_target_volume_count"], 1);
  EXPECT_EQ(receipts["cmd-t"]["status"], "succeeded") << receipts["cmd-t"].dump();
  base::json stacks = base::json::parse(receipts["cmd-t"]["summary_json"].get<std::string>());
  EXPECT_GE(stacks[std::string(backendreq::kTaskStackCountKey)].get<int64_t>(), 2);
  EXPECT_GT(stacks[std::string(backendreq::kTaskStackBytesKey)].get<int64_t>(), 0);

  const std::string log = ReadFile(log_path_);
  // In the raw string the backslashes are literal: the log holds the quotes around the id in
  // escaped form. The requested duration_seconds of 1 appears as duration_ms=1000.
  EXPECT_NE(log.find(R"([device-command-sync-pipeline-profile] command_id=\"cmd-p\" duration_ms=1000 summary={)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[device-command-task-stack-profile] tasks: "), std::string::npos);
}

TEST_F(HeartbeatProgramTest, CoreOnlyModeWritesTheRuntimeSnapshot) {
  Start("core-only");
  EXPECT_TRUE(WaitForLog("[core_runtime_snapshot] {")) << ReadFile(log_path_);
  EXPECT_TRUE(WaitForLog("[core] volume sync snapshot ")) << ReadFile(log_path_);
  // Asked only after both log lines have appeared, when the core has had time to run. It reads the
  // recorded requests directly, since Beats would wait for one and fail.
  EXPECT_TRUE(server_.backend().Requests(fake_heartbeat::kHeartbeatPath).empty());
}

}  // namespace
}  // namespace orveldrive::corecmd
