#include "orvel-daemon/cmd/orvel-daemon/internal/control/control.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io.h"

namespace orveldaemon::control {
namespace {

namespace fs = std::filesystem;

// Sends raw bytes to 127.0.0.1:port and reads until the server closes.
std::string Exchange(int port, const std::string& raw) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  size_t off = 0;
  while (off < raw.size()) {
    ssize_t n = ::send(fd, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool Connects(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string Post(int port, const std::string& body, const std::string& extra_headers = "",
                 const std::string& host = "127.0.0.1", const std::string& method = "POST",
                 const std::string& path = "/rpc", const std::string& ctype = "application/json") {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  if (!ctype.empty()) req += "Content-Type: " + ctype + "\r\n";
  req += extra_headers;
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return Exchange(port, req);
}

std::string StatusLine(const std::string& resp) { return resp.substr(0, resp.find("\r\n")); }
std::string Body(const std::string& resp) {
  size_t p = resp.find("\r\n\r\n");
  return p == std::string::npos ? "" : resp.substr(p + 4);
}

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("control-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    state_ = std::make_shared<State>(4321);
    ServerConfig cfg;
    cfg.runtime_file = (dir_ / "runtime.json").string();
    cfg.state = state_;
    cfg.stop = [this](const std::string& reason) {
      stops_++;
      stop_reason_ = reason;
    };
    cfg.update_session = [this](const SessionUpdate& u) -> base::Error {
      updates_.push_back(u);
      if (u.token && *u.token == "bad") return base::NewError("secret detail");
      return {};
    };
    server_ = std::make_unique<Server>(std::move(cfg));
    ASSERT_FALSE(server_->Listen());
    ASSERT_FALSE(server_->Publish());
    port_ = server_->port();
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }
  std::string Rpc(const std::string& body) { return Body(Post(port_, body)); }

  fs::path dir_;
  std::shared_ptr<State> state_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::atomic<int> stops_{0};
  std::string stop_reason_;
  std::vector<SessionUpdate> updates_;
};

TEST_F(ControlTest, RuntimeFileNamesChosenPort) {
  auto rt = ReadRuntime((dir_ / "runtime.json").string());
  ASSERT_TRUE(rt.ok());
  EXPECT_EQ(rt->port, port_);
  EXPECT_GT(port_, 0);
  std::ifstream in(dir_ / "runtime.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"port\":" + std::to_string(port_) + "}");
  EXPECT_EQ(fs::status(dir_ / "runtime.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ControlTest, HTTPChecks) {
  struct Case {
    const char* name;
    std::string method, path, host, ctype, extra;
    std::string status;
    std::string body;  // empty: not checked
  };
  const std::string hc = R"({"jsonrpc":"2.0","id":1,"method":"daemon.healthCheck"})";
  const Case cases[] = {
      {"GET", "GET", "/rpc", "127.0.0.1", "application/json", "", "HTTP/1.1 405 Method Not Allowed",
       "method not allowed\n"},
      {"other path", "POST", "/x", "127.0.0.1", "application/json", "", "HTTP/1.1 404 Not Found", ""},
      {"localhost:port", "POST", "/rpc", "localhost:8080", "application/json", "", "HTTP/1.1 200 OK", ""},
      {"LOCALHOST", "POST", "/rpc", "LOCALHOST", "application/json", "", "HTTP/1.1 200 OK", ""},
      {"127.0.0.2:port", "POST", "/rpc", "127.0.0.2:99", "application/json", "", "HTTP/1.1 200 OK", ""},
      {"[::1]:port", "POST", "/rpc", "[::1]:99", "application/json", "", "HTTP/1.1 200 OK", ""},
      {"[::1] bare", "POST", "/rpc", "[::1]", "application/json", "", "HTTP/1.1 403 Forbidden", "forbidden host\n"},
      {"other host", "POST", "/rpc", "example.com", "application/json", "", "HTTP/1.1 403 Forbidden",
       "forbidden host\n"},
      {"rebinding host", "POST", "/rpc", "attacker.test:80", "application/json", "", "HTTP/1.1 403 Forbidden", ""},
      {"charset", "POST", "/rpc", "127.0.0.1", "application/json; charset=utf-8", "", "HTTP/1.1 200 OK", ""},
      {"capitals", "POST", "/rpc", "127.0.0.1", "APPLICATION/JSON", "", "HTTP/1.1 200 OK", ""},
      {"no content type", "POST", "/rpc", "127.0.0.1", "", "", "HTTP/1.1 415 Unsupported Media Type",
       "content type must be application/json\n"},
      {"web page origin", "POST", "/rpc", "127.0.0.1", "application/json", "Origin: https://evil.test\r\n",
       "HTTP/1.1 403 Forbidden", "forbidden origin\n"},
      {"null origin", "POST", "/rpc", "127.0.0.1", "application/json", "Origin: null\r\n", "HTTP/1.1 403 Forbidden", ""},
      {"loopback origin", "POST", "/rpc", "127.0.0.1", "application/json", "Origin: http://localhost:3000\r\n",
       "HTTP/1.1 200 OK", ""},
      {"desktop app origin", "POST", "/rpc", "127.0.0.1", "application/json", "Origin: app://orvel\r\n",
       "HTTP/1.1 200 OK", ""},
      {"file origin", "POST", "/rpc", "127.0.0.1", "application/json", "Origin: file://\r\n", "HTTP/1.1 200 OK", ""},
      {"no origin at all", "POST", "/rpc", "127.0.0.1", "application/json", "Origin: localhost\r\n",
       "HTTP/1.1 403 Forbidden", "forbidden origin\n"},
      {"two hosts", "POST", "/rpc", "127.0.0.1", "application/json", "Host: example.com\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request: too many Host headers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string resp = Post(port_, hc, c.extra, c.host, c.method, c.path, c.ctype);
    EXPECT_EQ(StatusLine(resp), c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(Body(resp), c.body);
    }
  }
}

TEST_F(ControlTest, BodyLimit) {
  std::string prefix = R"({"jsonrpc":"2.0","id":1,"method":"daemon.healthCheck","params":{"pad":")";
  std::string suffix = "\"}}";
  std::string exact = prefix + std::string((1 << 20) - prefix.size() - suffix.size(), 'a') + suffix;
  ASSERT_EQ(exact.size(), 1u << 20);
  EXPECT_EQ(Body(Post(port_, exact)), R"({"jsonrpc":"2.0","id":1,"result":{"status":"starting","pid":4321}})" "\n");
  std::string over = prefix + std::string((1 << 20) + 1 - prefix.size() - suffix.size(), 'a') + suffix;
  std::string resp = Post(port_, over);
  EXPECT_EQ(StatusLine(resp), "HTTP/1.1 200 OK");
  EXPECT_EQ(Body(resp), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid request body"}})" "\n");
}

TEST_F(ControlTest, RequestTable) {
  struct Case {
    std::string request, answer;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"daemon.healthCheck"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"daemon.healthCheck"})",
       R"({"jsonrpc":"2.0","id":null,"result":{"status":"starting","pid":4321}})"},
      {R"({"jsonrpc":"2.0","id":"a<b","method":"daemon.healthCheck","params":null})",
       R"({"jsonrpc":"2.0","id":"a\u003cb","result":{"status":"starting","pid":4321}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"daemon.healthCheck","params":{}})",
       R"({"jsonrpc":"2.0","id":7,"result":{"status":"starting","pid":4321}})"},
      {R"({"jsonrpc":"2.0","id":1.0,"method":"daemon.healthCheck","params":{"x":1}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"status":"starting","pid":4321}})"},
      {R"({"JSONRPC":"2.0","ID":2,"Method":"daemon.healthCheck"})",
       R"({"jsonrpc":"2.0","id":2,"result":{"status":"starting","pid":4321}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"daemon.healthCheck","params":[]})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid params"}})"},
      {R"({"jsonrpc":"1.0","id":1,"method":"daemon.healthCheck"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"invalid request"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":""})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"invalid request"}})"},
      {R"([1])", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid json"}})"},
      {R"({"jsonrpc":2,"id":1,"method":"daemon.healthCheck"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid json"}})"},
      {R"({"jsonrpc":"2.0",)", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid json"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"daemon.other"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"daemon.updateSession","params":{}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid params"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"daemon.updateSession","params":{"token":null}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid params"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"daemon.updateSession","params":{"token":5}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid params"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"daemon.updateSession","params":{"accountId":"acc"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"daemon.updateSession","params":{"token":"bad"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"update session failed"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"daemon.stop","params":{"reason":"x"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"expectedPid does not match daemon"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"daemon.stop","params":{"expectedPid":"4321"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid params"}})"},
      // Overflowing numbers, a byte-order mark and nesting deeper than
      // 10,000 are bad JSON, never a crash.
      {R"({"jsonrpc":"2.0","id":1e400,"method":"daemon.healthCheck"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid json"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"daemon.stop","params":{"expectedPid":1)" + std::string(310, '0') + "}}",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid json"}})"},
      {"\xEF\xBB\xBF" R"({"jsonrpc":"2.0","id":1,"method":"daemon.healthCheck"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid json"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"daemon.healthCheck","params":)" + std::string(100'000, '[') +
           std::string(100'000, ']') + "}",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid json"}})"},
      {R"({"jsonrpc":"2.0","method":"daemon.healthCheck","id":)" + std::string(9'999, '[') +
           std::string(9'999, ']') + "}",
       R"({"jsonrpc":"2.0","id":)" + std::string(9'999, '[') + std::string(9'999, ']') +
           R"(,"result":{"status":"starting","pid":4321}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(Rpc(c.request), c.answer + "\n");
  }
  ASSERT_EQ(updates_.size(), 2u);
  EXPECT_FALSE(updates_[0].token.has_value());
  EXPECT_EQ(updates_[0].account_id.value_or("-"), "acc");
  EXPECT_EQ(state_->GetSnapshot().status, "starting");
  EXPECT_EQ(stops_, 0);
}

TEST_F(ControlTest, StopAnswersThenStopsOnce) {
  const std::string stop = R"({"jsonrpc":"2.0","id":1,"method":"daemon.stop","params":{"expectedPid":4321}})";
  EXPECT_EQ(Rpc(stop), R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})" "\n");
  EXPECT_EQ(Rpc(R"({"jsonrpc":"2.0","id":1,"method":"daemon.healthCheck"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"status":"stopping","pid":4321}})" "\n");
  EXPECT_EQ(Rpc(stop), R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})" "\n");
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(stop_reason_, "local stop requested");
}

// A caller that sends daemon.stop and resets the connection at once: the
// answer cannot be delivered, yet a stop that was accepted (the status says
// "stopping") must still be carried out.
TEST(ControlServerTest, AcceptedStopRunsEvenWhenTheAnswerCannotBeWritten) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"daemon.stop","params":{"expectedPid":4321}})";
  const std::string req = "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  int accepted_rounds = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto state = std::make_shared<State>(4321);
    std::atomic<int> stops{0};
    ServerConfig cfg;
    cfg.runtime_file = (fs::temp_directory_path() / ("control-reset-" + std::to_string(::getpid()) + ".json")).string();
    cfg.state = state;
    cfg.stop = [&stops](const std::string&) { stops++; };
    // The caller's socket is gone before its user could be looked up.
    cfg.peer_uid = [](uint32_t, uint16_t, uint32_t, uint16_t) { return std::optional<uid_t>(::geteuid()); };
    Server server(std::move(cfg));
    ASSERT_FALSE(server.Listen());
    ASSERT_FALSE(server.Publish());
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    // Either the request was never read (nothing changes) or it was
    // accepted, and then the stop runs.
    for (int i = 0; i < 100 && stops == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (state->GetSnapshot().status == kStatusStopping) {
      ++accepted_rounds;
      EXPECT_EQ(stops, 1);
    } else {
      EXPECT_EQ(stops, 0);
    }
    (void)server.Shutdown(base::Context::Background());
    fs::remove(fs::temp_directory_path() / ("control-reset-" + std::to_string(::getpid()) + ".json"));
  }
  RecordProperty("accepted_rounds", accepted_rounds);
}

