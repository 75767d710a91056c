/*
 * Pins the heartbeat's JSON in both directions. GoldenRequest is the shared starting point: one
 * test sends it through a client and compares the recorded body byte for byte, another fills in
 * the optional members and looks for fragments of the encoded text. Answers are covered by a table
 * for the sampling block and by edited copies of a standard policy run through DecodeAnswer. The
 * corpus test passes generated text to the fuzz entry point, where a broken property aborts the
 * whole test process instead of failing one expectation.
 */
#include "orvel-drive/client/core/heartbeat/wire.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/io.h"
#include "orvel-drive/client/core/heartbeat/heartbeat_test_util.h"

// Defined in wire_fuzz.cpp, which has to be linked into this test. The declaration stays outside
// the namespaces, beside the definition's own scope, and repeats its C linkage.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace orveldrive::heartbeat {
namespace {

using base::json;
using base::ordered_json;

// Times and counters are fixed so that the encoded body is the same on each run. Request has no
// member for "os" or "arch"; those two keys of the golden body come from elsewhere.
Request GoldenRequest() {
  Request r;
  r.DeviceID = "dev-1";
  r.ClientVersion = "1.2.3";
  r.StartedAtMs = 1765000000000;
  r.ReportedAtMs = 1765000030000;
  // Counters not named here stay 0 and are still written, as "upload_waiting":0 and
  // "file_too_large_count":"0" in the golden body show. Designated initialisers must follow the
  // declaration order of RuntimeStats.
  r.Stats = RuntimeStats{.VolumeCount = 1, .ActiveVolumeCount = 1, .PendingScanCount = 5, .PendingUploadCount = 6,
                         .PendingApplyCount = 7, .ErrorFileCount = 2, .UploadInflight = 1, .DownloadWaiting = 3,
                         .UploadConcurrencyLimit = 3, .DownloadConcurrencyLimit = 3, .TreeScanConcurrencyLimit = 1,
                         .DeviceSyncEnabled = true};
  // Starting from the defaults makes the golden body spell them out, so a changed default in
  // runtimepolicy breaks the comparison as well as a changed encoder.
  r.EffectivePolicy = runtimepolicy::Default();
  r.EffectivePolicy.ConfigVersion = 12;
  r.EffectivePolicy.DiagnosticSampling.ExpiresAtMs = 1765000600000;
  r.EffectivePolicy.DiagnosticSampling.IntervalSeconds = 10;
  r.EffectivePolicy.DiagnosticSampling.TargetVolumeCount = 2;
  r.EffectivePolicy.DiagnosticSampling.TargetVolumeIDs[0] = 7;
  r.EffectivePolicy.DiagnosticSampling.TargetVolumeIDs[1] = 9;
  r.EffectivePolicy.DiagnosticSampling.TargetVolumeIDs[2] = 11;  // beyond the count: not sent
  r.Coverage.VolumeStatsLimit = 200;
  r.SyncRootStatus = "healthy";
  r.BootID = "boot-1";
  return r;
}

// Compared as text, so key order and quoting count: the 64-bit pending_scan_count is "5" while the
// 32-bit volume_count is a bare 1. Members left empty show three treatments: account_id is written
// as "0", volume_stats as null, and user_id, sync_root_error_code, affected_volume_count and
// stuck_changes are absent.
constexpr std::string_view kGoldenBody =
    R"({"device_id":"dev-1","client_version":"1.2.3","os":"darwin","arch":"amd64",)"
    R"("started_at_ms":"1765000000000","reported_at_ms":"1765000030000",)"
    R"("stats":{"volume_count":1,"active_volume_count":1,"paused_volume_count":0,"pending_scan_count":"5",)"
    R"("pending_upload_count":"6","pending_apply_count":"7","file_too_large_count":"0","error_file_count":"2",)"
    R"("upload_inflight":1,"upload_waiting":0,"download_inflight":0,"download_waiting":3,"tree_scan_inflight":0,)"
    R"("tree_scan_waiting":0,"upload_concurrency_limit":3,"download_concurrency_limit":3,)"
    R"("tree_scan_concurrency_limit":1,"device_sync_enabled":true},)"
    R"("effective_policy":{"config_version":"12","client_enabled":true,"max_upload_file_size_bytes":"1073741824",)"
    R"("max_upload_concurrency":3,"max_download_concurrency":3,"max_tree_scan_concurrency":1,)"
    R"("local_scan_config":{"rate_limit_per_second":50},"heartbeat_interval_seconds":30,)"
    R"("audit_interval_seconds":1800,"audit_cooldown_seconds":900,"local_reconcile_interval_seconds":900,)"
    R"("volume_refresh_interval_seconds":30,"device_subscription_poll_interval_seconds":300,)"
    R"("runtime_snapshot_interval_seconds":600,"diagnostic_snapshot_row_limit":20,)"
    R"("exception_heartbeat_min_interval_seconds":30,"upload_apply_backlog_threshold_seconds":600,)"
    R"("scan_backlog_threshold_seconds":1800,"continuous_failure_threshold":3,"pull_changes_limit":1000,)"
    R"("pull_min_interval_ms":100,"change_log_sync_config":{"idle_pull_interval_ms":10000,)"
    R"("pull_changes_limit":1000,"pull_min_interval_ms":100},"heartbeat_volume_stats_limit":200,)"
    R"("proxy_request_config":{"head_timeout_seconds":60,"flat_list_enabled":false,"tree_list_page_size":500},)"
    R"("sqlite_config":{"max_read_connections":1},"diagnostic_sampling":{"expires_at_ms":"1765000600000",)"
    R"("interval_seconds":10,"target_volume_ids":["7","9"]}},)"
    R"("account_id":"0","volume_stats":null,"volume_stats_truncated":false,)"
    R"("volume_stats_coverage":{"volume_stats_limit":200,"omitted_volume_count":0,)"
    R"("omitted_unhealthy_volume_count":0,"omitted_error_file_count":"0"},)"
    R"("sync_root_status":"healthy","boot_id":"boot-1"})";

using WireTest = testing::HeartbeatTest;

// Goes through the client rather than EncodeRequest, so the comparison is made on the body the
// backend received.
TEST_F(WireTest, GoldenRequestOnTheWire) {
  auto client = MakeClient();
  ASSERT_TRUE(client->Heartbeat(base::Context::Background(), GoldenRequest()).ok());
  auto reqs = backend().Requests(fake_heartbeat::kHeartbeatPath);
  // Must be an ASSERT: with no recorded request, reqs[0] below would read past the end.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, kGoldenBody);
}

// Each expected fragment spans several neighbouring keys, so an extra, missing or reordered member
// inside it breaks the match even though the body is only searched for substrings.
TEST(WireFormTest, OptionalMembers) {
  Request r = GoldenRequest();
  r.UserID = 42;
  r.AccountID = 9;
  // Assigning a whole new block also drops the two target volumes set by GoldenRequest. With an
  // interval of 0 and no targets only the expiry remains: {"expires_at_ms":"1"}.
  r.EffectivePolicy.DiagnosticSampling = {.ExpiresAtMs = 1, .IntervalSeconds = 0};
  // Has no reason code, so its expected object ends at stuck_change_count, without a stage, an age
  // or a diagnostic.
  VolumeStats quiet{.VolumeID = 7, .State = VolumeState::kStopped};
  // The reason code brings the stage and the age with it, so an age of 0 appears as "0". The
  // diagnostic works the other way: of its members only the two that are set, last_failure_code
  // and last_failure_at_ms, are written.
  VolumeStats blocked{.VolumeID = 8, .State = VolumeState::kError, .ErrorFileCount = 4, .ReasonCode = "apply_failed",
                      .BlockedStage = "apply", .OldestPendingAgeSeconds = 0,
                      .Diagnostic = VolumeDiagnostic{.LastFailureCode = "E1", .LastFailureAtMs = 5},
                      .SyncWorkMetrics = ordered_json{{"works", ordered_json::array()}}};
  r.Volumes = {quiet, blocked};
  r.VolumeStatsTruncated = true;
  r.AffectedVolumeCount = 2;
  r.StuckChanges = {StuckChange{"8", 77, "a/<b>", 6, "too_big", 9}};
  r.StuckChangesTruncated = true;
  r.BootID.clear();
  r.SyncRootStatus = "missing";
  r.SyncRootErrorCode = "root_gone";
  r.RequestMetrics = ordered_json{{"entries", 1}};
  // An optional that holds an empty object is present and is written as {}; only an optional
  // without a value leaves its key out.
  r.ProcessResourceWindow = ordered_json::object();
  r.SQLiteMetrics = ordered_json{{"x", "1"}};
  // The summary is text that happens to hold JSON. It is expected as a string with its quotes
  // escaped, not as a nested object.
  r.CommandResults = {devicecommand::Result{"c1", "succeeded", "ok", R"({"n":1})", "5", "6"}};
  const std::string body = EncodeRequest(r);
  for (std::string_view piece : {
           R"("effective_policy":{"config_version":"12",)",
           R"("diagnostic_sampling":{"expires_at_ms":"1"}},"user_id":"42","account_id":"9",)",
           R"("volume_stats":[{"volume_id":"7","state":3,"pending_scan_count":"0","pending_upload_count":"0",)"
           R"("pending_apply_count":"0","file_too_large_count":"0","error_file_count":"0","stuck_change_count":"0"},)"
           R"({"volume_id":"8","state":4,"pending_scan_count":"0","pending_upload_count":"0","pending_apply_count":"0",)"
           R"("file_too_large_count":"0","error_file_count":"4","stuck_change_count":"0","reason_code":"apply_failed",)"
           R"("blocked_stage":"apply","oldest_pending_age_seconds":"0",)"
           R"("diagnostic":{"last_failure_code":"E1","last_failure_at_ms":"5"},"sync_work_metrics":{"works":[]}}],)"
           R"("volume_stats_truncated":true,)",
           R"("sync_root_status":"missing","sync_root_error_code":"root_gone","affected_volume_count":2,)"
           R"("stuck_changes":[{"volume_id":"8","seq":"77","object_key":"a/\u003cb\u003e","event_type":6,)"
           R"("error_code":"too_big","first_seen_at_ms":"9"}],"stuck_changes_truncated":true,)"
           R"("request_metrics":{"entries":1},"process_resource_window":{},"sqlite_metrics":{"x":"1"},)"
           R"("command_results":[{"command_id":"c1","status":"succeeded","result_code":"ok",)"
           R"("summary_json":"{\"n\":1}","log_since_ms":"5","log_until_ms":"6"}]})",
       }) {
    EXPECT_NE(body.find(piece), std::string::npos) << piece << "\nin " << body;
  }
  // Searching the whole body is enough, because no value set in this test contains the key's name.
  EXPECT_EQ(body.find("boot_id"), std::string::npos);
}

