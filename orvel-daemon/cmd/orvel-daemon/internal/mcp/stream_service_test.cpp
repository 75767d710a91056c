// The stream service through the real dispatcher with a recording sender:
// over a scripted owner for the edges, and over the real client stream
// manager with server-filesystem for a whole session.
#include "orvel-daemon/cmd/orvel-daemon/internal/mcp/stream_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/jsonrpc/jsonrpc.h"
#include "orvel-daemon/internal/messagechannel/route.h"
#include "orvel-daemon/internal/plugin/quota.h"
#include "orvel-daemon/internal/plugin/spec/spec.h"
#include "orvel-daemon/internal/sandboxruntime/test_util.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/mcp/test_recorder.h"
#include "testing/mcp_peers/peer.h"

namespace orveldaemon::mcpservice {
namespace streamtest {

using Value = dispatch::Value;
using namespace std::chrono_literals;
const base::Context kBg = base::Context::Background();

using testsupport::Recorder;

std::string Field(const Value& v, const std::string& name) {
  auto it = v.members().find(name);
  if (it == v.members().end()) return "";
  return it->second.kind() == Value::Kind::kString ? it->second.text() : jsonrpc::Encode(it->second);
}

struct Reply {
  bool ok = false;
  Value result;
  std::string wire, message;
};

Reply Read(const std::optional<dispatch::Message>& m) {
  Reply r;
  if (!m) return r;
  if (auto it = m->find("result"); it != m->end()) {
    r.ok = true;
    r.result = it->second;
    return r;
  }
  const Value& e = m->at("error");
  r.message = e.members().at("message").text();
  if (auto d = e.members().find("data"); d != e.members().end()) r.wire = d->second.members().at("code").text();
  return r;
}

// A scripted stream manager: opens wait at a gate when told, messages and
// closes are recorded.
class FakeOwner final : public StreamOwner {
 public:
  base::Error Close(const base::Context&) override { return {}; }
  base::Error CloseStream(const base::Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    closed.push_back(id);
    return {};
  }
  base::Result<bool> Open(const base::Context& ctx, const std::string& id, const plugin::StdioLaunch&,
                          const plugin::StreamOpenOptions& o) override {
    {
      std::lock_guard lock(mu);
      opens.push_back({id, o});
    }
    opening.Fire();
    if (hold_opens && base::WaitAny(ctx, {gate}) < 0) return ctx.Err();
    return reused;
  }
  base::Error WriteMessage(const base::Context&, const std::string& id, const jsonrpc2::Message& m) override {
    auto enc = jsonrpc2::EncodeMessage(m);
    std::lock_guard lock(mu);
    written.push_back(id + " " + (enc.ok() ? *enc : ""));
    return {};
  }
  std::mutex mu;
  std::vector<std::pair<std::string, plugin::StreamOpenOptions>> opens;
  std::vector<std::string> closed, written;
  std::atomic<bool> hold_opens{false};
  std::atomic<bool> reused{false};
  base::OneShot gate, opening;
};

class FakePackage final : public PackagePreparer {
 public:
  base::Result<plugin::StdioLaunch> PrepareStdio(const plugin::PrepareOptions&) const override {
    return plugin::StdioLaunch();
  }
};

class StreamHarness {
 public:
  explicit StreamHarness(std::shared_ptr<StreamOwner> owner) {
    StreamServiceOptions o;
    o.owner = std::move(owner);
    o.home_dir = "";
    o.load_package = [](const std::string&) -> base::Result<std::shared_ptr<const PackagePreparer>> {
      return std::shared_ptr<const PackagePreparer>(std::make_shared<FakePackage>());
    };
    service = StreamService::New(std::move(o));
    Init();
  }
  explicit StreamHarness(std::shared_ptr<StreamService> s) : service(std::move(s)) { Init(); }
  void Init() {
    dispatcher.SetSender(rec);
    dispatcher.SetTargetDeviceValidator(std::make_shared<dispatch::TargetDeviceValidator>("dev-1"));
    EXPECT_FALSE(service->Register(&dispatcher));
    Attach("gen-1");
  }
  void Attach(const std::string& gen) {
    EXPECT_FALSE(service->AttachGeneration(gen, rec, [this] { retired++; }));
  }
  void Send(const std::string& method, const std::string& id, const std::string& params,
            const std::string& gen = "gen-1") {
    auto m = jsonrpc::DecodeMessage(R"({"jsonrpc":"2.0","id":")" + id + R"(","method":")" + method + "\"" +
                                    (params.empty() ? "" : ",\"params\":" + params) + "}");
    ASSERT_TRUE(m.ok());
    dispatcher.EnqueueFrameFromSource(kBg, gen, &*m);
  }
  Reply Call(const std::string& method, const std::string& id, const std::string& params,
             const std::string& gen = "gen-1") {
    Send(method, id, params, gen);
    return Read(rec->Answer(id));
  }
  std::string n() { return "r" + std::to_string(++seq); }
  Reply OpenStream(const std::string& stream, const std::string& extra = "", const std::string& gen = "gen-1") {
    return Call("mcp/open", n(),
                R"({"targetDeviceId":"dev-1","streamId":")" + stream +
                    R"(","plugin":{"pluginRoot":"/p","pluginData":"/d","serverName":"s"})" + extra + "}",
                gen);
  }
  Reply CloseStream(const std::string& stream, const std::string& gen = "gen-1") {
    return Call("mcp/close", n(), R"({"targetDeviceId":"dev-1","streamId":")" + stream + "\"}", gen);
  }
  Reply FrameOf(const std::string& stream, const std::string& bytes, const std::string& gen = "gen-1") {
    return Call("mcp/frame", n(),
                R"({"targetDeviceId":"dev-1","streamId":")" + stream + R"(","seq":1,"message":")" +
                    base::Base64Encode(bytes) + "\"}",
                gen);
  }

  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  dispatch::Dispatcher dispatcher;
  std::shared_ptr<StreamService> service;
  std::atomic<int> retired{0};
  int seq = 0;
};

