/*
 * These tests run the client against an in-process server whose scenario text maps a method name
 * to its scripted replies. They check both sides of the exchange: what Connect and the calls
 * return, and which methods or exact JSON lines the server received. Since messages arrive on the
 * server's side in their own time, the tests wait for a line or a count before comparing.
 */
#include "orvel-daemon/internal/mcp/sdk/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "orvel-daemon/internal/mcp/transport/transport.h"
#include "testing/mcp_fixture_server/inprocess.h"

namespace orveldaemon::mcp::sdk {
namespace {

const base::Context kBg = base::Context::Background();

// The library over the line transport, talking to the scripted server.
class Scripted : public mcp_fixture::InProcessServer {
 public:
  using InProcessServer::InProcessServer;
  // Hides the base's accessor and dereferences its result, because Connect takes the transport by
  // reference.
  transport::Transport& transport() { return *InProcessServer::transport(); }
};

// The modern revision stands second in the supported list, so negotiation must search the list and
// not just look at its first entry. The tool answer has isError set, which lets a test tell a
// tool's own failure from a failed call.
const char* kModern = R"({"server/discover":[{"result":{"supportedVersions":["2025-06-18","2026-07-28"],
  "capabilities":{"tools":{}},"instructions":"hi",
  "_meta":{"io.modelcontextprotocol/serverInfo":{"name":"fixture","version":"1"}}}}],
  "tools/list":[{"result":{"tools":[{"name":"echo","inputSchema":{"type":"object"}}]}}],
  "tools/call":[{"result":{"content":[{"type":"text","text":"ok"}],"isError":true}}],
  "ping":[{"result":{}}]})";

// Each case gives the version asked for, the methods the server must see and the outcome. A method
// absent from the scenario is answered with "Method not found"; the unknown method and the refused
// initialize cases rest on that.
TEST(ClientTest, ProtocolNegotiation) {
  struct Case {
    const char* name;
    std::string scenario;
    std::string version;
    // In the order received, including the notification that ends a legacy handshake.
    std::vector<std::string> methods;
    std::string negotiated;  // "!" and the error text for a failure
  } cases[] = {
      {"modern discovery alone", kModern, "2026-07-28", {"server/discover"}, "2026-07-28"},
      {"refusal naming the modern revision gets a second discover",
       R"({"server/discover":[{"error":{"code":-32022,"message":"unsupported","data":{"supported":["2026-07-28"],"requested":"x"}}},
          {"result":{"supportedVersions":["2026-07-28"],"capabilities":{"tools":{}}}}]})",
       "2026-07-28", {"server/discover", "server/discover"}, "2026-07-28"},
      {"refusal without the modern revision falls back",
       R"({"server/discover":[{"error":{"code":-32022,"message":"unsupported","data":{"supported":["2025-11-25"],"requested":"2026-07-28"}}}],
          "initialize":[{"result":{"protocolVersion":"2025-11-25","capabilities":{},"serverInfo":{"name":"s","version":"1"}}}]})",
       "2026-07-28", {"server/discover", "initialize", "notifications/initialized"}, "2025-11-25"},
      {"unknown method falls back",
       R"({"initialize":[{"result":{"protocolVersion":"2025-06-18","capabilities":{}}}]})", "2026-07-28",
       {"server/discover", "initialize", "notifications/initialized"}, "2025-06-18"},
      {"discovery without the modern revision falls back",
       R"({"server/discover":[{"result":{"supportedVersions":["2025-11-25"]}}],
          "initialize":[{"result":{"protocolVersion":"2025-11-25","capabilities":{}}}]})",
       "2026-07-28", {"server/discover", "initialize", "notifications/initialized"}, "2025-11-25"},
      {"legacy asked for",
       R"({"initialize":[{"result":{"protocolVersion":"2025-11-25","capabilities":{}}}]})", "2025-11-25",
       {"initialize", "notifications/initialized"}, "2025-11-25"},
      {"server insists on an unknown revision",
       R"({"initialize":[{"result":{"protocolVersion":"1999-01-01","capabilities":{}}}]})", "2025-11-25",
       {"initialize"}, "!mcp: server requires unsupported protocol version \"1999-01-01\""},
      {"initialize refused", R"({})", "2025-11-25", {"initialize"}, "!Method not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, since its transport accepts one Connect only; the failure branch
    // below uses that rule too.
    Scripted server(c.scenario);
    Client client(Implementation{"orvel-daemon", "", "", "1"});
    auto session = Connect(kBg, client, server.transport(), c.version);
    if (c.negotiated.starts_with("!")) {
      ASSERT_FALSE(session.ok());
      // substr(1) drops the "!" marker, leaving the exact error text expected.
      EXPECT_EQ(session.error().text(), c.negotiated.substr(1));
      // The failed connect closed the connection.
      EXPECT_TRUE(base::Is(server.transport().Connect(kBg).error(), transport::ErrTransportUsed));
    } else {
      ASSERT_TRUE(session.ok()) << session.error().text();
      // This can differ from the version asked for: the unknown method case asks for 2026-07-28
      // and settles on 2025-06-18.
      EXPECT_EQ((*session)->initialize_result().protocol_version, c.negotiated);
      (void)(*session)->Close();
    }
    // A notification is written before the server has read it.
    server.WaitLines(c.methods.size());
    // The whole ordered list is compared, so a missing retry, a needless second discover or an
    // omitted "notifications/initialized" fails the case.
    EXPECT_EQ(server.Methods(), c.methods);
  }
}

