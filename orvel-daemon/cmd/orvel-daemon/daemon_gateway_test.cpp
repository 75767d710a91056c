// The built daemon against the fake velmora gateway (an independent
// python3-websockets peer): the hello it sends, a 16 MiB request within the
// bound limits, a file read through the local operations, health at the interval the gateway asks, a refused key
// request ended early by a session update sent with curl, a reconnect after
// a dropped socket, and a clean SIGTERM; a reverse tunnel the gateway opens
// through the fake tunnel service to a local TCP echo.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "testing/fakehttp/process.h"
#include "testing/fakehttp/server.h"
#include "testing/tunnel_service/service.h"
#include "testing/velmora_gateway/gateway.h"

namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls (bounded, 120 s) until pred holds.
bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 2400; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);  // polling the child's files
  }
  return false;
}

std::string HeaderOf(const base::json& ev, const std::string& name) {
  for (const auto& h : ev["headers"]) {
    if (h[0].get<std::string>() == name) return h[1].get<std::string>();
  }
  return "";
}

// The daemon's messages the gateway reassembled, as JSON, that call method.
std::vector<base::json> Calls(velmora_gateway::Gateway& g, const std::string& method) {
  std::vector<base::json> out;
  for (const base::json& ev : g.Events("message")) {
    if (!ev.contains("text")) continue;
    base::json m = base::json::parse(ev["text"].get<std::string>(), nullptr, false);
    if (m.is_object() && m.value("method", "") == method) out.push_back(ev);
  }
  return out;
}

class DaemonGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("daemon-gateway-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "run");
    auto g = velmora_gateway::Gateway::Start(false);
    ASSERT_TRUE(g.ok()) << g.error().text();
    g_ = std::move(*g);
    ASSERT_FALSE(g_->Command({{"op", "channel"}, {"hello", {{"health_interval_ms", 1000}}}}));
    ASSERT_FALSE(g_->Command(KeyAnswer(200)));
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    g_.reset();
    std::filesystem::remove_all(dir_);
  }

  static base::json KeyAnswer(int status) {
    return {{"op", "key"},
            {"status", status},
            {"body", status == 200 ? R"({"data":{"access_key":"ak","device_id":"dev-gw"}})" : "denied"}};
  }

  void Start(const std::vector<std::string>& extra_args = {}, const std::vector<std::string>& extra_env = {}) {
    log_ = (dir_ / "daemon.log").string();
    std::vector<std::string> env = {
        "HOME=" + (dir_ / "home").string(),
        "ORVEL_DAEMON_PID_FILE=" + (dir_ / "run" / "daemon.pid").string(),
        "PATH=/usr/bin:/bin",
    };
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    const std::string base = "http://127.0.0.1:" + std::to_string(g_->port());
    std::vector<std::string> args = {ORVEL_DAEMON_BIN, "--handshake-url", base, "--velmora-url", g_->Url(""),
                                     "--hardware-did", "hw-gw", "--port", "0", "--private-code", "pc-1"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    ASSERT_EQ(::posix_spawn(&pid_, ORVEL_DAEMON_BIN, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  // The control endpoint's port from runtime.json.
  int ControlPort() {
    int port = 0;
    Eventually([&] {
      base::json j = base::json::parse(ReadFile((dir_ / "run" / "runtime.json").string()), nullptr, false);
      if (j.is_object() && j.contains("port")) port = j["port"].get<int>();
      return port > 0;
    });
    return port;
  }

  // Sends one control call with curl, as a desktop host does.
  std::string Curl(const std::string& body) {
    auto r = fakehttp::RunProgram({"curl", "-s", "-H", "Content-Type: application/json", "-d", body, "http://127.0.0.1:" + std::to_string(ControlPort()) + "/rpc"});
    return r.ok() ? r->out : r.error().text();
  }

  std::filesystem::path dir_;
  std::unique_ptr<velmora_gateway::Gateway> g_;
  std::string log_;
  pid_t pid_ = -1;
};

TEST_F(DaemonGatewayTest, ServesTheGatewayAndFollowsItsCredentialAndLinkChanges) {
  Start();
  // The hello, its parameters exactly as the daemon builds them.
  ASSERT_TRUE(Eventually([&] { return !Calls(*g_, "daemon/hello").empty(); })) << ReadFile(log_);
  base::json hello = base::json::parse(Calls(*g_, "daemon/hello")[0]["text"].get<std::string>());
  const base::json& p = hello["params"];
  EXPECT_EQ(p["protocolVersion"], 2);
  EXPECT_EQ(p["hardwareDeviceId"], "hw-gw");
  EXPECT_EQ(p["platform"], "darwin");
  EXPECT_EQ(p["transportCapabilities"]["messageChannelReceiveLimits"],
            (base::json{{"maxEncodedFragmentBytes", 1048513},
                        {"maxFragmentDataBytes", 524288},
                        {"maxFragmentCount", 32},
                        {"maxMessageBytes", 16777216}}));
  EXPECT_EQ(p["applicationCapabilities"]["daemonTunnel"],
            (base::json{{"version", 1}, {"channelTypes", {"daemon.socket.tcp", "daemon.socket.unix"}}}));
  auto key = g_->Events("key_request");
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(HeaderOf(key[0], "Authorization"), "Bearer pc-1");

  // A request of almost 16 MiB passes the limits and is answered (no
  // service has the method: the answer is the JSON-RPC error).
  ASSERT_FALSE(g_->Command({{"op", "send_request"}, {"rid", "big-1"}, {"method", "test/big"}, {"size", 16777216 - 200}}));
  auto answer = g_->WaitEvent("message", [](const base::json& ev) {
    return ev.contains("text") && ev["text"].get<std::string>().find("\"big-1\"") != std::string::npos;
  });
  ASSERT_TRUE(answer) << ReadFile(log_);
  base::json reply = base::json::parse((*answer)["text"].get<std::string>());
  EXPECT_EQ(reply["error"]["code"], -32601);

  // The local operations are registered: a file read for this device.
  const std::string notes = (dir_ / "home" / "notes.txt").string();
  std::ofstream(notes) << "first\nsecond\n";
  ASSERT_FALSE(g_->Command({{"op", "send_request"},
                            {"rid", "rf-1"},
                            {"method", "fs/readfile"},
                            {"params", {{"targetDeviceId", "hw-gw"}, {"filePath", notes}}}}));
  auto read = g_->WaitEvent("message", [](const base::json& ev) {
    return ev.contains("text") && ev["text"].get<std::string>().find("\"rf-1\"") != std::string::npos;
  });
  ASSERT_TRUE(read) << ReadFile(log_);
  base::json got = base::json::parse((*read)["text"].get<std::string>());
  EXPECT_EQ(got["result"]["content"], "first\nsecond\n") << got.dump();
  EXPECT_EQ(got["result"]["errCode"], 0) << got.dump();

  // Health at the interval the gateway asked for, raised to the 5 s floor.
  ASSERT_TRUE(Eventually([&] { return Calls(*g_, "daemon/health").size() >= 2; })) << ReadFile(log_);
  // The first one follows the hello at once, the next one a full interval
  // after the daemon got the hello's answer, which came after the hello
  // reached the gateway (both times on the gateway's clock).
  auto health = Calls(*g_, "daemon/health");
  const double hello_at = Calls(*g_, "daemon/hello")[0]["t"].get<double>();
  EXPECT_GE(health[1]["t"].get<double>() - hello_at, 4.95);

  // A dropped socket: the next attempt comes after the first backoff.
  ASSERT_TRUE(g_->WaitCount("upgrade", 1));
  ASSERT_FALSE(g_->Command({{"op", "drop"}}));
  ASSERT_TRUE(g_->WaitCount("dropped", 1));
  const double dropped = g_->Events("dropped")[0]["t"].get<double>();
  ASSERT_TRUE(g_->WaitCount("upgrade", 2)) << ReadFile(log_);
  EXPECT_GE(g_->Events("upgrade")[1]["t"].get<double>() - dropped, 0.9);

  // The key endpoint refuses the code: the daemon waits (five minutes)
  // until a session update names a new token, then dials with it at once.
  ASSERT_TRUE(Eventually([&] { return Calls(*g_, "daemon/hello").size() >= 2; }));
  ASSERT_FALSE(g_->Command(KeyAnswer(401)));
  const size_t keys_before = g_->Events("key_request").size();
  ASSERT_FALSE(g_->Command({{"op", "drop"}}));
  ASSERT_TRUE(Eventually([&] { return ReadFile(log_).find("velmora authentication failed") != std::string::npos; }))
      << ReadFile(log_);
  ASSERT_TRUE(g_->WaitCount("key_request", keys_before + 1));
  ASSERT_FALSE(g_->Command(KeyAnswer(200)));
  EXPECT_EQ(Curl(R"({"jsonrpc":"2.0","id":1,"method":"daemon.updateSession","params":{"token":"pc-2"}})"),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"ok\":true}}\n");
  auto next = g_->WaitEvent("key_request", [](const base::json& ev) { return HeaderOf(ev, "Authorization") == "Bearer pc-2"; });
  ASSERT_TRUE(next) << ReadFile(log_);
  ASSERT_TRUE(Eventually([&] { return Calls(*g_, "daemon/hello").size() >= 3; })) << ReadFile(log_);

  // SIGTERM: the link is closed with its reason, the daemon exits 0.
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << ReadFile(log_);
  auto closed = g_->WaitEvent("closed", [](const base::json& ev) { return ev.value("reason", "") == "daemon shutdown"; });
  EXPECT_TRUE(closed) << ReadFile(log_);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "run" / "runtime.json"));
}

// A gateway request for a volume's sync status reaches the drive core named
// by the desktop host's runtime file under the daemon's home.
TEST_F(DaemonGatewayTest, AnswersDriveRequestsFromTheDriveCore) {
  auto core = fakehttp::Server::Start({}, [](fakehttp::Request& r) {
    fakehttp::Response out;
    base::json req = base::json::parse(r.body, nullptr, false);
    if (req.value("method", "") == "drive.getVolumeSyncStatus") {
      out.SetBody(R"({"jsonrpc":"2.0","id":1,"result":{"volumeId":"12","enabled":true,"status":"synced"}})");
    } else {
      out.status = 404;
    }
    return out;
  });
  ASSERT_TRUE(core.ok());
  std::filesystem::create_directories(dir_ / "home" / ".orvel" / "desktop");
  std::ofstream(dir_ / "home" / ".orvel" / "desktop" / "runtime.json")
      << R"({"drive":{"port":)" << (*core)->port() << "}}";
  Start();
  ASSERT_TRUE(Eventually([&] { return !Calls(*g_, "daemon/hello").empty(); })) << ReadFile(log_);
  ASSERT_FALSE(g_->Command({{"op", "send_request"},
                            {"rid", "drive-1"},
                            {"method", "drive/getvolumesyncstatus"},
                            {"params", {{"volumeId", "12"}, {"targetDeviceId", "hw-gw"}}}}));
  auto answer = g_->WaitEvent("message", [](const base::json& ev) {
    return ev.contains("text") && ev["text"].get<std::string>().find("\"drive-1\"") != std::string::npos;
  });
  ASSERT_TRUE(answer) << ReadFile(log_);
  base::json reply = base::json::parse((*answer)["text"].get<std::string>());
  EXPECT_EQ(reply["result"], (base::json{{"ok", true}, {"volumeId", "12"}, {"enabled", true}, {"status", "synced"}}))
      << reply.dump();
  EXPECT_EQ((*core)->Requests().size(), 1u);
}

// A TCP echo on 127.0.0.1 for one connection at a time: every byte read is
// written back; it records how many bytes it echoed and whether the peer
// ended the connection.
class EchoListener {
 public:
  EchoListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd_, 4) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  ~EchoListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  int accepted() const { return accepted_; }
  size_t echoed() const { return echoed_; }
  bool ended() const { return ended_; }

 private:
  // Waits (in short polls, so the destructor is never held up) until fd is readable.
  bool Readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, 50);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
    return false;
  }
  void Serve() {
    while (Readable(fd_)) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      char buf[65536];
      bool failed = false;
      while (!failed && Readable(c)) {
        ssize_t n = ::read(c, buf, sizeof(buf));
        if (n == 0) {
          ended_ = true;
          break;
        }
        if (n < 0) break;
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::write(c, buf + off, static_cast<size_t>(n - off));
          if (w <= 0) {
            failed = true;
            break;
          }
          off += w;
        }
        echoed_ += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<size_t> echoed_{0};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// The SHA-256 hex of n bytes of the service's pattern 0, 1, ..., 255.
std::string PatternDigest(size_t n) {
  std::string block;
  for (int i = 0; i < 4096; ++i)
    for (int b = 0; b < 256; ++b) block.push_back(static_cast<char>(b));
  base::Sha256Hasher h;
  for (size_t left = n; left > 0;) {
    size_t k = std::min(left, block.size());
    h.Update(std::string_view(block.data(), k));
    left -= k;
  }
  return base::HexEncode(h.Finish());
}

// The gateway sends tunnel/open for a loopback TCP port; the daemon dials
// the tunnel service over TLS (trusting its test authority through
// SSL_CERT_FILE) and bridges it to the echo: the service's bytes come back
// byte-equal, and its close reaches the echo as the end of the connection.
TEST_F(DaemonGatewayTest, CarriesATCPTunnelBetweenTheTunnelServiceAndALocalEcho) {
  auto svc = tunnel_service::Service::Start({.sink = true});
  ASSERT_TRUE(svc.ok()) << svc.error().text();
  EchoListener echo;
  ASSERT_TRUE(echo.ok());
  Start({"--tunnel-http-base", (*svc)->Origin()}, {"SSL_CERT_FILE=" + (*svc)->certs().ca_file});
  ASSERT_TRUE(Eventually([&] { return !Calls(*g_, "daemon/hello").empty(); })) << ReadFile(log_);

  const std::string tunnel_id = "tunnel-program-test-1";
  const base::json params = {{"version", 1},
                             {"tunnelId", tunnel_id},
                             {"targetUserId", 42},
                             {"expiresAt", base::FormatRFC3339(base::SystemClock().Now() + std::chrono::seconds(120))},
                             {"channel", {{"type", "daemon.socket.tcp"}, {"parameters", {{"port", echo.port()}}}}}};
  ASSERT_FALSE(g_->Command({{"op", "send_request"}, {"rid", "tun-1"}, {"method", "tunnel/open"}, {"params", params}}));
  auto answer = g_->WaitEvent("message", [](const base::json& ev) {
    return ev.contains("text") && ev["text"].get<std::string>().find("\"tun-1\"") != std::string::npos;
  });
  ASSERT_TRUE(answer) << ReadFile(log_);
  base::json reply = base::json::parse((*answer)["text"].get<std::string>());
  ASSERT_EQ(reply["result"], (base::json{{"state", "active"}})) << reply.dump() << "\n" << ReadFile(log_);

  // The upgrade the daemon made: the tunnel path, the subprotocol, the id.
  ASSERT_TRUE((*svc)->WaitCount("open", 1));
  EXPECT_EQ((*svc)->Events("open")[0]["subprotocol"], "orvel-daemon-tunnel.v1");
  auto handshakes = (*svc)->Events("handshake");
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0]["path"], "/ws/daemon/tunnel");
  std::string sent_id;
  for (const auto& h : handshakes[0]["headers"]) {
    if (base::LowerASCII(h[0].get<std::string>()) == "x-orvel-daemon-tunnel-id") sent_id = h[1].get<std::string>();
  }
  EXPECT_EQ(sent_id, tunnel_id) << handshakes[0].dump();
  EXPECT_EQ(echo.accepted(), 1);

  // 3 MiB and a bit, not a multiple of the 64 KiB pieces, there and back.
  const size_t bytes = (3u << 20) + 12'345;
  ASSERT_FALSE((*svc)->SendPattern(bytes));
  const std::string want = PatternDigest(bytes);
  bool arrived = Eventually([&] {
    auto dg = (*svc)->Digest();
    return dg.ok() && dg->first >= bytes;
  });
  ASSERT_TRUE(arrived) << "echoed " << echo.echoed() << "\n" << ReadFile(log_);
  auto dg = (*svc)->Digest();
  ASSERT_TRUE(dg.ok());
  EXPECT_EQ(dg->first, bytes);
  EXPECT_EQ(dg->second, want);
  EXPECT_EQ(echo.echoed(), bytes);

  // The service closes with its own code: the daemon answers it with that
  // code and ends the local connection.
  ASSERT_FALSE((*svc)->CloseAll(4001, "done"));
  ASSERT_TRUE((*svc)->WaitCount("closed", 1));
  EXPECT_EQ((*svc)->Events("closed")[0]["code"], 4001);
  EXPECT_TRUE(Eventually([&] { return echo.ended(); })) << ReadFile(log_);
  // The log names the tunnel by its hash, never by its id.
  EXPECT_EQ(ReadFile(log_).find(tunnel_id), std::string::npos);
  EXPECT_NE(ReadFile(log_).find(base::Sha256Hex(tunnel_id)), std::string::npos) << ReadFile(log_);

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << ReadFile(log_);
}

}  // namespace
