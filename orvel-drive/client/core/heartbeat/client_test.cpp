#include "orvel-drive/client/core/heartbeat/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "orvel-drive/client/core/heartbeat/heartbeat_test_util.h"
#include "orvel-drive/client/internal/backendreq/backendreq.h"

namespace orveldrive::heartbeat {
namespace {

using base::json;
using fake_backend::Answer;
using fake_heartbeat::HeartbeatRoutes;
using fake_heartbeat::kHeartbeatPath;
using windowmetrics::Outcome;

class ClientTest : public testing::HeartbeatTest {
 protected:
  base::Result<runtimepolicy::Policy> Beat(Client& c, const base::Context& ctx = base::Context::Background()) {
    return c.Heartbeat(ctx, Request{.DeviceID = "dev"});
  }
  // The outcomes observed since the last call.
  std::vector<Outcome> Outcomes() {
    std::vector<Outcome> out;
    auto snap = metrics_.TakeAt(0);
    EXPECT_TRUE(snap.ok());
    if (!snap.ok()) return out;
    for (const auto& e : snap->Entries) {
      EXPECT_EQ(e.Key.Operation, windowmetrics::Operation::kHeartbeat);
      for (int64_t i = 0; i < e.RequestCount; ++i) out.push_back(e.Key.Outcome);
    }
    EXPECT_FALSE(metrics_.Ack(*snap));
    return out;
  }
};

json OneCommand() {
  return json::array({{{"command_id", "c1"},
                       {"kind", "collect_runtime_snapshot"},
                       {"issued_at_ms", "1"},
                       {"expires_at_ms", "2"},
                       {"payload_json", R"({"schema_version":1})"}}});
}

// An answer with code 0, the standard policy edited by edit, and a command.
Answer PolicyAnswer(const std::function<void(json&)>& edit) {
  json policy = HeartbeatRoutes::StandardPolicy(true);
  edit(policy);
  return Answer::JSON({{"code", 0}, {"policy", policy}, {"commands", OneCommand()}});
}

TEST_F(ClientTest, AnswerTable) {
  struct Case {
    std::string name;
    Answer answer;
    std::string error;  // empty: success; a trailing '*' matches a prefix
    int32_t code = 0;
    Outcome outcome = Outcome::kSuccess;
    std::function<void(const runtimepolicy::Policy&)> check = nullptr;
    size_t fallback_lines = 0;
    std::string warning = "";
  };
  json body21 = json::array();
  for (int i = 1; i <= 21; ++i) body21.push_back(std::to_string(i));
  std::vector<Case> cases;
  cases.push_back({"204 empty", Answer::Status(204), "decode heartbeat response logid=L: *", 0, Outcome::kUnknown});
  cases.push_back({"404 with a body", Answer::Raw("0123456789", 404),
                   "heartbeat http 404 Not Found logid=L: response_body_bytes=10", 0, Outcome::kRemote4xx});
  cases.push_back({"503 empty", Answer::Status(503), "heartbeat http 503 Service Unavailable logid=L", 0,
                   Outcome::kRemote5xx});
  cases.push_back({"302", Answer::Status(302), "heartbeat http 302 Found logid=L", 0, Outcome::kUnknown});
  cases.push_back({"not json", Answer::Raw("<html>"), "decode heartbeat response logid=L: *", 0, Outcome::kUnknown});
  cases.push_back({"code", Answer::Code(7, "bad", {{"policy", HeartbeatRoutes::StandardPolicy(true)}, {"commands", OneCommand()}}),
                   "heartbeat code=7 msg=bad logid=L", 7, Outcome::kUnknown});
  cases.push_back({"BaseResp", Answer::BaseResp(5, "x", {{"policy", HeartbeatRoutes::StandardPolicy(true)}, {"commands", OneCommand()}}),
                   "heartbeat code=5 msg=x logid=L", 5, Outcome::kUnknown});
  cases.push_back({"BaseResp 0", Answer::BaseResp(0, "", {{"policy", HeartbeatRoutes::StandardPolicy(true)}, {"commands", OneCommand()}}), ""});
  cases.push_back({"version as text", PolicyAnswer([](json& p) { p["config_version"] = "12"; }), "", 0,
                   Outcome::kSuccess, [](const auto& p) { EXPECT_EQ(p.ConfigVersion, 12); }});
  cases.push_back({"version as number", PolicyAnswer([](json& p) { p["config_version"] = 12; }), "", 0,
                   Outcome::kSuccess, [](const auto& p) { EXPECT_EQ(p.ConfigVersion, 12); }});
  cases.push_back({"version empty", PolicyAnswer([](json& p) { p["config_version"] = ""; }),
                   "heartbeat incomplete policy logid=L", 0, Outcome::kUnknown});
  cases.push_back({"version null", PolicyAnswer([](json& p) { p["config_version"] = nullptr; }),
                   "heartbeat incomplete policy logid=L", 0, Outcome::kUnknown});
  cases.push_back({"version 1.5", PolicyAnswer([](json& p) { p["config_version"] = "1.5"; }),
                   "decode heartbeat response logid=L: *", 0, Outcome::kUnknown});
  cases.push_back({"no interval", PolicyAnswer([](json& p) { p.erase("heartbeat_interval_seconds"); }),
                   "heartbeat incomplete policy logid=L", 0, Outcome::kUnknown});
  cases.push_back({"no policy", Answer::JSON({{"code", 0}, {"commands", OneCommand()}}),
                   "heartbeat incomplete policy logid=L", 0, Outcome::kUnknown});
  cases.push_back({"concurrency as text", PolicyAnswer([](json& p) { p["max_upload_concurrency"] = "3"; }),
                   "decode heartbeat response logid=L: *", 0, Outcome::kUnknown});
  cases.push_back({"no audit interval", PolicyAnswer([](json& p) {
                     p.erase("audit_interval_seconds");
                     p["audit_cooldown_seconds"] = 901;
                   }),
                   "", 0, Outcome::kSuccess,
                   [](const auto& p) {
                     EXPECT_EQ(p.AuditIntervalSeconds, 1800);
                     EXPECT_EQ(p.AuditCooldownSeconds, 901);
                   },
                   1});
  cases.push_back({"scan block without rate", PolicyAnswer([](json& p) { p["local_scan_config"] = json::object(); }),
                   "", 0, Outcome::kSuccess, nullptr, 1});
  for (auto [given, want] : {std::pair{29, 60}, {300, 300}, {301, 60}, {30, 30}}) {
    cases.push_back({"head time-out " + std::to_string(given),
                     PolicyAnswer([given = given](json& p) {
                       p["proxy_request_config"]["head_timeout_seconds"] = given;
                     }),
                     "", 0, Outcome::kSuccess,
                     [want = want](const auto& p) { EXPECT_EQ(p.ProxyRequestConfig.HeadTimeoutSeconds, want); }});
  }
  cases.push_back({"sqlite block empty", PolicyAnswer([](json& p) { p["sqlite_config"] = json::object(); }), "", 0,
                   Outcome::kSuccess, [](const auto& p) { EXPECT_EQ(p.SQLiteConfig.MaxReadConnections, 1); }, 0,
                   "[heartbeat] ignore invalid sqlite_config logid=L"});
  cases.push_back({"sqlite 4", PolicyAnswer([](json& p) { p["sqlite_config"]["max_read_connections"] = 4; }), "", 0,
                   Outcome::kSuccess, [](const auto& p) { EXPECT_EQ(p.SQLiteConfig.MaxReadConnections, 4); }});
  cases.push_back({"sampling of 21", PolicyAnswer([&](json& p) {
                     p["diagnostic_sampling"] = {{"expires_at_ms", "99"}, {"interval_seconds", 10}, {"target_volume_ids", body21}};
                     p["heartbeat_interval_seconds"] = 45;
                   }),
                   "", 0, Outcome::kSuccess,
                   [](const auto& p) {
                     EXPECT_EQ(p.DiagnosticSampling, runtimepolicy::DiagnosticSamplingConfig{});
                     EXPECT_EQ(p.HeartbeatIntervalSeconds, 45);
                   },
                   0, "[heartbeat] ignore invalid diagnostic sampling logid=L: too many target volumes: 21"});
  cases.push_back({"sampling twice 5", PolicyAnswer([](json& p) {
                     p["diagnostic_sampling"] = {{"expires_at_ms", 99}, {"interval_seconds", 10}, {"target_volume_ids", {"5", "5"}}};
                   }),
                   "", 0, Outcome::kSuccess,
                   [](const auto& p) { EXPECT_EQ(p.DiagnosticSampling.ExpiresAtMs, 0); }, 0,
                   "[heartbeat] ignore invalid diagnostic sampling logid=L: duplicate target volume"});
  cases.push_back({"sampling", PolicyAnswer([](json& p) {
                     p["diagnostic_sampling"] = {{"expires_at_ms", "99"}, {"interval_seconds", 10}, {"target_volume_ids", {"5", 6}}};
                   }),
                   "", 0, Outcome::kSuccess, [](const auto& p) {
                     EXPECT_EQ(p.DiagnosticSampling.ExpiresAtMs, 99);
                     EXPECT_EQ(p.DiagnosticSampling.IntervalSeconds, 10);
                     EXPECT_EQ(p.DiagnosticSampling.TargetVolumeCount, 2);
                     EXPECT_EQ(p.DiagnosticSampling.TargetVolumeIDs[1], 6);
                   }});

  auto client = MakeClient();
  size_t want_batches = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t lines = log_->Lines("").size();
    backend().Script(kHeartbeatPath, std::move(c.answer).WithHeader("X-Kelvo-Logid", "L"));
    auto r = Beat(*client);
    std::vector<std::string> fresh = log_->Lines("");
    fresh.erase(fresh.begin(), fresh.begin() + static_cast<long>(lines));
    auto count = [&](std::string_view needle) {
      return std::count_if(fresh.begin(), fresh.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    };
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      if (c.check) c.check(*r);
      EXPECT_EQ(count("[backend] call failed"), 0);
      ++want_batches;
      // The batch ran (and ended) before the next row starts.
      batches_.WaitFor(want_batches);
      while (client->BatchRunning()) std::this_thread::yield();
    } else {
      ASSERT_FALSE(r.ok());
      if (c.error.back() == '*') {
        EXPECT_EQ(r.error().text().substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1)) << r.error().text();
      } else {
        EXPECT_EQ(r.error().text(), c.error);
      }
      EXPECT_EQ(count("[backend] call failed operation=Heartbeat logid=L http_status="), 1) << log_->Text();
      EXPECT_EQ(count(" code=" + std::to_string(c.code) + " duration_ms="), 1) << log_->Text();
    }
    EXPECT_EQ(count("server policy lacks schedule/observability fields; using client fallbacks logid=L"),
              static_cast<long>(c.fallback_lines));
    if (!c.warning.empty()) EXPECT_EQ(count(c.warning), 1) << log_->Text();
    EXPECT_EQ(Outcomes(), std::vector<Outcome>{c.outcome});
    EXPECT_EQ(scope_.started(), static_cast<int>(want_batches));  // no failing row hands commands over
  }
  // Every row carried the HTTP status of its answer.
  auto all = log_->Lines("operation=Heartbeat logid=L http_status=404 code=0");
  EXPECT_EQ(all.size(), 1u);
}