TEST(ClientTest, ModernSessionCarriesIdentityAndServesCalls) {
  Scripted server(kModern);
  // The two empty fields do not appear in the clientInfo expected below, which carries only name
  // and version.
  Client client(Implementation{"orvel-daemon", "", "", "1"});
  auto session = Connect(kBg, client, server.transport(), "2026-07-28");
  ASSERT_TRUE(session.ok()) << session.error().text();
  const InitializeResult& init = (*session)->initialize_result();
  // Discovery has no server info member of its own here; the value comes out of the reserved key
  // in the result's "_meta".
  ASSERT_TRUE(init.server_info.has_value());
  EXPECT_EQ(init.server_info->name, "fixture");
  EXPECT_EQ(init.instructions, "hi");
  ASSERT_TRUE(init.capabilities && init.capabilities->tools);
  // Compared as a whole line, which pins the member order and the first id, 1.
  EXPECT_EQ(server.WaitLine("server/discover"),
            R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{"_meta":{)"
            R"("io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
            R"("io.modelcontextprotocol/clientInfo":{"name":"orvel-daemon","version":"1"},)"
            R"("io.modelcontextprotocol/clientCapabilities":{}}}})");

  auto page = (*session)->ListTools(kBg, {});
  ASSERT_TRUE(page.ok()) << page.error().text();
  ASSERT_EQ(page->tools->size(), 1u);
  EXPECT_EQ((*page->tools)[0]->name, "echo");
  // The spaces inside the arguments are there on purpose: the line sent must hold them compacted,
  // with 1.0 kept as written and not turned into 1.
  auto called = (*session)->CallTool(kBg, {"echo", R"({ "m": 1.0 })"});
  ASSERT_TRUE(called.ok()) << called.error().text();
  // A tool that reports an error still gives a successful call result, with the flag set.
  EXPECT_TRUE(called->is_error);
  EXPECT_NE(server.WaitLine("tools/call").find(R"("name":"echo","arguments":{"m":1.0})"), std::string::npos);
  // An error converts to true, so EXPECT_FALSE means that the call succeeded.
  EXPECT_FALSE((*session)->Ping(kBg));
  EXPECT_FALSE((*session)->Close());
  // Closed from this side, the session ends with ErrConnectionClosed; when the server leaves
  // first, the last test expects ErrEOF.
  EXPECT_TRUE(base::Is((*session)->Wait(), ErrConnectionClosed));
}

TEST(ClientTest, MiddlewareAddedLastRunsFirstAndSeesItsSession) {
  Scripted server(kModern);
  Client client(Implementation{"c", "", "", "1"});
  // Declared before the session, so mu and seen outlive it and the references held by the
  // middleware stay valid.
  std::mutex mu;
  std::vector<std::string> seen;
  for (std::string name : {"first-added", "last-added"}) {
    client.AddSendingMiddleware([&, name](MethodHandler next) -> MethodHandler {
      // name and next are copied into the handler because it is called long after the factory and
      // the loop pass have finished.
      return [&, name, next](const base::Context& ctx, const std::string& method, const OutgoingRequest& req) {
        {
          std::lock_guard lock(mu);
          seen.push_back(name + " " + method + (req.session ? "" : " (no session)"));
        }
        return next(ctx, method, req);
      };
    });
  }
  auto session = Connect(kBg, client, server.transport(), "2026-07-28");
  ASSERT_TRUE(session.ok());
  ASSERT_FALSE((*session)->Ping(kBg));
  std::lock_guard lock(mu);
  // Each message passes last-added first, and the handshake's discover is seen as well as the
  // ping. An entry ending in "(no session)" would show a request that did not name its session.
  EXPECT_EQ(seen, (std::vector<std::string>{"last-added server/discover", "first-added server/discover",
                                            "last-added ping", "first-added ping"}));
}

TEST(ClientTest, CallGivenUpByItsContextSendsTheCancelNotice) {
  // The silent entry leaves the tool call without a response, so only its context can end it.
  // There is no entry for ping, hence the "Method not found" at the end, which still proves that
  // the session answers.
  Scripted server(R"({"server/discover":[{"result":{"supportedVersions":["2026-07-28"]}}],"tools/call":[{"silent":true}]})");
  Client client(Implementation{"c", "", "", "1"});
  auto session = Connect(kBg, client, server.transport(), "2026-07-28");
  ASSERT_TRUE(session.ok());
  auto [ctx, cancel] = base::WithCancel(kBg);
  base::Error call_err;
  // CallTool blocks, so it runs on its own thread. The init capture copies ctx, which is a
  // structured binding, into a variable of the lambda's own.
  std::thread caller([&, ctx = ctx] { call_err = (*session)->CallTool(ctx, {"slow", ""}).error(); });
  // Given up once its write has returned: a write still under way would
  // leave its outcome uncertain and close the connection instead.
  server.WaitWritten("tools/call");
  cancel();
  caller.join();
  // call_err is written by the other thread, so it is read only after the join.
  EXPECT_TRUE(base::Is(call_err, base::Canceled)) << call_err.text();
  // requestId is 2 because the discover took id 1. The line has no id of its own, as it is a
  // notification.
  EXPECT_EQ(server.WaitLine("notifications/cancelled"),
            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2,"reason":"context canceled"}})");
  // The session goes on.
  EXPECT_EQ((*session)->Ping(kBg).text(), "Method not found");
}

