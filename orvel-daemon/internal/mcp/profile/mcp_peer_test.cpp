// The whole client stack (line transport, tracking connection, library,
// profile) against real server processes: the scripted fixture server and
// server-everything from npm.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <mutex>
#include <sstream>

#include "orvel-daemon/internal/mcp/profile/profile.h"
#include "orvel-daemon/internal/mcp/session/pending.h"
#include "testing/mcp_peers/peer.h"

namespace orveldaemon::mcp::profile {
namespace {

const base::Context kPeerBg = base::Context::Background();

// A server process behind the transport and the tracking connection; every
// line written to it is recorded.
class Stack {
 public:
  // When the peer failed to start, only start_err is set and both peer_ and pending stay null, so
  // a test must check start_err before it calls Connect or peer().
  explicit Stack(base::Result<std::unique_ptr<mcp_peers::Peer>> peer) {
    if (!peer.ok()) {
      start_err = peer.error();
      return;
    }
    peer_ = std::move(*peer);
    // Closing the stream closes the server's standard input first, so the server sees the end of
    // its input, and then reports the result of closing its output. The closure holds a plain
    // pointer; peer_ keeps the ownership.
    transport::Stream s{peer_->stdout_stream(), peer_->stdin_stream(), [p = peer_.get()] {
                          p->stdin_stream()->Close();
                          return p->stdout_stream()->Close();
                        }};
    transport::Options o;
    o.MaxMessageBytes = 11534336;
    // Runs for a write and stores the message encoded again, under mu_ because the writing thread
    // need not be the test's. The notify wakes WaitWritten.
    o.observe_write = [this](const base::Context&, const sdk::Message& m, const transport::WriteResult&) {
      std::lock_guard lock(mu_);
      written_.push_back(*sdk::EncodeMessage(m));
      cv_.notify_all();
    };
    pending = *session::PendingTransport::New(*transport::Transport::New(std::move(s), std::move(o)));
  }

  base::Result<std::shared_ptr<sdk::ClientSession>> Connect(sdk::Client& client, std::string_view version) {
    return session::ConnectClient(kPeerBg, &client, pending, version);
  }
  // The methods of the lines written so far.
  std::vector<std::string> WrittenMethods() {
    // Requests and notifications both decode to sdk::Request, so "notifications/initialized" is
    // listed by name. Responses and lines that do not decode become "-", which keeps the indexes
    // in step with Written().
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : written_) {
      auto m = sdk::DecodeMessage(l);
      const sdk::Request* r = m.ok() ? std::get_if<sdk::Request>(&*m) : nullptr;
      out.push_back(r ? r->method : "-");
    }
    return out;
  }
  // Waits until a line of this method has been written.
  void WaitWritten(std::string_view method) {
    std::unique_lock lock(mu_);
    // The predicate scans the whole record, so a line written before the wait began counts too. It
    // matches raw text and therefore relies on the encoder putting no space after the colon. The
    // wait has no deadline.
    cv_.wait(lock, [&] {
      return std::any_of(written_.begin(), written_.end(),
                         [&](const std::string& l) { return l.find("\"method\":\"" + std::string(method) + "\"") != std::string::npos; });
    });
  }
  std::vector<std::string> Written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  // Stops the server; the lines it received (the fixture copies them to
  // its standard error).
  std::vector<std::string> StopAndReceived() {
    // The server is stopped before its standard error is read, so the copied lines are complete
    // when they are split.
    peer_->Stop();
    std::vector<std::string> lines;
    std::stringstream ss(peer_->Stderr());
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    return lines;
  }
  mcp_peers::Peer& peer() { return *peer_; }

  base::Error start_err;
  std::shared_ptr<session::PendingTransport> pending;

 private:
  std::unique_ptr<mcp_peers::Peer> peer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> written_;
};

// Each method maps to its scripted replies in order. The silent tools/call leaves a call pending
// until the caller gives up, and the schema's 1.0 shows whether number text survives
// normalization.
const char* kFixtureModern = R"({"server/discover":[{"result":{"supportedVersions":["2026-07-28"],"capabilities":{"tools":{}}}}],
  "tools/list":[{"result":{"tools":[{"name":"echo","inputSchema":{"type":"object","default":1.0}}]}}],
  "tools/call":[{"silent":true}]})";

// Gives "-" for a line that is not a request, so stray output on the fixture's standard error
// shows up as a mismatch in the comparison.
std::string MethodOf(const std::string& line) {
  auto m = sdk::DecodeMessage(line);
  const sdk::Request* r = m.ok() ? std::get_if<sdk::Request>(&*m) : nullptr;
  return r ? r->method : "-";
}

TEST(McpPeerTest, FixtureServerNegotiation) {
  struct Case {
    const char* name;
    std::string scenario;
    std::vector<std::string> received;
  } cases[] = {
      {"modern mode sees only discover", kFixtureModern, {"server/discover"}},
      {"a refusal naming the modern revision gets a second discover",
       R"({"server/discover":[{"error":{"code":-32022,"message":"Unsupported protocol version",
          "data":{"supported":["2026-07-28"],"requested":"2026-07-28"}}},
          {"result":{"supportedVersions":["2026-07-28"],"capabilities":{"tools":{}}}}]})",
       {"server/discover", "server/discover"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own process, so scripted replies and received lines do not carry over.
    Stack stack(mcp_peers::Peer::StartFixture(c.scenario));
    ASSERT_FALSE(stack.start_err) << stack.start_err.text();
    sdk::Client client(sdk::Implementation{"orvel-daemon", "", "", "1"});
    auto session = stack.Connect(client, "2026-07-28");
    ASSERT_TRUE(session.ok()) << session.error().text();
    EXPECT_EQ((*session)->initialize_result().protocol_version, "2026-07-28");
    EXPECT_FALSE((*session)->Close());
    std::vector<std::string> received;
    // The comparison is exact: an additional initialize or notification from the client would fail
    // the case, not just a missing discover.
    for (const auto& l : stack.StopAndReceived()) received.push_back(MethodOf(l));
    EXPECT_EQ(received, c.received);
  }
}

