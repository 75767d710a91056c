#include "orvel-daemon/cmd/orvel-daemon/internal/run/daemon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/io.h"
#include "orvel-daemon/internal/plugin/spec/spec.h"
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
    cfg_.tunnel_http_base = "https://tunnel.test";  // as the configuration defaults it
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

// The default reverse tunnels are built from the configured tunnel origin,
// which must be https.
TEST_F(DaemonStartTest, ReverseTunnelsNeedAnHTTPSOrigin) {
  cfg_.tunnel_http_base = "http://tunnel.test";
  EXPECT_EQ(Run(), kExitConfigError);
  auto line = logs_.With("initialize reverse tunnel service");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].fields["err"], "daemon tunnel: tunnel base URL must be https, got scheme \"http\"");
  EXPECT_FALSE(std::filesystem::exists(cfg_.pid_file));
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

// The real MCP services in the daemon: a tool call over the fake gateway
// link reaches a pooled plugin server; a dropped link detaches its
// generation, cancelling the call it left behind, within the limit; the
// shutdown closes everything in order.
TEST_F(DaemonStartTest, MCPRequestsRunOnTheRealServices) {
  const std::string root = dir_ + "/Orvel/.Plugins/fx/releases/1.0";
  std::filesystem::create_directories(root + "/bin");
  std::ofstream(root + "/plugin.json") << R"({"$schema":")" << plugin::spec::ManifestSchemaURL()
                                       << R"(","name":"fx","version":"1.0"})";
  std::ofstream(root + "/mcp.json")
      << R"({"$schema":")" << plugin::spec::MCPSchemaURL()
      << R"(","mcpServers":{"ok":{"type":"stdio","command":"./bin/srv.py","args":["${PLUGIN_DATA}",""]},)"
      << R"("silent":{"type":"stdio","command":"./bin/srv.py","args":["${PLUGIN_DATA}","silent"]}}})";
  std::filesystem::copy_file(STDIO_SERVER_SCRIPT, root + "/bin/srv.py");
  ::chmod((root + "/bin/srv.py").c_str(), 0755);
  deps_.monitor_seams.probe = [](const base::Context&, const shellenv::Shell&, const std::string&, base::Duration)
      -> base::Result<std::vector<std::string>> { return std::vector<std::string>{"PATH=" + std::string(::getenv("PATH"))}; };
  auto link = std::make_shared<fake_gateway_link::Link>();
  deps_.link = link;
  auto status = std::async(std::launch::async, [&] { return Run(); });
  // A failed assertion returns early: stop the daemon then too, or the
  // future's destructor waits for it for good.
  struct StopOnExit {
    base::CancelFunc& stop;
    ~StopOnExit() { stop(); }
  } stop_on_exit{raise_signal_};
  auto call = [&](const std::string& id, const std::string& server) {
    return base::json{{"jsonrpc", "2.0"},
                      {"id", id},
                      {"method", "mcp/call_tool"},
                      {"params",
                       {{"targetDeviceId", "hw-1"},
                        {"name", "echo"},
                        {"timeoutSeconds", 120},
                        {"plugin", {{"pluginRoot", root}, {"pluginData", dir_ + "/data-" + server}, {"serverName", server}}}}}};
  };
  auto conn = link->WaitForConn(1);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->WaitForMethod("daemon/hello", 1));
  conn->Push(call("c-1", "ok"));
  auto answer = conn->WaitForID("c-1");
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->message.contains("result")) << answer->message.dump();
  EXPECT_EQ(answer->message["result"]["created"], true);

  // A call the server never answers, then the link goes.
  conn->Push(call("c-2", "silent"));
  ASSERT_TRUE(logs_.WaitFor("MCP request completed", 1));
  for (int i = 0; i < 60000 && !std::filesystem::exists(dir_ + "/data-silent/lines.log"); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  std::string line;
  for (int i = 0; i < 60000 && line.find("tools/call") == std::string::npos; ++i) {
    std::ifstream in(dir_ + "/data-silent/lines.log");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    line = all;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_NE(line.find("tools/call"), std::string::npos);
  conn->Drop("peer went away");
  auto second = link->WaitForConn(2);
  ASSERT_TRUE(second);
  auto cancelled = logs_.WaitFor("MCP request completed", 2);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->fields["method"], "mcp/call_tool");
  EXPECT_NE(cancelled->fields["outcome"], "ok");
  ASSERT_TRUE(second->WaitForMethod("daemon/hello", 1));
  second->Push(call("c-3", "ok"));
  auto again = second->WaitForID("c-3");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->message["result"]["created"], false) << again->message.dump();

  raise_signal_();
  EXPECT_EQ(status.get(), kExitOK);
  EXPECT_EQ(Undone(), kShutdownOrder);
  // (The pool's close reports the cleanup of the server it killed for the
  // abandoned call, so "close MCP requests" may warn.)
  for (const char* warn : {"detach MCP request generation", "detach MCP stream generation", "close MCP stdio streams"}) {
    auto lines = logs_.With(warn);
    EXPECT_TRUE(lines.empty()) << warn << " " << (lines.empty() ? "" : lines[0].fields.dump());
  }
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
