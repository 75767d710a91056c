#include "orvel-daemon/internal/plugin/stdio_backend.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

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
    std::string script = "#!/bin/sh\n";
    if (!dir.empty()) script += "cd '" + dir + "' || exit 1\n";
    script += "exec '" + command + "'";
    for (const auto& a : args) script += " '" + a + "'";
    script += "\n";
    std::string bin = t_.File("pkg/bin/srv", script);
    ::chmod(bin.c_str(), 0755);
    t_.File("pkg/plugin.json", R"({"$schema":")" + spec::ManifestSchemaURL() + R"(","name":"notes","version":"1.0"})");
    t_.File("pkg/mcp.json", R"({"$schema":")" + spec::MCPSchemaURL() +
                                R"(","mcpServers":{"srv":{"type":"stdio","command":"./bin/srv"}}})");
    root_ = std::filesystem::weakly_canonical(t_.root() + "/pkg").string();
    auto pkg = Load(root_);
    EXPECT_TRUE(pkg.ok()) << pkg.error().text();
    PrepareOptions o = OfficialStdioPrepareOptionsWithHostEnv("srv", t_.root() + "/data", FSMode::kWorkspaceWrite,
                                                              {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/root"});
    o.scratch_root = t_.root() + "/scratch";
    auto l = pkg->PrepareStdio(o);
    EXPECT_TRUE(l.ok()) << l.error().text();
    return l.ok() ? *l : StdioLaunch();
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
  EXPECT_FALSE((*conn)->Events()->Next(kBg, true, true).kind == ConnectionEvents::Kind::kActivity);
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
  (void)(*conn)->Message(kBg, "ping", "");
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

}  // namespace
}  // namespace orveldaemon::plugin
