// The real program in full mode over the fake gateway and object storage:
// a start while the gateway is unreachable runs from the stored bindings
// and syncs once it is back; SIGTERM while uploads and downloads run ends
// in order, and the next start finishes that work without sending again
// what was already committed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "orvel-drive/client/cmd/orveldrive-core/program_test_util.h"
#include "orvel-drive/client/internal/store/test_util.h"
#include "testing/fake_backend/changefeed_routes.h"
#include "testing/fake_backend/proxy_routes.h"
#include "testing/fake_heartbeat/fake_heartbeat.h"
#include "testing/fake_zorb/fake_zorb.h"

namespace orveldrive::corecmd {
namespace {

namespace fs = std::filesystem;
using programtest::CoreProcess;
using programtest::Eventually;
using programtest::Shell;

class LifecycleProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!programtest::HasTool("sqlite3") || !programtest::HasTool("curl")) GTEST_SKIP() << "needs sqlite3 and curl";
    fake_zorb::Options zo;
    zo.buckets = {"b-1"};
    for (int n = 1; n <= 8; ++n) {
      const std::string i = std::to_string(n);
      zo.credentials.push_back({"AKFAKE" + i, "fake-secret-" + i, "fake-session-" + i});
    }
    auto zorb = fake_zorb::Server::Start(std::move(zo));
    ASSERT_TRUE(zorb.ok()) << zorb.error().text();
    zorb_ = std::move(*zorb);
    backend_.proxy().SetCredentialBucket("b-1", "");
    fake_backend::FakeVolume docs;
    docs.volume_id = 7;
    docs.name = "docs";
    docs.account_id = 34;
    docs.prefix_path = "p7";
    docs.zorb_endpoint = zorb_->BaseUrl();
    docs.zorb_region = zorb_->region();
    backend_.proxy().AddVolume(docs);
  }

  // Starts the core and waits until it is ready. The ledger is read with
  // the sqlite3 tool only from then on: while the core makes its schema, a
  // reader from outside makes it fail at once on the locked file, as it
  // should.
  bool Start() {
    return core_.Start(ORVELDRIVE_CORE_BIN,
                       {{"CWD", dir_.path()},
                        {"DEFAULT_WORKSPACE", dir_.File("ws")},
                        {"USER_ID", "12"},
                        {"ACCOUNT_ID", "34"},
                        {"ORVEL_DRIVE_PORT", "0"},
                        {"ORVEL_COOKIE", "sid=boot"},
                        {"ORVEL_DRIVE_QUON_BASE_URL", server_.BaseURL()},
                        {"ORVEL_DRIVE_VOLUME_REFRESH_INTERVAL", "1s"},
                        {"ORVELDRIVE_DISCOVERY_REFRESH_INTERVAL", "1s"},
                        {"HOME", dir_.path()},
                        {"PATH", "/usr/bin:/bin"}},
                       dir_.File("core.log")) &&
           core_.WaitForLog("[core] initialized and ready");
  }
  std::string LedgerValue(const std::string& sql) const {
    std::string out =
        Shell("sqlite3 '" + dir_.path() + "/orvel-drive/accounts/12_34/core.db' \"" + sql + "\" 2>/dev/null");
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  bool Clean(const std::string& path) const {
    return LedgerValue("SELECT state FROM file_index WHERE volume_id='7' AND logical_path='" + path + "'") == "clean";
  }
  // First start: the volume listed, switched on, its folder made; answers
  // the folder.
  std::string FirstStart() {
    if (!Start()) return "";
    if (!Eventually([&] { return LedgerValue("SELECT status FROM volume_bindings WHERE volume_id='7'") == "active"; })) {
      return "";
    }
    const std::string answer = core_.Call("drive.setVolumeSync", "{\"volumeId\":\"7\",\"enabled\":true}");
    if (answer.find("\"result\"") == std::string::npos) return "";
    const std::string root = LedgerValue("SELECT local_root FROM volume_bindings WHERE volume_id='7'");
    if (root.empty() || !Eventually([&] { return fs::is_directory(root); })) return "";
    return root;
  }
  // PUT requests per object key so far.
  std::map<std::string, int> Puts() const {
    std::map<std::string, int> out;
    for (const auto& r : zorb_->Requests()) {
      if (r.method != "PUT") continue;
      std::string key = r.target.substr(0, r.target.find('?'));
      if (size_t at = key.find("/p7/"); at != std::string::npos) out[key.substr(at + 1)]++;
    }
    return out;
  }
  std::string Content(const std::string& key) const {
    auto versions = zorb_->Versions("b-1", key);
    return versions.empty() ? std::string() : fake_zorb::Server::Content(*versions.back());
  }
  // Download temporaries anywhere below the sync root.
  std::vector<std::string> Temporaries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir_.File("ws"), ec); !ec && it != fs::end(it); it.increment(ec)) {
      if (it->path().filename().string().rfind("dl-", 0) == 0) out.push_back(it->path().string());
    }
    return out;
  }

  store::testutil::TempDir dir_;
  fake_heartbeat::Server server_;
  fake_backend::Server& backend_ = server_.backend();
  std::unique_ptr<fake_zorb::Server> zorb_;
  CoreProcess core_;
};

