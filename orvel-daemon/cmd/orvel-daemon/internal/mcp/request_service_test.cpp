// The request service through the real dispatcher: over a scripted pool for
// the registry and the parameter rules, and over the real pool with the
// scripted stdio server and server-filesystem.
#include "orvel-daemon/cmd/orvel-daemon/internal/mcp/request_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "orvel-daemon/internal/errcode/errcode.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/jsonrpc/jsonrpc.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/mcp/request_common.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/mcp/wire_errors.h"
#include "orvel-daemon/internal/plugin/quota.h"
#include "orvel-daemon/internal/plugin/spec/spec.h"
#include "orvel-daemon/internal/sandboxruntime/test_util.h"
#include "testing/daemon_logs/daemon_logs.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/mcp/test_recorder.h"
#include "testing/mcp_peers/peer.h"

namespace orveldaemon::mcpservice {
namespace requesttest {

using Value = dispatch::Value;
using namespace std::chrono_literals;
const base::Context kBg = base::Context::Background();

using testsupport::Recorder;

// The outcome of one request: a result or an error's code, data code and
// message.
struct Answer {
  std::optional<Value> result;
  int64_t code = 0;
  std::string wire;
  std::string message;
};

Answer Read(const dispatch::Message& m) {
  Answer a;
  if (auto it = m.find("result"); it != m.end()) {
    a.result = it->second;
    return a;
  }
  const Value& e = m.at("error");
  a.code = std::stoll(e.members().at("code").text());
  a.message = e.members().at("message").text();
  if (auto d = e.members().find("data"); d != e.members().end()) a.wire = d->second.members().at("code").text();
  return a;
}

std::string Member(const Value& v, const std::string& name) {
  auto it = v.members().find(name);
  if (it == v.members().end()) return "";
  return it->second.kind() == Value::Kind::kString ? it->second.text() : jsonrpc::Encode(it->second);
}

// A pool call that ends when released or when its start context ends.
class FakeCall final : public PoolCall {
 public:
  FakeCall(base::Context ctx, rp::CallResult result) : ctx_(std::move(ctx)), result_(std::move(result)) {}
  std::pair<rp::CallResult, base::Error> Await(const base::Context& ctx) override {
    for (;;) {
      auto [w, stop] = base::WithTimeout(ctx, 5ms);
      int i = base::WaitAny(w, {release_});
      stop();
      if (i == 0) return {result_, {}};
      if (ctx.Done()) return {{}, ctx.Err()};
      if (ctx_.Done()) return {{}, base::Join({rp::ErrCallCanceled, ctx_.Err()})};
    }
  }
  base::OneShot Done() override { return release_; }
  bool TryCancel(const std::string& reason) override {
    std::lock_guard lock(mu_);
    reasons_.push_back(reason);
    if (cancelled_) return false;
    cancelled_ = true;
    return true;
  }
  void Release() { release_.Fire(); }
  std::vector<std::string> Reasons() {
    std::lock_guard lock(mu_);
    return reasons_;
  }

 private:
  base::Context ctx_;
  rp::CallResult result_;
  base::OneShot release_;
  std::mutex mu_;
  bool cancelled_ = false;
  std::vector<std::string> reasons_;
};

// A scripted pool: every call is held until released (unless auto_release),
// every ensure counted.
class FakePool final : public RequestPool {
 public:
  base::Error Close(const base::Context&) override { return {}; }
  std::pair<rp::EnsureResult, base::Error> Ensure(const base::Context&, const plugin::StdioLaunch& launch,
                                                  const rp::EnsureOptions& o) override {
    std::lock_guard lock(mu_);
    ensures.push_back({launch.PluginRoot(), o.Count});
    rp::EnsureResult r;
    for (int i = 0; i < o.Count; ++i) r.Instances.push_back({launch.PluginRoot() + "#" + std::to_string(i), i == 0});
    return {r, {}};
  }
  base::Result<rp::ProfileSelection> SelectProfile(const base::Context&, const rp::CallTarget&,
                                                   const rp::ProfileOptions&) override {
    return base::NewError("not scripted");
  }
  base::Result<std::shared_ptr<PoolCall>> StartCallTool(const base::Context& ctx, const rp::CallTarget& target,
                                                        const rp::CallParams& params,
                                                        const rp::CallOptions& options) override {
    rp::CallResult r;
    r.InstanceID = "inst-1";
    r.Created = true;
    r.RawResult = result_text;
    auto call = std::make_shared<FakeCall>(ctx, r);
    std::lock_guard lock(mu_);
    targets.push_back(target);
    this->params.push_back(params);
    this->options.push_back(options);
    calls.push_back(call);
    if (auto_release) call->Release();
    cv_.notify_all();
    return std::shared_ptr<PoolCall>(call);
  }
  rp::Stats GetStats() override { return {}; }

