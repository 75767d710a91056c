// The websocket client over the engine stand-in's scripted connections: when
// a connection counts as established, what the handle is told and asked,
// the send slot, and the engine parameters of each attempt.
#include "kivo_net/ws/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "kivo_net/engine/client.h"
#include "kivo_net/ffi/config.h"
#include "kivo_net/ffi/runtime.h"
#include "kivo_net/ws/capi.h"
#include "platform/halvane/testhooks.h"
#include "testing/selfexec/selfexec.h"

namespace kivo_net::ws {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> Calls() {
  std::vector<std::string> out;
  std::istringstream in(HalvaneTest_ws_calls());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}
std::vector<std::string> Starting(const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& c : Calls()) {
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  }
  return out;
}

// What the handle saw, in order: "push:<p>", "log:<t>", "changed:<s>",
// "traffic:<s>,<r>", "retry:<error text or ok>".
class RecordingHandle : public WsHandle {
 public:
  // Delays answered by RetryUntil, in turn; stop after the last.
  std::vector<base::Duration> delays;
  bool wants_traffic = true;
  bool WantsTraffic() const override { return wants_traffic; }

  Outcome HandleServerPush(std::string payload) override {
    Add("push:" + payload);
    return {};
  }
  void Log(std::string text) override { Add("log:" + text); }
  std::optional<base::Duration> RetryUntil(const Outcome& outcome) override {
    std::optional<base::Duration> d;
    {
      std::lock_guard l(mu_);
      if (retries_ < delays.size()) d = delays[retries_];
      ++retries_;
    }
    Add("retry:" + (outcome ? outcome->Text() : std::string("ok")));
    return d;
  }
  void OnConnectionChanged(int32_t state) override { Add("changed:" + std::to_string(state)); }
  void OnTraffic(uint32_t sent, uint32_t received) override {
    Add("traffic:" + std::to_string(sent) + "," + std::to_string(received));
  }

