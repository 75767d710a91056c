#include "testing/fake_backend/fake_backend.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "orvel-drive/client/internal/httpclient/httpclient.h"
#include "platform/process/process.h"

namespace fake_backend {
namespace {

namespace hc = orveldrive::httpclient;

struct Reply {
  int status = 0;
  std::string body;
  base::json json;
};

Reply Post(const std::string& base, std::string_view path, const base::json& body, bool strings = false) {
  auto req = hc::NewRequest("POST", base + std::string(path), base::MarshalJSON(body));
  EXPECT_TRUE(req.ok());
  req->header.Set("Content-Type", "application/json");
  if (strings) req->header.Set("Quon-Js-Conv", "str");
  hc::Client client;
  auto res = client.Do(base::Context::Background(), *req);
  if (!res.ok()) return Reply{};
  Reply r{res->status, res->body, base::json()};
  if (auto j = base::ParseJSON(res->body); j.ok()) r.json = *j;
  return r;
}

TEST(FakeBackendTest, ChangeFeedPagesAfterTheCursorAndKeepsAcks) {
  Server server;
  auto& feed = server.changefeed();
  for (int i = 0; i < 5; ++i) feed.Append(7, FeedChange{.object_key = "v/f" + std::to_string(i), .size = i});
  feed.Append(8, FeedChange{.object_key = "other"});
  const std::string base = server.BaseURL();

  Reply first = Post(base, kPullChangesPath, {{"deviceId", "d"}, {"volumeId", 7}, {"limit", 2}});
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.json["states"].size(), 2u);
  EXPECT_EQ(first.json["nextCursor"], 2);
  EXPECT_EQ(first.json["hasMore"], true);
  EXPECT_EQ(first.json["code"], 0);

  Reply rest = Post(base, kPullChangesPath, {{"deviceId", "d"}, {"volumeId", 7}, {"afterSeq", 2}}, /*strings=*/true);
  ASSERT_EQ(rest.json["states"].size(), 3u);
  EXPECT_EQ(rest.json["states"][0]["objectKey"], "v/f2");
  EXPECT_EQ(rest.json["states"][0]["updatedSeq"], "3");
  EXPECT_EQ(rest.json["states"][0]["size"], "2");
  EXPECT_EQ(rest.json["nextCursor"], "5");
  EXPECT_EQ(rest.json["hasMore"], false);

  Reply none = Post(base, kPullChangesPath, {{"deviceId", "d"}, {"volumeId", 7}, {"afterSeq", 5}});
  EXPECT_TRUE(none.json["states"].empty());
  EXPECT_EQ(none.json["nextCursor"], 5);

  feed.ScriptPage(7, {{"nextCursor", ""}, {"odd", true}});
  feed.RequireFullSync(7);
  EXPECT_EQ(Post(base, kPullChangesPath, {{"volumeId", 7}}).json, (base::json{{"nextCursor", ""}, {"odd", true}}));
  EXPECT_EQ(Post(base, kPullChangesPath, {{"volumeId", 7}}).json["needFullSync"], true);
  EXPECT_EQ(Post(base, kPullChangesPath, {{"volumeId", 7}}).json["needFullSync"], false);

