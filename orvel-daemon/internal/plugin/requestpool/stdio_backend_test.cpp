// Real server starts: the scripted stdio server under the sandbox stand-in,
// through the stdio client runtime, into the pool.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "orvel-daemon/internal/plugin/requestpool/test_support.h"
#include "orvel-daemon/internal/plugin/requestpool/requestpool.h"
#include "orvel-daemon/internal/sandboxruntime/test_util.h"
#include "testing/mcp_peers/peer.h"

namespace orveldaemon::plugin::requestpool {
namespace {



bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  std::getline(stat, all);
  size_t paren = all.rfind(')');
  return paren == std::string::npos || (paren + 2 < all.size() && all[paren + 2] == 'Z');
}

class StdioPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* modes[][2] = {{"ok", ""},
                              {"exit", "exit-after-list"},
                              {"notify", "notify-at-start"},
                              {"ping", "ping-at-start"},
                              {"alt", "alternate"},
                              {"term", "ignore-term"}};
    std::string servers = "{";
    for (auto& [name, mode] : modes) {
      if (servers.size() > 1) servers += ",";
      servers += "\"" + std::string(name) + R"(":{"type":"stdio","command":"./bin/srv.py","args":["${PLUGIN_DATA}",")" +
                 mode + "\"]}";
    }
    // The npm servers: node (found on the launch PATH) with its script.
    auto fs = mcp_peers::FilesystemCommand();
    auto everything = mcp_peers::EverythingCommand();
    ASSERT_TRUE(fs.ok()) << fs.error().text();
    ASSERT_TRUE(everything.ok()) << everything.error().text();
    servers += R"(,"fs":{"type":"stdio","command":"node","args":[")" + (*fs)[1] +
               R"(","${PLUGIN_DATA}"]})";
    servers += R"(,"everything":{"type":"stdio","command":"node","args":[")" +
               (*everything)[1] + R"(","stdio"]})";
    servers += "}";
    t_.File("pkg/plugin.json", R"({"$schema":")" + spec::ManifestSchemaURL() + R"(","name":"fx","version":"1.0"})");
    t_.File("pkg/mcp.json", R"({"$schema":")" + spec::MCPSchemaURL() + R"(","mcpServers":)" + servers + "}");
    t_.Dir("pkg/bin");
    std::filesystem::copy_file(STDIO_SERVER_SCRIPT, t_.root() + "/pkg/bin/srv.py");
    ::chmod((t_.root() + "/pkg/bin/srv.py").c_str(), 0755);
    auto pkg = plugin::Load(t_.root() + "/pkg");
    ASSERT_TRUE(pkg.ok()) << pkg.error().text();
    pkg_ = *pkg;
  }
  void Build(StdioBackendOptions bo = {}) {
    bo.ClientName = "orvel-daemon";
    bo.ClientVersion = "1.0.0";
    auto backend = StdioBackend::New(std::move(bo));
    ASSERT_TRUE(backend.ok()) << backend.error().text();
    auto m = Manager::New({*backend, quota_, {}, nullptr, {}, 0, /*check_invariants=*/true});
    ASSERT_TRUE(m.ok()) << m.error().text();
    m_ = *m;
  }
  void TearDown() override {
    if (!m_) return;
    (void)m_->Close(kBg);  // a killed server's wait error stays the manager's cleanup error
    EXPECT_EQ(m_->InvariantViolation(), "");
    for (pid_t pid : AllPids()) EXPECT_TRUE(Eventually([&] { return Gone(pid); })) << "pid " << pid << " left";
  }
  std::string Data(const std::string& server) const { return t_.root() + "/data-" + server; }
  StdioLaunch Launch(const std::string& server) {
    auto l = pkg_.PrepareStdio(OfficialStdioPrepareOptionsWithHostEnv(server, Data(server), FSMode::kFullAccess,
                                                                      {"PATH=" + std::string(::getenv("PATH"))}));
    EXPECT_TRUE(l.ok()) << l.error().text();
    return l.ok() ? *l : StdioLaunch();
  }
  std::pair<EnsureResult, base::Error> Ensure(const std::string& server, int count) {
    return m_->Ensure(kBg, Launch(server), {count, base::SystemClock().Now() + std::chrono::minutes(2)});
  }
  std::vector<pid_t> Pids(const std::string& server) const {
    std::vector<pid_t> out;
    std::ifstream in(Data(server) + "/pids");
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }
  std::vector<pid_t> AllPids() const {
    std::vector<pid_t> out;
    for (const char* s : {"ok", "exit", "notify", "ping", "alt", "term"}) {
      for (pid_t p : Pids(s)) out.push_back(p);
    }
    return out;
  }

  sandboxruntime::testutil::Tree t_;
  plugin::Package pkg_;
  std::shared_ptr<FakeQuota> quota_ = std::make_shared<FakeQuota>();
  std::shared_ptr<Manager> m_;
};

TEST(StdioBackendNewTest, NameAndVersionAreRequired) {
  EXPECT_EQ(StdioBackend::New({}).error().text(), "plugin request backend: client name and version are required");
  StdioBackendOptions o;
  o.ClientInfo.name = "x";
  EXPECT_FALSE(StdioBackend::New(o).ok());
  o.ClientVersion = "1";
  EXPECT_TRUE(StdioBackend::New(o).ok());
}