  std::shared_ptr<FakeCall> WaitCall(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return calls.size() >= n; });
    return calls.size() >= n ? calls[n - 1] : nullptr;
  }
  size_t Calls() {
    std::lock_guard lock(mu_);
    return calls.size();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool auto_release = true;
  std::string result_text = R"({"content":[{"type":"text","text":"hi"}],"n":12345678901234567890123})";
  std::vector<rp::CallTarget> targets;
  std::vector<rp::CallParams> params;
  std::vector<rp::CallOptions> options;
  std::vector<std::shared_ptr<FakeCall>> calls;
  std::vector<std::pair<std::string, int>> ensures;
};

// A package whose launches differ by plugin root only; a gate can hold
// every load.
class FakePackage final : public PackagePreparer {
 public:
  explicit FakePackage(std::vector<plugin::PrepareOptions>* seen, std::mutex* mu) : seen_(seen), mu_(mu) {}
  base::Result<plugin::StdioLaunch> PrepareStdio(const plugin::PrepareOptions& o) const override {
    std::lock_guard lock(*mu_);
    seen_->push_back(o);
    return plugin::StdioLaunch();
  }

 private:
  std::vector<plugin::PrepareOptions>* seen_;
  std::mutex* mu_;
};

class Harness {
 public:
  explicit Harness(std::shared_ptr<RequestPool> pool, PackageLoader loader = {}, std::optional<std::string> home = "",
                   FilesystemModeFunc mode = {}) {
    RequestServiceOptions o;
    o.pool = std::move(pool);
    o.load_package = std::move(loader);
    o.home_dir = std::move(home);
    o.filesystem_mode = std::move(mode);
    o.host_env = [] { return std::vector<std::string>{"PATH=" + std::string(::getenv("PATH"))}; };
    auto s = RequestService::New(std::move(o));
    EXPECT_TRUE(s.ok());
    service = *s;
    dispatcher.SetSender(sender);
    dispatcher.SetTargetDeviceValidator(std::make_shared<dispatch::TargetDeviceValidator>("dev-1"));
    EXPECT_FALSE(service->Register(&dispatcher));
    EXPECT_FALSE(service->AttachGeneration("gen-1"));
  }
  // Sends a request on a generation; the answer comes through Wait.
  void Send(const std::string& method, const std::string& id, const std::string& params,
            const std::string& source = "gen-1", int64_t budget = 0) {
    std::string id_json = id.empty() ? "7" : "\"" + id + "\"";
    std::string text = R"({"jsonrpc":"2.0","id":)" + id_json + R"(,"method":")" + method + "\"" +
                       (params.empty() ? "" : ",\"params\":" + params) + "}";
    auto m = jsonrpc::DecodeMessage(text);
    ASSERT_TRUE(m.ok()) << text;
    dispatcher.EnqueueFrameFromSource(dispatch::WithResponseBudget(kBg, budget), source, &*m);
  }
  Answer Wait(const std::string& id) {
    auto m = sender->Answer(id.empty() ? "7" : id);
    EXPECT_TRUE(m.has_value()) << "no answer for " << id;
    return m ? Read(*m) : Answer{};
  }
  Answer Call(const std::string& method, const std::string& id, const std::string& params,
              const std::string& source = "gen-1", int64_t budget = 0) {
    Send(method, id, params, source, budget);
    return Wait(id);
  }

  std::shared_ptr<Recorder> sender = std::make_shared<Recorder>();
  dispatch::Dispatcher dispatcher;
  std::shared_ptr<RequestService> service;
};

// The scripted loader: FakePackage for every root; "/slow/..." waits for
// the gate.
struct Loader {
  std::mutex mu;
  std::vector<plugin::PrepareOptions> seen;
  base::OneShot gate;
  std::atomic<int> loads{0};
  PackageLoader Get() {
    return [this](const std::string& root) -> base::Result<std::shared_ptr<const PackagePreparer>> {
      loads++;
      if (root.rfind("/slow", 0) == 0) (void)gate.Wait(kBg);
      if (root.rfind("/broken", 0) == 0) return errcode::New("SPEC_MANIFEST_MISSING", "plugin.json is missing");
      return std::shared_ptr<const PackagePreparer>(std::make_shared<FakePackage>(&seen, &mu));
    };
  }
};

const std::string kPlugin = R"("plugin":{"pluginRoot":"/p/root","pluginData":"/p/data","serverName":"srv"})";

