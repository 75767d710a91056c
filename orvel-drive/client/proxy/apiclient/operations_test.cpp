#include <gtest/gtest.h>

#include "orvel-drive/client/proxy/apiclient/apiclient_test_util.h"
#include "orvel-drive/client/proxy/apiclient/change_events.h"
#include "orvel-drive/client/proxy/apiclient/client.h"

namespace orveldrive::apiclient {
namespace {

using fake_backend::Answer;
using std::chrono::milliseconds;
using testutil::Info;
namespace fb = fake_backend;
namespace mr = metricreporter;

class OperationsTest : public testutil::ClientTest {
 protected:
  base::Context ctx_ = base::Context::Background();
};

// Every operation's request body, byte for byte.
TEST_F(OperationsTest, GoldenRequestBodies) {
  auto client = MakeClient(Config{.CallerUserID = 5, .CallerAccountID = 9, .ListVolumesPlatform = 3});
  ASSERT_TRUE(client->GetProxyConfig(ctx_).ok());
  ASSERT_TRUE(client->ListVolumes(ctx_, true).ok());
  ASSERT_TRUE(client->GetActiveRule(ctx_, "drive").ok());
  ASSERT_TRUE(client->ListUserNodeAttrSnapshots(ctx_, {.IncludeSubscribed = false}).ok());
  ASSERT_TRUE(client->IssueUserSts(ctx_, {.Scene = 1, .Author = "device-d1"}).ok());
  ASSERT_TRUE(client->IssueUserSts(ctx_, {.Scene = 2, .Author = "cloud-<d&2>", .TTLSeconds = 600}).ok());
  ASSERT_TRUE(client->CheckUsage(ctx_, 42).ok());
  ASSERT_TRUE(client
                  ->DeviceDeleteNode(ctx_, {.DeviceID = "d1",
                                            .VolumeID = 42,
                                            .ObjectKey = "t/42/a.txt",
                                            .NodeType = 1,
                                            .DeleteMode = 2,
                                            .DeleteFrom = 3,
                                            .LogicalPath = "/a.txt",
                                            .Author = "device-d1"})
                  .ok());
  ASSERT_TRUE(client->DeviceDeleteNode(ctx_, {.DeviceID = "d1", .VolumeID = 42, .ObjectKey = "k"}).ok());

  EXPECT_EQ(Bodies(fb::kProxyConfigPath), std::vector<std::string>{R"({"user_id":5,"account_id":9})"});
  EXPECT_EQ(Bodies(fb::kVolumesListPath),
            std::vector<std::string>{R"({"include_subscribed":true,"user_id":5,"account_id":9,"client_platform":3})"});
  EXPECT_EQ(Bodies(fb::kActiveRulePath), std::vector<std::string>{R"({"business_line":"drive"})"});
  EXPECT_EQ(Bodies(fb::kNodeAttributesPath),
            std::vector<std::string>{R"({"include_subscribed":false,"user_id":5,"account_id":9})"});
  EXPECT_EQ(Bodies(fb::kIssueUserStsPath),
            (std::vector<std::string>{
                R"({"scene":1,"author":"device-d1","user_id":5,"account_id":9})",
                R"({"scene":2,"author":"cloud-\u003cd\u00262\u003e","ttl_seconds":600,"user_id":5,"account_id":9})"}));
  EXPECT_EQ(Bodies(fb::kUsageCheckPath), std::vector<std::string>{R"({"volume_id":"42"})"}) << "no identity";
  EXPECT_EQ(Bodies(fb::kDeviceDeletePath),
            (std::vector<std::string>{
                R"({"device_id":"d1","volume_id":42,"object_key":"t/42/a.txt","node_type":1,"delete_mode":2,)"
                R"("delete_from":3,"logical_path":"/a.txt","author":"device-d1","user_id":5,"account_id":9})",
                R"({"device_id":"d1","volume_id":42,"object_key":"k","node_type":0,"delete_from":0,)"
                R"("user_id":5,"account_id":9})"}));
}

TEST_F(OperationsTest, IdentityWhenUnknownAndPlatformZero) {
  auto client = MakeClient();
  ASSERT_TRUE(client->GetProxyConfig(ctx_).ok());
  ASSERT_TRUE(client->ListVolumes(ctx_, false).ok());
  EXPECT_EQ(Bodies(fb::kProxyConfigPath), std::vector<std::string>{R"({"account_id":0})"});
  EXPECT_EQ(Bodies(fb::kVolumesListPath), std::vector<std::string>{R"({"include_subscribed":false,"account_id":0})"});
}

TEST_F(OperationsTest, MetricReportBodies) {
  auto client = MakeClient();
  ASSERT_TRUE(client->ReportProxyMetrics(ctx_, {}, {}, 0, 0, 0).ok());
  ASSERT_TRUE(client->ReportProxyMetrics(ctx_, {}, {}, 3, 0, 0).ok());
  ASSERT_TRUE(client->ReportProxyMetrics(ctx_, {}, {}, 0, 4, 5).ok());

  mr::Record bare;  // no user, no account, nothing optional
  bare.InterfaceName = "list";
  bare.Method = "LOCAL";
  bare.StartedAtMs = 1;
  bare.FinishedAtMs = 2;
  bare.ErrorType = "";
  ASSERT_TRUE(client->ReportProxyMetrics(ctx_, {bare}, {}, 0, 0, 0).ok());

  mr::Record full;
  full.Environment = mr::Environment::kCloud;
  full.Protocol = mr::Protocol::kS3;
  full.InterfaceName = "put_object";
  full.Method = "PUT";
  full.UserID = 0;  // present, so written although 0
  full.AccountID = 9;
  full.DeviceID = "d1";
  full.VolumeID = 42;
  full.SourceVolumeID = 41;
  full.StartedAtMs = 1700000000000;
  full.FinishedAtMs = 1700000000123;
  full.Success = true;
  full.StatusCode = 200;
  full.ErrorType = "none";
  full.RequestBytes = 10;
  full.ResponseBytes = 0;
  full.ZORBCalls.push_back({.InterfaceName = "PutObject",
                            .Method = "PUT",
                            .VolumeID = 42,
                            .StartedAtMs = 5,
                            .FinishedAtMs = 6,
                            .Success = true,
                            .StatusCode = 200,
                            .ErrorType = "none",
                            .RequestBytes = 10,
                            .ResponseBytes = 0,
                            .sequence = 7});
  full.ZORBCalls.push_back({.InterfaceName = "HeadObject", .Method = "HEAD", .ErrorType = "not_found"});
  mr::LifecycleEvent ev;
  ev.Environment = mr::Environment::kDesktop;
  ev.Stage = mr::LifecycleStage::kMountVolume;
  ev.VolumeID = 42;
  ev.StartedAtMs = 10;
  ev.FinishedAtMs = 20;
  ev.ErrorCode = "unknown";
  ev.ErrorMessage = "boom";
  mr::LifecycleEvent ok_event;
  ok_event.Success = true;
  ok_event.ErrorCode = "none";
  ok_event.UserID = 3;
  ok_event.DeviceID = "d2";
  ASSERT_TRUE(client->ReportProxyMetrics(ctx_, {full}, {ev, ok_event}, 1, 2, 3).ok());

  std::vector<std::string> bodies = Bodies(fb::kMetricsReportPath);
  ASSERT_EQ(bodies.size(), 5u);
  EXPECT_EQ(bodies[0], R"({"records":[]})");
  EXPECT_EQ(bodies[1], R"({"records":[],"dropped_count":"3"})");
  EXPECT_EQ(bodies[2], R"({"records":[],"lifecycle_dropped_count":"4","change_log_event_time_fallback_count":"5"})");
  EXPECT_EQ(bodies[3],
            R"({"records":[{"environment":1,"protocol":3,"interface_name":"list","method":"LOCAL","account_id":"0",)"
            R"("started_at_ms":"1","finished_at_ms":"2","success":false,"error_type":"","zorb_calls":[]}]})");
  EXPECT_EQ(bodies[4],
            R"({"records":[{"environment":2,"protocol":1,"interface_name":"put_object","method":"PUT",)"
            R"("user_id":"0","account_id":"9","device_id":"d1","volume_id":"42","source_volume_id":"41",)"
            R"("started_at_ms":"1700000000000","finished_at_ms":"1700000000123","success":true,"status_code":200,)"
            R"("error_type":"none","request_bytes":"10","response_bytes":"0","zorb_calls":[)"
            R"({"interface_name":"PutObject","method":"PUT","volume_id":"42","started_at_ms":"5",)"
            R"("finished_at_ms":"6","success":true,"status_code":200,"error_type":"none","request_bytes":"10",)"
            R"("response_bytes":"0"},)"
            R"({"interface_name":"HeadObject","method":"HEAD","started_at_ms":"0","finished_at_ms":"0",)"
            R"("success":false,"error_type":"not_found"}]}],)"
            R"("dropped_count":"1","lifecycle_dropped_count":"2","change_log_event_time_fallback_count":"3",)"
            R"("lifecycle_events":[{"environment":1,"stage":3,"account_id":"0","volume_id":"42",)"
            R"("started_at_ms":"10","finished_at_ms":"20","success":false,"error_code":"unknown",)"
            R"("error_message":"boom"},)"
            R"({"environment":1,"stage":1,"user_id":"3","account_id":"0","device_id":"d2","started_at_ms":"0",)"
            R"("finished_at_ms":"0","success":true,"error_code":"none"}]})");
}

TEST_F(OperationsTest, MetricRecordsTakeTheCallerIdentityWhenMissing) {
  auto client = MakeClient(Config{.CallerUserID = 5, .CallerAccountID = 9});
  mr::Record r;
  mr::LifecycleEvent e;
  ASSERT_TRUE(client->ReportProxyMetrics(ctx_, {r}, {e}, 0, 0, 0).ok());
  base::json body = *server_.Requests(fb::kMetricsReportPath).at(0).json;
  EXPECT_EQ(body["records"][0]["user_id"], "5");
  EXPECT_EQ(body["records"][0]["account_id"], "9");
  EXPECT_EQ(body["lifecycle_events"][0]["user_id"], "5");
  EXPECT_EQ(body["lifecycle_events"][0]["account_id"], "9");

  server_.Script(fb::kMetricsReportPath, Answer::JSON({{"accepted_count", 7}, {"invalid_count", 2}}));
  auto res = client->ReportProxyMetrics(ctx_, {}, {}, 0, 0, 0);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->AcceptedCount, 7);
  EXPECT_EQ(res->InvalidCount, 2);
}

TEST_F(OperationsTest, ChangeEventBodies) {
  auto client = MakeClient(Config{.CallerUserID = 5});
  ChangeEvent put{.ObjectKey = "t/42/a.txt",
                  .EventType = kEventObjectWritten,
                  .EventTimeMs = 1700000000000,
                  .VolumeID = 42};
  ChangeEvent rename{.ObjectKey = "t/42/b.txt",
                     .OriginKey = "t/42/a.txt",
                     .OriginVolumeID = 41,
                     .EventType = kEventRenamed,
                     .EventTimeMs = 2,
                     .ETag = "\"e1\"",
                     .VersionID = "v1",
                     .Size = 12,
                     .VolumeID = 42,
                     .RequestID = "req-1",
                     .SourceDeviceID = "d1",
                     .VolumePrefix = "t/42/"};
  ASSERT_TRUE(client->ReportChangeEvents(ctx_, {put, rename}).ok());
  ASSERT_TRUE(client->ReportChangeEvents(ctx_, {}).ok());
  EXPECT_EQ(Bodies(fb::kChangeReportPath),
            (std::vector<std::string>{
                R"({"events":[{"objectKey":"t/42/a.txt","eventType":1,"eventTimeMs":1700000000000,"volumeId":42,)"
                R"("requestId":""},{"objectKey":"t/42/b.txt","originKey":"t/42/a.txt","originVolumeId":41,)"
                R"("eventType":8,"eventTimeMs":2,"etag":"\"e1\"","versionId":"v1","size":12,"volumeId":42,)"
                R"("requestId":"req-1","sourceDeviceId":"d1","volumePrefix":"t/42/"}],"user_id":5,"account_id":0})",
                R"({"events":[],"user_id":5,"account_id":0})"}));
  EXPECT_EQ(base::MarshalJSON(EncodeChangeEvent(put)), base::MarshalJSON(EncodeChangeEvents({put})[0]));

