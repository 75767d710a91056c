// The program in full mode with the backend proxy on the fake gateway: the
// proxy starts, the listed owned volumes get their bindings, and a volume
// added on the gateway shows up after a discovery pass; with the fake
// object storage behind the volume, a switched-on volume's folder and the
// volume are kept in step both ways.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvel-drive/client/cmd/orveldrive-core/coordinator_setup.h"
#include "orvel-drive/client/cmd/orveldrive-core/program_test_util.h"
#include "orvel-drive/client/cmd/orveldrive-core/proxy_setup.h"
#include "orvel-drive/client/internal/store/dao/volume_binding.h"
#include "orvel-drive/client/internal/store/test_util.h"
#include "testing/fake_backend/proxy_routes.h"
#include "testing/fake_backend/changefeed_routes.h"
#include "testing/fake_heartbeat/fake_heartbeat.h"
#include "testing/fake_zorb/fake_zorb.h"

extern char** environ;

namespace orveldrive::corecmd {
namespace {

using namespace std::chrono_literals;

using programtest::Shell;
std::string ReadLog(const std::string& path) { return programtest::ReadFile(path); }

class ProxyProgramTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (pid_ > 0) EXPECT_TRUE(programtest::StopChild(pid_)) << "still running a minute after SIGTERM";
  }
  void Start() {
    log_path_ = dir_.File("core.log");
    std::vector<std::string> env = {
        "CWD=" + dir_.path(),
        "DEFAULT_WORKSPACE=" + dir_.File("ws"),
        "USER_ID=12",
        "ACCOUNT_ID=34",
        "ORVEL_DRIVE_MODE=full",
        "ORVEL_DRIVE_PORT=0",
        "ORVEL_COOKIE=sid=boot",
        "ORVEL_DRIVE_QUON_BASE_URL=" + server_.BaseURL(),
        "HOME=" + dir_.path(),
        "PATH=/usr/bin:/bin",
    };
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    char* argv[] = {const_cast<char*>(ORVELDRIVE_CORE_BIN), nullptr};
    ASSERT_EQ(::posix_spawn(&pid_, ORVELDRIVE_CORE_BIN, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  // Waits (bounded) until pred holds over the child's log.
  bool WaitForLog(const std::function<bool(const std::string&)>& pred) {
    for (int i = 0; i < 2400; ++i) {
      if (pred(ReadLog(log_path_))) return true;
      std::this_thread::sleep_for(50ms);  // polling the child's log file
    }
    return false;
  }
  std::string Ledger() const { return dir_.path() + "/orvel-drive/accounts/12_34/core.db"; }
  // One value of the ledger, trimmed.
  std::string LedgerValue(const std::string& sql) const {
    std::string out = Shell("sqlite3 '" + Ledger() + "' \"" + sql + "\" 2>/dev/null");
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  // Polls (bounded) until pred holds.
  static bool Eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 2400; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(50ms);  // polling the child's effects
    }
    return false;
  }
  // The loopback endpoint's port from the log line naming it.
  std::string RPCPort() {
    std::string port;
    WaitForLog([&](const std::string& log) {
      const std::string mark = "[rpc] listening on 127.0.0.1:";
      size_t at = log.find(mark);
      if (at == std::string::npos) return false;
      at += mark.size();
      size_t end = at;
      while (end < log.size() && std::isdigit(static_cast<unsigned char>(log[end]))) ++end;
      port = log.substr(at, end - at);
      return !port.empty();
    });
    return port;
  }

  // "volume_id|status" rows of the ledger's bindings, waiting (bounded)
  // until want is among them.
  bool WaitForBinding(const std::string& want) {
    // The ledger is read from outside only once the core has made its
    // schema, which a reader at that moment makes fail on the locked file.
    if (!WaitForLog([](const std::string& log) { return log.find("[core] initialized and ready") != std::string::npos; })) {
      return false;
    }
    const std::string db = Ledger();
    for (int i = 0; i < 2400; ++i) {
      const std::string rows = Shell("sqlite3 '" + db +
                                     "' 'SELECT volume_id, status FROM volume_bindings ORDER BY "
                                     "volume_id' 2>/dev/null");
      if (rows.find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);  // polling the child's ledger
    }
    return false;
  }

  fake_backend::FakeVolume Volume(int64_t id, std::string name) {
    fake_backend::FakeVolume v;
    v.volume_id = id;
    v.name = std::move(name);
    v.account_id = 34;
    v.prefix_path = "p" + std::to_string(id);
    return v;
  }

  store::testutil::TempDir dir_;
  fake_heartbeat::Server server_;
  fake_backend::Server& backend_ = server_.backend();
  std::string log_path_;
  pid_t pid_ = -1;
};

TEST_F(ProxyProgramTest, FullModeStartsTheProxyAndFollowsTheListing) {
  if (Shell("command -v sqlite3").empty()) GTEST_SKIP() << "needs sqlite3";
  backend_.proxy().SetConfig({{"discovery_refresh_interval_ms", 1000}});
  backend_.proxy().AddVolume(Volume(7, "docs"));
  Start();
  ASSERT_TRUE(WaitForLog([](const std::string& log) {
    return log.find("[proxy] started duration=") != std::string::npos &&
           log.find("proxy_enabled=true") != std::string::npos;
  })) << ReadLog(log_path_);
  EXPECT_TRUE(WaitForBinding("7|active")) << ReadLog(log_path_);

  const size_t listed = backend_.Requests(fake_backend::kVolumesListPath).size();
  backend_.proxy().AddVolume(Volume(8, "more"));
  ASSERT_TRUE(backend_.WaitForRequests(fake_backend::kVolumesListPath, listed + 1, 120s));
  EXPECT_TRUE(WaitForLog([](const std::string& log) {
    return log.find("[proxy] mounted volume=") != std::string::npos &&
           log.find("volume_id=8 business_line") != std::string::npos;
  })) << ReadLog(log_path_);
  EXPECT_TRUE(WaitForBinding("8|active")) << ReadLog(log_path_);
}

// A git-directory node of a listed volume becomes a repository in the
// volume's folder with the node's remote, made by the system's git.
TEST_F(ProxyProgramTest, FullModeMakesGitDirectoriesRepositories) {
  if (Shell("command -v sqlite3").empty() || Shell("command -v git").empty()) GTEST_SKIP() << "needs sqlite3 and git";
  backend_.proxy().AddVolume(Volume(7, "docs"));
  const std::string url = "https://code.example.com/team/docs.git";
  backend_.proxy().AddNodeAttribute(
      {7, "a/b", "git_dir",
       R"({"schema_version":2,"binding_id":"42","device_id":"dev-x","remote_url":")" + url + R"("})"});
  Start();
  ASSERT_TRUE(WaitForBinding("7|active")) << ReadLog(log_path_);
  const std::string root = LedgerValue("SELECT local_root FROM volume_bindings WHERE volume_id='7'");
  ASSERT_FALSE(root.empty());
  std::string origin;
  EXPECT_TRUE(Eventually([&] {
    origin = Shell("git -C '" + root + "/a/b' remote get-url origin 2>&1");
    return origin == url + "\n";
  })) << origin << ReadLog(log_path_);
}

TEST_F(ProxyProgramTest, FullModeKeepsAFolderAndItsVolumeInStep) {
  if (Shell("command -v sqlite3").empty() || Shell("command -v curl").empty()) GTEST_SKIP() << "needs sqlite3 and curl";
  // The storage knows the credentials the gateway hands out.
  fake_zorb::Options zo;
  zo.buckets = {"b-1"};
  for (int n = 1; n <= 8; ++n) {
    const std::string i = std::to_string(n);
    zo.credentials.push_back({"AKFAKE" + i, "fake-secret-" + i, "fake-session-" + i});
  }
  auto zorb = fake_zorb::Server::Start(std::move(zo));
  ASSERT_TRUE(zorb.ok()) << zorb.error().text();
  backend_.proxy().SetCredentialBucket("b-1", "");
  fake_backend::FakeVolume docs = Volume(7, "docs");
  docs.zorb_endpoint = (*zorb)->BaseUrl();
  docs.zorb_region = (*zorb)->region();
  backend_.proxy().AddVolume(docs);
  Start();
  ASSERT_TRUE(WaitForBinding("7|active")) << ReadLog(log_path_);
  const std::string port = RPCPort();
  ASSERT_FALSE(port.empty()) << ReadLog(log_path_);
  const std::string answer = Shell(
      "curl -s -d '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"drive.setVolumeSync\","
      "\"params\":{\"volumeId\":\"7\",\"enabled\":true}}' http://127.0.0.1:" + port + "/rpc");
  ASSERT_NE(answer.find("\"result\""), std::string::npos) << answer;
  const std::string root = LedgerValue("SELECT local_root FROM volume_bindings WHERE volume_id='7'");
  ASSERT_FALSE(root.empty());

  // A file made in the folder becomes one object of the volume, written by
  // this device's operation, and a clean row of the ledger.
  ASSERT_TRUE(Eventually([&] { return std::filesystem::is_directory(root); })) << root;
  { std::ofstream(root + "/hello.txt") << "hello from the folder"; }
  ASSERT_TRUE(Eventually([&] { return !(*zorb)->Versions("b-1", "p7/hello.txt").empty(); })) << ReadLog(log_path_);
  auto versions = (*zorb)->Versions("b-1", "p7/hello.txt");
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(fake_zorb::Server::Content(*versions[0]), "hello from the folder");
  bool op_id = false;
  for (const auto& [k, v] : versions[0]->attrs.meta) op_id = op_id || (k.find("client-op-id") != std::string::npos && !v.empty());
  EXPECT_TRUE(op_id) << "no client op id on the object";
  EXPECT_TRUE(Eventually([&] {
    return LedgerValue("SELECT state FROM file_index WHERE volume_id='7' AND logical_path='hello.txt'") == "clean";
  })) << LedgerValue("SELECT volume_id, logical_path, state FROM file_index");

  // A change another device made reaches the folder through the feed.
  auto remote = (*zorb)->Seed("b-1", "p7/remote.txt", "from the cloud");
  ASSERT_TRUE(remote.ok()) << remote.error().text();
  backend_.changefeed().Append(7, {.object_key = "p7/remote.txt",
                                   .event_type = 1,
                                   .etag = (*remote)->etag,
                                   .version_id = (*remote)->id,
                                   .size = static_cast<int64_t>(std::string("from the cloud").size()),
                                   .source_device_id = "another-device"});
  EXPECT_TRUE(Eventually([&] { return ReadLog(root + "/remote.txt") == "from the cloud"; })) << ReadLog(log_path_);
  // The download is not sent back.
  EXPECT_EQ((*zorb)->Versions("b-1", "p7/remote.txt").size(), 1u);

  // Removing the volume's folder ends its worker: the folder is recorded
  // missing and nothing of the volume is deleted in the cloud.
  std::filesystem::remove_all(root);
  EXPECT_TRUE(WaitForLog([](const std::string& log) {
    return log.find("volume=7 watcher observed root change") != std::string::npos;
  })) << ReadLog(log_path_);
  EXPECT_TRUE(Eventually([&] {
    return LedgerValue("SELECT root_status || '|' || error_code FROM volume_root_states WHERE volume_id='7'") ==
           "missing|local_volume_root_missing";
  })) << LedgerValue("SELECT * FROM volume_root_states");
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_EQ((*zorb)->Versions("b-1", "p7/hello.txt").size(), 1u);
  EXPECT_EQ((*zorb)->Versions("b-1", "p7/remote.txt").size(), 1u);
}

}  // namespace
}  // namespace orveldrive::corecmd