TEST(RequestServiceTest, CallToolParametersAreCheckedInOrder) {
  auto pool = std::make_shared<FakePool>();
  Loader loader;
  Harness h(pool, loader.Get());
  struct Case {
    std::string name;
    std::string params;  // empty: none
    int64_t code;        // 0: a result
    std::string message;
  };
  const std::string dev = R"("targetDeviceId":"dev-1","name":"echo")";
  std::vector<Case> cases = {
      {"no params", "", -32602, "params are required"},
      {"null params", "null", -32602, "params are required"},
      {"no device", R"({"name":"echo","instanceId":"i"})", -32602, "call_tool targetDeviceId is invalid"},
      {"no target", "{" + dev + "}", -32602, "call_tool: exactly one of instanceId or plugin is required"},
      {"both targets", "{" + dev + R"(,"instanceId":"i",)" + kPlugin + "}", -32602,
       "call_tool: exactly one of instanceId or plugin is required"},
      {"long instance", "{" + dev + R"(,"instanceId":")" + std::string(129, 'i') + "\"}", -32602,
       "call_tool: instanceId is invalid"},
      {"mode on instance", "{" + dev + R"(,"instanceId":"i","filesystemMode":"full-access"})", -32602,
       "call_tool: filesystemMode requires a plugin target"},
      {"root trailing slash",
       "{" + dev + R"(,"plugin":{"pluginRoot":"/p/root/","pluginData":"/d","serverName":"s"}})", -32602,
       "call_tool: request params: plugin.pluginRoot must be a non-empty cleaned host-native absolute path at most "
       "65536 bytes"},
      {"root dot", "{" + dev + R"(,"plugin":{"pluginRoot":"/p/./root","pluginData":"/d","serverName":"s"}})", -32602,
       "call_tool: request params: plugin.pluginRoot must be a non-empty cleaned host-native absolute path at most "
       "65536 bytes"},
      {"data relative", "{" + dev + R"(,"plugin":{"pluginRoot":"/p","pluginData":"d","serverName":"s"}})", -32602,
       "call_tool: request params: plugin.pluginData must be a non-empty absolute path at most 65536 bytes"},
      {"data dot accepted", "{" + dev + R"(,"plugin":{"pluginRoot":"/p","pluginData":"/d/./x","serverName":"s"}})", 0,
       ""},
      {"no server", "{" + dev + R"(,"plugin":{"pluginRoot":"/p","pluginData":"/d","serverName":""}})", -32602,
       "call_tool: request params: plugin.serverName must be non-empty and at most 256 bytes"},
      {"busy policy", "{" + dev + R"(,"instanceId":"i","busyPolicy":"later"})", -32602, "call_tool busyPolicy is invalid"},
      {"timeout 1201", "{" + dev + R"(,"instanceId":"i","timeoutSeconds":1201})", -32602,
       "call_tool timeoutSeconds is out of range"},
      {"timeout -1", "{" + dev + R"(,"instanceId":"i","timeoutSeconds":-1})", -32602,
       "call_tool timeoutSeconds is out of range"},
      {"timeout 1200", "{" + dev + R"(,"instanceId":"i","timeoutSeconds":1200})", 0, ""},
      {"no name", R"({"targetDeviceId":"dev-1","instanceId":"i"})", -32602, "call_tool name is invalid"},
      {"continuation", "{" + dev + R"(,"instanceId":"i","requestState":"abc"})", -32602,
       "call_tool MRTR continuation is unsupported"},
      {"arguments array", "{" + dev + R"(,"instanceId":"i","arguments":[1]})", -32602,
       "call_tool arguments: json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"meta null", "{" + dev + R"(,"instanceId":"i","_meta":null})", -32602,
       "request params: _meta: value must be an object"},
      {"largest token", "{" + dev + R"(,"instanceId":"i","_meta":{"progressToken":9223372036854775807}})", 0, ""},
      {"token past int64", "{" + dev + R"(,"instanceId":"i","_meta":{"progressToken":9223372036854775808}})", -32602,
       "request params: _meta.progressToken: token must be a string or integer"},
      {"fraction token", "{" + dev + R"(,"instanceId":"i","_meta":{"progressToken":1.5}})", -32602,
       "request params: _meta.progressToken: token must be a string or integer"},
      {"bool token", "{" + dev + R"(,"instanceId":"i","_meta":{"progressToken":true}})", -32602,
       "request params: _meta.progressToken: token must be a string or integer, got bool"},
      {"long token", "{" + dev + R"(,"instanceId":"i","_meta":{"progressToken":1)" + std::string(64, '0') + "}}",
       -32602, "request params: _meta.progressToken: numeric token is too large"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "c" + std::to_string(++n);
    Answer a = h.Call("mcp/call_tool", id, c.params);
    if (c.code == 0) {
      ASSERT_TRUE(a.result.has_value()) << a.message;
      continue;
    }
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.message, c.message);
    EXPECT_EQ(a.wire, "invalid_params");
  }
  auto numeric = jsonrpc::DecodeMessage(R"({"jsonrpc":"2.0","id":7,"method":"mcp/call_tool","params":{}})");
  ASSERT_TRUE(numeric.ok());
  auto refused = h.service->CallTool(kBg, *numeric);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "call_tool requires a string request id");
}

