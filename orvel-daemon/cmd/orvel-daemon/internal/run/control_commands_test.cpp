#include "orvel-daemon/cmd/orvel-daemon/internal/run/control_commands.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "orvel-daemon/cmd/orvel-daemon/internal/run/run.h"

namespace orveldaemon::run {
namespace {

namespace fs = std::filesystem;

class StringWriter final : public base::Writer {
 public:
  base::Error Write(std::string_view p) override {
    text.append(p);
    return {};
  }
  std::string text;
};

// A daemon that answers with a configurable pid and status and records
// the calls it got.
class FakeCaller final : public ControlCaller {
 public:
  base::Error Call(const base::Context&, int port, const std::string& method, const base::json& params,
                   base::json* result) override {
    calls.push_back(method);
    last_port = port;
    if (method == "daemon.healthCheck") {
      *result = {{"status", status}, {"pid", pid}};
      return {};
    }
    stop_params = params;
    if (on_stop) return on_stop();
    *result = {{"ok", true}};
    return {};
  }
  std::vector<std::string> calls;
  int last_port = 0;
  std::string status = "running";
  int pid = 0;
  base::json stop_params;
  std::function<base::Error()> on_stop;
};

// Wraps the real process operations and records kills.
class RecordingProcess final : public ControlProcess {
 public:
  base::Result<int> PID(const std::string& path) override { return real->PID(path); }
  bool IsAlive(int pid) override { return real->IsAlive(pid); }
  bool IsDaemon(int pid) override { return real->IsDaemon(pid); }
  base::Error Kill(int pid) override {
    kills.push_back(pid);
    return real->Kill(pid);
  }
  std::shared_ptr<ControlProcess> real = SystemControlProcess();
  std::vector<int> kills;
};

class ControlCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ctlcmd-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    pid_file_ = (dir_ / "daemon.pid").string();
    env_.vars_["ORVEL_DAEMON_PID_FILE"] = pid_file_;
    caller_ = std::make_shared<FakeCaller>();
    process_ = std::make_shared<RecordingProcess>();
    deps_ = {process_, caller_};
  }
  void TearDown() override {
    for (pid_t p : children_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  // A child process whose executable is named name; it ignores SIGTERM.
  pid_t Spawn(const std::string& name) {
    fs::path exe = dir_ / name;
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    pid_t p = ::fork();
    if (p == 0) {
      ::execl(exe.c_str(), exe.c_str(), "60", nullptr);
      _exit(127);
    }
    children_.push_back(p);
    // Reap it as soon as it dies, so that liveness tests see it gone.
    std::thread([p] { ::waitpid(p, nullptr, 0); }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return p;
  }
  // A child process named orvel-daemon that serves the real control
  // endpoint (see FakeDaemonProcess.Serve); it exits on daemon.stop only
  // when obey is set. Returns once its runtime file is published (a loaded
  // machine may take seconds to start a sanitized child).
  pid_t SpawnEndpointDaemon(bool obey) {
    fs::remove(dir_ / "runtime.json");
    pid_t p = ::fork();
    if (p == 0) {
      ::setenv("ORVEL_TEST_ENDPOINT_DAEMON_DIR", dir_.c_str(), 1);
      if (obey) ::setenv("ORVEL_TEST_ENDPOINT_DAEMON_OBEY", "1", 1);
      ::execl("/proc/self/exe", "daemon_run_test", "--gtest_filter=FakeDaemonProcess.Serve", nullptr);
      _exit(127);
    }
    children_.push_back(p);
    std::thread([p] { ::waitpid(p, nullptr, 0); }).detach();
    for (int i = 0; i < 3000 && !fs::exists(dir_ / "runtime.json"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(fs::exists(dir_ / "runtime.json"));
    return p;
  }
  void Publish(int pid, int port = 4000) {
    std::ofstream(pid_file_) << pid;
    ASSERT_FALSE(control::WriteRuntime((dir_ / "runtime.json").string(), {port}));
  }
  int Status(std::vector<std::string> args) { return RunStatus(args, out_, err_, env_, deps_); }
  int Stop(std::vector<std::string> args) { return RunStop(args, out_, err_, env_, deps_); }

  fs::path dir_;
  std::string pid_file_;
  config::MapEnvironment env_;
  std::shared_ptr<FakeCaller> caller_;
  std::shared_ptr<RecordingProcess> process_;
  ControlDeps deps_;
  StringWriter out_, err_;
  std::vector<pid_t> children_;
};

TEST_F(ControlCommandsTest, NoDaemon) {
  EXPECT_EQ(Status({}), kExitAlreadyRunning);
  EXPECT_EQ(out_.text, "stopped\n");
  out_.text.clear();
  EXPECT_EQ(Status({"--json"}), kExitAlreadyRunning);
  EXPECT_EQ(out_.text, "{\"status\":\"stopped\"}\n");
  out_.text.clear();
  EXPECT_EQ(Stop({}), kExitOK);
  EXPECT_EQ(out_.text, "stopped\n");
  EXPECT_TRUE(caller_->calls.empty());
}

TEST_F(ControlCommandsTest, UsageErrors) {
  for (auto args : {std::vector<std::string>{"--timeout", "0"}, {"--timeout", "-1s"}}) {
    err_.text.clear();
    EXPECT_EQ(Stop(args), kExitConfigError);
    EXPECT_EQ(err_.text, "orvel-daemon stop: timeout must be positive\n");
  }
  EXPECT_EQ(Status({"extra"}), kExitConfigError);
  EXPECT_EQ(Stop({"extra"}), kExitConfigError);
  EXPECT_EQ(Status({"--bogus"}), kExitConfigError);
}

TEST_F(ControlCommandsTest, StatusOutputs) {
  pid_t d = Spawn("orvel-daemon");
  Publish(d, 4555);
  caller_->pid = d;
  EXPECT_EQ(Status({"--json"}), kExitOK);
  EXPECT_EQ(out_.text, "{\"status\":\"running\",\"pid\":" + std::to_string(d) + "}\n");
  EXPECT_EQ(caller_->last_port, 4555);
  out_.text.clear();
  caller_->status = "starting";
  EXPECT_EQ(Status({}), kExitAlreadyRunning);
  EXPECT_EQ(out_.text, "starting (pid " + std::to_string(d) + ")\n");
}

TEST_F(ControlCommandsTest, StaleFileOfAnotherProgramIsNeverSignalled) {
  pid_t other = Spawn("sleep");
  std::ofstream(pid_file_) << other;
  EXPECT_EQ(Stop({}), kExitOperationFailed);
  EXPECT_EQ(err_.text.rfind("orvel-daemon stop: daemon process " + std::to_string(other) +
                                " is running but control endpoint is unavailable: ",
                            0),
            0u)
      << err_.text;
  EXPECT_TRUE(process_->kills.empty());
  EXPECT_TRUE(process_->IsAlive(other));
}

TEST_F(ControlCommandsTest, EndpointPIDMismatchStopsNothing) {
  pid_t d = Spawn("orvel-daemon");
  Publish(d);
  caller_->pid = d + 1;
  std::string want = "control endpoint PID " + std::to_string(d + 1) + " does not match daemon PID " +
                     std::to_string(d) + "\n";
  EXPECT_EQ(Status({}), kExitOperationFailed);
  EXPECT_EQ(err_.text, "orvel-daemon status: " + want);
  err_.text.clear();
  EXPECT_EQ(Stop({"--timeout", "50ms"}), kExitOperationFailed);
  EXPECT_EQ(err_.text, "orvel-daemon stop: " + want);
  EXPECT_EQ(caller_->calls, (std::vector<std::string>{"daemon.healthCheck", "daemon.healthCheck"}));
  EXPECT_TRUE(process_->kills.empty());
  EXPECT_TRUE(process_->IsAlive(d));
}

TEST_F(ControlCommandsTest, IgnoredStopEscalatesToKill) {
  pid_t d = Spawn("orvel-daemon");
  Publish(d);
  caller_->pid = d;
  EXPECT_EQ(Stop({"--timeout", "200ms"}), kExitOK) << err_.text;
  EXPECT_EQ(out_.text, "stopped\n");
  EXPECT_EQ(caller_->stop_params, base::json({{"reason", "cli requested stop"}, {"expectedPid", d}}));
  EXPECT_EQ(process_->kills, std::vector<int>{d});
  EXPECT_FALSE(process_->IsAlive(d));
}

TEST_F(ControlCommandsTest, IgnoredStopOfUnidentifiedProcessIsNotKilled) {
  pid_t d = Spawn("orvel-daemon-lookalike");
  Publish(d);
  caller_->pid = d;
  EXPECT_EQ(Stop({"--timeout", "100ms"}), kExitOperationFailed);
  EXPECT_EQ(err_.text, "orvel-daemon stop: daemon " + std::to_string(d) +
                           " did not exit and its process identity cannot be verified\n");
  EXPECT_TRUE(process_->kills.empty());
  EXPECT_TRUE(process_->IsAlive(d));
}

TEST_F(ControlCommandsTest, StopOutcomes) {
  pid_t d = Spawn("orvel-daemon");
  Publish(d);
  caller_->pid = d;
  // The daemon exits while the stop call is in flight.
  caller_->on_stop = [&]() -> base::Error {
    ::kill(d, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return base::NewError("call daemon control RPC: connection reset");
  };
  EXPECT_EQ(Stop({}), kExitOK) << err_.text;

  pid_t d2 = Spawn("orvel-daemon");
  Publish(d2);
  caller_->pid = d2;
  caller_->on_stop = nullptr;
  caller_->calls.clear();
  // A rejected stop.
  caller_->on_stop = [&]() -> base::Error { return {}; };
  err_.text.clear();
  EXPECT_EQ(Stop({}), kExitOperationFailed);
  EXPECT_EQ(err_.text, "orvel-daemon stop: daemon rejected stop request\n");
  EXPECT_TRUE(process_->kills.empty());
}

// The child side of SpawnEndpointDaemon.
TEST(FakeDaemonProcess, Serve) {
  const char* dir = std::getenv("ORVEL_TEST_ENDPOINT_DAEMON_DIR");
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child process of the stop tests";
  ::prctl(PR_SET_NAME, "orvel-daemon");
  const bool obey = std::getenv("ORVEL_TEST_ENDPOINT_DAEMON_OBEY") != nullptr;
  control::ServerConfig cfg;
  cfg.runtime_file = (fs::path(dir) / "runtime.json").string();
  cfg.stop = [obey](const std::string&) {
    if (obey) _exit(0);
  };
  control::Server server(std::move(cfg));
  if (server.Listen() || server.Publish()) _exit(1);
  for (;;) ::pause();
}

TEST_F(ControlCommandsTest, RealEndpointThatIgnoresStopIsKilledAfterTimeout) {
  deps_.caller = ClientControlCaller();
  pid_t d = SpawnEndpointDaemon(false);
  std::ofstream(pid_file_) << d;
  EXPECT_EQ(Status({"--json"}), kExitAlreadyRunning);
  EXPECT_EQ(out_.text, "{\"status\":\"starting\",\"pid\":" + std::to_string(d) + "}\n");
  out_.text.clear();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Stop({"--timeout", "300ms"}), kExitOK) << err_.text;
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(out_.text, "stopped\n");
  EXPECT_EQ(process_->kills, std::vector<int>{d});
  EXPECT_FALSE(process_->IsAlive(d));
}

TEST_F(ControlCommandsTest, RealEndpointThatObeysStopIsNotKilled) {
  deps_.caller = ClientControlCaller();
  pid_t d = SpawnEndpointDaemon(true);
  std::ofstream(pid_file_) << d;
  EXPECT_EQ(Stop({"--timeout", "5s"}), kExitOK) << err_.text;
  EXPECT_EQ(out_.text, "stopped\n");
  EXPECT_TRUE(process_->kills.empty());
  EXPECT_FALSE(process_->IsAlive(d));
}

TEST_F(ControlCommandsTest, RealEndpointOfAnotherProcessKillsNothing) {
  // The PID file names one live daemon-named process while the endpoint
  // belongs to another: neither is stopped or signalled.
  deps_.caller = ClientControlCaller();
  pid_t endpoint = SpawnEndpointDaemon(false);
  pid_t named = Spawn("orvel-daemon");
  std::ofstream(pid_file_) << named;
  EXPECT_EQ(Stop({"--timeout", "50ms"}), kExitOperationFailed);
  EXPECT_EQ(err_.text, "orvel-daemon stop: control endpoint PID " + std::to_string(endpoint) +
                           " does not match daemon PID " + std::to_string(named) + "\n");
  EXPECT_TRUE(process_->kills.empty());
  EXPECT_TRUE(process_->IsAlive(endpoint));
  EXPECT_TRUE(process_->IsAlive(named));
}

TEST_F(ControlCommandsTest, InvalidPIDFile) {
  std::ofstream(pid_file_) << "garbage";
  EXPECT_EQ(Status({}), kExitOperationFailed);
  EXPECT_EQ(err_.text, "orvel-daemon status: invalid PID file " + pid_file_ + "\n");
}

}  // namespace
}  // namespace orveldaemon::run