// Peer lookups run beside the I/O thread: connections whose lookup is slow
// hold up no other caller.
TEST(ControlServerTest, SlowPeerLookupsHoldUpNoOtherCaller) {
  constexpr int kSlow = 3;
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool released = false;
  ServerConfig cfg;
  cfg.runtime_file = (fs::temp_directory_path() / ("control-slowpeer-" + std::to_string(::getpid()) + ".json")).string();
  cfg.state = std::make_shared<State>(4321);
  cfg.peer_uid = [&](uint32_t, uint16_t, uint32_t, uint16_t) -> std::optional<uid_t> {
    std::unique_lock lock(mu);
    if (entered < kSlow) {
      ++entered;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      return std::nullopt;
    }
    return ::geteuid();
  };
  auto server = std::make_unique<Server>(std::move(cfg));
  ASSERT_FALSE(server->Listen());
  ASSERT_FALSE(server->Publish());
  auto release = [&] {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  };
  std::vector<std::thread> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.emplace_back([&] { (void)Post(server->port(), R"({"jsonrpc":"2.0","id":1,"method":"daemon.healthCheck"})"); });
  }
  {
    std::unique_lock lock(mu);
    bool all = cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered == kSlow; });
    lock.unlock();
    if (!all) release();
    ASSERT_TRUE(all) << "the lookups ran one after another";
  }
  EXPECT_EQ(Body(Post(server->port(), R"({"jsonrpc":"2.0","id":2,"method":"daemon.healthCheck"})")),
            R"({"jsonrpc":"2.0","id":2,"result":{"status":"starting","pid":4321}})" "\n");
  release();
  for (std::thread& t : slow) t.join();
  EXPECT_FALSE(server->Shutdown(base::Context::Background()));
}

