// The sync control and failure retry methods of the real program in full
// mode with a device id, against the local cloud emulator (the device
// subscription of the fake gateway): the device and volume status words
// from queue counters seeded with sqlite3, the occupancy fields, the
// outcomes of drive.retrySyncFailures with the failure rows afterwards,
// one subscription call per volume of a request, and the answer before the
// coordinator is bound.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/cloud_emulator/harness.h"
#include "testing/fake_backend/subscription_routes.h"

namespace orveldrive::corecmd::sync_control_program_test {
namespace {

namespace fs = std::filesystem;
using cloud_emulator::Harness;
using fake_backend::DeviceRecord;
using fake_backend::kGetDeviceSubscriptionPath;

constexpr const char* kDevice = "dev-e2e";

std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool HaveTools() { return !RunCommand("command -v sqlite3").empty() && !RunCommand("command -v curl").empty(); }

base::json J(const std::string& text) {
  auto v = base::ParseJSON(text);
  return v.ok() ? *v : base::json("unparsable: " + text);
}

class SyncControlProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTools()) GTEST_SKIP() << "needs sqlite3 and curl";
    cloud_emulator::HarnessOptions o;
    o.core_binary = ORVELDRIVE_CORE_BIN;
    o.emulator.volumes = {{1, "one"}, {2, "two"}, {3, "three"}, {4, "four"}};
    // No poll of the subscription of its own during the test: every call
    // on the fake comes from a request.
    o.core_env = {std::string("DEVICE_ID=") + kDevice, "ORVEL_DRIVE_SUBSCRIPTION_POLL_INTERVAL=1h"};
    o.start_core = false;
    auto h = Harness::Start(std::move(o));
    ASSERT_TRUE(h.ok()) << h.error().text();
    h_ = std::move(*h);
  }
  fake_backend::Server& backend() { return h_->emulator().backend(); }
  void SetDevice(DeviceRecord r) { backend().subscription().SetDevice(kDevice, std::move(r)); }
  static DeviceRecord Granted() {
    DeviceRecord r;
    r.enabled = true;
    return r;
  }
  size_t SubscriptionCalls() { return backend().Requests(kGetDeviceSubscriptionPath).size(); }

  // Runs statements on the ledger with the sqlite3 program, next to the
  // running core.
  void Seed(const std::string& sql) {
    const std::string file = h_->dir() + "/seed.sql";
    std::ofstream(file, std::ios::trunc) << ".timeout 20000\n" << sql << "\n";
    const std::string out = RunCommand("sqlite3 -bail '" + h_->core().LedgerPath() + "' < '" + file + "' 2>&1");
    ASSERT_EQ(out, "") << sql;
  }
  std::string Value(const std::string& sql) {
    auto v = h_->core().LedgerValue(sql);
    return v.ok() ? *v : v.error().text();
  }
  // The failure row as "state/error_code", or "<none>".
  std::string FailureState(const std::string& task) {
    return Value("SELECT COALESCE((SELECT state || '/' || error_code FROM sync_failures WHERE task_id = '" + task +
                 "'), '<none>')");
  }
  // One JSON-RPC call with curl: the answer's "result", or {"error": its
  // error (or what went wrong)}, an object either way.
  base::json Call(const std::string& method, base::json params = base::json::object()) {
    auto port = h_->core().WaitForPort(std::chrono::minutes(3));
    if (!port.ok()) return {{"error", port.error().text()}};
    const std::string file = h_->dir() + "/request.json";
    std::ofstream(file, std::ios::trunc)
        << base::MarshalJSON(base::json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}});
    const std::string out = RunCommand("curl -s --max-time 60 -H 'Content-Type: application/json' --data-binary @'" +
                                       file + "' http://127.0.0.1:" + std::to_string(*port) + "/rpc");
    base::json answer = J(out);
    if (answer.is_object() && answer.contains("result") && answer["result"].is_object()) return answer["result"];
    if (answer.is_object() && answer.contains("error")) return {{"error", answer["error"]}};
    return {{"error", "no answer: " + out}};
  }
  void WaitReady() {
    ASSERT_TRUE(h_->WaitFor([&] { return Call("drive.healthCheck").value("status", "") == "ready"; }))
        << h_->core().RunLog();
  }

  std::unique_ptr<Harness> h_;
};

