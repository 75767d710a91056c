#include "orvel-daemon/cmd/orvel-daemon/internal/run/session.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/clock.h"
#include "orvel-daemon/internal/daemonprotocol/hello.h"
#include "testing/daemon_logs/daemon_logs.h"
#include "testing/fake_gateway_link/fake_gateway_link.h"

namespace orveldaemon::run {
namespace {

using base::Duration;
using fake_gateway_link::DialOutcome;
using fake_gateway_link::HelloAnswer;
using namespace std::chrono_literals;

class Journal {
 public:
  std::function<void(const std::string&)> Recorder() {
    return [this](const std::string& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool WaitFor(const std::string& e, size_t n = 1) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return std::count(events_.begin(), events_.end(), e) >= long(n); });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> events_;
};

class SessionLoopTest : public ::testing::Test {
 protected:
  SessionLoopTest() {
    cfg_.hardware_device_id = "hw-1";
    cfg_.tunnel_channel_types = kTunnelChannelTypes;
    link_->OnEvent(journal_.Recorder());
  }
  ~SessionLoopTest() override { Stop(); }

  void Start(StandInScript streams = {}, StandInScript requests = {}, StandInScript tunnels = {}) {
    streams.record = requests.record = tunnels.record = journal_.Recorder();
    deps_.link = link_;
    deps_.dispatcher = std::make_shared<dispatch::Dispatcher>();
    deps_.streams = std::make_shared<StandInService>("streams", streams);
    deps_.requests = std::make_shared<StandInService>("requests", requests);
    deps_.tunnels = std::make_shared<StandInService>("tunnels", tunnels, kTunnelChannelTypes);
    deps_.state = std::make_shared<control::State>(42);
    deps_.credential_signal = std::make_shared<base::WakeSignal>();
    deps_.credentials = std::make_shared<CredentialStore>(CredentialStore::Values{"tok-0", "acc-0"});
    deps_.clock = &clock_;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    loop_ = std::thread([this, ctx = ctx] { RunLoop(ctx, deps_, cfg_); });
  }
  void Stop() {
    if (cancel_.fn) cancel_();
    if (loop_.joinable()) loop_.join();
  }

  // The loop is waiting exactly d on the clock: still waiting 1 ms before,
  // done after it.
  void ExpectWait(Duration d) {
    clock_.WaitForTimers(1);
    clock_.Advance(d - 1ms);
    ASSERT_EQ(clock_.PendingTimers(), 1u) << "the wait ended before " << d.count() << " ns";
    clock_.Advance(1ms);
  }
  // The n-th connection with its hello answered and the first health sent.
  std::shared_ptr<fake_gateway_link::Conn> Connected(size_t n) {
    auto conn = link_->WaitForConn(n);
    EXPECT_TRUE(conn);
    if (conn) {
      EXPECT_TRUE(conn->WaitForMethod("daemon/health", 1));
    }
    return conn;
  }
  std::string Status() { return deps_.state->GetSnapshot().status; }
  Duration DialGap(size_t i) {
    auto dials = link_->Dials();
    return dials.at(i).at - dials.at(i - 1).at;
  }