TEST(StreamServiceTest, OpenParametersAreChecked) {
  auto owner = std::make_shared<FakeOwner>();
  StreamHarness h(owner);
  const std::string plugin = R"("plugin":{"pluginRoot":"/p","pluginData":"/d","serverName":"s"})";
  struct Case {
    std::string name, params, wire, message;
  };
  std::vector<Case> cases = {
      {"no params", "", "invalid_message", "params are required"},
      {"empty stream id", R"({"targetDeviceId":"dev-1","streamId":"",)" + plugin + "}", "invalid_message",
       "open params: streamId must be non-empty and at most 256 bytes"},
      {"no server", R"({"targetDeviceId":"dev-1","streamId":"s","plugin":{"pluginRoot":"/p","pluginData":"/d"}})",
       "invalid_message", "open params: plugin.serverName must be non-empty and at most 256 bytes"},
      {"startup 61", R"({"targetDeviceId":"dev-1","streamId":"s","startupTimeoutSeconds":61,)" + plugin + "}",
       "invalid_message", "open params: startupTimeoutSeconds out of range"},
      {"idle 1801", R"({"targetDeviceId":"dev-1","streamId":"s","idleTimeoutSeconds":1801,)" + plugin + "}",
       "invalid_message", "open params: idleTimeoutSeconds out of range"},
      {"long session", R"({"targetDeviceId":"dev-1","streamId":"s","sessionId":")" + std::string(257, 'x') + "\"," +
                           plugin + "}",
       "invalid_message", "open params: sessionId must be at most 256 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = h.Call("mcp/open", h.n(), c.params);
    EXPECT_EQ(r.wire, c.wire);
    EXPECT_EQ(r.message, c.message);
  }
  // Outer requests the dispatcher would not route, straight to the handler.
  for (const std::string& text : {std::string(R"({"jsonrpc":"2.0","id":5,"method":"mcp/open","params":{}})"),
                                  R"({"jsonrpc":"2.0","id":")" + std::string(257, 'i') +
                                      R"(","method":"mcp/open","params":{}})"}) {
    auto m = jsonrpc::DecodeMessage(text);
    ASSERT_TRUE(m.ok());
    auto r = h.service->Open(kBg, *m);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "MCP message is invalid");
  }
  Reply unattached = h.OpenStream("s", "", "gen-9");
  EXPECT_EQ(unattached.wire, "stream_closed");
  EXPECT_EQ(unattached.message, "MCP stream is closed");
  EXPECT_TRUE(owner->opens.empty());
}