// The params read straight from the message are the decoder's record (its
// raw members aside); whatever it does not read the decoder decides.
TEST(RequestServiceTest, CallToolParamsReadDirectlyAreTheDecodersRecord) {
  const std::string cases[] = {
      R"({"targetDeviceId":"dev","instanceId":"i1","name":"echo","arguments":{"text":"hello"}})",
      R"({"targetDeviceId":"dev","plugin":{"pluginRoot":"/r","pluginData":"/d","serverName":"s","other":1},)"
      R"("filesystemMode":"full-access","busyPolicy":"wait","timeoutSeconds":1200,"name":"n","_meta":{"progressToken":7}})",
      R"({"targetDeviceId":null,"instanceId":"i","timeoutSeconds":-5,"name":"n","unknown":[1,2,{"x":"y"}]})",
      R"({"timeoutSeconds":2147483647})",
      R"({"timeoutSeconds":-2147483648})",
      R"({})",
      R"({"plugin":null,"name":"n"})",
      R"({"plugin":{},"name":"n"})",
      R"({"plugin":{"pluginRoot":null},"name":"n"})",
      // Left to the decoder:
      R"({"timeoutSeconds":2147483648})",
      R"({"timeoutSeconds":1.0})",
      R"({"timeoutSeconds":"30"})",
      R"({"name":7})",
      R"({"Name":"folded"})",
      R"({"name":"a","NAME":"b"})",
      R"({"plugin":{"PluginRoot":"/r"}})",
      R"({"plugin":[1]})",
      R"({"plugin":{"serverName":true}})",
      R"({"name":"n","arguments":{"big":1e999}})",
      R"({"name":"n","arguments":{"f":1.5}})",
      R"({"name":"n","arguments":{"deep":)" + std::string(60, '[') + std::string(60, ']') + "}}",
      R"({"name":"\ud800"})",
      R"([1,2])",
      R"("text")",
      R"(null)",
  };
  for (const std::string& params : cases) {
    auto m = jsonrpc::DecodeMessage(R"({"jsonrpc":"2.0","id":"1","method":"mcp/call_tool","params":)" + params + "}");
    if (!m.ok()) continue;
    auto slow = internal::DecodeParams<daemonprotocol::MCPCallToolParams>(*m);
    auto fast = internal::DecodeCallToolParams(*m);
    ASSERT_EQ(fast.ok(), slow.ok()) << params;
    if (!slow.ok()) {
      EXPECT_EQ(fast.error().text(), slow.error().text()) << params;
      continue;
    }
    daemonprotocol::MCPCallToolParams direct;
    if (internal::DirectCallToolParams(m->at("params"), direct)) {
      // Read directly: every field but the raw ones as the decoder has them.
      slow->arguments = slow->meta = slow->input_responses = slow->request_state = daemonprotocol::RawJSON();
    }
    EXPECT_EQ(fast->target_device_id, slow->target_device_id) << params;
    EXPECT_EQ(fast->instance_id, slow->instance_id) << params;
    EXPECT_EQ(fast->plugin.has_value(), slow->plugin.has_value()) << params;
    if (fast->plugin && slow->plugin) {
      EXPECT_EQ(fast->plugin->plugin_root, slow->plugin->plugin_root) << params;
      EXPECT_EQ(fast->plugin->plugin_data, slow->plugin->plugin_data) << params;
      EXPECT_EQ(fast->plugin->server_name, slow->plugin->server_name) << params;
    }
    EXPECT_EQ(fast->filesystem_mode, slow->filesystem_mode) << params;
    EXPECT_EQ(fast->busy_policy, slow->busy_policy) << params;
    EXPECT_EQ(fast->timeout_seconds, slow->timeout_seconds) << params;
    EXPECT_EQ(fast->name, slow->name) << params;
    EXPECT_EQ(fast->arguments, slow->arguments) << params;
    EXPECT_EQ(fast->meta, slow->meta) << params;
  }
  auto direct_case = jsonrpc::DecodeMessage(R"({"params":{"name":"n","arguments":{"text":"hello"}}})");
  ASSERT_TRUE(direct_case.ok());
  daemonprotocol::MCPCallToolParams p;
  EXPECT_TRUE(internal::DirectCallToolParams(direct_case->at("params"), p));
  EXPECT_EQ(p.name, "n");
}

TEST(RequestServiceTest, CallToolHandsThePoolItsParametersAndAnswersNumbersAsWritten) {
  daemon_logs::Capture logs;
  auto pool = std::make_shared<FakePool>();
  Harness h(pool);
  const base::Time before = base::SystemClock().Now();
  Answer a = h.Call("mcp/call_tool", "a1",
                    R"({"targetDeviceId":"dev-1","instanceId":"i","name":"echo","arguments":null,)"
                    R"("_meta":{"progressToken":1e2,"trace":"t"}})");
  ASSERT_TRUE(a.result.has_value()) << a.message;
  EXPECT_EQ(jsonrpc::Encode(*a.result),
            R"({"created":true,"instanceId":"inst-1","result":{"content":[{"text":"hi","type":"text"}],"n":12345678901234567890123}})");
  ASSERT_EQ(pool->params.size(), 1u);
  EXPECT_EQ(pool->params[0].Arguments, base::json::object());
  EXPECT_EQ(pool->params[0].Meta.at("progressToken"), base::json(100));
  EXPECT_EQ(pool->params[0].Meta.at("trace"), base::json("t"));
  EXPECT_EQ(pool->targets[0].InstanceID, "i");
  // timeoutSeconds 0: thirty seconds from arrival.
  ASSERT_TRUE(pool->options[0].Deadline.has_value());
  EXPECT_GE(*pool->options[0].Deadline, before + 30s);
  EXPECT_LE(*pool->options[0].Deadline, base::SystemClock().Now() + 30s);
  EXPECT_EQ(h.service->ActiveCalls(), 0u);

  // One completion line: the pool's figures and the instance's hash.
  auto lines = logs.With("MCP request completed");
  ASSERT_EQ(lines.size(), 1u);
  std::vector<std::string> names;
  for (const auto& [name, _] : lines[0].fields.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"cancelDrains", "created", "durationMs", "idleGC", "instanceIdHash",
                                             "method", "outcome", "poisonEvents", "poolBusy", "poolClosing",
                                             "poolCount", "poolIdle", "poolPoisoned", "poolStarting", "poolWaiting",
                                             "profileBytes", "startFailure", "startSuccess"}));
  EXPECT_EQ(lines[0].level, "info");
  EXPECT_EQ(lines[0].fields["method"], "mcp/call_tool");
  EXPECT_EQ(lines[0].fields["outcome"], "ok");
  EXPECT_EQ(lines[0].fields["instanceIdHash"], base::Sha256Hex("inst-1"));

  // Arguments reach the pool as the JSON parser reads them: non-negative
  // integers unsigned, negative ones signed, fractions floating point.
  Answer b = h.Call("mcp/call_tool", "a2",
                    R"({"targetDeviceId":"dev-1","instanceId":"i","name":"echo",)"
                    R"("arguments":{"u":18446744073709551615,"i":-3,"f":1.50,"s":"\u00e9","l":[0,{}]}})");
  ASSERT_TRUE(b.result.has_value()) << b.message;
  ASSERT_EQ(pool->params.size(), 2u);
  ASSERT_TRUE(pool->params[1].Arguments.has_value());
  const base::json& args = *pool->params[1].Arguments;
  EXPECT_EQ(args.dump(), R"({"f":1.5,"i":-3,"l":[0,{}],"s":")" "\xc3\xa9" R"(","u":18446744073709551615})");
  EXPECT_TRUE(args["u"].is_number_unsigned());
  EXPECT_TRUE(args["i"].is_number_integer() && !args["i"].is_number_unsigned());
  EXPECT_TRUE(args["f"].is_number_float());
  EXPECT_TRUE(args["l"][0].is_number_unsigned());
}