  base::FakeClock clock_;
  std::shared_ptr<fake_gateway_link::Link> link_ = std::make_shared<fake_gateway_link::Link>(&clock_);
  daemon_logs::Capture logs_;
  Journal journal_;
  config::Config cfg_;
  SessionDeps deps_;
  base::CancelFunc cancel_;
  std::thread loop_;
};

TEST_F(SessionLoopTest, UnreachableGatewayBacksOffWithoutSpread) {
  link_->ScriptDials({}, {.kind = DialOutcome::kFailed});
  Start();
  const std::vector<Duration> waits = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (size_t i = 0; i < waits.size(); ++i) {
    ASSERT_TRUE(link_->WaitForDials(i + 1));
    ASSERT_TRUE(logs_.WaitFor("velmora connect failed", i + 1));
    ASSERT_NO_FATAL_FAILURE(ExpectWait(waits[i]));
  }
  ASSERT_TRUE(link_->WaitForDials(waits.size() + 1));
  auto lines = logs_.With("velmora connect failed");
  for (size_t i = 0; i < waits.size(); ++i) {
    EXPECT_EQ(DialGap(i + 1), waits[i]);
    EXPECT_EQ(lines[i].level, "warn");
    EXPECT_EQ(lines[i].fields["backoffMs"], std::chrono::duration_cast<std::chrono::milliseconds>(waits[i]).count());
    EXPECT_EQ(lines[i].fields["err"], "dial tcp: connection refused");
  }
  EXPECT_EQ(Status(), "starting");
  // Each attempt presents the credential of that moment.
  EXPECT_EQ(link_->Dials()[0].options.private_code, "tok-0");
}

// A connection that lasted 30 s resets the backoff; a shorter one does not.
TEST_F(SessionLoopTest, StableConnectionResetsBackoff) {
  link_->ScriptDials({{.kind = DialOutcome::kFailed}, {.kind = DialOutcome::kFailed}, {}, {}},
                     {.kind = DialOutcome::kFailed});
  Start();
  ASSERT_TRUE(logs_.WaitFor("velmora connect failed", 1));
  ExpectWait(1s);
  ASSERT_TRUE(logs_.WaitFor("velmora connect failed", 2));
  ExpectWait(2s);
  auto up45 = Connected(1);
  ASSERT_TRUE(up45);
  EXPECT_EQ(Status(), "running");
  clock_.WaitForTimers(1);
  clock_.Advance(45s);
  up45->Drop("peer closed");
  ASSERT_TRUE(logs_.WaitFor("velmora reconnecting", 1));
  EXPECT_EQ(logs_.With("velmora reconnecting")[0].fields["reason"], "peer closed");
  EXPECT_EQ(logs_.With("velmora reconnecting")[0].fields["backoffMs"], 1000);
  EXPECT_EQ(Status(), "starting");
  ExpectWait(1s);
  auto up10 = Connected(2);
  ASSERT_TRUE(up10);
  clock_.WaitForTimers(1);
  clock_.Advance(10s);
  up10->Drop("peer closed");
  ASSERT_TRUE(logs_.WaitFor("velmora reconnecting", 2));
  ExpectWait(2s);
  ASSERT_TRUE(logs_.WaitFor("velmora connect failed", 3));
  ExpectWait(4s);
  ASSERT_TRUE(link_->WaitForDials(6));
}

TEST_F(SessionLoopTest, RefusedCredentialWaitsUntilANewOneArrives) {
  for (int status : {401, 403}) {
    SCOPED_TRACE(status);
    link_->ScriptDials({{.kind = DialOutcome::kRefused, .status = status}}, {.kind = DialOutcome::kFailed});
    Start();
    ASSERT_TRUE(logs_.WaitFor("velmora authentication failed"));
    EXPECT_EQ(Status(), "stopped");
    clock_.WaitForTimers(1);
    clock_.Advance(299s);
    ASSERT_EQ(clock_.PendingTimers(), 1u);
    auto update = NewSessionUpdater(deps_.credentials, nullptr, [s = deps_.credential_signal] { s->Notify(); });
    ASSERT_FALSE(update({.token = "tok-new"}));
    ASSERT_TRUE(link_->WaitForDials(2));
    EXPECT_EQ(DialGap(1), 299s);
    EXPECT_EQ(link_->Dials()[1].options.private_code, "tok-new");
    // The backoff starts over after a new credential.
    ASSERT_TRUE(logs_.WaitFor("velmora connect failed"));
    EXPECT_EQ(logs_.With("velmora connect failed")[0].fields["backoffMs"], 1000);
    Stop();
    logs_.Clear();
    link_ = std::make_shared<fake_gateway_link::Link>(&clock_);
  }
}

TEST_F(SessionLoopTest, RefusedCredentialRetriesAfterFiveMinutes) {
  link_->ScriptDials({{.kind = DialOutcome::kRefused}}, {.kind = DialOutcome::kFailed});
  Start();
  ASSERT_TRUE(logs_.WaitFor("velmora authentication failed"));
  ExpectWait(300s);
  ASSERT_TRUE(link_->WaitForDials(2));
}

struct HelloCase {
  const char* name;
  HelloAnswer answer;
  Duration wait;
  std::string status;
  bool rejected_line;  // "gateway rejected daemon/hello; delaying reconnect"
  std::string reason;
};

class HelloRejectionTest : public SessionLoopTest, public ::testing::WithParamInterface<HelloCase> {};

TEST_P(HelloRejectionTest, ChoosesTheWait) {
  const HelloCase& c = GetParam();
  cfg_.hello_timeout = 200ms;  // for the unanswered hello only
  link_->ScriptHellos({c.answer}, {.kind = HelloAnswer::kNone});
  link_->ScriptDials({{}}, {.kind = DialOutcome::kFailed});
  Start();
  auto conn = link_->WaitForConn(1);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->WaitClosed());
  EXPECT_EQ(conn->CloseReason(), c.reason);
  const char* wait_line = c.rejected_line ? "gateway rejected daemon/hello; delaying reconnect" : "velmora reconnecting";
  auto line = logs_.WaitFor(wait_line);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->fields["reason"], c.reason);
  if (c.rejected_line) {
    EXPECT_EQ(line->level, "error");
    EXPECT_EQ(line->fields["delayMs"], std::chrono::duration_cast<std::chrono::milliseconds>(c.wait).count());
    EXPECT_EQ(line->fields["hint"], "this daemon build may be incompatible with the gateway and need an upgrade");
  }
  auto failed = logs_.WaitFor("hello failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->fields["terminal"], c.status == "stopped");
  EXPECT_EQ(Status(), c.status);
  ExpectWait(c.wait);
  ASSERT_TRUE(link_->WaitForDials(2));
  EXPECT_TRUE(conn->WithMethod("daemon/health").empty());
}

base::json TryLater(std::optional<int64_t> retry_ms) {
  base::json d = {{"reason", "HELLO_TRY_LATER"}};
  if (retry_ms) d["retryAfterMs"] = *retry_ms;
  return d;
}

base::json NoLimits() {
  base::json r = fake_gateway_link::DefaultHelloResult();
  r.erase("transportCapabilities");
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HelloRejectionTest,
    ::testing::Values(
        HelloCase{"try_later_500ms", {.kind = HelloAnswer::kError, .data = TryLater(500)}, 1s, "starting", true,
                  "hello rejected"},
        HelloCase{"try_later_two_hours", {.kind = HelloAnswer::kError, .data = TryLater(2 * 3600 * 1000)}, 1800s,
                  "starting", true, "hello rejected"},
        HelloCase{"try_later_without_delay", {.kind = HelloAnswer::kError, .data = TryLater(std::nullopt)}, 1s,
                  "starting", false, "hello rejected"},
        HelloCase{"other_reason", {.kind = HelloAnswer::kError, .data = base::json{{"reason", "DAEMON_TOO_OLD"}}},
                  300s, "stopped", true, "hello rejected"},
        HelloCase{"other_reason_with_retry",
                  {.kind = HelloAnswer::kError, .data = base::json{{"reason", "X"}, {"retryAfterMs", 20000}}}, 20s,
                  "stopped", true, "hello rejected"},
        HelloCase{"error_without_data", {.kind = HelloAnswer::kError}, 300s, "stopped", true, "hello rejected"},
        HelloCase{"no_receive_limits", {.kind = HelloAnswer::kResult, .result = NoLimits()}, 1s, "starting", false,
                  "hello failed"},
        HelloCase{"unanswered", {.kind = HelloAnswer::kNone}, 1s, "starting", false, "hello failed"}),
    [](const auto& info) { return std::string(info.param.name); });

struct HealthCase {
  const char* name;
  int64_t suggested_ms;
  bool explicit_flag;
  Duration want;
};

TEST_F(SessionLoopTest, HealthIntervalFromTheGateway) {
  const std::vector<HealthCase> cases = {
      {"1000 ms is raised to 5 s", 1000, false, 5s},
      {"600000 ms is lowered to 120 s", 600000, false, 120s},
      {"none keeps the configured 10 s", 0, false, 10s},
      {"30000 ms as suggested", 30000, false, 30s},
      {"an explicit flag wins", 30000, true, 10s},
  };
  for (const HealthCase& c : cases) {
    SCOPED_TRACE(c.name);
    link_ = std::make_shared<fake_gateway_link::Link>(&clock_);
    logs_.Clear();
    cfg_.health_interval_explicit = c.explicit_flag;
    link_->ScriptHellos({{.result = fake_gateway_link::DefaultHelloResult(c.suggested_ms)}});
    Start();
    auto conn = Connected(1);
    ASSERT_TRUE(conn);
    auto ack = logs_.WaitFor("hello acknowledged");
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->fields["healthMs"], std::chrono::duration_cast<std::chrono::milliseconds>(c.want).count());
    EXPECT_EQ(ack->fields["protocolVersion"], 2);
    EXPECT_EQ(ack->fields["gatewayVersion"], "fake-gw-1");
    EXPECT_FALSE(ack->fields.contains("clockSkewMs"));
    // The ticker runs at that interval: one health per period.
    clock_.WaitForTimers(1);
    clock_.Advance(c.want - 1ms);
    clock_.Advance(1ms);
    auto second = conn->WaitForMethod("daemon/health", 2);
    ASSERT_TRUE(second) << "pending " << clock_.PendingTimers() << " sends " << conn->Sends();
    EXPECT_EQ(second->message["params"]["uptimeMs"],
              std::chrono::duration_cast<std::chrono::milliseconds>(c.want).count());
    EXPECT_EQ(second->message["params"]["hardwareDeviceId"], "hw-1");
    EXPECT_FALSE(second->message.contains("id"));
    Stop();
  }
}

