#include "testing/fake_backend/fake_backend.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "orvel-drive/client/internal/httpclient/httpclient.h"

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

TEST(FakeBackendTest, TwoProgramsRunSideBySideAndEndWithTheirInput) {
  struct Child {
    pid_t pid = -1;
    int in = -1;
    uint16_t port = 0;
  };
  auto start = [] {
    int in[2], out[2];
    // Close-on-exec, so that a later child does not hold this one's input.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    Child c;
    c.pid = ::fork();
    if (c.pid == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(in[1]);
      ::close(out[0]);
      ::execl(FAKE_BACKEND_BIN, FAKE_BACKEND_BIN, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    c.in = in[1];
    FILE* f = ::fdopen(out[0], "r");
    unsigned port = 0;
    EXPECT_EQ(std::fscanf(f, "%u", &port), 1);
    std::fclose(f);
    c.port = static_cast<uint16_t>(port);
    return c;
  };
  Child a = start(), b = start();
  ASSERT_NE(a.port, 0);
  ASSERT_NE(b.port, 0);
  EXPECT_NE(a.port, b.port);
  for (const Child& c : {a, b}) {
    Reply r = Post("http://127.0.0.1:" + std::to_string(c.port), kProxyConfigPath, {});
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.json.contains("config"));
  }
  for (const Child& c : {a, b}) {
    ::close(c.in);
    // Waits for the exit, at most 10 s, then kills the program.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, c.pid, 0));
    ASSERT_GE(pidfd, 0);
    pollfd p{pidfd, POLLIN, 0};
    bool exited = ::poll(&p, 1, 10000) == 1;
    ::close(pidfd);
    if (!exited) ::kill(c.pid, SIGKILL);
    int status = -1;
    ASSERT_EQ(::waitpid(c.pid, &status, 0), c.pid);
    EXPECT_TRUE(exited) << "the program did not end with its input";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

}  // namespace
}  // namespace fake_backend
