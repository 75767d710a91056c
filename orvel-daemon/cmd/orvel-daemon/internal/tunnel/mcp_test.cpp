#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/io.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/tunnel/tunnel.h"
#include "orvel-daemon/internal/errcode/errcode.h"
#include "orvel-daemon/internal/plugin/opaque_stream.h"
#include "orvel-daemon/internal/plugin/plugin.h"

namespace orveldaemon::daemontunnel {
namespace {

namespace dp = daemonprotocol;
using nlohmann::json;
using namespace std::chrono_literals;

// A byte pipe in memory: one side writes, the other reads; Close ends it.
class MemPipe : public base::ByteReader, public base::ByteWriter {
 public:
  base::IOResult Read(char* p, size_t len) override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !buf_.empty() || closed_; });
    if (buf_.empty()) return {0, base::ErrEOF};
    size_t n = std::min(len, buf_.size());
    std::copy_n(buf_.data(), n, p);
    buf_.erase(0, n);
    return {n, {}};
  }
  base::IOResult Write(std::string_view p) override {
    std::lock_guard l(mu_);
    if (closed_) return {0, base::ErrClosed};
    buf_.append(p);
    all_.append(p);
    cv_.notify_all();
    return {p.size(), {}};
  }
  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool WaitAll(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 30s, [&] { return all_.size() >= n; });
  }
  std::string All() {
    std::lock_guard l(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_, all_;
  bool closed_ = false;
};

class FakeProcess : public MCPStdioProcess {
 public:
  void Abort(base::Error) override {
    aborts++;
    in.Close();
    out.Close();
  }
  base::ByteWriter* Stdin() override { return &in; }
  base::ByteReader* Stdout() override { return &out; }
  void Touch() override { touches++; }
  // Touches come right after a write returns: wait (bounded) for n of them.
  bool WaitTouches(int n) {
    for (int i = 0; i < 30000 && touches.load() < n; ++i) std::this_thread::sleep_for(1ms);
    return touches.load() >= n;
  }
  MemPipe in, out;
  std::atomic<int> aborts{0}, touches{0};
};

class FakeOwner : public MCPStdioOwner {
 public:
  base::Result<std::shared_ptr<MCPStdioProcess>> Open(const base::Context&, const std::string& id,
                                                      const plugin::StdioLaunch&,
                                                      const plugin::StreamOpenOptions& o) override {
    std::lock_guard l(mu);
    ids.push_back(id);
    idle = o.inactivity_timeout;
    if (fail) return fail;
    return std::shared_ptr<MCPStdioProcess>(process);
  }
  std::mutex mu;
  std::vector<std::string> ids;
  base::Duration idle{};
  base::Error fail;
  std::shared_ptr<FakeProcess> process = std::make_shared<FakeProcess>();
};

class FakePackage : public MCPPluginPackage {
 public:
  explicit FakePackage(base::Error fail) : fail_(std::move(fail)) {}
  base::Result<plugin::StdioLaunch> PrepareStdio(const plugin::PrepareOptions&) const override {
    if (fail_) return fail_;
    return plugin::StdioLaunch();
  }

 private:
  base::Error fail_;
};

// Preparations wait here while it is shut. A preparation outlives an open
// whose context ended: Leave marks its last use of the harness, which waits
// for every one of them before it goes.
struct Hold {
  std::mutex mu;
  std::condition_variable cv;
  bool shut = false;
  int waiting = 0;
  int entered = 0, left = 0;
  void Pass() {
    std::unique_lock l(mu);
    ++entered;
    ++waiting;
    cv.notify_all();
    cv.wait(l, [&] { return !shut; });
    --waiting;
  }
  void Leave() {
    std::lock_guard l(mu);
    ++left;
    cv.notify_all();
  }
  void OpenAndDrain() {
    std::unique_lock l(mu);
    shut = false;
    cv.notify_all();
    cv.wait(l, [&] { return left == entered; });
  }
};

// A tunnel connection in memory: the test feeds what "the service" sends
// and reads what reached it.
class MemConn : public TunnelConn {
 public:
  base::Result<size_t> Read(char* buf, size_t n) override {
    base::IOResult r = from_service.Read(buf, n);
    if (r.n > 0) return r.n;
    return tunnel::ErrConnClosed;
  }
  base::Error Write(std::string_view d) override {
    base::IOResult r = to_service.Write(d);
    return r.err ? tunnel::ErrConnClosed : base::Error();
  }
  base::Error Close() override { return CloseWithCode(1000); }
  base::Error CloseWithCode(uint16_t code) override {
    {
      std::lock_guard l(mu);
      if (!code_) code_ = code;
    }
    from_service.Close();
    to_service.Close();
    return {};
  }
  MemPipe from_service, to_service;
  std::mutex mu;
  int code_ = 0;
};

std::string Params(json extra = json::object()) {
  json p = {{"plugin", {{"pluginRoot", "/plugins/p"}, {"pluginData", "/data/p"}, {"serverName", "srv"}}}};
  p.update(extra);
  return p.dump();
}

struct MCPHarness {
  MCPHarness() {
    auto o = MCPStdioOpener::New({.owner = owner,
                                  .load_package = [this](const std::string&)
                                      -> base::Result<std::shared_ptr<MCPPluginPackage>> {
                                    hold.Pass();
                                    base::Error load = load_fail, prepare = prepare_fail;
                                    hold.Leave();
                                    if (load) return load;
                                    return std::shared_ptr<MCPPluginPackage>(std::make_shared<FakePackage>(prepare));
                                  },
                                  .host_env = [] { return std::vector<std::string>{"PATH=/bin"}; }});
    EXPECT_TRUE(o.ok());
    opener = *o;
  }
  ~MCPHarness() { hold.OpenAndDrain(); }
  std::shared_ptr<FakeOwner> owner = std::make_shared<FakeOwner>();
  std::shared_ptr<MCPStdioOpener> opener;
  Hold hold;
  base::Error load_fail, prepare_fail;
};

TEST(MCPStdioOpenerTest, HandshakeBudgetIsTheStartupTimeout) {
  MCPHarness h;
  EXPECT_EQ(MCPStdioOpener::New({}).error().text(), "daemon tunnel: MCP stdio owner is required");
  struct Case {
    std::string params;
    base::Duration want;
  };
  for (const Case& c : std::vector<Case>{{Params(), 60s},
                                         {Params({{"startupTimeoutSeconds", 5}}), 5s},
                                         {Params({{"startupTimeoutSeconds", 60}}), 60s},
                                         {Params({{"startupTimeoutSeconds", 61}}), 0s},
                                         {"[1]", 0s}}) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(h.opener->HandshakeBudget(c.params), c.want);
  }
}