TEST_F(SessionLoopTest, ThreeFailedHealthSendsForceAReconnect) {
  // Sends of a connection: 1 the hello, 2 the first health, then one per tick.
  link_->FailSends({4, 5, 6});
  link_->ScriptDials({{}}, {.kind = DialOutcome::kFailed});
  Start();
  auto conn = Connected(1);
  ASSERT_TRUE(conn);
  for (size_t sends = 3; sends <= 6; ++sends) {
    clock_.WaitForTimers(1);
    clock_.Advance(10s);
    ASSERT_TRUE(conn->WaitForSends(sends));
  }
  ASSERT_TRUE(conn->WaitClosed());
  EXPECT_EQ(conn->CloseReason(), "health send failures");
  auto forced = logs_.WaitFor("forcing reconnect after health failures");
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->fields["failures"], 3);
  EXPECT_EQ(logs_.With("health send failed").size(), 3u);
  auto again = logs_.WaitFor("velmora reconnecting");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fields["reason"], "health send failures");
}

TEST_F(SessionLoopTest, ASuccessfulHealthSendResetsTheFailureCount) {
  link_->FailSends({4, 5, 7, 8, 10, 11});
  Start();
  auto conn = Connected(1);
  ASSERT_TRUE(conn);
  for (size_t sends = 3; sends <= 12; ++sends) {
    clock_.WaitForTimers(1);
    clock_.Advance(10s);
    ASSERT_TRUE(conn->WaitForSends(sends));
  }
  EXPECT_EQ(conn->WithMethod("daemon/health").size(), 5u);  // sends 2, 3, 6, 9 and 12
  EXPECT_TRUE(logs_.With("forcing reconnect after health failures").empty());
  EXPECT_EQ(conn->CloseReason(), "");
  auto failures = logs_.With("health send failed");
  ASSERT_EQ(failures.size(), 6u);
  EXPECT_EQ(failures.back().fields["failures"], 2);
}

