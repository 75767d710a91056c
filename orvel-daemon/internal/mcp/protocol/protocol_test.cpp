/*
 * Runs the protocol client against a scripted server that lives on a thread of the test process,
 * joined to it by two pipes. A test builds a JSON scenario that maps method names to replies,
 * starts a Server with it, connects through the modern or the legacy handshake, and then checks
 * return values, the exact lines the client wrote, or how often the streams were closed. The
 * server thread records the client's lines under a mutex, and the test thread waits for them
 * there. The Server is created before the session in each test, so it is destroyed after it.
 */
#include "orvel-daemon/internal/mcp/protocol/protocol.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "orvel-daemon/internal/jsonrpc2ext/jsonrpc2ext.h"
#include "platform/pipe.h"
#include "testing/mcp_fixture_server/fixture.h"

namespace orveldaemon::mcp::protocol {
namespace {

const base::Context kBg = base::Context::Background();

// The server's two pipe ends seen from the client as one closable object.
class PipePair final : public base::ByteReader, public base::ByteWriter, public Closer {
 public:
  PipePair(std::shared_ptr<platform::FdStream> in, std::shared_ptr<platform::FdStream> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  // Reads take what the server wrote and writes go to the server's input, so the two directions
  // never share a pipe.
  base::IOResult Read(char* p, size_t len) override { return in_->Read(p, len); }
  base::IOResult Write(std::string_view p) override { return out_->Write(p); }
  base::Error Close() override {
    // Counted before the pipes are touched, so repeated calls show up in the count even if closing
    // an end a second time fails.
    closes++;
    (void)out_->Close();
    // Only the read end's error is reported; the write end's is dropped.
    return in_->Close();
  }
  // Atomic, so the test thread can read the count whichever thread did the closing.
  std::atomic<int> closes{0};

 private:
  std::shared_ptr<platform::FdStream> in_, out_;
};

// The scripted server on a thread of the test, over two pipes.
class Server {
 public:
  // The thread is started last, once both pipes and the client object are in place. Its lambda
  // also uses the mutex, condition variable and line list, which are declared after thread_ but
  // are already constructed when the constructor body runs.
  explicit Server(std::string scenario) {
    to_ = *platform::NewPipe();
    // to_ carries client lines to the server and from_ carries the answers back; the client object
    // therefore holds from_.read and to_.write, the server the other two ends.
    from_ = *platform::NewPipe();
    client = std::make_shared<PipePair>(from_.read, to_.write);
    thread_ = std::thread([this, scenario = std::move(scenario)] {
      (void)mcp_fixture::Serve(scenario, *to_.read, *from_.write, [this](const std::string& l) {
        // This callback runs on the server thread while WaitLine reads the same list on the test
        // thread.
        std::lock_guard lock(mu_);
        lines_.push_back(l);
        cv_.notify_all();
      });
      (void)from_.write->Close();
    });
  }
  // The order matters: closing the client side ends the server's input so that Serve can return,
  // the join waits for that, and only then is the end the thread was reading closed. Joining first
  // would wait on a server that still expects input.
  ~Server() {
    (void)client->Close();
    thread_.join();
    (void)to_.read->Close();
  }
  // Returns the first recorded line that contains the needle, in order of arrival. Waiting for
  // "initialize" gives the request and not "notifications/initialized", which contains the same
  // text but is sent later. There is no timeout, so a needle the client never sends blocks the
  // test.
  std::string WaitLine(std::string_view needle) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait(lock, [&] {
      // The scan starts from the oldest line each time, so a line recorded before the call is
      // found without waiting.
      for (const auto& l : lines_) {
        if (l.find(needle) != std::string::npos) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::shared_ptr<PipePair> client;

 private:
  platform::Pipe to_, from_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The empty title, description, website and icon list are left out when this is encoded, so
// expected lines show only name and version.
const Implementation kClient{"orvel-daemon", "", "", "1", "", {}};

// Passes the same object as input and as output, the arrangement in which a session has to notice
// that there is one thing to close and not two.
base::Result<std::shared_ptr<ClientSession>> Connect(Server& server, bool modern, ClientOptions options = {}) {
  return modern ? ConnectModernWithOptions(kBg, kClient, server.client, server.client, std::move(options))
                : ConnectLegacyWithOptions(kBg, kClient, server.client, server.client, std::move(options));
}

// This and the next constant are single members without outer braces; tests join them with commas
// and add the braces, so one scenario can answer both handshakes.
const char* kDiscover = R"("server/discover":[{"result":{"supportedVersions":["2026-07-28"],"capabilities":{"tools":{}}}}])";
const char* kInitialize = R"("initialize":[{"result":{"protocolVersion":"2025-11-25","capabilities":{}}}])";

// Checks how a failed discovery is sorted: some failures tell the caller to retry with the legacy
// handshake, others are final. A list with only "2025-11-25" asks for legacy, while one with only
// "1999-01-01" is final. A -32022 refusal is final if it names the version just requested, and
// -32021 is final if requiredCapabilities is an object.
TEST(ProtocolTest, HandshakeDecisions) {
  struct Case {
    const char* name;
    std::string discover;  // the reply to server/discover ("" for none: -32601)
    std::string error;     // "" for a modern session
    // Whether the error must match ErrLegacyHandshakeRequired, the signal for a caller to try the
    // older handshake.
    bool legacy_required;
  } cases[] = {
      {"modern among others", R"({"result":{"supportedVersions":["2025-06-18","2026-07-28"]}})", "", false},
      {"legacy only", R"({"result":{"supportedVersions":["2025-11-25"]}})",
       "mcp: legacy handshake required: modern discovery: mcp: server does not support a modern protocol version",
       true},
      {"none of ours", R"({"result":{"supportedVersions":["1999-01-01"]}})",
       "mcp: server advertises no mutually supported protocol version", false},
      {"empty result", R"({"result":{}})", "mcp: server advertises no mutually supported protocol version", false},
      {"refusal of the modern request",
       R"({"error":{"code":-32022,"message":"Unsupported","data":{"supported":[],"requested":"2026-07-28"}}})",
       "Unsupported", false},
      {"refusal of another request",
       R"({"error":{"code":-32022,"message":"Unsupported","data":{"supported":[],"requested":"2025-11-25"}}})",
       "mcp: legacy handshake required: modern discovery: Unsupported", true},
      {"required capabilities",
       R"({"error":{"code":-32021,"message":"Needs roots","data":{"requiredCapabilities":{"roots":{}}}}})",
       "Needs roots", false},
      {"required capabilities without their object",
       R"({"error":{"code":-32021,"message":"Needs roots","data":{"requiredCapabilities":1}}})",
       "mcp: legacy handshake required: modern discovery: Needs roots", true},
      {"unknown method", "", "mcp: legacy handshake required: modern discovery: Method not found", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty reply gives the scenario {}, which has no entry for server/discover; any other
    // reply becomes the only element of that method's list.
    Server server(c.discover.empty() ? "{}" : R"({"server/discover":[)" + c.discover + "]}");
    auto session = Connect(server, true);
    if (c.error.empty()) {
      ASSERT_TRUE(session.ok()) << session.error().text();
      EXPECT_TRUE((*session)->modern());
      // A modern session sends no initialize request, yet still fills an initialize result with
      // the version agreed in discovery.
      EXPECT_EQ((*session)->initialize_result().protocol_version, "2026-07-28");
      // An error object converts to true when it holds an error, so EXPECT_FALSE here means the
      // close succeeded.
      EXPECT_FALSE((*session)->Close());
      continue;
    }
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().text(), c.error);
    // Checked apart from the text, because the sentinel is wrapped with the cause of the discovery
    // failure and must still be found in the chain.
    EXPECT_EQ(base::Is(session.error(), ErrLegacyHandshakeRequired), c.legacy_required);
    // A failed handshake closed the streams.
    EXPECT_EQ(server.client->closes.load(), 1);
  }
}

// The client offers 2025-11-25 but takes an older revision it knows, such as 2024-11-05. The
// modern 2026-07-28 is refused here although discovery accepts it, since it is not a version for
// the initialize handshake.
TEST(ProtocolTest, LegacyHandshakeChecksTheServersRevision) {
  struct Case {
    std::string version;
    std::string error;
  } cases[] = {
      {"2025-06-18", ""},
      {"2024-11-05", ""},
      {"2026-07-28", "mcp: server requires unsupported protocol version \"2026-07-28\""},
      {"1999-01-01", "mcp: server requires unsupported protocol version \"1999-01-01\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    Server server(R"({"initialize":[{"result":{"protocolVersion":")" + c.version + R"(","capabilities":{}}}]})");
    auto session = Connect(server, false);
    if (!c.error.empty()) {
      ASSERT_FALSE(session.ok());
      EXPECT_EQ(session.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(session.ok()) << session.error().text();
    EXPECT_FALSE((*session)->modern());
    // Compared as a whole line, so member order, the id 1 of the first request and the omitted
    // empty fields are all pinned.
    EXPECT_EQ(server.WaitLine("initialize"),
              R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
              R"("capabilities":{},"clientInfo":{"name":"orvel-daemon","version":"1"}}})");
    EXPECT_EQ(server.WaitLine("notifications/initialized"),
              R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
    EXPECT_FALSE((*session)->Close());
  }
}

// The caller's meta holds a key of its own and a reserved one with a stale value. A modern session
// replaces the reserved value and adds the client's details; a legacy session removes the reserved
// key. "trace" is kept in both.
TEST(ProtocolTest, RequestMetaOnModernAndLegacySessions) {
  const std::string reserved =
      R"("io.modelcontextprotocol/clientCapabilities":{},)"
      R"("io.modelcontextprotocol/clientInfo":{"name":"orvel-daemon","version":"1"},)"
      R"("io.modelcontextprotocol/protocolVersion":"2026-07-28")";
  struct Case {
    bool modern;
    std::string list_params;
    std::string call_params;
  } cases[] = {
      {true, R"({"_meta":{)" + reserved + R"(,"trace":1},"cursor":""})",
       R"({"_meta":{)" + reserved + R"(,"trace":1},"name":"t","arguments":{"n":1.0}})"},
      {false, R"({"_meta":{"trace":1},"cursor":""})", R"({"_meta":{"trace":1},"name":"t","arguments":{"n":1.0}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modern);
    Server server(std::string("{") + kDiscover + "," + kInitialize +
                  R"(,"tools/list":[{"result":{"tools":[]}}],"tools/call":[{"result":{"content":[]}}]})");
    auto session = Connect(server, c.modern);
    ASSERT_TRUE(session.ok()) << session.error().text();
    Meta meta;
    meta["io.modelcontextprotocol/protocolVersion"] = "x";
    meta["trace"] = 1;
    // The cursor is set but empty, which differs from unset: it has to appear on the wire as
    // "cursor":"".
    ListToolsParams list{meta, std::string()};
    ASSERT_TRUE((*session)->ListToolsPage(kBg, &list).ok());
    // The arguments are raw JSON text; the spaces go but 1.0 keeps its spelling, which a pass
    // through a double could turn into 1.
    CallToolParams call{meta, "t", R"({ "n": 1.0 })", {}, std::nullopt};
    ASSERT_TRUE((*session)->CallToolWithParams(kBg, &call).ok());
    // The handshake request used id 1, so the first call after it has id 2 and the next id 3.
    EXPECT_EQ(server.WaitLine("tools/list"), R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":)" +
                                                 c.list_params + "}");
    EXPECT_EQ(server.WaitLine("tools/call"), R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":)" +
                                                 c.call_params + "}");
    // The caller's records are left as they were.
    EXPECT_EQ(list.meta.size(), 2u);
    EXPECT_EQ(call.meta["io.modelcontextprotocol/protocolVersion"], "x");
    EXPECT_EQ((*session)->RequestMeta().has_value(), c.modern);
    // Null params are an error for a tool call, whereas ListToolsPage accepts null.
    EXPECT_EQ((*session)->CallToolWithParams(kBg, nullptr).error().text(), "mcp: tools/call params are nil");
    EXPECT_FALSE((*session)->Close());
  }
}

// A ping from the server gets an empty result on a legacy session and "Method not found" on a
// modern one. roots/list is refused on both, with the method name as data.
TEST(ProtocolTest, ServerRequestsAndNotifications) {
  struct Case {
    bool modern;
    std::string ping_answer;
  } cases[] = {
      {false, R"({"jsonrpc":"2.0","id":"s1","result":{}})"},
      {true, R"({"jsonrpc":"2.0","id":"s1","error":{"code":-32601,"message":"Method not found","data":"ping"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modern);
    Server server(std::string("{") + kDiscover + "," + kInitialize + R"(,"tools/list":[{"send":[
        "{\"jsonrpc\":\"2.0\",\"id\":\"s1\",\"method\":\"ping\"}",
        "{\"jsonrpc\":\"2.0\",\"id\":\"s2\",\"method\":\"roots/list\",\"params\":{}}",
        "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\",\"params\":{\"x\":1}}"],
        "result":{"tools":[]}}]})");
    // Declared before the session so that they are destroyed after it; the notification callback
    // holds references to all three.
    std::mutex mu;
    std::condition_variable noted;
    std::vector<std::string> notes;
    auto session = Connect(server, c.modern, {[&](const std::string& m) {
                             std::lock_guard lock(mu);
                             notes.push_back(m);
                             noted.notify_all();
                           }});
    ASSERT_TRUE(session.ok()) << session.error().text();
    ASSERT_TRUE((*session)->ListToolsPage(kBg, nullptr).ok());
    EXPECT_EQ(server.WaitLine(R"("id":"s1")"), c.ping_answer);
    EXPECT_EQ(server.WaitLine(R"("id":"s2")"),
              R"({"jsonrpc":"2.0","id":"s2","error":{"code":-32601,"message":"Method not found","data":"roots/list"}})");
    {
      // The notification came before the result, but it is handled on the
      // handler task, which may still be behind the reader; a close drops
      // what the handler has not taken yet.
      std::unique_lock lock(mu);
      // The wait is bounded, so a lost notification fails the comparison below instead of hanging
      // the test.
      noted.wait_for(lock, std::chrono::seconds(60), [&] { return !notes.empty(); });
    }
    // The block above has released mu by now, so a callback that is still running can take it.
    EXPECT_FALSE((*session)->Close());
    std::lock_guard lock(mu);
    EXPECT_EQ(notes, std::vector<std::string>{"notifications/tools/list_changed"});
  }
}

// Checks that decoding and encoding keep null, empty and absent apart: a null structuredContent
// stays null, empty inputRequests stay {}, and missing content becomes null. Keys in
// structuredContent are sorted, while those inside an inputRequests entry keep the server's order.
TEST(ProtocolTest, ResultsReencodeAsTheServerSentThem) {
  struct Case {
    std::string result;
    std::string encoded;
  } cases[] = {
      {R"({"content":[{"type":"text","text":"hi","n":1.0}],"structuredContent":null,"inputRequests":{}})",
       R"({"content":[{"n":1.0,"text":"hi","type":"text"}],"structuredContent":null,"inputRequests":{}})"},
      {R"({"content":[]})", R"({"content":[]})"},
      {R"({"isError":true,"structuredContent":{"b":2,"a":[1.5]},"requestState":"s",)"
       R"("inputRequests":{"q":{"z":1, "y":2}}})",
       R"({"content":null,"structuredContent":{"a":[1.5],"b":2},"isError":true,"inputRequests":{"q":{"z":1,"y":2}},)"
       R"("requestState":"s"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    Server server(std::string("{") + kDiscover + R"(,"tools/call":[{"result":)" + c.result + "}]}");
    auto session = Connect(server, true);
    ASSERT_TRUE(session.ok()) << session.error().text();
    CallToolParams call{{}, "t", "", {}, std::nullopt};
    auto got = (*session)->CallToolWithParams(kBg, &call);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(EncodeCallToolResult(*got), c.encoded);
    EXPECT_FALSE((*session)->Close());
  }
  // Lists: cache members only with a result type.
  auto plain = DecodeListToolsResult(R"({"ttlMs":5,"cacheScope":"s","tools":[{"name":"a","inputSchema":{"d":1.0}}]})");
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  // Without a resultType the cache members are read but not written back.
  EXPECT_EQ(EncodeListToolsResult(*plain), R"({"tools":[{"inputSchema":{"d":1.0},"name":"a"}]})");
  auto typed = DecodeListToolsResult(R"({"resultType":"complete","ttlMs":5,"cacheScope":"s","nextCursor":""})");
  ASSERT_TRUE(typed.ok()) << typed.error().text();
  // An empty nextCursor survives because it was present; the tools list was absent and so comes
  // out as null.
  EXPECT_EQ(EncodeListToolsResult(*typed),
            R"({"resultType":"complete","ttlMs":5,"cacheScope":"s","nextCursor":"","tools":null})");
}

// Server info is optional detail in the discovery meta: the string "fx" in place of an object
// yields a null serverInfo, and the connection still succeeds.
TEST(ProtocolTest, ServerInfoFromDiscovery) {
  struct Case {
    std::string info;
    std::string encoded;
  } cases[] = {
      {R"({"name":"fx","version":"2","title":"F"})",
       R"({"protocolVersion":"2026-07-28","capabilities":{},"serverInfo":{"name":"fx","title":"F","version":"2"}})"},
      {R"("fx")", R"({"protocolVersion":"2026-07-28","capabilities":{},"serverInfo":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info);
    Server server(R"({"server/discover":[{"result":{"supportedVersions":["2026-07-28"],"capabilities":{},)"
                  R"("_meta":{"io.modelcontextprotocol/serverInfo":)" + c.info + "}}}]}");
    auto session = Connect(server, true);
    ASSERT_TRUE(session.ok()) << session.error().text();
    InitializeResult init = (*session)->initialize_result();
    // A non-empty meta would be encoded as a leading _meta member, so it is cleared on this copy
    // to compare the rest.
    init.meta.clear();
    EXPECT_EQ(EncodeInitializeResult(init), c.encoded);
    EXPECT_FALSE((*session)->Close());
  }
}

// The server's lines are framed strictly: a malformed one ends the
// session, and the call waiting then fails with the framing error.
TEST(ProtocolTest, MalformedServerLinesEndTheSession) {
  struct Case {
    const char* name;
    std::string line;  // as a JSON string of the scenario
  } cases[] = {
      {"unknown member", R"("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/x\",\"extra\":1}")"},
      {"batch", R"("[{\"jsonrpc\":\"2.0\",\"method\":\"notifications/x\"}]")"},
      {"embedded carriage return", R"("{\"jsonrpc\":\"2.0\",\r\"method\":\"notifications/x\",\"params\":{}}")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad line goes out ahead of a valid result, so the call must fail even though its answer
    // would follow.
    Server server(std::string("{") + kDiscover + R"(,"tools/list":[{"send":[)" + c.line +
                  R"(],"result":{"tools":[]}}]})");
    auto session = Connect(server, true);
    ASSERT_TRUE(session.ok()) << session.error().text();
    auto page = (*session)->ListToolsPage(kBg, nullptr);
    ASSERT_FALSE(page.ok());
    EXPECT_TRUE(base::Is(page.error(), jsonrpc2ext::ErrInvalidLine)) << page.error().text();
    // The session stays unusable after the framing error: a later call returns an error too.
    EXPECT_FALSE((*session)->Ping(kBg).text().empty());
    (void)(*session)->Close();
  }
}

TEST(ProtocolTest, OneCloserForBothStreamsIsClosedOnce) {
  Server server(std::string("{") + kDiscover + "}");
  auto session = Connect(server, true);
  ASSERT_TRUE(session.ok()) << session.error().text();
  EXPECT_FALSE((*session)->Close());
  // A second close reports success and does not reach the stream again.
  EXPECT_FALSE((*session)->Close());
  // Checked before the Server goes out of scope, as its destructor closes the same object once
  // more.
  EXPECT_EQ(server.client->closes.load(), 1);
  // True means an error here: a closed session refuses the ping.
  EXPECT_TRUE((*session)->Ping(kBg));
}

TEST(ProtocolTest, RefusesMissingStreams) {
  // With both streams missing, the input is the one reported.
  EXPECT_EQ(ConnectModernWithOptions(kBg, kClient, nullptr, nullptr, {}).error().text(), "mcp: input stream is nil");
  auto pipe = *platform::NewPipe();
  EXPECT_EQ(ConnectLegacyWithOptions(kBg, kClient, pipe.read, nullptr, {}).error().text(), "mcp: output stream is nil");
}

}  // namespace
}  // namespace orveldaemon::mcp::protocol
