#include "orvel-daemon/internal/plugin/stdio_backend.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <thread>

#include "orvel-daemon/internal/plugin/hosting.h"
#include "orvel-daemon/internal/plugin/hosting_test_util.h"
#include "orvel-daemon/internal/sandboxruntime/test_util.h"
#include "platform/process/process.h"
#include "testing/mcp_peers/peer.h"
#include "testing/proc_audit/proc_audit.h"

namespace orveldaemon::plugin {
namespace {

using sandboxruntime::testutil::Tree;

using testutil::Eventually;
using testutil::kBg;


const char* kModern = R"("server/discover":[{"result":{"supportedVersions":["2026-07-28"],"capabilities":{"tools":{}}}}])";
const char* kTwoPages =
    R"("tools/list":[{"result":{"tools":[{"name":"a","description":"A"}],"nextCursor":"p2"}},)"
    R"({"result":{"tools":[{"name":"b","description":"B"}]}}])";

// One package per test whose server is the given command line.
class StdioBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SANDBOX();
    auto null = platform::process::OpenFile("/dev/null", O_WRONLY);
    ASSERT_TRUE(null.ok());
    devnull_ = *null;
    audit_.emplace();
    auto b = StdioBackend::New({.client_info = {"orvel-daemon", "", "", "1", "", {}}, .stderr_file = devnull_});
    ASSERT_TRUE(b.ok());
    backend_ = *b;
  }
  void TearDown() override {
    if (!audit_) return;
    for (int pid : Pids()) audit_->TrackGroup(pid);
    if (HasFailure()) return;
    EXPECT_EQ(audit_->Leftovers(), "");
  }