TEST_F(SessionLoopTest, ClockSkewAboveAMinuteIsAWarning) {
  const int64_t now_ms = base::UnixMillis(clock_.Now());
  link_->ScriptHellos({{.result = fake_gateway_link::DefaultHelloResult(0, now_ms - 61000)}});
  Start();
  ASSERT_TRUE(Connected(1));
  auto line = logs_.WaitFor("daemon clock differs from gateway clock");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, "warn");
  EXPECT_EQ(line->fields["clockSkewMs"], 61000);
  EXPECT_TRUE(logs_.With("hello acknowledged").empty());
}

TEST_F(SessionLoopTest, HelloParameters) {
  daemonprotocol::SystemInfo info;
  info.schema_version = 1;
  info.hostname = "mac-1";
  cfg_.system_info = std::make_shared<daemonprotocol::SystemInfo>(info);
  Start();
  auto conn = Connected(1);
  ASSERT_TRUE(conn);
  auto hello = conn->WaitForMethod("daemon/hello", 1);
  ASSERT_TRUE(hello);
  const base::json& p = hello->message["params"];
  EXPECT_EQ(p["protocolVersion"], 2);
  EXPECT_EQ(p["version"], "v0.0.21");
  EXPECT_EQ(p["hardwareDeviceId"], "hw-1");
  EXPECT_EQ(p["platform"], "darwin");
  EXPECT_EQ(p["arch"], "amd64");
  EXPECT_EQ(p["transportCapabilities"]["messageChannelReceiveLimits"],
            (base::json{{"maxEncodedFragmentBytes", 1048513},
                        {"maxFragmentDataBytes", 524288},
                        {"maxFragmentCount", 32},
                        {"maxMessageBytes", 16777216}}));
  EXPECT_EQ(p["applicationCapabilities"]["daemonTunnel"],
            (base::json{{"version", 1}, {"channelTypes", {"daemon.socket.tcp", "daemon.socket.unix"}}}));
  EXPECT_FALSE(p["applicationCapabilities"].contains("mcpRequestPool"));
  EXPECT_EQ(p["systemInfo"]["hostname"], "mac-1");
  EXPECT_EQ(logs_.With("velmora connected")[0].fields["deviceId"], "gw-device-1");
  // A gateway request for a method nobody registered.
  conn->Push({{"jsonrpc", "2.0"}, {"id", "r-1"}, {"method", "fs/readfile"}, {"params", base::json::object()}});
  auto answer = conn->WaitForID("r-1");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->message["error"]["code"], -32601);
}

