// Gateway connection attempts per second of the daemon's session loop on
// the in-process fake link: dial, generation, service attaches, hello,
// first health, drop and the per-connection undo (BM_SessionLoopAttempt),
// against a bare loop of a fake dial plus the hello request and its answer
// through the dispatcher (BM_BareDialHello). Compare items_per_second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "orvel-daemon/cmd/orvel-daemon/internal/dispatch/dispatch.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/jsonrpc/jsonrpc.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/logging/logging.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/run/session.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/transport/settings.h"
#include "testing/fake_gateway_link/fake_gateway_link.h"

namespace {

using namespace orveldaemon;

// Ends the whole process on an error, so a failed step can't pass for a fast iteration. An empty
// error tests false and falls through.
void Check(const base::Error& err) {
  if (err) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    std::abort();
  }
}

void BM_SessionLoopAttempt(benchmark::State& state) {
  logging::SetDefaultLogger(nullptr);
  auto link = std::make_shared<fake_gateway_link::Link>();
  run::SessionDeps deps;
  deps.link = link;
  deps.dispatcher = std::make_shared<dispatch::Dispatcher>();
  deps.streams = std::make_shared<run::StandInService>("streams");
  deps.requests = std::make_shared<run::StandInService>("requests");
  deps.tunnels = std::make_shared<run::StandInService>("tunnels", run::StandInScript{}, run::kTunnelChannelTypes);
  deps.state = std::make_shared<control::State>(1);
  deps.credential_signal = std::make_shared<base::WakeSignal>();
  deps.credentials = std::make_shared<run::CredentialStore>(run::CredentialStore::Values{"t", "a"});
  config::Config cfg;
  cfg.hardware_device_id = "hw-bench";
  cfg.tunnel_channel_types = run::kTunnelChannelTypes;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The thread gets its own copy of ctx but borrows deps and cfg by reference, so it has to be
  // joined before this function returns.
  std::thread loop([&, ctx = ctx] { run::RunLoop(ctx, deps, cfg); });
  size_t n = 0;
  for (auto _ : state) {
    // Connections are numbered from 1 and n counts those already measured: the first iteration
    // waits for connection 1, the second for connection 2. Waiting for the health call keeps the
    // drop from cutting the attempt short.
    auto conn = link->WaitForConn(++n);
    if (!conn || !conn->WaitForMethod("daemon/health", 1)) std::abort();
    // Raised before the drop, so the signal is already there when the loop gets to its wait.
    deps.credential_signal->Notify();  // the wait after the drop returns at once
    conn->Drop("bench");
  }
  // The last drop's undo is part of the last attempt.
  if (!link->WaitForConn(n + 1)) std::abort();
  // The loop runs until its context ends, so join would block if it came before cancel.
  cancel();
  loop.join();
  // After 5 iterations a sixth connection has been seen, but 5 items are reported: that last dial
  // just marks the end of the fifth undo.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SessionLoopAttempt)->UseRealTime();

void BM_BareDialHello(benchmark::State& state) {
  fake_gateway_link::Link link;
  config::Config cfg;
  auto mcfg = transport::MessageChannelConfigFrom(cfg);
  if (!mcfg.ok()) Check(mcfg.error());
  // Built once, outside the timing; each iteration then pays for a new generation made from it.
  auto deps = link.NewChannelDeps(*mcfg);
  if (!deps.ok()) Check(deps.error());
  dispatch::Dispatcher d;
  const jsonrpc::Value params = jsonrpc::Value::MakeObject({{"protocolVersion", jsonrpc::Value::Int(2)}});
  for (auto _ : state) {
    auto conn = link.Dial(base::Context::Background(), transport::DialOptionsFrom(cfg, "t"));
    if (!conn.ok()) Check(conn.error());
    // The generation's send callback and the connection's fragment callback refer to each other's
    // owner. Weak pointers on both sides avoid a reference cycle that would keep the pair of every
    // iteration alive.
    std::weak_ptr<transport::GatewayConn> weak = *conn;
    auto gen = (*deps)->NewGeneration(
        {"orvel-daemon", "local", (*conn)->DeviceID()},
        [weak](const base::Context& c, std::string_view f) {
          auto live = weak.lock();
          return live ? live->SendPayloadContext(c, f) : base::NewError("gone");
        },
        [&d](const base::Context& c, const transport::MessageChannelSource& src, std::string_view payload) {
          auto m = jsonrpc::DecodeMessage(payload);
          if (!m.ok()) return m.error();
          d.EnqueueFrameFromSource(c, src.ID(), &*m);
          return base::Error();
        });
    if (!gen.ok()) Check(gen.error());
    std::weak_ptr<transport::ChannelGeneration> wgen = *gen;
    (*conn)->OnMessageChannelFragment([wgen](const base::Context& c, std::string_view f) {
      auto g = wgen.lock();
      return g ? g->Receive(c, f) : base::NewError("gone");
    });
    // The dispatcher needs this sender before SendRequest can put the hello on the link.
    d.SetSender((*gen)->FrameSender());
    (*conn)->Start();
    jsonrpc::Value out;
    Check(d.SendRequest(base::Context::Background(), "daemon/hello", params, std::chrono::seconds(30), &out));
    // The dispatcher outlives the iteration, so it must let go of this generation's sender before
    // the next one is made.
    d.SetSender(nullptr);
    (void)(*conn)->Close("bench");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_BareDialHello)->UseRealTime();

}  // namespace
