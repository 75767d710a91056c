#include "orvel-daemon/cmd/orvel-daemon/internal/run/daemon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/io.h"
#include "testing/daemon_logs/daemon_logs.h"
#include "testing/fake_gateway_link/fake_gateway_link.h"

namespace orveldaemon::run {
namespace {

using namespace std::chrono_literals;

class Sink final : public base::Writer {
 public:
  base::Error Write(std::string_view p) override {
    std::lock_guard lock(mu);
    data.append(p);
    return {};
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return data;
  }
  std::mutex mu;
  std::string data;
};

class DaemonStartTest : public ::testing::Test {
 protected:
  DaemonStartTest() {
    char tmpl[] = "/tmp/daemon-start-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    env_.home = dir_;
    cfg_.private_code = "pc-1";
    cfg_.pid_file = dir_ + "/daemon.pid";
    cfg_.hardware_device_id = "hw-1";
    cfg_.hardware_device_id_source = "--hardware-did";
    link_->ScriptDials({}, {.kind = fake_gateway_link::DialOutcome::kFailed});
    auto [sig, raise] = base::WithCancel(base::Context::Background());
    raise_signal_ = raise;
    deps_.err = &err_;
    deps_.env = &env_;
    deps_.link = link_;
    // The runner watches from the background context: the test's
    // "signal" is the cancellation of sig.
    deps_.watch_signals = [sig = sig](const base::Context&) {
      auto [ctx, cancel] = base::WithCancel(sig);
      return std::pair<base::Context, std::function<void()>>{ctx, [cancel = cancel] { cancel(); }};
    };
    deps_.detect_shell = [] { return base::Result<shellenv::Shell>(shellenv::Shell{"sh", "/bin/sh"}); };
    deps_.monitor_seams.probe = [](const base::Context&, const shellenv::Shell&, const std::string&, base::Duration)
        -> base::Result<std::vector<std::string>> { return std::vector<std::string>{"PATH=/bin"}; };
    deps_.host_facts = [] { return platform::hostinfo::Facts{"23.1.0", "macOS", "14.2", "mac-1", {}}; };
    deps_.on_undo = [this](const std::string& step) {
      std::lock_guard lock(mu_);
      undo_.push_back(step);
    };
  }
  ~DaemonStartTest() override { std::filesystem::remove_all(dir_); }

  int Run(const SandboxCheckFunc& check = nullptr) {
    return RunConfiguredDaemon(check ? check : [](const base::Context&) { return SandboxCheckResult{true, "test"}; },
                               cfg_, deps_);
  }
  std::vector<std::string> Undone() {
    std::lock_guard lock(mu_);
    return undo_;
  }

  std::string dir_;
  config::MapEnvironment env_;
  config::Config cfg_;
  DaemonDeps deps_;
  Sink err_;
  base::CancelFunc raise_signal_;
  std::shared_ptr<fake_gateway_link::Link> link_ = std::make_shared<fake_gateway_link::Link>();
  daemon_logs::Capture logs_;
  std::mutex mu_;
  std::vector<std::string> undo_;
};

TEST_F(DaemonStartTest, SandboxNotReadyComesBeforeEverything) {
  cfg_.require_sandbox = true;
  cfg_.private_code.clear();  // never looked at
  struct Case {
    std::string detail;
    std::string want;
  };
  for (const Case& c : {Case{"no user namespaces", "orvel-daemon: required sandbox is unavailable: probe_failed\n"
                                                   "orvel-daemon: no user namespaces\n"},
                        Case{"", "orvel-daemon: required sandbox is unavailable: probe_failed\n"}}) {
    err_.data.clear();
    logs_.Clear();
    int status = Run([&](const base::Context&) {
      return SandboxCheckResult{false, "macos-seatbelt", "", "probe_failed", "failed", c.detail};
    });
    EXPECT_EQ(status, kExitSandboxNotReady);
    EXPECT_EQ(err_.Text(), c.want);
    auto line = logs_.With("required sandbox is unavailable");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].fields["errorCode"], "probe_failed");
    EXPECT_TRUE(logs_.With("missing private code").empty());
  }
  EXPECT_FALSE(std::filesystem::exists(cfg_.pid_file));
}