TEST(RequestServiceTest, RegistryEdgesOfDuplicatesCancelsDetachAndClose) {
  auto pool = std::make_shared<FakePool>();
  pool->auto_release = false;
  Loader loader;
  Harness h(pool, loader.Get());
  ASSERT_FALSE(h.service->AttachGeneration("gen-2"));
  const std::string call = R"({"targetDeviceId":"dev-1","instanceId":"i","name":"echo"})";

  // A running call; the same id again on its generation, and on another.
  h.Send("mcp/call_tool", "r1", call);
  auto running = pool->WaitCall(1);
  ASSERT_TRUE(running);
  Answer dup = h.Call("mcp/call_tool", "r1", call);
  EXPECT_EQ(dup.code, -32602);
  EXPECT_EQ(dup.message, "mcp: request id is already active");
  h.Send("mcp/call_tool", "r1", call, "gen-2");
  auto other = pool->WaitCall(2);
  ASSERT_TRUE(other);

  struct CancelCase {
    std::string name, params, source;
    bool accepted;
  };
  std::vector<CancelCase> cancels = {
      {"unknown id", R"({"targetDeviceId":"dev-1","requestId":"nope"})", "gen-1", false},
      {"running call", R"({"targetDeviceId":"dev-1","requestId":"r1","reason":"user"})", "gen-1", true},
      {"second cancel", R"({"targetDeviceId":"dev-1","requestId":"r1"})", "gen-1", false},
  };
  int n = 0;
  for (const auto& c : cancels) {
    SCOPED_TRACE(c.name);
    Answer a = h.Call("mcp/cancel_call", "k" + std::to_string(++n), c.params, c.source);
    ASSERT_TRUE(a.result.has_value()) << a.message;
    EXPECT_EQ(Member(*a.result, "accepted"), c.accepted ? "true" : "false");
  }
  EXPECT_EQ(running->Reasons(), std::vector<std::string>{"user"});
  EXPECT_TRUE(other->Reasons().empty());  // a cancel reaches its own generation only
  running->Release();
  ASSERT_TRUE(h.Wait("r1").result.has_value());
  // A finished call is no longer found.
  Answer late = h.Call("mcp/cancel_call", "k9", R"({"targetDeviceId":"dev-1","requestId":"r1"})");
  EXPECT_EQ(Member(*late.result, "accepted"), "false");

  // Cancel while still preparing: the call answers request_cancelled.
  h.Send("mcp/call_tool", "p1",
         R"({"targetDeviceId":"dev-1","name":"echo","plugin":{"pluginRoot":"/slow","pluginData":"/d","serverName":"s"}})");
  while (loader.loads.load() == 0) std::this_thread::sleep_for(1ms);
  Answer accepted = h.Call("mcp/cancel_call", "k10", R"({"targetDeviceId":"dev-1","requestId":"p1"})");
  EXPECT_EQ(Member(*accepted.result, "accepted"), "true");
  Answer cancelled = h.Wait("p1");
  EXPECT_EQ(cancelled.wire, "request_cancelled");
  EXPECT_EQ(cancelled.message, "mcp: request call was explicitly canceled");

  // Detaching gen-2 cancels its running call and waits for it.
  ASSERT_FALSE(h.service->DetachGeneration(kBg, "gen-2"));
  EXPECT_EQ(h.Wait("r1").wire, "request_cancelled");  // gen-2's call, ended by the detach
  EXPECT_EQ(h.service->ActiveCalls(), 0u);
  Answer gone = h.Call("mcp/call_tool", "g1", call, "gen-2");
  EXPECT_EQ(gone.wire, "request_timeout");
  EXPECT_EQ(gone.message, "mcp: request generation is detached");
  Answer cancel_gone = h.Call("mcp/cancel_call", "g2", R"({"targetDeviceId":"dev-1","requestId":"r1"})", "gen-2");
  EXPECT_EQ(cancel_gone.wire, "request_timeout");

  loader.gate.Fire();
  ASSERT_FALSE(h.service->Close(kBg));
  Answer closing = h.Call("mcp/call_tool", "z1", call);
  EXPECT_EQ(closing.wire, "daemon_closing");
  EXPECT_TRUE(h.service->AttachGeneration("gen-3"));
}