  server_.proxy().FailNextChangeEvents({0, 2});
  auto failed = client->ReportChangeEvents(ctx_, {put, put, put});
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(*failed, (std::vector<int32_t>{0, 2}));
  auto none = client->ReportChangeEvents(ctx_, {put});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty()) << "absent means none";
}

TEST_F(OperationsTest, StsArgumentsAreCheckedBeforeAnythingIsSent) {
  auto client = MakeClient();
  struct Case {
    IssueUserStsArgs args;
    const char* want;
  } cases[] = {
      {{.Scene = 0, .Author = ""}, "apiclient: STS author required"},
      {{.Scene = 1, .Author = ""}, "apiclient: STS author required"},
      {{.Scene = 0, .Author = "device-d1"}, "apiclient: STS scene required"},
  };
  for (const Case& c : cases) {
    auto res = client->IssueUserSts(ctx_, c.args);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().text(), c.want);
    EXPECT_EQ(Info(res.error()), nullptr) << "a plain error";
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(OperationsTest, ProxyConfigAnswer) {
  server_.Script(fb::kProxyConfigPath,
                 Answer::JSON({{"config",
                                {{"flush_interval_ms", 1500},
                                 {"rule_refresh_interval_ms", 2},
                                 {"sts_refresh_interval_ms", 3},
                                 {"policy_refresh_interval_ms", 4},
                                 {"discovery_refresh_interval_ms", 5},
                                 {"raw_http_read", true},
                                 {"api_max_retries", 6},
                                 {"api_retry_base_ms", 7},
                                 {"change_log_flush_interval_ms", 8},
                                 {"change_log_batch_size", 9},
                                 {"log_max_total_mb", 10},
                                 {"git_init_concurrency", 11},
                                 {"large_file_put_threshold_bytes", "4096"}}},
                               {"sts_token_refresh_generation", "12"}}));
  server_.Script(fb::kProxyConfigPath, Answer::JSON({{"code", 0}}));
  server_.Script(fb::kProxyConfigPath, Answer::JSON({{"config", {{"flush_interval_ms", "1500"}}}}));
  auto client = MakeClient();
  auto cfg = client->GetProxyConfig(ctx_);
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_EQ(cfg->FlushInterval, milliseconds(1500));
  EXPECT_EQ(cfg->RuleRefreshInterval, milliseconds(2));
  EXPECT_EQ(cfg->StsRefreshInterval, milliseconds(3));
  EXPECT_EQ(cfg->PolicyRefreshInterval, milliseconds(4));
  EXPECT_EQ(cfg->DiscoveryRefreshInterval, milliseconds(5));
  EXPECT_TRUE(cfg->RawHTTPRead);
  EXPECT_EQ(cfg->APIMaxRetries, 6);
  EXPECT_EQ(cfg->APIRetryBase, milliseconds(7));
  EXPECT_EQ(cfg->ChangeLogFlushInterval, milliseconds(8));
  EXPECT_EQ(cfg->ChangeLogBatchSize, 9);
  EXPECT_EQ(cfg->LogMaxTotalMB, 10);
  EXPECT_EQ(cfg->GitInitConcurrency, 11);
  EXPECT_EQ(cfg->LargeFilePutThresholdBytes, 4096);
  EXPECT_EQ(cfg->StsTokenRefreshGeneration, 12);

  auto empty = client->GetProxyConfig(ctx_);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "apiclient: code=-1 http_status=0 logid= class= attempts=0 msg=empty proxy config");
  EXPECT_EQ(ClassOf(empty.error()), "internal");

  auto strict = client->GetProxyConfig(ctx_);
  ASSERT_FALSE(strict.ok()) << "a 32-bit field takes no string";
  EXPECT_TRUE(Info(strict.error())->Message.starts_with(
      "decode response: json: cannot unmarshal string into field config.flush_interval_ms of type int32"))
      << strict.error().text();
}