TEST_F(DaemonStartTest, EarlyConfigurationFailures) {
  struct Case {
    const char* name;
    std::function<void(config::Config&)> change;
    std::string msg;
  };
  std::vector<Case> cases = {
      {"no private code", [](config::Config& c) { c.private_code.clear(); }, "missing private code"},
      {"no PID file", [](config::Config& c) { c.pid_file.clear(); }, "PID file is required for local daemon control"},
      {"bad device id", [](config::Config& c) { c.hardware_device_id = " padded "; }, "resolve hardware device id"},
  };
  const config::Config base_cfg = cfg_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_ = base_cfg;
    c.change(cfg_);
    logs_.Clear();
    EXPECT_EQ(Run(), kExitConfigError);
    EXPECT_EQ(logs_.With(c.msg).size(), 1u);
    EXPECT_TRUE(Undone().empty());
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/runtime.json"));
  }
}

// A stop during the initial probe ends the start-up with 0, undoing what
// was built so far.
TEST_F(DaemonStartTest, SignalDuringTheInitialProbe) {
  std::promise<void> probing;
  deps_.monitor_seams.probe = [&probing](const base::Context& ctx, const shellenv::Shell&, const std::string&,
                                         base::Duration) -> base::Result<std::vector<std::string>> {
    probing.set_value();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    base::WaitUntil(ctx, cv, lock, [] { return false; });
    return ctx.Err();
  };
  auto status = std::async(std::launch::async, [&] { return Run(); });
  probing.get_future().wait();
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/runtime.json"));
  raise_signal_();
  EXPECT_EQ(status.get(), kExitOK);
  EXPECT_EQ(Undone(), (std::vector<std::string>{"shell monitor close", "control server shutdown", "PID lock release",
                                                "control server close", "root context cancel"}));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/runtime.json"));
  EXPECT_FALSE(std::filesystem::exists(cfg_.pid_file));
  EXPECT_TRUE(link_->Dials().empty());
}