TEST(RequestServiceTest, PreparationPastTheDeadlineIsATimeout) {
  auto pool = std::make_shared<FakePool>();
  Loader loader;
  Harness h(pool, loader.Get());
  Answer a = h.Call("mcp/call_tool", "t1",
                    R"({"targetDeviceId":"dev-1","name":"echo","timeoutSeconds":1,)"
                    R"("plugin":{"pluginRoot":"/slow","pluginData":"/d","serverName":"s"}})");
  EXPECT_EQ(a.wire, "request_timeout");
  loader.gate.Fire();
  EXPECT_EQ(pool->Calls(), 0u);
}

TEST(RequestServiceTest, ResponseBudgetOneByteShortIsTooLarge) {
  auto pool = std::make_shared<FakePool>();
  Harness h(pool);
  const std::string call = R"({"targetDeviceId":"dev-1","instanceId":"i","name":"echo"})";
  Answer fits = h.Call("mcp/call_tool", "b1", call);
  ASSERT_TRUE(fits.result.has_value());
  const int64_t exact = static_cast<int64_t>(
      jsonrpc::Encode(jsonrpc::MakeSuccess(Value::String("b2"), *fits.result)).size());
  EXPECT_TRUE(h.Call("mcp/call_tool", "b2", call, "gen-1", exact).result.has_value());
  Answer short_one = h.Call("mcp/call_tool", "b3", call, "gen-1", exact - 1);
  EXPECT_EQ(short_one.wire, "response_too_large");
  EXPECT_EQ(short_one.message, "request response exceeds the effective logical message limit");
}

TEST(RequestServiceTest, FullAccessNeverExceedsThePluginsOwnMode) {
  sandboxruntime::testutil::Tree t;
  const std::string home = t.root();
  const std::string installed = t.Dir("Orvel/.Plugins/fx/releases/1.0");
  const std::string other = t.Dir("elsewhere/fx");
  auto pool = std::make_shared<FakePool>();
  Loader loader;
  struct Case {
    std::string name, root, requested;
    int plugin_mode;
    plugin::FSMode want;
  };
  std::vector<Case> cases = {
      {"installed, not on the list", installed, "full-access", 1, plugin::FSMode::kWorkspaceWrite},
      {"installed and granted", installed, "full-access", 2, plugin::FSMode::kFullAccess},
      {"not installed", other, "full-access", 2, plugin::FSMode::kFullAccess},
      {"not installed, default", other, "full-access", 1, plugin::FSMode::kWorkspaceWrite},
      {"unknown word", installed, "root", 1, plugin::FSMode::kWorkspaceWrite},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(pool, loader.Get(), home, [m = c.plugin_mode](const std::string&) { return m; });
    Answer a = h.Call("mcp/call_tool", "f" + std::to_string(++n),
                      R"({"targetDeviceId":"dev-1","name":"echo","filesystemMode":")" + c.requested +
                          R"(","plugin":{"pluginRoot":")" + c.root + R"(","pluginData":"/d","serverName":"s"}})");
    ASSERT_TRUE(a.result.has_value()) << a.message;
    std::lock_guard lock(loader.mu);
    EXPECT_EQ(loader.seen.back().fs_mode, c.want);
  }
}

// --- mcp/ensure over the counting pool ---