TEST(StreamServiceTest, StreamLifecycleEdges) {
  auto owner = std::make_shared<FakeOwner>();
  StreamHarness h(owner);

  // Reuse identities, and what the owner says about reuse.
  owner->reused = true;
  Reply a = h.OpenStream("a", R"(,"sessionId":"sess-1","filesystemMode":"full-access")");
  ASSERT_TRUE(a.ok) << a.message;
  EXPECT_EQ(jsonrpc::Encode(a.result), R"({"reused":true,"streamId":"a"})");
  owner->reused = false;
  Reply b = h.OpenStream("b");
  ASSERT_TRUE(b.ok) << b.message;
  EXPECT_EQ(jsonrpc::Encode(b.result), R"({"streamId":"b"})");
  ASSERT_EQ(owner->opens.size(), 2u);
  EXPECT_EQ(owner->opens[0].second.reuse_kind, "session");
  EXPECT_EQ(owner->opens[0].second.reuse_id, "sess-1");
  EXPECT_EQ(owner->opens[0].second.target_device_id, "dev-1");
  EXPECT_EQ(owner->opens[0].second.inactivity_timeout, 1800s);
  EXPECT_EQ(owner->opens[1].second.reuse_kind, "plugin_data");
  EXPECT_EQ(owner->opens[1].second.reuse_id, "/d");

  // Server events: numbered from 1 on the stream's route, then an error
  // terminal; afterwards the stream is gone both ways.
  auto msg = jsonrpc2::DecodeMessage(R"({"jsonrpc":"2.0","id":1,"result":{}})");
  ASSERT_TRUE(msg.ok());
  ASSERT_FALSE(h.service->SendMessage(kBg, "a", *msg));
  ASSERT_FALSE(h.service->SendTerminal(kBg, "a", plugin::ErrInstanceExited));
  auto events = h.rec->Events("a", 2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].route, "a");
  EXPECT_EQ(Field(events[0].params, "seq"), "1");
  EXPECT_EQ(Field(events[0].params, "kind"), "frame");
  EXPECT_EQ(Field(events[0].params, "message"), base::Base64Encode(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  EXPECT_EQ(Field(events[0].params, "terminal"), "");
  EXPECT_EQ(Field(events[1].params, "seq"), "2");
  EXPECT_EQ(Field(events[1].params, "kind"), "error");
  EXPECT_EQ(Field(events[1].params, "errCode"), "server_exited");
  EXPECT_EQ(Field(events[1].params, "errMsg"), "plugin: instance exited");
  EXPECT_EQ(Field(events[1].params, "terminal"), "true");
  EXPECT_EQ(h.FrameOf("a", R"({"jsonrpc":"2.0","method":"notifications/x"})").wire, "stream_not_found");
  EXPECT_EQ(h.service->SendMessage(kBg, "a", *msg), plugin::ErrStreamNotFound);

  // Frames: an escaped line feed inside a string passes, a raw one does not.
  EXPECT_TRUE(h.FrameOf("b", R"({"jsonrpc":"2.0","method":"notifications/x","params":{"t":"a\nb"}})").ok);
  Reply raw = h.FrameOf("b", "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/x\",\"params\":{\"t\":\"a\nb\"}}");
  EXPECT_EQ(raw.wire, "invalid_message");
  EXPECT_EQ(h.FrameOf("b", "").wire, "invalid_message");
  ASSERT_EQ(owner->written.size(), 1u);

  // Close, repeated close, frame and reopen of a closed id.
  EXPECT_TRUE(h.CloseStream("b").ok);
  EXPECT_EQ(owner->closed, std::vector<std::string>{"b"});
  Reply again = h.CloseStream("b");
  EXPECT_EQ(again.wire, "stream_closed");
  EXPECT_EQ(again.message, "plugin: stream is closed");
  EXPECT_EQ(h.FrameOf("b", R"({"jsonrpc":"2.0","method":"n"})").wire, "stream_not_found");
  EXPECT_EQ(h.OpenStream("b").wire, "stream_closed");

  // A close of an id never opened burns it.
  EXPECT_EQ(h.CloseStream("never").wire, "stream_not_found");
  EXPECT_EQ(h.OpenStream("never").wire, "stream_closed");

  // A close while the stream opens: the open is closed, the close succeeds.
  owner->hold_opens = true;
  h.Send("mcp/open", "slow-open",
         R"({"targetDeviceId":"dev-1","streamId":"c","plugin":{"pluginRoot":"/p","pluginData":"/d","serverName":"s"}})");
  ASSERT_FALSE(owner->opening.Wait(kBg));
  for (;;) {
    {
      std::lock_guard lock(owner->mu);
      if (owner->opens.size() >= 3) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(h.CloseStream("c").ok);
  EXPECT_EQ(Read(h.rec->Answer("slow-open")).wire, "stream_closed");
  owner->hold_opens = false;

  // Another generation cannot take an id this one holds.
  h.Attach("gen-2");
  EXPECT_TRUE(h.OpenStream("d").ok);
  Reply conflict = h.OpenStream("d", "", "gen-2");
  EXPECT_EQ(conflict.wire, "spec_conflict");
  EXPECT_EQ(conflict.message, "plugin: stream ID conflicts with existing stream");
}

TEST(StreamServiceTest, TheIdAfterTheLimitRetiresTheGenerationOnce) {
  auto owner = std::make_shared<FakeOwner>();
  StreamHarness h(owner);
  for (size_t i = 0; i < kMaxStreamIDsPerGeneration; ++i) {
    ASSERT_EQ(h.CloseStream("id-" + std::to_string(i)).wire, "stream_not_found") << i;
  }
  Reply over = h.OpenStream("one-more");
  EXPECT_EQ(over.wire, "too_many_instances");
  EXPECT_EQ(h.CloseStream("and-another").wire, "stream_closed");  // the generation is stopped
  for (int i = 0; i < 1000 && h.retired.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(h.retired.load(), 1);
}

TEST(StreamServiceTest, ADetachedGenerationLeavesNoRouteAndItsIdsServeAgain) {
  auto owner = std::make_shared<FakeOwner>();
  StreamHarness h(owner);
  ASSERT_TRUE(h.OpenStream("x").ok);
  ASSERT_TRUE(h.OpenStream("y").ok);
  ASSERT_TRUE(h.CloseStream("y").ok);
  EXPECT_EQ(h.service->RouteCount(), 2u);  // closed routes stay while attached
  ASSERT_FALSE(h.service->DetachGeneration(kBg, "gen-1"));
  EXPECT_EQ(h.service->RouteCount(), 0u);
  EXPECT_EQ(owner->closed, (std::vector<std::string>{"y", "x"}));
  h.Attach("gen-2");
  EXPECT_TRUE(h.OpenStream("x", "", "gen-2").ok);
  EXPECT_TRUE(h.OpenStream("y", "", "gen-2").ok);
  EXPECT_EQ(h.OpenStream("z", "", "gen-1").wire, "stream_closed");
}

TEST(StreamServiceTest, FramesOfOneStreamReachTheOwnerInOrder) {
  auto owner = std::make_shared<FakeOwner>();
  StreamHarness h(owner);
  ASSERT_TRUE(h.OpenStream("o").ok);
  constexpr int kFrames = 1000;
  for (int i = 0; i < kFrames; ++i) {
    std::string m = R"({"jsonrpc":"2.0","method":"notifications/n","params":{"i":)" + std::to_string(i) + "}}";
    h.Send("mcp/frame", "f" + std::to_string(i),
           R"({"targetDeviceId":"dev-1","streamId":"o","seq":)" + std::to_string(i + 1) + R"(,"message":")" +
               base::Base64Encode(m) + "\"}");
  }
  for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(Read(h.rec->Answer("f" + std::to_string(i))).ok);
  std::lock_guard lock(owner->mu);
  ASSERT_EQ(owner->written.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_NE(owner->written[i].find("{\"i\":" + std::to_string(i) + "}"), std::string::npos) << owner->written[i];
  }
}

// A whole MCP session with server-filesystem through the real stream
// manager.
TEST(StreamServiceTest, ServerFilesystemSessionReadsAFile) {
  auto fs = mcp_peers::FilesystemCommand();
  ASSERT_TRUE(fs.ok()) << fs.error().text();
  sandboxruntime::testutil::Tree t;
  const std::string files = t.Dir("files");
  std::ofstream(files + "/note.txt") << "hello from disk";
  t.File("pkg/plugin.json", R"({"$schema":")" + plugin::spec::ManifestSchemaURL() + R"(","name":"fx","version":"1.0"})");
  t.File("pkg/mcp.json", R"({"$schema":")" + plugin::spec::MCPSchemaURL() +
                             R"(","mcpServers":{"fs":{"type":"stdio","command":"node","args":[")" + (*fs)[1] +
                             R"(",")" + files + R"("]}}})");
  auto quota = plugin::InstanceQuota::New(0);
  ASSERT_TRUE(quota.ok());
  auto service = StreamService::NewWithQuota(
      *quota, {}, [] { return std::vector<std::string>{"PATH=" + std::string(::getenv("PATH"))}; });
  ASSERT_TRUE(service.ok()) << service.error().text();
  StreamHarness h(*service);
  Reply open = h.Call("mcp/open", "o1",
                      R"({"targetDeviceId":"dev-1","streamId":"fs-1","plugin":{"pluginRoot":")" + t.root() +
                          R"(/pkg","pluginData":")" + t.root() + R"(/data","serverName":"fs"}})");
  ASSERT_TRUE(open.ok) << open.message;
  EXPECT_TRUE(h.FrameOf("fs-1", R"({"jsonrpc":"2.0","method":"notifications/initialized"})").ok);
  EXPECT_TRUE(h.FrameOf("fs-1", R"({"jsonrpc":"2.0","id":"read","method":"tools/call","params":{"name":"read_text_file","arguments":{"path":")" +
                                    files + R"(/note.txt"}}})")
                  .ok);
  auto events = h.rec->Events("fs-1", 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Field(events[0].params, "seq"), "1");
  auto body = base::Base64Decode(Field(events[0].params, "message"));
  ASSERT_TRUE(body.ok());
  EXPECT_NE(body->find("hello from disk"), std::string::npos) << *body;
  EXPECT_TRUE(h.CloseStream("fs-1").ok);
  EXPECT_FALSE((*service)->Close(kBg));
}

}  // namespace streamtest
}  // namespace orveldaemon::mcpservice