  // A launch of the fixture server with the scenario's members; its
  // record goes to record_.
  StdioLaunch FixtureLaunch(const std::string& members) {
    auto program = mcp_peers::FixtureProgram();
    EXPECT_TRUE(program.ok());
    data_ = std::filesystem::weakly_canonical(t_.Dir("data")).string();
    record_ = data_ + "/record";
    std::string scenario = t_.File("scenario.json", R"({"record":")" + record_ + "\"," + members + "}");
    return Launch(*program, {"@" + scenario});
  }

  // The server is a script of the package that runs the command line.
  StdioLaunch Launch(const std::string& command, const std::vector<std::string>& args, const std::string& dir = "") {
    return testutil::PrepareScriptLaunch(t_, {.command = command, .args = args, .dir = dir}, &root_);
  }

  // What the fixture server received (one line each), and its pids.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      size_t a = line.find(' '), b = line.find(' ', a + 1);
      std::string rest = line.substr(b + 1);
      if (!rest.starts_with("start alive=")) out.push_back(rest);
    }
    return out;
  }
  std::vector<int> Pids() {
    std::vector<int> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      if (line.find(" start alive=") != std::string::npos) out.push_back(std::stoi(line.substr(0, line.find(' '))));
    }
    return out;
  }
  int Count(const std::string& needle) {
    int n = 0;
    for (const auto& l : Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

  InstanceKey Key() { return {"s", root_, "srv"}; }

  Tree t_;
  std::string root_, data_, record_;
  subprocess::FileRef devnull_;
  std::shared_ptr<StdioBackend> backend_;
  std::optional<proc_audit::Audit> audit_;
};

TEST(StdioBackendOptionsTest, Refusals) {
  EXPECT_EQ(StdioBackend::New({}).error().text(), "plugin: backend client name and version are required");
  EXPECT_EQ(StdioBackend::New({.client_info = {"n", "", "", "", "", {}}}).error().text(),
            "plugin: backend client name and version are required");
  EXPECT_EQ(StdioBackend::New({.client_info = {"n", "", "", "1", "", {}}, .probe_timeout = std::chrono::seconds(-1)})
                .error()
                .text(),
            "plugin: backend probe timeout must not be negative");
}

TEST_F(StdioBackendTest, StartLoadsEveryPageAndForwardsRequests) {
  std::string members = std::string(kModern) + "," + kTwoPages +
                        R"(,"tools/call":[{"error":{"code":-32602,"message":"bad args","data":{"k":1}}}])";
  auto conn = backend_->Start(kBg, Key(), FixtureLaunch(members));
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  EXPECT_EQ((*conn)->Tools(), (std::vector<ToolSummary>{{"a", "A"}, {"b", "B"}}));
  EXPECT_EQ(Count("tools/list"), 2);

  // initialize is answered from the negotiated session, without traffic.
  size_t before = Lines().size();
  auto init = (*conn)->Message(kBg, "initialize", "");
  ASSERT_TRUE(init.ok()) << init.error().text();
  EXPECT_NE(init->result->find("\"protocolVersion\":\"2026-07-28\""), std::string::npos) << *init->result;
  EXPECT_EQ(Lines().size(), before);

  struct Case {
    const char* method;
    const char* params;
    const char* want_err;  // sentinel name, or "" for a result
  } cases[] = {
      {"tools/call", "[1,2]", "invalid"},
      {"tools/call", R"({"name":7})", "invalid"},
      {"tools/list", R"({"cursor":false})", "invalid"},
      {"resources/list", "{}", "unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    auto r = (*conn)->Message(kBg, c.method, c.params);
    ASSERT_FALSE(r.ok());
    if (std::string(c.want_err) == "invalid") {
      EXPECT_TRUE(base::Is(r.error(), ErrInvalidRequest));
      EXPECT_EQ(r.error().text(), "plugin: invalid message request: invalid MCP params");
    } else {
      EXPECT_EQ(r.error(), ErrUnsupportedMethod);
    }
  }
  // A JSON-RPC error of the server is a result.
  auto failed = (*conn)->Message(kBg, "tools/call", R"({"name":"a","arguments":{"x":1}})");
  ASSERT_TRUE(failed.ok()) << failed.error().text();
  ASSERT_TRUE(failed->error.has_value());
  EXPECT_FALSE(failed->result.has_value());
  EXPECT_EQ(*failed->error, (MessageError{-32602, "bad args", R"({"k":1})"}));
  auto page = (*conn)->Message(kBg, "tools/list", R"({"cursor":"p2"})");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(*page->result, R"({"tools":[{"description":"B","inputSchema":null,"name":"b"}]})");

  base::Error first = (*conn)->Close(kBg);
  EXPECT_EQ((*conn)->Close(kBg), first);
  // The done queue has ended (with the exit seen during the close, or without a value).
  auto end = (*conn)->Events()->Next(kBg, false, true).kind;
  EXPECT_TRUE(end == ConnectionEvents::Kind::kExited || end == ConnectionEvents::Kind::kDoneClosed);
}

TEST_F(StdioBackendTest, ListChangedReloadsTheTools) {
  const std::string notify = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";
  std::string members = std::string(kModern) + "," + kTwoPages + R"(,"ping":[{"send":[)" + base::ordered_json(notify).dump() +
                        R"(],"result":{}}])";
  auto conn = backend_->Start(kBg, Key(), FixtureLaunch(members));
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  ASSERT_TRUE((*conn)->Message(kBg, "ping", "").ok());
  // One mark, one reload: the last page script gives only "b" now.
  ASSERT_TRUE(Eventually([&] { return (*conn)->Tools() == std::vector<ToolSummary>{{"b", "B"}}; }));
  EXPECT_EQ(Count("tools/list"), 3);
  auto ev = (*conn)->Events()->Next(kBg, true, false);
  EXPECT_EQ(ev.kind, ConnectionEvents::Kind::kActivity);
  EXPECT_FALSE((*conn)->Close(kBg));
}

TEST_F(StdioBackendTest, RepeatedCursorFailsTheStartAndStopsTheServer) {
  std::string members =
      std::string(kModern) + R"(,"tools/list":[{"result":{"tools":[],"nextCursor":"same"}}])";
  auto conn = backend_->Start(kBg, Key(), FixtureLaunch(members));
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().text(), "plugin: tools/list returned a repeated cursor");
  // The server is gone.
  ASSERT_EQ(Pids().size(), 1u);
  audit_->TrackGroup(Pids()[0]);
  EXPECT_EQ(audit_->Leftovers(), "");
}

TEST_F(StdioBackendTest, ExitIsReportedOnTheDoneQueue) {
  std::string members = std::string(kModern) + "," + kTwoPages + R"(,"ping":[{"exit":true}])";
  auto conn = backend_->Start(kBg, Key(), FixtureLaunch(members));
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  // The server leaves without answering: a failure, not a result.
  auto ping = (*conn)->Message(kBg, "ping", "");
  EXPECT_FALSE(ping.ok()) << (ping.ok() && ping->error ? ping->error->message : "");
  auto events = (*conn)->Events();
  ConnectionEvents::Event ev;
  do {
    ev = events->Next(kBg, false, true);
  } while (ev.kind == ConnectionEvents::Kind::kActivity);
  EXPECT_EQ(ev.kind, ConnectionEvents::Kind::kExited);
  EXPECT_EQ(events->Next(kBg, false, true).kind, ConnectionEvents::Kind::kDoneClosed);
  EXPECT_EQ(events->Next(kBg, true, false).kind, ConnectionEvents::Kind::kActivityClosed);
  (void)(*conn)->Close(kBg);
}

// Counts the Message calls inside the wrapped backend's connections.
class CountingBackend final : public Backend {
 public:
  explicit CountingBackend(std::shared_ptr<Backend> inner) : inner_(std::move(inner)) {}
  base::Result<std::shared_ptr<Connection>> Start(const base::Context& ctx, const InstanceKey& key,
                                                  const StdioLaunch& launch) override {
    BASE_TRY(auto c, inner_->Start(ctx, key, launch));
    return std::shared_ptr<Connection>(std::make_shared<Counted>(c, inside_));
  }
  int inside() const { return inside_->load(); }

 private:
  struct Counted final : Connection {
    Counted(std::shared_ptr<Connection> c, std::shared_ptr<std::atomic<int>> n) : c(std::move(c)), n(std::move(n)) {}
    std::shared_ptr<ConnectionEvents> Events() override { return c->Events(); }
    base::Error Close(const base::Context& ctx) override { return c->Close(ctx); }
    std::vector<ToolSummary> Tools() override { return c->Tools(); }
    base::Result<MessageResult> Message(const base::Context& ctx, std::string_view method,
                                        std::string_view params) override {
      ++*n;
      auto r = c->Message(ctx, method, params);
      --*n;
      return r;
    }
    std::shared_ptr<Connection> c;
    std::shared_ptr<std::atomic<int>> n;
  };
  std::shared_ptr<Backend> inner_;
  std::shared_ptr<std::atomic<int>> inside_ = std::make_shared<std::atomic<int>>(0);
};

// The live (not zombie) processes whose command line holds marker.
std::vector<int> FindProcesses(const std::string& marker) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline(std::istreambuf_iterator<char>(in), {});
    if (cmdline.find(marker) == std::string::npos || cmdline.find("index.js") == std::string::npos) continue;
    std::ifstream stat_in(entry.path() / "stat");
    std::string stat;
    std::getline(stat_in, stat);
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z') continue;
    out.push_back(std::stoi(name));
  }
  return out;
}