  bool WaitFor(const std::string& event, size_t count = 1) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(60), [&] {
      return static_cast<size_t>(std::count(events_.begin(), events_.end(), event)) >= count;
    });
  }
  bool WaitPrefix(const std::string& prefix, size_t count = 1,
                  std::chrono::milliseconds within = std::chrono::seconds(60)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, within, [&] {
      size_t n = 0;
      for (auto& e : events_) n += e.rfind(prefix, 0) == 0;
      return n >= count;
    });
  }
  // The events without logs and traffic.
  std::vector<std::string> Main() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (auto& e : events_) {
      if (e.rfind("log:", 0) != 0 && e.rfind("traffic:", 0) != 0) out.push_back(e);
    }
    return out;
  }

 private:
  void Add(std::string e) {
    {
      std::lock_guard l(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  size_t retries_ = 0;
};

// The engine client of this process, once (the "not init" case runs in a
// process of its own).
void InitEngine() {
  static bool once = [] {
    Cronet_EngineParamsPtr p = Cronet_EngineParams_Create();
    auto r = engine::GlobalClient::Init(p, {"t:tarvex"});
    Cronet_EngineParams_Destroy(p);
    EXPECT_TRUE(r.ok());
    return true;
  }();
  (void)once;
}

class WsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitEngine();
    HalvaneTest_ws_reset();
    // One runtime for the process, as in the library: it outlives every
    // task and every engine thread that wakes one.
    static ffi::Runtime* runtime = [] {
      auto rt = ffi::Runtime::New(2);
      EXPECT_TRUE(rt.ok());
      return rt->release();
    }();
    rt_ = runtime;
  }
  void TearDown() override {
    // Every attempt has ended: its engine objects are gone.
    for (int i = 0; i < 6000 && HalvaneTest_ws_live_objects() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(HalvaneTest_ws_live_objects(), 0);
  }
  std::shared_ptr<WsClient> Launch(std::vector<std::string> scripts, ConnectionParamsBuilder b = ConnectionParamsBuilder::New("ws://scripted.invalid/c")) {
    for (auto& s : scripts) HalvaneTest_ws_script(s.c_str());
    ffi::Runtime* rt = rt_;
    auto client = WsClient::New(std::move(b), handle_, [rt](Task t) { rt->Spawn(std::move(t)); });
    rt_->Spawn(WsClient::Launch(client));
    return client;
  }
  std::shared_ptr<RecordingHandle> handle_ = std::make_shared<RecordingHandle>();
  ffi::Runtime* rt_ = nullptr;
};

TEST_F(WsClientTest, ConnectedAtStateFourOnly) {
  auto client = Launch({"state 1\nstate 2\nstate 3\nfeedback at3\nhold\nstate 4"});
  ASSERT_TRUE(handle_->WaitFor("log:at3"));
  EXPECT_FALSE(client->IsOnline());
  EXPECT_FALSE(client->BlockingSend("early"));
  EXPECT_THAT(handle_->Main(), ::testing::IsEmpty());
  ASSERT_TRUE(HalvaneTest_ws_resume());
  ASSERT_TRUE(handle_->WaitFor("changed:0"));
  EXPECT_TRUE(client->IsOnline());
  EXPECT_TRUE(client->BlockingSend("now"));
  client->Close();
  ASSERT_TRUE(handle_->WaitPrefix("retry:"));
  EXPECT_FALSE(client->IsOnline());
  EXPECT_THAT(handle_->Main(), ElementsAre("changed:0", "changed:1", "retry:ok"));
  EXPECT_THAT(Starting("AsyncSendBinary="), ElementsAre("AsyncSendBinary=6e6f77"));
}

// One attempt or connection per case: what the handle is told.
TEST_F(WsClientTest, OutcomesOfOneConnection) {
  struct Case {
    const char* name;
    const char* script;
    bool resume_after_connected;
    std::vector<std::string> want;
  } cases[] = {
      {"message before connected", "state 1\nmessage early\nhold\nstate 4", false,
       {"retry:custom error: 'unexpected message before connected'"}},
      {"error after connecting", "state 4\nhold\nerror 4 boom", true,
       {"changed:0", "changed:1", "retry:ws error state=4, msg=boom"}},
      {"two errors", "state 4\nhold\nerror 4 first\nerror 7 second", true,
       {"changed:0", "changed:1", "retry:ws error state=4, msg=first"}},
      {"error before connecting", "state 1\nerror 3 handshake declined: HTTP 403", false,
       {"retry:ws error state=3, msg=handshake declined: HTTP 403"}},
      {"ended before connected", "state 1\nstate 5", false,
       {"retry:custom error: 'connection ended before connected'"}},
      {"negative state before connected", "state 2\nstate -1", false,
       {"retry:custom error: 'connection ended before connected'"}},
      {"ended after connecting", "state 4\nhold\nstate 5", true, {"changed:0", "changed:1", "retry:ok"}},
      {"pushes in order", "state 4\nhold\nmessage one\nmessage\nmessage three\nstate 6", true,
       {"changed:0", "push:one", "push:", "push:three", "changed:1", "retry:ok"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    handle_ = std::make_shared<RecordingHandle>();
    HalvaneTest_ws_reset();
    auto client = Launch({tc.script});
    if (tc.resume_after_connected) {
      ASSERT_TRUE(handle_->WaitFor("changed:0"));
      ASSERT_TRUE(HalvaneTest_ws_resume());
    }
    ASSERT_TRUE(handle_->WaitPrefix("retry:"));
    EXPECT_EQ(handle_->Main(), tc.want);
    EXPECT_FALSE(client->IsOnline());
    // The engine's text reaches the handle; the url does not.
    for (auto& e : handle_->Main()) EXPECT_THAT(e, Not(HasSubstr("scripted.invalid")));
    while (HalvaneTest_ws_resume()) {
    }
  }
}

TEST_F(WsClientTest, CloseSendsWhatWasQueuedAndAsksRetryWithoutError) {
  handle_->delays = {std::chrono::milliseconds(1)};
  auto client = Launch({"state 4\necho", "state 4"});
  ASSERT_TRUE(handle_->WaitFor("changed:0"));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(client->BlockingSend("m" + std::to_string(i)));
  client->Close();
  EXPECT_FALSE(client->BlockingSend("after close"));
  // A positive answer brings a new connection.
  ASSERT_TRUE(handle_->WaitFor("changed:0", 2));
  client->Close();
  ASSERT_TRUE(handle_->WaitPrefix("retry:", 2));
  auto sent = Starting("AsyncSendBinary=");
  EXPECT_EQ(sent.size(), 8u);
  auto main = handle_->Main();
  ASSERT_GE(main.size(), 3u);
  EXPECT_EQ(main[0], "changed:0");
  EXPECT_EQ(std::count(main.begin(), main.end(), "retry:ok"), 2);
  EXPECT_EQ(std::count(main.begin(), main.end(), "changed:1"), 2);
}

TEST_F(WsClientTest, NoDelayMeansOneConnectionAndOneQuestion) {
  auto client = Launch({"state 4\nhold\nstate 5", "state 4"});
  ASSERT_TRUE(handle_->WaitFor("changed:0"));
  ASSERT_TRUE(HalvaneTest_ws_resume());
  ASSERT_TRUE(handle_->WaitPrefix("retry:"));
  // The launch task has ended: the client is held here only.
  for (int i = 0; i < 6000 && client.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(client.use_count(), 1);
  EXPECT_EQ(handle_->Main(), (std::vector<std::string>{"changed:0", "changed:1", "retry:ok"}));
  EXPECT_EQ(Starting("StartConnection").size(), 1u);
  HalvaneTest_ws_reset();  // the unused script
}

TEST_F(WsClientTest, FeedbackAndTrafficReachTheHandle) {
  auto client = Launch({"feedback f1\ntraffic 1 2\nstate 4\nfeedback f2\ntraffic 300 400"});
  ASSERT_TRUE(handle_->WaitFor("traffic:300,400"));
  ASSERT_TRUE(handle_->WaitFor("log:f2"));
  EXPECT_TRUE(handle_->WaitFor("log:f1"));
  EXPECT_TRUE(handle_->WaitFor("traffic:1,2"));
  ASSERT_TRUE(handle_->WaitFor("changed:0"));  // the forwarders may run ahead of the launch task
  client->Close();
  ASSERT_TRUE(handle_->WaitPrefix("retry:"));
}

// A handle without use for traffic gets none, and the rest of the connection
// is as before.
TEST_F(WsClientTest, TrafficReachesOnlyAHandleThatWantsIt) {
  for (bool wants : {true, false}) {
    handle_ = std::make_shared<RecordingHandle>();
    handle_->wants_traffic = wants;
    auto client = Launch({"state 4\nhold\ntraffic 300 400\nfeedback f\nmessage m"});
    ASSERT_TRUE(handle_->WaitFor("changed:0")) << wants;
    ASSERT_TRUE(HalvaneTest_ws_resume());
    ASSERT_TRUE(handle_->WaitFor("push:m")) << wants;
    ASSERT_TRUE(handle_->WaitFor("log:f")) << wants;
    if (wants) EXPECT_TRUE(handle_->WaitFor("traffic:300,400"));
    client->Close();
    ASSERT_TRUE(handle_->WaitPrefix("retry:")) << wants;
    if (!wants) EXPECT_FALSE(handle_->WaitPrefix("traffic:", 1, std::chrono::milliseconds(0)));
  }
}

TEST_F(WsClientTest, SendOnARuntimeWorkerIsRefused) {
  auto client = Launch({"state 4"});
  ASSERT_TRUE(handle_->WaitFor("changed:0"));
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> what;
  rt_->Spawn([&] {
    std::string w = "no crash";
    try {
      client->BlockingSend("x");
    } catch (const std::runtime_error&) {
      w = "panic";
    }
    std::lock_guard l(mu);
    what = w;
    cv.notify_all();
  });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return what.has_value(); }));
  }
  EXPECT_EQ(*what, "panic");
  EXPECT_TRUE(Starting("AsyncSendBinary=").empty());
  client->Close();
  ASSERT_TRUE(handle_->WaitPrefix("retry:"));
}