// Until the coordinator has started (here: held at its first resolve of the
// subscription), every sync control and retry method answers the -32000
// error naming the unbound coordinator; afterwards they answer.
TEST_F(SyncControlProgramTest, MethodsAnswerNotBoundUntilTheCoordinatorRuns) {
  SetDevice(Granted());
  backend().Hold(kGetDeviceSubscriptionPath);
  ASSERT_FALSE(h_->StartCore());
  ASSERT_TRUE(backend().WaitForRequests(kGetDeviceSubscriptionPath, 1, std::chrono::minutes(3)))
      << h_->core().RunLog();
  const base::json not_bound = J(R"({"error":{"code":-32000,"message":"synccontrol: coordinator not bound"}})");
  const std::vector<std::pair<std::string, base::json>> calls = {
      {"drive.getDeviceSyncStatus", base::json::object()},
      {"drive.setDeviceSync", {{"enabled", true}}},
      {"drive.getVolumeSyncStatus", {{"volumeId", "1"}}},
      {"drive.batchGetVolumeSyncStatus", base::json::object()},
      {"drive.setVolumeSync", {{"volumeId", "1"}, {"enabled", true}}},
      {"drive.batchSetVolumeSync", {{"volumeIds", {"1"}}, {"enabled", true}}},
      {"drive.retrySyncFailures", {{"all", true}}},
  };
  for (const auto& [method, params] : calls) {
    EXPECT_EQ(Call(method, params), not_bound) << method;
  }
  backend().Release(kGetDeviceSubscriptionPath);
  WaitReady();
  EXPECT_EQ(Call("drive.getDeviceSyncStatus"), J(R"({"enabled":true,"status":"synced","rootStatus":"healthy"})"));
}