TEST(McpPeerTest, ServerEverythingGetsTheLegacyHandshakeInOrderedMiddleware) {
  Stack stack(mcp_peers::Peer::StartEverything());
  ASSERT_FALSE(stack.start_err) << stack.start_err.text();
  sdk::Client client(sdk::Implementation{"orvel-daemon", "", "", "1"});
  std::mutex mu;
  std::vector<std::string> order;
  // Each middleware wraps the chain built so far, so the one added last runs first. For each
  // method "inner-added-last" is therefore logged before "outer-added-first", whatever the labels
  // suggest.
  for (std::string name : {"outer-added-first", "inner-added-last"}) {
    client.AddSendingMiddleware([&, name](sdk::MethodHandler next) -> sdk::MethodHandler {
      // The name is captured by copy because the loop variable ends with its iteration, while the
      // handler runs later, during Connect.
      return [&, name, next](const base::Context& ctx, const std::string& method, const sdk::OutgoingRequest& req) {
        {
          std::lock_guard lock(mu);
          order.push_back(name + " " + method);
        }
        return next(ctx, method, req);
      };
    });
  }
  auto session = stack.Connect(client, "2026-07-28");
  ASSERT_TRUE(session.ok()) << session.error().text() << "\n" << stack.peer().Stderr();
  EXPECT_EQ((*session)->initialize_result().protocol_version, "2025-11-25");
  EXPECT_EQ(stack.WrittenMethods(),
            (std::vector<std::string>{"server/discover", "initialize", "notifications/initialized"}));
  // Index 1 is the initialize line in the sequence expected above; it must already carry the older
  // revision, although Connect was asked for 2026-07-28.
  EXPECT_NE(stack.Written()[1].find(R"("protocolVersion":"2025-11-25")"), std::string::npos);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order, (std::vector<std::string>{
                         "inner-added-last server/discover", "outer-added-first server/discover",
                         "inner-added-last initialize", "outer-added-first initialize",
                         "inner-added-last notifications/initialized", "outer-added-first notifications/initialized"}));
  }
  EXPECT_FALSE((*session)->Ping(kPeerBg));

  // Every tool server-everything declares reports list changes: refused
  // before any page is asked for.
  auto refused = Load(kPeerBg, *session, Limits{100, 11534336, 23068672});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "mcp profile: incompatible: tools capability has listChanged=true");
  auto methods = stack.WrittenMethods();
  // Zero tools/list lines shows that the refusal came from the initialize data, before Collect
  // ran.
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "tools/list"), 0);

  // The server's exit ends the session with its final error. Its output
  // stays open until the session has read to its end: Stop closes it, and
  // a reader still reading then would see a closed file rather than EOF.
  stack.peer().stdin_stream()->Close();
  base::Error final_err = (*session)->Wait();
  EXPECT_TRUE(base::Is(final_err, base::ErrEOF)) << final_err.text();
  stack.peer().Stop();
  EXPECT_TRUE(stack.pending->calls()->closed());
}

TEST(McpPeerTest, CallGivenUpSendsTheCancelNoticeAndProfileLoads) {
  Stack stack(mcp_peers::Peer::StartFixture(kFixtureModern));
  ASSERT_FALSE(stack.start_err) << stack.start_err.text();
  sdk::Client client(sdk::Implementation{"orvel-daemon", "", "", "1"});
  auto session = stack.Connect(client, "2026-07-28");
  ASSERT_TRUE(session.ok()) << session.error().text();

  auto loaded = Load(kPeerBg, *session, Limits{100, 11534336, 23068672});
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  // Schema keys come back sorted, "default" before "type", and 1.0 has not become 1.
  EXPECT_EQ(loaded->CatalogJSON(), R"([{"inputSchema":{"default":1.0,"type":"object"},"name":"echo"}])");

  auto [ctx, cancel] = base::WithCancel(kPeerBg);
  base::Error call_err;
  // The init-capture gives the lambda its own copy of the context; a structured binding could not
  // be captured by name before C++20. CallTool blocks on the silent reply, hence the separate
  // thread.
  std::thread caller([&, ctx = ctx] { call_err = (*session)->CallTool(ctx, {"echo", "{}"}).error(); });
  // Written means handed to the server's input; give up then.
  stack.WaitWritten("tools/call");
  cancel();
  // The join comes before call_err is read, since the thread writes it without a lock.
  caller.join();
  EXPECT_TRUE(base::Is(call_err, base::Canceled)) << call_err.text();
  // A call given up must also leave the pending table, though no reply ever came for it.
  EXPECT_EQ(stack.pending->calls()->size(), 0u);
  EXPECT_FALSE((*session)->Close());
  auto received = stack.StopAndReceived();
  ASSERT_FALSE(received.empty());
  // The id is 3 because discover was the first request, the single tools/list page the second and
  // tools/call the third. Taking the last line also checks that Close sent nothing after the
  // notice.
  EXPECT_EQ(received.back(),
            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3,"reason":"context canceled"}})");
}

}  // namespace
}  // namespace orveldaemon::mcp::profile