TEST_F(OperationsTest, VolumeListAnswer) {
  server_.proxy().AddVolume({.volume_id = 42,
                             .name = "Team",
                             .tenant_id = "t1",
                             .owner_user_id = 77,
                             .account_id = 9,
                             .prefix_path = "t/42",
                             .business_line = "drive",
                             .rule_version = 3,
                             .created_at_ms = 1700000000000,
                             .readable_prefixes = {"a/", "b/"},
                             .zorb_endpoint = "zorb.example.test",
                             .zorb_region = "r1"});
  server_.proxy().AddVolume({.volume_id = 40, .name = "Second"});
  server_.proxy().AddVolume({.volume_id = 43, .name = "Shared"}, true);
  auto client = MakeClient();
  auto list = client->ListVolumes(ctx_, true);
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_EQ(list->Owned.size(), 2u);
  const Volume& v = list->Owned[0];
  EXPECT_EQ(v.VolumeID, 42);
  EXPECT_EQ(v.Name, "Team");
  EXPECT_EQ(v.TenantID, "t1");
  EXPECT_EQ(v.OwnerUserID, 77);
  EXPECT_EQ(v.AccountID, 9);
  EXPECT_EQ(v.PrefixPath, "t/42");
  EXPECT_EQ(v.BusinessLine, "drive");
  EXPECT_EQ(v.RuleVersion, 3);
  EXPECT_EQ(v.CreatedAtMs, 1700000000000);
  EXPECT_EQ(v.ReadablePrefixes, (std::vector<std::string>{"a/", "b/"}));
  EXPECT_EQ(v.ZORBEndpoint, "zorb.example.test");
  EXPECT_EQ(v.ZORBRegion, "r1");
  EXPECT_EQ(list->Owned[1].VolumeID, 40) << "the server's order";
  ASSERT_EQ(list->Subscribed.size(), 1u);
  EXPECT_EQ(list->Subscribed[0].VolumeID, 43);
}