// Every end of a connection: request, tunnel and stream detach in this
// order, then the generation is closed.
TEST_F(SessionLoopTest, EndOfConnectionUndoOrder) {
  Start();
  auto conn = Connected(1);
  ASSERT_TRUE(conn);
  EXPECT_EQ(journal_.Events(), (std::vector<std::string>{"streams attach", "requests attach"}));
  journal_.Clear();
  conn->Drop("peer closed");
  ASSERT_TRUE(logs_.WaitFor("velmora reconnecting"));
  EXPECT_EQ(journal_.Events(), (std::vector<std::string>{"generation close", "requests detach", "tunnels detach",
                                                         "streams detach", "generation close"}));
  EXPECT_TRUE(std::static_pointer_cast<StandInService>(deps_.streams)->Attached().empty());
  EXPECT_TRUE(std::static_pointer_cast<StandInService>(deps_.requests)->Attached().empty());

  // Shutdown while connected: "daemon shutdown" to the link, the same undo.
  ExpectWait(1s);
  auto second = Connected(2);
  ASSERT_TRUE(second);
  journal_.Clear();
  Stop();
  EXPECT_EQ(second->CloseReason(), "daemon shutdown");
  EXPECT_EQ(journal_.Events(), (std::vector<std::string>{"generation close", "requests detach", "tunnels detach",
                                                         "streams detach", "generation close"}));
  EXPECT_EQ(link_->Live(), 0u);
}