TEST_F(ControlTest, ClientAndShutdown) {
  Client client;
  base::json result;
  ASSERT_FALSE(client.Call(base::Context::Background(), port_, "daemon.healthCheck", base::json::object(), &result));
  EXPECT_EQ(result, base::json::parse(R"({"status":"starting","pid":4321})"));
  base::Error err = client.Call(base::Context::Background(), port_, "nope", base::json::object(), nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "control RPC error -32601: method not found");
  ASSERT_NE(base::As<RemoteError>(err), nullptr);

  EXPECT_FALSE(server_->Shutdown(base::Context::Background()));
  EXPECT_FALSE(fs::exists(dir_ / "runtime.json"));
  // The listener is closed: the port takes no more connections.
  EXPECT_FALSE(Connects(port_));
  EXPECT_FALSE(server_->Shutdown(base::Context::Background()));
  err = client.Call(base::Context::Background(), port_, "daemon.healthCheck", base::json::object(), nullptr);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), ::testing::StartsWith("call daemon control RPC: "));
}

TEST_F(ControlTest, ShutdownLeavesAnotherServersRuntimeFile) {
  ASSERT_FALSE(WriteRuntime((dir_ / "runtime.json").string(), Runtime{port_ == 1 ? 2 : 1}));
  EXPECT_FALSE(server_->Shutdown(base::Context::Background()));
  EXPECT_TRUE(fs::exists(dir_ / "runtime.json"));
}