TEST(ClientTest, WaitGivesTheFinalErrorOnceTheServerIsGone) {
  // The exit entry makes the server go away on the tool call, so the connection ends from the far
  // side with a call outstanding.
  Scripted server(R"({"server/discover":[{"result":{"supportedVersions":["2026-07-28"]}}],"tools/call":[{"exit":true}]})");
  Client client(Implementation{"c", "", "", "1"});
  auto session = Connect(kBg, client, server.transport(), "2026-07-28");
  ASSERT_TRUE(session.ok());
  auto called = (*session)->CallTool(kBg, {"bye", ""});
  ASSERT_FALSE(called.ok());
  // The caller sees the general error, while Wait below returns the cause itself.
  EXPECT_TRUE(base::Is(called.error(), ErrConnectionClosed)) << called.error().text();
  // Returns without a Close, since the reader ended by itself when its read failed.
  base::Error final_err = (*session)->Wait();
  EXPECT_TRUE(base::Is(final_err, base::ErrEOF)) << final_err.text();
  // A call made after the end is refused at once and does not wait for an answer.
  EXPECT_TRUE(base::Is((*session)->CallTool(kBg, {"later", ""}).error(), ErrConnectionClosed));
}

}  // namespace
}  // namespace orveldaemon::mcp::sdk