TEST_F(OperationsTest, RuleSetAnswer) {
  server_.Script(fb::kActiveRulePath, Answer::JSON(base::json::object()));
  server_.Script(fb::kActiveRulePath,
                 Answer::JSON({{"rule_set",
                                {{"business_line", ""},
                                 {"rule_version", 4},
                                 {"active", false},
                                 {"rules",
                                  {{{"id", "r1"},
                                    {"enabled", true},
                                    {"priority", 10},
                                    {"type", 4},
                                    {"match",
                                     {{"physical_path", "p/"},
                                      {"logical_path", "/l"},
                                      {"file_name_in", {".DS_Store"}},
                                      {"dir_name_in", {"node_modules"}},
                                      {"ext_in", {".tmp"}}}},
                                    {"action", {{"visible", false}, {"from", "a"}, {"to", "b"}, {"mode", "m"}}},
                                    {"exclude_scopes", {1, 3}}},
                                   {{"id", "r2"}, {"action", base::json::object()}}}}}}}));
  auto client = MakeClient();
  auto none = client->GetActiveRule(ctx_, "drive");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->BusinessLine, "drive");
  EXPECT_EQ(none->RuleVersion, 0);
  EXPECT_TRUE(none->Rules.empty());

  auto set = client->GetActiveRule(ctx_, "drive");
  ASSERT_TRUE(set.ok()) << set.error().text();
  EXPECT_EQ(set->BusinessLine, "") << "taken as it is";
  EXPECT_EQ(set->RuleVersion, 4);
  ASSERT_EQ(set->Rules.size(), 2u);
  const ViewRuleDTO& r = set->Rules[0];
  EXPECT_EQ(r.ID, "r1");
  EXPECT_TRUE(r.Enabled);
  EXPECT_EQ(r.Priority, 10);
  EXPECT_EQ(r.Type, 4);
  EXPECT_EQ(r.Match.PhysicalPath, "p/");
  EXPECT_EQ(r.Match.LogicalPath, "/l");
  EXPECT_EQ(r.Match.FileNameIn, std::vector<std::string>{".DS_Store"});
  EXPECT_EQ(r.Match.DirNameIn, std::vector<std::string>{"node_modules"});
  EXPECT_EQ(r.Match.ExtIn, std::vector<std::string>{".tmp"});
  EXPECT_EQ(r.Action.Visible, false);
  EXPECT_EQ(r.Action.From, "a");
  EXPECT_EQ(r.Action.To, "b");
  EXPECT_EQ(r.Action.Mode, "m");
  EXPECT_EQ(r.ExcludeScopes, (std::vector<int32_t>{1, 3}));
  EXPECT_FALSE(set->Rules[1].Action.Visible.has_value()) << "visible may be absent";
}