// A service that never finishes its detach holds the end of the
// connection only for its own deadline.
TEST_F(SessionLoopTest, HangingDetachesEndAtTheirDeadlines) {
  for (const char* hanging : {"requests", "tunnels", "streams"}) {
    SCOPED_TRACE(hanging);
    journal_.Clear();
    logs_.Clear();
    link_ = std::make_shared<fake_gateway_link::Link>(&clock_);
    link_->OnEvent(journal_.Recorder());
    StandInScript hang{.hang_detach = true};
    std::string name = hanging;
    Start(name == "streams" ? hang : StandInScript{}, name == "requests" ? hang : StandInScript{},
          name == "tunnels" ? hang : StandInScript{});
    auto conn = Connected(1);
    ASSERT_TRUE(conn);
    conn->Drop("peer closed");
    ASSERT_TRUE(journal_.WaitFor(name + " detach"));
    ExpectWait(10s);
    ASSERT_TRUE(logs_.WaitFor("velmora reconnecting"));
    const char* warn = name == "streams"    ? "detach MCP stream generation"
                       : name == "requests" ? "detach MCP request generation"
                                            : "detach reverse tunnel generation";
    auto line = logs_.With(warn);
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].fields["err"], "context deadline exceeded");
    EXPECT_EQ(journal_.Events().back(), "generation close");
    Stop();
  }
}

TEST_F(SessionLoopTest, FailedAttachesEndTheConnection) {
  struct Case {
    bool streams;
    std::string reason;
  };
  for (const Case& c : {Case{true, "MCP stream generation initialization failed"},
                        Case{false, "MCP request generation initialization failed"}}) {
    SCOPED_TRACE(c.reason);
    logs_.Clear();
    link_ = std::make_shared<fake_gateway_link::Link>(&clock_);
    StandInScript fail{.attach = base::NewError("no room")};
    Start(c.streams ? fail : StandInScript{}, c.streams ? StandInScript{} : fail);
    auto conn = link_->WaitForConn(1);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->WaitClosed());
    EXPECT_EQ(conn->CloseReason(), c.reason);
    auto line = logs_.WaitFor("velmora reconnecting");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->fields["reason"], c.reason);
    Stop();
    EXPECT_EQ(link_->Live(), 0u);
  }
}

TEST_F(SessionLoopTest, InvalidLimitsEndTheLoopAtOnce) {
  cfg_.message_channel_limits.max_fragment_count = 0;
  Start();
  loop_.join();
  auto line = logs_.With("invalid transport deps");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].level, "error");
  EXPECT_TRUE(link_->Dials().empty());
}

// A credential arriving while connected: the wait after the next
// disconnect returns at once, once.
TEST_F(SessionLoopTest, UpdateWhileConnectedSkipsTheNextWaitOnce) {
  link_->ScriptDials({{}, {}}, {.kind = DialOutcome::kFailed});
  Start();
  auto conn = Connected(1);
  ASSERT_TRUE(conn);
  auto update = NewSessionUpdater(deps_.credentials, nullptr, [s = deps_.credential_signal] { s->Notify(); });
  ASSERT_FALSE(update({.token = "t-1"}));
  ASSERT_FALSE(update({.account_id = "a-1"}));
  conn->Drop("peer closed");
  auto second = Connected(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(link_->Dials()[1].options.private_code, "t-1");
  second->Drop("peer closed");
  ASSERT_TRUE(logs_.WaitFor("velmora reconnecting", 2));
  ExpectWait(1s);
  ASSERT_TRUE(link_->WaitForDials(3));
}

size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// The names of this process's threads, for a failure message.
std::string ThreadNames() {
  std::string out;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      out += name + " ";
    }
    ::closedir(d);
  }
  return out;
}

