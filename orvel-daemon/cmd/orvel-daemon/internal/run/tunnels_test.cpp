// The reverse tunnels as the start-up builds them count their plugin
// processes in the quota they are given, the one the MCP services share:
// a root whose place another owner holds refuses a tunnel, and a tunnel's
// plugin channel holds a place until its generation is detached. An MCP
// server from npm answers through such a channel.
#include "orvel-daemon/cmd/orvel-daemon/internal/run/tunnels.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/dispatch/dispatch.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/jsonrpc/jsonrpc.h"
#include "orvel-daemon/internal/plugin/plugin.h"
#include "orvel-daemon/internal/plugin/quota.h"
#include "orvel-daemon/internal/plugin/spec/spec.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/tunnel/test_wire.h"
#include "testing/mcp_peers/peer.h"
#include "testing/tunnel_service/service.h"

namespace orveldaemon::run {
namespace {

using base::json;
using namespace std::chrono_literals;

struct TempDir {
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "run-tunnels-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

using tunneltest::Wire;

// A plugin package under root: its one stdio server "srv" is cat, and
// "everything" is the npm server when it is given.
void WritePlugin(const std::string& root, const std::string& everything_script = "") {
  std::filesystem::create_directories(root + "/bin");
  std::ofstream(root + "/bin/srv") << "#!/bin/sh\nexec /bin/cat\n";
  std::filesystem::permissions(root + "/bin/srv", std::filesystem::perms::owner_all);
  std::ofstream(root + "/plugin.json") << R"({"$schema":")" << plugin::spec::ManifestSchemaURL()
                                       << R"(","name":"quota-test","version":"1.0"})";
  json servers = {{"srv", {{"type", "stdio"}, {"command", "./bin/srv"}}}};
  if (!everything_script.empty()) {
    servers["everything"] = {{"type", "stdio"}, {"command", "node"}, {"args", {everything_script, "stdio"}}};
  }
  std::ofstream(root + "/mcp.json") << json{{"$schema", plugin::spec::MCPSchemaURL()}, {"mcpServers", servers}}.dump();
}

json OpenParams(const std::string& id, const std::string& root, const std::string& data, const std::string& server) {
  return json{{"version", 1},
              {"tunnelId", id},
              {"targetUserId", 42},
              {"expiresAt", base::FormatRFC3339(base::SystemClock().Now() + 120s)},
              {"channel",
               {{"type", "daemon.mcp.stdio"},
                {"parameters", {{"plugin", {{"pluginRoot", root}, {"pluginData", data}, {"serverName", server}}}}}}}};
}

TEST(ReverseTunnelsTest, PluginChannelsCountInTheGivenQuota) {
  auto svc = tunnel_service::Service::Start({.sink = true});
  ASSERT_TRUE(svc.ok()) << svc.error().text();
  TempDir dir;
  const std::string root = dir.path + "/pkg";
  WritePlugin(root);

  auto quota = plugin::InstanceQuota::New(1);
  ASSERT_TRUE(quota.ok());
  auto tunnels = NewReverseTunnels({.tunnel_http_base = (*svc)->Origin(),
                                    .daemon_runtime_file = dir.path + "/runtime.json",
                                    .host_env = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin"}; },
                                    .extra_ca_pem = (*svc)->certs().ca_pem,
                                    .quota = *quota});
  ASSERT_TRUE(tunnels.ok()) << tunnels.error().text();
  dispatch::Dispatcher d;
  d.SetTargetDeviceValidator(std::make_shared<dispatch::TargetDeviceValidator>());
  ASSERT_FALSE((*tunnels)->Register(d));
  auto wire = std::make_shared<Wire>();
  d.SetSender(wire);
  auto params = [&](const std::string& id) { return OpenParams(id, root, dir.path + "/data", "srv"); };

  // Another owner holds the root's only place: the tunnel is refused as a
  // capacity error and never dialled.
  {
    auto held = (*quota)->Reserve(root);
    ASSERT_TRUE(held.ok()) << held.error().text();
    json answer = wire->Call(d, "gen-1", params("tunnel-a"));
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_EQ(answer["error"]["data"]["code"], "TUNNEL_CAPACITY_EXCEEDED") << answer.dump();
    EXPECT_TRUE((*svc)->Events("handshake").empty());
    (*held)->Finish({});
  }
  ASSERT_EQ((*quota)->Count(root), 0);

  // The tunnel's plugin process takes the place: no other owner gets one
  // while it runs.
  json answer = wire->Call(d, "gen-1", params("tunnel-b"));
  ASSERT_EQ(answer["result"], (json{{"state", "active"}})) << answer.dump();
  EXPECT_EQ((*quota)->Count(root), 1);
  auto refused = (*quota)->Reserve(root);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), plugin::ErrTooManyInstances)) << refused.error().text();

  // Its generation ends: the process is cleaned up and the place is free.
  ASSERT_FALSE((*tunnels)->DetachGeneration(base::Context::Background(), "gen-1"));
  ASSERT_TRUE((*svc)->WaitCount("closed", 1));
  for (int i = 0; i < 30000 && (*quota)->Count(root) > 0; ++i) std::this_thread::sleep_for(1ms);  // cleanup task
  EXPECT_EQ((*quota)->Count(root), 0);
  auto again = (*quota)->Reserve(root);
  ASSERT_TRUE(again.ok()) << again.error().text();
  (*again)->Finish({});

  EXPECT_FALSE((*tunnels)->Close(base::Context::Background()));
  EXPECT_FALSE((*tunnels)->CloseRawStreams(base::Context::Background()));
}