TEST_F(DaemonStartTest, NormalStopUndoesInTheTableOrder) {
  auto status = std::async(std::launch::async, [&] { return Run(); });
  ASSERT_TRUE(link_->WaitForDials(1));
  auto starting = logs_.WaitFor("orvel-daemon starting");
  ASSERT_TRUE(starting);
  EXPECT_EQ(starting->fields["hasDeviceId"], true);
  EXPECT_EQ(starting->fields["healthIntervalMs"], 10000);
  EXPECT_EQ(link_->Dials()[0].options.private_code, "pc-1");
  auto rt = control::ReadRuntime(dir_ + "/runtime.json");
  ASSERT_TRUE(rt.ok());
  EXPECT_GT(rt->port, 0);
  raise_signal_();
  EXPECT_EQ(status.get(), kExitOK);
  EXPECT_EQ(Undone(), kShutdownOrder);
  EXPECT_EQ(logs_.With("orvel-daemon stopped").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/runtime.json"));
  EXPECT_FALSE(std::filesystem::exists(cfg_.pid_file));
}

// The control endpoint's stop, and a session update reaching the next dial.
TEST_F(DaemonStartTest, ControlEndpointStopsAndUpdatesTheSession) {
  auto status = std::async(std::launch::async, [&] { return Run(); });
  ASSERT_TRUE(link_->WaitForDials(1));
  auto rt = control::ReadRuntime(dir_ + "/runtime.json");
  ASSERT_TRUE(rt.ok());
  control::Client client;
  client.timeout = 30s;
  ASSERT_FALSE(client.Call(base::Context::Background(), rt->port, "daemon.updateSession",
                           {{"token", "pc-2"}, {"accountId", "acc-2"}}, nullptr));
  ASSERT_TRUE(link_->WaitForDials(2));
  EXPECT_EQ(link_->Dials()[1].options.private_code, "pc-2");
  EXPECT_EQ(env_.Get("ORVEL_API_TOKEN"), "");  // the process environment is not written
  ASSERT_FALSE(client.Call(base::Context::Background(), rt->port, "daemon.stop", {{"expectedPid", ::getpid()}}, nullptr));
  EXPECT_EQ(status.get(), kExitOK);
  EXPECT_EQ(logs_.With("local stop requested").size(), 1u);
}

// Without a drive bridge hook the start-up registers the real bridge over
// the desktop runtime files under home; a home it cannot resolve leaves it
// without paths.
TEST_F(DaemonStartTest, RegistersTheDriveBridge) {
  struct Case {
    const char* name;
    base::Error home_error;
    base::json error;
  };
  const Case cases[] = {
      {"home", {},
       {{"code", "DRIVE_UNAVAILABLE"}, {"message", "Orvel Drive Core unavailable"}, {"retriable", true}}},
      {"no home", base::NewError("no passwd entry"),
       {{"code", "INTERNAL"}, {"message", "Orvel Drive Core runtime path unavailable"}, {"retriable", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    auto link = std::make_shared<fake_gateway_link::Link>();
    deps_.link = link;
    env_.home_error = c.home_error;
    auto status = std::async(std::launch::async, [&] { return Run(); });
    auto conn = link->WaitForConn(1);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->WaitForMethod("daemon/hello", 1));
    conn->Push({{"jsonrpc", "2.0"},
                {"id", "d-1"},
                {"method", "drive/getvolumesyncstatus"},
                {"params", {{"volumeId", "12"}, {"targetDeviceId", "hw-1"}}}});
    auto answer = conn->WaitForID("d-1");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->message["result"], (base::json{{"ok", false}, {"error", c.error}}));
    EXPECT_EQ(logs_.With("resolve Drive Core runtime path").size(), c.home_error ? 1u : 0u);
    raise_signal_();
    EXPECT_EQ(status.get(), kExitOK);
    auto [sig, raise] = base::WithCancel(base::Context::Background());
    raise_signal_ = raise;
    deps_.watch_signals = [sig = sig](const base::Context&) {
      auto [ctx, cancel] = base::WithCancel(sig);
      return std::pair<base::Context, std::function<void()>>{ctx, [cancel = cancel] { cancel(); }};
    };
  }
}

TEST_F(DaemonStartTest, AFailingServiceStopsTheStartUp) {
  const base::Error boom = base::NewError("boom");
  struct Case {
    const char* msg;
    std::function<void(ServiceBuilders&)> script;
    size_t undone;  // undo steps that ran
  };
  auto standin = [](StandInScript s) { return std::make_shared<StandInService>("x", s); };
  std::vector<Case> cases = {
      {"register local operations", [&](ServiceBuilders& b) { b.register_operations = [&](auto&) { return boom; }; },
       5},
      {"register Drive sync status operation",
       [&](ServiceBuilders& b) { b.register_drive_bridge = [&](auto&) { return boom; }; }, 5},
      {"initialize plugin process quota", [&](ServiceBuilders& b) { b.new_quota = [&] { return boom; }; }, 5},
      {"initialize MCP stdio stream handlers",
       [&](ServiceBuilders& b) {
         b.new_streams = [&](const ServiceInputs&) { return base::Result<std::shared_ptr<StreamService>>(boom); };
       },
       5},
      {"register MCP stdio stream handlers",
       [&](ServiceBuilders& b) {
         b.new_streams = [&](const ServiceInputs&) {
           return base::Result<std::shared_ptr<StreamService>>(standin({.register_methods = boom}));
         };
       },
       6},
      {"initialize reverse tunnel service",
       [&](ServiceBuilders& b) {
         b.new_tunnels = [&](const ServiceInputs&) { return base::Result<std::shared_ptr<TunnelService>>(boom); };
       },
       6},
      {"register reverse tunnel handlers",
       [&](ServiceBuilders& b) {
         b.new_tunnels = [&](const ServiceInputs&) {
           return base::Result<std::shared_ptr<TunnelService>>(standin({.register_methods = boom}));
         };
       },
       8},
      {"initialize MCP request handlers",
       [&](ServiceBuilders& b) {
         b.new_requests = [&](const ServiceInputs&) { return base::Result<std::shared_ptr<RequestService>>(boom); };
       },
       8},
      {"register MCP request handlers",
       [&](ServiceBuilders& b) {
         b.new_requests = [&](const ServiceInputs&) {
           return base::Result<std::shared_ptr<RequestService>>(standin({.register_methods = boom}));
         };
       },
       9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    deps_.services = {};
    c.script(deps_.services);
    logs_.Clear();
    {
      std::lock_guard lock(mu_);
      undo_.clear();
    }
    EXPECT_EQ(Run(), kExitConfigError);
    auto line = logs_.With(c.msg);
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].level, "error");
    EXPECT_EQ(line[0].fields["err"], "boom");
    auto undone = Undone();
    EXPECT_EQ(undone.size(), c.undone);
    // Whatever ran, ran in the table's order.
    EXPECT_TRUE(std::equal(undone.rbegin(), undone.rend(), kShutdownOrder.rbegin()));
    EXPECT_TRUE(link_->Dials().empty());
    EXPECT_FALSE(std::filesystem::exists(cfg_.pid_file));
  }
}

// A service whose close hangs holds the shutdown only for its deadline,
// and the later steps still run.
TEST_F(DaemonStartTest, HangingCloseEndsAtItsDeadline) {
  base::FakeClock clock;
  deps_.clock = &clock;
  deps_.monitor_seams.wait = [](const base::Context& ctx, base::Duration, base::WakeSignal&) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    base::WaitUntil(ctx, cv, lock, [] { return false; });
    return shellenv::Monitor::WaitResult::kCanceled;
  };
  deps_.services.new_requests = [](const ServiceInputs&) {
    return base::Result<std::shared_ptr<RequestService>>(
        std::make_shared<StandInService>("requests", StandInScript{.hang_close = true}));
  };
  auto status = std::async(std::launch::async, [&] { return Run(); });
  ASSERT_TRUE(link_->WaitForDials(1));
  ASSERT_TRUE(logs_.WaitFor("velmora connect failed"));
  raise_signal_();
  // The loop has returned; the request service's close waits for its 10 s.
  while (Undone().empty()) std::this_thread::yield();
  clock.WaitForTimers(1);
  clock.Advance(10s);
  EXPECT_EQ(status.get(), kExitOK);
  auto warn = logs_.With("close MCP requests");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].fields["err"], "context deadline exceeded");
  EXPECT_EQ(Undone(), kShutdownOrder);
}