TEST_F(LifecycleProgramTest, AnUnreachableGatewayStartsFromTheStoredBindingsAndSyncsOnceBack) {
  const std::string root = FirstStart();
  ASSERT_FALSE(root.empty()) << core_.Log();
  ASSERT_EQ(core_.Terminate(), 0) << core_.Log();

  backend_.http().RefuseConnections();
  ASSERT_TRUE(Start());
  ASSERT_TRUE(core_.WaitForLog("[core] initialized and ready")) << core_.Log();
  const std::string log = core_.Log();
  EXPECT_NE(log.find("proxy_enabled=true"), std::string::npos) << log;
  EXPECT_NE(log.find("[coordinator] remote ListVolumes failed, fallback to local bindings: desktop proxy discovery "
                     "snapshot unavailable"),
            std::string::npos)
      << log;
  { std::ofstream(root + "/offline.txt") << "written while offline"; }
  ASSERT_TRUE(core_.WaitForLog("volume=7")) << core_.Log();

  backend_.http().AcceptConnections();
  EXPECT_TRUE(Eventually([&] { return Content("p7/offline.txt") == "written while offline"; })) << core_.Log();
  EXPECT_TRUE(Eventually([&] { return Clean("offline.txt"); })) << core_.Log();
  EXPECT_EQ(core_.Terminate(), 0) << core_.Log();
}

TEST_F(LifecycleProgramTest, SigtermDuringTransfersEndsCleanlyAndTheNextStartResumes) {
  const std::string root = FirstStart();
  ASSERT_FALSE(root.empty()) << core_.Log();

  // Uploads of held-* never get an answer; the download of the big object
  // stops after its first bytes.
  fakehttp::Rule hold_put;
  hold_put.method = "PUT";
  hold_put.pattern = "p7/held-.*";
  hold_put.times = -1;
  hold_put.before_headers = fakehttp::Delay::Hold();
  zorb_->faults().Add(hold_put);
  fakehttp::Rule stall_get;
  stall_get.method = "GET";
  stall_get.pattern = "p7/remote-big.bin";
  stall_get.times = -1;
  stall_get.stall_after = 64 * 1024;
  stall_get.stall = fakehttp::Delay::Hold();
  zorb_->faults().Add(stall_get);

  for (const char* name : {"done-1.txt", "done-2.txt", "done-3.txt", "held-1.txt", "held-2.txt"}) {
    std::ofstream(root + "/" + name) << "contents of " << name;
  }
  ASSERT_TRUE(Eventually([&] { return Clean("done-1.txt") && Clean("done-2.txt") && Clean("done-3.txt"); }))
      << core_.Log();
  ASSERT_TRUE(zorb_->http().WaitForHeld(2, std::chrono::seconds(180))) << core_.Log();

  constexpr uint64_t kBig = 1 << 20;
  auto big = zorb_->SeedPattern("b-1", "p7/remote-big.bin", kBig);
  ASSERT_TRUE(big.ok()) << big.error().text();
  backend_.changefeed().Append(7, {.object_key = "p7/remote-big.bin",
                                   .event_type = 1,
                                   .etag = (*big)->etag,
                                   .version_id = (*big)->id,
                                   .size = static_cast<int64_t>(kBig),
                                   .source_device_id = "another-device"});
  ASSERT_TRUE(zorb_->http().WaitForHeld(3, std::chrono::seconds(180))) << core_.Log();
  EXPECT_TRUE(Eventually([&] { return !Temporaries().empty(); })) << "no download in progress";

  EXPECT_EQ(core_.Terminate(), 0) << core_.Log();
  const std::string log = core_.Log();
  const size_t signal_at = log.find("[core] received signal terminated, shutting down");
  ASSERT_NE(signal_at, std::string::npos) << log;
  EXPECT_NE(log.find("[coordinator] stopped all workers", signal_at), std::string::npos) << log;
  EXPECT_TRUE(programtest::Messages(log, "ERROR").empty()) << log;
  EXPECT_EQ(Temporaries(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(root + "/remote-big.bin"));
  const std::map<std::string, int> committed = Puts();
  for (const char* key : {"p7/done-1.txt", "p7/done-2.txt", "p7/done-3.txt"}) EXPECT_EQ(committed.count(key), 1u);

  // The next start finishes the interrupted work and sends each committed
  // file no second time.
  // The requests of the ended process stay held: none of them may reach
  // the store late.
  zorb_->faults().Clear();
  ASSERT_TRUE(Start());
  EXPECT_TRUE(Eventually([&] {
    return Content("p7/held-1.txt") == "contents of held-1.txt" && Content("p7/held-2.txt") == "contents of held-2.txt";
  })) << core_.Log();
  EXPECT_TRUE(Eventually([&] { return Clean("held-1.txt") && Clean("held-2.txt") && Clean("remote-big.bin"); }))
      << core_.Log();
  EXPECT_EQ(fs::file_size(root + "/remote-big.bin"), kBig);
  const std::map<std::string, int> after = Puts();
  for (const char* key : {"p7/done-1.txt", "p7/done-2.txt", "p7/done-3.txt"}) {
    EXPECT_EQ(after.at(key), committed.at(key)) << key;
    EXPECT_EQ(zorb_->Versions("b-1", key).size(), 1u) << key;
  }
  EXPECT_EQ(zorb_->Versions("b-1", "p7/held-1.txt").size(), 1u);
  EXPECT_EQ(core_.Terminate(), 0) << core_.Log();
  EXPECT_EQ(Temporaries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orveldrive::corecmd