  EXPECT_EQ(Post(base, kAckCursorPath, {{"deviceId", "d"}, {"volumeId", 7}, {"ackedSeq", "4"}}).json["code"], 0);
  EXPECT_EQ(Post(base, kAckCursorPath, {{"deviceId", "d"}, {"volumeId", 7}}).json["code"], 400);
  EXPECT_EQ(feed.AckedCursors(7), std::vector<int64_t>{4});
  EXPECT_EQ(server.Requests(kAckCursorPath).size(), 2u);
}

TEST(FakeBackendTest, ProxyDefaultsAnswerLikeAHealthyGateway) {
  Server server;
  server.proxy().AddVolume(FakeVolume{.volume_id = 42, .name = "Team", .owner_user_id = 77, .prefix_path = "t/42"});
  server.proxy().AddVolume(FakeVolume{.volume_id = 43, .name = "Shared"}, /*subscribed=*/true);
  server.proxy().SetUploadAllowed(43, false);
  server.proxy().AddNodeAttribute({42, "/docs", "git", "1"});
  const std::string base = server.BaseURL();

  Reply cfg = Post(base, kProxyConfigPath, {{"account_id", 1}}, /*strings=*/true);
  EXPECT_EQ(cfg.json["config"]["flush_interval_ms"], 10000);
  EXPECT_EQ(cfg.json["config"]["large_file_put_threshold_bytes"], "8388608") << "64-bit as a string when asked";
  EXPECT_EQ(cfg.json["sts_token_refresh_generation"], "1");
  EXPECT_EQ(Post(base, kProxyConfigPath, {}).json["sts_token_refresh_generation"], 1);

  Reply owned = Post(base, kVolumesListPath, {{"include_subscribed", false}});
  ASSERT_EQ(owned.json["owned_volumes"].size(), 1u);
  EXPECT_EQ(owned.json["owned_volumes"][0]["volume_id"], 42) << "a number when not asked for strings";
  EXPECT_TRUE(owned.json["subscribed_volumes"].empty());
  Reply all = Post(base, kVolumesListPath, {{"include_subscribed", true}}, true);
  ASSERT_EQ(all.json["subscribed_volumes"].size(), 1u);
  EXPECT_EQ(all.json["subscribed_volumes"][0]["volume_id"], "43");

  Reply rules = Post(base, kActiveRulePath, {{"business_line", "drive"}});
  EXPECT_EQ(rules.json["rule_set"]["business_line"], "drive");
  EXPECT_TRUE(rules.json["rule_set"]["rules"].empty());

  Reply attrs = Post(base, kNodeAttributesPath, {});
  ASSERT_EQ(attrs.json["attributes"].size(), 1u);
  EXPECT_EQ(attrs.json["attributes"][0]["attr_key"], "git");

  Reply sts = Post(base, kIssueUserStsPath, {{"scene", 1}, {"author", "device-d1"}});
  EXPECT_EQ(sts.json["credential"]["bucket"], "orvel-drive-test");
  EXPECT_FALSE(sts.json["credential"]["access_key_id"].get<std::string>().empty());
  EXPECT_EQ(Post(base, kIssueUserStsPath, {{"scene", 1}}).json["code"], 40000);
  EXPECT_EQ(server.proxy().IssuedCredentials(), 1);

  EXPECT_EQ(Post(base, kUsageCheckPath, {{"volume_id", "42"}}).json["upload_allowed"], true);
  EXPECT_EQ(Post(base, kUsageCheckPath, {{"volume_id", "43"}}).json["upload_allowed"], false);

  Reply del1 = Post(base, kDeviceDeletePath, {{"volume_id", 42}});
  Reply del2 = Post(base, kDeviceDeletePath, {{"volume_id", 42}});
  EXPECT_NE(del1.json["trash_id"], del2.json["trash_id"]);

  Reply metrics = Post(base, kMetricsReportPath, {{"records", {{{"a", 1}}, {{"b", 2}}}}});
  EXPECT_EQ(metrics.json["accepted_count"], 2);
  EXPECT_EQ(server.proxy().MetricReports().size(), 1u);

  server.proxy().FailNextChangeEvents({1});
  Reply change = Post(base, kChangeReportPath, {{"events", {{{"objectKey", "a"}}, {{"objectKey", "b"}}}}});
  EXPECT_EQ(change.json["failedIndexes"], base::json::array({1}));
  ASSERT_EQ(server.proxy().ChangeEvents().size(), 1u);
  EXPECT_EQ(server.proxy().ChangeEvents()[0]["objectKey"], "a");
  EXPECT_FALSE(Post(base, kChangeReportPath, {{"events", base::json::array()}}).json.contains("failedIndexes"));
}

// The hooks an emulator joins the family to the storage with.
TEST(FakeBackendTest, CredentialCycleAndTheHooksOfReportsAndDeletes) {
  Server server;
  const std::string base = server.BaseURL();
  server.proxy().SetCredentialCycle(2);
  std::vector<std::string> keys;
  for (int i = 0; i < 3; ++i) {
    keys.push_back(Post(base, kIssueUserStsPath, {{"scene", 1}, {"author", "d"}}).json["credential"]["access_key_id"]);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"AKFAKE1", "AKFAKE2", "AKFAKE1"}));
  EXPECT_EQ(server.proxy().IssuedCredentials(), 3);

  std::vector<std::string> observed;
  server.proxy().OnChangeEvent([&](const base::json& e) { observed.push_back(e.value("objectKey", "")); });
  server.proxy().FailNextChangeEvents({0});
  Post(base, kChangeReportPath, {{"events", {{{"objectKey", "refused"}}, {{"objectKey", "taken"}}}}});
  EXPECT_EQ(observed, std::vector<std::string>{"taken"}) << "a refused event is not passed on";

  server.proxy().OnDeviceDelete([](const base::json& b) { return b.value("object_key", "") == "there" ? 0 : 40440; });
  EXPECT_EQ(Post(base, kDeviceDeletePath, {{"object_key", "there"}}).json["code"], 0);
  Reply missing = Post(base, kDeviceDeletePath, {{"object_key", "gone"}});
  EXPECT_EQ(missing.json["code"], 40440);
  EXPECT_FALSE(missing.json.contains("trash_id"));
}