TEST(ControlServerTest, UpdateSessionWithoutUpdaterIsUnavailable) {
  fs::path dir = fs::temp_directory_path() / ("control-noupdater-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ServerConfig cfg;
  cfg.runtime_file = (dir / "runtime.json").string();
  Server server(std::move(cfg));
  ASSERT_FALSE(server.Listen());
  ASSERT_FALSE(server.Publish());
  EXPECT_EQ(Body(Post(server.port(), R"({"jsonrpc":"2.0","id":1,"method":"daemon.updateSession","params":{"token":"t"}})")),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"update session is unavailable"}})" "\n");
  // A server without a state of its own reports this process.
  EXPECT_EQ(Body(Post(server.port(), R"({"jsonrpc":"2.0","id":1,"method":"daemon.healthCheck"})")),
            R"({"jsonrpc":"2.0","id":1,"result":{"status":"starting","pid":)" + std::to_string(::getpid()) + "}}\n");
  EXPECT_FALSE(server.Shutdown(base::Context::Background()));
  fs::remove_all(dir);
}

TEST_F(ControlTest, ConnectionsOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    std::string resp = Post(port_, R"({"jsonrpc":"2.0","id":1,"method":"daemon.stop","params":{"expectedPid":4321}})");
    (void)::write(out[1], resp.data(), resp.size());
    _exit(0);
  }
  ::close(out[1]);
  std::string resp;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) resp.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child could not drop to nobody";
  EXPECT_EQ(StatusLine(resp), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(Body(resp), "forbidden peer\n");
  EXPECT_EQ(stops_, 0);
  EXPECT_EQ(state_->GetSnapshot().status, kStatusStarting);
  // The daemon's own user is served.
  EXPECT_EQ(Rpc(R"({"jsonrpc":"2.0","id":1,"method":"daemon.healthCheck"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"status":"starting","pid":4321}})" "\n");
}

TEST(RuntimeTest, InvalidPorts) {
  fs::path p = fs::temp_directory_path() / ("runtime-" + std::to_string(::getpid()) + ".json");
  for (const char* content : {R"({"port":0})", R"({"port":70000})", R"({})"}) {
    std::ofstream(p) << content;
    auto rt = ReadRuntime(p.string());
    ASSERT_FALSE(rt.ok());
    EXPECT_EQ(rt.error().text(), "runtime file contains an invalid port");
  }
  const std::string malformed[] = {"nope", R"({"port":1e400})", R"({"port":1)" + std::string(310, '0') + "}",
                                   "\xEF\xBB\xBF{\"port\":80}"};
  for (const std::string& content : malformed) {
    std::ofstream(p) << content;
    EXPECT_THAT(ReadRuntime(p.string()).error().text(), ::testing::StartsWith("decode runtime file: ")) << content;
  }
  fs::remove(p);
  // A link planted under the name is not followed.
  fs::path target = p.string() + ".target";
  std::ofstream(target) << R"({"port":80})";
  fs::create_symlink(target, p);
  EXPECT_EQ(base::ErrnoOf(ReadRuntime(p.string()).error()), ELOOP);
  fs::remove(p);
  fs::remove(target);
  EXPECT_FALSE(ClearRuntime(p.string()));
  EXPECT_EQ(RuntimeFile("/a/b/daemon.pid"), "/a/b/runtime.json");
}

TEST(StateTest, Transitions) {
  State s(10);
  EXPECT_EQ(s.GetSnapshot().status, "starting");
  uint64_t g1 = s.BeginGeneration();
  s.MarkRunning(g1);
  EXPECT_EQ(s.GetSnapshot().status, "running");
  uint64_t g2 = s.BeginGeneration();
  s.MarkRunning(g1);  // superseded
  EXPECT_EQ(s.GetSnapshot().status, "starting");
  s.MarkStartFailed(g2);
  EXPECT_EQ(s.GetSnapshot().status, "stopped");
  s.BeginStopping();
  s.MarkRunning(s.BeginGeneration());
  EXPECT_EQ(s.GetSnapshot().status, "stopping");
  EXPECT_EQ(base::MarshalJSON(ToJSON(Snapshot{"stopped", 0})), R"({"status":"stopped"})");
}

}  // namespace
}  // namespace orveldaemon::control