TEST_F(ClientTest, StalledAnswerEndsAtTheDeadline) {
  auto client = MakeClient();
  fakehttp::Rule hold;
  hold.before_headers = fakehttp::Delay::Hold();
  backend().Fault(kHeartbeatPath, hold);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  auto r = Beat(*client, ctx);
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("heartbeat request logid=", 0), 0u) << r.error().text();
  EXPECT_EQ(Outcomes(), std::vector<Outcome>{Outcome::kTimeout});
  EXPECT_EQ(log_->Lines("http_status=0 code=0").size(), 1u);
  backend().http().ReleaseHeld();
}

TEST_F(ClientTest, ResetAndRefusedConnections) {
  auto client = MakeClient();
  fakehttp::Rule reset;
  reset.reset_at_once = true;
  backend().Fault(kHeartbeatPath, reset);
  auto r = Beat(*client);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("heartbeat request logid=", 0), 0u) << r.error().text();

  fakehttp::Rule cut;
  cut.reset_after = 5;
  backend().Fault(kHeartbeatPath, cut);
  backend().Script(kHeartbeatPath, PolicyAnswer([](json&) {}));
  r = Beat(*client);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("read heartbeat response logid=", 0), 0u) << r.error().text();
  EXPECT_EQ(scope_.started(), 0);
}