TEST(PluginFilesystemModeTest, OnlyAllowedManagedReleasesGetFullAccess) {
  auto mode = NewPluginFilesystemMode("/Users/u/", {"acme"});
  EXPECT_EQ(mode("/Users/u/Orvel/.Plugins/acme/releases/1.0.0"), 2);
  EXPECT_EQ(mode("/Users/u/Orvel/.Plugins/other/releases/1.0.0"), 1);
  EXPECT_EQ(mode("/tmp/acme"), 1);
  EXPECT_EQ(NewPluginFilesystemMode("relative/home", {"acme"})("relative/home/Orvel/.Plugins/acme/releases/1"), 1);
  EXPECT_EQ(NewPluginFilesystemMode("/Users/u", {})("/Users/u/Orvel/.Plugins/acme/releases/1.0.0"), 1);
}

TEST(DaemonInvocationTest, ShortCommandsKeepTheirSignals) {
  EXPECT_TRUE(IsDaemonInvocation({"orvel-daemon"}));
  EXPECT_TRUE(IsDaemonInvocation({"orvel-daemon", "--port", "0"}));
  for (const char* cmd : {"-v", "--version", "version", "status", "stop", "service"}) {
    EXPECT_FALSE(IsDaemonInvocation({"orvel-daemon", cmd})) << cmd;
  }
}

}  // namespace
}  // namespace orveldaemon::run