TEST(WsClientNoEngine, TheAttemptFailsNotInit) {
  if (selfexec::ChildValue("WS_NO_ENGINE")) {
    // A process without the engine client.
    auto rt = ffi::Runtime::New(1);
    auto handle = std::make_shared<RecordingHandle>();
    ffi::Runtime* raw = rt->get();
    auto client = WsClient::New(ConnectionParamsBuilder::New("ws://x.invalid/"), handle,
                                [raw](Task t) { raw->Spawn(std::move(t)); });
    raw->Spawn(WsClient::Launch(client));
    bool ok = handle->WaitPrefix("retry:") &&
              handle->Main() == std::vector<std::string>{"retry:custom error: 'not init'"} &&
              Starting("Params_Create").empty();
    _exit(ok ? 0 : 1);
  }
  auto pid = selfexec::SpawnCurrentTest({{"WS_NO_ENGINE", "1"}});
  ASSERT_TRUE(pid.ok());
  int status = 0;
  ASSERT_EQ(waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// ---- Engine parameters ----

std::vector<std::string> BuildCalls(const ConnectionParamsBuilder& b) {
  HalvaneTest_ws_reset();
  b.Build();  // destroyed at once
  auto calls = Calls();
  return std::vector<std::string>(calls.begin(), calls.end() - 1);  // without Params_Destroy
}

// The stored configuration's proxy mode, for the load flags.
void SetStoredProxy(ffi::ProxyMode mode) {
  if (ffi::GetConfig() == nullptr) ffi::ConfigCell().Set(std::make_unique<ffi::Config>());
  std::unique_lock lock(ffi::GetConfig()->proxy_mu);
  ffi::GetConfig()->proxy = std::move(mode);
}

TEST(WsParams, DefaultsAndHostHeadersInOrder) {
  SetStoredProxy(ffi::ProxyMode::System());
  auto b = ConnectionParamsBuilder::New("wss://h.example/p");
  b.custom_headers.emplace_back("x-a", "1");
  b.timeout = 1500;
  EXPECT_THAT(BuildCalls(b),
              ElementsAre("Params_Create", "sharedConnection_set=false", "urls_add=wss://h.example/p",
                          "ignoreOfflineState_set=true", "load_flags_set=0", "timeout_set=1500",
                          "sharedConnection_set=false", "customHeaders_add=x-tarvex-bypass-cookie",
                          "customHeaders_add=0", "customHeaders_add=x-a", "customHeaders_add=1", "mode_set=1"));
}

TEST(WsParams, LoadFlagsFollowTheBypassFlagAndTheStoredMode) {
  struct Case {
    bool bypass;
    ffi::ProxyMode mode;
    const char* want;
  } cases[] = {{true, ffi::ProxyMode::System(), "load_flags_set=128"},
               {false, ffi::ProxyMode::None(), "load_flags_set=128"},
               {false, ffi::ProxyMode::System(), "load_flags_set=0"},
               {false, ffi::ProxyMode::Fixed({}), "load_flags_set=0"},
               {true, ffi::ProxyMode::None(), "load_flags_set=128"}};
  for (const auto& tc : cases) {
    SetStoredProxy(tc.mode);
    auto b = ConnectionParamsBuilder::New("ws://h/");
    b.bypass_proxy = tc.bypass;
    EXPECT_THAT(BuildCalls(b), ::testing::Contains(tc.want)) << tc.bypass << " " << static_cast<int>(tc.mode.kind);
  }
  SetStoredProxy(ffi::ProxyMode::System());
}

TEST(WsParams, IdentityFromTheCRecord) {
  WsVelmoraConfig v{};
  v.fpid = 1;
  v.appId = 2;
  v.deviceId = 3;
  v.appKey = nullptr;
  v.installId = 0;
  v.appStateReportEnabled = true;
  v.appVersion = 0;
  WsConfig c{};
  c.url = "ws://h/";
  c.velmora = &v;
  c.ignore_offline_state = 0;
  auto calls = BuildCalls(BuilderFromC(c));
  std::vector<std::string> tail(calls.end() - 6, calls.end());
  EXPECT_THAT(tail, ElementsAre("fpid_set=1", "appId_set=2", "deviceId_set=3", "appKey_set=",
                                "appStateReportEnabled_set=true",
                                "mode_set=0"));
  EXPECT_THAT(calls, ::testing::Contains("ignoreOfflineState_set=false"));
  v.installId = 9;
  v.appVersion = 7;
  v.appKey = "k";
  calls = BuildCalls(BuilderFromC(c));
  EXPECT_THAT(calls, ::testing::IsSupersetOf({"appKey_set=k", "installId_set=9", "appVersion_set=7"}));
  c.velmora = nullptr;
  EXPECT_EQ(BuildCalls(BuilderFromC(c)).back(), "mode_set=1");
}

TEST(WsParams, HostHeadersNeedAPointerAndACount) {
  WsHeader h[2] = {{"x-one", "1"}, {"x-two", "2"}};
  WsHeader broken[3] = {{nullptr, "1"}, {"x-one", "1"}, {"x-two", nullptr}};
  struct Case {
    const WsHeader* headers;
    uint32_t count;
    size_t want;
  } cases[] = {{nullptr, 5, 0}, {h, 0, 0}, {h, 2, 2}, {broken, 3, 1}};
  for (const auto& tc : cases) {
    WsConfig c{};
    c.url = "ws://h/";
    c.headers = tc.headers;
    c.header_count = tc.count;
    BuildCalls(BuilderFromC(c));
    auto got = Starting("customHeaders_add=");
    ASSERT_EQ(got.size(), 2 + 2 * tc.want);
    EXPECT_EQ(got[0], "customHeaders_add=x-tarvex-bypass-cookie");
    if (tc.want == 2) EXPECT_EQ(got[4], "customHeaders_add=x-two");
  }
}

}  // namespace
}  // namespace kivo_net::ws