TEST_F(ClientTest, HeadersAndCookie) {
  backendreq::SetRoutingHeaders(base::HeaderMap{{"X-Kelvo-Env", {"ppe_hb"}}});
  auto client = MakeClient({.BaseURL = server_.BaseURL() + "//", .Cookie = "sid=1"});
  ASSERT_TRUE(Beat(*client).ok());
  client->UpdateCookie("sid=2");
  ASSERT_TRUE(Beat(*client).ok());
  client->UpdateCookie("");
  ASSERT_TRUE(Beat(*client).ok());
  backendreq::SetRoutingHeaders(std::nullopt);
  auto reqs = backend().Requests(kHeartbeatPath);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/v1/drive/volumes/client/heartbeat");
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Quon-Js-Conv"), "str");
  EXPECT_EQ(reqs[0].Header("X-Kelvo-Env"), "ppe_hb");
  EXPECT_EQ(reqs[0].Header("X-Kelvo-Logid").size(), 34u);
  EXPECT_NE(reqs[0].Header("X-Kelvo-Logid"), reqs[1].Header("X-Kelvo-Logid"));
  EXPECT_EQ(reqs[0].Header("Cookie"), "sid=1");
  EXPECT_EQ(reqs[1].Header("Cookie"), "sid=2");
  EXPECT_FALSE(reqs[2].HasHeader("Cookie"));
}

