// The engine with the strict framer against a real MCP server from npm.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "orvel-daemon/internal/jsonrpc2ext/jsonrpc2ext.h"
#include "testing/mcp_peers/peer.h"

namespace orveldaemon::jsonrpc2ext {
namespace {

const base::Context kPeerCtx = base::Context::Background();

// Keeps a copy of every byte that passes.
class Tap {
 public:
  void Add(std::string_view bytes) {
    // Add runs on whichever task does the reading or writing, so the copy needs its own lock.
    std::lock_guard<std::mutex> lock(mu_);
    data_.append(bytes);
  }
  // Splits the copy at line feeds and marks a last piece that lacks one: "a\nb" gives "a" and "b
  // <no line feed>". The mark is trailing text after the JSON object, so such a piece fails the
  // strict check at the end of the test.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = data_.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(data_.substr(start, nl - start));
    }
    if (start < data_.size()) out.push_back(data_.substr(start) + " <no line feed>");
    return out;
  }

 private:
  std::mutex mu_;
  std::string data_;
};

class TappedReader final : public base::ByteReader {
 public:
  // The tap is held by reference and must outlive the stream; the test declares both taps before
  // the connection, so they are destroyed after it.
  TappedReader(std::shared_ptr<base::ByteReader> in, Tap& tap) : in_(std::move(in)), tap_(tap) {}
  base::IOResult Read(char* p, size_t len) override {
    base::IOResult r = in_->Read(p, len);
    // Exactly r.n bytes are copied, also when the read returned an error along with them.
    tap_.Add(std::string_view(p, r.n));
    return r;
  }

 private:
  std::shared_ptr<base::ByteReader> in_;
  Tap& tap_;
};

class TappedWriter final : public base::ByteWriter {
 public:
  TappedWriter(std::shared_ptr<base::ByteWriter> out, Tap& tap) : out_(std::move(out)), tap_(tap) {}
  base::IOResult Write(std::string_view p) override {
    base::IOResult r = out_->Write(p);
    // Recorded after the write and cut to the accepted part, so a short write shows up as a line
    // without its end.
    tap_.Add(p.substr(0, r.n));
    return r;
  }

 private:
  std::shared_ptr<base::ByteWriter> out_;
  Tap& tap_;
};

// Runs a whole session over the server's standard streams: handshake, tool list, one tool call,
// shutdown. Both directions are recorded below the framer, so the closing checks see the bytes as
// they crossed the pipe and not what the engine made of them.
TEST(McpPeerTest, StrictEngineDrivesServerEverything) {
  auto started = mcp_peers::Peer::StartEverything();
  ASSERT_TRUE(started.ok()) << started.error().text();
  std::unique_ptr<mcp_peers::Peer> peer = std::move(*started);

  Tap sent, received;
  auto framer = LineFramer({WithNoBatch(), WithStrictMessages(), WithRequiredLineDelimiter(), WithStrictUTF8(),
                            WithRejectEmbeddedCarriageReturns(), WithWriteOutcomeUncertain()});
  jsonrpc2::ConnectionConfig config;
  config.reader = framer->NewReader(std::make_shared<TappedReader>(peer->stdout_stream(), received));
  config.writer = framer->NewWriter(std::make_shared<TappedWriter>(peer->stdin_stream(), sent));
  // Both streams are closed even if the first close fails; the error of the input side wins.
  config.closer = [&] {
    base::Error in = peer->stdin_stream()->Close();
    base::Error out = peer->stdout_stream()->Close();
    return in ? in : out;
  };
  // The server may ask things of its client; this one serves nothing.
  auto none = std::make_shared<jsonrpc2::HandlerFunc>(
      [](const base::Context&, const jsonrpc2::Request&) { return jsonrpc2::Answer{{}, jsonrpc2::ErrNotHandled}; });
  config.bind = [none](jsonrpc2::Connection& c) { return AsyncHandler(c, none); };
  // Filled by the callback through a reference, so it is declared before the connection and
  // outlives it.
  std::vector<std::string> internal;
  config.on_internal_error = [&](const base::Error& err) { internal.push_back(err.text()); };
  auto conn = jsonrpc2::Connection::New(kPeerCtx, std::move(config));

  base::json init;
  // The protocol wants initialize answered first and then the initialized notification, before any
  // other request.
  base::Error err = conn->Call(kPeerCtx, "initialize",
                               base::ordered_json{{"protocolVersion", "2025-11-25"},
                                                  {"capabilities", base::ordered_json::object()},
                                                  {"clientInfo", {{"name", "orvel-daemon"}, {"version", "1"}}}})
                        ->AwaitInto(kPeerCtx, init);
  ASSERT_FALSE(err) << err.text() << "\nserver stderr:\n" << peer->Stderr();
  EXPECT_EQ(init.value("protocolVersion", ""), "2025-11-25");
  EXPECT_TRUE(init.contains("serverInfo"));
  EXPECT_FALSE(conn->Notify(kPeerCtx, "notifications/initialized"));

  base::json tools;
  ASSERT_FALSE(conn->Call(kPeerCtx, "tools/list")->AwaitInto(kPeerCtx, tools));
  bool has_echo = false;
  for (const auto& t : tools["tools"]) has_echo |= t.value("name", "") == "echo";
  EXPECT_TRUE(has_echo) << tools.dump();

  std::string raw;
  // The raw result text is kept, so that a failed check below can print what the server sent.
  ASSERT_FALSE(conn->Call(kPeerCtx, "tools/call",
                          base::ordered_json{{"name", "echo"}, {"arguments", {{"message", "hello <world> & all"}}}})
                   ->Await(kPeerCtx, &raw));
  auto echoed = base::ParseJSON(raw);
  ASSERT_TRUE(echoed.ok()) << raw;
  EXPECT_EQ((*echoed)["content"][0]["text"], "Echo: hello <world> & all") << raw;

  // Ending the server's input ends it, and so the connection.
  peer->stdin_stream()->Close();
  EXPECT_FALSE(conn->Close());
  EXPECT_EQ(peer->Stop(), 0);

  std::vector<std::string> out = sent.Lines(), in = received.Lines();
  // Three calls and one notification went out, so tools/list is at index 2 and tools/call at index
  // 3. At least the three answers came in; the server may add messages of its own.
  EXPECT_EQ(out.size(), 4u);
  EXPECT_GE(in.size(), 3u);
  for (const auto* lines : {&out, &in}) {
    for (const std::string& line : *lines) EXPECT_FALSE(ValidateStrictMessage(line)) << line;
  }
  EXPECT_TRUE(out[2].find(R"("method":"tools/list")") != std::string::npos) << out[2];
  EXPECT_TRUE(out[3].find(R"("message":"hello \u003cworld\u003e \u0026 all")") != std::string::npos) << out[3];
  EXPECT_TRUE(internal.empty());
}

}  // namespace
}  // namespace orveldaemon::jsonrpc2ext