// The JSON-RPC lines the service has received so far on its connections,
// their messages joined in order.
std::vector<json> LinesReceived(const tunnel_service::Service& svc) {
  std::string all;
  for (const json& ev : svc.Events("message")) all += ev.value("data", "");
  std::vector<json> out;
  for (size_t start = 0, nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(json::parse(all.substr(start, nl - start), nullptr, false));
  }
  return out;
}

// Polls (bounded, 60 s) until the service has received a line answering id.
json AnswerOf(const tunnel_service::Service& svc, int id) {
  for (int i = 0; i < 1200; ++i) {
    for (const json& line : LinesReceived(svc)) {
      if (line.is_object() && line.contains("id") && line["id"] == id && !line.contains("method")) return line;
    }
    std::this_thread::sleep_for(50ms);  // polling the service's events
  }
  return json();
}

// The MCP server from npm behind a plugin channel: the service's lines reach
// its standard input, its answers come back through the tunnel.
TEST(ReverseTunnelsTest, AnMCPServerAnswersThroughAPluginChannel) {
  auto everything = mcp_peers::EverythingCommand();
  ASSERT_TRUE(everything.ok()) << everything.error().text();
  auto svc = tunnel_service::Service::Start({.record = true});
  ASSERT_TRUE(svc.ok()) << svc.error().text();
  TempDir dir;
  const std::string root = dir.path + "/pkg";
  WritePlugin(root, (*everything)[1]);
  const std::string node_dir = std::filesystem::path((*everything)[0]).parent_path().string();
  auto quota = plugin::InstanceQuota::New(0);
  ASSERT_TRUE(quota.ok());
  auto tunnels = NewReverseTunnels(
      {.tunnel_http_base = (*svc)->Origin(),
       .daemon_runtime_file = dir.path + "/runtime.json",
       .host_env = [node_dir] { return std::vector<std::string>{"PATH=" + node_dir + ":/usr/bin:/bin"}; },
       .extra_ca_pem = (*svc)->certs().ca_pem,
       .quota = *quota});
  ASSERT_TRUE(tunnels.ok()) << tunnels.error().text();
  dispatch::Dispatcher d;
  d.SetTargetDeviceValidator(std::make_shared<dispatch::TargetDeviceValidator>());
  ASSERT_FALSE((*tunnels)->Register(d));
  auto wire = std::make_shared<Wire>();
  d.SetSender(wire);

  json answer = wire->Call(d, "gen-1", OpenParams("tunnel-mcp", root, dir.path + "/data", "everything"));
  ASSERT_EQ(answer["result"], (json{{"state", "active"}})) << answer.dump();
  ASSERT_TRUE((*svc)->WaitCount("open", 1));
  EXPECT_EQ((*quota)->Count(root), 1);

  const json init = {{"jsonrpc", "2.0"},
                     {"id", 1},
                     {"method", "initialize"},
                     {"params",
                      {{"protocolVersion", "2025-03-26"},
                       {"capabilities", json::object()},
                       {"clientInfo", {{"name", "tunnel-test"}, {"version", "1"}}}}}};
  ASSERT_FALSE((*svc)->SendText(init.dump() + "\n"));
  json got = AnswerOf(**svc, 1);
  ASSERT_TRUE(got.is_object()) << json(LinesReceived(**svc)).dump();
  EXPECT_TRUE(got.contains("result")) << got.dump();
  EXPECT_TRUE(got["result"].contains("serverInfo")) << got.dump();
  EXPECT_TRUE(got["result"].contains("protocolVersion")) << got.dump();

  // The session goes on: initialized, then a tool listing in one message
  // of two lines.
  const json initialized = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  const json list = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}};
  ASSERT_FALSE((*svc)->SendText(initialized.dump() + "\n" + list.dump() + "\n"));
  json tools = AnswerOf(**svc, 2);
  ASSERT_TRUE(tools.is_object()) << json(LinesReceived(**svc)).dump();
  ASSERT_TRUE(tools.contains("result")) << tools.dump();
  bool has_echo = false;
  for (const json& t : tools["result"].value("tools", json::array())) has_echo |= t.value("name", "") == "echo";
  EXPECT_TRUE(has_echo) << tools.dump();

  ASSERT_FALSE((*tunnels)->DetachGeneration(base::Context::Background(), "gen-1"));
  ASSERT_TRUE((*svc)->WaitCount("closed", 1));
  EXPECT_EQ((*svc)->Events("closed")[0]["code"], 4002);
  EXPECT_FALSE((*tunnels)->Close(base::Context::Background()));
  EXPECT_FALSE((*tunnels)->CloseRawStreams(base::Context::Background()));
  EXPECT_EQ((*quota)->Count(root), 0);
}

}  // namespace
}  // namespace orveldaemon::run