TEST_F(ClientTest, CookieOnlyToSecureOrLoopback) {
  // Same server, reached by a name that is not a loopback host.
  auto http = std::make_shared<httpclient::Client>(httpclient::Options{
      .timeout = std::chrono::seconds(30),
      .connect_to = {"heartbeat.example.test:" + std::to_string(server_.port()) + ":127.0.0.1:" +
                     std::to_string(server_.port())}});
  auto client = MakeClient({.BaseURL = "http://user:pw@heartbeat.example.test:" + std::to_string(server_.port()),
                            .Cookie = "sid=1",
                            .HTTPClient = http});
  ASSERT_TRUE(Beat(*client).ok());
  ASSERT_TRUE(Beat(*client).ok());
  for (const auto& r : backend().Requests(kHeartbeatPath)) EXPECT_FALSE(r.HasHeader("Cookie"));
  auto warnings = log_->Lines("cookie will not be sent");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("[heartbeat] base url is neither https nor a loopback host; cookie will not be sent "
                             "base_url=http://heartbeat.example.test:"),
            std::string::npos)
      << warnings[0];
}

// A batch that blocks until released: a second answer with commands is
// dropped, the heartbeat does not wait, and cookie updates race the calls.
TEST_F(ClientTest, OneBatchAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> ran;
  auto client = MakeClient({.Cookie = "sid=start", .Commands = [&](const base::Context& ctx, const std::vector<devicecommand::Command>& cmds) {
    std::unique_lock lock(mu);
    ran.push_back(cmds.at(0).CommandID);
    cv.notify_all();
    cv.wait(lock, [&] { return release || ctx.Done(); });
  }});
  std::atomic<bool> stop{false};
  std::thread cookies([&] {
    for (int i = 0; !stop.load(); ++i) client->UpdateCookie("sid=" + std::to_string(i));
  });
  auto with_command = [](std::string id) {
    json cmds = OneCommand();
    cmds[0]["command_id"] = std::move(id);
    return cmds;
  };
  server_.heartbeat().QueueCommands(with_command("first"));
  ASSERT_TRUE(Beat(*client).ok());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !ran.empty(); }));
  }
  EXPECT_TRUE(client->BatchRunning());
  server_.heartbeat().QueueCommands(with_command("second"));
  ASSERT_TRUE(Beat(*client).ok());  // returns while the first batch still runs
  EXPECT_EQ(scope_.started(), 1);
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  while (client->BatchRunning()) std::this_thread::yield();
  server_.heartbeat().QueueCommands(with_command("third"));
  ASSERT_TRUE(Beat(*client).ok());
  stop = true;
  cookies.join();
  scope_.Stop();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "third"}));
  for (const auto& r : backend().Requests(kHeartbeatPath)) EXPECT_EQ(r.Header("Cookie").rfind("sid=", 0), 0u);
}

// Shutdown: the scope's context ends the batch's wait and the scope waits
// for the batch; a scope that takes no more tasks drops the batch.
TEST_F(ClientTest, ShutdownEndsTheBatch) {
  std::atomic<bool> ended{false};
  auto client = MakeClient({.Commands = [&](const base::Context& ctx, const std::vector<devicecommand::Command>&) {
    (void)ctx.Err();
    while (!ctx.Done()) std::this_thread::yield();
    ended = true;
  }});
  server_.heartbeat().QueueCommands(OneCommand());
  ASSERT_TRUE(Beat(*client).ok());
  scope_.Stop();
  EXPECT_TRUE(ended.load());
  EXPECT_FALSE(client->BatchRunning());
  server_.heartbeat().QueueCommands(OneCommand());
  ASSERT_TRUE(Beat(*client).ok());
  EXPECT_FALSE(client->BatchRunning());
  EXPECT_EQ(scope_.started(), 1);
}

}  // namespace
}  // namespace orveldrive::heartbeat