TEST(FakeBackendTest, ScriptedAnswersGoFirstInOrderThenTheRoute) {
  Server server;
  server.Script(kUsageCheckPath, Answer::Raw("<html>busy</html>", 503));
  server.Script(kUsageCheckPath, Answer::BaseResp(50301, "busy").WithHeader("X-Kelvo-Logid", "srv-1"));
  server.Script(kUsageCheckPath, Answer::Code(40404, "gone", {{"upload_allowed", true}}), 2);
  const std::string base = server.BaseURL();
  Reply a = Post(base, kUsageCheckPath, {});
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "<html>busy</html>");
  Reply b = Post(base, kUsageCheckPath, {});
  EXPECT_EQ(b.json["BaseResp"]["StatusCode"], 50301);
  EXPECT_EQ(Post(base, kUsageCheckPath, {}).json["code"], 40404);
  EXPECT_EQ(Post(base, kUsageCheckPath, {}).json["code"], 40404);
  EXPECT_EQ(Post(base, kUsageCheckPath, {}).json["code"], 0) << "the route again";
  EXPECT_EQ(Post(base, "/v1/drive/unknown", {}).status, 404);

  std::vector<Recorded> got = server.Requests(kUsageCheckPath);
  ASSERT_EQ(got.size(), 5u);
  ASSERT_TRUE(got[0].json.has_value());
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(server.Requests().size(), 6u);
  EXPECT_TRUE(server.WaitForRequests(kUsageCheckPath, 5));

  // A route of the test's own replaces the family's.
  server.Handle(std::string(kUsageCheckPath), [](const Recorded&) { return Answer::JSON({{"upload_allowed", false}}); });
  EXPECT_EQ(Post(base, kUsageCheckPath, {}).json["upload_allowed"], false);
}

// A held path records its requests and answers them once released, while
// other paths answer at once; Stop lets a held request go.
TEST(FakeBackendTest, HeldAnswersWaitForTheirRelease) {
  Server server;
  const std::string base = server.BaseURL();
  server.Hold(kUsageCheckPath);
  std::thread held([&] { EXPECT_EQ(Post(base, kUsageCheckPath, {}).json["upload_allowed"], true); });
  ASSERT_TRUE(server.WaitForRequests(kUsageCheckPath, 1, std::chrono::minutes(1)));
  EXPECT_EQ(Post(base, kProxyConfigPath, {}).status, 200);
  server.Release(kUsageCheckPath);
  held.join();

  server.Hold(kUsageCheckPath);
  std::thread stopped([&] { Post(base, kUsageCheckPath, {}); });
  ASSERT_TRUE(server.WaitForRequests(kUsageCheckPath, 2, std::chrono::minutes(1)));
  server.Stop();
  stopped.join();
}