// Both ends of the range are inclusive. 2147483648 is one past the top, and -1 is refused although
// it fits an int32_t, because these are counts. The field name passed in reappears in the message.
TEST(WireFormTest, CheckedInt32) {
  EXPECT_EQ(*CheckedInt32(0, "volume_count"), 0);
  EXPECT_EQ(*CheckedInt32(2147483647, "volume_count"), 2147483647);
  EXPECT_EQ(CheckedInt32(2147483648, "volume_count").error().text(),
            "heartbeat volume_count out of int32 range: 2147483648");
  EXPECT_EQ(CheckedInt32(-1, "download_waiting").error().text(), "heartbeat download_waiting out of int32 range: -1");
}

// An absent or empty expiry means no sampling and is accepted whatever the interval says. Once an
// expiry is given it must not be negative, and the interval must be there too. An interval of 99
// passes. Target IDs may mix strings and numbers, as in ["3",4], and the index in an error counts
// from 0: ["1",null] fails at index 1.
TEST(WireFormTest, DiagnosticSamplingFromResponse) {
  struct Case {
    std::string block;
    std::string error;  // empty: accepted
    int32_t count = 0;
  } cases[] = {
      {"null", ""},
      {R"({"interval_seconds":10})", ""},
      {R"({"expires_at_ms":"","interval_seconds":10})", ""},
      {R"({"expires_at_ms":"-1","interval_seconds":10})", "missing or invalid expiry/interval"},
      {R"({"expires_at_ms":"5"})", "missing or invalid expiry/interval"},
      {R"({"expires_at_ms":"5","interval_seconds":null})", "missing or invalid expiry/interval"},
      {R"({"expires_at_ms":5,"interval_seconds":99})", "", 0},
      {R"({"expires_at_ms":5,"interval_seconds":10,"target_volume_ids":["1",null]})", "invalid target volume at index 1"},
      {R"({"expires_at_ms":5,"interval_seconds":10,"target_volume_ids":["0"]})", "invalid target volume at index 0"},
      {R"({"expires_at_ms":5,"interval_seconds":10,"target_volume_ids":["3","4","3"]})", "duplicate target volume"},
      {R"({"expires_at_ms":5,"interval_seconds":10,"target_volume_ids":["3",4]})", "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    auto doc = base::ParseOrderedJSON(c.block);
    ASSERT_TRUE(doc.ok());
    // The "null" row stands for an answer without the block, which the function takes as a null
    // pointer.
    auto r = DiagnosticSamplingFromResponse(doc->is_null() ? nullptr : &*doc);
    if (c.error.empty()) {
      // A failed ASSERT leaves the whole test, so later rows are not run; it keeps the next line
      // from reading a value that is not there.
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->TargetVolumeCount, c.count);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// The change-log block takes the top-level pull settings and overrides
// them both ways.
TEST(WireFormTest, ChangeLogBlock) {
  // The edit runs last, so it can remove or replace what the two lines before it set. A failed
  // decode is reported with EXPECT because ASSERT returns void and cannot be used in a lambda that
  // returns a policy.
  auto decode = [](const std::function<void(json&)>& edit) {
    json p = fake_heartbeat::HeartbeatRoutes::StandardPolicy(false);
    p["pull_changes_limit"] = 500;
    p["pull_min_interval_ms"] = 250;
    edit(p);
    auto out = DecodeAnswer(base::MarshalJSON(json{{"code", 0}, {"policy", p}}), "");
    EXPECT_EQ(out.fault, AnswerFault::kNone) << out.error.text();
    return out.answer.Policy;
  };
  // Without the block, its limit and interval are taken from the top-level 500 and 250, and the
  // idle interval from the default of 10000.
  auto p = decode([](json& p) { p.erase("change_log_sync_config"); });
  EXPECT_EQ(p.ChangeLogSyncConfig, (runtimepolicy::ChangeLogSyncConfig{10000, 500, 250}));
  // A partial block mixes both sources: 7 and 9 are its own, while the missing interval is the
  // top-level 250. The block's 9 also replaces the top-level 500 in PullChangesLimit.
  p = decode([](json& p) { p["change_log_sync_config"] = {{"idle_pull_interval_ms", 7}, {"pull_changes_limit", 9}}; });
  EXPECT_EQ(p.ChangeLogSyncConfig, (runtimepolicy::ChangeLogSyncConfig{7, 9, 250}));
  EXPECT_EQ(p.PullChangesLimit, 9);
  EXPECT_EQ(p.PullMinIntervalMilliseconds, 250);
  // The same for the other setting: 3 reaches the top-level interval, and the block's missing
  // limit is filled with 500.
  p = decode([](json& p) { p["change_log_sync_config"] = {{"pull_min_interval_ms", 3}}; });
  EXPECT_EQ(p.ChangeLogSyncConfig, (runtimepolicy::ChangeLogSyncConfig{10000, 500, 3}));
  EXPECT_EQ(p.PullMinIntervalMilliseconds, 3);
  // Fields not in the answer come from the defaults, not the policy in force;
  // required ones are taken as they are, unclamped.
  p = decode([](json& p) {
    p.erase("volume_refresh_interval_seconds");
    p["max_upload_concurrency"] = -4;
    // The usual spelling is removed first, so the 7 expected below can only come from the key in
    // mixed case.
    p.erase("heartbeat_interval_seconds");
    p["Heartbeat_Interval_Seconds"] = 7;  // member names match without letter case
    p["unknown_member"] = {1, 2};
  });
  EXPECT_EQ(p.VolumeRefreshIntervalSeconds, 30);
  EXPECT_EQ(p.MaxUploadConcurrency, -4);
  EXPECT_EQ(p.HeartbeatIntervalSeconds, 7);
}

// Inputs are of two kinds: random token sequences, which mostly probe the parser, and nearly whole
// policies, which get further into the policy assembly.
TEST(WireFuzzTest, GeneratedCorpus) {
  // Log lines written while decoding thousands of damaged answers go to memory instead of the test
  // output.
  logs::SetOutput(std::make_shared<base::MemoryWriter>());
  const std::string policy = base::MarshalJSON(fake_heartbeat::HeartbeatRoutes::StandardPolicy(true));
  static const std::string pieces[] = {
      "{", "}", "[", "]", ",", ":", "\"", "null", "0", "1", "-1", "1.5", "1e2", "\"12\"", "\"\"", "true",
      "\"policy\"", "\"code\"", "\"BaseResp\"", "\"StatusCode\"", "\"commands\"", "\"config_version\"",
      "\"diagnostic_sampling\"", "\"expires_at_ms\"", "\"interval_seconds\"", "\"target_volume_ids\"",
      "\"sqlite_config\"", "\"proxy_request_config\"", "\"head_timeout_seconds\"", "\"change_log_sync_config\"",
      "99999999999999999999", "\xFF", " "};
  // The fixed seed repeats the same corpus on every run with a given standard library; the
  // distributions' results may differ between libraries.
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> len(0, 30);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  // The upper end is inclusive: a cut at policy.size() removes nothing and appends the piece, and
  // replace() accepts that position.
  std::uniform_int_distribution<size_t> cut(0, policy.size());
  for (int i = 0; i < 20000; ++i) {
    std::string input;
    // Every fourth input, 5000 of the 20000, is of this kind.
    if (i % 4 == 0) {
      // A whole answer with one stretch of the policy replaced.
      std::string p = policy;
      size_t at = cut(rng);
      // Takes out up to 3 bytes, fewer near the end: a cut one byte before the end removes just
      // that byte.
      p.replace(at, std::min<size_t>(p.size() - at, 3), pieces[pick(rng)]);
      input = R"({"code":0,"policy":)" + p + "}";
    } else {
      // A length of 0 leaves the input empty, so the empty body is covered too.
      for (int j = len(rng); j > 0; --j) input += pieces[pick(rng)];
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  const std::string whole = R"({"code":0,"policy":)" + policy + "}";
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(whole.data()), whole.size());
  logs::SetOutput(nullptr);
}

}  // namespace
}  // namespace orveldrive::heartbeat