TEST(MCPStdioOpenerTest, The65thPreparationIsRefusedAtOnce) {
  MCPHarness h;
  h.hold.shut = true;
  std::vector<std::thread> opens;
  for (int i = 0; i < kMaxPreparations; ++i) {
    opens.emplace_back([&, i] { (void)h.opener->OpenChannel(base::Context::Background(), "t" + std::to_string(i), Params()); });
  }
  {
    std::unique_lock l(h.hold.mu);
    ASSERT_TRUE(h.hold.cv.wait_for(l, 60s, [&] { return h.hold.waiting == kMaxPreparations; }));
  }
  auto r = h.opener->OpenChannel(base::Context::Background(), "extra", Params());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "daemonprotocol: tunnel capacity is exceeded: plugin preparation is saturated");
  EXPECT_EQ(errcode::Of(r.error()), "TUNNEL_CAPACITY_EXCEEDED");
  {
    std::lock_guard l(h.hold.mu);
    h.hold.shut = false;
    h.hold.cv.notify_all();
  }
  for (auto& t : opens) t.join();
  EXPECT_TRUE(h.opener->OpenChannel(base::Context::Background(), "next", Params()).ok());
}

TEST(MCPStdioOpenerTest, FailuresKeepTheirCodeAndDropTheirCause) {
  struct Case {
    const char* name;
    std::function<void(MCPHarness&)> arrange;
    std::string text;
    std::string code;
  };
  for (const Case& c : std::vector<Case>{
           {"load", [](MCPHarness& h) { h.load_fail = base::NewError("secret /plugins/p"); },
            "daemonprotocol: tunnel channel is unavailable: plugin package load failed", "TUNNEL_CHANNEL_UNAVAILABLE"},
           {"prepare", [](MCPHarness& h) { h.prepare_fail = base::NewError("secret"); },
            "daemonprotocol: tunnel channel is unavailable: plugin preparation failed", "TUNNEL_CHANNEL_UNAVAILABLE"},
           {"quota", [](MCPHarness& h) { h.owner->fail = base::Errorf("q: {}", plugin::ErrTooManyInstances); },
            "daemonprotocol: tunnel capacity is exceeded: plugin process quota exceeded", "TUNNEL_CAPACITY_EXCEEDED"},
           {"start", [](MCPHarness& h) { h.owner->fail = base::NewError("secret start"); },
            "daemonprotocol: tunnel channel is unavailable: plugin process start failed", "TUNNEL_CHANNEL_UNAVAILABLE"},
       }) {
    SCOPED_TRACE(c.name);
    MCPHarness h;
    c.arrange(h);
    auto r = h.opener->OpenChannel(base::Context::Background(), "t", Params());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(errcode::Of(r.error()), c.code);
  }
  // An open whose context ends while its preparation runs.
  MCPHarness h;
  h.hold.shut = true;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  auto r = h.opener->OpenChannel(ctx, "t", Params());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "daemonprotocol: tunnel channel is unavailable: plugin preparation canceled");
  // The preparation goes on; the harness lets it through when it goes.
  std::unique_lock l(h.hold.mu);
  EXPECT_TRUE(h.hold.cv.wait_for(l, 60s, [&] { return h.hold.entered == 1; }));
}

TEST(MCPStdioOpenerTest, BytesBothWaysMarkTheStreamActive) {
  MCPHarness h;
  auto att = h.opener->OpenChannel(base::Context::Background(), "tunnel-7", Params({{"idleTimeoutSeconds", 90}}));
  ASSERT_TRUE(att.ok()) << att.error().text();
  EXPECT_EQ(h.owner->ids, std::vector<std::string>{"tunnel-7"});
  EXPECT_EQ(h.owner->idle, 90s);
  MemConn conn;
  base::Error outcome;
  std::thread run([&] { outcome = (*att)->Run(base::Context::Background(), conn); });
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})" "\n";
  (void)conn.from_service.Write(init);
  ASSERT_TRUE(h.owner->process->in.WaitAll(init.size()));
  EXPECT_EQ(h.owner->process->in.All(), init);
  ASSERT_TRUE(h.owner->process->WaitTouches(1));
  const int after_in = h.owner->process->touches.load();
  const std::string answer = R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n";
  (void)h.owner->process->out.Write(answer);
  ASSERT_TRUE(conn.to_service.WaitAll(answer.size()));
  EXPECT_EQ(conn.to_service.All(), answer);
  EXPECT_TRUE(h.owner->process->WaitTouches(after_in + 1));
  // The process ends its output: the tunnel ends cleanly and the process
  // stream is released.
  h.owner->process->out.Close();
  run.join();
  EXPECT_FALSE(outcome) << outcome.text();
  EXPECT_GE(h.owner->process->aborts.load(), 1);
}

}  // namespace
}  // namespace orveldaemon::daemontunnel