TEST_F(SyncControlProgramTest, StatusWordsOccupancyAndRetryOutcomes) {
  SetDevice(Granted());
  ASSERT_FALSE(h_->StartCore());
  for (int64_t v : {1, 2}) {
    auto root = h_->EnableVolume(v);
    ASSERT_TRUE(root.ok()) << root.error().text() << "\n" << h_->core().RunLog();
    ASSERT_TRUE(h_->WaitForQuiet(v)) << h_->Explain(v);
  }
  const std::string root1 = h_->VolumeRoot(1), root2 = h_->VolumeRoot(2);

  // ---- Status words from the queue counters (volume 3 is switched off).
  struct StatusCase {
    const char* name;
    const char* counters;  // rows of volume_queue_stats
    const char* device;
    std::vector<std::string> volumes;  // the status words of volumes 1 to 4
  };
  const std::vector<StatusCase> statuses = {
      {"clean", "('1',0,0,0,0), ('2',0,0,0,0)", "synced", {"synced", "synced", "not_enabled", "not_enabled"}},
      {"pending applies", "('1',0,3,0,0)", "syncing", {"syncing", "synced", "not_enabled", "not_enabled"}},
      {"pending uploads", "('2',2,0,0,0)", "syncing", {"synced", "syncing", "not_enabled", "not_enabled"}},
      {"an upload error beats pending work", "('1',0,3,1,0), ('2',2,0,0,0)", "sync_failed",
       {"sync_failed", "syncing", "not_enabled", "not_enabled"}},
      {"a file too large", "('2',0,0,0,1)", "sync_failed", {"synced", "sync_failed", "not_enabled", "not_enabled"}},
      {"a switched-off volume is not counted", "('3',4,0,5,0)", "synced",
       {"synced", "synced", "not_enabled", "not_enabled"}},
  };
  for (const StatusCase& c : statuses) {
    SCOPED_TRACE(c.name);
    Seed(std::string("DELETE FROM volume_queue_stats; INSERT INTO volume_queue_stats(volume_id, "
                     "pending_upload_count, pending_apply_count, upload_error_count, file_too_large_count) VALUES ") +
         c.counters + ";");
    base::json want = {{"enabled", true}, {"status", c.device}, {"rootStatus", "healthy"}};
    EXPECT_EQ(Call("drive.getDeviceSyncStatus"), want);
    base::json all = Call("drive.batchGetVolumeSyncStatus");
    std::vector<std::string> words;
    for (const base::json& item : all.value("items", base::json::array())) words.push_back(item.value("status", ""));
    EXPECT_EQ(words, c.volumes) << all.dump();
    base::json one = Call("drive.getVolumeSyncStatus", {{"volumeId", "1"}});
    EXPECT_EQ(one, base::json({{"volumeId", "1"},
                               {"localPath", root1},
                               {"enabled", true},
                               {"status", c.volumes[0]},
                               {"rootStatus", "healthy"}}));
  }
  EXPECT_EQ(Call("drive.getVolumeSyncStatus", {{"volumeId", "42"}}),
            J(R"({"volumeId":"42","enabled":false,"status":"not_enabled"})"));
  Seed("DELETE FROM volume_queue_stats;");

  // ---- Occupancy, whatever "enabled" says; only the exact upper or lower
  // case words count.
  struct OccupancyCase {
    const char* name;
    bool enabled;
    const char* occupancy;
    const char* organization;
    const char* want;  // the result, or the end of the error's text
  };
  const std::vector<OccupancyCase> occupancies = {
      {"another user", false, "OCCUPIED_BY_OTHER_USER", "",
       R"({"enabled":false,"status":"not_enabled","occupancyStatus":"occupied_by_other_user",
           "occupiedUserId":"77","occupiedAccountId":"88"})"},
      {"another organisation", false, "occupied_by_other_organization", "Acme",
       R"({"enabled":false,"status":"not_enabled","occupancyStatus":"occupied_by_other_organization",
           "occupiedUserId":"77","occupiedAccountId":"88","occupiedOrganizationName":"Acme"})"},
      {"mixed case is refused", true, "Occupied_By_Other_User", "",
       R"(unknown device occupancy status "Occupied_By_Other_User")"},
      {"enabled and occupied", true, "OCCUPIED_BY_OTHER_USER", "",
       R"({"enabled":true,"status":"synced","rootStatus":"healthy","occupancyStatus":"occupied_by_other_user",
           "occupiedUserId":"77","occupiedAccountId":"88"})"},
      {"unoccupied", true, "UNOCCUPIED", "", R"({"enabled":true,"status":"synced","rootStatus":"healthy"})"},
  };
  for (const OccupancyCase& c : occupancies) {
    SCOPED_TRACE(c.name);
    DeviceRecord r;
    r.enabled = c.enabled;
    r.occupancy = c.occupancy;
    r.occupied_user_id = 77;
    r.occupied_account_id = 88;
    r.occupied_organization_name = c.organization;
    SetDevice(r);
    base::json got = Call("drive.getDeviceSyncStatus");
    if (c.want[0] == '{') {
      EXPECT_EQ(got, J(c.want));
    } else {
      // The backend's answer could not be read: the call fails with the
      // subscription error, which names the answer's log id.
      EXPECT_EQ(got["error"]["code"], -32000) << got.dump();
      const std::string text = got["error"].value("message", "");
      EXPECT_TRUE(text.starts_with("coordinator: device subscription service unavailable: decode "
                                   "GetDeviceSubscription logid="))
          << text;
      EXPECT_TRUE(text.ends_with(c.want)) << text;
    }
  }
  // A device occupied by someone else is not switched on.
  DeviceRecord occupied;
  occupied.occupancy = "OCCUPIED_BY_OTHER_USER";
  SetDevice(occupied);
  EXPECT_EQ(Call("drive.setDeviceSync", {{"enabled", true}}), J(R"({"enabled":false})"));
  EXPECT_EQ(Call("drive.getVolumeSyncStatus", {{"volumeId", "1"}})["status"], "not_enabled");
  h_->core().Stop();

  // ---- Failures, seeded while the core is down. Volume 4 is switched on
  // with a folder the core did not make (so no worker runs for it), volume
  // 3 stays off, volume 9 is not listed.
  SetDevice(Granted());
  const std::string root4 = h_->VolumeRoot(4);
  ASSERT_FALSE(root4.empty());
  fs::create_directories(root4);
  std::ofstream(root4 + "/keep.txt") << "not ours";
  auto failure = [](const std::string& task, const std::string& volume, const std::string& code,
                    const std::string& state) {
    return "INSERT INTO sync_failures(task_id, history_id, volume_id, logical_path, kind, op, direction, source, "
           "error_code, error_message, state, first_failed_at, updated_at) VALUES ('" +
           task + "', '" + task + "', '" + volume + "', 'p-" + task + "', 'file', 'upsert', 'upload', 'local', '" + code +
           "', 'boom', '" + state + "', 5, 5);\n";
  };
  std::string seed =
      "UPDATE device_config SET value = '[\"1\",\"2\",\"4\"]' WHERE key = 'sync.volume_enabled';\n"
      // The queued upload of a file that is gone by now.
      "INSERT INTO pending_uploads(op_id, client_op_id, volume_id, op, kind, logical_path, size, state, retry_count, "
      "created_at, updated_at) VALUES ('ok', 'ok', '1', 'upsert', 'file', 'ghost.txt', 10, 'error', 0, 1, 1);\n"
      "INSERT INTO sync_failures(task_id, history_id, volume_id, logical_path, kind, op, direction, source, "
      "error_code, error_message, state, first_failed_at, updated_at) VALUES ('upload:ok', 'upload:ok', '1', "
      "'ghost.txt', 'file', 'upsert', 'upload', 'local', 'e', 'boom', 'failed', 5, 5);\n";
  seed += failure("upload:retrying", "1", "e", "retrying");
  seed += failure("upload:conflict", "1", "version_conflict", "failed");
  seed += failure("upload:obsolete", "1", "e", "failed");
  seed += failure("upload:off", "3", "e", "failed");
  seed += failure("upload:stopped", "4", "e", "failed");
  for (int i = 0; i < 10; ++i) seed += failure("upload:t" + std::to_string(i), "2", "e", "failed");
  Seed(seed);
  ASSERT_FALSE(h_->StartCore());
  WaitReady();
  ASSERT_EQ(Call("drive.getVolumeSyncStatus", {{"volumeId", "4"}})["status"], "sync_failed") << h_->core().RunLog();
  // Failures of a volume the backend does not list, seeded while the core
  // runs (its start-up removes such rows).
  Seed(failure("upload:gone1", "9", "e", "failed") + failure("upload:gone2", "9", "e", "failed"));

  const size_t before = SubscriptionCalls();
  base::json r = Call("drive.retrySyncFailures",
                      {{"historyIds",
                        {"upload:ok", "upload:ok", "nope", "upload:retrying", "upload:conflict", "upload:obsolete",
                         "upload:off", "upload:stopped", "upload:gone1", "upload:gone2"}}});
  EXPECT_EQ(r, J(R"({"items":[
      {"historyId":"upload:ok","accepted":true,"skipped":false},
      {"historyId":"nope","accepted":false,"skipped":true,"reason":"not_found"},
      {"historyId":"upload:retrying","accepted":false,"skipped":true,"reason":"retrying"},
      {"historyId":"upload:conflict","accepted":false,"skipped":true,"reason":"not_retryable"},
      {"historyId":"upload:obsolete","accepted":false,"skipped":true,"reason":"task_obsolete"},
      {"historyId":"upload:off","accepted":false,"skipped":true,"reason":"sync_disabled"},
      {"historyId":"upload:stopped","accepted":false,"skipped":true,"reason":"worker_unavailable"},
      {"historyId":"upload:gone1","accepted":false,"skipped":true,"reason":"volume_not_found"},
      {"historyId":"upload:gone2","accepted":false,"skipped":true,"reason":"volume_not_found"}],
      "acceptedCount":1,"skippedCount":8})"))
      << h_->core().RunLog();
  // One gate per volume: 1, 3, 4 and 9.
  EXPECT_EQ(SubscriptionCalls() - before, 4u);
  EXPECT_EQ(FailureState("upload:retrying"), "retrying/e");
  EXPECT_EQ(FailureState("upload:conflict"), "failed/version_conflict");
  EXPECT_EQ(FailureState("upload:obsolete"), "failed/e");
  EXPECT_EQ(FailureState("upload:off"), "failed/sync_disabled");
  EXPECT_EQ(Value("SELECT error_message FROM sync_failures WHERE task_id = 'upload:off'"),
            "设备或此目录同步已关闭，请开启后重试");
  EXPECT_EQ(FailureState("upload:stopped"), "failed/e");
  EXPECT_EQ(Value("SELECT count(*) FROM sync_failures WHERE volume_id = '9'"), "0");
  // The woken worker takes the re-queued upload up at once: its file is
  // gone, so the upload is dropped and the failure shows again; a second
  // retry finds no queued work.
  EXPECT_TRUE(h_->WaitFor([&] {
    return Value("SELECT count(*) FROM pending_uploads WHERE op_id = 'ok'") == "0" &&
           FailureState("upload:ok") == "failed/e" &&
           h_->core().RunLog().find("discarded stale upsert for missing local file: path=ghost.txt") !=
               std::string::npos;
  })) << Value("SELECT state FROM pending_uploads WHERE op_id = 'ok'") << " " << FailureState("upload:ok") << "\n"
      << h_->core().RunLog();
  EXPECT_EQ(Call("drive.retrySyncFailures", {{"historyIds", {"upload:ok"}}})["items"][0]["reason"], "task_obsolete");

  // ---- Ten failures of one volume: one subscription call. Volume 2 runs,
  // but none of these has queued work left.
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back("upload:t" + std::to_string(i));
  const size_t at_ten = SubscriptionCalls();
  r = Call("drive.retrySyncFailures", {{"historyIds", ten}});
  EXPECT_EQ(r.value("skippedCount", -1), 10) << r.dump();
  for (const base::json& item : r.value("items", base::json::array())) EXPECT_EQ(item["reason"], "task_obsolete");
  EXPECT_EQ(SubscriptionCalls() - at_ten, 1u);
  EXPECT_EQ(FailureState("upload:t3"), "failed/e");

  // ---- A refused subscription check: the failures wait, untouched.
  backend().Script(kGetDeviceSubscriptionPath, fake_backend::Answer::Status(403));
  r = Call("drive.retrySyncFailures", {{"historyIds", {"upload:t0"}}});
  EXPECT_EQ(r, J(R"({"items":[{"historyId":"upload:t0","accepted":false,"skipped":true,"reason":"unavailable"}],
                     "acceptedCount":0,"skippedCount":1})"));
  EXPECT_EQ(FailureState("upload:t0"), "failed/e");

  // ---- Device sync switched off: "all" re-labels every retryable failure.
  EXPECT_EQ(Call("drive.setDeviceSync", {{"enabled", false}}), J(R"({"enabled":false})"));
  r = Call("drive.retrySyncFailures", {{"all", true}});
  EXPECT_EQ(r.value("acceptedCount", -1), 0) << r.dump();
  std::map<std::string, std::string> reasons;
  for (const base::json& item : r.value("items", base::json::array())) {
    reasons[item.value("historyId", "")] = item.value("reason", "");
  }
  EXPECT_EQ(reasons["upload:t5"], "sync_disabled") << r.dump();
  EXPECT_EQ(reasons["upload:stopped"], "sync_disabled") << r.dump();
  EXPECT_EQ(reasons["upload:conflict"], "not_retryable") << r.dump();
  EXPECT_EQ(FailureState("upload:t5"), "failed/sync_disabled");
  EXPECT_EQ(FailureState("upload:conflict"), "failed/version_conflict");
}

}  // namespace
}  // namespace orveldrive::corecmd::sync_control_program_test