// The fake-backend program, started with posix_spawn: its input is a pipe
// (closing it ends the program); its output and errors share another, whose
// first line is read at start.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int in[2], out[2];
    // Close-on-exec, so that a later child does not hold this one's pipes.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    platform::process::SpawnRequest req;
    req.argv = {FAKE_BACKEND_BIN};
    req.argv.insert(req.argv.end(), args.begin(), args.end());
    req.stdio = {in[0], out[1], out[1]};
    auto pid = platform::process::Spawn(req);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = ::fdopen(out[0], "r");
    if (!pid.ok()) return;
    pid_ = *pid;
    char line[4096] = {};
    if (std::fgets(line, sizeof line, out_)) first_line_ = line;
    while (!first_line_.empty() && first_line_.back() == '\n') first_line_.pop_back();
  }
  ~Program() { End(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  const std::string& first_line() const { return first_line_; }
  std::string BaseURL() const { return "http://127.0.0.1:" + first_line_; }

  // Closes the input and waits for the exit (killing the program after
  // 60 s); the wait status, -1 when it had to be killed.
  int End() {
    if (pid_ <= 0) return -1;
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    pollfd p{pidfd, POLLIN, 0};
    const bool exited = pidfd >= 0 && ::poll(&p, 1, 60000) == 1;
    if (pidfd >= 0) ::close(pidfd);
    if (!exited) ::kill(pid_, SIGKILL);
    int status = -1;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (out_) std::fclose(out_);
    out_ = nullptr;
    return exited ? status : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
  std::string first_line_;
};

TEST(FakeBackendTest, TwoProgramsRunSideBySideAndEndWithTheirInput) {
  Program a({}), b({});
  ASSERT_NE(std::atoi(a.first_line().c_str()), 0) << a.first_line();
  ASSERT_NE(std::atoi(b.first_line().c_str()), 0) << b.first_line();
  EXPECT_NE(a.first_line(), b.first_line());
  for (const Program* c : {&a, &b}) {
    Reply r = Post(c->BaseURL(), kProxyConfigPath, {});
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.json.contains("config"));
  }
  for (Program* c : {&a, &b}) {
    const int status = c->End();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the program did not end with its input: " << status;
  }
}

// The program serves the device records of its state file, writes them back
// after a change, and the next run on the file serves them again.
TEST(FakeBackendTest, ProgramKeepsDeviceRecordsInItsStateFile) {
  char tmpl[] = "/tmp/fake-backend-state-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, file = dir + "/state.json";
  ASSERT_FALSE(WriteStateFile(file, {{"devices",
                                      {{"dev-a",
                                        {{"enabled", false},
                                         {"name", "laptop"},
                                         {"created_at_ms", 11},
                                         {"updated_at_ms", 12},
                                         {"occupancy_status", "OCCUPIED_BY_OTHER_USER"},
                                         {"occupied_user_id", 77},
                                         {"occupied_account_id", 88}}}}}}));
  {
    Program p({"--state-file", file});
    Reply a = Post(p.BaseURL(), kGetDeviceSubscriptionPath, {{"device_id", "dev-a"}}, true);
    EXPECT_EQ(a.json["subscription"]["device_name"], "laptop");
    EXPECT_EQ(a.json["subscription"]["enabled"], false);
    EXPECT_EQ(a.json["subscription"]["created_at_ms"], "11");
    EXPECT_EQ(a.json["occupancy_status"], "OCCUPIED_BY_OTHER_USER");
    EXPECT_EQ(a.json["occupied_user_id"], "77");
    // Occupied: the switch is refused and nothing changes.
    EXPECT_EQ(Post(p.BaseURL(), kUpsertDeviceSubscriptionPath, {{"device_id", "dev-a"}, {"enabled", true}})
                  .json["subscription"]["enabled"],
              false);
    Reply b = Post(p.BaseURL(), kUpsertDeviceSubscriptionPath, {{"device_id", "dev-b"}, {"enabled", true}});
    EXPECT_EQ(b.json["subscription"]["enabled"], true);
    // Written before the answer went out.
    auto saved = ReadStateFile(file);
    ASSERT_TRUE(saved.ok()) << saved.error().text();
    EXPECT_EQ((*saved)["devices"]["dev-b"]["enabled"], true);
    EXPECT_EQ((*saved)["devices"]["dev-a"]["occupied_account_id"], 88);
    const int status = p.End();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  {
    Program p({"--state-file", file});
    EXPECT_EQ(Post(p.BaseURL(), kGetDeviceSubscriptionPath, {{"device_id", "dev-b"}}).json["subscription"]["enabled"],
              true);
  }

  // A state file the fake cannot take: it says why and ends before serving.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"[1]", "fake-backend: fake_backend: the state must be a JSON object"},
      {R"({"volumes": []})", R"(fake-backend: fake_backend: unknown state key "volumes")"},
      {R"({"devices": {"d": {"enabled": "yes"}}})",
       R"(fake-backend: fake_backend: device "d": field "enabled" has the wrong type)"},
      {R"({"devices": {"d": {"kind": 4294967296}}})",
       R"(fake-backend: fake_backend: device "d": field "kind" has the wrong type)"},
      {R"({"devices": {"d": {"colour": "red"}}})", R"(fake-backend: fake_backend: device "d": unknown field "colour")"},
  };
  for (const auto& [text, want] : bad) {
    std::ofstream(file, std::ios::trunc) << text;
    Program p({"--state-file", file});
    EXPECT_EQ(p.first_line(), want) << text;
    const int status = p.End();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << text << ": " << status;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace fake_backend