TEST(RequestServiceTest, EnsureFoldsTargetsAndValidates) {
  auto pool = std::make_shared<FakePool>();
  Loader loader;
  Harness h(pool, loader.Get());
  auto entry = [](const std::string& root, int count, const std::string& mode = "") {
    return R"({"plugin":{"pluginRoot":")" + root + R"(","pluginData":"/d","serverName":"s"},"count":)" +
           std::to_string(count) + (mode.empty() ? "" : R"(,"filesystemMode":")" + mode + "\"") + "}";
  };
  auto params = [](const std::vector<std::string>& entries, int timeout = 0) {
    std::string list;
    for (const auto& e : entries) list += (list.empty() ? "" : ",") + e;
    return R"({"targetDeviceId":"dev-1","startupTimeoutSeconds":)" + std::to_string(timeout) + R"(,"entries":[)" +
           list + "]}";
  };
  std::vector<std::string> many(101, entry("/a", 1));
  struct Case {
    std::string name, params, message;
  };
  std::vector<Case> refused = {
      {"sum over 100", params({entry("/a", 50), entry("/b", 50), entry("/c", 1)}),
       "request params: total entry count must be at most 100"},
      {"101 entries", params(many), "request params: entries must contain 1 to 100 items"},
      {"no entries", params({}), "request params: entries must contain 1 to 100 items"},
      {"count 0", params({entry("/a", 0)}), "request params: entries[0].count must be between 1 and 100"},
      {"bad root", params({entry("/a", 1), entry("/b/", 1)}),
       "request params: entries[1]: request params: plugin.pluginRoot must be a non-empty cleaned host-native "
       "absolute path at most 65536 bytes"},
      {"timeout 61", params({entry("/a", 1)}, 61), "request params: startupTimeoutSeconds must be between 1 and 60"},
  };
  int n = 0;
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Answer a = h.Call("mcp/ensure", "e" + std::to_string(++n), c.params);
    EXPECT_EQ(a.code, -32602);
    EXPECT_EQ(a.message, c.message);
  }
  EXPECT_TRUE(pool->ensures.empty());

  // Same target twice (counts 2 and 5; two mode texts that decide alike),
  // another target, and one whose package cannot be loaded.
  daemon_logs::Capture logs;
  Answer a = h.Call("mcp/ensure", "ok1",
                    params({entry("/a", 2), entry("/a", 5, "workspace-write"), entry("/b", 1), entry("/broken", 3)}));
  ASSERT_TRUE(a.result.has_value()) << a.message;
  // Every StdioLaunch of the fake package is alike, so /a and /b share one
  // pool call for the larger count.
  ASSERT_EQ(pool->ensures.size(), 1u);
  EXPECT_EQ(pool->ensures[0].second, 5);
  const auto& entries = a.result->members().at("entries").items();
  ASSERT_EQ(entries.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Member(entries[i], "index"), std::to_string(i));
    EXPECT_EQ(Member(entries[i], "effectiveCount"), "5");
    EXPECT_EQ(entries[i].members().at("instances").items().size(), 5u);
  }
  EXPECT_EQ(Member(entries[0], "requestedCount"), "2");
  EXPECT_EQ(Member(entries[3], "effectiveCount"), "3");
  EXPECT_EQ(Member(entries[3], "instances"), "[]");
  EXPECT_EQ(Member(entries[3], "errors"), R"([{"code":"plugin_manifest_invalid","message":"plugin.json is missing"}])");
  auto line = logs.WaitFor("MCP request completed");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->fields["method"], "mcp/ensure");
  EXPECT_EQ(line->fields["effectiveCount"], 18);
  EXPECT_EQ(line->fields["readyCount"], 5);
  EXPECT_EQ(line->fields["failedCount"], 1);
  EXPECT_EQ(line->fields["ensureCreated"], 1);
  EXPECT_EQ(line->fields["existingHit"], 4);

  // The budget: exactly the response fits; one byte less does not.
  const std::string one = params({entry("/a", 1)});
  Answer fits = h.Call("mcp/ensure", "bud", one);
  ASSERT_TRUE(fits.result.has_value());
  const auto exact = static_cast<int64_t>(jsonrpc::Encode(jsonrpc::MakeSuccess(Value::String("bu2"), *fits.result)).size());
  EXPECT_TRUE(h.Call("mcp/ensure", "bu2", one, "gen-1", exact).result.has_value());
  Answer short_one = h.Call("mcp/ensure", "bu3", one, "gen-1", exact - 1);
  EXPECT_EQ(short_one.wire, "response_too_large");
}

TEST(RequestServiceTest, EnsurePreparationPastTheDeadline) {
  auto pool = std::make_shared<FakePool>();
  Loader loader;
  Harness h(pool, loader.Get());
  Answer a = h.Call("mcp/ensure", "d1",
                    R"({"targetDeviceId":"dev-1","startupTimeoutSeconds":1,"entries":[)"
                    R"({"plugin":{"pluginRoot":"/slow","pluginData":"/d","serverName":"s"},"count":1}]})");
  loader.gate.Fire();
  ASSERT_TRUE(a.result.has_value()) << a.message;
  const auto& e = a.result->members().at("entries").items().at(0);
  EXPECT_EQ(Member(e, "errors"), R"([{"code":"request_timeout","message":"plugin request pool: startup timed out"}])");
  EXPECT_TRUE(pool->ensures.empty());
}

// --- the real pool ---

class RealPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fs = mcp_peers::FilesystemCommand();
    ASSERT_TRUE(fs.ok()) << fs.error().text();
    files_ = t_.Dir("files");
    std::ofstream(files_ + "/note.txt") << "hello from disk";
    std::string servers = R"({"ok":{"type":"stdio","command":"./bin/srv.py","args":["${PLUGIN_DATA}",""]},)"
                          R"("fs":{"type":"stdio","command":"node","args":[")" +
                          (*fs)[1] + R"(",")" + files_ + R"("]}})";
    t_.File("pkg/plugin.json", R"({"$schema":")" + plugin::spec::ManifestSchemaURL() + R"(","name":"fx","version":"1.0"})");
    t_.File("pkg/mcp.json", R"({"$schema":")" + plugin::spec::MCPSchemaURL() + R"(","mcpServers":)" + servers + "}");
    t_.Dir("pkg/bin");
    std::filesystem::copy_file(STDIO_SERVER_SCRIPT, t_.root() + "/pkg/bin/srv.py");
    ::chmod((t_.root() + "/pkg/bin/srv.py").c_str(), 0755);
    auto quota = plugin::InstanceQuota::New(0);
    ASSERT_TRUE(quota.ok());
    auto shared = rp::SharedInstanceQuota(*quota);
    ASSERT_TRUE(shared.ok());
    rp::StdioBackendOptions bo;
    bo.ClientName = "orvel-daemon";
    bo.ClientVersion = "1";
    // server-filesystem is node: under a loaded machine its start can take
    // longer than the default probe limit.
    bo.probe_timeout = std::chrono::minutes(1);
    auto backend = rp::StdioBackend::New(std::move(bo));
    ASSERT_TRUE(backend.ok()) << backend.error().text();
    rp::ManagerOptions mo;
    mo.backend = *backend;
    mo.quota = *shared;
    auto m = rp::Manager::New(std::move(mo));
    ASSERT_TRUE(m.ok()) << m.error().text();
    manager_ = *m;
    h_ = std::make_unique<Harness>(PoolOf(manager_));
  }
  void TearDown() override {
    if (h_) {
      auto err = h_->service->Close(kBg);
      EXPECT_FALSE(err) << err.text();
    }
  }
  std::string Target(const std::string& server) const {
    return R"("plugin":{"pluginRoot":")" + t_.root() + R"(/pkg","pluginData":")" + t_.root() + "/data-" + server +
           R"(","serverName":")" + server + "\"}";
  }

  sandboxruntime::testutil::Tree t_;
  std::string files_;
  std::shared_ptr<rp::Manager> manager_;
  std::unique_ptr<Harness> h_;
};