// The coordinator over the stdio backend, hosting server-everything under
// the sandbox stand-in: concurrent echo calls, then a kill -9 of the server.
TEST_F(StdioBackendTest, CoordinatorHostsServerEverything) {
  auto command = mcp_peers::EverythingCommand();
  ASSERT_TRUE(command.ok()) << command.error().text();
  const std::string marker = t_.root() + "/marker";
  std::vector<std::string> args(command->begin() + 1, command->end());
  args.push_back(marker);  // ignored by the server; finds its process
  StdioLaunch launch = Launch((*command)[0], args, mcp_peers::PeersDir());
  auto counting = std::make_shared<CountingBackend>(backend_);
  auto m = Manager::New({.backend = counting});
  ASSERT_TRUE(m.ok());
  ASSERT_FALSE((*m)->Ensure(kBg, Key(), launch));
  auto listed = (*m)->ListInstances("s");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  bool has_echo = false;
  for (const auto& t : (*listed)[0].tools) has_echo = has_echo || t.name == "echo";
  EXPECT_TRUE(has_echo);

  std::vector<std::thread> callers;
  std::vector<std::string> answers(8);
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      std::string params = R"({"name":"echo","arguments":{"message":"hi )" + std::to_string(i) + R"("}})";
      auto r = (*m)->MessageConcurrent(kBg, "s", "echo-" + std::to_string(i), "tools/call", params);
      if (r.ok() && r->result) answers[i] = *r->result;
    });
  }
  for (auto& c : callers) c.join();
  for (int i = 0; i < 8; ++i) EXPECT_NE(answers[i].find("Echo: hi " + std::to_string(i)), std::string::npos) << answers[i];

  // The legacy handshake's server is the second one; the first is gone.
  std::vector<int> pids;
  ASSERT_TRUE(Eventually([&] { return (pids = FindProcesses(marker)).size() == 1; }));
  int pid = pids[0];
  audit_->TrackGroup(pid);
  base::Result<MessageResult> inflight = base::NewError("unset");
  std::thread slow([&] {
    inflight = (*m)->MessageConcurrent(kBg, "s", "slow", "tools/call",
                                       R"({"name":"trigger-long-running-operation","arguments":{"duration":120,"steps":2}})");
  });
  ASSERT_TRUE(Eventually([&] { return counting->inside() == 1; }));
  ::kill(pid, SIGKILL);
  slow.join();
  ASSERT_FALSE(inflight.ok());
  EXPECT_TRUE(base::Is(inflight.error(), ErrInstanceExited)) << inflight.error().text();
  // With the exit details (the request may also have seen the broken pipe first).
  EXPECT_NE(inflight.error().text(), ErrInstanceExited.text());
  auto late = (*m)->MessageConcurrent(kBg, "s", "late", "ping", "");
  EXPECT_TRUE(late.error() == ErrInstanceNotFound || base::Is(late.error(), ErrInstanceExited)) << late.error().text();
  ASSERT_TRUE(Eventually([&] { return (*m)->InstanceCount() == 0; }));
  EXPECT_FALSE((*m)->Close(kBg));
}

}  // namespace
}  // namespace orveldaemon::plugin