namespace orveldrive::corecmd {
namespace {

// The volume client over a proxy on the fake gateway.
TEST(ProxyVolumeClientOverProxyTest, OwnedVolumesOfTheSnapshotAndRefusals) {
  fake_backend::Server backend;
  fake_backend::FakeVolume owned;
  owned.volume_id = 7;
  owned.name = "docs";
  owned.account_id = 34;
  owned.prefix_path = "p7";
  owned.rule_version = 3;
  backend.proxy().AddVolume(owned);
  fake_backend::FakeVolume shared = owned;
  shared.volume_id = 9;
  backend.proxy().AddVolume(shared, /*subscribed=*/true);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  proxy::Config cfg;
  cfg.DeviceID = "dev-1";
  cfg.OrvelDriveBaseURL = backend.BaseURL();
  auto p = proxy::Proxy::New(ctx, cfg);
  ASSERT_TRUE(p.ok()) << p.error().text();
  std::shared_ptr<proxy::Proxy> shared_proxy = std::move(*p);
  ProxyVolumeClient client(shared_proxy);

  // The drive facade takes its names, key mapping and object service.
  driveapi::Client drive;
  BindProxy(drive, shared_proxy);
  EXPECT_TRUE(drive.Ready());
  EXPECT_EQ(drive.VolumeName(7), std::make_pair(std::string("docs"), true));
  EXPECT_EQ(drive.VolumeName(9), std::make_pair(std::string(), false));
  EXPECT_EQ(drive.ObjectKeyToLogical(7, "p7/a/b"), std::make_pair(std::string("a/b"), true));

  auto listed = client.ListVolumes(ctx, {});
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].VolumeID, 7);
  EXPECT_EQ((*listed)[0].Name, "docs");
  EXPECT_EQ((*listed)[0].PrefixPath, "p7");
  EXPECT_EQ((*listed)[0].RuleVersion, 3);
  EXPECT_EQ(client.VolumeRefreshInterval(), std::chrono::seconds(300));  // the gateway's value