TEST_F(RealPoolTest, CallToolStartsThenReusesAndLogsOnlyTheHash) {
  daemon_logs::Capture logs;
  const std::string call = R"({"targetDeviceId":"dev-1","name":"echo","arguments":{"x":1},)" + Target("ok") + "}";
  Answer first = h_->Call("mcp/call_tool", "r1", call);
  ASSERT_TRUE(first.result.has_value()) << first.message;
  EXPECT_EQ(Member(*first.result, "created"), "true");
  const std::string id = Member(*first.result, "instanceId");
  ASSERT_FALSE(id.empty());
  Answer second = h_->Call("mcp/call_tool", "r2", call);
  ASSERT_TRUE(second.result.has_value()) << second.message;
  EXPECT_EQ(Member(*second.result, "created"), "false");
  EXPECT_EQ(Member(*second.result, "instanceId"), id);
  // The same instance by id, and its tools.
  Answer by_id = h_->Call("mcp/call_tool", "r3", R"({"targetDeviceId":"dev-1","name":"echo","instanceId":")" + id + "\"}");
  ASSERT_TRUE(by_id.result.has_value()) << by_id.message;
  Answer tools = h_->Call("mcp/list_tools", "l1", R"({"targetDeviceId":"dev-1","instanceId":")" + id + "\"}");
  ASSERT_TRUE(tools.result.has_value()) << tools.message;
  EXPECT_NE(Member(*tools.result, "tools").find("\"echo\""), std::string::npos);

  auto lines = logs.With("MCP request completed");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].fields["instanceIdHash"], base::Sha256Hex(id));
  for (const auto& l : logs.Lines()) EXPECT_EQ(l.fields.dump().find(id), std::string::npos) << l.fields.dump();
}

TEST_F(RealPoolTest, EnsureStartsOnceAndThenFindsTheInstancesReady) {
  const std::string params = R"({"targetDeviceId":"dev-1","entries":[{"count":2,)" + Target("ok") +
                             R"(},{"count":1,)" + Target("ok") + "}]}";
  Answer first = h_->Call("mcp/ensure", "e1", params);
  ASSERT_TRUE(first.result.has_value()) << first.message;
  const auto& entries = first.result->members().at("entries").items();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(Member(entries[1], "effectiveCount"), "2");
  EXPECT_EQ(Member(entries[0], "instances"), Member(entries[1], "instances"));
  EXPECT_EQ(entries[0].members().at("instances").items().size(), 2u);
  EXPECT_EQ(Member(entries[0], "instances").find("\"created\":false"), std::string::npos);
  EXPECT_NE(Member(entries[0], "profile").find("\"echo\""), std::string::npos);
  Answer again = h_->Call("mcp/ensure", "e2", params);
  ASSERT_TRUE(again.result.has_value()) << again.message;
  const auto& ready = again.result->members().at("entries").items();
  EXPECT_EQ(Member(ready[0], "instances").find("\"created\":true"), std::string::npos);
  EXPECT_EQ(ready[0].members().at("instances").items().size(), 2u);
}

// server-filesystem announces a tool list that may change, which a pooled
// server must not: the pool refuses it, and both methods say so.
TEST_F(RealPoolTest, ServerFilesystemIsRefusedAsAConflict) {
  const std::string call = R"({"targetDeviceId":"dev-1","name":"read_text_file","arguments":{"path":")" + files_ +
                           R"(/note.txt"},)" + Target("fs") + "}";
  Answer a = h_->Call("mcp/call_tool", "fs1", call);
  EXPECT_EQ(a.wire, "spec_conflict") << a.message;
  EXPECT_EQ(a.message.rfind("mcp profile: incompatible: tools capability has listChanged=true", 0), 0u) << a.message;
  Answer ensure = h_->Call("mcp/ensure", "fs2",
                           R"({"targetDeviceId":"dev-1","entries":[{"count":1,)" + Target("fs") + "}]}");
  ASSERT_TRUE(ensure.result.has_value()) << ensure.message;
  const auto& e = ensure.result->members().at("entries").items().at(0);
  EXPECT_EQ(Member(e, "instances"), "[]");
  EXPECT_NE(Member(e, "errors").find("\"code\":\"spec_conflict\""), std::string::npos) << Member(e, "errors");
}

}  // namespace requesttest
}  // namespace orveldaemon::mcpservice