TEST_F(StdioPoolTest, PublishesWithTheCatalogueAsProfileAndRemovesAKilledServer) {
  Build();
  auto [r, err] = Ensure("ok", 1);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(r.Instances.size(), 1u) << (r.Errors.empty() ? "" : r.Errors[0].text());
  EXPECT_EQ(r.Profile.CatalogJSON().value_or(""), R"([{"inputSchema":{"type":"object"},"name":"echo"}])");
  auto pids = Pids("ok");
  ASSERT_FALSE(pids.empty());
  pid_t live = pids.back();
  ASSERT_EQ(::kill(live, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return m_->GetStats().Pools == 0; }));
  EXPECT_EQ(quota_->Used(r.Profile.present() ? Launch("ok").PluginRoot() : ""), 0);
}

TEST_F(StdioPoolTest, ExitAfterTheListingFailsTheStart) {
  // Hold the start until the exit is seen, so the check cannot miss it.
  StdioBackendOptions o;
  o.after_profile = [](mcp::stdioclient::ServerProcess& p) {
    (void)p.Exited().Wait(base::Context::Background());
  };
  Build(std::move(o));
  auto [r, err] = Ensure("exit", 1);
  ASSERT_FALSE(err);
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_TRUE(base::Is(r.Errors[0], ErrProcessExitedDuringStart)) << r.Errors[0].text();
  EXPECT_EQ(r.Errors[0].text().substr(0, 52), "plugin request backend: server exited during startup");
  EXPECT_TRUE(r.Instances.empty());
  EXPECT_EQ(m_->GetStats().Pools, 0);
  EXPECT_EQ(quota_->Used(Launch("exit").PluginRoot()), 0);
}

TEST_F(StdioPoolTest, ServerMessagesDuringStartupAreRefused) {
  Build();
  for (const char* server : {"notify", "ping"}) {
    auto [r, err] = Ensure(server, 1);
    ASSERT_FALSE(err);
    ASSERT_EQ(r.Errors.size(), 1u) << server;
    EXPECT_TRUE(r.Instances.empty()) << server;
    EXPECT_TRUE(base::Is(r.Errors[0], ErrUnexpectedIncoming)) << server << ": " << r.Errors[0].text();
  }
  EXPECT_EQ(m_->GetStats().Pools, 0);
}

TEST_F(StdioPoolTest, NpmServers) {
  Build();
  // server-filesystem advertises tools with listChanged, which a pooled
  // profile cannot keep: refused by the profile loader, nothing published.
  auto [fs, fs_err] = Ensure("fs", 1);
  ASSERT_FALSE(fs_err) << fs_err.text();
  EXPECT_TRUE(fs.Instances.empty());
  ASSERT_EQ(fs.Errors.size(), 1u);
  EXPECT_TRUE(base::Is(fs.Errors[0], mcp::profile::ErrIncompatible)) << fs.Errors[0].text();
  EXPECT_EQ(m_->GetStats().Pools, 0);
  // server-everything announces a list change right after initialized and
  // advertises listChanged as well: whichever is seen first refuses it.
  auto [ev, ev_err] = Ensure("everything", 1);
  ASSERT_FALSE(ev_err);
  EXPECT_TRUE(ev.Instances.empty());
  ASSERT_EQ(ev.Errors.size(), 1u);
  EXPECT_TRUE(base::Is(ev.Errors[0], ErrUnexpectedIncoming) || base::Is(ev.Errors[0], mcp::profile::ErrIncompatible))
      << ev.Errors[0].text();
  EXPECT_EQ(m_->GetStats().Pools, 0);
}

TEST_F(StdioPoolTest, AnotherCatalogueIsIncompatibleAndItsProcessStopped) {
  Build();
  auto [first, e1] = Ensure("alt", 1);
  ASSERT_EQ(first.Instances.size(), 1u);
  auto [second, e2] = Ensure("alt", 2);
  EXPECT_EQ(second.Instances.size(), 1u);
  ASSERT_EQ(second.Errors.size(), 1u);
  EXPECT_EQ(second.Errors[0].text().substr(0, 62), "mcp profile: incompatible: candidate differs from pool profile");
  auto pids = Pids("alt");
  ASSERT_GE(pids.size(), 2u);
  EXPECT_TRUE(Eventually([&] { return Gone(pids.back()); }));
}

TEST_F(StdioPoolTest, CloseStopsAServerThatIgnoresSIGTERM) {
  Build();
  auto [r, err] = Ensure("term", 1);
  ASSERT_EQ(r.Instances.size(), 1u) << (r.Errors.empty() ? "" : r.Errors[0].text());
  auto pids = Pids("term");
  ASSERT_FALSE(pids.empty());
  (void)m_->Close(kBg);
  EXPECT_TRUE(Eventually([&] { return Gone(pids.back()); }));
  EXPECT_EQ(m_->GetStats().Pools, 0);
}

}  // namespace
}  // namespace orveldaemon::plugin::requestpool