TEST_F(OperationsTest, NodeAttributesGroupAndTheLaterRowWins) {
  server_.proxy().AddNodeAttribute({42, "/docs", "git", "1"});
  server_.proxy().AddNodeAttribute({42, "/docs", "git", "2"});
  server_.proxy().AddNodeAttribute({42, " /docs", "owner", "x"});
  server_.proxy().AddNodeAttribute({7, "/", "k", "v"});
  auto client = MakeClient();
  auto res = client->ListUserNodeAttrSnapshots(ctx_, {});
  ASSERT_TRUE(res.ok()) << res.error().text();
  const auto& by = res->AttributesByVolume;
  ASSERT_EQ(by.size(), 2u);
  EXPECT_EQ(by.at(42).at("/docs").at("git"), "2");
  EXPECT_EQ(by.at(42).at(" /docs").at("owner"), "x") << "paths kept as sent";
  EXPECT_EQ(by.at(7).at("/").at("k"), "v");

  server_.Script(fb::kNodeAttributesPath, Answer::JSON({{"code", 0}}));
  auto empty = client->ListUserNodeAttrSnapshots(ctx_, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->AttributesByVolume.empty());
}

TEST_F(OperationsTest, CredentialUsageAndDeleteAnswers) {
  auto client = MakeClient();
  server_.proxy().SetCredentialBucket("b1", "pre/");
  const int64_t before = base::UnixMillis(base::SystemClock().Now());
  auto cred = client->IssueUserSts(ctx_, {.Scene = 1, .Author = "device-d1"});
  ASSERT_TRUE(cred.ok()) << cred.error().text();
  EXPECT_EQ(cred->Bucket, "b1");
  EXPECT_EQ(cred->Prefix, "pre/");
  EXPECT_FALSE(cred->AccessKeyID.empty());
  EXPECT_FALSE(cred->SecretAccessKey.empty());
  EXPECT_FALSE(cred->SessionToken.empty());
  EXPECT_GE(cred->ExpireAtMs, before + 3600 * 1000) << "issued for the default hour";
  EXPECT_LE(cred->ExpireAtMs, base::UnixMillis(base::SystemClock().Now()) + 3600 * 1000);
  EXPECT_EQ(log_->Text().find(cred->SecretAccessKey), std::string::npos);

  server_.Script(fb::kIssueUserStsPath, Answer::JSON({{"code", 0}}));
  auto missing = client->IssueUserSts(ctx_, {.Scene = 1, .Author = "device-d1"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(Info(missing.error())->Message, "empty user credential");
  EXPECT_EQ(Info(missing.error())->Code, -1);

  server_.proxy().SetUploadAllowed(43, false);
  EXPECT_EQ(client->CheckUsage(ctx_, 42).value_or(false), true);
  EXPECT_EQ(client->CheckUsage(ctx_, 43).value_or(true), false);
  server_.Script(fb::kUsageCheckPath, Answer::JSON({{"used_bytes", "1"}}));
  EXPECT_EQ(client->CheckUsage(ctx_, 42).value_or(true), false) << "missing means not allowed";

  server_.Script(fb::kDeviceDeletePath, Answer::JSON({{"trash_id", "9"}, {"status", 2}, {"success_count", "3"},
                                                      {"failed_count", 4}}));
  auto del = client->DeviceDeleteNode(ctx_, {.VolumeID = 1});
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(del->TrashID, 9);
  EXPECT_EQ(del->Status, 2);
  EXPECT_EQ(del->SuccessCount, 3);
  EXPECT_EQ(del->FailedCount, 4);
  server_.Script(fb::kDeviceDeletePath, Answer::JSON({}));
  del = client->DeviceDeleteNode(ctx_, {.VolumeID = 1});
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(del->TrashID, 0);
  for (int32_t code : {40320, 40440}) {
    server_.Script(fb::kDeviceDeletePath, Answer::Code(code, "no"));
    del = client->DeviceDeleteNode(ctx_, {.VolumeID = 1});
    ASSERT_FALSE(del.ok());
    EXPECT_EQ(apiclient::CodeOf(del.error()), code);
  }
}

}  // namespace
}  // namespace orveldrive::apiclient