// Connect and drop a thousand times: threads and descriptors come back to
// where they were.
TEST_F(SessionLoopTest, ThousandCyclesLeaveNothingBehind) {
  Start();
  auto cycle = [&](size_t n) {
    auto conn = Connected(n);
    ASSERT_TRUE(conn);
    deps_.credential_signal->Notify();  // the next wait returns at once
    conn->Drop("peer closed");
  };
  for (size_t i = 1; i <= 10; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i));
  ASSERT_TRUE(link_->WaitForConn(11));
  // The real clock's timer thread starts on its first timer, which a slow
  // cycle may set: start it before counting.
  base::SystemClock().AfterFunc(base::Duration::zero(), [] {})->Stop();
  // One helper thread of the process may start lazily during the cycles
  // (seen once in three loaded runs, unnamed); a leak per cycle would show
  // as hundreds.
  const size_t threads = CountEntries("/proc/self/task") + 1;
  const size_t fds = CountEntries("/proc/self/fd");
  for (size_t i = 11; i <= 1010; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i));
  ASSERT_TRUE(link_->WaitForConn(1011));
  ASSERT_TRUE(link_->WaitForConn(1011)->WaitForMethod("daemon/health", 1));
  // Finished tasks leave their threads to the pool a moment later.
  for (int i = 0; i < 600 && CountEntries("/proc/self/task") > threads; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_LE(CountEntries("/proc/self/task"), threads) << ThreadNames();
  EXPECT_LE(CountEntries("/proc/self/fd"), fds);
  Stop();
  EXPECT_EQ(link_->Live(), 0u);
}

TEST(SessionHelpersTest, ClassifyHelloFailure) {
  auto remote = [](std::optional<jsonrpc::Value> data) {
    return base::Wrap(base::MakeError<dispatch::RemoteError>(-32000, "no", std::move(data)), "daemon/hello");
  };
  auto obj = [](std::string reason, std::optional<int64_t> ms) {
    jsonrpc::Value::Object o{{"reason", jsonrpc::Value::String(std::move(reason))}};
    if (ms) o["retryAfterMs"] = jsonrpc::Value::Int(*ms);
    return jsonrpc::Value::MakeObject(std::move(o));
  };
  struct Case {
    base::Error err;
    HelloFailure want;
  };
  std::vector<Case> cases = {
      {remote(obj("HELLO_TRY_LATER", 500)), {"hello rejected", false, 1s}},
      {remote(obj("HELLO_TRY_LATER", 7'200'000)), {"hello rejected", false, 1800s}},
      {remote(obj("HELLO_TRY_LATER", std::nullopt)), {"hello rejected", false, 0s}},
      {remote(obj("hello_try_later", std::nullopt)), {"hello rejected", true, 0s}},
      {remote(obj("GONE", -5)), {"hello rejected", true, 0s}},
      {remote(jsonrpc::Value::String("not an object")), {"hello rejected", true, 0s}},
      {remote(std::nullopt), {"hello rejected", true, 0s}},
      {base::NewError("daemon request timeout: daemon/hello"), {"hello failed", false, 0s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.text());
    HelloFailure got = ClassifyHelloFailure(c.err);
    EXPECT_EQ(got.close_reason, c.want.close_reason);
    EXPECT_EQ(got.terminal, c.want.terminal);
    EXPECT_EQ(got.retry_after, c.want.retry_after);
  }
  EXPECT_EQ((HelloFailure{"x", true, 0s}).ReconnectDelay(), 300s);
  EXPECT_EQ((HelloFailure{"x", true, 7s}).ReconnectDelay(), 7s);
  EXPECT_EQ((HelloFailure{"x", false, 0s}).ReconnectDelay(), 0s);
}

}  // namespace
}  // namespace orveldaemon::run