  backend.Handle(std::string(fake_backend::kVolumesListPath),
                 [](const fake_backend::Recorded&) { return fake_backend::Answer::Status(403); });
  EXPECT_TRUE(client.RefreshVolumeDiscovery(ctx));
  auto refused = client.ListVolumes(ctx, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), coordinator::ErrRemoteAccessDenied));
  cancel();
}

TEST(VolumeFoldersFromLedgerTest, BoundFoldersByVolumeID) {
  store::testutil::TempDir dir;
  auto db = store::testutil::MustOpen(dir.File("core.db"));
  dao::VolumeBindingDAO bindings(db.get());
  auto bind = [&](std::string id, std::string root) {
    model::VolumeBinding b;
    b.VolumeID = std::move(id);
    b.VolumeName = "v";
    b.LocalRoot = std::move(root);
    ASSERT_FALSE(bindings.Upsert(b));
  };
  auto folders = VolumeFoldersFromLedger(db.get());
  auto none = folders();
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_TRUE(none->empty());

  bind("7", "/S/docs (2)");
  bind("8", "");          // no folder yet
  bind("legacy", "/S/x");  // not a server id
  auto got = folders();  // read anew
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, (std::map<int64_t, std::string>{{7, "/S/docs (2)"}}));
}

}  // namespace
}  // namespace orveldrive::corecmd
